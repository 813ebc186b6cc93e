// GERG-2008 equation of state for natural gases, double precision.
#pragma once

#include <array>
#include <cstdint>

#include "flowcalc/gasProps/GasTypes.h"

// Component numbers of the composition vector (element 0 unused).
enum GergComponentOrder : int {
    kGergCH4 = 1, kGergN2, kGergCO2, kGergC2H6, kGergC3H8, kGergIC4, kGergNC4,
    kGergIC5, kGergNC5, kGergNC6, kGergNC7, kGergNC8, kGergNC9, kGergNC10,
    kGergH2, kGergO2, kGergCO, kGergH2O, kGergH2S, kGergHe, kGergAr
};

// Mole fractions by component number; element 0 is never read.
using GergCompositionVector = std::array<double, 22>;

// Component number of each meter-run analysis item.
extern const int GasAnalysisToGergMap[kGasItemCount];

// vector[map[i]] := analysis[i] / 100 for every analysis item.
void LoadGergComposition(const GasAnalysis& analysis, GergCompositionVector& x);

// State of one evaluation; inputs T and P (and D as a start value when negative).
struct Gerg2008State {
    double T;        // K
    double D;        // molar density, mol/dm3
    double P;        // kPa; on return the pressure at the solved density
    double Z;
    double d2PdD2;   // kPa/(mol/l)^2
    double dPdT;     // kPa/K
    double S;        // molar entropy, J/(mol K)
    double W;        // speed of sound, m/s
    double Kappa;    // isentropic exponent
    double Mm;       // molar mass, g/mol
};
static_assert(sizeof(Gerg2008State) == 80, "ten f64");

enum GergOutcome : int {
    kGergSolved = 0,
    kGergSolverFailed = 1,        // restarts exhausted, or unusable input (calc error 112)
    kGergNoConvergence = 2,       // iterations exhausted without convergence (calc error 113)
    kGergPressureZero = 3,        // pressure input 0 (calc error 114)
};

// Fills the constant tables; any number of calls from any thread, done once.
void GergSetup();

// Molar mass, density solution and properties at (T, P) of the state.
// errorWord is the meter run's second calculation error word (codes 64-127):
// bit 112, 113 or 114 is ORed in for outcome 1, 2 or 3; no bit is ever cleared.
// May be null.
int CalcGerg2008(Gerg2008State& state, const GergCompositionVector& x, uint64_t* errorWord);

// The same, also giving the isobaric heat capacity of the state, J/(mol K),
// which the state record does not carry (0 when the inputs are refused).
int CalcGerg2008(Gerg2008State& state, const GergCompositionVector& x, uint64_t* errorWord, double& cp);
