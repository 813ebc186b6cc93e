// The poll cycle of the remote I/O app: the phase machine that brings the
// unit's System app and its exported apps into the steady state, discovery
// of exports, the export handshake, the failure rules of the requests and
// the mirrored values served as this app's registers.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commApp/Protocol/Protocol.h"
#include "commApp/RemoteRegRequest.h"
#include "commApp/remoteDtuIfcApp/CaliAppPollDetail.h"
#include "commApp/remoteDtuIfcApp/DtuVbFrame.h"
#include "commApp/remoteDtuIfcApp/RemoteApp.h"
#include "commApp/remoteDtuIfcApp/WriteThrough.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/CalRecord.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxLog/SystemLog.h"

namespace {

// Guards g_moduleDir. Both accessors hold it just long enough to copy the string, so the directory
// search in ModuleDirectory runs without it.
std::mutex g_moduleDirLock;
// Set by tests; empty: found where the program was installed.
std::string g_moduleDir;

// The System app's mirrored arrays by virtual array.
constexpr int kSystemTypes[16] = {RegTypeUCHAR, RegTypeSINT,   RegTypeSLONG, RegTypeSTRING, RegTypeREGISTER, RegTypeUCHAR,
                                  RegTypeSTRING, RegTypeFLOAT, RegTypeFLOAT, RegTypeUCHAR,  RegTypeSINT,     RegTypeULONG,
                                  RegTypeUINT,   RegTypeFLOAT, RegTypeSTRING, RegTypeREGISTER};

// Phase 3 cycles that pass after each phase 0 before the upstream link is first checked: the
// counter goes from 20 to 0 in 20 cycles, and cycle 21 makes the first check.
constexpr uint32_t kUpstreamDelayCycles = 20;
constexpr uint32_t kResultTimeout = 255;
constexpr uint32_t kResultConnectFailed = 249;

// The static cast rests on the type number alone, so type 1 must stay reserved for details built
// as IOSAppPollDetail.
IOSAppPollDetail* AsIoDetail(AppPollDetail* d)
{
    return d != nullptr && d->AppType() == 1 ? static_cast<IOSAppPollDetail*>(d) : nullptr;
}

}  // namespace

void CremoteApp::SetModuleDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> g(g_moduleDirLock);
    g_moduleDir = dir;
}

// Gives the set directory or else the one found. When the search fails, the result is the tried
// places joined with " or ", so it is text for a report and not always a path that exists.
std::string CremoteApp::ModuleDirectory()
{
    {
        std::lock_guard<std::mutex> g(g_moduleDirLock);
        if (!g_moduleDir.empty())
            return g_moduleDir;
    }
    std::vector<std::string> tried;
    const std::string found = FindModuleDirectory(&tried);
    if (!found.empty())
        return found;
    // Named in the report of the missing directory.
    std::string all;
    for (const std::string& t : tried)
        all += (all.empty() ? "" : " or ") + t;
    return all;
}

void CremoteApp::Report(const char* format, ...)
{
    // Longer text is cut to 255 characters. It is then passed on as an argument and not as a
    // format, so a percent sign that came in through a value is printed as it stands.
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    QX_LOCATION();
    PrintDebugString("%s", text);
}

// ---- The details' owner ----------------------------------------------------------------------

void CremoteApp::RefreshAddressing()
{
    // The settings and the configuration are copied before the data lock is taken. The result is
    // built in a local struct, so the lock covers just one assignment and readers see either the
    // old or the new set.
    const CommSettings s = CopySettings();
    const DtuConfig c = Config();
    BlockAddressing a;
    // The port part of the reader's port name ("ip/port" or just "port").
    const char* slash = std::strrchr(s.portName, '/');
    const char* port = slash ? slash + 1 : s.portName;
    // At most 15 + 1 + 16 = 32 characters and the terminator, which exactly fills the 33-byte
    // target. Widening either part needs a larger array here and in the block's spec.
    std::snprintf(a.target, sizeof a.target, "%.15s/%.16s", c.ipAddress, port);
    // Four bytes are copied. The fifth stays zero from the initializer and ends the text.
    std::memcpy(a.security, c.security, 4);
    a.result = c.result;
    a.writeResult = c.writeResult;
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    m_addressing = a;
}

// Called under the data lock: only what RefreshAddressing left there.
void CremoteApp::DetailOwner::FillRequestBlock(DtuRequestBlock* block, uint32_t kind)
{
    const BlockAddressing& a = app_->m_addressing;
    block->spec.kind = kind;
    std::memcpy(block->spec.target, a.target, sizeof block->spec.target);
    std::memcpy(block->spec.security, a.security, sizeof block->spec.security);
    // Write blocks report into a register of their own; the other kinds share the general result
    // register.
    block->spec.result = kind == kDtuWrite ? a.writeResult : a.result;
}

// Returns the register type and fills the buffer, or returns -1 when there is no value. This app's
// own registers come straight from the details' stores without a lock taken here, so the caller
// must hold the data lock.
int CremoteApp::DetailOwner::ReadRegister(const Register& reg, uint8_t* buf65)
{
    if (reg.app == app_->GetAppNo()) {
        // The high four bits of an array are the export number: array 37 (0x25) is virtual array 5
        // of export 2.
        AppPollDetail* d = app_->m_details[(reg.array >> 4) & 15];
        if (d == nullptr || d->Store().Read(reg.array, reg.index, buf65, kRegValueMax) <= 0)
            return -1;
        return d->Store().TypeOf(reg.array);
    }
    const int type = AppRegisterGetType(reg.app, reg.array, reg.index);
    if (type < 0 || AppRegisterGet(reg.app, reg.array, reg.index, buf65, kRegValueMax) <= 0)
        return -1;
    return type;
}


