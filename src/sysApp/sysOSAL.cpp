/*
 * Brings up and tears down the platform side of the System app and serves its platform registers
 * through device drivers. The constructor opens the drivers, finds out why the unit last reset,
 * restores time and settings and then starts the threads; the destructor stops the threads before
 * closing the handles. Register access enters through PlatformRegisterGet and PlatformRegisterSet,
 * which choose a typed handler by array number; the handler maps the index to a driver control, a
 * kept value or the network part, and 0 means not answered. Restart and shutdown do not end this
 * process themselves but raise registry flags for the main loop.
 */
#include "sysApp/sysOSAL.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "osal/osal_file.h"
#include "osal/osal_process.h"
#include "osal/osal_root.h"
#include "osal/osal_system.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxStartup.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "sysApp/DataCollectorSwitch.h"
#include "sysApp/FileThread.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/WifiDiagnostics.h"

namespace {

// Control codes of the devices the System app opens.
constexpr uint32_t kCtlBoardColdBoot = 14;
constexpr uint32_t kCtlBoardRegister = 8;
// First of three consecutive codes: GetBoardSensorRecord adds its argument 0..2 to this one, so
// 11, 12 and 13 are in use.
constexpr uint32_t kCtlBoardSensor0 = 11;
constexpr uint32_t kCtlBoardStatusBlock = 15;
constexpr uint32_t kCtlSlowModeGet = 101;
constexpr uint32_t kCtlSlowModeSet = 102;
constexpr uint32_t kCtlBoardOptionGet = 108;
constexpr uint32_t kCtlBoardOptionSet = 109;
constexpr uint32_t kCtlCpuGet = 110;
constexpr uint32_t kCtlCpuSet = 111;
constexpr uint32_t kCtlCpuMax = 112;
constexpr uint32_t kCtlEthOff = 400;
constexpr uint32_t kCtlNetMacText = 403;
constexpr uint32_t kCtlEepromRead = 423;
constexpr uint32_t kCtlDataCollectorState = 1022;
constexpr uint32_t kCtlLcdRestart = 130;

// Byte positions for seeks on EEPROM unit 0. The selectors below are different: they go as control
// input to unit 1, which is never seeked here.
constexpr int64_t kEepromResetCauseOffset = 144;
constexpr int64_t kEepromTextOffset = 64;
constexpr uint16_t kEepromSerialSelector = 224;
constexpr uint16_t kEepromMacSelector = 32;
constexpr uint32_t kThreadJoinMs = 10000;
constexpr const char* kLauncherName = "devLoader.exe";

// The reset cause is read once per process: a System app built again (a
// test, a second start-up) takes the EEPROM's cause only the first time.
bool g_resetCauseRead = false;

// Filters both what the driver reports and what a caller asks for. Zero is not in the list, so a
// stored setting of 0 leaves the clock as it is.
bool ValidCpuMhz(uint32_t mhz)
{
    switch (mhz) {
    case 300: case 500: case 600: case 720: case 800: case 1000: return true;
    default: return false;
    }
}

// The byte number n counts from 1, as the feature registers do. For example n = 16 with mask 0x02
// tests bit 1 of features[15]; n = 0 or a number past the table reads as "feature absent".
bool Feature(const uint8_t* features, uint32_t n, uint8_t mask)
{
    return n >= 1 && n <= kFeatureByteCount && (features[n - 1] & mask) != 0;
}

// Succeeds only when the driver reports exactly four bytes, so a short answer is treated like a
// failed call. A null handle is allowed and gives OSAL_ERROR, which spares the callers their own
// check.
int IoctlU32(OSAL_DRIVER dev, uint32_t code, uint32_t* out)
{
    if (dev == nullptr)
        return OSAL_ERROR;
    uint32_t got = 0;
    const int rc = OSAL_ioctl(dev, code, nullptr, 0, out, sizeof *out, &got);
    return rc == 0 && got == sizeof *out ? 0 : OSAL_ERROR;
}

// A plain function without context, as the notifier takes no object. It looks the app up at each
// call, so a line queued after the destructor has cleared the pointer is simply not marked.
void SecurityLogQueued()
{
    if (CsysApp* sys = GetSysApp())
        sys->MarkSecurityLogPending();
}

CqxBaseApp* CreateSystemApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsysOSAL(slot, rowText65, options65);
}

}  // namespace

void RegisterSysAppClass()
{
    RegisterAppClass(0, &CreateSystemApp);
}

// ---- Construction --------------------------------------------------------------------------

