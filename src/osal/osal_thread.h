// Threads: creation with name and priority, names, priorities, join with a
// time-out, cooperative stop, thread times and the list of OS threads.
//
// A thread handle is an OSAL_object: OSAL_wait on it returns when the thread
// has ended. Nothing is ever force-terminated: a stop is a request that the
// thread polls (OSAL_thread_stopRequested) or waits for (its stop event).
//
// Priorities: the number given is stored and reported as given. It is
// applied as a real-time priority (SCHED_FIFO) only when real-time priorities
// are enabled (env QX_REALTIME=1 or OSAL_setRealtimeEnabled(true)); otherwise
// the thread keeps the normal scheduler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "osal/osal_types.h"

// Entry of a thread; its result becomes the exit code.
using OSAL_THREAD_FUNC = uint32_t (*)(void* arg);

// Exit code of a thread that still runs (OSAL_thread_getExitCode).
constexpr uint32_t OSAL_THREAD_STILL_ACTIVE = 0xFFFFFFFFu;

// Scheduling policies (OSAL_thread_create); only used with real-time on.
constexpr int OSAL_SCHED_OTHER = 0;
constexpr int OSAL_SCHED_FIFO = 1;
constexpr int OSAL_SCHED_RR = 2;

// Creates a thread. With suspended set the entry does not run before
// OSAL_thread_resume. stackSize 0 = default. The name is given to the OS
// thread (cut to 15 characters there; the full name stays in the handle).
// Returns null on failure.
OSAL_THREAD OSAL_thread_create(const char* name, OSAL_THREAD_FUNC entry, void* arg,
                               uint32_t stackSize, int policy, int priority,
                               bool suspended);
int OSAL_thread_resume(OSAL_THREAD thread);

// Waits for the thread to end: OSAL_OK, OSAL_TIMEOUT, OSAL_ERR_BADF.
// Joining the calling thread answers OSAL_ERR_INVAL.
int OSAL_thread_join(OSAL_THREAD thread, uint32_t timeoutMs);

// Exit code: OSAL_THREAD_STILL_ACTIVE while it runs. OSAL_ERR_BADF for a bad
// handle, OSAL_ERR_NOTSUP for a handle of a thread not created here.
int OSAL_thread_getExitCode(OSAL_THREAD thread, uint32_t* exitCode);

// Frees the handle. A thread that still runs is detached and keeps running;
// its handle memory is released when it ends.
int OSAL_thread_delete(OSAL_THREAD thread);

// Cooperative stop: sets the thread's stop flag and signals its stop event.
int OSAL_thread_requestStop(OSAL_THREAD thread);
// Signal delivery in the platform's sense: any signal number is a stop
// request (the thread polls it); never a POSIX signal.
int OSAL_thread_signal(OSAL_THREAD thread, int signalNumber);
// "Terminate" on this platform is only a stop request plus detach-on-delete:
// locks a thread holds are never left behind. Answers OSAL_OK.
int OSAL_thread_terminate(OSAL_THREAD thread);
// True when a stop was requested for the calling thread.
bool OSAL_thread_stopRequested();
bool OSAL_thread_isStopRequested(OSAL_THREAD thread);
// Manual-reset event set by a stop request, for multi-waits.
OSAL_EVENT OSAL_thread_getStopEvent(OSAL_THREAD thread);

// Handle of the calling thread. For a thread not created here (main, or a
// library's thread) a handle is made on first use and lives until the thread
// ends; it cannot be joined.
OSAL_THREAD OSAL_thread_current();
bool OSAL_thread_isCurrent(OSAL_THREAD thread);

// Ids. Thread ids are the kernel's (gettid); 0 for a bad handle.
int32_t OSAL_thread_getTid(OSAL_THREAD thread);
int32_t OSAL_getCurrentTid();
uint32_t OSAL_getPid();

// Names. A null handle means the calling thread.
int OSAL_threadSetNameA(OSAL_THREAD thread, const char* name);
std::string OSAL_threadGetName(OSAL_THREAD thread);

// Priorities (the stored number; see above). A null handle means the
// calling thread. OSAL_thread_getPriById looks a thread up by tid when no
// handle is given (0 when unknown).
int OSAL_thread_setPri(OSAL_THREAD thread, int priority);
int OSAL_thread_getPri(OSAL_THREAD thread);
int OSAL_thread_getPriById(uint32_t pid, OSAL_THREAD thread, int32_t tid);

// Real-time priority setting (off by default; env QX_REALTIME=1 turns on).
void OSAL_setRealtimeEnabled(bool on);
bool OSAL_realtimeEnabled();

// Times of a thread of this process, by tid, from /proc/self/task/<tid>/stat.
// All in milliseconds except creation:
//   elapsed  - wall time since the thread started
//   creation - device local seconds since 1970 when the thread started
//   kernel   - CPU time in the kernel
//   user     - CPU time in user mode
// Returns OSAL_OK, or OSAL_ERR_NOENT when the thread is gone.
int OSAL_GetThreadTimes(int32_t tid, uint64_t* elapsed, uint64_t* creation,
                        uint64_t* kernel, uint64_t* user);

// One OS thread of this process (/proc/self/task).
struct OSAL_OSThread {
  uint32_t pid;       // process id (first identifier)
  int32_t tid;        // thread id (second identifier)
  std::string name;   // the kernel's thread name (comm)
};
// Lists the OS threads of this process. The image name is accepted for the
// caller's sake; only the own process is ever listed. false when /proc
// cannot be read.
bool OSAL_getOSThreads(const char* imageName, std::vector<OSAL_OSThread>* out);
