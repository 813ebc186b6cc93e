/*
 * Polls Modbus slaves from a list of request blocks, read from files in a folder or handed over in
 * memory. Each pass of PollLoop takes the blocks through RunRecord, IsDue and Execute; Execute
 * splits a request too large for one frame, ExecutePiece builds the frame and stores the answer,
 * and Transact sends it with retries. Sending, receiving, scheduling and cycle steps are virtual,
 * so another transport can reuse the loop. The protocol's settings are guarded by m_cfgLock and
 * read as a copy, those shared with the app are changed under AppLockHold, and the last traffic
 * has a lock of its own.
 */
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "qxCommon/RegisterTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"

namespace {

constexpr const char* kConfigFile = "\\Mbh.cfg";
constexpr uint8_t kDefaultPriority = 27;
constexpr uint16_t kDefaultPollDelayMs = 100;
constexpr uint32_t kMinConfigBytes = 72;
constexpr uint8_t kAnnunciateAscii = 77;   // 'M'
constexpr uint8_t kAnnunciateOther = 109;  // 'm'
constexpr uint8_t kAnnunciateSend = 126;
constexpr uint8_t kAnnunciateReceive = 127;
// The largest block file: the header and a reference area of 65535
// bytes. One byte more is read, to tell a larger file (refused).
constexpr uint32_t kMaxBlockFileBytes = sizeof(MrbHeader) + 0xFFFF;
// Requests one pointer register may chain in one cycle.
constexpr int kChainLimit = 256;
constexpr uint32_t kSleepSliceMs = 50;

// Case is ignored, so "Data" and "DATA" count as one folder and a change of case alone moves
// nothing.
bool SameFolder(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------

CmbhProtocol::CmbhProtocol(CcommApp* owner, OSAL_FILE configFile)
    : CProtocol(owner), m_engine(this, ".MRB", kMaxBlockFileBytes + 1)
{
    Init(configFile, true);
}

CmbhProtocol::CmbhProtocol(CcommApp* owner, const MbhBlockSpec* spec)
    : CProtocol(owner, nullptr), m_engine(this, ".MRB", kMaxBlockFileBytes + 1)
{
    // No file is read and no folder is set, so the single block added below is what the loop
    // polls. Its start is used as given, whereas LoadBlockFile adds 1 to the start from a file.
    Init(OSAL_INVALID_FILE, false);
    if (spec != nullptr) {
        MbhBlock b;
        b.valid = true;
        b.name = kMbhInheritName;
        b.areaSize = sizeof(MbhBlockSpec);
        b.request = spec->request;
        // Only the handle is kept; RunRecord reads the area through it before each run and writes
        // it back afterwards.
        b.areaHandle = spec->area;
        m_blocks.push_back(std::move(b));
    }
}

CmbhProtocol::~CmbhProtocol()
{
    // The loop ends before the watch does, since a running cycle still reloads its blocks through
    // the engine.
    Stop(true);
    m_engine.StopWatch();
}

void CmbhProtocol::Init(OSAL_FILE configFile, bool withFile)
{
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        m_cfg = MbhConfig{};
        m_cfg.pollDelayMs = kDefaultPollDelayMs;
    }
    m_pollEnabled.store(1);
    // Marked so that the first cycle reads the block folder without waiting for a change in it.
    m_engine.MarkReload();
    // Silence after every attempt: the line's settings are applied once
    // more before the next request.
    m_engine.SetSilenceReconfigures(true);
    m_configLoaded = withFile && LoadConfig(configFile);
    if (m_owner == nullptr)
        return;
    // Copied out under the lock, so that SetReadTimeout is called after the owner's lock is
    // released.
    uint32_t timeout = 0;
    {
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        if (withFile && !m_configLoaded) {
            s.priority = kDefaultPriority;
            s.option = '!';
        } else if (s.priority >= 30) {
            s.priority = kDefaultPriority;
        }
        timeout = s.timeoutMs;
    }
    SetReadTimeout(timeout);
}

MbhConfig CmbhProtocol::GetConfig() const
{
    std::lock_guard<std::mutex> g(m_cfgLock);
    return m_cfg;
}

uint8_t CmbhProtocol::ProtocolCode() const
{
    // Without an owner there are no settings to ask, and RTU is assumed.
    return m_owner != nullptr ? m_owner->CopySettings().protocol : static_cast<uint8_t>(ProtocolModbusHostRtu);
}

bool CmbhProtocol::IsAscii() const
{
    return ProtocolCode() == ProtocolModbusHostAscii;
}

// ---- Files and folder ----------------------------------------------------------------------

bool CmbhProtocol::LoadConfig(OSAL_FILE file)
{
    MbhConfig c{};
    c.pollDelayMs = kDefaultPollDelayMs;
    bool oldLayout = false;
    const uint32_t n = MbLoadSettings(m_owner, kConfigFile, &c, sizeof c, file, &oldLayout);
    // In the present layout 71 bytes are refused and 72 accepted; in the old layout any bytes at
    // all will do. On refusal m_cfg keeps the defaults from Init.
    const bool ok = oldLayout ? n > 0 : n >= kMinConfigBytes;
    if (ok) {
        // An old-layout file runs without a poll delay, not with the 100 ms default set above.
        if (oldLayout)
            c.pollDelayMs = 0;
        c.folder[sizeof c.folder - 1] = 0;
        std::lock_guard<std::mutex> g(m_cfgLock);
        m_cfg = c;
    }
    // Called on failure too, so that a folder is still chosen. It takes m_cfgLock itself, and that
    // mutex is not recursive, so the guard above has to be out of scope by now.
    EnsureFolder();
    return ok;
}

bool CmbhProtocol::SaveConfig(OSAL_FILE)
{
    const MbhConfig c = GetConfig();
    return MbSaveSettings(m_owner, kConfigFile, &c, sizeof c);
}

void CmbhProtocol::EnsureFolder()
{
    // An empty name falls back to the app's default folder; when that is empty as well, nothing is
    // created and the setting stays as it is.
    std::string folder = MbFolderName(GetConfig().folder);
    const std::string fallback = MbDefaultFolder(m_owner);
    if (folder.empty())
        folder = fallback;
    if (folder.empty())
        return;
    bool created = false;
    MbEnsureFolder(folder, true, &created);
    std::lock_guard<std::mutex> g(m_cfgLock);
    // The whole field is zeroed first, so no tail of a longer name gets into the saved file or
    // into register 3.0.
    std::memset(m_cfg.folder, 0, sizeof m_cfg.folder);
    std::snprintf(m_cfg.folder, sizeof m_cfg.folder, "%.64s", folder.c_str());
    // Ownership decides whether SetFolder and ReleaseFiles may delete the folder: it holds for one
    // just created here or for the default one, not for a folder that was already there.
    m_folderOwned = created || SameFolder(folder, fallback);
}

void CmbhProtocol::SetFolder(const std::string& folder)
{
    const std::string old = MbFolderName(GetConfig().folder);
    // Naming the present folder again returns here, before anything is deleted or marked for
    // reload.
    if (SameFolder(old, folder))
        return;
    bool owned = false;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        owned = m_folderOwned;
    }
    // A host names the folder: only one the protocol made below its own
    // app directory is ever deleted.
    if (!old.empty() && DirExists(old.c_str()) && owned && MbFolderInAppDir(m_owner, old))
        DirDelete(old.c_str());
    bool created = false;
    MbEnsureFolder(folder, true, &created);
    std::lock_guard<std::mutex> g(m_cfgLock);
    std::memset(m_cfg.folder, 0, sizeof m_cfg.folder);
    std::snprintf(m_cfg.folder, sizeof m_cfg.folder, "%.64s", folder.c_str());
    m_folderOwned = created || SameFolder(folder, MbDefaultFolder(m_owner));
    // Marked once the new name is in place; marked earlier, a cycle in between could use up the
    // mark on the old folder.
    m_engine.MarkReload();
}

