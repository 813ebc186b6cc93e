/*
 * Computes mass and volume flow of gas or water through a differential-pressure primary, updating
 * the caller's calculation block in place. CalcFlowRate first settles densities and geometry, then
 * the expansion factor, viscosity and discharge coefficient, and multiplies these into a mass flow
 * that is divided by a density for the volume. Water takes its densities from the steam table
 * through LiquidDensity, while gas takes them from CalcGasConditions. The block carries state
 * between calls: the water base density is refreshed only when a recalc flag is set, and status
 * bits are OR-ed into it at the end.
 */
#include "flowcalc/nozzle/SuNozzleFlowRate.h"

#include <cmath>

#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "flowcalc/nozzle/SuNozzleSteamTable.h"
#include "flowcalc/aga3/Aga3Equations.h"
#include "qxCommon/UnitConstants.h"

namespace sunozzle {

namespace {

// 3600 s/h times 1e-6 m2 per mm2 times 10, the root of 100 Pa per mbar, gives 0.036. The root of 2
// in the orifice equation is not included.
constexpr float kFlowConstant = 0.036f;  // kg/h from mm, mbar and kg/m3
constexpr double kQuarterPi = 0.7853975;
constexpr float kTolerance = 5e-6f;
constexpr double kKelvin = kKelvinOffset;
constexpr float kWaterFallbackPsia = kGasBasePressurePsiaF;
constexpr double kPsiaPerBar = 14.503774;

// Ranges of the water viscosity formulation.
constexpr double kViscosityMaxBar = 1000.0;
constexpr double kViscosityMaxK = 1073.15;

// Rows are powers of (1/Tr - 1) and columns powers of (rhor - 1), so the order of the entries
// matters.
const double kViscosityH[6][5] = {
    {0.501938, 0.235622, -0.274637, 0.145831, -0.0270448},
    {0.162888, 0.789393, -0.743539, 0.263129, -0.0253093},
    {-0.130356, 0.673665, -0.959456, 0.347247, -0.0267758},
    {0.907919, 1.207552, -0.687343, 0.213486, -0.0822904},
    {-0.551119, 0.0670665, -0.497089, 0.100754, 0.0602253},
    {0.146543, -0.084337, 0.195286, -0.032932, -0.0202595},
};

double StaticToBar(const suaga3::SuAga3CalcUnits& u) { return u.staticToKPa / 100.0; }
double ToKelvin(const suaga3::SuAga3CalcUnits& u, double t) { return u.tempToC(t) + kKelvin; }

}  // namespace

// P and dP must share one unit because only their ratio counts. Zero, negative or NaN dP gives 1
// without a status bit.
float NozzleExpansibility(float beta4, float P, float dP, float kappa, uint32_t& status)
{
    if (!(dP > 0.0f))
        return 1.0f;
    const double tau = 1.0 - static_cast<double>(dP) / P;
    if (!(kappa > 1.0f) || !(tau > 0.0)) {
        // kappa = 1 divides by kappa - 1; tau <= 0 has no root
        status |= kAga3StatusExpansion;
        return 1.0f;
    }
    // With beta4 = 0, k = 1.4 and dP/P = 0.1, tau is 0.9, t2k about 0.860 and v about 0.893, so
    // the root is about 0.945.
    const double k = kappa, b4 = beta4;
    const double t2k = std::pow(tau, 2.0 / k);
    const double v = (k * t2k / (k - 1.0)) * ((1.0 - b4) / (1.0 - b4 * t2k)) *
                     ((1.0 - std::pow(tau, (k - 1.0) / k)) / (1.0 - tau));
    const float Y = v > 0.0 ? Narrow(std::sqrt(v)) : 1.0f;
    return Y < kNozzleYMax ? Y : kNozzleYMax;
}

// Multiplying the result by a mass flow in kg/s gives the pipe Reynolds number. A zero result
// makes IterateNozzleCoefficient return its starting coefficient with no passes.
double ReynoldsFactor(double pipeMm, double viscosityCp)
{
    const double den = pipeMm * viscosityCp;
    return den > 0.0 ? kReynoldsPerMassFlow / den : 0.0;
}

// Re must be positive. At beta 0.5 the term subtracted is about 0.0046 for Re = 1e6 and 0.046 for
// Re = 1e4, so low flow pulls the coefficient down quickly.
float NozzleCoefficientAt(float beta, double Re)
{
    return Narrow(kNozzleCInf - 0.00653 * std::sqrt(1e6 * beta / Re));
}

// Fixed-point iteration: K is the mass flow in kg/s for a coefficient of 1, so each new C gives a
// new Re = K * C * R, which in turn gives the next C.
NozzleIteration IterateNozzleCoefficient(float beta, double K, double R)
{
    NozzleIteration r{kNozzleStartC, 0.0f, 0, false};
    double Re = K * r.C * R;
    if (!(Re > 0.0) || !std::isfinite(Re))
        return r;  // no flow: no Reynolds number to iterate on
    float previous = 0.0f;
    bool first = true;
    // The tolerance is an absolute change in C between passes. The first flag forces one pass
    // before any comparison.
    while (first || std::fabs(r.C - previous) > kTolerance) {
        // Tested before a pass starts, so the limit is never exceeded and the last computed C is
        // kept.
        if (r.passes >= kNozzleMaxPasses) {
            r.overrun = true;
            break;
        }
        first = false;
        previous = r.C;
        r.C = NozzleCoefficientAt(beta, Re);
        Re = K * r.C * R;
        ++r.passes;
        if (!(Re > 0.0) || !std::isfinite(Re)) {
            // a coefficient driven to zero or below: the iteration ran away
            r.overrun = true;
            break;
        }
    }
    r.Re = Narrow(Re);
    return r;
}

// Product of a dilute-gas term mu0, depending on temperature alone, and an exponential density
// correction that becomes 1 at zero density. The factor 0.001 turns micropascal seconds into cP.
// There is no range check here, so the caller tests temperature, pressure and density first.
double WaterViscosity(double tK, double rhoKgM3)
{
    const double Tr = tK / 647.27;
    const double rhor = rhoKgM3 / 317.763;
    const double mu0 =
        std::sqrt(Tr) / (0.0181583 + 0.0177624 / Tr + 0.0105287 / (Tr * Tr) - 0.0036744 / (Tr * Tr * Tr));
    const double x = 1.0 / Tr - 1.0, y = rhor - 1.0;
    double S = 0.0, xi = 1.0;
    for (const auto& row : kViscosityH) {
        double yj = 1.0;
        for (double h : row) {
            S += h * xi * yj;
            yj *= y;
        }
        xi *= x;
    }
    return 0.001 * mu0 * std::exp(rhor * S);
}

// Returns lb/ft3. With useFixed the table is not consulted and no status can be raised. If the
// table fails without fixedOnFailure, the result is whatever SteamDensity left in rho, which
// starts at 0.
double LiquidDensity(double tF, double pPsia, bool useFixed, bool fixedOnFailure, double fixedLbFt3,
                     uint32_t& status)
{
    if (useFixed)
        return fixedLbFt3;
    double rho = 0.0;
    if (SteamDensity(tF, pPsia, rho) != 0) {
        status |= kAga3StatusCdOverrun;
        if (fixedOnFailure)
            rho = fixedLbFt3;
    }
    return rho;
}

uint32_t CalcFlowRate(Aga3CalcBlock& b, const SuNozzleCalcSettings& s, const suaga3::SuAga3CalcUnits& u,
                      aga3::Aga3CalcContext& ctx, SuNozzleCalcOutputs* out)
{
    TubeCalcErrorSink& sink = ctx.sink;
    const suaga3::SuAga3CalcSettings& c = s.base;
    const bool liquid = s.fluid == kFluidLiquid;
    // Falling back to 1 keeps the divisions by this factor here and in the outputs finite.
    const double densityToKgM3 = u.densityToKgM3 > 0.0 ? u.densityToKgM3 : 1.0;
    const double lbFt3ToDensity = kLbFt3ToKgM3 / densityToKgM3;
    const double fixedLbFt3 = s.fixedLiquidDensity * densityToKgM3 / kLbFt3ToKgM3;
    const double pbBar = c.basePress * StaticToBar(u);
    b.unitCode = suaga3::kSiUnitCode;

    // Base and flowing conditions: the steam table's for water, the gas's
    // for a gas (its flowing density carried from the base by Zb / Zf).
    flowcalc::GasConditions gas;
    if (liquid) {
        // Base density depends on base temperature and pressure alone, so it stays in the block
        // until either flag asks for it again. Whoever changes those settings must set a flag.
        if (b.recalc[0] || b.recalc[1]) {
            b.Zb = 1.0f;
            b.status &= ~static_cast<uint32_t>(kAga3StatusNx19Fallback | kAga3StatusBaseZ);
            uint32_t ignored = 0;
            const double rho = LiquidDensity(u.tempToF(c.baseTemp), pbBar * kPsiaPerBar, false, false, 0.0, ignored);
            b.baseDensity = Narrow(rho * lbFt3ToDensity);
            b.recalc[0] = b.recalc[1] = 0;
        }
        b.Zf = b.Fpv = 1.0f;
    } else {
        gas = suaga3::CalcGasConditions(b, c, u, ctx, flowcalc::FlowDensityRule::Always);
    }
    const suaga3::GeometrySi geo = suaga3::CalcGeometry(b, c, u, ctx);

    // Expansion factor, dP in the static-pressure unit
    uint32_t status = 0;
    // The expansibility functions take dP / P, so dP is brought to the unit of b.P first.
    const float dpStatic = Narrow(b.dP * u.dpToStatic);
    const bool expansion = (b.options08 & kAga3Opt08Expansion) != 0;
    b.Y = 1.0f;
    if (b.method == 2) {
        if (!liquid) {
            if (!expansion)
                status |= kAga3StatusExpansion;
            else if (b.P > 0.0f)
                b.Y = NozzleExpansibility(b.beta4, b.P, dpStatic, b.k, status);
        }
    } else if (expansion) {
        // P <= 0, kappa <= 0 or no downstream pressure: 1 with status 0x04
        b.Y = iso5167::Expansibility(b.beta4, b.beta4 * b.beta4, b.P, dpStatic, b.k, status, sink);
    }

    // Densities and extension
    const double tK = ToKelvin(u, b.Tf);
    const double pBar = b.P * StaticToBar(u);
    const float dpMbar = Narrow(b.dP * u.dpToMbar);
    double rhoB = 0.0, rhoF = 0.0;
    if (liquid) {
        const double rho = LiquidDensity(u.tempToF(b.Tf), pBar * kPsiaPerBar, s.useFixedDensity != 0,
                                         s.fixedOnTableFailure != 0, fixedLbFt3, status);
        rhoB = b.baseDensity * densityToKgM3;
        rhoF = rho * kLbFt3ToKgM3;
        b.FIp = aga3::CalcFipFromDensity(Narrow(rhoF), dpMbar);
    } else {
        rhoB = gas.baseDensity;
        b.FIp = aga3::CalcFip(TubeUnitRowFor(suaga3::kSiUnitCode), status, b.extension, b.sqrtRelDensity, c.zAir,
                              (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, sink);
        rhoF = gas.flowingDensity;
    }

    // Viscosity and Reynolds factor
    double muCp = b.viscosity * u.viscosityToCp;
    if (liquid && s.waterViscosity) {
        // Outside the formulation's range, or without a positive density, viscosity falls back to
        // 1 cP and the status bit is raised.
        if (pBar > 0.0 && pBar < kViscosityMaxBar && tK > 0.0 && tK < kViscosityMaxK && rhoF > 0.0) {
            muCp = WaterViscosity(tK, rhoF);
        } else {
            muCp = 1.0;
            status |= kAga3StatusCdOverrun;
        }
        b.viscosity = u.viscosityToCp > 0.0 ? Narrow(muCp / u.viscosityToCp) : Narrow(muCp);
    }
    const double R = ReynoldsFactor(geo.DMm, muCp);

    // Discharge coefficient
    const bool flowing = s.fluid == kFluidGas || s.fluid == kFluidLiquid;
    // Y and FIp do not depend on C, so mass flow is linear in C and the loops below need only this
    // one product. A fluid code that is neither gas nor liquid gives zero flow.
    const double qmPerC = flowing ? static_cast<double>(kFlowConstant) * kQuarterPi * b.Ev * b.d2 * b.Y * b.FIp : 0.0;
    float pipeRe = 0.0f;
    uint32_t passes = 0;
    bool settled = false;
    if ((b.options07 & kAga3Opt07CdIteration) && b.method == 2) {
        b.Fl = aga3::CalcFi(status, b.Y, Narrow(muCp), b.FIcPerViscosity, b.FIp, sink);
        const NozzleIteration r = IterateNozzleCoefficient(b.beta, qmPerC / 3600.0, R);
        b.Cd = r.C;
        pipeRe = r.Re;
        passes = r.passes;
        settled = true;
        if (r.overrun)
            status |= kAga3StatusCdOverrun;
    } else if ((b.options07 & kAga3Opt07CdIteration) && b.method == 10) {
        const iso5167::IterationResult r =
            iso5167::IterateDischargeCoefficient(b.cd, b.beta, Narrow(qmPerC / 3600.0), Narrow(R), c.fixedReynolds);
        b.Cd = r.C;
        pipeRe = r.Re;
        passes = r.passes;
        settled = true;
        if (r.overrun)
            status |= kAga3StatusCdOverrun;
    } else {
        b.Cd = c.fixedCd;
    }
    b.cdPasses = passes;

    // Mass flow
    b.qm = Narrow(qmPerC * b.Cd);
    if (b.options07 & kAga3Opt07FlowMultiplier)
        b.qm *= c.flowMultiplier;
    b.Fw = 1.0f;
    if (!liquid && (b.options08 & kAga3Opt08WaterVapour)) {
        float psia = Narrow(b.P * u.staticToPsia);
        float basePsia = Narrow(c.basePress * u.staticToPsia);
        if (!(psia > 0.0f))
            psia = kWaterFallbackPsia;
        if (!(basePsia > 0.0f))
            basePsia = kWaterFallbackPsia;
        const float W = b.waterEntered ? b.gas.waterContent : aga3::CalcWaterContent(psia, Narrow(u.tempToF(b.Tf)));
        b.Fw = aga3::CalcFw(W, basePsia, Narrow(b.gas.waterReference * u.waterToLbmMMscf));
        b.qm *= b.Fw;
    }
    // With a fixed coefficient, Re comes from the final mass flow, including the flow multiplier
    // and Fw. An iterated Re was taken before those two factors.
    if (!settled)
        pipeRe = Narrow(R * b.qm / 3600.0);

    // Volume at the chosen density; none rather than an infinite one
    const double rhoV = s.volumeAtBase ? rhoB : rhoF;
    // For example, 1000 kg/h at 0.8 kg/m3 gives 1250 m3/h. A zero, negative or NaN density, or a
    // non-finite mass flow, gives zero volume and a status bit.
    if (rhoV > 0.0 && std::isfinite(b.qm)) {
        b.Qb = Narrow(b.qm / rhoV);
    } else {
        b.Qb = 0.0f;
        status |= kAga3StatusBaseVolume;
    }
    b.status |= status;
    if (out != nullptr) {
        out->flowingDensity = Narrow(rhoF / densityToKgM3);
        out->pipeReynolds = pipeRe;
        out->passes = passes;
        out->speedOfSound = gas.speedOfSound;
    }
    return b.status;
}

}  // namespace sunozzle
