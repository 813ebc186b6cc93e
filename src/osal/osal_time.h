// Clocks of the device.
//
// Tick: a wrapping u32 count of milliseconds (OSAL_get_time_ms) and a 64-bit
// monotonic count, both from the host's monotonic clock (ms since boot).
//
// Device clock: the device's local time is the host's wall clock (UTC, no
// time zone handling) plus an offset kept by the process. OSAL_setLocalTime
// changes only that offset; the host clock is never set. The offset is
// persisted in ROOT/dev/clock/offset (signed milliseconds, text), read on
// first use after a root change, so a restart on the same root keeps the
// device time. Tests replace the host wall clock with OSAL_setWallClock.
#pragma once

#include <cstdint>

// Broken-down time in the C library's convention.
struct OSAL_DateTime {
  int32_t year;        // years since 1900
  int32_t month;       // 0..11
  int32_t day;         // 1..31
  int32_t hour;        // 0..23
  int32_t minute;      // 0..59
  int32_t second;      // 0..60
  int32_t weekday;     // 0 = Sunday (ignored by OSAL_setLocalTime)
  int32_t nanosecond;  // 0..999999999 (ignored by OSAL_setLocalTime)
};

// Monotonic milliseconds, wrapping at 2^32.
uint32_t OSAL_get_time_ms();
// Monotonic milliseconds, 64 bits, never wraps.
uint64_t OSAL_get_time_ms64();
// Monotonic milliseconds at the clock tick's resolution (some ms), cheaper
// than OSAL_get_time_ms: for checks that want only about a second.
uint64_t OSAL_get_coarse_ms64();
// Milliseconds elapsed since a value of OSAL_get_time_ms (wrapping).
uint32_t OSAL_DeltaTime(uint32_t startMs);
// Sleeps; 0 yields the processor.
void OSAL_sleep(uint32_t ms);

// Device local time (host time + offset).
int OSAL_getLocalTime(OSAL_DateTime* out);
// Sets the device local time: only the process's offset changes (and is
// persisted under the root). Fields are validated (month 0..11, day 1..31,
// hour 0..23, minute 0..59, second 0..60, year 70..199); OSAL_ERR_INVAL else.
int OSAL_setLocalTime(const OSAL_DateTime* in);
// The device's system time; the device has no time zone, so it equals the
// local time.
int OSAL_getSystemTime(OSAL_DateTime* out);

// Device local time as milliseconds since 1970 (local, no zone).
int64_t OSAL_getLocalEpochMs();
// Sets the device local time from seconds since 1970 (offset only).
int OSAL_setLocalEpochSeconds(int64_t seconds);
// Converts between seconds since 1970 and the broken-down form (no zone).
void OSAL_epochToDateTime(int64_t seconds, OSAL_DateTime* out);
int64_t OSAL_dateTimeToEpoch(const OSAL_DateTime* in);

// Test seam: replaces the host wall clock. The function answers nanoseconds
// since 1970; nullptr restores the real clock.
using OSAL_WallClockFn = int64_t (*)();
void OSAL_setWallClock(OSAL_WallClockFn fn);
// Host wall clock in nanoseconds since 1970 (through the seam).
int64_t OSAL_hostWallClockNs();
// Test seam of the simulated top of second (device type 22): while on, it
// also fires as soon as the device clock's second changes, so a test that
// steps a fake wall clock (OSAL_setWallClock) steps every thread that waits
// for the top of second; between steps it fires as before, one real second
// after the last.
void OSAL_tosFollowClock(bool on);
