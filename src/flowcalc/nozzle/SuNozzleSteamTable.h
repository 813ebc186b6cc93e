// Density of water and steam from a grid of 63 pressures by 29 temperatures
// (degF, psia, lbm/ft3), with the saturation line at each pressure so that
// a cell the line crosses is interpolated from one phase only. The grid is
// generated (make_steam_table.py) into SuNozzleSteamData.cpp.
#pragma once

#include <cstdint>

namespace sunozzle {

constexpr int kSteamPressures = 63;
constexpr int kSteamTemperatures = 29;

extern const float kSteamPressurePsia[kSteamPressures];
extern const float kSteamTemperatureF[kSteamTemperatures];
extern const float kSteamSaturationF[kSteamPressures];
extern const float kSteamSaturatedLiquid[kSteamPressures];
extern const float kSteamSaturatedVapour[kSteamPressures];
extern const float kSteamDensity[kSteamTemperatures][kSteamPressures];

// Flags of a point outside the grid (the value is then the nearest edge's).
enum SteamFlag : uint32_t {
    kSteamPressureHigh = 0x80,
    kSteamPressureLow = 0x100,
    kSteamTemperatureHigh = 0x200,
    kSteamTemperatureLow = 0x400,
};

// The density at tF, pPsia into lbPerFt3; 0 when inside the grid, else the
// flags. Not-a-number inputs count as below the grid.
uint32_t SteamDensity(double tF, double pPsia, double& lbPerFt3);

}  // namespace sunozzle
