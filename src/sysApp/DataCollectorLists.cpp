// Register lists of the data collector: the default configuration sent by
// the payload generator, the repeated groups of its reference blocks, the
// Holding Registers apps' own layouts, the change rules, and the answer
// that ties them together.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityRights.h"
#include "sysApp/DataCollector.h"
#include "sysApp/sysApp.h"

using namespace dc;

namespace {

// Turns default configuration records and reference groups into one register list per app, keeps
// the values in those lists current, and picks what an answer carries. TakeDefaultPart and
// BuildSystemList prepare the shared tables; BuildAppBuffer then fills an app's buffer, with
// ExpandReferences adding repeated groups and Holding Registers layouts. CollectAndAnswer drives
// each pass: a Monitor pass compares and flags, an Answer pass also rebuilds, copies and sends.
// The changed byte in each entry and m_dataMarks carry findings from one pass to the next. The
// peer's orders arrive through ApplySelectionUpdate and WriteRegisters.
uint8_t* Entry(uint8_t* buffer, uint32_t i) { return buffer + kDcEntries + i * kRegSize; }
const uint8_t* Entry(const uint8_t* buffer, uint32_t i) { return buffer + kDcEntries + i * kRegSize; }

// Reads a register into a zeroed 65-byte area; a failed read leaves zeros.
void ReadValue(uint8_t app, uint8_t array, uint16_t index, uint8_t* out65)
{
    std::memset(out65, 0, kRegValueSize);
    AppRegisterGet(app, array, index, out65, kRegValueSize);
}

// Works for registers narrower than four bytes too, because ReadValue zeroes the area first: a
// one-byte register holding 5 gives 05 00 00 00 and so 5. A failed read gives 0.
uint32_t ReadU32(uint8_t app, uint8_t array, uint16_t index)
{
    uint8_t v[kRegValueSize];
    ReadValue(app, array, index, v);
    return Get32(v);
}

// An entry from a default configuration record.
void FromRecord(uint8_t* e, const uint8_t* rec, uint8_t slot)
{
    std::memset(e, 0, kRegSize);
    e[kRegAttrA] = rec[kDefRecAttrA];
    e[kRegType] = rec[kDefRecType];
    e[kRegTrigger] = rec[kDefRecTrigger];
    e[kRegMember] = rec[kDefRecMember];
    Put32(e + kRegClass, rec[kDefRecClass]);
    Put32(e + kRegAttrB, Get32(rec + kDefRecAttrB));
    Put32(e + kRegNumber, Get32(rec + kDefRecNumber));
    e[kRegApp] = slot;
    e[kRegArray] = static_cast<uint8_t>(Get16(rec + kDefRecArray));
    Put16(e + kRegIndex, Get16(rec + kDefRecIndex));
}

void MakeEntry(uint8_t* e, uint8_t type, uint8_t slot, uint8_t array, uint16_t index, uint32_t cls, uint32_t number)
{
    // Trigger and member stay 0, which PropagateGroups takes as no group, so entries made here
    // neither start nor follow a group mark.
    std::memset(e, 0, kRegSize);
    e[kRegType] = type;
    Put32(e + kRegClass, cls);
    Put32(e + kRegNumber, number);
    e[kRegApp] = slot;
    e[kRegArray] = array;
    Put16(e + kRegIndex, index);
}

// Types a list reads and carries.
bool Carried(uint8_t type) { return (type >= 1 && type <= 8) || type == 10 || (type >= 17 && type <= 19); }
// Narrower than Carried: types 10, 17 and 18 are left out, matching the systemList case of
// ApplyChange, which reports no change for them.
bool CarriedBySystem(uint8_t type) { return (type >= 1 && type <= 8) || type == 19; }

// Float rule: the values times 1000, truncated toward zero, compared as
// doubles: no undefined conversion for NaN or large values, and the same
// answer on every board. NaN equals NaN.
bool FloatsDiffer(float a, float b)
{
    // 1.2341 and 1.2349 both become 1234 and count as equal; 1.2349 and 1.2351 become 1234 and
    // 1235 and differ. Values on either side of zero, such as -0.0009 and 0.0009, both become
    // zero.
    const double x = std::trunc(static_cast<double>(a) * 1000.0);
    const double y = std::trunc(static_cast<double>(b) * 1000.0);
    // NaN compares unequal to itself, so without this branch a register holding NaN would be
    // reported as changed on every pass.
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) != std::isnan(y);
    return x != y;
}

bool DoublesDiffer(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) != std::isnan(b);
    if (a == b)
        return false;  // equal infinities too
    // The negated test makes an infinite difference count as a change, for instance when just one
    // of the values is infinite. Finite values count as different from about 0.00001 apart.
    return !(std::fabs(a - b) < 1e-5);
}

