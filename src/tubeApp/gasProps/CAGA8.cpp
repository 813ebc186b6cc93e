/*
 * Computes compressibility and density of a gas from its full component analysis in single
 * precision. The base calculation normalises the composition, condenses it into mixture parameters
 * held in Aga8DetailProps, and solves density at base conditions. Flowing calculations reuse that
 * record and change only its temperature, pressure and the results depending on them, so a base
 * calculation has to come first. Density is found by stepping outward until the wanted pressure is
 * enclosed and then refining with Brent's method. Constant tables are built once and shared by all
 * threads.
 */
#include "tubeApp/gasProps/CAGA8.h"

#include <cmath>
#include <mutex>

#include "tubeApp/gasProps/Aga8Tables.h"

namespace {

using aga8::kComponents;
constexpr int NC = kComponents;
constexpr float kR = 0.00831451f;
constexpr float kLbmPerFt3 = 16.01846f;  // kg/m3 per lbm/ft3

// Single-precision tables built once from the published values.
struct Tables {
    float a[58];
    float u[58];
    int b[58], c[58], k[58], g[58], q[58], f[58], s[58], w[58];
    float M[NC], E[NC], K[NC], G[NC], Q[NC], F[NC], S[NC], W[NC];
    float K25[NC], E25[NC];                   // K_i^2.5 (K_i^2 times sqrt K_i), E_i^2.5
    // Pair powers are computed ahead because the mixing loops would otherwise repeat them for each
    // composition.
    float KK15[NC][NC], KK25[NC][NC], EE25[NC][NC], sqrtEE[NC][NC];
    // Sparse binary rows: null when the whole row is 1.0.
    const float* Eij[NC];
    const float* Uij[NC];
    const float* Kij[NC];
    const float* Gij[NC];
    // Storage behind the four pointer arrays, first index 0 for E, 1 for U, 2 for K and 3 for G.
    // The pointers refer into this same object, so a copy of Tables would still point at the
    // original's rows.
    float rows[4][NC][NC];
};

Tables g_t;
std::once_flag g_once;

// Runs under call_once through T(); nothing writes the tables afterwards, so readers need no lock.
void Build()
{
    Tables& t = g_t;
    for (int n = 0; n < 58; ++n) {
        const aga8::Term& m = aga8::kTerm[n];
        t.a[n] = static_cast<float>(m.a);
        t.u[n] = static_cast<float>(m.u);
        t.b[n] = m.b; t.c[n] = m.c; t.k[n] = m.k; t.g[n] = m.g;
        t.q[n] = m.q; t.f[n] = m.f; t.s[n] = m.s; t.w[n] = m.w;
    }
    for (int i = 0; i < NC; ++i) {
        const aga8::ComponentParams& p = aga8::kComponent[i];
        t.M[i] = static_cast<float>(p.molarMass);
        t.E[i] = static_cast<float>(p.E);
        t.K[i] = static_cast<float>(p.K);
        t.G[i] = static_cast<float>(p.G);
        t.Q[i] = static_cast<float>(p.Q);
        t.F[i] = static_cast<float>(p.F);
        t.S[i] = static_cast<float>(p.S);
        t.W[i] = static_cast<float>(p.W);
    }
    for (int i = 0; i < NC; ++i) {
        t.K25[i] = t.K[i] * t.K[i] * static_cast<float>(std::sqrt(static_cast<double>(t.K[i])));
        t.E25[i] = static_cast<float>(std::pow(static_cast<double>(t.E[i]), 2.5));
        for (int j = 0; j < NC; ++j) {
            const double kk = static_cast<double>(t.K[i]) * t.K[j];
            const double ee = static_cast<double>(t.E[i]) * t.E[j];
            t.KK15[i][j] = static_cast<float>(std::pow(kk, 1.5));
            t.KK25[i][j] = static_cast<float>(std::pow(kk, 2.5));
            t.EE25[i][j] = static_cast<float>(std::pow(ee, 2.5));
            t.sqrtEE[i][j] = static_cast<float>(std::sqrt(ee));
            for (int r = 0; r < 4; ++r)
                t.rows[r][i][j] = 1.0f;
        }
    }
    bool used[4][NC] = {};
    for (int n = 0; n < aga8::kBinaryCount; ++n) {
        const aga8::BinaryParams& p = aga8::kBinary[n];
        const double v[4] = {p.E, p.U, p.K, p.G};
        for (int r = 0; r < 4; ++r) {
            // 1.0 is the neutral value. Skipping it keeps a row unused, and its pointer null, when
            // the component has no special interaction of that kind.
            if (v[r] == 1.0)
                continue;
            // Stored both ways round, so a lookup does not depend on which component comes first.
            t.rows[r][p.i][p.j] = t.rows[r][p.j][p.i] = static_cast<float>(v[r]);
            used[r][p.i] = used[r][p.j] = true;
        }
    }
    for (int i = 0; i < NC; ++i) {
        t.Eij[i] = used[0][i] ? t.rows[0][i] : nullptr;
        t.Uij[i] = used[1][i] ? t.rows[1][i] : nullptr;
        t.Kij[i] = used[2][i] ? t.rows[2][i] : nullptr;
        t.Gij[i] = used[3][i] ? t.rows[3][i] : nullptr;
    }
}

// The one way to reach the tables: the first caller builds them, and callers arriving meanwhile
// wait until they are complete.
const Tables& T()
{
    std::call_once(g_once, Build);
    return g_t;
}

float Row(const float* row, int j) { return row ? row[j] : 1.0f; }

float ToKelvin(float tempF) { return static_cast<float>((static_cast<double>(tempF) + 459.67) / 1.8); }
float ToMPa(float psia) { return static_cast<float>(static_cast<double>(psia) * 0.006894757); }

// Characterisation of the normalised composition into the record.
void Characterise(const Aga8Composition& x, Aga8DetailProps& p)
{
    const Tables& t = T();
    float sumK = 0.0f, sumU = 0.0f, G = 0.0f, Q = 0.0f, F = 0.0f;
    float bs[18] = {};
    for (int i = 0; i < NC; ++i) {
        const float xi = x.x[i];
        if (xi == 0.0f)
            continue;
        sumK += xi * t.K25[i];
        sumU += xi * t.E25[i];
        G += xi * t.G[i];
        Q += xi * t.Q[i];
        F += xi * xi * t.F[i];
    }
    // Squaring the sum yields the mixing rule for the case that all interaction parameters are 1;
    // the pair loop adds just the deviations from that.
    float K5 = sumK * sumK;
    float U5 = sumU * sumU;
    for (int i = 0; i < NC; ++i) {
        const float xi = x.x[i];
        if (xi == 0.0f)
            continue;
        // Starts at i because the pair terms are symmetric; the factor 2 in xij makes up for the
        // pairs j < i that are not visited.
        for (int j = i; j < NC; ++j) {
            const float xj = x.x[j];
            if (xj == 0.0f)
                continue;
            const float xij = (i == j ? 1.0f : 2.0f) * xi * xj;
            const float eStar = Row(t.Eij[i], j);
            const float gStar = Row(t.Gij[i], j);
            if (i != j) {
                const float kij = Row(t.Kij[i], j);
                const float uij = Row(t.Uij[i], j);
                // Contributes (kij^5 - 1), which is zero for kij = 1, so the test only saves a pow
                // call.
                if (kij != 1.0f)
                    K5 += xij * (static_cast<float>(std::pow(static_cast<double>(kij), 5.0)) - 1.0f) * t.KK25[i][j];
                if (uij != 1.0f)
                    U5 += xij * (static_cast<float>(std::pow(static_cast<double>(uij), 5.0)) - 1.0f) * t.EE25[i][j];
                if (gStar != 1.0f)
                    G += xij * (gStar - 1.0f) * (t.G[i] + t.G[j]) * 0.5f;
            }
            const float Eij = eStar * t.sqrtEE[i][j];
            const float Gij = gStar * (t.G[i] + t.G[j]) * 0.5f;
            const float QQ = t.Q[i] * t.Q[j];
            const float FF = static_cast<float>(std::sqrt(static_cast<double>(t.F[i]) * t.F[j]));
            const float SS = t.S[i] * t.S[j];
            const float WW = t.W[i] * t.W[j];
            // The first 18 terms alone make up the second virial coefficient. Their g, q, f, s and
            // w act as switches that decide which pair factors enter a term.
            for (int n = 0; n < 18; ++n) {
                float bn = xij * t.KK15[i][j];
                if (t.u[n] != 0.0f)
                    bn *= static_cast<float>(std::pow(static_cast<double>(Eij), static_cast<double>(t.u[n])));
                if (t.g[n]) bn *= Gij;
                if (t.q[n]) bn *= QQ;
                if (t.f[n]) bn *= FF;
                if (t.s[n]) bn *= SS;
                if (t.w[n]) bn *= WW;
                bs[n] += bn;
            }
        }
    }
    // K5 holds the fifth power of the size parameter, so the exponent 3/5 gives its cube; likewise
    // 1/5 turns U5 into U below.
    p.K3 = static_cast<float>(std::pow(static_cast<double>(K5), 0.6));
    p.U = static_cast<float>(std::pow(static_cast<double>(U5), 0.2));
    p.G = G;
    p.Q2 = Q * Q;
    p.F = F;
    // Folding in the coefficient here leaves CalcSecondVirial with only the temperature powers to
    // apply.
    for (int n = 0; n < 18; ++n)
        p.Bsum[n] = bs[n] * t.a[n];
}

// Reads T and B from the record, so p.B must have been evaluated for the current p.T before a
// density search begins.
float Pressure(const Aga8DetailProps& p, float rho)
{
    return kR * p.T * rho * CAGA8::CalcZ(p, rho);
}

// Two densities whose pressures enclose the target, with rho1 the lower one. A status of
// kAga8NoConvergence only records that the search passed its density limit; SolveDensity still
// uses such a bracket.
struct Bracket {
    float rho1, rho2, p1, p2;
    int status;
    float rho;   // density reported with status 1 or 3
};

Bracket BracketDensity(const Aga8DetailProps& p)
{
    Bracket br{};
    // Corresponds to a reduced density K3 * rho of 1. Well above the mixture's energy parameter
    // the limit is raised twentyfold.
    float rhoMax = 1.0f / p.K3;
    if (p.T > 1.2593f * p.U)
        rhoMax = 20.0f / p.K3;
    const float vIdeal = kR * p.T / p.P;
    // First guess from the ideal molar volume, corrected by B while B is small against it.
    // Otherwise the correction could make the denominator tiny or negative, so a plain 1.15 times
    // the ideal density is used.
    float rho2 = std::fabs(p.B) < 0.167f * vIdeal ? 0.95f / (vIdeal + p.B) : 1.15f / vIdeal;
    float step = rho2 / 20.0f;
    float rho1 = 0.0f, p1 = 0.0f;
    int status = kAga8Ok;
    for (int it = 0; it < 200; ++it) {
        // On first crossing the limit, goes back to the last good density and proceeds with a
        // smaller fixed step. The changed status prevents this branch from running again and stops
        // the doubling.
        if (status == kAga8Ok && rho2 > rhoMax) {
            status = kAga8NoConvergence;
            step = (p.P / (kR * p.T)) / 20.0f + 0.01f * (rhoMax - rho1);
            rho2 = rho1 + step;
            continue;
        }
        const float p2 = Pressure(p, rho2);
        // On the first pass rho1 and p1 are still zero, so the bracket may start at zero density.
        if (p2 > p.P) {
            br = {rho1, rho2, p1, p2, status, rho2};
            return br;
        }
        if (p2 > p1) {
            // Doubling comes before the step is used: from a first guess r the search visits r,
            // 1.1 r, 1.3 r, 1.7 r and so on.
            if (status == kAga8Ok)
                step *= 2.0f;
            rho1 = rho2;
            p1 = p2;
            rho2 = rho1 + step;
        } else {
            // Pressure did not rise with density, so the isotherm has no usable slope here; the
            // last density on the rising part is reported.
            br.status = kAga8NegativeSlope;
            br.rho = rho1;
            return br;
        }
    }
    br.status = kAga8NoBracket;
    br.rho = rho2;
    return br;
}

float Sign(float v, float s) { return s >= 0.0f ? std::fabs(v) : -std::fabs(v); }

} // namespace

