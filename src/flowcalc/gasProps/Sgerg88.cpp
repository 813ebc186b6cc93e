/*
 * Computes gas compressibility with a virial equation when the full composition is unknown. Calc
 * first finds a five-component mixture that reproduces the measured heating value and relative
 * density, using nested iterations at the reference state, and then solves the molar volume at the
 * requested temperature and pressure. The mixture functions for B and C take the coefficient table
 * as an argument and keep no state. A CSgerg88 object holds its own table and the last base and
 * flowing compressibilities, so the base call has to precede the flowing call whose Fpv depends on
 * it.
 */
#include "flowcalc/gasProps/Sgerg88.h"
#include "qxCommon/UnitConstants.h"

#include <cmath>
#include <cstring>

// The 77 listed numbers fill positions 0 to 76 and must stay in the order of the position
// constants below. The remaining 40 elements are zero-initialised and leave room for the working
// values.
const double kSgergDefaultTable[kSgergTableSize] = {
    -0.425468, 0.002865, -4.62073e-06, 0.000877118, -5.56281e-06, 8.8151e-09, -8.24747e-07, 4.31436e-09,
    -6.08319e-12, -0.1446, 0.00074091, -9.1195e-07, -0.339693, 0.00161176, -2.04429e-06, -0.86834, 0.0040376,
    -5.1657e-06, -0.052128, 0.00027157, -2.5e-07, -0.068729, -2.39381e-06, 5.18195e-07, -0.00110596,
    8.13385e-05, -9.8722e-08, -0.13082, 0.00060254, -6.443e-07, 0.012, -0.302488, 0.00195861, -3.16302e-06,
    0.000646422, -4.22876e-06, 6.88157e-09, -3.32805e-07, 2.2316e-09, -3.67713e-12, 0.0078498, -3.9895e-05,
    6.1187e-08, 0.00552066, -1.68609e-05, 1.57169e-08, 0.00358783, 8.06674e-06, -3.25798e-08, 0.0020513,
    3.4888e-05, -8.3703e-08, 0.00104711, -3.64887e-06, 4.67095e-09, 0.00736748, -2.76578e-05, 3.43051e-08,
    0.72, -0.865, 0.92, 0.92, 1.1, 1.2, -2.709328, 0.021062199, 28.0135, 44.01, 2.0159, 28.01, 22.414097,
    22.710811, 1.292923, 273.15, 285.83, 282.98, 0.0831451,
    // working values of the last run
};

namespace {

// Table positions.
enum : int {
    // A temperature quadratic takes three positions. The hydrocarbon entries take nine, three
    // quadratics for the powers 0, 1 and 2 of H, while kB24 is a single constant, which is why kCH
    // follows at 31.
    kBH = 0, kB22 = 9, kB23 = 12, kB33 = 15, kB14 = 18, kB15 = 21, kB44 = 24, kB55 = 27, kB24 = 30,
    kCH = 31, kC222 = 40, kC223 = 43, kC233 = 46, kC333 = 49, kC444 = 52, kC555 = 55,
    // factors of the cross terms: B(CH,N2), B(CH,CO2), C(CH,CH,N2) and C(CH,N2,N2),
    // C(CH,CH,CO2) and C(CH,CO2,CO2), C(CH,N2,CO2), C(CH,CH,H2)
    kY12 = 58, kY13 = 59, kY112 = 60, kY113 = 61, kY123 = 62, kY114 = 63,
    kMch0 = 64, kMch1 = 65, kMN2 = 66, kMCO2 = 67, kMH2 = 68, kMCO = 69, kVm0 = 70, kRhoAir = 72, kT0 = 73,
    kHH2 = 74, kHCO = 75, kRgas = 76,
    kWork = 77,
};

double Quad(const double* t, int at, double T) { return t[at] + t[at + 1] * T + t[at + 2] * T * T; }

struct Mixture {
    double x[5];     // CH, N2, CO2, H2, CO
    double H;        // kJ/mol of the equivalent hydrocarbon
};

// Gas density (kg/m3) at the reference molar volume for hydrocarbon heating value H.
double DensityForH(const double* t, double hs, double vm, double xCO2, double xH2, double H, Mixture& m)
{
    // CO is not an input; it is tied to hydrogen, so 10 percent H2 implies 0.964 percent CO.
    const double xCO = 0.0964 * xH2;
    // hs * vm is the heat of one mole of gas: 40 MJ/m3 times 22.35 dm3/mol is 894 kJ/mol. What H2
    // and CO do not supply must come from the hydrocarbon. H must not be 0.
    const double xCH = (hs * vm - xH2 * t[kHH2] - xCO * t[kHCO]) / H;
    m.x[0] = xCH;
    m.x[2] = xCO2;
    m.x[3] = xH2;
    m.x[4] = xCO;
    // Nitrogen is the remainder, so a poor trial H can make it negative; Calc checks its range
    // after the iterations.
    m.x[1] = 1.0 - xCH - xCO2 - xH2 - xCO;
    m.H = H;
    // The hydrocarbon's molar mass is linear in H: with the built-in table, H = 1000 gives about
    // 18.35 g/mol.
    const double mch = t[kMch0] + t[kMch1] * H;
    return (xCH * mch + m.x[1] * t[kMN2] + xCO2 * t[kMCO2] + xH2 * t[kMH2] + xCO * t[kMCO]) / vm;
}

} // namespace

