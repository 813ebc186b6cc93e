/*
 * Serves a set of typed register arrays whose elements have values, names and, in linked arrays,
 * references to other registers. LoadHoldingRegisters fills m_hold and m_arrays from a settings
 * file and one file per array, or makes default arrays. RegisterGet and RegisterSet choose
 * elements, references, names or array properties by array number; a linked element is fetched
 * from or passed on to its target with the app lock released. Changes go through MarkChanged,
 * which asks for a delayed WriteConfig; that copies changed data under the lock and writes it with
 * the lock free.
 */
#include "commApp/HoldApp.h"
#include "qxCommon/RegisterTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

// The kind code stored in array files and registers is the row index here, so moving a row would
// change the meaning of existing arrays. The first column is the bytes per element and sets the
// offsets into the values buffer.
const HoldArrayKindRow HoldArrayKind[kHoldKinds] = {
    {4, RegTypeFLOAT, "Float"},   {2, RegTypeSINT, "Int16"},    {2, RegTypeUINT, "Uint16"},
    {4, RegTypeSLONG, "Int32"},   {4, RegTypeULONG, "Uint32"},  {1, RegTypeUCHAR, "Byte"},
    {65, RegTypeSTRING, "String"}, {4, RegTypeREGISTER, "Register"}, {8, RegTypeSINT64, "Sint64"},
    {8, RegTypeUINT64, "Uint64"}, {8, RegTypeDOUBLE, "Float64"},
};

