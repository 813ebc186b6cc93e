// Mutexes, events, multi-object waits, mailboxes and one-shot timers on
// real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "osal/osal.h"

namespace {

// Runs fn on another thread and waits for it.
template <class F>
void onOtherThread(F fn) {
  // The join below comes before the return, so fn may capture the caller's locals by reference,
  // and the caller can read plain variables it wrote without atomics.
  std::thread t(fn);
  t.join();
}

TEST(OsalMutex, OwnerAndDepthFollowRecursion) {
  OSAL_MUTEX m = OSAL_mutex_create("m", false);
  ASSERT_NE(m, nullptr);
  // An owner of 0 means nobody holds the mutex.
  EXPECT_EQ(OSAL_mutex_owner(m), 0);
  EXPECT_EQ(OSAL_mutex_depth(m), 0u);
  for (uint32_t d = 1; d <= 3; ++d) {
    // With a time-out of 0 this would fail for another thread; the owner gets it again at once and
    // the depth goes 1, 2, 3.
    ASSERT_EQ(OSAL_mutex_lock(m, 0), OSAL_OK);
    EXPECT_EQ(OSAL_mutex_owner(m), OSAL_getCurrentTid());
    EXPECT_EQ(OSAL_mutex_depth(m), d);
  }
  // The depth goes 2, 1, 0, and only the last release gives the mutex up. The condition d >= 1
  // ends the loop at 0, before the unsigned counter could wrap.
  for (uint32_t d = 3; d >= 1; --d) {
    ASSERT_EQ(OSAL_mutex_release(m), OSAL_OK);
    EXPECT_EQ(OSAL_mutex_depth(m), d - 1);
  }
  EXPECT_EQ(OSAL_mutex_owner(m), 0);
  EXPECT_EQ(OSAL_mutex_release(m), OSAL_ERR_NOTOWNER);  // not held at all
  OSAL_mutex_delete(m);
}

TEST(OsalMutex, CreatedOwnedIsHeldByCreator) {
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, true);
  EXPECT_EQ(OSAL_mutex_owner(m), OSAL_getCurrentTid());
  EXPECT_EQ(OSAL_mutex_depth(m), 1u);
  int other = -1;
  // Tried on another thread, because the creator would simply lock it a second time.
  onOtherThread([&] { other = OSAL_mutex_lock(m, 0); });
  EXPECT_EQ(other, OSAL_TIMEOUT);
  EXPECT_EQ(OSAL_mutex_release(m), OSAL_OK);
  onOtherThread([&] {
    other = OSAL_mutex_lock(m, 0);
    // Released on the thread that locked it, since ownership belongs to the thread and this one
    // ends right after.
    OSAL_mutex_release(m);
  });
  EXPECT_EQ(other, OSAL_OK);
  OSAL_mutex_delete(m);
}

TEST(OsalMutex, ReleaseByNonOwnerChangesNothing) {
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, true);
  int r = -1;
  onOtherThread([&] { r = OSAL_mutex_release(m); });
  EXPECT_EQ(r, OSAL_ERR_NOTOWNER);
  EXPECT_EQ(OSAL_mutex_owner(m), OSAL_getCurrentTid());
  EXPECT_EQ(OSAL_mutex_depth(m), 1u);
  OSAL_mutex_release(m);
  OSAL_mutex_delete(m);
}

// A lock time-out with the bounds for the time it may take. The lower one is 5 ms under the
// time-out for clock rounding; the upper one is wide for a busy machine, so 50 ms may take 45 to
// 1000.
struct LockTimeoutCase {
  uint32_t timeoutMs;
  uint32_t minMs, maxMs;
};
class OsalMutexTimeout : public ::testing::TestWithParam<LockTimeoutCase> {};

TEST_P(OsalMutexTimeout, TimesOutWhileHeldElsewhere) {
  const auto c = GetParam();
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, true);
  int r = -1;
  uint32_t took = 0;
  onOtherThread([&] {
    // The clock is read inside the thread so that starting the thread is not counted.
    uint32_t t0 = OSAL_get_time_ms();
    r = OSAL_mutex_lock(m, c.timeoutMs);
    took = OSAL_DeltaTime(t0);
  });
  EXPECT_EQ(r, OSAL_TIMEOUT);
  EXPECT_GE(took, c.minMs);
  EXPECT_LE(took, c.maxMs);
  OSAL_mutex_release(m);
  OSAL_mutex_delete(m);
}
INSTANTIATE_TEST_SUITE_P(Table, OsalMutexTimeout,
                         ::testing::Values(LockTimeoutCase{0, 0, 50}, LockTimeoutCase{50, 45, 1000},
                                           LockTimeoutCase{200, 195, 1500}));

