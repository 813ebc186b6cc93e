/*
 * Runs one I/O bus with its modules, configuration and fail-safe supervision. A scanner thread
 * repeats ScannerCycle: it compares the modules present with the last table, moves slots between
 * states, reads the online modules and watches the heartbeat. An output thread sleeps on
 * m_outputEvent and calls Service on modules that have something to send. Slots are guarded by a
 * mutex per group and the configuration by the main mutex; where both are held, the group mutex is
 * taken first. Changes raise atomic flags that WriteConfig collects, and removed modules stay
 * parked in m_removed until their files are dealt with.
 */
#include "iosApp/kmioApp/kmioApp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "osal/osal_debug.h"
#include "osal/osal_device.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

constexpr uint32_t kThreadStopMs = 10000;
constexpr uint32_t kWriteDelayMs = 100;
constexpr uint32_t kReadWriteDelayMs = 1000;
constexpr uint16_t kLedFailSafeError = 5;
constexpr uint32_t kModulePassEndMs = 900;

std::atomic<uint32_t (*)()> g_clock{nullptr};
// An empty entry makes NewOfKind fall back to a plain port of that kind.
std::atomic<KmioModuleMaker> g_makers[static_cast<int>(KmioKind::Count)] = {};

uint32_t Now() { return KmioNow(); }

// Indexed by event number, so the order has to follow the event constants.
const char* const kEventNames[kKmioEvents] = {"Detected",     "Missing",     "Online-Disc", "Deleted-Disc",
                                              "Online-User", "Deleted-User", "Replaced"};
// Indexed by group: entry 3 is AO and entry 5 is AI, the numbers the analog modules use as
// kAoGroup and kAiGroup.
const char* const kGroupNames[kKmioGroups] = {"D2", "Unused", "D1",     "AO", "Unused", "AI",
                                              "TI", "Unused", "CI", "Unused", "VC"};

// A plain port of a kind: the registers the kind's modules answer at.
struct KindInfo {
    uint16_t idRegister;
    uint16_t controlRegister;
    uint32_t partNumber;
};
// Indexed by KmioKind, so the rows must stay in the order of that enum.
constexpr KindInfo kKinds[static_cast<int>(KmioKind::Count)] = {
    {80, 52, 6417336},   // digital in/out
    {32, 45, 6417312},   // analog output
    {32, 45, 6417305},   // analog input
    {274, 272, 6417350}, // thermocouple
    {274, 272, 6417367}, // RTD
    {32, 45, 6417329},   // communication interface
    {32, 45, 6417343},   // valve control
};

// Serves a kind without a registered maker: it has the kind's registers and part number and
// otherwise behaves as the base port.
class CPlainKmioPort : public CKmioPort {
public:
    explicit CPlainKmioPort(const KindInfo& k)
    {
        SetIdRegister(k.idRegister);
        SetControlRegister(k.controlRegister);
        SetExpectedPartNumber(k.partNumber);
    }
};

}  // namespace

const char* KmioEventName(uint8_t e) { return e < kKmioEvents ? kEventNames[e] : ""; }
const char* KmioGroupName(uint8_t g) { return g < kKmioGroups ? kGroupNames[g] : "Unused"; }
const char* KmioBusName(uint8_t bus) { return bus == 1 ? "KMIO A" : bus == 2 ? "KMIO B" : "None"; }

void SetKmioClock(uint32_t (*now)()) { g_clock.store(now); }

uint32_t KmioNow()
{
    // The pointer is loaded once, so a clock exchanged by another thread can't become null between
    // the test and the call.
    uint32_t (*f)() = g_clock.load();
    return f ? f() : OSAL_get_time_ms();
}

// A later registration for the same kind replaces the earlier one and affects modules made from
// then on; existing objects stay.
void RegisterKmioModuleClass(KmioKind kind, KmioModuleMaker maker)
{
    if (kind < KmioKind::Count)
        g_makers[static_cast<int>(kind)].store(maker);
}

// Decides by the upper four address bits: 0x76 gives 7, an analog input. Thermocouple and RTD
// modules share 8, which is reported as thermocouple until MakeModule has read the part number.
// For an unknown address *out is left alone.
bool KmioKindOf(uint8_t address, KmioKind* out)
{
    KmioKind k;
    switch (address >> 4) {
    case 0x2:
    case 0x4: k = KmioKind::Digital; break;
    case 0x5: k = KmioKind::AnalogOut; break;
    case 0x7: k = KmioKind::AnalogIn; break;
    case 0x8: k = KmioKind::Thermocouple; break;
    case 0xA: k = KmioKind::Cim; break;
    case 0xC: k = KmioKind::Valve; break;
    default: return false;
    }
    if (out)
        *out = k;
    return true;
}

// ---- Construction ---------------------------------------------------------------------------

CkmioApp::CkmioApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kAppType;
    m_version = kKmioConfigVersion;
    AssignInstance();
    if (m_appDir == nullptr)
        SetAppDir("\\IOS", rowText65);
    // Empty options get a default start delay, stored both in the slot and in m_options, which the
    // scanner thread passes to its startup wait.
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = "delay=2";
        SetSlotOptions(opts, slot);
        m_options = NVX_String("delay=2");
    }
    std::memset(&m_cfg, 0, sizeof m_cfg);
    // With reload set, a replaced module gets its files loaded again; with 0, PresenceScan has it
    // reset to defaults.
    std::fill(std::begin(m_cfg.reload), std::end(m_cfg.reload), 1);
    // The eight slots of a group start out counted under state 0. SetState moves them between
    // states, so the counts of a group keep adding up to eight.
    for (auto& c : m_groupCount)
        c[0] = 8;
    ResetStats(m_stats);
    m_main = OSAL_mutex_create("KMIO Main Lock", false);
    for (auto& g : m_group)
        g = OSAL_mutex_create("KMIO Group Lock", false);
    m_outputEvent = OSAL_event_create("KMIO Output", false, false, false);
    // A missing LED driver is not fatal: SetDeviceError simply returns without it.
    m_led = OSAL_driverOpen(OSAL_DEV_SYSLED, 0);
    if (m_led == nullptr) {
        QX_LOCATION();
        PrintDebugString("System LED driver open error");
    }
}

