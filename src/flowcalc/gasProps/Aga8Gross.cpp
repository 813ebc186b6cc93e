#include "flowcalc/gasProps/Aga8Gross.h"

#include <cmath>

#include "flowcalc/gasProps/Sgerg88.h"
#include "qxCommon/UnitConstants.h"

namespace {

constexpr double kR = 0.00831451;      // MPa dm3/(mol K)
constexpr double kT0 = kKelvinOffset;
constexpr double kP0 = 0.101325;       // MPa
constexpr double kVm0 = 22.414097;     // dm3/mol at T0, P0
constexpr double kRhoAir = 1.292923;   // kg/m3 at T0, P0
constexpr double kMN2 = 28.0135, kMCO2 = 44.01;
constexpr double kHH2 = 285.83, kHCO = 282.98;   // kJ/mol

const double* Table() { return kSgergDefaultTable; }
double HydrocarbonHeatingValue(double M) { return (M - Table()[64]) / Table()[65]; }
// The equivalent hydrocarbon's second virial coefficient at 273.15 K from its molar mass.
double HydrocarbonParameter(double M) { return 0.0838137 - 0.00851644 * M; }

void Fractions(const GrossMethodState& s, double x[5])
{
    x[0] = s.xCH;
    x[1] = s.xN2;
    x[2] = s.xCO2;
    x[3] = s.xH2;
    x[4] = s.xCO;
}

// Mixture B at 273.15 K with the hydrocarbon's pair terms from y.
double MixtureBAtT0(const GrossMethodState& s, double y, bool& ok)
{
    double x[5], B = 0.0;
    Fractions(s, x);
    ok = SgergMixtureB(Table(), kT0, y, x, B) == 0;
    return B;
}

double ToMPa(float psia) { return psia * kMPaPerPsi; }

} // namespace

bool CAga8Gross::VirialAt(float T)
{
    double x[5], B = 0.0, C = 0.0;
    Fractions(state, x);
    const bool ok = SgergVirial(Table(), T, state.H, x, B, C) == 0;
    state.B = static_cast<float>(B);
    state.C = static_cast<float>(C);
    return ok && std::isfinite(state.B) && std::isfinite(state.C);
}

// Iterates the hydrocarbon parameter y against the molar mass that the
// density at 273.15 K and 1.01325 bar gives. 0 converged, 1 not.
int CAga8Gross::SolveGrossHydrocarbon()
{
    GrossMethodState& s = state;
    double y = -0.065, previous = 1.0, change = 1.0, M = 0.0;
    for (int it = 0; it < 101; ++it) {
        bool ok = false;
        const double B = MixtureBAtT0(s, y, ok);
        M = ((B + kVm0) * kRhoAir * s.correctedDensity - s.massInerts) / s.xCH;
        if (!ok || !std::isfinite(M)) {
            change = 1.0;
            break;
        }
        const double yn = HydrocarbonParameter(M);
        change = std::fabs(yn - y);
        if (change <= 5e-7 || change >= previous) {
            y = yn;
            break;
        }
        previous = change;
        y = yn;
    }
    if (change > 5e-7)
        return 1;
    s.y = static_cast<float>(y);
    s.H = static_cast<float>(HydrocarbonHeatingValue(M));
    return 0;
}

int CAga8Gross::InitGrossComposition(float* zbOut, float relDensity, float co2Percent, float n2Percent,
                                     float baseTempF, float basePressPsia)
{
    GrossMethodState& s = state;
    if (zbOut)
        *zbOut = 1.0f;
    s.xCO2 = co2Percent / 100.0f;
    s.xN2 = n2Percent / 100.0f;
    s.xCH = 1.0f - s.xN2 - s.xCO2;
    s.xH2 = s.xCO = 0.0f;
    s.T = static_cast<float>(FahrenheitToKelvin(baseTempF));
    s.P = static_cast<float>(ToMPa(basePressPsia));
    s.correctedDensity = relDensity * (1.0f + (s.T - kKelvinOffsetF) * 2.1113e-5f);
    s.massInerts = 44.01f * s.xCO2 + 28.0135f * s.xN2;
    return FinishBase(SolveGrossHydrocarbon() == 0, zbOut);
}

