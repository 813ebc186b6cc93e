// AGA Report No. 8 (1994) gross characterisation methods 1 and 2 and the
// flowing Fpv, on the GERG virial model of the equivalent hydrocarbon.
#pragma once

#include "flowcalc/gasProps/GasTypes.h"

struct GrossMethodState {
    float xCH, xN2, xCO2, xH2, xCO;   // mole fractions
    float y;                          // hydrocarbon parameter: its second virial coefficient at 273.15 K, dm3/mol
    float H;                          // molar heating value of the equivalent hydrocarbon, kJ/mol
    float correctedDensity;
    float massInerts;
    float T, P;                       // K, MPa of the current evaluation
    float B, C;                       // dm3/mol, dm6/mol2 at T
    float Zb, Zf;
    float heatingValueRef;            // MJ/m3 at the method's reference conditions (method 1)
};

class CAga8Gross {
public:
    // Method 2 (relative density, CO2 and N2 mole percent) at base conditions
    // (degF, psia). 0 converged, 1 not; *zbOut (may be null) receives Zb.
    int InitGrossComposition(float* zbOut, float relDensity, float co2Percent, float n2Percent, float baseTempF,
                             float basePressPsia);
    // Method 1 (heating value in BTU/ft3, relative density, CO2). Sets code 109
    // itself when the characterisation does not converge.
    int CalcGrossCharacterizationFpv(TubeCalcErrorSink& sink, float* zbOut, float relDensity, float co2Percent,
                                     float heatingValueBtu, float baseTempF, float basePressPsia);
    // Fpv = sqrt(Zb/Zf) at flowing conditions; status 0, 1 (no density) or 2 (no convergence).
    float CalcGrossFpv(float* zfOut, int& status, float flowTempF, float flowPressPsia);

    GrossMethodState state{};

private:
    bool VirialAt(float T);   // false when B or C has no real value at T
    int SolveGrossHydrocarbon();
    int SolveGrossMethod1(TubeCalcErrorSink& sink);
    double SolveGrossDensity(int& status) const;
    int FinishBase(bool solved, float* zbOut);
};

void SetGrossBaseErrors(TubeCalcErrorSink& sink, int& status);
void SetGrossCharacterizationErrors(TubeCalcErrorSink& sink, int& status);
void SetGrossFlowingErrors(TubeCalcErrorSink& sink, int& status);
