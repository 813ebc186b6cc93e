// The selectable-units nozzle meter run (app type 106, "suNozzle
// Measurement", files "SUNOZZLE"): long-radius flow nozzles (method 2) and
// ISO 5167-2 orifice plates (method 10) on a gas or on water and steam. The
// period integration and the record fields are the selectable-units orifice
// run's; this class brings its inputs of a second, the nozzle equation
// (SuNozzleFlowRate.h), a liquid's second extension, the fluid settings
// (31.3-31.7), its shorter records (56 and 120 bytes, packed in 246 and
// 247) and its class files.
//
// Files, little-endian, packed:
//   SUNOZZLE.CFG  {106, 5, 0} u32 32  Aga3Config    {106, 1, 0, u32 56}  SuNozzleConfig  = 102 bytes
//   SUNOZZLE.DAT  {106, 6, 0} u32 128 Aga3DpState   {106, 1, 0, u32 600} SuAga3Data      = 742 bytes
//   SUNOZZLE.VOL  {106, 6, 0} u32 888 Aga3CalcBlock {106, 1, 0, u32 464} SuAga3Results   = 1366 bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "suApp/suAga3/SuAga3App.h"
#include "flowcalc/nozzle/SuNozzleFlowRate.h"

constexpr uint8_t kSuNozzleAppType = 106;
constexpr uint16_t kSuNozzleAppVersion = 5;
constexpr const char* kSuNozzleClassName = "SUNOZZLE";
constexpr uint16_t kSuNozzleCfgVersion = 5;
constexpr uint16_t kSuNozzleDataVersion = 6;
constexpr uint16_t kSuNozzleBlockVersion = 1;
constexpr uint32_t kSuNozzleConfigFileSize = 102;
constexpr uint32_t kSuNozzleDataFileSize = 742;
constexpr uint32_t kSuNozzleVolumeFileSize = 1366;
constexpr uint32_t kSuNozzleDescriptorSize = 829;
constexpr uint32_t kSuNozzleCurrentValuesSize = 250;
constexpr uint32_t kSuNozzleSetupSize = 365;     // method 2
constexpr uint32_t kSuNozzleSetupSizeIso = 380;  // other methods
// A setup download names its layout in byte 3: 2 needs 304 bytes, 10 needs
// 317; its fluid section starts at 257 or 270.
constexpr uint32_t kSuNozzleDownload = 304;
constexpr uint32_t kSuNozzleDownloadIso = 317;
constexpr uint32_t kSuNozzleDownloadSizeIso = 319;  // register size for method 10
// Log-period and daily records: the orifice run's fields without its last
// 4 bytes; 246 and 247 serve them packed.
constexpr uint16_t kSuNozzleLogPeriodSize = 56;
constexpr uint16_t kSuNozzleDailySize = 120;
constexpr uint16_t kSuNozzlePackedLogPeriodSize = 58;
constexpr uint16_t kSuNozzlePackedDailySize = 121;

#pragma pack(push, 1)
struct SuNozzleConfig {
    uint8_t orifice[44];       // 0  the orifice run's settings (SuAga3Settings 0-43)
    uint8_t volumeAtBase;      // 44 31.3: 0 flowing, 1 base
    uint8_t fluid;             // 45 31.4: 0 gas, 1 liquid
    uint8_t reserved46[2];
    uint8_t useFixedDensity;   // 48 31.5
    uint8_t fixedOnFailure;    // 49 31.6
    uint8_t waterViscosity;    // 50 31.7
    uint8_t reserved51;
    float fixedLiquidDensity;  // 52 record 8
};
#pragma pack(pop)
static_assert(sizeof(SuNozzleConfig) == 56);
static_assert(offsetof(SuNozzleConfig, fluid) == 45 && offsetof(SuNozzleConfig, fixedLiquidDensity) == 52);
static_assert(sizeof(SuAga3Settings) >= sizeof(SuNozzleConfig::orifice));

namespace sunozzle {

// The two blocks of a class file of this run from its bytes: true, and the
// blocks filled, only when the file is of type 106, of a current layout and
// carries both blocks whole; else the blocks are unchanged.
bool ReadClassFileBytes(const uint8_t* data, size_t size, suaga3::ClassFileBlocks blocks);

}  // namespace sunozzle

class CsuNozzleApp : public CsuAga3App {
public:
    CsuNozzleApp(uint8_t appNo, char* rowText65, char* options65);
    ~CsuNozzleApp() override;

    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;

    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void PrepareMethodChange(uint8_t, uint8_t) override {}
    uint32_t CalcFlowRate(Aga3CalcBlock& block) override;
    // A liquid's extension is sqrt(DP) alone: its density is the period's.
    float SecondExtension(double pBar, double dpMbar, double tempK) override;

    // The nozzle's second: temperature (read with bit 0 of the third option
    // byte, used with bit 1), differential pressure, static pressure (always
    // read and used), each with its substitution; the upstream pressure;
    // the hold state; the extension and rate (none while the static
    // pressure is not positive); the second's sums. The temperature and
    // static-pressure steps are the wedge's (suApp/SuClassRunInputs.h).
    void SecondStep() override { OwnInputsSecondStep(); }
    // A record of the log into a buffer of at least the packed size: the
    // class's fields moved behind the base's (log period to 38, daily to
    // 101), 4 zero bytes after them; the packed size.
    int PackLogPeriodRecord(uint8_t* record) override;
    int PackDailyRecord(uint8_t* record) override;

    // The class configuration as the file carries it, and back.
    SuNozzleConfig ComposeConfig() const;
    void TakeConfig(const SuNozzleConfig& c);

    // Records (callers hold the app lock): the length, 0 when the buffer
    // is short (nothing is written then).
    int BuildNozzleCurrentValues(uint8_t* out, uint32_t capacity);
    int BuildNozzleSetupRecord(uint8_t* out, uint32_t capacity);
    // A setup download: 1 when applied; 0 when refused (another layout or
    // too short), and then nothing is applied.
    int ApplyNozzleSetupDownload(const uint8_t* in, uint32_t length);

    // Callers hold the app lock.
    const sunozzle::SuNozzleCalcSettings& Fluid() const { return m_fluid; }
    const sunozzle::SuNozzleCalcOutputs& LastOutputs() const { return m_lastOut; }

protected:
    void SetRecordSizes() override;

private:
    // 246 and 247: the record index places back (the log period's counted
    // from the last closed one), packed.
    int GetPackedRecord(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int GetByteRegister(uint16_t index, void* out, const RegAccess& access);
    int SetByteRegister(uint16_t index, const void* in, const RegAccess& access);

    sunozzle::SuNozzleCalcSettings m_fluid{};
    sunozzle::SuNozzleCalcOutputs m_lastOut{};
    // While the orifice run's records are built for this one's: its sizes.
    bool m_orificeSizes = false;
};

CqxBaseApp* CreateSuNozzleApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
