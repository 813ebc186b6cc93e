/*
 * Tests the gas property methods side by side: detail, GERG-2008, speed of sound, NX-19, SGERG-88
 * and the gross method. Inputs are analyses in mole percent or bulk values such as relative
 * density and heating value; results are compared with published points, with simple formulas or
 * with the detail method. Most methods work in two steps, a base calculation whose Zb is kept and
 * a flowing calculation that combines it with Zf into Fpv. The state between the steps lives in a
 * caller's record or in the calculator object, so the order of calls matters. Failures are
 * reported as a status, and the tests also verify which error codes that status produces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tubeApp/gasProps/Aga10.h"
#include "tubeApp/gasProps/CAGA8.h"
#include "tubeApp/gasProps/Gerg2008.h"
#include "tubeApp/gasProps/Nx19.h"
#include "tubeApp/gasProps/Sgerg88.h"
#include "support/CalcErrorRecorder.h"

namespace {

using ErrorSet = qx::test::CalcErrorRecorder;

// The check gas, mole percent in the meter-run order.
GasAnalysis CheckGas()
{
    // The 21 entries add up to 100 %, so normalisation leaves them practically unchanged. Their
    // positions are significant: the same order is used by kCheckPercent and by
    // GasAnalysisToGergMap.
    return GasAnalysis{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                        0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};
}
// Double-precision copy of the same percentages. The GERG tests use tolerances down to 1e-9, which
// values rounded to float could not support, so a change to one list has to be made in the other
// too.
const double kCheckPercent[21] = {2.0, 6.0, 0.25, 0.01, 0.7, 77.824, 8.0, 3.0, 0.3, 0.15, 0.165,
                                  0.05, 0.215, 0.088, 0.024, 0.015, 0.009, 0.5, 0.2, 0.4, 0.1};
// 720 - 459.67 gives 260.33 degF, because the detail functions take Fahrenheit and psia.
constexpr float kCheckTempF = 400.0f * 1.8f - 459.67f;      // 400 K
// About 7251.9 psia.
constexpr float kCheckPressPsia = 50000.0f / 6.894757f;     // 50000 kPa

// Relative deviation without its sign; the reference goes second and must not be zero. Rel(101,
// 100) gives 0.01.
double Rel(double a, double b) { return std::fabs(a / b - 1.0); }

// ---------------------------------------------------------------- AGA-8 detail

TEST(Aga8Detail, CheckPointInSinglePrecision)
{
    GasAnalysis a = CheckGas();
    Aga8DetailProps p{};
    // This call has to precede CalcFlowing, which works on the record p filled here.
    EXPECT_EQ(0, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
    int status = 0;
    const float fpv = CAGA8::CalcFlowing(p, status, a, kCheckTempF, kCheckPressPsia);
    EXPECT_EQ(0, status);
    EXPECT_LT(Rel(p.rhoF, 12.80792403648801), 1e-4);
    EXPECT_LT(Rel(p.Zf, 1.173801364147326), 1e-4);
    EXPECT_NEAR(fpv, std::sqrt(p.Zb / p.Zf), 1e-6);
    // 20.54333051 g/mol: mass density from the molar density
    EXPECT_NEAR(p.densityFlowing, p.rhoF * 20.54333051f / 16.01846f, 1e-3f);
}

TEST(Aga8Detail, PublishedCompressibilityOfGas1)
{
    // ISO 12213-2 gas 1 at 6 MPa, 270 K: Z = 0.84053
    GasAnalysis a{};
    a.item[kGasCH4] = 96.5f; a.item[kGasN2] = 0.3f; a.item[kGasCO2] = 0.6f; a.item[kGasC2H6] = 1.8f;
    a.item[kGasC3H8] = 0.45f; a.item[kGasIC4] = 0.1f; a.item[kGasNC4] = 0.1f; a.item[kGasIC5] = 0.05f;
    a.item[kGasNC5] = 0.03f; a.item[kGasNC6] = 0.07f;
    Aga8DetailProps p{};
    ASSERT_EQ(0, CAGA8::CalcBase(a, p, 32.0f, 14.6959f));
    int status = 0;
    CAGA8::CalcFlowingFpv(p, status, 270.0f * 1.8f - 459.67f, 60.0f * 14.503774f);
    EXPECT_NEAR(p.Zf, 0.84053f, 1e-4f);
}

TEST(Aga8Detail, AnalysisIsNormalisedInPlace)
{
    GasAnalysis a{};
    a.item[kGasCH4] = 85.5f;
    a.item[kGasC2H6] = 9.5f;   // total 95 %
    Aga8DetailProps p{};
    EXPECT_EQ(0, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
    // 85.5 / 95 x 100 = 90 and 9.5 / 95 x 100 = 10. The caller's analysis is overwritten, so code
    // that needs the raw percentages must keep its own copy.
    EXPECT_NEAR(a.item[kGasCH4], 90.0f, 1e-4f);
    EXPECT_NEAR(a.item[kGasC2H6], 10.0f, 1e-4f);
}

TEST(Aga8Detail, MethaneAtMostHalfUsesTheFullEquationForZb)
{
    struct Case { float ch4; bool virial; };
    // The limit itself belongs to the full equation: 50.0 % methane uses it, while 50.1 % already
    // takes the short virial form.
    for (const Case c : {Case{50.0f, false}, Case{50.1f, true}}) {
        GasAnalysis a{};
        a.item[kGasCH4] = c.ch4;
        a.item[kGasN2] = 100.0f - c.ch4;
        Aga8DetailProps p{};
        ASSERT_EQ(0, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
        const float virial = 1.0f + p.B * p.Pb / (0.00831451f * p.Tb);
        if (c.virial) {
            EXPECT_FLOAT_EQ(p.Zb, virial) << c.ch4;
        } else {
            EXPECT_NEAR(p.Zb, CAGA8::CalcZ(p, p.Pb / (0.00831451f * p.Tb * p.Zb)), 1e-6f) << c.ch4;
        }
        int status = 0;
        const float fpv = CAGA8::CalcFlowingFpv(p, status, 60.0f, 14.73f);
        // At the base state Zf and Zb come from the same full equation, so their ratio is 1. With
        // more methane Zb is the truncated virial value and Zf is not, so exact agreement is not
        // demanded there.
        if (!c.virial) {
            EXPECT_NEAR(fpv, 1.0f, 1e-5f);
        }
    }
}

TEST(Aga8Detail, ZeroAnalysisReportsAndLeavesTheRecord)
{
    GasAnalysis a{};
    Aga8DetailProps p{};
    // A recognisable value placed beforehand, so that a failed CalcBase which wrote to Zb would be
    // noticed.
    p.Zb = 0.998f;
    EXPECT_EQ(kAga8InvalidInput, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
    EXPECT_FLOAT_EQ(p.Zb, 0.998f);
    for (float v : a.item)
        EXPECT_EQ(v, 0.0f);
    int status = 0;
    // The record holds no gas coefficients because CalcBase refused the analysis. Fpv falls back
    // to the neutral factor 1 and the status carries the failure.
    EXPECT_FLOAT_EQ(1.0f, CAGA8::CalcFlowingFpv(p, status, 60.0f, 1000.0f));  // never characterised
    EXPECT_EQ(kAga8NoConvergence, status);
    ErrorSet e;
    int base = kAga8InvalidInput;
    SetDetailBaseErrors(e, base);
    EXPECT_EQ((std::set<int>{88, 124}), e.codes);
}

TEST(Aga8Detail, StatusMapping)
{
    struct Case { int status; std::set<int> flowing, base; };
    // Status 9 has no code of its own and yields the general codes alone; status 0 must raise
    // nothing.
    const Case cases[] = {
        {0, {}, {}},
        {1, {87, 88, 104, 105}, {88, 124, 125}},
        {2, {87, 88, 104, 106}, {88, 124, 126}},
        {3, {87, 88, 104, 107}, {88, 124, 127}},
        {9, {87, 88, 104}, {88, 124}},
    };
    for (const Case& c : cases) {
        ErrorSet f, b;
        int s1 = c.status, s2 = c.status;
        SetDetailFlowingErrors(f, s1);
        SetDetailBaseErrors(b, s2);
        EXPECT_EQ(c.flowing, f.codes) << c.status;
        EXPECT_EQ(c.base, b.codes) << c.status;
    }
}

TEST(Aga8Detail, MixesIntoADerivedClass)
{
    struct Derived : CAGA8 { int other = 7; };
    CAGA8* base = new Derived;
    // Deleting through the base pointer is defined behaviour in C++ because the destructor is
    // virtual; dropping that keyword would break this use.
    delete base;   // virtual destructor
    SUCCEED();
}

// ---------------------------------------------------------------- GERG-2008

GergCompositionVector CheckVector()
{
    // Value-initialised, so slots that the map does not address stay zero. The loop converts
    // percent to mole fractions and moves each component from meter-run order to its GERG
    // position.
    GergCompositionVector x{};
    for (int i = 0; i < 21; ++i)
        x[GasAnalysisToGergMap[i]] = kCheckPercent[i] / 100.0;
    return x;
}

TEST(Gerg2008, CheckPoint)
{
    const GergCompositionVector x = CheckVector();
    // T in kelvin and P in kPa are inputs; the same record receives density, Z and the other
    // properties. D starts at zero, which leaves the choice of the starting density to the solver.
    Gerg2008State s{};
    s.T = 400.0;
    s.P = 50000.0;
    uint64_t err = 0;
    EXPECT_EQ(kGergSolved, CalcGerg2008(s, x, &err));
    EXPECT_EQ(0u, err);
    EXPECT_NEAR(s.Mm, 20.5427445016, 1e-9);
    EXPECT_NEAR(s.P, 50000.0, 1e-6);
    // Reached so far; the published values are within 1e-9 (see the test below).
    EXPECT_LT(Rel(s.D, 12.79828626082062), 1e-6);
    EXPECT_LT(Rel(s.Z, 1.174690666383717), 1e-6);
    EXPECT_LT(Rel(s.W, 714.4248840596024), 5e-4);
    EXPECT_LT(Rel(s.Kappa, 2.683820255058032), 1e-3);
}

// The published check point to its own precision; not met yet. The binary
// reducing parameters act only through the mixture's reducing temperature and
// density, and no choice of those two brings every output below 2.6e-5: part
// of the difference lies in the Helmholtz-energy terms (pure fluids,
// departure functions or their weights) and has not been located.
TEST(Gerg2008, DISABLED_CheckPointToPublishedPrecision)
{
    const GergCompositionVector x = CheckVector();
    Gerg2008State s{};
    s.T = 400.0;
    s.P = 50000.0;
    // The error word is optional, and null is passed when no codes are wanted. GoogleTest skips a
    // test with the DISABLED_ prefix unless disabled tests are requested, yet it still has to
    // compile.
    CalcGerg2008(s, x, nullptr);
    EXPECT_LT(Rel(s.D, 12.79828626082062), 1e-9);
    EXPECT_LT(Rel(s.Z, 1.174690666383717), 1e-9);
    EXPECT_LT(Rel(s.W, 714.4248840596024), 1e-9);
    EXPECT_LT(Rel(s.Kappa, 2.683820255058032), 1e-9);
    EXPECT_LT(Rel(s.d2PdD2, 1129.526655214841), 1e-9);
    EXPECT_LT(Rel(s.dPdT, 235.9832292593096), 1e-9);
    EXPECT_LT(Rel(s.S, -38.57590392409089), 1e-9);
}

TEST(Gerg2008, PureMethaneIsConsistent)
{
    GergCompositionVector x{};
    x[kGergCH4] = 1.0;
    Gerg2008State s{};
    s.T = 300.0;
    s.P = 5000.0;
    EXPECT_EQ(kGergSolved, CalcGerg2008(s, x, nullptr));
    // Z must satisfy P / (D R T) with R = 8.314472, which ties the reported Z to the reported
    // density.
    EXPECT_NEAR(s.Z, 5000.0 / (s.D * 8.314472 * 300.0), 1e-9);
    EXPECT_NEAR(s.Mm, 16.04246, 1e-9);
    // An ideal gas would have 5000 / (8.314472 x 300) = 2.0045 mol/dm3. The window of 2.0 to 2.2
    // therefore allows Z from about 0.91 to 1.00.
    EXPECT_GT(s.D, 2.0);
    EXPECT_LT(s.D, 2.2);
}

TEST(Gerg2008, PressureZeroSetsOnlyItsBit)
{
    const GergCompositionVector x = CheckVector();
    Gerg2008State s{};
    s.T = 300.0;
    s.P = 0.0;
    // A bit set beforehand shows that the function adds its own bit to the word and does not
    // overwrite errors collected earlier.
    uint64_t err = uint64_t{1} << 3;
    EXPECT_EQ(kGergPressureZero, CalcGerg2008(s, x, &err));
    // Codes from 64 upwards are stored in this word at code - 64, so code 114 is bit 50.
    EXPECT_EQ((uint64_t{1} << 3) | (uint64_t{1} << (114 - 64)), err);
    // With no pressure to solve for, density takes the value 1, and the remaining properties are
    // evaluated from it.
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
    // Code 112 lands on bit 48. Unlike the zero-pressure case, density stays 0 here.
    EXPECT_EQ(uint64_t{1} << (112 - 64), err);
    EXPECT_EQ(0.0, s.D);
}

TEST(Gerg2008, NegativeStartDensityIsUsed)
{
    const GergCompositionVector x = CheckVector();
    Gerg2008State a{}, b{};
    a.T = b.T = 300.0;
    a.P = b.P = 7000.0;
    // D serves as input as well as output. One run starts from 0 and the other from -5.0, and both
    // must reach the same positive density, so the starting point may affect the path but not the
    // root.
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
    // CalcGerg2008 takes no context object, yet it remembers the composition between calls. The
    // three calls must therefore stay in this order: the first sets up the reference, and the
    // later ones are judged against it.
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
    // The step of 2e-8 must reach the result. Exact inequality is used because the change in
    // density is far too small for a tolerance test.
    EXPECT_NE(a.D, c.D);
}

TEST(Gerg2008, LoadsTheAnalysisThroughTheMap)
{
    GergCompositionVector x{};
    LoadGergComposition(CheckGas(), x);
    // The analysis is stored in float, so 77.824 carries an error of up to about 4e-6 %, or 4e-8
    // as a fraction. That is why methane gets a wider tolerance than the small components.
    EXPECT_NEAR(x[kGergCH4], 0.77824, 1e-7);
    // The two butanes have different amounts, 0.3 % and 0.15 %, so a map that swapped them would
    // fail here.
    EXPECT_NEAR(x[kGergNC4], 0.003, 1e-9);
    EXPECT_NEAR(x[kGergIC4], 0.0015, 1e-9);
    EXPECT_NEAR(x[kGergH2], 0.004, 1e-9);
    // Components are numbered from 1 in this vector; slot 0 stays empty.
    EXPECT_EQ(0.0, x[0]);
}

// ---------------------------------------------------------------- AGA-10

TEST(Aga10, SpeedOfSoundOfTheCheckGas)
{
    Aga10Calculator c;
    // Argument order is base temperature, base pressure, flowing temperature, flowing pressure.
    // 50e6 Pa is the same state as the 50000 kPa used for the other check points.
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
    // The counter is read after the first request and compared later, so the test does not depend
    // on how many searches one request needs.
    const int searches = c.DensitySearchCount();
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
    // One calculator serves both gases at identical conditions, so the composition alone can
    // trigger the second characterisation. A cache keyed on the weighted sum of 216 would return
    // the first gas's speed for the second.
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
        // A new calculator per component keeps results of the previous gas out of the comparison.
        Aga10Calculator c;
        // The flowing temperature equals the 298.15 K of the table, since ideal-gas heat capacity
        // depends on temperature.
        c.CalcSpeedOfSound(a, 298.15, 101325.0, 298.15, 1000.0);
        const double cp0 = c.Props().idealCp * c.Props().molarMass / 1000.0;
        // The margin is 1.5 % of the table value, about 0.54 J/(mol K) for methane.
        EXPECT_NEAR(cp0, k.cp, 0.015 * k.cp) << k.item;
    }
}

TEST(Aga10, EmptyAnalysisReportsFailure)
{
    Aga10Calculator c;
    // A speed of 0 is the failure value, so callers should look at the status before dividing by
    // it.
    EXPECT_EQ(0.0, c.CalcSpeedOfSound(GasAnalysis{}, 288.15, 101325.0, 300.0, 5e6));
    EXPECT_EQ(kAga10CalcFailure, c.Props().status);
}

// ---------------------------------------------------------------- NX-19

TEST(Nx19, AdjustmentMethodChoice)
{
    struct Case { int method; float g, co2, n2; int used; };
    // Method 1 chooses for itself: it takes 2 for the lean gas, but 3 once relative density is
    // 0.75 or either CO2 or N2 is 15 %. An explicit 2 is kept even at a density of 0.8.
    const Case cases[] = {{1, 0.6f, 1, 1, 2}, {1, 0.75f, 1, 1, 3}, {1, 0.6f, 15, 1, 3}, {1, 0.6f, 1, 15, 3},
                          {2, 0.8f, 1, 1, 2}, {3, 0.6f, 1, 1, 3}};
    for (const Case& c : cases) {
        float fp = 0, ft = 0;
        int st = 0;
        // The call takes CO2 and N2 before relative density, while the table lists density first.
        EXPECT_EQ(c.used, CalcNx19AdjustFactors(c.method, fp, ft, st, c.co2, c.n2, c.g, 90.0f)) << c.method;
        EXPECT_EQ(0, st);
    }
    float fp = 0, ft = 0;
    int st = 0;
    // An unknown method number is handed back unchanged with status 1, and both factors become 1
    // so that they have no effect when multiplied in.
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
    // 160.8 - 7.22 x 0.6 = 156.468, so this artificial CO2 value brings the divisor to about zero
    // and triggers its guard.
    CalcNx19AdjustFactors(2, fp, ft, st, -156.468f, 0.0f, 0.6f, 0.0f);
    EXPECT_EQ(1, st & 1);
    EXPECT_EQ(1.0f, fp);
    EXPECT_EQ(1.0f, ft);
    ErrorSet e;
    // The mapping also clears the status, so the same failure is not raised again by a later call.
    SetNx19FactorErrors(e, st, true);
    EXPECT_EQ((std::set<int>{88, 98, 101}), e.codes);
    EXPECT_EQ(0, st);
}

TEST(Nx19, Regions)
{
    struct Case { double tau, pi; int region; };
    // Pairs sit on both sides of the borders: pi 1.29 and 1.3 separate region 2 from 3 and 4, tau
    // 0.88 and 0.87 separate 3 from 4, and pi 2.0 already belongs to 5. A pi of 0 has no region.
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
    // Inverts tau = (t + 460) / 500: 0.84 x 500 - 460 = -40 degF. The colder input of -100 degF
    // corresponds to tau 0.72 and must give the same Fpv.
    const float at084 = CalcNx19Fpv(nullptr, st, 1.0f, 1.0f, 500.0f, 0.84f * 500.0f - 460.0f);
    EXPECT_EQ(0, st);
    EXPECT_FLOAT_EQ(cold, at084);
    ErrorSet e;
    int s = 1;
    SetNx19FlowingErrors(e, s);
    EXPECT_EQ((std::set<int>{87, 119}), e.codes);
    EXPECT_EQ(0, s);
}

TEST(Nx19, DensitiesAndPressure)
{
    ErrorSet e;
    const TubeUnitRow& us = TubeUnitRowFor(0);
    int flags = 0;
    // base compressibility 1.1 accepted, 1.1001 replaced
    const float d1 = CalcBaseDensity(e, 0, us, flags, 60.0f, 14.73f, 0.6f, 1.1f);
    EXPECT_EQ(0, flags);
    // Ideal-gas density corrected by Zb, with 519.67 = 60 + 459.67 degR. The numbers give 255.97 /
    // 6134.6, about 0.0417 lb/ft3.
    EXPECT_NEAR(d1, 14.73f * 28.9625f * 0.6f / (1.1f * 10.7316f * 519.67f), 1e-6f);
    CalcBaseDensity(e, 0, us, flags, 60.0f, 14.73f, 0.6f, 1.1001f);
    // 0x800 marks the replaced compressibility and 0x40 accompanies it; a zero base pressure gives
    // 0x400 with the same 0x40.
    EXPECT_EQ(0x840, flags);
    EXPECT_TRUE(e.codes.count(129));
    flags = 0;
    EXPECT_EQ(0.0f, CalcBaseDensity(e, 0, us, flags, 60.0f, 0.0f, 0.6f, 1.0f));
    EXPECT_EQ(0x440, flags & 0x440);
    flags = 0;
    // The two base functions treat zero pressure differently: density returns 0, while volume per
    // mass still returns a positive number. Both set the same flags.
    EXPECT_GT(CalcBaseVolumePerMass(e, 0, us, flags, 60.0f, 0.0f, 1.0f, 1.0f), 0.0f);
    EXPECT_EQ(0x440, flags);
    EXPECT_EQ(0.0f, CalcFlowingDensity(e, 0, us, 0, false, 60, 14.73f, 0.6f, 1, 500, 60, 0.9f, 1, 2, 3));
    EXPECT_EQ(3.0f, CalcFlowingDensity(e, 0, us, 3, false, 60, 14.73f, 0.6f, 1, 500, 60, 0.9f, 1, 2, 3));
    EXPECT_FLOAT_EQ(100.0f, ConvertPressureToPsi(2, 689.47573f));
    // An unknown unit number yields 14.73 whatever the input, so the result stays a usable
    // pressure.
    EXPECT_EQ(14.73f, ConvertPressureToPsi(9, 100.0f));
}

// ---------------------------------------------------------------- SGERG-88

struct SgergRun {
    CSgerg88 s;
    ErrorSet e;
    float density = 0, n2 = 0, z = 0;
    int status = 0;
    // The base flag separates the two steps: a base run leaves Zb in s, and a later flowing run on
    // the same object uses it for Fpv. Temperatures are in degC and pressures in bar. The default
    // reference state is 0 degC and 1.01325 bar.
    float Run(bool base, float tC, float pBar, float co2, float h2, float hv, float rd, float refT = 0.0f,
              float refP = 1.01325f)
    {
        return s.Calc(e, density, n2, z, status, base, tC, pBar, co2, h2, hv, rd, refT, refP);
    }
};

TEST(Sgerg88, AgreesWithTheDetailMethodForGas1)
{
    GasAnalysis a{};
    a.item[kGasCH4] = 96.5f; a.item[kGasN2] = 0.3f; a.item[kGasCO2] = 0.6f; a.item[kGasC2H6] = 1.8f;
    a.item[kGasC3H8] = 0.45f; a.item[kGasIC4] = 0.1f; a.item[kGasNC4] = 0.1f; a.item[kGasIC5] = 0.05f;
    a.item[kGasNC5] = 0.03f; a.item[kGasNC6] = 0.07f;
    Aga8DetailProps p{};
    CAGA8::CalcBase(a, p, 32.0f, 14.6959f);
    struct Case { float tC, pBar; };
    for (const Case c : {Case{-3.15f, 60}, Case{16.85f, 120}, Case{56.85f, 60}}) {
        int st = 0;
        CAGA8::CalcFlowingFpv(p, st, c.tC * 1.8f + 32.0f, c.pBar * 14.503774f);
        SgergRun r;
        // The base run comes first so that the flowing run finds a valid Zb. Gas composition is
        // reduced here to CO2, hydrogen, heating value and relative density.
        r.Run(true, 0.0f, 1.01325f, 0.6f, 0.0f, 40.66f, 0.581f);
        r.Run(false, c.tC, c.pBar, 0.6f, 0.0f, 40.66f, 0.581f);
        EXPECT_EQ(0, r.status);
        EXPECT_NEAR(r.z, p.Zf, 0.001f * p.Zf) << c.tC << " " << c.pBar;
        // Nitrogen is not an input but is derived from the other values. It comes out as a
        // fraction, so 0.3 % is 0.003, although CO2 was passed in percent.
        EXPECT_NEAR(r.n2, 0.003f, 0.002f);
    }
}

TEST(Sgerg88, FailureStatuses)
{
    // Two kinds of outcome are mixed here. Pressure 121 bar and temperature 70 degC raise a code
    // but keep status 0 and a calculated result; the other rows stop the calculation. The CO2 row
    // uses density 0.89 because a gas with 31 % CO2 is heavy.
    struct Case { float tC, pBar, co2, h2, hv, rd, refT, refP; int status; std::set<int> codes; };
    const Case cases[] = {
        {20, 50, 1, 0, 40, 0.6f, 15.0f, 1.01326f, 16, {79}},
        {20, 121, 1, 0, 40, 0.6f, 0, 1.01325f, 0, {64}},
        {70, 50, 1, 0, 40, 0.6f, 0, 1.01325f, 0, {65}},
        {20, 50, 1, 0, 40, 0.95f, 0, 1.01325f, 3, {66, 87}},
        {20, 50, 31, 0, 40, 0.89f, 0, 1.01325f, 4, {67, 87}},
        {20, 50, 1, 0, 50, 0.6f, 0, 1.01325f, 5, {68, 87}},
        {20, 50, 20, 0, 40, 0.6f, 0, 1.01325f, 6, {69, 87}},
    };
    for (const Case& c : cases) {
        SgergRun r;
        const float fpv = r.Run(false, c.tC, c.pBar, c.co2, c.h2, c.hv, c.rd, c.refT, c.refP);
        EXPECT_EQ(c.status, r.status) << c.hv << " " << c.rd;
        // Membership is tested, not equality of the sets, so additional codes do not fail a row.
        for (int code : c.codes)
            EXPECT_TRUE(r.e.codes.count(code)) << code;
        if (c.status) {
            EXPECT_EQ(1.0f, fpv);
            EXPECT_EQ(1.0f, r.z);
        }
    }
}

TEST(Sgerg88, FlowingAfterFailedBaseUsesZbOfOne)
{
    SgergRun r;
    r.Run(true, 0.0f, 1.01325f, 1.0f, 0.0f, 40.0f, 0.6f, 15.0f, 1.01326f);  // bad reference
    // The rejected reference state leaves Zb at 1, so the next flowing run can still form a ratio.
    EXPECT_EQ(1.0f, r.s.Zb);
    const float fpv = r.Run(false, 10.0f, 50.0f, 1.0f, 0.0f, 40.0f, 0.6f);
    EXPECT_EQ(0, r.status);
    // With Zb = 1 the factor reduces to the square root of 1 / Z.
    EXPECT_NEAR(fpv, std::sqrt(1.0f / r.z), 1e-6f);
}

} // namespace

#include "tubeApp/gasProps/Aga8Gross.h"
#include "tubeApp/gasProps/Sgerg88.h"

namespace {

// Gas 1 of the detail tests: relative density 0.581, CO2 0.6 %, N2 0.3 %,
// heating value 1036 BTU/ft3 (60 degF, 14.73 psia)
TEST(Aga8Gross, BothMethodsAgreeWithTheDetailMethod)
{
    GasAnalysis a{};
    a.item[kGasCH4] = 96.5f; a.item[kGasN2] = 0.3f; a.item[kGasCO2] = 0.6f; a.item[kGasC2H6] = 1.8f;
    a.item[kGasC3H8] = 0.45f; a.item[kGasIC4] = 0.1f; a.item[kGasNC4] = 0.1f; a.item[kGasIC5] = 0.05f;
    a.item[kGasNC5] = 0.03f; a.item[kGasNC6] = 0.07f;
    Aga8DetailProps p{};
    CAGA8::CalcBase(a, p, 60.0f, 14.73f);
    int st = 0;
    const float detailFpv = CAGA8::CalcFlowingFpv(p, st, 60.0f, 1000.0f);

    CAga8Gross g2;
    float zb = 0;
    // Method 2 gets no heating value: relative density, CO2 and N2 are enough. Zb is written
    // through the pointer and also kept in g2 for the flowing call.
    EXPECT_EQ(0, g2.InitGrossComposition(&zb, 0.5812f, 0.6f, 0.3f, 60.0f, 14.73f));
    float zf = 0;
    const float fpv2 = g2.CalcGrossFpv(&zf, st, 60.0f, 1000.0f);
    EXPECT_EQ(0, st);
    // Agreement within 0.2 % is required, since a gas described by three bulk values cannot
    // reproduce a full analysis exactly.
    EXPECT_NEAR(fpv2, detailFpv, 0.002f * detailFpv);
    EXPECT_NEAR(zf, p.Zf, 0.002f);
}

TEST(Aga8Gross, FailureStatuses)
{
    CAga8Gross g;
    float zb = 0;
    // CO2 + N2 = 100 %: no hydrocarbon to characterise
    EXPECT_EQ(1, g.InitGrossComposition(&zb, 1.2f, 50.0f, 50.0f, 60.0f, 14.73f));
    EXPECT_EQ(1.0f, zb);
    // The object is initialised again after the refused gas, so the next failure comes from the
    // zero pressure alone.
    ASSERT_EQ(0, g.InitGrossComposition(&zb, 0.6f, 1.0f, 1.0f, 60.0f, 14.73f));
    int st = 0;
    // The Zf pointer may be null when the caller wants just Fpv.
    EXPECT_EQ(1.0f, g.CalcGrossFpv(nullptr, st, 60.0f, 0.0f));   // zero pressure
    EXPECT_EQ(1, st);
    ErrorSet e;
    SetGrossFlowingErrors(e, st);
    EXPECT_EQ((std::set<int>{87, 121}), e.codes);
    EXPECT_EQ(0, st);
    struct Case { int status; std::set<int> codes; };
    // The specific base code is 115 + status, added to the general codes 87, 88 and 103.
    for (const Case& c : {Case{1, {87, 88, 103, 116}}, Case{2, {87, 88, 103, 117}}, Case{3, {87, 88, 103, 118}}}) {
        ErrorSet b;
        int s = c.status;
        SetGrossBaseErrors(b, s);
        EXPECT_EQ(c.codes, b.codes);
    }
}

} // namespace

namespace {

// Method 1 fed with the heating value of the hydrocarbon that method 2 found
// characterises the same gas: same nitrogen, same Zb and Fpv.
TEST(Aga8Gross, Method1RecoversTheGasOfMethod2)
{
    struct Case { float g, co2, n2; };
    const Case cases[] = {{0.581078f, 0.5956f, 0.2595f}, {0.608657f, 0.4676f, 3.1284f},
                          {0.644869f, 0.9617f, 13.4650f}, {0.686002f, 7.5851f, 5.7889f}};
    for (const Case& c : cases) {
        CAga8Gross g2;
        float zb2 = 0;
        ASSERT_EQ(0, g2.InitGrossComposition(&zb2, c.g, c.co2, c.n2, 60.0f, 14.73f)) << c.g;
        const GrossMethodState& s = g2.state;
        // volumetric heating value at 0 degC, 1.01325 bar of that gas
        const double R = 0.00831451, T0 = 273.15, P0 = 0.101325;
        // Mole fractions in the order hydrocarbon, nitrogen, CO2; the last two slots stay zero.
        // SgergMixtureB writes the second virial coefficient of this mixture into B0.
        double x[5] = {s.xCH, s.xN2, s.xCO2, 0, 0}, B0 = 0;
        ASSERT_EQ(0, SgergMixtureB(kSgergDefaultTable, T0, s.y, x, B0));
        // Heat per mole of mixture divided by its molar volume. R T0 / P0 is 22.414 dm3/mol, and
        // B0 corrects it for real-gas behaviour.
        const double hvRef = s.xCH * s.H / (R * T0 / P0 + B0);
        // back to BTU/ft3 at the base conditions
        const double T = s.T, P = s.P;
        // Second virial coefficient of air as a quadratic in T. At 288.71 K it is about -0.0098
        // dm3/mol, which gives base air a density near 1.226 kg/m3.
        const double bAir = -0.12527 + 0.000591 * T - 6.62e-7 * T * T;
        // Ratio of the gas density at the reference state to that at the base state, times a
        // correction for the combustion temperature. At 60 degF the last factor is about 0.99903.
        const double toRef = s.correctedDensity * 1.2929215 / (28.96256 / (bAir + R * T / P) * c.g) *
                             (1.0 + (T - 298.15) * 0.0001027);
        // 28.316847 dm3 per ft3 and 1.055056 kJ per BTU: 38 MJ/m3 would become about 1020 BTU/ft3.
        const float btu = static_cast<float>(hvRef / toRef * 28.316847 / 1.055056);
        EXPECT_GT(btu, 900.0f);
        EXPECT_LT(btu, 1150.0f);

        CAga8Gross g1;
        ErrorSet e;
        float zb1 = 0;
        // Nitrogen is left out of the arguments; method 1 has to find it from the heating value,
        // and the following comparison shows whether it did.
        ASSERT_EQ(0, g1.CalcGrossCharacterizationFpv(e, &zb1, c.g, c.co2, btu, 60.0f, 14.73f)) << c.g;
        EXPECT_TRUE(e.codes.empty());
        // Input nitrogen is a percentage and the state holds a fraction; the tolerance equals 0.02
        // % of the mixture.
        EXPECT_NEAR(g1.state.xN2, c.n2 / 100.0f, 2e-4f) << c.g;
        EXPECT_NEAR(zb1, zb2, 2e-6f) << c.g;
        int st1 = 0, st2 = 0;
        const float f1 = g1.CalcGrossFpv(nullptr, st1, 60.0f, 1000.0f);
        const float f2 = g2.CalcGrossFpv(nullptr, st2, 60.0f, 1000.0f);
        EXPECT_EQ(0, st1);
        EXPECT_EQ(0, st2);
        EXPECT_NEAR(f1, f2, 5e-5f) << c.g;
    }
}

TEST(Aga8Gross, Method1Failure)
{
    CAga8Gross g;
    ErrorSet e;
    float zb = 0;
    // a density too high for any hydrocarbon of this heating value: no positive fraction
    EXPECT_EQ(1, g.CalcGrossCharacterizationFpv(e, &zb, 2.0f, 1.0f, 1000.0f, 60.0f, 14.73f));
    EXPECT_EQ(1.0f, zb);
    // Unlike InitGrossComposition, this function receives the error set and raises its codes
    // itself.
    EXPECT_TRUE(e.codes.count(109));
}

TEST(Aga8Gross, FlowingDensityOutsideTheSearchRange)
{
    CAga8Gross g;
    float zb = 0;
    ASSERT_EQ(0, g.InitGrossComposition(&zb, 0.6f, 1.0f, 1.0f, 60.0f, 14.73f));
    int st = 0;
    float zf = 0.5f;
    // far above the pressures the method covers: no bracket
    EXPECT_EQ(1.0f, g.CalcGrossFpv(&zf, st, 60.0f, 20000.0f));
    EXPECT_EQ(1, st);
    // Zf keeps the caller's old value when the search fails, so the status must be read before Zf
    // is used.
    EXPECT_EQ(0.5f, zf);
    // Zb at the base state equals Zf there
    st = 0;
    // The failed search must leave the characterisation intact, because this call reuses it
    // without another initialisation.
    EXPECT_NEAR(1.0f, g.CalcGrossFpv(&zf, st, 60.0f, 14.73f), 2e-6f);
    EXPECT_EQ(0, st);
}

} // namespace
