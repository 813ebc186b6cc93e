// "BatchLog Frame": one thread for every batch log app of the table.
#include <atomic>
#include <string>

#include "batchLog/BatchLogApp.h"
#include "osal/osal_thread.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "tubeApp/tubeApp/TubeThreadSlot.h"

namespace {

constexpr int kThreadPriority = 2;
constexpr uint32_t kThreadStopMs = 10000;
// Tops of second the start gate waits at most for its target app.
constexpr uint32_t kGateTargetWaits = 60;

// Never destroyed: the thread may still end while the process exits.
TubeThreadSlot& FrameThread()
{
    static TubeThreadSlot* slot = new TubeThreadSlot("BatchLog Frame", kThreadStopMs);
    return *slot;
}

bool GateTick()
{
    return !AppExiting.load() && !OSAL_thread_stopRequested() && WaitTOS(0) != 0;
}

// The start gate of the first batch log app's options, kept as a copy so
// that no app stays pinned while the gate waits.
void StartGate()
{
    std::string options;
    for (uint8_t s = 0; s < GetAppCount() && options.empty(); ++s) {
        if (GetAppType(s) != kBatchLogAppType)
            continue;
        PinnedApp pin(s);
        if (pin)
            options = pin->GetOptions().Narrow() + " ";
    }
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

uint32_t BatchLogThread(void*)
{
    SetThreadPriority(OSAL_thread_current(), kThreadPriority);
    StartGate();
    while (!AppExiting.load() && !OSAL_thread_stopRequested() && BatchLogAppCount() != 0) {
        if (WaitTOS(0) == 0)
            break;
        if (RunBatchLogPass() == 0 && BatchLogAppCount() == 0)
            break;
    }
    FrameThread().EndOfThread();
    return 0;
}

}  // namespace

uint32_t RunBatchLogPass()
{
    uint32_t visited = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !AppExiting.load(); ++slot) {
        if (GetAppType(slot) != kBatchLogAppType)
            continue;
        // Pinned: the table does not free the app while its pass runs.
        PinnedApp pin(slot);
        auto* app = dynamic_cast<cBatchLogApp*>(pin.get());
        if (app == nullptr || app->IsStopped())
            continue;
        app->Tick();
        ++visited;
    }
    return visited;
}

bool StartBatchLogThread()
{
    return FrameThread().Start(BatchLogThread);
}

void StopBatchLogThreadIfLast(uint32_t left)
{
    if (left == 0)
        FrameThread().Stop();
}

bool BatchLogThreadRunning()
{
    return FrameThread().Running();
}