// ---- Protocol -----------------------------------------------------------------------------------

CProtocol* CremoteApp::CreateProtocol(uint8_t code, OSAL_FILE configFile)
{
    if (code == ProtocolDtuClient || code == ProtocolVbClient)
        return new DtuVbFrame(this, this, this);
    return CcommApp::CreateProtocol(code, configFile);
}

// Takes no lock, unlike Detail(). The pointer is good only while the caller holds the data lock,
// since removing the detail destroys the store with it.
RemoteValueStore* CremoteApp::StoreForExport(uint8_t exportNumber)
{
    AppPollDetail* d = exportNumber < kMaxExports ? m_details[exportNumber] : nullptr;
    return d ? &d->Store() : nullptr;
}

AppPollDetail* CremoteApp::Detail(uint8_t exportNumber)
{
    // The lock covers the lookup and not the later use of the pointer; a caller that works with
    // the detail must hold the data lock itself.
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    return exportNumber < kMaxExports ? m_details[exportNumber] : nullptr;
}

void CremoteApp::OnConnected()
{
    // State 1 means freshly connected. The next PollCycle writes the restart handshake for every
    // detail and moves the state to 2; a connection reset puts it back to 0.
    m_connectState.store(1);
}

void CremoteApp::OnResult(DtuRequestBlock*, uint32_t result)
{
    // A time-out or a connection that failed again: start over with the
    // System app.
    if (result == kResultTimeout || result == kResultConnectFailed) {
        // Both phases must go back: BuildRequestList copies m_nextPhase into m_pollPhase, so
        // resetting the current phase alone would be undone in the next cycle.
        m_pollPhase.store(0);
        m_nextPhase.store(0);
    }
}

void CremoteApp::OnRequestResult(const void* request, uint32_t result)
{
    const DtuRequestBlock* block = nullptr;
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // The request is recognized by its address inside m_records, and the block at the same
    // position of m_recordBlocks belongs to it. After the lists were cleared, as by RemoveDetail,
    // nothing matches and just the error registers are updated.
    for (size_t i = 0; i < m_records.size() && i < m_recordBlocks.size(); ++i)
        if (&m_records[i].request == request)
            block = m_recordBlocks[i];
    // The last error follows every result, so a success sets it to 0, while the last nonzero error
    // keeps the most recent failure until the statistics are reset.
    m_lastError.store(result);
    if (result != 0)
        m_lastNonZeroError.store(result);
    if (block == nullptr || result == 0)
        return;
    const bool haveProtocol = GetProtocol() != nullptr;
    const RequestFailure f = m_failures.OnFailure(m_instance + 1, *block, result, PollPhaseNow(), haveProtocol, m_details);
    for (const std::string& r : f.reports)
        Report("%s", r.c_str());
    if (f.resetConnection) {
        // Leaving state 1 or 2 stops the restart handshakes until OnConnected reports the new
        // connection. The shared pointer keeps the protocol alive during the call.
        m_connectState.store(0);
        if (std::shared_ptr<CProtocol> p = GetProtocol())
            p->RequestReconfigure();
        Report("%s", f.resetReport.c_str());
    }
}

void CremoteApp::FollowInstances()
{
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // Starts at 1 because export 0 is the System app's detail, whose modules were set when it was
    // configured.
    for (uint32_t e = 1; e < kMaxExports; ++e)
        if (AppPollDetail* d = m_details[e])
            if (ModuleEntry** modules = m_modules.Modules(d->AppType()))
                d->ProcessModules(modules);
}

// ---- Calibration events of the unit ----------------------------------------------------------

std::vector<Register> CremoteApp::CalibrationEventTargets(const Register& remote)
{
    std::vector<Register> targets;
    std::string report;
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // The unit's app number is compared with each detail's remote slot, and the first match
    // answers. Without a match the list stays empty and the event reaches no meter run.
    for (AppPollDetail* d : m_details)
        if (d != nullptr && d->RemoteSlot() == remote.app) {
            d->EventTargets(remote, &targets, &report);
            break;
        }
    if (!report.empty())
        Report("%s", report.c_str());
    return targets;
}

int CremoteApp::SetCalibrationEvent(Register reg, const uint8_t* event)
{
    // The full record size is returned on every path, so a dropped or repeated event looks the
    // same to the caller as a delivered one.
    if (event == nullptr || m_stopping.load())
        return static_cast<int>(kCalibrationEventSize);
    // An address in this app with export 0 is the System app's mirror, which is read every cycle
    // and mostly repeats the last record. Events that arrive under another address skip this
    // comparison.
    if (reg.app == GetAppNo() && (reg.array >> 4) == 0) {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        if (!m_unitEvents.IsNew(event))
            return static_cast<int>(kCalibrationEventSize);
    }
    TUBECALSTRUC flat;
    // Copied because the bytes need not be aligned for the struct. The caller must supply at least
    // sizeof flat bytes.
    std::memcpy(&flat, event, sizeof flat);
    // Only registers this app mirrors reach the meter runs, under their
    // local address: the unit's own address would name an app of this
    // device.
    const std::vector<Register> targets = CalibrationEventTargets(flat.reg);
    // The meter runs take their own locks (and may read this app's
    // registers under them): no lock of this app is held here.
    for (const Register& local : targets) {
        // The reference points into the local copy, so it is valid only during this call.
        const TubeCalRef ref{&flat.before, &flat.after, local};
        SetRegisterAllMeasurementApps(ref);
    }
    return static_cast<int>(kCalibrationEventSize);
}

