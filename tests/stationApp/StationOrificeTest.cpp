// Two real orifice runs (DP from holding registers) as tubes 1 and 2 of a
// station with its default units: S0 is the sum of the runs' rates (7.4,
// SCF/h) in MCF/day.
#include <gtest/gtest.h>

#include <cmath>

#include "stationApp/StationApp.h"
#include "tubeApp/aga3app/Aga3AppFixture.h"

namespace qx::aga3test {
namespace {

constexpr uint8_t kStationSlot = 10;

class StationOrificeTest : public Aga3Test {
protected:
    void SetUp() override
    {
        Aga3Test::SetUp();
        CStationApp::SetOwnThread(false);
        CStationApp::ResetShared();
        RegisterAppClass(kStationAppType, CreateStationApp);
        using qx::tubetest::StubSystemApp;
        // Index 0 is the app count and index n describes slot n - 1, so the runs in kSlot and
        // kSlot + 1 get their type 4 at kSlot + 1 and kSlot + 2.
        StubSystemApp::Set<uint8_t>(3, 0, RegTypeUCHAR, 16);
        StubSystemApp::Set<uint8_t>(3, kSlot + 1, RegTypeUCHAR, 4);
        StubSystemApp::Set<uint8_t>(3, kSlot + 2, RegTypeUCHAR, 4);
    }
    void TearDown() override
    {
        Aga3Test::TearDown();
        CStationApp::SetOwnThread(true);
        RegisterAppClass(kStationAppType, nullptr);
    }
    void BeforeStartupComplete() override
    {
        Aga3Test::BeforeStartupComplete();
        ASSERT_TRUE(StartAppInSlot(kStationSlot, kStationAppType, "", "", true, 1));
    }
    static CStationApp* Station() { return dynamic_cast<CStationApp*>(GetApp(kStationSlot)); }
    static double S0()
    {
        double v = 0;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value; a failed read is reported and the test continues.
        EXPECT_EQ(AppRegisterGet(kStationSlot, 7, 4, &v, 8), 8);
        return v;
    }
};

TEST_F(StationOrificeTest, StationRateIsTheSumOfTwoOrificeRunsInMcfPerDay)
{
    Start(2);
    const uint16_t count = 10;
    ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
    // The first run takes its DP from holding register 0.0 and the second from 0.1. They are set
    // to 50 and 20 below, so the rates differ and counting one run twice would not give the right
    // sum.
    for (uint8_t run = kSlot; run < kSlot + 2; ++run) {
        const Register ref{kHoldSlot, 0, static_cast<uint16_t>(run - kSlot)};
        ASSERT_EQ(AppRegisterSet(run, 4, 1, &ref, 4), 4);
        ASSERT_EQ(AppRegisterSetFloat(run, 3, 78, 500.0f), 4);
        ASSERT_EQ(AppRegisterSetFloat(run, 3, 4, 60.0f), 4);
    }
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 50.0f), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, 20.0f), 4);
    ASSERT_NE(Station(), nullptr);
    Station()->Step(now);  // lists the runs
    ASSERT_EQ(Station()->AppListCount(), 2);
    const int32_t a = kSlot, b = kSlot + 1;
    ASSERT_EQ(AppRegisterSet(kStationSlot, 2, 10, &a, 4), 4);
    ASSERT_EQ(AppRegisterSet(kStationSlot, 2, 11, &b, 4), 4);
    const uint8_t refresh = 1;
    ASSERT_EQ(AppRegisterSet(kStationSlot, 0, 23, &refresh, 1), 1);
    // The runs get time to compute first and the station steps afterwards, so that it sums rates
    // that are already there.
    Pass(10);
    Station()->Step(now);
    const float rateA = GetRegFloat(kSlot, 7, 4), rateB = GetRegFloat(kSlot + 1, 7, 4);
    ASSERT_GT(rateA, 0.0f);
    ASSERT_GT(rateB, 0.0f);
    // The factor is 24 hours / 1000: 1000 SCF/h are 24 MCF/day. The tolerance scales with the
    // rates and is 0.1 MCF/day in that example, about 0.4 percent.
    EXPECT_NEAR(S0(), (double{rateA} + rateB) * 0.024, 1e-4 * (rateA + rateB));
}

}  // namespace
}  // namespace qx::aga3test
