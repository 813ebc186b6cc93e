/*
 * Keeps an app's table of unit records, stores it with a checksum in a unit set file, offers it
 * through numbered registers and converts values between units. LoadUnitSet fills the table from
 * the file or from defaults, and the register setters, setup import and block writes then change
 * it. Those changes pass IsAcceptableRecord, except the mode record, which goes to SetUnitMode.
 * They are made under the app lock, and SaveUnitSet follows after the local lock scope ends, with
 * a data reset when the change calls for one. Conversions go to the shared Cnvrt engine, which has
 * to be loaded before records can be checked.
 */
#include "qxBaseApp/suBaseApp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cnvrtApp/Cnvrt.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ByteHelpers.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxCommon/UnitConstants.h"

namespace {

// Shorthand for one table row; the last two bytes of the record are zero, so a record built here
// compares equal byte for byte with one built by ImportUnitSetup from the same numbers.
constexpr UnitRecord R(uint8_t index, uint8_t group, uint8_t unit, uint16_t mods = 0)
{
    return UnitRecord{index, group, unit, mods, {0, 0}};
}

// clang-format off
constexpr UnitRecord kBuiltInHead[77] = {
    R(0, 0, 0),   R(1, 1, 1),   R(2, 2, 4),   R(3, 2, 1),   R(4, 2, 4),   R(5, 3, 1),   R(6, 4, 1),
    R(7, 5, 0),   R(8, 6, 0),   R(9, 7, 1),   R(10, 8, 1),  R(11, 9, 2),  R(12, 9, 4),  R(13, 9, 4),
    R(14, 9, 2, 0x0022),  R(15, 9, 4, 0x0023),  R(16, 10, 1, 0x2000), R(17, 10, 1, 0x2400),
    R(18, 10, 1, 0x2400), R(19, 10, 1, 0x2022), R(20, 10, 1, 0x2423), R(21, 23, 1, 0x2000),
    R(22, 23, 1, 0x2400), R(23, 23, 1, 0x2400), R(24, 23, 1, 0x2022), R(25, 23, 1, 0x2423),
    R(26, 11, 1), R(27, 11, 2), R(28, 11, 2), R(29, 11, 2, 0x0022), R(30, 11, 2, 0x0023),
    R(31, 12, 0), R(32, 13, 0), R(33, 23, 1, 0x2022), R(34, 27, 0, 0x2020), R(35, 2, 4),
    R(36, 3, 1),  R(37, 3, 1),  R(38, 17, 1), R(39, 19, 1), R(40, 20, 1), R(41, 18, 0), R(42, 21, 0),
    R(43, 23, 1, 0x2000), R(44, 3, 1), R(45, 18, 2), R(46, 28, 0), R(47, 16, 0), R(48, 6, 8),
    R(49, 24, 1), R(50, 0, 0), R(51, 23, 1, 0x2040), R(52, 23, 1, 0x2040), R(53, 25, 0, 0x2000),
    R(54, 26, 4, 0x4000), R(55, 2, 4), R(56, 2, 1), R(57, 3, 1), R(58, 23, 1, 0x2040),
    R(59, 10, 1, 0x2400), R(60, 9, 4), R(61, 11, 3), R(62, 10, 1, 0x2400), R(63, 10, 1, 0x2400),
    R(64, 32, 1), R(65, 2, 4), R(66, 3, 1), R(67, 32, 1), R(68, 7, 1), R(69, 8, 1), R(70, 33, 0),
    R(71, 34, 0), R(72, 1, 2), R(73, 35, 1, 0x2000), R(74, 36, 0, 0x2000), R(75, 35, 1, 0x2020),
    R(76, 36, 0, 0x2020),
};
// clang-format on

struct BuiltInTable {
    // Full-length default table built at compile time. Rows 0 to 76 come from kBuiltInHead; each
    // later row gets its own number as index, group 0, unit 0 and modifiers 0x8000, so
    // DefaultRecord has an entry for every record number below kUnitRecordCount.
    UnitRecord records[kUnitRecordCount];
    constexpr BuiltInTable() : records{}
    {
        for (uint16_t i = 0; i < kUnitRecordCount; ++i)
            records[i] = i < 77 ? kBuiltInHead[i] : R(static_cast<uint8_t>(i), 0, 0, 0x8000);
    }
};
constexpr BuiltInTable kBuiltIn;

// Unit-set part-number texts.
void PartText(char* out12, uint32_t part, uint16_t revision)
{
    // Seven digits, a dash and three digits make 11 characters, which leaves one NUL in the
    // 12-byte field: part 1234567 revision 5 gives "1234567-005". A longer text is cut to 11
    // characters, so the field stays terminated.
    char text[32];
    std::snprintf(text, sizeof text, "%07u-%03u", static_cast<unsigned>(part), static_cast<unsigned>(revision));
    std::memset(out12, 0, 12);
    std::memcpy(out12, text, std::min<size_t>(std::strlen(text), 11));
}

// "base-revision" in a NUL-padded 12-byte field: the base equals part and
// the revision is a number (no sign).
bool PartTextIs(const char* field12, uint32_t part)
{
    // The base is gathered in 64 bits and compared with the 32-bit part, so a long digit run
    // cannot wrap round to a match. Leading zeros do not matter, and the revision may be any
    // number: "1234567-005" and "1234567-010" both match part 1234567.
    size_t i = 0;
    uint64_t base = 0;
    size_t digits = 0;
    while (i < 12 && std::isdigit(static_cast<unsigned char>(field12[i]))) {
        if (base < 100000000000ull)
            base = base * 10 + static_cast<unsigned>(field12[i] - '0');
        ++i;
        ++digits;
    }
    // A field of 12 digits leaves i at 12, and this test must reject it before field12[i] is read.
    if (digits == 0 || i >= 12 || field12[i] != '-' || base != part)
        return false;
    ++i;
    return i < 12 && std::isdigit(static_cast<unsigned char>(field12[i]));
}

// Joins directory and file name with exactly one backslash added when the directory does not end
// in one. An empty result means that a name is absent, and the unit set reader and writer treat it
// as failure.
std::string AppFile(const char* dir, const char* file)
{
    if (dir == nullptr || file == nullptr || *file == 0)
        return std::string();
    std::string p(dir);
    if (p.empty() || p.back() != '\\')
        p += '\\';
    return p + file;
}

// One number as "%lu" / "%lx" read it (leading white space, an optional
// plus; no minus, whose wrap would depend on the width of long), at least
// one digit; the value saturates. False when there is none.
bool ScanNumber(const char*& p, const char* end, bool hex, uint64_t* out)
{
    // Works on a copy of the position, so p and out stay as they were when no digit is found.
    const char* q = p;
    while (q < end && std::isspace(static_cast<unsigned char>(*q)))
        ++q;
    if (q < end && *q == '+')
        ++q;
    // The "0x" prefix is skipped only when a hex digit follows. For "0x," the scan reads the 0 and
    // stops at the x, as a number with the value 0.
    if (hex && end - q > 2 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(q[2])))
        q += 2;
    uint64_t v = 0;
    const char* first = q;
    while (q < end) {
        const unsigned char c = static_cast<unsigned char>(*q);
        unsigned d = 0;
        if (std::isdigit(c))
            d = c - '0';
        else if (hex && std::isxdigit(c))
            d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            break;
        const uint64_t radix = hex ? 16 : 10;
        // The limit is tested before multiplying, because the product itself could wrap. A
        // saturated value then fails the caller's range checks instead of passing as a small
        // number.
        v = v > (UINT64_MAX - d) / radix ? UINT64_MAX : v * radix + d;
        ++q;
    }
    if (q == first)
        return false;
    p = q;
    *out = v;
    return true;
}

