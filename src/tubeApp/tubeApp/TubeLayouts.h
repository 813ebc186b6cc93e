// Stored blocks of a meter run: the configuration block (Tube.CFG), the
// state block (Tube.DAT) with its accumulation blocks and calculation error
// words, the totals (Tube.VOL), the event record of the event log, and the
// record-sequence arithmetic of the circular logs.
//
// Little-endian, packed, fixed-width fields only. Offsets that hosts reach
// through registers are fixed (each asserted below); the reserved runs
// between them belong to the fields the calculation classes and the
// analysis side add.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"
#include "flowcalc/gasProps/GasTypes.h"

static_assert(std::endian::native == std::endian::little, "meter-run files are little-endian");

#pragma pack(push, 1)

// ---- Configuration block (1320 bytes) ------------------------------------------------

// A digital output of the meter run (20 bytes).
struct TubeOutputConfig {
    Register output;          // +0  register written with the level
    uint32_t options;         // +4  0x80 volume mode, 0x40 trigger mode, 0x4000 inverted, bits 0-11 triggers
    float volumePerPulse;     // +8
    uint8_t pulseCount;       // +12 retries before a pulse ends (5 when 0)
    Register trigger;         // +13 trigger input (unaligned)
    uint8_t reserved[3];      // +17
};
static_assert(sizeof(TubeOutputConfig) == 20);

// Calculation settings (60 bytes at 472), copied whole for the calc classes.
struct CalcSettingsBlock {
    uint8_t optionByte;        // 472 register 0.121
    uint8_t calcMethod;        // 473 register 0.9 (TubeCalcMethod)
    uint8_t unitSystem;        // 474 register 0.10 (row of TubeUnitConstants)
    uint8_t byte475;           // 475 register 0.11
    uint8_t zMethod;           // 476 register 0.12 (TubeZMethod)
    uint8_t options477;        // 477
    uint8_t options478;        // 478 register 0.6
    uint8_t byte479;           // 479 register 6.4 of the orifice class (basic orifice factor asked for)
    uint8_t bits480;           // 480 register 0.7
    uint8_t bits481;           // 481 register 0.8
    uint8_t lockByte;          // 482
    uint8_t byte483;           // 483 register 0.15
    uint8_t logGauge;          // 484 register 0.64
    uint8_t reserved485[3];    // 485
    float atmosphericPressure; // 488 register 3.16
    float value492;            // 492 register 3.11
    float baseTemperature;     // 496
    float basePressure;        // 500
    float value504;            // 504
    float diameter[2];         // 508, 512 registers 7.8, 7.9 of the orifice and cone classes (bore, pipe)
    float zBase;               // 516 register 3.13
    float relativeDensity;     // 520 register 3.12
    float value524;            // 524 register 3.14
    float value528;            // 528 register 3.15
};
static_assert(sizeof(CalcSettingsBlock) == 60);

