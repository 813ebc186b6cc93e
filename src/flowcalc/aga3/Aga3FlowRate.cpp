/*
 * Runs one calc period of the orifice meter on a calc block that already holds the averaged P, dP,
 * Tf and extension. CalcFlowRate first obtains the gas conditions and the geometry, then derives
 * Y, FIp, Fl, Cd and mass flow in that order, since each step reads fields written by earlier
 * ones. Water vapour correction and base density turn the mass flow into Qb. CalcPeriodAverages
 * must come afterwards, because it scales the Qb and qm left in the block by the seconds of flow.
 * Problems collect in the block's status and the error sink, and the calculation continues on
 * substitutes.
 */
#include "flowcalc/aga3/Aga3FlowRate.h"

#include <cmath>

namespace aga3 {

namespace {

// These sources supply a flowing density, so FIp is taken from it and not from the extension.
bool FlowDensitySelected(uint8_t source) { return source >= 1 && source <= 4; }

} // namespace

flowcalc::GasConditions CalcGasConditions(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx)
{
    flowcalc::GasInputs in = GasInputsOf(b, s.baseTemp, s.basePress, s.zAir);
    in.compressibility = (b.options08 & kAga3Opt08Fpv) != 0;
    in.density = s.density;
    in.flowRule = flowcalc::FlowDensityRule::Always;
    // This call also updates the block's Z values, relative density and its root, which the FIp
    // step reads later.
    const flowcalc::GasConditions gas = ApplyGasConditions(b, in, ctx.sink, ctx.z);
    if (gas.relDensityFlags != 0)
        b.status |= kAga3StatusBaseVolume;
    b.baseDensity = gas.baseDensity;
    if (gas.baseDensityFlags != 0) {
        // The flags go into the status word unchanged, so their bit values must match the block's
        // status bits.
        b.status |= static_cast<uint32_t>(gas.baseDensityFlags);
        ctx.sink.SetCalcError(kCalcErrZBaseReplaced);
        ctx.sink.SetCalcError(kCalcErrPrecalc);
    }
    return gas;
}

// Reads b.Tf, so the period's averaged temperature must be in the block first. The block gets the
// substitute bores when the check fails.
void CalcGeometry(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx)
{
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    Aga3Geometry g{};
    g.d = DiameterAtTemp(s.orificeDiameter, ExpansionPerDegree(s.plateExpansion), b.plateRefTemp, b.Tf);
    g.D = DiameterAtTemp(s.pipeDiameter, ExpansionPerDegree(s.pipeExpansion), b.pipeRefTemp, b.Tf);
    int check;
    // An empty std::function throws when called, hence the test. The fallback accepts only 0 < d <
    // D, which also rejects NaN bores.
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
    // Has to follow CalcBetaTerms, whose beta terms, Ev and d2 it reads from g.
    CalcCdCoefficients(g, row.col[kUnitN4], row.col[kUnitNIc], b.cd, b.FIcPerViscosity);
}

uint32_t CalcFlowRate(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx, Aga3FlowOutputs* out)
{
    TubeCalcErrorSink& sink = ctx.sink;
    const TubeUnitRow& row = TubeUnitRowFor(b.unitCode);
    // The two surviving bits describe the base state, which is not worked out anew every period;
    // ApplyGasConditions clears them when a recalculation is due.
    b.status &= static_cast<uint32_t>(kAga3StatusNx19Fallback | kAga3StatusBaseZ);

    const flowcalc::GasConditions gas = CalcGasConditions(b, s, ctx);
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
        b.yCoefficient = CalcYCoefficient(b.options08, status, b.k, b.beta4, sink);
        // A k that is not positive has already been reported by CalcYCoefficient, so Y simply
        // becomes 1 here.
        if ((b.options08 & kAga3Opt08Expansion) && b.k > 0.0f)
            b.Y = CalcY1992(b.options08, b.unitCode, N3, status, b.P, b.dP, b.yCoefficient, sink);
        else
            b.Y = 1.0f;
    }

