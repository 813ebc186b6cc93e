/*
 * Turns gas analysis, pressure and temperature into the NX-19 supercompressibility factor and into
 * base and flowing densities. The adjustment factors fp and ft come first; they scale pressure and
 * temperature into the reduced pair (tau, pi), whose region picks the formula for E, and E enters
 * a cubic equation solved in closed form for 1/Z. The density functions are separate from that
 * path and take compressibilities as arguments. Nothing is stored between calls: failures travel
 * in status words or flags, and calculation errors go to the sink.
 */
#include "flowcalc/gasProps/Nx19.h"
#include "qxCommon/UnitConstants.h"

#include <cmath>

namespace {

// Rounds before the divisor is tested and used, so the threshold check and the division see the
// same single-precision value.
float Divisor(double v) { return static_cast<float>(v); }

float PressureScale(int unitCode)
{
    // The scale multiplies the pressure in the density formulas so that it fits the gas constant
    // of the unit row.
    if (unitCode == 2)
        return 0.01f;
    if (unitCode == 3)
        return 1000.0f;
    return 1.0f;
}

// E of region 1 (tau >= 1.09).
double E1(double tau, double pi)
{
    // At tau = 1.09 both a and r are 0, leaving 1 - 0.00075 pi^2.3, which is also what E2 gives
    // there, so regions 1 and 2 join without a step. Below 1.09 the square root would have no real
    // value.
    const double a = tau - 1.09;
    const double r = std::sqrt(a);
    const double s = 2.17 + 1.4 * r - pi;
    return 1.0 - 0.00075 * std::pow(pi, 2.3) * std::exp(-20.0 * a) - 0.0011 * r * pi * pi * s * s;
}

// E of region 2 (0.84 <= tau < 1.09, pi < 1.3).
double E2(double tau, double pi)
{
    // The last term vanishes at pi = 1.3 because 1.3 squared is 1.69. E34 has the factor (pi -
    // 1.3) instead, so both formulas agree on that edge.
    const double a = 1.09 - tau;
    return 1.0 - 0.00075 * std::pow(pi, 2.3) * (2.0 - std::exp(-20.0 * a)) - 1.317 * std::pow(a, 4) * pi * (1.69 - pi * pi);
}

// E of region 3 (0.88 <= tau < 1.09, 1.3 <= pi < 2); region 4 (tau < 0.88)
// adds 80 (0.88 - tau)^2 inside the last bracket, which vanishes on the
// shared edge tau = 0.88.
double E34(double tau, double pi)
{
    const double a = 1.09 - tau;
    const double poly = 200.0 * std::pow(a, 6) - 0.03249 * a + 2.0167 * a * a - 18.028 * std::pow(a, 3) +
                        42.844 * std::pow(a, 4);
    const double below = tau < 0.88 ? 80.0 * (0.88 - tau) * (0.88 - tau) : 0.0;
    return 1.0 - 0.00075 * std::pow(pi, 2.3) * (2.0 - std::exp(-20.0 * a)) +
           0.455 * poly * (pi - 1.3) * (1.69 * std::pow(2.0, 1.25) + below - pi * pi);
}

// E of region 5 (pi >= 2): the function of the region below at pi = 2 less the
// terms in (pi - 2).
double E5(double tau, double pi)
{
    // E at pi = 2 comes from E34 or E1 depending on tau, and the corrections below are all
    // multiplied by d, so E is continuous where region 5 begins.
    double e2;
    if (tau < 1.09)
        e2 = E34(tau, 2.0);
    else
        e2 = E1(tau, 2.0);
    const double d = pi - 2.0;
    const double t2 = tau * tau, t3 = t2 * tau, t4 = t3 * tau;
    const double A = 1.7172 - 2.33123 * tau - 1.56796 * t2 + 3.47644 * t3 - 1.28603 * t4;
    const double B = 0.016299 - 0.028094 * tau + 0.48782 * t2 - 0.728221 * t3 + 0.27839 * t4;
    double e = e2 - A * d - B * d * d;
    // The extra term starts from zero at tau = 1.32, so it adds no step either.
    if (tau >= 1.32)
        e -= 0.0011 * (tau - 1.32) * (tau - 1.32) * d;
    return e;
}

} // namespace