bool CmbhProtocol::ReleaseFiles()
{
    // The watch ends before the folder it looks at is deleted.
    m_engine.StopWatch();
    std::string folder;
    bool owned = false;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        folder = MbFolderName(m_cfg.folder);
        owned = m_folderOwned;
        // Name and ownership are given up together under the lock, so a second call finds nothing
        // owned and returns false.
        std::memset(m_cfg.folder, 0, sizeof m_cfg.folder);
        m_folderOwned = false;
    }
    if (folder.empty() || !owned || !MbFolderInAppDir(m_owner, folder) || !DirExists(folder.c_str()))
        return false;
    return DirDelete(folder.c_str());
}

// ---- Registers ----------------------------------------------------------------------------

int CmbhProtocol::RegisterType(uint8_t array)
{
    switch (array) {
    case 0: return RegTypeUCHAR;
    case 1: return RegTypeUINT;
    case 2: return RegTypeULONG;
    case 3: return RegTypeSTRING;
    default: return -1;
    }
}

int CmbhProtocol::RegisterSize(uint8_t array)
{
    switch (array) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 65;
    default: return 0;
    }
}

int CmbhProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // One copy serves the whole call, so the lock is not held while the value is put out.
    const MbhConfig c = GetConfig();
    switch (array) {
    case 0:
        switch (index) {
        case 12: return RegPutValue(out, access, c.registerFormat);
        case 13: return RegPutValue(out, access, c.retries);
        case 17: return RegPutValue(out, access, c.trailingFF);
        case 25: return RegPutValue(out, access, m_pollEnabled.load());
        default: return 0;
        }
    case 1:
        switch (index) {
        case 1: return RegPutValue(out, access, c.rtsOnDelayMs);
        case 2: return RegPutValue(out, access, c.rtsOffDelayMs);
        case 14: return RegPutValue(out, access, c.pollDelayMs);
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

// Returns the number of bytes taken, or 0 for a register that is unknown, read only or given a
// value it refuses.
int CmbhProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&)
{
    const auto* b = static_cast<const uint8_t*>(in);
    switch (array) {
    case 0: {
        // 0.6 and 0.25 are handled before m_cfgLock is taken: SetProtocolCode takes the owner's
        // lock, and the two are thus not held at once. The call is virtual, so a derived protocol
        // decides which codes it accepts.
        if (index == 6)
            return SetProtocolCode(b[0]) ? 1 : 0;
        if (index == 25) {
            m_pollEnabled.store(b[0] != 0 ? 1 : 0);
            return 1;
        }
        std::lock_guard<std::mutex> g(m_cfgLock);
        switch (index) {
        case 12: m_cfg.registerFormat = b[0]; return 1;
        case 13: m_cfg.retries = b[0]; return 1;
        case 17: m_cfg.trailingFF = b[0]; return 1;
        default: return 0;
        }
    }
    case 1: {
        std::lock_guard<std::mutex> g(m_cfgLock);
        switch (index) {
        case 1: m_cfg.rtsOnDelayMs = ValueAt<uint16_t>(in); return 2;
        case 2: m_cfg.rtsOffDelayMs = ValueAt<uint16_t>(in); return 2;
        case 14: m_cfg.pollDelayMs = ValueAt<uint16_t>(in); return 2;
        default: return 0;
        }
    }
    case 2: {
        std::atomic<uint32_t>* v = index != 8 ? Statistic(index) : nullptr;  // 2.8 is read only
        if (v == nullptr)
            return 0;
        v->store(ValueAt<uint32_t>(in));
        return 4;
    }
    case 3:
        if (index == 0) {
            // An empty name or one that is not a plain directory path is refused, and the folder
            // in use stays.
            const std::string folder = MbFolderName(static_cast<const char*>(in));
            if (folder.empty() || !IsPlainDirPath(folder.c_str()))
                return 0;
            SetFolder(folder);
            return 65;
        }
        return 0;
    default:
        return 0;
    }
}

// Hands out the counter itself, so reading and writing a register share one table; null means that
// there is no such counter.
std::atomic<uint32_t>* CmbhProtocol::Statistic(uint16_t index)
{
    RequestCounters& c = m_engine.Counters();
    switch (index) {
    case 4: return &c.runs;
    case 5: return &c.failedRuns;
    case 7: return &m_loopStarts;
    default: return c.CycleRegister(index);
    }
}

int CmbhProtocol::GetPartNumber(char* out65)
{
    // The number follows the protocol code, so it differs between ASCII and RTU.
    return FormatPartNumber(out65, kProtocolPartNumberBase + ProtocolCode(), kRevision);
}

bool CmbhProtocol::SetProtocolCode(uint8_t code)
{
    if (code != ProtocolModbusHostAscii && code != ProtocolModbusHostRtu)
        return false;
    if (m_owner == nullptr)
        return true;
    bool changed = false;
    {
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        // Compared and stored under one lock, so that only a real change closes the port; writing
        // the code already set leaves a running loop alone.
        changed = s.protocol != code;
        s.protocol = code;
    }
    if (changed) {
        // PollLoop leaves when it sees the port closed, so the new framing does not go on in the
        // old loop.
        SetPortClosed(true);
        m_owner->ApplyMinResponseDelay();
    }
    return true;
}

// ---- Blocks -----------------------------------------------------------------------------------

bool CmbhProtocol::LoadBlockFile(const std::string& name, const std::vector<uint8_t>& bytes, MbhBlock* b)
{
    MrbHeader h{};
    std::vector<uint8_t> area;
    // The size is checked before it is cast to 32 bits, and the limit also keeps the area within
    // the 65535 bytes that areaSize can hold.
    if (bytes.size() > kMaxBlockFileBytes ||
        !ParseMrbBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), &h, &area))
        return false;
    if (h.kind != kMrbKind || h.byte1 >= kMrbByte1Limit || h.version != kMrbVersion)
        return false;
    b->request = h;
    // A start of 0 in the file becomes 1 here; 65535 wraps to 0 through the cast.
    b->request.start = static_cast<uint16_t>(h.start + 1);
    // A pointer block gets its request and area at run time in RunRecord, so its own area is
    // neither needed nor kept.
    if (h.function != kMbFromPointer) {
        if (area.size() < 4)
            return false;
        b->area = area;
    }
    b->areaSize = static_cast<uint16_t>(area.size());
    b->valid = true;
    if (h.function == kMbFromPointer)
        return true;
    // More values than one Modbus request carries: they go out as several
    // requests that fit (the file stays as it is), said once here.
    const std::vector<MbhPiece> pieces = MbhSplitRequest(b->request, b->area, GetConfig().registerFormat);
    if (pieces.empty()) {
        QX_LOCATION();
        PrintDebugString("Block %s does not fit a Modbus request; status 254", name.c_str());
    } else if (pieces.size() > 1) {
        QX_LOCATION();
        PrintDebugString("Block %s: %u values go out as %u requests", name.c_str(),
                         static_cast<unsigned>(h.count), static_cast<unsigned>(pieces.size()));
    }
    return true;
}

