/*
 * Works out one calculation of the orifice run: mass flow in kg/h, base volume, densities and
 * Reynolds number, from a block whose inputs are in the run's own units. CalcFlowRate drives it:
 * base conditions when asked for, then supercompressibility, geometry, expansion factor, flowing
 * density, FIp, discharge coefficient, mass flow, water vapour and volume, with later steps
 * reading what earlier ones left in the block. The factors in SuAga3CalcUnits convert to SI for
 * the flow equations and to degF and psia for the gas-property and water-vapour steps. Faults set
 * status bits and error codes, and the calculation goes on with substitute values.
 */
#include "suApp/suAga3/SuAga3FlowRate.h"

#include <cmath>

#include "suApp/iso5167/Iso5167Orifice.h"
#include "tubeApp/aga3/Aga3Equations.h"
#include "flowcalc/TubeZMethods.h"
#include "flowcalc/gasProps/Nx19.h"

namespace suaga3 {

namespace {

constexpr float kFlowConstant = 0.036f;  // kg/h from mm, mbar and kg/m3
constexpr float kN4 = 25.4f;
constexpr float kNIc = 0.1f;
constexpr double kReynoldsPerMassFlow = 1273240.0;  // 4/pi x 1e6
constexpr float kWaterFallbackPsia = 14.73f;

// With sources 1 to 4 FIp comes from the flowing density; with any other value it comes from the
// extension, relative density and Fpv.
bool FlowDensitySelected(uint8_t source) { return source >= 1 && source <= 4; }

const TubeUnitRow& SiRow() { return TubeUnitRowFor(kSiUnitCode); }

// The gas-property methods work in degF and psia; codes 9 and 11 are the
// gross method, 0-3 (NX-19) are not offered here.
enum class ZRoute { None, Method, Invalid };
// None leaves the Z factors at 1.0 without an error, while Invalid makes the callers raise one.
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

TubeZConditions UsConditions(const Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                             uint8_t code)
{
    TubeZConditions c{};
    c.zMethod = code;
    c.unitCode = 0;
    c.liveAnalysis = (b.options61 & kAga3Opt61LiveQuality) != 0;
    c.baseTemp = Narrow(u.tempToF(s.baseTemp));
    c.basePress = Narrow(s.basePress * u.staticToPsia);
    c.flowTemp = Narrow(u.tempToF(b.Tf));
    c.flowPress = Narrow(b.P * u.staticToPsia);
    c.relDensity = b.relDensity;
    c.heatingValue = Narrow(b.heatingValue * u.heatingValueToBtuScf);
    return c;
}

}  // namespace

aga3::Aga3DensitySettings InKgM3(const aga3::Aga3DensitySettings& d, double toKgM3)
{
    aga3::Aga3DensitySettings r = d;
    for (float& v : r.enteredBaseDensity)
        v = Narrow(v * toKgM3);
    for (float& v : r.enteredFlowDensity)
        v = Narrow(v * toKgM3);
    return r;
}

void CalcBaseConditions(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                        aga3::Aga3CalcContext& ctx, const aga3::Aga3DensitySettings& dens)
{
    // CalcFlowRate skips this step while both recalc flags are 0, and an earlier base fault then
    // stays set; a new base calculation clears it here.
    b.status &= ~static_cast<uint32_t>(kAga3StatusNx19Fallback | kAga3StatusBaseZ);
    b.Zb = 1.0f;
    if (b.options08 & kAga3Opt08Fpv) {
        uint8_t code;
        switch (RouteOf(b.zMethod, code)) {
        case ZRoute::None:
            break;
        case ZRoute::Method: {
            const TubeZConditions c = UsConditions(b, s, u, code);
            TubeZValues v = aga3::ZValues(b);
            if (ctx.z.CalcBase(ctx.sink, c, v) & kZStatusBaseFailed)
                b.status |= kAga3StatusBaseZ;
            break;
        }
        case ZRoute::Invalid:
            b.Fpv = 1.0f;
            b.status |= kAga3StatusBaseZ;
            ctx.sink.SetCalcError(kCalcErrPrecalc);
            ctx.sink.SetCalcError(kCalcErrInvalidZMethod);
            break;
        }
    }
    int flags = 0;
    const float rhoB = SelectBaseDensity(ctx.sink, kSiUnitCode, SiRow(), dens.baseDensitySource, flags,
                                         Narrow(u.tempToC(s.baseTemp)),
                                         Narrow(s.basePress * u.staticToKPa), b.relDensity, s.zAir,
                                         dens.enteredBaseDensity[0], dens.enteredBaseDensity[1]);
    if (flags > 0) {
        b.status |= kAga3StatusBaseZ;
        ctx.sink.SetCalcError(kCalcErrPrecalc);
    }
    // Kept in the run's density unit, as rhoB is in kg/m3. A zero factor gives 0 rather than a
    // division by zero, and CalcFlowRate then reports no volume.
    b.baseDensity = u.densityToKgM3 != 0.0 ? Narrow(rhoB / u.densityToKgM3) : 0.0f;
    // Cleared after a failure too, so the base step is not repeated until one of the flags is set
    // again.
    b.recalc[0] = b.recalc[1] = 0;
}

// Zf and Fpv; true when they are valid for the flowing density.
bool CalcSupercompressibility(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                              aga3::Aga3CalcContext& ctx)
{
    // Neutral values first, so an early return leaves factors of 1.0. The result is also false
    // with Fpv switched off, which CalcFlowRate counts as valid for the density.
    b.Zf = 1.0f;
    b.Fpv = 1.0f;
    if (!(b.options08 & kAga3Opt08Fpv))
        return false;
    uint8_t code;
    switch (RouteOf(b.zMethod, code)) {
    case ZRoute::None:
        return true;
    case ZRoute::Invalid:
        ctx.sink.SetCalcError(kCalcErrInvalidZMethod);
        b.status |= kAga3StatusFlowingZ;
        return false;
    case ZRoute::Method:
        break;
    }
    const TubeZConditions c = UsConditions(b, s, u, code);
    TubeZValues v = aga3::ZValues(b);
    const uint32_t st = ctx.z.CalcFlowing(ctx.sink, c, v);
    // Written as a negation so that a NaN Fpv is caught as well as a negative one.
    if ((st & kZStatusFlowingFailed) || !(b.Fpv >= 0.0f)) {
        b.Zf = b.Fpv = 1.0f;
        b.status |= kAga3StatusFlowingZ;
        return false;
    }
    return true;
}

GeometrySi CalcGeometry(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                        aga3::Aga3CalcContext& ctx)
{
    const float tfC = Narrow(u.tempToC(b.Tf));
    // Coefficients are entered in millionths per degree: 16 with a factor of 1.0 gives alpha
    // 0.000016 per degC. Plate and pipe each start from their own reference temperature.
    const auto atTemp = [&](float entered, float coefficient, const Linear& refToC, float ref) {
        const float alpha = Narrow(coefficient * u.expansionToPerC * 1e-6);
        return aga3::DiameterAtTemp(Narrow(entered * u.dimensionToMm), alpha,
                                    Narrow(refToC(ref)), tfC);
    };
    aga3::Aga3Geometry g{};
    g.d = atTemp(s.orificeDiameter, s.plateExpansion, u.plateRefToC, s.plateRefTemp);
    g.D = atTemp(s.pipeDiameter, s.pipeExpansion, u.pipeRefToC, s.pipeRefTemp);
    // The check is optional and its result only sets the status bit; the diameters stay as they
    // are unless the next test replaces them.
    const int check = ctx.checkBetaRatio ? ctx.checkBetaRatio(g.d, g.D) : 0;
    if (check != 0)
        b.status |= kAga3StatusGeometry;
    // Also true for NaN. A bore equal to the pipe would make 1 - beta4 zero in the velocity of
    // approach factor, so both diameters are replaced together.
    if (!(g.d > 0.0f && g.d < g.D)) {
        b.status |= kAga3StatusGeometry;
        g.d = kFallbackBoreMm;
        g.D = kFallbackPipeMm;
    }
    uint32_t unused = 0;
    aga3::CalcBetaTerms(g, 0, unused);
    // The block shows the diameters in the run's unit, but d2 stays on the mm bore because
    // kFlowConstant expects mm.
    b.d = Narrow(g.d * u.mmToDimension);
    b.D = Narrow(g.D * u.mmToDimension);
    b.beta = g.beta;
    b.beta2 = g.beta2;
    b.beta4 = g.beta4;
    b.Ev = g.Ev;
    b.d2 = g.d2;
    if (b.method == 9 || b.method == 2) {
        aga3::CalcCdCoefficients<double>(g, kN4, kNIc, b.cd, b.FIcPerViscosity);
    } else if (!iso5167::PrepareTerms(g.beta, g.beta2, g.beta4, g.beta8, g.D, s.tapType, b.cd)) {
        b.status |= kAga3StatusGeometry;
        ctx.sink.SetCalcError(kCalcErrInvalidTapType);
    }
    return {g.d, g.D};
}

// Square root of pressure times differential pressure over absolute temperature: 50 bar, 100 mbar
// and 300 K give 50 x 0.3333 = 16.67 and a result of 4.08. A zero or negative temperature or
// product gives 0, and so does NaN.
float SiExtension(double pBar, double dpMbar, double tempK)
{
    if (!(tempK > 0.0))
        return 0.0f;
    const double v = pBar * (dpMbar / tempK);
    return v > 0.0 ? Narrow(std::sqrt(v)) : 0.0f;
}

// Y is 1 minus the pressure ratio times the coefficient, so P1 and dPStatic must share a unit: 2
// over 100 with coefficient 0.32 gives x = 0.0064 and Y = 0.9936.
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
    // From 1.0 upwards Y would be zero or negative, so 1.0 is returned and the fault flagged.
    if (x >= 1.0f) {
        status |= kAga3StatusExpansion;
        sink.SetCalcError(kCalcErrExpansionFactor);
        sink.SetCalcError(kCalcErrYDpNotBelowPressure);
        sink.SetCalcError(kCalcErrYNotPositive);
        return 1.0f;
    }
    return 1.0f - x;
}

