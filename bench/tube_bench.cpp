// One "Flow Measurement" pass over 100 meter runs of the minimal test class
// (its cycle: both base inputs, the hold, the calc-period and minute ends,
// a log period every minute), on a temporary root.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchRoot.h"
#include "../tests/tubeApp/tubeApp/TubeTestApps.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "tubeApp/TubeAppLibrary.h"

namespace {

using qx::bench::CloseBenchRoot;
using qx::bench::OpenBenchRoot;
using namespace qx::tubetest;

constexpr int kMeterRuns = 100;

void BM_FlowMeasurementPass(benchmark::State& st)
{
    std::string root;
    if (!OpenBenchRoot(st, &root))
        return;
    RegisterTubeAppLibrary();
    RegisterTestApps();
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    for (int i = 0; i < kMeterRuns; ++i)
        StartAppInSlot(static_cast<uint8_t>(4 + i), 4, "", "", true, 1);
    AppManager->StartupComplete();
    uint32_t now = GetLocalSeconds();
    uint64_t mono = 1000;
    // Every meter run with a log period of a minute.
    for (int i = 0; i < kMeterRuns; ++i)
        if (auto* t = dynamic_cast<TestTube*>(GetApp(static_cast<uint8_t>(4 + i))))
            t->Config().logPeriod = 60;
    uint32_t cycled = 0;
    for (auto _ : st) {
        ++now;
        mono += 1000;
        cycled = RunFlowMeasurementPass(now, mono);
        st.PauseTiming();
        // Nothing drains the record queues here.
        for (int i = 0; i < kMeterRuns; ++i)
            if (auto* t = dynamic_cast<TestTube*>(GetApp(static_cast<uint8_t>(4 + i)))) {
                t->LogPeriodQueue().Clear();
                t->DailyQueue().Clear();
                t->EventQueue().Clear();
            }
        st.ResumeTiming();
    }
    st.counters["meter_runs"] = cycled;
    CloseBenchRoot(root);
    UnregisterTestApps();
}
BENCHMARK(BM_FlowMeasurementPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
