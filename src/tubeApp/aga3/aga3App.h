// The orifice meter run (app type 4, "AGA3"): the differential-pressure
// input with its limits and cut-off, the per-second extension, the
// calc-period integration by AGA Report No. 3 (methods 2 and 10: 1992
// edition, 9: 2013 edition, 1: the 1985 orifice-factor method), volume,
// energy and mass into the totals, the class fields of the records, the
// current-values ('Q') and setup ('R') records and the setup download.
//
// The flow equations themselves are free functions (Aga3FlowRate.h,
// Aga3Method1985.h, TubeZMethods.h); this class feeds them the averaged
// inputs of each calc period on a copy of its calc block and takes the
// results back.
//
// Files beside the base's: <name>.CFG (Aga3Config), <name>.DAT
// (Aga3DpState), <name>.VOL (Aga3CalcBlock), each {type, version, 0},
// u32 length, block.
//
// The DP source is the register the DP input reference (4.1) names: a
// transmitter channel on the device, a holding register or a test app
// elsewhere. It is read with the own lock released (GetInputSample).
#pragma once

#include <cstdint>

#include "flowcalc/aga3/Aga3CalcBlock.h"
#include "flowcalc/aga3/Aga3FlowRate.h"
#include "tubeApp/aga3/Aga3Layouts.h"
#include "flowcalc/aga3/Aga3Method1985.h"
#include "flowcalc/TubeZMethods.h"
#include "tubeApp/tubeApp/tubeApp.h"

constexpr uint8_t kAga3AppType = 4;
constexpr uint16_t kAga3AppVersion = 6;
constexpr const char* kAga3ClassName = "AGA3";

// Field blocks of the class's register maps.
enum Aga3FieldBlock : uint8_t {
    kFieldAga3Config = kFieldClass,  // Aga3Config
    kFieldAga3DpState = kFieldClass + 1,
    kFieldAga3Calc = kFieldClass + 2,  // Aga3CalcBlock
    kFieldAga3Memory = kFieldClass + 3,  // Aga3Memory (not persisted)
};

// Values of the cycle that are not persisted.
struct Aga3Memory {
    float periodRate;      // 7.15 base volume rate of the last calc period, SCF/h
    float minuteRate;      // 7.16 hourly rate of the last minute
    uint16_t minuteCycles; // 7.17 cycles of the last minute
    uint16_t spare;
    float ratePerDay;      // 7.66 instantaneous rate x 0.024
    float energyRate;      // 7.67 instantaneous rate x heating value x 0.001
    float massRate;        // 7.68 instantaneous rate x 7.40
    float minuteVolume;    // 7.74 volume of the last minute, SCF
    float extension;       // this second's extension
    float upstreamPressure;// this second's static pressure at the upstream tap
    // What a held second keeps (the last values before the hold).
    float heldP, heldT, heldDp, heldExtension;
    uint8_t periodDone;    // set at every integrated calc period
};

