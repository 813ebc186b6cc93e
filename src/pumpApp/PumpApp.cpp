/*
 * Runs a set of pumps as one communication app, keeping for each a configuration, runtime values,
 * device areas and an event log. Initialize sets up the protocol first, then builds the pumps from
 * their files. The protocol fetches its next request by reading a register of this app, and
 * results return through register writes; other register writes change settings or queue a write
 * to the device. Shared state is guarded by the app lock, and file images are built under it but
 * written after its release. A pump register index packs pump, group and item.
 */
#include "pumpApp/PumpApp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kPartNumber = 2105016;
constexpr uint32_t kStagedArray = 253;
constexpr uint32_t kMaxStaged = 128;

std::atomic<uint32_t (*)()> g_clock{nullptr};

// Stored register values index the state, fault, hand and mode tables directly, so their order
// must not change. Array 106 also exposes the tables entry by entry from item 10 on.
const char* const kStateText[] = {"STOP", "RUN", "STOP+Delay", "RUN+Delay"};
const char* const kFaultText[] = {"OK", "FAULT", "FAULT+delay"};
const char* const kHandText[] = {"MAN", "AUTO"};
const char* const kModeText[] = {"OFF", "MAN", "AUTO", "TEST"};
const char* const kCauseText[] = {"ok",       "Water Level", "SP",      "Current",  "Flow",
                                  "Time",     "Salt Water",  "External", "Cool Down", "TOD",
                                  "Restart",  "Com Fail",    "Clear Fault", "Pump Fault"};

template <size_t N>
const char* Entry(const char* const (&table)[N], uint32_t i)
{
    return i < N ? table[i] : "???";
}

// The cause text of a log code (start causes carry bit 7).
const char* CauseOfCode(uint8_t code)
{
    // Log codes and kCauseText positions agree for 0 to 6, 8 and 10 only. Example: 0x8B loses bit
    // 7 and becomes 11, which is "TOD", while kCauseText[11] is "Com Fail".
    switch (code & 0x7F) {
    case 0: return kCauseText[0];
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 10: return kCauseText[code & 0x7F];
    case 9: return "External";
    case 11: return "TOD";
    case 12: return "Flow";
    case 13: return "Com Fail";
    case 14: return "Clear Fault";
    case 15: return "Pump Fault";
    default: return "???";
    }
}

int PutText(void* out, const RegAccess& access, const char* text)
{
    char area[65] = {};
    std::snprintf(area, sizeof area, "%s", text);
    return RegPut(out, access, area, sizeof area);
}

bool HostCode(uint8_t code)
{
    return code == ProtocolModbusHostAscii || code == ProtocolModbusHostRtu;
}

// Items per group of arrays 100-105 (group 0, group 1).
uint32_t Group0Items(uint8_t array)
{
    // GetPumpRegister and SetPumpRegister index the configuration arrays on the strength of these
    // counts alone, so a count must not exceed its array. Array 101 falls to 0: signed values
    // exist only in groups 2 and 3.
    switch (array) {
    case 100: return 31;
    case 102: return 19;
    case 103: return 16;
    case 104: return 23;
    case 105: return 13;
    default: return 0;
    }
}
uint32_t Group1Items(uint8_t array)
{
    switch (array) {
    case 100: return 33;
    case 102: return 11;
    case 103: return 52;
    case 104: return 20;
    default: return 0;
    }
}

}  // namespace

CqxBaseApp* CreatePumpApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CpumpApp(slot, rowText65, options65);
}

void CpumpApp::SetClock(uint32_t (*now)())
{
    g_clock.store(now);
}

uint32_t CpumpApp::Now() const
{
    // Loaded once, so the pointer tested is the one called even when SetClock runs in between.
    uint32_t (*c)() = g_clock.load();
    return c != nullptr ? c() : GetLocalSeconds();
}

// ---- Construction -------------------------------------------------------------------------------

CpumpApp::CpumpApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
    Construct(rowText65);
}

CpumpApp::~CpumpApp()
{
    AppLockHold lock(this);
    MbhAreaRelease(m_request.area);
    m_request.area = 0;
}

