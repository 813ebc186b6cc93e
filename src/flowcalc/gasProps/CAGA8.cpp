/*
 * Computes compressibility, densities and Fpv of a 21-component gas in single precision. Constant
 * tables are built once, and everything afterwards reads them without change. A base calculation
 * normalises the composition, reduces it to a few mixture parameters and second-virial sums in the
 * caller's record, then solves for the density whose pressure matches the target. A flowing
 * calculation reuses those parameters and the base Zb at a new temperature and pressure, so it
 * must follow a base calculation on the same record. Within either one, T and P are stored first,
 * then B, then the temperature coefficients, and the density search runs last. Failures travel as
 * status words, which the two functions at the end turn into meter-run error codes.
 */
#include "flowcalc/gasProps/CAGA8.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "flowcalc/gasProps/Aga8Tables.h"
#include "qxCommon/UnitConstants.h"

namespace {

using aga8::kComponents;
using aga8::kTerm;
constexpr int NC = kComponents;
// Unordered pairs including each component with itself: 21 * 22 / 2 = 231.
constexpr int kPairs = NC * (NC + 1) / 2;
constexpr float kR = 0.00831451f;
constexpr float kLbmPerFt3 = 16.01846f;  // kg/m3 per lbm/ft3

// Everything of a pair i <= j that does not depend on the composition, so
// that characterising a gas is sums of products only.
struct Pair {
    float kk15;        // (K_i K_j)^1.5
    float epow[18];    // E_ij^u_n, E_ij = E*_ij sqrt(E_i E_j)
    float k5m1, kk25;  // K_ij^5 - 1 (0 when it contributes nothing), (K_i K_j)^2.5
    float u5m1, ee25;  // U_ij^5 - 1 (likewise), (E_i E_j)^2.5
    float gm1, gsum;   // G*_ij - 1 (likewise), G_i + G_j
    float Gij, QQ, FF, SS, WW;
};

// Single-precision tables built once from the published values.
struct Tables {
    // The a_n stay separate from the pair data: terms 1 to 18 are folded into Bsum during
    // characterisation, terms 13 to 58 into the density coefficients.
    float a[58];
    float M[NC], K25[NC], E25[NC], G[NC], Q[NC], F[NC];
    Pair pair[kPairs];   // rows i = 0..20, columns j = i..20
};

Tables g_t;
std::once_flag g_once;

// Does the costly pow and sqrt work for every pair once. The intermediate products are taken in
// double and rounded to float when stored.
void Build()
{
    Tables& t = g_t;
    for (int n = 0; n < 58; ++n)
        t.a[n] = static_cast<float>(kTerm[n].a);
    float E[NC], K[NC], S[NC], W[NC];
    for (int i = 0; i < NC; ++i) {
        const aga8::ComponentParams& p = aga8::kComponent[i];
        t.M[i] = static_cast<float>(p.molarMass);
        E[i] = static_cast<float>(p.E);
        K[i] = static_cast<float>(p.K);
        t.G[i] = static_cast<float>(p.G);
        t.Q[i] = static_cast<float>(p.Q);
        t.F[i] = static_cast<float>(p.F);
        S[i] = static_cast<float>(p.S);
        W[i] = static_cast<float>(p.W);
        t.K25[i] = K[i] * K[i] * static_cast<float>(std::sqrt(static_cast<double>(K[i])));
        t.E25[i] = static_cast<float>(std::pow(static_cast<double>(E[i]), 2.5));
    }
    // binary parameters E*, U, K, G*; 1.0 where the pair is not listed
    float bin[4][NC][NC];
    // 1.0 is the neutral value, so a pair missing from the binary list behaves as an ideal
    // combination of its two components.
    for (auto& r : bin)
        for (auto& row : r)
            for (float& v : row)
                v = 1.0f;
    // Each listed pair is written both ways round, so a lookup does not depend on index order. The
    // pair loop below reads only i <= j.
    for (int n = 0; n < aga8::kBinaryCount; ++n) {
        const aga8::BinaryParams& p = aga8::kBinary[n];
        const double v[4] = {p.E, p.U, p.K, p.G};
        for (int r = 0; r < 4; ++r)
            bin[r][p.i][p.j] = bin[r][p.j][p.i] = static_cast<float>(v[r]);
    }
    // The pointer advances through the upper triangle row by row. Characterise steps through the
    // rows with the same layout, so the two loops must change together.
    Pair* pr = t.pair;
    for (int i = 0; i < NC; ++i) {
        for (int j = i; j < NC; ++j, ++pr) {
            const double kk = static_cast<double>(K[i]) * K[j];
            const double ee = static_cast<double>(E[i]) * E[j];
            pr->kk15 = static_cast<float>(std::pow(kk, 1.5));
            pr->kk25 = static_cast<float>(std::pow(kk, 2.5));
            pr->ee25 = static_cast<float>(std::pow(ee, 2.5));
            const float eStar = bin[0][i][j], uij = bin[1][i][j], kij = bin[2][i][j], gStar = bin[3][i][j];
            // The second-virial terms need E_ij only raised to u_n, so the powers for terms 1 to
            // 18 are stored instead of E_ij itself.
            const float Eij = eStar * static_cast<float>(std::sqrt(ee));
            for (int n = 0; n < 18; ++n)
                pr->epow[n] = kTerm[n].u != 0.0
                                  ? static_cast<float>(std::pow(static_cast<double>(Eij), kTerm[n].u))
                                  : 1.0f;
            // unlike pairs only; a parameter of exactly 1.0 contributes nothing
            const bool unlike = i != j;
            pr->k5m1 = unlike && kij != 1.0f
                           ? static_cast<float>(std::pow(static_cast<double>(kij), 5.0)) - 1.0f : 0.0f;
            pr->u5m1 = unlike && uij != 1.0f
                           ? static_cast<float>(std::pow(static_cast<double>(uij), 5.0)) - 1.0f : 0.0f;
            pr->gm1 = unlike && gStar != 1.0f ? gStar - 1.0f : 0.0f;
            pr->gsum = t.G[i] + t.G[j];
            // For a component paired with itself this reduces to G_i, provided no such pair is
            // listed, because gsum is then 2 G_i.
            pr->Gij = gStar * pr->gsum * 0.5f;
            pr->QQ = t.Q[i] * t.Q[j];
            pr->FF = static_cast<float>(std::sqrt(static_cast<double>(t.F[i]) * t.F[j]));
            pr->SS = S[i] * S[j];
            pr->WW = W[i] * W[j];
        }
    }
}

// The only access to the tables. call_once makes concurrent first callers wait until Build has
// finished; later calls just return the reference.
const Tables& T()
{
    std::call_once(g_once, Build);
    return g_t;
}

float ToMPa(float psia) { return static_cast<float>(static_cast<double>(psia) * kMPaPerPsi); }

// Second-virial terms n = 2..18 of one pair: bs[n] += b0 E_ij^u_n (G_ij Q_iQ_j
// F_ij S_iS_j W_iW_j as the term has them), in the order of the factors.
template <int... N>
void AddVirialTerms(float* bs, float b0, const Pair& pr, std::integer_sequence<int, N...>)
{
    // Each term's exponents are compile-time constants, so factors with a zero exponent vanish
    // from the generated code instead of being multiplied in as 1. The index n runs from 1 to 17;
    // term 1 has no factors beyond b0, and the caller adds it directly.
    const auto term = [&](auto nc) {
        constexpr int n = decltype(nc)::value;
        constexpr aga8::Term m = kTerm[n];
        float bn = b0;
        if constexpr (m.u != 0.0) bn *= pr.epow[n];
        if constexpr (m.g != 0) bn *= pr.Gij;
        if constexpr (m.q != 0) bn *= pr.QQ;
        if constexpr (m.f != 0) bn *= pr.FF;
        if constexpr (m.s != 0) bn *= pr.SS;
        if constexpr (m.w != 0) bn *= pr.WW;
        bs[n] += bn;
    };
    (term(std::integral_constant<int, N + 1>{}), ...);
}

// Characterisation of the normalised composition into the record.
void Characterise(const Aga8Composition& x, Aga8DetailProps& p)
{
    // Needs fractions that already sum to 1. The first pass forms the single-component sums; the
    // second adds pair corrections and the virial sums. Absent components are skipped in both, so
    // the cost follows the number of components present.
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
        // Uses the square of the fraction, unlike the linear sums for G and Q.
        F += xi * xi * t.F[i];
    }
    // The squared sum already holds every pair product with ideal mixing, so the pair loop only
    // has to add the deviation k5m1 or u5m1.
    float K5 = sumK * sumK;
    float U5 = sumU * sumU;
    const Pair* row = t.pair;
    // Row i holds NC - i entries, so the row pointer must move before i is incremented. The step
    // sits in the loop header so that it also runs when an absent component is skipped.
    for (int i = 0; i < NC; row += NC - i, ++i) {
        const float xi = x.x[i];
        if (xi == 0.0f)
            continue;
        for (int j = i; j < NC; ++j) {
            const float xj = x.x[j];
            if (xj == 0.0f)
                continue;
            const Pair& pr = row[j - i];
            // Only i <= j is visited, so an unlike pair counts twice. Fractions 0.9 and 0.1 give
            // 0.81, 0.18 and 0.01, which sum to 1.
            const float xij = (i == j ? 1.0f : 2.0f) * xi * xj;
            if (pr.k5m1 != 0.0f)
                K5 += xij * pr.k5m1 * pr.kk25;
            if (pr.u5m1 != 0.0f)
                U5 += xij * pr.u5m1 * pr.ee25;
            // The 0.5 cancels the doubling in xij, leaving x_i x_j (G* - 1)(G_i + G_j).
            if (pr.gm1 != 0.0f)
                G += xij * pr.gm1 * pr.gsum * 0.5f;
            const float b0 = xij * pr.kk15;
            bs[0] += b0;
            AddVirialTerms(bs, b0, pr, std::make_integer_sequence<int, 17>{});
        }
    }
    // K5 is the fifth power of the mixture size parameter, so the power 3/5 gives its cube. U5 is
    // likewise a fifth power, hence 1/5.
    p.K3 = static_cast<float>(std::pow(static_cast<double>(K5), 0.6));
    p.U = static_cast<float>(std::pow(static_cast<double>(U5), 0.2));
    p.G = G;
    p.Q2 = Q * Q;
    p.F = F;
    // With a_n multiplied in here, a later change of temperature needs only the powers of T and
    // not the composition.
    for (int n = 0; n < 18; ++n)
        p.Bsum[n] = bs[n] * t.a[n];
}