TEST(OsalMutex, WaiterGetsItWhenReleased) {
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, true);
  std::atomic<int> r{-1};
  std::atomic<int32_t> ownerSeen{0};
  std::thread t([&] {
    r = OSAL_mutex_lock(m, 5000);
    ownerSeen = OSAL_mutex_owner(m);
    OSAL_mutex_release(m);
  });
  // Gives the thread time to block in its lock, so that the release below has a waiter to wake.
  OSAL_sleep(50);
  OSAL_mutex_release(m);
  t.join();
  EXPECT_EQ(r, OSAL_OK);
  // Some thread owned the mutex, and the next check shows it was not this one.
  EXPECT_NE(ownerSeen, 0);
  EXPECT_NE(ownerSeen, OSAL_getCurrentTid());
  OSAL_mutex_delete(m);
}

TEST(OsalHandles, BadAndDeletedHandlesAreRefused) {
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, false);
  OSAL_EVENT e = OSAL_event_create(nullptr, false, false);
  // Handles carry their kind, so an event passed to a mutex call is refused, and the reverse
  // below.
  EXPECT_EQ(OSAL_mutex_lock(e, 0), OSAL_ERR_BADF);  // wrong kind
  EXPECT_EQ(OSAL_event_set(m), OSAL_ERR_BADF);
  OSAL_mutex_delete(m);
  EXPECT_EQ(OSAL_mutex_lock(m, 0), OSAL_ERR_BADF);  // deleted
  // Waits report a bad handle with their own failure value and not with the error code the lock
  // gives.
  EXPECT_EQ(OSAL_waitOne(m, 0), OSAL_WAIT_FAILED);
  EXPECT_EQ(OSAL_closeHandle(e), OSAL_OK);
  EXPECT_EQ(OSAL_closeHandle(e), OSAL_ERR_BADF);
}

// ---- Events --------------------------------------------------------------

struct EventCase {
  // Used both as the event's name and as the end of the test's name, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  bool manual;
  bool initial;
  bool setBefore;
  int firstWait;   // expected result of a 0 ms wait
  int secondWait;  // and of a second 0 ms wait
};
class OsalEventTable : public ::testing::TestWithParam<EventCase> {};

