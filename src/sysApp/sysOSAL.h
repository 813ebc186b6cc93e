// The platform part of the System app: the device handles, the start-up
// that opens them, and the platform operations of CsysApp. The factory
// builds this class for type 0 (RegisterSysAppLibrary).
//
// A device that cannot be opened leaves its handle null; every operation
// that needs it answers 0 (or does nothing) instead of failing. Devices
// come from the simulated device set under ROOT/dev (osal/devices).
//
// Members of sysOSALTime.cpp (time work) are marked [time]; the network
// side (host name, Ethernet, WiFi, Bluetooth, services, DNS-SD, the data
// collector switch) is sysOSALNet.cpp, marked [net]. The watchdogs and the
// CPU monitor are sysWatchdog.cpp, marked [watchdog].
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "osal/osal_device.h"
#include "sysApp/sysApp.h"

class CFileThread;
class CWifiDiagnostics;

// Arrays 0, 7 and 9 from this index are the WiFi diagnostics.
inline constexpr uint16_t kWifiDiagFirstIndex = 50000;

// Device types the System app opens beyond those of osal_device.h.
enum : uint32_t {
    kDevFeram = 34,
    kDevPowerOut1 = 49,
    kDevPowerOut2 = 50,
    kDevWifi = 51,
    kDevDataCollector = 53,
    kDevNetService = 54,
    kDevSwitchPort = 55,
    kDevType56 = 56,
    kDevType57 = 57,
    kDevType60 = 60,
    kDevType61 = 61,
};

class CsysOSAL : public CsysApp {
public:
    CsysOSAL(uint8_t appNo, const char* tableText, const char* options);
    ~CsysOSAL() override;

    // ---- Platform operations ----
    void StartWatchDog(bool armHardware) override;
    void StopWatchDog() override;
    int ClearHostName() override;
    int SetHostName(const char* text) override;
    int GetHostName(char* out65) override;
    uint32_t ApplyNetworkSettings(uint32_t arg) override;
    uint32_t SpareNetworkHook(uint32_t arg) override;
    uint8_t ReadSecuritySwitch() override;
    uint8_t ReadAuxStatusFlag() override;
    int GetAuxAppText(char* out65) override;
    uint32_t GetFactoryConfigFlag() override;
    void SetFactoryConfigFlag(uint32_t value) override;
    int GetCpuUsage(float* out, bool sampleNow) override;
    int GetAverageCpuUsage(float* out) override;
    int EnableFtpService(bool on) override;
    int EnableTelnetService(bool on) override;
    int EnableQxServer(bool on) override;
    int SetBluetoothMode(uint8_t mode) override;
    int RestartBluetoothService(uint32_t arg) override;
    uint32_t GetSlowMode() override;
    int SetSlowMode(uint32_t value) override;
    void Sleep() override;
    void UpdatePowerStatus() override;
    int RestartDevice(const char* kind) override;
    uint32_t GetSavedTime() override;                             // [time]
    int SaveTime() override;                                      // [time]
    uint8_t ReadClockStatus() override;                           // [time]
    int GetSerialNumber(char* out33) override;
    int GetMacAddress(char* out17) override;
    bool IsWatchdogActive() override;
    int GetTosStatistic(uint16_t index, uint32_t* out) override;  // [time]
    int ResetTosStatistic(uint16_t index) override;               // [time]
    void RestoreLostTime() override;                              // [time]
    void CheckTopOfSecond() override;                             // [time]
    void Shutdown() override;
    void RestartApplication() override;
    int GetFreeMemory(uint32_t* out) override;
    int GetFreeSpaceVolume2(uint32_t* out) override;
    int GetFreeSpaceVolume0(uint32_t* out) override;
    int GetFreeSpaceVolume1(uint32_t* out) override;
    int SetMemoryDivision(const uint32_t* requested) override;
    int SetRamFileSpace(const uint32_t* value) override;
    int GetBoardOption(uint32_t* out) override;
    int GetCpuFrequency(uint32_t* out) override;
    int GetMaxCpuFrequency(uint32_t* out) override;
    int SetBoardOption(const uint32_t* value) override;
    int SetCpuFrequency(const uint32_t* mhz) override;
    int GetBoardSensorRecord(uint8_t which, uint8_t* out16) override;
    int GetBoardStatusBlock(uint8_t* out152) override;
    void SetWatchdogHandle(OSAL_DRIVER watchdog) override;
    int GetFeatureByte(uint16_t index, uint8_t* out) override;
    int ReadBoardRegister(uint16_t index, uint8_t* out4) override;
    int WriteBoardRegister(uint16_t index, const uint8_t* in4) override;
    void EnterSleep() override;
    void Initialize() override;