namespace {

constexpr uint8_t kHoldingAppType = 10;
constexpr uint16_t kHoldingVersion = 2;
// WriteArrayFile gives the trailing reference block this version, and ReadArray accepts it or
// anything higher.
constexpr uint16_t kRefBlockVersion = 3;
// Element counts of the default arrays of a new standalone app, by kind.
constexpr uint16_t kDefaultCounts[kHoldKinds] = {10, 10, 0, 10, 0, 10, 0, 0, 0, 0, 0};
// The largest array file a reader takes in.
constexpr uint32_t kMaxArrayFile =
    sizeof(HoldArrayHead) + kHoldMaxElements * (65 + kHoldNameSize) + sizeof(FileHeader7) + kHoldMaxElements * 4;

// Linked accesses the calling thread is inside of.
thread_local int t_linkDepth = 0;

// Counts nested linked accesses on this thread for the length of a scope. Two elements linked to
// each other would otherwise call back and forth without end; at kHoldLinkDepth the chain stops at
// the element's own stored value.
struct LinkDepth {
    LinkDepth() { ++t_linkDepth; }
    ~LinkDepth() { --t_linkDepth; }
};

// Copies 64 bytes whatever the length of the text, so the source must have that many readable
// bytes and the target 65.
void CopyText64(char* out65, const void* in)
{
    std::memcpy(out65, in, 64);
    out65[64] = 0;
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------

CholdApp::CholdApp(uint8_t slot, const char* rowText, const char* options, HoldBaseOnly, AppRole role)
    : CqxApp(slot, rowText, options, role), m_arrays(kHoldMaxArrays)
{
    // ReadHoldingCfg sets the same two values after a load, so a file cannot change them.
    m_hold.constant10 = 10;
    m_hold.constant2 = 2;
}

CholdApp::CholdApp(uint8_t slot, char* rowText65, char* options65)
    : CholdApp(slot, rowText65, options65, HoldBaseOnly{})
{
    m_type = kHoldingAppType;
    m_version = kHoldingVersion;
    AssignInstance();
    if (m_appDir == nullptr) {
        // The first Holding Registers app has the classic directory.
        if (CountAppsOfType(kHoldingAppType) == 0)
            SetAppDir("\\Holding", rowText65);
        else
            MakeAppDir("Hold", m_instance, rowText65);
    }
    // The directory must be set by now: without it HoldPath returns an empty path, no file opens
    // and the load falls back to the default arrays.
    LoadHoldingRegisters(true);
}

CholdApp::~CholdApp() = default;

// An empty result means there is nowhere to store files; callers test for it before they open,
// write or delete.
std::string CholdApp::HoldPath(const char* file) const
{
    if (m_appDir == nullptr || file == nullptr)
        return std::string();
    return std::string(m_appDir) + file;
}

uint32_t CholdApp::KindSize(uint8_t kind)
{
    return kind < kHoldKinds ? HoldArrayKind[kind].size : 0;
}

// The flag alone is not enough. A Register array keeps references as its own values, so it is
// served from those values even when kHoldLinked is set.
bool CholdApp::IsLinkedArray(const HoldArray& a)
{
    return (a.flags & kHoldLinked) != 0 && a.kind != kHoldKindRegister;
}

void CholdApp::ResetArray(HoldArray& a, const char* name)
{
    std::memset(a.name, 0, sizeof a.name);
    if (name != nullptr)
        std::snprintf(a.name, sizeof a.name, "%s", name);
    a.kind = 0;
    a.flags = 0;
    a.count = 0;
    a.values.clear();
    a.names.clear();
    a.refs.clear();
    a.changed = false;
}

// Changes kind and count together and keeps values, names and references sized to match. Values
// survive only within the same kind: a Float array going from 10 to 12 elements keeps its 40 bytes
// and gains 8 zero bytes. Names are kept up to the new count in either case. The flags must be
// final before the call, since they decide whether references exist.
void CholdApp::Reshape(HoldArray& a, uint8_t kind, uint16_t count)
{
    const uint32_t size = KindSize(kind);
    std::vector<uint8_t> values(static_cast<size_t>(count) * size, 0);
    if (kind == a.kind) {
        const size_t keep = std::min(values.size(), a.values.size());
        std::copy_n(a.values.begin(), keep, values.begin());
    }
    a.values.swap(values);
    a.names.resize(static_cast<size_t>(count) * kHoldNameSize, 0);
    if ((a.flags & kHoldLinked) != 0)
        a.refs.resize(count, kNullRegister);
    else
        a.refs.clear();
    a.kind = kind;
    a.count = count;
}

void CholdApp::ScheduleSave()
{
    // A save already asked for will also pick up this change, so a burst of writes leads to one
    // scheduled save.
    if (m_savePending != 0)
        return;
    // The lowest bit is forced on because zero means that no save is pending, and the clock itself
    // can read zero.
    m_savePending = OSAL_get_time_ms() | 1u;
    // Refused (no file thread): the next change asks again.
    if (!ScheduleWriteCfg(this, kHoldSaveDelayMs))
        m_savePending = 0;
}

// A negative number stands for the settings record, others for one array. Only what is flagged
// here gets written by WriteConfig.
void CholdApp::MarkChanged(int array)
{
    if (array < 0)
        m_settingsChanged = true;
    else
        m_arrays[static_cast<size_t>(array)].changed = true;
    ScheduleSave();
}

uint8_t CholdApp::GetHoldingArrayCount()
{
    AppLockHold lock(this, kRegisterLockMs);
    // Returns 0 when the lock is not obtained in time, which a caller cannot tell from an app
    // without arrays.
    return lock ? m_hold.arrayCount : 0;
}

// ---- Loading ---------------------------------------------------------------------------------

bool CholdApp::ReadHoldingCfg()
{
    const std::string path = HoldPath("\\Holding.cfg");
    OSAL_FILE f = path.empty() ? OSAL_INVALID_FILE : FileOpen(path.c_str());
    if (!FileHandleValid(f))
        return false;
    FileHeader3 h{};
    HoldSettings s{};
    const bool header = FileRead(f, &h, sizeof h) == sizeof h;
    const uint32_t n = header ? FileRead(f, &s, sizeof s) : 0;
    FileClose(f);
    bool ok = false;
    // A file of type 10 and version 2 must hold the complete record. Other accepted headers may
    // bring a shorter one; the fields it does not reach stay zero because s starts zeroed.
    const bool ours = header && (h.type == kHoldingAppType || h.type == m_type);
    if (header && h.type == kHoldingAppType && h.version == kHoldingVersion)
        ok = n == sizeof s;
    else if (ours)
        ok = n > 0;
    if (!ok) {
        ReportDamagedFile(path.c_str(), ours ? "length" : "header",
                          m_type == kHoldingAppType ? "not read, the default arrays kept" : "not read, no arrays");
        return false;
    }
    // The texts come straight from the file and may lack an end, so they are ended before anything
    // reads them as strings.
    s.name[sizeof s.name - 1] = 0;
    s.text[sizeof s.text - 1] = 0;
    s.constant10 = 10;
    s.constant2 = 2;
    m_hold = s;
    // A count above the limit would index past the arrays this app may use. Lowering it also marks
    // the settings changed, so the file gets the corrected count.
    if (m_hold.arrayCount > m_arrayLimit) {
        m_hold.arrayCount = m_arrayLimit;
        m_corrupt = true;
        MarkChanged(-1);
    }
    return true;
}

void CholdApp::ReadArray(uint8_t a)
{
    HoldArray& arr = m_arrays[a];
    // Start from an empty array, so that each early return below leaves a defined state.
    ResetArray(arr, nullptr);
    char file[16];
    std::snprintf(file, sizeof file, "\\Hold%02X.hr", a);
    const std::string path = HoldPath(file);
    OSAL_FILE f = path.empty() ? OSAL_INVALID_FILE : FileOpen(path.c_str());
    if (!FileHandleValid(f))
        return;
    const int64_t size = FileGetSize(f);
    // A failed or negative size becomes an empty buffer and ends in the length check below, while
    // a huge file is read only up to kMaxArrayFile.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::clamp<int64_t>(size, 0, kMaxArrayFile)));
    const uint32_t got = bytes.empty() ? 0 : FileRead(f, bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    FileClose(f);
    bytes.resize(got);

    HoldArrayHead head{};
    // A file too short for this header cannot show whose it is. It passes on to the length check,
    // which replaces it.
    if (bytes.size() >= sizeof head.header) {
        std::memcpy(&head.header, bytes.data(), sizeof head.header);
        // Another app's file: not ours to read or to replace.
        if (head.header.type != kHoldingAppType && head.header.type != m_type) {
            ReportDamagedFile(path.c_str(), "header", "not read or replaced, the array left empty");
            return;
        }
    }
    if (bytes.size() < sizeof head) {
        ReportDamagedFile(path.c_str(), "length", "a Float array of no elements");
        ResetArray(arr, "Float");
        m_corrupt = true;
        MarkChanged(a);
        return;
    }
    std::memcpy(&head, bytes.data(), sizeof head);
    if (head.kind >= kHoldKinds) {
        ReportDamagedFile(path.c_str(), "kind", "a Float array of no elements");
        ResetArray(arr, "Float");
        m_corrupt = true;
        MarkChanged(a);
        return;
    }
    const uint32_t valueSize = KindSize(head.kind);
    const size_t record = valueSize + kHoldNameSize;
    uint16_t count = head.count;
    // Only the elements the file holds whole: a count from a damaged head
    // never makes the array (and its next file) larger than the file.
    const size_t whole = (bytes.size() - sizeof head) / record;
    if (count > kHoldMaxElements || count > whole) {
        // For example, a head that claims 10 elements over data for seven and a half records gives
        // whole = 7, and 7 elements are kept.
        count = static_cast<uint16_t>(std::min<size_t>({size_t{count}, size_t{kHoldMaxElements}, whole}));
        char action[64];
        std::snprintf(action, sizeof action, "%u elements kept", static_cast<unsigned>(count));
        ReportDamagedFile(path.c_str(), "length", action);
        m_corrupt = true;
        MarkChanged(a);
    }
    CopyText64(arr.name, head.name);
    // Flags go in before Reshape, which sizes the references only when kHoldLinked is set.
    arr.flags = head.flags;
    arr.kind = head.kind;
    Reshape(arr, head.kind, count);

    // Values of arrays without kHoldSaved stay at the zeros from Reshape; their names are still
    // loaded. Register arrays are always restored.
    const bool values = (arr.flags & kHoldSaved) != 0 || arr.kind == kHoldKindRegister;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t at = sizeof head + i * record;
        uint8_t* value = &arr.values[static_cast<size_t>(i) * valueSize];
        if (values && at + valueSize <= bytes.size())
            std::memcpy(value, &bytes[at], valueSize);
        if (arr.kind == kHoldKindString)
            value[valueSize - 1] = 0;
        char* name = &arr.names[static_cast<size_t>(i) * kHoldNameSize];
        if (at + record <= bytes.size())
            CopyText64(name, &bytes[at + valueSize]);
    }
    if ((arr.flags & kHoldLinked) != 0) {
        // The reference block follows directly after the last record, so its place depends on the
        // count. If the count was cut above, whatever lies there must still pass the type and
        // version check.
        const size_t at = sizeof head + count * record;
        FileHeader7 h7{};
        bool ok = at + sizeof h7 <= bytes.size();
        if (ok) {
            std::memcpy(&h7, &bytes[at], sizeof h7);
            ok = h7.type == kHoldingAppType && h7.version >= kRefBlockVersion;
        }
        if (ok) {
            // Whole references only: a torn one would name a register no
            // one linked.
            size_t want = std::min<size_t>(4u * count, h7.length >= sizeof h7 ? h7.length - sizeof h7 : 0);
            want -= want % sizeof(Register);
            // Copied as a whole or not at all: if the file ends before the announced length, the
            // references stay null.
            if (want > 0 && at + sizeof h7 + want <= bytes.size())
                std::memcpy(arr.refs.data(), &bytes[at + sizeof h7], want);
        }
    }
}

void CholdApp::CreateDefaultArrays()
{
    // One array of each kind, with the array number equal to the kind code. Kinds with a default
    // count of zero exist but have no elements.
    for (uint8_t k = 0; k < kHoldKinds; ++k) {
        HoldArray& arr = m_arrays[k];
        ResetArray(arr, HoldArrayKind[k].name);
        Reshape(arr, k, kDefaultCounts[k]);
        arr.changed = true;
    }
    m_hold.arrayCount = kHoldKinds;
    MarkChanged(-1);
}

// With readSettings false, the caller has already filled m_hold, and only the array files it
// counts are read. Newly made default arrays skip the file loop, so old array files cannot
// overwrite them.
void CholdApp::LoadHoldingRegisters(bool readSettings)
{
    AppLockHold lock(this);
    bool haveSettings = !readSettings;
    if (readSettings) {
        haveSettings = ReadHoldingCfg();
        if (!haveSettings) {
            m_hold.arrayCount = 0;
            // Only the standalone app starts with arrays of its own.
            if (m_type == kHoldingAppType)
                CreateDefaultArrays();
        }
    }
    if (haveSettings)
        for (uint8_t a = 0; a < m_hold.arrayCount; ++a)
            ReadArray(a);
    // WriteConfig compares against this count to find the files of arrays removed since.
    m_savedCount = m_hold.arrayCount;
    if (m_corrupt) {
        // One event covers the whole load, however many files were damaged; ReportDamagedFile has
        // already named each.
        char line[80];
        std::snprintf(line, sizeof line, "App# %d ERROR - defaulted corrupt holding registers", m_appNo);
        LogSystemEvent(line);
        m_corrupt = false;
    }
}

// ---- Saving --------------------------------------------------------------------------------------

bool CholdApp::WriteArrayFile(uint8_t a, const HoldArray& s)
{
    char file[16];
    std::snprintf(file, sizeof file, "\\Hold%02X.hr", a);
    const std::string path = HoldPath(file);
    if (path.empty())
        return false;
    HoldArrayHead head{};
    // The head carries this app's own type, while the reference block below carries the fixed type
    // 10. ReadArray checks them in the same way.
    head.header = FileHeader3{m_type, m_version};
    std::memcpy(head.name, s.name, sizeof head.name);
    head.name[64] = 0;
    head.kind = s.kind;
    head.flags = s.flags;
    head.count = s.count;
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&head),
                               reinterpret_cast<const uint8_t*>(&head) + sizeof head);
    if (s.count != 0) {
        const uint32_t size = KindSize(s.kind);
        // Unsaved values are written as zeros instead of being left out, so records have the same
        // size and the reader can compute their offsets.
        const bool values = (s.flags & kHoldSaved) != 0 || s.kind == kHoldKindRegister;
        for (uint16_t i = 0; i < s.count; ++i) {
            const uint8_t* v = &s.values[static_cast<size_t>(i) * size];
            if (values)
                bytes.insert(bytes.end(), v, v + size);
            else
                bytes.insert(bytes.end(), size, 0);
            const char* n = &s.names[static_cast<size_t>(i) * kHoldNameSize];
            bytes.insert(bytes.end(), n, n + kHoldNameSize);
        }
        // The length counts the block's own header: a linked array of 10 elements gives
        // sizeof(FileHeader7) + 40, an unlinked one just the header size. An array with no
        // elements ends after the head.
        const bool linked = (s.flags & kHoldLinked) != 0 && s.refs.size() == s.count;
        const FileHeader7 h7{kHoldingAppType, kRefBlockVersion,
                             static_cast<uint32_t>(sizeof(FileHeader7) + (linked ? 4u * s.count : 0u))};
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&h7),
                     reinterpret_cast<const uint8_t*>(&h7) + sizeof h7);
        if (linked)
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(s.refs.data()),
                         reinterpret_cast<const uint8_t*>(s.refs.data()) + 4u * s.count);
    }
    return FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Works in three steps: copy what changed and clear the flags under the lock, write the copies
