// A meter run's gas factor tables (register arrays 70-79): a component
// property table (".gft") and a configuration (".cft") from the gas-factor
// folder, the object's own settings in "GasFactor.cfg", and the GPA 2172
// sums over them that give the run a heating value, a relative density and
// Z at base conditions.
//
// "GasFactor.cfg": FileHeader3 of the run, then the 3504-byte block whose
// offsets (block offset = file offset - 3) are the kG* constants below.
// Table and configuration files are read only; docs/gas-factors.md has
// their layouts.
#pragma once

#include <cstdint>
#include <string>

#include "flowcalc/gasProps/Aga10.h"
#include "flowcalc/gasProps/CAGA8.h"
#include "tubeApp/tubeApp/TubeCompanions.h"

namespace gasfactors {

inline constexpr int kColumns = 29;
inline constexpr uint32_t kNameSize = 65;
inline constexpr uint32_t kBlockSize = 3504;
inline constexpr uint32_t kFileSize = 3 + kBlockSize;
inline constexpr uint32_t kTableSize = 832;
inline constexpr uint32_t kTableMinSize = 826;
inline constexpr uint32_t kCftSize = 2366;
inline constexpr uint32_t kCftMinSize = 2365;
inline constexpr uint8_t kFileType = 41;
inline constexpr uint8_t kUnused = 255;
inline constexpr const char* kDefaultConfiguration = "gpa-2172-96-aga8-2145-09-r1";
inline constexpr const char* kFolder = "\\GasFactors";
inline constexpr const char* kConfigFile = "GasFactor.cfg";

// Offsets in the configuration block.
enum : uint32_t {
    kGTableName = 0,
    kGConfigName = 65,
    kGHvVolumeText = 130,
    kGHvMassText = 195,
    kGLiquidText = 260,
    kGMethod = 325,
    kGBasePressure = 328,
    kGBaseTemperature = 332,
    kGAirMolarMass = 336,
    kGAirZ = 340,
    kGNames = 344,
    kGCodes = 2406,
    kGRowA = 2436,
    kGRowB = 2552,
    kGRowC = 2668,
    kGRowD = 2784,
    kGRowE = 2900,
    kGSetting2 = 3018,
    kGBasis = 3019,
    kGWaterBasis = 3020,
    kGTablePressure = 3024,
    kGTableTemperature = 3028,
    kGTablePressureUnit = 3032,
    kGTableTemperatureUnit = 3033,
    kGStatus1 = 3034,   // status bytes 1 to 4
    kGWaterSaturation = 3040,
    kGSetting1 = 3044,
    kGCfgBlock1 = 3045,  // 28 + 1 + 28 + 1 bytes of the .cft, kept
    kGRefs = 3103,       // 3 x 29 register references
    kGUnitsToApp = 3451,
    kGUnitPressure = 3452,  // five unit selections
    kGUnitTemperature = 3453,
    kGUnitLiquid = 3454,
    kGUnitHvVolume = 3455,
    kGUnitHvMass = 3456,
    kGSetting5 = 3457,
    kGWaterPressure = 3460,
    kGWaterTemperature = 3464,
    kGNoResult = 3468,
    kGExclude = 3469,
    kGMolarMode = 3498,
    kGHvMode = 3499,
    kGEnabled = 3500,
    kGSoundEnabled = 3501,
};
static_assert(kGSoundEnabled + 3 == kBlockSize);

// Offsets in a table file.
enum : uint32_t {
    kTCodes = 3,
    kTRowA = 32,
    kTRowB = 148,
    kTRowC = 264,
    kTRowD = 380,
    kTRowE = 496,
    kTPressure = 612,
    kTTemperature = 616,
    kTTexts = 620,  // heating value (volume), (mass), liquid content
    kTTemperatureUnit = 815,
    kTPressureUnit = 816,
    kTAirMolarMass = 817,
    kTAirZ = 821,
    kTStatus4 = 825,
    kTUnitPressure = 826,  // pressure, temperature selections
    kTRowBUnit = 828,
    kTUnitHvVolume = 829,
    kTUnitHvMass = 830,
    kTUnitLiquid = 831,
};

// Offsets in a configuration file.
enum : uint32_t {
    kCSettings = 3,  // setting 2, basis, method, water basis, setting 1
    kCNames = 8,
    kCTableName = 1893,
    kCBlocks = 1958,  // 58 bytes as kGCfgBlock1
    kCRefs = 2016,
    kCStatus2 = 2364,
    kCSetting5 = 2365,
};

// Result registers 78.9 to 78.19.
enum GasFactorResult : int {
    kResLiquid, kResMethaneNumber, kResRealRd, kResBaseDensity, kResZ, kResDeliveredHv, kResRealHv,
    kResWobbe, kResDeliveredWobbe, kResIdealHv, kResSpeedOfSound, kResCount
};

// True for a plain file name: not empty, NUL-terminated within 65 bytes,
// without a separator, a drive colon or "..".
bool IsPlainFileName(const char* name, uint32_t capacity = kNameSize);

}  // namespace gasfactors

class CGasFactors : public TubeGasFactors {
public:
    explicit CGasFactors(CtubeApp* owner);
    ~CGasFactors() override;