class Caga3App : public CtubeApp {
public:
    Caga3App(uint8_t appNo, char* rowText65, char* options65);
    // The base-object form of the selectable-units subclasses.
    Caga3App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version, const char* className);
    ~Caga3App() override;

    // ---- App base ----
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;

    // ---- Meter-run base ----
    void ResetMeasurement() override;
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
    void PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod) override;
    int ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod) override;
    void OnCalcSettingChanged() override;
    double ScaleVolume(double v) override;
    double ScaleUncorrectedVolume(double v) override;
    double ScaleEnergy(double v) override;
    int LogSharedInputEvent(const TubeRegEntry& e, const void* in, const RegAccess& access) override;
    int GetClassStatusRegister(const TubeRegEntry& e, void* out, const RegAccess& access) override;
    uint8_t GetModeCode() override;
    double GetPrevCalcPeriodValue() override;
    int LogInputChanges(const void* data) override;
    void FillExtendedLogFields(uint8_t* lpr, uint8_t* daily) override;
    void FillExtendedDailyFields(uint8_t* lpr, uint8_t* daily) override;
    void* GetInputRefBlock() override;
    void ResetCalcPeriod() override;
    int SetCalcPeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& access) override;
    int GetRecordInfo(uint16_t array, uint8_t* out8) override;
    double CalcGasFactorValue() override;
    bool GetOptionFlag(uint8_t value, uint16_t code) override;
    uint32_t GetAlarmFlags() override;
    int GetRateRegister(const TubeRegEntry& e, void* out, const RegAccess& access) override;
    TubeRegMap GetRegisterMap(uint8_t array) override;
    uint8_t* FieldAddress(uint8_t block, uint16_t offset) override;

    // ---- Register handlers of the class map ----
    int GetVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetVolumeRegisterD(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetVolumeRegister2(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetVolumeRegister2D(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetRateRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    // 3.11, the 1985 method's Fb: ignored while 6.4 has it follow the bores.
    int SetFbRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetUnitBitsRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int LogInputSnapshotRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);

    // ---- The cycle and the calc period (methods 2, 9, 10) ----
    virtual void SecondStep();
    void SampleDifferentialPressure();
    // measured: the static pressure as measured instead of the one at the
    // upstream tap.
    void AccumulateSecondSample(bool measured);
    void IntegrateCalcPeriod();
    // One calc period on block (the averaged inputs in it): the flow rate
    // with compressibility, geometry, Y, Cd, qm, Fw and Qb; the status bits.
    virtual uint32_t CalcFlowRate(Aga3CalcBlock& block);
    virtual void BuildCalcSnapshot(Aga3CalcBlock& block);
    void RestoreCalcSnapshot(const Aga3CalcBlock& block);
    virtual void AddPeriodTotals(Aga3CalcBlock& block, double volume, double energy);
    // The period's volume, energy and mass from the block CalcFlowRate left.
    virtual aga3::Aga3PeriodQuantities CalcPeriodAverages(Aga3CalcBlock& block, uint32_t seconds);
    void ApplyGasFactors(Aga3CalcBlock& block);
    uint32_t GetExtraFlags();

    // ---- The 1985 method (method 1) ----
    void SecondStep1985();
    void Integrate1985CalcPeriod();
    void BuildCalcSnapshot1985(Aga3CalcBlock& block, aga3::Aga3Settings1985& settings);

    // ---- Records ----
    // The class fields of both records, then CloseLogPeriod's result.
    int FillLogPeriodRecords(uint8_t* lpr, uint8_t* daily);
    int BuildCurrentValuesRecord(uint8_t* out, uint32_t capacity);
    int BuildSetupRecord(uint8_t* out, uint32_t capacity, float rateFactor);
    // The bytes consumed (0: refused, nothing changed).
    int ApplySetupRecord(const uint8_t* in, uint32_t length, float rateFactor);
    int BuildLogDescriptor(uint8_t* out167);
    int BuildStatusRecord(uint8_t* out11);
    int GetUnitText(uint16_t index, char* out65);
    // Items 7.29, 7.36-7.39, 7.45 and 7.42 of the calc block (their bits).
    void GetFactorSet(uint32_t out[7]);

    // ---- Older file layouts ----
    // The first 24 bytes of Aga3Config; false on a short read.
    bool ReadOldConfigBlock(OSAL_FILE f);
    // A 128-byte second configuration block (Aga3DpState) into place; 1.
    int SetSecondConfigBlock(const uint8_t block[128]);
    // An old 504-byte results record into the calc block; the 1992 fields
    // only for method 2.
    void ImportOldResultsRecord(const uint8_t record[504]);
    // Exactly 504 bytes, imported: 1; else 0 and nothing converted.
    int ReadOldResultsRecord(OSAL_FILE f);

    // ---- Accessors (callers hold the app lock) ----
    Aga3Config& ClassConfig() { return m_aga3; }
    Aga3DpState& DpState() { return m_dp; }
    Aga3CalcBlock& CalcBlock() { return m_calc; }
    Aga3Memory& Memory() { return m_memory; }
    CTubeZMethods& ZMethods() { return m_z; }

protected:
    // The layout of the setup record ('R') that the record information of
    // arrays 82 and 97 names for a calc method.
    virtual uint8_t SetupRecordLayout(uint8_t method) const { return (method == 2 || method == 9) ? 2 : 1; }
    // The cold defaults of the class (before the files are read).
    void InitConfig();
    // Settings and context of the equations from the configuration.
    aga3::Aga3FlowSettings FlowSettings(const Aga3CalcBlock& block);
    aga3::Aga3CalcContext CalcContext();
    aga3::Aga3Settings1985 Settings1985();
    // The statistics take each integrated calc period.
    void FeedStatistics();
    // Adds a closed calc-period block into the log-period block.
    void AddCalcPeriodToLogPeriod(const Aga3ShortStats& period);
    // The period quantities of methods 2/9/10 and 1 into the meter run.
    void BookPeriod(double volume, double energy, double mass, double seconds, uint32_t sampleBits);
    // Volume-unit bits of register 0.42.
    bool RatesPerDay() const { return (m_cfg.volumeUnitOption & 0x01) != 0; }
    bool VolumesInThousands() const { return (m_cfg.volumeUnitOption & 0x02) != 0; }
    // A calibration point (1..5) of an input that is an I/O module channel;
    // false for any other input.
    bool ReadCalibrationPoint(const Register& ref, int point, float* value);
    // The method change's conversion of the extension sums (toOrifice:
    // 1985 -> 1992/2013).
    void ConvertExtensionSums(bool toOrifice);
    int ApplySetupRegister(const uint8_t* in, uint32_t length);
    // The head and tail of a second of either method: the inputs sampled
    // and limited; whether flow may be counted (not inhibited, DP above its
    // cut-off); the rate of a second from its extension and the sample.
    void SampleSecondInputs();
    bool FlowsThisSecond();
    void EndSecondStep(bool flows, float extension);

    Aga3Config m_aga3{};
    Aga3DpState m_dp{};
    Aga3CalcBlock m_calc{};
    Aga3Memory m_memory{};
    CTubeZMethods m_z;
    float m_baseDensity1985 = 0.0f;
    float m_flowingDensity = 0.0f;
};

// The factory's constructor of type 4.
CqxBaseApp* CreateAga3App(uint8_t type, uint8_t slot, char* rowText65, char* options65);
