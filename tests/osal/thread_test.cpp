// Threads: creation, names, priorities, join with time-out, cooperative stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "osal/osal.h"

namespace {

uint32_t returnsSeven(void*) { return 7; }

// The counter is shared with the test and belongs to it, so a test that uses this body joins the
// thread before the counter goes out of scope.
uint32_t loopsUntilStopped(void* arg) {
  auto* loops = static_cast<std::atomic<int>*>(arg);
  while (!OSAL_thread_stopRequested()) {
    ++*loops;
    OSAL_sleep(2);
  }
  return 0;
}

// The exit code tells how the wait ended: 1 when the stop event was signalled, 2 when ten seconds
// passed or the wait failed.
uint32_t waitsOnStopEvent(void*) {
  OSAL_EVENT stop = OSAL_thread_getStopEvent(OSAL_thread_current());
  return OSAL_waitOne(stop, 10000) == OSAL_WAIT_OBJECT_0 ? 1 : 2;
}

// Does not look at the stop flag or the stop event, so a stop request leaves it running; only the
// test's own flag ends it.
uint32_t ignoresStop(void* arg) {
  auto* release = static_cast<std::atomic<bool>*>(arg);
  while (!*release) OSAL_sleep(2);
  return 3;
}

TEST(OsalThread, RunsAndReportsExitCode) {
  OSAL_THREAD t = OSAL_thread_create("seven", returnsSeven, nullptr, 0, 0, 2, false);
  ASSERT_NE(t, nullptr);
  // The thread id is still readable from the handle even if the short body has already ended.
  EXPECT_NE(OSAL_thread_getTid(t), 0);
  EXPECT_EQ(OSAL_thread_join(t, 5000), OSAL_OK);
  uint32_t code = 0;
  EXPECT_EQ(OSAL_thread_getExitCode(t, &code), OSAL_OK);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(OSAL_waitOne(t, 0), OSAL_WAIT_OBJECT_0);  // an ended thread is signalled
  EXPECT_EQ(OSAL_thread_delete(t), OSAL_OK);
}

TEST(OsalThread, SuspendedThreadWaitsForResume) {
  std::atomic<int> loops{0};
  // The last argument creates the thread suspended. Had it run, the 50 ms sleep would have left
  // room for some 25 loops of 2 ms, so a count of 0 shows that the body has not started.
  OSAL_THREAD t = OSAL_thread_create("susp", loopsUntilStopped, &loops, 0, 0, 2, true);
  OSAL_sleep(50);
  EXPECT_EQ(loops, 0);
  uint32_t code = 0;
  OSAL_thread_getExitCode(t, &code);
  // A thread that has not begun reports the same code as a running one.
  EXPECT_EQ(code, OSAL_THREAD_STILL_ACTIVE);
  OSAL_thread_resume(t);
  while (loops == 0) OSAL_sleep(1);
  OSAL_thread_requestStop(t);
  EXPECT_EQ(OSAL_thread_join(t, 5000), OSAL_OK);
  OSAL_thread_delete(t);
}

TEST(OsalThread, StopIsCooperativeThroughFlagOrEvent) {
  std::atomic<int> loops{0};
  OSAL_THREAD a = OSAL_thread_create("flag", loopsUntilStopped, &loops, 0, 0, 2, false);
  OSAL_THREAD b = OSAL_thread_create("event", waitsOnStopEvent, nullptr, 0, 0, 2, false);
  OSAL_sleep(20);
  // Signal 17 sets the stop flag of the loop, while the other thread gets a plain stop request.
  // Both have to end through their own way of watching.
  EXPECT_EQ(OSAL_thread_signal(a, 17), OSAL_OK);
  EXPECT_EQ(OSAL_thread_requestStop(b), OSAL_OK);
  EXPECT_TRUE(OSAL_thread_isStopRequested(a));
  EXPECT_EQ(OSAL_thread_join(a, 5000), OSAL_OK);
  EXPECT_EQ(OSAL_thread_join(b, 5000), OSAL_OK);
  uint32_t code = 0;
  OSAL_thread_getExitCode(b, &code);
  // Exit code 1 proves that the request signalled the event, not only the flag; a time-out would
  // have given 2.
  EXPECT_EQ(code, 1u);
  OSAL_thread_delete(a);
  OSAL_thread_delete(b);
}

TEST(OsalThread, JoinTimesOutAndDeleteDetachesARunningThread) {
  std::atomic<bool> release{false};
  OSAL_THREAD t = OSAL_thread_create("stubborn", ignoresStop, &release, 0, 0, 2, false);
  OSAL_thread_terminate(t);  // only a request: the thread is not killed
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(OSAL_thread_join(t, 100), OSAL_TIMEOUT);
  // The lower bound leaves 5 ms for clock rounding in a 100 ms wait.
  EXPECT_GE(OSAL_DeltaTime(t0), 95u);
  uint32_t code = 0;
  OSAL_thread_getExitCode(t, &code);
  EXPECT_EQ(code, OSAL_THREAD_STILL_ACTIVE);
  EXPECT_EQ(OSAL_thread_delete(t), OSAL_OK);  // detached, keeps running
  // The handle is dead once deleted, although the thread behind it still runs, so even a join
  // without waiting reports a bad handle and not a time-out.
  EXPECT_EQ(OSAL_thread_join(t, 0), OSAL_ERR_BADF);
  release = true;
  OSAL_sleep(50);  // it ends and frees itself
}

TEST(OsalThread, JoiningItselfIsRefused) {
  // The refusal comes as an invalid argument; a plain time-out would hide that such a join can
  // never succeed.
  EXPECT_EQ(OSAL_thread_join(OSAL_thread_current(), 0), OSAL_ERR_INVAL);
}

TEST(OsalThread, NamesReachTheKernelCutTo15Characters) {
  OSAL_THREAD self = OSAL_thread_current();
  ASSERT_NE(self, nullptr);
  // Asking twice gives the same handle, also for the test's own thread, which OSAL_thread_create
  // did not make.
  EXPECT_EQ(OSAL_thread_current(), self);
  // A null handle names the calling thread. The library keeps all 22 characters, while the
  // kernel's list below shows the first 15.
  EXPECT_EQ(OSAL_threadSetNameA(nullptr, "Flow_File_Que_and_more"), OSAL_OK);
  EXPECT_EQ(OSAL_threadGetName(self), "Flow_File_Que_and_more");
  std::vector<OSAL_OSThread> list;
  ASSERT_TRUE(OSAL_getOSThreads("Quorralix.exe", &list));
  auto it = std::find_if(list.begin(), list.end(),
                         [](const OSAL_OSThread& t) { return t.tid == OSAL_getCurrentTid(); });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->name, "Flow_File_Que_a");
  EXPECT_EQ(it->pid, OSAL_getPid());
}

