/*
 * Exercises the NX-19 gas calculations from the adjustment factors through the region choice and
 * Fpv to base and flowing densities. The factors fp and ft and a status word pass from the factor
 * step to the Fpv step, and two SetNx19 functions turn status bits into error codes and clear
 * them. The density functions report through a separate flags word. Tests reset these words
 * between cases so that bits from one case cannot show in the next. For pi below 2, Fpv is also
 * compared with an independent double-precision evaluation of the equations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "flowcalc/gasProps/Nx19.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

// Method 1 chooses by composition: it gives 2 at G 0.6 with 1 percent of CO2 and N2, but 3 once G
// is 0.75 or either diluent is 15. Methods 2 and 3 are kept as given, 2 even at G 0.8.
TEST(Nx19, AdjustmentMethodChoice)
{
    struct Case { int method; float g, co2, n2; int used; };
    const Case cases[] = {{1, 0.6f, 1, 1, 2}, {1, 0.75f, 1, 1, 3}, {1, 0.6f, 15, 1, 3}, {1, 0.6f, 1, 15, 3},
                          {2, 0.8f, 1, 1, 2}, {3, 0.6f, 1, 1, 3}};
    for (const Case& c : cases) {
        float fp = 0, ft = 0;
        int st = 0;
        EXPECT_EQ(c.used, CalcNx19AdjustFactors(c.method, fp, ft, st, c.co2, c.n2, c.g, 90.0f)) << c.method;
        EXPECT_EQ(0, st);
    }
    // Both factors start at 0, so the 1.0 expected for the unknown method 7 can only come from the
    // call.
    float fp = 0, ft = 0;
    int st = 0;
    EXPECT_EQ(7, CalcNx19AdjustFactors(7, fp, ft, st, 1, 1, 0.6f, 90));
    EXPECT_EQ(1, st);
    EXPECT_EQ(1.0f, fp);
    EXPECT_EQ(1.0f, ft);
}

TEST(Nx19, GravityFpDivisorFailure)
{
    // 160.8 - 7.22 G + (CO2 - 0.392 N2) <= 0.0001 with G = 0.6
    float fp = 0, ft = 0;
    int st = 0;
    // 7.22 * 0.6 = 4.332 and 160.8 - 4.332 = 156.468, so this negative CO2 brings the divisor to
    // about zero. No real gas has it; it serves to reach the branch.
    CalcNx19AdjustFactors(2, fp, ft, st, -156.468f, 0.0f, 0.6f, 0.0f);
    EXPECT_EQ(1, st & 1);
    EXPECT_EQ(1.0f, fp);
    EXPECT_EQ(1.0f, ft);
    ErrorSet e;
    SetNx19FactorErrors(e, st, true);
    EXPECT_EQ((std::set<int>{88, 98, 101}), e.codes);
    EXPECT_EQ(0, st);
}

TEST(Nx19, Regions)
{
    struct Case { double tau, pi; int region; };
    // The edges belong to the higher side: tau 1.09 is region 1, tau 0.88 is region 3, pi 1.3
    // leaves region 2 and pi 2.0 is region 5. Tau 0.8 still counts as region 2, and pi 0 has no
    // region.
    const Case cases[] = {
        {1.2, 1.0, 1}, {1.09, 1.99, 1}, {1.0, 1.29, 2}, {0.84, 0.5, 2}, {0.9, 1.3, 3}, {0.88, 1.5, 3},
        {0.87, 1.3, 4}, {0.84, 1.99, 4}, {1.0, 2.0, 5}, {1.5, 3.0, 5}, {0.8, 0.5, 2}, {1.0, 0.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.region, Nx19Region(c.tau, c.pi)) << c.tau << " " << c.pi;
}

TEST(Nx19, FpvPaths)
{
    // Z against the detail method at pipeline conditions for a lean gas
    int st = 0;
    float fp, ft, z = 0;
    CalcNx19AdjustFactors(1, fp, ft, st, 0.6f, 0.3f, 0.581f, 96.5f);
    const float fpv = CalcNx19Fpv(&z, st, fp, ft, 1000.0f, 60.0f);
    EXPECT_EQ(0, st);
    EXPECT_GT(fpv, 1.05f);
    EXPECT_LT(fpv, 1.10f);
    // vacuum: no region
    st = 0;
    EXPECT_EQ(1.0f, CalcNx19Fpv(nullptr, st, 1.0f, 1.0f, -100.0f, 60.0f));
    EXPECT_EQ(2, st);
    // a temperature below tau 0.84 is taken at 0.84, no flag
    st = 0;
    const float cold = CalcNx19Fpv(nullptr, st, 1.0f, 1.0f, 500.0f, -100.0f);
    // With Ft = 1, tau 0.84 is 0.84 * 500 - 460 = -40 degF, while the -100 degF above would be tau
    // 0.72.
    const float at084 = CalcNx19Fpv(nullptr, st, 1.0f, 1.0f, 500.0f, 0.84f * 500.0f - 460.0f);
    EXPECT_EQ(0, st);
    EXPECT_FLOAT_EQ(cold, at084);
    ErrorSet e;
    int s = 1;
    SetNx19FlowingErrors(e, s);
    EXPECT_EQ((std::set<int>{87, 119}), e.codes);
    EXPECT_EQ(0, s);
}

// The region functions and the cubic solution as the NX-19 manual writes
// them, in double precision, for the regions below pi = 2.
double ManualFpv(double tau, double pi)
{
    double E;
    // The branches meet at tau 1.09, where a and b are both 0 and each gives E = 1 - 0.00075
    // pi^2.3.
    if (tau >= 1.09) {
        const double a = tau - 1.09;
        E = 1 - 0.00075 * std::pow(pi, 2.3) * std::exp(-20 * a) -
            0.0011 * std::sqrt(a) * pi * pi * std::pow(2.17 + 1.4 * std::sqrt(a) - pi, 2);
    } else {
        const double b = 1.09 - tau;
        const double head = 1 - 0.00075 * std::pow(pi, 2.3) * (2 - std::exp(-20 * b));
        const double poly = 200 * std::pow(b, 6) - 0.03249 * b + 2.0167 * b * b - 18.028 * std::pow(b, 3) +
                            42.844 * std::pow(b, 4);
        // At pi 1.3 both added terms vanish, since 1.69 - 1.3^2 = 0 and pi - 1.3 = 0, so E is
        // continuous there. The extra term of the last branch is 0 at tau 0.88 and 80 * 0.04^2 =
        // 0.128 at tau 0.84.
        if (pi < 1.3)
            E = head - 1.317 * std::pow(b, 4) * pi * (1.69 - pi * pi);
        else if (tau >= 0.88)
            E = head + 0.455 * poly * (pi - 1.3) * (1.69 * std::pow(2.0, 1.25) - pi * pi);
        else
            E = head + 0.455 * poly * (pi - 1.3) * (1.69 * std::pow(2.0, 1.25) + 80 * std::pow(0.88 - tau, 2) - pi * pi);
    }
    const double m = 0.0330378 / std::pow(tau, 2) - 0.0221323 / std::pow(tau, 3) + 0.0161353 / std::pow(tau, 5);
    const double n = (0.265827 / std::pow(tau, 2) + 0.0457697 / std::pow(tau, 4) - 0.133185 / tau) / m;
    const double B = (3 - m * n * n) / (9 * m * pi * pi);
    const double b = (9 * n - 2 * m * n * n * n) / (54 * m * std::pow(pi, 3)) - E / (2 * m * pi * pi);
    // Cardano's solution: y = B/D - D is the real root of y^3 + 3By + 2b = 0. Pi must not be 0, as
    // B and b divide by its powers.
    const double D = std::cbrt(b + std::sqrt(b * b + B * B * B));
    return std::sqrt(B / D - D + n / (3 * pi)) / (1 + 0.00132 / std::pow(tau, 3.25));
}

// Every region below pi = 2 follows its own function, region 4 included
// (its extra 80 (0.88 - tau)^2 term moves Fpv by up to about 1e-3 there).
TEST(Nx19, RegionsOneToFourFollowTheManualFunctions)
{
    // The values sit on and just beside the region edges 0.88, 1.09 and 1.3, and pi stops at 1.99,
    // short of region 5.
    const double taus[] = {0.84, 0.85, 0.86, 0.87, 0.8799, 0.88, 0.95, 1.05, 1.0899, 1.09, 1.2, 1.4};
    const double pis[] = {0.1, 0.5, 1.0, 1.2999, 1.3, 1.5, 1.8, 1.99};
    for (double tau : taus) {
        for (double pi : pis) {
            // Fp = Ft = 1: pi is psia / 1000 and tau (degF + 460) / 500
            const float tempF = static_cast<float>(tau * 500.0 - 460.0);
            const float psia = static_cast<float>(pi * 1000.0);
            // Tau and pi are recomputed from the rounded floats, so both sides work at the same
            // state. With the nominal values, rounding near an edge could put them in different
            // regions.
            const double t = static_cast<float>((tempF + 460.0) / 500.0);
            const double p = static_cast<float>((14.7 + (psia - 14.7)) / 1000.0);
            int st = 0;
            float z = 0;
            const float fpv = CalcNx19Fpv(&z, st, 1.0f, 1.0f, psia, tempF);
            EXPECT_EQ(0, st);
            // The relative tolerance is about 17 float epsilons, yet far below the 1e-3 that the
            // extra region 4 term can contribute.
            EXPECT_NEAR(fpv, ManualFpv(t, p), 2e-6 * fpv) << "tau " << t << " pi " << p;
        }
    }
}

TEST(Nx19, DensitiesAndPressure)
{
    ErrorSet e;
    const TubeUnitRow& us = TubeUnitRowFor(0);
    int flags = 0;
    // base compressibility 1.1 accepted, 1.1001 replaced
    const float d1 = CalcBaseDensity(e, 0, us, flags, 60.0f, 14.73f, 0.6f, 1.1f);
    EXPECT_EQ(0, flags);
    // The gas law P M / (Z R T), with 60 degF taken as 519.67 degR.
    EXPECT_NEAR(d1, 14.73f * 28.9625f * 0.6f / (1.1f * 10.7316f * 519.67f), 1e-6f);
    CalcBaseDensity(e, 0, us, flags, 60.0f, 14.73f, 0.6f, 1.1001f);
    EXPECT_EQ(0x840, flags);
    EXPECT_TRUE(e.codes.count(129));
    flags = 0;
    // Zero pressure gives zero density, whereas the volume per mass below stays positive; both
    // raise 0x440.
    EXPECT_EQ(0.0f, CalcBaseDensity(e, 0, us, flags, 60.0f, 0.0f, 0.6f, 1.0f));
    EXPECT_EQ(0x440, flags & 0x440);
    flags = 0;
    EXPECT_GT(CalcBaseVolumePerMass(e, 0, us, flags, 60.0f, 0.0f, 1.0f, 1.0f), 0.0f);
    EXPECT_EQ(0x440, flags);
    // With the same selector 0, the bool decides: false gives 0, true gives the computed density
    // checked below.
    EXPECT_EQ(0.0f, CalcFlowingDensity(e, 0, us, 0, false, 60, 14.73f, 0.6f, 1, 1, 500, 60, 0.9f, 1, 2, 3));
    EXPECT_EQ(3.0f, CalcFlowingDensity(e, 0, us, 3, false, 60, 14.73f, 0.6f, 1, 1, 500, 60, 0.9f, 1, 2, 3));
    // The base density of the air-based relative density (Zair), carried to
    // the flowing state by the gas's own Zb and Zf: P M / (Zf R T) with
    // M = G Mair Zb / Zair.
    const float rhoF = CalcFlowingDensity(e, 0, us, 0, true, 60, 14.73f, 0.6f, 0.99959f, 0.998f, 500, 60, 0.92f, 1, 2, 3);
    const double M = 0.6 * 28.9625 * 0.998 / 0.99959;
    EXPECT_NEAR(rhoF, 500.0 * M / (0.92 * 10.7316 * 519.67), 2e-6 * rhoF);
    EXPECT_FLOAT_EQ(100.0f, ConvertPressureToPsi(2, 689.47573f));
    // An unknown unit code yields 14.73 whatever the value passed.
    EXPECT_EQ(14.73f, ConvertPressureToPsi(9, 100.0f));
}

} // namespace
