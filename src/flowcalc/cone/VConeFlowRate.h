// One calc period of the cone meter run: compressibility, cone geometry,
// expansion factor, square-root term, flow coefficient (fixed, one point or
// iterated on the table), qm, Fw and Qb, on the calc block. Single precision
// unless a step says double. The compressibility dispatch, the error sink and
// the geometry check are the orifice run's (aga3::Aga3CalcContext).
#pragma once

#include <cstdint>

#include "flowcalc/aga3/Aga3FlowRate.h"
#include "flowcalc/cone/VConeCalcBlock.h"

namespace vcone {

// Settings of the period that the block does not carry (registers of the run).
struct VConeFlowSettings {
    float coneDiameter;     // 7.8 at the unit row's reference temperature
    float pipeDiameter;     // 7.9
    float coneExpansion;    // 3.14, 1e-6 per degree
    float pipeExpansion;    // 3.15
    float baseTemp;         // 7.11
    float basePress;        // 7.10
    float flowMultiplier;   // 7.12
    float fixedCf;          // 3.12
    float zAir;             // 3.13
    const VConeConfig* config;  // element and table
};

constexpr int kCfMaxPasses = 100;

// Status bits of the block; never stops on bad input (each failure
// substitutes a value, sets a status bit and error codes).
uint32_t CalcFlowRate(VConeCalcBlock& b, const VConeFlowSettings& s, aga3::Aga3CalcContext& ctx,
                      flowcalc::GasConditions* gasOut = nullptr);

// The gas conditions of the period (compressibility by bit 4 of 6.8): Zb,
// Zf, Fpv, the relative density used and the base density into the block,
// status 0x40 when the base density took a replaced value.
flowcalc::GasConditions CalcGasConditions(VConeCalcBlock& b, const VConeFlowSettings& s, aga3::Aga3CalcContext& ctx);
void CalcGeometry(VConeCalcBlock& b, const VConeFlowSettings& s, aga3::Aga3CalcContext& ctx);
float CalcExpansionFactor(const VConeCalcBlock& b, int16_t waferCone, uint32_t& status, TubeCalcErrorSink& sink);

// The table's coefficient at Reynolds number x; false when the pair it needs
// has one Reynolds number twice (no line through them).
bool LookupFlowCoefficient(float x, const VConeConfig& table, float* cf);
// Cf by iteration on the table (n >= 2); 3.12 with status 0x20 and errors 85
// and 135 when it does not settle or cannot run.
float IterateFlowCoefficient(VConeCalcBlock& b, const VConeFlowSettings& s, TubeCalcErrorSink& sink);

// After CalcFlowRate: flow coefficient Qb / h, item 44, and the period volume
// and energy of seconds of flow (also into the block).
void CalcPeriodAverages(VConeCalcBlock& b, float flowMultiplier, uint32_t seconds);

}  // namespace vcone
