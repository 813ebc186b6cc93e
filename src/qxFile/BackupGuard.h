// Coordination of the file layer with the background backup of the data
// tree: a copy taken while files are half written is useless, so every open
// file (from open to close) and every running operation that changes a tree
// is counted as pending, and writers wait while a backup pass runs.
//
// The file layer calls Enter / Leave around every changing operation (an
// open file under its handle, other operations under the negative codes
// below) and WaitIdle before it writes. When the last pending operation
// ends and a period has passed since the last pass, Leave asks the backup
// thread for a pass (Backup.h); while a pass runs its thread holds the pass
// lock that WaitIdle waits on. Before the backup was first started the guard
// only counts and WaitIdle returns at once.
//
// Lock order: the guard's state mutex (2000 ms) before the pass lock.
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
    // Ends one (never below 0) and marks that the tree changed. When the
    // count falls to 0 a period after the last pass, a pass is requested;
    // when files stay open for two periods, one is forced anyway.
    static void Leave(int32_t handleOrCode);
    // Waits while a backup pass runs (at most max(5 s, longest pass)); never
    // fails the caller, which goes on after the time-out in any case.
    static void WaitIdle();

    // Starts the backup thread (BackupStart in Backup.h).
    static void Start(uint32_t periodSeconds);

    // Open files plus running operations.
    static uint32_t PendingCount();
    // Whether a pending operation ended since the flag was last taken; a
    // pass takes (clears) it when it begins.
    static bool TakeChanges();

    // Test seam: one observer of every call (null removes it). Set it while
    // no file operation runs.
    static void SetObserver(BackupGuardObserver observer, void* context);
};
