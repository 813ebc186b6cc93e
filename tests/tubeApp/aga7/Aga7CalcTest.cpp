// The measurement of the turbine meter run on the fake clock: a Holding
// Registers app in slot 9 gives the flow input, the cycle runs directly.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../flowcalc/GasReference.h"
#include "Aga7Fixture.h"
#include "commApp/HoldApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "flowcalc/gasProps/CAGA8.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace {

using namespace qx::aga7test;
using qx::tubetest::At;

constexpr uint8_t kHoldSlot = 9;

double Rel(double a, double b) { return std::fabs(a - b) / std::fmax(std::fabs(b), 1e-30); }

template <typename T>
T Field(const std::vector<uint8_t>& b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

class Aga7CalcTest : public Aga7Test {
public:
    void SetUp() override
    {
        Aga7Test::SetUp();
        RegisterAppClass(10, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new CholdApp(slot, row, options);
        });
    }
    void TearDown() override
    {
        Aga7Test::TearDown();
        RegisterAppClass(10, nullptr);
    }
    void BeforeStartupComplete() override
    {
        Aga7Test::BeforeStartupComplete();
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
    }
    void StartHolding()
    {
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
    }
    static void SetInput(float v, uint16_t index = 0)
    {
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, index, v), 4);
    }
    // The run counting pulses of 9.0.0 at the conditions of the AGA-7 check:
    // K 10 pulses per cubic foot, 514.73 psia and 40 degF fixed, base
    // 14.73 psia and 60 degF, Fp and Ft on, no supercompressibility.
    void StartPulseRun(float pulses = 100.0f)
    {
        StartRun();
        ASSERT_NE(Run(), nullptr);
        StartHolding();
        SetInput(pulses);
        ASSERT_EQ(SetReg<Register>(4, 3, Register{kHoldSlot, 0, 0}), 4);
        ASSERT_EQ(SetReg<float>(7, 3, 10.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 6, 1), 1);
        ASSERT_EQ(SetReg<float>(7, 5, 514.73f), 4);
        ASSERT_EQ(SetReg<float>(3, 4, 40.0f), 4);
        ASSERT_EQ(SetReg<float>(7, 15, 14.73f), 4);
        ASSERT_EQ(SetReg<float>(7, 16, 60.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 0, 3), 1);
        ASSERT_EQ(SetReg<uint8_t>(6, 1, 0), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 42, 0), 1);
    }
    // n cycles one second apart. With drain the record queues go into the
    // logs (every ten minutes: they hold far more than that); else the
    // record queues are emptied and the events stay queued.
    void Pass(int n = 1, bool drain = false)
    {
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            Caga7App* r = Run();
            if (r == nullptr)
                continue;
            if (drain) {
                if (now % 600 == 0)
                    DrainRecordQueues(*r);
            } else {
                AppLockHold lock(r);
                r->LogPeriodQueue().Clear();
                r->DailyQueue().Clear();
            }
        }
    }
    void PassTo(uint32_t t)
    {
        while (now < t)
            Pass(1, true);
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
    // The last closed integration period's uncorrected volume and status.
    double LastVolume()
    {
        AppLockHold lock(Run());
        return Run()->PulseState().volume;
    }
    uint16_t LastStatus()
    {
        AppLockHold lock(Run());
        return Run()->PulseState().status;
    }
    template <typename F>
    void WithRun(F f)
    {
        AppLockHold lock(Run());
        f(*Run());
    }
    // The class configuration as a prepared AGA7.CFG gives it at the next start.
    void RestartWithClassConfig(const std::function<void(Aga7Config&)>& edit)
    {
        Save();
        Stop();
        const std::string path = DirPath("AGA7.CFG");
        std::string file = root.read(path);
        ASSERT_EQ(file.size(), 7u + sizeof(Aga7Config));
        Aga7Config c;
        std::memcpy(&c, file.data() + 7, sizeof c);
        edit(c);
        std::memcpy(file.data() + 7, &c, sizeof c);
        root.write(path, file);
        Start(0);
        ASSERT_NE(Run(), nullptr);
        StartHolding();
    }
};

// ---- The base volume equation ------------------------------------------------------------------------

