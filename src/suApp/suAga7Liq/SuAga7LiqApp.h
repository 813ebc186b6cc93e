// The selectable-units API liquid meter run (app type 107, "SU API Liquid
// Measurement", files "SULIQ", calc method 6): a turbine run (Caga7App)
// whose volume or mass pulses, or volume or mass register, measure a liquid
// corrected to base conditions by API MPMS 11.1 (flowcalc/liquid):
//   GV = IV x MF, ISV = IV x CTPL, GSV = ISV x MF, NSV = GSV x CSW,
//   S&W = GSV - NSV, mass = GSV x base density, net 2 = NSV x CSW2.
// Internally volumes are in the flow input's own unit (the K-factor's, or
// the register's), temperatures in degF, pressures in psi; the totals take
// the units of their unit records.
//
// Files (SuAga7LiqLayouts.h):
//   SULIQ.CFG {107, 5} u32 312 Aga7Config {107, 5, 928} LiquidConfig
//   SULIQ.DAT {107, 4} u32 296 Aga7State  {107, 3, 2504} LiquidCalcState
//   SULIQ.VOL {107, 6, 1288} LiquidData, two average blocks, u32 32, total 1
#pragma once

#include <cstdint>

#include "suApp/suAga7Liq/SuAga7LiqLayouts.h"
#include "flowcalc/liquid/LiquidCorrections.h"
#include "tubeApp/aga7/aga7App.h"
#include "qxCommon/UnitConstants.h"

class CsuAga7LiqApp;

// What the correction library asks of the meter run.
class SuLiquidRun : public LiquidRun {
public:
    explicit SuLiquidRun(CsuAga7LiqApp& app) : m_app(app) {}
    void SetCalcError(uint16_t code) override;
    void LogLimitEvent(uint16_t code, float oldValue, float newValue, bool always) override;
    uint8_t DensityUnitCode(uint16_t record) override;
    double ConvertDensity(uint16_t record, double value, bool toKgM3) override;
    float ReadLiveDensity(const Register& reg) override;
    double AlphaToPerDegF() override { return 1.0; }
    double StaticPressurePsia() override;
    double AtmosphericPressurePsia() override;
    LiquidConfig& Config() override;
    LiquidCalcState& State() override;

private:
    CsuAga7LiqApp& m_app;
};

class CsuAga7LiqApp : public Caga7App {
public:
    CsuAga7LiqApp(uint8_t appNo, char* rowText65, char* options65);
    ~CsuAga7LiqApp() override;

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
    const UnitRecord* GetDefaultUnitTable() override;

    // ---- Meter-run base ----
    uint16_t GetApprovalLogPeriodSize() override { return kLiqApprovalLogPeriodSize; }
    uint16_t GetApprovalDailySize() override { return kLiqApprovalDailySize; }
    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void CalcStep(uint16_t calcPeriodCycles, uint16_t cycles) override;
    void EndCalcPeriod() override;
    void FinishCalcPeriod() override;
    void EndLogPeriod() override;
    double GetVolumeScale() override { return 1.0; }
    void SaveLogPeriodStats() override;
    void ResetLogPeriodStats() override;
    void SaveDayStats() override;
    void ResetDayStats() override;
    void RollDayTotal() override;
    void RollMonthTotals() override;
    void ClearMonthTotals() override;
    void ClearPeriodTotal(uint8_t* pair16) override;
    void FillLogPeriodRecord(uint8_t* lpr) override;
    void FillDailyRecord(uint8_t* daily, bool placeholder) override;
    void ClearCalcBlocks() override;
    void OnApprovalModeChanged(uint8_t value) override;
    void ResetMeasurement() override;
    void OnCalcOptionChanged(uint8_t value, uint16_t code) override;
    void SuHook109() override { ApplyTemperatureFallback(); }
    void SuHook110() override { ApplySpFallback(); }
    void GetDefaultTrendChart(uint8_t* chart352) override;

