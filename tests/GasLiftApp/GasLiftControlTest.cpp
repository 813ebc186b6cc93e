// The decision of each second on the test clock: Critical mode, tuning,
// the step rate test, intermittent injection and shutdown.
#include <gtest/gtest.h>

#include "GasLiftApp/GasLiftFixture.h"

namespace qx::test {
namespace {

using GasLiftControlTest = GasLiftTest;

// Drives the gas lift app one second at a time and checks the mode, state and rate it settles on.
// A test writes settings through SetU, SetF and SetR, calls Pass to move the clock and run the app
// once, then reads the outcome with U and F. A write answers 4 when taken and 0 when refused, so
// the ASSERTs stop a test whose setup did not hold. U and F read different arrays, so the same
// index means two unrelated registers.
TEST_F(GasLiftControlTest, CriticalModeNeverAsksANegativeRate)
{
    struct Case {
        float production;
        float expect;
    };
    // Critical target 0 (no pressure), injection 10, "Inject DP Add" 50:
    // v = 10 x 50 / 100 + (0 - production).
    const Case cases[] = {{100, 0}, {5, 0}, {3, 2}, {0, 5}};
    Enable(kGlA, 2);
    ASSERT_EQ(SetF(kGlA, 8, 10.0f), 4);
    ASSERT_EQ(SetF(kGlA, 42, 50.0f), 4);
    // The first term is 10 x 50 / 100 = 5, so production 100 gives -95 and is held at 0, while
    // production 3 gives 2.
    for (const Case& c : cases) {
        ASSERT_EQ(SetF(kGlA, 3, c.production), 4);
        Pass();
        EXPECT_EQ(U(kGlA, 29), 6);
        EXPECT_EQ(F(kGlA, 35), c.expect) << c.production;
    }
    // With 1.38 the target itself is asked.
    ASSERT_EQ(SetU(kGlA, 38, 1), 4);
    Pass();
    EXPECT_EQ(F(kGlA, 35), 0.0f);
}

// Arrival class 2 lowers the multiplier by delta, class 3 raises it and class 1 leaves it, with
// the result held between min and max.
TEST_F(GasLiftControlTest, OptionTuneMovesTheCriticalMultiplierWithinItsLimits)
{
    struct Case {
        int32_t arrivalClass;
        float delta, min, max, expect;
    };
    // From 100, class 2 with delta 30 gives 70 and is lifted to the minimum 80, while a minimum of
    // 0 lets 70 stand. Class 3 with delta 30 gives 130 and is cut to 120. In the fifth case a
    // maximum of 0 does not cut 110, so 0 means no upper limit.
    const Case cases[] = {
        {2, 30, 80, 120, 80},  {2, 10, 80, 120, 90}, {2, 30, 0, 120, 70},
        {3, 30, 80, 120, 120}, {3, 10, 80, 0, 110},  {1, 30, 80, 120, 100},
    };
    uint8_t app = kGlA;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrivalClass * 1000 + c.delta);
        Enable(app, 3);
        ASSERT_EQ(SetU(app, 1, 1), 4);
        ASSERT_EQ(SetR(app, 31, Hold(3, 0)), 4);
        ASSERT_EQ(SetR(app, 33, Hold(3, 1)), 4);
        ASSERT_EQ(SetF(app, 21, 100.0f), 4);
        ASSERT_EQ(SetF(app, 22, c.delta), 4);
        ASSERT_EQ(SetF(app, 23, c.min), 4);
        ASSERT_EQ(SetF(app, 24, c.max), 4);
        // The app must first see the input at 3, as the tuning is expected on the change from 3 to
        // 6 and not on the value alone.
        HoldI32(0, 3);
        HoldI32(1, c.arrivalClass);
        Passes(2);
        HoldI32(0, 6);
        Pass();
        EXPECT_EQ(F(app, 21), c.expect);
        // The input still reads 6, so two more passes prove that one arrival tunes once and not
        // every second.
        Passes(2);
        EXPECT_EQ(F(app, 21), c.expect);
        // Every case uses the same app, so it is disabled here and enabled afresh by the next
        // case.
        ASSERT_EQ(SetU(app, 30, 0), 4);
    }
}

