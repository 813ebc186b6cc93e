// The runtime's processes: "ISaGRAF" (started here, a child of this
// process), "IsaVM" and "ETCP" (the runtime's own). Only children of this
// process are ever waited for or signalled: a wait names the recorded pid,
// never "any child", so the children of other parts of the program (the
// backup's script, tar) are left to their owners.
#include <chrono>
#include <cstring>
#include <string>

#include "iecApp/IecShared.h"
#include "iecApp/iecApp.h"
#include "osal/osal_debug.h"
#include "osal/osal_file.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"

namespace {

// Both paths are passed through OSAL_rootPath before use, so neither is opened as written here.
constexpr const char* kRuntimeExe = "/Flash/App/IsaBin/ISaGRAF";
constexpr const char* kRuntimeDir = "/var/run/IsaGraf";

// Guards g_timings. The set is copied in and out whole, so a method that takes one copy at its
// start works with one consistent set to its end.
std::mutex g_timingsLock;
CiecApp::RuntimeTimings g_timings;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The cast yields null for a slot that holds another kind of app or none, so f gets IEC apps only.
// The count is read once, before the loop.
template <class F>
void ForEachIecApp(F f)
{
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s)
        if (auto* app = dynamic_cast<CiecApp*>(GetApp(s)))
            f(app);
}

}  // namespace

IecShared& Shared()
{
    // Never destroyed: threads of the apps may still use it at exit.
    static IecShared* s = new IecShared;
    return *s;
}

void CiecApp::SetRuntimeTimings(const RuntimeTimings& t)
{
    std::lock_guard<std::mutex> g(g_timingsLock);
    g_timings = t;
}

CiecApp::RuntimeTimings CiecApp::GetRuntimeTimings()
{
    std::lock_guard<std::mutex> g(g_timingsLock);
    return g_timings;
}

// Takes procLock, which is not recursive: a caller that already holds it would block. Zero means
// that no child is recorded.
int32_t CiecApp::RuntimePid()
{
    IecShared& s = Shared();
    std::lock_guard<std::mutex> g(s.procLock);
    return s.proc.dwProcessId;
}

// Counts attempts, not successes: a held-off call and a failed creation add one too.
uint32_t CiecApp::RuntimeStartCount()
{
    return Shared().startCount.load();
}

// Tells that a pid is recorded, not that the process still lives. ReapRuntimeProcesses must run
// first for the answer to be current.
bool CiecApp::IsRuntimeStarted() const
{
    return RuntimePid() != 0;
}

void CiecApp::Delay(uint32_t ms)
{
    m_serverBody->DelayFor(ms);
}

// Makes one attempt to start the runtime. RunStateMachineStep calls it under shutdownGuard,
// because lastStartMs and startup are used here without a lock of their own.
void CiecApp::startIsaGrafConfigManager()
{
    IecShared& s = Shared();
    const RuntimeTimings t = GetRuntimeTimings();
    const int32_t recorded = RuntimePid();
    // A new child is held off while one is recorded or the last start is too recent. With a
    // spacing of 5000 ms, a start 3000 ms ago still blocks. The initial lastStartMs of -1000000
    // lets the first start through for spacings below 1000 s, even if the steady clock is near
    // zero.
    if (recorded != 0 || NowMs() - s.lastStartMs <= static_cast<int64_t>(t.restartSpacingMs)) {
        // Only the recorded child is asked about.
        int code = 0, sig = 0;
        const int r = recorded != 0 ? OSAL_checkChildProcessStatus(recorded, &code, &sig) : 0;
        // A nonzero answer, negative ones included, drops the record, so that it does not hold off
        // the next call.
        if (r != 0) {
            std::lock_guard<std::mutex> g(s.procLock);
            s.proc = OSAL_PROCESS_INFORMATION{};
        }
        PrintDebugString("IEC-%d: resource %d: startIsaGrafConfigManager: ISaGRAF(%d) was started, but was not "
                         "detected as running, waiting for exit before restarting",
                         m_appNo, m_cfg.resourceNumber, r);
        Delay(t.failedStartMs);
        s.startCount.fetch_add(1);
        return;
    }
    const std::string dir = OSAL_rootPath(kRuntimeDir);
    if (!OSAL_makeDirs(dir))
        SetStatusText("Cannot Start IsaGraf in runtime directory!");
    const std::string exe = OSAL_rootPath(kRuntimeExe);
    // argv needs writable char pointers, so the arguments live in local strings that outlast the
    // call.
    std::string a0 = exe, a1 = "-stgMode=0", a2 = "NOETCP";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    OSAL_PROCESS_INFORMATION info{};
    const int rc = OSAL_createProcess(exe.c_str(), argv, nullptr, nullptr, &s.startup, &info, dir.c_str());
    // Stamped before the result is looked at, so that failed creations are spaced out as well.
    s.lastStartMs = NowMs();
    if (rc != 0) {
        const int e = errno;
        PrintDebugString("IEC-%d: resource %d: startIsaGrafConfigManager: createProcess failed ErrorNo=%d: %s", m_appNo,
                         m_cfg.resourceNumber, e, std::strerror(e));
        Delay(t.failedStartMs);
        std::lock_guard<std::mutex> g(s.procLock);
        s.proc = OSAL_PROCESS_INFORMATION{};
    } else {
        {
            std::lock_guard<std::mutex> g(s.procLock);
            s.proc = info;
        }
        // The pid is already recorded during this wait, so other threads see the child. A child
        // that dies at once is caught by the check that follows.
        Delay(t.settleMs);
        int code = 0, sig = 0;
        if (OSAL_checkChildProcessStatus(info.dwProcessId, &code, &sig) != 0) {
            PrintDebugString("IEC-%d: resource %d: startIsaGrafConfigManager: createProcess started then exited", m_appNo,
                             m_cfg.resourceNumber);
            std::lock_guard<std::mutex> g(s.procLock);
            s.proc = OSAL_PROCESS_INFORMATION{};
            // Takes the spacing back, so the next call may start again. A start at 100000 with a
            // spacing of 5000 becomes 95000; at 100200 the difference is 5200 and passes.
            s.lastStartMs -= t.restartSpacingMs;
        }
    }
    s.startCount.fetch_add(1);
}

