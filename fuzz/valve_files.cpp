// The files of a valve control app from a card: "\Valve.cfg" and
// "\Valve.dat". The app the factory builds loads them; its registers are
// read, its configuration write runs as the file thread would run it, and
// the app built again from what it wrote must answer the same settings.
// Then it runs a few control cycles on what the files gave (no other app
// in the table: nothing to drive).
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 2 picks the file
// (0 "\Valve.cfg", 1 "\Valve.dat").
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "operApp/OperApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "valveApp/ValveApp.h"

namespace {

constexpr uint8_t kSlot = 5;

// One register into the snapshot; the nomination structures (35 and 70
// bytes) are larger than a plain register value.
void Take(std::string& out, uint8_t array, uint16_t index)
{
    const uint32_t size = static_cast<uint32_t>(AppRegisterGetSize(kSlot, array, index));
    uint8_t v[128];
    std::memset(v, 0, sizeof v);
    if (size > sizeof v)
        std::abort();
    const int n = AppRegisterGet(kSlot, array, index, v, size);
    if (n > static_cast<int>(size) || (size == 65 && n > 0 && std::memchr(v, 0, 65) == nullptr))
        std::abort();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(reinterpret_cast<const char*>(v), n > 0 ? static_cast<size_t>(n) : 0);
}

constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[2] = {"/qxData/App/Valve.cfg", "/qxData/App/Valve.dat"};

// The stored settings as registers.
std::string Settings()
{
    std::string out;
    char text[65];
    std::memset(text, 0x5A, sizeof text);
    if (GetApp(kSlot)->GetName(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    const struct {
        uint8_t array;
        uint16_t count;
    } arrays[] = {{0, 20}, {1, 20}, {2, 35}, {3, 1}, {4, 1}, {5, 18}, {6, 1}, {7, 6}, {8, 1}};
    for (const auto& a : arrays)
        for (uint16_t i = 0; i < a.count; ++i)
            Take(out, a.array, i);
    return out;
}

CvalveApp* Start()
{
    return qx::fuzz::StartAppInAppDir<CvalveApp>(kSlot, kValveAppType);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    AppThreadsEnabled.store(0);
    CoperApp::SetClock([] { return kNow; });
    CvalveApp::SetOwnThread(false);
    RegisterAppClass(kValveAppType, CreateValveApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/Flash");
    qx::fuzz::WriteFileChunks(data, size, kFiles);

    AppManager = new CqxApp(0);
    qxtable::Allocate(8);
    CvalveApp* app = Start();
    const std::string first = Settings();
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    app = Start();
    if (Settings() != first)
        std::abort();
    for (uint32_t t = 0; t < 3; ++t)
        app->ValveCycle(kNow + 60 * t);
    Settings();
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    qx::fuzz::DrainSystemLog();
    return 0;
}
