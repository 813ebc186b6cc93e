// One calc period of the orifice meter run, methods 2 and 10 (1992 edition)
// and 9 (2013 edition): compressibility, geometry, Y, FIp, Cd, qm, Fw and Qb
// on the calc block, and the period quantities from them.
#pragma once

#include <cstdint>
#include <functional>

#include "flowcalc/aga3/Aga3CalcBlock.h"
#include "flowcalc/aga3/Aga3Equations.h"
#include "flowcalc/GasConditions.h"

namespace aga3 {

// Density sources of the calc settings and the entered densities.
using Aga3DensitySettings = flowcalc::DensitySources;

// Settings of the period that the block does not carry (registers of the meter run).
struct Aga3FlowSettings {
    float orificeDiameter;       // 7.8 at the plate's reference temperature (block plateRefTemp)
    float pipeDiameter;          // 7.9 at the pipe's reference temperature (block pipeRefTemp)
    float plateExpansion;        // 3.14, 1e-6 per degree
    float pipeExpansion;         // 3.15, 1e-6 per degree
    float baseTemp;              // 7.11
    float basePress;             // 7.10
    float flowMultiplier;        // 7.12
    float fixedCd;               // 3.12
    float zAir;                  // 3.13 compressibility of air at base conditions
    Aga3DensitySettings density; // none on this class: FIp from the extension
};

// The meter run's geometry check of the bores at flowing temperature: 0 good,
// 1-3 failure; it sets its own codes (93, 94, 139-142, 80).
using Aga3BetaCheck = std::function<int(float d, float D)>;

// What the meter run lends the equations.
struct Aga3CalcContext {
    TubeCalcErrorSink& sink;
    CTubeZMethods& z;
    Aga3BetaCheck checkBetaRatio;
};

// The gas inputs of a block (this one, or the cone's of the same fields) at
// base (baseTemp, basePress) and at its averaged P and Tf, in the block's
// unit row; a base state again when a recalculation flag is set.
template <class Block>
flowcalc::GasInputs GasInputsOf(const Block& b, float baseTemp, float basePress, float zAir)
{
    flowcalc::GasInputs in;
    in.zMethod = b.zMethod;
    in.liveAnalysis = (b.options61 & kAga3Opt61LiveQuality) != 0;
    in.newBase = b.recalc[0] != 0 || b.recalc[1] != 0;
    in.unitCode = b.unitCode;
    in.baseTemp = baseTemp;
    in.basePress = basePress;
    in.flowTemp = b.Tf;
    in.flowPress = b.P;
    in.relDensity = b.relDensity;
    in.heatingValue = b.heatingValue;
    in.zAir = zAir;
    return in;
}

// The gas conditions of the period into such a block: Zb, Zf and Fpv in
// their fields, the relative density used and its root; the methods' status
// bits (a new base state clears bits 2 and 0x100 first, and both
// recalculation flags after). The densities stay with the caller, which
// keeps them in its own units.
template <class Block>
flowcalc::GasConditions ApplyGasConditions(Block& b, const flowcalc::GasInputs& in, TubeCalcErrorSink& sink,
                                           CTubeZMethods& z)
{
    if (in.newBase)
        b.status &= ~static_cast<uint32_t>(kZStatusNx19Fallback | kZStatusBaseFailed);
    TubeZValues state{b.Zb, b.Zf, b.Fpv, b.nx19Ft, b.nx19Fp, b.detail, b.gas.analysis};
    const flowcalc::GasConditions gas = flowcalc::CalcGasConditions(sink, z, in, state);
    b.status |= gas.zStatus;
    b.relDensity = gas.relDensity;
    b.sqrtRelDensity = gas.sqrtRelDensity;
    if (in.newBase)
        b.recalc[0] = b.recalc[1] = 0;
    return gas;
}

// The orifice run's gas conditions (compressibility by option bit 4 of 0.8;
// the flowing density also when Z fell back): the base density into the
// block; its flags into the status, a derived relative density whose base
// pressure was replaced sets status 0x40.
flowcalc::GasConditions CalcGasConditions(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx);

struct Aga3FlowOutputs {
    float flowingDensity;        // as CtubeApp::CalcFlowingDensity gives it (0 when not allowed)
    double speedOfSound;         // m/s, of a Z method that gives one
};

// Bores at the flowing temperature, beta terms, Ev and the Cd coefficients.
void CalcGeometry(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx);

// The flow rate of the period from the block's averaged P, dP, Tf and
// extension (the caller has applied the gas factors). Clears the block's
// status except bits 2 and 0x100 first; returns the block's status.
uint32_t CalcFlowRate(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx,
                      Aga3FlowOutputs* out = nullptr);

struct Aga3PeriodQuantities {
    double volume;               // also the block's period volume
    double energy;               // also the block's period energy
    double mass;
};

// After CalcFlowRate: flow coefficient Qb / extension (when the extension is
// positive), item 44, and volume, energy and mass of seconds of flow.
Aga3PeriodQuantities CalcPeriodAverages(Aga3CalcBlock& b, float flowMultiplier, uint32_t seconds);

} // namespace aga3
