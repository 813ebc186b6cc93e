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
// and "Default.usf" the unit set.
#pragma once

#include <cstdint>
#include <cstring>

#include "tubeApp/aga7/aga7App.h"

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

// Offsets in the settings block.
namespace suaga7set {
constexpr uint16_t kHvBasis = 4;        // 35.0
constexpr uint16_t kSpHigh = 248;       // 36.12 .. 36.15 follow
constexpr uint16_t kRecordMode = 264;   // 35.2
}  // namespace suaga7set

// Offsets in the data block: the 80-byte accumulation blocks {mass, baro
// sum, base density x seconds, flowing density x seconds, u32 count, five
// doubles (uncorrected volume, pulses, ...)}.
namespace suaga7data {
constexpr uint16_t kLogPeriod = 248, kPrevLogPeriod = 328, kDay = 408, kPrevDay = 488;
constexpr uint16_t kAccumSize = 80;
constexpr uint16_t kMass = 0, kCount = 32, kUncorrected = 40, kPulses = 48;
constexpr uint16_t kMonthMass = 568;  // 36.20, 36.21, copies 36.22, 36.23
}  // namespace suaga7data

// Offsets in the result block.
namespace suaga7res {
constexpr uint16_t kZb = 0, kZf = 4, kHvBasisUsed = 8, kEnergy = 32, kMass = 40;
constexpr uint16_t kBaseDensity = 52, kFlowingDensity = 56;
constexpr uint16_t kPulseToUncorrected = 96, kUncorrectedToCorrected = 100;
constexpr uint16_t kPeriodMassTotal = 344, kTodayMass = 352, kYesterdayMass = 360;
}  // namespace suaga7res

// Unit records of the class beside the orifice run's.
enum SuAga7UnitRecord : uint16_t {
    kSu7RecMassPeriod = 11, kSu7RecVolPeriod = 16, kSu7RecVolRate = 19, kSu7RecVolRateDay = 20,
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
    bool WriteClassData() override;
    bool ReadClassData() override;
    double GetVolumeScale() override { return 1.0; }
    void ApplyUnitSettings() override;
    void ResetLogPeriodStats() override;
    void SaveLogPeriodStats() override;
    void ResetDayStats() override;
    void SaveDayStats() override;
    void FillLogPeriodRecord(uint8_t* lpr) override;
    void FillDailyRecord(uint8_t* daily, bool placeholder) override;

    // ---- Turbine slots ----
    // The pulse input of one second (input types 0 and 1; the rate and
    // accumulator inputs stay the turbine run's).
    void ReadFlowInput() override;
    int CalcVolumes(Aga7CalcBlock& c, PeriodResult& r, bool allowDensity) override;
    void ReadPulseInput();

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
        T v;
        std::memcpy(&v, b + off, sizeof v);
        return v;
    }
    template <typename T>
    static void Set(uint8_t* b, size_t off, T v)
    {
        std::memcpy(b + off, &v, sizeof v);
    }
    float Factor(uint16_t off) const { return At<float>(m_res, off); }
    int GetMapRegister(uint8_t array, uint16_t index, void* out);
    int SetMapRegister(uint8_t array, uint16_t index, const void* in);
    void SetRecordSizes();
    void AddToAccum(uint16_t block, double mass, double uncorrected, double pulses);

    alignas(8) uint8_t m_set[kSuAga7SettingsSize]{};
    alignas(8) uint8_t m_data[kSuAga7DataSize]{};
    alignas(8) uint8_t m_res[kSuAga7ResultSize]{};
    // Pulses of the running calc period (mode records).
    double m_calcPulses = 0.0;
};

CqxBaseApp* CreateSuAga7App(uint8_t type, uint8_t slot, char* rowText65, char* options65);
