// AGA Report No. 8 (1994) detail characterisation in single precision: the
// compressibility, densities and Fpv of a meter run's 21-component gas.
#pragma once

#include "flowcalc/gasProps/GasTypes.h"

// 21 mole fractions in the method's own component order.
struct Aga8Composition {
    float x[21];
};
static_assert(sizeof(Aga8Composition) == 84, "21 f32");

// The caller's working record: zero-filled once and kept between calls.
struct Aga8DetailProps {
    float T;              // K, current evaluation
    float P;              // MPa, current evaluation
    float Zb;
    float Zf;
    float Tb;             // K
    float Pb;             // MPa
    float rhoB;           // kmol/m3
    float rhoF;           // kmol/m3
    float K3;             // mixture size parameter cubed
    float F;              // mixture high-temperature parameter
    float U;              // mixture energy parameter
    float G;              // mixture orientation parameter
    float Q2;             // mixture quadrupole parameter squared
    float B;              // second virial coefficient at T, m3/kmol
    float Bsum[18];       // second-virial composition sums, each times its a_n
    float densityBase;    // lbm/ft3
    float densityFlowing; // lbm/ft3
};
static_assert(sizeof(Aga8DetailProps) == 136, "34 f32 in the meter run's calculation block");

// Status words of the detail routines.
enum Aga8DetailStatus : int {
    kAga8Ok = 0,
    kAga8NegativeSlope = 1,     // pressure fell while the density rose during bracketing
    kAga8NoConvergence = 2,     // root search did not converge, or flowing density not positive
    kAga8NoBracket = 3,         // no density bracket within 200 steps
    kAga8InvalidInput = 4,      // analysis sums to zero (or less), or no characterisation yet,
                                // or conditions not above absolute zero: nothing calculated
};

// Mixed into the meter run (second base of CtubeApp); holds no data.
class CAGA8 {
public:
    virtual ~CAGA8() = default;

    // Base conditions (degF, psia absolute) for the analysis (mole percent,
    // meter-run order). The analysis leaves normalised to 100. Returns the status.
    static int CalcBase(GasAnalysis& analysis, Aga8DetailProps& props, float baseTempF, float basePressPsia);

    // Flowing conditions; returns Fpv and stores the flowing mass density.
    static float CalcFlowing(Aga8DetailProps& props, int& status, const GasAnalysis& analysis,
                             float flowTempF, float flowPressPsia);

    // Flowing conditions without the mass density; returns Fpv = sqrt(Zb/Zf).
    static float CalcFlowingFpv(Aga8DetailProps& props, int& status, float flowTempF, float flowPressPsia);

    // Normalises x in place, characterises and solves the base state.
    static int CalcBaseFromComposition(Aga8Composition& x, Aga8DetailProps& props, float tempF, float pressPsia);

    static void PackComposition(const GasAnalysis& analysis, Aga8Composition& x);
    static void UnpackComposition(const Aga8Composition& x, GasAnalysis& analysis);

    // Steps of the method, on the record's T, P and characterisation.
    static float CalcSecondVirial(const Aga8DetailProps& props, float T);
    static void CalcCoefficients(const Aga8DetailProps& props, float cn[46]);
    static float CalcZ(const Aga8DetailProps& props, float rho);
    static float SolveDensity(const Aga8DetailProps& props, int& status);
};

// Status of a flowing calculation into the meter run's error words.
void SetDetailFlowingErrors(TubeCalcErrorSink& sink, int& status);
// Status of a base calculation into the meter run's error words.
void SetDetailBaseErrors(TubeCalcErrorSink& sink, int& status);
