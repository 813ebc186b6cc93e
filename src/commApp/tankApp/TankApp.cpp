/*
 * Serves the registers of a tank level app (arrays 100 to 126) and keeps its records on disk. The
 * constructor loads the settings, then BuildTankRecords fills m_tanks from one .cfg and one .dat
 * file per tank. RegisterGet reads m_tanks; RegisterSet changes it in memory and queues the
 * changed bytes in a queue shared by the tank apps, which FlushWriteQueue writes out when
 * WriteConfig runs. A gauge reading arrives as several register writes: levels and error code must
 * come first, then status 0, at which CompleteReading works out volumes and daily figures or
 * handles the failure.
 */
#include "commApp/tankApp/TankApp.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kWriteDelayMs = 250;
constexpr uint8_t kRevision = 3;
constexpr uint8_t kDefaultPriority = 27;
// Where the tank record starts in the config file itself; ReadConfig reads it there when no
// separate tankData.cfg exists.
constexpr uint32_t kOldRecordOffset = 3 + sizeof(CommSettings);
constexpr uint8_t kFirstArray = 100;
constexpr uint8_t kLastArray = 126;

// ---- The process-wide deferred write queue ("tankFileWriteQue") ----

struct WriteRequest {
    std::string path;
    std::vector<uint8_t> bytes;
    // Byte position in the target file, equal to the field's offset in the record in memory.
    uint32_t offset = 0;
    // False marks a finished slot, which stays in the list so that Enqueue can fill it again.
    bool pending = false;
};

// One queue serves the tank apps of the process, so a flush by one app also writes what the others
// have queued. The lock guards the list and the slots in it.
struct WriteQueue {
    std::mutex lock;
    std::list<WriteRequest> requests;
};

WriteQueue& Queue()
{
    static WriteQueue* q = new WriteQueue;  // outlives every app
    return *q;
}

// Number of living tank apps; the destructor that takes it to zero empties the queue.
std::atomic<int> g_tankApps{0};

// Copies the bytes, so the caller may change its record right after the call. A finished slot is
// reused only if it holds exactly the same number of bytes; otherwise a new one goes to the head
// of the list. Two pending writes to the same place stay two requests. An empty path or zero
// length is ignored.
void Enqueue(const std::string& path, const void* bytes, uint32_t length, uint32_t offset)
{
    if (path.empty() || length == 0)
        return;
    WriteQueue& q = Queue();
    std::lock_guard<std::mutex> g(q.lock);
    WriteRequest* slot = nullptr;
    for (WriteRequest& r : q.requests)
        if (!r.pending && r.bytes.size() == length) {
            slot = &r;
            break;
        }
    if (slot == nullptr) {
        q.requests.emplace_front();
        slot = &q.requests.front();
    }
    slot->path = path.substr(0, 64);
    const auto* b = static_cast<const uint8_t*>(bytes);
    slot->bytes.assign(b, b + length);
    slot->offset = offset;
    slot->pending = true;
}

// ---- Register table ----

struct ArrayInfo {
    int type;
    // Bytes per value. Zero makes RegisterGet and RegisterSet refuse the array.
    uint32_t size;
    // Registers each tank has in the array. A register index is tank * perTank + k, so in array
    // 109 (10 per tank) index 23 is tank 2, item 3.
    uint32_t perTank;
    // Registers that exist once per app, whatever the number of tanks.
    uint32_t fixed;
};

// The single source for type, size and layout of the app's own arrays. Arrays 107, 116 and 126
// have no registers per tank, so code that divides by perTank has to deal with them first.
ArrayInfo Info(uint8_t array)
{
    switch (array) {
    case 100: return {RegTypeUCHAR, 1, 3, 0};
    case 101: return {RegTypeFLOAT, 4, 2, 0};
    case 102: return {RegTypeUINT, 2, 4, 0};
    case 103: return {RegTypeFLOAT, 4, 6, 0};
    case 104: return {RegTypeULONG, 4, 1, 0};
    case 105: return {RegTypeUCHAR, 1, 3, 0};
    case 106: return {RegTypeSTRING, 65, 1, 0};
    case 107: return {RegTypeUINT, 2, 0, 2};
    case 108: return {RegTypeUCHAR, 1, 1, 0};
    case 109: case 110: return {RegTypeFLOAT, 4, 10, 0};
    case 111: return {RegTypeULONG, 4, 1, 0};
    case 112: return {RegTypeSTRING, 65, 2, 0};
    case 113: return {RegTypeUCHAR, 1, 1, 0};
    case 114: return {RegTypeFLOAT, 4, 6, 0};
    case 115: return {RegTypeUCHAR, 1, 2, 0};
    case 116: return {RegTypeUCHAR, 0, 0, 1};
    case 117: return {RegTypeSTRING, 65, 1, 0};
    case 120: return {RegTypeFLOAT, 4, 1, 0};
    case 121: return {RegTypeUCHAR, 1, 1, 0};
    case 122: return {RegTypeSTRING, 65, 1, 0};
    case 123: return {RegTypeFLOAT, 4, 1, 0};
    case 124: return {RegTypeSTRING, 65, 1, 0};
    case 125: return {RegTypeFLOAT, 4, 1, 0};
    case 126: return {RegTypeUCHAR, 1, 0, 1};
    default: return {RegTypeInvalid, 0, 0, 0};
    }
}

