// The files of a shutdown app from a card: "Safety.cfg" (its blocks, of
// any version) and the five lists. The app the factory builds loads them;
// its registers are read (log texts included), its configuration write runs
// as the file thread would run it, and the app built again from what it
// wrote must answer the same settings. Then it steps a few seconds on what
// the files gave (no other app in the table).
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 6 picks the file
// (0 "Safety.cfg", 1 "sfAI.cfg", 2 "sfDI.cfg", 3 "sfDO.cfg", 4
// "sfWell.cfg", 5 "SfLOG.cfg").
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
#include "shutdownApp/ShutdownApp.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[6] = {"/qxData/App/Safety.cfg", "/qxData/App/sfAI.cfg",   "/qxData/App/sfDI.cfg",
                               "/qxData/App/sfDO.cfg",   "/qxData/App/sfWell.cfg", "/qxData/App/SfLOG.cfg"};

void Take(std::string& out, uint8_t array, uint16_t index)
{
    qx::fuzz::TakeWholeRegister(out, kSlot, array, index);
}

// The stored settings as registers (the first points of each list; the
// log only as texts, which a stop in automatic mode adds to).
std::string Settings()
{
    std::string out;
    qx::fuzz::TakeAppName(out, kSlot);
    Take(out, 0, 1);
    for (uint16_t i = 0; i < 20; ++i)
        if (i != 17)
            Take(out, 1, i);
    for (uint8_t array : {2, 4})
        for (uint16_t i = 0; i < 4; ++i)
            Take(out, array, i);
    for (uint16_t i = 0; i < 17; ++i)
        if (i != 10 && i != 13 && i != 14)
            Take(out, 5, i);
    for (uint8_t array = 10; array <= 56; ++array)
        if (array < 43 || array > 47)
            for (uint16_t i = 0; i < 3; ++i)
                if (array != 12 && array != 19 && array != 22 && array != 28 && array != 31 && array != 32 &&
                    array != 42 && array != 49 && array != 55 && array != 56 && array != 15 && array != 16 &&
                    array != 24 && array != 52)
                    Take(out, array, i);
    return out;
}

void LogTexts()
{
    std::string ignored;
    for (uint16_t i = 0; i < 256; ++i)
        qx::fuzz::TakeRegister(ignored, kSlot, 8, i, 65);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    cShutdownApp::SetOwnThread(false);
    RegisterAppClass(kShutdownAppType, CreateShutdownApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    cShutdownApp* app = qx::fuzz::RebuildFromOwnWrite<cShutdownApp>(kSlot, kShutdownAppType, Settings,
                                                                     [](cShutdownApp* first) {
                                                                         LogTexts();
                                                                         first->ConfigChanged() = 1;
                                                                     });
    for (uint32_t t = 0; t < 3; ++t)
        app->Step(kNow + t);
    LogTexts();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
