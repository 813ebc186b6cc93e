/*
 * Works out compressibility, density, heat capacities, enthalpy, entropy and speed of sound of a
 * gas mixture from its composition and its base and flowing states. Aga10Calculator fills one
 * Aga10GasProps record and hands it to Aga10Therm::Run, which first has Aga10Detail::Run reduce
 * the composition to mixture terms and solve the density at base and then at flowing conditions.
 * The detail engine holds temperature terms for one temperature at a time, and the thermal part
 * relies on their being left at the flowing one. Both engines keep earlier results and skip steps
 * whose inputs have not changed, so they should live as long as the calculator.
 */
#include "flowcalc/gasProps/Aga10.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <utility>

#include "flowcalc/gasProps/Aga8Tables.h"

namespace {

constexpr int NC = aga8::kComponents;
// The three R constants are one gas constant in different units and have to agree: this one goes
// with pressures in MPa and densities in mol/dm3.
constexpr double kRmpa = 0.00831451;     // MPa dm3/(mol K)
constexpr double kRj = 8.31451;          // J/(mol K)
constexpr double kRkmol = 8314.51;       // J/(kmol K)
constexpr double kMolarMassAir = 28.96256;

// Ideal-gas heat capacity coefficients A..K (cal/mol, cal/(mol K), K) of
// AGA Report No. 10, in the AGA-8 detail order.
const double kIdeal[NC][11] = {
    {-29776.4, 7.95454, 43.9417, 1037.09, 1.56373, 813.205, -24.9027, 1019.98, -10.1601, 1070.14, -20.0615},
    {-3495.34, 6.95587, 0.272892, 662.738, -0.291318, -680.562, 1.7898, 1740.06, 0.0, 100.0, 4.49823},
    {20.7307, 6.96237, 2.68645, 500.371, -2.56429, -530.443, 3.91921, 500.198, 2.1329, 2197.22, 5.81381},
    {-37524.4, 7.98139, 24.3668, 752.32, 3.5399, 272.846, 8.44724, 1020.13, -13.2732, 869.51, -22.401},
    {-56072.1, 8.14319, 37.0629, 735.402, 9.38159, 247.19, 13.4556, 1454.78, -11.7342, 984.518, -24.0426},
    {-13773.1, 7.97183, 6.27078, 2572.63, 2.0501, 1156.72, 0.0, 100.0, 0.0, 100.0, -3.24989},
    {-10085.4, 7.9468, -0.0838, 433.801, 2.85539, 843.792, 6.31595, 1481.43, -2.88457, 1102.23, -0.51551},
    {-5565.6, 6.66789, 2.33458, 2584.98, 0.749019, 559.656, 0.0, 100.0, 0.0, 100.0, -7.94821},
    {-2753.49, 6.95854, 2.02441, 1541.22, 0.096774, 3674.81, 0.0, 100.0, 0.0, 100.0, 6.23387},
    {-3497.45, 6.96302, 2.40013, 2522.05, 2.21752, 1154.15, 0.0, 100.0, 0.0, 100.0, 9.19749},
    {-72387.0, 17.8143, 58.2062, 1787.39, 40.7621, 808.645, 0.0, 100.0, 0.0, 100.0, -44.1341},
    {-72674.8, 18.6383, 57.4178, 1792.73, 38.6599, 814.151, 0.0, 100.0, 0.0, 100.0, -46.1938},
    {-91505.5, 21.3861, 74.341, 1701.58, 47.0587, 775.899, 0.0, 100.0, 0.0, 100.0, -60.2474},
    {-83845.2, 22.5012, 69.5789, 1719.58, 46.2164, 802.174, 0.0, 100.0, 0.0, 100.0, -62.2197},
    {-94982.5, 26.6225, 80.3819, 1718.49, 55.6598, 802.069, 0.0, 100.0, 0.0, 100.0, -77.5366},
    {-103353.0, 30.4029, 90.6941, 1669.32, 63.2028, 786.001, 0.0, 100.0, 0.0, 100.0, -92.0164},
    {-109674.0, 34.0847, 100.253, 1611.55, 69.7675, 768.847, 0.0, 100.0, 0.0, 100.0, -106.149},
    {-122599.0, 38.5014, 111.446, 1646.48, 80.5015, 781.588, 0.0, 100.0, 0.0, 100.0, -122.444},
    {-133564.0, 42.7143, 122.173, 1654.85, 90.2255, 785.564, 0.0, 100.0, 0.0, 100.0, -138.006},
    {0.0, 4.968, 0.0, 100.0, 0.0, 100.0, 0.0, 100.0, 0.0, 100.0, 1.8198},
    {0.0, 4.968, 0.0, 100.0, 0.0, 100.0, 0.0, 100.0, 0.0, 100.0, 8.6776},
};

// 10-point Gauss-Legendre rule on [-1, 1] (positive nodes; the rule is symmetric).
const double kGaussX[5] = {0.14887433898163121, 0.43339539412924719, 0.67940956829902440,
                           0.86506336668898451, 0.97390652851717172};
// The five weights add up to 1, so the ten mirrored ones add up to 2, the length of [-1, 1].
const double kGaussW[5] = {0.29552422471475287, 0.26926671930999636, 0.21908636251598204,
                           0.14945134915058059, 0.06667134430868814};

// Position in aga8::kBinary of the parameters of each pair i <= j, or -1.
struct BinaryIndex {
    // An int8_t position limits the binary table to 128 entries.
    int8_t of[NC][NC];
};

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe
// in C++.
const BinaryIndex& Binaries()
{
    static const BinaryIndex index = [] {
        BinaryIndex b{};
        for (auto& row : b.of)
            for (int8_t& v : row)
                v = -1;
        // Pairs are looked up with i <= j, so an entry listed the other way round would never be
        // found.
        for (int n = 0; n < aga8::kBinaryCount; ++n)
            b.of[aga8::kBinary[n].i][aga8::kBinary[n].j] = static_cast<int8_t>(n);
        return b;
    }();
    return index;
}

double Pow5(double v) { return v * v * v * v * v; }

// E_ij^u_n for the second-virial terms, T^-u_n, and (U/T)^u_n of the density terms.
using EnergyPowers = aga8::HalfPowers<12, 6>;
using VirialPowers = aga8::HalfPowers<6, 12>;
using DensityPowers = aga8::HalfPowers<23, 13>;

// Factors of the second-virial terms of one pair.
struct PairFactors {
    double b0;                  // x_i x_j (2 for unlike pairs) (K_i K_j)^1.5
    // Each goes into a term only where that term's flag in the table is not 0.
    double Gij, QQ, FF, SS, WW;
};

// The term number is a template argument, so exponents and flags are resolved at compile time and
// no general power function runs per pair. The table factor a is left out here; Characterize
// applies it once after the last pair.
template <int... N>
void AddVirialTerms(double* bsum, const PairFactors& f, const EnergyPowers& e, std::integer_sequence<int, N...>)
{
    const auto term = [&](auto nc) {
        constexpr int n = decltype(nc)::value;
        constexpr aga8::Term t = aga8::kTerm[n];
        double bn = f.b0 * e.Get<aga8::kTwiceU<n>>();
        if constexpr (t.g != 0) bn *= f.Gij;
        if constexpr (t.q != 0) bn *= f.QQ;
        if constexpr (t.f != 0) bn *= f.FF;
        if constexpr (t.s != 0) bn *= f.SS;
        if constexpr (t.w != 0) bn *= f.WW;
        bsum[n] += bn;
    };
    (term(std::integral_constant<int, N>{}), ...);
}

// B and its first and second temperature derivatives.
template <int... N>
void AddSecondVirial(const double* bsum, const VirialPowers& tp, double T, double& B, double& dB, double& d2B,
                     std::integer_sequence<int, N...>)
{
    const auto term = [&](auto nc) {
        constexpr int n = decltype(nc)::value;
        constexpr double u = aga8::kTerm[n].u;
        // v varies as T^-u, so each derivative is a multiple of v. With u = 2, T = 300 and v = 9
        // the first is -2 * 9 / 300 = -0.06 and the second 2 * 3 * 9 / 90000 = 0.0006.
        const double v = bsum[n] * tp.Get<-aga8::kTwiceU<n>>();
        B += v;
        dB += -u * v / T;
        d2B += u * (u + 1.0) * v / (T * T);
    };
    (term(std::integral_constant<int, N>{}), ...);
}

// C*_n (n = 13..58) and their first and second temperature derivatives.
template <int... N>
void MakeCoefficients(const DensityPowers& ut, double G, double Q2, double F, double T, double* cn, double* dcn,
                      double* d2cn, std::integer_sequence<int, N...>)
{
    const auto term = [&](auto nc) {
        constexpr int n = decltype(nc)::value;
        constexpr aga8::Term t = aga8::kTerm[n];
        // The mixture values G, Q2 and F do not depend on temperature; T enters through (U/T)^u
        // alone, which gives the derivatives the same form as those of B.
        double v = t.a;
        if constexpr (t.g != 0) v *= G;
        if constexpr (t.q != 0) v *= Q2;
        if constexpr (t.f != 0) v *= F;
        v *= ut.Get<aga8::kTwiceU<n>>();
        cn[n] = v;
        dcn[n] = -t.u * v / T;
        d2cn[n] = t.u * (t.u + 1.0) * v / (T * T);
    };
    (term(std::integral_constant<int, N + 12>{}), ...);
}

// D^0..D^9 and exp(-D^k), k = 1..4, of one reduced density.
struct Powers {
    // Built once per density, because the 46 density terms share these few powers and
    // exponentials.
    explicit Powers(double D)
    {
        dp[0] = 1.0;
        for (int i = 1; i < 10; ++i)
            dp[i] = dp[i - 1] * D;
        ex[0] = 1.0;
        for (int i = 1; i < 5; ++i)
            ex[i] = std::exp(-dp[i]);
    }
    double dp[10];
    double ex[5];
};

// f[n - 13] = (b_n - c_n k_n D^k_n) D^b_n exp(-c_n D^k_n), n = 13..58.
template <int... N>
void FillDensityTerms(const Powers& p, double* f, std::integer_sequence<int, N...>)
{
    const auto term = [&](auto nc) {
        constexpr int n = decltype(nc)::value;
        constexpr aga8::Term t = aga8::kTerm[n];
        // c acts as a switch here and its value is not multiplied in, which relies on the table
        // holding 0 or 1.
        if constexpr (t.c != 0)
            f[n - 12] = (t.b - t.k * p.dp[t.k]) * p.dp[t.b] * p.ex[t.k];
        else
            f[n - 12] = t.b * p.dp[t.b];
    };
    (term(std::integral_constant<int, N + 12>{}), ...);
}

// z + sum over n = 13..58 of C*_n d/drho of the density term n.
template <int... N>
double AddDensityDerivative(double z, const Powers& p, const double* cn, double K3, std::integer_sequence<int, N...>)
{
    const auto term = [&](auto nc) {
        constexpr int n = decltype(nc)::value;
        constexpr aga8::Term t = aga8::kTerm[n];
        const double ckDk = t.c * t.k * p.dp[t.k];
        const double e = t.c != 0 ? p.ex[t.k] : 1.0;
        // Product rule on the term, with D^(b-1) taken out and K3 as the inner derivative dD/drho.
        // For c = 0 and b = 2 the term is 2 D^2, the bracket is 4, and the result is 4 D K3. The
        // index b - 1 needs b of at least 1.
        const double bracket = t.b * (t.b - ckDk) - t.k * ckDk - ckDk * (t.b - ckDk);
        z += cn[n] * K3 * e * p.dp[t.b - 1] * bracket;
    };
    (term(std::integral_constant<int, N + 12>{}), ...);
    return z;
}

} // namespace

