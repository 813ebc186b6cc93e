// What the records of an 'X' request ask for: register reads and writes by
// app.array.index, app structure blocks, the identity and time records, the
// data requests of meter runs, batch logs and alarm systems, downloads and
// the log-in record. Each operation answers 0 or a result code; the first
// failure ends the request (the records after it are not processed).
//
// Every register access made for a host goes through the dispatch as a
// host's access (RegOrigin::Host), which refuses what carries addresses of
// the process. The request structures handed to the apps that serve
// record data (QxAppRequest) are the protocol's own and go as internal
// reads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxFileRequest.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TimeUtils.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"
#include "sysApp/sysApp.h"

namespace {

constexpr uint8_t kKindRegisters = 2;
constexpr uint8_t kKindAppStruc = 4;
constexpr uint8_t kKindFileWrite = 10;
constexpr uint8_t kKindFileWrite2 = 11;
constexpr uint32_t kSingleHeadSize = sizeof(XSingleRecordHead);  // 14
constexpr uint32_t kSingleHeadBody = kSingleHeadSize - sizeof(XBlockHead);  // 10
// A record of an XPacket request is read up to this many bytes (its head
// included); the alarm-data record is the longest.
constexpr uint32_t kPacketRecordMax = 4 + 275;
// Answer records: at most this long (head included), at most 255 of them.
constexpr uint32_t kAnswerRecordMax = kXMaxRecordLength;
// Plain values taken from an app at a time (ReadRegisters).
constexpr uint32_t kRunBytes = 1024;
constexpr uint32_t kAnswerRecordsMax = 255;
// The read buffer handed to an app for a data block.
constexpr uint32_t kAppReadMax = 32768;
// A structure download hands the app this much, the rest zero, so that an
// app reading its block's size never reads past what the host sent.
constexpr uint32_t kBlockBufferSize = 65536;
constexpr uint8_t kSystemApp = 0;
constexpr uint8_t kCommsType = 3;
constexpr uint8_t kBatchLogType = 77;

constexpr uint8_t kMethodData = 5;
constexpr uint8_t kMethodSiteCode = 8;
constexpr uint8_t kMethodUnits = 200;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

Register HeadRegister(const uint8_t* rec) { return Register{rec[6], rec[7], Le16(rec + 8)}; }

std::string AddressText(const Register& r)
{
    char t[32];
    std::snprintf(t, sizeof t, " - %u.%u.%u", r.app, r.array, r.index);
    return t;
}

// Reads one record of InBuff: its head and up to max bytes in all (the rest
// is skipped). 0, 'g' (length and complement differ) or 's' (short).
uint8_t ReadRecord(SpoolBuffer& in, std::vector<uint8_t>& rec, uint32_t max, uint16_t* length)
{
    uint8_t head[sizeof(XBlockHead)];
    if (in.Read(head, sizeof head) != sizeof head)
        return XResultSpool;
    if (!ParseRecordHead(head, sizeof head, length))
        return XResultRecordLength;
    const uint32_t total = sizeof head + *length;
    const uint32_t take = std::min(total, max);
    rec.assign(take, 0);
    std::memcpy(rec.data(), head, sizeof head);
    const uint32_t body = take - sizeof head;
    if (in.Read(rec.data() + sizeof head, body) != body)
        return XResultSpool;
    if (take < total && !in.Seek(in.Tell() + (total - take)))
        return XResultSpool;
    return 0;
}

// Reads an app's request register with a QxAppRequest at the start of buf;
// the bytes the app answered (0 refused).
int AppRequestRead(uint8_t slot, uint8_t array, uint16_t index, const QxAppRequest& request, uint8_t* buf,
                   uint32_t capacity)
{
    std::memset(buf, 0, capacity);
    std::memcpy(buf, &request, sizeof request);
    return AppRegisterGet(slot, array, index, buf, capacity, RegOrigin::Internal);
}

bool SlotLive(uint8_t slot) { return slot < GetAppCount() && GetApp(slot) != nullptr; }

}  // namespace

// ---- Rights and the security log ----------------------------------------------------

bool CqxProtocol::UserModeActive()
{
    const uint8_t mode = RequestSecurityMode();
    if (mode == 1)
        return true;
    if (mode == 2) {
        CsysApp* sys = GetSysApp();
        return sys != nullptr && sys->ReadSecuritySwitch() != 0;
    }
    return false;
}

bool CqxProtocol::AllowApp(uint8_t app, uint16_t level)
{
    return !UserModeActive() || (m_security && m_security->CheckAppAccess(app, level));
}

