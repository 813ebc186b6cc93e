/*
 * Runs a station app that follows a set of tubes, keeps totals, drives switcher outputs and logs
 * events. One shared frame thread steps the attached stations; a step refreshes the list of other
 * apps when due, reads inputs, updates totals, runs the switcher if enabled and sends outputs, in
 * that order. Members are changed under the app lock, while file writes and output register writes
 * work on copies with the lock released. Changes only raise flags, which WriteConfig later turns
 * into the configuration, warm and event files that the constructor reads back. The claim table
 * and frame statistics are shared by the stations of the process.
 */
#include "stationApp/StationApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "stationApp/StationFile.h"

namespace {

constexpr const char* kDefaultOptions = "wait=1.0,delay=7";
constexpr int kThreadPriority = 2;
constexpr uint8_t kRevision = 1;
// Caps the read buffer at 1,048,576 bytes, whatever size the file reports.
constexpr uint32_t kMaxFileBytes = 1u << 20;

// The index is the event code, and events store only that code. Moving an entry would change the
// text shown for events already logged.
const char* const kEventTexts[82] = {
    "", "Warm Start App", "Cold Start App", "Tube Close", "Tube Open", "Maintenance Close", "Flow Fail Clear",
    "Manual Close", "Manual Open", "Max Open", "Flow Fail Close", "Flow Fail Open", "Communication Fail",
    "Valve Fail Close", "Valve Fail Open", "New Primary Not Found", "Totalizer Sampler Trip",
    "Totalizer Flow Low Trip", "Totalizer Flow High Trip", "Totalizer DI Trip", "Event Clear", "Switcher Enable",
    "Totalizer DO Auto Reset", "Communication Action", "Communication  Delay", "Switcher PV High Limit",
    "Switcher PV Low Limit", "Totalizer DO Flow Enable", "Totalizer DO Flow Action", "Primary", "PV Source - Gas",
    "Totalizer Tube", "Switcher Tube", "Totalizer Size", "Switcher Size", "Custom Size", "Tube Type",
    "Switch Control", "Totalizer Flow High Limit", "Totalizer Flow Low Limit", "Totalizer Period",
    "Totalizer DO Manual", "Switcher Open DO Adr", "Switcher Close DO Adr", "Switcher Full Open Adr",
    "Switcher Full Close Adr", "Comm Status Adr", "Totalizer DO Adr", "Totalizer DI Adr", "Totalizer Sampler Limit",
    "Switcher Mode", "Internal Error", "Switcher DO Delay", "Flow Fail Delay", "Switcher Low Limit Delay",
    "Switcher High Limit Delay", "Communication Fail Delay", "Totalizer Sampler Enable", "Totalizer DI Enable",
    "Totalizer DO Action", "Totalizer Low Limit Enable", "Totalizer High Limit Enable", "Switcher Action",
    "PV Source-Liq", "Totalizer Do Auto Reset Delay", "Switcher DO Type", "Totalizer Do Input - Liq",
    "Unknown Tube Tube", "Vol/GSV & NSV FR Units Change", "UNC/IV FR Units Change", "EGY FR Units Change",
    "Mass FR Units Change", "Vol/GSV & NSV Total Units Change", "UNC/IV Total Units Change", "EGY Total Units Change",
    "Mass Total Units Change", "DP Units Change", "Close All", "Switcher DI Action", "Switcher Current Tube",
    "LOW PV CUTOFF", "Tube Actual Source",
};

// The object is created on first use and never deleted, so no destructor runs on it at process
// exit while a station may still need to detach.
ControlAppThread& FrameThread()
{
    static ControlAppThread* thread = new ControlAppThread("Station Frame", kStationAppType, kThreadPriority,
                                                           [] { return RunStationFramePass(CoperApp::Now()); });
    return *thread;
}

// Process-wide: the claim table and the frame statistics.
uint32_t g_claims[kStationClaimRows][kStationItems];
// Two groups of last, lowest and highest. The lowest values start at the largest number so that
// the first pass replaces them; ResetShared must restore the same pattern.
uint32_t g_stats[6] = {0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0};

float NaNf()
{
    float f;
    SetFloatNaN(&f);
    return f;
}
// The whole buffer is zeroed first, because callers such as AddEventText hand on its full size and
// leftover bytes would be stored too.
void CopyText65(char* out65, const char* text)
{
    std::memset(out65, 0, kStationTextSize);
    std::snprintf(out65, kStationTextSize, "%s", text);
}

}  // namespace

