/*
 * Checks the thread registry: records made by ThreadCreate or ThreadAdd, their lookup by tid or
 * index, the once-per-second wait and the ending of threads. Small thread functions act as
 * well-behaved, stubborn or self-deleting threads, and the tests compare their records with what
 * the threads really do. The exit flag and the registry are shared by the whole process, so each
 * test has to undo what it changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "support/TempRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

// The marker text tells a missing record from one with an empty name.
std::string RecordName(int32_t tid)
{
    char name[65] = {};
    return ThreadGetNameByTid(tid, name) ? std::string(name) : std::string("<none>");
}

// Watches only its own flag and ignores stop requests, so a test has to set the flag before
// ThreadDelete can succeed in time.
uint32_t WaitsForRelease(void* arg)
{
    auto* release = static_cast<std::atomic<bool>*>(arg);
    while (!release->load())
        OSAL_sleep(2);
    return 0;
}

// Notes the time of each wake. The vector has no lock, so a test may read it only after the thread
// has ended.
uint32_t LoopsOnTos(void* arg)
{
    auto* wakes = static_cast<std::vector<Clock::time_point>*>(arg);
    while (WaitTOS(0))
        wakes->push_back(Clock::now());
    return 0;
}

uint32_t DeletesItself(void* arg)
{
    auto* done = static_cast<std::atomic<int>*>(arg);
    OSAL_THREAD self = OSAL_thread_current();
    ThreadDelete(&self, 5000);
    // Stores 1 if ThreadDelete cleared the handle and 2 if not; 0 means the call has not come back
    // yet.
    done->store(self == nullptr ? 1 : 2);
    return 0;
}

class ThreadRegistryTest : public qx::test::TempRootTest {
protected:
    // The exit flag outlives a test, and while set it makes WaitTOS return at once in the tests
    // that follow.
    void TearDown() override { AppExiting.store(0); }
};

TEST_F(ThreadRegistryTest, CreatedNamesGetUnderscoresAddedNamesKeepBlanks)
{
    std::atomic<bool> release{false};
    uint32_t tid = 0;
    OSAL_THREAD t = ThreadCreate("Flow File Que", 0, 0, WaitsForRelease, &release, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<int32_t>(tid), OSAL_thread_getTid(t));
    EXPECT_EQ(RecordName(static_cast<int32_t>(tid)), "Flow_File_Que");
    OSAL_EVENT ev = nullptr;
    EXPECT_EQ(ThreadGetTosEvent(t, &ev), 1);
    EXPECT_NE(ev, nullptr);

    // An invented tid without a handle: a foreign record needs neither an event nor a thread of
    // this process, and ThreadRemoveOSThreads takes it out again.
    ThreadAdd("Foreign one", nullptr, 999999, 1, kThreadKindForeign);
    EXPECT_EQ(RecordName(999999), "Foreign one");
    ThreadRemoveOSThreads();
    EXPECT_EQ(RecordName(999999), "<none>");

    // Must come before the delete, which would otherwise run into its 5 second limit.
    release = true;
    ThreadDelete(&t, 5000);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(RecordName(static_cast<int32_t>(tid)), "<none>");
}

TEST_F(ThreadRegistryTest, AddOfKindZeroWithoutHandleDoesNothing)
{
    const uint32_t before = ThreadCount();
    // Unlike a foreign record, one of this kind is not added without a thread handle.
    ThreadAdd("nothing", nullptr, 888888, 1, kThreadKindTos);
    EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ThreadRegistryTest, DeletingOwnHandleOnlyRemovesTheRecord)
{
    std::atomic<int> done{0};
    uint32_t tid = 0;
    OSAL_THREAD t = ThreadCreate("self delete", 0, 0, DeletesItself, &done, 0, &tid);
    ASSERT_NE(t, nullptr);
    // The limit turns a thread that waits for its own end into a failed check instead of a hanging
    // test.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (done.load() == 0 && Clock::now() < until)
        OSAL_sleep(5);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(RecordName(static_cast<int32_t>(tid)), "<none>");
}

// Outlives the test: the detached thread may still read it.
std::atomic<bool> g_stubbornRelease{false};

// Asks the system's thread list and not the registry, so it still finds a thread whose record is
// gone.
bool OsThreadListed(int32_t tid)
{
    std::vector<OSAL_OSThread> list;
    OSAL_getOSThreads("Quorralix.exe", &list);
    for (const auto& t : list)
        if (t.tid == tid)
            return true;
    return false;
}

TEST_F(ThreadRegistryTest, ThreadThatIgnoresTheStopIsReportedAndDetachedNotKilled)
{
    uint32_t tid = 0;
    OSAL_THREAD t = ThreadCreate("stubborn", 0, 0, WaitsForRelease, &g_stubbornRelease, 0, &tid);
    ASSERT_NE(t, nullptr);
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    // The thread ignores the stop, so this waits out the 150 ms, reports the tid and drops the
    // record while the thread runs on.
    ThreadDelete(&t, 150);
    const auto waited = Clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_NE(err.find("Timed out waiting for thread to exit " + std::to_string(tid)), std::string::npos) << err;
    EXPECT_EQ(RecordName(static_cast<int32_t>(tid)), "<none>");
    // Still running: it ends on its own once released.
    EXPECT_TRUE(OsThreadListed(static_cast<int32_t>(tid)));
    g_stubbornRelease = true;
    // The detached thread can no longer be joined, so its end is polled for.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (OsThreadListed(static_cast<int32_t>(tid)) && Clock::now() < until)
        OSAL_sleep(5);
    EXPECT_FALSE(OsThreadListed(static_cast<int32_t>(tid)));
    // A platform call after its end orders its clean-up before the exit.
    OSAL_event_delete(OSAL_event_create(nullptr, false, false));
}

TEST_F(ThreadRegistryTest, WaitTosWakesOncePerSecondAndEndsOnExit)
{
    std::vector<Clock::time_point> wakes;
    wakes.reserve(64);
    OSAL_THREAD t = ThreadCreate("tos loop", 0, 0, LoopsOnTos, &wakes, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // 3.3 seconds cross three or four second boundaries depending on the start: from 0.1 s they
    // are 1, 2 and 3, from 0.8 s also 4.
    OSAL_sleep(3300);
    AppExiting.store(1);
    const auto stopAt = Clock::now();
    // Joined before wakes is read, as the thread fills it without a lock.
    ASSERT_EQ(OSAL_thread_join(t, 2000), 0) << "WaitTOS did not end on AppExiting";
    // Leaves room for a waiting thread that sees the exit flag only at its next wake, up to a
    // second later.
    EXPECT_LT(Clock::now() - stopAt, std::chrono::milliseconds(1300));
    const size_t n = wakes.size();
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 4u);
    for (size_t i = 1; i < n; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(wakes[i] - wakes[i - 1]).count();
        EXPECT_GT(gap, 800) << i;
        EXPECT_LT(gap, 1200) << i;
    }
    ThreadDelete(&t, 1000);
}

TEST_F(ThreadRegistryTest, StopRequestEndsAThreadWaitingOnTos)
{
    std::vector<Clock::time_point> wakes;
    wakes.reserve(64);
    OSAL_THREAD t = ThreadCreate("tos stop", 0, 0, LoopsOnTos, &wakes, 0, nullptr);
    ASSERT_NE(t, nullptr);
    OSAL_sleep(100);
    const auto start = Clock::now();
    ThreadDelete(&t, 3000);
    // Well below the second a tick may take, so the stop request itself should wake the thread.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ThreadRegistryTest, WaitTosWithoutRecordSleepsAboutASecond)
{
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    // The test's main thread has no record.
    const int rc = WaitTOS(0);
    const auto waited = Clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    // Without a record there is no event to wait on, so WaitTOS sleeps for about a second and
    // returns 0; a loop on it then ends instead of spinning.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    // Reported at the 1st, 10th, 100th ... miss of the process.
    if (err.find("Wait TOS(") != std::string::npos) {
        EXPECT_NE(err.find("Failed to get Thread info for"), std::string::npos);
    }
}

TEST_F(ThreadRegistryTest, WaitTosReturnsAtOnceWhileExiting)
{
    AppExiting.store(1);
    const auto start = Clock::now();
    // The exit flag is looked at before any waiting, even for a thread without a record.
    EXPECT_EQ(WaitTOS(0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(ThreadRegistryTest, PriorityLimits)
{
    // Values are limited to 2 through 99, so 1 and -5 become 2 and 150 becomes 99; only 0 passes
    // unchanged below that range.
    struct {
        int in, out;
    } cases[] = {{1, 2}, {-5, 2}, {150, 99}, {0, 0}, {42, 42}, {99, 99}};
    std::atomic<bool> release{false};
    OSAL_THREAD t = ThreadCreate("prio", 0, 0, WaitsForRelease, &release, 0, nullptr);
    ASSERT_NE(t, nullptr);
    for (const auto& c : cases) {
        EXPECT_EQ(SetThreadPriority(t, c.in), 1);
        EXPECT_EQ(GetThreadPriority(t), c.out) << c.in;
    }
    EXPECT_EQ(SetThreadPriority(nullptr, 5), 0);
    release = true;
    ThreadDelete(&t, 5000);
}

TEST_F(ThreadRegistryTest, QueryCountsAndOrdersFromHighestTid)
{
    std::atomic<bool> release{false};
    OSAL_THREAD a = ThreadCreate("qa", 0, 0, WaitsForRelease, &release, 0, nullptr);
    OSAL_THREAD b = ThreadCreate("qb", 0, 0, WaitsForRelease, &release, 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Keeps the indexes stable over the queries below. ThreadCount can still be called by the
    // thread that holds the lock.
    ThreadLock(true);
    uint32_t count = 0;
    EXPECT_EQ(ThreadQuery(0, &count), 1);
    EXPECT_EQ(count, ThreadCount());
    int32_t first = 0, second = 0;
    EXPECT_EQ(ThreadQuery(3, 0u, &first), 1);
    EXPECT_EQ(ThreadQuery(3, 1u, &second), 1);
    EXPECT_GT(first, second);
    // Index 0 is the highest tid, which is one of the two new threads as long as no other record
    // has a higher one.
    EXPECT_EQ(first, std::max(OSAL_thread_getTid(a), OSAL_thread_getTid(b)));
    char name[65];
    EXPECT_EQ(ThreadQuery(2, 0u, name), 1);
    uint32_t kind = 9;
    EXPECT_EQ(ThreadQuery(10, 0u, &kind), 1);
    EXPECT_EQ(kind, kThreadKindTos);
    float cpu = 0;
    EXPECT_EQ(ThreadQuery(4, 0u, &cpu), 1);
    EXPECT_GE(cpu, -100.0f);
    // Valid indexes end at count - 1; an index past them or an unknown item number returns 0.
    EXPECT_EQ(ThreadQuery(3, count, &first), 0);  // past the end
    EXPECT_EQ(ThreadQuery(12, 0u, &first), 0);
    ThreadLock(false);
    release = true;
    ThreadDelete(&a, 5000);
    ThreadDelete(&b, 5000);
}

TEST_F(ThreadRegistryTest, UnlockingTheRegistryTooOftenIsReported)
{
    testing::internal::CaptureStderr();
    // An unlock without a lock is only logged; it must not upset the mutex for the calls that
    // follow.
    ThreadLock(false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ThreadLock attempted to unlock already unlocked mutex"), std::string::npos) << err;
    // The registry still works.
    EXPECT_EQ(ThreadLock(true), 1);
    EXPECT_EQ(ThreadLock(false), 1);
}

TEST_F(ThreadRegistryTest, LookupsReportMissingRecords)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(ThreadGetThreadInfo(0), nullptr);
    // A tid that is merely unknown gives another message than the invalid tid 0, though both
    // return null.
    EXPECT_EQ(ThreadGetThreadInfo(777777), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ThreadGetThreadInfo - tid id invalid"), std::string::npos);
    EXPECT_NE(err.find("cannot find thread info for tid(777777)"), std::string::npos);
}

TEST_F(ThreadRegistryTest, MainStyleRecordGetsAnEventAndLeavesWithItsOwner)
{
    const int32_t me = OSAL_getCurrentTid();
    // Registers a thread that ThreadCreate did not start; with a handle and this kind it gets its
    // own event.
    ThreadAdd("Main Test", OSAL_thread_current(), me, OSAL_getPid(), kThreadKindTos);
    EXPECT_EQ(RecordName(me), "Main Test");
    // With an event the wait returns on the next second boundary.
    const auto start = Clock::now();
    // Returns 1 for a real wake, where the same thread without a record gets 0.
    EXPECT_EQ(WaitTOS(0), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1250));
    // The test's main thread lives on, so its record must go, or a later test that expects it to
    // have none would fail.
    ThreadRemoveCurrent();
    EXPECT_EQ(RecordName(me), "<none>");
}

}  // namespace