bool CqxProtocol::AllowRegister(const Register& reg, uint16_t level)
{
    return !UserModeActive() || (m_security && m_security->CheckRegisterAccess(reg, level));
}

void CqxProtocol::SecurityLog(const char* text)
{
    if (m_security)
        m_security->LogEvent(text);
}

// ---- Log-in ------------------------------------------------------------------------

uint8_t CqxProtocol::CheckLogin(const XLoginRecord* login)
{
    if (login != nullptr && m_security) {
        char user[kSecurityFieldWidth];
        char password[kSecurityFieldWidth];
        std::memcpy(user, login->user, sizeof user);
        std::memcpy(password, login->password, sizeof password);
        ScrambleSecurityBuffer(user, sizeof user);
        ScrambleSecurityBuffer(password, sizeof password);
        // The peer: the port, and over TCP the host's address, whose failed
        // log-ins count together on every port.
        char peer[96] = {};
        if (m_owner != nullptr)
            std::snprintf(peer, sizeof peer, "%.64s", m_owner->CopySettings().portName);
        std::string host;
        if (std::shared_ptr<CPort> port = GetPort(); port && port->IsNetwork())
            host = port->GetName().Narrow();
        if (!host.empty()) {
            const std::string text = std::string(peer) + "/" + host;
            m_security->SetPeer(text.c_str(), host.c_str());
        } else {
            m_security->SetPeer(peer);
        }
        const bool ok = m_security->Login(user, sizeof user, password, sizeof password);
        volatile char* v = password;
        for (size_t i = 0; i < sizeof password; ++i)
            v[i] = 0;
        return ok ? 0 : XResultLogin;
    }
    return UserModeActive() ? XResultLogin : 0;
}

// ---- XSingle reads -----------------------------------------------------------------

uint8_t CqxProtocol::ProcessRecords(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out)
{
    in.Rewind();
    m_answerRecords = 0;
    m_countAnswer = true;
    struct EndCount {
        bool& on;
        ~EndCount() { on = false; }
    } endCount{m_countAnswer};
    std::vector<uint8_t> rec;
    for (uint32_t i = 0; i < info.records; ++i) {
        uint16_t length = 0;
        uint8_t code = ReadRecord(in, rec, kSingleHeadSize, &length);
        if (code != 0)
            return code;
        if (length < kSingleHeadBody)
            return XResultSpool;
        if ((rec[4] & 1) != 0)
            info.compressAnswer = true;
        const Register r = HeadRegister(rec.data());
        switch (rec[5]) {
        case kKindRegisters:
            CommLogFormat("Register %u.%u.%u: %u", r.app, r.array, r.index, Le16(rec.data() + 10));
            code = ReadRegisters(rec.data(), out);
            break;
        case kKindAppStruc:
            CommLogFormat("AppStruc %u.%u.%u", r.app, r.array, r.index);
            code = ReadAppStructure(rec.data(), out);
            break;
        default:
            CommLogFormat("XSingle Type %u", rec[5]);
            break;
        }
        if (code != 0)
            return code;
    }
    return 0;
}

