/*
 * Reads registers of remote units into local registers, or writes local ones out, as request
 * files, a list from the app or pointer registers ask. Run takes up the port and enters PollLoop,
 * where the engine passes each record to RunRecord, which decides whether it is due. A due request
 * goes through ExecuteRequest and Attempts to Attempt, which runs ReadExchange or WriteExchange,
 * reports the result and notes the time of success or failure. m_cfgLock guards the settings, so
 * code works on copies from GetConfig. m_exchangeLock keeps the poll loop and RunOnDemand from
 * using the line at the same time.
 */
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/FilePath.h"

namespace {

constexpr const char* kConfigFile = "\\vbh.cfg";
constexpr const char* kFolderName = "\\Blocks";
constexpr uint8_t kDefaultPriority = 27;
constexpr uint8_t kAnnunciateIdle = 120;     // 'x'
constexpr uint8_t kAnnunciateSend = 126;
constexpr uint8_t kAnnunciateReceive = 92;   // '\'
// The count in a header is one byte, so no request uses more than 51 + 255 * 11 = 2856 bytes.
constexpr uint32_t kMaxFileBytes = sizeof(VbRequestHeader) + 255 * sizeof(vbRecord);
// Values of one record: what fits beside its head.
constexpr uint32_t kRecordData = kVbRecordMax - kVbRecordHead;

bool SameRegister(const Register& a, const Register& b)
{
    return a.app == b.app && a.array == b.array && a.index == b.index;
}

// The sum is cut to 16 bits, so index 65535 plus 1 gives index 0.
Register Offset(const Register& r, uint32_t k)
{
    return Register{r.app, r.array, static_cast<uint16_t>(r.index + k)};
}

// Bytes a value of the type takes where the register does not tell.
uint32_t TypeWidth(uint8_t type)
{
    switch (type) {
    case RegTypeBOOL: case RegTypeSCHAR: case RegTypeUCHAR: return 1;
    case RegTypeSINT: case RegTypeUINT: return 2;
    case RegTypeSLONG: case RegTypeULONG: case RegTypeFLOAT: case RegTypeREGISTER: return 4;
    case RegTypeSTRING: return kRegValueMax;
    case RegTypeAISTRUCT: return sizeof(AIStruct);
    case RegTypeDOUBLE: return 8;
    default: return 0;
    }
}

// The register's own size wins, capped at kRegValueMax; the type's width is used when the app
// reports no size. The result is 0 when neither is known, so callers must cope with a zero slot.
uint32_t SlotSize(const Register& r, uint8_t type)
{
    const int size = AppRegisterGetSize(r.app, r.array, r.index);
    if (size > 0)
        return std::min<uint32_t>(static_cast<uint32_t>(size), kRegValueMax);
    return TypeWidth(type);
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------

static_assert(kVbInterval == 0 && kVbIntervalRegister == 1 && kVbTriggerRegister == 2 && kVbEveryCycle == 3,
              "the trigger bytes of the request files");

// The trigger byte goes on unconverted, which is why the assertion above pins the four values.
RequestSchedule VbSchedule(const VbRequestHeader& head)
{
    return RequestFileSchedule(head.trigger, head.value);
}

CvbhProtocol::CvbhProtocol(CcommApp* owner, OSAL_FILE configFile)
    : CProtocol(owner), m_engine(this, ".xrb", kMaxFileBytes)
{
    Init(configFile, true);
}

// For use without settings or request files: records come from the app's list or through
// RunOnDemand.
CvbhProtocol::CvbhProtocol(CcommApp* owner, NoFiles) : CProtocol(owner), m_engine(this, ".xrb", kMaxFileBytes)
{
    Init(OSAL_INVALID_FILE, false);
}

CvbhProtocol::~CvbhProtocol()
{
    // The thread is stopped first, while the engine and the records it works on still exist.
    Stop(true);
    m_engine.StopWatch();
}

void CvbhProtocol::Init(OSAL_FILE configFile, bool withFiles)
{
    m_withFiles = withFiles;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        m_cfg = VbhConfig{};
        // With files, polling stays off until the settings turn it on. Without files there are no
        // settings to do so, so it starts enabled.
        m_cfg.pollEnabled = withFiles ? 0 : 1;
    }
    // Called from the constructors, so this class's own LoadConfig runs even if a derived class
    // overrides it.
    m_configLoaded = withFiles && LoadConfig(configFile);
    if (m_owner == nullptr)
        return;
    AppLockHold lock(m_owner);
    CommSettings& s = m_owner->Settings();
    // Missing settings bring in this protocol's defaults. In other cases, the form without files
    // included, a priority up to 29 is kept and a higher one replaced: 30 becomes 27.
    if (withFiles && !m_configLoaded) {
        s.priority = kDefaultPriority;
        s.option = '!';
    } else if (s.priority > 29) {
        s.priority = kDefaultPriority;
    }
}

// Returns a copy, so a caller sees one consistent set of settings while registers are being
// written. Do not call it with m_cfgLock held: the mutex is not recursive and the thread would
// block itself.
VbhConfig CvbhProtocol::GetConfig() const
{
    std::lock_guard<std::mutex> g(m_cfgLock);
    return m_cfg;
}

// Reads the app's current settings, so the answer changes once another protocol has been chosen
// there.
uint8_t CvbhProtocol::Code() const
{
    return m_owner != nullptr ? m_owner->CopySettings().protocol : static_cast<uint8_t>(ProtocolVbHost);
}

// ---- Files and folder ------------------------------------------------------------------------

bool CvbhProtocol::LoadConfig(OSAL_FILE)
{
    if (!m_withFiles)
        return false;
    VbhConfig c{};
    // Read into a local, so the settings in force stay as they are when nothing could be loaded.
    const uint32_t n = MbLoadSettings(m_owner, kConfigFile, &c, sizeof c, OSAL_INVALID_FILE, nullptr);
    if (n > 0) {
        // The bytes come from a file and the folder is later used as text, so a terminator is
        // forced.
        c.folder[sizeof c.folder - 1] = 0;
        std::lock_guard<std::mutex> g(m_cfgLock);
        m_cfg = c;
    }
    // Must stay outside the block above, because EnsureFolder takes m_cfgLock itself.
    EnsureFolder();
    // The folder may have changed with the settings, so the request files are due to be read
    // again.
    m_engine.MarkReload();
    return n > 0;
}

bool CvbhProtocol::SaveConfig(OSAL_FILE)
{
    if (!m_withFiles)
        return false;
    // Saving from a copy keeps m_cfgLock free during the file access.
    const VbhConfig c = GetConfig();
    return MbSaveSettings(m_owner, kConfigFile, &c, sizeof c);
}

void CvbhProtocol::EnsureFolder()
{
    if (m_owner == nullptr)
        return;
    // The configured folder is used if it has a name, else the app's own path with the default
    // folder name. The name settled on goes back into the settings, so register 3.0 shows it and
    // SaveConfig stores it.
    std::string folder = MbFolderName(GetConfig().folder);
    if (folder.empty())
        folder = m_owner->MakeAppPath(kFolderName);
    if (folder.empty())
        return;
    bool created = false;
    MbEnsureFolder(folder, false, &created);
    std::lock_guard<std::mutex> g(m_cfgLock);
    // Cleared first because register 3.0 and the settings file carry the whole array, not just the
    // text. The format then takes at most 64 characters, leaving room for the terminator.
    std::memset(m_cfg.folder, 0, sizeof m_cfg.folder);
    std::snprintf(m_cfg.folder, sizeof m_cfg.folder, "%.64s", folder.c_str());
}

bool CvbhProtocol::ReleaseFiles()
{
    m_engine.StopWatch();
    return true;
}

void CvbhProtocol::ReloadRequests()
{
    m_engine.Reload(MbFolderName(GetConfig().folder), m_records,
                    [](const std::string&, const std::vector<uint8_t>& bytes, VbRequestRecord& r) {
                        // Too short or not a request file: skipped.
                        if (!VbParseRequestFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &r.request))
                            return false;
                        r.valid = true;
                        // In bytes, not entries: 3 entries give 33. The largest value, 255 * 11 =
                        // 2805, fits 16 bits.
                        r.entriesSize = static_cast<uint16_t>(r.request.entries.size() * sizeof(vbRecord));
                        return true;
                    });
}

