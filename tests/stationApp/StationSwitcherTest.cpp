// The tube switcher in automatic control over two orifice runs, its
// outputs on holding registers, the valve watch and the claim table.
#include <gtest/gtest.h>

#include <algorithm>

#include "stationApp/StationFixture.h"

namespace qx::test {
namespace {

// Holding registers of the outputs: open DO of item n at 20 + n, close DO
// at 30 + n, full-open input at 40 + n.
constexpr uint16_t kOpenDo = 20, kCloseDo = 30, kFullOpen = 40;

class SwitcherTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        Frame();
        ASSERT_EQ(SetI32(10, kRunA), 4);
        ASSERT_EQ(SetI32(11, kRunB), 4);
        ASSERT_EQ(SetU8(23, 1), 1);
        Frame();
        ASSERT_EQ(SetU8(4, 1), 1);  // switcher on: size 2
        ASSERT_EQ(GetU8(2), 2);
        ASSERT_EQ(SetI32(20, kRunA), 4);
        ASSERT_EQ(SetI32(21, kRunB), 4);
        for (uint16_t n = 0; n < 2; ++n) {
            ASSERT_EQ(SetU8(80 + n, 1), 1);  // PV: flow rate
            ASSERT_EQ(SetF(290 + n, 100.0f), 4);
            ASSERT_EQ(SetF(280 + n, 10.0f), 4);
            ASSERT_EQ(SetR(350 + n, Register{kHold, 0, static_cast<uint16_t>(kOpenDo + n)}), 4);
            ASSERT_EQ(SetR(360 + n, Register{kHold, 0, static_cast<uint16_t>(kCloseDo + n)}), 4);
            ASSERT_EQ(SetU8(70 + n, 0), 1);  // automatic
            Hold(kOpenDo + n, 7.0f);
            Hold(kCloseDo + n, 7.0f);
        }
        ASSERT_EQ(GetI32(6), kRunA);  // the first item's tube is the primary
    }
    // Run rates in SCF/h; the station's PV is MCF/day (x 0.024).
    static void Rates(double a, double b)
    {
        RunValue(kRunA, 7, 4, a);
        RunValue(kRunB, 7, 4, b);
    }
    void Automatic()
    {
        ASSERT_EQ(SetU8(6, 0), 1);
        ASSERT_EQ(GetU8(100), 1);  // the primary is commanded open
        Frame();
    }
};

TEST_F(SwitcherTest, HighLimitOpensTheNextTubeOnTheFourthFrameThenMaxOpenOnce)
{
    Rates(1000, 0);  // 24 MCF/day: within the limits
    Automatic();
    ASSERT_EQ(GetI32(7), kRunA);
    Rates(10000, 0);  // 240 MCF/day
    size_t before = EventCount();
    for (int f = 1; f <= 3; ++f) {
        Frame();
        EXPECT_EQ(GetI32(110), f);  // the high-limit counter of item 0
        EXPECT_EQ(GetU8(101), 0);
    }
    Frame();
    EXPECT_EQ(GetU8(101), 1);
    EXPECT_EQ(CodesSince(before), (std::vector<uint32_t>{18, 4, 79}));
    EXPECT_EQ(GetI32(7), kRunB);
    // With every item open: event 18 and 9 once, then nothing more.
    Rates(10000, 10000);
    before = EventCount();
    for (int f = 0; f < 12; ++f)
        Frame();
    EXPECT_EQ(CodesSince(before), (std::vector<uint32_t>{18, 9}));
}

TEST_F(SwitcherTest, LowLimitClosesTheHighestNonPrimaryTube)
{
    Rates(1000, 0);
    Automatic();
    ASSERT_EQ(SetU8(70 + 1, 3), 1);  // manual open of item 1 ...
    ASSERT_EQ(SetU8(70 + 1, 0), 1);  // ... then automatic again, still open
    Frame();
    ASSERT_EQ(GetI32(7), kRunB);
    Rates(1000, 100);  // item 1: 2.4 MCF/day, below 10
    const size_t before = EventCount();
    for (int f = 0; f < 4; ++f)
        Frame();
    EXPECT_EQ(CodesSince(before), (std::vector<uint32_t>{17, 3, 79}));
    EXPECT_EQ(GetU8(101), 0);
    EXPECT_EQ(GetI32(7), kRunA);
}

