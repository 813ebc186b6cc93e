// Orifice flow equations against a reference calculation in double precision
// written here from the published equations (Reader-Harris/Gallagher Cd
// solved on the Reynolds number itself, expansion factors of both editions,
// densities from the real relative density), and the failure rules.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "flowcalc/aga3/Aga3Equations.h"
#include "flowcalc/aga3/Aga3FlowRate.h"
#include "support/CalcErrorRecorder.h"
#include "Aga3Reference.h"

using namespace aga3;
using namespace qx::aga3ref;

namespace {

using CodeSink = qx::test::CalcErrorRecorder;

// ---- The block under test ------------------------------------------------------------------------

void Expect(double got, double want, double rel, const char* what)
{
    // The tolerance is a fraction of the expected magnitude, so rel 2e-5 on a want of 500 allows
    // 0.01. A want of 0 leaves no tolerance at all, and a NaN result fails.
    EXPECT_NEAR(got, want, std::fabs(want) * rel) << what;
}

// A geometry check with the meter run's rules for the cases here.
int CheckBeta(CodeSink& sink, float d, float D)
{
    // The return value works as two bits: 1 for an orifice that is not positive, 2 for one at
    // least as large as the pipe, 3 for both, as with d = 0 and D = 0. Code 80 follows either
    // specific code, so a failing call reports at least two codes.
    int r = 0;
    if (d <= 0.0f) {
        sink.SetCalcError(93);
        r = 1;
    }
    if (d >= D) {
        sink.SetCalcError(94);
        r = r == 1 ? 3 : 2;
    }
    if (r)
        sink.SetCalcError(80);
    return r;
}

// One self-contained calculation with US customary defaults that the tests override field by
// field. sink and z are declared ahead of ctx because ctx is built from them. The geometry
// callback captures this, so a copied MeterRun would carry a callback that still reports to the
// sink of the original; construct each run in place.
struct MeterRun {
    CodeSink sink;
    CTubeZMethods z;
    Aga3CalcContext ctx{sink, z, [this](float d, float D) { return CheckBeta(sink, d, D); }};
    Aga3CalcBlock b{};
    Aga3FlowSettings s{};

