// Process-wide run state, in one place.
//
// Bytes that any thread (and the termination-signal handler) may read or
// write; atomics keep them race-free and lock-free, so the handler may set
// StopRequested safely.
#pragma once

#include <atomic>
#include <cstdint>

// Set by the SIGINT/SIGTERM handler; the main loop shuts down on it.
extern std::atomic<uint8_t> StopRequested;
// Set by the shutdown once every app was told to stop; every thread loop
// and WaitTOS end on it.
extern std::atomic<uint8_t> AppExiting;
// Apps and protocols start their threads only while this is set (the app
// manager's constructor stores its argument here).
extern std::atomic<uint8_t> AppThreadsEnabled;
// 1 once StartupComplete released every app.
extern std::atomic<uint8_t> StartupDone;
// 1 when the data tree was restored from the cold store at this start.
extern std::atomic<uint8_t> ColdStartFlag;
// Set by the System app while the device sleeps; WaitTOS in mode 0 then
// waits for the wake event instead of the top of second.
extern std::atomic<uint8_t> SleepModeActive;

static_assert(std::atomic<uint8_t>::is_always_lock_free, "flags must be safe to set from a signal handler");
