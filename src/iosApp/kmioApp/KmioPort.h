// One device on the local I/O module bus (an I/O module, the serial channel
// of a communication interface module, the keypad): bus addressing, the
// module's identification block, transfer counters and the virtual
// operations the module classes fill in. Every port is in the process-wide
// port list (PortCountingLock::Instance().kmioPorts) while it exists.
//
// Also here: the owner-thread lease that guards a calibration in progress
// (LeaseLock) and the I2C port record (CIicPort) whose list nothing fills.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "osal/osal_sync.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/RegisterTypes.h"
#include "qxPort/qxPort.h"

// State of a module in the app's slot table.
enum KmioModuleState : uint32_t {
    KmioStateNone = 0,
    KmioStateDetected = 1,  // found on the bus, not yet in service
    KmioStateOnline = 2,    // in service
    KmioStateMissing = 3,   // in service, not answering
};

constexpr uint16_t kKmioIdRegister = 32;
constexpr uint16_t kKmioControlRegister = 45;
constexpr uint32_t kKmioIdBytes = 14;  // 13 answered, then a 0
constexpr uint32_t kKmioPortLockMs = 1000;

class CKmioPort : public CPort {
public:
    CKmioPort();
    ~CKmioPort() override;

    // ---- CPort slots ----
    // A bus port is opened with the bus form below.
    bool Open(const char* name) override;
    bool IsReady() override;
    void Close() override;
    // Raw bytes to the module (the register number leads); the bytes taken.
    int Write(const uint8_t* buf, uint32_t len) override;
    // Status byte and the bytes after the last register named.
    int ReadBlock(uint8_t* buf, uint32_t len) override;

    // ---- Module operations (base behaviour) ----
    // Opens the driver (unit mode << 16 | address << 8 | bus) and, for an
    // I/O module (mode & 3 == 1), reads the identification block; the
    // open flag.
    virtual bool Open(uint8_t mode, uint8_t address, uint8_t bus);
    // As Open with a driver handle the caller holds (never closed here).
    virtual bool Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus);
    virtual void Scan() {}
    // Writes the control register while the service request is set.
    virtual void Service();
    virtual void LoadConfig() {}
    virtual void SaveConfig() {}
    virtual void SetDefaults() {}
    virtual void SaveCalibrations() {}
    virtual void ApplyFailSafe(uint8_t /*on*/) {}
    virtual void EnableFailSafe(uint8_t /*on*/) {}
    virtual void UpdateFailSafeTimeout(uint16_t /*ms*/) {}
    virtual void DeleteConfig() {}
    // "%d:%02X KMIO Module" with (mode & 3, address).
    virtual NVX_String GetDescription();
    // "<mode>:<address> <kind> Module".
    NVX_String Describe(const wchar_t* kind);
    // Transfer: the register number out, len bytes (status first) in.
    virtual int ReadAt8(uint8_t reg, uint8_t* buf, uint32_t len);
    virtual int ReadAt16(uint16_t reg, uint8_t* buf, uint32_t len);
    virtual bool IsCalibrating() { return false; }

    // The module's two arrays in the app (its address: even; + 1: odd),
    // called under the group mutex. The base has none.
    virtual int ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access);
    virtual int ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access);
    // A 64-byte calibration request of the app's array 250 (analog inputs).
    virtual int SetCalibrationRequest(uint16_t index, const void* block64);

    // ---- Non-virtual ----
    // Write-then-read: out bytes, then up to inLen answer bytes; the answer
    // count (0 on failure).
    int Transfer(const uint8_t* out, uint32_t outLen, uint8_t* in, uint32_t inLen);
    bool SetBusParameterA(uint8_t value);
    bool SetSpeedCode(uint8_t code);
    uint32_t GetParameter546();
    uint32_t GetParameter547();
    // The process-wide port list lock; Unlock adds the held time to this port.
    bool LockPortList();
    void UnlockPortList();

    // Port mutex ("KMIOdeadLock") for multi-step transfers.
    bool LockPort(uint32_t timeoutMs = kKmioPortLockMs);
    void UnlockPort();

    // A thread inside the module (a register call, a scan, a service) keeps
    // it from being deleted: the owner deletes a module only once
    // InsideCount() is 0.
    void Enter() { m_inside.fetch_add(1); }
    void Leave() { m_inside.fetch_sub(1); }
    int InsideCount() const { return m_inside.load(); }

    const uint8_t* IdBlock() const { return m_id; }
    // The decimal number at the start of the identification block.
    uint32_t IdPartNumber() const;
    uint16_t IdRegister() const { return m_idRegister; }
    void SetIdRegister(uint16_t r) { m_idRegister = r; }
    uint16_t ControlRegister() const { return m_controlRegister; }
    void SetControlRegister(uint16_t r) { m_controlRegister = r; }
    uint32_t ExpectedPartNumber() const { return m_partNumber; }
    void SetExpectedPartNumber(uint32_t n) { m_partNumber = n; }
    uint8_t ConfigVersion() const { return m_configVersion; }
    uint8_t Address() const { return m_address.load(); }
    void SetAddress(uint8_t a) { m_address.store(a); }
    uint8_t Mode() const { return m_mode.load(); }
    void SetMode(uint8_t m) { m_mode.store(m); }
    uint8_t Bus() const { return m_bus.load(); }
    void SetBus(uint8_t b) { m_bus.store(b); }
    uint8_t SpeedCode() const { return m_speedCode.load(); }

    KmioModuleState State() const { return static_cast<KmioModuleState>(m_state.load()); }
    void SetState(KmioModuleState s) { m_state.store(s); }
    void SetRunFlag(uint8_t on) { m_runFlag.store(on); }
    uint8_t RunFlag() const { return m_runFlag.load(); }
    void RequestService() { m_serviceRequest.store(1); }
    bool ServiceRequested() const { return m_serviceRequest.load() != 0; }

    // Counters (registers 21-24 and 247 of the app).
    int32_t LastStatus() const { return m_lastStatus.load(); }
    uint32_t BytesRead() const { return m_bytesRead.load(); }
    uint32_t BytesWritten() const { return m_bytesWritten.load(); }
    uint32_t ErrorCount() const { return m_errors.load(); }
    uint32_t StatusEvents() const { return m_statusEvents.load(); }
    void AddStatusEvent() { m_statusEvents.fetch_add(1); }
    uint32_t PortListHeldMs() const { return m_listHeldMs.load(); }