// The order matters. The stop flag and the event let both threads leave their loops, and the
// threads end before the modules they use are dropped. The mutexes go last because DropAllModules
// still locks them.
CkmioApp::~CkmioApp()
{
    m_stopping.store(1);
    OSAL_event_set(m_outputEvent);
    StopOutputThread();
    OSAL_THREAD scanner = m_scannerThread.exchange(nullptr);
    if (scanner)
        ThreadDelete(&scanner, kThreadStopMs);
    DropAllModules();
    OSAL_event_delete(m_outputEvent);
    OSAL_mutex_delete(m_main);
    for (auto& g : m_group)
        OSAL_mutex_delete(g);
    if (m_busDriver)
        OSAL_driverClose(m_busDriver);
    if (m_led)
        OSAL_driverClose(m_led);
}

// Clears the statistics but carries the heartbeat over, so a reset doesn't look like a lost or
// fresh heartbeat to SuperviseFailSafe.
void CkmioApp::ResetStats(Stats& s)
{
    const uint32_t tick = s.heartbeatTick, time = s.heartbeatTime;
    std::memset(&s, 0, sizeof s);
    // The smallest time starts at the largest number, so the first measurement replaces it.
    s.presence[1] = s.module[1] = s.output[1] = 0xFFFFFFFFu;
    s.heartbeatTick = tick;
    s.heartbeatTime = time;
}

// Keeps the last, smallest and largest time. After a reset, 12 gives 12, 12, 12, and a following 7
// gives 7, 7, 12.
void CkmioApp::Time(uint32_t* trio, uint32_t ms)
{
    trio[0] = ms;
    trio[1] = std::min(trio[1], ms);
    trio[2] = std::max(trio[2], ms);
}

// ---- Locks ----------------------------------------------------------------------------------

bool CkmioApp::LockMain(uint32_t timeoutMs)
{
    return OSAL_mutex_lock(m_main, timeoutMs == kLockWaitForeverMs ? OSAL_INFINITE : timeoutMs) == OSAL_OK;
}
void CkmioApp::UnlockMain() { OSAL_mutex_release(m_main); }
void CkmioApp::LockGroup(uint8_t g) { OSAL_mutex_lock(m_group[g], OSAL_INFINITE); }
void CkmioApp::UnlockGroup(uint8_t g) { OSAL_mutex_release(m_group[g]); }

// Gives up every hold the calling thread has on the group mutex and returns how many there were,
// for RetakeGroup to restore. A thread that doesn't own the mutex gets 0 and changes nothing.
int CkmioApp::ReleaseGroup(uint8_t g)
{
    if (g >= kKmioGroups || OSAL_mutex_owner(m_group[g]) != OSAL_getCurrentTid())
        return 0;
    int n = 0;
    // Ownership is tested again after each release, because a nested lock stays owned until its
    // last hold is gone.
    while (OSAL_mutex_owner(m_group[g]) == OSAL_getCurrentTid() && OSAL_mutex_release(m_group[g]) == OSAL_OK)
        ++n;
    return n;
}

void CkmioApp::RetakeGroup(uint8_t g, int n)
{
    for (int i = 0; i < n; ++i)
        LockGroup(g);
}

int CkmioApp::ReleaseAppHolds() { return AccessUnlockAll(this, nullptr); }
void CkmioApp::RetakeAppHolds(int n)
{
    if (n > 0)
        AccessRelock(this, n, nullptr);
}

// ---- Small views ------------------------------------------------------------------------------

uint8_t CkmioApp::BusNumber() const { return m_cfg.bus; }
uint8_t CkmioApp::ModulesRun()
{
    LockMain();
    const uint8_t v = m_cfg.modulesRun;
    UnlockMain();
    return v;
}

uint32_t CkmioApp::FailSafeMode()
{
    LockMain();
    const uint32_t v = m_cfg.failSafeMode;
    UnlockMain();
    return v;
}

uint16_t CkmioApp::FailSafeTimeoutMs()
{
    LockMain();
    const uint32_t v = std::min(m_cfg.failSafeTimeoutMs, kKmioFailSafeMaxMs);
    UnlockMain();
    return static_cast<uint16_t>(v);
}

void CkmioApp::MarkModuleConfigChanged(uint8_t group)
{
    if (group < kKmioGroups)
        m_moduleCfgChanged[group].store(1);
}

void CkmioApp::SignalOutput() { OSAL_event_set(m_outputEvent); }

KmioConfig CkmioApp::Config()
{
    LockMain();
    KmioConfig c = m_cfg;
    UnlockMain();
    return c;
}

KmioModuleState CkmioApp::ModuleState(uint8_t address)
{
    if (!KmioIsAddress(address))
        return KmioStateNone;
    const uint8_t g = KmioGroupOf(address);
    LockGroup(g);
    CKmioPort* m = m_current[KmioSlotOf(address)];
    const KmioModuleState s = m ? m->State() : KmioStateNone;
    UnlockGroup(g);
    return s;
}

// The group mutex is free again when this returns, so the pointer is good only while the caller
// can rely on the module not being removed.
CKmioPort* CkmioApp::ModuleAt(uint8_t address)
{
    if (!KmioIsAddress(address))
        return nullptr;
    const uint8_t g = KmioGroupOf(address);
    LockGroup(g);
    CKmioPort* m = m_current[KmioSlotOf(address)];
    UnlockGroup(g);
    return m;
}

