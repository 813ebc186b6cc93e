// The app table: numbered slots, each naming an app type and a row text and
// possibly holding a live app, with the app lifecycle (start in a slot,
// delete, release at start-up complete, shutdown), the table files and the
// lookups every subsystem uses to find apps by slot, type or directory.
//
// Files in the data tree root, each the bytes of its array without a header
// and each rewritten whole through a replacing write (a crash leaves the
// old file or the new one):
//   "\appTable.cfg"          66 bytes per slot (AppTableRecord)
//   "\appOptions.cfg"        65 bytes per slot (option text)
//   "\appStatus.cfg"          1 byte per slot  (status byte)
//   "\appRemoteOptions.cfg"   4 bytes per slot (AppRemoteOptions)
#pragma once

#include <cstdint>

#include "qxBaseApp/qxApp.h"
#include "qxCommon/NVX_String.h"

#pragma pack(push, 1)
// One slot's row, the image of a record of "\appTable.cfg".
struct AppTableRecord {
    uint8_t type;   // 255 = empty slot
    char text[65];  // row text, NUL-terminated ("Dir = \Comm-1")
};
// Per-slot remote options; bytes 0 and 1 are System app registers 41 and 42.
struct AppRemoteOptions {
    uint8_t bytes[4];
};
#pragma pack(pop)
static_assert(sizeof(AppTableRecord) == 66);
static_assert(sizeof(AppRemoteOptions) == 4);

constexpr uint8_t kEmptyAppType = 255;
// Slot count of the default table.
constexpr uint8_t kDefaultAppSlots = 254;
// Largest slot count: app number 255 is the app manager's.
constexpr uint8_t kMaxAppSlots = 255;

// Status byte values (System app register 38).
constexpr uint8_t kSlotStatusStarting = 0;  // start under way, or it failed
constexpr uint8_t kSlotStatusStarted = 1;
constexpr uint8_t kSlotStatusMaxApps = 255;  // refused: board's maximum reached

// The single app manager object (no slot); null after shutdown.
extern CqxApp* AppManager;

// ---- Lookups (slots 0-based). Safe from any thread: a slot's pointer is
// cleared before its app is deleted. ----

uint8_t GetAppCount();
CqxBaseApp* GetApp(uint8_t slot);
// The app's GetType, 255 for an empty or invalid slot.
uint8_t GetAppType(uint8_t slot);
// The same without the range test of the slot count (255 for an empty slot).
uint8_t GetAppTypeOfSlot(uint8_t slot);
// Configured type of a slot's record (255 when empty or out of range).
uint8_t GetAppRecordType(uint8_t slot);
// A copy of a slot's record; false for a slot past the count.
bool GetAppRecord(uint8_t slot, AppTableRecord* out);
// Live apps whose GetType answers type.
uint32_t CountAppsOfType(uint8_t type);
// Records of the type, live or not.
uint32_t CountTableAppsOfType(uint8_t type);
// Slot of the nth (0-based) record of a type; the slot count when none.
uint8_t FindAppSlot(uint8_t type, uint8_t nth);
// Slot of the first live app of the type whose register array.index equals
// value byte for byte (registers wider than 65 bytes never match); the
// slot count when none.
uint8_t FindAppByRegister(uint8_t type, uint8_t array, uint16_t index, const void* value);
// The I/O Interface app serving a module (register 246.0: 1 for modules
// 0-7, 2 for higher ones); the slot count when none.
uint8_t FindIoAppForModule(uint32_t module);
// First slot from 1 whose app directory (in the data tree or in the cold
// store) holds path, compared by whole components ignoring case; 0 when
// none.
uint8_t FindAppSlotByPath(const NVX_String& path);
// The slot's app's GetRegBlock / SetRegBlock; 0 for an empty or invalid slot.
int AppRegisterGetBlock(uint8_t slot, uint8_t array, uint16_t index, void* buffer);
int AppRegisterSetBlock(uint8_t slot, uint8_t array, uint16_t index, const void* buffer);
// App number in bits 0-7, array in bits 8-15, index in bits 16-31.
uint32_t MakeRegister(uint8_t app, uint8_t array, uint16_t index);

// ---- Lifecycle ----