CsysOSAL::CsysOSAL(uint8_t appNo, const char* tableText, const char* options) : CsysApp(appNo, tableText, options)
{
    // 1.
    OSAL_getSystemFeatures(m_features, kFeatureByteCount);
    // Opened before the disabled check, so a disabled app has these two handles as well and its
    // destructor must still close them. Unit 0 serves the reset cause and register 0.98, unit 1
    // the serial number and the MAC address.
    m_eepromDev[0] = OSAL_driverOpen(OSAL_DEV_EEPROM, 0);
    m_eepromDev[1] = OSAL_driverOpen(OSAL_DEV_EEPROM, 1);

    // 2.
    if (IsDisabled()) {
        // A disabled app stops here: no threads, no notifier, no further devices. The destructor
        // tests the same condition to skip the matching teardown.
        CreateSecuritySession();
        return;
    }

    // 3.
    if (ColdStartFlag.load() != 0)
        SetColdStartClock();

    // 5. The System app owns the file thread from here on.
    m_fileThread = GetProcessFileThread();
    if (m_fileThread == nullptr) {
        QX_LOCATION();
        PrintDebugString("Failed to Create Mailbox for Generic File Thread");
    } else {
        // Only creates the thread object's side of things; StartThreads lets it run as the last
        // step, once devices and settings are ready.
        m_fileThread->Create();
    }
    // Must come before the notifier is set, because SecurityLogQueued reaches this app through
    // GetSysApp and would drop the mark while that is still null.
    SetSysApp(this);
    SetSecurityLogNotifier(&SecurityLogQueued);
    CreateSecuritySession();
    if (!RegisterWriteCfgApp(this)) {
        QX_LOCATION();
        PrintDebugString("Scheduled File writes NOT initialized");
    }

    // 6. and 7.
    OpenDevices();
    // Needs OpenDevices to have run, since the board driver is asked first and EEPROM unit 0 is
    // only the fallback.
    m_resetCause = ReadResetCause();
    {
        char line[100];
        std::snprintf(line, sizeof line, "System Reset Status: %s(%X)", ResetCauseText(m_resetCause),
                      static_cast<unsigned>(m_resetCause));
        LogSystemEvent(line);
        PrintDebugString("%s", line);
    }

    // 8.
    OpenRemainingDevices();
    m_wifiDiag = new CWifiDiagnostics();
    std::snprintf(m_serviceName, sizeof m_serviceName, "dtu");
    std::snprintf(m_serviceType, sizeof m_serviceType, "_remotedtu._tcp");

    // 9.
    RestoreLostTime();
    // Taken before the reset is counted, because CountReset stores this time as the moment of the
    // reset.
    m_lastPowerDownTime = GetSavedTime();
    ReadClockStatus();
    // A cold start is not counted as a reset; the counters move only when the flag is 0.
    if (ColdStartFlag.load() == 0)
        CountReset(m_resetCause, m_lastPowerDownTime);
    ReadAuxStatusFlag();
    m_watchdogDev = nullptr;
    StartWatchDog(false);
    ClearHostName();
    MarkDirty(kDirtySettings);
    // Lines the security module queued before this app could hear of them.
    MarkDirty(kDirtySecurityLog);
    // Schedules the write after both marks above are set, so one delayed write can cover the
    // settings and the security log.
    ScheduleWriteCfg(this, kSysWriteDelayMs);

    // 10. and 11.
    ApplyStoredSettings();
    LogMacAndSerial();

    // 12. and 13.
    StartThreads();
}

CsysOSAL::~CsysOSAL()
{
    if (!IsDisabled()) {
        // Raised before any join below, so that threads watching the flag can already be on their
        // way out.
        m_stop.store(1);
        // The collector's threads read through this app: they end first.
        StopDataCollector();
        // Joins come before CloseDevices at the end: a thread still running then could use a
        // handle that has been closed.
        if (m_coldUpdateThread != nullptr)
            ThreadDelete(&m_coldUpdateThread, kThreadJoinMs);
        // The restart thread's handle is looked at under the lock, but the lock is released before
        // the join. Holding it for a wait of up to 10 seconds would block whoever else needs it,
        // including the thread being waited for.
        ThreadLock(true);
        const bool restarting = m_restartThread != nullptr;
        ThreadLock(false);
        if (restarting)
            ThreadDelete(&m_restartThread, kThreadJoinMs);
        StopWatchDog();
        StopWatchdogThreads();
        StopMonitorThread();
        // Every pending write is made before the thread ends.
        if (m_fileThread != nullptr)
            m_fileThread->StopThread(kThreadJoinMs);
        // Puts the three services back to their stored settings, whatever state they were switched
        // to while the app ran.
        EnableFtpService(m_settings.ftpEnable != 0);
        EnableTelnetService(m_settings.telnetEnable != 0);
        EnableQxServer(m_settings.serverEnable != 0);
        SetSecurityLogNotifier(nullptr);
        // Clears the global pointer only if it still names this object, so a System app built in
        // the meantime stays registered.
        if (GetSysApp() == this)
            SetSysApp(nullptr);
    }
    // Null for a disabled app, which delete accepts.
    delete m_wifiDiag;
    m_wifiDiag = nullptr;
    CloseDevices();
}

// A handle whose feature bit is missing stays null, exactly like one whose open failed, so later
// code needs only the null check and not the feature table.
void CsysOSAL::OpenDevices()
{
    m_securitySwitchDev = OSAL_driverOpen(OSAL_DEV_SECURITY_SWITCH, 0);
    m_auxStatusDev = OSAL_driverOpen(OSAL_DEV_AUX_STATUS, 0);
    m_networkDev = OSAL_driverOpen(OSAL_DEV_NETWORK, 0);
    if (Feature(m_features, 16, 0x02)) {
        m_switchPortDev[0] = OSAL_driverOpen(kDevSwitchPort, 1);
        m_switchPortDev[1] = OSAL_driverOpen(kDevSwitchPort, 2);
    }
    if (Feature(m_features, 19, 0x01))
        m_dev56 = OSAL_driverOpen(kDevType56, 1);
    if (Feature(m_features, 19, 0x02)) {
        m_dev57[0] = OSAL_driverOpen(kDevType57, 1);
        m_dev57[1] = OSAL_driverOpen(kDevType57, 2);
    }
    if (Feature(m_features, 77, 0x01))
        m_dev61 = OSAL_driverOpen(kDevType61, 0);
    m_tosDev = OSAL_driverOpen(OSAL_DEV_TOPOFSECOND, 0);
    m_powerOutDev[0] = OSAL_driverOpen(kDevPowerOut1, 1);
    m_powerOutDev[1] = OSAL_driverOpen(kDevPowerOut2, 2);
    m_boardDev = OSAL_driverOpen(OSAL_DEV_BOARD, 0);
}

