// IEC app file: "\IEC-1\IEC.cfg" with a resource number, annunciator and
// pool settings and a two-entry indirect register table. On a root of its
// own ("iec" under the scenario's root); no threads, no runtime.
#include <string>

#include "LayoutScenario.h"
#include "iecApp/IecAppLibrary.h"
#include "iecApp/iecApp.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"

namespace qx::layout {

bool WriteIecFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/iec").c_str()))
        return Fail("cannot use the iec root");
    RegisterIecAppLibrary();
    CiecApp::SetRunThreads(false);
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    bool ok = StartAppInSlot(6, kIecBasicType, "", "", true, 1);
    AppManager->StartupComplete();
    CqxBaseApp* app = GetApp(6);
    ok = ok && app != nullptr && Set<uint32_t>(*app, 255, 252, 2) && Set<uint32_t>(*app, 253, 1, 0x00050A06u) &&
         Set<uint32_t>(*app, 253, 2, 0x00010203u) && Set<uint32_t>(*app, 255, 56, 1) &&
         Set<uint32_t>(*app, 255, 64, 1) && Set<uint32_t>(*app, 255, 251, 'Q');
    if (ok)
        app->WriteConfig();
    ShutDownSteppedDevice([] { CiecApp::SetRunThreads(true); });
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the IEC app refused a step");
}

}  // namespace qx::layout
