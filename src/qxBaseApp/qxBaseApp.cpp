/*
 * Implements what apps have in common: directory, configuration files, cycle timing, threads and
 * default answers for registers and names. A changed setting is handed to the write service, whose
 * thread writes under the app's lock; CommitConfig follows that write by comparing a request
 * counter with a completion counter. Timing uses two records: a cycle fills the inactive one and
 * then switches the index, so readers need no lock. Directories and instance numbers are made
 * unique by walking the app table. Free helpers for check bytes, NaN patterns, version texts and
 * key lookup come last.
 */
#include "qxBaseApp/qxBaseApp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/SecurityPaths.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ByteHelpers.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

constexpr size_t kStoredTextMax = 31;

// The caller owns the copy and releases it with delete[]; s must not be null.
char* DupText(const char* s)
{
    const size_t n = std::strlen(s);
    char* r = new char[n + 1];
    std::memcpy(r, s, n + 1);
    return r;
}

// out needs max + 1 bytes, because the terminator goes behind the last character copied: with max
// 31, a text of 40 characters fills out[0] to out[30] and out[31] becomes 0. A null in counts as
// an empty text, and a null out just measures.
size_t CopyBounded(char* out, const char* in, size_t max)
{
    size_t n = 0;
    if (in != nullptr)
        while (n < max && in[n] != 0)
            ++n;
    if (out != nullptr) {
        if (n)
            std::memcpy(out, in, n);
        out[n] = 0;
    }
    return n;
}

uint32_t Micro(const OSAL_DateTime& t)
{
    return static_cast<uint32_t>(t.nanosecond / 1000);
}

}  // namespace

// ---- Construction -------------------------------------------------------------

CqxBaseApp::CqxBaseApp(uint8_t appNo, const char* tableText, const char* options, AppRole role)
    : m_appNo(appNo), m_tableText(tableText ? tableText : ""), m_options(options ? options : ""), m_role(role)
{
    OSAL_criticalsection_initialize(&m_threadsLock);
    // Held by the constructing thread until start-up releases the app.
    m_lock = OSAL_mutex_create("appLock", true);
    m_writeConfigDone = OSAL_event_create(nullptr, true, true);
    if (m_writeConfigDone == nullptr) {
        QX_LOCATION();
        PrintDebugString("Failed to create WriteConfig event");
    }
    char dir[65] = {};
    // The directory is set before the registration below, so the app already has it when the write
    // service learns of the app.
    if (tableText != nullptr && GetKeyValue(tableText, "Dir", dir, sizeof dir) > 0)
        SetAppDir(dir, nullptr);
    // An object built before it has a slot (a meter run's alarm companion,
    // whose files its run's file pass writes) has no writes of its own.
    if (appNo != 0 && appNo != kNoSlot && !RegisterWriteCfgApp(this)) {
        QX_LOCATION();
        PrintDebugString("Scheduled File writes NOT initialized");
    }
}

// Builds the app manager, which takes 255 as its number, gets no directory and does not register
// for configuration writes. It also sets the process-wide thread, exit and cold-start flags, so
// their earlier values are lost.
CqxBaseApp::CqxBaseApp(int runThreads) : m_appNo(255), m_instance(255)
{
    m_lockCount.store(-1);
    OSAL_criticalsection_initialize(&m_threadsLock);
    m_lock = OSAL_mutex_create("appManager", true);
    AppThreadsEnabled.store(runThreads ? 1 : 0);
    AppExiting.store(0);
    ColdStartFlag.store(0);
}

CqxBaseApp::~CqxBaseApp()
{
    // The manager frees the table; an ordinary app leaves the write service. Both happen before
    // the lock, the event and the directory text are released, because a write still under way
    // uses them.
    if (IsAppManager()) {
        FreeAppTable();
        DeleteWaitTosWakeEvent();
    } else {
        // The file thread must not write an object that is gone.
        UnregisterWriteCfgApp(this);
    }
    if (m_lock != nullptr)
        OSAL_mutex_delete(m_lock);
    if (m_writeConfigDone != nullptr)
        OSAL_event_delete(m_writeConfigDone);
    delete[] m_appDir;
    OSAL_criticalsection_delete(&m_threadsLock);
}

