// The selectable-units turbine run on the fake clock: a Holding Registers
// app in slot 9 gives pulses per second, the cycle runs directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../flowcalc/GasReference.h"
#include "../../tubeApp/aga7/Aga7Fixture.h"
#include "commApp/HoldApp.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"
#include "flowcalc/gasProps/GasTypes.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace {

using namespace qx::aga7test;
using qx::tubetest::At;

// The download as the own protocol hands it: the answer.
int Download(uint8_t slot, const std::string& bytes)
{
    QxDownloadRequest d;
    d.length = static_cast<uint32_t>(bytes.size());
    d.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
    return AppRegisterSet(slot, 90, 0, &d, sizeof d);
}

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
// A Z method on the full analysis, 3.20 at its cold default: the base and
// flowing densities (36.4, 36.5) are those of the gas the method calculates,
// the period's mass (36.0) is the base density times its base volume.
TEST_F(SuAga7RunTest, TheFullAnalysisMethodsBillOnTheirOwnGas)
{
    StartPulseRun(100.0f, 514.73f, 40.0f);
    const GasAnalysis gas{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                           0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};
    for (uint16_t i = 0; i < 21; ++i)
        ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), gas.item[i]), 4);
    ASSERT_EQ(SetReg<float>(3, 13, 0.99959f), 4);
    ASSERT_EQ(SetReg<uint8_t>(6, 0, 7), 1);  // Fp, Ft and the supercompressibility
    EXPECT_FLOAT_EQ(Reg<float>(3, 20), 0.6f);
    const uint16_t period = Reg<uint16_t>(1, 6);
    for (uint8_t zMethod : {uint8_t{12}, uint8_t{17}}) {
        SCOPED_TRACE(testing::Message() << "Z method " << int{zMethod});
        if (Reg<uint8_t>(0, 12) != zMethod) {
            ASSERT_EQ(SetReg<uint8_t>(0, 12, zMethod), 1);
        }
        {
            AppLockHold lock(Su());
            Su()->State().recalcRequest = 1;
        }
        PassTo(now + 3u * period + 2u);
        const qx::gasref::RefGasState ref = qx::gasref::Reference(zMethod, gas, 60.0, 14.73, 40.0, 514.73);
        const double rhoB = ref.rhoB * 16.01846;
        const double rhoF = qx::gasref::FlowingDensity(514.73, 40.0, ref.molarMass, ref.Zf) * 16.01846;
        const double toKgM3 = Su()->ConvertFromUnit(8, 0, 0, 1.0f);
        EXPECT_LT(Rel(Reg<float>(36, 4) * toKgM3, rhoB), 5e-6) << "base density";
        EXPECT_LT(Rel(Reg<float>(36, 5) * toKgM3, rhoF), 5e-6) << "flowing density";
        const double vb = 100.0 * kCfPerPulse * period * (514.73 / 14.73) * (519.67 / 499.67) * ref.Zb / ref.Zf;
        const double massKg = Su()->ConvertFromUnit(11, 0, 0, Reg<float>(36, 0));
        EXPECT_LT(Rel(massKg, rhoB * vb * 0.028316846592), 5e-6) << "mass of the period";
    }
}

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