TEST_F(Aga7CalcTest, FixedConditionsGiveTheAga7BaseVolumeOverADay)
{
    const uint32_t day = At(3, 10, 24, 0, 0, 0);
    SetClock(day - 30);
    StartPulseRun();
    Caga7App* run = Run();
    PassTo(day);
    const uint16_t firstHour = run->State().logPeriodSequence;
    const uint16_t theDay = run->State().dailySequence;
    PassTo(day + 86401);

    // Vb = Vf (Pf/Pb)(Tb/Tf) with Zb/Zf = 1: 100 pulses / 10 per cubic
    // foot each second.
    EXPECT_LT(Rel(Reg<float>(7, 19), 36.343028), 1e-6);
    EXPECT_LT(Rel(Reg<float>(7, 10), 36000.0), 1e-6);
    EXPECT_LT(Rel(Reg<float>(7, 6), 1308349.0), 1e-6);
    EXPECT_FLOAT_EQ(Reg<float>(7, 39), 1.0f);
    EXPECT_LT(Rel(Reg<float>(7, 40), 514.73 / 14.73), 1e-6);
    EXPECT_LT(Rel(Reg<float>(7, 41), 519.67 / 499.67), 1e-6);

    double corrected = 0.0, uncorrected = 0.0;
    for (uint16_t h = 0; h < 24; ++h) {
        SCOPED_TRACE(h);
        const std::vector<uint8_t> lpr = Record(85, static_cast<uint16_t>(firstHour + h));
        ASSERT_EQ(lpr.size(), 38u);
        EXPECT_EQ(Field<uint32_t>(lpr, 0), day + h * 3600u);
        EXPECT_EQ(Field<uint16_t>(lpr, 30), 3600);
        EXPECT_LT(Rel(Field<float>(lpr, 22), 1308.349), 2e-6);
        EXPECT_LT(Rel(Field<float>(lpr, 18), 36.0), 2e-6);
        EXPECT_FLOAT_EQ(Field<float>(lpr, 6), 360000.0f);  // pulses
        corrected += Field<float>(lpr, 22);
        uncorrected += Field<float>(lpr, 18);
    }
    const std::vector<uint8_t> daily = Record(84, theDay);
    ASSERT_EQ(daily.size(), 101u);
    EXPECT_EQ(Field<uint32_t>(daily, 0), day);
    EXPECT_LT(Rel(Field<float>(daily, 17), corrected), 2e-6);
    EXPECT_LT(Rel(Field<float>(daily, 13), uncorrected), 2e-6);
    EXPECT_LT(Rel(Field<float>(daily, 13), 864.0), 2e-6);
    EXPECT_FLOAT_EQ(Field<float>(daily, 64), 100.0f);  // pulses of one integration period
    EXPECT_FLOAT_EQ(Field<float>(daily, 68), 100.0f);
}

