/*
 * Finds the compressibility of natural gas from a few bulk properties instead of a full analysis,
 * and from it the supercompressibility factor sqrt(Zb/Zf). One of the two base calculations must
 * run first: it fits the hydrocarbon fraction and heating value to the given density and stores
 * them with Zb in the shared state. CalcGrossFpv then re-evaluates the virial coefficients at
 * flowing temperature, solves for density and combines Zf with the stored Zb. The free functions
 * at the end turn the returned status into calculation error codes.
 */
#include "tubeApp/gasProps/Aga8Gross.h"

#include <cmath>

#include "tubeApp/gasProps/Sgerg88.h"

namespace {

constexpr double kR = 0.00831451;      // MPa dm3/(mol K)
constexpr double kT0 = 273.15;
constexpr double kP0 = 0.101325;       // MPa
constexpr double kVm0 = 22.414097;     // dm3/mol at T0, P0
constexpr double kRhoAir = 1.292923;   // kg/m3 at T0, P0
constexpr double kMN2 = 28.0135, kMCO2 = 44.01;

// Inverts the linear relation M = table[64] + table[65] * H, so the solvers can move between
// hydrocarbon molar mass and heating value.
double HeatingValueForMass(double M) { return (M - kSgergDefaultTable[64]) / kSgergDefaultTable[65]; }

// Evaluates B for a trial heating value without touching the B, C and H held in the state, which
// lets the iterations call it freely; C is computed as well and dropped.
double MixtureB(const GrossMethodState& s, double T, double H)
{
    const double x[5] = {s.xCH, s.xN2, s.xCO2, s.xH2, s.xCO};
    double B = 0.0, C = 0.0;
    SgergVirial(kSgergDefaultTable, T, H, x, B, C);
    return B;
}

// 60 F gives (60 + 459.67) / 1.8 = 288.71 K.
double ToKelvin(float f) { return (f + 459.67) / 1.8; }
double ToMPa(float psia) { return psia * 0.006894757; }

} // namespace

// Needs the fractions and state.H from a base calculation. It overwrites B and C, so they belong
// to whichever temperature was evaluated last.
void CAga8Gross::VirialAt(float T)
{
    const double x[5] = {state.xCH, state.xN2, state.xCO2, state.xH2, state.xCO};
    double B = 0.0, C = 0.0;
    SgergVirial(kSgergDefaultTable, T, state.H, x, B, C);
    state.B = static_cast<float>(B);
    state.C = static_cast<float>(C);
}

int CAga8Gross::InitGrossComposition(float* zbOut, float relDensity, float co2Percent, float n2Percent,
                                     float baseTempF, float basePressPsia)
{
    GrossMethodState& s = state;
    // Set before any work so that each failing return leaves a neutral factor of 1 with the
    // caller.
    if (zbOut)
        *zbOut = 1.0f;
    s.xCO2 = co2Percent / 100.0f;
    s.xN2 = n2Percent / 100.0f;
    s.xCH = 1.0f - s.xN2 - s.xCO2;
    s.xH2 = s.xCO = 0.0f;
    s.T = static_cast<float>(ToKelvin(baseTempF));
    s.P = static_cast<float>(ToMPa(basePressPsia));
    // Moves the relative density from base temperature to the 273.15 K reference. At 60 F the
    // factor is 1 + 15.556 * 2.1113e-5 = 1.000328.
    s.correctedDensity = relDensity * (1.0f + (s.T - 273.15f) * 2.1113e-5f);
    s.massInerts = 44.01f * s.xCO2 + 28.0135f * s.xN2;

    // Hydrocarbon molar mass from the density at the reference state, where the
    // molar volume depends on the hydrocarbon through B.
    double M = 17.0;
    // Larger than any realistic first change, so the divergence test below cannot stop the first
    // pass.
    double lastChange = 1e30;
    bool converged = false;
    // The fraction is tested here because the mass balance divides by it; a gas made up wholly of
    // inerts skips the loop and ends in the failure branch.
    for (int it = 0; it < 101 && s.xCH > 0.0f; ++it) {
        const double H = HeatingValueForMass(M);
        const double B = MixtureB(s, kT0, H);
        // Molar volume times density is the mass of one mole; removing the inerts and dividing by
        // xCH leaves the hydrocarbon molar mass. With density 0.6, no inerts and B near 0 this
        // gives 22.414 * 1.292923 * 0.6 = 17.39.
        const double Mn = ((B + kVm0) * kRhoAir * s.correctedDensity - s.massInerts) / s.xCH;
        const double change = std::fabs(Mn - M);
        if (!std::isfinite(Mn))
            break;
        M = Mn;
        if (change <= 5e-7) {
            converged = true;
            break;
        }
        // A change that no longer shrinks means the fixed-point iteration is not contracting, so
        // it ends as not converged.
        if (change >= lastChange)
            break;
        lastChange = change;
    }
    if (!converged || s.xCH <= 0.0f) {
        s.Zb = 1.0f;
        return 1;
    }
    s.H = static_cast<float>(HeatingValueForMass(M));
    VirialAt(s.T);
    // Virial series cut after B and written in pressure, which suits the low base pressure. It
    // stays in the state because T, P, B and C are overwritten by the flowing calculation.
    s.Zb = static_cast<float>(1.0 + s.B * s.P / (kR * s.T));
    if (zbOut)
        *zbOut = s.Zb;
    return 0;
}