// The rates are spread around the set point by the delta in float 112: 100 - 10, 100 and 100 + 10
// for three steps.
TEST_F(GasLiftControlTest, AutomaticStepsAroundTheSetpoint)
{
    Enable(kGlA, 1);
    ASSERT_EQ(SetF(kGlA, 35, 100.0f), 4);
    ASSERT_EQ(SetU(kGlA, 47, 3), 4);
    ASSERT_EQ(SetF(kGlA, 112, 10.0f), 4);
    ASSERT_EQ(SetU(kGlA, 96, 30), 4);
    ASSERT_EQ(SetU(kGlA, 95, 20), 4);
    ASSERT_EQ(SetU(kGlA, 97, 1), 4);
    ASSERT_EQ(SetU(kGlA, 49, 1), 4);
    // Mode 5 is entered by the write to 49 itself, before a pass has run.
    EXPECT_EQ(U(kGlA, 0), 5);
    Pass();
    EXPECT_EQ(F(kGlA, 60), 90.0f);
    EXPECT_EQ(F(kGlA, 61), 100.0f);
    EXPECT_EQ(F(kGlA, 62), 110.0f);
    // The common times 30 and 20 are copied to all three steps. Integer 60 + i is a time here,
    // whereas float 60 + i above is a rate.
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(U(kGlA, 50 + i), 30);
        EXPECT_EQ(U(kGlA, 60 + i), 20);
    }
    // "SRT Mode" 1: the first step stabilises at its rate.
    EXPECT_EQ(U(kGlA, 29), 13);
    EXPECT_EQ(F(kGlA, 35), 90.0f);
    EXPECT_EQ(U(kGlA, 70), 1);
    // A set point write is refused while the test runs.
    EXPECT_EQ(SetF(kGlA, 35, 50.0f), 0);
}

// Runs a one-step test with known volumes and prices, then checks the value of the step scaled to
// a day.
TEST_F(GasLiftControlTest, StepResultsGiveTheAverageDailyValue)
{
    struct Case {
        uint32_t stepSeconds;
        float expect;
    };
    // The step earns 30 + 120 - 2 - 5 = 143. A 3600 second step fits 24 times into 86400 seconds,
    // giving 3432. For 7000 seconds the quotient 12.34 counts as 12 whole steps, giving 1716.
    for (const Case& c : {Case{3600, 3432}, Case{7000, 1716}}) {
        SCOPED_TRACE(c.stepSeconds);
        // Each case gets its own app, so the second starts without results left by the first.
        const uint8_t app = c.stepSeconds == 3600 ? kGlA : kGlB;
        Enable(app, 1);
        ASSERT_EQ(SetU(app, 47, 1), 4);
        ASSERT_EQ(SetU(app, 109, 0), 4);
        // The first second of the test counts as a step second too.
        ASSERT_EQ(SetU(app, 50, c.stepSeconds - 1), 4);
        ASSERT_EQ(SetF(app, 60, 40.0f), 4);
        ASSERT_EQ(SetU(app, 91, 5), 4);
        // The factors stand in the order gas, oil, water, injection, which differs from the order
        // of the volumes below.
        const float unit[4] = {3.0f, 60.0f, 2.0f, 1.0f};
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(SetF(app, static_cast<uint16_t>(128 + i), unit[i]), 4);
        // Today's gas, injection, oil and water volumes.
        const uint16_t today[4] = {6, 10, 146, 282};
        const float start[4] = {100, 50, 20, 10}, made[4] = {10, 5, 2, 1};
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(SetF(app, today[i], start[i]), 4);
        ASSERT_EQ(SetU(app, 49, 1), 4);
        // This pass must come before the volumes rise, so that the start values become the
        // baseline and only the differences 10, 5, 2 and 1 count.
        Pass();
        ASSERT_EQ(U(app, 29), 1);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(SetF(app, today[i], start[i] + made[i]), 4);
        uint32_t n = 0;
        // The bound ends the loop if the test does not finish, and the ASSERT after it then
        // reports the failure.
        while (U(app, 49) == 1 && n++ < c.stepSeconds + 5)
            Pass();
        ASSERT_EQ(U(app, 49), 0);
        EXPECT_EQ(U(app, 110), c.stepSeconds);
        // Volume times factor: gas 10 x 3 = 30, oil 2 x 60 = 120, water 1 x 2 = 2, injection 5 x 1
        // = 5. The 122 in float 136 is oil plus water.
        EXPECT_EQ(F(app, 132), 30.0f);
        EXPECT_EQ(F(app, 133), 120.0f);
        EXPECT_EQ(F(app, 134), 2.0f);
        EXPECT_EQ(F(app, 135), 5.0f);
        EXPECT_EQ(F(app, 136), 122.0f);
        EXPECT_EQ(F(app, 137), c.expect);
        EXPECT_EQ(F(app, 270), c.expect);
        EXPECT_EQ(F(app, 80), 5.0f);
        EXPECT_EQ(F(app, 260), 3.0f);
        EXPECT_EQ(U(app, 101), 1);
        EXPECT_EQ(F(app, 35), 40.0f);
        EXPECT_EQ(U(app, 70), 2);
    }
}

