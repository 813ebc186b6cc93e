/*
 * Hosts one IEC resource as an app: it picks a free instance and resource number, loads and saves
 * IEC.cfg, and owns the worker threads, the dispatcher and the variable table. The constructor
 * sets up identity and directory, Initialize reads the configuration and starts the threads, and
 * the destructor takes it all down in reverse dependency. State common to all IEC apps lives in
 * Shared(), including the messaging context, which the last live app removes. Configuration is
 * guarded by the app lock, while the status text and the table pointer have locks of their own.
 */
#include "iecApp/iecApp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "iecApp/IecShared.h"
#include "osal/Messaging.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint8_t kRevision = 1;
constexpr uint32_t kCountLockMs = 1000;
constexpr int kServerBodyJoins = 20;
constexpr int kThreadPriority = 21;
constexpr uint32_t kTimingWindow = 100;

// Process-wide switch that Initialize reads: when it is off, the configuration and events are
// still set up but no thread starts.
std::atomic<bool> g_runThreads{true};

// Texts read from a file end within their field.
void Terminate(char* field, size_t size)
{
    field[size - 1] = 0;
}

}  // namespace

bool IsIecAppType(uint8_t type)
{
    return type == 13 || (type >= 110 && type <= 113);
}

void CiecApp::SetRunThreads(bool on)
{
    g_runThreads.store(on);
}

// ---- Construction --------------------------------------------------------------------------

CiecApp::CiecApp(uint8_t slot, char* rowText65, char* options65, uint8_t type) : CqxApp(slot, rowText65, options65)
{
    // The entries start with timing off, so they count calls but take no durations until enabled.
    for (auto& t : m_timing)
        t = std::make_unique<TimingEntry>(kTimingWindow, false);
    m_requester = std::make_unique<IECWorkerThread>("requester", this);
    m_serverBody = std::make_unique<IECWorkerThread>("serverBody", this);
    m_type = type;
    m_version = kIecVersion;
    // The client id follows from the instance, so it differs between apps as the instance does:
    // instance 2 gives 4003.
    m_instanceNo = FindFreeInstance();
    m_clientId = static_cast<uint16_t>(m_instanceNo + 4001);
    IecShared& s = Shared();
    {
        std::lock_guard<std::mutex> g(s.countLock);
        ++s.instanceCounter;
    }
    // A directory set before this point is kept; otherwise one is made from the row text.
    if (m_appDir == nullptr)
        MakeAppDir("IEC", 0, rowText65);
    if (m_appDir != nullptr) {
        if (!DirExists(m_appDir))
            DirCreate(m_appDir);
        m_dir = MapDataPath(m_appDir).Narrow();
        while (!m_dir.empty() && (m_dir.back() == '/' || m_dir.back() == '\\'))
            m_dir.pop_back();
    }
    if (options65 == nullptr || options65[0] == 0) {
        // The resource number is still 0 here.
        char opts[65] = {};
        const uint8_t own = GetAppTypeOfSlot(slot);
        // For a slot of type 13 the text becomes "wait=13.65535,delay=0". It is stored for the
        // slot and also kept in m_options, so both agree.
        std::snprintf(opts, sizeof opts, "wait=%hhu.%hu,delay=%d", own, static_cast<unsigned short>(0xffff), 0);
        SetSlotOptions(opts, slot);
        m_options = NVX_String(opts);
    }
}