int CremoteApp::GetCalibrationRecord(uint8_t* out)
{
    if (out == nullptr)
        return 0;
    return AppRegisterGet(0, 47, 0, out, kCalibrationEventSize, RegOrigin::Internal);
}

// ---- Details ------------------------------------------------------------------------------------

void CremoteApp::WriteHandshake(AppPollDetail* d, uint8_t value)
{
    // An app's handshake byte lies in the System app's store, not in its own, so nothing can be
    // written before the System app's detail is in place. The caller holds the data lock.
    AppPollDetail* sys = m_details[0];
    if (sys == nullptr || d == nullptr)
        return;
    // One virtual byte array carries several of the unit's arrays: the real array number sits
    // above the low kDetailIndexBits bits, and the remote slot is the index within them.
    // ScanRemoteApps unpacks its reads with the same layout.
    const uint16_t index = static_cast<uint16_t>((ExportHandshakeArray() << kDetailIndexBits) | d->RemoteSlot());
    sys->Store().Force(static_cast<uint8_t>(m_byteArray), index, &value);
}

void CremoteApp::RemoveDetail(uint8_t exportNumber)
{
    // Declared outside the locked block so that the detail is destroyed after this function's own
    // hold on the lock ends. ScanRemoteApps holds the recursive lock around the call, so there it
    // is still held.
    std::unique_ptr<AppPollDetail> gone;
    {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        if (exportNumber >= kMaxExports)
            return;
        // Entries of its store may wait on the commit list.
        if (m_details[exportNumber] != nullptr)
            Pending().clear();
        gone = std::move(m_detailsOwned[exportNumber]);
        m_details[exportNumber] = nullptr;
        // These lists hold plain pointers to blocks that belong to details, so they must not
        // outlive the removed one. m_detailCount is left as it is; loops over it meet a null
        // entry.
        m_out.clear();
        m_records.clear();
        m_recordBlocks.clear();
    }
}

// Builds the detail completely from the module definitions first, then enters it under the data
// lock and lets it create its blocks, modules and first handshake. Any failure before that leaves
// the tables unchanged.
bool CremoteApp::ConfigureNewApp(uint8_t remoteSlot, uint8_t exportNumber, uint8_t appType)
{
    if (exportNumber >= kMaxExports)
        return false;
    ModuleEntry** modules = m_modules.Modules(appType);
    if (modules == nullptr) {
        Report("RDTU-%d: error configuring Apptype %d, no XML config found", m_instance + 1, appType);
        return false;
    }
    const ModuleEntry* request = AppPollDetail::FindRequestModule(modules);
    std::unique_ptr<AppPollDetail> d = MakeAppPollDetail(&m_owner, remoteSlot, exportNumber, appType, request);
    if (d == nullptr) {
        Report("RDTU-%d: unrecognized app type for ConfigureNewApp", m_instance + 1);
        return false;
    }
    // Types from the module definitions are set while the detail is still private to this call, so
    // no lock is needed. Only virtual arrays 0 to 15 fit the four low bits of an array number.
    if (const RemoteDataTypes* types = m_modules.DataTypes(appType))
        for (const auto& [va, type] : types->types)
            if (va < 16)
                d->Store().SetType(static_cast<uint8_t>(va), type);
    // Taken now because the move below empties the owning pointer.
    AppPollDetail* raw = d.get();
    {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        // Checked under the lock so that a detail finished after the stop began is dropped instead
        // of entered.
        if (m_stopping.load())
            return false;
        if (m_details[exportNumber] != nullptr) {
            Report("RDTU-%d: unexpected apps[%d] entry: %p", m_instance + 1, exportNumber,
                   static_cast<void*>(m_details[exportNumber]));
            Pending().clear();
        }
        m_detailsOwned[exportNumber] = std::move(d);
        m_details[exportNumber] = raw;
        // The highest used export number plus one, not the number of details: exports 0 and 5
        // alone give 6, so loops up to it must expect empty entries.
        if (m_detailCount < exportNumber + 1)
            m_detailCount = exportNumber + 1;
        raw->GenerateBlocks();
        raw->ProcessModules(modules);
        if (raw->CalibrationSetMissing())
            raw->SetModuleSpan();
        // Must follow the entry into m_details: for the System app itself, WriteHandshake finds
        // the store to write to only through m_details[0].
        WriteHandshake(raw, raw->RestartHandshake());
        if (IOSAppPollDetail* io = AsIoDetail(raw))
            io->PetWatchdog();
    }
    return true;
}

