/*
 * Guards apps with a recursive mutex plus a per-app LockCount, where a negative count marks an app
 * under deletion and keeps new holders out. AccessLock and AccessUnlock do the work for the other
 * access functions and must be paired with the same count flag. AccessEnter and AccessLeave split
 * the two parts: between them a thread is counted but does not hold the mutex.
 * CountingRecursiveLock is a separate lock with its own hold count, which it compares with the
 * mutex depth to report unbalanced use.
 */
#include "qxCommon/AppLock.h"

#include <cstdio>
#include <cstring>

#include "osal/osal_thread.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"

namespace {

// LockCount belongs to the app's own mutex alone. With another mutex, or without an app, the
// access functions act as a plain lock and release.
bool IsOwnLock(CqxBaseApp* app, OSAL_MUTEX mutex)
{
    return app != nullptr && mutex != nullptr && mutex == app->GetLock();
}

bool CallerOwns(OSAL_MUTEX mutex)
{
    return mutex != nullptr && OSAL_mutex_owner(mutex) == OSAL_getCurrentTid();
}

// Owner diagnostics of an unlock without a counted hold. suffix is appended
// to the line (", file: line" for the diagnostic lock).
void ReportInvalidUnlock(CqxBaseApp* app, OSAL_MUTEX mutex, const char* suffix)
{
    char appName[65] = {};
    int appNo = -1;
    int count = 0;
    if (app != nullptr) {
        app->GetName(appName);
        appNo = app->GetAppNo();
        count = app->LockCount().load();
    } else {
        std::snprintf(appName, sizeof appName, "%s", "<unknown App>");
    }
    // The thread id and name printed are those of the mutex's present holder, which need not be
    // the calling thread. Owner 0 means that nobody holds it.
    const int32_t owner = mutex ? OSAL_mutex_owner(mutex) : 0;
    const int depth = mutex ? static_cast<int>(OSAL_mutex_depth(mutex)) : 0;
    QX_LOCATION();
    if (owner != 0) {
        char ownerName[65] = {};
        ThreadGetNameByTid(owner, ownerName);
        PrintDebugString("Invalid AccessUnlock by tid(%d-%s) for App(%d-%s) LockCount(%d:%d)%s", owner, ownerName, appNo,
                         appName, count, depth, suffix ? suffix : "");
    } else {
        PrintDebugString("Invalid AccessUnlock - lock NOT locked for App(%d-%s) LockCount(%d:%d)%s", appNo, appName,
                         count, depth, suffix ? suffix : "");
    }
}

}  // namespace

bool AccessLock(CqxBaseApp* app, OSAL_MUTEX mutex, bool count, uint32_t timeoutMs)
{
    if (mutex == nullptr)
        return false;
    if (!IsOwnLock(app, mutex))
        return OSAL_mutex_lock(mutex, timeoutMs) == 0;
    // Tested before the wait so that a caller does not queue for an app already marked for
    // deletion.
    if (app->LockCount().load() < 0)
        return false;
    if (OSAL_mutex_lock(mutex, timeoutMs) != 0)
        return false;
    // Deletion may have marked the app while this thread waited; a holder let
    // in now would outlive the object.
    if (app->LockCount().load() < 0) {
        OSAL_mutex_release(mutex);
        return false;
    }
    // Raised while the mutex is held. An uncounted hold leaves no trace in LockCount, so it has to
    // be given back with count false as well.
    if (count)
        app->LockCount().fetch_add(1);
    return true;
}

bool AccessLockOwn(CqxBaseApp* app, bool count, uint32_t timeoutMs)
{
    return app != nullptr && AccessLock(app, app->GetLock(), count, timeoutMs);
}

void AccessUnlock(CqxBaseApp* app, OSAL_MUTEX mutex, bool count)
{
    if (mutex == nullptr)
        return;
    if (!IsOwnLock(app, mutex) || !count) {
        OSAL_mutex_release(mutex);
        return;
    }
    const bool owns = CallerOwns(mutex);
    if (owns && app->LockCount().load() > 0) {
        // Lowered before the release; the other way round, the next thread to get the mutex could
        // still see this hold counted.
        app->LockCount().fetch_sub(1);
        OSAL_mutex_release(mutex);
        return;
    }
    ReportInvalidUnlock(app, mutex, nullptr);
    // Released only by its owner: releasing another thread's hold would let
    // two threads into the app at once.
    if (owns)
        OSAL_mutex_release(mutex);
}