// The structure descriptor within its 829 bytes: its record kinds, sizes
// and the record-content letters; a buffer it does not fit and another
// method answer 0.
TEST_F(SuAga7RunTest, StructureDescriptor)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    const struct {
        uint8_t mode;
        uint8_t letter;
    } cases[] = {{0, '.'}, {1, 'O'}, {2, 'P'}, {7, '.'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        ASSERT_EQ(SetReg<uint8_t>(35, 2, c.mode), 1);
        const std::vector<uint8_t> d = Record(80, 0);
        ASSERT_GT(d.size(), 189u);
        ASSERT_LE(d.size(), 829u);
        EXPECT_EQ(Field<uint16_t>(d, 79), d.size());
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 3, d.begin() + 7), (std::vector<uint8_t>{2, 0, 2, 0}));
        EXPECT_EQ(Field<uint16_t>(d, 81), 253);
        EXPECT_EQ(Field<uint16_t>(d, 83), 520);
        EXPECT_EQ(Field<uint32_t>(d, 15), 0x89000000u);
        EXPECT_EQ(Field<uint32_t>(d, 19) & ((1u << 27) | (1u << 5) | (1u << 6)), (1u << 27) | (1u << 5));
        EXPECT_EQ(d[119], '.');
        EXPECT_EQ(d[125], c.letter);
        EXPECT_EQ(d[127], c.letter);
        EXPECT_EQ(d[131], 0xF8);
    }
    std::vector<uint8_t> small(200, 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 80, 0, small.data(), static_cast<uint32_t>(small.size())), 0);
    {
        AppLockHold lock(Su());
        Su()->Config().calc.calcMethod = 2;
    }
    EXPECT_TRUE(Record(80, 0).empty());
}

// The current-values and setup records and their upload descriptors.
TEST_F(SuAga7RunTest, CurrentValuesAndSetupRecords)
{
    const uint32_t hour = At(3, 10, 24, 1, 0, 0);
    SetClock(hour - 30);
    StartPulseRun(100.0f, 514.73f, 40.0f);
    ASSERT_EQ(AppRegisterSetFloat(kSlot, 36, 12, 900.0f), 4);
    ASSERT_EQ(AppRegisterSetFloat(kSlot, 36, 15, -20.0f), 4);
    PassTo(hour + 600);
    const std::vector<uint8_t> q = Record(81, 0);
    ASSERT_EQ(q.size(), 253u);
    EXPECT_EQ(q[0], 'Q');
    EXPECT_EQ(q[1], 2);
    EXPECT_EQ(q[2], 0);
    {
        AppLockHold lock(Su());
        EXPECT_FLOAT_EQ(Field<float>(q, 194), static_cast<float>(Field<double>(
                                                   std::vector<uint8_t>(Su()->Results(), Su()->Results() + 408), 40)));
    }
    EXPECT_FLOAT_EQ(Field<float>(q, 214), Reg<float>(36, 2));
    EXPECT_FLOAT_EQ(Field<float>(q, 218), Reg<float>(36, 3));
    EXPECT_EQ(q[251], 0xFE);  // K-factor as volume per pulse
    const std::vector<uint8_t> r = Record(82, 0);
    ASSERT_EQ(r.size(), 520u);
    EXPECT_EQ(r[0], 'R');
    EXPECT_EQ(r[1], 2);
    EXPECT_FLOAT_EQ(Field<float>(r, 374), 900.0f);
    EXPECT_FLOAT_EQ(Field<float>(r, 386), -20.0f);
    const struct {
        uint16_t array;
        uint16_t size;
    } infos[] = {{81, 253}, {96, 253}, {82, 520}, {97, 520}};
    for (const auto& i : infos) {
        SCOPED_TRACE(i.array);
        uint8_t info[8] = {};
        AppLockHold lock(Su());
        ASSERT_EQ(Su()->GetRecordInfo(i.array, info), 8);
        EXPECT_EQ(info[1], i.array);
        EXPECT_EQ(info[2], 2);
        EXPECT_EQ(info[3], 4);
        uint16_t size;
        std::memcpy(&size, info + 4, 2);
        EXPECT_EQ(size, i.size);
    }
}

