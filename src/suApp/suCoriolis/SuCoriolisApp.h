// The selectable-units Coriolis meter run (app type 55, "SU Coriolis
// Measurement", files "SUCOR"). Its flow is either the pulses of a flow
// input register times the K-factor, or the flow value of the Coriolis
// meter itself, read through the Coriolis interface app (type 58) of this
// device or of a remote unit (through the remote I/O app, type 114, that
// mirrors it). At the end of each calculation period the period's flow is a mass
// in kilograms, corrected for the meter's pressure effect and turned into
// base volume with the base density.
//
// Blocks and files: SuCoriolisLayouts.h (configuration, state and
// calculation block); the offsets this class keeps in the state and
// calculation blocks are below. docs/su-coriolis.md describes registers,
// records and files for hosts.
//
// Locks: every member is guarded by the app's own lock; the transmitter is
// read and written with every hold of it released (ReadTransmitter).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "suApp/SuClassRun.h"
#include "flowcalc/aga3/SuAga3FlowRate.h"
#include "suApp/suCoriolis/SuCoriolisLayouts.h"
#include "suApp/suCoriolis/SuCoriolisPeriod.h"
#include "suApp/suCoriolis/SuCoriolisTransmitter.h"
#include "flowcalc/aga3/Aga3CalcBlock.h"
#include "flowcalc/GasConditions.h"
#include "tubeApp/tubeApp/tubeApp.h"
#include "qxCommon/ByteHelpers.h"

constexpr uint8_t kSuCorCalcMethod = 4;
constexpr uint8_t kSuCorCalcMethodAlt = 15;
constexpr uint32_t kSuCorCurrentValuesSize = 415;  // 'Q', array 81
constexpr uint32_t kSuCorSetupSize = 465;          // 'R', array 82
constexpr uint32_t kSuCorDownloadSize = 424;       // array 90
constexpr uint32_t kSuCorDownloadMin = 377;
constexpr uint32_t kSuCorDescriptorSize = 829;     // array 80
constexpr uint8_t kCoriolisInterfaceType = 58;

// Calculation errors of the period step.
constexpr int kSuCorErrBaseDensity = 88;     // base density not positive: no base volume
constexpr int kSuCorErrPressureEffect = 89;  // Fp not positive: taken as 1

// Offsets of SuCoriolisState.
enum SuCorStateOffset : uint16_t {
    kStFirstByte = 0,         // u8  6.8
    kStFlowSum = 8,           // f64 running interval flow sum
    kStPulseSum = 16,         // f64 running interval pulse sum
    kStLastFlowSum = 24,      // f64 7.35
    kStLastPulseSum = 32,     // f64 7.0
    kStIntervalComplete = 40, // u8
    kStIntervalCount = 44,    // u16 seconds of the running interval
    kStLastCount = 46,        // u16
    kStLastStatus = 48,       // u16 bit 0 low, 1 high, 3 no flow
    kStUsedCount = 50,        // u16 the copy the statistics use
    kStPeriodStatus = 52,     // u8  bit 0 mass below, bit 1 above the limits
    kStUsedFlowSum = 56,      // f64
    kStUsedPulseSum = 64,     // f64 7.98
    kStUsedStatus = 72,       // u16
    kStRateStatus = 74,       // u16 bit 0 below, bit 1 above the rate limits
    kStBaseDensity = 80,      // f32 7.38 (unit record 8)
    kStFlowingDensity = 84,   // f32 7.39
    kStTransmitterFlow = 88,  // f32 7.36
    kStPeriodMass = 92,       // f32 7.84 (unit record 11)
    kStMassRate = 96,         // f32 7.83
    kStRawMassRate = 100,     // f32 7.90
    kStMonthMass = 104,       // f32 7.92
    kStLastMonthMass = 108,   // f32 7.93
    kStDayMass = 112,         // f64 7.85
    kStPeriodMassSum = 120,   // f64 7.86
    kStLogMass = 128,         // f64 log-period mass (record offset 38)
    kStLogRawMass = 136,      // f64 log-period raw mass (record offset 66)
    kStDayLogMass = 144,      // f64 daily offset 101
    kStDayRawMass = 152,      // f64 daily offset 137
    kStBaroSum = 160,         // f64 barometric pressure over the log period
    kStBaroCount = 168,       // u32
    kStDayBaroSum = 172,      // f64
    kStDayBaroCount = 180,    // u32
    kStLogStatus109 = 184,    // u32 transmitter status ORed over the log period
    kStLogStatus1088 = 188,   // u16
    kStLogStatus1089 = 190,   // u16
    kStDayStatus109 = 192,    // u32
    kStDayStatus1088 = 196,   // u16
    kStDayStatus1089 = 198,   // u16
    kStUncorrectedRate = 200, // f32 7.66 (per hour)
    kStPeriodCount = 204,     // u32 calc periods of the log period
    kStDayPeriodCount = 208,  // u32
    kStLogDensitySum = 212,   // f64 flowing density over the log period's periods
    kStDayDensitySum = 220,   // f64
    kStSecondFlowSum = 228,   // f64 7.20 per-second flow values of the period
    kStUncorrectedTotal = 236,  // f64 7.45 running uncorrected volume (unit record 23)
    kStMinuteUncorrected = 244, // f64 7.46 uncorrected volume of the last minute
};

