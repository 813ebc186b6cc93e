// The files the own protocol reads back: its settings "\Quorx.cfg" (or, in
// the older layout, the settings that follow a communication app's own in
// the app's configuration file) and the register alias table
// "\Alias.arm" of the protocol over TCP. Whatever a file holds, the
// settings that were loaded give the protocol's registers and its request
// context, save as they were loaded, and the aliases translate the
// addresses of host register records.
//
// Input: byte 0 (bit 0 the older layout, bit 1 the unmapped apps hidden),
// a u16 length and that many bytes of the settings file, then the bytes
// of "\Alias.arm".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxTcpProtocol.h"
#include "osal/osal_debug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"

namespace {

constexpr const char* kAppDir = "/qxData/Comm-9";
constexpr const char* kQuorx = "/qxData/Comm-9/Quorx.cfg";
constexpr const char* kOlder = "/qxData/Comm-9/Older.cfg";
constexpr const char* kAlias = "/qxData/Comm-9/Alias.arm";
// A comm log of more records than this makes a file of 100 bytes a record
// at every construction: fine for a device, too slow for a fuzzer.
constexpr uint16_t kLogCapacityMax = 64;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The settings as the protocol loads, shows and saves them.
class Settings : public CqxProtocol {
public:
    explicit Settings(CcommApp* owner) : CqxProtocol(owner, DerivedProtocol{}) {}

    void Exercise(OSAL_FILE older)
    {
        std::memset(&m_settings, 0, sizeof m_settings);
        if (!LoadConfig(older))
            return;
        const QxProtocolSettings loaded = CopyProtocolSettings();
        Check(loaded.dialString[sizeof loaded.dialString - 1] == 0 &&
              loaded.initString[sizeof loaded.initString - 1] == 0);
        XLinkContext ctx;
        FillContext(ctx);
        ApplySessionTimeout();
        char part[65] = {};
        GetPartNumber(part);
        // Every register of the protocol answers within its size.
        static const uint8_t kArrays[] = {0, 1, 2, 3, 8};
        for (uint8_t array : kArrays) {
            const int size = RegisterSize(array);
            Check(size > 0 && size <= 65);
            for (uint16_t index : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 16, 37, 9994, 9999}) {
                uint8_t out[80];
                std::memset(out, 0xA5, sizeof out);
                const RegAccess access(static_cast<uint32_t>(size), RegOrigin::Host);
                const int n = RegisterGet(array, index, out, access);
                Check(n >= 0 && n <= size);
                for (size_t i = static_cast<size_t>(size); i < sizeof out; ++i)
                    Check(out[i] == 0xA5);
                if (array == 3 && n > 0)
                    Check(std::memchr(out, 0, static_cast<size_t>(n)) != nullptr);
            }
        }
        // What was loaded is saved as it is, and loads again the same.
        Check(SaveConfig(OSAL_INVALID_FILE));
        std::memset(&m_settings, 0, sizeof m_settings);
        Check(LoadConfig(OSAL_INVALID_FILE));
        const QxProtocolSettings again = CopyProtocolSettings();
        Check(std::memcmp(&loaded, &again, sizeof loaded) == 0);
    }
};

CcommApp* g_app = nullptr;
std::unique_ptr<Settings> g_settings;

void Drain()
{
    CSecurity::FlushSecurityLogs();
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
}

void Cleanup()
{
    g_settings.reset();
    delete g_app;
    g_app = nullptr;
}

