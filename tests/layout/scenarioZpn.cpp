// Multivariable transmitter interface files: "\ZPN.cfg", "\zpnData.cfg",
// two device files with display items and a five-point calibration file of
// the DP channel. On a root of its own ("zpn" under the scenario's root).
#include <string>

#include "LayoutScenario.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/zpnApp/ZpnApp.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"
#include "tubeApp/TubeAppLibrary.h"

namespace qx::layout {

// Starts the transmitter interface in slot 6, sets its device and display registers, feeds it five
// calibration points and has it write its files. The root is switched first and put back last, and
// the device is shut down in between even when a step was refused, so whatever the shutdown writes
// stays under this root.
bool WriteZpnFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/zpn").c_str()))
        return Fail("cannot use the zpn root");
    RegisterTubeAppLibrary();
    RegisterIosAppLibrary();
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    bool ok = StartAppInSlot(6, CzpnApp::kAppType, "", "", true, 1);
    AppManager->StartupComplete();
    CqxBaseApp* app = GetApp(6);
    ok = ok && app != nullptr && Set<uint8_t>(*app, 255, 0, 2) && Set<uint8_t>(*app, 202, 0, 1) &&
         SetText(*app, 214, 1, "Layout B") && Set<float>(*app, 122, 4, 750.0f) && Set<uint8_t>(*app, 219, 0, 2) &&
         Set<uint8_t>(*app, 220, 0, 5) && SetText(*app, 221, 0, "6.205.0") && SetText(*app, 222, 1, "PSIA") &&
         SetText(*app, 223, 1, "5.1") && Set<uint16_t>(*app, 125, 1, 2456);
    for (int k = 0; ok && k < 5; ++k) {
        // Channel 0 rises 0, 10, 20, 30, 40 while the other two stay at 0.
        const float raw[3] = {10.0f * k, 0.0f, 0.0f};
        for (uint16_t ch = 0; ch < 3; ++ch) {
            uint32_t bits = 0;
            // The raw registers take 32-bit integers, so the float's bit pattern is copied, not
            // its value converted.
            std::memcpy(&bits, &raw[ch], 4);
            ok = ok && Set<uint32_t>(*app, 204, ch, bits);
        }
        // The reference goes in after the raw reading it belongs to. Point k uses register k + 1
        // and the value 20k + 1, so the last point pairs raw 40 with 81.
        ok = ok && Set<uint8_t>(*app, 206, 0, 0) && Set<float>(*app, 209, static_cast<uint16_t>(k + 1), 20.0f * k + 1.0f);
    }
    // Written after the fifth point; a refused point skips it and the WriteConfig call.
    ok = ok && Set<float>(*app, 209, 15, 0.0f);
    if (ok)
        app->WriteConfig();
    ShutDownSteppedDevice();
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the transmitter interface refused a step");
}

}  // namespace qx::layout
