// Device type 26, the start-up watchdog. It never resets anything: it
// records. ROOT/dev/watchdog/watchdog.log gets "timeout <ms>", "start",
// "disarm" lines; ROOT/dev/watchdog/state holds the current state and the
// number of serves (code 482 while running).
#include <mutex>

#include "osal/devices/dev_common.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

struct WatchdogState {
  std::mutex m;
  uint32_t timeoutMs = 0;
  bool running = false;
  uint64_t serves = 0;
};
WatchdogState& state() {
  static WatchdogState s;
  return s;
}

// Rewritten at every serve (each second): in place.
void writeState(const WatchdogState& s) {
  static auto* record = new InPlaceRecord;  // never destroyed: served up to the exit
  record->write(OSAL_devPath("watchdog/state"), "running=" + std::to_string(s.running ? 1 : 0) +
                                                    "\ntimeout=" + std::to_string(s.timeoutMs) +
                                                    "\nserves=" + std::to_string(s.serves) + "\n");
}

class WatchdogDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void*, uint32_t, uint32_t*) override {
    WatchdogState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    switch (code) {
      case OSAL_IOCTL_WDT_SET_TIMEOUT: {
        uint32_t ms;
        if (!readU32(in, inLen, &ms)) return OSAL_ERR_INVAL;
        s.timeoutMs = ms;
        OSAL_devRecord("watchdog/watchdog.log", ("timeout " + std::to_string(ms)).c_str());
        writeState(s);
        return OSAL_OK;
      }
      case OSAL_IOCTL_WDT_DISARM:
        s.running = false;
        OSAL_devRecord("watchdog/watchdog.log", "disarm");
        writeState(s);
        return OSAL_OK;
      case OSAL_IOCTL_WDT_START:
        if (!s.running) {
          s.running = true;
          OSAL_devRecord("watchdog/watchdog.log", "start");
        } else {
          ++s.serves;
        }
        writeState(s);
        return OSAL_OK;
      default:
        return OSAL_ERROR;
    }
  }
};

}  // namespace

// A new root is a new board: the watchdog starts disarmed.
void watchdogRootChanged() {
  WatchdogState& s = state();
  std::lock_guard<std::mutex> g(s.m);
  s.timeoutMs = 0;
  s.running = false;
  s.serves = 0;
}

std::unique_ptr<OSAL_Device> makeWatchdogDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<WatchdogDevice>();
}

}  // namespace osal
