// Coriolis data interface files: "\CorData.cfg" with the Modbus host's
// "\Mbh.cfg", "\CorCfg.cfg" and two device records, written through the
// app's own WriteConfig after register writes. Built directly (no app
// table, no threads) on a root of its own.
#include <string>

#include "LayoutScenario.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/CorDataApp/CorDataApp.h"
#include "osal/osal_root.h"
#include "qxCommon/ProcessState.h"

namespace qx::layout {

bool WriteCorDataFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/cordata").c_str()))
        return Fail("cannot use the Coriolis root");
    const uint8_t threads = AppThreadsEnabled.exchange(0);
    RegisterCommAppLibrary();
    bool ok = false;
    {
        char row[65] = "";
        char options[65] = "";
        CCorDataApp app(6, row, options);
        app.Initialize();
        ok = app.GetProtocol() != nullptr && StorePort(app, "COM2:") && Set<uint16_t>(app, 100, 0, 2) &&
             Set<uint16_t>(app, 100, 2, 7) && SetText(app, 103, 0, "Link") && Set<uint8_t>(app, 107, 3, 1) &&
             Set<uint8_t>(app, 107, 6, 9) && Set<uint16_t>(app, 108, 4, 0) && Set<uint16_t>(app, 108, 16 + 13, 3) &&
             Set<uint16_t>(app, 108, 16 + 14, 1) && Set<float>(app, 110, 0, -2.5f) &&
             Set<float>(app, 110, 45 + 44, 4.0f) && SetText(app, 111, 1, "Second meter");
        app.WriteConfig();
    }
    AppThreadsEnabled.store(threads);
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the Coriolis interface refused a write");
}

}  // namespace qx::layout
