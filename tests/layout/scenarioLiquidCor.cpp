// Liquid Coriolis interface files: "\CorComm.cfg", "\CorData.cfg",
// "\CorData.dat" and one detected device's ".cfg", ".dat", ".map" and
// "-user.map", written through the app's own WriteConfig after register
// writes. Built directly (no app table, no threads) on a root of its own.
#include <cstring>
#include <string>

#include "LayoutScenario.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/LiquidCorDataApp/LiquidCorDataApp.h"
#include "osal/osal_root.h"
#include "qxCommon/ProcessState.h"

namespace qx::layout {

bool WriteLiquidCorFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/liquidcor").c_str()))
        return Fail("cannot use the liquid Coriolis root");
    const uint8_t threads = AppThreadsEnabled.exchange(0);
    RegisterCommAppLibrary();
    bool ok = false;
    {
        char row[65] = "";
        char options[65] = "";
        Coriolis::CCorDataApp app(7, row, options);
        app.Initialize();
        uint8_t add[3 + 65] = {0x31, 0x00, 5};
        std::memcpy(add + 3, "Line pressure", 13);
        uint8_t item[13 + 8] = {0, 5, 0x33, 0x00, 0x42};
        const float constant = 12.5f;
        std::memcpy(item + 5, &constant, 4);
        std::memcpy(item + 13, "Setpoint", 8);
        ok = app.GetProtocol() != nullptr && StorePort(app, "COM2:") && Set<uint16_t>(app, 101, 1, 5) &&
             Set<uint16_t>(app, 118, 7, 26) && Set<uint32_t>(app, 117, 1, 4) &&
             app.RegisterSet(19, 1, add, RegAccess(sizeof add)) > 0 &&
             app.RegisterSet(19, 5, item, RegAccess(sizeof item)) > 0 && Set<float>(app, 115, 149, 2.25f);
        app.WriteConfig();
    }
    AppThreadsEnabled.store(threads);
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the liquid Coriolis interface refused a write");
}

}  // namespace qx::layout