uint32_t CkmioApp::EventCount(uint8_t event)
{
    LockMain();
    const uint32_t n = event < kKmioEvents ? m_stats.events[event] : 0;
    UnlockMain();
    return n;
}

// ---- Configuration ----------------------------------------------------------------------------

bool CkmioApp::ReadConfig()
{
    // Defaults go in first, and the file is read over them. On a missing or short file the
    // function returns false with the defaults in place, and Initialize then settles the bus.
    LockMain();
    m_cfg.busSpeed = 3;
    m_cfg.bus = 1;
    m_cfg.enabled = 1;
    m_cfg.modulesRun = 1;
    m_cfg.scanInterval = 1;
    m_cfg.firstScanState = 2;
    m_cfg.useCommitted = 0;
    m_cfg.failSafeMode = m_defaultFailSafeMode;
    std::memset(m_cfg.committed, 0, sizeof m_cfg.committed);
    UnlockMain();

    const std::string path = std::string(m_appDir ? m_appDir : "") + kKmioConfigFile;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // Older layouts are shorter: 66 bytes for version 1 and 69 for versions 2 and 4.
    uint32_t want = sizeof(KmioConfig);
    if (h.version == 1)
        want = 66;
    else if (h.version == 2 || h.version == 4)
        want = 69;
    KmioConfig rec{};
    LockMain();
    // Reading starts from a copy of the present settings, so fields past the end of an older
    // record keep them.
    rec = m_cfg;
    UnlockMain();
    const uint32_t got = FileRead(f, &rec, want);
    FileClose(f);
    const bool exact = h.version == 1 || h.version == 2 || h.version == 4 || h.version == 5;
    // Known versions must deliver exactly their size; any other version is accepted from 92 bytes
    // on.
    if (exact ? got != want : got < 92)
        return false;
    if (h.version == 1 || h.version == 2) {
        // Calibrations of the oldest layouts sat in the app directory.
        const std::string calDir = std::string("\\Calibration\\IOS_CAL") + (rec.bus == 2 ? "\\KMIO-B" : "\\KMIO-A");
        DirCreate(calDir.c_str());
        DirCopyFiles(MapDataPath(m_appDir), MapDataPath(calDir.c_str()), NVX_String("*.cal"), true);
    }
    // The texts come from a file, so the last byte is forced to zero before they are used as
    // strings.
    rec.name[sizeof rec.name - 1] = 0;
    rec.text[sizeof rec.text - 1] = 0;
    // A module keeps its time-out in 16 bits: never hand it a cut value.
    rec.failSafeTimeoutMs = std::min(rec.failSafeTimeoutMs, kKmioFailSafeMaxMs);
    LockMain();
    m_cfg = rec;
    UnlockMain();
    // Marking the record as changed has it written back in the current layout, which also converts
    // an older file.
    m_cfgChanged.store(1);
    ScheduleWriteCfg(this, kReadWriteDelayMs);
    return true;
}

// Works in two passes: first the modules in use, for the flagged groups, then the parked ones of
// every group whatever the flags say. The second pass also ends the life of the parked objects.
void CkmioApp::SavePendingModuleFiles(const uint8_t* groupFlags)
{
    for (uint8_t g = 0; g < kKmioGroups; ++g) {
        if (!groupFlags[g])
            continue;
        for (uint8_t k = 0; k < 8; ++k) {
            const uint8_t slot = static_cast<uint8_t>(g * 8 + k);
            LockGroup(g);
            if (CKmioPort* m = m_current[slot]) {
                // SaveConfig may let go of the group mutex on the way; the use count keeps
                // DeleteModule waiting until this call is done.
                KmioModuleUse use(m);
                m->SaveConfig();
            }
            UnlockGroup(g);
        }
    }
    for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        LockGroup(g);
        CKmioPort* m = m_removed[slot];
        // Taking the pointer out under the mutex makes this thread the sole owner, so saving and
        // deleting can go on without the lock.
        m_removed[slot] = nullptr;
        UnlockGroup(g);
        if (m) {
            m->SaveConfig();
            DeleteModule(m);
        }
    }
}

// Copies the settings and collects the flags under the main mutex, then does the file work without
// it. SavePendingModuleFiles then takes group mutexes with the main mutex free, which keeps the
// order of group before main.
void CkmioApp::WriteConfig()
{
    // On a time-out nothing has been collected, so the flags stay up for a later write. The first
    // failure is logged, then one in 5000.
    if (!LockMain(5000)) {
        if (m_mainLockFailures++ % 5000 == 0) {
            QX_LOCATION();
            PrintDebugString("Failed to Lock KMIO Main Lock - cnt(%u)", m_mainLockFailures);
        }
        return;
    }
    // ScannerCycle checks this flag and puts off dropping the modules while a write is running.
    m_writeRunning.store(1);
    KmioConfig copy = m_cfg;
    uint8_t groups[kKmioGroups];
    // The flags are cleared before the files are written, so a change that arrives meanwhile
    // raises its flag again and isn't lost.
    for (uint8_t g = 0; g < kKmioGroups; ++g)
        groups[g] = m_moduleCfgChanged[g].exchange(0);
    const bool changed = m_cfgChanged.exchange(0) != 0;
    UnlockMain();

    // The app's own holds are given up for the length of the file work and taken back in the same
    // number.
    const int holds = ReleaseAppHolds();
    if (changed) {
        // Committed states are kept in the file only when they are in use. The clearing touches
        // the copy, not the live settings.
        if (copy.useCommitted == 0)
            std::memset(copy.committed, 0, sizeof copy.committed);
        uint8_t bytes[3 + sizeof copy];
        const FileHeader3 h{kAppType, kKmioConfigVersion};
        std::memcpy(bytes, &h, 3);
        std::memcpy(bytes + 3, &copy, sizeof copy);
        const std::string path = std::string(m_appDir ? m_appDir : "") + kKmioConfigFile;
        if (!FileWriteAtomic(path.c_str(), bytes, sizeof bytes))
            m_cfgChanged.store(1);  // the next write tries again
    }
    SavePendingModuleFiles(groups);
    RetakeAppHolds(holds);
    m_writeRunning.store(0);
}

