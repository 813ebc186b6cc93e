// Object registry, multi-object waits, mutexes, events, mailboxes.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "osal/osal_internal.h"
#include "osal/osal_sync.h"
#include "osal/osal_thread.h"

namespace osal {

// Never destroyed: detached threads may still end (and free their objects)
// while the process runs its exit handlers.
std::mutex& bigLock() {
  static auto* m = new std::mutex;
  return *m;
}

static std::unordered_set<const OSAL_object*>& liveSet() {
  static auto* s = new std::unordered_set<const OSAL_object*>;
  return *s;
}

void registerObject(OSAL_object* o) {
  std::lock_guard<std::mutex> g(bigLock());
  liveSet().insert(o);
}
void unregisterObject(OSAL_object* o) {
  // caller holds bigLock()
  liveSet().erase(o);
  o->magic = 0;
  o->notifyAll();
}
bool isLive(const OSAL_object* o) { return o && liveSet().count(o) && o->magic == kMagic; }

bool Waiter::pulsedBy(const OSAL_object* o) const {
  return std::find(pulsed.begin(), pulsed.end(), o) != pulsed.end();
}
void Waiter::clearPulse(const OSAL_object* o) {
  pulsed.erase(std::remove(pulsed.begin(), pulsed.end(), o), pulsed.end());
}

// Milliseconds of the host's monotonic clock (since boot), as a board's tick.
uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

bool FdWaitObj::ready(const Waiter&) const {
  if (fd < 0) return false;
  pollfd p[2] = {{fd, POLLIN, 0}, {abortFd, POLLIN, 0}};
  int n = ::poll(p, abortFd >= 0 ? 2 : 1, 0);
  return n > 0 && ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) ||
                   (abortFd >= 0 && (p[1].revents & POLLIN)));
}

// A mutex is taken and released without bigLock() while that needs no
// wait: owner is changed by compare-and-swap, depth only by the owner.
// Waits go through bigLock() as for every object; a waiter raises
// `contended` before it tests the owner, and a release that frees the
// mutex looks at `contended` after it cleared the owner, so either the
// waiter sees the mutex free or the releaser wakes it.
//
// Mutex objects are never freed: a deleted one goes back to a pool and is
// reused by a later create. A pointer once found to be a mutex therefore
// stays one, and a thread keeps the handles it checked (t_knownMutex) to
// skip the registry lookup; `alive` tells a deleted mutex.
struct MutexObj : OSAL_object {
  MutexObj() : OSAL_object(Kind::Mutex) {}
  std::string name;
  std::atomic<int32_t> owner{0};
  std::atomic<uint32_t> depth{0};
  std::atomic<bool> alive{false};
  std::atomic<bool> contended{false};

