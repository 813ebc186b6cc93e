// The NIST-14 meter runs: cold defaults, method changes, class files, the
// one-second queue and its thread, and the flow from NIST-14 properties.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <cstring>
#include <vector>

#include "SuNist14RunFixture.h"
#include "qxCommon/ProcessState.h"
#include "../../flowcalc/gasProps/GasTestGases.h"
#include "flowcalc/gasProps/Gerg2008.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::sunist14test {
namespace {

TEST_F(SuNist14RunTest, ColdDefaultsByType)
{
    const struct {
        uint8_t type;
        uint8_t method;
        const char* name;
        uint32_t methodsHigh;
    } cases[] = {{kSuNist14GasType, kNistGas1992, "SUN14G", 5}, {kSuNist14LiqType, kNistLiquid, "SUN14L", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartRun(c.type);
        CsuNist14App* r = Run();
        EXPECT_EQ(r->ClassName(), c.name);
        EXPECT_EQ(Reg<uint8_t>(0, 9), c.method);
        EXPECT_EQ(Reg<uint8_t>(0, 12), kZNist14);
        EXPECT_EQ(r->State().methodMaskHigh, c.methodsHigh);
        EXPECT_EQ(r->State().methodMask[1], 0x8000);
        const SuNist14Settings s = r->ComposeSettings();
        EXPECT_EQ(s.kPhase, c.type == kSuNist14GasType ? 2 : 1);
        EXPECT_FLOAT_EQ(s.su.plateRefTemp, 68.0f);
        EXPECT_FLOAT_EQ(s.su.pipeRefTemp, 68.0f);
        // Expansion coefficients of the default (per degree F or C) unit.
        const float plate = Reg<float>(3, 14), pipe = Reg<float>(3, 15);
        EXPECT_TRUE((plate == 9.25f && pipe == 6.2f) || (plate == 16.65f && pipe == 11.16f)) << plate << " " << pipe;
        // A method of the other type is refused.
        EXPECT_EQ(SetReg<uint8_t>(0, 9, c.type == kSuNist14GasType ? kNistLiquid : kNistGas1992), 0);
        EXPECT_EQ(SetReg<uint8_t>(0, 9, 2), 0);
        EXPECT_EQ(Reg<uint8_t>(0, 9), c.method);
        StopRun();
    }
}

TEST_F(SuNist14RunTest, MethodChangesMapTheExpansionCoefficients)
{
    StartRun();
    struct Case {
        uint8_t from, to;
        float before, after;
    };
    // By the default coefficient unit: the per-degree-F rows.
    const Case cases[] = {
        {16, 18, 9.25f, 9.25f}, {18, 16, 9.61f, 9.25f}, {18, 16, 7.72f, 7.95f}, {18, 16, 8.89f, 9.25f},
        {16, 18, 12.0f, 12.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " to " << int(c.to) << " with " << c.before);
        Run()->ChangeCalcMethod(Reg<uint8_t>(0, 9), c.from);
        ASSERT_EQ(SetReg<float>(3, 14, c.before), 4);
        ASSERT_EQ(Run()->ChangeCalcMethod(c.from, c.to), 1);
        EXPECT_EQ(Reg<uint8_t>(0, 9), c.to);
        EXPECT_FLOAT_EQ(Reg<float>(3, 14), c.after);
    }
}

TEST_F(SuNist14RunTest, ClassFilesHaveTheirSizesAndReadBack)
{
    StartRun();
    ASSERT_EQ(SetReg<float>(32, 3, 70.5f), 4);
    ASSERT_EQ(SetReg<uint8_t>(31, 3, 1), 1);
    ASSERT_EQ(SetReg<uint8_t>(31, 4, 3), 1);
    Pass(120);
    Run()->SaveFiles();
    EXPECT_EQ(File("CFG").size(), 110u);
    EXPECT_EQ(File("DAT").size(), 742u);
    EXPECT_EQ(File("VOL").size(), 3430u);
    const SuNist14Settings before = Run()->ComposeSettings();
    const double zf = Run()->NistResults().flowing[qx::nist14::Nist14PropertyIndex(3, 1)];
    EXPECT_GT(zf, 0.8);
    ASSERT_TRUE(Run()->ReadClassConfig());
    ASSERT_TRUE(Run()->ReadClassData());
    const SuNist14Settings after = Run()->ComposeSettings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(after.kPhase, 1);
    EXPECT_EQ(after.kOptions, 3);
    EXPECT_EQ(Run()->NistResults().flowing[qx::nist14::Nist14PropertyIndex(3, 1)], zf);
    // A class file cut short is refused and changes nothing.
    const std::string cfg = File("CFG");
    root.write("/qxData" + ToSlash(Run()->GetAppDir()) + "/SUN14G.CFG", cfg.substr(0, 100));
    EXPECT_FALSE(Run()->ReadClassConfig());
    const SuNist14Settings kept = Run()->ComposeSettings();
    EXPECT_EQ(std::memcmp(&before, &kept, sizeof before), 0);
}

TEST_F(SuNist14RunTest, QueueHoldsAtMost180AndDroppedSecondsAreMissed)
{
    StartRun();
    ASSERT_EQ(SetReg<uint8_t>(0, 67, 1), 1);    // count missed seconds
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);  // 60 s calc periods
    Pass(65);
    const auto missed = [this] { return Run()->State().missedSeconds + Run()->State().missedTotal; };
    const uint32_t before = missed();
    // The calculation at 2 s a second: one second run for two queued.
    for (int i = 0; i < 360; ++i) {
        Tick();
        if (i % 2 == 0)
            RunNistMeasurementPass();
    }
    EXPECT_EQ(Reg<uint32_t>(34, 2), 180u);
    EXPECT_EQ(Reg<uint32_t>(34, 3), 180u);
    // Full: the next 20 seconds are dropped.
    for (int i = 0; i < 20; ++i)
        Tick();
    EXPECT_EQ(Reg<uint32_t>(34, 2), 180u);
    // Draining late books the dropped seconds, and no phantom ones.
    while (RunNistMeasurementPass() != 0) {
    }
    EXPECT_EQ(Reg<uint32_t>(34, 2), 0u);
    Pass(60);
    EXPECT_EQ(missed() - before, 20u);
    // 34.3 reset by a write rises again with the next second.
    ASSERT_EQ(SetReg<uint32_t>(34, 3, 0), 4);
    EXPECT_EQ(Reg<uint32_t>(34, 3), 0u);
    Tick();
    EXPECT_EQ(Reg<uint32_t>(34, 3), 1u);
    // Out of the map, or a statistic only read: refused.
    uint32_t v = 0;
    EXPECT_EQ(AppRegisterGet(kSlot, 34, 6, &v, 4), 0);
    EXPECT_EQ(SetReg<uint32_t>(34, 2, 5), 0);
}

TEST_F(SuNist14RunTest, CycleUsesTheInputsOfItsOwnSecond)
{
    StartRun();
    for (int i = 0; i < 3; ++i)
        Tick();
    SetInput(0, 0.0f);  // no flow from now on
    ASSERT_EQ(RunNistMeasurementPass(), 1u);
    EXPECT_FLOAT_EQ(Run()->DpState().dp, 50.0f);
    // The input reference is the run's own again.
    EXPECT_EQ(Reg<Register>(4, 1).app, kHoldSlot);
    while (RunNistMeasurementPass() != 0) {
    }
    Pass(1);
    EXPECT_FLOAT_EQ(Run()->DpState().dp, 0.0f);
}

TEST_F(SuNist14RunTest, TwoRunsAdvanceOneSecondEachPerPass)
{
    StartRun();
    ASSERT_TRUE(StartAppInSlot(kSlot + 1, kSuNist14LiqType, "", "", true, 1));
    auto* liquid = dynamic_cast<CsuNist14App*>(GetApp(kSlot + 1));
    ASSERT_NE(liquid, nullptr);
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_EQ(Run()->QueueDepth(), 3u);
    EXPECT_EQ(liquid->QueueDepth(), 3u);
    EXPECT_EQ(RunNistMeasurementPass(), 2u);
    EXPECT_EQ(Run()->QueueDepth(), 2u);
    EXPECT_EQ(liquid->QueueDepth(), 2u);
}

TEST_F(SuNist14RunTest, ThreadStartsWithTheFirstRunAndEndsWithTheLast)
{
    EXPECT_FALSE(NistMeasurementThreadRunning());
    StartRun();
    ASSERT_TRUE(StartAppInSlot(kSlot + 1, kSuNist14LiqType, "", "", true, 1));
    EXPECT_EQ(NistRunCount(), 2u);
    EXPECT_FALSE(NistMeasurementThreadRunning());  // apps may not start threads
    // Runs replaced in quick succession, the thread allowed: the last one
    // going and a new one coming while the thread ends; the new one always
    // has a thread.
    const uint8_t threads = AppThreadsEnabled.load();
    AppThreadsEnabled.store(1);
    NistRunCreated();
    EXPECT_TRUE(NistMeasurementThreadRunning());
    for (int i = 0; i < 20; ++i) {
        for (int k = 0; k < 3; ++k)
            NistRunDestroyed(nullptr);
        EXPECT_EQ(NistRunCount(), 0u);
        EXPECT_FALSE(NistMeasurementThreadRunning()) << i;
        for (int k = 0; k < 3; ++k)
            NistRunCreated();
        EXPECT_TRUE(NistMeasurementThreadRunning()) << i;
    }
    NistRunDestroyed(nullptr);
    AppThreadsEnabled.store(threads);
    // The thread serves the table's runs while they exist.
    EXPECT_TRUE(NistMeasurementThreadRunning());
    StopRun();
    EXPECT_EQ(NistRunCount(), 0u);
    EXPECT_FALSE(NistMeasurementThreadRunning());
}

TEST_F(SuNist14RunTest, MethaneDayBesideGerg2008)
{
    SetClock(At(3, 1, 24, 0, 0, 0) - 120);
    StartRun(kSuNist14GasType, 50.0f, 500.0f, 60.0f);
    // The orifice run on the same inputs, with GERG-2008 (Z method 17).
    const uint8_t gergSlot = kSlot + 1;
    ASSERT_TRUE(StartAppInSlot(gergSlot, kSuAga3AppType, "", "", true, 1));
    auto* orifice = dynamic_cast<CsuAga3App*>(GetApp(gergSlot));
    ASSERT_NE(orifice, nullptr);
    for (uint16_t i = 0; i < 3; ++i)
        ASSERT_EQ(SetReg<Register>(4, i, Reg<Register>(4, i), gergSlot), 4) << i;
    for (uint16_t i = 0; i < kGasItemCount; ++i) {
        const uint16_t item = static_cast<uint16_t>(21 + i);
        ASSERT_EQ(SetReg<float>(3, item, Reg<float>(3, item), gergSlot), 4) << i;
    }
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 2, gergSlot), 1);
    ASSERT_EQ(SetReg<uint8_t>(0, 12, 17, gergSlot), 1);
    for (uint8_t slot : {kSlot, gergSlot})
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 60, slot), 2);
    const auto run = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            Tick();  // the orifice run's cycle, the NIST run's second queued
            RunNistMeasurementPass();
            if ((i + 1) % 3600 == 0 || i + 1 == seconds) {
                DrainRecordQueues(*Run());
                DrainRecordQueues(*orifice);
            }
        }
    };
    const auto gerg = [](double tK, double pBar) {
        GergCompositionVector x{};
        x[kGergCH4] = 1.0;
        Gerg2008State g{};
        g.T = tK;
        g.P = pBar * 100.0;
        EXPECT_EQ(kGergSolved, CalcGerg2008(g, x, nullptr));
        return g.D;
    };
    const suaga3::SuAga3CalcUnits& u = Run()->CalcUnits();
    const auto& c = Run()->Config().calc;
    // The orifice run's base density comes from its relative density: the
    // one that gives GERG-2008's methane at base conditions.
    run(120);
    {
        const double molarMass = 16.04246;  // g/mol, methane
        const double rhoB = gerg(u.tempToC(c.baseTemperature) + 273.15, c.basePressure * u.staticToKPa / 100.0) *
                            molarMass / u.densityToKgM3;
        const float rd = Reg<float>(3, 20, gergSlot);
        ASSERT_GT(orifice->CalcBlock().baseDensity, 0.0f);
        ASSERT_EQ(SetReg<float>(3, 20, static_cast<float>(rd * rhoB / orifice->CalcBlock().baseDensity), gergSlot),
                  4);
    }
    run(24 * 3600 + 5);

    const Aga3CalcBlock& b = Run()->CalcBlock();
    const auto& res = Run()->NistResults();
    const double rhoF = res.flowing[qx::nist14::Nist14PropertyIndex(4, 1)];
    const double rhoB = res.base[qx::nist14::Nist14PropertyIndex(4, 1)];
    EXPECT_NEAR(rhoF / gerg(u.tempToC(b.Tf) + 273.15, b.P * u.staticToKPa / 100.0), 1.0, 3e-3);
    EXPECT_NEAR(rhoB / gerg(u.tempToC(c.baseTemperature) + 273.15, c.basePressure * u.staticToKPa / 100.0), 1.0,
                1e-3);
    EXPECT_NEAR(b.Fpv * b.Fpv * b.Zf / b.Zb, 1.0, 1e-5);

    // The volumes differ by what the two equations' densities differ: qm
    // goes with the root of the flowing density, Qb = qm / base density;
    // within the two equations' difference of Z at flowing and base
    // conditions.
    const Aga3CalcBlock& g = orifice->CalcBlock();
    ASSERT_GT(g.Qb, 0.0f);
    const double flowingRatio = static_cast<double>(Reg<float>(32, 19)) / Reg<float>(32, 19, gergSlot);
    const double baseRatio = static_cast<double>(b.baseDensity) / g.baseDensity;
    const double zDifference = std::fabs(flowingRatio - 1.0) + std::fabs(baseRatio - 1.0);
    EXPECT_LT(zDifference, 3e-3);
    EXPECT_NEAR(b.Qb / g.Qb, 1.0, zDifference);

    // The day that began at midnight (the records before it hold the two
    // minutes before).
    const auto fullDay = [](const std::vector<std::vector<uint8_t>>& days) {
        size_t best = 0;
        for (size_t i = 1; i < days.size(); ++i)
            if (Field<float>(days[i].data(), 104) > Field<float>(days[best].data(), 104))
                best = i;
        return days[best];
    };
    const auto hours = Records(File("LPR"), 60);
    const auto days = Records(File("DPR"), 124);
    const auto orificeDays = Records(AppFile((orifice->ClassName() + ".DPR").c_str(), gergSlot), 124);
    ASSERT_GE(hours.size(), 24u);
    ASSERT_GE(days.size(), 1u);
    ASSERT_GE(orificeDays.size(), 1u);
    for (const auto& h : hours)
        EXPECT_EQ(CalcCheckByte(h.data(), 37), h[37]);
    double mass = 0.0;
    const auto d = fullDay(days);
    const auto od = fullDay(orificeDays);
    EXPECT_EQ(CalcCheckByte(d.data(), 100), d[100]);
    EXPECT_EQ(CalcCheckByte(od.data(), 100), od[100]);
    const float volume = Field<float>(d.data(), offsetof(DailyRecord, volume));
    const float orificeVolume = Field<float>(od.data(), offsetof(DailyRecord, volume));
    ASSERT_GT(orificeVolume, 0.0f);
    EXPECT_NEAR(volume / orificeVolume, 1.0, zDifference);
    EXPECT_NEAR(Field<float>(d.data(), 104) / Field<float>(od.data(), 104), 1.0, zDifference);
    const uint16_t first = Field<uint16_t>(d.data(), 8), newest = Field<uint16_t>(d.data(), 10);
    for (const auto& h : hours) {
        const uint16_t seq = Field<uint16_t>(h.data(), 4);
        if (seq >= first && seq <= newest)
            mass += Field<float>(h.data(), 40);
    }
    EXPECT_GT(mass, 0.0);
    EXPECT_NEAR(Field<float>(d.data(), 104) / mass, 1.0, 1e-5);
    // Yesterday's energy and mass: the closed day's.
    EXPECT_NEAR(Reg<float>(32, 22) / Field<float>(d.data(), offsetof(DailyRecord, energy)), 1.0, 1e-6);
    EXPECT_NEAR(Reg<float>(32, 23) / Field<float>(d.data(), 104), 1.0, 1e-6);

    // The class fields of past records: the last closed hour (steady flow:
    // as any full hour) and the closed day.
    const auto& hour = hours[hours.size() / 2];
    EXPECT_NEAR(Reg<float>(210, 0) / Field<float>(hour.data(), 40), 1.0, 1e-3);
    EXPECT_NEAR(Reg<float>(212, 0) / Field<float>(hour.data(), 52), 1.0, 1e-3);
    EXPECT_EQ(Reg<float>(230, 1), Field<float>(d.data(), 104));
    EXPECT_EQ(Reg<float>(231, 1), Field<float>(d.data(), 112));
    EXPECT_EQ(Reg<float>(233, 1), Field<float>(d.data(), 108));
    uint8_t out[4];
    EXPECT_EQ(AppRegisterGet(kSlot, 214, 0, out, 4), 0);

    Run()->SaveFiles();
    EXPECT_EQ(File("CFG").size(), 110u);
    EXPECT_EQ(File("DAT").size(), 742u);
    EXPECT_EQ(File("VOL").size(), 3430u);
}

