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

struct Observer {
    BackupGuardObserver fn;
    void* context;
};
std::atomic<const Observer*> g_observer{nullptr};

void Notify(BackupGuardEvent e, int32_t code)
{
    if (const Observer* o = g_observer.load(std::memory_order_acquire))
        o->fn(e, code, o->context);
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
    // The previous record is kept (a few bytes per call, tests only), so a
    // call that still reads it never sees freed memory.
    const Observer* o = observer ? new Observer{observer, context} : nullptr;
    g_observer.store(o, std::memory_order_release);
}
