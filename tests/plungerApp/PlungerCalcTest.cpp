// The input scan and the lift calculations (float32): pressures from
// holding registers, the flow rate's app answering the unit byte.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <limits>

#include "plungerApp/PlungerFixture.h"

namespace qx::test {
namespace {

// Puts known inputs under the app and compares its results after single passes. Inputs() points
// the references at holding registers, fills these and switches to manual, so Pass() calculates
// without the cycle changing state.
class PlungerCalcTest : public PlungerTest {
protected:
    // Pt 100 on 3.5, P1 80 on 3.1, Pc 150 on 3.6, 60 degF on 3.4, z 0.9 on
    // 3.15; the flow rate on the meter (unit byte 0.42) or on a holding
    // register (no byte register).
    void Inputs(bool rateOnMeter)
    {
        // Drops the references the app found for itself at the start, so only those set below
        // count.
        ClearInputs();
        ASSERT_EQ(SetReg(5, Hold(0, 0)), 4);
        ASSERT_EQ(SetReg(1, Hold(0, 1)), 4);
        ASSERT_EQ(SetReg(6, Hold(0, 2)), 4);
        ASSERT_EQ(SetReg(4, Hold(0, 3)), 4);
        ASSERT_EQ(SetReg(15, Hold(0, 4)), 4);
        // The rate's source also decides the flow unit. The meter supplies a unit byte; the
        // holding app has none, and the calculation then uses unit 3.
        ASSERT_EQ(SetReg(3, rateOnMeter ? Register{kPlMeterSlot, 7, 19} : Hold(0, 5)), 4);
        HoldF(0, 100);
        HoldF(1, 80);
        HoldF(2, 150);
        HoldF(3, 60);
        HoldF(4, 0.9f);
        // Preconditions, not results: the expected figures in the tests below hold for these two
        // settings.
        ASSERT_EQ(U8(23), 1);
        ASSERT_EQ(U8(93), 0);
        ASSERT_EQ(SetU8(0, 1), 1);  // manual: the scan runs, the cycle does not
    }
};

// The references, times and floats are found once for their read and
// their write: each reads back as written; past its array both refuse.
TEST_F(PlungerCalcTest, StoredReferencesTimesAndFloatsReadBackAsWritten)
{
    // First and last index of each array, with the count as the first index that has to be
    // refused.
    const struct {
        uint8_t array;
        uint16_t index;
        uint16_t count;
    } cases[] = {{3, 0, kPlRegs}, {3, kPlRegs - 1, kPlRegs}, {4, 0, kPlTimes},
                 {4, kPlTimes - 1, kPlTimes}, {5, 0, kPlFloats}, {5, kPlFloats - 1, kPlFloats}};
    uint8_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.array) << "." << c.index);
        // Three bytes that differ from row to row and 0x40 on top, which makes the pattern an
        // ordinary float for array 5: the first row's bytes would read as about 2.05.
        const uint8_t in[4] = {n, static_cast<uint8_t>(n + 1), static_cast<uint8_t>(n + 2), 0x40};
        n += 3;
        ASSERT_EQ(Set(c.array, c.index, in, 4), 4);
        uint8_t out[4] = {};
        ASSERT_EQ(AppRegisterGet(kPlSlot, c.array, c.index, out, 4, RegOrigin::Host), 4);
        EXPECT_EQ(std::memcmp(in, out, 4), 0);
        // The index equal to the count is one past the end, and both directions answer 0 there.
        EXPECT_EQ(Set(c.array, c.count, in, 4), 0);
        EXPECT_EQ(AppRegisterGet(kPlSlot, c.array, c.count, out, 4, RegOrigin::Host), 0);
    }
}

TEST_F(PlungerCalcTest, PressuresLoadFactorAndTurnerCriticalRate)
{
    Inputs(true);
    Pass();
    // With Pt 100, P1 80 and Pc 150 the differences are 100 - 80 = 20, 150 - 100 = 50 and 150 - 80
    // = 70. The load factor below is 50 / 70 = 0.714286.
    EXPECT_FLOAT_EQ(F(19), 20.0f);
    EXPECT_FLOAT_EQ(F(18), 50.0f);
    EXPECT_FLOAT_EQ(F(20), 70.0f);
    EXPECT_NEAR(F(17), 0.714286f, 1e-6);
    EXPECT_NEAR(F(94), 0.0217077f, 1e-7);
    EXPECT_NEAR(F(126), 0.346245f, 1e-6);
    EXPECT_NEAR(F(95), 25.8379f, 1e-4);
    EXPECT_NEAR(F(92), 367.803f, 1e-3);
    EXPECT_EQ(U8(5), 1);
}