    MeterRun(uint8_t method, uint8_t zMethod, uint8_t options08)
    {
        b.method = method;
        b.zMethod = zMethod;
        b.unitCode = 0;
        // Iteration is the default here. A test that assigns options07 afresh, instead of adding a
        // bit to it, turns the iteration off and falls back on fixedCd.
        b.options07 = kAga3Opt07CdIteration;
        b.options08 = options08;
        b.k = 1.3f;
        b.viscosity = 0.010268f;
        b.relDensity = 0.6f;
        // The root is a separate field and nothing in this fixture keeps the two in step. A test
        // that changes relDensity before the calculation has to set both.
        b.sqrtRelDensity = std::sqrt(0.6f);
        b.heatingValue = 1000.0f;
        b.nx19Fp = b.nx19Ft = 1.0f;
        b.plateRefTemp = b.pipeRefTemp = 68.0f;
        b.componentCount = 21;
        // Requests the gas calculation on the first call; the full-analysis test below relies on a
        // second call running without this request.
        b.recalc[0] = 1;
        // The list has 21 entries, matching componentCount, and the zeros hold the places of
        // absent components so that the position of each value stays right.
        const GasAnalysis gas{{1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 96.5f, 1.8f, 0.45f, 0.1f, 0.1f, 0.03f, 0.03f, 0.07f,
                               0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
        b.gas.analysis = gas;
        s.orificeDiameter = 1.0f;
        s.pipeDiameter = 4.026f;
        s.plateExpansion = 9.25f;
        s.pipeExpansion = 6.2f;
        s.baseTemp = 60.0f;
        s.basePress = 14.73f;
        s.flowMultiplier = 1.0f;
        s.fixedCd = 0.6f;
        s.zAir = 0.99959f;
    }

    // Call this last before CalcFlowRate, since the block takes the extension ready-made and does
    // not follow later changes of P, dP or Tf. It is worked out in double and then rounded: 50 x
    // 500 / 519.67 = 48.107, root 6.936. The 459.67 offset makes this valid for degF only, so SI
    // cases must fill the fields by hand.
    void Inputs(float P, float dP, float TfF)
    {
        b.P = P;
        b.dP = dP;
        b.Tf = TfF;
        b.extension = static_cast<float>(std::sqrt(static_cast<double>(dP) * P / (TfF + 459.67)));
    }
};

// ---- Flow equation cases -------------------------------------------------------------------------

TEST(Aga3Flow, CdOfTheIterationMatchesTheEquationAcrossBetaAndReynoldsNumber)
{
    const double betas[] = {0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    const double pipes[] = {2.067, 4.026, 8.071};
    const double reynolds[] = {2500.0, 5000.0, 2e4, 1e5, 1e6, 1e7};
    for (double D : pipes)
        for (double beta : betas)
            for (double Re : reynolds) {
                // Only the two diameters are given; CalcBetaTerms has to run next, because both
                // the coefficients and the reference value below read the terms it fills in.
                Aga3Geometry g{};
                g.D = static_cast<float>(D);
                g.d = static_cast<float>(beta * D);
                uint32_t status = 0;
                CalcBetaTerms(g, 0, status);
                float cd[5], fic = 0.0f;
                CalcCdCoefficients(g, 1.0f, 0.0006236f, cd, fic);
                // The reference takes g.beta, already rounded to float, and not the loop's double.
                // Otherwise the rounding of the diameters would show up as an error of the
                // iteration. Fl is then chosen so that this value is the exact solution: at Re
                // 2500 the ratio Fl / Cd is 1.6, at Re 1e7 it is 0.0004.
                const double want = RefCd(g.beta, D, Re);
                // X = Fl / Cd = 4000 / Re at the solution
                const float Fl = static_cast<float>(4000.0 * want / Re);
                CodeSink sink;
                uint32_t passes = 0;
                const float Cd = IterateCd(cd, Fl, passes, status, sink);
                SCOPED_TRACE(testing::Message() << "D " << D << " beta " << beta << " Re " << Re);
                Expect(Cd, want, 2e-5, "Cd");
                // The iteration itself only gives up at 100 passes, so this bound catches slow
                // convergence long before it would turn into an error status.
                EXPECT_LT(passes, 20u);
                // The same status word went through CalcBetaTerms, so a zero here also confirms
                // that the geometry step raised nothing.
                EXPECT_EQ(status, 0u);
                EXPECT_TRUE(sink.codes.empty());
            }
}

TEST(Aga3Flow, RateOfBothEditionsMatchesTheReference)
{
    // Each row reads orifice, pipe, P, dP, temperature in degF, relative density, k, viscosity and
    // method. Methods 2 and 9 select the two editions, and several rows appear under both so that
    // a deviation can be traced to the edition and not to the inputs.
    const RefCase cases[] = {
        {0.8052, 4.026, 500.0, 50.0, 60.0, 0.6, 1.3, 0.010268, 2},    // beta 0.2
        {1.2078, 4.026, 300.0, 100.0, 80.0, 0.65, 1.3, 0.010268, 2},  // 0.3
        {1.0, 2.067, 500.0, 50.0, 60.0, 0.6, 1.3, 0.010268, 2},       // 0.484, small pipe
        {2.013, 4.026, 100.0, 150.0, 40.0, 0.7, 1.27, 0.011, 2},      // 0.5, large x1
        {4.8426, 8.071, 800.0, 20.0, 100.0, 0.58, 1.31, 0.0105, 2},   // 0.6
        {2.8182, 4.026, 50.0, 5.0, 60.0, 0.6, 1.3, 0.010268, 2},      // 0.7, low rate
        {0.8052, 4.026, 500.0, 50.0, 60.0, 0.6, 1.3, 0.010268, 9},
        {2.013, 4.026, 100.0, 150.0, 40.0, 0.7, 1.27, 0.011, 9},
        {4.8426, 8.071, 800.0, 20.0, 100.0, 0.58, 1.31, 0.0105, 9},
        {2.8182, 4.026, 50.0, 5.0, 60.0, 0.6, 1.3, 0.010268, 9},
        {0.4, 2.067, 30.0, 0.5, 60.0, 0.6, 1.3, 0.010268, 9},         // low Reynolds number
    };
    for (const RefCase& c : cases) {
        MeterRun run(static_cast<uint8_t>(c.method), 11, kAga3Opt08Expansion);
        run.s.orificeDiameter = static_cast<float>(c.dRef);
        run.s.pipeDiameter = static_cast<float>(c.Dref);
        run.b.relDensity = static_cast<float>(c.G);
        run.b.sqrtRelDensity = static_cast<float>(std::sqrt(c.G));
        run.b.k = static_cast<float>(c.k);
        run.b.viscosity = static_cast<float>(c.visc);
        run.Inputs(static_cast<float>(c.P), static_cast<float>(c.dP), static_cast<float>(c.TfF));
        const uint32_t status = CalcFlowRate(run.b, run.s, run.ctx);
        // Both compressibilities are 1.0 because the run was built without kAga3Opt08Fpv. Adding
        // that option above would require passing the run's own Zb and Zf here.
        const RefResult r = Reference(c, 1.0, 1.0, 0.99959);
        SCOPED_TRACE(testing::Message() << "beta " << r.beta << " method " << c.method << " Re " << r.Re);
        EXPECT_EQ(status, 0u);
        // The two diameters are held to 1e-6, tighter than the rest, because the later quantities
        // build on them and a larger error here would spread through the 2e-5 checks below.
        Expect(run.b.d, r.d, 1e-6, "d");
        Expect(run.b.D, r.D, 1e-6, "D");
        Expect(run.b.Ev, r.Ev, 2e-5, "Ev");
        Expect(run.b.Y, r.Y, 2e-5, "Y");
        Expect(run.b.FIp, r.FIp, 2e-5, "FIp");
        Expect(run.b.Cd, r.Cd, 2e-5, "Cd");
        Expect(run.b.qm, r.qm, 2e-5, "qm");
        Expect(run.b.Qb, r.Qb, 2e-5, "Qb");
    }
}

TEST(Aga3Flow, CompressibilityEntersThroughFpvAndTheDensityTerm)
{
    // the gross method at 500 psia, 60 degF; the reference takes its Zb and Zf
    const RefCase c{1.0, 2.067, 500.0, 50.0, 60.0, 0.6, 1.3, 0.010268, 2};
    MeterRun run(2, 11, kAga3Opt08Expansion | kAga3Opt08Fpv);
    run.s.pipeDiameter = 2.067f;
    run.Inputs(500.0f, 50.0f, 60.0f);
    EXPECT_EQ(CalcFlowRate(run.b, run.s, run.ctx), 0u);
    // These bounds prove that a compressibility was really calculated. A run that fell back to 1.0
    // would satisfy the ratio check below with Zb = Zf and pass unnoticed.
    EXPECT_GT(run.b.Fpv, 1.02f);
    EXPECT_LT(run.b.Fpv, 1.06f);
    EXPECT_NEAR(run.b.Fpv * run.b.Fpv, run.b.Zb / run.b.Zf, 1e-5);
    // The reference is fed the run's own Zb and Zf, so this test judges how they enter the flow
    // equation and not whether the gross method's values are right.
    const RefResult r = Reference(c, run.b.Zb, run.b.Zf, 0.99959);
    Expect(run.b.FIp, r.FIp, 2e-5, "FIp");
    Expect(run.b.qm, r.qm, 2e-5, "qm");
    Expect(run.b.Qb, r.Qb, 2e-5, "Qb");
}

// With a Z method on the full analysis the run derives the relative density
// from the method's base density; the base density of Qb must be that one
// too, whatever relative density was entered (the cold default 0.6 here).
TEST(Aga3Flow, FullAnalysisMethodsBillOnTheRelativeDensityTheyDerive)
{
    struct Geometry { double d, D; };
    const Geometry bores[] = {{0.8052, 4.026}, {1.6104, 4.026}, {2.8182, 4.026}};   // beta 0.2, 0.4, 0.7
    const double dps[] = {10.0, 200.0};
    const double pressures[] = {100.0, 1000.0};
    for (uint8_t zMethod : {uint8_t{12}, uint8_t{17}})
        for (int method : {2, 9})
            for (const Geometry& g : bores)
                for (double dp : dps)
                    for (double P : pressures) {
                        MeterRun run(static_cast<uint8_t>(method), zMethod, kAga3Opt08Expansion | kAga3Opt08Fpv);
                        run.s.orificeDiameter = static_cast<float>(g.d);
                        run.s.pipeDiameter = static_cast<float>(g.D);
                        run.Inputs(static_cast<float>(P), static_cast<float>(dp), 60.0f);
                        // The result of this first call is left unchecked; its purpose is to build
                        // the gas state that the second call must reuse. The assertions below
                        // therefore cover a period that did not recalculate the gas.
                        CalcFlowRate(run.b, run.s, run.ctx);
                        // the next period, without a recalculation, on the state the first left
                        run.Inputs(static_cast<float>(P), static_cast<float>(dp), 60.0f);
                        EXPECT_EQ(CalcFlowRate(run.b, run.s, run.ctx), 0u);

                        const RefGasState gas = zMethod == 12
                                                    ? DetailReference(run.b.gas.analysis, 60.0, 14.73, 60.0, P)
                                                    : GergReference(run.b.gas.analysis, 60.0, 14.73, 60.0, P);
                        // The relative density comes from the reference base density and not from
                        // the 0.6 in the block. If the run used the entered value for Qb while
                        // deriving another for qm, the two checks below would disagree.
                        const RefCase c{g.d, g.D, P, dp, 60.0, RelDensityOf(gas.rhoB, 0.99959), 1.3, 0.010268, method};
                        const RefResult r = Reference(c, gas.Zb, gas.Zf, 0.99959);
                        SCOPED_TRACE(testing::Message() << "Z method " << int{zMethod} << " edition " << method
                                                        << " beta " << r.beta << " dP " << dp << " P " << P);
                        Expect(run.b.qm, r.qm, 5e-6, "qm");
                        Expect(run.b.baseDensity, gas.rhoB, 5e-6, "base density");
                        Expect(run.b.Qb, r.Qb, 5e-6, "Qb");
                    }
}

// The method's base density is in lbm/ft3; an SI run (kPa, K, kg/m3)
// derives the same relative density from it as a US customary run.
TEST(Aga3Flow, TheDerivedRelativeDensityIsThatOfTheGasInEveryUnitRow)
{
    // The temporary run only supplies the default analysis. It lives until the end of this full
    // expression, so passing its member by reference is valid.
    const RefGasState gas = DetailReference(MeterRun(2, 12, 0).b.gas.analysis, 60.0, 14.73, 60.0, 500.0);
    const double G = RelDensityOf(gas.rhoB, 0.99959);
    struct Row { uint8_t unit; float baseTemp, basePress; double densityScale; };
    // Both rows describe one base state: 60 degF is 288.7056 K, 14.73 psia is 101.5598 kPa, and 1
    // lbm/ft3 is 16.01846 kg/m3. The last column scales only the expected density, since the
    // relative density has no unit.
    for (const Row& u : {Row{0, 60.0f, 14.73f, 1.0}, Row{3, 288.705556f, 101.559771f, 16.01846}}) {
        MeterRun run(2, 12, kAga3Opt08Fpv);
        run.b.unitCode = u.unit;
        run.s.baseTemp = u.baseTemp;
        run.s.basePress = u.basePress;
        // P and Tf stay zero because Inputs is not called. Only results of the base state are
        // checked, and the returned status is deliberately not part of the test.
        CalcGasConditions(run.b, run.s, run.ctx);
        SCOPED_TRACE(testing::Message() << "unit row " << int{u.unit});
        // the SI row's pressure factor 0.145038 is rounded to 2e-6
        Expect(run.b.relDensity, G, 1e-5, "relative density");
        Expect(run.b.baseDensity, gas.rhoB * u.densityScale, 1e-5, "base density");
    }
}

TEST(Aga3Flow, FipStandsForTheFlowingDensityOfTheRealRelativeDensity)
{
    // 500 psia, 60 degF, 50 inH2O, G 0.6, Zair 0.99959, Zb 0.998, Zf 0.92:
    // rho_f = P Mair G Zb / (Zair Zf R T) = 1.690776 lbm/ft3, FIp = sqrt(2 rho_f dP)
    const float ext = static_cast<float>(std::sqrt(50.0 * 500.0 / 519.67));
    const float fpv = static_cast<float>(std::sqrt(0.998 / 0.92));
    CodeSink sink;
    uint32_t status = 0;
    const float fip = CalcFip(TubeUnitRowFor(0), status, ext, std::sqrt(0.6f), 0.99959f, fpv, sink);
    EXPECT_NEAR(fip, 13.002983, 13.002983 * 2e-6);
    // The same number has to come out by the density route: 2 x 1.6907757 x 50 = 169.078, whose
    // root is 13.003. This ties the two functions together.
    EXPECT_NEAR(CalcFipFromDensity(1.6907757f, 50.0f), fip, fip * 2e-6);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(sink.codes.empty());
    // air compressibility out of range: the fixed factor 1.0004102 = 1 / 0.99959 stands for 1 / Zair
    const float f12 = CalcFip(TubeUnitRowFor(0), status, ext, std::sqrt(0.6f), 1.2f, fpv, sink);
    // The expected ratio removes 1 / 0.99959 and puts 1.0004102 in its place, under the root
    // because the density enters that way. The product is about 1.00000003, so the fallback lands
    // practically on the normal result and only the status and codes reveal it.
    EXPECT_NEAR(f12, fip * std::sqrt(1.0004102 * 0.99959), fip * 2e-7);
    EXPECT_EQ(status, kAga3StatusAirZ);
    EXPECT_TRUE(sink.Has(83) && sink.Has(129));
}

// ---- Edge cases of the steps -------------------------------------------------------------------------

TEST(Aga3Flow, OrificeAsLargeAsThePipeCalculatesWithTheFallbackGeometry)
{
    MeterRun run(2, 11, kAga3Opt08Expansion);
    run.s.orificeDiameter = 2.067f;
    run.s.pipeDiameter = 2.067f;
    // 68 degF equals both plate reference temperatures, so thermal expansion drops out and the
    // fallback diameters can be compared exactly.
    run.Inputs(500.0f, 50.0f, 68.0f);
    const uint32_t status = CalcFlowRate(run.b, run.s, run.ctx);
    // Comparing the masked value with the whole mask demands every bit in it, where a plain truth
    // test would accept any one of them. Other status bits are left open.
    EXPECT_EQ(status & kAga3StatusGeometry, kAga3StatusGeometry);
    EXPECT_EQ(run.b.d, 1.0f);
    EXPECT_EQ(run.b.D, 4.026f);
    // The fallback is 1.0 / 4.026 = 0.2483855, with the fourth power 0.0038063. The settings hold
    // 2.067 for both diameters, so these values can only come from the fallback.
    EXPECT_EQ(run.b.beta, 0.248385489f);
    EXPECT_EQ(run.b.beta4, 0.0038063165f);
    EXPECT_FLOAT_EQ(run.b.Ev, static_cast<float>(1.0 / std::sqrt(0.9961936834733933)));
    EXPECT_TRUE(run.sink.Has(94) && run.sink.Has(80));
    EXPECT_GT(run.b.Qb, 0.0f);
}

TEST(Aga3Flow, FlowFactorLimitAndTheFailedExpansionFactor)
{
    CodeSink sink;
    uint32_t status = 0;
    // FIc exactly 1000 x FIp
    EXPECT_EQ(CalcFi(status, 1.0f, 2.0f, 500.0f, 1.0f, sink), 1000.0f);
    // The product 2 x 500 = 1000 is divided by the first factor times the last, here 1 x 2, giving
    // 500. With both at 1 the line above stays at 1000, which is still accepted without a status.
    EXPECT_FLOAT_EQ(CalcFi(status, 1.0f, 2.0f, 500.0f, 2.0f, sink), 500.0f);
    EXPECT_EQ(status, 0u);
    // A zero first factor is not divided by: the result is 2 x 5 / 1 = 10, as if it were 1, and
    // the status bit records the substitution.
    EXPECT_FLOAT_EQ(CalcFi(status, 0.0f, 2.0f, 5.0f, 1.0f, sink), 10.0f);
    EXPECT_EQ(status, kAga3StatusYNotPositive);
    EXPECT_TRUE(sink.Has(84));

    // method 2 with k = 0
    MeterRun r2(2, 11, kAga3Opt08Expansion);
    r2.b.k = 0.0f;
    r2.Inputs(500.0f, 50.0f, 60.0f);
    CalcFlowRate(r2.b, r2.s, r2.ctx);
    EXPECT_EQ(r2.b.Y, 1.0f);
    EXPECT_TRUE(r2.b.status & kAga3StatusExpansion);
    EXPECT_TRUE(r2.sink.Has(82) && r2.sink.Has(90));

    // method 9 with the downstream pressure not positive
    MeterRun r9(9, 11, kAga3Opt08Expansion);
    // 50 inH2O is about 1.80 psi, so subtracting it from 1 psia leaves about -0.80. The static
    // pressure itself is positive, which is why code 91 must stay absent below.
    r9.Inputs(1.0f, 50.0f, 60.0f);
    CalcFlowRate(r9.b, r9.s, r9.ctx);
    EXPECT_EQ(r9.b.Y, 1.0f);
    EXPECT_TRUE(r9.sink.Has(82) && r9.sink.Has(92));
    EXPECT_FALSE(r9.sink.Has(91));

    // 1992 with x above 1 and with no pressure
    status = 0;
    // With 27.707 inH2O to the psi, x = 100 / (27.707 x 1) = 3.61, more than the whole static
    // pressure.
    EXPECT_EQ(CalcY1992(kAga3Opt08Expansion, 0, 27.707f, status, 1.0f, 100.0f, 0.32f, sink), 1.0f);
    EXPECT_TRUE(sink.Has(96));
    EXPECT_EQ(CalcY1992(kAga3Opt08Expansion, 0, 27.707f, status, 0.0f, 100.0f, 0.32f, sink), 1.0f);
    EXPECT_TRUE(sink.Has(91));
    // Both failures set the same single bit, so only the codes, 96 and 91, tell them apart.
    EXPECT_EQ(status, kAga3StatusExpansion);
    // expansion factor off
    EXPECT_EQ(CalcY1992(0, 0, 27.707f, status, 0.0f, 100.0f, 0.32f, sink), 1.0f);
}

TEST(Aga3Flow, TheExpansionFactorOptionSwitchesYOfBothEditions)
{
    const struct {
        uint8_t method;
        uint8_t options08;
        bool calculated;
    } cases[] = {
        {2, kAga3Opt08Expansion, true},
        {2, 0, false},
        {9, kAga3Opt08Expansion, true},
        {9, 0, false},
        {10, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << int(c.method) << " options " << int(c.options08));
        MeterRun run(c.method, 11, c.options08);
        run.Inputs(500.0f, 50.0f, 60.0f);
        CalcFlowRate(run.b, run.s, run.ctx);
        if (c.calculated) {
            // Here x = 50 / (500 x 27.707) = 0.0036, so the factor drops by far less than one
            // percent. Being strictly below 1 shows it was calculated, and the lower bound catches
            // a unit error in x.
            EXPECT_LT(run.b.Y, 1.0f);
            EXPECT_GT(run.b.Y, 0.99f);
        } else {
            EXPECT_EQ(run.b.Y, 1.0f);
        }
        EXPECT_EQ(run.b.status & kAga3StatusExpansion, 0u);
        EXPECT_FALSE(run.sink.Has(82));
    }
    // Switched off, not even an impossible downstream pressure fails it.
    MeterRun off(9, 11, 0);
    off.Inputs(1.0f, 50.0f, 60.0f);
    CalcFlowRate(off.b, off.s, off.ctx);
    EXPECT_EQ(off.b.Y, 1.0f);
    EXPECT_FALSE(off.sink.Has(82) || off.sink.Has(92));
}

TEST(Aga3Flow, AnIterationWithoutSolutionStopsAtOneHundredPasses)
{
    // Cd - Fc(Fl/Cd) has no root for these coefficients
    const float cd[5] = {0.1f, 0.0f, 0.0f, 0.0f, -1.0f};
    CodeSink sink;
    uint32_t status = 0, passes = 0;
    const float Cd = IterateCd(cd, 1.0f, passes, status, sink);
    // Reaching the limit exactly shows that the loop ended by its pass count. The value must still
    // be finite, because the flow calculation goes on with it.
    EXPECT_EQ(passes, 100u);
    EXPECT_EQ(status, kAga3StatusCdOverrun);
    EXPECT_TRUE(sink.Has(85) && sink.Has(135));
    EXPECT_TRUE(std::isfinite(Cd));
}

TEST(Aga3Flow, FixedCdAndFlowMultiplier)
{
    MeterRun run(2, 11, kAga3Opt08Expansion);
    // This replaces the whole option byte, so the iteration bit set by the constructor is cleared
    // and the fixed 0.61 is used along with the multiplier.
    run.b.options07 = kAga3Opt07FlowMultiplier;
    run.s.fixedCd = 0.61f;
    run.s.flowMultiplier = 2.0f;
    run.Inputs(500.0f, 50.0f, 60.0f);
    CalcFlowRate(run.b, run.s, run.ctx);
    EXPECT_EQ(run.b.Cd, 0.61f);
    // The single-run mass flow is rebuilt from the terms left in the block, without the
    // multiplier. The factor 2 in the next check therefore shows that it is applied once, after
    // this step.
    const float qm1 = CalcMassFlow(323.279f, run.b.Ev, run.b.d2, run.b.Y, 0.61f, run.b.FIp);
    EXPECT_FLOAT_EQ(run.b.qm, 2.0f * qm1);
    // 3600 seconds make one hour, so the quantities for the period must equal the hourly rates
    // numerically. A heating value of 1000 with the factor 0.001 makes the energy equal to the
    // volume as well.
    const Aga3PeriodQuantities q = CalcPeriodAverages(run.b, 2.0f, 3600);
    EXPECT_FLOAT_EQ(run.b.flowFactor, 2.0f * 0.61f);
    EXPECT_NEAR(q.volume, run.b.Qb, run.b.Qb * 1e-7);
    EXPECT_NEAR(q.energy, run.b.Qb * 1000.0 * 0.001, run.b.Qb * 1e-6);
    EXPECT_NEAR(q.mass, run.b.qm, run.b.qm * 1e-7);
    EXPECT_FLOAT_EQ(run.b.flowCoefficient, run.b.Qb / run.b.extension);
}

TEST(Aga3Flow, NoBaseDensityGivesNoVolume)
{
    MeterRun run(2, 11, kAga3Opt08Expansion);
    run.s.density.base = 1;   // entered, and 0
    run.Inputs(500.0f, 50.0f, 60.0f);
    const uint32_t status = CalcFlowRate(run.b, run.s, run.ctx);
    EXPECT_EQ(run.b.Qb, 0.0f);
    EXPECT_TRUE(status & kAga3StatusBaseVolume);
    EXPECT_TRUE(run.sink.Has(86));
    // The mass flow does not depend on the base density, so it has to survive a failure that takes
    // away the volume.
    EXPECT_GT(run.b.qm, 0.0f);
}

TEST(Aga3Flow, WaterContentUsesThePressureInPsia)
{
    // saturated water content at 500 psia, 60 degF
    const double W = std::exp(25.36794227 - 7170.4274796 / (60.0 + 389.5293906)) / 500.0 +
                     std::exp(15.97666211 - 7737.3763196 / (60.0 + 483.28778105));
    EXPECT_NEAR(CalcWaterContent(500.0f, 60.0f), W, W * 1e-6);
    // W is about 30.26 here, so the correction is about 0.00064 and Fw about 0.99936. A pressure
    // in the wrong unit would change W through its first term, which is divided by the pressure.
    const double Fw = 1.0 - 5576.925 / 14.73 * (W / 18.015) / 1e6;

    // the same state in US units and in SI (kPa, K): the same Fw
    MeterRun us(2, 11, kAga3Opt08Expansion | kAga3Opt08WaterVapour);
    us.Inputs(500.0f, 50.0f, 60.0f);
    CalcFlowRate(us.b, us.s, us.ctx);
    EXPECT_NEAR(us.b.Fw, Fw, 1e-6);

    MeterRun si(2, 11, kAga3Opt08Expansion | kAga3Opt08WaterVapour);
    si.b.unitCode = 3;
    si.s.baseTemp = 288.70556f;
    // Dividing by the same rounded factor cancels the conversion, so the run sees 14.73 and 500
    // psia again and the rounding of 0.145038 does not enter the comparison.
    si.s.basePress = 14.73f / 0.145038f;
    si.b.P = 500.0f / 0.145038f;
    si.b.dP = 12450.0f;
    si.b.Tf = 288.70556f;
    // Any finite extension will do because only Fw is checked; Inputs cannot supply one, as it
    // would add the degF offset to a temperature in K.
    si.b.extension = 1.0f;
    si.b.plateRefTemp = si.b.pipeRefTemp = 293.15f;
    CalcFlowRate(si.b, si.s, si.ctx);
    EXPECT_NEAR(si.b.Fw, Fw, 2e-6);

    // an entered water content replaces the correlation
    MeterRun entered(2, 11, kAga3Opt08Expansion | kAga3Opt08WaterVapour);
    entered.b.waterEntered = 1;
    entered.b.gas.waterContent = 7.0f;
    entered.b.gas.waterReference = 2.0f;
    entered.Inputs(500.0f, 50.0f, 60.0f);
    CalcFlowRate(entered.b, entered.s, entered.ctx);
    // Only the excess over the reference counts: 7 - 2 = 5, which gives about 0.999895.
    EXPECT_NEAR(entered.b.Fw, 1.0 - 5576.925 / 14.73 * (5.0 / 18.015) / 1e6, 1e-7);

    // no pressure: Fw 1.0 with its codes
    MeterRun none(2, 11, kAga3Opt08Expansion | kAga3Opt08WaterVapour);
    // The correlation divides by the pressure, so zero would otherwise give an infinite water
    // content. The extension becomes 0 as well, and the volume has to remain finite.
    none.Inputs(0.0f, 50.0f, 60.0f);
    CalcFlowRate(none.b, none.s, none.ctx);
    EXPECT_EQ(none.b.Fw, 1.0f);
    EXPECT_TRUE(none.sink.Has(138) && none.sink.Has(131));
    EXPECT_TRUE(std::isfinite(none.b.Qb));
}

// ---- Per-second helpers and the period averages --------------------------------------------------

TEST(Aga3Sampling, DpLimitsCutOffAndRange)
{
    // The limits are high 200, low 1, cut-off 0.5 and low range -3. The bits add up as a value
    // falls: 0.8 is only low, 0.4 also stops the flow, and -5 is also below the range.
    const Aga3DpLimits lim{200.0f, 1.0f, 0.5f, -3.0f};
    struct Case {
        float dp;
        bool held;
        uint32_t bits;
        float dp2, used;
    } cases[] = {
        {50.0f, false, 0, 50.0f, 50.0f},
        {250.0f, false, kDpAboveHigh, 250.0f, 250.0f},
        {0.8f, false, kDpBelowLow, 0.8f, 0.8f},
        {0.5f, false, kDpBelowLow, 0.5f, 0.5f},                 // at the cut-off: flows
        {0.4f, false, kDpBelowLow | kDpNoFlow, 0.0f, 0.0f},
        {-5.0f, false, kDpBelowLow | kDpNoFlow | kDpBelowLowRange, 0.0f, 0.0f},
        {0.4f, true, kDpBelowLow | kDpNoFlow, 0.4f, 7.0f},        // held: values stay
        {60.0f, true, 0, 60.0f, 7.0f},
    };
    for (const Case& c : cases) {
        // The 7 stands for a value from an earlier second. When held it must come through
        // untouched, even though the status bits still follow the new reading; otherwise it is
        // overwritten. The input-good bit must survive in both cases.
        Aga3DpSample s{kDpInputGood, c.dp, 7.0f};
        ApplyDpLimits(s, lim, c.held);
        EXPECT_EQ(s.status, kDpInputGood | c.bits) << c.dp;
        EXPECT_EQ(s.dp, c.dp2) << c.dp;
        EXPECT_EQ(s.dpUsed, c.used) << c.dp;
    }
    CodeSink sink;
    EXPECT_EQ(LimitDpToRange(100.0f, 100.0f, sink), 100.0f);
    EXPECT_TRUE(sink.codes.empty());
    // The clamp sits at 115 percent of the range in both directions, so a reading between 100 and
    // 115 percent is not cut.
    EXPECT_FLOAT_EQ(LimitDpToRange(200.0f, 100.0f, sink), 115.0f);
    EXPECT_FLOAT_EQ(LimitDpToRange(-200.0f, 100.0f, sink), -115.0f);
    EXPECT_TRUE(sink.Has(241));
    // A range that is not a number cannot yield a limit, so the reading passes through unchanged
    // instead of becoming NaN.
    EXPECT_EQ(LimitDpToRange(200.0f, std::nanf(""), sink), 200.0f);

    const TubeUnitRow& row = TubeUnitRowFor(0);
    // 27.707 inH2O is one psi, so a downstream tap reads 501 once the drop is added back. With the
    // flag true the pressure is already upstream and nothing is added.
    EXPECT_FLOAT_EQ(UpstreamPressure(500.0f, 27.707f, row, false), 500.0f + 27.707f * 0.036092f);
    EXPECT_EQ(UpstreamPressure(500.0f, 27.707f, row, true), 500.0f);
    EXPECT_FLOAT_EQ(CalcExtension(50.0f, 60.0f, 500.0f, row), static_cast<float>(std::sqrt(50.0 * 500.0 / 519.67)));
    EXPECT_EQ(CalcExtension(50.0f, 60.0f, 0.0f, row), 0.0f);
    // -500 degF lies below absolute zero, which makes the divisor -40.33. The result is 0 instead
    // of the root of a negative number.
    EXPECT_EQ(CalcExtension(50.0f, -500.0f, 500.0f, row), 0.0f);
    EXPECT_EQ(RateLimitBits(5.0f, 4.0f, 1.0f), 2u);
    EXPECT_EQ(RateLimitBits(0.5f, 4.0f, 1.0f), 1u);
    EXPECT_EQ(RateLimitBits(2.0f, 4.0f, 1.0f), 0u);
}

TEST(Aga3Sampling, PeriodAveragesWithAndWithoutFlow)
{
    // DP samples 4 and 16: arithmetic 10, square-root averaging 9
    Aga3PeriodSums s{};
    s.flowCount = s.cycleCount = 2;
    s.dp = 20.0;
    s.sqrtDp = 6.0;
    s.pFlow = s.pAll = 1000.0f;
    // Both samples are taken as equal, so the squared mean root is again 500 and P must not depend
    // on the averaging mode. Only the DP sums, with 20 / 2 = 10 against (6 / 2) squared = 9, tell
    // the modes apart.
    s.sqrtPFlow = s.sqrtPAll = 2.0f * std::sqrt(500.0f);
    s.tFlow = s.tAll = 120.0f;
    s.sqrtTFlow = s.sqrtTAll = 2.0f * std::sqrt(60.0f);
    s.extension = 14.0f;
    Aga3PeriodInputs in{1.0f, 1.0f, 33.0f, 1.0f};
    EXPECT_EQ(AveragePeriodInputs(in, s, false, true), Aga3PeriodKind::Flowing);
    EXPECT_FLOAT_EQ(in.dP, 10.0f);
    EXPECT_FLOAT_EQ(in.P, 500.0f);
    EXPECT_FLOAT_EQ(in.Tf, 60.0f);
    EXPECT_FLOAT_EQ(in.extension, 7.0f);
    EXPECT_EQ(AveragePeriodInputs(in, s, true, true), Aga3PeriodKind::Flowing);
    EXPECT_FLOAT_EQ(in.dP, 9.0f);
    EXPECT_FLOAT_EQ(in.P, 500.0f);

    // a negative temperature survives square-root averaging with its sign
    s.sqrtTFlow = 2.0f * SignedSqrt(-20.0f);
    AveragePeriodInputs(in, s, true, true);
    EXPECT_FLOAT_EQ(in.Tf, -20.0f);

    // temperature not live: the fixed value stays
    in.Tf = 33.0f;
    AveragePeriodInputs(in, s, false, false);
    EXPECT_EQ(in.Tf, 33.0f);

    // no flowing second: P over all seconds, no DP, no extension
    Aga3PeriodSums nf{};
    // flowCount stays 0, so the averages must divide the sums over all seconds by the four cycles:
    // 2000 / 4 = 500 and 240 / 4 = 60. Dividing by the flowing seconds would be a division by
    // zero.
    nf.cycleCount = 4;
    nf.pAll = 2000.0f;
    nf.tAll = 240.0f;
    EXPECT_EQ(AveragePeriodInputs(in, nf, false, true), Aga3PeriodKind::NoFlow);
    EXPECT_FLOAT_EQ(in.P, 500.0f);
    EXPECT_FLOAT_EQ(in.Tf, 60.0f);
    EXPECT_EQ(in.dP, 0.0f);
    EXPECT_EQ(in.extension, 0.0f);

    // no second at all: nothing divided, the inputs stay
    Aga3PeriodSums empty{};
    // Four different values make it visible if an input is cleared or exchanged with another one
    // while no second was counted.
    Aga3PeriodInputs kept{1.5f, 2.5f, 3.5f, 4.5f};
    EXPECT_EQ(AveragePeriodInputs(kept, empty, true, true), Aga3PeriodKind::Empty);
    EXPECT_EQ(kept.P, 1.5f);
    EXPECT_EQ(kept.Tf, 3.5f);
}

} // namespace
