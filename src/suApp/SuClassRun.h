// Pieces the selectable-units runs built on the orifice run (nozzle, wedge,
// cone) share: their two-block class files, the reference values each
// period stores beside its results, the part number text and the setup
// download handed by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/qxRegister.h"
#include "flowcalc/aga3/SuAga3FlowRate.h"
#include "suApp/suAga3/SuAga3Layouts.h"
#include "tubeApp/aga3/Aga3Layouts.h"

class CtubeApp;
class cSuBaseApp;

namespace suclassrun {

// A class file of at most capacity bytes into the two blocks: true only for
// a file of type that carries both blocks whole (no older layout).
bool ReadClassFile(const std::string& path, uint8_t type, size_t capacity, suaga3::ClassFileBlocks blocks);
bool WriteClassFile(const std::string& path, uint8_t type, uint16_t version, uint16_t blockVersion,
                    const void* first, uint32_t firstSize, const void* second, uint32_t secondSize);

// The period's reference conditions into the stored results.
void StoreReferences(SuAga3Results& res, uint8_t heatingBasis, const suaga3::SuAga3CalcSettings& base);

// "nnnnnnn-rrr" into out65; its length (0 without a buffer).
int FormatPartNumber(char* out65, int number, int revision);

// The setup download the own protocol hands by address (only from inside
// the process): true, and d filled, when it names bytes.
bool TakeDownloadRequest(const void* in, const RegAccess& access, QxDownloadRequest& d);

// The three class files of a run on the orifice run: each the orifice
// run's block and the run's own behind it.
struct ClassFiles {
    uint8_t type;
    uint16_t configVersion, dataVersion, blockVersion;
    uint32_t configSize, dataSize, volumeSize;  // whole files
};
// The orifice run's blocks of the data and volume files (calc: an
// Aga3CalcBlock's bytes).
struct OrificeData {
    Aga3DpState* dp;
    SuAga3Data* data;
    void* calc;
};
bool WriteConfigFile(const std::string& path, const ClassFiles& f, const Aga3Config& base, const void* own,
                     uint32_t ownSize);
bool WriteDataFiles(const std::string& dataPath, const std::string& volumePath, const ClassFiles& f,
                    const OrificeData& base, const void* results, uint32_t resultsSize);
// Both blocks, or nothing changed: true only when the file (each file)
// carries them whole.
bool ReadConfigFile(const std::string& path, const ClassFiles& f, Aga3Config& base, void* own, uint32_t ownSize);
bool ReadDataFiles(const std::string& dataPath, const std::string& volumePath, const ClassFiles& f,
                   const OrificeData& base, void* results, uint32_t resultsSize);

// The instantaneous energy rate in the unit of record 30: the volume rate
// (record 19) times the heating value per volume (record 9), or on the mass
// basis (1) the mass rate (the volume rate times the base density, record
// 15) times the heating value per mass (record 10). 0 without record 30.
float EnergyRate(cSuBaseApp& run, uint8_t heatingBasis, float volumeRate, float baseDensity, float heatingValue);

// What a run gives of its structure descriptor (register 80); the log
// descriptor, the unit-set head and the unit records are common.
struct DescriptorParts {
    uint32_t word19Bits;          // set in the u32 at 19 after bits 28-30 are cleared
    uint8_t recordKinds[2];       // bytes 3 and 5
    uint16_t currentValuesSize;   // u16 at 81
    uint16_t setupSize;           // u16 at 83
    const uint8_t* tail119;       // 20 bytes at 119
    uint8_t byte117;              // 0 keeps the log descriptor's
    uint16_t descriptorByte;      // u16 at 177
    uint16_t descriptorWord;      // u16 at 185
};
// Size of the descriptor.
constexpr uint32_t kDescriptorSize = 829;
// The descriptor into out; its length, 0 when capacity cannot hold it.
int BuildStructureDescriptor(CtubeApp& run, const DescriptorParts& parts, uint8_t* out, uint32_t capacity);

// The 4 bytes at offset of a past record into out: a daily record index
// days back, a log-period record index + 1 periods back (the open period
// not counted). The answer's size, 0 when the log holds no such record or
// its records are shorter than minSize.
int ReadPastRecordField(CtubeApp& run, bool daily, uint16_t index, uint16_t offset, uint16_t minSize, void* out,
                        const RegAccess& access);

// A transmitter or I/O app gives values in the run's units already; any
// other register is plain.
bool IsPlainRegister(const Register& ref);

// What the static-pressure and temperature inputs of a second need of the
// unit records.
struct InputUnits {
    double spInToSp;        // a plain register's value (record 55) to record 2
    double baroToStatic;    // record 4 to record 2 (the gauge addition)
    suaga3::Linear tInToT;  // a plain register's value (record 57) to record 5
    const float* tRange;    // {low, high} of a transmitter's temperature (record 5)
};
// The inputs of a second into the run's state. A value from a plain
// register (not a transmitter or I/O app) is converted to the run's unit
// before its limits apply.
void ReadStaticPressureInput(CtubeApp& run, bool useLive, const InputUnits& u);
void ReadTemperatureInput(CtubeApp& run, bool useLive, const InputUnits& u);
// Fallbacks (enable bits 5 and 6 of the fallback option byte): a failed
// input, a run on hold or a value outside [low, high] takes the fixed
// value and sets the input's flag (bits 6, 7 of the input-fault byte).
void ApplySpFallback(CtubeApp& run, float low, float high);
void ApplyTemperatureFallback(CtubeApp& run, float low, float high);

}  // namespace suclassrun