struct TubeConfig {
    char identifier[11];         // 0   10 characters + NUL
    uint8_t reserved11[21];      // 11
    char description[32];        // 32  at most 31 characters
    uint8_t reserved64;          // 64
    char idBlock[26];            // 65  25 characters + NUL
    uint8_t reserved91;          // 91
    Register pressureInput;      // 92  register 4.0
    float fixedPressure;         // 96  register 3.78
    float pressureLow;           // 100 register 3.2
    float pressureHigh;          // 104 register 3.1
    Register temperatureInput;   // 108 register 4.2
    float fixedTemperature;      // 112 register 3.4
    float temperatureLow;        // 116 register 3.6
    float temperatureHigh;       // 120 register 3.5
    float limit124;              // 124 register 3.8
    float limit128;              // 128 register 3.7
    Register inhibitInput;       // 132 register 4.4
    uint8_t inhibitOptions;      // 136 register 0.49
    uint8_t reserved137[3];      // 137
    TubeOutputConfig output[2];  // 140, 160
    uint8_t volumeUnitOption;    // 180 register 0.42 (bits 2-3: 1 gallons, 2 barrels)
    uint8_t optionBits;          // 181 bit 0 square-root averaging, bit 1 gauge transducer
    uint8_t contractHour;        // 182 register 0.0
    uint8_t reserved183;         // 183
    uint16_t averagingPeriod;    // 184 register 1.5, seconds (0 = none)
    uint16_t calcPeriod;         // 186 register 1.6, 1..3600 s
    uint32_t logPeriod;          // 188 register 2.0, 60..86400 s
    uint16_t dailyCapacity;      // 192 register 1.7
    uint16_t logPeriodCapacity;  // 194 register 1.8
    uint16_t eventCapacity;      // 196 register 1.9
    uint8_t reserved198[2];      // 198
    float dayVolumeLimit;        // 200
    float limit204;              // 204
    uint8_t analysisOptions;     // 208 analysis option bits (bit 5 live analysis)
    uint8_t holdDebounce;        // 209 register 0.56
    uint16_t analysisSetting210; // 210 register 1.13
    uint16_t analysisItemMode;   // 212 register 1.15
    uint8_t analysisSourceMode;  // 214 register 0.41: the analyser stream taken, 1..4
    uint8_t reserved215;         // 215
    uint8_t analysisItemCount;   // 216
    uint8_t reserved217[3];      // 217
    GasAnalysis analysis;        // 220 registers 3.21-3.41
    float value304;              // 304 register 3.119
    float c6PlusSum;             // 308
    float heatingValue;          // 312 register 3.19
    float relativeDensity;       // 316 register 3.20
    float calcConstant[4];       // 320 .. 332
    float factor[2];             // 336, 340 registers 3.17, 3.18
    float c7PlusSum;             // 344
    uint8_t reserved348[4];      // 348
    float value352;              // 352 register 3.42
    float value356;              // 356 register 3.43
    uint8_t reserved360[4];      // 360
    uint8_t analysisFlags[36];   // 364 bit 1 present, bit 4 live
    uint16_t sampleCount[36];    // 400 counts of the sampled inputs
    CalcSettingsBlock calc;      // 472
    uint8_t analyserApp;         // 532 register 0.66: the gas-analyser app, 0 none
    uint8_t countMissedSeconds;  // 533 register 0.67
    uint8_t reserved534[2];      // 534
    uint32_t holdTimeout;        // 536 register 2.12: calibration-hold time-out (s), the same in every meter run
    uint8_t volumeCarry;         // 540
    uint8_t edition2013;         // 541 register 0.71
    uint8_t byte542;             // 542 register 0.72
    uint8_t reserved543;         // 543
    uint8_t extendedRecords;     // 544 20 more bytes in log-period and daily records
    uint8_t remoteAnalyserApp;   // 545 register 0.156: 1..254 the remote I/O app the analyser is reached through
    uint8_t reserved546[6];      // 546
    uint8_t later[768];          // 552 later settings (offsets below)
};
static_assert(sizeof(TubeConfig) == 1320);
static_assert(offsetof(TubeConfig, idBlock) == 65);
static_assert(offsetof(TubeConfig, inhibitInput) == 132);
static_assert(offsetof(TubeConfig, output) == 140);
static_assert(offsetof(TubeConfig, volumeUnitOption) == 180);
static_assert(offsetof(TubeConfig, logPeriod) == 188);
static_assert(offsetof(TubeConfig, dayVolumeLimit) == 200);
static_assert(offsetof(TubeConfig, analysis) == 220);
static_assert(offsetof(TubeConfig, heatingValue) == 312);
static_assert(offsetof(TubeConfig, value352) == 352);
static_assert(offsetof(TubeConfig, analysisFlags) == 364);
static_assert(offsetof(TubeConfig, sampleCount) == 400);
static_assert(offsetof(TubeConfig, calc) == 472);
static_assert(offsetof(TubeConfig, holdTimeout) == 536);
static_assert(offsetof(TubeConfig, extendedRecords) == 544);
static_assert(offsetof(TubeConfig, later) == 552);

