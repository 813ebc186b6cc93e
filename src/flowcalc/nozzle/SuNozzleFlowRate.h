// One calc period of the selectable-units nozzle run: the long-radius flow
// nozzle (method 2) or the ISO 5167-2 orifice (method 10) on a gas or on
// water and steam. Like the orifice run it works in mm, mbar, bar, K, cP
// and kg/m3 (the factors of SuAga3CalcUnits bring the user's values there)
// and returns kg/h and m3/h; the steam table sees degF and psia.
#pragma once

#include <cstdint>

#include "flowcalc/aga3/SuAga3FlowRate.h"

namespace sunozzle {

using suaga3::Linear;
using suaga3::Narrow;

enum Fluid : uint8_t {
    kFluidGas = 0,
    kFluidLiquid = 1,
};

// The nozzle's own constant: 0.9975, not the 0.9965 of ISO 5167-3.
constexpr double kNozzleCInf = 0.9975;
constexpr float kNozzleStartC = 0.99f;
constexpr float kNozzleYMax = 0.9996f;
constexpr uint32_t kNozzleMaxPasses = 100;
constexpr double kReynoldsPerMassFlow = 1273240.0;  // 4/pi x 1e6: kg/s, mm, cP
constexpr double kLbFt3ToKgM3 = 16.01846337;
// The fixed liquid density, in the density unit, set at every start.
constexpr float kDefaultLiquidDensity = 32.3663f;

// Settings of the period beside the orifice run's (registers 31.3-31.7).
struct SuNozzleCalcSettings {
    suaga3::SuAga3CalcSettings base{};  // orificeDiameter/plate*: the nozzle's
    uint8_t fluid = kFluidGas;
    uint8_t volumeAtBase = 0;           // 0 flowing, 1 base density
    uint8_t useFixedDensity = 0;
    uint8_t fixedOnTableFailure = 0;
    uint8_t waterViscosity = 0;
    float fixedLiquidDensity = kDefaultLiquidDensity;  // density unit
};

struct SuNozzleCalcOutputs {
    float flowingDensity = 0;  // density unit
    float pipeReynolds = 0;
    uint32_t passes = 0;
    double speedOfSound = 0;   // m/s, of a Z method that gives one
};

// The period's flow rate on block b (b.extension: the period's
// sqrt(P bar x dP mbar / T K)). b.Qb is the volume rate at base or flowing
// density. Returns the status word (bits of Aga3Status).
uint32_t CalcFlowRate(Aga3CalcBlock& b, const SuNozzleCalcSettings& s, const suaga3::SuAga3CalcUnits& u,
                      aga3::Aga3CalcContext& ctx, SuNozzleCalcOutputs* out = nullptr);

// ---- Steps, for the tests ----

// The ISO 5167-3 nozzle expansibility at P (> 0) and dP in one unit, capped
// at 0.9996. No differential gives 1; kappa <= 1 (the formula divides by
// kappa - 1) or dP >= P give 1 with status bit 0x04.
float NozzleExpansibility(float beta4, float P, float dP, float kappa, uint32_t& status);

// 1273240 / (D mm x mu cP): the Reynolds number per kg/s; 0 without a
// positive product.
double ReynoldsFactor(double pipeMm, double viscosityCp);

// 0.9975 - 0.00653 sqrt(1e6 beta / Re).
float NozzleCoefficientAt(float beta, double Re);

struct NozzleIteration {
    float C;
    float Re;
    uint32_t passes;
    bool overrun;  // 100 passes without settling
};

// C = 0.9975 - 0.00653 sqrt(1e6 beta / Re) for Re = K C R (K kg/s per unit
// C, R of ReynoldsFactor), from 0.99 until C moves no more than 5e-6. No
// flow (K R not positive) makes no pass and keeps 0.99.
NozzleIteration IterateNozzleCoefficient(float beta, double K, double R);

// The viscosity of water and steam (1985 formulation), cP, at T K and
// rho kg/m3.
double WaterViscosity(double tK, double rhoKgM3);

// The liquid's density in lbm/ft3 at tF, pPsia: the fixed density, or the
// steam table; a point off the table gives its edge value (or the fixed
// density when fixedOnFailure) and status bit 0x20.
double LiquidDensity(double tF, double pPsia, bool useFixed, bool fixedOnFailure, double fixedLbFt3,
                     uint32_t& status);

}  // namespace sunozzle