double SgergHydrocarbonB(const double* t, double T, double H)
{
    // Three quadratics in T serve as the coefficients of a quadratic in H.
    const double b0 = Quad(t, kBH, T), b1 = Quad(t, kBH + 3, T), b2 = Quad(t, kBH + 6, T);
    return b0 + b1 * H + b2 * H * H;
}

int SgergMixtureB(const double* t, double T, double B11, const double x[5], double& B)
{
    const double B22 = Quad(t, kB22, T), B23 = Quad(t, kB23, T), B33 = Quad(t, kB33, T);
    const double B14 = Quad(t, kB14, T), B15 = Quad(t, kB15, T), B44 = Quad(t, kB44, T), B55 = Quad(t, kB55, T);
    const double B24 = t[kB24];
    const double d = 320.0 - T;
    // The N2 cross term is the mean of the two pure values times a factor that is lowest at 320 K:
    // 0.72 there and about 0.761 at 273.15 K with the built-in table.
    const double B12 = (t[kY12] + 1.875e-5 * d * d) * (B11 + B22) / 2.0;
    // B13 is built on a geometric mean, which needs B11 and B33 of equal sign. On failure B is
    // left unset, so callers must check the return value first.
    const double p13 = B11 * B33;
    if (p13 < 0.0)
        return 1;
    // The root is positive even when both coefficients are negative; the negative factor in the
    // built-in table gives the cross term their sign.
    const double B13 = t[kY13] * std::sqrt(p13);
    const double x1 = x[0], x2 = x[1], x3 = x[2], x4 = x[3], x5 = x[4];
    // the pairs N2-CO, CO2-H2, CO2-CO and H2-CO have no cross term in the method
    B = x1 * x1 * B11 + 2.0 * x1 * x2 * B12 + 2.0 * x1 * x3 * B13 + 2.0 * x1 * x4 * B14 + 2.0 * x1 * x5 * B15 +
        x2 * x2 * B22 + 2.0 * x2 * x3 * B23 + 2.0 * x2 * x4 * B24 + x3 * x3 * B33 + x4 * x4 * B44 + x5 * x5 * B55;
    return 0;
}