// Settles the app's directory: checks it, makes it unique in the table, creates it when missing
// and, if asked, writes it back into the row text. An empty or refused dir changes nothing and
// returns the present directory, which may be null. The returned text belongs to the app and
// becomes invalid when the directory is replaced. rowText65 must have room for 65 bytes.
const char* CqxBaseApp::SetAppDir(const char* dir, char* rowText65)
{
    if (dir == nullptr || *dir == 0)
        return m_appDir;
    // The row text is a host's: its directory is created here and deleted
    // with the app, so it must stay inside the data tree.
    if (!IsAppDirAllowed(dir, m_appNo)) {
        QX_LOCATION();
        PrintDebugString("App %d: directory '%s' refused", m_appNo, dir);
        return m_appDir;
    }
    std::string candidate(dir);
    // Another app of the table with the same directory: "-2" until unique.
    for (bool clash = true; clash;) {
        clash = false;
        for (uint8_t s = 0; s < GetAppCount(); ++s) {
            CqxBaseApp* other = GetApp(s);
            if (other == nullptr || other == this || other->GetAppDir() == nullptr)
                continue;
            if (NVX_String(other->GetAppDir()).CompareNoCase(NVX_String(candidate.c_str())) == 0) {
                // The longer name may meet an app already passed, so the scan starts again at slot
                // 0. With "\A" and "\A-2" taken, "\A" becomes "\A-2" and then "\A-2-2".
                candidate += "-2";
                clash = true;
                break;
            }
        }
    }
    char rowDir[65] = {};
    const bool rowNamesDir = rowText65 != nullptr && GetKeyValue(rowText65, "Dir", rowDir, sizeof rowDir) > 0;
    // A directory already set is kept when the row text names one; the row text is then rewritten
    // below with the kept directory.
    if (m_appDir == nullptr || !rowNamesDir) {
        // candidate is a copy, so freeing the old text does no harm when dir points to that same
        // text.
        delete[] m_appDir;
        m_appDir = DupText(candidate.c_str());
    }
    NVX_String path(m_appDir);
    // The cold store fills only a directory that was missing, so files already in the data tree
    // are not replaced by older copies.
    if (!DirExists(path)) {
        NVX_String create(m_appDir);
        DirCreate(create);
        CopyFromCold(NVX_String(m_appDir), true);
    }
    // The row text is cut at 64 characters, of which "Dir = " takes 6.
    if (rowText65 != nullptr)
        std::snprintf(rowText65, 65, "Dir = %s", m_appDir);
    return m_appDir;
}

// ---- Default virtual interface -------------------------------------------------

void CqxBaseApp::PostInitialize() {}

// Fills a missing or empty data tree from the cold store and returns true when it did so. A false
// result means that the tree already holds something and was left alone.
bool CqxBaseApp::PrepareDataDirs(const char* coldDir, const char* /*dataDir*/)
{
    NVX_String cold(coldDir ? coldDir : "");
    if (!DirExists(cold, true)) {
        NVX_String c(cold);
        DirCreate(c, true);
    }
    NVX_String root(kDataTreePrefix);
    NVX_String rootProbe(root);
    if (DirExists(root, true) && !DirIsEmpty(rootProbe, true))
        return false;
    NVX_String create(kDataTreePrefix);
    DirCreate(create, true);
    CopyFromCold(NVX_String(L""), false);
    NVX_String coldShared(L"\\Shared");
    // The path is mapped in place to the cold store, so the test looks at the cold copy while the
    // creation below uses the path in the data tree.
    MapColdPath(coldShared);
    if (DirExists(coldShared, true)) {
        NVX_String shared(L"\\Shared");
        DirCreate(shared);
        CopyFromCold(NVX_String(L"\\Shared"), true);
    }
    return true;
}

// Writes an app's configuration and copies it to the cold store under the
// app's own lock, as the file thread does, so a write never races a change.
static void SaveAppToCold(CqxBaseApp* app)
{
    if (!AccessLock(app, app->GetLock(), true, kLockWaitForever)) {
        QX_LOCATION();
        PrintDebugString("App %d not saved to the cold store: it is being deleted", app->GetAppNo());
        return;
    }
    // The order matters: the copy takes the files as they lie in the directory, so the current
    // settings must be written first.
    app->WriteConfig();
    app->SaveConfigToCold();
    AccessUnlock(app, app->GetLock(), true);
}

// Index 0 saves the apps of the whole table, and any other index n saves slot n - 1: 1 means slot
// 0, 3 means slot 2. True says that the app was found, even if its save was given up for want of
// the lock.
bool CqxBaseApp::UpdateColdConfig(uint8_t index)
{
    if (index == 0) {
        for (uint8_t s = 0; s < GetAppCount(); ++s) {
            PinnedApp pinned(s);
            if (CqxBaseApp* app = pinned.get())
                SaveAppToCold(app);
        }
        return true;
    }
    PinnedApp pinned(static_cast<uint8_t>(index - 1));
    CqxBaseApp* app = pinned.get();
    if (app == nullptr)
        return false;
    SaveAppToCold(app);
    return true;
}

int CqxBaseApp::GetRegUnits(uint8_t, uint16_t, void*) { return 0; }
int CqxBaseApp::GetRegCount(uint8_t) { return 0; }

// The base class knows just the timing array and ignores the index, so an index there without a
// register is given a type as well. 0 stands for an unknown array.
int CqxBaseApp::RegisterType(uint8_t array, uint16_t)
{
    return array == m_timing.arrayNo ? RegTypeULONG : 0;
}

int CqxBaseApp::RegisterSize(uint8_t array, uint16_t)
{
    return array == m_timing.arrayNo ? 4 : 0;
}

int CqxBaseApp::RegisterRun(uint8_t, uint16_t, uint16_t, int*, uint32_t*, void*, uint32_t)
{
    return 0;
}

int CqxBaseApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array != m_timing.arrayNo || out == nullptr)
        return 0;
    return TimingRegisterGet(index, out, access);
}

int CqxBaseApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&)
{
    if (array != m_timing.arrayNo || in == nullptr)
        return 0;
    // These are the indexes TimingRegisterGet can answer. The value written is not looked at: a
    // write to one of them asks for new statistics, which CycleEnd starts when the cycle finishes.
    if (index == 0xFFF0 || (index >= 0xFFF2 && index <= 0xFFFB)) {
        m_timing.resetRequest.store(1);
        return 4;
    }
    return 0;
}

