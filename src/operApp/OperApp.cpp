/*
 * Runs the Operations app, whose calculation blocks live in byte tables per kind: records with the
 * settings, run-time states and labels. Reading a value register evaluates the block on copies
 * with the app lock released and then stores the outcome, while Period and Play blocks are stepped
 * by the app's own thread at each top of second. Register writes change the records, mark the kind
 * dirty and schedule a delayed WriteConfig. Holding registers are passed to the base class under
 * shifted array numbers. One monitor thread, shared by the Operations apps, clears the flag bytes
 * of the states once the state arrays have not been accessed for a while.
 */
#include "operApp/OperApp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "commApp/CommLock.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

// Rows are indexed by kind, so their order must match the kind numbers, which also go into the
// file headers. The numbers are the record bytes, the state bytes and the index in array 255 that
// holds the block count. The largest record (100) and state (77) must fit the local buffers in
// ReadKindFile and EvaluateValue.
const OperKindRow OperKindTable[kOperKinds + 1] = {
    {"MainConfig", "\\Operate.cfg", 168, 0, 0},
    {"Math", "\\Math.cfg", 9, 21, 1},
    {"Bit", "\\Bit.cfg", 9, 21, 2},
    {"Compare", "\\Compare.cfg", 9, 15, 3},
    {"Period", "\\Period.cfg", 28, 21, 0},
    {"Array", "\\Array.cfg", 8, 77, 4},
    {"Select", "\\Select.cfg", 12, 25, 10},
    {"Lag", "\\Lag.cfg", 16, 17, 12},
    {"Lead", "\\Lead.cfg", 20, 17, 14},
    {"Dead", "\\Dead.cfg", 24, 17, 16},
    {"Ramp", "\\Ramp.cfg", 16, 17, 18},
    {"Pulse", "\\Pulse.cfg", 20, 17, 20},
    {"Limit", "\\Limit.cfg", 24, 17, 22},
    {"Scale", "\\Scale.cfg", 20, 17, 24},
    {"Pid", "\\Pid.cfg", 48, 17, 26},
    {"Play", "\\Play.cfg", 100, 0, 28},
    {"Latch", "\\Latch.cfg", 11, 0, 30},
};