  // Takes the mutex for tid when it is free or tid's already.
  bool tryTake(int32_t tid) {
    if (owner.load(std::memory_order_relaxed) == tid) {
      depth.store(depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return true;
    }
    int32_t expected = 0;
    if (!owner.compare_exchange_strong(expected, tid, std::memory_order_seq_cst))
      return false;
    depth.store(1, std::memory_order_relaxed);
    return true;
  }
  // Gives one hold back (by the owner); true when the mutex became free.
  bool give() {
    const uint32_t d = depth.load(std::memory_order_relaxed);
    if (d > 1) {
      depth.store(d - 1, std::memory_order_relaxed);
      return false;
    }
    depth.store(0, std::memory_order_relaxed);
    owner.store(0, std::memory_order_seq_cst);
    return true;
  }
  bool ready(const Waiter& w) const override {
    const int32_t o = owner.load(std::memory_order_seq_cst);
    return o == 0 || o == w.tid;
  }
  void acquire(Waiter& w) override { tryTake(w.tid); }
};

// ---- Wait -------------------------------------------------------------

int waitLocked(std::unique_lock<std::mutex>& lk, OSAL_HANDLE const* objects, uint32_t count,
               bool waitAll, uint32_t timeoutMs) {
  if (!objects || count == 0 || count > 64) return OSAL_WAIT_FAILED;
  for (uint32_t i = 0; i < count; ++i)
    if (!isLive(objects[i])) return OSAL_WAIT_FAILED;

  Waiter w;
  w.tid = currentTid();
  bool hasFd = false;
  for (uint32_t i = 0; i < count; ++i) {
    objects[i]->waiters.push_back(&w);
    if (objects[i]->kind == Kind::Mutex)
      static_cast<MutexObj*>(objects[i])->contended.store(true, std::memory_order_seq_cst);
    if (objects[i]->pollFd() >= 0) hasFd = true;
  }
  auto unregister = [&] {
    for (uint32_t i = 0; i < count; ++i) {
      if (!isLive(objects[i])) continue;
      auto& v = objects[i]->waiters;
      v.erase(std::remove(v.begin(), v.end(), &w), v.end());
    }
  };
  const uint64_t start = nowMs();
  const uint64_t deadline = timeoutMs == OSAL_INFINITE ? UINT64_MAX : start + timeoutMs;
  int result = OSAL_WAIT_TIMEOUT;
  for (;;) {
    bool dead = false;
    for (uint32_t i = 0; i < count; ++i)
      if (!isLive(objects[i])) dead = true;
    if (dead) { result = OSAL_WAIT_FAILED; break; }

    // Mutexes may be taken by other threads without bigLock(): they are
    // taken here by compare-and-swap, not tested first and taken later.
    if (waitAll) {
      bool all = true;
      for (uint32_t i = 0; i < count && all; ++i)
        if (!objects[i]->timerContext() && !objects[i]->ready(w)) all = false;
      uint32_t taken = 0;
      if (all) {
        for (; taken < count; ++taken) {
          if (objects[taken]->kind != Kind::Mutex) continue;
          if (!static_cast<MutexObj*>(objects[taken])->tryTake(w.tid)) { all = false; break; }
        }
      }
      if (all) {
        for (uint32_t i = 0; i < count; ++i)
          if (objects[i]->kind != Kind::Mutex) objects[i]->acquire(w);
        result = OSAL_WAIT_OBJECT_0;
        break;
      }
      for (uint32_t i = 0; i < taken; ++i) {
        if (objects[i]->kind != Kind::Mutex) continue;
        if (static_cast<MutexObj*>(objects[i])->give()) objects[i]->notifyAll();
      }
    } else {
      int hit = -1;
      for (uint32_t i = 0; i < count; ++i) {
        OSAL_object* o = objects[i];
        if (o->timerContext()) continue;
        if (o->kind == Kind::Mutex) {
          if (static_cast<MutexObj*>(o)->tryTake(w.tid)) { hit = static_cast<int>(i); break; }
        } else if (o->ready(w)) {
          o->acquire(w);
          hit = static_cast<int>(i);
          break;
        }
      }
      if (hit >= 0) {
        result = hit;
        break;
      }
    }
    // Due timers of contexts among the objects run here, on this thread.
    uint64_t now = nowMs();
    uint64_t wake = deadline;
    bool ran = false;
    for (uint32_t i = 0; i < count; ++i) {
      TimerContextObj* c = objects[i]->timerContext();
      if (!c) continue;
      uint64_t due = timerContextNextDue(c);
      if (due <= now) {
        timerContextRun(c, lk);
        ran = true;
        break;
      }
      wake = std::min(wake, due);
    }
    if (ran) continue;
    now = nowMs();
    if (now >= deadline) { result = OSAL_WAIT_TIMEOUT; break; }
    if (hasFd) wake = std::min(wake, now + 10);  // descriptors are polled
    if (wake == UINT64_MAX) {
      w.cv.wait(lk);
    } else {
      w.cv.wait_for(lk, std::chrono::milliseconds(wake - now));
    }
  }
  unregister();
  return result;
}

}  // namespace osal

using namespace osal;

OSAL_object::OSAL_object(Kind k) : kind(k) {}
OSAL_object::~OSAL_object() = default;
void OSAL_object::notifyAll() {
  for (Waiter* w : waiters) w->cv.notify_one();
}

// Descriptor-only waits poll with the full time-out instead of slicing.
static int waitFdOnly(OSAL_HANDLE o, uint32_t timeoutMs) {
  pollfd p[2] = {{o->pollFd(), POLLIN, 0}, {o->pollFd2(), POLLIN, 0}};
  nfds_t n = p[1].fd >= 0 ? 2 : 1;
  const uint64_t start = nowMs();
  for (;;) {
    int t;
    if (timeoutMs == OSAL_INFINITE) {
      t = -1;
    } else {
      uint64_t el = nowMs() - start;
      t = el >= timeoutMs ? 0 : static_cast<int>(timeoutMs - el);
    }
    int r = ::poll(p, n, t);
    if (r > 0) return OSAL_WAIT_OBJECT_0;
    if (r == 0) return OSAL_WAIT_TIMEOUT;
    if (errno != EINTR) return OSAL_WAIT_FAILED;
  }
}