int CqxBaseApp::SetRegisterExt(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    return RegisterSet(array, index, in, access);
}

uint8_t CqxBaseApp::GetType() { return m_type; }
uint16_t CqxBaseApp::GetVersion() { return m_version; }

bool CqxBaseApp::WriteHeader(OSAL_FILE file)
{
    // ReadHeader3 compares this type when the file is loaded and leaves the version to its caller.
    const FileHeader3 h{m_type, m_version};
    return WriteHeader3(file, &h);
}

bool CqxBaseApp::WriteHeader3(OSAL_FILE file, const FileHeader3* header)
{
    return header != nullptr && FileWrite(file, header, sizeof *header) == sizeof *header;
}

bool CqxBaseApp::WriteHeader7(OSAL_FILE file, const FileHeader7* header)
{
    return header != nullptr && FileWrite(file, header, sizeof *header) == sizeof *header;
}

// out is filled even when the check fails, so a caller can look at a foreign type or version, but
// the return value decides whether the file may be used.
bool CqxBaseApp::ReadHeader3(OSAL_FILE file, FileHeader3* out)
{
    FileHeader3 h{};
    const bool ok = FileRead(file, &h, sizeof h) == sizeof h && h.type == m_type;
    if (out)
        *out = h;
    return ok;
}

bool CqxBaseApp::ReadHeader7(OSAL_FILE file, FileHeader7* out)
{
    FileHeader7 h{};
    const bool ok = FileRead(file, &h, sizeof h) == sizeof h && h.type == m_type;
    if (out)
        *out = h;
    return ok;
}

// On success the file stays open, positioned behind the header, and the caller closes it. A file
// that cannot be opened gives the invalid handle without a report; one that opens with a wrong or
// short header is closed and reported.
OSAL_FILE CqxBaseApp::OpenHeader3(const char* path, FileHeader3* out)
{
    OSAL_FILE f = FileOpen(path);
    if (!FileHandleValid(f))
        return OSAL_INVALID_FILE;
    if (!ReadHeader3(f, out)) {
        FileClose(f);
        ReportDamagedFile(path, "header", "not read, defaults kept");
        return OSAL_INVALID_FILE;
    }
    return f;
}

// Works like OpenHeader3 with a length test added: a header that counts 100 bytes needs at least
// 100 behind it, and more are accepted.
OSAL_FILE CqxBaseApp::OpenHeader7(const char* path, FileHeader7* out)
{
    OSAL_FILE f = FileOpen(path);
    if (!FileHandleValid(f))
        return OSAL_INVALID_FILE;
    FileHeader7 h{};
    // The header counts the bytes behind it: a shorter file is truncated
    // and is not loaded.
    const bool ok = ReadHeader7(f, &h) && FileGetSize(f) - static_cast<int64_t>(sizeof h) >= h.length;
    if (out)
        *out = h;
    if (!ok) {
        FileClose(f);
        ReportDamagedFile(path, "header or length", "not read, defaults kept");
        return OSAL_INVALID_FILE;
    }
    return f;
}

// Configuration files are written beside the old one and replace it at
// FileClose, so a crash or a failed write leaves the old file or the new,
// never a truncated one. A header that cannot be written leaves the old
// file untouched.
template <class WriteHeaderFn>
static OSAL_FILE CreateWithHeader(const char* path, WriteHeaderFn writeHeader)
{
    OSAL_FILE f = FileCreateReplace(path, kFileAttrNormal);
    if (!FileHandleValid(f))
        return OSAL_INVALID_FILE;
    if (!writeHeader(f)) {
        // Closing would put the new file in the old one's place, so it is discarded instead.
        FileDiscard(f);
        return OSAL_INVALID_FILE;
    }
    return f;
}

OSAL_FILE CqxBaseApp::CreateHeader7(const char* path, const FileHeader7* header)
{
    // A null header makes WriteHeader7 fail, and the file at path then stays as it was.
    return CreateWithHeader(path, [&](OSAL_FILE f) { return WriteHeader7(f, header); });
}

OSAL_FILE CqxBaseApp::CreateHeader(const char* path)
{
    return CreateWithHeader(path, [&](OSAL_FILE f) { return WriteHeader(f); });
}

OSAL_FILE CqxBaseApp::CreateHeader3(const char* path, const FileHeader3* header)
{
    return CreateWithHeader(path, [&](OSAL_FILE f) { return WriteHeader3(f, header); });
}

// The versions for wide paths narrow the path and call the ones above; the narrowed text lives
// until that call returns.
OSAL_FILE CqxBaseApp::OpenHeader3(const NVX_String& path, FileHeader3* out)
{
    return OpenHeader3(path.Narrow().c_str(), out);
}

OSAL_FILE CqxBaseApp::OpenHeader7(const NVX_String& path, FileHeader7* out)
{
    return OpenHeader7(path.Narrow().c_str(), out);
}

OSAL_FILE CqxBaseApp::CreateHeader7(const NVX_String& path, const FileHeader7* header)
{
    return CreateHeader7(path.Narrow().c_str(), header);
}