// Catches marks left without a write of their own, such as those of the AI and AO calibration
// commands.
void CkmioApp::ScheduleIfChanged()
{
    bool any = m_cfgChanged.load() != 0;
    for (uint8_t g : {0, 2, 3, 5, 6, 10})
        any = any || m_moduleCfgChanged[g].load() != 0;
    if (any)
        ScheduleWriteCfg(this, kWriteDelayMs);
}

int CkmioApp::GetPartNumber(char* out65)
{
    // The result counts the closing zero: "2102001-002" has 11 characters, so 12 is returned.
    return std::snprintf(out65, 65, "%07d-%03d", 2102001, 2) + 1;
}

int CkmioApp::GetName(char* out65)
{
    LockMain();
    char stored[32];
    std::memcpy(stored, m_cfg.name, sizeof stored);
    UnlockMain();
    if (out65 == nullptr)
        return 0;
    // Without a name of its own the app answers with the base class name; both ways the length
    // includes the closing zero.
    if (stored[0] == 0)
        return CqxApp::GetName(out65) + 1;
    std::snprintf(out65, 65, "%.31s", stored);
    return static_cast<int>(std::strlen(out65)) + 1;
}

int CkmioApp::SetName(const char* text)
{
    char stored[32] = {};
    m_cfgChanged.store(1);
    const int n = StoreText(stored, text);
    LockMain();
    std::memcpy(m_cfg.name, stored, sizeof stored);
    UnlockMain();
    return n;
}

bool CkmioApp::GetText(char* out)
{
    LockMain();
    char stored[32];
    std::memcpy(stored, m_cfg.text, sizeof stored);
    UnlockMain();
    CopyText(stored, out);
    return true;
}

int CkmioApp::SetText(const char* text)
{
    char stored[32] = {};
    m_cfgChanged.store(1);
    const int n = StoreText(stored, text);
    LockMain();
    std::memcpy(m_cfg.text, stored, sizeof stored);
    UnlockMain();
    return n;
}

void CkmioApp::SaveConfigToCold()
{
    // The calibration directory lies outside the app directory, so it is copied on its own before
    // the base class does its part.
    if (!m_calDir.empty())
        CopyToCold(NVX_String(m_calDir.c_str()), L"*.*", true);
    CqxApp::SaveConfigToCold();
}

bool CkmioApp::IsCalibrating()
{
    // Asks the VC, AI and AO groups, one mutex at a time, and stops at the first module that is
    // calibrating.
    for (uint8_t g : {10, 5, 3}) {
        LockGroup(g);
        bool any = false;
        for (uint8_t k = 0; k < 8 && !any; ++k)
            if (CKmioPort* m = m_current[g * 8 + k])
                any = m->IsCalibrating();
        UnlockGroup(g);
        if (any)
            return true;
    }
    return false;
}

void CkmioApp::Stop()
{
    m_stopping.store(1);
    // The output thread waits without a time limit, so the flag alone would not be noticed; the
    // event wakes it to look.
    OSAL_event_set(m_outputEvent);
    CqxApp::Stop();
}

// ---- Start ------------------------------------------------------------------------------------

void CkmioApp::Initialize()
{
    // The heartbeat starts at the present time, so fail-safe supervision gives a full time-out
    // before it can act.
    LockMain();
    m_stats.heartbeatTick = Now();
    m_stats.heartbeatTime = GetLocalSeconds();
    UnlockMain();
    // Without a usable file the bus is chosen by asking the other apps of this type. If one
    // answers 1 in register 246, this app takes bus 2 and starts disabled; otherwise it takes bus
    // 1 and starts enabled.
    if (!ReadConfig()) {
        bool busATaken = false;
        for (uint8_t nth = 0; nth < 2; ++nth) {
            const uint8_t s = FindAppSlot(kAppType, nth);
            if (s >= GetAppCount() || s == m_appNo)
                continue;
            uint8_t bus = 0;
            if (AppRegisterGet(s, 246, 0, &bus, 1) == 1 && bus == 1)
                busATaken = true;
        }
        LockMain();
        m_cfg.bus = busATaken ? 2 : 1;
        m_cfg.enabled = busATaken ? 0 : 1;
        m_cfg.modulesRun = 1;
        m_cfg.scanInterval = 1;
        m_cfg.firstScanState = 2;
        m_cfg.failSafeTimeoutMs = 3000;
        UnlockMain();
        m_cfgChanged.store(1);
        ScheduleWriteCfg(this, kReadWriteDelayMs);
    }
    // Depends on the bus number, so it has to come after the configuration is settled.
    m_calDir = std::string("\\Calibration\\IOS_CAL") + (m_cfg.bus == 2 ? "\\KMIO-B" : "\\KMIO-A");
    // A directory that had to be created is filled from the cold copy, which restores earlier
    // calibrations.
    if (!DirExists(m_calDir.c_str())) {
        DirCreate(m_calDir.c_str());
        CopyFromCold(NVX_String(m_calDir.c_str()), true);
    }
    m_busDriver = OSAL_driverOpen(OSAL_DEV_IOBUS, m_cfg.bus);
    if (AppThreadsEnabled.load() != 0) {
        m_stopping.store(0);
        m_scanEnabled.store(1);
        if (m_scannerThread.load() == nullptr) {
            // StartOutputThread looks at this flag, so without app threads neither of the two is
            // created.
            m_threaded = true;
            const char* name = m_cfg.bus == 2 ? "KMIO-B Input Scanner" : "KMIO-A Input Scanner";
            OSAL_THREAD t = ThreadCreate(name, 0, 0, &CkmioApp::ScannerMain, this, 0, nullptr);
            if (t) {
                SetThreadPriority(t, 91);
                m_scannerThread.store(t);
            }
        }
    }
}