// Downloads by length: a short one changes nothing; 349 bytes take the
// class's sections, 479 the analysis too. The setup record read back
// carries what was downloaded (its sections are 41 bytes later).
TEST_F(SuAga7RunTest, SetupDownloadsByLength)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    const std::vector<uint8_t> r0 = Record(82, 0);
    ASSERT_EQ(r0.size(), 520u);
    std::string r(r0.begin(), r0.end());
    auto put = [&r](size_t at, float v) { std::memcpy(r.data() + at, &v, 4); };
    r[272] = 1;        // heating-value basis
    r[275] = 1;        // one K-factor point
    put(276, 12.5f);   // first K-factor point
    put(280, 0.25f);
    put(374, 777.0f);  // static-pressure fallback high
    put(386, -33.0f);  // temperature fallback low
    const struct {
        size_t length;
        int answer;
        bool taken;
    } cases[] = {{0, 0, false}, {230, 0, false}, {348, 0, false}, {349, 349, true}, {479, 479, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(AppRegisterSetFloat(kSlot, 36, 12, 10000.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(35, 0, 0), 1);
        EXPECT_EQ(Download(kSlot, DownloadOf(r, c.length)), c.answer);
        EXPECT_EQ(Reg<uint8_t>(35, 0), c.taken ? 1 : 0);
        EXPECT_FLOAT_EQ(Reg<float>(36, 12), c.taken ? 777.0f : 10000.0f);
        if (c.taken) {
            EXPECT_FLOAT_EQ(Reg<float>(36, 15), -33.0f);
            const std::vector<uint8_t> back = Record(82, 0);
            EXPECT_FLOAT_EQ(Field<float>(back, 276), 12.5f);
            EXPECT_FLOAT_EQ(Field<float>(back, 280), 0.25f);
        }
    }
    // A host cannot hand an address.
    QxDownloadRequest d{};
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &d, sizeof d), 0);
}

// The K-factor form byte follows the pulse unit's pulse-first bit; a
// change is event 356 and the method code of 'Q'.
TEST_F(SuAga7RunTest, KFactorFormFollowsThePulseUnit)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    const struct {
        uint16_t pulseFirst;
        uint8_t form;
        uint8_t code;
    } cases[] = {{0x80, 1, 0xFD}, {0, 0, 0xFE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pulseFirst);
        Codes();
        ASSERT_GT(AppRegisterSet(kSlot, 19, 58, &c.pulseFirst, 2), 0);
        {
            AppLockHold lock(Su());
            EXPECT_EQ(Su()->ClassConfig().kInvert, c.form);
        }
        EXPECT_EQ(Record(81, 0)[251], c.code);
        const std::vector<uint16_t> codes = Codes();
        EXPECT_NE(std::find(codes.begin(), codes.end(), 356), codes.end());
    }
}

// Unit lines through 14 and 24 pass the unit table's check; 37 reads the
// turbine run's volume texts.
TEST_F(SuAga7RunTest, UnitLinesAndVolumeTexts)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    UnitRecord rec{};
    {
        AppLockHold lock(Su());
        ASSERT_TRUE(Su()->GetUnitRecord(16, &rec));
    }
    char good[65] = {};
    std::snprintf(good, sizeof good, "16,%u,%u,%x", rec.group, rec.unit, rec.mods);
    char badGroup[65] = {};
    std::snprintf(badGroup, sizeof badGroup, "16,%u,%u,%x", rec.group + 1u, rec.unit, rec.mods);
    const struct {
        uint8_t array;
        const char* line;
        int answer;
    } cases[] = {{14, good, 7}, {24, good, 7}, {14, badGroup, 0}, {14, "16,1", 0}, {24, "999,1,1,0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(AppRegisterSet(kSlot, c.array, 0, c.line, static_cast<uint32_t>(std::strlen(c.line))), c.answer);
    }
    char text[65] = {}, expected[65] = {};
    {
        AppLockHold lock(Su());
        ASSERT_GT(Su()->Caga7App::GetUnitText(0, expected), 0);
    }
    ASSERT_GT(AppRegisterGet(kSlot, 37, 0, text, sizeof text), 0);
    EXPECT_STREQ(text, expected);
}

