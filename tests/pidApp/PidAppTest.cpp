// The PID control app on the test clock: loops, states and the output.
#include <gtest/gtest.h>

#include <cmath>

#include "pidApp/PidFixture.h"

namespace qx::test {
namespace {

TEST(PidCycleSeconds, ACycleWaitsTheWholeSecondsOfItsInterval)
{
    const struct {
        float interval;
        uint32_t seconds;
    } cases[] = {{1.0f, 1}, {0.2f, 1}, {1.95f, 1}, {2.0f, 2}, {2.5f, 2}, {3.0f, 3}, {60.0f, 60}};
    for (const auto& c : cases)
        EXPECT_EQ(PidCycleSeconds(c.interval), c.seconds) << c.interval;
}

// A pair of equal limits, 0 and 0 or 7 and 7, switches the clamp off, so 50 passes through. The
// limits may also come high first: 150 with 100 and 0 gives 100.
TEST(PidSetPointClamp, EqualLimitsClampNothing)
{
    const struct {
        float sp, low, high, out;
    } cases[] = {{50, 0, 0, 50}, {50, 7, 7, 50}, {150, 0, 100, 100}, {-5, 0, 100, 0},
                 {150, 100, 0, 100}, {50, 60, 80, 60}};
    for (const auto& c : cases)
        EXPECT_EQ(PidSetPointClamp(c.sp, c.low, c.high), c.out) << c.sp << " " << c.low << " " << c.high;
}

TEST_F(PidTest, APrimaryLoopWithIntegralDrivesTheAnalogOutput)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetF(0, 50), 4);
    ASSERT_EQ(SetF(10, 0), 4);
    ASSERT_EQ(SetF(11, 100), 4);
    ASSERT_EQ(SetU8(7, 1), 1);  // reset mode Automatic
    SetHold(0, 40);
    Pid()->PidStart();
    // The first cycle starts from a working set point of 0, which leaves a previous error of 0.995
    // * (0 - 40) = -39.8. The error is now 10, so the proportional part is 0.5 * 49.8 = 24.9 and
    // the integral part 10 / 10 = 1, together 25.9. After that the error stands still and only the
    // integral adds its 1 per cycle.
    for (const float expected : {25.9f, 26.9f, 27.9f, 28.9f}) {
        Cycle();
        EXPECT_NEAR(HoldValue(1), expected, 1e-4);
    }
    EXPECT_EQ(GetU8(13), kPidAutomatic);
    EXPECT_EQ(GetU32(18), 4);
}

TEST_F(PidTest, TheDefaultLimitsLeaveTheSetPointAndLimitsWriteItBack)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetU8(7, 1), 1);
    SetHold(0, 40);
    ASSERT_EQ(SetF(0, 50), 4);
    Pid()->PidStart();
    Cycle();
    EXPECT_EQ(GetF(0), 50.0f);  // limits 0 and 0
    ASSERT_EQ(SetF(10, 0), 4);
    ASSERT_EQ(SetF(11, 30), 4);
    // With 0 and 30 the limits differ and the clamp acts. The clamped value replaces the
    // operator's 50 in the set point register as well as in the working set point, so the 50 is
    // lost.
    Cycle();
    EXPECT_EQ(GetF(0), 30.0f);
    EXPECT_EQ(GetF(26), 30.0f);
}

// The ramp rate is per minute and the loop interval is 1 s, so a cycle moves the working set point
// by 6 / 60 = 0.1. It starts from the process value, 40, and not from 0. The set point register
// keeps the target of 50 meanwhile.
TEST_F(PidTest, ARampMovesTheWorkingSetPointByRampTimesIntervalPerCycle)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetU8(7, 1), 1);
    ASSERT_EQ(SetF(14, 6), 4);  // 6 per minute
    ASSERT_EQ(SetF(0, 50), 4);
    SetHold(0, 40);
    Pid()->PidStart();
    for (const float expected : {40.1f, 40.2f, 40.3f}) {
        Cycle();
        EXPECT_NEAR(GetF(26), expected, 1e-4);
    }
    EXPECT_EQ(GetF(0), 50.0f);
}

TEST_F(PidTest, ALoopIntervalBelowOneIsStoredAsOne)
{
    // The write is accepted with its full 4 bytes although the stored value differs from the one
    // given, so a caller must read the register back to see what took effect.
    ASSERT_EQ(SetF(29, 0.25f), 4);
    EXPECT_EQ(GetF(29), 1.0f);
    ASSERT_EQ(SetF(29, 2.5f), 4);
    EXPECT_EQ(GetF(29), 2.5f);
}

