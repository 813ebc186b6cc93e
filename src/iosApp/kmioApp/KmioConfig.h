// "KMIO.cfg": the 3-byte header {1, 5, 0} and the 184-byte record of the
// local I/O module app; the bus geometry and the texts of its log lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osal/osal_iobus.h"

constexpr uint8_t kKmioSlots = kIoBusSlots;  // 88
constexpr uint8_t kKmioGroups = 11;
constexpr uint8_t kKmioEvents = 7;
constexpr uint16_t kKmioConfigVersion = 5;
constexpr uint32_t kKmioFailSafeMaxMs = 65000;  // what a module's 16-bit time-out takes
constexpr const char* kKmioConfigFile = "\\KMIO.cfg";

#pragma pack(push, 1)
struct KmioConfig {
    char name[32];
    char text[32];
    uint8_t reserved64;
    uint8_t busSpeed;        // 255.21
    uint8_t bus;             // 246: 1 bus A, 2 bus B
    uint8_t enabled;         // 245
    uint8_t modulesRun;      // 255.19
    uint8_t scanInterval;    // 255.23, s; 0 = first scan only
    uint8_t firstScanState;  // 255.22
    uint8_t useCommitted;    // 255.24
    uint8_t committed[kKmioSlots];
    uint8_t reload[kKmioGroups];  // 255.36+16g
    uint8_t reserved171;
    uint32_t failSafeTimeoutMs;  // 244.101 (s)
    uint32_t autoRestore;        // 244.102
    uint32_t failSafeMode;       // 244.104
};
#pragma pack(pop)
static_assert(sizeof(KmioConfig) == 184);
static_assert(offsetof(KmioConfig, busSpeed) == 65);
static_assert(offsetof(KmioConfig, committed) == 72);
static_assert(offsetof(KmioConfig, reload) == 160);
static_assert(offsetof(KmioConfig, failSafeTimeoutMs) == 172);
static_assert(offsetof(KmioConfig, failSafeMode) == 180);

// Discovery events, in counter order (244.20-26).
enum KmioModuleEvent : uint8_t {
    KmioEventDetected = 0,
    KmioEventMissing = 1,
    KmioEventOnlineDisc = 2,
    KmioEventDeletedDisc = 3,
    KmioEventOnlineUser = 4,
    KmioEventDeletedUser = 5,
    KmioEventReplaced = 6,
};

const char* KmioEventName(uint8_t event);
const char* KmioGroupName(uint8_t group);
// "None", "KMIO A", "KMIO B" by bus number.
const char* KmioBusName(uint8_t bus);

inline uint8_t KmioSlotOf(uint8_t address) { return static_cast<uint8_t>((address - 32) / 2); }
inline uint8_t KmioGroupOf(uint8_t address) { return static_cast<uint8_t>((address - 32) / 16); }
inline uint8_t KmioAddressOf(uint8_t slot) { return static_cast<uint8_t>(32 + 2 * slot); }
inline bool KmioIsAddress(uint32_t a) { return a >= 0x20 && a <= 0xCE && (a & 1) == 0; }
