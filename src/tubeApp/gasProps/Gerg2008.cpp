/*
 * Computes density, compressibility, entropy, speed of sound and isentropic exponent of a gas
 * mixture from a Helmholtz energy equation in double precision. CalcGerg2008 prepares the constant
 * tables once, checks the input, iterates on density until the pressure matches, and derives the
 * properties from that density. Both stages go through AlphaR, which keeps reducing parameters and
 * temperature factors in a per-thread cache, so repeated evaluations at one temperature and
 * composition stay cheap. Component arrays are used from index 1.
 */
#include "tubeApp/gasProps/Gerg2008.h"

#include <cmath>
#include <mutex>

#include "tubeApp/gasProps/Gerg2008Tables.h"

// Indexed by analysis item, giving the equation's component number. The order has to match the
// item order of GasAnalysis.
const int GasAnalysisToGergMap[kGasItemCount] = {
    kGergN2, kGergCO2, kGergH2S, kGergH2O, kGergHe, kGergCH4, kGergC2H6, kGergC3H8,
    kGergNC4, kGergIC4, kGergNC5, kGergIC5, kGergNC6, kGergNC7, kGergNC8, kGergNC9,
    kGergNC10, kGergO2, kGergCO, kGergH2, kGergAr,
};

// Converts percent to mole fractions without normalising them.
void LoadGergComposition(const GasAnalysis& analysis, GergCompositionVector& x)
{
    for (int i = 0; i < kGasItemCount; ++i)
        x[GasAnalysisToGergMap[i]] = analysis.item[i] / 100.0;
}

