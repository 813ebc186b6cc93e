// The NIST-14 orifice meter runs (types 69 "SU-NIST14 Gas", files "SUN14G",
// methods 16 and 18; 70 "SU-NIST14 Liquid", files "SUN14L", method 17): the
// selectable-units orifice run whose flowing and base densities and
// compressibilities come from the NIST-14 mixture properties. The property
// calculation can take longer than a second, so the "Flow Measurement"
// thread only queues each second's three inputs (COneSecData, 180 per run)
// and the one "NIST Measurement" thread runs the cycle of every queued
// second, one second per run per pass (NistMeasurement.h).
//
// Files, little-endian, {type, version, 0} u32 length, block, {type, 1, 0,
// u32 length}, block:
//   .CFG  110 bytes  DP input block (32), NIST settings (64)
//   .DAT  742 bytes  DP value block (128), statistics and totals (600)
//   .VOL 3430 bytes  calculation block (888), NIST results (2528: the
//                    orifice run's results, then the flowing and the base
//                    NIST-14 output blocks, 129 doubles each)
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "flowcalc/nist14/Nist14.h"
#include "suApp/suAga3/SuAga3App.h"

constexpr uint8_t kSuNist14GasType = 69;
constexpr uint8_t kSuNist14LiqType = 70;
constexpr uint16_t kSuNist14GasVersion = 2;
constexpr uint16_t kSuNist14LiqVersion = 3;
constexpr const char* kSuNist14GasName = "SUN14G";
constexpr const char* kSuNist14LiqName = "SUN14L";
constexpr uint16_t kSuNist14CfgVersion = 5;
constexpr uint16_t kSuNist14DataVersion = 6;
constexpr uint16_t kSuNist14BlockVersion = 1;
constexpr uint32_t kSuNist14QueueCapacity = 180;
// Register sizes of the records of the class.
constexpr uint32_t kSuNist14DescriptorSize = 829;
constexpr uint32_t kSuNist14CurrentValuesSize = 262;
constexpr uint32_t kSuNist14SetupSize = 491;
constexpr uint32_t kSuNist14DownloadMin = 300;
constexpr uint32_t kSuNist14DownloadSize = 430;

// Calculation methods and the Z method.
constexpr uint8_t kNistGas1992 = 16, kNistLiquid = 17, kNistGas2013 = 18;
constexpr uint8_t kZNist14 = 15;

// Status bits of the NIST-14 calculation block beyond those of the orifice run.
enum SuNist14Status : uint32_t {
    kNistStatusGeometry = 0x001,
    kNistStatusExpansion = 0x004,
    kNistStatusNoFpv = 0x080,
    kNistStatusBaseNotSingle = 0x100,
    kNistStatusFlowNotSingle = 0x200,
};

#pragma pack(push, 1)
// The 64-byte settings block: the orifice run's 60 bytes, then the NIST
// bytes at 60-63.
struct SuNist14Settings {
    SuAga3Settings su;
    uint8_t kPhase;         // 60 31.3: 1 liquid, 2 vapour
    uint8_t kOptions;       // 61 31.4: bit 0 k and viscosity from NIST-14, bit 1 keep on 0
    uint8_t reportedPhase;  // 62
    uint8_t reserved63;
};
struct SuNist14Results {
    SuAga3Results su;
    double flowing[qx::nist14::kOutputLength];  // 464
    double base[qx::nist14::kOutputLength];     // 1496
};
#pragma pack(pop)
static_assert(sizeof(SuNist14Settings) == 64 && offsetof(SuNist14Settings, kPhase) == 60);
static_assert(sizeof(SuNist14Results) == 2528 && offsetof(SuNist14Results, base) == 1496);

// One queued second: its time and the monotonic time of that second, so a
// late cycle sees the gaps of the seconds, not of its own running.
struct COneSecData {
    uint32_t time = 0;
    uint64_t monoMs = 0;
    InputSample staticPressure{};
    InputSample temperature{};
    InputSample differentialPressure{};
    bool temperatureIsAi = false;  // the temperature register holds analog-input structures
};

// FIFO of queued seconds; a full queue drops the newest second.
class CSecDataQue {
public:
    bool Push(const COneSecData& s);
    bool Pop(COneSecData* out);
    uint32_t Count();
    void Clear();

private:
    std::mutex m_mutex;
    std::deque<COneSecData> m_list;
};

