/*
 * Runs the process from start to exit: QuorralixMain takes numbered start-up steps, then loops
 * once a second until a stop is asked for and the apps are shut down. Signal handlers only set
 * atomics and post a wake, which the StopWaker thread turns into a wake of the main loop. Registry
 * flags carry state from one run to the next: BootFlag stays 1 until start-up has finished,
 * ShutdownFlag asks the loop to stop, and ResetFlag turns the exit into a reboot. The order of the
 * steps matters, as the root folder comes before any path is used and the configuration-write
 * service before any app.
 */
#include "qxBaseApp/qxStartup.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "osal/osal_debug.h"
#include "osal/osal_file.h"
#include "osal/osal_process.h"
#include "osal/osal_registry.h"
#include "osal/osal_root.h"
#include "osal/osal_signal.h"
#include "osal/osal_system.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/SystemAppControl.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

const char* const kExePartNumber = "2101101-001";

namespace {

constexpr const char* kDebugLogFile = "/mmcData/Logs/Quorralix.log";
constexpr const char* kMainThreadName = "Quorralix";
constexpr const char* kRegistryRoot = "HKEY_LOCAL_MACHINE";
constexpr const char* kRegistryKey = "\\Software\\Quorralix\\";
// Build time used as the clock floor: 2022-02-16 11:19:27.
constexpr PackedDateTime kClockFloor{2, 16, 22, 11, 19, 27};
constexpr uint32_t kStartupWatchdogMs = 90000;
constexpr int kStartupPriority = 90;
constexpr const char* kFactoryColdDir = "\\Flash\\Factory\\qxCold";
constexpr const char* kColdDir = "\\Flash\\qxCold";
constexpr int64_t kDisplayLine2 = 0x10000;

// Holds the latest signal for the main loop to report; a second one arriving before the report
// replaces the first.
std::atomic<int> g_stopSignal{0};

// Wakes the main loop when a termination signal comes, so the stop begins
// at once and not at the next top of second (a handler cannot set an
// event itself).
struct StopWaker {
    OSAL_THREAD main = nullptr;
    OSAL_THREAD thread = nullptr;
    std::atomic<bool> ending{false};

