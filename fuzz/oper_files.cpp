// The files of an Operations app from a card: "\Operate.cfg", the sixteen
// kind files and a Play CSV file read back by a Play block. The app the
// factory builds loads them; its map is read, its configuration write runs
// as the file thread would run it, and the app built again from what it
// wrote must answer the same. Then every Play block replays "play.csv"
// (a header line, data lines of any length) and the value registers are
// read, with the inputs the files give.
//
// Input: chunks {u8 file, u16 length, bytes}: file mod 18 picks
// "\Operate.cfg" (0), the kind file of kind 1..16, or "play.csv" (17).
#include <cstdint>
#include <cstdio>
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

namespace {

constexpr const char* kDir = "/qxData/App";
constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
// Blocks of a kind looked at (the tables may be far larger).
constexpr uint16_t kLook = 24;

CqxBaseApp* MakeOper(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CoperApp(slot, rowText65, options65);
}

void Take(std::string& out, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, kSlot, array, index, size);
}

// Every configuration register of the first blocks of each kind.
std::string Snapshot()
{
    std::string out;
    CqxBaseApp* app = GetApp(kSlot);
    char text[65];
    std::memset(text, 0x5A, sizeof text);
    if (app->GetName(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    std::memset(text, 0x5A, sizeof text);
    if (app->GetPartNumber(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    for (uint16_t i : {0, 1, 2, 3, 4, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 255})
        Take(out, 255, i, 2);
    Take(out, 254, 0, 65);
    for (uint16_t b = 0; b < kLook; ++b) {
        for (uint8_t array = 0; array <= 99; ++array) {
            const int type = app->RegisterType(array, b);
            const int size = app->RegisterSize(array, b);
            // Values evaluate; Play columns and run-time fields are not configuration.
            const bool value = array == 7 || array == 11 || array == 15 || array == 19 || array == 32 ||
                               array == 36 || array == 40 || array == 46 || array == 50 || array == 55 ||
                               array == 61 || array == 68 || array == 78 || array == 99 || array == 80 ||
                               array == 90 || array == 54 || array == 85 || array == 97 || array == 98;
            if (type < 0 || size <= 0 || value)
                continue;
            Take(out, array, b, static_cast<uint32_t>(size));
        }
    }
    return out;
}

CoperApp* Start()
{
    char row[65] = "Dir = \\App";
    if (!StartAppInSlot(kSlot, kOperAppType, row, "", true, 1))
        std::abort();
    auto* app = dynamic_cast<CoperApp*>(GetApp(kSlot));
    if (app == nullptr)
        std::abort();
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    AppThreadsEnabled.store(0);
    CoperApp::SetClock([] { return kNow; });
    RegisterAppClass(kOperAppType, MakeOper);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/Flash");
    for (const qx::fuzz::FileChunk& c : qx::fuzz::SplitFileChunks(data, size)) {
        const uint8_t f = c.file % 18;
        std::string path = kDir;
        path += f == 0 ? "/Operate.cfg" : f == 17 ? "/play.csv" : std::string("/") + (OperKindTable[f].file + 1);
        qx::fuzz::WriteRootFile(path, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    }

    AppManager = new CqxApp(0);
    qxtable::Allocate(8);
    CoperApp* app = Start();
    const std::string first = Snapshot();
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    app = Start();
    const std::string again = Snapshot();
    if (first != again)
        std::abort();

    // Replay "play.csv" in every Play block and read every value.
    const uint16_t plays = app->BlockCount(kOperPlay);
    for (uint16_t b = 0; b < plays && b < kLook; ++b) {
        char name[65] = "play.csv";
        AppRegisterSet(kSlot, 81, b, name, sizeof name);
        const uint32_t one = 1;
        AppRegisterSet(kSlot, 82, b, &one, 4);
        const uint8_t playing = 0;
        AppRegisterSet(kSlot, 87, b, &playing, 1);
    }
    for (uint32_t t = 1; t <= 4; ++t)
        app->RunCycle(kNow + t);
    std::string values;
    for (uint16_t b = 0; b < plays && b < kLook; ++b)
        for (uint16_t c = 0; c < 4; ++c) {
            Take(values, 80, static_cast<uint16_t>(b * 100 + c), 4);
            Take(values, 90, static_cast<uint16_t>(b * 100 + c), 65);
        }
    for (uint8_t array : {7, 11, 15, 19, 32, 36, 40, 46, 50, 55, 61, 68, 78, 99})
        for (uint16_t b = 0; b < kLook; ++b)
            Take(values, array, b, 4);
    DeleteApp(kSlot, false, 0);

    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    qx::fuzz::DrainSystemLog();
    return 0;
}