// An app or item outside the table gives 0, the same answer as an item with no claim.
uint32_t StationClaimOf(int app, int item)
{
    return app >= 0 && app < kStationClaimRows && item >= 0 && item < kStationItems ? g_claims[app][item] : 0;
}

const char* StationEventText(uint32_t code)
{
    return code < 82 ? kEventTexts[code] : "";
}

// An entry is byte 3, the name, byte 2 and the number, so "None" with 0 takes 7 bytes. It is added
// whole or not at all. Once one does not fit, the list stays full, so a shorter one cannot slip in
// after a gap.
bool StationPickList::Add(const char* name, long value)
{
    if (m_full)
        return false;
    char entry[kStationTextSize] = {};
    const int n = std::snprintf(entry, sizeof entry, "\x03%s\x02%ld", name, value);
    const size_t len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof entry - 1);
    // Keep the closing zero inside the list.
    if (m_used + len >= kStationPickListSize) {
        m_full = true;
        return false;
    }
    std::memcpy(m_out + m_used, entry, len);
    m_used += len;
    return true;
}

CqxBaseApp* CreateStationApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CStationApp(slot, rowText65, options65);
}

void CStationApp::SetOwnThread(bool on)
{
    FrameThread().SetOwnThread(on);
}

void CStationApp::ResetShared()
{
    std::memset(g_claims, 0, sizeof g_claims);
    const uint32_t init[6] = {0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0};
    std::memcpy(g_stats, init, sizeof g_stats);
}

// Slots 0 to 2 time the whole pass over the stations, and slots 3 to 5 track the millisecond part
// taken at its start. They are updated after the stations have stepped, so the copy a station
// takes in Step describes the pass before.
uint32_t RunStationFramePass(uint32_t now)
{
    uint32_t ms = 0;
    GetLocalSeconds(&ms);
    const uint32_t tick = OSAL_get_time_ms();
    const uint32_t stepped = FrameThread().StepApps<CStationApp>([now](CStationApp& app) { app.Step(now); }, false);
    const uint32_t took = OSAL_DeltaTime(tick);
    g_stats[0] = took;
    g_stats[1] = std::min(g_stats[1], took);
    g_stats[2] = std::max(g_stats[2], took);
    g_stats[3] = ms;
    g_stats[4] = std::min(g_stats[4], ms);
    g_stats[5] = std::max(g_stats[5], ms);
    return stepped;
}

// ---- Construction ------------------------------------------------------------------------

CStationApp::CStationApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kStationAppType;
    m_version = kStationAppVersion;
    m_selectableUnits = 1;
    // The instance number is part of the folder name, so it must be assigned before MakeAppDir.
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir("Station", m_instance, rowText65);
    ControlAppSetUp(*this, slot, options65, kDefaultOptions, m_options);
    {
        AppLockHold lock(this);
        // Defaults go in before any file is read, because ReadConfig and ReadWarm start from the
        // current members and replace them only on success.
        for (int i = 0; i < kStationItems; ++i) {
            ResetEntry(i);
            ResetCustom(i);
            ResetSwitcherItem(i);
        }
        m_set.totalizerSize = 2;
        m_set.period = 60;
        m_set.switchControl = 1;
        m_set.autoResetDelay = 3;
        m_cfgChanged = 1;
        if (ReadConfig()) {
            if (!ReadEvents()) {
                m_tot.eventCount = 0;
                m_tot.nextSequence = 0;
            }
            // ReadWarm comes after ReadEvents on purpose of order: it replaces m_tot, including
            // the count and sequence set just above, and may replace the events as well.
            const bool warm = ReadWarm();
            // The sizes limit loops over fixed arrays, so a number from the file is forced into
            // range: 40 becomes 10 and -3 becomes 0.
            m_set.totalizerSize = std::clamp<int8_t>(m_set.totalizerSize, 0, 10);
            m_set.customSize = std::clamp<int8_t>(m_set.customSize, 0, 10);
            m_set.switcherSize = std::clamp<int8_t>(m_set.switcherSize, 0, 10);
            if (m_tot.eventCount >= kStationEvents || m_tot.eventCount < 0 || m_tot.reserved180 >= 500) {
                m_tot.eventCount = 0;
                m_tot.reserved180 = 0;
            }
            AddEventText(0, 1, "", warm ? "Warm" : "NO Warm File");
        } else {
            char name[kStationTextSize];
            DefaultDisplayName(name);
            std::snprintf(m_set.name, sizeof m_set.name, "%.31s", name);
            // With no usable configuration, all three flags are raised so that WriteConfig creates
            // the full set of files from the defaults at once.
            m_cfgChanged = 1;
            m_warmChanged = 1;
            m_eventsChanged = 1;
            WriteConfig();
            AddEventNone(0, 2);
        }
        m_periodStart = CoperApp::Now();
        // Starts at the refresh threshold, so the first Step builds the app list before
        // StartupPass runs.
        m_frameCounter = 15;
        // The engine and the unit set; the records of a fresh set are the
        // station's own defaults.
        if (LoadUnitSet(kDefaultUnitSet, false) == 0)
            SetDefaultUnits();
        m_firstFrame = 1;
    }
    // Attached last, with the lock given up and the members set, because the frame thread may step
    // the station from here on.
    FrameThread().Attach();
}