// The configuration-change log table.
struct ChangeRow {
    const char* text;
    uint16_t type;
    uint16_t size;
    // The Spare row has array 255, which lies outside 100 to 126, so no register of this app
    // matches it; it only keeps its place in the numbering.
    uint8_t array;
    uint16_t first;
    // Distance between the same field of two neighbouring tanks; 0 means the row matches the index
    // in first and no other.
    uint16_t stride;
};
// The position of a row is the event code LogChange records, so rows must keep their order and new
// ones belong at the end. The assertion below catches a changed number of rows, not a changed
// order.
const ChangeRow kChanges[] = {
    {"Tank Units", RegTypeUCHAR, 1, 100, 0, 0},
    {"Spare", RegTypeUCHAR, 1, 255, 255, 0},
    {"Tank Bias Level 1", RegTypeFLOAT, 4, 101, 0, 2},
    {"Tank Bias Level 2", RegTypeFLOAT, 4, 101, 1, 2},
    {"Tank Number of Tanks", RegTypeUINT, 2, 107, 0, 0},
    {"Tank Number of Cal Points", RegTypeUINT, 1, 108, 0, 1},
    {"Tank Cal Height 1", RegTypeFLOAT, 4, 109, 0, 10},
    {"Tank Cal Height 2", RegTypeFLOAT, 4, 109, 1, 10},
    {"Tank Cal Height 3", RegTypeFLOAT, 4, 109, 2, 10},
    {"Tank Cal Height 4", RegTypeFLOAT, 4, 109, 3, 10},
    {"Tank Cal Height 5", RegTypeFLOAT, 4, 109, 4, 10},
    {"Tank Cal Height 6", RegTypeFLOAT, 4, 109, 5, 10},
    {"Tank Cal Height 7", RegTypeFLOAT, 4, 109, 6, 10},
    {"Tank Cal Height 8", RegTypeFLOAT, 4, 109, 7, 10},
    {"Tank Cal Height 9", RegTypeFLOAT, 4, 109, 8, 10},
    {"Tank Cal Height 10", RegTypeFLOAT, 4, 109, 9, 10},
    {"Tank Cal Factor 1", RegTypeFLOAT, 4, 110, 0, 10},
    {"Tank Cal Factor 2", RegTypeFLOAT, 4, 110, 1, 10},
    {"Tank Cal Factor 3", RegTypeFLOAT, 4, 110, 2, 10},
    {"Tank Cal Factor 4", RegTypeFLOAT, 4, 110, 3, 10},
    {"Tank Cal Factor 5", RegTypeFLOAT, 4, 110, 4, 10},
    {"Tank Cal Factor 6", RegTypeFLOAT, 4, 110, 5, 10},
    {"Tank Cal Factor 7", RegTypeFLOAT, 4, 110, 6, 10},
    {"Tank Cal Factor 8", RegTypeFLOAT, 4, 110, 7, 10},
    {"Tank Cal Factor 9", RegTypeFLOAT, 4, 110, 8, 10},
    {"Tank Cal Factor 10", RegTypeFLOAT, 4, 110, 9, 10},
    {"Tank Duty Cycle", RegTypeULONG, 4, 111, 0, 1},
    {"Tank Contract Hour", RegTypeUCHAR, 1, 115, 0, 2},
    {"Tank Name", RegTypeSTRING, 65, 117, 0, 1},
};
static_assert(sizeof kChanges / sizeof kChanges[0] == 29);

// Finds the log row for a register, or null when its changes are not logged. For array 109, index
// 23 and three tanks, the row with first 3 fits: 23 - 3 = 20, which divides by stride 10 and gives
// tank 2, below 3.
const ChangeRow* FindChange(uint8_t array, uint16_t index, uint32_t tanks)
{
    for (const ChangeRow& r : kChanges) {
        if (r.array != array)
            continue;
        if (r.stride == 0) {
            if (index == r.first)
                return &r;
            continue;
        }
        // Wraps to a huge number when index is below first; the index >= first test in the next
        // condition rejects that case.
        const uint32_t from = static_cast<uint32_t>(index) - r.first;
        if (index >= r.first && from % r.stride == 0 && from / r.stride < tanks)
            return &r;
    }
    return nullptr;
}

