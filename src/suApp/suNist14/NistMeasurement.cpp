/*
 * Runs the queued seconds of all NIST-14 runs on one shared background thread. Each clock tick
 * wakes the thread, which repeats passes over the app table until one finds nothing to run.
 * Creating a run raises a count and starts the thread if needed; destroying the last one stops it,
 * and the thread also ends itself when it sees a count of zero. Whoever takes the handle out of
 * the shared state, under its mutex, must delete it.
 */
#include "suApp/suNist14/NistMeasurement.h"

#include <mutex>

#include "osal/osal_thread.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "suApp/suNist14/SuNist14App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr int kNistThreadPriority = 8;
constexpr uint32_t kNistThreadStopMs = 10000;

struct NistThreadState {
    std::mutex mutex;
    OSAL_THREAD handle = nullptr;
    uint32_t runs = 0;
};

// Never destroyed: the thread may still end while the process exits.
NistThreadState& State()
{
    static NistThreadState* s = new NistThreadState;
    return *s;
}

uint32_t NistMeasurementThread(void*)
{
    SetThreadPriority(OSAL_thread_current(), kNistThreadPriority);
    WaitStartupComplete(0, nullptr);
    NistThreadState& s = State();
    OSAL_THREAD own = nullptr;
    for (;;) {
        if (AppExiting.load() || OSAL_thread_stopRequested() || !GetFlowMeasurementClock()->WaitTick())
            break;
        // Works off a backlog: with 3 seconds queued in one run and 1 in another, the passes
        // return 2, 1, 1 and 0.
        while (!AppExiting.load() && !OSAL_thread_stopRequested() && RunNistMeasurementPass() != 0) {
        }
        // The end is decided and the handle cleared in one step: a run
        // built after it starts its own thread, one built before keeps this.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.runs == 0) {
            // The handle may already be null, taken by NistRunDestroyed, or belong to a newer
            // thread; neither is this thread's to delete.
            if (s.handle != nullptr && OSAL_thread_isCurrent(s.handle)) {
                own = s.handle;
                s.handle = nullptr;
            }
            break;
        }
    }
    if (own == nullptr) {
        // Ended by the exit or a stop request: the handle is freed here
        // unless a stopper took it.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.handle != nullptr && OSAL_thread_isCurrent(s.handle)) {
            own = s.handle;
            s.handle = nullptr;
        }
    }
    if (own != nullptr)
        ThreadDelete(&own, kNistThreadStopMs);
    return 0;
}

}  // namespace

void NistRunCreated()
{
    NistThreadState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.runs;
    if (s.handle != nullptr || AppThreadsEnabled.load() == 0)
        return;
    uint32_t tid = 0;
    // Stored under the mutex, so the new thread cannot examine the handle before it is set. After
    // a failure it stays null and the next run created tries again.
    s.handle = ThreadCreate("NIST Measurement", 0, 0, NistMeasurementThread, nullptr, 0, &tid);
    if (s.handle == nullptr) {
        QX_LOCATION();
        PrintDebugString("Failed to create NIST Measurement thread");
    }
}

void NistRunDestroyed(CqxBaseApp* app)
{
    NistThreadState& s = State();
    OSAL_THREAD h = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.runs != 0)
            --s.runs;
        if (s.runs == 0) {
            // Taking the handle makes this caller its owner. The deletion waits until the mutex is
            // released, because the ending thread needs that mutex too.
            h = s.handle;
            s.handle = nullptr;
        }
    }
    if (h == nullptr)
        return;
    // The number of holds released is kept so that the same number is taken again afterwards.
    const int holds = app != nullptr ? AccessUnlockAll(app, nullptr) : 0;
    ThreadDelete(&h, kNistThreadStopMs);
    if (holds > 0)
        AccessRelock(app, holds, nullptr);
}

bool NistMeasurementThreadRunning()
{
    NistThreadState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.handle != nullptr;
}

uint32_t NistRunCount()
{
    NistThreadState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.runs;
}

uint32_t RunNistMeasurementPass()
{
    uint32_t ran = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !AppExiting.load(); ++slot) {
        const uint8_t type = GetAppType(slot);
        if (type != kSuNist14GasType && type != kSuNist14LiqType)
            continue;
        // The type was read before pinning, so the cast checks the pinned object itself; it also
        // yields null for a null pointer.
        PinnedApp pin(slot);
        auto* run = dynamic_cast<CsuNist14App*>(pin.get());
        if (run == nullptr || run->IsStopped())
            continue;
        if (run->RunQueuedSecond())
            ++ran;
    }
    return ran;
}
