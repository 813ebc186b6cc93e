// The old-generation alias tables of the own protocol: hosts written for
// the older product address registers in its numbering (old app number,
// array, index); with aliases on, the protocol translates such an address
// before it reads or writes.
//
// - The app map gives the current app of each old app number (65535: not
//   mapped). A value past the app table's slots counts as not mapped.
// - Rows, grouped by the current app's type, give the current array and
//   index of an old array and index (old index 61000: any index, kept) and
//   the register type the host sees.
// - Type texts (one per app type) and the flash and hardware part-number
//   texts answer the old System app's arrays.
//
// The tables are stored as text in "K5K6.cfg" (\Shared, or the app
// directory); docs/old-addresses.md describes the file and the registers.
// A CqxAliasTables has its own lock: the protocol thread translates while
// other threads write the table registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qxCommon/RegisterTypes.h"

#pragma pack(push, 1)
struct AliasRow {
    uint8_t appType;    // current app type
    uint8_t curArray;
    uint16_t curIndex;
    uint8_t oldArray;
    uint8_t zero5;
    uint16_t oldIndex;  // kAliasAnyIndex: any index
    uint8_t regType;    // register type code the host sees
    uint8_t zero9;
};
struct AliasTypeText {
    char text[68];  // 64 characters and NUL used
    uint32_t firstRow;  // index of the type's first row, kAliasNoRow for none
};
#pragma pack(pop)
static_assert(sizeof(AliasRow) == 10);
static_assert(offsetof(AliasRow, oldIndex) == 6);
static_assert(offsetof(AliasRow, regType) == 8);
static_assert(sizeof(AliasTypeText) == 72);

constexpr uint16_t kAliasUnmapped = 65535;
constexpr uint16_t kAliasAnyIndex = 61000;
constexpr uint32_t kAliasNoRow = 0xFFFFFFFFu;
constexpr uint32_t kAliasTypeCount = 256;
constexpr uint32_t kAliasTextMax = 64;
// Old app numbers are one byte: a larger map could never be used.
constexpr uint32_t kAliasMapMax = 256;
// Rows are addressed by a 16-bit index.
constexpr uint32_t kAliasRowMax = 65535;
// A file larger than this is not read.
constexpr int64_t kAliasFileMax = 4 * 1024 * 1024;
constexpr const char* kAliasFileName = "K5K6.cfg";
constexpr const char* kSharedDir = "\\Shared";

// Protocol registers of the tables (array 8 indexes).
constexpr uint16_t kAliasRegRescan = 9993;
constexpr uint16_t kAliasRegHide = 9994;
constexpr uint16_t kAliasRegTypes = 9995;
constexpr uint16_t kAliasRegTrace = 9996;
constexpr uint16_t kAliasRegRows = 9997;
constexpr uint16_t kAliasRegMapSize = 9998;
constexpr uint16_t kAliasRegOn = 9999;
constexpr uint16_t kAliasRegFlash = 9998;     // array 15
constexpr uint16_t kAliasRegHardware = 9999;  // array 15

// The outcome of a translation.
struct AliasTranslation {
    Register reg{};     // the current address (the old one when nothing applies)
    int type = -1;      // register type the host sees (-1: the array's own)
    bool mapped = false;  // the old app has a current app
    bool row = false;     // a row applied
};

class CqxAliasTables {
public:
    CqxAliasTables();

    // ---- Tables ----
    // Map size 24, 375 rows, the part-number and type texts (changed set).
    void BuildDefaults();
    // Tables from the text of a K5K6 file (see ReadAliasFile); false when
    // the text has no row lines and rebuild is asked.
    bool ParseText(const char* text, size_t length, bool rebuild);
    // The file's text of the tables.
    std::string FormatText() const;

    // ---- Translation ----
    // flags: the protocol's alias flags (bit 0 on). current app types come
    // from the app table.
    AliasTranslation Translate(const Register& old, uint8_t flags) const;
    // The current app of an old app number, or -1 (unmapped, past the map,
    // or past the app table's slots).
    int MappedApp(uint32_t oldApp) const;
    uint32_t MapSize() const;
    uint32_t RowCount() const;
    AliasRow Row(uint32_t i) const;
    std::string TypeText(uint32_t type) const;
    std::string FlashText() const;
    std::string HardwareText() const;

    // ---- Registers 8.x - 15.x ----
    // What the register operations do to the tables; the flags are the
    // protocol's (8.9994, 8.9999 change them). Actions the protocol takes
    // afterwards come back in *action.
    enum Action : uint32_t {
        kNone = 0,
        kWriteFile = 1,    // write the file before the change
        kRescan = 2,       // scan the alias files afterwards
        kPrepare = 4,      // prepare \Shared (force), then rescan
    };
    int Get(uint8_t array, uint16_t index, uint8_t flags, void* out, uint32_t capacity) const;
    int Set(uint8_t array, uint16_t index, const void* in, uint32_t length, uint8_t* flags, uint32_t* action);

    // ---- State ----
    bool Changed() const;
    void SetChanged(bool changed);
    bool TakeRescanRequest();
    void RequestRescan();
    uint16_t TraceCapacity() const;

private:
    void ResetTypeTexts();
    void NewMap(uint32_t size);
    void NewRows(uint32_t count);

    mutable std::mutex m_lock;
    std::vector<uint16_t> m_map;
    std::vector<AliasRow> m_rows;
    std::vector<AliasTypeText> m_types;
    char m_flash[65] = {};
    char m_hardware[65] = {};
    bool m_changed = false;
    bool m_rescan = false;
    uint16_t m_trace = 0;
};

// The register size of a type as old hosts see it: {1, 1, 1, 2, 2, 4, 4,
// 4, 65, 0, 4, 4, 4, 4, 1, 1} for types 0-15, 0 for others.
int AliasTypeSize(int type);
