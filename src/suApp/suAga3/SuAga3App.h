// The selectable-units orifice meter run (app type 20, "suAGA-3
// Measurement", files "SUAGA3"): the orifice run with its quantities in the
// units of its unit records. The calculation runs in SI (SuAga3FlowRate.h)
// on the factors ApplyUnitSettings keeps; mass, the flow-weighted densities
// and the average barometric pressure go into 60-byte log-period and
// 124-byte daily records.
//
// Files (SuAga3Layouts.h): SUAGA3.CFG, .DAT and .VOL, each the orifice
// run's block followed by a block of this class; "Default.usf" the unit set.
#pragma once

#include <cstdint>

#include "flowcalc/aga3/SuAga3FlowRate.h"
#include "suApp/suAga3/SuAga3Layouts.h"
#include "tubeApp/aga3/aga3App.h"

namespace suclassrun {
struct InputUnits;
}

// Size of the structure descriptor (register 80).
constexpr uint32_t kSuAga3DescriptorSize = 829;
constexpr uint32_t kSuAga3CurrentValuesSize = 253;
constexpr uint32_t kSuAga3SetupSize = 488;        // methods 2 and 9
constexpr uint32_t kSuAga3SetupSizeIso = 503;     // method 10
constexpr uint32_t kSuAga3DownloadMin = 297;
constexpr uint32_t kSuAga3DownloadMinIso = 310;
constexpr uint32_t kSuAga3DownloadFull = 427;
constexpr uint32_t kSuAga3DownloadFullIso = 440;

// Unit records the run reads.
enum SuAga3UnitRecord : uint16_t {
    kSuRecDimension = 1, kSuRecStatic = 2, kSuRecDp = 3, kSuRecBaro = 4, kSuRecTemp = 5,
    kSuRecExpansion = 6, kSuRecViscosity = 7, kSuRecDensity = 8, kSuRecHvVolume = 9, kSuRecHvMass = 10,
    kSuRecMassPeriod = 11, kSuRecMassRecord = 12, kSuRecMassTotal = 13, kSuRecMassRate = 14,
    kSuRecVolPeriod = 16, kSuRecVolRecord = 17, kSuRecVolTotal = 18, kSuRecVolRate = 19, kSuRecVolRateDay = 20,
    kSuRecEnergyPeriod = 26, kSuRecEnergyRecord = 27, kSuRecPlateRef = 36, kSuRecPipeRef = 37,
    kSuRecEnergyTotal = 28, kSuRecWater = 48, kSuRecSpInput = 55, kSuRecDpInput = 56, kSuRecTempInput = 57,
    kSuRecVolMonth = 59, kSuRecMassMonth = 60, kSuRecEnergyMonth = 61, kSuRecVolPulse = 62,
};

// Slots of the factor list of the result block, in the order
// ApplyUnitSettings computes them.
enum SuAga3Factor : int {
    kFacDpInToDp, kFacDpToMbar, kFacSpInToSp, kFacSpToBar, kFacBaroToSp, kFacDpToSp, kFacDpToSpRecords,
    kFacTInFactor, kFacTInOffset, kFacTInFactor2, kFacTToKFactor, kFacTToKOffset, kFacTToCFactor, kFacTToCOffset,
    kFacTToFFactor, kFacTToFOffset, kFacPlateRefFactor, kFacPlateRefOffset, kFacPipeRefFactor, kFacPipeRefOffset,
    kFacOutputPerSecond, kFacDimToMm, kFacMmToDim, kFacExpansion, kFacViscosity,
    kFacVol16To17, kFacVol16To18, kFacVol16To59, kFacEnergy26To27, kFacEnergy26To28, kFacEnergy26To61,
    kFacMass11To12, kFacMass11To13, kFacMass11To60,
    kFacSm3hToRate, kFacSm3ToVol, kFacKgToMass, kFacKghToMassRate, kFacSpToPsia,
    kFacCount
};
static_assert(kFacCount == kSuAga3FactorCount);

// {low, high} flowing-temperature limits of a temperature unit code (0
// degC, 1 degF, 2 degR, 3 K; any other code the degF pair).
const float* SuAga3TemperatureRange(uint8_t unit);

