// Stored blocks of the turbine meter run: the configuration (AGA7.CFG), the
// pulse state (AGA7.DAT) and the calc block (AGA7.VOL), the older state and
// calc blocks that AGA7.DAT files of versions 3 and below hold, and the
// feature flags that gate the table and curve registers.
//
// Little-endian, packed, fixed-width fields only; the offsets hosts reach
// through registers are asserted below.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

static_assert(std::endian::native == std::endian::little, "meter-run files are little-endian");

#pragma pack(push, 1)

// One K-factor table point: pulse frequency (pulses per second), K-factor.
struct KFactorPoint {
    float frequency;
    float kFactor;
};
static_assert(sizeof(KFactorPoint) == 8);

constexpr int kKFactorPoints = 12;

// One meter-factor curve point: flow rate, meter factor.
struct MeterFactorPoint {
    float rate;
    float factor;
};
static_assert(sizeof(MeterFactorPoint) == 8);

constexpr int kMeterFactorPoints = 12;

// The meter-factor curve as the curve lookup takes it (112 bytes at 188).
struct MeterFactorCurve {
    float rateScale;          // 188 register 31.6: 0 is taken as 1.0
    float secondValue;        // 192 1.0 at every start
    uint8_t option;           // 196 register 30.7
    uint8_t mode;             // 197 register 30.8: 0 none, 1 nearest, 2 linear
    uint8_t points;           // 198 register 30.9: 1..12
    uint8_t rateUnit;         // 199 register 30.10
    uint8_t rateTimeBase;     // 200 register 30.13: 0 per hour, 1 per day, 2 per second
    uint8_t reserved201[3];   // 201
    MeterFactorPoint point[kMeterFactorPoints];  // 204 registers 31.8-31.31
};
static_assert(sizeof(MeterFactorCurve) == 112);

// ---- Configuration (312 bytes, AGA7.CFG) -------------------------------------------------------------

struct Aga7Config {
    Register pulseInput;         // 0   register 4.3
    uint8_t reserved4[4];        // 4
    float lowVolumeLimit;        // 8   register 7.2, per rate period, uncorrected
    float highVolumeLimit;       // 12  register 7.1
    float kFactor;               // 16  register 7.3
    uint16_t ratePeriod;         // 20  register 7.4, seconds of one integration period
    uint8_t reserved22[2];       // 22
    float pulseCutoff;           // 24  register 7.68
    uint8_t reserved28[8];       // 28
    Register rateInput;          // 36  register 4.10
    uint8_t reserved40[12];      // 40
    float accumulatorCutoff;     // 52  register 7.69
    uint8_t accumulatorUnit;     // 56  register 6.8
    uint8_t reserved57[3];       // 57
    Register accumulatorInput;   // 60  register 4.11
    uint8_t reserved64[12];      // 64
    float rateCutoff;            // 76  register 7.70
    uint8_t rateUnit;            // 80  register 6.9
    uint8_t rateTimeBase;        // 81  register 6.10: 0 per hour, 1 per day, 2 per second
    uint8_t reserved82[2];       // 82
    uint8_t tableEnable;         // 84  register 30.4
    uint8_t kInvert;             // 85  register 30.0
    uint8_t tableOption;         // 86  register 30.1
    uint8_t kMode;               // 87  register 30.11: 0 none, 1 nearest, 2 linear
    uint8_t kPoints;             // 88  register 30.2: 0..12
    uint8_t reserved89[3];       // 89
    KFactorPoint kTable[kKFactorPoints];  // 92 registers 32.0-32.11, 33.0-33.11
    MeterFactorCurve curve;      // 188
    uint8_t flowInputType;       // 300 register 6.7: 0, 1 pulses, 2 rate, 3 accumulator
    uint8_t reserved301[3];      // 301
    uint32_t rateBadLimit;       // 304 register 9.5, seconds
    uint32_t accumulatorBadLimit;  // 308 register 9.6, seconds
};
static_assert(sizeof(Aga7Config) == 312);
static_assert(offsetof(Aga7Config, ratePeriod) == 20);
static_assert(offsetof(Aga7Config, rateInput) == 36);
static_assert(offsetof(Aga7Config, accumulatorInput) == 60);
static_assert(offsetof(Aga7Config, rateUnit) == 80);
static_assert(offsetof(Aga7Config, tableEnable) == 84);
static_assert(offsetof(Aga7Config, kTable) == 92);
static_assert(offsetof(Aga7Config, curve) == 188);
static_assert(offsetof(Aga7Config, curve) + offsetof(MeterFactorCurve, point) == 204);
static_assert(offsetof(Aga7Config, flowInputType) == 300);
static_assert(offsetof(Aga7Config, accumulatorBadLimit) == 308);

