#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "flowcalc/gasProps/Gerg2008.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

GergCompositionVector CheckVector()
{
    GergCompositionVector x{};
    for (int i = 0; i < 21; ++i)
        x[GasAnalysisToGergMap[i]] = kCheckPercent[i] / 100.0;
    return x;
}

// The check point of the published tables (data/gerg2008/README.md): the
// check gas at 400 K and 50000 kPa.
TEST(Gerg2008, CheckPointToPublishedPrecision)
{
    constexpr double kM = 20.5427445016;         // g/mol
    constexpr double kD = 12.79828626082062;     // mol/dm3
    constexpr double kZ = 1.174690666383717;
    constexpr double kW = 714.4248840596024;     // m/s
    constexpr double kCp = 58.45522051000366;    // J/(mol K)
    const GergCompositionVector x = CheckVector();
    Gerg2008State s{};
    s.T = 400.0;
    s.P = 50000.0;
    uint64_t err = 0;
    double cp = 0.0;
    EXPECT_EQ(kGergSolved, CalcGerg2008(s, x, &err, cp));
    EXPECT_EQ(0u, err);
    EXPECT_LT(Rel(s.Mm, kM), 1e-12);
    EXPECT_LT(Rel(s.D, kD), 1e-12);
    EXPECT_LT(Rel(s.Z, kZ), 1e-12);
    EXPECT_LT(Rel(s.W, kW), 1e-12);
    EXPECT_LT(Rel(cp, kCp), 1e-12);
    EXPECT_LT(Rel(s.P, 50000.0), 1e-12);
    // the isentropic exponent W^2 M / (1000 Z R T) of the published values
    EXPECT_LT(Rel(s.Kappa, kW * kW * kM / (1000.0 * kZ * 8.314472 * 400.0)), 1e-12);
    // a second call, from the caches, gives the same state to the bit
    Gerg2008State t{};
    t.T = 400.0;
    t.P = 50000.0;
    EXPECT_EQ(kGergSolved, CalcGerg2008(t, x, nullptr));
    EXPECT_EQ(0, std::memcmp(&s, &t, sizeof s));
}

TEST(Gerg2008, PureMethaneIsConsistent)
{
    GergCompositionVector x{};
    x[kGergCH4] = 1.0;
    Gerg2008State s{};
    s.T = 300.0;
    s.P = 5000.0;
    EXPECT_EQ(kGergSolved, CalcGerg2008(s, x, nullptr));
    EXPECT_NEAR(s.Z, 5000.0 / (s.D * 8.314472 * 300.0), 1e-9);
    EXPECT_NEAR(s.Mm, 16.04246, 1e-9);
    EXPECT_GT(s.D, 2.0);
    EXPECT_LT(s.D, 2.2);
}

TEST(Gerg2008, PressureZeroSetsOnlyItsBit)
{
    const GergCompositionVector x = CheckVector();
    Gerg2008State s{};
    s.T = 300.0;
    s.P = 0.0;
    uint64_t err = uint64_t{1} << 3;
    EXPECT_EQ(kGergPressureZero, CalcGerg2008(s, x, &err));
    EXPECT_EQ((uint64_t{1} << 3) | (uint64_t{1} << (114 - 64)), err);
    EXPECT_EQ(1.0, s.D);
    EXPECT_GT(s.W, 0.0);   // properties still filled
}

TEST(Gerg2008, EmptyCompositionIsRefused)
{
    GergCompositionVector x{};
    Gerg2008State s{};
    s.T = 300.0;
    s.P = 5000.0;
    uint64_t err = 0;
    EXPECT_EQ(kGergSolverFailed, CalcGerg2008(s, x, &err));
    EXPECT_EQ(uint64_t{1} << (112 - 64), err);
    EXPECT_EQ(0.0, s.D);
}

