// Platform start and stop, launcher signal, CPU, memory and board figures.
#pragma once

#include <cstdint>

// Brings the layer up (root from QX_ROOT when none was set, debug mask,
// real-time setting). Safe to call more than once.
int OSAL_start();
// Stops the layer's own threads (top of second, timer service) waiting up to
// waitMs, flushes the debug log and closes the registry.
int OSAL_stop(uint32_t waitMs);

// Tells the launcher that start-up reached it: recorded as a line
// "started <n>" in ROOT/dev/launcher/started.log.
int OSAL_signalStarted(long number);

// CPU time from /proc/stat in milliseconds: answers the idle time (idle +
// iowait of all CPUs), stores the total of all fields through total.
uint64_t OSAL_getIdleTime64(uint64_t* total);
uint32_t OSAL_getIdleTime(uint32_t* total);   // the same, low 32 bits

// Memory from /proc/meminfo in bytes (MemAvailable, MemTotal); 0 on failure.
// The knob ROOT/dev/system/memavailable (bytes) stands for the available
// figure when it is there.
uint64_t OSAL_getAvailablePhysicalMem();
uint64_t OSAL_getTotalPhysicalMem();

// Board feature bytes: knob ROOT/dev/board/features (hex bytes separated by
// blanks, feature 1 first); missing bytes are 0. Answers the count stored.
uint32_t OSAL_getSystemFeatures(uint8_t* out, uint32_t count);

// The board's memory division: store pages, RAM pages and the page size,
// from the knob ROOT/dev/system/memory_division (three words); OSAL_ERROR
// when it is missing. A set rewrites the store pages there and records a
// line in ROOT/dev/system/system.log; nothing else changes.
int OSAL_getSystemMemoryDivision(uint32_t* storePages, uint32_t* ramPages, uint32_t* pageSize);
int OSAL_setSystemMemoryDivision(uint32_t storePages);
// RAM file space: kept in ROOT/dev/system/ramfilespace and recorded.
int OSAL_setRamFileSpace(uint32_t value);

// A new random UUID text (36 characters and NUL).
int OSAL_getUuid(char out[37]);

// A clean reboot mark: recorded in ROOT/dev/system/cleanreboot.log.
int OSAL_setCleanRebootFlag();
// The CPU monitor found a thread that keeps the CPU busy; recorded in
// ROOT/dev/system/spinner.log.
int OSAL_spinnerThreadDetected(const char* threadName);

// A setting of a workstation run from the environment (null when it is not
// set), for the few knobs the device itself does not have.
const char* OSAL_getSetting(const char* name);