void CpumpApp::Construct(char* rowText65)
{
    m_type = kPumpAppType;
    m_version = kPumpVersion;
    AssignInstance();
    m_configFile = "\\PUMP.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("Pump", m_instance, rowText65);
    m_appRecordPath = MakeAppPath("\\pumpCfg.cfg");
    AppLockHold lock(this);
    m_request = MbhBlockSpec{};
    m_inherited = MbhBlockSpec{};
    // Template that CreateProtocol hands to each protocol object. Its trigger register points at
    // this app's request array, which RegisterGet answers with the next block to send. It must be
    // complete before the first SetProtocol.
    m_inherited.request.kind = kMrbKind;
    m_inherited.request.version = kMrbVersion;
    m_inherited.request.function = kMbFromPointer;
    MrbSetTriggerRegister(&m_inherited.request, Register{m_appNo, kPumpRequestArray, 0});
}

// Order matters: the protocol is chosen first, then the app record supplies the log length and
// pump count that BuildPumps and LoadLog need, and the base initialization comes last, when the
// pumps exist. What was read or defaulted is written back before that.
void CpumpApp::Initialize()
{
    uint8_t code = ProtocolModbusHostRtu;
    if (!ReadCommConfig()) {
        {
            AppLockHold lock(this);
            CommSettings& s = Settings();
            std::memset(&s, 0, sizeof s);
            std::snprintf(s.portName, sizeof s.portName, "None");
            s.interfaceMode = 1;
            s.stopBits = 1;
            s.baudCode = 3;
            s.dataBits = 8;
            s.parity = 0;
            s.timeoutMs = 50;
            s.priority = 27;
            s.option = 33;
            s.protocol = ProtocolNone;
            m_hostFormat = kDefaultHostFormat;
        }
        SetProtocol(code, OSAL_INVALID_FILE);
        SetFreshProtocolDefaults(10, kDefaultHostFormat);
    }
    {
        AppLockHold lock(this);
        Settings().constant4 = 4;
        Settings().constant9 = 9;
        if (Settings().priority > 29)
            Settings().priority = 27;
    }
    ReadAppRecord();
    uint32_t count = 1;
    {
        AppLockHold lock(this);
        // A log length of 0 becomes 25 and a pump count of 0 becomes 1, before BuildPumps sizes
        // anything by them.
        m_app.logEntries = m_app.logEntries == 0 ? 25 : m_app.logEntries;
        count = std::max<uint32_t>(m_app.pumps, 1);
    }
    BuildPumps(count);
    {
        AppLockHold lock(this);
        m_configChanged = 1;
    }
    WriteConfig();
    CcommApp::Initialize();
}

// False sends Initialize to the built-in defaults; a file shorter than 3 bytes plus the settings
// block counts as unreadable. SetProtocol has to run before the file is closed, since
// CreateProtocol passes it to LoadConfig.
bool CpumpApp::ReadCommConfig()
{
    OSAL_FILE f = OpenAppConfigFile();
    if (!FileHandleValid(f))
        return false;
    if (FileGetSize(f) < static_cast<int64_t>(3 + sizeof(CommSettings))) {
        FileClose(f);
        return false;
    }
    uint8_t code = 0;
    {
        AppLockHold lock(this);
        code = Settings().protocol;
        Settings().protocol = ProtocolNone;  // rebuilt with its own settings
    }
    SetProtocol(code, f);
    FileClose(f);
    return true;
}

// ---- Protocol -----------------------------------------------------------------------------------

CProtocol* CpumpApp::CreateProtocol(uint8_t code, OSAL_FILE configFile)
{
    // The lock covers only the copy of the spec, so the constructors run on a private one. Codes
    // other than the TCP client and the two serial hosts give null, which means no protocol.
    MbhBlockSpec spec{};
    {
        AppLockHold lock(this);
        spec = m_inherited;
    }
    CmbhProtocol* p = nullptr;
    if (code == ProtocolModbusTcpClient)
        p = new CmbClientProtocol(this, &spec);
    else if (HostCode(code))
        p = new CmbhProtocol(this, &spec);
    if (p != nullptr && FileHandleValid(configFile))
        p->LoadConfig(configFile);
    return p;
}

