// SGERG-88 (the standard GERG virial equation) and the virial model of the
// equivalent hydrocarbon that the AGA-8 gross method shares with it.
#pragma once

#include "flowcalc/gasProps/GasTypes.h"

constexpr int kSgergTableSize = 117;

// Built-in coefficient table (the body of the meter run's FPV file when none exists).
extern const double kSgergDefaultTable[kSgergTableSize];

// Second and third virial coefficients (dm3/mol, dm6/mol2) of the five-component
// model {equivalent hydrocarbon, N2, CO2, H2, CO} at T (K) for a hydrocarbon of
// molar heating value H (kJ/mol). Returns 0, or 1 when a square root of the
// cross terms of B has no real value, 2 when a cube root of C has none.
int SgergVirial(const double* table, double T, double H, const double x[5], double& B, double& C);

// Second virial coefficient of the equivalent hydrocarbon alone at T.
double SgergHydrocarbonB(const double* table, double T, double H);
// Mixture B at T for a given hydrocarbon B11; 1 when sqrt(B11 B33) has no real value.
int SgergMixtureB(const double* table, double T, double B11, const double x[5], double& B);
// Mixture C at T for a hydrocarbon of heating value H; 2 when a cube root has no real value.
int SgergMixtureC(const double* table, double T, double H, const double x[5], double& C);

// The meter run's SGERG-88 state: the coefficient table and the results.
class CSgerg88 {
public:
    CSgerg88();

    // Base call (base = true) or flowing call. Temperatures in degC, pressures in bar
    // absolute, heating value in MJ/m3 and relative density at the reference
    // conditions refTempC / refPressBar. Returns Fpv (1.0 for a base call and on failure).
    float Calc(TubeCalcErrorSink& sink, float& density, float& n2Fraction, float& z, int& status, bool base,
               float tempC, float pressBar, float co2Percent, float h2Percent, float heatingValue,
               float relDensity, float refTempC, float refPressBar);

    double table[kSgergTableSize];
    float Zb = 1.0f;
    float Zf = 1.0f;
    float Fpv = 1.0f;
};

// Status values of a run (0 = no failure).
enum SgergStatus : int {
    kSgergOk = 0,
    kSgergPressureRange = 1, kSgergTemperatureRange = 2, kSgergRelDensityRange = 3, kSgergCo2Range = 4,
    kSgergHeatingValueRange = 5, kSgergConflict = 6, kSgergNoConvergenceOuter = 7, kSgergNoConvergenceSecant = 8,
    kSgergN2Range = 9, kSgergN2Co2Range = 10, kSgergN2Conflict = 11, kSgergNoSolutionB = 12, kSgergNoSolutionC = 13,
    kSgergNoSolutionVolume = 14, kSgergRefConditions = 16,
};
