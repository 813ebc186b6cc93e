// The System app: app 0 of every device (type 0, "System", one instance).
//
// CsysApp holds everything that does not touch the platform: the settings
// of "\System.cfg" and the counters of "\System.dat", the dirty flags that
// drive its configuration write, the two queues of deferred work (event
// records and app-update commands), the register map and the configuration
// write itself. It is abstract; CsysOSAL (sysOSAL.h) implements the
// platform operations with the simulated devices and is what the factory
// builds for type 0.
//
// Its members live in several sources:
//   sysApp.cpp           construction, settings files, WriteConfig, Stop
//   sysAppRegisters.cpp  the register map (RegisterType/Size/Get/Set)
//   sysAppTime.cpp       clock setting and keeping         (time work)
//   sysAppUpdate.cpp     app-update queue, event log, "qxCold Update" (app-update work)
// The members marked [time] and [update] below are implemented in the
// last two. Where the rest calls them:
//   construction   SetColdStartClock (cold start, before the devices),
//                  RestoreLostTime, GetSavedTime (-> m_lastPowerDownTime),
//                  ReadClockStatus, EnsureEventLogFile
//   registers      0.3/0.23/0.24, 8.1-8.6, 8.31, 9.0, 9.12-9.16/9.30/9.31
//                  (time); 3, 6, 11, 20, 38, 41 queue commands with
//                  QueueAppUpdate; 8.12, 21, 27, 28 (update). Register
//                  handlers run under the app lock.
//   WriteConfig    on the file thread without the app lock: ResizeEventLog
//                  (resize flag), PopEventRecord + WriteEventRecord while
//                  the size is not 0, PopAppUpdate + ExecuteAppUpdate; it
//                  marks the settings changed after event records.
//   destruction    m_coldUpdateThread is stopped (10000 ms).
// The constructor creates "sysAppQMutex" and both queues; the queues are
// only touched under that mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/EventLogRecord.h"
#include "qxBaseApp/SystemAppControl.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/CalRecord.h"
#include "qxCommon/TimeUtils.h"
#include "qxSecurity/LoginThrottle.h"
#include "sysApp/SystemSettings.h"

class CSecurity;

// The dirty flags, in this order. Any set flag makes the configuration
// write run (ScheduleWriteCfg with 100 ms).
enum SysDirtyFlag : uint8_t {
    kDirtySettings = 0,   // write "\System.cfg"
    kDirtyCounters,       // write "\System.dat"
    kDirtyAppUpdate,      // app-update commands queued
    kDirtyEventResize,    // "\Event.log" to be resized
    kDirtySpare,
    kDirtyEvents,         // event records queued
    kDirtySystemLog,      // system-log entries queued
    kDirtySecurityLog,    // security-log lines queued
    kDirtyAppProfile,     // "\appProfile.cfg" to be written
    kDirtyFlagCount,
};

// One app-update command (in memory only: the queue between the register
// writes and the file thread).
struct AppUpdateCommand {
    uint32_t command;  // 0 type, 1 row text, 2 re-create, 3 options, 4 status, 5 remote options
    uint32_t index;    // 1-based index of the app-table registers (slot index - 1)
    uint32_t newType;
    uint32_t oldType;  // for commands other than 0 both hold the current type
};
static_assert(sizeof(AppUpdateCommand) == 16);

// Paths of the System app (its directory is the data tree's root).
inline constexpr const char* kSystemCfgPath = "\\System.cfg";
inline constexpr const char* kSystemDatPath = "\\System.dat";
inline constexpr const char* kEventLogPath = "\\Event.log";
inline constexpr const char* kAppProfilePath = "\\appProfile.cfg";