// with the lock free, then set the flags again for whatever failed.
void CholdApp::WriteConfig()
{
    AppLockHold lock(this);
    if (!lock)
        return;
    // Cleared before the copies are taken, so a change that arrives during the file writes
    // schedules a save of its own.
    m_savePending = 0;
    const HoldSettings settings = m_hold;
    const bool writeSettings = m_settingsChanged || m_configChanged != 0;
    m_settingsChanged = false;
    m_configChanged = 0;
    std::vector<std::pair<uint8_t, HoldArray>> snapshots;
    for (uint8_t a = 0; a < m_hold.arrayCount; ++a) {
        if (!m_arrays[a].changed)
            continue;
        // A full copy, because the array can be changed or resized while the lock is free.
        snapshots.emplace_back(a, m_arrays[a]);
        m_arrays[a].changed = false;
    }
    const uint8_t previous = m_savedCount;
    const uint8_t current = m_hold.arrayCount;
    m_savedCount = current;

    bool settingsFailed = false;
    std::vector<uint8_t> failed;
    {
        AppLockReleased released(this);
        if (writeSettings) {
            const std::string path = HoldPath("\\Holding.cfg");
            uint8_t bytes[sizeof(FileHeader3) + sizeof(HoldSettings)];
            const FileHeader3 h{m_type, m_version};
            std::memcpy(bytes, &h, sizeof h);
            std::memcpy(bytes + sizeof h, &settings, sizeof settings);
            settingsFailed = path.empty() || !FileWriteAtomic(path.c_str(), bytes, sizeof bytes);
        }
        for (const auto& [a, s] : snapshots)
            if (!WriteArrayFile(a, s))
                failed.push_back(a);
        // Deletes the files of dropped arrays. Going from 5 arrays to 3 removes those numbered 03
        // and 04.
        for (uint32_t a = current; a < previous; ++a) {
            char file[16];
            std::snprintf(file, sizeof file, "\\Hold%02X.hr", static_cast<unsigned>(a));
            const std::string path = HoldPath(file);
            if (!path.empty())
                FileDelete(path.c_str());
        }
    }
    // What could not be written stays pending for the next save.
    if (settingsFailed)
        m_settingsChanged = true;
    // The count may have shrunk during the writes, and an array that is gone must not be marked.
    for (uint8_t a : failed)
        if (a < m_hold.arrayCount)
            m_arrays[a].changed = true;
}