// Double-precision AGA-8 detail model with Z and its derivatives.
class Aga10Detail {
public:
    // Reuses the mixture terms and densities of the last call where it can; g.forceRecalc set by
    // the caller makes it redo everything.
    void Run(Aga10GasProps& g);
    // Z and its derivatives at the current temperature.
    double Z(double rho) const;
    double dZdT(double rho) const;
    // Derivative by molar density, in dm3/mol, at constant temperature.
    double dZdD(double rho) const;
    // Z, dZ/dT and d2Z/dT2 at one density from one set of density terms.
    void ZWithTDerivatives(double rho, double& z, double& zt, double& ztt) const;
    double T() const { return T_; }

    // Running totals of the two costly steps; Run never resets them, so the difference between two
    // readings shows what a call recomputed.
    int characterisations = 0;
    int densitySearches = 0;

private:
    void Characterize(const Aga10GasProps& g);
    void TemperatureTerms();
    double Density(Aga10GasProps& g);
    // Leaves either two densities whose pressures enclose P_, or a failure status with the last
    // density in rho_.
    void Bracket(Aga10GasProps& g);
    double Pressure(double rho) const { return kRmpa * T_ * rho * Z(rho); }
    // the density terms (b_n - c_n k_n D^k_n) D^b_n exp(-c_n D^k_n), n = 13..58
    void DensityTerms(double D, double* f) const;
    // series value of the density terms with coefficient set c
    double Series(double rho, const double* c, double b) const;