template <typename T>
int Put(void* out, const RegAccess& access, T v)
{
    return RegPutValue(out, access, v);
}

// The area is zeroed and handed over whole, so the bytes after the text are zero and not leftovers
// of the stack. Text is cut to 64 characters.
int PutText(void* out, const RegAccess& access, const char* text)
{
    char area[kRegValueMax] = {};
    std::snprintf(area, sizeof area, "%.64s", text);
    return RegPut(out, access, area, sizeof area);
}

// Whether file name is "BRTV" and a tank number at or above count.
bool IsStaleTankFile(const std::string& name, uint32_t count)
{
    if (name.size() < 5 || strncasecmp(name.c_str(), "BRTV", 4) != 0)
        return false;
    // The size test above guarantees at least one character here. strtoul stops at the dot, so
    // "BRTV012.dat" gives 12 and is stale when count is 12 or less.
    const char* digits = name.c_str() + 4;
    if (*digits < '0' || *digits > '9')
        return false;
    return std::strtoul(digits, nullptr, 10) >= count;
}

// New opening volume, the opening volume it replaces, and the difference between them.
struct Snap {
    float opening, previous, change;
};

// The daily snapshot of one volume (fields of a packed record: by value).
Snap Snapshot(float current, float opening)
{
    // An opening of 0 counts as "no snapshot yet". With current 120 and opening 100 the result is
    // opening 120, previous 100, change 20; with opening 0 it is 120, 0 and 120.
    if (opening != 0.0f)
        return {current, opening, current - opening};
    return {current, 0.0f, current};
}

}  // namespace

CqxBaseApp* CreateTankApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CtankApp(slot, rowText65, options65);
}

// ---- Construction ------------------------------------------------------------------------

CtankApp::CtankApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
    g_tankApps.fetch_add(1);
    m_type = kTankAppType;
    m_version = kTankAppVersion;
    AssignInstance();
    m_configFile = "\\Master.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("Level", m_instance, rowText65);
    m_recordPath = MakeAppPath("\\tankData.cfg");
    if (!ReadConfig()) {
        {
            AppLockHold lock(this);
            m_record = TankAppRecord{};
            CommSettings& s = Settings();
            // The port type is the one setting that survives the reset, so it is saved before the
            // memset and put back after it.
            const uint8_t portType = s.portType;
            std::memset(&s, 0, sizeof s);
            std::snprintf(s.portName, sizeof s.portName, "None");
            s.portType = portType;
            s.baudCode = 3;
            s.dataBits = 7;
            s.parity = 1;
            s.stopBits = 1;
            s.interfaceMode = 1;
            s.timeoutMs = 5000;
            s.priority = kDefaultPriority;
            s.option = 33;
            s.constant4 = 4;
            s.constant9 = 9;
            s.protocol = ProtocolNone;
            m_configChanged = 1;
        }
        // Called once the block above has ended and its lock hold is gone, with no file to read a
        // protocol section from, since ReadConfig found no usable one.
        SetProtocol(ProtocolTankGauge, OSAL_INVALID_FILE);
        ScheduleWriteCfg(this, kWriteDelayMs);
    }
    // Runs for loaded and for default settings alike, because m_tanks is still empty and its size
    // comes from m_record.tankCount.
    BuildTankRecords();
}

// The last app to go empties the shared queue, including requests still pending. The queue object
// itself stays, so a tank app created later can use it again.
CtankApp::~CtankApp()
{
    if (g_tankApps.fetch_sub(1) == 1) {
        WriteQueue& q = Queue();
        std::lock_guard<std::mutex> g(q.lock);
        q.requests.clear();
    }
}

