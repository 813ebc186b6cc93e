// The request records a host puts into "\InBuff" inside an 'X' session,
// handled by the own protocol's record layer as the session hands them
// over: XSingle register reads and app structures, XSingle write lists,
// XPacket methods (identity 'V', time 'W', meter-run, batch-log and alarm
// data, the site code) and XPacket downloads, with the log-in record and
// the user rights of the log-in modes.
//
// The device: the System app, a Communications app, a second one that is
// the local link (register 0.40 = 1), a Holding Registers app, small
// meter-run, batch-log and alarm apps that serve the request structures
// the protocol hands them, and the protocol's own app (number 1 too,
// outside the table). A security file names
// the user "operator" (password "s3cret-pass") with read rights to the
// Holding Registers app, the meter run and the System app. Whatever an
// input wrote, the next input meets the device as it was built: after a
// register write into the System, Communications or Holding Registers app
// the table is built anew (from the data tree of the first build), the
// small apps and the clock are reset for every input.
//
// Input: byte 0 the operation (bits 0-2: XSingle read, XSingle write,
// XPacket read, XPacket record read, XPacket download), the level (bits
// 3-4), the log-in mode (bit 5), a log-in record first (bit 6); byte 1 the
// ordinal of the meter run; then records, each a u16 length and its bytes,
// stored with their head {length, complement} as the session stores them.
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "osal/osal_debug.h"
#include "osal/osal_device.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"

