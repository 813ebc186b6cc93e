/*
 * Converts observed oil gravities and densities to 60 deg F and gives the volume factor between a
 * temperature and 60 deg F. The expansion coefficient depends on the density being sought, so both
 * corrections repeat a substitution until it settles. ApiFromDensity builds on CorrectRdTo60 and
 * passes its -1.0 on.
 */
#include "oilTransferApp/OilXferMath.h"

#include <cmath>

namespace {

constexpr double kRhoConstant = 141360.198;
constexpr double kK0 = 341.0957;
constexpr double kWater60 = 999.012;
constexpr int kMaxPasses = 1000;

}  // namespace

float CalcCtl(double tempF, double api60)
{
    // With api60 = 10, rho is 141360.198 / 141.5, about 999.01. At 60 deg F dt is 0 and the factor
    // is exactly 1.
    const double rho = kRhoConstant / (api60 + 131.5);
    const double alpha = kK0 / (rho * rho);
    const double dt = tempF - 60.0;
    return static_cast<float>(std::exp(-alpha * dt * (1.0 + 0.8 * alpha * dt)));
}

float CorrectApiTo60(double tempF, double api)
{
    // The observed density starts from the constant in single precision.
    const double rhoObs = static_cast<double>(static_cast<float>(kRhoConstant)) / (api + 131.5);
    const double dt = tempF - 60.0;
    double rho = rhoObs;
    bool settledBefore = false;
    for (int i = 0; i < kMaxPasses; ++i) {
        const double alpha = kK0 / (rho * rho);
        const double next = rhoObs / std::exp(-alpha * dt - 0.8 * alpha * alpha * dt * dt);
        const bool settled = std::fabs(next - rho) < 0.05;
        // One small step is not enough: two passes in a row must each move the density by less
        // than 0.05.
        if (settled && settledBefore)
            return static_cast<float>(kRhoConstant / next - 131.5);
        settledBefore = settled;
        rho = next;
    }
    return -1.0f;
}

float CorrectRdTo60(double rd, double tempF)
{
    const double dt = tempF - 60.0;
    double e = rd;
    bool settledBefore = false;
    for (int i = 0; i < kMaxPasses; ++i) {
        const double rho = e * kWater60;
        const double alpha = kK0 / (rho * rho);
        const double next = rd / std::exp(-alpha * dt * (1.0 + 0.8 * alpha * dt));
        const bool settled = std::fabs(next - e) <= 0.0001;
        if (settled && settledBefore)
            return static_cast<float>(next);
        settledBefore = settled;
        e = next;
    }
    return -1.0f;
}

float ApiFromDensity(double gramsPerCm3, double tempF)
{
    const float rd60 = CorrectRdTo60(gramsPerCm3 / 0.999012, tempF);
    // The negated comparison also turns away NaN, which a plain rd60 <= 0 would let through.
    if (rd60 == -1.0f || !(rd60 > 0.0f))
        return -1.0f;
    const float api = static_cast<float>(141.5 / rd60 - 131.5);
    return std::isfinite(api) ? api : -1.0f;
}
