// The old-generation alias file read back: "K5K6.cfg" in \Shared (or in the
// communication app's directory), as the own protocol scans it when a host
// turns aliases on. Whatever the file holds, the tables stay within their
// bounds, translate addresses of a small app table without reading past a
// table, answer their registers within their sizes, and what they write
// reads back as the same tables.
//
// Input: byte 0 (bit 0 unmapped apps hidden, bit 1 the file read once more
// without rebuilding, bit 2 the file in the app directory), then the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/Protocol/qxProtocol/QxAliases.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppFactory.h"
#include "qx_device.h"
#include "sysApp/SysAppLibrary.h"

namespace {

constexpr const char* kShared = "/qxData/Shared";
constexpr const char* kSharedFile = "/qxData/Shared/K5K6.cfg";
constexpr const char* kAppDirFile = "/qxData/Comm-9/K5K6.cfg";

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Apps of the types the tables know, each answering any register.
class AnyApp : public CqxApp {
public:
    AnyApp(uint8_t type, uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = type; }
    int RegisterType(uint8_t array, uint16_t) override { return array % 9; }
    int RegisterSize(uint8_t array, uint16_t) override { return array % 9 == RegTypeSTRING ? 65 : 4; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        const uint32_t n = array % 9 == RegTypeSTRING ? 65 : 4;
        if (access.size < n)
            return 0;
        std::memset(out, 0, n);
        std::memcpy(out, &index, 2);
        return static_cast<int>(n);
    }
    int RegisterSet(uint8_t, uint16_t, const void*, const RegAccess& access) override
    {
        return static_cast<int>(std::min<uint32_t>(access.size, 4));
    }
    void WriteConfig() override {}
};

CcommApp* g_app = nullptr;

CqxProtocol& Protocol() { return *dynamic_cast<CqxProtocol*>(g_app->GetProtocol().get()); }

void Flag(uint16_t index, int16_t v)
{
    uint8_t value[kRegValueMax] = {};
    std::memcpy(value, &v, sizeof v);
    Check(g_app->RegisterSet(8, index, value, RegAccess(2)) == 2);
}

void Cleanup()
{
    delete g_app;
    g_app = nullptr;
    qx::fuzz::StopDevice();
}

// Every table register answers within its size.
void CheckRegisters()
{
    static const uint16_t kIndexes[] = {0, 1, 5, 23, 255, 256, 374, 375, 9993, 9994, 9995, 9996, 9997, 9998, 9999};
    for (uint8_t array = 8; array <= 15; ++array) {
        const int size = g_app->RegisterSize(array, 0);
        Check(size > 0 && size <= 65);
        for (uint16_t index : kIndexes) {
            uint8_t out[80];
            std::memset(out, 0xA5, sizeof out);
            const int n = g_app->RegisterGet(array, index, out, RegAccess(static_cast<uint32_t>(size), RegOrigin::Host));
            Check(n >= 0 && n <= size);
            for (size_t i = static_cast<size_t>(size); i < sizeof out; ++i)
                Check(out[i] == 0xA5);
        }
    }
}

// Old addresses through the tables: the size told is the size read.
void CheckReads(CqxProtocol& p)
{
    CqxAliasTables& t = p.Aliases();
    const uint32_t rows = t.RowCount();
    for (uint32_t k = 0; k < 48; ++k) {
        const AliasRow row = t.Row(rows == 0 ? 0 : (k * 7919u) % rows);
        const Register old{static_cast<uint8_t>(k % 12), k < 24 ? row.oldArray : static_cast<uint8_t>(k % 7),
                           k < 24 ? row.oldIndex : static_cast<uint16_t>(k)};
        const AliasTranslation tr = p.TranslateAlias(old);
        Check(tr.reg.app == old.app || (tr.mapped && tr.reg.app < GetAppCount()));
        const int size = p.AliasRegisterSize(old);
        Check(size >= 0 && size <= 65);
        uint8_t out[80];
        std::memset(out, 0xA5, sizeof out);
        const int n = p.AliasRegisterGet(old, out, static_cast<uint32_t>(size));
        Check(n >= 0 && n <= size);
        for (size_t i = static_cast<size_t>(size); i < sizeof out; ++i)
            Check(out[i] == 0xA5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartQxProcess();
    for (uint8_t type : {1, 4, 15, 56})
        RegisterAppClass(type, [](uint8_t t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new AnyApp(t, slot, row, options);
        });
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::WriteAppTable({{0, "Dir =\\"},
                             {1, "Dir = \\Io-1"},
                             {4, "Dir = \\Tube-1"},
                             {15, "Dir = \\Tank-1"},
                             {56, "Dir = \\Plunger-1"},
                             {4, "Dir = \\Tube-2"}},
                            8);
    qx::fuzz::StartDevice();
    // A communication app of its own (no threads) with the own protocol.
    char row[65] = "Dir = \\Comm-9";
    char options[65] = "";
    g_app = new CcommApp(9, row, options, 3);
    uint8_t code[kRegValueMax] = {ProtocolQxRemote};
    g_app->RegisterSet(0, 6, code, RegAccess(1));
    if (dynamic_cast<CqxProtocol*>(g_app->GetProtocol().get()) == nullptr)
        std::abort();
    std::atexit(Cleanup);
    qx::fuzz::DrainLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const uint8_t* file = data + 1;
    const size_t n = size - 1;
    CqxProtocol& p = Protocol();

    Flag(kAliasRegOn, 0);
    qx::fuzz::RemoveRootPath(kShared);
    qx::fuzz::RemoveRootPath(kAppDirFile);
    if ((flags & 4) != 0) {
        qx::fuzz::WriteRootFile(kAppDirFile, file, n);
        qx::fuzz::WriteRootFile(kSharedFile, reinterpret_cast<const uint8_t*>("x"), 1);
    } else {
        qx::fuzz::WriteRootFile(kSharedFile, file, n);
    }
    // Aliases on: the defaults, then the files of \Shared.
    Flag(kAliasRegOn, 1);
    Flag(kAliasRegHide, (flags & 1) != 0 ? 1 : 0);
    if ((flags & 2) != 0)
        p.ReadAliasFile(kAliasFileName, false);

    CqxAliasTables& t = p.Aliases();
    Check(t.MapSize() <= kAliasMapMax);
    Check(t.RowCount() <= kAliasRowMax);
    CheckRegisters();
    CheckReads(p);

    // The tables as text read back as the same tables, through the file too.
    const std::string text = t.FormatText();
    CqxAliasTables again;
    if (again.ParseText(text.data(), text.size(), true))
        Check(again.FormatText() == text);
    if (t.RowCount() != 0) {
        Check(p.WriteAliasFile());
        Check(p.ReadAliasFile(kAliasFileName, true));
        Check(t.FormatText() == text);
    }

    Flag(kAliasRegOn, 0);
    qx::fuzz::RemoveRootPath(kShared);
    qx::fuzz::RemoveRootPath(kAppDirFile);
    qx::fuzz::DrainLogs();
    return 0;
}
