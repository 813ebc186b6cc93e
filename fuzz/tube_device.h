// The device of the meter-run targets: the default apps, no app threads, a
// clock fixed at 2024-02-29 10:00:00 local so that no run's times depend
// on the host; built once per process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "tubeApp/TubeAppLibrary.h"

namespace qx::fuzz {

constexpr int64_t kTubeWallSeconds = 1709200800;

inline int64_t TubeWallClock() { return kTubeWallSeconds * 1000000000LL; }

inline void StartTubeDevice()
{
    FuzzRoot();
    OSAL_setDebugEcho(false);
    OSAL_setWallClock(TubeWallClock);
    RegisterTubeAppLibrary();
    AppManager = new CqxApp(0);  // no app threads
    StartDefaultApps(AppManager);
}

// An app of the type started in the slot, then the start-up completed; the
// device path of its directory ("/qxData/...").
inline std::string StartTubeApp(uint8_t slot, uint8_t type)
{
    if (!StartAppInSlot(slot, type, "", "", true, 1) || GetApp(slot) == nullptr)
        std::abort();
    AppManager->StartupComplete();
    std::string dir = GetApp(slot)->GetAppDir();
    for (char& c : dir)
        if (c == '\\')
            c = '/';
    return "/qxData" + dir;
}

}  // namespace qx::fuzz