TEST(Gerg2008, NegativeStartDensityIsUsed)
{
    const GergCompositionVector x = CheckVector();
    Gerg2008State a{}, b{};
    a.T = b.T = 300.0;
    a.P = b.P = 7000.0;
    b.D = -5.0;
    CalcGerg2008(a, x, nullptr);
    CalcGerg2008(b, x, nullptr);
    EXPECT_NEAR(a.D, b.D, 1e-9 * a.D);
}

TEST(Gerg2008, SmallCompositionChangesKeepTheCache)
{
    GergCompositionVector x = CheckVector();
    Gerg2008State a{};
    a.T = 300.0;
    a.P = 7000.0;
    CalcGerg2008(a, x, nullptr);
    // a change within the cache tolerance keeps the reducing parameters
    x[kGergCH4] += 1e-9;
    Gerg2008State b{};
    b.T = 300.0;
    b.P = 7000.0;
    CalcGerg2008(b, x, nullptr);
    EXPECT_NEAR(a.D, b.D, 1e-8 * a.D);
    x[kGergCH4] += 2e-8;
    Gerg2008State c{};
    c.T = 300.0;
    c.P = 7000.0;
    CalcGerg2008(c, x, nullptr);
    EXPECT_NE(a.D, c.D);
}

// The caches (reducing parameters, temperature factors, the sums over the
// composition) never carry one call's values into another: every call of a
// mixed sequence gives, to the bit, what it gives as the first call of a
// thread, whose caches start empty.
TEST(Gerg2008, CallsInAnyOrderGiveTheResultOfAFirstCall)
{
    GergCompositionVector lean{}, methane{}, hydrogen{};
    lean[kGergCH4] = 0.9;
    lean[kGergN2] = 0.03;
    lean[kGergCO2] = 0.02;
    lean[kGergC2H6] = 0.04;
    lean[kGergC3H8] = 0.01;
    methane[kGergCH4] = 1.0;
    hydrogen[kGergCH4] = 0.8;
    hydrogen[kGergH2] = 0.2;
    const GergCompositionVector gases[] = {CheckVector(), lean, methane, hydrogen};
    struct Case {
        int gas;
        double T, P;
    };
    const Case cases[] = {
        {0, 400.0, 50000.0}, {0, 288.15, 101.325}, {0, 400.0, 50000.0}, {1, 400.0, 50000.0},
        {1, 260.0, 7000.0},  {2, 260.0, 7000.0},   {0, 260.0, 7000.0},  {3, 300.0, 20000.0},
        {2, 300.0, 20000.0}, {1, 260.0, 7000.0},   {3, 300.0, 0.0},     {0, 288.15, 101.325},
    };
    struct Result {
        Gerg2008State s;
        double cp;
        int outcome;
    };
    auto run = [&](const Case& c) {
        Result r{};
        r.s.T = c.T;
        r.s.P = c.P;
        r.outcome = CalcGerg2008(r.s, gases[c.gas], nullptr, r.cp);
        return r;
    };
    for (const Case& c : cases) {
        Result first{};
        std::thread([&] { first = run(c); }).join();
        const Result r = run(c);
        EXPECT_EQ(first.outcome, r.outcome) << c.gas << " " << c.T << " " << c.P;
        EXPECT_EQ(0, std::memcmp(&first.s, &r.s, sizeof r.s)) << c.gas << " " << c.T << " " << c.P;
        EXPECT_EQ(first.cp, r.cp) << c.gas << " " << c.T << " " << c.P;
    }
}

TEST(Gerg2008, LoadsTheAnalysisThroughTheMap)
{
    GergCompositionVector x{};
    LoadGergComposition(CheckGas(), x);
    EXPECT_NEAR(x[kGergCH4], 0.77824, 1e-7);
    EXPECT_NEAR(x[kGergNC4], 0.003, 1e-9);
    EXPECT_NEAR(x[kGergIC4], 0.0015, 1e-9);
    EXPECT_NEAR(x[kGergH2], 0.004, 1e-9);
    EXPECT_EQ(0.0, x[0]);
}

} // namespace
