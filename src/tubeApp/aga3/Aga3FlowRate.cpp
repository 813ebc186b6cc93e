/*
 * Computes one period's mass flow qm and base volume flow Qb through an orifice, then the volume,
 * mass and energy of a span of seconds. CalcFlowRate drives the chain: base compressibility when a
 * recalculation flag is set, flowing compressibility, geometry, expansion factor, flowing density,
 * FIp, discharge coefficient, mass flow, water vapour factor, volume flow. The stages hand their
 * results on through the calc block, so each one relies on fields an earlier one filled. Failures
 * become bits in the block's status and codes sent to the sink, and the calculation runs on with a
 * substitute value. CalcPeriodAverages reads Qb, qm and Cd, so it belongs after CalcFlowRate.
 */
#include "tubeApp/aga3/Aga3FlowRate.h"

#include <cmath>

#include "flowcalc/gasProps/Nx19.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace aga3 {

namespace {

// Decides how CalcFlowRate gets FIp: sources 1 to 4 use the flowing density, while 0 or 5 and
// above use the extension and relative density.
bool FlowDensitySelected(uint8_t source) { return source >= 1 && source <= 4; }

} // namespace

// The note latches and has no reset, so each calculation to be watched needs its own instance.
int Aga3CodeWatch::SetCalcError(int code)
{
    if (code == m_code)
        m_seen = true;
    return m_inner.SetCalcError(code);
}

TubeZConditions ZConditions(const Aga3CalcBlock& b, float baseTemp, float basePress)
{
    TubeZConditions c{};
    c.zMethod = b.zMethod;
    c.unitCode = b.unitCode;
    c.liveAnalysis = (b.options61 & kAga3Opt61LiveQuality) != 0;
    c.baseTemp = baseTemp;
    c.basePress = basePress;
    c.flowTemp = b.Tf;
    c.flowPress = b.P;
    c.relDensity = b.relDensity;
    c.heatingValue = b.heatingValue;
    return c;
}

TubeZValues ZValues(Aga3CalcBlock& b)
{
    // The initialisers are positional, so their order must follow the declaration of TubeZValues.
    return TubeZValues{b.Zb, b.Zf, b.Fpv, b.nx19Ft, b.nx19Fp, b.detail, b.gas.analysis};
}

float DensityForRelDensity(const Aga3CalcBlock& b, const Aga3DensitySettings& s)
{
    // Sources 1 and 4 share the first entered density. Entered values are returned unconverted, so
    // they must already be in the unit of the run's row.
    if (s.baseDensitySource == 1 || s.baseDensitySource == 4)
        return s.enteredBaseDensity[0];
    if (s.baseDensitySource == 2)
        return s.enteredBaseDensity[1];
    // the methods give lbm/ft3; the metric and SI rows work in kg/m3
    if (b.unitCode == 2 || b.unitCode == 3)
        return static_cast<float>(b.detail.densityBase * kKgM3PerLbmFt3);
    return b.detail.densityBase;
}

bool DeriveRelDensity(Aga3CalcBlock& b, float baseTemp, float basePress, const Aga3DensitySettings& s, float zAir,
                      TubeCalcErrorSink& sink)
{
    int flags = 0;
    b.relDensity = CalcBaseVolumePerMass(sink, b.unitCode, TubeUnitRowFor(b.unitCode), flags, baseTemp, basePress,
                                         DensityForRelDensity(b, s), zAir);
    // The root is refreshed with the relative density because CalcFip takes the root, not the
    // density. A zero or negative density gives 0 instead of a NaN.
    b.sqrtRelDensity = b.relDensity > 0.0f ? static_cast<float>(std::sqrt(static_cast<double>(b.relDensity))) : 0.0f;
    return flags != 0;
}

void CalcBaseCompressibility(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx)
{
    // CalcFlowRate carries these two bits from period to period, since this function does not run
    // in each one. Clearing them here lets an earlier base failure disappear once the base is
    // recalculated.
    b.status &= ~static_cast<uint32_t>(kAga3StatusNx19Fallback | kAga3StatusBaseZ);
    if (!(b.options08 & kAga3Opt08Fpv)) {
        b.Zb = 1.0f;
        b.Fpv = 1.0f;
    } else {
        const TubeZConditions c = ZConditions(b, s.baseTemp, s.basePress);
        TubeZValues v = ZValues(b);
        b.status |= ctx.z.CalcBase(ctx.sink, c, v);
    }
    // the base density follows the relative density the Z method derives,
    // not the entered one the snapshot brought
    if (s.density.needsFullComposition &&
        DeriveRelDensity(b, s.baseTemp, s.basePress, s.density, s.zAir, ctx.sink))
        b.status |= kAga3StatusBaseVolume;
    int flags = 0;
    b.baseDensity = SelectBaseDensity(ctx.sink, b.unitCode, TubeUnitRowFor(b.unitCode), s.density.baseDensitySource, flags,
                                      s.baseTemp, s.basePress, b.relDensity, s.zAir, s.density.enteredBaseDensity[0],
                                      s.density.enteredBaseDensity[1]);
    if (flags != 0) {
        // The flags go into the status unchanged, so SelectBaseDensity has to report in the
        // block's own status bits.
        b.status |= static_cast<uint32_t>(flags);
        ctx.sink.SetCalcError(kCalcErrZBaseReplaced);
        ctx.sink.SetCalcError(kCalcErrPrecalc);
    }
    // Both flags drop even when the base pressure was replaced, so the result stands until a flag
    // is set again.
    b.recalc[0] = b.recalc[1] = 0;
}

