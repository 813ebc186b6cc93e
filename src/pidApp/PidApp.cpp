/*
 * Runs a PID controller app with up to two threads. The constructor loads configuration, warm data
 * and event log, then starts the control thread, which waits out the loop interval and calls
 * PidCycle. Pulse requests go through WakeDigitalOutput to a second thread that repeats m_do.Pass,
 * and the methods at the end of the file serve that driver. Changes set dirty flags,
 * ScheduleIfDirty asks for a delayed write, and WriteConfig saves what is flagged. The app lock
 * guards the shared state and is let go while files are written or threads are joined.
 */
#include "pidApp/PidApp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

// Shared by all instances. The constructor reads it through StartPidThread, so it has to be set
// before an app is built.
std::atomic<bool> g_ownThreads{true};
std::atomic<CpidApp::MsClock> g_msClock{nullptr};

uint32_t NowMs()
{
    // Loaded once, so that a clock cleared between the test and the call can't lead to a call
    // through null.
    const CpidApp::MsClock c = g_msClock.load();
    return c != nullptr ? c() : ElapsedMs(0);
}

}  // namespace

uint32_t PidCycleSeconds(float interval)
{
    // Negated so that NaN also ends up at 1.
    if (!(interval > 1.95f))
        return 1;
    // The cap of 86400 also keeps an infinite interval from overflowing the cast below.
    const double need = std::min(static_cast<double>(interval), 86400.0) - 0.95;
    // The small subtraction absorbs float error: 2.95 is stored slightly high and would otherwise
    // round up to 3 instead of 2.
    const uint32_t n = static_cast<uint32_t>(std::ceil(need - 1e-6));
    return n < 1 ? 1 : n;
}

// Equal limits, such as both at 0, or a NaN limit switch the clamp off. Limits in the wrong order
// are sorted: low 80, high 20 and a set point of 95 give 80.
float PidSetPointClamp(float sp, float low, float high)
{
    if (std::isnan(low) || std::isnan(high) || low == high)
        return sp;
    const float lo = std::min(low, high), hi = std::max(low, high);
    return std::min(std::max(sp, lo), hi);
}

// Moves the working set point one cycle towards the target, with ramp in units per minute and
// interval in seconds. Ramp 6 at 10 seconds gives a step of 1, so 50 heading for 52 becomes 51,
// then 52. The sign of ramp is ignored, and 0 or NaN jumps straight to the target.
float PidSetPointRamp(float working, float target, float ramp, float interval)
{
    if (ramp == 0.0f || std::isnan(ramp))
        return target;
    const float step = std::fabs(ramp) * interval / 60.0f;
    // The min and max stop a step that would pass the target.
    if (target > working)
        return std::min(target, working + step);
    return std::max(target, working - step);
}

// ---- Construction ------------------------------------------------------------------------------

void CpidApp::SetOwnThreads(bool on)
{
    g_ownThreads.store(on);
}

void CpidApp::SetMsClock(MsClock clock)
{
    g_msClock.store(clock);
}