// "GRP=%lu%c%lu%c%lu%c%lx" at p (just after "GRP="): all seven fields.
bool ScanSetupLine(const char* p, const char* end, uint64_t v[4])
{
    // For "14,9,2,22" this yields 14, 9, 2 and 0x22, the last field being hexadecimal. One
    // character is skipped between numbers, and white space is allowed after it but not before it:
    // in "14 ,9" the blank is taken as separator and the comma then fails the scan. Values already
    // read stay in v on failure.
    for (int f = 0; f < 4; ++f) {
        if (f > 0) {
            if (p >= end)
                return false;
            ++p;  // the separator, any character
        }
        if (!ScanNumber(p, end, f == 3, &v[f]))
            return false;
    }
    return true;
}

// Takes the float out of the result bytes with memcpy, which needs no particular alignment of that
// buffer.
float ToFloatValue(const CnvrtRequest& r)
{
    float f = 0;
    std::memcpy(&f, r.result, sizeof f);
    return f;
}

// Common path of the conversions below. Equal unit and modifiers return the value without asking
// the engine. A refused conversion gives 0, which a caller cannot tell from a real zero.
float Convert(uint8_t group, uint8_t fromUnit, uint16_t fromMods, uint8_t toUnit, uint16_t toMods, float v)
{
    if (fromUnit == toUnit && fromMods == toMods)
        return v;
    CnvrtRequest r{};
    r.group = group;
    r.fromUnit = fromUnit;
    r.fromMods = fromMods;
    r.toUnit = toUnit;
    r.toMods = toMods;
    r.value = v;
    return Cnvrt.Convert(&r) == kCnvrtDone ? ToFloatValue(r) : 0.0f;
}

}  // namespace

// Pointer to static storage: callers must not free it, and it stays valid for the life of the
// process.
const UnitRecord* BuiltInUnitTable()
{
    return kBuiltIn.records;
}

// Unit codes are 0 for Celsius, 2 for Rankine and 3 for Kelvin; any other code returns the
// Fahrenheit value unchanged. For unit 0, 212 gives -17.78 + 117.78 = 100.
float FahrenheitToTempUnit(uint8_t unit, float degF)
{
    switch (unit) {
    case 0: return static_cast<float>(-17.77777777777778 + degF * 0.5555555555555556);
    case 2: return degF + kRankineOffsetF;
    case 3: return static_cast<float>((degF + kRankineOffset) * 0.5555555555555556);
    default: return degF;
    }
}

// Converts the value 1, so the result serves as a multiplier between the two units. It is 1 for
// equal units and 0 when the engine refuses the pair, so a caller that divides by it must check
// first.
float PressureUnitFactor(uint8_t from, uint8_t to)
{
    return Convert(kGroupPressure, from, 0, to, 0, 1.0f);
}

// ---- Construction ---------------------------------------------------------------------

cSuBaseApp::cSuBaseApp(uint8_t appNo, const char* tableText, const char* options, AppRole role)
    : CqxBaseApp(appNo, tableText, options, role)
{
    // The units engine is loaded by the first app that uses units (a unit
    // set or the Units Conversion app), never here: the app manager is
    // built before the cold-start check looks for an empty data tree.
}

cSuBaseApp::cSuBaseApp(int runThreads) : CqxBaseApp(runThreads) {}

// The app owns its table; each replacement in this file allocates a new array and deletes the old
// one under the lock.
cSuBaseApp::~cSuBaseApp()
{
    delete[] m_unitTable;
}

// cSuBaseApp::CreateApp, the selectable-units step of the factory, is in
// AppFactory.cpp with the rest of the factory.

bool cSuBaseApp::PrepareDataDirs(const char* coldDir, const char* dataDir)
{
    // The units directory is copied only after the base class reports a restore, and only if its
    // cold counterpart exists. The result is the base class's answer; a failed copy here does not
    // change it.
    const bool restored = CqxBaseApp::PrepareDataDirs(coldDir, dataDir);
    if (!restored)
        return restored;
    NVX_String cold(kSuconvertDir);
    MapColdPath(cold);
    if (!cold.IsEmpty() && DirExists(cold, true)) {
        NVX_String dir(kSuconvertDir);
        DirCreate(dir);
        CopyFromCold(NVX_String(kSuconvertDir), true);
    }
    return restored;
}

void cSuBaseApp::StartupComplete()
{
    CqxBaseApp::StartupComplete();
}

bool cSuBaseApp::HasSelectableUnits()
{
    return m_selectableUnits != 0;
}

