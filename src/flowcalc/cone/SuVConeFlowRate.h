// One calc period of the selectable-units cone meter run. The block carries
// the period's averages in the units the user chose; the cone equation
// itself works in inches, psia, inches of water and lbm (the factors of
// SuVConeCalcUnits bring the values there), and the results come back as
// kg/h (qm) and m3/h (Qb) like the orifice run's. Method 2 is the cone
// equation with its flow-coefficient table, method 10 the ISO 5167-2
// coefficient on the cone's beta. Compressibility, base conditions and
// flowing density are the selectable-units orifice run's.
#pragma once

#include <cstdint>

#include "flowcalc/aga3/SuAga3FlowRate.h"
#include "flowcalc/cone/VConeCalcBlock.h"

namespace suvcone {

using suaga3::Linear;
using suaga3::Narrow;

// Codes of this calculation the meter-run table has no name for.
enum SuVConeCalcError : int {
    kCalcErrTableCoefficient = 136,  // one point of coefficient 0, or the table did not settle
    kCalcErrNoTablePoints = 137,
};

constexpr int kTableMaxPasses = 100;

// The factors beside the orifice run's that the cone needs.
struct SuVConeCalcUnits {
    suaga3::SuAga3CalcUnits si{};
    double dpToInH2O = 1.0;        // record 3
    double dimensionToInch = 1.0;  // record 1
    Linear tempToR;                // record 5
    double lbToKg = 1.0;           // lbm to kg
    double kgM3ToLbFt3 = 1.0;
};

// Settings of the period the block does not carry, in their record units.
struct SuVConeCalcSettings {
    suaga3::SuAga3CalcSettings base{};  // orificeDiameter: the cone; plate*: the cone's
    const VConeConfig* table = nullptr;  // cone type and calibration points
};

struct SuVConeCalcOutputs {
    float flowingDensity = 0;  // density unit
    float baseDensity = 0;     // density unit
    float pipeReynolds = 0;
    float tableReynolds = 0;   // of the last table or ISO pass
    uint32_t passes = 0;
    double speedOfSound = 0;   // m/s, of a Z method that gives one
};

// The period's flow rate on block b (b.extension: the period's orifice-run
// extension). Returns the status word (bits of Aga3Status).
uint32_t CalcFlowRate(Aga3CalcBlock& b, const SuVConeCalcSettings& s, const SuVConeCalcUnits& u,
                      aga3::Aga3CalcContext& ctx, SuVConeCalcOutputs* out = nullptr);

// ---- Steps, for the tests ----

// The coefficient of the table at Reynolds number x: fallback with no
// point, the single coefficient with one, the line through the first two
// with two (also outside them), else interpolated between neighbours and
// held at the ends.
float InterpolateCalTable(const VConeConfig& table, float x, float fallback);

// Y of the cone equation: P psia, hw inches of water; P <= 0 or k <= 0 gives
// 1 with status 4 and errors 82 and 91 or 90.
float ConeExpansionFactor(int16_t coneType, float beta4, float psia, float inH2O, float k, uint32_t& status,
                          TubeCalcErrorSink& sink);

// The table iteration in inches, inches of water, cP and lbm/ft3: the
// coefficient (fixed with status 0x20 and errors 85 and 136 when it does not
// settle in 100 passes).
struct TableIteration {
    float Cd;
    float Re;
    uint32_t passes;
};
TableIteration IterateTable(const VConeConfig& table, float Din, float beta2, float beta4, float inH2O, float rho,
                            float muCp, float fixedCd, uint32_t& status, TubeCalcErrorSink& sink);

// beta^2 = 1 - d^2 / D^2 of the cone's diameters.
float ConeBetaSquared(float d, float D);

// The gas flow extension: pressureTerm x sqrt(Gr) x sqrt(2 Mair / (R Zair))
// x Fpv with the US row (Zair outside 0.9 .. 1.1: the constant of 0.99959,
// status 8 and errors 83 and 129).
float GasFlowExtension(float pressureTerm, float sqrtRelDensity, float zAir, float fpv, uint32_t& status,
                       TubeCalcErrorSink& sink);

}  // namespace suvcone