// Holding-register data type code -> register type.
uint8_t HoldingType(uint8_t code)
{
    // The code is the position in the table: 0 gives type 7, 5 gives 2 and 10 gives 19. Codes from
    // 11 up pass through unchanged.
    static constexpr uint8_t map[] = {7, 3, 4, 5, 6, 2, 8, 10, 17, 18, 19};
    return code < sizeof map ? map[code] : code;
}

}  // namespace

// Bytes of a value by register type. 0 marks a type the lists do not handle, which callers use as
// a test before reading; as a memcpy length it copies nothing.
uint32_t CDataCollector::ValueWidth(uint8_t type)
{
    switch (type) {
    case 1: case 2: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 7: case 10: return 4;
    case 17: case 18: case 19: return 8;
    case 8: return kRegValueSize;
    default: return 0;
    }
}

// Compares a fresh value with the stored one by the rule of its type; on a change it stores the
// new value and sets the changed byte. The byte is not cleared here, so a change seen in one pass
// stays flagged until a caller clears it.
bool CDataCollector::ApplyChange(uint8_t* e, const uint8_t* v, bool systemList)
{
    const uint8_t type = e[kRegType];
    uint8_t* stored = e + kRegValue;
    bool changed = false;
    switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8:
        changed = std::memcmp(stored, v, ValueWidth(type)) != 0;
        break;
    case 7:
        changed = FloatsDiffer(ValueAt<float>(stored), ValueAt<float>(v));
        break;
    case 10: case 17: case 18:
        changed = !systemList && std::memcmp(stored, v, ValueWidth(type)) != 0;
        break;
    case 19:
        changed = DoublesDiffer(ValueAt<double>(stored), ValueAt<double>(v));
        break;
    default:
        break;
    }
    // A difference too small to count leaves the old value in place, so slow drift adds up: with
    // 1.2341 stored, 1.2349 is ignored, then 1.2352 is compared with 1.2341 and reported.
    if (changed) {
        std::memcpy(stored, v, ValueWidth(type));
        e[kRegChanged] = 1;
    }
    return changed;
}

// ---- Default configuration and the System-app list --------------------------------------------

void CDataCollector::TakeDefaultPart()
{
    // Once BuildSystemList has run, later parts are ignored and the default table stays as it is.
    if (m_systemListReady != 0)
        return;
    const uint8_t* part = m_defaultPart.data();
    const uint32_t n = Get32(part + kDefParts);
    const uint32_t p = Get32(part + kDefPart);
    // Parts are numbered from 1, and part 1 starts the table afresh with room for all n. It has to
    // come first: a later part that finds an empty table is dropped. Part 2 of 3 lands at index 1.
    if (p == 1) {
        m_defaultTable.clear();
        try {
            m_defaultTable.resize(n);
        } catch (const std::bad_alloc&) {
            QX_LOCATION();
            PrintDebugString("Memory Allocation Error: Default Config Allocation");
            QX_LOCATION();
            PrintDebugString("allocateForDefaultRegisterConfiguration Failed");
            return;
        }
    }
    if (m_defaultTable.empty() || p == 0 || p > m_defaultTable.size())
        return;
    DefaultEntry& d = m_defaultTable[p - 1];
    d.appType = Get32(part + kDefAppType);
    d.count = Get32(part + kDefCount);  // held to 2500 when stored
    try {
        d.records.assign(static_cast<size_t>(d.count) * kDefRecSize, 0);
    } catch (const std::bad_alloc&) {
        d.count = 0;
        QX_LOCATION();
        PrintDebugString("Memory Allocation Error: Default Config Allocation");
        return;
    }
    // Each 88-byte entry shrinks to 20 bytes by dropping the value, the app slot and the changed
    // byte, so a full 2500 entries take 50000 bytes and not 220000. FromRecord puts the slot back
    // when an app's buffer is built.
    for (uint32_t i = 0; i < d.count; ++i) {
        const uint8_t* e = part + kDefEntries + i * kRegSize;
        uint8_t* r = &d.records[i * kDefRecSize];
        Put32(r + kDefRecAttrB, Get32(e + kRegAttrB));
        Put32(r + kDefRecNumber, Get32(e + kRegNumber));
        Put16(r + kDefRecArray, e[kRegArray]);
        Put16(r + kDefRecIndex, Get16(e + kRegIndex));
        r[kDefRecAttrA] = e[kRegAttrA];
        r[kDefRecType] = e[kRegType];
        r[kDefRecClass] = static_cast<uint8_t>(Get32(e + kRegClass));
        r[kDefRecTrigger] = e[kRegTrigger];
        r[kDefRecMember] = e[kRegMember];
    }
}