int OSAL_wait(OSAL_HANDLE const* objects, uint32_t count, bool waitAll, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(bigLock());
  if (count == 1 && objects && isLive(objects[0]) && objects[0]->pollFd() >= 0) {
    OSAL_HANDLE o = objects[0];
    lk.unlock();
    return waitFdOnly(o, timeoutMs);
  }
  return waitLocked(lk, objects, count, waitAll, timeoutMs);
}

int OSAL_waitOne(OSAL_HANDLE object, uint32_t timeoutMs) {
  return OSAL_wait(&object, 1, false, timeoutMs);
}

// ---- Mutex ------------------------------------------------------------

namespace {
struct EventObj : OSAL_object {
  EventObj() : OSAL_object(Kind::Event) {}
  std::string name;
  bool manual = false;
  bool signalled = false;
  bool tos = false;
  bool ready(const Waiter& w) const override { return signalled || w.pulsedBy(this); }
  void acquire(Waiter& w) override {
    if (w.pulsedBy(this)) {
      w.clearPulse(this);
      return;
    }
    if (!manual) signalled = false;
  }
};

struct MailboxObj : OSAL_object {
  MailboxObj() : OSAL_object(Kind::Mailbox) {}
  uint32_t capacity = 0;
  uint32_t maxSize = 0;
  std::deque<std::vector<uint8_t>> q;
  bool ready(const Waiter&) const override { return !q.empty(); }
};

std::vector<EventObj*>& tosEvents() {
  static auto* v = new std::vector<EventObj*>;  // never destroyed, as above
  return *v;
}
}  // namespace

void osal::tosSignalAll() {
  for (EventObj* e : tosEvents()) {
    e->signalled = true;
    e->notifyAll();
  }
}

namespace {
// Deleted mutexes, reused oldest first (under bigLock()).
std::deque<MutexObj*>& mutexPool() {
  static auto* q = new std::deque<MutexObj*>;  // never destroyed, as above
  return *q;
}

// Room for the locks a thread visiting every meter run of a full table
// takes each second: a miss costs the registry lock and a lookup.
constexpr size_t kKnownMutexSlots = 1024;
thread_local const OSAL_object* t_knownMutex[kKnownMutexSlots];

size_t knownSlot(const OSAL_object* h) {
  const auto a = reinterpret_cast<uintptr_t>(h);
  return (a >> 4 ^ a >> 9) % kKnownMutexSlots;
}

// The live mutex behind a handle, or null. Handles this thread checked
// before need no lock (mutex objects are never freed); others are looked
// up in the registry once.
MutexObj* liveMutex(OSAL_MUTEX h) {
  if (!h) return nullptr;
  const size_t slot = knownSlot(h);
  if (t_knownMutex[slot] != h) {
    std::lock_guard<std::mutex> g(bigLock());
    if (!as<MutexObj>(h, Kind::Mutex)) return nullptr;
    t_knownMutex[slot] = h;
  }
  auto* m = static_cast<MutexObj*>(h);
  return m->alive.load(std::memory_order_acquire) ? m : nullptr;
}

// Wakes the waiters of a mutex that became free, when there are any.
void wakeMutexWaiters(MutexObj* m) {
  if (!m->contended.load(std::memory_order_seq_cst)) return;
  std::lock_guard<std::mutex> g(bigLock());
  if (m->waiters.empty()) m->contended.store(false, std::memory_order_seq_cst);
  else m->notifyAll();
}
}  // namespace

OSAL_MUTEX OSAL_mutex_create(const char* name, bool initialOwner) {
  const int32_t owner = initialOwner ? currentTid() : 0;
  std::lock_guard<std::mutex> g(bigLock());
  auto& pool = mutexPool();
  MutexObj* m = nullptr;
  if (pool.empty()) {
    m = new MutexObj;
  } else {
    m = pool.front();
    pool.pop_front();
  }
  m->name = name ? name : "";
  m->owner.store(owner, std::memory_order_relaxed);
  m->depth.store(initialOwner ? 1 : 0, std::memory_order_relaxed);
  m->contended.store(false, std::memory_order_relaxed);
  m->magic = kMagic;
  m->alive.store(true, std::memory_order_release);
  liveSet().insert(m);
  return m;
}