// ---- Modules ----------------------------------------------------------------------------------

void CkmioApp::DeleteModule(CKmioPort* m)
{
    // The module must already be out of the slot tables, so that no new user can enter. The caller
    // must not hold its group mutex, or a thread inside that needs it back would never leave and
    // the wait below would not end.
    if (m == nullptr)
        return;
    // A thread still inside (a module call that let go of the group mutex)
    // finishes first.
    while (m->InsideCount() > 0)
        OSAL_sleep(1);
    delete m;
}

CKmioPort* CkmioApp::NewOfKind(KmioKind kind, uint8_t address)
{
    if (KmioModuleMaker make = g_makers[static_cast<int>(kind)].load())
        return make(*this, address);
    return new CPlainKmioPort(kKinds[static_cast<int>(kind)]);
}

// Brings a module into working order: opens it unless it is ready, then loads its files or resets
// it to defaults. False means the open failed and nothing was loaded.
bool CkmioApp::Reopen(CKmioPort* m, bool reload)
{
    // Read before anything else because the close further down is followed by putting both back.
    const uint8_t address = m->Address(), mode = m->Mode();
    if (!m->IsReady() && !m->Open(mode, address, m_cfg.bus))
        return false;
    if (reload)
        m->LoadConfig();
    else
        m->SetDefaults();
    KmioKind kind;
    if (KmioKindOf(address, &kind) && kind == KmioKind::Cim) {
        // Its serial channel is a port of its own.
        m->Close();
        m->SetAddress(address);
        m->SetMode(mode);
    }
    return true;
}

// Builds a module for an address but does not enter it in a slot. A present module must open and
// load, or null is returned; an absent one is made unopened, to stand as missing until it turns
// up.
CKmioPort* CkmioApp::MakeModule(uint8_t address, bool present)
{
    KmioKind kind;
    if (!KmioKindOf(address, &kind))
        return nullptr;
    CKmioPort* m = NewOfKind(kind, address);
    if (m == nullptr)
        return nullptr;
    // The two temperature kinds share their addresses, so the module is opened briefly to read its
    // part number. If that open fails, as with an absent module, the thermocouple object stays.
    if (kind == KmioKind::Thermocouple && m->Open(1, address, m_cfg.bus)) {
        const uint32_t part = m->IdPartNumber();
        m->Close();
        if (part != kKmioThermocouplePart) {
            delete m;
            m = NewOfKind(KmioKind::Rtd, address);
            if (m == nullptr)
                return nullptr;
        }
    }
    m->SetAddress(address);
    m->SetMode(1);
    m->SetBus(m_cfg.bus);
    if (present && !Reopen(m, true)) {
        delete m;
        return nullptr;
    }
    m->UpdateFailSafeTimeout(FailSafeTimeoutMs());
    // New modules start in the state their empty slot is counted under, so the first SetState
    // takes one from the right counter.
    m->SetState(KmioStateNone);
    return m;
}

// The one path for state changes of a module in use; the caller holds the group mutex. Counters,
// run flag, service request, committed state and event list change together here.
void CkmioApp::SetState(uint8_t slot, CKmioPort* m, KmioModuleState s, uint8_t event, bool user, KmioEventList& ev)
{
    const uint8_t g = static_cast<uint8_t>(slot / 8);
    const KmioModuleState old = m->State();
    m_groupCount[g][old]--;
    m_groupCount[g][s]++;
    m->SetState(s);
    // Only an online module gets the configured run flag; in any other state it is 0.
    m->SetRunFlag(s == KmioStateOnline ? ModulesRun() : 0);
    // The request lets RunOutputPass serve the module once more even when it has just left the
    // online state.
    m->RequestService();
    SignalOutput();
    // Just the user's decisions are stored as committed; changes found by a scan pass false and
    // leave the stored state alone.
    if (user) {
        LockMain();
        m_cfg.committed[slot] = static_cast<uint8_t>(s);
        UnlockMain();
        m_cfgChanged.store(1);
    }
    ev.Add(event, m->Address());
}

// Parks a module for the write service and leaves its slot empty. The caller holds the group
// mutex. A slot can park one module, so an older one is saved and deleted first.
void CkmioApp::MoveToRemoved(uint8_t slot)
{
    CKmioPort* m = m_current[slot];
    m_current[slot] = nullptr;
    if (CKmioPort* older = m_removed[slot]) {
        // Never drop a removed module's files: save it before it goes.
        older->SaveConfig();
        m_removed[slot] = nullptr;
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        // DeleteModule may wait for a thread that needs this mutex, so every hold is released and
        // the same number taken back. Both table entries are already empty, so nobody can pick up
        // either object meanwhile.
        const int n = ReleaseGroup(g);
        DeleteModule(older);
        RetakeGroup(g, n);
    }
    m_removed[slot] = m;
}

