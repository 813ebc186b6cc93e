// Modbus register map files (".MRM"): each maps a range of Modbus
// addresses onto device registers with one data type. The Modbus slave and
// server resolve every address through the map files of their folder; apps
// that publish their data to Modbus hosts write such files
// (WriteMrmFile). The format is in docs/modbus.md.
//
// File: MrmHeader (10 bytes), then the reference table, one 4-byte register
// address per Modbus value (count of them), or a single one when the
// header's auto-increment byte is non-zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "osal/osal_file.h"
#include "qxCommon/RegisterTypes.h"

#pragma pack(push, 1)
struct MrmHeader {
    uint8_t kind;           // kMrmKind
    uint8_t version;        // 0 or 1
    uint8_t writer;         // not read by the slave (the Enron interface writes 2)
    uint8_t autoIncrement;  // 0 one reference per value; 1 one reference, index + offset; else one for all
    uint8_t dataType;       // MrmDataType
    uint16_t start;         // first Modbus address
    uint16_t count;         // number of Modbus values
    uint8_t tableInMemory;  // 1 read the table once; 0 read references from the file per request
};
#pragma pack(pop)
static_assert(sizeof(MrmHeader) == 10);

constexpr uint8_t kMrmKind = 3;
constexpr uint8_t kMrmVersionMax = 1;

enum MrmDataType : uint8_t {
    MrmU16 = 0,       // unsigned 16-bit values
    MrmU32 = 1,       // unsigned 32-bit values
    MrmFloat = 2,     // floats
    MrmBit = 3,       // byte registers as bits (non-zero = 1)
    MrmRaw = 4,       // raw register bytes
    MrmArchive = 5,   // one register's raw bytes, read only
    MrmRawBits = 6,   // one register's raw bytes; written as bits
};

// Writes a map file whole (a replacing write): the header and refCount
// references (the caller gives count of them, or one with auto-increment).
// False when the path is refused or the write failed.
bool WriteMrmFile(const char* path, const MrmHeader& header, const Register* refs, uint32_t refCount);

// One loaded map file.
class MrmMap {
public:
    MrmMap() = default;
    ~MrmMap() { Close(); }
    MrmMap(const MrmMap&) = delete;
    MrmMap& operator=(const MrmMap&) = delete;

    // Reads the header of dir\name and, with the table flag, the table. The
    // file is closed again. False when it cannot be opened or holds fewer
    // than 10 bytes (the map is then not kept). A map of another kind or a
    // newer version is kept but not usable. appNo names the app in the
    // line logged for a short table.
    bool Load(const std::string& dir, const std::string& name, uint8_t appNo);

    bool Usable() const { return m_usable; }
    const MrmHeader& Header() const { return m_header; }
    const std::string& Name() const { return m_name; }
    uint8_t Type() const { return m_header.dataType; }
    bool TableInMemory() const { return m_tableLoaded; }

    // Opens the file for the references of a map whose table is not in
    // memory (nothing to do otherwise); false when it cannot be opened.
    bool Open();
    void Close();

    // The reference of value offset (offset < count): reference 0 with
    // auto-increment (its index grown by offset when the byte is 1), else
    // reference offset, from memory or the file. False when out of range,
    // unreadable, or when the referenced app and array do not exist.
    bool ReadReference(uint32_t offset, Register* out);
    // The same in two steps: the stored reference of value offset (false
    // when out of range or unreadable), then whether its app and array
    // exist.
    bool StoredReference(uint32_t offset, Register* out);
    static bool ReferenceExists(const Register& r);
    // How many values from offset (offset < count) have references that go
    // on from the reference of offset in its app and array, one index more
    // each: at least 1. Worked out from the file when it is loaded; nothing
    // about the apps is kept, so each request still finds its apps.
    uint32_t RunFrom(uint32_t offset) const;

private:
    bool ReadStored(uint32_t i, Register* out);
    void ResolveRuns();

    MrmHeader m_header{};
    std::string m_name;
    std::string m_path;
    bool m_usable = false;
    bool m_tableLoaded = false;
    std::vector<Register> m_table;
    std::vector<uint32_t> m_runs;  // RunFrom of each value of a table in memory
    OSAL_FILE m_file = OSAL_INVALID_FILE;
};