class CsuNist14App : public CsuAga3App {
public:
    ~CsuNist14App() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void Initialize() override;

    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod) override;
    int ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod) override;
    int IsCycleSuspended(uint32_t now) override;
    void CalcStep(uint16_t calcPeriodCycles, uint16_t cycles) override;
    void EndCalcPeriod() override;
    void FinishCalcPeriod() override;
    uint32_t CalcFlowRate(Aga3CalcBlock& block) override;
    aga3::Aga3PeriodQuantities CalcPeriodAverages(Aga3CalcBlock& block, uint32_t seconds) override;
    int GetRecordInfo(uint16_t array, uint8_t* out8) override;
    const uint8_t* GetEventBitTable() override;
    void RollMonthTotals() override;
    void ClearMonthTotals() override;
    void ClearPeriodTotal(uint8_t* pair16) override;
    bool CloseDay(uint8_t* daily, bool afterInhibit) override;

    // The records of the class (arrays 80, 81, 82): the length, 0 for a
    // method other than 16-18 or a capacity that cannot hold the record.
    // interfaceVersion: the register index a host reads the descriptor at.
    int BuildNistDescriptor(uint8_t* out, uint32_t capacity, uint16_t interfaceVersion);
    int BuildNistCurrentValues(uint8_t* out, uint32_t capacity);
    int BuildNistSetupRecord(uint8_t* out, uint32_t capacity);
    // A setup download of length bytes (array 90): 1 when applied, 0 when
    // shorter than 300 bytes.
    int ApplyNistSetupDownload(const uint8_t* in, uint32_t length);

    // The flow of one calculation block from the NIST-14 properties.
    uint32_t CalcFlowNist14(Aga3CalcBlock& block);

    // Queues the second at now (monotonic time monoMs); false when dropped.
    bool QueueSecond(uint32_t now, uint64_t monoMs);
    // Runs the cycle of the oldest queued second; false when none is queued
    // or the run is being deleted.
    bool RunQueuedSecond();
    uint32_t QueueDepth() { return m_queue.Count(); }

    static bool IsNistMethod(uint8_t m) { return m >= kNistGas1992 && m <= kNistGas2013; }
    bool IsGasApp() const { return m_type == kSuNist14GasType; }
    SuNist14Settings ComposeSettings() const;
    const SuNist14Results& NistResults() const { return m_nistRes; }
    // The property calculation the run's periods use (tests give it
    // another slot map).
    qx::nist14::Nist14Calculator& Calculator() { return m_nist; }
    uint32_t LastCycleMs() const { return m_lastCycleMs.load(); }
    uint32_t LargestDepth() const { return m_largestDepth.load(); }

protected:
    CsuNist14App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version, const char* name);
    void InitNistDefaults(bool cold);

private:
    int GetNistRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetNistRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    void ApplyNistSettings(const SuNist14Settings& s);
    // The cycle reads the queued second through the sample registers
    // (array 35) in place of the three input references.
    void PointInputsAtSample(bool on);
    int GetSampleRegister(uint16_t index, void* out, const RegAccess& access);
    // One NIST-14 call into an output block, its status word stored in the
    // block's last double; a refusal for missing fluid data is logged once
    // for as long as it lasts.
    uint32_t CalcProperties(const double* composition, double* block, double tK, double pBar);

    Register m_savedInputs[3]{};

    CSecDataQue m_queue;
    COneSecData m_current{};
    SuNist14Results m_nistRes{};
    uint8_t m_kPhase = 2, m_kOptions = 0, m_reportedPhase = 2;
    bool m_baseRequest = true;
    double m_baseDensityKgM3 = 0.0;
    qx::nist14::Nist14Calculator m_nist;
    int m_loggedMissingFluid = 0;
    // Written by the producer without the app lock.
    std::atomic<uint32_t> m_lastCycleMs{0}, m_longestCycleMs{0}, m_largestDepth{0};
};

class CsuNist14GasApp : public CsuNist14App {
public:
    CsuNist14GasApp(uint8_t appNo, char* rowText65, char* options65);
    void Initialize() override;
    int GetPartNumber(char* out65) override;
};

class CsuNist14LiqApp : public CsuNist14App {
public:
    CsuNist14LiqApp(uint8_t appNo, char* rowText65, char* options65);
    void Initialize() override;
    int GetPartNumber(char* out65) override;
};

CqxBaseApp* CreateSuNist14GasApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
CqxBaseApp* CreateSuNist14LiqApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
