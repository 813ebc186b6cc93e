// Published constants of the AGA Report No. 8 (1994) detail characterisation
// method, in the method's own component order. Both the single-precision
// meter-run model and the double-precision model behind the speed of sound
// are built from these tables.
#pragma once

#include <cmath>

#include "flowcalc/gasProps/GasTypes.h"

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
// Known at compile time: the single-precision model unrolls its series over it.
//  a_n, b_n, c_n, k_n, u_n, g_n, q_n, f_n, s_n, w_n
inline constexpr Term kTerm[kTerms] = {
    {0.1538326,     1, 0, 0,   0.0, 0, 0, 0, 0, 0},
    {1.341953,      1, 0, 0,   0.5, 0, 0, 0, 0, 0},
    {-2.998583,     1, 0, 0,   1.0, 0, 0, 0, 0, 0},
    {-0.04831228,   1, 0, 0,   3.5, 0, 0, 0, 0, 0},
    {0.3757965,     1, 0, 0,  -0.5, 1, 0, 0, 0, 0},
    {-1.589575,     1, 0, 0,   4.5, 1, 0, 0, 0, 0},
    {-0.05358847,   1, 0, 0,   0.5, 0, 1, 0, 0, 0},
    {0.88659463,    1, 0, 0,   7.5, 0, 0, 0, 1, 0},
    {-0.71023704,   1, 0, 0,   9.5, 0, 0, 0, 1, 0},
    {-1.471722,     1, 0, 0,   6.0, 0, 0, 0, 0, 1},
    {1.32185035,    1, 0, 0,  12.0, 0, 0, 0, 0, 1},
    {-0.78665925,   1, 0, 0,  12.5, 0, 0, 0, 0, 1},
    {2.29129e-9,    1, 1, 3,  -6.0, 0, 0, 1, 0, 0},
    {0.1576724,     1, 1, 2,   2.0, 0, 0, 0, 0, 0},
    {-0.4363864,    1, 1, 2,   3.0, 0, 0, 0, 0, 0},
    {-0.04408159,   1, 1, 2,   2.0, 0, 1, 0, 0, 0},
    {-0.003433888,  1, 1, 4,   2.0, 0, 0, 0, 0, 0},
    {0.03205905,    1, 1, 4,  11.0, 0, 0, 0, 0, 0},
    {0.02487355,    2, 0, 0,  -0.5, 0, 0, 0, 0, 0},
    {0.07332279,    2, 0, 0,   0.5, 0, 0, 0, 0, 0},
    {-0.001600573,  2, 1, 2,   0.0, 0, 0, 0, 0, 0},
    {0.6424706,     2, 1, 2,   4.0, 0, 0, 0, 0, 0},
    {-0.4162601,    2, 1, 2,   6.0, 0, 0, 0, 0, 0},
    {-0.06689957,   2, 1, 4,  21.0, 0, 0, 0, 0, 0},
    {0.2791795,     2, 1, 4,  23.0, 1, 0, 0, 0, 0},
    {-0.6966051,    2, 1, 4,  22.0, 0, 1, 0, 0, 0},
    {-0.002860589,  2, 1, 4,  -1.0, 0, 0, 1, 0, 0},
    {-0.008098836,  3, 0, 0,  -0.5, 0, 1, 0, 0, 0},
    {3.150547,      3, 1, 1,   7.0, 1, 0, 0, 0, 0},
    {0.007224479,   3, 1, 1,  -1.0, 0, 0, 1, 0, 0},
    {-0.7057529,    3, 1, 2,   6.0, 0, 0, 0, 0, 0},
    {0.5349792,     3, 1, 2,   4.0, 1, 0, 0, 0, 0},
    {-0.07931491,   3, 1, 3,   1.0, 1, 0, 0, 0, 0},
    {-1.418465,     3, 1, 3,   9.0, 1, 0, 0, 0, 0},
    {-5.99905e-17,  3, 1, 4, -13.0, 0, 0, 1, 0, 0},
    {0.1058402,     3, 1, 4,  21.0, 0, 0, 0, 0, 0},
    {0.03431729,    3, 1, 4,   8.0, 0, 1, 0, 0, 0},
    {-0.007022847,  4, 0, 0,  -0.5, 0, 0, 0, 0, 0},
    {0.02495587,    4, 0, 0,   0.0, 0, 0, 0, 0, 0},
    {0.04296818,    4, 1, 2,   2.0, 0, 0, 0, 0, 0},
    {0.7465453,     4, 1, 2,   7.0, 0, 0, 0, 0, 0},
    {-0.2919613,    4, 1, 2,   9.0, 0, 1, 0, 0, 0},
    {7.294616,      4, 1, 4,  22.0, 0, 0, 0, 0, 0},
    {-9.936757,     4, 1, 4,  23.0, 0, 0, 0, 0, 0},
    {-0.005399808,  5, 0, 0,   1.0, 0, 0, 0, 0, 0},
    {-0.2432567,    5, 1, 2,   9.0, 0, 0, 0, 0, 0},
    {0.04987016,    5, 1, 2,   3.0, 0, 1, 0, 0, 0},
    {0.003733797,   5, 1, 4,   8.0, 0, 0, 0, 0, 0},
    {1.874951,      5, 1, 4,  23.0, 0, 1, 0, 0, 0},
    {0.002168144,   6, 0, 0,   1.5, 0, 0, 0, 0, 0},
    {-0.6587164,    6, 1, 2,   5.0, 1, 0, 0, 0, 0},
    {0.000205518,   7, 0, 0,  -0.5, 0, 1, 0, 0, 0},
    {0.009776195,   7, 1, 2,   4.0, 0, 0, 0, 0, 0},
    {-0.02048708,   8, 1, 1,   7.0, 1, 0, 0, 0, 0},
    {0.01557322,    8, 1, 2,   3.0, 0, 0, 0, 0, 0},
    {0.006862415,   8, 1, 2,   0.0, 1, 0, 0, 0, 0},
    {-0.001226752,  9, 1, 2,   1.0, 0, 0, 0, 0, 0},
    {0.002850908,   9, 1, 2,   0.0, 0, 1, 0, 0, 0},
};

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