    // Forces the first composition through even if its fractions equal the zeros in lastX_.
    bool first_ = true;
    double lastX_[NC] = {};
    // Inputs of the last solved states, in Pa and K as the caller gave them.
    double lastPb_ = 0, lastTb_ = 0, lastPf_ = 0, lastTf_ = 0;
    double x_[NC] = {};
    double molarMass_ = 0;
    double K3_ = 0, U_ = 0, G_ = 0, Q_ = 0, F_ = 0;
    double bsum_[18] = {};
    // The state being solved, in MPa and K: Run loads the base state first, then the flowing one.
    double P_ = 0, T_ = 0;
    double B_ = 0, dB_ = 0, d2B_ = 0;      // B and its first and second T derivatives
    double cn_[58] = {}, dcn_[58] = {}, d2cn_[58] = {};
    // Bracket's lower and upper ends with their pressures, and the density it leaves when it finds
    // no bracket.
    double rhoL_ = 0, rhoH_ = 0, pL_ = 0, pH_ = 0, rho_ = 0;
};

void Aga10Detail::Characterize(const Aga10GasProps& g)
{
    ++characterisations;
    using aga8::kComponent;
    // A negative or NaN fraction counts as an absent component. The fractions are not normalised.
    for (int i = 0; i < NC; ++i)
        x_[i] = g.x[i] > 0.0 ? g.x[i] : 0.0;
    molarMass_ = 0.0;
    double sumK = 0, sumU = 0;
    G_ = Q_ = F_ = 0;
    for (double& b : bsum_)
        b = 0;
    for (int i = 0; i < NC; ++i) {
        if (x_[i] <= 0.0)
            continue;
        molarMass_ += x_[i] * kComponent[i].molarMass;
        sumK += x_[i] * std::pow(kComponent[i].K, 2.5);
        sumU += x_[i] * std::pow(kComponent[i].E, 2.5);
        G_ += x_[i] * kComponent[i].G;
        Q_ += x_[i] * kComponent[i].Q;
        F_ += x_[i] * x_[i] * kComponent[i].F;
    }
    // The squared sums cover a mixture in which each pair parameter is 1; the pair loop adds just
    // the deviations from that.
    double K5 = sumK * sumK, U5 = sumU * sumU;
    const BinaryIndex& bin = Binaries();
    for (int i = 0; i < NC; ++i) {
        if (x_[i] <= 0.0)
            continue;
        const aga8::ComponentParams& ci = kComponent[i];
        for (int j = i; j < NC; ++j) {
            if (x_[j] <= 0.0)
                continue;
            const aga8::ComponentParams& cj = kComponent[j];
            const aga8::BinaryParams* bp = bin.of[i][j] < 0 ? nullptr : &aga8::kBinary[bin.of[i][j]];
            // j starts at i, so an unlike pair is visited once and counted twice. Fractions of 0.9
            // and 0.1 give 0.81 + 0.18 + 0.01 = 1.
            const double xij = (i == j ? 1.0 : 2.0) * x_[i] * x_[j];
            const double kk = ci.K * cj.K, ee = ci.E * cj.E;
            const double sqrtKK = std::sqrt(kk), sqrtEE = std::sqrt(ee);
            const double gStar = bp ? bp->G : 1.0;
            // A pair with no table entry has parameters of 1, whose corrections are 0, so skipping
            // them is exact.
            if (bp) {
                K5 += xij * (Pow5(bp->K) - 1.0) * kk * kk * sqrtKK;
                U5 += xij * (Pow5(bp->U) - 1.0) * ee * ee * sqrtEE;
                G_ += xij * (gStar - 1.0) * (ci.G + cj.G) / 2.0;
            }
            const double Eij = (bp ? bp->E : 1.0) * sqrtEE;
            // kk * sqrtKK is the product of both K values to the power 1.5.
            const PairFactors f{xij * kk * sqrtKK, gStar * (ci.G + cj.G) / 2.0, ci.Q * cj.Q,
                                std::sqrt(ci.F * cj.F), ci.S * cj.S, ci.W * cj.W};
            AddVirialTerms(bsum_, f, EnergyPowers(Eij), std::make_integer_sequence<int, 18>{});
        }
    }
    // K5 and U5 are sums in the fifth power. The exponent 3/5 gives K cubed, the form needed for
    // the reduced density, and 1/5 gives U itself.
    K3_ = std::pow(K5, 0.6);
    U_ = std::pow(U5, 0.2);
    for (int n = 0; n < 18; ++n)
        bsum_[n] *= aga8::kTerm[n].a;
}

