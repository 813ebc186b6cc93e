// The static-pressure and temperature inputs of a second of the runs built
// on the selectable-units orifice run that take their own (nozzle, wedge):
// the temperature read with bit 0 of the third option byte (6.1) and used
// with bit 1, the static pressure always read and used, each with its
// sample status, limits and substitution. The differential pressure stays
// the orifice run's.
#pragma once

#include <cstdint>

#include "suApp/SuClassRun.h"

class CtubeApp;

namespace suclassrun {

// One input as the second found it: whether it was read (enabled, with a
// reference), the sample's status and its value in the run's unit.
struct InputReading {
    bool read = false;
    uint16_t sampleStatus = 0;  // bit 0 valid, bit 2 failed, bit 15 gauge
    float value = 0.0f;
    bool outOfRange = false;    // a temperature structure outside its unit's range
};
struct InputSettings {
    float fixed = 0.0f;                   // the fixed value (3.78, 3.4)
    float low = 0.0f, high = 0.0f;        // limit bits (3.2/3.1, 3.6/3.5)
    bool substitute = false;              // option byte 2 bit 5 (SP) or 6 (T)
    float subLow = 0.0f, subHigh = 0.0f;  // 32.13/32.12, 32.15/32.14
    bool held = false;                    // the run is on hold: substitution asked for
};
struct InputResult {
    uint16_t status = 0;  // 0x4000 read or not read, 0 an invalid sample; bits 0 low, 1 high, 2 failed, 3 not positive
    float live = 0.0f;
    bool failed = false;
    bool substituted = false;
};
// The temperature: a failed or invalid sample, or one outside its unit's
// range, is the fixed value; limit bits only for a value read; then the
// substitution on the live value.
InputResult TemperatureInput(const InputReading& r, const InputSettings& s);
// The static pressure: as the temperature without the range test; a value
// at or below 0 sets bit 3 and, unless held, is 0.
InputResult PressureInput(const InputReading& r, const InputSettings& s);

// The substitution ranges of the run's settings (32.12-32.15).
struct SubstitutionRanges {
    float spLow, spHigh, tLow, tHigh;
};

// The temperature of a second (4.2) into the run's state: read while bit 0
// of the third option byte is set, used while bit 1 is set (else the fixed
// temperature 3.4). A value of a plain register (not a transmitter or I/O
// app) is in record 57's unit; a failed or substituted one sets bit 7 of
// the input-fault byte.
void SampleTemperature(CtubeApp& run, const InputUnits& u, const SubstitutionRanges& ranges);
// The static pressure of a second (4.0), always read and used (the fixed
// pressure 3.78 only without a reference). plain: the input gives values in
// record 55's unit. A gauge sample marks the run's pressure gauge and adds
// the barometric pressure; a failed or substituted one sets bit 6 of the
// input-fault byte.
void SampleStaticPressure(CtubeApp& run, const InputUnits& u, bool plain, const SubstitutionRanges& ranges);
// The static pressure used, plus the DP used in its unit unless the
// pressure is taken upstream (bit 5 of option byte 0.7).
float UpstreamPressure(CtubeApp& run, float dpUsed, double dpToStatic);

}  // namespace suclassrun
