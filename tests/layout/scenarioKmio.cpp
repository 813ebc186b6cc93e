// The local I/O module app's "\IOS\KMIO.cfg" on a root of its own: built
// directly (no app table, no threads), its settings written as a host
// writes them (bus speed, first-scan state, interval, group reload flags,
// fail-safe time-out, restore and mode, names), then its own WriteConfig.
#include <string>

#include "LayoutScenario.h"
#include "iosApp/iosApp.h"
#include "osal/osal_root.h"

namespace qx::layout {

namespace {

bool KmioFiles()
{
    char row[65] = "";
    char options[65] = "delay=2";
    CiosApp app(6, row, options);
    app.ReadConfig();
    bool ok = Set<uint8_t>(app, 255, 21, 4) && Set<uint8_t>(app, 255, 22, 1) && Set<uint8_t>(app, 255, 23, 5) &&
              Set<uint8_t>(app, 255, 36 + 16 * 5, 0) && Set<uint8_t>(app, 255, 24, 1) &&
              Set<uint32_t>(app, 244, 101, 12) && Set<uint32_t>(app, 244, 102, 1) && Set<uint32_t>(app, 244, 104, 2) &&
              app.SetName("Layout I/O") > 0 && app.SetText("module bus A") > 0;
    app.WriteConfig();
    return ok ? true : Fail("an I/O Interface register refused a write");
}

}  // namespace

bool WriteKmioFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/kmio").c_str()))
        return Fail("cannot use the I/O module root");
    const bool ok = KmioFiles();
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("\\IOS\\KMIO.cfg not written");
}

}  // namespace qx::layout