// Turns percent into fractions and the meter-run item order into the method's order; it does not
// normalise.
void CAGA8::PackComposition(const GasAnalysis& analysis, Aga8Composition& x)
{
    for (int i = 0; i < kGasItemCount; ++i)
        x.x[aga8::kFromGasItem[i]] = analysis.item[i] * 0.01f;
}

void CAGA8::UnpackComposition(const Aga8Composition& x, GasAnalysis& analysis)
{
    for (int i = 0; i < kGasItemCount; ++i)
        analysis.item[i] = x.x[aga8::kFromGasItem[i]] * 100.0f;
}

// Sums Bsum[n] * T^-u[n]. The first term is added without a power, so it counts as independent of
// temperature. Bsum must come from Characterise.
float CAGA8::CalcSecondVirial(const Aga8DetailProps& p, float temp)
{
    const Tables& t = T();
    float B = p.Bsum[0];
    const double Td = temp;
    for (int n = 1; n < 18; ++n)
        B += p.Bsum[n] * static_cast<float>(std::pow(Td, -static_cast<double>(t.u[n])));
    return B;
}

// Fills the temperature-dependent coefficients of terms 12 to 57, stored from cn[0], using the
// mixture parameters and (U/T)^u.
void CAGA8::CalcCoefficients(const Aga8DetailProps& p, float cn[46])
{
    const Tables& t = T();
    const double UT = static_cast<double>(p.U) / p.T;
    for (int n = 12; n < 58; ++n) {
        float v = t.a[n];
        if (t.g[n]) v *= p.G;
        if (t.q[n]) v *= p.Q2;
        if (t.f[n]) v *= p.F;
        if (t.u[n] != 0.0f)
            v *= static_cast<float>(std::pow(UT, static_cast<double>(t.u[n])));
        cn[n - 12] = v;
    }
}

