// Timing statistics of immediate writes, on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "commApp/remoteDtuIfcApp/ProcTimingEntry.h"

namespace {

// Feeds ProcTimingEntry from a clock that moves only when told to, so durations and averages can
// be compared exactly. SetUp sets gNow and installs FakeNow, and Time moves the clock between
// Start and Stop. The last test instead runs records and rolls on two threads and checks the sums.
std::atomic<int64_t> gNow{0};
int64_t FakeNow() { return gNow.load(); }

// One timed operation of ns nanoseconds on the fake clock.
void Time(ProcTimingEntry& e, int64_t ns)
{
    e.Start();
    gNow += ns;
    e.Stop();
}

class TimingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts 123 ns past a full second, so the sums across seconds have a nanosecond part to
        // deal with.
        gNow = 1000000000123;
        entry.SetClock(&FakeNow);
    }
    ProcTimingEntry entry{100};
};

TEST_F(TimingTest, TwoSamplesAverageWithTheWindow)
{
    entry.SetEnabled(true);
    Time(entry, 5000000);
    EXPECT_EQ(entry.Minimum(), 5000000);
    EXPECT_EQ(entry.Maximum(), 5000000);
    EXPECT_EQ(entry.Last(), 5000000);
    EXPECT_EQ(entry.Average(), 5000000.0);
    EXPECT_EQ(entry.Total(), 1u);
    Time(entry, 7000000);
    // The second sample moves the average by a hundredth of the difference: 5000000 + (7000000 -
    // 5000000) / 100 = 5020000.
    EXPECT_EQ(entry.Average(), 5020000.0);
    EXPECT_EQ(entry.Minimum(), 5000000);
    EXPECT_EQ(entry.Maximum(), 7000000);
    EXPECT_EQ(entry.Last(), 7000000);
}

TEST_F(TimingTest, IntervalsAcrossSecondsAndBeyond32Bits)
{
    entry.SetEnabled(true);
    // The nanosecond part goes from 123 to 122 while the seconds rise by 2: 2000000000 - 1 =
    // 1999999999.
    Time(entry, 1999999999);  // crosses a second boundary of the clock
    EXPECT_EQ(entry.Last(), 1999999999);
    Time(entry, 3000000000);  // beyond 2.1 s: the largest count, never a wrapped one
    EXPECT_EQ(entry.Last(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(entry.Maximum(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(entry.Minimum(), 1999999999);
    // ElapsedNs itself is not limited to 32 bits; the cap shows only in the recorded values.
    EXPECT_EQ(entry.ElapsedNs(TimingStamp{0, 0}, TimingStamp{5, 0}), 5000000000);
}

TEST_F(TimingTest, StopWhileDisabledOnlyCounts)
{
    entry.SetEnabled(true);
    Time(entry, 5000000);
    entry.SetEnabled(false);  // keeps the statistics
    EXPECT_EQ(entry.Total(), 1u);
    Time(entry, 9000000);
    EXPECT_EQ(entry.Total(), 2u);
    EXPECT_EQ(entry.CountThisSecond(), 2u);
    EXPECT_EQ(entry.Last(), 5000000);
    EXPECT_EQ(entry.Maximum(), 5000000);
    EXPECT_EQ(entry.Average(), 5000000.0);
    EXPECT_EQ(entry.BusyLastSecond(), 0);
}

TEST_F(TimingTest, RollMovesTheSecondAndEnableClears)
{
    entry.SetEnabled(true);
    Time(entry, 1000);
    // Start and Stop add 1 to the sum and this adds 3, so two records give a count of 2 and a sum
    // of 4.
    entry.Record(3);
    entry.RollSecond();
    EXPECT_EQ(entry.CountLastSecond(), 2u);
    EXPECT_EQ(entry.SumLastSecond(), 4u);
    EXPECT_EQ(entry.BusyLastSecond(), static_cast<int32_t>(2 * entry.Average()));
    entry.RollSecond();
    entry.RollSecond();
    EXPECT_EQ(entry.CountLastSecond(), 0u);
    EXPECT_EQ(entry.SumLastSecond(), 0u);
    entry.AddFailure();
    // Enabling clears the statistics even when the entry is already enabled.
    entry.SetEnabled(true);
    EXPECT_EQ(entry.Total(), 0u);
    EXPECT_EQ(entry.Failures(), 0u);
    // The extremes start reversed, so the first sample replaces both.
    EXPECT_EQ(entry.Minimum(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(entry.Maximum(), std::numeric_limits<int32_t>::min());
}

// The request path and the once-a-second roll share the entry without a
// lock: no count may get lost between them.
TEST_F(TimingTest, RollBesideRecordsLosesNoCount)
{
    entry.SetEnabled(true);
    constexpr uint32_t kRecords = 20000;
    std::atomic<bool> done{false};
    uint64_t rolled = 0;
    std::thread roller([&] {
        while (!done.load()) {
            entry.RollSecond();
            // No other thread rolls while this loop runs, so the count read belongs to the roll
            // just made.
            rolled += entry.CountLastSecond();
        }
    });
    for (uint32_t i = 0; i < kRecords; ++i) {
        entry.Start();
        entry.Stop();
        entry.AddFailure();
    }
    done = true;
    // rolled is a plain integer, so this thread may touch it only after the join.
    roller.join();
    // Collects the records made after the roller's last roll.
    entry.RollSecond();
    rolled += entry.CountLastSecond();
    EXPECT_EQ(rolled, kRecords);
    EXPECT_EQ(entry.Total(), kRecords);
    EXPECT_EQ(entry.Failures(), kRecords);
}

}  // namespace