CpidApp::CpidApp(uint8_t slot, char* rowText65, char* options65)
    : CoperApp(slot, rowText65, options65, OperIdentity{kPidAppType, kPidVersion, "PID", "delay=1"})
{
    AppLockHold lock(this);
    // Defaults go in before any file is read, because the loaders lay the stored bytes over the
    // present values and a short file leaves the rest as set here.
    PidBlockInit(m_blk[0]);
    PidBlockInit(m_blk[1]);
    // Sized once to full capacity; AddEvent shifts records in place and relies on all of them
    // being there.
    m_events.assign(kPidEventCapacity, PidEventRecord{});
    m_warm.remoteCommand = 4;
    SetConfigDefaults();
    m_stopEvent = OSAL_event_create(nullptr, true, false);
    // The pulse driver's wake-up: the flag says a request waits, the event
    // ends the driver's wait.
    m_wake = OSAL_event_create(nullptr, false, false);
    const bool cfg = LoadMainConfig();
    bool warm = false, events = false;
    if (cfg) {
        warm = ReadWarmData();
        events = ReadEventLog();
        // A missing or unreadable file is flagged, so the next save creates it.
        if (!warm)
            m_warmDirty = true;
        if (!events)
            m_eventDirty = true;
    } else {
        SetConfigDefaults();
        PidBlockInit(m_blk[0]);
        PidBlockInit(m_blk[1]);
        m_warm = PidWarmData{};
        m_warm.remoteCommand = 4;
        m_cfgDirty = m_warmDirty = m_eventDirty = true;
    }
    AppThreadsEnabled.store(1);
    // Mode 3 is not carried over a start. If either mode is 3, both are limited to 2: shutdown 3
    // with hold 1 becomes 2 and 1.
    if (m_cfg.shutdownMode == 3 || m_cfg.holdMode == 3) {
        m_cfg.shutdownMode = std::min<uint8_t>(m_cfg.shutdownMode, 2);
        m_cfg.holdMode = std::min<uint8_t>(m_cfg.holdMode, 2);
        m_cfgDirty = true;
    }
    if (cfg && m_upgradedFrom != 0)
        AddU32Event(kPidEvUpgrade, m_upgradedFrom, kPidCfgFileSize);
    AddEvent(cfg ? kPidEvRestart : kPidEvCold, -1, nullptr, nullptr, 0);
    // Logged on a restart alone, as a cold start doesn't try to read these files.
    if (cfg && !warm)
        AddEvent(kPidEvNoWarm, -1, nullptr, nullptr, 0);
    if (cfg && !events)
        AddEvent(kPidEvNoEvent, -1, nullptr, nullptr, 0);
    ScheduleIfDirty();
    // Comes last, while the lock is still held; the new thread waits in WaitAppUnlocked before it
    // touches the app.
    StartPidThread();
}

CpidApp::~CpidApp()
{
    // The flag is set before the events, so a thread that wakes finds it already set.
    m_stop.store(1);
    if (m_stopEvent != nullptr)
        OSAL_event_set(m_stopEvent);
    if (m_wake != nullptr)
        OSAL_event_set(m_wake);
    // Both threads take the app lock in their work. Joining them with the lock held would wait on
    // threads that are themselves waiting for it. The holds are counted here and restored after
    // the joins.
    const int holds = AccessUnlockAll(this, nullptr);
    if (m_pidThread != nullptr)
        ThreadDelete(&m_pidThread, 10000);
    if (m_doThread != nullptr)
        ThreadDelete(&m_doThread, 10000);
    if (holds > 0)
        AccessRelock(this, holds, nullptr);
    // Deleted after the joins, since the threads wait on these events.
    if (m_wake != nullptr)
        OSAL_event_delete(m_wake);
    if (m_stopEvent != nullptr)
        OSAL_event_delete(m_stopEvent);
}

void CpidApp::SetConfigDefaults()
{
    m_cfg = PidConfig{};
    m_cfg.outputHigh = 100.0f;
    m_cfg.doGain = 100.0f;
    m_cfg.doRest = 1000;
    m_cfg.doStepOff = 2000;
    m_cfg.reserved153 = 1;
    m_cfg.minControllerTime = 1;
    m_cfg.eventOverrideThreshold = 2;
    // The doubled sign is snprintf's escape and stores a single percent sign.
    std::snprintf(m_cfg.outputUnits, sizeof m_cfg.outputUnits, "%%");
}

void CpidApp::Stop()
{
    m_stop.store(1);
    if (m_stopEvent != nullptr)
        OSAL_event_set(m_stopEvent);
    {
        AppLockHold lock(this);
        m_overrideTiming = 0;
    }
    // Delay 0 instead of the usual kPidWriteDelayMs, so pending changes aren't held back while the
    // app stops.
    ScheduleWriteCfg(this, 0);
    CoperApp::Stop();
}

void CpidApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CoperApp::SaveConfigToCold();
}

