#include "qxBaseApp/AppTable.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "osal/osal_device.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

CqxApp* AppManager = nullptr;

namespace {

// A deletion waits for a configuration write of the app only when one is
// queued, and made at once, not at its deadline: at most this long at run
// time, and at shutdown at most kShutdownWriteWaitMs for all apps together,
// so that the stop ends well inside what a supervisor allows (10 s) before
// it kills the program.
constexpr uint32_t kWriteConfigWaitMs = 5000;
constexpr uint32_t kShutdownWriteWaitMs = 5000;
constexpr int kDeleteLockTries = 50;
constexpr uint32_t kDeleteLockTryMs = 100;
constexpr int kShutdownPriority = 90;
constexpr uint32_t kThreadWaitMs = 30000;
constexpr uint32_t kThreadPollMs = 10;
constexpr uint32_t kExitDrainWaitMs = 5000;
// How long a deletion waits for the app's own threads to end.
constexpr uint32_t kAppThreadJoinMs = 5000;
// At shutdown the threads had their 30 s already: what is left gets a
// short join after a time-out, a longer one otherwise.
constexpr uint32_t kShutdownJoinMs = 2000;
constexpr uint32_t kShutdownJoinAfterTimeoutMs = 100;
// How long a deletion waits for register calls still running in the app.
constexpr uint32_t kPinWaitMs = 5000;

std::atomic<CqxBaseApp*> g_apps[qxtable::kSlots];
AppTableRecord g_records[qxtable::kSlots];
char g_options[qxtable::kSlots][65];
uint8_t g_status[qxtable::kSlots];
AppRemoteOptions g_remote[qxtable::kSlots];
std::atomic<uint8_t> g_slotCount{0};
std::atomic<uint32_t> g_startedApps{0};
std::atomic<AppTableSaveQueue*> g_saveQueue{nullptr};

void ClearRecord(uint8_t slot)
{
    g_records[slot].type = kEmptyAppType;
    std::memset(g_records[slot].text, 0, sizeof g_records[slot].text);
    std::memset(g_options[slot], 0, sizeof g_options[slot]);
}

void SetRecord(uint8_t slot, uint8_t type, const char* text)
{
    g_records[slot].type = type;
    std::memset(g_records[slot].text, 0, sizeof g_records[slot].text);
    std::snprintf(g_records[slot].text, sizeof g_records[slot].text, "%s", text ? text : "");
}

void LogNotStarted(uint8_t slot, const char* name, const char* what, int value)
{
    char line[160];
    std::snprintf(line, sizeof line, "**App #%d '%s' not started. %s=%d", slot, name, what, value);
    LogSystemEvent(line);
}

// Types whose remote options survive a start-up.
bool KeepsRemoteOptions(uint8_t type)
{
    switch (type) {
    case 0: case 1: case 11: case 12: case 15: case 57: case 58: case 109: case 116: return true;
    default: return false;
    }
}

void PrintPhase(const char* what, const CpuSpan& span)
{
    PrintDebugString("SystemShutdown-It took %d msec (CPU:%5.02f%%) to %s", static_cast<int>(span.ElapsedMs()),
                     static_cast<double>(span.UsagePercent()), what);
}

// Threads created by the program (kind 0), the calling thread excluded;
// with runningOnly those whose thread function has not returned (an app's
// ended thread keeps its record until the app is deleted).
struct OwnThread {
    OSAL_THREAD handle;
    char name[65];
};

uint32_t CollectOwnThreads(OwnThread* out, uint32_t max, bool runningOnly)
{
    uint32_t n = 0, records = 0;
    ThreadLock(true);
    ThreadQuery(0, &records);
    const int32_t self = OSAL_getCurrentTid();
    for (uint32_t i = 0; i < records && n < max; ++i) {
        uint32_t kind = 1;
        int32_t tid = 0;
        if (!ThreadQuery(10, i, &kind) || kind != kThreadKindTos || !ThreadQuery(3, i, &tid) || tid == self)
            continue;
        ThreadQuery(1, i, &out[n].handle);
        uint32_t code = 0;
        if (runningOnly && out[n].handle != nullptr && OSAL_thread_getExitCode(out[n].handle, &code) == 0 &&
            code != OSAL_THREAD_STILL_ACTIVE)
            continue;
        ThreadQuery(2, i, out[n].name);
        ++n;
    }
    ThreadLock(false);
    return n;
}

// Marks the app deleted (lock count -1) once no counted holder is inside;
// false when that did not happen within the tries.
bool MarkDeleted(CqxBaseApp* app, uint8_t slot, const char* name)
{
    const int nameLen = static_cast<int>(std::strlen(name));
    bool reportedNegative = false;
    for (int attempt = 0; attempt < kDeleteLockTries; ++attempt) {
        if (OSAL_mutex_lock(app->GetLock(), kDeleteLockTryMs) == 0) {
            const bool free = app->LockCount().load() < 1;
            if (free)
                app->LockCount().store(-1);  // no more counted holders from here on
            OSAL_mutex_release(app->GetLock());
            if (free)
                return true;
            // Holders inside the app (AccessEnter) leave the mutex free: give
            // them the same 100 ms per try as a held mutex.
            OSAL_sleep(kDeleteLockTryMs);
        } else if (app->LockCount().load() < 0 && !reportedNegative) {
            // Marked already, but someone still holds the mutex: freeing it
            // now would pull the lock from under that thread. Keep trying.
            QX_LOCATION();
            PrintDebugString("App %d (%.*s) Lock Count already negative %d", slot, nameLen, name,
                             app->LockCount().load());
            reportedNegative = true;
        }
    }
    QX_LOCATION();
    PrintDebugString("Failed to Lock App Mutex for %d (%.*s)- Delete App anyways: %d locks left", slot, nameLen, name,
                     app->LockCount().load());
    return false;
}

// Frees an app that is no longer in its slot. Its threads are stopped and
// joined first and its lock must be free; otherwise the object is left in
// memory (a leak is harmless, a use after free is not). True when freed.
bool FreeApp(CqxBaseApp* app, uint8_t slot, bool clearSlot, uint32_t joinMs)
{
    char name[65] = {};
    app->GetName(name);
    // A deleter that holds the app's lock (the creation hold) would keep the
    // app's threads from ever leaving their start gate.
    if (OSAL_mutex_owner(app->GetLock()) == OSAL_getCurrentTid())
        AccessUnlockAll(app, app->GetLock());
    if (!app->JoinAppThreads(joinMs)) {
        QX_LOCATION();
        PrintDebugString("App %d (%s) not freed: its threads did not end", slot, name);
        return false;
    }
    if (!MarkDeleted(app, slot, name)) {
        QX_LOCATION();
        PrintDebugString("App %d (%s) not freed: its lock is still held", slot, name);
        return false;
    }
    if (!clearSlot) {
        delete app;
        return true;
    }
    std::string dir = app->GetAppDir() ? app->GetAppDir() : "";
    app->DeleteAppDir();
    delete app;
    // Checked as for any slot: never the System app's root directory, the
    // security file or another app's directory.
    if (!dir.empty())
        DeleteAppDirTree(dir.c_str());
    return true;
}

// The app's last configuration write: a deletion that clears the slot drops
// a pending one; otherwise a queued one is made now. Waits (at most waitMs)
// only for what the file thread was actually asked to do.
void FinishQueuedWrite(CqxBaseApp* app, uint8_t slot, bool clearSlot, uint32_t waitMs)
{
    OSAL_EVENT done = app->GetWriteConfigEvent();
    if (done == nullptr)
        return;
    bool asked = false;
    if (clearSlot)
        asked = StopFileWrite(app) && WriteCfgServing();
    else if (WriteCfgQueued(app))
        asked = ScheduleWriteCfg(app, 0);
    if (!asked || OSAL_waitOne(done, waitMs) == OSAL_WAIT_OBJECT_0)
        return;
    char name[65] = {};
    app->GetName(name);
    QX_LOCATION();
    PrintDebugString("App %d (%s): its configuration write did not end within %u ms", slot, name,
                     static_cast<unsigned>(waitMs));
}

void DeleteAppJoin(uint8_t slot, bool clearSlot, uint32_t sleepMs, uint32_t joinMs,
                   uint32_t writeWaitMs = kWriteConfigWaitMs)
{
    CqxBaseApp* app = GetApp(slot);
    if (app == nullptr)
        return;
    app->Stop();
    if (sleepMs != 0)
        OSAL_sleep(sleepMs);
    // Out of the slot before anything else: lookups no longer find it. A
    // concurrent deletion of the same slot took it already.
    if (!g_apps[slot].compare_exchange_strong(app, nullptr))
        return;
    for (uint32_t n = g_startedApps.load(); n > 0 && !g_startedApps.compare_exchange_weak(n, n - 1);) {
    }
    if (slot != 0)
        FinishQueuedWrite(app, slot, clearSlot, writeWaitMs);
    if (clearSlot) {
        std::memset(g_options[slot], 0, sizeof g_options[slot]);
        g_remote[slot] = qxtable::NewRemoteOptions();
    }
    // Calls that found the app before it left the slot finish first.
    if (!WaitAppSlotUnpinned(slot, kPinWaitMs)) {
        char name[65] = {};
        app->GetName(name);
        QX_LOCATION();
        PrintDebugString("App %d (%s) not freed: register calls into it did not end", slot, name);
        return;
    }
    FreeApp(app, slot, clearSlot, joinMs);
}

}  // namespace

