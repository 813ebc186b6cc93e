// The frame links of the remote I/O app: the reader link (DtuVbFrame) stores
// received values into the app's value holder and takes the values it
// sends from it; the writer link (CWriterVbnProtocol, owned by the
// "DTU_Writer" comm app) never polls and carries single immediate writes
// out of a private store that holds exactly those values.
//
// The value coding of a received record (DtuStoreBlockValues) and of a
// record to send (DtuLoadBlockValues) are free functions over the holder
// interfaces so that they can be driven without a link.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/Protocol/vbhProtocol/vbnProtocol/vbnProtocol.h"
#include "commApp/remoteDtuIfcApp/DtuRequest.h"
#include "commApp/remoteDtuIfcApp/vbFrameSetGet.h"

// Bytes a value of a frame type takes; 0 for types the frame does not
// carry. Strings take their 65-byte area.
uint32_t DtuValueWidth(uint8_t type);

// One received value into the holder by the definition's type, at the
// definition's destination. available: bytes readable at value. Answers the
// bytes taken, 0 when the type is not carried or the value does not lie
// wholly inside the available bytes (a string takes what is there, at most
// its area).
uint32_t DtuWriteValue(VbFrameSetIntf* holder, const VbRegisterDef& def, const uint8_t* value, uint32_t available);

// A received record {recordReg, recordCount, data[length]} for the
// definition: 0 (nothing stored) unless the count is 1..length, equals the
// definition's and the record names the definition's source; otherwise each
// of the count values is given length / count bytes and stored at the
// advancing destination, and 1 is answered. A first value taken with another
// size than its slot is reported once into *report (when given), except a
// record of one string.
int DtuStoreBlockValues(VbFrameSetIntf* holder, const Register& recordReg, uint16_t recordCount,
                        const VbRegisterDef& def, const uint8_t* data, uint32_t length, std::string* report);

// count values from reg on, by type, appended to out from the holder's
// getters (a missing value is sent as zeros); the bytes produced, -1 when
// they would pass capacity or the type is not carried.
int DtuLoadBlockValues(VbFrameGetIntf* holder, const Register& reg, uint16_t count, uint8_t type, uint8_t* out,
                       uint32_t capacity);

class DtuVbFrame : public CvbnProtocol {
public:
    static constexpr uint32_t kRevision = 1;

    // Values of the owning app go through the holder (null: the plain
    // register path of the client).
    DtuVbFrame(CcommApp* owner, VbFrameSetIntf* setter, VbFrameGetIntf* getter);
    ~DtuVbFrame() override;

    int GetPartNumber(char* out65) override;
    void EndTransaction(uint32_t startMs) override;
    bool StoreBlockValues(const uint8_t head[kVbRecordHead], const vbRecord& entry, const uint8_t* data,
                          uint32_t dataLength) override;
    int LoadBlockValues(const Register& reg, uint16_t count, uint8_t type, uint8_t* buffer,
                        uint32_t capacity) override;
    // The connection step; a failure after a pass that moved nothing (or
    // before the first pass) is also told to the holder, so the app starts
    // its phases over.
    uint8_t ExecuteRequest(VbRequestRecord& record, vbRequest& request) override;

    // A value for a register of the owning app goes into the holder by the
    // register's type; any other app's register is written through the
    // register dispatch. The bytes taken.
    uint32_t WriteOneValue(uint8_t app, uint8_t array, uint16_t index, const void* value);
    uint32_t WriteValue(const VbRegisterDef& def, const void* value, uint32_t available = kRegValueMax);

    void SetHolder(VbFrameSetIntf* setter, VbFrameGetIntf* getter)
    {
        m_setter = setter;
        m_getter = getter;
    }

protected:
    VbFrameSetIntf* m_setter;
    VbFrameGetIntf* m_getter;
    std::atomic<uint32_t> m_movedThisPass{0};
    std::atomic<uint32_t> m_movedLastPass{0};
};

// The writer link's own value holder: a private store by local address,
// its types answered by the owning app (the remote I/O app).
class DtuVbFrameProcessor : public VbFrameValueHolder, public DtuVbFrame {
public:
    DtuVbFrameProcessor(CcommApp* owner, VbFrameValueHolder* remoteApp);