// Offsets in TubeConfig of the later settings (in TubeConfig::later at
// offset - 552).
enum TubeConfigLater : uint32_t {
    kCfgAnalysisUpdateMode = 552,
    kCfgAnalysisSource1 = 553,  // register 0.74
    kCfgValue389 = 556,         // f32 register 3.89
    kCfgAnalysisSource2 = 560,  // register 0.75
    kCfgValue390 = 564,         // f32 register 3.90
    kCfgInput49 = 568,          // register reference 4.9
    kCfgElevationMode = 706,    // register 0.108
    kCfgElevation = 708,        // f32 register 3.123
    kCfgText55 = 712,           // 65 bytes register 5.5
    kCfgText56 = 777,           // 65 bytes register 5.6
    kCfgByte0109 = 842,
    kCfgApprovalMode = 843,     // register 0.110
    kCfgByte0113 = 844,
    kCfgValue3124 = 848,        // f32
    kCfgC9PlusSum = 880,        // f32
    kCfgPendingMode = 1024,     // register 0.112
    kCfgAnalysisExtraFlags = 1026,  // update-enable bytes of the extra live items, 4 apart (0.116, -, 0.119)
    kCfgPressureRange = 1160,   // f32 register 3.135
    kCfgAnalysisState = 1214,   // register 0.154
    kCfgPendingBytes = 1215,    // 44 bytes, registers 0.122-0.148
    kCfgByte0155 = 1312,
    kCfgContractDay = 1313,     // register 0.157, 1..31
};
constexpr uint32_t kCfgPendingByteCount = 44;

// ---- State block (4024 bytes) ----------------------------------------------------------------

// Accumulation over an interval (the calc classes decide what inputs A and B
// are). Log-period and day blocks carry 16 more class bytes.
struct StatsCore {
    float sumAFlowing;      // 0
    float sumA;             // 4
    float sqrtSumAFlowing;  // 8
    float sqrtSumA;         // 12
    float sumBFlowing;      // 16
    float sumB;             // 20
    float sqrtSumBFlowing;  // 24
    float sqrtSumB;         // 28
    uint8_t class32[8];     // 32
    double volume;          // 40
    double energy;          // 48
    float minA;             // 56
    float maxA;             // 60
    float minB;             // 64
    float maxB;             // 68
    uint32_t status;        // 72 OR of the status bits
    uint32_t flowingCount;  // 76
    uint32_t count;         // 80
    uint32_t counter[4];    // 84, 88, 92, 96 condition counters
};
static_assert(sizeof(StatsCore) == 100);

struct StatsBlockShort {   // interval, minute and calc period
    StatsCore c;
    uint8_t class100[12];
    float minC;             // 112
    float maxC;             // 116
};
static_assert(sizeof(StatsBlockShort) == 120);

struct StatsBlockLong {    // log period and day
    StatsCore c;
    uint8_t class100[28];
    float minC;             // 128
    float maxC;             // 132
};
static_assert(sizeof(StatsBlockLong) == 136);

struct StatsExtShort {
    double word[2];
};
struct StatsExtLong {
    double word[4];  // period volume, energy, mass, running total
};
static_assert(sizeof(StatsExtShort) == 16);
static_assert(sizeof(StatsExtLong) == 32);

// Code c (0..319) is bit c % 64 of accumulating word c / 64.
struct CalcErrorWords {
    struct Pair {
        uint64_t accumulating;
        uint64_t latched;
    } pair[5];
};
static_assert(sizeof(CalcErrorWords) == 80);
constexpr int kCalcErrorCodes = 320;

