/*
 * Exercises the speed-of-sound calculator from outside: a gas analysis in mole percent and two
 * temperature/pressure pairs go in, and the result is read back through Props(). The first pair is
 * the base state and the second the flowing state, in kelvin and pascal. The calculator keeps its
 * last characterisation and density search, so the caching tests issue two requests on one object
 * and compare counters. The other tests start from a fresh calculator for each gas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tubeApp/gasProps/Aga10.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

TEST(Aga10, SpeedOfSoundOfTheCheckGas)
{
    Aga10Calculator c;
    c.CalcSpeedOfSound(CheckGas(), 288.15, 101325.0, 400.0, 50e6);
    const Aga10GasProps& g = c.Props();
    EXPECT_EQ(kAga10Normal, g.status);
    // the double-precision detail model reproduces the published density
    EXPECT_LT(Rel(g.rhoMolarFlowing, 12.80792403648801), 1e-6);
    EXPECT_LT(Rel(g.Zf, 1.173801364147326), 1e-6);
    EXPECT_NEAR(g.molarMass, 20.54333051, 1e-5);
    // the published detail speed of sound (ideal-gas part of another origin)
    EXPECT_LT(Rel(g.speedOfSound, 712.6393684057903), 1e-4);
    EXPECT_LT(Rel(g.kappa, 2.672509225184606), 2e-4);
    EXPECT_GT(c.PerfectGasCriticalFlow(), 0.6);
}

TEST(Aga10, RepeatedRequestDoesNotRecharacterise)
{
    Aga10Calculator c;
    const double w1 = c.CalcSpeedOfSound(CheckGas(), 288.15, 101325.0, 300.0, 5e6);
    EXPECT_EQ(1, c.CharacterisationCount());
    const int searches = c.DensitySearchCount();
    // The base pressure moves by 0.0005 Pa, which must still count as the same request. Exact
    // equality of the two speeds and an unchanged search counter show that the stored result is
    // returned.
    const double w2 = c.CalcSpeedOfSound(CheckGas(), 288.15, 101325.0005, 300.0, 5e6);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(1, c.CharacterisationCount());
    EXPECT_EQ(searches, c.DensitySearchCount());
}

TEST(Aga10, DifferentGasWithTheSameWeightedSumIsRecharacterised)
{
    // (i + 2) x_i is the same for both: 2 x CH4 + 3 x N2 + 4 x CO2
    GasAnalysis a{}, b{};
    a.item[kGasCH4] = 90.0f; a.item[kGasN2] = 4.0f; a.item[kGasCO2] = 6.0f;      // 180 + 12 + 24 = 216
    b.item[kGasCH4] = 92.0f; a.item[kGasN2] = 4.0f;
    b.item[kGasN2] = 0.0f; b.item[kGasCO2] = 8.0f;                                // 184 + 0 + 32 = 216
    Aga10Calculator c;
    const double wa = c.CalcSpeedOfSound(a, 288.15, 101325.0, 300.0, 5e6);
    const double wb = c.CalcSpeedOfSound(b, 288.15, 101325.0, 300.0, 5e6);
    EXPECT_EQ(2, c.CharacterisationCount());
    EXPECT_NE(wa, wb);
}

TEST(Aga10, IdealHeatCapacitiesOfThePureComponents)
{
    // ideal-gas Cp at 298.15 K, J/(mol K)
    struct Case { int item; double cp; };
    const Case cases[] = {{kGasCH4, 35.7}, {kGasN2, 29.1}, {kGasCO2, 37.1}, {kGasC2H6, 52.5},
                          {kGasC3H8, 73.6}, {kGasH2, 28.8}, {kGasO2, 29.4}, {kGasAr, 20.8}};
    for (const Case& k : cases) {
        GasAnalysis a{};
        a.item[k.item] = 100.0f;
        Aga10Calculator c;
        c.CalcSpeedOfSound(a, 298.15, 101325.0, 298.15, 1000.0);
        // J/(kg K) times g/mol is a thousand times too large for J/(mol K), hence the division.
        // Methane: about 2225 x 16.04 / 1000 = 35.7.
        const double cp0 = c.Props().idealCp * c.Props().molarMass / 1000.0;
        EXPECT_NEAR(cp0, k.cp, 0.015 * k.cp) << k.item;
    }
}

TEST(Aga10, EmptyAnalysisReportsFailure)
{
    Aga10Calculator c;
    EXPECT_EQ(0.0, c.CalcSpeedOfSound(GasAnalysis{}, 288.15, 101325.0, 300.0, 5e6));
    EXPECT_EQ(kAga10CalcFailure, c.Props().status);
}

} // namespace