    int SetUInt8(const Register* reg, const uint8_t* value) override { return Put(reg, value, RegTypeUCHAR); }
    int SetInt16(Register reg, const int16_t* value) override { return Put(&reg, value, RegTypeSINT); }
    int SetUInt16(Register reg, const uint16_t* value) override { return Put(&reg, value, RegTypeUINT); }
    int SetInt32(Register reg, const int32_t* value) override { return Put(&reg, value, RegTypeSLONG); }
    int SetUInt32(Register reg, const uint32_t* value) override { return Put(&reg, value, RegTypeULONG); }
    int SetFloat(Register reg, const float* value) override { return Put(&reg, value, RegTypeFLOAT); }
    int SetDouble(Register reg, const double* value) override { return Put(&reg, value, RegTypeDOUBLE); }
    int SetString(Register reg, const char* value65) override { return Put(&reg, value65, RegTypeSTRING); }
    int SetRegister(Register reg, const Register* value) override { return Put(&reg, value, RegTypeREGISTER); }
    int SetAIStruct(Register reg, const AIStruct* value) override { return Put(&reg, value, RegTypeAISTRUCT); }
    int SetCalibrationEvent(Register reg, const uint8_t* event) override;
    void OnConnected() override {}
    int GetRegisterSize(uint8_t app, uint8_t array) override;
    int GetRegisterType(uint8_t app, uint8_t array) override;

    uint8_t GetAppNumber() override;
    int GetUInt8(const Register* reg, uint8_t* out) override { return Get(reg, out, RegTypeUCHAR); }
    int GetInt16(const Register* reg, int16_t* out) override { return Get(reg, out, RegTypeSINT); }
    int GetUInt16(const Register* reg, uint16_t* out) override { return Get(reg, out, RegTypeUINT); }
    int GetInt32(const Register* reg, int32_t* out) override { return Get(reg, out, RegTypeSLONG); }
    int GetUInt32(const Register* reg, uint32_t* out) override { return Get(reg, out, RegTypeULONG); }
    int GetFloat(const Register* reg, float* out) override { return Get(reg, out, RegTypeFLOAT); }
    int GetDouble(const Register* reg, double* out) override { return Get(reg, out, RegTypeDOUBLE); }
    int GetString(const Register* reg, char* out65) override { return Get(reg, out65, RegTypeSTRING); }
    int GetRegister(const Register* reg, Register* out) override { return Get(reg, out, RegTypeREGISTER); }
    int GetAIStruct(const Register* reg, AIStruct* out) override { return Get(reg, out, RegTypeAISTRUCT); }
    int GetCalibrationRecord(uint8_t* out) override;
    void OnResult(DtuRequestBlock*, uint32_t) override {}

    // A value for a local register (arrays 16 and above: the mirrored
    // apps) into the private store by the register's type; the protocol's
    // own registers below. The bytes taken.
    int StoreValue(uint8_t array, uint16_t index, const void* value);
    int ReadValue(uint8_t array, uint16_t index, void* out, uint32_t capacity);
    int IsReady() const { return 1; }

protected:
    int Put(const Register* reg, const void* value, int type);
    int Get(const Register* reg, void* out, int type);

    VbFrameValueHolder* m_remoteApp;
    std::array<RemoteValueStore, 16> m_store;
};

// The writer link: idle on its thread with the port open; the owning
// app's immediate writes run through RunOnDemand.
class CWriterVbnProtocol : public DtuVbFrameProcessor {
public:
    // Step of the idle loop.
    static constexpr uint32_t kIdleStepMs = 1000;

    using DtuVbFrameProcessor::DtuVbFrameProcessor;
    void Run() override;
    // The request the next immediate write sends ("*Inherit*").
    VbRequestRecord& Inherited() { return m_inherited; }
    // The thread has its port: immediate writes can go (register 1.103).
    bool IsLinkReady() const { return m_linkReady.load(); }

private:
    VbRequestRecord m_inherited;
    std::atomic<bool> m_linkReady{false};
};
