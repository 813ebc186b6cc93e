// The process-wide "Flow Measurement" thread: once per top of second it
// runs the cycle of every meter run of the app table, in slot order.
//
// The first meter run starts it; it ends when no meter-run object is left
// (the last one's destructor stops it, and the thread ends by itself when
// it finds none). The clock it reads and the tick it waits for come from a
// FlowMeasurementClock, which tests replace to run boundaries in
// milliseconds; a pass can also be run directly (RunFlowMeasurementPass).
#pragma once

#include <cstdint>

class CtubeApp;

// Local time and the monotonic clock of a pass, and the wait for the next
// top of second.
class FlowMeasurementClock {
public:
    virtual ~FlowMeasurementClock() = default;
    virtual uint32_t LocalSeconds() = 0;
    virtual uint64_t MonotonicMs() = 0;
    // False when the thread should end (the process exits).
    virtual bool WaitTick() = 0;
};

// null restores the device clock (GetLocalSeconds, the platform's
// monotonic milliseconds and WaitTOS).
void SetFlowMeasurementClock(FlowMeasurementClock* clock);
FlowMeasurementClock* GetFlowMeasurementClock();
// The device clock: what both threads of the meter runs use without a
// clock of their own.
FlowMeasurementClock& DeviceFlowClock();

// One pass over the app table at local time now and monotonic time monoMs;
// the number of meter runs cycled.
uint32_t RunFlowMeasurementPass(uint32_t now, uint64_t monoMs);

// Starts the thread when it does not run and the process lets apps start
// threads; options are the start options of the creating meter run
// ("wait=", "delay="). True when it runs afterwards.
bool StartFlowMeasurementThread(const char* options);
// Stops the thread (10 000 ms wait); nothing when it does not run.
void StopFlowMeasurementThread();
bool FlowMeasurementThreadRunning();
// True while the thread runs a pass; once the process exits no new pass
// starts (the file thread's last drain waits for the running one).
bool FlowMeasurementPassRunning();
// Passes made by the thread since the process started (tests).
uint32_t FlowMeasurementPassCount();

// Live meter-run objects (counted from construction to destruction, so a
// meter run being built or torn down keeps the thread).
void TubeObjectCreated();
// The count left afterwards.
uint32_t TubeObjectDestroyed();
uint32_t TubeObjectCount();
