// Watchdogs and the CPU monitor of the System app.
//
// "Low Priority Watchdog" serves the hardware watchdog once per second only
// when no app keeps its lock for more than three seconds, and sets the
// alive flag. "High Priority Watchdog" ends the process with a core dump
// when the alive flag stays unset for 80 seconds (a hung device is then
// examined and restarted), and runs the CPU monitor that names the thread
// keeping the CPU busy.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osal/osal_signal.h"
#include "osal/osal_system.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"

namespace {

constexpr int kLowWatchdogPriority = 10;
constexpr int kHighWatchdogPriority = 97;
constexpr uint32_t kWatchdogJoinMs = 10000;
constexpr uint32_t kSlowPassMs = 1400;
constexpr float kHighCpuPercent = 90.0f;
constexpr uint32_t kHighCpuReportSecond = 10;

// The device's own values, or those of the setting QX_WATCHDOG_SEAM
// ("first=<ms>,second=<ms>,missing=<s>") that process tests give a run.
CsysOSAL::WatchdogSeam SeamFromSetting()
{
    // The setting counts only as a whole: "first=100,second=200" yields two of the three numbers,
    // so all the defaults stay.
    CsysOSAL::WatchdogSeam seam;
    const char* text = OSAL_getSetting("QX_WATCHDOG_SEAM");
    if (text == nullptr)
        return seam;
    unsigned first = 0, second = 0, missing = 0;
    if (std::sscanf(text, "first=%u,second=%u,missing=%u", &first, &second, &missing) == 3 && missing != 0) {
        seam.firstLockMs = first;
        seam.secondLockMs = second;
        seam.missingLimit = missing;
    }
    return seam;
}

// Not owned: the object passed to SetWatchdogSeam must live until it is replaced. Null brings back
// the device's values.
std::atomic<const CsysOSAL::WatchdogSeam*> g_seam{nullptr};

const CsysOSAL::WatchdogSeam& Seam()
{
    // Read from the setting once, at the first use, so later changes of the setting have no effect
    // on a running process.
    static const CsysOSAL::WatchdogSeam deviceSeam = SeamFromSetting();
    const CsysOSAL::WatchdogSeam* seam = g_seam.load();
    return seam != nullptr ? *seam : deviceSeam;
}

uint32_t IdleTime(uint32_t* total)
{
    if (Seam().idleTime != nullptr)
        return Seam().idleTime(total);
    return OSAL_getIdleTime(total);
}

// Share of time not idle: total 1000 with idle 250 gives 75. A total of 0 gives 0 instead of a
// division by zero, and the clamp catches an idle count above the total.
float UsageOf(uint32_t total, uint32_t idle)
{
    if (total == 0)
        return 0.0f;
    const float usage = 100.0f - static_cast<float>(idle) * 100.0f / static_cast<float>(total);
    return std::clamp(usage, 0.0f, 100.0f);
}

}  // namespace

void CsysOSAL::SetWatchdogSeam(const WatchdogSeam* seam)
{
    g_seam.store(seam);
}

bool CsysOSAL::StepsByCaller()
{
    return Seam().stepsByCaller;
}

uint32_t CsysOSAL::SleepWaitMs()
{
    return Seam().sleepWaitMs;
}

// ---- Hardware watchdog and threads --------------------------------------------------------------

void CsysOSAL::StartWatchDog(bool armHardware)
{
    if (AppThreadsEnabled.load() == 0)
        return;
    // Copied into an atomic because the high-priority thread reads it at each step without taking
    // the app lock.
    m_cpuMonitorOn.store(m_settings.cpuMonitor != 0 ? 1 : 0);
    ThreadLock(true);
    // The handles are tested and stored under the thread lock, so a repeated call starts no second
    // thread, and none starts once the app is stopped.
    if (m_lowWatchdogThread == nullptr && !IsStopped()) {
        m_lowWatchdogThread = ThreadCreate("Low Priority Watchdog", 0, 0, &CsysOSAL::LowWatchdogThread, this, 0, nullptr);
        if (m_lowWatchdogThread != nullptr)
            SetThreadPriority(m_lowWatchdogThread, kLowWatchdogPriority);
    }
    if (m_highWatchdogThread == nullptr && !IsStopped()) {
        m_highWatchdogThread =
            ThreadCreate("High Priority Watchdog", 0, 0, &CsysOSAL::HighWatchdogThread, this, 0, nullptr);
        if (m_highWatchdogThread != nullptr)
            SetThreadPriority(m_highWatchdogThread, kHighWatchdogPriority);
    }
    ThreadLock(false);
    // m_watchdogMutex guards the device handle in every method here that uses it, so none can send
    // a request to a handle another has just closed.
    std::lock_guard<std::mutex> g(m_watchdogMutex);
    // Arms only when no device is held; a handle taken over through SetWatchdogHandle is left as
    // it is.
    if (m_watchdogDev == nullptr && armHardware) {
        PrintDebugString("StartWatchDog()");
        m_watchdogDev = OSAL_driverOpen(OSAL_DEV_STARTUP_WATCHDOG, 0);
        if (m_watchdogDev != nullptr)
            OSAL_ioctl(m_watchdogDev, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr);
    }
}