// Texts of the program that registers 0.1, 0.2 and the start-up line show.
inline constexpr const char* kFlashDescription = "K7PKD FLASH";
inline constexpr uint32_t kEventRecordSize = sizeof(EventLogRecord);  // 425
inline constexpr uint16_t kDefaultEventLogSize = 400;
// Build time of the program (register 9.10, the clock of a cold start).
inline constexpr PackedDateTime kBuildTime{2, 16, 22, 11, 19, 27};
// Waits on "sysAppQMutex".
inline constexpr uint32_t kSysQueueLockMs = 5000;
// Delay of the System app's own configuration write.
inline constexpr uint32_t kSysWriteDelayMs = 100;
// Rows of the cycle statistics of the slowest apps (register array 37).
inline constexpr uint32_t kCycleRows = 5;
// Feature bytes of the board (register array 43).
inline constexpr uint32_t kFeatureByteCount = 85;

class CsysApp : public CqxApp, public SystemAppControl, public AppTableSaveQueue {
public:
    CsysApp(uint8_t appNo, const char* tableText, const char* options);
    ~CsysApp() override;

    // ---- Base operations ----
    bool UpdateColdConfig(uint8_t index) override;  // [update]
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    // Under the app lock for the whole operation; a successful write with
    // a dirty flag set schedules the configuration write.
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    // A dirty flag waits for the monitor's schedule too.
    bool ConfigWriteWaiting() override;
    void SaveConfigToCold() override;
    // StopWatchDog, the base Stop, then the file thread is asked to end.
    void Stop() override;

    // Raised by the data collector when its peer reports the quota reached;
    // the monitor then switches the collector off and clears it.
    std::atomic<uint8_t> m_dcQuotaFlag{0};

    // ---- Operations of the System app (in this order) ----
    // Reads "\System.cfg" into the settings (only a whole, compatible
    // block replaces them); 1 on success.
    virtual int LoadSystemConfig();
    virtual void StartWatchDog(bool armHardware) = 0;
    virtual void StopWatchDog() = 0;
    virtual int ClearHostName() = 0;
    virtual int SetHostName(const char* text) = 0;
    virtual int GetHostName(char* out65) = 0;
    virtual uint32_t ApplyNetworkSettings(uint32_t arg) = 0;
    virtual uint32_t SpareNetworkHook(uint32_t arg) = 0;
    virtual uint8_t ReadSecuritySwitch() = 0;
    virtual uint8_t ReadAuxStatusFlag() = 0;
    virtual int GetAuxAppText(char* out65) = 0;
    virtual uint32_t GetFactoryConfigFlag() = 0;
    virtual void SetFactoryConfigFlag(uint32_t value) = 0;
    virtual int GetCpuUsage(float* out, bool sampleNow) = 0;
    virtual int GetAverageCpuUsage(float* out) = 0;
    virtual int EnableFtpService(bool on) = 0;
    virtual int EnableTelnetService(bool on) = 0;
    virtual int EnableQxServer(bool on) = 0;
    virtual int SetBluetoothMode(uint8_t mode) = 0;
    virtual int RestartBluetoothService(uint32_t arg) = 0;
    virtual uint32_t GetSlowMode() = 0;
    virtual int SetSlowMode(uint32_t value) = 0;
    virtual void Sleep() = 0;
    virtual void UpdatePowerStatus() = 0;
    virtual int RestartDevice(const char* kind) = 0;
    virtual uint32_t GetSavedTime() = 0;          // [time]
    virtual int SaveTime() = 0;                   // [time]
    virtual uint8_t ReadClockStatus() = 0;        // [time]
    virtual int GetSerialNumber(char* out33) = 0;
    virtual int GetMacAddress(char* out17) = 0;
    virtual bool IsWatchdogActive() = 0;
    virtual int GetTosStatistic(uint16_t index, uint32_t* out) = 0;  // [time]
    virtual int ResetTosStatistic(uint16_t index) = 0;               // [time]
    virtual void Shutdown() = 0;
    virtual void RestartApplication() = 0;
    virtual int GetFreeMemory(uint32_t* out) = 0;
    virtual int GetFreeSpaceVolume2(uint32_t* out) = 0;
    virtual int GetFreeSpaceVolume0(uint32_t* out) = 0;
    virtual int GetFreeSpaceVolume1(uint32_t* out) = 0;
    virtual int SetMemoryDivision(const uint32_t* requested) = 0;
    virtual int SetRamFileSpace(const uint32_t* value) = 0;
    virtual int GetBoardOption(uint32_t* out) = 0;
    virtual int GetCpuFrequency(uint32_t* out) = 0;
    virtual int GetMaxCpuFrequency(uint32_t* out) = 0;
    virtual int SetBoardOption(const uint32_t* value) = 0;
    virtual int SetCpuFrequency(const uint32_t* mhz) = 0;
    virtual int GetBoardSensorRecord(uint8_t which, uint8_t* out16) = 0;
    virtual int GetBoardStatusBlock(uint8_t* out152) = 0;
    void SetWatchdogHandle(OSAL_DRIVER watchdog) override = 0;
    virtual int GetFeatureByte(uint16_t index, uint8_t* out) = 0;
    // Reads "\System.dat" into the counters; 1 when any byte was read.
    virtual int LoadSystemData();
    virtual int GetU16Setting13(uint16_t* out);
    virtual int SetU16Setting13(const uint16_t* in);
    virtual int ReadBoardRegister(uint16_t index, uint8_t* out4) = 0;
    virtual int WriteBoardRegister(uint16_t index, const uint8_t* in4) = 0;
    // Message kind 1 of the file thread: drops the app's pending write.
    virtual void StopFileWrite(uint8_t appNo);

