// Enron interface files: the configuration, two device records, the event
// ring with the events of a meter run, the event register maps and the
// slave's ".MRM" maps, after a binding and a batch with its acknowledge. On
// a root of its own ("enron" under the scenario's root) with the small
// System app and the minimal test meter run.
#include <string>

#include "../tubeApp/tubeApp/TubeTestApps.h"
#include "LayoutScenario.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/enronIfcApp/EnronIfcApp.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::layout {

bool WriteEnronFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/enron").c_str()))
        return Fail("cannot use the enron root");
    RegisterTubeAppLibrary();
    qx::tubetest::RegisterTestApps();
    qx::tubetest::StubSystemApp::SetText(0, 1, "2101105-001 Layout");
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    bool ok = StartAppInSlot(4, 4, "", "", true, 1) && StartAppInSlot(12, kEnronIfcType, "", "", true, 1);
    AppManager->StartupComplete();
    auto* tube = dynamic_cast<qx::tubetest::TestTube*>(GetApp(4));
    const uint8_t two = 2, meter = 4, ack = 1;
    ok = ok && tube != nullptr && AppRegisterSet(12, 100, 0, &two, 1) == 1 &&
         AppRegisterSet(12, 104, 4, &meter, 1) == 1 && AppRegisterSet(12, 104, 11, &meter, 1) == 1;
    if (ok) {
        for (int i = 0; i < 14; ++i) {
            const float o = static_cast<float>(i), v = o + 0.5f;
            tube->LogEvent(61, &o, &v, 4);
        }
        DrainRecordQueues(*tube);
        uint8_t batch[256] = {};
        ok = AppRegisterGet(12, 137, 0, batch, sizeof batch) == 240 && AppRegisterSet(12, 137, 0, &ack, 1) == 1;
    }
    ShutDownSteppedDevice(qx::tubetest::UnregisterTestApps);
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the Enron interface refused a step");
}

}  // namespace qx::layout
