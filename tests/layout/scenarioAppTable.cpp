// App table files: the default table of an empty root, a slot a host adds
// and saves through the register views, the device name, and the start-up
// log of a second start that reads them.
#include "LayoutScenario.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"

namespace qx::layout {

bool WriteAppTableFiles()
{
    AppManager = new CqxApp(1);
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    bool ok = AppTableSetRowText(6, "Dir = \\Layout5") == 65 && AppTableSetOptions(6, "delay=2,wait=1") == 65 &&
              AppTableSetType(6, 63, 1) == 1 && AppTableSaveRow(6) == 65 && AppTableSaveOptions(6) == 65 &&
              AppTableSetStatus(6, 7) == 1 && AppTableSaveStatus(6) == 1 && AppTableSaveRemoteOptions(6) == 4;
    CheckDeviceName();
    SaveDeviceName();
    delete AppManager;
    AppManager = nullptr;
    if (!ok)
        return Fail("register views of the app table refused a change");

    AppManager = new CqxApp(1);
    ok = ReadAppTable(AppManager) && GetAppType(5) == 63;
    AppManager->StartupComplete();
    delete AppManager;
    AppManager = nullptr;
    return ok ? true : Fail("the second start did not read the table");
}

}  // namespace qx::layout
