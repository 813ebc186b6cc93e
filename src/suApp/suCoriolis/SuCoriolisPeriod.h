// The mass and base volume of one calculation period of the SU Coriolis
// run, from the period's mass flow quantity and the transmitter's pressure
// effect: Fp = 1 + (P - Pa - Pc) x E x 0.01, Mc = m / Fp x meter factor,
// V = Mc / base density. Units are the caller's: pressures in psi, mass in
// kg, density in kg/m3, volume in m3.
#pragma once

#include <cstdint>

namespace sucor {

struct PeriodInputs {
    double mass;            // m, the period's flow quantity
    double pressure;        // P, absolute
    double barometric;      // Pa
    double calPressure;     // Pc (110.42)
    double pressureEffect;  // E (110.41); a positive value is taken negated
    double meterFactor;
    double baseDensity;
    uint32_t periodSeconds;
};

struct PeriodQuantities {
    double fp;               // pressure-effect factor
    double correctedMass;    // Mc
    double massRate;         // Mc x h, h = 3600 div period
    double rawMassRate;      // m x h
    double baseVolume;       // V
    double volumeRate;       // V per second, 0 for a period of 0
    bool fpInvalid;          // Fp not positive: taken as 1
    bool densityInvalid;     // base density not positive: V 0
};

PeriodQuantities CalcPeriodQuantities(const PeriodInputs& in);

}  // namespace sucor