void CremoteApp::DataReset()
{
    // The write lock comes first, as the lock order demands. It also waits for an immediate write
    // in MirrorSet, which uses its detail under that lock without holding the data lock.
    std::lock_guard<std::recursive_mutex> w(m_writeLock);
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // Waiting entries refer to the stores that are destroyed below, so they go first.
    Pending().clear();
    m_unitEvents.Reset();
    m_pollPhase.store(0);
    m_nextPhase.store(0);
    m_out.clear();
    m_records.clear();
    m_recordBlocks.clear();
    for (uint32_t e = 0; e < kMaxExports; ++e) {
        m_details[e] = nullptr;
        m_detailsOwned[e].reset();
    }
    m_detailCount = 0;
    if (!ConfigureNewApp(0, 0, 0) || m_details[0] == nullptr) {
        Report("RDTU-%d: configureNewApp did not add sysapp", m_instance + 1);
        return;
    }
    AppPollDetail* sys = m_details[0];
    sys->configEnable = 1;
    sys->calibrationEnable = 1;
    std::array<int, 16> types{};
    for (uint32_t i = 0; i < 16; ++i)
        types[i] = kSystemTypes[i];
    // Runs after ConfigureNewApp, so this fixed table takes the place of the types set there from
    // the module definitions.
    sys->Store().SetTypes(types);
    m_detailCount = 1;
}

bool CremoteApp::ScanRemoteApps()
{
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    AppPollDetail* sys = m_details[0];
    if (sys == nullptr)
        return false;
    // What the scan compares with: the remote slot now mirrored by each export, or -1 for none.
    // Export 0 is entered as -1 because it is not an export of the unit.
    int slots[kMaxExports];
    for (uint32_t e = 0; e < kMaxExports; ++e)
        slots[e] = (e == 0 || m_details[e] == nullptr) ? -1 : m_details[e]->RemoteSlot();
    // The scan sends nothing to the unit. It reads the bytes last received into the System app's
    // store, and a byte not yet received makes the lookup fail.
    auto readByte = [&](uint8_t array, uint16_t index, uint8_t* out) {
        const uint16_t local = static_cast<uint16_t>((array << kDetailIndexBits) | index);
        return sys->Store().Read(static_cast<uint8_t>(m_byteArray), local, out, 1) == 1;
    };
    std::vector<std::string> reports;
    const std::vector<ScanAction> plan = PlanRemoteScan(m_instance + 1, readByte, slots, &reports);
    for (const std::string& r : reports)
        Report("%s", r.c_str());
    for (const ScanAction& a : plan) {
        if (a.exportNumber == 0)
            continue;  // the System app's detail is never replaced by an export
        if (a.kind == ScanAction::Remove)
            RemoveDetail(a.exportNumber);
        else
            ConfigureNewApp(a.slot, a.exportNumber, a.appType);
    }
    // Tells that the plan had steps, which includes a step whose detail could not be made.
    return !plan.empty();
}

// ---- Request lists ------------------------------------------------------------------------------

void CremoteApp::AddDetailBlocks(AppPollDetail* d)
{
    // Expected for unused export numbers below m_detailCount.
    if (d == nullptr)
        return;
    // Sorts the detail's own block and its module blocks into one list per kind. This order does
    // not decide the order of sending; BuildRequestList or the selector does that later.
    const uint32_t order[] = {kDtuConfig, kDtuWrite, kDtuRead, kDtuCalibrate};
    for (uint32_t k : order) {
        std::vector<DtuRequestBlock*>& list = k == kDtuConfig  ? m_lists.configs
                                              : k == kDtuWrite ? m_lists.writes
                                              : k == kDtuRead  ? m_lists.reads
                                                               : m_lists.calibrations;
        if (DtuRequestBlock* b = d->Block(k))
            list.push_back(b);
        for (DtuRequestBlock* b : d->ModuleBlocks(k))
            list.push_back(b);
    }
}

void CremoteApp::AddValidBlocks(const std::vector<DtuRequestBlock*>& from, const char* list)
{
    for (size_t i = 0; i < from.size(); ++i) {
        const DtuRequestBlock* b = from[i];
        // A block that fails the check is reported and left out, and the remaining blocks of the
        // list still go out.
        if (ValidRequestBlock(b)) {
            m_out.push_back(from[i]);
            continue;
        }
        if (b == nullptr || b->defs.empty()) {
            Report("RDTU-%d: missing register definition in %s block[%d]", m_instance + 1, list, static_cast<int>(i));
            continue;
        }
        for (const VbRegisterDef& d : b->defs)
            if (d.count < 1 || d.count > 255)
                Report("RDTU-%d: invalid Request count %d for src=%d.%d.%d, dst=%d.%d.%d with type=%d", m_instance + 1,
                       d.count, d.source.app, d.source.array, d.source.index, d.destination.app,
                       d.destination.array, d.destination.index, d.type);
    }
}

