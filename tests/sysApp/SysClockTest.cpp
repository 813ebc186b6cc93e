// Setting the device clock through the System app (text, seconds, one
// component), the log line and the clock-set records every app with
// time-stamped data receives, the refusal of impossible dates, the cold
// start clock, and the clock keeping of the platform part: saved time,
// time loss, clock status and the top-of-second record. The host clock is
// replaced by a frozen one, so the device clock stands still in the tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "osal/osal_time.h"
#include "qxCommon/TimeUtils.h"
#include "sysApp/ClockChangeRecords.h"
#include "SysTableFixture.h"

namespace {

using qx::test::RecorderApp;
using qx::test::WaitFor;

// 2026-03-10 08:00:00 on the host.
constexpr int64_t kHostNs = 1773129600LL * 1000000000LL;
std::atomic<int64_t> g_hostNs{kHostNs};
int64_t FrozenHost() { return g_hostNs.load(); }

constexpr uint8_t kMeter1 = 4, kMeter2 = 5, kBatch = 6;

uint32_t Seconds(uint8_t mo, uint8_t d, uint8_t y, uint8_t h, uint8_t mi, uint8_t s)
{
    const PackedDateTime p{mo, d, y, h, mi, s};
    uint32_t out = 0;
    EXPECT_TRUE(PackedDateToSecondsChecked(&p, &out));
    return out;
}

class SysClockTest : public qx::test::SysTableTest {
protected:
    void SetUp() override
    {
        OSAL_setWallClock(&FrozenHost);
        SysTableTest::SetUp();
    }
    void TearDown() override
    {
        SysTableTest::TearDown();
        OSAL_setWallClock(nullptr);
    }
    // The clock-set records an app got on its register array.index.
    std::vector<std::string> ClockWrites(uint8_t slot, uint8_t array)
    {
        std::vector<std::string> out;
        RecorderApp* app = Recorder(slot);
        EXPECT_NE(app, nullptr) << "slot " << int(slot);
        if (app == nullptr)
            return out;
        for (const RecorderApp::Write& w : app->Writes())
            if (w.array == array && w.index == 0)
                out.push_back(w.bytes);
        return out;
    }
    // Every app with time-stamped data got exactly this clock change.
    void ExpectAnnounced(uint32_t oldTime, uint32_t newTime)
    {
        const MeterEventRecord want{kMeterEventClockSet, 0, oldTime, newTime};
        const std::string bytes(reinterpret_cast<const char*>(&want), sizeof want);
        EXPECT_EQ(ClockWrites(kMeter1, kMeterEventArray), std::vector<std::string>{bytes});
        EXPECT_EQ(ClockWrites(kMeter2, kMeterEventArray), std::vector<std::string>{bytes});
        EXPECT_EQ(ClockWrites(kBatch, kBatchLogClockArray), std::vector<std::string>{bytes});
        EXPECT_TRUE(ClockWrites(kBatch, kMeterEventArray).empty()) << "a batch log is not a meter run";
    }
    void ExpectNothingAnnounced()
    {
        EXPECT_TRUE(ClockWrites(kMeter1, kMeterEventArray).empty());
        EXPECT_TRUE(ClockWrites(kBatch, kBatchLogClockArray).empty());
    }
    bool LogHas(const std::string& text)
    {
        return WaitFor([&] { return SystemLog().find(text) != std::string::npos; }, 3000);
    }
};

TEST_F(SysClockTest, SettingTheClockByTextLogsItAndTellsEveryAppWithTimeStampedData)
{
    const uint32_t before = GetLocalSeconds();
    // Day/month/year display order: the text is still read month first.
    ASSERT_EQ(SetValue<uint8_t>(7, 15, 1), 1);
    const char text[] = "12/31/21 23:59:30";
    EXPECT_EQ(SetText(3, text), static_cast<int>(sizeof text));
    const uint32_t set = Seconds(12, 31, 21, 23, 59, 30);
    EXPECT_EQ(set, 1640995170u);
    // The platform's own clock is one second ahead of the value set.
    EXPECT_EQ(GetLocalSeconds(), set + 1);
    EXPECT_EQ(Text(3), "31/12/21 23:59:31");
    EXPECT_EQ(Text(23), "23:59:31");
    EXPECT_EQ(Text(24), "31/12/21");
    ExpectAnnounced(before, set);

    PackedDateTime o{};
    SecondsToPackedDate(&o, before);
    char line[100];
    std::snprintf(line, sizeof line, "Date/Time Set From %02d/%02d/%02d %02d:%02d:%02d To 12/31/21 23:59:30",
                  o.month, o.day, o.year, o.hour, o.minute, o.second);
    EXPECT_TRUE(LogHas(line)) << SystemLog();
    // The host clock was never touched: the offset alone moved.
    EXPECT_EQ(OSAL_hostWallClockNs(), kHostNs);
}

TEST_F(SysClockTest, TextsThatNameNoValidTimeAreRefusedAndChangeNothing)
{
    const char* const bad[] = {
        "13/01/21 10:00:00",  // month
        "00/10/21 10:00:00",  // month 0
        "02/30/21 10:00:00",  // no such day
        "02/29/21 10:00:00",  // not a leap year
        "04/31/21 10:00:00",  // 30-day month
        "12/00/21 10:00:00",  // day 0
        "12/31/21 24:00:00",  // hour
        "12/31/21 23:60:00",  // minute
        "12/31/21 23:59:60",  // second
        "12/31/121 10:00:00", // three-digit year
        "257/01/21 10:00:00", // a byte's wrap of month 1
        "-1/01/21 10:00:00",
        "12/31/21 10:00",     // five numbers
        "garbage",
        "",
        "01/01/70 00:00:00",  // zero: taken as refused
    };
    const uint32_t before = GetLocalSeconds();
    for (const char* t : bad)
        EXPECT_EQ(SetText(3, t), 0) << t;
    EXPECT_EQ(GetLocalSeconds(), before);
    ExpectNothingAnnounced();
    // An unterminated host buffer is read no further than 64 characters.
    char area[65];
    std::memset(area, '9', sizeof area);
    EXPECT_EQ(Set(0, 3, area, sizeof area), 0);
    EXPECT_EQ(GetLocalSeconds(), before);
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(SystemLog().find("Date/Time Set"), std::string::npos);

    // A leap day is a date.
    EXPECT_GT(SetText(3, "02/29/24 06:00:00"), 0);
    EXPECT_EQ(GetLocalSeconds(), Seconds(2, 29, 24, 6, 0, 0) + 1);
}

TEST_F(SysClockTest, SecondsSetTheClockAndTheCurrentTimeChangesNothing)
{
    const uint32_t now = Value<uint32_t>(9, 0);
    EXPECT_EQ(now, GetLocalSeconds());
    EXPECT_EQ(SetValue<uint32_t>(9, 0, now), 4);
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(SystemLog().find("Date/Time Set"), std::string::npos);
    ExpectNothingAnnounced();

    const uint32_t target = Seconds(6, 15, 21, 10, 20, 30);
    EXPECT_EQ(SetValue<uint32_t>(9, 0, target), 4);
    EXPECT_EQ(Value<uint32_t>(9, 0), target + 1);
    ExpectAnnounced(now, target);
    EXPECT_TRUE(LogHas("To 06/15/21 10:20:30"));

    // Past 2069 the two-digit year of the packed date would make it 1970:
    // refused, the clock stays.
    EXPECT_FALSE(sys->SetSystemTime(Seconds(12, 31, 69, 23, 59, 59) + 1));
    EXPECT_FALSE(sys->SetSystemTime(0xFFFFFFFFu));
    EXPECT_EQ(GetLocalSeconds(), target + 1);
}

TEST_F(SysClockTest, ComponentWritesChangeOneFieldAndIgnoreWhatIsOutOfRange)
{
    ASSERT_EQ(SetValue<uint32_t>(9, 0, Seconds(6, 15, 21, 10, 20, 29)), 4);  // runs at 10:20:30
    const uint32_t start = GetLocalSeconds();
    struct Ignored {
        uint16_t index;
        uint16_t value;
        int answer;  // 2 ignored; 0 refused: in range, but no date with the other fields
    };
    const Ignored ignored[] = {
        {1, 100, 2}, {2, 0, 2}, {2, 13, 2}, {3, 0, 2}, {3, 32, 2}, {4, 24, 2}, {5, 60, 2}, {6, 60, 2},
        {1, 21, 2} /* unchanged */, {6, 30, 2}, {3, 31, 0} /* 31 June */,
    };
    for (const Ignored& c : ignored) {
        EXPECT_EQ(SetValue<uint16_t>(8, c.index, c.value), c.answer) << "8." << c.index << " = " << c.value;
        EXPECT_EQ(GetLocalSeconds(), start) << "8." << c.index << " = " << c.value;
    }
    EXPECT_EQ(SetValue<uint16_t>(8, 7, 1), 0) << "not a component";

    struct Change {
        uint16_t index;
        uint16_t value;
        uint32_t expect;  // the clock afterwards
    };
    const Change changes[] = {
        {1, 22, Seconds(6, 15, 22, 10, 20, 31)},
        {2, 2, Seconds(2, 15, 22, 10, 20, 32)},
        {3, 28, Seconds(2, 28, 22, 10, 20, 33)},
        {4, 0, Seconds(2, 28, 22, 0, 20, 34)},
        {5, 59, Seconds(2, 28, 22, 0, 59, 35)},
        {6, 5, Seconds(2, 28, 22, 0, 59, 6)},
    };
    for (const Change& c : changes) {
        EXPECT_EQ(SetValue<uint16_t>(8, c.index, c.value), 2) << "8." << c.index;
        EXPECT_EQ(GetLocalSeconds(), c.expect) << "8." << c.index;
    }
    EXPECT_EQ(Value<uint16_t>(8, 1), 22);
    EXPECT_EQ(Value<uint16_t>(8, 2), 2);
    EXPECT_EQ(Value<uint16_t>(8, 3), 28);
    EXPECT_EQ(Value<uint16_t>(8, 4), 0);
    EXPECT_EQ(Value<uint16_t>(8, 5), 59);
    EXPECT_EQ(Value<uint16_t>(8, 6), 6);
    EXPECT_EQ(Value<uint16_t>(8, 31), 6);
    EXPECT_EQ(ClockWrites(kMeter1, kMeterEventArray).size(), 7u);  // the 9.0 write and six components

    // 29 February of a common year, and the last day of December made a
    // day of June: refused, the clock runs on unchanged.
    EXPECT_EQ(SetValue<uint16_t>(8, 3, 29), 0);
    EXPECT_EQ(Value<uint16_t>(8, 3), 28);
    ASSERT_EQ(SetValue<uint32_t>(9, 0, Seconds(12, 31, 21, 23, 0, 0)), 4);
    EXPECT_EQ(SetValue<uint16_t>(8, 2, 6), 0);
    EXPECT_EQ(Value<uint16_t>(8, 2), 12);
    EXPECT_EQ(Value<uint16_t>(8, 3), 31);
    EXPECT_EQ(ClockWrites(kMeter1, kMeterEventArray).size(), 8u) << "only the 9.0 write";
}

TEST_F(SysClockTest, DateTextFollowsTheOrderAndSeparatorSettings)
{
    const PackedDateTime d{3, 4, 25, 5, 6, 7};
    struct Row {
        uint8_t order, dateSep, timeSep;
        const char* text;
    };
    const Row rows[] = {
        {0, 0, 0, "03/04/25 05:06:07"}, {1, 1, 1, "04.03.25 05.06.07"}, {2, 2, 0, "25-03-04 05:06:07"},
        {7, 9, 9, "03/04/25 05:06:07"},
    };
    for (const Row& r : rows) {
        char out[65] = {};
        EXPECT_EQ(CsysApp::FormatDateTime(out, &d, r.order, r.dateSep, r.timeSep), 17);
        EXPECT_STREQ(out, r.text);
    }
    ASSERT_EQ(SetValue<uint32_t>(9, 0, Seconds(3, 4, 25, 5, 6, 6)), 4);
    ASSERT_EQ(SetValue<uint8_t>(7, 15, 2), 1);
    ASSERT_EQ(SetValue<uint8_t>(7, 16, 2), 1);
    ASSERT_EQ(SetValue<uint8_t>(7, 17, 1), 1);
    EXPECT_EQ(Text(3), "25-03-04 05.06.07");
}

TEST_F(SysClockTest, AColdStartPutsTheClockToTheBuildTime)
{
    Stop();
    coldStart = true;
    Start();
    EXPECT_EQ(GetLocalSeconds(), Seconds(2, 16, 22, 11, 19, 27) + 1);
    EXPECT_TRUE(LogHas("To 02/16/22 11:19:27"));
}

TEST_F(SysClockTest, SavedTimeTimeLossAndClockStatusComeFromTheEeprom)
{
    ASSERT_EQ(sys->SaveTime(), 1);
    EXPECT_EQ(root.read("/dev/eeprom/savedtime.bin").size(), 6u);
    EXPECT_EQ(sys->GetSavedTime(), GetLocalSeconds());

    root.write("/dev/eeprom/time_loss", "3");
    root.write("/dev/eeprom/clock_status", "5");
    Restart();
    EXPECT_TRUE(LogHas("System time was lost, so restoring the last known time (3)"));
    EXPECT_EQ(Value<uint8_t>(7, 100), 3);
    EXPECT_EQ(Value<uint8_t>(7, 24), 5);
    root.write("/dev/eeprom/clock_status", "0");
    EXPECT_EQ(sys->ReadClockStatus(), 0);
    EXPECT_EQ(Value<uint8_t>(7, 24), 0);

    root.write("/dev/eeprom/time_loss", "1");
    Restart();
    EXPECT_NE(DebugLog().find("System time was not lost (1)"), std::string::npos);
    EXPECT_EQ(Value<uint8_t>(7, 100), 1);
}

TEST_F(SysClockTest, WithoutTheEepromNothingIsSavedAndTheClockKeepsRunning)
{
    Stop();
    qx::test::RemoveTree(root.host("/dev/eeprom"));
    root.write("/dev/eeprom", "a file where the device's folder would be");
    Start();
    EXPECT_EQ(sys->SaveTime(), 0);
    EXPECT_EQ(sys->GetSavedTime(), 0u);
    EXPECT_EQ(sys->ReadClockStatus(), 0);
    EXPECT_EQ(Value<uint8_t>(7, 100), 0);
    sys->CheckTopOfSecond();
    EXPECT_GT(SetText(3, "01/02/23 03:04:05"), 0);
    EXPECT_EQ(GetLocalSeconds(), Seconds(1, 2, 23, 3, 4, 5) + 1);
}

TEST_F(SysClockTest, TheRealTimeClockWordOfTheTopOfSecondRecordIsWatched)
{
    root.write("/dev/tos/rtc_status", "1");
    sys->CheckTopOfSecond();  // the first read only takes the value
    EXPECT_EQ(Value<uint32_t>(9, 30), 1u);
    root.write("/dev/tos/rtc_status", "0");
    sys->CheckTopOfSecond();
    EXPECT_TRUE(LogHas("RTC Failure"));
    EXPECT_EQ(Value<uint32_t>(9, 30), 0u);
    root.write("/dev/tos/rtc_status", "1");
    sys->CheckTopOfSecond();
    sys->CheckTopOfSecond();
    EXPECT_TRUE(LogHas("RTC Recovered"));
    ASSERT_TRUE(WaitWritten());
    const std::string log = SystemLog();
    EXPECT_EQ(log.find("RTC Failure"), log.rfind("RTC Failure")) << "reported once";
    EXPECT_EQ(log.find("RTC Recovered"), log.rfind("RTC Recovered"));
    // Each check also saves the time.
    EXPECT_EQ(sys->GetSavedTime(), GetLocalSeconds());

    // Statistics 9.12..9.16 are read fresh; a write clears them.
    uint32_t starts = 0;
    EXPECT_EQ(Get(9, 16, &starts, sizeof starts), 4);
    EXPECT_EQ(SetValue<uint32_t>(9, 16, 0), 4);
    EXPECT_EQ(Value<uint32_t>(9, 16), 0u);
    EXPECT_EQ(Value<uint32_t>(9, 55), 0u) << "other indexes answer 0";
}

}  // namespace