void CDataCollector::BuildSystemList()
{
    if (!m_refConfig[0].empty()) {
        m_refConfigCount = m_refCount;
        for (uint32_t i = 0; i < m_refCount; ++i)
            m_refConfig[i] = m_refBlocks[i];
    }
    std::fill(m_sysList.begin(), m_sysList.end(), 0);
    const uint32_t n = std::min<uint32_t>(Get32(m_sysSelect.data()), kMaxSysRegs);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* rec = m_sysSelect.data() + 4 + i * kSysSelectRecord;
        uint8_t* e = m_sysList.data() + kSysEntries + i * kRegSize;
        MakeEntry(e, rec[kSelType], 0, rec[kSelArray], Get16(rec + kSelIndex), 0, Get32(rec + kSelNumber));
    }
    Put32(m_sysList.data() + kSysCount, n);
    m_systemListReady = 1;
}

const CDataCollector::DefaultEntry* CDataCollector::DefaultFor(uint32_t appType) const
{
    // Entries with records win over empty ones. The second loop still returns an empty entry,
    // because CollectApps skips an app when the result is null, and reference groups can fill a
    // list that has no default records.
    for (const DefaultEntry& d : m_defaultTable)
        if (d.appType == appType && !d.records.empty())
            return &d;
    for (const DefaultEntry& d : m_defaultTable)
        if (d.appType == appType)
            return &d;
    return nullptr;
}

bool CDataCollector::HasReferenceFor(uint32_t appType) const
{
    for (uint32_t b = 0; b < m_refConfigCount; ++b)
        if (!m_refConfig[b].empty() && Get32(m_refConfig[b].data() + kRefAppType) == appType)
            return true;
    return false;
}

uint32_t CDataCollector::SlotType(uint8_t slot) const
{
    return slot < kSlots ? Get32(&m_appTable[slot * kAppRecordSize + kAppType]) : 0;
}

bool CDataCollector::SlotPresent(uint8_t slot) const
{
    return slot < kSlots && m_appTable[slot * kAppRecordSize + kAppPresent] != 0;
}

bool CDataCollector::Enabled(uint8_t slot, uint32_t appType) const
{
    // A type without a row in the table counts as on, so only the slot's own byte decides for it.
    // Each row is 8 bytes, with the type in the first four and the enable in the fifth.
    uint8_t typeOn = 1;
    for (uint32_t i = 0; i < kEnableTypes; ++i)
        if (Get32(&m_regConfig[kRegCfgTypes + i * 8]) == appType)
            typeOn = m_regConfig[kRegCfgTypes + i * 8 + 4];
    return typeOn != 0 && slot < kSlots && m_regConfig[kRegCfgSlots + slot] != 0;
}

bool CDataCollector::Passes(const uint8_t* buffer, const uint8_t* e) const
{
    const uint32_t number = Get32(e + kRegNumber);
    const uint8_t slot = buffer[kDcSlot];
    // Masks apply only to numbers below the buffer's count and not to Holding Registers apps;
    // everything else passes. For slot 2 and number 7 the mask byte is at 311 + 2 * 2500 + 7 =
    // 5318.
    if (number < Get32(buffer + kDcCount) && Get32(buffer + kDcAppType) != kHoldingType && slot < kSlots &&
        m_regConfig[kRegCfgMasks + slot * kMaxAppRegs + number] == 0)
        return false;
    return true;
}

// ---- App buffers ------------------------------------------------------------------------------

void CDataCollector::BuildAppBuffer(uint8_t slot, uint32_t appType)
{
    uint8_t* b = m_dcAppData[slot].get();
    const DefaultEntry* d = DefaultFor(appType);
    if (b == nullptr || d == nullptr)
        return;
    // Type and slot are stored before ExpandReferences is called, because it reads both back from
    // the buffer.
    Put32(b + kDcAppType, appType);
    b[kDcSlot] = slot;
    const uint32_t n = std::min<uint32_t>(d->count, kMaxAppRegs);
    Put32(b + kDcCount, n);
    for (uint32_t i = 0; i < n; ++i)
        FromRecord(Entry(b, i), &d->records[i * kDefRecSize], slot);
    ExpandReferences(b, n);
}

