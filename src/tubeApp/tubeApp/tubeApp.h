// The meter-run base: everything of a gas or liquid meter run that does not
// depend on its flow equation.
//
// CtubeApp owns the configuration (Tube.CFG), the state (Tube.DAT) and the
// totals (Tube.VOL), the SGERG-88 table (<class>.FPV), the three circular
// logs (<class>.DPR, .LPR, .ELR) and their queues, the two base inputs
// (static pressure, flowing temperature), the flow inhibit and the hold,
// the two digital outputs, the accumulation blocks, the calculation error
// words and the companion objects. A concrete meter run (orifice, turbine,
// V-Cone, ...) derives from it and supplies the calculation through the
// virtual interface below; the process-wide "Flow Measurement" thread
// (FlowMeasurement.h) drives every meter run once per second through
// TubeCycle.
//
// Life cycle (the factory, then the app table):
//   constructor (type, version, class name)      -> directory, queues
//   derived Initialize():  InitTubeDefaults()    -> defaults, companions,
//                                                   paths, cold-start test,
//                                                   shared threads
//                          the class's own cold defaults
//                          LoadTubeFiles()       -> Tube.CFG/.DAT/.VOL, FPV
//                                                   and the class files
//                          CtubeApp::Initialize() -> cold or warm start
//   PostInitialize()                             -> after every Initialize
//
// Files are named by the class name given to the constructor ("AGA3",
// "VCone", ...), never by the run's identifier, so renaming a meter run
// keeps its files.
//
// Locks: every member is guarded by the app's own lock. The cycle, register
// access and the file thread take it; reads of other apps' registers are
// made with every hold of the own lock released (ReadOtherRegister), so two
// meter runs that read each other never deadlock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxBaseApp/RegTable.h"
#include "qxFile/FileQue.h"
#include "trendApp/trendApp.h"
#include "flowcalc/gasProps/CAGA8.h"
#include "flowcalc/gasProps/Gerg2008.h"
#include "flowcalc/TubeZMethods.h"
#include "tubeApp/tubeApp/TubeCompanions.h"
#include "tubeApp/tubeApp/TubeLayouts.h"
#include "tubeApp/tubeApp/TubeAnalysis.h"
#include "tubeApp/tubeApp/TubeRecords.h"

// The meter-run app types (4, 5, 6, 20, 21, 22, 23, 24, 27, 28, 30, 31, 33,
// 34, 35, 53, 55, 69, 70, 72, 106, 107).
bool IsTubeAppType(uint8_t type);
// The selectable-units meter-run types.
bool IsSuTubeType(uint8_t type);
// Whether approval mode can be switched on (it needs the alarm log and the
// alarm definitions).
bool TubeApprovalModeAvailable();

// A value with its status as an input register gives it.
struct InputSample {
    float value;
    uint16_t status;  // bit 0 valid, bit 15 gauge transducer
};

// What a calc class hands to StoreCalcResults.
struct TubeCalcResult {
    uint32_t status;
    uint8_t statusBytes[2];  // ORed into the recalculation request
    double volume;
    double uncorrectedVolume;
    double energy;
    double extra[2];
};

// Input status bits.
enum : uint16_t {
    kInputBelowLow = 0x0001,
    kInputAboveHigh = 0x0002,
    kInputFailed = 0x0004,
    kInputNotPositive = 0x0008,
    kInputHoldBits = 0x00E0,  // bits 5-7 while held by input
    kInputValid = 0x4000,
    kInputGauge = 0x8000,
};

// The flow thread's and the file thread's pass durations (ms), process-wide.
struct TubeThreadTiming {
    std::atomic<uint32_t> flowLast{0};
    std::atomic<uint32_t> flowMin{0xFFFFFFFFu};
    std::atomic<uint32_t> flowMax{0};
    std::atomic<uint32_t> fileLast{0};
    std::atomic<uint32_t> fileMin{0xFFFFFFFFu};
    std::atomic<uint32_t> fileMax{0};
    std::atomic<uint32_t> other[10]{};  // further pass times of the file thread
};
TubeThreadTiming& GetTubeThreadTiming();

class CtubeApp;
struct MpCalRecord;
struct QtrLocateRequest;
struct InputCalibrationRecord;
struct InputRangeRecord;

// ---- Register map --------------------------------------------------------------------------

// Where an entry's field lives.
enum TubeFieldBlock : uint8_t {
    kFieldNone = 0,
    kFieldConfig = 1,  // TubeConfig
    kFieldState = 2,   // TubeState
    kFieldMemory = 3,  // TubeMemoryRegs (not persisted)
    kFieldClass = 4,   // first block of a derived class (FieldAddress)
};

// The framework's register table with this run's handlers.
using TubeRegEntry = RegRow<CtubeApp>;
using TubeRegMap = RegTable<CtubeApp>;
using TubeReadHandler = TubeRegEntry::Read;
using TubeWriteHandler = TubeRegEntry::Write;

// The base's maps of arrays 0, 1, 2, 3, 42 and 44 (158, 29, 36, 146, 56 and
// 10 entries); a class's map of those arrays starts with these entries.
TubeRegMap GetTubeBaseRegisterMap(uint8_t array);

// One entry of a register map (the calc classes build their maps with it).
constexpr TubeRegEntry TubeEntry(TubeWriteHandler write, TubeReadHandler read, uint16_t code, uint8_t block,
                                 uint16_t offset, uint8_t arg = 0)
{
    TubeRegEntry e;
    e.write = write;
    e.read = read;
    e.code = code;
    e.block = block;
    e.offset = offset;
    e.arg = arg;
    return e;
}

// The event list of register 199: count pairs {old, new} of 4-byte values.
// It holds an address of this process: never stored, sent or taken from a
// host.
struct TubeEventList {
    uint32_t kind;  // 0..3: events 87, 86, 355, 365
    uint32_t count;
    const uint8_t* pairs;
};

// A handler that works in other meter runs waits this long for each run's
// lock; a wait that runs out is reported (debug log) and counted, and the
// work in that run is left undone.
constexpr uint32_t kTubeRunLockTimeoutMs = 5000;
uint32_t TubeRunLockTimeouts();

// Registers of array 2 that are not persisted.
struct TubeMemoryRegs {
    uint32_t timing[36];  // 2.6-2.11 and 2.22-2.31 copies, 2.32-2.35 alarm scan
    int32_t holdRemaining;      // 2.13 calibration hold: seconds left
    uint32_t shortTestDays;     // 2.14
    uint32_t shortTestDaysDone; // 2.15
    uint32_t shortTestSwitch;   // 2.16
    uint32_t shortTestPeriods;  // 2.17
    uint32_t shortTestDayFlag;  // 2.18
    double lastLogPeriodVolume; // 42.21
    double working[19];         // 42.0-42.18
};

