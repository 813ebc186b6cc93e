// The resource state machine of the serverBody thread: keeps the runtime
// running, connects the app's IXL client to the runtime manager and moves
// the resource towards the desired kernel state (5 started, 1 stopped, -1
// cleared). Other threads change the desired state, auto start and the
// wait through the registers; they are atomics, read here at each step.
#include <chrono>
#include <cstring>
#include <exception>

#include "iecApp/IecShared.h"
#include "iecApp/iecApp.h"
#include "osal/osal_debug.h"
#include "osal/osal_process.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/ThreadCreate.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"

namespace {

constexpr int kServerBodyExit = 13;
// A full connect from stage 1 to stage 6 takes five steps; the bound ends the walk if the stage
// keeps being changed.
constexpr int kMaxConnectSteps = 16;
// A full stop from stage 6 takes five steps. The others are room for retries of the disconnect and
// of the kernel's termination.
constexpr int kMaxStopSteps = 21;
constexpr uint32_t kActivityMs = 200000;
constexpr uint8_t kActivityCodes[10] = {250, 249, 9, 9, 15, 15, 15, 9, 9, 249};

// When off, RunServerBody skips its two start-up waits and marks the app as running itself.
std::atomic<bool> g_startGates{true};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void CiecApp::SetStartGates(bool on)
{
    g_startGates.store(on);
}

// Covers 0 to 6: state 5 gives "Resource Started", while -1, the cleared state, gives "Unknown
// State".
const char* CiecApp::KernelStateName(int state)
{
    static const char* const kNames[] = {"Resource Unknown", "No Resource",     "Resource Loading", "Resource Restoring",
                                         "Resource Loaded",  "Resource Started", "Resource Shutdown"};
    return state >= 0 && state <= 6 ? kNames[state] : "Unknown State";
}

void CiecApp::Annunciate(char code)
{
    const int mode = m_cfg.annunciatorMode;
    if (mode == 1 || mode == 2)
        SetAnnunciator(static_cast<uint8_t>(code));
}

// Moves on by one code when more than 200 s have passed since the last change, and only in mode 1
// with the resource both wanted and known as started. The counter is raised before use, so a count
// of 10 wraps to the first code.
void CiecApp::AdvanceActivityAnnunciator()
{
    if (m_cfg.annunciatorMode != 1 || m_desiredState.load() != 5 || m_currentState.load() != 5)
        return;
    const int64_t now = NowMs();
    if (now - m_activityMs <= kActivityMs)
        return;
    ++m_activityCount;
    SetAnnunciator(kActivityCodes[m_activityCount % 10]);
    m_activityMs = now;
}

// m_requester is tested before it is asked, so an app without one counts as not running.
bool CiecApp::IsResourceRunning() const
{
    return !IsStopped() && m_resourceActive.load() && m_requester && !m_requester->IsExitRequested() &&
           m_currentState.load() == 5 && m_desiredState.load() == 5;
}

// Pause is capped, so a round can be shorter than the second it announces. Zero or less skips the
// rounds and sets only the final text.
void CiecApp::StartCountdown(int seconds)
{
    char text[65];
    for (int n = seconds; n >= 1; --n) {
        std::snprintf(text, sizeof text, "Waiting for %d second(s) to start resource", n);
        SetStatusText(text);
        Pause(1000);
    }
    SetStatusText("Wait finished, starting resource now");
}

// ---- The loop -----------------------------------------------------------------------------------

void CiecApp::ServerStep()
{
    uint8_t status = 0;
    // The status is looked up at one above m_appNo.
    AppTableGetStatus(static_cast<uint8_t>(m_appNo + 1), &status);
    if (status != kSlotStatusStarted) {
        // States at or below 1 need no stop, so an app that stays unstarted does not run
        // StopResource at each step.
        if (m_currentState.load() > 1 || m_desiredState.load() > 1)
            StopResource(1);
        if (status == 255)
            SetAnnunciator('D');
        else
            SetAnnunciator('U');
        m_lastStatusByte = status;
        return;
    }
    // Auto start fires only on the change into the started status. A resource stopped later by
    // request stays stopped, because m_lastStatusByte then already equals the started status.
    if (m_lastStatusByte != kSlotStatusStarted && m_autoStart.load() && m_currentState.load() < 2 &&
        m_desiredState.load() < 2) {
        IecShared& s = Shared();
        // Spreads apps that start together: the first to arrive counts 10 * 0 + 1 = 1 second, the
        // second 11, the third 21. The place is given back once the countdown ends.
        const int before = s.countdown.fetch_add(1);
        StartCountdown(10 * before + 1);
        s.countdown.fetch_sub(1);
        SetDesiredKernelState(5);
    }
    m_lastStatusByte = status;
    // The exchange takes the request once; one that arrives during the reload stays set for the
    // next step. The reload comes before the state machine step, which then builds up the
    // connection anew.
    if (m_reloadPending.exchange(false))
        ReloadResource(200);
    RunStateMachineStep();
    RunPartNumberSequence();
    // If scheduling is refused the flag stays set, and the next step tries again.
    if (m_configDirty.load()) {
        if (ScheduleWriteCfg(this, 100))
            m_configDirty.store(false);
        else
            PrintDebugString("Failed to schedule a file write");
    }
    // Runs last, so the failures counted in this step are already included.
    CheckRecoveryTrigger();
}

// Prepares the app, repeats ServerStep until an exit or stop is asked for, then stops the resource
// and the requester. The start-up waits come first and the pool is filled before it is scanned, so
// the loop starts with its resource chosen.
uint32_t CiecApp::RunServerBody()
{
    IECWorkerThread& w = *m_serverBody;
    IecShared& s = Shared();
    if (g_startGates.load())
        WaitAppUnlocked(this);
    uint32_t delay = 6;
    {
        // The count of bodies still starting staggers them: delays of 1, 6 and 11 for the first
        // three. The lock is only tried, because a start or stop of the runtime may hold it for
        // long; the delay then stays at 6.
        std::unique_lock<std::recursive_mutex> g(s.shutdownGuard, std::try_to_lock);
        if (g.owns_lock())
            delay = static_cast<uint32_t>(s.serverBodyStarts++ * 5 + 1);
    }
    w.SetPriority(21);
    if (g_startGates.load())
        WaitStartupComplete(delay);
    else
        SetRunning(true);
    {
        // This body has finished waiting, so later ones get a smaller delay. The test keeps the
        // count from going below zero, as a body that missed the lock above never added itself.
        std::lock_guard<std::recursive_mutex> g(s.shutdownGuard);
        if (s.serverBodyStarts > 0)
            --s.serverBodyStarts;
    }
    s.poolTiming.Start();
    if (!SaveResourceToPool()) {
        s.poolFailures.fetch_add(1);
        if (m_cfg.resourceName[0] != 0)
            PrintDebugString("IEC-%d: resource %d: could not setup resourcePool from qxData contents", m_appNo,
                             m_cfg.resourceNumber);
    }
    s.poolTiming.End();
    ClearVariableTable();
    ScanResourcePool(50000);
    {
        // m_autoStart and m_cfg.autoStart hold the same choice and are changed together under the
        // app lock. Without a resource name there is nothing to start, so auto start is turned off
        // as well.
        AppLockHold lock(this);
        if (!m_autoStart.load() || m_cfg.resourceName[0] == 0) {
            m_autoStart.store(false);
            m_cfg.autoStart = 0;
            SetDesiredKernelState(1);
        } else {
            SelectPoolResource(m_cfg.poolEntry);
        }
    }
    while (!w.IsExitRequested() && !IsStopped()) {
        ServerStep();
        // Asked again, so that an exit requested during the step does not first sit through a
        // pause.
        if (w.IsExitRequested() || IsStopped())
            break;
        // While a start is under way the loop runs at least every 500 ms apart from the step's own
        // time. Otherwise m_wait sets the pace; a zero there gives one pause of 2000 and then
        // 30000. Pause caps each of these values.
        const int desired = m_desiredState.load();
        if (desired > 1 && desired != m_currentState.load()) {
            Pause(500);
        } else if (desired == -1) {
            // no pause: the clear goes on at once
        } else if (m_wait.load() == 0) {
            Pause(2000);
            m_wait.store(30000);
        } else {
            Pause(m_wait.load());
        }
    }
    s.stopTiming.Start();
    StopResource(1);
    s.stopTiming.End();
    // StopResource stops the requester only on passing stage 3, so it is stopped here whatever
    // stage the resource was in.
    m_requester->Stop(20);
    w.Exit();
    return kServerBodyExit;
}

uint32_t CiecApp::ServerBodyMain(void* arg)
{
    auto* app = static_cast<CiecApp*>(arg);
    app->m_serverBody->ResetFlags();
    return app->RunServerBody();
}

// ---- One step ------------------------------------------------------------------------------------

void CiecApp::RunStateMachineStep()
{
    m_lastStep = GetLocalSeconds(nullptr);
    // Must come before the tests below: it drops the record of a runtime that has ended, which
    // would otherwise still count as started.
    ReapRuntimeProcesses();
    IecShared& s = Shared();
    const bool running = OSAL_processRunning("ISaGRAF") != 0;
    if (!running || !IsRuntimeStarted()) {
        // A runtime that runs by name without a record is not a child known here and could not be
        // waited for. It is ended, so that a recorded one can take its place.
        if (running && !IsRuntimeStarted())
            KillProcessByName("ISaGRAF");
        std::unique_lock<std::recursive_mutex> g(s.shutdownGuard, std::defer_lock);
        bool held = false;
        // Tries every 10 ms for about 10 s. Another app may hold the guard while it stops or
        // starts the runtime; giving up ends this step only, and the server loop goes on.
        for (uint32_t waited = 0; !(held = g.try_lock()) && waited < 10000; waited += 10)
            OSAL_sleep(10);
        if (!held) {
            PrintDebugString("IEC-%d: resource %d: cannot lock shutdownGuard to restart IsaGraf: %s", m_appNo,
                             m_cfg.resourceNumber, std::strerror(EBUSY));
            return;
        }
        // Asked again under the guard, because another app may have started the runtime while this
        // one waited.
        if (OSAL_processRunning("ISaGRAF") == 0 || !IsRuntimeStarted()) {
            startIsaGrafConfigManager();
            g.unlock();
            AdvanceActivityAnnunciator();
            if (OSAL_processRunning("ISaGRAF") == 0) {
                PrintDebugString("IEC-%d: resource=%d, IsaGraf is not running yet %d of %d...", m_appNo,
                                 m_cfg.resourceNumber, m_failures.load(), 6);
                // These failures add up over the steps until CheckRecoveryTrigger acts on the
                // seventh.
                m_failures.fetch_add(1);
                return;
            }
        }
    }
    AdvanceActivityAnnunciator();
    IECDispatch* d = GetDispatcher();
    // Set by StopRuntimeProcesses. Failures from before the restart say nothing about the new
    // runtime.
    if (m_reconnectPending.exchange(false))
        m_failures.store(0);
    if (d == nullptr) {
        PrintDebugString("IEC-%d: resource: %d: cannot allocate/create IXLMessageDispatcher", m_appNo,
                         m_cfg.resourceNumber);
        return;
    }
    // May take several pauses, so the desired state is read only after it.
    if (!ClientInit()) {
        s.clientInitFailures.fetch_add(1);
        return;
    }
    const int desired = m_desiredState.load();
    if (desired == -1) {
        // StopResource leaves the desired state at 0 and clearActiveResource then sets it to 1, so
        // the -1 is used up and the clear is not repeated at the next step.
        StopResource(0);
        clearActiveResource(true);
        MarkConfigDirty();
        // Replaces the 10000 that clearActiveResource has just set.
        m_wait.store(30000);
    } else if (desired == 0 || desired == 1) {
        m_wait.store(30000);
        Annunciate(m_cfg.resourceName[0] != 0 ? 'N' : 'I');
    }
    // A connected resource is watched, whatever state is desired. Without that connection a start
    // is tried only for 5 and only if the manager can be reached. The desired state is loaded
    // again because the clear above changes it.
    if (d->IsResourceConnected()) {
        processRunningState();
    } else if (d->IsManagerConnected() && m_desiredState.load() == 5) {
        StartResource();
        Pause(300);
    } else if (m_desiredState.load() == 5) {
        PrintDebugString("IEC-%d: resource=%d: Not sure why I can't make progress to running: mgrconn: %d, rscconn:%d, "
                         "state=%d, desired=%d",
                         m_appNo, m_cfg.resourceNumber, d->IsManagerConnected() ? 1 : 0,
                         d->IsResourceConnected() ? 1 : 0, m_currentState.load(), m_desiredState.load());
    }
    if (m_failures.load() < 2)
        CollectIxlCounters();
}

// Reuses a connection that exists. A failed ConnectToManager, by result or by exception, adds one
// failure here.
bool CiecApp::EnsureManagerConnection()
{
    if (m_dispatcher && m_dispatcher->IsManagerConnected())
        return true;
    IECDispatch* d = GetDispatcher();
    if (d == nullptr)
        return false;
    try {
        if (d->ConnectToManager())
            return true;
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Exception connecting to manager");
    } catch (...) {
        ReportResourceException(nullptr, "Unexpected exception connecting to manager");
    }
    m_failures.fetch_add(1);
    return false;
}

// The stage is a member, so a later call goes on where the last one stopped, and at stage 3 it
// returns true at once. Before that, stage 0 gets the dispatcher, 1 initialises the IXL manager
// and 2 connects to it.
bool CiecApp::ClientInit()
{
    IecShared& s = Shared();
    int passes = 0;
    int lastStage = m_clientInitStage;
    for (;;) {
        bool failed = false;
        try {
            switch (m_clientInitStage) {
            case 0:
                if (GetDispatcher() == nullptr) {
                    m_failures.fetch_add(1);
                    failed = true;
                } else {
                    m_clientInitStage = 1;
                }
                break;
            case 1:
                // The flag is shared by the apps: after one has succeeded, the others pass this
                // stage without another IXLInit.
                if (!s.ixlManagerInit.load())
                    s.ixlManagerInit.store(m_dispatcher->IXLInit(true, m_instanceNo) != 0);
                if (s.ixlManagerInit.load()) {
                    m_clientInitStage = 2;
                    m_failures.store(0);
                } else {
                    m_failures.fetch_add(1);
                    failed = true;
                }
                break;
            case 2:
                if (EnsureManagerConnection()) {
                    m_clientInitStage = 3;
                    m_failures.store(0);
                } else {
                    // Adds to the one from EnsureManagerConnection. From zero, three failed
                    // connects give 6, and the extra one at the end makes 7, enough for
                    // CheckRecoveryTrigger to restart the runtime after this same step.
                    m_failures.fetch_add(1);
                    failed = true;
                }
                break;
            case 3:
                break;
            default:
                PrintDebugString("IEC-%d: resource: %d: unexpected client init @%d", m_appNo, m_cfg.resourceNumber,
                                 m_clientInitStage);
                m_clientInitStage = 0;
                failed = true;
                break;
            }
        } catch (const std::exception& e) {
            ReportResourceException(&e, "system exception connecting to ISaGRAF process ");
            m_failures.fetch_add(1);
            failed = true;
        } catch (...) {
            ReportResourceException(nullptr, "exception connecting to ISaGRAF process");
            m_failures.fetch_add(1);
            failed = true;
        }
        if (m_clientInitStage == 3) {
            if (m_dispatcher)
                m_dispatcher->SetNoReply(false);
            return true;
        }
        Pause(200);
        // Only failed passes in one and the same stage count towards the limit of three; a change
        // of stage starts the count again.
        if (m_clientInitStage != lastStage) {
            lastStage = m_clientInitStage;
            passes = 0;
        } else if (failed && ++passes >= 3) {
            // Without a recorded runtime the failure is not put down to it, so this extra one is
            // left out.
            if (IsRuntimeStarted())
                m_failures.fetch_add(1);
            PrintDebugString("IEC-%d: resource %d: client init failure (IxlInit=%d, mgr=%d, rsc=%d) "
                             "recoveryTriggerCount at #%d",
                             m_appNo, m_cfg.resourceNumber, s.ixlManagerInit.load() ? 1 : 0,
                             m_dispatcher && m_dispatcher->IsManagerConnected() ? 1 : 0,
                             m_dispatcher && m_dispatcher->IsResourceConnected() ? 1 : 0, m_failures.load());
            return false;
        }
        if (IsStopped())
            return false;
    }
}

// ---- Start and connect ---------------------------------------------------------------------------

bool CiecApp::IsResourceStored(int* result)
{
    *result = -1;
    // The return value and *result belong together. False with 0 means that the list was read and
    // lacks the number; false with -1 means that no answer came. StartResource treats the two
    // differently.
    if (!m_dispatcher)
        return false;
    TimingEntry& t = *m_timing[3];
    t.Start();
    uint16_t list[10] = {};
    // Goes in as the room in the list and comes back as the number of entries. The loop below also
    // stops at 10, so a larger count cannot run past the array.
    uint16_t n = 10;
    const std::string host = HostPath(NVX_String(m_resourcePath.c_str()));
    try {
        if (m_dispatcher->ResourceStoredGet(list, &n, host.substr(0, 259).c_str(), nullptr) != 0) {
            t.End();
            Count(25);
            *result = 0;
            for (uint16_t i = 0; i < n && i < 10; ++i)
                if (list[i] == m_cfg.resourceNumber)
                    return true;
            return false;
        }
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Resource Stored General Exception");
        Count(24);
        return false;
    } catch (...) {
        ReportResourceException(nullptr, "Resource Stored unknown Exception");
        Count(24);
        return false;
    }
    // Reached only when the call returned zero. The exception paths above return without adding a
    // failure.
    m_failures.fetch_add(1);
    t.CountError();
    PrintDebugString("IEC-%d: resource=%d: can not get Stored resources(recover=%d) to check state", m_appNo,
                     m_cfg.resourceNumber, m_failures.load());
    return false;
}

// Answers in the same way as IsResourceStored, but leaves m_failures alone; the callers decide
// whether a missing answer counts.
bool CiecApp::IsResourceActiveOnTarget(int* result)
{
    *result = -1;
    if (!m_dispatcher)
        return false;
    TimingEntry& t = *m_timing[4];
    t.Start();
    uint16_t list[10] = {};
    uint16_t n = 10;
    try {
        if (m_dispatcher->ResourceActiveGet(list, &n) == 0) {
            t.CountError();
            Count(24);
            return false;
        }
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Resource Active General Exception");
        Count(24);
        return false;
    } catch (...) {
        ReportResourceException(nullptr, "Resource Active unknown Exception");
        Count(24);
        return false;
    }
    t.End();
    Count(25);
    *result = 0;
    for (uint16_t i = 0; i < n && i < 10; ++i)
        if (list[i] == m_cfg.resourceNumber)
            return true;
    return false;
}

// Without a connection it gives the last known state. With one, 0 can be the kernel's own answer
// or stand for a failed call, so callers cannot tell those two apart.
int CiecApp::GetKernelState()
{
    if (!m_dispatcher || !m_dispatcher->IsResourceConnected())
        return m_currentState.load();
    try {
        uint32_t state = 0;
        // The state arrives unsigned; the cast turns 0xFFFFFFFF into -1, which processRunningState
        // then rejects as out of range.
        if (m_dispatcher->KernelStateGet(&state) != 0)
            return static_cast<int32_t>(state);
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Resource state General Exception");
        Count(24);
        return 0;
    } catch (...) {
        ReportResourceException(nullptr, "Resource state unknown Exception");
        Count(24);
        return 0;
    }
    int r = 0;
    // A failed state call counts as a failure only if the resource is not found among the active
    // ones either.
    if (!IsResourceActiveOnTarget(&r))
        m_failures.fetch_add(1);
    return 0;
}

// Three outcomes: files present, so connect; files surely absent, so give up; no answer, so stop
// and try again later.
void CiecApp::StartResource()
{
    int result = -1;
    if (IsResourceStored(&result)) {
        IECDispatch* d = GetDispatcher();
        if (d != nullptr && d->IsResourceConnected()) {
            SetStatusText("Resource Number Already Used by Another Instance");
            m_wait.store(30000);
            Count(1);
            return;
        }
        if (ConnectResource()) {
            SetStatusText("Resource Started");
            if (m_dispatcher && !m_dispatcher->NoReply() && m_failures.load() > 1)
                m_failures.fetch_sub(1);
        } else {
            SetStatusText("Resource Connect Failed");
            m_failures.fetch_add(1);
        }
        // Replaces the 2000 that a successful ConnectResource has set.
        m_wait.store(1500);
    } else if (result == 0) {
        m_wait.store(30000);
        Count(0);
        // Leaves the desired state at 0, so the start is not tried again. The text and the letter
        // follow the stop, because StopResource sets its own.
        StopResource(0);
        SetStatusText("Missing resource program files, cannot start resource.");
        Annunciate('M');
    } else {
        Annunciate('T');
        SetStatusText("Resource Files Missing or Resource Not Running");
        Count(22);
        // The argument is read before StopResource sets the desired state to 1, so a wanted 5
        // survives and a later step tries again.
        StopResource(m_desiredState.load());
        m_failures.fetch_add(1);
    }
}

// Both tables are indexed by stage - 1, so they must keep the same order: stage 3 takes the third
// entry of each. Stages outside 1 to 6 are ignored.
void CiecApp::ReportStageFailure(int stage)
{
    static const char* const kMessages[] = {"Could not Start Resource.",
                                            "Register Request Router thread failed to start.",
                                            "Resource Connection Failed Starting IsaVM.",
                                            " Resource may be invalid.",
                                            "Could not connect to resource. ",
                                            "Failure Parsing Symbol file"};
    static const char* const kTexts[] = {"Could not Start Resource.",
                                         "Register Request Router thread failed to start. Retrying...",
                                         "Resource Connection Failed Starting IsaVM. Retrying...",
                                         "Resource Files may be invalid.",
                                         "Could not connect to resource.  Retrying...",
                                         "Failure Parsing Symbol file"};
    if (stage < 1 || stage > 6)
        return;
    PrintDebugString("IEC-%d: resource=%d: %s", m_appNo, m_cfg.resourceNumber, kMessages[stage - 1]);
    SetStatusText(kTexts[stage - 1]);
}

// Walks m_stage from 1 up to 6, one piece of work per step. The stage outlives the call, so after
// a failure the next call repeats the failed stage and not those before it. Already connected at
// stage 6 returns false, since nothing was connected here.
bool CiecApp::ConnectResource()
{
    if (m_dispatcher && m_dispatcher->IsResourceConnected() && m_stage.load() == 6)
        return false;
    Annunciate('S');
    IECDispatch* d = GetDispatcher();
    if (d == nullptr)
        return false;
    try {
        for (int steps = 0; steps < kMaxConnectSteps; ++steps) {
            const int stage = m_stage.load();
            if (stage == 6)
                break;
            Annunciate(static_cast<char>('0' + stage));
            bool failed = false;
            switch (stage) {
            case 1:
                m_stage.store(2);
                break;
            case 2:
                // The old requester thread is stopped before the flags are reset and a new one is
                // started, in this order, so that the two do not run side by side.
                m_requester->Stop(20);
                m_requester->ResetFlags();
                m_requester->Start(RequesterMain);
                m_resourceActive.store(true);
                m_stage.store(3);
                break;
            case 3: {
                const std::string host = HostPath(NVX_String(m_resourcePath.c_str())).substr(0, 259);
                if (d->ResourceKernelStart(m_cfg.resourceNumber, host.c_str(), m_type) != 0) {
                    m_stage.store(4);
                } else {
                    PrintDebugString("IEC-%d: resource %d: kernel start failed", m_appNo, m_cfg.resourceNumber);
                    ReportStageFailure(3);
                    Pause(1000);
                    m_failures.fetch_add(1);
                    failed = true;
                }
                break;
            }
            case 4:
                if (d->IXLInit(false, m_cfg.resourceNumber) != 0) {
                    m_stage.store(5);
                } else {
                    PrintDebugString("IEC-%d: resource %d: ixlInit failed", m_appNo, m_cfg.resourceNumber);
                    m_failures.fetch_add(1);
                    ReportStageFailure(4);
                    failed = true;
                }
                break;
            case 5:
                // The stage becomes 6 before the symbol file is read. A file that cannot be loaded
                // is reported, but the connection stands.
                if (d->ResourceConnect(m_cfg.resourceNumber)) {
                    m_stage.store(6);
                    if (!LoadSymbolFile())
                        ReportStageFailure(6);
                    m_failures.store(0);
                } else {
                    PrintDebugString("IEC-%d: resource %d: connect failed", m_appNo, m_cfg.resourceNumber);
                    ReportStageFailure(5);
                    m_failures.fetch_add(1);
                    failed = true;
                }
                break;
            default:
                m_stage.store(1);
                break;
            }
            if (failed)
                break;
            if (m_stage.load() != 6)
                Pause(1000);
            // Leaves early when the runtime is gone or the start is no longer wanted. The stage
            // stays where it is, for StopResource to walk back from.
            if (!IsRuntimeStarted() || m_desiredState.load() <= 1)
                break;
        }
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Exception connecting to IsaVM instance");
    } catch (...) {
        ReportResourceException(nullptr, "Unexpected exception connecting to IsaVM instance");
    }
    // The stage alone decides the result, also after an exception.
    if (m_stage.load() == 6) {
        Count(6);
        m_wait.store(2000);
        m_failures.store(0);
        Annunciate('A');
        return true;
    }
    Annunciate('F');
    PrintDebugString("IEC-%d: resource %d: connection to resource has failed to complete", m_appNo,
                     m_cfg.resourceNumber);
    Count(7);
    return false;
}

// Called by processRunningState when 5 is desired and the kernel reports something else. States 0
// and 1 connect. State 4 is stopped with 5 kept as the desired state, so that a later step starts
// it from the beginning. Others are only logged and counted.
bool CiecApp::ConnectForKernelState()
{
    const int current = m_currentState.load();
    if (current == 0 || current == 1) {
        const bool ok = ConnectResource();
        if (ok)
            Count(6);
        m_wait.store(2000);
        m_unexpected = 0;
        Count(24);
        return ok;
    }
    if (current == 4) {
        const bool ok = StopResource(5);
        m_unexpected = 0;
        m_wait.store(10000);
        if (ok) {
            Count(19);
            Count(17);
        } else {
            Count(24);
        }
        return ok;
    }
    PrintDebugString("IEC-%d: resource %d: nexpected kernel state with desired state at %d: %d", m_appNo,
                     m_cfg.resourceNumber, m_desiredState.load(), current);
    Count(24);
    return true;
}

// Compares the kernel's state with the last known and the desired one, then acts on one difference
// per call. It also sets m_wait, and so how soon the loop comes back.
void CiecApp::processRunningState()
{
    if (IsStopped())
        return;
    const int kernel = GetKernelState();
    const int desired = m_desiredState.load();
    const int current = m_currentState.load();
    // The resource should run but reports 0. Below three failures it just looks again soon; from
    // the third on it is stopped with 5 still desired, which leads to a new start.
    if (kernel == 0 && desired == 5 && (current == 1 || current == 5)) {
        if (m_failures.load() < 3)
            m_wait.store(2000);
        else
            StopResource(5);
    }
    if (kernel < 0 || kernel > 5) {
        ++m_unexpected;
        return;
    }
    // A drop below the last known state is not believed at once. With 5 known and 4 reported, up
    // to five readings are only counted and the next one is acted upon; an accepted reading in
    // between sets the count back to zero.
    if (kernel != 5 && kernel < m_currentState.load()) {
        if (m_unexpected < 5) {
            ++m_unexpected;
            return;
        }
    }
    // Zero is not stored as the current state. Here it only completes a clear or a stop that is
    // being waited for.
    if (kernel == 0) {
        const int d = m_desiredState.load();
        if (d == -1) {
            clearActiveResource(true);
            m_desiredState.store(1);
            m_currentState.store(1);
            m_stage.store(1);
            MarkConfigDirty();
            SetStatusText("Resource Cleared");
        } else if ((d == 0 || d == 1) && m_currentState.load() > d) {
            StopResource(1);
            SetStatusText("Resource Stopped");
            m_wait.store(2000);
        }
        return;
    }
    // From here on the reading is accepted, so the count of doubtful ones starts again.
    m_currentState.store(kernel);
    m_unexpected = 0;
    const int d = m_desiredState.load();
    if (kernel != d) {
        if (d == 0 || d == 1) {
            // Only a started kernel is stopped; in the states between, the loop waits and looks
            // again.
            if (kernel == 5) {
                if (StopResource(1)) {
                    m_wait.store(2000);
                    Count(19);
                }
            } else {
                m_wait.store(10000);
            }
        } else if (d == 5) {
            ConnectForKernelState();
        } else if (d == -1) {
            clearActiveResource(true);
            m_desiredState.store(1);
            m_currentState.store(1);
            m_stage.store(1);
            MarkConfigDirty();
        } else {
            PrintDebugString("IEC-%d: resource %d: rocessRunningState: Unexpected change in state from %d to %d "
                             "requested",
                             m_appNo, m_cfg.resourceNumber, kernel, d);
        }
        return;
    }
    // The kernel is where it should be and is not started, so there is nothing to watch closely.
    if (kernel != 5) {
        m_wait.store(30000);
        return;
    }
    int result = -1;
    // A kernel state of 5 is checked against the target's own list of active resources before the
    // resource is shown as running.
    const bool active = IsResourceActiveOnTarget(&result);
    if (IsStopped())
        return;
    // The list was read and the resource is not on it. The letter shows the failure count: none
    // gives F, 1 gives b, 2 gives c. This case adds no failure itself.
    if (!active && result == 0) {
        const int f = m_failures.load();
        Annunciate(f == 0 ? 'F' : static_cast<char>('a' + f));
        PrintDebugString("IEC-%d: resource %d: processRunningState: could not find active resource, not running?",
                         m_appNo, m_cfg.resourceNumber);
    } else if (!active) {
        Annunciate('?');
        // No answer at all counts towards a restart, unlike an answer without this resource.
        m_failures.fetch_add(1);
        PrintDebugString("IEC-%d: resource %d: processRunningState, IsResourceActiveOnTarget=%d", m_appNo,
                         m_cfg.resourceNumber, -1);
        m_wait.store(2000);
    } else if (m_partStep.load() == 5) {
        Annunciate('R');
        m_wait.store(30000);
    } else {
        // While m_partStep is not yet 5 the wait is short, because RunPartNumberSequence gets one
        // turn per ServerStep.
        Annunciate('r');
        m_wait.store(500);
    }
}

// ---- Stop, clear, reload -------------------------------------------------------------------------

bool CiecApp::TerminateKernel()
{
    if (!m_dispatcher)
        return false;
    try {
        const int r = m_dispatcher->TerminateResourceKernel();
        // Set whatever the result was, but not after an exception. StopResource asks for the
        // kernel state when this method returns false.
        m_currentState.store(1);
        return r != 0;
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Error Terminating Kernel Process");
        Count(24);
    } catch (...) {
        ReportResourceException(nullptr, "Error Terminating Kernel Process");
        Count(24);
    }
    return false;
}

// Walks m_stage down to 1, undoing what ConnectResource built up, in reverse order. The desired
// state is 1 during the walk and becomes desiredAfter on each way out, also on failure; callers
// pass 5 to have the resource started again afterwards.
bool CiecApp::StopResource(int desiredAfter)
{
    m_desiredState.store(1);
    if (!m_dispatcher) {
        m_desiredState.store(desiredAfter);
        return false;
    }
    bool done = false;
    for (int step = 0; step < kMaxStopSteps && !done; ++step) {
        const int stage = m_stage.load();
        Annunciate(static_cast<char>('0' + stage));
        switch (stage) {
        case 6:
            // A connection that is already lost needs no disconnect and counts as done.
            if (!m_dispatcher->IsResourceConnected()) {
                m_currentState.store(1);
                m_stage.store(5);
            } else if (m_dispatcher->ResourceDisconnect() != 0) {
                m_currentState.store(1);
                Count(20);
                m_stage.store(5);
            } else {
                Count(24);
                // A refused disconnect is repeated after 10 ms. Steps count from 0, so the seventh
                // refusal moves on anyway, and the kernel is still terminated.
                if (step >= 6)
                    m_stage.store(5);
            }
            break;
        case 5:
            m_stage.store(4);
            break;
        case 4: {
            {
                AppLockHold lock(this);
                m_resourceActive.store(false);
            }
            // Without a recorded runtime there is no kernel to end. With one, the stage stays at 4
            // and is tried again until the kernel is terminated or reports a state of at most 1.
            if (IsRuntimeStarted()) {
                if (TerminateKernel()) {
                    m_currentState.store(1);
                    m_stage.store(3);
                } else if (GetKernelState() <= 1) {
                    PrintDebugString("IEC-%d: resource %d appears to no longer be running", m_appNo,
                                     m_cfg.resourceNumber);
                    m_stage.store(3);
                }
            } else {
                m_stage.store(3);
            }
            break;
        }
        case 3:
            // Stopped only after the kernel stage is done, the reverse of ConnectResource, which
            // starts it before the kernel.
            m_requester->Stop(20);
            m_stage.store(2);
            break;
        case 2:
            SetDefaultPartNumber();
            m_stage.store(1);
            m_currentState.store(1);
            Annunciate('X');
            SetStatusText("Resource Stopped");
            done = true;
            break;
        // Also takes stage 1, where nothing is left to undo, so stopping a stopped resource
        // succeeds at once.
        default:
            m_stage.store(1);
            Annunciate('X');
            SetStatusText("Resource Stopped");
            done = true;
            break;
        }
        if (!done && m_stage.load() != 1)
            OSAL_sleep(10);
        // It was set to 1 at the start, so a higher value here is a new request from another
        // thread, and the walk breaks off.
        if (m_desiredState.load() > 1)
            break;
    }
    if (done) {
        m_desiredState.store(desiredAfter);
        return true;
    }
    PrintDebugString("IEC-%d: resource=%d: could not stop resource", m_appNo, m_cfg.resourceNumber);
    SetStatusText("Resource was not stopped");
    m_desiredState.store(desiredAfter);
    return false;
}

// Stops the resource, removes its files and forgets its name, path, pool entry and part number.
// The stop comes before the lock, since StopResource takes the app lock itself and its waits would
// otherwise hold up others.
void CiecApp::clearActiveResource(bool deleteFiles)
{
    StopResource(1);
    AppLockHold lock(this);
    // Only one plain name under the app directory is ever removed.
    if (IsPlainResourceName(m_cfg.resourceName)) {
        const std::string path = m_dir + "\\" + m_cfg.resourceName;
        NVX_String p(path.c_str());
        if (DirExists(p, true)) {
            if (deleteFiles) {
                DirDelete(p, true);
                // Looked up again, because only this shows whether the directory is really gone.
                if (DirExists(p, true))
                    SetStatusText("Could not clear resource files in qxData");
            } else {
                RemoveStaleRuntimeFiles();
            }
        }
    } else if (m_cfg.resourceName[0] != 0) {
        PrintDebugString("IEC-%d: resource %d: resource name \"%.64s\" is no plain name, no files removed", m_appNo,
                         m_cfg.resourceNumber, m_cfg.resourceName);
    }
    // Emptied only now, since the path above is built from it. From here on an empty name marks
    // the app as having no resource.
    m_cfg.resourceName[0] = 0;
    m_resourcePath.clear();
    std::memset(m_poolState, 0, sizeof m_poolState);
    std::memset(m_cfg.symbolFile, 0, sizeof m_cfg.symbolFile);
    m_cfg.poolEntry = -1;
    SetDefaultPartNumber();
    m_resourcePartNumber[0] = 0;
    ClearVariableTable();
    Annunciate('C');
    m_wait.store(10000);
}

// Brings the app back to stage 1 without a dispatcher. With auto start on, the desired state ends
// at 5 and the next steps connect anew; otherwise it ends at 1 and the resource stays stopped.
void CiecApp::ReloadResource(uint32_t waitMs)
{
    const bool autoStart = m_autoStart.load();
    StopResource(autoStart ? 5 : 1);
    m_requester->Stop(20);
    SetDefaultPartNumber();
    // Only after StopResource, which needs the dispatcher to disconnect and to end the kernel.
    DeleteDispatcher();
    m_resourcePartNumber[0] = 0;
    m_desiredState.store(autoStart ? 5 : 1);
    // Set even if the stop did not finish, so that ConnectResource begins at the first stage
    // again.
    m_currentState.store(1);
    m_stage.store(1);
    Annunciate('K');
    m_wait.store(waitMs);
    m_failures.store(0);
}
