// Published constants of the GERG-2008 equation of state, as tabulated
// (component numbers 1..21 as in GergComponentOrder; index 0 of every
// per-component table is unused). Set-up rearranges copies of them; these
// tables keep the published numbers themselves.
#pragma once

namespace gerg {

constexpr int kComponents = 21;
constexpr int kMaxPureTerms = 24;
constexpr int kMaxDepartureTerms = 12;
constexpr int kDepartureFunctions = 10;

// One term of a pure-fluid residual Helmholtz energy:
// n delta^d tau^t, times exp(-delta^c) when c > 0 (c = 0 for the polynomial terms).
struct PureTerm {
    double n;
    int d;
    double t;
    int c;
};

struct PureFluid {
    double molarMass;   // g/mol
    double Tc;          // K
    double rhoc;        // mol/dm3
    int kpol, kexp;     // numbers of polynomial and exponential terms
    const PureTerm* terms;  // kpol + kexp terms, the polynomial ones first
    double n0[8];       // ideal-gas coefficients n0_1..n0_7 (index 0 unused)
    double th0[8];      // Einstein-type temperatures theta_4..theta_7 (0 when absent)
};
extern const PureFluid kPure[kComponents + 1];

// Binary reducing parameters of every pair, in the orientation (i, j) in
// which they are tabulated (not always i < j).
struct BinaryReducing {
    int i, j;
    double betaV, gammaV, betaT, gammaT;
};
extern const BinaryReducing kBinaryReducing[];
extern const int kBinaryReducingCount;

// The parameters of the pair in the orientation (i, j): the reversed order
// has the reciprocal betas and the same gammas. All 1 for a pair not tabulated.
BinaryReducing BinaryReducingOf(int i, int j);

// One term of a departure function: n delta^d tau^t, times
// exp(-eta (delta - eps)^2 - beta (delta - gamma)) for the exponential terms
// (eta, eps, beta and gamma are 0 for the polynomial terms).
struct DepartureTerm {
    double n;
    int d;
    double t, eta, eps, beta, gamma;
};

struct DepartureFunction {
    int kpol, kexp;
    const DepartureTerm* terms;   // kpol + kexp terms, the polynomial ones first
};
// Functions 1..10 (index 0 unused); a function without terms has kpol = kexp = 0.
extern const DepartureFunction kDeparture[kDepartureFunctions + 1];

// Pairs with a departure function (symmetric: either order); all others have none.
struct DeparturePair {
    int i, j;
    double F;
    int function;       // 1..10
};
extern const DeparturePair kDeparturePairs[];
extern const int kDeparturePairCount;

constexpr double kR = 8.314472;      // J/(mol K)
constexpr double kRIdeal = 8.31451;  // gas constant of the pure-substance ideal-gas equations
constexpr double kT0 = 298.15;       // K, reference state of the ideal-gas coefficients
constexpr double kP0 = 101.325;      // kPa

} // namespace gerg
