/*
 * Checks one input against a low and a high limit and tells the caller whether to replace it. An
 * excursion raises its calculation error on every pass but logs its event once, because a latch
 * byte in the configuration remembers it until the input is back in range. The old and new values
 * of the events come from a slot per limit in LiquidRun, whose kelvin slots start at a value no
 * temperature can have.
 */
#include "flowcalc/liquid/LiquidLimits.h"

LiquidRun::LiquidRun()
{
    Limit(LiquidLimit::KelvinBase).lastInRange = kLiquidKelvinUnset;
    Limit(LiquidLimit::KelvinObserved).lastInRange = kLiquidKelvinUnset;
}

namespace {

float InitialInRange(LiquidLimit slot)
{
    return slot == LiquidLimit::KelvinBase || slot == LiquidLimit::KelvinObserved ? kLiquidKelvinUnset : 0.0f;
}

float LoggedValue(LiquidLogged mode, bool clamping, double value, double limit)
{
    switch (mode) {
    case LiquidLogged::ValueOrLimit:
        return static_cast<float>(clamping ? value : limit);
    case LiquidLogged::LimitOrValue:
        return static_cast<float>(clamping ? limit : value);
    case LiquidLogged::Value:
        return static_cast<float>(value);
    case LiquidLogged::Limit:
        break;
    }
    return static_cast<float>(limit);
}

}  // namespace

bool CheckLiquidLimit(LiquidRun& app, LiquidConfig& cfg, const LiquidLimitRule& rule, double value,
                      const LiquidLimitSide& low, const LiquidLimitSide& high, double* clampTo)
{
    LiquidLimitValues& last = app.Limit(rule.slot);
    // Low wins if both sides are beyond.
    const LiquidLimitSide* side = low.beyond ? &low : high.beyond ? &high : nullptr;
    if (side == nullptr) {
        last.lastInRange = static_cast<float>(value);
        // Offset 0 means the side has no latch. Both latches clear together, so one event ends the
        // excursion.
        uint8_t* latchLow = low.latch ? &LiquidLatch(cfg, low.latch) : nullptr;
        uint8_t* latchHigh = high.latch ? &LiquidLatch(cfg, high.latch) : nullptr;
        if ((latchLow && *latchLow) || (latchHigh && *latchHigh)) {
            if (latchLow)
                *latchLow = 0;
            if (latchHigh)
                *latchHigh = 0;
            app.LogLimitEvent(rule.eventBack, last.lastReported, static_cast<float>(value), false);
        }
        return false;
    }
    const bool clamping = rule.clampAlways || cfg.ExtendedRange == 0;
    app.SetCalcError(side->exceededError);
    uint8_t& latch = LiquidLatch(cfg, side->latch);
    if (!latch) {
        latch = 1;
        // No in-range value seen yet: the limit serves as the old value.
        if (last.lastInRange == InitialInRange(rule.slot))
            last.lastInRange = static_cast<float>(side->limit);
        // With value 160, limit 150 and clamping, ValueOrLimit logs 160 while the caller gets 150.
        const float logged = LoggedValue(rule.logged, clamping, value, side->limit);
        const float old = side->oldIsValue ? static_cast<float>(value) : last.lastInRange;
        app.LogLimitEvent(rule.eventOut, old, logged, side->always);
        last.lastReported = logged;
    }
    if (!clamping)
        return false;
    if (side->clampedError)
        app.SetCalcError(side->clampedError);
    *clampTo = side->limit;
    return true;
}