int OSAL_mutex_lock(OSAL_MUTEX mutex, uint32_t timeoutMs) {
  MutexObj* m = liveMutex(mutex);
  if (!m) return OSAL_ERR_BADF;
  const int32_t tid = currentTid();
  if (m->tryTake(tid)) return OSAL_OK;
  if (timeoutMs == 0) return OSAL_TIMEOUT;
  std::unique_lock<std::mutex> lk(bigLock());
  if (!as<MutexObj>(mutex, Kind::Mutex)) return OSAL_ERR_BADF;
  OSAL_HANDLE h = mutex;
  int r = waitLocked(lk, &h, 1, false, timeoutMs);
  if (r == OSAL_WAIT_OBJECT_0) return OSAL_OK;
  return r == OSAL_WAIT_TIMEOUT ? OSAL_TIMEOUT : OSAL_ERR_BADF;
}

int OSAL_mutex_release(OSAL_MUTEX mutex) {
  MutexObj* m = liveMutex(mutex);
  if (!m) return OSAL_ERR_BADF;
  const int32_t tid = currentTid();
  if (m->owner.load(std::memory_order_relaxed) != tid || m->depth.load(std::memory_order_relaxed) == 0)
    return OSAL_ERR_NOTOWNER;
  if (m->give()) wakeMutexWaiters(m);
  return OSAL_OK;
}

int32_t OSAL_mutex_owner(OSAL_MUTEX mutex) {
  MutexObj* m = liveMutex(mutex);
  return m ? m->owner.load(std::memory_order_acquire) : 0;
}

uint32_t OSAL_mutex_depth(OSAL_MUTEX mutex) {
  MutexObj* m = liveMutex(mutex);
  return m ? m->depth.load(std::memory_order_relaxed) : 0;
}

int OSAL_mutex_delete(OSAL_MUTEX mutex) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* m = as<MutexObj>(mutex, Kind::Mutex);
  if (!m) return OSAL_ERR_BADF;
  m->alive.store(false, std::memory_order_release);
  unregisterObject(m);
  m->waiters.clear();
  m->owner.store(0, std::memory_order_relaxed);
  m->depth.store(0, std::memory_order_relaxed);
  mutexPool().push_back(m);
  return OSAL_OK;
}

// ---- Event ------------------------------------------------------------

OSAL_EVENT OSAL_event_create(const char* name, bool manualReset, bool initialState,
                             bool topOfSecond) {
  auto* e = new EventObj;
  if (name) e->name = name;
  e->manual = manualReset;
  e->signalled = initialState;
  e->tos = topOfSecond;
  registerObject(e);
  if (topOfSecond) {
    std::lock_guard<std::mutex> g(bigLock());
    tosEvents().push_back(e);
  }
  return e;
}

int OSAL_event_set(OSAL_EVENT event) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* e = as<EventObj>(event, Kind::Event);
  if (!e) return OSAL_ERR_BADF;
  e->signalled = true;
  e->notifyAll();
  return OSAL_OK;
}

int OSAL_event_reset(OSAL_EVENT event) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* e = as<EventObj>(event, Kind::Event);
  if (!e) return OSAL_ERR_BADF;
  e->signalled = false;
  return OSAL_OK;
}

int OSAL_event_pulse(OSAL_EVENT event) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* e = as<EventObj>(event, Kind::Event);
  if (!e) return OSAL_ERR_BADF;
  for (Waiter* w : e->waiters) {
    if (!w->pulsedBy(e)) w->pulsed.push_back(e);
    w->cv.notify_one();
    if (!e->manual) break;
  }
  e->signalled = false;
  return OSAL_OK;
}

bool OSAL_event_isSet(OSAL_EVENT event) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* e = as<EventObj>(event, Kind::Event);
  return e && e->signalled;
}

int OSAL_event_delete(OSAL_EVENT event) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* e = as<EventObj>(event, Kind::Event);
  if (!e) return OSAL_ERR_BADF;
  auto& v = tosEvents();
  v.erase(std::remove(v.begin(), v.end(), e), v.end());
  unregisterObject(e);
  delete e;
  return OSAL_OK;
}

// ---- Mailbox ----------------------------------------------------------

