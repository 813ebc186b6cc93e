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

constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[2] = {"/qxData/App/Valve.cfg", "/qxData/App/Valve.dat"};

// The stored settings as registers.
std::string Settings()
{
    std::string out;
    qx::fuzz::TakeAppName(out, kSlot);
    const struct {
        uint8_t array;
        uint16_t count;
    } arrays[] = {{0, 20}, {1, 20}, {2, 35}, {3, 1}, {4, 1}, {5, 18}, {6, 1}, {7, 6}, {8, 1}};
    for (const auto& a : arrays)
        for (uint16_t i = 0; i < a.count; ++i)
            qx::fuzz::TakeWholeRegister(out, kSlot, a.array, i);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CvalveApp::SetOwnThread(false);
    RegisterAppClass(kValveAppType, CreateValveApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    CvalveApp* app = qx::fuzz::RebuildFromOwnWrite<CvalveApp>(kSlot, kValveAppType, Settings);
    for (uint32_t t = 0; t < 3; ++t)
        app->ValveCycle(kNow + 60 * t);
    Settings();
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