// Zb of the base state from the solved characterisation (0), or 1 with Zb 1
// when it did not solve.
int CAga8Gross::FinishBase(bool solved, float* zbOut)
{
    GrossMethodState& s = state;
    if (!solved || !VirialAt(s.T)) {
        s.Zb = 1.0f;
        return 1;
    }
    s.Zb = static_cast<float>(1.0 + s.B * s.P / (kR * s.T));
    if (zbOut)
        *zbOut = s.Zb;
    return 0;
}

// Method 1: the hydrocarbon fraction and heating value from the heating value
// and the density at 273.15 K, with the compressibility there iterated.
int CAga8Gross::SolveGrossMethod1(TubeCalcErrorSink& sink)
{
    GrossMethodState& s = state;
    const double rho = s.correctedDensity * kRhoAir;
    double z = 1.0, previous = 1.0, change = 1.0, H = 0.0;
    bool ok = true;
    for (int it = 0; it < 101; ++it) {
        const double vm = z * kR * kT0 / kP0;
        const double hm = s.heatingValueRef * vm;   // kJ/mol of the mixture
        // heat: xCH H = hm - xH2 HH2 - xCO HCO; mass: xCH M(H) + xN2 MN2 + ... = rho vm,
        // with M(H) = M0 + M1 H and xN2 = 1 - xCH - xCO2 - xH2 - xCO
        const double hch = hm - s.xH2 * kHH2 - s.xCO * kHCO;
        const double rest = rho * vm - hch * Table()[65] - (1.0 - s.xCO2 - s.xH2 - s.xCO) * kMN2 -
                            s.xCO2 * kMCO2 - s.xH2 * Table()[68] - s.xCO * Table()[69];
        const double xch = rest / (Table()[64] - kMN2);
        H = hch / xch;
        s.xCH = static_cast<float>(xch);
        s.xN2 = 1.0f - s.xCH - s.xCO2 - s.xH2 - s.xCO;
        // the hydrocarbon's own B at 273.15 K (the linear relation in its molar
        // mass is method 2's, and would cost method 1 5e-6 in density)
        const double y = SgergHydrocarbonB(Table(), kT0, H);
        const double B = MixtureBAtT0(s, y, ok);
        const double zn = 1.0 + B * kP0 / (kR * kT0);
        change = std::fabs(z / zn - 1.0);
        if (!ok || !std::isfinite(change)) {
            change = 1.0;
            break;
        }
        z = zn;
        s.y = static_cast<float>(y);
        if (change <= 5e-6 || change >= previous)
            break;
        previous = change;
    }
    if (change > 5e-6 || !(s.xCH > 0.0f)) {
        sink.SetCalcError(kCalcErrGrossMethod1NoConvergence);
        return 1;
    }
    s.H = static_cast<float>(H);
    return 0;
}

int CAga8Gross::CalcGrossCharacterizationFpv(TubeCalcErrorSink& sink, float* zbOut, float relDensity,
                                             float co2Percent, float heatingValueBtu, float baseTempF,
                                             float basePressPsia)
{
    GrossMethodState& s = state;
    if (zbOut)
        *zbOut = 1.0f;
    s.T = static_cast<float>(FahrenheitToKelvin(baseTempF));
    s.P = static_cast<float>(ToMPa(basePressPsia));
    s.xCO2 = co2Percent / 100.0f;
    s.xCH = s.xN2 = s.xH2 = s.xCO = 0.0f;
    s.correctedDensity = relDensity * (1.0f + (s.T - kKelvinOffsetF) * 2.1113e-5f);
    // BTU/ft3 to MJ/m3, then to the method's reference basis
    const double hv = heatingValueBtu * 1.055056 / 28.316847;
    const double T = s.T, P = s.P;
    const double bAir = -0.12527 + 0.000591 * T - 6.62e-7 * T * T;
    s.heatingValueRef = static_cast<float>(hv * 1.2929215 * s.correctedDensity /
                                           (28.96256 / (bAir + kR * T / P) * relDensity) *
                                           (1.0 + (T - 298.15) * 0.0001027));
    return FinishBase(SolveGrossMethod1(sink) == 0, zbOut);
}