// Asking for the code already in use only starts the existing object; another code builds a new
// one. Example: RTU to RTU calls Start, while RTU to ASCII rebuilds and carries over the RTS
// delays, register format and retries. Settings loaded from a file win over carried ones. Unknown
// codes become RTU host.
bool CpumpApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    if (code != ProtocolModbusTcpClient && code != ProtocolNone && !HostCode(code))
        code = ProtocolModbusHostRtu;
    std::shared_ptr<CProtocol> old = GetProtocol();
    const uint8_t was = CopySettings().protocol;
    const bool sameKind = old && (code == ProtocolModbusTcpClient) == (was == ProtocolModbusTcpClient) &&
                          code != ProtocolNone && was != ProtocolNone;
    if (sameKind && code == was) {
        old->Start();
        return true;
    }
    // The new object takes over the old one's settings.
    MbhConfig kept{};
    bool keep = false;
    if (auto* h = dynamic_cast<CmbhProtocol*>(old.get())) {
        kept = h->GetConfig();
        keep = true;
    }
    old.reset();
    const bool ok = CcommApp::SetProtocol(code, configFile);
    std::shared_ptr<CProtocol> now = GetProtocol();
    if (now && keep && !FileHandleValid(configFile)) {
        now->RegisterSet(1, 1, &kept.rtsOnDelayMs, RegAccess(2));
        now->RegisterSet(1, 2, &kept.rtsOffDelayMs, RegAccess(2));
        now->RegisterSet(0, 12, &kept.registerFormat, RegAccess(1));
        now->RegisterSet(0, 13, &kept.retries, RegAccess(1));
    }
    if (now) {
        const uint16_t noDelay = 0;
        // Register 1.14 is forced to 0 on each new object, even after a file load, and before
        // Start so that it runs with the value from the beginning.
        now->RegisterSet(1, 14, &noDelay, RegAccess(2));
        now->Start();
    }
    return ok;
}

int CpumpApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kPumpVersion);
}

// ---- Files --------------------------------------------------------------------------------------

std::string CpumpApp::PumpPath(const char* pattern, uint32_t pump) const
{
    // Pumps count from 0 in code and from 1 in file names, so pump 0 gets PUMP1.CFG. The pattern
    // must hold exactly one unsigned conversion.
    char name[40];
    std::snprintf(name, sizeof name, pattern, static_cast<unsigned>(pump + 1));
    return MakeAppPath(name);
}

void CpumpApp::ReadAppRecord()
{
    if (m_appRecordPath.empty() || !FileExists(m_appRecordPath.c_str()))
        return;
    uint8_t bytes[16] = {};
    const uint32_t n = FileRead(m_appRecordPath.c_str(), bytes, sizeof bytes, 0);
    AppLockHold lock(this);
    PumpAppRecord r = m_app;
    if (ParsePumpAppRecord(bytes, n, &r))
        m_app = r;
}