// With 0 in register 91 no step wins, so the set point goes to the end rate 77 and not to one of
// the step rates 10 and 20.
TEST_F(GasLiftControlTest, OptimizeInputZeroEndsAtTheEndRate)
{
    Enable(kGlA, 1);
    ASSERT_EQ(SetU(kGlA, 47, 2), 4);
    ASSERT_EQ(SetU(kGlA, 109, 0), 4);
    ASSERT_EQ(SetU(kGlA, 50, 2), 4);
    ASSERT_EQ(SetU(kGlA, 51, 2), 4);
    ASSERT_EQ(SetF(kGlA, 60, 10.0f), 4);
    ASSERT_EQ(SetF(kGlA, 61, 20.0f), 4);
    ASSERT_EQ(SetF(kGlA, 110, 77.0f), 4);
    ASSERT_EQ(SetU(kGlA, 91, 0), 4);
    ASSERT_EQ(SetU(kGlA, 49, 1), 4);
    bool sawSecondStep = false;
    for (int i = 0; i < 20 && U(kGlA, 49) == 1; ++i) {
        Pass();
        // Remembers whether 20 was ever asked, as the end rate has replaced it once the loop is
        // over.
        sawSecondStep = sawSecondStep || F(kGlA, 35) == 20.0f;
    }
    ASSERT_EQ(U(kGlA, 49), 0);
    EXPECT_TRUE(sawSecondStep);
    EXPECT_EQ(U(kGlA, 101), 0);
    EXPECT_EQ(F(kGlA, 143), 77.0f);
    EXPECT_EQ(F(kGlA, 35), 77.0f);
    for (uint16_t i = 70; i < 80; ++i)
        EXPECT_EQ(U(kGlA, i), 0) << i;
    EXPECT_EQ(U(kGlA, 0), 1);  // "SRT End State" 1
    EXPECT_EQ(Text(kGlA, 3001), "SRT Winning Step/Inject");
}

