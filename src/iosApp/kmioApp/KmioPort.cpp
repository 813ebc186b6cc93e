/*
 * Carries a module's traffic over driver calls and keeps its counters. Write, ReadBlock and
 * Transfer go through Control, which holds m_io for the whole driver call, and then report to
 * Count. Open and Attach set the handle under m_io but let the mutex go before they send the bus
 * settings and read the identification, because those steps take the same non-recursive mutex
 * again in Control. The lease at the end is separate: it ties a key to a thread for a limited
 * time.
 */
#include "iosApp/kmioApp/KmioPort.h"

#include <cstdlib>
#include <cstring>

#include "osal/osal_iobus.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"

CKmioPort::CKmioPort()
{
    m_portMutex = OSAL_mutex_create("KMIOdeadLock", false);
    PortCountingLock& list = PortCountingLock::Instance();
    if (PortCountingLock::Lock()) {
        list.kmioPorts.Add(this);
        m_listed = true;
        PortCountingLock::Unlock();
    }
}

CKmioPort::~CKmioPort()
{
    // False when the constructor did not get the list lock, so there is no entry to remove.
    if (m_listed) {
        // The list must never keep a pointer to a freed port.
        while (!PortCountingLock::Lock()) {
        }
        jxArray<CKmioPort*>& ports = PortCountingLock::Instance().kmioPorts;
        for (int i = 0; i < ports.GetSize(); ++i) {
            if (ports[i] == this) {
                ports.RemoveAt(i);
                break;
            }
        }
        PortCountingLock::Unlock();
    }
    Close();
    if (m_portMutex)
        OSAL_mutex_delete(m_portMutex);
}

bool CKmioPort::Open(const char*) { return false; }

bool CKmioPort::IsReady() { return m_open.load() != 0; }

bool CKmioPort::Open(uint8_t mode, uint8_t address, uint8_t bus)
{
    {
        std::lock_guard<std::mutex> g(m_io);
        // An open port keeps its present address and driver, and the arguments are ignored. Attach
        // refuses in the same case.
        if (m_open.load() != 0)
            return true;
        // Mode 1, address 0x20 and bus 2 give 0x012002.
        const uint32_t unit = static_cast<uint32_t>(mode) << 16 | static_cast<uint32_t>(address) << 8 | bus;
        m_driver = OSAL_driverOpen(OSAL_DEV_IOMODULE, unit);
        if (m_driver == nullptr)
            return false;
        m_ownsDriver = true;
        m_open.store(1);
        m_bus.store(bus);
        m_address.store(address);
        m_mode.store(mode);
    }
    SetBusParameterA(m_paramA.load());
    SetSpeedCode(m_speedCode.load());
    if ((mode & 3) != 1)
        return true;
    if (Identify())
        return true;
    Close();
    return false;
}

bool CKmioPort::Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus)
{
    {
        std::lock_guard<std::mutex> g(m_io);
        if (handle == nullptr || m_open.load() != 0)
            return false;
        m_driver = handle;
        // CloseLocked then drops the caller's handle without closing it, also when identification
        // fails below.
        m_ownsDriver = false;
        m_open.store(1);
        m_bus.store(bus);
        m_address.store(address);
        m_mode.store(mode);
    }
    SetBusParameterA(m_paramA.load());
    SetSpeedCode(m_speedCode.load());
    if ((mode & 3) != 1)
        return true;
    if (Identify())
        return true;
    Close();
    return false;
}

bool CKmioPort::Identify()
{
    uint8_t answer[kKmioIdBytes] = {};
    if (ReadAt16(m_idRegister, answer, sizeof answer) != static_cast<int>(sizeof answer))
        return false;
    // The first byte is the status; the other 13 fill m_id[0] to m_id[12], and the last place gets
    // the 0 that ends the text.
    std::memcpy(m_id, answer + 1, kKmioIdBytes - 1);
    m_id[kKmioIdBytes - 1] = 0;
    return true;
}

uint32_t CKmioPort::IdPartNumber() const
{
    // The block always ends in its 0 byte.
    return static_cast<uint32_t>(std::strtoul(reinterpret_cast<const char*>(m_id), nullptr, 10));
}