// B(T) = Bsum[1] + sum over n = 2..18 of Bsum[n] T^-u_n.
template <int... N>
float SecondVirialAt(const Aga8DetailProps& p, const aga8::HalfPowers<6, 12>& tp, std::integer_sequence<int, N...>)
{
    // The first term has u = 0 and is added without a power. The table bounds fit u_n from -6 to
    // 12.5: T^-12.5 is taken as T^-12 times 1/sqrt(T).
    float B = p.Bsum[0];
    ((B += p.Bsum[N + 1] * static_cast<float>(tp.Get<-aga8::kTwiceU<N + 1>>())), ...);
    return B;
}

float SecondVirial(const Aga8DetailProps& p, float temp)
{
    return SecondVirialAt(p, aga8::HalfPowers<6, 12>(temp), std::make_integer_sequence<int, 17>{});
}

// (U/T)^u_n of the density terms: u_n from -13 to 23.
using UtPowers = aga8::HalfPowers<23, 13>;

// The 46 temperature-dependent coefficients C*_n (n = 13..58) of a record:
// formed once per base or flowing calculation (one temperature), never inside
// the density search.
struct Coefficients {
    // cn[0] belongs to term 13 and cn[45] to term 58.
    float cn[46];
};

template <int N>
float Coefficient(const Aga8DetailProps& p, const UtPowers& ut, const float* a)
{
    // Dipole and association factors are not handled because s_n and w_n are zero for all terms
    // from 13 on.
    constexpr aga8::Term m = kTerm[N];
    float v = a[N];
    if constexpr (m.g != 0) v *= p.G;
    if constexpr (m.q != 0) v *= p.Q2;
    if constexpr (m.f != 0) v *= p.F;
    if constexpr (m.u != 0.0) v *= static_cast<float>(ut.Get<aga8::kTwiceU<N>>());
    return v;
}