// Must run again after each change of T_ or of the composition. It overwrites the previous
// temperature's terms, so Z and its derivatives then refer to the new T_.
void Aga10Detail::TemperatureTerms()
{
    B_ = dB_ = d2B_ = 0.0;
    AddSecondVirial(bsum_, VirialPowers(T_), T_, B_, dB_, d2B_, std::make_integer_sequence<int, 18>{});
    const double Q2 = Q_ * Q_;
    MakeCoefficients(DensityPowers(U_ / T_), G_, Q2, F_, T_, cn_, dcn_, d2cn_,
                     std::make_integer_sequence<int, 46>{});
}

void Aga10Detail::DensityTerms(double D, double* f) const
{
    const Powers p(D);
    FillDensityTerms(p, f, std::make_integer_sequence<int, 46>{});
}

// At constant density the density terms do not change with temperature. Passing the derivative
// coefficients and dB_ therefore yields dZ/dT from the same sum that gives Z - 1.
double Aga10Detail::Series(double rho, const double* c, double b) const
{
    const double D = K3_ * rho;
    double f[46];
    DensityTerms(D, f);
    double z = b * rho;
    // Terms 13 to 18 appear twice: here with the bare reduced density and a minus sign, and below
    // with their density term.
    for (int n = 12; n < 18; ++n)
        z -= D * c[n];
    for (int n = 12; n < 58; ++n)
        z += c[n] * f[n - 12];
    return z;
}

double Aga10Detail::Z(double rho) const { return 1.0 + Series(rho, cn_, B_); }
double Aga10Detail::dZdT(double rho) const { return Series(rho, dcn_, dB_); }

void Aga10Detail::ZWithTDerivatives(double rho, double& z, double& zt, double& ztt) const
{
    const double D = K3_ * rho;
    double f[46];
    DensityTerms(D, f);
    // The same sum as in Series for three coefficient sets at once, so the exponentials are worked
    // out once per density. The leading 1 of Z is constant and appears in z alone.
    double s = B_ * rho, st = dB_ * rho, stt = d2B_ * rho;
    for (int n = 12; n < 18; ++n) {
        s -= D * cn_[n];
        st -= D * dcn_[n];
        stt -= D * d2cn_[n];
    }
    for (int n = 12; n < 58; ++n) {
        s += cn_[n] * f[n - 12];
        st += dcn_[n] * f[n - 12];
        stt += d2cn_[n] * f[n - 12];
    }
    z = 1.0 + s;
    zt = st;
    ztt = stt;
}

