// The selectable-units cone meter run (app type 53, "SuVCone Measurement",
// files "SuVCone"): precision-tube and wafer cones with every quantity in the
// units of its unit records. The inputs, the per-second extension, the
// period integration, the mass and density statistics and the 60- and
// 124-byte records are the selectable-units orifice run's; this class
// brings the cone equation (SuVConeFlowRate.h), the calibration table, its
// class files and the cone's registers and host records.
//
// Files, little-endian, each {53, 2, 0} u32 length, block:
//   SuVCone.CFG  216 bytes  SuVConeConfigFile
//   SuVCone.DAT  776 bytes  the DP state, the orifice run's statistics, spare
//   SuVCone.VOL 1352 bytes  the last calc block (888), the stored results
#pragma once

#include <cstddef>
#include <cstdint>

#include "suApp/suAga3/SuAga3App.h"
#include "suApp/suVCone/SuVConeFlowRate.h"
#include "tubeApp/vcone/VConeCalcBlock.h"

constexpr uint8_t kSuVConeAppType = 53;
constexpr uint16_t kSuVConeAppVersion = 7;
constexpr const char* kSuVConeClassName = "SuVCone";
constexpr uint16_t kSuVConeFileVersion = 2;
constexpr uint32_t kSuVConeConfigSize = 216;
constexpr uint32_t kSuVConeDataSize = 776;
constexpr uint32_t kSuVConeVolumeSize = 1352;
constexpr uint32_t kSuVConeDescriptorSize = 829;
constexpr uint32_t kSuVConeCurrentValuesSize = 253;
constexpr uint32_t kSuVConeSetupSize = 618;     // method 2
constexpr uint32_t kSuVConeSetupSizeIso = 633;  // method 10
// A setup download: longer than 426 bytes (layouts 2 and 11), 439 (layout
// 10); the answer is the length of the part read.
constexpr uint32_t kSuVConeDownload = 427;
constexpr uint32_t kSuVConeDownloadIso = 440;
// Bytes of the cone section (type, count, 16 points) the orifice run's
// record does not have.
constexpr uint32_t kSuVConeTableBytes = 130;

#pragma pack(push, 1)
struct SuVConeConfigFile {
    float fixedReynolds;      // 0   7.79 (0: iterate)
    float spRange[2];         // 4   7.117, 7.118 substitution range low, high
    float tRange[2];          // 12  7.119, 7.120
    float dpRange[2];         // 20  7.121, 7.122
    uint8_t energyBasis;      // 28  6.14
    uint8_t tapType;          // 29  6.16
    uint8_t reserved30[2];
    float pipeRefTemp;        // 32  7.44
    float coneRefTemp;        // 36  7.43
    uint8_t descriptorByte;   // 40
    uint8_t reserved41;
    uint16_t descriptorWord;  // 42
    uint8_t reserved44[16];
    Register dpInput;         // 60  4.1
    float dpFallback;         // 64  7.78
    float dpLow;              // 68  7.2
    float dpHigh;             // 72  7.1
    float dpCutoff;           // 76  7.3
    float dpNegative;         // 80  DP status bit 16 below it
    int16_t coneType;         // 84  6.4
    int16_t pointCount;       // 86  6.5
    VConePoint point[16];     // 88  7.81 .. 7.112
};
#pragma pack(pop)
static_assert(sizeof(SuVConeConfigFile) == kSuVConeConfigSize);
static_assert(offsetof(SuVConeConfigFile, dpInput) == 60 && offsetof(SuVConeConfigFile, coneType) == 84);
static_assert(offsetof(SuVConeConfigFile, point) == 88);

namespace suvcone {

// The block of a class file ({type, version, 0} u32 length, block) into
// block: true when the file is of type and version 2 or later and carries a
// whole block of size bytes; the block is unchanged otherwise (older
// versions are the converters').
bool ReadConeFileBytes(const uint8_t* data, size_t size, uint8_t type, void* block, uint32_t blockSize);
// Such a file into out; its size (0 when capacity is short).
size_t BuildConeFileBytes(uint8_t* out, size_t capacity, uint8_t type, const void* block, uint32_t blockSize);

}  // namespace suvcone

class CsuVConeApp : public CsuAga3App {
public:
    CsuVConeApp(uint8_t appNo, char* rowText65, char* options65);
    ~CsuVConeApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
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
    int GetRecordInfo(uint16_t array, uint8_t* out8) override;
    uint32_t CalcFlowRate(Aga3CalcBlock& block) override;
    void ApplyUnitSettings() override;

    // The class configuration block as the file carries it, and back.
    SuVConeConfigFile ComposeConfig() const;
    void TakeConfig(const SuVConeConfigFile& c);

    // Records (callers hold the app lock): the length, 0 when refused or the
    // buffer is short (nothing is written then).
    int BuildConeDescriptor(uint8_t* out, uint32_t capacity);
    int BuildConeCurrentValues(uint8_t* out, uint32_t capacity);
    int BuildConeSetupRecord(uint8_t* out, uint32_t capacity);
    // A setup download: 427 (layouts 2 and 11) or 440 (layout 10) when
    // applied; 0 when refused, and then nothing is applied.
    int ApplyConeSetupDownload(const uint8_t* in, uint32_t length);

    VConeConfig& Table() { return m_table; }
    const suvcone::SuVConeCalcUnits& ConeUnits() const { return m_coneUnits; }
    const suvcone::SuVConeCalcOutputs& LastOutputs() const { return m_lastOut; }

private:
    int GetConeRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetConeRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    void InitConeDefaults();
    // The older data file (header version below 2) through the converter.
    bool ReadOldClassData();

    VConeConfig m_table{};       // cone type, count and points (bytes 24-155)
    suvcone::SuVConeCalcUnits m_coneUnits{};
    suvcone::SuVConeCalcOutputs m_lastOut{};
};

CqxBaseApp* CreateSuVConeApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
