// NX-19 supercompressibility, gas densities and the pressure conversion of the
// meter runs.
#pragma once

#include "flowcalc/gasProps/GasTypes.h"

// Adjustment factors Fp, Ft by method 1 (choose), 2 (gravity) or 3 (methane).
// Returns the method used (2 or 3); another method sets fp = ft = 1, status 1
// and returns the method unchanged. status is the sum of the divisor flags
// 1 (gravity Fp), 2 (gravity Ft), 4 (methane Fp), 8 (methane Ft).
int CalcNx19AdjustFactors(int method, float& fp, float& ft, int& status, float co2Percent, float n2Percent,
                          float relDensity, float methanePercent);

// Fpv at flowing conditions (psia, degF); zOut (may be null) receives Z.
// status 1: no real root (Fpv 1.0), 2: pressure at or below vacuum (Fpv 1.0).
float CalcNx19Fpv(float* zOut, int& status, float fp, float ft, float pressPsia, float tempF);

// Region (1..5) of (tau, pi), 0 when pi is not positive. tau below 0.84 counts as 0.84.
int Nx19Region(double tau, double pi);

// (1 + 0.00132 / tau^3.25)^-2: the base compressibility of the NX-19 path.
float CalcNx19BaseFactor(float ft, float tempF);

// Codes 0 and 1 unchanged, 2 and 3 kPa to psi, any other code 14.73.
float ConvertPressureToPsi(int unitCode, float pressure);

// Densities in the unit of the row (flags: 0x440 base pressure zero, 0x840
// base compressibility replaced); codes go to the sink.
float CalcBaseDensity(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int& flags, float baseTemp,
                      float basePress, float relDensity, float zBase);
float SelectBaseDensity(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int source, int& flags,
                        float baseTemp, float basePress, float relDensity, float zBase, float entered1,
                        float entered2);
// The calculated flowing density is the base density of the air-based
// relative density (zAir, the compressibility of air at base conditions)
// carried to the flowing state by the gas's own zBase and zFlow: P M / (Zf R T).
float CalcFlowingDensity(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int source,
                         bool allowCalculated, float baseTemp, float basePress, float relDensity, float zAir,
                         float zBase, float flowPress, float flowTemp, float zFlow, float entered1, float entered2,
                         float entered3);
float CalcBaseVolumePerMass(TubeCalcErrorSink& sink, int unitCode, const TubeUnitRow& row, int& flags,
                            float baseTemp, float basePress, float factor, float zBase);

// Status words into the meter run's error words; both clear the status.
void SetNx19FactorErrors(TubeCalcErrorSink& sink, int& status, bool enabled);
void SetNx19FlowingErrors(TubeCalcErrorSink& sink, int& status);
