// Registers of the pad control app: index n x 100 + f addresses field f of
// well, group or log record n (from 1); n = 0 the app itself.
#include <algorithm>
#include <cstring>

#include "padApp/PadCtlApp.h"
#include "qxCommon/AppLock.h"

namespace {

// A row's table reaches RecordBase as a plain uint8_t and is cast back there. A value without a
// case in that switch leaves the base null, so its registers answer 0.
enum class Table : uint8_t { Wells, Groups, Log };

// One row ties an array and field number to a byte range of a packed record. The size has to equal
// kArraySizes[array], because RegisterSet checks the caller's buffer against that table while
// SetField copies the row's size. Offsets get one byte, enough for the largest record, 128 bytes.
struct Field {
    uint8_t array;
    uint8_t f;
    Table table;
    uint8_t offset;
    uint8_t size;
    // SetField refuses such a row with 0, while GetField still reads it.
    bool readOnly;
};

// clang-format off
constexpr Field kFields[] = {
    {0, 1, Table::Wells, offsetof(PadWell, name), 65, false},
    {0, 2, Table::Groups, offsetof(PadGroup, name), 65, false},
    {1, 10, Table::Wells, offsetof(PadWell, enabled), 1, false},
    {1, 11, Table::Wells, offsetof(PadWell, group), 1, false},
    {1, 12, Table::Wells, offsetof(PadWell, plungerApp), 1, false},
    {1, 13, Table::Wells, offsetof(PadWell, open), 1, false},
    {1, 14, Table::Wells, offsetof(PadWell, waiting), 1, false},
    {1, 15, Table::Wells, offsetof(PadWell, releaseClear), 1, false},
    {1, 16, Table::Wells, offsetof(PadWell, marker), 1, false},
    {1, 17, Table::Wells, offsetof(PadWell, linkedGroup), 1, false},
    {1, 18, Table::Wells, offsetof(PadWell, state), 1, true},
    {1, 20, Table::Groups, offsetof(PadGroup, setting), 1, false},
    {1, 21, Table::Groups, offsetof(PadGroup, state), 1, false},
    {1, 22, Table::Groups, offsetof(PadGroup, rotation), 1, false},
    {1, 23, Table::Groups, offsetof(PadGroup, obeyHeld), 1, false},
    {1, 24, Table::Groups, offsetof(PadGroup, ai1Compare), 1, false},
    {1, 25, Table::Groups, offsetof(PadGroup, ai2Compare), 1, false},
    {1, 26, Table::Groups, offsetof(PadGroup, startType), 1, false},
    {1, 27, Table::Groups, offsetof(PadGroup, released), 1, false},
    {1, 28, Table::Groups, offsetof(PadGroup, held), 1, false},
    {1, 29, Table::Groups, offsetof(PadGroup, maxOpen), 1, false},
    {1, 30, Table::Groups, offsetof(PadGroup, openCount), 1, false},
    {1, 31, Table::Groups, offsetof(PadGroup, lastReleased), 1, false},
    {1, 35, Table::Groups, offsetof(PadGroup, limitReached), 1, false},
    {1, 40, Table::Log, offsetof(PadLogEntry, code), 1, false},
    {1, 41, Table::Log, offsetof(PadLogEntry, first), 1, false},
    {1, 42, Table::Log, offsetof(PadLogEntry, second), 1, false},
    {2, 0, Table::Wells, offsetof(PadWell, openInput), 4, false},
    {2, 1, Table::Wells, offsetof(PadWell, waitingInput), 4, false},
    {2, 3, Table::Wells, offsetof(PadWell, closeCommand), 4, false},
    {2, 4, Table::Wells, offsetof(PadWell, releaseRegister), 4, false},
    {2, 10, Table::Groups, offsetof(PadGroup, ai1), 4, false},
    {2, 11, Table::Groups, offsetof(PadGroup, ai2), 4, false},
    {2, 12, Table::Groups, offsetof(PadGroup, diInput), 4, false},
    {3, 0, Table::Groups, offsetof(PadGroup, ai1Value), 4, false},
    {3, 1, Table::Groups, offsetof(PadGroup, ai1SetPoint), 4, false},
    {3, 2, Table::Groups, offsetof(PadGroup, ai2Value), 4, false},
    {3, 3, Table::Groups, offsetof(PadGroup, ai2SetPoint), 4, false},
    {4, 0, Table::Log, offsetof(PadLogEntry, time), 4, false},
    {4, 1, Table::Groups, offsetof(PadGroup, timer), 4, false},
    {4, 2, Table::Groups, offsetof(PadGroup, interval), 4, false},
    {4, 3, Table::Wells, offsetof(PadWell, releaseTime), 4, false},
};
// clang-format on

const Field* FindField(uint8_t array, uint16_t f)
{
    // Index 1218 in array 1 arrives here as f = 18, with n = 12 kept by the caller, so it finds
    // the state of well 12.
    for (const Field& d : kFields)
        if (d.array == array && d.f == f)
            return &d;
    return nullptr;
}

// Indexed by array number in step with kArrayTypes; a sixth array needs an entry in both and a
// change to the array < 5 tests.
constexpr uint32_t kArraySizes[5] = {65, 1, 4, 4, 4};
constexpr int kArrayTypes[5] = {RegTypeSTRING, RegTypeUCHAR, RegTypeREGISTER, RegTypeFLOAT, RegTypeULONG};

}  // namespace