    // ---- Register handlers of the platform part (byte counts, 0 when
    // the register is not theirs) ----
    virtual int GetByteRegister(uint16_t index, uint8_t* out);
    virtual int SetByteRegister(uint16_t index, uint8_t value);
    virtual int GetU16Register(uint16_t index, uint16_t* out);
    virtual int GetU32Register(uint16_t index, uint32_t* out);
    // Refuses (0) so that the CsysApp handling applies.
    virtual int SetU16Register(uint16_t index, uint16_t value);
    virtual int SetU32Register(uint16_t index, uint32_t value);
    virtual int GetNetStatistic(uint16_t index, float* out);
    virtual int GetStringRegister(uint16_t index, char* out65);
    virtual int SetStringRegister(uint16_t index, const char* text);
    // Texts of the network, WiFi and DNS-SD devices (array 0) [net].
    virtual int GetNetText(uint16_t index, char* out65);
    virtual int SetNetText(uint16_t index, const char* text);
    virtual int SetDataCollectorEnabled(bool on);
    virtual int SetDataCollectorOption(bool on);

    // ---- Watchdogs and CPU monitor (sysWatchdog.cpp) ----
    // Test seam: shorter lock waits and fewer missing seconds, an idle-time
    // source, and threads that leave their steps to the caller. Null: the
    // device's own values.
    struct WatchdogSeam {
        uint32_t firstLockMs = 250;
        uint32_t secondLockMs = 2750;
        uint32_t missingLimit = 80;
        bool stepsByCaller = false;  // also the system monitor's steps and record loading
        uint32_t (*idleTime)(uint32_t* total) = nullptr;
        uint32_t sleepWaitMs = 6000;  // the wait of Sleep before the apps sleep
    };
    static void SetWatchdogSeam(const WatchdogSeam* seam);
    // One second of the low-priority watchdog: the failures counted (the
    // hardware watchdog is served and the alive flag set only at 0).
    int LowWatchdogPass();
    // One second of the high-priority watchdog: the alive flag (the process
    // aborts after the missing limit), then the CPU monitor when enabled.
    void HighWatchdogStep();
    // Once per second (system monitor): a sample of the CPU ring.
    void SampleCpuIdle();
    // Consecutive seconds of high CPU load seen by the monitor.
    uint32_t CpuHighSeconds() const { return m_cpuHighSeconds; }

    // ---- System monitor, supply, FeRAM records (sysMonitor.cpp) ----
    // The FeRAM records, 20 bytes each, stored twice in a 64-byte block.
#pragma pack(push, 1)
    struct BatteryAgeRecord {
        uint32_t start;        // register 25.2
        uint32_t lifetime;     // 25.0
        uint32_t warning;      // 25.1
        uint32_t accumulated;  // 25.7 (0xFFFFFFFF stops the counting)
        uint32_t lastUpdate;
    };
    struct BatteryChargeRecord {
        uint32_t replaced;     // 25.5
        uint32_t value;        // 25.3
        uint32_t capacity;     // 25.4
        float perHour;         // 26.0
        float consumed;        // 25.6
    };
#pragma pack(pop)
    // Steps 1 and 2 of the monitor: both records from the FeRAM.
    void LoadBatteryRecords();
    // Set once the monitor has loaded them (and logged what it found).
    bool BatteryRecordsLoaded() const { return m_batteryLoaded.load(); }
    // One second of the monitor (step 3).
    void MonitorStep();
    // One second of the battery age.
    void BatteryAgeStep();
    void RaiseBoardEvent(uint32_t bit, uint32_t limit, uint32_t value);
    uint32_t GetBoardEvents() const { return m_boardEvents.load(); }
    uint16_t LowSupplySeconds() const { return m_lowSupplySeconds; }

    // ---- Sleep (sysSleep.cpp) ----
    // The wake-up time: now + setting (interval), or the next time of day
    // setting mod 86400 after now.
    static uint32_t WakeTime(uint32_t now, uint32_t setting, bool timeOfDay);
    // Sleep began (process-wide).
    static bool IsSleeping();
    static void ClearSleepingForTest();

