// Selectable-units layer of the app chain (CqxBaseApp <- cSuBaseApp <-
// CqxApp): every app carries a unit table, empty unless the app has
// selectable units. An app with selectable units keeps one UnitRecord per
// unit-bearing quantity (which group of the units table, which unit, which
// modifiers), stores them as a unit set in its directory and converts its
// values between record units through the units engine (cnvrtApp/Cnvrt.h).
//
// Unit set ".usf" ("Default.usf"), little-endian:
//   0  'x', 0, 0, 'G', 0
//   5  set name (32, NUL-padded; "Box Default")
//   37 1 (written by this program)
//   38 software part-number text "2102800-005" (12, NUL-padded)
//   50 unit-set part-number text "2102801-000" (12, NUL-padded)
//   62 0, 63 0 0, 65 record size 7, 66 0
//   67 record count (u16, 128), 69 CRC-16/ARC (start 0) of the records
//   71 128 x UnitRecord                                   = 967 bytes
// A set is taken only whole: count 128, size 7, this program's unit-set
// part number, every record byte there and the CRC right; then each record
// whose index or group is not the default's, or whose unit or modifiers are
// not in the units table, gets the default record. Anything else installs
// the defaults and writes them as "Default.usf".
//
// Unit-table block (a whole table read or written by another app or a
// host, register 26.0): a 24-byte UnitBlockHeader and the records (7
// bytes, or 5 without the spare bytes when a received block says so).
//
// Files in "\Suconvert": "SuTemp.txt" (the first 70 records as lines
// "GRP=%u,%u,%u,%x\r\n": index, group, unit, modifier word in hex) and
// "SUSETUP%d.CFG" (an import in the same form; lines
// "GRP=rec?group?unit?hexmods" with any single separator characters).
//
// Every change of a record (register write, block, import) must keep the
// record's default index and group and name a unit and modifiers of the
// units table, else it is refused whole; a change that changes nothing
// saves the set but never resets the app's data.
#pragma once

#include <cstdint>

#include "qxBaseApp/qxBaseApp.h"

#pragma pack(push, 1)
struct UnitRecord {
    uint8_t index;  // the record's own number
    uint8_t group;  // group of the units table
    uint8_t unit;   // unit code within the group
    uint16_t mods;  // modifier word (cnvrtApp/Cnvrt.h)
    uint8_t spare[2];
};
// Header of a unit set file.
struct UnitSetHeader {
    uint8_t tag;  // 'x'
    uint8_t zero1[2];
    uint8_t tag2;  // 'G'
    uint8_t zero4;
    char setName[32];
    uint8_t written;  // 1
    char softwarePart[12];
    char unitSetPart[12];
    uint8_t byte62;
    uint8_t zero63[2];
    uint8_t recordSize;  // 7
    uint8_t zero66;
    uint16_t count;
    uint16_t crc;
};
// Header of a unit-table block.
struct UnitBlockHeader {
    uint8_t headerLength;  // 24
    uint8_t zero1[3];
    uint16_t version;      // 1
    uint16_t announced;    // records of the whole table
    uint16_t count;        // records in this block
    uint8_t zero10[6];
    uint16_t tableRevision;  // revision word of the units table
    uint8_t six;             // 6
    uint8_t zero19;
    uint8_t recordSize;      // 7 (a received block may say 5)
    uint8_t zero21[3];
};
#pragma pack(pop)
static_assert(sizeof(UnitRecord) == 7);
static_assert(sizeof(UnitSetHeader) == 71);
static_assert(sizeof(UnitBlockHeader) == 24);

inline constexpr uint16_t kUnitRecordCount = 128;
inline constexpr uint32_t kUnitSetFileSize = sizeof(UnitSetHeader) + kUnitRecordCount * sizeof(UnitRecord);
static_assert(kUnitSetFileSize == 967);
inline constexpr uint32_t kUnitBlockSize = sizeof(UnitBlockHeader) + kUnitRecordCount * sizeof(UnitRecord);
inline constexpr const char* kDefaultUnitSet = "Default.usf";
inline constexpr const char* kDefaultUnitSetName = "Box Default";
inline constexpr const char* kSuconvertDir = "\\Suconvert";
// The record whose unit-code write sets the app's unit mode instead.
inline constexpr uint16_t kUnitModeRecord = 72;
// Records of the dump "SuTemp.txt".
inline constexpr uint16_t kUnitDumpRecords = 70;
// Largest import file read.
inline constexpr uint32_t kUnitSetupMaxBytes = 65536;