uint8_t CqxProtocol::ReadRegisters(const uint8_t* head, SpoolBuffer& out)
{
    const Register first = HeadRegister(head);
    const uint16_t count = Le16(head + 10);
    if (!AllowRegister(first, kSecurityRead))
        return XResultAccess;
    // A right to the whole app covers the range; a right to single
    // registers covers only those, so every further one is asked for.
    const bool wholeApp = AllowApp(first.app, kSecurityRead);
    // Every byte sent is written below: the head here, each value (zeroed
    // first) as it is read, the record head at the flush.
    std::vector<uint8_t>& rec = m_answerRecord;
    if (rec.size() != kAnswerRecordMax)
        rec.assign(kAnswerRecordMax, 0);
    std::memcpy(rec.data(), head, kSingleHeadSize);
    uint32_t used = kSingleHeadSize;  // bytes of the record being filled
    uint16_t held = 0;
    uint16_t start = first.index;
    // Without aliases every register is the app's own: a run of plain
    // values (the same bytes its reads give) comes under one hold of the
    // app's lock; what the app keeps no run of is read one by one.
    std::optional<PinnedApp> pinned;
    if (!AliasesOn())
        pinned.emplace(first.app);
    if (m_runValues.size() != kRunBytes)
        m_runValues.assign(kRunBytes, 0);
    uint16_t runFirst = 0;
    uint32_t runCount = 0;
    uint32_t runSize = 0;
    bool runRefused = !pinned || !*pinned;
    uint32_t ownCount = 0;
    uint32_t& records = m_countAnswer ? m_answerRecords : ownCount;
    auto flush = [&]() -> bool {
        if (records >= kAnswerRecordsMax)
            return false;
        const XBlockHead h = MakeRecordHead(static_cast<uint16_t>(used - sizeof(XBlockHead)));
        std::memcpy(rec.data(), &h, sizeof h);
        PutLe16(rec.data() + 8, start);
        PutLe16(rec.data() + 10, held);
        if (out.Write(rec.data(), used) != used)
            return false;
        ++records;
        return true;
    };
    for (uint32_t k = 0; k < count; ++k) {
        const Register r{first.app, first.array, static_cast<uint16_t>(first.index + k)};
        if (k != 0 && !wholeApp && !AllowRegister(r, kSecurityRead))
            return XResultAccess;
        const uint8_t* plain = nullptr;
        if (!runRefused && !(runCount != 0 && r.index >= runFirst && static_cast<uint32_t>(r.index - runFirst) < runCount)) {
            int type = 0;
            uint32_t sz = 0;
            const int n = (*pinned)->RegisterRun(r.array, r.index, static_cast<uint16_t>(count - k), &type, &sz,
                                                  m_runValues.data(), kRunBytes);
            runFirst = r.index;
            runCount = n > 0 ? static_cast<uint32_t>(n) : 0;
            runSize = sz;
            runRefused = n <= 0 || !HostMayRead(type);
        }
        if (!runRefused)
            plain = &m_runValues[static_cast<size_t>(r.index - runFirst) * runSize];
        int size = plain != nullptr ? static_cast<int>(runSize) : AliasRegisterSize(r);
        if (size < 0)
            size = 0;
        if (static_cast<uint32_t>(size) > kAnswerRecordMax - kSingleHeadSize)
            return XResultSpool;
        if (used + static_cast<uint32_t>(size) > kAnswerRecordMax) {
            // This record is full: it goes out with what it holds.
            if (!flush())
                return XResultSpool;
            used = kSingleHeadSize;
            held = 0;
            start = r.index;
        }
        uint8_t* value = rec.data() + used;
        std::memset(value, 0, static_cast<size_t>(size));
        if (plain != nullptr)
            std::memcpy(value, plain, static_cast<size_t>(size));
        else if (size > 0 && AliasRegisterGet(r, value, static_cast<uint32_t>(size)) <= 0)
            std::memset(value, 0, static_cast<size_t>(size));
        used += static_cast<uint32_t>(size);
        ++held;
    }
    return flush() ? 0 : XResultSpool;
}

uint8_t CqxProtocol::ReadAppStructure(const uint8_t* head, SpoolBuffer& out)
{
    const Register r = HeadRegister(head);
    if (!AllowApp(r.app, kSecurityRead))
        return XResultAccess;
    std::vector<uint8_t> block(kBlockBufferSize, 0);
    const int n = AppRegisterGetBlock(r.app, r.array, r.index, block.data());
    if (n <= 0)
        return XResultNotFound;
    if (static_cast<uint32_t>(n) > kAnswerRecordMax - kSingleHeadSize ||
        (m_countAnswer && m_answerRecords >= kAnswerRecordsMax))
        return XResultSpool;
    if (m_countAnswer)
        ++m_answerRecords;
    std::vector<uint8_t> rec(kSingleHeadSize + static_cast<uint32_t>(n));
    std::memcpy(rec.data(), head, kSingleHeadSize);
    const XBlockHead h = MakeRecordHead(static_cast<uint16_t>(n + kSingleHeadBody));
    std::memcpy(rec.data(), &h, sizeof h);
    std::memcpy(rec.data() + kSingleHeadSize, block.data(), static_cast<size_t>(n));
    return out.Write(rec.data(), static_cast<uint32_t>(rec.size())) == rec.size() ? 0 : XResultSpool;
}

// ---- XSingle writes ------------------------------------------------------------------

// One record of a write list read whole from InBuff into rec (its size:
// total). 0, 'g' or 's'.
uint8_t CqxProtocol::ReadWriteRecord(SpoolBuffer& in, std::vector<uint8_t>& rec, uint32_t* total)
{
    uint8_t head[6];
    if (in.Read(head, sizeof head) != sizeof head)
        return XResultRecordLength;
    uint16_t length = 0;
    if (!ParseRecordHead(head, sizeof head, &length))
        return XResultRecordLength;
    if (length > kXMaxRecordLength)
        return XResultSpool;
    *total = sizeof(XBlockHead) + length;
    rec.assign(std::max<uint32_t>(*total, sizeof head), 0);
    std::memcpy(rec.data(), head, sizeof head);
    if (*total > sizeof head && in.Read(rec.data() + sizeof head, *total - sizeof head) != *total - sizeof head)
        return XResultSpool;
    return 0;
}