// Maps kinds 0, 1 and 2 to the numbers 2, 3 and 5 that PushInputUnits takes. The live table is
// handed over, not a copy, and nothing happens before a table is installed or for another kind.
void cSuBaseApp::PushInputUnitsFor(uint32_t kind)
{
    if (m_unitTable == nullptr)
        return;
    switch (kind) {
    case 0: PushInputUnits(2, m_unitTable); break;
    case 1: PushInputUnits(3, m_unitTable); break;
    case 2: PushInputUnits(5, m_unitTable); break;
    default: break;
    }
}

// Bodies without effect for the calls made around table changes. UnitRecordsChanged and
// UnitRecordChanged are called with the app lock held and before the new set is saved. With
// SetUnitMode doing nothing, a write to the mode record finds no change and saves nothing.
void cSuBaseApp::UnitsLoaded(const UnitRecord*) {}
void cSuBaseApp::RefreshUnits() {}
void cSuBaseApp::SpareUnitHook() {}
int cSuBaseApp::UnitRecordsChanged(const uint8_t*) { return 0; }
// Null makes DefaultRecord use the built-in table. A table returned instead must have
// kUnitRecordCount entries, since DefaultRecord checks the record number against that count alone.
const UnitRecord* cSuBaseApp::GetDefaultUnitTable() { return nullptr; }
void cSuBaseApp::UnitRecordChanged(uint16_t, const UnitRecord*) {}
void cSuBaseApp::PushInputUnits(int, UnitRecord*) {}
void cSuBaseApp::SetUnitMode(uint8_t) {}

// ---- Records ---------------------------------------------------------------------------

UnitRecord cSuBaseApp::DefaultRecord(uint16_t rec)
{
    // A number past the table gives an all-zero record instead of reading beyond the array.
    if (rec >= kUnitRecordCount)
        return UnitRecord{};
    const UnitRecord* table = GetDefaultUnitTable();
    return table != nullptr ? table[rec] : kBuiltIn.records[rec];
}

// Copies one record out and takes no lock itself. The output is written only on success, and the
// accessors below depend on that: a value their caller preset to 0 stays 0 when there is no table
// or no such record.
bool cSuBaseApp::GetUnitRecord(uint16_t rec, UnitRecord* out) const
{
    if (m_unitTable == nullptr || rec >= m_unitRecordCount || out == nullptr)
        return false;
    *out = m_unitTable[rec];
    return true;
}

// The gate for records from files, blocks and register writes. Index and group must equal the
// default's, so the kind of quantity a record stands for is fixed and just its unit and modifiers
// can vary. The engine then decides whether that unit and those modifiers go together in the
// group.
bool cSuBaseApp::IsAcceptableRecord(uint16_t rec, const UnitRecord& r)
{
    const UnitRecord d = DefaultRecord(rec);
    return r.index == d.index && r.group == d.group && Cnvrt.IsValidUnit(r.group, r.unit, r.mods);
}

// Takes one text line such as "14,9,2,22": three decimal numbers and a hexadecimal one, with any
// single character between them. It changes the table in memory only; locking and saving are left
// to the caller.
bool cSuBaseApp::TakeUnitLine(const char* line)
{
    unsigned long index = 0, group = 0, code = 0, mods = 0;
    char s1 = 0, s2 = 0, s3 = 0;
    if (line == nullptr || std::sscanf(line, "%lu%c%lu%c%lu%c%lx", &index, &s1, &group, &s2, &code, &s3, &mods) != 7)
        return false;
    // The ranges are tested on the wide values, because the casts below would cut them: a group of
    // 265 would otherwise become 9.
    if (m_unitTable == nullptr || index >= m_unitRecordCount || group > 0xFF || code > 0xFF || mods > 0xFFFF)
        return false;
    UnitRecord r = m_unitTable[index];
    r.group = static_cast<uint8_t>(group);
    r.unit = static_cast<uint8_t>(code);
    r.mods = static_cast<uint16_t>(mods);
    // The unit table's own rule: the record's index and group, a unit and
    // modifiers of the units table.
    if (!IsAcceptableRecord(static_cast<uint16_t>(index), r))
        return false;
    m_unitTable[index] = r;
    return true;
}

// ---- Unit set files ---------------------------------------------------------------------

void cSuBaseApp::BuildUnitSetHeader(UnitSetHeader* h, const char* setName, uint8_t byte37, uint8_t byte62,
                                    const UnitRecord* records, uint16_t count)
{
    // Clearing first gives zeros in the reserved bytes, which ReadUnitSet checks, and a
    // terminating NUL after a set name that is cut to fit. The checksum covers the records alone,
    // not the header.
    std::memset(h, 0, sizeof *h);
    h->tag = 'x';
    h->tag2 = 'G';
    if (setName != nullptr)
        std::memcpy(h->setName, setName, std::min<size_t>(std::strlen(setName), sizeof h->setName - 1));
    h->written = byte37;
    PartText(h->softwarePart, kUnitSoftwarePartNumber, kUnitSoftwareRevision);
    PartText(h->unitSetPart, kUnitSetPartNumber, kUnitSetRevision);
    h->byte62 = byte62;
    h->recordSize = sizeof(UnitRecord);
    h->count = count;
    h->crc = records != nullptr ? Crc16Arc(reinterpret_cast<const uint8_t*>(records), count * sizeof(UnitRecord)) : 0;
}

// Writes header and records one after the other in the app directory. A count of 0 writes the
// header alone. A short write discards the new file, and the result of closing it is passed on as
// the outcome.
bool cSuBaseApp::WriteUnitSetFile(const char* file, const UnitSetHeader* header, const UnitRecord* records,
                                  uint16_t count)
{
    const std::string path = AppFile(m_appDir, file);
    if (path.empty() || header == nullptr)
        return false;
    // Replaced whole: a crash leaves the old set or the new one.
    OSAL_FILE f = FileCreateReplace(path.c_str(), kFileAttrNormal);
    if (!FileHandleValid(f))
        return false;
    const uint32_t n = count * sizeof(UnitRecord);
    if (FileWrite(f, header, sizeof *header) != sizeof *header || (n != 0 && FileWrite(f, records, n) != n)) {
        FileDiscard(f);
        return false;
    }
    return FileClose(f);
}