void AccessUnlockOwn(CqxBaseApp* app, bool count)
{
    if (app != nullptr)
        AccessUnlock(app, app->GetLock(), count);
}

bool TryAccessLock(CqxBaseApp* app, OSAL_MUTEX mutex, bool count)
{
    // The deletion test applies here too, so false can mean a marked app as well as a mutex held
    // elsewhere.
    return AccessLock(app, mutex, count, 0);
}

// Waits by taking the lock and giving it straight back. Threads between AccessEnter and
// AccessLeave do not hold the mutex and are not waited for, and an app marked for deletion returns
// at once.
void WaitAppUnlocked(CqxBaseApp* app)
{
    if (AccessLockOwn(app, true, kLockWaitForever))
        AccessUnlockOwn(app, true);
}

// Goes to the mutex directly, so LockCount is neither tested nor changed and an app marked for
// deletion can be probed too. The answer holds only for that moment, as the mutex is released
// again before returning.
bool IsAppLockFree(CqxBaseApp* app, uint32_t timeoutMs)
{
    if (app == nullptr || app->GetLock() == nullptr)
        return false;
    if (OSAL_mutex_lock(app->GetLock(), timeoutMs) != 0)
        return false;
    OSAL_mutex_release(app->GetLock());
    return true;
}

bool AccessEnter(CqxBaseApp* app)
{
    if (!AccessLockOwn(app, true, kLockWaitForever))
        return false;
    // Releases the mutex but leaves the count raised: from 0, LockCount stays at 1 with mutex
    // depth 0 until AccessLeave.
    AccessUnlockOwn(app, false);
    return true;
}

void AccessLeave(CqxBaseApp* app)
{
    if (app == nullptr || app->GetLock() == nullptr)
        return;
    // Uncounted take without the deletion test: a thread inside the app must
    // be able to leave while deletion waits for it.
    if (OSAL_mutex_lock(app->GetLock(), kLockWaitForever) != 0)
        return;
    // The counted release lowers LockCount for the earlier AccessEnter and drops the mutex taken
    // just above, so 1 returns to 0.
    AccessUnlockOwn(app, true);
}

// Gives up the calling thread's whole recursion and returns the number of levels, 3 for a depth of
// 3, which AccessRelock needs to restore it. LockCount is left alone, so the counted unlocks that
// follow the relock still match.
int AccessUnlockAll(CqxBaseApp* app, OSAL_MUTEX mutex)
{
    OSAL_MUTEX m = mutex ? mutex : (app ? app->GetLock() : nullptr);
    if (m == nullptr)
        return 0;
    int n = 0;
    while (CallerOwns(m) && OSAL_mutex_release(m) == 0)
        ++n;
    return n;
}

void AccessRelock(CqxBaseApp* app, int n, OSAL_MUTEX mutex)
{
    OSAL_MUTEX m = mutex ? mutex : (app ? app->GetLock() : nullptr);
    if (m == nullptr)
        return;
    for (int i = 0; i < n; ++i)
        OSAL_mutex_lock(m, kLockWaitForever);
}

// ---- CountingRecursiveLock ---------------------------------------------------

CountingRecursiveLock::CountingRecursiveLock(CqxBaseApp* owner, const char* name, uint32_t maxDepth)
    : m_owner(owner), m_maxDepth(maxDepth)
{
    if (name != nullptr)
        std::snprintf(m_name, sizeof m_name, "%.64s", name);
}

CountingRecursiveLock::~CountingRecursiveLock()
{
    if (m_mutex != nullptr)
        OSAL_mutex_delete(m_mutex);
}

int CountingRecursiveLock::OwnerAppNo() const
{
    return m_owner ? m_owner->GetAppNo() : -1;
}

bool CountingRecursiveLock::Init(bool initialOwner)
{
    m_mutex = OSAL_mutex_create(m_name, initialOwner);
    if (m_mutex == nullptr) {
        QX_LOCATION();
        PrintDebugString("Error creating recursive lock instance for slot=%d", OwnerAppNo());
        return false;
    }
    // A mutex created as owned starts at depth 1, so the hold count has to start at 1 to agree
    // with it.
    if (initialOwner)
        m_holdCount.store(1);
    return true;
}