// 2 u_n: every temperature exponent of the method is a multiple of 1/2.
template <int N>
inline constexpr int kTwiceU = static_cast<int>(2.0 * kTerm[N].u);
static_assert(kTwiceU<11> == 25 && kTwiceU<34> == -26 && kTwiceU<49> == 3, "u_n as tabulated");

// x^(e/2) for e/2 from -Down to Up (+1/2) in double precision, from sqrt(x)
// and products: far cheaper than pow, and equal to it within a few units in
// the last place of a double.
template <int Up, int Down>
class HalfPowers {
public:
    explicit HalfPowers(double x)
    {
        sqrt_ = std::sqrt(x);
        invSqrt_ = 1.0 / sqrt_;
        up_[0] = down_[0] = 1.0;
        const double inv = 1.0 / x;
        for (int i = 1; i <= Up; ++i)
            up_[i] = up_[i - 1] * x;
        for (int i = 1; i <= Down; ++i)
            down_[i] = down_[i - 1] * inv;
    }
    // x^(twice/2)
    template <int Twice>
    double Get() const
    {
        static_assert(Twice / 2 <= Up && -Twice / 2 <= Down, "exponent beyond the tables");
        if constexpr (Twice >= 0)
            return Twice % 2 ? up_[Twice / 2] * sqrt_ : up_[Twice / 2];
        else
            return -Twice % 2 ? down_[-Twice / 2] * invSqrt_ : down_[-Twice / 2];
    }

private:
    double sqrt_, invSqrt_;
    double up_[Up + 1], down_[Down + 1];
};

} // namespace aga8