bool CholdApp::HoldChangesPending()
{
    AppLockHold lock(this);
    if (m_settingsChanged || m_configChanged != 0)
        return true;
    for (uint8_t a = 0; a < m_hold.arrayCount; ++a)
        if (m_arrays[a].changed)
            return true;
    return false;
}

void CholdApp::Stop()
{
    // Asks for the write without delay, before the base class stops the app, rather than waiting
    // for the pending save time.
    if (HoldChangesPending())
        ScheduleWriteCfg(this, 0);
    CqxApp::Stop();
}

void CholdApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CopyToCold(NVX_String(m_appDir), L"*.cfg", false);
    CopyToCold(NVX_String(m_appDir), L"*.hr", false);
}

// ---- Names -----------------------------------------------------------------------------------------

int CholdApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    if (lock && m_hold.name[0] != 0) {
        // The result counts the terminating zero, so the name "Tank" returns 5. The base class
        // returns the bare length, hence the + 1 below.
        std::snprintf(out65, 65, "%.31s", m_hold.name);
        return static_cast<int>(std::strlen(out65)) + 1;
    }
    return CqxApp::GetName(out65) + 1;
}

int CholdApp::SetName(const char* text)
{
    return StoreText(m_hold.name, text);
}

bool CholdApp::GetText(char* out)
{
    CopyText(m_hold.text, out);
    return true;
}

