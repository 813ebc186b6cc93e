// The files of a pulse accumulator from a card: "\Pulse.cfg" and
// "\Pulse.dat". The app the factory builds loads them; its registers are
// read, its configuration write runs as the file thread would run it, and
// the app built again from what it wrote must answer the same settings.
// Then it accumulates a few seconds on what the files gave: the volume of
// a second is always a number.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 2 picks the file
// (0 "\Pulse.cfg", 1 "\Pulse.dat").
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "operApp/OperApp.h"
#include "pulseApp/PulseApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr uint8_t kSlot = 5;
// A whole minute, so that the first second also saves the data.
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[2] = {"/qxData/App/Pulse.cfg", "/qxData/App/Pulse.dat"};

void Take(std::string& out, uint8_t array, uint16_t index)
{
    const uint32_t size = static_cast<uint32_t>(AppRegisterGetSize(kSlot, array, index));
    qx::fuzz::TakeRegister(out, kSlot, array, index, size, false);
}

// The stored settings as registers.
std::string Settings()
{
    std::string out;
    char text[65];
    std::memset(text, 0x5A, sizeof text);
    if (GetApp(kSlot)->GetName(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    for (uint16_t i : {0, 7})
        Take(out, 0, i);
    Take(out, 1, 0);
    Take(out, 3, 0);
    Take(out, 4, 0);
    Take(out, 4, 1);
    return out;
}

CpulseApp* Start()
{
    return qx::fuzz::StartAppInAppDir<CpulseApp>(kSlot, kPulseAppType);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    AppThreadsEnabled.store(0);
    CoperApp::SetClock([] { return kNow; });
    CpulseApp::SetOwnThread(false);
    RegisterAppClass(kPulseAppType, CreatePulseApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/Flash");
    qx::fuzz::WriteFileChunks(data, size, kFiles);

    AppManager = new CqxApp(0);
    qxtable::Allocate(8);
    CpulseApp* app = Start();
    const std::string first = Settings();
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    app = Start();
    if (Settings() != first)
        std::abort();
    for (uint32_t t = 0; t < 3; ++t) {
        app->Accumulate(kNow + t);
        float volume = 0;
        if (AppRegisterGet(kSlot, 3, 5, &volume, 4) != 4 || !std::isfinite(volume))
            std::abort();
    }
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    qx::fuzz::DrainSystemLog();
    return 0;
}