void CalcFlowingFpv(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx)
{
    if (!(b.options08 & kAga3Opt08Fpv)) {
        b.Zf = 1.0f;
        b.Fpv = 1.0f;
        return;
    }
    const TubeZConditions c = ZConditions(b, s.baseTemp, s.basePress);
    TubeZValues v = ZValues(b);
    b.status |= ctx.z.CalcFlowing(ctx.sink, c, v);
}

void CalcGeometry(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx)
{
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    Aga3Geometry g{};
    g.d = DiameterAtTemp(s.orificeDiameter, ExpansionPerDegree(s.plateExpansion), b.plateRefTemp, b.Tf);
    g.D = DiameterAtTemp(s.pipeDiameter, ExpansionPerDegree(s.pipeExpansion), b.pipeRefTemp, b.Tf);
    int check;
    // A check of 0 means good bores. The fallback wants 0 < d < D: a bore of 2 in a pipe of 4
    // gives 0, a bore of 4 in a pipe of 4 gives 1.
    if (ctx.checkBetaRatio)
        check = ctx.checkBetaRatio(g.d, g.D);
    else
        check = (g.d > 0.0f && g.d < g.D) ? 0 : 1;   // no meter run to report it: fall back silently
    uint32_t status = 0;
    CalcBetaTerms(g, check, status);
    b.status |= status;
    b.d = g.d;
    b.D = g.D;
    b.beta = g.beta;
    b.beta2 = g.beta2;
    b.beta4 = g.beta4;
    b.Ev = g.Ev;
    b.d2 = g.d2;
    // Prepares what the later steps need: CalcFi reads FIcPerViscosity and IterateCd reads the
    // coefficients.
    CalcCdCoefficients(g, row.col[kUnitN4], row.col[kUnitNIc], b.cd, b.FIcPerViscosity);
}