// Evaluates Z explicitly at a given molar density, from p.B and the coefficients at p.T. At zero
// density the reduced density D and the B term vanish.
float CAGA8::CalcZ(const Aga8DetailProps& p, float rho)
{
    const Tables& t = T();
    float cn[46];
    CalcCoefficients(p, cn);
    const float D = p.K3 * rho;
    float dp[10];
    dp[0] = 1.0f;
    for (int i = 1; i < 10; ++i)
        dp[i] = dp[i - 1] * D;
    float ex[5];
    ex[0] = 1.0f;
    for (int i = 1; i < 5; ++i)
        ex[i] = static_cast<float>(std::exp(-static_cast<double>(dp[i])));
    float z = 1.0f + p.B * rho;
    // Terms 12 to 17 enter twice: here as a correction linear in D, and again in the full sum
    // below.
    for (int n = 12; n < 18; ++n)
        z -= D * cn[n - 12];
    for (int n = 12; n < 58; ++n) {
        const int k = t.k[n];
        const int c = t.c[n];
        // A term with c = 0 has no exponential; both the dp[k] part and the damping factor then
        // drop out.
        z += cn[n - 12] * (static_cast<float>(t.b[n]) - static_cast<float>(c * k) * dp[k]) * dp[t.b[n]] *
             (c ? ex[k] : 1.0f);
    }
    return z;
}