    // ---- Inputs of a second ----
    // Fallbacks (bit 6 temperature, bit 5 static pressure of the fallback
    // option byte 0.181): a failed or held input, or one outside its
    // fallback limits (36.14/36.15, 36.12/36.13), takes the fixed value and
    // sets its flag (0x80, 0x40) in the input-fault byte.
    void ApplyTemperatureFallback();
    void ApplySpFallback();
    // Approval mode: the static pressure limited to 1.15 x the transmitter
    // range in force (the input channel's high calibration point when it
    // has one, else 3.135; kept in 3.145); error 240 when limited. True
    // when the value was limited.
    bool LimitToTransmitterRange(bool approval);
    // Unit records 51, 52 and 58 for the input type: volume (group 23,
    // code 5) or mass (group 9, code 0), flag 64 for pulse inputs, flag 128
    // with a K-factor per unit volume; true when a record changed.
    bool OnUnitOptionChange();
    // Armed component changes (35.50 written and a change made) applied at
    // a log-period end: selections from their copies (events 810 + i), the
    // analysis percentages from ComponentPercent (events 835 + i).
    void ApplyComponentChanges();

    // ---- Structured registers (SuAga7LiqStructs.cpp) ----
    // Each builds its structure whole into out when capacity holds it and
    // answers its size, else 0.
    int BuildDescriptor(uint8_t* out, uint32_t capacity);
    int BuildLiquidCurrentValues(uint8_t* out, uint32_t capacity);
    int BuildLiquidSetup(uint8_t* out, uint32_t capacity);
    // A setup download (the setup structure without its first 41 bytes):
    // 1 when applied through the registers, 0 when refused (shorter than
    // 811 bytes; the approval section needs 1114 and approval mode).
    int ApplyLiquidDownload(const uint8_t* in, uint32_t length);
    // Arrays 210-214 (k log periods back, the open one not counted) and
    // 230-234 (k days back): mass, base density, flowing density,
    // atmospheric pressure and the time-averaged period value of a past
    // record.
    int GetPastRecordField(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    // Older liquid blocks (versions 0-3) into the AGA-7 block: the K-factor
    // settings, and the meter-factor curve.
    void ConvertOldLiquidConfig(uint16_t version);

    // ---- The liquid measurement ----
    // One second's flow input into the running integration period.
    void AccumulateFlowInput();
    // The period's quantities from its closed statistics (flowing seconds,
    // the sums of P and t, the indicated quantity); false without flow.
    struct Period {
        uint32_t seconds = 0;   // flowing seconds
        double sumP = 0.0;      // psia
        double sumT = 0.0;      // degF
        double quantity = 0.0;  // volume or mass of the input
        uint32_t periodSeconds = 0;
    };
    struct Volumes {
        double iv = 0, gv = 0, isv = 0, gsv = 0, nsv = 0, sw = 0, net2 = 0, mass = 0, mf = 1.0, csw = 1.0,
               csw2 = 0.0, rate = 0.0, t = 0.0, p = 0.0;
    };
    bool ComputeVolumes(const Period& in, Volumes& out);
    void AddPeriodToTotals(Volumes& v);
    // The S&W percentage: fixed or from its register, clamped (235, 236).
    double SwPercent();
    // Rates of the running second (AfterCalcStep).
    void UpdateRates();
    // Record sizes of the mode (approval or not).
    void SetRecordSizes();

    // ---- Defaults ----
    void ApplyLiquidDefaults();

    // ---- The .VOL file as bytes (the fuzz target reads through it) ----
    // The body after nothing: the whole file; true when every block was
    // whole and its header matched.
    bool TakeVolumeFile(const uint8_t* bytes, size_t size);
    // Class configuration or data file bytes: the AGA-7 block and the
    // liquid block; true when both were whole (a length above its block is
    // refused).
    static bool SplitClassFile(const uint8_t* bytes, size_t size, uint8_t type, void* first, uint32_t firstSize,
                               void* second, uint32_t secondSize, uint16_t* blockVersion);

    // ---- Accessors (callers hold the app lock) ----
    LiquidConfig& Liquid() { return m_liq; }
    LiquidCalcState& LiquidState() { return m_lstate; }
    LiquidData& Data() { return m_ldata; }
    LiquidAccumulator& RunningTotal(int i) { return m_running[i & 1]; }
    LiqAverageBlock& Averages(int i) { return m_avg[i & 1]; }
    double StateAtmosphericPsia() const { return m_atmosphericPsia; }
    double PressurePsia() const;
    SuLiquidRun& Corrections() { return m_run; }
    uint8_t& CfgByte(uint16_t offset) { return reinterpret_cast<uint8_t*>(&m_liq)[offset]; }
    uint8_t* StateBytes() { return reinterpret_cast<uint8_t*>(&m_lstate); }
    uint8_t* CfgBytes() { return reinterpret_cast<uint8_t*>(&m_liq); }
    double SumAt(int block, int which) { return LiqLoad<double>(StateBytes(), liqstate::kSums + block * 64 + which * 8); }
    void SetSumAt(int block, int which, double v) { LiqStore(StateBytes(), liqstate::kSums + block * 64 + which * 8, v); }
    double StatsMass(int block) { return LiqLoad<double>(StateBytes(), liqstate::kStatsLog + block * 80); }
    void SetStatsMass(int block, double v) { LiqStore(StateBytes(), liqstate::kStatsLog + block * 80, v); }
    // 1.0 of record from in record to (1.0 without a unit table).
    double Ratio(uint16_t from, uint16_t to);

private:
    int LiquidRegisterGet(uint8_t array, uint16_t index, void* out);
    int LiquidRegisterSet(uint8_t array, uint16_t index, const void* in);
    int SetLiquidByte(uint16_t index, uint8_t v);
    // Queues a changed unit record with the bytes it had (the caller holds
    // the app lock).
    void QueueOldUnitRecord(uint16_t record, const UnitRecord& before);
    int SetLiquidFloat(uint16_t index, float v);
    double ReadRegisterDouble(const Register& ref, bool* ok);
    void AverageInto(LiqAverageBlock& b, const Volumes& v, double weight);
    // The averages of the block (with a second block merged in when given).
    double AverageOf(const LiqAverageBlock& a, const LiqAverageBlock* b, int item) const;
    void FillComponents(uint8_t* record, bool daily);
    void FillApprovalTail(uint8_t* tail, const LiqAverageBlock& a, const LiqAverageBlock* lp, int sums);

    alignas(8) LiquidConfig m_liq{};
    alignas(8) LiquidCalcState m_lstate{};
    alignas(8) LiquidData m_ldata{};
    LiquidAccumulator m_running[2]{};
    LiqAverageBlock m_avg[2]{};
    SuLiquidRun m_run{*this};
    bool m_configRead = false;
    double m_atmosphericPsia = kStandardAtmospherePsia;
    // The register input's filter.
    uint32_t m_badCount = 0;
    double m_lastGood = 0.0;
    bool m_inputFailed = false;
    bool m_flowedInLog = false;
};

// Sizes of the structured registers (approval mode in brackets).
constexpr uint32_t kLiqCurrentValuesSize = 397;
constexpr uint32_t kLiqCurrentValuesApprovalSize = 529;
constexpr uint32_t kLiqSetupSize = 852;
constexpr uint32_t kLiqSetupApprovalSize = 1155;
constexpr uint32_t kLiqDownloadSkip = 41;
constexpr uint32_t kLiqDownloadSize = kLiqSetupSize - kLiqDownloadSkip;
constexpr uint32_t kLiqDownloadApprovalSize = kLiqSetupApprovalSize - kLiqDownloadSkip;
static_assert(kLiqDownloadSize == 811 && kLiqDownloadApprovalSize == 1114);
// The descriptor: 189 bytes and 5 per unit record (at most 128).
constexpr uint32_t kLiqDescriptorHead = 189;
constexpr uint32_t kLiqDescriptorMax = kLiqDescriptorHead + 5 * 128;

CqxBaseApp* CreateSuAga7LiqApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
