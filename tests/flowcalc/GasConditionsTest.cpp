// The gas conditions of a run's period against the double-precision
// equations of state: for the Z methods on the full analysis the relative
// density, the base and the flowing density are those of the gas whatever
// relative density was entered; the flowing density is P M / (Zf R T); the
// speed of sound is GERG-2008's; the other methods stand on the entered one.
#include <gtest/gtest.h>

#include <cmath>

#include "GasReference.h"
#include "flowcalc/GasConditions.h"
#include "gasProps/GasTestGases.h"
#include "support/CalcErrorRecorder.h"

namespace {

using namespace qx::gasref;
using qx::test::CalcErrorRecorder;

// Feeds CalcGasConditions one period's inputs and compares the densities, relative density, Z
// factors and speed of sound it returns with independently worked figures. Inputs turns US figures
// into the unit row under test, GasRun holds the calculator and the values it works on, and the
// expected figures come from the qx::gasref helpers or from the gas law written out in the test.
// The references are in US units, so results of the SI row are compared after scaling the
// reference density by this factor. Later tests cover a failed base state, Z values supplied from
// outside, a replaced air compressibility and the rules for calculating the flowing density.
constexpr double kKgM3PerLbmFt3 = 16.01846;

// The calculator, the recorded codes and the Z fields stay in place between Calc calls, so a
// second Calc on the same GasRun starts from what the first one left. Tests that need a clean
// start make a new one.
struct GasRun {
    CalcErrorRecorder sink;
    CTubeZMethods z;
    float zb = 1, zf = 1, fpv = 1, ft = 1, fp = 1;
    Aga8DetailProps detail{};
    GasAnalysis analysis = qx::test::CheckGas();
    // The returned values refer to the members instead of copying them, so they must not outlive
    // the GasRun.
    TubeZValues State() { return TubeZValues{zb, zf, fpv, ft, fp, detail, analysis}; }
    flowcalc::GasConditions Calc(const flowcalc::GasInputs& in)
    {
        TubeZValues s = State();
        return flowcalc::CalcGasConditions(sink, z, in, s);
    }
};

// 60 degF, 14.73 psia base; the flowing state in the unit row of the case.
flowcalc::GasInputs Inputs(uint8_t zMethod, uint8_t unit, double flowF, double flowPsia, float entered)
{
    flowcalc::GasInputs in;
    in.zMethod = zMethod;
    in.unitCode = unit;
    in.relDensity = entered;
    in.heatingValue = 1000.0f;
    in.zAir = 0.99959f;
    // Unit row 3 takes kelvin: 60 degF gives 519.67 / 1.8 = 288.706 K.
    const auto temp = [unit](double f) { return unit == 3 ? (f + 459.67) / 1.8 : f; };
    // kPaPerPsi is in pascals per psi, 6894.757, hence the division by 1000: 14.73 psia becomes
    // 101.56 kPa.
    const auto press = [unit](double psia) { return unit == 3 ? psia * kPaPerPsi / 1000.0 : psia; };
    in.baseTemp = static_cast<float>(temp(60.0));
    in.basePress = static_cast<float>(press(14.73));
    in.flowTemp = static_cast<float>(temp(flowF));
    in.flowPress = static_cast<float>(press(flowPsia));
    return in;
}

TEST(GasConditions, TheFullAnalysisMethodsStandOnTheirOwnGas)
{
    struct Case {
        uint8_t zMethod, unit;
        double flowF, psia;
        float entered;
    };
    const Case cases[] = {
        {12, 0, 60.0, 500.0, 0.6f},  {12, 0, 100.0, 1200.0, 0.75f}, {14, 0, 60.0, 500.0, 0.6f},
        {12, 3, 60.0, 500.0, 0.6f},  {17, 0, 60.0, 500.0, 0.6f},    {17, 0, 100.0, 1200.0, 0.75f},
        {17, 3, 60.0, 500.0, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Z method " << int{c.zMethod} << ", unit row " << int{c.unit} << ", "
                                        << c.psia << " psia, " << c.flowF << " degF, entered " << c.entered);
        GasRun run;
        const flowcalc::GasConditions g = run.Calc(Inputs(c.zMethod, c.unit, c.flowF, c.psia, c.entered));
        // Method 14 is held to the same AGA-8 detail reference as method 12. The reference takes
        // degF and psia whatever the unit row of the case.
        const RefGasState ref = Reference(c.zMethod == 17 ? 17 : 12, qx::test::CheckGas(), 60.0, 14.73, c.flowF, c.psia);
        const double toRow = c.unit == 3 ? kKgM3PerLbmFt3 : 1.0;
        // the SI row's pressure factor 0.145038 is rounded to 2e-6
        const double tol = c.unit == 3 ? 1e-5 : 5e-6;
        EXPECT_TRUE(g.flowingValid);
        EXPECT_NEAR(g.zb, ref.Zb, 5e-6);
        EXPECT_NEAR(g.zf, ref.Zf, 5e-6);
        // RelDensityOf falls back on its default base of 60 degF and 14.73 psia, which must stay
        // equal to the base that Inputs sets.
        EXPECT_NEAR(g.relDensity, RelDensityOf(ref.rhoB, 0.99959), tol * RelDensityOf(ref.rhoB, 0.99959));
        EXPECT_NEAR(g.sqrtRelDensity * g.sqrtRelDensity, g.relDensity, 1e-6 * g.relDensity);
        EXPECT_NEAR(g.baseDensity, ref.rhoB * toRow, tol * ref.rhoB * toRow);
        // Built from the reference Zf and molar mass, so it checks the density by the gas law and
        // not by the density the equation of state reports.
        const double pmzrt = FlowingDensity(c.psia, c.flowF, ref.molarMass, ref.Zf) * toRow;
        EXPECT_NEAR(g.flowingDensity, pmzrt, tol * pmzrt);
        // Only method 17 gives a speed of sound here; for the other methods it must be exactly 0,
        // not merely small.
        if (c.zMethod == 17)
            EXPECT_NEAR(g.speedOfSound, ref.speedOfSound, 1e-5 * ref.speedOfSound);
        else
            EXPECT_EQ(g.speedOfSound, 0.0);
        EXPECT_TRUE(run.sink.codes.empty());
    }
}

TEST(GasConditions, TheOtherMethodsStandOnTheEnteredRelativeDensity)
{
    for (uint8_t zMethod : {uint8_t{1}, uint8_t{11}}) {
        SCOPED_TRACE(int{zMethod});
        GasRun run;
        const flowcalc::GasInputs in = Inputs(zMethod, 0, 60.0, 500.0, 0.62f);
        const flowcalc::GasConditions g = run.Calc(in);
        EXPECT_FLOAT_EQ(g.relDensity, 0.62f);
        // The inverse of RelDensityOf: P times the molar mass of air times G, over Zair R T. With
        // G = 0.62 this is about 0.04745 lbm/ft3.
        const double rhoB = 14.73 * 28.9625 * 0.62 / (0.99959 * 10.7316 * 519.67);
        EXPECT_NEAR(g.baseDensity, rhoB, 2e-6 * rhoB);
        // Zair for the relative density, the gas's own Zb and Zf for the state
        const double rhoF = rhoB * 500.0 * g.zb / (14.73 * g.zf);
        // Base and flowing temperature are both 60 degF, so no temperature ratio appears in rhoF:
        // it is rhoB times 500 / 14.73 times Zb / Zf.
        EXPECT_NEAR(g.flowingDensity, rhoF, 2e-6 * rhoF);
        EXPECT_EQ(g.speedOfSound, 0.0);
    }
}

TEST(GasConditions, WithoutAStandingBaseStateTheEnteredRelativeDensityKeepsThePeriod)
{
    GasRun run;
    run.analysis = GasAnalysis{};   // no gas to characterise
    flowcalc::GasInputs in = Inputs(17, 0, 60.0, 500.0, 0.6f);
    const flowcalc::GasConditions g = run.Calc(in);
    // Only this bit is tested, as the status may carry the flowing failure as well.
    EXPECT_TRUE(g.zStatus & kZStatusBaseFailed);
    EXPECT_FALSE(g.flowingValid);
    EXPECT_FLOAT_EQ(g.relDensity, 0.6f);
    // A failed base state still yields a base density, worked from the entered 0.6, so the period
    // is not left without one.
    EXPECT_GT(g.baseDensity, 0.0f);
    EXPECT_TRUE(run.sink.Has(110));
}

TEST(GasConditions, TheRunsOwnZSourceGivesTheDensitiesAndTheRelativeDensity)
{
    GasRun run;
    flowcalc::GivenZ given;
    given.zb = 0.998f;
    given.zf = 0.92f;
    given.baseDensity = 0.70f;   // kg/m3
    given.flowingDensity = 40.0f;
    flowcalc::GasInputs in = Inputs(15, 3, 60.0, 500.0, 0.6f);
    // The inputs hold a pointer, so given must live until the last Calc, and the change to
    // given.zf further down reaches the next call without setting it again.
    in.given = &given;
    const flowcalc::GasConditions g = run.Calc(in);
    EXPECT_TRUE(g.flowingValid);
    // Fpv is the root of Zb / Zf: 0.998 / 0.92 = 1.0848, whose root is about 1.0415.
    EXPECT_FLOAT_EQ(g.fpv, static_cast<float>(std::sqrt(0.998 / 0.92)));
    EXPECT_FLOAT_EQ(g.baseDensity, 0.70f);
    EXPECT_FLOAT_EQ(g.flowingDensity, 40.0f);
    // The gas law solved for G in SI units, with the base pressure in kPa times 1000. It comes to
    // about 0.571, clearly apart from the entered 0.6, so a result that merely kept the entry
    // would fail.
    const double G = 0.70 * 0.99959 * 8314.51 * 288.70556 / (101.559771 * 1000.0 * 28.9625);
    EXPECT_NEAR(g.relDensity, G, 1e-5 * G);
    EXPECT_FALSE(run.sink.Has(115)) << "no Z method is asked for";
    // a flowing Z the source has none of: Fpv 1
    given.zf = 0.0f;
    const flowcalc::GasConditions none = run.Calc(in);
    EXPECT_FALSE(none.flowingValid);
    EXPECT_EQ(none.fpv, 1.0f);
}

TEST(GasConditions, AnAirCompressibilityOutOfRangeIsReplacedAlike)
{
    GasRun run;
    flowcalc::GasInputs in = Inputs(17, 0, 60.0, 500.0, 0.6f);
    in.zAir = 1.2f;
    const flowcalc::GasConditions g = run.Calc(in);
    const RefGasState ref = GergReference(qx::test::CheckGas(), 60.0, 14.73, 60.0, 500.0);
    // the relative density is derived with the same 0.99959 the densities use
    EXPECT_FLOAT_EQ(g.zAir, 0.99959f);
    EXPECT_NEAR(g.relDensity, RelDensityOf(ref.rhoB, 0.99959), 5e-6 * RelDensityOf(ref.rhoB, 0.99959));
    EXPECT_NEAR(g.baseDensity, ref.rhoB, 5e-6 * ref.rhoB);
    // Compared as a whole, so a further flag bit would fail the test too.
    EXPECT_EQ(g.baseDensityFlags, 0x840);
    EXPECT_TRUE(run.sink.Has(86) && run.sink.Has(129));
}

TEST(GasConditions, TheFlowingDensityFollowsTheRunsRule)
{
    struct Case {
        flowcalc::FlowDensityRule rule;
        bool compressibility;
        uint8_t zMethod;
        bool calculated;
    };
    // Method 13 has no Z calculation and so always fails, while method 11 works. The second and
    // third rows differ only in the compressibility switch: with it off, the failed Z does not
    // hold back the density. OnlyWithZ follows the same switch even though method 11 could deliver
    // a Z.
    const Case cases[] = {
        {flowcalc::FlowDensityRule::Always, true, 13, true},
        {flowcalc::FlowDensityRule::UnlessZFailed, true, 13, false},
        {flowcalc::FlowDensityRule::UnlessZFailed, false, 13, true},
        {flowcalc::FlowDensityRule::OnlyWithZ, false, 11, false},
        {flowcalc::FlowDensityRule::OnlyWithZ, true, 11, true},
        {flowcalc::FlowDensityRule::Never, true, 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.rule) << " " << c.compressibility << " " << int{c.zMethod});
        GasRun run;
        flowcalc::GasInputs in = Inputs(c.zMethod, 0, 60.0, 500.0, 0.6f);
        in.compressibility = c.compressibility;
        in.flowRule = c.rule;
        const flowcalc::GasConditions g = run.Calc(in);
        // Checks only whether a density was produced; its value is covered by the tests above.
        EXPECT_EQ(g.flowingDensity > 0.0f, c.calculated);
    }
}

}  // namespace
