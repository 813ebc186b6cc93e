/*
 * Holds typed register values and a list of device items, and turns that list into read and write
 * requests. Values live in one table per type, and m_types tells which table holds a register, so
 * the two must change together, as in SetRegister and RemoveEntry. Items name a register by device
 * and number, but the value tables are shared by the devices. Adding an item or changing its flags
 * sorts the list again. WriteValues and WriteItems put the two parts into a caller's buffer.
 */
#include "commApp/LiquidCorDataApp/CorDataRegisterMap.h"

#include <algorithm>
#include <cstring>

#include "qxBaseApp/RegConvert.h"

// Each row is first register, last register and type. LoadRanges steps by the registers one value
// spans, so {687, 749, 4} gives 687, 689 and so on up to 749, which is 32 values.
const CorRange kCorKind1Ranges[16] = {
    {1, 90, 1},      {100, 120, 0},   {149, 359, 5},   {363, 364, 3},
    {407, 449, 5},   {451, 467, 4},   {571, 582, 1},   {655, 686, 3},
    {687, 749, 4},   {751, 782, 3},   {783, 845, 4},   {847, 847, 6},
    {963, 1001, 5},  {1003, 1354, 1}, {1500, 1547, 2}, {2000, 2095, 1},
};

const CorRange kCorKind2Ranges[26] = {
    {16, 16, 3},    {39, 39, 3},    {40, 40, 3},    {41, 41, 3},    {42, 42, 3},
    {72, 74, 3},    {655, 686, 3},  {313, 313, 3},  {522, 522, 3},  {1133, 1135, 3},
    {127, 127, 4},  {687, 749, 4},
    {141, 141, 5},  {149, 149, 5},  {155, 163, 5},  {189, 201, 5},  {231, 231, 5},
    {279, 279, 5},  {283, 283, 5},  {303, 303, 5},  {407, 413, 5},  {449, 449, 5},
    {503, 519, 5},  {245, 245, 5},  {267, 269, 5},  {451, 451, 5},
};

uint32_t CorTypeWidth(uint8_t type)
{
    static const uint8_t widths[kCorTypeCount] = {0, 1, 1, 2, 4, 4, 8};
    return type < kCorTypeCount ? widths[type] : 0;
}

uint32_t CorTypeRegisters(uint8_t type)
{
    if (type == 6)
        return 4;
    if (type == 4 || type == 5)
        return 2;
    return 1;
}

// Orders by device, then by descending type, then by ascending register within one type. A type
// whose low four bits are zero never goes before a different type: 6 goes before 3, but 0x10 and 3
// answer false both ways. That is not the strict weak order std::sort requires, so sorting goes
// through MergeSort.
bool CorItemBefore(uint8_t devA, uint8_t typeA, uint16_t regA, uint8_t devB, uint8_t typeB, uint16_t regB)
{
    if (devA != devB)
        return devA < devB;
    if (typeA == typeB)
        return regA < regB;
    return (typeA & 0x0F) != 0 && typeA > typeB;
}

namespace {

// Top-down merge sort: takes from the right run only when its head goes
// strictly before the left head, so equal (and unordered) items keep their
// order and every index stays inside its run whatever the order answers.
template <class T, class Before>
void MergeSort(std::vector<T>& v, std::vector<T>& tmp, size_t lo, size_t hi, Before before)
{
    if (hi - lo < 2)
        return;
    const size_t mid = lo + (hi - lo) / 2;
    MergeSort(v, tmp, lo, mid, before);
    MergeSort(v, tmp, mid, hi, before);
    size_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi)
        tmp[k++] = before(v[j], v[i]) ? v[j++] : v[i++];
    while (i < mid)
        tmp[k++] = v[i++];
    while (j < hi)
        tmp[k++] = v[j++];
    std::copy(tmp.begin() + static_cast<std::ptrdiff_t>(lo), tmp.begin() + static_cast<std::ptrdiff_t>(hi),
              v.begin() + static_cast<std::ptrdiff_t>(lo));
}