template <int... N>
Coefficients MakeCoefficientsOf(const Aga8DetailProps& p, const UtPowers& ut, std::integer_sequence<int, N...>)
{
    const float* a = T().a;
    return Coefficients{{Coefficient<N + 12>(p, ut, a)...}};
}

Coefficients MakeCoefficients(const Aga8DetailProps& p)
{
    // Reads U and T from the record, so both must be current. Coefficients formed before a change
    // of temperature must not be reused after it.
    return MakeCoefficientsOf(p, UtPowers(static_cast<double>(p.U) / p.T), std::make_integer_sequence<int, 46>{});
}

// Density term n of Z: C*_n (b_n - c_n k_n D^k_n) D^b_n exp(-c_n D^k_n),
// its exponents fixed at compile time. Where c_n = 0 the bracket is b_n and
// the exponential 1 exactly, so dropping them changes no bit.
template <int N>
float DensityTerm(const float* cn, const float* dp, const float* ex)
{
    constexpr aga8::Term m = kTerm[N];
    if constexpr (m.c == 0)
        return cn[N - 12] * static_cast<float>(m.b) * dp[m.b];
    else
        return cn[N - 12] * (static_cast<float>(m.b) - static_cast<float>(m.c * m.k) * dp[m.k]) * dp[m.b] * ex[m.k];
}

