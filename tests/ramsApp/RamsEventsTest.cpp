// The event list: its ring of 5000 entries, the delivered window, the
// markers, consuming and purging, and the list registers 104 and 130.
#include <algorithm>

#include "RamsFixture.h"

namespace qx::ramstest {
namespace {

// Log writes entries straight into the list, so a test can fill thousands of slots without running
// passes.
class RamsEventsTest : public RamsTest {
protected:
    // A transition of definition i as the pass records it.
    static void Log(uint32_t i, uint16_t number, float r = 1.0f, Register input = Register{kHold, kDoubles, 0})
    {
        CramsApp* a = Alarms();
        // LogAlarm is called with the app's lock held; the hold lasts to the end of this function.
        AppLockHold hold(a);
        const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        a->LogAlarm(i, number, value, r, input, "Event", 12);
    }
    // The modulo lets callers add to a start position without wrapping it themselves: slot 5000 is
    // slot 0 again. The entry is returned as a copy, so later logging does not change it.
    static AlarmEventEntry Entry(uint32_t slot) { return Alarms()->Data().events[slot % kEventSlots]; }
    void StartWithoutLog()
    {
        StartAlarms();
        // Index 1 is the capacity of the log; 0 leaves the event list as the only record.
        ASSERT_EQ(Set<uint32_t>(120, 1, 0), 4);
    }
};

TEST_F(RamsEventsTest, The5001stEventOverwritesTheOldest)
{
    StartWithoutLog();
    // The <= makes 5001 entries, numbered 0 to 5000. Number 5000 lands in slot 0 over number 0, so
    // the oldest is now number 1 in slot 1.
    for (uint32_t k = 0; k <= kEventSlots; ++k)
        Log(0, static_cast<uint16_t>(k));
    const AlarmSystemData& d = Alarms()->Data();
    EXPECT_EQ(d.undeliveredLength, kEventSlots);
    EXPECT_EQ(d.undeliveredStart, 1u);
    EXPECT_EQ(Entry(d.undeliveredStart).alarmNumber, 1);
    EXPECT_EQ(Entry(d.undeliveredStart + kEventSlots - 1).alarmNumber, 5000);
}

TEST_F(RamsEventsTest, ListReadsAnswerEntriesInTheFormOfTheStamp)
{
    const struct {
        uint32_t stamp;
        uint32_t entry;
    } rows[] = {{0, 26}, {1, 52}};
    StartWithoutLog();
    for (const auto& r : rows) {
        ASSERT_EQ(Set<uint32_t>(120, 7, r.stamp), 4);
        // Consumes what the row before left delivered; otherwise the second row would count those
        // entries as well.
        ASSERT_EQ(Set<uint8_t>(103, 3, 1), 1);
        for (uint16_t k = 0; k < 3; ++k)
            Log(1, k);
        const std::string first = Read(104, 0);
        // Register 104 puts 27 bytes ahead of the entries, the last of them the entry count. Three
        // entries give 27 + 78 = 105 bytes, or 27 + 156 = 183 with the longer form. Register 130
        // answers the entries alone.
        ASSERT_EQ(first.size(), 27 + r.entry * 3) << r.stamp;
        EXPECT_EQ(static_cast<uint8_t>(first[26]), 3);
        EXPECT_EQ(first.substr(0, 21), "Device identification");
        EXPECT_EQ(FromBytes<uint16_t>(first, 27 + 1), 0);
        // The window stays until consumed; new entries join it at the next read.
        Log(1, 3);
        EXPECT_EQ(Read(130, 0).size(), r.entry * 4) << r.stamp;
    }
}

TEST_F(RamsEventsTest, ConsumingWithAClearModeIdlesOnlyThatMode)
{
    StartWithoutLog();
    Def three;
    three.clearMode = 3;
    Define(0, three);
    Def zero;
    zero.input = 1;
    Define(1, zero);
    SetInput(0, 101);
    SetInput(1, 101);
    Pass(3);
    ASSERT_EQ(State(0), 1);
    ASSERT_EQ(State(1), 1);
    // The read comes before the consuming because it moves the undelivered entries into the
    // window, and the window is what gets consumed.
    ASSERT_EQ(static_cast<uint8_t>(Read(104, 0)[26]), 2);
    ASSERT_EQ(Set<uint8_t>(103, 3, 3), 1);
    EXPECT_EQ(Alarms()->Definitions()[0].setCounter, -1);
    EXPECT_GT(Alarms()->Definitions()[1].setCounter, 0);
    EXPECT_EQ(Alarms()->Data().windowLength, 0u);
    EXPECT_EQ(Get<uint8_t>(103, 1), 0);
    // The idled one is logged again after its delay, the other is not.
    Pass();
    EXPECT_EQ(Alarms()->Data().undeliveredLength, 1u);
    EXPECT_EQ(Entry(Alarms()->Data().undeliveredStart).index, 0);
}

TEST_F(RamsEventsTest, AClearInMode1IsLoggedWithTheClearMark)
{
    StartAlarms();
    ASSERT_EQ(Set<uint8_t>(103, 12, 1), 1);
    Define(0, Def());
    SetInput(0, 101);
    Pass();
    SetInput(0, 50);
    Pass();
    const AlarmSystemData& d = Alarms()->Data();
    ASSERT_EQ(d.undeliveredLength, 2u);
    // The mark is the top bit of one byte of ident, so the mask leaves the byte's other bits out
    // of the comparison.
    EXPECT_EQ(Entry(d.undeliveredStart).ident[kClearMarkByte] & 0x80, 0);
    EXPECT_EQ(Entry(d.undeliveredStart + 1).ident[kClearMarkByte] & 0x80, 0x80);
    EXPECT_EQ(Alarms()->LogQueue().GetCount(), 2);
}

// ---- Faults of the list, each pinned ------------------------------------------------------

TEST_F(RamsEventsTest, AFullListInMode1KeepsItsMarkersInsideBothLists)
{
    StartWithoutLog();
    ASSERT_EQ(Set<uint8_t>(103, 12, 1), 1);
    for (uint32_t k = 0; k < kEventSlots + 3; ++k)
        Log(k % 7, static_cast<uint16_t>(k));
    const AlarmSystemData& d = Alarms()->Data();
    // Markers run from the oldest entry to the newest. After 5003 entries the newest is 5002, with
    // marker 5002 % 7 = 4 in the last place, and the oldest left is 3. The previous markers must
    // stay untouched by the overflow.
    EXPECT_EQ(d.currentMarkers[kEventSlots - 1], (kEventSlots + 2) % 7);
    EXPECT_EQ(d.currentMarkers[0], 3 % 7);  // the marker of the oldest entry left
    EXPECT_EQ(d.previousMarkers[0], kNoMarker);
}

TEST_F(RamsEventsTest, WindowAndUndeliveredTogetherKeepTheNewest5000)
{
    StartWithoutLog();
    for (uint32_t k = 0; k < 3000; ++k)
        Log(0, static_cast<uint16_t>(k));
    // This read turns the first 3000 into the window. The next 2000 stay undelivered until the
    // second read, which must answer both parts in order as one list of 5000.
    ASSERT_EQ(Read(130, 0).size(), 3000u * 26);
    for (uint32_t k = 3000; k < 5000; ++k)
        Log(0, static_cast<uint16_t>(k));
    const std::string all = Read(130, 0);
    ASSERT_EQ(all.size(), 5000u * 26);
    EXPECT_EQ(FromBytes<uint16_t>(all, 1), 0);
    EXPECT_EQ(FromBytes<uint16_t>(all, 4999 * 26 + 1), 4999);
    // One more: the oldest of the window makes room.
    Log(0, 5000);
    const std::string next = Read(130, 0);
    ASSERT_EQ(next.size(), 5000u * 26);
    EXPECT_EQ(FromBytes<uint16_t>(next, 1), 1);
    EXPECT_EQ(FromBytes<uint16_t>(next, 4999 * 26 + 1), 5000);
}

TEST_F(RamsEventsTest, PurgingRemovesEveryEntryOfANormalDefinition)
{
    StartWithoutLog();
    ASSERT_EQ(Set<uint8_t>(103, 12, 2), 1);
    Define(0, Def());
    Def other;
    other.input = 1;
    Define(1, other);
    SetInput(1, 101);
    Pass();  // definition 1 in alarm, definition 0 normal
    Log(0, 10);
    // Two entries of the same definition side by side: removing the first must not pass over the
    // second.
    Log(0, 11);
    ASSERT_EQ(Alarms()->Data().undeliveredLength, 3u);
    ASSERT_EQ(Set<uint8_t>(103, 11, 0), 1);  // notification counter below 255
    const std::string list = Read(130, 0);
    ASSERT_EQ(list.size(), 26u);
    EXPECT_EQ(static_cast<uint8_t>(list[0]), 1);
}

TEST_F(RamsEventsTest, DefinitionsFrom255OnAreReachedByTheirOwnIndex)
{
    StartWithoutLog();
    ASSERT_EQ(Set<uint32_t>(120, 6, 400), 4);
    Define(255, Def());
    Def a;
    a.clearMode = 3;
    Define(299, a);
    Define(300, Def());
    SetInput(0, 101);
    Pass(2);
    ASSERT_EQ(State(299), 1);
    ASSERT_EQ(Alarms()->Data().undeliveredLength, 3u);
    // An entry has one byte for the index, so definitions from 255 on all show 255 there.
    EXPECT_EQ(Entry(0).index, 255);
    EXPECT_EQ(Entry(1).index, 255);
    Read(104, 0);
    ASSERT_EQ(Set<uint8_t>(103, 3, 3), 1);
    // The entries of 255, 299 and 300 look alike by their index byte, yet only 299 has clear mode
    // 3 and may be idled.
    EXPECT_EQ(Alarms()->Definitions()[299].setCounter, -1);
    EXPECT_GT(Alarms()->Definitions()[255].setCounter, 0);
    EXPECT_GT(Alarms()->Definitions()[300].setCounter, 0);
    // Acknowledging and reading definition 300, not 300 mod 256.
    EXPECT_EQ(Get<uint8_t>(132, 300), 1);
    // The index byte of the record is 255 here too; the alarm number 1300 shows that it is
    // definition 300 and not 300 - 256 = 44.
    const std::string rec = Read(133, 300);
    ASSERT_EQ(rec.size(), sizeof(AlarmStatusRecord));
    EXPECT_EQ(static_cast<uint8_t>(rec[0]), 255);
    EXPECT_EQ(FromBytes<uint16_t>(rec, 1), 1300);
    ASSERT_EQ(Set<uint8_t>(132, 300, 0), 1);
    EXPECT_EQ(Get<uint8_t>(132, 300), 0);
    EXPECT_EQ(Get<uint8_t>(132, 299), 1);
}

}  // namespace
}  // namespace qx::ramstest