// Returns false when the config file is missing, shorter than the communication settings, or when
// the tank record is too short. m_record is then left alone and the constructor fills in defaults.
// The protocol is set up before these checks on the contents, so the constructor sets it again on
// failure.
bool CtankApp::ReadConfig()
{
    OSAL_FILE f = OpenAppConfigFile();
    if (!FileHandleValid(f))
        return false;
    const bool commOk = FileGetSize(f) >= static_cast<int64_t>(kOldRecordOffset);
    uint8_t code = 0;
    {
        AppLockHold lock(this);
        code = Settings().protocol;
        Settings().protocol = ProtocolNone;  // built again with its own section
        if (Settings().priority > 29)
            Settings().priority = kDefaultPriority;
    }
    SetProtocol(code, f);
    // Starts from default values, so a shorter record that still has kTankAppRecordMin bytes keeps
    // defaults in the fields it lacks.
    TankAppRecord r{};
    uint32_t got = 0;
    // A separate record file takes precedence; the copy inside the config file is used only when
    // that file does not exist.
    if (!m_recordPath.empty() && FileExists(m_recordPath.c_str()))
        got = FileRead(m_recordPath.c_str(), &r, sizeof r, 0);
    else
        got = FileRead(f, &r, sizeof r, kOldRecordOffset);
    FileClose(f);
    if (got < kTankAppRecordMin || !commOk)
        return false;
    TankSanitize(r);
    AppLockHold lock(this);
    m_record = r;
    return true;
}

// Tank numbers in file names start at 0 and have three digits: tank 7 gives "\BRTV007.cfg". The
// remainder keeps the number to three digits, so names would repeat from tank 1000 on.
std::string CtankApp::TankFile(uint32_t tank, const char* extension) const
{
    char name[32];
    std::snprintf(name, sizeof name, "\\BRTV%03u%s", tank % 1000u, extension);
    return MakeAppPath(name);
}

// Makes m_tanks match m_record.tankCount and loads every tank from its files. The old vector
// contents are dropped, so references or pointers into m_tanks do not outlive this call. Files of
// tanks at or above the new count are deleted, which means that lowering the count discards the
// configuration of the removed tanks.
void CtankApp::BuildTankRecords()
{
    AppLockHold lock(this);
    const uint32_t count = m_record.tankCount <= kTankMax ? m_record.tankCount : kTankMax;
    m_record.tankCount = static_cast<uint16_t>(count);
    m_tanks.assign(count, TankRecord{});
    if (count > 0)
        m_tanks[0].data.lastGood = 1;
    for (uint32_t t = 0; t < count; ++t) {
        TankRecord& r = m_tanks[t];
        const std::string files[2] = {TankFile(t, ".cfg"), TankFile(t, ".dat")};
        const uint32_t sizes[2] = {kTankConfigBytes, kTankDataBytes};
        void* blocks[2] = {&r.cfg, &r.data};
        for (int i = 0; i < 2; ++i) {
            if (files[i].empty())
                continue;
            OSAL_FILE f = FileOpen(files[i].c_str());
            if (!FileHandleValid(f))
                f = FileCreateAllocated(files[i].c_str(), sizes[i]);
            if (!FileHandleValid(f))
                continue;
            // One buffer serves both files, so kTankDataBytes must not exceed kTankConfigBytes.
            // Reading into it first means a short read leaves the default block untouched instead
            // of half filled.
            uint8_t bytes[kTankConfigBytes] = {};
            if (FileRead(f, bytes, sizes[i], 0) == sizes[i])
                std::memcpy(blocks[i], bytes, sizes[i]);
            FileClose(f);
        }
        TankSanitize(r);
    }
    // Without an app directory there is nothing to list. A count of 0 removes every numbered BRTV
    // file with these extensions.
    if (m_appDir != nullptr) {
        for (const char* extension : {".cfg", ".dat"})
            for (const std::string& name : MbListFolder(m_appDir, extension))
                if (IsStaleTankFile(name, count))
                    FileDelete((std::string(m_appDir) + "\\" + name).c_str());
    }
    m_configChanged = 1;
    ScheduleWriteCfg(this, kWriteDelayMs);
}

uint32_t CtankApp::TankCount()
{
    AppLockHold lock(this);
    return static_cast<uint32_t>(m_tanks.size());
}

// Gives 0 both for an unknown tank and when the lock was not obtained; use the overload below to
// tell a failed lock apart.
float CtankApp::CalcVolume(uint32_t tank, float level)
{
    float v = 0.0f;
    return CalcVolume(tank, level, &v) ? v : 0.0f;
}

// False means only that the lock was not obtained, and *out is then unchanged. A tank number out
// of range succeeds with 0.
bool CtankApp::CalcVolume(uint32_t tank, float level, float* out)
{
    AppLockHold lock(this);
    if (!lock)
        return false;
    *out = tank < m_tanks.size() ? TankVolumeAt(m_tanks[tank].cfg, level) : 0.0f;
    return true;
}

// ---- Files --------------------------------------------------------------------------