// ---- Slot arrays (shared with the table files) ----------------------------------------

namespace qxtable {

AppTableRecord& Record(uint8_t slot) { return g_records[slot]; }
char* Options(uint8_t slot) { return g_options[slot]; }
uint8_t& Status(uint8_t slot) { return g_status[slot]; }
AppRemoteOptions& Remote(uint8_t slot) { return g_remote[slot]; }

AppRemoteOptions NewRemoteOptions()
{
    return AppRemoteOptions{{0, 255, 0, 0}};
}

void Allocate(uint8_t count)
{
    for (int i = 0; i < kSlots; ++i) {
        ClearRecord(static_cast<uint8_t>(i));
        g_status[i] = 0;
        g_remote[i] = NewRemoteOptions();
        g_apps[i].store(nullptr);
    }
    g_slotCount.store(count);
}

AppTableSaveQueue* SaveQueue()
{
    return g_saveQueue.load();
}

}  // namespace qxtable

void SetAppTableSaveQueue(AppTableSaveQueue* queue)
{
    g_saveQueue.store(queue);
}

// ---- Lookups -------------------------------------------------------------------------------

uint8_t GetAppCount()
{
    return g_slotCount.load();
}

namespace {
std::atomic<FileSyncBatch*> g_startBatch{nullptr};
}  // namespace

