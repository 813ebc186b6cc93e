#include "flowcalc/gasProps/Gerg2008.h"

#include <cmath>
#include <mutex>

#include "flowcalc/gasProps/Gerg2008Tables.h"

const int GasAnalysisToGergMap[kGasItemCount] = {
    kGergN2, kGergCO2, kGergH2S, kGergH2O, kGergHe, kGergCH4, kGergC2H6, kGergC3H8,
    kGergNC4, kGergIC4, kGergNC5, kGergIC5, kGergNC6, kGergNC7, kGergNC8, kGergNC9,
    kGergNC10, kGergO2, kGergCO, kGergH2, kGergAr,
};

void LoadGergComposition(const GasAnalysis& analysis, GergCompositionVector& x)
{
    for (int i = 0; i < kGasItemCount; ++i)
        x[GasAnalysisToGergMap[i]] = analysis.item[i] / 100.0;
}

namespace {

using namespace gerg;

constexpr int N = kComponents;
constexpr int kMaxPower = 7;                         // highest power of delta in a term
constexpr int kMaxDepTerms = kDepartureFunctions * kMaxDepartureTerms;
constexpr int kMaxExponents = N * kMaxPureTerms + kMaxDepTerms;
constexpr int kMaxClasses = N * kMaxPureTerms;
constexpr int kMaxPairs = N * (N - 1) / 2;
constexpr double kLogRhoFloor = -46.051701859880914;  // ln(1e-20)

// Pure-fluid terms of one shape (d, t, c): the components whose equations
// share it are summed into one set of coefficients before the terms are
// evaluated.
struct TermGroup {
    int kpol, terms;
    int d[kMaxPureTerms];
    double t[kMaxPureTerms];
    double tt1[kMaxPureTerms];  // t (t - 1)
    int power[kMaxPureTerms];   // index of t among the distinct exponents
    int cls[kMaxPureTerms];     // exponential terms: their class of equal (d, c)
    int nPowers;                // the distinct exponents of the group
    int powers[kMaxPureTerms];
};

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
    // n of the departure terms, times exp(g) for the exponential ones
    double depN[kDepartureFunctions + 1][kMaxDepartureTerms];
    // pairs with a departure function, i < j
    int pairs;
    int pairI[kMaxPairs], pairJ[kMaxPairs];
    int groups;
    int groupOf[N + 1];
    TermGroup group[N];
    // the distinct temperature exponents t of all terms: tau^t once for each
    int exponents;
    double tv[kMaxExponents];
    int depPower[kDepartureFunctions + 1][kMaxDepartureTerms];
    int nDepPowers[kDepartureFunctions + 1];
    int depPowers[kDepartureFunctions + 1][kMaxDepartureTerms];
    // Terms that differ in n and t only are evaluated together: the
    // exponential pure-fluid terms by (d, c), the exponential departure terms
    // by (d, density factor exp(uc delta^2 + ue delta)).
    int pureClasses;
    int pcD[kMaxClasses], pcC[kMaxClasses];
    int densityExps;
    double uc[kMaxDepTerms], ue[kMaxDepTerms];
    int depClasses;
    int dcD[kMaxDepTerms], dcU[kMaxDepTerms];
    int depCls[kDepartureFunctions + 1][kMaxDepartureTerms];
};

Prepared g_tab;
std::once_flag g_setupOnce;

bool SameShape(const PureFluid& a, const PureFluid& b)
{
    if (a.kpol != b.kpol || a.kexp != b.kexp)
        return false;
    for (int k = 0; k < a.kpol + a.kexp; ++k)
        if (a.terms[k].d != b.terms[k].d || a.terms[k].t != b.terms[k].t || a.terms[k].c != b.terms[k].c)
            return false;
    return true;
}

int ExponentIndex(Prepared& p, double t)
{
    int m = 0;
    while (m < p.exponents && p.tv[m] != t)
        ++m;
    if (m == p.exponents)
        p.tv[p.exponents++] = t;
    return m;
}

// Adds m to the list of n indices unless it is there.
void AddOnce(int* list, int& n, int m)
{
    for (int k = 0; k < n; ++k)
        if (list[k] == m)
            return;
    list[n++] = m;
}