CStationApp::~CStationApp()
{
    m_stop.store(1);
    // Must happen while the members still exist, since a frame pass works on this object.
    FrameThread().Detach(this);
}

// The claims are dropped so that other stations no longer see this one holding a tube. A pending
// configuration is scheduled with delay 0 instead of the usual wait, and only after the lock is
// released.
void CStationApp::Stop()
{
    bool pending = false;
    {
        AppLockHold lock(this);
        ClearClaimRow();
        pending = m_cfgChanged != 0;
    }
    if (pending)
        ScheduleWriteCfg(this, 0);
    CqxApp::Stop();
}

// Names count from one: instance 0 becomes "Station-1".
void CStationApp::DefaultDisplayName(char* out65) const
{
    std::memset(out65, 0, kStationTextSize);
    std::snprintf(out65, kStationTextSize, "Station-%d", m_instance + 1);
}

int CStationApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}

int CStationApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this);
    // An empty stored name falls back to the default one. The strnlen limit keeps the copy inside
    // the field even if its closing zero is lost.
    if (m_set.name[0] == 0)
        DefaultDisplayName(out65);
    else
        CopyText65(out65, std::string(m_set.name, strnlen(m_set.name, sizeof m_set.name - 1)).c_str());
    return kStationTextSize;
}

int CStationApp::SetName(const char* text)
{
    AppLockHold lock(this);
    m_cfgChanged = 1;
    return StoreText(m_set.name, text);
}

bool CStationApp::GetText(char* out)
{
    return CopyText(m_set.text, out) > 0;
}

int CStationApp::SetText(const char* text)
{
    AppLockHold lock(this);
    m_cfgChanged = 1;
    return StoreText(m_set.text, text);
}

// Only the configuration and unit files match these patterns; Warm.dat and Event.dat are not
// copied.
void CStationApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CopyToCold(NVX_String(m_appDir), L"*.cfg", false);
    CopyToCold(NVX_String(m_appDir), L"*.usf", false);
}

// ---- Units -------------------------------------------------------------------------------

namespace {

struct StationUnitDefault {
    uint8_t record;
    uint8_t unit;
    uint16_t mods;
};
// Gas station; the mass records differ on a liquid one.
constexpr StationUnitDefault kStationUnits[] = {
    {20, 1, 0x2423}, {3, 1, 0}, {25, 1, 0x2022}, {30, 3, 0x0023}, {15, 2, 0x0022},
    {18, 1, 0x2000}, {23, 1, 0x2000}, {28, 3, 0}, {13, 2, 0},
};

// Holds two full copies of the built-in table, each overlaid with kStationUnits. Index 1 then gets
// its own units for records 15 and 13, while record 13 keeps the mods from the overlay.
struct StationTables {
    UnitRecord table[2][kUnitRecordCount];
    StationTables()
    {
        for (UnitRecord* t : {table[0], table[1]}) {
            std::memcpy(t, BuiltInUnitTable(), sizeof table[0]);
            for (const StationUnitDefault& d : kStationUnits) {
                t[d.record].unit = d.unit;
                t[d.record].mods = d.mods;
            }
        }
        table[1][15].unit = 4;
        table[1][15].mods = 0x0023;
        table[1][13].unit = 4;
    }
};

const UnitRecord* StationDefaultTable(uint8_t tubeType)
{
    // Built once on first use and kept until exit, so the pointers returned stay valid.
    static const StationTables tables;
    return tables.table[tubeType];
}

}  // namespace