namespace {

constexpr uint8_t kCommSlot = 1;
constexpr uint8_t kLocalCommSlot = 2;
constexpr uint8_t kHoldSlot = 3;
constexpr uint8_t kMeterSlot = 4;

bool IsRequest(const void* out, const RegAccess& access, QxAppRequest* q)
{
    if (access.size < sizeof *q)
        return false;
    std::memcpy(q, out, sizeof *q);
    return q->marker == kQxAppRequestMarker && q->protocol != nullptr;
}

// The meter run's side of the data requests: blocks whose size follows the
// request's argument, a record window that grants what was asked for up
// to 40 records, and records appended to the protocol's answer spool.
class MeterRun : public CqxApp {
public:
    MeterRun(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 4; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (array == 1)
            return RegTypeULONG;
        if (array == 26 || array == 41 || (array >= 80 && array <= 99) || array >= 254)
            return RegTypeBinarySTRUCT;
        return CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        if (array == 1)
            return 4;
        if (array == 88)
            return 40;
        if (array == 26 || array == 41 || (array >= 80 && array <= 99) || array >= 254)
            return 65;
        return CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        auto* b = static_cast<uint8_t*>(out);
        if (array == 1 && (index == 7 || index == 8 || index == 9 || index == 25))
            return RegPutValue(out, access, static_cast<uint32_t>(index == 25 ? 0 : 100));
        QxAppRequest q;
        const bool request = IsRequest(out, access, &q);
        if (array == 255 && index == 0 && !access.FromHost() && access.size >= sizeof(QtrLocateRequest)) {
            QtrLocateRequest r;
            std::memcpy(&r, request ? q.record : out, sizeof r);
            if (request && q.recordLength < sizeof r)
                return 0;
            if (r.count > 40)
                r.count = 40;
            std::memcpy(out, &r, sizeof r);
            return sizeof r;
        }
        if (!request)
            return CqxApp::RegisterGet(array, index, out, access);
        if (array == 80 && index == 0 && access.size >= 160) {
            std::memset(b, 0xEE, 160);
            b[0] = q.argument;
            return 160;
        }
        if ((array == 81 || array == 82 || array == 91 || array == 92) && index == 0) {
            const uint32_t n = q.argument == 0 ? 0 : q.argument == 255 ? access.size : q.argument * 100u;
            if (n > access.size)
                return 0;
            std::memset(b, array, n);
            return static_cast<int>(n);
        }
        if (array == 99 && access.size >= 8) {
            const uint8_t marker[8] = {8, static_cast<uint8_t>(index), 2, 3, 4, 5, 6, 7};
            std::memcpy(b, marker, 8);
            return 8;
        }
        if (array == 254) {
            // Records of 24 bytes into the answer; an odd argument brings one too few.
            const uint32_t n = q.count - (q.count != 0 && (q.argument & 1) ? 1 : 0);
            uint8_t rec[24];
            for (uint32_t i = 0; i < n; ++i) {
                std::memset(rec, static_cast<int>(i), sizeof rec);
                if (q.protocol->AnswerSpool().Write(rec, sizeof rec) != sizeof rec)
                    return 0;
            }
            return static_cast<int>(n);
        }
        return 0;
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if ((array == 26 || array == 41 || (array >= 88 && array <= 91)) && index == 0) {
            if (array == 90) {
                if (access.size != sizeof(QxDownloadRequest) || access.FromHost())
                    return 0;
                QxDownloadRequest d;
                std::memcpy(&d, in, sizeof d);
                uint32_t sum = 0;
                for (uint32_t i = 0; i < d.length; ++i)
                    sum += d.bytes[i];
                return sum != 0 ? static_cast<int>(access.size) : 0;
            }
            return access.size != 0 ? static_cast<int>(access.size) : 0;
        }
        return CqxApp::RegisterSet(array, index, in, access);
    }
    bool HasSelectableUnits() override { return true; }
    int GetRegBlock(uint8_t array, uint16_t index, void* buffer) override
    {
        // Blocks of every size up to the largest an answer record carries, and one over.
        const uint32_t n = array == 5 ? 100u + index % 32000u : array == 6 ? 32760u : 0u;
        std::memset(buffer, 0x5A, n);
        return static_cast<int>(n);
    }
    int SetRegBlock(uint8_t array, uint16_t, const void* buffer) override
    {
        return array == 5 && static_cast<const uint8_t*>(buffer)[0] != 0 ? 1 : 0;
    }
    void WriteConfig() override {}
};

// The batch log's side of a download: its blocks go straight into the
// protocol's answer spool, the answer is the bytes appended (0: none) and
// the read's buffer carries only zeros.
class BatchLog : public CqxApp {
public:
    BatchLog(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 77; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        QxAppRequest q;
        if (array == 8 && index == 0 && IsRequest(out, access, &q)) {
            uint8_t blocks[255 * 3];
            const uint32_t n = q.argument * 3u;
            std::memset(blocks, 0x77, n);
            if (q.protocol->AnswerSpool().Write(blocks, n) != n)
                return 0;
            const uint32_t answer = std::min(n, access.size);
            std::memset(out, 0, answer);
            return static_cast<int>(answer);
        }
        return CqxApp::RegisterGet(array, index, out, access);
    }
    void WriteConfig() override {}
};

class AlarmApp : public CqxApp {
public:
    AlarmApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 8; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        QxAppRequest q;
        if (array == 136 && index == 256 && IsRequest(out, access, &q)) {
            const uint32_t n = q.argument == 1 ? 61 : 62;
            std::memset(out, 0x08, n);
            return static_cast<int>(n);
        }
        return CqxApp::RegisterGet(array, index, out, access);
    }
    void WriteConfig() override {}
};

// The local link's Communications app: the registers the identity record
// and the settings download use.
class LocalComm : public CqxApp {
public:
    LocalComm(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = 3;
        Reset();
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 0 ? RegTypeUCHAR : array == 1 ? RegTypeUINT : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 0 ? 1 : array == 1 ? 2 : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 0 && index < sizeof u8_)
            return RegPutValue(out, access, index == 40 ? static_cast<uint8_t>(1) : u8_[index]);
        if (array == 1 && index < 16)
            return RegPutValue(out, access, u16_[index]);
        return CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (array == 0 && index < sizeof u8_ && access.size >= 1) {
            std::memcpy(&u8_[index], in, 1);
            return 1;
        }
        if (array == 1 && index < 16 && access.size >= 2) {
            std::memcpy(&u16_[index], in, 2);
            return 2;
        }
        return CqxApp::RegisterSet(array, index, in, access);
    }
    void WriteConfig() override {}
    void Reset()
    {
        std::memset(u8_, 0, sizeof u8_);
        std::memset(u16_, 0, sizeof u16_);
        const uint8_t u8[8] = {0, 1, 3, 8, 0, 1, 2, 1};
        const uint16_t u16[3] = {80, 420, 40};
        std::memcpy(u8_, u8, sizeof u8);
        std::memcpy(u16_, u16, sizeof u16);
    }

private:
    uint8_t u8_[48] = {};
    uint16_t u16_[16] = {};
};