struct GasCase {
    const char* name;
    float ch4, c3h8;
    uint8_t type;
    float sp, t;
    int seconds;
};

TEST_F(SuNist14RunTest, RunsCalculateFromNist14Properties)
{
    const GasCase cases[] = {
        {"methane gas", 100.0f, 0.0f, kSuNist14GasType, 500.0f, 60.0f, 3600 + 5},
        {"methane-propane gas", 95.0f, 5.0f, kSuNist14GasType, 300.0f, 70.0f, 3600 + 5},
        {"liquid propane", 0.0f, 100.0f, kSuNist14LiqType, 300.0f, 60.0f, 24 * 3600 + 5},
        {"liquid NGL", -1.0f, 0.0f, kSuNist14LiqType, 500.0f, 60.0f, 3600 + 5},
    };
    for (const GasCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartRun(c.type, 50.0f, c.sp, c.t);
        if (c.ch4 >= 0.0f) {
            SetComposition(c.ch4, c.c3h8);
        } else {
            // a natural-gas liquid: ethane to pentanes
            SetComposition(0.0f, 45.0f, 5.0f, kGasC2H6);
            for (auto [item, pct] : {std::pair{kGasIC4, 15.0f}, {kGasNC4, 25.0f}, {kGasIC5, 5.0f}, {kGasNC5, 5.0f}})
                ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + item), pct), 4);
        }
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
        Pass(c.seconds, 3600);
        EXPECT_EQ(Reg<uint32_t>(34, 0) & 0x203u, 0u);
        EXPECT_EQ(Reg<uint32_t>(34, 1) & 0x203u, 0u);
        // the phase the run measures: all vapour, all liquid
        EXPECT_FLOAT_EQ(Reg<float>(32, 24 + (c.type == kSuNist14GasType ? 2 : 1)), 1.0f);
        const float qb = Run()->CalcBlock().Qb, qm = Run()->CalcBlock().qm;
        EXPECT_GT(qm, 0.0f);
        EXPECT_GT(qb, 0.0f);
        // Qb = qm / base density, the densities from NIST-14.
        const double* b = Run()->NistResults().base;
        const double rhoB = b[qx::nist14::Nist14PropertyIndex(2, 1)] * b[qx::nist14::Nist14PropertyIndex(4, 1)];
        EXPECT_NEAR(qb * rhoB / qm, 1.0, 1e-5);
        // 32.24 on: the flowing property table (Z, total column).
        EXPECT_NEAR(Reg<float>(32, 24 + 3 * 2), Run()->NistResults().flowing[qx::nist14::Nist14PropertyIndex(3, 1)],
                    1e-6);
        const auto hours = Records(File("LPR"), 60);
        ASSERT_GE(hours.size(), 1u);
        for (const auto& h : hours)
            EXPECT_EQ(CalcCheckByte(h.data(), 37), h[37]);
        StopRun();
    }
}