void CtankApp::QueueConfig(uint32_t tank, uint32_t offset, uint32_t length)
{
    // The same offset serves memory and file, so the .cfg file is a byte image of TankConfig. The
    // callers hold the app lock, since m_tanks is read here without taking it.
    const auto* base = reinterpret_cast<const uint8_t*>(&m_tanks[tank].cfg);
    Enqueue(TankFile(tank, ".cfg"), base + offset, length, offset);
    ScheduleWriteCfg(this, kWriteDelayMs);
}

void CtankApp::QueueData(uint32_t tank, uint32_t offset, uint32_t length)
{
    // As in QueueConfig, the .dat file mirrors TankData byte for byte, and the caller holds the
    // app lock.
    const auto* base = reinterpret_cast<const uint8_t*>(&m_tanks[tank].data);
    Enqueue(TankFile(tank, ".dat"), base + offset, length, offset);
    ScheduleWriteCfg(this, kWriteDelayMs);
}

// Copies the pending requests under the queue lock and writes them after letting it go, so slow
// file access does not hold up Enqueue and the slots can be refilled meanwhile. Requests stop
// being pending before the write, so one that fails is reported and not tried again.
void CtankApp::FlushWriteQueue()
{
    std::vector<WriteRequest> due;
    {
        WriteQueue& q = Queue();
        std::lock_guard<std::mutex> g(q.lock);
        for (WriteRequest& r : q.requests)
            if (r.pending) {
                due.push_back(r);
                r.pending = false;
            }
    }
    // Oldest first: newer requests were put at the head.
    for (auto it = due.rbegin(); it != due.rend(); ++it)
        if (FileWrite(it->path.c_str(), it->bytes.data(), static_cast<uint32_t>(it->bytes.size()), it->offset) !=
            it->bytes.size())
            PrintDebugString("Failed to write %s\n", it->path.c_str());
}

// Clears m_tankChanged and copies the record under one lock hold, so a change made during the file
// writes sets the flag again and is picked up by the next call.
void CtankApp::WriteConfig()
{
    bool changed = false;
    TankAppRecord copy{};
    {
        AppLockHold lock(this);
        changed = m_configChanged != 0 || m_tankChanged;
        m_tankChanged = false;
        copy = m_record;
        // Carries a change of the tank record over to the flag of the base class before its
        // WriteConfig runs.
        if (changed)
            m_configChanged = 1;
    }
    if (changed) {
        CcommApp::WriteConfig();
        AppLockReleased released(this);
        if (m_recordPath.empty() || !FileWriteAtomic(m_recordPath.c_str(), &copy, sizeof copy))
            PrintDebugString("Failed to open/create File %s\n", "tankData.cfg");
    }
    AppLockReleased released(this);
    // Done even when the settings are unchanged, because tank fields go through the queue without
    // setting either flag.
    FlushWriteQueue();
}

int CtankApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(kTankAppType, kRevision, out65);
}

int CtankApp::GetName(char* out65)
{
    return ControlAppName(*this, m_record.name, sizeof m_record.name, out65);
}
int CtankApp::SetName(const char* text) { return StoreText(m_record.name, text); }
bool CtankApp::GetText(char* out) { return CopyText(m_record.text, out) > 0; }
int CtankApp::SetText(const char* text) { return StoreText(m_record.text, text); }
const char* CtankApp::GetDeviceId() { return "Brintor"; }

// ---- Registers ----------------------------------------------------------------------

uint32_t CtankApp::RegisterCount(uint8_t array) const
{
    // With three tanks, array 109 has 10 * 3 = 30 registers, while array 107 has 2 for any number
    // of tanks. The size of m_tanks counts here, not m_record.tankCount.
    const ArrayInfo i = Info(array);
    return i.perTank * static_cast<uint32_t>(m_tanks.size()) + i.fixed;
}

int CtankApp::RegisterType(uint8_t array, uint16_t index)
{
    if (array < kFirstArray || array > kLastArray)
        return CcommApp::RegisterType(array, index);
    return Info(array).type;
}

int CtankApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array < kFirstArray || array > kLastArray)
        return CcommApp::RegisterSize(array, index);
    return static_cast<int>(Info(array).size);
}