    // Flowing density
    const float rhoF = gas.flowingDensity;
    if (gas.flowDensityFailed)
        status |= kAga3StatusGeometry;
    if (out) {
        out->flowingDensity = rhoF;
        out->speedOfSound = gas.speedOfSound;
    }

    // FIp
    if (!FlowDensitySelected(s.density.flowing))
        b.FIp = CalcFip(row, status, b.extension, b.sqrtRelDensity, s.zAir,
                        (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, sink);
    else
        b.FIp = CalcFipFromDensity(rhoF, b.dP);
    // The unit scaling applies to FIp from either source and must precede CalcFi and CalcMassFlow,
    // which both use the scaled value.
    if (b.unitCode == 2)
        b.FIp *= 0.31622776f;
    else if (b.unitCode == 3)
        b.FIp *= 1000.0f;

    b.Fl = CalcFi(status, b.Y, b.viscosity, b.FIcPerViscosity, b.FIp, sink);

    // With a fixed Cd, b.cdPasses and the iteration's status bit are not touched.
    if (b.options07 & kAga3Opt07CdIteration)
        b.Cd = IterateCd(b.cd, b.Fl, b.cdPasses, status, sink);
    else
        b.Cd = s.fixedCd;

    b.qm = CalcMassFlow(row.col[kUnitNc], b.Ev, b.d2, b.Y, b.Cd, b.FIp);
    if (b.options07 & kAga3Opt07FlowMultiplier)
        b.qm *= s.flowMultiplier;

    // Water vapour, with both pressures in psia
    b.Fw = 1.0f;
    if (b.options08 & kAga3Opt08WaterVapour) {
        const float psia = RunPressureToPsia(b.unitCode, b.P);
        const float basePsia = RunPressureToPsia(b.unitCode, s.basePress);
        float W = b.gas.waterContent;
        bool ok = true;
        // The base pressure is checked even when the water content is entered, because CalcFw
        // divides by it. Both pressure checks run, so both can report.
        if (!(basePsia > 0.0f)) {
            ok = false;
            sink.SetCalcError(kCalcErrFw);
            sink.SetCalcError(kCalcErrPressureBaseZero);
        }
        if (!b.waterEntered) {
            if (psia > 0.0f) {
                W = CalcWaterContent(psia, ConvertTemperatureToF(b.unitCode, b.Tf));
            } else {
                ok = false;
                sink.SetCalcError(kCalcErrFw);
                sink.SetCalcError(kCalcErrStaticPressureZero);
            }
        }
        if (ok) {
            b.Fw = CalcFw(W, basePsia, b.gas.waterReference);
            // Applied before Qb is formed, so the volume and energy carry the correction too.
            b.qm *= b.Fw;
        } else {
            status |= kAga3StatusGeometry;
        }
    }

    // The negated case also covers a NaN density.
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
    // Without a positive extension the block keeps its previous flow coefficient.
    if (b.extension > 0.0f)
        b.flowCoefficient = b.Qb / b.extension;
    b.flowFactor = flowMultiplier;
    // Cd belongs to the factor only when it is the fixed one; an iterated Cd is left out.
    if (!(b.options07 & kAga3Opt07CdIteration))
        b.flowFactor *= b.Cd;
    Aga3PeriodQuantities q{};
    // The cast makes the product double. Volume uses the unit row's divisor, while mass always
    // uses 3600: 60 seconds at a qm of 7200 give 120.
    q.volume = static_cast<double>(seconds) * b.Qb / row.col[kUnitSecondsPerHour];
    q.mass = static_cast<double>(seconds) * b.qm / 3600.0;
    // Built on the volume just computed: a heating value of 1000 and a volume of 50 give 50.
    q.energy = static_cast<double>(b.heatingValue) * q.volume * 0.001;
    b.periodVolume = q.volume;
    b.periodEnergy = q.energy;
    return q;
}

} // namespace aga3
