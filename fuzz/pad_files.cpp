// The files of a pad control app from a card: "padctl.cfg" (the
// configuration block), "padWell.cfg", "padGrp.cfg" and "padctl.log" (tables
// of records of the size their block header gives). The app the factory
// builds loads them; its registers are read, its configuration write runs
// as the file thread would run it, and the app built again from what it
// wrote must answer the same registers. Then it steps a few seconds on what
// the files gave (addresses from the files included).
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 4 picks the file
// (0 "padctl.cfg", 1 "padWell.cfg", 2 "padGrp.cfg", 3 "padctl.log"); chunks
// of the same file follow each other in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "operApp/OperApp.h"
#include "padApp/PadCtlApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[4] = {"/qxData/App/padctl.cfg", "/qxData/App/padWell.cfg", "/qxData/App/padGrp.cfg",
                               "/qxData/App/padctl.log"};

void Take(std::string& out, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, kSlot, array, index, size);
}

uint8_t Count(uint16_t index)
{
    uint8_t v = 0;
    AppRegisterGet(kSlot, 1, index, &v, 1);
    return v;
}

// The settings and every record as registers.
std::string Registers()
{
    std::string out;
    Take(out, 0, 0, 65);
    for (uint16_t i = 0; i <= 4; ++i)
        Take(out, 1, i, 1);
    const uint8_t wells = Count(1), groups = Count(2), log = Count(3);
    for (uint16_t n = 1; n <= wells; ++n) {
        const uint16_t base = static_cast<uint16_t>(n * 100);
        Take(out, 0, base + 1, 65);
        Take(out, 0, base + 3, 65);
        for (uint16_t f = 10; f <= 18; ++f)
            Take(out, 1, base + f, 1);
        for (uint16_t f : {0, 1, 3, 4})
            Take(out, 2, base + f, 4);
        Take(out, 4, base + 3, 4);
    }
    for (uint16_t n = 1; n <= groups; ++n) {
        const uint16_t base = static_cast<uint16_t>(n * 100);
        Take(out, 0, base + 2, 65);
        for (uint16_t f = 20; f <= 35; ++f)
            Take(out, 1, base + f, 1);
        for (uint16_t f = 10; f <= 12; ++f)
            Take(out, 2, base + f, 4);
        for (uint16_t f = 0; f <= 3; ++f)
            Take(out, 3, base + f, 4);
        for (uint16_t f = 1; f <= 2; ++f)
            Take(out, 4, base + f, 4);
    }
    for (uint16_t n = 1; n <= log; ++n) {
        const uint16_t base = static_cast<uint16_t>(n * 100);
        for (uint16_t f = 40; f <= 42; ++f)
            Take(out, 1, base + f, 1);
        Take(out, 4, base, 4);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CpadctlApp::SetOwnThread(false);
    RegisterAppClass(kPadAppType, CreatePadCtlApp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    CpadctlApp* app = qx::fuzz::RebuildFromOwnWrite<CpadctlApp>(kSlot, kPadAppType, Registers);
    for (int t = 0; t < 3; ++t)
        app->Step();
    Registers();
    DeleteApp(kSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