// ---- Pulse state (296 bytes, AGA7.DAT) ---------------------------------------------------------------

struct Aga7State {
    uint16_t status;             // 0   last closed integration period: bit 0 low, bit 1 high, bit 3 no flow
    uint16_t statusUsed;         // 2   the status integrated (frozen on hold)
    uint8_t reserved4[4];        // 4
    double pulses;               // 8   register 7.73: the flow input read this second
    double rateInput;            // 16  register 46.3
    double accumulatorPrevious;  // 24  register 46.0
    double accumulatorReading;   // 32  register 46.1
    double accumulatorDifference;  // 40 register 46.2
    double inputSum;             // 48  registers 7.0, 46.17: last closed integration period
    double inputSumUsed;         // 56  register 7.47
    uint16_t seconds;            // 64  of the last closed integration period
    uint16_t secondsUsed;        // 66
    Register accumulatorRef;     // 68 the input the primed reading came from
    double volume;               // 72  register 7.35: uncorrected, last closed integration period
    double volumeUsed;           // 80
    float flowMinutes;           // 88  flow time of the running log period, minutes
    float lastFlowMinutes;       // 92  flow time of the last closed log period
    double runningInputSum;      // 96  of the running integration period
    double runningVolume;        // 104
    uint8_t periodComplete;      // 112
    uint8_t accumulatorPrimed;   // 113 the accumulator reading of accumulatorRef is a base to count from
    uint16_t runningSeconds;     // 114
    float yesterdayFlowMinutes;  // 116
    float dayLowCounter;         // 120 register 7.45
    float dayHighCounter;        // 124 register 7.44
    double volumeView;           // 128 registers 46.18, 46.19
    uint8_t editPending;         // 136 register 30.12
    uint8_t reserved137[3];      // 137
    float lookupKFactor;         // 140 register 31.0
    float testFrequency;         // 144 register 31.1
    float tableChangeTime;       // 148 System register 9.0 at the last committed table change
    float lastKFactor;           // 152
    uint8_t workingPoints;       // 156
    uint8_t reserved157[3];      // 157
    KFactorPoint working[kKFactorPoints];  // 160 the table being edited
    uint32_t rateBadCount;       // 256
    int8_t rateCode;             // 260
    uint8_t reserved261[3];      // 261
    double rateLastGood;         // 264
    uint32_t accumulatorBadCount;  // 272
    int8_t accumulatorCode;      // 276
    uint8_t reserved277[3];      // 277
    double accumulatorLastGood;  // 280
    uint8_t inputTypeInEffect;   // 288
    uint8_t reserved289[3];      // 289
    float dayFlowMinutes;        // 292 flow time of the running day
};
static_assert(sizeof(Aga7State) == 296);
static_assert(offsetof(Aga7State, inputSum) == 48);
static_assert(offsetof(Aga7State, volume) == 72);
static_assert(offsetof(Aga7State, runningInputSum) == 96);
static_assert(offsetof(Aga7State, dayLowCounter) == 120);
static_assert(offsetof(Aga7State, editPending) == 136);
static_assert(offsetof(Aga7State, working) == 160);
static_assert(offsetof(Aga7State, rateBadCount) == 256);
static_assert(offsetof(Aga7State, inputTypeInEffect) == 288);
static_assert(offsetof(Aga7State, dayFlowMinutes) == 292);

