// What the Modbus fuzz targets share: a small device of their own on the
// process's fuzz root (a stub System app, the three communication apps, a
// Holding Registers app in slot 4 as the data source and the communication
// app in slot 5 whose protocol objects are driven), no app threads, a line
// fed from the fuzzer's bytes, and the holding values put back before each
// input so that one input's writes never change what the next one reads.
//
// Holding arrays of slot 4 (10 elements each): 0 Float, 1 Int16, 2 Uint16,
// 3 Int32, 4 Uint32, 5 Byte, 6 String, 10 Float64.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"
#include "qxPort/qxPort.h"

namespace mbfuzz {

constexpr uint8_t kHold = 4;
constexpr uint8_t kComm = 5;
constexpr uint8_t kFloats = 0;
constexpr uint8_t kInt16s = 1;
constexpr uint8_t kUint16s = 2;
constexpr uint8_t kInt32s = 3;
constexpr uint8_t kUint32s = 4;
constexpr uint8_t kBytes = 5;
constexpr uint8_t kStrings = 6;
constexpr uint8_t kDoubles = 10;
constexpr uint16_t kElements = 10;
// An app number no slot holds: references to it cannot be read.
constexpr uint8_t kNoApp = 200;

constexpr const char* kFolder = "\\Comm-5\\Modbus";
// Bytes of a line taken from one input: more frames only make it slower.
constexpr size_t kLineMax = 4096;

inline void Fail(const char* what)
{
    std::fprintf(stderr, "mbfuzz: %s\n", what);
    std::abort();
}

inline void Expect(bool ok, const char* what)
{
    if (!ok)
        Fail(what);
}

class StubSystemApp : public CqxApp {
public:
    StubSystemApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 0; }
    void WriteConfig() override {}
};

// A line (serial or TCP) whose peer says the fuzzer's bytes: reads take
// them in order and fail once they are used up; what the device writes is
// kept.
class FuzzLine : public CPort {
public:
    explicit FuzzLine(bool network) : m_network(network) {}

    void Feed(const uint8_t* data, size_t size)
    {
        m_in = data;
        m_left = size;
        out.clear();
        powerOffs = 0;
        abort_.store(0);
    }
    size_t Left() const { return m_left; }
    // The next byte a read takes (the bytes before it were read).
    const uint8_t* Consumed() const { return m_in; }

    bool Open(const char*) override { return true; }
    bool IsReady() override { return true; }
    void Close() override {}
    int ReadByte() override
    {
        if (m_left == 0)
            return -1;
        --m_left;
        return *m_in++;
    }
    int ReadBlock(uint8_t* buf, uint32_t len) override
    {
        const size_t n = std::min<size_t>(len, m_left);
        if (n != 0)
            std::memcpy(buf, m_in, n);
        m_in += n;
        m_left -= n;
        return static_cast<int>(n);
    }
    bool WaitForByte(int value) override
    {
        for (;;) {
            const int c = ReadByte();
            if (c == value)
                return true;
            if (c < 0)
                return false;
        }
    }
    int Write(const uint8_t* buf, uint32_t len) override
    {
        out.insert(out.end(), buf, buf + len);
        return static_cast<int>(len);
    }
    int WriteByte(uint8_t byte, bool) override
    {
        out.push_back(byte);
        return 1;
    }
    void Delay(uint32_t) override {}
    void SetRts(bool, uint32_t) override {}
    void Purge(uint32_t) override {}
    bool SetPower(bool on) override
    {
        powerOffs += on ? 0 : 1;
        return true;
    }
    bool IsNetwork() override { return m_network; }

    std::vector<uint8_t> out;
    uint32_t powerOffs = 0;

private:
    const uint8_t* m_in = nullptr;
    size_t m_left = 0;
    bool m_network;
};

inline CcommApp* Comm(uint8_t slot = kComm)
{
    return dynamic_cast<CcommApp*>(GetApp(slot));
}

// The table rows past slot 5 a target adds (type, row text).
struct ExtraRow {
    uint8_t type;
    const char* text;
};