namespace {

// How a register of the map is served.
enum Special : uint8_t {
    kPlain = 0,    // record field
    kLabel,        // block label
    kValue,        // evaluates the block
    kLow7,         // low 7 bits stored, bit 7 kept, marked on every write
    kPlayControl,  // low 7 bits stored, bit 7 cleared
    kPlayColumns,  // column count: re-sizes the column table
    kPidOutput,    // stored output, writable in manual mode
    kColumnValue,  // Play column value (index = block x 100 + column)
    kColumnName,   // Play column name
};

// Ties one register array to a field of a kind's record. Rows marked kValue, kLabel or kPidOutput
// are served by their own code, which does not use the offset; their type and size still answer
// RegisterType and RegisterSize.
struct FieldMap {
    uint8_t array;
    uint8_t kind;
    uint8_t type;
    uint8_t offset;
    uint8_t size;
    uint8_t special;
};

constexpr uint8_t S = RegTypeSTRING, R = RegTypeREGISTER, L = RegTypeULONG, U8 = RegTypeUCHAR, F = RegTypeFLOAT,
                  U16 = RegTypeUINT;

// Two arrays may show the same bytes: arrays 0 and 2 both map offset 4 of a Period record, once as
// a register reference and once as a 32-bit number. A changed record layout has to be followed
// here and in RunTimeOf and ResetRunTime.
constexpr FieldMap kFields[] = {
    {0, kOperPeriod, R, 4, 4, kPlain},   {1, kOperPeriod, U8, 0, 1, kPlain},  {2, kOperPeriod, L, 4, 4, kPlain},
    {3, kOperPeriod, U8, 8, 1, kPlain},  {4, kOperPeriod, R, 9, 4, kPlain},   {5, kOperPeriod, R, 13, 4, kPlain},
    {6, kOperPeriod, R, 17, 4, kPlain},
    {7, kOperMath, F, 0, 4, kValue},     {8, kOperMath, U8, 0, 1, kPlain},    {9, kOperMath, R, 1, 4, kPlain},
    {10, kOperMath, R, 5, 4, kPlain},
    {11, kOperBit, L, 0, 4, kValue},     {12, kOperBit, U8, 0, 1, kPlain},    {13, kOperBit, R, 1, 4, kPlain},
    {14, kOperBit, R, 5, 4, kPlain},
    {15, kOperCompare, U8, 0, 1, kValue}, {16, kOperCompare, U8, 0, 1, kPlain}, {17, kOperCompare, R, 1, 4, kPlain},
    {18, kOperCompare, R, 5, 4, kPlain},
    {19, kOperArray, F, 0, 4, kValue},   {20, kOperArray, U8, 0, 1, kPlain},  {21, kOperArray, R, 1, 4, kPlain},
    {22, kOperArray, U16, 6, 2, kPlain},
    {23, kOperPeriod, S, 0, 65, kLabel}, {24, kOperMath, S, 0, 65, kLabel},   {25, kOperBit, S, 0, 65, kLabel},
    {26, kOperCompare, S, 0, 65, kLabel}, {27, kOperArray, S, 0, 65, kLabel}, {28, kOperSelect, S, 0, 65, kLabel},
    {29, kOperSelect, R, 0, 4, kPlain},  {30, kOperSelect, R, 4, 4, kPlain},  {31, kOperSelect, R, 8, 4, kPlain},
    {32, kOperSelect, F, 0, 4, kValue},
    {33, kOperLag, S, 0, 65, kLabel},    {34, kOperLag, L, 0, 4, kPlain},     {35, kOperLag, R, 4, 4, kPlain},
    {36, kOperLag, F, 0, 4, kValue},
    {37, kOperLead, S, 0, 65, kLabel},   {38, kOperLead, L, 0, 4, kPlain},    {39, kOperLead, R, 4, 4, kPlain},
    {40, kOperLead, F, 0, 4, kValue},
    {41, kOperDead, S, 0, 65, kLabel},   {42, kOperDead, L, 0, 4, kPlain},    {43, kOperDead, R, 8, 4, kPlain},
    {44, kOperDead, U16, 12, 2, kPlain}, {45, kOperDead, R, 4, 4, kPlain},    {46, kOperDead, F, 0, 4, kValue},
    {47, kOperRamp, S, 0, 65, kLabel},   {48, kOperRamp, F, 4, 4, kPlain},    {49, kOperRamp, R, 0, 4, kPlain},
    {50, kOperRamp, F, 0, 4, kValue},
    {51, kOperPulse, S, 0, 65, kLabel},  {52, kOperPulse, L, 0, 4, kPlain},   {53, kOperPulse, R, 4, 4, kPlain},
    {54, kOperPulse, U8, 8, 1, kLow7},   {55, kOperPulse, U8, 0, 1, kValue},
    {56, kOperLimit, S, 0, 65, kLabel},  {57, kOperLimit, F, 4, 4, kPlain},   {58, kOperLimit, F, 8, 4, kPlain},
    {59, kOperLimit, F, 12, 4, kPlain},  {60, kOperLimit, R, 0, 4, kPlain},   {61, kOperLimit, F, 0, 4, kValue},
    {62, kOperScale, S, 0, 65, kLabel},  {63, kOperScale, F, 4, 4, kPlain},   {64, kOperScale, F, 8, 4, kPlain},
    {65, kOperScale, F, 12, 4, kPlain},  {66, kOperScale, F, 16, 4, kPlain},  {67, kOperScale, R, 0, 4, kPlain},
    {68, kOperScale, F, 0, 4, kValue},
    {69, kOperPid, S, 0, 65, kLabel},    {70, kOperPid, R, 0, 4, kPlain},     {71, kOperPid, F, 4, 4, kPlain},
    {72, kOperPid, F, 8, 4, kPlain},     {73, kOperPid, F, 12, 4, kPlain},    {74, kOperPid, F, 16, 4, kPlain},
    {75, kOperPid, F, 20, 4, kPlain},    {76, kOperPid, U8, 24, 1, kPlain},   {77, kOperPid, U8, 25, 1, kPlain},
    {78, kOperPid, F, 44, 4, kPidOutput},
    {79, kOperPlay, S, 0, 65, kLabel},   {80, kOperPlay, F, 0, 4, kColumnValue}, {81, kOperPlay, S, 24, 65, kPlain},
    {82, kOperPlay, L, 0, 4, kPlain},    {83, kOperPlay, U8, 21, 1, kPlayColumns}, {84, kOperPlay, R, 16, 4, kPlain},
    {85, kOperPlay, U8, 20, 1, kPlayControl}, {86, kOperPlay, U8, 22, 1, kPlain}, {87, kOperPlay, U8, 23, 1, kPlain},
    {88, kOperPlay, L, 4, 4, kPlain},    {89, kOperPlay, L, 8, 4, kPlain},    {90, kOperPlay, S, 0, 65, kColumnName},
    {94, kOperLatch, S, 0, 65, kLabel},  {95, kOperLatch, R, 0, 4, kPlain},   {96, kOperLatch, R, 4, 4, kPlain},
    {97, kOperLatch, U8, 8, 1, kLow7},   {98, kOperLatch, U8, 9, 1, kLow7},   {99, kOperLatch, U8, 0, 1, kValue},
};

const FieldMap* FindField(uint8_t array)
{
    // Null tells the register functions to go on to the other array ranges, so a row added here
    // takes precedence over those.
    for (const FieldMap& f : kFields)
        if (f.array == array)
            return &f;
    return nullptr;
}

// State arrays 100..113 in this kind order.
constexpr uint8_t kStateKinds[14] = {kOperMath,   kOperBit,  kOperCompare, kOperPeriod, kOperArray,
                                     kOperSelect, kOperLag,  kOperLead,    kOperDead,   kOperRamp,
                                     kOperPulse,  kOperLimit, kOperScale,  kOperPid};
constexpr uint8_t kStateFirst = 100;
constexpr uint8_t kStateLast = 113;
constexpr uint8_t kMonitorArray = 120;
constexpr uint8_t kReleaseArray = 121;
constexpr uint8_t kPartArray = 254;
constexpr uint8_t kCountArray = 255;

// Holding arrays seen through the Operations map.
int HoldArrayOf(uint8_t array)
{
    // Three windows of 20 arrays and one of 5 are shifted onto the base class's numbers. Array 205
    // becomes holding array 5, 185 becomes kHoldRefArrays + 5 and 242 becomes kHoldExistsArray +
    // 2.
    if (array >= 180 && array <= 199)
        return kHoldRefArrays + (array - 180);
    if (array >= 200 && array <= 219)
        return array - 200;
    if (array >= 220 && array <= 239)
        return kHoldNameArrays + (array - 220);
    if (array >= 240 && array <= 244)
        return kHoldExistsArray + (array - 240);
    return -1;
}

// Must equal the width of the windows 180-199, 200-219 and 220-239 in HoldArrayOf; the constructor
// hands it to the base class as the array limit.
constexpr uint8_t kOperHoldArrays = 20;

// Kind of a 255.x count index, 0 for none.
uint8_t KindOfCountIndex(uint16_t index)
{
    // Starts at 1 because the main configuration's row also carries count index 0, and 255.0
    // belongs to Period.
    for (uint8_t k = 1; k <= kOperKinds; ++k)
        if (OperKindTable[k].countIndex == index)
            return k;
    return 0;
}

// Byte offset of the flag byte in a kind's state.
uint32_t FlagOffset(uint8_t kind)
{
    // The flag is the last byte of a state: 20 for a Math state of 21 bytes. The kind must have a
    // state, since a size of 0 would wrap around to a huge offset.
    return OperKindTable[kind].state - 1u;
}

// Run-time bytes of a record written back after an evaluation.
struct RunTimeSpan {
    uint8_t from;
    uint8_t to;
};
// Gives half-open byte ranges. Settings outside the range are not copied back after an evaluation,
// so a setting written to them while the lock was released is kept. Kinds that give {0, 0} have no
// run-time bytes in their record.
RunTimeSpan RunTimeOf(uint8_t kind)
{
    switch (kind) {
    case kOperLag: return {8, 16};
    case kOperLead: return {8, 20};
    case kOperDead: return {16, 24};
    case kOperRamp: return {8, 16};
    case kOperPulse: return {8, 20};
    case kOperLimit: return {16, 24};
    case kOperPid: return {28, 48};
    case kOperLatch: return {8, 11};
    default: return {0, 0};
    }
}

std::atomic<CoperApp::Clock> g_clock{nullptr};
// Counted per thread, because a block that reads another block as its input evaluates it on the
// same thread.
thread_local int t_evalDepth = 0;
// Set on the app thread: its stop flag ends a cycle early.
thread_local bool t_inOperThread = false;

// Cycles of all Operations apps never overlap.
std::mutex& OperSection()
{
    static std::mutex m;
    return m;
}

// ---- Access monitor (process-wide) ----
std::atomic<uint32_t> g_monitorCount{kOperMonitorDefault};
// Counted in ticks of the monitor, one at each top of second.
std::atomic<uint16_t> g_monitorTimeout{kOperMonitorDefault};
std::atomic<uint8_t> g_monitorStop{0};
// The thread clears this when it ends by itself, while g_monitor still holds its handle. Running
// and having a handle are therefore separate facts, and StartAccessMonitor checks both.
std::atomic<bool> g_monitorRunning{false};
std::mutex g_monitorLock;
OSAL_THREAD g_monitor = nullptr;

uint32_t MonitorBody(void*)
{
    while (g_monitorStop.load() == 0 && WaitTOS(0) != 0) {
        // The stop flag is looked at again after the wait, so that a stop asked for during that
        // second does not count a further tick.
        if (g_monitorStop.load() != 0)
            break;
        // A tick that released the flags ends the thread; the next access to a state array starts
        // a new one.
        if (CoperApp::AccessMonitorTick())
            break;
    }
    g_monitorRunning.store(false);
    return 0;
}

void StopAccessMonitor()
{
    // Serialises starting and stopping. The monitor thread does not take this lock, so it can be
    // held while waiting for that thread to end.
    std::lock_guard<std::mutex> lock(g_monitorLock);
    g_monitorStop.store(1);
    if (g_monitor != nullptr)
        ThreadDelete(&g_monitor, 5000);
    g_monitorRunning.store(false);
}

void StartAccessMonitor()
{
    // Reset before anything else, also when the monitor already runs: putting the count back to 0
    // is what postpones the release.
    g_monitorCount.store(0);
    std::lock_guard<std::mutex> lock(g_monitorLock);
    // With app threads disabled a monitor left from before is stopped and none is made, so the
    // flags then stay until array 121 is written.
    if (AppThreadsEnabled.load() == 0) {
        g_monitorStop.store(1);
        if (g_monitor != nullptr)
            ThreadDelete(&g_monitor, 5000);
        g_monitorRunning.store(false);
        return;
    }
    if (g_monitorRunning.load())
        return;
    if (g_monitor != nullptr)
        ThreadDelete(&g_monitor, 5000);  // one that ended by itself
    g_monitorStop.store(0);
    g_monitorRunning.store(true);
    uint32_t tid = 0;
    g_monitor = ThreadCreate("Snapvik Access Monitor", 0, 0, MonitorBody, nullptr, 0, &tid);
    // Without a thread the running flag must be taken back, or later accesses would return early
    // and not try again.
    if (g_monitor == nullptr)
        g_monitorRunning.store(false);
    else
        SetThreadPriority(g_monitor, 21);
}

}  // namespace