// Results of the last calculation (168 bytes at 432).
struct CalcResultsBlock {
    uint32_t statusWord;        // 432
    uint32_t statusHigh;        // 436
    double intervalVolume;      // 440
    double volume;              // 448 register 42.19
    double reserved456[4];      // 456
    double prevDayVolume;       // 488 register 42.39 (start of the 72-byte accumulator block)
    double periodVolume;        // 496
    double dayVolume;           // 504 register 42.27
    double reserved512;         // 512
    double uncorrectedVolume;   // 520 register 42.23
    double reserved528;         // 528
    double energy;              // 536 register 42.31
    double reserved544;         // 544
    double energy2;             // 552 register 42.35
    double reserved560[2];      // 560
    double value576;            // 576 register 42.26
    double value584;            // 584 register 42.34
    double value592;            // 592 register 42.38
};
static_assert(sizeof(CalcResultsBlock) == 168);
constexpr uint32_t kAccumulatorBlockOffset = 488;  // in TubeState
constexpr uint32_t kAccumulatorBlockSize = 72;

// Digital output state (16 bytes).
struct TubeOutputState {
    uint16_t pulseRequest;     // +0
    uint16_t retries;          // +2
    float accumulatedVolume;   // +4 registers 3.85, 3.86
    uint8_t previousLevel;     // +8 registers 0.45, 0.48
    uint8_t level;             // +9 registers 0.44, 0.47 (the level to write)
    uint16_t trigger;          // +10
    uint16_t previousTrigger;  // +12
    uint8_t reserved[2];       // +14
};
static_assert(sizeof(TubeOutputState) == 16);