FileSyncBatch* AppStartFileBatch()
{
    return g_startBatch.load();
}

void SetAppStartFileBatch(FileSyncBatch* batch)
{
    g_startBatch.store(batch);
}

CqxBaseApp* GetApp(uint8_t slot)
{
    if (slot >= GetAppCount())
        return nullptr;
    return g_apps[slot].load();
}

// Pinned: the app may be taken out of its slot and freed meanwhile.
uint8_t GetAppType(uint8_t slot)
{
    PinnedApp app(slot);
    return app ? app->GetType() : kEmptyAppType;
}

uint8_t GetAppTypeOfSlot(uint8_t slot)
{
    return GetAppType(slot);
}

uint8_t GetAppRecordType(uint8_t slot)
{
    return slot < GetAppCount() ? g_records[slot].type : kEmptyAppType;
}

bool GetAppRecord(uint8_t slot, AppTableRecord* out)
{
    if (slot >= GetAppCount() || out == nullptr)
        return false;
    *out = g_records[slot];
    out->text[sizeof out->text - 1] = 0;
    return true;
}

uint32_t CountAppsOfType(uint8_t type)
{
    uint32_t n = 0;
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        PinnedApp app(s);
        if (app && app->GetType() == type)
            ++n;
    }
    return n;
}

uint32_t CountTableAppsOfType(uint8_t type)
{
    uint32_t n = 0;
    for (uint8_t s = 0; s < GetAppCount(); ++s)
        if (g_records[s].type == type)
            ++n;
    return n;
}