// Call with m_io held. Parameter A and the speed code return to their defaults, so values set
// earlier must be set again after a Close; the bus number, identification, state, run flag and
// status-event count stay.
void CKmioPort::CloseLocked()
{
    if (m_open.load() == 0)
        return;
    m_open.store(0);
    if (m_ownsDriver && m_driver != nullptr)
        OSAL_driverClose(m_driver);
    m_driver = nullptr;
    m_ownsDriver = false;
    m_address.store(0);
    m_mode.store(0);
    m_serviceRequest.store(0);
    m_paramA.store(0);
    m_bytesRead.store(0);
    m_bytesWritten.store(0);
    m_errors.store(0);
    m_lastStatus.store(0);
    m_speedCode.store(1);
}

void CKmioPort::Close()
{
    std::lock_guard<std::mutex> g(m_io);
    CloseLocked();
}

void CKmioPort::Count(bool ok, uint32_t written, uint32_t read)
{
    if (ok) {
        m_bytesWritten.fetch_add(written);
        m_bytesRead.fetch_add(read);
        m_lastStatus.store(0);
    } else {
        m_errors.fetch_add(1);
        m_lastStatus.store(-1);
    }
}

int CKmioPort::Control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned)
{
    std::lock_guard<std::mutex> g(m_io);
    if (m_open.load() == 0 || m_driver == nullptr)
        return OSAL_ERROR;
    return OSAL_ioctl(m_driver, code, in, inLen, out, outLen, returned);
}

int CKmioPort::Write(const uint8_t* buf, uint32_t len)
{
    uint32_t n = 0;
    const bool ok = buf != nullptr && len != 0 && Control(OSAL_IOCTL_IOMOD_WRITE, buf, len, nullptr, 0, &n) == OSAL_OK;
    if (n > len)
        n = len;
    Count(ok, n, 0);
    return ok ? static_cast<int>(n) : 0;
}

int CKmioPort::ReadBlock(uint8_t* buf, uint32_t len)
{
    uint32_t n = 0;
    const bool ok = buf != nullptr && len != 0 && Control(OSAL_IOCTL_IOMOD_READ, nullptr, 0, buf, len, &n) == OSAL_OK;
    if (n > len)
        n = len;
    Count(ok, 0, n);
    return ok ? static_cast<int>(n) : 0;
}

// A success counts all outLen bytes as written, whatever the answer's length. A null buffer or an
// inLen of 0 counts as an error, like a failed driver call.
int CKmioPort::Transfer(const uint8_t* out, uint32_t outLen, uint8_t* in, uint32_t inLen)
{
    uint32_t n = 0;
    const bool ok = out != nullptr && in != nullptr && inLen != 0 &&
                    Control(OSAL_IOCTL_IOMOD_TRANSFER, out, outLen, in, inLen, &n) == OSAL_OK;
    if (n > inLen)
        n = inLen;
    Count(ok, outLen, n);
    if (!ok)
        return 0;
    if (n > 0 && (in[0] & 0x10) != 0)
        m_statusEvents.fetch_add(1);
    return static_cast<int>(n);
}

int CKmioPort::ReadAt8(uint8_t reg, uint8_t* buf, uint32_t len)
{
    return Transfer(&reg, 1, buf, len);
}

int CKmioPort::ReadAt16(uint16_t reg, uint8_t* buf, uint32_t len)
{
    // Low byte first: register 32 goes out as 20 00.
    const uint8_t r[2] = {static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8)};
    return Transfer(r, 2, buf, len);
}

// The value is kept even when the port is closed and the call fails; the next Open or Attach sends
// it.
bool CKmioPort::SetBusParameterA(uint8_t value)
{
    m_paramA.store(value);
    return Control(OSAL_IOCTL_IOMOD_PARAM_A, &value, 1, nullptr, 0, nullptr) == OSAL_OK;
}

bool CKmioPort::SetSpeedCode(uint8_t code)
{
    m_speedCode.store(code);
    return Control(OSAL_IOCTL_IOMOD_SPEED, &code, 1, nullptr, 0, nullptr) == OSAL_OK;
}

uint32_t CKmioPort::GetParameter546()
{
    uint8_t b[4] = {};
    if (Control(OSAL_IOCTL_IOMOD_PARAM546, nullptr, 0, b, sizeof b, nullptr) != OSAL_OK)
        return 1000;
    return ValueAt<uint32_t>(b);
}