// ---- Clock and monitor -----------------------------------------------------------------------------

void CoperApp::SetClock(Clock clock)
{
    g_clock.store(clock);
}

uint32_t CoperApp::Now()
{
    const Clock c = g_clock.load();
    return c != nullptr ? c() : GetLocalSeconds();
}

uint16_t CoperApp::AccessMonitorTimeout()
{
    return g_monitorTimeout.load();
}

bool CoperApp::AccessMonitorTick()
{
    // With a timeout of 3, ticks 1 and 2 return false and the third releases. A timeout of 0 or 1
    // releases at the first tick.
    const uint32_t n = g_monitorCount.fetch_add(1) + 1;
    if (n < g_monitorTimeout.load())
        return false;
    // RegisterSet does not use the value written to the release array, but it refuses a null
    // pointer, so a byte is passed.
    const uint8_t zero = 0;
    for (uint32_t slot = 0; slot < GetAppCount(); ++slot)
        if (GetAppType(static_cast<uint8_t>(slot)) == kOperAppType)
            AppRegisterSet(static_cast<uint8_t>(slot), kReleaseArray, 0, &zero, 1);
    return true;
}

// ---- Construction --------------------------------------------------------------------------------

CoperApp::CoperApp(uint8_t slot, char* rowText65, char* options65)
    : CoperApp(slot, rowText65, options65, OperIdentity{kOperAppType, kOperVersion, nullptr, "wait=1.0"})
{
}

CoperApp::CoperApp(uint8_t slot, char* rowText65, char* options65, const OperIdentity& identity)
    : CholdApp(slot, rowText65, options65, HoldBaseOnly{})
{
    m_type = identity.type;
    m_version = identity.version;
    m_arrayLimit = kOperHoldArrays;
    AssignInstance();
    // A directory that is already set is kept. Otherwise an identity with its own stem uses that,
    // the first Operations app takes "\Operations", and further ones get a directory made from
    // "Oper".
    if (m_appDir == nullptr) {
        if (identity.dirStem != nullptr)
            MakeAppDir(identity.dirStem, 0, rowText65);
        else if (CountAppsOfType(kOperAppType) == 0)
            SetAppDir("\\Operations", rowText65);
        else
            MakeAppDir("Oper", 1, rowText65);
    }
    if (options65 == nullptr || options65[0] == 0) {
        char defaults[65] = {};
        std::snprintf(defaults, sizeof defaults, "%s", identity.defaultOptions);
        SetSlotOptions(defaults, slot);
        m_options = NVX_String(defaults);
    }
    LoadHoldingRegisters(true);
    // Held until the constructor ends. ResizeBlocks may start the thread as soon as Period or Play
    // has blocks, and ThreadBody waits for the app to be unlocked before its first cycle.
    AppLockHold lock(this);
    if (LoadMainConfig()) {
        // The counts of the main file decide how many blocks are made; each kind's own file then
        // fills them.
        for (uint8_t k = 1; k <= kOperKinds; ++k)
            ResizeBlocks(k, m_main.counts[CountSlot(k)], true);
    } else {
        // Without a usable main file the app begins with ten empty Math and ten empty Compare
        // blocks. The main configuration is cleared first because ResizeBlocks enters its counts
        // there.
        std::memset(&m_main, 0, sizeof m_main);
        ResizeBlocks(kOperMath, 10, false);
        ResizeBlocks(kOperCompare, 10, false);
        m_dirty[0] = true;
        ScheduleWrite();
    }
    OperSeedRandom(GetLocalSeconds());
}

CoperApp::~CoperApp()
{
    m_stop.store(1);
    StopOperThread(5000);
    // The monitor serves all Operations apps, so it is stopped only when no other one is left in
    // the app table.
    bool others = false;
    for (uint32_t s = 0; s < GetAppCount(); ++s) {
        CqxBaseApp* a = GetApp(static_cast<uint8_t>(s));
        if (a != nullptr && a != this && a->GetType() == kOperAppType)
            others = true;
    }
    if (!others)
        StopAccessMonitor();
    // Comes after StopOperThread, since the thread's Play steps use these files.
    ClosePlayFiles();
}

void CoperApp::Stop()
{
    CholdApp::Stop();
}

uint8_t CoperApp::CountSlot(uint8_t kind)
{
    // The main configuration keeps the Period count first. Kinds numbered below Period keep their
    // own number as slot and those above move down by one: Math (1) uses slot 1, Array (5) slot 4
    // and Select (6) slot 5. The file depends on this order.
    if (kind == kOperPeriod)
        return 0;
    return kind < kOperPeriod ? kind : static_cast<uint8_t>(kind - 1);
}

uint16_t CoperApp::BlockCount(uint8_t kind)
{
    AppLockHold lock(this);
    return kind >= 1 && kind <= kOperKinds && m_kinds[kind].exists ? m_kinds[kind].count : 0;
}

uint8_t* CoperApp::Record(uint8_t kind, uint16_t i)
{
    // No range check is made here or in State and Label. The caller must hold the app lock and
    // have compared the index with the count, and must drop the pointer before releasing the lock,
    // because a resize replaces the tables.
    return &m_kinds[kind].records[static_cast<size_t>(i) * OperKindTable[kind].record];
}

uint8_t* CoperApp::State(uint8_t kind, uint16_t i)
{
    return &m_kinds[kind].states[static_cast<size_t>(i) * OperKindTable[kind].state];
}

char* CoperApp::Label(uint8_t kind, uint16_t i)
{
    return &m_kinds[kind].labels[static_cast<size_t>(i) * kOperLabelSize];
}

void CoperApp::ScheduleWrite()
{
    if (!ScheduleWriteCfg(this, kOperWriteDelayMs))
        PrintDebugString("Failed to schedule a file write\n");
}

void CoperApp::MarkDirty(uint8_t kind)
{
    // Kind 0 stands for the main configuration. Callers hold the app lock, which also guards the
    // flags while WriteConfig reads and clears them.
    m_dirty[kind] = true;
    ScheduleWrite();
}

OperEnv CoperApp::Env()
{
    OperEnv env;
    env.now = Now();
    env.evaluateAlways = m_main.evaluateAlways != 0;
    return env;
}

// ---- Files -----------------------------------------------------------------------------------------