void CkmioApp::DropAllModules()
{
    // Files the modules still owe are written before the objects go.
    uint8_t groups[kKmioGroups];
    for (uint8_t g = 0; g < kKmioGroups; ++g)
        groups[g] = m_moduleCfgChanged[g].exchange(0);
    // Saves flagged modules and clears the parked ones, which leaves the loop below just the
    // modules in use.
    SavePendingModuleFiles(groups);
    for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        LockGroup(g);
        CKmioPort* m = m_current[slot];
        m_current[slot] = nullptr;
        if (m) {
            // The slot goes back to being counted as empty without a state event, since this is a
            // shutdown and not a change on the bus.
            m_groupCount[g][m->State()]--;
            m_groupCount[g][0]++;
        }
        UnlockGroup(g);
        DeleteModule(m);
    }
}

// ---- Scanner ----------------------------------------------------------------------------------

void CkmioApp::PresenceScan()
{
    // Compares the bus with the last known table and moves each slot accordingly. A failed or
    // short answer ends the scan before anything changes, so modules aren't reported missing
    // because of a driver error.
    const uint32_t start = Now();
    LockMain();
    m_stats.presenceScans++;
    UnlockMain();
    uint8_t table[kKmioSlots] = {};
    const uint8_t arg[2] = {0x10, 0x67};
    uint32_t got = 0;
    if (m_busDriver == nullptr ||
        OSAL_ioctl(m_busDriver, OSAL_IOCTL_IOBUS_PRESENCE, arg, sizeof arg, table, sizeof table, &got) != OSAL_OK ||
        got < kKmioSlots)
        return;
    // An unchanged table means there is nothing to decide; only the timing is recorded.
    if (std::memcmp(table, m_lastTable, sizeof table) == 0) {
        LockMain();
        Time(m_stats.presence, OSAL_DeltaTime(start));
        UnlockMain();
        return;
    }
    KmioEventList ev{};
    const bool first = m_firstScan.load() != 0;
    for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        const uint8_t address = KmioAddressOf(slot);
        const bool p = table[slot] != 0;
        LockGroup(g);
        // The main mutex is taken inside the group mutex, the order SetState also uses, and only
        // long enough to copy this slot's settings.
        LockMain();
        const uint8_t c = m_cfg.committed[slot];
        const bool useCommitted = m_cfg.useCommitted != 0;
        const uint8_t firstState = m_cfg.firstScanState;
        const bool reload = m_cfg.reload[g] != 0;
        UnlockMain();
        CKmioPort* m = m_current[slot];
        if (m != nullptr) {
            const KmioModuleState s = m->State();
            // An online module that vanishes stays in its slot as missing, with its object and
            // files, so that a replacement can take over.
            if (s == KmioStateOnline && !p) {
                SetState(slot, m, KmioStateMissing, KmioEventMissing, false, ev);
            } else if (s == KmioStateMissing && p) {
                KmioModuleUse use(m);
                // Only a successful reopen brings the module back online; the group's reload
                // setting decides between its files and defaults.
                if (Reopen(m, reload))
                    SetState(slot, m, KmioStateOnline, KmioEventReplaced, false, ev);
            } else if (s == KmioStateDetected && !p) {
                // A detected module that nobody put online is forgotten when it vanishes. The
                // state goes first, so the counters fit the emptied slot; then its files are
                // marked for deletion and the object is parked.
                SetState(slot, m, KmioStateNone, KmioEventDeletedDisc, false, ev);
                m->DeleteConfig();
                MoveToRemoved(slot);
            }
        } else if (c == 2 || p) {
            // An empty slot gets a module when one is present or when the committed state is 2,
            // even if nothing answers there.
            if (CKmioPort* n = MakeModule(address, p)) {
                m_current[slot] = n;
                // After the first scan a newcomer is merely detected. The first scan itself
                // follows the configured first state, or the committed states if they are in use.
                if (!first) {
                    SetState(slot, n, KmioStateDetected, KmioEventDetected, false, ev);
                } else if (!useCommitted) {
                    // A stored state above 3 is cut to 3 before the cast: 9 becomes 3, while 2
                    // stays 2.
                    const KmioModuleState s = static_cast<KmioModuleState>(std::min<uint8_t>(firstState, 3));
                    SetState(slot, n, s, s == KmioStateOnline ? KmioEventOnlineDisc : KmioEventDetected, false, ev);
                } else if (c == 2 && !p) {
                    SetState(slot, n, KmioStateMissing, KmioEventMissing, false, ev);
                } else if (c == 2 && p) {
                    SetState(slot, n, KmioStateOnline, KmioEventOnlineDisc, false, ev);
                } else if (c == 0 && p) {
                    SetState(slot, n, KmioStateDetected, KmioEventDetected, false, ev);
                } else {
                    // Reached with a module present and a committed state other than 0 or 2; it is
                    // reported and the slot left empty.
                    QX_LOCATION();
                    PrintDebugString("Module [%02X] Committed State %02X, Current Module State %02X",
                                     address, c, p ? 1 : 0);
                    // A direct delete will do, as the group mutex has been held since the object
                    // was entered and no other thread could get hold of it.
                    m_current[slot] = nullptr;
                    delete n;
                }
            }
        }
        UnlockGroup(g);
    }
    std::memcpy(m_lastTable, table, sizeof table);
    // Logging waits until the group mutexes are released; the events were gathered in ev on the
    // way.
    LogEvents(ev);
    LockMain();
    for (uint8_t e = 0; e < kKmioEvents; ++e)
        m_stats.events[e] += ev.count[e];
    Time(m_stats.presence, OSAL_DeltaTime(start));
    UnlockMain();
}