protected:
    // A byte of the identification block (the last, its 0, stays).
    void SetIdByte(uint32_t i, uint8_t v)
    {
        if (i + 1 < kKmioIdBytes)
            m_id[i] = v;
    }
    uint8_t m_configVersion = 3;
    uint8_t m_deleteFiles = 0;
    uint8_t m_spare = 0;

private:
    bool Identify();
    int Control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned);
    void Count(bool ok, uint32_t written, uint32_t read);
    void CloseLocked();

    OSAL_MUTEX m_portMutex = nullptr;
    uint8_t m_id[kKmioIdBytes] = {};
    uint16_t m_idRegister = kKmioIdRegister;
    uint32_t m_partNumber = 0;
    uint16_t m_controlRegister = kKmioControlRegister;
    std::atomic<uint8_t> m_serviceRequest{0};
    std::atomic<uint8_t> m_runFlag{1};
    std::atomic<uint32_t> m_statusEvents{0};
    std::atomic<uint8_t> m_bus{0};
    std::atomic<uint8_t> m_address{0};
    std::atomic<uint8_t> m_mode{0};
    std::atomic<uint8_t> m_open{0};
    std::atomic<uint32_t> m_listHeldMs{0};
    std::atomic<uint8_t> m_paramA{0};
    std::atomic<uint8_t> m_speedCode{1};
    // Guards the driver handle: a transfer never runs on a closed handle.
    std::mutex m_io;
    OSAL_DRIVER m_driver = nullptr;
    bool m_ownsDriver = false;
    std::atomic<uint32_t> m_state{KmioStateNone};
    std::atomic<uint32_t> m_bytesRead{0};
    std::atomic<uint32_t> m_bytesWritten{0};
    std::atomic<uint32_t> m_errors{0};
    std::atomic<int32_t> m_lastStatus{0};
    std::atomic<int> m_inside{0};
    bool m_listed = false;
};

// Holds a module against deletion for a scope.
class KmioModuleUse {
public:
    explicit KmioModuleUse(CKmioPort* p) : m_port(p)
    {
        if (m_port)
            m_port->Enter();
    }
    ~KmioModuleUse()
    {
        if (m_port)
            m_port->Leave();
    }
    KmioModuleUse(const KmioModuleUse&) = delete;
    KmioModuleUse& operator=(const KmioModuleUse&) = delete;

private:
    CKmioPort* m_port;
};

// The I2C port record. Nothing fills the process-wide list of them, so the
// registers that read it answer nothing.
class CIicPort {
public:
    uint32_t status[2] = {};
    uint8_t block[16] = {};
    uint32_t count = 0;
    uint32_t counters[3] = {};
    NVX_String name;
    uint32_t words[3] = {};
};

// Owner-thread lease of a calibration in progress; freed after 300000 ms.
// Not thread-safe: its users call it under their group mutex.
class LeaseLock {
public:
    static constexpr uint32_t kLeaseMs = 300000;
    bool Acquire(uint32_t key);
    bool IsHeldByOther(uint32_t key);
    bool IsHeld(uint32_t key);
    void Release(uint32_t key);

    // Test seam: the tick source (null: the platform's).
    static void SetClock(uint32_t (*now)());

private:
    static uint32_t Now();
    void Free() { m_owner = 0, m_start = 0, m_key = 0; }
    int32_t m_owner = 0;
    uint32_t m_start = 0;
    uint32_t m_key = 0;
};