// Writes status only on failure, so the caller must set it to kAga8Ok beforehand. On failure the
// returned density is the last one reached, not a solution.
float CAGA8::SolveDensity(const Aga8DetailProps& p, int& status)
{
    const Bracket br = BracketDensity(p);
    if (br.status == kAga8NegativeSlope || br.status == kAga8NoBracket) {
        status = br.status;
        return br.rho;
    }
    // Brent's method between the bracket ends.
    float x1 = br.rho1, y1 = br.p1 - p.P;
    // x2 is the current estimate, x1 the previous one and x3 the point on the other side of the
    // root; the y values are pressure residuals.
    float x2 = br.rho2, y2 = br.p2 - p.P;
    float x3 = x1, y3 = y1;
    float d = x2 - x1, dPrev = d;
    for (int it = 0; it < 150; ++it) {
        // The root no longer lies between x2 and x3, so the previous point takes over as the
        // opposite end.
        if ((y2 > 0.0f && y3 > 0.0f) || (y2 < 0.0f && y3 < 0.0f)) {
            x3 = x1;
            y3 = y1;
            d = dPrev = x2 - x1;
        }
        // Swaps so that x2 is the end with the smaller residual, because the next step starts from
        // the best estimate.
        if (std::fabs(y3) < std::fabs(y2)) {
            x1 = x2; x2 = x3; x3 = x1;
            y1 = y2; y2 = y3; y3 = y1;
        }
        const float tolx = 1e-7f * std::fabs(x2);
        const float xm = 0.5f * (x3 - x2);
        if (std::fabs(dPrev) < tolx || std::fabs(y1) <= std::fabs(y2)) {
            d = dPrev = xm;
        } else {
            const float s = y2 / y1;
            float pn, q;
            // With only two distinct points the step is a secant step; with three it is inverse
            // quadratic interpolation.
            if (x1 == x3) {
                pn = 2.0f * xm * s;
                q = 1.0f - s;
            } else {
                q = y1 / y3;
                const float r = y2 / y3;
                pn = s * (2.0f * xm * q * (q - r) - (x2 - x1) * (r - 1.0f));
                q = (q - 1.0f) * (r - 1.0f) * (s - 1.0f);
            }
            if (pn > 0.0f)
                q = -q;
            else
                pn = -pn;
            // Accepts the interpolated step only if it stays within about three quarters of the
            // way to x3 and is under half the step before last; otherwise bisection keeps the
            // interval shrinking.
            if (2.0f * pn < std::fmin(3.0f * xm * q - std::fabs(tolx * q), std::fabs(dPrev * q))) {
                dPrev = d;
                d = pn / q;
            } else {
                d = dPrev = xm;
            }
        }
        // Both pressure residual and step must be small relative to their scale, so a flat
        // isotherm cannot pass on pressure alone.
        if (std::fabs(y2) < 1e-6f * p.P && std::fabs(d) < 1e-6f * std::fabs(x2))
            return x2 + d;
        if (std::fabs(d) < tolx)
            d = Sign(tolx * 1.000001f, xm);
        x1 = x2;
        y1 = y2;
        x2 += d;
        y2 = Pressure(p, x2) - p.P;
    }
    status = kAga8NoConvergence;
    return x2;
}