void CmbhProtocol::ReloadBlocks()
{
    m_engine.Reload(MbFolderName(GetConfig().folder), m_blocks,
                    [this](const std::string& name, const std::vector<uint8_t>& bytes, MbhBlock& b) {
                        return LoadBlockFile(name, bytes, &b);
                    });
}

// ---- Poll loop ----------------------------------------------------------------------------------

void CmbhProtocol::ResetCounters()
{
    m_engine.ResetCounters();
    // Counted up after the reset, not cleared by it, so 2.7 tells how often the loop has started.
    m_loopStarts.fetch_add(1);
}

void CmbhProtocol::Run()
{
    // Other codes belong to derived classes with a Run of their own; this one can frame only ASCII
    // and RTU.
    const uint8_t code = ProtocolCode();
    if (code != ProtocolModbusHostAscii && code != ProtocolModbusHostRtu) {
        Stop(false);
        return;
    }
    const CommSettings s = m_owner->CopySettings();
    if (!TakeUpPort(s.portType, s.priority))
        return;
    // Noted before the loop, so that PollLoop acts on a later change of mode and not on the mode
    // it starts with.
    m_lastPowerMode = s.linePowerMode;
    PollLoop();
}

void CmbhProtocol::PollLoop()
{
    ResetCounters();
    while (!IsPortClosed() && !ShouldStop()) {
        WaitTOS(0);
        // Tested again because a stop or a close may come during the wait.
        if (ShouldStop() || IsPortClosed())
            break;
        const CommSettings s = m_owner->CopySettings();
        std::shared_ptr<CPort> port = GetPort();
        if (port && !port->IsNetwork() && s.linePowerMode != m_lastPowerMode) {
            m_lastPowerMode = s.linePowerMode;
            // Mode 2 turns the power on and starts the pass over; the mode is already noted, so
            // the next pass goes on to the cycle. Mode 3 turns it off and goes straight on, and
            // other modes are only noted.
            if (s.linePowerMode == 2) {
                SetLinePower(true);
                continue;
            }
            if (s.linePowerMode == 3)
                SetLinePower(false);
        }
        // Released before the delay, so the loop does not keep a port alive that has been replaced
        // meanwhile.
        port.reset();
        // Slept in slices so that a stop is noticed within about 50 ms: a delay of 120 ms is slept
        // as 50, 50 and 20.
        for (uint32_t left = GetConfig().pollDelayMs; left > 0 && !ShouldStop();) {
            const uint32_t step = std::min(left, kSleepSliceMs);
            OSAL_sleep(step);
            left -= step;
        }
        if (ShouldStop() || !BeginCycle())
            continue;
        const uint32_t startMs = m_engine.BeginCycle();
        // Taken once, so all blocks of the pass are judged against the same second.
        const uint32_t now = GetLocalSeconds();
        m_engine.Pass(m_blocks, [&](MbhBlock& b) {
            RunRecord(b, now);
            return true;
        });
        EndCycle(startMs);
        SetAnnunciator(IsAscii() ? kAnnunciateAscii : kAnnunciateOther);
    }
}

