// Device type 22, top of second: while started, a thread sets every event
// created with the top-of-second flag at each second boundary of the device
// clock.
//   code 82 start, 83 stop, 90 answers the RTC status (knob
//   ROOT/dev/tos/rtc_status, default 0), 80 gives 8 x u32 statistics
//   {ticks, late ticks, last latency ms, max latency ms, starts, rtc status,
//   0, 0}, 88 clears them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "osal/devices/dev_common.h"
#include "osal/osal_internal.h"
#include "osal/osal_time.h"

namespace osal {
namespace {

struct Tos {
  std::mutex m;
  std::condition_variable cv;
  std::thread thread;
  bool running = false;
  bool stop = false;
  uint32_t stats[8] = {0};
};
Tos& tos() {
  static Tos t;
  return t;
}

std::atomic<bool> g_followClock{false};

int64_t secondOf(int64_t ms) { return ms >= 0 ? ms / 1000 : (ms - 999) / 1000; }

// Waits wait ms, or (following the device clock) until its second changes;
// true when the device stops.
bool waitTick(Tos& t, std::unique_lock<std::mutex>& lk, int64_t nowMs, int64_t wait) {
  if (!g_followClock.load())
    return t.cv.wait_for(lk, std::chrono::milliseconds(wait), [&] { return t.stop; });
  const int64_t second = secondOf(nowMs);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  while (std::chrono::steady_clock::now() < until) {
    if (t.cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return t.stop; })) return true;
    if (secondOf(OSAL_getLocalEpochMs()) != second) return false;
  }
  return false;
}

void tosLoop() {
  Tos& t = tos();
  std::unique_lock<std::mutex> lk(t.m);
  pthread_setname_np(pthread_self(), "TopOfSecond");
  while (!t.stop) {
    int64_t ms = OSAL_getLocalEpochMs();
    int64_t wait = 1000 - (ms % 1000 + 1000) % 1000;
    if (wait <= 0 || wait > 1000) wait = 1000;
    if (waitTick(t, lk, ms, wait)) break;
    int64_t late = (OSAL_getLocalEpochMs() % 1000 + 1000) % 1000;
    if (late > 500) late = 0;  // woke a little early: treat as on time
    // Count the tick before waking anyone, so a woken reader sees it.
    ++t.stats[0];
    if (late > 50) ++t.stats[1];
    t.stats[2] = static_cast<uint32_t>(late);
    if (t.stats[2] > t.stats[3]) t.stats[3] = t.stats[2];
    lk.unlock();
    {
      std::lock_guard<std::mutex> g(bigLock());
      tosSignalAll();
    }
    lk.lock();
  }
}

void startTos() {
  Tos& t = tos();
  std::lock_guard<std::mutex> g(t.m);
  if (t.running) return;
  if (t.thread.joinable()) return;  // stopping: the joiner finishes
  t.stop = false;
  t.running = true;
  ++t.stats[4];
  t.thread = std::thread(tosLoop);
}

class TosDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen,
            uint32_t* ret) override {
    switch (code) {
      case OSAL_IOCTL_TOS_START:
        startTos();
        return OSAL_OK;
      case OSAL_IOCTL_TOS_STOP:
        stopTos(2000);
        return OSAL_OK;
      case OSAL_IOCTL_TOS_RTC_STATUS:
        return static_cast<int>(OSAL_devKnobInt("tos/rtc_status", 0));
      case OSAL_IOCTL_TOS_STATISTICS: {
        if (!out || outLen < 32) return OSAL_ERR_INVAL;
        Tos& t = tos();
        std::lock_guard<std::mutex> g(t.m);
        t.stats[5] = static_cast<uint32_t>(OSAL_devKnobInt("tos/rtc_status", 0));
        auto* o = static_cast<uint8_t*>(out);
        for (int i = 0; i < 8; ++i)
          for (int b = 0; b < 4; ++b) o[i * 4 + b] = static_cast<uint8_t>(t.stats[i] >> (8 * b));
        if (ret) *ret = 32;
        return OSAL_OK;
      }
      case OSAL_IOCTL_TOS_RESET_STATISTIC: {
        Tos& t = tos();
        std::lock_guard<std::mutex> g(t.m);
        for (uint32_t& s : t.stats) s = 0;
        return OSAL_OK;
      }
      default:
        return OSAL_ERROR;
    }
  }
};

}  // namespace

void stopTos(uint32_t) {
  Tos& t = tos();
  std::thread th;
  {
    std::lock_guard<std::mutex> g(t.m);
    if (!t.thread.joinable()) {
      t.running = false;
      return;
    }
    t.stop = true;
    t.running = false;
    th = std::move(t.thread);
  }
  t.cv.notify_all();
  if (th.get_id() == std::this_thread::get_id()) th.detach();
  else th.join();
}

std::unique_ptr<OSAL_Device> makeTosDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<TosDevice>();
}

}  // namespace osal

void OSAL_tosFollowClock(bool on) { osal::g_followClock.store(on); }