int SgergMixtureC(const double* t, double T, double H, const double x[5], double& C)
{
    const double c0 = Quad(t, kCH, T), c1 = Quad(t, kCH + 3, T), c2 = Quad(t, kCH + 6, T);
    const double C111 = c0 + c1 * H + c2 * H * H;
    const double C222 = Quad(t, kC222, T), C223 = Quad(t, kC223, T), C233 = Quad(t, kC233, T);
    const double C333 = Quad(t, kC333, T), C444 = Quad(t, kC444, T), C555 = Quad(t, kC555, T);
    // the cross terms take cube roots of products of the pure coefficients:
    // none of those products may be negative
    if (C111 * C111 * C222 < 0.0 || C111 * C111 * C333 < 0.0 || C111 * C222 * C222 < 0.0 ||
        C111 * C333 * C333 < 0.0 || C111 * C222 * C333 < 0.0 || (x[3] != 0.0 && C111 * C111 * C444 < 0.0))
        return 2;
    const double a = std::cbrt(C111), b = std::cbrt(C222), c = std::cbrt(C333);
    const double r112 = a * a * b, r122 = a * b * b, r113 = a * a * c, r133 = a * c * c, r123 = a * b * c;
    // C444 matters to a cross term just when hydrogen is present, so its sign is neither tested
    // nor used here for a hydrogen-free gas.
    const double r114 = x[3] != 0.0 ? a * a * std::cbrt(C444) : 0.0;
    // one factor for both hydrocarbon-N2 triples and one for both hydrocarbon-CO2 triples
    const double y12 = t[kY112] + 0.0013 * (T - 270.0);
    // With the built-in table y12 is 0.92 at 270 K and 0.959 at 300 K.
    const double C112 = y12 * r112;
    const double C122 = y12 * r122;
    const double C113 = t[kY113] * r113;
    const double C133 = t[kY113] * r133;
    const double C123 = t[kY123] * r123;
    const double C114 = t[kY114] * r114;
    const double x1 = x[0], x2 = x[1], x3 = x[2], x4 = x[3], x5 = x[4];
    // H2 and CO meet no other component in a triple except the hydrocarbon-hydrocarbon-H2 one
    C = x1 * x1 * x1 * C111 + 3.0 * x1 * x1 * x2 * C112 + 3.0 * x1 * x1 * x3 * C113 + 3.0 * x1 * x2 * x2 * C122 +
        6.0 * x1 * x2 * x3 * C123 + 3.0 * x1 * x3 * x3 * C133 + x2 * x2 * x2 * C222 + 3.0 * x2 * x2 * x3 * C223 +
        3.0 * x2 * x3 * x3 * C233 + x3 * x3 * x3 * C333 + 3.0 * x1 * x1 * x4 * C114 + x4 * x4 * x4 * C444 +
        x5 * x5 * x5 * C555;
    return 0;
}

int SgergVirial(const double* t, double T, double H, const double x[5], double& B, double& C)
{
    // A failure in B returns before C is evaluated, so neither coefficient may be used after a
    // nonzero result.
    if (SgergMixtureB(t, T, SgergHydrocarbonB(t, T, H), x, B))
        return 1;
    return SgergMixtureC(t, T, H, x, C);
}

CSgerg88::CSgerg88()
{
    // Each object gets its own copy because Calc writes working values into the tail of the table.
    std::memcpy(table, kSgergDefaultTable, sizeof(table));
}