double Aga10Detail::dZdD(double rho) const
{
    const Powers p(K3_ * rho);
    // The linear part B * rho - D * C contributes B and -K3 * C, since D = K3 * rho.
    double z = B_;
    for (int n = 12; n < 18; ++n)
        z -= K3_ * cn_[n];
    return AddDensityDerivative(z, p, cn_, K3_, std::make_integer_sequence<int, 46>{});
}

void Aga10Detail::Bracket(Aga10GasProps& g)
{
    // Limit for the upward search, 20 times higher when the temperature is well above the
    // mixture's U_.
    double rhoMax = 1.0 / K3_;
    if (T_ > 1.2593 * U_)
        rhoMax *= 20.0;
    // v is the ideal molar volume RT/P. At 300 K and 5 MPa it is 0.49887; with B = -0.05 the first
    // try is 0.95 / 0.44887 = 2.116 mol/dm3, and later steps are a twentieth of that, 0.106.
    const double v = kRmpa * T_ / P_;
    double rho2 = std::fabs(B_) < 0.167 * v ? 0.95 / (v + B_) : 1.15 / v;
    double d = rho2 / 20.0;
    // Zero density has zero pressure, which makes it a valid lower end without evaluating Z.
    double rho1 = 0.0, p1 = 0.0;
    for (int it = 0; it < 200; ++it) {
        // The first time the limit is passed, the search goes back to the last good density and
        // continues from there with a new step. The status doubles as the marker that this has
        // happened, so the limit does not apply again.
        if (rho2 > rhoMax && g.status != kAga10MaxDensity) {
            g.status = kAga10MaxDensity;
            d = (P_ / (kRmpa * T_)) / 20.0 + 0.01 * (rhoMax - rho1);
            rho2 = rho1 + d;
            continue;
        }
        const double p2 = Pressure(rho2);
        if (p2 > P_) {
            rhoL_ = rho1;
            pL_ = p1;
            rhoH_ = rho2;
            pH_ = p2;
            g.status = kAga10Normal;
            return;
        }
        if (p2 > p1) {
            // Past the limit the steps double, to reach the wanted pressure within the 200 tries.
            if (g.status == kAga10MaxDensity)
                d *= 2.0;
            rho1 = rho2;
            p1 = p2;
            rho2 = rho1 + d;
        } else {
            // Pressure fell or stood still while density rose, so the search cannot go on upwards;
            // the last density on the rising branch is returned.
            g.status = kAga10NegativeSlope;
            rho_ = rho1;
            return;
        }
    }
    g.status = kAga10IterationLimit;
    rho_ = rho2;
}

// Refines the bracket by interpolation, with bisection as the fallback. x2 is the current
// estimate, x1 the one before, and x3 the end on the other side of the root; y1 to y3 are their
// pressure errors.
double Aga10Detail::Density(Aga10GasProps& g)
{
    ++densitySearches;
    rho_ = 0.0;
    Bracket(g);
    // These two outcomes have no bracket to refine, so the density left by Bracket is the answer.
    if (g.status == kAga10IterationLimit || g.status == kAga10NegativeSlope)
        return rho_;
    double x1 = rhoL_, y1 = pL_ - P_;
    double x2 = rhoH_, y2 = pH_ - P_;
    double x3 = x1, y3 = y1;
    double d = x2 - x1, dPrev = d;
    for (int it = 0; it < 150; ++it) {
        // x2 and x3 must have errors of opposite sign. When they do not, the previous point x1
        // takes over as the other end.
        if ((y2 > 0 && y3 > 0) || (y2 < 0 && y3 < 0)) {
            x3 = x1;
            y3 = y1;
            d = dPrev = x2 - x1;
        }
        // Exchanges the ends so that x2 carries the smaller error.
        if (std::fabs(y3) < std::fabs(y2)) {
            x1 = x2; x2 = x3; x3 = x1;
            y1 = y2; y2 = y3; y3 = y1;
        }
        const double tolx = 1e-7 * std::fabs(x2);
        const double xm = 0.5 * (x3 - x2);
        if (std::fabs(dPrev) < tolx || std::fabs(y1) < std::fabs(y2)) {
            d = dPrev = xm;
        } else {
            const double s = y2 / y1;
            double p, q;
            // With two distinct points a straight line gives the step; with three, an inverse
            // quadratic does. The step is kept as the quotient p / q until it has been accepted.
            if (x1 == x3) {
                p = 2.0 * xm * s;
                q = 1.0 - s;
            } else {
                q = y1 / y3;
                const double r = y2 / y3;
                p = s * (2.0 * xm * q * (q - r) - (x2 - x1) * (r - 1.0));
                q = (q - 1.0) * (r - 1.0) * (s - 1.0);
            }
            if (p > 0)
                q = -q;
            else
                p = -p;
            // Takes the interpolated step only if it is shorter than half of dPrev; otherwise the
            // interval is halved, so slow interpolation cannot stall the search.
            if (2.0 * p < std::fabs(dPrev * q)) {
                dPrev = d;
                d = p / q;
            } else {
                d = dPrev = xm;
            }
        }
        // Needs both a pressure error below one millionth of P_ and a step below one millionth of
        // the density. The last small step is still added.
        if (std::fabs(y2) < 1e-6 * P_ && std::fabs(d) < 1e-6 * std::fabs(x2)) {
            rho_ = x2 + d;
            return rho_;
        }
        // A step below the tolerance would hardly move x2, so it is stretched to just above it,
        // towards the middle of the bracket.
        if (std::fabs(d) < tolx)
            d = (xm >= 0 ? 1.0 : -1.0) * tolx * 1.0000009;
        // stay inside the bracket
        const double next = x2 + d;
        // A step past x3 would leave the interval known to hold the root, so the midpoint is
        // taken.
        if ((next - x2) * (next - x3) > 0.0 && (next - x2) * (x3 - x2) > 0.0 && std::fabs(next - x2) > std::fabs(x3 - x2))
            d = xm;
        x1 = x2;
        y1 = y2;
        x2 += d;
        y2 = Pressure(x2) - P_;
    }
    // After 150 passes the latest estimate is returned with a status that marks it as not settled.
    g.status = kAga10IterationLimit;
    rho_ = x2;
    return rho_;
}

