/*
 * Turns control errors into motor run times, positioner steps and rate set points, and drives the
 * valve-control module through register writes. The arithmetic functions keep no state: they work
 * from their arguments alone and hand extra results back through pointers. Several comparisons are
 * negated, as in !(x > 0), so that NaN takes the branch without action. The module functions read
 * the app table again at each call.
 */
#include "valveApp/ValveControl.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"

namespace {

constexpr uint8_t kIoInterfaceType = 1;

}  // namespace

// With pv 120, set point 100, deadband 5, range 0 to 200 and gain 5000, the error 20 gives 20 /
// 200 x 5000 = 500. An error equal to the deadband gives no pulse, nor does a gain of 0 or below.
uint32_t ValveControlPulse(float pv, float setPoint, float deadband, float maximum, float minimum, int16_t gain)
{
    const double e = std::fabs(static_cast<double>(pv) - setPoint);
    const double span = static_cast<double>(maximum) - minimum;
    if (!std::isfinite(e) || !(e > deadband) || !(span > 0.0) || !std::isfinite(span))
        return 0;
    const double pulse = e / span * gain;
    if (!(pulse > 0.0))
        return 0;
    return pulse >= kValveFullStroke ? kValveFullStroke : static_cast<uint32_t>(pulse);
}

uint16_t ValvePositionStep(uint16_t position, bool close, uint32_t pulse, bool* atEnd)
{
    const int64_t from = std::min<uint16_t>(position, kValveFullPosition);
    // Signed 64-bit arithmetic lets a close step larger than the position go below 0 and be
    // clamped instead of wrapping. Opening by 300 from 9900 stops at 10000 and sets atEnd.
    const int64_t to = std::clamp<int64_t>(close ? from - pulse : from + pulse, 0, kValveFullPosition);
    *atEnd = close ? to == 0 : to == kValveFullPosition;
    return static_cast<uint16_t>(to);
}

bool ValveLinePressureDrop(double d, double L, double q, double p2, double* p1, double* drop)
{
    if (!(d > 0.0) || !(L > 0.0)) {
        *p1 = p2;
        *drop = 0.0;
        return false;
    }
    const double denominator = 871.0 * std::pow(d, 2.6667);
    if (denominator == 0.0) {
        *p1 = 0.0;
        *drop = -p2;
        return true;
    }
    // With d 1, L 5280, q 2.613 and p2 4, flow is 3, so p1 is 5 and drop is 1.
    const double flow = q * 1000.0 / denominator;
    *p1 = std::sqrt(p2 * p2 + (L / 5280.0) * flow * flow);
    *drop = *p1 - p2;
    return true;
}

float ValveNominationSetPoint(float remaining, double hoursLeft, float rateMaximum, bool useMaximum)
{
    if (!(remaining > 0.0f) || !(hoursLeft > 0.0))
        return 0.0f;
    if (useMaximum)
        return rateMaximum;
    // 600 left with 12 hours to go is a rate of 1200 per day. A NaN maximum sets no cap.
    const float rate = static_cast<float>(remaining * 24.0 / hoursLeft);
    return std::isnan(rateMaximum) ? rate : std::min(rate, rateMaximum);
}

bool ValveDefaultInputs(uint8_t runType, uint8_t run, Register (&inputs)[10])
{
    auto is = [runType](std::initializer_list<uint8_t> types) {
        return std::find(types.begin(), types.end(), runType) != types.end();
    };
    if (!is({4, 5, 20, 21, 23, 53, 55, 69, 70, 72, 106, 107})) {
        for (Register& r : inputs)
            r = Register{};
        return false;
    }
    inputs[3] = Register{run, 3, 3};
    inputs[1] = Register{run, 3, 0};
    inputs[8] = Register{run, 3, 68};
    inputs[9] = Register{run, 0, 3};
    // R5, R6, R2, R4, R7.
    const int order[5] = {5, 6, 2, 4, 7};
    // Deals the indexes out in the sequence of order: {15, 16, 0, 4, 17} puts 15 in R5, 16 in R6,
    // 0 in R2, 4 in R4 and 17 in R7.
    auto set = [&](std::initializer_list<uint16_t> indexes) {
        int i = 0;
        for (uint16_t index : indexes)
            inputs[order[i++]] = Register{run, 7, index};
    };
    if (is({4, 20, 23, 53, 69, 70, 72})) {
        set({15, 16, 0, 4, 17});
        if (is({20, 69, 70}))
            inputs[4] = Register{run, 7, 19};
        return false;
    }
    if (is({5, 21, 107})) {
        set({19, 21, 20, 23, 22});
        if (runType == 21)
            inputs[4] = Register{run, 7, 6};
        return true;
    }
    return false;
}

uint8_t ValveModuleApp()
{
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s)
        if (GetAppType(s) == kIoInterfaceType)
            return s;
    return kValveNoModuleApp;
}

bool ValveModulePulse(uint8_t moduleApp, uint8_t channel, bool close, bool reverse, uint32_t pulse)
{
    if (moduleApp == kValveNoModuleApp || moduleApp >= GetAppCount() || GetAppType(moduleApp) != kIoInterfaceType ||
        channel > 7)
        return false;
    // Even a pulse of 0 becomes 80 here, so callers must drop empty pulses first, as
    // CvalveApp::Issue does.
    const uint16_t length = static_cast<uint16_t>(std::clamp(pulse, kValveMinimumModulePulse, kValveFullStroke));
    const uint8_t array = static_cast<uint8_t>(192 + 2 * channel);
    const bool closing = close != reverse;
    const uint16_t clear[2] = {static_cast<uint16_t>(closing ? 33 : 34), static_cast<uint16_t>(closing ? 36 : 35)};
    const uint16_t run[2] = {static_cast<uint16_t>(closing ? 51 : 49), static_cast<uint16_t>(closing ? 50 : 52)};
    for (uint16_t i : clear) {
        const Register r{moduleApp, array, i};
        SetRegU8(&r, uint8_t{0});
    }
    for (uint16_t i : run) {
        const Register r{moduleApp, array, i};
        SetRegU16(&r, length);
    }
    return true;
}
