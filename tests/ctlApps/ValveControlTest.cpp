// The valve control rules: the control pulse, the line equation, the
// nomination rate and the module outputs against the valve-module
// stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "commApp/CommFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "pidApp/PidApp.h"
#include "pulseApp/PulseApp.h"
#include "support/ValveModuleStandIn.h"
#include "valveApp/ValveControl.h"

namespace qx::test {
namespace {

// The pulse is the distance from the set point over the span, times the gain: 20 / 200 * 2000 =
// 200. Its size is the same above and below the set point, because the direction is handled
// elsewhere. A distance equal to the deadband still gives 0, and so do a span of 0 or less, a
// negative gain and the NaN and infinite inputs listed here.
TEST(ValveControlPulse, ErrorOverSpanTimesGainWithinTheFullStroke)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float pv, sp, deadband, maximum, minimum;
        int16_t gain;
        // The result is unsigned, so large values have to be limited before the conversion. 70 / 2
        // * 2000 = 70000 becomes kValveFullStroke, and the tiny span's 20 / 1e-30 * 2000 = 4e34
        // still fits a float but no uint32_t.
        uint32_t pulse;
    } cases[] = {
        {"above the set point", 120, 100, 1, 200, 0, 2000, 200},
        {"below the set point", 80, 100, 1, 200, 0, 2000, 200},
        {"inside the deadband", 100.5f, 100, 1, 200, 0, 2000, 0},
        {"at the deadband", 101, 100, 1, 200, 0, 2000, 0},
        {"default span 0", 120, 100, 1, 0, 0, 2000, 0},
        {"span below 0", 120, 100, 1, 0, 200, 2000, 0},
        {"beyond the full stroke", 170, 100, 1, 2, 0, 2000, kValveFullStroke},
        {"tiny span", 120, 100, 1, 1e-30f, 0, 2000, kValveFullStroke},
        {"process value not a number", nan, 100, 1, 200, 0, 2000, 0},
        {"infinite process value", inf, 100, 1, 200, 0, 2000, 0},
        {"deadband not a number", 120, 100, nan, 200, 0, 2000, 0},
        {"negative gain", 120, 100, 1, 200, 0, -2000, 0},
        {"infinite span", 120, 100, 1, inf, 0, 2000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValveControlPulse(c.pv, c.sp, c.deadband, c.maximum, c.minimum, c.gain), c.pulse) << c.name;
}

// Positions run from 0 to 10000, and a step adds or subtracts the pulse and stops at the end. 9950
// + 50 lands exactly on 10000 and already counts as the end. A position above the range is brought
// back to 10000 before the step, so 60000 closing by 100 gives 9900.
TEST(ValvePositionStep, APositionerStopsAtItsEndsAndFlagsThem)
{
    const struct {
        uint16_t position;
        bool close;
        uint32_t pulse;
        uint16_t next;
        bool atEnd;
    } cases[] = {
        {9950, false, 100, 10000, true}, {9950, false, 50, 10000, true}, {9900, false, 50, 9950, false},
        {50, true, 100, 0, true},        {5000, true, 100, 4900, false}, {0, false, kValveFullPosition, 10000, true},
        {10000, true, kValveFullStroke, 0, true}, {60000, true, 100, 9900, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected flag proves that the function writes it in
        // both cases, not only when an end is reached.
        bool atEnd = !c.atEnd;
        EXPECT_EQ(ValvePositionStep(c.position, c.close, c.pulse, &atEnd), c.next) << c.position << " " << c.pulse;
        EXPECT_EQ(atEnd, c.atEnd) << c.position << " " << c.pulse;
    }
}

// With no flow the drop is 0 and the upstream pressure equals p2, which still counts as computed.
// A diameter or length of 0, or a negative diameter, returns false.
TEST(ValveLinePressureDrop, TheLineEquationGivesTheUpstreamPressure)
{
    const struct {
        double d, L, q, p2, p1, drop;
        bool computed;
    } cases[] = {
        {2, 5280, 0, 100, 100, 0, true},
        {4, 10560, 2000, 500, 506.445, 6.445, true},
        {0, 5280, 2000, 100, 100, 0, false},
        {2, 0, 2000, 100, 100, 0, false},
        {-2, 5280, 2000, 100, 100, 0, false},
    };
    for (const auto& c : cases) {
        // The -1 values must be overwritten even when the function returns false: p1 then takes p2
        // and the drop is 0, so a caller finds usable numbers in both.
        double p1 = -1, drop = -1;
        EXPECT_EQ(ValveLinePressureDrop(c.d, c.L, c.q, c.p2, &p1, &drop), c.computed) << c.d << " " << c.L;
        EXPECT_NEAR(p1, c.p1, 5e-4) << c.d << " " << c.L;
        EXPECT_NEAR(drop, c.drop, 5e-4) << c.d << " " << c.L;
    }
}

// The rate is per day: 240 / 12 hours * 24 = 480. A maximum of 300 limits it even with useMaximum
// false, while a NaN maximum sets no limit. With no hours left the result is 0 instead of a
// division by zero.
TEST(ValveNominationSetPoint, TheRemainingVolumeSpreadOverTheHoursLeft)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float remaining;
        double hoursLeft;
        float maximum;
        bool useMaximum;
        float sp;
    } cases[] = {
        {240, 12, 1000, false, 480}, {240, 12, 300, false, 300}, {240, 12, 300, true, 300},
        {240, 12, nan, false, 480},  {0, 12, 1000, false, 0},    {240, 0, 1000, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValveNominationSetPoint(c.remaining, c.hoursLeft, c.maximum, c.useMaximum), c.sp)
            << c.remaining << " " << c.hoursLeft << " " << c.maximum;
}

TEST(ValveDefaultInputs, TheMeterRunTypeGivesTheInputRegisters)
{
    // R0..R9 as array.index of the run (-1: cleared, -2: kept as it was).
    const struct {
        uint8_t type;
        int reg[10][2];
        // The return value of ValveDefaultInputs, true for types 5 and 21 only. These two also
        // take R2 from 7.20 where types 4 and 20 take it from 7.0.
        bool pulse;
    } cases[] = {
        {4, {{-2, 0}, {3, 0}, {7, 0}, {3, 3}, {7, 4}, {7, 15}, {7, 16}, {7, 17}, {3, 68}, {0, 3}}, false},
        {20, {{-2, 0}, {3, 0}, {7, 0}, {3, 3}, {7, 19}, {7, 15}, {7, 16}, {7, 17}, {3, 68}, {0, 3}}, false},
        {5, {{-2, 0}, {3, 0}, {7, 20}, {3, 3}, {7, 23}, {7, 19}, {7, 21}, {7, 22}, {3, 68}, {0, 3}}, true},
        {21, {{-2, 0}, {3, 0}, {7, 20}, {3, 3}, {7, 6}, {7, 19}, {7, 21}, {7, 22}, {3, 68}, {0, 3}}, true},
        {55, {{-2, 0}, {3, 0}, {-2, 0}, {3, 3}, {-2, 0}, {-2, 0}, {-2, 0}, {-2, 0}, {3, 68}, {0, 3}}, false},
        {3, {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, false},
    };
    // 9.9.9 equals none of the expected registers, whose app is 6, so an input left alone can be
    // told from one that was filled in or cleared.
    const Register kept{9, 9, 9};
    for (const auto& c : cases) {
        Register inputs[10];
        for (Register& r : inputs)
            r = kept;
        EXPECT_EQ(ValveDefaultInputs(c.type, 6, inputs), c.pulse) << int(c.type);
        for (int i = 0; i < 10; ++i) {
            const Register& r = inputs[i];
            if (c.reg[i][0] == -2) {
                EXPECT_TRUE(RegisterEquals(&r, &kept)) << int(c.type) << " R" << i;
            } else if (c.reg[i][0] == -1) {
                EXPECT_TRUE(IsRegisterNull(&r)) << int(c.type) << " R" << i;
            } else {
                EXPECT_EQ(r.app, 6) << int(c.type) << " R" << i;
                EXPECT_EQ(r.array, c.reg[i][0]) << int(c.type) << " R" << i;
                EXPECT_EQ(r.index, c.reg[i][1]) << int(c.type) << " R" << i;
            }
        }
    }
}

class ValveModuleTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        ValveModuleStandIn::Install(true);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        CommTest::TearDown();
        ValveModuleStandIn::Install(false);
        // The registrations are not held by the fixture object, so without these calls they could
        // carry over into the next test.
        RegisterAppClass(kOperAppType, nullptr);
        RegisterAppClass(kPidAppType, nullptr);
        RegisterAppClass(kPulseAppType, nullptr);
    }
    // Gives nullptr when the slot is empty or holds another kind of app, so callers check the
    // result before use.
    static ValveModuleStandIn* Io(uint8_t slot) { return dynamic_cast<ValveModuleStandIn*>(GetApp(slot)); }
};

