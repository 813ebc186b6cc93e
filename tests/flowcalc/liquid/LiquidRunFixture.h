// A liquid meter run reduced to what the correction library asks of it: it
// records calculation errors and events, and holds the two records.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "flowcalc/liquid/LiquidCorrections.h"

namespace qx::liquidtest {

struct LimitEvent {
    uint16_t code;
    float oldValue;
    float newValue;
    bool always;
};

class RecordingRun : public LiquidRun {
public:
    RecordingRun()
    {
        // The defaults of a cold-started run.
        config.Commodity = 0;
        config.DensityEntered = 1;
        config.DensityValue = 946.9212f;
        config.AlphaFromCommodity = 1;
        config.CtlEnabled = config.CtlComputed = config.CplEnabled = config.CplComputed = 1;
        config.FixedCtl = config.FixedCpl = 1.0f;
        config.ExtendedRange = 1;
        config.DensityFactor = 1.0f;
        state.BaseTemperatureF = 60.0f;
        state.BasePressurePsia = 14.696f;
    }

    void SetCalcError(uint16_t code) override { errors.insert(code); }
    void LogLimitEvent(uint16_t code, float oldValue, float newValue, bool always) override
    {
        events.push_back({code, oldValue, newValue, always});
    }
    uint8_t DensityUnitCode(uint16_t record) override { return record == kLiquidDensityInputRecord ? inputUnit : 0; }
    double ConvertDensity(uint16_t, double value, bool toKgM3) override
    {
        // A unit of g/cm3 stands for the engine.
        return toKgM3 ? value * 1000.0 : value / 1000.0;
    }
    float ReadLiveDensity(const Register&) override { return liveDensity; }
    double AlphaToPerDegF() override { return alphaFactor; }
    double StaticPressurePsia() override { return staticPsia; }
    double AtmosphericPressurePsia() override { return atmosphericPsia; }
    LiquidConfig& Config() override { return config; }
    LiquidCalcState& State() override { return state; }

    // Flowing conditions of the next pass, as the meter run puts them.
    void Flowing(double tF, double pPsig)
    {
        state.FlowingTemperature = tF;
        state.FlowingTemperature68 = ToIpts68(tF);
        state.FlowingPressure = pPsig;
        staticPsia = pPsig + atmosphericPsia;
    }
    bool HasError(uint16_t code) const { return errors.count(code) != 0; }
    std::vector<uint16_t> EventCodes() const
    {
        std::vector<uint16_t> codes;
        for (const LimitEvent& e : events)
            codes.push_back(e.code);
        return codes;
    }
    void ClearRecords()
    {
        errors.clear();
        events.clear();
    }

    // The records are packed; aligned here as the meter run aligns its own
    // blocks, so that the doubles of the state sit on 8-byte boundaries.
    alignas(8) LiquidConfig config{};
    alignas(8) LiquidCalcState state{};
    std::set<uint16_t> errors;
    std::vector<LimitEvent> events;
    uint8_t inputUnit = 0;
    float liveDensity = 0.0f;
    double alphaFactor = 1.0;
    double staticPsia = 14.696;
    double atmosphericPsia = 14.696;
};

inline bool AllFinite(const LiquidCalcState& s)
{
    const double v[] = {s.Ctl,         s.Cpl,           s.Ctpl, s.CompressibilityF, s.Alpha60,
                        s.BaseDensity, s.FlowingDensity, s.K0,   s.K1,               s.K2,
                        s.VaporPressure};
    for (double x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

}  // namespace qx::liquidtest
