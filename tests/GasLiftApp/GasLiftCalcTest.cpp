// The critical rate of the input scan, and the percents of it that the
// intermittent cycle and the test steps take.
#include <gtest/gtest.h>

#include <cstdio>

#include "GasLiftApp/GasLiftFixture.h"

namespace qx::test {
namespace {

class GasLiftCalcTest : public GasLiftTest {
protected:
    // Tubing 100 psi, 60 degF, z 0.9 through 2.6, tubing ID 1.995, in mode m.
    void Inputs(uint32_t mode)
    {
        Enable(kGlA, mode);
        ASSERT_EQ(SetF(kGlA, 13, 100.0f), 4);
        ASSERT_EQ(SetF(kGlA, 2, 60.0f), 4);
        ASSERT_EQ(SetF(kGlA, 15, 1.995f), 4);
        ASSERT_EQ(SetR(kGlA, 6, Hold(0, 0)), 4);
        HoldF(0, 0.9f);
    }
};

// The stored texts are found in one place for their read and their write:
// each reads back as written, an empty description reads as its default,
// the oil and water descriptions and the state are read only.
TEST_F(GasLiftCalcTest, TheStoredTextsReadBackAndTheDescriptionsHaveDefaults)
{
    const auto write = [](uint16_t i, const char* text) {
        char area[65] = {};
        std::snprintf(area, sizeof area, "%s", text);
        return AppRegisterSet(kGlA, 0, i, area, sizeof area, RegOrigin::Host);
    };
    EXPECT_EQ(Text(kGlA, 2), "Production");
    EXPECT_EQ(Text(kGlA, 4), "Injection");
    EXPECT_EQ(Text(kGlA, 6), "Oil");
    EXPECT_EQ(Text(kGlA, 7), "Water");
    const struct {
        uint16_t index;
        const char* text;
    } cases[] = {{1, "well text"}, {2, "Gas meter"}, {3, "free"}, {4, "Injector"}, {10, "member one"},
                 {19, "member ten"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(write(c.index, c.text), 65);
        EXPECT_EQ(Text(kGlA, c.index), c.text);
    }
    for (uint16_t i : {5, 6, 7, 8, 9, 20})
        EXPECT_EQ(write(i, "x"), 0) << i;
    EXPECT_EQ(Text(kGlA, 6), "Oil");
}

TEST_F(GasLiftCalcTest, TurnerRateInProductionUnits)
{
    Inputs(1);
    Pass();
    EXPECT_EQ(U(kGlA, 13), 3);
    EXPECT_NEAR(F(kGlA, 30), 0.9f, 1e-6f);
    EXPECT_NEAR(F(kGlA, 18), 0.0217077f, 1e-7f);
    EXPECT_NEAR(F(kGlA, 25), 0.346245f, 1e-6f);
    EXPECT_NEAR(F(kGlA, 19), 25.8379f, 1e-4f);
    EXPECT_NEAR(F(kGlA, 16), 0.367803f, 1e-6f);
    EXPECT_NEAR(F(kGlA, 17), F(kGlA, 16) * F(kGlA, 21) / 100.0f, 1e-7f);
    ASSERT_EQ(SetF(kGlA, 21, 50.0f), 4);
    Pass();
    EXPECT_NEAR(F(kGlA, 17), 0.367803f * 0.5f, 1e-6f);
}

TEST_F(GasLiftCalcTest, TheUnitCodeOfTheProductionMeterScalesTheRate)
{
    struct Case {
        int32_t unit;
        float factor;
    };
    const Case cases[] = {{0, 1000000.0f / 24.0f}, {1, 1000.0f}, {2, 1000.0f / 24.0f}, {3, 1.0f}};
    Inputs(1);
    ASSERT_EQ(SetR(kGlA, 40, Hold(3, 9)), 4);
    for (const Case& c : cases) {
        HoldI32(9, c.unit);
        Pass();
        EXPECT_EQ(U(kGlA, 13), c.unit);
        EXPECT_NEAR(F(kGlA, 16), 0.367803f * c.factor, 0.367803f * c.factor * 1e-5f) << c.unit;
    }
}

TEST_F(GasLiftCalcTest, AfterflowUsesTheAfterflowMultiplier)
{
    Inputs(3);
    ASSERT_EQ(SetF(kGlA, 36, 200.0f), 4);
    ASSERT_EQ(SetU(kGlA, 24, 1), 4);
    ASSERT_EQ(SetR(kGlA, 31, Hold(3, 0)), 4);
    HoldI32(0, 3);
    Passes(2);
    ASSERT_EQ(U(kGlA, 29), 1);
    HoldI32(0, 5);
    Pass();
    ASSERT_EQ(U(kGlA, 29), 4);
    Pass();
    EXPECT_NEAR(F(kGlA, 17), 0.367803f * 2.0f, 1e-5f);
}

TEST_F(GasLiftCalcTest, PercentOfACriticalRateOfZeroIsNotSet)
{
    // No pressure yet: the critical rate is 0 and the intermittent cycle's
    // percent must not become infinite.
    Enable(kGlA, 1);
    ASSERT_EQ(SetF(kGlA, 3, 50.0f), 4);
    ASSERT_EQ(SetU(kGlA, 43, 2), 4);
    ASSERT_EQ(SetU(kGlA, 44, 2), 4);
    ASSERT_EQ(SetF(kGlA, 55, 10.0f), 4);
    ASSERT_EQ(SetU(kGlA, 83, 1), 4);
    ASSERT_EQ(U(kGlA, 0), 4);
    Passes(4);
    EXPECT_EQ(F(kGlA, 16), 0.0f);
    EXPECT_TRUE(IsNotSetBits(F(kGlA, 58)));

    // A step rate test whose step ends with the rate still 0.
    ASSERT_EQ(SetU(kGlB, 30, 1), 4);
    ASSERT_EQ(SetF(kGlB, 3, 50.0f), 4);
    ASSERT_EQ(SetU(kGlB, 47, 2), 4);
    ASSERT_EQ(SetU(kGlB, 109, 0), 4);
    ASSERT_EQ(SetU(kGlB, 50, 2), 4);
    ASSERT_EQ(SetU(kGlB, 51, 2), 4);
    ASSERT_EQ(SetF(kGlB, 60, 10.0f), 4);
    ASSERT_EQ(SetF(kGlB, 61, 20.0f), 4);
    ASSERT_EQ(SetU(kGlB, 91, 1), 4);
    ASSERT_EQ(SetU(kGlB, 49, 1), 4);
    for (int i = 0; i < 20 && U(kGlB, 49) != 0; ++i)
        Pass();
    ASSERT_EQ(U(kGlB, 49), 0);
    EXPECT_TRUE(IsNotSetBits(F(kGlB, 90)));
    EXPECT_TRUE(IsNotSetBits(F(kGlB, 91)));

    // With a critical rate the percent is 3.3 / 3.16 x 100.
    ASSERT_EQ(SetF(kGlA, 13, 100.0f), 4);
    ASSERT_EQ(SetF(kGlA, 2, 60.0f), 4);
    ASSERT_EQ(SetF(kGlA, 15, 1.995f), 4);
    ASSERT_EQ(SetF(kGlA, 30, 0.9f), 4);
    Passes(6);
    EXPECT_NEAR(F(kGlA, 58), 50.0f / 0.367803f * 100.0f, 0.5f);
}

}  // namespace
}  // namespace qx::test
