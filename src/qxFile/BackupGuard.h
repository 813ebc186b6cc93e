// Coordination of the file layer with the background backup of the data
// tree: a copy taken while files are half written is useless, so every open
// file (from open to close) and every running operation that changes a tree
// is counted as pending, and writers wait while a backup pass runs.
//
// The file layer calls Enter / Leave around every changing operation (an
// open file under its handle, other operations under the negative codes
// below) and WaitIdle before it writes. The backup thread plugs in here:
// requesting a pass when the last pending operation ends, and holding the
// pass lock that WaitIdle waits on. Until it runs, the guard only counts and
// WaitIdle returns at once.
#pragma once

#include <cstdint>

// Codes of counted operations (open files are counted under their handle).
enum BackupOpCode : int32_t {
    kBackupOpCreateFile = -99,
    kBackupOpCreateDir = -100,
    kBackupOpPruneFiles = -101,
    kBackupOpDeleteDataDir = -102,
    kBackupOpDeleteDirAll = -103,
    kBackupOpDeleteDeployDir = -104,
    kBackupOpDeleteFile = -105,
    kBackupOpRestoreFromCold = -106,
    kBackupOpDeployToRoot = -108,
    kBackupOpDeployToFlash = -109,
    kBackupOpMoveFile = -110,
    kBackupOpCopyDirFiles = -111,
};

// What an observer sees (tests follow the calls of the file layer).
enum class BackupGuardEvent : uint8_t { Enter, Leave, WaitIdle };
using BackupGuardObserver = void (*)(BackupGuardEvent event, int32_t handleOrCode, void* context);

class BackupGuard {
public:
    // Counts one pending file or operation; the argument only names it.
    static void Enter(int32_t handleOrCode);
    // Ends one (never below 0) and marks that the tree changed; the backup
    // requests its pass here when the count falls to 0.
    static void Leave(int32_t handleOrCode);
    // Waits while a backup pass runs; never fails the caller, which goes on
    // after the wait's time-out in any case.
    static void WaitIdle();

    // Open files plus running operations.
    static uint32_t PendingCount();
    // Whether a pending operation ended since the flag was last taken; the
    // backup takes (reads and clears) it when a pass begins.
    static bool TakeChanges();

    // Test seam: one observer of every call (null removes it). Set it while
    // no file operation runs.
    static void SetObserver(BackupGuardObserver observer, void* context);
};
