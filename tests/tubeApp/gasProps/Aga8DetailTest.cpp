/*
 * Tests the single-precision detail method, whose static functions pass their state through a
 * caller-owned Aga8DetailProps record. CalcBase must run first: it scales the analysis to 100 %,
 * fills the record and sets Zb. CalcFlowing or CalcFlowingFpv then reads that record, adds the
 * flowing results and returns Fpv. Failures come back as status numbers, which the Set...Errors
 * functions turn into sets of error codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tubeApp/gasProps/CAGA8.h"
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
    // Fpv is the square root of Zb / Zf, so it depends on the record that CalcBase left behind as
    // well as on the flowing solution.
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
    // 270 K becomes 486 - 459.67 = 26.33 degF and 60 bar becomes about 870.2 psia before the call.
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
        // Virial series cut after the second term, Z = 1 + B P / (R T), with R in MPa dm3/(mol K).
        const float virial = 1.0f + p.B * p.Pb / (0.00831451f * p.Tb);
        if (c.virial) {
            EXPECT_FLOAT_EQ(p.Zb, virial) << c.ch4;
        } else {
            // The density is built from Zb itself, so the full equation must give the same Zb
            // back. This tests a fixed point without needing a reference value.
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
    // The entries must still be zero: scaling by a total of zero would have turned them into NaN.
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
        // Separate copies of the status keep one mapping from affecting the other. For 1 to 3 the
        // specific code is 104 + status when flowing and 124 + status at base.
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
    delete base;   // virtual destructor
    SUCCEED();
}

} // namespace