    // The reset cause of this start (code of the reset texts, 1..10).
    uint32_t GetResetCause() const { return m_resetCause; }
    // Text of a reset cause ("Power Failure", ...).
    static const char* ResetCauseText(uint32_t cause);
    // The network-service device (DNS-SD, ServiceAnnounce.h); null when not open.
    OSAL_DRIVER GetNetServiceDevice() const { return m_netServiceDev; }

    // ---- Network steps of the system monitor [net] ----
    // Once per second: the usage records of the open interfaces (control
    // 408); failures are reported at the 10th, 100th, 1000th ...
    void EthernetUsageStats();
    // At start: the Ethernet port on, and off again when it has no link
    // after waitMs.
    void CheckEthernetLink(uint32_t waitMs = 2000);
    // Once per second: a link that went down clears the display's and the
    // transmitters' device state (and register 13.0).
    void UpdateLinkState();
    // "Restart Networks" progress (register 7.46): 1..3 while it runs.
    uint8_t GetRestartNetworksProgress() const { return m_restartProgress.load(); }
    // Test seam: the millisecond clock of the access-point key window
    // (null: the platform's tick).
    static void SetKeyClock(uint32_t (*clock)());

protected:
    int PlatformRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int PlatformRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int PlatformRegisterType(uint8_t array) override;

private:
    void OpenDevices();
    void OpenRemainingDevices();
    void CloseDevices();
    uint32_t ReadResetCause();
    void LogMacAndSerial();
    void StartThreads();
    // Ends the launcher (when it runs) with the given mode, then serves
    // and disarms the hardware watchdog.
    void EndLauncher(int mode);
    // [watchdog] helpers.
    static uint32_t LowWatchdogThread(void* self);
    static uint32_t HighWatchdogThread(void* self);
    bool WatchdogShouldEnd() const;
    void ServeWatchdog();
    void StopWatchdogThreads();
    void CpuMonitorStep();
    static bool StepsByCaller();
    static uint32_t SleepWaitMs();
    // [monitor] helpers.
    void StartMonitorThread();
    void StopMonitorThread();
    static uint32_t MonitorThread(void* self);
    void SendMeasurementEvent(uint16_t code, uint32_t a, uint32_t b);
    int BoardValue(uint32_t code, uint32_t* out);
    bool PowerOutputOn(int which);
    void SetPowerOutput(int which, uint8_t on);
    void SuperviseSupply(float supply, float shutdownVolts, uint16_t delay);
    void ShedOutputs(uint8_t io, float supply, float lowVolts, const uint8_t outputs[2]);
    bool ReadFeramBlock(int64_t at, uint8_t* record20);
    void WriteFeramBlock(int64_t at, const uint8_t* record20);
    void SaveBatteryAge();
    void SaveBatteryCharge();
    int GetBatteryRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetBatteryRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    void TakeCpuSnapshot();
    void ReportBusiestThread();
    void ApplyStoredSettings();
    int SystemDeviceText(uint32_t code, char* out65);

    // [net] helpers.
    static uint32_t RestartNetworksThread(void* self);
    int AccessPointKeyChange(const char* text);
    bool SecuritySwitchAllows();
    void ApplyWifi(bool unlock);
    int Browse(uint8_t value);
    int BrowseField(uint16_t index, char* out65);
    OSAL_DRIVER InterfaceDevice(uint32_t interface) const;
    OSAL_DRIVER PortDevice(uint32_t port) const;
    uint32_t UsageWord(uint32_t interface, uint32_t word);
    int UsageField(uint32_t interface, uint32_t field, uint32_t* out);
    int GetEthernetCounter(uint16_t index, double* out);
    int GetPortSetting(uint16_t index, uint32_t* out);
    int SetPortSetting(uint16_t index, uint32_t value);
    int GetPortText(uint16_t index, char* out65);
    int SetPortText(uint16_t index, const char* text);
    int SetLinkSetting(uint32_t which, uint32_t value);
    int GetWifiByte(uint16_t index, uint8_t* out);
    int SetWifiByte(uint16_t index, uint8_t value);
    int GetDiagnostics(uint8_t array, uint16_t index, void* out, const RegAccess& access);

    CFileThread* m_fileThread = nullptr;
    uint8_t m_features[kFeatureByteCount] = {};
    uint32_t m_resetCause = 0;

