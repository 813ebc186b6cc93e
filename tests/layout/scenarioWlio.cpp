// Wireless I/O interface files: "\WLIO.cfg", "\wlio_Data.cfg", three device
// files and a five-point user calibration of device 0's AI3. On a root of
// its own ("wlio" under the scenario's root).
#include <string>

#include "LayoutScenario.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/wlioApp/wlioApp.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"
#include "tubeApp/TubeAppLibrary.h"

namespace qx::layout {

namespace {

constexpr int kAi3 = 4;

// Device 0's raw inputs, taken as a good poll.
bool Poll(CqxBaseApp& app, float ai3)
{
    bool ok = true;
    for (uint16_t ch = 0; ch < 7; ++ch)
        ok = ok && Set<float>(app, 204, ch, ch == kAi3 ? ai3 : 0.0f);
    return ok && Set<uint8_t>(app, 206, 0, 0);
}

}  // namespace

bool WriteWlioFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/wlio").c_str()))
        return Fail("cannot use the wlio root");
    RegisterTubeAppLibrary();
    RegisterIosAppLibrary();
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    bool ok = StartAppInSlot(6, CwlioApp::kAppType, "", "", true, 1);
    AppManager->StartupComplete();
    CqxBaseApp* app = GetApp(6);
    ok = ok && app != nullptr && Set<uint8_t>(*app, 255, 0, 3) && Set<uint8_t>(*app, 202, 0, 1) &&
         SetText(*app, 214, 1, "Wellhead 2") && Set<float>(*app, 102, 1, 12.0f);
    const float raw[5] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
    const float ref[5] = {0.0f, 10.0f, 30.0f, 60.0f, 100.0f};
    for (int k = 0; ok && k < 5; ++k)
        ok = Poll(*app, raw[k]) && Set<float>(*app, 209, static_cast<uint16_t>(16 * kAi3 + k + 1), ref[k]);
    ok = ok && Set<float>(*app, 209, static_cast<uint16_t>(16 * kAi3 + 15), 0.0f);
    if (ok)
        app->WriteConfig();
    ShutDownSteppedDevice();
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the wireless I/O interface refused a step");
}

}  // namespace qx::layout
