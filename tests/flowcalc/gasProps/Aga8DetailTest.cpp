#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "flowcalc/gasProps/Aga8Tables.h"
#include "flowcalc/gasProps/CAGA8.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

TEST(Aga8Detail, CheckPointInSinglePrecision)
{
    GasAnalysis a = CheckGas();
    Aga8DetailProps p{};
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

TEST(Aga8Detail, CheckPointToSinglePrecision)
{
    // the published density to what single precision and the solver's
    // tolerances leave (about 3.5e-7 here)
    GasAnalysis a = CheckGas();
    Aga8DetailProps p{};
    ASSERT_EQ(0, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
    int status = 0;
    CAGA8::CalcFlowingFpv(p, status, kCheckTempF, kCheckPressPsia);
    EXPECT_EQ(0, status);
    EXPECT_LT(Rel(p.rhoF, 12.80792403648801), 1e-6);
    EXPECT_LT(Rel(p.Zf, 1.173801364147326), 1e-6);
}

TEST(Aga8Detail, PublishedCompressibilityOfGas1)
{
    // ISO 12213-2 gas 1 at 6 MPa, 270 K: Z = 0.84053
    GasAnalysis a = Gas1();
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
    EXPECT_NEAR(a.item[kGasCH4], 90.0f, 1e-4f);
    EXPECT_NEAR(a.item[kGasC2H6], 10.0f, 1e-4f);
}

TEST(Aga8Detail, MethaneAtMostHalfUsesTheFullEquationForZb)
{
    struct Case { float ch4; bool virial; };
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
        if (!c.virial) {
            EXPECT_NEAR(fpv, 1.0f, 1e-5f);
        }
    }
}

TEST(Aga8Detail, ZeroAnalysisReportsAndLeavesTheRecord)
{
    GasAnalysis a{};
    Aga8DetailProps p{};
    p.Zb = 0.998f;
    EXPECT_EQ(kAga8InvalidInput, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
    EXPECT_FLOAT_EQ(p.Zb, 0.998f);
    for (float v : a.item)
        EXPECT_EQ(v, 0.0f);
    int status = 0;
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

// A base and a flowing calculation on a record of its own, on a thread of
// its own: nothing calculated before on this thread can have a part in it.
Aga8DetailProps Fresh(const GasAnalysis& gas, float tempF, float pressPsia, float& fpv, int& status)
{
    Aga8DetailProps p{};
    std::thread t([&] {
        GasAnalysis a = gas;
        status = CAGA8::CalcBase(a, p, 60.0f, 14.73f);
        fpv = CAGA8::CalcFlowing(p, status, a, tempF, pressPsia);
    });
    t.join();
    return p;
}

TEST(Aga8Detail, MeterRunsTakingTurnsOnOneThreadGetTheirOwnResults)
{
    // Two meter runs on one thread, each with its own record, taking turns
    // with base and flowing calculations at changing temperatures and
    // pressures: every result is bit for bit that of a fresh calculation of
    // its own gas.
    const GasAnalysis gas[2] = {CheckGas(), Gas1()};
    GasAnalysis normalised[2] = {gas[0], gas[1]};
    Aga8DetailProps rec[2] = {};
    for (int r = 0; r < 2; ++r)
        ASSERT_EQ(0, CAGA8::CalcBase(normalised[r], rec[r], 60.0f, 14.73f));
    // a step with base set first repeats that run's base calculation (a new
    // analysis of the same gas) before its flowing calculation
    struct Step { int run; bool base; float tempF, pressPsia; };
    const Step steps[] = {
        {0, false, 60.0f, 1000.0f}, {1, false, 60.0f, 1000.0f},   // same conditions, other gas
        {0, false, 60.0f, 1000.5f}, {1, false, 60.0f, 1000.5f},   // pressure only
        {0, false, 75.0f, 1000.5f}, {1, false, 75.0f, 1000.5f},   // temperature only
        {1, false, 32.0f, 800.0f},  {0, false, 32.0f, 800.0f},    // both, order reversed
        {0, false, kCheckTempF, kCheckPressPsia}, {1, true, 75.0f, 1000.5f},
        {0, false, 75.0f, 1000.5f}, {0, true, 60.0f, 1000.0f}, {1, false, 60.0f, 1000.0f},
    };
    for (const Step& s : steps) {
        if (s.base) {
            normalised[s.run] = gas[s.run];
            ASSERT_EQ(0, CAGA8::CalcBase(normalised[s.run], rec[s.run], 60.0f, 14.73f));
        }
        int status = 0;
        const float fpv = CAGA8::CalcFlowing(rec[s.run], status, normalised[s.run], s.tempF, s.pressPsia);
        float freshFpv;
        int freshStatus;
        const Aga8DetailProps fresh = Fresh(gas[s.run], s.tempF, s.pressPsia, freshFpv, freshStatus);
        EXPECT_EQ(freshStatus, status) << s.run << " " << s.tempF << " " << s.pressPsia;
        EXPECT_EQ(freshFpv, fpv) << s.run << " " << s.tempF << " " << s.pressPsia;
        EXPECT_EQ(0, std::memcmp(&fresh, &rec[s.run], sizeof fresh)) << s.run << " " << s.tempF << " " << s.pressPsia;
    }
}

TEST(Aga8Detail, FlowingTemperatureChangeIsTakenUp)
{
    // at one pressure, each temperature gives its own Zf and second virial
    // coefficient, whatever temperature the record saw before
    GasAnalysis a = CheckGas();
    Aga8DetailProps p{};
    ASSERT_EQ(0, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
    const float temps[] = {60.0f, 60.1f, 120.0f, 60.0f, 250.0f};
    float lastZf = 0.0f, lastB = 0.0f;
    for (float tF : temps) {
        int status = 0;
        CAGA8::CalcFlowingFpv(p, status, tF, 1200.0f);
        float fpv;
        int freshStatus;
        const Aga8DetailProps fresh = Fresh(a, tF, 1200.0f, fpv, freshStatus);
        EXPECT_EQ(fresh.Zf, p.Zf) << tF;
        EXPECT_EQ(fresh.B, p.B) << tF;
        EXPECT_NE(lastZf, p.Zf) << tF;
        EXPECT_NE(lastB, p.B) << tF;
        lastZf = p.Zf;
        lastB = p.B;
    }
}

TEST(Aga8Detail, TemperatureTermsFollowTheirExponents)
{
    // the second virial coefficient and the 46 coefficients C*_n against
    // their defining powers, over temperatures and gases whose mixture
    // parameters bring in every factor (H2 gives F, CO2, H2S and H2O give Q)
    GasAnalysis wet = CheckGas();
    wet.item[kGasH2O] = 3.0f;
    wet.item[kGasH2] = 5.0f;
    const GasAnalysis gases[] = {CheckGas(), Gas1(), wet};
    for (const GasAnalysis& gas : gases) {
        GasAnalysis a = gas;
        Aga8DetailProps p{};
        ASSERT_EQ(0, CAGA8::CalcBase(a, p, 60.0f, 14.73f));
        for (float T : {150.0f, 270.0f, 288.70556f, 400.0f, 650.0f}) {
            // B can come near 0 by cancellation: its tolerance follows the terms
            double B = p.Bsum[0], size = std::fabs(p.Bsum[0]);
            for (int n = 1; n < 18; ++n) {
                const double term = p.Bsum[n] * std::pow(static_cast<double>(T), -aga8::kTerm[n].u);
                B += term;
                size += std::fabs(term);
            }
            EXPECT_NEAR(CAGA8::CalcSecondVirial(p, T), B, 1e-6 * size) << T;

            p.T = T;
            float cn[46];
            CAGA8::CalcCoefficients(p, cn);
            for (int n = 12; n < 58; ++n) {
                const aga8::Term& m = aga8::kTerm[n];
                double c = m.a * std::pow(static_cast<double>(p.U) / T, m.u);
                if (m.g) c *= p.G;
                if (m.q) c *= p.Q2;
                if (m.f) c *= p.F;
                EXPECT_NEAR(cn[n - 12], c, 1e-6 * std::fabs(c)) << T << " term " << n + 1;
            }
        }
    }
}

TEST(Aga8Detail, MixesIntoADerivedClass)
{
    struct Derived : CAGA8 { int other = 7; };
    CAGA8* base = new Derived;
    delete base;   // virtual destructor
    SUCCEED();
}

} // namespace
