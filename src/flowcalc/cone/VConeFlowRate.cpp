/*
 * Computes one period's mass flow and base volume flow of a cone meter on the calc block, which
 * carries the inputs and collects the results of the steps. CalcFlowRate runs them in a fixed
 * order: gas conditions, geometry, expansion factor, square-root term, flow coefficient, then the
 * flow equation and its water-vapour factor. Later steps read block fields that earlier ones
 * wrote, so the order matters. Bad input does not stop the run: a substitute value goes in and the
 * failure is recorded. CalcPeriodAverages then turns the rate into the period's volume and energy.
 */
#include "flowcalc/cone/VConeFlowRate.h"
#include "qxCommon/UnitConstants.h"

#include <cmath>

namespace vcone {

namespace {

// 253.9036 as single precision: the flow constant of the cone equation in
// US units (ft, lbm, inH2O, psia).
constexpr float kMassConstant = 253.9036f;
// Equals 1 - 1 / 4.026^2 = 1 - 0.061695 and belongs to the substitute diameters in CalcGeometry;
// change them together.
constexpr float kFallbackBeta2 = 0.9383046627f;

// Records the failure only; the caller picks the substitute coefficient. The general coefficient
// error goes out first, then the specific cause.
void CfFallback(VConeCalcBlock& b, TubeCalcErrorSink& sink, int code)
{
    b.status |= kVConeStatusCfFallback;
    sink.SetCalcError(kCalcErrCd);
    sink.SetCalcError(code);
}

// y on the line through p and q at x; false when they share a Reynolds number.
bool OnLine(const VConePoint& p, const VConePoint& q, float x, float* y)
{
    const float dx = q.reynolds - p.reynolds;
    // Equal Reynolds numbers would divide by zero; *y stays unset and the caller must substitute.
    if (dx == 0.0f)
        return false;
    // x may lie outside the two points, where the line is extended. With (1000, 0.80) and (2000,
    // 0.84) the slope is 0.00004, so x = 1500 gives 0.82 and x = 3000 gives 0.88.
    const float slope = (q.coefficient - p.coefficient) / dx;
    *y = q.coefficient - q.reynolds * slope + slope * x;
    return true;
}

}  // namespace

flowcalc::GasConditions CalcGasConditions(VConeCalcBlock& b, const VConeFlowSettings& s, aga3::Aga3CalcContext& ctx)
{
    flowcalc::GasInputs in = aga3::GasInputsOf(b, s.baseTemp, s.basePress, s.zAir);
    in.compressibility = (b.options68 & kVConeOpt68Fpv) != 0;
    in.flowRule = flowcalc::FlowDensityRule::Never;
    const flowcalc::GasConditions gas = aga3::ApplyGasConditions(b, in, ctx.sink, ctx.z);
    // Kept in the block because CalcFlowRate divides qm by it to get Qb.
    b.baseDensity = gas.baseDensity;
    if (gas.baseDensityFlags != 0 || gas.relDensityFlags != 0)
        b.status |= kVConeStatusBaseDensity;
    return gas;
}

void CalcGeometry(VConeCalcBlock& b, const VConeFlowSettings& s, aga3::Aga3CalcContext& ctx)
{
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    const float Tref = row.col[kUnitReferenceTemp];
    float d = aga3::DiameterAtTemp(s.coneDiameter, aga3::ExpansionPerDegree(s.coneExpansion), Tref, b.Tf);
    float D = aga3::DiameterAtTemp(s.pipeDiameter, aga3::ExpansionPerDegree(s.pipeExpansion), Tref, b.Tf);
    b.d = d;
    b.D = D;
    // With no check in the context, the cone must be larger than 0 and smaller than the pipe. That
    // keeps beta2 between 0 and 1, so the root of 1 - beta4 below is real and not zero.
    const int check = ctx.checkBetaRatio ? ctx.checkBetaRatio(d, D) : ((d > 0.0f && d < D) ? 0 : 1);
    float d2, beta2;
    if (check != 0) {
        d = 1.0f;
        D = 4.026f;
        d2 = 1.0f;
        beta2 = kFallbackBeta2;
        b.status |= kVConeStatusGeometry;
    } else {
        d2 = d * d;
        // The gas flows through the ring around the cone, hence 1 minus the diameter ratio
        // squared. d = 3 in D = 5 gives 1 - 9 / 25 = 0.64 and a beta of 0.8.
        beta2 = 1.0f - d2 / (D * D);
    }
    aga3::Aga3Geometry g{};
    g.d = d;
    g.D = D;
    g.d2 = d2;
    g.beta2 = beta2;
    g.beta = static_cast<float>(std::sqrt(static_cast<double>(beta2)));
    g.beta4 = beta2 * beta2;
    g.beta8 = g.beta4 * g.beta4;
    g.oneMinusBeta4 = 1.0 - static_cast<double>(g.beta4);
    g.Ev = 1.0f / static_cast<float>(std::sqrt(g.oneMinusBeta4));
    // After a failed check the block shows the substitute diameters, the same ones the flow
    // equation uses.
    b.d = d;
    b.D = D;
    b.d2 = d2;
    b.beta = g.beta;
    b.beta2 = g.beta2;
    b.beta4 = g.beta4;
    b.E = g.Ev;
    aga3::CalcCdCoefficients(g, row.col[kUnitN4], row.col[kUnitNIc], b.cd, b.FIcPerViscosity);
}

float CalcExpansionFactor(const VConeCalcBlock& b, int16_t waferCone, uint32_t& status, TubeCalcErrorSink& sink)
{
    const double k = b.k, P = b.P, dP = b.dP, beta4 = b.beta4;
    if (k > 0.0 && P > 0.0) {
        // the DP in inches of water and P in psia, whatever the unit system
        const double coefficient = waferCone == 0 ? 0.649 + 0.696 * beta4 : 0.755 + 6.787 * beta4 * beta4;
        // 0.036092 brings the DP to psi, so its ratio to P has no unit. Type 0 with beta4 = 0.5
        // has a coefficient of 0.997; dP = 100, P = 500 and k = 1.3 then give 1 - 3.598 / 650 =
        // 0.9945.
        return static_cast<float>(1.0 - coefficient * dP * 0.036092 / (k * P));
    }
    // A factor of 1 leaves the flow uncorrected. P and k are tested separately, so one call can
    // report both causes; a NaN gets here too but adds no specific code.
    status |= kVConeStatusExpansion;
    sink.SetCalcError(kCalcErrExpansionFactor);
    if (P <= 0.0)
        sink.SetCalcError(kCalcErrYUpstreamPressure);
    if (k <= 0.0)
        sink.SetCalcError(kCalcErrIsentropicZero);
    return 1.0f;
}

bool LookupFlowCoefficient(float x, const VConeConfig& table, float* cf)
{
    // The cap keeps a larger count from reading past the 16 points of the array.
    const int n = table.count > 16 ? 16 : table.count;  // n <= 2: the line of points 0 and 1
    const VConePoint* p = table.point;
    if (n <= 2)
        return OnLine(p[0], p[1], x, cf);
    // From three points on the end coefficients are held, while the two-point line above is
    // extended.
    if (x <= p[0].reynolds) {
        *cf = p[0].coefficient;
        return true;
    }
    if (x >= p[n - 1].reynolds) {
        *cf = p[n - 1].coefficient;
        return true;
    }
    // p[lo].x < x < p[hi].x
    int lo = 0, hi = n - 1;
    // Halves the interval until lo and hi are neighbours, which relies on ascending Reynolds
    // numbers.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x == p[mid].reynolds) {
            *cf = p[mid].coefficient;
            return true;
        }
        if (x < p[mid].reynolds)
            hi = mid;
        else
            lo = mid;
    }
    return OnLine(p[lo], p[hi], x, cf);
}