    // ---- SystemAppControl / AppTableSaveQueue ----
    void SetStartupCompleteFlag(uint8_t value) override;
    void QueueRemoteOptionsSave(uint8_t slot) override;
    void QueueStatusSave(uint8_t slot) override;

    // ---- For the other modules of the subsystem ----
    // Sets a dirty flag / schedules the write when any is set.
    void MarkDirty(SysDirtyFlag flag);
    bool IsDirty(SysDirtyFlag flag) const { return m_dirty[flag].load() != 0; }
    bool AnyDirty() const;
    void ScheduleIfDirty();
    // The security module queued log lines: the next write flushes them.
    void MarkSecurityLogPending();
    // Security codes of level 1 (read) and level 2 (write): 4 characters
    // and NUL. Only for comparisons; never logged or served.
    void GetReadSecurityCode(char out5[5]);
    void GetWriteSecurityCode(char out5[5]);
    // A copy of the settings / counters taken under the lock.
    SystemSettings CopySettings();
    SystemCounters CopyCounters();
    CSecurity* Security() { return m_security; }
    // Register 0.49.0: the user whose rights the data collector's writes
    // get (empty: none).
    std::string GetCollectorUser();
    uint8_t GetSecuritySwitchState() const { return m_securitySwitch.load(); }
    bool SettingsLoaded() const { return m_settingsLoaded; }
    // Per-app pending byte (register 46): 4 after a queued command.
    uint8_t GetPendingByte(uint8_t appNo) const;
    void SetPendingByte(uint8_t appNo, uint8_t value);
    // One second of the pending bytes (a step of the system monitor).
    void CountDownPendingBytes();
    // Cycle statistics of the slowest apps (register array 37): a survey
    // is requested by a write, started at once by a read of 37.12, and
    // visits one app per call of the step (once per second by the system
    // monitor).
    void RequestCycleSurvey();
    void CycleSurveyStep();

    // ---- Time setting and clock keeping [time] ----
    // The one operation that changes the clock: logged, then announced to
    // the apps that keep time-stamped data.
    bool SetSystemTime(uint32_t seconds);
    // "%02d%c%02d%c%02d %02d%c%02d%c%02d" in the configured order; the length.
    static int FormatDateTime(char* out, const PackedDateTime* date, uint8_t order, uint8_t dateSepCode,
                              uint8_t timeSepCode);
    // Register 0.3: the current time as text (the length) / the clock set
    // from text (length + 1; 0 when the text is refused).
    int GetDateTimeText(char* out65);
    int SetDateTimeText(const char* text);
    // Registers 8.1 .. 8.6 (year, month, day, hour, minute, second) and
    // 8.31: 2, 0 for another index. A write of one component answers 2 (also
    // when it is ignored).
    int GetClockComponent(uint16_t index, uint16_t* out);
    int SetClockComponent(uint16_t index, uint16_t value);
    // Construction: on a cold start the clock goes to the build time.
    void SetColdStartClock();
    // Construction: the EEPROM's time-loss check (the platform part reads
    // the device).
    virtual void RestoreLostTime();
    // Once per second (system monitor): the top-of-second record, the RTC
    // messages and SaveTime.
    virtual void CheckTopOfSecond();