// ---- Registers -------------------------------------------------------------------------------

std::atomic<uint32_t>* CvbhProtocol::Statistic(uint16_t index)
{
    // One table serves both RegisterGet and RegisterSet, so a counter that can be read can also be
    // preset or cleared. Indexes not listed are left to the engine's cycle counters; callers must
    // check for null. The values are atomic because the poll thread changes them while other
    // threads read them.
    RequestCounters& c = m_engine.Counters();
    switch (index) {
    case 4: return &c.attempts;
    case 5: return &c.failedAttempts;
    case 7: return &m_connections;
    case 41: return &m_lastFailure;
    case 42: return &m_lastSuccess;
    case 43: return &m_linkTimeout;
    default: return c.CycleRegister(index);
    }
}

int CvbhProtocol::RegisterType(uint8_t array)
{
    switch (array) {
    case 0: return RegTypeUCHAR;
    case 1: return RegTypeUINT;
    case 2: return RegTypeULONG;
    case 3: return RegTypeSTRING;
    default: return -1;
    }
}

// Sizes must match the types RegisterType reports; 65 is 64 characters and a terminator.
int CvbhProtocol::RegisterSize(uint8_t array)
{
    switch (array) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 65;
    default: return 0;
    }
}

int CvbhProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // One copy serves the whole call, so m_cfgLock is not held while the value is converted. The
    // result is 0 for a register that does not exist.
    const VbhConfig c = GetConfig();
    switch (array) {
    case 0:
        switch (index) {
        case 7: {
            // The link counts as up when the port is ready and the last success lies more than the
            // link timeout after the last failure. With a failure at 1000 and a timeout of 60, a
            // success at 1060 still reads 0 and one at 1061 reads 1.
            const bool up = IsPortReady() && m_lastSuccess.load() > m_lastFailure.load() + m_linkTimeout.load();
            return RegPutValue(out, access, static_cast<uint8_t>(up ? 1 : 0));
        }
        case 13: return RegPutValue(out, access, c.retries);
        case 17: return RegPutValue(out, access, c.wakeups);
        case 25: return RegPutValue(out, access, c.pollEnabled);
        case 52: return RegPutValue(out, access, c.continuous);
        default: return 0;
        }
    case 1:
        switch (index) {
        case 1: return RegPutValue(out, access, c.saved1);
        case 2: return RegPutValue(out, access, c.saved2);
        default: return 0;
        }
    case 2: {
        const std::atomic<uint32_t>* v = Statistic(index);
        return v != nullptr ? RegPutValue(out, access, v->load()) : 0;
    }
    case 3:
        if (index == 0) {
            char folder[65] = {};
            std::memcpy(folder, c.folder, sizeof folder);
            return RegPut(out, access, folder, sizeof folder);
        }
        return 0;
    default:
        return 0;
    }
}

int CvbhProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&)
{
    const auto* b = static_cast<const uint8_t*>(in);
    switch (array) {
    case 0: {
        // Handled before m_cfgLock is taken, because the change takes the app's lock and may close
        // the port. This way the two locks are not nested here.
        if (index == 6)
            return SetProtocolCode(b[0]) ? 1 : 0;
        std::lock_guard<std::mutex> g(m_cfgLock);
        switch (index) {
        case 13: m_cfg.retries = b[0]; return 1;
        case 17: m_cfg.wakeups = b[0]; return 1;
        case 25: m_cfg.pollEnabled = b[0] != 0 ? 1 : 0; return 1;
        case 52: m_cfg.continuous = b[0] != 0 ? 1 : 0; return 1;
        default: return 0;
        }
    }
    case 1: {
        std::lock_guard<std::mutex> g(m_cfgLock);
        switch (index) {
        case 1: m_cfg.saved1 = ValueAt<uint16_t>(in); return 2;
        case 2: m_cfg.saved2 = ValueAt<uint16_t>(in); return 2;
        default: return 0;
        }
    }
    case 2: {
        // The same lookup as for reading; an unknown index takes nothing and returns 0.
        std::atomic<uint32_t>* v = Statistic(index);
        if (v == nullptr)
            return 0;
        v->store(ValueAt<uint32_t>(in));
        return 4;
    }
    case 3:
        if (index == 0) {
            const std::string folder = MbFolderName(static_cast<const char*>(in));
            // An empty name or one that is not a plain directory path is refused before anything
            // is created or changed.
            if (folder.empty() || !IsPlainDirPath(folder.c_str()))
                return 0;
            bool created = false;
            MbEnsureFolder(folder, false, &created);
            {
                std::lock_guard<std::mutex> g(m_cfgLock);
                std::memset(m_cfg.folder, 0, sizeof m_cfg.folder);
                std::snprintf(m_cfg.folder, sizeof m_cfg.folder, "%.64s", folder.c_str());
            }
            // Marked after the new name is stored, so the reload it causes finds the new folder.
            m_engine.MarkReload();
            return 65;
        }
        return 0;
    default:
        return 0;
    }
}