bool CoperApp::LoadMainConfig()
{
    const std::string path = HoldPath("\\Operate.cfg");
    OSAL_FILE f = path.empty() ? OSAL_FILE(-1) : FileOpen(path.c_str());
    if (!FileHandleValid(f))
        return false;
    uint8_t head[3] = {};
    OperMainConfig c{};
    const bool header = FileRead(f, head, sizeof head) == sizeof head;
    const uint32_t n = header ? FileRead(f, &c, sizeof c) : 0;
    FileClose(f);
    if (!header)
        return false;
    // The file starts with the type byte and the version, low byte first, matching what
    // WriteConfig puts there.
    const uint16_t version = static_cast<uint16_t>(head[1] | (head[2] << 8));
    // Only a file of the current version must have the full length. For another version a short
    // read leaves the rest of the configuration at the zeros it was made with.
    if (version == kOperMainVersion && n != sizeof c)
        return false;
    // The texts come from disk and may fill their fields entirely, so each gets its end here
    // before it is used as a string.
    c.name[31] = 0;
    c.text[31] = 0;
    c.overridePartNumber[64] = 0;
    // An older file's part number override is not taken over. The dirty flag makes the next
    // WriteConfig store the file in the current layout.
    if (version < kOperMainVersion) {
        std::memset(c.overridePartNumber, 0, sizeof c.overridePartNumber);
        m_dirty[0] = true;
    }
    AppTypeDescriptor d{};
    if (GetAppTypeDescriptor(kOperAppType, &d)) {
        char own[16];
        std::snprintf(own, sizeof own, "%07ld", static_cast<long>(d.partNumber));
        // An override that only repeats the app's own number is dropped. With part number 12345, a
        // stored "0012345-003" matches in its first seven characters, and GetPartNumber then
        // answers with the built-in revision.
        if (std::strncmp(c.overridePartNumber, own, 7) == 0)
            std::memset(c.overridePartNumber, 0, sizeof c.overridePartNumber);
    }
    // Assigned last, so that a failed load leaves the present configuration untouched.
    m_main = c;
    return true;
}

bool CoperApp::ReadKindFile(uint8_t kind)
{
    const std::string path = HoldPath(OperKindTable[kind].file);
    OSAL_FILE f = path.empty() ? OSAL_FILE(-1) : FileOpen(path.c_str());
    if (!FileHandleValid(f))
        return false;
    KindTable& t = m_kinds[kind];
    BlockFileHeader h{};
    if (FileRead(f, &h, sizeof h, 0) == sizeof h)
        t.header = h;
    const uint32_t rec = OperKindTable[kind].record;
    for (uint16_t i = 0; i < t.count; ++i) {
        // Each record is followed by its label, so Math block 2 starts at the header size plus 2 x
        // (9 + kOperLabelSize).
        const int64_t at = sizeof h + static_cast<int64_t>(i) * (rec + kOperLabelSize);
        uint8_t buf[100 + kOperLabelSize] = {};
        const uint32_t got = FileRead(f, buf, rec + kOperLabelSize, at);
        // A block with a whole record but a cut label is still taken, because the buffer was
        // zeroed. At the first incomplete record the reading stops; the blocks from there on keep
        // what the tables held, and the file still counts as read.
        if (got < rec) {
            PrintDebugString("Operations File(%d) is missing data, stopped at block index:%d\n", kind, i);
            break;
        }
        std::memcpy(Record(kind, i), buf, rec);
        std::memcpy(Label(kind, i), buf + rec, kOperLabelSize);
        Label(kind, i)[kOperLabelSize - 1] = 0;
    }
    FileClose(f);
    return true;
}

// Starts the time-dependent blocks afresh at the current time, so that the time the app was not
// running does not count as elapsed. It covers all blocks of the kind, so a resize also restarts
// the ones that were kept. Pid and Latch keep their stored values.
void CoperApp::ResetRunTime(uint8_t kind)
{
    KindTable& t = m_kinds[kind];
    const uint32_t now = Now();
    for (uint16_t i = 0; i < t.count; ++i) {
        uint8_t* r = Record(kind, i);
        auto put32 = [r](uint32_t off, uint32_t v) { std::memcpy(r + off, &v, 4); };
        switch (kind) {
        case kOperLag: case kOperRamp: put32(8, now); put32(12, 0); break;
        case kOperLead: put32(8, now); put32(12, 0); put32(16, 0); break;
        case kOperDead: case kOperLimit: put32(16, now); put32(20, 0); break;
        case kOperPulse: put32(12, now); put32(16, 0); break;
        default: break;
        }
    }
    if (kind == kOperPlay) {
        // The open files belong to the entries of m_play, so they are closed before the list is
        // replaced.
        ClosePlayFiles();
        m_play.assign(t.count, PlayRun{});
        for (uint16_t i = 0; i < t.count; ++i) {
            auto* p = reinterpret_cast<PlayRecord*>(Record(kind, i));
            std::memset(p->runTime, 0, sizeof p->runTime);
            // The column count is a saved setting, while the column values and names exist only at
            // run time and start out empty.
            m_play[i].columns.assign(p->columns, PlayColumn{});
        }
    }
}

void CoperApp::ClosePlayFiles()
{
    for (PlayRun& p : m_play)
        FileClose(p.file);
}

// Brings a kind to the given number of blocks, with read also filling them from its file. The new
// tables are built aside and swapped in whole, and the thread is stopped or started to suit the
// result. Readers hold the app lock, so they see either the old or the new tables.
void CoperApp::ResizeBlocks(uint8_t kind, uint16_t count, bool read)
{
    if (kind > kOperKinds) {
        PrintDebugString("Unknown array type\n");
        return;
    }
    if (kind == kOperMain) {
        PrintDebugString("Main Config has no array\n");
        return;
    }
    AppLockHold lock(this);
    KindTable& t = m_kinds[kind];
    // Only Play and Period blocks need the thread. It goes on when the other of these two still
    // has blocks: resizing Math beside a Period table leaves it running, but resizing Period with
    // no Play blocks stops it first.
    const bool hasPlay = m_kinds[kOperPlay].exists && m_kinds[kOperPlay].count > 0;
    const bool hasPeriod = m_kinds[kOperPeriod].exists && m_kinds[kOperPeriod].count > 0;
    const bool keepRunning = (kind != kOperPlay && hasPlay) || (kind != kOperPeriod && hasPeriod);
    // On the app thread itself (a Period entry writing a count) the
    // thread goes on; the lock guards the tables.
    if (!keepRunning && !t_inOperThread)
        StopOperThread(5000);
    // Read only now, because StopOperThread lets go of the app lock and the count may have changed
    // meanwhile.
    const uint16_t old = t.exists ? t.count : 0;
    bool readOk = false;
    // There is nothing to do when the kind stays empty, or when the count is unchanged and no file
    // is to be read. With read set, an unchanged count still goes on to ReadKindFile.
    if (!(old == 0 && count == 0) && !(!read && count == old && t.exists)) {
        if (count != 0 && (count != old || !t.exists)) {
            const uint32_t rec = OperKindTable[kind].record;
            KindTable n;
            n.exists = true;
            n.header = BlockFileHeader{kOperAppType, kOperVersion, kind, 0};
            n.count = count;
            try {
                n.records.assign(static_cast<size_t>(count) * rec, 0);
                n.states.assign(static_cast<size_t>(count) * OperKindTable[kind].state, 0);
                // Labels and records of the blocks that remain are kept. Growing from 10 to 15
                // keeps ten and adds five zeroed ones, and shrinking drops the last ones. The
                // states begin at zero for all blocks.
                n.labels = t.labels;
                n.labels.resize(static_cast<size_t>(count) * kOperLabelSize, 0);
            } catch (const std::bad_alloc&) {
                // The old tables stay.
                PrintDebugString("Failed to allocate Array %d/%d memory\n", kind, count);
                PrintDebugString("Failed to allocate Operations array memory\n");
                StartOperThread();
                return;
            }
            if (t.exists) {
                n.header = t.header;
                std::copy_n(t.records.begin(), std::min(t.records.size(), n.records.size()), n.records.begin());
            }
            if (kind == kOperPlay)
                ClosePlayFiles();
            t = std::move(n);
        } else if (count == 0) {
            if (kind == kOperPlay) {
                ClosePlayFiles();
                m_play.clear();
            }
            t = KindTable{};
        }
        // Keeps the main configuration in step with the tables, since the constructor relies on
        // these counts at the next start.
        m_main.counts[CountSlot(kind)] = t.count;
        if (read && t.exists) {
            readOk = ReadKindFile(kind);
            // The file holds these blocks: a count of 0 later deletes it.
            if (readOk)
                m_written[kind] = t.count;
        }
        if (t.exists)
            ResetRunTime(kind);
    }
    // StartOperThread also stops the thread when no Period or Play blocks are left. On the app
    // thread itself that would mean waiting for its own end.
    if (!t_inOperThread)
        StartOperThread();
    // A kind without blocks has no file to read.
    if (!readOk && !(read && count == 0)) {
        // The main file and the kind's file are marked together: the first holds the count and the
        // second the blocks, and a load needs both to agree. A kind whose file could not be read
        // is written anew this way.
        m_dirty[0] = true;
        m_dirty[kind] = true;
        if (!ScheduleWriteCfg(this, kOperWriteDelayMs))
            PrintDebugString("Failed to schedule write\n");
    }
}

