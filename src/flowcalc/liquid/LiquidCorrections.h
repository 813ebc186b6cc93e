// Correction factors of the liquid meter run: CTL, CPL and CTPL with the
// densities at base and flowing conditions, by API MPMS 11.1 (crude oils,
// refined products, lubricating oils, special applications), a water method
// and, for light hydrocarbons, the two-reference-fluid method (GPA TP-27) with
// the compressibility of API 11.2.2 / 11.2.1 and the TP-15 vapour pressure.
//
// Inside: degF (ITS-90, IPTS-68 where asked), psig, kg/m3, 1/degF. The
// functions work on the two records; what they need of the meter run goes
// through LiquidRun, which a test can implement to record the calls.
#pragma once

#include <array>
#include <cstdint>

#include "flowcalc/liquid/LiquidRecords.h"

// Last values reported by one limit: the old and new values of its events.
struct LiquidLimitValues {
    float lastInRange = 0.0f;
    float lastReported = 0.0f;
};

enum class LiquidLimit : uint8_t {
    Alpha60,
    Temperature,
    Pressure,
    BaseDensity,
    ObservedDensity,
    KelvinBase,
    KelvinObserved,
    SelectRd60,
    ReducedTempBase,
    ReducedTempCtl,
    ObservedRd,
    Bracket,
    SolvedRd60,
    Rd60Api1122,
    TempApi1122,
    Count
};

// Initial last in-range value of the kelvin temperatures.
inline constexpr float kLiquidKelvinUnset = -1.0e6f;

class LiquidRun {
public:
    LiquidRun();
    virtual ~LiquidRun() = default;

    virtual void SetCalcError(uint16_t code) = 0;
    // An 18-byte change event; always: logged in approval mode too.
    virtual void LogLimitEvent(uint16_t code, float oldValue, float newValue, bool always) = 0;
    // Unit code of a unit record (0 kg/m3, 10 degrees API, 11 relative density).
    virtual uint8_t DensityUnitCode(uint16_t record) = 0;
    // Other unit codes: through the units engine, to kg/m3 or from it.
    virtual double ConvertDensity(uint16_t record, double value, bool toKgM3) = 0;
    virtual float ReadLiveDensity(const Register& reg) = 0;
    // Multiplies the configured alpha into 1/degF.
    virtual double AlphaToPerDegF() = 0;
    // Static pressure of the last second, psia, and the atmospheric pressure (psia).
    virtual double StaticPressurePsia() = 0;
    virtual double AtmosphericPressurePsia() = 0;
    // The meter run's own records that the dispatch copies and writes back.
    virtual LiquidConfig& Config() = 0;
    virtual LiquidCalcState& State() = 0;

    LiquidLimitValues& Limit(LiquidLimit which) { return limits_[static_cast<size_t>(which)]; }

private:
    std::array<LiquidLimitValues, static_cast<size_t>(LiquidLimit::Count)> limits_;
};

// Unit records of the densities.
inline constexpr uint16_t kLiquidDensityInputRecord = 70;
inline constexpr uint16_t kLiquidDensityOutputRecord = 71;

inline constexpr double kWaterDensity60 = 999.016;
inline constexpr double kDelta60 = 0.01374979547;
inline constexpr double kIpts68Of60F = 60.0068748977356;

// Error of a pass whose iteration or search found no result.
inline constexpr uint16_t kLiquidErrorNotConverged = 234;

// The alternate base temperature, degF: 15 degC (computed at 59 degF) for 1,
// 20 degC (at 68 degF) for any other non-zero select.
inline double AlternateBaseTemperatureF(const LiquidConfig& cfg)
{
    return cfg.BaseTemperatureSelect == 1 ? 59.0 : 68.0;
}

// ok (when given) is false when x was not finite or too large to print with
// its decimals; x then passes unrounded.
double RoundDigits(int n, double x, bool* ok = nullptr);
double RoundSignificant(double x, bool* ok = nullptr);
double SignedPower(double x, double y);
double ToIpts68(double tF);

// Runs step with the flowing state at the alternate base temperature and
// 0 psig, then puts the flowing temperature and pressure back: the base
// half of every alternate-base correction.
template <typename Step>
void AtAlternateBase(const LiquidConfig& cfg, LiquidCalcState& state, Step&& step)
{
    const double t = state.FlowingTemperature;
    const double t68 = state.FlowingTemperature68;
    const double p = state.FlowingPressure;
    const double tb = AlternateBaseTemperatureF(cfg);
    state.FlowingTemperature = tb;
    state.FlowingTemperature68 = ToIpts68(tb);
    state.FlowingPressure = 0.0;
    step();
    state.FlowingTemperature = t;
    state.FlowingTemperature68 = t68;
    state.FlowingPressure = p;
}
double DensityToKgM3(LiquidRun& app, uint16_t unitRecord, double value);
double DensityFromKgM3(LiquidRun& app, uint16_t unitRecord, double value);

double WaterDensity(double tC);
void ComputeWaterFactors(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeWaterFactorsObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);

int CheckApi11Limits(LiquidRun& app, LiquidCalcState& state, LiquidConfig& cfg);
int ComputeApi11FromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state, int checkBaseDensity);
int ComputeApi11FromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ApplyFixedFactors(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state, double ctl, double cpl);
void ComputeApi11AltBaseFromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeApi11AltBaseFromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);

// Light hydrocarbons.
void SelectReferenceFluids(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeTp27FromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeTp27FromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeTp27FromObservedWithPressure(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeTp27AltBaseFromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeTp27AltBaseFromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
double Tp27Ctl(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state, double rd60);
void ComputeApi1122Cpl(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void ComputeApi1121Cpl(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state);
void Tp15VaporPressure(LiquidRun& app, double tF, double rd60, double* outPsia);
double VaporPressureAtLeastAtmospheric(LiquidRun& app, double tF, double rd60);

// One correction pass on copies of the meter run's two records.
void ComputeCorrectionFactors(LiquidRun& app);