// ---- The class ----------------------------------------------------------------------------

class CtubeApp : public CtrendApp, public CAGA8, public TubeCalcErrorSink {
public:
    // className names the files and the directory ("AGA3" -> \AGA3-1).
    CtubeApp(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version, const char* className);
    ~CtubeApp() override;

    // ---- Overrides of the app base ----
    void PostInitialize() override;
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;  // WriteTubeConfig
    // Also the run's own files when a change marked them (SaveFiles on the
    // calling thread, the records first).
    bool CommitConfig(uint32_t timeoutMs) override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void SaveConfigToCold() override;
    void Initialize() override;  // the cold or warm start (see the life cycle above)
    bool IsCalibrating() override;
    int UnitRecordsChanged(const uint8_t* changed) override;
    void UnitRecordChanged(uint16_t record, const UnitRecord* table) override;
    void PushInputUnits(int mode, UnitRecord* table) override;
    void SetUnitMode(uint8_t value) override;
    uint32_t GetCycleTime() override;
    int GetPartNumber(char* out65) override = 0;

    // ---- Added operations (the calc classes override these) ----
    virtual uint16_t GetApprovalLogPeriodSize();  // 189
    virtual uint16_t GetApprovalDailySize();      // 252
    virtual void OnApprovalModeChanged(uint8_t value);
    virtual void ResetMeasurement();
    // Alarm log back to 200 records, the alarm definitions to their reset state.
    void ResetAlarmCompanions();
    virtual void OnCalcOptionChanged(uint8_t value, uint16_t code);
    virtual int GetIdBlock(char* out26);
    virtual int SetIdBlock(const char* text);
    virtual bool WriteClassConfig() = 0;
    virtual bool ReadClassConfig() = 0;
    virtual bool WriteClassData() = 0;
    virtual bool ReadClassData() = 0;
    // Volume-pulse accumulator of digital output n (0 or 1), once a cycle.
    virtual void UpdateOutputTimer(int n);
    // One calculation cycle; calcPeriodCycles counts the cycles of the
    // running calc period, cycles is the u16 cycle counter.
    virtual void CalcStep(uint16_t calcPeriodCycles, uint16_t cycles) = 0;
    // A calc period ended (the class calls CloseCalcPeriodCounters and
    // usually CloseCalcPeriodStats).
    virtual void EndCalcPeriod() = 0;
    virtual void EndMinute() = 0;
    // Right after EndCalcPeriod in the same cycle: carries the sampled
    // inputs forward (the class integrates its period first).
    virtual void FinishCalcPeriod();
    // The class fills its record fields into two zeroed buffers of the
    // record sizes and calls CloseLogPeriod with them.
    virtual void EndLogPeriod() = 0;
    // Day processing at the end of each log period; afterInhibit set when
    // the period was discarded. False when nothing was done.
    virtual bool CloseDay(uint8_t* daily, bool afterInhibit);
    virtual void PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod);
    virtual int ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod);
    virtual void OnCalcSettingChanged();
    virtual double ScaleVolume(double v);
    virtual double ScaleUncorrectedVolume(double v);
    virtual double ScaleEnergy(double v);
    virtual int LogSharedInputEvent(const TubeRegEntry& e, const void* in, const RegAccess& access);
    virtual int GetClassStatusRegister(const TubeRegEntry& e, void* out, const RegAccess& access) = 0;
    virtual uint8_t GetModeCode();
    virtual double GetPrevCalcPeriodValue();
    virtual double GetLogPeriodValue();
    virtual double GetDayValue();
    // Builds and queues one event record (size bytes of old and new, at
    // most 4 kept).
    virtual void LogEvent(uint16_t code, const void* oldValue, const void* newValue, uint32_t size);
    virtual int LogInputChanges(const void* data);
    // The events of a calibration of one input.
    struct CalEvents {
        uint16_t bit7;        // flag bit 7 changed
        uint16_t points[5];   // flag bits 0-4: calibration points 1-5
        uint16_t started;     // flag bits 0-4 exactly bit 0
        float startedValue;
        uint16_t offset;      // flag bit 5 with a changed offset
        uint16_t bit8;        // flag bit 8
    };
    // Logs them from the input's records before and after the calibration;
    // pointOffset (null: none) is added to the logged points.
    void LogCalibrationEvents(const MpCalRecord& before, const MpCalRecord& after, const CalEvents& ev,
                              const float* pointOffset);
    virtual int PackDailyRecord(uint8_t* record);
    virtual int PackLogPeriodRecord(uint8_t* record);
    virtual int PackEventRecord(uint8_t* record);
    virtual void ClearMonthTotals();
    virtual bool QueueLogPeriodRecord(const uint8_t* record);
    virtual bool QueueDailyRecord(const uint8_t* record);
    virtual bool QueueOpenLogPeriodRecord();
    virtual void RollDayTotal();
    virtual void RollMonthTotals();
    // Zeroes a pair of f64 (16 bytes; the blocks are unaligned).
    virtual void ClearPeriodTotal(uint8_t* pair16);
    virtual int GetRateRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    virtual const uint8_t* GetEventBitTable();
    virtual void SuHook109();
    virtual void SuHook110();
    virtual double GetVolumeScale();  // 0.001
    virtual void FillExtendedLogFields(uint8_t* lpr, uint8_t* daily);
    virtual void ResetIntervalStats();
    virtual void ResetPrevIntervalStats();
    virtual void ResetMinuteStats();
    virtual void ResetPrevMinuteStats();
    virtual void ResetCalcPeriodStats();
    virtual void ResetPrevCalcPeriodStats();
    virtual void ResetLogPeriodStats();
    virtual void ResetPrevLogPeriodStats();
    virtual void ResetDayStats();
    virtual void ResetPrevDayStats();
    virtual void SaveIntervalStats();
    virtual void SaveMinuteStats();
    virtual void SaveCalcPeriodStats();
    virtual void SaveLogPeriodStats();
    virtual void SaveDayStats();
    virtual void FillExtendedDailyFields(uint8_t* lpr, uint8_t* daily);
    // The 151-byte approval change record (byte 0 its check byte over 1..150):
    // code, saved identifier, value and, with the pending mode (0.112) set,
    // the packed pending-change bits and the statistics' averages of the
    // log period (day false) or the day, as f32 from byte 23.
    static constexpr uint32_t kApprovalRecordSize = 151;
    void BuildApprovalRecord(uint8_t* record, uint16_t code, bool day, float value);
    // Pending bytes 0-31 of 0.122 onward as bits of out[0..3]; out[4] 0.
    void PackPendingBits(uint8_t out[5]) const;
    virtual void* GetInputRefBlock();
    virtual void ApplyUnitSettings();
    virtual void ClearCalcBlocks();
    virtual void OnLogPeriodRecord(uint8_t* record);
    virtual void OnDailyRecord(uint8_t* record);
    virtual void ResetCalcPeriod();
    virtual int SetCalcPeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    virtual int GetRecordInfo(uint16_t array, uint8_t* out8) = 0;
    virtual uint16_t ReadRecordSequence(const char* path, uint8_t array, uint16_t index, uint16_t size,
                                        uint16_t capacity);
    virtual double CalcGasFactorValue();
    virtual int IsCycleSuspended(uint32_t now);
    virtual void GetDefaultTrendChart(uint8_t* chart352);
    virtual bool GetOptionFlag(uint8_t value, uint16_t code) = 0;
    virtual void ResetTubeStats();
    // Approval mode: each of the totals 42.23, 42.26 and 42.25 that has
    // reached its roll-over value is reduced by it (events 904, 907, 906).
    void RollOverTotals();
    // The rate (per hour) that drives the volume pulses of the digital
    // outputs; the class sets it each cycle. Not kept: the next cycle sets
    // it again.
    void SetOutputRate(double ratePerHour) { m_outputRate = ratePerHour; }
    double OutputRate() const { return m_outputRate; }
    // The four approval roll-over values: 0, 2 and 3 those of
    // RollOverTotals in its order, 1 the class's own (the turbine run's
    // uncorrected total in thousands). Set at every start in approval mode and on entering it,
    // so they are not kept in the files.
    static constexpr int kRollOverLimits = 4;
    static constexpr double kRollOverDefault = 1.0e12;
    void SetRollOverLimits(double value);
    double RollOverLimit(int i) const { return m_rollOver[i]; }
    virtual uint32_t GetAlarmFlags();
    // Record building of a closing log period (TubeRecords.cpp): the
    // class's EndLogPeriod has put its class values in; these fill the
    // base's fields of the log-period record and of the running daily
    // record (placeholder: the new day's, times, sequences, contract hour
    // and check byte only) and compute the check bytes. The extended fields
    // come from FillExtendedLogFields / FillExtendedDailyFields.
    virtual void FillLogPeriodRecord(uint8_t* lpr);
    virtual void FillDailyRecord(uint8_t* daily, bool placeholder);
    // The register map of an array (the class's own for its arrays); count
    // 0 when the array has none.
    virtual TubeRegMap GetRegisterMap(uint8_t array);
    // Address of a field of a class block (kFieldClass and up); null for
    // an unknown block.
    virtual uint8_t* FieldAddress(uint8_t block, uint16_t offset);

    // ---- Operations of the base ----
    void InitTubeDefaults();
    // Reads Tube.CFG (then the class configuration), Tube.DAT and Tube.VOL
    // (then the class data) and the FPV file; the defaults stay where a
    // file cannot be read.
    void LoadTubeFiles();
    uint8_t NextTubeNumber();
    std::string MakeFilePath(const char* base, const char* ext) const;
    // "AxAverage.DAT" of the statistics block and its {app type, 5, 0} header.
    std::string StatisticsPath() const;
    std::array<uint8_t, 3> StatisticsHeader() const;
    bool TubeFilesExist();
    void CreateLogFiles();
    bool ReadTubeConfig();
    bool WriteTubeConfig();
    bool ReadTubeData();
    // A Tube.DAT body of versions 1 and 2 (2208 bytes behind the header)
    // into the state block: 1, or 0 on a short file (nothing converted).
    int ConvertOldTubeData(OSAL_FILE f);
    static void ConvertOldStateHead(const uint8_t* old, uint8_t* state);
    static void ConvertOldAccumulators(const uint8_t* old, uint8_t* state);
    static void ConvertOldStatistics(const uint8_t* old, uint8_t* state);
    static void ConvertOldShortStatsBlock(const uint8_t* old96, uint8_t* block120);
    static void ConvertOldLongStatsBlock(const uint8_t* old112, uint8_t* block136);
    // Tube.DAT, Tube.VOL and the class data (in approval mode also the
    // statistics file). The state is copied when no record waits in the
    // queues (queued records are written first), so the saved counters
    // never name a record that is not in its log.
    bool WriteTubeData();
    // Writes the blocks unless writes are suspended or masked.
    void SaveFiles();
    // The data part alone (Tube.DAT, Tube.VOL, the class data), under the
    // same rules: the regular save of the totals between the saves a
    // change asks for.
    void SaveData();
    // True when the data were last saved kDataSaveIntervalMs or more ago.
    bool DataSaveDue() const;
    // No record waits in the log-period, daily or event queue.
    bool RecordQueuesEmpty();
    // The longest time between two saves of a running run's totals and
    // state: what a kill can lose at most (plus the pass that saves). Half
    // the 60 s a kill may lose: every save replaces four files per run, and
    // with a full table that was most of the measurement second's CPU.
    static constexpr uint64_t kDataSaveIntervalMs = 30000;
    // Logged at a warm start that goes on from the saved totals: old value
    // the u32 time they were saved, new value the u32 seconds from then to
    // the last time the device kept before the restart.
    static constexpr uint16_t kTotalsRecoveredEvent = 950;
    bool ReadFpvTable();
    bool WriteFpvTable();
    void GetTotals(uint8_t* out768, uint8_t* out24, uint8_t* out72);
    void SetTotals(const uint8_t* in24, const uint8_t* in72);
    void GetCalcSnapshot(uint8_t* settings60, uint8_t* results168);
    void StoreCalcResults(const TubeCalcResult& result);
    void FillMethodInfo(uint8_t* out3, uint8_t value);
    // The 48-byte block of the current-values records after the method
    // info: Zb and Zf of the calc block as f32, then 40 bytes 0.
    static constexpr uint32_t kTotalsRecordSize = 48;
    void FillTotalsRecord(uint8_t* out48, float zBase, float zFlowing);
    int CheckBetaRatio(float d, float D);
    bool NeedsFullComposition(uint8_t zMethod, const uint8_t* settings);
    void LoadCompositionFractions(const GasAnalysis& analysis);
    void SetupChartFiles();
    // Unit code of the selectable-units record 72 (the units mode); 2 for a
    // meter run without selectable units.
    uint8_t GetSuUnitCode();
    // A units mode other than 2 or 3 (a unit set from elsewhere) becomes 2,
    // and the unit set is written; once the unit set is loaded.
    void SettleUnitMode();
    // Writes registers 0.74 (byte 1), 0.75 (byte 6), 3.89 (bytes 2-5), 3.90
    // (bytes 7-10) and 4.9 (bytes 11-14) of a setup record section through
    // RegisterSet, so each logs its event.
    void ApplySetupRecordRegisters(const uint8_t* section);

    // ---- Approval mode's identity in the host records (TubeApprovalSection.cpp) ----
    // The identity and approval section of a setup record ('R' and its
    // download), 266 bytes: the run's identifier, elevation, units mode,
    // texts and approval settings (docs/meter-runs.md). size is how much
    // of it a layout holds: a field past it is neither built nor applied.
    // Bytes 0-62 are the caller's (61 and 62 its markers).
    static constexpr uint32_t kSetupSectionSize = 266;
    void BuildSetupRecordSection(uint8_t* section, uint32_t size = kSetupSectionSize);
    // Whether every write of a downloaded section would be taken by its
    // register's rule (a field equal to what its register reads needs no
    // write); nothing is written. A download checks it before it writes
    // anything, so a section refused in part changes nothing.
    bool CheckSetupRecordSection(const uint8_t* section, uint32_t size = kSetupSectionSize);
    // After the check: every field that differs from its register, in
    // order, through RegisterSet (each with its event, as a host's write);
    // false, with nothing written, when the check fails.
    bool ApplySetupRecordSection(const uint8_t* section, uint32_t size = kSetupSectionSize);
    // The identity record of the current-values record: at points at its
    // two marker bytes (the caller's); bytes 2-56 get the identifier, the
    // corrected volume and energy (42.20, 42.32, f64), the heavy-end and
    // approval items of the calc block's gas quality (analysis: the 36
    // items of GasQualityBlock; approval: its copy of the 44 approval
    // analysis settings from 3.124 on) and the approval bytes.
    static constexpr uint32_t kIdentityRecordEnd = 57;
    void FillIdentityRecord(uint8_t* at, const void* analysis, const void* approval);
    // The counter section of a setup record (32 bytes): 3.139, 3.140 at 0
    // and 4, 3.141, 3.142 at 16 and 20, 3.143 and 3.144 per hour x 0.024
    // at 24 and 28; 8 and 12 are the class's (its 7.85, 7.86). Applying
    // writes all eight through RegisterSet, 3.143 and 3.144 x 41.666668.
    static constexpr uint32_t kCounterSectionSize = 32;
    void BuildCounterSection(uint8_t* section);
    void ApplyCounterSection(const uint8_t* section);
    // With the elevation mode (0.108) on: the atmospheric pressure (3.16)
    // from the elevation (3.123); false when the elevation is out of range.
    bool UpdateAtmosphericPressure();

    // ---- Inputs, unit records and output pulses (TubeInputServices.cpp) ----
    // The reference of input 0 (primary, GetInputRefBlock), 1 (static
    // pressure, 4.0) or 2 (temperature, 4.2); null for others.
    Register InputReference(uint8_t input);
    // 1 << input when the input names the board's own analog inputs (array
    // 4 of a type-1 app), resp. a transmitter channel (array 205 of a
    // type-12 app); else 0.
    uint8_t InputIsLocalAnalog(uint8_t input);
    uint8_t InputIsTransmitterChannel(uint8_t input);
    uint8_t PrimaryInputIsLocalAnalog() { return InputIsLocalAnalog(0); }
    uint8_t SpInputIsLocalAnalog() { return InputIsLocalAnalog(1); }
    uint8_t PrimaryInputIsTransmitterChannel() { return InputIsTransmitterChannel(0); }
    uint8_t SpInputIsTransmitterChannel() { return InputIsTransmitterChannel(1); }
    // Calibration point 1..5 of a referenced input, with the own lock
    // released; false (value unchanged) when it has none.
    bool ReadInputCalibrationPoint(const Register& ref, int point, float* value);
    // The points of the static-pressure and temperature inputs and the
    // bytes 44-46; fields whose read fails keep what they held.
    void GetInputCalibrationPoints(InputCalibrationRecord* out);
    void GetTfInputRange(const Register* ref, InputRangeRecord* out);
    static uint16_t SuUnitTableSize(uint16_t interfaceVersion, uint16_t count);
    static uint16_t SuUnitRecordCount(uint16_t interfaceVersion, uint16_t count);
    // The unit text of a record (9999: the pressure record, with the gauge
    // unit for a gauge pressure).
    int ConvertUnitsForGroup(uint16_t record, char* out65);
    // "index,group,code,hexflags": 7 when stored, 0 when refused.
    int ParseSuUnitRecord(const char* line, bool flag);
    // Registers 0.68, 0.69, 3.78, 3.4 and 32.12-32.15 from a 26-byte section.
    void ApplySuSetupRecordRegisters(const uint8_t* section);
    // The output rate over seconds into the accumulator of output 0 or 1;
    // one pulse requested when it reaches the volume per pulse.
    void AccumulateOutputVolume(uint32_t output, double seconds);
    // Empties the three logs and their record queues and clears the
    // calculation data, sequences, pulse accumulators and totals, with the
    // periods frozen meanwhile; 0 when the own lock cannot be taken.
    int ResetLogsAndData();
    // Flag-bit handlers of the selectable-units maps (one byte each).
    int SetFlagBits01(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetFlagBit0(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetFlagBit1(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetFlagBit0(const TubeRegEntry& e, void* out, const RegAccess& access);

    // ---- The cycle (FlowMeasurement.h drives it) ----
    // One cycle at local time now; monoMs is the monotonic millisecond
    // clock of the pass (gaps are measured on it, never on local time).
    void TubeCycle(uint32_t now, uint64_t monoMs);
    // Common end of a log period (the class's EndLogPeriod calls it with
    // its record buffers): 1, or 0 when the period was discarded after an
    // inhibit.
    int CloseLogPeriod(uint8_t* lpr, uint8_t* daily);
    void CloseCalcPeriodStats();
    void CloseCalcPeriodCounters();
    // Adds one calc period: the f64 at offset 8 of totals is the interval
    // volume; rates[3] and rates[4] are the energy and mass rates.
    void AccumulateTotals(uint8_t* totals, const double* rates);
    void AddIntervalToTotal();
    // TubeCalcErrorSink: 1 for a code of 320 or more (nothing set), else 0.
    int SetCalcError(int code) override;
    bool IsCalcErrorSet(int code) const;
    // Reads the register ref names as a value and status, with the own lock
    // released meanwhile. False when it cannot be read.
    bool GetInputSample(InputSample* sample, const Register& ref);
    // The base inputs, called by the classes in CalcStep. useLive false
    // takes the fixed value. Return the value used.
    float ReadPressureInput(bool useLive);
    float ReadTemperatureInput(bool useLive);
    // Debounced hold; request asks for a hold whatever the inputs say.
    void UpdateInputHoldState(bool request);
    uint8_t GetInhibitInputState();
    uint8_t IsFlowInhibited();
    void UpdateDigitalOutputs();
    bool CheckOutputTrigger(int n);
    void QueueOldFieldValue(uint8_t* field, uint8_t length);
    void ResetTimingCounters();
    // In approval mode, after the cycle: the alarm scan with the
    // accumulating error words, which are then latched and cleared.
    void RunAlarmScan();

    // ---- Event log ----
    void LogRegisterChange(uint16_t code, const void* oldValue, const void* newValue, uint32_t size);
    void LogBitRegisterChanges(uint16_t code, uint8_t oldByte, uint8_t newByte);
    uint8_t EventClosesLogPeriod(uint16_t code, const void* oldValue, const void* newValue);
    void LogChangeIfDifferent(uint16_t code, const void* oldValue, const void* newValue, uint32_t size);
    void LogChangeUnlessApprovalMode(uint16_t code, const void* oldValue, const void* newValue, uint32_t size);
    // A float change in this meter run: the old value from field (null: the
    // second float of data), the new one the first float of data; code 86
    // with a gauge transducer adds the atmospheric pressure to both.
    void LogFloatChange(const uint8_t* field, uint16_t code, const void* data);
    // Value type and bit mask of an event code in the event table (0 above
    // 161).
    uint8_t GetEventValueType(uint16_t code);
    uint8_t GetEventBitMask(uint16_t code);
    // Calls fn for every meter run of the app table in slot order, this one
    // included, each under its own lock, with every hold of this run's lock
    // released meanwhile (a thread never holds two meter-run locks, so runs
    // working in each other cannot deadlock). Copy what is needed of this
    // run before the call: another thread may change it meanwhile.
    void ForEachMeterRun(const std::function<void(CtubeApp&)>& fn);

    // ---- The analysis side (TubeAnalysis.cpp; layouts in TubeAnalysis.h) ----
    // The file thread's pass over this run (the run entered, its lock not
    // held): the calibration-hold count-down with the System app's request
    // flag (its register 7.8), then, with live analysis and an analyser
    // app set, the analyser poll.
    void RunAnalysisPass(bool requestFlag);
    // Takes a new analysis of the run's stream from the analyser app when
    // there is one: read whole, or not taken (the old analysis stays, the
    // stamp is tried again next pass, kAnalysisReadFailed and calc error
    // kCalcErrAnalyserUpdate are set).
    void PollGasAnalyser();
    // The type of the analyser app (through the remote I/O app when one is
    // configured); 255 when there is none or it cannot be asked.
    uint8_t GetAnalyserAppType(uint8_t app);
    // A register of the analyser app into out (zeroed first; capacity
    // bytes), locally or through the remote I/O app, with the own lock
    // released; the bytes read, 0 on failure. expectedType is the
    // analyser's type (the remote app reads only while it still has it).
    int ThermsRegisterGet(uint8_t app, uint8_t array, uint16_t index, void* out, uint32_t capacity,
                          uint8_t expectedType);
    // Stores a fetched analysis (44 values) into the live items whose
    // update-enable bit 0 is set, with the analysis time, the update count
    // and the gas-quality source byte; takes the own lock.
    void ApplyAnalyserValues(const float values[kAnalyserValueCount]);
    // One sampled value of a live item (0..35, or 36..44 of the second
    // group) with its running sum and count; callers hold the own lock.
    void AddSampledValue(uint16_t item, float value);
    // Event 102 at the first live update since the flag was cleared.
    void NoteFirstAnalysisUpdate();
    // The once-per-pass count-down of the calibration hold (0.3) against
    // the time-out 2.12 (0 becomes 3600); takes the own lock.
    void UpdateHoldTimeout(bool requestFlag);
    void GetAnalysisSetup(AnalysisSetupRecord* out);
    // For the calculation (callers hold the own lock): live analysis on
    // (analysis option bit 5), an item's update-enable byte (0..38), the
    // entered and the live gas-quality items, and the live values taken
    // into a block for every item whose bits 0-1 are set, except items
    // with bit 4 while the analysis reports an error (analysisError, or
    // the last analyser read failed); nothing before the first live value.
    // TakeLiveGasQuality answers the items taken.
    bool IsLiveAnalysis();
    uint8_t GetAnalysisItemFlag(int item);
    void GetGasQuality(GasQualityBlock* out);
    void GetLiveGasQuality(GasQualityBlock* out);
    int TakeLiveGasQuality(GasQualityBlock* block, bool analysisError);
    TubeAnalysisMemory& AnalysisMemory() { return m_analysis; }
    // The packed source word (TubeState 1890) from the settings.
    virtual void ApplyAnalysisSource();
    // Live averages start anew; the first-update flag is cleared (102).
    virtual void ApplyAnalysisMode();
    // Approval mode: the analysis state (0.154) follows live analysis (927).
    virtual void SyncAnalysisState();
    virtual void SetAnalysisItemFlags(uint16_t value);
    virtual void CheckAnalysisComplete();
    // Both analysis sources (0.74, 0.75) := value, each change logged (723,
    // 724); 0 switches them off.
    void SetAnalysisSource(uint8_t value);
    // Analysis state (0.154) changed: event 927, then 0.112 := 1 for a set
    // state or 1.15 := 0 for a cleared one, then ApplyAnalysisMode.
    void SetAnalysisState(uint8_t value);

    // ---- Special writes (arrays 88, 89, 199) ----
    int SetAnalysisRegisters(const uint8_t* data, uint32_t size);
    int ApplyCommandRecord(const uint8_t* data, uint32_t size);
    int LogEventList(const TubeEventList& list);
    // The map of an array, read or written under the own lock (held by the
    // caller); 0 for an index past the map or an entry without handler.
    int MapRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int MapRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);

    // ---- Values the file thread copies in (it reads them outside the
    // lock, then stores them under it) ----
    void SetInhibitValues(uint8_t inhibitAll, uint8_t inhibitInput);
    void SetTriggerInputs(uint8_t input1, uint8_t input2);
    // System registers 7.0 and 7.10 as the file thread read them (the calc
    // classes put them into their sample status).
    void SetSystemStatusValues(uint8_t value70, uint8_t value710);
    uint8_t SystemValue70() const { return m_system70; }
    uint8_t SystemValue710() const { return m_system710; }

    // ---- Record files (TubeRecords.cpp; layouts in TubeRecords.h) ----
    // Readers answer the bytes read; 0 with capacity 0, a sequence at or
    // past the wrap, or a file that cannot be read. Each first waits, with
    // the own lock released, until the log's queue is empty.
    int ReadLogPeriodRecord(uint16_t seq, uint8_t* out);
    int ReadDailyRecord(uint16_t seq, uint8_t* out);
    int ReadEventRecord(uint16_t seq, uint8_t* out);
    int ReadLogPeriodRecordBytes(uint16_t seq, uint8_t* out, uint32_t outCount, uint32_t offset, uint32_t length);
    int ReadDailyRecordBytes(uint16_t seq, uint8_t* out, uint32_t outCount, uint32_t offset, uint32_t length);
    // One field of a log-period (arrays 200-215) or daily (220-235) record.
    int GetLogPeriodRecordItem(uint8_t array, uint16_t seq, void* out);
    int GetDailyRecordItem(uint8_t array, uint16_t seq, void* out);
    static uint16_t FirstValidSequence(uint32_t requested, uint16_t newest, uint16_t capacity);
    // The LogRecordInfo of arrays 83/93, 84/94, 85/95, 98/108 (8), else 0.
    int GetLogRecordInfo(uint16_t array, uint8_t* out8);
    int GetLogDescriptor(uint8_t* out167);
    int GetTimeMethodRecord(uint8_t* out11);
    int GetLogLayoutRecord(uint8_t* out34);
    // Record window (array 255): answers in place, 17.
    int QueryRecordWindow(QtrLocateRequest& request);
    void FindRecordsByTime(TubeLog log, QtrLocateRequest& request);
    void FindDayRecords(TubeLog log, QtrLocateRequest& request);
    void ResolveRecordWindow(TubeLog log, QtrLocateRequest& request);
    static void ClampRecordWindow(QtrLocateRequest& request, uint16_t oldest, uint16_t newest, uint16_t capacity);
    // Streaming (array 254, index the log's array code): the records
    // appended to the request's spool (request.appended); false when
    // refused.
    bool StreamRecords(uint8_t array, TubeStreamRequest& request);
    // The record arrays of RegisterGet (27, 80, 83-85, 89, 91, 93-95, 98,
    // 99, 108, 200-209, 215, 220-229, 235, 245-252, 254, 255), called with
    // the own lock held.
    static bool IsRecordArray(uint8_t array);
    int RecordRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    // Capacity changes (registers 1.7, 1.8, 1.9; events 167, 168, 166):
    // false for 0 or the capacity in force. Called with the own lock held.
    bool ResizeLogFile(TubeLog log, uint16_t capacity);
    // Empties and re-creates the log-period and daily logs, counters 0.
    void ClearPeriodLogs();
    // Waits (own lock released) until the log's queue is empty.
    void FlushRecordQueue(TubeLog log);
    CFileQue& RecordQueue(TubeLog log);
    // Whether the log holds records of an earlier round of its slots: the
    // slot after the newest holds a record (a log that has not wrapped has
    // only zeros there, whatever its newest sequence says).
    bool LogHasWrapped(TubeLog log);
    // Newest sequence, capacity, record size and path of a log.
    uint16_t NewestSequence(TubeLog log);
    uint16_t LogCapacity(TubeLog log);
    uint16_t LogRecordSize(TubeLog log);
    const std::string& LogPath(TubeLog log);

    // ---- Register read/write handlers of the maps ----
    int GetU8Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetU16Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetU32Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetU64Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetDoubleRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetDoubleAsFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetMaskedBitRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetEnableRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetInhibitStateRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetTimingRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetLogPeriodValueRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetDayValueRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetPrevCalcPeriodValueRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetModeCodeRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetScaledVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetScaledUncorrectedVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetScaledEnergyRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetU16AsFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetBit0Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetBit1Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetBit5Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetBit6Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetOptionFlagRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetZeroU8Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetPrimaryRateRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetMethod2013Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetHoldCountRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetAlarmLogSequenceRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetAlarmLogCapacityRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetAlarmLogCountRegister(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetU8Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetU16Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetU32Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetNonNegativeFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetBitRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetHoldRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetResetRequestRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetCloseRequestRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetTimingResetRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetPositiveFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetInputScaleRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetCalcFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetCalcConstantRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetUnlockedFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetNonNegativeDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetFloatAsDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetNonNegativeFloatAsDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetRawU32Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetBit0Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetBit1Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetBit5Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetBit6Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetU8RecalcRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int Set2013OptionRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetBinaryU8Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetAnalysisFlagRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetAnalysisStateRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetPendingByteRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetPendingModeRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetCalcMethodRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetAnalysisSourceRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetAnalysisSourceU16Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetAnalysisItemModeRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetElevationRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetAtmosphericModeRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetInputFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetDailyCapacityRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetLogPeriodCapacityRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetEventCapacityRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int ResetCounterRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int ResetCommandRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetSystemByteRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    // Register 2.12, the calibration-hold time-out: into every meter run.
    int SetSharedLogPeriod(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SelfTestAlarmLog(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int SetAlarmLogSize(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int LogFloatEvent(const TubeRegEntry& e, const void* in, const RegAccess& access);
    // Bit fields of a byte (a volume-unit byte of unit codes and a time
    // base): bits 5-7, 2-4 and 0-1, written from the low bits of the value
    // and read shifted down.
    int SetBits5To7Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetBits5To7Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetBits2To4Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetBits2To4Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetBits0To1Register(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetBits0To1Register(const TubeRegEntry& e, void* out, const RegAccess& access);
    // The OR of the present (9.1), minute (9.2) and calc-period (9.3)
    // status words and bits 0-2 of the previous calc period's (9.4).
    int GetStatusWordRegister(const TubeRegEntry& e, void* out, const RegAccess& access);

    // ---- Accessors (callers hold the app lock) ----
    TubeConfig& Config() { return m_cfg; }
    TubeState& State() { return m_state; }
    TubeTotals& Totals() { return m_totals; }
    TubeMemoryRegs& MemoryRegs() { return m_mem; }
    // 16-bit word k (0 or 1) of the saved state block, as stored.
    uint16_t SavedStateWord(uint32_t k) const
    {
        uint16_t w = 0;
        std::memcpy(&w, reinterpret_cast<const uint8_t*>(&m_state) + 2 * (k & 1u), 2);
        return w;
    }
    // The input-written flag byte (bit 0 set and cleared with event 102).
    uint8_t InputWrittenFlags() const { return m_state.analysisStatus; }
    // Starts of the open log period and of the running contract day.
    uint32_t LogPeriodStartTime() const { return m_state.openLogPeriodStart; }
    uint32_t DayStartTime() const { return m_state.dayStartTime; }
    // {source mode, u8 setting, u16 setting} of the analysis source, the
    // word event 8 logs when it changes.
    uint32_t AnalysisSourceSettings() const
    {
        return static_cast<uint32_t>(m_cfg.analysisSourceMode) | (static_cast<uint32_t>(m_cfg.analysisOptions) << 8) |
               (static_cast<uint32_t>(m_cfg.analysisSetting210) << 16);
    }
    // Calculation cycles of the open log period and of the running day.
    uint32_t LogPeriodCycles() const { return m_state.logPeriodCycles; }
    uint32_t DayCycles() const { return m_state.dayCycles; }
    uint16_t CalcPeriodCycles() const { return m_state.calcPeriodCycles; }
    // The previous calc period's status word (bits 0-2 join 9.0).
    uint32_t PrevCalcPeriodStatus() const { return m_state.prevCalcPeriod.c.status; }
    // The pressure and temperature the last calculation used, as stored.
    uint32_t PressureUsedBits() const
    {
        uint32_t v = 0;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&m_state) + offsetof(TubeState, pressureUsed), 4);
        return v;
    }
    uint32_t TemperatureUsedBits() const
    {
        uint32_t v = 0;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&m_state) + offsetof(TubeState, temperatureUsed), 4);
        return v;
    }
    const double* FpvTable() const { return m_fpv; }
    uint8_t TubeNumber() const { return m_tubeNumber; }
    const std::string& ClassName() const { return m_className; }
    const std::string& ChartDir() const { return m_chartDir; }
    bool IsColdStart() const { return m_coldStart; }
    uint8_t IsEnabled() const { return m_enable; }
    void SetEnable(uint8_t on) { m_enable = on; }
    uint8_t ApprovalMode() const { return m_cfg.later[kCfgApprovalMode - 552]; }
    uint16_t LogPeriodRecordSize() const { return m_lprSize; }
    uint16_t DailyRecordSize() const { return m_dailySize; }
    uint16_t EventRecordSizeInUse() const { return m_eventSize; }
    CFileQue& DailyQueue() { return m_dailyQue; }
    CFileQue& LogPeriodQueue() { return m_lprQue; }
    CFileQue& EventQueue() { return m_eventQue; }
    const std::string& LogPeriodPath() const { return m_lprPath; }
    const std::string& DailyPath() const { return m_dprPath; }
    const std::string& EventPath() const { return m_elrPath; }
    TubeGasFactors* GasFactors() { return m_gasFactors.get(); }
    TubeStatistics* Statistics() { return m_stats.get(); }
    TubeAlarmLog* AlarmLog() { return m_alarmLog.get(); }
    TubeAlarms* Alarms() { return m_alarms.get(); }
    GergCompositionVector& GergComposition() { return m_gerg; }
    // The boundary flags of the running cycle.
    bool CalcPeriodEnded() const { return m_calcPeriodEnded; }
    bool LogPeriodEnded() const { return m_logPeriodEnded; }
    bool MinuteEnded() const { return m_minuteEnded; }
    bool AveragingPeriodEnded() const { return m_averagingEnded; }
    // Address of a register field.
    uint8_t* FieldPtr(uint8_t block, uint16_t offset);
    // Reads / writes a register of another app with every hold of the own
    // lock released meanwhile.
    int ReadOtherRegister(uint8_t app, uint8_t array, uint16_t index, void* buf, uint32_t capacity);
    int WriteOtherRegister(uint8_t app, uint8_t array, uint16_t index, const void* data, uint32_t length);

    // The record sizes by the options in force.
    void ApplyRecordSizes();

protected:
    // Builds the companions (inert until their classes exist).
    virtual void CreateCompanions();
    // Re-lays a log whose record size changed (through <class>.TMP).
    bool ConvertRecordFile(const std::string& path, uint16_t newSize, uint16_t count);
    // {3-byte header (this app's type, version), u32 length, block} through
    // a replacing write; the class files are written with it.
    bool WriteHeaderedFile(const std::string& path, uint16_t version, const void* block, uint32_t length);
    // The class's data and volume blocks copied under the app's lock, then
    // written as its two headered files with the lock released.
    bool WriteClassBlocks(const void* data, uint32_t dataLength, uint16_t dataVersion, const void* volume,
                          uint32_t volumeLength, uint16_t volumeVersion);
    // What a class file's length word above its block means: the block is
    // read and the rest of the file ignored, or the file is refused.
    enum class OverlongBlock : uint8_t { Truncate, Refuse };
    // {u32 length, block} at the file's position, all or nothing: the block
    // takes the bytes only when the length is acceptable and every byte it
    // names (up to the block size) was read; else it keeps what it held.
    static bool ReadLengthAndBlock(OSAL_FILE f, void* block, uint32_t size, OverlongBlock overlong);
    // A class file {3-byte header of this app's type with a version of at
    // least minVersion, u32 length, block}, read as ReadLengthAndBlock.
    bool ReadClassFile(const std::string& path, uint16_t minVersion, void* block, uint32_t size,
                       OverlongBlock overlong);

    // Record geometry.
    uint16_t m_lprSize = kTubeLogPeriodRecordSize;
    uint16_t m_dailySize = kTubeDailyRecordSize;
    uint16_t m_eventSize = kTubeEventRecordSize;
    uint16_t m_lprFileSize = kTubeLogPeriodRecordSize;
    uint16_t m_dailyFileSize = kTubeDailyRecordSize;
    uint8_t m_dailyLayout = 0;
    uint8_t m_lprLayout = 0;

    double m_fpv[117] = {};

    // Flags.
    bool m_coldStart = false;
    bool m_calcPeriodEnded = false;
    bool m_logPeriodEnded = false;
    bool m_minuteEnded = false;
    bool m_averagingEnded = false;
    bool m_firstCycle = true;
    uint8_t m_enable = 0;
    bool m_identityLogged = false;
    bool m_multipleRuns = false;
    uint8_t m_system70 = 0;
    uint8_t m_system710 = 0;

    TubeConfig m_cfg{};
    TubeState m_state{};
    TubeTotals m_totals{};
    TubeMemoryRegs m_mem{};

    // The speed of sound (m/s) of the last period's gas when its Z method
    // gives one (GERG-2008); 0 otherwise.
    double m_gasSpeedOfSound = 0.0;
    // The gas-factor value (78.19) of the run: the Z method's own speed of
    // sound, else the tables' AGA Report No. 10 one of the analysis at the
    // base and flowing conditions (in the run's units); 0 without tables.
    double GasFactorSpeedOfSound(const GasAnalysis& analysis, float flowTemp, float flowPress);

private:
    struct PendingOldValue {
        uint8_t* field;
        uint8_t length;
        uint8_t old[65];
    };
    void ApplyPendingOldValues();
    void SetDefaults();
    void ColdStart();
    void WarmStart();
    // A warm start on the saved state: event kTotalsRecoveredEvent with
    // the time the state was saved and the seconds from then to the last
    // time the device kept before the restart, and a System log line.
    void LogRecoveredTotals(uint32_t lastKeptTime);
    void ReadStartupTimes(uint32_t* startup, uint32_t* saved);
    void CopyTimingRegisters();
    void RefreshIdentity();
    void AddPeriodToDay();
    void EnterHold();
    void LeaveHold();
    int ReadWholeLevel(int n);
    TubeRegEntry const* MapEntry(uint8_t array, uint16_t index);
    // Write rules that refuse a value (the handlers and the setup section's
    // check share them): approval mode only switched on, once, while the
    // run is enabled; the pending mode 0 or 1 and the analysis state 0..2,
    // both only in approval mode (the state also only while enabled); the
    // calc constants not for the liquid run.
    bool TakesApprovalMode(uint8_t old, uint8_t value) const;
    static bool TakesPendingMode(uint8_t value, bool approval) { return approval && value <= 1; }
    bool TakesAnalysisState(uint8_t value, bool approval) const { return m_enable != 0 && approval && value <= 2; }
    bool TakesCalcConstants() const { return m_type != 107; }
    // Whether the write rule of map register array.index would take value
    // with approval mode as given (a register without a writer takes
    // nothing).
    bool WouldTakeWrite(uint8_t array, uint16_t index, const uint8_t* value, bool approval);
    int ReadTextRegister(uint16_t index, void* out, const RegAccess& access);
    int WriteTextRegister(uint16_t index, const void* in, const RegAccess& access);

    std::vector<PendingOldValue> m_pending;
    CFileQue m_dailyQue;
    CFileQue m_lprQue;
    CFileQue m_eventQue;
    // One save at a time (the file thread, a host write's commit, the
    // stop): a copy taken earlier never replaces a later one.
    class SaveGuard;
    std::recursive_mutex m_saveMutex;
    // Under the save lock: the hash of the content each file of the run
    // was last saved with, by path (a save of the same content is left out).
    std::map<std::string, uint64_t> m_savedHash;
    // Monotonic time of the last data save (0: none yet).
    std::atomic<uint64_t> m_dataSavedMs{0};
    // m_state.cycleTime for readers outside the cycle lock (the trend pass).
    std::atomic<uint32_t> m_cycleTimeSeen{0};
    // Tube.DAT was read at the start (the totals go on from it).
    bool m_dataRead = false;

    uint8_t m_tubeNumber = 0;
    std::string m_className;
    std::string m_cfgPath;
    std::string m_datPath;
    std::string m_volPath;
    std::string m_fpvPath;
    std::string m_lprPath;
    std::string m_dprPath;
    std::string m_elrPath;
    std::string m_tmpPath;
    std::string m_classCfgPath;
    std::string m_classDatPath;
    std::string m_classVolPath;
    std::string m_chartDir;

    uint64_t m_lastCycleMonoMs = 0;
    uint32_t m_scanRing[10] = {};
    uint32_t m_scanCount = 0;

    std::unique_ptr<TubeGasFactors> m_gasFactors;
    std::unique_ptr<TubeStatistics> m_stats;
    double m_outputRate = 0.0;
    double m_rollOver[kRollOverLimits] = {kRollOverDefault, kRollOverDefault, kRollOverDefault, kRollOverDefault};
    std::unique_ptr<TubeAlarmLog> m_alarmLog;
    std::unique_ptr<TubeAlarms> m_alarms;
    GergCompositionVector m_gerg{};
    TubeAnalysisMemory m_analysis;

    bool ReadAnalyserValue(uint8_t type, uint8_t app, uint8_t array, uint16_t index, float* value);
    bool ReadAnalyserStamp(uint8_t type, uint8_t app, uint8_t array, uint16_t index, uint32_t* stamp);
    // Either of them: a local slave's register through convert (one of the
    // typed reads), any other analyser's through ThermsRegisterGet.
    template <typename T, typename Convert>
    bool ReadAnalyserNumber(uint8_t type, uint8_t app, uint8_t array, uint16_t index, T* value, Convert convert);

protected:
    // Class file paths for the derived class.
    const std::string& ClassConfigPath() const { return m_classCfgPath; }
    const std::string& ClassDataPath() const { return m_classDatPath; }
    const std::string& ClassVolumePath() const { return m_classVolPath; }
};

// A handler of a derived class D as the handler of a map entry (called only
// on objects of D, which derives from CtubeApp alone).
template <class D>
constexpr TubeReadHandler TubeReadFn(int (D::*f)(const TubeRegEntry&, void*, const RegAccess&))
{
    return static_cast<TubeReadHandler>(f);
}
template <class D>
constexpr TubeWriteHandler TubeWriteFn(int (D::*f)(const TubeRegEntry&, const void*, const RegAccess&))
{
    return static_cast<TubeWriteHandler>(f);
}

// The unit records an app carries at least when its record 72 is the units
// mode.
inline constexpr uint16_t kTubeUnitRecordsWithMode = 77;

// Cold-start stamp of the period times: 2022-02-16 11:19:27.
uint32_t TubeColdStartTime();
// Atmospheric pressure (psia) at an elevation in feet; false when the
// elevation is out of the formula's range.
bool AtmosphericPressureAt(float elevationFt, float* psia);