void CsysOSAL::StopWatchDog()
{
    std::lock_guard<std::mutex> g(m_watchdogMutex);
    if (m_watchdogDev == nullptr)
        return;
    PrintDebugString("StopWatchDog()");
    // The disarm needs the open handle, so it comes before the close. Clearing the pointer turns
    // later ServeWatchdog calls into no-ops.
    OSAL_ioctl(m_watchdogDev, OSAL_IOCTL_WDT_DISARM, nullptr, 0, nullptr, 0, nullptr);
    OSAL_driverClose(m_watchdogDev);
    m_watchdogDev = nullptr;
}

// Takes over the handle, which StopWatchDog later closes. A different one held before is closed
// but not disarmed; passing the same one again changes nothing, and null leaves no device.
void CsysOSAL::SetWatchdogHandle(OSAL_DRIVER watchdog)
{
    std::lock_guard<std::mutex> g(m_watchdogMutex);
    if (m_watchdogDev != nullptr && m_watchdogDev != watchdog)
        OSAL_driverClose(m_watchdogDev);
    m_watchdogDev = watchdog;
}

bool CsysOSAL::IsWatchdogActive()
{
    std::lock_guard<std::mutex> g(m_watchdogMutex);
    return m_watchdogDev != nullptr;
}

void CsysOSAL::ServeWatchdog()
{
    std::lock_guard<std::mutex> g(m_watchdogMutex);
    // The request that arms the timer is also the one that serves it.
    if (m_watchdogDev != nullptr)
        OSAL_ioctl(m_watchdogDev, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr);
}

void CsysOSAL::StopWatchdogThreads()
{
    ThreadDelete(&m_lowWatchdogThread, kWatchdogJoinMs);
    ThreadDelete(&m_highWatchdogThread, kWatchdogJoinMs);
}

bool CsysOSAL::WatchdogShouldEnd() const
{
    return IsStopped() || AppExiting.load() != 0;
}

uint32_t CsysOSAL::LowWatchdogThread(void* self)
{
    auto* app = static_cast<CsysOSAL*>(self);
    // No pass runs until the app lock is free and start-up is complete, so locks held long during
    // start-up are not counted as failures.
    WaitAppUnlocked(app);
    app->WaitStartupComplete(0);
    while (WaitTOS(0) != 0) {
        if (app->WatchdogShouldEnd()) {
            // No further pass will serve the device, so it is disarmed here; left running, it
            // would expire during an orderly shutdown.
            app->StopWatchDog();
            break;
        }
        // With stepsByCaller set the thread only waits for its end, and the passes are left to
        // whoever calls LowWatchdogPass.
        if (!Seam().stepsByCaller)
            app->LowWatchdogPass();
    }
    ThreadDelete(&app->m_lowWatchdogThread, kWatchdogJoinMs);
    return 0;
}

uint32_t CsysOSAL::HighWatchdogThread(void* self)
{
    auto* app = static_cast<CsysOSAL*>(self);
    // Counting starts with the low-priority thread: a long start-up has the
    // start-up watchdog of its own.
    WaitAppUnlocked(app);
    app->WaitStartupComplete(0);
    // Only the low-priority thread disarms the hardware at the end; this one just leaves.
    while (WaitTOS(0) != 0 && !app->WatchdogShouldEnd()) {
        if (!Seam().stepsByCaller)
            app->HighWatchdogStep();
    }
    ThreadDelete(&app->m_highWatchdogThread, kWatchdogJoinMs);
    return 0;
}

// ---- The two steps -------------------------------------------------------------------------------

