// The trend engine behind SetTrendEngine: the process-wide "Trend System"
// thread (priority 14) that visits every trend-based app of the app table
// once per top of second, loads its definitions, samples their items,
// writes records and state saves through the "TrendFile" thread, and
// purges definitions whose files are gone.
//
// The clock the thread reads and the tick it waits for come from a
// FlowMeasurementClock (the meter runs' seam); tests replace it, or call
// RunTrendSystemPass / ProcessTrendCycle directly with a time of their own.
#pragma once

#include <cstdint>
#include <string>

class CtrendApp;
class FlowMeasurementClock;
struct TrendDefinition;

// Installs the engine (once; later calls do nothing) / removes it and ends
// its threads.
void InstallTrendEngine();
void RemoveTrendEngine();

// null restores the device clock.
void SetTrendSystemClock(FlowMeasurementClock* clock);

// One pass at local time now over the app table; the apps visited.
uint32_t RunTrendSystemPass(uint32_t now);
// One cycle of one app (under its lock; nothing when the lock is refused).
void ProcessTrendCycle(CtrendApp* app, uint32_t now);

bool TrendSystemThreadRunning();
void StopTrendSystemThread();

// Durations of the thread's passes, milliseconds.
struct TrendSystemTiming {
    uint32_t last = 0;
    uint32_t smallest = 0xFFFFFFFFu;
    uint32_t largest = 0;
};
TrendSystemTiming GetTrendSystemTiming();

// ---- Pieces of a cycle (callers hold the app's lock) -------------------------------------

// The loaded definition of that name, or one loaded now from its state
// file, else from its definition file; null when neither loads.
TrendDefinition* FindOrLoadTrendDefinition(CtrendApp* app, const std::string& name, uint32_t now);
void SampleTrendItems(CtrendApp* app, TrendDefinition& def, uint8_t mode, uint32_t now);
void WriteTrendRecord(CtrendApp* app, TrendDefinition& def);
void SetTrendMode(CtrendApp* app, TrendDefinition& def, uint8_t mode);
void QueueTrendStateWrite(CtrendApp* app, TrendDefinition& def, uint32_t now);
// Removes the definitions not seen in this cycle (all with all = true),
// their queued jobs dropped and their data and state files deleted.
void PurgeTrendDefinitions(CtrendApp* app, bool all);
// Drops the definition from memory (its jobs dropped, its state file
// deleted; the data file too when withData).
void UnloadTrendDefinition(CtrendApp* app, const char* name, bool withData);