void Prepare()
{
    Prepared& p = g_tab;
    double vc3[N + 1], tc2[N + 1];
    for (int i = 1; i <= N; ++i) {
        vc3[i] = 0.5 / std::cbrt(kPure[i].rhoc);
        tc2[i] = std::sqrt(kPure[i].Tc);
        for (int j = 1; j <= N; ++j) {
            p.bv[i][j] = p.gv[i][j] = p.bt[i][j] = p.gt[i][j] = 1.0;
            p.F[i][j] = 0.0;
            p.fn[i][j] = -1;
        }
    }
    for (int i = 1; i <= N; ++i) {
        for (int j = i + 1; j <= N; ++j) {
            const BinaryReducing b = BinaryReducingOf(i, j);
            p.bv[i][j] = b.betaV;
            p.gv[i][j] = b.gammaV;
            p.bt[i][j] = b.betaT;
            p.gt[i][j] = b.gammaT;
        }
    }
    for (int i = 1; i <= N; ++i) {
        p.bv[i][i] = p.bt[i][i] = 1.0;
        p.gv[i][i] = 1.0 / kPure[i].rhoc;
        p.gt[i][i] = kPure[i].Tc;
        for (int j = i + 1; j <= N; ++j) {
            const double v = vc3[i] + vc3[j];
            p.gv[i][j] = p.gv[i][j] * p.bv[i][j] * v * v * v;
            p.gt[i][j] = p.gt[i][j] * p.bt[i][j] * tc2[i] * tc2[j];
            p.bv[i][j] = p.bv[i][j] * p.bv[i][j];
            p.bt[i][j] = p.bt[i][j] * p.bt[i][j];
        }
    }
    for (int k = 0; k < kDeparturePairCount; ++k) {
        const DeparturePair& d = kDeparturePairs[k];
        const int i = d.i < d.j ? d.i : d.j;
        const int j = d.i < d.j ? d.j : d.i;
        p.F[i][j] = d.F;
        p.fn[i][j] = d.function;
    }
    p.pairs = 0;
    for (int i = 1; i <= N; ++i)
        for (int j = i + 1; j <= N; ++j)
            if (p.fn[i][j] >= 0) {
                p.pairI[p.pairs] = i;
                p.pairJ[p.pairs] = j;
                ++p.pairs;
            }

    p.exponents = 0;
    p.groups = 0;
    p.pureClasses = 0;
    for (int i = 1; i <= N; ++i) {
        p.groupOf[i] = -1;
        for (int j = 1; j < i && p.groupOf[i] < 0; ++j)
            if (SameShape(kPure[i], kPure[j]))
                p.groupOf[i] = p.groupOf[j];
        if (p.groupOf[i] >= 0)
            continue;
        TermGroup& G = p.group[p.groups];
        const PureFluid& f = kPure[i];
        G.kpol = f.kpol;
        G.terms = f.kpol + f.kexp;
        G.nPowers = 0;
        for (int k = 0; k < G.terms; ++k) {
            G.d[k] = f.terms[k].d;
            G.t[k] = f.terms[k].t;
            G.tt1[k] = G.t[k] * (G.t[k] - 1.0);
            G.power[k] = ExponentIndex(p, G.t[k]);
            AddOnce(G.powers, G.nPowers, G.power[k]);
            G.cls[k] = -1;
            if (k < f.kpol)
                continue;
            int e = 0;
            while (e < p.pureClasses && (p.pcD[e] != f.terms[k].d || p.pcC[e] != f.terms[k].c))
                ++e;
            if (e == p.pureClasses) {
                p.pcD[e] = f.terms[k].d;
                p.pcC[e] = f.terms[k].c;
                ++p.pureClasses;
            }
            G.cls[k] = e;
        }
        p.groupOf[i] = p.groups++;
    }

    p.densityExps = 0;
    p.depClasses = 0;
    for (int f = 1; f <= kDepartureFunctions; ++f) {
        const DepartureFunction& d = kDeparture[f];
        p.nDepPowers[f] = 0;
        for (int k = 0; k < d.kpol + d.kexp; ++k) {
            const DepartureTerm& e = d.terms[k];
            p.depPower[f][k] = ExponentIndex(p, e.t);
            AddOnce(p.depPowers[f], p.nDepPowers[f], p.depPower[f][k]);
            p.depN[f][k] = e.n;
            p.depCls[f][k] = -1;
            if (k < d.kpol)
                continue;
            p.dc[f][k] = -e.eta;
            p.de[f][k] = 2.0 * e.eta * e.eps - e.beta;
            p.dg[f][k] = e.beta * e.gamma - e.eta * e.eps * e.eps;
            p.depN[f][k] = e.n * std::exp(p.dg[f][k]);
            int u = 0;
            while (u < p.densityExps && (p.uc[u] != p.dc[f][k] || p.ue[u] != p.de[f][k]))
                ++u;
            if (u == p.densityExps) {
                p.uc[u] = p.dc[f][k];
                p.ue[u] = p.de[f][k];
                ++p.densityExps;
            }
            int q = 0;
            while (q < p.depClasses && (p.dcD[q] != e.d || p.dcU[q] != u))
                ++q;
            if (q == p.depClasses) {
                p.dcD[q] = e.d;
                p.dcU[q] = u;
                ++p.depClasses;
            }
            p.depCls[f][k] = q;
        }
    }

    const double d0 = kP0 / (kR * kT0);
    for (int i = 1; i <= N; ++i) {
        for (int k = 1; k <= 7; ++k)
            p.n0[i][k] = kPure[i].n0[k];
        p.n0[i][3] -= 1.0;
        p.n0[i][2] += kT0;
        for (int k = 1; k <= 7; ++k)
            p.n0[i][k] *= kRIdeal / kR;
        p.n0[i][2] -= kT0;
        p.n0[i][1] -= std::log(d0);
    }
}