const UnitRecord* CStationApp::GetDefaultUnitTable()
{
    // Any tube type other than 1 maps to 0, which keeps the index within the two tables.
    return StationDefaultTable(m_set.tubeType == 1 ? 1 : 0);
}

// Touches only the records named in kStationUnits and skips those past the end of the loaded
// table; other records keep their units.
void CStationApp::SetDefaultUnits()
{
    if (m_unitTable == nullptr)
        return;
    const UnitRecord* d = GetDefaultUnitTable();
    for (const StationUnitDefault& u : kStationUnits)
        if (u.record < m_unitRecordCount)
            m_unitTable[u.record] = d[u.record];
}

// ---- Resets ------------------------------------------------------------------------------

void CStationApp::ResetEntry(int k)
{
    m_tubes[k] = TotalizerTubeConfig{};
    m_ts[k] = TotalizerTubeState{};
    for (int j = 0; j < kStationTubeItems; ++j)
        m_ts[k].values[j] = NaNf();
    // The same 255 that RebuildNamesAndList0 uses for a tube not in the app list, so an empty
    // entry is not reported as a type change.
    m_ts[k].appType = 255;
    m_live[k] = TubeLive{};
}

void CStationApp::ResetCustom(int i)
{
    m_custom[i] = CustomItemConfig{};
    std::snprintf(m_custom[i].name, sizeof m_custom[i].name, "Custom-%d", i + 1);
}

void CStationApp::ResetSwitcherItem(int i)
{
    SwitcherItemConfig& c = m_sw[i];
    c = SwitcherItemConfig{};
    c.mode = 1;
    c.flowFailDelay = c.pulseLength = c.lowDelay = c.highDelay = c.commDelay = 3;
    c.pvLow = c.pvHigh = NaNf();
    m_ss[i] = SwitcherItemState{};
    m_ss[i].flowFail = m_ss[i].comm = 2;
    m_ss[i].pv = NaNf();
    m_rt[i] = SwitcherRuntime{};
    m_rt[i].fullOpen = m_rt[i].fullClose = m_rt[i].valve = 2;
    // Resetting an item also gives up its claim, or the table would go on showing a tube the item
    // no longer has.
    ClaimRowSet(i, 0);
}

void CStationApp::ClaimRowSet(int i, uint32_t id)
{
    // Stations beyond the table's rows take no part in claims.
    if (m_appNo < kStationClaimRows)
        g_claims[m_appNo][i] = id;
}

void CStationApp::ClearClaimRow()
{
    for (int i = 0; i < kStationItems; ++i)
        ClaimRowSet(i, 0);
}

// ---- Files -------------------------------------------------------------------------------

std::string CStationApp::FilePath(const char* file) const
{
    return m_appDir != nullptr ? std::string(m_appDir) + "\\" + file : std::string();
}

