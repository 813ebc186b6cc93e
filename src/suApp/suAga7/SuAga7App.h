// The selectable-units turbine meter run (app type 21, "SU AGA-7
// Measurement", files "SUAGA7"): the AGA-7 run with its quantities in the
// units of its unit records. The calculation stays in the turbine run's US
// customary units (psia, degF); the pulse input goes through the pulse unit
// (record 58) into the uncorrected volume (record 21) and the base volume
// into the corrected unit (record 16).
//
// Files: each the turbine run's block followed by a block of this class
//   SUAGA7.CFG {21, 5} u32 312 Aga7Config    {21, 5, 268} settings
//   SUAGA7.DAT {21, 4} u32 296 Aga7State     {21, 3, 600} data
//   SUAGA7.VOL {21, 5} u32 864 Aga7CalcBlock {21, 3, 408} results
// and "Default.usf" the unit set. A SUAGA7.DAT of header version 2 or
// below is the older layout (no length words, no block headers, no VOL
// file): {21, v} the turbine run's older state (152) and calc (356) blocks,
// the older data block (304) and the older result block (336).
#pragma once

#include <cstdint>
#include <cstring>

#include "tubeApp/aga7/aga7App.h"
#include "qxCommon/ByteHelpers.h"

constexpr uint8_t kSuAga7AppType = 21;
constexpr uint16_t kSuAga7AppVersion = 10;
constexpr const char* kSuAga7ClassName = "SUAGA7";
constexpr uint16_t kSuAga7CfgVersion = 5;
constexpr uint16_t kSuAga7DatVersion = 4;
constexpr uint16_t kSuAga7VolVersion = 5;
constexpr uint16_t kSuAga7BlockVersion = 3;
constexpr uint32_t kSuAga7SettingsSize = 268;
constexpr uint32_t kSuAga7DataSize = 600;
constexpr uint32_t kSuAga7ResultSize = 408;
constexpr uint16_t kSuAga7LogPeriodSize = 60;
constexpr uint16_t kSuAga7DailySize = 124;
// Host records: the current values (81), the setup (82), the download (90;
// refused below the first length, the second also takes the analysis).
constexpr uint32_t kSuAga7CurrentValuesSize = 253;
constexpr uint32_t kSuAga7SetupSize = 520;
constexpr uint32_t kSuAga7DownloadMin = 349;
constexpr uint32_t kSuAga7DownloadFull = 479;

// Offsets in the settings block.
namespace suaga7set {
constexpr uint16_t kHvBasis = 4;        // 35.0
constexpr uint16_t kDescriptorByte = 16, kDescriptorWord = 18;  // reported in the structure descriptor
constexpr uint16_t kSpHigh = 248;       // 36.12 .. 36.15 follow
constexpr uint16_t kRecordMode = 264;   // 35.2
}  // namespace suaga7set

// The older layouts: a configuration file of header version 2 or below
// holds the start of the turbine block and the settings block without its
// last 4 bytes, straight after the header; a settings block of version 4
// or below carries the K-factor table modes (20-23), the K-factor table
// (count at 36, 12 points from 40) and the meter-factor table (count at
// 136, 12 points from 140).
constexpr uint16_t kSuAga7OldTablesVersion = 4;
namespace suaga7old {
constexpr uint32_t kConfigStart = 24, kSettings = 264;
constexpr uint16_t kTableModes = 20, kKTable = 36, kMfTable = 136;
// The older data file: its last layout version and its blocks behind the
// 3-byte header.
constexpr uint16_t kLastDataVersion = 2;
constexpr uint32_t kState = 152, kCalc = 356, kData = 304, kResult = 336;
}  // namespace suaga7old

// Offsets in the data block: the 80-byte accumulation blocks {mass, baro
// sum, base density x seconds, flowing density x seconds, u32 count, five
// doubles (uncorrected volume, pulses, ...)}.
namespace suaga7data {
constexpr uint16_t kLogPeriod = 248, kPrevLogPeriod = 328, kDay = 408, kPrevDay = 488;
constexpr uint16_t kAccumSize = 80;
constexpr uint16_t kMass = 0, kBaroSum = 8, kBaseDensitySeconds = 16, kFlowingDensitySeconds = 24, kCount = 32;
constexpr uint16_t kUncorrected = 40, kPulses = 48, kEnergy = 56, kFlowSeconds = 64;
constexpr uint16_t kMonthMass = 568;  // 36.20, 36.21, copies 36.22, 36.23
}  // namespace suaga7data

// Offsets in the result block.
namespace suaga7res {
constexpr uint16_t kZb = 0, kZf = 4, kHvBasisUsed = 8, kEnergy = 32, kMass = 40;
constexpr uint16_t kBaseDensity = 52, kFlowingDensity = 56;
// The conversion factors (ApplyUnitSettings): f32 from 64, then doubles
// from 120 (the record-unit ratios in the order of kRatios).
constexpr uint16_t kBaroToStatic = 64, kSpInToStatic = 68, kStaticToBar = 72, kTempToKFactor = 76,
                   kTempToKOffset = 80, kTInFactorCopy = 84, kTInFactor = 88, kTInOffset = 92;
constexpr uint16_t kPulseToUncorrected = 96, kUncorrectedToCorrected = 100;
constexpr uint16_t kUncRateToRec24 = 104, kRec24To19 = 108, kOutputPerSecond = 112;
constexpr uint16_t kTempToFFactor = 120, kTempToFOffset = 128, kTempToRFactor = 136, kTempToROffset = 144;
constexpr uint16_t kStaticToPsia = 152, kDensityToKgM3 = 160, kVolumeToSm3 = 168, kRatios = 176;
constexpr uint16_t kRatio11To13 = 11;  // its place in the ratios
constexpr uint16_t kKgToMass = 288, kKgM3ToDensity = 296, kStaticToPsia2 = 304, kFactorsEnd = 312;
constexpr uint16_t kYesterdayEnergy = 320, kYesterdayMassRecord = 328;  // 36.18, 36.19
constexpr uint16_t kPeriodMassTotal = 344, kTodayMass = 352, kYesterdayMass = 360;
}  // namespace suaga7res

