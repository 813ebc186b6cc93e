// The selectable-units turbine run on the fake clock: a Holding Registers
// app in slot 9 gives pulses per second, the cycle runs directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../../tubeApp/aga7/Aga7Fixture.h"
#include "commApp/HoldApp.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"
#include "tubeApp/gasProps/GasTypes.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace {

using namespace qx::aga7test;
using qx::tubetest::At;

constexpr uint8_t kHoldSlot = 9;
constexpr float kCfPerPulse = 0.1f;

double Rel(double a, double b) { return std::fabs(a - b) / std::fmax(std::fabs(b), 1e-30); }

template <typename T>
T Field(const std::vector<uint8_t>& b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

class SuAga7RunTest : public Aga7Test {
public:
    void SetUp() override
    {
        Aga7Test::SetUp();
        RegisterSuAppLibrary();
        RegisterAppClass(10, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new CholdApp(slot, row, options);
        });
    }
    void TearDown() override
    {
        Aga7Test::TearDown();
        RegisterAppClass(10, nullptr);
        RegisterAppClass(kSuAga7AppType, nullptr);
    }
    void BeforeStartupComplete() override
    {
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuAga7AppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
    }
    CsuAga7App* Su() const { return dynamic_cast<CsuAga7App*>(GetApp(kSlot)); }

    // Pulses per second on 9.0.0, K 0.1 cubic foot per pulse (the default
    // pulse unit is volume per pulse), P and T
    // fixed, base 14.73 psia and 60 degF, Fp and Ft on.
    void StartPulseRun(float pulses, float psia, float degF)
    {
        StartRun();
        ASSERT_NE(Su(), nullptr);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, pulses), 4);
        ASSERT_EQ(SetReg<Register>(4, 3, Register{kHoldSlot, 0, 0}), 4);
        ASSERT_EQ(SetReg<float>(7, 3, kCfPerPulse), 4);
        ASSERT_EQ(SetReg<float>(7, 5, psia), 4);
        ASSERT_EQ(SetReg<float>(3, 4, degF), 4);
        ASSERT_EQ(SetReg<float>(7, 15, 14.73f), 4);
        ASSERT_EQ(SetReg<float>(7, 16, 60.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 0, 3), 1);
        ASSERT_EQ(SetReg<uint8_t>(6, 1, 0), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 42, 0), 1);
    }
    void Pass()
    {
        now += 1;
        mono += 1000;
        qx::tubetest::g_wallSeconds.store(now);
        RunFlowMeasurementPass(now, mono);
        if (Caga7App* r = Run(); r != nullptr && now % 600 == 0)
            DrainRecordQueues(*r);
    }
    void PassTo(uint32_t t)
    {
        while (now < t)
            Pass();
        if (Caga7App* r = Run())
            DrainRecordQueues(*r);
    }
    std::vector<uint8_t> Record(uint8_t array, uint16_t index)
    {
        std::vector<uint8_t> buf(1024, 0);
        const int n = AppRegisterGet(kSlot, array, index, buf.data(), static_cast<uint32_t>(buf.size()));
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
};

// Vb = pulses x K x Fp x Ft x S, evaluated here in double.
double ExpectedBaseVolume(double pulses, double k, double psia, double degF, double pb, double tbF)
{
    const double fp = psia / pb;
    const double ft = (tbF + 459.67) / (degF + 459.67);
    const double s = 1.0;  // supercompressibility off
    return pulses * k * fp * ft * s;
}

TEST_F(SuAga7RunTest, OneDayOfPulsesGivesTheBaseVolume)
{
    const uint32_t day = At(3, 10, 24, 0, 0, 0);
    SetClock(day - 30);
    StartPulseRun(100.0f, 514.73f, 40.0f);
    CsuAga7App* run = Su();
    EXPECT_EQ(run->LogPeriodRecordSize(), kSuAga7LogPeriodSize);
    EXPECT_EQ(run->DailyRecordSize(), kSuAga7DailySize);
    PassTo(day);
    const uint16_t firstHour = run->State().logPeriodSequence;
    const uint16_t theDay = run->State().dailySequence;
    PassTo(day + 86401);

    const double hour = ExpectedBaseVolume(100.0 * 3600, kCfPerPulse, 514.73, 40.0, 14.73, 60.0);
    double corrected = 0.0;
    for (uint16_t h = 0; h < 24; ++h) {
        SCOPED_TRACE(h);
        const std::vector<uint8_t> lpr = Record(85, static_cast<uint16_t>(firstHour + h));
        ASSERT_EQ(lpr.size(), size_t{kSuAga7LogPeriodSize});
        EXPECT_EQ(CalcCheckByte(lpr.data(), 37), lpr[37]);
        EXPECT_EQ(Field<uint32_t>(lpr, 0), day + h * 3600u);
        EXPECT_LT(Rel(Field<float>(lpr, 22), hour), 2e-6);
        corrected += Field<float>(lpr, 22);
    }
    EXPECT_LT(Rel(corrected, 24 * hour), 2e-6);
    const std::vector<uint8_t> daily = Record(84, theDay);
    ASSERT_EQ(daily.size(), size_t{kSuAga7DailySize});
    EXPECT_EQ(CalcCheckByte(daily.data(), 100), daily[100]);
    EXPECT_LT(Rel(Field<float>(daily, 17), 24 * hour), 2e-6);

    // The class files keep their layouts.
    Save();
    EXPECT_EQ(AppFile("SUAGA7.CFG").size(), 594u);
    EXPECT_EQ(AppFile("SUAGA7.DAT").size(), 3u + 4 + 296 + 7 + 600);
    EXPECT_EQ(AppFile("SUAGA7.VOL").size(), 3u + 4 + 864 + 7 + 408);
}

