/*
 * Runs the pad control app once a second: it reads the inputs of groups and wells, decides which
 * waiting well each group may release, and writes the results to the wells' registers. Step holds
 * the pad mutex over three phases that must keep their order, because ScheduleReleases uses the
 * open counts that ScanGroupsAndWells has just made, and ApplyReleases sends what ScheduleReleases
 * marked as pending. The phases share the group and well tables under the app lock, and the scan
 * and the release writes let go of it before they touch registers. Changes set dirty flags; Step
 * looks at these every 60 steps and schedules a save, for which WriteConfig copies the tables
 * under the lock and writes the files outside it.
 */
#include "padApp/PadCtlApp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
#include "osal/osal_debug.h"
#include "osal/osal_sync.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr const char* kDefaultOptions = "wait=1.0,delay=2";
constexpr int kThreadPriority = 24;
constexpr uint8_t kRevision = 3;

// The thread object is made on first use and never deleted, so no destructor runs for it at
// program exit while an app might still refer to it.
ControlAppThread& PadThread()
{
    static ControlAppThread* thread =
        new ControlAppThread("PadCtl", kPadAppType, kThreadPriority, RunPadCtlPass, kPadAppType, true);
    return *thread;
}

// Guards g_stepHook, which a test may replace while the shared thread is inside Step.
std::mutex g_hookLock;
std::function<void()> g_stepHook;

// Flattens a table into its raw bytes for a file, so T must be trivially copyable and its memory
// layout is the file layout. An empty table gives an empty vector and skips memcpy, since data()
// may then be null.
template <typename T>
std::vector<uint8_t> RecordBytes(const std::vector<T>& records)
{
    std::vector<uint8_t> bytes(records.size() * sizeof(T));
    if (!records.empty())
        std::memcpy(bytes.data(), records.data(), bytes.size());
    return bytes;
}

}  // namespace

uint32_t RunPadCtlPass()
{
    // StepApps picks the apps to run; the lambda is the whole work of one app in one pass, with
    // Step kept between the cycle calls.
    return PadThread().StepApps<CpadctlApp>([](CpadctlApp& app) {
        app.CycleStart();
        app.Step();
        app.CycleEnd();
    });
}

CqxBaseApp* CreatePadCtlApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CpadctlApp(slot, rowText65, options65);
}

void CpadctlApp::SetOwnThread(bool on)
{
    PadThread().SetOwnThread(on);
}

void CpadctlApp::SetStepHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_stepHook = std::move(hook);
}

// ---- Construction ------------------------------------------------------------------------

CpadctlApp::CpadctlApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kPadAppType;
    m_version = kPadVersion;
    // The base set-up comes before any file access: FilePath needs m_appDir, and without a
    // directory each read below fails and the defaults stay.
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir("PadCtl", 0, rowText65);
    ControlAppSetUp(*this, slot, options65, kDefaultOptions, m_options);
    m_padMutex = OSAL_mutex_create("PadCtl", false);
    {
        AppLockHold lock(this);
        // Defaults go in first and the file is laid over them. The read functions are virtual, but
        // during construction the versions of this class run, not those of a derived class.
        m_cfg = PadConfig{};
        m_cfg.wellCount = kPadDefaultWells;
        m_cfg.groupCount = kPadDefaultGroups;
        m_cfg.logCount = kPadDefaultLog;
        // With no readable configuration the defaults count as a change, so the next save check
        // writes them out.
        if (!ReadConfig())
            m_cfgDirty = true;
        // The counts must be final here, because they size the tables that the reads below fill.
        // If wellCount is 8 and the file holds 5 records, wells 6 to 8 keep the names "Well 6" to
        // "Well 8" from SetWellDefaults.
        m_wells.resize(m_cfg.wellCount);
        SetWellDefaults(0);
        m_groups.resize(m_cfg.groupCount);
        SetGroupDefaults(0);
        m_log.assign(m_cfg.logCount, PadLogEntry{});
        // A table read is written again with the record size of this
        // version; one that cannot be read keeps its defaults unwritten.
        m_wellsDirty = ReadWells();
        m_groupsDirty = ReadGroups();
        m_logDirty = ReadLog();
    }
    // Comes last, because once attached the app can be stepped by the shared thread, which needs
    // the mutex and the filled tables.
    PadThread().Attach();
}