void Aga10Detail::Run(Aga10GasProps& g)
{
    // forceRecalc is passed down the chain: a new composition forces the base solve, and a new
    // base solve forces the flowing one.
    if (!g.forceRecalc) {
        // compare the fractions themselves: a weighted sum can take the same
        // value for different gases
        for (int i = 0; i < NC; ++i) {
            if (g.x[i] != lastX_[i] || first_) {
                g.forceRecalc = true;
                break;
            }
        }
    }
    first_ = false;
    if (g.forceRecalc) {
        for (int i = 0; i < NC; ++i)
            lastX_[i] = g.x[i];
        Characterize(g);
        g.molarMass = molarMass_;
    }
    // The negated comparisons are true for NaN as well.
    if (!(molarMass_ > 0.0) || !(g.Tb > 0.0) || !(g.Tf > 0.0) || !(g.Pb > 0.0) || !(g.Pf > 0.0)) {
        // nothing to characterise or no usable state: the results stay as they were
        g.status = kAga10CalcFailure;
        g.forceRecalc = false;
        return;
    }
    if (std::fabs(g.Pb - lastPb_) > 0.001 || std::fabs(g.Tb - lastTb_) > 0.001 || g.forceRecalc) {
        // Pa to MPa, as the density equation expects.
        P_ = g.Pb * 1e-6;
        T_ = g.Tb;
        TemperatureTerms();
        g.rhoMolarBase = Density(g);
        g.Zb = Z(g.rhoMolarBase);
        // MPa times g/mol over MPa dm3/mol gives g/dm3, which is kg/m3.
        g.rhoBase = P_ * g.molarMass / (g.Zb * kRmpa * T_);
        // relative densities at the base state
        g.idealRelDensity = g.molarMass / kMolarMassAir;
        // Second virial coefficient of air in dm3/mol. At 288.15 K it is -0.00994, which at
        // 0.101325 MPa gives a zAir of 0.99958.
        const double bAir = -0.12527 + 5.91e-4 * T_ - 6.62e-7 * T_ * T_;
        const double zAir = 1.0 + bAir * P_ / (kRmpa * T_);
        // Dividing by the gas's own Zb and multiplying by air's Z turns the molar-mass ratio into
        // a ratio of real densities.
        g.realRelDensity = zAir * g.idealRelDensity / g.Zb;
        lastPb_ = g.Pb;
        lastTb_ = g.Tb;
        // The base solve left the temperature terms at Tb. Without this, an unchanged Tf would
        // skip their renewal and the flowing density would be solved with the wrong terms.
        g.forceRecalc = true;
    }
    P_ = g.Pf * 1e-6;
    T_ = g.Tf;
    if (std::fabs(g.Tf - lastTf_) > 0.001 || g.forceRecalc) {
        TemperatureTerms();
        g.forceRecalc = true;
    }
    if (std::fabs(g.Pf - lastPf_) > 0.001 || g.forceRecalc) {
        g.rhoMolarFlowing = Density(g);
        g.Zf = Z(g.rhoMolarFlowing);
        g.rhoFlowing = P_ * g.molarMass / (g.Zf * kRmpa * T_);
        lastPf_ = g.Pf;
        lastTf_ = g.Tf;
    }
    if (g.Zb > 0.0 && g.Zf > 0.0) {
        // With Zb = 0.998 and Zf = 0.9 this is the root of 1.1089, or 1.053.
        g.Fpv = std::sqrt(g.Zb / g.Zf);
    } else {
        g.Zb = g.Zf = g.Fpv = 0.0;
        g.status = kAga10CalcFailure;
    }
    g.forceRecalc = false;
}

// Ideal-gas parts and the real-gas departures by integration over density.
class Aga10Therm {
public:
    void Run(Aga10GasProps& g, Aga10Detail& d);

private:
    // Ideal-gas heat capacity, enthalpy and entropy (molar) depend on the
    // composition and the flowing temperature only: kept for the next run.
    struct IdealGas {
        bool valid = false;
        double x[NC] = {};
        double T = 0.0;
        double cp0 = 0.0;   // J/(mol K)
        double h0 = 0.0;    // cal/mol
        double s0 = 0.0;    // J/(mol K), mixing term included
    };
    void CalcIdealGas(const Aga10GasProps& g);
    IdealGas ideal_;
};

