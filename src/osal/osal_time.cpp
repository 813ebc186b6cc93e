// Ticks, sleep and the device clock (host wall clock + process offset).
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "osal/osal_internal.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"

namespace {

// Supplies monotonic ticks and a device clock made of the host wall clock plus a signed
// millisecond offset. Reading the device time adds the offset; setting it stores a new offset in
// memory and in a file under the root. The offset is loaded on first use and guarded, with its
// loaded flag, by clockLock. Replacing the wall clock function changes the device time but not the
// ticks.
std::atomic<OSAL_WallClockFn> g_wallClock{nullptr};

std::mutex& clockLock() {
  static std::mutex m;
  return m;
}
bool g_offsetLoaded = false;
int64_t g_offsetMs = 0;

const char* kOffsetFile = "clock/offset";

int64_t offsetMs() {
  std::lock_guard<std::mutex> g(clockLock());
  if (!g_offsetLoaded) {
    // Set before the read, so a missing file or one without a number means offset 0 and is not
    // tried again until the root changes.
    g_offsetLoaded = true;
    g_offsetMs = 0;
    std::string text;
    if (osal::readTextFile(OSAL_devPath(kOffsetFile), &text)) {
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (end != text.c_str()) g_offsetMs = v;
    }
  }
  return g_offsetMs;
}

void storeOffset(int64_t ms) {
  std::lock_guard<std::mutex> g(clockLock());
  g_offsetLoaded = true;
  g_offsetMs = ms;
  osal::writeTextFileAtomic(OSAL_devPath(kOffsetFile), std::to_string(ms) + "\n");
}

}  // namespace

// Drops only the cached value; the next use reads the file under the new root.
void osal::clockRootChanged() {
  std::lock_guard<std::mutex> g(clockLock());
  g_offsetLoaded = false;
}

uint64_t OSAL_get_time_ms64() { return osal::nowMs(); }

uint64_t OSAL_get_coarse_ms64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
uint32_t OSAL_get_time_ms() { return static_cast<uint32_t>(osal::nowMs()); }
// Unsigned subtraction stays right across the wrap: start 4294967290 and now 10 give 16.
uint32_t OSAL_DeltaTime(uint32_t startMs) { return OSAL_get_time_ms() - startMs; }

void OSAL_sleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void OSAL_setWallClock(OSAL_WallClockFn fn) { g_wallClock = fn; }

int64_t OSAL_hostWallClockNs() {
  if (OSAL_WallClockFn f = g_wallClock.load()) return f();
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void OSAL_epochToDateTime(int64_t seconds, OSAL_DateTime* out) {
  if (!out) return;
  time_t t = static_cast<time_t>(seconds);
  tm b{};
  gmtime_r(&t, &b);
  out->year = b.tm_year;
  out->month = b.tm_mon;
  out->day = b.tm_mday;
  out->hour = b.tm_hour;
  out->minute = b.tm_min;
  out->second = b.tm_sec;
  out->weekday = b.tm_wday;
  out->nanosecond = 0;
}

// timegm brings fields beyond their range back into it, so 31 April becomes 1 May. The weekday is
// not used.
int64_t OSAL_dateTimeToEpoch(const OSAL_DateTime* in) {
  if (!in) return 0;
  tm b{};
  b.tm_year = in->year;
  b.tm_mon = in->month;
  b.tm_mday = in->day;
  b.tm_hour = in->hour;
  b.tm_min = in->minute;
  b.tm_sec = in->second;
  return static_cast<int64_t>(timegm(&b));
}

int64_t OSAL_getLocalEpochMs() {
  int64_t ns = OSAL_hostWallClockNs();
  int64_t ms = ns / 1000000;
  return ms + offsetMs();
}

int OSAL_getLocalTime(OSAL_DateTime* out) {
  if (!out) return OSAL_ERR_INVAL;
  int64_t ns = OSAL_hostWallClockNs() + offsetMs() * 1000000LL;
  int64_t s = ns / 1000000000LL;
  int64_t rem = ns % 1000000000LL;
  // Division rounds toward zero, so times before 1970 leave a negative rest. For -1 ns, s is 0 and
  // rem -1, corrected to second -1 and 999999999 ns.
  if (rem < 0) {
    rem += 1000000000LL;
    --s;
  }
  OSAL_epochToDateTime(s, out);
  out->nanosecond = static_cast<int32_t>(rem);
  return OSAL_OK;
}

int OSAL_getSystemTime(OSAL_DateTime* out) { return OSAL_getLocalTime(out); }

int OSAL_setLocalEpochSeconds(int64_t seconds) {
  int64_t hostMs = OSAL_hostWallClockNs() / 1000000;
  // With the host at 900250 ms, setting second 1000 stores 99750, so the device clock reads
  // exactly 1000.000 s at that moment.
  storeOffset(seconds * 1000 - hostMs);
  return OSAL_OK;
}

int OSAL_setLocalTime(const OSAL_DateTime* in) {
  if (!in) return OSAL_ERR_INVAL;
  // The year range 70 to 199 stands for 1970 to 2099.
  if (in->month < 0 || in->month > 11 || in->day < 1 || in->day > 31 || in->hour < 0 ||
      in->hour > 23 || in->minute < 0 || in->minute > 59 || in->second < 0 || in->second > 60 ||
      in->year < 70 || in->year > 199)
    return OSAL_ERR_INVAL;
  return OSAL_setLocalEpochSeconds(OSAL_dateTimeToEpoch(in));
}