// A day and a month of pulses: the past-record arrays answer the stored
// records' fields, yesterday's mass and the month copies roll.
TEST_F(SuAga7RunTest, PastRecordsAndRolls)
{
    const uint32_t day = At(4, 1, 24, 0, 0, 0);
    SetClock(day - 3600 - 30);
    StartPulseRun(100.0f, 514.73f, 40.0f);
    PassTo(day + 3600 + 30);
    const uint16_t lastHour = static_cast<uint16_t>(Su()->State().logPeriodSequence - 1);
    const std::vector<uint8_t> lpr = Record(85, lastHour);
    ASSERT_EQ(lpr.size(), size_t{kSuAga7LogPeriodSize});
    EXPECT_EQ(CalcCheckByte(lpr.data(), 37), lpr[37]);
    EXPECT_EQ(Field<uint16_t>(lpr, 30), 3600);  // seconds with flow
    const struct {
        uint8_t array;
        size_t offset;
    } fields[] = {{210, 40}, {211, 48}, {212, 52}, {213, 44}, {214, 56}};
    for (const auto& f : fields) {
        SCOPED_TRACE(int(f.array));
        EXPECT_EQ(Reg<float>(f.array, 0), Field<float>(lpr, f.offset));
    }
    float v = 0.0f;
    EXPECT_EQ(AppRegisterGet(kSlot, 210, 60000, &v, 4), 0);
    const std::vector<uint8_t> daily = Record(84, static_cast<uint16_t>(Su()->State().dailySequence - 1));
    ASSERT_EQ(daily.size(), size_t{kSuAga7DailySize});
    EXPECT_EQ(CalcCheckByte(daily.data(), 100), daily[100]);
    for (uint8_t a = 230; a <= 234; ++a) {
        SCOPED_TRACE(int(a));
        static constexpr size_t kDay[5] = {104, 112, 116, 108, 120};
        EXPECT_EQ(Reg<float>(a, 1), Field<float>(daily, kDay[a - 230]));
    }
    // The day closed: yesterday's mass; the month rolled on the 1st.
    EXPECT_GT(Reg<float>(36, 8), 0.0f);
    double recordToTotal = 1.0;
    {
        AppLockHold lock(Su());
        recordToTotal = Su()->Ratio(12, 13);
    }
    EXPECT_FLOAT_EQ(Reg<float>(36, 8), static_cast<float>(Field<float>(daily, 104) * recordToTotal));
    // An hour of pulses before the 1st (now last month's) and one after.
    EXPECT_GT(Reg<float>(36, 22), 0.0f);
    EXPECT_NEAR(Reg<float>(36, 20), Reg<float>(36, 22), 1e-3f * Reg<float>(36, 22));
}

// Units of the inputs and results: the factors of a period in degC and kPa
// are those in degF and psia (Ft the ratio of the absolute temperatures);
// the mass is the base density times the base volume in the units of the
// records, SI or US.
TEST_F(SuAga7RunTest, UnitsOfInputsAndResults)
{
    const struct {
        uint8_t pressure, temperature, density, mass, volume, uncorrected;
        float p, pb, t, tb;
        double ft;
    } cases[] = {
        // kPa, degC, kg/m3, kg, Sm3, m3
        {0, 0, 0, 0, 0, 0, 3549.0f, 101.56f, 4.5f, 15.5f, (15.5 + 273.15) / (4.5 + 273.15)},
        // psia, degF, lbm/ft3, lbm, SCF, ACF
        {4, 1, 1, 2, 1, 1, 514.73f, 14.73f, 40.0f, 60.0f, (60.0 + 459.67) / (40.0 + 459.67)},
    };
    const uint32_t hour = At(3, 10, 24, 1, 0, 0);
    SetClock(hour - 30);
    StartPulseRun(100.0f, 514.73f, 40.0f);
    ASSERT_EQ(SetReg<uint8_t>(6, 0, 7), 1);  // Fp, Ft and the compressibility
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.pressure));
        const struct {
            uint16_t rec;
            uint8_t code;
        } units[] = {{2, c.pressure}, {4, c.pressure}, {5, c.temperature}, {8, c.density},
                     {11, c.mass},    {16, c.volume},  {21, c.uncorrected}};
        for (const auto& u : units)
            ASSERT_EQ(AppRegisterSet(kSlot, 16, u.rec, &u.code, 1), 1) << u.rec;
        ASSERT_EQ(SetReg<float>(7, 5, c.p), 4);
        ASSERT_EQ(SetReg<float>(3, 4, c.t), 4);
        ASSERT_EQ(SetReg<float>(7, 15, c.pb), 4);
        ASSERT_EQ(SetReg<float>(7, 16, c.tb), 4);
        PassTo(now + 120);
        const std::vector<uint8_t> q = Record(81, 0);
        ASSERT_EQ(q.size(), 253u);
        EXPECT_NEAR(Field<float>(q, 27), c.p / c.pb, 1e-5 * c.p / c.pb);  // Fp
        EXPECT_NEAR(Field<float>(q, 31), c.ft, 1e-5 * c.ft);              // Ft
        const float density = Reg<float>(36, 4), mass = Reg<float>(36, 0);
        EXPECT_GT(density, 0.0f);
        EXPECT_LT(Rel(mass, static_cast<double>(density) * Field<float>(q, 11)), 1e-5);
    }
}

