// The trend app's files read back: the shared name map
// "\Trend\Cfg\TrendMap.cfg", its configuration "\Trend\Trend.cfg", and the
// definitions it keeps loaded (their state images as the state files hold
// them: header and items) with their definition and data files, as the
// trend app's registers read them.
//
// Input:
//   u16 length, TrendMap.cfg (length 0xFFFF: no file)
//   u16 length, Trend.cfg    (the same)
//   u8 definition count (at most 15), then for each: u16 length and the
//   state image (156-byte header, then 88-byte items); u16 length and the
//   definition file; u16 length and the data file. The files are laid
//   under a name of the harness unless bit 7 of the count is set: then the
//   images keep their own names and no file is laid.
//   the rest: operations of 6 bytes {op, array, u16 index, u16 arg}; an
//   op that writes takes 65 more bytes (a name) or 7 (a value source).
// Each input starts the trend app (type 7) anew through the app table.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "trendApp/TrendValues.h"
#include "trendApp/trendApp.h"
#include "tubeApp/TubeAppLibrary.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr size_t kMaxOps = 32;
constexpr size_t kMaxDefinitions = 15;
constexpr size_t kMaxItems = 15;


using qx::fuzz::InputReader;

void Put(const std::string& devicePath, const std::string& bytes)
{
    qx::fuzz::WriteRootFile(devicePath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

CtrendApp* Trend() { return dynamic_cast<CtrendApp*>(GetApp(kSlot)); }

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void RunOp(CtrendApp* app, uint8_t op, uint8_t array, uint16_t index, uint16_t arg, InputReader& in)
{
    uint8_t buf[4096] = {};
    switch (op % 6) {
    case 0: {  // a register read as the device's own reads take it
        const int n = AppRegisterGet(kSlot, array, index, buf, 65);
        Check(n >= 0 && n <= 65);
        break;
    }
    case 1: {  // a host's read, any capacity
        const uint32_t capacity = arg % 80;
        const int n = AppRegisterGet(kSlot, array, index, buf, capacity, RegOrigin::Host);
        Check(n >= 0 && static_cast<uint32_t>(n) <= std::max<uint32_t>(capacity, 65));
        break;
    }
    case 2: {  // type and size
        const int size = AppRegisterGetSize(kSlot, array, index);
        AppRegisterGetType(kSlot, array, index);
        Check(size >= 0 && size <= 82);
        break;
    }
    case 3: {  // a name into the map (246), or the memory registers 253/254
        char name[65] = {};
        const std::string text = in.Bytes(65);
        std::memcpy(name, text.data(), text.size());
        static const uint8_t arrays[] = {246, 253, 254};
        AppRegisterSet(kSlot, arrays[array % 3], index, name, sizeof name, RegOrigin::Host);
        break;
    }
    case 4: {  // a value source of a definition's item
        TrendSource source{};
        const std::string bytes = in.Bytes(sizeof source);
        std::memcpy(&source, bytes.data(), bytes.size());
        if (AccessLockOwn(app, true, kLockWaitForever)) {
            if (!app->Definitions().empty()) {
                const TrendDefinition& def = *app->Definitions()[index % app->Definitions().size()];
                app->ReadTrendSource(def, static_cast<uint8_t>(arg), source);
            }
            AccessUnlockOwn(app, true);
        }
        break;
    }
    default:  // the snapshot blocks (245, 247)
        AppRegisterGetBlock(kSlot, (array & 1) ? 247 : 245, index, buf);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    AppManager->StartupComplete();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InputReader in{data, size};
    DeleteApp(kSlot, false, 0);
    qx::fuzz::RemoveRootPath("/qxData/Trend");
    for (const char* path : {"/qxData/Trend/Cfg/TrendMap.cfg", "/qxData/Trend/Trend.cfg"}) {
        const uint16_t n = in.Take<uint16_t>();
        if (n != 0xFFFF)
            Put(path, in.Bytes(n));
    }
    const uint8_t count = in.Take<uint8_t>();
    const bool ownNames = (count & 0x80) != 0;
    std::vector<std::unique_ptr<TrendDefinition>> defs;
    for (size_t d = 0; d < (count & 0x7F) % (kMaxDefinitions + 1); ++d) {
        const std::string image = in.Bytes(in.Take<uint16_t>());
        const std::string definition = in.Bytes(in.Take<uint16_t>());
        const std::string records = in.Bytes(in.Take<uint16_t>());
        auto def = std::make_unique<TrendDefinition>();
        std::memcpy(&def->header, image.data(), std::min(image.size(), sizeof def->header));
        for (size_t at = sizeof def->header; at + sizeof(TrendItem) <= image.size() && def->items.size() < kMaxItems;
             at += sizeof(TrendItem)) {
            TrendItem item;
            std::memcpy(&item, image.data() + at, sizeof item);
            def->items.push_back(item);
        }
        if (!ownNames) {
            std::snprintf(def->header.fileName, sizeof def->header.fileName, "Def%zu.trd", d);
            Put(std::string("/qxData/Trend/") + def->header.fileName, definition);
            Put(std::string("/qxData/Trend/log/") + def->header.fileName, records);
        }
        defs.push_back(std::move(def));
    }

    Check(StartAppInSlot(kSlot, kTrendAppType, "", "", false, 1));
    CtrendApp* app = Trend();
    Check(app != nullptr && !app->IsDisabled());
    if (AccessLockOwn(app, true, kLockWaitForever)) {
        for (auto& d : defs)
            app->Definitions().push_back(std::move(d));
        app->LoadedCount() = static_cast<uint8_t>(app->Definitions().size());
        AccessUnlockOwn(app, true);
    }
    char name[65] = {};
    app->GetName(name);
    char text[65] = {};
    app->GetText(text);
    Check(std::strlen(name) < sizeof name && std::strlen(text) < sizeof text);
    // Every entry of the map as a host lists them.
    for (uint16_t i = 0; i < 40; ++i) {
        char entry[65] = {};
        const int n = AppRegisterGet(kSlot, 246, i, entry, sizeof entry, RegOrigin::Host);
        Check(n == 0 || n == 65);
    }
    for (size_t k = 0; k < kMaxOps && in.n > 0; ++k) {
        const uint8_t op = in.Take<uint8_t>();
        const uint8_t array = in.Take<uint8_t>();
        const uint16_t index = in.Take<uint16_t>();
        const uint16_t arg = in.Take<uint16_t>();
        RunOp(app, op, array, index, arg, in);
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