// The limit acts at a set point of exactly 0. A direct loop goes to its low output, 1, when the
// output is under the limit of 5. A reverse loop goes to its high output, 90, when the output is
// above 90 - 5 = 85, so 80 stays.
TEST_F(PidTest, TheZeroLimitShutsTheValveAtAZeroSetPoint)
{
    const struct {
        const char* name;
        float scale, zeroLimit, setPoint, manualOutput, expected;
    } cases[] = {
        {"direct, below the limit", 1, 5, 0, 4, 1},
        {"direct, no limit", 1, 0, 0, 4, 4},
        {"direct, set point not 0", 1, 5, 0.5f, 4, 4},
        {"reverse, above high - limit", -1, 5, 0, 96, 90},
        {"reverse, below high - limit", -1, 5, 0, 80, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpAnalogLoop(c.scale, 0.5f, 0);
        ASSERT_EQ(SetF(16, 1), 4);
        ASSERT_EQ(SetF(17, 90), 4);
        ASSERT_EQ(SetF(36, c.zeroLimit), 4);
        ASSERT_EQ(SetU8(2, 0), 1);
        ASSERT_EQ(SetF(0, c.setPoint), 4);
        // The process value equals the set point and the integral is 0, so the loop adds nothing
        // of its own. Once in Automatic it keeps the manual output, and a different result can be
        // put down to the limits.
        SetHold(0, c.setPoint);
        Pid()->PidStart();
        Cycle();
        ASSERT_EQ(GetU8(2), 0);
        // The manual output can be given only after a cycle has put the loop in Manual; the next
        // cycle applies it before the switch to Automatic.
        ASSERT_EQ(SetF(23, c.manualOutput), 4);
        Cycle();
        ASSERT_EQ(SetU8(2, 1), 1);
        Cycle();
        EXPECT_NEAR(HoldValue(1), c.expected, 1e-3);
    }
}

// Open and close refer to the loop's action and not to a fixed output value: open is the high
// output, 90, for a direct loop and the low output, 2, for a reverse one, and close is the other
// end. Clearing the command leaves the loop in Manual.
TEST_F(PidTest, RemoteOpenDrivesTheEndOfTheLoopsAction)
{
    for (const float scale : {1.0f, -1.0f}) {
        SCOPED_TRACE(scale);
        SetUpAnalogLoop(scale, 0.5f, 10);
        ASSERT_EQ(SetF(16, 2), 4);
        ASSERT_EQ(SetF(17, 90), 4);
        SetHold(0, 40);
        Pid()->PidStart();
        Cycle();
        ASSERT_EQ(SetU8(19, 22), 1);
        Cycle();
        EXPECT_EQ(GetU8(13), kPidRemoteOpen);
        EXPECT_EQ(HoldValue(1), scale > 0 ? 90.0f : 2.0f);
        ASSERT_EQ(SetU8(19, 23), 1);
        Cycle();
        EXPECT_EQ(GetU8(13), kPidRemoteClose);
        EXPECT_EQ(HoldValue(1), scale > 0 ? 2.0f : 90.0f);
        ASSERT_EQ(SetU8(19, 0), 1);
        Cycle();
        EXPECT_EQ(GetU8(13), kPidManual);
    }
}

TEST_F(PidTest, LowSelectSwitchesAtMostOncePerMinimumControllerTime)
{
    ASSERT_EQ(SetReg(0, Hold(0)), 4);
    ASSERT_EQ(SetReg(1, Hold(2)), 4);
    ASSERT_EQ(SetReg(2, Hold(1)), 4);
    ASSERT_EQ(SetU8(1, 2), 1);  // primary w/ override
    ASSERT_EQ(SetU8(7, 1), 1);
    ASSERT_EQ(SetU32(0, 10), 4);
    for (uint16_t i : {30, 33})
        ASSERT_EQ(SetF(i, 1), 4);
    for (uint16_t i : {2, 7})
        ASSERT_EQ(SetF(i, 1), 4);
    ASSERT_EQ(SetF(0, 50), 4);
    ASSERT_EQ(SetF(5, 45), 4);
    SetHold(0, 40);
    SetHold(2, 40);
    Pid()->PidStart();
    g_pidNow.store(kPidEpoch - 1);
    Cycle();  // at a multiple of 10 s
    // Both previous errors are -39.8 after the start, so the primary gives 10 + 39.8 = 49.8 and
    // the override 5 + 39.8 = 44.8. Low select takes the smaller one.
    EXPECT_EQ(GetU8(0), 1);  // override 44.8 below primary 49.8
    // The override's error grows from 5 to 15, which lifts its output by 10 to about 54.8. The
    // primary is now the lower one, yet the switch has to wait for the next multiple of 10 s.
    SetHold(2, 30);  // the override output rises above the primary's
    for (int s = 1; s < 10; ++s) {
        Cycle();
        EXPECT_EQ(GetU8(0), 1) << s;
    }
    // Shows that the nine cycles without a switch were held back by the time limit and not by the
    // outputs.
    EXPECT_GT(GetF(22), GetF(21));
    // Counted once it held control for the event override threshold (2 s),
    // then a second a cycle.
    EXPECT_EQ(GetU32(4), 1);
    EXPECT_EQ(GetU32(6), 9);
    Cycle();
    EXPECT_EQ(GetU8(0), 0);
    EXPECT_EQ(GetU32(1000), kPidEvOverride);
    EXPECT_EQ(GetText(1000), "1");
    EXPECT_EQ(GetText(2000), "0");
    EXPECT_EQ(GetU32(1001), kPidEvOverride);
    EXPECT_EQ(GetText(2001), "2");
}

TEST_F(PidTest, RetainWithOutputResumesTheLoopsWithTheirLastOutputsAfterARestart)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetU8(7, 3), 1);  // Retain w/Output
    ASSERT_EQ(SetF(0, 50), 4);
    SetHold(0, 40);
    Pid()->PidStart();
    Cycle();
    ASSERT_EQ(SetU8(2, 1), 1);
    for (int i = 0; i < 3; ++i)
        Cycle();
    const float last = HoldValue(1);
    ASSERT_GT(last, 1.0f);
    // The restart builds the app from what is stored, so the state and last output have to be
    // saved first.
    SaveNow();
    Restart();
    ASSERT_NE(Pid(), nullptr);
    SetHold(0, 40);  // holding values are not kept over a restart
    Pid()->PidStart();
    Cycle();
    EXPECT_EQ(GetU8(13), kPidAutomatic);
    // The restored working set point is 50, so the first step finds a previous error of 0.995 * 10
    // = 9.95. The output moves by 0.5 * 0.05 = 0.025 plus the integral's 1, and does not start
    // again from 0.
    EXPECT_NEAR(HoldValue(1), last + 1.025f, 1e-3);
}