uint32_t CKmioPort::GetParameter547()
{
    uint8_t b[4] = {};
    if (Control(OSAL_IOCTL_IOMOD_PARAM547, nullptr, 0, b, sizeof b, nullptr) != OSAL_OK)
        return 0;
    return ValueAt<uint32_t>(b);
}

bool CKmioPort::LockPortList() { return PortCountingLock::Lock(); }

void CKmioPort::UnlockPortList() { m_listHeldMs.fetch_add(PortCountingLock::Unlock()); }

// m_io covers a single driver call only, so a sequence that must not be interleaved needs this
// lock in all its users.
bool CKmioPort::LockPort(uint32_t timeoutMs)
{
    return m_portMutex != nullptr && OSAL_mutex_lock(m_portMutex, timeoutMs) == OSAL_OK;
}

void CKmioPort::UnlockPort()
{
    if (m_portMutex)
        OSAL_mutex_release(m_portMutex);
}

// The request is cleared only after all 3 bytes are taken, so a failed write is tried again by the
// next call. With register 45 and the run flag set the bytes are 2D 00 30.
void CKmioPort::Service()
{
    if (m_serviceRequest.load() == 0)
        return;
    const uint8_t b[3] = {static_cast<uint8_t>(m_controlRegister), static_cast<uint8_t>(m_controlRegister >> 8),
                          static_cast<uint8_t>(m_runFlag.load() != 0 ? 0x30 : 0x10)};
    if (Write(b, sizeof b) == static_cast<int>(sizeof b))
        m_serviceRequest.store(0);
}

NVX_String CKmioPort::Describe(const wchar_t* kind)
{
    NVX_String s;
    s.Format(L"%d:%02X %ls Module", m_mode.load() & 3, m_address.load(), kind);
    return s;
}

NVX_String CKmioPort::GetDescription()
{
    return Describe(L"KMIO");
}

int CKmioPort::ModuleRegisterGet(bool, uint16_t, void*, const RegAccess&) { return 0; }
int CKmioPort::ModuleRegisterSet(bool, uint16_t, const void*, const RegAccess&) { return 0; }
int CKmioPort::SetCalibrationRequest(uint16_t, const void*) { return 0; }

// ---- LeaseLock ----------------------------------------------------------------------------

namespace {
std::atomic<uint32_t (*)()> g_leaseClock{nullptr};
}

void LeaseLock::SetClock(uint32_t (*now)()) { g_leaseClock.store(now); }

uint32_t LeaseLock::Now()
{
    uint32_t (*f)() = g_leaseClock.load();
    return f ? f() : OSAL_get_time_ms();
}

// The owner may take it again, which restarts the time and replaces the key. Expiry is not checked
// here: another thread's old lease is freed by IsHeldByOther or IsHeld, called with its key.
bool LeaseLock::Acquire(uint32_t key)
{
    const int32_t me = OSAL_getCurrentTid();
    if (m_owner != 0 && m_owner != me)
        return false;
    m_owner = me;
    m_start = Now();
    m_key = key;
    return true;
}

// A call from the owner renews the lease, so a calibration that keeps asking does not run out.
bool LeaseLock::IsHeldByOther(uint32_t key)
{
    if (m_owner == 0 || m_key != key)
        return false;
    if (m_owner == OSAL_getCurrentTid()) {
        m_start = Now();
        return false;
    }
    // Unsigned subtraction holds across a tick wrap: start 0xFFFFFF00 and now 0x100 give 512 ms.
    // At 300000 ms the lease still stands, at 300001 it is freed.
    if (Now() - m_start <= kLeaseMs)
        return true;
    Free();
    return false;
}

// Unlike IsHeldByOther, this also answers true to the owner and never renews the time.
bool LeaseLock::IsHeld(uint32_t key)
{
    if (m_owner == 0 || m_key != key)
        return false;
    if (Now() - m_start <= kLeaseMs)
        return true;
    Free();
    return false;
}

void LeaseLock::Release(uint32_t key)
{
    if (m_owner != 0 && m_key == key && m_owner == OSAL_getCurrentTid())
        Free();
}
