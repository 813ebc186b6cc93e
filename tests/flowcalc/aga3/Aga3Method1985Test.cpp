// The 1985 orifice-factor method: Fb against the tables' basis, the period
// factors and their fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "flowcalc/aga3/Aga3Method1985.h"
#include "support/CalcErrorRecorder.h"

using namespace aga3;

namespace {

using CodeSink = qx::test::CalcErrorRecorder;

// Ke and Fb of pipe taps in double (beta at or above 0.25).
double RefFbPipe(double D, double d)
{
    const double b = d / D;
    const double Ke = 0.5925 + 0.0182 / D + (0.44 - 0.06 / D) * b * b + (0.935 + 0.225 / D) * std::pow(b, 5) +
                      1.35 * std::pow(b, 14);
    const double E = d * (830.0 - 5000.0 * b + 9000.0 * b * b - 4200.0 * b * b * b + 875.0 / D + 75.0);
    return 338.178 * d * d * Ke / (1.0 + 15.0 * E / (1e6 * d));
}

struct Run1985 {
    CodeSink sink;
    CTubeZMethods z;
    Aga3CalcContext ctx{sink, z, [this](float d, float D) {
                            if (d < D)
                                return 0;
                            sink.SetCalcError(94);
                            sink.SetCalcError(80);
                            return 2;
                        }};
    Aga3CalcBlock b{};
    Aga3Settings1985 s{};

    Run1985()
    {
        b.unitCode = 0;
        b.zMethod = 1;
        b.k = 1.3f;
        b.viscosity = 0.010268f;
        b.relDensity = 0.6f;
        b.sqrtRelDensity = std::sqrt(0.6f);
        b.heatingValue = 1000.0f;
        b.nx19Fp = b.nx19Ft = 1.0f;
        b.P = 500.0f;
        b.dP = 50.0f;
        b.Tf = 60.0f;
        b.extension = std::sqrt(500.0f * 50.0f);
        s.fb = 210.23f;
        s.baseTemp = 60.0f;
        s.basePress = 14.73f;
        s.flowMultiplier = 1.0f;
        s.orificeDiameter = 1.0f;
        s.pipeDiameter = 2.067f;
        s.zAir = 0.99959f;
    }

