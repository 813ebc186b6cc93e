#include "tubeApp/tubeApp/FlowMeasurement.h"

#include <atomic>
#include <memory>
#include <string>

#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "tubeApp/tubeApp/FlowFileQue.h"
#include "tubeApp/tubeApp/TubeThreadSlot.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

constexpr int kFlowThreadPriority = 28;
constexpr uint32_t kFlowThreadStopMs = 10000;
// Tops of second the start gate waits at most for its target app.
constexpr uint32_t kGateTargetWaits = 60;
// How long the thread waits at a stop for the file thread's last drain.
constexpr uint32_t kLastDrainWaitMs = 5000;

class DeviceClock : public FlowMeasurementClock {
public:
    uint32_t LocalSeconds() override { return GetLocalSeconds(); }
    uint64_t MonotonicMs() override { return OSAL_get_time_ms64(); }
    bool WaitTick() override { return WaitTOS(0) != 0; }
};

std::atomic<FlowMeasurementClock*> g_clock{nullptr};
std::atomic<uint32_t> g_tubeObjects{0};
std::atomic<bool> g_passRunning{false};

// Never destroyed: the thread may still end while the process exits.
TubeThreadSlot& FlowThread()
{
    static TubeThreadSlot* slot = new TubeThreadSlot("Flow Measurement", kFlowThreadStopMs);
    return *slot;
}

struct ThreadArgs {
    std::string options;
};

bool GateTick()
{
    return !AppExiting.load() && GetFlowMeasurementClock()->WaitTick();
}

// The start options of the creating meter run, applied without touching
// it (it may be gone by the time the gate opens).
void StartGate(const std::string& options)
{
    WaitStartupComplete(0, nullptr);
    const StartGateOptions g = ParseStartGate(options.c_str());
    if (g.hasTarget && g.target < GetAppCount()) {
        for (uint32_t waits = 0; waits < kGateTargetWaits; ++waits) {
            PinnedApp target(static_cast<uint8_t>(g.target));
            if (!target || target->IsRunning() || !GateTick())
                break;
        }
    }
    for (uint32_t i = 0; i < g.delay && GateTick(); ++i) {
    }
}

void RecordPass(uint32_t ms)
{
    TubeThreadTiming& t = GetTubeThreadTiming();
    t.flowLast.store(ms);
    if (ms < t.flowMin.load())
        t.flowMin.store(ms);
    if (ms > t.flowMax.load())
        t.flowMax.store(ms);
}

uint32_t FlowMeasurementThread(void* arg)
{
    std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(arg));
    SetThreadPriority(OSAL_thread_current(), kFlowThreadPriority);
    StartGate(args->options);
    // Ends when the process exits or no meter run is left, never because a
    // pass happened to visit none (one being built or re-created).
    while (!AppExiting.load() && TubeObjectCount() != 0) {
        FlowMeasurementClock* clock = GetFlowMeasurementClock();
        if (!clock->WaitTick())
            break;
        // Marked before the exit test: a drain at the stop that sees the
        // exit flag and no pass knows that no cycle queues after it.
        g_passRunning.store(true);
        if (AppExiting.load()) {
            g_passRunning.store(false);
            break;
        }
        const uint32_t now = clock->LocalSeconds();
        const uint64_t mono = clock->MonotonicMs();
        const uint32_t start = OSAL_get_time_ms();
        RunFlowMeasurementPass(now, mono);
        g_passRunning.store(false);
        RecordPass(OSAL_DeltaTime(start));
        FlowThread().CountPass();
    }
    // At a stop the file thread drains the queues after this thread's last
    // pass. The shutdown deletes the apps once all but a few threads have
    // ended: this one stays until the drain is done, so that the two are
    // never both still running when the runs go.
    if (AppExiting.load())
        WaitFlowFileQueLastDrain(kLastDrainWaitMs);
    FlowThread().EndOfThread();
    return 0;
}

}  // namespace

void SetFlowMeasurementClock(FlowMeasurementClock* clock)
{
    g_clock.store(clock);
}

FlowMeasurementClock* GetFlowMeasurementClock()
{
    FlowMeasurementClock* c = g_clock.load();
    return c != nullptr ? c : &DeviceFlowClock();
}

FlowMeasurementClock& DeviceFlowClock()
{
    static DeviceClock clock;
    return clock;
}

TubeThreadTiming& GetTubeThreadTiming()
{
    static TubeThreadTiming timing;
    return timing;
}

uint32_t RunFlowMeasurementPass(uint32_t now, uint64_t monoMs)
{
    uint32_t cycled = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !AppExiting.load(); ++slot) {
        if (!IsTubeAppType(GetAppType(slot)))
            continue;
        // Pinned: the app table does not free it while the cycle runs.
        PinnedApp pin(slot);
        auto* tube = dynamic_cast<CtubeApp*>(pin.get());
        if (tube == nullptr || tube->IsStopped())
            continue;
        uint8_t status = 0;
        if (AppTableGetStatus(static_cast<uint8_t>(slot + 1), &status) == 0 || status != kSlotStatusStarted)
            continue;
        if (tube->IsCycleSuspended(now) != 0)
            continue;
        tube->CycleStart();
        if (!AccessEnter(tube))
            continue;  // being deleted
        tube->TubeCycle(now, monoMs);
        if (tube->ApprovalMode() != 0)
            tube->RunAlarmScan();
        AccessLeave(tube);
        tube->CycleEnd();
        ++cycled;
    }
    return cycled;
}

bool StartFlowMeasurementThread(const char* options)
{
    return FlowThread().Start(FlowMeasurementThread, new ThreadArgs{options ? options : ""},
                              [](void* args) { delete static_cast<ThreadArgs*>(args); });
}

void StopFlowMeasurementThread()
{
    FlowThread().Stop();
}

bool FlowMeasurementThreadRunning()
{
    return FlowThread().Running();
}

bool FlowMeasurementPassRunning()
{
    return g_passRunning.load();
}

uint32_t FlowMeasurementPassCount()
{
    return FlowThread().Passes();
}

void TubeObjectCreated()
{
    g_tubeObjects.fetch_add(1);
}

uint32_t TubeObjectDestroyed()
{
    uint32_t n = g_tubeObjects.load();
    while (n != 0 && !g_tubeObjects.compare_exchange_weak(n, n - 1)) {
    }
    return n == 0 ? 0 : n - 1;
}

uint32_t TubeObjectCount()
{
    return g_tubeObjects.load();
}
