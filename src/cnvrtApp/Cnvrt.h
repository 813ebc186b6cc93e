// The units conversion engine: one process-wide units table (CCnvrt, the
// object Cnvrt) that every conversion between engineering units goes
// through.
//
// Units are arranged in numbered groups, one per kind of quantity; each unit
// of a group has a factor to the group's base unit (unit 0): value in base
// unit = value x factor. A request names the group, the source unit with
// its modifier word, the target unit with its modifier word and the value.
// Temperatures (group 3) go by their own factor and offset table, date and
// time (group 17) pass unchanged, and the input and output densities
// (groups 33, 34) also convert API gravity (unit 10) and relative density
// (unit 11).
//
// Modifier word: bit 13 a multiplier prefix, its entry of group 30 in bits
// 8-12; bit 5 a per-time suffix, its entry of group 31 in bits 0-4; bit 6 a
// pulse unit, bit 7 the pulse part written in front.
//
// "\Unit_tab.ini" (data tree), little-endian:
//   0  UnitTableHeader (16): identification twice, group count G (<= 255),
//      element count E
//   16 G x 65  group names, NUL-padded
//   16 + 65 G  E x TABLE_ELEMENT (17), sorted by group, and within a group
//      by unit code, each unit code its position in the group
// The first Load writes the built-in table (38 groups, 221 elements, 6243
// bytes) and loads it, so after a start the file is always that table.
//
// Every element index a request makes is checked against its group: a group
// past the table, a unit past its group, a prefix or time entry past groups
// 30 / 31 and a temperature unit above 3 are refused (answer 1, request
// untouched), as is a division by a zero factor.
//
// The table is written during the first load only (start-up, under a lock)
// and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "cnvrtApp/UnitIdent.h"

#pragma pack(push, 1)
// An element of the units table.
struct TABLE_ELEMENT {
    uint8_t group;
    uint8_t unit;   // its position in the group
    float factor;   // to the group's base unit
    char name[11];  // NUL-padded
};
// Part number and revision of the units table.
struct UnitTableIdent {
    uint32_t partNumber;
    uint16_t revision;
};
struct UnitTableHeader {
    UnitTableIdent ident;
    UnitTableIdent ident2;
    uint16_t groups;
    uint16_t elements;
};
// A conversion or label request (also the value of the conversion registers
// of the Units Conversion app).
struct CnvrtRequest {
    char result[65];  // the converted value as a float at offset 0, or the label
    uint8_t group;
    uint8_t groupPad[3];
    uint8_t fromUnit;
    uint16_t fromMods;
    uint8_t toUnit;
    uint16_t toMods;
    float value;
    uint8_t spare[61];
    uint32_t requester;  // set by requesters, not used here
};
#pragma pack(pop)
static_assert(sizeof(TABLE_ELEMENT) == 17);
static_assert(sizeof(UnitTableIdent) == 6);
static_assert(sizeof(UnitTableHeader) == 16);
static_assert(sizeof(CnvrtRequest) == 144);

// Answer of a conversion that was carried out.
inline constexpr int kCnvrtDone = 144;
// Answer of a request refused (no table, an index outside it).
inline constexpr int kCnvrtRefused = 1;

inline constexpr uint32_t kGroupNameSize = 65;
inline constexpr uint32_t kUnitNameSize = 11;

// Groups with rules of their own.
inline constexpr uint8_t kGroupPressure = 2;
inline constexpr uint8_t kGroupTemperature = 3;
inline constexpr uint8_t kGroupDensity = 6;
inline constexpr uint8_t kGroupHvVolume = 7;
inline constexpr uint8_t kGroupHvMass = 8;
inline constexpr uint8_t kGroupVolume = 10;
inline constexpr uint8_t kGroupDateTime = 17;
inline constexpr uint8_t kGroupPrefix = 30;
inline constexpr uint8_t kGroupTimeSuffix = 31;
inline constexpr uint8_t kGroupInputDensity = 33;
inline constexpr uint8_t kGroupOutputDensity = 34;

// Modifier bits.
inline constexpr uint16_t kModPrefix = 0x2000;
inline constexpr uint16_t kModPulseFirst = 0x0080;
inline constexpr uint16_t kModPulse = 0x0040;
inline constexpr uint16_t kModTime = 0x0020;
inline constexpr uint16_t PrefixEntry(uint16_t mods) { return (mods >> 8) & 31; }
inline constexpr uint16_t TimeEntry(uint16_t mods) { return mods & 31; }