// The state block of AGA7.DAT versions 0-3 (152 bytes, 38 words; words
// 13 and up are dropped by the conversion).
struct Aga7StateV3 {
    uint16_t status;             // word 0, low half
    uint16_t statusUsed;         // word 0, high half
    float inputSum;              // word 1
    float inputSumUsed;          // word 2
    uint16_t seconds;            // word 3
    uint16_t secondsUsed;
    float volume;                // word 4
    float volumeUsed;            // word 5
    float flowMinutes;           // word 6
    float runningInputSum;       // word 7
    float runningVolume;         // word 8
    uint8_t periodComplete;      // word 9
    uint8_t reserved37;
    uint16_t runningSeconds;
    float yesterdayFlowMinutes;  // word 10
    float dayLowCounter;         // word 11
    float dayHighCounter;        // word 12
    uint8_t dropped[100];        // words 13-37
};
static_assert(sizeof(Aga7StateV3) == 152);

// ---- Calc block (864 bytes, AGA7.VOL) ----------------------------------------------------------------

constexpr int kAga7AnalysisItems = 36;

struct Aga7CalcBlock {
    float s;                     // 0   supercompressibility term Fpv^2 (7.39)
    float Fp;                    // 4   pressure factor (7.40)
    float Ft;                    // 8   temperature factor (7.41)
    float item12;                // 12  1.0 at a cold start
    float flowMultiplier;        // 16  flow-multiplier factor (7.46)
    float relDensity;            // 20  (7.43)
    float nx19Ft;                // 24
    float nx19Fp;                // 28
    double heatingValue;         // 32  (7.42)
    float flowingPressure;       // 40  (7.36)
    float flowingTemperature;    // 44  (7.37)
    double uncorrectedVolume;    // 48  of the calc period, after the meter factor (7.38)
    float avgPressure;           // 56
    float avgTemperature;        // 60
    float gaugePressure;         // 64
    float detail[34];            // 68  the AGA-8 detail record; its last two items the base and flowing density
    uint8_t reserved204[8];      // 204
    float analysis[kAga7AnalysisItems];  // 212 registers 10.0-10.24: the analysis and the 15 items after it
    uint32_t componentCount;     // 356 21
    uint32_t word360;            // 360 kept from older layouts
    float Zb;                    // 364 (7.59)
    float Zf;                    // 368 (7.60)
    uint8_t reserved372[120];    // 372
    float mfRate;                // 492 (31.4)
    float meterFactor;           // 496 (31.5)
    float testRate;              // 500 (31.32)
    float testFactor;            // 504 (31.33)
    uint8_t reserved508[176];    // 508
    float approvalCopy[44];      // 684 the approval analysis settings (10.25 its first item, 10.27 its ninth)
    uint8_t reserved860[4];      // 860
};
static_assert(sizeof(Aga7CalcBlock) == 864);
static_assert(offsetof(Aga7CalcBlock, heatingValue) == 32);
static_assert(offsetof(Aga7CalcBlock, uncorrectedVolume) == 48);
static_assert(offsetof(Aga7CalcBlock, detail) == 68);
static_assert(offsetof(Aga7CalcBlock, analysis) == 212);
static_assert(offsetof(Aga7CalcBlock, componentCount) == 356);
static_assert(offsetof(Aga7CalcBlock, Zb) == 364);
static_assert(offsetof(Aga7CalcBlock, mfRate) == 492);
static_assert(offsetof(Aga7CalcBlock, approvalCopy) == 684);

// The calc block of AGA7.DAT versions 0-2 (356 bytes after the older state
// block).
struct Aga7CalcBlockV2 {
    float head[8];               // 0   words 0-7: the first eight words
    float heatingValue;          // 32  word 8
    float flowingPressure;       // 36  word 9
    float flowingTemperature;    // 40  word 10
    float uncorrectedVolume;     // 44  word 11
    float avg[3];                // 48  words 12-14: average pressure, temperature, gauge pressure
    uint8_t detail[144];         // 60  the AGA-8 detail record's first 144 bytes
    uint8_t analysis[144];       // 204 the analysis area
    uint32_t componentCount;     // 348 word 87
    uint32_t word360;            // 352 word 88
};
static_assert(sizeof(Aga7CalcBlockV2) == 356);

#pragma pack(pop)

// ---- Accumulation blocks (overlays of the base's StatsBlockShort / StatsBlockLong) --------------------