TEST_F(ValveModuleTest, PulsesGoToTheirOutputsAndAreAtLeast80Ms)
{
    // The table entries fill the slots from 4 on, so the entry of type 1 lands in slot 5.
    StartCommTable({{10, "Dir = \\Holding"}, {1, ""}});
    ASSERT_EQ(ValveModuleApp(), 5);
    ValveModuleStandIn* io = Io(5);
    ASSERT_NE(io, nullptr);
    const struct {
        const char* name;
        bool close, reverse;
        uint32_t pulse;
        uint16_t cleared[2], run[2];
        uint32_t length;
    } cases[] = {
        {"close", true, false, 200, {33, 36}, {51, 50}, 200},
        {"open", false, false, 200, {34, 35}, {49, 52}, 200},
        {"short open", false, false, 50, {34, 35}, {49, 52}, 80},
        {"reverse close", true, true, 300, {34, 35}, {49, 52}, 300},
        {"full stroke", true, false, 70000, {33, 36}, {51, 50}, kValveFullStroke},
    };
    for (const auto& c : cases) {
        io->ClearWrites();
        ASSERT_TRUE(ValveModulePulse(5, 2, c.close, c.reverse, c.pulse)) << c.name;
        const std::vector<ValveModuleStandIn::Write> writes = io->Writes();
        ASSERT_EQ(writes.size(), 4u) << c.name;
        // Order matters here: both outputs of the other direction are set to 0 before the two run
        // outputs get their pulse. Reverse swaps the pairs, so a reversed close uses the outputs
        // of an open.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(writes[i].module, 2);
            EXPECT_EQ(writes[i].index, c.cleared[i]) << c.name;
            EXPECT_EQ(writes[i].value, 0u) << c.name;
            EXPECT_EQ(writes[2 + i].index, c.run[i]) << c.name;
            EXPECT_EQ(writes[2 + i].value, c.length) << c.name;
        }
    }
}

TEST_F(ValveModuleTest, WithoutAnIoInterfaceAppNothingIsWritten)
{
    // Slot 7 holds an Operations app (its arrays 193-199 map holding
    // references): not a module app.
    StartCommTable({{10, "Dir = \\Holding"}, {10, "Dir = \\Holding2"}, {10, "Dir = \\Holding3"}, {kOperAppType, ""}});
    ASSERT_EQ(GetAppType(7), kOperAppType);
    EXPECT_EQ(ValveModuleApp(), kValveNoModuleApp);
    // The "no module" value can be passed straight on: the pulse call refuses it by returning
    // false.
    EXPECT_FALSE(ValveModulePulse(ValveModuleApp(), 0, true, false, 200));
    EXPECT_FALSE(ValveModulePulse(7, 0, true, false, 200));
    EXPECT_FALSE(ValveModulePulse(4, 0, true, false, 200));
}

}  // namespace
}  // namespace qx::test