    static uint32_t Run(void* self)
    {
        auto* w = static_cast<StopWaker*>(self);
        // A wake alone does not mean a stop, so StopRequested is tested before the main thread is
        // woken. End() uses the same wake to get this thread out of its endless wait.
        while (OSAL_signalWakeWait(OSAL_INFINITE) && !w->ending.load()) {
            if (StopRequested.load())
                ThreadWakeTos(w->main);
        }
        return 0;
    }
    void Start(OSAL_THREAD mainThread)
    {
        main = mainThread;
        thread = OSAL_thread_create("Stop_Waker", &StopWaker::Run, this, 0, OSAL_SCHED_OTHER, 2, false);
    }
    void End()
    {
        // Null when the thread was not started, could not be created or has already been ended, so
        // a second call does nothing. Without the thread a stop request is still seen, but only at
        // the next top of second.
        if (thread == nullptr)
            return;
        // Set before the post: in the other order the thread could wake, find ending still false
        // and go back to an endless wait, and the join would never return.
        ending.store(true);
        OSAL_signalWakePost();
        OSAL_thread_join(thread, OSAL_INFINITE);
        OSAL_thread_delete(thread);
        thread = nullptr;
    }
};
StopWaker g_stopWaker;

void RawLine(const char* text)
{
    OSAL_debugWriteRaw(text);
    OSAL_debugWriteRaw("\n");
}

// Signal context: only atomics and the raw, write(2)-only debug output.
void SignalHandler(int sig, int code)
{
    switch (sig) {
    case SIGHUP:
        // SIGHUP has no other effect than putting the handler back, so a lost terminal does not
        // end the process.
        InstallSignalHandler(SIGHUP, false, 0);
        return;
    case SIGINT:
    case SIGTERM:
        // Reported by the main loop, which also shuts down.
        g_stopSignal.store(sig);
        // Stored after g_stopSignal, so a main loop that sees the request also finds the number to
        // report.
        StopRequested.store(1);
        OSAL_signalWakePost();
        InstallSignalHandler(sig, false, 0);
        return;
    case SIGFPE:
        RawLine("Fatal: Divide by Zero exception occurred.");
        // The numbers are those Linux gives in si_code for SIGFPE, from FPE_INTDIV (1) to
        // FPE_FLTSUB (8).
        switch (code) {
        case 1: RawLine("Integer divide by zero."); break;
        case 2: RawLine("Integer overflow."); break;
        case 3: RawLine("Floating point divide by zero."); break;
        case 4: RawLine("Floating point overflow."); break;
        case 5: RawLine("Floating point underflow."); break;
        case 6: RawLine("Floating point inexact result."); break;
        case 7: RawLine("Floating point invalid operation."); break;
        case 8: RawLine("Subscript out of range."); break;
        default: RawLine("Unknown Floating Point Exception Type..."); break;
        }
        break;
    // SIGSEGV and SIGABRT come through here. Only the raw output calls are used, since the fault
    // may have struck inside the allocator or the normal log.
    default:
        OSAL_debugWriteRaw("Received Signal(");
        OSAL_debugWriteRawInt(sig);
        OSAL_debugWriteRaw(")\n");
        break;
    }
    if (StopRequested.load()) {
        // A fault while stopping: no backtrace. The handler was installed to
        // reset itself, so the re-raised signal takes the default action
        // once this returns and the process ends with it.
        OSAL_raiseSignal(sig);
        return;
    }
    RawLine("Backtrace");
    OSAL_debugBacktraceRaw();
    // The launcher reads the signal from the exit status.
    OSAL_exitProcess(sig);
}

// Registry key of the flags, opened (create: made when missing).
OSAL_RegKey* OpenFlagsKey(bool create)
{
    OSAL_RegKey* root = OSAL_regRoot(kRegistryRoot);
    if (root == nullptr)
        return nullptr;
    OSAL_RegKey* key = nullptr;
    const int rc = create ? OSAL_regCreateKeyEx(root, kRegistryKey, &key) : OSAL_regOpenKeyEx(root, kRegistryKey, &key);
    return rc == 0 ? key : nullptr;
}

// The text in what must be a format with exactly two floating-point fields, seconds first and CPU
// percent second; 2500 ms is printed as 2.500 with %.3f.
void PrintUsage(const char* what, const CpuSpan& span)
{
    char line[100];
    const float seconds = static_cast<float>(span.ElapsedMs() * 0.001);
    std::snprintf(line, sizeof line, what, static_cast<double>(seconds), static_cast<double>(span.UsagePercent()));
    // Passed through "%s" because the finished line holds a literal percent sign, which would
    // otherwise be read as a new format field.
    PrintDebugString("%s", line);
}

void WriteBannerLines(DisplayPort& port, const char* line1, const char* line2)
{
    if (!port.Open())
        return;
    port.Clear();
    port.WriteLine(1, line1);
    port.WriteLine(2, line2);
}

std::string PartNumberLine()
{
    char line[64];
    std::snprintf(line, sizeof line, "Exe Part No. %s", kExePartNumber);
    return line;
}

// The System app: the app of the first table record of type 0.
CqxBaseApp* FindSystemApp()
{
    const uint8_t slot = FindAppSlot(0, 0);
    return slot < GetAppCount() ? GetApp(slot) : nullptr;
}

// The first live Display app, or the slot count when none.
uint8_t FindDisplaySlot()
{
    for (uint8_t s = 0; s < GetAppCount(); ++s)
        if (GetAppType(s) == 2)
            return s;
    return GetAppCount();
}

// Can return, as when the driver does not open or the platform only records the request, so
// callers must have a way to go on after it.
void RebootBoard()
{
    OSAL_DRIVER sys = OSAL_driverOpen(OSAL_DEV_SYSTEM, 0);
    if (sys != nullptr) {
        OSAL_ioctl(sys, OSAL_IOCTL_SYS_REBOOT, nullptr, 0, nullptr, 0, nullptr);
        OSAL_driverClose(sys);
    }
}

// Start-up step 18: a real-time clock in error reboots the board.
int CheckRtc()
{
    ThreadInfo* self = nullptr;
    // The lock covers the lookup alone; afterwards the pointer is only compared with null and
    // never followed.
    ThreadLock(true);
    self = ThreadGetThreadInfo(OSAL_getCurrentTid());
    ThreadLock(false);
    if (self == nullptr) {
        PrintDebugString("OS does not support getting RTC Status");
        return 0;
    }
    const int rc = GetRtcStatus();
    if (rc == 1) {
        PrintDebugString("OS does not support getting RTC Status");
        return 0;
    }
    if (rc == 0) {
        PrintDebugString("RTC Subsystem is operating normally");
        return 0;
    }
    char line[100];
    std::snprintf(line, sizeof line, "Startup RTC Subsystem Error rc=%d - Restarting Device NOW", rc);
    LogSystemEvent(line);
    QX_LOCATION();
    PrintDebugString("%s", line);
    // Files are synced before the reboot, and SetRegistryFlag flushes its own change. BootFlag is
    // still 1 here, so the next start reports that the previous one did not complete.
    OSAL_syncfs();
    SetRegistryFlag("ResetFlag", 0);
    RebootBoard();
    // The board restarts now. On the simulated platform the reboot is only
    // recorded, so a termination request still ends the wait.
    while (!StopRequested.load()) {
        // Printed about every 5 s (50 sleeps of 100 ms), while a stop request is noticed within
        // one sleep.
        PrintDebugString("Waiting to Die");
        for (int i = 0; i < 50 && !StopRequested.load(); ++i)
            OSAL_sleep(100);
    }
    return -1;
}

// One main-loop shutdown (main-loop step 2).
void Shutdown(DisplayPort& display, CqxBaseApp* systemApp, CpuSpan& span)
{
    BackupSuspend();
    SetThreadPriority(OSAL_thread_current(), kStartupPriority);
    // Read only by PrintUsage at the end of QuorralixMain, so the reported time also covers the
    // steps after the main loop.
    span.Start();
    PrintDebugString("Starting shutdown! Please wait for a while...");
    const uint8_t displaySlot = FindDisplaySlot();
    if (displaySlot < GetAppCount())
        DeleteApp(displaySlot, false, 0);
    WriteBannerLines(display, "Quorralix 32 Bit Omnis", "App Shutting Down...");
    ThreadRemoveOSThreads();
    // Cleared while the System app still exists: the shutdown deletes it.
    if (auto* ctl = dynamic_cast<SystemAppControl*>(systemApp))
        ctl->SetStartupCompleteFlag(0);
    SystemShutdown(AppManager);
    delete AppManager;
    // A null AppManager ends the main loop, which keeps this shutdown from running twice.
    AppManager = nullptr;
    display.Close();
}

}  // namespace

