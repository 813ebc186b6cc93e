// The gases and helpers shared by the gas-property tests.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "flowcalc/gasProps/GasTypes.h"
#include "support/CalcErrorRecorder.h"

namespace qx::test {

using ErrorSet = CalcErrorRecorder;

// The check gas, mole percent in the meter-run order.
inline GasAnalysis CheckGas()
{
    return GasAnalysis{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                        0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};
}
inline constexpr double kCheckPercent[21] = {2.0, 6.0, 0.25, 0.01, 0.7, 77.824, 8.0, 3.0, 0.3, 0.15, 0.165,
                                             0.05, 0.215, 0.088, 0.024, 0.015, 0.009, 0.5, 0.2, 0.4, 0.1};
inline constexpr float kCheckTempF = 400.0f * 1.8f - 459.67f;      // 400 K
inline constexpr float kCheckPressPsia = 50000.0f / 6.894757f;     // 50000 kPa

// Gas 1 of ISO 12213-2, mole percent.
inline GasAnalysis Gas1()
{
    GasAnalysis a{};
    a.item[kGasCH4] = 96.5f; a.item[kGasN2] = 0.3f; a.item[kGasCO2] = 0.6f; a.item[kGasC2H6] = 1.8f;
    a.item[kGasC3H8] = 0.45f; a.item[kGasIC4] = 0.1f; a.item[kGasNC4] = 0.1f; a.item[kGasIC5] = 0.05f;
    a.item[kGasNC5] = 0.03f; a.item[kGasNC6] = 0.07f;
    return a;
}

// A deviation as a short text for a test's recorded properties.
inline std::string Text(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.3g", v);
    return b;
}

inline double Rel(double a, double b) { return std::fabs(a / b - 1.0); }

} // namespace qx::test