// The run's Z is NIST-14's own: a normal period on methane raises no
// calculation error (the orifice equation is asked for no Z method, so no
// 115), its flowing density (32.19) is NIST-14's and its relative density
// the one of NIST-14's base density.
TEST_F(SuNist14RunTest, AMethanePeriodRaisesNoCalculationError)
{
    StartRun(kSuNist14GasType, 50.0f, 500.0f, 60.0f);
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
    Pass(3 * 60 + 5, 60);
    EXPECT_GT(Run()->CalcBlock().qm, 0.0f);
    for (uint16_t w = 0; w < 10; ++w)
        EXPECT_EQ(Reg<uint64_t>(44, w), 0u) << "error word " << w;
    const suaga3::SuAga3CalcUnits& u = Run()->CalcUnits();
    const double* f = Run()->NistResults().flowing;
    const double rhoF = f[qx::nist14::Nist14PropertyIndex(2, 1)] * f[qx::nist14::Nist14PropertyIndex(4, 1)];
    EXPECT_NEAR(Reg<float>(32, 19) * u.densityToKgM3 / rhoF, 1.0, 1e-6);
    const double* b = Run()->NistResults().base;
    const double rhoB = b[qx::nist14::Nist14PropertyIndex(2, 1)] * b[qx::nist14::Nist14PropertyIndex(4, 1)];
    const auto& c = Run()->Config().calc;
    const double tbK = u.tempToC(c.baseTemperature) + 273.15, pbKPa = c.basePressure * u.staticToKPa;
    const double G = rhoB * c.zBase * 8314.51 * tbK / (pbKPa * 1000.0 * 28.9625);
    EXPECT_NEAR(Run()->CalcBlock().relDensity / G, 1.0, 1e-5);
}