OSAL_FILE CqxBaseApp::CreateHeader(const NVX_String& path)
{
    return CreateHeader(path.Narrow().c_str());
}

OSAL_FILE CqxBaseApp::CreateHeader3(const NVX_String& path, const FileHeader3* header)
{
    return CreateHeader3(path.Narrow().c_str(), header);
}

// Default for an app without a configuration file: it writes nothing and leaves a line in the
// system log. With three-digit numbers the text has 59 characters, which fits the buffer.
void CqxBaseApp::WriteConfig()
{
    char line[64];
    std::snprintf(line, sizeof line, "App %d of type %d has not implemented WriteConfig( void )", m_appNo, m_type);
    LogSystemEvent(line);
}

bool CqxBaseApp::ConfigWriteWaiting()
{
    return m_writePending.load() != 0;
}

// Waits up to timeoutMs until the changes made so far are written, and tells whether the last
// write succeeded. The app's lock is given up during the wait and then taken again as often as
// before, so values the caller read under the lock may have changed on return.
bool CqxBaseApp::CommitConfig(uint32_t timeoutMs)
{
    // A write under way (its request taken, its file not yet in place)
    // covers the changes made before it started: it is waited for too.
    const bool underWay = static_cast<int32_t>(m_cfgWritten.load() - m_cfgRequested.load()) < 0;
    if (!underWay && !ConfigWriteWaiting())
        return m_cfgWriteOk.load();
    // Nothing carries out configuration writes (no System app): there is
    // nothing to wait for.
    if (!WriteCfgServing())
        return true;
    // The file thread writes under this app's lock.
    const int holds = AccessUnlockAll(this, nullptr);
    const uint64_t until = OSAL_get_time_ms64() + timeoutMs;
    // Without a pending change the wait is for the write already under way.
    uint32_t want = m_cfgRequested.load();
    bool asked = false, reached = false;
    for (;;) {
        // One call asks at most once, without delay. The request number is then read again, so
        // that the wait covers this request and not just an earlier write. A refused request ends
        // the wait as a failure.
        if (!asked && ConfigWriteWaiting()) {
            asked = true;
            if (!ScheduleWriteCfg(this, 0))
                break;
            want = m_cfgRequested.load();
        }
        // The signed difference keeps the order right when the counters wrap: with want 0, a
        // written count of 0xFFFFFFFF gives -1 and the wait goes on, while 0 gives 0 and ends it.
        // A count beyond want serves as well.
        if (static_cast<int32_t>(m_cfgWritten.load() - want) >= 0) {
            reached = true;
            break;
        }
        // The time is tested after the counters, so a write that is already finished counts even
        // with a timeout of 0.
        if (OSAL_get_time_ms64() >= until)
            break;
        OSAL_sleep(1);
    }
    // Success, refusal and timeout all come through here, so the caller gets its holds on the lock
    // back in each case.
    AccessRelock(this, holds, nullptr);
    return reached && m_cfgWriteOk.load();
}

// Writes a header with the length and then the data; null data is accepted only with length 0.
// After a false result the file may already hold the header or part of the data, so the caller
// must not keep it as a complete file.
bool CqxBaseApp::WriteBlock(OSAL_FILE file, const void* data, uint32_t length, uint8_t tag, uint16_t tag2)
{
    const FileHeader7 h{tag, tag2, length};
    if (!WriteHeader7(file, &h))
        return false;
    // A header that counts bytes which did not go out is no block.
    if (length == 0)
        return true;
    return data != nullptr && FileWrite(file, data, length) == length;
}

// Part number 12345 with revision 7 gives "0012345-007" and returns 11, the length without the
// terminator. A type unknown to the catalog gives an empty text and 0.
int CqxBaseApp::GetPartNumber(char* out65)
{
    AppTypeDescriptor d{};
    if (!GetAppTypeDescriptor(m_type, &d)) {
        if (out65)
            out65[0] = 0;
        return 0;
    }
    return std::snprintf(out65, 65, "%07ld-%03d", static_cast<long>(d.partNumber), d.revision);
}

// Gives the stored name, or the default from GetName when none is stored, and returns its length
// with the terminator: "Pump" returns 5. locked says that the caller already holds the app's lock.
// out must have the 65 bytes GetName may fill, although a stored name uses at most 32.
int CqxBaseApp::CopyNameOrDefault(const char* stored, char* out, bool locked)
{
    if (out == nullptr)
        return 0;
    if (!locked && !AccessLockOwn(this, true, kLockWaitForever))
        return 0;
    size_t n = 0;
    if (stored != nullptr && stored[0] != 0)
        n = CopyBounded(out, stored, kStoredTextMax);
    else
        n = static_cast<size_t>(GetName(out));
    if (!locked)
        AccessUnlockOwn(this, true);
    return static_cast<int>(n) + 1;
}

int CqxBaseApp::StoreName(char* stored, const char* text)
{
    return StoreText(stored, text);
}

int CqxBaseApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    out65[0] = 0;
    AppTypeDescriptor d{};
    if (!GetAppTypeDescriptor(m_type, &d))
        return 0;
    // Instance 2 of a type named "Run" gives "Run-2" and instance 0 plain "Run". The length
    // returned leaves out the terminator, so CopyNameOrDefault adds one.
    if (m_instance != 0)
        return std::snprintf(out65, 65, "%s-%d", d.name, m_instance);
    return std::snprintf(out65, 65, "%s", d.name);
}

