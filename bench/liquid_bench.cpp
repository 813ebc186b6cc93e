// One correction pass of the liquid meter run's library on each path: a crude
// oil from its base density, the same from its observed density (the
// iteration), and a light hydrocarbon from its observed density (the
// reference-fluid search inside the pressure loop).
#include <benchmark/benchmark.h>

#include "flowcalc/liquid/LiquidCorrections.h"

namespace {

// A meter run held in memory: the library reads and writes config and state through the accessors,
// and the callbacks do next to nothing, so the time is that of the corrections.
class BenchRun : public LiquidRun {
public:
    BenchRun(uint8_t commodity, uint8_t observed, float density)
    {
        config.Commodity = commodity;
        config.DensityEntered = 1;
        config.DensityIsObserved = observed;
        config.DensityValue = density;
        config.AlphaFromCommodity = 1;
        config.CtlEnabled = config.CtlComputed = config.CplEnabled = config.CplComputed = 1;
        config.FixedCtl = config.FixedCpl = 1.0f;
        config.ExtendedRange = 1;
        config.DensityFactor = 1.0f;
        state.BaseTemperatureF = 60.0f;
        state.BasePressurePsia = 14.696f;
    }
    void SetCalcError(uint16_t) override {}
    void LogLimitEvent(uint16_t, float, float, bool) override {}
    uint8_t DensityUnitCode(uint16_t) override { return 0; }
    // A density handed in here comes back unconverted, whatever the unit code.
    double ConvertDensity(uint16_t, double value, bool) override { return value; }
    float ReadLiveDensity(const Register&) override { return 0.0f; }
    double AlphaToPerDegF() override { return 1.0; }
    // The 300 of flowing pressure set in Pass plus 14.696 of atmosphere; the three figures have to
    // change together.
    double StaticPressurePsia() override { return 314.696; }
    double AtmosphericPressurePsia() override { return 14.696; }
    LiquidConfig& Config() override { return config; }
    LiquidCalcState& State() override { return state; }

    void Pass()
    {
        // The flowing inputs are set again before each pass; nothing else in state is reset here.
        state.FlowingTemperature = 95.0;
        state.FlowingTemperature68 = ToIpts68(95.0);
        state.FlowingPressure = 300.0;
        ComputeCorrectionFactors(*this);
    }

    // The braces give the fields that the constructor does not set a defined value.
    LiquidConfig config{};
    LiquidCalcState state{};
};

void Run(benchmark::State& bs, uint8_t commodity, uint8_t observed, float density)
{
    // One run serves the whole loop, so its construction is not timed.
    BenchRun run(commodity, observed, density);
    for (auto _ : bs) {
        run.Pass();
        benchmark::DoNotOptimize(run.state.Ctpl);
    }
}

void BM_CrudeFromBase(benchmark::State& bs) { Run(bs, 0, 0, 850.0f); }
// Same commodity code as the line above with the observed flag set; the difference in time is
// roughly the cost of the iteration.
void BM_CrudeFromObserved(benchmark::State& bs) { Run(bs, 0, 1, 840.0f); }
void BM_LightHydrocarbonFromObserved(benchmark::State& bs) { Run(bs, 8, 1, 500.0f); }

}  // namespace

BENCHMARK(BM_CrudeFromBase);
BENCHMARK(BM_CrudeFromObserved);
BENCHMARK(BM_LightHydrocarbonFromObserved);
BENCHMARK_MAIN();