int CalcNx19AdjustFactors(int method, float& fp, float& ft, int& status, float co2Percent, float n2Percent,
                          float relDensity, float methanePercent)
{
    // An unknown method still yields usable neutral factors. On success status is not written, so
    // the caller must pass it in as 0.
    if (method < 1 || method > 3) {
        fp = ft = 1.0f;
        status = 1;
        return method;
    }
    int used = method;
    // The limits are strict: exactly 15 percent CO2 or N2, or a relative density of 0.75, already
    // selects the methane method.
    if (method == 1)
        used = (relDensity < 0.75f && co2Percent < 15.0f && n2Percent < 15.0f) ? 2 : 3;
    int flags = 0;
    const double G = relDensity;
    if (used == 2) {
        const double co2 = co2Percent, n2 = n2Percent;
        // With G = 0.6 and no CO2 or N2, dt is 99.15 + 127.14 = 226.29 and ft becomes 1; dp is
        // 156.468 and fp about 1.00001.
        const float dt = Divisor(99.15 + 211.9 * G - (co2 + 1.681 * n2));
        const float dp = Divisor(160.8 - 7.22 * G + (co2 - 0.392 * n2));
        if (dt <= 0.0001f) flags += 2;
        if (dp <= 0.0001f) flags += 1;
        if (!flags) {
            ft = static_cast<float>(226.29 / dt);
            fp = static_cast<float>(156.47 / dp);
        }
    } else {
        const double xc = co2Percent / 100.0, xn = n2Percent / 100.0, xm = methanePercent / 100.0;
        const float dt = Divisor(327.77 + 214.82 * G - 144.12 * xc - 319.52 * xn - 102.78 * xm);
        const float dp = Divisor(891.11 - 172.56 * G + 443.04 * xc - 232.23 * xn - 122.52 * xm);
        if (dt <= 0.0001f) flags += 8;
        if (dp <= 0.0001f) flags += 4;
        if (!flags) {
            ft = static_cast<float>(359.46 / dt);
            fp = static_cast<float>(671.4 / dp);
        }
    }
    // One bad divisor resets both factors, so a calculated factor is never paired with a default
    // one.
    if (flags) {
        fp = ft = 1.0f;
        status = flags;
    }
    return used;
}

int Nx19Region(double tau, double pi)
{
    // Written as a negated comparison so that a NaN pressure also gives region 0.
    if (!(pi > 0.0))
        return 0;
    if (tau < 0.84)
        tau = 0.84;
    // Tested before tau because region 5 spans all temperatures; the order of the tests below
    // matters in the same way. For example (1.0, 1.0) gives 2, (1.0, 1.5) gives 3 and (0.86, 1.5)
    // gives 4.
    if (pi >= 2.0)
        return 5;
    if (tau >= 1.09)
        return 1;
    if (pi < 1.3)
        return 2;
    return tau >= 0.88 ? 3 : 4;
}

float CalcNx19Fpv(float* zOut, int& status, float fp, float ft, float pressPsia, float tempF)
{
    // A factor below 1e-5 counts as not supplied and is replaced by 1.
    double Fp = fp < 1e-5f ? 1.0 : fp;
    double Ft = ft < 1e-5f ? 1.0 : ft;
    double tau = static_cast<float>((tempF + 460.0) * Ft / 500.0);
    // fp scales the pressure above 14.7 psi, not the absolute pressure. At 1014.7 psia and fp = 1,
    // pi is 1.0147; at 60 degF and ft = 1, tau is 520 / 500 = 1.04.
    double pi = static_cast<float>((14.7 + (pressPsia - 14.7) * Fp) / 1000.0);
    if (pi < 0.0)
        pi = 0.0;
    // Needed here as well as in Nx19Region, whose clamp acts on its own copy, because the E
    // functions and the powers below use this tau.
    if (tau < 0.84)
        tau = 0.84;
    double E;
    switch (Nx19Region(tau, pi)) {
    case 1: E = E1(tau, pi); break;
    case 2: E = E2(tau, pi); break;
    case 3:
    case 4: E = E34(tau, pi); break;
    case 5: E = E5(tau, pi); break;
    default:
        status = 2;
        return 1.0f;
    }
    // Each power is rounded to single precision before it enters a sum; removing the cast would
    // shift the last digits of the result.
    auto p = [](double v, double e) { return static_cast<double>(static_cast<float>(std::pow(v, e))); };
    const double m = 0.0330378 * p(tau, -2) - 0.0221323 * p(tau, -3) + 0.0161353 * p(tau, -5);
    const double n = (0.265827 * p(tau, -2) + 0.0457697 * p(tau, -4) - 0.133185 * p(tau, -1)) / m;
    const double B = (3.0 - m * n * n) / (9.0 * m * pi * pi);
    // With y = x - n / (3 pi), the cubic is y^3 + 3 B y + 2 b = 0. Its real root is B / D - D,
    // where D^3 = b + sqrt(b^2 + B^3); x is then 1/Z.
    const double b = (9.0 * n - 2.0 * m * n * n * n) / (54.0 * m * pi * pi * pi) - E / (2.0 * m * pi * pi);
    const double D = std::cbrt(b + std::sqrt(b * b + B * B * B));
    const double x = B / D - D + n / (3.0 * pi);
    if (zOut && x != 0.0)
        *zOut = static_cast<float>(1.0 / x);
    // The negated test also catches the NaN that a negative value under the square root produces.
    if (!(x >= 1e-10)) {
        status = 1;
        return 1.0f;
    }
    return static_cast<float>(std::sqrt(x) / (1.0 + 0.00132 / p(tau, 3.25)));
}

float CalcNx19BaseFactor(float ft, float tempF)
{
    // The squared term is the square of the divisor in CalcNx19Fpv, so for the same tau Fpv equals
    // sqrt(base factor / Z). At tau = 1.04 the result is about 0.9977. ft is used as passed and
    // must be above zero.
    const double tau = (tempF + 460.0) * ft / 500.0;
    const double f = 1.0 + 0.00132 / std::pow(tau, 3.25);
    return static_cast<float>(1.0 / (f * f));
}