CpadctlApp::~CpadctlApp()
{
    // Teardown order matters: the app leaves the shared thread first, then saves, and the pad
    // mutex that Step locks is deleted last.
    m_stop.store(1);
    PadThread().Detach(this);
    // The seconds' changes (log entries, release times) are saved only
    // every 60 s: what the last ones changed is not lost with the app.
    WriteConfig();
    if (m_padMutex != nullptr)
        OSAL_mutex_delete(m_padMutex);
    m_padMutex = nullptr;
}

// Resets the records from index from to the end and leaves the earlier ones alone, so a table that
// has grown can have just its new part filled. Names count from 1 while indexes count from 0.
void CpadctlApp::SetWellDefaults(size_t from)
{
    for (size_t i = from; i < m_wells.size(); ++i) {
        PadWell w{};
        std::snprintf(w.name, sizeof w.name, "Well %d", static_cast<int>(i + 1));
        w.group = 1;
        m_wells[i] = w;
    }
}

// Works like SetWellDefaults, with the first group named "Master". A new group is running, uses
// rotation and allows one open well.
void CpadctlApp::SetGroupDefaults(size_t from)
{
    for (size_t i = from; i < m_groups.size(); ++i) {
        PadGroup g{};
        if (i == 0)
            std::snprintf(g.name, sizeof g.name, "Master");
        else
            std::snprintf(g.name, sizeof g.name, "Group %d", static_cast<int>(i + 1));
        g.state = kPadGroupRunning;
        g.rotation = 1;
        g.maxOpen = 1;
        g.interval = kPadDefaultInterval;
        m_groups[i] = g;
    }
}

// Derives the four link registers of a well from what it stands for. A plunger app takes
// precedence over a linked group, and with neither all four become null, which the scan treats as
// not connected.
void CpadctlApp::SetWellLinkAddresses(PadWell& w)
{
    const uint8_t p = w.plungerApp;
    const uint8_t m = w.linkedGroup;
    if (p != 0) {
        w.openInput = Register{p, 1, kPlungerOpenInput};
        w.waitingInput = Register{p, 1, kPlungerWaitingInput};
        w.releaseRegister = Register{p, 1, kPlungerReleaseRegister};
        w.closeCommand = Register{p, 1, kPlungerCloseCommand};
    } else if (m != 0) {
        const uint8_t a = m_appNo;
        // Each group has a block of 100 register indexes in this app. For linked group 2 the base
        // is 200, giving 235 for open, 227 for waiting and 228 for release. A linked group gets no
        // close command, so a stop sends it nothing.
        const uint16_t base = static_cast<uint16_t>(m * 100u);
        w.openInput = Register{a, 1, static_cast<uint16_t>(base + 35)};
        w.waitingInput = Register{a, 1, static_cast<uint16_t>(base + 27)};
        w.releaseRegister = Register{a, 1, static_cast<uint16_t>(base + 28)};
        w.closeCommand = Register{};
    } else {
        w.openInput = w.waitingInput = w.releaseRegister = w.closeCommand = Register{};
    }
}

// The time-out of 0 makes this a pure try: it returns false at once if another thread holds the
// mutex or if the mutex was not created. Call UnlockPad only after a true result, and on the same
// thread, since the mutex has an owner.
bool CpadctlApp::TryLockPad()
{
    return m_padMutex != nullptr && OSAL_mutex_lock(m_padMutex, 0) == OSAL_OK;
}

void CpadctlApp::UnlockPad()
{
    OSAL_mutex_release(m_padMutex);
}

int CpadctlApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}

int CpadctlApp::GetName(char* out65)
{
    return ControlAppName(*this, m_cfg.name, sizeof m_cfg.name, out65);
}
int CpadctlApp::SetName(const char* text) { return StoreText(m_cfg.name, text); }
bool CpadctlApp::GetText(char* out) { return CopyText(m_cfg.text, out) > 0; }
int CpadctlApp::SetText(const char* text) { return StoreText(m_cfg.text, text); }

void CpadctlApp::Schedule()
{
    // Static, so all pad control apps share one report limit. Hit is reached only after a failed
    // schedule, so successes do not count towards it.
    static ReportThreshold reports;
    if (!ScheduleWriteCfg(this, kPadWriteDelayMs) && reports.Hit())
        PrintDebugString("Failed to schedule write\n");
}

