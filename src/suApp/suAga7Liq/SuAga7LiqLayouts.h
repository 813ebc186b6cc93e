// Stored blocks of the liquid meter run beside LiquidConfig and
// LiquidCalcState (flowcalc/liquid/LiquidRecords.h): the data block of the .VOL
// file, its two average blocks and running total, and the byte offsets of
// the configuration and state fields the correction library leaves unnamed.
//
// Little-endian and packed; the offsets hosts and files rely on are
// asserted below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "flowcalc/liquid/LiquidRecords.h"
#include "qxCommon/ByteHelpers.h"

constexpr uint8_t kSuAga7LiqAppType = 107;
constexpr uint16_t kSuAga7LiqAppVersion = 22;
constexpr const char* kSuAga7LiqClassName = "SULIQ";
constexpr uint8_t kSuAga7LiqCalcMethod = 6;

// File versions.
constexpr uint16_t kLiqCfgFileVersion = 5;
constexpr uint16_t kLiqCfgBlockVersion = 5;
constexpr uint16_t kLiqDatBlockVersion = 3;
constexpr uint16_t kLiqVolBlockVersion = 6;

// Record sizes (approval mode in brackets).
constexpr uint16_t kLiqLogPeriodSize = 330;
constexpr uint16_t kLiqDailySize = 393;
constexpr uint16_t kLiqApprovalLogPeriodSize = 347;
constexpr uint16_t kLiqApprovalDailySize = 410;

constexpr int kLiqComponents = 25;
constexpr int kLiqAverageItems = 16;

#pragma pack(push, 1)

// Mass, IV, ISV, GSV, NSV and S&W volume, the order of every group of totals.
struct LiqSix {
    double mass, iv, isv, gsv, nsv, sw;
};
static_assert(sizeof(LiqSix) == 48);

struct LiquidData {
    float periodFactor[2];       // 0
    uint8_t massMode;            // 8
    uint8_t reserved9[7];
    double lastIndicated;        // 16 internal unit
    double lastPeriodVolume;     // 24 GSV handed to the base
    double lastIndicatedShown;   // 32 display unit
    double lastMass;             // 40
    uint8_t reserved48[4];
    float baseDensityOut;        // 52
    float flowingDensityOut;     // 56
    uint8_t reserved60[4];
    float unitFactorF[13];       // 64
    uint8_t reserved116[4];
    double lastIv, lastIsv, lastGsv, lastNsv, lastSw;  // 120
    double lastCsw;              // 160
    double rateIv, rateIsv, rateGsv, rateNsv, rateSw;  // 168 per second
    double unitFactorD[30];      // 208
    double dayTotalLatch;        // 448
    double prevDayMassSum;       // 456
    double dayAverage464;        // 464
    double dayBaseDensity;       // 472
    double dayFlowingDensity;    // 480
    double dayAverage488;        // 488
    double rateCsw;              // 496
    LiqSix result;               // 504
    LiqSix closedLog;            // 552
    LiqSix accumulated;          // 600
    LiqSix day;                  // 648
    LiqSix prevDay;              // 696
    uint8_t reserved744[128];
    double unitFactorE[5];       // 872
    double vpTestRd;             // 912
    double vpTestTemperature;    // 920
    double vpTestTrigger;        // 928
    double vpTestResult;         // 936
    uint32_t vpTestStatus;       // 944
    uint8_t reserved948[4];
    double lastNet2;             // 952
    double rateNet2;             // 960
    double net2Closed, net2Accumulated, net2Day, net2PrevDay;  // 968
    double inputFactor[6];       // 1000
    double lastGvCopy;           // 1048
    double rateGv;               // 1056
    double lastGv;               // 1064
    double gvClosed, gvAccumulated, gvDay, gvPrevDay;  // 1072
    double month[10];            // 1104 IV, GV, ISV, GSV, NSV, S&W, -, net 2, avg t, avg P
    double prevMonth[10];        // 1184
    uint32_t monthPeriods;       // 1264
    uint8_t reserved1268[4];
    double monthSumT, monthSumP; // 1272
};
static_assert(sizeof(LiquidData) == 1288);
static_assert(offsetof(LiquidData, lastIv) == 120);
static_assert(offsetof(LiquidData, rateIv) == 168);
static_assert(offsetof(LiquidData, dayTotalLatch) == 448);
static_assert(offsetof(LiquidData, result) == 504);
static_assert(offsetof(LiquidData, accumulated) == 600);
static_assert(offsetof(LiquidData, prevDay) == 696);
static_assert(offsetof(LiquidData, vpTestRd) == 912);
static_assert(offsetof(LiquidData, vpTestStatus) == 944);
static_assert(offsetof(LiquidData, lastNet2) == 952);
static_assert(offsetof(LiquidData, inputFactor) == 1000);
static_assert(offsetof(LiquidData, lastGv) == 1064);
static_assert(offsetof(LiquidData, month) == 1104);
static_assert(offsetof(LiquidData, prevMonth) == 1184);
static_assert(offsetof(LiquidData, monthPeriods) == 1264);
static_assert(offsetof(LiquidData, monthSumP) == 1280);

// One weighted average: the value (set when the block is read out), the
// weighted sum and the total weight.
struct LiqAverage {
    double value, weightedSum, weight;
};
static_assert(sizeof(LiqAverage) == 24);

constexpr uint32_t kLiqAverageMagic = 40257;

struct LiqAverageBlock {
    uint32_t magic = kLiqAverageMagic;
    uint32_t version[2] = {1, 1};
    uint32_t dataSize = kLiqAverageItems * sizeof(LiqAverage);
    uint32_t itemSize = sizeof(LiqAverage);
    LiqAverage item[kLiqAverageItems] = {};
};
static_assert(sizeof(LiqAverageBlock) == 20 + 384);