// Interval, minute and calc-period blocks (120 bytes). The interval block
// sums every second at 0 and 16 and counts all its seconds at 76; the
// minute and calc-period blocks sum flowing seconds at 0 and 16, every
// second at 4 and 20, and count flowing seconds at 76.
struct Aga7ShortStats {
    float sumPFlowing;           // 0
    float sumP;                  // 4
    float sqrtSumP[2];           // 8  not used by this class
    float sumTFlowing;           // 16
    float sumT;                  // 20
    float sqrtSumT[2];           // 24 not used by this class
    uint8_t reserved32[8];       // 32
    double correctedVolume;      // 40 minute blocks, set at the end of the minute
    double reserved48;           // 48
    float minP, maxP;            // 56
    float minT, maxT;            // 64
    uint32_t status;             // 72
    uint16_t seconds;            // 76
    uint16_t counter78;          // 78 not filled
    uint16_t pHighCount;         // 80 seconds with 0x8000
    uint16_t pLowCount;          // 82 seconds with 0x4000
    uint16_t tHighCount;         // 84 seconds with bit 17
    uint16_t tLowCount;          // 86 seconds with bit 16
    uint16_t highLimitSeconds;   // 88 calc-period block: flowing seconds with 0x2000
    uint16_t lowLimitSeconds;    // 90 calc-period block: flowing seconds with 0x1000
    uint8_t reserved92[4];       // 92
    double uncorrectedVolume;    // 96
    double inputSum;             // 104
    float minInput, maxInput;    // 112 of one integration period
};
static_assert(sizeof(Aga7ShortStats) == 120);
static_assert(offsetof(Aga7ShortStats, status) == 72);
static_assert(offsetof(Aga7ShortStats, seconds) == 76);
static_assert(offsetof(Aga7ShortStats, uncorrectedVolume) == 96);
static_assert(offsetof(Aga7ShortStats, minInput) == 112);

// Log-period and day blocks (136 bytes): the base reads 0-99 and 128-135
// as its StatsCore; 104-127 are the class's.
struct Aga7LongStats {
    float sumPFlowing;           // 0
    float sumP;                  // 4
    float sqrtSumP[2];           // 8
    float sumTFlowing;           // 16
    float sumT;                  // 20
    float sqrtSumT[2];           // 24
    uint8_t reserved32[8];       // 32
    double volume;               // 40 corrected
    double energy;               // 48
    float minP, maxP;            // 56
    float minT, maxT;            // 64
    uint32_t status;             // 72
    uint32_t flowingSeconds;     // 76
    uint32_t counter80;          // 80
    uint32_t pHighCount;         // 84
    uint32_t pLowCount;          // 88
    uint32_t tHighCount;         // 92
    uint32_t tLowCount;          // 96
    uint32_t reserved100;        // 100
    uint32_t highLimitSeconds;   // 104
    uint32_t lowLimitSeconds;    // 108
    double uncorrectedVolume;    // 112
    double inputSum;             // 120
    float minInput, maxInput;    // 128
};
static_assert(sizeof(Aga7LongStats) == 136);
static_assert(offsetof(Aga7LongStats, volume) == 40);
static_assert(offsetof(Aga7LongStats, flowingSeconds) == 76);
static_assert(offsetof(Aga7LongStats, pHighCount) == 84);
static_assert(offsetof(Aga7LongStats, highLimitSeconds) == 104);
static_assert(offsetof(Aga7LongStats, uncorrectedVolume) == 112);
static_assert(offsetof(Aga7LongStats, minInput) == 128);

// The five feature flags (not stored): A table editing (30.0-30.6, 30.11,
// 30.12, 31.0-31.3, 32, 33; read as 30.6), B every register of arrays 30
// and 31, C the largest K-factor point count, D the table and inversion of
// the configuration for the pulse K-factor, E the table enable refused.
struct Aga7FeatureFlags {
    uint8_t a;
    uint8_t b;
    uint8_t c;
    uint8_t d;
    uint8_t e;
};

// File versions ({app type, version, 0} headers).
constexpr uint16_t kAga7CfgVersion = 5;
constexpr uint16_t kAga7DatVersion = 4;
constexpr uint16_t kAga7VolVersion = 5;