OSAL_MAILBOX OSAL_mailbox_create(uint32_t capacity, uint32_t maxMessageSize) {
  if (capacity == 0 || maxMessageSize == 0) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  auto* m = new MailboxObj;
  m->capacity = capacity;
  m->maxSize = maxMessageSize;
  registerObject(m);
  return m;
}

// Waits on the mailbox until pred() holds; false on time-out or deletion.
template <class Pred>
static bool waitMailbox(std::unique_lock<std::mutex>& lk, MailboxObj* m, uint32_t timeoutMs,
                        Pred pred) {
  if (pred()) return true;
  if (timeoutMs == 0) return false;
  Waiter w;
  w.tid = currentTid();
  m->waiters.push_back(&w);
  const uint64_t deadline = timeoutMs == OSAL_INFINITE ? UINT64_MAX : nowMs() + timeoutMs;
  bool ok = false;
  for (;;) {
    if (!isLive(m)) return false;
    if (pred()) { ok = true; break; }
    uint64_t now = nowMs();
    if (now >= deadline) break;
    if (deadline == UINT64_MAX) w.cv.wait(lk);
    else w.cv.wait_for(lk, std::chrono::milliseconds(deadline - now));
  }
  auto& v = m->waiters;
  v.erase(std::remove(v.begin(), v.end(), &w), v.end());
  return ok;
}

int OSAL_mailbox_send(OSAL_MAILBOX mailbox, const void* data, uint32_t len, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(bigLock());
  auto* m = as<MailboxObj>(mailbox, Kind::Mailbox);
  if (!m) return OSAL_ERR_BADF;
  if (len > m->maxSize || (len && !data)) return OSAL_ERR_MSGSIZE;
  if (!waitMailbox(lk, m, timeoutMs, [&] { return m->q.size() < m->capacity; }))
    return isLive(m) ? OSAL_TIMEOUT : OSAL_ERR_BADF;
  const auto* p = static_cast<const uint8_t*>(data);
  m->q.emplace_back(p, p + len);
  m->notifyAll();
  return OSAL_OK;
}

int OSAL_mailbox_receive(OSAL_MAILBOX mailbox, void* buffer, uint32_t bufferSize, uint32_t* len,
                         uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(bigLock());
  auto* m = as<MailboxObj>(mailbox, Kind::Mailbox);
  if (!m) return OSAL_ERR_BADF;
  if (!waitMailbox(lk, m, timeoutMs, [&] { return !m->q.empty(); }))
    return isLive(m) ? OSAL_TIMEOUT : OSAL_ERR_BADF;
  auto& front = m->q.front();
  uint32_t n = static_cast<uint32_t>(front.size());
  if (len) *len = n;
  if (n > bufferSize || (n && !buffer)) return OSAL_ERR_RANGE;
  if (n) std::memcpy(buffer, front.data(), n);
  m->q.pop_front();
  m->notifyAll();
  return OSAL_OK;
}

uint32_t OSAL_mailbox_count(OSAL_MAILBOX mailbox) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* m = as<MailboxObj>(mailbox, Kind::Mailbox);
  return m ? static_cast<uint32_t>(m->q.size()) : 0;
}

int OSAL_mailbox_delete(OSAL_MAILBOX mailbox) {
  std::lock_guard<std::mutex> g(bigLock());
  auto* m = as<MailboxObj>(mailbox, Kind::Mailbox);
  if (!m) return OSAL_ERR_BADF;
  unregisterObject(m);
  delete m;
  return OSAL_OK;
}

// ---- Critical section -------------------------------------------------

int OSAL_criticalsection_initialize(OSAL_CRITICAL_SECTION* cs) {
  if (!cs) return OSAL_ERR_INVAL;
  cs->impl = new std::recursive_mutex;
  return OSAL_OK;
}
int OSAL_criticalsection_enter(OSAL_CRITICAL_SECTION* cs) {
  if (!cs || !cs->impl) return OSAL_ERR_INVAL;
  static_cast<std::recursive_mutex*>(cs->impl)->lock();
  return OSAL_OK;
}
int OSAL_criticalsection_leave(OSAL_CRITICAL_SECTION* cs) {
  if (!cs || !cs->impl) return OSAL_ERR_INVAL;
  static_cast<std::recursive_mutex*>(cs->impl)->unlock();
  return OSAL_OK;
}
int OSAL_criticalsection_delete(OSAL_CRITICAL_SECTION* cs) {
  if (!cs || !cs->impl) return OSAL_ERR_INVAL;
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
  return OSAL_OK;
}