template <class T, class Before, class Same>
void SortUnique(std::vector<T>* v, Before before, Same same)
{
    std::vector<T> tmp(v->size());
    MergeSort(*v, tmp, 0, v->size(), before);
    // std::unique drops only neighbouring duplicates, so the sort must come first. The sort is
    // stable, so among equal neighbours the one that was earlier in the list stays.
    v->erase(std::unique(v->begin(), v->end(), same), v->end());
}

}  // namespace

void CorSortItems(std::vector<CorMapItem>* items)
{
    SortUnique(
        items,
        [](const CorMapItem& a, const CorMapItem& b) {
            return CorItemBefore(a.device, a.type, a.reg, b.device, b.type, b.reg);
        },
        [](const CorMapItem& a, const CorMapItem& b) {
            return a.device == b.device && a.type == b.type && a.reg == b.reg;
        });
}

// The flags take the place of the type, so requests for one register with different flags both
// stay. The value is not compared, so it cannot keep two requests apart.
void CorSortRequests(std::vector<CorRequestItem>* items)
{
    SortUnique(
        items,
        [](const CorRequestItem& a, const CorRequestItem& b) {
            return CorItemBefore(a.device, a.flags, a.reg, b.device, b.flags, b.reg);
        },
        [](const CorRequestItem& a, const CorRequestItem& b) {
            return a.device == b.device && a.flags == b.flags && a.reg == b.reg;
        });
}

// Serialized size of an entry: two bytes of register number, the value, and a fixed name field
// when names are on. Without names a type 5 entry takes 6 bytes.
uint32_t CorDataRegisterMap::EntrySize(uint8_t type) const
{
    return 2 + CorTypeWidth(type) + (m_names ? kCorNameSize : 0);
}

void CorDataRegisterMap::LoadRanges(const CorRange* table, uint32_t n)
{
    // Must come before the entries are made, because each entry keeps the size computed at its
    // creation.
    m_names = false;
    for (uint32_t r = 0; r < n; ++r) {
        const CorRange& range = table[r];
        if (range.type >= kCorTypeCount || range.last < range.first)
            continue;
        const uint32_t step = CorTypeRegisters(range.type) == 1 ? 1 : CorTypeRegisters(range.type);
        // The counter is 32 bits wide so that a range ending at 65535 ends the loop instead of
        // wrapping to 0.
        for (uint32_t reg = range.first; reg <= range.last; reg += step)
            SetRegister(static_cast<uint16_t>(reg), range.type, nullptr, nullptr);
    }
}

void CorDataRegisterMap::Clear()
{
    m_types.clear();
    m_listed.clear();
    for (auto& t : m_tables)
        t.clear();
    m_items.clear();
    m_entryBytes = 0;
    m_names = true;
}

void CorDataRegisterMap::RemoveEntry(uint16_t reg)
{
    auto it = m_types.find(reg);
    if (it == m_types.end())
        return;
    const uint8_t type = it->second;
    if (type == 0) {
        m_listed.erase(std::remove(m_listed.begin(), m_listed.end(), reg), m_listed.end());
    } else {
        auto e = m_tables[type].find(reg);
        if (e != m_tables[type].end()) {
            // Subtracts the size stored in the entry, not a fresh EntrySize, since m_names may
            // have changed after the entry was made.
            m_entryBytes -= e->second.size;
            m_tables[type].erase(e);
        }
    }
    m_types.erase(it);
}

