// Start and stop of the layer, launcher signal, CPU, memory, board figures.
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "osal/osal.h"
#include "osal/osal_internal.h"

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

uint64_t OSAL_getIdleTime64(uint64_t* total) {
  if (total) *total = 0;
  std::ifstream f("/proc/stat");
  std::string cpu;
  if (!(f >> cpu) || cpu != "cpu") return 0;
  unsigned long long v[10] = {0};
  uint64_t sum = 0;
  for (int i = 0; i < 10 && (f >> v[i]); ++i) sum += v[i];
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto ms = [&](unsigned long long t) { return static_cast<uint64_t>(t * 1000.0 / hz); };
  // guest times are already counted in user time
  sum -= v[8] + v[9];
  if (total) *total = ms(sum);
  return ms(v[3] + v[4]);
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

uint64_t OSAL_getAvailablePhysicalMem() { return meminfo("MemAvailable:"); }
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
  std::random_device rd;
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

const char* OSAL_getSetting(const char* name) {
  return name != nullptr ? std::getenv(name) : nullptr;
}