CiecApp::~CiecApp()
{
    // The stop flag comes first, and the app lock is then given up completely, because a thread
    // that needs that lock to finish could not be joined while this one holds it.
    m_stop.store(1);
    const int holds = AccessUnlockAll(this, nullptr);
    m_serverBody->Stop(kServerBodyJoins);
    m_requester->Stop(kServerBodyJoins);
    if (m_tosThread != nullptr)
        ThreadDelete(&m_tosThread, 10000);
    m_serverBody.reset();
    m_requester.reset();
    // From here on the counts made by other apps pass over this one, although it may still be in
    // its slot.
    m_deleted.store(true);
    const int live = CountLiveIecApps();
    IecShared& s = Shared();
    // Only an exact 0, no other live IEC app, tears down what is shared. A count of -1 after a
    // lock timeout takes the other branch, so a context that may be in use stays. The manager is
    // disconnected while the dispatcher still exists, and the context goes after the dispatcher
    // that used it.
    if (live == 0) {
        if (m_dispatcher && m_dispatcher->IsManagerConnected())
            m_dispatcher->DisconnectFromManager();
        RestartRuntime();
        DeleteDispatcher();
        OSAL_messaging::OSAL_MessageApi::DeleteSharedContext(kIecContextName);
        s.contextCreated = false;
    } else {
        DeleteDispatcher();
    }
    {
        std::lock_guard<std::mutex> g(s.countLock);
        // The counter does not fall below -1, however often this runs.
        if (--s.instanceCounter < 0)
            s.instanceCounter = -1;
    }
    ClearVariableTable();
    // The lock is taken again as many times as it was dropped, so the caller's own unlocks still
    // match.
    if (holds > 0)
        AccessRelock(this, holds, nullptr);
}

uint8_t CiecApp::FindFreeInstance() const
{
    // Bits 0 to 10 stand for the instances, and those of other IEC apps are cleared. With 0, 1 and
    // 3 taken the mask is 0x7f4, so an app whose own number is not free gets 2.
    uint32_t mask = 0x7ff;
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s) {
        auto* other = dynamic_cast<CiecApp*>(GetApp(s));
        if (other != nullptr && other != this && other->m_instanceNo <= 10)
            mask &= ~(1u << other->m_instanceNo);
    }
    // A number the app already has is kept while no other app holds it, so a repeated call does
    // not renumber it.
    if (m_instanceNo <= 10 && (mask & (1u << m_instanceNo)) != 0)
        return m_instanceNo;
    // The search covers 0 to 9; 10 is the fallback and is reported.
    for (uint8_t i = 0; i < 10; ++i)
        if (mask & (1u << i))
            return i;
    PrintDebugString("Too many IEC resources active, cannot find a free Resource number for app# %d, using %d",
                     m_appNo, 10);
    return 10;
}

bool CiecApp::IsResourceNumberFree(int n) const
{
    // Bit n-1: numbers outside 1..11 are never free.
    if (n < 1 || n > kIecMaxResource)
        return false;
    uint32_t mask = 0x7ff;
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s) {
        auto* other = dynamic_cast<CiecApp*>(GetApp(s));
        if (other == nullptr || other == this)
            continue;
        // An app without a number has 0 and clears no bit. With 1 and 3 taken the mask is 0x7fa,
        // so 2 is free.
        const int r = other->m_cfg.resourceNumber;
        if (r >= 1 && r <= kIecMaxResource)
            mask &= ~(1u << (r - 1));
    }
    return (mask & (1u << (n - 1))) != 0;
}

int CiecApp::CountLiveIecApps()
{
    IecShared& s = Shared();
    // Polled rather than a timed lock: the wait is short and rare.
    std::unique_lock<std::mutex> g(s.liveLock, std::defer_lock);
    for (uint32_t waited = 0; !g.try_lock(); waited += 10) {
        // The steps reach 1000 after 100 sleeps of 10 ms. The result is then -1, which callers
        // must keep apart from 0.
        if (waited >= kCountLockMs)
            return -1;
        OSAL_sleep(10);
    }
    int n = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count; ++slot) {
        auto* other = dynamic_cast<CiecApp*>(GetApp(slot));
        // The cast gives null for an app of another kind. The calling app is left out, so 0 means
        // that no other remains.
        if (other != nullptr && other != this && !other->m_deleted.load())
            ++n;
    }
    return n;
}

// ---- Start-up ------------------------------------------------------------------------------