struct TubeState {
    char signature[2];               // 0   "gA"
    uint8_t statusFlags;             // 2
    uint8_t reserved3;               // 3
    uint8_t signatureCopy[4];        // 4   copy of bytes 0-3
    uint8_t byte8;                   // 8   register 0.5
    uint8_t inhibitState;            // 9   0 normal, 1 inhibited, 2 inhibited after a close
    uint8_t holdByInput;             // 10  register 0.70
    uint8_t inputFaults;             // 11  register 0.4 (bit 6 pressure, bit 7 temperature)
    uint8_t inhibitEnded;            // 12
    uint8_t inhibitInputValue;       // 13  the inhibit input as the file thread read it
    uint8_t inhibitAllValue;         // 14  System register 7.1 as the file thread read it
    uint8_t hold;                    // 15  register 0.3
    uint8_t closeRequest;            // 16
    uint8_t byte17;                  // 17  register 0.14
    uint8_t contractHourChanged;     // 18
    uint8_t recalcRequest;           // 19
    uint8_t dayLimitFlags;           // 20
    uint8_t periodsFrozen;           // 21  register 0.40
    uint8_t request02;               // 22  register 0.2
    uint8_t requestBytes[3];         // 23
    uint8_t resetRequest;            // 26  register 0.1
    uint8_t monthState;              // 27  state of the month test
    uint8_t dayCloseFlags;           // 28  kDayClose* bits
    uint8_t triggerInput[2];         // 29  trigger inputs as the file thread read them
    uint8_t reserved31[9];           // 31
    uint8_t debounceCounter;         // 40  register 0.57
    uint8_t byte41;                  // 41  register 0.58
    uint8_t queuesEmpty;             // 42  register 0.59
    uint8_t dayClosed;               // 43  register 0.60
    uint8_t writesSuspended;         // 44  register 0.61
    uint8_t reserved45[3];           // 45
    uint32_t lastMinuteTime;         // 48
    uint32_t lastCalcPeriodTime;     // 52
    uint32_t lastLogPeriodTime;      // 56
    uint32_t lastAveragingTime;      // 60
    uint32_t calcPeriodEndTime;      // 64  cycle time at the last calc-period end
    uint32_t openLogPeriodStart;     // 68
    uint32_t missedSeconds;          // 72  of the running calc period
    uint32_t missedTotal;            // 76  register 2.4
    uint32_t lastGapTime;            // 80  register 2.5
    uint32_t lastCycleUptime;        // 84  seconds of the monotonic clock
    uint32_t lastPeriodMissed;       // 88  missed seconds of the last calc period
    uint16_t cycleCounter;           // 92
    uint16_t calcPeriodCycles;       // 94
    uint32_t analysisTime;           // 96  register 2.1: time of the last analyser update
    uint32_t lastSampledInputTime;   // 100 register 2.2
    uint16_t lastCalcPeriodCycles;   // 104
    uint16_t reserved106;            // 106
    uint32_t logPeriodCycles;        // 108
    uint32_t lastDayTime;            // 112 register 2.3
    uint32_t lastLogPeriodCycles;    // 116
    uint32_t dayStartTime;           // 120
    uint16_t logPeriodSequence;      // 124 register 1.17 (the open period)
    uint16_t reserved126;            // 126
    uint32_t dayCycles;              // 128
    uint32_t lastDayCycles;          // 132
    uint8_t reserved136[36];         // 136
    uint16_t dailySequence;          // 172 register 1.16 (the running day)
    uint16_t firstLogPeriodOfDay;    // 174
    uint8_t dayContractHour;         // 176
    uint8_t reserved177[3];          // 177
    uint8_t lastLogPeriodRecord[38]; // 180
    uint8_t reserved218[62];         // 218
    uint16_t eventRecordCount;       // 280
    uint16_t eventSequence;          // 282 register 1.18 (the last event)
    uint8_t reserved284[6];          // 284
    uint16_t counter290;             // 290 register 1.12
    uint8_t byte292;                 // 292 register 0.62
    uint8_t saveMask;                // 293 register 0.63
    uint16_t word294;                // 294 register 1.4
    uint16_t methodMask[3];          // 296 registers 1.1-1.3
    uint16_t allowedOptions;         // 302 register 1.0
    uint16_t pressureStatus;         // 304 register 1.20
    uint16_t pressureReportedStatus; // 306
    float pressureLive;              // 308 register 3.0
    float pressureReported;          // 312 register 3.87
    float pressureUsed;              // 316
    uint8_t reserved320[16];         // 320
    uint16_t temperatureStatus;      // 336 register 1.21
    uint16_t temperatureReportedStatus;  // 338
    float reserved340;               // 340
    float temperatureLive;           // 344 register 3.3
    float temperatureReported;       // 348 register 3.88
    float temperatureUsed;           // 352
    uint8_t reserved356[12];         // 356
    uint16_t word368;                // 368 register 1.23
    uint8_t reserved370[18];         // 370
    float rate;                      // 388 register 3.73
    uint8_t reserved392[8];          // 392
    TubeOutputState output[2];       // 400, 416
    CalcResultsBlock results;        // 432
    uint8_t reserved600[24];         // 600
    StatsBlockShort interval;        // 624
    StatsBlockShort prevInterval;    // 744
    StatsBlockShort minute;          // 864
    StatsBlockShort prevMinute;      // 984
    StatsBlockShort calcPeriod;      // 1104
    StatsBlockShort prevCalcPeriod;  // 1224
    StatsBlockLong logPeriod;        // 1344
    StatsBlockLong prevLogPeriod;    // 1480
    StatsBlockLong day;              // 1616
    StatsBlockLong prevDay;          // 1752
    uint8_t gasQualitySource;        // 1888 register 0.39
    uint8_t reserved1889;            // 1889
    uint32_t analysisSourceWord;     // 1890 {stream & 15, low byte of 1.14, 1.13} (ApplyAnalysisSource)
    uint8_t reserved1894[10];        // 1894
    float sampled[36];               // 1904 sampled inputs, first group (items 0..35): the live gas quality
    uint32_t analysisUpdateCount;    // 2048 analyser updates taken
    uint8_t reserved2052[5];         // 2052
    uint8_t analysisStatus;          // 2057 kAnalysisFirstUpdate, kAnalysisReadFailed
    uint8_t reserved2058[134];       // 2058
    uint8_t lastDailyRecord[101];    // 2192
    uint8_t reserved2293[203];       // 2293
    double monthVolume[2];           // 2496 this month (registers 42.42, 42.43)
    double lastMonthVolume[2];       // 2512 last month
    double monthEnergy[2];           // 2528 this month
    double lastMonthEnergy[2];       // 2544 last month
    uint8_t reserved2560[8];         // 2560
    double runningTotal;             // 2568 register 3.68
    uint8_t reserved2576[32];        // 2576
    double dayVolume;                // 2608 register 42.29 (scaled)
    double dayEnergy;                // 2616 register 42.30 (scaled)
    uint8_t reserved2624[8];         // 2624
    double dayExtensionTotal;        // 2632 register 42.25
    double todayTotal;               // 2640 register 42.33
    double yesterdayTotal;           // 2648 register 42.37
    double prevDayVolume;            // 2656 register 42.40
    double prevDayEnergy;            // 2664 register 42.41
    StatsExtShort intervalExt;       // 2672
    StatsExtShort prevIntervalExt;   // 2688
    StatsExtShort minuteExt;         // 2704
    StatsExtShort prevMinuteExt;     // 2720
    StatsExtShort calcPeriodExt;     // 2736
    StatsExtShort prevCalcPeriodExt; // 2752
    StatsExtLong logPeriodExt;       // 2768
    StatsExtLong prevLogPeriodExt;   // 2800
    StatsExtLong dayExt;             // 2832
    StatsExtLong prevDayExt;         // 2864
    double monthOther[2];            // 2896 this month (registers 42.44, 42.45)
    double lastMonthOther[2];        // 2912 last month
    double logPeriodValue;           // 2928 GetLogPeriodValue
    double dayValue;                 // 2936 GetDayValue
    uint8_t reserved2944[64];        // 2944
    float sampled2[45];              // 3008 sampled inputs, second group
    float sampledSum2[45];           // 3188
    uint16_t sampledCount2[45];      // 3368
    char savedName[11];              // 3458
    char savedStationId[11];         // 3469
    float sampledSum[36];            // 3480 running sums of the first group
    uint8_t reserved3624[248];       // 3624
    float rangeInUse;                // 3872 register 3.145
    uint32_t cycleTime;              // 3876 local time of the running cycle
    uint8_t reserved3880[48];        // 3880
    uint32_t methodMaskHigh;         // 3928
    uint32_t reserved3932;           // 3932
    CalcErrorWords calcErrors;       // 3936 registers 44.0-44.9
    uint8_t reserved4016[8];         // 4016
};
static_assert(sizeof(TubeState) == 4024);
static_assert(offsetof(TubeState, hold) == 15);
static_assert(offsetof(TubeState, request02) == 22);
static_assert(offsetof(TubeState, resetRequest) == 26);
static_assert(offsetof(TubeState, debounceCounter) == 40);
static_assert(offsetof(TubeState, writesSuspended) == 44);
static_assert(offsetof(TubeState, missedTotal) == 76);
static_assert(offsetof(TubeState, analysisTime) == 96);
static_assert(offsetof(TubeState, lastDayTime) == 112);
static_assert(offsetof(TubeState, logPeriodSequence) == 124);
static_assert(offsetof(TubeState, dailySequence) == 172);
static_assert(offsetof(TubeState, eventSequence) == 282);
static_assert(offsetof(TubeState, saveMask) == 293);
static_assert(offsetof(TubeState, allowedOptions) == 302);
static_assert(offsetof(TubeState, pressureLive) == 308);
static_assert(offsetof(TubeState, temperatureLive) == 344);
static_assert(offsetof(TubeState, rate) == 388);
static_assert(offsetof(TubeState, output) == 400);
static_assert(offsetof(TubeState, results) == 432);
static_assert(offsetof(TubeState, results) + offsetof(CalcResultsBlock, volume) == 448);
static_assert(offsetof(TubeState, results) + offsetof(CalcResultsBlock, prevDayVolume) == kAccumulatorBlockOffset);
static_assert(offsetof(TubeState, interval) == 624);
static_assert(offsetof(TubeState, logPeriod) == 1344);
static_assert(offsetof(TubeState, gasQualitySource) == 1888);
static_assert(offsetof(TubeState, analysisSourceWord) == 1890);
static_assert(offsetof(TubeState, sampled) == 1904);
static_assert(offsetof(TubeState, analysisStatus) == 2057);
static_assert(offsetof(TubeState, monthVolume) == 2496);
static_assert(offsetof(TubeState, runningTotal) == 2568);
static_assert(offsetof(TubeState, dayVolume) == 2608);
static_assert(offsetof(TubeState, dayExtensionTotal) == 2632);
static_assert(offsetof(TubeState, prevDayVolume) == 2656);
static_assert(offsetof(TubeState, monthOther) == 2896);
static_assert(offsetof(TubeState, sampled2) == 3008);
static_assert(offsetof(TubeState, rangeInUse) == 3872);
static_assert(offsetof(TubeState, methodMaskHigh) == 3928);
static_assert(offsetof(TubeState, calcErrors) == 3936);