// Start-up: reads the table files and starts every configured slot; false
// when there is no table file (main then builds the default table).
bool ReadAppTable(CqxBaseApp* manager);
// Builds and writes the default table (254 slots, records 0-3 started).
void StartDefaultApps(CqxBaseApp* manager);
// The batch of the files the apps make at their start (a cold start's
// files: one storage sync for the whole table), while start-up starts the
// table; null otherwise. An app joins it (tag: its slot) only for files
// that nothing reads back before the batch ends.
class FileSyncBatch;
FileSyncBatch* AppStartFileBatch();
void SetAppStartFileBatch(FileSyncBatch* batch);
// Builds the app of a type in a slot through the app manager's factory.
// True when the slot holds a started app afterwards (also when it already
// held one of the type). Slot 0 takes only the System app (type 0), and
// outside start-up not at all: its directory is the data tree's root.
bool StartAppInSlot(uint8_t slot, uint8_t type, const char* rowText, const char* options, bool duringStart,
                    uint8_t flags);
// Stops the slot's app, takes it out of the slot, stops and joins its
// threads, waits for its configuration write and its lock, then frees it.
// An app whose threads do not end or whose lock stays held is left in
// memory (reported), never freed under its users. clearSlot: also the
// slot's options and the app's directory.
void DeleteApp(uint8_t slot, bool clearSlot, uint32_t sleepMs);
// Stops and deletes every app (the app manager's shutdown).
void SystemShutdown(CqxBaseApp* manager);
// Work a library finishes at the exit once its threads have seen it (the
// meter runs' last drain of their record queues): SystemShutdown waits for
// every done() to answer true (at most a few seconds) before it deletes the
// apps. Registered once per library.
void AddExitDrain(bool (*done)());
// Deletes what is left in the table and frees it (app manager destructor).
void FreeAppTable();

// ---- Table files ----

// Clears the records and options of slots without a live app, then
// rewrites "\appTable.cfg" and "\appOptions.cfg" whole.
void WriteAppTable();
// Writes one record of "\appTable.cfg", only within the file's current
// length: 66, or 0.
uint32_t WriteAppTableRecord(uint32_t index, const AppTableRecord* record);
// Sets "\appTable.cfg" to count records (created when missing; empty
// records appended, or the file cut).
void ResizeAppTableFile(uint8_t count);
// Reads the options, status and remote-options files into their arrays; a
// file that is missing or short is written from the arrays.
void ReadAppOptionFiles();

// ---- Register views of the System app (index 0 = the table, n = slot n-1).
// Every view answers 0 (nothing read or written) for a slot past the count;
// otherwise the bytes read or written (1, 4 or 65). ----

int AppTableGetTypeNow(uint8_t index, uint8_t* out);
int AppTableSetTypeByte(uint8_t index, uint8_t type);
// index 0: ResizeAppTableFile; n: StartAppInSlot (not during start-up).
int AppTableSetType(uint8_t index, uint8_t type, uint8_t flags);
int AppTableGetRowText(uint8_t index, char* out65);
int AppTableSetRowText(uint8_t index, const char* text);
int AppTableSaveRow(uint8_t index);
int AppTableGetOptions(uint8_t index, char* out65);
int AppTableSetOptions(uint8_t index, const char* text);
int AppTableSaveOptions(uint8_t index);
// Options of a 0-based slot (app constructors store their defaults): 65.
int SetSlotOptions(const char* options65, uint8_t slot);
int AppTableGetRemoteOptions(uint8_t index, AppRemoteOptions* out);
int AppTableSetRemoteOptions(uint8_t index, const AppRemoteOptions* in);
int AppTableSaveRemoteOptions(uint8_t index);
// New values of remote-options byte 1 are never accepted: 0.
int AppTableCheckRemoteOption1(uint8_t index, uint8_t value);
int AppTableGetStatus(uint8_t index, uint8_t* out);
// Refuses 0 and the current value; needs a System app and a live app.
int AppTableSetStatus(uint8_t index, uint8_t value);
int AppTableSaveStatus(uint8_t index);
// The live app's GetText / SetText; 0 without an app.
int AppTableGetAppText(uint8_t index, char* out);
int AppTableSetAppText(uint8_t index, const char* text);
// The slot's name (AppTableGetName without waiting); empty when none.
NVX_String AppTableGetNameString(uint8_t index);

// ---- Saves the System app queues ----

// The System app writes a slot's remote options and status byte on its own
// thread (app-update queue). It installs itself here; without it (or
// without a System app) nothing is queued.
class AppTableSaveQueue {
public:
    virtual ~AppTableSaveQueue() = default;
    virtual void QueueRemoteOptionsSave(uint8_t slot) = 0;
    virtual void QueueStatusSave(uint8_t slot) = 0;
};
void SetAppTableSaveQueue(AppTableSaveQueue* queue);

// The 425-byte event record (its other fields are set by the System app):
// text, app number, field values a, c, d and the old and new value, written
// as register 27.0 of the System app. Nothing without a System app record.
void AddEventLogRecord(uint16_t app, uint16_t a, const char* text, uint16_t c, uint16_t d, const char oldValue[65],
                       const char newValue[65]);
