/*
 * Passes start and stop requests to the hook pair registered last, which threads share under one
 * mutex.
 */
#include "sysApp/DataCollectorSwitch.h"

#include <mutex>

#include "qxCommon/ProcessState.h"
#include "qxCommon/qxDebug.h"

namespace {

std::mutex g_mutex;
DataCollectorHooks g_hooks;

DataCollectorHooks Hooks()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_hooks;
}

}  // namespace

void SetDataCollectorHooks(const DataCollectorHooks& hooks)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hooks = hooks;
}

void StartDataCollector()
{
    // Working on a copy lets the hook run with the mutex released, so a slow start does not hold
    // up SetDataCollectorHooks.
    const DataCollectorHooks hooks = Hooks();
    if (hooks.start == nullptr)
        return;
    if (AppThreadsEnabled.load() == 0 || !hooks.start()) {
        QX_LOCATION();
        PrintDebugString("Unable to start the threads");
    }
}

void StopDataCollector()
{
    const DataCollectorHooks hooks = Hooks();
    if (hooks.stop != nullptr)
        hooks.stop();
}