int CountingRecursiveLock::Lock(const char* function, const char* file, int line)
{
    if (m_mutex == nullptr) {
        PrintDebugString("App-%d: uninitialized CountingRecursiveLock", OwnerAppNo());
        return 1;
    }
    const int rc = OSAL_mutex_lock(m_mutex, 5000);
    if (rc != 0) {
        PrintDebugString("Lock set failed: rc=%d", rc);
        return rc;
    }
    // Counted after the mutex is obtained and before CheckCounts, which expects depth and hold
    // count to be equal.
    const uint32_t held = m_holdCount.fetch_add(1) + 1;
    if (!CheckCounts(m_maxDepth, file, line))
        PrintDebugString("App-%d: invalid LockCount (%s:%d, before %s:%d) in '%s' (last='%s'): %d", OwnerAppNo(),
                         file ? file : "", line, m_lastFile ? m_lastFile : "", m_lastLine, function ? function : "",
                         m_lastFunction ? m_lastFunction : "<unknown>", static_cast<int>(held));
    // Stored after the check so that its messages still name the previous caller. Only the
    // pointers are kept, so the strings must outlive the lock, as literals do.
    m_lastFunction = function;
    m_lastFile = file;
    m_lastLine = line;
    return 0;
}

// Returns false only for a mismatch between depth and hold count. Too deep a recursion is logged
// but still returns true: with maxDepth 3, a fourth nested lock gives 4 and 4.
bool CountingRecursiveLock::CheckCounts(uint32_t maxDepth, const char* file, int line)
{
    if (m_mutex == nullptr)
        return true;
    const uint32_t depth = OSAL_mutex_depth(m_mutex);
    const uint32_t held = m_holdCount.load();
    if (depth == held) {
        if (depth > maxDepth)
            PrintDebugString("App-%d: Invalid Lock recursion count for %p: %d: %s: %d, prev=%s: %d", OwnerAppNo(),
                             static_cast<const void*>(this), static_cast<int>(depth), file ? file : "", line,
                             m_lastFile ? m_lastFile : "", m_lastLine);
        return true;
    }
    // A hold count of 0 is accepted at depth 0 or 1; depth 2 with count 1, for example, is
    // reported.
    if (depth <= 1 && held == 0)
        return true;
    PrintDebugString("App-%d: Invalid Lock count for %p (%s): %d (expected %d): %s: %d, prev=%s: %d", OwnerAppNo(),
                     static_cast<const void*>(this), m_name, static_cast<int>(held), static_cast<int>(depth),
                     file ? file : "", line, m_lastFile ? m_lastFile : "", m_lastLine);
    return false;
}

void CountingRecursiveLock::Unlock(const char* file, int line)
{
    if (m_mutex == nullptr)
        return;
    CheckCounts(m_maxDepth, file, line);
    const bool owns = CallerOwns(m_mutex);
    if (owns && m_holdCount.load() > 0) {
        m_holdCount.fetch_sub(1);
        OSAL_mutex_release(m_mutex);
        return;
    }
    char where[300] = {};
    if (file != nullptr) {
        PrintDebugString("App-%d: unlock %p invalid with count=%d, %s: %d", OwnerAppNo(), static_cast<const void*>(this),
                         static_cast<int>(m_holdCount.load()), file, line);
        std::snprintf(where, sizeof where, ", %s: %d", file, line);
    } else {
        PrintDebugString("App-%d: unlock %p invalid with count=%d", OwnerAppNo(), static_cast<const void*>(this),
                         static_cast<int>(m_holdCount.load()));
    }
    // This prints the owning app's LockCount, not m_holdCount, which is why the hold count was
    // printed separately above.
    ReportInvalidUnlock(m_owner, m_mutex, where);
    // A thread that does not own the mutex leaves it untouched; an owner without a counted hold
    // still releases one level, and m_holdCount stays as it is.
    if (!owns)
        return;
    if (OSAL_mutex_release(m_mutex) != 0) {
        if (file != nullptr)
            PrintDebugString("Error unlocking mutext for '%s' on count problem processing, %s: %d", m_name, file, line);
        else
            PrintDebugString("Error unlocking mutext for '%s' on count problem processing", m_name);
    }
}