int CqxBaseApp::SetName(const char*) { return 0; }

int CqxBaseApp::CopyText(const char* stored, char* out)
{
    if (out == nullptr)
        return 0;
    // The lock keeps StoreText from changing the text halfway through the copy.
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return 0;
    const size_t n = CopyBounded(out, stored, kStoredTextMax);
    AccessUnlockOwn(this, true);
    return static_cast<int>(n) + 1;
}

// stored must have 32 bytes: 31 characters and the terminator. A null text empties it. The result
// counts the whole text given, even when it was cut: 40 characters return 41 although 31 are kept.
int CqxBaseApp::StoreText(char* stored, const char* text)
{
    if (stored == nullptr)
        return 0;
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return 0;
    CopyBounded(stored, text, kStoredTextMax);
    stored[kStoredTextMax] = 0;
    m_configChanged = 1;
    // The write needs the lock held here, so it cannot start on a half-stored text.
    ScheduleWriteCfg(this, 0);
    AccessUnlockOwn(this, true);
    return static_cast<int>(text ? std::strlen(text) : 0) + 1;
}

bool CqxBaseApp::GetText(char* out)
{
    if (out)
        out[0] = 0;
    return true;
}

int CqxBaseApp::SetText(const char*) { return 0; }
int CqxBaseApp::GetRegBlock(uint8_t, uint16_t, void*) { return 0; }
int CqxBaseApp::SetRegBlock(uint8_t, uint16_t, const void*) { return 0; }

void CqxBaseApp::DeleteAppDir()
{
    // Passing this keeps the app's own table entry from counting as another owner of the
    // directory, which would stop the deletion.
    if (m_appDir != nullptr)
        DeleteAppDirTree(m_appDir, this);
}

// Copies the *.cfg and *.cal files; whatever else the directory holds is not saved by this call.
void CqxBaseApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CopyToCold(NVX_String(m_appDir), L"*.cfg", false);
    CopyToCold(NVX_String(m_appDir), L"*.cal", false);
}

void CqxBaseApp::ResetData() {}

// Asks for the stop without waiting; JoinAppThreads does the waiting. The flags are set before the
// threads are asked, so a thread that notices the request finds them already changed.
void CqxBaseApp::Stop()
{
    m_stop.store(1);
    m_running.store(0);
    RequestAppThreadsStop();
}

void CqxBaseApp::EnterSleep() {}
void CqxBaseApp::SpareHook() {}
void CqxBaseApp::Initialize() {}
void CqxBaseApp::SettingsChanged() {}
bool CqxBaseApp::HasSelectableUnits() { return false; }
bool CqxBaseApp::IsCalibrating() { return false; }
void CqxBaseApp::PushInputUnitsFor(uint32_t) {}

// ---- Cycle timing ----------------------------------------------------------------

void CqxBaseApp::CycleStart()
{
    // The index is 0 or 1, so 1 - index is the record that readers are not using.
    const uint32_t inactive = 1 - m_timing.activeIndex.load();
    OSAL_getLocalTime(&m_timing.records[inactive].start);
}

// Completes the record begun by CycleStart and makes it the one readers see. CycleStart must come
// first in each cycle, since otherwise the start time in this record is that of an older cycle.
void CqxBaseApp::CycleEnd()
{
    const uint32_t active = m_timing.activeIndex.load();
    const uint32_t inactive = 1 - active;
    CycleTiming& r = m_timing.records[inactive];
    const CycleTiming& last = m_timing.records[active];
    OSAL_getLocalTime(&r.end);

    const int64_t wholeSeconds = OSAL_dateTimeToEpoch(&r.end) - OSAL_dateTimeToEpoch(&r.start);
    r.startUs = Micro(r.start);
    // The sum is formed in 64 bits, so an end fraction smaller than the start fraction does not
    // wrap. From 10.9 s to 12.1 s wholeSeconds is 2, and 2000000 + 100000 - 900000 gives 1200000
    // microseconds.
    r.elapsedUs = static_cast<uint32_t>(wholeSeconds * 1000000 + Micro(r.end) - Micro(r.start));
    r.crossedSecond = wholeSeconds != 0 ? 1 : 0;
    // Counted from the second in which the cycle began, so it can pass 1000000: a start at 900000
    // with 1200000 elapsed ends at 2100000.
    const uint32_t endUs = r.startUs + r.elapsedUs;
    // Taking and clearing the request in one step leaves a request that arrives later for the next
    // cycle. After a reset this cycle is the first one counted, so minimum and maximum are both
    // its own values.
    if (m_timing.resetRequest.exchange(0) != 0) {
        r.minElapsedUs = r.maxElapsedUs = r.elapsedUs;
        r.crossedCount = r.crossedSecond;
        r.cycleCount = 1;
        r.minStartUs = r.maxStartUs = r.startUs;
        r.maxEndUs = endUs;
    } else {
        // The totals continue from the record last published, because r still holds those of the
        // cycle before that.
        r.cycleCount = last.cycleCount + 1;
        r.crossedCount = last.crossedCount + r.crossedSecond;
        r.minElapsedUs = r.elapsedUs < last.minElapsedUs ? r.elapsedUs : last.minElapsedUs;
        r.maxElapsedUs = r.elapsedUs > last.maxElapsedUs ? r.elapsedUs : last.maxElapsedUs;
        r.minStartUs = r.startUs < last.minStartUs ? r.startUs : last.minStartUs;
        r.maxStartUs = r.startUs > last.maxStartUs ? r.startUs : last.maxStartUs;
        r.maxEndUs = endUs > last.maxEndUs ? endUs : last.maxEndUs;
    }
    // This has to be the last step: from here on readers take r, so its fields must be complete.
    m_timing.activeIndex.store(inactive);
}

