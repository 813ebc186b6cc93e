// The Display app's files on a root of their own ("display"): its
// configuration after setting writes, and group files made by a group-count
// write, grown and cut by item-count writes and changed field by field,
// then saved. The type 0 of this root is the framework's stand-in.
#include <cstring>
#include <string>

#include "LayoutScenario.h"
#include "displayApp/lcdApp.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"

namespace qx::layout {

namespace {

// The slot is also used as data: two of the writes below store it as a register value or as part
// of a register reference.
constexpr uint8_t kSlot = 5;

// Copies the value to the front of a zeroed 65-byte area and passes the whole area, whatever the
// size of T. T must be trivially copyable and no larger than the area.
template <typename T>
bool Put(uint8_t array, uint16_t index, T v)
{
    uint8_t area[65] = {};
    std::memcpy(area, &v, sizeof v);
    return AppRegisterSet(kSlot, array, index, area, sizeof area) > 0;
}

// At most 64 characters are copied, so the last byte of the zeroed area stays as the terminator
// even for longer text.
bool PutText(uint8_t array, uint16_t index, const char* text)
{
    char area[65] = {};
    std::strncpy(area, text, 64);
    return AppRegisterSet(kSlot, array, index, area, sizeof area) > 0;
}

bool DisplayWrites()
{
    // Evaluation runs left to right, so the writes to arrays 0 and 254 come before the field
    // writes. Larger indexes combine two numbers: 0x203 is 2 in the high byte and 3 in the low
    // byte.
    return Put<uint8_t>(0, 0, 3) && Put<uint8_t>(254, 2, 4) && Put<uint8_t>(254, 3, 1) &&
           PutText(255, 0, "Meter run 1") && PutText(255, 0x100, "4.0.2") && PutText(27, 0x100, "psig") &&
           Put<uint8_t>(20, 0x101, 1) && Put<uint8_t>(26, 0x101, 3) && Put<float>(29, 0x101, -5.5f) &&
           Put<float>(30, 0x101, 250.0f) && Put<Register>(31, 0x101, Register{4, 0, 7}) &&
           Put<Register>(32, 0x201, Register{kSlot, 8, 9}) && Put<uint8_t>(10, 0x203, 7) &&
           Put<uint8_t>(11, 1, 1) && Put<uint8_t>(6, 0, 4) && Put<uint8_t>(6, 1, kSlot) && Put<uint32_t>(5, 0, 45) &&
           Put<uint8_t>(2, 17, 20) && Put<Register>(4, 3, Register{4, 1, 2}) && Put<uint16_t>(9, 2, 500) &&
           PutText(27, 2, "Grp00099.dg");
}

}  // namespace

bool WriteDisplayFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/display").c_str()))
        return Fail("cannot use the display root");
    // Both class registrations are process-wide, so the current ones are kept and put back once
    // the manager is gone.
    const AppClassFactory system = GetAppClass(0);
    const AppClassFactory display = GetAppClass(kDisplayAppType);
    RegisterAppClass(0, nullptr);
    RegisterAppClass(kDisplayAppType, CreateDisplayApp);
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    bool ok = StartAppInSlot(kSlot, kDisplayAppType, "", "", false, 1) && DisplayWrites();
    auto* app = dynamic_cast<ClcdApp*>(GetApp(kSlot));
    // The groups are saved while the app's own lock is held. If a write was refused or the slot
    // holds no ClcdApp, the lock is never requested.
    if (ok && app != nullptr && AccessLockOwn(app, true, kLockWaitForever)) {
        app->SaveDirtyGroups();
        AccessUnlockOwn(app, true);
    } else {
        ok = false;
    }
    // Shutdown needs the manager alive, so it comes before the delete; app must not be used from
    // here on.
    SystemShutdown(AppManager);
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    RegisterAppClass(kDisplayAppType, display);
    RegisterAppClass(0, system);
    SystemLogEntry e;
    // Discards the log entries still queued, so they cannot turn up in a log that a later scenario
    // flushes.
    while (PopSystemLogEntry(&e)) {
    }
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the Display app refused a write");
}

}  // namespace qx::layout