float IterateFlowCoefficient(VConeCalcBlock& b, const VConeFlowSettings& s, TubeCalcErrorSink& sink)
{
    b.cfPasses = 0;
    // CalcFlowRate gets here only with table mode on and two or more points. Another caller
    // without them receives 0, not the fixed coefficient.
    if (!s.config || s.config->count < 2 || !(b.options60 & kVConeOpt60TableMode)) {
        b.reynolds = 0.0f;
        return 0.0f;
    }
    const float D = b.D;
    // K and root hold what does not depend on the coefficient, so a trial flow is just root * K *
    // cf.
    const float K = D * D * b.beta2 * 0.043751664f / static_cast<float>(std::sqrt(1.0 - static_cast<double>(b.beta4)));
    const float rho = static_cast<float>(
        static_cast<double>(static_cast<float>(b.relDensity * b.P / ((b.Tf + kRankineOffsetF) * b.Zf))) * 2.6988);
    // no density (or none that is finite): no Reynolds number to look up
    if (!(rho > 0.0f) || !std::isfinite(rho)) {
        // A static pressure of 0 ends here, and so does a Zf of 0, which makes the quotient
        // infinite or NaN.
        CfFallback(b, sink, kCalcErrCdIterations);
        return s.fixedCf;
    }
    const float root = static_cast<float>(std::sqrt(static_cast<double>(b.dP) * 5.197 / rho));
    auto reynolds = [&](float q) {
        return static_cast<float>(static_cast<double>(q) * 576.0 * 123.9 * D * rho /
                                  (static_cast<double>(D) * 3.14159 * D * b.viscosity));
    };
    // 0.8 is only the starting coefficient that yields a first Reynolds number.
    float q = root * K * 0.8f;
    float Re = reynolds(q);
    uint32_t passes = 0;
    for (;;) {
        float cf;
        if (!LookupFlowCoefficient(Re, *s.config, &cf)) {
            CfFallback(b, sink, kCalcErrCdIterations);
            b.cfPasses = passes;
            return s.fixedCf;
        }
        const float q2 = root * K * cf;
        // a flow of 0 does not change
        const float change = q != 0.0f ? 100.0f * (q2 - q) / q : 0.0f;
        if (static_cast<double>(change) < 0.01) {
            b.cfPasses = passes;
            // Re is the number cf was looked up at, not the one the newest flow would give.
            b.reynolds = Re;
            return cf;
        }
        // If the first lookup gives 0.84 after the start at 0.8, the flow has grown by 5 percent,
        // and a second lookup follows at the larger flow's Reynolds number.
        ++passes;
        Re = reynolds(q2);
        q = q2;
        if (passes >= kCfMaxPasses) {
            b.cfPasses = kCfMaxPasses;
            CfFallback(b, sink, kCalcErrCdIterations);
            return s.fixedCf;
        }
    }
}

