#include "qxBaseApp/AppTable.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "osal/osal_device.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/WriteCfgService.h"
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

constexpr int kMaxSlots = 256;
constexpr uint8_t kDefaultSlotCount = 254;
constexpr uint32_t kWriteConfigWaitMs = 45000;
constexpr int kDeleteLockTries = 50;
constexpr uint32_t kDeleteLockTryMs = 100;
constexpr int kShutdownPriority = 90;
constexpr uint32_t kThreadWaitMs = 30000;

struct DefaultRecord {
    uint8_t type;
    const char* text;
};
// Rows 0-3 of every table.
constexpr DefaultRecord kDefaultAppRecords[4] = {
    {0, "Dir =\\"},
    {3, "Dir = \\Comm-1"},
    {3, "Dir =  \\Comm-2"},
    {3, "Dir = \\Comm-3"},
};

std::atomic<CqxBaseApp*> g_apps[kMaxSlots];
AppTableRecord g_records[kMaxSlots];
char g_options[kMaxSlots][65];
std::atomic<uint8_t> g_slotCount{0};
std::atomic<uint32_t> g_startedApps{0};

void ClearRecord(uint8_t slot)
{
    g_records[slot].type = kEmptyAppType;
    std::memset(g_records[slot].text, 0, sizeof g_records[slot].text);
    std::memset(g_options[slot], 0, sizeof g_options[slot]);
}

void SetRecord(uint8_t slot, uint8_t type, const char* text)
{
    g_records[slot].type = type;
    std::snprintf(g_records[slot].text, sizeof g_records[slot].text, "%s", text ? text : "");
}

void AllocateSlots(uint8_t count)
{
    for (int i = 0; i < kMaxSlots; ++i) {
        ClearRecord(static_cast<uint8_t>(i));
        g_apps[i].store(nullptr);
    }
    g_slotCount.store(count);
}

void PrintPhase(const char* what, const CpuSpan& span)
{
    PrintDebugString("SystemShutdown-It took %d msec (CPU:%5.02f%%) to %s", static_cast<int>(span.ElapsedMs()),
                     static_cast<double>(span.UsagePercent()), what);
}

// Threads created by the program (kind 0), the calling thread excluded.
struct OwnThread {
    OSAL_THREAD handle;
    char name[65];
};

uint32_t CollectOwnThreads(OwnThread* out, uint32_t max)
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
        ThreadQuery(2, i, out[n].name);
        ++n;
    }
    ThreadLock(false);
    return n;
}

}  // namespace

uint8_t GetAppCount()
{
    return g_slotCount.load();
}

CqxBaseApp* GetApp(uint8_t slot)
{
    if (slot >= GetAppCount())
        return nullptr;
    return g_apps[slot].load();
}

uint8_t GetAppType(uint8_t slot)
{
    CqxBaseApp* app = GetApp(slot);
    return app ? app->GetType() : kEmptyAppType;
}

uint8_t GetAppTypeOfSlot(uint8_t slot)
{
    CqxBaseApp* app = g_apps[slot].load();
    return app ? app->GetType() : kEmptyAppType;
}

uint8_t GetAppRecordType(uint8_t slot)
{
    return slot < GetAppCount() ? g_records[slot].type : kEmptyAppType;
}

uint32_t CountAppsOfType(uint8_t type)
{
    uint32_t n = 0;
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        CqxBaseApp* app = GetApp(s);
        if (app && app->GetType() == type)
            ++n;
    }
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

uint32_t GetStartedAppCount()
{
    return g_startedApps.load();
}

bool ReadAppTable(CqxBaseApp*)
{
    // "\appTable.cfg" and its option, status and remote-option files are
    // read here with the table files; without them the default table runs.
    return false;
}

void StartDefaultApps(CqxBaseApp*)
{
    AllocateSlots(kDefaultSlotCount);
    // The table files are created and written here with the table files.
    for (uint8_t slot = 0; slot < 4; ++slot) {
        QX_LOCATION();
        PrintDebugString("Instantiating default app %d", slot);
        StartAppInSlot(slot, kDefaultAppRecords[slot].type, kDefaultAppRecords[slot].text, g_options[slot], true, 1);
    }
}