void CremoteApp::CheckUpstream()
{
    // The link is judged by register 244.108 of a local app of type 1. If that app is missing or
    // the read fails, the watch keeps its state.
    const uint8_t slot = FindAppSlot(1, 0);
    uint32_t value = 0;
    if (GetApp(slot) == nullptr || AppRegisterGet(slot, 244, 108, &value, sizeof value) <= 0)
        return;
    IOSAppPollDetail* io = nullptr;
    for (uint32_t e = 1; e < kMaxExports && io == nullptr; ++e)
        io = AsIoDetail(m_details[e]);
    // Called even without an I/O detail, so the watch sees each value and learns that nobody could
    // be notified.
    const UpstreamWatch::Action a = m_upstream.Check(value, io != nullptr);
    if (io == nullptr || a == UpstreamWatch::Action::None)
        return;
    Register local{};
    if (!io->PetAddress(&local))
        return;
    char text[96];
    if (a == UpstreamWatch::Action::Lost) {
        std::snprintf(text, sizeof text, "Upstream communication lost; notifying downstream DTU-%d", m_instance + 1);
        // Taking the value away, also from the commit list, is what notifies the unit:
        // SendableWrites then leaves the run out, so the unit no longer receives it. On recovery
        // PetWatchdog starts it again.
        io->Store().Remove(local.array, local.index, &Pending());
    } else {
        std::snprintf(text, sizeof text, "Upstream communication restored; reconnecting downstream DTU-%d",
                      m_instance + 1);
        io->PetWatchdog();
    }
    Report("%s", text);
    LogSystemEvent(text);
}

// Moves m_nextPhase into m_pollPhase and collects that phase's blocks. Phase 0 asks for the System
// app, 1 repeats it after a restart handshake, 2 asks for the exported apps, and 3 is the steady
// state, which repeats until nothing can be selected. The caller holds the data lock.
void CremoteApp::BuildRequestList()
{
    m_lists = PollBlockLists{};
    m_out.clear();
    const uint32_t phase = m_nextPhase.load();
    // Phase 6 sends nothing and is not left from here.
    if (m_pollPhase.load() == 6 || m_stopping.load())
        return;
    m_pollPhase.store(phase);
    AppPollDetail* sys = m_details[0];
    switch (phase) {
    case 0: {
        const uint8_t slot = FindAppSlot(1, 0);
        // The fail-safe mode is a 32-bit register, read as a byte.
        const uint8_t mode = GetApp(slot) != nullptr ? GetRegU8(slot, 244, 104) : uint8_t{255};
        // A mode of 255, read or assumed because there is no such local app, turns the upstream
        // watch off until phase 0 runs again.
        m_upstreamEnabled = mode != 255;
        m_upstreamCountdown = kUpstreamDelayCycles;
        AddDetailBlocks(sys);
        m_nextPhase.store(1);
        break;
    }
    case 1:
        if (sys == nullptr) {
            m_nextPhase.store(0);
            return;
        }
        WriteHandshake(sys, sys->RestartHandshake());
        // Set before the protocol test, so phase 2 follows even when nothing could be requested in
        // this cycle.
        m_nextPhase.store(2);
        if (GetProtocol() == nullptr)
            return;
        AddDetailBlocks(sys);
        break;
    case 2:
        // From the highest export down to 1; the System app was already requested in phase 1.
        for (int e = m_detailCount - 1; e >= 1; --e)
            AddDetailBlocks(m_details[e]);
        m_nextPhase.store(3);
        break;
    case 3: {
        if (m_upstreamEnabled) {
            if (m_upstreamCountdown > 0)
                --m_upstreamCountdown;
            else
                CheckUpstream();
        }
        for (int e = 0; e < m_detailCount; ++e)
            AddDetailBlocks(m_details[e]);
        // The selector fills m_out itself, so this phase skips the AddValidBlocks calls below.
        // Without a usable selection the partial list is dropped and the next cycle goes back to
        // phase 1; otherwise m_nextPhase stays 3.
        if (!m_selector.Select(m_lists, m_details, &m_out) || m_out.empty()) {
            m_out.clear();
            m_nextPhase.store(1);
        }
        for (const std::string& r : m_selector.Reports())
            Report("%s", r.c_str());
        return;
    }
    default:
        return;
    }
    // Sets the order of sending in phases 0 to 2: writes, then configuration, calibration and
    // reads.
    AddValidBlocks(m_lists.writes, "write");
    AddValidBlocks(m_lists.configs, "config");
    AddValidBlocks(m_lists.calibrations, "calibration");
    AddValidBlocks(m_lists.reads, "read");
    // Reached when phase 2 found no exported app. After a reset the phases can run 0, 1, 2, 1, 2,
    // 3: the first phase 2 is empty, the next PollCycle scans because the phase is still 2, and
    // the second phase 2 then has details to ask for.
    if (m_out.empty() && m_nextPhase.load() > 2)
        m_nextPhase.store(1);
}

// A run of a write block whose first value this app does not hold (never
// set, or taken away, as the unit's watchdog pet while the upstream link is
// lost) is left out: sending zeros would still count as a value on the
// unit.
const DtuRequestBlock* CremoteApp::SendableWrites(const DtuRequestBlock& block, DtuRequestBlock* filtered)
{
    if (block.spec.kind != kDtuWrite)
        return &block;
    // Values that come from another app of this device count as held, because only this app's
    // stores can be checked here.
    auto held = [&](const VbRegisterDef& d) {
        if (d.source.app != GetAppNo())
            return true;
        AppPollDetail* det = m_details[(d.source.array >> 4) & 15];
        return det != nullptr && det->Store().HasValue(d.source.array, d.source.index);
    };
    // The usual case returns the block itself without a copy. Otherwise the result is the caller's
    // filtered block, so both arguments must live as long as the result is used.
    if (std::all_of(block.defs.begin(), block.defs.end(), held))
        return &block;
    filtered->CopySpec(block);
    for (const VbRegisterDef& d : block.defs)
        if (held(d))
            filtered->Add(d);
    return filtered;
}