// Regenerates the entries from position start on and leaves those before it alone. Each group adds
// one count entry, then its templates repeated once for each item counted. With start 10, one
// group of three templates and a count of 2, the list ends at 10 + 1 + 2 * 3 = 17.
void CDataCollector::ExpandReferences(uint8_t* b, uint32_t start)
{
    start = std::min<uint32_t>(start, kMaxAppRegs);
    std::memset(Entry(b, start), 0, (kMaxAppRegs - start) * kRegSize);
    Put32(b + kDcCount, start);
    if (m_refConfigCount == 0)
        return;
    const uint8_t slot = b[kDcSlot];
    const uint32_t appType = Get32(b + kDcAppType);
    uint32_t at = start;
    bool overflow = false;
    // Entries are added only through here, so this is where the limit of 2500 is held. The first
    // entry that does not fit is logged once and sets overflow, which ends the loops; what was
    // added before stays in the list.
    auto append = [&](auto fill) {
        if (at >= kMaxAppRegs) {
            if (!overflow) {
                QX_LOCATION();
                PrintDebugString("Reference Register copy overflow\n");
            }
            overflow = true;
            return;
        }
        fill(Entry(b, at++));
    };
    for (uint32_t k = 0; k < m_refConfigCount && !overflow; ++k) {
        const uint8_t* ref = m_refConfig[k].data();
        if (ref == nullptr || Get32(ref + kRefAppType) != appType)
            continue;
        const uint32_t groups = std::min<uint32_t>(Get32(ref + kRefGroups), kMaxRefGroups);
        if (appType == kHoldingType) {
            // Holding Registers apps use only the first group, for one count entry, and take the
            // rest from the layout built by BuildHoldingLayout. That has to run first: with no
            // layout the list gets nothing after the count entry.
            const uint8_t* g = ref + kRefGroup0;
            append([&](uint8_t* e) {
                MakeEntry(e, static_cast<uint8_t>(Get32(g + kRefGrpType)), slot,
                          static_cast<uint8_t>(Get32(g + kRefGrpArray)), static_cast<uint16_t>(Get32(g + kRefGrpIndex)),
                          kClassCount, 0);
            });
            const HoldingLayout* l = m_holding[slot].get();
            const uint32_t n = l != nullptr ? std::min<uint32_t>(static_cast<uint32_t>(l->entries.size() / kRegSize),
                                                                 kMaxAppRegs - 2)
                                            : 0;
            for (uint32_t i = 0; i < n && !overflow; ++i)
                append([&](uint8_t* e) { std::memcpy(e, &l->entries[i * kRegSize], kRegSize); });
            continue;
        }
        for (uint32_t gi = 0; gi < groups && !overflow; ++gi) {
            const uint8_t* g = ref + kRefGroup0 + gi * kRefGroupSize;
            const uint8_t array = static_cast<uint8_t>(Get32(g + kRefGrpArray));
            const uint16_t index = static_cast<uint16_t>(Get32(g + kRefGrpIndex));
            append([&](uint8_t* e) {
                MakeEntry(e, static_cast<uint8_t>(Get32(g + kRefGrpType)), slot, array, index, kClassCount, gi);
            });
            uint8_t v[kRegValueSize];
            ReadValue(slot, array, index, v);
            const uint32_t c = v[0];
            uint32_t r = c;
            // Gas-lift apps get their templates exactly once whatever the count says, and their
            // index is not shifted below. Shutdown apps are held to 50 repeats and the others to
            // 54.
            if (appType == kGasLiftType)
                r = 1;
            else if (appType == kShutdownType)
                r = std::min<uint32_t>(c, 50);
            else
                r = std::min<uint32_t>(c, 54);
            const uint32_t templates = std::min<uint32_t>(Get32(g + kRefGrpTemplates), kMaxRefTemplates);
            // Repeats normally move the index by 1: a template at index 4 gives 4, 5, 6. For this
            // one count register of the liquid type they move by the number of templates, so three
            // templates at 0, 1, 2 continue with 3, 4, 5.
            const uint32_t step = appType == kLiquidType && array == 30 && index == 9 ? templates : 1;
            for (uint32_t i = 0; i < r && !overflow; ++i) {
                for (uint32_t t = 0; t < templates && !overflow; ++t) {
                    const uint8_t* tp = g + kRefGrpEntries + t * kRegSize;
                    append([&](uint8_t* e) {
                        std::memcpy(e, tp, kRegSize);
                        e[kRegApp] = slot;
                        Put32(e + kRegNumber, gi);
                        Put32(e + kRegClass, kClassStruct);
                        e[kRegChanged] = 0;
                        if (appType != kGasLiftType)
                            Put16(e + kRegIndex, static_cast<uint16_t>(Get16(tp + kRegIndex) + i * step));
                    });
                }
            }
        }
    }
    Put32(b + kDcCount, at);
}

// ---- Holding Registers layouts ----------------------------------------------------------------

void CDataCollector::ReadHoldingShape(uint8_t slot, HoldingLayout& l) const
{
    // Register 255.255 gives the number of arrays, held to 54. That also keeps the array numbers
    // derived in BuildHoldingLayout within a byte: the highest are 53 + 50 = 103 and 53 + 100 =
    // 153.
    l.arrays = std::min<uint32_t>(ReadU32(slot, 255, 255), 54);
    for (uint32_t i = 0; i < l.arrays; ++i) {
        l.size[i] = ReadU32(slot, 255, static_cast<uint16_t>(i));
        l.code[i] = static_cast<uint8_t>(ReadU32(slot, 253, static_cast<uint16_t>(i)));
        l.flags[i] = static_cast<uint8_t>(ReadU32(slot, 254, static_cast<uint16_t>(i)));
    }
}

