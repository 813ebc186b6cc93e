// One calc period of the selectable-units orifice run in its internal SI
// units: AGA Report No. 3 (1992, method 2; 2013, method 9) and ISO
// 5167-2:2003 (method 10). The block carries the inputs in the units the
// user chose (unit records); the factors below bring them to mm, mbar, kPa,
// degC, cP and kg/m3, and the results come back as kg/h (qm) and m3/h (Qb).
// The gas-property methods see degF and psia.
#pragma once

#include <cstdint>

#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "flowcalc/aga3/Aga3CalcBlock.h"
#include "flowcalc/aga3/Aga3FlowRate.h"

namespace suaga3 {

using iso5167::Narrow;

// Codes of this calculation that the meter-run table has no name for.
enum SuAga3CalcError : int {
    kCalcErrInvalidTapType = 95,
    kCalcErrYDpNotBelowPressure = 134,
};

// The unit-system code whose constant row the run calculates with.
constexpr uint8_t kSiUnitCode = 2;

// A conversion to = from x factor + offset.
struct Linear {
    double factor = 1.0;
    double offset = 0.0;
    double operator()(double v) const { return v * factor + offset; }
};

// What the unit records make of the block's values (1.0: already internal).
struct SuAga3CalcUnits {
    double dimensionToMm = 1.0;
    double mmToDimension = 1.0;
    double expansionToPerC = 1.0;  // entered coefficient (1e-6 per degree) to 1e-6 per degC
    Linear tempToC;                // record 5
    Linear tempToF;
    Linear plateRefToC;            // record 36
    Linear pipeRefToC;             // record 37
    double dpToMbar = 1.0;         // record 3
    double dpToStatic = 1.0;       // record 3 to record 2
    double staticToKPa = 1.0;      // record 2
    double staticToPsia = 0.14503774;
    double viscosityToCp = 1.0;    // record 7
    double densityToKgM3 = 1.0;    // record 8
    double waterToLbmMMscf = 1.0;  // record 48
    double heatingValueToBtuScf = 1.0;
    // The per-second extension sqrt(bar x mbar / K) as sqrt(psia x inH2O /
    // degR).
    double extensionToUs = 1.0;
};

// Settings of the period the block does not carry, in their record units.
struct SuAga3CalcSettings {
    float orificeDiameter = 0;     // at the plate's reference temperature
    float pipeDiameter = 0;        // at the pipe's reference temperature
    float plateExpansion = 0;      // 1e-6 per degree (record 6)
    float pipeExpansion = 0;
    float plateRefTemp = 20;       // record 36
    float pipeRefTemp = 20;        // record 37
    float baseTemp = 15;           // record 5
    float basePress = 101.325f;    // record 2
    float zAir = 0.99959f;
    float fixedCd = 0.6f;
    float flowMultiplier = 1.0f;
    float fixedReynolds = 0;       // method 10: > 0 one pass at this number
    uint8_t tapType = 1;           // method 10: iso5167::TapType
    // Sources and entered densities (density unit, record 8).
    aga3::Aga3DensitySettings density{};
    // Z and densities (kg/m3) of the run's own source (NIST-14) in place of
    // the Z methods.
    const flowcalc::GivenZ* given = nullptr;
};

struct SuAga3CalcOutputs {
    float flowingDensity = 0;      // density unit
    float baseDensity = 0;         // density unit
    float reynolds = 0;            // of the period's qm
    float isoReynolds = 0;         // of the last pass of the ISO iteration
    uint32_t isoPasses = 0;
    double speedOfSound = 0;       // m/s, of a Z method that gives one
};

// The period's flow rate on block b. b.extension must be sqrt(P1 bar x dP
// mbar / T K) of the period when FIp comes from it. Returns the status word
// (bits of Aga3Status).
uint32_t CalcFlowRate(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                      aga3::Aga3CalcContext& ctx, SuAga3CalcOutputs* out = nullptr);

// Steps of the calculation, for the tests and the other runs.
// The entered densities of d (density unit) in kg/m3.
aga3::Aga3DensitySettings InKgM3(const aga3::Aga3DensitySettings& d, double toKgM3);
// The period's gas conditions of the block (a base state again when a
// recalculation flag is set): Zb, Zf, Fpv and the relative density used
// into the block, the base density in the density unit; the returned
// densities are in kg/m3. Z methods 9 and 11 are the gross method, NX-19
// is not offered (Z = 1).
flowcalc::GasConditions CalcGasConditions(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                                          aga3::Aga3CalcContext& ctx,
                                          flowcalc::FlowDensityRule rule = flowcalc::FlowDensityRule::UnlessZFailed);
// 1 - dP Yc / P1 (dP in the static-pressure unit); P1 <= 0 or x >= 1 gives 1
// with status bit 2 and errors 82 and 91 or 134, 96.
float CalcExpansionFactor1992(float P1, float dPStatic, float yCoefficient, uint32_t& status,
                              TubeCalcErrorSink& sink);
// Bores at flowing temperature (fallback geometry when they fail) and the
// coefficient terms of the method: AGA-3 for 2 and 9, else ISO 5167-2.
struct GeometrySi {
    double dMm, DMm;
};
GeometrySi CalcGeometry(Aga3CalcBlock& b, const SuAga3CalcSettings& s, const SuAga3CalcUnits& u,
                        aga3::Aga3CalcContext& ctx);
// The sqrt(P bar x dP mbar / T K) of a second.
float SiExtension(double pBar, double dpMbar, double tempK);

// The extension of the fallback geometry when the bores fail their check.
constexpr float kFallbackBoreMm = 25.4f;
constexpr float kFallbackPipeMm = 102.2604f;

}  // namespace suaga3