void CoperApp::WriteConfig()
{
    AppLockHold lock(this);
    // Copied while the lock is held, because the file is written from the copy after the lock has
    // been released.
    const OperMainConfig main = m_main;
    const bool mainDirty = m_dirty[0] || m_configChanged != 0;
    CholdApp::WriteConfig();
    m_dirty[0] = false;
    m_configChanged = 0;
    if (mainDirty) {
        uint8_t bytes[3 + sizeof(OperMainConfig)];
        bytes[0] = kOperAppType;
        bytes[1] = kOperMainVersion & 0xFF;
        bytes[2] = kOperMainVersion >> 8;
        std::memcpy(bytes + 3, &main, sizeof main);
        const std::string path = HoldPath("\\Operate.cfg");
        // Disk writes are made with the lock released, so that register access does not wait for
        // them. The lock is back when this block ends.
        AppLockReleased released(this);
        if (path.empty() || !FileWriteAtomic(path.c_str(), bytes, sizeof bytes))
            PrintDebugString("Failed to open/create File %d\n", 0);
    }
    for (uint8_t k = 1; k <= kOperKinds; ++k) {
        if (!m_dirty[k])
            continue;
        // Cleared before the file is written: a change that arrives while the lock is released
        // sets the flag again and is left for the next write.
        m_dirty[k] = false;
        const KindTable& t = m_kinds[k];
        const uint16_t count = t.exists ? t.count : 0;
        // m_written remembers how many blocks the file holds. A count that went from 10 to 0
        // deletes the file, while a kind that had no blocks before either leaves the disk alone.
        const uint16_t last = m_written[k];
        m_written[k] = count;
        const std::string path = HoldPath(OperKindTable[k].file);
        if (path.empty())
            continue;
        if (count == 0 && last != 0) {
            AppLockReleased released(this);
            FileDelete(path.c_str());
            continue;
        }
        if (count == 0)
            continue;
        const uint32_t rec = OperKindTable[k].record;
        const size_t total = 4 + static_cast<size_t>(count) * (rec + kOperLabelSize);
        // Grown with a tenth to spare, so that adding a few blocks does not allocate each time: a
        // need of 1000 bytes makes it 1100. The size may therefore exceed total, and only the
        // first total bytes are written.
        if (m_writeBuffer.size() < total)
            m_writeBuffer.resize(total + total / 10);
        std::memcpy(m_writeBuffer.data(), &t.header, 4);
        for (uint16_t i = 0; i < count; ++i) {
            uint8_t* at = m_writeBuffer.data() + 4 + static_cast<size_t>(i) * (rec + kOperLabelSize);
            std::memcpy(at, &t.records[static_cast<size_t>(i) * rec], rec);
            std::memcpy(at + rec, &t.labels[static_cast<size_t>(i) * kOperLabelSize], kOperLabelSize);
            at[rec + kOperLabelSize - 1] = 0;
        }
        // The buffer is this app's own; its lock guards it while it is written.
        const std::vector<uint8_t> bytes(m_writeBuffer.begin(), m_writeBuffer.begin() + static_cast<long>(total));
        // The bytes written are a local copy, so nothing done to the tables or to m_writeBuffer
        // while the lock is off can reach the file.
        AppLockReleased released(this);
        if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
            PrintDebugString("Failed to open/create File %d\n", k);
    }
}

void CoperApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CholdApp::SaveConfigToCold();
    CopyToCold(NVX_String(m_appDir), L"*.txt", false);
    CopyToCold(NVX_String(m_appDir), L"*.csv", false);
}

// ---- Names -----------------------------------------------------------------------------------------

int CoperApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    {
        AppLockHold lock(this, kRegisterLockMs);
        if (m_main.overridePartNumber[0] != 0) {
            // Cut to 24 characters. As in NameFrom, the returned length includes the terminator.
            std::snprintf(out65, 65, "%.24s", m_main.overridePartNumber);
            return static_cast<int>(std::strlen(out65)) + 1;
        }
    }
    AppTypeDescriptor d{};
    if (!GetAppTypeDescriptor(kOperAppType, &d)) {
        out65[0] = 0;
        return 0;
    }
    // Part number 12345 gives "0012345-005" and a returned length of 12.
    return std::snprintf(out65, 65, "%07ld-%03d", static_cast<long>(d.partNumber), 5) + 1;
}

int CoperApp::NameFrom(const char* stored, char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    // When the lock is not obtained in time the caller gets the base class's name instead of an
    // error, just as when no name is stored.
    if (lock && stored[0] != 0) {
        std::snprintf(out65, 65, "%.31s", stored);
        return static_cast<int>(std::strlen(out65)) + 1;
    }
    return CqxBaseApp::GetName(out65) + 1;
}

int CoperApp::GetName(char* out65)
{
    return NameFrom(m_main.name, out65);
}

int CoperApp::SetName(const char* text)
{
    return StoreText(m_main.name, text);
}

bool CoperApp::GetText(char* out)
{
    CopyText(m_main.text, out);
    return true;
}

int CoperApp::SetText(const char* text)
{
    return StoreText(m_main.text, text);
}

// ---- Thread ------------------------------------------------------------------------------------------