int CqxBaseApp::TimingRegisterGet(uint16_t index, void* out, const RegAccess& access)
{
    // An object that is not the one in its slot of the app table has no timing to report.
    if (GetApp(m_appNo) != this)
        return 0;
    auto read = [&](const CycleTiming& r, uint32_t* v) -> bool {
        switch (index) {
        case 0xFFF0: {
            // The month is raised by one and the year cut to two digits, so month 0 of 2031 is
            // packed as 1 and 31.
            PackedDateTime p{static_cast<uint8_t>(r.start.month + 1), static_cast<uint8_t>(r.start.day),
                             static_cast<uint8_t>(r.start.year % 100), static_cast<uint8_t>(r.start.hour),
                             static_cast<uint8_t>(r.start.minute), static_cast<uint8_t>(r.start.second)};
            *v = PackedDateToSeconds(&p);
            return true;
        }
        case 0xFFF2: *v = r.startUs; return true;
        case 0xFFF3: *v = r.elapsedUs; return true;
        case 0xFFF4: *v = r.crossedSecond; return true;
        case 0xFFF5: *v = r.minElapsedUs; return true;
        case 0xFFF6: *v = r.maxElapsedUs; return true;
        case 0xFFF7: *v = r.crossedCount; return true;
        case 0xFFF8: *v = r.cycleCount; return true;
        case 0xFFF9: *v = r.minStartUs; return true;
        case 0xFFFA: *v = r.maxStartUs; return true;
        case 0xFFFB: *v = r.maxEndUs; return true;
        default: return false;
        }
    };
    uint32_t idx = m_timing.activeIndex.load();
    uint32_t v = 0;
    if (!read(m_timing.records[idx], &v))
        return 0;
    // A cycle that ended during the read switched the record: read again.
    const uint32_t now = m_timing.activeIndex.load();
    // The result needs no test, because the same index was already accepted for the first record.
    if (now != idx)
        read(m_timing.records[now], &v);
    return RegPutValue(out, access, v);
}

// ---- Instances and annunciator ------------------------------------------------------

uint8_t CqxBaseApp::AssignInstance()
{
    // Counts up from the present number until no other app of the same type has it, scanning the
    // table anew after each step. With 0 and 1 taken, an app that starts at 0 ends at 2; a number
    // that is already free is kept.
    for (bool used = true; used;) {
        used = false;
        for (uint8_t s = 0; s < GetAppCount(); ++s) {
            CqxBaseApp* other = GetApp(s);
            if (other != nullptr && other != this && other->GetType() == m_type &&
                other->GetInstance() == m_instance) {
                ++m_instance;
                used = true;
                break;
            }
        }
    }
    return m_instance;
}

void CqxBaseApp::SetAnnunciator(uint8_t code)
{
    m_annunciator = code;
    ForwardAnnunciator(this, m_appNo, code);
}

// ---- Directories -------------------------------------------------------------------

const char* CqxBaseApp::MakeAppDir(const char* stem, uint32_t n, char* rowText65)
{
    char dir[65] = {};
    // Numbering starts behind n: stem "Run" with n = 2 tries "\Run-3" first, then "\Run-4" if an
    // app has that. The test for the largest number ends the loop before k could wrap to 0.
    for (uint32_t k = n + 1;; ++k) {
        std::snprintf(dir, sizeof dir, "\\%s-%u", stem ? stem : "", static_cast<unsigned>(k));
        bool used = false;
        for (uint8_t s = 0; s < GetAppCount() && !used; ++s) {
            CqxBaseApp* other = GetApp(s);
            used = other != nullptr && other != this && other->GetAppDir() != nullptr &&
                   NVX_String(other->GetAppDir()).CompareNoCase(NVX_String(dir)) == 0;
        }
        if (!used || k == 0xFFFFFFFFu)
            break;
    }
    // SetAppDir checks the name again and may keep or alter a directory, so its result counts and
    // not dir.
    return SetAppDir(dir, rowText65);
}

bool IsAppDirAllowed(const char* dir, uint8_t slot)
{
    if (dir == nullptr || *dir == 0)
        return false;
    // A lone separator names the root of the data tree, which only slot 0 may have.
    if ((dir[0] == '\\' || dir[0] == '/') && dir[1] == 0)
        return slot == 0;
    if (!IsPlainDirPath(dir))
        return false;
    NVX_String mapped(dir);
    MapDataPath(mapped);
    // Deleting the app would take the security file with it, a right the
    // app table does not give. Its cold copy is at the same place in the
    // cold store, where the app's cold files go.
    return !mapped.IsEmpty() && !IsTreeRoot(mapped, FileTree::Data) && !PathHoldsSecurityFile(mapped);
}