int CpidApp::GetPartNumber(char* out65)
{
    return CqxBaseApp::GetPartNumber(out65);
}

int CpidApp::GetName(char* out65)
{
    return NameFrom(m_cfg.name, out65);
}

int CpidApp::SetName(const char* text)
{
    return StoreText(m_cfg.name, text);
}

bool CpidApp::GetText(char* out)
{
    CopyText(m_cfg.text, out);
    return true;
}

int CpidApp::SetText(const char* text)
{
    return StoreText(m_cfg.text, text);
}

// ---- Events ------------------------------------------------------------------------------------

void PidEventText(uint32_t code, char* out65)
{
    // Indexed by event code, 0 to 96, so an entry can't be added or removed without moving the
    // texts after it. Override parameters sit 20 above their primary partners, as with
    // Proportional at 41 and 61. The null runs at 51 to 59 and 71 to 79 keep that distance.
    static const char* const kTexts[97] = {
        "-", "Hold", "Shutdown", "Restart", "Cold", "Remote Command", "Shutdown Enable", "Shutdown App slot",
        "Configuration Upgrade", "Shutdown mode", "Zero Limit", "Override Type", "Manual Tracking", "Reset Mode",
        "Hold Mode", "Event Override Threshold", "Contract Hour", "Output Low", "Output High", "Output Type",
        "Output Value", "DO Step Off", "DO Rest", "DO Gain", "DO Module", "Controller Type", "Controller Mode",
        "Minimum Controller Time", "Shutdown Force Value", "Loop Interval", "Override Threshold",
        "Bad Address - Primary", "Bad Address - Override", "Bad Address - AO", "Bad Address - Chain",
        "Bad Address - Hold Primary", "Bad Address - Hold Override", "Bad Address - Hold Volume",
        "Bad Address - Volume", "Controller State", "Deadband Primary", "Proportional Primary", "Integral Primary",
        "Derivative Primary", "Setpoint Low Primary", "Setpoint High Primary", "Setpoint Ramp Primary",
        "Derivative Filter Primary", "Deadband Factor Primary", "Output Scale Primary", "Hold Type Primary",
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        "DB Override", "Proportional Override", "Integral Override", "Derivative Override",
        "Setpoint Low Override", "Setpoint High Override", "Setpoint Ramp Override", "Derivative Filter Override",
        "Deadband Factor Override", "Output Scale Override", "Hold Type Override",
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        "Address - Primary", "Address - Override", "Address - AO", "Address - Chain", "Address - Hold Primary",
        "Address - Hold Override", "Address - Hold Volume", "Address - Volume", "Unit Change Primary",
        "Unit Change Override", "Unit Change Output", "Unit Change Volume", "Trend Name Primary",
        "Trend Name Override", "Override", "No Warm Read", "No Event Read"};
    // Unknown codes stay visible as numbers: 120 gives "120=?", and 55, a gap in the table, gives
    // "55?".
    if (code > 96)
        std::snprintf(out65, 65, "%ld=?", static_cast<long>(code));
    else if (kTexts[code] == nullptr)
        std::snprintf(out65, 65, "%u?", code);
    else
        std::snprintf(out65, 65, "%s", kTexts[code]);
}

// Puts the record at index 0, so the log runs from newest to oldest and a full log drops its last
// entry. Null values stay zero and longer ones are cut to the record's field. It takes no lock
// itself, so the caller should hold the app lock.
void CpidApp::AddEvent(uint32_t code, int32_t type, const void* oldValue, const void* newValue, uint32_t size)
{
    PidEventRecord r{};
    r.time = Now();
    r.code = code;
    r.type = type;
    const uint32_t n = std::min<uint32_t>(size, sizeof r.oldValue);
    if (oldValue != nullptr)
        std::memcpy(r.oldValue, oldValue, n);
    if (newValue != nullptr)
        std::memcpy(r.newValue, newValue, n);
    // The ranges overlap, hence memmove; moving one record fewer than the capacity keeps the last
    // write inside the vector.
    std::memmove(&m_events[1], &m_events[0], (kPidEventCapacity - 1) * sizeof(PidEventRecord));
    m_events[0] = r;
    if (m_eventCount < kPidEventCapacity)
        ++m_eventCount;
    m_eventDirty = true;
}

