// Threads on pthreads.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "osal/osal_internal.h"
#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"

namespace osal {

// Runs threads as handle objects on top of pthreads. A new thread starts in threadMain, stores its
// kernel id and parks until OSAL_thread_resume lets its entry run; the result is then kept as exit
// code and waiters are woken. A ThreadObj is shared between the thread and the users of its handle
// under bigLock, and its ended and handleDeleted flags decide which side frees it. A foreign
// thread gets a record when it first asks for its own handle. Thread times and the thread list
// come from /proc, not from these records.
int32_t currentTid() {
  static thread_local int32_t tid = static_cast<int32_t>(::syscall(SYS_gettid));
  return tid;
}

struct ThreadObj : OSAL_object {
  ThreadObj() : OSAL_object(Kind::Thread) {}
  std::string name;
  int32_t tid = 0;
  pthread_t pt{};
  bool ours = false;        // created by OSAL_thread_create
  bool started = false;     // pthread exists
  bool resumed = false;
  bool ended = false;
  // Set by whoever takes on joining or detaching the pthread, so that it happens once.
  bool joined = false;
  // Set when the handle is deleted before the thread has ended; threadMain then frees the record.
  bool handleDeleted = false;
  uint32_t exitCode = OSAL_THREAD_STILL_ACTIVE;
  bool stopRequested = false;
  OSAL_EVENT stopEvent = nullptr;
  int priority = 0;
  int policy = 0;
  OSAL_THREAD_FUNC entry = nullptr;
  void* arg = nullptr;
  // Serves two waits under bigLock: the creator waits for tid, the new thread for resumed. Hence
  // notify_all and a predicate on both.
  std::condition_variable resumeCv;
  bool ready(const Waiter&) const override { return ended; }
};

}  // namespace osal

using namespace osal;

namespace {

std::atomic<int> g_realtime{-1};  // -1 not read yet

// Set by threadMain while the entry runs; null in foreign threads.
thread_local ThreadObj* t_self = nullptr;

// Frees the handle of a foreign thread's record when it ends.
struct ForeignHolder {
  ThreadObj* obj = nullptr;
  ~ForeignHolder() {
    if (!obj) return;
    std::lock_guard<std::mutex> g(bigLock());
    if (isLive(obj)) {
      obj->ended = true;
      obj->exitCode = 0;
      obj->notifyAll();
    }
  }
};
thread_local ForeignHolder t_foreign;

// A priority below 1 means SCHED_OTHER with 0, as Linux demands for that policy. From 1 up, RR is
// used when asked for and FIFO for every other policy value, so OSAL_SCHED_OTHER with priority 120
// becomes FIFO 99.
void applyPriority(ThreadObj* t) {
  if (!OSAL_realtimeEnabled() || !t->started) return;
  sched_param sp{};
  int pol = SCHED_OTHER;
  if (t->priority >= 1) {
    pol = t->policy == OSAL_SCHED_RR ? SCHED_RR : SCHED_FIFO;
    sp.sched_priority = t->priority > 99 ? 99 : t->priority;
  }
  pthread_setschedparam(t->pt, pol, &sp);
}

// Linux refuses a thread name longer than 15 characters plus NUL, so a longer one is cut first.
void setOsName(pthread_t pt, const std::string& name) {
  char n[16];
  std::strncpy(n, name.c_str(), sizeof n - 1);
  n[15] = 0;
  pthread_setname_np(pt, n);
}

void* threadMain(void* p) {
  auto* t = static_cast<ThreadObj*>(p);
  t_self = t;
  {
    std::unique_lock<std::mutex> lk(bigLock());
    t->tid = currentTid();
    t->resumeCv.notify_all();  // creator waits for the tid
    // Every new thread parks here, suspended or not, so that the creator can set its OS name and
    // priority before the entry runs.
    t->resumeCv.wait(lk, [&] { return t->resumed; });
  }
  uint32_t code = t->entry ? t->entry(t->arg) : 0;
  t_self = nullptr;
  bool free = false;
  OSAL_EVENT se = nullptr;
  {
    std::lock_guard<std::mutex> g(bigLock());
    t->exitCode = code;
    t->ended = true;
    t->notifyAll();
    // Read in the same locked step that sets ended. OSAL_thread_delete thus sees either a running
    // thread and leaves the freeing to us, or an ended one and frees the record itself. After the
    // unlock t may be touched only when free is true.
    free = t->handleDeleted;  // already out of the live set
    if (free) se = t->stopEvent;
  }
  if (free) {
    OSAL_event_delete(se);
    delete t;
  }
  return nullptr;
}

ThreadObj* lookup(OSAL_THREAD h) { return as<ThreadObj>(h, Kind::Thread); }

}  // namespace