float CSgerg88::Calc(TubeCalcErrorSink& sink, float& density, float& n2Fraction, float& z, int& status, bool base,
                     float tempC, float pressBar, float co2Percent, float h2Percent, float heatingValue,
                     float relDensity, float refTempC, float refPressBar)
{
    double* t = table;
    // Shared failure exit: the compressibility belonging to this kind of call, Fpv and z all
    // become 1, while density and n2Fraction keep what the caller had in them.
    auto fail = [&](int st) {
        status = st;
        (base ? Zb : Zf) = 1.0f;
        Fpv = 1.0f;
        z = 1.0f;
        return 1.0f;
    };
    auto failCalc = [&](int st, int code) {
        sink.SetCalcError(code);
        sink.SetCalcError(kCalcErrCompressibility);
        return fail(st);
    };

    // Reference conditions of the heating value and relative density. The
    // windows start just below the nominal pressures so that 1.01325 and
    // 1.01592 bar themselves (in single precision) are accepted.
    double hs = heatingValue, rd = relDensity;
    // Each accepted pair of reference conditions has its own factors, which bring both inputs to 0
    // degC and 1.01325 bar. For example 38 MJ/m3 at 15 degC becomes 38 * 1.0543 = 40.06. Any other
    // pair is refused.
    const double tr = refTempC, pr = refPressBar;
    if (tr >= 15.0 && tr <= 15.000009 && pr >= 1.013249 && pr <= 1.013259) {
        hs *= 1.0543;
        rd *= 1.0002;
    } else if (tr >= 15.555551 && tr <= 15.555559 && pr >= 1.015919 && pr <= 1.015929) {
        hs *= 1.0535;
        rd *= 1.0002;
    } else if (tr >= 15.555551 && tr <= 15.555559 && pr >= 1.0155911 && pr <= 1.015609) {
        hs *= 1.0539;
        rd *= 1.0002;
    } else if (tr >= 0.0 && tr <= 9e-6 && pr >= 1.013249 && pr <= 1.013259) {
        // already at the method's own reference conditions
    } else {
        sink.SetCalcError(kCalcErrSgergRefConditions);
        return fail(kSgergRefConditions);
    }

    // Pressure or temperature out of range is a warning here, not a stop: the run continues and a
    // later failure or success overwrites this status.
    status = kSgergOk;
    if (pressBar < 0.0f || pressBar > 120.0f) {
        sink.SetCalcError(kCalcErrSgergPressureRange);
        status = kSgergPressureRange;
    } else if (tempC < -23.0f || tempC > 65.0f) {
        sink.SetCalcError(kCalcErrSgergTemperatureRange);
        status = kSgergTemperatureRange;
    }

    const double xCO2 = co2Percent / 100.0;
    const double xH2 = h2Percent / 100.0;
    // Held back rather than returned at once, so that all range codes are set and the conflict and
    // heating value checks take precedence. If both density and CO2 are out of range, the CO2
    // status is the one kept.
    int inputStatus = 0;
    if (rd < 0.55 || rd > 0.90) {
        sink.SetCalcError(kCalcErrSgergRelDensityRange);
        inputStatus = kSgergRelDensityRange;
    }
    if (xCO2 < 0.0 || xCO2 > 0.30) {
        sink.SetCalcError(kCalcErrSgergCo2Range);
        inputStatus = kSgergCo2Range;
    }
    // The lowest density plausible for the given CO2 and H2, before N2 is known: 10 percent CO2
    // without H2 requires at least 0.647.
    const bool conflict = rd < 0.55 + 0.97 * xCO2 - 0.45 * xH2;
    if (hs < 20.0 || hs > 48.0) {
        sink.SetCalcError(kCalcErrSgergHeatingValueRange);
        if (conflict)
            return failCalc(kSgergConflict, kCalcErrSgergConflictingInputs);
        sink.SetCalcError(kCalcErrCompressibility);
        return fail(kSgergHeatingValueRange);
    }
    if (conflict)
        return failCalc(kSgergConflict, kCalcErrSgergConflictingInputs);
    if (inputStatus) {
        sink.SetCalcError(kCalcErrCompressibility);
        return fail(inputStatus);
    }

    // Characterise: the hydrocarbon heating value that gives the measured
    // density, with the reference molar volume refined by the mixture B.
    const double R = t[kRgas];
    const double T0 = t[kT0];
    const double P0 = 1.01325;
    const double rhoTarget = rd * t[kRhoAir];
    // Ideal molar volume less a typical correction, about 22.349 dm3/mol, as the start for the
    // outer loop.
    double vm = R * T0 / P0 - 0.065;
    double H = 1000.0;
    Mixture m{};
    // Counted across all outer passes, not per pass: the inner search has 20 steps in total.
    int secantSteps = 0;
    bool outerDone = false;
    for (int outer = 0; outer < 20 && !outerDone; ++outer) {
        bool found = false;
        while (secantSteps < 20) {
            ++secantSteps;
            const double f0 = DensityForH(t, hs, vm, xCO2, xH2, H, m) - rhoTarget;
            if (std::fabs(f0) < 1e-6) {
                found = true;
                break;
            }
            // A separate mixture for the trial at H + 1, so that m keeps the composition belonging
            // to H itself.
            Mixture tmp;
            const double f1 = DensityForH(t, hs, vm, xCO2, xH2, H + 1.0, tmp) - rhoTarget;
            // No slope means no further step is possible; leaving the loop here avoids a division
            // by zero and ends in the secant failure.
            if (f1 == f0)
                break;
            // The trial step is 1 kJ/mol, so f1 - f0 is already the slope. With f0 = 0.02 and a
            // slope of 0.0005, H drops by 40.
            H -= f0 / (f1 - f0);
        }
        if (!found)
            return failCalc(kSgergNoConvergenceSecant, kCalcErrSgergNoConvergence2);
        double B;
        if (SgergMixtureB(t, T0, SgergHydrocarbonB(t, T0, H), m.x, B))
            return failCalc(kSgergNoSolutionB, kCalcErrSgergNoSolutionB);
        vm = R * T0 / P0 + B;
        // The mixture was balanced with the previous vm, so this differs from hs by the ratio of
        // old to new volume. At hs = 40, a change from 22.3491 to 22.3500 gives 39.9984, which is
        // off by more than 1e-4 and calls for another pass.
        const double hsCalc = (m.x[0] * H + m.x[3] * t[kHH2] + m.x[4] * t[kHCO]) / vm;
        outerDone = std::fabs(hsCalc - hs) <= 1e-4;
    }
    if (!outerDone)
        return failCalc(kSgergNoConvergenceOuter, kCalcErrSgergNoConvergence1);

    const double xN2 = m.x[1];
    // A remainder down to -1 percent is tolerated, so the reported n2Fraction can be slightly
    // negative.
    if (xN2 < -0.01 || xN2 > 0.5)
        return failCalc(kSgergN2Range, kCalcErrSgergN2Range);
    if (xN2 + xCO2 > 0.5)
        return failCalc(kSgergN2Co2Range, kCalcErrSgergN2Co2Range);
    // Repeats the earlier conflict test, now with the nitrogen found: 5 percent N2 and 2 percent
    // CO2 raise the limit to 0.5894.
    if (rd < 0.55 + 0.4 * xN2 + 0.97 * xCO2 - 0.45 * xH2)
        return failCalc(kSgergN2Conflict, kCalcErrSgergN2Conflict);

    // Working values kept with the table.
    t[kWork + 0] = 1.0 / vm;
    // This is the heating value after conversion to the reference state. These values are stored
    // before the volume is solved, so they remain even if that step fails.
    t[kWork + 1] = hs;
    for (int i = 0; i < 5; ++i)
        t[kWork + 2 + i] = m.x[i];

    const double T = tempC + kKelvinOffset;
    const double P = pressBar;
    // A pressure of exactly 0 passes the range check above but cannot be solved, since P is a
    // divisor below. The negated form also rejects NaN.
    if (!(T > 0.0) || !(P > 0.0))
        return failCalc(kSgergNoSolutionVolume, kCalcErrSgergNoSolutionIter);
    double B, C;
    const int vs = SgergVirial(t, T, H, m.x, B, C);
    if (vs == 1)
        return failCalc(kSgergNoSolutionB, kCalcErrSgergNoSolutionB);
    if (vs == 2)
        return failCalc(kSgergNoSolutionC, kCalcErrSgergNoSolutionC);
    const double rt = R * T;
    // Starts from the equation cut off after B, then repeats v = (R T / P) * Z(v) until the
    // pressure recomputed from v is within 1e-5 bar of the input.
    double v = rt / P + B;
    bool solved = false;
    for (int it = 0; it < 20; ++it) {
        const double zz = 1.0 + B / v + C / (v * v);
        if (std::fabs(rt * zz / v - P) <= 1e-5) {
            solved = true;
            break;
        }
        v = (rt / P) * zz;
    }
    if (!solved || !(v > 0.0))
        return failCalc(kSgergNoSolutionVolume, kCalcErrSgergNoSolutionIter);

    // a successful run replaces the range warnings in the status (the codes stay set)
    status = kSgergOk;
    const double zz = 1.0 + B / v + C / (v * v);
    z = static_cast<float>(zz);
    n2Fraction = static_cast<float>(xN2);
    // Molar density in mol/dm3, not a mass density.
    density = static_cast<float>(1.0 / v);
    // A base call stores Zb for later flowing calls and leaves the Fpv member as it was.
    if (base) {
        Zb = z;
        return 1.0f;
    }
    Zf = z;
    // Uses Zb from the latest base call, or the initial 1. With Zb = 0.997 and Zf = 0.88, Fpv is
    // about 1.064.
    if (Zf > 0.0f)
        Fpv = static_cast<float>(std::sqrt(static_cast<double>(Zb) / Zf));
    return Fpv;
}
