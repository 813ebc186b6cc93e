// Published constants of the GERG-2008 equation of state (component numbers
// 1..21 as in GergComponentOrder; index 0 of every per-component table is
// unused).
#pragma once

namespace gerg {

constexpr int kComponents = 21;
constexpr int kMaxPureTerms = 24;
constexpr int kMaxDepartureTerms = 12;
constexpr int kDepartureFunctions = 10;

struct PureFluid {
    double molarMass;   // g/mol
    double Tc;          // K
    double rhoc;        // mol/dm3
    int kpol, kexp;     // numbers of polynomial and exponential terms
    const double* n;
    const double* d;    // density exponents
    const double* t;    // temperature exponents
    const double* c;    // exponents of the exponential terms (kpol.. onwards)
    double n0[8];       // ideal-gas coefficients n0_1..n0_7 (index 0 unused)
    double th0[8];      // Einstein-type temperatures theta_4..theta_7 (0 when absent)
};
extern const PureFluid kPure[kComponents + 1];

// Binary reducing parameters of the pairs that are not all 1.0.
struct BinaryReducing {
    int i, j;           // i < j
    double betaV, gammaV, betaT, gammaT;
};
extern const BinaryReducing kBinaryReducing[];
extern const int kBinaryReducingCount;

struct DepartureFunction {
    int kpol, kexp;
    double n[kMaxDepartureTerms];
    double d[kMaxDepartureTerms];
    double t[kMaxDepartureTerms];
    double eta[kMaxDepartureTerms];
    double eps[kMaxDepartureTerms];
    double beta[kMaxDepartureTerms];
    double gamma[kMaxDepartureTerms];
};
// Functions 1..10 (index 0 unused); a function without terms has kpol = kexp = 0.
extern const DepartureFunction kDeparture[kDepartureFunctions + 1];

struct DeparturePair {
    int i, j;           // i < j
    double F;
    int function;       // 1..10
};
extern const DeparturePair kDeparturePairs[];
extern const int kDeparturePairCount;

constexpr double kR = 8.314472;      // J/(mol K)
constexpr double kRIdeal = 8.31451;  // gas constant of the pure-substance ideal-gas equations

} // namespace gerg