// Older configuration files: a settings block of version 4 moves its
// K-factor and meter-factor tables into the turbine block; a file of header
// version 2 (no length words, no block headers) is taken when whole; a
// short one is not (the run starts with its defaults).
TEST_F(SuAga7RunTest, OlderConfigurationFiles)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    ASSERT_EQ(AppRegisterSetFloat(kSlot, 36, 12, 900.0f), 4);
    Save();
    const std::string cfg = AppFile("SUAGA7.CFG");
    ASSERT_EQ(cfg.size(), 594u);
    const std::string path = std::string("/qxData") + ToSlash(Su()->GetAppDir()) + "/SUAGA7.CFG";
    constexpr size_t kSettingsAt = 3 + 4 + 312 + 7;
    auto putF = [](std::string& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); };

    std::string tables = cfg;
    tables[3 + 4 + 312 + 1] = 4;  // the settings block's version
    std::string set = tables.substr(kSettingsAt);
    set[20] = 1;   // table enabled
    set[23] = 0;   // no interpolation mode given
    set[36] = 2;   // two K-factor points
    putF(set, 40, 10.0f), putF(set, 44, 0.1f), putF(set, 48, 50.0f), putF(set, 52, 0.12f);
    set[136] = 40;  // a meter-factor count past its 12 points
    putF(set, 140, 5.0f), putF(set, 144, 1.01f);
    tables.replace(kSettingsAt, set.size(), set);

    std::string old = std::string("\x15\x02\x00", 3) + cfg.substr(7, 24) + cfg.substr(kSettingsAt, 264);
    putF(old, 3 + 24 + 248, 700.0f);  // 36.12

    const struct {
        const char* name;
        std::string file;
        float spHigh;
        uint8_t points, mode, mfPoints;
    } cases[] = {
        {"tables of version 4", tables, 900.0f, 2, 2, 12},
        {"header version 2", old, 700.0f, 0, 0, 0},
        {"short header version 2", old.substr(0, 200), 10000.0f, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(path, c.file);
        Restart();
        ASSERT_NE(Su(), nullptr);
        EXPECT_FLOAT_EQ(Reg<float>(36, 12), c.spHigh);
        AppLockHold lock(Su());
        const Aga7Config& k = Su()->ClassConfig();
        if (c.points != 0) {
            EXPECT_EQ(k.tableEnable, 1);
            EXPECT_EQ(k.kPoints, c.points);
            EXPECT_EQ(k.kMode, c.mode);
            EXPECT_FLOAT_EQ(k.kTable[1].frequency, 50.0f);
            EXPECT_FLOAT_EQ(k.kTable[1].kFactor, 0.12f);
            EXPECT_EQ(k.curve.points, c.mfPoints);
            EXPECT_FLOAT_EQ(k.curve.point[0].factor, 1.01f);
            EXPECT_EQ(Su()->Settings()[36], 0);  // reserved again
        }
    }
}