bool CremoteApp::LinkLost()
{
    // The frame protocol's 0.7 reads 1 while its link is good (the port
    // ready, the last success well after the last failure).
    uint8_t up = 0;
    // Names the base class to read the link's own register and not this app's override. If the
    // read writes nothing, the value stays 0 and the link counts as lost.
    CcommApp::RegisterGet(0, 7, &up, RegAccess(1));
    return up == 0;
}

// One cycle: reset if asked, bring the stores up to date, scan for exports, wait the configured
// delay, update handshakes, then build the blocks and turn them into request records. Returns the
// number of records, and 0 when there is nothing to send.
int CremoteApp::PollCycle(uint32_t code, void** list, uint32_t* type)
{
    if (code != ProtocolVbHost && code != ProtocolVbClient && code != ProtocolDtuClient) {
        Report("RDTU-%d: unexpected protocol type: %d", m_instance + 1, static_cast<int>(code));
        return 0;
    }
    // The flag is cleared only once the System app's detail exists, so a failed reset is tried
    // again in the next cycle. DataReset takes the write lock, so it has to run before the data
    // lock is taken here.
    if (m_clearNodes.load()) {
        DataReset();
        if (Detail(0) != nullptr)
            m_clearNodes.store(0);
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        if (m_details[0] == nullptr)
            return 0;
        // Comes before the scan, which decides from the values in the System app's store.
        SynchronizeDataValues();
        // This is still the phase of the previous cycle; BuildRequestList moves it on further
        // down.
        if (PollPhaseNow() > 1 && PollPhaseNow() != 6)
            ScanRemoteApps();
    }
    const uint16_t delay = m_config.pollDelayMs;
    // Sleeps with no lock held, so the mirrored registers can be read and written during the
    // delay.
    if (delay != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    const bool linkLost = LinkLost();
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // While the link is up the words stay as received: only a lost link
    // (and a failed request, in OnRequestResult) makes them read failed.
    ClearAiWordsOnLinkLoss(m_details, linkLost);
    // Taken once for the whole cycle. A connection reported after this line leaves the state at 1,
    // and the next cycle handles it.
    const bool connected = m_connectState.load() == 1;
    if (PollPhaseNow() >= 2)
        FollowInstances();
    for (uint32_t e = 0; e < kMaxExports; ++e) {
        AppPollDetail* d = m_details[e];
        if (d == nullptr)
            continue;
        if (d->CalibrationSetMissing())
            d->SetModuleSpan();
        uint8_t v = 0;
        // After a new connection every detail starts its handshake again. In other cycles a value
        // is written only when the detail has a next one.
        if (connected)
            WriteHandshake(d, d->RestartHandshake());
        else if (d->NextHandshakeValue(&v))
            WriteHandshake(d, v);
    }
    if (connected)
        m_connectState.store(2);
    BuildRequestList();
    // Both lists are filled in step, so that OnRequestResult can find the block by position. The
    // caller receives a pointer to m_records itself, and results are matched by address, so the
    // vector must not change while its requests run.
    m_records.clear();
    m_recordBlocks.clear();
    for (DtuRequestBlock* b : m_out) {
        VbRequestRecord r;
        DtuRequestBlock sendable;
        if (!DtuBlockToRecord(*SendableWrites(*b, &sendable), &r))
            continue;
        m_records.push_back(std::move(r));
        // The original block is kept, not the filtered one, which ends with this pass of the loop.
        m_recordBlocks.push_back(b);
    }
    *list = &m_records;
    *type = protoRequestVbFrame;
    return static_cast<int>(m_records.size());
}

// ---- Mirrored registers -------------------------------------------------------------------------

int CremoteApp::MirrorGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled)
{
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    AppPollDetail* d = m_details[array >> 4];
    *handled = d != nullptr && d->Store().TypeOf(array) >= 0;
    // Not handled means that no mirrored app has this array. A handled read that returns 0 means
    // the array is known but holds no value yet.
    if (!*handled)
        return 0;
    uint8_t buf[kRegValueMax] = {};
    const int n = d->Store().Read(array, index, buf, sizeof buf);
    if (n <= 0)
        return 0;
    return RegPut(out, access, buf, static_cast<uint32_t>(n));
}

