/*
 * Supplies the neutral defaults a concrete port inherits, together with its name and connection
 * number, and two helpers built on OSAL mutexes. Optional operations do nothing or answer a
 * harmless value, so a port overrides just what its hardware offers. The counting lock keeps its
 * mutex and its times in globals shared by its instances, and the user count decides when that
 * mutex is created and deleted. The ring passes received bytes from a writer to a reader and takes
 * its mutex anew for each byte.
 */
#include "qxPort/qxPort.h"

#include <cstring>

#include "osal/osal_sync.h"
#include "osal/osal_time.h"

// ---- CPort ------------------------------------------------------------------

CPort::CPort() = default;
CPort::~CPort() = default;

bool CPort::Configure(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t) { return true; }
bool CPort::IsLinkUp() { return IsReady(); }
// Sets the flag and nothing more; a port that blocks in a driver or channel has to override this
// to wake its own wait.
void CPort::Abort() { abort_.store(1); }
void CPort::SetReadTimeout(uint32_t) {}
void CPort::SetWriteTimeout(uint32_t) {}
int CPort::WriteByte(uint8_t, bool) { return 0; }
int CPort::WriteString(const char*, bool) { return 0; }
int CPort::Write(const uint8_t*, uint32_t) { return 0; }
// Reads as a time-out, not a failure, to callers that tell -1 from -2.
int CPort::ReadByte() { return -1; }
int CPort::ReadLine(char* buf, uint32_t capacity)
{
    if (buf && capacity)
        buf[0] = 0;
    return 0;
}
int CPort::ReadLineByBytes(char* buf, uint32_t capacity)
{
    if (!buf || capacity == 0)
        return 0;
    uint32_t n = 0;
    // With capacity 4 and input "ab", CR, LF the loop stores a, b and CR, answers 3 and leaves the
    // LF for the next call.
    while (n + 1 < capacity) {
        int c = ReadByte();
        if (c < 0)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = 0;
    return static_cast<int>(n);
}
int CPort::ReadBlock(uint8_t*, uint32_t) { return 0; }
bool CPort::WaitForByte(int) { return false; }
void CPort::SetRts(bool, uint32_t) {}
bool CPort::SetPower(bool) { return true; }
void CPort::SetInterfaceMode(uint8_t) {}
void CPort::SetDtr(bool) {}
uint32_t CPort::GetModemStatus() { return 0; }
void CPort::GetProperties(PortProperties*) {}
void CPort::SetBreak() {}
void CPort::ClearBreak() {}
void CPort::Delay(uint32_t ms)
{
    if (ms)
        OSAL_sleep(ms);
}
bool CPort::Ioctl(uint32_t, void*, uint32_t, void*, uint32_t, uint32_t* returned)
{
    // Zeroed so that a caller that ignores the result does not use a stale length.
    if (returned)
        *returned = 0;
    return false;
}
void CPort::WaitTransmitDone() {}
void CPort::Purge(uint32_t) {}
bool CPort::IsCom0() { return false; }
bool CPort::IsUsbLink() { return false; }
bool CPort::IsNetwork() { return false; }
bool CPort::IsBluetoothUart() { return false; }
int CPort::Read(uint8_t*, uint32_t) { return 0; }
void CPort::ReleaseLocalPort() {}
void CPort::ClaimLocalPort() {}
bool CPort::SetDuplex(uint8_t) { return false; }
void CPort::ResetStatistics() {}

NVX_String CPort::GetName()
{
    // Both locking the mutex and copying the string can throw; the catch keeps the rule that ports
    // do not throw.
    try {
        std::lock_guard<std::mutex> g(nameLock_);
        return name_;
    } catch (...) {
        return NVX_String();
    }
}

bool CPort::OpenReport(char* name, uint32_t) { return Open(name); }

uint32_t CPort::GetConnectionId() { return connectionId_.load(); }
uint32_t CPort::TakeRequestBytes(uint8_t*, uint32_t) { return 0; }
void CPort::ReturnRequestBytes(uint32_t, const uint8_t*, uint32_t) {}

void CPort::SetNameText(const char* name)
{
    // Null is taken as an empty name. Building the string can throw and is not caught here, so
    // callers that must not throw wrap this call.
    NVX_String n(name ? name : "");
    std::lock_guard<std::mutex> g(nameLock_);
    name_ = n;
}

std::string CPort::NameNarrow()
{
    try {
        std::lock_guard<std::mutex> g(nameLock_);
        return name_.Narrow();
    } catch (...) {
        return std::string();
    }
}

uint32_t CPort::NewConnectionId()
{
    static std::atomic<uint32_t> next{0};
    uint32_t id;
    // Numbers start at 1. When the counter wraps, 0xFFFFFFFF + 1 gives 0, which means "no peer",
    // so the loop takes the next number.
    do
        id = next.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

// ---- PortCountingLock ---------------------------------------------------------

namespace {
std::atomic<uint32_t> g_lockUsers{0};
std::atomic<OSAL_MUTEX> g_lockMutex{nullptr};
// Written only while the mutex is held.
uint32_t g_lockTakenMs = 0;
uint32_t g_lockTotalMs = 0;
}  // namespace

PortCountingLock::PortCountingLock()
{
    // fetch_add answers the old count, so the sum is 1 just for the user that finds none before
    // it.
    if (g_lockUsers.fetch_add(1) + 1 == 1)
        g_lockMutex.store(OSAL_mutex_create("PortCountingLock", false));
}

PortCountingLock::~PortCountingLock()
{
    uint32_t n = g_lockUsers.load();
    // The loop lowers the count without letting it pass below 0; afterwards n holds the value
    // before the decrement, so 1 marks the last user.
    while (n != 0 && !g_lockUsers.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 1) {
        OSAL_MUTEX m = g_lockMutex.exchange(nullptr);
        if (m)
            OSAL_mutex_delete(m);
    }
}

bool PortCountingLock::Lock()
{
    if (g_lockUsers.load() == 0)
        return false;
    OSAL_MUTEX m = g_lockMutex.load();
    if (!m || OSAL_mutex_lock(m, 1000) != OSAL_OK)
        return false;
    g_lockTakenMs = OSAL_get_time_ms();
    return true;
}

uint32_t PortCountingLock::HeldTime()
{
    // Call with the lock held, since the times are plain variables. Taken at 100 ms, HeldTime at
    // 130 answers 30 and an Unlock at 150 answers 20; the total grows by 50.
    uint32_t held = OSAL_DeltaTime(g_lockTakenMs);
    g_lockTotalMs += held;
    g_lockTakenMs = OSAL_get_time_ms();
    return held;
}

uint32_t PortCountingLock::Unlock()
{
    if (g_lockUsers.load() == 0)
        return 0;
    // The time is added up before the release, while the mutex still guards the figures.
    uint32_t held = HeldTime();
    OSAL_MUTEX m = g_lockMutex.load();
    if (m)
        OSAL_mutex_release(m);
    return held;
}

uint32_t PortCountingLock::TotalHeldTime() { return g_lockTotalMs; }
uint32_t PortCountingLock::UserCount() { return g_lockUsers.load(); }

PortCountingLock& PortCountingLock::Instance()
{
    // Being a user itself, this instance keeps the shared mutex alive from the first call until
    // static destruction.
    static PortCountingLock instance;
    return instance;
}

// ---- PortRingBuffer -----------------------------------------------------------

PortRingBuffer::PortRingBuffer()
{
    // The mutex has to exist before Clear, which locks it.
    mutex_ = OSAL_mutex_create("PortRingBuffer", false);
    std::memset(data_, 0, sizeof data_);
    Clear();
}

PortRingBuffer::~PortRingBuffer()
{
    if (mutex_)
        OSAL_mutex_delete(mutex_);
}

void PortRingBuffer::Put(const uint8_t* bytes, uint32_t n)
{
    if (!bytes)
        return;
    // The cast cuts the count to 16 bits: 65536 becomes 0 and stores nothing, 70000 becomes 4464.
    const uint16_t attempts = static_cast<uint16_t>(n);
    uint32_t current = 0;
    // A lock time-out or a full ring uses up an attempt without moving current, so the loop ends
    // and the stored bytes keep their order.
    for (uint16_t a = 0; a < attempts && current < attempts; ++a) {
        if (OSAL_mutex_lock(mutex_, 1000) != OSAL_OK)
            continue;
        if (count_ < kSize) {
            data_[tail_] = bytes[current++];
            tail_ = static_cast<uint16_t>((tail_ + 1) % kSize);
            ++count_;
        }
        OSAL_mutex_release(mutex_);
    }
}

int PortRingBuffer::Get()
{
    if (OSAL_mutex_lock(mutex_, 1000) != OSAL_OK)
        return -1;
    int v = -1;
    // The count tells empty from full, as head_ and tail_ are equal in both cases.
    if (count_ > 0) {
        v = data_[head_];
        head_ = static_cast<uint16_t>((head_ + 1) % kSize);
        --count_;
    }
    OSAL_mutex_release(mutex_);
    return v;
}

void PortRingBuffer::Clear()
{
    if (OSAL_mutex_lock(mutex_, 1000) != OSAL_OK)
        return;
    count_ = head_ = tail_ = 0;
    OSAL_mutex_release(mutex_);
}

// Waits up to 1000 ms despite its name; a true answer must be paired with Unlock.
bool PortRingBuffer::TryLock() { return OSAL_mutex_lock(mutex_, 1000) == OSAL_OK; }
void PortRingBuffer::Unlock() { OSAL_mutex_release(mutex_); }

uint32_t PortRingBuffer::Count()
{
    if (OSAL_mutex_lock(mutex_, 1000) != OSAL_OK)
        return 0;
    uint32_t c = count_;
    OSAL_mutex_release(mutex_);
    return c;
}
