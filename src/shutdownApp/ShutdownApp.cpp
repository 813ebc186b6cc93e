/*
 * Runs the shutdown apps' lifecycle and keeps their settings on disk. A shared control thread
 * calls RunShutdownPass, which steps each running app in the table. The constructor loads
 * Safety.cfg first, because the counts in it size the lists of analogs, digitals, outputs, wells
 * and log entries read from their own files, and only then attaches to the thread. Changes are
 * marked under the app lock; WriteConfig takes a snapshot under that lock and writes the files
 * after releasing it.
 */
#include "shutdownApp/ShutdownApp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "osal/osal_time.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr const char* kDefaultOptions = "wait=1.0,delay=5";
constexpr int kThreadPriority = 25;
constexpr uint8_t kRevision = 5;

// Created on first use and never deleted, so it is still valid while other static objects are
// destroyed at exit.
ControlAppThread& ShutdownThread()
{
    static ControlAppThread* thread = new ControlAppThread(
        "Shutdown", kShutdownAppType, kThreadPriority, [] { return RunShutdownPass(CoperApp::Now()); });
    return *thread;
}

// Fills the entries from index from onwards with defaults. There is no general body, so a new list
// type needs its own specialization to link.
template <typename T>
void Defaults(std::vector<T>& list, size_t from);

template <>
void Defaults(std::vector<ShutdownAnalog>& list, size_t from)
{
    for (size_t i = from; i < list.size(); ++i) {
        ShutdownAnalog a{};
        // Names count from 1: index 0 becomes "AI-1".
        std::snprintf(a.name, sizeof a.name, "AI-%d", static_cast<int>(i + 1));
        a.high = 99999.0f;
        a.delay = 5;
        list[i] = a;
    }
}
template <>
void Defaults(std::vector<ShutdownDigital>& list, size_t from)
{
    for (size_t i = from; i < list.size(); ++i) {
        ShutdownDigital d{};
        std::snprintf(d.name, sizeof d.name, "DI-%d", static_cast<int>(i + 1));
        d.level = 1;
        d.enable = 1;
        d.delay = 1;
        list[i] = d;
    }
}
template <>
void Defaults(std::vector<ShutdownOutput>& list, size_t from)
{
    for (size_t i = from; i < list.size(); ++i) {
        ShutdownOutput o{};
        std::snprintf(o.name, sizeof o.name, "DO-%d", static_cast<int>(i + 1));
        o.pulse = 5;
        list[i] = o;
    }
}
template <>
void Defaults(std::vector<ShutdownWell>& list, size_t from)
{
    for (size_t i = from; i < list.size(); ++i)
        list[i] = ShutdownWell{};
}
template <>
void Defaults(std::vector<ShutdownLogEntry>& list, size_t from)
{
    for (size_t i = from; i < list.size(); ++i)
        list[i] = ShutdownLogEntry{};
}

// Sets the length of a list. Existing entries are kept, added ones get defaults and surplus ones
// are dropped from the end.
template <typename T>
void Resize(std::vector<T>& list, uint8_t n)
{
    const size_t old = list.size();
    list.resize(n);
    if (n > old)
        Defaults(list, old);
}

// The file image of a list: a 3 byte header, then the raw records. An empty list gives exactly 3
// bytes, which WriteConfig takes as the sign to delete the file.
template <typename T>
std::vector<uint8_t> ListBytes(const std::vector<T>& list)
{
    std::vector<uint8_t> bytes(3 + list.size() * sizeof(T));
    const FileHeader3 h{kShutdownAppType, kShutdownVersion};
    std::memcpy(bytes.data(), &h, 3);
    if (!list.empty())
        std::memcpy(bytes.data() + 3, list.data(), list.size() * sizeof(T));
    return bytes;
}

}  // namespace

const char* ShutdownStateText(uint8_t state)
{
    static const char* const kTexts[5] = {"Disabled", "Manual", "Running", "Startup", "Shutdown"};
    // A value outside the table gives "?" instead of reading past its end.
    return state < 5 ? kTexts[state] : "?";
}

