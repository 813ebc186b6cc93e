// Inner working of the platform objects; not for use outside src/osal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "osal/osal_types.h"

namespace osal {

// One lock guards the state of every waitable object, so a multi-object
// wait can test and take several objects atomically. Each waiting thread
// has its own condition variable, so a signal wakes only the threads
// waiting on that object.
std::mutex& bigLock();

struct Waiter {
  std::condition_variable cv;
  int32_t tid = 0;
  std::vector<const OSAL_object*> pulsed;  // events pulsed for this waiter
  bool pulsedBy(const OSAL_object* o) const;
  void clearPulse(const OSAL_object* o);
};

enum class Kind : uint32_t {
  Mutex = 1, Event, Mailbox, Timer, TimerContext, Thread, Device, Notify, WaitFd,
};

constexpr uint32_t kMagic = 0x51584F53u;  // "QXOS"

struct TimerContextObj;

}  // namespace osal

struct OSAL_object {
  explicit OSAL_object(osal::Kind k);
  virtual ~OSAL_object();
  OSAL_object(const OSAL_object&) = delete;
  OSAL_object& operator=(const OSAL_object&) = delete;

  // All under bigLock().
  virtual bool ready(const osal::Waiter& w) const { (void)w; return false; }
  virtual void acquire(osal::Waiter& w) { (void)w; }
  // A descriptor the wait polls for input (-1: none); a second one that
  // also ends the wait (abort), -1 when none.
  virtual int pollFd() const { return -1; }
  virtual int pollFd2() const { return -1; }
  virtual osal::TimerContextObj* timerContext() { return nullptr; }

  void notifyAll();  // under bigLock()

  uint32_t magic = osal::kMagic;
  osal::Kind kind;
  std::vector<osal::Waiter*> waiters;
};

namespace osal {

// Registers a live object / removes it; isLive tests a handle (under bigLock).
void registerObject(OSAL_object* o);
void unregisterObject(OSAL_object* o);
bool isLive(const OSAL_object* o);

// Checked cast under bigLock(): null when the handle is not a live object of
// that kind.
template <class T>
T* as(OSAL_HANDLE h, Kind k) {
  if (!h || !isLive(h) || h->kind != k) return nullptr;
  return static_cast<T*>(h);
}

// Waits with bigLock() held by lk.
int waitLocked(std::unique_lock<std::mutex>& lk, OSAL_HANDLE const* objects, uint32_t count,
               bool waitAll, uint32_t timeoutMs);

// Monotonic milliseconds (64 bit).
uint64_t nowMs();

// Events flagged top-of-second (under bigLock()).
void tosSignalAll();

// Timer context service, implemented in osal_timer.cpp.
struct TimerObj;
uint64_t timerContextNextDue(TimerContextObj* c);  // under bigLock(); UINT64_MAX none
// Runs due callbacks; lk is released while a callback runs.
void timerContextRun(TimerContextObj* c, std::unique_lock<std::mutex>& lk);
void stopDefaultTimerContext(uint32_t waitMs);
void stopTos(uint32_t waitMs);

// Per-root state hooks: called when the root changes or at OSAL_stop.
void rootChanged();
void clockRootChanged();
void processRootChanged();
void regRootChanged();
void watchdogRootChanged();

// Thread helpers.
int32_t currentTid();

// Waitable object around a descriptor (serial lines, inotify).
struct FdWaitObj : OSAL_object {
  FdWaitObj() : OSAL_object(Kind::WaitFd) {}
  int fd = -1;
  int abortFd = -1;
  bool ready(const Waiter&) const override;
  int pollFd() const override { return fd; }
  int pollFd2() const override { return abortFd; }
};

// Small text helpers.
std::string trim(const std::string& s);
std::string lower(std::string s);
bool readTextFile(const std::string& path, std::string* out);
bool writeTextFileAtomic(const std::string& path, const std::string& text);
bool appendTextFile(const std::string& path, const std::string& text);

// A record the board keeps in battery-backed RAM or its clock, simulated as
// a file written in place: it stays open, and each write puts the new bytes
// at its start and cuts what lies past them (no new file each time). A file
// replaced or removed behind the writer's back, or another path (a new
// root), is opened again. What a restart reads is the last write.
class InPlaceRecord {
 public:
  bool write(const std::string& path, const std::string& bytes);

 private:
  std::mutex m_;
  std::string path_;
  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace osal