// What the protocol itself decides of a write record, before anything is
// written: its form and the rights of every register or app it writes.
// The values are judged by their apps when they are written.
uint8_t CqxProtocol::CheckWriteRecord(const std::vector<uint8_t>& rec, uint32_t total)
{
    const uint8_t kind = rec[5];
    if (kind == kKindFileWrite || kind == kKindFileWrite2)
        return 0;  // checked as it is carried out
    if (kind != kKindRegisters && kind != kKindAppStruc)
        return XResultNoApp;
    if (kind == kKindRegisters)
        return CheckRegisterWrite(rec.data(), total);
    if (total < kSingleHeadSize)
        return XResultRecordLength;
    return AllowApp(HeadRegister(rec.data()).app, kSecurityWrite) ? 0 : XResultAccess;
}

uint8_t CqxProtocol::CheckRegisterWrite(const uint8_t* record, uint32_t length)
{
    if (length < kSingleHeadSize)
        return XResultRecordLength;
    const Register first = HeadRegister(record);
    const uint16_t count = Le16(record + 10);
    // A write of no registers, or with no bytes for each, writes nothing.
    if (count == 0 || (length - kSingleHeadSize) / count == 0)
        return first.app == kSystemApp && first.array == 3 ? XResultSystemWrite : XResultWriteFailed;
    for (uint32_t k = 0; k < count; ++k)
        if (!AllowRegister(Register{first.app, first.array, static_cast<uint16_t>(first.index + k)}, kSecurityWrite))
            return XResultAccess;
    return 0;
}

uint8_t CqxProtocol::ExecuteWriteList(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer&)
{
    // Every record is checked before any is written: a write list refused
    // for one of its records changes nothing.
    std::vector<uint8_t> rec;
    uint32_t total = 0;
    in.Rewind();
    for (uint32_t i = 0; i < info.records; ++i) {
        uint8_t code = ReadWriteRecord(in, rec, &total);
        if (code == 0)
            code = CheckWriteRecord(rec, total);
        if (code != 0)
            return code;
    }
    in.Rewind();
    for (uint32_t i = 0; i < info.records; ++i) {
        if (const uint8_t code = ReadWriteRecord(in, rec, &total); code != 0)
            return code;
        const uint8_t kind = rec[5];
        uint8_t code = 0;
        if (kind == kKindFileWrite || kind == kKindFileWrite2) {
            QxFileContext ctx = FileContext(info.control != nullptr ? info.control->ordinal : 0);
            ctx.writeLevel = info.level == AccessWrite;
            code = ExecuteFileWrite(ctx, rec.data(), total);
        } else if (kind == kKindRegisters) {
            const Register r = HeadRegister(rec.data());
            CommLogFormat("Register %u.%u.%u: %u", r.app, r.array, r.index, Le16(rec.data() + 10));
            code = WriteRegisters(rec.data(), total);
        } else if (total >= kSingleHeadSize) {  // as checked above
            const Register r = HeadRegister(rec.data());
            SecurityLog(("Structure Download" + AddressText(r)).c_str());
            std::vector<uint8_t> block(kBlockBufferSize, 0);
            std::memcpy(block.data(), rec.data() + kSingleHeadSize, total - kSingleHeadSize);
            if (AppRegisterSetBlock(r.app, r.array, r.index, block.data()) <= 0)
                code = XResultNotFound;
        }
        if (code != 0)
            return code;
        if (ShouldStop())
            return 0;  // a write replaced this protocol: nothing more is done
    }
    return 0;
}

