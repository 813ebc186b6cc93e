// The files of a tank level app from a card: "\Master.cfg", "\tankData.cfg"
// and the tank files of tanks 0 and 1. The app the factory builds loads
// them; its configuration write runs as the file thread would run it, and
// the app built again from what it wrote must answer the same settings.
// Then each tank takes a reading: its texts end inside their registers and
// a volume asked for a tank it does not have is 0.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 6 picks the file
// (0 "\Master.cfg", 1 "\tankData.cfg", 2 "\BRTV000.cfg", 3 "\BRTV000.dat",
// 4 "\BRTV001.cfg", 5 "\BRTV001.dat").
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "commApp/tankApp/TankApp.h"
#include "operApp/OperApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[6] = {"/qxData/App/Master.cfg",  "/qxData/App/tankData.cfg", "/qxData/App/BRTV000.cfg",
                               "/qxData/App/BRTV000.dat", "/qxData/App/BRTV001.cfg",  "/qxData/App/BRTV001.dat"};

void Take(std::string& out, uint8_t array, uint16_t index)
{
    qx::fuzz::TakeWholeRegister(out, kSlot, array, index, true);
}

std::string Settings()
{
    std::string out;
    qx::fuzz::TakeAppName(out, kSlot);
    Take(out, 107, 0);
    Take(out, 107, 1);
    auto* app = dynamic_cast<CtankApp*>(GetApp(kSlot));
    const uint32_t tanks = app->TankCount();
    for (uint16_t t = 0; t < tanks && t < 2; ++t) {
        for (uint16_t k = 0; k < 3; ++k)
            Take(out, 100, static_cast<uint16_t>(3 * t + k));
        for (uint16_t k = 0; k < 10; ++k) {
            Take(out, 109, static_cast<uint16_t>(10 * t + k));
            Take(out, 110, static_cast<uint16_t>(10 * t + k));
        }
        for (uint8_t a : {108, 111, 113, 117, 120, 121, 122, 125})
            Take(out, a, t);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    RegisterAppClass(kTankAppType, CreateTankApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    CtankApp* app = qx::fuzz::RebuildFromOwnWrite<CtankApp>(kSlot, kTankAppType, Settings);
    const uint32_t tanks = app->TankCount();
    if (tanks > kTankMax)
        std::abort();
    for (uint16_t t = 0; t < tanks && t < 2; ++t) {
        const float level = 65.5f;
        AppRegisterSet(kSlot, 103, static_cast<uint16_t>(6 * t), &level, 4);
        AppRegisterSetU8(kSlot, 105, static_cast<uint16_t>(3 * t + 1), 0);
        std::string out;
        for (uint8_t a : {106, 112, 124})
            Take(out, a, t);
    }
    if (app->CalcVolume(tanks, 10.0f) != 0.0f)
        std::abort();
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