template <int... N>
float SumDensityTerms(float z, const float* cn, const float* dp, const float* ex, std::integer_sequence<int, N...>)
{
    ((z += DensityTerm<N + 12>(cn, dp, ex)), ...);
    return z;
}

float Z(const Aga8DetailProps& p, const Coefficients& c, float rho)
{
    // Reduced density, dimensionless: K3 is in m3/kmol and rho in kmol/m3.
    const float D = p.K3 * rho;
    // Sized by the term table: the largest b_n is 9 and the largest k_n is 4, which also fixes the
    // length of ex.
    float dp[10];
    dp[0] = 1.0f;
    for (int i = 1; i < 10; ++i)
        dp[i] = dp[i - 1] * D;
    float ex[5];
    ex[0] = 1.0f;
    for (int i = 1; i < 5; ++i)
        ex[i] = static_cast<float>(std::exp(-static_cast<double>(dp[i])));
    float z = 1.0f + p.B * rho;
    // Terms 13 to 18 occur both in B and in the density series. At low density each contributes
    // about D * cn to the series, so this removes the double count and leaves Z close to 1 + B
    // rho.
    for (int n = 0; n < 6; ++n)
        z -= D * c.cn[n];
    return SumDensityTerms(z, c.cn, dp, ex, std::make_integer_sequence<int, 46>{});
}

float Pressure(const Aga8DetailProps& p, const Coefficients& c, float rho)
{
    return kR * p.T * rho * Z(p, c, rho);
}

struct Bracket {
    float rho1, rho2, p1, p2;
    int status;
    float rho;   // density reported with status 1 or 3
};