void CoperApp::StartOperThread()
{
    const bool tables = (m_kinds[kOperPeriod].exists && m_kinds[kOperPeriod].count > 0) ||
                        (m_kinds[kOperPlay].exists && m_kinds[kOperPlay].count > 0);
    // A call without Period or Play blocks stops the thread, so callers can use this after any
    // resize without first working out what is needed.
    if (AppThreadsEnabled.load() == 0 || !tables) {
        StopOperThread(10000);
        return;
    }
    m_threadStop.store(0);
    // A thread that is already there goes on and finds the new tables in its next cycle.
    if (m_thread != nullptr)
        return;
    char name[80] = {};
    char appName[65] = {};
    GetName(appName);
    std::snprintf(name, sizeof name, "%d:%s", m_appNo, appName);
    uint32_t tid = 0;
    m_thread = ThreadCreate(name, 0, 0, ThreadEntry, this, 0, &tid);
    if (m_thread != nullptr)
        SetThreadPriority(m_thread, 21);
}

bool CoperApp::ThreadRunning()
{
    AppLockHold lock(this);
    return m_thread != nullptr;
}

void CoperApp::StopOperThread(uint32_t timeoutMs)
{
    if (m_thread == nullptr)
        return;
    m_threadStop.store(1);
    // The thread needs the app lock to finish its cycle, so waiting for it with the lock held
    // would last the whole timeout. All holds are given up and afterwards taken back to the same
    // depth. Other threads can change the app in between, so callers must read its state again.
    const int holds = AccessUnlockAll(this, nullptr);
    ThreadDelete(&m_thread, timeoutMs);
    if (holds > 0)
        AccessRelock(this, holds, nullptr);
}

uint32_t CoperApp::ThreadEntry(void* arg)
{
    static_cast<CoperApp*>(arg)->ThreadBody();
    return 0;
}

void CoperApp::ThreadBody()
{
    t_inOperThread = true;
    // The constructor can start the thread while it still holds the lock, so the first cycle waits
    // until the set-up is through.
    WaitAppUnlocked(this);
    WaitStartupOptions(m_options);
    while (m_threadStop.load() == 0 && m_stop.load() == 0 && WaitTOS(0) != 0) {
        // Checked again because the wait can last up to a second, and a stop asked for in that
        // time should not begin another cycle.
        if (m_threadStop.load() != 0 || m_stop.load() != 0)
            break;
        CycleStart();
        RunCycle(Now());
        CycleEnd();
    }
}

void CoperApp::RunCycle(uint32_t now)
{
    // Taken before the app lock: waiting for another app's cycle with the app lock held would keep
    // this app's registers blocked for as long. The order must stay the same wherever both are
    // taken.
    std::lock_guard<std::mutex> section(OperSection());
    AppLockHold lock(this);
    if (!lock)
        return;
    const uint16_t plays = m_kinds[kOperPlay].exists ? m_kinds[kOperPlay].count : 0;
    // Bounded by the count at the start and by the current one: a table that shrinks during a step
    // ends the loop, and blocks added meanwhile wait for the next cycle.
    for (uint16_t i = 0; i < plays && i < m_kinds[kOperPlay].count; ++i)
        StepPlay(i, now);
    RunPeriods(now);
}

void CoperApp::RunPeriods(uint32_t now)
{
    // The table is looked up anew for each entry, because the lock is released while an entry runs
    // and the entry may itself change the number of blocks.
    for (uint16_t i = 0; m_kinds[kOperPeriod].exists && i < m_kinds[kOperPeriod].count; ++i) {
        if (t_inOperThread && m_threadStop.load() != 0)
            break;
        // The entry runs on copies, since a resize during the unlocked part would leave pointers
        // into the tables dangling.
        PeriodRecord r;
        PeriodState s;
        std::memcpy(&r, Record(kOperPeriod, i), sizeof r);
        std::memcpy(&s, State(kOperPeriod, i), sizeof s);
        // An entry with code 0 is passed over and its lastRun stays as it is.
        if (r.code == 0)
            continue;
        OperEnv env;
        env.now = now;
        env.stop = t_inOperThread ? &m_threadStop : nullptr;
        {
            AppLockReleased released(this);
            OperRunPeriod(r, s, env);
        }
        // After the lock is taken back the entry may be gone, and then there is nowhere to store
        // its outcome.
        if (!m_kinds[kOperPeriod].exists || i >= m_kinds[kOperPeriod].count)
            break;
        std::memcpy(State(kOperPeriod, i), &s, sizeof s);
        // Only lastRun goes back into the record. The settings were free to change while the entry
        // ran, and copying the whole record would undo such a write.
        std::memcpy(Record(kOperPeriod, i) + offsetof(PeriodRecord, lastRun), &r.lastRun, 4);
    }
}

// ---- Registers -----------------------------------------------------------------------------------

int CoperApp::RegisterType(uint8_t array, uint16_t /*index*/)
{
    // RegisterSize, RegisterGet and RegisterSet use the same order: field map, state arrays 100 to
    // 113 and holding windows, then the single arrays. A new array must be added to all four
    // alike.
    if (const FieldMap* f = FindField(array))
        return f->type;
    if (array >= kStateFirst && array <= kStateLast)
        return RegTypeSTRUCT;
    const int hold = HoldArrayOf(array);
    if (hold >= 0)
        return HoldRegisterType(static_cast<uint8_t>(hold));
    switch (array) {
    case kMonitorArray: return RegTypeUINT;
    case kReleaseArray: return RegTypeUCHAR;
    case kPartArray: return RegTypeSTRING;
    case kCountArray: return RegTypeUINT;
    default: return RegTypeInvalid;
    }
}

int CoperApp::RegisterSize(uint8_t array, uint16_t /*index*/)
{
    if (const FieldMap* f = FindField(array))
        return f->size;
    if (array >= kStateFirst && array <= kStateLast)
        return OperKindTable[kStateKinds[array - kStateFirst]].state;
    const int hold = HoldArrayOf(array);
    if (hold >= 0)
        return HoldRegisterSize(static_cast<uint8_t>(hold));
    switch (array) {
    case kMonitorArray: return 2;
    case kReleaseArray: return 1;
    case kPartArray: return 65;
    case kCountArray: return 2;
    default: return 0;
    }
}

