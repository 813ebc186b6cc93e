// One pass (Tick) of a batch log app in its largest configuration: 10
// groups of 10 logs of 50 columns, all running, every column of every kind
// in turn reading a holding register, on a temporary root.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchRoot.h"
#include "../tests/tubeApp/tubeApp/TubeTestApps.h"
#include "batchLog/BatchLogApp.h"
#include "commApp/CommAppLibrary.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "tubeApp/TubeAppLibrary.h"

namespace {

using qx::bench::CloseBenchRoot;
using qx::bench::OpenBenchRoot;
using namespace qx::tubetest;

constexpr uint8_t kHold = 5;
constexpr uint8_t kBlog = 6;

void Configure(cBatchLogApp& b)
{
    AppLockHold hold(&b);
    b.Config().groupCount = kBlogGroups;
    for (uint32_t g = 0; g < kBlogGroups; ++g) {
        BatchGroupHeader& h = b.Group(g).header;
        h.enabled = 1;
        h.trigger = kTrigDay;
        h.batchState = kBatchRunning;
        h.logCount = kBlogLogs;
        for (uint32_t l = 0; l < kBlogLogs; ++l) {
            BatchLogDefinition& d = b.Group(g).logs[l];
            d.head.columnCount = kBlogColumns;
            for (uint32_t c = 0; c < kBlogColumns; ++c) {
                d.columns[c].kind = static_cast<uint16_t>(1 + c % 8);
                d.columns[c].reg = Register{kHold, 0, static_cast<uint16_t>(c % 10)};
            }
        }
    }
}

void BM_BatchLogTick(benchmark::State& st)
{
    std::string root;
    if (!OpenBenchRoot(st, &root))
        return;
    RegisterTubeAppLibrary();
    RegisterCommAppLibrary();
    RegisterTestApps();
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    StartAppInSlot(kHold, 10, "", "", true, 1);
    StartAppInSlot(kBlog, 77, "", "delay=0", true, 1);
    AppManager->StartupComplete();
    auto* blog = dynamic_cast<cBatchLogApp*>(GetApp(kBlog));
    if (blog == nullptr) {
        st.SkipWithError("no batch log app");
        return;
    }
    Configure(*blog);
    // The rings are made by the first pass, not timed.
    blog->Tick();
    blog->WriteConfig();
    int n = 0;
    for (auto _ : st) {
        blog->Tick();
        if (++n % 50 == 0) {
            // What the file thread does between passes.
            st.PauseTiming();
            blog->WriteConfig();
            st.ResumeTiming();
        }
    }
    st.counters["columns"] = double(kBlogGroups * kBlogLogs * kBlogColumns);
    CloseBenchRoot(root);
    UnregisterTestApps();
}
BENCHMARK(BM_BatchLogTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
