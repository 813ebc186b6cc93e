/*
 * Keeps the list of application types, decides which of them are active under the stored profile,
 * and holds the board and device identity used at start-up. ApplyAppProfile picks the profile,
 * empties app table rows whose type it excludes and rebuilds the active table; the type lookups
 * then read that table, not the full catalog. ReadBoardPartNumber and CheckDeviceName replace
 * built-in defaults with what the hardware and files report, and the getters return whatever was
 * set last. The IEC check asks the system for its version once and caches the answer.
 */
#include "qxBaseApp/AppCatalog.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "osal/osal_debug.h"
#include "osal/osal_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

// Product identifiers of this build: part number 2102000 + type, revision 1.
constexpr AppTypeDescriptor Row(uint8_t type, const char* name)
{
    AppTypeDescriptor d{};
    d.type = type;
    // Copied by hand so that the row can be built at compile time. The last byte is never written
    // and d starts zeroed, so a longer name is cut but still terminated.
    for (size_t i = 0; name[i] != 0 && i < sizeof d.name - 1; ++i)
        d.name[i] = name[i];
    d.partNumber = type == 255 ? 0 : 2102000u + type;
    d.revision = type == 255 ? 0 : 1;
    return d;
}

// Rows 0-43 always active; 44-47 classic meter runs; 48-51 selectable-units
// meter runs.
constexpr AppTypeDescriptor kCatalog[kAppCatalogRows] = {
    Row(255, "Number of Apps"),
    Row(0, "System"),
    Row(3, "Communications"),
    Row(1, "I/O Interface"),
    Row(114, "DTU Interface"),
    Row(12, "ZPN Interface"),
    Row(57, "Wireless I/O Interface"),
    Row(61, "AZR Client"),
    Row(11, "Therms Master"),
    Row(14, "Therms Slave"),
    Row(49, "Analysis Trend File"),
    Row(7, "Trend System"),
    Row(8, "Alarm System"),
    Row(32, "Pulse Accumulator"),
    Row(63, "PID Control"),
    Row(9, "Valve Control"),
    Row(59, "Shutdown"),
    Row(62, "Pad Controller"),
    Row(16, "Pump Interface"),
    Row(37, "Oil Transfer"),
    Row(75, "Station"),
    Row(77, "Batch Log"),
    Row(67, "Ethernet-Serial Passthrough"),
    Row(68, "Gas Lift"),
    Row(15, "Brintor"),
    Row(18, "Operations"),
    Row(10, "Holding Registers"),
    Row(26, "Units Conversion"),
    Row(19, "Host Interface"),
    Row(13, "IEC Basic"),
    Row(110, "IEC Tier 1"),
    Row(111, "IEC Tier 2"),
    Row(112, "IEC Tier 3"),
    Row(113, "IEC Tier 4"),
    Row(2, "Display"),
    Row(55, "SU Coriolis Measurement"),
    Row(109, "Liquid Coriolis Interface"),
    Row(58, "Coriolis Interface"),
    Row(105, "ENRON Interface"),
    Row(106, "suNozzle Measurement"),
    Row(107, "SU API Liquid Measurement"),
    Row(69, "SU-NIST14 Gas"),
    Row(70, "SU-NIST14 Liquid"),
    Row(72, "Wedge Gas SU"),
    Row(4, "AGA-3 Measurement"),
    Row(5, "AGA-7 Measurement"),
    Row(23, "VCone Measurement"),
    Row(56, "Plunger"),
    Row(20, "suAGA-3 Measurement"),
    Row(21, "SU AGA-7 Measurement"),
    Row(53, "SuVCone Measurement"),
    Row(65, "PlungerSU"),
};
// These numbers index kCatalog by position. Adding an always-active row means raising this and
// both first-row constants below, or meter runs would be copied from the wrong rows.
constexpr uint32_t kAlwaysActiveRows = 44;
constexpr uint32_t kClassicRows = 44;  // first row of the classic meter runs
constexpr uint32_t kSuRows = 48;       // first row of the selectable-units ones
constexpr uint32_t kMeterRunRows = 4;

constexpr const char* kProfileFile = "\\appProfile.cfg";