// Reads and checks the whole file before the table in use is touched, so a false result leaves the
// app with the table it had. Single bad records do not reject the file; they are replaced by their
// defaults.
bool cSuBaseApp::ReadUnitSet(const char* file, bool notify)
{
    const std::string path = AppFile(m_appDir, file);
    if (path.empty())
        return false;
    OSAL_FILE f = FileOpenRead(path.c_str());
    if (!FileHandleValid(f))
        return false;
    // The buffer has a fixed size, so a longer file is read only up to kUnitSetFileSize. The count
    // of bytes read decides below whether header and records are complete.
    std::vector<uint8_t> bytes(kUnitSetFileSize, 0);
    const uint32_t got = FileRead(f, bytes.data(), kUnitSetFileSize, 0);
    FileClose(f);
    if (got < sizeof(UnitSetHeader))
        return false;
    UnitSetHeader h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.tag != 'x' || h.zero1[0] != 0 || h.tag2 != 'G')
        return false;
    // The whole count, not only its low byte: a set of 384 records is no set.
    if (h.count != kUnitRecordCount || h.zero63[0] != 0 || h.recordSize != sizeof(UnitRecord) ||
        !PartTextIs(h.unitSetPart, kUnitSetPartNumber))
        return false;
    // The count was just found equal to kUnitRecordCount, so n bytes fill the new table exactly.
    const uint32_t n = h.count * sizeof(UnitRecord);
    if (got < sizeof h + n || Crc16Arc(bytes.data() + sizeof h, static_cast<int>(n)) != h.crc)
        return false;

    auto* table = new UnitRecord[kUnitRecordCount];
    std::memcpy(table, bytes.data() + sizeof h, n);
    // Unit and modifiers are kept only where index and group are the
    // default's and the units table has them.
    for (uint16_t i = 0; i < kUnitRecordCount; ++i)
        if (!IsAcceptableRecord(i, table[i]))
            table[i] = DefaultRecord(i);
    // The new table is complete before the lock is taken, and other holders of the lock see either
    // the old one or the new one. Pointer, count and loaded flag must change together.
    AppLockHold lock(this);
    UnitRecord* old = m_unitTable;
    m_unitTable = table;
    m_unitRecordCount = kUnitRecordCount;
    m_unitTableLoaded = 1;
    // UnitsLoaded gets the previous table, for instance to compare the two, so the delete has to
    // come after it. The pointer is null on the first load and must not be kept after the call.
    if (notify)
        UnitsLoaded(old);
    delete[] old;
    return true;
}

// Replaces the table with the defaults and writes them out, so that the next start finds a unit
// set file. UnitsLoaded is not called, and the app's data is not reset.
void cSuBaseApp::InstallDefaultTable()
{
    auto* table = new UnitRecord[kUnitRecordCount];
    for (uint16_t i = 0; i < kUnitRecordCount; ++i)
        table[i] = DefaultRecord(i);
    {
        AppLockHold lock(this);
        delete[] m_unitTable;
        m_unitTable = table;
        m_unitRecordCount = kUnitRecordCount;
        m_unitTableLoaded = 1;
    }
    SaveUnitSet(false);
}

// Returns 1 when the file was used and 0 when the defaults were installed; notify matters only in
// the first case. The defaults are saved as kDefaultUnitSet, whatever file name was asked for.
int cSuBaseApp::LoadUnitSet(const char* file, bool notify)
{
    // Must come before ReadUnitSet, which asks the engine about each record while checking the
    // table.
    Cnvrt.Load();
    if (ReadUnitSet(file, notify))
        return 1;
    InstallDefaultTable();
    return 0;
}

// Copies the records under the lock and writes the file from the copy, so this function's own lock
// is not held during file output. With reset set, ResetData runs afterwards under the lock, even
// if the write failed and was only logged. Without a table neither happens.
void cSuBaseApp::SaveUnitSet(bool reset)
{
    std::vector<UnitRecord> records;
    {
        AppLockHold lock(this);
        if (m_unitTable == nullptr)
            return;
        records.assign(m_unitTable, m_unitTable + m_unitRecordCount);
    }
    UnitSetHeader h{};
    BuildUnitSetHeader(&h, kDefaultUnitSetName, 1, 0, records.data(), static_cast<uint16_t>(records.size()));
    if (!WriteUnitSetFile(kDefaultUnitSet, &h, records.data(), static_cast<uint16_t>(records.size()))) {
        QX_LOCATION();
        PrintDebugString("App %d: unit set %s not written", m_appNo, kDefaultUnitSet);
    }
    if (reset) {
        AppLockHold lock(this);
        ResetData();
    }
}

// Command 0 saves, 1 saves and resets the app's data, 2 writes the text dump. The result is 1 for
// unknown commands and failed saves too, so it does not tell whether anything was done.
int cSuBaseApp::UnitTableCommand(uint32_t command)
{
    switch (command) {
    case 0: SaveUnitSet(false); break;
    case 1: SaveUnitSet(true); break;
    case 2: DumpUnitTable(); break;
    default: break;
    }
    return 1;
}

// Writes records in the "GRP=" form that ImportUnitSetup reads, with modifiers in hexadecimal:
// record 14 at its built-in default becomes "GRP=14,9,2,22". The text is gathered under the lock
// and written after it is released.
bool cSuBaseApp::DumpUnitTable()
{
    std::string text;
    {
        AppLockHold lock(this);
        if (m_unitTable == nullptr)
            return false;
        char line[64];
        for (uint16_t i = 0; i < kUnitDumpRecords && i < m_unitRecordCount; ++i) {
            const UnitRecord& r = m_unitTable[i];
            std::snprintf(line, sizeof line, "GRP=%u,%u,%u,%x\r\n", r.index, r.group, r.unit, r.mods);
            text += line;
        }
    }
    const std::string path = std::string(kSuconvertDir) + "\\SuTemp.txt";
    return FileWriteAtomic(path.c_str(), text.data(), static_cast<uint32_t>(text.size()));
}

