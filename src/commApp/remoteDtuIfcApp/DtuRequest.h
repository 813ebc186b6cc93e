// A request block of the remote I/O app as the Vb-Frame client executes it:
// what to exchange with the unit (kind, register definitions, trigger) and
// where to send it. The register definitions live with the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "qxCommon/RegisterTypes.h"

// One run of registers: for reads the source is the remote address and the
// destination the local one; for writes the other way round. The frame
// protocol's own entry layout.
using VbRegisterDef = vbRecord;

enum DtuRequestKind : uint32_t {
    kDtuRead = kVbRead,
    kDtuWrite = kVbWrite,
    kDtuConfig = 2,
    kDtuCalibrate = 3,
    kDtuKindCount = 4,
};

// Trigger types of blocks and register entries.
enum DtuTriggerType : uint32_t {
    kTriggerInterval = kVbInterval,
    kTriggerRegisterInterval = kVbIntervalRegister,
    kTriggerRegister = kVbTriggerRegister,
    kTriggerAlways = kVbEveryCycle,
    kTriggerConfig = 20,
    kTriggerCalibration = 21,
};

// Type code of the calibration record on the frame (the unit's 0.47.0).
inline constexpr uint8_t kDtuCalibrationRecordType = kVbCalibrationRecordType;

// Most definitions one block carries (the count travels as a byte).
inline constexpr uint32_t kMaxDefsPerBlock = 255;

inline constexpr uint8_t kRequestBlockKindVbFrame = 1;
inline constexpr uint16_t kRequestBlockSize = 132;

struct DtuRequestSpec {
    uint8_t appType = 114;
    uint8_t appInstance = 0;
    char target[33] = {};     // "ip/port", at most 32 characters
    char security[5] = {};    // 4 characters
    uint32_t kind = kDtuRead;
    uint32_t count = 0;       // definitions, 1..255 to be valid
    uint32_t flags = 0;
    uint32_t triggerType = kTriggerAlways;
    uint32_t triggerSeconds = 0;  // INTERVAL
    Register triggerRegister{};   // REGISTER-INTERVAL and TRIGGER
    Register result{};
};

class DtuRequestBlock {
public:
    DtuRequestBlock() = default;
    DtuRequestBlock(const DtuRequestBlock&) = delete;
    DtuRequestBlock& operator=(const DtuRequestBlock&) = delete;
    // The definitions are overwritten before their memory goes back, so a
    // stale pointer the link still holds reads nonsense, not old requests.
    ~DtuRequestBlock() { Wipe(); }

    void Wipe()
    {
        if (!defs.empty())
            std::memset(static_cast<void*>(defs.data()), 0xA5, defs.size() * sizeof(VbRegisterDef));
        defs.clear();
        spec.count = 0;
    }
    // Copies the kind, size, name and request header of another block; the
    // definitions stay this block's own (the count follows them).
    void CopySpec(const DtuRequestBlock& from)
    {
        blockKind = from.blockKind;
        blockSize = from.blockSize;
        std::memcpy(name, from.name, sizeof name);
        spec = from.spec;
        spec.count = static_cast<uint32_t>(defs.size());
    }
    void SetName(const char* text)
    {
        std::memset(name, 0, sizeof name);
        std::snprintf(name, sizeof name, "%s", text ? text : "");
    }
    void Add(const VbRegisterDef& d)
    {
        defs.push_back(d);
        spec.count = static_cast<uint32_t>(defs.size());
    }

    uint8_t blockKind = kRequestBlockKindVbFrame;
    uint16_t blockSize = kRequestBlockSize;
    char name[16] = "*Inherit*";
    DtuRequestSpec spec;
    std::vector<VbRegisterDef> defs;
};