AppClassFactory g_commFactory = nullptr;

CqxBaseApp* MakeComm(uint8_t type, uint8_t slot, char* row, char* options)
{
    if (slot == kLocalCommSlot)
        return new LocalComm(slot, row, options);
    return g_commFactory(type, slot, row, options);
}

// The protocol's record layer, as its session calls it.
class RecordLayer : public CqxProtocol {
public:
    explicit RecordLayer(CcommApp* owner) : CqxProtocol(owner, DerivedProtocol{}) {}

    uint8_t Handle(uint8_t op, XRequestInfo& info)
    {
        SpoolBuffer& in = m_session.InBuff();
        SpoolBuffer& out = m_session.OutBuff();
        in.Rewind();
        switch (op) {
        case 0: return ProcessRecords(info, in, out);
        case 1: return ExecuteWriteList(info, in, out);
        case 2:
        case 3: return DispatchXPacket(info, in, out);
        default: return ExecutePacketDownload(info, in);
        }
    }
    uint8_t Login(const XLoginRecord* record) { return CheckLogin(record); }
    void Prepare(uint8_t securityMode)
    {
        m_settings.securityMode = securityMode;
        ConnectionChanged();  // no user logged in from the last input
        m_session.EmptySpools();
        wroteApps = false;
    }
    // Register writes of the records: those into the apps that keep what
    // they are given make the device differ from the one that was built.
    int AliasRegisterSet(const Register& reg, const void* in, uint32_t length) override
    {
        if (reg.app != kLocalCommSlot && reg.app != kMeterSlot)
            wroteApps = true;
        if (!systemWrites.Allowed(reg))
            return 0;
        const int n = CqxProtocol::AliasRegisterSet(reg, in, length);
        qx::fuzz::SystemAppWrites::Done(reg);
        return n;
    }
    bool wroteApps = false;
    qx::fuzz::SystemAppWrites systemWrites;
};

// The protocol's app: of its own, outside the table, so that a host that
// re-types or removes slot 1 never takes the object that runs this
// protocol away under it (on the device the protocol's thread ends first).
CcommApp* g_owner = nullptr;
std::unique_ptr<RecordLayer> g_layer;
bool g_built = false;

void WriteSecurityFile()
{
    SecurityFileContent c;
    std::memset(c.header.portOptions, kPortOptionEnabled, sizeof c.header.portOptions);
    SecurityUser u;
    u.name = "operator";
    u.password = "s3cret-pass";
    u.rights = {SecurityRight::OfApp(kHoldSlot, kSecurityWrite), SecurityRight::OfApp(kMeterSlot, kSecurityRead),
                SecurityRight::OfApp(0, kSecurityRead), SecurityRight::OfRegister(Register{kHoldSlot, 0, 3}, kSecurityRead),
                SecurityRight::OfRegister(Register{1, 0, 6}, kSecurityWrite)};
    c.users.push_back(u);
    const std::vector<uint8_t> image = BuildSecurityImage(c);
    qx::fuzz::WriteRootFile("/qxData/Shared/qxsrf.cfg", image.data(), image.size());
}

qx::fuzz::FirstBuildTree g_tree;

void StopAll()
{
    g_layer.reset();
    delete g_owner;
    g_owner = nullptr;
    qx::fuzz::StopDevice();
}