// ---- Files ------------------------------------------------------------------------------

std::string CpadctlApp::FilePath(const char* file) const
{
    // An empty path means there is no app directory; the file functions below take it as failure
    // and open nothing.
    return m_appDir != nullptr ? std::string(m_appDir) + "\\" + file : std::string();
}

bool CpadctlApp::ReadFile(const char* name, void* buffer, uint32_t length)
{
    const std::string path = FilePath(name);
    if (path.empty())
        return false;
    OSAL_FILE f = FileOpenRead(path.c_str());
    if (!FileHandleValid(f))
        return false;
    FileHeader3 h{};
    // The data goes through a temporary buffer so that a short file or one of another app type
    // leaves the caller's memory untouched. The stored version is not compared.
    std::vector<uint8_t> bytes(length);
    const bool ok = FileRead(f, &h, sizeof h, 0) == sizeof h && h.type == m_type &&
                    FileRead(f, bytes.data(), length, sizeof h) == length;
    FileClose(f);
    if (ok)
        std::memcpy(buffer, bytes.data(), length);
    return ok;
}

bool CpadctlApp::WriteFile(const char* name, const void* buffer, uint32_t length)
{
    const std::string path = FilePath(name);
    if (path.empty())
        return false;
    // Header and data are joined in one buffer so that a single atomic write replaces the file; a
    // reader does not meet a header without its data.
    std::vector<uint8_t> bytes(sizeof(FileHeader3) + length);
    const FileHeader3 h{m_type, m_version};
    std::memcpy(bytes.data(), &h, sizeof h);
    if (length > 0)
        std::memcpy(bytes.data() + sizeof h, buffer, length);
    if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        PrintDebugString("Failed to open/create File %s\n", name);
        return false;
    }
    return true;
}

bool CpadctlApp::ReadConfig()
{
    // Read into a local copy, so a failed read leaves the defaults in m_cfg. The last byte of each
    // text is forced to 0 because the file may hold unterminated text.
    PadConfig c{};
    if (!ReadFile("padctl.cfg", &c, sizeof c))
        return false;
    c.name[sizeof c.name - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    m_cfg = c;
    return true;
}

int ReadPadTableFile(const char* path, uint8_t tag, uint32_t recordSize, uint32_t capacity, void* out)
{
    OSAL_FILE f = FileOpenRead(path);
    if (!FileHandleValid(f))
        return -1;
    FileHeader7 h{}, block{};
    // Stays -1 unless both headers are read whole and match. From then on the result is a count,
    // and 0 is a valid one, for example when the stored record size is 0.
    int taken = -1;
    if (FileRead(f, &h, sizeof h, 0) == sizeof h && h.type == kPadAppType &&
        FileRead(f, &block, sizeof block, sizeof h) == sizeof block && block.type == tag) {
        // Copies: the packed header fields are not aligned.
        const uint32_t r = block.version;
        const uint32_t stored = h.length;
        // Lets files with another record size be read. With r = 40 and recordSize = 48, 40 bytes
        // of each record are taken and the last 8 keep what out held; with r = 56 and recordSize =
        // 48, the 8 surplus bytes are skipped.
        const uint32_t take = std::min(r, recordSize);
        const uint32_t n = std::min(stored, capacity);
        taken = 0;
        auto* dst = static_cast<uint8_t*>(out);
        // A record the file does not hold whole keeps what it had.
        std::vector<uint8_t> rec(take);
        for (uint32_t k = 0; k < n && take > 0; ++k) {
            // 14 is the size of the two 7-byte headers. The file is stepped by its own record size
            // r, the output by recordSize: with r = 40, record 2 is read at 14 + 80 = 94. The
            // 64-bit arithmetic keeps a large k * r from wrapping.
            const int64_t at = 14 + static_cast<int64_t>(k) * r;
            if (FileRead(f, rec.data(), take, at) != take)
                break;
            std::memcpy(dst + static_cast<size_t>(k) * recordSize, rec.data(), take);
            ++taken;
        }
    }
    FileClose(f);
    return taken;
}

bool CpadctlApp::ReadRecords(const char* name, void* buffer, uint32_t recordSize, uint32_t capacity, uint8_t tag)
{
    const std::string path = FilePath(name);
    // Zero records taken still counts as success; only a missing file or one with wrong headers
    // gives false. The constructor uses this result as the table's dirty flag.
    return !path.empty() && ReadPadTableFile(path.c_str(), tag, recordSize, capacity, buffer) >= 0;
}

bool CpadctlApp::ReadWells()
{
    if (!ReadRecords("padWell.cfg", m_wells.data(), sizeof(PadWell), static_cast<uint32_t>(m_wells.size()),
                     kPadWellTag))
        return false;
    // A name written by hand may lack its end.
    for (PadWell& w : m_wells)
        w.name[kPadNameSize - 1] = 0;
    return true;
}

bool CpadctlApp::ReadGroups()
{
    if (!ReadRecords("padGrp.cfg", m_groups.data(), sizeof(PadGroup), static_cast<uint32_t>(m_groups.size()),
                     kPadGroupTag))
        return false;
    for (PadGroup& g : m_groups)
        g.name[kPadNameSize - 1] = 0;
    return true;
}

bool CpadctlApp::ReadLog()
{
    return ReadRecords("padctl.log", m_log.data(), sizeof(PadLogEntry), static_cast<uint32_t>(m_log.size()),
                       kPadLogTag);
}

bool CpadctlApp::WriteTable(const char* name, uint8_t tag, uint32_t recordSize, const std::vector<uint8_t>& records,
                            uint32_t count)
{
    const std::string path = FilePath(name);
    if (path.empty())
        return false;
    // An empty table is stored as no file at all, so an old file must go, or its records would
    // come back when the table is next read.
    if (count == 0)
        return FileDelete(path.c_str());
    std::vector<uint8_t> bytes(14 + records.size());
    // The first header carries the number of records, the second the size of one record and the
    // byte length of them all. ReadPadTableFile relies on the first two numbers, so records must
    // hold exactly count * recordSize bytes.
    const FileHeader7 h{m_type, m_version, count};
    const FileHeader7 block{tag, static_cast<uint16_t>(recordSize), count * recordSize};
    std::memcpy(bytes.data(), &h, 7);
    std::memcpy(bytes.data() + 7, &block, 7);
    std::memcpy(bytes.data() + 14, records.data(), records.size());
    if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        PrintDebugString("Failed to open/create File %s\n", name);
        return false;
    }
    return true;
}

