#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "flowcalc/gasProps/Aga10.h"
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
    const double w2 = c.CalcSpeedOfSound(CheckGas(), 288.15, 101325.0005, 300.0, 5e6);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(1, c.CharacterisationCount());
    EXPECT_EQ(searches, c.DensitySearchCount());
}

struct Request {
    int gas;            // 0 check gas, 1 gas 1
    double Tb, Pb, Tf, Pf;
};

// The outputs of one request to a calculator made for it.
Aga10GasProps FreshResult(const GasAnalysis& gas, const Request& r)
{
    Aga10Calculator c;
    c.CalcSpeedOfSound(gas, r.Tb, r.Pb, r.Tf, r.Pf);
    return c.Props();
}

void ExpectSameResults(const Aga10GasProps& fresh, const Aga10GasProps& got, const Request& r)
{
    struct Field { const char* name; double Aga10GasProps::*v; };
    const Field fields[] = {
        {"Zb", &Aga10GasProps::Zb}, {"Zf", &Aga10GasProps::Zf}, {"rhoFlowing", &Aga10GasProps::rhoFlowing},
        {"idealCp", &Aga10GasProps::idealCp}, {"Cp", &Aga10GasProps::Cp}, {"Cv", &Aga10GasProps::Cv},
        {"enthalpy", &Aga10GasProps::enthalpy}, {"entropy", &Aga10GasProps::entropy},
        {"kappa", &Aga10GasProps::kappa}, {"speedOfSound", &Aga10GasProps::speedOfSound},
    };
    EXPECT_EQ(fresh.status, got.status);
    for (const Field& f : fields)
        EXPECT_NEAR(got.*f.v, fresh.*f.v, 1e-12 * std::fabs(fresh.*f.v))
            << f.name << " gas " << r.gas << " Tf " << r.Tf << " Pf " << r.Pf;
}

TEST(Aga10, CalculatorsTakingTurnsGiveTheResultsOfFreshOnes)
{
    // two meter runs, each with its calculator, in turn: what one keeps from
    // its last request never reaches the other, and every change (flowing
    // pressure only, flowing temperature only, base state, gas) is taken up
    const GasAnalysis gases[2] = {CheckGas(), Gas1()};
    const Request requests[] = {
        {0, 288.15, 101325.0, 300.0, 5e6},    {1, 288.15, 101325.0, 300.0, 5e6},
        {0, 288.15, 101325.0, 300.0, 5.01e6}, {1, 288.15, 101325.0, 300.0, 5.01e6},   // pressure only
        {0, 288.15, 101325.0, 320.0, 5.01e6}, {1, 288.15, 101325.0, 280.0, 5.01e6},   // temperature only
        {1, 273.15, 101325.0, 280.0, 6e6},    {0, 288.15, 101560.0, 400.0, 50e6},     // base and flowing
        {0, 288.15, 101560.0, 400.0, 50.5e6}, {1, 273.15, 101325.0, 280.0, 6e6},      // repeated
        {0, 288.15, 101325.0, 300.0, 5e6},    {1, 288.15, 101325.0, 300.0, 5e6},      // back to the start
    };
    Aga10Calculator calc[2];
    for (const Request& r : requests) {
        calc[r.gas].CalcSpeedOfSound(gases[r.gas], r.Tb, r.Pb, r.Tf, r.Pf);
        ExpectSameResults(FreshResult(gases[r.gas], r), calc[r.gas].Props(), r);
    }
}

TEST(Aga10, OneCalculatorFollowsEveryKindOfChange)
{
    // one calculator through pressure-only, temperature-only and gas changes;
    // a pressure-only change searches the flowing density again but neither
    // characterises nor solves the base state again
    const GasAnalysis gases[2] = {CheckGas(), Gas1()};
    struct Step { Request r; bool pressureOnly; };
    const Step steps[] = {
        {{0, 288.15, 101325.0, 300.0, 5e6}, false},
        {{0, 288.15, 101325.0, 300.0, 5.2e6}, true},
        {{0, 288.15, 101325.0, 300.0, 4.9e6}, true},
        {{0, 288.15, 101325.0, 310.0, 4.9e6}, false},
        {{1, 288.15, 101325.0, 310.0, 4.9e6}, false},
        {{1, 288.15, 101325.0, 310.0, 7e6}, true},
        {{0, 288.15, 101325.0, 310.0, 7e6}, false},
    };
    Aga10Calculator c;
    for (const Step& s : steps) {
        const int characterisations = c.CharacterisationCount();
        const int searches = c.DensitySearchCount();
        c.CalcSpeedOfSound(gases[s.r.gas], s.r.Tb, s.r.Pb, s.r.Tf, s.r.Pf);
        ExpectSameResults(FreshResult(gases[s.r.gas], s.r), c.Props(), s.r);
        if (s.pressureOnly) {
            EXPECT_EQ(characterisations, c.CharacterisationCount()) << s.r.Pf;
            EXPECT_EQ(searches + 1, c.DensitySearchCount()) << s.r.Pf;
        }
    }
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

// A state the gas has no speed of sound in (a rich gas cold and dense
// enough to leave the stable region, or no density bracket) answers 0 with
// the failure status: neither a number that is none nor the last run's value.
TEST(Aga10, AStateWithoutASpeedOfSoundAnswersZero)
{
    struct Case { float c3, sum; double T, P; };
    const Case cases[] = {{20.0f, 100.0f, 230.0, 2.27812e7}, {40.0f, 110.0f, 220.0, 3e6}};
    for (const Case& k : cases) {
        GasAnalysis a{};
        a.item[kGasCH4] = k.sum - k.c3 - 5.0f;
        a.item[kGasC2H6] = 5.0f;
        a.item[kGasC3H8] = k.c3;
        Aga10Calculator c;
        EXPECT_GT(c.CalcSpeedOfSound(a, 288.15, 101325.0, 300.0, 1e6), 200.0);
        EXPECT_EQ(0.0, c.CalcSpeedOfSound(a, 288.15, 101325.0, k.T, k.P)) << k.c3 << " " << k.T;
        EXPECT_EQ(kAga10CalcFailure, c.Props().status);
        EXPECT_EQ(0.0, c.Props().kappa);
    }
}

} // namespace