TEST_F(Aga7CalcTest, DetailSupercompressibilityFollowsTheNistCheckPoint)
{
    StartPulseRun();
    // The AGA Report No. 8 check gas at 400 K and 50 MPa, Z method 12.
    const float percent[21] = {2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f,
                               0.05f, 0.215f, 0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f};
    for (uint16_t i = 0; i < 21; ++i)
        ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), percent[i]), 4);
    const float tempF = 400.0f * 1.8f - 459.67f, psia = 50000.0f / 6.894757f;
    ASSERT_EQ(SetReg<float>(7, 5, psia), 4);
    ASSERT_EQ(SetReg<float>(3, 4, tempF), 4);
    ASSERT_EQ(SetReg<uint8_t>(0, 12, 12), 1);
    ASSERT_EQ(SetReg<uint8_t>(6, 0, 7), 1);
    WithRun([](Caga7App& r) { r.State().recalcRequest = 1; });
    Pass(3);
    // Zb by the detail class at base conditions (the truncated virial above
    // 50 % methane), Zf as NIST's AGA8 DETAIL code gives it.
    GasAnalysis a{};
    std::memcpy(a.item, percent, sizeof a.item);
    Aga8DetailProps p{};
    ASSERT_EQ(CAGA8::CalcBase(a, p, 60.0f, 14.73f), 0);
    const double s = Reg<float>(7, 39);
    EXPECT_LT(Rel(s, p.Zb / 1.173801364147326), 2e-5);
    const double c = (static_cast<double>(psia) / 14.73) * (519.67 / (tempF + 459.67)) * s;
    EXPECT_LT(Rel(Reg<float>(7, 19), c), 1e-5);
    EXPECT_LT(Rel(Reg<float>(7, 6), 36000.0 * c), 1e-5);

    // A method this run cannot calculate: error 115 and s = 1.
    ASSERT_EQ(SetReg<uint8_t>(0, 12, 13), 1);
    WithRun([](Caga7App& r) { r.State().recalcRequest = 1; });
    Pass(2);
    EXPECT_FLOAT_EQ(Reg<float>(7, 39), 1.0f);
    WithRun([](Caga7App& r) { EXPECT_TRUE(r.IsCalcErrorSet(kCalcErrInvalidZMethod)); });

    // GERG-2008 without a usable composition: no state's Z is taken, s = 1.
    ASSERT_EQ(SetReg<uint8_t>(0, 12, 17), 1);
    WithRun([](Caga7App& r) {
        r.Config().analysis.item[kGasCH4] = std::nanf("");
        r.State().recalcRequest = 1;
    });
    Pass(2);
    EXPECT_FLOAT_EQ(Reg<float>(7, 39), 1.0f);
    EXPECT_LT(Rel(Reg<float>(7, 6), 36000.0 * (static_cast<double>(psia) / 14.73) * (519.67 / (tempF + 459.67))), 1e-5);
    WithRun([](Caga7App& r) {
        EXPECT_TRUE(r.IsCalcErrorSet(kCalcErrCompressibility));
        EXPECT_TRUE(r.IsCalcErrorSet(kCalcErrGergNoConvergenceBase));
    });
}

// A Z method on the full analysis bills on the gas it calculates: the base
// density, the mass rate and the base volume rate against the
// double-precision equations of state, 3.20 at its cold default or not; the
// flowing density is P M / (Zf R T), 78.19 GERG-2008's speed of sound.
TEST_F(Aga7CalcTest, TheFullAnalysisMethodsBillOnTheirOwnGas)
{
    StartPulseRun();
    const GasAnalysis gas = {{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f,
                              0.215f, 0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};
    for (uint16_t i = 0; i < 21; ++i)
        ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), gas.item[i]), 4);
    ASSERT_EQ(SetReg<uint8_t>(6, 0, 7), 1);   // Fp, Ft and the supercompressibility
    ASSERT_EQ(SetReg<uint8_t>(77, 20, 1), 1);  // the speed of sound of 78.19
    EXPECT_FLOAT_EQ(Reg<float>(3, 20), 0.6f);
    struct Case {
        uint8_t zMethod;
        float entered;   // 0: the cold default
    };
    for (const Case& c : {Case{12, 0.0f}, Case{17, 0.0f}, Case{17, 0.75f}}) {
        SCOPED_TRACE(testing::Message() << "Z method " << int{c.zMethod} << ", 3.20 " << c.entered);
        if (c.entered > 0.0f) {
            ASSERT_EQ(SetReg<float>(3, 20, c.entered), 4);
        }
        if (Reg<uint8_t>(0, 12) != c.zMethod) {
            ASSERT_EQ(SetReg<uint8_t>(0, 12, c.zMethod), 1);
        }
        WithRun([](Caga7App& r) { r.State().recalcRequest = 1; });
        Pass(3 * Reg<uint16_t>(1, 6) + 2);
        const qx::gasref::RefGasState ref = qx::gasref::Reference(c.zMethod, gas, 60.0, 14.73, 40.0, 514.73);
        const double qb = 36000.0 * (514.73 / 14.73) * (519.67 / 499.67) * ref.Zb / ref.Zf;
        EXPECT_LT(Rel(Reg<float>(7, 50), ref.rhoB), 5e-6) << "base density";
        EXPECT_LT(Rel(Reg<float>(7, 6), qb), 5e-6) << "Qb";
        EXPECT_LT(Rel(Reg<float>(7, 52), qb * ref.rhoB), 5e-6) << "mass rate";
        EXPECT_LT(Rel(Reg<float>(7, 43), qx::gasref::RelDensityOf(ref.rhoB, 0.99959)), 5e-6) << "relative density";
        EXPECT_LT(Rel(Reg<float>(7, 51), qx::gasref::FlowingDensity(514.73, 40.0, ref.molarMass, ref.Zf)), 5e-6)
            << "flowing density";
        if (c.zMethod == 17) {
            EXPECT_LT(Rel(Reg<float>(78, 19), ref.speedOfSound * 3.28084), 1e-5) << "speed of sound, ft/s";
        }
    }
}