bool CpadctlApp::WriteWells(const std::vector<uint8_t>& records, uint32_t count)
{
    return WriteTable("padWell.cfg", kPadWellTag, sizeof(PadWell), records, count);
}
bool CpadctlApp::WriteGroups(const std::vector<uint8_t>& records, uint32_t count)
{
    return WriteTable("padGrp.cfg", kPadGroupTag, sizeof(PadGroup), records, count);
}
bool CpadctlApp::WriteLog(const std::vector<uint8_t>& records, uint32_t count)
{
    return WriteTable("padctl.log", kPadLogTag, sizeof(PadLogEntry), records, count);
}

void CpadctlApp::WriteConfig()
{
    // Snapshots under the app lock; the files are written with it released,
    // so a resize afterwards cannot meet a table half written.
    bool cfg = false, wells = false, groups = false, log = false;
    PadConfig c{};
    std::vector<uint8_t> w, g, l;
    {
        AppLockHold lock(this);
        // Flags are taken and cleared under the same lock as the copies. A change made after this
        // block sets its flag again and is picked up by a later save, even while the files are
        // still being written.
        cfg = m_cfgDirty || m_configChanged != 0;
        wells = m_wellsDirty;
        groups = m_groupsDirty;
        log = m_logDirty;
        m_cfgDirty = m_wellsDirty = m_groupsDirty = m_logDirty = false;
        m_configChanged = 0;
        c = m_cfg;
        if (wells)
            w = RecordBytes(m_wells);
        if (groups)
            g = RecordBytes(m_groups);
        if (log)
            l = RecordBytes(m_log);
    }
    // The caller may itself hold the app lock, so leaving the block above may not free it. This
    // gives up the remaining holds for the slow file work, and AccessRelock restores the same
    // number afterwards.
    const int held = AccessUnlockAll(this, nullptr);
    if (cfg)
        WriteFile("padctl.cfg", &c, sizeof c);
    if (wells)
        WriteWells(w, static_cast<uint32_t>(w.size() / sizeof(PadWell)));
    if (groups)
        WriteGroups(g, static_cast<uint32_t>(g.size() / sizeof(PadGroup)));
    if (log)
        WriteLog(l, static_cast<uint32_t>(l.size() / sizeof(PadLogEntry)));
    AccessRelock(this, held, nullptr);
}

