// One-shot timers and timer contexts.
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "osal/osal_internal.h"
#include "osal/osal_sync.h"

namespace osal {

// Fires one-shot timers by setting an event or calling a function. A timer belongs to a context,
// whose due timers are run by its own service thread or by whoever calls
// OSAL_timerContext_dispatch; a null context means a shared default one, made on demand. Timer and
// context state is guarded by bigLock, which is released while a callback runs. During that time
// runningOn marks the timer as busy, so that deletes from other threads wait and a delete from
// inside the callback is put off.
struct TimerObj : OSAL_object {
  TimerObj() : OSAL_object(Kind::Timer) {}
  TimerContextObj* ctx = nullptr;
  uint64_t due = 0;
  bool active = false;
  OSAL_TIMER_CALLBACK callback = nullptr;
  void* arg = nullptr;
  OSAL_EVENT event = nullptr;
  int32_t runningOn = 0;     // tid running the callback, 0 when idle
  bool deleteAfterRun = false;
};

struct TimerContextObj : OSAL_object {
  TimerContextObj() : OSAL_object(Kind::TimerContext) {}
  std::vector<TimerObj*> timers;
  std::thread service;
  bool stop = false;
  // Entered in the context's own waiter list, so that notifyAll on the context wakes the service
  // thread.
  Waiter serviceWaiter;
  TimerContextObj* timerContext() override { return this; }
};

// Signalled when a callback returns, for deletes that wait for it.
static std::condition_variable& callbackDone() {
  static auto* cv = new std::condition_variable;  // never destroyed
  return *cv;
}

// Needs bigLock held. UINT64_MAX means nothing is pending; a timer whose callback runs is left out
// even if it was restarted.
uint64_t timerContextNextDue(TimerContextObj* c) {
  uint64_t due = UINT64_MAX;
  for (TimerObj* t : c->timers)
    if (t->active && t->runningOn == 0) due = std::min(due, t->due);
  return due;
}

// Enter with lk locked; it is locked again on return, but the context may be gone by then. Each
// round runs the earliest due timer, and equal due times go in list order.
void timerContextRun(TimerContextObj* c, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    uint64_t now = nowMs();
    TimerObj* t = nullptr;
    for (TimerObj* x : c->timers)
      if (x->active && x->runningOn == 0 && x->due <= now && (!t || x->due < t->due)) t = x;
    if (!t) return;
    // Cleared before the callback, so that a restart from inside it sticks. The timer then fires
    // again only after this run, as runningOn keeps it from being picked.
    t->active = false;
    t->runningOn = currentTid();
    OSAL_TIMER_CALLBACK cb = t->callback;
    void* arg = t->arg;
    OSAL_EVENT ev = t->event;
    // Callback, argument and event were copied first, since callbacks may call timer functions
    // that take bigLock.
    lk.unlock();
    if (ev) OSAL_event_set(ev);
    if (cb) cb(arg, t);
    lk.lock();
    t->runningOn = 0;
    callbackDone().notify_all();
    // Still under the lock, so no waiting delete can step in between the wake-up and this check.
    if (t->deleteAfterRun) {
      // ctx is null when the context was deleted from this callback; its list is gone then.
      if (t->ctx) {
        auto& v = t->ctx->timers;
        v.erase(std::remove(v.begin(), v.end(), t), v.end());
      }
      unregisterObject(t);
      delete t;
    }
    if (!isLive(c)) return;
  }
}

static void serviceLoop(TimerContextObj* c) {
  std::unique_lock<std::mutex> lk(bigLock());
  c->serviceWaiter.tid = currentTid();
  c->waiters.push_back(&c->serviceWaiter);
  while (!c->stop) {
    uint64_t due = timerContextNextDue(c);
    uint64_t now = nowMs();
    if (due <= now) {
      timerContextRun(c, lk);
      continue;
    }
    // Either wait may end early, on a new or restarted timer, a stop or by chance; the loop then
    // works out the next due time afresh.
    if (due == UINT64_MAX) c->serviceWaiter.cv.wait(lk);
    else c->serviceWaiter.cv.wait_for(lk, std::chrono::milliseconds(due - now));
  }
  auto& v = c->waiters;
  v.erase(std::remove(v.begin(), v.end(), &c->serviceWaiter), v.end());
}

static TimerContextObj*& defaultContext() {
  static TimerContextObj* c = nullptr;
  return c;
}

void stopDefaultTimerContext(uint32_t) {
  TimerContextObj* c;
  {
    std::lock_guard<std::mutex> g(bigLock());
    c = defaultContext();
    // Detached under the lock first, so a later timer with a null context gets a new default
    // context.
    defaultContext() = nullptr;
  }
  if (c) OSAL_timerContext_delete(c);
}

}  // namespace osal

using namespace osal;

OSAL_TIMER_CONTEXT OSAL_timerContext_create(bool serviceThread) {
  auto* c = new TimerContextObj;
  registerObject(c);
  if (serviceThread) c->service = std::thread(serviceLoop, c);
  return c;
}

// Runs what is due on the calling thread and answers the milliseconds to the next timer: 40 when
// one is due in 40 ms, 0 when one is due already. A longer delay is capped just below
// OSAL_INFINITE, which is kept for no pending timer or a bad handle.
uint32_t OSAL_timerContext_dispatch(OSAL_TIMER_CONTEXT context) {
  std::unique_lock<std::mutex> lk(bigLock());
  auto* c = as<TimerContextObj>(context, Kind::TimerContext);
  if (!c) return OSAL_INFINITE;
  timerContextRun(c, lk);
  if (!isLive(c)) return OSAL_INFINITE;
  uint64_t due = timerContextNextDue(c);
  if (due == UINT64_MAX) return OSAL_INFINITE;
  uint64_t now = nowMs();
  return due <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(due - now, OSAL_INFINITE - 1));
}

