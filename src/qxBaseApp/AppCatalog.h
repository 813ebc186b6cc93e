// The app catalog, the active app type table, the board table and the
// device-name check.
//
// The catalog is fixed: 52 rows (row 0 is the header row, type 255). At
// start-up the rows the app profile ("\appProfile.cfg") allows are copied
// into the active table; every name, part number and start message of an
// app comes from the active table. Until a profile was applied the active
// table holds the rows of profile 0 (classic meter runs).
//
// The board table gives the board type, an emulated board and the maximum
// number of apps for the board part number read from the EEPROM.
#pragma once

#include <cstdint>

#include "qxCommon/NVX_String.h"

struct AppTableRecord;
class CqxBaseApp;

#pragma pack(push, 1)
// A row of the catalog and of the active table.
struct AppTypeDescriptor {
    uint8_t type;
    char name[67];        // NUL-terminated
    uint32_t partNumber;  // seven digits when printed
    uint8_t revision;     // three digits when printed
    uint8_t reserved[3];  // always 0
};
#pragma pack(pop)
static_assert(sizeof(AppTypeDescriptor) == 76);

constexpr uint32_t kAppCatalogRows = 52;

// Meter-run types that the app profile switches on and off.
bool IsClassicMeterRunType(uint8_t type);  // 4, 5, 23, 56
bool IsSuMeterRunType(uint8_t type);       // 20, 21, 53, 65

// The fixed catalog (header row first).
const AppTypeDescriptor* GetAppCatalog();

// ---- Active table ---------------------------------------------------------------

// Reads (or chooses and writes) the app profile, removes the records of the
// meter-run types the profile leaves out (type 255, directory deleted, text
// cleared, record rewritten in "\appTable.cfg") and builds the active table.
// count 0: no records (profile 0). Returns the profile used.
uint8_t ApplyAppProfile(AppTableRecord* records, uint32_t count);
// Profile of the active table (0 classic, 1 selectable units, 2 both).
uint8_t GetAppProfile();

// The active row of a type (row 0 first, then rows 1..count-1); false when
// the type has none.
bool GetAppTypeDescriptor(uint8_t type, AppTypeDescriptor* out);
// Catalog name of a type, or "Type?%d?" when it has none (at most 65 bytes).
void GetAppTypeName(uint8_t type, char* out65);
// Rows of the active table, the header row included.
int32_t GetAppTypeCount();

// Register views of the active table (row r; r = 0 is the table itself).
// Nothing is written and 0 answered for a row at or past the row count.
// Code: 1. Name and part number: the text length.
int AppTypeTableGetCode(uint32_t row, uint8_t* out);
int AppTypeTableGetName(uint32_t row, char* out65);
int AppTypeTableGetPartNumber(uint32_t row, char* out65);

// Part number and revision of slot index-1 (the live app's GetPartNumber
// split at its first '-', else the active row of the slot's record type).
// False for index 0, an index past the table, an empty record or a type
// without a row.
bool AppTableGetPartNumberValue(uint8_t index, uint32_t* partNo, uint8_t* revision);

// ---- IEC apps -------------------------------------------------------------------

// True when the operating system is at least 2.0.0 (asked once per process
// at the first call, with its message; later calls answer silently).
bool IecAppsAllowed();
// Test seam: the next IecAppsAllowed asks the system device again.
void ResetIecAppsCheck();

// ---- Board ----------------------------------------------------------------------

// Reads the board part number from the EEPROM (device 6 unit 1) and looks
// up its board type and emulated board. Called once by main.
void ReadBoardPartNumber();
const char* GetBoardPartNumberText();
uint32_t GetBoardPartNumber();
uint32_t GetBoardType();
uint32_t GetEmulatedBoardType();
uint32_t GetEmulatedBoardPartNumber();
// Maximum number of apps of the board: the row of the build's default
// board part number (104), taken before start-up.
uint32_t GetMaxApps();
// Apps started now (kept by the app table).
uint32_t GetStartedAppCount();
bool IsMaxAppsReached();

// Supply voltage by board type (register of the I/O Interface app, or of
// the first app of type 44 on board type 1; 12.34 on other boards; 0 when
// the app or the register is missing).
float GetSupplyVoltage(CqxBaseApp* app = nullptr);

// ---- Device name ----------------------------------------------------------------

// Asks the system device for the device name and compares it with
// "\devicename" by the compatibility table. Called once by main.
void CheckDeviceName();
// Writes the current name and its NUL at offset 0 of "\devicename".
void SaveDeviceName();
// 1 when the stored configuration was made on a compatible device model.
uint8_t ConfigCompatible();
const char* GetCurrentDeviceName();
const char* GetPreviousDeviceName();