// Returns 0 for an index out of range and for arrays without a size. Arrays outside 100 to 126
// belong to the base class.
int CtankApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array < kFirstArray || array > kLastArray)
        return CcommApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this);
    if (index >= RegisterCount(array) || Info(array).size == 0)
        return 0;
    if (array == 107)
        return Put(out, access, index == 0 ? m_record.tankCount : m_record.holdSwitch);
    if (array == 126)
        return Put(out, access, uint8_t{0});
    const ArrayInfo info = Info(array);
    // perTank cannot be 0 here: 107 and 126 have returned above, and 116 was refused for its size
    // of 0. The range check on index also guarantees that t is a valid tank.
    const uint32_t t = index / info.perTank;
    const uint32_t k = index % info.perTank;
    const TankConfig& c = m_tanks[t].cfg;
    const TankData& d = m_tanks[t].data;
    char text[kRegValueMax] = {};
    switch (array) {
    case 100: return Put(out, access, k == 0 ? c.units : k == 1 ? c.levels : c.spare);
    case 101: return Put(out, access, k == 0 ? c.bias1 : c.bias2);
    case 102: {
        // The error code is stored with 32 bits but read back as its low 16.
        const uint16_t v[4] = {static_cast<uint16_t>(d.error), d.second, d.spare3[0], d.spare3[1]};
        return Put(out, access, v[k]);
    }
    case 103: {
        const float v[6] = {d.level1, d.level2, d.third, d.volume1, d.volume2, d.room};
        return Put(out, access, v[k]);
    }
    case 104: return Put(out, access, d.readTime);
    case 105: return Put(out, access, k == 0 ? d.gauge0 : k == 1 ? d.status : d.gauge2);
    case 106: {
        PackedDateTime p{};
        SecondsToPackedDate(&p, d.readTime);
        std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", p.month, p.day, p.year, p.hour, p.minute,
                      p.second);
        return PutText(out, access, text);
    }
    case 108: return Put(out, access, c.calPoints);
    case 109: return Put(out, access, c.cal[k].height);
    case 110: return Put(out, access, c.cal[k].factor);
    case 111: return Put(out, access, c.dutyCycle);
    case 112:
        TankLevelText(k == 0 ? d.level1 : d.level2, c.resolution, text);
        return PutText(out, access, text);
    case 113: return Put(out, access, c.resolution);
    case 114: {
        const float v[6] = {d.opening1, d.opening2, d.change1, d.change2, d.prevOpening1, d.prevOpening2};
        return Put(out, access, v[k]);
    }
    case 115: return Put(out, access, k == 0 ? c.contractHour : d.contractState);
    case 117:
        // A tank without a name shows its number counted from 1, so the tank of file BRTV000 reads
        // "Tank 1".
        if (c.name[0] == 0)
            std::snprintf(text, sizeof text, "Tank %u", t + 1);
        else
            std::snprintf(text, sizeof text, "%.63s", c.name);
        return PutText(out, access, text);
    case 120: return Put(out, access, c.height);
    case 121: return Put(out, access, c.option);
    case 122:
        TankLevelText(c.height, c.resolution, text);
        return PutText(out, access, text);
    case 123:
    case 124: {
        const float room = d.level1 > c.height ? c.height : c.height - d.level1;
        if (array == 123)
            return Put(out, access, room);
        TankLevelText(room, c.resolution, text);
        return PutText(out, access, text);
    }
    case 125: return Put(out, access, c.height2);
    default: return 0;
    }
}

// Records a change in the event log if kChanges has a row for the register. The caller holds the
// app lock, which is given up while the event is added, so callers must not rely on m_tanks
// staying the same across this call.
void CtankApp::LogChange(uint8_t array, uint16_t index, const void* oldValue, const void* newValue, uint32_t size)
{
    const ChangeRow* row = FindChange(array, index, static_cast<uint32_t>(m_tanks.size()));
    if (row == nullptr)
        return;
    char text[100] = {};
    std::snprintf(text, sizeof text, "%s (%d.%d.%d)", row->text, m_appNo, array, index);
    // Both buffers start zeroed, and a value that would fill one is cut a byte short, so text
    // always ends in a null.
    char o[kRegValueMax] = {}, n[kRegValueMax] = {};
    std::memcpy(o, oldValue, size < sizeof o ? size : sizeof o - 1);
    std::memcpy(n, newValue, size < sizeof n ? size : sizeof n - 1);
    const uint16_t code = static_cast<uint16_t>(row - kChanges);
    AppLockReleased released(this);
    AddEventLogRecord(m_appNo, code, text, row->type, row->size, o, n);
}