uint8_t CqxProtocol::WriteRegisters(const uint8_t* record, uint32_t length)
{
    // The form and the rights of all of them first: a refused register
    // leaves the others unwritten too.
    if (const uint8_t code = CheckRegisterWrite(record, length); code != 0)
        return code;
    const Register first = HeadRegister(record);
    const uint16_t count = Le16(record + 10);
    const uint32_t each = (length - kSingleHeadSize) / count;
    for (uint32_t k = 0; k < count; ++k) {
        const Register r{first.app, first.array, static_cast<uint16_t>(first.index + k)};
        SecurityLog(("Register Write" + AddressText(r)).c_str());
        const int size = AliasRegisterSize(r);
        const uint32_t n = size > 0 ? std::min<uint32_t>(each, static_cast<uint32_t>(size)) : std::min(each, kRegValueMax);
        // A value is handed at its register's width (zero-filled); a record
        // register takes the bytes the host sent, whose length it judges.
        const int type = AliasRegisterType(r);
        const bool isRecord = type == RegTypeSTRUCT || type == RegTypeBinarySTRUCT;
        const uint32_t width = size > 0 && !isRecord ? static_cast<uint32_t>(size) : n;
        std::vector<uint8_t> value(std::max<uint32_t>(size > 0 ? static_cast<uint32_t>(size) : n, kRegValueMax), 0);
        std::memcpy(value.data(), record + kSingleHeadSize + k * each, n);
        if (AliasRegisterSet(r, value.data(), width) <= 0)
            return r.app == kSystemApp && r.array == 3 ? XResultSystemWrite : XResultWriteFailed;
        if (ShouldStop())
            return 0;  // the write replaced this protocol
    }
    return 0;
}

// ---- File requests -------------------------------------------------------------------

QxFileContext CqxProtocol::FileContext(uint8_t ordinal)
{
    QxFileContext ctx;
    ctx.protocol = this;
    if (m_owner != nullptr && m_owner->GetAppDir() != nullptr)
        ctx.appDir = m_owner->GetAppDir();
    ctx.ordinal = ordinal;
    ctx.allowFile = [this](const NVX_String& full, uint16_t level) {
        return !UserModeActive() || (m_security && m_security->CheckFileAccess(full, level));
    };
    ctx.securityLog = [this](const char* text) { SecurityLog(text); };
    ctx.commLog = [this](const char* text) { CommLogLine(text); };
    return ctx;
}

// ---- Identity and time -------------------------------------------------------------

uint8_t CqxProtocol::IdentityRecord(SpoolBuffer& out)
{
    uint8_t slot = GetAppCount();
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        uint8_t local = 0;
        if (GetAppType(s) == kCommsType && AppRegisterGet(s, 0, 40, &local, 1, RegOrigin::Host) == 1 && local == 1) {
            slot = s;
            break;
        }
    }
    if (slot >= GetAppCount())
        return XResultNoApp;
    auto u8 = [slot](uint8_t array, uint16_t index) {
        uint8_t v = 0;
        AppRegisterGet(slot, array, index, &v, 1, RegOrigin::Host);
        return v;
    };
    auto u16 = [slot](uint8_t array, uint16_t index) {
        uint16_t v = 0;
        AppRegisterGet(slot, array, index, &v, 2, RegOrigin::Host);
        return v;
    };
    static const uint8_t kListen[4] = {4, 2, 1, 0};
    uint8_t v[15] = {'V', 0, 0};
    v[3] = u8(0, 2);
    v[4] = u8(0, 4);
    v[5] = u8(0, 5);
    v[6] = u8(0, 3);
    const uint8_t selector = u8(0, 7);
    v[7] = selector < 4 ? kListen[selector] : 0;
    PutLe16(v + 8, u16(1, 0));
    PutLe16(v + 10, u16(1, 1));
    PutLe16(v + 12, u16(1, 2));
    v[14] = u8(0, 1);
    return out.Write(v, sizeof v) == sizeof v ? 0 : XResultSpool;
}

uint8_t CqxProtocol::TimeRecord(SpoolBuffer& out)
{
    if (!AllowApp(kSystemApp, kSecurityRead))
        return XResultAccess;
    uint8_t w[7] = {'W', 0, 0};
    const uint32_t now = GetLocalSeconds();
    std::memcpy(w + 3, &now, sizeof now);
    return out.Write(w, sizeof w) == sizeof w ? 0 : XResultSpool;
}

// ---- XPacket methods ---------------------------------------------------------------