void CiecApp::Initialize()
{
    AppLockHold lock(this);
    if (LoadConfig()) {
        // Cleared before the instance check, so that a save asked for below is not wiped out
        // again.
        m_configDirty.store(false);
        // The instance chosen at construction wins over the stored one, as the file may hold a
        // number that another app has now.
        if (m_cfg.instance != m_instanceNo) {
            m_cfg.instance = m_instanceNo;
            MarkConfigDirty();
        }
        m_desiredState.store(1);
    } else {
        m_cfg.resourceName[0] = 0;
        m_cfg.fixedAnnunciator = 'U';
        m_cfg.instance = m_instanceNo;
        m_cfg.lastKernelState = 1;
        m_cfg.skipPoolCopy = 0;
        m_cfg.autoStart = 0;
        // Instances 0 to 10 map to resource numbers 1 to 11, so apps with different instances
        // start from different defaults.
        m_cfg.resourceNumber = static_cast<uint16_t>(m_instanceNo + 1);
        m_cfg.annunciatorMode = 2;
        m_cfg.ioThreads = 4;
        m_cfg.poolEntry = -1;
        SetDesiredKernelState(1);
        SetStatusText("Could not restore configuration on startup");
        MarkConfigDirty();
    }
    IecShared& s = Shared();
    // The first app to get here creates the context for all, and its ioThreads value decides. If
    // creation fails the flag stays false, and the next Initialize tries again.
    if (!s.contextCreated) {
        s.contextCreated =
            OSAL_messaging::OSAL_MessageApi::CreateSharedContext(kIecContextName, m_cfg.ioThreads > 0 ? m_cfg.ioThreads : 4);
    }
    // Mode 0 alone applies the fixed annunciator; the defaults above use mode 2 and skip this.
    if (m_cfg.annunciatorMode == 0)
        SetAnnunciator(m_cfg.fixedAnnunciator);
    if (!IsResourceNumberFree(m_cfg.resourceNumber)) {
        // The search ends: 1..11, then none.
        int n = 1;
        // With 1 and 2 taken n stops at 3. With all 11 taken it stops at 12, and 0 is stored for
        // "none".
        while (n <= kIecMaxResource && !IsResourceNumberFree(n))
            ++n;
        m_cfg.resourceNumber = static_cast<uint16_t>(n <= kIecMaxResource ? n : 0);
        MarkConfigDirty();
        if (n > kIecMaxResource) {
            PrintDebugString("IEC-%d: no free resource number (1..%d are taken), no connection to the runtime",
                             m_appNo, kIecMaxResource);
            SetStatusText("No free resource number, not connected");
        }
    }
    // Done once the resource number is final, because the empty table is built with that number.
    ClearVariableTable();
    SetDefaultPartNumber();
    {
        std::lock_guard<std::mutex> g(s.countLock);
        std::snprintf(s.runtimeVersion, sizeof s.runtimeVersion, "%s", "5.70.36");
    }
    // Without a number neither events nor threads are made; the Stop calls in the destructor then
    // find no thread and return at once.
    if (!HasResourceNumber())
        return;
    // Both workers get their events here, before any thread runs that could wait on them. The
    // requester is prepared but not started in this method.
    m_serverBody->Init(m_cfg.resourceNumber);
    m_requester->Init(m_cfg.resourceNumber);
    if (!g_runThreads.load())
        return;
    m_serverBody->Start(ServerBodyMain);
    // Must follow Start, since SetPriority does nothing while there is no thread handle.
    m_serverBody->SetPriority(kThreadPriority);
    char name[32];
    std::snprintf(name, sizeof name, "IECtos-%d", m_cfg.resourceNumber);
    // This thread is a plain handle outside IECWorkerThread, so the destructor has to free it
    // separately.
    m_tosThread = ThreadCreate(name, 0, 0, TosMain, this, 0, nullptr);
}

// ---- Configuration file --------------------------------------------------------------------

std::string CiecApp::GetConfigPath() const
{
    return m_appDir != nullptr ? std::string(m_appDir) + "\\IEC.cfg" : std::string();
}