// The older data file (header version 2 or below): the turbine run's older
// state and calc blocks, then the class's data block with every 8-byte slot
// a 4-byte one and its result block with f32 totals, no block headers and
// no VOL file.
namespace olddat {

// The kinds of the slots of the current 600-byte data block from 8: the
// u32 counts of the six triples and the four accumulation blocks, the
// rest doubles.
bool IsCountSlot(size_t at)
{
    return (at >= 104 && at < 248 && (at - 104) % 24 == 16) || (at >= 248 && at < 568 && (at - 248) % 80 == 32);
}

float OldFloat(size_t slot) { return 1.5f + static_cast<float>(slot) * 0.25f; }
uint32_t OldCount(size_t slot) { return 1000u + static_cast<uint32_t>(slot); }

// Fields of the 408-byte result block read from the older 336-byte one:
// {current offset, older offset, f32 widened to a double}.
struct ResultField {
    size_t at, old;
    bool widened;
};
constexpr ResultField kResultFields[] = {
    {0, 0, false},    {4, 4, false},    {16, 12, true},   {24, 16, true},   {32, 20, true},   {40, 24, true},
    {52, 32, false},  {56, 36, false},  {312, 288, true}, {320, 292, true}, {328, 296, true}, {336, 300, true},
    {344, 304, true}, {352, 308, true}, {360, 312, true}, {368, 316, true}, {376, 320, true}, {384, 324, true},
    {392, 328, true}, {400, 332, true},
};

std::string File(uint16_t version)
{
    FileBytes f;
    f.Header(kSuAga7AppType, version);
    // The turbine run's older state: running input sum and volume (words
    // 7 and 8); its older calc block: the heating value (word 8).
    std::string state(152, '\0'), calc(356, '\0');
    const float runningInput = 4321.0f, runningVolume = 1234.5f, heatingValue = 1020.5f;
    std::memcpy(state.data() + 28, &runningInput, 4);
    std::memcpy(state.data() + 32, &runningVolume, 4);
    std::memcpy(calc.data() + 32, &heatingValue, 4);
    f.Raw(state.data(), state.size()).Raw(calc.data(), calc.size());
    // The data block: the six flag bytes, two padding bytes, then one
    // 4-byte slot per 8-byte slot.
    for (uint8_t i = 0; i < 8; ++i)
        f.U8(i < 6 ? static_cast<uint8_t>(i + 1) : 0);
    for (size_t at = 8, slot = 0; at < 600; at += 8, ++slot) {
        if (IsCountSlot(at))
            f.U32(OldCount(slot));
        else
            f.F32(OldFloat(slot));
    }
    // The result block: distinct f32 everywhere, the bytes at 8, 28 and 40.
    std::string res(336, '\0');
    for (size_t at = 0; at < res.size(); at += 4) {
        const float v = 7.0f + static_cast<float>(at);
        std::memcpy(res.data() + at, &v, 4);
    }
    res[8] = 1, res[9] = res[10] = res[11] = 0;
    res[28] = 1, res[29] = res[30] = res[31] = 0;
    res[40] = 1, res[41] = res[42] = res[43] = 0;
    f.Raw(res.data(), res.size());
    return f.bytes;
}

float OldResult(size_t old) { return 7.0f + static_cast<float>(old); }

}  // namespace olddat