uint32_t CalcFlowRate(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx, Aga3FlowOutputs* out)
{
    TubeCalcErrorSink& sink = ctx.sink;
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    // The two kept bits belong to the base calculation, which may be skipped below; dropping them
    // would hide a base failure that still affects Qb.
    b.status &= static_cast<uint32_t>(kAga3StatusNx19Fallback | kAga3StatusBaseZ);

    if (b.recalc[0] || b.recalc[1])
        CalcBaseCompressibility(b, s, ctx);

    // Runs even without a recalculation flag, because the block may hold the entered relative
    // density again. It must precede CalcFlowingFpv, and the density and FIp steps also read the
    // result.
    if (s.density.needsFullComposition && DeriveRelDensity(b, s.baseTemp, s.basePress, s.density, s.zAir, sink))
        b.status |= kAga3StatusBaseVolume;

    CalcFlowingFpv(b, s, ctx);
    CalcGeometry(b, s, ctx);

    // Expansion factor
    uint32_t status = 0;
    const float N3 = row.col[kUnitN3];
    if (b.method == 9) {
        // The expansion-factor option switches the 2013 factor as it does the 1992 one.
        if (b.options08 & kAga3Opt08Expansion)
            b.Y = CalcY2013(b.unitCode, N3, status, b.P, b.dP, b.k, b.beta4, b.beta4 * b.beta4, sink);
        else
            b.Y = 1.0f;
    } else {
        // The coefficient is computed even with the expansion option off; Y then stays 1. Y also
        // stays 1 when k is not positive.
        b.yCoefficient = CalcYCoefficient(b.options08, status, b.k, b.beta4, sink);
        if ((b.options08 & kAga3Opt08Expansion) && b.k > 0.0f)
            b.Y = CalcY1992(b.options08, b.unitCode, N3, status, b.P, b.dP, b.yCoefficient, sink);
        else
            b.Y = 1.0f;
    }

    // Flowing density
    Aga3CodeWatch watch(sink, kCalcErrFlowDensity);
    // Needs the Zf that CalcFlowingFpv has just set. The watch forwards codes to the sink and is
    // the means by which a density failure reaches the status.
    const float rhoF = CalcFlowingDensity(watch, b.unitCode, row, s.density.flowDensitySource, true, s.baseTemp, s.basePress,
                                          b.relDensity, s.zAir, b.P, b.Tf, b.Zf, s.density.enteredFlowDensity[0],
                                          s.density.enteredFlowDensity[1], s.density.enteredFlowDensity[2]);
    if (watch.Seen())
        status |= kAga3StatusGeometry;
    if (out)
        out->flowingDensity = rhoF;

    // FIp
    if (!FlowDensitySelected(s.density.flowDensitySource))
        b.FIp = CalcFip(row, status, b.extension, b.sqrtRelDensity, s.zAir,
                        (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, sink);
    else
        b.FIp = CalcFipFromDensity(rhoF, b.dP);
    // The unit 2 factor is the square root of 0.1: an FIp of 10 becomes 3.1622776 there and 10000
    // in unit 3. Both FIp routes are scaled, and this must happen before Fl and qm use the value.
    if (b.unitCode == 2)
        b.FIp *= 0.31622776f;
    else if (b.unitCode == 3)
        b.FIp *= 1000.0f;

    b.Fl = CalcFi(status, b.Y, b.viscosity, b.FIcPerViscosity, b.FIp, sink);

    if (b.options07 & kAga3Opt07CdIteration)
        b.Cd = IterateCd(b.cd, b.Fl, b.cdPasses, status, sink);
    else
        b.Cd = s.fixedCd;

    b.qm = CalcMassFlow(row.col[kUnitNc], b.Ev, b.d2, b.Y, b.Cd, b.FIp);
    // The multiplier enters qm before Qb is formed, so mass, volume and energy all carry it.
    // CalcPeriodAverages must not apply it to them again.
    if (b.options07 & kAga3Opt07FlowMultiplier)
        b.qm *= s.flowMultiplier;

    // Water vapour, with both pressures in psia
    b.Fw = 1.0f;
    if (b.options08 & kAga3Opt08WaterVapour) {
        const float psia = RunPressureToPsia(b.unitCode, b.P);
        const float basePsia = RunPressureToPsia(b.unitCode, s.basePress);
        float W = b.gas.waterContent;
        bool ok = true;
        // Written as a negated comparison so that a NaN pressure fails as well.
        if (!(basePsia > 0.0f)) {
            ok = false;
            sink.SetCalcError(kCalcErrFw);
            sink.SetCalcError(kCalcErrPressureBaseZero);
        }
        // An entered water content needs no static pressure. A calculated one stays in the local W
        // and leaves the block's gas data unchanged.
        if (!b.waterEntered) {
            if (psia > 0.0f) {
                W = CalcWaterContent(psia, ConvertTemperatureToF(b.unitCode, b.Tf));
            } else {
                ok = false;
                sink.SetCalcError(kCalcErrFw);
                sink.SetCalcError(kCalcErrStaticPressureZero);
            }
        }
        // On failure Fw remains 1 and qm goes on uncorrected, marked by the status bit.
        if (ok) {
            b.Fw = CalcFw(W, basePsia, b.gas.waterReference);
            b.qm *= b.Fw;
        } else {
            status |= kAga3StatusGeometry;
        }
    }

    if (b.baseDensity > 0.0f) {
        b.Qb = b.qm / b.baseDensity;
    } else {
        // no base density: no volume (rather than an infinite one)
        b.Qb = 0.0f;
        status |= kAga3StatusBaseVolume;
        sink.SetCalcError(kCalcErrBaseDensity);
    }
    b.status |= status;
    return b.status;
}

Aga3PeriodQuantities CalcPeriodAverages(Aga3CalcBlock& b, float flowMultiplier, uint32_t seconds)
{
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    // Without a positive extension the coefficient keeps its previous value.
    if (b.extension > 0.0f)
        b.flowCoefficient = b.Qb / b.extension;
    b.flowFactor = flowMultiplier;
    // A fixed Cd is folded into the factor: multiplier 1.0 and Cd 0.6 give 0.6. With iteration the
    // factor is the multiplier alone.
    if (!(b.options07 & kAga3Opt07CdIteration))
        b.flowFactor *= b.Cd;
    Aga3PeriodQuantities q{};
    // Qb is scaled by the unit row's own divisor, while mass uses 3600 for all units. With a
    // divisor of 3600, 60 seconds at a Qb of 1200 give a volume of 20, and a heating value of 1000
    // then gives an energy of 20. The cast comes first so the product is formed in double.
    q.volume = static_cast<double>(seconds) * b.Qb / row.col[kUnitSecondsPerHour];
    q.mass = static_cast<double>(seconds) * b.qm / 3600.0;
    q.energy = static_cast<double>(b.heatingValue) * q.volume * 0.001;
    b.periodVolume = q.volume;
    b.periodEnergy = q.energy;
    return q;
}

} // namespace aga3