// Common path for configuration fields: compare, store, queue, log. The field must lie inside
// m_tanks[tank].cfg, because its file offset is taken from its address, and fieldSize must fit in
// kRegValueMax. Shorter input is padded with zeros. An unchanged value also returns n, but is
// neither written nor logged.
int CtankApp::SetConfigField(uint32_t tank, uint8_t array, uint16_t index, void* field, const void* in, uint32_t n,
                             uint32_t fieldSize)
{
    uint8_t old[kRegValueMax] = {};
    std::memcpy(old, field, fieldSize);
    uint8_t value[kRegValueMax] = {};
    std::memcpy(value, in, n < fieldSize ? n : fieldSize);
    if (std::memcmp(old, value, fieldSize) == 0)
        return static_cast<int>(n);
    std::memcpy(field, value, fieldSize);
    const auto offset = static_cast<uint32_t>(static_cast<uint8_t*>(field) -
                                              reinterpret_cast<uint8_t*>(&m_tanks[tank].cfg));
    // A new height can change how many calibration points are in use, so the count is worked out
    // again and its byte queued too. A count written through array 108 therefore lasts only until
    // the next changed height.
    if (array == 109) {
        m_tanks[tank].cfg.calPoints = TankCountCalPoints(m_tanks[tank].cfg);
        QueueConfig(tank, offsetof(TankConfig, calPoints), 1);
    }
    QueueConfig(tank, offset, fieldSize);
    // Comes last because the lock may be given up inside; neither the field nor m_tanks is used
    // afterwards.
    LogChange(array, index, old, value, fieldSize);
    return static_cast<int>(n);
}

// Marks levels, volumes and room with -1 in memory only; both callers queue the data block
// themselves.
void CtankApp::InvalidateReadings(uint32_t tank)
{
    TankData& d = m_tanks[tank].data;
    d.level1 = d.level2 = -1.0f;
    d.volume1 = d.volume2 = d.room = -1.0f;
}

// Ends a reading once status 0 has been written. Without an error it computes volumes and, when
// DailyHourAt gives state 1, takes the daily snapshot. The first error after a good reading puts
// the previous levels back; further errors set the readings to -1 unless holdSwitch is set.
void CtankApp::CompleteReading(uint32_t t)
{
    TankRecord& r = m_tanks[t];
    TankData& d = r.data;
    if (d.error == 0) {
        d.lastGood = 1;
        TankComputeVolumes(r.cfg, d);
        d.contractState = DailyHourAt(CoperApp::Now(), r.cfg.contractHour, d.contractState);
        if (d.contractState == 1) {
            const Snap one = Snapshot(d.volume1, d.opening1);
            d.opening1 = one.opening;
            d.prevOpening1 = one.previous;
            d.change1 = one.change;
            if (r.cfg.levels == 2) {
                const Snap two = Snapshot(d.volume2, d.opening2);
                d.opening2 = two.opening;
                d.prevOpening2 = two.previous;
                d.change2 = two.change;
            } else {
                // A tank with a single level gets no second snapshot, so figures left from an
                // earlier two-level setup are cleared.
                d.opening2 = d.prevOpening2 = d.change2 = 0.0f;
            }
        }
    } else if (d.lastGood != 0) {
        d.lastGood = 0;
        // Undoes the shift made by the level writes of array 103, which moved the last good level
        // into prevLevel before storing the new one.
        d.level1 = d.prevLevel1;
        d.level2 = d.prevLevel2;
    } else if (m_record.holdSwitch == 0) {
        InvalidateReadings(t);
    }
    // Many fields may have changed, so the whole block is queued in one request; this also covers
    // the status byte that RegisterSet has just stored.
    QueueData(t, 0, kTankDataBytes);
}