void CpumpApp::WriteAppRecord()
{
    std::vector<uint8_t> bytes;
    {
        AppLockHold lock(this);
        bytes = BuildPumpAppRecord(m_app);
    }
    AppLockReleased released(this);
    if (!m_appRecordPath.empty())
        FileWriteAtomic(m_appRecordPath.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The index is checked under the lock because a caller's count may be stale once BuildPumps has
// shortened the list; a pump that is gone is skipped. Both images are built in one locked step, so
// configuration and log belong to the same moment.
void CpumpApp::SavePump(uint32_t pump)
{
    std::vector<uint8_t> cfg, log;
    std::string cfgPath, logPath;
    {
        AppLockHold lock(this);
        if (pump >= m_pumps.size())
            return;
        const PumpRecord& p = m_pumps[pump];
        cfg = BuildPumpFile(p.cfg, p.cfg.b[1], p.areaA);
        log = BuildPumpLog(p.log, m_app.logEntries);
        cfgPath = PumpPath("\\PUMP%u.CFG", pump);
        logPath = PumpPath("\\PUMPLOG%u.CFG", pump);
    }
    // A caller that already holds the lock loses it during the writes, so it must not rely on
    // references into m_pumps across this call.
    AppLockReleased released(this);
    if (!cfgPath.empty())
        FileWriteAtomic(cfgPath.c_str(), cfg.data(), static_cast<uint32_t>(cfg.size()));
    if (!logPath.empty())
        FileWriteAtomic(logPath.c_str(), log.data(), static_cast<uint32_t>(log.size()));
}

void CpumpApp::WriteConfig()
{
    {
        AppLockHold lock(this);
        m_configChanged = 1;
    }
    CcommApp::WriteConfig();
    WriteAppRecord();
    uint32_t n = 0;
    {
        AppLockHold lock(this);
        // The count may change after the lock goes; SavePump ignores a pump that no longer exists.
        n = PumpCount();
    }
    for (uint32_t p = 0; p < n; ++p)
        SavePump(p);
}

// Fills a complete record for a pump without a file; BuildPumps lays the file's contents over it.
// Only the name and b[5] depend on the pump: pump 0 is "Pump 1" with b[5] = 1.
void CpumpApp::Defaults(PumpConfig& c, uint32_t pump)
{
    c = PumpConfig{};
    std::snprintf(c.name, sizeof c.name, "Pump %u", static_cast<unsigned>(pump + 1));
    c.b[5] = static_cast<uint8_t>(pump + 1);
    c.b[6] = c.b[7] = c.b[8] = 2;
    c.b[9] = 60;
    c.b[10] = 60;
    c.w[0] = 5;
    c.w[9] = 240;
    c.w[10] = 30;
    c.w[11] = 5;
    c.w[12] = 600;
    c.w[16] = 45;
    c.f[0] = 1.0f;
    c.f[1] = 150.0f;
    c.f[2] = 20.0f;
    c.f[3] = 14.7f;
    c.f[4] = c.f[7] = c.f[9] = 40.0f;
    c.f[5] = c.f[8] = c.f[10] = 20.0f;
    c.f[18] = 2.30892f;
    c.f[19] = 20.0f;
    c.f[20] = 30.0f;
}

void CpumpApp::LoadLog(uint32_t pump)
{
    const std::string path = PumpPath("\\PUMPLOG%u.CFG", pump);
    std::vector<uint8_t> bytes;
    if (!path.empty() && FileExists(path.c_str())) {
        const int64_t size = FileGetSize(path.c_str());
        // The read is limited to the longest log possible, so a damaged or oversized file cannot
        // demand a large buffer; the second resize drops what the read did not deliver.
        const uint32_t want = static_cast<uint32_t>(std::clamp<int64_t>(size, 0, 14 + 8 * (kPumpMaxLogEntries + 1)));
        bytes.resize(want);
        bytes.resize(FileRead(path.c_str(), bytes.data(), want, 0));
    }
    AppLockHold lock(this);
    if (pump >= m_pumps.size())
        return;
    PumpRecord& p = m_pumps[pump];
    // One slot more than the readable entries: 25 entries give 26 slots, of which arrays 111 and
    // 112 show the first 25.
    const uint32_t slots = m_app.logEntries + 1u;
    if (!ParsePumpLog(bytes.data(), static_cast<uint32_t>(bytes.size()), slots, &p.log))
        p.log.assign(slots, PumpLogRecord{});
    for (uint32_t i = 0; i < 5; ++i) {
        p.rt.b[22 + i] = i < p.log.size() ? p.log[i].code : 0;
        p.rt.c[24 + i] = i < p.log.size() ? p.log[i].time : 0;
    }
}

// New records are assembled from defaults and files outside the lock and moved in at one stroke.
// Nothing is copied from the old list, so values in memory that were not saved give way to the
// files. References into m_pumps are invalid afterwards.
void CpumpApp::BuildPumps(uint32_t count)
{
    count = std::max<uint32_t>(count, 1);
    std::vector<PumpRecord> pumps(count);
    for (uint32_t i = 0; i < count; ++i) {
        PumpRecord& p = pumps[i];
        Defaults(p.cfg, i);
        p.rt.b[9] = 255;
        const std::string path = PumpPath("\\PUMP%u.CFG", i);
        if (!path.empty() && FileExists(path.c_str())) {
            std::vector<uint8_t> bytes(4096);
            bytes.resize(FileRead(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), 0));
            ParsePumpFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &p.cfg, p.areaA);
        }
        if (p.cfg.f[18] == 0.0f)
            p.cfg.f[18] = 2.30892f;
    }
    {
        AppLockHold lock(this);
        // Holds back requests from the swap until the logs are loaded: RegisterGet answers the
        // request register with nothing while this is set.
        m_paused = true;
        m_pumps = std::move(pumps);
        m_app.pumps = static_cast<uint8_t>(std::min<uint32_t>(count, 255));
        m_cursor = 0;  // the cursor moves before the choice: pump 1 is served first
        for (uint32_t i = 0; i < count; ++i)
            SelectDeviceTables(i);
    }
    for (uint32_t i = 0; i < count; ++i)
        LoadLog(i);
    AppLockHold lock(this);
    m_paused = false;
}

// ---- Log --------------------------------------------------------------------------------------------

