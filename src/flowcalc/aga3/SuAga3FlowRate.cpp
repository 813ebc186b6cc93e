/*
 * Calculates the mass flow, base volume and Reynolds number of one orifice period whose inputs
 * come in units the user chose. CalcFlowRate leads: it takes the gas conditions first, then the
 * bores at flowing temperature, then the expansion factor, the flow extension and the discharge
 * coefficient, and multiplies them into the mass flow. The calc block is the shared state, holding
 * inputs, intermediate factors and results, so the steps depend on their order. Unit factors are
 * applied where a value is used, and the entered settings stay untouched. Failed inputs are
 * replaced by fallbacks that leave status bits, and in many cases an error code, behind.
 */
#include "flowcalc/aga3/SuAga3FlowRate.h"

#include <cmath>

#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "flowcalc/aga3/Aga3Equations.h"
#include "qxCommon/UnitConstants.h"

namespace suaga3 {

namespace {

constexpr float kFlowConstant = 0.036f;  // kg/h from mm, mbar and kg/m3
constexpr float kN4 = 25.4f;
constexpr float kNIc = 0.1f;
constexpr double kReynoldsPerMassFlow = 1273240.0;  // 4/pi x 1e6
constexpr float kWaterFallbackPsia = kGasBasePressurePsiaF;

// Sources 1 to 4 let the flowing density set FIp directly; with another value it comes from the
// extension and relative density, unless the run supplies its own densities.
bool FlowDensitySelected(uint8_t source) { return source >= 1 && source <= 4; }

// The gas conditions work in K and kPa (their densities in kg/m3).
constexpr uint8_t kGasUnitCode = 3;

const TubeUnitRow& SiRow() { return TubeUnitRowFor(kSiUnitCode); }

// The gas-property methods work in degF and psia; codes 9 and 11 are the
// gross method, 0-3 (NX-19) are not offered here.
enum class ZRoute { None, Method, Invalid };
// Code 9 is the one value rewritten here. None switches compressibility off in CalcGasConditions,
// while Invalid is passed on with its code unchanged and compressibility still as the option says.
ZRoute RouteOf(uint8_t zMethod, uint8_t& code)
{
    code = zMethod;
    switch (zMethod) {
    case 0: case 1: case 2: case 3: return ZRoute::None;
    case 9: code = kZAga8Gross; return ZRoute::Method;
    case kZAga8Gross: case kZAga8Detail: case kZAga8Detail2: case kZSgerg88: case kZGerg2008: return ZRoute::Method;
    default: return ZRoute::Invalid;
    }
}

}  // namespace

// Converts a copy, so the settings keep their entered unit; converting them in place would apply
// the factor again in the next period.
aga3::Aga3DensitySettings InKgM3(const aga3::Aga3DensitySettings& d, double toKgM3)
{
    aga3::Aga3DensitySettings r = d;
    for (float& v : r.baseEntered)
        v = Narrow(v * toKgM3);
    for (float& v : r.flowEntered)
        v = Narrow(v * toKgM3);
    return r;
}

flowcalc::GasConditions CalcGasConditions(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                                          aga3::Aga3CalcContext& ctx, flowcalc::FlowDensityRule rule)
{
    uint8_t code = b.zMethod;
    const ZRoute route = RouteOf(b.zMethod, code);
    flowcalc::GasInputs in;
    in.zMethod = code;
    // NX-19 is not offered here: Z = 1 as with compressibility off.
    in.compressibility = (b.options08 & kAga3Opt08Fpv) != 0 && route != ZRoute::None;
    in.liveAnalysis = (b.options61 & kAga3Opt61LiveQuality) != 0;
    // Either of the first two recalculation flags asks for a new base state. The flags are read
    // here and not cleared.
    in.newBase = b.recalc[0] != 0 || b.recalc[1] != 0;
    in.unitCode = kGasUnitCode;
    in.baseTemp = Narrow(u.tempToC(s.baseTemp) + kKelvinOffset);
    in.basePress = Narrow(s.basePress * u.staticToKPa);
    in.flowTemp = Narrow(u.tempToC(b.Tf) + kKelvinOffset);
    in.flowPress = Narrow(b.P * u.staticToKPa);
    in.relDensity = b.relDensity;
    in.heatingValue = HeatingValueToMJm3(0, Narrow(b.heatingValue * u.heatingValueToBtuScf));
    in.zAir = s.zAir;
    in.density = InKgM3(s.density, u.densityToKgM3);
    in.flowRule = rule;
    in.given = s.given;
    const flowcalc::GasConditions gas = aga3::ApplyGasConditions(b, in, ctx.sink, ctx.z);
    if (gas.relDensityFlags != 0)
        b.status |= kAga3StatusBaseVolume;
    if (gas.baseDensityFlags > 0) {
        b.status |= kAga3StatusBaseZ;
        ctx.sink.SetCalcError(kCalcErrPrecalc);
    }
    // The block gets the user's density unit while the returned gas keeps kg/m3, which
    // CalcFlowRate needs for Qb. A factor of zero gives 0 instead of a division by zero.
    b.baseDensity = u.densityToKgM3 != 0.0 ? Narrow(gas.baseDensity / u.densityToKgM3) : 0.0f;
    return gas;
}

GeometrySi CalcGeometry(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                        aga3::Aga3CalcContext& ctx)
{
    const float tfC = Narrow(u.tempToC(b.Tf));
    const auto atTemp = [&](float entered, float coefficient, const Linear& refToC, float ref) {
        // Coefficients are entered in millionths per degree: 16 with a factor of 1 becomes
        // 0.000016 per degC.
        const float alpha = Narrow(coefficient * u.expansionToPerC * 1e-6);
        return aga3::DiameterAtTemp(Narrow(entered * u.dimensionToMm), alpha,
                                    Narrow(refToC(ref)), tfC);
    };
    aga3::Aga3Geometry g{};
    g.d = atTemp(s.orificeDiameter, s.plateExpansion, u.plateRefToC, s.plateRefTemp);
    g.D = atTemp(s.pipeDiameter, s.pipeExpansion, u.pipeRefToC, s.pipeRefTemp);
    // A pair refused by the callback alone is marked but still used; the fallback bores replace it
    // when 0 < d < D does not hold.
    const int check = ctx.checkBetaRatio ? ctx.checkBetaRatio(g.d, g.D) : 0;
    if (check != 0)
        b.status |= kAga3StatusGeometry;
    if (!(g.d > 0.0f && g.d < g.D)) {
        b.status |= kAga3StatusGeometry;
        g.d = kFallbackBoreMm;
        g.D = kFallbackPipeMm;
    }
    uint32_t unused = 0;
    aga3::CalcBetaTerms(g, 0, unused);
    b.d = Narrow(g.d * u.mmToDimension);
    b.D = Narrow(g.D * u.mmToDimension);
    b.beta = g.beta;
    b.beta2 = g.beta2;
    b.beta4 = g.beta4;
    b.Ev = g.Ev;
    // Stays in mm2, unlike b.d and b.D above, because kFlowConstant expects mm.
    b.d2 = g.d2;
    // This split has to match the choice of iteration in CalcFlowRate, as both kinds of
    // coefficient terms share b.cd.
    if (b.method == 9 || b.method == 2) {
        aga3::CalcCdCoefficients<double>(g, kN4, kNIc, b.cd, b.FIcPerViscosity);
    } else if (!iso5167::PrepareTerms(g.beta, g.beta2, g.beta4, g.beta8, g.D, s.tapType, b.cd)) {
        b.status |= kAga3StatusGeometry;
        ctx.sink.SetCalcError(kCalcErrInvalidTapType);
    }
    return {g.d, g.D};
}

// Example: 50 bar, 250 mbar and 288.15 K give sqrt(43.38) = 6.586. A negative product or a
// temperature not above zero gives 0, so no NaN reaches a sum.
float SiExtension(double pBar, double dpMbar, double tempK)
{
    if (!(tempK > 0.0))
        return 0.0f;
    const double v = pBar * (dpMbar / tempK);
    return v > 0.0 ? Narrow(std::sqrt(v)) : 0.0f;
}

// Example: P1 = 100, dP = 1 and a coefficient of 0.3 give 1 - 0.003 = 0.997. From x = 1 on the
// factor would be zero or negative, hence the fallback.
float CalcExpansionFactor1992(float P1, float dPStatic, float yCoefficient, uint32_t& status,
                              TubeCalcErrorSink& sink)
{
    if (!(P1 > 0.0f)) {
        status |= kAga3StatusExpansion;
        sink.SetCalcError(kCalcErrExpansionFactor);
        sink.SetCalcError(kCalcErrYUpstreamPressure);
        return 1.0f;
    }
    const float x = dPStatic / P1 * yCoefficient;
    if (x >= 1.0f) {
        status |= kAga3StatusExpansion;
        sink.SetCalcError(kCalcErrExpansionFactor);
        sink.SetCalcError(kCalcErrYDpNotBelowPressure);
        sink.SetCalcError(kCalcErrYNotPositive);
        return 1.0f;
    }
    return 1.0f - x;
}

uint32_t CalcFlowRate(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                      aga3::Aga3CalcContext& ctx, SuAga3CalcOutputs* out)
{
    TubeCalcErrorSink& sink = ctx.sink;
    const TubeUnitRow& row = SiRow();
    b.unitCode = kSiUnitCode;

    // Comes before FIp, which reads the Fpv and relative density that this step leaves in the
    // block.
    const flowcalc::GasConditions gas = CalcGasConditions(b, s, u, ctx);
    const GeometrySi geo = CalcGeometry(b, s, u, ctx);

    // Expansion factor, with dP in the static-pressure unit
    uint32_t status = 0;
    const float dpStatic = Narrow(b.dP * u.dpToStatic);
    const bool expansion = (b.options08 & kAga3Opt08Expansion) != 0;
    b.yCoefficient = aga3::CalcYCoefficient(b.options08, status, b.k, b.beta4, sink);
    if (b.method == 9)
        b.Y = expansion ? aga3::CalcY2013(0, 1.0f, status, b.P, dpStatic, b.k, b.beta4, b.beta4 * b.beta4, sink)
                        : 1.0f;
    else if (b.method == 10)
        b.Y = expansion ? iso5167::Expansibility(b.beta4, b.beta4 * b.beta4, b.P, dpStatic, b.k, status, sink)
                        : 1.0f;
    else if (b.method == 2)
        b.Y = expansion ? CalcExpansionFactor1992(b.P, dpStatic, b.yCoefficient, status, sink) : 1.0f;

    // Flowing density, kg/m3
    const float rhoF = gas.flowingDensity;
    if (gas.flowDensityFailed)
        status |= kAga3StatusGeometry;

    // FIp
    const float dpMbar = Narrow(b.dP * u.dpToMbar);
    // This route takes the period's extension; the other one takes the flowing density and the
    // period's differential, so b.extension has no part in it.
    if (!FlowDensitySelected(s.density.flowing) && s.given == nullptr)
        b.FIp = aga3::CalcFip(row, status, b.extension, b.sqrtRelDensity, s.zAir,
                              (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, sink);
    else
        b.FIp = aga3::CalcFipFromDensity(rhoF, dpMbar);

    // Discharge coefficient
    const float muCp = Narrow(b.viscosity * u.viscosityToCp);
    // Reynolds number per kg/h, with 3600 turning hours into seconds. A 102.26 mm pipe at 0.01 cP
    // gives about 345.9, so 1000 kg/h means Re = 345900. Unusable bore or viscosity gives 0.
    const double kRe = (geo.DMm > 0.0 && muCp > 0.0f) ? kReynoldsPerMassFlow / (geo.DMm * muCp * 3600.0) : 0.0;
    uint32_t isoPasses = 0;
    float isoRe = 0.0f;
    if (!(b.options07 & kAga3Opt07CdIteration)) {
        b.Cd = s.fixedCd;
    } else if (b.method == 2 || b.method == 9) {
        // Needs Y and FIp of this period, so both are settled above; a change of either changes Cd
        // as well as the mass flow.
        b.Fl = aga3::CalcFi(status, b.Y, muCp, b.FIcPerViscosity, b.FIp, sink);
        b.Cd = aga3::IterateCd(b.cd, b.Fl, b.cdPasses, status, sink);
    } else if (b.method == 10) {
        // K is the kg/h per unit of Cd, so K x C x kRe is the Reynolds number that belongs to a
        // trial C.
        const float K = Narrow(static_cast<double>(kFlowConstant) * 0.7853975 * b.Ev * b.d2 * b.Y * b.FIp);
        const iso5167::IterationResult r =
            iso5167::IterateDischargeCoefficient(b.cd, b.beta, K, Narrow(kRe), s.fixedReynolds);
        b.Cd = r.C;
        b.cdPasses = r.passes;
        isoPasses = r.passes;
        isoRe = r.Re;
        // The last C stays in use after an overrun; the status bit and the errors are what mark
        // it.
        if (r.overrun) {
            status |= kAga3StatusCdOverrun;
            sink.SetCalcError(kCalcErrCd);
            sink.SetCalcError(kCalcErrCdIterations);
        }
    } else {
        b.Cd = s.fixedCd;
    }

    b.qm = aga3::CalcMassFlow(kFlowConstant, b.Ev, b.d2, b.Y, b.Cd, b.FIp);
    // Applied before water vapour, Qb and the Reynolds number, so it scales all of these results
    // but not the Cd already found.
    if (b.options07 & kAga3Opt07FlowMultiplier)
        b.qm *= s.flowMultiplier;

    // Water vapour, in psia and degF
    b.Fw = 1.0f;
    if (b.options08 & kAga3Opt08WaterVapour) {
        float psia = Narrow(b.P * u.staticToPsia);
        float basePsia = Narrow(s.basePress * u.staticToPsia);
        // A zero pressure is replaced and the correction is still made, with the status marking
        // it.
        if (psia == 0.0f) {
            psia = kWaterFallbackPsia;
            status |= kAga3StatusGeometry;
            sink.SetCalcError(kCalcErrFw);
            sink.SetCalcError(kCalcErrStaticPressureZero);
        }
        if (basePsia == 0.0f) {
            basePsia = kWaterFallbackPsia;
            status |= kAga3StatusGeometry;
            sink.SetCalcError(kCalcErrFw);
            sink.SetCalcError(kCalcErrPressureBaseZero);
        }
        const float W = b.waterEntered ? b.gas.waterContent
                                       : aga3::CalcWaterContent(psia, Narrow(u.tempToF(b.Tf)));
        b.Fw = aga3::CalcFw(W, basePsia, Narrow(b.gas.waterReference * u.waterToLbmMMscf));
        b.qm *= b.Fw;
    }

    // Base volume and Reynolds number
    const float rhoBKgM3 = gas.baseDensity;
    // Example: 1000 kg/h at 0.8 kg/m3 is 1250 m3/h.
    if (rhoBKgM3 > 0.0f) {
        b.Qb = b.qm / rhoBKgM3;
    } else {
        // no base density: no volume rather than an infinite one
        b.Qb = 0.0f;
        status |= kAga3StatusBaseZ;
        sink.SetCalcError(kCalcErrPrecalc);
    }
    const float reynolds = Narrow(kRe * b.qm);
    b.status |= status;
    if (out != nullptr) {
        out->flowingDensity = u.densityToKgM3 != 0.0 ? Narrow(rhoF / u.densityToKgM3) : 0.0f;
        out->baseDensity = b.baseDensity;
        out->reynolds = reynolds;
        out->isoReynolds = isoRe;
        out->isoPasses = isoPasses;
        out->speedOfSound = gas.speedOfSound;
    }
    // Returns the block's whole word, since the gas and geometry steps write their bits straight
    // into it and not into the local status.
    return b.status;
}

}  // namespace suaga3