const char* ShutdownCauseText(uint8_t cause)
{
    static const char* const kTexts[10] = {"-",       "SHUT/ARV",   "SHUT/PWR", "SHUT/DI",   "SHUT/LO AI",
                                           "SHUT/HI AI", "SHUT/REM", "DISABLE",  "SHUT/BOOT", "SHUT/LCL"};
    return cause < 10 ? kTexts[cause] : "?";
}

// Steps each shutdown app once with the same time value and returns how many were stepped. It ends
// early when the process is exiting.
uint32_t RunShutdownPass(uint32_t now)
{
    uint32_t stepped = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = ShutdownThread().FirstSlot(); slot < count && !AppExiting.load(); ++slot) {
        if (GetAppType(slot) != kShutdownAppType)
            continue;
        PinnedApp pin(slot);
        // The type was read before the slot was pinned, so the object is checked again: the slot
        // may have been emptied or given to another app in between.
        auto* app = dynamic_cast<cShutdownApp*>(pin.get());
        if (app == nullptr || app->IsStopped())
            continue;
        ++stepped;
        app->CycleStart();
        app->Step(now);
        app->CycleEnd();
    }
    return stepped;
}

CqxBaseApp* CreateShutdownApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new cShutdownApp(slot, rowText65, options65);
}

void cShutdownApp::SetOwnThread(bool on)
{
    ShutdownThread().SetOwnThread(on);
}

// ---- Construction ------------------------------------------------------------------------

cShutdownApp::cShutdownApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kShutdownAppType;
    m_version = kShutdownVersion;
    AssignInstance();
    // Only when the base class has not already set a directory.
    if (m_appDir == nullptr)
        MakeAppDir("Shutdown", 0, rowText65);
    ControlAppSetUp(*this, slot, options65, kDefaultOptions, m_options);
    {
        AppLockHold lock(this);
        FileHeader3 h{};
        const bool read = ReadConfig();
        if (!read)
            SetDefaults();
        // ReadConfig does not hand back the version, so the header is read again. Lists from
        // before version 5 need a well register filled in.
        if (read && ReadFile("Safety.cfg", &h, 3) == 3)
            ReadLists(h.version < 5);
        else
            ReadLists(false);
        // A startup countdown that was saved in progress is not resumed.
        m_b5[kStartupCountDown] = 0;
    }
    // Last, because from here on the thread may step this app and needs its lists and counters in
    // place.
    ShutdownThread().Attach();
}

// An app that goes away in mode 2 leaves a kShutBoot entry in the log.
cShutdownApp::~cShutdownApp()
{
    m_stop.store(1);
    bool write = false;
    {
        AppLockHold lock(this);
        if (m_b1.mode == 2) {
            AddLog(kShutBoot, 0, CoperApp::Now());
            write = true;
        }
    }
    // Called after the lock is released, so the file writes do not run under this hold.
    if (write)
        WriteConfig();
    ShutdownThread().Detach(this);
}

// Sets the counts but not the lists themselves; ReadLists, called next by the constructor, sizes
// them to one analog, one digital and 30 log entries.
void cShutdownApp::SetDefaults()
{
    m_b1 = ShutdownBlock1{};
    m_b1.analogCount = 1;
    m_b1.digitalCount = 1;
    m_b1.logCount = 30;
    m_b1.localShutLevel = 1;
    m_b1.localStartLevel = 1;
    m_b4.lowLimit = 11.5f;
    m_b4.highLimit = 24.0f;
    m_b5[kManualTimeOut] = 3600;
    m_b5[kStartupPeriod] = 60;
    MarkChanged();
}

void cShutdownApp::Stop()
{
    CqxApp::Stop();
    WriteConfig();
}

// Shuts down an app in mode 2 before the sleep; in other modes it does nothing.
void cShutdownApp::EnterSleep()
{
    bool automatic = false;
    {
        AppLockHold lock(this);
        automatic = m_b1.mode == 2;
        if (automatic)
            Shutdown(kShutBoot, 0, CoperApp::Now());
    }
    // The outputs and the pause come after the lock is released, so other users of the app are not
    // held up meanwhile.
    if (automatic) {
        WriteOutputs();
        OSAL_sleep(1000);
    }
}

int cShutdownApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}