void BuildDevice()
{
    if (!g_tree.Restore()) {
        qx::fuzz::WriteAppTable({{0, "Dir =\\"},
                                 {3, "Dir = \\Comm-1"},
                                 {3, "Dir = \\Comm-2"},
                                 {10, "Dir = \\Holding"},
                                 {4, "Dir = \\Tube-1"},
                                 {77, "Dir = \\Batch-1"},
                                 {8, "Dir = \\Alarm-1"}},
                                8);
        WriteSecurityFile();
    }
    qx::fuzz::StartDevice();
    qx::fuzz::SetRegText(0, 0, 4, "QX-0000001");
    for (uint16_t i = 0; i < 10; ++i)
        AppRegisterSetFloat(kHoldSlot, 0, i, 0.5f + i);
    if (dynamic_cast<CcommApp*>(GetApp(kCommSlot)) == nullptr || GetApp(kMeterSlot) == nullptr)
        std::abort();
    // The spools of the record layer spill into its app's directory.
    qx::fuzz::WriteRootFile("/qxData/Rec-1/keep", nullptr, 0);
    qx::fuzz::DrainLogs();
    g_tree.Keep();
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// An XSingle answer is whole records, each a block the session can send.
void CheckSingleAnswer(SpoolBuffer& out)
{
    out.Rewind();
    uint32_t records = 0;
    uint8_t head[4];
    while (out.Tell() < out.Size()) {
        uint16_t length = 0;
        if (out.Read(head, 4) != 4 || !ParseRecordHead(head, 4, &length) || length + 4u > kXMaxRecordLength ||
            !out.Seek(out.Tell() + length) || ++records > 255)
            std::abort();
    }
    if (out.Tell() != out.Size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartQxProcess();
    g_commFactory = GetAppClass(3);
    RegisterAppClass(3, MakeComm);
    RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new MeterRun(slot, row, options);
    });
    RegisterAppClass(77, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new BatchLog(slot, row, options);
    });
    RegisterAppClass(8, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new AlarmApp(slot, row, options);
    });
    char row[65] = "Dir = \\Rec-1";
    char options[65] = "";
    g_owner = new CcommApp(kCommSlot, row, options, 3);
    g_layer = std::make_unique<RecordLayer>(g_owner);
    // Gone before the platform's own objects at exit (made by now).
    std::atexit(StopAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    if (!g_built) {
        BuildDevice();
        g_built = true;
    }
    const uint8_t op = static_cast<uint8_t>((data[0] & 7) % 5);
    const uint8_t levelBits = (data[0] >> 3) & 3;
    const AccessLevel level = levelBits == 0 ? AccessNone : levelBits == 1 ? AccessRead : AccessWrite;
    const bool userMode = (data[0] & 0x20) != 0;
    const bool loginFirst = (data[0] & 0x40) != 0;

    RecordLayer& layer = *g_layer;
    layer.Prepare(userMode ? 1 : 0);
    if (auto* local = dynamic_cast<LocalComm*>(GetApp(kLocalCommSlot)))
        local->Reset();
    OSAL_setLocalEpochSeconds(1700000000);
    layer.systemWrites.NewInput();

    XControlBlock control{};
    control.type = op <= 1 ? kXTypeSingle : kXTypePacket;
    control.operation = op == 0 ? kXOpRead : op == 1 ? kXOpWrite : op == 2 ? kXOpRead : op == 3 ? kXOpRecordRead
                                                                                                   : kXOpDownload;
    control.ordinal = data[1] & 3;
    RequestFrame request;
    XRequestInfo info;
    info.request = &request;
    info.level = level;
    info.control = &control;
    info.recordRequest = op == 3;

    SpoolBuffer& in = layer.Session().InBuff();
    size_t at = 2;
    bool first = true;
    while (at + 2 <= size && info.records < 255) {
        const uint32_t n = std::min<uint32_t>(Le16(data + at), static_cast<uint32_t>(size - at - 2));
        at += 2;
        if (in.Size() + 4 + n > kXMaxRequestBytes)
            break;
        const XBlockHead head = MakeRecordHead(static_cast<uint16_t>(n));
        std::vector<uint8_t> rec(4 + n);
        std::memcpy(rec.data(), &head, 4);
        std::memcpy(rec.data() + 4, data + at, n);
        at += n;
        if (first) {
            // After the first block the session asks for the log-in.
            first = false;
            XLoginRecord login;
            const bool isLogin = loginFirst && ParseLoginRecord(rec.data(), static_cast<uint32_t>(rec.size()), &login);
            const uint8_t code = layer.Login(isLogin ? &login : nullptr);
            if (code != 0) {
                qx::fuzz::DrainLogs();
                return 0;
            }
            if (isLogin)
                continue;
        }
        if (in.Write(rec.data(), static_cast<uint32_t>(rec.size())) != rec.size())
            std::abort();
        ++info.records;
    }
    const uint8_t code = layer.Handle(op, info);
    if (code == 0 && op == 0)
        CheckSingleAnswer(layer.Session().OutBuff());
    layer.Session().EmptySpools();
    qx::fuzz::DrainLogs();
    // What a write changed goes with the device: the next input meets a new one.
    if (layer.wroteApps)
        BuildDevice();
    return 0;
}