void CDataCollector::BuildHoldingLayout(uint8_t slot, bool rebuild)
{
    if (slot >= kSlots)
        return;
    if (m_holding[slot] != nullptr && !rebuild)
        return;
    auto l = std::make_unique<HoldingLayout>();
    ReadHoldingShape(slot, *l);
    l->entries.reserve(kMaxAppRegs * kRegSize);
    uint32_t n = 0;
    auto add = [&](uint8_t type, uint8_t array, uint16_t index, uint32_t cls) {
        if (n >= kMaxAppRegs)
            return;
        l->entries.resize((n + 1) * kRegSize);
        MakeEntry(&l->entries[n * kRegSize], type, slot, array, index, cls, 0);
        ++n;
    };
    for (uint32_t i = 0; i < l->arrays; ++i) {
        const uint16_t ix = static_cast<uint16_t>(i);
        add(4, 255, ix, kClassStruct);
        add(2, 253, ix, kClassStruct);
        add(2, 254, ix, kClassStruct);
        add(8, 252, ix, kClassStruct);
        add(2, 254, ix, kClassStruct);
    }
    // Each element gets a type 8 entry in array i + 100 and its value in array i, plus a type 10
    // entry in array i + 50 when the low two flag bits are both set. An array of size 2 with flags
    // 3 adds 2 * 3 = 6 entries.
    for (uint32_t i = 0; i < l->arrays && n < kMaxAppRegs; ++i) {
        const uint8_t type = HoldingType(l->code[i]);
        const bool source = (l->flags[i] & 7) == 3 || (l->flags[i] & 7) == 7;
        for (uint32_t j = 0; j < l->size[i] && n < kMaxAppRegs; ++j) {
            const uint16_t jx = static_cast<uint16_t>(j);
            add(8, static_cast<uint8_t>(i + 100), jx, kClassHolding);
            add(type, static_cast<uint8_t>(i), jx, kClassHolding);
            if (source)
                add(10, static_cast<uint8_t>(i + 50), jx, kClassHolding);
        }
    }
    m_holding[slot] = std::move(l);
}

// Compares the live shape with the one the layout was built from. Without a stored layout there is
// nothing to compare, so the answer is false.
bool CDataCollector::HoldingLayoutChanged(uint8_t slot)
{
    if (slot >= kSlots || m_holding[slot] == nullptr)
        return false;
    const HoldingLayout& old = *m_holding[slot];
    HoldingLayout now;
    ReadHoldingShape(slot, now);
    if (now.arrays != old.arrays)
        return true;
    for (uint32_t i = 0; i < now.arrays; ++i) {
        if (now.size[i] != old.size[i] || now.code[i] != old.code[i])
            return true;
        // A flag change counts only when the low three bits move between 0 or 1 and a value with
        // both low bits set, because the latter adds an entry per element. Going from 1 to 3
        // reports a change; going from 0 to 1 does not.
        const bool wasPlain = (old.flags[i] & 7) < 2, isPlain = (now.flags[i] & 7) < 2;
        const bool wasSource = (old.flags[i] & 3) == 3, isSource = (now.flags[i] & 3) == 3;
        if ((wasPlain && isSource) || (wasSource && isPlain))
            return true;
    }
    return false;
}

void CDataCollector::RemoveHoldingLayout(uint8_t slot)
{
    if (slot < kSlots)
        m_holding[slot].reset();
}

// ---- Change detection -------------------------------------------------------------------------

void CDataCollector::DetectChanges(uint8_t* b)
{
    const uint8_t slot = b[kDcSlot];
    // After a shape change the listed addresses may no longer fit the app, so nothing is read
    // until MonitorReferenceCountRegisters has rebuilt the list.
    if (Get32(b + kDcAppType) == kHoldingType && HoldingLayoutChanged(slot))
        return;
    bool any = false;
    const uint32_t n = std::min<uint32_t>(Get32(b + kDcCount), kMaxAppRegs);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = Entry(b, i);
        if (!Passes(b, e) || ValueWidth(e[kRegType]) == 0)
            continue;
        uint8_t v[kRegValueSize];
        ReadValue(e[kRegApp], e[kRegArray], Get16(e + kRegIndex), v);
        // ApplyChange stands first so that it runs for each entry; with any in front,
        // short-circuit evaluation would stop comparing after the first change.
        any = ApplyChange(e, v, false) || any;
    }
    if (any && slot < kSlots) {
        // The mark outlives this pass: CollectApps gathers the marked slots into m_dataList when
        // it answers.
        m_dataMarks[slot][0] = 1;
        m_dataMarks[slot][1] = slot;
    }
}

