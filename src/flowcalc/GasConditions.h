// The gas conditions of a meter run's calc period: from the run's gas inputs
// (analysis or relative density, heating value, Z method, base and flowing
// pressure and temperature) its base and flowing compressibility, the
// relative density the rest of the calculation stands on, the base and
// flowing densities and, where the method gives one, the speed of sound.
// Every gas run takes them from here and keeps only its meter equation.
#pragma once

#include <cstdint>

#include "flowcalc/TubeZMethods.h"

namespace flowcalc {

// Where the densities come from (the density-source codes of a run).
struct DensitySources {
    uint8_t base = 0;             // 1, 4: baseEntered[0]; 2: baseEntered[1]; else calculated
    uint8_t flowing = 0;          // 1, 4: flowEntered[0]; 2: [1]; 3: [2]; else calculated
    float baseEntered[2] = {};    // in the density unit of the unit row
    float flowEntered[3] = {};
};

// When a run may calculate its flowing density (its Part's rule).
enum class FlowDensityRule : uint8_t {
    Always,         // also when Z fell back to 1.0
    UnlessZFailed,  // with Z off, or with a Z that stands
    OnlyWithZ,      // only with Z on and standing
    Never,          // a run that has none
};

// Z and densities of a source of the run's own (NIST-14) in place of the Z
// methods, in the unit row's density unit.
struct GivenZ {
    float zb = 0, zf = 0;
    float baseDensity = 0, flowingDensity = 0;
};

struct GasInputs {
    uint8_t zMethod = 0;          // TubeZMethod code as the methods take it
    bool compressibility = true;  // the run's compressibility option; off: Zb = Zf = Fpv = 1
    bool liveAnalysis = false;    // NX-19 code 0 takes its factors from the live analysis
    bool newBase = true;          // the gas or the base conditions changed: the base state again
    uint8_t unitCode = 0;         // the TubeUnitConstants row of every value below
    float baseTemp = 0, basePress = 0;   // absolute
    float flowTemp = 0, flowPress = 0;   // absolute
    float relDensity = 0;         // entered real relative density (3.20, or the gas factors')
    float heatingValue = 0;       // BTU per cubic foot (codes 0, 1), MJ per cubic metre (2, 3)
    float zAir = 0.99959f;        // compressibility of air at base conditions (3.13)
    DensitySources density{};
    FlowDensityRule flowRule = FlowDensityRule::Always;
    const GivenZ* given = nullptr;
};

struct GasConditions {
    float zb = 1, zf = 1, fpv = 1;
    float zAir = 0.99959f;        // as the densities used it (0.99959 for one out of 0.9 .. 1.1)
    float relDensity = 0;         // used after Z: derived from the method for the full-analysis methods
    float sqrtRelDensity = 0;
    float baseDensity = 0;        // density unit of the row
    float flowingDensity = 0;     // density unit of the row; 0 when none may be calculated
    double speedOfSound = 0;      // m/s; 0 when the method gives none
    bool flowingValid = false;    // Z on and Zf, Fpv standing
    uint32_t zStatus = 0;         // kZStatus bits of the methods
    int baseDensityFlags = 0;     // of the base density (0x440 base pressure 0, 0x840 Zair replaced)
    int relDensityFlags = 0;      // of the derived relative density (0x440 base pressure replaced)
    bool flowDensityFailed = false;  // code 133 was set
};

// True for the Z methods that work on the full analysis (AGA-8 detail,
// GERG-2008): their relative density is the one they derive.
bool TakesFullAnalysis(uint8_t zMethod);

// The conditions of one calc period. state is the run's own record of Zb,
// Zf, Fpv, the NX-19 factors, the detail record and the analysis (its calc
// block): the base state of in.newBase stays there for the periods after.
GasConditions CalcGasConditions(TubeCalcErrorSink& sink, CTubeZMethods& z, const GasInputs& in, TubeZValues& state);

}  // namespace flowcalc
