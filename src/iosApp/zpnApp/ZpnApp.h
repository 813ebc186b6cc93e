// The multivariable transmitter interface (app type 12, "ZPN"): polls up to
// eight DP/SP/TF transmitters through its Modbus host or client, applies a
// multi-point calibration per channel and offers each channel as an
// analog-input structure (array 205). docs/mvt-transmitters.md describes
// registers and files.
//
// The app owns no loop: its protocol reads register 254.0 (a Pointer) for
// each next request and writes each result into the request's result
// register, where the app reacts (RegisterSet).
//
// Locks: register access runs under the app lock; file writes, other apps'
// registers and the calibration events are done with it released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "iosApp/MbhPollApp.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/calibration/MultiPointCal.h"
#include "iosApp/zpnApp/ZpnRecords.h"

struct ZpnConfigValues {
    uint32_t tag[8];
    uint32_t reg9;
    uint8_t bytes10[12];
    uint32_t reg20;
    float reg14[6];
    float reg51[3];
    float reg5549[8];
    float reg5557[8];
};

struct ZpnDevice {
    ZpnDeviceHead head{};
    uint8_t lastResult = 255;
    uint32_t good = 0, failed = 0, slow = 0;
    uint32_t requestStart = 0, cycleStart = 0;
    uint32_t cycleCurrent = 0, cycleMax = 0, cycleMin = 0xFFFFFFFFu, cycleAvg = 0, cycleSum = 0, cycleN = 0;
    float raw[3] = {};
    float value[3] = {};
    std::unique_ptr<C_Multi_MP_Cal_Cfg> cal;
    std::vector<ZpnDisplayItem> items;
    uint32_t lastSwitch = 0;
    uint8_t fixedItem = 0;
    uint32_t rotation = 0;
    uint8_t refresh = 0;
    std::string text = std::string(kZpnTextChars, ' ');
    ZpnConfigValues current{};
    ZpnConfigValues pending{};
    uint32_t configTime = 0;
    uint8_t commandResult = 0;
    uint16_t commandBits = 0;
    uint8_t previousAddress = 255;
    uint32_t extra[3] = {};
    float write51[3] = {};
    uint8_t configStep = 0;
    // The selectable-units variant's unit of each channel (DP, SP, TF), the
    // unit its live values are converted to; apart from the transmitter's
    // own codes (head.units, 153), which the configuration read and the
    // units command fill.
    uint8_t selectedUnits[3] = {};
};

class CzpnApp : public CmbhPollApp {
public:
    static constexpr uint8_t kAppType = 12;
    static constexpr uint16_t kAppVersion = 8;

    CzpnApp(uint8_t slot, char* rowText65, char* options65);
    ~CzpnApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int GetPartNumber(char* out65) override;
    void DeleteAppDir() override;
    void SaveConfigToCold() override;
    void Initialize() override;

    bool LoadAppData(OSAL_FILE configFile) override;
    bool SaveAppData() override;
    virtual void LoadDeviceConfig(uint8_t d);
    void SaveDeviceConfig(uint8_t d) override;
    virtual float ConvertUnits(const ZpnDevice& dev, int channel, float value);
    // Hooks of the selectable-units variant (nothing here).
    virtual void SetupDeviceHook(ZpnDevice&) {}
    virtual int ReadHook(uint8_t, uint16_t, void*) { return 0; }
    virtual int WriteHook(uint8_t, uint16_t, const void*, int) { return 0; }
    // Transmitter d's record (callers hold the app lock; null past the count).
    ZpnDevice* DeviceRecord(uint32_t d) { return d < m_devices.size() ? &m_devices[d] : nullptr; }

    std::string CalDir() const { return m_calDir; }
    // The pause after a baud switch that lets the line settle (tests and
    // fuzz targets shorten it).
    static void SetBaudSettleMs(uint32_t ms);
    // The millisecond tick of the poll statistics (tests step it; null: the
    // platform's).
    static void SetTickSource(uint32_t (*tick)());
    uint8_t DeviceCount() override;

private:
    void EnsureCalDirs();
    void InitDevices(uint8_t n);
    void LoadDisplayItems(uint8_t d);
    std::string DevicePath(uint8_t d) const;
    // A saved write: the configuration is written 250 ms later.
    void Saved();

    // ---- Poll cycle ----
    int PollCycle254(void* out, const RegAccess& access);
    bool BuildStep(uint32_t step, uint32_t n);
    void SetRequest(uint8_t slave, uint8_t fn, uint16_t start, uint8_t type, Register result,
                    std::initializer_list<Register> refs);
    void SetRequestRange(uint8_t slave, uint8_t fn, uint16_t start, uint8_t type, Register result, uint8_t array,
                         uint16_t first, uint16_t count);
    bool BuildCommandRequest(uint8_t d);
    bool ConfigStep(uint8_t d, bool* endCycle);
    bool MapA();

    void HandleCommandResult(uint8_t result, uint8_t d);
    void SetPortBaud(int code);
    void SetDeviceKind(uint8_t d, uint8_t kind);
    void ApplyLiveValues(uint8_t d, uint8_t result);
    void UpdatePollStats(ZpnDevice& dev, uint8_t result, bool noCycle);
    int StoreRawValue(uint8_t d, int ch, const void* in);
    void LogRangeError(uint8_t d, int ch, float value);
    void UpdateUnitsFlag(uint8_t d);
    void BuildDisplayText(uint8_t d);
    std::string FormatRegisterValue(uint8_t app, uint8_t array, uint16_t index, uint8_t width, uint8_t precision);
    int CalCommand(uint8_t d, int ch, int cmd, float value);
    int CalRecordWrite(uint32_t index, const uint8_t* rec);
    void FlushCalEvents(ZpnDevice& dev);
    void ResetStats();
    // The block file through which the Modbus host of the app owning the
    // port named in 120 polls this app's 254.0 (deleted when none).
    void UpdatePortOwnerBlock();

    int AppGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled) override;
    int AppSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled) override;
    // A comm register written: a setting is saved; 2.4-2.6 also set the
    // transmitters' counts.
    void CommSetDone(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int SettingsSet(uint16_t index, uint8_t v);

    std::vector<ZpnDevice> m_devices;
    uint8_t m_deviceCount = 1;
    char m_portOwner[65] = "None";
    std::string m_calDir;
    MbhBlockSpec m_request{};
    uint32_t m_step = 0;
    uint8_t m_rotating = 0;
    uint8_t m_baudSwitch = 0;
    uint8_t m_settings255[15] = {};
    uint8_t m_extraValues = 1;
    bool m_mapA = false;
    std::string m_blockFile;  // the block file written for the port owner
};

CqxBaseApp* CreateZpnApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
