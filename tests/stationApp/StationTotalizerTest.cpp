// The totalizer: sums in the station's units from orifice runs, the
// period, the accumulators, and the trips of the station output with
// custom items on holding registers.
#include <gtest/gtest.h>

#include "stationApp/StationFixture.h"

namespace qx::test {
namespace {

class TotalizerTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        Frame();  // the first frame lists the runs
        ASSERT_EQ(Station()->AppListCount(), 2);
    }
    // Orifice runs 1 and 2 as tubes 1 and 2.
    void TwoRuns()
    {
        ASSERT_EQ(SetI32(10, kRunA), 4);
        ASSERT_EQ(SetI32(11, kRunB), 4);
        ASSERT_EQ(SetU8(23, 1), 1);  // refresh: the tubes' units
    }
    // Custom item 0 as tube entry 0, its item j on holding register j.
    void CustomTube(std::initializer_list<int> items)
    {
        ASSERT_EQ(SetU8(1, 1), 1);
        for (int j : items)
            ASSERT_EQ(SetR(180 + 10 * j, Register{kHold, 0, static_cast<uint16_t>(j)}), 4);
        ASSERT_EQ(SetI32(10, -1), 4);
    }
};

TEST_F(TotalizerTest, StationRateIsTheSumOfTheRunsInMcfPerDay)
{
    TwoRuns();
    struct Case {
        double a, b, s0;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {1000.0, 500.0, 1500.0 * 0.024},
        {nan, 500.0, 500.0 * 0.024},  // a rate of no number is left out
        {nan, nan, nan},
    };
    for (const Case& c : cases) {
        RunValue(kRunA, 7, 4, c.a);
        RunValue(kRunB, 7, 4, c.b);
        Frame();
        const double s0 = GetD(4);
        if (std::isnan(c.s0))
            EXPECT_TRUE(std::isnan(s0)) << c.a << " " << c.b;
        else
            EXPECT_NEAR(s0, c.s0, 1e-3) << c.a << " " << c.b;
    }
    EXPECT_TRUE(std::isnan(GetF(4)));  // S0 as a float
}

TEST_F(TotalizerTest, PeriodRollsOverOnTheHourWithThePreviousTotals)
{
    TwoRuns();
    ASSERT_EQ(GetI32(3), static_cast<int64_t>(kStationEpoch));  // started at 10:17
    const uint32_t eleven = kStationEpoch + 43 * 60;
    struct Step {
        uint32_t t;
        double accA, accB;
        bool rolled;
    };
    const Step steps[] = {
        {kStationEpoch + 60, 100, 200, false},
        {eleven - 1, 150, 260, false},
        {eleven, 170, 290, true},
        {eleven + 1800, 180, 300, false},
        {eleven + 3600, 200, 330, true},
    };
    double prev = -1;
    double baseA = 100, baseB = 200;  // the type change takes the first readings
    for (const Step& s : steps) {
        RunValue(kRunA, 42, 24, s.accA);
        RunValue(kRunB, 42, 24, s.accB);
        FrameAt(s.t);
        const double inc = (s.accA - baseA + s.accB - baseB) * 1000.0;  // the runs' MCF into SCF
        if (s.rolled) {
            EXPECT_NEAR(GetD(0), inc, 1e-9) << s.t;
            EXPECT_EQ(GetI32(3), static_cast<int64_t>(s.t));
            baseA = s.accA;
            baseB = s.accB;
            prev = GetD(0);
        } else {
            EXPECT_NEAR(GetD(16), inc, 1e-9) << s.t;  // S13 while the period runs
            if (prev >= 0) {
                EXPECT_EQ(GetD(0), prev);
            }
        }
    }
}

TEST_F(TotalizerTest, AMeterAccumulatorResetGivesIncrementZero)
{
    TwoRuns();
    const double readings[] = {5000, 6000, 10, 40};
    const double incA[] = {0, 1000, 0, 30};
    for (size_t i = 0; i < std::size(readings); ++i) {
        RunValue(kRunA, 42, 24, readings[i]);
        Frame();
        float live = 0;
        ASSERT_EQ(AppRegisterGet(kStation, 3, 1500 + 130, &live, 4), 4);
        EXPECT_FLOAT_EQ(live, static_cast<float>(incA[i])) << i;
    }
}

TEST_F(TotalizerTest, SamplerTripsInTheFourthSecondAndNotOnTheFirstFrame)
{
    CustomTube({5});
    ASSERT_EQ(SetU8(7, 1), 1);  // DO input: volume (S5)
    ASSERT_EQ(SetF(2, 100.0f), 4);
    ASSERT_EQ(SetU8(8, 1), 1);
    ASSERT_EQ(SetR(0, Register{kHold, 0, 50}), 4);
    // A meter that has run for a long time: the first frame must not take
    // its whole total as a sample.
    float total = 123456.0f;
    Hold(5, total);
    const size_t before = EventCount();
    Frame();
    EXPECT_EQ(GetU8(19), 0);
    EXPECT_FLOAT_EQ(GetF(3), 0.0f);
    for (int second = 1; second <= 4; ++second) {
        total += 30.0f;
        Hold(5, total);
        Frame();
        EXPECT_EQ(GetU8(19), second == 4 ? 1 : 0) << second;
    }
    const std::vector<uint32_t> fresh = CodesSince(before);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.back(), 16u);
    EXPECT_FLOAT_EQ(GetF(1000), 120.0f);  // the accumulation that reached the limit
    EXPECT_FLOAT_EQ(GetF(500), 100.0f);
    EXPECT_FLOAT_EQ(GetF(3), 0.0f);
    EXPECT_FLOAT_EQ(HoldValue(50), 1.0f);
}

