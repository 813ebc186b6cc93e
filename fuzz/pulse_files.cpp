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
    qx::fuzz::TakeWholeRegister(out, kSlot, array, index, false);
}

// The stored settings as registers.
std::string Settings()
{
    std::string out;
    qx::fuzz::TakeAppName(out, kSlot);
    for (uint16_t i : {0, 7})
        Take(out, 0, i);
    Take(out, 1, 0);
    Take(out, 3, 0);
    Take(out, 4, 0);
    Take(out, 4, 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CpulseApp::SetOwnThread(false);
    RegisterAppClass(kPulseAppType, CreatePulseApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    CpulseApp* app = qx::fuzz::RebuildFromOwnWrite<CpulseApp>(kSlot, kPulseAppType, Settings);
    for (uint32_t t = 0; t < 3; ++t) {
        app->Accumulate(kNow + t);
        float volume = 0;
        if (AppRegisterGet(kSlot, 3, 5, &volume, 4) != 4 || !std::isfinite(volume))
            std::abort();
    }
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
