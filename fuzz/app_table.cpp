// The app table from a card: "\appTable.cfg", "\appOptions.cfg",
// "\appStatus.cfg", "\appRemoteOptions.cfg", "\appProfile.cfg" and
// "\devicename" of any size, read by the start-up (every app a placeholder:
// no class is registered), then the row and option texts the framework
// parses (directories, start gates) and the register views of the table.
//
// Input: chunks {u8 file, u16 length, bytes}; file (mod 7) picks one of the
// files above or, for 6, a free text for the text parsers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

const char* const kFiles[] = {"/qxData/appTable.cfg",         "/qxData/appOptions.cfg", "/qxData/appStatus.cfg",
                              "/qxData/appRemoteOptions.cfg", "/qxData/appProfile.cfg", "/qxData/devicename"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

using qx::fuzz::FileChunk;

using qx::fuzz::DrainSystemLog;

// The text parsers of rows and options: they must stay inside their areas
// and answer within their rules.
void ParseTexts(const std::string& text)
{
    char area[65] = {};
    std::memcpy(area, text.data(), std::min<size_t>(text.size(), 64));
    for (const char* key : {"Dir", "delay", "wait", "code"}) {
        char small[8];
        char big[65];
        const int n = GetKeyValue(area, key, small, sizeof small);
        if (n < 0 || n >= static_cast<int>(sizeof small) || std::strlen(small) != static_cast<size_t>(n))
            std::abort();
        const int m = GetKeyValue(area, key, big, sizeof big);
        if (m < n || m >= static_cast<int>(sizeof big))
            std::abort();
    }
    const StartGateOptions g = ParseStartGate(area);
    if (g.delay > 30 || (g.hasTarget && g.target == 0))
        std::abort();
    char id[11];
    CqxBaseApp::FormatId(id, area);
    if (std::strlen(id) != 10)
        std::abort();
    (void)IsAppDirAllowed(area, 5);
}

void CheckTable()
{
    const uint8_t count = GetAppCount();
    if (count < 4)
        std::abort();
    for (uint8_t s = 0; s < count; ++s) {
        AppTableRecord r{};
        if (!GetAppRecord(s, &r) || std::memchr(r.text, 0, sizeof r.text) == nullptr)
            std::abort();
        CqxBaseApp* app = GetApp(s);
        // A live app's record names its type; an empty record no app.
        if (app != nullptr && app->GetType() != r.type)
            std::abort();
        if (r.type == kEmptyAppType && app != nullptr)
            std::abort();
        const uint8_t index = static_cast<uint8_t>(s + 1);
        char text[65];
        if (AppTableGetRowText(index, text) != 65 || std::memchr(text, 0, sizeof text) == nullptr)
            std::abort();
        if (AppTableGetOptions(index, text) != 65 || std::memchr(text, 0, sizeof text) == nullptr)
            std::abort();
        ParseTexts(text);
        ParseTexts(r.text);
        char name[65] = {};
        if (AppTableGetName(index, name, true) > 64)
            std::abort();
        char part[65] = {};
        AppTableGetPartNumber(index, part);
        if (std::memchr(part, 0, sizeof part) == nullptr)
            std::abort();
        uint32_t partNo = 0;
        uint8_t revision = 0;
        AppTableGetPartNumberValue(index, &partNo, &revision);
        uint8_t status = 0;
        AppTableGetStatus(index, &status);
        AppRemoteOptions remote{};
        AppTableGetRemoteOptions(index, &remote);
        if (app != nullptr && app->GetAppDir() != nullptr && s != 0 && !IsAppDirAllowed(app->GetAppDir(), s))
            std::abort();
    }
    char text[65];
    AppTableGetRowText(0, text);
    for (uint32_t row = 0; row <= static_cast<uint32_t>(GetAppTypeCount()); ++row) {
        uint8_t code = 0;
        AppTypeTableGetCode(row, &code);
        AppTypeTableGetName(row, text);
        AppTypeTableGetPartNumber(row, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/Flash");
    const std::vector<FileChunk> chunks = qx::fuzz::SplitFileChunks(data, size);
    std::vector<std::string> texts;
    for (const FileChunk& c : chunks) {
        const size_t file = c.file % (kFileCount + 1);
        if (file == kFileCount)
            texts.push_back(c.bytes);
        else
            qx::fuzz::WriteRootFile(kFiles[file], reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    }

    // The default rows' apps have their files: no stored row may take them.
    static const char* const kKeep[] = {"/qxData/Comm-1/keep.cfg", "/qxData/Comm-2/keep.cfg",
                                        "/qxData/Comm-3/keep.cfg"};
    for (const char* keep : kKeep)
        qx::fuzz::WriteRootFile(keep, data, 0);

    // Threads off: the placeholders start none, and the start-up runs on
    // this thread only.
    AppManager = new CqxApp(0);
    CheckDeviceName();
    if (!ReadAppTable(AppManager))
        StartDefaultApps(AppManager);
    CheckTable();
    for (const char* keep : {"\\Comm-1\\keep.cfg", "\\Comm-2\\keep.cfg", "\\Comm-3\\keep.cfg"})
        if (!FileExists(keep))
            std::abort();
    for (const std::string& t : texts)
        ParseTexts(t);

    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    DrainSystemLog();
    return 0;
}