int CvbhProtocol::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kProtocolPartNumberBase + Code(), kRevision);
}

bool CvbhProtocol::SetProtocolCode(uint8_t code)
{
    // Only this protocol's own code is accepted; any other write is refused and the settings stay
    // as they are.
    if (code != ProtocolVbHost)
        return false;
    if (m_owner == nullptr)
        return true;
    bool changed = false;
    {
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        changed = s.protocol != code;
        s.protocol = code;
    }
    // Closing the port ends PollLoop, which tests for it on each pass. It happens after the app's
    // lock is released, and not at all when the code was already set.
    if (changed)
        SetPortClosed(true);
    return true;
}

bool CvbhProtocol::OpenPort(const char* name)
{
    if (IsStopRequested() || name == nullptr)
        return false;
    // The shared pointer keeps the port object alive through the call even if the protocol lets go
    // of it meanwhile.
    std::shared_ptr<CPort> port = GetPort();
    if (!port)
        return false;
    // OpenReport works on a local copy, so the caller's name stays untouched; more than 64
    // characters are cut.
    char text[65] = {};
    std::snprintf(text, sizeof text, "%s", name);
    if (!port->OpenReport(text, sizeof text))
        return false;
    return ConfigurePort();
}

void CvbhProtocol::GetStationIdText(const vbRequest& request, char out10[10])
{
    // The identifier on the wire is ten characters, filled up with blanks: "TANK1" goes out with
    // five blanks behind it. A longer target is cut at ten, and strnlen keeps the scan within
    // those ten bytes if there is no terminator.
    std::memset(out10, ' ', 10);
    const size_t n = strnlen(request.head.target, 10);
    std::memcpy(out10, request.head.target, n);
}

// ---- Poll loop --------------------------------------------------------------------------------

void CvbhProtocol::Run()
{
    // The settings may name another protocol by the time the thread starts; it then ends without
    // taking the port.
    if (Code() != ProtocolVbHost) {
        Stop(false);
        return;
    }
    const CommSettings s = m_owner->CopySettings();
    if (!TakeUpPort(s.portType, s.priority))
        return;
    SetInterfaceMode(s.interfaceMode);
    PollLoop();
}

void CvbhProtocol::ApplyReconfigure()
{
    m_connections.fetch_add(1);
    m_engine.ApplyReconfigure();
}

void CvbhProtocol::PollLoop()
{
    while (!IsPortClosed() && !ShouldStop()) {
        // Fetched anew on each pass, so a register write takes effect from the next one.
        const VbhConfig c = GetConfig();
        if (c.pollEnabled == 0) {
            // While polling is off the port is given up, so it is not held open for nothing.
            if (IsPortReady())
                ClosePort();
            SetAnnunciator(kAnnunciateIdle);
            WaitTOS(0);
            continue;
        }
        const uint32_t startMs = m_engine.BeginCycle();
        m_owner->SetActivity(true);
        // When there is no folder to read, the records already held stay in use.
        if (m_withFiles && !MbFolderName(c.folder).empty())
            ReloadRequests();
        // Done between passes, so a reconfiguration does not fall into the middle of an exchange
        // of this loop.
        if (IsReconfigureRequested())
            ApplyReconfigure();
        // The app's list for this pass, else the protocol's own.
        void* list = nullptr;
        uint32_t type = 0;
        std::vector<VbRequestRecord>* records = &m_records;
        if (m_owner->PollCycle(Code(), &list, &type) > 0 && list != nullptr) {
            // The list arrives as an untyped pointer and the type tag is what justifies the cast.
            // With any other tag the pass falls back to the protocol's own records and logs the
            // mismatch.
            if (type == protoRequestVbFrame) {
                records = static_cast<std::vector<VbRequestRecord>*>(list);
            } else {
                QX_LOCATION();
                PrintDebugString("Unexpected %d request block types returned, expected protoRequestVbFrame=%d",
                                 static_cast<int>(type), static_cast<int>(protoRequestVbFrame));
            }
        }
        // Taken once, so all records of a pass are judged against the same second.
        const uint32_t now = GetLocalSeconds();
        m_engine.Pass(*records, [&](VbRequestRecord& r) { return RunRecord(r, now); });
        EndTransaction(startMs);
        // Continuous polling, or a cycle of a second or more, goes straight into the next pass:
        // 1200 ms does not wait, 400 ms does.
        if (GetConfig().continuous != 0 || m_engine.Counters().lastCycleMs.load() >= 1000)
            continue;
        SetAnnunciator(kAnnunciateIdle);
        WaitTOS(0);
    }
}