namespace {

using namespace gerg;

constexpr int N = kComponents;
constexpr double kEps = 1e-15;
constexpr double kLogRhoFloor = -46.051701859880914;  // ln(1e-20)

// Tables prepared once from the published values.
struct Prepared {
    double n0[N + 1][8];
    double bv[N + 1][N + 1], gv[N + 1][N + 1], bt[N + 1][N + 1], gt[N + 1][N + 1];
    double F[N + 1][N + 1];
    int fn[N + 1][N + 1];            // departure function, -1 for none
    // exponential departure terms recombined: exp(c delta^2 + e delta + g + t ln tau)
    double dc[kDepartureFunctions + 1][kMaxDepartureTerms];
    double de[kDepartureFunctions + 1][kMaxDepartureTerms];
    double dg[kDepartureFunctions + 1][kMaxDepartureTerms];
    bool sharesPropaneExponents[N + 1];
};

Prepared g_tab;
std::once_flag g_setupOnce;

void Prepare()
{
    Prepared& p = g_tab;
    double vc3[N + 1], tc2[N + 1];
    for (int i = 1; i <= N; ++i) {
        // The 0.5 is the cube root of 1/8, so (vc3[i] + vc3[j])^3 equals one eighth of the cubed
        // sum of the inverse cube roots of the critical densities.
        vc3[i] = 0.5 / std::cbrt(kPure[i].rhoc);
        tc2[i] = std::sqrt(kPure[i].Tc);
        for (int j = 1; j <= N; ++j) {
            p.bv[i][j] = p.gv[i][j] = p.bt[i][j] = p.gt[i][j] = 1.0;
            p.F[i][j] = 0.0;
            p.fn[i][j] = -1;
        }
        // Marks the fluids whose temperature exponents are taken from propane, so TemperatureTerms
        // computes those powers once for all of them.
        p.sharesPropaneExponents[i] = i >= kGergC3H8 && i != kGergH2 && i != kGergH2O && i != kGergHe;
    }
    for (int k = 0; k < kBinaryReducingCount; ++k) {
        const BinaryReducing& b = kBinaryReducing[k];
        p.bv[b.i][b.j] = b.betaV;
        p.gv[b.i][b.j] = b.gammaV;
        p.bt[b.i][b.j] = b.betaT;
        p.gt[b.i][b.j] = b.gammaT;
    }
    // Folds critical constants into the interaction parameters, so ReducingParameters needs only
    // one product and one quotient per pair. The diagonal receives the pure fluid's own critical
    // volume and temperature.
    for (int i = 1; i <= N; ++i) {
        p.bv[i][i] = p.bt[i][i] = 1.0;
        p.gv[i][i] = 1.0 / kPure[i].rhoc;
        p.gt[i][i] = kPure[i].Tc;
        for (int j = i + 1; j <= N; ++j) {
            const double v = vc3[i] + vc3[j];
            // The gamma entries need the plain beta, so they must be computed before beta is
            // squared below.
            p.gv[i][j] = p.gv[i][j] * p.bv[i][j] * v * v * v;
            p.gt[i][j] = p.gt[i][j] * p.bt[i][j] * tc2[i] * tc2[j];
            p.bv[i][j] = p.bv[i][j] * p.bv[i][j];
            p.bt[i][j] = p.bt[i][j] * p.bt[i][j];
        }
    }
    for (int k = 0; k < kDeparturePairCount; ++k) {
        const DeparturePair& d = kDeparturePairs[k];
        p.F[d.i][d.j] = d.F;
        p.fn[d.i][d.j] = d.function;
    }
    for (int f = 1; f <= kDepartureFunctions; ++f) {
        const DepartureFunction& d = kDeparture[f];
        for (int k = d.kpol; k < d.kpol + d.kexp; ++k) {
            // Expands -eta (delta - eps)^2 - beta (delta - gamma) into powers of delta; the three
            // coefficients are the quadratic, linear and constant parts.
            p.dc[f][k] = -d.eta[k];
            p.de[f][k] = 2.0 * d.eta[k] * d.eps[k] - d.beta[k];
            p.dg[f][k] = d.beta[k] * d.gamma[k] - d.eta[k] * d.eps[k] * d.eps[k];
        }
    }
    constexpr double T0 = 298.15;
    const double d0 = 101.325 / (kR * T0);
    for (int i = 1; i <= N; ++i) {
        for (int k = 1; k <= 7; ++k)
            p.n0[i][k] = kPure[i].n0[k];
        // Rearranges the ideal-gas constants into the form Alpha0 uses. T0 is added before the
        // scaling by kRIdeal / kR and removed after it, so entry 2 ends as (n + T0) * ratio - T0;
        // changing the order changes the result.
        p.n0[i][3] -= 1.0;
        p.n0[i][2] += T0;
        for (int k = 1; k <= 7; ++k)
            p.n0[i][k] *= kRIdeal / kR;
        p.n0[i][2] -= T0;
        // Puts the reference density into the constant, so Alpha0 can take the logarithm of D
        // itself instead of D / d0.
        p.n0[i][1] -= std::log(d0);
    }
}

// Per-thread caches: the reducing parameters of the last composition and the
// temperature factors of the last (T, Tr).
struct Cache {
    double x[N + 1] = {};
    double Tr = 0.0, Dr = 0.0;
    double Told = 0.0, TrOld = 0.0;
    double taup[N + 1][kMaxPureTerms] = {};
    double taupDep[kDepartureFunctions + 1][kMaxDepartureTerms] = {};
    // Passes dP/dD from Pressure to the Newton step in Density; it is valid only for the density
    // evaluated last.
    double dPdDsave = 0.0;
};
thread_local Cache t_cache;

bool Present(const GergCompositionVector& x, int i) { return x[i] > 0.0; }

// Gives the mixture's reducing temperature and density, recomputed only if a fraction moved by
// more than 1e-8 since the last call.
void ReducingParameters(const GergCompositionVector& x, double& Tr, double& Dr)
{
    Cache& c = t_cache;
    bool changed = false;
    for (int i = 1; i <= N; ++i) {
        if (std::fabs(x[i] - c.x[i]) > 1e-8)
            changed = true;
        c.x[i] = x[i];
    }
    if (!changed) {
        Tr = c.Tr;
        Dr = c.Dr;
        return;
    }
    // Temperature factors exist only for components that were present, so a new composition must
    // force them to be rebuilt even at equal T and Tr.
    c.Told = 0.0;
    c.TrOld = 0.0;
    const Prepared& p = g_tab;
    double t = 0.0, v = 0.0;
    for (int i = 1; i <= N; ++i) {
        if (!Present(x, i))
            continue;
        double w = 1.0;
        for (int j = i; j <= N; ++j) {
            if (!Present(x, j))
                continue;
            // For i = j the quotient reduces to x[i]^2 times the critical value, so a pure fluid
            // with x = 1 gets exactly its own critical constants. Mixed pairs count twice through
            // w, as only j > i is visited.
            const double f = w * x[i] * x[j] * (x[i] + x[j]);
            t += f * p.gt[i][j] / (p.bt[i][j] * x[i] + x[j]);
            v += f * p.gv[i][j] / (p.bv[i][j] * x[i] + x[j]);
            w = 2.0;
        }
    }
    c.Tr = t;
    c.Dr = v > 0.0 ? 1.0 / v : 0.0;
    Tr = c.Tr;
    Dr = c.Dr;
}

// Stores n * tau^t for the components present. It depends on temperature and composition but not
// on density, so one call serves a whole density search.
void TemperatureTerms(double lntau, const GergCompositionVector& x)
{
    Cache& c = t_cache;
    const Prepared& p = g_tab;
    const PureFluid& propane = kPure[kGergC3H8];
    double shared[kMaxPureTerms];
    for (int k = 0; k < propane.kpol + propane.kexp; ++k)
        shared[k] = std::exp(propane.t[k] * lntau);
    for (int i = 1; i <= N; ++i) {
        if (!Present(x, i))
            continue;
        const PureFluid& f = kPure[i];
        const int terms = f.kpol + f.kexp;
        if (p.sharesPropaneExponents[i]) {
            for (int k = 0; k < terms; ++k)
                c.taup[i][k] = f.n[k] * shared[k];
        } else {
            for (int k = 0; k < terms; ++k)
                c.taup[i][k] = f.n[k] * std::exp(f.t[k] * lntau);
        }
    }
    for (int i = 1; i < N; ++i) {
        if (!Present(x, i))
            continue;
        for (int j = i + 1; j <= N; ++j) {
            const int fn = p.fn[i][j];
            if (!Present(x, j) || fn < 0)
                continue;
            const DepartureFunction& d = kDeparture[fn];
            // Only the polynomial terms are stored; the exponential ones carry t * ln(tau) inside
            // their exponent in AlphaR.
            for (int k = 0; k < d.kpol; ++k)
                c.taupDep[fn][k] = d.n[k] * std::exp(d.t[k] * lntau);
        }
    }
}

// One polynomial term of value ndt (n delta^d tau^t, times its composition
// factor) into the derivatives below.
void AddPolynomialTerm(double ar[4][4], double ndt, double d, double t, int withTau)
{
    const double ndtd = ndt * d;
    ar[0][1] += ndtd;
    ar[0][2] += ndtd * (d - 1.0);
    if (withTau) {
        const double ndtt = ndt * t;
        ar[0][0] += ndt;
        ar[1][0] += ndtt;
        ar[2][0] += ndtt * (t - 1.0);
        ar[1][1] += ndtt * d;
        ar[1][2] += ndtt * d * (d - 1.0);
        ar[0][3] += ndtd * (d - 1.0) * (d - 2.0);
    }
}

// Reduced residual Helmholtz energy: ar[i][j] = tau^i delta^j d^(i+j) alpha_r / dtau^i ddelta^j.
// withTau 0 gives the density derivatives only.
void AlphaR(int withTau, double T, double D, const GergCompositionVector& x, double ar[4][4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            ar[i][j] = 0.0;
    Cache& c = t_cache;
    const Prepared& p = g_tab;
    double Tr, Dr;
    // Must come before the temperature check below, because a changed composition resets the
    // stored temperature there.
    ReducingParameters(x, Tr, Dr);
    const double delta = D / Dr;
    const double tau = Tr / T;
    const double lntau = std::log(tau);
    double delp[8], expd[8];
    delp[0] = 1.0;
    expd[0] = 1.0;
    // Powers of delta and their damping factors up to 7 are tabulated, so the terms below look
    // them up by integer exponent.
    for (int k = 1; k <= 7; ++k) {
        delp[k] = delp[k - 1] * delta;
        expd[k] = std::exp(-delp[k]);
    }
    if (std::fabs(T - c.Told) > 1e-8 || std::fabs(Tr - c.TrOld) > 1e-8)
        TemperatureTerms(lntau, x);
    c.Told = T;
    c.TrOld = Tr;

    for (int i = 1; i <= N; ++i) {
        if (!Present(x, i))
            continue;
        const PureFluid& f = kPure[i];
        for (int k = 0; k < f.kpol; ++k) {
            const double d = f.d[k];
            AddPolynomialTerm(ar, x[i] * delp[static_cast<int>(d)] * c.taup[i][k], d, f.t[k], withTau);
        }
        for (int k = f.kpol; k < f.kpol + f.kexp; ++k) {
            const double d = f.d[k];
            const int ci = static_cast<int>(f.c[k]);
            const double cc = f.c[k];
            const double ndt = x[i] * delp[static_cast<int>(d)] * c.taup[i][k] * expd[ci];
            const double ex = cc * delp[ci];
            // Factor of the first derivative of delta^d exp(-delta^c). With d = c = delta = 1 it
            // is 0 and the second derivative factor is -1, as expected at the maximum of delta
            // exp(-delta).
            const double ex2 = d - ex;
            const double ex3 = ex2 * (ex2 - 1.0);
            ar[0][1] += ndt * ex2;
            ar[0][2] += ndt * (ex3 - cc * ex);
            if (withTau) {
                const double t = f.t[k];
                const double ndtt = ndt * t;
                ar[0][0] += ndt;
                ar[1][0] += ndtt;
                ar[2][0] += ndtt * (t - 1.0);
                ar[1][1] += ndtt * ex2;
                ar[1][2] += ndtt * (ex3 - cc * ex);
                ar[0][3] += ndt * (ex3 * (ex2 - 2.0) - ex * (3.0 * ex2 - 3.0 + cc) * cc);
            }
        }
    }

    for (int i = 1; i < N; ++i) {
        if (!Present(x, i))
            continue;
        for (int j = i + 1; j <= N; ++j) {
            const int fn = p.fn[i][j];
            if (!Present(x, j) || fn < 0)
                continue;
            const DepartureFunction& dep = kDeparture[fn];
            // The departure contribution is weighted by both fractions, so it vanishes as the
            // mixture approaches a pure fluid.
            const double xijf = x[i] * x[j] * p.F[i][j];
            for (int k = 0; k < dep.kpol; ++k) {
                const double d = dep.d[k];
                AddPolynomialTerm(ar, xijf * delp[static_cast<int>(d)] * c.taupDep[fn][k], d, dep.t[k], withTau);
            }
            for (int k = dep.kpol; k < dep.kpol + dep.kexp; ++k) {
                const double d = dep.d[k];
                const double t = dep.t[k];
                const double c0 = p.dc[fn][k] * delp[2];
                const double e0 = p.de[fn][k] * delta;
                const double ndt = xijf * dep.n[k] * delp[static_cast<int>(d)] *
                                   std::exp(c0 + e0 + p.dg[fn][k] + t * lntau);
                const double ex = d + 2.0 * c0 + e0;
                // Here ex is the first derivative factor and ex2 already the complete second one,
                // unlike in the pure fluid terms above, where ex2 is the first.
                const double ex2 = ex * ex - d + 2.0 * c0;
                ar[0][1] += ndt * ex;
                ar[0][2] += ndt * ex2;
                if (withTau) {
                    const double ndtt = ndt * t;
                    ar[0][0] += ndt;
                    ar[1][0] += ndtt;
                    ar[2][0] += ndtt * (t - 1.0);
                    ar[1][1] += ndtt * ex;
                    ar[1][2] += ndtt * ex2;
                    ar[0][3] += ndt * (ex * (ex2 - 2.0 * (d - 2.0 * c0)) + 2.0 * d);
                }
            }
        }
    }
}

// Ideal-gas part: a0[0] value, a0[1] = tau d/dtau, a0[2] = tau^2 d2/dtau2.
void Alpha0(double T, double D, const GergCompositionVector& x, double a0[3])
{
    const Prepared& p = g_tab;
    a0[0] = a0[1] = a0[2] = 0.0;
    // Zero density has no logarithm; the floor keeps the ideal part finite.
    const double logD = D > 0.0 ? std::log(D) : kLogRhoFloor;
    const double logT = std::log(T);
    for (int i = 1; i <= N; ++i) {
        if (!Present(x, i))
            continue;
        const double* n0 = p.n0[i];
        double h0 = 0.0, h1 = 0.0, h2 = 0.0;
        for (int k = 4; k <= 7; ++k) {
            // A zero parameter marks an unused term; without the skip, the logarithm of sinh(0)
            // would be infinite.
            const double th = kPure[i].th0[k];
            if (th <= 0.0)
                continue;
            const double y = th / T;
            const double ep = std::exp(y);
            const double em = 1.0 / ep;
            const double sh = (ep - em) / 2.0;
            const double ch = (ep + em) / 2.0;
            if (k == 4 || k == 6) {
                h0 += n0[k] * std::log(std::fabs(sh));
                h1 += n0[k] * y * ch / sh;
                h2 += n0[k] * (y / sh) * (y / sh);
            } else {
                h0 -= n0[k] * std::log(std::fabs(ch));
                h1 -= n0[k] * y * sh / ch;
                h2 += n0[k] * (y / ch) * (y / ch);
            }
        }
        // The ln x[i] term is the ideal mixing contribution. Absent components are skipped above,
        // so the logarithm never receives zero.
        a0[0] += x[i] * (logD + std::log(x[i]) + n0[1] + n0[2] / T - n0[3] * logT + h0);
        a0[1] += x[i] * (n0[3] + n0[2] / T + h1);
        a0[2] -= x[i] * (n0[3] + h2);
    }
}

double MolarMass(const GergCompositionVector& x)
{
    double m = 0.0;
    for (int i = 1; i <= N; ++i)
        if (Present(x, i))
            m += x[i] * kPure[i].molarMass;
    return m;
}

// P and Z at (T, D); keeps dP/dD for the solver.
double Pressure(Gerg2008State& s, const GergCompositionVector& x)
{
    double ar[4][4];
    AlphaR(0, s.T, s.D, x, ar);
    s.Z = 1.0 + ar[0][1];
    const double RT = kR * s.T;
    t_cache.dPdDsave = RT * (1.0 + 2.0 * ar[0][1] + ar[0][2]);
    return s.D * RT * s.Z;
}

// Solves for s.D by Newton steps in the logarithm of volume against the logarithm of pressure,
// which keeps density positive. A negative s.D on entry supplies its magnitude as the first guess;
// otherwise the ideal-gas density is used.
int Density(Gerg2008State& s, const GergCompositionVector& x)
{
    if (s.P == 0.0) {
        s.D = 1.0;
        return kGergPressureZero;
    }
    double sum = 0.0;
    for (int i = 1; i <= N; ++i)
        if (Present(x, i))
            sum += x[i] / kPure[i].rhoc;
    // Mole-fraction average critical density, used to judge whether a state is liquid-like and to
    // scale the restart guesses.
    const double dcx = sum > 0.0 ? 1.0 / sum : 0.0;

    double rho = s.D >= 0.0 ? s.P / (kR * s.T) : -s.D;
    const double plog = std::log(s.P);
    double vlog = -std::log(rho);
    int restarts = 0;
    for (int it = 1; it <= 50; ++it) {
        // Restarts from a dense guess when the volume runs out of range or the search is slow: 3,
        // then 2.5, then 2 times dcx. The three timed restarts alone do not exhaust the limit; a
        // fourth restart gives up with the ideal-gas density.
        if (vlog < -7.0 || vlog > 100.0 || it == 20 || it == 30 || it == 40) {
            ++restarts;
            if (restarts > 3) {
                s.D = s.P / (kR * s.T);
                return kGergSolverFailed;
            }
            rho = dcx * (restarts == 1 ? 3.0 : restarts == 2 ? 2.5 : 2.0);
            vlog = -std::log(rho);
        }
        s.D = std::exp(-vlog);
        const double p2 = Pressure(s, x);
        const double dPdD = t_cache.dPdDsave;
        if (dPdD < 0.0 || p2 <= 0.0) {
            // two-phase or unstable state: step the volume away from it
            double step = s.D > dcx ? -0.1 : 0.1;
            if (it > 5)
                step /= 2.0;
            if (it > 10 && it < 20)
                step /= 5.0;
            vlog += step;
        } else {
            // Newton correction: the slope of ln P against ln v is -D * dPdD / P.
            const double d = (std::log(p2) - plog) * p2 / (-s.D * dPdD);
            vlog -= d;
            if (std::fabs(d) < 1e-8) {
                s.D = std::exp(-vlog);
                return kGergSolved;
            }
        }
    }
    // No convergence: the density of the last evaluation stays, and the caller
    // is told so that it falls back.
    return kGergNoConvergence;
}

// Derives everything from s.T and s.D, including s.P. After a search that did not converge, s.P is
// therefore the pressure at the density reached and no longer the one requested.
void Properties(Gerg2008State& s, const GergCompositionVector& x)
{
    s.Mm = MolarMass(x);
    double a0[3], ar[4][4];
    Alpha0(s.T, s.D, x, a0);
    AlphaR(1, s.T, s.D, x, ar);
    const double RT = kR * s.T;
    s.Z = 1.0 + ar[0][1];
    s.P = s.D * RT * s.Z;
    const double dPdD = RT * (1.0 + 2.0 * ar[0][1] + ar[0][2]);
    s.dPdT = s.D * kR * (1.0 + ar[0][1] - ar[1][1]);
    s.S = kR * (a0[1] + ar[1][0] - a0[0] - ar[0][0]);
    const double cv = -kR * (a0[2] + ar[2][0]);
    double cp;
    if (s.D > 0.0) {
        s.d2PdD2 = RT * (2.0 * ar[0][1] + 4.0 * ar[0][2] + ar[0][3]) / s.D;
        // Difference of the heat capacities from the pressure derivatives; in the zero-density
        // branch it reduces to kR, the ideal-gas value.
        cp = cv + s.T * (s.dPdT / s.D) * (s.dPdT / s.D) / dPdD;
    } else {
        s.d2PdD2 = 0.0;
        cp = cv + kR;
    }
    // The factor 1000 converts molar mass from grams to kilograms. A negative value, from an
    // unstable state, is set to 0 so the root stays real.
    double w2 = 1000.0 * cp / cv * dPdD / s.Mm;
    if (w2 < 0.0)
        w2 = 0.0;
    s.W = std::sqrt(w2);
    // For an ideal gas, with Z = 1 and dPdD = RT, this reduces to cp / cv.
    s.Kappa = w2 * s.Mm / (RT * 1000.0 * s.Z);
}

// The word covers codes from 64 upwards, so code 70 sets bit 6; a smaller code would make the
// shift count negative. A null word means the caller wants no error bits.
void SetBit(uint64_t* word, int code)
{
    if (word)
        *word |= uint64_t{1} << (code - 64);
}

} // namespace

void GergSetup()
{
    std::call_once(g_setupOnce, Prepare);
}

// On rejected input only s.Mm is updated. Every other outcome, failures included, goes on to
// Properties, so the caller must check the returned code before using the results.
int CalcGerg2008(Gerg2008State& s, const GergCompositionVector& x, uint64_t* errorWord)
{
    // The functions below read the prepared tables directly, so the setup has to be complete
    // first; repeated calls cost almost nothing.
    GergSetup();
    s.Mm = MolarMass(x);
    // Inputs the equations cannot take: no component present, a temperature
    // that is not positive or a pressure that is not a number.
    if (!(s.Mm > 0.0) || !(s.T > 0.0) || !std::isfinite(s.T) || !std::isfinite(s.P) || s.P < 0.0) {
        SetBit(errorWord, kCalcErrGergNoConvergenceLp1);
        return kGergSolverFailed;
    }
    const int outcome = Density(s, x);
    if (outcome == kGergSolverFailed)
        SetBit(errorWord, kCalcErrGergNoConvergenceLp1);
    else if (outcome == kGergNoConvergence)
        SetBit(errorWord, kCalcErrGergNoConvergenceLp2);
    else if (outcome == kGergPressureZero)
        SetBit(errorWord, kCalcErrGergPressureZero);
    Properties(s, x);
    return outcome;
}