TEST_F(SwitcherTest, PulsedOutputsRestTwoFramesAfterTheActiveLevel)
{
    struct Case {
        int32_t length;
        int restFrame;  // frames after t
    };
    for (const Case& c : {Case{3, 2}, Case{1, 0}}) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(SetI32(50 + 1, c.length), 4);
        Hold(kOpenDo + 1, 7.0f);
        Hold(kCloseDo + 1, 7.0f);
        ASSERT_EQ(SetU8(70 + 1, 3), 1);  // manual open: active level pending
        for (int f = 0; f <= 3; ++f) {
            Frame();
            const float open = HoldValue(kOpenDo + 1), close = HoldValue(kCloseDo + 1);
            if (f < c.restFrame) {
                EXPECT_EQ(open, 1.0f) << f;
            } else {
                EXPECT_EQ(open, 0.0f) << f;
                EXPECT_EQ(close, 0.0f) << f;
            }
        }
        ASSERT_EQ(SetU8(70 + 1, 1), 1);
        Frame();
        Frame();
        Frame();
    }
}

TEST_F(SwitcherTest, MaintainedOutputsDriveBothLevels)
{
    ASSERT_EQ(SetU8(30 + 1, 1), 1);  // maintained
    ASSERT_EQ(SetU8(70 + 1, 3), 1);
    Frame();
    EXPECT_EQ(HoldValue(kOpenDo + 1), 1.0f);
    EXPECT_EQ(HoldValue(kCloseDo + 1), 0.0f);
    ASSERT_EQ(SetU8(40 + 1, 1), 1);  // polarity: rest level 1
    Frame();
    EXPECT_EQ(HoldValue(kOpenDo + 1), 0.0f);
    EXPECT_EQ(HoldValue(kCloseDo + 1), 1.0f);
}

TEST_F(SwitcherTest, AValveThatNeverShowsOpenGoesToManualClose)
{
    ASSERT_EQ(SetR(370 + 1, Register{kHold, 0, static_cast<uint16_t>(kFullOpen + 1)}), 4);
    Hold(kFullOpen + 1, 0.0f);
    ASSERT_EQ(SetU8(200 + 1, 1), 1);  // valve state from the position inputs
    ASSERT_EQ(SetU8(60 + 1, 2), 1);   // flow fail: alarm and close
    ASSERT_EQ(SetI32(40 + 1, 3), 4);
    ASSERT_EQ(SetU8(70 + 1, 3), 1);  // manual open
    const size_t before = EventCount();
    for (int f = 0; f < 8; ++f)
        Frame();
    const std::vector<uint32_t> fresh = CodesSince(before);
    const std::vector<uint32_t> wanted = {14, 50, 3};
    EXPECT_NE(std::search(fresh.begin(), fresh.end(), wanted.begin(), wanted.end()), fresh.end());
    EXPECT_EQ(GetU8(71), 1);  // manual close
    EXPECT_EQ(GetU8(101), 0);
}

class TwoStationTest : public SwitcherTest {
protected:
    std::vector<Row> Rows() const override
    {
        return {{10, "Dir = \\Holding"}, {4, ""}, {4, ""}, {kStationAppType, ""}, {kStationAppType, ""}};
    }
};

TEST_F(TwoStationTest, ASecondStationCannotTakeARunTheFirstSwitches)
{
    constexpr uint8_t kOther = 8;
    Frame(kOther);
    ASSERT_EQ(SetI32(10, kRunA, kOther), 4);  // a totalizer tube of both is fine
    ASSERT_EQ(SetU8(4, 1, kOther), 1);
    DrainSystemLog();
    EXPECT_EQ(SetI32(20, kRunA, kOther), 0);
    EXPECT_NE(DrainSystemLog().find(" Station@8 Tube 5 in use already by switcher @7-0"), std::string::npos);
    ASSERT_EQ(SetI32(20, 0), 4);  // the first lets it go
    EXPECT_EQ(SetI32(20, kRunA, kOther), 4);
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

class HighSlotStationTest : public StationTest {
protected:
    uint8_t Slots() const override { return 255; }
};

// The claim table has rows for app numbers 0..253 only.
TEST_F(HighSlotStationTest, AStationInSlot254TakesNoPartInClaims)
{
    constexpr uint8_t kHigh = 254;
    ASSERT_TRUE(StartAppInSlot(kHigh, kStationAppType, "", "", true, 1));
    ASSERT_NE(Station(kHigh), nullptr);
    Frame(kHigh);
    ASSERT_EQ(SetI32(10, kRunA, kHigh), 4);
    ASSERT_EQ(SetU8(4, 1, kHigh), 1);
    ASSERT_EQ(SetI32(20, kRunA, kHigh), 4);
    Frame(kHigh);
    EXPECT_EQ(StationClaimOf(kHigh, 0), 0u);
    Frame();
    ASSERT_EQ(SetI32(10, kRunA), 4);
    ASSERT_EQ(SetU8(4, 1), 1);
    EXPECT_EQ(SetI32(20, kRunA), 4);
    EXPECT_EQ(StationClaimOf(kStation, 0), uint32_t{kRunA});
}

}  // namespace
}  // namespace qx::test