    // ---- The run's companion interface ----
    bool IsEnabled() override { return Byte(gasfactors::kGEnabled) != 0; }
    int RegisterType(uint8_t sub) override;
    int RegisterSize(uint8_t sub) override;
    int RegisterGet(uint8_t sub, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t sub, uint16_t index, const void* in, const RegAccess& access) override;
    void SaveToCold() override;
    uint8_t StateByte() override { return Byte(gasfactors::kGStatus1); }
    uint8_t EnableByte() override { return Byte(gasfactors::kGEnabled); }
    uint8_t StatusByte() override { return Byte(gasfactors::kGStatus1 + 1); }
    void ConfigurationName(char* out65) override;

    // ---- Files ----
    bool ReadConfig();
    bool WriteConfig();
    bool LoadConfiguration(const char* name);
    bool LoadTable(const char* name);
    // The gas-factor folder and a file in it ("" for a name that is not a
    // plain file name).
    std::string ResolveFolder() const;
    std::string ResolvePath(const char* name, const char* ext) const;

    // ---- Units ----
    void DetectUnits();
    void CopyUnitCodesToApp();
    void PushUnitsToApp();
    bool SetPressureUnit(uint8_t code);
    bool SetTemperatureUnit(uint8_t code);
    bool SetLiquidUnit(uint8_t code);
    bool SetHvUnit(int which, uint8_t code);

    // ---- Calculation ----
    // analysis: mole percent in the run's order; count 0 means 21.
    // Pressures and temperatures in the run's units. 0 when the results
    // may be taken.
    int CalcGasFactors(const float* analysis, int count, float refP, float refT, float basePressure,
                       float baseTemperature, float zAir);
    int Calculate();
    float CalcMethaneNumber(const double* x, const uint8_t* codes) const;
    void CalcAga8Z(float tempF, float pressPsia, Aga8Composition& dry, Aga8Composition& wet, double* zDry,
                   double* zWet) const;
    // Tb, Tf and Pb, Pf in the run's units; the run's speed unit.
    double CalcSpeedOfSound(const GasAnalysis& analysis, double Tb, double Pb, double Tf, double Pf);
    // A speed of sound in m/s in the unit the run reports it in (ft/s for the
    // runs of fixed units, the velocity unit of a selectable-units run).
    double InRunVelocityUnit(double metresPerSecond) const;

    // What a meter run takes once per calculation: with the tables enabled,
    // recalculates when the analysis, the base conditions or a register
    // changed, and when the result is 0 replaces *relDensity and (modes
    // 1-3) *heatingValue. False when nothing was taken.
    bool ApplyToRun(const GasAnalysis& analysis, float basePressure, float baseTemperature, float zAir,
                    float* relDensity, double* heatingValue);
    // The run's gas-factor value (78.19): the speed of sound when enabled,
    // else 0. Temperatures deg F and pressures psia when the run has no
    // unit set, else in its units.
    double RunSpeedOfSound(const GasAnalysis& analysis, double Tb, double Pb, double Tf, double Pf);

    bool RecalcNeeded() const { return m_recalc != 0; }
    int LastResult() const { return m_lastResult; }
    float Result(int which) const { return m_results[which]; }
    uint8_t HvMode() const { return Byte(gasfactors::kGHvMode); }
    bool SpeedOfSoundEnabled() const { return Byte(gasfactors::kGSoundEnabled) != 0; }
    const uint8_t* Block() const { return m_block; }

private:
    template <typename T>
    T Get(uint32_t off) const;
    template <typename T>
    void Put(uint32_t off, T v);
    uint8_t Byte(uint32_t off) const { return m_block[off]; }
    float Row(uint32_t row, int col) const { return Get<float>(row + 4u * static_cast<uint32_t>(col)); }
    void SetDefaults();
    void SetName(uint32_t off, const char* text);
    int FileCount(const char* ext) const;
    bool FileName(const char* ext, int n, char* out65) const;
    uint8_t AppUnit(uint16_t rec, uint8_t fallback, uint16_t* mods = nullptr) const;
    double AppToPsia(double v) const;
    double AppToDegF(double v) const;
    float ConvertLiquid(uint8_t from, uint8_t to, float v) const;
    int RegisterSetText(uint16_t index, const void* in, const RegAccess& access);
    int RegisterSetByte(uint16_t index, uint8_t v);
    int RegisterSetFloat(uint16_t index, float v);

    CtubeApp* m_owner;
    Aga10Calculator m_aga10;
    uint8_t m_block[gasfactors::kBlockSize]{};
    double m_x[gasfactors::kColumns]{};
    float m_colLiquid[gasfactors::kColumns]{};
    float m_colRd[gasfactors::kColumns]{};
    float m_colHv[gasfactors::kColumns]{};
    float m_results[gasfactors::kResCount]{};
    double m_waterPercent = 0, m_wetIdealHv = 0, m_wetRealRd = 0, m_wetDensity = 0, m_wetZ = 0, m_wetLiquid = 0;
    float m_refPressure = 0, m_refTemperature = 0;
    double m_waterRd = 0.6220215796288304;
    double m_waterC = 0.0623;
    float m_lastInputs[24]{};
    uint8_t m_recalc = 1;
    int m_lastResult = 0;
};