TEST_P(OsalEventTable, StateAfterWaits) {
  const auto c = GetParam();
  OSAL_EVENT e = OSAL_event_create(c.name, c.manual, c.initial);
  if (c.setBefore) OSAL_event_set(e);
  // Two waits tell the kinds apart: an automatic event is used up by the first, so the second
  // times out, while a manual one satisfies both.
  EXPECT_EQ(OSAL_waitOne(e, 0), c.firstWait);
  EXPECT_EQ(OSAL_waitOne(e, 0), c.secondWait);
  OSAL_event_delete(e);
}
INSTANTIATE_TEST_SUITE_P(
    Table, OsalEventTable,
    ::testing::Values(EventCase{"auto_unset", false, false, false, OSAL_WAIT_TIMEOUT, OSAL_WAIT_TIMEOUT},
                      EventCase{"auto_initial", false, true, false, OSAL_WAIT_OBJECT_0, OSAL_WAIT_TIMEOUT},
                      EventCase{"auto_set", false, false, true, OSAL_WAIT_OBJECT_0, OSAL_WAIT_TIMEOUT},
                      EventCase{"manual_set", true, false, true, OSAL_WAIT_OBJECT_0, OSAL_WAIT_OBJECT_0},
                      EventCase{"manual_initial", true, true, false, OSAL_WAIT_OBJECT_0, OSAL_WAIT_OBJECT_0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(OsalEvent, ResetClearsManualEvent) {
  OSAL_EVENT e = OSAL_event_create(nullptr, true, true);
  EXPECT_TRUE(OSAL_event_isSet(e));
  OSAL_event_reset(e);
  EXPECT_FALSE(OSAL_event_isSet(e));
  EXPECT_EQ(OSAL_waitOne(e, 0), OSAL_WAIT_TIMEOUT);
  OSAL_event_delete(e);
}

TEST(OsalEvent, SetWakesWaiterOnOtherThread) {
  OSAL_EVENT e = OSAL_event_create(nullptr, false, false);
  std::atomic<int> r{99};
  std::thread t([&] { r = OSAL_waitOne(e, 5000); });
  // Lets the thread reach its wait first. Should it be late, the event stays set and the wait
  // still succeeds.
  OSAL_sleep(30);
  OSAL_event_set(e);
  t.join();
  EXPECT_EQ(r, OSAL_WAIT_OBJECT_0);
  EXPECT_FALSE(OSAL_event_isSet(e));  // the released wait reset it
  OSAL_event_delete(e);
}

TEST(OsalEvent, PulseReleasesCurrentWaitersAndLeavesReset) {
  // A pulse frees all three waiters of a manual event but just one of an automatic event.
  for (bool manual : {true, false}) {
    OSAL_EVENT e = OSAL_event_create(nullptr, manual, false);
    std::atomic<int> released{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
      ts.emplace_back([&] {
        // The time-out lets the two waiters left over in the automatic case finish uncounted, so
        // the joins below return.
        if (OSAL_waitOne(e, 800) == OSAL_WAIT_OBJECT_0) ++released;
      });
    // Unlike a set, a pulse is not kept, so a thread that came to its wait later would miss it.
    OSAL_sleep(100);  // let them wait
    OSAL_event_pulse(e);
    for (auto& t : ts) t.join();
    EXPECT_EQ(released, manual ? 3 : 1) << (manual ? "manual" : "auto");
    EXPECT_FALSE(OSAL_event_isSet(e));
    EXPECT_EQ(OSAL_waitOne(e, 0), OSAL_WAIT_TIMEOUT);  // no one waiting: nothing kept
    OSAL_event_delete(e);
  }
}

// ---- Multi-object waits ------------------------------------------------------

TEST(OsalWait, AnyReturnsIndexOfSignalledObject) {
  OSAL_EVENT e[3];
  for (auto& x : e) x = OSAL_event_create(nullptr, false, false);
  for (int i = 0; i < 3; ++i) {
    OSAL_event_set(e[i]);
    // The result is the index of the set event. This wait also resets it, which is why the same
    // wait times out on the next line.
    EXPECT_EQ(OSAL_wait(e, 3, false, 0), i);
    EXPECT_EQ(OSAL_wait(e, 3, false, 0), OSAL_WAIT_TIMEOUT);
  }
  for (auto& x : e) OSAL_event_delete(x);
}

TEST(OsalWait, AllNeedsEveryObjectAndTakesThemTogether) {
  OSAL_EVENT a = OSAL_event_create(nullptr, false, false);
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, false);
  OSAL_HANDLE objs[2] = {a, m};
  // mutex free, event not set: no
  EXPECT_EQ(OSAL_wait(objs, 2, true, 20), OSAL_WAIT_TIMEOUT);
  EXPECT_EQ(OSAL_mutex_owner(m), 0);  // not taken by the failed wait
  OSAL_event_set(a);
  // event set, mutex held elsewhere: no, and the event stays set
  std::atomic<bool> held{false}, done{false};
  // The mutex has to be held by another thread: held by this one, it could be locked again and the
  // wait for both would succeed.
  std::thread t([&] {
    OSAL_mutex_lock(m, OSAL_INFINITE);
    // Tells the main thread that the mutex is really taken; without it the wait below could run
    // first and get both objects.
    held = true;
    while (!done) OSAL_sleep(5);
    OSAL_mutex_release(m);
  });
  while (!held) OSAL_sleep(1);
  EXPECT_EQ(OSAL_wait(objs, 2, true, 30), OSAL_WAIT_TIMEOUT);
  // A wait for all must take nothing until it can take everything, so the set event may not be
  // used up by the wait that failed.
  EXPECT_TRUE(OSAL_event_isSet(a));
  done = true;
  t.join();
  // A wait for all answers OSAL_WAIT_OBJECT_0 and no particular index. It locks the mutex and
  // resets the event in one go, as the next two checks show.
  EXPECT_EQ(OSAL_wait(objs, 2, true, 1000), OSAL_WAIT_OBJECT_0);
  EXPECT_EQ(OSAL_mutex_owner(m), OSAL_getCurrentTid());
  EXPECT_FALSE(OSAL_event_isSet(a));
  OSAL_mutex_release(m);
  OSAL_event_delete(a);
  OSAL_mutex_delete(m);
}

TEST(OsalWait, TimesOutAfterAboutTheTimeout) {
  OSAL_EVENT e = OSAL_event_create(nullptr, false, false);
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(OSAL_waitOne(e, 120), OSAL_WAIT_TIMEOUT);
  uint32_t took = OSAL_DeltaTime(t0);
  // 5 ms below the 120 asked for, for clock rounding; the upper bound only catches a wait that ran
  // far too long.
  EXPECT_GE(took, 115u);
  EXPECT_LT(took, 2000u);
  OSAL_event_delete(e);
}

TEST(OsalWait, BadArgumentsFail) {
  // Created set, so the failures below come from the arguments and not from an event that is not
  // ready.
  OSAL_EVENT e = OSAL_event_create(nullptr, false, true);
  EXPECT_EQ(OSAL_wait(nullptr, 1, false, 0), OSAL_WAIT_FAILED);
  EXPECT_EQ(OSAL_wait(&e, 0, false, 0), OSAL_WAIT_FAILED);
  OSAL_HANDLE two[2] = {e, nullptr};
  // One bad handle fails the whole wait, even though the first object is ready and would otherwise
  // give 0.
  EXPECT_EQ(OSAL_wait(two, 2, false, 0), OSAL_WAIT_FAILED);
  OSAL_event_delete(e);
}

// ---- Mailboxes ------------------------------------------------------------------

TEST(OsalMailbox, KeepsOrderAndCapacity) {
  // Room for three messages of at most 12 bytes each.
  OSAL_MAILBOX mb = OSAL_mailbox_create(3, 12);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(OSAL_mailbox_send(mb, &i, 4, 0), OSAL_OK);
  uint32_t x = 9;
  EXPECT_EQ(OSAL_mailbox_send(mb, &x, 4, 0), OSAL_TIMEOUT);   // full
  EXPECT_EQ(OSAL_mailbox_send(mb, &x, 4, 30), OSAL_TIMEOUT);  // still full
  EXPECT_EQ(OSAL_mailbox_count(mb), 3u);
  // A mailbox is signalled while it holds messages. Waiting on it does not remove one; only a
  // receive does.
  EXPECT_EQ(OSAL_waitOne(mb, 0), OSAL_WAIT_OBJECT_0);  // signalled, nothing taken
  EXPECT_EQ(OSAL_mailbox_count(mb), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t v = 0, len = 0;
    ASSERT_EQ(OSAL_mailbox_receive(mb, &v, 4, &len, 0), OSAL_OK);
    EXPECT_EQ(v, i);
    EXPECT_EQ(len, 4u);
  }
  uint32_t v, len;
  EXPECT_EQ(OSAL_mailbox_receive(mb, &v, 4, &len, 20), OSAL_TIMEOUT);
  EXPECT_EQ(OSAL_waitOne(mb, 0), OSAL_WAIT_TIMEOUT);
  OSAL_mailbox_delete(mb);
}

TEST(OsalMailbox, RefusesOversizeAndKeepsMessageForSmallBuffer) {
  OSAL_MAILBOX mb = OSAL_mailbox_create(2, 8);
  char big[9] = {0};
  EXPECT_EQ(OSAL_mailbox_send(mb, big, 9, 0), OSAL_ERR_MSGSIZE);
  // Seven letters and the closing zero make 8 bytes, exactly the largest size allowed.
  EXPECT_EQ(OSAL_mailbox_send(mb, "abcdefg", 8, 0), OSAL_OK);
  char small[4];
  uint32_t len = 0;
  // The message needs 8 bytes and the buffer has 4. It stays in the mailbox and len gives its
  // size, so the caller can try again with enough room.
  EXPECT_EQ(OSAL_mailbox_receive(mb, small, sizeof small, &len, 0), OSAL_ERR_RANGE);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(OSAL_mailbox_count(mb), 1u);
  char ok[8];
  EXPECT_EQ(OSAL_mailbox_receive(mb, ok, sizeof ok, &len, 0), OSAL_OK);
  EXPECT_STREQ(ok, "abcdefg");
  OSAL_mailbox_delete(mb);
}

TEST(OsalMailbox, BlockedSenderAndReceiverAreReleased) {
  // With room for a single message, the first send fills the mailbox and the one on the thread has
  // to block.
  OSAL_MAILBOX mb = OSAL_mailbox_create(1, 4);
  uint32_t one = 1;
  ASSERT_EQ(OSAL_mailbox_send(mb, &one, 4, 0), OSAL_OK);
  std::atomic<int> sent{-1};
  std::thread s([&] {
    uint32_t two = 2;
    sent = OSAL_mailbox_send(mb, &two, 4, 5000);
  });
  OSAL_sleep(30);
  uint32_t v = 0, len;
  // Takes the 1 and so frees the place the blocked sender waits for; the receive after the join
  // then finds its 2.
  EXPECT_EQ(OSAL_mailbox_receive(mb, &v, 4, &len, 0), OSAL_OK);
  s.join();
  EXPECT_EQ(sent, OSAL_OK);
  EXPECT_EQ(OSAL_mailbox_receive(mb, &v, 4, &len, 1000), OSAL_OK);
  EXPECT_EQ(v, 2u);
  std::atomic<uint32_t> got{0};
  std::thread r([&] {
    uint32_t x = 0, l;
    if (OSAL_mailbox_receive(mb, &x, 4, &l, 5000) == OSAL_OK) got = x;
  });
  // Now the mailbox is empty and the receiver blocks; the send below has to wake it.
  OSAL_sleep(30);
  uint32_t three = 3;
  OSAL_mailbox_send(mb, &three, 4, 0);
  r.join();
  EXPECT_EQ(got, 3u);
  OSAL_mailbox_delete(mb);
}

// ---- One-shot timers -------------------------------------------------------------------

TEST(OsalTimer, EventTimerFiresOnceAfterDelay) {
  OSAL_EVENT e = OSAL_event_create(nullptr, false, false);
  // Read before the timer is created, so the measured time cannot come out shorter than the delay
  // itself.
  uint32_t t0 = OSAL_get_time_ms();
  OSAL_TIMER t = OSAL_timer_createEvent(nullptr, 80, e);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(OSAL_waitOne(e, 3000), OSAL_WAIT_OBJECT_0);
  EXPECT_GE(OSAL_DeltaTime(t0), 75u);
  EXPECT_FALSE(OSAL_timer_isActive(t));
  EXPECT_EQ(OSAL_waitOne(e, 150), OSAL_WAIT_TIMEOUT);  // one shot
  // The timer goes before the event it is meant to set.
  OSAL_timer_delete(t);
  OSAL_event_delete(e);
}

TEST(OsalTimer, CancelledTimerDoesNotFireAndRestartArmsAgain) {
  OSAL_EVENT e = OSAL_event_create(nullptr, false, false);
  OSAL_TIMER t = OSAL_timer_createEvent(nullptr, 60, e);
  EXPECT_EQ(OSAL_timer_cancel(t), OSAL_OK);
  // Waits well past the 60 ms of the cancelled timer, so a firing that still happened would be
  // seen.
  EXPECT_EQ(OSAL_waitOne(e, 200), OSAL_WAIT_TIMEOUT);
  // A cancelled timer keeps its event and can be armed again with a new delay.
  EXPECT_EQ(OSAL_timer_restart(t, 30), OSAL_OK);
  EXPECT_EQ(OSAL_waitOne(e, 3000), OSAL_WAIT_OBJECT_0);
  OSAL_timer_delete(t);
  OSAL_event_delete(e);
}

TEST(OsalTimer, ExtendMovesTheDeadlineFromNow) {
  OSAL_EVENT e = OSAL_event_create(nullptr, false, false);
  uint32_t t0 = OSAL_get_time_ms();
  OSAL_TIMER t = OSAL_timer_createEvent(nullptr, 100, e);
  OSAL_sleep(60);
  OSAL_timer_extend(t, 200);  // now due ~260 ms after start
  EXPECT_EQ(OSAL_waitOne(e, 3000), OSAL_WAIT_OBJECT_0);
  // The new time counts from the extend call: 60 + 200 = 260 ms, less some slack. A timer still on
  // its first deadline would end the wait at about 100 ms and fail here.
  EXPECT_GE(OSAL_DeltaTime(t0), 250u);
  OSAL_timer_delete(t);
  OSAL_event_delete(e);
}

// What a timer callback reports back: how often it ran and on which thread. It is passed by
// address, so it must outlive its timer.
struct CbState {
  std::atomic<int> calls{0};
  std::atomic<int32_t> tid{0};
};
void countCb(void* arg, OSAL_TIMER) {
  auto* s = static_cast<CbState*>(arg);
  // Stored before the count goes up, so whoever sees the call counted also sees its thread.
  s->tid = OSAL_getCurrentTid();
  ++s->calls;
}

TEST(OsalTimer, ContextCallbacksRunOnTheWaitingThread) {
  OSAL_TIMER_CONTEXT ctx = OSAL_timerContext_create(false);
  OSAL_MAILBOX mb = OSAL_mailbox_create(4, 4);
  CbState s;
  OSAL_TIMER t = OSAL_timer_create(ctx, 50, countCb, &s);
  // Having the context in the list is what lets the wait run its due callbacks on this thread. The
  // mailbox comes first, so a message answers index 0.
  OSAL_HANDLE objs[2] = {mb, ctx};
  // the callback runs during the wait and does not end it
  EXPECT_EQ(OSAL_wait(objs, 2, false, 300), OSAL_WAIT_TIMEOUT);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.tid, OSAL_getCurrentTid());
  // a message ends the wait
  uint32_t x = 1;
  OSAL_mailbox_send(mb, &x, 4, 0);
  EXPECT_EQ(OSAL_wait(objs, 2, false, 300), 0);
  OSAL_timer_delete(t);
  OSAL_mailbox_delete(mb);
  OSAL_timerContext_delete(ctx);
}

TEST(OsalTimer, DispatchRunsDueCallbacksAndReportsNext) {
  OSAL_TIMER_CONTEXT ctx = OSAL_timerContext_create(false);
  CbState a, b;
  // A delay of 0 is due at once, while the 10 s timer stays pending through the test.
  OSAL_TIMER ta = OSAL_timer_create(ctx, 0, countCb, &a);
  OSAL_TIMER tb = OSAL_timer_create(ctx, 10000, countCb, &b);
  uint32_t next = OSAL_timerContext_dispatch(ctx);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 0);
  // The dispatch answers the time left until the next timer, here just under 10000 ms; the wide
  // lower bound allows for a slow machine.
  EXPECT_GT(next, 5000u);
  EXPECT_LE(next, 10000u);
  OSAL_timer_delete(tb);
  // The 0 ms timer still exists but has fired, so with the other one deleted nothing is pending.
  EXPECT_EQ(OSAL_timerContext_dispatch(ctx), OSAL_INFINITE);
  OSAL_timer_delete(ta);
  OSAL_timerContext_delete(ctx);
}

// ---- Thread safety (run under ThreadSanitizer with ./scripts/test --sanitize thread) ----

TEST(OsalThreadSafety, MutexAndEventsUnderContention) {
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, false);
  // Manual, so that one set lets all six threads start together; an automatic event would release
  // only one.
  OSAL_EVENT go = OSAL_event_create(nullptr, true, false);
  OSAL_EVENT tick = OSAL_event_create(nullptr, false, false);
  long counter = 0;  // guarded by m only
  std::atomic<int> ticks{0};
  constexpr int kThreads = 6, kLoops = 2000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      OSAL_waitOne(go, OSAL_INFINITE);
      for (int k = 0; k < kLoops; ++k) {
        ASSERT_EQ(OSAL_mutex_lock(m, OSAL_INFINITE), OSAL_OK);
        // The second lock must succeed at once because this thread is the owner. Two releases are
        // then needed before another thread can get in.
        ASSERT_EQ(OSAL_mutex_lock(m, 0), OSAL_OK);  // recursive
        ++counter;
        OSAL_mutex_release(m);
        OSAL_mutex_release(m);
        // The first thread sets the event and the others poll it without blocking. Setting an
        // event already set adds nothing, so 2000 sets give at most 2000 ticks, often fewer.
        if (i == 0) OSAL_event_set(tick);
        else if (OSAL_waitOne(tick, 0) == OSAL_WAIT_OBJECT_0) ++ticks;
      }
    });
  OSAL_event_set(go);
  for (auto& t : ts) t.join();
  // 6 threads times 2000 rounds make 12000; a smaller number would mean two threads were inside
  // the lock together.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kLoops);
  EXPECT_EQ(OSAL_mutex_owner(m), 0);
  EXPECT_LE(ticks, kLoops);
  OSAL_mutex_delete(m);
  OSAL_event_delete(go);
  OSAL_event_delete(tick);
}

}  // namespace