TEST_F(Aga7CalcTest, EachCalcPeriodFeedsTheStatistics)
{
    StartPulseRun();
    Pass(3);
    WithRun([](Caga7App& r) {
        TubeStatistics* st = r.Statistics();
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->Block().logPeriodFlow, 1u);
        uint8_t select[44] = {};
        select[0] = select[3] = 1;
        float out[28] = {};
        st->GetLogPeriodAverages(out, 28, select, 0);
        EXPECT_FLOAT_EQ(out[0], r.CalcBlock().analysis[23]);  // the heating value item
        EXPECT_FLOAT_EQ(out[3], r.CalcBlock().analysis[0]);   // nitrogen
    });
    // Weighted by the corrected volume of each period.
    double before = 0.0, after = 0.0;
    WithRun([&](Caga7App& r) { before = r.Statistics()->Block().logPeriodFlowWeighted[0].GetWeight(); });
    Pass(1);
    WithRun([&](Caga7App& r) { after = r.Statistics()->Block().logPeriodFlowWeighted[0].GetWeight(); });
    EXPECT_LT(Rel(after - before, 1308349.0 / 3600.0), 1e-5);
}

// In approval mode the tails of the records hold the approval change
// record, which carries the statistics' averages the pending bytes select.
TEST_F(Aga7CalcTest, TheApprovalRecordsCarryTheSelectedAverages)
{
    StartPulseRun();
    Pass(3);
    const struct {
        bool day;
        uint8_t pendingMode;
    } cases[] = {{false, 1}, {true, 1}, {false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "day " << c.day << " pending " << int(c.pendingMode));
        WithRun([&](Caga7App& r) {
            uint8_t* cfg = reinterpret_cast<uint8_t*>(&r.Config());
            cfg[kCfgApprovalMode] = 1;
            cfg[kCfgPendingMode] = c.pendingMode;
            cfg[kCfgByte0113] = 0;
            std::memset(cfg + kCfgPendingBytes, 0, kCfgPendingByteCount);
            cfg[kCfgPendingBytes + 0] = 1;   // heating value
            cfg[kCfgPendingBytes + 3] = 1;   // nitrogen
            cfg[kCfgPendingBytes + 9] = 1;
            r.ApplyRecordSizes();
            std::vector<uint8_t> rec(c.day ? r.DailyRecordSize() : r.LogPeriodRecordSize(), 0xAA);
            ASSERT_EQ(rec.size(), c.day ? 252u : 189u);
            const uint32_t at = c.day ? 101 : 38;
            if (c.day)
                r.FillDailyRecord(rec.data(), false);
            else
                r.FillLogPeriodRecord(rec.data());
            // The image: code, saved name, value 0, then the packed bits
            // and the averages when the pending mode is on.
            std::vector<uint8_t> want(151, 0);
            const uint16_t code = c.day ? 5001 : 4001;
            std::memcpy(&want[1], &code, 2);
            std::memcpy(&want[3], r.State().savedName, 11);
            if (c.pendingMode != 0) {
                want[18] = 0x09;
                want[19] = 0x02;
                uint8_t select[44] = {};
                select[0] = select[3] = select[9] = 1;
                float avg[28] = {};
                if (c.day)
                    r.Statistics()->GetDayAverages(avg, 28, select, 0);
                else
                    r.Statistics()->GetLogPeriodAverages(avg, 28, select, 0);
                EXPECT_FLOAT_EQ(avg[0], r.CalcBlock().analysis[23]);
                EXPECT_FLOAT_EQ(avg[3], r.CalcBlock().analysis[0]);
                std::memcpy(&want[23], avg, sizeof avg);
            }
            want[0] = CalcCheckByte(want.data() + 1, 150);
            EXPECT_EQ(std::vector<uint8_t>(rec.begin() + at, rec.begin() + at + 151), want);
            cfg[kCfgApprovalMode] = 0;
            cfg[kCfgPendingMode] = 0;
            r.ApplyRecordSizes();
        });
    }
}