// Ends when no child is recorded or the recorded one still runs. After an exit RestartRuntime
// clears the record, so the next round normally finds pid 0 and returns.
void CiecApp::ReapRuntimeProcesses()
{
    for (;;) {
        const int32_t pid = RuntimePid();
        if (pid == 0)
            return;
        int code = 0, sig = 0;
        const int r = OSAL_checkChildProcessStatus(pid, &code, &sig);
        if (r <= 0)
            return;
        PrintDebugString("Resource %d: OOOPS ISaGRAF has exited", m_cfg.resourceNumber);
        {
            IecShared& s = Shared();
            std::lock_guard<std::mutex> g(s.procLock);
            // Another app's thread may have recorded a new child since the pid was read; that
            // record must stay.
            if (s.proc.dwProcessId == r)
                s.proc = OSAL_PROCESS_INFORMATION{};
        }
        RestartRuntime();
        PrintDebugString("Resource %d: Process %d exited %d or signal %d", m_cfg.resourceNumber, r, code, sig);
    }
}

// Acts on the seventh failure, not the sixth, and only while the resource is meant to be above
// state 1.
bool CiecApp::CheckRecoveryTrigger()
{
    if (m_failures.load() <= 6 || m_desiredState.load() <= 1)
        return false;
    m_failures.store(0);
    if (m_dispatcher && m_dispatcher->NoReply())
        m_dispatcher->SetNoReply(false);
    RestartRuntime();
    // Apps do not restart together.
    const uint32_t pause = 1000 + 750 * static_cast<uint32_t>(m_cfg.resourceNumber);
    // Resource 1 pauses 1000 + 750 = 1750 ms, resource 2 pauses 2500 ms.
    m_lastRecoveryPause.store(pause);
    Delay(pause);
    return true;
}

// Only stops the processes. The start follows in a later RunStateMachineStep, which finds no
// recorded child.
void CiecApp::RestartRuntime()
{
    m_restarts.fetch_add(1);
    PrintDebugString("IEC-%d: resource %d: operations have failed repeatedly, restarting IsaGraf Processes", m_appNo,
                     m_cfg.resourceNumber);
    IecShared& s = Shared();
    std::lock_guard<std::recursive_mutex> g(s.shutdownGuard);
    m_failures.store(0);
    StopRuntimeProcesses(2);
}

