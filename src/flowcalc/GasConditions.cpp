#include "flowcalc/GasConditions.h"

#include <cmath>

#include "flowcalc/gasProps/Nx19.h"

namespace flowcalc {

namespace {

constexpr float kAirZFallback = 0.99959f;

// Passes every code on and notes whether the flowing-density code went by.
class FlowDensityWatch : public TubeCalcErrorSink {
public:
    explicit FlowDensityWatch(TubeCalcErrorSink& inner) : m_inner(inner) {}
    int SetCalcError(int code) override
    {
        if (code == kCalcErrFlowDensity)
            m_seen = true;
        return m_inner.SetCalcError(code);
    }
    bool Seen() const { return m_seen; }

private:
    TubeCalcErrorSink& m_inner;
    bool m_seen = false;
};

bool Entered(uint8_t source) { return source == 1 || source == 2 || source == 4; }

// The base density the relative density is derived from: an entered one,
// else that of the method (lbm/ft3 from the methods; the metric and SI rows
// work in kg/m3).
float DensityForRelDensity(const GasInputs& in, const TubeZValues& state)
{
    if (in.given != nullptr)
        return in.given->baseDensity;
    if (in.density.base == 1 || in.density.base == 4)
        return in.density.baseEntered[0];
    if (in.density.base == 2)
        return in.density.baseEntered[1];
    if (in.unitCode == 2 || in.unitCode == 3)
        return static_cast<float>(state.detail.densityBase * kKgM3PerLbmFt3);
    return state.detail.densityBase;
}

bool Positive(float v) { return v > 0.0f && std::isfinite(v); }

}  // namespace

bool TakesFullAnalysis(uint8_t zMethod)
{
    return zMethod == kZAga8Detail || zMethod == kZAga8Detail2 || zMethod == kZGerg2008;
}

GasConditions CalcGasConditions(TubeCalcErrorSink& sink, CTubeZMethods& z, const GasInputs& in, TubeZValues& state)
{
    GasConditions out;
    const TubeUnitRow& row = TubeUnitRowFor(in.unitCode);

    // Compressibility: the run's own source, the Z methods, or none.
    if (in.given != nullptr) {
        state.zb = in.given->zb;
        if (Positive(in.given->zb) && Positive(in.given->zf)) {
            state.zf = in.given->zf;
            state.fpv = static_cast<float>(std::sqrt(static_cast<double>(state.zb) / state.zf));
            out.flowingValid = true;
        } else {
            state.zf = state.fpv = 1.0f;
            out.zStatus |= kZStatusFlowingFailed;
        }
    } else if (!in.compressibility) {
        state.zb = state.zf = state.fpv = 1.0f;
    } else {
        const TubeZConditions c{in.zMethod, in.unitCode,  in.liveAnalysis, in.baseTemp,    in.basePress,
                                in.flowTemp, in.flowPress, in.relDensity,   in.heatingValue};
        if (in.newBase)
            out.zStatus |= z.CalcBase(sink, c, state);
        out.zStatus |= z.CalcFlowing(sink, c, state);
        out.flowingValid = (out.zStatus & kZStatusFlowingFailed) == 0 && Positive(state.fpv);
    }
    out.zb = state.zb;
    out.zf = state.zf;
    out.fpv = state.fpv;

    // The relative density: a method on the full analysis (or the run's own
    // source) has derived it from its base density; an entered one stands
    // only for the other methods. Without that density (a base state that
    // failed) the entered one keeps the period totalised.
    out.zAir = (in.zAir < 0.9f || in.zAir > 1.1f) ? kAirZFallback : in.zAir;
    out.relDensity = in.relDensity;
    bool derived = in.given != nullptr;
    if (!derived && TakesFullAnalysis(in.zMethod))
        derived = Entered(in.density.base) || (in.compressibility && z.HasBase(in.zMethod));
    if (derived) {
        const float density = DensityForRelDensity(in, state);
        if (Positive(density))
            out.relDensity = CalcBaseVolumePerMass(sink, in.unitCode, row, out.relDensityFlags, in.baseTemp,
                                                   in.basePress, density, out.zAir);
    }
    out.sqrtRelDensity =
        out.relDensity > 0.0f ? static_cast<float>(std::sqrt(static_cast<double>(out.relDensity))) : 0.0f;

    // Densities.
    if (in.given != nullptr) {
        out.baseDensity = in.given->baseDensity;
        out.flowingDensity = in.given->flowingDensity;
    } else {
        out.baseDensity = SelectBaseDensity(sink, in.unitCode, row, in.density.base, out.baseDensityFlags,
                                            in.baseTemp, in.basePress, out.relDensity, in.zAir,
                                            in.density.baseEntered[0], in.density.baseEntered[1]);
        bool allowed = true;
        if (in.flowRule == FlowDensityRule::UnlessZFailed)
            allowed = !in.compressibility || out.flowingValid;
        else if (in.flowRule == FlowDensityRule::OnlyWithZ)
            allowed = in.compressibility && out.flowingValid;
        if (in.flowRule != FlowDensityRule::Never) {
            FlowDensityWatch watch(sink);
            out.flowingDensity = CalcFlowingDensity(watch, in.unitCode, row, in.density.flowing, allowed,
                                                    in.baseTemp, in.basePress, out.relDensity, in.zAir, state.zb,
                                                    in.flowPress, in.flowTemp, state.zf, in.density.flowEntered[0],
                                                    in.density.flowEntered[1], in.density.flowEntered[2]);
            out.flowDensityFailed = watch.Seen();
        }
    }

    // GERG-2008 gives its own speed of sound.
    if (in.given == nullptr && in.compressibility && out.flowingValid && in.zMethod == kZGerg2008)
        out.speedOfSound = z.GergFlowing().W;
    return out;
}

}  // namespace flowcalc