// Starts the device once (root, app table, holding arrays shaped); more
// app classes may be registered by registerMore before the table is read.
inline void StartDevice(const std::vector<ExtraRow>& extra = {}, void (*registerMore)() = nullptr)
{
    qx::fuzz::FuzzRoot();
    OSAL_setDebugEcho(false);
    RegisterCommAppLibrary();
    // The communication apps keep their own protocol's codes without its
    // objects (they would start the security's timer thread).
    for (uint8_t code : {ProtocolQxLocal, ProtocolQxRemote, ProtocolTerminal, ProtocolQxTcp})
        RegisterProtocolClass(code, nullptr);
    RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new StubSystemApp(slot, row, options);
    });
    if (registerMore != nullptr)
        registerMore();
    // No app threads: the targets call the protocols themselves.
    AppManager = new CqxApp(0);
    std::vector<ExtraRow> rows = {{0, "Dir =\\"},         {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"},
                                  {3, "Dir = \\Comm-3"}, {10, ""},             {3, "Dir = \\Comm-5"}};
    rows.insert(rows.end(), extra.begin(), extra.end());
    std::string table;
    for (uint8_t s = 0; s < 16; ++s) {
        AppTableRecord r{};
        r.type = kEmptyAppType;
        if (s < rows.size()) {
            r.type = rows[s].type;
            std::strncpy(r.text, rows[s].text, sizeof r.text - 1);
        }
        table.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    Expect(FileWriteAtomic("\\appTable.cfg", table.data(), static_cast<uint32_t>(table.size())), "no table");
    Expect(ReadAppTable(AppManager), "table not read");
    AppManager->StartupComplete();
    Expect(Comm() != nullptr, "no communication app");
    for (uint8_t a : {kFloats, kInt16s, kUint16s, kInt32s, kUint32s, kBytes, kStrings, kDoubles}) {
        AppRegisterSetU16(kHold, 255, a, kElements);
        Expect(AppRegisterGetSize(kHold, a, kElements - 1) > 0, "holding array not shaped");
    }
    Expect(DirCreate(kFolder), "no Modbus folder");
}

// The values every input starts from.
inline void ResetHolding()
{
    for (uint16_t i = 0; i < kElements; ++i) {
        AppRegisterSetFloat(kHold, kFloats, i, -3.0f + 1.5f * i);
        AppRegisterSetU16(kHold, kInt16s, i, static_cast<uint16_t>(-1000 + 333 * i));
        AppRegisterSetU16(kHold, kUint16s, i, static_cast<uint16_t>(0x1200 + 0x11 * i));
        AppRegisterSetU32(kHold, kInt32s, i, static_cast<uint32_t>(-70000 + 12345 * i));
        AppRegisterSetU32(kHold, kUint32s, i, 0x10203040u + 0x01010101u * i);
        AppRegisterSetU8(kHold, kBytes, i, static_cast<uint8_t>(i % 3 == 0 ? 0 : i));
        char text[65] = {};
        std::snprintf(text, sizeof text, "value %u", static_cast<unsigned>(i));
        AppRegisterSet(kHold, kStrings, i, text, sizeof text);
        AppRegisterSetDouble(kHold, kDoubles, i, 0.25 * i - 1.0);
    }
}

inline Register Reg(uint8_t app, uint8_t array, uint16_t index)
{
    return Register{app, array, index};
}

// References app.array.first .. first + n - 1.
inline std::vector<Register> Refs(uint8_t app, uint8_t array, uint16_t first, uint16_t n)
{
    std::vector<Register> r;
    for (uint16_t i = 0; i < n; ++i)
        r.push_back(Reg(app, array, static_cast<uint16_t>(first + i)));
    return r;
}

inline bool IsHoldingData(const Register& r)
{
    return r.app == kHold && (r.array <= kStrings || r.array == kDoubles);
}

// A slave's reply (address, function, data) to a request it had to
// answer: its function, length and contents fit the request.
inline void CheckSlaveReply(const std::vector<uint8_t>& q, const uint8_t* r, uint32_t len)
{
    Expect(len >= 3 && len <= 3 + 255, "reply length");
    Expect(r[0] == q[0], "reply address");
    const uint8_t fn = q[1];
    const bool served = fn == kMbReadCoils || fn == kMbReadInputs || fn == kMbReadHolding ||
                        fn == kMbReadInputRegisters || fn == kMbWriteCoil || fn == kMbWriteRegister ||
                        fn == kMbWriteCoils || fn == kMbWriteRegisters;
    if (r[1] == static_cast<uint8_t>(fn | kMbExceptionBit) && len == 3) {
        Expect(r[2] >= kMbExIllegalFunction && r[2] <= kMbExIllegalValue, "exception code");
        if (!served)
            Expect(r[2] == kMbExIllegalFunction || r[2] == kMbExIllegalAddress, "exception of an unknown function");
        return;
    }
    Expect(served && r[1] == fn, "reply function");
    switch (fn) {
    case kMbReadCoils:
    case kMbReadInputs:
    case kMbReadHolding:
    case kMbReadInputRegisters:
        Expect(q.size() == 6, "read of another length answered");
        Expect(r[2] == len - 3, "byte count of a read reply");
        break;
    case kMbWriteCoil:
    case kMbWriteRegister:
        Expect(len == q.size() && std::memcmp(r, q.data(), len) == 0, "single write not echoed");
        break;
    default:
        Expect(len == 6 && std::memcmp(r, q.data(), 6) == 0, "multiple write reply");
        break;
    }
}

// ---- The folders and files of the root ------------------------------------------------

inline void ListTree(const std::string& path, std::set<std::string>* out)
{
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        const std::string p = path + "/" + n;
        out->insert(p);
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            ListTree(p, out);
    }
    ::closedir(d);
}

inline void RemoveHostTree(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        std::set<std::string> inner;
        ListTree(path, &inner);
        for (auto it = inner.rbegin(); it != inner.rend(); ++it) {
            struct stat s2;
            if (::lstat(it->c_str(), &s2) == 0 && S_ISDIR(s2.st_mode))
                ::rmdir(it->c_str());
            else
                ::unlink(it->c_str());
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// What the root holds now; Restore removes whatever was made since.
class RootSnapshot {
public:
    void Take()
    {
        m_paths.clear();
        ListTree(qx::fuzz::FuzzRoot(), &m_paths);
    }
    void Restore() const
    {
        std::set<std::string> now;
        ListTree(qx::fuzz::FuzzRoot(), &now);
        for (const std::string& p : now) {
            if (m_paths.count(p) != 0)
                continue;
            // Only the top of a new tree: what lies below goes with it.
            const size_t slash = p.rfind('/');
            const std::string parent = p.substr(0, slash);
            if (parent == qx::fuzz::FuzzRoot() || m_paths.count(parent) != 0)
                RemoveHostTree(p);
        }
    }

private:
    std::set<std::string> m_paths;
};

}  // namespace mbfuzz