// Reads without comparing: each carried entry that passes is flagged, also when its value is
// unchanged or the read failed and gave zeros. CollectApps uses it for births and new apps, where
// the full list goes out.
void CDataCollector::ReadAll(uint8_t* b)
{
    const uint8_t slot = b[kDcSlot];
    bool any = false;
    const uint32_t n = std::min<uint32_t>(Get32(b + kDcCount), kMaxAppRegs);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = Entry(b, i);
        if (!Passes(b, e) || !Carried(e[kRegType]))
            continue;
        uint8_t v[kRegValueSize];
        ReadValue(e[kRegApp], e[kRegArray], Get16(e + kRegIndex), v);
        std::memcpy(e + kRegValue, v, ValueWidth(e[kRegType]));
        e[kRegChanged] = 1;
        any = true;
    }
    if (any && slot < kSlots) {
        m_dataMarks[slot][0] = 1;
        m_dataMarks[slot][1] = slot;
    }
}

// A changed entry with trigger 7 flags the entries with member 7. Triggers are gathered before any
// member is flagged, so a member marked here does not set off its own trigger in the same call.
void CDataCollector::PropagateGroups(uint8_t* b)
{
    bool trigger[256] = {};
    bool any = false;
    const uint32_t n = std::min<uint32_t>(Get32(b + kDcCount), kMaxAppRegs);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = Entry(b, i);
        if (e[kRegChanged] != 0 && e[kRegTrigger] != 0) {
            trigger[e[kRegTrigger]] = true;
            any = true;
        }
    }
    if (!any)
        return;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = Entry(b, i);
        if (trigger[e[kRegMember]] && e[kRegMember] != 0)
            e[kRegChanged] = 1;
    }
}

// Rebuilds the generated part of a list when a count or a holding layout has changed, and returns
// true if it did. The whole list is then flagged, because the rebuild may have moved, added or
// removed entries.
bool CDataCollector::MonitorReferenceCountRegisters(uint8_t* b)
{
    const uint32_t appType = Get32(b + kDcAppType);
    const uint8_t slot = b[kDcSlot];
    if (!HasReferenceFor(appType))
        return false;
    const uint32_t n = std::min<uint32_t>(Get32(b + kDcCount), kMaxAppRegs);
    auto markAll = [&] {
        const uint32_t now = std::min<uint32_t>(Get32(b + kDcCount), kMaxAppRegs);
        for (uint32_t i = 0; i < now; ++i)
            Entry(b, i)[kRegChanged] = 1;
    };
    if (appType == kHoldingType) {
        if (!HoldingLayoutChanged(slot))
            return false;
        BuildHoldingLayout(slot, true);
        // From the end of the default records, as a fresh build: a fixed
        // position 1 would list the count entry twice when there are none.
        const DefaultEntry* d = DefaultFor(appType);
        ExpandReferences(b, std::min<uint32_t>(d != nullptr ? d->count : 0, n));
        markAll();
        return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = Entry(b, i);
        if (Get32(e + kRegClass) == kClassCount && e[kRegChanged] != 0) {
            uint32_t first = i;
            // Expansion restarts at the first count entry and not at the changed one, because
            // ExpandReferences writes all the groups. If counts stand at 10 and 17 and the one at
            // 17 changed, both groups are written again from 10.
            for (uint32_t j = 0; j < n; ++j)
                if (Get32(Entry(b, j) + kRegClass) == kClassCount) {
                    first = j;
                    break;
                }
            ExpandReferences(b, first);
            markAll();
            return true;
        }
    }
    return false;
}

void CDataCollector::UpdateApp(uint8_t* b)
{
    PropagateGroups(b);
    DetectChanges(b);
    if (MonitorReferenceCountRegisters(b)) {
        // The rebuilt entries have not been read yet, so a second pass fetches their values before
        // the list is marked complete.
        DetectChanges(b);
        b[kDcComplete] = 1;
    } else {
        b[kDcComplete] = 0;
    }
}

// Packs the changed entries to the front of the reply buffer. At most 2500 can be copied, which is
// what the buffer holds; the flags in the app's own list are not cleared here.
void CDataCollector::CopyChanged(const uint8_t* app, uint8_t* reply)
{
    Put32(reply + kDcAppType, Get32(app + kDcAppType));
    reply[kDcSlot] = app[kDcSlot];
    reply[kDcComplete] = app[kDcComplete];
    uint32_t copied = 0;
    const uint32_t n = std::min<uint32_t>(Get32(app + kDcCount), kMaxAppRegs);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = Entry(app, i);
        if (e[kRegChanged] != 0 && Carried(e[kRegType]))
            std::memcpy(Entry(reply, copied++), e, kRegSize);
    }
    Put32(reply + kDcCount, copied);
}

// ---- One answer or one idle second ------------------------------------------------------------