// With the extended records the tails hold the input sum per second of
// the last log period or day instead (and no approval change record).
TEST_F(Aga7CalcTest, ExtendedRecordsCarryTheInputSumPerSecond)
{
    StartPulseRun();
    Pass(3);
    const struct {
        bool day;
        uint32_t flowing;
        float want;
    } cases[] = {{false, 3600, 100.0f}, {false, 0, 0.0f}, {true, 86400, 50.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "day " << c.day << " flowing " << c.flowing);
        WithRun([&](Caga7App& r) {
            uint8_t* cfg = reinterpret_cast<uint8_t*>(&r.Config());
            cfg[kCfgApprovalMode] = 1;
            r.Config().extendedRecords = 1;
            r.ApplyRecordSizes();
            TubeState& st = r.State();
            Aga7LongStats l;
            std::memcpy(&l, c.day ? static_cast<void*>(&st.day) : static_cast<void*>(&st.prevLogPeriod), sizeof l);
            l.flowingSeconds = c.flowing;
            l.inputSum = c.day ? 86400.0 * 50.0 : 3600.0 * 100.0;
            std::memcpy(c.day ? static_cast<void*>(&st.day) : static_cast<void*>(&st.prevLogPeriod), &l, sizeof l);
            std::memcpy(&st.prevDay, &l, sizeof l);
            st.lastLogPeriodCycles = 3600;
            st.lastDayCycles = 86400;
            st.dayCycles = 86400;
            std::vector<uint8_t> rec(c.day ? r.DailyRecordSize() : r.LogPeriodRecordSize(), 0);
            if (c.day)
                r.FillDailyRecord(rec.data(), false);
            else
                r.FillLogPeriodRecord(rec.data());
            float v = -1.0f;
            std::memcpy(&v, rec.data() + (c.day ? 117 : 54), sizeof v);
            EXPECT_FLOAT_EQ(v, c.want);
            uint16_t code = 0;
            std::memcpy(&code, rec.data() + (c.day ? 102 : 39), sizeof code);
            EXPECT_NE(code, c.day ? 5001 : 4001);
            cfg[kCfgApprovalMode] = 0;
            r.Config().extendedRecords = 0;
            r.ApplyRecordSizes();
        });
    }
}

// In approval mode each calc period rolls the totals that reached their
// roll-over value over (one event each); below it, or outside approval
// mode, they stay.
TEST_F(Aga7CalcTest, ApprovalTotalsRollOverAtTheirLimits)
{
    StartPulseRun();
    Pass(3);
    constexpr uint32_t kResults = offsetof(TubeState, results);
    const struct {
        const char* name;
        uint32_t stateOffset;
        uint16_t event;
        bool direct;  // the calc period sets this one anew: the base's step alone
    } totals[] = {
        {"42.23", kResults + offsetof(CalcResultsBlock, uncorrectedVolume), 904, true},
        {"42.26", kResults + offsetof(CalcResultsBlock, value576), 907, false},
        {"42.25", offsetof(TubeState, dayExtensionTotal), 906, false},
        {"uncorrected thousands", kAga7ResUncorrectedThousands, 905, false},
    };
    const struct {
        uint8_t approval;
        double start;
        bool rolls;
    } cases[] = {{1, 1.0e12 + 5.0, true}, {1, 1.0e12 - 1.0e6, false}, {0, 1.0e12 + 5.0, false}};
    for (const auto& t : totals) {
        for (const auto& c : cases) {
            if (t.direct && c.approval == 0)
                continue;
            SCOPED_TRACE(testing::Message() << t.name << " approval " << int(c.approval) << " start " << c.start);
            WithRun([&](Caga7App& r) {
                r.Config().later[kCfgApprovalMode - 552] = c.approval;
                std::memcpy(reinterpret_cast<uint8_t*>(&r.State()) + t.stateOffset, &c.start, sizeof c.start);
            });
            Codes();
            if (t.direct)
                WithRun([](Caga7App& r) { r.RollOverTotals(); });
            else
                Pass(1);
            double after = 0.0;
            WithRun([&](Caga7App& r) {
                std::memcpy(&after, reinterpret_cast<const uint8_t*>(&r.State()) + t.stateOffset, sizeof after);
                r.Config().later[kCfgApprovalMode - 552] = 0;
                const double zero = 0.0;
                std::memcpy(reinterpret_cast<uint8_t*>(&r.State()) + t.stateOffset, &zero, sizeof zero);
            });
            if (c.rolls)
                EXPECT_LT(after, 1.0e6);
            else
                EXPECT_GT(after, 1.0e11);
            EXPECT_EQ(Count(Codes(), t.event), c.rolls ? 1 : 0);
        }
    }
    // A roll-over value of 0 leaves every total and the event log alone
    // (it would "roll" each period).
    Codes();
    WithRun([](Caga7App& r) {
        r.SetRollOverLimits(0.0);
        const double v = 5.0;
        std::memcpy(reinterpret_cast<uint8_t*>(&r.State()) + offsetof(TubeState, dayExtensionTotal), &v, sizeof v);
        r.RollOverTotals();
        double after = 0.0;
        std::memcpy(&after, reinterpret_cast<const uint8_t*>(&r.State()) + offsetof(TubeState, dayExtensionTotal),
                    sizeof after);
        EXPECT_EQ(after, 5.0);
        r.SetRollOverLimits(CtubeApp::kRollOverDefault);
    });
    const std::vector<uint16_t> codes = Codes();
    EXPECT_EQ(Count(codes, 904) + Count(codes, 906) + Count(codes, 907), 0);
}