uint8_t FindAppSlot(uint8_t type, uint8_t nth)
{
    uint8_t seen = 0;
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        if (g_records[s].type != type)
            continue;
        if (seen++ == nth)
            return s;
    }
    return GetAppCount();
}

uint8_t FindAppByRegister(uint8_t type, uint8_t array, uint16_t index, const void* value)
{
    if (value == nullptr)
        return GetAppCount();
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        if (GetAppType(s) != type)
            continue;
        const int size = AppRegisterGetSize(s, array, index);
        if (size <= 0 || size > 65)
            continue;
        uint8_t buf[65] = {};
        const int got = AppRegisterGet(s, array, index, buf);
        if (got > 0 && std::memcmp(buf, value, static_cast<size_t>(size)) == 0)
            return s;
    }
    return GetAppCount();
}

uint8_t FindIoAppForModule(uint32_t module)
{
    const uint8_t want[4] = {static_cast<uint8_t>(module <= 7 ? 1 : 2), 0, 0, 0};
    return FindAppByRegister(1, 246, 0, want);
}

uint8_t FindAppSlotByPath(const NVX_String& path)
{
    for (uint8_t s = 1; s < GetAppCount(); ++s) {
        PinnedApp app(s);
        if (!app || app->GetAppDir() == nullptr || !IsAppDirAllowed(app->GetAppDir(), s))
            continue;
        NVX_String data(app->GetAppDir()), cold(app->GetAppDir());
        MapDataPath(data);
        MapColdPath(cold);
        if ((!data.IsEmpty() && PathIsWithin(path, data)) || (!cold.IsEmpty() && PathIsWithin(path, cold)))
            return s;
    }
    return 0;
}

int AppRegisterGetBlock(uint8_t slot, uint8_t array, uint16_t index, void* buffer)
{
    PinnedApp app(slot);
    return app ? app->GetRegBlock(array, index, buffer) : 0;
}

int AppRegisterSetBlock(uint8_t slot, uint8_t array, uint16_t index, const void* buffer)
{
    PinnedApp app(slot);
    return app ? app->SetRegBlock(array, index, buffer) : 0;
}

uint32_t MakeRegister(uint8_t app, uint8_t array, uint16_t index)
{
    return static_cast<uint32_t>(app) | (static_cast<uint32_t>(array) << 8) | (static_cast<uint32_t>(index) << 16);
}

uint32_t GetStartedAppCount()
{
    return g_startedApps.load();
}

// ---- Lifecycle ----------------------------------------------------------------------------------