bool CiecApp::LoadConfig()
{
    const std::string path = GetConfigPath();
    // Cleared up front, so each failed load leaves an all-zero block for Initialize to fill with
    // defaults.
    std::memset(&m_cfg, 0, sizeof m_cfg);
    if (path.empty())
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // The size depends on the version in the header. The local block starts zeroed, so fields that
    // a shorter block lacks read as 0.
    const size_t block = h.version == 1 ? kIecBlockSizeV1 : kIecBlockSize;
    IecConfigBlock c{};
    // The block begins at byte 3, directly behind the header; LoadIndirects relies on the same
    // offset.
    const bool ok = FileRead(f, &c, static_cast<uint32_t>(block), 3) == block;
    FileClose(f);
    if (!ok) {
        std::memset(&m_cfg, 0, sizeof m_cfg);
        if (h.version == 1)
            MarkConfigDirty();
        return false;
    }
    Terminate(c.name, sizeof c.name);
    Terminate(c.text, sizeof c.text);
    Terminate(c.symbolFile, sizeof c.symbolFile);
    Terminate(c.resourceName, sizeof c.resourceName);
    c.tablePlace = 0;
    c.ioThreads = 4;
    // Anything outside -1 to 49 becomes -1, the value that the defaults in Initialize also use.
    if (c.poolEntry < -1 || c.poolEntry > 49)
        c.poolEntry = -1;
    // The name becomes a directory below the app's: one plain name only.
    if (c.resourceName[0] != 0 && !IsPlainResourceName(c.resourceName)) {
        PrintDebugString("IEC-%d: resource %d: resource name \"%.64s\" in %s refused (not one plain name)", m_appNo,
                         c.resourceNumber, c.resourceName, "IEC.cfg");
        std::memset(c.resourceName, 0, sizeof c.resourceName);
        c.poolEntry = -1;
    }
    // The member is replaced only after the corrections above. LoadIndirects takes its count from
    // m_cfg, so it has to come after this assignment.
    m_cfg = c;
    m_autoStart.store(c.autoStart != 0);
    LoadIndirects(block);
    MarkConfigDirty();
    // The stored value never takes effect (4 on load, then at most 2).
    if (m_cfg.ioThreads > 2) {
        m_cfg.ioThreads = 2;
        MarkConfigDirty();
    } else if (m_cfg.ioThreads <= 0) {
        m_cfg.ioThreads = 4;
        MarkConfigDirty();
    }
    return true;
}

void CiecApp::LoadIndirects(size_t blockSize)
{
    if (blockSize == 0)
        return;
    m_indirects.clear();
    uint32_t count = m_cfg.indirectCount;
    if (count == 0)
        return;
    // The count comes from the file: at most 65535, and no more than the file
    // can hold is read (the rest stays 0).
    if (count > kIecMaxIndirects) {
        PrintDebugString("IEC-%d: resource %d: indirect count %u in %s cut to %u", m_appNo, m_cfg.resourceNumber,
                         count, "IEC.cfg", kIecMaxIndirects);
        count = kIecMaxIndirects;
        m_cfg.indirectCount = count;
    }
    // The table gets its full length in zeros first, so an unreadable file still leaves as many
    // entries as the count says.
    m_indirects.assign(count, 0);
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(GetConfigPath().c_str(), &h);
    if (FileHandleValid(f)) {
        const int64_t size = FileGetSize(f);
        const int64_t at = 3 + static_cast<int64_t>(blockSize);
        // Whole entries of 4 bytes behind the block are counted. If 10 bytes follow it, held is 2,
        // and with a count of 5 the last three entries stay 0.
        const int64_t held = size > at ? (size - at) / 4 : 0;
        const uint32_t n = held < count ? static_cast<uint32_t>(held) : count;
        // A short read clears the whole table instead of keeping a partly filled one.
        if (n > 0 && FileRead(f, m_indirects.data(), n * 4, at) != n * 4)
            std::fill(m_indirects.begin(), m_indirects.end(), 0);
        FileClose(f);
    }
    MarkConfigDirty();
}

bool CiecApp::SetIndirectCount(uint32_t n)
{
    // A count above the limit is refused and changes nothing, unlike the load, which cuts it.
    if (n > kIecMaxIndirects)
        return false;
    AppLockHold lock(this);
    // Existing entries keep their values and added ones are 0. Table and count change under one
    // lock hold, matching the way WriteConfig copies them.
    m_indirects.resize(n, 0);
    m_cfg.indirectCount = n;
    MarkConfigDirty();
    return true;
}

