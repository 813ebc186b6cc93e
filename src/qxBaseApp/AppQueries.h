// Process-wide queries over the app table: apps by kind, start gates of app
// threads, unique app directories, the annunciator of the display and the
// app-table accessors the System app serves as registers.
//
// Sets go by the type each slot's live app answers (GetType); an empty slot
// counts as type 255.
#pragma once

#include <cstdint>

#include "qxCommon/NVX_String.h"

class CqxBaseApp;

// ---- Type sets ---------------------------------------------------------------------

// 4, 5, 6, 20, 21, 22, 23, 24, 27, 28, 30, 31, 33, 34, 35, 53, 55, 69, 70,
// 72, 106, 107.
bool IsMeasurementAppType(uint8_t type);
// 7, 41, 49 and the measurement set.
bool IsTrendFileAppType(uint8_t type);
// 3, 11, 12, 14, 15, 16, 42, 47, 57, 58, 60, 61, 67, 98, 99, 105, 109, 115.
bool IsCommAppType(uint8_t type);

// ---- Finders: the slot of the nth (from 0) live app of a set in slot
// order; the slot count when there is none. ----

uint8_t FindMeasurementAppSlot(uint8_t nth);
uint8_t FindTrendAppSlot(uint8_t nth);
uint8_t FindCommAppSlot(uint8_t nth);
uint8_t FindAlarmAppSlot(uint8_t nth);        // 8, 41
uint8_t FindAlarmSystemAppSlot(uint8_t nth);  // 8
uint8_t FindValveAppSlot(uint8_t nth);        // 9, 36
uint8_t FindThermsAppSlot(uint8_t nth);       // 11, 14
uint8_t FindType42Or46AppSlot(uint8_t nth);
uint8_t FindTankGaugeAppSlot(uint8_t nth);        // 15
uint8_t FindUnitsConversionAppSlot(uint8_t nth);  // 26
uint8_t FindType40AppSlot(uint8_t nth);
uint8_t FindType41AppSlot(uint8_t nth);
uint8_t FindType43AppSlot(uint8_t nth);
uint8_t FindType45AppSlot(uint8_t nth);
uint8_t FindType47AppSlot(uint8_t nth);
uint8_t FindPidAppSlot(uint8_t nth);  // 63
uint8_t FindType99AppSlot(uint8_t nth);

// ---- Counters: live apps of a set. ----

uint8_t CountMeasurementApps();
uint8_t CountTrendApps();
uint8_t CountCommApps();
uint8_t CountAlarmApps();
uint8_t CountAlarmSystemApps();
uint8_t CountThermsApps();
uint8_t CountType42Or46Apps();
uint8_t CountTankGaugeApps();
uint8_t CountUnitsConversionApps();
uint8_t CountType40Apps();
uint8_t CountType41Apps();
uint8_t CountType43Apps();
uint8_t CountType45Apps();
uint8_t CountType47Apps();
uint8_t CountType99Apps();

// SettingsChanged of every live app in slot order (after the station
// identifier or a network identity changed).
void NotifyAppsIdentityChanged();

// ---- Start gates ----------------------------------------------------------------------

// Unless the process is exiting: waits one top of second at a time (at
// least once) until start-up is complete, then tosCount more; sets the
// app's running flag when an app is given.
void WaitStartupComplete(uint32_t tosCount, CqxBaseApp* app);

// The keys of an option text the start gate reads.
struct StartGateOptions {
    uint32_t delay;   // "delay": tops of second after the wait (3 when absent, at most 30)
    bool hasTarget;   // "wait" names a slot other than 0
    uint32_t target;  // that slot (a type.n target is resolved to its record's slot)
    bool targetMissing;  // a type.n target with no such record
};
StartGateOptions ParseStartGate(const char* options);

// ---- Directories ---------------------------------------------------------------------------

// True when no app of the table has dir as its directory (ignoring case).
bool IsAppDirFree(const char* dir);

// ---- Annunciator ----------------------------------------------------------------------------

// What the Display app offers for annunciators; the display class
// implements it beside CqxApp (found with a dynamic_cast).
class AnnunciatorDisplay {
public:
    virtual ~AnnunciatorDisplay() = default;
    // Whether the display can show annunciators now (its port is open).
    virtual bool AnnunciatorsReady() = 0;
    // Shows the code (255 none) at the position assigned to app appNo.
    virtual void ShowAnnunciator(uint8_t appNo, uint8_t code) = 0;
};
// Hands the code to the Display app (the live app of the first record of
// type 2) when it is ready.
void ForwardAnnunciator(CqxBaseApp* app, uint8_t appNo, uint8_t code);

// ---- App-table accessors (appNo1 = slot + 1; 0 = the table itself) ----------------

// 0: the slot count; else (after WaitAppSlotReady) the record's type
// byte, 255 for an empty slot. Returns 1 (0 for a slot past the count).
int AppTableGetType(uint8_t appNo1, uint8_t* out);
// 0: the slot count as "%d". The live app's GetName, else the catalog name
// of the record's type ("%s-1" when two or more records have that type).
// The text length, 0 when nothing was written.
int AppTableGetName(uint8_t appNo1, char* out65, bool noWait);
// 0: the slot count; the live app's GetPartNumber, else the active row of
// the record's type as "%07lu-%03u". The text length, 0 when none.
int AppTableGetPartNumber(uint8_t appNo1, char* out65);
// The live app's SetName; 0 for appNo1 0, a slot past the count or no app.
int AppTableSetName(uint8_t appNo1, const char* name);
// Remote-options byte 0 of the slot: a non-zero value is refused for the
// types 0, 1, 11, 12, 15, 57, 58, 109, 116 (entry {0, 1, ...}, answer 0);
// otherwise the entry becomes {0, 255, ...} and the answer is 1.
int AppTableSetRemoteOption0(uint8_t appNo1, uint8_t value);
