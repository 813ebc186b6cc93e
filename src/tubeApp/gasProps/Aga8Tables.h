// Published constants of the AGA Report No. 8 (1994) detail characterisation
// method, in the method's own component order. Both the single-precision
// meter-run model and the double-precision model behind the speed of sound
// are built from these tables.
#pragma once

#include "tubeApp/gasProps/GasTypes.h"

namespace aga8 {

constexpr int kComponents = 21;
constexpr int kTerms = 58;

// Components in the method's order.
enum Component : int {
    kCH4 = 0, kN2, kCO2, kC2H6, kC3H8, kH2O, kH2S, kH2, kCO, kO2,
    kIC4, kNC4, kIC5, kNC5, kNC6, kNC7, kNC8, kNC9, kNC10, kHe, kAr
};

// Equation-of-state coefficient n (index n-1).
struct Term {
    double a;
    int b, c, k;
    double u;
    int g, q, f, s, w;
};
extern const Term kTerm[kTerms];

// Characterisation parameters of one component.
struct ComponentParams {
    double molarMass;  // g/mol
    double E;          // energy parameter, K
    double K;          // size parameter, (m3/kmol)^(1/3)
    double G;          // orientation parameter
    double Q;          // quadrupole parameter
    double F;          // high-temperature parameter
    double S;          // dipole parameter
    double W;          // association parameter
};
extern const ComponentParams kComponent[kComponents];

// Binary interaction parameters; a pair that is not listed has 1.0 for all four.
struct BinaryParams {
    int i, j;          // i < j, method order
    double E, U, K, G;
};
extern const BinaryParams kBinary[];
extern const int kBinaryCount;

// Position in the method's order of each meter-run analysis item.
extern const int kFromGasItem[kGasItemCount];

// Gas constant, MPa m3/(kmol K).
constexpr double kR = 0.00831451;

} // namespace aga8
