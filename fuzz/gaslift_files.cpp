// The files of a gas lift app from a card: "GasLift.cfg", "GasWarm.dat",
// "GasLog.cfg" and "GasChange.dat". The app the factory builds loads them;
// its registers and both logs are read, its configuration write runs as the
// file thread would run it, and the app built again from what it wrote must
// answer the same registers (the change log gains a start record each time
// and is compared only by reading it). Then it runs a few seconds on what
// the files gave.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 4 picks the file
// (0 "GasLift.cfg", 1 "GasWarm.dat", 2 "GasLog.cfg", 3 "GasChange.dat");
// chunks of the same file follow each other in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "GasLiftApp/GasLiftApp.h"
#include "operApp/OperApp.h"
#include "qx_device.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[4] = {"/qxData/App/GasLift.cfg", "/qxData/App/GasWarm.dat", "/qxData/App/GasLog.cfg",
                               "/qxData/App/GasChange.dat"};

void Take(std::string& out, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, kSlot, array, index, size);
}

std::string Registers()
{
    std::string out;
    for (uint16_t i = 0; i < 20; ++i)
        Take(out, 0, i, 65);
    for (uint16_t i = 0; i < kGlU32; ++i)
        if (i != 92)
            Take(out, 1, i, 4);
    for (uint16_t i = 0; i < kGlRegs; ++i)
        Take(out, 2, i, 4);
    for (uint16_t i = 0; i < kGlFloats; ++i)
        Take(out, 3, i, 4);
    for (uint16_t k = 0; k <= 40; ++k) {
        for (uint16_t f = 0; f < 4; ++f)
            Take(out, 4, static_cast<uint16_t>(k + 1000 * f), 4);
        for (uint16_t f = 0; f < 14; ++f)
            Take(out, 5, static_cast<uint16_t>(k + 1000 * f), 4);
    }
    return out;
}

// The change log: read, never compared (each start adds its record).
void ReadChanges()
{
    std::string scratch;
    for (uint16_t k = 0; k < 1000; k += 37) {
        for (uint16_t base : {1000, 2000, 3000})
            Take(scratch, 0, static_cast<uint16_t>(base + k), 65);
        Take(scratch, 6, static_cast<uint16_t>(1000 + k), 65);
        Take(scratch, 6, static_cast<uint16_t>(2000 + k), 65);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    cGas_Lift_App::SetOwnThread(false);
    RegisterAppClass(kGasLiftAppType, CreateGasLiftApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    cGas_Lift_App* app = qx::fuzz::RebuildFromOwnWrite<cGas_Lift_App>(kSlot, kGasLiftAppType, Registers);
    ReadChanges();
    for (int t = 0; t < 3; ++t)
        app->RunSecond();
    Registers();
    ReadChanges();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