void CpidApp::AddTextEvent(uint32_t code, const char* oldText, const char* newText)
{
    // AddEvent is given a size of 65 whatever the text length, so short strings are first copied
    // into full, zeroed buffers.
    char o[65] = {}, n[65] = {};
    std::snprintf(o, sizeof o, "%s", oldText);
    std::snprintf(n, sizeof n, "%s", newText);
    AddEvent(code, RegTypeSTRING, o, n, 65);
}

void CpidApp::AddU32Event(uint32_t code, uint32_t oldValue, uint32_t newValue)
{
    AddEvent(code, RegTypeULONG, &oldValue, &newValue, 4);
}

void CpidApp::ScheduleIfDirty()
{
    // m_configChanged counts as well, because WriteConfig saves on it just as on m_cfgDirty. The
    // flags aren't touched here, so after a failed schedule the next call tries again.
    if (!(m_cfgDirty || m_warmDirty || m_eventDirty || m_configChanged != 0))
        return;
    if (!ScheduleWriteCfg(this, kPidWriteDelayMs))
        PrintDebugString("Failed to schedule write\n");
}

// ---- Files -------------------------------------------------------------------------------------

bool CpidApp::LoadMainConfig()
{
    const std::string path = HoldPath("\\PidCtrl.cfg");
    if (path.empty())
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    uint32_t size = 0;
    PidConfig c;
    // Reads go into copies that start from the current values. A stored block shorter than
    // PidConfig keeps the defaults in its tail, and a failed read leaves the members alone.
    std::memcpy(&c, &m_cfg, sizeof c);
    std::array<PidBlock, 2> blocks = m_blk;
    bool ok = FileRead(f, &size, 4) == 4;
    const uint32_t take = std::min<uint32_t>(size, sizeof c);
    if (ok && take > 0)
        ok = FileRead(f, &c, take) == take;
    ok = ok && PidBlockIo(blocks[0], f, true) == 1 && PidBlockIo(blocks[1], f, true) == 1;
    // The position after the last block shows how long the stored layout was. A length other than
    // kPidCfgFileSize marks the file for rewriting and is logged later as an upgrade.
    const int64_t end = ok ? FileTell(f) : -1;
    FileClose(f);
    if (!ok)
        return false;
    // The texts are raw file bytes and may lack a terminator, so one is forced into each.
    c.name[31] = 0;
    c.text[31] = 0;
    for (char* t : {c.freeText, c.primaryUnits, c.overrideUnits, c.primaryTrend, c.outputUnits, c.overrideTrend})
        t[64] = 0;
    m_cfg = c;
    m_blk = blocks;
    if (end != static_cast<int64_t>(kPidCfgFileSize)) {
        m_cfgDirty = true;
        // Logged once the stored event log is in (it would replace it).
        m_upgradedFrom = static_cast<uint32_t>(end);
    }
    return true;
}

bool CpidApp::ReadWarmData()
{
    const std::string path = HoldPath("\\PidWarm.dat");
    if (path.empty())
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    uint32_t size = 0;
    PidWarmData w = m_warm;
    bool ok = FileRead(f, &size, 4) == 4;
    const uint32_t take = std::min<uint32_t>(size, sizeof w);
    if (ok && take > 0)
        ok = FileRead(f, &w, take) == take;
    FileClose(f);
    if (!ok)
        return false;
    m_warm = w;
    // A block of another size is written back at the present size with the next save.
    if (size != sizeof w)
        m_warmDirty = true;
    return true;
}

