/*
 * Routes signals to installed handlers and lets a handler wake a normal thread.
 * OSAL_installSignalHandler stores the handler in a table and registers one common trampoline,
 * which looks it up by signal number. Work a handler may not do itself is passed on through the
 * semaphore: the handler posts, and a thread blocked in OSAL_signalWakeWait takes the post.
 */
#include "osal/osal_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <semaphore.h>
#include <unistd.h>

#include "osal/osal_types.h"

namespace {

constexpr int kMaxSignal = 65;
std::atomic<OSAL_SIGNAL_HANDLER> g_handlers[kMaxSignal];

void trampoline(int sig, siginfo_t* info, void*) {
  if (sig <= 0 || sig >= kMaxSignal) return;
  // Loaded once into a local, so the pointer tested is the pointer called even if the table
  // changes in between.
  OSAL_SIGNAL_HANDLER h = g_handlers[sig].load();
  if (h) h(sig, info ? info->si_code : 0);
}

// Made before main, so a handler never finds it unmade.
struct WakeSemaphore {
  sem_t sem;
  WakeSemaphore() { ::sem_init(&sem, 0, 0); }
};
WakeSemaphore g_wake;

}  // namespace

void OSAL_signalWakePost() { ::sem_post(&g_wake.sem); }

bool OSAL_signalWakeWait(uint32_t timeoutMs) {
  if (timeoutMs == OSAL_INFINITE) {
    while (::sem_wait(&g_wake.sem) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  timespec due{};
  ::clock_gettime(CLOCK_REALTIME, &due);
  due.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  due.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  // sem_timedwait rejects nanoseconds of a full second or more. 1700 ms added at 0.6 s gives 1 s
  // and 1300000000 ns, carried to 2 s and 300000000 ns.
  if (due.tv_nsec >= 1000000000L) {
    due.tv_sec += 1;
    due.tv_nsec -= 1000000000L;
  }
  // The deadline is absolute, so retrying after a signal does not lengthen the wait.
  while (::sem_timedwait(&g_wake.sem, &due) != 0)
    if (errno != EINTR) return false;
  return true;
}

int OSAL_installSignalHandler(int signalNumber, OSAL_SIGNAL_HANDLER handler, bool blockSelf,
                              uint32_t flags) {
  if (signalNumber <= 0 || signalNumber >= kMaxSignal || handler == nullptr) return -1;
  // Stored before sigaction, so a signal arriving right after registration already finds its
  // handler.
  g_handlers[signalNumber].store(handler);
  struct sigaction sa {};
  sa.sa_sigaction = trampoline;
  sigemptyset(&sa.sa_mask);
  if (blockSelf) sigaddset(&sa.sa_mask, signalNumber);
  sa.sa_flags = SA_SIGINFO;
  if (flags & OSAL_SIGFLAG_RESETHAND) sa.sa_flags |= SA_RESETHAND;
  return ::sigaction(signalNumber, &sa, nullptr) == 0 ? 0 : -1;
}

void OSAL_raiseSignal(int signalNumber) { ::raise(signalNumber); }

int OSAL_defaultSignal(int signalNumber) {
  if (signalNumber <= 0 || signalNumber >= kMaxSignal) return -1;
  g_handlers[signalNumber].store(nullptr);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(signalNumber, &sa, nullptr) == 0 ? 0 : -1;
}

void OSAL_exitProcess(int status) { ::_exit(status); }
