// The pulse accumulator on the test clock: pulses from a Holding Registers
// app (Int32 array 3 as the pulse input, Byte array 5 as the hold input),
// change events into a System app that keeps them, files across restarts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "pidApp/PidApp.h"
#include "pulseApp/PulseApp.h"
#include "qxBaseApp/EventLogRecord.h"

namespace qx::test {
namespace {

// Drives one pulse accumulator, and in one test two, through register writes and steps of one
// second. At sets the clock and calls Accumulate for the same second, so a test decides which
// seconds count, and skipped seconds add nothing. The fixture starts a holding app that supplies
// the pulses and the hold input, the accumulator, and a system app that collects events in
// g_events. The tests compare totals, window and day closes, events and saved files with values
// worked out by hand. Clock, thread switch and app classes are process-wide, so TearDown resets
// them.
constexpr uint8_t kHoldSlot = 4;
constexpr uint8_t kPulseSlot = 5;
// 2026-12-27 00:00:00.
constexpr uint32_t kEpoch = 1798329600u;
std::atomic<uint32_t> g_now{kEpoch};

// Guards g_events, which the system app appends to while tests copy or clear it.
std::mutex g_eventsLock;
std::vector<EventLogRecord> g_events;

// The System app's event log as records in memory.
class EventKeepingSystemApp : public StubSystemApp {
public:
    using StubSystemApp::StubSystemApp;
    // Array 27 has to report the size and type of a whole record, matching what RegisterSet below
    // accepts.
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 27 ? sizeof(EventLogRecord) : StubSystemApp::RegisterSize(array, index);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 27 ? RegTypeSTRUCT : StubSystemApp::RegisterType(array, index);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // Other arrays, and writes to 27 that are not exactly one record long, go to the stub, so
        // the copy below cannot read past the input.
        if (array != 27 || access.size != sizeof(EventLogRecord))
            return StubSystemApp::RegisterSet(array, index, in, access);
        EventLogRecord r;
        std::memcpy(&r, in, sizeof r);
        std::lock_guard<std::mutex> lock(g_eventsLock);
        g_events.push_back(r);
        // The byte count is the success result, as in the other register writes here.
        return sizeof r;
    }
};

class PulseTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_eventsLock);
            // The list is global, so events of an earlier test would otherwise still be in it.
            g_events.clear();
        }
        g_now.store(kEpoch);
        CoperApp::SetClock([] { return g_now.load(); });
        // Set before the table starts, so that no thread of the app adds seconds of its own.
        CpulseApp::SetOwnThread(false);
        RegisterOperAppLibrary();
        // Type 0 is the system app. It is replaced before StartCommTable creates the apps, since a
        // later registration would leave the plain stub in the table.
        RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new EventKeepingSystemApp(slot, row, options);
        });
        StartCommTable(Rows());
        ASSERT_NE(Pulse(), nullptr);
        // Points the pulse input at element 0 of the holding app's Int32 array. This write is a
        // setting change too, so a test can find an event in the list before it does anything.
        ASSERT_EQ(SetReg(0, Register{kHoldSlot, 3, 0}), 4);
    }
    void TearDown() override
    {
        // The base teardown runs while the test clock is still installed, and only then do the
        // process-wide hooks go back.
        CommTest::TearDown();
        CoperApp::SetClock(nullptr);
        CpulseApp::SetOwnThread(true);
        RegisterAppClass(kOperAppType, nullptr);
        RegisterAppClass(kPidAppType, nullptr);
        RegisterAppClass(kPulseAppType, nullptr);
    }
    // The first row lands in slot 4 and the next in slot 5, as the constants expect. It is virtual
    // so that a derived fixture can start another table with the same SetUp.
    virtual std::vector<Row> Rows() const { return {{10, "Dir = \\Holding"}, {kPulseAppType, ""}}; }
    static CpulseApp* Pulse() { return dynamic_cast<CpulseApp*>(GetApp(kPulseSlot)); }
    static void Pulses(int32_t n) { ASSERT_EQ(AppRegisterSetU32(kHoldSlot, 3, 0, static_cast<uint32_t>(n)), 4); }
    static void HoldInput(uint8_t v) { ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 0, v), 1); }
    // The clock to t and one second of accumulation at it.
    static void At(uint32_t t)
    {
        // The clock is stored before the call, so code that asks the clock during the step gets
        // the same t as the argument.
        g_now.store(t);
        Pulse()->Accumulate(t);
    }
    static int SetU8(uint16_t i, uint8_t v) { return AppRegisterSet(kPulseSlot, 0, i, &v, 1, RegOrigin::Host); }
    static int SetU16(uint16_t i, uint16_t v) { return AppRegisterSet(kPulseSlot, 1, i, &v, 2, RegOrigin::Host); }
    static int SetF(uint16_t i, float v) { return AppRegisterSet(kPulseSlot, 3, i, &v, 4, RegOrigin::Host); }
    static int SetReg(uint16_t i, Register r) { return AppRegisterSet(kPulseSlot, 4, i, &r, 4, RegOrigin::Host); }
    // A failed read gives -1, which no uint8_t value can equal.
    static int GetU8(uint16_t i)
    {
        uint8_t v = 0;
        return AppRegisterGet(kPulseSlot, 0, i, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    // The result is 64 bits wide so that -1 for a failed read stays distinct from every 32-bit
    // value, 4294967295 included.
    static int64_t GetU32(uint8_t array, uint16_t i)
    {
        uint32_t v = 0;
        return AppRegisterGet(kPulseSlot, array, i, &v, 4, RegOrigin::Host) == 4 ? int64_t{v} : -1;
    }
    // A failed read gives -999, which none of the totals here reach.
    static float GetF(uint16_t i)
    {
        float v = -999;
        return AppRegisterGet(kPulseSlot, 3, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    // Returns a copy made under the lock, so a test can walk it while new events arrive. Events
    // added later do not show up in it.
    static std::vector<EventLogRecord> Events()
    {
        std::lock_guard<std::mutex> lock(g_eventsLock);
        return g_events;
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Pulse-1/") + name); }
};

TEST(PulseVolume, KMultipliesOrDividesAndAZeroDivisorGivesNoVolume)
{
    // A result that is not finite has to become 0, or it would spoil the running totals for good.
    // That covers division by 0 and -0, a K that is not a number, and 4000000000 * 3.0e38, which
    // is beyond the float range.
    const struct {
        uint32_t pulses;
        float k;
        uint8_t type;
        float volume;
    } cases[] = {{10, 2.5f, 0, 25.0f}, {10, 2.5f, 1, 4.0f}, {10, 0.0f, 0, 0.0f}, {10, 0.0f, 1, 0.0f},
                 {0, 0.0f, 1, 0.0f},   {10, -0.0f, 1, 0.0f}, {10, std::nanf(""), 0, 0.0f},
                 {4000000000u, 3.0e38f, 0, 0.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(PulseVolume(c.pulses, c.k, c.type), c.volume) << c.pulses << " " << c.k << " " << int(c.type);
}

TEST_F(PulseTest, TenPulsesGiveTheKFactorVolumeEitherWay)
{
    const struct {
        uint8_t type;
        float volume;
    } cases[] = {{0, 25.0f}, {1, 4.0f}};
    ASSERT_EQ(SetF(0, 2.5f), 4);
    Pulses(10);
    uint32_t t = kEpoch;
    float total = 0;
    // The totals carry over when the type changes: 10 * 2.5 adds 25, then 10 / 2.5 adds 4, which
    // makes 29.
    for (const auto& c : cases) {
        ASSERT_EQ(SetU8(7, c.type), 1);
        At(++t);
        EXPECT_EQ(GetU32(2, 2), 10);
        EXPECT_EQ(GetF(5), c.volume) << int(c.type);
        total += c.volume;
        EXPECT_EQ(GetF(3), total);
    }
}

TEST_F(PulseTest, ADivisorOfZeroKeepsTheTotalsFinite)
{
    ASSERT_EQ(SetU8(7, 1), 1);
    ASSERT_EQ(SetF(0, 0.0f), 4);
    Pulses(10);
    // Three seconds with ten pulses each must leave the last volume (5), the long term total (3),
    // the day (4) and the window (6) at 0.
    for (uint32_t t = kEpoch + 1; t <= kEpoch + 3; ++t)
        At(t);
    EXPECT_EQ(GetF(5), 0.0f);
    EXPECT_EQ(GetF(3), 0.0f);
    EXPECT_EQ(GetF(4), 0.0f);
    EXPECT_EQ(GetF(6), 0.0f);
    ASSERT_EQ(SetF(0, 2.0f), 4);  // a K set later counts from there
    At(kEpoch + 4);
    // One second at 10 / 2 gives 5. The 30 pulses counted while K was 0 are not made up for.
    EXPECT_EQ(GetF(3), 5.0f);
}

TEST_F(PulseTest, TheHoldPolaritySuspendsTheAccumulation)
{
    ASSERT_EQ(SetReg(1, Register{kHoldSlot, 5, 0}), 4);
    Pulses(10);
    // Polarity 2 holds while the input is 0 and polarity 1 while it is 1. With 0 or 3 the input
    // does not hold at all.
    const struct {
        uint8_t polarity, input;
        bool held;
    } cases[] = {{2, 0, true}, {2, 1, false}, {1, 1, true}, {1, 0, false}, {0, 0, false}, {3, 1, false}};
    uint32_t t = kEpoch;
    for (const auto& c : cases) {
        ASSERT_EQ(SetU8(5, c.polarity), 1);
        HoldInput(c.input);
        // Taken before the step, so each case checks only its own second: 10 more at the default K
        // of 1, or nothing when held.
        const float before = GetF(3);
        At(++t);
        EXPECT_EQ(GetU8(6), c.held ? 1 : 0) << int(c.polarity) << " " << int(c.input);
        // The input is still read and shown while the accumulation is held.
        EXPECT_EQ(GetU8(4), c.input);
        // A held second shows 0 pulses although the input register still contains 10.
        EXPECT_EQ(GetU32(2, 2), c.held ? 0 : 10);
        EXPECT_EQ(GetF(3), before + (c.held ? 0.0f : 10.0f));
    }
}

TEST_F(PulseTest, AWindowOfSixtySecondsClosesOnTheWholeMinute)
{
    // The input is still 0 here, so this second starts the window without adding volume.
    At(kEpoch);  // the window starts at 00:00:00
    Pulses(10);
    for (uint32_t s = 1; s < 60; ++s) {
        At(kEpoch + s);
        // Register 7 is the last closed window, so it stays 0 through second 59 while register 6
        // grows by 10 a second to 590.
        ASSERT_EQ(GetF(7), 0.0f) << s;
    }
    EXPECT_EQ(GetF(6), 590.0f);
    At(kEpoch + 60);
    EXPECT_EQ(GetF(6), 0.0f);
    // The closing second belongs to the window it closes: 590 + 10 = 600 moves to register 7 and
    // register 6 starts again at 0.
    EXPECT_EQ(GetF(7), 600.0f);
    // The closed window is scaled to an hour and a day: 600 in 60 seconds is 600 * 60 = 36000 an
    // hour and 600 * 1440 = 864000 a day.
    EXPECT_EQ(GetF(8), 36000.0f);
    EXPECT_EQ(GetF(9), 864000.0f);
    EXPECT_EQ(GetU32(5, 1), kEpoch + 60);
}

TEST_F(PulseTest, TheContractDayClosesAtTheFirstSecondAtOrAfterTheContractHour)
{
    ASSERT_EQ(SetU8(0, 7), 1);
    // With no earlier close on record the app closes at once, even at midnight with a contract
    // hour of 7. Doing that before pulses arrive leaves the day at 0 for the cases.
    At(kEpoch);  // first close (none before)
    Pulses(1);
    // The times are 06:59:59, 07:00:02, 07:00:03, then 06:59:59 and 07:00:00 of the next day. The
    // hour may be missed by two seconds and still closes the day, but the second after that must
    // not close it again.
    const struct {
        uint32_t second;
        bool closes;
    } cases[] = {{6 * 3600 + 3599, false}, {7 * 3600 + 2, true}, {7 * 3600 + 3, false},
                 {31 * 3600 - 1, false},   {31 * 3600, true}};
    for (const auto& c : cases) {
        // Each step adds one pulse at K 1, and a closing step counts its pulse into the day it
        // closes. The day runs 1, closes at 2, then runs 1, 2 and closes at 3.
        const float day = GetF(4) + 1.0f;
        At(kEpoch + c.second);
        if (c.closes) {
            EXPECT_EQ(GetU32(5, 2), kEpoch + c.second);
            EXPECT_EQ(GetF(2), day) << c.second;
            EXPECT_EQ(GetF(4), 0.0f);
        } else {
            EXPECT_EQ(GetF(4), day) << c.second;
        }
    }
}

TEST_F(PulseTest, EveryAcceptedWriteAddsAnEventWithItsRegister)
{
    const struct {
        uint8_t array;
        uint16_t index;
        const char* text;
    } cases[] = {
        {0, 0, "PulseAccum Contract Hour (5.0.0)"},
        {0, 2, "PulseAccum Reset Long Term Accum (5.0.2)"},
        {0, 3, "PulseAccum Reset Long Term Day and Window (5.0.3)"},
        {0, 4, "PulseAccum Hold Accum but Read PI (5.0.4)"},
        {0, 5, "PulseAccum Hold Polarity (5.0.5)"},
        {1, 0, "PulseAccum Pulse Window in Seconds (5.1.0)"},
        {3, 0, "PulseAccum Kfactor Volume/Pulse (5.3.0)"},
        {4, 1, "PulseAccum Hold Input register DI (5.4.1)"},
    };
    // The fixture's own write of the pulse input has already added to the list, so new events are
    // counted from this size.
    const size_t first = Events().size();
    // Four zero bytes are enough for the widest register written here, and the size call picks how
    // many of them each array takes.
    const uint8_t zero[4] = {};
    for (const auto& c : cases) {
        ASSERT_GT(AppRegisterSet(kPulseSlot, c.array, c.index, zero, AppRegisterGetSize(kPulseSlot, c.array),
                                 RegOrigin::Host),
                  0)
            << c.text;
    }
    // The same value again still counts.
    ASSERT_EQ(SetU8(0, 0), 1);
    const std::vector<EventLogRecord> events = Events();
    // Eight cases and the repeated write make nine new events. Exactly one event per write is
    // expected, so the index below can follow the order of the cases.
    ASSERT_EQ(events.size(), first + std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_STREQ(events[first + i].text, cases[i].text);
        EXPECT_EQ(events[first + i].appNo, kPulseSlot);
    }
    EXPECT_STREQ(events.back().text, "PulseAccum Contract Hour (5.0.0)");
    // From here on each write must be refused with 0: the instance number, the hold state, a float
    // given one byte, the pulse count and a reset time. The event count at the end must not have
    // moved.
    ASSERT_EQ(SetU8(1, 3), 0);
    ASSERT_EQ(SetU8(6, 1), 0);
    const uint8_t one = 1;
    ASSERT_EQ(AppRegisterSetNoCheck(kPulseSlot, 3, 0, &one, 1, RegOrigin::Host), 0);  // short value
    ASSERT_EQ(AppRegisterSetNoCheck(kPulseSlot, 2, 2, zero, 4, RegOrigin::Host), 0);
    ASSERT_EQ(AppRegisterSetNoCheck(kPulseSlot, 5, 0, zero, 4, RegOrigin::Host), 0);
    EXPECT_EQ(Events().size(), first + std::size(cases) + 1);
}

// Each setting lives in one place for its read, its write and its event:
// it reads back as written and the event holds the value before and after.
TEST_F(PulseTest, EverySettingReadsBackAndItsEventHoldsBothValues)
{
    // Values are raw bytes in little-endian order: {120, 0} is 120, {0, 0, 0x20, 0x41} is the
    // float 10.0, and {4, 3, 7, 0} is the register 4.3.7.
    const struct {
        uint8_t array;
        uint16_t index;
        uint32_t size;
        uint8_t value[4];
    } cases[] = {{0, 0, 1, {6}},          {0, 4, 1, {1}},          {0, 5, 1, {1}},         {0, 7, 1, {1}},
                 {1, 0, 2, {120, 0}},     {3, 0, 4, {0, 0, 0x20, 0x41}}, {4, 0, 4, {4, 3, 7, 0}},
                 {4, 1, 4, {4, 5, 9, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.array) << "." << c.index);
        // Read before the write, because this is what the event must hold as its old value.
        uint8_t before[4] = {};
        ASSERT_EQ(AppRegisterGet(kPulseSlot, c.array, c.index, before, c.size, RegOrigin::Host),
                  static_cast<int>(c.size));
        ASSERT_EQ(AppRegisterSet(kPulseSlot, c.array, c.index, c.value, c.size, RegOrigin::Host),
                  static_cast<int>(c.size));
        uint8_t after[4] = {};
        ASSERT_EQ(AppRegisterGet(kPulseSlot, c.array, c.index, after, c.size, RegOrigin::Host),
                  static_cast<int>(c.size));
        EXPECT_EQ(std::memcmp(after, c.value, c.size), 0);
        const std::vector<EventLogRecord> events = Events();
        ASSERT_FALSE(events.empty());
        // The newest event belongs to the write just made. Only the first size bytes are compared,
        // as the rest is not part of the value.
        EXPECT_EQ(std::memcmp(events.back().oldValue, before, c.size), 0);
        EXPECT_EQ(std::memcmp(events.back().newValue, c.value, c.size), 0);
    }
}

TEST_F(PulseTest, KFactorTypeEventKeepsItsTextWithinTheRecord)
{
    ASSERT_EQ(SetU8(7, 1), 1);
    const std::vector<EventLogRecord> events = Events();
    ASSERT_FALSE(events.empty());
    // A search with rfind limited to position 0 matches only at the very start, so this checks a
    // prefix and leaves open how the longer text ends in the record.
    EXPECT_EQ(std::string(events.back().text).rfind("PulseAccum K factor type (Pulses/Volume or Volume/Pulses", 0), 0u);
    EXPECT_EQ(events.back().newValue[0], 1);
}

TEST_F(PulseTest, TheResetsMoveTheTotalsToTheirPreviousValues)
{
    At(kEpoch);
    Pulses(3);
    // Four seconds of 3 pulses make 12. The step at kEpoch had no pulses but still counts as a
    // second, which is why register 2.0 shows 5 below.
    for (uint32_t s = 1; s <= 4; ++s)
        At(kEpoch + s);
    // The clock moves on without a step, so the reset times must come from the clock and not from
    // the last accumulated second at kEpoch + 4.
    g_now.store(kEpoch + 10);
    ASSERT_EQ(SetU8(2, 1), 1);
    // The long term reset moves the total to register 1 and its seconds to 2.0 before clearing
    // them.
    EXPECT_EQ(GetF(1), 12.0f);
    EXPECT_EQ(GetU32(2, 0), 5);
    EXPECT_EQ(GetF(3), 0.0f);
    EXPECT_EQ(GetU32(5, 0), kEpoch + 10);
    EXPECT_EQ(GetF(4), 12.0f);  // the day stays
    // The second reset closes day and window together: both hold 12, which moves to registers 2
    // and 7, and both get the same close time.
    ASSERT_EQ(SetU8(3, 1), 1);
    EXPECT_EQ(GetF(2), 12.0f);
    EXPECT_EQ(GetF(7), 12.0f);
    EXPECT_EQ(GetF(4), 0.0f);
    EXPECT_EQ(GetF(6), 0.0f);
    EXPECT_EQ(GetU32(5, 1), kEpoch + 10);
    EXPECT_EQ(GetU32(5, 2), kEpoch + 10);
}

TEST_F(PulseTest, BothFilesAre87BytesAndSurviveARestart)
{
    ASSERT_EQ(SetF(0, 2.5f), 4);
    // A window of 300 seconds keeps the step at kEpoch + 60 from closing it, so the start time can
    // be checked after the restart.
    ASSERT_EQ(SetU16(0, 300), 2);
    Pulses(4);
    At(kEpoch + 59);
    At(kEpoch + 60);  // the minute save marks the data
    SaveNow(kPulseSlot);
    const std::string cfg = File("Pulse.cfg"), dat = File("Pulse.dat");
    ASSERT_EQ(cfg.size(), 87u);
    ASSERT_EQ(dat.size(), 87u);
    // The three header bytes are the type, 0x20, and the version, 2, with its low byte first.
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x20\x02\x00", 3));
    Restart();
    ASSERT_NE(Pulse(), nullptr);
    EXPECT_EQ(GetF(0), 2.5f);
    uint16_t window = 0;
    ASSERT_EQ(AppRegisterGet(kPulseSlot, 1, 0, &window, 2, RegOrigin::Host), 2);
    EXPECT_EQ(window, 300);
    // Two seconds of 4 pulses at K 2.5 make 2 * 10 = 20, so the total comes back from the data
    // file and not only the settings.
    EXPECT_EQ(GetF(3), 20.0f);
    EXPECT_EQ(GetU32(2, 2), 4);
    EXPECT_EQ(GetU32(5, 1), kEpoch + 59);  // a 300 s window started at the first second
}

TEST_F(PulseTest, FilesOfAnotherTypeOrALaterVersionOrShortAreNotRead)
{
    ASSERT_EQ(SetF(0, 2.5f), 4);
    SaveNow(kPulseSlot);
    const std::string good = File("Pulse.cfg");
    ASSERT_EQ(good.size(), 87u);
    // The live K now differs from the 2.5 in the saved bytes, so the value afterwards tells
    // whether the file was taken.
    ASSERT_EQ(SetF(0, 1.5f), 4);
    const struct {
        const char* name;
        std::string bytes;
        bool read;
    } cases[] = {
        {"version 1", std::string("\x20\x01\x00", 3) + good.substr(3), true},
        {"longer", good + "xyz", true},
        {"version 3", std::string("\x20\x03\x00", 3) + good.substr(3), false},
        {"type 31", std::string("\x1f\x02\x00", 3) + good.substr(3), false},
        {"short", good.substr(0, 86), false},
        {"header only", good.substr(0, 3), false},
        {"empty", std::string(), false},
    };
    for (const auto& c : cases) {
        root.write("/qxData/Pulse-1/Pulse.cfg", c.bytes);
        // A case that reads its file leaves K at 2.5, so it goes back to 1.5 before each attempt.
        ASSERT_EQ(SetF(0, 1.5f), 4);
        bool read = false;
        {
            // ReadConfig runs under the app's lock, and the inner scope releases it before the
            // registers are read.
            AppLockHold lock(Pulse());
            read = Pulse()->ReadConfig();
        }
        EXPECT_EQ(read, c.read) << c.name;
        // A refused file must leave the settings in memory as they were, with K still 1.5.
        EXPECT_EQ(GetF(0), c.read ? 2.5f : 1.5f) << c.name;
    }
    // Not read at start: the defaults, written back.
    SaveNow(kPulseSlot);
    // Written after the save, which would otherwise replace this file of type 31 with a good one
    // before the restart.
    root.write("/qxData/Pulse-1/Pulse.cfg", std::string("\x1f\x02\x00", 3) + good.substr(3));
    Restart();
    ASSERT_NE(Pulse(), nullptr);
    // The file holds a K of 2.5 and the last K set was 1.5, so 1.0 can only be the default.
    EXPECT_EQ(GetF(0), 1.0f);
    uint16_t window = 0;
    ASSERT_EQ(AppRegisterGet(kPulseSlot, 1, 0, &window, 2, RegOrigin::Host), 2);
    EXPECT_EQ(window, 60);
    SaveNow(kPulseSlot);
    // The next save replaces the refused file, and its header has the app's own type and version
    // again.
    EXPECT_EQ(File("Pulse.cfg").substr(0, 3), std::string("\x20\x02\x00", 3));
}

// Adds a second accumulator in slot 6. SetUp of the base fixture picks the rows up through the
// virtual Rows.
class TwoPulseTest : public PulseTest {
protected:
    std::vector<Row> Rows() const override
    {
        return {{10, "Dir = \\Holding"}, {kPulseAppType, ""}, {kPulseAppType, ""}};
    }
};

TEST_F(TwoPulseTest, AThreadPassStepsEveryAccumulatorThatIsNotStopping)
{
    auto* second = dynamic_cast<CpulseApp*>(GetApp(6));
    ASSERT_NE(Pulse(), nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetU8(1), 0);
    uint8_t instance = 0;
    ASSERT_EQ(AppRegisterGet(6, 0, 1, &instance, 1, RegOrigin::Host), 1);
    // The instance number counts accumulators from 0 in table order, so the one in slot 6 answers
    // 1.
    EXPECT_EQ(instance, 1);
    // The pass returns how many accumulators it stepped. Register 2.3 counts the seconds of each
    // one, so it shows which of them took part.
    EXPECT_EQ(RunPulseAccumulatorPass(kEpoch + 1), 2u);
    EXPECT_EQ(GetU32(2, 3), 1);
    // Stop leaves the app in the table with its registers still readable. The next pass steps only
    // the first, so the seconds end at 2 and 1.
    second->Stop();
    EXPECT_EQ(RunPulseAccumulatorPass(kEpoch + 2), 1u);
    EXPECT_EQ(GetU32(2, 3), 2);
    uint32_t seconds = 0;
    ASSERT_EQ(AppRegisterGet(6, 2, 3, &seconds, 4, RegOrigin::Host), 4);
    EXPECT_EQ(seconds, 1u);
}

TEST_F(PulseTest, TheIdentityRegistersAnswer)
{
    EXPECT_EQ(GetU8(1), 0);
    EXPECT_EQ(AppRegisterGetType(kPulseSlot, 4), RegTypeREGISTER);
    EXPECT_EQ(AppRegisterGetType(kPulseSlot, 5), RegTypeULONG);
    // An index past the end of an array is refused, which the helpers turn into -1 and -999.
    EXPECT_EQ(GetU32(2, 5), -1);
    EXPECT_EQ(GetF(10), -999.0f);
    char part[65] = {};
    Pulse()->GetPartNumber(part);
    EXPECT_EQ(std::string(part).substr(std::string(part).size() - 4), "-002");
}

}  // namespace
}  // namespace qx::test