int CholdApp::SetText(const char* text)
{
    return StoreText(m_hold.text, text);
}

// ---- Registers -------------------------------------------------------------------------------------

int CholdApp::HoldRegisterType(uint8_t array)
{
    // Array numbers fall into ranges: the elements come first, then one reference array and one
    // name array per holding array, and last the property arrays that are indexed by array number.
    if (array < kHoldMaxArrays) {
        AppLockHold lock(this, kRegisterLockMs);
        const uint8_t kind = m_arrays[array].kind;
        return kind < kHoldKinds ? static_cast<int>(HoldArrayKind[kind].type) : static_cast<int>(RegTypeInvalid);
    }
    if (array < kHoldNameArrays)
        return RegTypeREGISTER;
    if (array < kHoldNameArrays + kHoldMaxArrays)
        return RegTypeSTRING;
    switch (array) {
    case kHoldExistsArray: case kHoldKindArray: case kHoldFlagsArray: return RegTypeUCHAR;
    case kHoldArrayNameArray: return RegTypeSTRING;
    case kHoldCountArray: return RegTypeUINT;
    default: return RegTypeInvalid;
    }
}

int CholdApp::HoldRegisterSize(uint8_t array)
{
    if (array < kHoldMaxArrays) {
        AppLockHold lock(this, kRegisterLockMs);
        return static_cast<int>(KindSize(m_arrays[array].kind));
    }
    if (array < kHoldNameArrays)
        return 4;
    if (array < kHoldNameArrays + kHoldMaxArrays)
        return 65;
    switch (array) {
    case kHoldExistsArray: case kHoldKindArray: case kHoldFlagsArray: return 1;
    case kHoldArrayNameArray: return 65;
    case kHoldCountArray: return 2;
    default: return 0;
    }
}