void CorDataRegisterMap::SetRegister(uint16_t reg, uint8_t type, const char* name, const void* value)
{
    if (type >= kCorTypeCount)
        return;
    auto known = m_types.find(reg);
    // A register lives in one table only, so a new type first removes the old entry along with its
    // value and name.
    if (known != m_types.end() && known->second != type)
        RemoveEntry(reg);
    m_types[reg] = type;
    if (type == 0) {
        auto pos = std::lower_bound(m_listed.begin(), m_listed.end(), reg);
        if (pos == m_listed.end() || *pos != reg)
            m_listed.insert(pos, reg);
        return;
    }
    auto [it, made] = m_tables[type].try_emplace(reg);
    Entry& e = it->second;
    if (made) {
        e.size = EntrySize(type);
        m_entryBytes += e.size;
    }
    // The old value is cleared before the copy, so value must not point into this same entry. A
    // null value leaves zeros, and a null name empties the name.
    std::memset(e.value, 0, sizeof e.value);
    if (value != nullptr)
        std::memcpy(e.value, value, CorTypeWidth(type));
    e.name = name != nullptr ? std::string(name, strnlen(name, kCorNameSize - 1)) : std::string();
}

void CorDataRegisterMap::EraseItem(uint8_t device, uint16_t reg)
{
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(),
                                 [&](const CorMapItem& i) { return i.device == device && i.reg == reg; }),
                  m_items.end());
}

void CorDataRegisterMap::RemoveRegister(uint8_t device, uint16_t reg)
{
    RemoveEntry(reg);
    EraseItem(device, reg);
}

uint8_t CorDataRegisterMap::GetType(uint16_t reg) const
{
    auto it = m_types.find(reg);
    return it == m_types.end() ? 0 : it->second;
}

const uint8_t* CorDataRegisterMap::GetValue(uint16_t reg) const
{
    const uint8_t type = GetType(reg);
    if (type == 0)
        return nullptr;
    auto it = m_tables[type].find(reg);
    return it == m_tables[type].end() ? nullptr : it->second.value;
}

uint8_t* CorDataRegisterMap::GetValue(uint16_t reg)
{
    return const_cast<uint8_t*>(static_cast<const CorDataRegisterMap*>(this)->GetValue(reg));
}

std::string CorDataRegisterMap::GetName(uint16_t reg) const
{
    const uint8_t type = GetType(reg);
    if (type == 0)
        return {};
    auto it = m_tables[type].find(reg);
    return it == m_tables[type].end() ? std::string() : it->second.name;
}

bool CorDataRegisterMap::SetName(uint16_t reg, const char* text)
{
    const uint8_t type = GetType(reg);
    if (type == 0)
        return false;
    auto it = m_tables[type].find(reg);
    if (it == m_tables[type].end())
        return false;
    it->second.name = text != nullptr ? std::string(text, strnlen(text, kCorNameSize - 1)) : std::string();
    return true;
}

// Gives a writable slot of exactly this type. A matching entry keeps its value; a missing one, or
// one of another type, is replaced by a zero value without a name.
uint8_t* CorDataRegisterMap::GetTypedValue(uint16_t reg, uint8_t type)
{
    if (type == 0 || type >= kCorTypeCount)
        return nullptr;
    if (m_types.find(reg) == m_types.end() || GetType(reg) != type)
        SetRegister(reg, type, nullptr, nullptr);
    return GetValue(reg);
}

void CorDataRegisterMap::AddItem(uint8_t device, uint8_t type, uint16_t reg, uint64_t value, uint8_t flags,
                                 const char* name)
{
    // Erases by device and register whatever the type, so an item added again replaces its old
    // self even when its type changed.
    EraseItem(device, reg);
    const uint8_t valueType = type & 0x0F;
    if (valueType < kCorTypeCount) {
        // SetRegister clears the entry, so the current value is saved here and handed back to it.
        // It is kept only when the type is unchanged; otherwise the register starts at zero.
        uint8_t keep[8] = {};
        const uint8_t* current = GetType(reg) == valueType ? GetValue(reg) : nullptr;
        if (current != nullptr)
            std::memcpy(keep, current, CorTypeWidth(valueType));
        SetRegister(reg, valueType, name, keep);
    }
    CorMapItem item;
    item.device = device;
    item.type = type;
    item.reg = reg;
    item.valueLo = static_cast<uint32_t>(value);
    item.valueHi = static_cast<uint32_t>(value >> 32);
    item.flags = flags;
    m_items.push_back(item);
    CorSortItems(&m_items);
}

