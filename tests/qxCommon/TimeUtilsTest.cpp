/*
 * Checks date conversion, text parsing and formatting, boundary tests, clock setters, the
 * millisecond timer and string copies, mostly against known values. Dates move between three
 * forms: seconds counted from 1970, a packed record with a two-digit year, and text. The clock
 * tests share one fake wall clock that stands still until SetDevice moves it, so they can expect
 * exact seconds. The timer test has no such clock and must allow for a tick between two calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "osal/osal_time.h"
#include "qxCommon/TimeUtils.h"
#include "support/TempRoot.h"

namespace {

struct DateCase {
    // Field order is month, day, year, hour, minute, second. Years 70 to 99 mean 1970 to 1999 and
    // 0 to 69 mean 2000 to 2069.
    PackedDateTime date;
    uint32_t seconds;
};

// Both directions of the conversion, over the whole covered range.
const DateCase kDates[] = {
    {{1, 1, 70, 0, 0, 0}, 0u},
    {{12, 31, 70, 23, 59, 59}, 31535999u},
    {{2, 29, 72, 12, 0, 0}, 68212800u},
    {{1, 1, 80, 0, 0, 0}, 315532800u},
    {{12, 31, 99, 23, 59, 59}, 946684799u},
    {{1, 1, 0, 0, 0, 0}, 946684800u},
    {{3, 1, 0, 0, 0, 0}, 951868800u},  // 2000 is a leap year
    {{2, 29, 4, 0, 0, 0}, 1078012800u},
    {{2, 16, 22, 11, 19, 27}, 1645010367u},
    {{1, 19, 38, 3, 14, 8}, 2147483648u},  // past the signed 32-bit limit
    {{12, 31, 69, 23, 59, 59}, 3155759999u},
};

TEST(PackedDate, ConvertsBothWays)
{
    for (const auto& c : kDates) {
        EXPECT_EQ(PackedDateToSeconds(&c.date), c.seconds) << c.seconds;
        PackedDateTime back{};
        SecondsToPackedDate(&back, c.seconds);
        EXPECT_EQ(0, std::memcmp(&back, &c.date, sizeof back)) << c.seconds;
    }
}

// 36525 days are 100 years of 365 days plus 25 leap days, so the last midnight tried is
// 2069-12-31. ASSERT stops at the first bad day instead of reporting thousands.
TEST(PackedDate, EveryDayRoundTrips)
{
    // One second before and at every midnight from 1970 to 2069.
    for (uint32_t day = 0; day < 36525; ++day) {
        const uint32_t s = day * 86400u;
        PackedDateTime p{};
        SecondsToPackedDate(&p, s);
        ASSERT_TRUE(IsValidPackedDate(&p)) << day;
        ASSERT_EQ(PackedDateToSeconds(&p), s) << day;
        // Day 0 has no second before it: 0 - 1 would wrap to 4294967295, which lies past 2069 and
        // cannot round-trip.
        if (s) {
            SecondsToPackedDate(&p, s - 1);
            ASSERT_EQ(PackedDateToSeconds(&p), s - 1) << day;
        }
    }
}

// Two digits cannot tell 2070 from 1970: 3155760000 becomes 1/1/70, which converts back to 0.
TEST(PackedDate, YearsFrom2070ComeOutAs19xx)
{
    PackedDateTime p{};
    SecondsToPackedDate(&p, 3155760000u);  // 2070-01-01
    EXPECT_EQ(p.year, 70);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.day, 1);
}

TEST(PackedDate, BadFieldsAreRefused)
{
    const PackedDateTime bad[] = {
        {0, 1, 20, 0, 0, 0},   {13, 1, 20, 0, 0, 0},  {1, 0, 20, 0, 0, 0},  {1, 32, 20, 0, 0, 0},
        {2, 30, 20, 0, 0, 0},  {2, 29, 21, 0, 0, 0},  {4, 31, 20, 0, 0, 0}, {1, 1, 100, 0, 0, 0},
        {1, 1, 20, 24, 0, 0},  {1, 1, 20, 0, 60, 0},  {1, 1, 20, 0, 0, 60}, {255, 255, 255, 255, 255, 255},
    };
    for (const auto& d : bad) {
        EXPECT_FALSE(IsValidPackedDate(&d));
        // The odd start value shows that a refused date leaves the output untouched.
        uint32_t s = 12345;
        EXPECT_FALSE(PackedDateToSecondsChecked(&d, &s));
        EXPECT_EQ(s, 12345u);
        // The unchecked forms return 0 on refusal, which is also the result for 1970-01-01 itself;
        // the bool of the checked form tells the two apart.
        EXPECT_EQ(PackedDateToSeconds(&d), 0u);
        EXPECT_EQ(PackedDateToSeconds1980(&d), 0u);
    }
    EXPECT_EQ(PackedDateToSeconds(nullptr), 0u);
    // Year 0 is 2000, a leap year because it divides by 400.
    const PackedDateTime leap{2, 29, 0, 0, 0, 0};
    EXPECT_TRUE(IsValidPackedDate(&leap));
}

TEST(PackedDate, SecondsSince1980)
{
    const PackedDateTime d{1, 1, 80, 0, 0, 1};
    EXPECT_EQ(PackedDateToSeconds1980(&d), 1u);
}

// Refused text gives 0, the same as the valid "1-1-70 0.0.0", so the result alone does not reveal
// a failure. Ranges have to be checked before a number is narrowed: 257 cut to a byte is 1, a
// valid month.
TEST(ParseDateTime, Cases)
{
    struct {
        const char* text;
        uint32_t seconds;
    } cases[] = {
        {"12/31/99 23:59:59", 946684799u},
        {"1-1-70 0.0.0", 0u},
        {"02/29/04 00:00:00", 1078012800u},
        {"12/31/99 23:59", 0u},       // five numbers
        {"13/01/20 00:00:00", 0u},    // month 13
        {"00/01/20 00:00:00", 0u},    // month 0
        {"02/30/20 00:00:00", 0u},
        {"257/01/20 00:00:00", 0u},   // would be month 1 as a byte
        {"01/01/2020 00:00:00", 0u},  // four-digit year
        {"01/01/20 24:00:00", 0u},
        {"", 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDateTime(c.text), c.seconds) << c.text;
    EXPECT_EQ(ParseDateTime(nullptr), 0u);
}

TEST(FormatDateTime, Patterns)
{
    char out[64];
    // The result counts the terminator: 17 characters + 1 = 18. With a null pattern the two middle
    // arguments choose the field order, here year first.
    EXPECT_EQ(FormatDateTime(0, 1, 2, nullptr, out), 18);
    EXPECT_STREQ(out, "70/01/01 00:00:00");
    FormatDateTime(946684799u, 0, 0, nullptr, out);
    EXPECT_STREQ(out, "12/31/99 23:59:59");
    FormatDateTime(946684799u, 1, 1, nullptr, out);
    EXPECT_STREQ(out, "31/12/99 23:59:59");
    FormatDateTime(946684799u, 1, 7, nullptr, out);  // unknown index
    EXPECT_STREQ(out, "12/31/99 23:59:59");
    EXPECT_EQ(FormatDateTime(946684799u, 0, 0, "", out), 1);
    EXPECT_STREQ(out, "");
    // R counts whole days elapsed, not the day of the month: three days after 1 January 1970 is
    // the 4th, yet 03 is expected. The remaining 3661 seconds are 01:01:01.
    FormatDateTime(3 * 86400 + 3661, 0, 0, "R h:m:s", out);
    EXPECT_STREQ(out, "03 01:01:01");
    FormatDateTime(946684799u, 0, 0, "Y-M-D", out);
    EXPECT_STREQ(out, "99-12-31");
}

TEST(Boundaries, InTimeWindow)
{
    const uint32_t day = 86400 * 100;
    // A start later than the end means the window crosses midnight: 79200 to 7200 runs from 22:00
    // to 02:00, so 23:00 and 01:00 are inside. The start belongs to the window, the end does not.
    EXPECT_TRUE(InTimeWindow(79200, 7200, day + 23 * 3600));
    EXPECT_TRUE(InTimeWindow(79200, 7200, day + 1 * 3600));
    EXPECT_FALSE(InTimeWindow(79200, 7200, day + 12 * 3600));
    EXPECT_FALSE(InTimeWindow(79200, 7200, day + 7200));
    EXPECT_TRUE(InTimeWindow(3600, 7200, day + 3600));
    EXPECT_FALSE(InTimeWindow(3600, 7200, day + 7200));
    // Equal start and end make an empty window, not a whole day.
    for (uint32_t t = 0; t < 86400; t += 600)
        EXPECT_FALSE(InTimeWindow(3600, 3600, day + t));
}

TEST(Boundaries, IntervalAndDay)
{
    // Arguments are the current time, the previous time and the interval. 3000 and 3599 both lie
    // in the first 3600 seconds; 3600 begins the next interval.
    EXPECT_FALSE(IntervalBoundaryPassed(3599, 3000, 3600));
    EXPECT_TRUE(IntervalBoundaryPassed(3600, 3000, 3600));
    EXPECT_TRUE(IntervalBoundaryPassed(100, 200, 3600));
    EXPECT_FALSE(IntervalBoundaryPassed(5000, 10, 0));
    // Unlike IntervalBoundaryPassed, this one stays false when the clock has gone back from 200 to
    // 100.
    EXPECT_FALSE(IntervalBoundaryReached(100, 200, 3600));
    EXPECT_FALSE(IntervalBoundaryReached(100, 200, 0));
    EXPECT_TRUE(IntervalBoundaryReached(7200, 3600, 3600));

    const uint32_t d = 86400 * 10;
    EXPECT_TRUE(DayBoundaryPassed(d + 100, d + 200, 0));        // clock went back
    EXPECT_TRUE(DayBoundaryPassed(d + 3600, d + 3599, 3600));   // boundary reached
    EXPECT_FALSE(DayBoundaryPassed(d + 3601, d + 3600, 3600));  // already past it
    EXPECT_FALSE(DayBoundaryPassed(d + 3599, d + 3000, 3600));
}

TEST(Boundaries, DaysInMonth)
{
    // struct tm counts months from 0 and years from 1900, so {1, 200} is February 2100, not a leap
    // year. Month 12 is out of range and yields 31.
    struct {
        int mon, year, days;
    } cases[] = {{0, 70, 31}, {1, 100, 29}, {1, 101, 28}, {1, 200, 28}, {3, 120, 30}, {11, 169, 31}, {12, 120, 31}};
    for (const auto& c : cases) {
        struct tm t{};
        t.tm_mon = c.mon;
        t.tm_year = c.year;
        EXPECT_EQ(DaysInMonth(t), c.days) << c.mon << "/" << c.year;
    }
}

int64_t g_wallNs = 0;
int64_t FakeWall() { return g_wallNs; }

class ClockTest : public qx::test::TempRootTest {
protected:
    void SetUp() override { OSAL_setWallClock(FakeWall); }
    void TearDown() override { OSAL_setWallClock(nullptr); }
    // Host wall clock such that the device clock reads seconds (+ ms).
    void SetDevice(uint32_t seconds, uint32_t ms = 0)
    {
        // With the wall clock at 0 the local time reads as the bare device offset. Subtracting it
        // from the wanted time also cancels an offset left by an earlier clock setting.
        g_wallNs = 0;
        const int64_t offsetMs = OSAL_getLocalEpochMs();
        g_wallNs = (static_cast<int64_t>(seconds) * 1000 + ms - offsetMs) * 1000000;
    }
};

TEST_F(ClockTest, LocalSecondsAndMilliseconds)
{
    SetDevice(946684799u, 250);
    uint32_t ms = 0;
    EXPECT_EQ(GetLocalSeconds(&ms), 946684799u);
    EXPECT_EQ(ms, 250u);
    EXPECT_EQ(GetSystemSeconds(nullptr), 946684799u);
    EXPECT_EQ(FormatNow().wstr(), L"12/31/99 23:59:59");
}

// The fake clock does not advance, so the extra second comes from the setter itself.
TEST_F(ClockTest, SetLocalSecondsSetsOneSecondLater)
{
    SetDevice(1000000000u);
    ASSERT_TRUE(SetLocalSeconds(1645010367u));
    EXPECT_EQ(GetLocalSeconds(), 1645010368u);
}

TEST_F(ClockTest, SetLocalTimeTextRefusesBadDates)
{
    SetDevice(1000000000u);
    EXPECT_FALSE(SetLocalTimeText("13/01/20 00:00:00"));
    EXPECT_FALSE(SetLocalTimeText("garbage"));
    EXPECT_EQ(GetLocalSeconds(), 1000000000u);
    EXPECT_TRUE(SetLocalTimeText("12/31/21 23:59:30"));
    PackedDateTime p{};
    SecondsToPackedDate(&p, GetLocalSeconds());
    const PackedDateTime want{12, 31, 21, 23, 59, 31};
    EXPECT_EQ(0, std::memcmp(&p, &want, sizeof p));
}

// Out-of-range minutes are clamped, so 10:75 becomes 10:59, but an impossible day is refused with
// 0 and the clock stays put. The final 1 in the expected time is the setter's added second.
TEST_F(ClockTest, SetLocalTimeFormattedClampsAndRefuses)
{
    SetDevice(1000000000u);
    // Day/month/year order, four-digit year, minutes clamped to 59.
    EXPECT_EQ(SetLocalTimeFormatted(1, 1, nullptr, "31/12/2024 10:75:00"), 11);
    PackedDateTime p{};
    SecondsToPackedDate(&p, GetLocalSeconds());
    const PackedDateTime want{12, 31, 24, 10, 59, 1};
    EXPECT_EQ(0, std::memcmp(&p, &want, sizeof p));

    const uint32_t before = GetLocalSeconds();
    EXPECT_EQ(SetLocalTimeFormatted(0, 0, nullptr, "02/31/24 00:00:00"), 0);  // 31 February
    EXPECT_EQ(SetLocalTimeFormatted(0, 0, nullptr, "00/00/24"), 0);           // day 0
    EXPECT_EQ(GetLocalSeconds(), before);
}

// The second argument is the previous result: 0 outside the hour, 1 on entering it, 2 while still
// inside. Acting only on 1 gives one action per hour entered.
TEST_F(ClockTest, CheckDailyHourFiresOnceOnEntry)
{
    SetDevice(86400 * 200 + 5 * 3600 + 10);
    EXPECT_EQ(CheckDailyHour(4, 0), 0);
    EXPECT_EQ(CheckDailyHour(5, 0), 1);
    EXPECT_EQ(CheckDailyHour(5, 1), 2);
}

// Day 31 falls back to the 30th in April, so a job set for the 31st still runs. The last argument
// carries the previous state, as in CheckDailyHour.
TEST_F(ClockTest, CheckMonthlyTimeUsesLastDayOfShortMonths)
{
    const PackedDateTime apr30{4, 30, 24, 6, 15, 0};
    SetDevice(PackedDateToSeconds(&apr30));
    EXPECT_EQ(CheckMonthlyTime(31, 6, 15, 0), 1u);
    EXPECT_EQ(CheckMonthlyTime(31, 6, 15, 1), 2u);
    EXPECT_EQ(CheckMonthlyTime(30, 6, 15, 0), 1u);
    EXPECT_EQ(CheckMonthlyTime(29, 6, 15, 0), 0u);
    EXPECT_EQ(CheckMonthlyTime(31, 6, 16, 0), 0u);
}

TEST(MsTimer, ExpiresStrictlyAfterItsDuration)
{
    MsTimer t{};
    const uint32_t now = MsTimerStart(&t, 50);
    EXPECT_EQ(t.startMs, now);
    EXPECT_EQ(t.durationMs, 50u);
    // Pin the start so that exactly the duration has elapsed; try again when
    // the clock ticked in between (slow emulated runs).
    bool exact = false;
    for (int i = 0; i < 100 && !exact; ++i) {
        const uint32_t before = ElapsedMs(0);
        t.startMs = before - 50;
        const bool expired = MsTimerExpired(&t);
        // A tick during the check means 51 ms or more may have elapsed, so that attempt proves
        // nothing and is repeated.
        if (ElapsedMs(0) != before) continue;
        EXPECT_FALSE(expired);
        exact = true;
    }
    EXPECT_TRUE(exact);
    t.startMs = ElapsedMs(0) - 51;
    EXPECT_TRUE(MsTimerExpired(&t));
    EXPECT_EQ(MsTimerRemaining(&t), 0u);
    MsTimerStart(&t, 0);  // 0 keeps the duration
    EXPECT_EQ(t.durationMs, 50u);
    EXPECT_GT(MsTimerRemaining(&t), 0u);
}

TEST(Strings, Conversions)
{
    // The Dup functions hand over an array that the caller must release with delete[].
    char* n = WideToNarrowDup(L"Comm-1");
    EXPECT_STREQ(n, "Comm-1");
    delete[] n;
    wchar_t* w = NarrowToWideDup("\\qxData");
    EXPECT_STREQ(w, L"\\qxData");
    delete[] w;
    NVX_String long70(L"0123456789012345678901234567890123456789012345678901234567890123456789");
    char* c64 = StringToNarrowDup64(long70);
    EXPECT_EQ(std::strlen(c64), 64u);
    delete[] c64;
    char buf[5];
    WideToNarrowN(buf, L"abcdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcd");
    // This count leaves out the terminator (2 for "xy"), while StringToNarrow below includes it (6
    // for "hello").
    EXPECT_EQ(StringToNarrowN(NVX_String(L"xy"), buf, sizeof buf), 2);
    char whole[16];
    EXPECT_EQ(StringToNarrow(NVX_String(L"hello"), whole), 6);
    EXPECT_STREQ(whole, "hello");
    wchar_t wb[8];
    NarrowToWide(wb, "abc");
    EXPECT_STREQ(wb, L"abc");
}

}  // namespace