// Sums of n tau^t (times the composition factor) of a class of terms: s0,
// s1 with t and s2 with t (t - 1).
struct TermSums {
    double s0, s1, s2;
    void Add(double v, double t, double tt1)
    {
        s0 += v;
        s1 += v * t;
        s2 += v * tt1;
    }
};

// Per-thread caches, and the sums of the current composition and temperature.
struct Cache {
    // reducing parameters of the last composition
    double x[N + 1] = {};
    double Tr = 0.0, Dr = 0.0;
    // temperature factors n_k tau^t_k of the last (T, Tr), for the components in termsFor
    double Told = 0.0, TrOld = 0.0;
    unsigned termsFor = 0;
    unsigned termsVersion = 0;       // counts the recalculations
    double taup[N + 1][kMaxPureTerms] = {};
    // of the departure terms (exp(g) included for the exponential ones)
    double taupDep[kDepartureFunctions + 1][kMaxDepartureTerms] = {};
    double dPdDsave = 0.0;
    // ideal-gas functions of T alone for the components in idealFor
    double idealT = 0.0;
    unsigned idealFor = 0;
    double ideal0[N + 1] = {}, ideal1[N + 1] = {}, ideal2[N + 1] = {};

    // The composition and temperature factors that the sums below were made
    // of (exactly this composition, this version of the temperature factors).
    double sumsX[N + 1] = {};
    unsigned sumsVersion = ~0u;
    unsigned present = 0;            // bit i: x_i > 0
    double logx[N + 1] = {};
    // terms of equal powers of delta summed over components and pairs
    TermSums poly[kMaxPower + 1] = {};
    TermSums pure[kMaxClasses] = {};
    TermSums dep[kMaxDepTerms] = {};
    int nPoly = 0, nPure = 0, nDep = 0, nDensityExps = 0;
    int polyList[kMaxPower + 1] = {}, pureList[kMaxClasses] = {}, depList[kMaxDepTerms] = {};
    int densityExpList[kMaxDepTerms] = {};
    unsigned cMask = 0;              // bit c: exp(-delta^c) is needed
};
thread_local Cache t_cache;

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
    c.Told = 0.0;
    c.TrOld = 0.0;
    const Prepared& p = g_tab;
    double t = 0.0, v = 0.0;
    for (int i = 1; i <= N; ++i) {
        if (!(x[i] > 0.0))
            continue;
        double w = 1.0;
        for (int j = i; j <= N; ++j) {
            if (!(x[j] > 0.0))
                continue;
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

bool Has(unsigned mask, int i) { return (mask >> i & 1u) != 0; }

// n_k tau^t_k of every pure-fluid term of the components in `present` and
// of the departure functions in `used`; tau^t once for each distinct t.
void TemperatureTerms(double lntau, unsigned present, const bool used[kDepartureFunctions + 1])
{
    Cache& c = t_cache;
    const Prepared& p = g_tab;
    bool groupPresent[N] = {};
    for (int i = 1; i <= N; ++i)
        if (Has(present, i))
            groupPresent[p.groupOf[i]] = true;
    double powers[kMaxExponents];
    bool done[kMaxExponents] = {};
    auto power = [&](int m) {
        if (!done[m]) {
            done[m] = true;
            powers[m] = std::exp(p.tv[m] * lntau);
        }
    };
    for (int g = 0; g < p.groups; ++g)
        if (groupPresent[g])
            for (int k = 0; k < p.group[g].nPowers; ++k)
                power(p.group[g].powers[k]);
    for (int f = 1; f <= kDepartureFunctions; ++f)
        if (used[f])
            for (int k = 0; k < p.nDepPowers[f]; ++k)
                power(p.depPowers[f][k]);

    for (int i = 1; i <= N; ++i) {
        if (!Has(present, i))
            continue;
        const TermGroup& G = p.group[p.groupOf[i]];
        const PureTerm* terms = kPure[i].terms;
        for (int k = 0; k < G.terms; ++k)
            c.taup[i][k] = terms[k].n * powers[G.power[k]];
    }
    for (int f = 1; f <= kDepartureFunctions; ++f)
        if (used[f])
            for (int k = 0; k < kDeparture[f].kpol + kDeparture[f].kexp; ++k)
                c.taupDep[f][k] = p.depN[f][k] * powers[p.depPower[f][k]];
    ++c.termsVersion;
}

// Reducing parameters and temperature factors for a call at T, and the sums
// of its terms over the composition (kept while neither changes).
void MixtureTerms(const GergCompositionVector& x, double T)
{
    Cache& c = t_cache;
    const Prepared& p = g_tab;
    double Tr, Dr;
    ReducingParameters(x, Tr, Dr);
    unsigned present = 0;
    for (int i = 1; i <= N; ++i)
        if (x[i] > 0.0)
            present |= 1u << i;
    // departure functions of the pairs present, with their weights x_i x_j F_ij
    bool used[kDepartureFunctions + 1] = {};
    double W[kDepartureFunctions + 1] = {};
    for (int q = 0; q < p.pairs; ++q) {
        const int i = p.pairI[q], j = p.pairJ[q];
        if (Has(present, i) && Has(present, j)) {
            used[p.fn[i][j]] = true;
            W[p.fn[i][j]] += x[i] * x[j] * p.F[i][j];
        }
    }
    if (std::fabs(T - c.Told) > 1e-8 || std::fabs(Tr - c.TrOld) > 1e-8 || (present & ~c.termsFor)) {
        TemperatureTerms(std::log(Tr / T), present, used);
        c.termsFor = present;
    }
    c.Told = T;
    c.TrOld = Tr;

    bool sameX = true;
    for (int i = 1; i <= N; ++i)
        if (x[i] != c.sumsX[i])
            sameX = false;
    if (sameX && c.sumsVersion == c.termsVersion)
        return;
    if (!sameX) {
        for (int i = 1; i <= N; ++i) {
            c.sumsX[i] = x[i];
            if (Has(present, i))
                c.logx[i] = std::log(x[i]);
        }
    }
    c.sumsVersion = c.termsVersion;
    c.present = present;

    for (TermSums& s : c.poly)
        s = {};
    for (int e = 0; e < p.pureClasses; ++e)
        c.pure[e] = {};
    for (int q = 0; q < p.depClasses; ++q)
        c.dep[q] = {};
    bool polyUsed[kMaxPower + 1] = {}, pureUsed[kMaxClasses] = {};

    // pure fluids: per term group the sums of x_i n_k tau^t_k, then into the classes
    double A[N][kMaxPureTerms];
    bool groupPresent[N] = {};
    for (int i = 1; i <= N; ++i) {
        if (!Has(present, i))
            continue;
        const int g = p.groupOf[i];
        const int terms = p.group[g].terms;
        double* a = A[g];
        const double* v = c.taup[i];
        if (!groupPresent[g]) {
            groupPresent[g] = true;
            for (int k = 0; k < terms; ++k)
                a[k] = x[i] * v[k];
        } else {
            for (int k = 0; k < terms; ++k)
                a[k] += x[i] * v[k];
        }
    }
    c.nPure = 0;
    c.cMask = 0;
    for (int g = 0; g < p.groups; ++g) {
        if (!groupPresent[g])
            continue;
        const TermGroup& G = p.group[g];
        for (int k = 0; k < G.kpol; ++k) {
            c.poly[G.d[k]].Add(A[g][k], G.t[k], G.tt1[k]);
            polyUsed[G.d[k]] = true;
        }
        for (int k = G.kpol; k < G.terms; ++k) {
            c.pure[G.cls[k]].Add(A[g][k], G.t[k], G.tt1[k]);
            pureUsed[G.cls[k]] = true;
        }
    }
    for (int e = 0; e < p.pureClasses; ++e)
        if (pureUsed[e]) {
            c.pureList[c.nPure++] = e;
            c.cMask |= 1u << p.pcC[e];
        }

    // departure functions
    c.nDep = 0;
    c.nDensityExps = 0;
    bool depUsed[kMaxDepTerms] = {};
    for (int f = 1; f <= kDepartureFunctions; ++f) {
        if (!used[f])
            continue;
        const DepartureFunction& d = kDeparture[f];
        for (int k = 0; k < d.kpol; ++k) {
            const DepartureTerm& e = d.terms[k];
            c.poly[e.d].Add(W[f] * c.taupDep[f][k], e.t, e.t * (e.t - 1.0));
            polyUsed[e.d] = true;
        }
        for (int k = d.kpol; k < d.kpol + d.kexp; ++k) {
            const DepartureTerm& e = d.terms[k];
            const int q = p.depCls[f][k];
            c.dep[q].Add(W[f] * c.taupDep[f][k], e.t, e.t * (e.t - 1.0));
            if (!depUsed[q]) {
                depUsed[q] = true;
                c.depList[c.nDep++] = q;
                AddOnce(c.densityExpList, c.nDensityExps, p.dcU[q]);
            }
        }
    }
    c.nPoly = 0;
    for (int d = 0; d <= kMaxPower; ++d)
        if (polyUsed[d])
            c.polyList[c.nPoly++] = d;
}

// Reduced residual Helmholtz energy of the composition of MixtureTerms:
// ar[i][j] = tau^i delta^j d^(i+j) alpha_r / dtau^i ddelta^j.
// Without tau, the density derivatives only.
template <bool withTau>
void AlphaR(double D, double ar[4][4])
{
    const Cache& c = t_cache;
    const Prepared& p = g_tab;
    const double delta = D / c.Dr;
    double delp[kMaxPower + 1], expd[kMaxPower + 1];
    delp[0] = 1.0;
    for (int k = 1; k <= kMaxPower; ++k)
        delp[k] = delp[k - 1] * delta;
    for (int k = 1; k <= kMaxPower; ++k)
        expd[k] = Has(c.cMask, k) ? std::exp(-delp[k]) : 0.0;
    double dexp[kMaxDepTerms];
    for (int q = 0; q < c.nDensityExps; ++q) {
        const int u = c.densityExpList[q];
        dexp[u] = std::exp(p.uc[u] * delp[2] + p.ue[u] * delta);
    }

    double a00 = 0.0, a01 = 0.0, a02 = 0.0, a03 = 0.0, a10 = 0.0, a11 = 0.0, a12 = 0.0, a20 = 0.0;

    // polynomial terms n delta^d tau^t
    for (int q = 0; q < c.nPoly; ++q) {
        const int di = c.polyList[q];
        const double d = di;
        const TermSums& s = c.poly[di];
        const double n0 = s.s0 * delp[di];
        a01 += n0 * d;
        a02 += n0 * d * (d - 1.0);
        if constexpr (withTau) {
            const double n1 = s.s1 * delp[di];
            a00 += n0;
            a10 += n1;
            a20 += s.s2 * delp[di];
            a11 += n1 * d;
            a12 += n1 * d * (d - 1.0);
            a03 += n0 * d * (d - 1.0) * (d - 2.0);
        }
    }

    // pure-fluid terms n delta^d tau^t exp(-delta^c)
    for (int q = 0; q < c.nPure; ++q) {
        const int e = c.pureList[q];
        const int ci = p.pcC[e];
        const double d = p.pcD[e];
        const double cc = ci;
        const TermSums& s = c.pure[e];
        const double f = delp[p.pcD[e]] * expd[ci];
        const double n0 = s.s0 * f;
        const double ex = cc * delp[ci];
        const double ex2 = d - ex;
        const double ex3 = ex2 * (ex2 - 1.0);
        a01 += n0 * ex2;
        a02 += n0 * (ex3 - cc * ex);
        if constexpr (withTau) {
            const double n1 = s.s1 * f;
            a00 += n0;
            a10 += n1;
            a20 += s.s2 * f;
            a11 += n1 * ex2;
            a12 += n1 * (ex3 - cc * ex);
            a03 += n0 * (ex3 * (ex2 - 2.0) - ex * (3.0 * ex2 - 3.0 + cc) * cc);
        }
    }

    // departure terms n delta^d tau^t exp(c' delta^2 + e' delta + g')
    for (int q = 0; q < c.nDep; ++q) {
        const int k = c.depList[q];
        const int u = p.dcU[k];
        const double d = p.dcD[k];
        const TermSums& s = c.dep[k];
        const double f = delp[p.dcD[k]] * dexp[u];
        const double c0 = p.uc[u] * delp[2];
        const double e0 = p.ue[u] * delta;
        const double n0 = s.s0 * f;
        const double ex = d + 2.0 * c0 + e0;
        const double ex2 = ex * ex - d + 2.0 * c0;
        a01 += n0 * ex;
        a02 += n0 * ex2;
        if constexpr (withTau) {
            const double n1 = s.s1 * f;
            a00 += n0;
            a10 += n1;
            a20 += s.s2 * f;
            a11 += n1 * ex;
            a12 += n1 * ex2;
            a03 += n0 * (ex * (ex2 - 2.0 * (d - 2.0 * c0)) + 2.0 * d);
        }
    }

    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            ar[i][j] = 0.0;
    ar[0][0] = a00;
    ar[0][1] = a01;
    ar[0][2] = a02;
    ar[0][3] = a03;
    ar[1][0] = a10;
    ar[1][1] = a11;
    ar[1][2] = a12;
    ar[2][0] = a20;
}

// Ideal-gas terms of one component that depend on T alone: the value less
// ln(x rho), tau d/dtau and -tau^2 d2/dtau2.
void IdealTerms(int i, double T, double logT, double& v0, double& v1, double& v2)
{
    const double* n0 = g_tab.n0[i];
    double h0 = 0.0, h1 = 0.0, h2 = 0.0;
    for (int k = 4; k <= 7; ++k) {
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
    v0 = n0[1] + n0[2] / T - n0[3] * logT + h0;
    v1 = n0[3] + n0[2] / T + h1;
    v2 = n0[3] + h2;
}

// Ideal-gas part: a0[0] value, a0[1] = tau d/dtau, a0[2] = tau^2 d2/dtau2.
void Alpha0(double T, double D, const GergCompositionVector& x, double a0[3])
{
    Cache& c = t_cache;
    if (T != c.idealT) {
        c.idealT = T;
        c.idealFor = 0;
    }
    if (c.present & ~c.idealFor) {
        const double logT = std::log(T);
        for (int i = 1; i <= N; ++i)
            if (Has(c.present & ~c.idealFor, i))
                IdealTerms(i, T, logT, c.ideal0[i], c.ideal1[i], c.ideal2[i]);
        c.idealFor |= c.present;
    }
    a0[0] = a0[1] = a0[2] = 0.0;
    const double logD = D > 0.0 ? std::log(D) : kLogRhoFloor;
    for (int i = 1; i <= N; ++i) {
        if (!Has(c.present, i))
            continue;
        a0[0] += x[i] * (logD + c.logx[i] + c.ideal0[i]);
        a0[1] += x[i] * c.ideal1[i];
        a0[2] -= x[i] * c.ideal2[i];
    }
}

double MolarMass(const GergCompositionVector& x)
{
    double m = 0.0;
    for (int i = 1; i <= N; ++i)
        if (x[i] > 0.0)
            m += x[i] * kPure[i].molarMass;
    return m;
}

// P and Z at (T, D); keeps dP/dD for the solver.
double Pressure(Gerg2008State& s)
{
    double ar[4][4];
    AlphaR<false>(s.D, ar);
    s.Z = 1.0 + ar[0][1];
    const double RT = kR * s.T;
    t_cache.dPdDsave = RT * (1.0 + 2.0 * ar[0][1] + ar[0][2]);
    return s.D * RT * s.Z;
}

int Density(Gerg2008State& s, const GergCompositionVector& x)
{
    if (s.P == 0.0) {
        s.D = 1.0;
        return kGergPressureZero;
    }
    double sum = 0.0;
    for (int i = 1; i <= N; ++i)
        if (x[i] > 0.0)
            sum += x[i] / kPure[i].rhoc;
    const double dcx = sum > 0.0 ? 1.0 / sum : 0.0;

    double rho = s.D >= 0.0 ? s.P / (kR * s.T) : -s.D;
    const double plog = std::log(s.P);
    double vlog = -std::log(rho);
    int restarts = 0;
    for (int it = 1; it <= 50; ++it) {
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
        const double p2 = Pressure(s);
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

// Fills the state at (T, D) and gives the isobaric heat capacity.
double Properties(Gerg2008State& s, const GergCompositionVector& x)
{
    s.Mm = MolarMass(x);
    double a0[3], ar[4][4];
    Alpha0(s.T, s.D, x, a0);
    AlphaR<true>(s.D, ar);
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
        cp = cv + s.T * (s.dPdT / s.D) * (s.dPdT / s.D) / dPdD;
    } else {
        s.d2PdD2 = 0.0;
        cp = cv + kR;
    }
    double w2 = 1000.0 * cp / cv * dPdD / s.Mm;
    if (w2 < 0.0)
        w2 = 0.0;
    s.W = std::sqrt(w2);
    s.Kappa = w2 * s.Mm / (RT * 1000.0 * s.Z);
    return cp;
}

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

int CalcGerg2008(Gerg2008State& s, const GergCompositionVector& x, uint64_t* errorWord)
{
    double cp;
    return CalcGerg2008(s, x, errorWord, cp);
}

int CalcGerg2008(Gerg2008State& s, const GergCompositionVector& x, uint64_t* errorWord, double& cp)
{
    GergSetup();
    cp = 0.0;
    s.Mm = MolarMass(x);
    // Inputs the equations cannot take: no component present, a temperature
    // that is not positive or a pressure that is not a number.
    if (!(s.Mm > 0.0) || !(s.T > 0.0) || !std::isfinite(s.T) || !std::isfinite(s.P) || s.P < 0.0) {
        SetBit(errorWord, kCalcErrGergNoConvergenceLp1);
        return kGergSolverFailed;
    }
    MixtureTerms(x, s.T);
    const int outcome = Density(s, x);
    if (outcome == kGergSolverFailed)
        SetBit(errorWord, kCalcErrGergNoConvergenceLp1);
    else if (outcome == kGergNoConvergence)
        SetBit(errorWord, kCalcErrGergNoConvergenceLp2);
    else if (outcome == kGergPressureZero)
        SetBit(errorWord, kCalcErrGergPressureZero);
    cp = Properties(s, x);
    return outcome;
}
