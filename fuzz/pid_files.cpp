// The files of a PID control app from a card: "\PidCtrl.cfg" (with its two
// stored loop blocks), "\PidWarm.dat" and "\PidEvent.dat". The app the
// factory builds loads them; its registers are read, its configuration
// write runs as the file thread would run it, and the app built again from
// what it wrote must answer the same settings with one event more. Then
// the loops run a few cycles on what the files gave and the pulse driver
// takes the request: the request stays within +-65535 ms.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 3 picks the file
// (0 "\PidCtrl.cfg", 1 "\PidWarm.dat", 2 "\PidEvent.dat"); chunks of the
// same file follow each other in it (the event log is larger than one
// chunk).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "pidApp/PidApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[3] = {"/qxData/App/PidCtrl.cfg", "/qxData/App/PidWarm.dat", "/qxData/App/PidEvent.dat"};

CqxBaseApp* MakePid(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CpidApp(slot, rowText65, options65);
}

void Take(std::string& out, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, kSlot, array, index, size, array == kPidTextArray);
}

// The stored settings as registers.
std::string Settings()
{
    std::string out;
    qx::fuzz::TakeAppName(out, kSlot);
    for (uint16_t i = 0; i <= 29; ++i)
        if (i != 13 && i != 21 && i != 22)
            Take(out, kPidByteArray, i, 1);
    for (uint16_t i : {0, 1, 2, 4, 5, 6, 7, 17})
        Take(out, kPidLongArray, i, 4);
    for (uint16_t i = 0; i <= 45; ++i)
        if (i != 23 && (i < 19 || i > 22) && (i < 38 || i > 41))
            Take(out, kPidFloatArray, i, 4);
    for (uint16_t i = 0; i <= 5; ++i) {
        Take(out, kPidTextArray, i, 65);
        Take(out, kPidRegArray, i, 4);
    }
    return out;
}

uint32_t Events()
{
    uint32_t n = 0;
    if (AppRegisterGet(kSlot, kPidLongArray, 9, &n, 4) != 4 || n > kPidEventCapacity)
        std::abort();
    // Every logged event reads as texts that end.
    for (uint32_t i = 0; i < n; i += 97) {
        std::string out;
        for (uint16_t base : {1000, 2000, 3000})
            Take(out, kPidTextArray, static_cast<uint16_t>(base + i), 65);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CpidApp::SetOwnThreads(false);
    RegisterAppClass(kPidAppType, MakePid);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    uint32_t events = 0;
    CpidApp* app = qx::fuzz::RebuildFromOwnWrite<CpidApp>(kSlot, kPidAppType, Settings,
                                                          [&events](CpidApp*) { events = Events(); });
    const uint32_t again = Events();
    if (again != (events < kPidEventCapacity ? events + 1 : kPidEventCapacity))
        std::abort();

    app->PidStart();
    for (uint32_t t = 1; t <= 3; ++t) {
        app->PidCycle(kNow + t);
        int32_t request = 0;
        if (AppRegisterGet(kSlot, kPidLongArray, 3, &request, 4) != 4 || request > 65535 || request < -65535)
            std::abort();
        if (app->DigitalOutputRunning())
            app->DigitalOutputPass(t * 1000);
    }
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