uint32_t CalcFlowRate(VConeCalcBlock& b, const VConeFlowSettings& s, aga3::Aga3CalcContext& ctx,
                      flowcalc::GasConditions* gasOut)
{
    TubeCalcErrorSink& sink = ctx.sink;
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    b.expansionItem = 1.0f;
    // Stays 1 when the coefficient is fixed or a single point, as no Reynolds number is worked out
    // then.
    b.reynolds = 1.0f;
    // Comes first because the square-root term needs Fpv and the table iteration needs Zf and the
    // relative density.
    const flowcalc::GasConditions gas = CalcGasConditions(b, s, ctx);
    if (gasOut != nullptr)
        *gasOut = gas;
    CalcGeometry(b, s, ctx);
    b.Y = CalcExpansionFactor(b, s.config ? s.config->waferCone : 0, b.status, sink);
    // the orifice run's density term: F = 1 / Zair (1.0004141 out of range, status 8)
    b.S = aga3::CalcFip(row, b.status, b.extension, b.sqrtRelDensity, s.zAir, b.Fpv, sink);

    const int n = s.config ? s.config->count : 0;
    // A fixed coefficient chosen by option is no failure and sets no status; the same value used
    // for want of a table point does.
    if (!(b.options60 & kVConeOpt60TableMode)) {
        b.Cf = s.fixedCf;
    } else if (n <= 0) {
        b.Cf = s.fixedCf;
        CfFallback(b, sink, 137);
    } else if (n == 1) {
        b.Cf = s.config->point[0].coefficient;
        if (b.Cf == 0.0f) {
            b.Cf = s.fixedCf;
            CfFallback(b, sink, 136);
        }
    } else {
        b.Cf = IterateFlowCoefficient(b, s, sink);
    }

    // beta2 * D^2 equals D^2 - d^2, the open ring: 15.2087 for D = 4.026 and d = 1.
    b.qm = b.beta2 * kMassConstant * b.E * b.D * b.D * b.Y * b.S * b.Cf;
    if (b.options60 & kVConeOpt60FlowMultiplier)
        b.qm *= s.flowMultiplier;

    // Reset each period, so a run without the water correction does not show an old factor.
    b.Fw = 1.0f;
    if (b.options68 & kVConeOpt68WaterVapour) {
        // the water content and Fw take psia, whatever the run's pressure unit
        const float basePsia = RunPressureToPsia(b.unitCode, s.basePress);
        const float psia = RunPressureToPsia(b.unitCode, b.P);
        const float W = b.waterEntered ? b.gas.waterContent
                                       : aga3::CalcWaterContent(psia, ConvertTemperatureToF(b.unitCode, b.Tf));
        if (basePsia > 0.0f && std::isfinite(W)) {
            b.Fw = aga3::CalcFw(W, basePsia, b.gas.waterReference);
            b.qm *= b.Fw;
        } else {
            sink.SetCalcError(kCalcErrFw);
            // With a usable base pressure the water content was not finite, which is reported
            // against the static pressure. Fw stays 1 and qm is left as it was.
            sink.SetCalcError(basePsia > 0.0f ? kCalcErrStaticPressureZero : kCalcErrPressureBaseZero);
        }
    }

    if (b.baseDensity > 0.0f && std::isfinite(b.qm)) {
        b.Qb = b.qm / b.baseDensity;
    } else {
        // no base density: no volume, rather than an infinite one in the totals
        b.Qb = 0.0f;
        b.status |= kVConeStatusBaseDensity;
        sink.SetCalcError(kCalcErrBaseDensity);
    }
    return b.status;
}

void CalcPeriodAverages(VConeCalcBlock& b, float flowMultiplier, uint32_t seconds)
{
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    // Without an extension there is nothing to divide by, and the previous coefficient is kept.
    if (b.extension > 0.0f)
        b.flowCoefficient = b.Qb / b.extension;
    // In fixed mode the constant coefficient is folded into the factor; in table mode it varies
    // and stays out.
    b.flowFactor = (b.options60 & kVConeOpt60TableMode) ? flowMultiplier : flowMultiplier * b.Cf;
    // Qb is an hourly rate: 60 s at 6000 with 3600 in the row's column gives 100. A heating value
    // of 1000 then makes the energy 1000 * 100 * 0.001 = 100.
    b.periodVolume = static_cast<double>(seconds) * b.Qb / row.col[kUnitSecondsPerHour];
    b.periodEnergy = static_cast<double>(b.heatingValue) * b.periodVolume * 0.001;
}

}  // namespace vcone
