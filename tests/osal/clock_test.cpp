// The device clock: host time plus a kept offset; the host clock is never set.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

using qx::test::TempRootTest;

// Replaces the wall clock with a counter that the tests step by hand, so device times can be
// compared exactly. Setting the device time stores an offset to that counter in a file under the
// test root, and reading adds the offset again. Bad dates must be refused without leaving such a
// file. The tick test at the end runs on real time instead.
std::atomic<int64_t> g_fakeNs{0};
int64_t fakeClock() { return g_fakeNs.load(); }

class OsalClock : public TempRootTest {
 protected:
  void SetUp() override {
    g_fakeNs = 1700000000LL * 1000000000LL + 250000000LL;  // 2023-11-14 22:13:20.25 UTC
    OSAL_setWallClock(fakeClock);
  }
  // The clock hook is process-wide and would otherwise stay in place for later tests.
  void TearDown() override { OSAL_setWallClock(nullptr); }
};

TEST_F(OsalClock, LocalTimeIsHostTimeWithoutOffset) {
  OSAL_DateTime t;
  ASSERT_EQ(OSAL_getLocalTime(&t), OSAL_OK);
  // Fields count as in struct tm: years from 1900, months from 0 and weekdays from Sunday as 0, so
  // 123 and 10 mean November 2023.
  EXPECT_EQ(t.year, 123);
  EXPECT_EQ(t.month, 10);
  EXPECT_EQ(t.day, 14);
  EXPECT_EQ(t.hour, 22);
  EXPECT_EQ(t.minute, 13);
  EXPECT_EQ(t.second, 20);
  EXPECT_EQ(t.nanosecond, 250000000);
  EXPECT_EQ(t.weekday, 2);  // a Tuesday
}

TEST_F(OsalClock, SettingChangesOnlyTheOffsetAndIsKeptUnderTheRoot) {
  timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  OSAL_DateTime set{};
  set.year = 122;  // 2022-02-16 11:19:28
  set.month = 1;
  set.day = 16;
  set.hour = 11;
  set.minute = 19;
  set.second = 28;
  ASSERT_EQ(OSAL_setLocalTime(&set), OSAL_OK);
  g_fakeNs += 2000000000LL;  // two host seconds later
  OSAL_DateTime now;
  OSAL_getLocalTime(&now);
  EXPECT_EQ(now.year, 122);
  EXPECT_EQ(now.month, 1);
  EXPECT_EQ(now.second, 30);
  EXPECT_TRUE(root.exists("/dev/clock/offset"));
  // the host clock did not move by years
  timespec after;
  clock_gettime(CLOCK_REALTIME, &after);
  // Allows for the running time of the test; a host clock really set to 2022 would differ by far
  // more.
  EXPECT_LT(std::llabs(static_cast<long long>(after.tv_sec - before.tv_sec)), 60);
  // a new process on this root reads the same offset
  OSAL_setRoot("/tmp");
  // Leaving the root and coming back makes the offset come from the file. The second is still 30
  // because the fake clock has not moved since.
  OSAL_setRoot(root.path().c_str());
  OSAL_getLocalTime(&now);
  EXPECT_EQ(now.year, 122);
  EXPECT_EQ(now.second, 30);
}

struct BadDate {
  int year, month, day, hour, minute, second;
};
class OsalClockBad : public OsalClock, public ::testing::WithParamInterface<BadDate> {};

TEST_P(OsalClockBad, OutOfRangeFieldsAreRefused) {
  const BadDate b = GetParam();
  OSAL_DateTime t{b.year, b.month, b.day, b.hour, b.minute, b.second, 0, 0};
  EXPECT_EQ(OSAL_setLocalTime(&t), OSAL_ERR_INVAL);
  EXPECT_FALSE(root.exists("/dev/clock/offset"));
}
// Each row breaks one field and keeps the others valid, so a refusal points to that field. Year 69
// is 1969, before the epoch.
INSTANTIATE_TEST_SUITE_P(Table, OsalClockBad,
                         ::testing::Values(BadDate{122, 12, 1, 0, 0, 0}, BadDate{122, -1, 1, 0, 0, 0},
                                           BadDate{122, 0, 0, 0, 0, 0}, BadDate{122, 0, 32, 0, 0, 0},
                                           BadDate{122, 0, 1, 24, 0, 0}, BadDate{122, 0, 1, 0, 60, 0},
                                           BadDate{122, 0, 1, 0, 0, 61}, BadDate{69, 0, 1, 0, 0, 0}));

TEST(OsalTick, WrapsAndMeasuresDeltas) {
  uint32_t a = OSAL_get_time_ms();
  OSAL_sleep(20);
  EXPECT_GE(OSAL_DeltaTime(a), 19u);
  // Start plus delta must give the present tick modulo 2^32: at tick 100 the delta from 0xFFFFFFF0
  // is 116, and the sum wraps back to 100.
  EXPECT_EQ(OSAL_DeltaTime(0xFFFFFFF0u) + 0xFFFFFFF0u, OSAL_get_time_ms());  // wraps through 0
  // Adding 1000 keeps a small negative difference from wrapping to a huge unsigned value, so
  // either counter may be slightly ahead.
  EXPECT_LT(static_cast<uint32_t>(OSAL_get_time_ms64()) - OSAL_get_time_ms() + 1000u, 2000u);
}

}  // namespace
