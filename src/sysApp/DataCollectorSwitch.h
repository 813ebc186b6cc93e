// The data collector's on/off switch (register 7.102) starts and stops the
// collector object through these hooks: the collector registers them when
// it is part of the build. Without them the switch only sets the device.
#pragma once

struct DataCollectorHooks {
    // Builds the collector and starts its three threads; false when the
    // threads could not start (the collector is then destroyed again).
    bool (*start)() = nullptr;
    // Ends the threads and deletes the collector and its messaging context.
    void (*stop)() = nullptr;
};

void SetDataCollectorHooks(const DataCollectorHooks& hooks);
// Called by the switch.
void StartDataCollector();
void StopDataCollector();
