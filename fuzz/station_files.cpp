// The files of a station app from a card: "Station.cfg", "Warm.dat" and
// "Event.dat". The app the factory builds loads them; its registers and
// event log are read, its configuration write runs as the file thread
// would run it, and the app built again from what it wrote must answer the
// same registers (each start adds an event, so the log is only read). Then
// it runs a few frames on what the files gave.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 3 picks the file
// (0 "Station.cfg", 1 "Warm.dat", 2 "Event.dat").
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "operApp/OperApp.h"
#include "qx_device.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "stationApp/StationApp.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[3] = {"/qxData/App/Station.cfg", "/qxData/App/Warm.dat", "/qxData/App/Event.dat"};

void Take(std::string& out, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, kSlot, array, index, size);
}

std::string Registers()
{
    std::string out;
    for (uint16_t i = 0; i < 210; ++i)
        if (i != 20 && i != 22 && i != 23)
            Take(out, 0, i, 1);
    for (uint16_t i = 0; i < 4; ++i)
        Take(out, 1, i, 3250);
    for (uint16_t i = 0; i < 130; ++i)
        if (i != 4)
            Take(out, 2, i, 4);
    for (uint16_t i = 0; i < 300; ++i)
        Take(out, 3, i, 4);
    for (uint16_t i = 0; i < 400; ++i)
        Take(out, 4, i, 4);
    for (uint16_t i = 0; i < 50; ++i)
        Take(out, 5, i, 65);
    for (uint16_t i = 0; i < 100; ++i)
        Take(out, 7, i, 8);
    for (uint16_t i = 500; i < 610; ++i)
        Take(out, 8, i, 2);
    for (uint16_t i = 0; i < 2600; i += 10)
        Take(out, 5, static_cast<uint16_t>(2000 + i % 110), 65);
    return out;
}

// The event log: read, never compared.
void ReadEvents()
{
    std::string scratch;
    for (uint16_t e = 0; e < 500; e += 7) {
        for (uint16_t base : {500, 1000, 2000})
            Take(scratch, 2, static_cast<uint16_t>(base + e), 4);
        for (uint16_t base : {500, 1000, 2500, 3000})
            Take(scratch, 5, static_cast<uint16_t>(base + e), 65);
        Take(scratch, 6, e, 65);
        Take(scratch, 6, static_cast<uint16_t>(500 + e), 65);
        Take(scratch, 3, static_cast<uint16_t>(500 + e), 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CStationApp::SetOwnThread(false);
    RegisterAppClass(kStationAppType, CreateStationApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    CStationApp::ResetShared();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    CStationApp* app = qx::fuzz::RebuildFromOwnWrite<CStationApp>(kSlot, kStationAppType, Registers);
    ReadEvents();
    for (uint32_t t = 0; t < 3; ++t)
        app->Step(kNow + t);
    Registers();
    ReadEvents();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