    // ---- App-update queue, event log, cold update [update] ----
    bool QueueAppUpdate(const AppUpdateCommand& command);
    void QueueSaveAppStatus(uint8_t index);
    void QueueSaveAppRemoteOptions(uint8_t index);
    bool PopAppUpdate(AppUpdateCommand* out);
    // One command, on the file thread (WriteConfig).
    void ExecuteAppUpdate(const AppUpdateCommand& command);
    void AddEvent(uint16_t app, uint16_t field, const char* text, uint16_t typeCode, uint16_t size,
                  const void* old65, const void* new65);
    bool PushEventRecord(const EventLogRecord& record);
    bool PopEventRecord(EventLogRecord* out);
    // Register 27.n read (the record of sequence n), 27 write (a whole
    // record), 28 read (every stored record, newest first) and its size.
    int ReadEventRecord(uint16_t sequence, void* out, const RegAccess& access);
    int WriteEventRegister(const void* in, const RegAccess& access);
    int ReadAllEventRecords(void* out, const RegAccess& access);
    uint32_t AllEventRecordsSize();
    // Register 8.12 write: 2, 0 when refused (the same size).
    int SetEventLogSize(uint16_t size);
    // On the file thread (WriteConfig).
    void WriteEventRecord(EventLogRecord& record);
    void ResizeEventLog();
    bool EnsureEventLogFile();
    // Register 21.n: 3 while "qxCold Update" runs, else 0 / a write of the mode.
    int GetColdUpdateState(uint8_t* out);
    int SetColdUpdateMode(uint8_t mode);
    static uint32_t ColdUpdateThread(void* self);

protected:
    // Settings and counters: touched under the app lock.
    SystemSettings m_settings{};
    SystemCounters m_counters{};
    std::atomic<uint8_t> m_dirty[kDirtyFlagCount];
    bool m_settingsLoaded = false;

    // "sysAppQMutex" guards both queues.
    OSAL_MUTEX m_queueMutex = nullptr;
    std::deque<EventLogRecord> m_eventQueue;
    std::deque<AppUpdateCommand> m_updateQueue;
    std::atomic<uint8_t> m_queueIdle{1};
    // Register 46, per app number.
    std::atomic<uint8_t> m_pendingBytes[255];
    // Size requested by register 8.12, applied by ResizeEventLog.
    uint16_t m_requestedEventLogSize = 0;
    std::atomic<uint8_t> m_coldUpdateMode{0};
    OSAL_THREAD m_coldUpdateThread = nullptr;

    // Clock keeping.
    uint32_t m_lastPowerDownTime = 0;  // saved time read at start
    uint8_t m_timeLossStatus = 0;      // register 7.100
    std::atomic<uint8_t> m_clockStatus{0};  // register 7.24
    uint32_t m_tosRecord[8] = {};      // copy kept by the monitor
    bool m_tosFirstRead = true;
    uint32_t m_tosPrevWord5 = 0;

    // Switch and flags read by the monitor (and by register reads).
    std::atomic<uint8_t> m_securitySwitch{0};
    std::atomic<uint8_t> m_auxStatus{0};
    // Supply supervision (registers 7.0, 7.1, 7.8), kept by the monitor.
    std::atomic<uint8_t> m_chargerFault{0};
    std::atomic<uint8_t> m_sleepCount{0};
    std::atomic<uint8_t> m_supplyDisable{0};

    // Cycle statistics of the slowest apps.
    // Fields 0..11 of a row of array 37: start and end time (seconds),
    // then startUs .. maxEndUs of the app's last completed CycleTiming.
    struct CycleRow {
        uint32_t fields[12] = {};
        uint8_t appNo = 255;
        bool used = false;
    };
    CycleRow m_cycleRows[kCycleRows];   // served by array 37
    CycleRow m_cycleWork[kCycleRows];   // collected by the survey
    uint8_t m_cycleState = 0;           // 0 idle, 1 requested, 2 running
    uint8_t m_cycleNext = 0;            // next slot of the survey

