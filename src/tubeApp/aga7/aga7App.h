// The turbine meter run (app type 5, "AGA7", calc method 4): meters that
// deliver their flow as pulses, as a flow rate or as a running volume
// count, measured by AGA Report No. 7. Beside the meter-run base it keeps
// the flow input with its three input types, the K-factor (one value or a
// 12-point table edited in a working copy), the meter-factor curve, the
// integration (rate) period, the volume and rate units with their texts,
// and three class blocks with their files:
//   <name>.CFG {type, 5, 0} u32 312 Aga7Config
//   <name>.DAT {type, 4, 0} u32 296 Aga7State   (versions 0-3: older layouts, converted)
//   <name>.VOL {type, 5, 0} u32 864 Aga7CalcBlock
// A class file is taken whole or not at all: a short file or a length word
// above its block leaves the block as it was (the configuration then takes
// the cold defaults).
//
// Units (register 0.42, bits 0-1 rate time base, 2-4 corrected unit, 5-7
// uncorrected unit): volumes are kept in cubic feet and rates per hour; the
// units change only what registers show and take.
//
// The results block of the base carries the class's totals:
//   448 corrected volume of the last calc period (7.33)
//   456 corrected-volume total (7.7), 464 the same in thousands (7.8),
//   472 a further total (7.9), 480 uncorrected-volume total in thousands
//   (7.12), 512 this month's uncorrected volume (7.11), 520 uncorrected
//   volume of the last calc period (7.34), 528 last month's (7.13), 536
//   energy in millions, 544 running uncorrected total (7.14), 552 energy in
//   thousands, 560 (7.66), 568 yesterday's uncorrected volume (7.67).
//
// The same class is the base object of the selectable-units turbine runs:
// their constructor gives type, version and name.
#pragma once

#include <cstdint>

#include "flowcalc/GasConditions.h"
#include "tubeApp/aga7/Aga7Layouts.h"
#include "tubeApp/tubeApp/tubeApp.h"

constexpr uint8_t kAga7AppType = 5;
constexpr uint16_t kAga7AppVersion = 4;
constexpr const char* kAga7ClassName = "AGA7";
constexpr uint8_t kAga7CalcMethod = 4;

// Field blocks of the class's register maps.
enum Aga7FieldBlock : uint8_t {
    kFieldAga7Config = kFieldClass,      // Aga7Config
    kFieldAga7State = kFieldClass + 1,   // Aga7State
    kFieldAga7Calc = kFieldClass + 2,    // Aga7CalcBlock
    kFieldAga7Memory = kFieldClass + 3,  // Aga7Memory (not persisted)
    kFieldAga7Totals = kFieldClass + 4,  // the base's TubeTotals (registers 7.48-7.51)
};

// Offsets in CalcResultsBlock of the class's totals (see above).
enum Aga7ResultOffset : uint16_t {
    kAga7ResCorrected = 448,
    kAga7ResCorrectedTotal = 456,
    kAga7ResCorrectedThousands = 464,
    kAga7ResFurtherTotal = 472,
    kAga7ResUncorrectedThousands = 480,
    kAga7ResMonthUncorrected = 512,
    kAga7ResUncorrected = 520,
    kAga7ResLastMonthUncorrected = 528,
    kAga7ResEnergyMillions = 536,
    kAga7ResRunningTotal = 544,
    kAga7ResEnergyThousands = 552,
    kAga7ResValue766 = 560,
    kAga7ResYesterdayUncorrected = 568,
};

// Values of the cycle that are not persisted.
struct Aga7Memory {
    float correctedRate;     // 7.6, 7.23 per hour
    float uncorrectedRate;   // 7.10, 7.27 per hour
    float massRate;          // 7.52
    float ratePerDay;        // corrected rate in thousands per day
    float approvalCounter[2];  // 7.74, 7.75
    float approvalLow;       // 7.78 approval low rate limit, per hour
    float approvalHigh;      // 7.79 approval high rate limit, per hour
};