int cShutdownApp::GetName(char* out65)
{
    return ControlAppName(*this, m_nameArea, sizeof m_nameArea, out65);
}
int cShutdownApp::SetName(const char* text)
{
    const int n = StoreText(m_nameArea, text);
    MarkChanged();
    return n;
}
bool cShutdownApp::GetText(char* out) { return CopyText(m_texts[0], out) > 0; }
int cShutdownApp::SetText(const char* text)
{
    const int n = StoreText(m_texts[0], text);
    MarkChanged();
    return n;
}

// ---- Files ------------------------------------------------------------------------------

std::string cShutdownApp::FilePath(const char* name) const
{
    // Empty when the app has no directory; ReadFile and WriteFile treat that as a failure.
    return m_appDir != nullptr ? std::string(m_appDir) + "\\" + name : std::string();
}

// Returns the bytes read, 0 for a missing file. A short read is not an error here, so callers must
// compare the count.
uint32_t cShutdownApp::ReadFile(const char* name, void* out, uint32_t size)
{
    const std::string path = FilePath(name);
    if (path.empty())
        return 0;
    OSAL_FILE f = FileOpenRead(path.c_str());
    if (!FileHandleValid(f))
        return 0;
    const uint32_t n = FileRead(f, out, size);
    FileClose(f);
    return n;
}

bool cShutdownApp::WriteFile(const char* name, const void* data, uint32_t size)
{
    const std::string path = FilePath(name);
    if (path.empty())
        return false;
    // Nothing to store means the file should not exist. That counts as success even if there was
    // none.
    if (size == 0) {
        if (FileExists(path.c_str()))
            FileDelete(path.c_str());
        return true;
    }
    if (!FileWriteAtomic(path.c_str(), data, size)) {
        PrintDebugString("Failed to open/create File %s\n", name);
        return false;
    }
    return true;
}