// Reads SUSETUP<n>.CFG from the units directory and applies each acceptable "GRP=" entry. The
// result counts accepted entries, including those equal to the stored record, so it can be above 0
// with nothing changed. Bad entries are passed over without undoing the good ones.
int cSuBaseApp::ImportUnitSetup(uint32_t n)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s\\SUSETUP%u.CFG", kSuconvertDir, static_cast<unsigned>(n));
    OSAL_FILE f = FileOpenRead(path);
    if (!FileHandleValid(f))
        return 0;
    const int64_t size = FileGetSize(f);
    // A failed size query counts as an empty file, and a large file is read up to
    // kUnitSetupMaxBytes. The text is then cut to what was really read.
    std::vector<char> text(static_cast<size_t>(size < 0 ? 0 : size > kUnitSetupMaxBytes ? kUnitSetupMaxBytes : size));
    const uint32_t got = text.empty() ? 0 : FileRead(f, text.data(), static_cast<uint32_t>(text.size()), 0);
    FileClose(f);
    text.resize(got);
    // Records cannot be checked without the engine, so the import stops before touching the table.
    if (!Cnvrt.IsLoaded())
        return 0;

    int taken = 0;
    bool changed = false;
    {
        AppLockHold lock(this);
        if (m_unitTable == nullptr)
            return 0;
        // Positions as indexes: an empty file has no data pointer to step from.
        const size_t size = text.size();
        const char* const base = text.data();
        for (size_t p = 0; p + 4 <= size;) {
            const void* g = std::memchr(base + p, 'G', size - p);
            if (g == nullptr)
                break;
            const size_t at = static_cast<size_t>(static_cast<const char*>(g) - base);
            if (at + 4 > size)
                break;
            // The G belonged to other text, so the search goes on at the very next byte and cannot
            // miss an entry that starts there.
            if (std::memcmp(base + at, "GRP=", 4) != 0) {
                p = at + 1;
                continue;
            }
            const char* const end = base + size;
            uint64_t v[4] = {};
            // Numbers are checked before they are narrowed. Record number 65541 would otherwise be
            // cut to 16 bits and change record 5.
            if (ScanSetupLine(base + at + 4, end, v) && v[0] < m_unitRecordCount && v[2] <= 0xFF && v[3] <= 0xFFFF &&
                v[1] <= 0xFF) {
                const uint16_t rec = static_cast<uint16_t>(v[0]);
                const UnitRecord r{static_cast<uint8_t>(rec), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                                   static_cast<uint16_t>(v[3]), {0, 0}};
                // The group of a line must be the record's own.
                if (IsAcceptableRecord(rec, r)) {
                    ++taken;
                    // Compares whole records, including the last two bytes, which are zero in the
                    // new one. Only a real difference sets changed and so leads to a data reset.
                    if (std::memcmp(&m_unitTable[rec], &r, sizeof r) != 0) {
                        m_unitTable[rec] = r;
                        changed = true;
                    }
                }
            }
            // The shortest entry, "GRP=0,0,0,0", has 11 characters, so with one line-end character
            // the next can start 12 bytes on. Rejected entries are stepped over in the same way.
            p = at + 12;
        }
    }
    // The set is saved after every completed scan, while the app's data is reset only if a record
    // changed.
    SaveUnitSet(changed);
    return taken;
}

// ---- Blocks ---------------------------------------------------------------------------------

int cSuBaseApp::GetUnitBlock(void* block, uint32_t announced, uint32_t count)
{
    if (block == nullptr)
        return 0;
    AppLockHold lock(this);
    if (m_unitTable == nullptr)
        return 0;
    if (count > m_unitRecordCount)
        count = m_unitRecordCount;
    UnitBlockHeader h{};
    h.headerLength = sizeof h;
    h.version = 1;
    h.announced = static_cast<uint16_t>(announced);
    h.count = static_cast<uint16_t>(count);
    h.tableRevision = Cnvrt.Header().ident.revision;
    h.six = 6;
    h.recordSize = sizeof(UnitRecord);
    auto* out = static_cast<uint8_t*>(block);
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + sizeof h, m_unitTable, count * sizeof(UnitRecord));
    return static_cast<int>(sizeof h + count * sizeof(UnitRecord));
}

// Counterpart of GetUnitBlock: record i of the block replaces record i of the table. Returns the
// bytes used, also when the block equals the table, and 0 when it is refused.
int cSuBaseApp::ApplyUnitBlock(const void* block, uint32_t length)
{
    if (block == nullptr || length < sizeof(UnitBlockHeader))
        return 0;
    UnitBlockHeader h{};
    std::memcpy(&h, block, sizeof h);
    const uint32_t size = h.recordSize;
    // Records of 5 or 7 bytes are accepted. The count is limited before the length is worked out,
    // and the length must cover header and records: 77 records of 5 bytes need 385 bytes after the
    // header.
    if (h.headerLength != sizeof h || h.version != 1 || (size != 5 && size != 7) || h.announced > kUnitRecordCount ||
        h.count > kUnitRecordCount || sizeof h + h.count * size > length)
        return 0;
    const auto* in = static_cast<const uint8_t*>(block) + sizeof h;
    uint8_t flags[kUnitRecordCount] = {};
    bool changed = false;
    {
        AppLockHold lock(this);
        if (m_unitTable == nullptr || h.count > m_unitRecordCount)
            return 0;
        // Checked whole before anything changes: one bad record refuses the block.
        for (uint16_t i = 0; i < h.count; ++i) {
            // Starting from the stored record keeps the trailing bytes that a 5-byte record does
            // not carry.
            UnitRecord r = m_unitTable[i];
            std::memcpy(&r, in + i * size, size);
            if (!IsAcceptableRecord(i, r))
                return 0;
        }
        for (uint16_t i = 0; i < h.count; ++i) {
            // Only the bytes the block carries are compared, so a short record does not count as a
            // change because of bytes it lacks. The flags tell UnitRecordsChanged which records
            // are new.
            if (std::memcmp(&m_unitTable[i], in + i * size, size) == 0)
                continue;
            std::memcpy(&m_unitTable[i], in + i * size, size);
            flags[i] = 1;
            changed = true;
        }
        if (changed)
            UnitRecordsChanged(flags);
    }
    // Saving waits until the lock scope has ended. The data reset is requested since at least one
    // record differs.
    if (changed)
        SaveUnitSet(true);
    return static_cast<int>(sizeof h + h.count * size);
}

// ---- Register accessors -----------------------------------------------------------------------

