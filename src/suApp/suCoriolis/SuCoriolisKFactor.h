// The K-factor of the SU Coriolis run's pulse input: the configured factor
// (perhaps inverted) or a multi-point curve, the staged edit of that curve,
// and the rules of the sample interval. All work on the configuration block
// under the caller's app lock; changes are logged through the logger.
#pragma once

#include <cstdint>

#include "suApp/suCoriolis/SuCoriolisLayouts.h"
#include "suApp/suCoriolis/SuCoriolisTransmitter.h"

namespace sucor {

// The curve's factor at input x over n ascending points (n 0: fallback).
float CurveFactor(const SuCorCurvePoint* points, uint8_t n, float x, float fallback);

// The K-factor in use for the second's pulse input x, stored in kInUse
// (the curve's factor also in lastCurveFactor); held while an edit runs.
// An inverted factor of 0 leaves the configured factor as entered.
float UpdateKInUse(SuCoriolisConfig& c, float x);

// 30.2: stages a count; false (nothing changed) above 11.
bool StageCurveCount(SuCoriolisConfig& c, uint8_t count);
// 32.n (input) and 33.n (factor), n 0..10: stages a point and starts the
// edit; false for n above 10.
bool StageCurvePoint(SuCoriolisConfig& c, uint8_t n, bool factor, float value);
// 30.5: sorts the staged points and, for 1, applies them with their events
// (199, 211 + i, 200 + i, 198) at time now; unchanged points log nothing.
void ApplyCurve(SuCoriolisConfig& c, uint8_t value, uint32_t now, const ChangeLogger& log);
// 30.3: a non-zero value during an edit drops the staged curve.
void CancelCurve(SuCoriolisConfig& c, uint8_t value);

// 7.4: below 1 ignored; a value that does not divide the calculation
// period ignored; above it the period. Event 98 on a change. True when the
// write is accepted (also when ignored as below 1).
bool SetSampleInterval(SuCoriolisConfig& c, float value, uint16_t calcPeriod, const ChangeLogger& log);

// {low, high} flowing-temperature limits of a temperature unit code (0
// degC, 1 degF, 2 degR, 3 K; any other code the degF pair).
const float* FlowingTemperatureLimits(uint8_t unit);

}  // namespace sucor