TEST_F(PlungerCalcTest, TheCriticalRateFollowsTheFlowUnit)
{
    Inputs(true);
    // One rate in four units: 15325.1 x 24 / 1000 gives the 367.803 of unit 1, and units 2 and 3
    // are units 0 and 1 divided by 1000. The tolerances shrink with the values.
    const struct {
        int unit;  // -1: the rate on a holding register
        float rate;
        float tolerance;
        int unitByte;
    } rows[] = {{0, 15325.1f, 0.1f, 0}, {1, 367.803f, 1e-3f, 1}, {2, 15.3251f, 1e-4f, 2},
                {3, 0.367803f, 1e-6f, 3}, {-1, 0.367803f, 1e-6f, 3}};
    for (const auto& r : rows) {
        // This has to be the last row, because it takes the rate off the meter and later unit
        // bytes would no longer count.
        if (r.unit < 0)
            ASSERT_EQ(SetReg(3, Hold(0, 5)), 4);
        else
            MeterStandIn::unit.store(static_cast<uint8_t>(r.unit));
        Pass();
        EXPECT_NEAR(F(92), r.rate, r.tolerance) << r.unit;
        EXPECT_EQ(U8(5), r.unitByte) << r.unit;
    }
}

TEST_F(PlungerCalcTest, FossAndGaulFromTheSecondSecond)
{
    Inputs(true);
    ASSERT_EQ(SetF(155, 4.892f), 4);
    ASSERT_EQ(SetF(26, 8000), 4);
    // One pass is not enough: the results are expected only from the second one on.
    Pass();
    Pass();
    EXPECT_NEAR(F(22), 115.473f, 1e-3);
    EXPECT_NEAR(F(151), 0.446183f, 1e-6);
    // The areas follow from the diameters: 1.995 inside gives 3.1259, and 4.892 around 2.375
    // leaves 14.3657. The maximum is then 196.5 x (3.1259 + 14.3657) / 14.3657 = 239.257.
    EXPECT_NEAR(F(153), 3.12590f, 1e-5);
    EXPECT_NEAR(F(154), 14.3657f, 1e-4);
    EXPECT_NEAR(F(152), 196.500f, 1e-3);
    EXPECT_NEAR(F(107), 239.257f, 1e-3);
}

TEST_F(PlungerCalcTest, NoCasingAnnulusGivesTheMinimumAsMaximum)
{
    Inputs(true);
    ASSERT_EQ(SetF(26, 8000), 4);
    // The test depends on this being 0. There is then no annulus area to divide by, and the
    // maximum has to fall back to the minimum.
    ASSERT_FLOAT_EQ(F(155), 0.0f);
    Pass();
    Pass();
    EXPECT_FLOAT_EQ(F(154), 0.0f);
    EXPECT_GT(F(152), 0.0f);
    EXPECT_FLOAT_EQ(F(107), F(152));
}

TEST_F(PlungerCalcTest, AZeroLiquidGradientGivesNoColumn)
{
    Inputs(true);
    ASSERT_EQ(SetF(23, 0.0f), 4);
    Pass();
    Pass();
    EXPECT_FLOAT_EQ(F(22), 0.0f);
    EXPECT_FLOAT_EQ(F(151), 0.0f);
    // Catches a division by the zero gradient that would carry an infinity or NaN into the final
    // pressure.
    EXPECT_TRUE(std::isfinite(F(107)));
}

TEST_F(PlungerCalcTest, AFailedMeterKeepsTheValueAndReportsItsCode)
{
    Inputs(true);
    MeterStandIn::values[19] = 0.5f;
    Pass();
    EXPECT_FLOAT_EQ(F(3), 0.5f);
    EXPECT_EQ(U8(11), 0);
    // The meter offers a new value together with the failure, so reading 0.5 afterwards proves
    // that the old value was kept.
    MeterStandIn::values[19] = 0.9f;
    MeterStandIn::failure.store(4);
    Pass();
    EXPECT_FLOAT_EQ(F(3), 0.5f);
    EXPECT_EQ(U8(11), 4);
}

TEST_F(PlungerCalcTest, TheMeterFoundAtStartGivesTheInputs)
{
    // A fresh app: byte 133 names the meter run in slot 5 and its registers.
    EXPECT_EQ(U8(133), kPlMeterSlot);
    uint8_t raw[4] = {};
    // Inputs() is not called here, since it would overwrite the reference that this test looks at.
    ASSERT_EQ(AppRegisterGet(kPlSlot, 3, 3, raw, 4), 4);
    const Register rate = ValueAt<Register>(raw);
    EXPECT_EQ(rate.app, kPlMeterSlot);
    EXPECT_EQ(rate.array, 7);
    EXPECT_EQ(rate.index, 19);
}