void CmbhProtocol::WriteStatus(const MrbHeader& req, uint8_t status)
{
    // A null register means that the block wants no status.
    if (!IsRegisterNull(&req.status))
        SetRegU8(&req.status, status);
}

void CmbhProtocol::RunRecord(MbhBlock& block, uint32_t now)
{
    if (block.request.function != kMbFromPointer) {
        MrbHeader req = block.request;
        // Cleared for blocks held in the list, so the raw and chain flags take effect only in
        // records that come through a pointer register.
        req.flags = 0;
        if (!IsDue(req, block.state, now))
            return;
        std::vector<uint8_t> area;
        if (block.areaHandle != 0)
            MbhAreaRead(block.areaHandle, &area);
        else
            area = block.area;
        const uint8_t status = Execute(req, area, &block.state);
        // A type without values is not run again.
        std::memcpy(&block.request.trigger, &req.trigger, 5);
        // The area goes back before the status is written, so whoever waits for the status finds
        // the new values in place.
        if (block.areaHandle != 0)
            MbhAreaWrite(block.areaHandle, area);
        WriteStatus(req, status);
        return;
    }
    // The request comes from a pointer register: an in-process record
    // whose area is named by a handle (hosts can neither read nor write
    // such a register).
    const Register pointer = MrbGetTriggerRegister(block.request);
    // Each turn reads the same register again for the next record; the limit keeps an endless
    // chain from holding up the other blocks.
    for (int k = 0; k < kChainLimit && !ShouldStop(); ++k) {
        if (AppRegisterGetType(pointer.app, pointer.array, pointer.index) != RegTypePointer)
            break;
        MbhBlockSpec spec{};
        if (AppRegisterGet(pointer.app, pointer.array, pointer.index, &spec, sizeof spec) != sizeof spec)
            break;
        MrbHeader req = spec.request;
        // All records of the chain share the block's one state for their schedule.
        if (IsDue(req, block.state, now)) {
            std::vector<uint8_t> area;
            MbhAreaRead(spec.area, &area);
            const uint8_t status = Execute(req, area, &block.state);
            MbhAreaWrite(spec.area, area);
            WriteStatus(req, status);
        }
        // Taken from the record as it was read; a record that is not due still lets the chain go
        // on.
        if ((spec.request.flags & kMrbChain) == 0)
            break;
    }
}