uint8_t CqxProtocol::DispatchXPacket(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out)
{
    in.Rewind();
    const uint8_t ordinal = info.control != nullptr ? info.control->ordinal : 0;
    const uint8_t meterRun = FindMeasurementAppSlot(ordinal);
    const bool haveMeterRun = SlotLive(meterRun);
    std::vector<uint8_t> rec;
    std::vector<uint8_t> buf(kAppReadMax);
    // The summary block (operation 80) as later records adjust it.
    bool summary = false;
    uint32_t summaryAt = 0;
    uint32_t summarySize = 0;
    bool sawQ = false;
    bool sawR = false;

    auto request = [&](uint8_t argument, uint16_t count) {
        QxAppRequest q;
        q.protocol = this;
        q.record = rec.data();
        q.recordLength = static_cast<uint32_t>(rec.size());
        q.argument = argument;
        q.count = count;
        return q;
    };
    // An app's data block appended to the answer ('l' when it has none).
    auto appendRead = [&](uint8_t slot, uint8_t array, uint16_t index, const QxAppRequest& q) -> uint8_t {
        const int n = AppRequestRead(slot, array, index, q, buf.data(), kAppReadMax);
        if (n <= 0)
            return XResultNotFound;
        return out.Write(buf.data(), static_cast<uint32_t>(n)) == static_cast<uint32_t>(n) ? 0 : XResultSpool;
    };
    auto adjustSummary = [&](uint32_t offset, const uint8_t* bytes, uint32_t n) {
        if (!summary || offset + n > summarySize)
            return;
        const uint32_t at = out.Tell();
        if (out.Seek(summaryAt + offset))
            out.Write(bytes, n);
        out.Seek(at);
    };

    for (uint32_t i = 0; i < info.records; ++i) {
        uint16_t length = 0;
        uint8_t code = ReadRecord(in, rec, kPacketRecordMax, &length);
        if (code != 0)
            return code;
        if (rec.size() < sizeof(XPacketRecordHead))
            return XResultSpool;
        const uint8_t method = rec[5];
        const uint8_t operation = rec[6];
        const uint8_t argument = rec[7];
        const bool fileMethod = method == 10 || method == 11 || method == 12 || method == 14;
        if (!fileMethod)  // a file request logs its own line
            CommLogFormat("XPacket Type %u, Method %u, DSID %u", rec[4], method, operation);
        if ((rec[4] & 1) != 0)
            info.compressAnswer = true;

        switch (method) {
        case kMethodData:
            switch (operation) {
            case 86:
                code = IdentityRecord(out);
                break;
            case 87:
                code = TimeRecord(out);
                break;
            case 80: {
                if (!haveMeterRun)
                    return XResultNotFound;
                if (!AllowApp(meterRun, kSecurityRead))
                    return XResultAccess;
                const int n = AppRequestRead(meterRun, 80, 0, request(argument, 0), buf.data(), kAppReadMax);
                if (n <= 0)
                    return XResultNotFound;
                summary = true;
                summaryAt = out.Tell();
                summarySize = static_cast<uint32_t>(n);
                if (out.Write(buf.data(), summarySize) != summarySize)
                    return XResultSpool;
                break;
            }
            case 81: case 82: case 96: case 97: case 91: case 92: {
                if (!haveMeterRun)
                    return XResultNotFound;
                if (!AllowApp(meterRun, kSecurityRead))
                    return XResultAccess;
                const uint8_t array = operation == 96 ? 81 : operation == 97 ? 82 : operation;
                if (operation == 96 || operation == 97)
                    code = appendRead(meterRun, 99, array, request(argument, 0));
                if (code == 0)
                    code = appendRead(meterRun, array, 0, request(argument, 0));
                if (code == 0 && (operation == 81 || operation == 82)) {
                    uint8_t c[2] = {argument, 0};
                    adjustSummary(operation == 81 ? 81 : 83, c, 2);
                    (operation == 81 ? sawQ : sawR) = true;
                }
                break;
            }
            default:
                return XResultMethod;
            }
            break;
        case 6: case 7: case 20: {
            // Record data of the meter run: counts available in 1.9, 1.7,
            // 1.8 and 1.25, the records from 254.(operation).
            uint16_t availableIndex = 0;
            uint32_t summaryOffset = 0;
            switch (operation) {
            case 83: case 93: availableIndex = 9; summaryOffset = 103; break;
            case 84: case 94: availableIndex = 7; summaryOffset = 105; break;
            case 85: case 95: availableIndex = 8; summaryOffset = 107; break;
            case 98: case 108: availableIndex = 25; summaryOffset = 155; break;
            default: return XResultMethod;
            }
            if (!haveMeterRun)
                return XResultNotFound;
            if (!AllowApp(meterRun, kSecurityRead))
                return XResultAccess;
            if (rec.size() < 10)
                return XResultSpool;
            const uint16_t wanted = Le16(rec.data() + 7);
            const uint8_t selector = rec[9];
            // The window the meter run resolved from the record (first
            // sequence at 9, count at 7); the request itself stays as the
            // host sent it.
            std::vector<uint8_t> window = rec;
            uint16_t count = wanted;
            if (!summary) {
                std::memset(buf.data(), 0, kAppReadMax);
                std::memcpy(buf.data(), rec.data(), rec.size());
                if (AppRegisterGet(meterRun, 255, 0, buf.data(), kAppReadMax, RegOrigin::Internal) <= 0)
                    return XResultNotFound;
                std::memcpy(window.data(), buf.data(), window.size());
                count = Le16(window.data() + 7);
            }
            if (wanted != 0) {
                uint32_t available = 0;
                AppRegisterGet(meterRun, 1, availableIndex, &available, sizeof available, RegOrigin::Internal);
                if (available == 0)
                    return XResultNotFound;
                // The meter run answers the number of records it appended.
                QxAppRequest q = request(selector, count);
                q.record = window.data();
                q.recordLength = static_cast<uint32_t>(window.size());
                const int n = AppRequestRead(meterRun, 254, operation, q, buf.data(), kAppReadMax);
                if (n != count)
                    return XResultSpool;
                const uint8_t c = static_cast<uint8_t>(count);
                adjustSummary(summaryOffset, &c, 1);
            } else if (operation == 93 || operation == 94 || operation == 95 || operation == 108) {
                code = appendRead(meterRun, 99, operation, request(selector, 0));
            }
            break;
        }
        case kMethodSiteCode: {
            // A write inside a read request: it needs the level of a write.
            if (info.level != AccessWrite)
                return XResultAccess;
            if (!haveMeterRun)
                return XResultNotFound;
            if (!AllowApp(meterRun, kSecurityWrite))
                return XResultAccess;
            if (rec.size() < 14)
                return XResultSpool;
            uint8_t site[12] = {50};
            std::memcpy(site + 4, rec.data() + 6, 8);
            SecurityLog("Site Code");
            if (AppRegisterSet(meterRun, 41, 0, site, sizeof site, RegOrigin::Host) <= 0)
                return XResultWriteFailed;
            break;
        }
        case 10: case 11: case 12: case 14:
        {
            QxFileContext ctx = FileContext(ordinal);
            ctx.writeLevel = info.level == AccessWrite;
            code = ProcessFileRequest(ctx, rec.data(), static_cast<uint32_t>(rec.size()), out);
            break;
        }
        case 21: case 22: case 23: {
            if (operation < 122 || operation > 126)
                return XResultBatchLog;
            const uint8_t slot = FindAppSlot(kBatchLogType, ordinal);
            if (!SlotLive(slot))
                return XResultNotFound;
            if (!AllowApp(slot, kSecurityRead))
                return XResultAccess;
            // A download of many records goes into the answer spool as the
            // app builds it; a short answer comes back in the read's buffer.
            const uint32_t before = out.Size();
            const int n = AppRequestRead(slot, 8, 0, request(argument, 0), buf.data(), kAppReadMax);
            if (n <= 0)
                return XResultBatchLog;
            if (out.Size() == before && out.Write(buf.data(), static_cast<uint32_t>(n)) != static_cast<uint32_t>(n))
                return XResultSpool;
            break;
        }
        case 32: case 33: case 34: {
            if (rec.size() < 55 || Le16(rec.data() + 25) != 256)
                return XResultNotFound;
            const uint8_t select = rec[54];
            const uint8_t apps = CountAlarmApps();
            const uint8_t countByte = select == 255 ? apps : 1;
            if (out.Write(&countByte, 1) != 1)
                return XResultSpool;
            for (uint8_t k = 0; k < apps; ++k) {
                if (select != 255 && k != select)
                    continue;
                const uint8_t slot = FindAlarmAppSlot(k);
                if (!AllowApp(slot, kSecurityRead))
                    return XResultAccess;
                // The app appends its header and records to the answer.
                if (AppRequestRead(slot, 136, 256, request(argument, 0), buf.data(), kAppReadMax) <= 0)
                    return XResultNotFound;
            }
            if (select != 255 && select >= apps)
                return XResultNotFound;
            break;
        }
        default:
            return XResultMethod;
        }
        if (code != 0)
            return code;
    }
    if (summary) {
        const uint8_t zero[2] = {0, 0};
        if (!sawQ)
            adjustSummary(81, zero, 2);
        if (!sawR)
            adjustSummary(83, zero, 2);
    }
    return 0;
}