void CvbhProtocol::EndTransaction(uint32_t startMs)
{
    // Counterpart of BeginCycle and SetActivity(true) in PollLoop; startMs must be the value
    // BeginCycle returned for the same pass.
    m_owner->SetActivity(false);
    m_engine.EndCycle(startMs);
}

bool CvbhProtocol::RunRecord(VbRequestRecord& record, uint32_t now)
{
    // Returns false for vbNOCONNECT alone; a request that is not due or fails in another way still
    // returns true, which tells the engine the pass may go on.
    const bool continuous = GetConfig().continuous != 0;
    if (record.request.head.blockKind != kVbFromPointer) {
        // A copy is changed, not the loaded record. The flags are cleared because chaining has a
        // meaning only for requests that come from a pointer register.
        vbRequest req = record.request;
        req.head.flags = 0;
        if (!continuous && !IsDue(req.head, record.state, now))
            return true;
        return ExecuteRequest(record, req) != vbNOCONNECT;
    }
    // Requests a pointer register yields, as long as each asks to chain
    // and succeeds, bounded so a register that always yields cannot hold
    // the thread.
    const Register pointer = VbTriggerRegister(record.request.head);
    for (int k = 0; k < kChainLimit && !ShouldStop(); ++k) {
        // Checked on each round, since reading the register or running a request may have changed
        // what it is.
        if (AppRegisterGetType(pointer.app, pointer.array, pointer.index) != RegTypePointer)
            return true;
        VbRequestSpec spec{};
        // Anything but a complete request description ends the chain without an error.
        if (AppRegisterGet(pointer.app, pointer.array, pointer.index, &spec, sizeof spec) != sizeof spec)
            return true;
        vbRequest req;
        req.head = spec.request;
        std::vector<uint8_t> area;
        if (spec.entries != 0 && MbhAreaRead(spec.entries, &area)) {
            // The count is held to what the area contains: a count of 10 with an area of 25 bytes
            // gives 25 / 11 = 2 entries.
            const uint32_t n = std::min<uint32_t>(req.head.count, static_cast<uint32_t>(area.size() / sizeof(vbRecord)));
            req.entries.resize(n);
            if (n != 0)
                std::memcpy(req.entries.data(), area.data(), n * sizeof(vbRecord));
        }
        // The header must agree with the entries actually copied; it becomes 0 when there is no
        // area or it cannot be read.
        req.head.count = static_cast<uint8_t>(req.entries.size());
        // Starts as success, so a request that is not due does not break the chain.
        uint8_t result = vbSUCCESS;
        // A yielded request that itself points to a register is not followed, which rules out
        // nesting.
        if (req.head.blockKind != kVbFromPointer && (continuous || IsDue(req.head, record.state, now)))
            result = ExecuteRequest(record, req);
        if (result == vbNOCONNECT)
            return false;
        if (result != vbSUCCESS || (spec.request.flags & kVbChain) == 0)
            return true;
    }
    return true;
}

bool CvbhProtocol::IsDue(const VbRequestHeader& head, const RequestState& state, uint32_t now)
{
    // A trigger the schedule cannot express comes back as Never; it is logged and the request is
    // not run. The rest is decided by the engine from the record's state.
    const RequestSchedule schedule = VbSchedule(head);
    if (schedule.trigger == RequestTrigger::Never) {
        QX_LOCATION();
        PrintDebugString("unsupported trigger type for block @%p: %d", static_cast<const void*>(&head),
                         static_cast<int>(head.trigger));
        return false;
    }
    return m_engine.IsDue(schedule, state, now);
}

// ---- Requests ---------------------------------------------------------------------------------

uint8_t CvbhProtocol::RunOnDemand(VbRequestRecord& record)
{
    // Waits until a running request has finished its attempts, then runs this one on the caller's
    // thread whether or not it is due. The mutex is recursive because Attempts locks it again.
    std::lock_guard<std::recursive_mutex> g(m_exchangeLock);
    vbRequest req = record.request;
    return ExecuteRequest(record, req);
}

