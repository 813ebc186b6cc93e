// The unit constants every conversion of temperatures and pressures uses,
// and the temperature conversions built on them: one place for each, in
// double and in float, as the callers compute in either (a float constant
// is not the rounded double, so both are kept as written).
#pragma once

// degR = degF + 459.67; K = degC + 273.15; 1.8 degR (degF) per K (degC).
inline constexpr double kRankineOffset = 459.67;
inline constexpr float kRankineOffsetF = 459.67f;
inline constexpr double kKelvinOffset = 273.15;
inline constexpr float kKelvinOffsetF = 273.15f;
inline constexpr double kRankinePerKelvin = 1.8;
inline constexpr float kRankinePerKelvinF = 1.8f;
// 60 degF in degR: the base temperature of the US gas and liquid methods.
inline constexpr double kRankine60F = 519.67;
inline constexpr float kRankine60FF = 519.67f;

// The standard atmosphere, psia.
inline constexpr double kStandardAtmospherePsia = 14.696;
inline constexpr float kStandardAtmospherePsiaF = 14.696f;
// The US gas base pressure, psia (also the stand-in for a base pressure of 0).
inline constexpr float kGasBasePressurePsiaF = 14.73f;
// kPa, bar and MPa per psi.
inline constexpr double kKPaPerPsi = 6.894757;
inline constexpr float kKPaPerPsiF = 6.894757f;
inline constexpr double kBarPerPsi = 0.06894757;
inline constexpr double kMPaPerPsi = 0.006894757;

// degF to K, in double (a float argument widens exactly).
inline double FahrenheitToKelvin(double tempF) { return (tempF + kRankineOffset) / kRankinePerKelvin; }
// The same rounded to float.
inline float FahrenheitToKelvinF(float tempF)
{
    return static_cast<float>(FahrenheitToKelvin(static_cast<double>(tempF)));
}