int CoperApp::EvaluateValue(uint8_t kind, uint16_t index, void* out, const RegAccess& access)
{
    AppLockHold lock(this);
    if (!lock)
        return 0;
    KindTable& t = m_kinds[kind];
    if (!t.exists || index >= t.count)
        return 0;
    const uint32_t recSize = OperKindTable[kind].record;
    const uint32_t stateSize = OperKindTable[kind].state;
    // Large enough for every row of OperKindTable, whose largest record is 100 bytes and largest
    // state 77.
    uint8_t rec[100] = {};
    uint8_t st[80] = {};
    std::memcpy(rec, Record(kind, index), recSize);
    if (stateSize != 0)
        std::memcpy(st, State(kind, index), stateSize);
    float f = 0;
    uint32_t u = 0;
    uint8_t b = 0;
    // Fixed before the depth is raised, because the write-back below depends on it as well.
    const bool nested = t_evalDepth >= kOperEvalDepth;
    OperEnv env = Env();
    {
        // An input that is this block again (or a loop of blocks) is
        // followed only so deep; past that the stored output answers.
        ++t_evalDepth;
        // Evaluating reads input registers, which may belong to this app or to others. With the
        // lock released, two apps that read each other do not wait for each other's lock. The work
        // goes on in the copies, since the tables may be replaced meanwhile.
        AppLockReleased released(this);
        switch (kind) {
        case kOperMath: {
            auto* s = reinterpret_cast<OperandState*>(st);
            f = nested ? s->out : OperEvalMath(*reinterpret_cast<OperandRecord*>(rec), *s, env);
            break;
        }
        case kOperBit: {
            auto* s = reinterpret_cast<OperandState*>(st);
            // A Bit block keeps its 32-bit result in the bytes of a float field, so the bits are
            // copied. Converting the float would give another number.
            if (nested)
                std::memcpy(&u, &s->out, 4);
            else
                u = OperEvalBit(*reinterpret_cast<OperandRecord*>(rec), *s, env);
            break;
        }
        case kOperCompare: {
            auto* s = reinterpret_cast<CompareState*>(st);
            b = nested ? s->out : OperEvalCompare(*reinterpret_cast<OperandRecord*>(rec), *s, env);
            break;
        }
        case kOperArray: {
            auto* s = reinterpret_cast<ArrayState*>(st);
            f = nested ? s->out : OperEvalArray(*reinterpret_cast<ArrayRecord*>(rec), *s, env);
            break;
        }
        case kOperSelect: {
            auto* s = reinterpret_cast<SelectState*>(st);
            f = nested ? s->out : OperEvalSelect(*reinterpret_cast<SelectRecord*>(rec), *s, env);
            break;
        }
        case kOperLatch:
            // A Latch has no state table; its output is part of the record.
            b = nested ? reinterpret_cast<LatchRecord*>(rec)->out : OperEvalLatch(*reinterpret_cast<LatchRecord*>(rec));
            break;
        default: {
            auto* s = reinterpret_cast<DynamicState*>(st);
            if (nested) {
                // Both forms are filled because Pulse answers with a byte and the other kinds of
                // this group with a float.
                f = s->out;
                b = s->out != 0.0f ? 1 : 0;
                break;
            }
            switch (kind) {
            case kOperLag: f = OperEvalLag(*reinterpret_cast<LagRecord*>(rec), *s, env); break;
            case kOperLead: f = OperEvalLead(*reinterpret_cast<LeadRecord*>(rec), *s, env); break;
            case kOperDead: f = OperEvalDead(*reinterpret_cast<DeadRecord*>(rec), *s, env); break;
            case kOperRamp: f = OperEvalRamp(*reinterpret_cast<RampRecord*>(rec), *s, env); break;
            case kOperPulse: b = OperEvalPulse(*reinterpret_cast<PulseRecord*>(rec), *s, env); break;
            case kOperLimit: f = OperEvalLimit(*reinterpret_cast<LimitRecord*>(rec), *s, env); break;
            case kOperScale: f = OperEvalScale(*reinterpret_cast<ScaleRecord*>(rec), *s, env); break;
            case kOperPid: f = OperEvalPid(*reinterpret_cast<PidRecord*>(rec), *s, env); break;
            default: break;
            }
            break;
        }
        }
    }
    --t_evalDepth;
    // Checked again after the lock was off. A nested call only repeated the stored output, and
    // writing its copy back could overwrite what another evaluation has stored since.
    if (!nested && t.exists && index < t.count) {
        if (stateSize != 0)
            std::memcpy(State(kind, index), st, stateSize);
        // The state goes back whole, but of the record only the run-time bytes, so that the
        // settings outside them are not put back to their older values.
        const RunTimeSpan span = RunTimeOf(kind);
        if (span.to > span.from)
            std::memcpy(Record(kind, index) + span.from, rec + span.from, span.to - span.from);
    }
    // Must answer in the type the field map gives the kind's value array: 32 bits for Bit, a byte
    // for Compare, Pulse and Latch, a float for the rest.
    switch (kind) {
    case kOperBit: return RegPutValue(out, access, u);
    case kOperCompare: case kOperPulse: case kOperLatch: return RegPutValue(out, access, b);
    default: return RegPutValue(out, access, f);
    }
}

int CoperApp::GetField(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Not checked for null: RegisterGet and RegisterSet come here only after FindField has found
    // the array.
    const FieldMap* f = FindField(array);
    const uint8_t kind = f->kind;
    // The Pid output is its value register too.
    if (f->special == kValue || f->special == kPidOutput)
        return EvaluateValue(kind, index, out, access);
    AppLockHold lock(this);
    if (!lock)
        return 0;
    KindTable& t = m_kinds[kind];
    if (f->special == kColumnValue || f->special == kColumnName) {
        // Index 305 is column 5 of Play block 3, so at most 100 columns of a block can be reached
        // through these arrays.
        const uint16_t b = index / 100, c = index % 100;
        if (!t.exists || b >= 256 || b >= t.count || b >= m_play.size() || c >= m_play[b].columns.size())
            return 0;
        const PlayColumn& col = m_play[b].columns[c];
        if (f->special == kColumnValue)
            return RegPutValue(out, access, col.value);
        char name[65] = {};
        std::memcpy(name, col.name, 64);
        return RegPut(out, access, name, sizeof name);
    }
    if (!t.exists || index >= t.count)
        return 0;
    if (f->special == kLabel) {
        char text[65] = {};
        std::memcpy(text, Label(kind, index), 64);
        // An unnamed block answers with a made-up label such as " Operation 4". It is not stored,
        // and it is sent at the length of its text, while stored labels go out at the full 65
        // bytes.
        if (text[0] == 0) {
            std::snprintf(text, sizeof text, kind == kOperPlay ? " Playback %d" : " Operation %d", index);
            return RegPut(out, access, text, static_cast<uint32_t>(std::strlen(text)));
        }
        return RegPut(out, access, text, sizeof text);
    }
    if (f->type == RegTypeSTRING) {
        char text[65] = {};
        std::memcpy(text, Record(kind, index) + f->offset, 64);
        return RegPut(out, access, text, sizeof text);
    }
    return RegPut(out, access, Record(kind, index) + f->offset, f->size);
}

int CoperApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    if (FindField(array) != nullptr)
        return GetField(array, index, out, access);
    const int hold = HoldArrayOf(array);
    if (hold >= 0)
        return CholdApp::RegisterGet(static_cast<uint8_t>(hold), index, out, access);
    if (array >= kStateFirst && array <= kStateLast) {
        // Each access restarts the countdown, so a client that keeps polling the states keeps its
        // flags. It is called before the app lock is taken: it may wait for the monitor thread to
        // end, and that thread takes the app locks when it releases the flags.
        StartAccessMonitor();
        const uint8_t kind = kStateKinds[array - kStateFirst];
        AppLockHold lock(this);
        if (!lock || !m_kinds[kind].exists || index >= m_kinds[kind].count)
            return 0;
        return RegPut(out, access, State(kind, index), OperKindTable[kind].state);
    }
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case kMonitorArray:
        return RegPutValue(out, access, g_monitorTimeout.load());
    case kPartArray: {
        if (index != 0)
            return 0;
        char text[65] = {};
        std::memcpy(text, m_main.overridePartNumber, 64);
        return RegPut(out, access, text, sizeof text);
    }
    case kCountArray: {
        if (index == 255)
            return RegPutValue(out, access, m_main.evaluateAlways);
        // Kinds are looked up first, so 255.10 gives the Select count, while 255.11 belongs to no
        // kind and answers 1 below.
        const uint8_t kind = KindOfCountIndex(index);
        if (kind != 0)
            return RegPutValue(out, access, static_cast<uint16_t>(m_kinds[kind].exists ? m_kinds[kind].count : 0));
        if ((index >= 5 && index <= 29) || index == 94)
            return RegPutValue(out, access, static_cast<uint16_t>(1));
        return 0;
    }
    default:
        return 0;
    }
}

