// The selectable-units orifice calculation: the ISO 5167-2 coefficient and
// expansibility against python3-fluids, whole periods of each method, the
// same case through the US-unit orifice run, and the edge cases of a period.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "flowcalc/aga3/SuAga3FlowRate.h"
#include "support/CalcErrorRecorder.h"
#include "Iso5167Reference.h"
#include "flowcalc/aga3/Aga3Equations.h"
#include "flowcalc/aga3/Aga3FlowRate.h"

using qx::test::CalcErrorRecorder;
using namespace qx::iso5167ref;

namespace {

// Used as an absolute bound on Cd and Y, which are near 1, and as a relative bound on mass flow,
// where the tests compare a ratio with 1.
constexpr double kTol = 2e-5;
// Brings the US-unit run's mass flow in lbm/h to the kg/h of the selectable-units run before the
// two are compared.
constexpr double kKgPerLbm = 0.45359237;
constexpr double kKgM3PerLbmFt3 = 16.018463;
constexpr double kKPaPerPsi = 6.894757;
// inH2O as the US-unit run's N3 has it: 27.707 inH2O per psi
constexpr double kMbarPerInH2O = 10.0 * kKPaPerPsi / 27.707;

// Multiplies in float, so the powers of beta handed to the equations carry single-precision
// rounding. An n of 0 gives 1.
float Pow(float b, int n)
{
    float r = 1.0f;
    for (int i = 0; i < n; ++i)
        r *= b;
    return r;
}

// The block and settings of a period in the internal units (mm, mbar, kPa,
// degC, cP, kg/m3), the flowing density entered.
struct SiPeriod {
    // Input and result share this block: the constructor fills the measured values, and after Run
    // the tests read Cd, Y, qm and Qb back from it.
    Aga3CalcBlock b{};
    // The constructor leaves fixedReynolds alone. The edge case for a fixed Reynolds number of 0
    // relies on that, since it sets nothing but the method.
    suaga3::SuAga3CalcSettings s{};
    suaga3::SuAga3CalcUnits u{};
    CalcErrorRecorder sink;
    CTubeZMethods z;
    suaga3::SuAga3CalcOutputs out{};