TEST_F(SuNist14RunTest, RefusedCompositionIsReportedNotAFlow)
{
    // Helium stands for ethylene in the last case: no composition slot of
    // the data set reaches a fluid without data, so the test maps one.
    std::array<int, qx::nist14::kSlotCount> map = qx::nist14::kComponentMap;
    map[kGasHe] = 8;
    const struct {
        const char* what;
        float ch4, other;
        int item;
        bool mapped;
        uint32_t refusal;
    } cases[] = {
        {"methane", 100.0f, 0.0f, kGasC2H6, false, 0},
        {"ethane in methane", 90.0f, 10.0f, kGasC2H6, false, 0},
        {"helium alone", 0.0f, 100.0f, kGasHe, false, qx::nist14::kNist14NothingModelled},
        {"a fluid without data", 90.0f, 10.0f, kGasHe, true, qx::nist14::kNist14NoData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartRun();
        if (c.mapped)
            Run()->Calculator().UseComponentMap(map);
        SetComposition(c.ch4, 0.0f, c.other, c.item);
        DrainLog();
        Pass(120);
        const bool refused = c.refusal != 0;
        const Aga3CalcBlock& b = Run()->CalcBlock();
        const uint32_t notSingle = b.status & (kNistStatusBaseNotSingle | kNistStatusFlowNotSingle);
        EXPECT_EQ(Reg<uint32_t>(34, 0), c.refusal);
        EXPECT_EQ(Reg<uint32_t>(34, 1), c.refusal);
        EXPECT_EQ(b.Qb > 0.0f, !refused);
        EXPECT_EQ(notSingle != 0, refused);
        EXPECT_EQ(Run()->IsCalcErrorSet(kCalcErrBaseDensity), refused);
        EXPECT_TRUE(std::isfinite(Reg<float>(32, 19)));
        // "No data" is logged once while it lasts; other refusals are not.
        const std::string log = DrainLog();
        size_t lines = 0;
        for (size_t at = log.find("no fluid data for ethylene"); at != std::string::npos;
             at = log.find("no fluid data for ethylene", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.mapped ? 1u : 0u) << log;
        StopRun();
    }
}

// GERG-2008's mass density of the run's composition at its period's
// flowing state, in the run's density unit.
double GergFlowingDensity(CsuNist14App& run, const GasAnalysis& a)
{
    GergCompositionVector x{};
    LoadGergComposition(a, x);
    const suaga3::SuAga3CalcUnits& u = run.CalcUnits();
    const Aga3CalcBlock& b = run.CalcBlock();
    Gerg2008State g{};
    g.T = u.tempToC(b.Tf) + 273.15;
    g.P = b.P * u.staticToKPa;
    EXPECT_EQ(kGergSolved, CalcGerg2008(g, x, nullptr));
    return g.D * g.Mm / u.densityToKgM3;
}

// The Gulf Coast gas (the project's ISO 12213-2 gas 1) at 800 psia and
// 80 degF, k and viscosity taken from the NIST-14 results.
class SuNist14GulfCoastRun : public SuNist14RunTest {
protected:
    void StartGulfCoast()
    {
        StartRun(kSuNist14GasType, 50.0f, 800.0f, 80.0f);
        const GasAnalysis gas = qx::test::Gas1();
        for (int i = 0; i < kGasItemCount; ++i)
            ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), gas.item[i]), 4) << i;
        ASSERT_EQ(SetReg<uint8_t>(31, 4, 1), 1);
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
        Pass(125);
    }
};