    // App profile ("\appProfile.cfg") and the lock of profile 2.
    uint8_t m_appProfile = 0;
    bool m_profileLockOpen = false;

    // Texts and values of the working state.
    char m_text21[65] = {};
    Register m_refs[2] = {};            // registers 13.0 and 13.1
    TUBECALSTRUC m_calRecord;           // register 47
    uint8_t m_macCache[16] = {};
    bool m_macValid = false;
    std::atomic<uint8_t> m_startupComplete{0};

    OSAL_DRIVER m_systemDev = nullptr;  // type 2 unit 0
    CSecurity* m_security = nullptr;    // the System app's own session

    // Construction steps the platform part runs (CsysOSAL's constructor).
    bool IsDisabled() const { return m_startCode != 0; }
    // Register handlers of CsysApp (the platform part answers first).
    int AppRegisterRead(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int AppRegisterWrite(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    // Platform part of the dispatch; 0 when the register is not its own.
    virtual int PlatformRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    virtual int PlatformRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    virtual int PlatformRegisterType(uint8_t array);
    // Reset counting by cause (not on a cold start).
    void CountReset(uint32_t cause, uint32_t powerDownTime);
    // The two platform numbers shown by registers 0.0 and 0.32.
    void StorePlatformNumbers(uint32_t first, uint32_t second);
    // Writes of the two files (on the file thread).
    bool WriteSettingsFile(const SystemSettings& copy);
    bool WriteCountersFile(const SystemCounters& copy);
    // The factory codes are in use: said once at a start without settings.
    void ReportFactorySecurityCodes();
    // ---- Security settings and the survival of the codes (sysAppSecurity.cpp) ----
    // Texts end inside their fields, the backup period in its range.
    static void BoundSettings(SystemSettings& s);
    // "\System.bak": the image of "\System.cfg" and its CRC-32.
    bool WriteSettingsBackup(const SystemSettings& copy);
    // Writes "\System.bak" when it does not hold the settings loaded.
    void KeepSettingsBackup();
    // At a start without a whole "\System.cfg": the settings from
    // "\System.bak", else from the cold store; false when neither is good.
    bool RestoreSettingsCopy();
    static LoginThrottleSettings ThrottleSettingsOf(const SystemSettings& s);
    // Hands the log-in throttling settings to the security module.
    void ApplySecuritySettings();
    int SecuritySettingRead(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SecuritySettingWrite(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    // The load read a whole block (it may still count as failed: another
    // model's block).
    bool m_settingsBlockRead = false;
    // What a start that kept the settings from a copy says (empty: none).
    char m_restoredNote[96] = {};
    // The System app's own security session (and the factory-code report
    // the construction left for it).
    void CreateSecuritySession();
    bool m_reportFactoryCodes = false;
    // The app-table arrays 3, 4, 6, 11, 20, 23, 38, 41 (writes).
    int AppTableRegisterWrite(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    // Register 19: the block's bytes (also for its size).
    void BuildAppInfoBlock(std::vector<uint8_t>* out);
    int CycleRegister(uint16_t index, uint32_t* out);
    void StartCycleSurvey();
    int ByteRead(uint16_t index, uint8_t* out);
    int ByteWrite(uint16_t index, uint8_t value);
    int U16Read(uint16_t index, uint16_t* out);
    int U16Write(uint16_t index, uint16_t value);
    int U32Read(uint16_t index, uint32_t* out);
    int U32Write(uint16_t index, uint32_t value);
    int TextRead(uint16_t index, char* out65);
    int TextWrite(uint16_t index, const char* text);
    // The operator's restart and shutdown (registers 7.4, 7.5, 7.39).
    void OperatorRestart();
    void OperatorShutdown();

private:
    void ConstructSettings();
};

// The System app of the process (set when the platform part is built,
// cleared when it goes); null before and after.
CsysApp* GetSysApp();
void SetSysApp(CsysApp* app);