bool StartAppInSlot(uint8_t slot, uint8_t type, const char* rowText, const char* options, bool duringStart,
                    uint8_t flags)
{
    if (slot >= GetAppCount() || AppManager == nullptr)
        return false;
    CqxBaseApp* current = GetApp(slot);
    // 1. The slot runs that type already.
    if (current != nullptr && current->GetType() == type)
        return true;
    // The System app's directory is the data tree's root: replacing or
    // removing it would delete the whole tree.
    if (slot == 0 && (type != 0 || !duringStart)) {
        QX_LOCATION();
        PrintDebugString("App 0 is the System app: type %d refused", type);
        return false;
    }

    // Copies first: the caller's texts may be the slot's own, which the
    // deletion clears.
    char text[65] = {};
    char opts[65] = {};
    std::snprintf(text, sizeof text, "%s", rowText ? rowText : "");
    std::snprintf(opts, sizeof opts, "%s", options ? options : "");
    char name[65];
    GetAppTypeName(type, name);

    // 2.
    if (current != nullptr) {
        const int holds = duringStart ? 0 : AccessUnlockAll(AppManager, nullptr);
        DeleteApp(slot, true, 500);
        if (!duringStart)
            AccessRelock(AppManager, holds, nullptr);
    }
    // 3.
    const uint8_t statusBefore = g_status[slot];
    const bool trackStatus = (flags & 1) != 0 || slot == 0;
    if (trackStatus)
        g_status[slot] = kSlotStatusStarting;

    CqxBaseApp* app = nullptr;
    if (GetStartedAppCount() >= GetMaxApps()) {
        // 4.
        char line[160];
        std::snprintf(line, sizeof line, "MAX(%ld) ALLOWED APPS reached! App(%d) '%s' not started.",
                      static_cast<long>(GetMaxApps()), slot, name);
        LogSystemEvent(line);
        g_status[slot] = kSlotStatusMaxApps;
    } else {
        // 5. The slot's options are in place before the constructor, which
        // may store its defaults (SetSlotOptions).
        std::memcpy(g_options[slot], opts, sizeof g_options[slot]);
        const int holds = duringStart ? 0 : AccessUnlockAll(AppManager, nullptr);
        app = AppManager->CreateApp(type, slot, text, opts);
        if (!duringStart)
            AccessRelock(AppManager, holds, nullptr);
        if (app != nullptr && app == GetApp(slot))
            return true;  // the factory handed back the slot's own app
        if (app != nullptr && app->GetStartCode() == 0)
            app->Initialize();
        if (app != nullptr && app->GetStartCode() == 0)
            app->PostInitialize();
        if (app != nullptr && app->GetStartCode() != 0) {
            // 6. The directory is kept: a start that failed once (a missing
            // device, a bad file) must not erase the app's configuration and
            // records. The failure is logged; the slot is cleared.
            if (type != kEmptyAppType)
                LogNotStarted(slot, name, "Code", app->GetStartCode());
            StopFileWrite(app);
            app->Stop();
            FreeApp(app, slot, false, kAppThreadJoinMs);
            ClearRecord(slot);
            return false;
        }
    }
    if (app == nullptr) {
        // 7.
        if (type != kEmptyAppType)
            LogNotStarted(slot, name, "Type", type);
        ClearRecord(slot);
        return false;
    }

    // 8.
    AppRemoteOptions& remote = g_remote[slot];
    if (!duringStart || (!KeepsRemoteOptions(type) && remote.bytes[0] != 0)) {
        remote.bytes[0] = 0;
        remote.bytes[1] = 255;
    }
    if (trackStatus)
        g_status[slot] = kSlotStatusStarted;
    SetRecord(slot, type, text);
    g_apps[slot].store(app);
    for (uint32_t n = g_startedApps.load(); n < GetMaxApps() && !g_startedApps.compare_exchange_weak(n, n + 1);) {
    }
    if (AppTableSaveQueue* queue = g_saveQueue.load(); queue != nullptr && FindAppSlot(0, 0) < GetAppCount() &&
                                                        GetApp(FindAppSlot(0, 0)) != nullptr) {
        queue->QueueRemoteOptionsSave(slot);
        if (!duringStart && g_status[slot] != statusBefore)
            queue->QueueStatusSave(slot);
    }
    // Started after start-up: its creation hold is released at once, since
    // StartupComplete has passed.
    if (!duringStart)
        AccessUnlock(app, app->GetLock(), false);
    return true;
}

void DeleteApp(uint8_t slot, bool clearSlot, uint32_t sleepMs)
{
    DeleteAppJoin(slot, clearSlot, sleepMs, kAppThreadJoinMs);
}

void CqxBaseApp::StartupComplete()
{
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        CqxBaseApp* app = GetApp(s);
        if (app != nullptr)
            AccessUnlock(app, app->GetLock(), false);  // the creation hold
    }
    ColdStartFlag.store(0);
    StartupDone.store(1);
    LogStartupEvent("Startup Complete.");
}

namespace {

std::mutex g_exitDrainLock;
std::vector<bool (*)()> g_exitDrains;

bool ExitDrainsDone()
{
    std::lock_guard<std::mutex> g(g_exitDrainLock);
    for (bool (*done)() : g_exitDrains)
        if (!done())
            return false;
    return true;
}

}  // namespace

void AddExitDrain(bool (*done)())
{
    std::lock_guard<std::mutex> g(g_exitDrainLock);
    if (std::find(g_exitDrains.begin(), g_exitDrains.end(), done) == g_exitDrains.end())
        g_exitDrains.push_back(done);
}