int cSuBaseApp::GetUnitText(uint16_t rec, char* out65)
{
    if (out65 == nullptr)
        return 0;
    std::memset(out65, 0, kRegValueMax);
    UnitRecord r{};
    if (!GetUnitRecord(rec, &r))
        return 0;
    CnvrtRequest q{};
    q.group = r.group;
    q.fromUnit = r.unit;
    q.fromMods = r.mods;
    if (Cnvrt.GetUnitText(&q) != 0)
        return 0;
    std::memcpy(out65, q.result, kRegValueMax - 1);
    return static_cast<int>(std::strlen(out65));
}

// Gives the register name of a record's unit text as app number, array and record, joined by dots.
// The record must exist in the loaded table; otherwise the text is empty and the result 0.
int cSuBaseApp::GetUnitTextRegName(uint16_t rec, char* out65)
{
    if (out65 == nullptr)
        return 0;
    std::memset(out65, 0, kRegValueMax);
    if (m_unitTable == nullptr || rec >= m_unitRecordCount)
        return 0;
    return std::snprintf(out65, kRegValueMax, "%d.%d.%d", m_appNo, kUnitTextArray, rec);
}

// Returns the register's size of 1 byte even when there is no such record. The output is then
// untouched, so callers preset it; GetUnitCode works the same way.
int cSuBaseApp::GetUnitGroup(uint16_t rec, uint8_t* out)
{
    UnitRecord r{};
    if (GetUnitRecord(rec, &r))
        *out = r.group;
    return 1;
}

int cSuBaseApp::GetUnitCode(uint16_t rec, uint8_t* out)
{
    UnitRecord r{};
    if (GetUnitRecord(rec, &r))
        *out = r.unit;
    return 1;
}

namespace {
// Cuts one field out of the modifiers. With 0x2423, mask 0x1F00 and shift 8 give 4, and mask
// 0x001F gives 3. The flag getters use shift 0, so a set flag is reported as its mask bit in
// place, not as 1.
int GetBits(const cSuBaseApp& app, uint16_t rec, uint16_t* out, uint16_t mask, int shift)
{
    UnitRecord r{};
    if (app.GetUnitRecord(rec, &r))
        *out = static_cast<uint16_t>((r.mods & mask) >> shift);
    return 2;
}
}  // namespace

int cSuBaseApp::GetUnitPrefixFlag(uint16_t rec, uint16_t* out) { return GetBits(*this, rec, out, kModPrefix, 0); }
int cSuBaseApp::GetUnitPrefix(uint16_t rec, uint16_t* out) { return GetBits(*this, rec, out, 0x1F00, 8); }
int cSuBaseApp::GetUnitPulseFirst(uint16_t rec, uint16_t* out) { return GetBits(*this, rec, out, kModPulseFirst, 0); }
int cSuBaseApp::GetUnitPulseFlag(uint16_t rec, uint16_t* out) { return GetBits(*this, rec, out, kModPulse, 0); }
int cSuBaseApp::GetUnitTimeFlag(uint16_t rec, uint16_t* out) { return GetBits(*this, rec, out, kModTime, 0); }
int cSuBaseApp::GetUnitTime(uint16_t rec, uint16_t* out) { return GetBits(*this, rec, out, 0x001F, 0); }

// The mode record takes its own route: SetUnitMode decides what happens, without the acceptance
// check. Any other record is checked, stored, announced through UnitRecordChanged and saved.
int cSuBaseApp::SetUnitCode(uint16_t rec, const uint8_t* code)
{
    if (code == nullptr)
        return 0;
    bool changed = false;
    {
        AppLockHold lock(this);
        if (m_unitTable == nullptr || rec >= m_unitRecordCount)
            return 0;
        if (rec == kUnitModeRecord) {
            // What SetUnitMode did shows only in the table, so the unit is read before and after
            // the call, both under the same lock.
            const uint8_t before = m_unitTable[rec].unit;
            SetUnitMode(*code);
            changed = m_unitTable[rec].unit != before;
        }
    }
    if (rec == kUnitModeRecord) {
        // A new mode is kept with the unit set; the app's data stays.
        if (changed)
            SaveUnitSet(false);
        return 1;
    }
    {
        AppLockHold lock(this);
        if (m_unitTable == nullptr || rec >= m_unitRecordCount)
            return 0;
        UnitRecord r = m_unitTable[rec];
        r.unit = *code;
        if (!IsAcceptableRecord(rec, r))
            return 0;
        changed = r.unit != m_unitTable[rec].unit;
        if (changed) {
            m_unitTable[rec] = r;
            UnitRecordChanged(rec, m_unitTable);
        }
    }
    // A write that changes nothing keeps the app's data.
    SaveUnitSet(changed);
    return 1;
}

// Replaces the masked bits and keeps the rest: 0x2022 with mask 0x001F and bits 3 becomes 0x2023.
// The complete combination must be acceptable, so when several fields change one by one, each step
// has to be valid too. Returns size on success and 0 on refusal.
int cSuBaseApp::SetModifierBits(uint16_t rec, uint16_t mask, uint16_t bits, int size)
{
    bool changed = false;
    {
        AppLockHold lock(this);
        if (m_unitTable == nullptr || rec >= m_unitRecordCount)
            return 0;
        UnitRecord r = m_unitTable[rec];
        r.mods = static_cast<uint16_t>((r.mods & ~mask) | (bits & mask));
        if (!IsAcceptableRecord(rec, r))
            return 0;
        changed = r.mods != m_unitTable[rec].mods;
        m_unitTable[rec] = r;
    }
    SaveUnitSet(changed);
    return size;
}

// The flag setters take the bit in its place, the same form their getters return, so a value read
// can be written back. Other bits are masked off; a null pointer gives 0.
int cSuBaseApp::SetUnitPrefixFlag(uint16_t rec, const uint16_t* v)
{
    return v ? SetModifierBits(rec, kModPrefix, *v, 2) : 0;
}
// The number is limited to five bits and moved to bits 8 to 12: 4 becomes 0x0400, and 36 is also
// stored as 4.
int cSuBaseApp::SetUnitPrefix(uint16_t rec, const uint16_t* v)
{
    return v ? SetModifierBits(rec, 0x1F00, static_cast<uint16_t>((*v & 31) << 8), 2) : 0;
}
int cSuBaseApp::SetUnitPulseFirst(uint16_t rec, const uint16_t* v)
{
    return v ? SetModifierBits(rec, kModPulseFirst, *v, 2) : 0;
}
int cSuBaseApp::SetUnitPulseFlag(uint16_t rec, const uint16_t* v)
{
    return v ? SetModifierBits(rec, kModPulse, *v, 2) : 0;
}
int cSuBaseApp::SetUnitTimeFlag(uint16_t rec, const uint16_t* v)
{
    return v ? SetModifierBits(rec, kModTime, *v, 2) : 0;
}
int cSuBaseApp::SetUnitTime(uint16_t rec, const uint16_t* v)
{
    return v ? SetModifierBits(rec, 0x001F, static_cast<uint16_t>(*v & 31), 2) : 0;
}