void CpadctlApp::SaveConfigToCold()
{
    // Brings the files up to date first, since the copies are made from the files and not from
    // memory. The log is not copied.
    WriteConfig();
    if (m_appDir == nullptr)
        return;
    for (const wchar_t* name : {L"padctl.cfg", L"padWell.cfg", L"padGrp.cfg"})
        CopyToCold(NVX_String(m_appDir), name, false);
}

// ---- Step -------------------------------------------------------------------------------

void CpadctlApp::Step()
{
    // If the mutex is taken, this second is skipped whole: no input is read, no group timer
    // advances and the save counter stands still.
    if (!TryLockPad())
        return;
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(g_hookLock);
            // The hook is copied and then called without g_hookLock, so it may call SetStepHook
            // itself without a deadlock.
            hook = g_stepHook;
        }
        if (hook)
            hook();
    }
    // Read once, so that all phases of this step follow the same decision even if the enable
    // register changes in between.
    bool enabled = false;
    {
        AppLockHold lock(this);
        enabled = m_cfg.enable != 0;
    }
    if (enabled)
        ScanGroupsAndWells();
    else
        SetAnnunciator('s');
    {
        AppLockHold lock(this);
        if (enabled)
            ScheduleReleases();
        // Counted for a disabled app too, so changes to its settings are still saved. The counter
        // restarts after 60 steps whether or not anything was dirty.
        if (++m_saveCounter >= kPadSaveSeconds) {
            m_saveCounter = 0;
            if (m_cfgDirty || m_wellsDirty || m_groupsDirty || m_logDirty || m_configChanged != 0)
                Schedule();
        }
    }
    // Runs after the app lock is released, because it writes registers that may belong to other
    // apps; it takes the lock itself for the table part.
    if (enabled)
        ApplyReleases();
    UnlockPad();
}

namespace {

// The trip condition of an analog input: 0 below the set point, 1 above
// it; a value that is not a number never trips.
bool Trips(uint8_t compare, float value, float setPoint)
{
    if (value != value)
        return false;
    // Both comparisons are strict. With a set point of 50, a value of 50 trips neither way, 49.9
    // trips compare 0 and 50.1 trips compare 1; other compare codes do not trip.
    if (compare == 0)
        return value < setPoint;
    if (compare == 1)
        return value > setPoint;
    return false;
}

// Types 0 and 1 start on a level, types 2 and 3 on a change since the last scan. Type 3 takes any
// new nonzero value: going from 1 to 2 starts, staying at 2 does not.
bool StartsOn(uint8_t type, uint8_t d, uint8_t previous)
{
    switch (type) {
    case 0: return d == 0;
    case 1: return d != 0;
    case 2: return d == 0 && previous != 0;
    case 3: return d != 0 && d != previous;
    default: return false;
    }
}

}  // namespace

