// The IEC app's worker threads (events that end one wait each, exit
// requests) and its timing statistics (64-bit durations, saturated fields).
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "iecApp/IecWorkerThread.h"
#include "iecApp/TimingEntry.h"
#include "osal/osal_time.h"

namespace {

TEST(TimingEntry, DurationsDoNotWrapAndFieldsSaturate)
{
    // 100 is the weight of the running average: the first sample sets it, and a later one counts 1
    // part in 100. After 3000000000 and 1000 that is (1000 + 99 * 3000000000) / 100 = 2970000010,
    // so the cases depend on their order.
    TimingEntry e(100, true);
    // The nanosecond part falls from 900000000 to 100000000, so the difference has to borrow: 3 s
    // - 0.8 s = 2.2 s.
    const timespec a{10, 900000000}, b{13, 100000000};
    EXPECT_EQ(e.ElapsedNs(a, b), 2200000000LL);  // past 2^31
    const struct {
        int64_t ns;
        int32_t last;
        double average;
    } kCases[] = {
        {3000000000LL, std::numeric_limits<int32_t>::max(), 3000000000.0},
        {1000, 1000, (1000 + 99 * 3000000000.0) / 100},
    };
    for (const auto& c : kCases) {
        e.EndCountAfter(1, c.ns);
        EXPECT_EQ(e.Last(), c.last) << c.ns;
        EXPECT_DOUBLE_EQ(e.Average(), c.average) << c.ns;
    }
    EXPECT_EQ(e.Shortest(), 1000);
    EXPECT_EQ(e.Longest(), std::numeric_limits<int32_t>::max());
    e.RollSecond();
    EXPECT_EQ(e.GetLastSecondCount(), 2u);
    EXPECT_EQ(e.Count(), 0u);
    EXPECT_EQ(e.GetBusyNs(), std::numeric_limits<int32_t>::max());
}

TEST(TimingEntry, AnEntryThatIsOffCountsButDoesNotMeasure)
{
    TimingEntry e(100, false);
    e.Start();
    e.EndCount(3);
    e.EndCountAfter(2, 5000);
    EXPECT_EQ(e.Total(), 5u);
    EXPECT_EQ(e.Sum(), 5u);
    // Count goes up by one per call, while Total and Sum add the amounts passed: 3 + 2 = 5.
    EXPECT_EQ(e.Count(), 2u);
    EXPECT_EQ(e.Average(), 0.0);
    EXPECT_EQ(e.Shortest(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(e.Longest(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(e.GetBusyNs(), 0);
    e.SetEnabled(true);  // switching on resets
    EXPECT_EQ(e.Total(), 0u);
}

TEST(TimingEntry, TheSecondIsRolledFromAnotherThread)
{
    TimingEntry e(10, true);
    std::atomic<bool> done{false};
    std::thread roller([&] {
        while (!done.load())
            e.RollSecond();
    });
    for (int i = 0; i < 20000; ++i)
        e.EndCountAfter(1, 10);
    done.store(true);
    roller.join();
    // Total survives the rolls, and a value below 20000 would mean that an update was lost between
    // the two threads.
    EXPECT_EQ(e.Total(), 20000u);
}

TEST(IecWorker, AnExitRequestEndsWaitsAtOnce)
{
    IECWorkerThread w("serverBody", nullptr);
    ASSERT_TRUE(w.Init(1));
    w.RequestExit();
    // The request came before the wait, so it has to be remembered, or this call would block for
    // 60 seconds.
    EXPECT_EQ(w.WaitForWork(60000).code, kIecWorkerExitRequested);
    w.ResetFlags();
    EXPECT_FALSE(w.IsExitRequested());
}

TEST(IecWorker, ASignalEndsOneDelayOnly)
{
    IECWorkerThread w("requester", nullptr);
    ASSERT_TRUE(w.Init(2));
    // DelayFor reports an exit request as OSAL_WAIT_OBJECT_0, just like a signal, where
    // WaitForWork has a code of its own.
    for (const bool exitRequest : {false, true}) {
        std::thread other([&] {
            OSAL_sleep(20);
            if (exitRequest)
                w.RequestExit();
            else
                w.Signal();
        });
        EXPECT_EQ(w.DelayFor(60000).code, OSAL_WAIT_OBJECT_0) << exitRequest;
        other.join();
        // The event was consumed by the wait it ended.
        EXPECT_EQ(w.DelayFor(1).code, OSAL_WAIT_TIMEOUT) << exitRequest;
    }
}

// WorkerBody ignores its argument and finds the worker here, so this is set before Start and
// cleared only after Stop has joined the thread.
IECWorkerThread* g_worker = nullptr;

uint32_t WorkerBody(void*)
{
    while (!g_worker->IsExitRequested())
        g_worker->DelayFor(60000);
    g_worker->Exit();
    return 0;
}

TEST(IecWorker, StopJoinsTheThread)
{
    IECWorkerThread w("serverBody", nullptr);
    g_worker = &w;
    ASSERT_TRUE(w.Init(3));
    ASSERT_EQ(w.Start(WorkerBody).code, 0);
    EXPECT_TRUE(w.HasThread());
    EXPECT_EQ(w.Stop(20).code, 0);
    EXPECT_FALSE(w.HasThread());
    g_worker = nullptr;
}

}  // namespace
