// The symbol file of an IEC resource and the variable table built from it.
//
// The file (text, written by the IEC programming tool): a 68-byte header,
// then "[TYPE]" lines "T=name,kind,size,base,..." and "F=name,type,offset,x"
// and "[VARIABLE]" lines "V=name,v1,addr(hex),v3,reg(hex),v5,type,c7,c8,c9,
// size,c11". Arrays and structures are expanded into one 100-byte record per
// scalar element; 28 index maps (two sets of 14, one map per base type) give
// each record its register index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#pragma pack(push, 1)
// Also the variable descriptor the runtime reads in get/set requests.
struct IecVariableRecord {
    char name[68];
    uint32_t address;
    int32_t type;  // while loading a type-table index, then the base type
    int32_t size;
    int32_t value1;
    int32_t value3;
    uint32_t registerNumber;  // 0 = none; low 12 bits ask for an index
    int32_t value5;
    char c8;
    char c11;
    char c9;
    char c7;
};
#pragma pack(pop)
static_assert(sizeof(IecVariableRecord) == 100);
static_assert(offsetof(IecVariableRecord, address) == 68);
static_assert(offsetof(IecVariableRecord, registerNumber) == 88);
static_assert(offsetof(IecVariableRecord, c8) == 96);
static_assert(offsetof(IecVariableRecord, c7) == 99);

constexpr int kIecMapsPerSet = 14;
constexpr int kIecMapCount = 2 * kIecMapsPerSet;
// Variable numbers and map counts are u16.
constexpr size_t kIecMaxVariables = 65535;
// Expansion depth of nested arrays and structures (a type that refers to
// itself would otherwise never end).
constexpr int kIecMaxTypeDepth = 16;
constexpr int kIecMaxDimensions = 10;

// Map of a base type (0..13), -1 when the type has none.
int IecMapOfBaseType(int baseType);
// Value size of the map's registers (strings 65).
int IecMapValueSize(int map);
// The register array of map m of set 0 or 1.
int IecMapArray(int set, int map);
// True for the second set: names that do not begin with a letter, and
// TRUE / FALSE of base type 1.
bool IsConstantName(const IecVariableRecord& r);

// The symbol file's data-tree path from the configured one: "/Flash/"
// dropped; empty gives "IsaGraf/IDS%03x01" of the resource number.
std::string IecSymbolFilePath(const char* configured, int resourceNumber);

class IecVariableTable {
public:
    // Reports (the debug print) carry "IEC-%d: resource %d: ".
    IecVariableTable(int appNo = 0, int resourceNumber = 0) : m_appNo(appNo), m_resource(resourceNumber) { Clear(); }
    void SetIds(int appNo, int resourceNumber)
    {
        m_appNo = appNo;
        m_resource = resourceNumber;
    }

    // Clears and loads a host file. False: cannot open, or refused (the
    // table is then empty; StatusText tells why when there is a text).
    bool LoadFile(const std::string& hostPath);
    // The same from the file's bytes.
    bool LoadText(std::string_view bytes);
    void Clear();

    size_t Count() const { return m_records.size(); }
    // Null out of range.
    const IecVariableRecord* Record(size_t variable) const;
    const std::vector<uint16_t>& Map(int m) const { return m_maps[m]; }
    bool Loaded() const { return m_loaded; }
    // Set by a failure a user must see ("" when none).
    const std::string& StatusText() const { return m_status; }
    const IecVariableRecord* PartNumberRecord() const { return m_partNumber; }
    const IecVariableRecord* NumRegistersRecord() const { return m_numRegisters; }
    // Called when PartNumber or NumRegisters is found.
    void OnSpecialVariable(std::function<void()> f) { m_onSpecial = std::move(f); }

private:
    struct Field {
        std::string name;
        int type = 0;
        int offset = 0;
        int third = 0;
    };
    struct Type {
        int kind = 0, size = 0, base = 0, count = 0, elementType = 0, dims = 0;
        std::vector<std::pair<int, int>> bounds;
        std::vector<Field> fields;
    };

    void ParseLine(const char* line, int& section, std::vector<Type>& types);
    void AddVariable(const std::vector<Type>& types, std::unique_ptr<IecVariableRecord> r, uint32_t* counter,
                     int depth);
    void Append(std::unique_ptr<IecVariableRecord> r);
    void MapNamed(IecVariableRecord* r, uint16_t variable);
    void MapOther(IecVariableRecord* r, uint16_t variable);
    void Report(const char* fmt, ...) const;

    int m_appNo, m_resource;
    std::vector<std::unique_ptr<IecVariableRecord>> m_records;
    std::vector<uint16_t> m_maps[kIecMapCount] = {};
    bool m_loaded = false;
    bool m_overflow = false;
    bool m_abort = false;
    uint64_t m_work = 0;
    std::string m_status;
    const IecVariableRecord* m_partNumber = nullptr;
    const IecVariableRecord* m_numRegisters = nullptr;
    std::function<void()> m_onSpecial;
};