void Aga10Therm::CalcIdealGas(const Aga10GasProps& g)
{
    IdealGas& id = ideal_;
    const double T = g.Tf;
    // The comparison is exact: the slightest change in temperature or a fraction recomputes the
    // sums.
    bool same = id.valid && id.T == T;
    for (int i = 0; same && i < NC; ++i)
        same = id.x[i] == g.x[i];
    if (same)
        return;
    double cp0 = 0.0, h0 = 0.0, s0 = 0.0, mix = 0.0;
    for (int i = 0; i < NC; ++i) {
        const double x = g.x[i];
        // Skipping absent components also keeps log(0) out of the mixing term.
        if (!(x > 0.0))
            continue;
        const double* c = kIdeal[i];
        const double A = c[0], B = c[1], C = c[2], D = c[3], E = c[4], F = c[5], G = c[6], H = c[7], I = c[8],
                     J = c[9], K = c[10];
        const double dT = D / T, fT = F / T, hT = H / T, jT = J / T;
        // Table rows with an unused coefficient of 0 carry 100 as its temperature. A 0 there would
        // make 0 / sinh(0) a NaN, which multiplying by 0 does not remove.
        const double sd = std::sinh(dT), cf = std::cosh(fT), sh = std::sinh(hT), cj = std::cosh(jT);
        cp0 += x * (B + C * (dT / sd) * (dT / sd) + E * (fT / cf) * (fT / cf) + G * (hT / sh) * (hT / sh) +
                    I * (jT / cj) * (jT / cj));
        h0 += x * (A + B * T + C * D / std::tanh(dT) - E * F * std::tanh(fT) + G * H / std::tanh(hT) -
                   I * J * std::tanh(jT));
        s0 += x * (K + B * std::log(T) + C * (dT / std::tanh(dT) - std::log(sd)) -
                   E * (fT * std::tanh(fT) - std::log(cf)) + G * (hT / std::tanh(hT) - std::log(sh)) -
                   I * (jT * std::tanh(jT) - std::log(cj)));
        mix += x * std::log(x);
    }
    id.valid = true;
    id.T = T;
    for (int i = 0; i < NC; ++i)
        id.x[i] = g.x[i];
    // From calories to joules; h0 stays in calories until Run converts it.
    id.cp0 = cp0 * 4.184;
    id.h0 = h0;
    // mix is negative, so mixing raises the entropy. Fractions of 0.9 and 0.1 give -0.325, which
    // adds 2.70 J/(mol K).
    id.s0 = 4.184 * s0 - kRj * mix;
}

// A state with no speed of sound (no density, or one where the gas is not
// stable) answers 0 and the failure status, never the last run's value or a
// number that is none.
static void ClearThermodynamics(Aga10GasProps& g)
{
    // Densities and Z values in g are left as they are; just the thermal results are cleared.
    g.status = kAga10CalcFailure;
    g.idealCp = g.Cp = g.Cv = g.k = g.kappa = g.speedOfSound = 0.0;
    g.idealEnthalpy = g.enthalpy = g.entropy = 0.0;
}

void Aga10Therm::Run(Aga10GasProps& g, Aga10Detail& d)
{
    d.Run(g);
    if (g.status == kAga10CalcFailure || !(g.molarMass > 0.0)) {
        ClearThermodynamics(g);
        return;
    }
    const double T = g.Tf;
    const double M = g.molarMass;
    const double rho = g.rhoMolarFlowing;
    // d is left at the flowing temperature by its run
    CalcIdealGas(g);
    const double cp0 = ideal_.cp0;
    // Molar to mass basis: 36 J/(mol K) at 18 g/mol is 2000 J/(kg K).
    g.idealCp = cp0 * 1000.0 / M;
    g.idealEnthalpy = 4.184 * ideal_.h0 / M * 1000.0;
    const double s0kg = ideal_.s0 / M * 1000.0;

    // Integrals over density from 0 to rho of the departures from the ideal gas: i1 serves the
    // enthalpy, i2 the heat capacity cv and i3 the entropy.
    double i1 = 0.0, i2 = 0.0, i3 = 0.0;
    for (int k = 0; k < 5; ++k) {
        for (int sgn = -1; sgn <= 1; sgn += 2) {
            // Maps a node from [-1, 1] to [0, rho]; for rho = 2 the first pair lands at 0.851 and
            // 1.149. The nodes never reach 0, where the integrands would be 0 / 0.
            const double r = (1.0 + sgn * kGaussX[k]) * rho / 2.0;
            const double w = kGaussW[k] * rho / 2.0;
            // Taken when the density search came back with 0, which would otherwise divide by
            // zero.
            if (r <= 0.0)
                continue;
            double z, zt, ztt;
            d.ZWithTDerivatives(r, z, zt, ztt);
            i1 += w * zt / r;
            i2 += w * (2.0 * zt + T * ztt) / r;
            i3 += w * (z - 1.0 + T * zt) / r;
        }
    }
    const double z = g.Zf;
    const double zt = d.dZdT(rho);
    const double zd = d.dZdD(rho);
    const double cv = cp0 - kRj * (1.0 + T * i2);
    // For an ideal gas Z is 1 and both derivatives are 0, so cp - cv reduces to R.
    const double cp = cv + kRj * (z + T * zt) * (z + T * zt) / (z + rho * zd);
    g.enthalpy = g.idealEnthalpy + kRkmol * T * (z - 1.0 - T * i1) / M;
    // The entropy's pressure reference is 101325 Pa.
    g.entropy = s0kg - kRkmol * (std::log(g.Pf / 101325.0) - std::log(g.Zf) + i3) / M;
    g.Cp = cp * 1000.0 / M;
    g.Cv = cv * 1000.0 / M;
    g.k = cp / cv;
    // z + rho * zd is the slope of pressure over density relative to RT. The factor 1000 takes M
    // from grams to kilograms, giving m2/s2.
    const double w2 = g.k * kRj * 1000.0 * T / M * (z + rho * zd);
    // A slope or cv that is not positive means an unstable state without a real speed of sound;
    // the test also catches NaN and infinity.
    if (!(w2 > 0.0 && std::isfinite(w2) && cv > 0.0)) {
        ClearThermodynamics(g);
        return;
    }
    g.speedOfSound = std::sqrt(w2);
    // Isentropic exponent of the real gas, from w^2 = kappa * P / rho; it differs from the heat
    // capacity ratio k.
    g.kappa = g.speedOfSound * g.speedOfSound * g.rhoFlowing / g.Pf;
}

