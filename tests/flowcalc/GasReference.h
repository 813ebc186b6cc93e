// A gas's base and flowing states from the double-precision equations of
// state (AGA-8 detail as behind AGA Report No. 10, GERG-2008), for checking
// a run's conditions and everything a run calculates on them.
#pragma once

#include <cmath>

#include "flowcalc/gasProps/Aga10.h"
#include "flowcalc/gasProps/Gerg2008.h"

namespace qx::gasref {

inline constexpr double kLbmFt3PerKgM3 = 1.0 / 16.01846;
inline constexpr double kPaPerPsi = 6894.757;

// US customary: degF, psia, lbm/ft3; the speed of sound in m/s.
struct RefGasState {
    double Zb, Zf;
    double rhoB;          // lbm/ft3
    double rhoF;          // lbm/ft3
    double molarMass;     // g/mol
    double speedOfSound;  // m/s, at flowing conditions
};

// By the AGA-8 detail characterisation in double precision (the one behind
// the speed of sound), on the analysis normalised to 100 %.
inline RefGasState DetailReference(const GasAnalysis& a, double baseF, double basePsia, double flowF, double flowPsia)
{
    GasAnalysis n = a;
    double sum = 0.0;
    for (float v : a.item)
        sum += v;
    for (float& v : n.item)
        v = static_cast<float>(v * 100.0 / sum);
    Aga10Calculator calc;
    calc.CalcSpeedOfSound(n, (baseF + 459.67) / 1.8, basePsia * kPaPerPsi, (flowF + 459.67) / 1.8,
                          flowPsia * kPaPerPsi);
    const Aga10GasProps& p = calc.Props();
    return RefGasState{p.Zb, p.Zf, p.rhoBase * kLbmFt3PerKgM3, p.rhoFlowing * kLbmFt3PerKgM3, p.molarMass,
                       p.speedOfSound};
}

// By GERG-2008 on the analysis normalised to 100 %.
inline RefGasState GergReference(const GasAnalysis& a, double baseF, double basePsia, double flowF, double flowPsia)
{
    GergCompositionVector x{};
    LoadGergComposition(a, x);
    double sum = 0.0;
    for (size_t i = 1; i < x.size(); ++i)
        sum += x[i];
    for (size_t i = 1; i < x.size(); ++i)
        x[i] /= sum;
    auto state = [&](double f, double psia) {
        Gerg2008State s{};
        s.T = (f + 459.67) / 1.8;
        s.P = psia * kPaPerPsi / 1000.0;
        CalcGerg2008(s, x, nullptr);
        return s;
    };
    const Gerg2008State b = state(baseF, basePsia), fl = state(flowF, flowPsia);
    return RefGasState{b.Z, fl.Z, b.D * b.Mm * kLbmFt3PerKgM3, fl.D * fl.Mm * kLbmFt3PerKgM3, b.Mm, fl.W};
}

inline RefGasState Reference(uint8_t zMethod, const GasAnalysis& a, double baseF, double basePsia, double flowF,
                             double flowPsia)
{
    return zMethod == 17 ? GergReference(a, baseF, basePsia, flowF, flowPsia)
                         : DetailReference(a, baseF, basePsia, flowF, flowPsia);
}

// The real relative density that stands for the base density rhoB
// (lbm/ft3) at base temperature baseF and pressure basePsia.
inline double RelDensityOf(double rhoB, double Zair, double baseF = 60.0, double basePsia = 14.73)
{
    return rhoB * Zair * 10.7316 * (baseF + 459.67) / (basePsia * 28.9625);
}

// P M / (Zf R T): the flowing density in lbm/ft3 of a gas of molar mass M.
inline double FlowingDensity(double psia, double degF, double molarMass, double Zf)
{
    return psia * molarMass / (Zf * 10.7316 * (degF + 459.67));
}

}  // namespace qx::gasref
