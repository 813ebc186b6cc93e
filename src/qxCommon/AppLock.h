// The app lock: one recursive platform mutex per app and a count of the
// counted holders inside the app. A negative count marks an app being
// deleted: no new counted holder gets in.
//
// The same operations take other mutexes (a protocol's, a queue's) without
// counting.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal/osal_sync.h"

class CqxBaseApp;

// Waits without limit.
constexpr uint32_t kLockWaitForever = 0xFFFFFFFFu;

bool AccessLock(CqxBaseApp* app, OSAL_MUTEX mutex, bool count, uint32_t timeoutMs);
bool AccessLockOwn(CqxBaseApp* app, bool count, uint32_t timeoutMs);
// A counted unlock without a counted hold is reported; the mutex is then
// released only when the calling thread owns it.
void AccessUnlock(CqxBaseApp* app, OSAL_MUTEX mutex, bool count);
void AccessUnlockOwn(CqxBaseApp* app, bool count);
bool TryAccessLock(CqxBaseApp* app, OSAL_MUTEX mutex, bool count);
// Blocks until the app's creator released it (first call of an app thread).
void WaitAppUnlocked(CqxBaseApp* app);
// Takes and releases the app's mutex directly (no count, no deletion test).
bool IsAppLockFree(CqxBaseApp* app, uint32_t timeoutMs);
// Counted lock then uncounted release: the count stays raised while the
// mutex is free (a thread working inside the app).
bool AccessEnter(CqxBaseApp* app);
// Uncounted lock then counted release.
void AccessLeave(CqxBaseApp* app);
// Releases every hold of the calling thread (null mutex: the app's own);
// returns how many. AccessRelock takes it n times again.
int AccessUnlockAll(CqxBaseApp* app, OSAL_MUTEX mutex);
void AccessRelock(CqxBaseApp* app, int n, OSAL_MUTEX mutex);

// Diagnostic lock that remembers its last taker and checks its counts.
class CountingRecursiveLock {
public:
    CountingRecursiveLock(CqxBaseApp* owner, const char* name, uint32_t maxDepth);
    virtual ~CountingRecursiveLock();
    CountingRecursiveLock(const CountingRecursiveLock&) = delete;
    CountingRecursiveLock& operator=(const CountingRecursiveLock&) = delete;

    bool Init(bool initialOwner);
    // 0 on success, else a code (1 before Init).
    int Lock(const char* function, const char* file, int line);
    void Unlock(const char* file, int line);
    bool CheckCounts(uint32_t maxDepth, const char* file, int line);

    uint32_t HoldCount() const { return m_holdCount.load(); }

private:
    int OwnerAppNo() const;

    OSAL_MUTEX m_mutex = nullptr;
    std::atomic<uint32_t> m_holdCount{0};
    CqxBaseApp* m_owner = nullptr;
    uint32_t m_maxDepth = 0;
    char m_name[65] = {};
    const char* m_lastFunction = nullptr;
    const char* m_lastFile = nullptr;
    int m_lastLine = 0;
};

// A counted hold of an app's own lock for a scope (none for a null app).
class AppLockHold {
public:
    explicit AppLockHold(CqxBaseApp* app, uint32_t timeoutMs = kLockWaitForever)
        : m_app(app), m_held(app != nullptr && AccessLockOwn(app, true, timeoutMs))
    {
    }
    ~AppLockHold()
    {
        if (m_held)
            AccessUnlockOwn(m_app, true);
    }
    AppLockHold(const AppLockHold&) = delete;
    AppLockHold& operator=(const AppLockHold&) = delete;
    explicit operator bool() const { return m_held; }

private:
    CqxBaseApp* m_app;
    bool m_held;
};

// Gives up every hold the calling thread has on an app's own lock for a
// scope and takes them back at its end (none for a null app): for work
// that takes other apps' locks or waits for another thread.
class AppLockReleased {
public:
    explicit AppLockReleased(CqxBaseApp* app) : m_app(app), m_holds(app ? AccessUnlockAll(app, nullptr) : 0) {}
    ~AppLockReleased()
    {
        if (m_holds > 0)
            AccessRelock(m_app, m_holds, nullptr);
    }
    AppLockReleased(const AppLockReleased&) = delete;
    AppLockReleased& operator=(const AppLockReleased&) = delete;

private:
    CqxBaseApp* m_app;
    int m_holds;
};