// Unit records of the class beside the orifice run's.
enum SuAga7UnitRecord : uint16_t {
    kSu7RecMassPeriod = 11, kSu7RecMassRecord = 12, kSu7RecMassTotal = 13, kSu7RecMassRate = 15,
    kSu7RecVolPeriod = 16, kSu7RecVolRecord = 17, kSu7RecVolTotal = 18, kSu7RecVolRate = 19, kSu7RecVolRateDay = 20,
    kSu7RecEnergyPeriod = 26, kSu7RecEnergyRecord = 27, kSu7RecEnergyTotal = 28,
    kSu7RecUncPeriod = 21, kSu7RecUncRate = 24, kSu7RecUncRateDay = 25, kSu7RecPulse = 58,
};

class CsuAga7App : public Caga7App {
public:
    CsuAga7App(uint8_t appNo, char* rowText65, char* options65);
    ~CsuAga7App() override;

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

    // ---- Meter-run base ----
    void OnApprovalModeChanged(uint8_t value) override;
    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    // The older configuration layout, on the body behind the 3-byte header:
    // true only when it was whole (nothing changed otherwise).
    bool ReadOldConfig(const uint8_t* body, size_t size);
    bool WriteClassData() override;
    bool ReadClassData() override;
    // The older data file (header version 2 or below): every block or
    // none (the blocks keep what they held).
    bool ReadOldData();
    // The older class blocks into the current ones; bytes without an older
    // field keep their values.
    void ConvertOldData(const uint8_t* old304);
    void ConvertOldResult(const uint8_t* old336);
    void ClearMonthTotals() override;
    double GetVolumeScale() override { return 1.0; }
    void ApplyUnitSettings() override;
    void ResetLogPeriodStats() override;
    void SaveLogPeriodStats() override;
    void ResetDayStats() override;
    void SaveDayStats() override;
    void FillLogPeriodRecord(uint8_t* lpr) override;
    void FillDailyRecord(uint8_t* daily, bool placeholder) override;
    bool CloseDay(uint8_t* daily, bool afterInhibit) override;
    void RollMonthTotals() override;
    int GetRecordInfo(uint16_t array, uint8_t* out8) override;

    // ---- Turbine slots ----
    // The pulse input of one second (input types 0 and 1; the rate and
    // accumulator inputs stay the turbine run's).
    void ReadFlowInput() override;
    // The inputs in this class's units, then their fallbacks.
    void ReadSecondInputs(bool liveTemperature, bool livePressure) override;
    int CalcVolumes(Aga7CalcBlock& c, PeriodResult& r, bool allowDensity) override;
    void ReadPulseInput();

    // ---- Host records (SuAga7Records.cpp); each the length written, 0
    // when capacity cannot hold it ----
    // The structure descriptor (at most 829 bytes; 0 for another method).
    int BuildStructureDescriptor(uint8_t* out, uint32_t capacity);
    int BuildSuCurrentValuesRecord(uint8_t* out, uint32_t capacity);
    int BuildSuSetupRecord(uint8_t* out, uint32_t capacity);
    // A setup download of length bytes: 349 or 479 when applied, 0 when
    // refused (shorter than 349 bytes).
    int ApplySuSetupDownload(const uint8_t* in, uint32_t length);
    // The K-factor form byte (30.0: 1 the K-factor in pulses per volume)
    // after the pulse unit (record 58); a change logs event 356.
    void ApplyKFactorForm();

    // ---- Accessors (callers hold the app lock) ----
    uint8_t* Settings() { return m_set; }
    uint8_t* Data() { return m_data; }
    uint8_t* Results() { return m_res; }
    uint8_t RecordMode() const { return m_set[suaga7set::kRecordMode]; }
    // 1.0 of unit record from in record to (1.0 when the table cannot say).
    double Ratio(uint16_t from, uint16_t to);

private:
    template <typename T>
    static T At(const uint8_t* b, size_t off)
    {
        return LoadLe<T>(b, off);
    }
    template <typename T>
    static void Set(uint8_t* b, size_t off, T v)
    {
        StoreLe(b, off, v);
    }
    float Factor(uint16_t off) const { return At<float>(m_res, off); }
    int GetMapRegister(uint8_t array, uint16_t index, void* out);
    int SetMapRegister(uint8_t array, uint16_t index, const void* in);
    void SetRecordSizes();
    void AddToAccum(uint16_t block, double mass, double uncorrected, double pulses, double energy);
    int GetRecordRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    float MassRate();
    void MoveOldKFactorTables();
    void FillRecordAverages(const uint8_t* accum, uint8_t* rec, size_t staticAverage, size_t at);

    alignas(8) uint8_t m_set[kSuAga7SettingsSize]{};
    alignas(8) uint8_t m_data[kSuAga7DataSize]{};
    alignas(8) uint8_t m_res[kSuAga7ResultSize]{};
    // Pulses of the running calc period (mode records).
    double m_calcPulses = 0.0;
    uint32_t m_calcFlowSeconds = 0;
};

CqxBaseApp* CreateSuAga7App(uint8_t type, uint8_t slot, char* rowText65, char* options65);
