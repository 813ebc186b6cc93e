// The registers of one Coriolis transmitter as the liquid interface keeps
// them: which registers exist and of what value type, their values and
// names, and the items that drive polling and writing. Each device has a
// main map (from its kind's range table) and a user map (filled by hosts).
//
// Value types: 0 listed only, 1 and 2 u8, 3 u16, 4 u32, 5 u32 holding an
// f32, 6 f64. docs/coriolis.md describes the blocks WriteValues and
// WriteItems make.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr uint8_t kCorTypeCount = 7;  // types 0..6
constexpr uint32_t kCorNameSize = 65;
constexpr uint32_t kCorEmptySize = 24;  // six empty section headers

// Item flags.
constexpr uint8_t kCorSourceMask = 0x0F;
constexpr uint8_t kCorSourceRegister = 1;  // the value names an app register to read
constexpr uint8_t kCorSourceConstant = 2;  // the value is the constant to write
constexpr uint8_t kCorCarried = 0x10;      // carried into requests
constexpr uint8_t kCorWriteOnce = 0x20;
constexpr uint8_t kCorWriteEvery = 0x40;

// Request flags: low four bits the value type.
constexpr uint8_t kCorReqUserMap = 0x40;
constexpr uint8_t kCorReqWrite = 0x80;

struct CorRange {
    uint16_t first;
    uint16_t last;
    uint8_t type;
};

struct CorMapItem {
    uint8_t device = 0;
    uint8_t type = 0;  // value type, or request flags
    uint16_t reg = 0;
    uint32_t valueLo = 0;
    uint32_t valueHi = 0;
    uint8_t flags = 0;
};

// One pending request of the app's request list.
struct CorRequestItem {
    uint8_t device = 0;
    uint8_t flags = 0;
    uint16_t reg = 0;
    uint32_t value = 0;
};

// Bytes of one value of the type (0 for type 0 and unknown types).
uint32_t CorTypeWidth(uint8_t type);
// Modbus registers one value of the type takes on the wire.
uint32_t CorTypeRegisters(uint8_t type);
// The item order of the item and request lists (not a strict weak order:
// only a stable merge sort may use it).
bool CorItemBefore(uint8_t devA, uint8_t typeA, uint16_t regA, uint8_t devB, uint8_t typeB, uint16_t regB);
// Stable merge sort with that order, then adjacent items with equal device,
// type byte and register reduced to the first.
void CorSortItems(std::vector<CorMapItem>* items);
void CorSortRequests(std::vector<CorRequestItem>* items);

extern const CorRange kCorKind1Ranges[16];
extern const CorRange kCorKind2Ranges[26];

class CorDataRegisterMap {
public:
    CorDataRegisterMap() = default;
    CorDataRegisterMap(const CorRange* table, uint32_t n) { LoadRanges(table, n); }

    // Names are no longer kept; every register of the ranges is added.
    void LoadRanges(const CorRange* table, uint32_t n);
    void Clear();

    // An existing register of another type moves to the new type; an
    // existing entry of the same type keeps its size. value (may be null)
    // gives CorTypeWidth(type) bytes; name may be null.
    void SetRegister(uint16_t reg, uint8_t type, const char* name, const void* value);
    void RemoveRegister(uint8_t device, uint16_t reg);

    uint8_t GetType(uint16_t reg) const;
    // The value slot (CorTypeWidth bytes) or null for type 0 / unknown.
    uint8_t* GetValue(uint16_t reg);
    const uint8_t* GetValue(uint16_t reg) const;
    std::string GetName(uint16_t reg) const;
    bool SetName(uint16_t reg, const char* text);
    // The value slot of the register as type 1..6; a register of another
    // type is added anew with that type (value 0, no name). Null for other types.
    uint8_t* GetTypedValue(uint16_t reg, uint8_t type);

    void AddItem(uint8_t device, uint8_t type, uint16_t reg, uint64_t value, uint8_t flags, const char* name);
    void AddRequestItem(uint8_t device, uint16_t reg, uint8_t flags);
    // mode 0 clears bit 6, 1 sets bit 6, 2 sets bit 5; false without such an item.
    bool SetItemFlags(uint8_t device, uint16_t reg, uint8_t mode);

    uint32_t SerializedSize() const { return kCorEmptySize + m_entryBytes; }
    // Typed sections 1..6 ({u32 size, entries}); a section that does not
    // fit the rest of capacity is a size of 0. The bytes written.
    uint32_t WriteValues(uint8_t* buffer, uint32_t capacity) const;
    // Items {u8 device, u8 type, u16 register, u32 lo, u32 hi, u8 flags,
    // u8 name length, name}; stops before an item that does not fit.
    uint32_t WriteItems(uint8_t* buffer, uint32_t capacity) const;
    // mode 0: a read request per item of the device; mode 1: write requests
    // of the items marked to write. The number of requests added.
    uint32_t CollectRequests(uint8_t app, uint8_t device, std::vector<CorRequestItem>* list, uint8_t mode);

    void ClearItems() { m_items.clear(); }

    bool NamesKept() const { return m_names; }
    const std::vector<uint16_t>& ListedRegisters() const { return m_listed; }
    const std::vector<CorMapItem>& Items() const { return m_items; }
    uint32_t Count(uint8_t type) const;
    // Registers of the type in ascending order.
    std::vector<uint16_t> Registers(uint8_t type) const;

private:
    struct Entry {
        uint8_t value[8] = {};
        uint32_t size = 0;  // serialized bytes, as counted when made
        std::string name;
    };
    uint32_t EntrySize(uint8_t type) const;
    void RemoveEntry(uint16_t reg);
    void EraseItem(uint8_t device, uint16_t reg);

    std::map<uint16_t, uint8_t> m_types;  // registers of types 1..6 and 0 listed
    std::vector<uint16_t> m_listed;       // type 0, ascending, unique
    std::map<uint16_t, Entry> m_tables[kCorTypeCount];  // [1..6]
    std::vector<CorMapItem> m_items;
    bool m_names = true;
    uint32_t m_entryBytes = 0;
};