// Reads Safety.cfg: a 3 byte header, tagged records, then the name. Everything is parsed into
// locals, and the members change only once all records have proved complete.
bool cShutdownApp::ReadConfig()
{
    std::vector<uint8_t> bytes(4096);
    const uint32_t n = ReadFile("Safety.cfg", bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (n < 3 || bytes[0] != kShutdownAppType)
        return false;
    uint16_t version = 0;
    std::memcpy(&version, &bytes[1], 2);
    // A file from a later version is refused, since its layout is not known here.
    if (version > kShutdownVersion)
        return false;
    // Blocks into copies: a file cut short leaves the defaults whole.
    char texts[3][65] = {};
    ShutdownBlock1 b1{};
    ShutdownBlock2 b2{};
    ShutdownBlock3 b3{};
    ShutdownBlock4 b4{};
    uint32_t b5[17] = {};
    void* const blocks[6] = {texts, &b1, &b2, &b3, &b4, b5};
    uint8_t oldCauses[10] = {}, oldDetails[10] = {};
    uint32_t oldTimes[10] = {};
    // Version 1 has two records more than later files, and its blocks 5 to 7 carry log data
    // instead of the counters.
    const int records = version == 1 ? 8 : 6;
    size_t at = 3;
    for (int r = 0; r < records; ++r) {
        // Each record starts with 7 bytes: a tag, a 2 byte version and a 4 byte length.
        if (at + 7 > n)
            return false;
        const uint8_t tag = bytes[at];
        uint32_t length = 0;
        std::memcpy(&length, &bytes[at + 3], 4);
        at += 7;
        // Compared with what is left rather than by adding to at, so a huge length cannot wrap
        // around and pass.
        if (length > n - at)
            return false;
        // WriteConfig sets the top bit of the tag: 128 to 133 stand for blocks 0 to 5.
        const uint8_t block = tag & 127;
        void* target = nullptr;
        uint32_t size = 0;
        if (version == 1 && block == 5) {
            target = oldTimes;
            size = sizeof oldTimes;
        } else if (version == 1 && block == 6) {
            target = oldCauses;
            size = sizeof oldCauses;
        } else if (version == 1 && block == 7) {
            target = oldDetails;
            size = sizeof oldDetails;
        } else if (block < 6) {
            target = blocks[block];
            size = kShutdownBlockSizes[block];
        }
        // A shorter block leaves the rest zero and a longer one is cut to size. An unknown block
        // is skipped, as the position still moves on by the full stored length.
        if (target != nullptr)
            std::memcpy(target, &bytes[at], std::min(length, size));
        at += length;
    }
    char name[65] = {};
    // The name follows the last record without a header and may be missing, which leaves it empty.
    if (at < n)
        std::memcpy(name, &bytes[at], std::min<size_t>(65, n - at));
    for (auto& t : texts)
        t[64] = 0;
    name[64] = 0;
    // Nothing can fail from here on, so the members are replaced together.
    std::memcpy(m_texts, texts, sizeof texts);
    std::memcpy(m_nameArea, name, sizeof name);
    m_b1 = b1;
    m_b2 = b2;
    m_b3 = b3;
    m_b4 = b4;
    if (version == 1) {
        // Blocks 5..7 of the first files: the first ten log entries.
        m_log.assign(m_b1.logCount, ShutdownLogEntry{});
        // Sizing m_log to logCount also tells ReadLists that the log has already been read.
        for (size_t i = 0; i < m_log.size() && i < 10; ++i)
            m_log[i] = ShutdownLogEntry{oldCauses[i], oldDetails[i], {0, 0}, oldTimes[i]};
        m_b5[kManualTimeOut] = 3600;
        m_b5[kStartupPeriod] = 60;
        MarkChanged();
    } else {
        std::memcpy(m_b5, b5, sizeof m_b5);
    }
    return true;
}

template <typename T>
bool cShutdownApp::ReadList(const char* name, std::vector<T>& list)
{
    // An empty list has no file, so there is nothing to miss.
    if (list.empty())
        return true;
    std::vector<uint8_t> bytes(3 + list.size() * sizeof(T));
    const uint32_t n = ReadFile(name, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint16_t version = 0;
    if (n >= 3)
        std::memcpy(&version, &bytes[1], 2);
    if (n < 3 || bytes[0] != kShutdownAppType || version > kShutdownVersion)
        return false;
    // Only whole records are used. If 5 are configured and the file holds 3, those 3 are loaded,
    // the last 2 keep their defaults, and the result is false so that the file gets rewritten.
    const size_t records = (n - 3) / sizeof(T);
    if (records > 0)
        std::memcpy(list.data(), bytes.data() + 3, records * sizeof(T));
    return records == list.size();
}

void cShutdownApp::ReadLists(bool olderThan5)
{
    // Must be tested before the resize below, which would make the sizes equal in any case.
    const bool logRead = m_log.size() == m_b1.logCount;
    Resize(m_ai, m_b1.analogCount);
    Resize(m_di, m_b1.digitalCount);
    Resize(m_do, m_b1.outputCount);
    Resize(m_wells, m_b1.wellCount);
    Resize(m_log, m_b1.logCount);
    bool ok = ReadList("sfAI.cfg", m_ai);
    // The read stands before "&& ok", so one bad file does not stop the others from being loaded.
    ok = ReadList("sfDI.cfg", m_di) && ok;
    ok = ReadList("sfDO.cfg", m_do) && ok;
    ok = ReadList("sfWell.cfg", m_wells) && ok;
    // A log taken from a version 1 Safety.cfg is kept, unless a separate log file exists and
    // replaces it.
    if (!logRead || m_b1.logCount == 0 || FileExists(FilePath("SfLOG.cfg").c_str()))
        ok = ReadList("SfLOG.cfg", m_log) && ok;
    for (ShutdownAnalog& a : m_ai) {
        a.name[64] = 0;
        a.text[64] = 0;
    }
    for (ShutdownDigital& d : m_di)
        d.name[64] = 0;
    for (ShutdownOutput& o : m_do)
        o.name[64] = 0;
    // Files before version 5 get this register derived from the well's app: app 3 gives {3, 1,
    // 15}, and app 0 gives an empty one.
    if (olderThan5)
        for (ShutdownWell& w : m_wells)
            w.f = w.app != 0 ? Register{w.app, 1, 15} : Register{};
    // Any missing or short list is written out again in full.
    if (!ok)
        MarkChanged();
    // The counters run parallel to the lists by index, so their lengths must match before the
    // first step.
    m_aiCount.assign(m_ai.size(), 0);
    m_diCount.assign(m_di.size(), 0);
    m_doTimer.assign(m_do.size(), 0);
    m_doPending.assign(m_do.size(), 0);
}

// The list, its counters and the stored count change together. Counters of entries that remain
// also restart from 0.
void cShutdownApp::ResizeAnalog(uint8_t n)
{
    Resize(m_ai, n);
    m_aiCount.assign(n, 0);
    m_b1.analogCount = n;
}
void cShutdownApp::ResizeDigital(uint8_t n)
{
    Resize(m_di, n);
    m_diCount.assign(n, 0);
    m_b1.digitalCount = n;
}
void cShutdownApp::ResizeOutputs(uint8_t n)
{
    Resize(m_do, n);
    m_doTimer.assign(n, 0);
    m_doPending.assign(n, 0);
    m_b1.outputCount = n;
}
void cShutdownApp::ResizeWells(uint8_t n)
{
    Resize(m_wells, n);
    m_b1.wellCount = n;
    m_runBytes[1] = 1;
    m_runWords[1] = 30;
}
void cShutdownApp::ResizeLog(uint8_t n)
{
    Resize(m_log, n);
    m_b1.logCount = n;
}

// Saves all files if anything was marked, and returns at once otherwise.
void cShutdownApp::WriteConfig()
{
    std::vector<uint8_t> safety, ai, di, dout, wells, log;
    {
        AppLockHold lock(this);
        if (!m_changed && m_configChanged == 0)
            return;
        // Cleared under the same hold as the snapshot, so a change made during the writes is
        // marked anew and not lost.
        m_changed = false;
        m_configChanged = 0;
        m_changeCycles = 0;
        const FileHeader3 h{kShutdownAppType, kShutdownVersion};
        safety.resize(3);
        std::memcpy(safety.data(), &h, 3);
        const void* const blocks[6] = {m_texts, &m_b1, &m_b2, &m_b3, &m_b4, m_b5};
        for (int b = 0; b < 6; ++b) {
            // The tags and the 7 byte record header match what ReadConfig expects, with blocks in
            // order 0 to 5.
            const FileHeader7 bh{static_cast<uint8_t>(128 + b), 0, kShutdownBlockSizes[b]};
            const size_t at = safety.size();
            safety.resize(at + 7 + kShutdownBlockSizes[b]);
            safety[at] = bh.type;
            std::memcpy(&safety[at + 1], &bh.version, 2);
            std::memcpy(&safety[at + 3], &bh.length, 4);
            std::memcpy(&safety[at + 7], blocks[b], kShutdownBlockSizes[b]);
        }
        // The name goes last without a record header, where ReadConfig looks for it.
        const size_t at = safety.size();
        safety.resize(at + 65);
        std::memcpy(&safety[at], m_nameArea, 65);
        ai = ListBytes(m_ai);
        di = ListBytes(m_di);
        dout = ListBytes(m_do);
        wells = ListBytes(m_wells);
        log = ListBytes(m_log);
    }
    WriteFile("Safety.cfg", safety.data(), static_cast<uint32_t>(safety.size()));
    const struct {
        const char* name;
        const std::vector<uint8_t>& bytes;
    } lists[] = {{"sfAI.cfg", ai}, {"sfDI.cfg", di}, {"sfDO.cfg", dout}, {"sfWell.cfg", wells}, {"SfLOG.cfg", log}};
    for (const auto& l : lists)
        WriteFile(l.name, l.bytes.data(), l.bytes.size() > 3 ? static_cast<uint32_t>(l.bytes.size()) : 0);
}

// Writes pending changes first, so the copies are taken from current files. The log is not among
// the files copied.
void cShutdownApp::SaveConfigToCold()
{
    WriteConfig();
    if (m_appDir == nullptr)
        return;
    for (const wchar_t* name : {L"Safety.cfg", L"sfAI.cfg", L"sfDI.cfg", L"sfDO.cfg", L"sfWell.cfg"})
        CopyToCold(NVX_String(m_appDir), name, false);
}

void cShutdownApp::Schedule()
{
    // One threshold for all shutdown apps, counted only when a request to write fails.
    static ReportThreshold reports;
    if (!ScheduleWriteCfg(this, kShutdownWriteDelayMs) && reports.Hit())
        PrintDebugString("Failed to schedule write\n");
}