bool CmbhProtocol::IsDue(const MrbHeader& req, const RequestState& state, uint32_t now)
{
    return m_engine.IsDue(MrbSchedule(req), state, now);
}

bool CmbhProtocol::BeginCycle()
{
    if (m_pollEnabled.load() == 0)
        return false;
    m_owner->SetActivity(true);
    // With no folder set the list is left alone, which keeps the block a spec constructor put
    // there.
    if (!MbFolderName(GetConfig().folder).empty())
        ReloadBlocks();
    if (IsReconfigureRequested())
        ApplyReconfigure();
    return true;
}

void CmbhProtocol::ApplyReconfigure()
{
    m_engine.ApplyReconfigure();
}

void CmbhProtocol::EndCycle(uint32_t startMs)
{
    m_owner->SetActivity(false);
    m_engine.EndCycle(startMs);
}

// ---- Requests ---------------------------------------------------------------------------------

uint8_t CmbhProtocol::Execute(MrbHeader& req, std::vector<uint8_t>& area, RequestState* state)
{
    // Stands in when the caller keeps no state, so the engine has one to work on either way.
    RequestState scratch;
    RequestState& st = state != nullptr ? *state : scratch;
    if (!MbhTypeUsable(req)) {
        QX_LOCATION();
        PrintDebugString("Type is invalid %d", req.dataType);
        // Clears the trigger in the caller's header; RunRecord copies those five bytes back into
        // the block, which ends its runs.
        std::memset(&req.trigger, 0, 5);
        return kMbhCannotBuild;
    }
    const uint8_t format = GetConfig().registerFormat;
    const std::vector<MbhPiece> pieces = MbhSplitRequest(req, area, format);
    if (pieces.empty())
        return kMbhCannotBuild;
    // A request that fits works directly on the caller's header and area, with no copying back.
    if (pieces.size() == 1)
        return ExecutePiece(req, area, st);
    bool sent = false;
    for (const MbhPiece& piece : pieces) {
        // Each piece gets its own header and area, so the caller's header stays whole for the
        // pieces that follow.
        MrbHeader part{};
        std::vector<uint8_t> partArea;
        MbhPieceRequest(req, area, format, piece, &part, &partArea);
        // Values with no reference to take them are not asked for.
        const bool raw = (req.flags & kMrbRaw) != 0;
        if (partArea.empty() && !raw && (req.function == kMbReadHolding || req.function == kMbReadInputRegisters ||
                                         req.function == kMbReadCoils || req.function == kMbReadInputs))
            continue;
        const uint8_t status = ExecutePiece(part, partArea, st);
        sent = true;
        uint32_t at = 0;
        uint32_t length = 0;
        MbhPieceArea(req, area, piece, &at, &length);
        // Copied back even when the piece failed, and bounded by the shorter of the two lengths,
        // so a piece cannot write over its neighbour's part.
        std::memcpy(area.data() + at, partArea.data(), std::min<size_t>(length, partArea.size()));
        // The first failure ends the request: with three pieces and a fault in the second, the
        // first one's values stay and the third is not sent.
        if (status != kMbhOk || ShouldStop())
            return status;
    }
    // If all pieces were skipped, nothing went out, and that is reported as a request that cannot
    // be built.
    return sent ? kMbhOk : kMbhCannotBuild;
}