// Returns the number of bytes taken, or 0 when the write is refused: no input, input shorter than
// the register, index out of range, or an array that can only be read.
int CtankApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array < kFirstArray || array > kLastArray)
        return CcommApp::RegisterSet(array, index, in, access);
    const ArrayInfo info = Info(array);
    if (in == nullptr || info.size == 0 || access.size < info.size)
        return 0;
    AppLockHold lock(this);
    if (index >= RegisterCount(array))
        return 0;
    const int n = static_cast<int>(info.size);
    if (array == 107) {
        const uint16_t v = ValueAt<uint16_t>(in);
        if (index == 1) {
            m_record.holdSwitch = v;
            m_tankChanged = true;
            ScheduleWriteCfg(this, kWriteDelayMs);
            return n;
        }
        const uint16_t old = m_record.tankCount;
        const uint16_t count = v > kTankMax ? static_cast<uint16_t>(kTankMax) : v;
        LogChange(107, 0, &old, &v, 2);
        m_record.tankCount = count;
        m_tankChanged = true;
        // Reloads all tanks, so it has to return before the references into m_tanks are taken
        // further down.
        BuildTankRecords();
        return n;
    }
    // The value written does not matter: the write itself clears the readings of tank 0, and does
    // nothing while holdSwitch is set.
    if (array == 126) {
        if (m_record.holdSwitch == 0 && !m_tanks.empty()) {
            InvalidateReadings(0);
            QueueData(0, 0, kTankDataBytes);
        }
        return n;
    }
    const uint32_t t = info.perTank != 0 ? index / info.perTank : 0;
    const uint32_t k = info.perTank != 0 ? index % info.perTank : 0;
    TankConfig& c = m_tanks[t].cfg;
    TankData& d = m_tanks[t].data;
    // For measured data: stores the raw bytes and queues just that field, without the comparison
    // and log entry that SetConfigField adds. The field must be part of d, since the offset is
    // taken from its address.
    auto data = [&](void* field, uint32_t size) {
        std::memcpy(field, in, size);
        QueueData(t, static_cast<uint32_t>(static_cast<uint8_t*>(field) - reinterpret_cast<uint8_t*>(&d)), size);
        return n;
    };
    switch (array) {
    case 100: {
        uint8_t* f[3] = {&c.units, &c.levels, &c.spare};
        return SetConfigField(t, array, index, f[k], in, 1, 1);
    }
    case 101: return SetConfigField(t, array, index, k == 0 ? &c.bias1 : &c.bias2, in, 4, 4);
    case 102:
        if (k == 0) {
            // The gauge host gives the code as 32 bits, hosts as 16.
            d.error = access.size >= 4 ? ValueAt<uint32_t>(in) : ValueAt<uint16_t>(in);
            QueueData(t, offsetof(TankData, error), 4);
            return access.size >= 4 ? 4 : n;
        }
        if (k == 1)
            return data(&d.second, 2);
        return data(&d.spare3[k - 2], 2);
    case 103: {
        const float v = ValueAt<float>(in);
        if (k == 0) {
            // The old level has to be saved before it is overwritten, as CompleteReading falls
            // back on it. The bias is added on writing: 5.0 with a bias of 0.25 is stored and read
            // back as 5.25.
            d.prevLevel1 = d.level1;
            d.level1 = v + c.bias1;
            QueueData(t, offsetof(TankData, level1), 4);
            QueueData(t, offsetof(TankData, prevLevel1), 4);
            return n;
        }
        if (k == 1) {
            d.prevLevel2 = d.level2;
            // The second bias applies only to tanks set up with two levels.
            d.level2 = v + (c.levels == 2 ? c.bias2 : 0.0f);
            QueueData(t, offsetof(TankData, level2), 4);
            QueueData(t, offsetof(TankData, prevLevel2), 4);
            return n;
        }
        void* f[4] = {&d.third, &d.volume1, &d.volume2, &d.room};
        return data(f[k - 2], 4);
    }
    case 104: return data(&d.readTime, 4);
    case 105:
        if (k == 0)
            return data(&d.gauge0, 1);
        if (k == 2)
            return data(&d.gauge2, 1);
        d.status = ValueAt<uint8_t>(in);
        // Zero says the reading is complete and starts the evaluation; other values are just
        // stored.
        if (d.status == 0)
            CompleteReading(t);
        else
            QueueData(t, offsetof(TankData, status), 1);
        return n;
    case 108: return SetConfigField(t, array, index, &c.calPoints, in, 1, 1);
    case 109: return SetConfigField(t, array, index, &c.cal[k].height, in, 4, 4);
    case 110: return SetConfigField(t, array, index, &c.cal[k].factor, in, 4, 4);
    case 111: return SetConfigField(t, array, index, &c.dutyCycle, in, 4, 4);
    case 113: return SetConfigField(t, array, index, &c.resolution, in, 1, 1);
    case 114: {
        void* f[6] = {&d.opening1, &d.opening2, &d.change1, &d.change2, &d.prevOpening1, &d.prevOpening2};
        return data(f[k], 4);
    }
    case 115:
        if (k == 0)
            return SetConfigField(t, array, index, &c.contractHour, in, 1, 1);
        return data(&d.contractState, 1);
    case 117: {
        // Zero filling matters because SetConfigField compares all the bytes of the field: without
        // it, leftovers after the null would make an equal name look changed.
        char name[sizeof c.name] = {};
        std::snprintf(name, sizeof name, "%.63s", static_cast<const char*>(in));
        SetConfigField(t, array, index, c.name, name, sizeof name, sizeof name);
        return n;
    }
    case 120: return SetConfigField(t, array, index, &c.height, in, 4, 4);
    case 121: return SetConfigField(t, array, index, &c.option, in, 1, 1);
    case 125: return SetConfigField(t, array, index, &c.height2, in, 4, 4);
    // Arrays 106, 112, 122, 123 and 124 end here: they are texts or values worked out on reading,
    // so there is no field to store them in.
    default: return 0;
    }
}
