// AGA Report No. 10: speed of sound and the thermodynamic properties behind it,
// from the AGA Report No. 8 detail characterisation in double precision.
#pragma once

#include <cstdint>
#include <memory>

#include "flowcalc/gasProps/GasTypes.h"

enum Aga10Status : int32_t {
    kAga10Normal = 9000,          // density root bracketed
    kAga10EnginesCreated = 9001,
    kAga10NoEngines = 9002,
    kAga10CalcFailure = 9003,     // Zb or Zf not positive, or an empty analysis
    kAga10IterationLimit = 9004,
    kAga10NegativeSlope = 9005,
    kAga10MaxDensity = 9006,
};

// Input and output record. Fractions are in the AGA-8 detail order.
struct Aga10GasProps {
    int32_t status;
    bool forceRecalc;
    double x[21];
    double Pb, Tb, Pf, Tf;     // Pa, K
    double molarMass;          // g/mol
    double Zb, Zf, Fpv;
    double rhoMolarBase, rhoMolarFlowing;   // mol/dm3
    double rhoBase, rhoFlowing;             // kg/m3
    double idealRelDensity, realRelDensity;
    double idealEnthalpy, enthalpy;         // J/kg
    double entropy;                         // J/(kg K)
    double idealCp, Cp, Cv;                 // J/(kg K)
    double k;                               // ratio of specific heats
    double kappa;                           // isentropic exponent
    double speedOfSound;                    // m/s
    double criticalFlowFactor;              // C*
};

class Aga10Detail;
class Aga10Therm;

class Aga10Calculator {
public:
    Aga10Calculator();
    ~Aga10Calculator();
    Aga10Calculator(const Aga10Calculator&) = delete;
    Aga10Calculator& operator=(const Aga10Calculator&) = delete;

    int Init();      // creates both engines: kAga10EnginesCreated or kAga10NoEngines
    void UnInit();

    // analysis: mole percent, meter-run order; Tb, Tf in K; Pb, Pf in Pa.
    double CalcSpeedOfSound(const GasAnalysis& analysis, double Tb, double Pb, double Tf, double Pf);
    double SpeedOfSound();
    double CriticalFlowFactor();
    double PerfectGasCriticalFlow();
    double RealGasCriticalFlowApprox();

    Aga10GasProps& Props() { return gas_; }
    const Aga10GasProps& Props() const { return gas_; }
    // Runs of the characterisation and of the density search so far (for tests
    // and diagnostics).
    int CharacterisationCount() const;
    int DensitySearchCount() const;

private:
    bool EnsureEngines();

    Aga10GasProps gas_;
    std::unique_ptr<Aga10Detail> detail_;
    std::unique_ptr<Aga10Therm> therm_;
};
