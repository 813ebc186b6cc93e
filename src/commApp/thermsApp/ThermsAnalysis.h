// What the gas-analyser master does with the values of one analysis:
// analyser slot codes to stream elements (with the C6+ splits), the limit
// test, and the change test of a kind-2 stream's time values. Plain
// functions of their inputs, so they run without an app.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commApp/thermsApp/ThermsLayout.h"

struct ThermsSlots {
    const uint16_t* status = nullptr;     // 101.0-59 (codes at 0-15, or 16-31 with the second set)
    const float* values = nullptr;        // 102.0-39
    const uint16_t* overrides = nullptr;  // 118.0-31
    bool secondCodeSet = false;           // 100.5
    bool userSplit = false;               // 119.17-20 of the stream
    float splitPct[5] = {};               // NC6..NC10 percent of C6+ (125.6-25 of the stream)
};

// The work record (44 elements) from the slots. Elements 42 and 43 are
// left alone.
void ThermsMapComponents(const ThermsSlots& in, float* work44);

// limits: 125.0-5 (component max, min, gravity max, min, heating value
// max, min). Completes the work record (Air over N2, IC5 with NEOC5, the
// root of GF, -1 to 0) and tests it: one line per element outside its
// limits (a value that is no number counts as outside), in lines. True
// when any was outside.
bool ThermsCheckAnalysis(float* work44, const float* limits6, std::vector<std::string>* lines);

// The five two-character pieces of a kind-2 stream's first two values
// ("%f"): characters 0-1, 2-3, 4-5 of the first, 0-1, 2-3 of the second.
void ThermsTimePieces(float first, float second, int out5[5]);

// The name of an element in messages ("(C1)"); "" for one without.
const char* ThermsElementName(uint32_t element);