Aga10Calculator::Aga10Calculator() : gas_{} {}

Aga10Calculator::~Aga10Calculator() { UnInit(); }

// Creates both engines or neither. Calling it again replaces them, which drops their stored
// results and counters.
int Aga10Calculator::Init()
{
    detail_.reset(new (std::nothrow) Aga10Detail);
    therm_.reset(new (std::nothrow) Aga10Therm);
    if (!detail_ || !therm_) {
        UnInit();
        return kAga10NoEngines;
    }
    return kAga10EnginesCreated;
}

void Aga10Calculator::UnInit()
{
    detail_.reset();
    therm_.reset();
}

bool Aga10Calculator::EnsureEngines()
{
    // Existing engines are kept for the sake of their stored results.
    if (detail_ && therm_)
        return true;
    UnInit();
    return Init() == kAga10EnginesCreated;
}

double Aga10Calculator::CalcSpeedOfSound(const GasAnalysis& analysis, double Tb, double Pb, double Tf, double Pf)
{
    // Percent to fraction, 95 becoming 0.95, with each item moved to its place in the detail
    // model's component order.
    for (int i = 0; i < kGasItemCount; ++i)
        gas_.x[aga8::kFromGasItem[i]] = analysis.item[i] * 0.01;
    gas_.Tb = Tb;
    gas_.Pb = Pb;
    gas_.Tf = Tf;
    gas_.Pf = Pf;
    return SpeedOfSound();
}

double Aga10Calculator::SpeedOfSound()
{
    if (!EnsureEngines()) {
        gas_.status = kAga10NoEngines;
        return 0.0;
    }
    therm_->Run(gas_, *detail_);
    // The factor belongs to an earlier state and is not worked out here.
    gas_.criticalFlowFactor = 0.0;
    return gas_.speedOfSound;
}

double Aga10Calculator::CriticalFlowFactor()
{
    if (!EnsureEngines()) {
        gas_.status = kAga10NoEngines;
        return 0.0;
    }
    therm_->Run(gas_, *detail_);
    // With rho = P M / (Z R T) this product equals P^2 M / (R T), so the factor is the sonic mass
    // flux made dimensionless. It works on the state already stored in gas_.
    const double a = gas_.rhoFlowing * gas_.Pf * gas_.Zf;
    gas_.criticalFlowFactor = a > 0.0 ? gas_.rhoFlowing * gas_.speedOfSound / std::sqrt(a) : 0.0;
    const double cstar = gas_.criticalFlowFactor;
    therm_->Run(gas_, *detail_);
    gas_.criticalFlowFactor = cstar;
    return cstar;
}

double Aga10Calculator::PerfectGasCriticalFlow()
{
    const double k = gas_.kappa;
    // Needs kappa from an earlier run. At 1 the exponent below would divide by zero.
    if (!(k > 1.0))
        return 0.0;
    // For k = 1.3 the power is 0.8696^7.667 = 0.3425, and the root of 1.3 * 0.3425 is 0.667.
    return std::sqrt(k * std::pow(2.0 / (k + 1.0), (k + 1.0) / (k - 1.0)));
}

double Aga10Calculator::RealGasCriticalFlowApprox()
{
    if (!(gas_.Zf > 0.0))
        return 0.0;
    // Corrects the perfect-gas value with the flowing Z alone: a Zf of 0.81 divides it by 0.9.
    return PerfectGasCriticalFlow() / std::sqrt(gas_.Zf);
}

int Aga10Calculator::CharacterisationCount() const { return detail_ ? detail_->characterisations : 0; }
int Aga10Calculator::DensitySearchCount() const { return detail_ ? detail_->densitySearches : 0; }
