/*
 * Works out orifice gas flow as a product of correction factors times the period's extension, in
 * two stages. Calc1985Constants settles what depends on bores, base conditions and gas, stores it
 * in the calc block and fills the gas conditions; Calc1985Flow then adds the factors of pressure,
 * differential and temperature and forms the rates. The second stage therefore needs a block and a
 * gas object that the first has already filled. Each stage merges its status bits into the block
 * and returns its own. Both also write to the settings: a base pressure that is not positive is
 * replaced, and Fb is stored on request.
 */
#include "flowcalc/aga3/Aga3Method1985.h"
#include "qxCommon/UnitConstants.h"

#include <cmath>

namespace aga3 {

namespace {

// Rounds the power to single precision before it enters the double sums of CalcFb1985; returning
// the double instead would shift the last digits of Fb.
float PowF(double v, double e) { return static_cast<float>(std::pow(v, e)); }

struct Beta1985 {
    float beta, beta2, beta3, beta4;
};

Beta1985 BetaTerms(float d, float D)
{
    Beta1985 t{};
    t.beta = d / D;
    t.beta2 = t.beta * t.beta;
    t.beta3 = t.beta2 * t.beta;
    t.beta4 = t.beta2 * t.beta2;
    return t;
}

// fbRequest stays set, so fb is worked out again on each call and overwrites an entered value.
void ApplyFbRequest(Aga3Settings1985& s, float d, float D)
{
    if (s.fbRequest)
        s.fb = CalcFb1985((s.options06 & kOpt06PipeTaps) != 0, D, d);
}

} // namespace

float CalcFb1985(bool pipeTaps, float D, float d)
{
    const double beta = static_cast<float>(d / D);
    const double Dd = D;
    const double rootD = static_cast<float>(std::sqrt(Dd));
    double Ke, B;
    if (pipeTaps) {
        Ke = 0.5925 + 0.0182 / Dd + (0.44 - 0.06 / Dd) * PowF(beta, 2) + (0.935 + 0.225 / Dd) * PowF(beta, 5) +
             1.35 * PowF(beta, 14);
        // The guard keeps the base of the fractional power positive, as std::pow gives NaN for a
        // negative one; the flange branch guards its terms alike. With D = 4 and beta = 0.2 the
        // term adds 1.43 / 2 x 0.05^2.5, about 0.0004.
        if (beta < 0.25)
            Ke += 1.43 / rootD * PowF(0.25 - beta, 2.5);
        B = 875.0 / Dd + 75.0;
    } else {
        Ke = 0.5993 + 0.007 / Dd + (0.364 + 0.076 / rootD) * PowF(beta, 4);
        const double small = 0.07 + 0.5 / Dd - beta;
        if (small > 0.0)
            Ke += 0.4 * PowF(1.6 - 1.0 / Dd, 5) * PowF(small, 2.5);
        if (beta < 0.5)
            Ke -= (0.009 + 0.034 / Dd) * PowF(0.5 - beta, 1.5);
        if (beta > 0.7)
            Ke += (65.0 / (Dd * Dd) + 3.0) * PowF(beta - 0.7, 2.5);
        B = 530.0 / rootD;
    }
    // d is a factor of E and is divided out again in the next line, so a bore of zero would end in
    // 0 / 0. Callers have to pass both bores above zero.
    const double E = d * (830.0 - 5000.0 * beta + 9000.0 * PowF(beta, 2) - 4200.0 * PowF(beta, 3) + B);
    return static_cast<float>(338.178 * d * d * Ke / (1.0 + 15.0 * E / (1e6 * d)));
}

uint32_t Calc1985Constants(Aga3CalcBlock& b, Aga3Settings1985& s, Aga3CalcContext& ctx, bool withMultiplier,
                           flowcalc::GasConditions& gas)
{
    TubeCalcErrorSink& sink = ctx.sink;
    uint32_t status = 0;
    float d = s.orificeDiameter, D = s.pipeDiameter;
    // Zero means the bores are usable. Without a callback the plain test 0 < d < D decides, and
    // NaN fails it.
    const int check = ctx.checkBetaRatio ? ctx.checkBetaRatio(d, D) : ((d > 0.0f && d < D) ? 0 : 1);
    if (check != 0) {
        sink.SetCalcError(kCalcErrPrecalc);
        status |= kAga3StatusGeometry | kAga3StatusBaseZ;
        // Just the local copies change, giving beta = 1 / 4.026 = 0.248. The entered diameters
        // stay in the settings, so Calc1985Flow repeats the substitution when it calculates Fb.
        d = 1.0f;
        D = 4.026f;
    }
    if (!(s.basePress > 0.0f)) {
        s.basePress = kGasBasePressurePsiaF;
        sink.SetCalcError(kCalcErrPressureBaseZero);
    }
    const Beta1985 t = BetaTerms(d, D);
    // Has to come before flowFactor is formed, which multiplies by s.fb.
    ApplyFbRequest(s, d, D);
    b.plateExpansion = s.monelPlate ? 1.59e-5f : 1.85e-5f;

    float K, Bterm;
    if (s.options06 & kOpt06PipeTaps) {
        const float beta5 = t.beta4 * t.beta, beta6 = t.beta3 * t.beta3, beta13 = PowF(t.beta, 13);
        b.yCoef1985 = 0.333f + 1.145f * (t.beta2 + 0.7f * beta5 + 12.0f * beta13);
        K = 0.611f - 0.1205f * t.beta + 0.9245f * t.beta2 - 1.08f * t.beta3 + 1.45f * t.beta4 + 0.052f * beta5 +
            0.17f * beta6;
        Bterm = 875.0f / D + 75.0f;
    } else {
        b.yCoef1985 = 0.41f + 0.35f * t.beta4;
        K = 0.6134078f - 0.1527557f * t.beta + 0.803833f * t.beta2 - 1.70111f * t.beta3 + 1.56933f * t.beta4;
        Bterm = 530.0f / static_cast<float>(std::sqrt(static_cast<double>(D)));
    }
    b.frB = (Bterm + 830.0f - 5000.0f * t.beta + 9000.0f * t.beta2 - 4200.0f * t.beta3) * d / (d * 12835.0f * K) *
            5124.0f * (b.viscosity / 1488.24f);

    b.Fpb = (s.options60 & kOpt60Fpb) ? kGasBasePressurePsiaF / s.basePress : 1.0f;
    b.Ftb = (s.options60 & kOpt60Ftb) ? (s.baseTemp + kRankineOffsetF) / kRankine60FF : 1.0f;
    b.flowFactor = b.Fpb * b.Ftb;
    if (withMultiplier && (s.options60 & kOpt60FlowMultiplier))
        b.flowFactor *= s.flowMultiplier;
    if (s.options60 & kOpt60Fb)
        b.flowFactor *= s.fb;

    // Base and flowing conditions of the period at once: the factors below
    // and the mass stand on the relative density the Z method derives.
    flowcalc::GasInputs in = GasInputsOf(b, s.baseTemp, s.basePress, s.zAir);
    in.newBase = true;
    in.compressibility = (s.options06 & kOpt06Fpv) != 0;
    in.density = s.density;
    in.flowRule = flowcalc::FlowDensityRule::Always;
    gas = ApplyGasConditions(b, in, sink, ctx.z);
    // A failed flowing Z is held back here; Calc1985Flow reads it from gas.zStatus and reports it
    // if the Fpv option is on.
    status |= gas.zStatus & ~static_cast<uint32_t>(kZStatusFlowingFailed);
    if (gas.baseDensityFlags != 0) {
        status |= static_cast<uint32_t>(gas.baseDensityFlags);
        sink.SetCalcError(kCalcErrZBaseReplaced);
        sink.SetCalcError(kCalcErrPrecalc);
    }
    b.status |= status;
    return status;
}

// A factor whose option is off, or whose inputs fail their test, stands at 1.0, so the product
// stays usable and the status tells of the fallback.
uint32_t Calc1985Flow(Aga3CalcBlock& b, Aga3Settings1985& s, Aga3CalcContext& ctx, bool withWater,
                      const flowcalc::GasConditions& gas, Aga3Results1985& r)
{
    TubeCalcErrorSink& sink = ctx.sink;
    uint32_t status = 0;
    if (s.fbRequest) {
        float d = s.orificeDiameter, D = s.pipeDiameter;
        if (!(d > 0.0f && d < D)) {
            d = 1.0f;
            D = 4.026f;
        }
        ApplyFbRequest(s, d, D);
    }
    if (!(s.basePress > 0.0f))
        s.basePress = kGasBasePressurePsiaF;

    const float Pf = b.P, hw = b.dP, Tf = b.Tf;
    const float tAbs = Tf + kRankineOffsetF;

    b.Fg = 1.0f;
    if (s.options60 & kOpt60Fg) {
        if (b.sqrtRelDensity > 0.0f) {
            b.Fg = 1.0f / b.sqrtRelDensity;
        } else {
            sink.SetCalcError(kCalcErrRelDensityLow);
            status |= kAga3StatusGeometry;
        }
    }

    b.Ftf = 1.0f;
    if (s.options06 & kOpt06Ftf) {
        if (tAbs > 0.0f)
            b.Ftf = static_cast<float>(std::sqrt(kRankine60F / tAbs));
        else
            status |= kAga3StatusGeometry;
    }

    b.Fa = (s.options06 & kOpt06Fa) ? 1.0f + (Tf - 68.0f) * b.plateExpansion : 1.0f;

    b.Fr = 1.0f;
    if (s.options06 & kOpt06Fr) {
        // A zero differential or pressure makes this zero, and it is the divisor under the root,
        // so Fr then keeps 1.0.
        const float under = hw * Pf * b.relDensity;
        if (b.relDensity > 0.0f && under > 0.0f && tAbs > 0.0f) {
            b.Fr = 1.0f + b.frB * static_cast<float>(std::sqrt(static_cast<double>(tAbs / under)));
        } else {
            sink.SetCalcError(b.relDensity > 0.0f && !(Pf > 0.0f) ? kCalcErrStaticPressureZero
                                                                   : kCalcErrRelDensityZero);
            status |= kAga3StatusGeometry;
        }
    }

    b.Y = 1.0f;
    if (s.options06 & kOpt06Y) {
        if (b.k > 0.0f && Pf > 0.0f) {
            // Ratio of differential to static pressure, without a unit. Example with hw = 100, Pf
            // = 100, yCoef1985 = 0.41 and k = 1.3: x = 0.0361, so an upstream tap gives Y = 1 -
            // 0.0114 = 0.9886 and a downstream tap 1.0179 - 0.0112 = 1.0067.
            const float x = hw / (Pf * 27.707f);
            if (s.options60 & kOpt60UpstreamTap) {
                b.Y = 1.0f - x * b.yCoef1985 / b.k;
            } else {
                const float root = static_cast<float>(std::sqrt(1.0 + x));
                b.Y = root - x * b.yCoef1985 / (root * b.k);
            }
        } else {
            status |= kAga3StatusGeometry;
            if (!(b.k > 0.0f))
                sink.SetCalcError(kCalcErrRelDensityZero);
            if (!(Pf > 0.0f))
                sink.SetCalcError(kCalcErrStaticPressureZero);
        }
    }

    if (s.options06 & kOpt06Fpv) {
        const uint32_t z = gas.zStatus & kZStatusFlowingFailed;
        if (z != 0 || !(b.Fpv > 0.0f)) {
            // Fpv fell back to 1.0: the period is marked like any other factor's fallback.
            status |= z | kAga3StatusGeometry;
            if (!(b.Fpv > 0.0f))
                b.Fpv = 1.0f;
        }
    }

    float C = b.flowFactor * b.Fr * b.Ftf * b.Fg * b.Fa * b.Y;
    if (s.options06 & kOpt06Fpv)
        C *= b.Fpv;

    r.Fw = 1.0f;
    if (withWater && (s.options06 & kOpt06WaterVapour)) {
        float pf = RunPressureToPsia(b.unitCode, Pf), pb = RunPressureToPsia(b.unitCode, s.basePress);
        if (!(pf > 0.0f)) {
            pf = kGasBasePressurePsiaF;
            status |= kAga3StatusGeometry;
            sink.SetCalcError(kCalcErrFw);
            sink.SetCalcError(kCalcErrStaticPressureZero);
        }
        if (!(pb > 0.0f)) {
            pb = kGasBasePressurePsiaF;
            status |= kAga3StatusGeometry;
            sink.SetCalcError(kCalcErrFw);
            sink.SetCalcError(kCalcErrPressureBaseZero);
        }
        const float W = b.waterEntered ? b.gas.waterContent
                                       : CalcWaterContent(pf, ConvertTemperatureToF(b.unitCode, Tf));
        r.Fw = CalcFw(W, pb, b.gas.waterReference);
        C *= r.Fw;
    }
    r.Cprime = C;
    r.volumeRate = static_cast<double>(C) * b.extension;

    r.baseDensity = gas.baseDensity;
    r.flowingDensity = gas.flowingDensity;
    if (gas.flowDensityFailed)
        status |= kAga3StatusGeometry;
    r.massRate = static_cast<double>(r.flowingDensity) * r.volumeRate;
    r.energyRate = static_cast<double>(b.heatingValue) * r.volumeRate * 0.001;
    b.status |= status;
    return status;
}

// Adds the mean of a counted cycle once for each missed second, which takes a cycle as one second.
// A sum of 3000 over 50 cycles with 10 missed seconds becomes 3000 + 60 x 10 = 3600.
double ExtendExtensionSum(double sum, uint32_t cycles, uint32_t missedSeconds)
{
    if (cycles == 0)
        return sum;
    return sum + sum / cycles * missedSeconds;
}

} // namespace aga3
