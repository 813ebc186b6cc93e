// The files of the communication, holding-register and host apps from a
// card: "\Comm.cfg" (header and the 160-byte CommSettings, of this or an
// older length and version), "\Holding.cfg", the "\Hold%02X.hr" array files
// and "\Host.cfg", loaded by the app the factory builds (no protocol: the
// protocols' sections are other targets'). Its registers are read, its
// configuration write runs as the file thread would run it, and the app
// built again from what it wrote must answer the same.
//
// Input: u8 app (mod 7: a Communications app in slot 1, 2, 3 or 5, the
// Ethernet-Serial Passthrough app, a Holding Registers app, a Host app),
// then chunks {u8 file, u16 length, bytes}: file mod 4 picks "\Comm.cfg",
// "\Holding.cfg", "\Hold%02X.hr" (array number file / 4) or "\Host.cfg".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "commApp/CommApp.h"
#include "commApp/HoldApp.h"
#include "commApp/HostApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"

namespace {

constexpr const char* kDir = "/qxData/App";

struct AppChoice {
    uint8_t slot;
    uint8_t type;
};
constexpr AppChoice kApps[] = {{1, 3}, {2, 3}, {3, 3}, {5, 3}, {5, 67}, {5, 10}, {5, 19}};
constexpr size_t kAppCount = sizeof kApps / sizeof kApps[0];

CqxBaseApp* MakeCommApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    return new CcommApp(slot, rowText65, options65, type);
}

template <class App>
CqxBaseApp* MakeApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new App(slot, rowText65, options65);
}

using qx::fuzz::DrainSystemLog;

// One register into the snapshot; a text must end inside its 65 bytes.
void Take(std::string& out, uint8_t slot, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, slot, array, index, size);
}

// The holding arrays as registers: values, names, references and the
// arrays' own registers (their numbers shifted for a communication app).
void TakeHolding(std::string& out, uint8_t slot, bool comm, uint8_t maxArrays)
{
    const uint8_t meta = comm ? 140 : kHoldExistsArray;
    uint8_t count16[2] = {};
    AppRegisterGet(slot, meta + 4, 255, count16, 2);
    const uint16_t arrays = static_cast<uint16_t>(count16[0] | (count16[1] << 8));
    if (arrays > maxArrays)
        std::abort();
    Take(out, slot, meta + 4, 255, 2);
    for (uint8_t a = 0; a < arrays; ++a) {
        Take(out, slot, meta, a, 1);
        Take(out, slot, meta + 1, a, 65);
        Take(out, slot, meta + 2, a, 1);
        uint8_t flags = 0;
        AppRegisterGet(slot, meta + 3, a, &flags, 1);
        Take(out, slot, meta + 3, a, 1);
        uint8_t c[2] = {};
        AppRegisterGet(slot, meta + 4, a, c, 2);
        const uint16_t elements = static_cast<uint16_t>(c[0] | (c[1] << 8));
        if (elements > kHoldMaxElements)
            std::abort();
        Take(out, slot, meta + 4, a, 2);
        const uint8_t values = comm ? 100 + a : a;
        const uint8_t names = comm ? 120 + a : kHoldNameArrays + a;
        const uint8_t refs = comm ? 150 + a : kHoldRefArrays + a;
        for (uint16_t i = 0; i < elements && i < 40; ++i) {
            // Values of an array that is not saved start at 0 again.
            if ((flags & kHoldSaved) != 0)
                Take(out, slot, values, i, 65);
            Take(out, slot, names, i, 65);
            Take(out, slot, refs, i, 4);
        }
    }
}

