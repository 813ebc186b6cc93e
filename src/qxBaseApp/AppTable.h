// The app table: numbered slots, each naming an app type and a row text and
// possibly holding a live app, with the app lifecycle (start in a slot,
// delete, release at start-up complete, shutdown).
//
// This is its first part: the slots in memory, the default table and the
// lifecycle. Reading and writing the table files ("\appTable.cfg" and its
// option, status and remote-option files) and the register views join it
// with the factory.
#pragma once

#include <cstdint>

#include "qxBaseApp/qxApp.h"

#pragma pack(push, 1)
// One slot's row, the image of a record of "\appTable.cfg".
struct AppTableRecord {
    uint8_t type;   // 255 = empty slot
    char text[65];  // row text, NUL-terminated ("Dir = \Comm-1")
};
#pragma pack(pop)
static_assert(sizeof(AppTableRecord) == 66);

constexpr uint8_t kEmptyAppType = 255;

// The single app manager object (no slot); null after shutdown.
extern CqxApp* AppManager;

// Lookups (slots 0-based). Safe from any thread: a slot's pointer is
// cleared before its app is deleted.
uint8_t GetAppCount();
CqxBaseApp* GetApp(uint8_t slot);
// The app's GetType, 255 for an empty or invalid slot.
uint8_t GetAppType(uint8_t slot);
// The same without the range test of the slot count (255 for an empty slot).
uint8_t GetAppTypeOfSlot(uint8_t slot);
// Configured type of a slot's record (255 when empty or out of range).
uint8_t GetAppRecordType(uint8_t slot);
uint32_t CountAppsOfType(uint8_t type);
// Slot of the nth (0-based) record of a type; the slot count when none.
uint8_t FindAppSlot(uint8_t type, uint8_t nth);

// Start-up: reads the table files; false when there is none (main then
// builds the default table).
bool ReadAppTable(CqxBaseApp* manager);
void StartDefaultApps(CqxBaseApp* manager);
// Builds the app of a type in a slot through the app manager's factory.
// True when the slot holds a started app afterwards.
bool StartAppInSlot(uint8_t slot, uint8_t type, const char* rowText, const char* options, bool duringStart,
                    uint8_t flags);
void DeleteApp(uint8_t slot, bool clearSlot, uint32_t sleepMs);
// Stops and deletes every app (the app manager's shutdown).
void SystemShutdown(CqxBaseApp* manager);
// Deletes what is left in the table and frees it (app manager destructor).
void FreeAppTable();