void SystemShutdown(CqxBaseApp*)
{
    OSAL_THREAD self = OSAL_thread_current();
    const int savedPriority = GetThreadPriority(self);
    SetThreadPriority(self, kShutdownPriority);

    CpuSpan span;
    span.Start();
    const uint8_t count = GetAppCount();
    for (int s = count - 1; s >= 1; --s)
        if (CqxBaseApp* app = GetApp(static_cast<uint8_t>(s)))
            app->Stop();
    AppExiting.store(1);
    // Every thread waiting for its second sees the exit now rather than
    // after the top-of-second wait's time-out.
    ThreadWakeAllTos();
    // Writes waiting for their deadlines are made now, while every app
    // still exists.
    FlushWriteCfgService();
    for (const uint32_t start = OSAL_get_time_ms(); !ExitDrainsDone();) {
        if (OSAL_DeltaTime(start) >= kExitDrainWaitMs) {
            QX_LOCATION();
            PrintDebugString("SystemShutdown: the last drains did not end within %u ms",
                             static_cast<unsigned>(kExitDrainWaitMs));
            break;
        }
        OSAL_sleep(kThreadPollMs);
    }

    OSAL_DRIVER tos = OSAL_driverOpen(OSAL_DEV_TOPOFSECOND, 0);
    if (tos != nullptr) {
        OSAL_ioctl(tos, OSAL_IOCTL_TOS_STOP, nullptr, 0, nullptr, 0, nullptr);
        OSAL_driverClose(tos);
    }
    PrintPhase("stop RTC driver", span);

    // The Bluetooth service is stopped here with the service control.
    SetThreadPriority(self, savedPriority);

    span.Start();
    OwnThread threads[256];
    uint32_t lastSecond = 0xFFFFFFFFu;
    bool timedOut = false;
    for (;;) {
        const uint32_t n = CollectOwnThreads(threads, 256, true);
        // The caller is not counted; the platform keeps up to three of its
        // own that never end here.
        if (n + 1 <= 3)
            break;
        const uint32_t elapsed = span.ElapsedMs();
        if (elapsed >= kThreadWaitMs) {
            QX_LOCATION();
            PrintDebugString("Timed out waiting for other threads to terminate %d", static_cast<int>(n));
            timedOut = true;
            break;
        }
        if (elapsed / 1000 != lastSecond) {
            lastSecond = elapsed / 1000;
            for (uint32_t i = 0; i < n; ++i)
                PrintDebugString("Waiting for thread %s to exit", threads[i].name);
            PrintDebugString("Main Thread  waiting for %d other threads to terminate %.3fsec", static_cast<int>(n),
                             elapsed * 0.001);
        }
        OSAL_sleep(kThreadPollMs);
    }
    PrintPhase("shutdown all threads", span);

    const uint32_t joinMs = timedOut ? kShutdownJoinAfterTimeoutMs : kShutdownJoinMs;
    span.Start();
    for (int s = count - 1; s >= 1; --s) {
        const uint32_t spent = span.ElapsedMs();
        DeleteAppJoin(static_cast<uint8_t>(s), false, 0, joinMs,
                      spent < kShutdownWriteWaitMs ? kShutdownWriteWaitMs - spent : 0);
    }
    PrintPhase("delete all Apps", span);
    span.Start();
    if (CqxBaseApp* sys = GetApp(0))
        sys->Stop();
    // The file thread makes every write still pending (the System app's
    // own too, while it exists) and ends.
    ShutdownWriteCfgService();
    DeleteAppJoin(0, false, 0, joinMs);
    PrintPhase("delete System App", span);

    span.Start();
    BackupStop();
    PrintPhase("delete qxBackup", span);

    span.Start();
    uint32_t records = 0;
    ThreadLock(true);
    ThreadQuery(0, &records);
    ThreadLock(false);
    if (records > 1) {
        PrintDebugString("SystemShutdown %d threads not stopped", static_cast<int>(records));
        const uint32_t n = CollectOwnThreads(threads, 256, false);
        for (uint32_t i = 0; i < n; ++i) {
            OSAL_THREAD h = threads[i].handle;
            if (h != nullptr)
                ThreadDelete(&h, 50);
        }
    }
    ThreadRemoveCurrent();
    PrintPhase("stop remaining thread", span);
}

void FreeAppTable()
{
    for (int s = GetAppCount() - 1; s >= 0; --s)
        DeleteApp(static_cast<uint8_t>(s), false, 0);
    qxtable::Allocate(0);
}
