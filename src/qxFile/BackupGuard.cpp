#include "qxFile/BackupGuard.h"

#include <atomic>

#include "osal/osal_sync.h"

namespace {

// Count changes are skipped, not waited for without end, when the state
// mutex cannot be had.
constexpr uint32_t kStateTimeoutMs = 2000;

struct GuardState {
    OSAL_MUTEX mutex = OSAL_mutex_create("BackupGuardState", false);
    uint32_t pending = 0;
    uint8_t changes = 0;
};

GuardState& State()
{
    static GuardState s;
    return s;
}

// Changed only while no file operation runs (a test seam).
std::atomic<BackupGuardObserver> g_observer{nullptr};
std::atomic<void*> g_observerContext{nullptr};

void Notify(BackupGuardEvent e, int32_t code)
{
    if (BackupGuardObserver fn = g_observer.load(std::memory_order_acquire))
        fn(e, code, g_observerContext.load(std::memory_order_acquire));
}

class StateLock {
public:
    StateLock() : m_(State().mutex) { ok_ = m_ != nullptr && OSAL_mutex_lock(m_, kStateTimeoutMs) == OSAL_OK; }
    ~StateLock()
    {
        if (ok_)
            OSAL_mutex_release(m_);
    }
    bool ok() const { return ok_; }

private:
    OSAL_MUTEX m_;
    bool ok_ = false;
};

}  // namespace

void BackupGuard::Enter(int32_t handleOrCode)
{
    Notify(BackupGuardEvent::Enter, handleOrCode);
    StateLock lock;
    if (lock.ok())
        ++State().pending;
}

void BackupGuard::Leave(int32_t handleOrCode)
{
    {
        StateLock lock;
        if (lock.ok() && State().pending != 0) {
            State().changes = 1;
            --State().pending;
        }
    }
    Notify(BackupGuardEvent::Leave, handleOrCode);
}

void BackupGuard::WaitIdle()
{
    Notify(BackupGuardEvent::WaitIdle, 0);
}

uint32_t BackupGuard::PendingCount()
{
    StateLock lock;
    return lock.ok() ? State().pending : 0;
}

bool BackupGuard::TakeChanges()
{
    StateLock lock;
    if (!lock.ok())
        return false;
    const bool c = State().changes != 0;
    State().changes = 0;
    return c;
}

void BackupGuard::SetObserver(BackupGuardObserver observer, void* context)
{
    g_observer.store(nullptr, std::memory_order_release);
    g_observerContext.store(context, std::memory_order_release);
    g_observer.store(observer, std::memory_order_release);
}