// Bits of TubeState::dayCloseFlags.
enum : uint8_t {
    kDayCloseLog662 = 0x01,     // System register 24.254 was negative at the last day close
    kDayCloseRollTotals = 0x02, // the day limit asks for a totals roll
    kDayCloseReset = 0x04,      // a totals reset happened
};

// ---- Totals (24 bytes, Tube.VOL) -------------------------------------------------------------

struct TubeTotals {
    double total[3];
};
static_assert(sizeof(TubeTotals) == 24);

// ---- Event record (18 bytes, <name>.ELR) ----------------------------------------------------

struct EventRecord {
    uint32_t time;       // 0  for code 1 the time before the clock change
    uint8_t closeFlag;   // 4  8 when the event closed the log period
    uint16_t sequence;   // 5
    uint16_t code;       // 7
    uint8_t oldValue[4]; // 9
    uint8_t newValue[4]; // 13
    uint8_t check;       // 17 over bytes 0..16
};
static_assert(sizeof(EventRecord) == 18);

#pragma pack(pop)

// File versions of the blocks (3-byte headers {app type, version, 0}).
constexpr uint16_t kTubeCfgVersion = 7;
constexpr uint16_t kTubeDatVersion = 5;
constexpr uint16_t kTubeVolVersion = 1;
constexpr uint16_t kTubeFpvVersion = 1;