int CholdApp::RegisterType(uint8_t array, uint16_t index)
{
    // The timing array number is tested first because it takes precedence over a holding array
    // with the same number.
    if (array == GetTimingArray())
        return CqxApp::RegisterType(array, index);
    return HoldRegisterType(array);
}

int CholdApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == GetTimingArray())
        return CqxApp::RegisterSize(array, index);
    return HoldRegisterSize(array);
}

// Must be called with the app lock held. A linked element is refreshed from its target before it
// is returned; a null reference or a chain that is too deep returns the stored value instead.
int CholdApp::GetElement(uint8_t a, uint16_t i, void* out, const RegAccess& access)
{
    if (a >= m_hold.arrayCount || i >= m_arrays[a].count)
        return 0;
    HoldArray& arr = m_arrays[a];
    const uint8_t kind = arr.kind;
    const uint32_t size = KindSize(kind);
    if (IsLinkedArray(arr) && !IsRegisterNull(&arr.refs[i]) && t_linkDepth < kHoldLinkDepth) {
        const Register ref = arr.refs[i];
        // Zeroed at the start, so a fetch that writes nothing stores zero. The size fits the
        // largest kind, String.
        uint8_t fetched[65] = {};
        {
            LinkDepth depth;
            AppLockReleased released(this);
            GetRegAs(HoldArrayKind[kind].type, fetched, &ref);
        }
        // The array may have changed shape while the lock was free.
        if (a >= m_hold.arrayCount || i >= m_arrays[a].count || m_arrays[a].kind != kind)
            return 0;
        if (kind == kHoldKindString)
            fetched[64] = 0;
        // The fetched value replaces the stored one but does not mark the array changed, so
        // reading a linked array causes no file writes.
        std::memcpy(&m_arrays[a].values[static_cast<size_t>(i) * size], fetched, size);
    }
    return RegPut(out, access, &m_arrays[a].values[static_cast<size_t>(i) * size], size);
}

int CholdApp::RegisterRun(uint8_t array, uint16_t first, uint16_t count, int* type, uint32_t* size, void* out,
                          uint32_t capacity)
{
    // Zero means that no run is available and tells the caller nothing about whether single
    // elements can be read.
    if (type == nullptr || size == nullptr || out == nullptr || array >= kHoldMaxArrays || array == GetTimingArray())
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock || array >= m_hold.arrayCount)
        return 0;
    const HoldArray& arr = m_arrays[array];
    // Linked arrays fetch their values from elsewhere, with the lock free.
    if (IsLinkedArray(arr) || arr.kind >= kHoldKinds || first >= arr.count)
        return 0;
    const int t = static_cast<int>(HoldArrayKind[arr.kind].type);
    const uint32_t sz = KindSize(arr.kind);
    // Only plain numeric kinds of up to 8 bytes are copied as a block.
    if (t == RegTypeREGISTER || t == RegTypeSTRING || sz == 0 || sz > 8)
        return 0;
    // The smallest of three limits applies. For a Float array of 10 elements, first 8, count 5 and
    // capacity 64 give min(5, 2, 16) = 2.
    const uint32_t n = std::min({static_cast<uint32_t>(count), static_cast<uint32_t>(arr.count - first), capacity / sz});
    std::memcpy(out, &arr.values[static_cast<size_t>(first) * sz], static_cast<size_t>(n) * sz);
    *type = t;
    *size = sz;
    return static_cast<int>(n);
}

int CholdApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    if (array == GetTimingArray())
        return CqxApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return 0;
    if (array < kHoldMaxArrays)
        return GetElement(array, index, out, access);
    if (array < kHoldNameArrays) {
        const uint8_t a = array - kHoldRefArrays;
        // References exist only for linked arrays; indexing refs of any other array would run past
        // its end.
        if (a >= m_hold.arrayCount || index >= m_arrays[a].count || !IsLinkedArray(m_arrays[a]))
            return 0;
        return RegPutValue(out, access, m_arrays[a].refs[index]);
    }
    if (array < kHoldNameArrays + kHoldMaxArrays) {
        const uint8_t a = array - kHoldNameArrays;
        if (a >= m_hold.arrayCount || index >= m_arrays[a].count)
            return 0;
        char name[65] = {};
        CopyText64(name, &m_arrays[a].names[static_cast<size_t>(index) * kHoldNameSize]);
        // An element without a name gets one made from its kind and index, such as " Float-3". It
        // is not stored, so it follows a later change of kind.
        if (name[0] == 0)
            std::snprintf(name, sizeof name, " %s-%d", HoldArrayKind[m_arrays[a].kind].name, index);
        return RegPut(out, access, name, sizeof name);
    }
    // The index is cut to 8 bits below, where 256 would turn into array 0. Large indexes are
    // refused first, except 255 of the count array, which asks for the number of arrays.
    if (array >= kHoldExistsArray && index >= kHoldMaxArrays && !(array == kHoldCountArray && index == 255))
        return 0;
    const uint8_t a = static_cast<uint8_t>(index);
    const bool exists = a < m_hold.arrayCount;
    switch (array) {
    case kHoldExistsArray:
        return RegPutValue(out, access, static_cast<uint8_t>(exists ? 1 : 0));
    case kHoldArrayNameArray: {
        if (!exists)
            return 0;
        const HoldArray& arr = m_arrays[a];
        char name[65] = {};
        CopyText64(name, arr.name);
        if (name[0] == 0)
            std::snprintf(name, sizeof name, (arr.flags & kHoldReadOnly) ? " %s-RO" : " %s",
                          HoldArrayKind[arr.kind].name);
        return RegPut(out, access, name, sizeof name);
    }
    case kHoldKindArray:
        return exists ? RegPutValue(out, access, m_arrays[a].kind) : 0;
    case kHoldFlagsArray:
        return exists ? RegPutValue(out, access, m_arrays[a].flags) : 0;
    case kHoldCountArray:
        if (index == 255)
            return RegPutValue(out, access, static_cast<uint16_t>(m_hold.arrayCount));
        return exists ? RegPutValue(out, access, m_arrays[a].count) : 0;
    default:
        return 0;
    }
}