// Density (mol/dm3) on the gas branch of P = R T rho (1 + B rho + C rho^2):
// 0 with status 1 when the branch holds none, status 2 when the search does
// not settle within 100 passes.
double CAga8Gross::SolveGrossDensity(int& status) const
{
    const double RT = kR * state.T, B = state.B, C = state.C, P = state.P;
    if (!(RT > 0.0) || !(P > 1e-6) || !std::isfinite(P)) {
        status = 1;
        return 0.0;
    }
    // The gas branch ends where dP/drho first vanishes (there is a liquid-like
    // root beyond it), and where C rho^2 reaches 1 the last term of the
    // truncated series outweighs the first: no gas the method describes lies
    // beyond either.
    double hi = HUGE_VAL;
    const double disc = B * B - 3.0 * C;
    if (disc >= 0.0 && std::sqrt(disc) - B > 0.0)
        hi = 1.0 / (std::sqrt(disc) - B);
    if (C > 0.0)
        hi = std::fmin(hi, 1.0 / std::sqrt(C));
    if (hi == HUGE_VAL)
        hi = P / RT;   // C = 0 and B >= 0: Z >= 1
    auto f = [&](double r) { return RT * r * (1.0 + B * r + C * r * r) - P; };
    const double fhi = f(hi);
    if (fhi < 0.0) {
        status = 1;
        return 0.0;
    }
    if (fhi == 0.0)
        return hi;
    // f rises monotonically on (0, hi): Newton from the ideal-gas density,
    // kept inside the bracket by bisection
    double lo = 0.0, r = P / RT;
    if (!(r < hi))
        r = 0.5 * hi;
    for (int pass = 0; pass < 100; ++pass) {
        const double fr = f(r);
        if (fr == 0.0)
            return r;
        if (fr < 0.0)
            lo = r;
        else
            hi = r;
        double next = r - fr / (RT * (1.0 + r * (2.0 * B + 3.0 * C * r)));
        if (!(next > lo && next < hi))
            next = 0.5 * (lo + hi);
        if (std::fabs(next - r) <= 1e-12 * next)
            return next;
        r = next;
    }
    status = 2;
    return r;
}

float CAga8Gross::CalcGrossFpv(float* zfOut, int& status, float flowTempF, float flowPressPsia)
{
    GrossMethodState& s = state;
    s.T = static_cast<float>(FahrenheitToKelvin(flowTempF));
    s.P = static_cast<float>(ToMPa(flowPressPsia));
    status = 0;
    if (!VirialAt(s.T)) {
        status = 1;
        return 1.0f;
    }
    const double rho = SolveGrossDensity(status);
    if (rho < 1e-5) {
        status = 1;
        return 1.0f;
    }
    if (status == 2)
        return 1.0f;
    s.Zf = static_cast<float>(1.0 + s.B * rho + s.C * rho * rho);
    if (s.Zf < 1e-5f) {
        status = 2;
        return 1.0f;
    }
    if (zfOut)
        *zfOut = s.Zf;
    return static_cast<float>(std::sqrt(static_cast<double>(s.Zb) / s.Zf));
}

void SetGrossBaseErrors(TubeCalcErrorSink& sink, int& status)
{
    if (status == 0)
        return;
    sink.SetCalcError(kCalcErrCompressibility);
    sink.SetCalcError(kCalcErrPrecalc);
    sink.SetCalcError(kCalcErrGrossNoConvergenceZb);
    if (status == 1)
        sink.SetCalcError(kCalcErrGrossNegativeDensity);
    else if (status == 2)
        sink.SetCalcError(kCalcErrGrossMaxDensity);
    else if (status == 3)
        sink.SetCalcError(kCalcErrGrossNoConvergence);
}

void SetGrossCharacterizationErrors(TubeCalcErrorSink& sink, int& status)
{
    if (status == 0)
        return;
    sink.SetCalcError(kCalcErrCompressibility);
    sink.SetCalcError(kCalcErrPrecalc);
    sink.SetCalcError(kCalcErrGrossNoConvergenceZb);
    sink.SetCalcError(kCalcErrGrossMethod1NoConvergence);
}

void SetGrossFlowingErrors(TubeCalcErrorSink& sink, int& status)
{
    if (status == 0)
        return;
    sink.SetCalcError(kCalcErrCompressibility);
    if (status & 1)
        sink.SetCalcError(kCalcErrGrossPressureRange);
    status = 0;
}
