/*
 * Calculates the flow of a cone meter for one period, with inputs in the user's units and the gas
 * conditions taken from the orifice run's code. CalcFlowRate finds the cone's equivalent beta at
 * flowing temperature, then the expansion factor and flow extension, and from these the mass flow
 * per unit of coefficient. The coefficient is a fixed value, a calibration table result found by
 * IterateTable, or an ISO 5167 iteration, depending on method and option. The mass equation works
 * in inches, inches of water and pounds, and its result is turned into kg/h just before the base
 * volume is formed.
 */
#include "flowcalc/cone/SuVConeFlowRate.h"

#include <cmath>

#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "flowcalc/aga3/Aga3Equations.h"
#include "flowcalc/cone/VConeFlowRate.h"

namespace suvcone {

namespace {

// 253.9036: the cone equation's constant for lbm/h from inches, inches of
// water and lbm/ft3; the Reynolds constants of the table iteration.
constexpr double kMassConstant = 253.9036;
constexpr double kAreaConstant = 0.04375166;
constexpr double kVelocityConstant = 5.197;
constexpr double kTableReynolds = 22716.649849;
constexpr double kDensityConstant = 2.6988;
constexpr double kReynoldsPerMassFlow = 1273240.0;  // 4/pi x 1e6

const TubeUnitRow& UsRow() { return TubeUnitRowFor(0); }

bool FlowDensitySelected(uint8_t source) { return source >= 1 && source <= 4; }

// One status bit stands for the different coefficient failures, from missing table points to an
// iteration that does not settle; the code passed in tells them apart.
void CoefficientFallback(uint32_t& status, TubeCalcErrorSink& sink, int code)
{
    status |= kAga3StatusCdOverrun;
    sink.SetCalcError(kCalcErrCd);
    sink.SetCalcError(code);
}

}  // namespace

// A single point holds for all x. IterateTable passes its current coefficient as the fallback, so
// a lookup that fails leaves that value standing and lets the iteration settle on it.
float InterpolateCalTable(const VConeConfig& table, float x, float fallback)
{
    if (table.count == 0)
        return fallback;
    if (table.count == 1)
        return table.point[0].coefficient;
    float cf = fallback;
    // Two points of one Reynolds number have no line: the fallback.
    return vcone::LookupFlowCoefficient(x, table, &cf) ? cf : fallback;
}

float ConeExpansionFactor(int16_t coneType, float beta4, float psia, float inH2O, float k, uint32_t& status,
                          TubeCalcErrorSink& sink)
{
    // The orifice-free cone run's equation works on these fields alone.
    VConeCalcBlock v{};
    v.P = psia;
    v.dP = inH2O;
    v.k = k;
    v.beta4 = beta4;
    return vcone::CalcExpansionFactor(v, coneType, status, sink);
}

// Share of the pipe's area left free around the cone, used as beta squared. Example: d = 3 in D =
// 4 gives 1 - 9 / 16 = 0.4375, hence beta = 0.661 and beta4 = 0.191. The cone must be wider than
// zero, or beta4 becomes 1 and Ev infinite.
float ConeBetaSquared(float d, float D)
{
    return Narrow(1.0 - (static_cast<double>(d) * d) / (static_cast<double>(D) * D));
}

// Starts from a coefficient of 0.8 and repeats flow, Reynolds number and table lookup until the
// flow changes by less than 0.01 percent.
TableIteration IterateTable(const VConeConfig& table, float Din, float beta2, float beta4, float inH2O, float rho,
                            float muCp, float fixedCd, uint32_t& status, TubeCalcErrorSink& sink)
{
    const double A = kAreaConstant * Din * Din * beta2 / std::sqrt(1.0 - static_cast<double>(beta4));
    // A density not above zero gives no velocity, so the flow is zero and the first pass already
    // counts as settled. The absolute value keeps a negative differential from giving NaN.
    const double V = rho > 0.0f ? std::sqrt(std::fabs(inH2O * kVelocityConstant / rho)) : 0.0;
    const auto reynolds = [&](double q) {
        const double den = static_cast<double>(muCp) * Din * Din;
        // Without a usable viscosity or pipe the table is read at a Reynolds number of 0.
        return den > 0.0 ? Narrow(kTableReynolds * Din * q * rho / den) : 0.0f;
    };
    double q = V * A * 0.8;
    float Re = reynolds(q);
    float cd = 0.8f;
    for (uint32_t pass = 0; pass < kTableMaxPasses; ++pass) {
        cd = InterpolateCalTable(table, Re, cd);
        const double q2 = V * A * cd;
        // No flow does not change: settled.
        const double change = q != 0.0 ? std::fabs(100.0 * (q2 - q) / q) : 0.0;
        // The pass index is returned, so settling at once reports 0. If the table gives 0.85
        // against the starting 0.8, the change is 6.25 percent and a second pass follows; reading
        // 0.85 again then ends it with 1.
        if (change < 0.01)
            return {cd, Re, pass};
        q = q2;
        Re = reynolds(q2);
    }
    CoefficientFallback(status, sink, kCalcErrTableCoefficient);
    // Re still belongs to the last trial flow and not to fixedCd.
    return {fixedCd, Re, kTableMaxPasses};
}

float GasFlowExtension(float pressureTerm, float sqrtRelDensity, float zAir, float fpv, uint32_t& status,
                       TubeCalcErrorSink& sink)
{
    return aga3::CalcFip(UsRow(), status, pressureTerm, sqrtRelDensity, zAir, fpv, sink);
}

uint32_t CalcFlowRate(Aga3CalcBlock& b, const SuVConeCalcSettings& s, const SuVConeCalcUnits& uu,
                      aga3::Aga3CalcContext& ctx, SuVConeCalcOutputs* out)
{
    TubeCalcErrorSink& sink = ctx.sink;
    const suaga3::SuAga3CalcUnits& u = uu.si;
    const suaga3::SuAga3CalcSettings& c = s.base;
    // An empty table stands in for a null pointer, so the code below can read count and waferCone
    // without a test.
    static const VConeConfig kNoTable{};
    const VConeConfig& table = s.table != nullptr ? *s.table : kNoTable;
    b.unitCode = suaga3::kSiUnitCode;
    b.yCoefficient = 1.0f;

    const flowcalc::GasConditions gas = suaga3::CalcGasConditions(b, c, u, ctx);

    // Geometry at flowing temperature, in mm.
    uint32_t status = 0;
    const float tfC = Narrow(u.tempToC(b.Tf));
    const auto atTemp = [&](float entered, float coefficient, const Linear& refToC, float ref) {
        const float alpha = Narrow(coefficient * u.expansionToPerC * 1e-6);
        return aga3::DiameterAtTemp(Narrow(entered * u.dimensionToMm), alpha, Narrow(refToC(ref)), tfC);
    };
    float dMm = atTemp(c.orificeDiameter, c.plateExpansion, u.plateRefToC, c.plateRefTemp);
    float DMm = atTemp(c.pipeDiameter, c.pipeExpansion, u.pipeRefToC, c.pipeRefTemp);
    const int check = ctx.checkBetaRatio ? ctx.checkBetaRatio(dMm, DMm) : 0;
    if (check != 0)
        status |= kAga3StatusGeometry;
    // Has to precede the beta terms: a cone as wide as the pipe or wider gives a beta2 of zero or
    // less, and the root of a negative one is NaN.
    if (!(dMm > 0.0f && dMm < DMm)) {
        // The 1-inch cone in a 4.026-inch pipe.
        status |= kAga3StatusGeometry;
        dMm = suaga3::kFallbackBoreMm;
        DMm = suaga3::kFallbackPipeMm;
    }
    b.d = Narrow(dMm * u.mmToDimension);
    b.D = Narrow(DMm * u.mmToDimension);
    // In the user's dimension unit squared, unlike the orifice run, which stores mm2 here. The
    // mass equation below uses Din instead.
    b.d2 = b.d * b.d;
    b.beta2 = ConeBetaSquared(dMm, DMm);
    b.beta = Narrow(std::sqrt(static_cast<double>(b.beta2)));
    b.beta4 = b.beta2 * b.beta2;
    const float beta8 = b.beta4 * b.beta4;
    b.Ev = Narrow(1.0 / std::sqrt(1.0 - static_cast<double>(b.beta4)));
    const float Din = Narrow(b.D * uu.dimensionToInch);
    if (b.method == 10 && !iso5167::PrepareTerms(b.beta, b.beta2, b.beta4, beta8, DMm, c.tapType, b.cd)) {
        status |= kAga3StatusGeometry;
        sink.SetCalcError(suaga3::kCalcErrInvalidTapType);
    }

    // Expansion factor
    const float psia = Narrow(b.P * u.staticToPsia);
    const float inH2O = Narrow(b.dP * uu.dpToInH2O);
    // The expansion option bit is consulted for method 10 alone; method 2 takes its factor without
    // it.
    if (b.method == 2)
        b.Y = ConeExpansionFactor(table.waferCone, b.beta4, psia, inH2O, b.k, status, sink);
    else if (b.method == 10 && (b.options08 & kAga3Opt08Expansion))
        b.Y = iso5167::Expansibility(b.beta4, beta8, b.P, Narrow(b.dP * u.dpToStatic), b.k, status, sink);
    else
        b.Y = 1.0f;

    // Flowing density, kg/m3
    const float rhoF = gas.flowingDensity;
    if (gas.flowDensityFailed)
        status |= kAga3StatusGeometry;

    // Flow extension, US
    if (FlowDensitySelected(c.density.flowing))
        b.FIp = aga3::CalcFipFromDensity(Narrow(rhoF * uu.kgM3ToLbFt3), inH2O);
    else
        b.FIp = GasFlowExtension(Narrow(b.extension * u.extensionToUs), b.sqrtRelDensity, c.zAir,
                                 (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, status, sink);

    // Flow coefficient
    const float muCp = Narrow(b.viscosity * u.viscosityToCp);
    // lbm/h per unit of the coefficient through the cone's annulus.
    const double qPerCd = kMassConstant * b.beta2 * b.Ev * Din * Din * b.Y * b.FIp;
    // Applies to kg/h, so qPerCd, which is in lbm/h, has to pass through lbToKg before the two are
    // combined.
    const double kRe = (DMm > 0.0f && muCp > 0.0f) ? kReynoldsPerMassFlow / (DMm * muCp * 3600.0) : 0.0;
    float lastRe = 0.0f;
    uint32_t passes = 0;
    const bool calibrated = (b.options07 & kAga3Opt07CdIteration) != 0;
    // With the iteration option off, or another method, the pass count and the last Reynolds
    // number stay 0.
    if (!calibrated || (b.method != 2 && b.method != 10)) {
        b.Cd = c.fixedCd;
    } else if (b.method == 2) {
        if (table.count <= 0) {
            b.Cd = c.fixedCd;
            CoefficientFallback(status, sink, kCalcErrNoTablePoints);
        } else if (table.count == 1) {
            b.Cd = table.point[0].coefficient;
            // A lone point of zero would wipe out the flow, so the fixed coefficient replaces it
            // and the fallback is reported.
            if (b.Cd == 0.0f) {
                b.Cd = c.fixedCd;
                CoefficientFallback(status, sink, kCalcErrTableCoefficient);
            }
        } else {
            // Density from the gas law in lbm/ft3, whatever source sets FIp. Example: 100 psia,
            // relative density 0.6, 520 degR and Zf = 1 give 2.6988 x 60 / 520 = 0.311.
            const float rhoUs = Narrow(kDensityConstant * psia * b.relDensity /
                                       (static_cast<double>(uu.tempToR(b.Tf)) * b.Zf));
            const TableIteration r =
                IterateTable(table, Din, b.beta2, b.beta4, inH2O, rhoUs, muCp, c.fixedCd, status, sink);
            b.Cd = r.Cd;
            lastRe = r.Re;
            passes = r.passes;
        }
    } else {
        const float K = Narrow(qPerCd * uu.lbToKg);
        const iso5167::IterationResult r =
            iso5167::IterateDischargeCoefficient(b.cd, b.beta, K, Narrow(kRe), c.fixedReynolds);
        b.Cd = r.C;
        lastRe = r.Re;
        passes = r.passes;
        // Here the last C of the iteration is kept, while IterateTable returns the fixed
        // coefficient when it does not settle.
        if (r.overrun)
            CoefficientFallback(status, sink, kCalcErrCdIterations);
    }
    b.cdPasses = passes;

    // Multiplier and water correction act on this value after the coefficient is settled, so they
    // reach qm, Qb and the pipe Reynolds number but not the iteration.
    double qmLb = qPerCd * b.Cd;
    if (b.options07 & kAga3Opt07FlowMultiplier)
        qmLb *= c.flowMultiplier;

    // Water vapour, in psia and degF
    b.Fw = 1.0f;
    if (b.options08 & kAga3Opt08WaterVapour) {
        const float basePsia = Narrow(c.basePress * u.staticToPsia);
        if (psia == 0.0f || basePsia == 0.0f) {
            // No pressure to take the water content at: uncorrected.
            status |= kAga3StatusGeometry;
            sink.SetCalcError(kCalcErrFw);
            sink.SetCalcError(psia == 0.0f ? kCalcErrStaticPressureZero : kCalcErrPressureBaseZero);
        } else {
            const float Ws = b.waterEntered ? b.gas.waterContent
                                            : aga3::CalcWaterContent(psia, Narrow(u.tempToF(b.Tf)));
            b.Fw = aga3::CalcFw(Ws, basePsia, Narrow(b.gas.waterReference * u.waterToLbmMMscf));
            qmLb *= b.Fw;
        }
    }

    // Mass in kg/h, base volume and Reynolds number
    b.qm = Narrow(qmLb * uu.lbToKg);
    const float rhoBKgM3 = gas.baseDensity;
    // An infinite or NaN mass flow also ends in the branch without volume; b.qm itself is left as
    // calculated.
    if (rhoBKgM3 > 0.0f && std::isfinite(b.qm)) {
        b.Qb = b.qm / rhoBKgM3;
    } else {
        // No base density: no volume rather than an infinite one.
        b.Qb = 0.0f;
        status |= kAga3StatusBaseZ;
        sink.SetCalcError(kCalcErrPrecalc);
    }
    b.status |= status;
    if (out != nullptr) {
        out->flowingDensity = u.densityToKgM3 != 0.0 ? Narrow(rhoF / u.densityToKgM3) : 0.0f;
        out->baseDensity = b.baseDensity;
        // Taken from the final mass flow, so it can differ from the Reynolds number of the
        // iteration's last pass reported next to it.
        out->pipeReynolds = Narrow(kRe * b.qm);
        out->tableReynolds = lastRe;
        out->passes = passes;
        out->speedOfSound = gas.speedOfSound;
    }
    return b.status;
}

}  // namespace suvcone
