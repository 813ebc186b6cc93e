// The selectable-units wedge gas meter run (app type 72, "Wedge Gas SU",
// files "SUWGAS"): a wedge element (method 12) on the selectable-units
// orifice run's period integration and records; this class brings its own
// inputs of a second (the steps of suApp/SuClassRunInputs.h it shares with
// the nozzle), the wedge's settings (31.3-31.5,
// 32.24-32.58, 7.8 from 7.9 and H/D), the energy rate 7.67 in its unit
// record, its records and download, the mapping of the expansion
// coefficients between methods 2 and 12 and the wedge equation
// (SuWedgeFlowRate.h).
//
// Files, little-endian, packed:
//   SUWGAS.CFG  {72, 5, 0} u32 32  Aga3Config    {72, 1, 0, u32 200} SuWedgeConfig   = 246 bytes
//   SUWGAS.DAT  {72, 6, 0} u32 128 Aga3DpState   {72, 1, 0, u32 600} SuAga3Data      = 742 bytes
//   SUWGAS.VOL  {72, 6, 0} u32 888 Aga3CalcBlock {72, 1, 0, u32 608} SuWedgeResults  = 1510 bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "suApp/suAga3/SuAga3App.h"
#include "flowcalc/wedge/SuWedgeFlowRate.h"

constexpr uint8_t kSuWedgeAppType = 72;
constexpr uint16_t kSuWedgeAppVersion = 4;
constexpr const char* kSuWedgeClassName = "SUWGAS";
constexpr uint8_t kSuWedgeMethod = 12;
constexpr uint16_t kSuWedgeCfgVersion = 5;
constexpr uint16_t kSuWedgeDataVersion = 6;
constexpr uint16_t kSuWedgeBlockVersion = 1;
constexpr uint32_t kSuWedgeConfigFileSize = 246;
constexpr uint32_t kSuWedgeDataFileSize = 742;
constexpr uint32_t kSuWedgeVolumeFileSize = 1510;
constexpr uint32_t kSuWedgeDescriptorSize = 829;
constexpr uint32_t kSuWedgeCurrentValuesSize = 257;
constexpr uint32_t kSuWedgeSetupSize = 628;
constexpr uint32_t kSuWedgeDownloadSize = 567;

#pragma pack(push, 1)
struct SuWedgeConfig {
    SuAga3Settings su;          // 0   32.10, 32.12-32.17, 31.0, 31.1, 32.4, 32.3
    uint8_t mode;               // 60  31.4
    float fixedCd;              // 61  32.56
    float heightRatio;          // 65  32.57
    uint8_t setting5;           // 69  31.5
    uint8_t count;              // 70  31.3
    suwedge::WedgePoint point[suwedge::kMaxPoints];  // 71 32.24-32.55
    uint8_t reserved199;
};
static_assert(sizeof(SuWedgeConfig) == 200);
static_assert(offsetof(SuWedgeConfig, fixedCd) == 61 && offsetof(SuWedgeConfig, point) == 71);

struct SuWedgeResults {
    SuAga3Results su;           // 0
    float Cd, beta, h, Fa;      // 464 of the last period
    float H, D;                 // 480 at flowing temperature, inches
    float flowFactor;           // 488
    float volumeFactor;         // 492
    float reynoldsTerm;         // 496
    uint32_t passes;            // 500
    uint8_t minuteStatus;       // 504 1: the last minute had no cycle (its rate is 0)
    uint8_t reserved505[103];
};
static_assert(sizeof(SuWedgeResults) == 608);
#pragma pack(pop)

namespace suwedge {

// The two blocks of a class file of this run from its bytes: true only for
// a file of type 72 that carries both blocks whole.
bool ReadClassFileBytes(const uint8_t* data, size_t size, suaga3::ClassFileBlocks blocks);

// The wedge's flow on block b (b.extension: the period's sqrt(psia x inH2O
// / degR)): the gas conditions, Y, Fip, Fa, Cd by mode, the flow factor,
// qm and Qb. Returns the status word; gasOut (may be null) takes the gas
// conditions.
struct WedgeCalcSettings {
    suaga3::SuAga3CalcSettings base{};
    uint8_t mode = kModeFixed;
    float fixedCd = 3.56f;
    WedgeTable table{};
};
uint32_t CalcWedgeFlow(Aga3CalcBlock& b, const WedgeCalcSettings& s, const suaga3::SuAga3CalcUnits& u,
                       aga3::Aga3CalcContext& ctx, SuWedgeResults& res, flowcalc::GasConditions* gasOut = nullptr);

}  // namespace suwedge

class CsuWedgeGasApp : public CsuAga3App {
public:
    CsuWedgeGasApp(uint8_t appNo, char* rowText65, char* options65);
    ~CsuWedgeGasApp() override;

    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;

    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void CalcStep(uint16_t calcPeriodCycles, uint16_t cycles) override;
    void EndCalcPeriod() override;
    void FinishCalcPeriod() override;
    void EndMinute() override;
    // Between the orifice run's method 2 and the wedge: the expansion
    // coefficients of one method's table become the other's (events 136,
    // 137).
    void PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod) override;
    int ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod) override;
    uint32_t CalcFlowRate(Aga3CalcBlock& block) override;

    // The wedge's second: temperature (read with bit 0 of the third option
    // byte, used with bit 1), differential pressure, static pressure (always
    // read and used), each with its substitution; the upstream pressure;
    // the hold state; the extension and rate (none while the pressure is
    // not positive); the second's sums.
    void SecondStep() override { OwnInputsSecondStep(); }
    float SecondExtension(double pBar, double dpMbar, double tempK) override;

    SuWedgeConfig ComposeConfig() const;
    void TakeConfig(const SuWedgeConfig& c);

    // Records (callers hold the app lock): the length, 0 when the buffer
    // is short.
    int BuildWedgeCurrentValues(uint8_t* out, uint32_t capacity);
    int BuildWedgeSetupRecord(uint8_t* out, uint32_t capacity);
    // The twelve values of the current state at 206 of record 81: the
    // orifice run's eleven (period mass, period total, yesterday's mass,
    // energy, volume, yesterday's energy, base and flowing densities, Zb,
    // Zf, barometric pressure; from its record at orifice44), then the mass
    // flow rate 32.0.
    static constexpr uint32_t kSnapshotTail = 206, kSnapshotTailValues = 12;
    void FillSnapshotTail(uint8_t* out48, const uint8_t* orifice44);
    // A setup download: 1 when applied; 0 (nothing applied) when shorter
    // than the last field it names (355 + 8 per point).
    int ApplyWedgeSetupDownload(const uint8_t* in, uint32_t length);

    // Callers hold the app lock.
    const SuWedgeResults& WedgeResults() const { return m_wres; }
    const SuWedgeConfig& WedgeSettings() const { return m_w; }

private:
    int GetWedgeRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetWedgeRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    void FollowHeightRatio();
    suwedge::WedgeTable Table() const;

    SuWedgeConfig m_w{};
    SuWedgeResults m_wres{};
    // While the orifice run's records are built for this one's: its sizes.
    bool m_orificeSizes = false;
};

CqxBaseApp* CreateSuWedgeGasApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