TEST_F(SuAga7RunTest, OlderDataFilesKeepEveryTotal)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    Save();
    const std::string dir = std::string("/qxData") + ToSlash(Su()->GetAppDir());
    const std::string whole = olddat::File(2);
    ASSERT_EQ(whole.size(), 3u + 152 + 356 + 304 + 336);
    CsuAga7App& run = *Su();
    const auto blocks = [&run] {
        AppLockHold lock(&run);
        std::vector<uint8_t> b(run.Data(), run.Data() + kSuAga7DataSize);
        b.insert(b.end(), run.Results(), run.Results() + kSuAga7ResultSize);
        const auto* pulse = reinterpret_cast<const uint8_t*>(&run.PulseState());
        const auto* calc = reinterpret_cast<const uint8_t*>(&run.CalcBlock());
        b.insert(b.end(), pulse, pulse + sizeof(Aga7State));
        b.insert(b.end(), calc, calc + sizeof(Aga7CalcBlock));
        return b;
    };
    const std::vector<uint8_t> before = blocks();
    // Refused files first: every block stays as it was.
    const struct {
        const char* name;
        std::string file;
        bool taken;
    } cases[] = {
        {"one byte short", whole.substr(0, whole.size() - 1), false},
        {"without its result block", whole.substr(0, whole.size() - 336), false},
        {"header only", whole.substr(0, 3), false},
        {"header version 0", olddat::File(0), true},
        {"header version 2", whole, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(dir + "/SUAGA7.DAT", c.file);
        {
            AppLockHold lock(&run);
            EXPECT_EQ(run.ReadClassData(), c.taken);
        }
        if (!c.taken) {
            EXPECT_EQ(blocks(), before);
            continue;
        }
        // The month totals and their copies, today's, yesterday's and the
        // period mass, yesterday's energy and mass, the last period's.
        const struct {
            uint16_t index;
            float old;
        } registers[] = {
            {20, olddat::OldFloat(70)}, {21, olddat::OldFloat(71)}, {22, olddat::OldFloat(72)},
            {23, olddat::OldFloat(73)}, {7, olddat::OldResult(308)}, {8, olddat::OldResult(312)},
            {9, olddat::OldResult(304)}, {18, olddat::OldResult(292)}, {19, olddat::OldResult(296)},
            {0, olddat::OldResult(24)}, {1, olddat::OldResult(20)}, {2, olddat::OldResult(0)},
            {4, olddat::OldResult(32)},
        };
        for (const auto& r : registers) {
            SCOPED_TRACE(r.index);
            EXPECT_EQ(Reg<float>(36, r.index), r.old);
        }
        AppLockHold lock(&run);
        const std::vector<uint8_t> data(run.Data(), run.Data() + kSuAga7DataSize);
        const std::vector<uint8_t> res(run.Results(), run.Results() + kSuAga7ResultSize);
        EXPECT_EQ(run.PulseState().runningVolume, 1234.5);
        EXPECT_EQ(run.CalcBlock().heatingValue, 1020.5);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(data[i], static_cast<uint8_t>(i + 1));
        // Every slot: the accumulation triples, the log-period and day
        // blocks with their previous copies, the month totals.
        for (size_t at = 8, slot = 0; at < kSuAga7DataSize; at += 8, ++slot) {
            SCOPED_TRACE(at);
            if (olddat::IsCountSlot(at)) {
                EXPECT_EQ(Field<uint32_t>(data, at), olddat::OldCount(slot));
            } else {
                EXPECT_EQ(Field<double>(data, at), static_cast<double>(olddat::OldFloat(slot)));
            }
        }
        for (const auto& f : olddat::kResultFields) {
            SCOPED_TRACE(f.at);
            if (f.widened) {
                EXPECT_EQ(Field<double>(res, f.at), static_cast<double>(olddat::OldResult(f.old)));
            } else {
                EXPECT_EQ(Field<float>(res, f.at), olddat::OldResult(f.old));
            }
        }
        EXPECT_EQ(res[suaga7res::kHvBasisUsed], 1);
    }
    // A start takes the older file and saves it in the current layout,
    // which reads back the same.
    root.write(dir + "/SUAGA7.DAT", whole);
    Restart();
    ASSERT_NE(Su(), nullptr);
    EXPECT_EQ(Reg<float>(36, 20), olddat::OldFloat(70));
    EXPECT_EQ(Reg<float>(36, 7), olddat::OldResult(308));
    Save();
    EXPECT_EQ(AppFile("SUAGA7.DAT").size(), 3u + 4 + 296 + 7 + 600);
    EXPECT_EQ(AppFile("SUAGA7.VOL").size(), 3u + 4 + 864 + 7 + 408);
    {
        AppLockHold lock(Su());
        std::memset(Su()->Data(), 0, kSuAga7DataSize);
        std::memset(Su()->Results(), 0, kSuAga7ResultSize);
        EXPECT_TRUE(Su()->ReadClassData());
    }
    EXPECT_EQ(Reg<float>(36, 20), olddat::OldFloat(70));
    EXPECT_EQ(Reg<float>(36, 7), olddat::OldResult(308));
}

