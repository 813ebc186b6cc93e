#include "osal/osal_signal.h"

#include <atomic>
#include <csignal>

#include <unistd.h>

namespace {

constexpr int kMaxSignal = 65;
std::atomic<OSAL_SIGNAL_HANDLER> g_handlers[kMaxSignal];

void trampoline(int sig, siginfo_t* info, void*) {
  if (sig <= 0 || sig >= kMaxSignal) return;
  OSAL_SIGNAL_HANDLER h = g_handlers[sig].load();
  if (h) h(sig, info ? info->si_code : 0);
}

}  // namespace

int OSAL_installSignalHandler(int signalNumber, OSAL_SIGNAL_HANDLER handler, bool blockSelf,
                              uint32_t flags) {
  if (signalNumber <= 0 || signalNumber >= kMaxSignal || handler == nullptr) return -1;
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