// Register 3.73 is the energy rate; the volume pulses of the digital
// outputs follow the corrected rate.
TEST_F(Aga7CalcTest, TheEnergyRateAndTheOutputRateAreApart)
{
    StartPulseRun();
    ASSERT_EQ(SetReg<float>(3, 19, 1020.0f), 4);  // heating value
    Pass(4);
    const double corrected = Reg<float>(7, 6);
    ASSERT_LT(Rel(corrected, 1308349.0), 1e-6);
    EXPECT_LT(Rel(Reg<float>(3, 73), corrected * 1020.0 * 0.001), 1e-6);
    WithRun([&](Caga7App& r) {
        EXPECT_LT(Rel(r.OutputRate(), corrected), 1e-6);
        TubeOutputConfig& oc = r.Config().output[0];
        oc.options = 0x80;
        oc.volumePerPulse = 1.0e9f;
        r.State().output[0].accumulatedVolume = 0.0f;
        r.UpdateOutputTimer(0);
        EXPECT_FLOAT_EQ(r.State().output[0].accumulatedVolume, static_cast<float>(corrected) * 2.77778e-7f);
        oc.options = 0;
    });
}

// ---- Edge cases of the measurement -----------------------------------------------------------------------

TEST_F(Aga7CalcTest, PulseAndCalcEdgeCases)
{
    StartPulseRun();
    struct Case {
        const char* name;
        std::function<void(Aga7CalcTest&)> setup;
        std::function<void(Aga7CalcTest&)> check;
        int passes = 61;
    };
    // The cut-off decides in approval mode (set here directly: it cannot be
    // switched on while its companions are inert).
    const auto approval = [](Aga7CalcTest& t, uint8_t on) {
        t.WithRun([on](Caga7App& r) { r.Config().later[kCfgApprovalMode - 552] = on; });
    };
    // The K-factor table (60, 1.0), (120, 2.0) in a mode, with flag D.
    const auto table = [](Aga7CalcTest& t, uint8_t mode, float frequency) {
        t.WithRun([mode](Caga7App& r) {
            Aga7Config& k = r.ClassConfig();
            k.tableEnable = 1;
            k.kInvert = 0;
            k.kMode = mode;
            k.kPoints = 2;
            k.kTable[0] = {60.0f, 1.0f};
            k.kTable[1] = {120.0f, 2.0f};
            r.PulseState().editPending = 0;
            r.FeatureFlags().d = 1;
        });
        SetInput(frequency);
    };
    const auto tableK = [](Aga7CalcTest& t, float frequency, float k) {
        EXPECT_NEAR(t.LastVolume(), k * frequency, 1e-4);
        t.WithRun([k](Caga7App& r) { EXPECT_FLOAT_EQ(r.PulseState().lookupKFactor, k); });
    };
    const Case cases[] = {
        {"K 2 in pulses per cubic foot",
         [](Aga7CalcTest&) {
             ASSERT_EQ(SetReg<float>(7, 3, 2.0f), 4);
             ASSERT_EQ(SetReg<uint8_t>(6, 6, 1), 1);
         },
         [](Aga7CalcTest& t) { EXPECT_DOUBLE_EQ(t.LastVolume(), 50.0); }},
        {"K 2 in cubic feet per pulse",
         [](Aga7CalcTest&) {
             ASSERT_EQ(SetReg<float>(7, 3, 2.0f), 4);
             ASSERT_EQ(SetReg<uint8_t>(6, 6, 0), 1);
         },
         [](Aga7CalcTest& t) { EXPECT_DOUBLE_EQ(t.LastVolume(), 200.0); }},
        {"high flag at 30 of 60 seconds",
         [](Aga7CalcTest& t) {
             ASSERT_EQ(SetReg<float>(7, 3, 1.0f), 4);
             ASSERT_EQ(SetReg<uint8_t>(6, 6, 0), 1);
             // 30 seconds of a 60-second rate period close with the calc period.
             t.WithRun([](Caga7App& r) {
                 r.ClassConfig().ratePeriod = 60;
                 r.ClassConfig().highVolumeLimit = 100.0f;
                 r.Config().calcPeriod = 30;
             });
             SetInput(1.7f);  // 51 cubic feet in 30 s, above 50
         },
         [](Aga7CalcTest& t) {
             EXPECT_NEAR(t.LastVolume(), 51.0, 1e-4);
             EXPECT_NE(t.LastStatus() & 0x2, 0);
         }},
        {"base pressure 0 calculates with 14.73",
         [](Aga7CalcTest& t) {
             t.WithRun([](Caga7App& r) {
                 r.ClassConfig().ratePeriod = 1;
                 r.Config().calcPeriod = 1;
             });
             SetInput(100.0f);
             ASSERT_EQ(SetReg<float>(7, 3, 10.0f), 4);
             ASSERT_EQ(SetReg<uint8_t>(6, 6, 1), 1);
             t.WithRun([](Caga7App& r) { r.Config().calc.basePressure = 0.0f; });
         },
         [](Aga7CalcTest& t) {
             EXPECT_LT(Rel(Reg<float>(7, 19), 36.343028), 1e-6);
             t.WithRun([](Caga7App& r) { EXPECT_TRUE(r.IsCalcErrorSet(kCalcErrPressureBaseZero)); });
         }},
        {"no flowing second shows the all-seconds pressure",
         [](Aga7CalcTest&) {
             ASSERT_EQ(SetReg<float>(7, 15, 14.73f), 4);
             SetInput(0.0f);
         },
         [](Aga7CalcTest&) {
             EXPECT_FLOAT_EQ(Reg<float>(7, 38), 0.0f);
             EXPECT_FLOAT_EQ(Reg<float>(7, 36), 514.73f);
             EXPECT_FLOAT_EQ(Reg<float>(7, 6), 0.0f);
         }},
        {"a pulse count equal to the cut-off is no flow",
         [&](Aga7CalcTest& t) {
             ASSERT_EQ(SetReg<float>(7, 68, 100.0f), 4);
             approval(t, 1);
             SetInput(100.0f);
         },
         [](Aga7CalcTest& t) {
             EXPECT_NE(t.LastStatus() & 0x8, 0);
             EXPECT_DOUBLE_EQ(t.LastVolume(), 0.0);
         },
         3},
        {"a pulse count above the cut-off flows", [](Aga7CalcTest&) { SetInput(101.0f); },
         [&](Aga7CalcTest& t) {
             EXPECT_EQ(t.LastStatus() & 0x8, 0);
             EXPECT_NEAR(t.LastVolume(), 10.1, 1e-5);
             approval(t, 0);
             ASSERT_EQ(SetReg<float>(7, 68, 0.0f), 4);
         },
         3},
        {"K table linear: 90 gives 1.5", [&](Aga7CalcTest& t) { table(t, 2, 90.0f); },
         [&](Aga7CalcTest& t) { tableK(t, 90.0f, 1.5f); }, 3},
        {"K table nearest: 90 gives 1.0", [&](Aga7CalcTest& t) { table(t, 1, 90.0f); },
         [&](Aga7CalcTest& t) { tableK(t, 90.0f, 1.0f); }, 3},
        {"K table nearest: 91 gives 2.0", [&](Aga7CalcTest& t) { table(t, 1, 91.0f); },
         [&](Aga7CalcTest& t) { tableK(t, 91.0f, 2.0f); }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*this);
        Pass(c.passes);
        c.check(*this);
    }
}