AppTypeDescriptor g_active[kAppCatalogRows];
std::atomic<int32_t> g_activeCount{0};
std::atomic<uint8_t> g_profile{0};

void BuildActiveTable(uint8_t profile)
{
    uint32_t n = 0;
    for (uint32_t r = 0; r < kAlwaysActiveRows; ++r)
        g_active[n++] = kCatalog[r];
    if (profile == 0 || profile == 2)
        for (uint32_t r = 0; r < kMeterRunRows; ++r)
            g_active[n++] = kCatalog[kClassicRows + r];
    if (profile == 1 || profile == 2)
        for (uint32_t r = 0; r < kMeterRunRows; ++r)
            g_active[n++] = kCatalog[kSuRows + r];
    // The count is stored after the rows are filled in. Profiles 0 and 1 give 44 + 4 = 48 rows,
    // profile 2 gives 52.
    g_activeCount.store(static_cast<int32_t>(n));
    g_profile.store(profile);
}

// Before a profile is applied the active table is that of profile 0.
const bool g_activeBuilt = (BuildActiveTable(0), true);

// ---- Board table --------------------------------------------------------------

struct BoardTableRow {
    uint32_t partNumber;
    uint32_t boardType;
    // Type 13 runs as 7, type 17 as 6 and type 20 as 8. Since 0 means none, board type 0 cannot be
    // named as an emulated type.
    uint32_t emulatedType;  // 0 = none
    uint32_t maxApps;
};

// Board part numbers are identifiers of the boards of this build.
constexpr BoardTableRow kBoardTable[21] = {
    {2100100, 0, 0, 104},  {2100101, 1, 0, 104},  {2100102, 2, 0, 104},  {2100103, 3, 0, 104},
    {2100104, 4, 0, 104},  {2100105, 5, 0, 104},  {2100106, 6, 0, 104},  {2100107, 7, 0, 104},
    {2100108, 8, 0, 104},  {2100110, 10, 0, 104}, {2100111, 11, 0, 104}, {2100113, 13, 7, 104},
    {2100114, 14, 0, 104}, {2100115, 15, 0, 104}, {2100116, 16, 0, 104}, {2100117, 17, 6, 104},
    {2100119, 19, 0, 104}, {2100120, 20, 8, 104}, {0, 0, 0, 0},          {0, 0, 0, 0},
    {0, 0, 0, 0},
};
constexpr uint32_t kDefaultBoardPartNumber = 2100107;

uint32_t MaxAppsOfDefaultBoard()
{
    for (uint32_t r = 1; r < 21; ++r)
        if (kBoardTable[r].partNumber == kDefaultBoardPartNumber)
            return kBoardTable[r].maxApps;
    // Used when the default part number has no row. As the limit is taken at static
    // initialisation, a number read later from the EEPROM does not change it.
    return 254;
}

// Taken before start-up, from the default board part number.
const uint32_t g_maxApps = MaxAppsOfDefaultBoard();

char g_boardPnText[16] = "2100107";
// This number, the text above it and the type below describe one board together and stand as they
// are if the EEPROM cannot be read, so a new default has to change all three.
uint32_t g_boardPn = kDefaultBoardPartNumber;
uint32_t g_boardType = 7;
uint32_t g_emulatedType = 0;
uint32_t g_emulatedPn = 0;

// ---- Device names ------------------------------------------------------------------

struct DeviceNamePair {
    char current[32];
    char previous[32];
};

// Pairs have a direction: k7mira accepts settings from k6mira, but there is no row for the
// reverse. A device that keeps its name also needs a row of its own to match.
constexpr DeviceNamePair kDeviceNames[16] = {
    {"k7mira", "k6mira"},     {"k7mira", "k7mira"}, {"sbtsq", "k6pkd"},   {"sbtsq", "sbtsq"},
    {"k7vbn", "k6vbn"},       {"k7vbn", "k7vbn"},   {"k7pkd", "k6pkd"},   {"k7pkd", "k7pkd"},
    {"k7evbn", "k6evbn"},     {"k7evbn", "k7evbn"}, {"sbtsq-lt", "sbtsq-lt"}, {"sbtsq-lt", "sbtsq"},
    {"sbtsq-lt", "k6pkd"},    {"sbtsq", "sbtsq-lt"}, {"dtu", "dtu"},      {"k7x86", "k7x86"},
};