IecConfigBlock CiecApp::Config() const
{
    return m_cfg;
}

// Copies everything to be saved under the app lock, then does the file work from the copies with
// the lock released, so slow storage does not hold up other users of the app.
void CiecApp::WriteConfig()
{
    IecShared& s = Shared();
    s.configTiming.Start();
    IecConfigBlock block{};
    std::vector<uint32_t> table;
    std::vector<std::string> manifests;
    std::string path;
    {
        AppLockHold lock(this);
        block = m_cfg;
        table = m_indirects;
        path = GetConfigPath();
        // Cleared together with the copy and before the write, so a change made during the write
        // asks for another save.
        m_configDirty.store(false);
        // The exchange takes the pool change once; the names are copied here because the manifests
        // are written without the lock.
        if (m_poolChanged.exchange(false))
            for (int i = 0; i < m_poolCount; ++i)
                manifests.push_back(m_poolNames[i]);
    }
    // The live flag and the real table length override the copied fields, so the stored count
    // matches the entries that follow the block.
    block.autoStart = m_autoStart.load() ? 1 : 0;
    block.tablePlace = 0;
    block.indirectCount = static_cast<uint32_t>(table.size());
    // The scope above gave back its own hold; this drops those the caller may still have and
    // remembers how many.
    const int holds = AccessUnlockAll(this, nullptr);
    for (const std::string& name : manifests)
        WriteResourceManifest(name);
    bool failed = false;
    // An empty path, when there is no app directory, takes the same error branch as a file that
    // cannot be created.
    OSAL_FILE f = path.empty() ? OSAL_INVALID_FILE : CreateHeader(path.c_str());
    if (!FileHandleValid(f)) {
        s.configTiming.CountError();
        SetStatusText("Error saving current config");
        failed = true;
    } else {
        if (FileWrite(f, &block, sizeof block) != sizeof block) {
            PrintDebugString("Resource %d: failed to write config file: %s", block.resourceNumber, std::strerror(errno));
            failed = true;
        } else if (!table.empty()) {
            const uint32_t bytes = static_cast<uint32_t>(table.size() * 4);
            if (FileWrite(f, table.data(), bytes) != bytes) {
                PrintDebugString("Resource %d: failed to write indirects to config file: %s", block.resourceNumber,
                                 std::strerror(errno));
                failed = true;
            }
        }
        // A short file never replaces the one on disk.
        if (failed) {
            FileDiscard(f);
        } else if (!FileClose(f)) {
            // A failing close counts as a failed save too, so success is not assumed from the
            // writes alone.
            PrintDebugString("Resource %d: failed to write config file: %s", block.resourceNumber, std::strerror(errno));
            failed = true;
        }
        if (failed) {
            s.configTiming.CountError();
            SetStatusText("Error saving current config");
        }
        s.configTiming.End();
    }
    // The caller gets its holds back on success and failure alike.
    if (holds > 0)
        AccessRelock(this, holds, nullptr);
    // Not written: asked for again by the next step.
    if (failed)
        MarkConfigDirty();
    if (failed)
        PrintDebugString("Resource %d: config write averaging %lf nsecs, %d errors, failed=%d", block.resourceNumber,
                         s.configTiming.Enabled() ? s.configTiming.Average() : 0.0,
                         static_cast<int>(s.configTiming.Failures()), 1);
}

void CiecApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    NVX_String cold(m_appDir);
    NVX_String coldPath = MapColdPath(cold);
    // The old copy is emptied first, so files since removed from the app directory do not linger
    // in it.
    DirDeleteAll(coldPath, true);
    CopyToCold(NVX_String(m_appDir), L"*.*", true);
}

void CiecApp::Stop()
{
    CqxApp::Stop();
    // This only asks the thread to end and does not wait; the join takes place in the destructor.
    m_serverBody->RequestExit();
}