// ---- Registry flags ------------------------------------------------------------

uint32_t GetRegistryFlag(const char* name)
{
    OSAL_RegKey* key = OpenFlagsKey(false);
    if (key == nullptr)
        return 0;
    uint32_t value = 0, type = 0, len = sizeof value;
    if (OSAL_getRegistry(key, name, &type, &value, &len) != 0 || len != sizeof value)
        value = 0;
    // Closed before the countdown below, because SetRegistryFlag opens the key again for itself.
    OSAL_regCloseKey(key);
    if (name != nullptr && strcasecmp(name, "ShutdownFlag") == 0) {
        if (value > 98) {
            SetRegistryFlag(name, value - 1);
            return 0;
        }
        if (value >= 1) {
            SetRegistryFlag(name, 1);
            return 1;
        }
    }
    return value;
}

void SetRegistryFlag(const char* name, uint32_t value)
{
    OSAL_RegKey* key = OpenFlagsKey(true);
    if (key == nullptr)
        return;
    OSAL_setRegistry(key, name, OSAL_REG_DWORD, &value, sizeof value);
    // Flushed at once, so that the flag is not left waiting for the main loop's next flush when a
    // reboot or a kill follows.
    OSAL_regFlushKey(key);
    OSAL_regCloseKey(key);
}

// ---- Signals --------------------------------------------------------------------

void InstallSignalHandler(int signalNumber, bool blockSelf, uint32_t flags)
{
    OSAL_installSignalHandler(signalNumber, SignalHandler, blockSelf, flags);
}

int LastStopSignal()
{
    return g_stopSignal.load();
}

// ---- Directory copy -------------------------------------------------------------