float ConvertPressureToPsi(int unitCode, float pressure)
{
    if (unitCode == 0 || unitCode == 1)
        return pressure;
    if (unitCode == 2 || unitCode == 3)
        return pressure / 6.8947573f;
    return kGasBasePressurePsiaF;
}

float CalcBaseDensity(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int& flags, float baseTemp,
                      float basePress, float relDensity, float zBase)
{
    // A compressibility outside 0.9 to 1.1 is replaced and reported, and the calculation goes on
    // with the substitute.
    if (zBase < 0.9f || zBase > 1.1f) {
        zBase = 0.99959f;
        flags |= 0x840;
        sink.SetCalcError(kCalcErrBaseDensity);
        sink.SetCalcError(kCalcErrZBaseReplaced);
    }
    // The pressure is not replaced here: it stands in the numerator, so the density comes out as
    // 0.
    if (basePress == 0.0f) {
        flags |= 0x440;
        sink.SetCalcError(kCalcErrBaseDensity);
        sink.SetCalcError(kCalcErrPressureBaseZero);
    }
    const float R = row.col[kUnitGasConstant];
    const float denom = zBase * R * (baseTemp + row.col[kUnitTempOffset]);
    if (denom == 0.0f)
        return 0.0f;
    return basePress * row.col[kUnitMolarMassAir] * relDensity * PressureScale(unitCode) / denom;
}

float SelectBaseDensity(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int source, int& flags,
                        float baseTemp, float basePress, float relDensity, float zBase, float entered1,
                        float entered2)
{
    // Entered values are returned as they are, leaving flags and sink untouched; a source other
    // than 1, 2 or 4 is calculated.
    if (source == 1 || source == 4)
        return entered1;
    if (source == 2)
        return entered2;
    return CalcBaseDensity(sink, unitCode, row, flags, baseTemp, basePress, relDensity, zBase);
}

float CalcFlowingDensity(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int source,
                         bool allowCalculated, float baseTemp, float basePress, float relDensity, float zAir,
                         float zBase, float flowPress, float flowTemp, float zFlow, float entered1, float entered2,
                         float entered3)
{
    if (source == 1 || source == 4)
        return entered1;
    if (source == 2)
        return entered2;
    if (source == 3)
        return entered3;
    if (!allowCalculated)
        return 0.0f;
    // These flags stay local. They serve to add the flowing density code when the base calculation
    // had to report something.
    int flags = 0;
    const float rhoB = CalcBaseDensity(sink, unitCode, row, flags, baseTemp, basePress, relDensity, zAir);
    if (flags)
        sink.SetCalcError(kCalcErrFlowDensity);
    const float t0 = row.col[kUnitTempOffset];
    const float denom = basePress * zFlow * (flowTemp + t0);
    // zero base pressure or flowing compressibility leaves nothing to scale by
    if (denom == 0.0f)
        return 0.0f;
    // Base pressure and temperature cancel against those inside rhoB, so flowPress must be in the
    // unit of basePress. With pressures 100 and 5000, equal temperatures, zBase 0.998 and zFlow
    // 0.9, rhoB grows by 50 * 1.1089 = 55.4.
    return rhoB * flowPress * zBase * (baseTemp + t0) / denom;
}

float CalcBaseVolumePerMass(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int& flags,
                            float baseTemp, float basePress, float factor, float zBase)
{
    // Here the base pressure is a divisor, so unlike in CalcBaseDensity a zero is replaced by a
    // default in the unit of the code.
    if (basePress == 0.0f) {
        basePress = (unitCode == 2 || unitCode == 3) ? 101.56f : kGasBasePressurePsiaF;
        flags |= 0x440;
        sink.SetCalcError(kCalcErrBaseDensity);
        sink.SetCalcError(kCalcErrPressureBaseZero);
    }
    return factor * zBase * row.col[kUnitGasConstant] * (baseTemp + row.col[kUnitTempOffset]) /
           (basePress * row.col[kUnitMolarMassAir] * PressureScale(unitCode));
}

void SetNx19FactorErrors(TubeCalcErrorSink& sink, int& status, bool enabled)
{
    if (status == 0)
        return;
    if (enabled) {
        sink.SetCalcError(kCalcErrPrecalc);
        sink.SetCalcError(kCalcErrFtFpCalc);
        if (status & 1)
            sink.SetCalcError(kCalcErrFpMeth1Divisor);
    }
    // Cleared even when reporting is disabled, because CalcNx19AdjustFactors leaves status alone
    // on success and an old value would be reported again.
    status = 0;
}

void SetNx19FlowingErrors(TubeCalcErrorSink& sink, int& status)
{
    if (status == 0)
        return;
    sink.SetCalcError(kCalcErrCompressibility);
    // Status 2, no positive pressure, sets just the general code above; status 1 adds the range
    // code.
    if (status & 1)
        sink.SetCalcError(kCalcErrNx19ZfRange);
    status = 0;
}
