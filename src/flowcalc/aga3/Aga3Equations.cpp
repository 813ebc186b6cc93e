/*
 * Computes the separate factors of the orifice flow equation as free functions on plain values, so
 * a caller decides the order and keeps the results. Geometry comes first, because the Cd
 * coefficients read its beta terms, Ev and d2. Y and FIp then feed CalcFi, whose result drives the
 * Newton iteration in IterateCd, and CalcMassFlow multiplies the factors together. The sampling
 * and averaging helpers prepare the P, dP, temperature and extension that the factors start from.
 * Failures OR a bit into the caller's status, report codes to the sink and return a substitute
 * value, so the calculation carries on.
 */
#include "flowcalc/aga3/Aga3Equations.h"

#include <cfloat>
#include <cmath>

#include "flowcalc/aga3/Aga3CalcBlock.h"

namespace aga3 {

namespace {

// Low-Reynolds-number form of the iteration (X at or above Xc).
constexpr float kXc = 1.1421393f;
// Constants of the curve kA - kB / X, which replaces X^0.35 from kXc upward. The two agree at the
// switch point: 4.343524 - 3.764388 / 1.1421393 is about 1.0476, and so is 1.1421393^0.35.
// Changing one of the three constants alone would put a step into Fc.
constexpr double kA = 4.343524261523267;
constexpr double kB = 3.764387693320165;

// The power is taken in double and rounded once to float.
float PowF(float v, double e) { return static_cast<float>(std::pow(static_cast<double>(v), e)); }

// Scale of the dP of unit code 2 against its N3.
float DpScale(int unitCode) { return unitCode == 2 ? 1000.0f : 1.0f; }

} // namespace

// ---- Geometry ----------------------------------------------------------------------------------

float DiameterAtTemp(float d, float alpha, float Tref, float T)
{
    // With d = 1, alpha = 1e-5 and T 40 degrees above Tref the result is 1.0004. T and Tref must
    // share the scale alpha is given for.
    return d * (1.0f + alpha * (T - Tref));
}

float ExpansionPerDegree(float coefficientE6)
{
    return static_cast<float>(static_cast<double>(coefficientE6) * 1e-6);
}

void CalcBetaTerms(Aga3Geometry& g, int betaCheck, uint32_t& status)
{
    // The substitute values form one consistent set (1 / 4.026 = 0.248385489) and overwrite both
    // bores, so every later term describes the same geometry.
    if (betaCheck != 0) {
        g.d = 1.0f;
        g.D = 4.026f;
        g.beta = 0.248385489f;
        g.beta2 = 0.061695352f;
        g.beta4 = 0.0038063165f;
        g.beta8 = 1.4488045e-5f;
        g.oneMinusBeta4 = 0.9961936834733933;
        status |= kAga3StatusGeometry;
    } else {
        g.beta = g.d / g.D;
        g.beta2 = g.beta * g.beta;
        g.beta4 = g.beta2 * g.beta2;
        g.beta8 = g.beta4 * g.beta4;
        g.oneMinusBeta4 = 1.0f - g.beta4;
    }
    // Needs beta below 1, otherwise the root is of zero or a negative number; a zero betaCheck has
    // to guarantee that.
    g.Ev = static_cast<float>(1.0 / std::sqrt(g.oneMinusBeta4));
    // Squared after the branch, so it follows the substituted bore when the check failed.
    g.d2 = g.d * g.d;
}

namespace {

// A term as the float the block keeps; a double beyond the float range
// becomes an infinity, as float arithmetic would have made it.
float StoredTerm(float v) { return v; }
float StoredTerm(double v)
{
    // The range test comes before the cast because converting an out-of-range double to float is
    // undefined in C++. A NaN fails both comparisons and stays a NaN.
    return v > FLT_MAX ? HUGE_VALF : v < -FLT_MAX ? -HUGE_VALF : static_cast<float>(v);
}

}  // namespace

// Real sets only the precision of the arithmetic: inputs are floats in both cases, and StoredTerm
// brings each result back to float.
template <typename Real>
void CalcCdCoefficients(const Aga3Geometry& g, float N4, float NIc, float cd[5], float& fIcPerViscosity)
{
    using R = Real;
    const R beta = g.beta, beta2 = g.beta2, beta4 = g.beta4, beta8 = g.beta8, D = g.D;
    // N4 is the length of one inch in the unit of D, so L1 is the reciprocal of the pipe bore in
    // inches. A 4.026 in pipe gives L1 = 0.2484.
    const R L1 = N4 / D;
    // Beta must stay below 1 here as well: at 1 this divides by zero, and above 1 M2 turns
    // negative and its power 1.3 is a NaN.
    const R M2 = R(2) * L1 / (R(1) - beta);
    // The upstream and downstream tap terms are kept apart because cd[0] adds them directly while
    // cd[4] weights them differently.
    const R upstream = (R(0.0433) + R(0.0712) * std::exp(R(-8.5) * L1) - R(0.1145) * std::exp(R(-6.0) * L1)) *
                       beta4 / (R(1) - beta4);
    const R downstream = R(-0.0116) * (M2 - R(0.52) * std::pow(M2, R(1.3))) * std::pow(beta, R(1.1));
    // small pipes (below 2.8 in): the pipe-size term
    const R m1 = D <= R(2.8) * N4 ? R(0.003) * (R(1) - beta) * (R(2.8) - D / N4) : R(0);
    const R beta08 = std::pow(beta, R(0.8));
    cd[0] = StoredTerm(R(0.5961) + R(0.0291) * beta2 - R(0.229) * beta8 + upstream + downstream + m1);
    cd[1] = StoredTerm(R(0.000511) * R(47.7043) * std::pow(beta, R(0.7)));
    cd[2] = StoredTerm(R(0.021) * beta4 * R(6.90683));
    cd[3] = StoredTerm(R(0.0049) * beta4 * beta08 * R(3.4782) * R(6.906829833984375));
    cd[4] = StoredTerm((R(-0.14) * downstream - R(0.23) * upstream) * beta08 * R(3.4782));
    // Viscosity is left out here and multiplied in by CalcFi, so this value depends on geometry
    // and units alone.
    fIcPerViscosity = StoredTerm(R(NIc) * R(4000) * D / (R(g.Ev) * R(g.d2)));
}

// The template body is visible only in this source file, so callers elsewhere link against these
// two instantiations. Another Real type needs its own line here.
template void CalcCdCoefficients<float>(const Aga3Geometry&, float, float, float[5], float&);
template void CalcCdCoefficients<double>(const Aga3Geometry&, float, float, float[5], float&);

// ---- Discharge coefficient ---------------------------------------------------------------------

float IterateCd(const float cd[5], float Fl, uint32_t& passes, uint32_t& status, TubeCalcErrorSink& sink)
{
    // cd[0] is the value Fc takes at X = 0, which makes it the natural starting point.
    float Cd = cd[0];
    passes = 0;
    for (;;) {
        ++passes;
        float X = Fl / Cd;
        // Written as a negated test so that a NaN is caught too; a negative X would make the
        // powers NaN. With X = 0 and finite coefficients, Fc equals cd[0] and Dc is 0, so the
        // first pass returns cd[0].
        if (!(X > 0.0f))
            X = 0.0f;
        // Two calls to pow serve all four powers: 0.35 + 0.35 = 0.7 and 0.35 + 0.8 = 1.15.
        const float x035 = PowF(X, 0.35);
        const float x08 = PowF(X, 0.8);
        const float x07 = x035 * x035;
        const float x115 = x035 * x08;
        float Fc, Dc;
        // Dc is X times the derivative of Fc with respect to X in both branches. A change to a
        // term of Fc needs the matching change in Dc, or the Newton step loses its convergence.
        if (X < kXc) {
            Fc = cd[0] + cd[1] * x07 + cd[2] * x035 + cd[3] * x115 + cd[4] * x08;
            Dc = 0.7f * cd[1] * x07 + 0.35f * cd[2] * x035 + 1.15f * cd[3] * x115 + 0.8f * cd[4] * x08;
        } else {
            // bx is both the subtracted part of the curve and X times the curve's derivative,
            // which is why Dc uses it directly.
            const float bx = static_cast<float>(kB / X);
            const float ab = static_cast<float>(kA) - bx;
            const float c23 = cd[2] + cd[3] * x08;
            Fc = cd[0] + cd[1] * x07 + c23 * ab + cd[4] * x08;
            Dc = 0.7f * cd[1] * x07 + c23 * bx + 0.8f * cd[3] * x08 * ab + 0.8f * cd[4] * x08;
        }
        // Newton step on Cd - Fc(Fl / Cd) = 0. As X varies with 1 / Cd, the slope is 1 + Dc / Cd.
        // With Cd = 0.6, Fc = 0.606 and Dc = 0.006 the step is -0.006 / 1.01 = -0.00594, and Cd
        // becomes 0.60594.
        const double dCd = (static_cast<double>(Cd) - Fc) / (1.0 + static_cast<double>(Dc) / Cd);
        Cd = static_cast<float>(Cd - dCd);
        // Forcing the pass count to the maximum sends this case through the overrun exit below, so
        // the caller gets cd[0] with the errors set instead of a NaN.
        if (!std::isfinite(Cd)) {
            // nothing to iterate on (a viscosity or flow term that is not a number)
            passes = kCdMaxPasses;
            Cd = cd[0];
        }
        // Tested before convergence, so a run that settles exactly on the last pass is still
        // reported as an overrun.
        if (passes >= static_cast<uint32_t>(kCdMaxPasses)) {
            status |= kAga3StatusCdOverrun;
            sink.SetCalcError(kCalcErrCd);
            sink.SetCalcError(kCalcErrCdIterations);
            return Cd;
        }
        if (std::fabs(dCd) <= 5e-6)
            return Cd;
    }
}

float CalcFi(uint32_t& status, float Y, float viscosity, float fIcPerViscosity, float FIp, TubeCalcErrorSink& sink)
{
    float FIc;
    // A NaN Y takes the failure branch as well.
    if (Y > 0.0f) {
        FIc = viscosity * fIcPerViscosity / Y;
    } else {
        FIc = viscosity * fIcPerViscosity;
        status |= kAga3StatusYNotPositive;
        sink.SetCalcError(kCalcErrFi);
    }
    // Comparing by multiplication avoids dividing by a zero FIp and caps the ratio at 1000. FIc =
    // 5 with FIp = 2 gives 2.5; with FIp = 0.004 or 0 it gives 1000.
    return FIp * 1000.0f > FIc ? FIc / FIp : 1000.0f;
}

// ---- Expansion factor --------------------------------------------------------------------------

float CalcYCoefficient(uint8_t options08, uint32_t& status, float k, float beta4, TubeCalcErrorSink& sink)
{
    if (!(options08 & kAga3Opt08Expansion))
        return 0.0f;
    if (!(k > 0.0f)) {
        status |= kAga3StatusExpansion;
        sink.SetCalcError(kCalcErrExpansionFactor);
        sink.SetCalcError(kCalcErrIsentropicZero);
        return 0.0f;
    }
    return static_cast<float>((0.41 + 0.35 * static_cast<double>(beta4)) / k);
}

float CalcY1992(uint8_t options08, int unitCode, float N3, uint32_t& status, float P, float dP, float coefficient,
                TubeCalcErrorSink& sink)
{
    if (!(options08 & kAga3Opt08Expansion))
        return 1.0f;
    float x = 0.0f;
    if (P > 0.0f) {
        // With P = 500, dP = 100, N3 = 25, a scale of 1 and a coefficient of 0.3164, x is 0.008 x
        // 0.3164 = 0.00253 and Y is 0.99747.
        x = DpScale(unitCode) * dP / (P * N3) * coefficient;
        if (x <= 1.0f)
            return 1.0f - x;
    }
    // Reached with a P that is not positive or an x that is above 1 or NaN; P is tested again to
    // pick the second code.
    status |= kAga3StatusExpansion;
    sink.SetCalcError(kCalcErrExpansionFactor);
    if (!(P > 0.0f))
        sink.SetCalcError(kCalcErrYUpstreamPressure);
    else
        sink.SetCalcError(kCalcErrYNotPositive);
    return 1.0f;
}

float CalcY2013(int unitCode, float N3, uint32_t& status, float P, float dP, float k, float beta4, float beta8,
                TubeCalcErrorSink& sink)
{
    const float P2 = P - DpScale(unitCode) * dP / N3;
    // All three must be positive: the power needs a positive pressure ratio and 1 / k a nonzero k.
    if (P > 0.0f && P2 > 0.0f && k > 0.0f) {
        const double r = std::pow(static_cast<double>(P2) / P, 1.0 / k);
        const double c = 0.3625 + 0.1027 * static_cast<double>(beta4) + 1.132 * static_cast<double>(beta8);
        return static_cast<float>(1.0 - c * (1.0 - r));
    }
    status |= kAga3StatusExpansion;
    sink.SetCalcError(kCalcErrExpansionFactor);
    // The tests are independent, so one call can report several bad inputs.
    if (!(P > 0.0f))
        sink.SetCalcError(kCalcErrYUpstreamPressure);
    if (!(P2 > 0.0f))
        sink.SetCalcError(kCalcErrYDownstreamPressure);
    if (!(k > 0.0f))
        sink.SetCalcError(kCalcErrIsentropicZero);
    return 1.0f;
}

// ---- Density term FIp ---------------------------------------------------------------------------

float CalcFip(const TubeUnitRow& row, uint32_t& status, float extension, float sqrtRelDensity, float zAir, float fpv,
              TubeCalcErrorSink& sink)
{
    // F = 1 / Zair turns the real relative density into Mr / Mair over Zb,
    // the Zb that Fpv^2 = Zb / Zf brings in.
    float F;
    const double za = zAir;
    // Compared in double, so a limit stored as float falls outside: 0.9f is about 0.89999998 and
    // is replaced.
    if (za >= 0.9 && za <= 1.1) {
        F = 1.0f / zAir;
    } else {
        F = 1.0004102f;  // 1 / 0.99959, the standard air compressibility
        status |= kAga3StatusAirZ;
        sink.SetCalcError(kCalcErrFip);
        sink.SetCalcError(kCalcErrZBaseReplaced);
    }
    const float R = row.col[kUnitGasConstant];
    const float Mair = row.col[kUnitMolarMassAir];
    const float root = static_cast<float>(std::sqrt(2.0 * Mair / R * F));
    return extension * sqrtRelDensity * root * fpv;
}

float CalcFipFromDensity(float density, float dP)
{
    const double v = 2.0 * static_cast<double>(dP) * density;
    // A zero here makes CalcFi return its cap of 1000 and the mass flow zero.
    return v > 0.0 ? static_cast<float>(std::sqrt(v)) : 0.0f;
}

// ---- Water vapour ------------------------------------------------------------------------------

float CalcWaterContent(float psia, float tempF)
{
    const double T = tempF;
    const float a = static_cast<float>(std::exp(25.36794227 - 7170.4274796 / (T + 389.5293906)));
    const float b = static_cast<float>(std::exp(15.97666211 - 7737.3763196 / (T + 483.28778105)));
    // Only the first part falls with pressure. At 60 degF and 1000 psia it is about 12.3 and b
    // about 5.7, some 18 in all. The caller must ensure psia is positive.
    return static_cast<float>(static_cast<double>(a) / psia + b);
}

float CalcFw(float W, float basePsia, float W0)
{
    // W equal to W0 gives exactly 1, and gas drier than the reference gives slightly more. At
    // 14.73 psia, 18.015 above the reference gives 0.99962.
    return 1.0f - (5576.925f / basePsia) * ((W - W0) / 18.015f) / 1e6f;
}

// ---- Mass and volume ---------------------------------------------------------------------------

float CalcMassFlow(float Nc, float Ev, float d2, float Y, float Cd, float FIp)
{
    // The leading cast keeps the whole product in double. The constant is slightly below pi/4, so
    // a more exact one would shift results by about one part in a million.
    return static_cast<float>(static_cast<double>(Nc) * 0.7853975 * Ev * d2 * Y * Cd * FIp);
}

// ---- Per-second sampling -----------------------------------------------------------------------

float LimitDpToRange(float dp, float range, TubeCalcErrorSink& sink)
{
    // A range that is zero, negative or NaN switches the limit off.
    if (!(range > 0.0f))
        return dp;
    const float limit = 1.15f * range;
    if (std::fabs(dp) > limit) {
        sink.SetCalcError(kCalcErrDpUrl);
        // a reverse DP stays reverse: it must not turn into full-scale flow
        return dp < 0.0f ? -limit : limit;
    }
    return dp;
}

// The limit bits are judged on the DP as it came in, before the cut-off can zero it. Bits are only
// added, so the caller must clear old ones first.
void ApplyDpLimits(Aga3DpSample& s, const Aga3DpLimits& limits, bool held)
{
    if (s.dp > limits.high)
        s.status |= kDpAboveHigh;
    if (s.dp < limits.low)
        s.status |= kDpBelowLow;
    if (s.dp < limits.lowRange)
        s.status |= kDpBelowLowRange;
    // The second test means no flow for a zero, negative or NaN DP even when the cut-off is zero
    // or below.
    if (s.dp < limits.cutoff || !(s.dp > 0.0f)) {
        s.status |= kDpNoFlow;
        if (!held)
            s.dp = s.dpUsed = 0.0f;
    } else if (!held) {
        s.dpUsed = s.dp;
    }
}

float UpstreamPressure(float P, float dpUsed, const TubeUnitRow& row, bool upstreamTap)
{
    return upstreamTap ? P : P + dpUsed * row.col[kUnitDpToPressure];
}

float CalcExtension(float dP, float T, float P, const TubeUnitRow& row)
{
    const float tAbs = T + row.col[kUnitTempOffset];
    if (!(tAbs > 0.0f))
        return 0.0f;
    // The product is formed in single precision and only the root is taken in double. At an
    // absolute temperature of 520, dP = 100 and P = 500 give 96.15 and an extension of 9.806.
    const float v = dP / tAbs * P;
    return v > 0.0f ? static_cast<float>(std::sqrt(static_cast<double>(v))) : 0.0f;
}

uint32_t RateLimitBits(float rate, float high, float low)
{
    // The result is 2 above high and 1 below low; a rate equal to a limit sets neither.
    uint32_t bits = 0;
    if (rate > high)
        bits |= 2;
    if (rate < low)
        bits |= 1;
    return bits;
}

// ---- Calc-period averages ----------------------------------------------------------------------

float SignedSqrt(float x) { return x >= 0.0f ? std::sqrt(x) : -std::sqrt(-x); }
double SignedSqrt(double x) { return x >= 0.0 ? std::sqrt(x) : -std::sqrt(-x); }
// Undoes SignedSqrt with the sign kept: -4 has the signed root -2, and -2 x 2 is -4 again.
float SignedSquare(float s) { return s * std::fabs(s); }
double SignedSquare(double s) { return s * std::fabs(s); }

// Square-root averaging squares the mean of the roots: 4 and 16 give ((2 + 4) / 2)^2 = 9, where
// the linear mean is 10. When the temperature is not live, in.Tf keeps the caller's value.
Aga3PeriodKind AveragePeriodInputs(Aga3PeriodInputs& in, const Aga3PeriodSums& s, bool sqrtAveraging,
                                   bool temperatureLive)
{
    if (s.flowCount == 0) {
        // Tested before any division, so neither count can be a zero divisor.
        if (s.cycleCount == 0)
            return Aga3PeriodKind::Empty;
        const float n = static_cast<float>(s.cycleCount);
        in.P = sqrtAveraging ? SignedSquare(s.sqrtPAll / n) : s.pAll / n;
        if (temperatureLive)
            in.Tf = sqrtAveraging ? SignedSquare(s.sqrtTAll / n) : s.tAll / n;
        in.dP = 0.0f;
        in.extension = 0.0f;
        return Aga3PeriodKind::NoFlow;
    }
    const float m = static_cast<float>(s.flowCount);
    const double md = s.flowCount;
    if (sqrtAveraging) {
        in.P = SignedSquare(s.sqrtPFlow / m);
        // The DP sums are doubles, so division and squaring stay in double until the final
        // rounding.
        in.dP = static_cast<float>(SignedSquare(s.sqrtDp / md));
        if (temperatureLive)
            in.Tf = SignedSquare(s.sqrtTFlow / m);
    } else {
        in.P = s.pFlow / m;
        in.dP = static_cast<float>(s.dp / md);
        if (temperatureLive)
            in.Tf = s.tFlow / m;
    }
    // Averaged linearly in both modes, since each second's extension is already a square root.
    in.extension = s.extension / m;
    return Aga3PeriodKind::Flowing;
}

} // namespace aga3