char g_currentName[16] = "k7x86";
char g_previousName[16] = "";
std::atomic<uint8_t> g_configCompatible{0};

// -1 not asked yet, else 0 / 1.
std::atomic<int> g_iecAllowed{-1};

}  // namespace

// ---- Catalog and active table ------------------------------------------------------

bool IsClassicMeterRunType(uint8_t type)
{
    // Has to list the same types as catalog rows 44 to 47. Otherwise ApplyAppProfile would keep or
    // remove rows that do not fit the active table.
    return type == 4 || type == 5 || type == 23 || type == 56;
}

bool IsSuMeterRunType(uint8_t type)
{
    return type == 20 || type == 21 || type == 53 || type == 65;
}

const AppTypeDescriptor* GetAppCatalog()
{
    return kCatalog;
}

uint8_t ApplyAppProfile(AppTableRecord* records, uint32_t count)
{
    if (records == nullptr)
        count = 0;
    // Call with the loaded app table; rows are changed in place and written back. A null table
    // counts as empty.
    uint8_t stored = 0;
    uint8_t profile = 0;
    if (FileRead(kProfileFile, &stored, 1) == 1) {
        profile = stored == 1 ? 1 : stored == 2 ? 2 : 0;
        // An empty table always starts from profile 0, but the file keeps its stored value.
        if (count == 0)
            profile = 0;
    } else {
        uint32_t su = 0, classic = 0;
        for (uint32_t i = 0; i < count; ++i) {
            su += IsSuMeterRunType(records[i].type) ? 1 : 0;
            classic += IsClassicMeterRunType(records[i].type) ? 1 : 0;
        }
        // With no profile file the table decides: selectable-units runs without any classic ones
        // give 1, anything else 0. Profile 2 can only come from the file. The choice is saved so
        // that later starts do not derive it again.
        profile = su > 0 && classic == 0 ? 1 : 0;
        FileWriteAtomic(kProfileFile, &profile, 1, kFileAttrNormal);
    }

    // Profile 2 matches neither test, so nothing is removed under it.
    auto removed = [profile](uint8_t type) {
        return (profile == 0 && IsSuMeterRunType(type)) || (profile == 1 && IsClassicMeterRunType(type));
    };
    for (uint32_t i = 0; i < count; ++i) {
        AppTableRecord& r = records[i];
        if (!removed(r.type))
            continue;
        r.text[sizeof r.text - 1] = 0;
        char dir[65] = {};
        if (GetKeyValue(r.text, "Dir", dir, sizeof dir) > 0 && IsAppDirAllowed(dir, kEmptyAppType)) {
            // A row the table keeps may name the same directory, one inside
            // it or one around it (a table edited by hand): its files are
            // not this row's to delete.
            const NVX_String mine = MapDataPath(dir);
            bool shared = false;
            for (uint32_t k = 0; k < count && !shared; ++k) {
                // Rows that are also being removed do not protect the directory, so two excluded
                // rows sharing one do not keep each other's files alive.
                if (k == i || records[k].type == kEmptyAppType || removed(records[k].type))
                    continue;
                // Works on a copy, so that forcing the terminator does not alter a row the table
                // keeps.
                char text[65];
                std::memcpy(text, records[k].text, sizeof text);
                text[sizeof text - 1] = 0;
                char other[65] = {};
                if (GetKeyValue(text, "Dir", other, sizeof other) > 0 && IsAppDirAllowed(other, kEmptyAppType)) {
                    const NVX_String theirs = MapDataPath(other);
                    shared = PathIsWithin(theirs, mine) || PathIsWithin(mine, theirs);
                }
            }
            if (!shared) {
                NVX_String d(dir);
                DirDelete(d);
            }
        }
        // The directory goes first, because its name is lost once the text is cleared. The row
        // stays in place as an empty one, so the slots of later apps do not move.
        r.type = kEmptyAppType;
        std::memset(r.text, 0, sizeof r.text);
        WriteAppTableRecord(i, &r);
    }
    BuildActiveTable(profile);
    return profile;
}

uint8_t GetAppProfile()
{
    return g_profile.load();
}

