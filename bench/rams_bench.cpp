// One evaluation pass of an Alarm System app over 5000 definitions, each
// comparing a holding register (Float64) with a limit held in another, on
// a temporary root.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchRoot.h"
#include "../tests/tubeApp/tubeApp/TubeTestApps.h"
#include "commApp/CommAppLibrary.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "ramsApp/ramsApp.h"
#include "tubeApp/TubeAppLibrary.h"

namespace {

using qx::bench::CloseBenchRoot;
using qx::bench::OpenBenchRoot;

constexpr uint8_t kHold = 5;
constexpr uint8_t kAlarm = 6;
constexpr uint8_t kDoubles = 10;
constexpr uint16_t kInputs = 2000;

void Configure(CramsApp& a)
{
    // Held for the whole setup and released on return, so the pass that follows starts with the
    // lock free.
    AppLockHold hold(&a);
    // The table gets its size before the loop takes references into it.
    a.SetDefinitionCount(kMaxDefinitions);
    a.Config().count = static_cast<int32_t>(kMaxDefinitions);
    for (uint32_t i = 0; i < kMaxDefinitions; ++i) {
        AlarmDefinition& d = a.Definitions()[i];
        d.compareType = static_cast<uint8_t>(1 + i % 2);  // above and below
        d.flags = kDefEnabled;
        d.priority = static_cast<uint8_t>(i % 256);
        d.input = Register{kHold, kDoubles, static_cast<uint16_t>(i % kInputs)};
        // The limit is the next register, wrapping at the end. Register k holds k * 0.5, so
        // definition 0 compares 0.0 with 0.5, while definition 1999 compares 999.5 with register
        // 0, which is 0.0.
        d.limit = Register{kHold, kDoubles, static_cast<uint16_t>((i + 1) % kInputs)};
        d.setCounter = -1;
    }
}

void BM_AlarmPass(benchmark::State& st)
{
    std::string root;
    if (!OpenBenchRoot(st, &root))
        return;
    // The libraries are registered before any app starts, since StartAppInSlot is given only a
    // type number.
    RegisterTubeAppLibrary();
    RegisterCommAppLibrary();
    qx::tubetest::RegisterTestApps();
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    StartAppInSlot(kHold, 10, "", "", true, 1);
    StartAppInSlot(kAlarm, kAlarmSystemType, "", "delay=0", true, 1);
    AppManager->StartupComplete();
    // The cast gives null both for an empty slot and for an app of another class, so one check
    // covers the two.
    auto* alarms = dynamic_cast<CramsApp*>(GetApp(kAlarm));
    if (alarms == nullptr) {
        st.SkipWithError("no alarm app");
        return;
    }
    const uint16_t count = kInputs;
    // Sizes the array to 2000 entries before the values are written into it.
    AppRegisterSet(kHold, 255, kDoubles, &count, 2);
    for (uint16_t k = 0; k < kInputs; ++k)
        AppRegisterSetDouble(kHold, kDoubles, k, k * 0.5);
    // The first pass loads the files; not timed.
    alarms->Evaluate(0);
    // Set up only after the loading pass. One more untimed pass then runs over the new
    // definitions, which keeps their first evaluation out of the figure.
    Configure(*alarms);
    alarms->Evaluate(0);
    for (auto _ : st)
        alarms->Evaluate(0);
    st.counters["definitions"] = double(kMaxDefinitions);
    CloseBenchRoot(root);
    qx::tubetest::UnregisterTestApps();
}
BENCHMARK(BM_AlarmPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