// A scheduled test interrupts intermittent injection and afterwards hands back to it, with
// register 83 still set and rate 12 restored.
TEST_F(GasLiftControlTest, EndStateRetainReturnsToIntermittentWithTheRunOn)
{
    // The test falls due two seconds ahead, so the first pass still shows plain intermittent
    // injection.
    ASSERT_EQ(SetU(kGlA, 84, g_glNow.load() + 2), 4);
    ASSERT_EQ(SetU(kGlA, 85, 3600), 4);
    ASSERT_EQ(SetU(kGlA, 98, 1), 4);
    ASSERT_EQ(SetU(kGlA, 82, 6), 4);
    ASSERT_EQ(SetU(kGlA, 47, 1), 4);
    ASSERT_EQ(SetU(kGlA, 109, 0), 4);
    ASSERT_EQ(SetU(kGlA, 50, 2), 4);
    ASSERT_EQ(SetF(kGlA, 60, 30.0f), 4);
    ASSERT_EQ(SetF(kGlA, 55, 12.0f), 4);
    ASSERT_EQ(SetU(kGlA, 43, 100), 4);
    ASSERT_EQ(SetU(kGlA, 83, 1), 4);
    // Mode 4 follows from the write to 83, as no mode was written.
    ASSERT_EQ(U(kGlA, 0), 4);
    ASSERT_EQ(U(kGlA, 83), 1);
    ASSERT_EQ(SetU(kGlA, 30, 1), 4);
    Pass();
    EXPECT_EQ(U(kGlA, 0), 4);
    EXPECT_EQ(F(kGlA, 35), 12.0f);
    int i = 0;
    for (; i < 10 && U(kGlA, 49) == 0; ++i)
        Pass();
    ASSERT_EQ(U(kGlA, 49), 1);
    EXPECT_EQ(U(kGlA, 0), 5);
    // The next test time is the old due time plus the interval of 3600.
    EXPECT_EQ(U(kGlA, 84), kGlEpoch + 2 + 3600);
    for (i = 0; i < 10 && U(kGlA, 49) == 1; ++i)
        Pass();
    ASSERT_EQ(U(kGlA, 49), 0);
    EXPECT_EQ(U(kGlA, 0), 4);
    EXPECT_EQ(U(kGlA, 83), 1);
    Pass();
    EXPECT_EQ(U(kGlA, 29), 1);
    EXPECT_EQ(F(kGlA, 35), 12.0f);
}

// Shutdown mode 0 drops the set point to 0 and mode 1 keeps it at 50. Clearing the input brings
// back run status, state 5 and mode 1.
TEST_F(GasLiftControlTest, ShutdownSetsZeroByShutdownModeAndTheStateReturns)
{
    struct Case {
        uint32_t shutdownMode;
        float during;
    };
    const uint8_t apps[2] = {kGlA, kGlB};
    const Case cases[2] = {{0, 0.0f}, {1, 50.0f}};
    for (int k = 0; k < 2; ++k) {
        const uint8_t app = apps[k];
        const Case& c = cases[k];
        SCOPED_TRACE(c.shutdownMode);
        Enable(app, 1);
        ASSERT_EQ(SetF(app, 35, 50.0f), 4);
        // A low limit of 20 is in force, so reading 0 below also proves that the limit does not
        // lift the rate during a shutdown.
        ASSERT_EQ(SetF(app, 116, 20.0f), 4);
        ASSERT_EQ(SetU(app, 102, c.shutdownMode), 4);
        // Each app watches its own holding float, 5 or 6, so the cases do not disturb each other.
        ASSERT_EQ(SetR(app, 38, Hold(0, 5 + k)), 4);
        HoldF(static_cast<uint16_t>(5 + k), 0.0f);
        Pass();
        EXPECT_EQ(U(app, 29), 5);
        HoldF(static_cast<uint16_t>(5 + k), 1.0f);
        Pass();
        EXPECT_EQ(U(app, 22), 0);
        EXPECT_EQ(U(app, 29), 10);
        EXPECT_EQ(F(app, 35), c.during);
        EXPECT_EQ(U(app, 103), 5);
        EXPECT_EQ(U(app, 104), 1);
        HoldF(static_cast<uint16_t>(5 + k), 0.0f);
        Pass();
        EXPECT_EQ(U(app, 22), 1);
        EXPECT_EQ(U(app, 29), 5);
        EXPECT_EQ(U(app, 0), 1);
        EXPECT_EQ(Text(app, 3000), "Shutdown Status");
        EXPECT_EQ(Old(app, 0), "Stop");
        EXPECT_EQ(New(app, 0), "Run");
    }
}

// Hold overrides the Manual set point of 40 from the next pass.
TEST_F(GasLiftControlTest, HoldAsksZeroAndShowsState9)
{
    Enable(kGlA, 1);
    ASSERT_EQ(SetF(kGlA, 35, 40.0f), 4);
    ASSERT_EQ(SetU(kGlA, 33, 1), 4);
    Pass();
    EXPECT_EQ(U(kGlA, 29), 9);
    EXPECT_EQ(F(kGlA, 35), 0.0f);
    EXPECT_EQ(Text(kGlA, 5), "Hold");
}

}  // namespace
}  // namespace qx::test