    Aga3Results1985 Calc()
    {
        flowcalc::GasConditions gas;
        Calc1985Constants(b, s, ctx, true, gas);
        Aga3Results1985 r{};
        Calc1985Flow(b, s, ctx, true, gas, r);
        return r;
    }
};

TEST(Aga3Method1985, BasicOrificeFactor)
{
    // the run's cold default: a 1.000 in orifice in a 2.067 in pipe, flange taps
    EXPECT_NEAR(CalcFb1985(false, 2.067f, 1.0f), 210.23f, 0.006f);
    // pipe taps at beta 0.3 have no (0.25 - beta) term
    EXPECT_NEAR(CalcFb1985(true, 4.026f, 1.2078f), RefFbPipe(4.026, 1.2078), RefFbPipe(4.026, 1.2078) * 2e-6);
    EXPECT_GT(CalcFb1985(true, 4.026f, 0.8f), RefFbPipe(4.026, 0.8));   // beta 0.199: the term adds
}

TEST(Aga3Method1985, AllFactorsOffLeaveItem44Alone)
{
    Run1985 run;
    run.s.options60 = kOpt60Fb;
    const Aga3Results1985 r = run.Calc();
    EXPECT_EQ(r.Cprime, 210.23f);
    EXPECT_NEAR(r.volumeRate, 210.23 * std::sqrt(500.0 * 50.0), 0.01);
    EXPECT_TRUE(run.sink.codes.empty());
}

TEST(Aga3Method1985, FactorsAgainstTheirEquations)
{
    Run1985 run;
    run.s.options60 = kOpt60Fb | kOpt60Fpb | kOpt60Ftb | kOpt60Fg | kOpt60UpstreamTap;
    run.s.options06 = kOpt06Ftf | kOpt06Y | kOpt06Fa;
    run.s.basePress = 14.65f;
    run.b.Tf = 80.0f;
    const Aga3Results1985 r = run.Calc();
    const double beta = 1.0 / 2.067, x = 50.0 / (500.0 * 27.707);
    EXPECT_NEAR(run.b.Fpb, 14.73 / 14.65, 1e-6);
    EXPECT_NEAR(run.b.Ftb, 1.0, 1e-6);
    EXPECT_NEAR(run.b.Fg, 1.0 / std::sqrt(0.6), 1e-6);
    EXPECT_NEAR(run.b.Ftf, std::sqrt(519.67 / 539.67), 1e-6);
    EXPECT_NEAR(run.b.Fa, 1.0 + 12.0 * 1.85e-5, 1e-7);
    EXPECT_NEAR(run.b.Y, 1.0 - x * (0.41 + 0.35 * std::pow(beta, 4)) / 1.3, 1e-6);
    const double C = 210.23 * (14.73 / 14.65) / std::sqrt(0.6) * std::sqrt(519.67 / 539.67) * (1.0 + 12.0 * 1.85e-5) *
                     run.b.Y;
    EXPECT_NEAR(r.Cprime, C, C * 2e-6);
    EXPECT_GT(r.baseDensity, 0.0f);
}

TEST(Aga3Method1985, FallbacksOfTheFactors)
{
    // downstream tap with no DP: r = 1 and Y = 1
    {
        Run1985 run;
        run.s.options06 = kOpt06Y;
        run.b.dP = 0.0f;
        run.Calc();
        EXPECT_EQ(run.b.Y, 1.0f);
    }
    // relative density 0 with Fg on: Fg 1.0 and error 128; Fr and Y without pressure
    {
        Run1985 run;
        run.s.options60 = kOpt60Fg;
        run.s.options06 = kOpt06Fr | kOpt06Y;
        run.b.relDensity = 0.0f;
        run.b.sqrtRelDensity = 0.0f;
        const uint32_t st0 = run.b.status;
        run.Calc();
        EXPECT_EQ(run.b.Fg, 1.0f);
        EXPECT_EQ(run.b.Fr, 1.0f);
        EXPECT_TRUE(run.sink.Has(128) && run.sink.Has(130));
        EXPECT_NE(run.b.status, st0);
    }
    {
        Run1985 run;
        run.s.options06 = kOpt06Y;
        run.b.P = 0.0f;
        run.b.k = 0.0f;
        run.Calc();
        EXPECT_EQ(run.b.Y, 1.0f);
        EXPECT_TRUE(run.sink.Has(130) && run.sink.Has(131));
    }
    // geometry failure and base pressure 0
    {
        Run1985 run;
        run.s.orificeDiameter = 3.0f;
        run.s.basePress = 0.0f;
        run.s.fbRequest = true;
        run.Calc();
        EXPECT_TRUE(run.sink.Has(88) && run.sink.Has(97) && run.sink.Has(94));
        EXPECT_EQ(run.b.status & 0x101u, 0x101u);
        EXPECT_EQ(run.s.basePress, 14.73f);
        EXPECT_FLOAT_EQ(run.s.fb, CalcFb1985(false, 4.026f, 1.0f));
    }
    // water vapour at no static pressure: 14.73 psia with its codes
    {
        Run1985 run;
        run.s.options06 = kOpt06WaterVapour;
        run.b.P = 0.0f;
        const Aga3Results1985 r = run.Calc();
        EXPECT_TRUE(run.sink.Has(138) && run.sink.Has(131));
        EXPECT_LT(r.Fw, 1.0f);
        EXPECT_TRUE(std::isfinite(r.Fw));
    }
}

TEST(Aga3Method1985, AFailedFlowingCompressibilityMarksThePeriod)
{
    // The flowing call fails: on a base state that failed (the gross
    // method of relative density 0), or on its own (NX-19 below vacuum).
    const struct {
        const char* what;
        uint8_t zMethod;
        float P;
        float relDensity;
        uint32_t baseStatus;
        int code;
    } cases[] = {
        {"gross method without a base state", 11, 500.0f, 0.0f, kAga3StatusBaseZ, 87},
        {"NX-19 below vacuum", 2, -20.0f, 0.6f, 0u, 87},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Run1985 run;
        run.b.zMethod = c.zMethod;
        run.b.P = c.P;
        run.b.relDensity = c.relDensity;
        run.s.options60 = kOpt60Fb;
        run.s.options06 = kOpt06Fpv;
        flowcalc::GasConditions gas;
        const uint32_t base = Calc1985Constants(run.b, run.s, run.ctx, true, gas);
        EXPECT_EQ(base & (kAga3StatusGeometry | kAga3StatusBaseZ), c.baseStatus);
        Aga3Results1985 r{};
        const uint32_t flow = Calc1985Flow(run.b, run.s, run.ctx, true, gas, r);
        EXPECT_EQ(run.b.Fpv, 1.0f);
        EXPECT_TRUE(run.sink.Has(c.code));
        EXPECT_EQ(flow & (kAga3StatusGeometry | kAga3StatusFlowingZ), kAga3StatusGeometry | kAga3StatusFlowingZ);
        EXPECT_TRUE(run.b.status & kAga3StatusGeometry);
    }
}

TEST(Aga3Method1985, ShortPeriodExtension)
{
    EXPECT_DOUBLE_EQ(ExtendExtensionSum(100.0, 50, 10), 120.0);
    EXPECT_DOUBLE_EQ(ExtendExtensionSum(100.0, 0, 10), 100.0);
}

} // namespace

namespace {

// A Z method on the full analysis: Fg and the mass both stand on the
// relative density the method derives, not on the entered one (0.6 here).
TEST(Aga3Method1985, FullAnalysisMethodsTakeTheRelativeDensityTheyDerive)
{
    Run1985 run;
    run.b.zMethod = 12;
    run.b.recalc[0] = 1;
    run.b.gas.analysis = GasAnalysis{{2.0f, 6.0f, 0.0f, 0.0f, 0.0f, 84.0f, 5.0f, 2.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f,
                                      0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    run.s.options06 = kOpt06Fpv;
    run.s.options60 = kOpt60Fg;
    const Aga3Results1985 r = run.Calc();
    // the method's base density in lbm/ft3, and the relative density it stands for
    const double rhoB = run.b.detail.densityBase;
    const double G = rhoB * 0.99959 * 10.7316 * 519.67 / (14.73 * 28.9625);
    EXPECT_GT(G, 0.67);
    EXPECT_NEAR(run.b.relDensity, G, 2e-6 * G);
    EXPECT_NEAR(run.b.Fg, 1.0 / std::sqrt(G), 2e-6);
    EXPECT_NEAR(r.baseDensity, rhoB, 2e-6 * rhoB);
}

} // namespace