// b is both input and result, and out may be null. Steps that take b set its status bits directly;
// the others fill a local status that is merged in at the end.
uint32_t CalcFlowRate(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                      aga3::Aga3CalcContext& ctx, SuAga3CalcOutputs* out)
{
    TubeCalcErrorSink& sink = ctx.sink;
    const TubeUnitRow& row = SiRow();
    const aga3::Aga3DensitySettings dens = InKgM3(s.density, u.densityToKgM3);
    const float tbC = Narrow(u.tempToC(s.baseTemp));
    const float pbKPa = Narrow(s.basePress * u.staticToKPa);
    b.unitCode = kSiUnitCode;

    if (b.recalc[0] || b.recalc[1])
        CalcBaseConditions(b, s, u, ctx, dens);

    if (dens.needsFullComposition && aga3::DeriveRelDensity(b, tbC, pbKPa, dens, s.zAir, sink))
        b.status |= kAga3StatusBaseVolume;

    const bool zValid = CalcSupercompressibility(b, s, u, ctx);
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

    // Flowing density
    const float tfC = Narrow(u.tempToC(b.Tf));
    const float p1KPa = Narrow(b.P * u.staticToKPa);
    aga3::Aga3CodeWatch watch(sink, kCalcErrFlowDensity);
    // With Fpv off, Zf is the 1.0 set earlier and counts as valid; with it on, a failed Z step is
    // passed on as not valid.
    const float rhoF = CalcFlowingDensity(watch, kSiUnitCode, row, dens.flowDensitySource, zValid || !(b.options08 & kAga3Opt08Fpv),
                                          tbC, pbKPa, b.relDensity, s.zAir, p1KPa, tfC, b.Zf,
                                          dens.enteredFlowDensity[0], dens.enteredFlowDensity[1],
                                          dens.enteredFlowDensity[2]);
    if (watch.Seen())
        status |= kAga3StatusGeometry;

    // FIp
    const float dpMbar = Narrow(b.dP * u.dpToMbar);
    if (!FlowDensitySelected(dens.flowDensitySource))
        b.FIp = aga3::CalcFip(row, status, b.extension, b.sqrtRelDensity, s.zAir,
                              (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, sink);
    else
        b.FIp = aga3::CalcFipFromDensity(rhoF, dpMbar);

    // Discharge coefficient
    const float muCp = Narrow(b.viscosity * u.viscosityToCp);
    // Reynolds number per kg/h of flow. A 100 mm pipe and 0.01 cP give 1273240 / 3600 = 353.7, so
    // 1000 kg/h is about 353,700. A non-positive diameter or viscosity gives 0 instead of a
    // division by zero.
    const double kRe = (geo.DMm > 0.0 && muCp > 0.0f) ? kReynoldsPerMassFlow / (geo.DMm * muCp * 3600.0) : 0.0;
    uint32_t isoPasses = 0;
    float isoRe = 0.0f;
    if (!(b.options07 & kAga3Opt07CdIteration)) {
        b.Cd = s.fixedCd;
    } else if (b.method == 2 || b.method == 9) {
        b.Fl = aga3::CalcFi(status, b.Y, muCp, b.FIcPerViscosity, b.FIp, sink);
        b.Cd = aga3::IterateCd(b.cd, b.Fl, b.cdPasses, status, sink);
    } else if (b.method == 10) {
        // K is the mass flow without Cd, 0.7853975 being about pi/4, so the iteration can go from
        // a trial Cd to a flow and, with kRe, to a Reynolds number.
        const float K = Narrow(static_cast<double>(kFlowConstant) * 0.7853975 * b.Ev * b.d2 * b.Y * b.FIp);
        const iso5167::IterationResult r =
            iso5167::IterateDischargeCoefficient(b.cd, b.beta, K, Narrow(kRe), s.fixedReynolds);
        b.Cd = r.C;
        b.cdPasses = r.passes;
        isoPasses = r.passes;
        isoRe = r.Re;
        if (r.overrun) {
            status |= kAga3StatusCdOverrun;
            sink.SetCalcError(kCalcErrCd);
            sink.SetCalcError(kCalcErrCdIterations);
        }
    } else {
        b.Cd = s.fixedCd;
    }

    b.qm = aga3::CalcMassFlow(kFlowConstant, b.Ev, b.d2, b.Y, b.Cd, b.FIp);
    // Applied after the iteration, so it does not feed back into Cd or isoRe, but Qb and the
    // reported Reynolds number include it.
    if (b.options07 & kAga3Opt07FlowMultiplier)
        b.qm *= s.flowMultiplier;

    // Water vapour, in psia and degF
    b.Fw = 1.0f;
    if (b.options08 & kAga3Opt08WaterVapour) {
        float psia = Narrow(b.P * u.staticToPsia);
        float basePsia = Narrow(s.basePress * u.staticToPsia);
        // A pressure of exactly zero is replaced by 14.73 psia for the water terms only; b.P stays
        // as it is.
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
    const float rhoBKgM3 = Narrow(b.baseDensity * u.densityToKgM3);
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
    }
    return b.status;
}

}  // namespace suaga3