void CpumpApp::AddLogEntry(uint32_t pump, uint8_t code)
{
    if (pump >= m_pumps.size())
        return;
    PumpRecord& p = m_pumps[pump];
    if (p.log.empty())
        p.log.assign(m_app.logEntries + 1u, PumpLogRecord{});
    const uint32_t now = Now();
    // Moves the log right by one, so [A, B, C] becomes [C, A, B]; the oldest entry, now first, is
    // then overwritten by the new one and the length stays the same.
    std::rotate(p.log.rbegin(), p.log.rbegin() + 1, p.log.rend());
    p.log[0] = PumpLogRecord{code, now};
    for (uint32_t i = 0; i < 5; ++i) {
        p.rt.b[22 + i] = i < p.log.size() ? p.log[i].code : 0;
        p.rt.c[24 + i] = i < p.log.size() ? p.log[i].time : 0;
    }
    // Only plain codes 1 to 11 are counted; with bit 7 set a code is 128 or more and is left out.
    // Code 3 raises logCount[2] and stamps c[16]. Codes 10 and 11 go to c[32] and c[33], because
    // 13 + 11 would hit c[24], the newest log time.
    if (code >= 1 && code <= 11) {
        ++p.rt.logCount[code - 1];
        if (code <= 9)
            p.rt.c[13 + code] = now;
        else
            p.rt.c[22 + code] = now;  // 32, 33
    }
}

// ---- Registers --------------------------------------------------------------------------------------

int CpumpApp::GetRegCount(uint8_t array)
{
    AppLockHold lock(this);
    const uint32_t n = PumpCount();
    switch (array) {
    case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107:
    case 108: case 109: case 110: case 111: case 112:
        return static_cast<int>(1000 * n);
    case kPumpRequestArray: return 1;
    case 255: return 4;
    default: return CcommApp::GetRegCount(array);
    }
}

int CpumpApp::RegisterType(uint8_t array, uint16_t index)
{
    // Depends on the array alone, so pump and item are not checked. It must agree with
    // RegisterSize: a type added here needs its width there.
    switch (array) {
    case 100: case 108: case 111: case 255: return RegTypeUCHAR;
    case 101: return RegTypeSINT;
    case 102: case 107: case kStagedArray: return RegTypeUINT;
    case 103: case 109: case 110: case 112: return RegTypeULONG;
    case 104: return RegTypeFLOAT;
    case 105: return RegTypeREGISTER;
    case 106: return RegTypeSTRING;
    case kPumpRequestArray: return RegTypePointer;
    default: return CcommApp::RegisterType(array, index);
    }
}

int CpumpApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 108: case 111: case 255: return 1;
    case 101: case 102: case 107: case kStagedArray: return 2;
    case 103: case 104: case 105: case 109: case 110: case 112: return 4;
    case 106: return 65;
    case kPumpRequestArray: return static_cast<int>(sizeof(MbhBlockSpec));
    default: return CcommApp::RegisterSize(array, index);
    }
}

// Returns a pointer into the pump record, good only under the lock and until BuildPumps replaces
// the list. The offset depends on the device chosen by b[1], so the same item can lie elsewhere
// after a device change.
void* CpumpApp::AreaAField(uint32_t pump, uint8_t array, uint32_t item)
{
    PumpRecord& p = m_pumps[pump];
    const int off = PumpAreaAOffset(p.cfg.b[1], array, item);
    return off < 0 ? nullptr : p.areaA + off;
}

// Two tests are needed: the device must define the item, and the item must fit the array that
// backs it.
void* CpumpApp::AreaBField(uint32_t pump, uint8_t array, uint32_t item)
{
    PumpRecord& p = m_pumps[pump];
    if (!PumpAreaItemValid(p.cfg.b[1], array, 3, item))
        return nullptr;
    switch (array) {
    case 100: return item < std::size(p.b100) ? &p.b100[item] : nullptr;
    case 101: return item < std::size(p.b101) ? &p.b101[item] : nullptr;
    case 102: return item < std::size(p.b102) ? &p.b102[item] : nullptr;
    case 103: return item < std::size(p.b103) ? &p.b103[item] : nullptr;
    case 104: return item < std::size(p.b104) ? &p.b104[item] : nullptr;
    default: return nullptr;
    }
}

