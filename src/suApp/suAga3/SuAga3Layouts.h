// Stored blocks of the selectable-units orifice run beside the orifice
// run's own (Aga3Layouts.h, Aga3CalcBlock.h), and the reader of its three
// class files:
//   SUAGA3.CFG  {20, 5, 0} u32 32  Aga3Config   {20, 5, 0, u32 60}  SuAga3Settings   = 106 bytes
//   SUAGA3.DAT  {20, 6, 0} u32 128 Aga3DpState  {20, 3, 0, u32 600} SuAga3Data       = 742 bytes
//   SUAGA3.VOL  {20, 6, 0} u32 888 Aga3CalcBlock {20, 3, 0, u32 464} SuAga3Results   = 1366 bytes
// Little-endian, packed; doubles in 8-byte slots.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "qxBaseApp/FileHeaders.h"

constexpr uint8_t kSuAga3AppType = 20;
constexpr uint16_t kSuAga3AppVersion = 6;
constexpr const char* kSuAga3ClassName = "SUAGA3";
constexpr uint16_t kSuAga3CfgVersion = 5;
constexpr uint16_t kSuAga3DataVersion = 6;
constexpr uint16_t kSuAga3BlockVersion = 3;     // of the DAT and VOL blocks
constexpr uint16_t kSuAga3OldestVersion = 3;    // older files are the converters'
constexpr uint16_t kSuAga3LogPeriodSize = 60;
constexpr uint16_t kSuAga3DailySize = 124;
// The class's fields of its records end here (runs on this one may keep
// records without the last 4 bytes).
constexpr uint16_t kSuAga3LogPeriodFieldsEnd = 56;
constexpr uint16_t kSuAga3DailyFieldsEnd = 120;

#pragma pack(push, 1)

struct SuAga3Settings {
    float fixedReynolds;      // 0  32.10 (0: iterate)
    float spHigh, spLow;      // 4  32.12, 32.13
    float tHigh, tLow;        // 12 32.14, 32.15
    float dpHigh, dpLow;      // 20 32.16, 32.17
    uint8_t heatingBasis;     // 28 31.0: 0 volume, 1 mass
    uint8_t tapType;          // 29 31.1
    uint8_t reserved30[2];    // 30
    float pipeRefTemp;        // 32 32.4 (record 37)
    float plateRefTemp;       // 36 32.3 (record 36)
    uint8_t descriptorByte;   // 40 reported in the structure descriptor
    uint8_t reserved41;
    uint16_t descriptorWord;  // 42 reported in the structure descriptor
    uint8_t reserved44[16];
};
static_assert(sizeof(SuAga3Settings) == 60);
static_assert(offsetof(SuAga3Settings, pipeRefTemp) == 32 && offsetof(SuAga3Settings, descriptorWord) == 42);

// {sum, barometric-pressure sum, count}
struct SuAga3Triple {
    double sum;
    double baroSum;
    uint32_t count;
    uint8_t pad[4];
};
static_assert(sizeof(SuAga3Triple) == 24);

struct SuAga3Accum {
    double mass;              // record-12 unit
    double baroSum;
    double baseDensitySeconds;     // base density x flow seconds
    double flowingDensitySeconds;  // flowing density x flow seconds
    uint32_t count;           // seconds
    uint8_t pad36[4];
    double flowSeconds;
    double spare[4];
};
static_assert(sizeof(SuAga3Accum) == 80);

struct SuAga3Data {
    uint8_t inputFlags[6];    // 0  DP local analog, .., DP transmitter channel, SP ...
    uint8_t pad6[2];
    double carried8;          // 8
    double yesterdayEnergy;   // 16 32.22 (record 27)
    double yesterdayMass;     // 24 32.23 (record 12)
    double periodTotal[2];    // 32 32.7, 32.8
    double todayMass;         // 48 32.5 (record 13)
    double yesterdayMassTotal;// 56 32.6
    double carried64[5];      // 64
    SuAga3Triple interval, prevInterval, minute, prevMinute, calcPeriod, prevCalcPeriod;  // 104
    SuAga3Accum logPeriod, prevLogPeriod, day, prevDay;  // 248
    double monthMass[2];      // 568 32.24, 32.25 (record 60)
    double prevMonthMass[2];  // 584 32.26, 32.27
};
static_assert(sizeof(SuAga3Data) == 600);
static_assert(offsetof(SuAga3Data, interval) == 104 && offsetof(SuAga3Data, logPeriod) == 248);
static_assert(offsetof(SuAga3Data, monthMass) == 568);

constexpr int kSuAga3FactorCount = 39;

struct SuAga3Results {
    uint8_t flag;             // 0
    uint8_t heatingBasis;     // 1 31.2
    uint8_t pad2[2];
    float pipeRefTemp, plateRefTemp, baseTemp, basePress;  // 4 of the last calculation
    float flowingDensity;     // 20 32.19
    float reynolds;           // 24 32.18
    uint8_t pad28[4];
    double periodMass;        // 32 32.20 (record 11)
    uint8_t carried40[16];    // 40
    double factors[kSuAga3FactorCount];  // 56 ApplyUnitSettings, in the order it computes them (SuAga3Factor)
    uint8_t reserved368[96];
};
static_assert(sizeof(SuAga3Results) == 464);
static_assert(offsetof(SuAga3Results, factors) == 56 && offsetof(SuAga3Results, reserved368) == 368);

#pragma pack(pop)

namespace suaga3 {

// A double of a block (perhaps read back from a file) as the f32 of a
// record or register: 0 when it is no number or beyond the f32 range.
inline float RecordFloat(double v)
{
    return std::isfinite(v) && std::fabs(v) <= FLT_MAX ? static_cast<float>(v) : 0.0f;
}

// The two blocks of a class file as read.
struct ClassFileBlocks {
    void* first;
    uint32_t firstSize;
    void* second;
    uint32_t secondSize;
};

enum class FileReadResult {
    Taken,        // both blocks filled from the file
    OldLayout,    // a header version below the oldest: the converters' file
    Refused,      // another type, short, or a length not the block's: nothing changed
};

// Reads {header, u32 length, first block, 7-byte block header, second
// block} from the bytes of a whole file. Each length comes from the file
// and at most the block's size is taken (a longer block is skipped); a
// block shorter than its struct is refused. The blocks change only when
// the result is Taken. version receives the header's version.
FileReadResult ReadClassFileBytes(const uint8_t* data, size_t size, uint8_t type, ClassFileBlocks blocks,
                                  uint16_t* version = nullptr);
// The bytes of such a file; its size.
size_t BuildClassFileBytes(uint8_t* out, size_t capacity, uint8_t type, uint16_t version, const void* first,
                           uint32_t firstSize, uint16_t blockVersion, const void* second, uint32_t secondSize);

}  // namespace suaga3