bool CopyDirTree(const char* source, const char* destination)
{
    NVX_String src(source), dst(destination);
    MapRootPath(src);
    MapRootPath(dst);
    const std::string hostDst = HostPath(dst);
    if (OSAL_getFileAttributes(hostDst.c_str()) != OSAL_INVALID_FILE_ATTRIBUTES)
        return false;
    WIN32_FIND_DATA fd{};
    // The platform's listing never returns "." and "..".
    OSAL_DIR d = OSAL_findFirstFile((HostPath(src) + "/*.*").c_str(), &fd);
    if (d == nullptr)
        return false;
    // Made only after the source could be listed. Otherwise a missing source would leave an empty
    // destination behind, and that would block every later copy.
    OSAL_makeDirs(hostDst);
    do {
        const NVX_String from = src + L"\\" + fd.cFileName;
        const NVX_String to = dst + L"\\" + fd.cFileName;
        if (fd.dwFileAttributes & OSAL_FILE_ATTRIBUTE_DIRECTORY)
            CopyDirTree(from.Narrow().c_str(), to.Narrow().c_str());
        else
            OSAL_copyFile(HostPath(from).c_str(), HostPath(to).c_str(), OSAL_COPY_OVERWRITE);
    } while (OSAL_findNextFile(d, &fd));
    OSAL_findClose(d);
    return true;
}

// ---- Display ------------------------------------------------------------------------

bool DisplayPort::Open()
{
    // An open device is kept and reused, and a failed open is tried again at the next call. The
    // port can also be opened again after Close(), which the main loop relies on for its banner.
    if (m_device == nullptr)
        m_device = OSAL_driverOpen(OSAL_DEV_DISPLAY, 0);
    return m_device != nullptr;
}

void DisplayPort::Clear()
{
    if (m_device != nullptr)
        OSAL_ioctl(m_device, OSAL_IOCTL_LCD_CLEAR, nullptr, 0, nullptr, 0, nullptr);
}

void DisplayPort::WriteLine(int line, const char* text)
{
    if (m_device == nullptr || text == nullptr)
        return;
    if (OSAL_driverSeek(m_device, line == 2 ? kDisplayLine2 : 0, 0, nullptr) != 0)
        return;
    uint32_t written = 0;
    OSAL_driverWrite(m_device, text, static_cast<uint32_t>(std::strlen(text)), &written);
}

void DisplayPort::Close()
{
    if (m_device != nullptr) {
        OSAL_driverClose(m_device);
        m_device = nullptr;
    }
}

void ShowLcdBanner(DisplayPort& port)
{
    WriteBannerLines(port, "Quorralix K7PKD", PartNumberLine().c_str());
}

// ---- The process ----------------------------------------------------------------------