bool GetAppTypeDescriptor(uint8_t type, AppTypeDescriptor* out)
{
    // Only active types are found. A type that is in the catalog but excluded by the profile gives
    // false and a zeroed descriptor.
    const int32_t n = g_activeCount.load();
    for (int32_t r = 0; r < n; ++r) {
        if (g_active[r].type == type) {
            if (out)
                *out = g_active[r];
            return true;
        }
    }
    if (out)
        std::memset(out, 0, sizeof *out);
    return false;
}

void GetAppTypeName(uint8_t type, char* out65)
{
    if (out65 == nullptr)
        return;
    AppTypeDescriptor d{};
    if (GetAppTypeDescriptor(type, &d))
        std::snprintf(out65, 65, "%.64s", d.name);
    else
        std::snprintf(out65, 65, "Type?%d?", type);
}

int32_t GetAppTypeCount()
{
    return g_activeCount.load();
}

int AppTypeTableGetCode(uint32_t row, uint8_t* out)
{
    // Row 0 is the heading, so the count reported there leaves it out: 48 active rows are reported
    // as 47.
    const int32_t n = g_activeCount.load();
    if (out == nullptr || row >= static_cast<uint32_t>(n))
        return 0;
    *out = row == 0 ? static_cast<uint8_t>(n - 1) : g_active[row].type;
    return 1;
}

int AppTypeTableGetName(uint32_t row, char* out65)
{
    const int32_t n = g_activeCount.load();
    if (out65 == nullptr || row >= static_cast<uint32_t>(n))
        return 0;
    if (row == 0)
        return std::snprintf(out65, 65, "%d", n - 1);
    return std::snprintf(out65, 65, "%.64s", g_active[row].name);
}

int AppTypeTableGetPartNumber(uint32_t row, char* out65)
{
    const int32_t n = g_activeCount.load();
    if (out65 == nullptr || row >= static_cast<uint32_t>(n))
        return 0;
    if (row == 0)
        return std::snprintf(out65, 65, "%d", n - 1);
    // Type 16 comes out as "2102016-001", the same number-dash-revision form that
    // AppTableGetPartNumberValue takes apart.
    return std::snprintf(out65, 65, "%07lu-%03u", static_cast<unsigned long>(g_active[row].partNumber),
                         static_cast<unsigned>(g_active[row].revision));
}

bool AppTableGetPartNumberValue(uint8_t index, uint32_t* partNo, uint8_t* revision)
{
    // The index counts from 1, so 0 is refused before it is turned into a slot. On failure neither
    // output is written.
    if (index == 0 || index > GetAppCount())
        return false;
    const uint8_t slot = static_cast<uint8_t>(index - 1);
    uint32_t number = 0;
    uint32_t rev = 0;
    bool found = false;
    if (CqxBaseApp* app = GetApp(slot)) {
        char text[65] = {};
        if (app->GetPartNumber(text) > 0) {
            // strtoul stops at the dash, so "2102016-001" yields 2102016 here and 1 from the text
            // after it. Without a dash the revision stays 0.
            number = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
            if (const char* dash = std::strchr(text, '-'))
                rev = static_cast<uint32_t>(std::strtoul(dash + 1, nullptr, 10));
            found = true;
        }
    }
    if (!found) {
        // With no running app, or one that gives no text, the answer comes from the type in the
        // app table record, provided that type is active.
        const uint8_t type = GetAppRecordType(slot);
        AppTypeDescriptor d{};
        if (type == kEmptyAppType || !GetAppTypeDescriptor(type, &d))
            return false;
        number = d.partNumber;
        rev = d.revision;
    }
    if (partNo)
        *partNo = number;
    if (revision)
        *revision = static_cast<uint8_t>(rev);
    return true;
}

// ---- IEC apps --------------------------------------------------------------------------