// Affects later applyPriority calls only; a running thread keeps its scheduling until its priority
// is set again.
void OSAL_setRealtimeEnabled(bool on) { g_realtime = on ? 1 : 0; }

bool OSAL_realtimeEnabled() {
  int v = g_realtime.load();
  // The environment is read on the first call and the answer kept, unless OSAL_setRealtimeEnabled
  // came first.
  if (v < 0) {
    const char* e = std::getenv("QX_REALTIME");
    v = (e && (std::strcmp(e, "1") == 0 || std::strcmp(e, "yes") == 0 || std::strcmp(e, "on") == 0)) ? 1 : 0;
    g_realtime = v;
  }
  return v == 1;
}

OSAL_THREAD OSAL_thread_create(const char* name, OSAL_THREAD_FUNC entry, void* arg,
                               uint32_t stackSize, int policy, int priority, bool suspended) {
  auto* t = new ThreadObj;
  t->name = name ? name : "";
  t->entry = entry;
  t->arg = arg;
  t->ours = true;
  t->policy = policy;
  t->priority = priority;
  t->stopEvent = OSAL_event_create(nullptr, true, false);
  registerObject(t);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize) {
    // pthread_attr_setstacksize rejects a size below this minimum, so a small request is raised to
    // it.
    const size_t minStack = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t s = stackSize < minStack ? minStack : stackSize;
    pthread_attr_setstacksize(&attr, s);
  }
  int rc = pthread_create(&t->pt, &attr, threadMain, t);
  pthread_attr_destroy(&attr);
  // No thread exists to free the record, so it is taken out of the live set and freed here.
  if (rc != 0) {
    OSAL_setErrno(OSAL_mapErrno(rc));
    {
      std::lock_guard<std::mutex> g(bigLock());
      unregisterObject(t);
    }
    OSAL_event_delete(t->stopEvent);
    delete t;
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lk(bigLock());
    t->started = true;
    // The predicate covers a thread that stored its tid before this wait began.
    t->resumeCv.wait(lk, [&] { return t->tid != 0; });
  }
  setOsName(t->pt, t->name);
  applyPriority(t);
  if (!suspended) OSAL_thread_resume(t);
  return t;
}

int OSAL_thread_resume(OSAL_THREAD thread) {
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  if (!t) return OSAL_ERR_BADF;
  t->resumed = true;
  t->resumeCv.notify_all();
  return OSAL_OK;
}

int OSAL_thread_join(OSAL_THREAD thread, uint32_t timeoutMs) {
  pthread_t pt;
  {
    std::unique_lock<std::mutex> lk(bigLock());
    ThreadObj* t = lookup(thread);
    if (!t) return OSAL_ERR_BADF;
    // A thread waiting for its own end would never wake.
    if (t == t_self || t->tid == currentTid()) return OSAL_ERR_INVAL;
    // A thread that has already ended is joined whatever the time-out, even 0.
    if (!t->ended) {
      OSAL_HANDLE h = t;
      int r = waitLocked(lk, &h, 1, false, timeoutMs);
      if (r == OSAL_WAIT_TIMEOUT) return OSAL_TIMEOUT;
      if (r != OSAL_WAIT_OBJECT_0) return OSAL_ERR_BADF;
    }
    // Foreign threads are waited for but not joined. For our own, the first caller to get here
    // claims the pthread_join, since joining twice is undefined; later callers get OSAL_OK at
    // once.
    if (!t->ours || t->joined) return OSAL_OK;
    t->joined = true;
    pt = t->pt;
  }
  pthread_join(pt, nullptr);  // it has ended: returns at once
  return OSAL_OK;
}

int OSAL_thread_getExitCode(OSAL_THREAD thread, uint32_t* exitCode) {
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  if (!t) return OSAL_ERR_BADF;
  if (exitCode) *exitCode = t->ended ? t->exitCode : OSAL_THREAD_STILL_ACTIVE;
  return OSAL_OK;
}