void CDataCollector::CollectSystemRegisters(Mode mode, uint32_t code)
{
    uint8_t* r = Reply();
    uint8_t* out = r + kRepSysData;
    const uint32_t n = std::min<uint32_t>(Get32(m_sysList.data() + kSysCount), kMaxSysRegs);
    uint32_t copied = Get32(out + kSysCount);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = m_sysList.data() + kSysEntries + i * kRegSize;
        const bool carried = CarriedBySystem(e[kRegType]);
        if (mode == Mode::Answer && code == kBirthRequest) {
            if (!carried)
                continue;
            uint8_t v[kRegValueSize];
            ReadValue(0, e[kRegArray], Get16(e + kRegIndex), v);
            std::memcpy(e + kRegValue, v, ValueWidth(e[kRegType]));
            std::memcpy(out + kSysEntries + copied++ * kRegSize, e, kRegSize);
            continue;
        }
        if (ValueWidth(e[kRegType]) != 0) {
            uint8_t v[kRegValueSize];
            ReadValue(0, e[kRegArray], Get16(e + kRegIndex), v);
            ApplyChange(e, v, true);
        }
        if (mode == Mode::Answer) {
            if (e[kRegChanged] != 0 && carried && copied < kMaxSysRegs)
                std::memcpy(out + kSysEntries + copied++ * kRegSize, e, kRegSize);
            // Cleared on each such answer, whether or not the entry was copied. In Monitor passes
            // the flag stays, so a value seen going from 5 to 6 and back to 5 between answers is
            // still sent.
            e[kRegChanged] = 0;
        }
    }
    if (mode == Mode::Answer) {
        Put32(out + kSysCount, copied);
        if (code == kBirthRequest)
            out[kSysComplete] = 1;
        else
            m_sysList[kSysComplete] = 0;
    }
    if (Get32(out + kSysCount) != 0)
        Put16(r + kRepContents, Get16(r + kRepContents) | kContentsSystem);
}

void CDataCollector::CollectApps(Mode mode, uint32_t code)
{
    bool edited = false;
    for (uint32_t s = 0; s < kSlots; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        if (!SlotPresent(slot))
            continue;
        const uint32_t type = SlotType(slot);
        // Names and texts of every collected app are watched, listed or not.
        if (type != kAlarmSystemType && CheckEdits(slot))
            edited = true;
        if (DefaultFor(type) == nullptr)
            continue;
        if (type == kHoldingType)
            BuildHoldingLayout(slot, false);
        if (!Enabled(slot, type))
            continue;
        uint8_t* b = m_dcAppData[slot].get();
        if (b == nullptr) {
            QX_LOCATION();
            PrintDebugString("dcAppData[%d] app buffer of type qxRegs not allocated and is NULL\n", slot);
            continue;
        }
        if (mode == Mode::Monitor) {
            // A new app's list is built only by the next answer, so until then there is nothing
            // current to compare.
            if (m_newApp[slot] == 0)
                DetectChanges(b);
            continue;
        }
        // New apps and births get a list built from scratch with its values read; the others go
        // through UpdateApp, which looks for changes. A new app met during a data request still
        // gets its full list, under the data answer code.
        if (m_newApp[slot] != 0 || code == kBirthRequest) {
            BuildAppBuffer(slot, type);
            ReadAll(b);
            b[kDcComplete] = 1;
            if (m_newApp[slot] != 0 && code != kBirthRequest)
                Put32(Reply() + kRepCode, kDataAnswer);
            m_newApp[slot] = 0;
        } else {
            UpdateApp(b);
        }
    }
    if (mode == Mode::Answer) {
        m_dataApps = 0;
        for (uint32_t s = 0; s < kSlots; ++s)
            if (m_dataMarks[s][0] != 0)
                m_dataList[m_dataApps++] = static_cast<uint8_t>(s);
    }
    if (edited && SavePersistence(true, false) != 0) {
        QX_LOCATION();
        PrintDebugString("Error in saving TSQ persistence files tsqAppDataObjIds.dat and tsqAppDataDefUUIDs.dat\n");
    }
}

void CDataCollector::CollectAndAnswer(Mode mode, uint32_t code)
{
    uint8_t* r = Reply();
    // Cleared first because CollectSystemRegisters adds its bit to whatever stands here.
    Put16(r + kRepContents, 0);
    resetTrendDefs = 0;
    resetAlarmDefs = 0;
    uint32_t appCode = code;
    if (code == kBirthRequest) {
        if (m_systemListReady == 0)
            BuildSystemList();
        if (m_birthAsData == 0) {
            PrintDebugString("Data Collector: Reset Trend Def Structure\n");
            PrintDebugString("Data Collector: Reset Alarm Def Structure\n");
            resetTrendDefs = 1;
            resetAlarmDefs = 1;
        }
        CollectSystemRegisters(mode, kBirthRequest);
        // With m_birthAsData at 1 an answer still carries the System registers in full, but the
        // apps are handled as a plain data request and the definitions are not reset.
        appCode = m_birthAsData == 1 ? kDataRequest : kBirthRequest;
    } else if (code == kForcedBirth) {
        PrintDebugString("Data Collector: Forced Birth Request form Payload Generator\n");
        resetTrendDefs = 1;
        resetAlarmDefs = 1;
        CollectSystemRegisters(mode, kBirthRequest);
        appCode = kBirthRequest;
    } else {
        CollectSystemRegisters(mode, code);
    }
    CollectApps(mode, appCode);
    ApplyDefinitionResets();
    UpdatePendingChanges();
    if (mode == Mode::Answer) {
        if (m_changesPending != 0)
            CompactChanges();
        SendInParts();
    }
}

