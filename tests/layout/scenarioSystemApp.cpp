// The System app's files: "\System.cfg" (settings, the security settings
// among them) and its backup "\System.bak", "\System.dat" (reset
// counters), "\Event.log" resized with its event record, and the system
// and security logs of its start. Written on a root of their own (the
// folder "sysapp" under the scenario's root), so the System app's first
// start sees an empty data tree and none of the other steps' files.
#include <cstring>
#include <string>

#include "LayoutScenario.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"
#include "sysApp/sysOSAL.h"

namespace qx::layout {

namespace {

int SetText(uint16_t index, const char* text)
{
    char area[65] = {};
    std::strncpy(area, text, 64);
    return AppRegisterSet(0, 0, index, area, sizeof area, RegOrigin::Host);
}

template <typename T>
int SetValue(uint8_t array, uint16_t index, T value)
{
    return AppRegisterSet(0, array, index, &value, sizeof value, RegOrigin::Host);
}

void DrainSystemLog()
{
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
}

}  // namespace

bool WriteSystemAppFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/sysapp").c_str()))
        return Fail("cannot use the sysapp root");
    DrainSystemLog();
    RegisterSysAppLibrary();
    AppManager = new CqxApp(1);
    bool ok = StartWriteCfgService();
    ReadBoardPartNumber();
    CheckDeviceName();
    StartDefaultApps(AppManager);
    SaveDeviceName();
    AppManager->StartupComplete();
    ok = ok && GetSysApp() != nullptr;
    // The monitor thread logs what it finds of the battery records: wait
    // for it, or a loaded machine leaves that line out of one run.
    if (auto* sys = dynamic_cast<CsysOSAL*>(GetSysApp())) {
        for (int i = 0; i < 3000 && !sys->BatteryRecordsLoaded(); ++i)
            OSAL_sleep(10);
        ok = ok && sys->BatteryRecordsLoaded();
    }
    // Settings of every width, a counter clear and an event-log resize.
    ok = ok && SetText(4, "layout 01") == 11 && SetText(5, "Layout scenario station") == 25 &&
         SetText(7, "4711") == 5 && SetText(9, "text of 0.9") == 65 && SetValue<uint8_t>(7, 15, 1) == 1 &&
         SetValue<uint8_t>(7, 16, 2) == 1 && SetValue<uint16_t>(8, 8, 90) == 2 && SetValue<float>(10, 2, 12.25f) == 4 &&
         SetValue<uint32_t>(9, 41, 90) == 4 && SetValue<uint32_t>(9, 20, 1) == 4 &&
         SetValue<uint16_t>(8, 12, 410) == 2 && SetValue<uint32_t>(48, 2, 250) == 4 &&
         SetValue<uint32_t>(48, 3, 8000) == 4 && AppRegisterSet(0, 49, 0, "collector", 10, RegOrigin::Host) == 65;
    // The shutdown makes every pending write before the apps go.
    SystemShutdown(AppManager);
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    DrainSystemLog();
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("a System app register refused a write");
}

}  // namespace qx::layout