uint8_t CvbhProtocol::ExecuteRequest(VbRequestRecord& record, vbRequest& request)
{
    return Attempts(record, request);
}

uint8_t CvbhProtocol::Attempts(VbRequestRecord& record, vbRequest& request)
{
    std::lock_guard<std::recursive_mutex> g(m_exchangeLock);
    if (request.head.blockKind == kVbNothing)
        return vbSUCCESS;  // nothing to do, no status
    // The first try is not a retry: 2 retries make 3 attempts. The wider type lets 255 become 256
    // instead of wrapping to 0.
    const uint32_t attempts = static_cast<uint32_t>(GetConfig().retries) + 1;
    return m_engine.Run(record.state, attempts, [&](uint32_t) { return Attempt(request); }).result;
}

RequestTry CvbhProtocol::Attempt(vbRequest& request)
{
    RequestTry t;
    switch (request.head.blockKind) {
    case kVbWrite: t.result = WriteExchange(request); break;
    case kVbRead: t.result = ReadExchange(request); break;
    default: t.result = vbINVALID; break;
    }
    t.answered = t.result == vbSUCCESS;
    // Heard is wider than answered: a refusal or a bad CRC shows that something came back, though
    // the attempt failed.
    t.heard = t.result != vbTIMEOUT;
    const uint32_t now = GetLocalSeconds();
    // Written after each attempt, so between retries the register shows the latest result, not the
    // final one. A null register means the request wants no status.
    if (!IsRegisterNull(&request.head.status))
        SetRegU8(&request.head.status, t.result);
    const char* name = VbResultName(t.result);
    TracePacket(kTraceReceived, reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(std::strlen(name)), true);
    if (t.answered) {
        m_lastSuccess.store(now);
        if (now - m_lastFailure.load() > m_linkTimeout.load())
            m_owner->CcommApp::OnRequestResult(&request, 0);
        return t;
    }
    // RTS is dropped whatever step failed, so the transmitter is not left switched on until the
    // next attempt.
    SetRts(false, 0);
    m_lastFailure.store(now);
    m_owner->OnRequestResult(&request, t.result);
    return t;
}

void CvbhProtocol::WakeUp(const vbRequest& request, uint32_t repetitions, bool sync)
{
    SetRts(true, 0);
    SetAnnunciator(kAnnunciateSend);
    char station[10];
    GetStationIdText(request, station);
    uint8_t header[sizeof(RequestHeader)];
    VbBuildHeader(station, request.head.code, header);
    // Clears leftovers of an earlier exchange, which could otherwise be taken for the answer to
    // this one.
    Purge(kPurgeRxClear);
    std::vector<uint8_t> burst;
    // Runs repetitions + 1 times, so 0 still sends one header. Each round adds the lead byte and
    // 15 header bytes: 2 repetitions give 3 * 16 = 48 bytes.
    for (uint32_t i = 0; i <= repetitions; ++i) {
        burst.push_back(kReplyLeadByte);
        burst.insert(burst.end(), header, header + sizeof header);
    }
    // The sync bytes follow the last header and open the control block; the second wake-up of a
    // write goes without them.
    if (sync)
        burst.insert(burst.end(), kXSync, kXSync + kXSyncLength);
    // Sent in one call, so the repeats are not split over several writes. The trace shows the
    // header once, not each repeat.
    Write(burst.data(), static_cast<uint32_t>(burst.size()));
    TracePacket(kTraceSent, header, sizeof header, false);
}

uint8_t CvbhProtocol::ReceiveHeader()
{
    SetAnnunciator(kAnnunciateReceive);
    // RTS goes off before listening, so the transmitter is released for the unit's answer.
    SetRts(false, 0);
    SetReadTimeout(m_owner->CopySettings().timeoutMs);
    // Bytes ahead of the lead byte are passed over. A missing lead byte and a header cut short
    // both count as a timeout.
    if (!WaitForByte(kReplyLeadByte))
        return vbTIMEOUT;
    uint8_t h[sizeof(RequestHeader)];
    if (ReadBlock(h, sizeof h) != static_cast<int>(sizeof h))
        return vbTIMEOUT;
    TracePacket(kTraceReceived, h, sizeof h, false);
    return VbHeaderCrcOk(h) ? vbSUCCESS : vbCRCERR;
}