// The type follows from the array alone, so an index that names no field or record still gets one.
int CpadctlApp::RegisterType(uint8_t array, uint16_t)
{
    return array < 5 ? kArrayTypes[array] : RegTypeInvalid;
}

int CpadctlApp::RegisterSize(uint8_t array, uint16_t)
{
    return array < 5 ? static_cast<int>(kArraySizes[array]) : 0;
}

int CpadctlApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array >= 5 || out == nullptr)
        return 0;
    const uint16_t n = index / 100, f = index % 100;
    if (n == 0 && array == 0 && f == 0) {
        char name[65] = {};
        GetName(name);
        return RegPut(out, access, name, sizeof name);
    }
    // The lock spans lookup and copy, because a count written through RegisterSet under the same
    // lock can resize a vector and move its records.
    AppLockHold lock(this);
    if (n == 0) {
        // The bound on f also keeps v[f] inside its five entries.
        if (array != 1 || f > 4)
            return 0;
        // Field 4 is the clear command of SetAppRegister and has no stored value, so it reads as
        // 0.
        const uint8_t v[5] = {m_cfg.enable, m_cfg.wellCount, m_cfg.groupCount, m_cfg.logCount, 0};
        return RegPutValue(out, access, v[f]);
    }
    return GetField(array, n, f, out, access);
}

// Record n (from 1) of a table, read and written alike; dirty (when
// asked) names the flag of the table's file.
uint8_t* CpadctlApp::RecordBase(uint8_t table, uint16_t n, bool** dirty)
{
    bool* flag = nullptr;
    uint8_t* base = nullptr;
    auto entry = [&](auto& list, bool& listDirty) {
        // n must be at least 1, or n - 1 would wrap. RegisterGet and RegisterSet both deal with n
        // = 0 before they come here.
        if (n <= list.size()) {
            // The pointer is good until the vector is next resized, so callers use it at once
            // under the app lock.
            base = reinterpret_cast<uint8_t*>(&list[n - 1]);
            flag = &listDirty;
        }
    };
    switch (static_cast<Table>(table)) {
    case Table::Wells: entry(m_wells, m_wellsDirty); break;
    case Table::Groups: entry(m_groups, m_groupsDirty); break;
    case Table::Log: entry(m_log, m_logDirty); break;
    }
    if (dirty != nullptr)
        *dirty = flag;
    return base;
}

int CpadctlApp::GetField(uint8_t array, uint16_t n, uint16_t f, void* out, const RegAccess& access)
{
    // Register 0:3 is computed: the name of the group a well belongs to. Index 503 takes well 5,
    // and if its group is 2, answers with m_groups[1].name. With no row in kFields it can't be
    // written.
    if (array == 0 && f == 3) {
        if (n > m_wells.size())
            return 0;
        const uint8_t g = m_wells[n - 1].group;
        // Group 0 means none, and the stored number can lie past the table once the group count
        // has shrunk.
        if (g == 0 || g > m_groups.size())
            return 0;
        return RegPut(out, access, m_groups[g - 1].name, kPadNameSize);
    }
    const Field* d = FindField(array, f);
    const uint8_t* base = d != nullptr ? RecordBase(static_cast<uint8_t>(d->table), n, nullptr) : nullptr;
    if (base == nullptr)
        return 0;
    uint8_t value[kPadNameSize] = {};
    std::memcpy(value, base + d->offset, d->size);
    // A stored name may fill all 65 bytes, so the copy is ended here and the record stays as it
    // is.
    if (d->size == kPadNameSize)
        value[kPadNameSize - 1] = 0;
    return RegPut(out, access, value, d->size);
}

int CpadctlApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array >= 5 || in == nullptr)
        return 0;
    const uint32_t size = kArraySizes[array];
    // Numeric input must cover the full width, as SetField copies that many bytes. Text may be
    // shorter, since its copy is bounded by access.size.
    if (array != 0 && access.size < size)
        return 0;
    const uint16_t n = index / 100, f = index % 100;
    if (n == 0 && array == 0 && f == 0) {
        char text[65] = {};
        // Stops at the terminator, the caller's size or 64 characters, whichever comes first; the
        // zeroed 65th byte ends the text. A 70-character name keeps its first 64.
        std::memcpy(text, in, strnlen(static_cast<const char*>(in), std::min<uint32_t>(access.size, 64)));
        SetName(text);
        return 65;
    }
    AppLockHold lock(this);
    if (n == 0)
        return array == 1 ? SetAppRegister(array, f, in, access) : 0;
    return SetField(array, n, f, in, access);
}

int CpadctlApp::SetAppRegister(uint8_t, uint16_t f, const void* in, const RegAccess&)
{
    const uint8_t v = *static_cast<const uint8_t*>(in);
    switch (f) {
    case 0:
        // Writing the value already held sets no flag and so causes no file write by itself.
        if (m_cfg.enable != v)
            m_cfgDirty = true;
        m_cfg.enable = v;
        break;
    case 1:
    case 2:
    case 3:
        // A refused resize comes back as 0 bytes, which tells the caller that the count did not
        // change.
        if (!SetCount(static_cast<uint8_t>(f), v))
            return 0;
        break;
    case 4:
        if (v != 0) {
            // Blanks the entries but keeps their number, so logCount still matches the vector.
            std::fill(m_log.begin(), m_log.end(), PadLogEntry{});
            m_logDirty = true;
        }
        break;
    default: return 0;
    }
    if (m_cfgDirty || m_logDirty || m_wellsDirty || m_groupsDirty)
        Schedule();
    return 1;
}

// Resizes one table and keeps its count in m_cfg equal to the vector's size. Every path after
// TryLockPad has to reach UnlockPad.
bool CpadctlApp::SetCount(uint8_t which, uint8_t n)
{
    // The step holds the pad mutex while it works on the tables: a resize
    // now is refused rather than waited for.
    if (!TryLockPad())
        return false;
    switch (which) {
    case 1: {
        const size_t old = m_wells.size();
        m_wells.resize(n);
        // Existing records survive. Going from 15 to 20 wells passes 15, the index of the first
        // new record; shrinking drops the records at the end.
        if (n > old)
            SetWellDefaults(old);
        m_cfg.wellCount = n;
        m_wellsDirty = true;
        break;
    }
    case 2: {
        const size_t old = m_groups.size();
        m_groups.resize(n);
        if (n > old)
            SetGroupDefaults(old);
        m_cfg.groupCount = n;
        m_groupsDirty = true;
        break;
    }
    default:
        // Unlike the other tables, the log loses its old entries at any count write, even one that
        // repeats the present count.
        m_log.resize(n);
        if (n != 0)
            std::fill(m_log.begin(), m_log.end(), PadLogEntry{});
        m_cfg.logCount = n;
        m_logDirty = true;
        break;
    }
    // The counts live in the configuration block, so that file is due along with the table's own.
    m_cfgDirty = true;
    UnlockPad();
    return true;
}

int CpadctlApp::SetField(uint8_t array, uint16_t n, uint16_t f, const void* in, const RegAccess& access)
{
    const Field* d = FindField(array, f);
    if (d == nullptr || d->readOnly)
        return 0;
    bool* dirty = nullptr;
    uint8_t* base = RecordBase(static_cast<uint8_t>(d->table), n, &dirty);
    if (base == nullptr)
        return 0;
    uint8_t value[kPadNameSize] = {};
    // Times and the plunger app number are saved on every write, even when the value is the same;
    // names join them below.
    bool always = array == 4 || (array == 1 && f == 12);
    if (d->size == kPadNameSize) {
        std::memcpy(value, in, strnlen(static_cast<const char*>(in), std::min<uint32_t>(access.size, 64)));
        always = true;
    } else {
        // RegisterSet has already made sure that the input holds this many bytes.
        std::memcpy(value, in, d->size);
    }
    // Has to come before the copy, which makes both sides equal. Names compare over all 65 bytes,
    // with zeros after the text.
    const bool differs = std::memcmp(base + d->offset, value, d->size) != 0;
    std::memcpy(base + d->offset, value, d->size);
    // Runs after the copy so that it works on the new plungerApp or linkedGroup. Both rows belong
    // to the well table, so the n that RecordBase accepted is valid for m_wells.
    if (array == 1 && (f == 12 || f == 17))
        SetWellLinkAddresses(m_wells[n - 1]);
    if (differs || always) {
        *dirty = true;
        Schedule();
    }
    return static_cast<int>(d->size);
}