void CkmioApp::LogEvents(const KmioEventList& ev)
{
    constexpr uint32_t kPerLine = 11;
    for (uint8_t e = 0; e < kKmioEvents; ++e) {
        const uint32_t n = ev.count[e];
        if (n == 0)
            continue;
        // Rounds up: 25 events give (25 + 10) / 11 = 3 lines, with 11, 11 and 3 entries.
        const uint32_t lines = (n + kPerLine - 1) / kPerLine;
        for (uint32_t line = 0; line < lines; ++line) {
            char text[160];
            int len = std::snprintf(text, sizeof text, "%s:%s-", KmioBusName(m_cfg.bus), KmioEventName(e));
            if (lines > 1)
                len += std::snprintf(text + len, sizeof text - len, "(%u/%u):", line + 1, lines);
            for (uint32_t i = line * kPerLine; i < n && i < (line + 1) * kPerLine; ++i) {
                // Address 0x76 is written as AI.3, since 0x76 >> 1 is 0x3B and its low three bits
                // are 3.
                const uint8_t a = ev.address[e][i];
                len += std::snprintf(text + len, sizeof text - len, "%s%s.%01d", i == line * kPerLine ? "" : ",",
                                     KmioGroupName(KmioGroupOf(a)), (a >> 1) & 7);
            }
            LogSystemEvent(text);
        }
    }
}

void CkmioApp::ModuleScan(bool pace, uint32_t cycleStart)
{
    if (m_scanEnabled.load() == 0) {
        m_lastModuleMs = 0;
        return;
    }
    if (pace) {
        // Aims to end the pass about 900 ms into the cycle, taking the last pass as the measure.
        // With 200 ms for that pass and 50 ms used so far, the wait is 650 ms. The arithmetic is
        // signed because a slow cycle makes it negative, and then there is no wait.
        const int32_t wait = static_cast<int32_t>(kModulePassEndMs) - static_cast<int32_t>(m_lastModuleMs) -
                             static_cast<int32_t>(OSAL_DeltaTime(cycleStart));
        if (wait > 0 && wait < static_cast<int32_t>(kModulePassEndMs))
            OSAL_sleep(static_cast<uint32_t>(wait));
    }
    const uint32_t start = Now();
    // A stop request is honoured between two modules, so ending the thread doesn't have to wait
    // for the whole pass.
    for (uint8_t slot = 0; slot < kKmioSlots && m_stopping.load() == 0; ++slot) {
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        LockGroup(g);
        CKmioPort* m = m_current[slot];
        if (m == nullptr || m->State() != KmioStateOnline) {
            UnlockGroup(g);
            continue;
        }
        // The use count is raised before the mutex is released. The slow bus read then runs
        // without blocking register calls, and the module can't be deleted under it.
        KmioModuleUse use(m);
        UnlockGroup(g);
        m->Scan();
    }
    m_lastModuleMs = OSAL_DeltaTime(start);
    LockMain();
    m_stats.modulePasses++;
    Time(m_stats.module, m_lastModuleMs);
    UnlockMain();
}

void CkmioApp::RunOutputPass()
{
    const uint32_t start = Now();
    for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        LockGroup(g);
        CKmioPort* m = m_current[slot];
        // A module that isn't online is still served if it asked for it, which is how a state
        // change gets out to the module.
        if (m == nullptr || (m->State() != KmioStateOnline && !m->ServiceRequested())) {
            UnlockGroup(g);
            continue;
        }
        KmioModuleUse use(m);
        UnlockGroup(g);
        m->Service();
    }
    LockMain();
    m_stats.outputPasses++;
    Time(m_stats.output, OSAL_DeltaTime(start));
    UnlockMain();
}

// Unlike the scan and output passes, this keeps the group mutex during the call, because the
// fail-safe operations passed in expect it to be held.
void CkmioApp::ForEachOnline(void (*fn)(CKmioPort*, uint32_t), uint32_t arg)
{
    for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        LockGroup(g);
        if (CKmioPort* m = m_current[slot]; m != nullptr && m->State() == KmioStateOnline) {
            KmioModuleUse use(m);
            fn(m, arg);
        }
        UnlockGroup(g);
    }
}

void CkmioApp::SetDeviceError(bool on)
{
    const uint8_t code[2] = {static_cast<uint8_t>(kLedFailSafeError), 0};
    if (m_led == nullptr)
        return;
    if (OSAL_ioctl(m_led, on ? OSAL_IOCTL_LED_SET_ERROR : OSAL_IOCTL_LED_CLEAR_ERROR, code, sizeof code, nullptr, 0,
                   nullptr) != OSAL_OK) {
        QX_LOCATION();
        PrintDebugString(on ? "Could not set error for device handle %p"
                                            : "Could not clear error for device handle %p",
                         static_cast<void*>(m_led));
    }
}

