// The Units Conversion app's files from a card: "\Suconvert\sucnvrt.cfg"
// (with its 3-byte header, or an older one without it) and the definition
// files "CVRT%02X.cvr", as the app reads them when it is built. Its
// registers are read (names, numbers, kinds, counts, the entries' words,
// names, values and labels), its configuration is written as the file
// thread would write it, and the app built again from what is on the card
// then must answer the same.
//
// Input: chunks {u8 file, u16 length, bytes}: file mod 19 picks
// "sucnvrt.cfg" (0) or the definition file of number file - 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "cnvrtApp/CnvrtApp.h"
#include "qxLog/SystemLog.h"

namespace {

void Take(std::string& out, CCnvrtApp& app, uint8_t array, uint16_t index, uint32_t size)
{
    uint8_t v[kRegValueMax];
    std::memset(v, 0, sizeof v);
    const int n = app.RegisterGet(array, index, v, RegAccess(size));
    if (n < 0 || n > static_cast<int>(size))
        std::abort();
    if (size == 65 && n > 0 && std::memchr(v, 0, 65) == nullptr)
        std::abort();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(reinterpret_cast<const char*>(v), static_cast<size_t>(n));
}

std::string Snapshot(CCnvrtApp& app)
{
    std::string out;
    char text[65];
    std::memset(text, 0x5A, sizeof text);
    if (app.GetName(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    std::memset(text, 0, sizeof text);
    app.GetText(text);
    if (std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
    const uint16_t defs = app.GetDefinitionCount();
    if (defs > kCnvrtMaxDefinitions)
        std::abort();
    Take(out, app, 255, 255, 2);
    for (uint16_t d = 0; d < defs && d < 24; ++d) {
        Take(out, app, 251, d, 65);
        Take(out, app, 252, d, 1);
        Take(out, app, 254, d, 1);
        uint16_t count = 0;
        app.RegisterGet(255, d, &count, RegAccess(2));
        if (count > kCnvrtMaxEntries)
            std::abort();
        Take(out, app, 255, d, 2);
        for (uint16_t e = 0; e <= count && e < 12; ++e) {
            const uint16_t index = static_cast<uint16_t>(d << 8 | e);
            for (uint8_t array : {0, 1, 2, 3, 4, 5, 7, 8})
                Take(out, app, array, index, array == 0 || (array >= 2 && array <= 4) ? 4 : 65);
        }
    }
    return out;
}

using qx::fuzz::DrainSystemLog;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData/Suconvert");
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t file = data[at] % 19;
        size_t n = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (n > size - at)
            n = size - at;
        char path[48];
        if (file == 0)
            std::snprintf(path, sizeof path, "/qxData/Suconvert/sucnvrt.cfg");
        else
            std::snprintf(path, sizeof path, "/qxData/Suconvert/CVRT%02X.cvr", file - 1);
        qx::fuzz::WriteRootFile(path, data + at, n);
        at += n;
    }
    char row[65] = "";
    char options[65] = "";
    auto* app = new CCnvrtApp(7, row, options);
    if (app->GetStartCode() != 0)
        std::abort();
    const std::string first = Snapshot(*app);
    app->WriteConfig();
    delete app;
    app = new CCnvrtApp(7, row, options);
    if (Snapshot(*app) != first)
        std::abort();
    delete app;
    DrainSystemLog();
    return 0;
}
