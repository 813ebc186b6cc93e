// One scan of a meter run's alarm system with its 253 default alarms and 67
// user alarms, the user alarms comparing holding registers with fixed
// limits, every flag bit changing from one scan to the next (so every
// extended-bit alarm is evaluated), on a temporary root.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchRoot.h"
#include "../tests/tubeApp/tubeApp/TubeTestApps.h"
#include "commApp/CommAppLibrary.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "tubeApp/Alarms/CalarmsApp.h"
#include "tubeApp/TubeAppLibrary.h"

namespace {

using qx::bench::CloseBenchRoot;
using qx::bench::OpenBenchRoot;

constexpr uint8_t kHold = 5;
constexpr uint8_t kRun = 4;
constexpr uint16_t kUsers = 67;

template <typename T>
void Set(uint8_t array, uint16_t index, T v)
{
    AppRegisterSet(kRun, array, index, &v, sizeof v);
}

void BM_AlarmScan(benchmark::State& st)
{
    std::string root;
    if (!OpenBenchRoot(st, &root))
        return;
    RegisterTubeAppLibrary();
    RegisterCommAppLibrary();
    qx::tubetest::RegisterTestApps();
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    StartAppInSlot(kHold, 10, "", "", true, 1);
    StartAppInSlot(kRun, 4, "", "", true, 1);
    AppManager->StartupComplete();
    auto* run = dynamic_cast<CtubeApp*>(GetApp(kRun));
    auto* alarms = run != nullptr ? dynamic_cast<CalarmsApp*>(run->Alarms()) : nullptr;
    if (alarms == nullptr) {
        st.SkipWithError("no alarm system");
        return;
    }
    const uint16_t registers = kUsers;
    AppRegisterSet(kHold, 255, 0, &registers, 2);
    Set<uint16_t>(1, 25, 200);
    Set<uint32_t>(153, 7, 400);
    for (uint16_t k = 0; k < kUsers; ++k) {
        const uint16_t index = static_cast<uint16_t>(500 + k);
        AppRegisterSetFloat(kHold, 0, k, static_cast<float>(k));
        Set<uint8_t>(157, index, static_cast<uint8_t>(1 + k % 2));
        Set<Register>(159, index, Register{kHold, 0, k});
        Set<float>(162, index, 33.0f);
        Set<uint8_t>(156, index, 1);
    }
    Set<uint8_t>(151, 0, 1);
    uint64_t words[5] = {};
    for (auto _ : st) {
        for (uint64_t& w : words)
            w = ~w;
        alarms->Scan(words);
        // The log's queue drained outside the time (the file thread's work).
        st.PauseTiming();
        if (TubeAlarmLog* log = run->AlarmLog())
            log->WriteQueued();
        st.ResumeTiming();
    }
    st.counters["alarms"] = static_cast<double>(alarms->AlarmCount());
    CloseBenchRoot(root);
    qx::tubetest::UnregisterTestApps();
}

}  // namespace

BENCHMARK(BM_AlarmScan)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