int QuorralixMain(int argc, char** argv)
{
    // The root folder comes first: the device clock, the registry and every
    // device path live under it.
    if (!OSAL_rootFromArgs(&argc, argv)) {
        std::fprintf(stderr, "--root needs a folder\n");
        return 2;
    }
    GetStartupTime();

    // 1.
    const uint32_t startTick = ElapsedMs(0);
    OSAL_start();
    DbgUseFile(kDebugLogFile);
    PrintDebugString("Install Signals");

    // 2.
    InstallSignalHandler(SIGFPE, true, OSAL_SIGFLAG_RESETHAND);
    InstallSignalHandler(SIGSEGV, true, OSAL_SIGFLAG_RESETHAND);
    InstallSignalHandler(SIGABRT, true, OSAL_SIGFLAG_RESETHAND);
    InstallSignalHandler(SIGINT, false, 0);
    InstallSignalHandler(SIGTERM, false, 0);
    InstallSignalHandler(SIGHUP, false, 0);

    // 3.
    CpuSpan startup;
    startup.Start();
    // Moves the start back to the tick taken before OSAL_start, so the reported start-up time
    // includes the first two steps.
    startup.startMs = startTick;
    OSAL_threadSetNameA(nullptr, kMainThreadName);

    // 4.
    const uint32_t floor = PackedDateToSeconds(&kClockFloor);
    // A clock that runs behind the floor, for example one that came up in 2000, is set to the
    // floor; a later time is left alone.
    if (floor > GetStartupTime())
        SetLocalSeconds(floor);

    // 5.
    PackedDateTime now{};
    SecondsToPackedDate(&now, GetLocalSeconds());
    PrintDebugString("*****************************************");
    PrintDebugString("Entering Quorralix Main %02d/%02d/%02d %02d:%02d:%02d", now.month, now.day, now.year, now.hour,
                     now.minute, now.second);

    // 6.
    if (OSAL_processRunning(L"Quorralix.exe") || OSAL_processRunning(L"Quorralix")) {
        QX_LOCATION();
        PrintDebugString("Quorralix already running - Exiting!!!");
        OSAL_stop(1000);
        return -1;
    }

    // 7.
    if (argc > 0) {
        PrintDebugString("Commandline arguments: argv[0]=%s", argv[0]);
        // Text that does not begin with a number converts to 0, so "4711" sends the started signal
        // to 4711 and a program path sends none.
        const long n = std::strtol(argv[0], nullptr, 10);
        if (n != 0)
            OSAL_signalStarted(n);
    }

    // 8.
    OSAL_DRIVER watchdog = OSAL_driverOpen(OSAL_DEV_STARTUP_WATCHDOG, 0);
    // Start-up goes on without a watchdog. Once it is started, the remaining steps have 90 s
    // (90000 ms) before the handle passes to the System app.
    if (watchdog != nullptr) {
        const uint32_t timeout = kStartupWatchdogMs;
        if (OSAL_ioctl(watchdog, OSAL_IOCTL_WDT_SET_TIMEOUT, &timeout, sizeof timeout, nullptr, 0, nullptr) == 0) {
            PrintDebugString("Enable Startup Watchdog");
            OSAL_ioctl(watchdog, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr);
        } else {
            // With the handle closed and set to null, step 22 has nothing to pass on and the exit
            // path nothing to close.
            OSAL_ioctl(watchdog, OSAL_IOCTL_WDT_DISARM, nullptr, 0, nullptr, 0, nullptr);
            OSAL_driverClose(watchdog);
            watchdog = nullptr;
            QX_LOCATION();
            PrintDebugString("Failed to Enable Startup Watchdog");
        }
    }

    // 9.
    ThreadAdd(kMainThreadName, OSAL_thread_current(), OSAL_getCurrentTid(), OSAL_getPid(), kThreadKindTos);
    g_stopWaker.Start(OSAL_thread_current());

    // 10.
    const uint32_t shutdownFlag = GetRegistryFlag("ShutdownFlag");
    const uint32_t resetFlag = GetRegistryFlag("ResetFlag");
    PrintDebugString("Clear Registry Values: curr values - SHUTDOWN(%d) SYSRESET(%d)", static_cast<int>(shutdownFlag),
                     static_cast<int>(resetFlag));
    SetRegistryFlag("ShutdownFlag", 0);
    SetRegistryFlag("ResetFlag", 0);
    // Still 1 when the last start ended before step 21. It is then left at 1, which already marks
    // this start as under way.
    if (GetRegistryFlag("BootFlag") == 1) {
        QX_LOCATION();
        PrintDebugString("The Previous Bootup did not complete");
        LogSystemEventIfLogExists("Failed Create Application Table, retrying now.");
    } else {
        SetRegistryFlag("BootFlag", 1);
        PrintDebugString("Set BOOTFLAG(%d)", static_cast<int>(GetRegistryFlag("BootFlag")));
    }

    // 11.
    DisplayPort display;
    WriteBannerLines(display, "Quorralix.exe Startup", PartNumberLine().c_str());

    // 12.
    if (CopyDirTree(kFactoryColdDir, kColdDir)) {
        PrintDebugString("Factory Config Startup");
        SetRegistryFlag("FactoryConfig", 1);
    }

    // 13.
    AppManager = new CqxApp(1);
    // The configuration-write service runs before any app is built, so
    // every app can register with it.
    if (!StartWriteCfgService())
        PrintDebugString("Scheduled File writes NOT initialized");
    OSAL_THREAD self = OSAL_thread_current();
    // Kept so that step 19 can restore it; the table is read and the apps are built at the raised
    // priority.
    const int savedPriority = GetThreadPriority(self);
    SetThreadPriority(self, kStartupPriority);

    // 14.
    ReadBoardPartNumber();
    CheckDeviceName();

    // 15.
    ColdStartFlag.store(AppManager->PrepareDataDirs(kColdDir, "\\qxData") ? 1 : 0);
    if (ColdStartFlag.load())
        PrintDebugString("Cold Config Startup");

    // 16. The files the apps make at their start are stored together at
    // the end of the table: one sync, then the renames.
    PrintDebugString("Read App Table");
    {
        FileSyncBatch startFiles;
        SetAppStartFileBatch(&startFiles);
        if (!ReadAppTable(AppManager)) {
            PrintDebugString("App Table not read - Use Default App Table");
            StartDefaultApps(AppManager);
        }
        // Detached before Finish() and before startFiles goes out of scope, so that no later file
        // write reaches a batch that is closed or gone.
        SetAppStartFileBatch(nullptr);
        // An app whose files were not stored saves them again.
        for (uint32_t slot : startFiles.Finish())
            if (CqxBaseApp* app = slot < GetAppCount() ? GetApp(static_cast<uint8_t>(slot)) : nullptr)
                app->ConfigChanged() = 1;
    }

    // 17.
    ShowLcdBanner(display);
    SaveDeviceName();
    ThreadAddOSThreads();
    WaitTOS(0);

    // 18.
    if (CheckRtc() != 0) {
        g_stopWaker.End();
        OSAL_stop(1000);
        return -1;
    }

    // 19.
    AppManager->StartupComplete();
    SetThreadPriority(self, savedPriority);

    // 20.
    {
        char line[100];
        const float seconds = static_cast<float>(startup.ElapsedMs() * 0.001);
        std::snprintf(line, sizeof line, "Startup Complete. %.3f sec - CPU usage(%.2f%%)", static_cast<double>(seconds),
                      static_cast<double>(startup.UsagePercent()));
        LogSystemEvent(line);
        PrintDebugString("%s", line);
    }
    display.Close();

    // 21.
    SetRegistryFlag("BootFlag", 0);
    PrintDebugString("Clear BOOTFLAG(%d)", static_cast<int>(GetRegistryFlag("BootFlag")));

    // 22.
    CqxBaseApp* systemApp = FindSystemApp();
    // The cast gives null for a null pointer too, so a table without a System app skips the block
    // and the watchdog handle stays with this function.
    if (auto* ctl = dynamic_cast<SystemAppControl*>(systemApp)) {
        if (watchdog != nullptr) {
            PrintDebugString("Pass Watchdog handle to System App");
            ctl->SetWatchdogHandle(watchdog);
            // The System app now owns the handle; setting it to null keeps the exit path from
            // closing it.
            watchdog = nullptr;
        }
        ctl->SetStartupCompleteFlag(1);
    }

    // Main loop: once per top of second.
    bool displayFlag = true;
    bool signalReported = false;
    CpuSpan shutdownSpan;
    while (AppManager != nullptr && !AppExiting.load()) {
        OSAL_regFlushKey(OSAL_regRoot("HKEY_LOCAL_MACHINE"));
        OSAL_regFlushKey(OSAL_regRoot("HKEY_CURRENT_USER"));
        // Read exactly once per pass, because each read moves a delayed shutdown one step nearer.
        const bool shutdownAsked = GetRegistryFlag("ShutdownFlag") != 0;
        if (StopRequested.load() && !signalReported) {
            PrintDebugString("Received Signal(%d)", LastStopSignal());
            signalReported = true;
        }
        if (shutdownAsked || StopRequested.load()) {
            Shutdown(display, systemApp, shutdownSpan);
            // The System app was deleted with the table, so the pointer must not be used again.
            // The continue then tests AppManager, now null, and the loop ends.
            systemApp = nullptr;
            continue;
        }
        if (CountAppsOfType(2) > 0) {
            displayFlag = true;
        } else if (displayFlag) {
            ShowLcdBanner(display);
            displayFlag = false;
        }
        // Returns at the next top of second, or earlier when StopWaker wakes this thread for a
        // termination signal.
        WaitTOS(0);
    }

    // Repeats the call made in Shutdown(), for the case that the loop ended through AppExiting
    // without passing through there.
    ThreadRemoveOSThreads();
    if (GetRegistryFlag("ResetFlag") != 0) {
        OSAL_syncfs();
        PrintDebugString("Reboot requested %lu", static_cast<unsigned long>(OSAL_get_time_ms()));
        // Cleared and flushed before the board goes down, so the request does not outlive the
        // reboot it asked for.
        SetRegistryFlag("ResetFlag", 0);
        RebootBoard();
    }
    PrintUsage("Shutdown completed %.3f sec - CPU usage(%.2f%%)", shutdownSpan);
    // Still set only when no System app took the handle over in step 22.
    if (watchdog != nullptr)
        OSAL_driverClose(watchdog);
    g_stopWaker.End();
    OSAL_stop(1000);
    return 0;
}
