/*
 * Computes the discharge coefficient and the expansibility factor of an orifice plate.
 * PrepareTerms reduces the geometry to five floats, which IterateDischargeCoefficient passes to
 * DischargeCoefficientAt on each pass while it feeds the resulting flow back into the Reynolds
 * number. Expansibility stands apart from that chain and reports bad input through the status word
 * and the sink. No state is kept between calls.
 */
#include "flowcalc/iso5167/Iso5167Orifice.h"

#include <cmath>

namespace iso5167 {

namespace {

constexpr double kSmallPipeMm = 71.12;  // 2.8 in
constexpr float kTolerance = 5e-6f;

}  // namespace

bool TapLengths(uint8_t tap, double pipeMm, double& L1, double& L2)
{
    switch (tap) {
    case kTapCorner:
        L1 = L2 = 0.0;
        return true;
    case kTapDAndHalfD:
        L1 = 1.0;
        L2 = 0.47;
        return true;
    default:
        // One inch over the pipe diameter: 25.4 / 254 gives 0.1. An unknown tap type gets the same
        // lengths but returns false.
        L1 = L2 = pipeMm > 0.0 ? 25.4 / pipeMm : 0.0;
        return tap == kTapFlange;
    }
}

bool PrepareTerms(float beta, float beta2, float beta4, float beta8, double pipeMm, uint8_t tap,
                  float terms[kTermCount])
{
    double L1, L2;
    const bool valid = TapLengths(tap, pipeMm, L1, L2);
    const double b = beta, b4 = beta4;
    // Beta must stay below 1, here and in the upstream term. With L2 = 0.47 and beta 0.5 this is
    // 0.94 / 0.5 = 1.88.
    const double M2 = 2.0 * L2 / (1.0 - b);
    terms[kTermCInf] = Narrow(0.5961 + 0.0261 * static_cast<double>(beta2) - 0.216 * beta8);
    terms[kTermUpstream] =
        Narrow((0.043 + 0.080 * std::exp(-10.0 * L1) - 0.123 * std::exp(-7.0 * L1)) * b4 / (1.0 - b4));
    terms[kTermDownstream] = Narrow(0.031 * (M2 - 0.8 * std::pow(M2, 1.1)) * std::pow(b, 1.3));
    // strictly below 71.12 mm: the standard's term is continuous there
    terms[kTermSmallPipe] =
        pipeMm < kSmallPipeMm ? Narrow(0.011 * (0.75 - b) * (2.8 - pipeMm / 25.4)) : 0.0f;
    terms[kTermBeta35] = Narrow(std::pow(b, 3.5));
    return valid;
}

float DischargeCoefficientAt(const float terms[kTermCount], float beta, float Re)
{
    const float base = terms[kTermCInf] - terms[kTermDownstream] + terms[kTermSmallPipe];
    const double re = Re;
    const float A = Narrow(std::pow(19000.0 * beta / re, 0.8));
    const float slope1 = Narrow(std::pow(1e6 * beta / re, 0.7));
    const float slope2 = Narrow(std::pow(1e6 / re, 0.3));
    return base + 0.000521f * slope1 + (0.0188f + 0.0063f * A) * terms[kTermBeta35] * slope2 +
           (1.0f - 0.11f * A) * terms[kTermUpstream];
}

IterationResult IterateDischargeCoefficient(const float terms[kTermCount], float beta, float K, float kRe,
                                            float fixedRe)
{
    IterationResult r{0.6f, 0.0f, 0, false};
    const bool fixed = fixedRe > 0.0f;
    float Re = fixed ? fixedRe : K * 0.6f * kRe;
    float previous = 0.6f;
    for (;;) {
        if (!(Re > 0.0f) || !std::isfinite(Re)) {
            // no flow gives no Reynolds number to start from (C stays 0.6);
            // one lost on the way is an iteration that ran away
            r.overrun = r.passes > 0;
            break;
        }
        const float C = DischargeCoefficientAt(terms, beta, Re);
        ++r.passes;
        const float change = C - previous;
        previous = C;
        r.C = C;
        r.Re = Re;
        // Set after r.Re is stored, so the result pairs C with the Reynolds number that produced
        // it.
        Re = K * C * kRe;
        // The negated comparison also ends the loop when the change is NaN.
        if (fixed || !(std::fabs(change) > kTolerance))
            break;
        // Tested after the count goes up, so pass 100 still runs and then counts as an overrun.
        if (r.passes > kMaxPasses)
            break;
    }
    r.overrun = r.overrun || r.passes > kMaxPasses;
    return r;
}

float Expansibility(float beta4, float beta8, float P1, float dP, float kappa, uint32_t& status,
                    TubeCalcErrorSink& sink)
{
    const float P2 = P1 - dP;
    if (P1 > 0.0f && kappa > 0.0f && P2 > 0.0f) {
        const double c = 0.351 + 0.256 * static_cast<double>(beta4) + 0.93 * static_cast<double>(beta8);
        const double r = std::pow(static_cast<double>(P2) / P1, 1.0 / kappa);
        return Narrow(1.0 - c * (1.0 - r));
    }
    status |= kStatusExpansion;
    sink.SetCalcError(kCalcErrExpansionFactor);
    // The causes are tested one by one, so a single call can report several errors. The negated
    // comparisons catch NaN as well.
    if (!(P1 > 0.0f))
        sink.SetCalcError(kCalcErrYUpstreamPressure);
    if (!(kappa > 0.0f))
        sink.SetCalcError(kCalcErrIsentropicZero);
    // a dP at or above P1 would take a root of a negative ratio
    if (!(P2 > 0.0f))
        sink.SetCalcError(kCalcErrYDownstreamPressure);
    return 1.0f;
}

}  // namespace iso5167