// Normalises x in place, fills the mixture parameters and solves the base state. Any status other
// than kAga8InvalidInput means the record was rewritten, even if the density search failed.
int CAGA8::CalcBaseFromComposition(Aga8Composition& x, Aga8DetailProps& p, float tempF, float pressPsia)
{
    float sum = 0.0f;
    for (float v : x.x)
        sum += v;
    const float Tb = ToKelvin(tempF);
    const float Pb = ToMPa(pressPsia);
    // An empty analysis cannot be normalised and conditions at or below
    // absolute zero cannot be evaluated: leave the record as it was.
    if (!(sum > 0.0f) || !(Tb > 0.0f) || !(Pb > 0.0f))
        return kAga8InvalidInput;
    for (float& v : x.x)
        v /= sum;

    p.G = p.F = 0.0f;
    for (float& v : p.Bsum)
        v = 0.0f;
    // Must precede CalcSecondVirial and SolveDensity, which read the sums and mixture parameters
    // it writes.
    Characterise(x, p);

    p.Tb = p.T = Tb;
    p.Pb = p.P = Pb;
    p.B = CalcSecondVirial(p, p.Tb);
    int status = kAga8Ok;
    p.rhoB = SolveDensity(p, status);
    // Above half methane the truncated virial form replaces the Z at the solved density. The
    // search still runs, since its status is returned in both cases.
    if (x.x[aga8::kCH4] > 0.5f)
        p.Zb = 1.0f + p.B * p.Pb / (kR * p.Tb);
    else
        p.Zb = CalcZ(p, p.rhoB);
    // Recomputed so that rhoB, Zb, Pb and Tb satisfy P = rho R T Z whichever branch supplied Zb.
    p.rhoB = p.Pb / (kR * p.Tb * p.Zb);

    const Tables& t = T();
    float mm = 0.0f;
    for (int i = 0; i < NC; ++i)
        mm += x.x[i] * t.M[i];
    // Molar density times molar mass gives kg/m3. For example 0.0423 * 17 = 0.7191 kg/m3, or
    // 0.0449 lbm/ft3.
    p.densityBase = p.rhoB * mm / kLbmPerFt3;
    // Starts the flowing results at base values, so they are usable before a flowing calculation
    // has run.
    p.rhoF = p.rhoB;
    p.Zf = p.Zb;
    p.densityFlowing = p.densityBase;
    return status;
}

