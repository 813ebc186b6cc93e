// The files of an oil transfer app from a card: "\OilXfer.cfg" and the
// transfer records "\Tank-0.cfg" and "\Tank-1.cfg". The app the factory
// builds loads them; its configuration write runs as the file thread
// would run it, and the app built again from what it wrote must answer the
// same settings. Then it runs a few minute passes on what the files gave:
// an enabled tank's percent full is always a number and the
// detector's counts stay within 1..20.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 3 picks the file
// (0 "\OilXfer.cfg", 1 "\Tank-0.cfg", 2 "\Tank-1.cfg").
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "oilTransferApp/OilXferApp.h"
#include "operApp/OperApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;  // a whole hour: minute and hourly passes
const char* const kFiles[3] = {"/qxData/App/OilXfer.cfg", "/qxData/App/Tank-0.cfg", "/qxData/App/Tank-1.cfg"};

void Take(std::string& out, uint8_t array, uint16_t index)
{
    qx::fuzz::TakeWholeRegister(out, kSlot, array, index, false);
}

uint8_t Tanks()
{
    uint8_t n = 0;
    AppRegisterGet(kSlot, 255, 0, &n, 1);
    return n;
}

std::string Settings()
{
    std::string out;
    qx::fuzz::TakeAppName(out, kSlot);
    Take(out, 255, 0);
    for (uint8_t t = 0; t < Tanks() && t < 2; ++t) {
        const auto base = static_cast<uint8_t>(13 * t);
        for (uint16_t i = 0; i < 4; ++i)
            Take(out, base, i);
        for (uint16_t i = 0; i < 28; ++i)
            Take(out, static_cast<uint8_t>(base + 12), i);
        for (uint16_t i : {24, 25, 26, 29, 34, 42})
            Take(out, static_cast<uint8_t>(base + 1), i);
        for (uint16_t i = 0; i < 15; ++i)
            Take(out, static_cast<uint8_t>(base + 5), i);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CoilxferApp::SetOwnThread(false);
    CoilxferApp::SetReportPauseMs(0);
    RegisterAppClass(kOilXferAppType, CreateOilXferApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    CoilxferApp* app = qx::fuzz::RebuildFromOwnWrite<CoilxferApp>(kSlot, kOilXferAppType, Settings);
    const uint8_t tanks = Tanks();
    if (tanks < 1 || tanks > kOilXferMaxTanks)
        std::abort();
    for (uint32_t m = 0; m < 3; ++m) {
        app->Step(kNow + 60 * m);
        for (uint8_t t = 0; t < tanks && t < 2; ++t) {
            float percent = 0, f5 = 0, f6 = 0;
            AppRegisterGet(kSlot, static_cast<uint8_t>(13 * t + 1), 28, &percent, 4);
            AppRegisterGet(kSlot, static_cast<uint8_t>(13 * t + 12), 26, &f5, 4);
            AppRegisterGet(kSlot, static_cast<uint8_t>(13 * t + 12), 27, &f6, 4);
            uint8_t enabled = 0;
            AppRegisterGet(kSlot, static_cast<uint8_t>(13 * t), 2, &enabled, 1);
            if (enabled == 0)
                continue;  // a disabled tank keeps what its file gave
            if (!std::isfinite(percent) || !(f5 >= 1.0f && f5 <= 20.0f && f6 >= 1.0f && f6 <= 20.0f))
                std::abort();
        }
    }
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
