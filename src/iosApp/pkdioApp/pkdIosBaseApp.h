// The board's own I/O half of the I/O Interface app: five analog inputs
// sampled by the board's converter and calibrated per input, two board
// voltages scaled by calibrated weighting factors, four hardware counters
// turned into deltas and totals, and "\IOS\IOS.cfg". The module bus is the
// CkmioApp base.
//
// The thread "I/O Interface" runs BoardPass once per top of second; tests
// call it directly (threads off).
#pragma once

#include <atomic>
#include <cstdint>

#include "iosApp/calibration/MultiPointCal.h"
#include "iosApp/kmioApp/kmioApp.h"

constexpr uint16_t kIosAppVersion = 9;
constexpr uint32_t kIosConfigBytes = 104;
constexpr int kBoardInputs = 5;
constexpr float kBoardCountScale = 0.0028669725f;  // counts to value of an uncalibrated input
constexpr float kBoardRangeHighRaw = 32480.0f;
constexpr float kVoltageFactor1 = 0.0004859375f;
constexpr float kVoltageFactor2 = 0.00064375f;
constexpr const char* kIosConfigFile = "\\IOS\\IOS.cfg";
constexpr const char* kBoardCalDir = "\\Calibration\\IOS_CAL\\PKD\\";
constexpr const char* kVoltageCalFile = "\\Calibration\\IOS_CAL\\PKD\\Voltage.cal";

#pragma pack(push, 1)
struct IosConfig {
    char name[32];
    char text[32];
    uint8_t reserved64[4];
    uint32_t words[8];
    uint8_t reserved100;
    uint8_t output10;  // switched output 10 (2.10)
    uint8_t reserved102[2];
};
struct IosSampleRecord {
    uint32_t count;
    uint8_t status;
};
struct IosSampleBlock {
    uint32_t sequence;
    IosSampleRecord rec[9];  // 0-4 inputs, 5 voltage 2, 6 voltage 1, 7 reference, 8 spare
};
#pragma pack(pop)
static_assert(sizeof(IosConfig) == kIosConfigBytes);
static_assert(offsetof(IosConfig, words) == 68);
static_assert(offsetof(IosConfig, output10) == 101);
static_assert(sizeof(IosSampleBlock) == 49);

class cPkdIosBaseApp : public CkmioApp {
public:
    cPkdIosBaseApp(uint8_t slot, char* rowText65, char* options65);
    ~cPkdIosBaseApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    void Initialize() override;
    void Stop() override;
    bool IsCalibrating() override;
    void EnterSleep() override;
    int GetPartNumber(char* out65) override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void SaveConfigToCold() override;
    // The default app name into the record's name.
    virtual void ResetName();

    // "\IOS\IOS.cfg" into the record; false leaves it (and marks it to be written).
    bool ReadIosConfig();
    // One pass of the thread: the sample, the voltages, the counters.
    void BoardPass();
    // The thread's first step: voltages and counters primed.
    void FirstBoardPass();

    // Views (tests).
    float InputValue(int c);
    float Voltage(int n);
    float Factor(int n);
    uint32_t CounterTotal(int k);
    bool ConfigChanged() const { return m_cfgChangedBoard.load() != 0; }
    C_Multi_MP_Cal_Cfg& Calibration() { return m_cal; }
    IosConfig BoardConfig();

private:
    struct Reading {
        int32_t value;
        uint8_t status;
    };
    void OpenDrivers();
    void CloseDrivers();
    void ReadVoltages(Reading* r);
    bool ReadCounters(uint16_t* raw);
    void ProcessCounters(const uint16_t* raw);
    void RefreshVoltageRecords();
    int32_t Diff(int rec) const;
    uint16_t StatusWord(int rec) const;
    float ValueOf(int c) const;
    float VoltageOf(int n) const;
    void ReadFactorsFromEeprom();
    int VoltageCalibration(int n, float v);
    int ConverterWord(int word, const uint32_t* set, uint32_t* out);
    int CalCommand(int c, int cmd, float v);
    int RangeEnd(int c, bool high, float v);
    int CalRequest(int c, const uint8_t* block);
    void AfterCalibration(int c);
    void PostEvents();
    int Array0Get(uint16_t index, void* out, const RegAccess& access);
    int Array1Get(uint16_t index, void* out, const RegAccess& access);
    int Array2Get(uint16_t index, void* out, const RegAccess& access);
    int Array2Set(uint16_t index, uint8_t v);
    void InitialOutputs();
    int EepromGet(uint16_t index, void* out, const RegAccess& access);
    int EepromSet(uint16_t index, const void* in, const RegAccess& access);
    int FeramGet(uint16_t index, void* out, const RegAccess& access);
    int FeramSet(uint16_t index, const void* in, const RegAccess& access);
    int ServiceTextGet(uint16_t index, void* out, const RegAccess& access);
    int Array3Get(uint16_t index, void* out, const RegAccess& access);
    int Array3Set(uint16_t index, float v);
    static uint32_t ThreadMain(void* arg);
    void Thread();

    IosConfig m_ios{};
    IosSampleBlock m_sample{};
    uint32_t m_lastSequence = 0;
    bool m_stale = true;
    Reading m_volt[3] = {};
    float m_factor[2] = {kVoltageFactor1, kVoltageFactor2};
    float m_boardDefault[2] = {0.0f, 0.0f};
    uint16_t m_lastRaw[4] = {};
    uint32_t m_delta[4] = {}, m_prevDelta[4] = {}, m_total[4] = {};
    bool m_countersPrimed = false;
    bool m_pendingReading = false;
    uint16_t m_reading[4] = {};
    std::atomic<uint8_t> m_sampling{1};
    std::atomic<uint8_t> m_cfgChangedBoard{0};
    std::atomic<uint8_t> m_boardStop{0};
    std::atomic<OSAL_THREAD> m_thread{nullptr};
    C_Multi_MP_Cal_Cfg m_cal{kBoardInputs};
    OSAL_DRIVER m_converter = nullptr;
    OSAL_DRIVER m_din[4] = {};
    OSAL_DRIVER m_dout[4] = {};
    OSAL_DRIVER m_switched[3] = {};  // outputs 8, 9, 10
    OSAL_DRIVER m_point11 = nullptr;
    OSAL_DRIVER m_input14 = nullptr;
    OSAL_DRIVER m_feram = nullptr;
    OSAL_DRIVER m_eeprom = nullptr;
    uint8_t m_eepromWriteEnable = 0;
    OSAL_DRIVER m_counter[2] = {};
    OSAL_DRIVER m_voltage[3] = {};
    bool m_initialized = false;
};