std::string Snapshot(uint8_t slot, uint8_t type)
{
    std::string out;
    CqxBaseApp* app = GetApp(slot);
    char text[65];
    std::memset(text, 0x5A, sizeof text);
    if (app->GetName(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    std::memset(text, 0x5A, sizeof text);
    if (app->GetPartNumber(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    std::memset(text, 0, sizeof text);
    app->GetText(text);
    if (std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    if (type == 19) {
        for (uint16_t i = 0; i <= 2; ++i)
            Take(out, slot, 0, i, 65);
        return out;
    }
    if (type == 10) {
        TakeHolding(out, slot, false, kHoldMaxArrays);
        return out;
    }
    auto* comm = dynamic_cast<CcommApp*>(app);
    if (comm == nullptr)
        std::abort();
    const CommSettings s = comm->CopySettings();
    if (std::memchr(s.name, 0, sizeof s.name) == nullptr || std::memchr(s.text, 0, sizeof s.text) == nullptr ||
        std::memchr(s.portName, 0, sizeof s.portName) == nullptr || s.constant4 != 4 || s.constant9 != 9)
        std::abort();
    out.append(reinterpret_cast<const char*>(&s), sizeof s);
    for (uint16_t i = 0; i <= 40; ++i)
        if (i != 14 && i != 21 && i != 23)
            Take(out, slot, 0, i, 1);
    Take(out, slot, 1, 3, 2);
    Take(out, slot, 1, 10, 2);
    Take(out, slot, 3, 3, 65);
    Take(out, slot, 4, 0, 4);
    for (uint16_t row = 0; row <= 18; ++row) {
        Take(out, slot, 5, row, 1);
        Take(out, slot, 6, row, 65);
    }
    TakeHolding(out, slot, true, 20);
    return out;
}

CqxBaseApp* Start(const AppChoice& c)
{
    char row[65] = "Dir = \\App";
    if (!StartAppInSlot(c.slot, c.type, row, "", true, 1) || GetApp(c.slot) == nullptr)
        std::abort();
    return GetApp(c.slot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    RegisterAppClass(3, MakeCommApp);
    RegisterAppClass(67, MakeCommApp);
    RegisterAppClass(10, MakeApp<CholdApp>);
    RegisterAppClass(19, MakeApp<ChostApp>);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const AppChoice choice = kApps[data[0] % kAppCount];
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/Flash");
    for (const qx::fuzz::FileChunk& c : qx::fuzz::SplitFileChunks(data + 1, size - 1)) {
        std::string path = kDir;
        switch (c.file % 4) {
        case 0: path += "/Comm.cfg"; break;
        case 1: path += "/Holding.cfg"; break;
        case 2: {
            char name[16];
            std::snprintf(name, sizeof name, "/Hold%02X.hr", c.file / 4);
            path += name;
            break;
        }
        default: path += "/Host.cfg"; break;
        }
        qx::fuzz::WriteRootFile(path, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    }

    AppManager = new CqxApp(0);
    qxtable::Allocate(8);
    CqxBaseApp* app = Start(choice);
    // Every array and the settings marked changed, so that the write
    // below writes everything it holds.
    if (choice.type != 19) {
        const bool comm = choice.type != 10;
        const uint8_t meta = comm ? 140 : kHoldExistsArray;
        uint8_t c[2] = {};
        AppRegisterGet(choice.slot, meta + 4, 255, c, 2);
        for (uint8_t a = 0; a < c[0] && a < kHoldMaxArrays; ++a) {
            char name[65] = {};
            if (AppRegisterGet(choice.slot, meta + 1, a, name, sizeof name) > 0)
                AppRegisterSet(choice.slot, meta + 1, a, name, sizeof name);
        }
        if (comm)
            dynamic_cast<CcommApp*>(app)->MarkSettingsChanged();
    }
    const std::string first = Snapshot(choice.slot, choice.type);
    app->WriteConfig();
    DeleteApp(choice.slot, false, 0);

    Start(choice);
    const std::string again = Snapshot(choice.slot, choice.type);
    if (first != again)
        std::abort();
    DeleteApp(choice.slot, false, 0);

    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    DrainSystemLog();
    return 0;
}