TEST(OsalThread, PriorityIsStoredAndRealTimeStaysOffByDefault) {
  EXPECT_FALSE(OSAL_realtimeEnabled());
  std::atomic<int> loops{0};
  OSAL_THREAD t = OSAL_thread_create("pri", loopsUntilStopped, &loops, 0, OSAL_SCHED_FIFO, 90, false);
  // The getter returns the stored number. With a handle the lookup by id also gives the stored 5,
  // but with only a thread id it reports 0, what the kernel really uses.
  EXPECT_EQ(OSAL_thread_getPri(t), 90);
  EXPECT_EQ(OSAL_thread_setPri(t, 5), OSAL_OK);
  EXPECT_EQ(OSAL_thread_getPri(t), 5);
  EXPECT_EQ(OSAL_thread_getPriById(0, t, 0), 5);
  // the kernel still schedules it normally
  EXPECT_EQ(OSAL_thread_getPriById(0, nullptr, OSAL_thread_getTid(t)), 0);
  OSAL_thread_requestStop(t);
  OSAL_thread_join(t, 5000);
  OSAL_thread_delete(t);
}

TEST(OsalThread, ThreadTimesOfALiveThread) {
  uint64_t el = 0, cr = 0, k = 0, u = 0;
  ASSERT_EQ(OSAL_GetThreadTimes(OSAL_getCurrentTid(), &el, &cr, &k, &u), OSAL_OK);
  EXPECT_GT(cr, 1500000000u);  // a date after 2017
  // This id lies far above what the kernel hands out, so the lookup finds no thread.
  EXPECT_EQ(OSAL_GetThreadTimes(0x7FFFFFF0, &el, &cr, &k, &u), OSAL_ERR_NOENT);
}

}  // namespace