class Caga7App : public CtubeApp {
public:
    Caga7App(uint8_t appNo, char* rowText65, char* options65);
    // The base-object form of the selectable-units subclasses.
    Caga7App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version, const char* className);
    ~Caga7App() override;

    // ---- App base ----
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;

    // ---- Meter-run base ----
    void OnApprovalModeChanged(uint8_t value) override;
    void ResetMeasurement() override;
    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void CalcStep(uint16_t calcPeriodCycles, uint16_t cycles) override;
    void EndCalcPeriod() override;
    void EndMinute() override;
    void EndLogPeriod() override;
    bool CloseDay(uint8_t* daily, bool afterInhibit) override;
    double ScaleVolume(double v) override;
    double ScaleUncorrectedVolume(double v) override;
    double ScaleEnergy(double v) override;
    int GetClassStatusRegister(const TubeRegEntry& e, void* out, const RegAccess& access) override;
    uint8_t GetModeCode() override;
    double GetPrevCalcPeriodValue() override;
    void ClearPeriodTotal(uint8_t* pair16) override;
    void RollMonthTotals() override;
    int GetRateRegister(const TubeRegEntry& e, void* out, const RegAccess& access) override;
    void ResetCalcPeriod() override;
    int SetCalcPeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& access) override;
    int GetRecordInfo(uint16_t array, uint8_t* out8) override;
    bool GetOptionFlag(uint8_t value, uint16_t code) override;
    uint32_t GetAlarmFlags() override;
    TubeRegMap GetRegisterMap(uint8_t array) override;
    uint8_t* FieldAddress(uint8_t block, uint16_t offset) override;

    // ---- Class operations (also the selectable-units subclasses') ----
    // The class's defaults before the files are read, the files, and the
    // cold defaults when the configuration could not be read.
    void InitConfig();
    // <name>.DAT at the position after its header (version given), and the
    // calc block (from <name>.VOL, or from <name>.DAT for versions 0-2).
    bool ReadConfigBlock(OSAL_FILE f, uint16_t version);
    bool ReadDataBlock(OSAL_FILE f, uint16_t datVersion);
    // Table enable 1, mode 0, one point with the K-factor of 7.3, the
    // working copy the same.
    void ResetPulseState();
    int GetUnitText(uint16_t index, char* out65);
    // The K-factor in use for a pulse frequency (table, inversion).
    void GetKFactor(float* k, float frequency);
    float LookupKFactor(float frequency);
    // The meter factor at a rate (stores 31.4 and 31.5).
    float GetMeterFactor(float rate);
    float LookupMeterFactor(float rate);

    // ---- The measurement (Aga7AppCalc.cpp) ----
    // One second: the inputs, the flow input, the sample; true when an
    // integration period closed.
    bool PulseSecondStep();
    // The pressure and temperature inputs of the second (live by the
    // analysis option bits given).
    virtual void ReadSecondInputs(bool liveTemperature, bool livePressure);
    virtual void ReadFlowInput();
    // Quality of a rate or accumulator reading: the new state code.
    static int8_t ClassifyInputSample(uint32_t limit, uint32_t count, int8_t code, double previous, double next,
                                      bool accumulator);
    void AccumulateSecondSample();
    void CloseIntegrationPeriod();
    void IntegrateCalcPeriod();
    void RunCalcPeriod();
    void AfterCalcStep();
    void FinishCalcPeriod() override;
    // The record tails: the per-second input sum with the extended option,
    // else in approval mode the approval change record.
    void FillExtendedLogFields(uint8_t* lpr, uint8_t* daily) override;
    void FillExtendedDailyFields(uint8_t* lpr, uint8_t* daily) override;
    // The class values of the closing log period's records (scale 0.001 for
    // the volumes), then the base's close, whose result it returns.
    int FinishLogPeriod(uint8_t* lpr, uint8_t* daily);
    int FillLogPeriodRecords(uint8_t* lpr, uint8_t* daily, double scale);
    void CalcPeriodVolumes();
    // What one calc period's calculation gives back.
    struct PeriodResult {
        uint16_t flags;            // bit 0 problem, bit 1 NX-19 method-1 fallback, bit 8 base conditions
        double corrected;          // Vb, cubic feet
        double uncorrected;        // V after the meter factor
        double energy;             // Vb x heating value x 0.001
        double mass;               // base density x Vb
    };
    virtual int CalcVolumes(Aga7CalcBlock& c, PeriodResult& r, bool allowDensity);
    // On a recalculation request: the flow multiplier; clears the request.
    void CalcBaseProperties(Aga7CalcBlock& c, PeriodResult& r);
    // The period's gas conditions (base state again with newBase) into the
    // block, the base and flowing densities into the totals record.
    flowcalc::GasConditions CalcGasConditions(Aga7CalcBlock& c, PeriodResult& r, bool newBase, float basePress);
    void ApplyGasFactors(Aga7CalcBlock& c);
    double CalcGasFactorValue() override;
    void BuildCalcSnapshot(Aga7CalcBlock& c);
    void AddPeriodToRecordTotals(const Aga7ShortStats& a, const PeriodResult& r, const Aga7CalcBlock& c);
    void AddPeriodTotals(const PeriodResult& r, const Aga7CalcBlock& c);
    // The combined correction factor of the last calc (7.19).
    float CorrectionFactor() const;
    CTubeZMethods& ZMethods() { return m_z; }

    // ---- Host records (Aga7Records.cpp) ----
    // Each zeroes the record's bytes first and answers the record size.
    int GetStructureInfo(uint16_t index, uint8_t* out167);
    int GetCurrentValuesRecord(uint8_t* out);
    void BuildCurrentValuesRecord(uint8_t* out);
    void FillCurrentValuesTail(uint8_t* out);
    int GetSetupRecord(uint8_t* out, uint16_t index);
    void BuildSetupRecord(uint8_t* out);
    void CopyRatesToRecord(uint8_t* out);
    void BuildSetupRecordSections(uint8_t* out, int flag);
    void BuildCounterSection(uint8_t* out32);
    int GetStatusRecord(uint8_t* out11);
    // The setup download of length bytes: the bytes consumed (0, 231, 278,
    // 361, 627, 873 or 905), each field through RegisterSet or direct.
    int ApplySetupRecord(const uint8_t* bytes, uint32_t length);
    void ApplyRateSection(const uint8_t* bytes);
    void ApplySetupRecordAnalysis(const uint8_t* bytes);
    int ApplySetupRecordSections(const uint8_t* bytes, uint32_t length);
    void ApplyKFactorSection(const uint8_t* bytes);
    void ApplyMeterFactorSection(const uint8_t* bytes);
    void ApplyCounterSection(const float values[8]);
    int ApplyAnalysisSection(const uint8_t* bytes, int flag);
    // A per-hour rate in the corrected-volume unit and rate time base of
    // 0.42, and back.
    double RateToCorrectedUnit(double perHour);
    double RateFromCorrectedUnit(double shown);
    // Reads of arrays 80, 81, 82 and 92 and the download write of 90 (a
    // QxDownloadRequest from inside the process), under the own lock.
    int RecordRegisterGetOf(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int ApplySetupDownload(const void* in, const RegAccess& access);

    // ---- Units ----
    // Factor of a unit code (codes 8-10 the thousands forms of 0-2) and its
    // inverse; codes outside 1..14 give 1.
    static double ScaleToUnitD(uint8_t code, double v);
    static double ScaleFromUnitD(uint8_t code, double v);
    uint8_t CorrectedUnit() const { return static_cast<uint8_t>((m_cfg.volumeUnitOption >> 2) & 7); }
    uint8_t UncorrectedUnit() const { return static_cast<uint8_t>((m_cfg.volumeUnitOption >> 5) & 7); }
    uint8_t RateTimeBase() const { return static_cast<uint8_t>(m_cfg.volumeUnitOption & 3); }
    // A per-hour rate shown in the rate time base, and back.
    double RateToTimeBase(double perHour);
    double RateFromTimeBase(double shown);

    // ---- Register handlers of the class map ----
    int GetVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetVolumeRegisterD(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetVolumeRegisterAltD(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetVolumeRegister2(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetVolumeRegister2D(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetRegisterStructScaled(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetRateRegister2(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetRateRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetRateRegister2(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetVolumeLimitRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetKFactorRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetKFactorRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetRatePeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetPulseSumRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetInputSumRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetInputOptionRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetKFactorInvertRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetKFactorPointsRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetKFactorPointsRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int CancelKFactorEditRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int CommitKFactorEditRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetFeatureFlagRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetMeterFactorOptionRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetKFactorTestRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetKFactorTestRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetMeterFactorTestRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetFiniteFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetTablePointRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetTablePointRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);

    // ---- The K-factor table edit ----
    bool BeginKFactorEdit();
    void NormalizeKFactorMode();
    void NormalizeMeterFactorMode();

    // ---- Accessors (callers hold the app lock) ----
    Aga7Config& ClassConfig() { return m_aga7; }
    Aga7State& PulseState() { return m_pulse; }
    // 32-bit word k (0..5) of the K-factor state, as stored: edit-pending
    // word, K-factor in use, test frequency, table change time, last
    // K-factor, working point count word.
    uint32_t KFactorStateWord(uint32_t k) const
    {
        uint32_t w = 0;
        std::memcpy(&w, reinterpret_cast<const uint8_t*>(&m_pulse) + offsetof(Aga7State, editPending) + 4 * (k % 6), 4);
        return w;
    }
    Aga7CalcBlock& CalcBlock() { return m_calc; }
    Aga7Memory& Memory() { return m_memory; }
    Aga7FeatureFlags& FeatureFlags() { return m_flags; }
    double ResultValue(uint16_t offset) const;
    void SetResultValue(uint16_t offset, double v);

protected:
    // The flag of the K-factor in pulses per unit volume (register 6.6:
    // bit 3 of the byte of register 0.13).
    bool KFactorPerVolume() const;
    int WriteTableIndex(uint8_t array, uint16_t index, const void* in, const RegAccess& access);

    Aga7Config m_aga7{};
    Aga7State m_pulse{};
    Aga7CalcBlock m_calc{};
    Aga7Memory m_memory{};
    Aga7FeatureFlags m_flags{};
    bool m_minutePending = false;
    CTubeZMethods m_z;
    // Flow seconds of the running and of the last calc period.
    uint32_t m_flowSeconds = 0;
    uint32_t m_lastFlowSeconds = 0;
};

// The factory's constructor of type 5.
CqxBaseApp* CreateAga7App(uint8_t type, uint8_t slot, char* rowText65, char* options65);
