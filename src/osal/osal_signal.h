// Process signal handlers (sigaction underneath).
//
// The handler runs in signal context: it may only use async-signal-safe
// calls (setting atomics, OSAL_debugWriteRaw*, OSAL_debugBacktraceRaw,
// OSAL_installSignalHandler, OSAL_raiseSignal, OSAL_exitProcess).
#pragma once

#include <cstdint>

// signalCode is the si_code of the signal information (for SIGFPE:
// 1 integer divide by zero ... 8 subscript out of range).
using OSAL_SIGNAL_HANDLER = void (*)(int signalNumber, int signalCode);

// Flags of OSAL_installSignalHandler.
enum : uint32_t {
  OSAL_SIGFLAG_RESETHAND = 1,  // back to the default action once taken
};

// Installs handler for signalNumber; blockSelf keeps the signal blocked while
// the handler runs. 0 on success.
int OSAL_installSignalHandler(int signalNumber, OSAL_SIGNAL_HANDLER handler, bool blockSelf,
                              uint32_t flags);
// Sends the signal to the calling thread (raise).
void OSAL_raiseSignal(int signalNumber);
// Back to the system's default action for the signal (a handler installed
// before no longer runs). 0 on success.
int OSAL_defaultSignal(int signalNumber);
// A wake-up a handler gives and a thread waits for: the handler posts it
// (async-signal-safe), the thread then does what a handler may not.
void OSAL_signalWakePost();
// Waits for a post (each post is taken once); false at the time-out.
// OSAL_INFINITE waits for ever.
bool OSAL_signalWakeWait(uint32_t timeoutMs);
// Ends the process at once with the exit status; nothing of the process
// runs after it (no exit handlers), so a signal handler may call it.
[[noreturn]] void OSAL_exitProcess(int status);