TEST_F(PlungerCalcTest, TubingSizesAndRefusedSizes)
{
    // The order matters: sizes 0 and 4 are refused right after size 2 was taken, so their rows
    // expect the four values of size 2 unchanged.
    const struct {
        uint8_t size;
        int accepted;
        float id, od, lift, k;
    } rows[] = {{2, 1, 2.441f, 2.875f, 102, 45000}, {0, 0, 2.441f, 2.875f, 102, 45000},
                {4, 0, 2.441f, 2.875f, 102, 45000}, {3, 1, 2.992f, 3.5f, 63, 57600}, {1, 1, 1.995f, 2.375f, 165, 33500}};
    for (const auto& r : rows) {
        EXPECT_EQ(SetU8(136, r.size), r.accepted) << int(r.size);
        EXPECT_FLOAT_EQ(F(27), r.id);
        EXPECT_FLOAT_EQ(F(156), r.od);
        EXPECT_FLOAT_EQ(F(114), r.lift);
        EXPECT_FLOAT_EQ(F(116), r.k);
    }
}

TEST_F(PlungerCalcTest, MinuteWritesAreRefusedWhenNotANumberAndSaturated)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Array 6 takes minutes for the seconds in 4.8, so 2.5 becomes 150. NaN is refused and leaves
    // the 150, a negative time becomes 0, and anything too large stops at 4294967295.
    const struct {
        float minutes;
        int taken;
        int64_t seconds;
    } rows[] = {{2.5f, 4, 150}, {nan, 0, 150}, {-3.0f, 4, 0}, {1e12f, 4, 4294967295LL}, {inf, 4, 4294967295LL}};
    for (const auto& r : rows) {
        EXPECT_EQ(Set(6, 8, &r.minutes, 4), r.taken) << r.minutes;
        EXPECT_EQ(U32(8), r.seconds) << r.minutes;
    }
    EXPECT_FLOAT_EQ(GetFloat(6, 8), 4294967295.0f / 60.0f);
}

TEST_F(PlungerCalcTest, RestoreSetsOnlyTheRegistersWithADefault)
{
    ASSERT_EQ(SetU8(3, 9), 1);      // default 0
    ASSERT_EQ(SetU32(1, 77), 4);    // no default
    ASSERT_EQ(SetU32(8, 5), 4);     // default 60
    ASSERT_EQ(SetF(155, 3.0f), 4);  // default 0
    ASSERT_EQ(SetF(103, 12.0f), 4); // no default
    ASSERT_EQ(SetU16(7, 1), 2);     // default 10
    // Writing 1 to byte 10 starts the restore. It is a command, not a setting, and reads 0 again
    // right after.
    ASSERT_EQ(SetU8(10, 1), 1);
    EXPECT_EQ(U8(10), 0);
    EXPECT_EQ(U8(3), 0);
    EXPECT_EQ(U32(1), 77);
    EXPECT_EQ(U32(8), 60);
    EXPECT_FLOAT_EQ(F(155), 0.0f);
    EXPECT_FLOAT_EQ(F(103), 12.0f);
    EXPECT_EQ(U16(7), 10);
    // The restore also puts the cycle into Closing.
    EXPECT_EQ(U8(18), kPlClosing);
    EXPECT_FLOAT_EQ(F(128), 0.6f);
}

TEST_F(PlungerCalcTest, ReadsThatAnswerOtherRegisters)
{
    ASSERT_EQ(SetU16(12, 7), 2);
    // The write is taken, but the register answers the 7 of its neighbour 12.
    ASSERT_EQ(SetU16(11, 3), 2);
    EXPECT_EQ(U16(11), 7);
    EXPECT_EQ(U16(99), 29);
    EXPECT_FLOAT_EQ(GetFloat(40, 4), 0.0f);
    EXPECT_EQ(Get(40, 8, 4), -1);
    EXPECT_EQ(AppRegisterGetType(kPlSlot, 66), RegTypeInvalid);
    EXPECT_EQ(HostText(kPlSlot, 0, 1), "Disabled");
    ASSERT_EQ(SetU8(0, 1), 1);
    EXPECT_EQ(HostText(kPlSlot, 0, 1), "Manual");
    // 3725 seconds are 1 x 3600 + 2 x 60 + 5, hence 01:02:05.
    ASSERT_EQ(SetU32(1, 3725), 4);
    EXPECT_EQ(HostText(kPlSlot, 0, 2), "01:02:05");
}

}  // namespace
}  // namespace qx::test
