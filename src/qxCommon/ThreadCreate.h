// Thread registry and top-of-second wake-up.
//
// Every thread of the program is created here: it is named (blanks become
// '_'), recorded by thread id and given a top-of-second event that the
// platform's type 22 device sets at each second boundary. Threads the
// platform started itself (foreign threads) are recorded without an event.
//
// Stopping is cooperative: ThreadDelete asks the thread to stop, joins it
// with a time-out and, when it does not end in time, reports it and detaches
// it. A thread is never killed, so it never leaves a lock held.
#pragma once

#include <cstdint>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"

using TopOfSecondEvent = OSAL_EVENT;

// Kinds of records.
constexpr uint32_t kThreadKindTos = 0;      // has a top-of-second event
constexpr uint32_t kThreadKindForeign = 1;  // registered foreign thread, no event

struct ThreadInfo {
    char* name = nullptr;          // own copy
    uint32_t pid = 0;
    int32_t tid = 0;               // registry key
    OSAL_THREAD handle = nullptr;  // null for foreign threads
    uint32_t kind = kThreadKindTos;
    TopOfSecondEvent event = nullptr;
};

// Takes (take = true) or releases the registry. The registry is recursive;
// callers that keep a ThreadInfo* from a lookup hold it while they use it.
// Answers 1 on success, 0 on failure.
int ThreadLock(bool take);

// Creates a thread (suspended until its record is in the registry). The
// second and sixth arguments have no effect. With noTosEvent set the record
// gets no top-of-second event. Null on failure.
OSAL_THREAD ThreadCreate(const char* name, uint32_t unused1, uint32_t stackSize, OSAL_THREAD_FUNC entry, void* arg,
                         uint32_t unused2, uint32_t* tidOut, uint32_t noTosEvent = 0);

// Registers a thread that already runs (the main thread, foreign threads).
void ThreadAdd(const char* name, OSAL_THREAD handle, int32_t tid, uint32_t pid, uint32_t kind);

// Stops and removes a thread; sets *handle to null.
void ThreadDelete(OSAL_THREAD* handle, uint32_t timeoutMs);
// Removes a thread's record and frees its handle without stopping it.
int _ThreadRemove(OSAL_THREAD handle, uint32_t flag = 0);
// Removes the calling thread's own record (its platform handle stays: the
// main thread's handle is not the registry's to free).
void ThreadRemoveCurrent();
// Asks a thread to stop and joins it in steps of stepMs (at most 60 s).
// 1 when it ended, 0 when it did not (it is then left running).
int ThreadTerminate(OSAL_THREAD handle, uint32_t stepMs);

// Lookups. The record stays valid only while the caller holds ThreadLock.
ThreadInfo* ThreadGetThreadInfo(int32_t tid, ThreadInfo** out = nullptr);
ThreadInfo* ThreadInfoHandle(OSAL_THREAD handle, ThreadInfo** out = nullptr);

// Foreign threads of this process.
void ThreadAddOSThreads();
void ThreadRemoveOSThreads();
void ThreadRefreshOSThreads();

// Variadic query (items -1..11); 1 when answered, 0 otherwise.
int ThreadQuery(int item, ...);
// Copies the calling thread's registry name; 0 when it is not registered.
int ThreadGetCurrentName(char* out);
// Copies the registry name of a thread id (at most 64 characters; empty and
// 0 when it has no record). Reports nothing.
int ThreadGetNameByTid(int32_t tid, char* out65);
// Number of records of a kind (kind < 0: all).
uint32_t ThreadCount(int kind = -1);

int ThreadGetTosEvent(OSAL_THREAD handle, OSAL_EVENT* out);
// Deletes a thread's event (null: the calling thread's).
int ThreadDeleteTosEvent(OSAL_THREAD handle);

// 0 for a null handle; 0 stays 0, <= 1 becomes 2, > 99 becomes 99; 1.
int SetThreadPriority(OSAL_THREAD handle, int priority);
int GetThreadPriority(OSAL_THREAD handle);

// Per-cycle wait: 0 at once once the process is exiting (or the calling
// thread was asked to stop); else see WaitTOSEvent.
int WaitTOS(int mode);
// Waits for the caller's top-of-second event (at most 1200 ms). Non-zero
// when the cycle should run, 0 when the caller should end its loop or when
// it has no event (after about one second).
int WaitTOSEvent(int mode);

// Sets a thread's top-of-second event now (its wait ends early); 0 when it
// has none.
int ThreadWakeTos(OSAL_THREAD handle);
// Sets every thread's event: at exit, so no thread waits out its second.
void ThreadWakeAllTos();

// Real-time clock status from the top-of-second device; -1 when it is not
// open.
int GetRtcStatus();

// Wake event of the sleep mode (created on first use); the System app sets
// it to end the sleep. Freed by the app manager at the end.
OSAL_EVENT GetWaitTosWakeEvent();
void DeleteWaitTosWakeEvent();