int OSAL_timerContext_delete(OSAL_TIMER_CONTEXT context) {
  std::unique_lock<std::mutex> lk(bigLock());
  auto* c = as<TimerContextObj>(context, Kind::TimerContext);
  if (!c) return OSAL_ERR_BADF;
  if (c->service.joinable()) {
    c->stop = true;
    c->serviceWaiter.cv.notify_one();
    // The service thread needs bigLock to see stop and leave, so joining with the lock held would
    // hang.
    lk.unlock();
    c->service.join();
    lk.lock();
  }
  // Wait for callbacks running on other threads.
  int32_t self = currentTid();
  // Callbacks on this very thread are left out: they cannot return before this call does.
  callbackDone().wait(lk, [&] {
    for (TimerObj* t : c->timers)
      if (t->runningOn && t->runningOn != self) return false;
    return true;
  });
  for (TimerObj* t : c->timers) {
    if (t->runningOn) {  // our own callback deletes the context: free later
      t->deleteAfterRun = true;
      t->ctx = nullptr;
      continue;
    }
    unregisterObject(t);
    delete t;
  }
  c->timers.clear();
  unregisterObject(c);
  delete c;
  return OSAL_OK;
}

static OSAL_TIMER createTimer(OSAL_TIMER_CONTEXT context, uint32_t delayMs,
                              OSAL_TIMER_CALLBACK cb, void* arg, OSAL_EVENT ev) {
  if (!context) {
    bool make = false;
    {
      std::lock_guard<std::mutex> g(bigLock());
      // Only a first look. The context is created without the lock, so the pointer is tested again
      // before it is stored.
      make = defaultContext() == nullptr;
    }
    if (make) {
      OSAL_TIMER_CONTEXT c = OSAL_timerContext_create(true);
      std::lock_guard<std::mutex> g(bigLock());
      if (!defaultContext()) {
        defaultContext() = static_cast<TimerContextObj*>(c);
        c = nullptr;
      }
      if (c) {
        // another thread made it meanwhile
        bigLock().unlock();
        // The delete takes bigLock itself, so the mutex is released around it and locked again for
        // the guard to release at the end of the scope.
        OSAL_timerContext_delete(c);
        bigLock().lock();
      }
    }
    std::lock_guard<std::mutex> g(bigLock());
    context = defaultContext();
  }
  auto* t = new TimerObj;
  t->callback = cb;
  t->arg = arg;
  t->event = ev;
  registerObject(t);
  std::lock_guard<std::mutex> g(bigLock());
  auto* c = as<TimerContextObj>(context, Kind::TimerContext);
  if (!c) {
    unregisterObject(t);
    delete t;
    OSAL_setErrno(OSAL_ERR_BADF);
    return nullptr;
  }
  t->ctx = c;
  t->due = nowMs() + delayMs;
  t->active = true;
  c->timers.push_back(t);
  // Wakes the service thread, which may be sleeping toward a later due time or without limit.
  c->notifyAll();
  return t;
}

OSAL_TIMER OSAL_timer_create(OSAL_TIMER_CONTEXT context, uint32_t delayMs,
                             OSAL_TIMER_CALLBACK callback, void* arg) {
  return createTimer(context, delayMs, callback, arg, nullptr);
}

OSAL_TIMER OSAL_timer_createEvent(OSAL_TIMER_CONTEXT context, uint32_t delayMs, OSAL_EVENT event) {
  return createTimer(context, delayMs, nullptr, nullptr, event);
}

// Works in each state: a pending timer is moved, a fired or cancelled one is armed again, and one
// whose callback runs fires once more afterwards. The new time counts from now, not from the old
// due time.
int OSAL_timer_restart(OSAL_TIMER timer, uint32_t delayMs) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* t = as<TimerObj>(timer, Kind::Timer);
  if (!t || !t->ctx) return OSAL_ERR_BADF;
  t->due = nowMs() + delayMs;
  t->active = true;
  t->ctx->notifyAll();
  return OSAL_OK;
}

int OSAL_timer_extend(OSAL_TIMER timer, uint32_t delayMs) { return OSAL_timer_restart(timer, delayMs); }

// Does not wait for a callback that is already running, and the timer can still be restarted.
int OSAL_timer_cancel(OSAL_TIMER timer) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* t = as<TimerObj>(timer, Kind::Timer);
  if (!t) return OSAL_ERR_BADF;
  t->active = false;
  return OSAL_OK;
}

bool OSAL_timer_isActive(OSAL_TIMER timer) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* t = as<TimerObj>(timer, Kind::Timer);
  return t && t->active;
}

int OSAL_timer_delete(OSAL_TIMER timer) {
  std::unique_lock<std::mutex> lk(bigLock());
  auto* t = as<TimerObj>(timer, Kind::Timer);
  if (!t) return OSAL_ERR_BADF;
  t->active = false;
  int32_t self = currentTid();
  if (t->runningOn == self) {
    t->deleteAfterRun = true;  // freed when its callback returns
    return OSAL_OK;
  }
  // isLive is tested first because the timer may be freed during the wait, by its own callback or
  // with its context.
  callbackDone().wait(lk, [&] { return !isLive(t) || t->runningOn == 0; });
  if (!isLive(t)) return OSAL_OK;
  if (t->ctx) {
    auto& v = t->ctx->timers;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
  }
  unregisterObject(t);
  delete t;
  return OSAL_OK;
}
