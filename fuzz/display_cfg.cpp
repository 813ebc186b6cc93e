// The Display app's files read back: its configuration
// "\Display\Display.cfg" and the display groups "*.dg", loaded, scrolled,
// drawn on the simulated LCD and served as registers.
//
// Input:
//   u16 length, Display.cfg (length 0xFFFF: no file)
//   u8 group count (at most 5), then for each: u16 length and the bytes of
//   "Grp0000<n>.dg"
//   the rest: operations of 8 bytes {op, array, u16 index, u32 value}:
//   op % 4 = 0 a host's read, 1 a host's write (the value, then 61 more
//   input bytes when bit 4 of op is set, as the 65-byte area), 2 one cycle
//   of the Display thread, 3 the save of changed groups.
// Each input starts the Display app anew in slot 5, threads off, on a
// fixed clock.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"

#include "displayApp/DisplayDraw.h"
#include "displayApp/DisplayRecords.h"
#include "displayApp/lcd2x24.h"
#include "displayApp/lcdApp.h"
#include "qxCommon/AppLock.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr size_t kMaxGroups = 5;
constexpr size_t kMaxOps = 24;
constexpr int64_t kWallSeconds = 1709200800;  // 2024-02-29 10:00:00, fixed

int64_t FixedWall() { return kWallSeconds * 1000000000LL; }

void Put(const std::string& devicePath, const std::string& bytes)
{
    qx::fuzz::WriteRootFile(devicePath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Every text the app serves ends within its area; the screen lines are 24
// characters.
void CheckTexts()
{
    for (uint16_t i = 0; i <= 9; ++i) {
        char area[65];
        std::memset(area, 0x55, sizeof area);
        const int n = AppRegisterGet(kSlot, 1, i, area, sizeof area, RegOrigin::Host);
        Check(n == 0 || (n == 65 && std::memchr(area, 0, sizeof area) != nullptr));
        if (n == 65 && i >= 5 && i <= 8)
            Check(std::strlen(area) == 24);
    }
    for (uint16_t index : {0, 1, 256, 257, 512}) {
        for (uint8_t array : {27, 255}) {
            char area[65];
            std::memset(area, 0x55, sizeof area);
            const int n = AppRegisterGet(kSlot, array, index, area, sizeof area, RegOrigin::Host);
            // Labels and group names are read within their 25 bytes,
            // label 2 within 15; a file name has the whole area.
            const size_t limit = array == 255 ? 25 : index < 256 ? 64 : 15;
            Check(n == 0 || (n == 65 && std::strlen(area) <= limit));
        }
    }
}

void RunOp(ClcdApp* app, uint8_t op, uint8_t array, uint16_t index, uint32_t value, qx::fuzz::InputReader& in)
{
    switch (op % 4) {
    case 0: {
        uint8_t out[65];
        const int n = AppRegisterGet(kSlot, array, index, out, sizeof out, RegOrigin::Host);
        Check(n >= 0 && n <= 65);
        break;
    }
    case 1: {
        uint8_t area[65] = {};
        // Counts make and delete files: a few are enough to reach every path.
        if (array == 0 || array == 254)
            value %= 8;
        std::memcpy(area, &value, sizeof value);
        if (op & 0x10) {
            const std::string more = in.Bytes(61);
            std::memcpy(area + 4, more.data(), more.size());
        }
        AppRegisterSet(kSlot, array, index, area, sizeof area, RegOrigin::Host);
        break;
    }
    case 2: app->RunCycle(); break;
    default:
        if (AccessLockOwn(app, true, kLockWaitForever)) {
            app->SaveDirtyGroups();
            AccessUnlockOwn(app, true);
        }
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    OSAL_setDebugEcho(false);
    OSAL_setWallClock(FixedWall);
    RegisterAppClass(kDisplayAppType, CreateDisplayApp);
    AppManager = new CqxApp(0);  // no app threads
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::InputReader in{data, size};
    DeleteApp(kSlot, false, 0);
    qx::fuzz::RemoveRootPath("/qxData/Display");
    const uint16_t cfgLength = in.Take<uint16_t>();
    if (cfgLength != 0xFFFF)
        Put("/qxData/Display/Display.cfg", in.Bytes(cfgLength));
    const size_t groups = in.Take<uint8_t>() % (kMaxGroups + 1);
    for (size_t g = 0; g < groups; ++g) {
        char name[40];
        std::snprintf(name, sizeof name, "/qxData/Display/Grp%05zu.dg", g + 1);
        Put(name, in.Bytes(in.Take<uint16_t>()));
    }
    Check(StartAppInSlot(kSlot, kDisplayAppType, "", "", false, 1));
    auto* app = dynamic_cast<ClcdApp*>(GetApp(kSlot));
    Check(app != nullptr && !app->IsDisabled());
    char name[65] = {};
    app->GetName(name);
    Check(std::strlen(name) < sizeof name);
    app->BeginDisplay();
    app->RunCycle();
    CheckTexts();
    for (size_t k = 0; k < kMaxOps && in.n > 0; ++k) {
        const uint8_t op = in.Take<uint8_t>();
        const uint8_t array = in.Take<uint8_t>();
        const uint16_t index = in.Take<uint16_t>();
        const uint32_t value = in.Take<uint32_t>();
        RunOp(app, op, array, index, value, in);
    }
    CheckTexts();
    qx::fuzz::DrainSystemLog();
    return 0;
}