// Compares the time since the last heartbeat with the time-out and switches the outputs in or out
// of fail-safe. m_ledState tells the modules the result, and the LED is touched mostly when that
// state changes.
void CkmioApp::SuperviseFailSafe()
{
    LockMain();
    const uint32_t mode = m_cfg.failSafeMode;
    const uint32_t t = m_cfg.failSafeTimeoutMs;
    const uint32_t autoRestore = m_cfg.autoRestore;
    // Unsigned subtraction stays right when the tick wraps: from FFFFFFF0 to 10 hex is 32 ms.
    const uint32_t e = Now() - m_stats.heartbeatTick;
    // With a time-out of 3000 and 1200 ms gone, 1800 remain; past the time-out it reads 0 and does
    // not wrap.
    m_stats.remainingMs = e <= t ? t - e : 0;
    UnlockMain();
    // In mode 255 just the remaining time is updated; LED and outputs are left as they are.
    if (mode == 255)
        return;
    if (mode == 0) {
        if (m_ledState.load() != 2)
            SetDeviceError(false);
        m_ledState.store(2);
        return;
    }
    if (mode != 1 && mode != 2)
        return;
    // The heartbeat counts as good only below the time-out, so an age equal to it is already a
    // loss.
    if (e < t) {
        // The heartbeat is back, but without automatic restore the outputs hold their fail-safe
        // values until a restore is requested.
        if (m_outputsFailSafe && autoRestore == 0 && m_restoreRequest.load() == 0) {
            if (m_ledState.load() != 1)
                SetDeviceError(true);
            m_ledState.store(1);
        } else if (m_outputsFailSafe) {
            // The request is used up here, so it can't release the next fail-safe by itself.
            m_restoreRequest.store(0);
            ForEachOnline([](CKmioPort* m, uint32_t) { m->ApplyFailSafe(0); }, 0);
            LogSystemEvent("Upstream communication restored; DOs and AOs back to normal operation.");
            SetDeviceError(false);
            m_ledState.store(0);
            m_outputsFailSafe = false;
        } else {
            m_ledState.store(0);
        }
        return;
    }
    // The fail-safe values are applied and logged once, on entry; later cycles with the heartbeat
    // still missing skip this.
    if (!m_outputsFailSafe) {
        m_cfgChanged.store(1);
        LockMain();
        m_stats.failSafeEntries++;
        UnlockMain();
        ForEachOnline([](CKmioPort* m, uint32_t) { m->ApplyFailSafe(1); }, 0);
        LogSystemEvent("Upstream communication lost; DOs and AOs are set to fail safe states.");
    }
    if (m_ledState.load() != 1)
        SetDeviceError(true);
    // State 1 is what the analog outputs test in OutputBlocked, so from here on normal writes to
    // enabled channels are refused.
    m_ledState.store(1);
    m_outputsFailSafe = true;
}

// One turn of the scanner: presence, start or stop of the output side, module readings, then
// supervision. The last two also run while the bus is disabled.
void CkmioApp::ScannerCycle(bool pace)
{
    const uint32_t cycleStart = Now();
    LockMain();
    const bool enabled = m_cfg.enabled != 0;
    const uint8_t interval = m_cfg.scanInterval;
    UnlockMain();
    if (enabled) {
        // An interval of 1 means 999 ms and 2 means 1998. With 0 a presence scan happens only when
        // m_presenceDue asks for one.
        if (m_presenceDue || (interval != 0 && cycleStart - m_lastPresenceMs >= 999u * interval)) {
            m_presenceDue = false;
            m_lastPresenceMs = cycleStart;
            PresenceScan();
            m_firstScan.store(0);
        }
        if (!m_wasEnabled)
            StartOutputThread();
        m_dropped = false;
    } else {
        // The output thread is stopped before the modules are dropped. If a config write is
        // running, m_dropped stays false and the drop is tried again next cycle.
        if (m_wasEnabled)
            StopOutputThread();
        if (!m_dropped && m_writeRunning.load() == 0) {
            DropAllModules();
            // With an empty table and the first-scan flag set again, enabling the bus later finds
            // the modules anew and applies the first-scan rules to them.
            std::memset(m_lastTable, 0, sizeof m_lastTable);
            LockMain();
            ResetStats(m_stats);
            UnlockMain();
            m_firstScan.store(1);
            m_dropped = true;
        }
    }
    m_wasEnabled = enabled;
    ModuleScan(pace, cycleStart);
    SuperviseFailSafe();
}

void CkmioApp::StartOutputThread()
{
    if (!m_threaded || m_outputThread.load() != nullptr)
        return;
    // Set before the thread exists; otherwise it could wake, find 0 and leave at once.
    m_outputRun.store(1);
    const char* name = m_cfg.bus == 2 ? "KMIO B Output Que" : "KMIO A Output Que";
    OSAL_THREAD t = ThreadCreate(name, 0, 0, &CkmioApp::OutputMain, this, 0, nullptr, 1);
    if (t) {
        SetThreadPriority(t, 92);
        m_outputThread.store(t);
    }
}

// The exchange lets one caller alone take the handle, so the destructor and the scanner thread can
// both call this.
void CkmioApp::StopOutputThread()
{
    OSAL_THREAD t = m_outputThread.exchange(nullptr);
    if (t == nullptr)
        return;
    // The flag goes down before the event is set, so the woken thread finds it and leaves its
    // loop.
    m_outputRun.store(0);
    OSAL_event_set(m_outputEvent);
    ThreadDelete(&t, kThreadStopMs);
}

uint32_t CkmioApp::ScannerMain(void* arg)
{
    static_cast<CkmioApp*>(arg)->ScannerThread();
    return 0;
}

uint32_t CkmioApp::OutputMain(void* arg)
{
    static_cast<CkmioApp*>(arg)->OutputThread();
    return 0;
}

void CkmioApp::ScannerThread()
{
    WaitAppUnlocked(this);
    WaitStartupOptions(m_options);
    m_firstScan.store(1);
    while (WaitTOS(0) != 0 && AppExiting.load() == 0 && m_stopping.load() == 0)
        ScannerCycle(true);
    // On the way out the output thread ends first, then the modules are saved and deleted, and the
    // table is cleared so that a later start sees the bus as new.
    StopOutputThread();
    DropAllModules();
    std::memset(m_lastTable, 0, sizeof m_lastTable);
    LockMain();
    ResetStats(m_stats);
    UnlockMain();
}

void CkmioApp::OutputThread()
{
    while (OSAL_waitOne(m_outputEvent, OSAL_INFINITE) == OSAL_OK) {
        // Tested after each wake, because stopping uses the same event as ordinary output work.
        if (m_stopping.load() != 0 || m_outputRun.load() == 0 || AppExiting.load() != 0)
            break;
        // One pass covers all slots, so several signals that arrive close together can be served
        // by a single pass.
        if (m_scanEnabled.load() != 0)
            RunOutputPass();
    }
}
