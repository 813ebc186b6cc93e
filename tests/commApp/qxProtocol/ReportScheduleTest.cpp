// When a remote line listens (the report schedule), what a modem's answer
// selects, and how the alarm-list answer is closed.
#include <gtest/gtest.h>

#include <string>

#include "commApp/Protocol/qxProtocol/QxAlarms.h"
#include "commApp/Protocol/qxProtocol/QxModem.h"
#include "commApp/Protocol/qxProtocol/QxReportSchedule.h"
#include "support/QxHostClient.h"

namespace qx::test {
namespace {

// Checks the rules of a remote line by inputs and expected results: whether a moment lies in the
// report window or in a slot, when a listen period opens, which baud row a modem's answer picks,
// and how the alarm-list answer ends. The listen periods carry state from call to call in the last
// value that the caller keeps. Nothing here needs a port or a session.
constexpr uint32_t kMidnight = 1700006400;  // a day's start (local seconds)
// kMidnight is 19676 * 86400, so the remainder by 86400 is the time of day: At(23, 30) lies 84600
// seconds into it.
constexpr uint32_t At(uint32_t h, uint32_t m, uint32_t s = 0) { return kMidnight + h * 3600 + m * 60 + s; }

TEST(ReportSchedule, WindowsAndSlots)
{
    ReportSchedule window;
    window.mode = 1;
    ReportSchedule wrap = window;
    // A start later than the end makes the window run over midnight: 82800 to 3600 covers 23:00 to
    // 01:00, both ends included.
    wrap.windowStart = 23 * 3600;
    wrap.windowEnd = 1 * 3600;
    ReportSchedule day = window;
    day.windowStart = 8 * 3600;
    day.windowEnd = 17 * 3600;
    ReportSchedule slots;
    slots.mode = 2;
    slots.windowStart = 0;
    slots.windowEnd = 86399;
    // A slot opens every 3600 seconds from the window start and covers offsets 0 to length - 2:
    // with 600, offset 598 (00:09:58) is inside and 599 is not.
    slots.slotInterval = 3600;
    slots.slotLength = 600;
    ReportSchedule wrapSlots = slots;
    wrapSlots.windowStart = 22 * 3600;
    wrapSlots.windowEnd = 2 * 3600;
    wrapSlots.slotInterval = 1800;
    wrapSlots.slotLength = 300;
    // No slot can follow another: one slot at the window start.
    ReportSchedule noInterval = slots;
    noInterval.windowStart = 6 * 3600;
    noInterval.windowEnd = 18 * 3600;
    noInterval.slotInterval = 0;
    ReportSchedule other = day;
    other.mode = 7;

    struct Case {
        const ReportSchedule* schedule;
        uint32_t now;
        bool in;
        const char* why;
    };
    const Case cases[] = {
        {&wrap, At(23, 30), true, "23:30 in a window 23:00-01:00"},
        {&wrap, At(0, 30), true, "00:30 in a window 23:00-01:00"},
        {&wrap, At(12, 0), false, "12:00 outside 23:00-01:00"},
        {&wrap, At(23, 0), true, "the start is inside"},
        {&wrap, At(1, 0), true, "the end is inside"},
        {&wrap, At(1, 0, 1), false, "a second after the end"},
        {&day, At(7, 59, 59), false, "before 08:00"},
        {&day, At(8, 0), true, "08:00"},
        {&day, At(17, 0), true, "17:00"},
        {&day, At(17, 0, 1), false, "after 17:00"},
        {&other, At(12, 0), true, "any other mode: the window"},
        {&other, At(18, 0), false, "any other mode: the window"},
        {&slots, At(1, 5), true, "01:05 in the slot of 01:00"},
        {&slots, At(1, 15), false, "01:15 after the ten minutes"},
        {&slots, At(0, 9, 58), true, "the slot's last second but one"},
        {&slots, At(0, 9, 59), false, "t + length - 1 is outside"},
        {&wrapSlots, At(23, 31), true, "a slot past 22:00"},
        {&wrapSlots, At(0, 2), true, "a slot at midnight of a wrapped window"},
        {&wrapSlots, At(1, 50), false, "between slots"},
        {&wrapSlots, At(3, 0), false, "after the window"},
        {&noInterval, At(6, 5), true, "interval 0: the slot at the window start"},
        {&noInterval, At(7, 5), false, "interval 0: no further slot"},
        {&noInterval, At(5, 5), false, "interval 0: before the window"},
    };
    for (const Case& c : cases) {
        // Starts at 0 for each case, so no row depends on the one before it.
        uint32_t last = 0;
        EXPECT_EQ(InReportWindow(*c.schedule, c.now, &last), c.in) << c.why;
    }
}

TEST(ReportSchedule, ListenPeriodsOpenOnceAtEachMultiple)
{
    ReportSchedule s;
    s.listenSec = 2;
    uint32_t last = At(10, 0, 0);
    EXPECT_FALSE(InReportWindow(s, At(10, 0, 1), &last));
    EXPECT_TRUE(InReportWindow(s, At(10, 0, 2), &last));
    // Second 3 still belongs to the period opened at second 2. Second 5 opens a new one although
    // no call came at second 4, so a late poll does not lose its period.
    EXPECT_FALSE(InReportWindow(s, At(10, 0, 3), &last));
    EXPECT_TRUE(InReportWindow(s, At(10, 0, 5), &last));
    s.listenSec = 0;
    // With 0 there is no waiting: the second that has just opened a period opens again.
    EXPECT_TRUE(InReportWindow(s, At(10, 0, 5), &last));
    EXPECT_EQ(ListenPeriodFor(0), 4u);
    EXPECT_EQ(ListenPeriodFor(3), 0u);
    EXPECT_EQ(ListenPeriodFor(9), 0u);
}

TEST(Modem, AnswersSelectTheirBaudCode)
{
    struct Case {
        const char* answer;
        int baudPlusOne;  // -1: no match
    };
    // An answer matches when it is the beginning of a row's text, and the first such row wins, so
    // CONNECT gives 0. CONNECT9600X is longer than its row and matches nothing, and the empty
    // answer is refused although it begins every text.
    const Case cases[] = {
        {"CONNECT9600", 4},  {"CONNECT", 0},      {"CONNECT1200", 1}, {"CONNECT1", 1},  // the first row it begins
        {"CONNECT115200", 8}, {"CONNECT57600", 7}, {"1", 0},          {"10", 2},
        {"12", 4},            {"28", 6},           {"14", 5},         {"OK", -1},
        {"", -1},             {"NOCARRIER", -1},   {"CONNECT9600X", -1},
    };
    for (const Case& c : cases) {
        const ConnectRow* row = MatchConnectAnswer(c.answer);
        if (c.baudPlusOne < 0) {
            EXPECT_EQ(row, nullptr) << c.answer;
        } else {
            ASSERT_NE(row, nullptr) << c.answer;
            EXPECT_EQ(row->baudPlusOne, c.baudPlusOne) << c.answer;
        }
    }
    EXPECT_EQ(CleanModemAnswer("\r\nCONNECT 9600\r\n"), "CONNECT9600");
    // 0xC3 is 'C' (0x43) with the top bit set, as a parity bit may leave it. Cleaning strips that
    // bit.
    EXPECT_EQ(CleanModemAnswer(std::string("\xC3ONNECT", 7)), "CONNECT");
    EXPECT_EQ(ExpandModemText("AT&F^MATZ"), "AT&F\r\nATZ");
    EXPECT_EQ(ExpandModemText("^"), "^");
}

TEST(AlarmList, TailCarriesLengthDataAndBothCrcs)
{
    const std::string data = "\x01\x02\x03";
    // Numbers here go high byte first, unlike in the session's blocks: length 00 03, the data, the
    // CRC over those five bytes, then the caller's CRC as BE EF. That makes 2 + 3 + 4 = 9 bytes.
    const std::string t = AlarmListTail(data, 0xBEEF);
    ASSERT_EQ(t.size(), 2 + data.size() + 4);
    EXPECT_EQ(t.substr(0, 2), std::string("\x00\x03", 2));
    EXPECT_EQ(t.substr(2, 3), data);
    const uint16_t crc = QxHostClient::Crc16(0, t.substr(0, 5));
    EXPECT_EQ(static_cast<uint8_t>(t[5]), crc >> 8);
    EXPECT_EQ(static_cast<uint8_t>(t[6]), crc & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(t[7]), 0xBE);
    EXPECT_EQ(static_cast<uint8_t>(t[8]), 0xEF);
    // Without apps the list is empty.
    EXPECT_EQ(AlarmListTail(std::string(), 0).substr(0, 2), std::string("\x00\x00", 2));
}

}  // namespace
}  // namespace qx::test