int OSAL_thread_delete(OSAL_THREAD thread) {
  std::unique_lock<std::mutex> lk(bigLock());
  ThreadObj* t = lookup(thread);
  if (!t) return OSAL_ERR_BADF;
  if (!t->ours) {
    // a foreign thread's handle lives as long as the thread; nothing to free
    return OSAL_OK;
  }
  if (!t->resumed) {  // never started its entry: let it run to the end now
    // threadMain reads entry only after it wakes, so clearing it first keeps the caller's function
    // from running; the thread ends with code 0.
    t->entry = nullptr;
    t->resumed = true;
    t->resumeCv.notify_all();
  }
  if (!t->ended) {
    // A thread deleting its own handle also comes this way, as ended is still false then. It is
    // detached because nobody can join it through the handle any more.
    t->handleDeleted = true;  // the thread frees itself when it ends
    if (!t->joined) {
      t->joined = true;
      pthread_detach(t->pt);
    }
    unregisterObject(t);  // the handle is gone for every caller
    return OSAL_OK;
  }
  // The thread is past its last use of the record, so this call owns it. Members are copied and
  // the handle unregistered under the lock; the join runs without it.
  bool needJoin = !t->joined;
  t->joined = true;
  pthread_t pt = t->pt;
  OSAL_EVENT se = t->stopEvent;
  unregisterObject(t);
  lk.unlock();
  if (needJoin) pthread_join(pt, nullptr);
  OSAL_event_delete(se);
  delete t;
  return OSAL_OK;
}

int OSAL_thread_requestStop(OSAL_THREAD thread) {
  OSAL_EVENT ev;
  {
    std::lock_guard<std::mutex> g(bigLock());
    ThreadObj* t = lookup(thread);
    if (!t) return OSAL_ERR_BADF;
    // The flag is for polling, the event for waits. Nothing here clears the flag again.
    t->stopRequested = true;
    ev = t->stopEvent;
  }
  if (ev) OSAL_event_set(ev);
  return OSAL_OK;
}

int OSAL_thread_signal(OSAL_THREAD thread, int) { return OSAL_thread_requestStop(thread); }
int OSAL_thread_terminate(OSAL_THREAD thread) { return OSAL_thread_requestStop(thread); }

// Goes through t_self instead of a handle lookup, so it still answers after the handle was
// deleted. In a foreign thread the answer is false.
bool OSAL_thread_stopRequested() {
  std::lock_guard<std::mutex> g(bigLock());
  return t_self && t_self->stopRequested;  // valid while the thread runs
}

bool OSAL_thread_isStopRequested(OSAL_THREAD thread) {
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  return t && t->stopRequested;
}

OSAL_EVENT OSAL_thread_getStopEvent(OSAL_THREAD thread) {
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  return t ? t->stopEvent : nullptr;
}

// Later calls from a foreign thread return the same record through t_foreign. Its ours flag stays
// false, which keeps join from calling pthread_join and makes delete leave it alone.
OSAL_THREAD OSAL_thread_current() {
  if (t_self) return t_self;
  if (t_foreign.obj) return t_foreign.obj;
  auto* t = new ThreadObj;
  t->tid = currentTid();
  t->pt = pthread_self();
  t->started = true;
  t->resumed = true;
  t->stopEvent = OSAL_event_create(nullptr, true, false);
  char n[32] = {0};
  pthread_getname_np(t->pt, n, sizeof n);
  t->name = n;
  registerObject(t);
  t_foreign.obj = t;
  return t;
}

bool OSAL_thread_isCurrent(OSAL_THREAD thread) {
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  return t && t->tid == currentTid();
}

int32_t OSAL_thread_getTid(OSAL_THREAD thread) {
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  return t ? t->tid : 0;
}

int32_t OSAL_getCurrentTid() { return currentTid(); }
uint32_t OSAL_getPid() { return static_cast<uint32_t>(::getpid()); }

int OSAL_threadSetNameA(OSAL_THREAD thread, const char* name) {
  // Resolved before bigLock is taken, as it may create and register a record.
  if (!thread) thread = OSAL_thread_current();
  pthread_t pt;
  std::string n = name ? name : "";
  {
    std::lock_guard<std::mutex> g(bigLock());
    ThreadObj* t = lookup(thread);
    if (!t) return OSAL_ERR_BADF;
    t->name = n;
    // The pthread may already be joined by now, so only the stored name changes.
    if (t->ended) return OSAL_OK;
    pt = t->pt;
  }
  setOsName(pt, n);
  return OSAL_OK;
}

