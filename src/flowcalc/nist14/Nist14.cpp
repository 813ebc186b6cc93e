// Corresponding-states thermodynamics, transport and the property entry.
#include "flowcalc/nist14/Nist14.h"

#include <algorithm>
#include <cmath>

namespace qx::nist14 {
namespace {

constexpr double kRJ = 8.31434;        // J/(mol K) where energies are formed
constexpr double kRDefault = 0.0831434; // L bar/(mol K)
// The two values sum to one, so a split pinned to one edge still gives both phases a nonzero
// amount. kTrace is also the least fraction at which Nist14Properties evaluates a phase.
constexpr double kTrace = 2e-7;
constexpr double kNearOne = 0.9999998;

// a_n(T) = sum b_k T^p: {n, k (1-based), p}
struct Term {
    // Up to n = 9 the coefficient a_n multiplies rho^n in the pressure; from n = 10 on it
    // multiplies rho^(2n-17) exp(-gamma rho^2). Evaluate relies on that boundary.
    int n, k;
    double p;
};
// Each b_k appears once, and terms with the same n add up: a_2 = b_1 T + b_2 sqrt(T) + b_3 + b_4/T
// + b_5/T^2.
constexpr Term kTerms[] = {
    {2, 1, 1}, {2, 2, 0.5}, {2, 3, 0}, {2, 4, -1}, {2, 5, -2}, {3, 6, 1}, {3, 7, 0}, {3, 8, -1}, {3, 9, -2},
    {4, 10, 1}, {4, 11, 0}, {4, 12, -1}, {5, 13, 0}, {6, 14, -1}, {6, 15, -2}, {7, 16, -1}, {8, 17, -1},
    {8, 18, -2}, {9, 19, -2}, {10, 20, -2}, {10, 21, -3}, {11, 22, -2}, {11, 23, -4}, {12, 24, -2},
    {12, 25, -3}, {13, 26, -2}, {13, 27, -4}, {14, 28, -2}, {14, 29, -3}, {15, 30, -2}, {15, 31, -3},
    {15, 32, -4},
};

} // namespace

// The sign is kept, so -8 gives -2. PengRobinsonZ needs this because r - sd can be negative when
// the cubic has one real root.
double Nist14SignedCubeRoot(double x)
{
    return x < 0 ? -std::cbrt(-x) : std::cbrt(x);
}

// Sum of an inverse power and three decaying exponentials in the reduced temperature T / epsK.
// tStar must be positive. Only l = 1, s = 1 selects the first table; another pair of indices falls
// back to the second.
double Nist14CollisionIntegral(int l, int s, double tStar)
{
    const auto& c = (l == 1 && s == 1) ? kNeufeld11 : kNeufeld22;
    return c[0] / std::pow(tStar, c[1]) + c[2] * std::exp(-c[3] * tStar) + c[4] * std::exp(-c[5] * tStar) +
           c[6] * std::exp(-c[7] * tStar);
}

namespace {

// Solves a y = b in place by Gauss-Jordan elimination with partial pivots;
// false when the matrix is singular.
bool GaussJordan(double (*a)[kFluidCount], double* b, int m)
{
    for (int c = 0; c < m; ++c) {
        int piv = c;
        // The largest entry left in the column becomes the pivot, which limits the growth of
        // rounding errors in the elimination below.
        for (int r = c + 1; r < m; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[piv][c]))
                piv = r;
        // The test is for an exact zero, so a nearly singular matrix still goes through. On
        // failure a and b are left partly reduced and must not be reused.
        if (a[piv][c] == 0)
            return false;
        if (piv != c) {
            for (int k = 0; k < m; ++k)
                std::swap(a[c][k], a[piv][k]);
            std::swap(b[c], b[piv]);
        }
        // The pivot is copied first because the loop overwrites a[c][c] with 1 when k reaches c;
        // dividing by the element itself would spoil the rest of the row.
        const double d = a[c][c];
        for (int k = 0; k < m; ++k)
            a[c][k] /= d;
        b[c] /= d;
        // Rows above the pivot are cleared as well as those below, so the matrix ends as the
        // identity and b holds the solution with no back substitution.
        for (int r = 0; r < m; ++r) {
            if (r == c || a[r][c] == 0)
                continue;
            const double f = a[r][c];
            for (int k = 0; k < m; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    return true;
}

// Solves a linear system for the sphere mixture's viscosity and adds a term for momentum transfer
// at contact, in units set by sigmaRef and mRef. At n = 0 the contact values are 1 and the b terms
// vanish, which leaves the dilute limit. The fractions must be positive, as a zero one empties a
// row of H and the result becomes 0.
double EnskogViscosity(int count, double n, const double* sigma, const double* x, const double* m,
                       double sigmaRef, double mRef)
{
    // Keeps the indices inside the fixed-size local arrays whatever count is passed.
    const int c = std::clamp(count, 0, kFluidCount);
    double xi2 = 0, xi3 = 0;
    for (int i = 0; i < c; ++i) {
        xi2 += x[i] * sigma[i] * sigma[i];
        xi3 += x[i] * sigma[i] * sigma[i] * sigma[i];
    }
    xi2 *= 0.523598776 * n;
    xi3 *= 0.523598776 * n;
    // The free fraction must stay above zero, since g divides by its cube.
    const double o = 1 - xi3;
    double g[kFluidCount][kFluidCount], b[kFluidCount][kFluidCount], e[kFluidCount][kFluidCount];
    for (int i = 0; i < c; ++i)
        for (int j = 0; j < c; ++j) {
            // For a like pair d is half the diameter. One component with xi3 = 0.2 has d * xi2 =
            // 0.1, so g = (0.64 + 0.24 + 0.02) / 0.512 = 1.76.
            const double d = sigma[i] * sigma[j] / (sigma[i] + sigma[j]);
            g[i][j] = (o * o + 3 * d * xi2 * o + 2 * d * d * xi2 * xi2) / (o * o * o);
            const double sij = (sigma[i] + sigma[j]) / 2;
            b[i][j] = 2.094395104 * n * sij * sij * sij;
            // Twice the reduced mass, which for a like pair is the mass itself; e is then 1 for a
            // sphere with the reference mass and diameter.
            const double mij = 2 * m[i] * m[j] / (m[i] + m[j]);
            e[i][j] = std::sqrt(mij / mRef) * (sigmaRef / sij) * (sigmaRef / sij);
        }
    double H[kFluidCount][kFluidCount] = {};
    double y[kFluidCount], yy[kFluidCount];
    double transfer = 0;
    for (int i = 0; i < c; ++i) {
        double s = 0;
        for (int j = 0; j < c; ++j)
            s += x[j] * m[j] / (m[i] + m[j]) * b[i][j] * g[i][j];
        // Two copies are needed: GaussJordan overwrites yy with the solution, while y keeps the
        // right-hand side for the closing product.
        y[i] = yy[i] = x[i] * (1 + 0.8 * s);
        H[i][i] = x[i] * x[i] * g[i][i] / e[i][i];
        for (int j = 0; j < c; ++j) {
            transfer += x[i] * x[j] * b[i][j] * b[i][j] * g[i][j] * e[i][j];
            if (j == i)
                continue;
            // Equal masses give mm = 1/4. The diagonal gathers a share from each partner, so it
            // has to be set to its own term before this loop adds to it.
            const double mm = m[i] * m[j] / ((m[i] + m[j]) * (m[i] + m[j]));
            const double w = 2 * x[i] * x[j] * g[i][j] / e[i][j] * mm;
            H[i][i] += w * (5.0 / 3.0 + m[j] / m[i]);
            H[i][j] = -w * (2.0 / 3.0);
        }
    }
    if (!GaussJordan(H, yy, c))
        return 0;
    double eta = 0;
    for (int i = 0; i < c; ++i)
        eta += y[i] * yy[i];
    return eta + 8 / 13.0899694 * transfer;
}

} // namespace

// The dense part only: the dilute limit of the spheres is left to the
// Chapman-Enskog term of the real molecules.
double Nist14EnskogTerms(int count, double n, const double* sigma, const double* x, const double* m,
                         double sigmaRef, double mRef)
{
    // At n = 0 both calls agree and the result is exactly zero, so the term switches on smoothly
    // with density.
    return EnskogViscosity(count, n, sigma, x, m, sigmaRef, mRef) -
           EnskogViscosity(count, 0, sigma, x, m, sigmaRef, mRef);
}

// Makes one fluid current for the equation, saturation and excess functions, which read cur_.
// Numbers are one-based, and one out of range keeps the fluid loaded before. Code that loads a
// component must reload refFluid_ before it returns to code working on the reference.
void Nist14Calculator::Nist14LoadFluid(int fluid)
{
    if (fluid < 1 || fluid > kFluidCount)
        return;
    cur_ = kFluidRows[fluid - 1].c;
    fluid_ = fluid;
    // A zero in the table means the default, the inverse square of the critical density.
    gamma_ = cur_[kFieldGamma] == 0 ? 1.0 / (cur_[kFieldRhoc] * cur_[kFieldRhoc]) : cur_[kFieldGamma];
    zc_ = cur_[kFieldPc] / (cur_[kFieldRhoc] * cur_[kFieldR] * cur_[kFieldTc]);
    // The cache is keyed by temperature alone, so without this reset a second fluid at the same
    // temperature would be given the first one's coefficients.
    cacheT_ = -1;
    // A temperature of zero only fits the vapour pressure line of the new fluid; no saturation
    // state is solved.
    Nist14Saturation(0, 0);
}

// Fills a_n(T) with its first and second temperature derivatives once per temperature, so that
// density iterations at fixed T reuse the powers. T must be positive.
void Nist14Calculator::TemperatureTerms(double T)
{
    if (T == cacheT_)
        return;
    a_.fill(0);
    aT_.fill(0);
    aTT_.fill(0);
    for (const Term& t : kTerms) {
        const double b = cur_[kFieldB1 + t.k - 1];
        // The derivatives come from the value itself: for b/T^2 they are -2v/T and 6v/T^2.
        const double v = b * std::pow(T, t.p);
        a_[t.n] += v;
        aT_[t.n] += t.p * v / T;
        aTT_[t.n] += t.p * (t.p - 1) * v / (T * T);
    }
    cacheT_ = T;
}

// Computes pressure, its two slopes and the residual Helmholtz energy with its temperature
// derivatives in one pass. The residual energy is the integral of (p - rho R T) / rho^2 from zero
// density, so each pressure term has a matching closed integral jn. The density must be positive,
// because the slope divides by it.
Nist14Calculator::Eval Nist14Calculator::Evaluate(double T, double rho)
{
    TemperatureTerms(T);
    const double R = cur_[kFieldR];
    // Starts from the ideal gas: p = rho R T with slopes R T by density and rho R by temperature.
    // The residual parts start at zero as the ideal gas has none.
    Eval e{rho * R * T, R * T, rho * R, 0, 0, 0};
    double rn = rho; // rho^(n-1)
    for (int n = 2; n <= 9; ++n) {
        const double pn = rn * rho;
        // Integral of rho^(n-2): the pressure term a_2 rho^2 contributes a_2 rho to the residual
        // energy.
        const double jn = rn / (n - 1);
        e.p += a_[n] * pn;
        e.dpdt += aT_[n] * pn;
        e.dpdrho += a_[n] * n * rn;
        e.ares += a_[n] * jn;
        e.aresT += aT_[n] * jn;
        e.aresTT += aTT_[n] * jn;
        rn = pn;
    }
    const double r2 = rho * rho;
    const double s = gamma_ * r2;
    const double ex = std::exp(-s);
    double sj = 1, sum = 0, gk = gamma_;
    double pw = rho * r2; // rho^(2n-17) starting at n = 10
    // The exponential terms have integrals that follow a recurrence: sj is s^k/k!, sum its running
    // total and gk the power gamma^(k+1). All three must advance in step with k.
    for (int k = 0; k <= 5; ++k) {
        const int n = 10 + k;
        if (k > 0)
            sj *= s / k;
        sum += sj;
        // For k = 0 the bracket is 1 - exp(-gamma rho^2); each further k takes one more term of
        // the exponential series. The bracket tends to zero with density, as the residual energy
        // must.
        const double jn = kFactorials[k] / (2 * gk) * (1 - ex * sum);
        const double pn = ex * pw;
        const double dpn = ex * ((2 * n - 17) * pw / rho - 2 * gamma_ * pw * rho);
        e.p += a_[n] * pn;
        e.dpdt += aT_[n] * pn;
        e.dpdrho += a_[n] * dpn;
        e.ares += a_[n] * jn;
        e.aresT += aT_[n] * jn;
        e.aresTT += aTT_[n] * jn;
        gk *= gamma_;
        pw *= r2;
    }
    // A pressure of exactly zero is replaced because PhaseProperties divides by it.
    if (e.p == 0)
        e.p = 1e-34;
    return e;
}

// The Gibbs energy leaves out the parts that depend on temperature only, so it is good for
// comparing two densities at one temperature, as the saturation solve does, and not for comparing
// temperatures.
Nist14Calculator::Mbwr Nist14Calculator::Nist14Mbwr(double T, double rho)
{
    const Eval e = Evaluate(T, rho);
    const double gibbs = e.ares + e.p / rho + cur_[kFieldR] * T * std::log(rho);
    return {e.p, e.dpdrho, gibbs};
}

// Gives the residual properties divided by RT or R, plus zT and zRho, the derivatives of Z by ln T
// and ln rho. For an ideal gas they are zero: T (dp/dT) / (rho R T) is 1 and so is Z.
Nist14Calculator::Reference Nist14Calculator::Nist14ReferenceState(double rho0, double T0)
{
    const Eval e = Evaluate(T0, rho0);
    const double R = cur_[kFieldR];
    Reference r{};
    const double z = e.p / (rho0 * R * T0);
    r.zm1 = z - 1;
    r.a0 = e.ares / (R * T0);
    r.u0 = (e.ares - T0 * e.aresT) / (R * T0);
    r.s0r = -e.aresT / R;
    r.c0 = -T0 * e.aresTT / R;
    r.p0 = e.p;
    r.dpdt = e.dpdt;
    r.dpdrho = e.dpdrho;
    r.zT = T0 * e.dpdt / (rho0 * R * T0) - z;
    r.zRho = e.dpdrho / (R * T0) - z;
    return r;
}

// Finds the liquid and vapour densities with equal pressure and equal Gibbs energy by Newton steps
// on both at once. A temperature of zero or less only fits the vapour pressure line, and near or
// above the critical temperature the critical point is returned with both densities equal.
Nist14Calculator::Saturation Nist14Calculator::Nist14Saturation(int mode, double T)
{
    const double tc = cur_[kFieldTc], pc = cur_[kFieldPc], rhoc = cur_[kFieldRhoc];
    const double tt = cur_[kFieldTt], pt = cur_[kFieldPt], R = cur_[kFieldR];
    if (T <= 0) {
        // Straight line ln p = A/T + B through the triple point and the critical point; it serves
        // only as a starting value.
        vpA_ = std::log(pt / pc) / (1 / tt - 1 / tc);
        vpB_ = std::log(pc) - vpA_ / tc;
        return lastSat_;
    }
    if (T >= tc - 1e-6) {
        lastSat_ = {pc, rhoc, rhoc};
        return lastSat_;
    }
    const double tr = T / tc;
    double rl, rv;
    // Mode 1 starts from the last result. Loading another fluid does not clear lastSat_, so this
    // mode suits a nearby temperature of the same fluid.
    if (mode == 1 && lastSat_.rhoL > lastSat_.rhoV && lastSat_.rhoV > 0) {
        rl = lastSat_.rhoL;
        rv = lastSat_.rhoV;
    } else {
        const double ps = std::exp(vpA_ / T + vpB_);
        rv = ps / (R * T);
        // The liquid estimate rises from the critical density as T falls and is capped at the
        // triple point liquid density from the table.
        rl = std::min(rhoc / std::pow(zc_, std::pow(1 - tr, 2.0 / 7.0)), cur_[kFieldRhoTl]);
        // The ideal gas is a poor guess near the critical point, so the vapour is placed below the
        // liquid by a gap that closes at tc. At tr = 0.9 the gap is about 1.74 critical densities.
        if (tr >= 0.85)
            rv = rl - 3.75 * rhoc * std::pow(1 - tr, 0.333);
    }
    // Newton needs each density on its own stable branch, where pressure rises with density. The
    // liquid is made denser and the vapour thinner until that holds, within a limit of trials.
    for (int k = 0; k < 200; ++k) {
        const Mbwr m = Nist14Mbwr(T, rl);
        if (m.p > 0 && m.dpdrho > 0)
            break;
        rl *= 1.02;
    }
    for (int k = 0; k < 500; ++k) {
        if (Nist14Mbwr(T, rv).dpdrho > 0)
            break;
        rv *= 0.98;
    }
    Mbwr ml{}, mv{};
    for (int it = 0; it < 25; ++it) {
        ml = Nist14Mbwr(T, rl);
        mv = Nist14Mbwr(T, rv);
        const double f1 = ml.p - mv.p, f2 = ml.gibbs - mv.gibbs;
        // Close to the critical point both pressure slopes tend to zero and the system becomes
        // nearly singular, so small residuals are accepted there before the determinant test can
        // stop the solve.
        if (tr >= 0.99 && f1 * f1 + f2 * f2 <= 1e-6)
            break;
        // At constant temperature dG/drho is (dp/drho) / rho, so the second row needs no further
        // evaluation of the equation.
        const double j11 = ml.dpdrho, j12 = -mv.dpdrho, j21 = ml.dpdrho / rl, j22 = -mv.dpdrho / rv;
        const double det = j11 * j22 - j12 * j21;
        if (std::fabs(det) <= 1e-10) {
            status_ |= kNist14SingularSaturation;
            break;
        }
        const double dl = -(f1 * j22 - j12 * f2) / det;
        const double dv = -(j11 * f2 - j21 * f1) / det;
        double nl = rl + dl, nv = rv + dv;
        // The liquid is held at or above the critical density and the vapour at or below it, so
        // the two cannot swap or run to the same branch. A bad vapour step halves the density
        // instead, which keeps it positive.
        if (nl < rhoc)
            nl = rhoc;
        if (nv > rhoc || nv <= 0)
            nv = rv / 2;
        const bool done = std::fabs(dl / rl) < 1e-4 && std::fabs(dv / rv) < 1e-4;
        rl = nl;
        rv = nv;
        if (done) {
            // The returned pressure is read from the vapour side, so it is evaluated again at the
            // density just stepped to.
            mv = Nist14Mbwr(T, rv);
            break;
        }
    }
    lastSat_ = {mv.p, rl, rv};
    return lastSat_;
}

// Looks for a density of the loaded fluid at T0 and P0 in three stages: Newton from the requested
// phase, Newton from the phase that P0 favours, then bisection. Phase 1 means liquid. Below the
// critical temperature the root can belong to the other phase. P0 must be positive, as the
// tolerances divide by it.
double Nist14Calculator::SolveReferenceDensity(double T0, double P0, int phase)
{
    const double tc = cur_[kFieldTc], pc = cur_[kFieldPc], rhoc = cur_[kFieldRhoc], R = cur_[kFieldR];
    const double rhoMax = 1.25 * cur_[kFieldRhoTl];
    const bool liquid = phase == 1;
    const bool below = T0 < tc;
    Saturation sat{};
    double start;
    if (!below) {
        start = P0 >= pc ? 2 * rhoc : P0 / (R * T0);
    } else {
        sat = Nist14Saturation(0, T0);
        // The liquid start lies a third of the way from saturation to the triple point density, on
        // the steep side of the curve.
        start = liquid ? (2 * sat.rhoL + cur_[kFieldRhoTl]) / 3 : sat.rhoV;
    }
    double last = start;
    // Returns -1 on failure, which no valid density can equal. The last density tried stays in
    // last and later tells bisection which branch to search.
    auto newton = [&](double rho, bool liquidRoot) {
        for (int step = 1; step <= 20; ++step) {
            const Mbwr m = Nist14Mbwr(T0, rho);
            last = rho;
            // Written as a negation so that a NaN also ends the attempt. A liquid root may pass
            // through negative pressures on its way; a vapour root may not.
            if (!(m.dpdrho > 0.001 && (liquidRoot || m.p > 0)))
                return -1.0;
            const double d = (P0 - m.p) / m.dpdrho;
            const double next = rho + d;
            // At least one correction must have been made, and the density step and the pressure
            // error must both be small. On a steep liquid branch a tiny step can still hide a
            // large pressure error.
            if (step > 1 && std::fabs(d / rho) <= 1e-7 &&
                (std::fabs(P0 - m.p) / P0 <= 1e-7 || std::fabs(P0 - m.p) <= 1e-10))
                return rho;
            if (next <= 0 || next > rhoMax)
                return -1.0;
            rho = next;
        }
        return -1.0;
    };
    double rho = newton(start, liquid);
    if (rho < 0 && below) {
        const bool toLiquid = P0 >= sat.p;
        const double other = toLiquid ? (2 * sat.rhoL + cur_[kFieldRhoTl]) / 3 : sat.rhoV;
        rho = newton(other, toLiquid);
    }
    if (rho > 0)
        return rho;
    double lo, hi;
    // The bracket ends at the saturation density, so it leaves out the loop between the phases
    // where pressure does not rise steadily with density. Without that, the comparison with P0
    // could discard the wrong half.
    if (!below) {
        lo = 0;
        hi = rhoMax;
    } else if (last >= rhoc) {
        lo = sat.rhoL;
        hi = rhoMax;
    } else {
        lo = 0;
        hi = sat.rhoV;
    }
    double mid = (lo + hi) / 2;
    for (int k = 0; k < 200; ++k) {
        mid = (lo + hi) / 2;
        const double p = Nist14Mbwr(T0, mid).p;
        if (std::fabs(p - P0) / P0 <= 1e-6)
            return mid;
        // The bracket has closed without meeting the pressure tolerance; the midpoint is returned
        // and the status flag tells the caller so.
        if (std::fabs(hi - lo) <= 1e-7 * std::max(hi, 1e-30)) {
            status_ |= kNist14Bisection;
            return mid;
        }
        if (p < P0)
            lo = mid;
        else
            hi = mid;
    }
    status_ |= kNist14Bisection;
    return mid;
}

// Sets f and h, which map the component's state to the reference by T0 = T / f and rho0 = rho h,
// and their logarithmic derivatives. It tries an exact match of the two equations, then the
// saturation boundary, then the acentric factor correlation. The old f and h are input too, since
// they place the component's current state.
void Nist14Calculator::UpdateShapeFactors(Comp& c, double T0, double rho0)
{
    const auto& rr = kFluidRows[refFluid_ - 1].c;
    const double tc0 = rr[kFieldTc], rhoc0 = rr[kFieldRhoc], omega0 = rr[kFieldOmega];
    const double zc0 = rr[kFieldPc] / (rhoc0 * rr[kFieldR] * tc0);
    // The reference maps onto itself, so its factors are 1 and do not vary.
    if (c.fluid == refFluid_) {
        c.f = c.h = 1;
        c.fT = c.hT = c.fRho = c.hRho = 0;
        return;
    }
    // With f = 1.2 and T0 = 300 the component stands at 360 K. The floor keeps the logarithm below
    // defined.
    const double ti = std::max(c.f * T0, 1e-6);
    const double ri = rho0 / c.h;
    // Exact matching and the saturation boundaries need the component's own
    // equation; without one the correlation maps it.
    if (c.ownEquation && ti >= c.tt && ri <= 1.25 * c.rhoTl && MatchShapeFactors(c, T0, rho0, ti, ri))
        return;
    if (c.ownEquation && ti >= c.tt && ti <= c.tc && SaturationShapeFactors(c, ti))
        return;
    const double dw = c.omega - omega0;
    const double lt = std::log(ti / c.tc);
    const double theta = 1 + dw * (c.shape[0] + c.shape[1] * lt);
    const double phi = 1 + dw * (c.shape[2] + c.shape[3] * lt);
    c.f = c.tc / tc0 * theta;
    c.h = rhoc0 * zc0 / (c.rhoc * c.zc) * phi;
    // Derivative of ln f by ln T: only the logarithm in theta varies, which gives dw * shape[1] /
    // theta. The correlation has no density in it, hence the zeros that follow.
    c.fT = dw * c.shape[1] / theta;
    c.hT = dw * c.shape[3] / phi;
    c.fRho = c.hRho = 0;
}

// Reduces the two matching conditions to one unknown, the reference temperature t0, because f = ti
// / t0 and h follows from the liquid densities there. It always leaves the reference fluid loaded,
// also on failure.
bool Nist14Calculator::SaturationBoundary(int fluid, double ti, double& f, double& h)
{
    // Equal reduced vapour pressure and saturated liquid density:
    // Psat_i(Ti) = (f/h) Psat_0(Ti/f) and rho_l,i(Ti) = rho_l,0(Ti/f) / h.
    Nist14LoadFluid(fluid);
    // Kept as a copy, since the solves for the reference overwrite the stored saturation state.
    const Saturation own = Nist14Saturation(0, ti);
    Nist14LoadFluid(refFluid_);
    if (!(own.p > 0 && own.rhoL > 0))
        return false;
    auto mismatch = [&](double t0) {
        const Saturation r = Nist14Saturation(0, t0);
        return std::log(r.p) - std::log(own.p * r.rhoL * t0 / (own.rhoL * ti));
    };
    // The ends stay just inside the triple and critical points, where both phases of the reference
    // are distinct.
    double lo = cur_[kFieldTt] * 1.0001, hi = cur_[kFieldTc] * 0.9999;
    double flo = mismatch(lo), fhi = mismatch(hi);
    // Without a change of sign there is no bracketed root. A NaN from either end fails this test
    // as well.
    if (!(flo * fhi < 0))
        return false;
    for (int k = 0; k < 60 && hi - lo > 1e-9 * hi; ++k) {
        const double mid = (lo + hi) / 2;
        const double fm = mismatch(mid);
        if ((fm < 0) == (flo < 0)) {
            lo = mid;
            flo = fm;
        } else {
            hi = mid;
        }
    }
    const double t0 = (lo + hi) / 2;
    const Saturation r = Nist14Saturation(0, t0);
    f = ti / t0;
    h = r.rhoL / own.rhoL;
    return true;
}

// Takes the factors at ti and gets their temperature slopes from points 0.1 % either side, so all
// three temperatures must lie between the component's triple and critical points. The component is
// changed only once all three solves succeed, which lets the caller fall back to the correlation.
bool Nist14Calculator::SaturationShapeFactors(Comp& c, double ti)
{
    double f, h, fp, hp, fm, hm;
    const double up = ti * 1.001, down = ti * 0.999;
    if (!SaturationBoundary(c.fluid, ti, f, h) || up > c.tc || down < c.tt ||
        !SaturationBoundary(c.fluid, up, fp, hp) || !SaturationBoundary(c.fluid, down, fm, hm))
        return false;
    const double span = std::log(up / down);
    c.f = f;
    c.h = h;
    c.fT = std::log(fp / fm) / span;
    c.hT = std::log(hp / hm) / span;
    c.fRho = c.hRho = 0;
    return true;
}

// Holds the component's state fixed and moves the reference state until Z and the residual
// Helmholtz energy agree. On success it writes f, h and their derivatives; on failure the
// component stays as it was. The reference is loaded on return either way.
bool Nist14Calculator::MatchShapeFactors(Comp& c, double T0, double rho0, double ti, double ri)
{
    // Equal Z and residual Helmholtz energy of the component and the
    // reference; Newton in (ln T0', ln rho0').
    Nist14LoadFluid(c.fluid);
    const Reference own = Nist14ReferenceState(ri, ti);
    Nist14LoadFluid(refFluid_);
    const double ttRef = cur_[kFieldTt];
    double x = std::log(T0), y = std::log(rho0);
    double j11 = 0, j12 = 0, j21 = 0, j22 = 0, det = 0;
    bool accepted = false;
    for (int step = 0; step < 15; ++step) {
        const double t = std::exp(x);
        // Below its triple point the reference equation is not used; leaving the loop unaccepted
        // makes the caller try the next method.
        if (t < ttRef)
            break;
        const Reference r = Nist14ReferenceState(std::exp(y), t);
        const double f1 = r.zm1 - own.zm1, f2 = r.a0 - own.a0;
        // Slopes by ln T and ln rho: those of Z are zT and zRho, those of the residual energy are
        // -u0 and zm1. The matrix from the last pass is used again below for the derivatives of
        // the match.
        j11 = r.zT;
        j12 = r.zRho;
        j21 = -r.u0;
        j22 = r.zm1;
        det = j11 * j22 - j12 * j21;
        if (std::fabs(det) < 1e-6)
            return false;
        const double dx = -(f1 * j22 - j12 * f2) / det;
        const double dy = -(j11 * f2 - j21 * f1) / det;
        x += dx;
        y += dy;
        if (std::fabs(dx) <= 1e-4 && std::fabs(dy) <= 1e-4 && std::fabs(f1) < 1e-4 && std::fabs(f2) < 1e-4) {
            accepted = true;
            break;
        }
    }
    if (!accepted)
        return false;
    // Derivatives of (ln T0', ln rho0') by the component's own state.
    const double xT = (own.zT * j22 - j12 * -own.u0) / det;
    const double yT = (j11 * -own.u0 - j21 * own.zT) / det;
    const double xR = (own.zRho * j22 - j12 * own.zm1) / det;
    const double yR = (j11 * own.zm1 - j21 * own.zRho) / det;
    // Since f = ti / T0' and h = rho0' / ri, ln f changes by 1 - xT per unit of ln ti and ln h by
    // yR - 1 per unit of ln ri.
    c.f = ti / std::exp(x);
    c.h = std::exp(y) / ri;
    c.fT = 1 - xT;
    c.hT = yT;
    c.fRho = -xR;
    c.hRho = yR - 1;
    return true;
}

// Treats the mixture as one fluid with its own f and h, summed over pairs, and carries the
// derivatives through the same sums. It must run after each change of the component factors and
// before fx_ and hx_ are used.
void Nist14Calculator::Mix(const std::array<double, kMax>& x)
{
    double hx = 0, fh = 0, dhT = 0, dfhT = 0, dhR = 0, dfhR = 0;
    for (int i = 0; i < n_; ++i) {
        const Comp& ci = comp_[i];
        const double ai = std::cbrt(ci.h);
        for (int j = 0; j < n_; ++j) {
            const Comp& cj = comp_[j];
            const double aj = std::cbrt(cj.h);
            const double s = ai + aj;
            // The cube of the mean of the two cube roots, which averages molecular sizes rather
            // than volumes.
            const double hij = eta_[i][j] * s * s * s / 8;
            const double fij = xi_[i][j] * std::sqrt(ci.f * cj.f);
            const double w = x[i] * x[j];
            // The factor 3 from the cube cancels the 1/3 from each cube root, so none appears
            // here.
            const double dhijT = eta_[i][j] * s * s * (ai * ci.hT + aj * cj.hT) / 8;
            const double dhijR = eta_[i][j] * s * s * (ai * ci.hRho + aj * cj.hRho) / 8;
            hx += w * hij;
            fh += w * fij * hij;
            dhT += w * dhijT;
            dhR += w * dhijR;
            dfhT += w * (fij * (ci.fT + cj.fT) / 2 * hij + fij * dhijT);
            dfhR += w * (fij * (ci.fRho + cj.fRho) / 2 * hij + fij * dhijR);
        }
    }
    hx_ = hx;
    fx_ = fh / hx;
    HT_ = dhT / hx;
    HRho_ = dhR / hx;
    // fh holds the product f h, so the derivative of ln h is subtracted to leave that of ln f.
    FT_ = dfhT / fh - HT_;
    FRho_ = dfhR / fh - HRho_;
}

// The critical ratios to the reference (theta = phi = 1).
void Nist14Calculator::StartShapeFactors(Comp& c) const
{
    if (c.fluid == refFluid_) {
        c.f = c.h = 1;
    } else {
        const auto& rr = kFluidRows[refFluid_ - 1].c;
        const double zc0 = rr[kFieldPc] / (rr[kFieldRhoc] * rr[kFieldR] * rr[kFieldTc]);
        c.f = c.tc / rr[kFieldTc];
        c.h = rr[kFieldRhoc] * zc0 / (c.rhoc * c.zc);
    }
    c.fT = c.hT = c.fRho = c.hRho = 0;
}

// Alternates between mapping P and T onto the reference, solving its density there and refreshing
// the shape factors at that state, until the density repeats. It leaves T0_, rho0_, fx_ and hx_
// for PhaseProperties and Transport, so these always describe the phase solved last.
double Nist14Calculator::Nist14MixtureDensity(double P, const std::array<double, kMax>& x, int phase)
{
    Nist14LoadFluid(refFluid_);
    const double T = T_;
    bool mapped = false;
    for (int i = 0; i < n_; ++i) {
        StartShapeFactors(comp_[i]);
        mapped |= comp_[i].fluid != refFluid_;
    }
    // A vapour is sought only up to the reference's critical density.
    double lo = 0, hi = phase == 2 ? cur_[kFieldRhoc] : 50.0;
    double rho0 = 0, prev = 0;
    bool converged = false;
    for (int pass = 1; pass <= 30; ++pass) {
        Mix(x);
        const double T0 = T / fx_;
        const double P0 = P * hx_ / fx_;
        if (pass >= 2) {
            // Pressure of the previous density carried back to the mixture with the new factors.
            // It tightens the bracket on each pass. Inside this block the name hides the flag
            // declared above.
            const double mapped = Nist14Mbwr(T0, rho0).p * fx_ / hx_;
            if (mapped < P)
                lo = std::max(lo, rho0);
            else
                hi = std::min(hi, rho0);
            // If ten passes have not settled, the density is bisected inside the bracket gathered
            // so far. This stops the factors and the density from chasing each other endlessly.
            if (pass >= 11) {
                if (std::fabs(mapped - P) <= 1e-5 * P || std::fabs(hi - lo) <= 1e-5 * hi) {
                    converged = true;
                    T0_ = T0;
                    break;
                }
                rho0 = (lo + hi) / 2;
            } else {
                rho0 = SolveReferenceDensity(T0, P0, phase);
            }
        } else {
            rho0 = SolveReferenceDensity(T0, P0, phase);
        }
        T0_ = T0;
        if (pass >= 2 && std::fabs(rho0 / prev - 1) < 1e-5) {
            converged = true;
            break;
        }
        prev = rho0;
        // When the only fluid is the reference the factors stay 1, so the second pass repeats the
        // first density and ends the loop.
        if (mapped)
            for (int i = 0; i < n_; ++i)
                UpdateShapeFactors(comp_[i], T0, rho0);
    }
    if (!converged)
        status_ |= kNist14DensityPasses;
    rho0_ = rho0;
    return rho0 / hx_;
}

// Adds each component's heat capacity, enthalpy and entropy from one set of coefficients: a
// constant and three terms in u = theta / T. Enthalpy and entropy are the integrals of the same
// terms, so the three stay consistent. Each theta must be nonzero, even where its amplitude is
// zero, because e - 1 is a divisor.
Nist14Calculator::Ideal Nist14Calculator::Nist14IdealGas(const std::array<double, kMax>& x) const
{
    const double T = T_;
    Ideal r{0, 0, 0};
    for (int i = 0; i < n_; ++i) {
        // Absent components are skipped since the mixing entropy takes ln(x).
        if (x[i] <= 0)
            continue;
        const Comp& c = comp_[i];
        double cp = c.cp0[0], h = c.cp0[0], s = c.cp0[0] * std::log(T);
        for (int k = 0; k < 3; ++k) {
            const double a = c.cp0[1 + 2 * k], u = c.cp0[2 + 2 * k] / T;
            const double e = std::exp(u);
            cp += a * u * u * e / ((e - 1) * (e - 1));
            h += a * u / (e - 1);
            s += a * (u / (e - 1) + std::log(e / (e - 1)));
        }
        r.cp0 += kRJ * x[i] * cp;
        r.h0 += x[i] * 4.184 * c.hConst + kRJ * T * x[i] * h;
        r.s0 += kRJ * x[i] * (c.sConst + s - std::log(x[i]));
    }
    return r;
}

// Viscosity above the dilute value for the loaded fluid. At zero density both exponentials equal
// exp(a), so the excess is exactly zero.
double Nist14Calculator::Nist14ExcessViscosity(double rho, double T) const
{
    const double* A = &cur_[kFieldVisc];
    const double a = A[0] + A[1] / T;
    const double b = A[2] + A[3] / std::pow(T, 1.5);
    const double c = A[4] + A[5] / T + A[6] / (T * T);
    return std::exp(a + b * std::pow(rho, 0.1) + (rho / cur_[kFieldRhoc] - 1) * std::sqrt(rho) * c) - std::exp(a);
}

// The polynomial has no constant term, so the excess vanishes at zero density.
double Nist14Calculator::Nist14ExcessConductivity(double rho, double T) const
{
    const double* B = &cur_[kFieldCond];
    const double d = rho / cur_[kFieldRhoc], tau = cur_[kFieldTc] / T;
    const double d2 = d * d;
    return B[0] * d + B[1] * d2 * d + (B[2] + B[3] * tau) * d2 * d2 + (B[4] + B[5] * tau) * d2 * d2 * d;
}

double Nist14Calculator::DiluteViscosity(const Comp& c, double T) const
{
    return 26.69167 * std::sqrt(c.m * T) / (c.sigma * c.sigma * Nist14CollisionIntegral(2, 2, T / c.epsK));
}

// Solves the pair system for the mixture at zero density. For one component it reduces to x^2 /
// (x^2 / eta), the pure viscosity.
double Nist14Calculator::Nist14DiluteGasMixture(const std::array<double, kMax>& x, double T) const
{
    // First Chapman-Enskog approximation: eta = x' H^-1 x.
    double H[kMax][kMax] = {};
    // Only components present enter the matrix, because a zero fraction would give a zero row and
    // make it singular.
    int idx[kMax];
    int m = 0;
    for (int i = 0; i < n_; ++i)
        if (x[i] > 0)
            idx[m++] = i;
    auto pair = [&](int i, int j, double& etaIJ, double& aStar, double& mij) {
        const Comp& a = comp_[i];
        const Comp& b = comp_[j];
        mij = 2 * a.m * b.m / (a.m + b.m);
        const double eps = std::sqrt(a.epsK * b.epsK), sig = (a.sigma + b.sigma) / 2;
        const double o22 = Nist14CollisionIntegral(2, 2, T / eps), o11 = Nist14CollisionIntegral(1, 1, T / eps);
        etaIJ = 26.69167 * std::sqrt(mij * T) / (sig * sig * o22);
        const double diff = 32.03 * std::sqrt(mij * T) / (sig * sig * o11);
        aStar = etaIJ / diff * 32.03 / 26.69167; // Omega(2,2) / Omega(1,1)
    };
    for (int p = 0; p < m; ++p) {
        const int i = idx[p];
        double etaI, as, mi;
        pair(i, i, etaI, as, mi);
        H[p][p] = x[i] * x[i] / etaI;
        for (int q = 0; q < m; ++q) {
            if (q == p)
                continue;
            const int j = idx[q];
            double etaIJ, aStar, mij;
            pair(i, j, etaIJ, aStar, mij);
            const double mi2 = comp_[i].m, mj2 = comp_[j].m;
            const double g = 2 * x[i] * x[j] / etaIJ * mi2 * mj2 / ((mi2 + mj2) * (mi2 + mj2));
            H[p][p] += g * (5 / (3 * aStar) + mj2 / mi2);
            H[p][q] = -g * (5 / (3 * aStar) - 1);
        }
    }
    double y[kMax];
    for (int p = 0; p < m; ++p)
        y[p] = x[idx[p]];
    // The row length belongs to the parameter's type, so this compiles only while kMax equals
    // kFluidCount.
    if (!GaussJordan(H, y, m))
        return 0;
    double eta = 0;
    for (int p = 0; p < m; ++p)
        eta += x[idx[p]] * y[p];
    return eta;
}

// Writes viscosity and thermal conductivity to slots 10 and 11, still unscaled. A single fluid
// with its own coefficients is evaluated directly. Otherwise the result is a dilute part, the
// reference's excess part scaled to the phase, and a correction for unequal molecule sizes;
// conductivity takes an internal energy part instead of that correction.
void Nist14Calculator::Transport(Phase& ph, double T, double rho, double cp0Phase)
{
    if (n_ == 1 && comp_[0].fluid == refFluid_ && comp_[0].ownTransport) {
        const Comp& c = comp_[0];
        const double etaD = DiluteViscosity(c, T);
        const double fint = (1.35558587 - 0.11306676 / (T / c.tc)) / 10;
        ph.prop[10] = etaD + Nist14ExcessViscosity(rho, T);
        ph.prop[11] = (etaD * (3.1178775 + fint * (cp0Phase - 20.7859)) / c.m + Nist14ExcessConductivity(rho, T)) / 1000;
        return;
    }
    // The mixture rules on a reference with transport coefficients: the
    // phase's own reference, or propane for a fluid alone whose own equation
    // has none (it is mapped onto propane at its state first).
    const int thermoRef = refFluid_;
    double t0 = T0_, r0 = rho0_, hx = hx_;
    if (!kFluidRows[refFluid_ - 1].hasTransport) {
        // Only a fluid alone can have another reference than 3, so just comp_[0] needs mapping.
        // refFluid_ must change first, because the factor functions read it.
        refFluid_ = 3;
        Comp& c = comp_[0];
        StartShapeFactors(c);
        // UpdateShapeFactors multiplies by f and divides by h, so these arguments put the
        // component at exactly T and rho.
        UpdateShapeFactors(c, T / c.f, rho * c.h);
        t0 = T / c.f;
        r0 = rho * c.h;
        hx = c.h;
        // The correlation path loads nothing, so the reference coefficients are loaded here for
        // the excess calls below.
        Nist14LoadFluid(refFluid_);
    }
    const double e0 = Nist14ExcessViscosity(r0, t0);
    const double c0 = Nist14ExcessConductivity(r0, t0);
    const double m0 = cur_[kFieldM];
    std::array<double, kMax> mEta{}, mLam{};
    for (int i = 0; i < n_; ++i) {
        const Comp& c = comp_[i];
        if (ph.x[i] <= 0)
            continue;
        // The reference needs no correction: its effective mass is its own molar mass.
        if (c.fluid == refFluid_) {
            mEta[i] = mLam[i] = m0;
            continue;
        }
        // Without excess coefficients of its own the component takes the
        // reference's scaled by its shape factors: its own molar mass.
        if (!c.ownTransport) {
            mEta[i] = mLam[i] = c.m;
            continue;
        }
        Nist14LoadFluid(c.fluid);
        const double ri = r0 / c.h, ti = t0 * c.f;
        const double ei = Nist14ExcessViscosity(ri, ti), ci = Nist14ExcessConductivity(ri, ti);
        const double h23 = std::pow(c.h, 2.0 / 3.0);
        // Effective mass that makes the scaled reference excess reproduce the component's own
        // value at the corresponding state. It is e0 sqrt(f M / m0) / h^(2/3) = ei solved for
        // sqrt(M); the next line does the same for conductivity, where M stands in the
        // denominator.
        const double me = (ei / e0) * h23 * std::sqrt(m0 / c.f);
        const double ml = m0 * std::sqrt(c.f / m0) / h23 * c0 / ci;
        mEta[i] = me * me;
        mLam[i] = ml * ml;
    }
    // The loop above may have left a component loaded.
    Nist14LoadFluid(refFluid_);
    double sEta = 0, sLam = 0;
    for (int i = 0; i < n_; ++i) {
        if (ph.x[i] <= 0)
            continue;
        for (int j = 0; j < n_; ++j) {
            if (ph.x[j] <= 0)
                continue;
            const double s = std::cbrt(comp_[i].h) + std::cbrt(comp_[j].h);
            const double hij = eta_[i][j] * s * s * s / 8;
            const double fij = xi_[i][j] * std::sqrt(comp_[i].f * comp_[j].f);
            const double w = ph.x[i] * ph.x[j] * std::sqrt(fij) * std::pow(hij, 4.0 / 3.0);
            const double me = 2 * mEta[i] * mEta[j] / (mEta[i] + mEta[j]);
            const double ml = 2 * mLam[i] * mLam[j] / (mLam[i] + mLam[j]);
            sEta += w * std::sqrt(me);
            sLam += w / std::sqrt(ml);
        }
    }
    // For the reference alone, with f, h and the pair parameters at 1, both sums cancel against
    // sqrt(m0) and the factors become 1.
    const double fEta = sEta / (hx * hx * std::sqrt(m0));
    const double fLam = sLam * std::sqrt(m0) / (hx * hx);
    const double etaD = Nist14DiluteGasMixture(ph.x, T);
    double mMix = 0, lInt = 0;
    std::array<double, kMax> li{};
    for (int i = 0; i < n_; ++i) {
        const Comp& c = comp_[i];
        mMix += ph.x[i] * c.m;
        if (ph.x[i] <= 0)
            continue;
        // A composition of one component alone gives its pure ideal gas heat capacity, from which
        // the internal part of the conductivity is taken.
        std::array<double, kMax> one{};
        one[i] = 1;
        const double cpi = Nist14IdealGas(one).cp0;
        const double fint = (1.35558587 - 0.11306676 * c.tc / T) / 10;
        li[i] = DiluteViscosity(c, T) * (cpi - 20.7859) * fint / c.m;
    }
    for (int i = 0; i < n_; ++i)
        for (int j = 0; j < n_; ++j)
            if (ph.x[i] > 0 && ph.x[j] > 0 && li[i] + li[j] != 0)
                lInt += ph.x[i] * ph.x[j] * 2 * li[i] * li[j] / (li[i] + li[j]);
    // Size-difference correction: the mixture's hard spheres against the
    // same fractions and masses with the one-fluid diameter.
    double sig[kMax], xs[kMax], ms[kMax], sigX[kMax];
    for (int i = 0; i < n_; ++i) {
        // The sphere diameter follows the cube root of h, so a component that maps with a larger h
        // counts as a larger molecule.
        sig[i] = std::cbrt(200 * comp_[i].h / 1.8418334);
        // The floor keeps the rows of the Enskog matrix nonzero for a component absent from this
        // phase; otherwise the solve would fail and return 0.
        xs[i] = ph.x[i] > 0 ? ph.x[i] : 1e-8;
        ms[i] = comp_[i].m;
    }
    double s3 = 0;
    for (int i = 0; i < n_; ++i)
        for (int j = 0; j < n_; ++j) {
            const double sij = (sig[i] + sig[j]) / 2;
            s3 += xs[i] * xs[j] * sij * sij * sij;
        }
    // The one-fluid diameter comes from the same pair sum. If the diameters are equal the two
    // Enskog calls agree up to rounding and the correction disappears.
    const double sx = std::cbrt(s3);
    for (int i = 0; i < n_; ++i)
        sigX[i] = sx;
    const double nRed = 0.0006023 * rho;
    const double scale = 26.693 * std::sqrt(mMix * T) / (sx * sx);
    const double enskog = scale * (Nist14EnskogTerms(n_, nRed, sig, xs, ms, sx, mMix) -
                                   Nist14EnskogTerms(n_, nRed, sigX, xs, ms, sx, mMix));
    ph.prop[10] = etaD + fEta * e0 + enskog;
    ph.prop[11] = (3.1178775 * etaD / mMix + fLam * c0 + lInt) / 1000;
    // Restores the reference used for density and energy, so that the next phase starts from the
    // right equation.
    if (refFluid_ != thermoRef) {
        refFluid_ = thermoRef;
        Nist14LoadFluid(refFluid_);
    }
}

// Solves the phase density, then derives the thermodynamic values from the reference state and the
// mixture factors' derivatives. The density call must come first, as it sets T0_, rho0_ and the
// mixture factors read below, and ph.x and ph.frac must already be filled.
void Nist14Calculator::PhaseProperties(Phase& ph, int phase, double T, double P)
{
    const double rho = Nist14MixtureDensity(P, ph.x, phase);
    const Reference r = Nist14ReferenceState(rho0_, T0_);
    const Ideal ig = Nist14IdealGas(ph.x);
    const double xr = rho0_ * r.dpdrho / r.p0, xt = T0_ * r.dpdt / r.p0;
    // Chain rule on P = p0(T0, rho0) fx / hx: at fixed density ln T0 moves by 1 - FT_ and ln rho0
    // by HT_ per unit of ln T. With zero factor derivatives it reduces to P / T * xt.
    const double dpdt = P / T * (xr * HT_ + xt * (1 - FT_) + FT_ - HT_);
    const double dpdrho = P / rho * ((1 + HRho_) * xr - xt * FRho_ + FRho_ - HRho_);
    const double z0 = r.zm1 + 1;
    const double g = 1 - FT_;
    // Collects the second derivatives of the residual energy through the mapping; with zero factor
    // derivatives only r.c0 remains.
    const double cvRes = r.c0 * g * g - r.u0 * g * g + r.u0 * g - 2 * r.zT * g * HT_ - r.zRho * HT_ * HT_ -
                         r.zm1 * HT_;
    const double h = ig.h0 + kRJ * T * (r.u0 * g + r.zm1 * (1 - HT_));
    const double s = ig.s0 + kRJ * (r.s0r - r.u0 * FT_ - r.zm1 * HT_ - std::log(1.01325 * kRDefault * T * rho));
    // Heat capacity at constant volume plus the expansion term. For an ideal gas that term is 1
    // and cancels the -1, which leaves cp0.
    const double cp = ig.cp0 + kRJ * (T * dpdt * dpdt / (rho * rho * dpdrho) / kRDefault + cvRes - 1);
    const double cv = ig.cp0 - kRJ + kRJ * cvRes;
    double m = 0;
    for (int i = 0; i < n_; ++i)
        m += ph.x[i] * comp_[i].m;
    ph.prop[0] = ph.frac;
    ph.prop[1] = m;
    ph.prop[2] = z0;
    ph.prop[3] = rho;
    ph.prop[4] = h;
    ph.prop[5] = s;
    ph.prop[6] = cp;
    ph.prop[7] = cp / cv;
    // The argument is held at zero or above, because a state off the stable branch could make
    // dpdrho negative and the root NaN.
    ph.prop[8] = std::sqrt(std::max(0.0, cp / cv * 100000 * dpdrho / m));
    // For an ideal gas T dpdt / (rho dpdrho) is 1, so the coefficient is zero.
    ph.prop[9] = -100 * (1 - T * dpdt / (rho * dpdrho)) / (rho * cp);
    Transport(ph, T, rho, ig.cp0);
    // Scaling comes last since the formulas above work in the internal units. Slots 0 to 2 are
    // ratios or molar mass and stay as they are.
    for (int p = 3; p < 12; ++p)
        ph.prop[p] *= kPropertyScale[p - 3];
}

// Estimates each vapour pressure and divides by the pressure, giving the split iteration its first
// K values.
void Nist14Calculator::Nist14InitialK(double P, double T)
{
    double pb = 0, inv = 0;
    std::array<double, kMax> pi{};
    for (int i = 0; i < n_; ++i) {
        const Comp& c = comp_[i];
        if (T < 1.1 * c.tc) {
            const double tr = T / c.tc;
            pi[i] = c.pc * std::exp(7.224 - 7.534 / tr - 2.598 * std::log(tr));
        } else {
            // Line in ln p against 1/T that gives 1 at the boiling temperature tb and pc at tc,
            // extended above tc.
            pi[i] = std::pow(c.pc, (1 / T - 1 / c.tb) / (1 / c.tc - 1 / c.tb));
        }
        pb += z_[i] * pi[i];
        inv += z_[i] / pi[i];
    }
    const double pd = 1 / inv;
    double p = P;
    // Outside the estimated dew and bubble pressures the K values could all lie on one side of 1.
    // Equal parts with pressures 10 and 2 give bounds 3.33 and 6; at P = 20 the midpoint 4.67 is
    // used, so K is 2.14 and 0.43.
    if (p < pd || p > pb)
        p = (pb + pd) / 2;
    for (int i = 0; i < n_; ++i)
        K_[i] = pi[i] / p;
}

void Nist14Calculator::PengRobinsonTerms(double T, double P)
{
    std::array<int, kMax> fluids{};
    for (int i = 0; i < n_; ++i)
        fluids[i] = comp_[i].fluid;
    // The terms depend only on T, P and the fluids. Unused entries stay 0 and real fluids start at
    // 1, so a change in the number of components also misses the cache.
    if (T == prT_ && P == prP_ && fluids == prFluids_)
        return;
    prFluids_ = fluids;
    for (int i = 0; i < n_; ++i) {
        const Comp& c = comp_[i];
        const double tr = T / c.tc, pr = P / c.pc;
        const double kappa = kPrKappa[0] + kPrKappa[1] * c.omega + kPrKappa[2] * c.omega * c.omega;
        const double s = 1 + kappa * (1 - std::sqrt(tr));
        prA_[i] = kPrOmegaA * s * s * pr / (tr * tr);
        prB_[i] = kPrOmegaB * pr / tr;
    }
    prT_ = T;
    prP_ = P;
}

// Solves the cubic for the compressibility factor of composition y and picks the smallest root for
// liquid, the largest for vapour. lnPhi, aMix and bMix are optional and may be null.
// PengRobinsonTerms must have run for the current T and P.
double Nist14Calculator::PengRobinsonZ(const std::array<double, kMax>& y, bool liquid, double* lnPhi, double* aMix,
                                       double* bMix) const
{
    double A = 0, B = 0;
    std::array<double, kMax> sumA{};
    for (int i = 0; i < n_; ++i) {
        B += y[i] * prB_[i];
        for (int j = 0; j < n_; ++j) {
            const double aij = std::sqrt(prA_[i] * prA_[j]) * oneMinusK_[i][j];
            sumA[i] += y[j] * aij;
            A += y[i] * y[j] * aij;
        }
    }
    const double c2 = -(1 - B), c1 = A - 3 * B * B - 2 * B, c0 = -(A * B - B * B - B * B * B);
    const double q = (3 * c1 - c2 * c2) / 9, r = (9 * c2 * c1 - 27 * c0 - 2 * c2 * c2 * c2) / 54;
    const double d = q * q * q + r * r;
    double zl, zv;
    // One real root: both phases get the same value.
    if (d > 0) {
        const double sd = std::sqrt(d);
        zl = zv = Nist14SignedCubeRoot(r + sd) + Nist14SignedCubeRoot(r - sd) - c2 / 3;
    } else {
        // The clamp stops rounding from pushing the ratio just past 1, where acos returns NaN.
        const double th = std::acos(std::clamp(r / std::sqrt(-q * q * q), -1.0, 1.0));
        const double m = 2 * std::sqrt(-q);
        double z[3];
        for (int k = 0; k < 3; ++k)
            z[k] = m * std::cos((th + 2 * M_PI * k) / 3) - c2 / 3;
        zl = std::min({z[0], z[1], z[2]});
        zv = std::max({z[0], z[1], z[2]});
        // A root at or below B would put the fluid inside its own molecular volume, and ln(Z - B)
        // would be undefined.
        if (zl <= B)
            zl = zv;
    }
    const double Z = liquid ? zl : zv;
    if (lnPhi) {
        const double lg = std::log((Z + kPrOnePlusRoot2 * B) / (Z - kPrRoot2MinusOne * B));
        for (int i = 0; i < n_; ++i)
            lnPhi[i] = prB_[i] / B * (Z - 1) - std::log(Z - B) -
                       A / (kPrTwoRoot2 * B) * (2 * sumA[i] / A - prB_[i] / B) * lg;
    }
    if (aMix)
        *aMix = A;
    if (bMix)
        *bMix = B;
    return Z;
}

// Finds the liquid fraction L at which the two phase compositions sum to the same total. The
// search covers the whole interval between the poles, so L may come back below 0 or above 1, which
// the caller reads as a single phase.
double Nist14Calculator::RachfordRice(int iteration)
{
    double lmin = -1e30, lmax = 1e30;
    bool below = false, above = false;
    for (int i = 0; i < n_; ++i) {
        if (z_[i] <= 0)
            continue;
        if (K_[i] > 1) {
            above = true;
            // Each K puts a pole outside the range 0 to 1: K = 2 at L = 2 and K = 0.5 at L = -1.
            // With equal parts of these two the root is L = 0.5.
            lmax = std::min(lmax, K_[i] / (K_[i] - 1));
        } else if (K_[i] < 1) {
            below = true;
            lmin = std::max(lmin, -K_[i] / (1 - K_[i]));
        }
    }
    // With the K values all on one side of 1 the function has no root, so the previous L_ is kept
    // and the status flag set.
    if (!below || !above) {
        status_ |= kNist14NoSplit;
        return L_;
    }
    double L = iteration == 1 ? 0.4 : L_;
    if (L <= lmin || L >= lmax)
        L = (lmin + lmax) / 2;
    double lo = lmin, hi = lmax;
    for (int step = 1;; ++step) {
        double g = 0, dg = 0;
        for (int i = 0; i < n_; ++i) {
            const double den = K_[i] + (1 - K_[i]) * L;
            g += z_[i] * (1 - K_[i]) / den;
            dg -= z_[i] * (1 - K_[i]) * (1 - K_[i]) / (den * den);
        }
        if (std::fabs(g) <= 1e-5)
            return L;
        // g falls with L
        if (g > 0)
            lo = L;
        else
            hi = L;
        // A Newton step that leaves the bracket is replaced by its midpoint, so the iterate cannot
        // cross a pole.
        double next = dg != 0 ? L - g / dg : (lo + hi) / 2;
        if (!(next > lo && next < hi))
            next = (lo + hi) / 2;
        const bool small = std::fabs(next - L) <= 1e-5 * std::max(std::fabs(L), 1e-12);
        L = next;
        if (small)
            return L;
        if (step > 25) {
            // A slow first solve is not flagged, as its K values are only estimates.
            if (iteration > 1)
                status_ |= kNist14RachfordRice;
            return L;
        }
    }
}

// A fluid alone without its own equation: its saturation boundary is the
// reference's at the corresponding state (shape factors by the
// correlation, which depend on T only), Psat = (f/h) Psat,0(T/f).
void Nist14Calculator::CorrespondingSaturation(double T, double P)
{
    Comp& c = comp_[0];
    StartShapeFactors(c);
    // The mapped temperature is T / f, so the correlation is evaluated at exactly T. It ignores
    // density, and the small value only fills the argument.
    UpdateShapeFactors(c, T / c.f, 1e-6);
    const double t0 = T / c.f;
    const double R = cur_[kFieldR];
    liquid_.x[0] = vapour_.x[0] = 1;
    K_[0] = 1;
    // Above the reference's critical temperature no boundary exists, and the fluid is treated as
    // vapour.
    if (t0 >= cur_[kFieldTc]) {
        liquid_.zGuess = vapour_.zGuess = zc_;
        L_ = 0;
        indicator_ = 0;
        return;
    }
    const Saturation s = Nist14Saturation(0, t0);
    const double psat = s.p * c.f / c.h;
    liquid_.zGuess = s.p / (s.rhoL * R * t0);
    vapour_.zGuess = s.p / (s.rhoV * R * t0);
    if (P < psat) {
        L_ = 0;
        indicator_ = 0;
    } else if (P > psat) {
        L_ = 1;
        indicator_ = 1;
    } else {
        L_ = 0.5;
        indicator_ = 2;
    }
}

// Decides how much of the feed is liquid and what each phase holds, leaving the results in L_,
// indicator_ (0 vapour, 1 liquid, 2 both), K_ and the two phases. A single fluid is compared with
// its saturation pressure; a mixture is iterated with the Peng-Robinson equation. The reference
// fluid must be loaded on entry.
void Nist14Calculator::Nist14PhaseSplit()
{
    const double T = T_, P = P_;
    liquid_.x.fill(0);
    vapour_.x.fill(0);
    if (n_ == 1 && comp_[0].fluid != refFluid_) {
        CorrespondingSaturation(T, P);
        return;
    }
    if (n_ == 1) {
        const Saturation s = Nist14Saturation(0, T);
        const double R = cur_[kFieldR];
        liquid_.x[0] = vapour_.x[0] = 1;
        K_[0] = 1;
        liquid_.zGuess = s.p / (s.rhoL * R * T);
        vapour_.zGuess = s.p / (s.rhoV * R * T);
        if (T >= cur_[kFieldTc] || P < s.p) {
            L_ = 0;
            indicator_ = 0;
        } else if (P > s.p) {
            L_ = 1;
            indicator_ = 1;
        } else {
            L_ = 0.5;
            indicator_ = 2;
        }
        return;
    }
    Nist14InitialK(1.0, T);
    Nist14InitialK(P, T);
    PengRobinsonTerms(T, P);
    L_ = 0.4;
    int lastIndicator = -1;
    double lastL = L_;
    std::array<double, kMax> x{}, y{};
    double zl = 1, zv = 1;
    for (int it = 1;; ++it) {
        if (it > 50) {
            status_ |= kNist14SplitIterations;
            break;
        }
        double s1 = 0, s2 = 0;
        for (int i = 0; i < n_; ++i) {
            // Tests for a single phase: s2 below 1 means the feed is above its dew point, s1 below
            // 1 that it is below its bubble point. When both are about 1 the K values have
            // collapsed to 1, and the feed is taken as vapour.
            s1 += z_[i] * K_[i];
            s2 += z_[i] / K_[i];
        }
        if (std::fabs(s2 - 1) <= 2e-7 && std::fabs(s2 - s1) < 1e-5) {
            L_ = kTrace;
            indicator_ = 0;
        } else if (s2 < 1) {
            L_ = kTrace;
            indicator_ = 0;
        } else if (s1 < 1) {
            L_ = kNearOne;
            indicator_ = 1;
        } else {
            indicator_ = 2;
            L_ = RachfordRice(it);
            if (L_ <= 0) {
                L_ = kTrace;
                indicator_ = 0;
            } else if (L_ >= 1) {
                L_ = kNearOne;
                indicator_ = 1;
            }
        }
        double sx = 0, sy = 0;
        for (int i = 0; i < n_; ++i) {
            // For K = 2, L = 0.5 and z = 0.5 this gives x = 0.333 and y = 0.667. The sums differ
            // from 1 until L is the root, or when L is pinned, so both sets are normalised before
            // the fugacities.
            x[i] = z_[i] / (L_ + K_[i] * (1 - L_));
            y[i] = K_[i] * x[i];
            sx += x[i];
            sy += y[i];
        }
        for (int i = 0; i < n_; ++i) {
            x[i] /= sx;
            y[i] /= sy;
        }
        double phl[kMax], phv[kMax];
        zl = PengRobinsonZ(x, true, phl, nullptr, nullptr);
        zv = PengRobinsonZ(y, false, phv, nullptr, nullptr);
        // At equilibrium the fugacities of the two phases agree, so the new K is the ratio of the
        // coefficients.
        for (int i = 0; i < n_; ++i)
            K_[i] = std::exp(phl[i] - phv[i]);
        // L and the phase verdict must both repeat, and not before the fourth pass, so that an
        // early standstill of the estimates does not count.
        const bool done = it > 3 && std::fabs(L_ - lastL) <= 1e-5 * std::max(std::fabs(lastL), 1e-12) &&
                          indicator_ == lastIndicator;
        lastL = L_;
        lastIndicator = indicator_;
        if (done)
            break;
    }
    if (indicator_ == 2) {
        liquid_.x = x;
        vapour_.x = y;
        liquid_.zGuess = zl;
        vapour_.zGuess = zv;
        return;
    }
    // One phase only: its kind is now decided from the equation's terms rather than from the
    // iteration, whose verdict may be overruled below.
    const auto& comp = indicator_ == 1 ? x : y;
    double A = 0, B = 0;
    PengRobinsonZ(comp, indicator_ == 1, nullptr, &A, &B);
    // For one component the pressure cancels and u falls as temperature rises, passing 1 at the
    // critical temperature. Below 1 the feed is therefore vapour without a further test.
    const double u = (A / kPrOmegaA) / (B / kPrOmegaB);
    bool liquid = false;
    if (u >= 1) {
        const double tau = u - 1;
        double e = 0;
        for (int k = 2; k <= 5; ++k)
            e += kPseudoA[k - 2] * std::pow(tau, k / 2.0);
        for (int k = 3; k <= 8; ++k)
            e += kPseudoB[k - 3] * std::pow(tau, k);
        // The series gives the logarithm of the boundary value of B / kPrOmegaB. At u = 1 the sum
        // is zero and the boundary is 1, the critical point itself.
        liquid = std::exp(e) < B / kPrOmegaB;
    }
    L_ = liquid ? 1 : 0;
    indicator_ = liquid ? 1 : 0;
    for (int i = 0; i < n_; ++i)
        liquid_.x[i] = vapour_.x[i] = z_[i];
    liquid_.zGuess = PengRobinsonZ(z_, true, nullptr, nullptr, nullptr);
    vapour_.zGuess = PengRobinsonZ(z_, false, nullptr, nullptr, nullptr);
}

// Takes a composition in percent by slot, checks it, splits it into phases and writes fractions
// and properties to output. A refusal returns before output is touched, so the caller must look at
// the status first. T_, P_, comp_ and z_ are set here for the other methods.
uint32_t Nist14Calculator::Nist14Properties(const double* composition, double* output, double T, double P)
{
    status_ = 0;
    refusal_ = Nist14Refusal::None;
    missingFluid_ = 0;
    n_ = 0;
    double sum = 0;
    int missing = 0;
    for (int s = 0; s < kSlotCount; ++s) {
        const double frac = composition[s] / 100;
        const int fluid = (*map_)[s];
        // The negated test drops zero, negative and NaN fractions together with slots that map to
        // no fluid; the remaining ones are rescaled to sum to 1.
        if (!(frac > 0) || fluid < 1 || fluid > kFluidCount)
            continue;
        const auto& row = kFluidRows[fluid - 1];
        // Only the first fluid lacking data is remembered. It is reported after the range and
        // freezing checks, which take precedence.
        if (!row.hasIdealGas && missing == 0)
            missing = fluid;
        const auto& c = row.c;
        Comp& k = comp_[n_];
        k = Comp{};
        k.slot = s;
        k.fluid = fluid;
        k.ownEquation = row.hasMbwr;
        k.ownTransport = row.hasTransport;
        k.tc = c[kFieldTc];
        k.pc = c[kFieldPc];
        k.rhoc = c[kFieldRhoc];
        k.r = c[kFieldR];
        k.zc = k.pc / (k.rhoc * k.r * k.tc);
        k.omega = c[kFieldOmega];
        k.m = c[kFieldM];
        k.tb = c[kFieldTb];
        k.tt = c[kFieldTt];
        k.rhoTl = c[kFieldRhoTl];
        k.hfus = c[kFieldHfus];
        k.sigma = c[kFieldSigma];
        k.epsK = c[kFieldEpsK];
        for (int i = 0; i < 7; ++i)
            k.cp0[i] = c[kFieldCp0 + i];
        k.hConst = c[kFieldH];
        k.sConst = c[kFieldS];
        for (int i = 0; i < 4; ++i)
            k.shape[i] = c[kFieldShape + i];
        k.f = k.h = 1;
        // The loop includes the component itself, and both halves of each table are filled because
        // the mixing sums read them in either order.
        for (int j = 0; j <= n_; ++j) {
            const int fj = comp_[j].fluid;
            xi_[n_][j] = xi_[j][n_] = PairParameter(kPairXi, fluid, fj);
            eta_[n_][j] = eta_[j][n_] = PairParameter(kPairEta, fluid, fj);
            oneMinusK_[n_][j] = oneMinusK_[j][n_] = PairParameter(kPairOneMinusK, fluid, fj);
        }
        z_[n_] = frac;
        sum += frac;
        ++n_;
    }
    if (n_ == 0) {
        status_ = kNist14NothingModelled;
        refusal_ = Nist14Refusal::NothingModelled;
        return status_;
    }
    for (int i = 0; i < n_; ++i)
        z_[i] /= sum;
    // A fluid alone is its own reference when it has its own equation.
    refFluid_ = n_ == 1 && comp_[0].ownEquation ? comp_[0].fluid : 3;
    // A fraction that is not finite would leave every result undefined.
    if (T <= 54 || T >= 1000 || P > 3000 || std::isnan(T) || std::isnan(P) || !std::isfinite(sum)) {
        status_ = kNist14Refused;
        refusal_ = Nist14Refusal::Range;
        return status_;
    }
    if (P <= 0)
        P = 1e-6;
    for (int i = 0; i < n_; ++i) {
        const Comp& c = comp_[i];
        // Ideal solubility limit of a component below its triple point. It is 1 at T = tt; with
        // hfus / (R tt) = 2 and T = 0.9 tt it is exp(-0.2) = 0.82, and a larger share would freeze
        // out.
        if (T <= c.tt && z_[i] >= std::exp(c.hfus / (kRJ * c.tt) * (T / c.tt - 1))) {
            status_ = kNist14Refused;
            refusal_ = Nist14Refusal::Freezing;
            return status_;
        }
    }
    if (missing != 0) {
        status_ = kNist14NoData;
        refusal_ = Nist14Refusal::MissingData;
        missingFluid_ = missing;
        return status_;
    }
    T_ = T;
    P_ = P;
    // The phase split reads the reference's constants through cur_, so this load has to come
    // first.
    Nist14LoadFluid(refFluid_);
    Nist14PhaseSplit();

    liquid_.frac = L_;
    vapour_.frac = 1 - L_;
    if (indicator_ == 2) {
        if (L_ == 0) {
            liquid_.frac = kTrace;
            vapour_.frac = kNearOne;
        } else if (L_ == 1) {
            liquid_.frac = kNearOne;
            vapour_.frac = kTrace;
        }
    }
    const bool hasL = liquid_.frac >= kTrace, hasV = vapour_.frac >= kTrace;
    if (hasL)
        PhaseProperties(liquid_, 1, T, P);
    if (hasV)
        PhaseProperties(vapour_, 2, T, P);

    std::array<double, 7> total{1, 0, 0, 0, 0, 0, 0};
    double inv = 0;
    for (const Phase* ph : {&liquid_, &vapour_}) {
        if (ph->frac < kTrace)
            continue;
        // These values are per mole or taken as mole-weighted means, so they add by phase
        // fraction. Density does not: its inverse, the volume, is summed. Equal halves at
        // densities 10 and 1 give 1 / 0.55 = 1.82.
        for (int p : {1, 2, 4, 5, 6})
            total[p] += ph->frac * ph->prop[p];
        inv += ph->frac / ph->prop[3];
    }
    total[3] = 1 / inv;

    for (int i = 0; i < n_; ++i) {
        // Four values per input slot. Slots with no modelled component are not written and keep
        // what the caller put there.
        double* row = output + 4 * comp_[i].slot;
        row[0] = z_[i];
        row[1] = hasL ? liquid_.x[i] : 0;
        row[2] = hasV ? vapour_.x[i] : 0;
        // With one phase there is no ratio of compositions, so the K value left by the split is
        // reported.
        row[3] = (hasL && hasV && liquid_.x[i] > 0) ? vapour_.x[i] / liquid_.x[i] : K_[i];
    }
    for (int p = 1; p <= 7; ++p)
        output[Nist14PropertyIndex(p, 1)] = total[p - 1];
    if (hasL)
        for (int p = 1; p <= 12; ++p)
            output[Nist14PropertyIndex(p, 2)] = liquid_.prop[p - 1];
    if (hasV)
        for (int p = 1; p <= 12; ++p)
            output[Nist14PropertyIndex(p, 3)] = vapour_.prop[p - 1];
    return status_;
}

} // namespace qx::nist14