// ---- XPacket downloads ---------------------------------------------------------------

uint8_t CqxProtocol::ExecutePacketDownload(XRequestInfo& info, SpoolBuffer& in)
{
    in.Rewind();
    std::vector<uint8_t> data;
    std::vector<uint8_t> rec;
    uint8_t method = 0;
    uint8_t operation = 0;
    bool first = true;
    for (uint32_t i = 0; i < info.records; ++i) {
        uint16_t length = 0;
        const uint8_t code = ReadRecord(in, rec, sizeof(XBlockHead) + kXMaxRecordLength, &length);
        if (code != 0)
            return code;
        if (rec.size() < 11)
            return XResultRecordLength;
        if (first) {
            method = rec[5];
            operation = rec[7];
            first = false;
        }
        data.insert(data.end(), rec.begin() + 11, rec.end());
        if (rec[10] != 0)
            break;  // the last piece
    }
    const uint8_t meterRun = FindMeasurementAppSlot(info.control != nullptr ? info.control->ordinal : 0);
    const bool haveMeterRun = SlotLive(meterRun);
    const uint32_t n = static_cast<uint32_t>(data.size());
    data.resize(std::max<uint32_t>(n, kRegValueMax), 0);

    if (method == kMethodUnits) {
        if (operation != 144)
            return XResultOperation;
        if (!haveMeterRun)
            return XResultNoApp;
        PinnedApp app(meterRun);
        if (!app || !app->HasSelectableUnits())
            return XResultMethod;
        if (!AllowApp(meterRun, kSecurityWrite))
            return XResultAccess;
        SecurityLog("Units Download");
        return AppRegisterSet(meterRun, 26, 0, data.data(), n, RegOrigin::Host) > 0 ? 0 : XResultUnitsWrite;
    }
    if (method != kMethodData)
        return XResultMethod;

    switch (operation) {
    case 86: {
        uint8_t slot = GetAppCount();
        for (uint8_t s = 0; s < GetAppCount(); ++s) {
            uint8_t local = 0;
            if (GetAppType(s) == kCommsType && AppRegisterGet(s, 0, 40, &local, 1, RegOrigin::Host) == 1 &&
                local == 1) {
                slot = s;
                break;
            }
        }
        if (slot >= GetAppCount())
            return XResultNoApp;
        if (n != 15)
            return XResultNotFound;
        if (!AllowApp(slot, kSecurityWrite))
            return XResultAccess;
        static const uint8_t kSelector[5] = {3, 2, 1, 0, 0};
        if (data[7] > 4)
            return XResultNotFound;  // no answer delay of that length
        SecurityLog("Configuration Download - COM1:");
        const uint8_t selector = kSelector[data[7]];
        struct Step {
            uint8_t array;
            uint16_t index;
            const uint8_t* value;
            uint32_t size;
        };
        const Step steps[] = {{0, 7, &selector, 1},   {0, 2, &data[3], 1},  {0, 3, &data[6], 1},
                              {0, 4, &data[4], 1},    {0, 5, &data[5], 1},  {0, 1, &data[14], 1},
                              {1, 0, &data[8], 2},    {1, 1, &data[10], 2}, {1, 2, &data[12], 2}};
        for (const Step& s : steps)
            if (AppRegisterSet(slot, s.array, s.index, s.value, s.size, RegOrigin::Host) <= 0)
                return XResultWriteFailed;
        return 0;
    }
    case 87: {
        if (!AllowApp(kSystemApp, kSecurityWrite))
            return XResultAccess;
        if (n != 7)
            return XResultOperation;
        SecurityLog("Download - Date/Time");
        return AppRegisterSet(kSystemApp, 9, 0, data.data() + 3, 4, RegOrigin::Host) > 0 ? 0 : XResultOperation;
    }
    case 88: case 89: case 90: case 91: {
        if (!haveMeterRun)
            return XResultNoApp;
        if (!AllowApp(meterRun, kSecurityWrite))
            return XResultAccess;
        const uint8_t array = operation;
        if (operation == 88 && static_cast<int>(n) != AppRegisterGetSize(meterRun, 88, 0))
            return XResultNotFound;
        if (operation == 89 && n != 11)
            return XResultNotFound;
        static const char* kTexts[4] = {"Analysis Download", "Command Download", "Configuration Download",
                                        "File Capacity Download"};
        SecurityLog(kTexts[operation - 88]);
        int result = 0;
        if (operation == 90) {
            // The app is handed the protocol's own buffer.
            QxDownloadRequest download;
            download.length = n;
            download.bytes = data.data();
            result = AppRegisterSet(meterRun, array, 0, &download, sizeof download, RegOrigin::Internal);
        } else {
            result = AppRegisterSet(meterRun, array, 0, data.data(), n, RegOrigin::Host);
        }
        return result > 0 ? 0 : XResultNotFound;
    }
    default:
        return XResultNotFound;
    }
}
