/*
 * Keeps the K-factor in use up to date, from a fixed value or from a curve over an input, and
 * manages edits of that curve. New points collect in a staged copy until ApplyCurve moves them to
 * the live curve or CancelCurve drops them. The curveEditing flag links the two halves: while it
 * is set, curve mode holds the last K. Checks for the sample interval and a table of temperature
 * limits are here too.
 */
#include "suApp/suCoriolis/SuCoriolisKFactor.h"

#include <cmath>
#include <utility>

namespace sucor {

// Interpolates linearly between neighbouring points and holds the end factors outside the curve.
// Points must ascend by input, which ApplyCurve's sort provides. With (10, 2.0) and (20, 3.0), x =
// 15 gives 2.0 + 1.0 / 10 * 5 = 2.5.
float CurveFactor(const SuCorCurvePoint* p, uint8_t n, float x, float fallback)
{
    if (n > kSuCoriolisCurvePoints)
        n = kSuCoriolisCurvePoints;
    if (n == 0)
        return fallback;
    if (n == 1 || x <= p[0].input)
        return p[0].factor;
    if (x >= p[n - 1].input)
        return p[n - 1].factor;
    uint8_t i = 0;
    // Steps past equal inputs, so with inputs 10, 20, 20, 30 and x = 20 the second 20 supplies the
    // factor.
    while (i + 1 < n && !(x < p[i + 1].input))
        ++i;
    if (x == p[i].input || p[i + 1].input == p[i].input)
        return p[i].factor;
    return p[i].factor + (p[i + 1].factor - p[i].factor) / (p[i + 1].input - p[i].input) * (x - p[i].input);
}

float UpdateKInUse(SuCoriolisConfig& c, float x)
{
    if (!c.useCurve) {
        float k = c.kFactor;
        // A zero factor is left at zero rather than divided into 1; a factor of 4 becomes 0.25.
        if (c.invertedK && k != 0.0f)
            k = 1.0f / k;
        c.kInUse = k;
        return k;
    }
    if (c.curveEditing)
        return c.kInUse;
    const float f = CurveFactor(c.curve, c.curveCount, x, c.kFactor);
    // Stored before the inversion, so it can differ from kInUse.
    c.lastCurveFactor = f;
    float k = f;
    // A zero curve factor has no reciprocal; the fixed kFactor then stands in, not inverted.
    if (c.invertedK)
        k = f != 0.0f ? 1.0f / f : c.kFactor;
    c.kInUse = k;
    return k;
}

bool StageCurveCount(SuCoriolisConfig& c, uint8_t count)
{
    if (count > kSuCoriolisCurvePoints)
        return false;
    c.stagedCount = count;
    return true;
}

bool StageCurvePoint(SuCoriolisConfig& c, uint8_t n, bool factor, float value)
{
    if (n >= kSuCoriolisCurvePoints)
        return false;
    // Opens the edit, which freezes K in curve mode until ApplyCurve or CancelCurve clears the
    // flag. StageCurveCount does not open one.
    c.curveEditing = 1;
    (factor ? c.staged[n].factor : c.staged[n].input) = value;
    return true;
}

void ApplyCurve(SuCoriolisConfig& c, uint8_t value, uint32_t now, const ChangeLogger& log)
{
    const uint8_t n = c.stagedCount <= kSuCoriolisCurvePoints ? c.stagedCount : kSuCoriolisCurvePoints;
    // Sorts the staged points by input, as CurveFactor needs. Only a strictly greater input swaps,
    // so equal inputs keep their staged order.
    for (uint8_t i = 0; i + 1 < n; ++i)
        for (uint8_t j = 0; j + 1 < n - i; ++j)
            if (c.staged[j].input > c.staged[j + 1].input)
                std::swap(c.staged[j], c.staged[j + 1]);
    c.curveEditing = 1;
    // A value other than 1, or an empty staged curve, ends the edit with the live curve untouched,
    // though the staged points stay sorted.
    if (value != 1 || n == 0) {
        c.curveEditing = 0;
        return;
    }
    bool changed = false;
    if (n != c.curveCount) {
        log(199, &c.curveCount, &n, 1);
        changed = true;
    }
    // Logging comes before the copy below because the log is handed pointers to the old values in
    // the live curve.
    for (uint8_t i = 0; i < n; ++i) {
        if (c.staged[i].input != c.curve[i].input) {
            log(static_cast<uint16_t>(211 + i), &c.curve[i].input, &c.staged[i].input, 4);
            changed = true;
        }
        if (c.staged[i].factor != c.curve[i].factor) {
            log(static_cast<uint16_t>(200 + i), &c.curve[i].factor, &c.staged[i].factor, 4);
            changed = true;
        }
    }
    if (changed) {
        log(198, &c.curveChangeTime, &now, 4);
        c.curveChangeTime = now;
        for (uint8_t i = 0; i < n; ++i)
            c.curve[i] = c.staged[i];
        c.curveCount = n;
    }
    c.curveEditing = 0;
}

void CancelCurve(SuCoriolisConfig& c, uint8_t value)
{
    if (value == 0 || !c.curveEditing)
        return;
    c.stagedCount = 0;
    for (SuCorCurvePoint& p : c.staged)
        p = {};
    c.curveEditing = 0;
}

bool SetSampleInterval(SuCoriolisConfig& c, float value, uint16_t calcPeriod, const ChangeLogger& log)
{
    // Values below 1 are accepted but change nothing; only NaN is refused here.
    if (!(value >= 1.0f))
        return !std::isnan(value);
    if (value > 65535.0f)
        return false;
    uint16_t s = static_cast<uint16_t>(value);
    if (calcPeriod == 0)
        return false;
    // The fraction is already cut off. With a calcPeriod of 60, 90 becomes 60, 15.9 becomes 15,
    // and 7 is refused because it does not divide 60.
    if (s > calcPeriod)
        s = calcPeriod;
    else if (calcPeriod % s != 0)
        return false;
    if (s != c.sampleInterval) {
        const float oldValue = c.sampleInterval, newValue = s;
        c.sampleInterval = s;
        log(98, &oldValue, &newValue, 4);
    }
    return true;
}

const float* FlowingTemperatureLimits(uint8_t unit)
{
    static const float kLimits[4][2] = {
        {-184.44444f, 593.33f}, {-300.0f, 1100.0f}, {159.67f, 1559.67f}, {88.70556f, 866.48f}};
    // A unit above 3 uses row 1.
    return kLimits[unit <= 3 ? unit : 1];
}

}  // namespace sucor