uint8_t CvbhProtocol::ReceiveAck()
{
    // Relies on the read timeout ReceiveHeader has set, so it must be called after it.
    uint8_t b[9];
    if (ReadBlock(b, sizeof b) != static_cast<int>(sizeof b))
        return vbTIMEOUT;
    TracePacket(kTraceReceived, b, sizeof b, false);
    return VbCheckAck(b);
}

uint8_t CvbhProtocol::ReadExchange(const vbRequest& request)
{
    // Refused before anything is sent: no registers, or an answer that
    // would not fit one record.
    if (request.entries.empty())
        return vbINVALID;
    for (const vbRecord& e : request.entries) {
        if (e.count == 0)
            return vbINVALID;
        // The product is formed in 64 bits so a large count cannot wrap. With 4-byte registers
        // 8188 fit the 32754 bytes available, and 8189, needing 32756, are refused. A slot of
        // unknown size counts as one byte.
        if (static_cast<uint64_t>(e.count) * std::max<uint32_t>(SlotSize(e.destination, e.type), 1) > kRecordData)
            return vbINVALID;
    }
    WakeUp(request, GetConfig().wakeups, true);
    uint8_t control[9];
    VbBuildControlBlock(kXOpRead, static_cast<uint8_t>(request.entries.size()), control);
    Write(control, sizeof control);
    // All entry blocks go out before anything is read. The unit then answers with a header, an
    // acknowledgement and one record per entry, matched by their order.
    for (const vbRecord& e : request.entries) {
        const std::vector<uint8_t> block = VbBuildEntryBlock(e.source, e.count, nullptr, 0);
        Write(block.data(), static_cast<uint32_t>(block.size()));
    }
    uint8_t result = ReceiveHeader();
    if (result != vbSUCCESS)
        return result;
    if ((result = ReceiveAck()) != vbSUCCESS)
        return result;
    std::vector<uint8_t> record;
    for (const vbRecord& e : request.entries) {
        record.assign(kVbRecordHead, 0);
        if (ReadBlock(record.data(), kVbRecordHead) != static_cast<int>(kVbRecordHead))
            return vbTIMEOUT;
        // No remote register is wider than a register value, but for the
        // calibration record.
        const uint32_t widest = e.type == kVbCalibrationRecordType ? kVbCalibrationRecordSize : kRegValueMax;
        // The remote width is not known here, so the limit assumes the widest value possible. It
        // bounds the buffer below, whatever length the answer claims.
        const uint32_t asked = std::min<uint32_t>(static_cast<uint32_t>(e.count) * widest, kRecordData);
        uint32_t n = 0;
        if (VbCheckRecordHead(record.data(), asked, &n) != vbSUCCESS)
            return vbLENERR;
        // The head stays in front of the data because the CRC covers both.
        record.resize(kVbRecordHead + n);
        uint8_t crc[2];
        // A record without data still carries its CRC, so the second read happens in either case.
        if ((n != 0 && ReadBlock(record.data() + kVbRecordHead, n) != static_cast<int>(n)) ||
            ReadBlock(crc, 2) != 2)
            return vbTIMEOUT;
        TracePacket(kTraceReceived, record.data(), static_cast<uint32_t>(record.size()), false);
        if (!VbRecordCrcOk(record.data(), static_cast<uint32_t>(record.size()), crc))
            return vbCRCERR;
        // Values are stored record by record once their CRC holds. When a later entry fails, those
        // already stored are not taken back.
        if (!StoreBlockValues(record.data(), e, record.data() + kVbRecordHead, n) && n != 0) {
            QX_LOCATION();
            PrintDebugString("Error processing vbRecord %hhu.%hhu.%hu=>%hhu.%hhu.%hu for %d regs", e.source.app,
                             e.source.array, e.source.index, e.destination.app, e.destination.array,
                             e.destination.index, static_cast<int>(e.count));
            return vbSTOREFAIL;
        }
    }
    return vbSUCCESS;
}