bool IecAppsAllowed()
{
    // A known answer returns without opening the system device. If the device cannot be opened or
    // gives no version, the answer is no, and that is cached too until ResetIecAppsCheck.
    const int known = g_iecAllowed.load();
    if (known >= 0)
        return known == 1;
    char version[66] = {};
    bool allowed = false;
    if (OSAL_DRIVER sys = OSAL_driverOpen(OSAL_DEV_SYSTEM, 0)) {
        uint32_t got = 0;
        if (OSAL_ioctl(sys, OSAL_IOCTL_SYS_OS_VERSION2, nullptr, 0, version, 65, &got) == 0) {
            // 0: the same version, -1: newer; 1 older and -999 no number.
            const int c = CompareVersionStrings(version, "2.0.0");
            allowed = c == 0 || c == -1;
        } else {
            // Cleared so that the message below does not print leftovers of a failed call.
            version[0] = 0;
        }
        version[65] = 0;
        OSAL_driverClose(sys);
    }
    int expected = -1;
    // Only the first asker reports; a concurrent one keeps its own answer.
    if (g_iecAllowed.compare_exchange_strong(expected, allowed ? 1 : 0)) {
        if (allowed) {
            PrintDebugString("IEC Apps are allowed since current OS version is %s", version);
        } else {
            char line[160];
            std::snprintf(line, sizeof line, "ERR - IEC Apps need OS version 2.0.0 or newer; current version is %s",
                          version);
            LogSystemEvent(line);
            PrintDebugString("%s", line);
        }
    }
    // Returns what was stored, so a caller that lost the exchange answers with the winner's
    // result.
    return g_iecAllowed.load() == 1;
}

void ResetIecAppsCheck()
{
    g_iecAllowed.store(-1);
}

// ---- Board -----------------------------------------------------------------------------------

void ReadBoardPartNumber()
{
    OSAL_DRIVER eeprom = OSAL_driverOpen(OSAL_DEV_EEPROM, 1);
    if (eeprom == nullptr) {
        QX_LOCATION();
        PrintDebugString("Failed to read Board Number from EEPROM");
    } else if (OSAL_driverSeek(eeprom, 0, 0, nullptr) != 0) {
        QX_LOCATION();
        PrintDebugString("Failed to set offset to EEPROM Board PN");
        OSAL_driverClose(eeprom);
    } else {
        uint8_t bytes[16] = {};
        uint32_t got = 0;
        if (OSAL_driverRead(eeprom, bytes, sizeof bytes, &got) == 0 && got == sizeof bytes) {
            uint32_t first = 0;
            // The digits may follow other characters. "PN2100113-001" starts at the first 2,
            // counts seven digits and passes; a run of fewer than seven leaves the earlier number
            // in force.
            while (first < sizeof bytes && !std::isdigit(bytes[first]))
                ++first;
            uint32_t digits = 0;
            while (first + digits < sizeof bytes && std::isdigit(bytes[first + digits]))
                ++digits;
            if (digits < 7) {
                QX_LOCATION();
                PrintDebugString("Invalid Board Part Number - we require 7 digits");
            } else {
                char text[16] = {};
                // Copying goes on past the digits up to a NUL, so the text keeps "2100113-001"
                // while the number is 2100113.
                for (uint32_t i = 0; i < 15 && first + i < sizeof bytes && bytes[first + i] != 0; ++i)
                    text[i] = static_cast<char>(bytes[first + i]);
                std::memcpy(g_boardPnText, text, sizeof g_boardPnText);
                g_boardPn = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
                PrintDebugString("EEPROM Board Part Number decimal(%d) string(%s)", static_cast<int>(g_boardPn),
                                 g_boardPnText);
            }
        }
        OSAL_driverClose(eeprom);
    }

    // Runs even when the read failed, with whatever number is current. Rows with number 0 are
    // padding and must not match, and a number without a row leaves the board type unchanged.
    for (const BoardTableRow& row : kBoardTable) {
        if (row.partNumber == 0 || row.partNumber != g_boardPn)
            continue;
        g_boardType = row.boardType;
        g_emulatedType = row.emulatedType;
        if (g_emulatedType != 0) {
            for (const BoardTableRow& e : kBoardTable) {
                // The emulated part number is the one of the first row with that board type:
                // 2100113 has type 13, emulates 7 and so reports 2100107.
                if (e.partNumber != 0 && e.boardType == g_emulatedType) {
                    g_emulatedPn = e.partNumber;
                    PrintDebugString("Board Type(%d) Emulated Board Type(%d) EmulatedBoardPN(%d)",
                                     static_cast<int>(g_boardType), static_cast<int>(g_emulatedType),
                                     static_cast<int>(g_emulatedPn));
                    break;
                }
            }
        }
        break;
    }
}