// ---- Texts ---------------------------------------------------------------------------------

void CiecApp::SetStatusText(const char* text)
{
    // The text has its own lock, so it can be set whether or not the app lock is held, as
    // WriteConfig does after dropping it. Longer text is cut to the field, and null clears it.
    std::lock_guard<std::mutex> g(m_statusLock);
    std::snprintf(m_status, sizeof m_status, "%s", text ? text : "");
}

std::string CiecApp::StatusText() const
{
    std::lock_guard<std::mutex> g(m_statusLock);
    return m_status;
}

void CiecApp::SetDefaultPartNumber()
{
    uint8_t type = m_type;
    // An unexpected type is reported and replaced by the basic one, so the lookup below still has
    // a type to work with.
    if (!IsIecAppType(type)) {
        PrintDebugString("Unexpected configured apptype=%d", type);
        type = kIecBasicType;
    }
    AppTypeDescriptor d{};
    const long part = GetAppTypeDescriptor(type, &d) ? static_cast<long>(d.partNumber) : 0L;
    // Part 1234 with revision 1 gives "0001234-001"; without a descriptor the result is
    // "0000000-001".
    std::snprintf(m_partNumber, sizeof m_partNumber, "%07ld-%03d", part, kRevision);
}

int CiecApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this);
    // The caller's buffer must hold 65 bytes. It is zeroed whole and at most 64 are copied, so the
    // text is always terminated.
    std::memset(out65, 0, 65);
    const size_t n = strnlen(m_partNumber, 64);
    std::memcpy(out65, m_partNumber, n);
    return static_cast<int>(n);
}

bool CiecApp::SetDesiredKernelState(int state)
{
    // State -1 is stored and drops the resource's part number, yet the result is false; callers
    // cannot read false as "unchanged" here.
    if (state == -1) {
        SetDefaultPartNumber();
        m_resourcePartNumber[0] = 0;
        m_desiredState.store(-1);
        return false;
    }
    // State 5 needs both a resource name and a number. If one is missing, the earlier desired
    // state stays as it was.
    if (state == 5) {
        if (m_cfg.resourceName[0] == 0 || m_cfg.resourceNumber == 0)
            return false;
        m_desiredState.store(5);
        // A part number supplied by the resource takes precedence over the one derived from the
        // app type.
        if (m_resourcePartNumber[0] != 0)
            std::snprintf(m_partNumber, sizeof m_partNumber, "%.64s", m_resourcePartNumber);
        else
            SetDefaultPartNumber();
        return true;
    }
    m_desiredState.store(state);
    return true;
}

int CiecApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this);
    // Without a configured name the base class supplies one.
    if (m_cfg.name[0] == 0)
        return CqxBaseApp::GetName(out65);
    std::memset(out65, 0, 65);
    const size_t n = strnlen(m_cfg.name, sizeof m_cfg.name - 1);
    std::memcpy(out65, m_cfg.name, n);
    return static_cast<int>(n);
}
int CiecApp::SetName(const char* text) { return StoreText(m_cfg.name, text); }
bool CiecApp::GetText(char* out) { return CopyText(m_cfg.text, out) > 0; }
int CiecApp::SetText(const char* text) { return StoreText(m_cfg.text, text); }

void CiecApp::ReportResourceException(const std::exception* e, const char* fmt, ...)
{
    char text[1000];
    va_list a;
    va_start(a, fmt);
    std::vsnprintf(text, sizeof text, fmt, a);
    va_end(a);
    // The formatted text is cut at 999 characters. A null exception pointer is allowed and prints
    // as "Unknown type", which suits a catch-all handler.
    PrintDebugString("*** EXCEPTION *** Resource %d: %s ('%s')", m_cfg.resourceNumber, text,
                     e != nullptr ? e->what() : "Unknown type");
}

// ---- Dispatcher and symbols ----------------------------------------------------------------