int CAga8Gross::CalcGrossCharacterizationFpv(TubeCalcErrorSink& sink, float* zbOut, float relDensity,
                                             float co2Percent, float heatingValueBtu, float baseTempF,
                                             float basePressPsia)
{
    GrossMethodState& s = state;
    if (zbOut)
        *zbOut = 1.0f;
    // Unlike InitGrossComposition, nitrogen is not an input here: the heating value takes its
    // place and xN2 comes out as the remainder.
    s.T = static_cast<float>(ToKelvin(baseTempF));
    s.P = static_cast<float>(ToMPa(basePressPsia));
    s.xCO2 = co2Percent / 100.0f;
    s.xCH = s.xN2 = s.xH2 = s.xCO = 0.0f;
    s.correctedDensity = relDensity * (1.0f + (s.T - 273.15f) * 2.1113e-5f);
    // BTU/ft3 to MJ/m3, then to the reference basis
    const double hv = heatingValueBtu * 1.055056 / 28.316847;
    const double T = s.T, P = s.P;
    // Second virial coefficient of air at base temperature, needed for the real-gas density of air
    // below.
    const double bAir = -0.12527 + 0.000591 * T - 6.62e-7 * T * T;
    // Scales the heating value per volume by the ratio of gas density at reference to gas density
    // at base, then corrects for the base temperature's distance from 298.15 K. 1000 BTU/ft3
    // enters as about 37.26 MJ/m3.
    s.heatingValueRef = static_cast<float>(hv * 1.2929215 * s.correctedDensity /
                                           (28.96256 / (bAir + kR * T / P) * relDensity) *
                                           (1.0 + (T - 298.15) * 0.0001027));
    // Both unknowns (hydrocarbon fraction and its heating value) from the heating
    // value and the density at the reference state.
    double z = 1.0, lastChange = 1e30, H = 900.0;
    bool converged = false;
    const double rho = s.correctedDensity * kRhoAir;
    for (int it = 0; it < 101; ++it) {
        // Molar volume at the reference state; the first pass with z = 1 gives 22.414 dm3/mol.
        const double vm = z * kR * kT0 / kP0;
        const double hm = s.heatingValueRef * vm;        // kJ/mol of the mixture
        // mass balance: rho vm = xCH M(H) + xN2 MN2 + xCO2 MCO2 with xCH H = hm
        // and xN2 = 1 - xCH - xCO2, solved for H
        const double a = rho * vm - (1.0 - s.xCO2) * kMN2 - s.xCO2 * kMCO2;
        // xCH (M0 + M1 H - MN2) = a, xCH = hm / H  ->  hm (M0 - MN2) / H + hm M1 = a
        const double denom = a - hm * kSgergDefaultTable[65];
        // Written as a negated comparison so that a NaN, for instance from a relative density of
        // zero, also leaves the loop.
        if (!(std::fabs(denom) > 0.0))
            break;
        H = hm * (kSgergDefaultTable[64] - kMN2) / denom;
        s.xCH = static_cast<float>(hm / H);
        s.xN2 = 1.0f - s.xCH - s.xCO2;
        // The new composition and heating value give a new B and hence a new z, which feeds the
        // molar volume of the next pass.
        const double B = MixtureB(s, kT0, H);
        const double zn = 1.0 + B * kP0 / (kR * kT0);
        const double change = std::fabs(z / zn - 1.0);
        z = zn;
        if (!std::isfinite(change))
            break;
        if (change <= 5e-6) {
            converged = true;
            break;
        }
        if (change >= lastChange)
            break;
        lastChange = change;
    }
    // The negated test also rejects a NaN fraction. The error is reported here directly, besides
    // the returned 1.
    if (!converged || !(s.xCH > 0.0f)) {
        sink.SetCalcError(kCalcErrGrossMethod1NoConvergence);
        s.Zb = 1.0f;
        return 1;
    }
    s.H = static_cast<float>(H);
    VirialAt(s.T);
    s.Zb = static_cast<float>(1.0 + s.B * s.P / (kR * s.T));
    if (zbOut)
        *zbOut = s.Zb;
    return 0;
}