int CremoteApp::MirrorSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled)
{
    // Checks and prepares under the data lock, sends under the write lock alone, then takes the
    // data lock again to store the value. Returns the width written, or 0 when the value was
    // refused or the write failed.
    uint8_t value[kRegValueMax] = {};
    AppPollDetail* d = nullptr;
    uint32_t width = 0;
    WriteThroughContext prepared;
    {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        d = m_details[array >> 4];
        *handled = d != nullptr && d->Store().TypeOf(array) >= 0;
        if (!*handled) {
            Report("RDTU-%d: unexpected app index %d for %d.%d.%d set request", m_instance + 1, array >> 4,
                   GetAppNo(), array, index);
            return 0;
        }
        // Before the steady state the unit's values are still coming in.
        if (PollPhaseNow() != 3)
            return 0;
        width = CacheServedWidth(d->Store().TypeOf(array));
        // A text may be shorter than its register, so one byte is enough; other types need their
        // full width. A 4-byte value given with 2 bytes is refused, while a 10-byte text is taken
        // and zero-filled.
        if (width == 0 || access.size < (width == kRegValueMax ? 1u : width))
            return 0;
        std::memcpy(value, in, access.size < width ? access.size : width);
        // Without an immediate write the value goes only into the store, and the poll cycle's
        // write blocks carry it to the unit.
        if (!d->IsImmediateWrite(array, index) || !m_writer)
            return d->Store().ClientWrite(array, index, value);
        prepared.detail = d;
        prepared.ownApp = GetAppNo();
        PrepareWriteThrough(&prepared, array, index, value);
    }
    // Sent now over the writer link, without holding the data lock.
    uint32_t result = 0;
    {
        // Taken only after the data lock was released: taking it inside would reverse the lock
        // order and could deadlock with DataReset.
        std::lock_guard<std::recursive_mutex> w(m_writeLock);
        WriteThroughContext c = prepared;
        c.detail = d;
        c.writer = m_writer.get();
        // The shared pointer is held until the write is over, since the context carries just the
        // plain pointer.
        std::shared_ptr<CProtocol> reader = GetProtocol();
        c.reader = reader.get();
        c.config = m_config;
        c.ownApp = GetAppNo();
        c.instance = m_instance + 1;
        std::string report;
        m_timing.Start();
        d->Timing().Start();
        result = DtuWriteThrough(c, array, index, value, &report);
        if (result == 0) {
            m_timing.Stop();
            d->Timing().Stop();
        } else {
            m_timing.AddFailure();
            d->Timing().AddFailure();
            if (!report.empty())
                Report("%s", report.c_str());
        }
    }
    m_writerError.store(result);
    // A failed write leaves the stored value as it was, so reads keep showing the last known one.
    if (result != 0) {
        m_writerNonZeroError.store(result);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // The detail may have gone while the write ran.
    if (m_details[array >> 4] != d)
        return 0;
    // Stored at once, so a read before the next poll already returns the new value.
    d->Store().Force(array, index, value);
    return static_cast<int>(width);
}

int CremoteApp::RemoteRequest(void* buffer)
{
    auto* rq = static_cast<RemoteRegRequest*>(buffer);
    if (rq == nullptr || rq->marker != kRemoteRegRequestMarker || rq->kind != RemoteRequestKind::Value)
        return 0;
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    AppPollDetail* d = nullptr;
    // Two ways to name the app: an empty local register with a remote slot below 255 searches by
    // slot, otherwise the high four bits of the local array give the export.
    const bool byRemoteSlot = rq->local == Register{} && rq->remote.app < 255;
    if (byRemoteSlot) {
        for (uint32_t e = 0; e < kMaxExports && d == nullptr; ++e)
            if (m_details[e] != nullptr && m_details[e]->RemoteSlot() == rq->remote.app)
                d = m_details[e];
        if (d == nullptr)
            return 0;
        // A request by slot does not know the app type, so it is filled in here and the type
        // comparison below passes.
        rq->appType = d->AppType();
    } else {
        d = m_details[(rq->local.array >> 4) & 15];
        if (d == nullptr)
            return 0;
    }
    // Kept because the field is overwritten with the actual type before the two are compared.
    const uint8_t expected = rq->appType;
    Register remote = rq->remote;
    remote.app = d->RemoteSlot();
    Register local{};
    if (!d->RemoteToLocal(remote, &local))
        return 0;
    // The remote field doubles as output and now carries the local address.
    rq->remote = local;
    rq->appType = d->AppType();
    // On a different app type the caller gets the translated address and the actual type, but
    // nothing is read or written.
    if (d->AppType() != expected)
        return static_cast<int>(sizeof(RemoteRegRequest));
    int n = -1;
    if (rq->readBuffer != nullptr) {
        const uint32_t width = CacheServedWidth(d->Store().TypeOf(local.array));
        uint8_t buf[kRegValueMax] = {};
        n = d->Store().Read(local.array, local.index, buf, sizeof buf);
        // Never more than the caller's buffer holds, though the result still reports the length
        // read from the store.
        const uint32_t copy = rq->readCapacity < width ? rq->readCapacity : width;
        if (n > 0)
            std::memcpy(rq->readBuffer, buf, copy);
        rq->result = n;
    }
    // Runs after the read, so a request with both buffers gets the old value back, while the
    // result and return value are those of the write.
    if (rq->writeValue != nullptr) {
        const uint32_t width = CacheServedWidth(d->Store().TypeOf(local.array));
        uint8_t value[kRegValueMax] = {};
        std::memcpy(value, rq->writeValue, width < sizeof value ? width : sizeof value);
        n = d->Store().ClientWrite(local.array, local.index, value);
        rq->result = n;
    }
    // A negative n also covers a request without buffers, which asked only for the address; the
    // struct size tells that it was answered.
    return n < 0 ? static_cast<int>(sizeof(RemoteRegRequest)) : n;
}

int CremoteApp::ExportName(uint8_t exportNumber, void* out, const RegAccess& access)
{
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    AppPollDetail* sys = m_details[0];
    AppPollDetail* d = exportNumber < kMaxExports ? m_details[exportNumber] : nullptr;
    if (sys == nullptr || d == nullptr)
        return 0;
    char name[kRegValueMax] = {};
    constexpr uint8_t kNames = 14;  // the remote System app's strings
    constexpr uint16_t kNameBase = (20u << kDetailIndexBits) + 1;
    // Names are indexed by the unit's slot, not by export number. With the name "Flow" in slot 12
    // the register reads "Flow (12)"; before the name has arrived it reads " (12)".
    sys->Store().Read(kNames, static_cast<uint16_t>(kNameBase + d->RemoteSlot()), name, sizeof name);
    char text[kRegValueMax] = {};
    std::snprintf(text, sizeof text, "%.55s (%d)", name, d->RemoteSlot());
    return RegPut(out, access, text, kRegValueMax);
}

// ---- "RemoteAppTOS" and the timing registers ----------------------------------------------

void CremoteApp::RollTimingSecond()
{
    m_timing.RollSecond();
    // Keeps details from being removed while their counters are rolled.
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    for (AppPollDetail* d : m_details)
        if (d != nullptr)
            d->Timing().RollSecond();
}

uint32_t CremoteApp::TosMain(void* arg)
{
    // The thread function must be static, so the app comes in through the argument.
    static_cast<CremoteApp*>(arg)->TosThread();
    return 0;
}

void CremoteApp::TosThread()
{
    // Until the app is released and start-up is complete; a stop ends the
    // wait (an app stopped during start-up never ran).
    while (m_stopping.load() == 0 && AppExiting.load() == 0 &&
           (StartupDone.load() == 0 || !IsAppLockFree(this, 100)))
        WaitTOS(0);
    // Each pass is one top of second. A wait that returns 0 ends the thread, as do a stop and the
    // program's exit.
    while (WaitTOS(0) != 0 && AppExiting.load() == 0 && m_stopping.load() == 0)
        RollTimingSecond();
}

void CremoteApp::StopTosThread()
{
    // The exchange hands the thread to one caller only, so a second stop finds null and does
    // nothing. Nothing here tells the thread to end; its loops watch m_stopping and AppExiting.
    OSAL_THREAD t = m_tosThread.exchange(nullptr);
    if (t != nullptr)
        ThreadDelete(&t, 10000);
}

void CremoteApp::SetTimingEnabled(bool on)
{
    m_timing.SetEnabled(on);
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    for (AppPollDetail* d : m_details)
        if (d != nullptr)
            d->Timing().SetEnabled(on);
}

namespace {
float Ms(int32_t ns, bool sampled)
{
    // Nanoseconds to milliseconds, 2500000 giving 2.5. Without samples it gives 0 in place of the
    // entry's starting values.
    return sampled ? static_cast<float>(ns) / 1.0e6f : 0.0f;
}
}  // namespace

// 13.i: detail i / 10, field i % 10.
int CremoteApp::TimingGet(uint16_t index, void* out, const RegAccess& access)
{
    if (index >= kMaxExports * 10)
        return 0;
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // Index 23 is field 3, the average, of detail 2.
    AppPollDetail* d = m_details[index / 10];
    const uint32_t field = index % 10;
    float v = 0.0f;
    if (d == nullptr) {
        // An unused export shows 255 as its slot, which tells it apart from slot 0; its other
        // fields read 0.
        v = field == 0 ? 255.0f : 0.0f;
        return RegPutValue(out, access, v);
    }
    ProcTimingEntry& t = d->Timing();
    const bool sampled = t.Total() > 0;
    switch (field) {
    case 0: v = static_cast<float>(d->RemoteSlot()); break;
    case 1: v = Ms(t.Minimum(), sampled); break;
    case 2: v = Ms(t.Maximum(), sampled); break;
    case 3: v = t.Enabled() ? static_cast<float>(t.Average() / 1.0e6) : 0.0f; break;
    case 4: v = Ms(t.Last(), sampled); break;
    case 5: v = static_cast<float>(t.CountLastSecond()); break;
    case 6: v = static_cast<float>(t.Failures()); break;
    default: break;
    }
    return RegPutValue(out, access, v);
}

int CremoteApp::TimingSet(uint16_t index)
{
    if (index >= kMaxExports * 10)
        return 0;
    const uint32_t field = index % 10;
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    AppPollDetail* d = m_details[index / 10];
    // The written value is not looked at: a write to any of fields 1 to 4 resets the detail's
    // whole entry, and the other fields refuse it.
    if (d == nullptr || field < 1 || field > 4)
        return 0;
    d->Timing().Reset();
    // The size of the float register, as for a normal write.
    return 4;
}

void CremoteApp::ResetStatistics(bool own, bool writer)
{
    static const std::pair<uint8_t, uint16_t> kStats[] = {{2, 4}, {2, 5}, {2, 7}, {2, 42}, {2, 41},
                                                          {2, 6}, {2, 8}, {2, 9}, {2, 10}};
    const uint32_t zero = 0;
    const uint8_t zeroByte = 0;
    if (own) {
        // Calls the base class directly, so the zeros go to the reader link's registers and do not
        // pass through this app's own override.
        for (const auto& [a, i] : kStats)
            CcommApp::RegisterSet(a, i, &zero, RegAccess(4));
        CcommApp::RegisterSet(0, 39, &zeroByte, RegAccess(1));
        m_lastNonZeroError.store(0);
        m_lastError.store(0);
    }
    // The writer link exists only once it was created, so a reset of its counters before that does
    // nothing.
    if (writer && m_writer) {
        for (const auto& [a, i] : kStats)
            m_writer->RegisterSet(a, i, &zero, RegAccess(4));
        m_writer->RegisterSet(0, 39, &zeroByte, RegAccess(1));
        m_writerNonZeroError.store(0);
        m_writerError.store(0);
    }
}
