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
//   SuVCone.DAT  776 bytes  SuVConeDataFile: the DP state, statistics, totals
//   SuVCone.VOL 1352 bytes  the last calc block (888), the stored results
#pragma once

#include <cstddef>
#include <cstdint>

#include "suApp/suAga3/SuAga3App.h"
#include "flowcalc/cone/SuVConeFlowRate.h"
#include "flowcalc/cone/VConeCalcBlock.h"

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
// Map sizes of arrays 6, 7, 9 and 10.
constexpr uint16_t kSuVConeMap6 = 17, kSuVConeMap7 = 136, kSuVConeMap9 = 5, kSuVConeMap10 = 25;
// Blocks of the cone's map entries beside the orifice run's.
enum SuVConeFieldBlock : uint8_t {
    kFieldSuSettings = kFieldClass + 8,  // SuAga3Settings
    kFieldSuData = kFieldClass + 9,      // SuAga3Data
    kFieldSuResults = kFieldClass + 10,  // SuAga3Results
    kFieldConeIndex = kFieldClass + 11,  // no field: the offset is the cone register's index
};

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

#pragma pack(push, 1)
// The data block (SuVCone.DAT): the DP state, then the statistics and
// totals of the selectable-units run (SuAga3Data) in the cone's places.
struct SuVConeDataFile {
    uint16_t dpStatus;           // 0   DP status word
    uint8_t reserved2[2];
    float dp;                    // 4   7.0
    float dpHeld;                // 8   7.129
    float day752, day751;        // 12  7.115, 7.114
    float value784, value785;    // 20
    uint8_t inputFlags[6];       // 28
    uint8_t reserved34[6];
    double carried8;             // 40
    double yesterdayEnergy;      // 48  7.73
    double yesterdayMass;        // 56  7.125
    double periodTotal[2];       // 64  7.116, 7.68
    double todayMass;            // 80  7.69
    double yesterdayMassTotal;   // 88  7.70
    double carried64[5];         // 96
    double spare136[2];          // 136
    uint8_t reserved152[8];      // 152
    SuAga3Triple interval, prevInterval, minute, prevMinute, calcPeriod;  // 160
    SuAga3Accum logPeriod, prevLogPeriod, day, prevDay;                  // 280
    double monthMass[2];         // 600 7.132, 7.133
    double prevMonthMass[2];     // 616 7.134, 7.135
    float value786;              // 632
    float dpRange;               // 636
    uint8_t reserved640[32];     // 640
    SuAga3Triple prevCalcPeriod; // 672
    float lastDaily[5];          // 696 bytes 104-123 of the last daily record (7.35-7.42)
    uint8_t reserved716[60];     // 716
};
#pragma pack(pop)
static_assert(sizeof(SuVConeDataFile) == kSuVConeDataSize);
static_assert(offsetof(SuVConeDataFile, dp) == 4 && offsetof(SuVConeDataFile, inputFlags) == 28);
static_assert(offsetof(SuVConeDataFile, carried8) == 40 && offsetof(SuVConeDataFile, interval) == 160);
static_assert(offsetof(SuVConeDataFile, logPeriod) == 280 && offsetof(SuVConeDataFile, monthMass) == 600);
static_assert(offsetof(SuVConeDataFile, value786) == 632 && offsetof(SuVConeDataFile, prevCalcPeriod) == 672);

namespace suvcone {

// The run's DP state and statistics as the data block, and back (the DP
// state's bytes the block has no place for are left as they are).
SuVConeDataFile ComposeData(const Aga3DpState& dp, const SuAga3Data& d, const float lastDaily[5]);
void TakeData(const SuVConeDataFile& f, Aga3DpState& dp, SuAga3Data& d, float lastDaily[5]);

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
    uint32_t CalcFlowRate(Aga3CalcBlock& block) override;
    void ApplyUnitSettings() override;
    // Arrays 6, 7, 9 and 10 are the cone's maps; their fields include the
    // selectable-units run's blocks (SuVConeFieldBlock).
    TubeRegMap GetRegisterMap(uint8_t array) override;
    uint8_t* FieldAddress(uint8_t block, uint16_t offset) override;
    // With automatic Fb (6.9) a changed setting recomputes 7.76 (event 60).
    void OnCalcSettingChanged() override;
    // The DP input's calibration events.
    int LogInputChanges(const void* data) override;
    // A closed day's record: its class fields are kept for 7.35-7.42.
    void FillDailyRecord(uint8_t* daily, bool placeholder) override;

    // Handlers of the cone's map entries; the entry's offset is the index
    // for the cone's own registers.
    int GetConeByteEntry(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetConeByteEntry(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int GetConeFloatEntry(const TubeRegEntry& e, void* out, const RegAccess& access);
    int SetConeFloatEntry(const TubeRegEntry& e, const void* in, const RegAccess& access);
    // 7.26 and 7.27: the instantaneous mass rate (unit record 15) and
    // energy rate (unit record 30) from the volume rate.
    int GetMassRateEntry(const TubeRegEntry& e, void* out, const RegAccess& access);
    int GetEnergyRateEntry(const TubeRegEntry& e, void* out, const RegAccess& access);
    // 7.35 to 7.42: a kept field of the last daily record (the entry's
    // offset is the record's byte).
    int GetLastDayEntry(const TubeRegEntry& e, void* out, const RegAccess& access);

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

protected:
    uint16_t CurrentValuesSize() const override { return static_cast<uint16_t>(kSuVConeCurrentValuesSize); }
    uint8_t SetupKind(uint8_t method) const override { return method == 2 ? 2 : 4; }

private:
    int GetConeRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetConeRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    void InitConeDefaults();
    // The older data file (header version below 2) through the converter.
    bool ReadOldClassData();
    // SuVCone.CFG of the older layout (header version below 2): only a
    // whole block counts.
    bool ReadOldClassConfig();

    // Set while the orifice run's part of a setup download is applied.
    bool m_orificeDownload = false;
    float m_lastDaily[5]{};      // bytes 104-123 of the last daily record
    VConeConfig m_table{};       // cone type, count and points (bytes 24-155)
    suvcone::SuVConeCalcUnits m_coneUnits{};
    suvcone::SuVConeCalcOutputs m_lastOut{};
};

CqxBaseApp* CreateSuVConeApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