// ---- Orders of the payload generator ----------------------------------------------------------

void CDataCollector::ApplySelectionUpdate(const uint8_t* msg)
{
    const uint16_t flags = Get16(msg + kCfgFlags);
    if ((flags & 1) != 0) {
        for (uint32_t i = 0; i < kEnableTypes; ++i) {
            const uint8_t* next = msg + kCfgTypeTable + i * 8;
            // The old table must be compared before the copy below replaces it. A row going from
            // off to on marks each present app of that type as new, so the next answer that
            // collects it builds and reads its list in full; going off only changes the table.
            const bool wasOff = m_regConfig[kRegCfgTypes + i * 8 + 4] == 0;
            if (wasOff && next[4] != 0) {
                for (uint32_t s = 0; s < kSlots; ++s)
                    if (SlotPresent(static_cast<uint8_t>(s)) && SlotType(static_cast<uint8_t>(s)) == Get32(next))
                        m_newApp[s] = 1;
            }
        }
        std::memcpy(&m_regConfig[kRegCfgTypes], msg + kCfgTypeTable, kEnableTypes * 8);
    }
    if ((flags & 2) != 0) {
        for (uint32_t s = 0; s < kSlots; ++s)
            if (SlotPresent(static_cast<uint8_t>(s)) && m_regConfig[kRegCfgSlots + s] == 0 &&
                msg[kCfgSlotEnables + s] == 1)
                m_newApp[s] = 1;
        std::memcpy(&m_regConfig[kRegCfgSlots], msg + kCfgSlotEnables, kSlots);
    }
    if ((flags & 4) != 0) {
        // There are masks for slots 0 to 254 only.
        const uint8_t slot = msg[kCfgMaskSlot];
        if (SlotPresent(slot) && SlotType(slot) != kAlarmSystemType) {
            std::memcpy(&m_regConfig[kRegCfgMasks + slot * kMaxAppRegs], msg + kCfgMask, kMaxAppRegs);
            // A new mask can let in registers that were not read before, so the app is treated as
            // new and read in full.
            m_newApp[slot] = 1;
        } else {
            QX_LOCATION();
            PrintDebugString("For Register Config update, app does not exist in app table, deleted from Dalvo\n");
        }
    }
}

void CDataCollector::WriteRegisters(const uint8_t* msg)
{
    const uint32_t n = std::min<uint32_t>(Get32(msg + kCfgWriteCount), kMaxAppRegs);
    // The peer's writes get a host's rules: with the security file on, the
    // rights of the collector's user (none named: nothing is written).
    const bool secured = CSecurity::IsSecurityFileValid();
    CsysApp* sys = GetSysApp();
    const std::string user = secured && sys != nullptr ? sys->GetCollectorUser() : std::string();
    uint32_t refused = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = msg + kCfgWrites + i * kRegSize;
        const uint8_t type = e[kRegType];
        // Types 10, 17 and 18 have a width for reading but are not written, so they are turned
        // away like unknown types.
        const uint32_t width = type == 10 || type == 17 || type == 18 ? 0 : ValueWidth(type);
        if (width == 0) {
            QX_LOCATION();
            PrintDebugString("Invalid data type for a write register");
            continue;
        }
        const Register r{e[kRegApp], e[kRegArray], Get16(e + kRegIndex)};
        if (!CollectorMayWrite(r, secured, user)) {
            // Only the first refusal is printed; the total goes to the log in one call after the
            // loop, so a long refused message does not flood it.
            if (refused++ == 0)
                PrintDebugString("Data collector: register write refused - %u.%u.%u", r.app, r.array, r.index);
            continue;
        }
        // A host's checks as well (no Pointer register, whatever type the
        // message claims).
        if (AppRegisterSet(r.app, r.array, r.index, e + kRegValue, width, RegOrigin::Host) > 0) {
            char line[160];
            std::snprintf(line, sizeof line, "%.32s(%s): Register Write - %u.%u.%u", user.c_str(), kCollectorPeer,
                          r.app, r.array, r.index);
            CSecurity::LogToFirstLog(line);
        }
    }
    if (refused != 0)
        CSecurity::LogRepeated(user, kCollectorPeer, "Register Write Refused", refused);
}

bool CDataCollector::CollectorMayWrite(const Register& r, bool secured, const std::string& user)
{
    // Never the System app (the security codes and settings, shutdown,
    // restart, the clock, services) nor a port's security mode.
    if (r.app == 0 || IsSecuritySettingRegister(r, GetAppType(r.app)))
        return false;
    return !secured || CSecurity::CheckUserRegisterAccess(user, r, kSecurityWrite);
}
