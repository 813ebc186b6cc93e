// The cycle on the test clock with the default settings (close 60 s,
// closing 30 s, after flow 600 s), the arrival sensor on a holding register.
#include <gtest/gtest.h>

#include "plungerApp/PlungerFixture.h"

namespace qx::test {
namespace {

// Tests start the cycle with StartAutomatic and RunToOpen and then step it one second per pass.
// The meter found at the start is cleared, so the holding registers are the inputs.
class PlungerCycleTest : public PlungerTest {
protected:
    void SetUp() override
    {
        PlungerTest::SetUp();
        ClearInputs();
        UseArrivalInput();
    }
    // From the open: an arrival in Arriving second a, then the Arrived pass.
    void ArriveAt(uint32_t a)
    {
        ASSERT_EQ(U8(18), kPlArriving);
        // Leaves the last second for the pass with the sensor on: for 300, 299 quiet passes and
        // one with the arrival. The argument has to be at least 1, as 0 would wrap around.
        Passes(a - 1);
        ASSERT_EQ(U8(18), kPlArriving);
        Arrival(true);
        Pass();
        ASSERT_EQ(U8(18), kPlArrived);
        ASSERT_EQ(U32(24), a);
        // Switched off before the next pass, so the same signal cannot count again in a later
        // cycle.
        Arrival(false);
        Pass();
    }
    // Close reason of the last completed cycle (record 2).
    static int LastCloseReason() { return I16(45, 1); }
    static int64_t EventCount(uint32_t code)
    {
        int64_t n = 0;
        // Looks at the newest 100 entries only; an event pushed further back is not counted.
        for (uint16_t i = 0; i < 100; ++i)
            n += Log32(61, i) == code ? 1 : 0;
        return n;
    }
};

TEST_F(PlungerCycleTest, ClosedOpensWithReasonOneAfterTheCloseTime)
{
    StartAutomatic();
    // A state is left on the pass after its time has run out, so 30 seconds take 31 passes and 60
    // seconds take 61.
    EXPECT_EQ(PassUntilState(kPlClosed, 100), 31u);
    EXPECT_EQ(PassUntilState(kPlArriving, 100), 61u);
    EXPECT_EQ(I16(10, 1), 1);     // open reason of the current cycle
    EXPECT_EQ(Log32(23, 1), 92);  // closed seconds: 31 closing + 61 closed
}

TEST_F(PlungerCycleTest, NoArrivalClosesByTheAfterFlowTimeOrTheLongestArrival)
{
    // With the after flow test on, the well closes after 600 + 1 seconds with reason 1. With it
    // off, the longest arrival time of 2400 counts and the reason is 22.
    const struct {
        uint8_t afterFlowTest;
        uint32_t seconds;
        int reason;
    } rows[] = {{1, 601, 1}, {0, 2401, 22}};
    for (const auto& r : rows) {
        ASSERT_EQ(SetU8(84, r.afterFlowTest), 1);
        // Mode 0 ends the previous row's cycle, so StartAutomatic begins a new one.
        ASSERT_EQ(SetU8(0, 0), 1);
        StartAutomatic();
        RunToOpen();
        EXPECT_EQ(PassUntilState(kPlClosing, 3000), r.seconds) << int(r.afterFlowTest);
        EXPECT_EQ(LastCloseReason(), r.reason);
    }
}

TEST_F(PlungerCycleTest, ArrivalsAreClassifiedByTheirTime)
{
    ASSERT_EQ(SetU8(84, 0), 1);
    // 20 seconds are too fast and 45 are fast, yet exactly 30 and exactly 60 count as good, as
    // does 300.
    const struct {
        uint32_t seconds;
        int cls;
    } rows[] = {{20, 6}, {45, 2}, {300, 0}, {2000, 3}, {30, 0}, {60, 0}};
    for (const auto& r : rows) {
        ASSERT_EQ(SetU8(0, 0), 1);
        StartAutomatic();
        RunToOpen();
        ArriveAt(r.seconds);
        EXPECT_EQ(U8(22), r.cls) << r.seconds;
        EXPECT_EQ(U8(18), kPlAfterFlow) << r.seconds;
        EXPECT_EQ(I16(12, 1), r.cls) << r.seconds;
    }
    // The counters run on across all six rows, since switching the mode to 0 and back does not
    // clear them. Good is 3, from 300, 30 and 60.
    EXPECT_EQ(U16(23), 1);  // too fast
    EXPECT_EQ(U16(8), 1);   // fast
    EXPECT_EQ(U16(9), 1);   // slow
    EXPECT_EQ(U16(10), 3);  // good
}

TEST_F(PlungerCycleTest, ArrivalSpeedKeepsItsValueWithoutAnArrivalTime)
{
    ASSERT_EQ(SetF(26, 6000), 4);
    StartAutomatic();
    RunToOpen();
    ArriveAt(300);
    // 6000 over 300 seconds is 20.
    EXPECT_FLOAT_EQ(F(24), 20.0f);
    // Resumed straight into Arrived (start action 2) with no arrival time.
    ASSERT_EQ(SetU8(0, 0), 1);
    ASSERT_EQ(SetU8(20, 2), 1);
    ASSERT_EQ(SetU8(19, kPlArrived), 1);
    // With no arrival time the speed would be 6000 / 0, so the pass has to leave the 20 of the
    // earlier cycle alone.
    ASSERT_EQ(SetU32(24, 0), 4);
    ASSERT_EQ(SetU8(0, 2), 1);
    ASSERT_EQ(U8(18), kPlArrived);
    Pass();
    EXPECT_FLOAT_EQ(F(24), 20.0f);
}

TEST_F(PlungerCycleTest, TheTimeWindowHoldsAcrossMidnight)
{
    ASSERT_EQ(SetU8(118, 1), 1);
    // The window starts at 22:00 and ends at 01:00, so its end is the smaller number and a plain
    // start-to-end comparison would never match.
    ASSERT_EQ(SetU32(82, 22 * 3600), 4);
    ASSERT_EQ(SetU32(83, 3600), 4);
    // Closed from 21:59:31 on.
    g_plNow.store(kPlEpoch + 22 * 3600 - 60);
    StartAutomatic();
    ASSERT_EQ(PassUntilState(kPlClosed, 100), 31u);
    Passes(28);  // 21:59:59
    EXPECT_EQ(U8(16), 0);
    // This pass reaches 22:00:00, the first second of the window. Without the hold, the 60 second
    // close time would let the well open soon after.
    Pass();
    EXPECT_EQ(U8(16), 7);
    EXPECT_LE(PassUntilState(kPlArriving, 4 * 3600), 4 * 3600u);
    EXPECT_EQ(g_plNow.load() % 86400, 3600u);  // opened at 01:00:00
    EXPECT_EQ(U8(17), 0);
}

TEST_F(PlungerCycleTest, TheTimeWindowHoldIsReportedAfterMidnight)
{
    ASSERT_EQ(SetU8(118, 1), 1);
    ASSERT_EQ(SetU32(82, 22 * 3600), 4);
    ASSERT_EQ(SetU32(83, 3600), 4);
    g_plNow.store(kPlEpoch + 86400 - 200);
    StartAutomatic();
    // Starting 200 seconds before midnight, the 331 passes end 131 seconds into the new day, still
    // inside the window.
    Passes(31 + 200 + 100);  // 00:01:40
    EXPECT_EQ(U8(18), kPlClosed);
    EXPECT_EQ(U8(16), 7);
    EXPECT_EQ(U8(119), 1);
}

TEST_F(PlungerCycleTest, AfterFlowSkipsCloseArrivalsWithReasonEight)
{
    StartAutomatic();
    // The count is cleared at every cycle start.
    ASSERT_EQ(SetU16(5, 2), 2);
    // Two arrivals are skipped and close at once. Each round starts from the state the last one
    // ended in, and only the third arrival gets its after flow.
    for (int cycle = 0; cycle < 3; ++cycle) {
        RunToOpen();
        ArriveAt(300);
        if (cycle < 2) {
            EXPECT_EQ(U8(18), kPlClosing) << cycle;
            EXPECT_EQ(LastCloseReason(), 8) << cycle;
        } else {
            EXPECT_EQ(U8(18), kPlAfterFlow);
        }
    }
}

TEST_F(PlungerCycleTest, ABlowEndsInArrivedOnlyOnAnArrival)
{
    ASSERT_EQ(SetU8(84, 0), 1);
    ASSERT_EQ(SetU8(108, 1), 1);
    ASSERT_EQ(SetU16(7, 1), 2);
    const struct {
        uint32_t arrival;  // blow second of the arrival, 0 none
        uint8_t end;
        int reason;
    } rows[] = {{10, kPlArrived, -1}, {0, kPlClosing, 22}};
    for (const auto& r : rows) {
        ASSERT_EQ(SetU8(0, 0), 1);
        // The count of missing arrivals starts at 0 again, so the second row reaches its blow in
        // the same way as the first.
        ASSERT_EQ(SetU16(22, 0), 2);
        StartAutomatic();
        RunToOpen();
        ASSERT_EQ(PassUntilState(kPlBlow, 3000), 2401u);
        EXPECT_EQ(U8(22), 5);
        // An arrival in blow second 10 needs 9 quiet passes before it. Without one, the blow lasts
        // 300 passes and the next pass ends it.
        const uint32_t wait = r.arrival != 0 ? r.arrival - 1 : 300;
        for (uint32_t i = 0; i < wait; ++i) {
            Pass();
            ASSERT_EQ(U8(18), kPlBlow) << i;
        }
        EXPECT_EQ(I16(14, 0), 5);  // the blow in the assist/blow ring
        if (r.arrival != 0)
            Arrival(true);
        Pass();
        EXPECT_EQ(U8(18), r.end);
        // The row with the arrival has no close reason yet, because its cycle is still open in
        // Arrived.
        if (r.reason > 0) {
            EXPECT_EQ(LastCloseReason(), r.reason);
        }
        Arrival(false);
    }
}

TEST_F(PlungerCycleTest, OneLockOutGivesOneEventAndOneRingEntry)
{
    StartAutomatic();
    Passes(5);
    // Writing the code locks out at once, without a pass. The three passes below then show that
    // staying in Failed repeats nothing.
    ASSERT_EQ(SetU8(15, 1), 1);
    EXPECT_EQ(U8(18), kPlFailed);
    Passes(3);
    EXPECT_EQ(U8(18), kPlFailed);
    EXPECT_EQ(EventCount(kPlEvLockout), 1);
    // The first entry of the ring is filled and the second still empty, so there was exactly one
    // lock-out.
    EXPECT_NE(Log32(28, 0), 0);
    EXPECT_EQ(Log32(28, 1), 0);
    EXPECT_EQ(I16(13, 0), 1);
    EXPECT_EQ(U8(135), 0);
    // Commands other than a restart are refused at code 2 and up.
    ASSERT_EQ(SetU8(15, 2), 1);
    // Raising the code from 1 to 2 sets byte 135, and from then on the open command is refused.
    EXPECT_EQ(U8(135), 1);
    EXPECT_EQ(SetU8(137, 1), 0);
    EXPECT_EQ(EventCount(kPlEvLockoutHigh), 1);
}

TEST_F(PlungerCycleTest, TooManyNonArrivalsLockOutOnce)
{
    ASSERT_EQ(SetU8(84, 0), 1);
    // With a limit of 1, the first missing arrival already locks out, once the 2400 seconds have
    // passed.
    ASSERT_EQ(SetU16(7, 1), 2);
    StartAutomatic();
    RunToOpen();
    ASSERT_EQ(PassUntilState(kPlFailed, 3000), 2401u);
    Passes(3);
    EXPECT_EQ(U8(15), 1);
    EXPECT_EQ(EventCount(kPlEvLockout), 1);
    // The restart input in state Failed starts the cycle again.
    ASSERT_EQ(SetReg(27, Hold(5, 1)), 4);
    // The input works without any write to the app's own registers: the next pass sees the 1,
    // clears the code and starts the cycle in Closing.
    HoldU8(1, 1);
    Pass();
    EXPECT_EQ(U8(18), kPlClosing);
    EXPECT_EQ(U8(15), 0);
    EXPECT_EQ(EventCount(kPlEvRestartInput), 1);
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

// Adds nothing to the cycle fixture; the separate name only groups these tests.
class PlungerAdjustTest : public PlungerCycleTest {};

TEST_F(PlungerAdjustTest, ArrivalsMoveTheEnabledThresholds)
{
    ASSERT_EQ(SetU8(84, 0), 1);
    ASSERT_EQ(SetU8(1, 1), 1);
    // Pt - Pl group {value, step, lower, upper 5.142}; the load-factor group
    // of cond 16 moves the other way.
    ASSERT_EQ(SetU8(62, 1), 1);
    ASSERT_EQ(SetF(55, 10), 4);
    ASSERT_EQ(SetF(56, 2), 4);
    ASSERT_EQ(SetF(57, 7), 4);
    ASSERT_EQ(SetF(142, 11), 4);
    // Fast arrivals lower the value by the step of 2 and slow ones raise it, within 7 and 11. So
    // 10 goes to 8, then to 7 instead of 6, up to 9 and 11, and the good arrival at 300 changes
    // nothing.
    const struct {
        uint32_t arrival;
        float value;
    } rows[] = {{45, 8}, {45, 7}, {2000, 9}, {2000, 11}, {300, 11}};
    for (const auto& r : rows) {
        ASSERT_EQ(SetU8(0, 0), 1);
        StartAutomatic();
        RunToOpen();
        ArriveAt(r.arrival);
        EXPECT_FLOAT_EQ(F(55), r.value) << r.arrival;
    }
}

TEST_F(PlungerAdjustTest, ANewDayRollsTheDayStatistics)
{
    // The day comes from a marker read through this reference, not from the clock, so the test
    // changes the day by writing a holding register.
    ASSERT_EQ(SetReg(16, Hold(3, 5)), 4);
    HoldI32(5, static_cast<int32_t>(kPlEpoch));
    ASSERT_EQ(SetU8(0, 1), 1);
    Passes(10);
    EXPECT_EQ(Get(29, 5, 4), 10);  // closed seconds today
    EXPECT_FLOAT_EQ(GetFloat(40, 0), 100.0f);
    // The first of the next ten seconds still counts as closed, which gives 9 open and 11 closed
    // in total.
    ASSERT_EQ(SetU8(30, 1), 1);
    Passes(10);
    // The valve opens after the second's statistics.
    EXPECT_EQ(Get(29, 2, 4), 9);
    HoldI32(5, static_cast<int32_t>(kPlEpoch + 86400));
    // The pass that sees the new marker first moves the old figures to yesterday and then counts
    // its own second, so today's open time is 1.
    Pass();
    EXPECT_EQ(Get(29, 6, 4), 9);   // yesterday open
    EXPECT_EQ(Get(29, 7, 4), 11);  // yesterday closed
    EXPECT_EQ(Get(29, 2, 4), 1);
    // Yesterday's closed share: 11 of 20 seconds are 55 percent.
    EXPECT_FLOAT_EQ(GetFloat(40, 2), 55.0f);
    EXPECT_EQ(U32(75), 1);
    // A marker more than an hour behind the last one replaces it (clock set
    // back) without a new day.
    ASSERT_EQ(SetU32(71, g_plNow.load() + 7200), 4);
    Pass();
    EXPECT_EQ(U32(71), kPlEpoch + 86400);
    // Still counting up from 1, where a new day would have started it over.
    EXPECT_EQ(U32(75), 2);
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

// Brings the well to a point where the 60 second close time has run out. Whatever still keeps it
// closed is then the hold under test.
class PlungerHoldTest : public PlungerCycleTest {
protected:
    // Closing (cut short by an extra close), then 70 s of Closed.
    void ClosedFor70()
    {
        StartAutomatic();
        // An upper limit rather than an exact count, because the extra close can end Closing
        // early.
        ASSERT_LE(PassUntilState(kPlClosed, 100), 31u);
        Passes(69);
    }
};

TEST_F(PlungerHoldTest, HoldsKeepTheWellClosedAndSayWhy)
{
    const struct {
        const char* what;
        // A plain function pointer, so the lambdas can use only static helpers. An ASSERT that
        // fails in one leaves that lambda and not the test.
        void (*setUp)();
        int hold;
    } rows[] = {
        {"minimum close time", [] { ASSERT_EQ(SetU8(72, 1), 1); ASSERT_EQ(SetU32(67, 100), 4); }, 1},
        {"hold input", [] {
             ASSERT_EQ(SetU8(69, 1), 1);
             ASSERT_EQ(SetReg(26, Hold(5, 2)), 4);
             // The reference names a readable register, and the 0 in it is what holds the well.
             HoldU8(2, 0);
         }, 4},
        {"input 5.12", [] {
             ASSERT_EQ(SetU8(73, 1), 1);
             ASSERT_EQ(SetF(60, 10), 4);
         }, 5},
        {"held closed", [] { ASSERT_EQ(SetU8(75, 1), 1); }, 9},
        {"minimum cycle time", [] { ASSERT_EQ(SetU8(83, 1), 1); ASSERT_EQ(SetU32(22, 1000), 4); }, 8},
        {"extra close", [] {
             ASSERT_EQ(SetU32(23, 0), 4);
             ASSERT_EQ(SetU32(22, 100), 4);
             ASSERT_EQ(SetU8(81, 1), 1);
         }, 2},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(SetU8(0, 0), 1);
        // The restore puts the switches of the previous row back, so one row's hold cannot cover
        // the next one's. References are cleared separately, and the arrival input has to be set
        // up again.
        ASSERT_EQ(SetU8(10, 1), 1);
        ClearInputs();
        UseArrivalInput();
        r.setUp();
        ClosedFor70();
        EXPECT_EQ(U8(18), kPlClosed) << r.what;
        EXPECT_EQ(U8(16), r.hold) << r.what;
    }
    EXPECT_EQ(U32(7), 2 * 100u);  // two cycle times less the cycle so far (0)
    EXPECT_EQ(U8(81), 4);
}

TEST_F(PlungerHoldTest, AnExtraCloseForACycleAlreadyTooLongIsNone)
{
    // Two cycle times are 20 seconds, and the cycle has already run 40. The difference would be
    // negative, so the extra close time has to come out as 0 and not as a wrapped unsigned number.
    ASSERT_EQ(SetU32(22, 10), 4);
    StartAutomatic();
    Passes(40);
    ASSERT_EQ(SetU8(81, 1), 1);
    Pass();
    EXPECT_EQ(U32(7), 0);
    // The well still opens in its usual time, so the request leaves no hold behind.
    EXPECT_LE(PassUntilState(kPlArriving, 100), 100u);
}

TEST_F(PlungerHoldTest, TheReleaseHoldWaitsWithItsReason)
{
    ASSERT_EQ(SetU8(79, 1), 1);
    ClosedFor70();
    EXPECT_EQ(U8(16), 10);
    EXPECT_EQ(U8(17), 1);
    // Writing 0 here gives the release, and byte 80 clears at once. The close time ran out long
    // ago, so the next pass opens the well.
    ASSERT_EQ(SetU8(134, 0), 1);
    EXPECT_EQ(U8(80), 0);
    Pass();
    EXPECT_EQ(U8(18), kPlArriving);
}

TEST_F(PlungerHoldTest, RemoteOpenAndCloseActAtOnceInAutomatic)
{
    ASSERT_EQ(SetReg(28, Hold(5, 3)), 4);
    StartAutomatic();
    // Five seconds in, the cycle is still in Closing, so the open below also proves that the
    // remaining closing and close times are skipped.
    Passes(5);
    HoldU8(3, 1);
    Pass();
    EXPECT_EQ(U8(18), kPlArriving);
    EXPECT_EQ(U8(31), 1);
    HoldU8(3, 0);
    Pass();
    // Taking the input back to 0 logs nothing newer, so the remote open is still the last event.
    EXPECT_EQ(Log32(61, 0), kPlEvRemoteOpen);
    ASSERT_EQ(SetU8(138, 1), 1);
    Pass();
    EXPECT_EQ(U8(18), kPlClosing);
    // The pass that carries out the close command also clears it, so it acts only once.
    EXPECT_EQ(U8(138), 0);
    EXPECT_EQ(Log32(61, 0), kPlEvCloseCommand);
    // Refused while locked out with code 2.
    ASSERT_EQ(SetU8(15, 2), 1);
    // Both ways to open by a write are refused here, the command byte and the remote flag.
    EXPECT_EQ(SetU8(137, 1), 0);
    EXPECT_EQ(SetU8(31, 1), 0);
}

}  // namespace
}  // namespace qx::test
