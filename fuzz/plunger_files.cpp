// The files of a plunger lift app from a card: "Plunger.cfg" (tagged
// blocks), "PlungerLog.cfg" (cycle records) and "PlungerEvent.cfg" (event
// records). The app the factory builds loads them; its registers and logs
// are read, its configuration write runs as the file thread would run it,
// and the app built again from what it wrote must answer the same
// registers. Then it runs a few seconds on what the files gave.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 3 picks the file
// (0 "Plunger.cfg", 1 "PlungerLog.cfg", 2 "PlungerEvent.cfg"); chunks of
// the same file follow each other in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "operApp/OperApp.h"
#include "plungerApp/PlungerApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[3] = {"/qxData/App/Plunger.cfg", "/qxData/App/PlungerLog.cfg",
                               "/qxData/App/PlungerEvent.cfg"};

void Take(std::string& out, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, kSlot, array, index, size);
}

// Settings and both logs as registers.
std::string Registers()
{
    std::string out;
    for (uint16_t i : {0, 1, 2, 3, 4, 5, 6, 10})
        Take(out, 0, i, 65);
    const struct {
        uint8_t array;
        uint16_t count;
        uint32_t size;
    } arrays[] = {{1, kPlBytes, 1}, {2, kPlWords, 2}, {3, kPlRegs, 4}, {4, kPlTimes, 4}, {5, kPlFloats, 4}};
    for (const auto& a : arrays)
        for (uint16_t i = 0; i < a.count; ++i)
            Take(out, a.array, i, a.size);
    Take(out, 2, 99, 2);
    for (uint8_t array = 10; array <= 62; ++array) {
        const int type = AppRegisterGetType(kSlot, array);
        if (type == RegTypeInvalid || type == RegTypePointer || array == 29 || array == 40)
            continue;
        const uint32_t size = static_cast<uint32_t>(AppRegisterGetSize(kSlot, array));
        for (uint16_t i = 0; i <= 101; ++i)
            Take(out, array, i, size);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CplungerApp::SetOwnThread(false);
    RegisterAppClass(kPlungerAppType, CreatePlungerApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    CplungerApp* app = qx::fuzz::RebuildFromOwnWrite<CplungerApp>(kSlot, kPlungerAppType, Registers);
    for (int t = 0; t < 3; ++t)
        app->RunSecond();
    Registers();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