int CpumpApp::GetPumpRegister(uint8_t array, uint32_t pump, uint32_t group, uint32_t item, void* out,
                              const RegAccess& access)
{
    // The caller holds the lock and has checked pump. Group 0 is configuration, 1 is runtime, 2
    // and 3 are the device areas; a result of 0 means that no such register exists.
    PumpRecord& p = m_pumps[pump];
    auto put = [&](auto v) { return RegPutValue(out, access, v); };
    if (array == 106) {
        if (group == 1) {
            const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
            // Without device tables this is 0, so the test below returns before d is used again.
            // Example: blockCount 6 and firstPriority 1 give 6 + 2 - 1 = 7 slots.
            const uint32_t slots = d != nullptr ? d->blockCount + 2u - d->firstPriority : 0;
            if (item >= slots || item >= kPumpRequestSlots)
                return 0;
            char name[26] = {};
            if (item < d->slotNameCount)
                std::snprintf(name, sizeof name, "%s", d->slotNames[item]);
            return PutText(out, access, name);
        }
        if (group != 0)
            return 0;
        switch (item) {
        case 0: return PutText(out, access, p.cfg.name);
        case 1: return PutText(out, access, Entry(kStateText, p.rt.b[4]));
        case 2: return PutText(out, access, Entry(kFaultText, p.rt.b[7]));
        case 3: return PutText(out, access, Entry(kHandText, p.cfg.b[21]));
        case 4: return PutText(out, access, Entry(kModeText, p.cfg.b[2]));
        case 5: return PutText(out, access, CauseOfCode(p.rt.b[22]));
        default: break;
        }
        // These ranges must match the table lengths, since the tables are indexed directly here
        // without Entry.
        if (item >= 10 && item <= 13) return PutText(out, access, kStateText[item - 10]);
        if (item >= 20 && item <= 22) return PutText(out, access, kFaultText[item - 20]);
        if (item >= 30 && item <= 31) return PutText(out, access, kHandText[item - 30]);
        if (item >= 40 && item <= 43) return PutText(out, access, kModeText[item - 40]);
        if (item >= 50 && item <= 63) return PutText(out, access, kCauseText[item - 50]);
        return 0;
    }
    if (group == 0) {
        if (item >= Group0Items(array))
            return 0;
        switch (array) {
        case 100: return put(p.cfg.b[item]);
        case 102: return put(p.cfg.w[item]);
        case 103: return put(p.cfg.d[item]);
        case 104: return put(p.cfg.f[item]);
        case 105: return put(p.cfg.r[item]);
        default: return 0;
        }
    }
    if (group == 1) {
        if (item >= Group1Items(array))
            return 0;
        switch (array) {
        case 100: return put(item == 30 ? uint8_t(14) : p.rt.b[item]);
        case 102: return put(p.rt.logCount[item]);
        case 103: return put(p.rt.c[item]);
        case 104: return put(p.rt.m[item]);
        default: return 0;
        }
    }
    void* field = group == 2 ? AreaAField(pump, array, item) : group == 3 ? AreaBField(pump, array, item) : nullptr;
    if (field == nullptr)
        return 0;
    switch (array) {
    case 100: return put(ValueAt<uint8_t>(field));
    case 101: return put(ValueAt<int16_t>(field));
    case 102: return put(ValueAt<uint16_t>(field));
    case 103: return put(ValueAt<uint32_t>(field));
    case 104: return put(ValueAt<float>(field));
    default: return 0;
    }
}

int CpumpApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array < 100 || (array > 112 && array != kStagedArray && array != kPumpRequestArray && array != 255))
        return CcommApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this);
    auto put = [&](auto v) { return RegPutValue(out, access, v); };
    if (array == kPumpRequestArray) {
        // An in-process request: never for hosts.
        if (access.FromHost() || index != 0 || m_paused)
            return 0;
        if (!NextRequest())
            return 0;
        // The request is copied out before the saves, because SavePump gives up the lock and
        // m_request could change meanwhile. Swapping the list out first likewise lets other code
        // add to m_toSave during the writes.
        const int n = put(m_request);
        std::vector<uint32_t> due;
        due.swap(m_toSave);
        for (uint32_t pump : due)
            SavePump(pump);
        return n;
    }
    if (array == kStagedArray)
        return !access.FromHost() && index < m_staged.size() ? put(m_staged[index]) : 0;
    if (array == 255) {
        if (index == 0) return put(m_app.pumps);
        if (index == 3) return put(m_app.logEntries);
        return index < 4 ? put(uint8_t(0)) : 0;
    }
    // Example: index 2104 is pump 2 (the third) with k 104, so group 1, item 4; in array 100 that
    // is rt.b[4].
    const uint32_t pump = index / 1000;
    const uint32_t k = index % 1000;
    if (pump >= m_pumps.size())
        return 0;
    PumpRecord& p = m_pumps[pump];
    switch (array) {
    case 107: return k < kPumpRawWords ? put(p.rt.raw[k]) : 0;
    case 108: return k < 2 * kPumpRequestSlots ? put(p.rt.status[k]) : 0;
    case 109: return k < kPumpRequestSlots ? put(p.rt.goodTime[k]) : 0;
    case 110: return k < kPumpRequestSlots ? put(p.rt.goodCount[k]) : 0;
    // Both limits count: the log has one slot more than is shown, and while its length is being
    // changed the two can differ.
    case 111: return k < p.log.size() && k < m_app.logEntries ? put(p.log[k].code) : 0;
    case 112: return k < p.log.size() && k < m_app.logEntries ? put(p.log[k].time) : 0;
    default: break;
    }
    if (array == 101 && k / 100 < 2)
        return 0;
    return GetPumpRegister(array, pump, k / 100, k % 100, out, access);
}

