// Mutexes, events, multi-object waits, mailboxes, one-shot timers and
// critical sections.
#pragma once

#include <cstdint>

#include "osal/osal_types.h"

// ---- Mutex: recursive, timed, knows its owner thread and depth ----------

// Creates a mutex; with initialOwner the calling thread holds it once.
// The name is informative only. Null on failure.
OSAL_MUTEX OSAL_mutex_create(const char* name, bool initialOwner);
// Takes the mutex (recursively): OSAL_OK, OSAL_TIMEOUT, OSAL_ERR_BADF.
// timeoutMs 0 tries once, OSAL_INFINITE waits without limit.
int OSAL_mutex_lock(OSAL_MUTEX mutex, uint32_t timeoutMs);
// Releases one hold. A thread that does not own the mutex gets
// OSAL_ERR_NOTOWNER and nothing changes.
int OSAL_mutex_release(OSAL_MUTEX mutex);
// Owner thread id (0 when free) and recursion depth (0 when free).
int32_t OSAL_mutex_owner(OSAL_MUTEX mutex);
uint32_t OSAL_mutex_depth(OSAL_MUTEX mutex);
// Deletes the mutex (whoever holds it). OSAL_ERR_BADF for a bad handle.
int OSAL_mutex_delete(OSAL_MUTEX mutex);

// ---- Event --------------------------------------------------------------

// Creates an event. A manual-reset event stays set until reset; an
// auto-reset event is reset by the one wait it releases.
// With topOfSecond set, the top-of-second device (type 22) sets the event at
// every wall-clock second while it runs.
OSAL_EVENT OSAL_event_create(const char* name, bool manualReset, bool initialState,
                             bool topOfSecond = false);
int OSAL_event_set(OSAL_EVENT event);
int OSAL_event_reset(OSAL_EVENT event);
// Releases the threads waiting now (all of them for manual reset, one for
// auto reset) and leaves the event reset.
int OSAL_event_pulse(OSAL_EVENT event);
// Current state without consuming it (true = set).
bool OSAL_event_isSet(OSAL_EVENT event);
int OSAL_event_delete(OSAL_EVENT event);

// ---- Waits --------------------------------------------------------------

// Results of OSAL_wait: the index of the signalled object (0..count-1) or
// one of these.
constexpr int OSAL_WAIT_OBJECT_0 = 0;
constexpr int OSAL_WAIT_TIMEOUT = -1;
constexpr int OSAL_WAIT_FAILED = -2;

// Waits for one (waitAll false) or all (waitAll true) of the objects.
// A mutex is taken, an auto-reset event reset, by the wait that is satisfied
// (for waitAll, all at once). Mailboxes are signalled while they hold a
// message (nothing is taken); threads when ended; device wait objects and
// change notifications when they have input.
// A timer context among the objects runs its due timer callbacks on the
// waiting thread during the wait; this does not end the wait.
// count 1..64. timeoutMs OSAL_INFINITE waits without limit.
int OSAL_wait(OSAL_HANDLE const* objects, uint32_t count, bool waitAll, uint32_t timeoutMs);
// One object: OSAL_WAIT_OBJECT_0, OSAL_WAIT_TIMEOUT or OSAL_WAIT_FAILED.
int OSAL_waitOne(OSAL_HANDLE object, uint32_t timeoutMs);

// Closes any platform object by its kind (mutex, event, mailbox, timer,
// timer context, thread, device, change notification).
int OSAL_closeHandle(OSAL_HANDLE object);

// ---- Mailbox: bounded queue of byte messages -----------------------------

// capacity messages of at most maxMessageSize bytes each.
OSAL_MAILBOX OSAL_mailbox_create(uint32_t capacity, uint32_t maxMessageSize);
// Copies len bytes in. Waits up to timeoutMs for room: OSAL_OK,
// OSAL_TIMEOUT (still full), OSAL_ERR_MSGSIZE, OSAL_ERR_BADF.
int OSAL_mailbox_send(OSAL_MAILBOX mailbox, const void* data, uint32_t len, uint32_t timeoutMs);
// Takes the oldest message: OSAL_OK (length in *len), OSAL_TIMEOUT (empty),
// OSAL_ERR_RANGE (buffer smaller than the message; it stays queued and *len
// holds its size), OSAL_ERR_BADF.
int OSAL_mailbox_receive(OSAL_MAILBOX mailbox, void* buffer, uint32_t bufferSize,
                         uint32_t* len, uint32_t timeoutMs);
uint32_t OSAL_mailbox_count(OSAL_MAILBOX mailbox);
int OSAL_mailbox_delete(OSAL_MAILBOX mailbox);

// ---- One-shot timers ---------------------------------------------------------

// Called when a timer expires.
using OSAL_TIMER_CALLBACK = void (*)(void* arg, OSAL_TIMER timer);

// A timer context collects timers. Its callbacks run on the thread that
// waits on the context with OSAL_wait (or calls OSAL_timerContext_dispatch);
// with serviceThread set the context runs its own thread for that.
OSAL_TIMER_CONTEXT OSAL_timerContext_create(bool serviceThread);
// Runs every due callback of the context on the calling thread; answers the
// milliseconds until the next expiry (OSAL_INFINITE when none).
uint32_t OSAL_timerContext_dispatch(OSAL_TIMER_CONTEXT context);
// Deletes the context and its timers (a running service thread is joined).
int OSAL_timerContext_delete(OSAL_TIMER_CONTEXT context);

// A one-shot timer that calls callback(arg) delayMs from now. A null context
// means the layer's own context with its service thread. Null on failure.
OSAL_TIMER OSAL_timer_create(OSAL_TIMER_CONTEXT context, uint32_t delayMs,
                             OSAL_TIMER_CALLBACK callback, void* arg);
// A one-shot timer that sets an event delayMs from now.
OSAL_TIMER OSAL_timer_createEvent(OSAL_TIMER_CONTEXT context, uint32_t delayMs, OSAL_EVENT event);
// Re-arms the timer to expire delayMs from now (also after it fired or was
// cancelled).
int OSAL_timer_restart(OSAL_TIMER timer, uint32_t delayMs);
// Same as restart: the timer then expires delayMs after this call.
int OSAL_timer_extend(OSAL_TIMER timer, uint32_t delayMs);
// Stops the timer without deleting it.
int OSAL_timer_cancel(OSAL_TIMER timer);
bool OSAL_timer_isActive(OSAL_TIMER timer);
// Deletes the timer. When its callback runs on another thread, waits until
// it returned (a callback may delete its own timer).
int OSAL_timer_delete(OSAL_TIMER timer);

// ---- Critical section: a recursive lock without time-out ---------------------

struct OSAL_CRITICAL_SECTION {
  void* impl = nullptr;
};
int OSAL_criticalsection_initialize(OSAL_CRITICAL_SECTION* cs);
int OSAL_criticalsection_enter(OSAL_CRITICAL_SECTION* cs);
int OSAL_criticalsection_leave(OSAL_CRITICAL_SECTION* cs);
int OSAL_criticalsection_delete(OSAL_CRITICAL_SECTION* cs);