// The item takes its type from the table, 0 when the register is unknown. If the same device, type
// and register are already listed, the stable sort puts the new item behind the old one and the
// new one is dropped, flags included.
void CorDataRegisterMap::AddRequestItem(uint8_t device, uint16_t reg, uint8_t flags)
{
    CorMapItem item;
    item.device = device;
    item.type = GetType(reg);
    item.reg = reg;
    item.flags = flags;
    m_items.push_back(item);
    CorSortItems(&m_items);
}

bool CorDataRegisterMap::SetItemFlags(uint8_t device, uint16_t reg, uint8_t mode)
{
    auto it = std::find_if(m_items.begin(), m_items.end(),
                           [&](const CorMapItem& i) { return i.device == device && i.reg == reg; });
    if (it == m_items.end() || mode > 2)
        return false;
    CorMapItem item = *it;
    m_items.erase(it);
    if (mode == 0)
        item.flags &= static_cast<uint8_t>(~kCorWriteEvery);
    else if (mode == 1)
        item.flags |= kCorWriteEvery;
    else
        item.flags |= kCorWriteOnce;
    m_items.push_back(item);
    CorSortItems(&m_items);
    return true;
}

uint32_t CorDataRegisterMap::Count(uint8_t type) const
{
    if (type == 0)
        return static_cast<uint32_t>(m_listed.size());
    return type < kCorTypeCount ? static_cast<uint32_t>(m_tables[type].size()) : 0;
}

std::vector<uint16_t> CorDataRegisterMap::Registers(uint8_t type) const
{
    if (type == 0)
        return m_listed;
    std::vector<uint16_t> out;
    if (type < kCorTypeCount)
        for (const auto& [reg, e] : m_tables[type])
            out.push_back(reg);
    return out;
}

namespace {

void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Writes one block per value type: a 4-byte little-endian length that counts itself, then the
// entries. Two type 3 entries without names take 2 + 2 bytes each, so the length is 12; a type
// without entries gives 4.
uint32_t CorDataRegisterMap::WriteValues(uint8_t* buffer, uint32_t capacity) const
{
    uint32_t at = 0;
    for (uint8_t type = 1; type < kCorTypeCount; ++type) {
        uint32_t body = 0;
        for (const auto& [reg, e] : m_tables[type])
            body += e.size;
        if (capacity - at < 4)
            break;
        if (body + 4 > capacity - at) {
            // A block that does not fit is marked by length 0, which a written block never has.
            // The loop goes on, since a later, smaller block may still fit.
            PutU32(buffer + at, 0);
            at += 4;
            continue;
        }
        PutU32(buffer + at, body + 4);
        at += 4;
        for (const auto& [reg, e] : m_tables[type]) {
            buffer[at] = static_cast<uint8_t>(reg);
            buffer[at + 1] = static_cast<uint8_t>(reg >> 8);
            std::memcpy(buffer + at + 2, e.value, CorTypeWidth(type));
            uint32_t n = 2 + CorTypeWidth(type);
            // The stored size tells whether this entry has a name field. The bytes written must
            // add up to the length already put in front of the block.
            if (e.size > n) {  // with a name
                std::memset(buffer + at + n, 0, kCorNameSize);
                std::memcpy(buffer + at + n, e.name.data(), std::min<size_t>(e.name.size(), kCorNameSize - 1));
                n += kCorNameSize;
            }
            at += n;
        }
    }
    return at;
}

uint32_t CorDataRegisterMap::WriteItems(uint8_t* buffer, uint32_t capacity) const
{
    uint32_t at = 0;
    for (const CorMapItem& item : m_items) {
        uint32_t lo = item.valueLo, hi = item.valueHi;
        // An item without a source carries the register's current value, padded with zeros to 8
        // bytes. Other items carry their own stored words, such as a register address or a
        // constant.
        if ((item.flags & kCorSourceMask) == 0) {
            uint8_t v[8] = {};
            if (const uint8_t* cur = GetValue(item.reg))
                std::memcpy(v, cur, CorTypeWidth(GetType(item.reg)));
            std::memcpy(&lo, v, 4);
            std::memcpy(&hi, v + 4, 4);
        }
        const std::string name = GetName(item.reg);
        // The length is stored in one byte, hence the limit of 255. A record is 14 fixed bytes
        // plus the name, and the first one that does not fit ends the output, so no record is cut.
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(name.size(), 255));
        if (14 + len > capacity - at)
            break;
        uint8_t* p = buffer + at;
        p[0] = item.device;
        p[1] = item.type;
        p[2] = static_cast<uint8_t>(item.reg);
        p[3] = static_cast<uint8_t>(item.reg >> 8);
        PutU32(p + 4, lo);
        PutU32(p + 8, hi);
        p[12] = item.flags;
        p[13] = static_cast<uint8_t>(len);
        std::memcpy(p + 14, name.data(), len);
        at += 14 + len;
    }
    return at;
}