TEST_F(PidTest, AProcessValueThatIsNoNumberLeavesTheOutputAsItWas)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetU8(7, 1), 1);
    ASSERT_EQ(SetF(0, 50), 4);
    // With the process value on the set point the error is 0 after the first cycle, so the output
    // is at rest before the input fails.
    SetHold(0, 50);
    Pid()->PidStart();
    Cycle();
    Cycle();
    const float steady = HoldValue(1);
    ASSERT_TRUE(std::isfinite(steady));
    SetHold(0, NotSet());
    for (int i = 0; i < 3; ++i) {
        Cycle();
        EXPECT_EQ(HoldValue(1), steady);
        EXPECT_EQ(GetF(43), 50.0f);
        // Each output is built on the one before, so a single NaN let into the loop would stay
        // there after the input recovers.
        EXPECT_TRUE(std::isfinite(GetF(21)));
    }
    SetHold(0, 45);
    Cycle();
    EXPECT_GT(HoldValue(1), steady);
}

TEST_F(PidTest, AShutdownInputForcesTheOutputAndReturnsByTheShutdownMode)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetU8(7, 1), 1);
    ASSERT_EQ(SetU8(12, 1), 1);
    ASSERT_EQ(SetU8(20, kPidHoldSlot), 1);
    ASSERT_EQ(SetU8(25, 1), 1);  // back to Automatic
    ASSERT_EQ(SetF(37, 12), 4);
    ASSERT_EQ(SetF(0, 50), 4);
    SetHold(0, 40);
    Pid()->PidStart();
    Cycle();
    EXPECT_EQ(GetU8(13), kPidAutomatic);
    ASSERT_EQ(AppRegisterSetU32(kPidHoldSlot, 3, 0, 1), 4);
    Cycle();
    EXPECT_EQ(GetU8(13), kPidShutdown);
    EXPECT_EQ(HoldValue(1), 12.0f);
    // The register refuses the write, shown by the 0 bytes returned, so the shutdown can be
    // cleared only at its source.
    EXPECT_EQ(SetU8(16, 0), 0);  // the input comes from the shutdown app
    ASSERT_EQ(AppRegisterSetU32(kPidHoldSlot, 3, 0, 0), 4);
    Cycle();
    EXPECT_EQ(GetU8(13), kPidAutomatic);
}

TEST_F(PidTest, AHoldInputFreezesTheOutputUntilItClears)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetU8(7, 1), 1);
    ASSERT_EQ(SetU8(26, 1), 1);  // hold mode Automatic
    ASSERT_EQ(SetU8(23, 2), 1);  // Non Zero, on the stored value 250.27
    ASSERT_EQ(SetF(0, 50), 4);
    SetHold(0, 40);
    Pid()->PidStart();
    Cycle();
    ASSERT_EQ(SetU8(27, 1), 1);
    Cycle();
    EXPECT_EQ(GetU8(13), kPidHold);
    const float frozen = HoldValue(1);
    // The error is still 10 and the integral would add 1 in this cycle, so an equal output proves
    // the freeze.
    Cycle();
    EXPECT_EQ(HoldValue(1), frozen);
    ASSERT_EQ(SetU8(27, 0), 1);
    Cycle();
    EXPECT_EQ(GetU8(13), kPidAutomatic);
}

}  // namespace
}  // namespace qx::test