// Also hands the normalised analysis back: items adding up to 98 with one at 95 return that item
// as 96.94. Invalid input leaves the analysis unchanged.
int CAGA8::CalcBase(GasAnalysis& analysis, Aga8DetailProps& props, float baseTempF, float basePressPsia)
{
    Aga8Composition x;
    PackComposition(analysis, x);
    const int status = CalcBaseFromComposition(x, props, baseTempF, basePressPsia);
    if (status != kAga8InvalidInput)
        UnpackComposition(x, analysis);
    return status;
}

// Set status to kAga8Ok before the call, since a solved density does not reset it. A failed search
// that still gives a positive density returns a computed factor, so the status has to be checked
// too.
float CAGA8::CalcFlowingFpv(Aga8DetailProps& p, int& status, float flowTempF, float flowPressPsia)
{
    const float Tf = ToKelvin(flowTempF);
    const float Pf = ToMPa(flowPressPsia);
    // Without a characterisation (no successful base calculation yet) or at
    // conditions the equation cannot take there is no flowing state.
    if (!(p.K3 > 0.0f) || !(Tf > 0.0f) || !(Pf > 0.0f)) {
        status = kAga8NoConvergence;
        return 1.0f;
    }
    p.T = Tf;
    p.P = Pf;
    p.B = CalcSecondVirial(p, p.T);
    p.rhoF = SolveDensity(p, status);
    if (p.rhoF > 0.0f) {
        // Z follows from its definition at the solved density, which avoids another evaluation of
        // the whole series.
        p.Zf = p.P / (p.rhoF * kR * p.T);
        return static_cast<float>(std::sqrt(static_cast<double>(p.Zb) / p.Zf));
    }
    status = kAga8NoConvergence;
    return 1.0f;
}

float CAGA8::CalcFlowing(Aga8DetailProps& p, int& status, const GasAnalysis& analysis, float flowTempF,
                         float flowPressPsia)
{
    const float fpv = CalcFlowingFpv(p, status, flowTempF, flowPressPsia);
    Aga8Composition x;
    PackComposition(analysis, x);
    const Tables& t = T();
    float mm = 0.0f;
    for (int i = 0; i < NC; ++i)
        mm += x.x[i] * t.M[i];
    // The analysis is used as passed, so it should be the normalised one that CalcBase writes
    // back; otherwise the molar mass is off by the same ratio as its total.
    p.densityFlowing = p.rhoF * mm / kLbmPerFt3;
    return fpv;
}

// Adds three general codes and then one for the way the density search failed; status keeps its
// value.
void SetDetailFlowingErrors(TubeCalcErrorSink& sink, int& status)
{
    if (status == 0)
        return;
    sink.SetCalcError(kCalcErrCompressibility);
    sink.SetCalcError(kCalcErrPrecalc);
    sink.SetCalcError(kCalcErrDetailNoConvergenceZb);
    if (status == kAga8NegativeSlope)
        sink.SetCalcError(kCalcErrDetailDensity1);
    else if (status == kAga8NoConvergence)
        sink.SetCalcError(kCalcErrDetailDensity2);
    else if (status == kAga8NoBracket)
        sink.SetCalcError(kCalcErrDetailDensity3);
}

// A nonzero status that matches none of the three branches raises just the two general codes.
void SetDetailBaseErrors(TubeCalcErrorSink& sink, int& status)
{
    if (status == 0)
        return;
    sink.SetCalcError(kCalcErrPrecalc);
    sink.SetCalcError(kCalcErrDetailBaseNoConvergence);
    if (status == kAga8NegativeSlope)
        sink.SetCalcError(kCalcErrDetailBaseNegativeDensity);
    else if (status == kAga8NoConvergence)
        sink.SetCalcError(kCalcErrDetailBaseMaxDensity);
    else if (status == kAga8NoBracket)
        sink.SetCalcError(kCalcErrDetailBaseDidNotConverge);
}