// Mode 0 lists each item of the device as it stands. Other modes list only items flagged for
// writing, after bringing their values from the source into the value table. Requests are appended
// to list.
uint32_t CorDataRegisterMap::CollectRequests(uint8_t app, uint8_t device, std::vector<CorRequestItem>* list,
                                             uint8_t mode)
{
    uint32_t added = 0;
    std::vector<CorMapItem> once;
    for (size_t i = 0; i < m_items.size(); ++i) {
        CorMapItem& item = m_items[i];
        if (item.device != device)
            continue;
        const uint8_t type = item.type & 0x0F;
        if (mode == 0) {
            list->push_back({device, item.type, item.reg, 0});
            ++added;
            continue;
        }
        if ((item.flags & (kCorWriteOnce | kCorWriteEvery)) == 0)
            continue;
        // Null for a type that has no value; the request is then still listed, with value 0.
        uint8_t* slot = GetTypedValue(item.reg, type);
        const uint8_t source = item.flags & kCorSourceMask;
        if (slot != nullptr && source == kCorSourceRegister) {
            Register r;
            std::memcpy(&r, &item.valueLo, sizeof r);
            if (r.app == 0)  // an address without its app names one of ours
                r.app = app;
            switch (type) {
            case 1:
            case 2: { const uint8_t v = GetRegU8(&r); std::memcpy(slot, &v, 1); break; }
            case 3: { const int16_t v = GetRegI16(&r); std::memcpy(slot, &v, 2); break; }
            case 4: { const int32_t v = GetRegI32(&r); std::memcpy(slot, &v, 4); break; }
            case 5: { const float v = GetRegFloat(&r); std::memcpy(slot, &v, 4); break; }
            case 6: { const double v = GetRegDouble(&r); std::memcpy(slot, &v, 8); break; }
            default: break;
            }
        } else if (slot != nullptr && source == kCorSourceConstant) {
            uint8_t v[8];
            std::memcpy(v, &item.valueLo, 4);
            std::memcpy(v + 4, &item.valueHi, 4);
            std::memcpy(slot, v, CorTypeWidth(type));
        }
        uint32_t value = 0;
        if (slot != nullptr)
            std::memcpy(&value, slot, std::min<uint32_t>(4, CorTypeWidth(type)));
        list->push_back({device, static_cast<uint8_t>(type | kCorReqWrite | kCorReqUserMap | (item.flags & kCorCarried)),
                         item.reg, value});
        ++added;
        if (item.flags & kCorWriteOnce) {
            CorMapItem copy = item;
            // A single write is used up here: only the source and carried bits stay, so later
            // write passes skip the item until a write flag is set again.
            copy.flags &= kCorSourceMask | kCorCarried;
            m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(i));
            once.push_back(copy);
            // Erasing moved the next item to index i. At i = 0 the unsigned counter wraps around
            // and the loop's ++i brings it back to 0.
            --i;
        }
    }
    // The used items return at the front, so the list may be out of order until the next sort; a
    // mode 0 pass still finds them.
    m_items.insert(m_items.begin(), once.begin(), once.end());
    return added;
}
