// Start and stop of the layer, launcher signal, CPU, memory, board figures.
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "osal/osal.h"
#include "osal/osal_internal.h"
#include "osal/osal_netdev.h"

void osalDebugInitFromEnv();

void osal::rootChanged() {
  clockRootChanged();
  processRootChanged();
  regRootChanged();
  watchdogRootChanged();
}

int OSAL_start() {
  OSAL_rootFromArgs(nullptr, nullptr);  // reads QX_ROOT when no root was set
  osalDebugInitFromEnv();
  OSAL_realtimeEnabled();
  // Load the unwinder now, so the crash handler's backtrace allocates nothing.
  void* frames[2];
  ::backtrace(frames, 2);
  return OSAL_OK;
}

int OSAL_stop(uint32_t waitMs) {
  osal::stopTos(waitMs);
  osal::stopDefaultTimerContext(waitMs);
  OSAL_regShutdown();
  return OSAL_OK;
}

int OSAL_signalStarted(long number) {
  return OSAL_devRecord("launcher/started.log", ("started " + std::to_string(number)).c_str())
             ? OSAL_OK
             : OSAL_ERR_IO;
}

// The host's idle time over all its CPUs, from /proc/uptime: kept open and
// read from its start each time (the monitor asks every second, and
// /proc/stat costs the kernel a pass over every CPU's and interrupt's
// counters). Total: the uptime on every CPU.
static uint64_t procIdleTime(uint64_t* total) {
  if (total) *total = 0;
  static const int fd = ::open("/proc/uptime", O_RDONLY | O_CLOEXEC);
  static const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  const double up = std::strtod(text, &end);
  if (end == text) return 0;
  const double idle = std::strtod(end, nullptr);
  const double all = up * static_cast<double>(cpus > 0 ? cpus : 1);
  if (total) *total = static_cast<uint64_t>(all * 1000.0);
  return static_cast<uint64_t>((idle < all ? idle : all) * 1000.0);
}

// With the knob ROOT/dev/cpu/load (percent busy) the times go on from the
// host's at the first read with the knob: the total follows the steady
// clock and the idle time grows by the rest of the load (all of it once
// the knob is gone, until the root changes).
uint64_t OSAL_getIdleTime64(uint64_t* total) {
  static std::mutex m;
  static bool simulated = false;
  static uint64_t simTotal = 0, lastMs = 0;
  static double simIdle = 0.0;
  static std::string simRoot;
  std::string text;
  const bool knob = OSAL_devKnob("cpu/load", &text);
  {
    std::lock_guard<std::mutex> g(m);
    // A new root is a new board.
    if (simulated && simRoot != OSAL_getRoot()) simulated = false;
    if (!knob && !simulated) return procIdleTime(total);
  }
  char* end = nullptr;
  const long load = std::strtol(text.c_str(), &end, 10);
  const double busy = (end == text.c_str() || load < 0) ? 0.0 : (load > 100 ? 1.0 : load / 100.0);
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
  std::lock_guard<std::mutex> g(m);
  if (!simulated) {
    uint64_t t = 0;
    simIdle = static_cast<double>(procIdleTime(&t));
    simTotal = t;
    lastMs = now;
    simRoot = OSAL_getRoot();
    simulated = true;
  }
  const uint64_t delta = now - lastMs;
  lastMs = now;
  simTotal += delta;
  simIdle += static_cast<double>(delta) * (1.0 - busy);
  if (total) *total = simTotal;
  return static_cast<uint64_t>(simIdle);
}

uint32_t OSAL_getIdleTime(uint32_t* total) {
  uint64_t t = 0;
  uint64_t idle = OSAL_getIdleTime64(&t);
  if (total) *total = static_cast<uint32_t>(t);
  return static_cast<uint32_t>(idle);
}

static uint64_t meminfo(const char* key) {
  std::ifstream f("/proc/meminfo");
  std::string k;
  unsigned long long v;
  std::string unit;
  while (f >> k >> v) {
    std::getline(f, unit);
    if (k == key) return static_cast<uint64_t>(v) * 1024u;
  }
  return 0;
}

uint64_t OSAL_getAvailablePhysicalMem() {
  std::string text;
  uint64_t v = 0;
  size_t n = 0;
  if (OSAL_devKnob("system/memavailable", &text) && OSAL_parseWordList(text, &v, 1, &n) && n == 1) return v;
  return meminfo("MemAvailable:");
}

int OSAL_getSystemMemoryDivision(uint32_t* storePages, uint32_t* ramPages, uint32_t* pageSize) {
  std::string text;
  uint64_t w[3] = {};
  size_t n = 0;
  if (!OSAL_devKnob("system/memory_division", &text) || !OSAL_parseWordList(text, w, 3, &n) || n != 3)
    return OSAL_ERROR;
  for (uint64_t v : w)
    if (v > 0xFFFFFFFFu) return OSAL_ERROR;
  if (storePages) *storePages = static_cast<uint32_t>(w[0]);
  if (ramPages) *ramPages = static_cast<uint32_t>(w[1]);
  if (pageSize) *pageSize = static_cast<uint32_t>(w[2]);
  return OSAL_OK;
}

int OSAL_setSystemMemoryDivision(uint32_t storePages) {
  uint32_t ram = 0, page = 0;
  if (OSAL_getSystemMemoryDivision(nullptr, &ram, &page) != OSAL_OK) return OSAL_ERROR;
  const std::string text = std::to_string(storePages) + " " + std::to_string(ram) + " " + std::to_string(page);
  if (!OSAL_devWriteFile("system/memory_division", text + "\n")) return OSAL_ERR_IO;
  OSAL_devRecord("system/system.log", ("memory division " + std::to_string(storePages)).c_str());
  return OSAL_OK;
}

int OSAL_setRamFileSpace(uint32_t value) {
  if (!OSAL_devWriteFile("system/ramfilespace", std::to_string(value) + "\n")) return OSAL_ERR_IO;
  OSAL_devRecord("system/system.log", ("RAM file space " + std::to_string(value)).c_str());
  return OSAL_OK;
}
uint64_t OSAL_getTotalPhysicalMem() { return meminfo("MemTotal:"); }

uint32_t OSAL_getSystemFeatures(uint8_t* out, uint32_t count) {
  if (!out) return 0;
  std::memset(out, 0, count);
  std::string text;
  if (!OSAL_devKnob("board/features", &text)) return 0;
  std::istringstream in(text);
  std::string item;
  uint32_t n = 0;
  while (n < count && in >> item) out[n++] = static_cast<uint8_t>(std::strtoul(item.c_str(), nullptr, 16));
  return n;
}

int OSAL_getUuid(char out[37]) {
  if (!out) return OSAL_ERR_INVAL;
  // Opened once per thread: the data collector makes thousands at a time.
  thread_local std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    std::memcpy(b + i, &r, 4);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return OSAL_OK;
}

int OSAL_setCleanRebootFlag() {
  return OSAL_devRecord("system/cleanreboot.log", "clean reboot flag") ? OSAL_OK : OSAL_ERR_IO;
}

int OSAL_spinnerThreadDetected(const char* threadName) {
  const std::string line = std::string("spinner thread ") + (threadName != nullptr ? threadName : "");
  return OSAL_devRecord("system/spinner.log", line.c_str()) ? OSAL_OK : OSAL_ERR_IO;
}

const char* OSAL_getSetting(const char* name) {
  return name != nullptr ? std::getenv(name) : nullptr;
}