// The arrays from kUnitCodeArray to kUnitCommandArray are taken as one run of numbers. An array
// added within it counts as a unit array and gets the 16-bit type and size below unless it has its
// own case.
bool cSuBaseApp::IsUnitArray(uint8_t array)
{
    return array == kUnitTextArray || array == kUnitTextRegArray ||
           (array >= kUnitCodeArray && array <= kUnitCommandArray) || array == kUnitBlockArray;
}

int cSuBaseApp::UnitRegisterType(uint8_t array)
{
    switch (array) {
    case kUnitTextArray:
    case kUnitTextRegArray: return RegTypeSTRING;
    case kUnitCodeArray:
    case kUnitCommandArray: return RegTypeUCHAR;
    case kUnitBlockArray: return RegTypeSTRUCT;
    default: return IsUnitArray(array) ? RegTypeUINT : RegTypeInvalid;
    }
}

// Must agree with UnitRegisterType: 1 byte for UCHAR, 2 for UINT, and 0 for an array that is not a
// unit array.
int cSuBaseApp::UnitRegisterSize(uint8_t array)
{
    switch (array) {
    case kUnitTextArray:
    case kUnitTextRegArray: return static_cast<int>(kRegValueMax);
    case kUnitCodeArray:
    case kUnitCommandArray: return 1;
    case kUnitBlockArray: return static_cast<int>(kUnitBlockSize);
    default: return IsUnitArray(array) ? 2 : 0;
    }
}

// Reads one unit register. A record that does not exist reads as 0 or as empty text, because the
// values start at 0 and the text functions clear their buffer.
int cSuBaseApp::UnitRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr || !IsUnitArray(array))
        return 0;
    // Held over the whole read, so the table cannot be swapped between check and copy.
    // GetUnitBlock takes the same lock again, so it must allow nested holds by one thread.
    AppLockHold lock(this);
    switch (array) {
    case kUnitTextArray:
    case kUnitTextRegArray: {
        char text[kRegValueMax];
        if (array == kUnitTextArray)
            GetUnitText(index, text);
        else
            GetUnitTextRegName(index, text);
        return RegPut(out, access, text, sizeof text);
    }
    case kUnitCodeArray: {
        uint8_t v = 0;
        GetUnitCode(index, &v);
        return RegPutValue(out, access, v);
    }
    // The command array can only be written, so a read returns nothing.
    case kUnitCommandArray: return 0;
    case kUnitBlockArray: {
        // The block is a single register at index 0, and the size test protects the caller's
        // buffer, since GetUnitBlock has no limit of its own.
        if (index != 0 || access.size < kUnitBlockSize)
            return 0;
        return GetUnitBlock(out, kUnitRecordCount, kUnitRecordCount);
    }
    default: break;
    }
    uint16_t v = 0;
    switch (array) {
    case kUnitPrefixFlagArray: GetUnitPrefixFlag(index, &v); break;
    case kUnitPrefixArray: GetUnitPrefix(index, &v); break;
    case kUnitPulseFirstArray: GetUnitPulseFirst(index, &v); break;
    case kUnitPulseFlagArray: GetUnitPulseFlag(index, &v); break;
    case kUnitTimeFlagArray: GetUnitTimeFlag(index, &v); break;
    default: GetUnitTime(index, &v); break;
    }
    return RegPutValue(out, access, v);
}

// Passes a write to the matching setter. No lock is taken here, because each setter locks for
// itself and saves the file after its own lock scope.
int cSuBaseApp::UnitRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || !IsUnitArray(array))
        return 0;
    if (array == kUnitBlockArray)
        return index == 0 ? ApplyUnitBlock(in, access.size) : 0;
    // The index selects the command; the written value is not looked at, though its pointer must
    // not be null.
    if (array == kUnitCommandArray)
        return UnitTableCommand(index);
    if (array == kUnitCodeArray) {
        const uint8_t code = ValueAt<uint8_t>(in);
        return SetUnitCode(index, &code);
    }
    if (array == kUnitTextArray || array == kUnitTextRegArray)
        return 0;
    const uint16_t v = ValueAt<uint16_t>(in);
    switch (array) {
    case kUnitPrefixFlagArray: return SetUnitPrefixFlag(index, &v);
    case kUnitPrefixArray: return SetUnitPrefix(index, &v);
    case kUnitPulseFirstArray: return SetUnitPulseFirst(index, &v);
    case kUnitPulseFlagArray: return SetUnitPulseFlag(index, &v);
    case kUnitTimeFlagArray: return SetUnitTimeFlag(index, &v);
    default: return SetUnitTime(index, &v);
    }
}

// ---- Conversions ---------------------------------------------------------------------------------

float cSuBaseApp::ConvertUnits(uint8_t group, uint8_t fromUnit, uint16_t fromMods, uint8_t toUnit, uint16_t toMods,
                               float v)
{
    return Convert(group, fromUnit, fromMods, toUnit, toMods, v);
}

float cSuBaseApp::ConvertUnitsInt(uint8_t group, uint8_t fromUnit, uint16_t fromMods, uint32_t toUnit,
                                  uint32_t toMods, float v)
{
    return Convert(group, fromUnit, fromMods, static_cast<uint8_t>(toUnit), static_cast<uint16_t>(toMods), v);
}

float cSuBaseApp::ConvertFromUnit(uint16_t rec, uint8_t toUnit, uint16_t toMods, float v)
{
    UnitRecord r{};
    if (!GetUnitRecord(rec, &r))
        return 0.0f;
    return Convert(r.group, r.unit, r.mods, toUnit, toMods, v);
}

