// The typed value interface of the Vb-Frame client: the frame protocol
// stores received values through the setters and takes the values it sends
// from the getters. Addresses are local addresses of the remote I/O app
// (array = export number << 4 | virtual array).
#pragma once

#include <cstdint>
#include <vector>

#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/remoteDtuIfcApp/RegValueCache.h"

class DtuRequestBlock;

// Bytes of a calibration event as the unit reports it.
inline constexpr uint32_t kCalibrationEventSize = kVbCalibrationRecordSize;

class VbFrameSetIntf {
public:
    virtual ~VbFrameSetIntf() = default;
    virtual int SetUInt8(const Register* reg, const uint8_t* value) = 0;
    virtual int SetInt16(Register reg, const int16_t* value) = 0;
    virtual int SetUInt16(Register reg, const uint16_t* value) = 0;
    virtual int SetInt32(Register reg, const int32_t* value) = 0;
    virtual int SetUInt32(Register reg, const uint32_t* value) = 0;
    virtual int SetFloat(Register reg, const float* value) = 0;
    virtual int SetDouble(Register reg, const double* value) = 0;
    virtual int SetString(Register reg, const char* value65) = 0;
    virtual int SetRegister(Register reg, const Register* value) = 0;
    virtual int SetAIStruct(Register reg, const AIStruct* value) = 0;
    virtual int SetCalibrationEvent(Register reg, const uint8_t* event) = 0;
    virtual void OnConnected() = 0;
    virtual int GetRegisterSize(uint8_t app, uint8_t array) = 0;
    virtual int GetRegisterType(uint8_t app, uint8_t array) = 0;
};

class VbFrameGetIntf {
public:
    virtual ~VbFrameGetIntf() = default;
    virtual uint8_t GetAppNumber() = 0;
    virtual int GetRegisterSize(uint8_t app, uint8_t array) = 0;
    virtual int GetRegisterType(uint8_t app, uint8_t array) = 0;
    virtual int GetUInt8(const Register* reg, uint8_t* out) = 0;
    virtual int GetInt16(const Register* reg, int16_t* out) = 0;
    virtual int GetUInt16(const Register* reg, uint16_t* out) = 0;
    virtual int GetInt32(const Register* reg, int32_t* out) = 0;
    virtual int GetUInt32(const Register* reg, uint32_t* out) = 0;
    virtual int GetFloat(const Register* reg, float* out) = 0;
    virtual int GetDouble(const Register* reg, double* out) = 0;
    virtual int GetString(const Register* reg, char* out65) = 0;
    virtual int GetRegister(const Register* reg, Register* out) = 0;
    virtual int GetAIStruct(const Register* reg, AIStruct* out) = 0;
    virtual int GetCalibrationRecord(uint8_t* out) = 0;
    virtual void OnResult(DtuRequestBlock* block, uint32_t result) = 0;
    virtual void OnConnected() = 0;
};

class VbFrameValueHolder : public VbFrameSetIntf, public VbFrameGetIntf {
public:
    using VbFrameSetIntf::GetRegisterSize;
    using VbFrameSetIntf::GetRegisterType;
    using VbFrameSetIntf::OnConnected;
};

// The value half of a VbFrameValueHolder over the value stores of the
// mirrored apps: the store rules by poll phase and the commit of a cycle.
// The owner says which store serves an export number and in which phase
// the poll is.
class RemoteValueHolder : public VbFrameValueHolder {
public:
    // Poll phase of the steady state.
    static constexpr int kSteadyPhase = 3;

    int SetUInt8(const Register* reg, const uint8_t* value) override;
    int SetInt16(Register reg, const int16_t* value) override { return Store(reg, value); }
    int SetUInt16(Register reg, const uint16_t* value) override { return Store(reg, value); }
    int SetInt32(Register reg, const int32_t* value) override { return Store(reg, value); }
    int SetUInt32(Register reg, const uint32_t* value) override { return Store(reg, value); }
    int SetFloat(Register reg, const float* value) override { return Store(reg, value); }
    int SetDouble(Register reg, const double* value) override { return Store(reg, value); }
    int SetString(Register reg, const char* value65) override { return Store(reg, value65); }
    int SetRegister(Register reg, const Register* value) override { return Store(reg, value); }
    int SetAIStruct(Register reg, const AIStruct* value) override { return Store(reg, value); }

    int GetUInt8(const Register* reg, uint8_t* out) override { return Fetch(reg, out, sizeof *out); }
    int GetInt16(const Register* reg, int16_t* out) override { return Fetch(reg, out, sizeof *out); }
    int GetUInt16(const Register* reg, uint16_t* out) override { return Fetch(reg, out, sizeof *out); }
    int GetInt32(const Register* reg, int32_t* out) override { return Fetch(reg, out, sizeof *out); }
    int GetUInt32(const Register* reg, uint32_t* out) override { return Fetch(reg, out, sizeof *out); }
    int GetFloat(const Register* reg, float* out) override { return Fetch(reg, out, sizeof *out); }
    int GetDouble(const Register* reg, double* out) override { return Fetch(reg, out, sizeof *out); }
    int GetString(const Register* reg, char* out65) override { return Fetch(reg, out65, kRegValueMax); }
    int GetRegister(const Register* reg, Register* out) override { return Fetch(reg, out, sizeof *out); }
    int GetAIStruct(const Register* reg, AIStruct* out) override { return Fetch(reg, out, sizeof *out); }

    // The received values of the cycle become visible (start of a cycle).
    void SynchronizeDataValues() { CommitPending(&pending_); }
    std::vector<ValueHolder*>& Pending() { return pending_; }
    void SetExportHandshakeArray(uint32_t array) { handshakeArray_ = array; }
    uint32_t ExportHandshakeArray() const { return handshakeArray_; }

protected:
    virtual RemoteValueStore* StoreForExport(uint8_t exportNumber) = 0;
    virtual int CurrentPollPhase() const = 0;
    // Held around every store and fetch of the link (the owner's lock of
    // its stores and commit list); none by default.
    virtual void LockValues() {}
    virtual void UnlockValues() {}

private:
    class ValueScope;
    int Store(Register reg, const void* value);
    int Fetch(const Register* reg, void* out, uint32_t capacity);

    std::vector<ValueHolder*> pending_;
    uint32_t handshakeArray_ = 29;
};
