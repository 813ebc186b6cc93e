// Orifice plates by ISO 5167-2:2003: the Reader-Harris/Gallagher discharge
// coefficient (its Reynolds-independent terms, then the iteration on the
// Reynolds number that the mass flow gives back) and the expansibility
// factor. Free of any meter run, so the orifice, cone and nozzle runs share
// one copy. Diameters in mm; the terms are evaluated in double and kept in
// single precision, as the calc blocks store them.
#pragma once

#include <cfloat>
#include <cstdint>
#include <limits>

#include "flowcalc/gasProps/GasTypes.h"

namespace iso5167 {

// A double as the f32 the calc blocks keep, rounded as the hardware rounds:
// beyond the f32 range an infinity (the plain conversion would be undefined).
inline float Narrow(double v)
{
    if (v > FLT_MAX)
        return std::numeric_limits<float>::infinity();
    if (v < -FLT_MAX)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

enum TapType : uint8_t {
    kTapFlange = 1,
    kTapCorner = 2,
    kTapDAndHalfD = 3,
};

// Index of the terms in the five-float term block.
enum TermIndex : int {
    kTermCInf = 0,        // 0.5961 + 0.0261 beta^2 - 0.216 beta^8
    kTermUpstream = 1,    // (0.043 + 0.080 e^-10L1 - 0.123 e^-7L1) beta^4 / (1 - beta^4)
    kTermDownstream = 2,  // 0.031 (M'2 - 0.8 M'2^1.1) beta^1.3, subtracted
    kTermSmallPipe = 3,   // 0.011 (0.75 - beta)(2.8 - D/25.4) below 71.12 mm
    kTermBeta35 = 4,      // beta^3.5
    kTermCount = 5,
};

// L1 and L'2 of a tap type; false (and the flange lengths) for a type that
// is none of the three.
bool TapLengths(uint8_t tap, double pipeMm, double& L1, double& L2);

// The terms of a plate of beta in a pipe of pipeMm; false when the tap type
// was not valid (computed as flange taps).
bool PrepareTerms(float beta, float beta2, float beta4, float beta8, double pipeMm, uint8_t tap,
                  float terms[kTermCount]);

// C at a Reynolds number from the terms.
float DischargeCoefficientAt(const float terms[kTermCount], float beta, float Re);

constexpr uint32_t kMaxPasses = 99;

struct IterationResult {
    float C;
    float Re;          // Reynolds number of the last pass
    uint32_t passes;
    bool overrun;      // the count passed kMaxPasses
};

// C of the mass flow qm = K C: Re = kRe qm. A positive fixedRe makes one
// pass at that Reynolds number; else from C = 0.6 until C moves no more
// than 5e-6, at most 100 passes.
IterationResult IterateDischargeCoefficient(const float terms[kTermCount], float beta, float K, float kRe,
                                            float fixedRe);

// Status bit of an expansibility fault.
constexpr uint32_t kStatusExpansion = 0x4;

// 1 - (0.351 + 0.256 beta^4 + 0.93 beta^8)(1 - (P2/P1)^(1/kappa)), P2 = P1 -
// dP (both in the same unit). Without P1 > 0, kappa > 0 and P2 > 0 it is 1
// with status bit 2 and errors 82 and 91, 90 or 92.
float Expansibility(float beta4, float beta8, float P1, float dP, float kappa, uint32_t& status,
                    TubeCalcErrorSink& sink);

}  // namespace iso5167
