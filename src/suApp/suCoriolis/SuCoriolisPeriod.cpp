#include "suApp/suCoriolis/SuCoriolisPeriod.h"

#include <cmath>

namespace sucor {

PeriodQuantities CalcPeriodQuantities(const PeriodInputs& in)
{
    PeriodQuantities q{};
    const double e = in.pressureEffect > 0.0 ? -in.pressureEffect : in.pressureEffect;
    q.fp = 1.0 + (in.pressure - in.barometric - in.calPressure) * e * 0.01;
    // A factor at or below 0 (or no number) would turn the mass negative or
    // infinite: the period is corrected by nothing and flagged.
    if (!(q.fp > 0.0) || !std::isfinite(q.fp)) {
        q.fp = 1.0;
        q.fpInvalid = true;
    }
    q.correctedMass = in.mass / q.fp * in.meterFactor;
    // Only the shown mass rates use the whole hours of the period.
    const double h = in.periodSeconds != 0 ? static_cast<double>(3600u / in.periodSeconds) : 0.0;
    q.massRate = q.correctedMass * h;
    q.rawMassRate = in.mass * h;
    if (in.baseDensity > 0.0 && std::isfinite(in.baseDensity)) {
        q.baseVolume = q.correctedMass / in.baseDensity;
    } else {
        q.densityInvalid = true;
    }
    q.volumeRate = in.periodSeconds != 0 ? q.baseVolume / in.periodSeconds : 0.0;
    return q;
}

}  // namespace sucor