uint8_t CmbhProtocol::ExecutePiece(MrbHeader& req, std::vector<uint8_t>& area, RequestState& state)
{
    const uint8_t format = GetConfig().registerFormat;
    MbhFrame frame;
    if (MbhBuildRequest(req, area, format, &frame) != MbhBuild::Ok)
        return kMbhCannotBuild;
    uint8_t answer[kMbFrameMax] = {};
    uint32_t answerLen = 0;
    uint8_t status = Transact(frame, answer, &answerLen, state);
    // No slave answers a broadcast, so there is nothing to store and the status only tells whether
    // it was sent.
    if (req.slave == kMbBroadcast)
        return status;
    // An exception answer has a length too but is not stored; only the slave id report is handed
    // on whatever its status.
    if (answerLen > 0 && (status == kMbhOk || req.function == kMbReportSlaveId))
        status = MbhStoreAnswer(req, &area, format, frame, answer, answerLen);
    return status;
}

uint8_t CmbhProtocol::Transact(const MbhFrame& frame, uint8_t* answer, uint32_t* answerLen, RequestState& state)
{
    *answerLen = 0;
    // Retries come on top of the first attempt: 0 gives one attempt, 2 gives three. Widened first,
    // so 255 gives 256 and not 0.
    const uint32_t attempts = static_cast<uint32_t>(GetConfig().retries) + 1;
    const uint8_t slave = frame.bytes[0];
    int last = 0;
    const RequestTry t = m_engine.Run(state, attempts, [&](uint32_t attempt) {
        RequestTry r;
        r.result = kMbhNoAnswer;
        // Reset at each attempt, so a failed send does not leave the length of an earlier answer
        // behind.
        last = 0;
        if (!SendRequest(frame.bytes, frame.length, attempt == 0))
            return r;
        if (slave == kMbBroadcast) {
            r.result = kMbhOk;
            r.answered = r.heard = true;  // no answer awaited
            return r;
        }
        // Set again for each answer, so a changed timeout holds from the next attempt on.
        SetReadTimeout(m_owner->CopySettings().timeoutMs);
        SetAnnunciator(kAnnunciateReceive);
        last = ReceiveResponse(answer, kMbFrameMax, frame.expected);
        // A broken answer of -1 or one from another slave is heard but not answered; silence is
        // neither.
        r.heard = last != 0;
        r.answered = last >= 2 && answer[0] == slave;
        // For a request with function 3, an answer with 3 is good, one with the exception bit
        // gives its exception status, and one with 4 counts as no answer.
        if (r.answered)
            r.result = answer[1] == frame.bytes[1] ? kMbhOk
                       : (answer[1] & kMbExceptionBit) != 0 ? MbhExceptionStatus(answer, static_cast<uint32_t>(last))
                                                            : kMbhNoAnswer;
        return r;
    });
    if (t.answered && slave != kMbBroadcast)
        *answerLen = static_cast<uint32_t>(last);
    return t.answered ? t.result : kMbhNoAnswer;
}