// Marches upward from zero density until the pressure exceeds the target, so that the root lies
// between the last two points. A pressure exactly equal to the target does not end the march.
Bracket BracketDensity(const Aga8DetailProps& p, const Coefficients& c)
{
    Bracket br{};
    // Limits the search to a reduced density of 1, or 20 when T is well above U. With U = 150 K
    // the switch lies at about 188.9 K.
    float rhoMax = 1.0f / p.K3;
    if (p.T > 1.2593f * p.U)
        rhoMax = 20.0f / p.K3;
    const float vIdeal = kR * p.T / p.P;
    // Starts a little below the density estimated from B, or 15 % above the ideal-gas density when
    // B is too large for that estimate. At 300 K and 5 MPa vIdeal is 0.4989; with B = -0.04 the
    // start is 0.95 / 0.4589 = 2.07 kmol/m3.
    float rho2 = std::fabs(p.B) < 0.167f * vIdeal ? 0.95f / (vIdeal + p.B) : 1.15f / vIdeal;
    float step = rho2 / 20.0f;
    float rho1 = 0.0f, p1 = 0.0f;
    int status = kAga8Ok;
    for (int it = 0; it < 200; ++it) {
        // The first step past the limit goes back to the last accepted density and restarts with a
        // smaller step. Because the status is no longer Ok, this block cannot run again and the
        // step stops doubling, so the march may now pass rhoMax. The status is only a mode flag
        // here: a bracket found afterwards is still solved.
        if (status == kAga8Ok && rho2 > rhoMax) {
            status = kAga8NoConvergence;
            step = (p.P / (kR * p.T)) / 20.0f + 0.01f * (rhoMax - rho1);
            rho2 = rho1 + step;
            continue;
        }
        const float p2 = Pressure(p, c, rho2);
        if (p2 > p.P) {
            br = {rho1, rho2, p1, p2, status, rho2};
            return br;
        }
        if (p2 > p1) {
            // Steps grow geometrically: a start of 1.0 is followed by 1.1, 1.3 and 1.7.
            if (status == kAga8Ok)
                step *= 2.0f;
            rho1 = rho2;
            p1 = p2;
            rho2 = rho1 + step;
        } else {
            // Pressure that stays flat or falls ends the search, and so does a NaN, since it fails
            // both comparisons. The density reported is the last accepted one, which is 0 if the
            // first probe already failed.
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

// Writes status only on failure, so the caller must set it to Ok beforehand. T, P, B and the
// coefficients must all belong to the same state.
float Solve(const Aga8DetailProps& p, const Coefficients& c, int& status)
{
    const Bracket br = BracketDensity(p, c);
    if (br.status == kAga8NegativeSlope || br.status == kAga8NoBracket) {
        status = br.status;
        return br.rho;
    }
    // Brent's method between the bracket ends.
    float x1 = br.rho1, y1 = br.p1 - p.P;
    float x2 = br.rho2, y2 = br.p2 - p.P;
    float x3 = x1, y3 = y1;
    float d = x2 - x1, dPrev = d;
    for (int it = 0; it < 150; ++it) {
        // Keeps the root between x2 and x3: when their residuals have the same sign, x3 is
        // replaced by the previous point x1, which lies on the other side.
        if ((y2 > 0.0f && y3 > 0.0f) || (y2 < 0.0f && y3 < 0.0f)) {
            x3 = x1;
            y3 = y1;
            d = dPrev = x2 - x1;
        }
        // Makes x2 the end with the smaller residual, since it is the current best estimate.
        if (std::fabs(y3) < std::fabs(y2)) {
            x1 = x2; x2 = x3; x3 = x1;
            y1 = y2; y2 = y3; y3 = y1;
        }
        const float tolx = 1e-7f * std::fabs(x2);
        const float xm = 0.5f * (x3 - x2);
        // Interpolation is tried only if the last step was large enough and the residual shrank;
        // otherwise the interval is halved. Past this test |y1| > |y2|, so the division by y1 is
        // defined and |s| < 1.
        if (std::fabs(dPrev) < tolx || std::fabs(y1) <= std::fabs(y2)) {
            d = dPrev = xm;
        } else {
            const float s = y2 / y1;
            float pn, q;
            // With only two distinct points this is a secant step; with three it is inverse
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
            // way to x3 and is less than half of dPrev. Otherwise it bisects, which guarantees
            // that the bracket keeps shrinking.
            if (2.0f * pn < std::fmin(3.0f * xm * q - std::fabs(tolx * q), std::fabs(dPrev * q))) {
                dPrev = d;
                d = pn / q;
            } else {
                d = dPrev = xm;
            }
        }
        // Both the pressure residual and the pending step must be below one part in a million. A
        // small residual alone is not enough where pressure barely changes with density.
        if (std::fabs(y2) < 1e-6f * p.P && std::fabs(d) < 1e-6f * std::fabs(x2))
            return x2 + d;
        // Enforces a minimum move towards x3, so that the next evaluation is at a new point.
        if (std::fabs(d) < tolx)
            d = Sign(tolx * 1.000001f, xm);
        x1 = x2;
        y1 = y2;
        x2 += d;
        y2 = Pressure(p, c, x2) - p.P;
    }
    status = kAga8NoConvergence;
    return x2;
}

} // namespace

// Converts percent to fractions and reorders them. CalcBase and CalcFlowing pass an uninitialised
// x, so the index map has to reach all 21 slots.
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

float CAGA8::CalcSecondVirial(const Aga8DetailProps& p, float temp) { return SecondVirial(p, temp); }

void CAGA8::CalcCoefficients(const Aga8DetailProps& p, float cn[46])
{
    const Coefficients c = MakeCoefficients(p);
    for (int n = 0; n < 46; ++n)
        cn[n] = c.cn[n];
}

// Rebuilds all 46 coefficients on each call; for repeated densities at one temperature, form them
// once, as Solve's callers do.
float CAGA8::CalcZ(const Aga8DetailProps& p, float rho) { return Z(p, MakeCoefficients(p), rho); }

float CAGA8::SolveDensity(const Aga8DetailProps& p, int& status) { return Solve(p, MakeCoefficients(p), status); }

// Normalises x, characterises it and solves at base conditions, filling both the base and the
// flowing fields. Invalid input returns before x or the record is touched. Solver failures still
// fill the record, so the status must be checked before its values are used.
int CAGA8::CalcBaseFromComposition(Aga8Composition& x, Aga8DetailProps& p, float tempF, float pressPsia)
{
    float sum = 0.0f;
    for (float v : x.x)
        sum += v;
    const float Tb = FahrenheitToKelvinF(tempF);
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
    Characterise(x, p);

    // T and P must be set before the next steps, which read the current state from the record; Tb
    // and Pb keep the base values once a flowing calculation overwrites T and P.
    p.Tb = p.T = Tb;
    p.Pb = p.P = Pb;
    p.B = SecondVirial(p, p.Tb);
    const Coefficients c = MakeCoefficients(p);
    int status = kAga8Ok;
    p.rhoB = Solve(p, c, status);
    // Above 50 % methane Zb comes from the virial equation cut off after B, not from the solved
    // density; at exactly 50 % or less the full equation is used. The solver's status is returned
    // in both cases.
    if (x.x[aga8::kCH4] > 0.5f)
        p.Zb = 1.0f + p.B * p.Pb / (kR * p.Tb);
    else
        p.Zb = Z(p, c, p.rhoB);
    // Recomputed from Zb so that the stored density and compressibility agree exactly, whichever
    // branch was taken.
    p.rhoB = p.Pb / (kR * p.Tb * p.Zb);

    const Tables& t = T();
    float mm = 0.0f;
    for (int i = 0; i < NC; ++i)
        mm += x.x[i] * t.M[i];
    // kmol/m3 times g/mol gives kg/m3, which the divisor converts to lbm/ft3.
    p.densityBase = p.rhoB * mm / kLbmPerFt3;
    // Until a flowing calculation runs, the flowing state equals the base state, which corresponds
    // to an Fpv of 1.
    p.rhoF = p.rhoB;
    p.Zf = p.Zb;
    p.densityFlowing = p.densityBase;
    return status;
}

int CAGA8::CalcBase(GasAnalysis& analysis, Aga8DetailProps& props, float baseTempF, float basePressPsia)
{
    Aga8Composition x;
    PackComposition(analysis, x);
    const int status = CalcBaseFromComposition(x, props, baseTempF, basePressPsia);
    // The normalised analysis is written back even when the solver failed, but not after invalid
    // input, because x was then never normalised.
    if (status != kAga8InvalidInput)
        UnpackComposition(x, analysis);
    return status;
}

// Leaves status untouched on success, so the caller must clear it first. Failures without a usable
// density return a neutral factor of 1.0 together with a non-zero status.
float CAGA8::CalcFlowingFpv(Aga8DetailProps& p, int& status, float flowTempF, float flowPressPsia)
{
    const float Tf = FahrenheitToKelvinF(flowTempF);
    const float Pf = ToMPa(flowPressPsia);
    // Without a characterisation (no successful base calculation yet) or at
    // conditions the equation cannot take there is no flowing state.
    if (!(p.K3 > 0.0f) || !(Tf > 0.0f) || !(Pf > 0.0f)) {
        status = kAga8NoConvergence;
        return 1.0f;
    }
    p.T = Tf;
    p.P = Pf;
    p.B = SecondVirial(p, p.T);
    p.rhoF = Solve(p, MakeCoefficients(p), status);
    // A search that failed at a positive density still yields a factor from that density, with the
    // status reporting the failure. A density of 0 would divide by zero, so it takes the fallback
    // below and Zf keeps its former value.
    if (p.rhoF > 0.0f) {
        p.Zf = p.P / (p.rhoF * kR * p.T);
        // Zb = 0.998 and Zf = 0.900 give sqrt(1.1089) = 1.053.
        return static_cast<float>(std::sqrt(static_cast<double>(p.Zb) / p.Zf));
    }
    status = kAga8NoConvergence;
    return 1.0f;
}

// Expects the analysis as CalcBase left it, normalised to 100: the molar mass is summed here
// without dividing by the total, so a sum of 98 would make the density 2 % low.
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
    p.densityFlowing = p.rhoF * mm / kLbmPerFt3;
    return fpv;
}

// Any non-zero status raises the three general codes; the status then selects one more that tells
// how the density search failed. The status itself is only read.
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

// Base counterpart with two general codes. Invalid input matches none of the specific cases, so it
// raises just those two.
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
