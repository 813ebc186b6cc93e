// The limit-alarm pattern that every checked input of the correction library
// follows: calculation error, one-time event behind a latch byte of the
// configuration, optional clamp, and the back-in-range event.
#pragma once

#include "flowcalc/liquid/LiquidCorrections.h"

enum class LiquidLogged : uint8_t {
    ValueOrLimit,  // the value when clamping, the limit with the extended range
    LimitOrValue,
    Value,
    Limit,
};

struct LiquidLimitSide {
    bool beyond = false;  // the value lies beyond this side
    double limit = 0.0;   // clamp value and the limit the events report
    uint16_t exceededError = 0;
    uint16_t clampedError = 0;  // 0: none
    uint16_t latch = 0;
    bool always = false;       // the event is logged in approval mode too
    bool oldIsValue = false;   // the event's old value is the value itself
};

struct LiquidLimitRule {
    LiquidLimit slot;
    uint16_t eventOut;
    uint16_t eventBack;
    LiquidLogged logged;
    bool clampAlways;
};

// True when the value is to be replaced by *clampTo.
bool CheckLiquidLimit(LiquidRun& app, LiquidConfig& cfg, const LiquidLimitRule& rule, double value,
                      const LiquidLimitSide& low, const LiquidLimitSide& high, double* clampTo);