const char* GetBoardPartNumberText() { return g_boardPnText; }
uint32_t GetBoardPartNumber() { return g_boardPn; }
uint32_t GetBoardType() { return g_boardType; }
uint32_t GetEmulatedBoardType() { return g_emulatedType; }
uint32_t GetEmulatedBoardPartNumber() { return g_emulatedPn; }

uint32_t GetMaxApps()
{
    return g_maxApps;
}

bool IsMaxAppsReached()
{
    return GetStartedAppCount() >= GetMaxApps();
}

float GetSupplyVoltage(CqxBaseApp*)
{
    uint8_t type = 1, array = 3;
    uint16_t index = 5;
    // The board type selects which app type holds the voltage and which register of it to read.
    // Types 2 to 5 use the values set above, and types outside 1 to 7 return a constant with no
    // register read.
    switch (g_boardType) {
    case 1: type = 44; array = 255; index = 255; break;
    case 2: case 3: case 4: case 5: break;
    case 6: case 7: index = 99; break;
    default: return 12.34f;
    }
    uint8_t slot = 0;
    for (; slot < GetAppCount() && GetAppType(slot) != type; ++slot) {
    }
    // No started app of that type gives 0 volts. If there are several, the first slot is used.
    if (slot >= GetAppCount())
        return 0.0f;
    // Typed read: 0 when the register is missing or unreadable.
    return GetRegFloat(slot, array, index);
}

// ---- Device name ---------------------------------------------------------------------------------

void CheckDeviceName()
{
    // If the system device does not open, the built-in name stays and is what gets compared below.
    if (OSAL_DRIVER sys = OSAL_driverOpen(OSAL_DEV_SYSTEM, 0)) {
        std::memset(g_currentName, 0, sizeof g_currentName);
        const uint32_t zero = 0;
        OSAL_ioctl(sys, OSAL_IOCTL_SYS_DEVICE_NAME, &zero, sizeof zero, g_currentName, sizeof g_currentName, nullptr);
        g_currentName[sizeof g_currentName - 1] = 0;
        OSAL_driverClose(sys);
    }
    std::memset(g_previousName, 0, sizeof g_previousName);
    FileRead("\\devicename", g_previousName, sizeof g_previousName);
    g_previousName[sizeof g_previousName - 1] = 0;

    bool compatible = false;
    if (g_previousName[0] != 0) {
        for (const DeviceNamePair& p : kDeviceNames)
            if (strcasecmp(p.current, g_currentName) == 0 && strcasecmp(p.previous, g_previousName) == 0)
                compatible = true;
    } else {
        // With no earlier name on file there is no pair to look up, so just these two devices
        // count as compatible.
        compatible = strcasecmp(g_currentName, "k7mira") == 0 || strcasecmp(g_currentName, "k7x86") == 0;
    }
    g_configCompatible.store(compatible ? 1 : 0);
}

void SaveDeviceName()
{
    // The name and its NUL at offset 0; bytes of a longer old name behind
    // them stay, as an in-place write leaves them. Written as a whole new
    // file, so a crash leaves the old name or the new one.
    char old[256] = {};
    // Call CheckDeviceName first: it sets the name written here and reads the old one, which this
    // replaces. Saving "dtu" over "sbtsq-lt" keeps nine bytes, "dtu", NUL, "q-lt", NUL, and
    // readers stop at the first NUL.
    const uint32_t oldLen = FileRead("\\devicename", old, sizeof old);
    const uint32_t nameLen = static_cast<uint32_t>(std::strlen(g_currentName)) + 1;
    char bytes[256] = {};
    std::memcpy(bytes, old, oldLen);
    std::memcpy(bytes, g_currentName, nameLen);
    FileWriteAtomic("\\devicename", bytes, nameLen > oldLen ? nameLen : oldLen, kFileAttrNormal);
}

uint8_t ConfigCompatible() { return g_configCompatible.load(); }
const char* GetCurrentDeviceName() { return g_currentName; }
const char* GetPreviousDeviceName() { return g_previousName; }