std::string OSAL_threadGetName(OSAL_THREAD thread) {
  if (!thread) thread = OSAL_thread_current();
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  return t ? t->name : std::string();
}

int OSAL_thread_setPri(OSAL_THREAD thread, int priority) {
  if (!thread) thread = OSAL_thread_current();
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  if (!t) return OSAL_ERR_BADF;
  t->priority = priority;
  if (!t->ended) applyPriority(t);
  return OSAL_OK;
}

int OSAL_thread_getPri(OSAL_THREAD thread) {
  if (!thread) thread = OSAL_thread_current();
  std::lock_guard<std::mutex> g(bigLock());
  ThreadObj* t = lookup(thread);
  return t ? t->priority : 0;
}

int OSAL_thread_getPriById(uint32_t, OSAL_THREAD thread, int32_t tid) {
  if (thread) return OSAL_thread_getPri(thread);
  // A foreign thread: its scheduler priority (0 for normal scheduling).
  sched_param sp{};
  // Asks the kernel, so this is the priority in force, not the stored number.
  if (tid > 0 && sched_getparam(tid, &sp) == 0) return sp.sched_priority;
  return 0;
}

namespace {
bool readStat(int32_t tid, std::string* comm, unsigned long long* utime, unsigned long long* stime,
              unsigned long long* start) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  // The name may itself hold blanks and brackets, so it runs from the first ( to the last ). In "7
  // (a) b) S" the name is "a) b" and the fields go on at S, two characters after the last bracket.
  size_t a = line.find('('), b = line.rfind(')');
  if (a == std::string::npos || b == std::string::npos) return false;
  if (comm) *comm = line.substr(a + 1, b - a - 1);
  std::istringstream rest(line.substr(b + 2));
  std::string field;
  // fields after comm: state(3) ... utime(14) stime(15) ... starttime(22)
  unsigned long long v[20] = {0};
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
    // The index is the field number less 14, so starttime, field 22, lands in v[8].
    if (i >= 14) v[i - 14] = std::strtoull(field.c_str(), nullptr, 10);
  }
  *utime = v[0];
  *stime = v[1];
  *start = v[8];
  return true;
}

double uptimeSeconds() {
  std::ifstream f("/proc/uptime");
  double up = 0;
  f >> up;
  return up;
}
}  // namespace

int OSAL_GetThreadTimes(int32_t tid, uint64_t* elapsed, uint64_t* creation, uint64_t* kernel,
                        uint64_t* user) {
  unsigned long long ut, st, start;
  if (!readStat(tid, nullptr, &ut, &st, &start)) return OSAL_ERR_NOENT;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // start counts clock ticks since boot. With 100 ticks a second, start 5000 and an uptime of 62.5
  // s give an elapsed time of 12500 ms.
  double startS = start / hz;
  double up = uptimeSeconds();
  double el = up > startS ? up - startS : 0;
  if (elapsed) *elapsed = static_cast<uint64_t>(el * 1000.0);
  if (kernel) *kernel = static_cast<uint64_t>(st * 1000.0 / hz);
  if (user) *user = static_cast<uint64_t>(ut * 1000.0 / hz);
  if (creation) {
    // Based on the device clock, so the creation time reported for a thread shifts when the device
    // time is set.
    int64_t nowS = OSAL_getLocalEpochMs() / 1000;
    *creation = static_cast<uint64_t>(nowS - static_cast<int64_t>(el));
  }
  return OSAL_OK;
}

bool OSAL_getOSThreads(const char*, std::vector<OSAL_OSThread>* out) {
  if (!out) return false;
  out->clear();
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return false;
  uint32_t pid = OSAL_getPid();
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    OSAL_OSThread t;
    t.pid = pid;
    t.tid = static_cast<int32_t>(std::strtol(e->d_name, nullptr, 10));
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    // If the thread ends before its comm file is opened, it is still listed, with an empty name.
    std::getline(f, t.name);
    out->push_back(t);
  }
  ::closedir(d);
  return true;
}