// A totals reset (0.1) clears the first month mass total and its copy
// (36.20, 36.22); the second pair runs on.
TEST_F(SuAga7RunTest, TotalsResetClearsTheFirstMonthMassAndItsCopy)
{
    const uint32_t hour = At(3, 10, 24, 1, 0, 0);
    SetClock(hour - 30);
    StartPulseRun(0.0f, 514.73f, 40.0f);
    PassTo(hour);
    const struct {
        const char* name;
        bool reset;
        float after[4];
    } cases[] = {
        {"no reset", false, {11.0f, 12.0f, 13.0f, 14.0f}},
        {"reset", true, {0.0f, 12.0f, 0.0f, 14.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            AppLockHold lock(Su());
            for (int i = 0; i < 4; ++i) {
                const double v = 11.0 + i;
                std::memcpy(Su()->Data() + suaga7data::kMonthMass + 8 * i, &v, 8);
            }
        }
        if (c.reset) {
            ASSERT_EQ(SetReg<uint8_t>(0, 1, 1), 1);
        }
        PassTo(now + 5);
        for (uint16_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Reg<float>(36, static_cast<uint16_t>(20 + i)), c.after[i]);
        }
    }
}

// Inputs from plain registers come in the units of records 55 and 57; the
// fallbacks take the fixed values outside the settings block's limits.
TEST_F(SuAga7RunTest, PlainRegisterInputsAndFallbacks)
{
    SetClock(At(3, 10, 24, 1, 0, 0));
    StartPulseRun(100.0f, 514.73f, 40.0f);
    ASSERT_EQ(SetReg<Register>(4, 0, Register{kHoldSlot, 0, 1}), 4);
    ASSERT_EQ(SetReg<Register>(4, 2, Register{kHoldSlot, 0, 2}), 4);
    ASSERT_EQ(SetReg<uint8_t>(6, 1, 0x12), 1);  // live pressure and temperature
    const struct {
        const char* name;
        uint8_t spIn, sp, tIn, t;
        float pIn, tInValue;
        float p, tF;
        bool fallback;
        float spHigh;
    } cases[] = {
        {"own units", 4, 4, 1, 1, 300.0f, 50.0f, 300.0f, 50.0f, false, 10000.0f},
        {"kPa and degC in", 0, 4, 0, 1, 2000.0f, 20.0f, 2000.0f * PressureUnitFactor(0, 4), 68.0f, false, 10000.0f},
        {"above the fallback limit", 4, 4, 1, 1, 900.0f, 50.0f, 514.73f, 50.0f, true, 800.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const struct {
            uint16_t rec;
            uint8_t code;
        } units[] = {{55, c.spIn}, {2, c.sp}, {57, c.tIn}, {5, c.t}};
        for (const auto& u : units)
            ASSERT_EQ(AppRegisterSet(kSlot, 16, u.rec, &u.code, 1), 1) << u.rec;
        ASSERT_EQ(SetReg<uint8_t>(0, 68, c.fallback ? 1 : 0), 1);
        ASSERT_EQ(AppRegisterSetFloat(kSlot, 36, 12, c.spHigh), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, c.pIn), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, c.tInValue), 4);
        Pass();
        AppLockHold lock(Su());
        const TubeState& st = Su()->State();
        EXPECT_NEAR(st.pressureUsed, c.p, 1e-4f * c.p);
        EXPECT_NEAR(st.temperatureUsed, c.tF, 1e-4f);
        EXPECT_EQ((st.inputFaults & 0x40) != 0, c.fallback);
    }
}

}  // namespace
