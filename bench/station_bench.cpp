// One frame of four station apps of ten tubes each: custom items reading
// seventeen holding registers per tube, the sums, the DO input and a
// switcher of ten items in automatic control, on a temporary root.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchRoot.h"
#include "commApp/CommAppLibrary.h"
#include "operApp/OperApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "stationApp/StationApp.h"

namespace {

using qx::bench::CloseBenchRoot;
using qx::bench::OpenBenchRoot;

constexpr uint8_t kHold = 5;
constexpr uint8_t kFirstStation = 6;
constexpr int kStations = 4;
// A fixed starting time, so the frames do not depend on when the benchmark is run.
constexpr uint32_t kNow = 1798329600u;

// n is the size of the value in bytes and has to fit what v points to: 1 for the flags and counts,
// 4 for a float, an id or a Register.
void Set(uint8_t slot, uint8_t array, uint16_t index, const void* v, uint32_t n)
{
    AppRegisterSet(slot, array, index, v, n);
}

void Configure(uint8_t slot)
{
    const uint8_t ten = 10, one = 1, zero = 0;
    Set(slot, 0, 0, &ten, 1);
    Set(slot, 0, 1, &ten, 1);
    Set(slot, 0, 7, &one, 1);
    Set(slot, 0, 8, &one, 1);
    const float limit = 1e9f;
    Set(slot, 3, 2, &limit, 4);
    for (uint16_t k = 0; k < 10; ++k) {
        for (uint16_t j = 0; j < 17; ++j) {
            // Tube k owns 17 registers in a row: tube 0 has 0 to 16, and tube 9 ends at 9 * 17 +
            // 16 = 169. That is why the holding app gets 170 registers.
            const Register r{kHold, 0, static_cast<uint16_t>(k * 17 + j)};
            // The target is ordered the other way, by item and then by tube: item j starts at 180
            // + 10 * j, so the last write, j = 16 and k = 9, goes to 349.
            Set(slot, 4, static_cast<uint16_t>(180 + 10 * j + k), &r, 4);
        }
        // Ids are negative and start at one: -1 for the first tube, -10 for the last.
        const int32_t id = -(k + 1);
        Set(slot, 2, static_cast<uint16_t>(10 + k), &id, 4);
    }
    Set(slot, 0, 4, &one, 1);
    for (uint16_t n = 0; n < 10; ++n) {
        // The same ids as above, -1 to -10, so switcher item n names the id stored at 10 + n.
        const int32_t id = -(n + 1);
        Set(slot, 2, static_cast<uint16_t>(20 + n), &id, 4);
        Set(slot, 0, static_cast<uint16_t>(70 + n), &zero, 1);
        Set(slot, 0, static_cast<uint16_t>(80 + n), &one, 1);
    }
    Set(slot, 0, 6, &zero, 1);
}

void BM_StationFrame(benchmark::State& st)
{
    std::string root;
    if (!OpenBenchRoot(st, &root))
        return;
    RegisterCommAppLibrary();
    RegisterAppClass(kStationAppType, CreateStationApp);
    // Set before the stations start, so that the frames come from the RunStationFramePass calls
    // below and not from a thread of the app.
    CStationApp::SetOwnThread(false);
    // This clock stands still at kNow; only the time handed to the frame pass moves on.
    CoperApp::SetClock([] { return kNow; });
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    StartAppInSlot(kHold, 10, "", "", true, 1);
    for (int s = 0; s < kStations; ++s)
        StartAppInSlot(static_cast<uint8_t>(kFirstStation + s), kStationAppType, "", "", true, 1);
    AppManager->StartupComplete();
    const uint16_t count = 170;
    // Sizes the array before the loop fills it; register i then holds the value i.
    AppRegisterSet(kHold, 255, 0, &count, 2);
    for (uint16_t i = 0; i < count; ++i)
        AppRegisterSetFloat(kHold, 0, i, static_cast<float>(i));
    for (int s = 0; s < kStations; ++s) {
        if (dynamic_cast<CStationApp*>(GetApp(static_cast<uint8_t>(kFirstStation + s))) == nullptr) {
            st.SkipWithError("no station app");
            return;
        }
        // Runs after StartupComplete and only once the slot is known to hold a station app.
        Configure(static_cast<uint8_t>(kFirstStation + s));
    }
    uint32_t t = kNow;
    // The first pass over the new configuration is not timed.
    RunStationFramePass(t);
    for (auto _ : st)
        RunStationFramePass(++t);
    st.counters["tubes"] = double(kStations * 10);
    CloseBenchRoot(root);
    // The clock and the app class are process-wide settings, so both are cleared once the root is
    // closed.
    CoperApp::SetClock(nullptr);
    RegisterAppClass(kStationAppType, nullptr);
}
BENCHMARK(BM_StationFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