namespace {

// Deletes what full (a directory) holds, except the directories in keep
// (full paths inside it) and those leading to them.
void DeleteDirKeeping(const NVX_String& full, const std::vector<NVX_String>& keep)
{
    // The entries are collected first and deleted after the search is closed, so the deletions
    // cannot disturb the listing.
    std::vector<NVX_String> children;
    std::vector<bool> dirs;
    WIN32_FIND_DATA fd{};
    NVX_String pattern(full);
    if (OSAL_DIR d = DirFindFirst(pattern, &fd, true)) {
        do {
            // Hidden entries stay, as with DirDelete.
            if (fd.cFileNameA[0] == '.')
                continue;
            children.push_back(full + L"\\" + NVX_String(fd.cFileNameA));
            // A link to a directory is treated as a file, so what it points to is not entered.
            dirs.push_back((fd.dwFileAttributes & kFileAttrDirectory) != 0 &&
                           (fd.dwFileAttributes & OSAL_FILE_ATTRIBUTE_SYMLINK) == 0);
        } while (FileFindNext(d, &fd));
        FileFindClose(d);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        NVX_String child(children[i]);
        if (!dirs[i]) {
            FileDelete(child, true);
            continue;
        }
        // A child inside a kept directory, or equal to it, stays whole; this test must precede the
        // next one, which also matches equal paths. Keeping "\A\B\C" while "\A" is emptied enters
        // "\A\B", finds "\A\B\C" there and leaves it.
        if (std::any_of(keep.begin(), keep.end(), [&](const NVX_String& k) { return PathIsWithin(child, k); }))
            continue;
        if (std::any_of(keep.begin(), keep.end(), [&](const NVX_String& k) { return PathIsWithin(k, child); }))
            DeleteDirKeeping(child, keep);
        else
            DirDelete(child, true);
    }
}

}  // namespace

// Deletes an app's directory but spares the directories of other apps inside it. self is the app
// being deleted, whose own entry is passed over.
void DeleteAppDirTree(const char* dir, const CqxBaseApp* self)
{
    // Never the System app's "\": that would empty the whole data tree.
    if (!IsAppDirAllowed(dir, kEmptyAppType))
        return;
    const NVX_String mine = MapDataPath(dir);
    std::vector<NVX_String> keep;
    for (uint8_t s = 1; s < GetAppCount(); ++s) {
        PinnedApp app(s);
        if (!app || app.get() == self || app->GetAppDir() == nullptr || !IsAppDirAllowed(app->GetAppDir(), s))
            continue;
        const NVX_String theirs = MapDataPath(app->GetAppDir());
        if (PathIsWithin(theirs, mine))
            keep.push_back(theirs);
    }
    NVX_String full(mine);
    // With no other app's directory inside, the tree can go as a whole.
    if (keep.empty()) {
        DirDelete(full, true);
        return;
    }
    // Another app's directory is this very one: nothing here is only ours.
    for (const NVX_String& k : keep)
        if (PathIsWithin(mine, k))
            return;
    DeleteDirKeeping(mine, keep);
}

// ---- Threads of the app ----------------------------------------------------------------

OSAL_THREAD CqxBaseApp::CreateAppThread(const char* name, OSAL_THREAD_FUNC entry, void* arg, uint32_t stackSize)
{
    uint32_t tid = 0;
    OSAL_THREAD h = ThreadCreate(name, 0, stackSize, entry, arg, 0, &tid);
    // The thread list owns the handle: JoinAppThreads deletes it once the thread has ended, so the
    // caller must not. A failed creation returns null and adds nothing.
    if (h != nullptr) {
        OSAL_criticalsection_enter(&m_threadsLock);
        m_threads.push_back(h);
        OSAL_criticalsection_leave(&m_threadsLock);
    }
    return h;
}

void CqxBaseApp::RequestAppThreadsStop()
{
    OSAL_criticalsection_enter(&m_threadsLock);
    for (OSAL_THREAD h : m_threads)
        OSAL_thread_requestStop(h);
    OSAL_criticalsection_leave(&m_threadsLock);
}

// Asks the threads to stop and waits for them, with timeoutMs as the limit for all together.
// Threads that did not end stay in the list for a later call, and true means that the list is
// empty. Called from one of the app's own threads it returns false, because that thread remains.
bool CqxBaseApp::JoinAppThreads(uint32_t timeoutMs)
{
    OSAL_criticalsection_enter(&m_threadsLock);
    // The waits work on a copy without the lock, since a thread that needs the lock in order to
    // finish would otherwise block its own join.
    std::vector<OSAL_THREAD> threads = m_threads;
    OSAL_criticalsection_leave(&m_threadsLock);
    const uint32_t start = OSAL_get_time_ms();
    std::vector<OSAL_THREAD> left;
    for (OSAL_THREAD h : threads) {
        if (OSAL_thread_isCurrent(h)) {
            left.push_back(h);  // an app's own thread cannot join itself
            continue;
        }
        OSAL_thread_requestStop(h);
        const uint32_t spent = OSAL_DeltaTime(start);
        // Of 1000 ms with 700 spent, the next thread gets 300. Once the time is used up the rest
        // is 0, where the plain unsigned difference would wrap to a huge wait.
        const uint32_t rest = spent < timeoutMs ? timeoutMs - spent : 0;
        if (OSAL_thread_join(h, rest) == 0) {
            OSAL_THREAD gone = h;
            ThreadDelete(&gone, 0);
        } else {
            QX_LOCATION();
            PrintDebugString("App %d: thread %s did not end", m_appNo, OSAL_threadGetName(h).c_str());
            left.push_back(h);
        }
    }
    OSAL_criticalsection_enter(&m_threadsLock);
    // Threads made while this ran are kept too.
    for (OSAL_THREAD h : m_threads)
        if (std::find(threads.begin(), threads.end(), h) == threads.end())
            left.push_back(h);
    // The new list holds the threads that did not end and those added meanwhile; joined ones drop
    // out.
    m_threads = left;
    const bool all = m_threads.empty();
    OSAL_criticalsection_leave(&m_threadsLock);
    return all;
}