// Opened only after the reset cause has been read and logged. Without its feature bit the data
// collector handle stays null, and StartThreads then never enables the collector.
void CsysOSAL::OpenRemainingDevices()
{
    m_systemDev2 = OSAL_driverOpen(OSAL_DEV_SYSTEM, 0);
    if (Feature(m_features, 76, 0x01))
        m_dataCollectorDev = OSAL_driverOpen(kDevDataCollector, 0);
    m_dev60 = OSAL_driverOpen(kDevType60, 0);
    m_wifiDev = OSAL_driverOpen(kDevWifi, 0);
    m_netServiceDev = OSAL_driverOpen(kDevNetService, 0);
}

void CsysOSAL::CloseDevices()
{
    // Pointers to the members rather than copies, so the loop can null each handle after closing
    // it and a second call does nothing. A handle added to the open functions needs an entry here
    // too, or it stays open.
    OSAL_DRIVER* all[] = {&m_securitySwitchDev, &m_auxStatusDev, &m_networkDev, &m_switchPortDev[0],
                          &m_switchPortDev[1], &m_dev56, &m_dev57[0], &m_dev57[1], &m_dev61, &m_tosDev,
                          &m_powerOutDev[0], &m_powerOutDev[1], &m_boardDev, &m_systemDev2, &m_eepromDev[0],
                          &m_eepromDev[1], &m_dataCollectorDev, &m_dev60, &m_wifiDev, &m_netServiceDev};
    for (OSAL_DRIVER* d : all) {
        if (*d != nullptr) {
            OSAL_driverClose(*d);
            *d = nullptr;
        }
    }
}

// ---- Reset cause ------------------------------------------------------------------------------

const char* CsysOSAL::ResetCauseText(uint32_t cause)
{
    // Code 8, which ReadResetCause returns when it cannot tell, has no case of its own and falls
    // to the default text.
    switch (cause) {
    case 1: return "Operator Shutdown/Restart";
    case 2: case 3: case 4: return "Power Failure";
    case 5: case 6: return "Watchdog";
    case 7: return "ResetButton";
    case 9: return "DeviceLoader";
    case 10: return "Quorralix";
    default: return "Unknown Reset";
    }
}