float CAga8Gross::CalcGrossFpv(float* zfOut, int& status, float flowTempF, float flowPressPsia)
{
    GrossMethodState& s = state;
    s.T = static_cast<float>(ToKelvin(flowTempF));
    s.P = static_cast<float>(ToMPa(flowPressPsia));
    VirialAt(s.T);
    status = 0;
    const double RT = kR * s.T, B = s.B, C = s.C, P = s.P;
    // Pressure residual of the virial equation in molar density r (mol/dm3); its root is the
    // flowing density, and at r = 0 it equals -P.
    auto f = [&](double r) { return RT * r * (1.0 + B * r + C * r * r) - P; };
    double r1 = 0.0, f1 = f(r1);
    double rho = 0.0;
    if (std::fabs(f1) > 1e-6) {
        double r2 = 8.0, f2 = f(r2);
        // The search interval is 0 to 8 mol/dm3. Equal signs at both ends mean no bracketed root,
        // so status becomes 1 and rho stays 0.
        if (std::fabs(f2) <= 1e-6) {
            rho = r2;
        } else if (f1 * f2 >= 0.0) {
            status = 1;
        } else {
            bool done = false;
            for (int it = 0; it < 100; ++it) {
                // false position, every sixth pass bisection
                const double c = (it % 6 == 5) ? 0.5 * (r1 + r2) : r1 - f1 * (r2 - r1) / (f2 - f1);
                const double fc = f(c);
                rho = c;
                if (std::fabs(fc) <= 1e-6) {
                    done = true;
                    break;
                }
                // Replaces the end whose residual has the same sign as the new point, so the root
                // stays between r1 and r2.
                if (fc * f1 > 0.0) {
                    r1 = c;
                    f1 = fc;
                } else {
                    r2 = c;
                    f2 = fc;
                }
            }
            if (!done)
                status = 2;
        }
    }
    if (status == 2)
        return 1.0f;
    // Catches the unbracketed case as well as a pressure so close to zero that the solver was
    // skipped with rho = 0.
    if (rho < 1e-5) {
        status = 1;
        return 1.0f;
    }
    s.Zf = static_cast<float>(1.0 + B * rho + C * rho * rho);
    if (s.Zf < 1e-5f) {
        status = 2;
        return 1.0f;
    }
    if (zfOut)
        *zfOut = s.Zf;
    // Zb comes from the preceding base calculation. With Zb = 0.998 and Zf = 0.9 the result is
    // sqrt(1.1089) = 1.053.
    return static_cast<float>(std::sqrt(static_cast<double>(s.Zb) / s.Zf));
}

// Raises the general codes for a nonzero status, then one that tells the cause; status itself is
// left unchanged.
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

// Only an odd status adds the pressure range code, so status 2 raises the general code alone.
// Status is cleared afterwards, so a caller that needs it must read it before this call.
void SetGrossFlowingErrors(TubeCalcErrorSink& sink, int& status)
{
    if (status == 0)
        return;
    sink.SetCalcError(kCalcErrCompressibility);
    if (status & 1)
        sink.SetCalcError(kCalcErrGrossPressureRange);
    status = 0;
}