// Callers take 0 as success and log positive codes. No folder or a file that cannot be opened
// gives kStationNotOurs; otherwise the parser's result is returned, with lastTag telling the
// message how far it got.
int CStationApp::ReadFile(const char* file, uint16_t minVersion, StationBlockSink* sinks, size_t n, uint8_t* lastTag)
{
    *lastTag = 0;
    const std::string path = FilePath(file);
    if (path.empty())
        return kStationNotOurs;
    OSAL_FILE f = FileOpenRead(path.c_str());
    if (!FileHandleValid(f))
        return kStationNotOurs;
    const int64_t size = FileGetSize(f);
    // A negative size is treated as 0 and an oversized one is cut to the limit.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::clamp<int64_t>(size, 0, kMaxFileBytes)));
    const uint32_t got = bytes.empty() ? 0 : FileRead(f, bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    FileClose(f);
    // A short read shrinks the buffer, so the parser never takes unread zero bytes for file
    // content.
    bytes.resize(got);
    return ParseStationFile(bytes.data(), bytes.size(), kStationAppType, minVersion, sinks, n, lastTag);
}

bool CStationApp::WriteFile(const char* file, const StationBlockSink* blocks, size_t n)
{
    const std::string path = FilePath(file);
    if (path.empty())
        return false;
    const std::vector<uint8_t> bytes = EncodeStationFile(kStationAppType, kStationFileVersion, blocks, n);
    return FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

namespace {

// The form must take exactly three int arguments: app number, code and tag.
void LogReadError(const char* form, int appNo, int code, int tag)
{
    char line[96];
    std::snprintf(line, sizeof line, form, appNo, code, tag);
    LogSystemEvent(line);
}

}  // namespace

// The file is parsed into copies that begin as the current settings. Members are replaced only
// after the whole parse succeeds, so a damaged file cannot leave them half changed.
bool CStationApp::ReadConfig()
{
    m_fileAccess = 1;
    StationSettings set = m_set;
    TotalizerTubeConfig tubes[kStationItems];
    SwitcherItemConfig sw[kStationItems];
    CustomItemConfig custom[kStationItems];
    std::memcpy(tubes, m_tubes, sizeof tubes);
    std::memcpy(sw, m_sw, sizeof sw);
    std::memcpy(custom, m_custom, sizeof custom);
    StationBlockSink sinks[] = {
        {1, &set, sizeof set, 1, false},
        {2, tubes, sizeof tubes[0], kStationItems, false},
        {3, sw, sizeof sw[0], kStationItems, false},
        {4, custom, sizeof custom[0], kStationItems, false},
    };
    uint8_t tag = 0;
    const int rc = ReadFile("Station.cfg", kStationFileVersion, sinks, 4, &tag);
    m_fileAccess = 0;
    if (rc != 0) {
        if (rc > 0)
            LogReadError(" Station@%d-Read Cfg File ERROR CODE=%d-%d", m_appNo, rc, tag);
        return false;
    }
    // Text from a file may lack its closing zero, so the last byte of each field is forced to zero
    // before other code treats it as a string.
    set.name[sizeof set.name - 1] = 0;
    set.text[sizeof set.text - 1] = 0;
    for (CustomItemConfig& c : custom)
        c.name[kStationTextSize - 1] = 0;
    m_set = set;
    std::memcpy(m_tubes, tubes, sizeof tubes);
    std::memcpy(m_sw, sw, sizeof sw);
    std::memcpy(m_custom, custom, sizeof custom);
    // Memory now matches the file, which cancels the flag the constructor raised before the read.
    m_cfgChanged = 0;
    return true;
}

bool CStationApp::ReadWarm()
{
    StationTotals tot = m_tot;
    TotalizerTubeState ts[kStationItems];
    SwitcherItemState ss[kStationItems];
    std::memcpy(ts, m_ts, sizeof ts);
    std::memcpy(ss, m_ss, sizeof ss);
    std::vector<StationEvent> events(m_events, m_events + kStationEvents);
    StationBlockSink sinks[] = {
        {1, &tot, sizeof tot, 1, false},
        {2, ts, sizeof ts[0], kStationItems, false},
        {3, ss, sizeof ss[0], kStationItems, false},
        {5, events.data(), sizeof(StationEvent), kStationEvents, false},
    };
    uint8_t tag = 0;
    const int rc = ReadFile("Warm.dat", kStationFileVersion, sinks, 4, &tag);
    if (rc != 0) {
        if (rc > 0)
            LogReadError("*Station@%d-Read WARM File ERROR CODE=%d-%d", m_appNo, rc, tag);
        return false;
    }
    // The event count and sequence live in the warm totals.
    m_tot = tot;
    std::memcpy(m_ts, ts, sizeof ts);
    std::memcpy(m_ss, ss, sizeof ss);
    for (TotalizerTubeState& s : m_ts)
        for (TubeUnitRecord& u : s.units)
            u.text[kStationTextSize - 1] = 0;
    // WriteWarm saves no block 5, but if a warm file carries one, it takes the place of the events
    // read earlier. Raising the flag gets them into Event.dat with the next write.
    if (sinks[3].seen) {
        std::memcpy(m_events, events.data(), sizeof m_events);
        m_eventsChanged = 1;
    }
    return true;
}

bool CStationApp::ReadEvents()
{
    std::vector<StationEvent> events(m_events, m_events + kStationEvents);
    StationBlockSink sinks[] = {{5, events.data(), sizeof(StationEvent), kStationEvents, false}};
    uint8_t tag = 0;
    const int rc = ReadFile("Event.dat", 1, sinks, 1, &tag);
    if (rc != 0) {
        if (rc > 0)
            LogReadError("*Station@%d-Read EVENT File ERROR CODE=%d-%d", m_appNo, rc, tag);
        return false;
    }
    std::memcpy(m_events, events.data(), sizeof m_events);
    return true;
}

// Saves whatever is flagged. Flags are cleared under the lock together with the copy, so a change
// made during the file write raises them again and is not lost. The warm and event files follow by
// their own flags, even when the settings did not change.
void CStationApp::WriteConfig()
{
    m_fileAccess = 1;
    bool write = false;
    StationSettings set{};
    std::vector<uint8_t> copy;
    TotalizerTubeConfig tubes[kStationItems];
    SwitcherItemConfig sw[kStationItems];
    CustomItemConfig custom[kStationItems];
    {
        AppLockHold lock(this);
        // Cleared before the flags are looked at, so a change that comes later can schedule a new
        // write.
        m_writeRequested = false;
        if (m_configChanged != 0) {
            m_configChanged = 0;
            write = true;
        } else if (m_cfgChanged != 0) {
            write = true;
        }
        if (write) {
            m_cfgChanged = 0;
            set = m_set;
            std::memcpy(tubes, m_tubes, sizeof tubes);
            std::memcpy(sw, m_sw, sizeof sw);
            std::memcpy(custom, m_custom, sizeof custom);
        }
    }
    if (write) {
        // A caller may already hold the lock, as the constructor does; it is given up here so that
        // slow file work does not block others.
        AppLockReleased released(this);
        const StationBlockSink blocks[] = {
            {1, &set, sizeof set, 1, false},
            {2, tubes, sizeof tubes[0], kStationItems, false},
            {3, sw, sizeof sw[0], kStationItems, false},
            {4, custom, sizeof custom[0], kStationItems, false},
        };
        if (!WriteFile("Station.cfg", blocks, 4)) {
            char line[80];
            std::snprintf(line, sizeof line, "*Station@%d-WriteConfig unable to write", m_appNo);
            LogSystemEvent(line);
        }
    }
    m_fileAccess = 0;
    WriteWarm();
    WriteEvents();
}

void CStationApp::WriteWarm()
{
    StationTotals tot{};
    TotalizerTubeState ts[kStationItems];
    SwitcherItemState ss[kStationItems];
    {
        AppLockHold lock(this);
        // The early return leaves the file untouched when no totals or states have changed since
        // the last write.
        if (m_warmChanged == 0)
            return;
        m_warmChanged = 0;
        tot = m_tot;
        std::memcpy(ts, m_ts, sizeof ts);
        std::memcpy(ss, m_ss, sizeof ss);
    }
    AppLockReleased released(this);
    const StationBlockSink blocks[] = {
        {1, &tot, sizeof tot, 1, false},
        {2, ts, sizeof ts[0], kStationItems, false},
        {3, ss, sizeof ss[0], kStationItems, false},
    };
    if (!WriteFile("Warm.dat", blocks, 3)) {
        char line[80];
        std::snprintf(line, sizeof line, "*Station@%d-WriteWarm unable to write", m_appNo);
        LogSystemEvent(line);
    }
}

void CStationApp::WriteEvents()
{
    std::vector<StationEvent> events;
    {
        AppLockHold lock(this);
        if (m_eventsChanged == 0)
            return;
        m_eventsChanged = 0;
        events.assign(m_events, m_events + kStationEvents);
    }
    AppLockReleased released(this);
    const StationBlockSink blocks[] = {{5, events.data(), sizeof(StationEvent), kStationEvents, false}};
    if (!WriteFile("Event.dat", blocks, 1)) {
        char line[80];
        std::snprintf(line, sizeof line, "*Station@%d-WriteEVENT unable to write", m_appNo);
        LogSystemEvent(line);
    }
}

// At most one request is outstanding. If scheduling fails the flag stays false and the next frame
// tries again. Warm or event changes alone ask for no write here; they go along with the next one.
void CStationApp::ScheduleIfChanged()
{
    if (m_cfgChanged == 0 || m_writeRequested)
        return;
    m_writeRequested = ScheduleWriteCfg(this, kStationWriteDelayMs);
}

// ---- Event log ---------------------------------------------------------------------------

void CStationApp::AddEvent(int32_t source, uint32_t code, int8_t type, const void* oldValue, uint32_t oldLen,
                           const void* newValue, uint32_t newLen)
{
    const int32_t stored = m_tot.eventCount;
    // The stored count can come from a file, so it is limited before it sizes the move below.
    int32_t count = std::clamp<int32_t>(stored, 0, kStationEvents);
    if (count < kStationEvents)
        ++count;
    // Makes room at index 0, the newest event. With 3 stored, count is now 4 and three entries
    // move up by one; when the log is full the oldest falls off the end.
    std::memmove(&m_events[1], &m_events[0], sizeof(StationEvent) * static_cast<size_t>(count - 1));
    StationEvent& e = m_events[0];
    e = StationEvent{};
    e.time = CoperApp::Now();
    e.source = static_cast<uint8_t>(source);
    e.valueType = type;
    e.code = code;
    // The sequence keeps rising when old entries drop off, so it still tells the order of events.
    e.sequence = m_tot.nextSequence++;
    // The entry was zeroed above and at most kStationTextSize - 1 bytes are copied, so a text
    // value always keeps its closing zero.
    if (oldValue != nullptr)
        std::memcpy(e.oldValue, oldValue, std::min(oldLen, kStationTextSize - 1));
    if (newValue != nullptr)
        std::memcpy(e.newValue, newValue, std::min(newLen, kStationTextSize - 1));
    m_tot.eventCount = count;
    m_eventsChanged = 1;
    m_warmChanged = 1;
}

void CStationApp::AddEventText(int32_t source, uint32_t code, const char* o, const char* n)
{
    char a[kStationTextSize], b[kStationTextSize];
    CopyText65(a, o);
    CopyText65(b, n);
    AddEvent(source, code, 8, a, kStationTextSize, b, kStationTextSize);
}

// ---- Names and lists ---------------------------------------------------------------------

const StationAppListEntry* CStationApp::FindListed(int32_t id) const
{
    // The pointer returned leads into m_appList and goes stale when RefreshAppList refills it.
    for (int i = 0; i < m_appCount; ++i)
        if (m_appList[i].app == id)
            return &m_appList[i];
    return nullptr;
}

// The sign of an id picks its kind: 0 is none, a positive id is an app number, a negative one a
// custom item, so -3 means m_custom[2]. An id with no usable name falls back to its number, such
// as "Slot=-3".
void CStationApp::TubeName(int32_t id, char* out65) const
{
    std::memset(out65, 0, kStationTextSize);
    if (id == 0) {
        CopyText65(out65, "None");
        return;
    }
    if (id < 0) {
        // Widened to 64 bits first, since negating the smallest 32-bit number would overflow.
        const int64_t item = -int64_t{id} - 1;
        if (item < m_set.customSize && m_custom[item].name[0] != 0) {
            CopyText65(out65, std::string(m_custom[item].name, strnlen(m_custom[item].name, 64)).c_str());
            return;
        }
    } else if (const StationAppListEntry* e = FindListed(id); e != nullptr && e->name[0] != 0) {
        CopyText65(out65, std::string(e->name, strnlen(e->name, 64)).c_str());
        return;
    }
    std::snprintf(out65, kStationTextSize, "Slot=%ld", static_cast<long>(id));
}

void CStationApp::RebuildNamesAndList0()
{
    for (int k = 0; k < kStationItems; ++k) {
        TubeName(m_tubes[k].id, m_live[k].name);
        const StationAppListEntry* e = m_tubes[k].id > 0 ? FindListed(m_tubes[k].id) : nullptr;
        const uint8_t type = e != nullptr ? e->type : 255;
        // Compared with the last known type, so typeChanged is raised once per change and not on
        // every refresh. An app that leaves the list counts as a change to 255.
        if (type != m_ts[k].appType) {
            m_ts[k].appType = type;
            m_ts[k].typeChanged = 1;
        }
    }
    for (int i = 0; i < kStationItems; ++i)
        TubeName(m_sw[i].tube, m_rt[i].name);
    StationPickList list(m_pick[0]);
    list.Add("None", 0);
    for (int i = 0; i < m_appCount; ++i)
        if (!list.Add(m_appList[i].name, m_appList[i].app))
            break;
    // The values mirror the id scheme in TubeName: custom item 0 is listed as -1, item 1 as -2.
    for (int i = 0; i < m_set.customSize; ++i)
        if (!list.Add(m_custom[i].name, -(i + 1)))
            break;
}

// List 1 takes its names from m_live, so RebuildNamesAndList0 has to run first. It holds the tubes
// in use, list 2 the tubes of the active switcher items.
void CStationApp::RebuildLists12()
{
    StationPickList list1(m_pick[1]);
    list1.Add("None", 0);
    for (int k = 0; k < kStationItems; ++k)
        if (m_tubes[k].id != 0 && !list1.Add(m_live[k].name, m_tubes[k].id))
            break;
    StationPickList list2(m_pick[2]);
    for (int i = 0; i < m_set.switcherSize; ++i) {
        char name[kStationTextSize];
        TubeName(m_sw[i].tube, name);
        if (!list2.Add(name, m_sw[i].tube))
            break;
    }
}

namespace {

bool IsGasTubeType(uint8_t t)
{
    switch (t) {
    case 4: case 5: case 20: case 21: case 23: case 53: case 55: case 69: case 70: case 72: case 106:
        return true;
    default:
        return false;
    }
}

void TrimRight(char* s)
{
    size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = 0;
}

}  // namespace

void CStationApp::RefreshAppList()
{
    // Copied while the lock is held, because the scan below runs without it.
    const uint8_t tubeType = m_set.tubeType;
    std::vector<StationAppListEntry> list;
    {
        AppLockReleased released(this);
        // Limited to 255 so that app numbers run from 0 to 254 and fit the 8-bit field of a
        // register address.
        const uint32_t slots = std::min<uint32_t>(GetRegU32(0, 3, 0), 255);
        for (uint32_t s = 0; s < slots && list.size() < kStationAppList; ++s) {
            // Leaving early keeps the old list whole, since members are replaced only after the
            // scan.
            if (AppExiting.load())
                return;
            const uint8_t type = GetRegU8(0, 3, static_cast<uint16_t>(s + 1));
            const bool listed = tubeType == 0 ? IsGasTubeType(type) : type == 107;
            if (!listed)
                continue;
            StationAppListEntry e{};
            e.app = static_cast<int32_t>(s);
            e.type = type;
            char name[65] = {}, text[65] = {};
            const Register nameReg{static_cast<uint8_t>(s), 5, 0}, textReg{static_cast<uint8_t>(s), 5, 2};
            GetRegString(&nameReg, name);
            name[64] = 0;
            TrimRight(name);
            const size_t len = std::strlen(name);
            // The description fills what a short name leaves: a name of 10 characters gets " / "
            // and up to 46 more, 59 in all, which fits the 65-byte buffer. A name of 56 or more
            // stands alone.
            if (len < 56) {
                GetRegString(&textReg, text);
                text[64] = 0;
                std::snprintf(name + len, sizeof name - len, " / %.*s", static_cast<int>(56 - len), text);
            }
            std::memcpy(e.name, name, sizeof e.name);
            e.name[64] = 0;
            list.push_back(e);
        }
    }
    // The scan stopped at kStationAppList entries, so the copy fits. Names, lists and units depend
    // on the new list and are rebuilt right after it under the same lock.
    m_appCount = static_cast<int16_t>(list.size());
    std::memset(m_appList, 0, sizeof m_appList);
    std::copy(list.begin(), list.end(), m_appList);
    RebuildNamesAndList0();
    RebuildLists12();
    RefreshTubeUnits();
}

// ---- The frame ---------------------------------------------------------------------------

void CStationApp::Step(uint32_t now)
{
    {
        AppLockHold lock(this);
        // If the lock is not obtained, the station sits out this frame and touches nothing.
        if (!lock)
            return;
        CycleStart();
        // After a refresh the counter needs 15 steps to climb from 0 to 15, so the list is rebuilt
        // on every 16th step, or sooner on request.
        if (m_frameCounter >= 15 || m_refreshRequested) {
            m_refreshRequested = 0;
            RefreshAppList();
            m_frameCounter = 0;
        } else {
            ++m_frameCounter;
        }
        if (m_firstFrame) {
            m_firstFrame = 0;
            StartupPass();
        }
        ReadInputs();
        // Raised on every frame because the totals move each time; the warm file itself is written
        // only when WriteConfig next runs.
        m_warmChanged = 1;
        UpdateTotals(now);
        if (m_set.switcherEnable)
            SwitcherPass();
        std::vector<RegWrite> writes;
        CollectOutputs(writes);
        {
            // The writes were gathered under the lock and go out without it, so a register
            // belonging to another app is never written while this station is locked.
            AppLockReleased released(this);
            for (const RegWrite& w : writes)
                SetRegU8(&w.reg, w.value);
        }
        std::memcpy(m_stats, g_stats, sizeof m_stats);
        CycleEnd();
        ScheduleIfChanged();
    }
}