// Offsets of SuCoriolisCalcBlock.
enum SuCorCalcOffset : uint16_t {
    kCbZb = 1216,            // f32 7.40
    kCbZf = 1220,            // f32 7.41
    kCbFpvSquared = 1224,    // f32 Zb / Zf (7.44 its root)
    kCbPressureFactor = 1228,     // f32 P / Pb (7.43)
    kCbTemperatureFactor = 1232,  // f32 Tb / T (7.42)
    kCbMeterFactor = 1236,   // f32 7.65
    kCbCorrection = 1240,    // f32 C
    kCbFp = 1244,            // f32 pressure-effect factor
    kCbFlowQuantity = 1248,  // f64 m, kg
    kCbAvgPressure = 1256,   // f32 7.59
    kCbAvgTemperature = 1260,  // f32 7.60
    kCbCorrectedMass = 1264, // f64 Mc, unit record 11
    kCbGaugePressure = 1272, // f32
    kCbHeatingValue = 1276,  // f32
    kCbEnergyBasis = 1280,   // u8
    kCbSeconds = 1282,       // u16 flowing seconds of the period
    kCbMassTotal = 2080,     // f64 7.73
    kCbVolumeTotal = 2088,   // f64 7.74
    kCbEnergyTotal = 2096,   // f64 7.75
    kCbVolume = 2176,        // f64 base volume of the period, unit record 16
    kCbEnergy = 2184,        // f64 energy of the period
    kCbVolumeRate = 2192,    // f64 per hour, unit record 19
};

class CSUCoriolisApp : public CtubeApp {
public:
    CSUCoriolisApp(uint8_t appNo, char* rowText65, char* options65);
    ~CSUCoriolisApp() override;

    // ---- App base ----
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;
    void PostInitialize() override;
    void ResetData() override;
    void RefreshUnits() override;
    // The speed of sound of the gas-factor register (78.19) at the last
    // period's conditions.
    double CalcGasFactorValue() override;

    // ---- Meter-run base ----
    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void CalcStep(uint16_t calcPeriodCycles, uint16_t cycles) override;
    void EndCalcPeriod() override;
    void EndMinute() override;
    void FinishCalcPeriod() override;
    void EndLogPeriod() override;
    bool CloseDay(uint8_t* daily, bool afterInhibit) override;
    void RollMonthTotals() override;
    int GetClassStatusRegister(const TubeRegEntry& e, void* out, const RegAccess& access) override;
    int GetRecordInfo(uint16_t array, uint8_t* out8) override;
    bool GetOptionFlag(uint8_t value, uint16_t code) override;
    const uint8_t* GetEventBitTable() override;
    double GetVolumeScale() override { return 1.0; }
    void* GetInputRefBlock() override { return &m_cor; }
    void ApplyUnitSettings() override;

    // ---- Transmitter access: array.index of the run's meter in the
    // interface app named by 35.0; the bytes moved, 0 on failure ----
    // Reads at most 4 bytes of the register into size bytes of out (zeroed
    // first; a shorter value fills the low bytes).
    int ReadTransmitter(uint8_t array, uint16_t index, void* out, uint32_t size);
    uint16_t ReadTransmitterU16(uint8_t array, uint16_t index);
    int WriteTransmitter(uint8_t array, uint16_t index, const void* data, uint32_t length);
    float ReadTransmitterFloat(uint8_t array, uint16_t index);
    uint32_t ReadTransmitterWord(uint8_t array, uint16_t index);

    // ---- The measurement ----
    // One second of methods 4 and 15: inputs, the watch, the second's flow;
    // true when the sample interval completed.
    bool SecondStep();
    // Ends the running sample interval and books it into the statistics.
    void EndInterval();
    // The period calculation of methods 4 and 15.
    void CalcPeriod();
    // The pressure and temperature inputs of a second, their substitution
    // by the limits 7.94-7.97 and the sampled pair the statistics read.
    void ReadSecondInputs();