IECDispatch* CiecApp::GetDispatcher()
{
    // Created on first use and then reused. One whose connections cannot be set up is discarded at
    // the return below, so the next call starts afresh.
    if (m_dispatcher)
        return m_dispatcher.get();
    auto d = std::make_unique<IXLMessageDispatcher>(m_cfg.resourceNumber, m_cfg.ioThreads);
    if (!d->ConnectionsReady() && !d->SetupConnections())
        return nullptr;
    m_dispatcher = std::move(d);
    // The status object is given a raw pointer to the dispatcher, so it must not outlive it.
    m_dispatcherStatus = std::make_unique<IXLMessageDispatcherStatus>(m_dispatcher.get());
    return m_dispatcher.get();
}

void CiecApp::DeleteDispatcher()
{
    // The status object goes first because it was built on the dispatcher. The stages are then set
    // back, so a new dispatcher goes through its setup from the start.
    m_dispatcherStatus.reset();
    m_dispatcher.reset();
    Shared().ixlManagerInit.store(false);
    m_stage.store(1);
    m_clientInitStage = 0;
}

bool CiecApp::LoadSymbolFile()
{
    char configured[65];
    {
        AppLockHold lock(this);
        // The name is copied under the lock, and the file is then read into a separate table
        // without it, so readers keep using the old table during the load.
        std::memcpy(configured, m_cfg.symbolFile, sizeof configured);
    }
    const std::string path = "\\" + IecSymbolFilePath(configured, m_cfg.resourceNumber);
    auto t = std::make_shared<IecVariableTable>(m_appNo, static_cast<int>(m_cfg.resourceNumber));
    // The sequence itself runs on the next loop pass, with the new table.
    t->OnSpecialVariable([this] { m_partStep.store(1); });
    const bool ok = t->LoadFile(path);
    if (!t->StatusText().empty())
        SetStatusText(t->StatusText().c_str());
    {
        AppLockHold lock(this);
        // Both flags are taken from the table before it is moved away below; t is empty after a
        // successful load.
        m_partNumberFound = t->PartNumberRecord() != nullptr;
        m_numRegistersFound = t->NumRegistersRecord() != nullptr;
    }
    // The table is replaced even when the load fails, then by an empty one, so variables of an
    // earlier file do not remain visible.
    StoreVariables(ok ? std::shared_ptr<const IecVariableTable>(std::move(t))
                      : std::make_shared<const IecVariableTable>(m_appNo, static_cast<int>(m_cfg.resourceNumber)));
    return ok;
}

void CiecApp::StoreVariables(std::shared_ptr<const IecVariableTable> t)
{
    std::lock_guard<std::mutex> g(m_tableLock);
    // Only the pointer is swapped. A reader that took a snapshot keeps the old table alive until
    // it lets go of it.
    m_variables = std::move(t);
}

std::shared_ptr<const IecVariableTable> CiecApp::VariablesSnapshot() const
{
    std::lock_guard<std::mutex> g(m_tableLock);
    // Callers never get null: before a table is stored they receive an empty one.
    return m_variables ? m_variables : std::make_shared<const IecVariableTable>();
}

void CiecApp::ClearVariableTable()
{
    StoreVariables(std::make_shared<const IecVariableTable>(m_appNo, static_cast<int>(m_cfg.resourceNumber)));
}

const IecVariableRecord* CiecApp::GetVariableRecord(size_t variable) const
{
    // Valid while the table is loaded; the register handlers hold a snapshot.
    return VariablesSnapshot()->Record(variable);
}

// ---- Threads -------------------------------------------------------------------------------

uint32_t CiecApp::TosMain(void* arg)
{
    auto* app = static_cast<CiecApp*>(arg);
    // The stop conditions are tested before each wait, so a stop is noticed once the current
    // WaitTOS returns. A result of 0 also ends the thread; any other rolls all timing entries,
    // which sets the period their last-second values cover.
    while (!app->IsStopped() && !OSAL_thread_stopRequested() && WaitTOS(0) != 0)
        for (auto& t : app->m_timing)
            t->RollSecond();
    return 0;
}

CqxBaseApp* CreateIecApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    // Nothing here keeps the new object, so it belongs to the caller.
    return new CiecApp(slot, rowText65, options65, type);
}