// Host register records through the aliases of the TCP protocol.
void Aliases(CqxTcpProtocol& tcp, const uint8_t* bytes, size_t size, bool hide)
{
    qx::fuzz::WriteRootFile(kAlias, bytes, size);
    auto flag = [&](uint16_t index, int16_t v) {
        uint8_t value[kRegValueMax] = {};  // as the dispatch hands a value
        std::memcpy(value, &v, sizeof v);
        Check(g_app->RegisterSet(8, index, value, RegAccess(2)) == 2);
    };
    flag(9994, hide ? 1 : 0);
    const std::vector<AliasArmRow> rows = ParseAliasArm(bytes, static_cast<uint32_t>(size));
    Check(rows.size() == (size > kAliasArmHead + sizeof(AliasArmRow) - 1 && bytes[0] == 3 && bytes[2] == 6
                              ? (size - kAliasArmHead) / sizeof(AliasArmRow)
                              : 0));
    // Off, then on: the file is read anew.
    for (int16_t on : {0, 1}) {
        flag(9999, on);
        SpoolBuffer out;
        uint8_t head[14] = {10, 0, 0xF5, 0xFF, 0, 2, 3, 0, 0, 0, 1, 0, 0, 0};
        Check(tcp.ReadRegisters(head, out) == 0);
        Check(tcp.AliasRowCount() == (on ? rows.size() : 0));
        for (size_t i = 0; on && i < rows.size() && i < 4; ++i) {
            head[6] = rows[i].asked.app;
            head[7] = rows[i].asked.array;
            std::memcpy(head + 8, &rows[i].asked.index, 2);
            head[10] = static_cast<uint8_t>(1 + i);
            out.Clear();
            Check(tcp.ReadRegisters(head, out) == 0);
            uint8_t record[18] = {14, 0, 0xF1, 0xFF, 0, 2, head[6], head[7], head[8], head[9], 1, 0, 0, 0, 1, 2, 3, 4};
            tcp.WriteRegisters(record, sizeof record);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    DbgUseFile("/mmcData/Logs/fuzz.log");
    RegisterCommAppLibrary();
    // A Communications app of its own (no table, no threads) running the
    // protocol over TCP.
    char row[65] = "Dir = \\Comm-9";
    char options[65] = "";
    g_app = new CcommApp(9, row, options, 3);
    uint8_t code[kRegValueMax] = {ProtocolQxTcp};
    g_app->RegisterSet(0, 6, code, RegAccess(1));
    if (dynamic_cast<CqxTcpProtocol*>(g_app->GetProtocol().get()) == nullptr)
        std::abort();
    g_settings = std::make_unique<Settings>(g_app);
    std::atexit(Cleanup);
    Drain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const bool older = (data[0] & 1) != 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(data[1] | data[2] << 8), size - 3);
    const uint8_t* file = data + 3;

    qx::fuzz::RemoveRootPath(kQuorx);
    OSAL_FILE handle = OSAL_INVALID_FILE;
    if (older) {
        qx::fuzz::WriteRootFile(kOlder, file, n);
        handle = FileOpen("\\Comm-9\\Older.cfg");
    } else {
        qx::fuzz::WriteRootFile(kQuorx, file, n);
    }
    g_settings->Exercise(handle);

    // The protocol made as the app makes it, when its comm log stays small.
    QxProtocolSettings s{};
    if (older) {
        qx::fuzz::RemoveRootPath(kQuorx);
        if (n > kOldSettingsOffset)
            std::memcpy(&s, file + kOldSettingsOffset,
                        std::min<size_t>(sizeof s, n - static_cast<size_t>(kOldSettingsOffset)));
    } else {
        qx::fuzz::WriteRootFile(kQuorx, file, n);
        std::memcpy(&s, file, std::min(sizeof s, n));
    }
    if (s.commLogCapacity <= kLogCapacityMax) {
        const CommSettings before = g_app->CopySettings();
        {
            CqxProtocol made(g_app, handle);
            char part[65] = {};
            made.GetPartNumber(part);
        }
        g_app->Settings() = before;  // the defaults it may have set are this input's
    }
    if (handle != OSAL_INVALID_FILE)
        FileClose(handle);

    auto* tcp = dynamic_cast<CqxTcpProtocol*>(g_app->GetProtocol().get());
    Check(tcp != nullptr);
    Aliases(*tcp, data + 3 + n, size - 3 - n, (data[0] & 2) != 0);
    qx::fuzz::RemoveRootPath(kAppDir + std::string("/Comm.log"));
    qx::fuzz::RemoveRootPath(kAppDir + std::string("/Comm.bak"));
    Drain();
    return 0;
}