// Asks the board driver first and takes its answer unchanged. Otherwise it translates the cause
// byte kept in EEPROM unit 0 into the same codes, once per process, and gives 8 when neither
// source answers.
uint32_t CsysOSAL::ReadResetCause()
{
    if (m_boardDev == nullptr)
        PrintDebugString("Failed to open Board Device Driver");
    uint32_t cause = 0;
    if (IoctlU32(m_boardDev, OSAL_IOCTL_BOARD_RESET_CAUSE, &cause) == 0)
        return cause;
    if (g_resetCauseRead || m_eepromDev[0] == nullptr)
        return 8;
    // Set before the read, so a failed seek or read uses up the single attempt as well and later
    // calls return 8.
    g_resetCauseRead = true;
    uint8_t bytes[16] = {};
    uint32_t got = 0;
    if (OSAL_driverSeek(m_eepromDev[0], kEepromResetCauseOffset, 0, nullptr) != 0 ||
        OSAL_driverRead(m_eepromDev[0], bytes, sizeof bytes, &got) != 0 || got != sizeof bytes)
        return 8;
    // Three characters per byte plus the terminator, 49 in all. Each snprintf may write four
    // characters, and its trailing zero is overwritten by the next byte's text; the last one lands
    // on hex[48].
    char hex[16 * 3 + 1] = {};
    for (uint32_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(hex + 3 * i, 4, "%02X ", bytes[i]);
    PrintDebugString("FeRAM %s", hex);
    // Maps the stored byte to a reset code: 16, for instance, becomes 1, "Operator
    // Shutdown/Restart". Values without a case, among them the 0 written back below, are sorted by
    // the flag word.
    switch (bytes[0]) {
    case 1: case 3: cause = 2; break;
    case 2: cause = 7; break;
    case 16: cause = 1; break;
    case 32: cause = 9; break;
    case 64: cause = 10; break;
    default: {
        // Low byte first. With bytes[2] = 0x10 and bytes[3] = 0 the word is 0x0010, which meets
        // the mask 0x118 and gives 5; with both bytes 0 the result is 6. Both codes share the text
        // "Watchdog", but CountReset puts 5 with the operator resets and 6 with the general ones.
        const uint16_t flags = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
        cause = (flags & 0x118) != 0 ? 5 : 6;
        break;
    }
    }
    // The next reset nobody announces reads as the watchdog's.
    const uint8_t watchdog = 0;
    // Seeks again because the write has to land on the cause byte and not behind the 16 bytes just
    // read. Only that one byte is replaced; the flag word stays for the next start.
    if (OSAL_driverSeek(m_eepromDev[0], kEepromResetCauseOffset, 0, nullptr) == 0)
        OSAL_driverWrite(m_eepromDev[0], &watchdog, 1, &got);
    return cause;
}

void CsysApp::CountReset(uint32_t cause, uint32_t powerDownTime)
{
    // Sorts the reset into one of three groups, each with its own count and last time. Power
    // failures, code 6 and the unknown code 8 all end in the general group.
    switch (cause) {
    case 1: case 5: case 9:
        ++m_counters.operatorResets;
        m_counters.operatorTime = powerDownTime;
        break;
    case 7:
        ++m_counters.buttonResets;
        m_counters.buttonTime = powerDownTime;
        break;
    default:
        ++m_counters.generalResets;
        m_counters.generalTime = powerDownTime;
        break;
    }
    // Recomputed from the three groups rather than incremented, so the total cannot drift away
    // from its parts.
    m_counters.totalResets = m_counters.generalResets + m_counters.operatorResets + m_counters.buttonResets;
    m_counters.updateTime = GetLocalSeconds();
    MarkDirty(kDirtyCounters);
}

// ---- Start-up steps -----------------------------------------------------------------------------

void CsysOSAL::ApplyStoredSettings()
{
    // A local copy, because the setters take a pointer. Results are ignored throughout: a setting
    // the device refuses does not stop the start-up.
    uint32_t v = m_settings.boardOption;
    SetBoardOption(&v);
    v = m_settings.cpuMhz;
    SetCpuFrequency(&v);
    EnableFtpService(m_settings.ftpEnable != 0);
    EnableTelnetService(m_settings.telnetEnable != 0);
    SetBluetoothMode(m_settings.bluetoothMode);
    EnableQxServer(m_settings.serverEnable != 0);
}

void CsysOSAL::LogMacAndSerial()
{
    char serial[33] = {};
    // Any failure to read the number shows up in the log as "Bad" instead of an empty field.
    if (GetSerialNumber(serial) <= 0)
        std::snprintf(serial, sizeof serial, "Bad");
    char netMac[65] = {};
    // One byte less than the buffer is offered to the driver, so the zero at the end survives an
    // answer that fills it.
    if (m_networkDev != nullptr)
        OSAL_ioctl(m_networkDev, kCtlNetMacText, nullptr, 0, netMac, sizeof netMac - 1, nullptr);
    char eeMac[17] = {};
    GetMacAddress(eeMac);
    char line[160];
    if (std::strncmp(netMac, eeMac, 6) == 0)
        std::snprintf(line, sizeof line, "MAC:\"%s\" S/N:\"%s\"", netMac, serial);
    else
        std::snprintf(line, sizeof line, "MAC:\"%s\" S/N:\"%s\" Mismatch macEE:\"%s\" ", netMac, serial, eeMac);
    LogSystemEvent(line);
}

void CsysOSAL::StartThreads()
{
    // The monitor handle doubles as the "already started" mark, so a second call cannot start the
    // threads twice.
    if (AppThreadsEnabled.load() == 0 || m_monitorThread != nullptr)
        return;
    // The monitor starts the backup on its first pass.
    StartMonitorThread();
    // The file thread may be missing when its creation failed in the constructor; the other
    // threads run without it.
    if (m_fileThread != nullptr && !m_fileThread->StartThread()) {
        QX_LOCATION();
        PrintDebugString("System_FileThread not started");
    }
    uint8_t state = 0;
    // The collector is switched on only when its driver reports state 2. A missing handle, a
    // failed control or another state leaves it as it is.
    if (m_dataCollectorDev != nullptr &&
        OSAL_ioctl(m_dataCollectorDev, kCtlDataCollectorState, nullptr, 0, &state, 1, nullptr) == 0 && state == 2)
        SetDataCollectorEnabled(true);
}

// ---- Host name and network ---------------------------------------------------------------------

uint32_t CsysOSAL::ApplyNetworkSettings(uint32_t arg) { return arg; }
uint32_t CsysOSAL::SpareNetworkHook(uint32_t arg) { return arg; }

// ---- Switches ------------------------------------------------------------------------------------

uint8_t CsysOSAL::ReadSecuritySwitch()
{
    uint8_t state = 0;
    if (m_securitySwitchDev == nullptr ||
        OSAL_ioctl(m_securitySwitchDev, OSAL_IOCTL_SECURITY_SWITCH, nullptr, 0, &state, 1, nullptr) != 0)
        state = 0;
    // A failed read is stored as 0 and replaces the last good value, so the kept state never
    // outlives a device that stopped answering.
    m_securitySwitch.store(state);
    return state;
}

uint8_t CsysOSAL::ReadAuxStatusFlag()
{
    uint8_t state = 0;
    if (m_auxStatusDev == nullptr ||
        OSAL_ioctl(m_auxStatusDev, OSAL_IOCTL_AUX_STATUS, nullptr, 0, &state, 1, nullptr) != 0)
        state = 0;
    m_auxStatus.store(state);
    return state;
}

int CsysOSAL::GetAuxAppText(char* out65)
{
    std::memset(out65, 0, 65);
    const uint8_t slot = FindAppSlot(42, 0);
    // A slot at or past the app count means that no such app was found; out65 is then an empty
    // text.
    if (slot >= GetAppCount())
        return 0;
    return GetRegString(slot, 253, 4, out65);
}

uint32_t CsysOSAL::GetFactoryConfigFlag() { return GetRegistryFlag("FactoryConfig"); }
void CsysOSAL::SetFactoryConfigFlag(uint32_t value) { SetRegistryFlag("FactoryConfig", value); }

uint32_t CsysOSAL::GetSlowMode()
{
    uint32_t v = 0;
    // Turns whatever non-zero value the driver gives into 1; a driver that is missing or fails
    // reads as 0.
    return IoctlU32(m_systemDev, kCtlSlowModeGet, &v) == 0 && v != 0 ? 1 : 0;
}

int CsysOSAL::SetSlowMode(uint32_t value)
{
    if (m_systemDev == nullptr ||
        OSAL_ioctl(m_systemDev, kCtlSlowModeSet, &value, sizeof value, nullptr, 0, nullptr) != 0)
        return 0;
    // Written only after the driver has accepted the value, so a refused change does not reach the
    // registry.
    SetRegistryFlag("SlowMode", value);
    return 1;
}

// ---- Sleep, restart and shutdown ------------------------------------------------------------------

void CsysOSAL::EnterSleep()
{
    if (m_networkDev == nullptr)
        return;
    const uint8_t off = 0;
    OSAL_ioctl(m_networkDev, kCtlEthOff, &off, 1, nullptr, 0, nullptr);
}

void CsysOSAL::Initialize() {}

int CsysOSAL::RestartDevice(const char* kind)
{
    // The kind is compared without regard to case. Null and words other than WARM and COLD are
    // answered with 0 and change nothing.
    if (kind == nullptr)
        return 0;
    if (strcasecmp(kind, "WARM") == 0) {
        RestartApplication();
        return 1;
    }
    if (strcasecmp(kind, "COLD") != 0)
        return 0;
    OSAL_setCleanRebootFlag();
    OSAL_syncfs();
    const uint32_t cold = 1;
    // Without a board driver the cold mark is skipped, and a failed control is only logged; the
    // restart goes ahead in both cases.
    if (m_boardDev != nullptr &&
        OSAL_ioctl(m_boardDev, kCtlBoardColdBoot, &cold, sizeof cold, nullptr, 0, nullptr) == OSAL_ERROR) {
        QX_LOCATION();
        PrintDebugString("FAILED TO UPDATE COLD BOOT STATUS TO FERAM");
    }
    // The main loop reboots the board after the orderly shutdown.
    SetRegistryFlag("ResetFlag", 1);
    // Set after ResetFlag on purpose: Shutdown raises this flag alone, so ResetFlag is what makes
    // it a restart and has to be in place when the request becomes visible.
    SetRegistryFlag("ShutdownFlag", 1);
    return 1;
}

// Restart passes mode 4 and shutdown mode 3. When no launcher runs it returns early and leaves the
// watchdog as it was.
void CsysOSAL::EndLauncher(int mode)
{
    const int32_t launcher = OSAL_getProcIdByName(kLauncherName);
    if (launcher <= 0)
        return;
    if (OSAL_terminateProcess(launcher, 0, mode) != 0) {
        QX_LOCATION();
        PrintDebugString("Failed to terminate Process handle %d", launcher);
    }
    // Reached even when the launcher could not be ended. The watchdog is served once more and then
    // stopped, so it does not expire during the orderly shutdown that follows.
    ServeWatchdog();
    StopWatchDog();
}

// Restart and shutdown end the process through the main loop's orderly
// shutdown: pending configuration writes are made and the data tree is
// saved before the apps go. Ending the process here would lose both.
void CsysOSAL::RestartApplication()
{
    EndLauncher(4);
    // The display is opened just for this one control and closed again; if it cannot be opened the
    // restart continues without it.
    if (OSAL_DRIVER lcd = OSAL_driverOpen(OSAL_DEV_DISPLAY, 0)) {
        OSAL_ioctl(lcd, kCtlLcdRestart, nullptr, 0, nullptr, 0, nullptr);
        OSAL_driverClose(lcd);
    }
    SetRegistryFlag("ResetFlag", 1);
    SetRegistryFlag("ShutdownFlag", 1);
}

void CsysOSAL::Shutdown()
{
    QX_LOCATION();
    PrintDebugString("System Shutdown Requested");
    EndLauncher(3);
    SetRegistryFlag("ShutdownFlag", 1);
}

// ---- Board, memory, EEPROM -------------------------------------------------------------------------

int CsysOSAL::GetSerialNumber(char* out33)
{
    // The caller's buffer must hold 33 bytes. It is cleared first, so every failure leaves an
    // empty text; the result is 1 or 0, not a length.
    std::memset(out33, 0, 33);
    if (m_eepromDev[1] == nullptr)
        return 0;
    const uint16_t selector = kEepromSerialSelector;
    if (OSAL_ioctl(m_eepromDev[1], kCtlEepromRead, &selector, sizeof selector, out33, 32, nullptr) != 0)
        return 0;
    out33[32] = 0;
    return 1;
}

int CsysOSAL::GetMacAddress(char* out17)
{
    std::memset(out17, 0, 17);
    // Only a successful read fills the cache, so a failure is tried again at the next call, while
    // a success is kept for the life of this object.
    if (m_macValid) {
        std::memcpy(out17, m_macCache, 16);
        return static_cast<int>(std::strlen(out17));
    }
    const uint16_t selector = kEepromMacSelector;
    uint8_t mac[16] = {};
    if (m_eepromDev[1] == nullptr ||
        OSAL_ioctl(m_eepromDev[1], kCtlEepromRead, &selector, sizeof selector, mac, sizeof mac, nullptr) != 0) {
        QX_LOCATION();
        PrintDebugString("Failed to read MAC Address");
        return 0;
    }
    std::memcpy(m_macCache, mac, sizeof mac);
    m_macValid = true;
    // Copies at most 16 bytes into the 17 cleared above, so the text is terminated even when the
    // EEPROM field is full.
    std::memcpy(out17, mac, sizeof mac);
    return static_cast<int>(std::strlen(out17));
}

int CsysOSAL::GetFreeMemory(uint32_t* out)
{
    *out = static_cast<uint32_t>(OSAL_getAvailablePhysicalMem());
    return 4;
}

namespace {

// Answers 4, the size of the value, even when the query fails; the caller then reads 0 bytes free.
int FreeSpace(const char* devicePath, uint32_t* out)
{
    uint64_t freeToCaller = 0, total = 0, totalFree = 0;
    *out = 0;
    if (OSAL_get_diskFreeSpaceEx(OSAL_rootPath(devicePath).c_str(), &freeToCaller, &total, &totalFree) == 0)
        *out = static_cast<uint32_t>(freeToCaller);
    return 4;
}

}  // namespace

// Volumes: 0 the root file system, 1 the flash card, 2 the RAM data tree.
int CsysOSAL::GetFreeSpaceVolume0(uint32_t* out) { return FreeSpace("/", out); }
int CsysOSAL::GetFreeSpaceVolume1(uint32_t* out) { return FreeSpace("/mmcData", out); }
int CsysOSAL::GetFreeSpaceVolume2(uint32_t* out) { return FreeSpace("/qxData", out); }

// The store's share: m / u + d - 1 - requested / u pages (m the free
// memory, d the current store pages, u the page size). A page size of 0
// or a request larger than what is there is refused, never wrapped into
// a huge division.
int CsysOSAL::SetMemoryDivision(const uint32_t* requested)
{
    uint32_t store = 0, ram = 0, page = 0;
    if (requested == nullptr || OSAL_getSystemMemoryDivision(&store, &ram, &page) != OSAL_OK || page == 0)
        return 0;
    // Goes through uint32_t before widening, so a large amount of memory cannot turn into a
    // negative number.
    const int64_t m = static_cast<uint32_t>(OSAL_getAvailablePhysicalMem());
    // With 64 MiB free, 4096-byte pages, 1000 store pages and a request of 8 MiB this is 16384 +
    // 1000 - 1 - 2048 = 15335 pages. A request of 80 MiB gives 16384 + 999 - 20480 = -3097, which
    // the next test refuses; signed 64-bit arithmetic is what makes that visible.
    const int64_t pages = m / page + store - 1 - static_cast<int64_t>(*requested / page);
    if (pages < 0 || pages > INT64_C(0xFFFFFFFF))
        return 0;
    return OSAL_setSystemMemoryDivision(static_cast<uint32_t>(pages)) == OSAL_OK ? 4 : 0;
}

int CsysOSAL::SetRamFileSpace(const uint32_t* value)
{
    return value != nullptr && OSAL_setRamFileSpace(*value) == OSAL_OK ? 4 : 0;
}

int CsysOSAL::GetBoardOption(uint32_t* out)
{
    return IoctlU32(m_systemDev, kCtlBoardOptionGet, out) == 0 ? 4 : 0;
}

int CsysOSAL::SetBoardOption(const uint32_t* value)
{
    if (m_systemDev == nullptr)
        return 0;
    // Setters answer 1 for success where the matching getters answer 4, the byte count of the
    // value they deliver.
    return OSAL_ioctl(m_systemDev, kCtlBoardOptionSet, value, sizeof *value, nullptr, 0, nullptr) == 0 ? 1 : 0;
}

int CsysOSAL::GetCpuFrequency(uint32_t* out)
{
    uint32_t mhz = 0;
    // A frequency outside the known list counts as a failed read, and the caller's value is left
    // untouched.
    if (IoctlU32(m_systemDev, kCtlCpuGet, &mhz) != 0 || !ValidCpuMhz(mhz))
        return 0;
    *out = mhz;
    return 4;
}

int CsysOSAL::GetMaxCpuFrequency(uint32_t* out)
{
    uint32_t mhz = 0;
    if (IoctlU32(m_systemDev, kCtlCpuMax, &mhz) != 0 || !ValidCpuMhz(mhz))
        return 0;
    *out = mhz;
    return 4;
}

int CsysOSAL::SetCpuFrequency(const uint32_t* mhz)
{
    // Refuses an unlisted frequency before it reaches the driver, so the clock is never asked for
    // a value from a damaged setting.
    if (m_systemDev == nullptr || !ValidCpuMhz(*mhz))
        return 0;
    return OSAL_ioctl(m_systemDev, kCtlCpuSet, mhz, sizeof *mhz, nullptr, 0, nullptr) == 0 ? 1 : 0;
}

int CsysOSAL::GetBoardSensorRecord(uint8_t which, uint8_t* out16)
{
    // Three records exist, 0 to 2; the limit also keeps the sum below from running into the
    // control codes that follow.
    if (m_boardDev == nullptr || which > 2)
        return 0;
    uint32_t got = 0;
    return OSAL_ioctl(m_boardDev, kCtlBoardSensor0 + which, nullptr, 0, out16, 16, &got) == 0 ? 1 : 0;
}

int CsysOSAL::GetBoardStatusBlock(uint8_t* out152)
{
    if (m_boardDev == nullptr)
        return 0;
    // The driver may fill all 152 bytes, so the caller's buffer must have that size.
    return OSAL_ioctl(m_boardDev, kCtlBoardStatusBlock, nullptr, 0, out152, 152, nullptr) == 0 ? 1 : 0;
}

int CsysOSAL::GetFeatureByte(uint16_t index, uint8_t* out)
{
    // Index 0 tells how many feature bytes there are, and the bytes themselves follow from index
    // 1. Past the table the result is still 1 but the output is not written, so the caller should
    // preset it.
    if (index == 0) {
        *out = static_cast<uint8_t>(kFeatureByteCount);
        return 1;
    }
    if (index <= kFeatureByteCount)
        *out = m_features[index - 1];
    return 1;
}

int CsysOSAL::ReadBoardRegister(uint16_t index, uint8_t* out4)
{
    if (m_boardDev == nullptr)
        return 0;
    return OSAL_ioctl(m_boardDev, kCtlBoardRegister, &index, sizeof index, out4, 4, nullptr) == 0 ? 4 : 0;
}

// Accepts every write and discards it; the 4 tells the caller that the value was taken.
int CsysOSAL::WriteBoardRegister(uint16_t, const uint8_t*) { return 4; }

// ---- Platform registers ------------------------------------------------------------------------------

int CsysOSAL::PlatformRegisterType(uint8_t array)
{
    // Names a type only for the arrays listed. The others answer 0 here, including some that
    // PlatformRegisterGet does serve, such as 0, 7 and 9.
    switch (array) {
    case 25: case 40: return RegTypeULONG;
    case 26: return RegTypeFLOAT;
    case 39: return RegTypeDOUBLE;
    case 45: return RegTypeSTRING;
    case 47: return 41;
    default: return 0;
    }
}

int CsysOSAL::PlatformRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Each case reads into a local of the register's own type and hands it to RegPut or
    // RegPutValue only on success, so a refused register leaves the caller's buffer alone.
    switch (array) {
    case 0: {
        // Indexes from 50000 up belong to the WiFi diagnostics in arrays 0, 7 and 9; the check has
        // to come first, before the ordinary handlers see the index.
        if (index >= kWifiDiagFirstIndex)
            return GetDiagnostics(array, index, out, access);
        char text[65] = {};
        return GetStringRegister(index, text) ? RegPut(out, access, text, sizeof text) : 0;
    }
    case 7: {
        if (index >= kWifiDiagFirstIndex)
            return GetDiagnostics(array, index, out, access);
        uint8_t v = 0;
        return GetByteRegister(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 8: {
        uint16_t v = 0;
        return GetU16Register(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 9: {
        if (index >= kWifiDiagFirstIndex)
            return GetDiagnostics(array, index, out, access);
        uint32_t v = 0;
        return GetU32Register(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 10: {
        float v = 0.0f;
        return GetNetStatistic(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 39: {
        double v = 0.0;
        return GetEthernetCounter(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 40: {
        uint32_t v = 0;
        return GetPortSetting(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 44: {
        char text[65] = {};
        return BrowseField(index, text) ? RegPut(out, access, text, sizeof text) : 0;
    }
    case 45: {
        char text[65] = {};
        return GetPortText(index, text) ? RegPut(out, access, text, sizeof text) : 0;
    }
    case 25:
    case 26:
        return GetBatteryRegister(array, index, out, access);
    default:
        return 0;
    }
}

int CsysOSAL::PlatformRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    switch (array) {
    case 0: {
        char text[65] = {};
        // The incoming text need not end in a zero: the copy stops at the given size, at the
        // register limit or at the first zero, whichever comes first, and the cleared local
        // supplies the terminator.
        const uint32_t n = access.size < kRegTextMax ? access.size : kRegTextMax;
        for (uint32_t i = 0; i < n && static_cast<const char*>(in)[i] != 0; ++i)
            text[i] = static_cast<const char*>(in)[i];
        return SetStringRegister(index, text);
    }
    case 7:
        return SetByteRegister(index, *static_cast<const uint8_t*>(in));
    case 9: {
        uint32_t v = 0;
        // Copied bytewise because the incoming buffer does not promise the alignment of a
        // uint32_t.
        std::memcpy(&v, in, sizeof v);
        return SetU32Register(index, v);
    }
    case 40: {
        uint32_t v = 0;
        std::memcpy(&v, in, sizeof v);
        return SetPortSetting(index, v);
    }
    case 25:
    case 26:
        return SetBatteryRegister(array, index, in, access);
    case 45: {
        char text[65] = {};
        const uint32_t n = access.size < kRegTextMax ? access.size : kRegTextMax;
        for (uint32_t i = 0; i < n && static_cast<const char*>(in)[i] != 0; ++i)
            text[i] = static_cast<const char*>(in)[i];
        return SetPortText(index, text);
    }
    // Arrays 8, 10, 39 and 44 can be read above but are refused here.
    default:
        return 0;
    }
}

int CsysOSAL::SystemDeviceText(uint32_t code, char* out65)
{
    // Cleared before the handle is checked, so a failure gives an empty text; the driver is
    // offered 64 bytes and the last one stays for the terminator.
    std::memset(out65, 0, 65);
    if (m_systemDev == nullptr || OSAL_ioctl(m_systemDev, code, nullptr, 0, out65, 64, nullptr) != 0)
        return 0;
    out65[64] = 0;
    return 1;
}

int CsysOSAL::GetStringRegister(uint16_t index, char* out65)
{
    // Control codes for registers 40 to 48 in register order, which is not the numeric order:
    // register 40 uses 983, 43 uses 985 and 44 uses 984.
    static constexpr uint32_t kTexts40[9] = {983, 982, 981, 985, 984, 986, 987, 988, 989};
    switch (index) {
    case 18: return SystemDeviceText(980, out65);
    case 33: return SystemDeviceText(900, out65);
    case 34: return SystemDeviceText(901, out65);
    case 35:
        if (m_networkDev == nullptr)
            return 0;
        std::memset(out65, 0, 65);
        return OSAL_ioctl(m_networkDev, kCtlNetMacText, nullptr, 0, out65, 64, nullptr) == 0 ? 1 : 0;
    case 98: {
        std::memset(out65, 0, 65);
        if (m_eepromDev[0] == nullptr)
            return 0;
        // Starts at -1 so that a seek which reports success without giving a position is also
        // caught by the comparison.
        int64_t at = -1;
        if (OSAL_driverSeek(m_eepromDev[0], kEepromTextOffset, 0, &at) != 0 || at != kEepromTextOffset) {
            QX_LOCATION();
            PrintDebugString("Failed to set File Pointer %d != %d", static_cast<int>(at),
                             static_cast<int>(kEepromTextOffset));
            return 0;
        }
        uint32_t got = 0;
        // Exactly 16 bytes are required. They go into a cleared buffer of 65, so the text is
        // terminated even if all 16 are used.
        if (OSAL_driverRead(m_eepromDev[0], out65, 16, &got) != 0 || got != 16) {
            QX_LOCATION();
            PrintDebugString("Failed to read FeRAM");
            return 0;
        }
        return 1;
    }
    case 130: case 131: case 132: case 133: {
        uint8_t block[152] = {};
        std::memset(out65, 0, 65);
        if (!GetBoardStatusBlock(block)) {
            // Register 130 still gives a fixed text when the board delivers no status block; 131
            // to 133 have nothing to fall back on and answer 0.
            if (index != 130)
                return 0;
            std::snprintf(out65, 65, "4.41");
            return 1;
        }
        static constexpr uint32_t kAt[4] = {0, 8, 24, 40};
        // Register 132, for example, starts at byte 24 of the block. The copy ends at a zero or
        // after 64 characters, which from the highest start of 40 reaches byte 103 and so stays
        // within the 152.
        const uint32_t start = kAt[index - 130];
        for (uint32_t i = 0; i < 64 && start + i < sizeof block && block[start + i] != 0; ++i)
            out65[i] = static_cast<char>(block[start + i]);
        return 1;
    }
    case 140:
        std::memset(out65, 0, 65);
        // The stored name may fill its 12 bytes without a terminator, so it is copied by size into
        // the cleared buffer and not as a string.
        std::memcpy(out65, m_serviceName, sizeof m_serviceName);
        return 1;
    case 141:
        std::memset(out65, 0, 65);
        std::memcpy(out65, m_serviceType, sizeof m_serviceType);
        return 1;
    default:
        if (index >= 40 && index <= 48)
            return SystemDeviceText(kTexts40[index - 40], out65);
        // Indexes not claimed above are passed to the network part, which decides whether the
        // register exists.
        return GetNetText(index, out65);
    }
}

int CsysOSAL::SetStringRegister(uint16_t index, const char* text)
{
    switch (index) {
    case 140:
        std::memset(m_serviceName, 0, sizeof m_serviceName);
        // A name of 12 or more characters is cut to 12 and then has no zero at its end, so readers
        // of this member must go by its size. Clearing it first removes the rest of a longer
        // earlier name.
        std::memcpy(m_serviceName, text, std::min<size_t>(std::strlen(text), sizeof m_serviceName));
        // The width of a text register, whatever the length of the text stored.
        return 65;
    case 141:
        std::memset(m_serviceType, 0, sizeof m_serviceType);
        // The same rule with 32 bytes: a longer type is cut, and a full field has no terminator.
        std::memcpy(m_serviceType, text, std::min<size_t>(std::strlen(text), sizeof m_serviceType));
        return 65;
    default:
        return SetNetText(index, text);
    }
}