bool StartAppInSlot(uint8_t slot, uint8_t type, const char* rowText, const char* options, bool duringStart,
                    uint8_t /*flags*/)
{
    if (slot >= GetAppCount() || AppManager == nullptr)
        return false;
    CqxBaseApp* current = GetApp(slot);
    if (current != nullptr && current->GetType() == type)
        return true;

    char text[65] = {};
    char opts[65] = {};
    std::snprintf(text, sizeof text, "%s", rowText ? rowText : "");
    std::snprintf(opts, sizeof opts, "%s", options ? options : "");
    char name[65];
    GetAppTypeName(type, name);

    int holds = 0;
    if (current != nullptr) {
        if (!duringStart)
            holds = AccessUnlockAll(AppManager, nullptr);
        DeleteApp(slot, true, 500);
        if (!duringStart)
            AccessRelock(AppManager, holds, nullptr);
    }

    CqxBaseApp* app = nullptr;
    if (GetStartedAppCount() >= GetMaxApps()) {
        char line[160];
        std::snprintf(line, sizeof line, "MAX(%ld) ALLOWED APPS reached! App(%d) '%s' not started.",
                      static_cast<long>(GetMaxApps()), slot, name);
        LogSystemEvent(line);
    } else {
        if (!duringStart)
            holds = AccessUnlockAll(AppManager, nullptr);
        app = AppManager->CreateApp(type, slot, text, opts);
        if (!duringStart)
            AccessRelock(AppManager, holds, nullptr);
        if (app != nullptr && app->GetStartCode() == 0)
            app->Initialize();
        if (app != nullptr && app->GetStartCode() == 0)
            app->PostInitialize();
        if (app != nullptr && app->GetStartCode() != 0) {
            char line[160];
            std::snprintf(line, sizeof line, "**App #%d '%s' not started. Code=%d", slot, name, app->GetStartCode());
            LogSystemEvent(line);
            StopFileWrite(app);
            app->DeleteAppDir();
            delete app;
            ClearRecord(slot);
            return false;
        }
    }
    if (app == nullptr) {
        if (type != kEmptyAppType) {
            char line[160];
            std::snprintf(line, sizeof line, "**App #%d '%s' not started. Type=%d", slot, name, type);
            LogSystemEvent(line);
        }
        ClearRecord(slot);
        return false;
    }
    SetRecord(slot, type, text);
    std::snprintf(g_options[slot], sizeof g_options[slot], "%s", opts);
    g_apps[slot].store(app);
    if (g_startedApps.load() < GetMaxApps())
        g_startedApps.fetch_add(1);
    // Started after start-up: its creation hold is released at once, since
    // StartupComplete has passed.
    if (!duringStart)
        AccessUnlock(app, app->GetLock(), false);
    return true;
}

void DeleteApp(uint8_t slot, bool clearSlot, uint32_t sleepMs)
{
    CqxBaseApp* app = GetApp(slot);
    if (app == nullptr)
        return;
    app->Stop();
    if (sleepMs != 0)
        OSAL_sleep(sleepMs);
    g_apps[slot].store(nullptr);
    if (g_startedApps.load() > 0)
        g_startedApps.fetch_sub(1);
    if (slot != 0) {
        if (clearSlot)
            StopFileWrite(app);
        if (app->GetWriteConfigEvent() != nullptr)
            OSAL_waitOne(app->GetWriteConfigEvent(), kWriteConfigWaitMs);
    }
    char name[65] = {};
    app->GetName(name);
    const int nameLen = static_cast<int>(std::strlen(name));
    bool marked = false;
    for (int attempt = 0; attempt < kDeleteLockTries && !marked; ++attempt) {
        if (OSAL_mutex_lock(app->GetLock(), kDeleteLockTryMs) == 0) {
            if (app->LockCount().load() < 1) {
                // No more counted holders are admitted from here on.
                app->LockCount().store(-1);
                marked = true;
            }
            OSAL_mutex_release(app->GetLock());
            // Holders inside the app (AccessEnter) leave the mutex free: give
            // them the same 100 ms per try as a held mutex, or all tries pass
            // at once and the app is deleted under them.
            if (!marked)
                OSAL_sleep(kDeleteLockTryMs);
        } else if (app->LockCount().load() < 0) {
            QX_LOCATION();
            PrintDebugString("App %d (%.*s) Lock Count already negative %d", slot, nameLen, name,
                             app->LockCount().load());
            marked = true;
        }
    }
    if (!marked) {
        QX_LOCATION();
        PrintDebugString("Failed to Lock App Mutex for %d (%.*s)- Delete App anyways: %d locks left", slot, nameLen,
                         name, app->LockCount().load());
    }
    if (clearSlot) {
        std::memset(g_options[slot], 0, sizeof g_options[slot]);
        std::string dir = app->GetAppDir() ? app->GetAppDir() : "";
        app->DeleteAppDir();
        delete app;
        if (!dir.empty()) {
            NVX_String d(dir.c_str());
            DirDelete(d);
        }
    } else {
        delete app;
    }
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
    OSAL_sleep(500);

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
    for (;;) {
        const uint32_t n = CollectOwnThreads(threads, 256);
        // The caller is not counted; the platform keeps up to three of its
        // own that never end here.
        if (n + 1 <= 3)
            break;
        const uint32_t elapsed = span.ElapsedMs();
        if (elapsed >= kThreadWaitMs) {
            QX_LOCATION();
            PrintDebugString("Timed out waiting for other threads to terminate %d", static_cast<int>(n));
            break;
        }
        if (elapsed / 1000 != lastSecond) {
            lastSecond = elapsed / 1000;
            for (uint32_t i = 0; i < n; ++i)
                PrintDebugString("Waiting for thread %s to exit", threads[i].name);
            PrintDebugString("Main Thread  waiting for %d other threads to terminate %.3fsec", static_cast<int>(n),
                             elapsed * 0.001);
        }
        OSAL_sleep(100);
    }
    PrintPhase("shutdown all threads", span);

    span.Start();
    for (int s = count - 1; s >= 1; --s)
        DeleteApp(static_cast<uint8_t>(s), false, 0);
    PrintPhase("delete all Apps", span);
    span.Start();
    if (CqxBaseApp* sys = GetApp(0))
        sys->Stop();
    // The file thread makes every write still pending (the System app's
    // own too, while it exists) and ends.
    ShutdownWriteCfgService();
    DeleteApp(0, false, 0);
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
        const uint32_t n = CollectOwnThreads(threads, 256);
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
    AllocateSlots(0);
}
