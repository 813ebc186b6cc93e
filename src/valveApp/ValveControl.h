// The arithmetic of the valve control app (type 9) and its writes to a
// valve-control module, kept apart from the app so that the cycle and the
// tests use the same rules.
//
// Pulses are motor run times in ms; 65535 is the full stroke.
#pragma once

#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint32_t kValveFullStroke = 65535;
constexpr uint16_t kValveFullPosition = 10000;
constexpr uint32_t kValveMinimumModulePulse = 80;
constexpr uint8_t kValveNoModuleApp = 255;

// The control pulse for process value pv against setPoint: 0 inside the
// deadband, else |pv - setPoint| / (maximum - minimum) x gain. A span that
// is not above 0 (the defaults 0..0) gives no pulse; a pulse beyond the
// full stroke is the full stroke; values that are not numbers give none.
uint32_t ValveControlPulse(float pv, float setPoint, float deadband, float maximum, float minimum, int16_t gain);

// A positioner's next position (hundredths of a percent, 0..10000) after an
// open or close step of pulse hundredths; atEnd tells that the step ended
// at 100 % (open) or 0 % (close).
uint16_t ValvePositionStep(uint16_t position, bool close, uint32_t pulse, bool* atEnd);

// Upstream pressure over a line of inside diameter d (in) and length L (ft)
// at converted rate q with downstream pressure p2:
//   p1 = sqrt(p2^2 + (L / 5280) (q 1000 / (871 d^2.6667))^2), drop = p1 - p2.
// True when computed (d > 0 and L > 0); else p1 = p2 and drop = 0.
bool ValveLinePressureDrop(double d, double L, double q, double p2, double* p1, double* drop);

// The rate set point (per day) of a nomination with remaining volume left
// and hoursLeft to go: min(remaining x 24 / hoursLeft, rateMaximum), the
// maximum itself with useMaximum; 0 when nothing is left to deliver.
float ValveNominationSetPoint(float remaining, double hoursLeft, float rateMaximum, bool useMaximum);

// The input registers R0..R9 a meter run of runType in slot run brings
// (R0 external pressure, R1 pressure, R2 flow rate, R3 auxiliary pressure,
// R4 nomination rate, R5 R6 auxiliary values, R7 a count, R8 nomination
// volume, R9 hold). A run type without a default clears all ten; types 55
// and 106 keep R2, R4..R7. True for a pulse meter (types 5, 21, 107).
bool ValveDefaultInputs(uint8_t runType, uint8_t run, Register (&inputs)[10]);

// Slot of the valve-control module's app: the first I/O Interface app
// (type 1), kValveNoModuleApp when the table has none (no other app takes
// the module writes).
uint8_t ValveModuleApp();

// An open or close pulse on the module outputs of channel (array 192 + 2 x
// channel of the module app): open 34, 35 := 0 and 49, 52 := pulse; close
// 33, 36 := 0 and 51, 50 := pulse; swapped with reverse. At least 80 ms.
// Nothing without a module app; false then.
bool ValveModulePulse(uint8_t moduleApp, uint8_t channel, bool close, bool reverse, uint32_t pulse);