// Sizes of the built-in table and its file.
inline constexpr uint16_t kBuiltInGroups = 38;
inline constexpr uint16_t kBuiltInElements = 221;
inline constexpr uint32_t kUnitTabFileSize =
    sizeof(UnitTableHeader) + kBuiltInGroups * kGroupNameSize + kBuiltInElements * sizeof(TABLE_ELEMENT);
static_assert(kUnitTabFileSize == 6243);

// The table's file in the data tree.
inline constexpr const char* kUnitTabPath = "\\Unit_tab.ini";

// Temperature units of group 3: to = from x factor + offset, at index
// from x 4 + to; factor 1 and offset 0 for an index above 15.
float TempUnitFactor(uint8_t from, uint8_t to);
float TempUnitOffset(uint8_t from, uint8_t to);

class CCnvrt {
public:
    CCnvrt() = default;
    CCnvrt(const CCnvrt&) = delete;
    CCnvrt& operator=(const CCnvrt&) = delete;

    // The first call writes the built-in table to "\Unit_tab.ini" and loads
    // it; later calls do nothing. 1.
    int Load();
    bool IsLoaded() const { return m_tableLoaded; }
    // Creates the file from the built-in table: 0 written, 1 failed.
    int WriteDefaultTable();
    // Checks the file: 0 when usable.
    int ScanTable();
    // Builds the table from the file: 0 loaded; 1 not (the engine is then
    // without a table).
    int LoadTable();

    // 144 converted (the value as a float at result[0]); 1 refused.
    int Convert(CnvrtRequest* r) const;
    // The factor conversion alone (any group by its factors).
    int ConvertFactor(CnvrtRequest* r) const;
    // The label of the request's source unit and modifiers into result: 0;
    // 1 (label empty) when an element lies outside the table.
    int GetUnitText(CnvrtRequest* r) const;
    // Append one name to text (at most 64 characters in all): 0, or 1 when
    // the element lies outside the table.
    int AppendUnitName(char* text65, uint8_t group, uint8_t unit) const;
    int AppendPrefix(char* text65, uint16_t mods) const;
    int AppendTimeSuffix(char* text65, uint16_t mods) const;

    // 17, or 0 at or past the element count.
    int GetElement(uint32_t index, TABLE_ELEMENT* out) const;
    // The name (at most 10 characters, NUL-terminated in 11 bytes): its
    // length, 0 at or past the element count.
    int GetElementName(uint32_t index, char* out11) const;
    // Name of group g read from the file (at most 64 characters): its
    // length; 0 (out empty) past the group count or when unreadable.
    int GetGroupName(uint32_t group, char* out65) const;

    // True when unit (with its modifiers) is one of the loaded table: the
    // unit within its group (temperatures 0-3), the prefix entry within
    // group 30 and the time entry within group 31 (whether or not their
    // flag bits are set).
    bool IsValidUnit(uint8_t group, uint8_t unit, uint16_t mods) const;

    uint16_t GroupCount() const { return m_header.groups; }
    uint16_t ElementCount() const { return m_header.elements; }
    uint32_t GroupSize(uint8_t group) const;
    const UnitTableHeader& Header() const { return m_header; }

    // Test seam: back to the state before the first Load.
    void Unload();

private:
    struct GroupIndex {
        uint32_t count;
        uint32_t first;
    };
    const TABLE_ELEMENT* Element(uint8_t group, uint32_t unit) const;
    bool Factor(uint8_t group, uint32_t unit, double* out) const;
    // v from unit s to unit t of a group by their factors, with the
    // modifiers' prefixes and time suffixes; false when refused.
    bool FactorConvert(uint8_t group, uint8_t s, uint16_t ms, uint8_t t, uint16_t mt, double v, double* out) const;
    bool DensityConvert(uint8_t group, uint8_t s, uint16_t ms, uint8_t t, uint16_t mt, double v, double* out) const;
    bool ModsValid(uint16_t mods, bool always) const;
    void Clear();

    std::mutex m_loadLock;
    bool m_loaded = false;
    bool m_tableLoaded = false;
    UnitTableHeader m_header{};
    std::vector<GroupIndex> m_groups;
    std::vector<TABLE_ELEMENT> m_elements;
};

// The process's units table.
extern CCnvrt Cnvrt;
