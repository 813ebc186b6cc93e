// Calculation method 1 of the orifice meter run: the orifice factor equation
// of AGA Report No. 3 (1985), q = C' sqrt(hw Pf) with C' = Fb Fr Y Fpb Ftb
// Ftf Fg Fpv Fa (each factor switched by an option bit, else 1.0). US units:
// inches, psia, inches of water, degF. The factors live in the calc block
// under their 1985 names.
#pragma once

#include <cstdint>

#include "flowcalc/aga3/Aga3FlowRate.h"

namespace aga3 {

// Option bits of the 1985 method.
enum Aga3Opt1985 : uint8_t {
    kOpt60Fpb = 0x01, kOpt60Ftb = 0x02, kOpt60Fg = 0x04, kOpt60Fb = 0x08, kOpt60FlowMultiplier = 0x10,
    kOpt60UpstreamTap = 0x20,
    kOpt06Ftf = 0x01, kOpt06Y = 0x02, kOpt06Fr = 0x04, kOpt06Fa = 0x08, kOpt06Fpv = 0x10, kOpt06WaterVapour = 0x20,
    kOpt06PipeTaps = 0x40,
};

struct Aga3Settings1985 {
    uint8_t options60;           // register 6.0
    uint8_t options06;           // register 0.6
    bool monelPlate;             // bit 4 of register 6.1
    bool fbRequest;              // register 6.4: Fb calculated into fb
    float fb;                    // register 3.11
    float baseTemp;              // 7.11, degF
    float basePress;             // 7.10, psia (0 is taken as 14.73)
    float flowMultiplier;        // 7.12
    float orificeDiameter;       // 7.8
    float pipeDiameter;          // 7.9
    float zAir;                  // 3.13
    Aga3DensitySettings density;
};

struct Aga3Results1985 {
    float Cprime;                // C'
    float Fw;
    float baseDensity;
    float flowingDensity;
    double volumeRate;           // C' x extension
    double massRate;
    double energyRate;
};

// Basic orifice factor Fb (flange or pipe taps) of bores d, D in inches.
float CalcFb1985(bool pipeTaps, float D, float d);

// Period constants: geometry check (d, D replaced by 1.0 and 4.026 on a
// failure, error 88, status 0x101), Fb on request, Y coefficient, b of Fr,
// Fpb, Ftb, item 44 (x 7.12 when withMultiplier and option bit 4), and the
// gas conditions of the period (compressibility with option Fpv, the
// densities). Returns status bits.
uint32_t Calc1985Constants(Aga3CalcBlock& b, Aga3Settings1985& s, Aga3CalcContext& ctx, bool withMultiplier,
                           flowcalc::GasConditions& gas);

// Period flow from the block's Pf (P), hw (dP), Tf and extension on the gas
// conditions of Calc1985Constants. With withWater the water-vapour option
// applies. Returns the status bits (1: a factor fell back to 1.0).
uint32_t Calc1985Flow(Aga3CalcBlock& b, Aga3Settings1985& s, Aga3CalcContext& ctx, bool withWater,
                      const flowcalc::GasConditions& gas, Aga3Results1985& r);

// An extension sum of a period with missed seconds, extended over them as if
// they had flowed like the counted ones; unchanged without a counted cycle.
double ExtendExtensionSum(double sum, uint32_t cycles, uint32_t missedSeconds);

} // namespace aga3