bool CpumpApp::RegisterValue(uint32_t pump, uint8_t array, uint16_t item, double* v)
{
    uint8_t buf[8] = {};
    const int n = GetPumpRegister(array, pump, item / 100, item % 100, buf, RegAccess(sizeof buf));
    if (n <= 0)
        return false;
    switch (array) {
    case 100: *v = buf[0]; return true;
    case 101: *v = ValueAt<int16_t>(buf); return true;
    case 102: *v = ValueAt<uint16_t>(buf); return true;
    case 103: *v = ValueAt<uint32_t>(buf); return true;
    case 104: *v = ValueAt<float>(buf); return true;
    default: return false;
    }
}

// The caller offers the value in three forms and the array picks one, cut to its width: u 300 into
// array 100 stores 44. It is marked as coming from the device, so it is neither queued back to it
// nor scheduled for saving.
void CpumpApp::StoreDecoded(uint32_t pump, uint8_t array, uint16_t item, uint32_t u, int32_t s, float f)
{
    bool save = false;
    uint8_t buf[4] = {};
    switch (array) {
    case 100: buf[0] = static_cast<uint8_t>(u); break;
    case 101: { const int16_t v = static_cast<int16_t>(s); std::memcpy(buf, &v, 2); break; }
    case 102: { const uint16_t v = static_cast<uint16_t>(u); std::memcpy(buf, &v, 2); break; }
    case 103: std::memcpy(buf, &u, 4); break;
    case 104: std::memcpy(buf, &f, 4); break;
    default: return;
    }
    SetPumpRegister(array, pump, item / 100, item % 100, buf, RegAccess(sizeof buf), true, &save);
}

int CpumpApp::SetPumpRegister(uint8_t array, uint32_t pump, uint32_t group, uint32_t item, const void* in,
                              const RegAccess& access, bool fromDevice, bool* save)
{
    PumpRecord& p = m_pumps[pump];
    const uint16_t target = static_cast<uint16_t>(group * 100 + item);
    // These readers widen a short input with zeros instead of reading past it, so one byte may set
    // a 32-bit register. In array 101 a single byte 0xFF therefore becomes 255, not -1. Floats
    // cannot be widened, so their size is tested before use.
    auto u8 = [&] { return ValueAt<uint8_t>(in); };
    auto u16 = [&] { return access.size >= 2 ? ValueAt<uint16_t>(in) : static_cast<uint16_t>(u8()); };
    auto u32 = [&] { return access.size >= 4 ? ValueAt<uint32_t>(in) : static_cast<uint32_t>(u16()); };
    auto f32 = [&] { return ValueAt<float>(in); };
    double value = 0.0;
    int taken = 0;
    if (group == 0 || group == 1) {
        const uint32_t items = group == 0 ? Group0Items(array) : Group1Items(array);
        if (item >= items || array == 101)
            return 0;
        switch (array) {
        case 100: {
            const uint8_t v = u8();
            (group == 0 ? p.cfg.b[item] : p.rt.b[item]) = v;
            value = v;
            taken = 1;
            break;
        }
        case 102: {
            const uint16_t v = u16();
            (group == 0 ? p.cfg.w[item] : p.rt.logCount[item]) = v;
            value = v;
            taken = 2;
            break;
        }
        case 103: {
            const uint32_t v = u32();
            (group == 0 ? p.cfg.d[item] : p.rt.c[item]) = v;
            value = v;
            taken = 4;
            break;
        }
        case 104: {
            if (access.size < 4)
                return 0;
            const float v = f32();
            (group == 0 ? p.cfg.f[item] : p.rt.m[item]) = v;
            value = v;
            taken = 4;
            break;
        }
        default: return 0;
        }
        // Device values end here: queueing them would write back to the device what was just read
        // from it.
        if (fromDevice)
            return taken;
        if (group == 0) {
            // b[1] selects the device tables, so they must follow at once; areas A and B are
            // resolved through it on the next access.
            if (array == 100 && item == 1) {
                m_paused = true;
                SelectDeviceTables(pump);
                m_paused = false;
            }
            *save = true;
        }
        // The result is ignored because the local value is already stored; for the device areas
        // below, the queue decides whether the write counts.
        QueueDeviceWrite(pump, array, target, value);
        return taken;
    }
    void* field = group == 2 ? AreaAField(pump, array, item) : group == 3 ? AreaBField(pump, array, item) : nullptr;
    if (field == nullptr)
        return 0;
    const uint32_t width = array == 100 ? 1 : (array == 101 || array == 102) ? 2 : 4;
    if (fromDevice) {
        std::memcpy(field, in, width);
        return static_cast<int>(width);
    }
    switch (array) {
    case 100: value = u8(); break;
    case 101: value = static_cast<int16_t>(u16()); break;
    case 102: value = u16(); break;
    case 103: value = u32(); break;
    case 104: if (access.size < 4) return 0; value = f32(); break;
    default: return 0;
    }
    // Device areas change when the device is read back.
    return QueueDeviceWrite(pump, array, target, value) > 0 ? static_cast<int>(width) : 0;
}

int CpumpApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array < 100 || (array > 112 && array != 255 && array != kStagedArray && array != kPumpRequestArray)) {
        const int n = CcommApp::RegisterSet(array, index, in, access);
        // A successful write to an inherited array saves everything, pump files included, except
        // for arrays 0, 1 and 3.
        if (n > 0 && array != 0 && array != 1 && array != 3)
            WriteConfig();
        return n;
    }
    if (in == nullptr || array == kStagedArray || array == kPumpRequestArray)
        return 0;
    if (array == 255) {
        const uint8_t v = ValueAt<uint8_t>(in);
        if (index == 0) {
            // At least one pump: the request cursor needs one.
            BuildPumps(std::max<uint8_t>(v, 1));
        } else if (index == 3) {
            {
                AppLockHold lock(this);
                // The new length must be in place before LoadLog, which sizes each log by it and
                // reads the entries again from the file.
                m_app.logEntries = v;
            }
            uint32_t n = 0;
            {
                AppLockHold lock(this);
                n = PumpCount();
            }
            for (uint32_t p = 0; p < n; ++p)
                LoadLog(p);
        } else {
            return 0;
        }
        WriteAppRecord();
        return 1;
    }
    bool save = false;
    bool writeNow = false;
    uint32_t pump = index / 1000;
    int taken = 0;
    {
        AppLockHold lock(this);
        const uint32_t k = index % 1000;
        if (pump >= m_pumps.size())
            return 0;
        PumpRecord& p = m_pumps[pump];
        switch (array) {
        case 105:
            if (k >= 13)
                return 0;
            p.cfg.r[k] = ValueAt<Register>(in);
            writeNow = true;
            taken = 4;
            break;
        case 106:
            if (k != 0)
                return 0;
            std::memset(p.cfg.name, 0, sizeof p.cfg.name);
            std::memcpy(p.cfg.name, in, std::min<uint32_t>(access.size, 64));
            writeNow = true;
            taken = static_cast<int>(std::min<uint32_t>(access.size, 65));
            break;
        case 107:
            if (k >= kPumpRawWords)
                return 0;
            p.rt.raw[k] = access.size >= 2 ? ValueAt<uint16_t>(in) : ValueAt<uint8_t>(in);
            taken = 2;
            break;
        case 108:
            if (k >= 2 * kPumpRequestSlots)
                return 0;
            // The first half reports the outcome of a request and goes through OnRequestResult;
            // the second half is plain storage.
            if (k < kPumpRequestSlots)
                OnRequestResult(pump, ValueAt<uint8_t>(in), k);
            else
                p.rt.status[k] = ValueAt<uint8_t>(in);
            taken = 1;
            break;
        case 109: case 110:
            if (k >= kPumpRequestSlots)
                return 0;
            (array == 109 ? p.rt.goodTime[k] : p.rt.goodCount[k]) = ValueAt<uint32_t>(in);
            save = true;
            taken = 4;
            break;
        case 111: case 112: return 0;
        default:
            taken = SetPumpRegister(array, pump, k / 100, k % 100, in, access, false, &save);
            break;
        }
        // Set afresh by each change that needs saving; a w[12] of 0 still gives 1.
        if (save && taken > 0)
            p.rt.saveDown = std::max<uint32_t>(p.cfg.w[12], 1);
    }
    // Names and register links are saved at once, after the lock's scope has ended, so the file
    // work does not hold up other users of the app.
    if (writeNow)
        SavePump(pump);
    return taken;
}
