// The Z-method dispatch of the meter runs: each method at base and flowing
// conditions, unit conversions, and the fixed values on every failure.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "flowcalc/TubeZMethods.h"
#include "flowcalc/gasProps/Gerg2008.h"
#include "support/CalcErrorRecorder.h"

namespace {

using CodeSink = qx::test::CalcErrorRecorder;

// Runs CTubeZMethods through its two steps, CalcBase and then CalcFlowing, and checks the returned
// status, the recorded codes and the Zb, Zf and Fpv left in the fields. The gas built here and the
// conditions from Us make an ordinary case that the tests then disturb one input at a time. The
// order of the steps matters, because the calculator keeps state from the base step and the
// flowing step fails without it. The failure tests expect a Zb of 1 after a failed base step, and
// after a failed flowing step a Zf equal to Zb and an Fpv of 1.
GasAnalysis PipelineGas()
{
    return GasAnalysis{{1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 96.5f, 1.8f, 0.45f, 0.1f, 0.1f, 0.03f, 0.03f, 0.07f, 0.0f, 0.0f,
                        0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
}

// The fields of a calc block.
struct Fields {
    // The fields start at the same 1.0 that failures leave behind, so a test that wants to see a
    // value being written must first set another one.
    float zb = 1.0f, zf = 1.0f, fpv = 1.0f, ft = 1.0f, fp = 1.0f;
    Aga8DetailProps detail{};
    GasAnalysis analysis = PipelineGas();
    // The result refers to these members. A test can therefore change the analysis or read zb
    // after a call without building the values again, but the Fields must outlive them.
    TubeZValues Values() { return TubeZValues{zb, zf, fpv, ft, fp, detail, analysis}; }
};

// US customary conditions with a live analysis. The relative density and heating value are fixed
// figures and do not follow a test's changes to the analysis.
TubeZConditions Us(uint8_t zMethod, float psia = 500.0f, float tempF = 60.0f)
{
    TubeZConditions c{};
    c.zMethod = zMethod;
    c.unitCode = 0;
    c.liveAnalysis = true;
    c.baseTemp = 60.0f;
    c.basePress = 14.73f;
    c.flowTemp = tempF;
    c.flowPress = psia;
    c.relDensity = 0.5843f;
    c.heatingValue = 1033.0f;
    return c;
}

TEST(TubeZMethods, EveryMethodGivesFpvOfItsZbAndZf)
{
    const uint8_t methods[] = {0, 1, 2, 3, 11, 12, 14, 16, 17};
    float fpvDetail = 0.0f, fpvGerg = 0.0f;
    for (uint8_t m : methods) {
        // A new sink, calculator and set of fields for each method, so that no base state or code
        // of one method can carry over to the next.
        CodeSink sink;
        CTubeZMethods z;
        Fields f;
        TubeZValues v = f.Values();
        const TubeZConditions c = Us(m);
        EXPECT_EQ(z.CalcBase(sink, c, v), 0u) << int(m);
        EXPECT_EQ(z.CalcFlowing(sink, c, v), 0u) << int(m);
        EXPECT_TRUE(sink.codes.empty()) << int(m) << " first code " << (sink.codes.empty() ? 0 : *sink.codes.begin());
        // An Fpv between 1.02 and 1.06 means Zb / Zf between about 1.04 and 1.12. This rules out
        // the 1.0 that a failed flowing step would leave.
        EXPECT_GT(f.fpv, 1.02f) << int(m);
        EXPECT_LT(f.fpv, 1.06f) << int(m);
        EXPECT_NEAR(f.fpv * f.fpv, f.zb / f.zf, 2e-5) << int(m);
        if (m == 12)
            fpvDetail = f.fpv;
        if (m == 17) {
            fpvGerg = f.fpv;
            // the same as the equation of state called alone on the analysis
            // normalised (it sums to 100.58 %)
            GergCompositionVector x{};
            LoadGergComposition(PipelineGas(), x);
            double sum = 0.0;
            for (double xi : x)
                sum += xi;
            for (double& xi : x)
                xi /= sum;
            Gerg2008State s{};
            s.T = (60.0 + 459.67) / 1.8;
            // The equation of state takes kPa and kelvin: 14.73 psia is 101.56 kPa.
            s.P = 14.73 * 6.894757;
            ASSERT_EQ(CalcGerg2008(s, x, nullptr), 0);
            EXPECT_NEAR(f.zb, s.Z, 1e-6);
            EXPECT_EQ(f.detail.Zb, f.zb);
            EXPECT_EQ(f.detail.Zf, f.zf);
            EXPECT_GT(f.detail.densityFlowing, 1.0f);   // lbm/ft3 at 500 psia
        }
    }
    // The two equations of state must agree within 0.03 %. If 12 or 17 were taken out of the
    // methods list, its value would stay 0 and this check would fail.
    EXPECT_NEAR(fpvGerg, fpvDetail, fpvDetail * 3e-4);
}

TEST(TubeZMethods, RunUnitsAreConvertedForTheMethods)
{
    // 500 psia, 60 degF in SI units (kPa, K)
    for (uint8_t m : {uint8_t(11), uint8_t(12), uint8_t(17)}) {
        CodeSink sink;
        // Each unit system needs its own calculator, because the flowing step builds on the base
        // state kept in the object.
        CTubeZMethods zUs, zSi;
        Fields us, si;
        TubeZValues vUs = us.Values(), vSi = si.Values();
        const TubeZConditions cUs = Us(m);
        TubeZConditions cSi = cUs;
        cSi.unitCode = 3;
        cSi.baseTemp = cSi.flowTemp = 288.70556f;
        // Dividing by the rounded factor 0.145038 gives 101.56 kPa here and about 3447.37 kPa for
        // 500 psia. A conversion back with the same factor restores the psia figures up to float
        // rounding, which is what the tight 2e-6 below relies on.
        cSi.basePress = 14.73f / 0.145038f;
        cSi.flowPress = 500.0f / 0.145038f;
        zUs.CalcBase(sink, cUs, vUs);
        zUs.CalcFlowing(sink, cUs, vUs);
        zSi.CalcBase(sink, cSi, vSi);
        zSi.CalcFlowing(sink, cSi, vSi);
        EXPECT_NEAR(si.fpv, us.fpv, 2e-6) << int(m);
        EXPECT_NEAR(si.zb, us.zb, 2e-6) << int(m);
    }
}

TEST(TubeZMethods, NoMethodOfThatCode)
{
    CodeSink sink;
    CTubeZMethods z;
    Fields f;
    // Starts away from 1.0, so the 1.0 checked below must have been written by CalcBase.
    f.zb = 0.95f;
    TubeZValues v = f.Values();
    const TubeZConditions c = Us(13);
    EXPECT_EQ(z.CalcBase(sink, c, v), kZStatusBaseFailed);
    EXPECT_EQ(f.zb, 1.0f);
    EXPECT_TRUE(sink.Has(115) && sink.Has(88));
    // Cleared so that the next check sees only what the flowing call records.
    sink.codes.clear();
    EXPECT_EQ(z.CalcFlowing(sink, c, v), kZStatusFlowingFailed);
    EXPECT_EQ(f.fpv, 1.0f);
    EXPECT_EQ(f.zf, f.zb);
    EXPECT_TRUE(sink.Has(115));
}

TEST(TubeZMethods, Gerg2008FailuresUseZfOfZbAndFpvOne)
{
    CodeSink sink;
    CTubeZMethods z;
    Fields f;
    TubeZValues v = f.Values();
    TubeZConditions c = Us(17);
    ASSERT_EQ(z.CalcBase(sink, c, v), 0u);
    ASSERT_EQ(z.CalcFlowing(sink, c, v), 0u);
    // A copy, since f.zb itself may be rewritten by later calls.
    const float zb = f.zb;
    // Zf has to lie well below Zb at this point; otherwise finding Zf equal to Zb after the
    // failure would prove nothing.
    ASSERT_LT(f.zf, zb - 0.02f);

    // flowing pressure 0: no state, no Z taken from it
    c.flowPress = 0.0f;
    // Only the flowing step fails: the base result stands, so Zf falls back to the calculated Zb
    // and not to 1.0.
    EXPECT_EQ(z.CalcFlowing(sink, c, v), kZStatusFlowingFailed);
    EXPECT_EQ(f.zf, zb);
    EXPECT_EQ(f.detail.Zf, zb);
    EXPECT_EQ(f.fpv, 1.0f);
    EXPECT_TRUE(sink.Has(114) && sink.Has(87) && sink.Has(111));

    // a base calculation that fails (no component) leaves Zb 1.0, and the
    // flowing call neither runs on the old gas nor keeps the old Zf
    sink.codes.clear();
    c.flowPress = 500.0f;
    // This reaches the calculator through v, which refers to f.analysis.
    f.analysis = GasAnalysis{};
    EXPECT_EQ(z.CalcBase(sink, c, v), kZStatusBaseFailed);
    EXPECT_EQ(f.zb, 1.0f);
    EXPECT_TRUE(sink.Has(110) && sink.Has(87) && sink.Has(88));
    sink.codes.clear();
    EXPECT_EQ(z.CalcFlowing(sink, c, v), kZStatusFlowingFailed);
    EXPECT_EQ(f.zf, 1.0f);
    EXPECT_EQ(f.fpv, 1.0f);
    EXPECT_TRUE(sink.Has(87));
    // Code 111 came with the zero-pressure calculation above. Its absence here shows that the
    // flowing step stopped on the failed base before getting that far.
    EXPECT_FALSE(sink.Has(111));

    // the gas back: calculated again
    f.analysis = PipelineGas();
    // The same calculator recovers once its base step succeeds; no reset is needed in between.
    EXPECT_EQ(z.CalcBase(sink, c, v), 0u);
    EXPECT_EQ(z.CalcFlowing(sink, c, v), 0u);
    EXPECT_GT(f.fpv, 1.02f);
}

TEST(TubeZMethods, OtherFailuresTakeTheSameFixedValues)
{
    // flowing call before any base call of the method
    {
        CodeSink sink;
        CTubeZMethods z;
        Fields f;
        // A leftover Zf, which the failing call must overwrite with Zb.
        f.zf = 0.9f;
        TubeZValues v = f.Values();
        EXPECT_EQ(z.CalcFlowing(sink, Us(11), v), kZStatusFlowingFailed);
        EXPECT_EQ(f.fpv, 1.0f);
        EXPECT_EQ(f.zf, f.zb);
        EXPECT_TRUE(sink.Has(87));
    }
    // detail with an empty analysis
    {
        CodeSink sink;
        CTubeZMethods z;
        Fields f;
        f.analysis = GasAnalysis{};
        TubeZValues v = f.Values();
        EXPECT_EQ(z.CalcBase(sink, Us(12), v), kZStatusBaseFailed);
        EXPECT_TRUE(sink.Has(88) && sink.Has(124));
        EXPECT_EQ(z.CalcFlowing(sink, Us(12), v), kZStatusFlowingFailed);
        EXPECT_EQ(f.fpv, 1.0f);
        EXPECT_EQ(f.zf, 1.0f);
    }
    // NX-19 below vacuum
    {
        CodeSink sink;
        CTubeZMethods z;
        Fields f;
        TubeZValues v = f.Values();
        // The -20 psia is the flowing pressure only; the base pressure stays at 14.73 psia.
        const TubeZConditions c = Us(2, -20.0f);
        z.CalcBase(sink, c, v);
        EXPECT_EQ(z.CalcFlowing(sink, c, v), kZStatusFlowingFailed);
        EXPECT_EQ(f.fpv, 1.0f);
        EXPECT_EQ(f.zf, f.zb);
        EXPECT_TRUE(sink.Has(87));
    }
    // SGERG-88 outside its reference conditions
    {
        CodeSink sink;
        CTubeZMethods z;
        Fields f;
        TubeZValues v = f.Values();
        TubeZConditions c = Us(16);
        // Moving the base pressure from 14.73 to 15 psia is enough to make the base step refuse,
        // and the flowing step then fails although its own conditions are unchanged.
        c.basePress = 15.0f;
        EXPECT_EQ(z.CalcBase(sink, c, v), kZStatusBaseFailed);
        EXPECT_TRUE(sink.Has(79) && sink.Has(88));
        EXPECT_EQ(z.CalcFlowing(sink, c, v), kZStatusFlowingFailed);
        EXPECT_EQ(f.fpv, 1.0f);
    }
}

TEST(TubeZMethods, AnInputThatIsNoNumberIsAFailureWithNumbersLeft)
{
    // a component that is no number must not drop out of the gas unnoticed,
    // and no Zb, Zf or Fpv that is no number is left in the block
    const struct {
        uint8_t method;
        int item;            // -1: the flowing temperature
        uint32_t base, flowing;
    } cases[] = {
        {17, kGasCH4, kZStatusBaseFailed, kZStatusFlowingFailed},
        {17, kGasCO2, kZStatusBaseFailed, kZStatusFlowingFailed},
        {17, kGasNC4, kZStatusBaseFailed, kZStatusFlowingFailed},
        {3, kGasCH4, 0u, kZStatusFlowingFailed},
        {2, kGasCO2, 0u, kZStatusFlowingFailed},
        {2, -1, 0u, kZStatusFlowingFailed},
    };
    for (const auto& k : cases) {
        CodeSink sink;
        CTubeZMethods z;
        Fields f;
        TubeZValues v = f.Values();
        TubeZConditions c = Us(k.method);
        if (k.item < 0)
            c.flowTemp = NAN;
        else
            f.analysis.item[k.item] = NAN;
        EXPECT_EQ(z.CalcBase(sink, c, v), k.base) << int(k.method) << " item " << k.item;
        EXPECT_EQ(z.CalcFlowing(sink, c, v), k.flowing) << int(k.method) << " item " << k.item;
        EXPECT_TRUE(sink.Has(87)) << int(k.method) << " item " << k.item;
        // Holds for the rows whose base step succeeded as well, so the fallback Zf is 1.0
        // throughout the table.
        EXPECT_EQ(f.zb, 1.0f) << int(k.method) << " item " << k.item;
        EXPECT_EQ(f.zf, 1.0f) << int(k.method) << " item " << k.item;
        EXPECT_EQ(f.fpv, 1.0f) << int(k.method) << " item " << k.item;
    }
}

TEST(TubeZMethods, Nx19Factors)
{
    CodeSink sink;
    CTubeZMethods z;
    Fields f;
    // Neither factor is 1, so a kept value can be told from a default one.
    f.fp = 1.01f;
    f.ft = 0.99f;
    TubeZValues v = f.Values();
    TubeZConditions c = Us(0);
    // Without a live analysis the base step leaves the entered Fp and Ft alone; the call with
    // Us(1) further down has one and works Fp out anew.
    c.liveAnalysis = false;
    z.CalcBase(sink, c, v);
    EXPECT_EQ(f.fp, 1.01f);   // entered factors kept
    EXPECT_EQ(f.ft, 0.99f);
    // method 1 with 20 % CO2 takes the methane method
    f.analysis.item[kGasCO2] = 20.0f;
    // Methane gives up what CO2 gains, 96.5 + 0.5 = 77 + 20, so the sum of the analysis stays the
    // same and only the CO2 share sets off the fallback.
    f.analysis.item[kGasCH4] = 77.0f;
    // The status carries the fallback bit alone: the switch of method is reported, but the base
    // step does not count as failed.
    EXPECT_EQ(z.CalcBase(sink, Us(1), v), kZStatusNx19Fallback);
    EXPECT_TRUE(sink.Has(81));
    EXPECT_NE(f.fp, 1.01f);
}

} // namespace
