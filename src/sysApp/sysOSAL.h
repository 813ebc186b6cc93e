// The platform part of the System app: the device handles, the start-up
// that opens them, and the platform operations of CsysApp. The factory
// builds this class for type 0 (RegisterSysAppLibrary).
//
// A device that cannot be opened leaves its handle null; every operation
// that needs it answers 0 (or does nothing) instead of failing. Devices
// come from the simulated device set under ROOT/dev (osal/devices).
//
// Members of sysOSALTime.cpp (time work) are marked [time]. The watchdog
// threads, the system monitor, network/WiFi/Bluetooth control, sleep and
// restart come with their own work; until then their operations are the
// thin device calls below and their threads are not started (the handles
// stay null, which the app treats as a thread that could not start).
#pragma once

#include <cstdint>

#include "osal/osal_device.h"
#include "sysApp/sysApp.h"

class CFileThread;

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
    virtual int SetDataCollectorEnabled(bool on);
    virtual int SetDataCollectorOption(bool on);

    // The reset cause of this start (code of the reset texts, 1..10).
    uint32_t GetResetCause() const { return m_resetCause; }
    // Text of a reset cause ("Power Failure", ...).
    static const char* ResetCauseText(uint32_t cause);
    // The network-service device (DNS-SD, ServiceAnnounce.h); null when not open.
    OSAL_DRIVER GetNetServiceDevice() const { return m_netServiceDev; }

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
    void ApplyStoredSettings();
    int SystemDeviceText(uint32_t code, char* out65);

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

    // Threads of the watchdogs and of the system monitor (not started
    // here: null).
    OSAL_THREAD m_monitorThread = nullptr;
    OSAL_THREAD m_lowWatchdogThread = nullptr;
    OSAL_THREAD m_highWatchdogThread = nullptr;

    // DNS-SD browsing (registers 0.140 and 0.141).
    char m_serviceName[12] = {};
    char m_serviceType[32] = {};
};

// Registers the System app's class with the factory (type 0).
void RegisterSysAppClass();