uint32_t CqxBaseApp::AppThreadCount()
{
    OSAL_criticalsection_enter(&m_threadsLock);
    const uint32_t n = static_cast<uint32_t>(m_threads.size());
    OSAL_criticalsection_leave(&m_threadsLock);
    return n;
}

// ---- Helpers ---------------------------------------------------------------------

uint8_t CalcCheckByte(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return 0;
    uint16_t crc = 0;
    uint8_t sum = 0;
    // The CRC takes the bytes from last to first, while the sum below runs forwards. Testing i
    // before lowering it reaches index 0 without wrapping the unsigned counter.
    for (uint32_t i = length; i-- > 0;)
        crc = Crc16(crc, &data[i], 1);
    for (uint32_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    // The negation makes both CRC bytes, the sum and the result add up to 0 modulo 256. A CRC of
    // 0x1234 and a sum of 0x10 give 0x56, so the result is 0xAA.
    return static_cast<uint8_t>(-(static_cast<uint8_t>(crc) + static_cast<uint8_t>(crc >> 8) + sum));
}

void SetFloatNaN(float* out)
{
    if (out == nullptr)
        return;
    // Exponent bits all set, the top mantissa bit clear and the lowest set: a signalling NaN. It
    // is copied as bytes because a floating-point assignment could turn it into a quiet one.
    const uint32_t bits = 0x7F800001u;
    std::memcpy(out, &bits, sizeof bits);
}

void SetDoubleNaN(double* out)
{
    if (out == nullptr)
        return;
    // The same pattern in the 64-bit format.
    const uint64_t bits = 0x7FF0000000000001ull;
    std::memcpy(out, &bits, sizeof bits);
}

namespace {

// Next run of digits at or after *p; false when there is none.
bool NextNumber(const char*& p, unsigned long long* value)
{
    while (*p && !std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == 0)
        return false;
    unsigned long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Below this limit v * 10 + 9 still fits in 64 bits. Further digits are skipped but
        // consumed, so they are not taken for the next number.
        if (v < 1000000000000000000ull)
            v = v * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    *value = v;
    return true;
}

}  // namespace

// Returns 1 when b is newer, -1 when a is newer, and -999 when a holds no number at all. Runs of
// digits are compared as numbers: "1.9" against "1.10" gives 1, because 9 is less than 10. When
// either text runs out first the result is 0, so "1.2" and "1.2.5" count as equal.
int CompareVersionStrings(const char* a, const char* b)
{
    const char* pa = a ? a : "";
    const char* pb = b ? b : "";
    bool first = true;
    for (;;) {
        unsigned long long na = 0, nb = 0;
        if (!NextNumber(pa, &na))
            return first ? -999 : 0;
        first = false;
        if (!NextNumber(pb, &nb))
            return 0;
        if (na < nb)
            return 1;
        if (na > nb)
            return -1;
    }
}

// Takes the word behind the first '=' that follows the key and returns its length. The value ends
// at a blank, tab, comma or semicolon: "Dir = \Run-1, x" with the key "Dir" gives "\Run-1" and 6.
int GetKeyValue(const char* text, const char* key, char* out, uint32_t outSize)
{
    // Emptied first, so a key that is not found leaves an empty text.
    if (out != nullptr && outSize > 0)
        out[0] = 0;
    if (text == nullptr || key == nullptr || *key == 0 || out == nullptr || outSize == 0)
        return 0;
    // The search ignores case by using lower-case copies. They have the same length as the
    // originals, so positions found in them also fit text, from which the value is copied with its
    // case intact.
    std::string lower(text), lkey(key);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lkey)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(lkey);
    if (at == std::string::npos)
        return 0;
    const size_t eq = lower.find('=', at + lkey.size());
    if (eq == std::string::npos)
        return 0;
    size_t i = eq + 1;
    while (i < lower.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    size_t j = i;
    while (j < lower.size() && text[j] != ' ' && text[j] != ',' && text[j] != ';' && text[j] != '\t')
        ++j;
    size_t n = j - i;
    // A value that does not fit is cut to leave room for the terminator, and the cut length is
    // returned.
    if (n >= outSize)
        n = outSize - 1;
    std::memcpy(out, text + i, n);
    out[n] = 0;
    return static_cast<int>(n);
}
