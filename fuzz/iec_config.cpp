// "IEC.cfg" of an IEC app read back from a card: the 3-byte header, the
// 232-byte block (220 in version 1) and the indirect register table of the
// block's count. The app the factory builds loads it; every text must end
// within its field, the table must hold the count (at most 65535), and the
// file the app writes must load again to the same settings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "iecApp/IecAppLibrary.h"
#include "iecApp/iecApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr uint8_t kSlot = 5;

CiecApp* Start()
{
    char row[65] = "Dir = \\App";
    if (!StartAppInSlot(kSlot, kIecBasicType, row, "wait=1.0", true, 1))
        std::abort();
    auto* app = dynamic_cast<CiecApp*>(GetApp(kSlot));
    if (app == nullptr)
        std::abort();
    return app;
}

std::string Settings(CiecApp* app)
{
    const IecConfigBlock b = app->Config();
    if (strnlen(b.name, sizeof b.name) == sizeof b.name || strnlen(b.text, sizeof b.text) == sizeof b.text ||
        strnlen(b.symbolFile, sizeof b.symbolFile) == sizeof b.symbolFile ||
        strnlen(b.resourceName, sizeof b.resourceName) == sizeof b.resourceName)
        std::abort();
    if (b.indirectCount > kIecMaxIndirects || app->Indirects().size() != b.indirectCount)
        std::abort();
    if (b.resourceNumber > kIecMaxResource)
        std::abort();
    std::string out(reinterpret_cast<const char*>(&b), sizeof b);
    out.append(reinterpret_cast<const char*>(app->Indirects().data()), app->Indirects().size() * 4);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    AppThreadsEnabled.store(0);
    CiecApp::SetRunThreads(false);
    RegisterIecAppLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/Flash");
    qx::fuzz::WriteRootFile("/qxData/App/IEC.cfg", data, size);

    AppManager = new CqxApp(0);
    qxtable::Allocate(8);
    CiecApp* app = Start();
    Settings(app);
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);

    app = Start();
    const std::string first = Settings(app);
    app->WriteConfig();
    DeleteApp(kSlot, false, 0);
    app = Start();
    if (Settings(app) != first)
        std::abort();
    DeleteApp(kSlot, false, 0);

    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    qx::fuzz::DrainSystemLog();
    return 0;
}
