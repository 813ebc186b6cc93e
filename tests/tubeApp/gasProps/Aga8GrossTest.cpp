#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tubeApp/gasProps/Aga8Gross.h"
#include "tubeApp/gasProps/CAGA8.h"
#include "tubeApp/gasProps/Sgerg88.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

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
    EXPECT_EQ(0, g2.InitGrossComposition(&zb, 0.5812f, 0.6f, 0.3f, 60.0f, 14.73f));
    float zf = 0;
    const float fpv2 = g2.CalcGrossFpv(&zf, st, 60.0f, 1000.0f);
    EXPECT_EQ(0, st);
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
    ASSERT_EQ(0, g.InitGrossComposition(&zb, 0.6f, 1.0f, 1.0f, 60.0f, 14.73f));
    int st = 0;
    EXPECT_EQ(1.0f, g.CalcGrossFpv(nullptr, st, 60.0f, 0.0f));   // zero pressure
    EXPECT_EQ(1, st);
    ErrorSet e;
    SetGrossFlowingErrors(e, st);
    EXPECT_EQ((std::set<int>{87, 121}), e.codes);
    EXPECT_EQ(0, st);
    struct Case { int status; std::set<int> codes; };
    for (const Case& c : {Case{1, {87, 88, 103, 116}}, Case{2, {87, 88, 103, 117}}, Case{3, {87, 88, 103, 118}}}) {
        ErrorSet b;
        int s = c.status;
        SetGrossBaseErrors(b, s);
        EXPECT_EQ(c.codes, b.codes);
    }
}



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
        double x[5] = {s.xCH, s.xN2, s.xCO2, 0, 0}, B0 = 0;
        ASSERT_EQ(0, SgergMixtureB(kSgergDefaultTable, T0, s.y, x, B0));
        const double hvRef = s.xCH * s.H / (R * T0 / P0 + B0);
        // back to BTU/ft3 at the base conditions
        const double T = s.T, P = s.P;
        const double bAir = -0.12527 + 0.000591 * T - 6.62e-7 * T * T;
        const double toRef = s.correctedDensity * 1.2929215 / (28.96256 / (bAir + R * T / P) * c.g) *
                             (1.0 + (T - 298.15) * 0.0001027);
        const float btu = static_cast<float>(hvRef / toRef * 28.316847 / 1.055056);
        EXPECT_GT(btu, 900.0f);
        EXPECT_LT(btu, 1150.0f);

        CAga8Gross g1;
        ErrorSet e;
        float zb1 = 0;
        ASSERT_EQ(0, g1.CalcGrossCharacterizationFpv(e, &zb1, c.g, c.co2, btu, 60.0f, 14.73f)) << c.g;
        EXPECT_TRUE(e.codes.empty());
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
    EXPECT_EQ(0.5f, zf);
    // Zb at the base state equals Zf there
    st = 0;
    EXPECT_NEAR(1.0f, g.CalcGrossFpv(&zf, st, 60.0f, 14.73f), 2e-6f);
    EXPECT_EQ(0, st);
}

} // namespace