    // Device handles (null when the open failed).
    OSAL_DRIVER m_securitySwitchDev = nullptr;  // 16
    OSAL_DRIVER m_auxStatusDev = nullptr;       // 17
    OSAL_DRIVER m_networkDev = nullptr;         // 4
    OSAL_DRIVER m_switchPortDev[2] = {};        // 55 units 1, 2
    OSAL_DRIVER m_dev56 = nullptr;              // 56 unit 1
    OSAL_DRIVER m_dev57[2] = {};                // 57 units 1, 2
    OSAL_DRIVER m_dev61 = nullptr;              // 61
    OSAL_DRIVER m_tosDev = nullptr;             // 22
    OSAL_DRIVER m_powerOutDev[2] = {};          // 49 unit 1, 50 unit 2
    OSAL_DRIVER m_boardDev = nullptr;           // 1
    OSAL_DRIVER m_systemDev2 = nullptr;         // 2, second handle
    OSAL_DRIVER m_eepromDev[2] = {};            // 6 units 0, 1
    OSAL_DRIVER m_dataCollectorDev = nullptr;   // 53
    OSAL_DRIVER m_dev60 = nullptr;              // 60
    OSAL_DRIVER m_wifiDev = nullptr;            // 51 unit 0
    OSAL_DRIVER m_netServiceDev = nullptr;      // 54
    OSAL_DRIVER m_watchdogDev = nullptr;        // 26, the hardware watchdog

    // Threads of the watchdogs and of the system monitor.
    OSAL_THREAD m_monitorThread = nullptr;
    OSAL_THREAD m_lowWatchdogThread = nullptr;
    OSAL_THREAD m_highWatchdogThread = nullptr;

    // [watchdog] state. The hardware handle is used by the watchdog threads
    // and by register writes: m_watchdogMutex guards it.
    std::mutex m_watchdogMutex;
    std::atomic<uint32_t> m_alive{0};
    uint32_t m_missingSeconds = 0;          // high-priority thread only
    std::atomic<uint8_t> m_cpuMonitorOn{0}; // register 7.31
    static constexpr uint32_t kCpuRingSize = 180;
    struct CpuSample {
        uint32_t total;
        uint32_t idle;
    };
    std::mutex m_cpuMutex;                  // the ring and the direct measurement
    CpuSample m_cpuRing[kCpuRingSize] = {};
    uint32_t m_cpuIndex = 0;
    bool m_cpuPrimed = false;
    uint32_t m_cpuLastTotal = 0;
    uint32_t m_cpuLastIdle = 0;
    uint32_t m_cpuDirectSecond = 0;
    uint32_t m_cpuDirectTotal = 0;
    uint32_t m_cpuDirectIdle = 0;
    float m_cpuUsage = 0.0f;
    uint32_t m_cpuHighSeconds = 0;          // high-priority thread only
    struct ThreadCpu {
        int32_t tid;
        uint64_t cpu;
    };
    std::vector<ThreadCpu> m_cpuSnapshot;   // high-priority thread only

    // [monitor] state (the monitor thread; the records under the app lock).
    uint16_t m_lowSupplySeconds = 0;        // as wide as the delay 8.8
    bool m_shedOff[4] = {};                 // 2.8, 2.9, power outputs 1, 2
    std::atomic<uint32_t> m_boardEvents{0};
    std::atomic<bool> m_batteryLoaded{false};
    BatteryAgeRecord m_batteryAge{};
    double m_ageFraction = 0.0;             // seconds not yet in the age
    BatteryChargeRecord m_batteryCharge{};
    bool m_firstMonitorPass = true;
    uint8_t m_lastSwitch = 0;

    // DNS-SD browsing (registers 0.140 and 0.141), the answer of the last
    // browse (array 44) and its count (7.113), bounded by the records.
    char m_serviceName[12] = {};
    char m_serviceType[32] = {};
    std::vector<uint8_t> m_browse;
    uint32_t m_browseCount = 0;

    // [net] state.
    OSAL_THREAD m_restartThread = nullptr;   // "Restart Networks"
    std::atomic<uint8_t> m_restartProgress{0};
    uint8_t m_keyState = 0;                  // register 7.56
    bool m_keyChecked = false;
    uint32_t m_keyCheckMs = 0;
    uint32_t m_usage[9][10] = {};            // interfaces 1..9, control 408
    uint32_t m_usageFailures = 0;
    uint32_t m_usageReportAt = 10;
    uint8_t m_linkState = 0;                 // 8.17, the last link read
    uint8_t m_lastLinkState = 0;
    bool m_linkKnown = false;
    uint32_t m_portLinkSettings[8][2] = {};  // array 40 fields 7, 8 of ports 1..7
    CWifiDiagnostics* m_wifiDiag = nullptr;
};

// Registers the System app's class with the factory (type 0).
void RegisterSysAppClass();