int CsysOSAL::LowWatchdogPass()
{
    const uint64_t start = OSAL_get_time_ms64();
    const WatchdogSeam& seam = Seam();
    // Counts the apps whose lock stayed taken through both waits. This is also the return value,
    // and a single one is enough to withhold the alive flag and the hardware service.
    int failures = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !WatchdogShouldEnd(); ++slot) {
        // Pinned: the app is not deleted under the test.
        PinnedApp pinned(slot);
        CqxBaseApp* app = pinned.get();
        if (app == nullptr || app->IsStopped() || IsAppLockFree(app, seam.firstLockMs))
            continue;
        // The owner is read between the two waits, while the lock is most likely still with the
        // thread that blocked the first; after the second it may have changed hands.
        const int32_t owner = OSAL_mutex_owner(app->GetLock());
        char ownerName[65] = {};
        ThreadGetNameByTid(owner, ownerName);
        // The app lock is held: its name is taken from the table, not the app.
        const std::string appName = AppTableGetNameString(slot).Narrow();
        // A lock freed during the second wait is only printed, with the count unchanged. One still
        // taken also goes to the system log.
        const bool freed = IsAppLockFree(app, seam.secondLockMs);
        if (!freed) {
            ++failures;
            char line[200];
            std::snprintf(line, sizeof line, "Watchdog: App %d '%s' Access Fail! owner(%d-%s)", slot, appName.c_str(),
                          static_cast<int>(owner), ownerName);
            LogSystemEvent(line);
        }
        PrintDebugString("Watchdog: App %d '%s' Access Fail! owner(%d-%s) Cnt(%d)", slot, appName.c_str(),
                         static_cast<int>(owner), ownerName, failures);
    }
    const uint64_t took = OSAL_get_time_ms64() - start;
    // Waiting on several locks adds up within one pass, so the time is measured over the whole
    // loop.
    if (took >= kSlowPassMs)
        PrintDebugString("Watchdog:Total Loop Time is %d msec", static_cast<int>(took));
    if (failures != 0)
        return failures;
    // Reached only without failures. The flag resets the count in HighWatchdogStep, so software
    // and hardware watchdogs are satisfied together or not at all.
    m_alive.store(1);
    ServeWatchdog();
    return 0;
}

void CsysOSAL::HighWatchdogStep()
{
    // Reads and clears the flag in one step, so one set by the other thread at that moment is not
    // lost. With a limit of 80, 79 steps in a row without the flag only count and the 80th ends
    // the process; one flag in between starts again from 0.
    if (m_alive.exchange(0) != 0) {
        m_missingSeconds = 0;
    } else if (++m_missingSeconds >= Seam().missingLimit) {
        QX_LOCATION();
        PrintDebugString("Generate Watchdog Coredump");
        // Served a last time so that the hardware timer starts afresh and leaves time to write the
        // dump.
        ServeWatchdog();
        // An abnormal end leaves a core dump of the hung state; the hardware
        // watchdog then restarts the board. The crash handler would end the
        // process with an exit status instead, without the dump.
        OSAL_defaultSignal(SIGABRT);
        std::abort();
    }
    if (m_cpuMonitorOn.load() != 0)
        CpuMonitorStep();
}

// ---- CPU monitor ----------------------------------------------------------------------------------

void CsysOSAL::SampleCpuIdle()
{
    // The counters keep rising, so the ring holds differences: total 5000 to 6000 and idle 1000 to
    // 1250 stores {1000, 250}, a usage of 75%. Unsigned subtraction stays right when a counter
    // wraps once.
    uint32_t total = 0;
    const uint32_t idle = IdleTime(&total);
    std::lock_guard<std::mutex> g(m_cpuMutex);
    // The first call has nothing to subtract from and only sets the base.
    if (m_cpuPrimed) {
        // The index moves before the write, so it points to the newest sample and GetCpuUsage can
        // read it directly.
        m_cpuIndex = (m_cpuIndex + 1) % kCpuRingSize;
        m_cpuRing[m_cpuIndex] = {total - m_cpuLastTotal, idle - m_cpuLastIdle};
    }
    m_cpuPrimed = true;
    m_cpuLastTotal = total;
    m_cpuLastIdle = idle;
}

// Without sampleNow the newest ring sample is used. With it, the counters are read here against a
// base of their own, so the spacing of the ring samples is not disturbed.
int CsysOSAL::GetCpuUsage(float* out, bool sampleNow)
{
    std::lock_guard<std::mutex> g(m_cpuMutex);
    if (sampleNow) {
        const uint32_t second = GetLocalSeconds();
        // A second call within the same second would measure a tiny or empty span, so it returns
        // the kept m_cpuUsage instead.
        if (second != m_cpuDirectSecond) {
            uint32_t total = 0;
            const uint32_t idle = IdleTime(&total);
            m_cpuUsage = UsageOf(total - m_cpuDirectTotal, idle - m_cpuDirectIdle);
            m_cpuDirectSecond = second;
            m_cpuDirectTotal = total;
            m_cpuDirectIdle = idle;
        }
    } else {
        const CpuSample s = m_cpuRing[m_cpuIndex];
        m_cpuUsage = UsageOf(s.total, s.idle);
    }
    if (out != nullptr)
        *out = m_cpuUsage;
    return 4;
}