// Register arrays of the unit table (the selectable-units apps serve them
// through UnitRegister*).
inline constexpr uint8_t kUnitTextArray = 11;
inline constexpr uint8_t kUnitTextRegArray = 12;
inline constexpr uint8_t kUnitCodeArray = 16;
inline constexpr uint8_t kUnitPrefixFlagArray = 17;
inline constexpr uint8_t kUnitPrefixArray = 18;
inline constexpr uint8_t kUnitPulseFirstArray = 19;
inline constexpr uint8_t kUnitPulseFlagArray = 20;
inline constexpr uint8_t kUnitTimeFlagArray = 21;
inline constexpr uint8_t kUnitTimeArray = 22;
inline constexpr uint8_t kUnitCommandArray = 23;
inline constexpr uint8_t kUnitBlockArray = 26;

// The 128 records used when neither the unit set nor the app's
// GetDefaultUnitTable gives them.
const UnitRecord* BuiltInUnitTable();

// Temperatures (units 0 deg C, 1 deg F, 2 deg R, 3 K).
float FahrenheitToTempUnit(uint8_t unit, float degF);
// 1.0 in unit from of group 2 expressed in unit to (1.0 when equal).
float PressureUnitFactor(uint8_t from, uint8_t to);

class cSuBaseApp : public CqxBaseApp {
public:
    cSuBaseApp(uint8_t appNo, const char* tableText, const char* options, AppRole role = AppRole::Table);
    explicit cSuBaseApp(int runThreads);
    ~cSuBaseApp() override;

    CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* rowText65, char* options65) override;
    // After a restore of the data tree from the cold store, "\Suconvert"
    // from the cold store too.
    bool PrepareDataDirs(const char* coldDir, const char* dataDir) override;
    void StartupComplete() override;
    bool HasSelectableUnits() override;
    void PushInputUnitsFor(uint32_t kind) override;

    // ---- Unit hooks (the base does nothing; GetDefaultUnitTable null) ----
    // After a unit set was read: the previous records (null when none).
    virtual void UnitsLoaded(const UnitRecord* previous);
    virtual void RefreshUnits();
    virtual void SpareUnitHook();
    // After a block changed records: one flag per record.
    virtual int UnitRecordsChanged(const uint8_t* changed);
    // The app's 128 default records, or null.
    virtual const UnitRecord* GetDefaultUnitTable();
    // After the unit code of a record changed.
    virtual void UnitRecordChanged(uint16_t record, const UnitRecord* table);
    virtual void PushInputUnits(int mode, UnitRecord* table);
    virtual void SetUnitMode(uint8_t value);

    // ---- Unit table and files ----
    bool HasUnitTable() const { return m_unitTable != nullptr && m_unitTableLoaded != 0; }
    uint16_t GetUnitRecordCount() const { return m_unitRecordCount; }
    // A copy of record rec; false past the count.
    bool GetUnitRecord(uint16_t rec, UnitRecord* out) const;
    // Reads the unit set file of the app directory: 1 when taken, 0 when the
    // defaults were installed and written as "Default.usf". Loads the units
    // engine first.
    int LoadUnitSet(const char* file, bool notify);
    // Writes the records as "Default.usf"; with reset then ResetData under
    // the app lock.
    void SaveUnitSet(bool reset);
    static void BuildUnitSetHeader(UnitSetHeader* header, const char* setName, uint8_t byte37, uint8_t byte62,
                                   const UnitRecord* records, uint16_t count);
    bool WriteUnitSetFile(const char* file, const UnitSetHeader* header, const UnitRecord* records, uint16_t count);
    // 0 save, 1 save and reset the data, 2 dump to "SuTemp.txt"; 1.
    int UnitTableCommand(uint32_t command);
    bool DumpUnitTable();
    // Imports "\Suconvert\SUSETUP<n>.CFG": the records taken (0 also for a
    // missing file).
    int ImportUnitSetup(uint32_t n);
    // A block of count records (at most the table's, announcing announced):
    // 24 + 7 x count bytes written, the answer; 0 without a table.
    int GetUnitBlock(void* block, uint32_t announced, uint32_t count);
    // A received block of length bytes: 24 + record size x records
    // applied, or 0 (nothing changed) when refused.
    int ApplyUnitBlock(const void* block, uint32_t length);

    // ---- Register accessors (the register index is the record number) ----
    // Texts: the length, written in 65 bytes (empty past the count).
    int GetUnitText(uint16_t rec, char* out65);
    int GetUnitTextRegName(uint16_t rec, char* out65);
    int GetUnitGroup(uint16_t rec, uint8_t* out);
    int GetUnitCode(uint16_t rec, uint8_t* out);
    int GetUnitPrefixFlag(uint16_t rec, uint16_t* out);
    int GetUnitPrefix(uint16_t rec, uint16_t* out);
    int GetUnitPulseFirst(uint16_t rec, uint16_t* out);
    int GetUnitPulseFlag(uint16_t rec, uint16_t* out);
    int GetUnitTimeFlag(uint16_t rec, uint16_t* out);
    int GetUnitTime(uint16_t rec, uint16_t* out);
    // Setters: the size (1 or 2) when taken, 0 when refused (a unit or an
    // entry outside the units table, a record past the count).
    int SetUnitCode(uint16_t rec, const uint8_t* code);
    int SetUnitPrefixFlag(uint16_t rec, const uint16_t* v);
    int SetUnitPrefix(uint16_t rec, const uint16_t* v);
    int SetUnitPulseFirst(uint16_t rec, const uint16_t* v);
    int SetUnitPulseFlag(uint16_t rec, const uint16_t* v);
    int SetUnitTimeFlag(uint16_t rec, const uint16_t* v);
    int SetUnitTime(uint16_t rec, const uint16_t* v);

    // The arrays 11, 12, 16-23 and 26 for an app's register operations
    // (type -1, size 0 and answers 0 for other arrays).
    static bool IsUnitArray(uint8_t array);
    int UnitRegisterType(uint8_t array);
    int UnitRegisterSize(uint8_t array);
    int UnitRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int UnitRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);

    // ---- Conversions (value unchanged when unit and modifiers match; 0 when
    // the engine refuses) ----
    float ConvertUnits(uint8_t group, uint8_t fromUnit, uint16_t fromMods, uint8_t toUnit, uint16_t toMods, float v);
    float ConvertUnitsInt(uint8_t group, uint8_t fromUnit, uint16_t fromMods, uint32_t toUnit, uint32_t toMods,
                          float v);
    float ConvertFromUnit(uint16_t rec, uint8_t toUnit, uint16_t toMods, float v);
    float ConvertUnitToUnit(uint16_t fromRec, uint16_t toRec, float v);
    float ConvertToUnit(uint8_t group, uint8_t fromUnit, uint16_t fromMods, const UnitRecord* to, float v);
    float ConvertToRecord(uint8_t fromUnit, uint16_t fromMods, const UnitRecord* to, float v);
    // v x the temperature factor of the two records' unit codes.
    float ScaleUnitToUnit(uint16_t fromRec, uint16_t toRec, float v);
    // Ideal-gas density P x 28.9625 x G / (Z x 0.0831451 x T) (T in K, P in
    // bar, kg/m3) in the density unit; 0 when Z x T is not positive.
    float GasDensity(uint8_t tempUnit, uint8_t pressUnit, uint8_t densUnit, float t, float p, float g, float z);
    float ConvertWithDensity(uint8_t mode, uint8_t fromUnit, uint8_t toUnit, uint8_t densUnit, float v, float dens);
    // Products through the base units of their groups, into record "to".
    float MulRecord9(uint16_t rec, const UnitRecord* to, float a, float b);
    float MulRecord10(uint16_t rec, const UnitRecord* to, float a, float b);
    float MulRecord10PerTime2(uint16_t rec, const UnitRecord* to, float a, float b);
    float MulRecord9PerTime2(uint16_t rec, const UnitRecord* to, float a, float b);
    float MulRecord8PerTime2(uint16_t rec, uint16_t toRec, float a, float b);
    float MulDensityPerTime2(uint16_t rec, uint16_t toRec, float t, float p, float g, float z, float v);

protected:
    // The default record rec (the app's, else the built-in one).
    UnitRecord DefaultRecord(uint16_t rec);
    // Takes a unit set file: true when installed.
    bool ReadUnitSet(const char* file, bool notify);
    void InstallDefaultTable();
    // True when the record keeps its default index and group and names a
    // unit of the units table.
    bool IsAcceptableRecord(uint16_t rec, const UnitRecord& r);
    // A unit-record line "index?group?code?hexmods" (a host's text) into
    // the table when the record passes IsAcceptableRecord; the caller holds
    // the app lock. True when taken.
    bool TakeUnitLine(const char* line);
    // Sets bits of a record's modifier word; the size when taken.
    int SetModifierBits(uint16_t rec, uint16_t mask, uint16_t bits, int size);
    // The record's value converted from unit 0 (modifiers 0) of its group.
    float FromBase(const UnitRecord* to, uint16_t fromMods, float v);
    float ToBase(uint16_t rec, uint16_t mods, float v);

    uint8_t m_selectableUnits = 0;
    UnitRecord* m_unitTable = nullptr;  // owned (array), null until loaded
    uint16_t m_unitRecordCount = 0;
    uint8_t m_unitTableLoaded = 0;
};