// Record-content modes: which values land at 40-56 of each log-period
// record (mode 1 and 2 put the supply voltage at 56).
TEST_F(SuAga7RunTest, RecordContentModes)
{
    const struct {
        uint8_t mode;
        size_t uncorrectedAt, pulsesAt;
        bool voltage;
    } cases[] = {{1, 40, 48, true}, {2, 40, 44, true}, {0, 0, 0, false}};
    const uint32_t hour = At(3, 10, 24, 1, 0, 0);
    SetClock(hour - 30);
    StartPulseRun(100.0f, 514.73f, 40.0f);
    PassTo(hour);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        ASSERT_EQ(SetReg<uint8_t>(35, 2, c.mode), 1);
        EXPECT_EQ(Reg<uint8_t>(35, 2), c.mode);
        const uint16_t seq = Su()->State().logPeriodSequence;
        PassTo(now + 3600);
        const std::vector<uint8_t> lpr = Record(85, seq);
        ASSERT_EQ(lpr.size(), size_t{kSuAga7LogPeriodSize});
        EXPECT_EQ(CalcCheckByte(lpr.data(), 37), lpr[37]);
        if (c.voltage) {
            EXPECT_FLOAT_EQ(Field<float>(lpr, 56), GetSupplyVoltage(Su()));
            EXPECT_LT(Rel(Field<float>(lpr, c.uncorrectedAt), 360000.0 * kCfPerPulse), 2e-6);
            EXPECT_FLOAT_EQ(Field<float>(lpr, c.pulsesAt), 360000.0f);
        } else {
            EXPECT_FLOAT_EQ(Field<float>(lpr, 56), 0.0f);
            EXPECT_GT(Field<float>(lpr, 40), 0.0f);  // mass
        }
    }
}

// Pressure and temperature factors whose divisor is not positive: factor 1
// and status bit 0 (base pressure also error 97), never a negative or
// infinite volume.
TEST_F(SuAga7RunTest, FactorsWithoutAPositiveDivisor)
{
    const struct {
        float pb, degF;
        float fp, ft;
        bool problem, error97;
    } cases[] = {
        {14.73f, 40.0f, 514.73f / 14.73f, 519.67f / 499.67f, false, false},
        {0.0f, 40.0f, 1.0f, 519.67f / 499.67f, true, true},
        {-14.73f, 40.0f, 1.0f, 519.67f / 499.67f, true, true},
        {14.73f, -459.67f, 514.73f / 14.73f, 1.0f, true, false},
        {14.73f, -500.0f, 514.73f / 14.73f, 1.0f, true, false},
    };
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pb << " " << c.degF);
        AppLockHold lock(Su());
        CsuAga7App& run = *Su();
        std::memset(&run.State().calcErrors, 0, sizeof run.State().calcErrors);
        run.Config().calc.basePressure = c.pb;
        run.Config().calc.baseTemperature = 60.0f;
        run.Config().calc.options477 = 3;
        Aga7CalcBlock b = run.CalcBlock();
        b.flowingPressure = 514.73f;
        b.flowingTemperature = c.degF;
        b.flowMultiplier = 1.0f;
        b.uncorrectedVolume = 10.0;
        Caga7App::PeriodResult r{};
        run.CalcVolumes(b, r, false);
        EXPECT_NEAR(b.Fp, c.fp, 1e-5f * c.fp);
        EXPECT_NEAR(b.Ft, c.ft, 1e-5f * c.ft);
        EXPECT_EQ((r.flags & 1) != 0, c.problem);
        EXPECT_EQ(run.IsCalcErrorSet(kCalcErrPressureBaseZero), c.error97);
        EXPECT_TRUE(std::isfinite(r.corrected));
        EXPECT_GT(r.corrected, 0.0);
        EXPECT_EQ(run.Config().calc.options477, 3);
    }
}

TEST_F(SuAga7RunTest, MapRegisters)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    // Saving the unit set answers done.
    const uint8_t one = 1;
    EXPECT_EQ(SetReg<uint8_t>(25, 0, one), 1);
    const struct {
        uint8_t array;
        uint16_t index;
        float value;
        int answer;
    } writes[] = {
        {36, 12, 900.0f, 4}, {36, 13, 5.0f, 4}, {36, 14, 300.0f, 4}, {36, 15, -20.0f, 4},
        {36, 0, 1.0f, 0},    {36, 24, 1.0f, 0}, {36, 11, 1.0f, 0},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.index);
        EXPECT_EQ(AppRegisterSetFloat(kSlot, w.array, w.index, w.value), w.answer);
        if (w.answer != 0) {
            EXPECT_FLOAT_EQ(Reg<float>(w.array, w.index), w.value);
        }
    }
    float v = 0.0f;
    EXPECT_EQ(AppRegisterGet(kSlot, 36, 24, &v, 4), 0);
    EXPECT_FLOAT_EQ(Reg<float>(36, 10), 100.0f);  // the pulse register
    EXPECT_EQ(SetReg<uint8_t>(35, 0, 1), 1);
    EXPECT_EQ(Reg<uint8_t>(35, 0), 1);
    EXPECT_EQ(SetReg<uint8_t>(35, 1, 1), 0);
}

}  // namespace