TEST_F(TotalizerTest, ARestartDoesNotTripTheSampler)
{
    CustomTube({5});
    ASSERT_EQ(SetU8(7, 1), 1);
    ASSERT_EQ(SetF(2, 100.0f), 4);
    ASSERT_EQ(SetU8(8, 1), 1);
    Hold(5, 1000.0f);
    Frame();
    Hold(5, 1090.0f);
    Frame();
    ASSERT_FLOAT_EQ(GetF(3), 90.0f);
    Station()->WriteConfig();
    RestartWith({});
    Hold(5, 50000.0f);  // the meter moved on while the device was down
    Frame();
    EXPECT_EQ(GetU8(19), 0);
    EXPECT_FLOAT_EQ(GetF(3), 90.0f);  // kept from the warm file, nothing added
    Hold(5, 50010.0f);
    Frame();
    EXPECT_EQ(GetU8(19), 1);
}

TEST_F(TotalizerTest, LowFlowTripWithAutoResetClearsThreeFramesLater)
{
    CustomTube({0, 5});
    struct Case {
        uint8_t action;
        float tripped, rest;
    };
    for (const Case& c : {Case{0, 1.0f, 0.0f}, Case{1, 0.0f, 1.0f}}) {
        SCOPED_TRACE(c.action);
        ASSERT_EQ(SetU8(7, 1), 1);
        ASSERT_EQ(SetU8(9, 1), 1);
        ASSERT_EQ(SetF(0, 50.0f), 4);
        ASSERT_EQ(SetU8(13, 1), 1);
        ASSERT_EQ(SetI32(0, 3), 4);
        ASSERT_EQ(SetU8(12, c.action), 1);
        ASSERT_EQ(SetR(0, Register{kHold, 0, 51}), 4);
        Hold(0, 100.0f);
        Frame();
        Frame();
        const size_t before = EventCount();
        Hold(0, 10.0f);  // below the low limit
        Frame();
        EXPECT_EQ(GetU8(19), 1);
        EXPECT_EQ(HoldValue(51), c.tripped);
        EXPECT_EQ(CodesSince(before), (std::vector<uint32_t>{17}));
        Frame();
        Hold(0, 100.0f);  // the condition ends in frame t
        Frame();          // t: the previous frame's bits still hold it
        EXPECT_EQ(GetU8(19), 1);
        Frame();  // t + 1
        Frame();  // t + 2
        EXPECT_EQ(GetU8(19), 1);
        Frame();  // t + 3
        EXPECT_EQ(GetU8(19), 0);
        EXPECT_EQ(HoldValue(51), c.rest);
    }
}

TEST_F(TotalizerTest, ARunThatIsGoneLeavesTheStation)
{
    TwoRuns();
    Frame();
    const size_t before = EventCount();
    DeleteApp(kRunB, false, 0);
    ASSERT_EQ(SetU8(23, 1), 1);
    Frame();
    EXPECT_EQ(CodesSince(before), (std::vector<uint32_t>{67}));
    EXPECT_EQ(GetI32(11), 0);
    char text[65] = {};
    ASSERT_EQ(AppRegisterGet(kStation, 5, 2500, text, 65), 65);
    EXPECT_STREQ(text, "Tube @1 removed");
    ASSERT_EQ(AppRegisterGet(kStation, 5, 3000, text, 65), 65);
    EXPECT_STREQ(text, "Tube Type was 255");
}

struct EntryCase {
    const char* what;
    int32_t id;
    int expected;
};

TEST_F(TotalizerTest, TubeEntryRules)
{
    ASSERT_EQ(SetI32(10, kRunA), 4);
    const EntryCase cases[] = {
        {"the same id again", kRunA, 0},
        {"an app that is not listed", kHold, 0},
        {"a custom item outside the custom size", -1, 0},
        {"the other run", kRunB, 4},
    };
    for (const EntryCase& c : cases)
        EXPECT_EQ(SetI32(11, c.id), c.expected) << c.what;
    EXPECT_EQ(SetI32(12, kRunB), 0) << "beyond the totalizer size";
    Register r{};
    ASSERT_EQ(AppRegisterGet(kStation, 4, 10, &r, 4), 4);
    EXPECT_EQ(r, (Register{kRunA, 7, 4}));
    ASSERT_EQ(AppRegisterGet(kStation, 4, 10 + 130, &r, 4), 4);
    EXPECT_EQ(r, (Register{kRunA, 42, 24}));
}

}  // namespace
}  // namespace qx::test
