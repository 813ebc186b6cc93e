// One turbine calc period (the base-volume correction of Caga7App) with
// each Z method: the period after an analysis change (base and flowing
// compressibility) and an ordinary period (flowing only). 10 ft3 in a
// 1-second period at 500 psia and 60 degF, ISO 12213-2 gas 1, on a
// temporary root.
#include <benchmark/benchmark.h>

#include <string>
#include <cstring>

#include "BenchRoot.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/aga7/aga7App.h"

namespace {

using qx::bench::CloseBenchRoot;
using qx::bench::OpenBenchRoot;
constexpr uint8_t kSlot = 4;

void Prepare(Caga7App& r, uint8_t zMethod)
{
    TubeConfig& c = r.Config();
    GasAnalysis a{};
    a.item[kGasCH4] = 96.5f; a.item[kGasN2] = 0.3f; a.item[kGasCO2] = 0.6f; a.item[kGasC2H6] = 1.8f;
    a.item[kGasC3H8] = 0.45f; a.item[kGasIC4] = 0.1f; a.item[kGasNC4] = 0.1f; a.item[kGasIC5] = 0.05f;
    a.item[kGasNC5] = 0.03f; a.item[kGasNC6] = 0.07f;
    c.analysis = a;
    c.relativeDensity = 0.5812f;
    c.heatingValue = 1035.0f;
    c.factor[0] = c.factor[1] = 1.0f;
    c.fixedPressure = 500.0f;
    c.fixedTemperature = 60.0f;
    c.analysisOptions = 0;
    c.calc.zMethod = zMethod;
    c.calc.options477 = 0x07;
    c.calc.basePressure = 14.73f;
    c.calc.baseTemperature = 60.0f;
}

// The closed calc period the calculation takes: one flowing second of 10 ft3.
void ClosePeriod(Caga7App& r)
{
    Aga7ShortStats a{};
    a.sumPFlowing = a.sumP = 500.0f;
    a.sumTFlowing = a.sumT = 60.0f;
    a.minP = a.maxP = 500.0f;
    a.minT = a.maxT = 60.0f;
    a.seconds = 1;
    a.uncorrectedVolume = 10.0;
    a.inputSum = 100.0;
    std::memcpy(&r.State().prevCalcPeriod, &a, sizeof a);
    r.State().lastCalcPeriodCycles = 1;
}

// range(0): Z method; range(1): 1 with the base calculation
void BM_Aga7CalcPeriod(benchmark::State& st)
{
    std::string root;
    if (!OpenBenchRoot(st, &root))
        return;
    RegisterTubeAppLibrary();
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    StartAppInSlot(kSlot, kAga7AppType, "", "", true, 1);
    AppManager->StartupComplete();
    auto* run = dynamic_cast<Caga7App*>(GetApp(kSlot));
    if (run == nullptr) {
        st.SkipWithError("no turbine run");
    } else {
        AppLockHold lock(run);
        Prepare(*run, static_cast<uint8_t>(st.range(0)));
        const bool recalc = st.range(1) != 0;
        run->State().recalcRequest = 1;
        ClosePeriod(*run);
        run->CalcPeriodVolumes();
        for (auto _ : st) {
            ClosePeriod(*run);
            run->State().recalcRequest = recalc ? 1 : 0;
            run->CalcPeriodVolumes();
            benchmark::DoNotOptimize(run->CalcBlock().s);
        }
        st.counters["s"] = run->CalcBlock().s;
    }
    CloseBenchRoot(root);
}
BENCHMARK(BM_Aga7CalcPeriod)
    ->ArgsProduct({{1, 11, 12, 14, 16, 17}, {0, 1}})
    ->ArgNames({"zmethod", "recalc"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