// The group comes from the source record, and the target's group is not compared, so the caller
// must pair records of the same quantity.
float cSuBaseApp::ConvertUnitToUnit(uint16_t fromRec, uint16_t toRec, float v)
{
    UnitRecord from{}, to{};
    if (!GetUnitRecord(fromRec, &from) || !GetUnitRecord(toRec, &to))
        return 0.0f;
    return Convert(from.group, from.unit, from.mods, to.unit, to.mods, v);
}

float cSuBaseApp::ConvertToUnit(uint8_t group, uint8_t fromUnit, uint16_t fromMods, const UnitRecord* to, float v)
{
    if (to == nullptr)
        return 0.0f;
    return Convert(group, fromUnit, fromMods, to->unit, to->mods, v);
}

// Takes the group from the target record, where ConvertToUnit has the caller name it.
float cSuBaseApp::ConvertToRecord(uint8_t fromUnit, uint16_t fromMods, const UnitRecord* to, float v)
{
    if (to == nullptr)
        return 0.0f;
    return Convert(to->group, fromUnit, fromMods, to->unit, to->mods, v);
}

// Multiplies by a factor between the two unit codes instead of using the engine, so no offset is
// added. The records' groups are not looked at.
float cSuBaseApp::ScaleUnitToUnit(uint16_t fromRec, uint16_t toRec, float v)
{
    UnitRecord from{}, to{};
    if (!GetUnitRecord(fromRec, &from) || !GetUnitRecord(toRec, &to))
        return 0.0f;
    return v * TempUnitFactor(from.unit, to.unit);
}

float cSuBaseApp::GasDensity(uint8_t tempUnit, uint8_t pressUnit, uint8_t densUnit, float t, float p, float g,
                             float z)
{
    const double tk = Convert(kGroupTemperature, tempUnit, 0, 3, 0, t);
    const double bar = Convert(kGroupPressure, pressUnit, 0, 5, 0, p);
    const double zt = static_cast<double>(z) * tk;
    // Written as a negated comparison so that NaN is caught as well as zero and negative values;
    // the division below needs a positive divisor.
    if (!(zt > 0.0))
        return 0.0f;
    const double rho = bar * 28.9625 * g / (zt * 0.0831451);
    return Convert(kGroupDensity, 0, 0, densUnit, 0, static_cast<float>(rho));
}

// In mode 0 the value is already per volume and is converted directly. In any other mode fromUnit
// is a per-mass unit: value and density are brought to unit 0 of their groups, multiplied, and the
// product is converted as a per-volume value.
float cSuBaseApp::ConvertWithDensity(uint8_t mode, uint8_t fromUnit, uint8_t toUnit, uint8_t densUnit, float v,
                                     float dens)
{
    if (mode == 0)
        return Convert(kGroupHvVolume, fromUnit, 0, toUnit, 0, v);
    const float perKg = Convert(kGroupHvMass, fromUnit, 0, 0, 0, v);
    const float kgm3 = Convert(kGroupDensity, densUnit, 0, 0, 0, dens);
    return Convert(kGroupHvVolume, 0, 0, toUnit, 0, perKg * kgm3);
}

// Brings a value in a record's unit to unit 0 of its group, with the modifiers given by mods.
// FromBase is the way back, and the products below multiply between the two.
float cSuBaseApp::ToBase(uint16_t rec, uint16_t mods, float v)
{
    UnitRecord r{};
    if (!GetUnitRecord(rec, &r))
        return 0.0f;
    return Convert(r.group, r.unit, r.mods, 0, mods, v);
}

float cSuBaseApp::FromBase(const UnitRecord* to, uint16_t fromMods, float v)
{
    if (to == nullptr)
        return 0.0f;
    return Convert(to->group, 0, fromMods, to->unit, to->mods, v);
}

// Multiplies a, in the unit of record 9, by b, in the unit of rec, and gives the product in the
// target's unit. A missing record makes its factor 0, and so the product.
float cSuBaseApp::MulRecord9(uint16_t rec, const UnitRecord* to, float a, float b)
{
    return FromBase(to, 0, ToBase(9, 0, a) * ToBase(rec, kModPrefix, b));
}

float cSuBaseApp::MulRecord10(uint16_t rec, const UnitRecord* to, float a, float b)
{
    return FromBase(to, 0, ToBase(10, 0, a) * ToBase(rec, 0, b));
}

// The modifiers 0x22 stay on the second factor and are named again as those of the product, so
// FromBase converts from the same time basis. Its low five bits hold 2, the value GetUnitTime
// would return.
float cSuBaseApp::MulRecord10PerTime2(uint16_t rec, const UnitRecord* to, float a, float b)
{
    return FromBase(to, 0x22, ToBase(10, 0, a) * ToBase(rec, 0x22, b));
}

float cSuBaseApp::MulRecord9PerTime2(uint16_t rec, const UnitRecord* to, float a, float b)
{
    return FromBase(to, 0x22, ToBase(9, 0, a) * ToBase(rec, 0x2022, b));
}

// Here b belongs to record 8 and a to rec, the reverse of the functions above, so arguments must
// not be carried over in the same order.
float cSuBaseApp::MulRecord8PerTime2(uint16_t rec, uint16_t toRec, float a, float b)
{
    UnitRecord to{};
    if (!GetUnitRecord(toRec, &to))
        return 0.0f;
    return FromBase(&to, 0x22, ToBase(8, 0, b) * ToBase(rec, 0x2022, a));
}

// Works out the density from temperature, pressure, g and z, then multiplies it by v. Records 5
// and 2 give the units of t and p. The density is requested in record 8's unit because ToBase
// reads it back through that record. All four records must exist, or the result is 0.
float cSuBaseApp::MulDensityPerTime2(uint16_t rec, uint16_t toRec, float t, float p, float g, float z, float v)
{
    UnitRecord r5{}, r2{}, r8{}, to{};
    if (!GetUnitRecord(5, &r5) || !GetUnitRecord(2, &r2) || !GetUnitRecord(8, &r8) || !GetUnitRecord(toRec, &to))
        return 0.0f;
    const float d = GasDensity(r5.unit, r2.unit, r8.unit, t, p, g, z);
    return FromBase(&to, 0x22, ToBase(8, 0, d) * ToBase(rec, 0x2022, v));
}
