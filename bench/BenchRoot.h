// The temporary root of a benchmark that starts apps in this process: the
// debug log on it, and the apps shut down and the root removed after.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "osal/osal_debug.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/ProcessState.h"

namespace qx::bench {

// A new root under /tmp in root; false (the benchmark skipped) without one.
inline bool OpenBenchRoot(benchmark::State& st, std::string* root)
{
    char tmpl[] = "/tmp/qxbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr || !OSAL_setRoot(tmpl)) {
        st.SkipWithError("no temporary root");
        return false;
    }
    *root = tmpl;
    DbgUseFile("/mmcData/Logs/bench.log");
    return true;
}

// Shuts the apps down, so the next benchmark starts them afresh, and
// removes the root.
inline void CloseBenchRoot(const std::string& root)
{
    SystemShutdown(AppManager);
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    DbgUseFile(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace qx::bench