TEST_F(SuNist14GulfCoastRun, FlowingDensityIsGerg2008sAndTheRunMeasures)
{
    StartGulfCoast();
    const Aga3CalcBlock& b = Run()->CalcBlock();
    const suaga3::SuAga3CalcUnits& u = Run()->CalcUnits();
    EXPECT_NEAR(b.P * u.staticToKPa / 6.894757, 800.0, 1e-3);
    EXPECT_NEAR(u.tempToC(b.Tf) * 1.8 + 32.0, 80.0, 1e-3);
    // No refusal, no missing data, one phase at both states.
    for (uint16_t i : {uint16_t{0}, uint16_t{1}})
        EXPECT_EQ(Reg<uint32_t>(34, i) & (qx::nist14::kNist14Refused | qx::nist14::kNist14NothingModelled |
                                          qx::nist14::kNist14NoData),
                  0u)
            << i;
    EXPECT_EQ(b.status & (kNistStatusBaseNotSingle | kNistStatusFlowNotSingle | kNistStatusNoFpv), 0u);
    EXPECT_FLOAT_EQ(Reg<float>(32, 24 + 3 * 0 + 2), 1.0f);  // vapour fraction
    const double rhoF = Reg<float>(32, 19);
    const double gerg = GergFlowingDensity(*Run(), qx::test::Gas1());
    EXPECT_NEAR(rhoF / gerg, 1.0, 1.5e-3) << rhoF << " " << gerg;
    RecordProperty("flowing density deviation from GERG-2008", std::to_string(rhoF / gerg - 1.0));
    EXPECT_GT(b.qm, 0.0f);
    EXPECT_GT(b.Qb, 0.0f);
    // k and viscosity of the period: the vapour's cp/cv and viscosity.
    const double* f = Run()->NistResults().flowing;
    EXPECT_FLOAT_EQ(b.k, static_cast<float>(f[qx::nist14::Nist14PropertyIndex(8, 3)]));
    EXPECT_NEAR(b.viscosity * u.viscosityToCp, f[qx::nist14::Nist14PropertyIndex(11, 3)] * 1e-4, 1e-7);
    EXPECT_GT(b.k, 1.2f);
    EXPECT_LT(b.k, 2.0f);
}

