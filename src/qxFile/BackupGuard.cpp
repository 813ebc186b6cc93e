// The backup guard and the "QXBackup" thread.
#include "qxFile/BackupGuard.h"

#include <atomic>
#include <bit>
#include <string>

#include "osal/osal_process.h"
#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxFile/qxFileInternal.h"
#include "qxLog/SystemLog.h"

namespace {

// Count changes and requests are skipped, not waited for without end, when
// the state mutex or the pass lock cannot be had.
constexpr uint32_t kStateTimeoutMs = 2000;
constexpr uint32_t kLockTimeoutMs = 2000;
constexpr uint32_t kWaitIdleMinMs = 5000;
constexpr uint32_t kDefaultSpacingMs = 30000;
constexpr uint32_t kStopPolls = 3000;
constexpr uint32_t kStopPollMs = 10;
constexpr uint32_t kClockBackSlackS = 60;
constexpr int kBackupThreadPriority = 9;
// Longest single wait of the thread, so that a stop or a clock change is
// seen soon.
constexpr uint32_t kWaitSliceMs = 1000;

enum StatWord : uint32_t {
    kStatLastTime,
    kStatPasses,
    kStatLastMs,
    kStatSmoothedMs,  // a 32-bit float
    kStatLongestMs,
    kStatForced,
    kStatDeferred,
    kStatRecordWords,
};

struct GuardState {
    // Exists from the first file operation on: the file layer counts before
    // any backup runs.
    OSAL_MUTEX mutex = OSAL_mutex_create("BackupGuardState", false);
    // Changed under the mutex; read without it by the thread and the
    // statistics.
    std::atomic<uint32_t> pending{0};
    std::atomic<uint8_t> changes{0};
    std::atomic<uint32_t> lastBackup{0};
    std::atomic<uint8_t> suspend{0};
    std::atomic<uint8_t> request{0};
    std::atomic<uint32_t> period{kBackupPeriodDefault};
    std::atomic<uint8_t> stop{1};
    // Created by the first start, kept to the end of the process.
    std::atomic<OSAL_MUTEX> passLock{nullptr};
    std::atomic<OSAL_EVENT> requestEvent{nullptr};
    std::atomic<OSAL_THREAD> thread{nullptr};
    std::atomic<uint32_t> active{0};
    std::atomic<uint32_t> stats[2][kStatRecordWords]{};
    // Test seams.
    std::atomic<uint32_t> spacingMs{kDefaultSpacingMs};
    std::atomic<uint32_t> passesStarted{0};
    std::atomic<uint32_t> passesEnded{0};
    std::atomic<BackupPassHook> hook{nullptr};
    std::atomic<void*> hookContext{nullptr};
};

// A thread still running at process exit gets its last pass and ends.
// Made after the first thread was created, so it goes before the thread
// registry at exit. The mutexes stay: threads left running may still
// count files while the process ends.
struct ExitStop {
    ~ExitStop()
    {
        if (BackupRunning())
            BackupStop();
    }
};

// Never destroyed: threads left running at exit may still count files.
GuardState& State()
{
    static GuardState* s = new GuardState;
    return *s;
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
    ~StateLock() { release(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool ok() const { return ok_; }
    void release()
    {
        if (ok_)
            OSAL_mutex_release(m_);
        ok_ = false;
    }

private:
    OSAL_MUTEX m_;
    bool ok_ = false;
};

uint32_t NowSeconds()
{
    return GetSystemSeconds();
}

uint64_t NowMs()
{
    uint32_t ms = 0;
    const uint32_t s = GetSystemSeconds(&ms);
    return static_cast<uint64_t>(s) * 1000 + ms;
}

// The current period boundary + 4 s.
uint32_t BoundaryOf(uint32_t now, uint32_t period)
{
    return period * (now / period) + 4;
}

std::atomic<uint32_t>& ActiveStat(StatWord w)
{
    GuardState& g = State();
    return g.stats[g.active.load() & 1][w];
}

// State mutex held. A clock set back by more than a minute re-aligns the
// last backup time one period before the current boundary.
bool IsDue(uint32_t interval)
{
    GuardState& g = State();
    const uint32_t now = NowSeconds();
    const uint32_t last = g.lastBackup.load();
    if (now < last) {
        if (last - now > kClockBackSlackS) {
            const uint32_t p = g.period.load();
            const uint32_t periods = now / p;
            g.lastBackup.store(p * (periods > 0 ? periods - 1 : 0) + 4);
        }
        return false;
    }
    return now - last >= interval;
}

// Called with the state mutex held; releases it. Signals the thread unless
// the backup is suspended or a request is pending. The pass lock is waited
// for only after the state mutex is released: while a pass runs the wait
// lasts up to 2 s, and counts of other threads must not time out meanwhile.
// A request refused because a pass kept the lock is counted as deferred.
void Wake(StateLock& lock)
{
    GuardState& g = State();
    OSAL_MUTEX pass = g.passLock.load();
    const bool ask = pass != nullptr && g.suspend.load() == 0 && g.request.load() == 0;
    lock.release();
    if (!ask)
        return;
    if (OSAL_mutex_lock(pass, kLockTimeoutMs) == OSAL_OK) {
        g.request.store(1);
        OSAL_event_set(g.requestEvent.load());
        OSAL_mutex_release(pass);
        return;
    }
    ActiveStat(kStatDeferred).fetch_add(1);
}

void UpdateStats(uint32_t t0)
{
    GuardState& g = State();
    const uint32_t d = OSAL_DeltaTime(t0);
    const uint32_t a = g.active.load() & 1, o = a ^ 1;
    for (uint32_t i = 0; i < kStatRecordWords; ++i)
        g.stats[o][i].store(g.stats[a][i].load());
    auto& rec = g.stats[o];
    if (rec[kStatPasses].load() > 2) {
        float s = std::bit_cast<float>(rec[kStatSmoothedMs].load());
        if (s == 0.0f)
            s = static_cast<float>(d);
        else
            s = static_cast<float>(static_cast<double>(0.965f * s + 0.025f * static_cast<float>(d)) +
                                   0.01 * static_cast<double>(rec[kStatLastMs].load()));
        rec[kStatSmoothedMs].store(std::bit_cast<uint32_t>(s));
        if (d > rec[kStatLongestMs].load())
            rec[kStatLongestMs].store(d);
    }
    rec[kStatLastTime].store(g.lastBackup.load());
    rec[kStatLastMs].store(d);
    rec[kStatPasses].fetch_add(1);
    g.active.store(o);
}

// ---- The backup thread ---------------------------------------------------------

enum class WaitResult { Request, Timeout, Error };

// Waits for a request until last + 1 + 2 periods (.750) of the system clock;
// the deadline follows changes of the last backup time and of the clock. A
// stop counts as a request.
WaitResult WaitForRequest()
{
    GuardState& g = State();
    for (;;) {
        if (g.stop.load() != 0)
            return WaitResult::Request;
        const uint64_t deadline =
            (static_cast<uint64_t>(g.lastBackup.load()) + 1 + 2ull * g.period.load()) * 1000 + 750;
        const uint64_t now = NowMs();
        if (now >= deadline)
            return WaitResult::Timeout;
        const uint64_t left = deadline - now;
        const int rc = OSAL_waitOne(g.requestEvent.load(), left < kWaitSliceMs ? static_cast<uint32_t>(left)
                                                                                  : kWaitSliceMs);
        if (rc == OSAL_WAIT_OBJECT_0)
            return WaitResult::Request;
        if (rc != OSAL_WAIT_TIMEOUT)
            return WaitResult::Error;
    }
}

// Runs the script with /bin/sh (no command line is interpreted) and waits
// for it.
void RunScript(bool newLog)
{
    std::string script = HostPath(NVX_String(kBackupScriptPath));
    std::string sh = "/bin/sh", arg = "newLog";
    char* argv[] = {sh.data(), script.data(), newLog ? arg.data() : nullptr, nullptr};
    OSAL_PROCESS_INFORMATION pi{};
    if (OSAL_createProcess(sh.c_str(), argv, nullptr, nullptr, nullptr, &pi, nullptr) != OSAL_OK) {
        QX_LOCATION();
        PrintDebugString("Fork failed.");
        return;
    }
    int code = 0, sig = 0;
    for (;;) {
        const int r = OSAL_checkChildProcessStatus(pi.dwProcessId, &code, &sig);
        if (r > 0)
            break;
        if (r < 0) {
            QX_LOCATION();
            PrintDebugString("backup: lost the script process %d", pi.dwProcessId);
            return;
        }
        OSAL_sleep(10);
    }
    if (sig != 0) {
        QX_LOCATION();
        PrintDebugString(" backup ERR_RUN_COMMAND_WAITPID_SIGNAL");
    } else if (code != 0) {
        QX_LOCATION();
        PrintDebugString("backup EXIT CODE %d", code);
    }
}

struct ThreadState {
    uint32_t t0 = 0;
    bool havePass = false;
    uint32_t hour = 0;
    bool finalDone = false;
};

void RunPass(ThreadState& ts)
{
    GuardState& g = State();
    // Checked outside the pass lock: the file layer takes the state mutex,
    // which must never be taken while the pass lock is held. Never run a
    // script that is not the program's own.
    const bool scriptOk = BackupScriptEnsure();
    OSAL_MUTEX pass = g.passLock.load();
    OSAL_mutex_lock(pass, OSAL_INFINITE);
    const bool stopSeen = g.stop.load() != 0;
    g.changes.store(0);
    ts.t0 = OSAL_get_time_ms();
    ts.havePass = true;
    g.passesStarted.fetch_add(1);
    if (BackupPassHook hook = g.hook.load())
        hook(g.hookContext.load());
    const uint32_t open = g.pending.load();
    if (open != 0) {
        QX_LOCATION();
        PrintDebugString("Performing Backup with %u open files on /qxdata ", open);
    }
    const uint32_t hour = g.lastBackup.load() / 3600;
    const bool newLog = hour != ts.hour;
    ts.hour = hour;
    if (scriptOk) {
        RunScript(newLog);
    } else {
        QX_LOCATION();
        PrintDebugString("backup script \\qxData\\qxbackup\\qxbackup.sh could not be made current: pass skipped");
    }
    UpdateStats(ts.t0);
    g.passesEnded.fetch_add(1);
    OSAL_mutex_release(pass);
    if (stopSeen)
        ts.finalDone = true;
}

uint32_t BackupThread(void*)
{
    GuardState& g = State();
    ThreadState ts;
    ts.hour = NowSeconds() / 3600;
    BackupScriptPrepare();
    SetThreadPriority(OSAL_thread_current(), kBackupThreadPriority);
    OSAL_MUTEX pass = g.passLock.load();
    if (OSAL_mutex_lock(pass, kLockTimeoutMs) != OSAL_OK) {
        g.stop.store(1);
    } else {
        OSAL_mutex_release(pass);
        for (;;) {
            if (g.stop.load() != 0) {
                // The stop asks for one pass that begins after it.
                if (ts.finalDone)
                    break;
                RunPass(ts);
                continue;
            }
            // Armed under the pass lock: a request comes either before (and
            // is taken back with the flag) or after (and is seen).
            OSAL_mutex_lock(pass, OSAL_INFINITE);
            g.request.store(0);
            OSAL_event_reset(g.requestEvent.load());
            OSAL_mutex_release(pass);
            const WaitResult r = WaitForRequest();
            if (r == WaitResult::Error) {
                OSAL_sleep(100);
                continue;
            }
            if (r == WaitResult::Timeout) {
                g.lastBackup.store(BoundaryOf(NowSeconds(), g.period.load()));
                if (g.changes.load() == 0)
                    continue;
                ActiveStat(kStatDeferred).fetch_add(1);
            }
            g.request.store(1);
            if (g.stop.load() == 0 && ts.havePass && OSAL_DeltaTime(ts.t0) < g.spacingMs.load())
                continue;
            RunPass(ts);
        }
    }
    // Removed from the registry before the handle is cleared, so that the
    // shutdown finds no record of it once BackupStop has returned.
    OSAL_THREAD self = g.thread.load();
    _ThreadRemove(self);
    g.thread.store(nullptr);
    return 0;
}

}  // namespace

// ---- Guard ---------------------------------------------------------------------------

void BackupGuard::Enter(int32_t handleOrCode)
{
    Notify(BackupGuardEvent::Enter, handleOrCode);
    StateLock lock;
    if (lock.ok())
        State().pending.fetch_add(1);
}

void BackupGuard::Leave(int32_t handleOrCode)
{
    {
        GuardState& g = State();
        StateLock lock;
        if (lock.ok() && g.pending.load() != 0) {
            g.changes.store(1);
            const uint32_t left = g.pending.fetch_sub(1) - 1;
            // Passes are asked for only once a backup was started.
            if (g.passLock.load() != nullptr) {
                const uint32_t p = g.period.load();
                if (left != 0) {
                    if (IsDue(2 * p)) {
                        QX_LOCATION();
                        PrintDebugString(
                            "qxData's open file handles never became zero for period longer than 2 minutes.");
                        PrintDebugString("Performing a backup on potentially unstable qxData directory.");
                        g.lastBackup.store(NowSeconds());
                        ActiveStat(kStatForced).fetch_add(1);
                        Wake(lock);
                    }
                } else if (IsDue(p)) {
                    g.lastBackup.fetch_add(p);
                    Wake(lock);
                }
            }
        }
    }
    Notify(BackupGuardEvent::Leave, handleOrCode);
}

void BackupGuard::WaitIdle()
{
    Notify(BackupGuardEvent::WaitIdle, 0);
    GuardState& g = State();
    OSAL_MUTEX pass = g.passLock.load();
    if (pass == nullptr)
        return;
    const uint32_t longest = ActiveStat(kStatLongestMs).load();
    const uint32_t timeout = longest > kWaitIdleMinMs ? longest : kWaitIdleMinMs;
    if (OSAL_mutex_lock(pass, timeout) == OSAL_OK) {
        OSAL_mutex_release(pass);
    } else if (g.request.load() != 0) {
        QX_LOCATION();
        PrintDebugString("Timed out getting Backup Lock? Timeout=%d", static_cast<int>(timeout));
    }
}

namespace {

// Why the backup cannot run, said once per reason (the System app starts
// the backup again whenever its period is written).
void ReportNoBackup(std::atomic<bool>& said, const char* text)
{
    if (said.exchange(true))
        return;
    QX_LOCATION();
    PrintDebugString("%s", text);
    LogSystemEvent(text);
}

}  // namespace

bool BackupTreesReady()
{
    static std::atomic<bool> noData{false}, noFlash{false}, noMirror{false};
    NVX_String data(kDataTreePrefix), mirror(kBackupMirrorPath);
    if (!qxfile::IsDir(data)) {
        ReportNoBackup(noData, "Backup not running: no data tree \\qxData");
        return false;
    }
    if (qxfile::IsDir(mirror))
        return true;
    // The mirror folder is made inside the flash storage, never in place of
    // it: without \mmcData the flash is not there.
    const NVX_String flash = mirror.Left(mirror.ReverseFind(L'\\'));
    if (!qxfile::IsDir(flash)) {
        ReportNoBackup(noFlash, "Backup not running: no flash storage \\mmcData for the mirror \\mmcData\\qxData");
        return false;
    }
    if (!DirCreateTree(mirror)) {
        ReportNoBackup(noMirror, "Backup not running: the mirror \\mmcData\\qxData cannot be made");
        return false;
    }
    PrintDebugString("Backup mirror \\mmcData\\qxData made");
    return true;
}

void BackupGuard::Start(uint32_t periodSeconds)
{
    GuardState& g = State();
    if (periodSeconds >= kBackupPeriodMin && periodSeconds <= kBackupPeriodMax)
        g.period.store(periodSeconds);
    // A thread that did not end within the stop's wait still counts as
    // running: never two of them.
    if (g.stop.load() == 0 || g.thread.load() != nullptr)
        return;
    if (!BackupTreesReady())
        return;
    g.stop.store(0);
    g.changes.store(0);
    g.request.store(0);
    g.lastBackup.store(BoundaryOf(NowSeconds(), g.period.load()));

    OSAL_MUTEX pass = g.passLock.load();
    bool held = false;
    if (pass == nullptr) {
        pass = OSAL_mutex_create("BackupLock", true);
        held = pass != nullptr;
        g.passLock.store(pass);
    } else {
        held = OSAL_mutex_lock(pass, OSAL_INFINITE) == OSAL_OK;
    }
    if (g.requestEvent.load() == nullptr)
        g.requestEvent.store(OSAL_event_create("BackupRequest", false, false));
    OSAL_THREAD t = nullptr;
    if (held && g.requestEvent.load() != nullptr && g.mutex != nullptr) {
        // Stored before the pass lock is released: the thread clears it at
        // its end, which comes after it took the lock.
        t = ThreadCreate("QXBackup", 0, 0, BackupThread, nullptr, 0, nullptr);
        g.thread.store(t);
        static ExitStop exitStop;
    }
    if (held)
        OSAL_mutex_release(pass);
    if (t == nullptr) {
        QX_LOCATION();
        PrintDebugString("!!! Unable to create Backup resources, Backup is not running. !!!");
        // The state mutex stays: the file layer counts with it.
        if (OSAL_EVENT e = g.requestEvent.exchange(nullptr))
            OSAL_event_delete(e);
        if (OSAL_MUTEX m = g.passLock.exchange(nullptr))
            OSAL_mutex_delete(m);
        g.stop.store(1);
    }
}

uint32_t BackupGuard::PendingCount()
{
    StateLock lock;
    return lock.ok() ? State().pending.load() : 0;
}

bool BackupGuard::TakeChanges()
{
    StateLock lock;
    if (!lock.ok())
        return false;
    return State().changes.exchange(0) != 0;
}

void BackupGuard::SetObserver(BackupGuardObserver observer, void* context)
{
    g_observer.store(nullptr, std::memory_order_release);
    g_observerContext.store(context, std::memory_order_release);
    g_observer.store(observer, std::memory_order_release);
}

// ---- Backup control --------------------------------------------------------------------

void BackupStart(uint32_t periodSeconds)
{
    BackupGuard::Start(periodSeconds);
}

void BackupStop()
{
    GuardState& g = State();
    g.suspend.store(0);
    if (g.stop.load() == 0) {
        StateLock lock;
        g.stop.store(1);
        if (lock.ok())
            Wake(lock);
    }
    for (uint32_t i = 0; i < kStopPolls; ++i) {
        if (g.thread.load() == nullptr)
            return;
        OSAL_sleep(kStopPollMs);
        g.stop.store(1);
    }
    QX_LOCATION();
    PrintDebugString("qxBackup thread did not end within %u ms", kStopPolls * kStopPollMs);
}

void BackupSuspend()
{
    State().suspend.store(1);
}

void BackupTriggerIfOverdue()
{
    GuardState& g = State();
    if (g.passLock.load() == nullptr)
        return;
    const uint32_t p = g.period.load();
    const uint32_t t = NowSeconds() / 60 * 60 + 4;
    if ((g.lastBackup.load() + p) % 3600 == t % 3600)
        return;
    StateLock lock;
    if (!lock.ok())
        return;
    const uint32_t last = g.lastBackup.load();
    g.lastBackup.store(t);
    if (t > last && t - last > (3 * p) / 2)
        Wake(lock);
}

void BackupGetStats(uint32_t* out)
{
    GuardState& g = State();
    if (out == nullptr) {
        for (auto& rec : g.stats)
            for (auto& w : rec)
                w.store(0);
        return;
    }
    const uint32_t a = g.active.load() & 1;
    for (uint32_t i = 0; i < kStatRecordWords; ++i)
        out[i] = g.stats[a][i].load();
    out[kStatSmoothedMs] = static_cast<uint32_t>(std::bit_cast<float>(out[kStatSmoothedMs]));
    out[kStatRecordWords] = g.pending.load();
}

bool BackupRunning()
{
    return State().thread.load() != nullptr;
}

uint32_t BackupGetPeriod()
{
    return State().period.load();
}

uint32_t BackupLastTime()
{
    return State().lastBackup.load();
}

bool BackupRequestPass(uint32_t waitMs)
{
    GuardState& g = State();
    const uint32_t before = g.passesStarted.load();
    auto ask = [] {
        StateLock lock;
        if (lock.ok())
            Wake(lock);
    };
    ask();
    if (waitMs == 0)
        return true;
    // Asked again until a pass begins: a request that comes while the
    // thread is between passes is taken back when it arms its wait.
    const uint32_t start = OSAL_get_time_ms();
    uint32_t asked = start;
    while (OSAL_DeltaTime(start) < waitMs) {
        if (static_cast<int32_t>(g.passesEnded.load() - (before + 1)) >= 0)
            return true;
        if (g.passesStarted.load() == before && OSAL_DeltaTime(asked) >= 50) {
            ask();
            asked = OSAL_get_time_ms();
        }
        OSAL_sleep(5);
    }
    return false;
}

void BackupSetPassSpacingMs(uint32_t ms)
{
    State().spacingMs.store(ms);
}

uint32_t BackupPassesStarted()
{
    return State().passesStarted.load();
}

uint32_t BackupPassesEnded()
{
    return State().passesEnded.load();
}

void BackupSetPassHook(BackupPassHook hook, void* context)
{
    GuardState& g = State();
    g.hook.store(nullptr);
    g.hookContext.store(context);
    g.hook.store(hook);
}