void CpadctlApp::ScanGroupsAndWells()
{
    // Addresses taken under the app lock; other apps' registers (and this
    // app's own, for a linked group) are read and written without it.
    struct GroupInputs {
        Register ai1, ai2, di;
    };
    struct WellInputs {
        uint8_t enabled;
        Register open, waiting;
    };
    std::vector<GroupInputs> gin;
    std::vector<WellInputs> win;
    {
        AppLockHold lock(this);
        for (const PadGroup& g : m_groups)
            gin.push_back({g.ai1, g.ai2, g.diInput});
        for (const PadWell& w : m_wells)
            win.push_back({w.enabled, w.openInput, w.waitingInput});
    }

    // Close commands are collected here and written after the loop, because the places that find
    // them hold the app lock.
    std::vector<Register> closes;
    for (size_t gi = 0; gi < gin.size(); ++gi) {
        float x = 0, y = 0;
        // An input counts only if it is connected and the read gives all 4 bytes of the float.
        // Otherwise its checks are skipped and the group keeps its last value and state.
        const bool haveX = !IsRegisterNull(&gin[gi].ai1) && GetRegFloat(&x, &gin[gi].ai1) == 4;
        const bool haveY = !IsRegisterNull(&gin[gi].ai2) && GetRegFloat(&y, &gin[gi].ai2) == 4;
        const bool haveD = !IsRegisterNull(&gin[gi].di);
        const uint8_t d = haveD ? GetRegU8(&gin[gi].di) : 0;

        // The lock was free during the reads, so the index is checked against the table again
        // before the record is used.
        AppLockHold lock(this);
        if (gi >= m_groups.size())
            break;
        PadGroup& g = m_groups[gi];
        const uint8_t groupNo = static_cast<uint8_t>(gi + 1);
        // Cleared here and counted anew in the well loop below, so the group loop has to be
        // finished before the first well is counted.
        g.openCount = 0;
        if (haveX) {
            g.ai1Value = x;
            if (Trips(g.ai1Compare, x, g.ai1SetPoint)) {
                // The log entry is made only on the change to held, not on each second the input
                // stays tripped.
                if (g.state != kPadGroupHeld) {
                    g.state = kPadGroupHeld;
                    g.released = 0;
                    AddLog(kPadLogHeld, 0, groupNo);
                }
            } else if (g.state == kPadGroupHeld) {
                // A hold ends by itself with the first reading that no longer trips, without
                // needing the digital input.
                g.state = kPadGroupRunning;
            }
            g.ai1Compared = x;
        }
        if (haveY) {
            g.ai2Value = y;
            // Acts on the change to stopped only, so each well of the group gets its close command
            // once per stop. Unlike a hold, a stop is not lifted here when the value comes back.
            if (Trips(g.ai2Compare, y, g.ai2SetPoint) && g.state != kPadGroupStopped) {
                g.state = kPadGroupStopped;
                g.released = 0;
                AddLog(kPadLogStopped, 0, groupNo);
                for (const PadWell& w : m_wells) {
                    const Register close = w.closeCommand;  // a copy: the packed field is not aligned
                    if (w.group == groupNo && !IsRegisterNull(&close))
                        closes.push_back(close);
                }
            }
            g.ai2Compared = y;
        }
        // Without a digital input nothing starts a stopped group: a start
        // on the defaults would undo a stop at once.
        if (haveD) {
            g.di = d;
            if (g.state == kPadGroupStopped && StartsOn(g.startType, d, g.diPrevious)) {
                g.state = kPadGroupRunning;
                g.released = 1;
                AddLog(kPadLogStarted, 0, groupNo);
            }
            // Kept on each scan with a digital input, whatever the group's state, so that start
            // types 2 and 3 compare with the value of the scan before and not with that of the
            // last start.
            g.diPrevious = d;
        }
    }
    for (const Register& r : closes)
        SetRegU8(&r, static_cast<uint8_t>(1));

    std::vector<Register> opens;
    for (size_t wi = 0; wi < win.size(); ++wi) {
        const WellInputs& in = win[wi];
        // A disabled well is not read and does not add to its group's open count, so it takes up
        // none of the group's open places.
        if (in.enabled == 0) {
            AppLockHold lock(this);
            if (wi < m_wells.size())
                m_wells[wi].state = kPadWellDisabled;
            continue;
        }
        const bool haveOpen = !IsRegisterNull(&in.open);
        const bool haveWaiting = !IsRegisterNull(&in.waiting);
        const uint8_t open = haveOpen ? GetRegU8(&in.open) : 0;
        const uint8_t waiting = haveWaiting ? GetRegU8(&in.waiting) : 0;
        AppLockHold lock(this);
        if (wi >= m_wells.size())
            break;
        PadWell& w = m_wells[wi];
        // Without a connected register the stored value stays in force and is used below.
        if (haveOpen)
            w.open = open;
        if (haveWaiting)
            w.waiting = waiting;
        if (w.open != 0) {
            // Group numbers start at 1; a well with group 0 or a number beyond the table is
            // counted nowhere.
            if (w.group >= 1 && w.group <= m_groups.size())
                ++m_groups[w.group - 1].openCount;
            w.marker = 1;
            w.state = kPadWellOpen;
            // While a well is open its release register is set to 1 on each scan. It therefore
            // finds the release withheld once it closes, until ApplyReleases writes 0.
            const Register release = w.releaseRegister;
            if (!IsRegisterNull(&release))
                opens.push_back(release);
        } else {
            w.state = w.waiting != 0 ? kPadWellWaiting : kPadWellClosed;
        }
    }
    for (const Register& r : opens)
        SetRegU8(&r, static_cast<uint8_t>(1));
}

