// One calc period of the orifice meter run, methods 2 and 10 (1992 edition)
// and 9 (2013 edition): compressibility, geometry, Y, FIp, Cd, qm, Fw and Qb
// on the calc block, and the period quantities from them.
#pragma once

#include <cstdint>
#include <functional>

#include "tubeApp/aga3/Aga3CalcBlock.h"
#include "tubeApp/aga3/Aga3Equations.h"
#include "flowcalc/TubeZMethods.h"

namespace aga3 {

// Density sources of the calc settings and the entered densities.
struct Aga3DensitySettings {
    uint8_t baseDensitySource;   // 1, 2, 4 entered; else calculated
    uint8_t flowDensitySource;   // 1, 2, 3, 4 entered or measured; else none: FIp from the extension
    bool needsFullComposition;   // CtubeApp::NeedsFullComposition for the Z method
    float enteredBaseDensity[2];
    float enteredFlowDensity[3];
};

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
    Aga3DensitySettings density;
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

// Passes every code on and notes whether one code went by.
class Aga3CodeWatch : public TubeCalcErrorSink {
public:
    Aga3CodeWatch(TubeCalcErrorSink& inner, int code) : m_inner(inner), m_code(code) {}
    int SetCalcError(int code) override;
    bool Seen() const { return m_seen; }

private:
    TubeCalcErrorSink& m_inner;
    int m_code;
    bool m_seen = false;
};

// The conditions of the Z methods for the block at base (baseTemp, basePress)
// and at its averaged flowing P and Tf.
TubeZConditions ZConditions(const Aga3CalcBlock& b, float baseTemp, float basePress);
TubeZValues ZValues(Aga3CalcBlock& b);

// The base density the relative density is derived from when the Z method
// works on the full composition: an entered one, else that of the method, in
// the density unit of the run's unit row.
float DensityForRelDensity(const Aga3CalcBlock& b, const Aga3DensitySettings& s);

// The block's relative density (and its root) as the base volume per mass of
// that density, for the Z methods on the full composition; true when the base
// pressure was replaced.
bool DeriveRelDensity(Aga3CalcBlock& b, float baseTemp, float basePress, const Aga3DensitySettings& s, float zAir,
                      TubeCalcErrorSink& sink);

struct Aga3FlowOutputs {
    float flowingDensity;        // as CtubeApp::CalcFlowingDensity gives it (0 when not allowed)
};

// Zb and the base density from the block's gas (when a recalculation flag is
// set); clears status bits 2 and 0x100 first and both flags at the end.
void CalcBaseCompressibility(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx);
// Zf and Fpv at the block's averaged P and Tf (1.0 with compressibility off).
void CalcFlowingFpv(Aga3CalcBlock& b, const Aga3FlowSettings& s, Aga3CalcContext& ctx);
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