    // ---- Host records (each zeroes its bytes first; the size or 0) ----
    int BuildCurrentValuesRecord(uint8_t* out, uint32_t capacity);
    int BuildSetupRecord(uint8_t* out, uint32_t capacity);
    // A download of length bytes: 377 when applied, 0 when refused.
    int ApplySetupRecord(const uint8_t* in, uint32_t length);
    // The log descriptor into at most capacity (and 829) bytes.
    int BuildDescriptor(uint8_t* out, uint32_t capacity);
    // Text 8.index ("" past 8.3 and for a time base index past 2).
    static void UnitText(uint8_t volumeUnitByte, uint16_t index, char* out65);
    // Array 92: the time and method record with the 24-bit status of 9.0.
    int BuildStatusRecord(uint8_t* out11);

    // The K-factor unit record all SU Coriolis runs of the process share
    // (index 58, group 9, unit 0, modifiers 0x0060); its pulse-first bit
    // (0x80) follows the inverted K-factor of the run that set it last.
    static UnitRecord SharedKFactorUnitRecord();
    static void SetSharedKFactorPulseFirst(bool on);

    // ---- Accessors (callers hold the app lock) ----
    SuCoriolisConfig& Cor() { return m_cor; }
    SuCoriolisState& CorState() { return m_corState; }
    SuCoriolisCalcBlock& CorCalc() { return m_corCalc; }
    const sucor::TransmitterWatch& Watch() const { return *m_watch; }
    uint32_t TransmitterFailures() const { return m_throttle.Failures(); }
    template <typename T>
    T StateValue(uint16_t offset) const { return Load<T>(m_corState.bytes, offset); }
    template <typename T>
    T CalcValue(uint16_t offset) const { return Load<T>(m_corCalc.bytes, offset); }

    template <typename T>
    static T Load(const uint8_t* p, size_t offset)
    {
        return LoadLe<T>(p, offset);
    }
    template <typename T>
    static void Store(uint8_t* p, size_t offset, T v)
    {
        StoreLe(p, offset, v);
    }

private:
    bool IsCoriolisMethod() const;
    // The type of the app 35.0 names, looked up once after each write of 35.0.
    uint8_t TransmitterType();
    void SetRecordSizes();
    int GetByteRegister(uint16_t index, void* out, const RegAccess& access);
    int SetByteRegister(uint16_t index, const void* in, const RegAccess& access);
    int GetFloatRegister(uint16_t index, void* out, const RegAccess& access);
    int SetFloatRegister(uint16_t index, const void* in, const RegAccess& access);
    int GetCurveRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetCurveRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    int GetPastRecordField(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    sucor::ChangeLogger Logger();
    uint32_t SystemTime();
    void OrTransmitterStatus();
    // Zb, Zf, the base density (unit record 8) and the flowing density
    // (kg/m3) of a period at P and T (run units) by the gas conditions.
    struct Compressibility {
        float zb, zf, fpvSquared, baseDensity, flowingDensityKg;
    };
    Compressibility CalcCompressibility(float P, float T);

    SuCoriolisConfig m_cor{};
    SuCoriolisState m_corState{};
    SuCoriolisCalcBlock m_corCalc{};
    std::unique_ptr<sucor::TransmitterWatch> m_watch;
    sucor::FailureThrottle m_throttle;
    uint8_t m_transmitterType = 255;
    bool m_minutePending = false;
    uint16_t m_transmitterSource = 0;  // 108.5 of the last second
    // The base's event table: the temperature pair, then 162 bit events.
    std::array<uint8_t, 40 + 3 * 162> m_eventTable{};
    // Unit factors, from ApplyUnitSettings.
    double m_pToPsi = 1.0, m_baroToPsi = 1.0, m_baroToP = 1.0;
    double m_kgToMass11 = 1.0, m_m3ToVol16 = 1.0, m_m3hToRate19 = 1.0, m_m3hToRate20 = 1.0;
    double m_rate19To20 = 1.0, m_rate24PerHour = 1.0;
    double m_mass11To12 = 1.0, m_mass11To13 = 1.0;
    double m_rate24To23PerSecond = 1.0 / 3600.0;
    // Plain-register inputs (unit records 55 and 57) to records 2 and 5.
    double m_spInToSp = 1.0;
    suaga3::Linear m_tInToT{};
    // The compressibility methods: their units, state and working block
    // (kept between periods: the base call runs only when the base
    // conditions change).
    suaga3::SuAga3CalcUnits m_zUnits{};
    CTubeZMethods m_z;
    Aga3CalcBlock m_zBlock{};
    struct BaseKey {
        float tb, pb, g, zAir, heatingValue;
        uint8_t zMethod, zOn;
        bool operator==(const BaseKey&) const = default;
    };
    BaseKey m_zBaseKey{};
    bool m_zPrepared = false;
};

CqxBaseApp* CreateSuCoriolisApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
