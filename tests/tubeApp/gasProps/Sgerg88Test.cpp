/*
 * Checks the SGERG-88 compressibility calculation from three sides: agreement with the AGA8 detail
 * method, the status and error codes for out-of-range input, and recovery after a failed base
 * call. Each check drives the calculator through one small wrapper that keeps its outputs. A base
 * call comes before a flowing call on the same object, because the base factor Zb stays in the
 * calculator between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tubeApp/gasProps/CAGA8.h"
#include "tubeApp/gasProps/Sgerg88.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

struct SgergRun {
    CSgerg88 s;
    ErrorSet e;
    float density = 0, n2 = 0, z = 0;
    int status = 0;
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
    // 32 °F and 14.6959 psia are the 0 °C and 1.01325 bar of the SGERG base run, so both methods
    // share one reference state.
    CAGA8::CalcBase(a, p, 32.0f, 14.6959f);
    struct Case { float tC, pBar; };
    for (const Case c : {Case{-3.15f, 60}, Case{16.85f, 120}, Case{56.85f, 60}}) {
        int st = 0;
        // Converts to °F and psi: -3.15 °C and 60 bar become 26.33 °F and about 870.2 psi.
        CAGA8::CalcFlowingFpv(p, st, c.tC * 1.8f + 32.0f, c.pBar * 14.503774f);
        SgergRun r;
        r.Run(true, 0.0f, 1.01325f, 0.6f, 0.0f, 40.66f, 0.581f);
        r.Run(false, c.tC, c.pBar, 0.6f, 0.0f, 40.66f, 0.581f);
        EXPECT_EQ(0, r.status);
        EXPECT_NEAR(r.z, p.Zf, 0.001f * p.Zf) << c.tC << " " << c.pBar;
        // Nitrogen is not an input; it comes back as a fraction, so the analysis's 0.3 percent is
        // 0.003 here.
        EXPECT_NEAR(r.n2, 0.003f, 0.002f);
    }
}

TEST(Sgerg88, FailureStatuses)
{
    struct Case { float tC, pBar, co2, h2, hv, rd, refT, refP; int status; std::set<int> codes; };
    // Status 0 with a code (121 bar, 70 °C) is a warning only.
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
        // Extra codes do not fail the case.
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
    EXPECT_EQ(1.0f, r.s.Zb);
    const float fpv = r.Run(false, 10.0f, 50.0f, 1.0f, 0.0f, 40.0f, 0.6f);
    EXPECT_EQ(0, r.status);
    // With Zb at 1, sqrt(Zb / z) reduces to this; z = 0.81 would give 1.111.
    EXPECT_NEAR(fpv, std::sqrt(1.0f / r.z), 1e-6f);
}

} // namespace