// Current, latched at the log period, latched at the day, spare.
struct LiquidAccumulator {
    double value[4];
};
static_assert(sizeof(LiquidAccumulator) == 32);

#pragma pack(pop)

// Items of the average blocks.
enum LiqAverageItem : int {
    kAvgAtmospheric, kAvgPressure, kAvgTemperature, kAvgBaseDensity, kAvgFlowingDensity, kAvgItem5,
    kAvgCtl, kAvgCpl, kAvgCsw, kAvgDensityInput, kAvgDensityInputPressure, kAvgDensityInputTemperature,
    kAvgMeterFactor, kAvgCsw2, kAvgAux, kAvgAuxTime,
};

// Sizes of the three class files.
constexpr uint32_t kLiqCfgFileSize = 3 + 4 + 312 + 7 + sizeof(LiquidConfig);
constexpr uint32_t kLiqDatFileSize = 3 + 4 + 296 + 7 + sizeof(LiquidCalcState);
constexpr uint32_t kLiqVolFileSize = 7 + sizeof(LiquidData) + 2 * sizeof(LiqAverageBlock) + 4 + sizeof(LiquidAccumulator);
static_assert(kLiqCfgFileSize == 1254);
static_assert(kLiqVolFileSize == 2139);

// LiquidConfig fields without a name in the shared record.
namespace liqcfg {
constexpr uint16_t kSetting274 = 274;
constexpr uint16_t kSwPercent = 275;       // f32
constexpr uint16_t kSetting279 = 279;
constexpr uint16_t kSetting280 = 280;      // u32
constexpr uint16_t kSetting305 = 305;      // f32
constexpr uint16_t kSetting333 = 333;
constexpr uint16_t kNegativePressure = 575;
constexpr uint16_t kLatchFirst = 558;
constexpr uint16_t kLatchLast = 582;
constexpr uint16_t kComponentPercentsRecorded = 699;
constexpr uint16_t kComponentVolumeSource = 700;
constexpr uint16_t kComponentVolumesRecorded = 701;
constexpr uint16_t kComponentSetting702 = 702;
constexpr uint16_t kComponentPercent = 703;  // 25 x f32
constexpr uint16_t kComponentSelected = 803;  // 25 x u8
constexpr uint16_t kApprovalLimits = 828;   // 20 x f32
constexpr uint16_t kSw2Enabled = 908;
constexpr uint16_t kSw2Source = 909;
constexpr uint16_t kSw2Register = 910;
constexpr uint16_t kSw2Percent = 916;       // f32
constexpr uint16_t kAuxInputEnabled = 920;
constexpr uint16_t kAuxInputRegister = 921;
constexpr uint16_t kAuxAverageTime = 925;
}  // namespace liqcfg

// LiquidCalcState fields without a name in the shared record.
namespace liqstate {
constexpr uint16_t kIntervalPart = 104;      // six 24-byte parts
constexpr uint16_t kStatsLog = 248;          // 80-byte blocks: log, prev log, day, prev day
constexpr uint16_t kStatsBlock = 80;
constexpr uint16_t kSums = 600;              // ten 64-byte blocks
constexpr uint16_t kSumsBlock = 64;
constexpr int kSumsLog = 6, kSumsPrevLog = 7, kSumsDay = 8, kSumsPrevDay = 9;
constexpr int kStatsLogIdx = 0, kStatsPrevLogIdx = 1, kStatsDayIdx = 2, kStatsPrevDayIdx = 3;
constexpr uint16_t kComponentChanged = 1888;
constexpr uint16_t kComponentApply = 1889;
constexpr uint16_t kComponentInUse = 1892;   // 25 x f32
constexpr uint16_t kComponentLogVolume = 1992;
constexpr uint16_t kComponentDayVolume = 2092;
constexpr uint16_t kComponentPrevDayVolume = 2192;
constexpr uint16_t kComponentPercentSum = 2292;
constexpr uint16_t kComponentDaySelected = 2296;  // 25 x u8
constexpr uint16_t kComponentSelectCopy = 2321;
constexpr uint16_t kComponentDayPercentSum = 2348;  // 25 x f32
constexpr uint16_t kDayLogPeriods = 2448;           // u32
constexpr uint16_t kBaseDensityOut = 2456;
constexpr uint16_t kFlowingDensityOut = 2464;
constexpr uint16_t kCsw2 = 2480;
constexpr uint16_t kAuxValue = 2488;  // f32
}  // namespace liqstate

// The eight sums of a sum block.
enum LiqSum : int { kSumIv, kSumIsv, kSumGsv, kSumNsv, kSumSw, kSumCsw, kSumNet2, kSumGv };

template <typename T>
T LiqLoad(const void* block, size_t offset)
{
    return LoadLe<T>(block, offset);
}
template <typename T>
void LiqStore(void* block, size_t offset, T v)
{
    StoreLe(block, offset, v);
}

// Density range of a commodity in kg/m3 {low, high}.
struct LiqDensityRange {
    float low, high;
};
LiqDensityRange CommodityDensityRange(uint8_t commodity);

// Commodities the correction library knows (0-8).
constexpr uint8_t kLiqLastCommodity = 8;

// A day's average component percentage: the day sum over the log periods
// counted; 0 when none was (after a reset).
float DayAveragePercent(float daySum, uint32_t logPeriods);

// The input-density unit code a DensityUnit setting names (0 kg/m3, 1 -> 5,
// 99 -> 1, 100 relative density 11, 101 degrees API 10, other codes up to
// 11 as given); -1 when refused.
int DensityUnitCodeOf(uint32_t setting);