class CsuAga3App : public Caga3App {
public:
    CsuAga3App(uint8_t appNo, char* rowText65, char* options65);
    ~CsuAga3App() override;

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
    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void EndMinute() override;
    bool CloseDay(uint8_t* daily, bool afterInhibit) override;
    void PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod) override;
    int ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod) override;
    double GetVolumeScale() override { return 1.0; }
    void ResetLogPeriodStats() override;
    void SaveLogPeriodStats() override;
    void ResetDayStats() override;
    void SaveDayStats() override;
    void ApplyUnitSettings() override;
    void FillLogPeriodRecord(uint8_t* lpr) override;
    int GetRecordInfo(uint16_t array, uint8_t* out8) override;
    void FillDailyRecord(uint8_t* daily, bool placeholder) override;

    // ---- Orifice slots ----
    void SecondStep() override;
    // The square-root extension of a flowing second (P1 in bar, DP in mbar,
    // T in K).
    virtual float SecondExtension(double pBar, double dpMbar, double tempK)
    {
        return suaga3::SiExtension(pBar, dpMbar, tempK);
    }
    // The second's barometric pressure into the minute, calc-period and
    // log-period sums (the tail of SecondStep).
    void AddBarometricSecond();
    // The second of the runs that take their own temperature and static
    // pressure (nozzle, wedge; suApp/SuClassRunInputs.h), the orifice run's
    // differential pressure, the upstream pressure, the hold state, and no
    // flow while the static pressure is not positive.
    void OwnInputsSecondStep();
    // The tail of a second: the upstream pressure P1 shown, the hold state,
    // the extension of a flowing second (none while the static pressure is
    // not positive, when asked), the second's sums.
    void FinishSecond(float P1, bool needsPositivePressure);
    uint32_t CalcFlowRate(Aga3CalcBlock& block) override;
    void BuildCalcSnapshot(Aga3CalcBlock& block) override;
    aga3::Aga3PeriodQuantities CalcPeriodAverages(Aga3CalcBlock& block, uint32_t seconds) override;

    // ---- Records of the class ----
    // The structure descriptor into out (at most capacity and 829 bytes);
    // its length, 0 for a method without one.
    int BuildStructureDescriptor(uint8_t* out, uint32_t capacity);
    // The current-values record (253 bytes) and the setup record (488
    // bytes, 503 for method 10) into out; the length, 0 when capacity is
    // short.
    int BuildSuCurrentValuesRecord(uint8_t* out, uint32_t capacity);
    int BuildSuSetupRecord(uint8_t* out, uint32_t capacity);
    // A setup download of length bytes: 1 when applied, 0 when refused
    // (another method, or shorter than 297 bytes, 310 for method 10).
    int ApplySuSetupDownload(const uint8_t* in, uint32_t length);
    // A unit-record line "index?group?code?hexmods" through the unit
    // table's checks: 7 when taken, 0 when refused.
    int ApplyUnitLine(const char* line);

    // ---- Older file layouts (SuAga3OldLayouts.h), on the body behind the
    // 3-byte header; true only when every record was whole (what came
    // before a short record stays) ----
    bool ReadOldConfig(const uint8_t* body, size_t size);
    bool ReadOldData(const uint8_t* body, size_t size);

    // ---- Accessors (callers hold the app lock) ----
    SuAga3Settings& SuSettings() { return m_su; }
    SuAga3Data& SuData() { return m_suData; }
    SuAga3Results& SuResults() { return m_suRes; }
    const suaga3::SuAga3CalcUnits& CalcUnits() const { return m_units; }

    // Fallbacks of the three inputs (enable bits 4, 5, 6 of the fallback
    // option byte: registers 6.6, 0.68, 0.69): a failed input (status bit 2),
    // a run on hold or a value outside the settings block's limits takes
    // the input's fixed value and sets the input's flag (bits 5, 6, 7 of
    // the input-fault byte).
    void ApplyDpFallback();
    void ApplySpFallback();
    void ApplyTemperatureFallback();

    // The three inputs of a second. A value from a plain register (not a
    // transmitter or I/O app) is in the unit of record 56, 55 or 57 and is
    // converted to the run's record 3, 2 or 5 before its limits apply.
    void ReadDifferentialPressureInput();
    void ReadStaticPressureInput(bool useLive);
    void ReadTemperatureInput(bool useLive);

    // Arrays 210-213 (k log periods back, the open one not counted) and
    // 230-233 (k days back): the class's fields of a past record.
    int GetPastRecordField(uint8_t array, uint16_t index, void* out, const RegAccess& access);

protected:
    // A run of another type on the same machinery.
    CsuAga3App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version, const char* name);

    int GetMapRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetMapRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    suaga3::SuAga3CalcSettings CalcSettings(const Aga3CalcBlock& b) const;
    // 1.0 in the unit of record from expressed in record to.
    double Ratio(uint16_t from, uint16_t to);
    // The record's value of v given in unit (group of the record, mods).
    double FromInternal(uint16_t rec, uint8_t unit, uint16_t mods, double v);
    suaga3::Linear TempLinear(uint16_t rec, uint8_t toUnit);
    // What the inputs of a second need of the unit records.
    suclassrun::InputUnits SecondInputUnits();
    virtual void SetRecordSizes();
    // GetRecordInfo of 81 and 82: the current-values record's size and the
    // setup record's kind for a method.
    virtual uint16_t CurrentValuesSize() const { return static_cast<uint16_t>(kSuAga3CurrentValuesSize); }
    virtual uint8_t SetupKind(uint8_t method) const { return method == 10 ? 4 : 2; }

    SuAga3Settings m_su{};
    SuAga3Data m_suData{};
    SuAga3Results m_suRes{};
    suaga3::SuAga3CalcUnits m_units{};
    // Record ratios and internal-to-record factors of the period step.
    double m_m3ToVolPeriod = 1.0, m_vol16To17 = 1.0, m_kgToMass11 = 1.0, m_mass11To12 = 1.0;
    double m_energy26To27 = 1.0, m_m3hToRate19 = 1.0, m_kgm3ToDensity = 1.0, m_baroToStatic = 1.0;
    double m_staticToBar = 1.0;
    suaga3::Linear m_tempToK;
    // Plain-register inputs to the run's units.
    double m_dpInToDp = 1.0, m_spInToSp = 1.0;
    suaga3::Linear m_tInToT;
    float m_minuteRate = 0.0f;
};

CqxBaseApp* CreateSuAga3App(uint8_t type, uint8_t slot, char* rowText65, char* options65);