// Picks at most one well per group and step and only marks it; no register is written, because the
// caller holds the app lock. It needs the fresh open counts of ScanGroupsAndWells.
void CpadctlApp::ScheduleReleases()
{
    const size_t n = m_wells.size();
    for (size_t gi = 0; gi < m_groups.size(); ++gi) {
        PadGroup& g = m_groups[gi];
        const uint8_t groupNo = static_cast<uint8_t>(gi + 1);
        g.limitReached = g.openCount >= g.maxOpen;
        // The timer is 1 in the step of a release and counts up from there. With an interval of 5
        // it reaches 5 four steps later and returns to 0, and as that step is skipped too, the
        // next release can come five steps after the last.
        if (g.timer != 0) {
            if (++g.timer >= g.interval)
                g.timer = 0;
            continue;
        }
        // With maxOpen 1, one open well blocks the group; with maxOpen 0 nothing is ever released.
        if (g.openCount >= g.maxOpen || g.state != kPadGroupRunning || (g.obeyHeld != 0 && g.held != 0))
            continue;
        if (n == 0)
            continue;
        size_t start = 0;
        // lastReleased counts from 1, so used as an index it already points to the well after the
        // last one. With 4 wells and lastReleased 2, the search visits wells 3, 4, 1, 2. After
        // well 4, or once the table has shrunk below the number, it starts again at well 1.
        // Without rotation the lowest waiting well goes first.
        if (g.rotation != 0)
            start = g.lastReleased < n ? g.lastReleased : 0;
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (start + k) % n;
            const PadWell& w = m_wells[i];
            if (w.group != groupNo || w.enabled == 0 || w.waiting == 0)
                continue;
            g.lastReleased = static_cast<uint8_t>(i + 1);
            g.released = 1;
            g.held = 0;
            g.pending = 1;
            // Moves the marker to the chosen well within this group; wells of other groups keep
            // theirs.
            for (size_t j = 0; j < n; ++j)
                if (m_wells[j].group == groupNo)
                    m_wells[j].marker = j == i ? 1 : 0;
            g.timer = 1;
            break;
        }
    }
}

void CpadctlApp::ApplyReleases()
{
    std::vector<Register> releases;
    {
        AppLockHold lock(this);
        const uint32_t now = CoperApp::Now();
        for (size_t gi = 0; gi < m_groups.size(); ++gi) {
            PadGroup& g = m_groups[gi];
            if (g.pending == 0)
                continue;
            // Cleared before the range check, so a mark whose well number is 0 or beyond the table
            // is dropped and not tried again every second.
            g.pending = 0;
            if (g.lastReleased == 0 || g.lastReleased > m_wells.size())
                continue;
            PadWell& w = m_wells[g.lastReleased - 1];
            w.releaseClear = 0;
            w.releaseTime = now;
            const Register release = w.releaseRegister;
            if (!IsRegisterNull(&release))
                releases.push_back(release);
            if (w.linkedGroup == 0)
                AddLog(kPadLogReleased, g.lastReleased, static_cast<uint8_t>(gi + 1));
            // The release time is part of the well record, so the table has to be saved again.
            m_wellsDirty = true;
        }
    }
    // The 0 lets the waiting well go. It is written with the app lock released, from the addresses
    // copied above.
    for (const Register& r : releases)
        SetRegU8(&r, static_cast<uint8_t>(0));
}

// Puts the newest entry first and lets the oldest fall off the end, so the size stays fixed: A, B,
// C becomes new, A, B. The caller must hold the app lock. With a log of no entries nothing is
// recorded.
void CpadctlApp::AddLog(uint8_t code, uint8_t first, uint8_t second)
{
    if (m_log.empty())
        return;
    // The two ranges overlap, so memmove is required here; memcpy could spoil the entries.
    std::memmove(m_log.data() + 1, m_log.data(), (m_log.size() - 1) * sizeof(PadLogEntry));
    m_log[0] = PadLogEntry{code, first, second, 0, CoperApp::Now()};
    m_logDirty = true;
}
