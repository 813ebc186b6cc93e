// The process-wide "Flow File Que" thread of the meter runs: once per top of
// second it visits every meter run of the app table in slot order and
// writes what the run queued (log-period, daily and event records, the
// alarm files; in approval mode the alarm-log records), saves its
// configuration and data when they changed and its data at least every
// CtubeApp::kDataSaveIntervalMs (a kill loses no more of the totals),
// writes its digital outputs and reads their trigger inputs, and gives the
// run's analysis side its poll.
//
// Record writes are crash-safe: each record goes to its slot in one write
// of the whole record, and the counters that name it (Tube.DAT) are saved
// only after the records of the pass are in the files, so a record the
// saved counters cover is always complete in its file. A file whose
// content did not change is not saved again; the files a pass saves are
// stored together (FileSyncBatch: one storage sync, then the renames,
// before the pass ends), and a run whose files were not stored saves them
// all at the next pass. The System values and the number of meter runs
// are read once a pass.
//
// The thread's full passes start after a start-up wait; the records are
// written from the first tick all the same, and the records of a stopped
// run too, up to a last drain after the flow thread's last cycle, so a
// stop loses no record.
//
// The first meter run starts the thread (CtubeApp::InitTubeDefaults) and
// the last one's destructor stops it. Tests run passes directly
// (RunFlowFileQuePass, DrainRecordQueues) or give the thread a clock of
// their own (SetFlowFileQueClock).
#pragma once

#include <cstdint>

class CtubeApp;
class FlowMeasurementClock;

// The System app's values one pass reads for a meter run (outside its lock).
struct FileThreadSystemValues {
    uint8_t inhibitAll;    // System 7.1
    uint8_t value78;       // System 7.8 (the analysis side's)
    uint8_t value70;       // System 7.0
    uint8_t value710;      // System 7.10
    uint8_t inhibitInput;  // the run's flow-inhibit input (register 4.4)
};

// What one pass over a meter run did.
struct DrainResult {
    uint32_t logPeriodWritten = 0;
    uint32_t dailyWritten = 0;
    uint32_t eventWritten = 0;
    uint32_t dropped = 0;  // buffers that did not fit the log (wrong size, no capacity)
    bool saved = false;    // SaveFiles ran after the records were written
    // The newest sequence written to each log in this pass (valid when
    // that log's count is not 0).
    uint16_t newestLogPeriod = 0;
    uint16_t newestDaily = 0;
    uint16_t newestEvent = 0;
    uint32_t Written() const { return logPeriodWritten + dailyWritten + eventWritten; }
};

// One pass of the file thread over one meter run (entered by the caller,
// its own lock not held). True when the configuration was marked changed
// at the start of the pass and any queue was written.
bool DrainRecordQueues(CtubeApp& app, DrainResult* result = nullptr);

// The run's queued records into its log files (no save, no notice to other
// apps), under the run's own lock; false when the lock could not be had.
bool WriteRunQueues(CtubeApp& app, DrainResult& r);

// The Enron interfaces hear of the records a drain wrote, whoever drained
// them, so they serve them at once (nothing when none was written, or the
// run is stopped: at a stop they are stopped too). Called with the run's
// own lock not held.
void AnnounceRecords(CtubeApp& app, const DrainResult& r);

// One pass over the app table; the number of meter runs visited. A run that
// is stopped but not yet deleted gets only its records written.
uint32_t RunFlowFileQuePass();

// The records part of a pass over the app table: each run's queued records
// to its files, then the files whose counters name them (no outputs, no
// analysis poll); runs already stopped too. What the thread does in its
// start-up wait and as its last act at a stop, where saveAll saves every
// run's files whatever changed (after the flow thread's last cycle: the
// totals a clean stop leaves are those of the last cycle). The number of
// meter runs visited.
uint32_t WriteQueuedRecords(bool saveAll = false);

// The clock whose ticks the thread waits for (null: the next second of the
// device clock, waited for in steps that end at once at the exit). Only
// WaitTick is used.
void SetFlowFileQueClock(FlowMeasurementClock* clock);

// Starts the thread when it does not run and the process lets apps start
// threads; true when it runs afterwards.
bool StartFlowFileQueThread();
// Stops it (10 000 ms wait); nothing when it does not run.
void StopFlowFileQueThread();
bool FlowFileQueThreadRunning();
// At a stop: waits until the thread's last drain is done or it does not
// run, at most timeoutMs.
void WaitFlowFileQueLastDrain(uint32_t timeoutMs);
uint32_t FlowFileQuePassCount();