    // D, d in mm, rho in kg/m3, mu in cP, dP in mbar, P1 in kPa. Both the Cd iteration and the
    // expansion option are switched on here, so a test that wants one off has to clear it after
    // construction.
    SiPeriod(uint8_t method, double D, double d, double rho, double mu, double dP, double P1, double k, uint8_t tap = 1)
    {
        // Scale and offset to degF: the 20 degC set below becomes 1.8 * 20 + 32 = 68 degF, the
        // flowing temperature that the US-unit comparison enters directly.
        u.tempToF = {1.8, 32.0};
        // Brings dP in mbar to the kPa of the static pressure, so 250 mbar counts as 25 kPa
        // against P1.
        u.dpToStatic = 0.1;
        u.staticToPsia = 1.0 / kKPaPerPsi;
        b.method = method;
        b.options07 = kAga3Opt07CdIteration;
        b.options08 = kAga3Opt08Expansion;
        b.P = static_cast<float>(P1);
        b.dP = static_cast<float>(dP);
        b.Tf = 20.0f;
        b.k = static_cast<float>(k);
        b.viscosity = static_cast<float>(mu);
        s.density.base = 1;  // an entered base density
        // Makes the expected volume simple to derive: Qb is qm / 0.8. A value of 0 here is the
        // missing base density of the edge cases.
        s.density.baseEntered[0] = 0.8f;
        s.orificeDiameter = static_cast<float>(d);
        s.pipeDiameter = static_cast<float>(D);
        s.tapType = tap;
        // Selects the entered flowing density, so the flow rests on rho itself and not on a
        // density worked out from composition or compressibility.
        s.density.flowing = 1;
        s.density.flowEntered[0] = static_cast<float>(rho);
    }
    // Builds the context from this object's own sink and z for the length of the call. Error codes
    // stay in sink and the returned value is the status word, so a test can check both.
    uint32_t Run()
    {
        aga3::Aga3CalcContext ctx{sink, z, {}};
        return suaga3::CalcFlowRate(b, s, u, ctx, &out);
    }
};

TEST(Iso5167, CoefficientAtReynoldsNumberMatchesFluids)
{
    for (const CdRow& r : kCdRows) {
        const float beta = static_cast<float>(r.beta);
        float terms[iso5167::kTermCount];
        // The caller supplies the powers of beta, and they must belong to the same beta. The
        // assertion stops the test before terms that were refused could be used.
        ASSERT_TRUE(iso5167::PrepareTerms(beta, Pow(beta, 2), Pow(beta, 4), Pow(beta, 8), r.pipeMm,
                                          static_cast<uint8_t>(r.tap), terms));
        // A positive last argument fixes the Reynolds number, so the coefficient is evaluated once
        // at r.Re. That is why exactly one pass and no overrun are expected; with 0 the function
        // iterates instead.
        const iso5167::IterationResult it =
            iso5167::IterateDischargeCoefficient(terms, beta, 1.0f, 1.0f, static_cast<float>(r.Re));
        EXPECT_NEAR(it.C, r.C, kTol) << "beta " << r.beta << " Re " << r.Re << " tap " << r.tap << " D " << r.pipeMm;
        EXPECT_EQ(it.passes, 1u);
        EXPECT_FALSE(it.overrun);
    }
}

TEST(Iso5167, ExpansibilityMatchesFluids)
{
    for (const EpsRow& r : kEpsRows) {
        // A new sink and status for each row keep an error raised by one row from showing up in
        // the next.
        CalcErrorRecorder sink;
        uint32_t status = 0;
        const float beta = static_cast<float>(r.beta);
        const float eps = iso5167::Expansibility(Pow(beta, 4), Pow(beta, 8), static_cast<float>(r.P1),
                                                 static_cast<float>(r.dP), static_cast<float>(r.kappa), status, sink);
        EXPECT_NEAR(eps, r.eps, kTol) << "beta " << r.beta << " P1 " << r.P1 << " dP " << r.dP;
        EXPECT_EQ(status, 0u);
        EXPECT_TRUE(sink.codes.empty());
    }
}

TEST(SuAga3FlowRate, IsoPeriodMatchesFluidsSolution)
{
    // The reference rows hold a solved flow, so this checks the whole loop of coefficient, flow
    // and Reynolds number and not just the equations at a given point.
    for (const PeriodRow& r : kPeriodRows) {
        SiPeriod p(10, r.pipeMm, r.boreMm, r.rho, r.muCp, r.dpMbar, r.p1KPa, r.kappa, static_cast<uint8_t>(r.tap));
        EXPECT_EQ(p.Run(), 0u);
        EXPECT_NEAR(p.b.Cd, r.C, kTol) << "tap " << r.tap;
        EXPECT_NEAR(p.b.Y, r.eps, kTol);
        // Compared as a ratio because the size of the flow depends on the row, and an absolute
        // bound would be strict for large pipes and loose for small ones.
        EXPECT_NEAR(p.b.qm / r.qmKgH, 1.0, kTol);
        EXPECT_NEAR(p.out.reynolds / p.out.isoReynolds, 1.0, 1e-4);  // converged: Re of qm is Re of the last pass
        // More than one pass shows that the coefficient was really iterated and not taken at a
        // configured Reynolds number.
        EXPECT_GT(p.out.isoPasses, 1u);
        EXPECT_NEAR(p.b.Qb, p.b.qm / 0.8f, 1e-3);
    }
}

// Methods 2 and 9 of the same physical case as the US-unit orifice run has it.
TEST(SuAga3FlowRate, AgaMethodsAgreeWithUsUnitRun)
{
    for (uint8_t method : {uint8_t{2}, uint8_t{9}}) {
        for (const PeriodRow& r : kPeriodRows) {
            // The tap argument is left at its default of 1, flange taps, whatever tap the row
            // names, because the US-unit run it is compared with is given no tap type.
            SiPeriod si(method, r.pipeMm, r.boreMm, r.rho, r.muCp, r.dpMbar, r.p1KPa, r.kappa);
            si.Run();

            Aga3CalcBlock b{};
            b.unitCode = 0;
            b.method = method;
            b.options07 = kAga3Opt07CdIteration;
            b.options08 = kAga3Opt08Expansion;
            b.P = static_cast<float>(r.p1KPa / kKPaPerPsi);
            // The factor is 68.94757 / 27.707 = 2.48845 mbar per inH2O, so 250 mbar is entered as
            // about 100.46 inH2O.
            b.dP = static_cast<float>(r.dpMbar / kMbarPerInH2O);
            b.Tf = 68.0f;
            // Equal to the flowing temperature, so there is no temperature difference to expand
            // the plate or the pipe and both runs work with the same diameters.
            b.plateRefTemp = b.pipeRefTemp = 68.0f;
            b.k = static_cast<float>(r.kappa);
            b.viscosity = static_cast<float>(r.muCp);
            // 0.05 lbm/ft3 is about 0.8009 kg/m3, close to the other run's 0.8 but not equal.
            // Volumes are not compared below, so the difference does not matter.
            b.baseDensity = 0.05f;
            aga3::Aga3FlowSettings us{};
            us.orificeDiameter = static_cast<float>(r.boreMm / 25.4);
            us.pipeDiameter = static_cast<float>(r.pipeMm / 25.4);
            us.baseTemp = 60.0f;
            us.basePress = 14.73f;
            us.flowMultiplier = 1.0f;
            us.zAir = 0.99959f;
            us.density.flowing = 1;
            // The same entered density in lbm/ft3: 40 kg/m3 becomes about 2.497. With density
            // entered on both sides, compressibility cannot make the mass flows differ.
            us.density.flowEntered[0] = static_cast<float>(r.rho / kKgM3PerLbmFt3);
            CalcErrorRecorder sink;
            CTubeZMethods z;
            aga3::Aga3CalcContext ctx{sink, z, {}};
            aga3::CalcFlowRate(b, us, ctx);

            EXPECT_NEAR(si.b.Cd, b.Cd, kTol) << "method " << int(method) << " D " << r.pipeMm;
            EXPECT_NEAR(si.b.Y, b.Y, kTol);
            EXPECT_NEAR(si.b.qm / (b.qm * kKgPerLbm), 1.0, kTol);
            // Checked against the geometry stored by the same run, not against the US-unit block.
            EXPECT_NEAR(si.b.FIcPerViscosity, 400.0 * si.b.D / (si.b.Ev * si.b.d2), 1e-3);
        }
    }
}

// ---- Edge cases of a period -------------------------------------------------------------

struct EdgeCase {
    // Goes into the trace message, so a failing check names its case.
    const char* name;
    // Changes the nominal method 10 period before it runs; whatever it does not touch keeps the
    // nominal value.
    std::function<void(SiPeriod&)> setup;
    // Sees the period after the run, with results in b and out, codes in sink, and the status word
    // that Run returned.
    std::function<void(const SiPeriod&, uint32_t status)> check;
};

// Beta is 50 / 102.26, about 0.489, and dP is 25 kPa against 5000 kPa, so the unchanged period is
// far from the limits that the edge cases push it over.
SiPeriod Nominal(uint8_t method) { return SiPeriod(method, 102.26, 50.0, 40.0, 0.011, 250.0, 5000.0, 1.3); }

// The rows look for particular status bits and error codes. A further code raised by the same
// period would not fail them.
const EdgeCase kEdges[] = {
    {"iso fixed Reynolds number 0 iterates from 0.6",
     [](SiPeriod& p) { p.b.method = 10; },
     [](const SiPeriod& p, uint32_t) {
         EXPECT_GT(p.out.isoPasses, 1u);
         EXPECT_NE(p.b.Cd, 0.6f);
     }},
    {"iso positive fixed Reynolds number makes one pass at it",
     [](SiPeriod& p) { p.b.method = 10; p.s.fixedReynolds = 2.0e6f; },
     [](const SiPeriod& p, uint32_t) {
         EXPECT_EQ(p.out.isoPasses, 1u);
         EXPECT_EQ(p.out.isoReynolds, 2.0e6f);
         EXPECT_NE(p.out.reynolds, 2.0e6f);  // the period's own from qm
     }},
    {"iso tap type 4 is flange taps with error 95",
     [](SiPeriod& p) { p.b.method = 10; p.s.tapType = 4; },
     [](const SiPeriod& p, uint32_t status) {
         // Tap type 1 is the nominal one. Exact equality is fair here because both periods must go
         // through the same arithmetic once type 4 has been replaced.
         SiPeriod flange = Nominal(10);
         flange.Run();
         EXPECT_EQ(p.b.Cd, flange.b.Cd);
         EXPECT_TRUE(status & kAga3StatusGeometry);
         EXPECT_TRUE(p.sink.Has(95));
     }},
    {"method 2 without the expansion option: Y is 1",
     [](SiPeriod& p) { p.b.method = 2; p.b.options08 = 0; },
     [](const SiPeriod& p, uint32_t) { EXPECT_EQ(p.b.Y, 1.0f); }},
    {"method 9 without the expansion option: Y is 1",
     [](SiPeriod& p) { p.b.method = 9; p.b.options08 = 0; },
     [](const SiPeriod& p, uint32_t) { EXPECT_EQ(p.b.Y, 1.0f); }},
    {"method 10 without the expansion option: Y is 1",
     [](SiPeriod& p) { p.b.method = 10; p.b.options08 = 0; },
     [](const SiPeriod& p, uint32_t) { EXPECT_EQ(p.b.Y, 1.0f); }},
    {"zero base pressure with water correction uses 14.73 psia",
     [](SiPeriod& p) { p.b.method = 9; p.b.options08 |= kAga3Opt08WaterVapour; p.s.basePress = 0.0f; },
     [](const SiPeriod& p, uint32_t status) {
         // The expected value is built in the units the water equations take: 5000 kPa is about
         // 725.19 psia, and 20 degC is 68 degF.
         const float W = aga3::CalcWaterContent(static_cast<float>(5000.0 / kKPaPerPsi), 68.0f);
         EXPECT_FLOAT_EQ(p.b.Fw, aga3::CalcFw(W, 14.73f, 0.0f));
         // Code 138 is also raised for a missing static pressure; 97 marks the base pressure and
         // 131 the static one.
         EXPECT_TRUE(p.sink.Has(138));
         EXPECT_TRUE(p.sink.Has(97));
         EXPECT_TRUE(status & kAga3StatusGeometry);
     }},
    {"zero static pressure with water correction uses 14.73 psia",
     [](SiPeriod& p) { p.b.method = 10; p.b.options08 = kAga3Opt08WaterVapour; p.b.P = 0.0f; },
     [](const SiPeriod& p, uint32_t) {
         // The setup assigns options08 instead of adding to it, which drops the expansion option,
         // so this case concerns the water correction alone.
         EXPECT_TRUE(p.sink.Has(138));
         EXPECT_TRUE(p.sink.Has(131));
         EXPECT_TRUE(std::isfinite(p.b.Fw));
     }},
    {"bore at or above the pipe: the 1 in in 4.026 in fallback",
     [](SiPeriod& p) { p.b.method = 2; p.s.orificeDiameter = 110.0f; },
     [](const SiPeriod& p, uint32_t status) {
         EXPECT_TRUE(status & kAga3StatusGeometry);
         // Both diameters are replaced, not just the bore: 1 in is 25.4 mm and 4.026 in is
         // 102.2604 mm, which the comparison can tell from the nominal 102.26.
         EXPECT_FLOAT_EQ(p.b.d, 25.4f);
         EXPECT_FLOAT_EQ(p.b.D, 102.2604f);
         EXPECT_GT(p.b.qm, 0.0f);
     }},
    {"dP Yc / P1 exactly 1: Y is 1 with errors 82, 134, 96",
     [](SiPeriod& p) {
         p.b.method = 2;
         // Yc = (0.41 + 0.35 beta^4) / k with beta^4 = 0: k = 0.41, dP = P1 / Yc in mbar
         p.s.orificeDiameter = 0.0001f;
         // Beta is 1e-10, so beta^4 is about 1e-40 and 0.35 times it is too small to change 0.41
         // in float.
         p.s.pipeDiameter = 1.0e6f;
         p.b.k = 0.41f;
         p.b.P = 100.0f;
         // 1000 mbar is 100 kPa, equal to P. With Yc = 0.41 / 0.41 = 1 the ratio lands exactly on
         // the limit, which tests that the limit itself is refused.
         p.b.dP = 1000.0f;
     },
     [](const SiPeriod& p, uint32_t status) {
         EXPECT_EQ(p.b.Y, 1.0f);
         EXPECT_TRUE(status & kAga3StatusExpansion);
         for (int code : {82, 134, 96})
             EXPECT_TRUE(p.sink.Has(code)) << code;
     }},
    {"iso dP at or above P1: Y is 1 with errors 82 and 92",
     [](SiPeriod& p) { p.b.method = 10; p.b.P = 20.0f; p.b.dP = 250.0f; },
     [](const SiPeriod& p, uint32_t status) {
         // 250 mbar is 25 kPa, more than the 20 kPa upstream, so the downstream pressure would be
         // -5 kPa.
         EXPECT_EQ(p.b.Y, 1.0f);
         EXPECT_TRUE(status & kAga3StatusExpansion);
         EXPECT_TRUE(p.sink.Has(82));
         EXPECT_TRUE(p.sink.Has(92));
         EXPECT_TRUE(std::isfinite(p.b.qm));
     }},
    {"zero base density: no volume, status bit 8, error 88",
     [](SiPeriod& p) { p.b.method = 10; p.s.density.baseEntered[0] = 0.0f; },
     [](const SiPeriod& p, uint32_t status) {
         // The volume is set to 0 where dividing by the base density would not give a finite
         // number.
         EXPECT_EQ(p.b.Qb, 0.0f);
         EXPECT_TRUE(status & kAga3StatusBaseZ);
         EXPECT_TRUE(p.sink.Has(88));
     }},
    {"zero dP: no flow and no iteration",
     [](SiPeriod& p) { p.b.method = 10; p.b.dP = 0.0f; },
     [](const SiPeriod& p, uint32_t status) {
         EXPECT_EQ(p.b.qm, 0.0f);
         // Still the starting value of the iteration, although the iteration option is on: without
         // flow there is no Reynolds number to refine it with.
         EXPECT_EQ(p.b.Cd, 0.6f);
         EXPECT_FALSE(status & kAga3StatusCdOverrun);
     }},
    {"entered coefficient without the iteration option",
     [](SiPeriod& p) { p.b.method = 10; p.b.options07 = 0; p.s.fixedCd = 0.61f; },
     [](const SiPeriod& p, uint32_t) { EXPECT_EQ(p.b.Cd, 0.61f); }},
};

TEST(SuAga3FlowRate, EdgeCases)
{
    for (const EdgeCase& e : kEdges) {
        SCOPED_TRACE(e.name);
        // Rebuilt for each case, so neither a changed setting nor a recorded error carries over.
        SiPeriod p = Nominal(10);
        e.setup(p);
        const uint32_t status = p.Run();
        e.check(p, status);
    }
}

TEST(Iso5167, SmallPipeTermOnlyBelow7112)
{
    const float beta = 0.5f;
    float at[iso5167::kTermCount], below[iso5167::kTermCount];
    // 71.12 mm is 2.8 in, where the small-pipe term reaches 0. At 60 mm the pipe is about 2.362
    // in, 0.438 in short of that, and the term is positive.
    iso5167::PrepareTerms(beta, Pow(beta, 2), Pow(beta, 4), Pow(beta, 8), 71.12, 1, at);
    iso5167::PrepareTerms(beta, Pow(beta, 2), Pow(beta, 4), Pow(beta, 8), 60.0, 1, below);
    EXPECT_EQ(at[iso5167::kTermSmallPipe], 0.0f);
    EXPECT_GT(below[iso5167::kTermSmallPipe], 0.0f);
}

TEST(Iso5167, IterationThatRunsAwayIsFlagged)
{
    // At a tiny Reynolds number the slope terms swing C harder than it moves Re.
    const float beta = 0.7f;
    float terms[iso5167::kTermCount];
    iso5167::PrepareTerms(beta, Pow(beta, 2), Pow(beta, 4), Pow(beta, 8), 100.0, 2, terms);
    // The last argument of 0 leaves the Reynolds number free, so the function has to iterate; a
    // positive one would end after one pass.
    const iso5167::IterationResult r = iso5167::IterateDischargeCoefficient(terms, beta, 1.0f, 1.0e-3f, 0.0f);
    EXPECT_TRUE(r.overrun);
    // Allows for a pass count that stands one above the limit when the loop gives up.
    EXPECT_LE(r.passes, iso5167::kMaxPasses + 1);
}

// The substitute of an air compressibility outside 0.9 .. 1.1 is 1 / 0.99959.
TEST(SuAga3FlowRate, FipSubstituteIsStandardAir)
{
    CalcErrorRecorder sink;
    uint32_t s1 = 0, s2 = 0;
    const TubeUnitRow& row = TubeUnitRowFor(2);
    // With Zair under the root as in the reference equation, using 1.5 unchanged would give a
    // ratio near sqrt(0.99959 / 1.5) = 0.816, so a ratio of 1 shows the substitution. The separate
    // status words tie the flag to this call.
    const float bad = aga3::CalcFip(row, s1, 3.0f, 0.8f, 1.5f, 1.0f, sink);
    const float good = aga3::CalcFip(row, s2, 3.0f, 0.8f, 0.99959f, 1.0f, sink);
    EXPECT_NEAR(bad / good, 1.0, 1e-6);
    EXPECT_TRUE(s1 & kAga3StatusAirZ);
    EXPECT_TRUE(sink.Has(83) && sink.Has(129));
}

}  // namespace
