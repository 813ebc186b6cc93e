// The valve app bound to a selectable-units turbine run: the line-pressure
// equation in the meter run's units and its unit texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "../../tubeApp/aga7/Aga7Fixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/suBaseApp.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"
#include "suApp/suValve/SuValveApp.h"
#include "valveApp/ValveRecords.h"

namespace {

using namespace qx::aga7test;

// Runs a valve app in slot 9 next to a selectable-units meter run and checks what the valve takes
// from that run. Both apps are started before startup completes. Each test then calls StartRun and
// writes the run's slot into the valve's register 0.8, the link through which units set on the run
// reach the valve's pressure equation and its unit texts.
constexpr uint8_t kValveSlot = 9;

class SuValveTest : public Aga7Test {
public:
    void SetUp() override
    {
        Aga7Test::SetUp();
        // A static switch, so it is set before the valve app starts; the tests call the
        // calculation themselves.
        CvalveApp::SetOwnThread(false);
        RegisterSuAppLibrary();
    }
    void TearDown() override
    {
        Aga7Test::TearDown();
        // The class table outlives one test, so the entry is cleared once the base teardown is
        // done.
        RegisterAppClass(kSuAga7AppType, nullptr);
        CvalveApp::SetOwnThread(true);
    }
    void BeforeStartupComplete() override
    {
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuAga7AppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kValveSlot, kValveAppType, "", "", true, 1));
    }
    static CsuValveApp* Valve() { return dynamic_cast<CsuValveApp*>(GetApp(kValveSlot)); }
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    static void SetUnit(uint16_t rec, uint8_t code)
    {
        ASSERT_GT(AppRegisterSet(kSlot, kUnitCodeArray, rec, &code, 1), 0) << rec;
    }
    static void SetFloat(uint8_t array, uint16_t index, float v)
    {
        ASSERT_EQ(AppRegisterSetFloat(kValveSlot, array, index, v), 4) << int(array) << "." << index;
    }
};

TEST_F(SuValveTest, LinePressureInTheMeterRunsUnits)
{
    StartRun();
    ASSERT_NE(Valve(), nullptr);
    const uint8_t run = kSlot;
    ASSERT_EQ(AppRegisterSet(kValveSlot, 0, 8, &run, 1), 1);
    SetUnit(2, 4);  // psia
    // Record 20 without its multiplier prefix: SCF per day.
    const uint16_t noPrefix = 0;
    ASSERT_GT(AppRegisterSet(kSlot, kUnitPrefixFlagArray, 20, &noPrefix, 2), 0);
    const double den = 871.0 * std::pow(2.0, 2.6667);
    // One physical line in two unit sets: 2 in is 50.8 mm and 5280 ft is 1609.344 m, so both must
    // give equal pressures. With a rate of 100 * den over one mile, p1 = sqrt(100^2 + 100^2) =
    // 141.42136, a drop of 41.42136.
    const struct {
        uint8_t dimUnit;
        float d, L, q;
        float p1, drop;
    } cases[] = {
        {1, 2.0f, 5280.0f, 0.0f, 100.0f, 0.0f},
        {0, 50.8f, 1609.344f, 0.0f, 100.0f, 0.0f},
        {1, 2.0f, 5280.0f, static_cast<float>(100.0 * den), 141.42136f, 41.42136f},
        {0, 50.8f, 1609.344f, static_cast<float>(100.0 * den), 141.42136f, 41.42136f},
    };
    EXPECT_NEAR(100.0 * den, 553063.3, 0.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.dimUnit) << " " << c.d << " " << c.q);
        SetUnit(1, c.dimUnit);
        SetFloat(2, 17, c.d);
        SetFloat(2, 16, c.L);
        // Taken after the register writes and released on each pass; it covers both the rate and
        // the calculation that reads it.
        AppLockHold lock(Valve());
        Valve()->Data().convertedRate = c.q;
        float p1 = -1.0f, drop = -1.0f;
        EXPECT_EQ(Valve()->CalcLinePressureDrop(100.0f, &p1, &drop), 1);
        EXPECT_NEAR(p1, c.p1, 2e-3f);
        EXPECT_NEAR(drop, c.drop, 2e-3f);
    }
    // A line without length: nothing computed, the pressure passed on.
    SetFloat(2, 16, 0.0f);
    AppLockHold lock(Valve());
    // Starting at -1 shows that both outputs are written even when the call returns 0.
    float p1 = -1.0f, drop = -1.0f;
    EXPECT_EQ(Valve()->CalcLinePressureDrop(100.0f, &p1, &drop), 0);
    EXPECT_FLOAT_EQ(p1, 100.0f);
    EXPECT_FLOAT_EQ(drop, 0.0f);
}

TEST_F(SuValveTest, UnitTextsAreTheMeterRunsWithinElevenBytes)
{
    StartRun();
    const uint8_t run = kSlot;
    ASSERT_EQ(AppRegisterSet(kValveSlot, 0, 8, &run, 1), 1);
    const struct {
        uint16_t index;
        uint16_t record;  // 0: empty
    } cases[] = {{0, 2}, {1, 18}, {2, 1}, {3, 20}, {4, 3}, {5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        char text[11];
        // The fill proves that the terminator at text[10] comes from the app: ten characters and a
        // zero.
        std::memset(text, 'x', sizeof text);
        ASSERT_EQ(AppRegisterGet(kValveSlot, 6, c.index, text, sizeof text), 11);
        EXPECT_EQ(text[10], 0);
        std::string expected;
        if (c.record != 0) {
            char full[65] = {};
            AppRegisterGet(kSlot, kUnitTextArray, c.record, full, sizeof full);
            expected = std::string(full).substr(0, 10);
            // Otherwise two empty texts would compare as equal and hide an unread record.
            EXPECT_FALSE(expected.empty());
        }
        EXPECT_EQ(std::string(text), expected);
    }
}

}  // namespace