// Mode 2 first stops the processes by name; other modes begin with the wait for the recorded
// child. The last pass by name and the clearing of the record happen in either case.
void CiecApp::StopRuntimeProcesses(int mode)
{
    IecShared& s = Shared();
    const RuntimeTimings t = GetRuntimeTimings();
    WakeAllIecApps();
    int32_t pid = 0;
    int code = 0, sig = 0;
    if (mode == 2) {
        if (StopProcessByName("ISaGRAF", &pid, &code, &sig, 2)) {
            std::lock_guard<std::mutex> g(s.procLock);
            if (s.proc.dwProcessId == pid)
                s.proc = OSAL_PROCESS_INFORMATION{};
        }
        StopProcessByName("ETCP", &pid, &code, &sig, 2);
        // Bounded like every stop loop here.
        for (uint32_t waited = 0; StopProcessByName("IsaVM", &pid, &code, &sig, 2) && waited < t.stopBoundMs;
             waited += t.vmPollMs)
            OSAL_sleep(t.vmPollMs);
    }
    // Still nonzero only if the pass above did not end the recorded child or was skipped. With
    // endedPollMs at 50 the wait is at most 20 * 50 = 1000 ms.
    const int32_t recorded = RuntimePid();
    if (recorded != 0) {
        for (int i = 0; i < 20; ++i) {
            OSAL_sleep(t.endedPollMs);
            if (OSAL_checkChildProcessStatus(recorded, &code, &sig) != 0) {
                std::lock_guard<std::mutex> g(s.procLock);
                s.proc = OSAL_PROCESS_INFORMATION{};
                break;
            }
        }
    }
    StopProcessByName("IsaVM", &pid, &code, &sig, 2);
    StopProcessByName("ETCP", &pid, &code, &sig, 5);
    if (OSAL_getProcIdByName("ISaGRAF") > 0)
        StopProcessByName("ISaGRAF", &pid, &code, &sig, 2);
    {
        std::lock_guard<std::mutex> g(s.procLock);
        s.proc = OSAL_PROCESS_INFORMATION{};
        s.startup = OSAL_STARTUPINFO{};
    }
    // RunStateMachineStep takes m_reconnectPending and zeroes the failures again, so errors met
    // while the runtime was away do not trigger another restart.
    ForEachIecApp([](CiecApp* app) {
        app->m_failures.store(0);
        if (app->m_dispatcher)
            app->m_reconnectPending.store(true);
    });
}

// Returns true only if the wait reported this very pid as ended. The pid is handed out even when
// the result is false.
bool CiecApp::StopProcessByName(const char* name, int32_t* pidOut, int* exitCode, int* signal, int kind)
{
    const RuntimeTimings t = GetRuntimeTimings();
    const int32_t pid = OSAL_getProcIdByName(name);
    if (pidOut)
        *pidOut = pid;
    if (pid == -1 || pid <= 0)
        return false;
    int code = 0, sig = 0;
    int r = 0;
    // A bound of 3000 ms polled each 100 ms gives 30 polls. A pollMs of zero would divide by zero,
    // so the bound itself becomes the number of polls.
    const uint32_t polls = t.pollMs > 0 ? t.stopBoundMs / t.pollMs : t.stopBoundMs;
    for (uint32_t poll = 0; poll < polls && r == 0; ++poll) {
        if (poll >= 6)
            kind = 5;
        // The request goes out at polls 0, 30, 60 and so on. The first one uses the caller's kind;
        // the repeats use 5, since kind has changed by then.
        if (poll % 30 == 0)
            OSAL_terminateProcess(pid, code, kind);
        OSAL_sleep(t.pollMs);
        r = OSAL_checkChildProcessStatus(pid, &code, &sig);
    }
    if (r == 0)
        PrintDebugString("IEC-%d: resource %d: %s(%d) did not end within %u ms", m_appNo, m_cfg.resourceNumber, name,
                         pid, t.stopBoundMs);
    if (exitCode)
        *exitCode = code;
    if (signal)
        *signal = sig;
    return r == pid;
}

int CiecApp::KillProcessByName(const char* name)
{
    return OSAL_killProcess(name, 0, 1);
}

// The flag is set before the signal, so a woken thread already finds the reload request.
void CiecApp::WakeAllIecApps()
{
    ForEachIecApp([](CiecApp* app) {
        app->m_reloadPending.store(true);
        if (app->m_serverBody)
            app->m_serverBody->Signal();
    });
}

// With a cap of 1000, Pause(30000) waits 1000 ms and Pause(500) waits 500 ms. Long waits are thus
// cut short, and the server loop looks at the registers again at least that often.
void CiecApp::Pause(uint32_t ms)
{
    const uint32_t cap = GetRuntimeTimings().stepPauseCapMs;
    Delay(ms < cap ? ms : cap);
}