int CsysOSAL::GetAverageCpuUsage(float* out)
{
    std::lock_guard<std::mutex> g(m_cpuMutex);
    float sum = 0.0f;
    uint32_t n = 0;
    for (const CpuSample& s : m_cpuRing) {
        // Unfilled places have a total of 0 and are left out, or they would pull the average down:
        // samples of 80 and 60 in an otherwise empty ring give 70.
        if (s.total == 0)
            continue;
        sum += UsageOf(s.total, s.idle);
        ++n;
    }
    if (out != nullptr)
        *out = n != 0 ? sum / static_cast<float>(n) : 0.0f;
    return 4;
}

void CsysOSAL::TakeCpuSnapshot()
{
    m_cpuSnapshot.clear();
    // The lock keeps the record positions fixed between the count and the queries. Query 3 gives
    // the thread id and 7 its CPU time; a thread failing either is left out.
    ThreadLock(true);
    uint32_t records = 0;
    ThreadQuery(0, &records);
    for (uint32_t i = 0; i < records; ++i) {
        ThreadCpu t{};
        uint64_t cpu = 0;
        if (ThreadQuery(3, i, &t.tid) && ThreadQuery(7, i, &cpu)) {
            t.cpu = cpu;
            m_cpuSnapshot.push_back(t);
        }
    }
    ThreadLock(false);
}

void CsysOSAL::ReportBusiestThread()
{
    // Threads are matched by id: the registry may have changed since the
    // snapshot, so positions no longer name the same threads.
    uint64_t sum = 0, most = 0;
    bool found = false;
    char name[65] = {};
    int priority = 0;
    ThreadLock(true);
    uint32_t records = 0;
    ThreadQuery(0, &records);
    for (uint32_t i = 0; i < records; ++i) {
        int32_t tid = 0;
        uint64_t cpu = 0;
        if (!ThreadQuery(3, i, &tid) || !ThreadQuery(7, i, &cpu))
            continue;
        const auto it = std::find_if(m_cpuSnapshot.begin(), m_cpuSnapshot.end(),
                                     [tid](const ThreadCpu& t) { return t.tid == tid; });
        // A thread that started after the snapshot has no base value and is left out of the sum as
        // well.
        if (it == m_cpuSnapshot.end())
            continue;
        // A lower value than in the snapshot counts as no rise; the unsigned difference would
        // otherwise be huge and win.
        const uint64_t rise = cpu >= it->cpu ? cpu - it->cpu : 0;
        sum += rise;
        // The first match is taken even with a rise of 0, so a name is present whenever found is
        // true. On a tie the earlier record stays.
        if (!found || rise > most) {
            found = true;
            most = rise;
            ThreadQuery(2, i, name);
            ThreadQuery(5, i, &priority);
        }
    }
    ThreadLock(false);
    // The share is of the CPU time used by the matched threads, not of the whole processor: rises
    // of 600, 300 and 100 give 60%.
    const double usage = sum != 0 ? static_cast<double>(most) * 100.0 / static_cast<double>(sum) : 0.0;
    char line[160];
    std::snprintf(line, sizeof line, "Thread: %s, Priority = %lu, Usage = %.0f%%", name,
                  static_cast<unsigned long>(priority), usage);
    LogSystemEvent(line);
    PrintDebugString("%s", line);
    if (found)
        OSAL_spinnerThreadDetected(name);
}

void CsysOSAL::CpuMonitorStep()
{
    // Works on the newest ring sample, so SampleCpuIdle has to be called regularly for the value
    // to change.
    float usage = 0.0f;
    GetCpuUsage(&usage, false);
    if (usage < kHighCpuPercent) {
        // The count passes 10 only in the step that made the report, so a recovery is printed only
        // for a load that was reported.
        if (m_cpuHighSeconds > kHighCpuReportSecond)
            PrintDebugString("CPU recovered: at %f %% after %d seconds!", usage, static_cast<int>(m_cpuHighSeconds));
        m_cpuHighSeconds = 0;
        return;
    }
    // The first high step takes the snapshot and the eleventh reports the rises since then; later
    // ones only count. One step below 90 starts all over, while exactly 90 still counts as high.
    if (m_cpuHighSeconds == 0) {
        TakeCpuSnapshot();
    } else if (m_cpuHighSeconds == kHighCpuReportSecond) {
        LogSystemEvent("CPU over 90% for more than 10 seconds!");
        PrintDebugString("CPU over 90%% for more than 10 seconds!");
        ReportBusiestThread();
    }
    ++m_cpuHighSeconds;
}
