#include "flowcalc/nozzle/SuNozzleSteamTable.h"

#include <cmath>

namespace sunozzle {

namespace {

constexpr double kPressureMax = 3000.0;
constexpr double kPressureMin = 5.0001;
constexpr double kPressureLowValue = 5.00015;
constexpr double kTemperatureMax = 710.0;
constexpr double kTemperatureMin = 32.053;
// The line itself is a jump between the phases; stay this far off it.
constexpr double kSaturationMargin = 0.5;

// The index i of the cell [v[i], v[i+1]] holding x (clamped to the ends).
int Bracket(const float* v, int n, double x)
{
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x < v[mid])
            hi = mid;
        else
            lo = mid;
    }
    return lo;
}

double Fraction(double a, double b, double x)
{
    return b != a ? (x - a) / (b - a) : 0.0;
}

}  // namespace

uint32_t SteamDensity(double tF, double pPsia, double& lbPerFt3)
{
    uint32_t flags = 0;
    if (tF > kTemperatureMax) {
        flags |= kSteamTemperatureHigh;
        tF = kTemperatureMax;
    } else if (!(tF >= kTemperatureMin)) {
        flags |= kSteamTemperatureLow;
        tF = kTemperatureMin;
    }
    if (pPsia > kPressureMax) {
        flags |= kSteamPressureHigh;
        pPsia = kPressureMax;
    } else if (!(pPsia >= kPressureMin)) {
        flags |= kSteamPressureLow;
        pPsia = kPressureLowValue;
    }

    const int i = Bracket(kSteamPressurePsia, kSteamPressures, pPsia);
    const int j = Bracket(kSteamTemperatureF, kSteamTemperatures, tF);
    const double fp = Fraction(kSteamPressurePsia[i], kSteamPressurePsia[i + 1], pPsia);
    const double tSat = kSteamSaturationF[i] + fp * (kSteamSaturationF[i + 1] - kSteamSaturationF[i]);
    const bool liquid = tF <= tSat;
    if (std::fabs(tF - tSat) < kSaturationMargin)
        tF = liquid ? tSat - kSaturationMargin : tSat + kSaturationMargin;
    const double ft = Fraction(kSteamTemperatureF[j], kSteamTemperatureF[j + 1], tF);

    // A corner on the other side of the line takes the saturated density of
    // the point's phase at the corner's pressure.
    auto corner = [&](int jt, int ip) -> double {
        const bool cornerLiquid = kSteamTemperatureF[jt] <= kSteamSaturationF[ip];
        if (cornerLiquid == liquid)
            return kSteamDensity[jt][ip];
        return liquid ? kSteamSaturatedLiquid[ip] : kSteamSaturatedVapour[ip];
    };
    const double low = corner(j, i) + fp * (corner(j, i + 1) - corner(j, i));
    const double high = corner(j + 1, i) + fp * (corner(j + 1, i + 1) - corner(j + 1, i));
    lbPerFt3 = low + ft * (high - low);
    return flags;
}

}  // namespace sunozzle