// Record sizes of the base.
constexpr uint16_t kTubeLogPeriodRecordSize = 38;
constexpr uint16_t kTubeDailyRecordSize = 101;
constexpr uint16_t kTubeEventRecordSize = 18;
constexpr uint16_t kTubeExtendedRecordBytes = 20;

// ---- Record sequences of a circular log of capacity C ----------------------------------------

// Sequence numbers run 0 .. W-1 with W = floor(65535 / C) x C; a record
// with sequence s lives in slot s mod C. Capacity 0: W is 65535.
constexpr uint32_t SequenceWrap(uint16_t capacity)
{
    return capacity == 0 ? 65535u : (65535u / capacity) * capacity;
}
// The successor of s (always 0 with capacity 0).
constexpr uint16_t NextSequence(uint16_t s, uint16_t capacity)
{
    if (capacity == 0)
        return 0;
    const uint32_t n = static_cast<uint32_t>(s) + 1;
    return static_cast<uint16_t>(n >= SequenceWrap(capacity) ? 0 : n);
}
// The largest sequence number of the log (0xFFFF with capacity 0).
constexpr uint16_t LargestSequence(uint16_t capacity)
{
    return capacity == 0 ? 0xFFFF : static_cast<uint16_t>(SequenceWrap(capacity) - 1);
}