bool CpidApp::ReadEventLog()
{
    const std::string path = HoldPath("\\PidEvent.dat");
    if (path.empty())
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    uint32_t head[3] = {};
    // Another event version rejects the whole log. The three numbers are capacity, record size and
    // count, in the order WriteEventLog stores them.
    bool ok = h.version == kPidEventVersion && FileRead(f, head, sizeof head) == sizeof head;
    // Has full capacity whatever the file holds, which keeps the size AddEvent needs. Shorter
    // stored records fill the front of an entry and leave the rest zero.
    std::vector<PidEventRecord> events(kPidEventCapacity, PidEventRecord{});
    const uint32_t capacity = std::min<uint32_t>(head[0], kPidEventCapacity);
    const uint32_t recordSize = std::min<uint32_t>(head[1], sizeof(PidEventRecord));
    for (uint32_t i = 0; ok && i < capacity; ++i) {
        if (recordSize > 0 && FileRead(f, &events[i], recordSize) != recordSize)
            ok = false;
        // Skips the part of a longer stored record that has no place here, so the next read starts
        // on a record boundary.
        if (ok && head[1] > recordSize)
            ok = FileSeek(f, head[1] - recordSize, 1);
    }
    FileClose(f);
    if (!ok)
        return false;
    m_events = std::move(events);
    m_eventCount = std::min<uint32_t>(head[2], kPidEventCapacity);
    if (head[0] != kPidEventCapacity || head[1] != sizeof(PidEventRecord))
        m_eventDirty = true;
    return true;
}

bool CpidApp::WriteWarmData()
{
    AppLockHold lock(this);
    if (!m_warmDirty)
        return true;
    // Cleared under the lock before the write. A change made while the file is being written sets
    // the flag again and goes out with the next save.
    m_warmDirty = false;
    uint8_t bytes[kPidWarmFileSize];
    const FileHeader3 h{kPidAppType, kPidVersion};
    const uint32_t size = sizeof(PidWarmData);
    std::memcpy(bytes, &h, 3);
    std::memcpy(bytes + 3, &size, 4);
    std::memcpy(bytes + 7, &m_warm, sizeof m_warm);
    const std::string path = HoldPath("\\PidWarm.dat");
    // The bytes are a private copy by now, so other threads may use the app during the file write.
    AppLockReleased released(this);
    return !path.empty() && FileWriteAtomic(path.c_str(), bytes, sizeof bytes);
}