// ---- Serial framing ------------------------------------------------------------------------------

bool CmbhProtocol::SendRequest(const uint8_t* frame, uint32_t len, bool first)
{
    const bool sent = SendFrame(frame, len, first);
    // The old answer goes in the same step as the new request comes in, so LastTraffic cannot pair
    // a request with the answer to an earlier one.
    std::lock_guard<std::mutex> g(m_trafficLock);
    m_lastRequest.assign(m_wire.begin(), m_wire.end());
    m_lastAnswer.clear();
    return sent;
}

int CmbhProtocol::ReceiveResponse(uint8_t* answer, uint32_t capacity, uint32_t expected)
{
    const int n = ReceiveFrame(answer, capacity, expected);
    std::string line;
    if (n > 0 && static_cast<uint32_t>(n) <= kMbFrameMax) {
        // The frame came without its check; it was checked, so framing it
        // again gives the bytes that came.
        if (IsAscii()) {
            char text[kMbAsciiMax + 8];
            const uint32_t k = MbAsciiEncode(answer, static_cast<uint32_t>(n), text, sizeof text);
            line.assign(text, k);
        } else {
            uint8_t bytes[kMbFrameMax + 2];
            std::memcpy(bytes, answer, static_cast<size_t>(n));
            const uint32_t k = MbRtuAppendCrc(bytes, static_cast<uint32_t>(n));
            line.assign(reinterpret_cast<const char*>(bytes), k);
        }
    }
    // Stored even when empty, so a missing or broken answer shows as no answer.
    std::lock_guard<std::mutex> g(m_trafficLock);
    m_lastAnswer = line;
    return n;
}

void CmbhProtocol::LastTraffic(std::string* request, std::string* answer) const
{
    std::lock_guard<std::mutex> g(m_trafficLock);
    *request = m_lastRequest;
    *answer = m_lastAnswer;
}