int CholdApp::SetElement(uint8_t a, uint16_t i, const void* value)
{
    if (value == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    // kHoldReadOnly blocks only element values; names, references, flags and counts can still be
    // set through RegisterSet.
    if (!lock || a >= m_hold.arrayCount || i >= m_arrays[a].count || (m_arrays[a].flags & kHoldReadOnly) != 0)
        return 0;
    HoldArray& arr = m_arrays[a];
    const uint8_t kind = arr.kind;
    const uint32_t size = KindSize(kind);
    uint8_t v[65] = {};
    // Reads as many bytes as the kind has, so a String write needs a 65-byte source.
    std::memcpy(v, value, size);
    if (kind == kHoldKindString)
        v[64] = 0;
    uint8_t* slot = &arr.values[static_cast<size_t>(i) * size];
    // Compared before the copy, since both the save and kHoldWriteOnChange depend on whether the
    // value differs from the stored one.
    const bool changed = std::memcmp(slot, v, size) != 0;
    if (changed) {
        std::memcpy(slot, v, size);
        if ((arr.flags & kHoldSaved) != 0)
            MarkChanged(a);
    }
    if (!IsLinkedArray(arr) || IsRegisterNull(&arr.refs[i]))
        return static_cast<int>(size);
    // With kHoldWriteOnChange, repeating the same value counts as success but sends nothing to the
    // target.
    if ((arr.flags & kHoldWriteOnChange) != 0 && !changed)
        return static_cast<int>(size);
    if (t_linkDepth >= kHoldLinkDepth)
        return static_cast<int>(size);
    // The reference is copied first because arr may change once the lock is free. The array
    // already holds the new value at this point, and the result returned is that of the write to
    // the target.
    const Register ref = arr.refs[i];
    LinkDepth depth;
    AppLockReleased released(this);
    return SetRegAs(HoldArrayKind[kind].type, v, &ref);
}

// Needs the lock held. Going from 3 to 5 adds arrays 3 and 4 as empty Float arrays and marks them
// for writing; going back clears them, and the next WriteConfig deletes their files.
void CholdApp::SetArrayCount(uint32_t n)
{
    const uint8_t count = static_cast<uint8_t>(std::min<uint32_t>(n, m_arrayLimit));
    for (uint8_t a = m_hold.arrayCount; a < count; ++a) {
        ResetArray(m_arrays[a], "Float");
        m_arrays[a].changed = true;
    }
    for (uint8_t a = count; a < m_hold.arrayCount; ++a)
        ResetArray(m_arrays[a], nullptr);
    m_hold.arrayCount = count;
    MarkChanged(-1);
}

int CholdApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    if (array == GetTimingArray())
        return CqxApp::RegisterSet(array, index, in, access);
    // SetElement takes the lock itself, so it is called before the lock below.
    if (array < kHoldMaxArrays)
        return SetElement(array, index, in);
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(in);
    if (array < kHoldNameArrays) {
        const uint8_t a = array - kHoldRefArrays;
        if (a >= m_hold.arrayCount || index >= m_arrays[a].count || !IsLinkedArray(m_arrays[a]))
            return 0;
        std::memcpy(&m_arrays[a].refs[index], in, sizeof(Register));
        MarkChanged(a);
        return 4;
    }
    if (array < kHoldNameArrays + kHoldMaxArrays) {
        const uint8_t a = array - kHoldNameArrays;
        if (a >= m_hold.arrayCount || index >= m_arrays[a].count)
            return 0;
        char* name = &m_arrays[a].names[static_cast<size_t>(index) * kHoldNameSize];
        CopyText64(name, in);
        // Empty text is stored as one space, which keeps RegisterGet from putting the generated
        // name in its place. Array names have no such step, so clearing one brings its generated
        // name back.
        if (name[0] == 0)
            std::strcpy(name, " ");
        MarkChanged(a);
        return 65;
    }
    if (array == kHoldCountArray && index == 255) {
        SetArrayCount(ValueAt<uint16_t>(in));
        return 2;
    }
    // From here on the index is an array number, and the array must already exist. Only the array
    // count above can create one.
    if (index >= m_hold.arrayCount)
        return 0;
    const uint8_t a = static_cast<uint8_t>(index);
    HoldArray& arr = m_arrays[a];
    switch (array) {
    case kHoldArrayNameArray:
        CopyText64(arr.name, in);
        MarkChanged(a);
        return 65;
    case kHoldKindArray: {
        const uint8_t kind = bytes[0];
        if (kind >= kHoldKinds)
            return 0;
        if (kind != arr.kind) {
            // Same count, values of the new kind start at zero.
            arr.values.assign(static_cast<size_t>(arr.count) * KindSize(kind), 0);
            arr.kind = kind;
            MarkChanged(a);
        }
        return 1;
    }
    case kHoldFlagsArray: {
        // The flags are adjusted in a fixed order: a Register array first loses its link flags,
        // then kHoldWriteOnChange brings in kHoldLinked and kHoldSaved. Writing kHoldWriteOnChange
        // alone to a Float array therefore stores all three.
        uint8_t flags = bytes[0];
        if (arr.kind == kHoldKindRegister)
            flags &= static_cast<uint8_t>(~(kHoldLinked | kHoldWriteOnChange));
        if ((flags & kHoldWriteOnChange) != 0)
            flags |= kHoldSaved | kHoldLinked;
        if ((flags & kHoldLinked) != 0)
            flags |= kHoldSaved;
        const bool wasLinked = (arr.flags & kHoldLinked) != 0;
        arr.flags = flags;
        // References are set to null only when linking is newly turned on, so changing another
        // flag keeps them. Turning it off discards them for good.
        if ((flags & kHoldLinked) != 0 && !wasLinked)
            arr.refs.assign(arr.count, kNullRegister);
        else if ((flags & kHoldLinked) == 0)
            arr.refs.clear();
        MarkChanged(a);
        return 1;
    }
    case kHoldCountArray: {
        // Larger requests are cut to kHoldMaxElements instead of being refused, so a caller has to
        // read the count back to learn the real size.
        const uint16_t count = std::min<uint16_t>(ValueAt<uint16_t>(in), kHoldMaxElements);
        Reshape(arr, arr.kind, count);
        MarkChanged(a);
        return 2;
    }
    default:
        return 0;
    }
}