void CoperApp::ReleaseForces()
{
    for (uint8_t kind : kStateKinds) {
        KindTable& t = m_kinds[kind];
        if (!t.exists)
            continue;
        // Only the flag byte is cleared; outputs and the rest of each state stay. The caller holds
        // the app lock.
        for (uint16_t i = 0; i < t.count; ++i)
            State(kind, i)[FlagOffset(kind)] = 0;
    }
}

void CoperApp::SetPlayColumns(uint16_t i, uint8_t count)
{
    auto* r = reinterpret_cast<PlayRecord*>(Record(kOperPlay, i));
    if (i >= m_play.size())
        return;
    // An unchanged count keeps the column values and names. Any other count empties all columns,
    // including those that exist before and after.
    if (count == r->columns && m_play[i].columns.size() == count)
        return;
    // The list is resized before the count is stored, so the record does not name more columns
    // than there are.
    m_play[i].columns.assign(count, PlayColumn{});
    r->columns = count;
}

int CoperApp::SetField(uint8_t array, uint16_t index, const void* in, const RegAccess& /*access*/)
{
    const FieldMap* f = FindField(array);
    const uint8_t kind = f->kind;
    // These are results, so a write is refused. The Pid output is not in this list, as it can be
    // set in manual mode.
    if (f->special == kValue || f->special == kColumnValue || f->special == kColumnName)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    KindTable& t = m_kinds[kind];
    if (!t.exists || index >= t.count)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(in);
    uint8_t* rec = Record(kind, index);
    switch (f->special) {
    case kLabel: {
        char text[65];
        // Takes 64 bytes from the input, whatever the length of the text, so the caller must pass
        // a full-size buffer.
        std::memcpy(text, in, 64);
        text[64] = 0;
        char* label = Label(kind, index);
        if (std::memcmp(label, text, 65) != 0) {
            std::memcpy(label, text, 65);
            MarkDirty(kind);
        }
        return 65;
    }
    case kLow7:
        // For a Pulse block 255 is a command: it sets endTime to 0 and leaves the stored setting
        // alone, with nothing to save.
        if (kind == kOperPulse && bytes[0] == 255) {
            reinterpret_cast<PulseRecord*>(rec)->endTime = 0;
            return 1;
        }
        // With 0x81 stored, writing 0x02 gives 0x82: the top bit stays and the lower seven are
        // replaced.
        rec[f->offset] = static_cast<uint8_t>((rec[f->offset] & 0x80) | (bytes[0] & 0x7F));
        MarkDirty(kind);
        return 1;
    case kPlayControl: {
        // Here the top bit is dropped as well, so writing 0x83 stores 3.
        const uint8_t v = bytes[0] & 0x7F;
        if (rec[f->offset] != v) {
            rec[f->offset] = v;
            MarkDirty(kind);
        }
        return 1;
    }
    case kPlayColumns: {
        const uint8_t before = rec[f->offset];
        SetPlayColumns(index, bytes[0]);
        // Compared after the call, because SetPlayColumns may leave the count as it was.
        if (rec[f->offset] != before)
            MarkDirty(kind);
        return 1;
    }
    case kPidOutput: {
        auto* p = reinterpret_cast<PidRecord*>(rec);
        if (p->mode != 0)
            return 0;
        const float v = ValueAt<float>(in);
        // Compares bytes, not numbers, so writing the same NaN again counts as unchanged and does
        // not cause another file write.
        if (std::memcmp(&p->output, &v, 4) != 0) {
            p->output = v;
            MarkDirty(kind);
        }
        return 4;
    }
    default: {
        uint8_t v[65] = {};
        std::memcpy(v, in, f->size);
        if (f->type == RegTypeSTRING)
            v[64] = 0;
        // Only a real change marks the kind, so a host that writes the same setting over and over
        // does not cause file writes.
        if (std::memcmp(rec + f->offset, v, f->size) != 0) {
            std::memcpy(rec + f->offset, v, f->size);
            if (kind == kOperPlay && f->offset == offsetof(PlayRecord, file) && index < m_play.size())
                FileClose(m_play[index].file);  // the next due step opens the new file
            MarkDirty(kind);
        }
        return f->size;
    }
    }
}

int CoperApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    if (FindField(array) != nullptr)
        return SetField(array, index, in, access);
    const int hold = HoldArrayOf(array);
    if (hold >= 0)
        return CholdApp::RegisterSet(static_cast<uint8_t>(hold), index, in, access);
    if (array >= kStateFirst && array <= kStateLast) {
        StartAccessMonitor();
        const uint8_t kind = kStateKinds[array - kStateFirst];
        AppLockHold lock(this);
        if (!lock || !m_kinds[kind].exists || index >= m_kinds[kind].count)
            return 0;
        const uint32_t size = OperKindTable[kind].state;
        // A state is replaced whole or not at all; input shorter than the kind's state is refused.
        if (access.size < size)
            return 0;
        // Not marked dirty, because the files hold records and labels but no states.
        std::memcpy(State(kind, index), in, size);
        return static_cast<int>(size);
    }
    switch (array) {
    case kMonitorArray:
        // Stored before the monitor is started, so that the new countdown already runs against the
        // new timeout.
        g_monitorTimeout.store(ValueAt<uint16_t>(in));
        StartAccessMonitor();
        return 2;
    case kReleaseArray: {
        AppLockHold lock(this);
        if (lock)
            ReleaseForces();
        // Answers 0 even when the flags were cleared, so a caller cannot tell success from the
        // return value.
        return 0;
    }
    case kPartArray: {
        if (index != 0)
            return 0;
        char text[65] = {};
        std::memcpy(text, in, 64);
        const char* p = text;
        // Leading spaces are left out, so a text of spaces only becomes empty, and GetPartNumber
        // then goes back to the app's own number.
        while (*p == ' ')
            ++p;
        char stored[65] = {};
        std::snprintf(stored, sizeof stored, "%s", p);
        AppLockHold lock(this);
        if (!lock)
            return 0;
        if (std::memcmp(stored, m_main.overridePartNumber, 65) != 0) {
            std::memcpy(m_main.overridePartNumber, stored, 65);
            MarkDirty(kOperMain);
        }
        return 65;
    }
    case kCountArray: {
        const uint16_t v = ValueAt<uint16_t>(in);
        if (index == 255) {
            AppLockHold lock(this);
            if (!lock)
                return 0;
            if (m_main.evaluateAlways != v) {
                m_main.evaluateAlways = v;
                MarkDirty(kOperMain);
            }
            return 2;
        }
        const uint8_t kind = KindOfCountIndex(index);
        if (kind == 0)
            return 0;
        // Called without the lock, which ResizeBlocks takes itself. Writing 20 to 255.1 makes
        // twenty Math blocks, and writing 0 removes them and lets the next WriteConfig delete
        // their file.
        ResizeBlocks(kind, v, false);
        return 2;
    }
    default:
        return 0;
    }
}
