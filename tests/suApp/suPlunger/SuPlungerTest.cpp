// The selectable-units plunger lift app: the critical rate through the unit
// records of a selectable-units meter, the same digits as the plunger app
// with a meter of its own units, and the plunger app's operations where the
// records do not apply. The pressures come from holding registers, the
// calculation runs on the test clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plungerApp/PlungerFixture.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suPlunger/SuPlungerApp.h"

namespace qx::test {
namespace {

constexpr uint8_t kSuMeterSlot = 7;
constexpr uint8_t kSuMeterType = 69;
constexpr uint8_t kOtherRowType = 72;

// A selectable-units meter run as the plunger app sees it: the built-in
// unit records (a test changes them), the unit arrays, a failure code 0.3,
// a unit byte 0.42 and values 7.x.
class SuMeterStandIn : public CqxApp {
public:
    SuMeterStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = kSuMeterType;
        m_selectableUnits = 1;
        MakeAppDir("SuMeter", 0, row);
        if (m_appDir != nullptr && !DirExists(m_appDir))
            DirCreate(m_appDir);
        LoadUnitSet(kDefaultUnitSet, false);
    }
    static inline float values[40] = {};
    void SetRecord(uint16_t rec, uint8_t unit, uint16_t mods)
    {
        AppLockHold lock(this);
        m_unitTable[rec].unit = unit;
        m_unitTable[rec].mods = mods;
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (IsUnitArray(array))
            return UnitRegisterType(array);
        if (array == 0)
            return RegTypeUCHAR;
        if (array == 7)
            return RegTypeFLOAT;
        return CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        if (IsUnitArray(array))
            return UnitRegisterSize(array);
        if (array == 0)
            return 1;
        if (array == 7)
            return 4;
        return CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (IsUnitArray(array))
            return UnitRegisterGet(array, index, out, access);
        if (array == 0 && index == 3)
            return RegPutValue(out, access, uint8_t{0});
        if (array == 0 && index == 42)
            return RegPutValue(out, access, uint8_t{1});
        if (array == 7 && index < 40)
            return RegPutValue(out, access, values[index]);
        return CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (IsUnitArray(array))
            return UnitRegisterSet(array, index, in, access);
        return CqxApp::RegisterSet(array, index, in, access);
    }
    void WriteConfig() override {}
};

class SuPlungerTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        g_plNow.store(kPlEpoch);
        MeterStandIn::failure.store(0);
        MeterStandIn::unit.store(1);
        std::memset(MeterStandIn::values, 0, sizeof MeterStandIn::values);
        std::memset(SuMeterStandIn::values, 0, sizeof SuMeterStandIn::values);
        CoperApp::SetClock([] { return g_plNow.load(); });
        CplungerApp::SetOwnThread(false);
        RegisterOperAppLibrary();
        RegisterSuAppLibrary();
        // A device of selectable-units meter runs has no type-4 app in its
        // table: the type-4 stand-in sits in a row of another type.
        RegisterAppClass(kOtherRowType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new MeterStandIn(slot, row, options);
        });
        RegisterAppClass(kSuMeterType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new SuMeterStandIn(slot, row, options);
        });
        StartCommTable({{10, "Dir = \\Holding"}, {kOtherRowType, ""}, {kSuPlungerAppType, ""}, {kSuMeterType, ""}});
        ASSERT_NE(App(), nullptr);
        ASSERT_NE(SuMeter(), nullptr);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        CoperApp::SetClock(nullptr);
        CplungerApp::SetOwnThread(true);
        RegisterAppClass(kOtherRowType, nullptr);
        RegisterAppClass(kSuMeterType, nullptr);
        RegisterAppClass(kSuPlungerAppType, nullptr);
    }
    static CsuPlungerApp* App() { return dynamic_cast<CsuPlungerApp*>(GetApp(kPlSlot)); }
    static SuMeterStandIn* SuMeter() { return dynamic_cast<SuMeterStandIn*>(GetApp(kSuMeterSlot)); }
    static void Pass()
    {
        g_plNow.fetch_add(1);
        RunPlungerPass();
    }
    static int SetU8(uint16_t i, uint8_t v) { return AppRegisterSet(kPlSlot, 1, i, &v, 1, RegOrigin::Host); }
    static int SetReg(uint16_t i, Register r) { return AppRegisterSet(kPlSlot, 3, i, &r, 4, RegOrigin::Host); }
    static int SetF(uint16_t i, float v) { return AppRegisterSet(kPlSlot, 5, i, &v, 4, RegOrigin::Host); }
    static float F(uint16_t i)
    {
        float v = -999.0f;
        return AppRegisterGet(kPlSlot, 5, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static int U8(uint16_t i)
    {
        uint8_t v = 0;
        return AppRegisterGet(kPlSlot, 1, i, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    static Register Hold(uint16_t i) { return Register{kPlHoldSlot, 0, i}; }
    static void HoldF(uint16_t i, float v) { ASSERT_EQ(AppRegisterSetFloat(kPlHoldSlot, 0, i, v), 4); }

    // The plunger app's critical-rate case: Pt 100, P1 80, Pc 150 (pressures
    // scaled by pressureFactor into the meter's unit), the temperature as
    // given, z 0.9, the rate on the meter in meterSlot; manual mode.
    void Inputs(uint8_t meterSlot, float pressureFactor, float temperature)
    {
        ASSERT_EQ(SetU8(133, meterSlot), 1);
        for (uint16_t i = 0; i < kPlRegs; ++i)
            ASSERT_EQ(SetReg(i, Register{}), 4);
        ASSERT_EQ(SetReg(5, Hold(0)), 4);
        ASSERT_EQ(SetReg(1, Hold(1)), 4);
        ASSERT_EQ(SetReg(6, Hold(2)), 4);
        ASSERT_EQ(SetReg(4, Hold(3)), 4);
        ASSERT_EQ(SetReg(15, Hold(4)), 4);
        ASSERT_EQ(SetReg(3, Register{meterSlot, 7, 19}), 4);
        HoldF(0, 100 * pressureFactor);
        HoldF(1, 80 * pressureFactor);
        HoldF(2, 150 * pressureFactor);
        HoldF(3, temperature);
        HoldF(4, 0.9f);
        ASSERT_EQ(SetU8(0, 1), 1);
    }
};

TEST_F(SuPlungerTest, IdentityAndOptions)
{
    EXPECT_EQ(App()->GetType(), kSuPlungerAppType);
    EXPECT_EQ(App()->GetVersion(), 3);
    EXPECT_EQ(App()->GetOptions(), NVX_String(L""));
    EXPECT_NE(std::string(App()->GetAppDir()).find("SUPlunger"), std::string::npos);
    char part[65] = {};
    EXPECT_GT(App()->GetPartNumber(part), 0);
    EXPECT_STREQ(part, "2102065-003");
}

TEST_F(SuPlungerTest, AMeterOfItsOwnUnitsGivesThePlungerAppsDigits)
{
    Inputs(kPlMeterSlot, 1.0f, 60.0f);
    Pass();
    EXPECT_NEAR(F(94), 0.0217077f, 1e-7);
    EXPECT_NEAR(F(126), 0.346245f, 1e-6);
    EXPECT_NEAR(F(95), 25.8379f, 1e-4);
    EXPECT_NEAR(F(92), 367.803f, 1e-3);
    EXPECT_EQ(U8(5), 1);
}

TEST_F(SuPlungerTest, TheCriticalRateInTheMetersRateUnit)
{
    // Record 20 (volume group 10): unit and modifiers.
    const struct {
        const char* what;
        uint8_t unit;
        uint16_t mods;
        float rate;
        float tolerance;
    } rows[] = {
        {"MCF/day", 1, 0x2423, 367.803f, 1e-3f},
        {"MMSCF/day", 1, 0x2123, 0.367803f, 1e-6f},
        {"SCF/hour", 1, 0x2022, 15325.1f, 0.1f},
        {"Sm3/day", 0, 0x2023, 10415.0f, 0.1f},
    };
    Inputs(kSuMeterSlot, 1.0f, 60.0f);
    for (const auto& r : rows) {
        SuMeter()->SetRecord(kSuPlRateRecord, r.unit, r.mods);
        Pass();
        EXPECT_NEAR(F(92), r.rate, r.tolerance) << r.what;
    }
    // Byte 1.5 is the base path's: this path leaves it.
    EXPECT_EQ(U8(5), 0);
    // The velocity in the meter's velocity unit: m/s by default, then ft/s.
    EXPECT_NEAR(F(95), 25.8379f * 0.3048f, 1e-4);
    SuMeter()->SetRecord(kSuPlVelocityRecord, 2, 0x2020);
    Pass();
    EXPECT_NEAR(F(95), 25.8379f, 1e-4);
}

TEST_F(SuPlungerTest, MetricInputsGiveTheSameCriticalRate)
{
    // Inches, psia, deg F: the reference for a tubing ID of 1.99488 in.
    Inputs(kSuMeterSlot, 1.0f, 60.0f);
    ASSERT_EQ(SetF(27, 1.99488f), 4);
    Pass();
    const float reference = F(92);
    ASSERT_GT(reference, 300.0f);
    // The same well in millimetres, kPa and deg C.
    SuMeter()->SetRecord(kSuPlLengthRecord, 0, 0);
    SuMeter()->SetRecord(kSuPlPressureRecord, 0, 0);
    SuMeter()->SetRecord(kSuPlTemperatureRecord, 0, 0);
    Inputs(kSuMeterSlot, 6.894757f, (60.0f - 32.0f) / 1.8f);
    ASSERT_EQ(SetF(27, 50.67f), 4);
    Pass();
    EXPECT_NEAR(F(94), 1.99488f * 1.99488f * 3.1416f / 576.0f, 1e-7);
    EXPECT_NEAR(F(92), reference, 1e-5 * reference);
    EXPECT_NEAR(F(126), 0.346245f, 1e-5);
}

TEST_F(SuPlungerTest, AUnitTableOfItsOwnGivesThePlungerAppsOperations)
{
    SuMeter()->SetRecord(kSuPlPressureRecord, 0, 0);
    SuMeter()->SetRecord(kSuPlRateRecord, 1, 0x2123);
    App()->LoadUnitSet(kDefaultUnitSet, false);
    ASSERT_TRUE(App()->HasUnitTable());
    Inputs(kSuMeterSlot, 1.0f, 60.0f);
    Pass();
    // Inputs taken as psi and deg F, the rate by the meter's unit byte.
    EXPECT_NEAR(F(92), 367.803f, 1e-3);
    EXPECT_EQ(U8(5), 1);
}

TEST_F(SuPlungerTest, TheMetersUnitTexts)
{
    const struct {
        uint8_t meter;
        uint8_t which;
        uint32_t answer;
        const char* text;
    } rows[] = {
        {kSuMeterSlot, 0, 11, "psia"},   // record 2
        {kSuMeterSlot, 2, 11, "in"},     // record 1
        {kSuMeterSlot, 4, 11, "inh2o"},  // record 3
        {kSuMeterSlot, 5, 0, ""},
        {kPlMeterSlot, 0, 11, ""},       // the plunger app's answer
        {12, 0, 0, ""},                  // no app in the slot
    };
    for (const auto& r : rows) {
        ASSERT_EQ(SetU8(133, r.meter), 1);
        char out[11];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(App()->GetMeterUnitRecord(r.which, out), r.answer) << int(r.meter) << " " << int(r.which);
        if (r.answer == 11) {
            EXPECT_EQ(std::string(out, strnlen(out, 11)), r.text) << int(r.meter) << " " << int(r.which);
        }
    }
}

}  // namespace
}  // namespace qx::test