uint8_t CvbhProtocol::WriteExchange(const vbRequest& request)
{
    if (request.entries.empty())
        return vbINVALID;
    // All values are read and packed before the line is used, so one unusable entry refuses the
    // whole request with nothing sent.
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t> values(kRecordData);
    for (const vbRecord& e : request.entries) {
        if (e.count == 0)
            return vbINVALID;
        const int n = LoadBlockValues(e.source, e.count, e.type, values.data(), kRecordData);
        if (n < 0)
            return vbINVALID;
        blocks.push_back(VbBuildEntryBlock(e.destination, e.count, values.data(), static_cast<uint32_t>(n)));
    }
    WakeUp(request, GetConfig().wakeups, true);
    uint8_t control[9];
    VbBuildControlBlock(kXOpWrite, static_cast<uint8_t>(request.entries.size()), control);
    Write(control, sizeof control);
    uint8_t result = ReceiveHeader();
    // The unit must accept the control block before any values are sent.
    if (result != vbSUCCESS || (result = ReceiveAck()) != vbSUCCESS)
        return result;
    // The values are a second transmission with its own single header and no sync. The unit
    // confirms it with another header and acknowledgement, and that last one decides the result.
    WakeUp(request, 0, false);
    for (const auto& b : blocks)
        Write(b.data(), static_cast<uint32_t>(b.size()));
    result = ReceiveHeader();
    if (result != vbSUCCESS)
        return result;
    return ReceiveAck();
}

int CvbhProtocol::LoadBlockValues(const Register& reg, uint16_t count, uint8_t type, uint8_t* buffer,
                                  uint32_t capacity)
{
    uint32_t used = 0;
    for (uint32_t k = 0; k < count; ++k) {
        // Values are packed without gaps, each in the slot of its own register: three 2-byte
        // registers land at offsets 0, 2 and 4 and the result is 6.
        const Register r = Offset(reg, k);
        const uint32_t slot = SlotSize(r, type);
        if (used + slot > capacity)
            return -1;
        // Zeroed for each register, so bytes the conversion does not fill go out as 0 and not as
        // remains of the previous value.
        uint8_t value[kRegValueMax + 8] = {};
        // A text register asked for as a register address holds the address as text; it is
        // converted to the four-byte form.
        if (type == RegTypeREGISTER && AppRegisterGetType(r.app, r.array, r.index) == RegTypeSTRING) {
            Register named{};
            GetRegRegisterFromText(&r, &named);
            std::memcpy(value, &named, sizeof named);
        } else {
            GetRegAs(type, value, &r);
        }
        std::memcpy(buffer + used, value, slot);
        used += slot;
    }
    return static_cast<int>(used);
}

bool CvbhProtocol::StoreBlockValues(const uint8_t head[kVbRecordHead], const vbRecord& entry, const uint8_t* data,
                                    uint32_t dataLength)
{
    // The record must name the register and count that were asked for, or values meant for another
    // entry could end up in this one's destination.
    if (VbRecordCount(head) != entry.count || !SameRegister(VbRecordRegister(head), entry.source))
        return false;
    if (entry.count == 0)
        return false;
    if (entry.type == RegTypeBOOL)
        return true;
    // Only what a host could write: no address of the process comes from
    // another unit.
    if (entry.type == RegTypePointer)
        return false;
    // The width is derived from the answer: 40 bytes for 10 registers give 4 each. A remainder is
    // ignored, so 42 bytes also give 4.
    const uint32_t each = dataLength / entry.count;
    const uint32_t width = TypeWidth(entry.type);
    // Types without a known width are refused, as are values shorter than their type, which would
    // be read past their end. Texts may be shorter.
    if (width == 0 || (entry.type != RegTypeSTRING && each < width))
        return false;
    for (uint32_t k = 0; k < entry.count; ++k) {
        const Register r = Offset(entry.destination, k);
        // Tested for each destination just before its write, since a range can run into a register
        // of another type. Earlier registers of the range keep their new values when a later one
        // is refused.
        if (r.array == kProtocolHookArray || AppRegisterGetType(r.app, r.array, r.index) == RegTypePointer)
            return false;
        uint8_t value[kRegValueMax + 8] = {};
        // A fixed-width value takes just its own bytes even if the unit sent wider slots; a text
        // takes up to kRegTextMax. The rest of the buffer stays zero.
        std::memcpy(value, data + k * each, std::min<uint32_t>(each, entry.type == RegTypeSTRING ? kRegTextMax : width));
        // A text that could not be set does not stop the range; any other type does.
        if (SetRegAs(entry.type, value, &r) <= 0 && entry.type != RegTypeSTRING)
            return false;
    }
    return true;
}