// Waits for the mend of the orifice equations' Z-method check (calculation
// error 115 for Z method 15): enable after it is merged.
TEST_F(SuNist14GulfCoastRun, NormalPeriodSetsNoCalculationError)
{
    StartGulfCoast();
    std::string set;
    for (int code = 0; code < kCalcErrorCodes; ++code)
        if (Run()->IsCalcErrorSet(code))
            set += std::to_string(code) + " ";
    EXPECT_EQ(set, "");
}

TEST_F(SuNist14RunTest, DescriptorStaysInsideRegisterAndBufferAndUnitSaveAnswersDone)
{
    StartRun();
    for (uint32_t capacity : {829u, 200u, 100u, 10u}) {
        SCOPED_TRACE(capacity);
        std::vector<uint8_t> buf(capacity + 64, 0xA5);
        const int n = AppRegisterGet(kSlot, 80, 5, buf.data(), capacity);
        EXPECT_LE(n, static_cast<int>(capacity));
        for (size_t i = capacity; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xA5) << i;
    }
    const uint8_t one = 1;
    EXPECT_EQ(AppRegisterSet(kSlot, 25, 0, &one, 1), 1);
    EXPECT_EQ(AppRegisterSet(kSlot, 25, 1, &one, 1), 0);
}

}  // namespace
}  // namespace qx::sunist14test