// ---- Rate and accumulator inputs -------------------------------------------------------------------------

TEST_F(Aga7CalcTest, ARateInputPerHourAndPerDay)
{
    StartPulseRun();
    // 6.7 takes no write outside approval mode.
    EXPECT_EQ(SetReg<uint8_t>(6, 7, 2), 0);
    RestartWithClassConfig([](Aga7Config& c) {
        c.flowInputType = 2;
        c.rateInput = Register{kHoldSlot, 0, 1};
        c.rateUnit = 0;
        c.rateTimeBase = 0;
        c.ratePeriod = 1;
    });
    SetInput(3600.0f, 1);
    Pass(3);
    EXPECT_NEAR(LastVolume(), 1.0, 1e-9);
    WithRun([](Caga7App& r) { r.ClassConfig().rateTimeBase = 1; });
    Pass(2);
    EXPECT_NEAR(LastVolume(), 3600.0 / 86400.0, 1e-9);
    // A negative reading keeps the last good one.
    SetInput(-5.0f, 1);
    Pass(1);
    EXPECT_NEAR(LastVolume(), 3600.0 / 86400.0, 1e-9);
}

TEST_F(Aga7CalcTest, AnAccumulatorPrimesCountsAndRefusesToGoBack)
{
    StartPulseRun();
    RestartWithClassConfig([](Aga7Config& c) {
        c.flowInputType = 3;
        c.accumulatorInput = Register{kHoldSlot, 0, 2};
        c.accumulatorUnit = 0;
        c.accumulatorCutoff = 0.0f;
        c.ratePeriod = 1;
    });
    // The meter's whole count at the first reading is no volume.
    SetInput(1.0e6f, 2);
    Pass(1);
    EXPECT_DOUBLE_EQ(LastVolume(), 0.0);
    SetInput(1.0e6f + 50.0f, 2);
    Pass(1);
    EXPECT_DOUBLE_EQ(LastVolume(), 50.0);
    Codes();
    // Backwards: event 898 and nothing added.
    SetInput(1.0e6f + 20.0f, 2);
    Pass(1);
    EXPECT_DOUBLE_EQ(LastVolume(), 0.0);
    EXPECT_EQ(Count(Codes(), 898), 1);
    // A negative reading reuses the last good one.
    SetInput(-1.0f, 2);
    Pass(1);
    EXPECT_DOUBLE_EQ(LastVolume(), 0.0);
    SetInput(1.0e6f + 30.0f, 2);
    Pass(1);
    EXPECT_DOUBLE_EQ(LastVolume(), 10.0);

    // A warm restart keeps counting from the reading before it.
    Save();
    Stop();
    Start(0);
    ASSERT_NE(Run(), nullptr);
    StartHolding();
    SetInput(1.0e6f + 40.0f, 2);
    Pass(1);
    EXPECT_DOUBLE_EQ(LastVolume(), 10.0);

    // Another input is primed anew.
    WithRun([](Caga7App& r) { r.ClassConfig().accumulatorInput = Register{kHoldSlot, 0, 3}; });
    SetInput(5000.0f, 3);
    Pass(1);
    EXPECT_DOUBLE_EQ(LastVolume(), 0.0);
}

TEST_F(Aga7CalcTest, ACalcPeriodWithoutACycleKeepsThePressureShown)
{
    StartPulseRun(0.0f);
    Pass(3);
    const float p = Reg<float>(7, 36);
    EXPECT_FLOAT_EQ(p, 514.73f);
    WithRun([](Caga7App& r) {
        // No cycle counted in the period that closes now.
        r.State().calcPeriodCycles = 0;
        r.EndCalcPeriod();
        r.FinishCalcPeriod();
        EXPECT_TRUE(std::isfinite(r.CalcBlock().flowingPressure));
        EXPECT_TRUE(std::isfinite(r.CalcBlock().flowingTemperature));
    });
    EXPECT_FLOAT_EQ(Reg<float>(7, 36), p);
}

}  // namespace
