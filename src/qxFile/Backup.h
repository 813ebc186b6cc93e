// Backup of the RAM data tree (\qxData, ROOT/qxData) into flash
// (ROOT/mmcData/qxData), the cold store and the deploy copies.
//
// The "QXBackup" thread runs the backup script (\qxData\qxbackup\qxbackup.sh)
// with /bin/sh; the script mirrors the data tree with rsync. A pass is
// requested by the file layer (BackupGuard.h) when the last open file
// closes a period after the previous pass, runs at a timed wake-up when
// changes are pending, and once more at stop. Passes are at least 30 s
// apart (except the last one at stop); while one runs, every write of the
// file layer waits for it.
//
// The script is the program's own: before every pass its text is compared
// with the built-in one and rewritten when it differs, so a script planted
// in the data tree or the cold store never runs. Hosts may not write under
// \qxbackup (IsHostWritablePath in FilePath.h).
#pragma once

#include <cstdint>
#include <string>

#include "qxCommon/NVX_String.h"

// The script inside the program (a full path, used without mapping), its
// directory in the data tree and in the cold store.
extern const wchar_t* const kBackupScriptPath;  // \qxData\qxbackup\qxbackup.sh
extern const wchar_t* const kBackupDir;         // \qxbackup
// The mirror of the data tree (root tree).
extern const wchar_t* const kBackupMirrorPath;  // \mmcData\qxData

// Backup periods accepted (seconds); others keep the current one.
constexpr uint32_t kBackupPeriodMin = 31;
constexpr uint32_t kBackupPeriodMax = 3600;
constexpr uint32_t kBackupPeriodDefault = 60;

// Starts the backup thread with periodSeconds (31..3600 replace the
// period, anything else keeps it; 0 thus restarts a stopped thread with the
// current period). Nothing happens while the thread runs, or when
// BackupTreesReady says no.
void BackupStart(uint32_t periodSeconds);
// True when the data tree and its mirror are directories; a missing mirror
// folder is made inside an existing \mmcData. Otherwise false, and the
// reason goes to the debug output and the system log, once per reason.
bool BackupTreesReady();
// Asks the thread for a last pass and to end; waits up to 30 s for it.
void BackupStop();
// From the start of shutdown on, closing files requests no pass (BackupStop
// clears it again).
void BackupSuspend();
// Keeps the schedule on the minute (+4 s) and requests a pass when one is
// more than one and a half periods overdue (the meter runs' file writer).
void BackupTriggerIfOverdue();

// Statistics, 8 words: 0 last backup time at the end of the last pass,
// 1 passes, 2 last duration ms, 3 smoothed duration ms, 4 longest ms,
// 5 passes forced while files stayed open, 6 deferred triggers (refused
// while a pass ran, and timed passes for pending changes), 7 the pending
// count. A null out clears the statistics.
constexpr uint32_t kBackupStatsWords = 8;
void BackupGetStats(uint32_t* out);

// The backup thread's script handling (also for tests):
// the built-in text for the current root (its paths are the host paths of
// the trees under the root folder, so a test root never mirrors outside).
std::string BackupScriptText();
// Makes sure the script exists and is the built-in text (restoring the
// directory from the cold store first when the script is missing) and
// marks it executable. False when it could not be made current.
bool BackupScriptPrepare();
// Writes the built-in text to path (a full path) as a whole (a crash leaves
// the old file or the new). "qxBackup.sh written".
bool BackupScriptWrite(const NVX_String& path);
// True when the script at kBackupScriptPath is a regular file holding
// exactly the built-in text; otherwise rewrites it and answers whether
// that succeeded.
bool BackupScriptEnsure();

// ---- Cold store and deploy copies ---------------------------------------------
// (CopyToCold and CopyFromCold are in qxFile.h.)

// CopyToCold of \qxbackup with "*.*", not recursive.
bool CopyBackupDirToCold();
// Copies the entries of dir in the deploy area (\Flash\Deploy) matching
// pattern (a name pattern without separators) into dir of the flash tree,
// or of the root tree; each file is written beside and renamed over the
// old one, so a failed copy leaves the old file whole; attributes 128.
// recursive: subdirectories in the listing too, all levels, same pattern.
// True when every file was copied.
bool CopyDeployToFlash(const NVX_String& dir, const wchar_t* pattern, bool recursive);
bool CopyDeployToRoot(const NVX_String& dir, const wchar_t* pattern, bool recursive);

// ---- State, for the System app's registers and for tests ------------------------

bool BackupRunning();
uint32_t BackupGetPeriod();
// Last backup time (system seconds since 1970; period boundary + 4).
uint32_t BackupLastTime();

// Test seams.
// Requests a pass now, as a closing file would when one is due (a
// suspended backup ignores it). With waitMs > 0 waits until a pass that
// began after the call has ended: true when one did.
bool BackupRequestPass(uint32_t waitMs);
// Smallest spacing between the starts of two passes (default 30000 ms).
void BackupSetPassSpacingMs(uint32_t ms);
// Passes started and ended since the process began (never cleared).
uint32_t BackupPassesStarted();
uint32_t BackupPassesEnded();
// Called by the backup thread inside every pass, with the pass lock held,
// before the script runs (null removes it).
using BackupPassHook = void (*)(void* context);
void BackupSetPassHook(BackupPassHook hook, void* context);