bool CmbhProtocol::SendFrame(const uint8_t* frame, uint32_t len, bool first)
{
    // Framed on the first attempt only; retries send the same m_wire again, and ReceiveFrame takes
    // the slave address from it.
    if (first || m_wire.empty()) {
        if (IsAscii()) {
            // Room for the colon, two hex digits for each frame byte and the check byte, and the
            // closing CR and LF.
            char text[1 + 2 * (kMbFrameMax + 1) + 2];
            const uint32_t n = MbAsciiEncode(frame, len, text, sizeof text);
            m_wire.assign(text, text + n);
        } else {
            m_wire.assign(frame, frame + len);
            // Two bytes are added before the CRC is written in place: a 6-byte frame goes out as
            // 8.
            m_wire.resize(len + 2);
            MbRtuAppendCrc(m_wire.data(), len);
        }
    }
    if (m_wire.empty())
        return false;
    const MbhConfig c = GetConfig();
    const CommSettings s = m_owner->CopySettings();
    SetAnnunciator(kAnnunciateSend);
    if (ShouldStop())
        return false;
    Delay(s.responseDelayMs);
    if (ShouldStop())
        return false;
    SetRts(true, c.rtsOnDelayMs);
    // Old input is dropped just before sending, so a late answer to an earlier request is not
    // taken for this one's.
    Purge(kPurgeRxClear);
    if (ShouldStop())
        return false;
    Write(m_wire.data(), static_cast<uint32_t>(m_wire.size()));
    // These bytes follow the frame while RTS is still on; it is dropped only after them.
    for (uint8_t i = 0; i < c.trailingFF && !ShouldStop(); ++i)
        WriteByte(0xFF);
    SetRts(false, c.rtsOffDelayMs);
    TracePacket(kTraceSent, m_wire.data(), static_cast<uint32_t>(m_wire.size()), IsAscii());
    return true;
}

// Returns the length without the check bytes, 0 when no start of an answer came, and -1 for one
// that began but was cut short, too long or failed its check.
int CmbhProtocol::ReceiveFrame(uint8_t* answer, uint32_t capacity, uint32_t expected)
{
    if (IsAscii()) {
        if (!WaitForByte(':'))
            return 0;
        char line[kMbAsciiMax];
        uint32_t n = 0;
        for (;;) {
            const int b = ReadByte();
            // The bound is tested before the byte is stored, so a line without an end cannot run
            // past the buffer.
            if (b < 0 || n >= sizeof line)
                return -1;
            // Only seven bits count in ASCII mode, so a byte of 0xB1 is taken as 0x31, the digit
            // 1.
            line[n++] = static_cast<char>(b & 0x7F);
            if (line[n - 1] == '\n')
                break;
        }
        TracePacket(kTraceReceived, reinterpret_cast<const uint8_t*>(line), n, true);
        return MbAsciiDecode(line, n, answer, capacity);
    }
    const uint8_t slave = m_wire.empty() ? 0 : m_wire[0];
    if (!WaitForByte(slave))
        return 0;
    uint8_t buf[kMbFrameMax + 2];
    buf[0] = slave;
    // Five bytes make the shortest answer, an exception: slave, function, code and two CRC bytes.
    // Reading more at once would wait for bytes that an exception never sends.
    if (ReadBlock(buf + 1, 4) != 4)
        return -1;
    uint32_t total = 5;
    // The length comes from the request where it is known, otherwise from the byte count: two
    // registers give a count of 4, so 3 + 4 + 2 = 9 bytes, four of them still to be read.
    if ((buf[1] & kMbExceptionBit) == 0)
        total = (expected != 0 ? expected : 3u + buf[2]) + 2;
    // Checked before the rest is read, since a byte count from the line can ask for more than
    // either buffer holds.
    if (total > sizeof buf || total - 2 > capacity)
        return -1;
    if (total > 5 && ReadBlock(buf + 5, total - 5) != static_cast<int>(total - 5))
        return -1;
    // Traced before the CRC test, so a damaged frame shows up in the trace as well.
    TracePacket(kTraceReceived, buf, total, false);
    if (!MbRtuCrcOk(buf, total))
        return -1;
    std::memcpy(answer, buf, total - 2);
    return static_cast<int>(total - 2);
}