bool CpidApp::WriteEventLog()
{
    AppLockHold lock(this);
    if (!m_eventDirty)
        return true;
    m_eventDirty = false;
    std::vector<uint8_t> bytes(kPidEventFileSize);
    const FileHeader3 h{kPidAppType, kPidEventVersion};
    const uint32_t head[3] = {kPidEventCapacity, sizeof(PidEventRecord), m_eventCount};
    std::memcpy(bytes.data(), &h, 3);
    std::memcpy(bytes.data() + 3, head, sizeof head);
    // The records start at 15: 3 bytes of file header and three 4-byte numbers.
    std::memcpy(bytes.data() + 15, m_events.data(), kPidEventCapacity * sizeof(PidEventRecord));
    const std::string path = HoldPath("\\PidEvent.dat");
    AppLockReleased released(this);
    return !path.empty() && FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void CpidApp::WriteConfig()
{
    AppLockHold lock(this);
    // Sampled before the base class call, so that whatever it does to the flags can't hide a
    // pending change.
    const bool dirty = m_cfgDirty || m_configChanged != 0;
    CoperApp::WriteConfig();
    if (dirty) {
        m_cfgDirty = false;
        m_configChanged = 0;
        uint8_t bytes[kPidCfgFileSize];
        const FileHeader3 h{kPidAppType, kPidVersion};
        const uint32_t size = sizeof(PidConfig);
        std::memcpy(bytes, &h, 3);
        std::memcpy(bytes + 3, &size, 4);
        std::memcpy(bytes + 7, &m_cfg, sizeof m_cfg);
        // The two blocks follow the configuration in the order in which LoadMainConfig reads them.
        PidBlockEncode(m_blk[0], bytes + 7 + sizeof m_cfg);
        PidBlockEncode(m_blk[1], bytes + 7 + sizeof m_cfg + kPidBlockRecordSize);
        const std::string path = HoldPath("\\PidCtrl.cfg");
        AppLockReleased released(this);
        if (path.empty() || !FileWriteAtomic(path.c_str(), bytes, sizeof bytes))
            PrintDebugString("Failed to open/create File %s\n", "PidCtrl.cfg");
    }
    // Called even when the configuration is unchanged, since these two check flags of their own.
    WriteWarmData();
    WriteEventLog();
}

// ---- Threads -----------------------------------------------------------------------------------

void CpidApp::StartPidThread()
{
    if (!g_ownThreads.load() || m_pidThread != nullptr)
        return;
    char name[80] = {};
    char appName[65] = {};
    GetName(appName);
    std::snprintf(name, sizeof name, "%d:%s", m_appNo, appName);
    uint32_t tid = 0;
    m_pidThread = ThreadCreate(name, 0, 0, PidThreadEntry, this, 0, &tid);
    if (m_pidThread != nullptr)
        SetThreadPriority(m_pidThread, 22);
}

uint32_t CpidApp::PidThreadEntry(void* arg)
{
    static_cast<CpidApp*>(arg)->PidThreadBody();
    return 0;
}

void CpidApp::PidThreadBody()
{
    WaitAppUnlocked(this);
    WaitStartupOptions(m_options);
    PidStart();
    while (m_stop.load() == 0) {
        float interval = 1.0f;
        {
            AppLockHold lock(this);
            // Read again for every cycle, so a new interval counts from the next one on.
            interval = m_blk[0].interval;
        }
        const uint32_t n = PidCycleSeconds(interval);
        for (uint32_t i = 0; i < n; ++i)
            if (WaitTOS(0) == 0 || m_stop.load() != 0)
                return;
        // The last delay before the cycle waits on the stop event, so a stop cuts it short.
        if (OSAL_waitOne(m_stopEvent, 700) == OSAL_WAIT_OBJECT_0 || m_stop.load() != 0)
            return;
        CycleStart();
        PidCycle(Now());
        CycleEnd();
    }
}

void CpidApp::WakeDigitalOutput()
{
    // Set before the running test, so a driver already at work finds the request at its next
    // TakeWake.
    m_wakeFlag.store(true);
    if (!g_ownThreads.load()) {
        // Without own threads this marks the driver as active, and DigitalOutputPass does the work
        // when called.
        m_doRunning.store(true);
        return;
    }
    if (m_doRunning.load()) {
        if (m_wake != nullptr)
            OSAL_event_set(m_wake);
        return;
    }
    if (m_doThread != nullptr) {
        // One that ended by itself.
        const int holds = AccessUnlockAll(this, nullptr);
        ThreadDelete(&m_doThread, 10000);
        if (holds > 0)
            AccessRelock(this, holds, nullptr);
    }
    // Safe for the driver state because no driver thread exists at this point; the new one starts
    // from a fresh state.
    m_do.Reset();
    // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
    // had already finished, and later requests would start none.
    m_doRunning.store(true);
    uint32_t tid = 0;
    m_doThread = ThreadCreate("Digital Output", 0, 0, DoThreadEntry, this, 0, &tid);
    if (m_doThread == nullptr)
        m_doRunning.store(false);
}

uint32_t CpidApp::DoThreadEntry(void* arg)
{
    static_cast<CpidApp*>(arg)->DoThreadBody();
    return 0;
}

void CpidApp::DoThreadBody()
{
    SetThreadPriority(OSAL_thread_current(), 22);
    bool woken = TakeWake();
    while (true) {
        // The result is how long to wait before the next pass, and a negative one ends the thread.
        // Its handle stays in m_doThread until WakeDigitalOutput or the destructor deletes it.
        const int32_t wait = m_do.Pass(*this, NowMs(), woken);
        if (wait < 0)
            break;
        const int r = OSAL_waitOne(m_wake, static_cast<uint32_t>(wait));
        // TakeWake stands first so that it runs in any case. With the operands swapped, a
        // signalled event would skip it and the leftover flag would count as a second wake.
        woken = TakeWake() || r == OSAL_WAIT_OBJECT_0;
    }
    m_doRunning.store(false);
}

// The same step as in DoThreadBody for a caller that supplies the time and keeps to the returned
// wait. At the end it resets the driver, which the threaded path does when it starts the next
// thread.
int32_t CpidApp::DigitalOutputPass(uint32_t nowMs)
{
    const int32_t wait = m_do.Pass(*this, nowMs, TakeWake());
    if (wait < 0) {
        m_doRunning.store(false);
        m_do.Reset();
    }
    return wait;
}

// ---- Pulse driver environment -----------------------------------------------------------------

bool CpidApp::Ending()
{
    AppLockHold lock(this);
    // An output type other than 1 ends the driver just as a stop does.
    return m_stop.load() != 0 || m_cfg.outputType != 1;
}

bool CpidApp::TakeWake()
{
    // Reads and clears in one step, so a request set in between isn't lost.
    return m_wakeFlag.exchange(false);
}

// Takes pulse, times and module under one lock, so they belong together even if a register write
// follows.
PidDoEnv::Request CpidApp::ReadRequest()
{
    AppLockHold lock(this);
    Request r;
    r.pulse = std::clamp(m_pulse, -kDoRequestMax, kDoRequestMax);
    // Limited before the cast to 16 bits: 70000 becomes 65535, where a bare cast would wrap to
    // 4464.
    r.rest = static_cast<uint16_t>(std::min<uint32_t>(m_cfg.doRest, 65535));
    r.stepOff = static_cast<uint16_t>(std::min<uint32_t>(m_cfg.doStepOff, 65535));
    r.module = m_cfg.doModule;
    return r;
}

bool CpidApp::ManualMode()
{
    AppLockHold lock(this);
    return m_cfg.controllerMode == 0;
}

void CpidApp::DropRequest()
{
    AppLockHold lock(this);
    m_pulse = 0;
    // In manual mode, 0, the applied value goes with the request; in other modes it is kept.
    if (m_cfg.controllerMode == 0)
        m_applied = 0.0f;
}

void CpidApp::CountDown(int32_t left)
{
    AppLockHold lock(this);
    m_pulse = left;
    // Turns the remaining pulse back into output units: 250 left at the default gain of 100 gives
    // 2.5. With a gain of 0 the old value stays, which avoids the division.
    if (m_cfg.doGain != 0.0f)
        m_applied = static_cast<float>(left) / m_cfg.doGain;
}

uint8_t CpidApp::ModuleByte(uint8_t module, uint16_t index)
{
    uint8_t slot = 0;
    {
        // The slot is copied under the lock and the register is read after its release, so this
        // hold doesn't last through the call.
        AppLockHold lock(this);
        slot = m_ioSlot;
    }
    // Modules are two arrays apart from 192 on, so module 3 is array 198.
    const Register r{slot, static_cast<uint8_t>(192 + 2 * module), index};
    return GetRegU8(&r);
}

void CpidApp::ModuleWriteByte(uint8_t module, uint16_t index, uint8_t value)
{
    uint8_t slot = 0;
    {
        AppLockHold lock(this);
        slot = m_ioSlot;
    }
    // The same address rule as in ModuleByte; the two methods have to stay in step.
    const Register r{slot, static_cast<uint8_t>(192 + 2 * module), index};
    SetRegU8(&r, value);
}

void CpidApp::ModuleWriteU16(uint8_t module, uint16_t index, uint16_t value)
{
    uint8_t slot = 0;
    {
        AppLockHold lock(this);
        slot = m_ioSlot;
    }
    const Register r{slot, static_cast<uint8_t>(192 + 2 * module), index};
    // Writes 16 bits in one call, so the value isn't split into two byte writes here.
    SetRegU16(&r, value);
}
