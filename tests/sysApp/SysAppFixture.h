// A device started the way main starts it, on a root of the test's own:
// the System app library registered, the default app table built (the
// System app in slot 0), start-up completed. Restart() shuts it down and
// starts it again on the same root; the debug log goes to a file under the
// root so tests can read what was printed.
#pragma once

#include <gtest/gtest.h>

#include "qxBaseApp/AppCatalog.h"
#include "sysApp/FileThread.h"
#include "SysDeviceFixture.h"

namespace qx::test {

inline constexpr const char* kSysDebugLog = "/mmcData/Logs/sysapp-test.log";

class SysAppTest : public SysDeviceTest<RegOrigin::Internal> {
protected:
    SysAppTest() : SysDeviceTest(kSysDebugLog, 3000) {}

    void MakeApps() override
    {
        AppManager = new CqxApp(1);
        ASSERT_TRUE(StartWriteCfgService());
        ReadBoardPartNumber();
        CheckDeviceName();
        // As main does after building the app manager (which clears it).
        ColdStartFlag.store(coldStart ? 1 : 0);
        StartDefaultApps(AppManager);
        SaveDeviceName();
    }
};

}  // namespace qx::test
