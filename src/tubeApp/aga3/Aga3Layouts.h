// Stored and host layouts of the orifice meter run: the class configuration
// (<name>.CFG), the DP state (<name>.DAT), the orifice's use of the class
// bytes of the accumulation blocks, and the current-values ('Q') and setup
// ('R') records with the setup download. The calc block (<name>.VOL) is in
// Aga3CalcBlock.h.
//
// Little-endian, packed, fixed-width fields only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"
#include "tubeApp/tubeApp/TubeLayouts.h"

#pragma pack(push, 1)

// ---- Class files -----------------------------------------------------------------------

struct Aga3Config {
    Register dpInput;     // 0  register 4.1
    float value755;       // 4  register 7.55
    float dpLow;          // 8  register 7.2
    float dpHigh;         // 12 register 7.1
    float dpCutoff;       // 16 register 7.3
    float dpLowRange;     // 20 level of DP status bit 0x10
    float pipeRefTemp;    // 24 register 32.4
    float plateRefTemp;   // 28 register 32.3
};
static_assert(sizeof(Aga3Config) == 32);

struct Aga3DpState {
    uint32_t status;      // 0  DP status word (Aga3DpBits)
    float dp;             // 4  register 7.0, as read
    float dpUsed;         // 8  register 7.65, used for flow
    float unused[2];      // 12
    float day752;         // 20 register 7.52
    float day751;         // 24 register 7.51
    // The settings of the approval and output sections of the setup
    // download; zero otherwise.
    float value784;       // 28 register 7.84
    float value785;       // 32 register 7.85
    float value786;       // 36 register 7.86
    float dpRange;        // 40 register 7.89, the DP input's range in approval mode
    uint8_t zero[84];     // 44
};
static_assert(sizeof(Aga3DpState) == 128);

// File versions of the class files ({app type, version, 0} headers).
constexpr uint16_t kAga3CfgVersion = 5;
constexpr uint16_t kAga3DatVersion = 6;
constexpr uint16_t kAga3VolVersion = 6;

// ---- The accumulation blocks as the orifice fills them ------------------------------
//
// Input A is the static pressure, input B the flowing temperature, input C
// the differential pressure. The condition counters 84-96 count the seconds
// of pressure below / above its limits and temperature below / above its
// limits; the class bytes hold the DP sums of the flowing seconds, the
// extension sum and the DP limit counters.

// Interval, minute and calc-period blocks (120 bytes).
struct Aga3ShortStats {
    float sumPFlowing;        // 0
    float sumP;               // 4
    float sqrtSumPFlowing;    // 8
    float sqrtSumP;           // 12
    float sumTFlowing;        // 16
    float sumT;               // 20
    float sqrtSumTFlowing;    // 24
    float sqrtSumT;           // 28
    float extensionSum;       // 32 flowing seconds
    uint32_t dpLowRangeCount; // 36 seconds with DP status bit 0x10
    double dpSum;             // 40 flowing seconds
    double sqrtDpSum;         // 48 flowing seconds, signed roots
    float minP, maxP;         // 56
    float minT, maxT;         // 64
    uint32_t status;          // 72
    uint32_t flowingCount;    // 76
    uint32_t count;           // 80
    uint32_t pLowCount;       // 84
    uint32_t pHighCount;      // 88
    uint32_t tLowCount;       // 92
    uint32_t tHighCount;      // 96
    uint32_t dpLowCount;      // 100
    uint32_t dpHighCount;     // 104
    uint32_t spare108;        // 108
    float minDp, maxDp;       // 112
};
static_assert(sizeof(Aga3ShortStats) == sizeof(StatsBlockShort));
static_assert(offsetof(Aga3ShortStats, status) == offsetof(StatsBlockShort, c.status));
static_assert(offsetof(Aga3ShortStats, minDp) == offsetof(StatsBlockShort, minC));
static_assert(offsetof(Aga3ShortStats, pLowCount) == offsetof(StatsBlockShort, c.counter));

// Log-period and day blocks (136 bytes); volume and energy as the base keeps them.
struct Aga3LongStats {
    float sumPFlowing;        // 0
    float sumP;               // 4
    float sqrtSumPFlowing;    // 8
    float sqrtSumP;           // 12
    float sumTFlowing;        // 16
    float sumT;               // 20
    float sqrtSumTFlowing;    // 24
    float sqrtSumT;           // 28
    uint8_t class32[8];       // 32
    double volume;            // 40
    double energy;            // 48
    float minP, maxP;         // 56
    float minT, maxT;         // 64
    uint32_t status;          // 72
    uint32_t flowingCount;    // 76
    uint32_t count;           // 80
    uint32_t pLowCount;       // 84
    uint32_t pHighCount;      // 88
    uint32_t tLowCount;       // 92
    uint32_t tHighCount;      // 96
    double dpSum;             // 100 flowing seconds
    double sqrtDpSum;         // 108
    float extensionSum;       // 116
    uint32_t dpLowCount;      // 120
    uint32_t dpHighCount;     // 124
    float minDp, maxDp;       // 128
};
static_assert(sizeof(Aga3LongStats) == sizeof(StatsBlockLong));
static_assert(offsetof(Aga3LongStats, volume) == offsetof(StatsBlockLong, c.volume));
static_assert(offsetof(Aga3LongStats, minDp) == offsetof(StatsBlockLong, minC));

// ---- Current values ('Q', register array 81) -----------------------------------------------

struct Aga3CurrentValuesRecord {
    uint8_t tag;              // 0   'Q'
    uint8_t zero1[2];         // 1
    float dp;                 // 3   7.27
    float pressure;           // 7   7.26
    float temperature;        // 11  7.28
    float volume;             // 15  42.19
    float extension;          // 19  7.29
    float rate;               // 23  7.15
    float Y;                  // 27  7.30
    float Fpv;                // 31  7.31
    float Fw;                 // 35  7.32
    float flowMultiplier;     // 39  7.12
    uint32_t cycles;          // 43  cycles of the calc period
    uint32_t flowingCount;    // 47  of the previous calc-period block
    float baseRate;           // 51  7.33 (1985: period volume x 3600 / cycles)
    uint8_t status[3];        // 55  low three bytes of the previous calc-period status
    float heatingValue;       // 58  7.34
    float relDensity;         // 62  7.35
    float composition[20];    // 66  10.0-10.19
    float item20;             // 146 10.20
    float pressureInput;      // 150 3.0
    float dpInput;            // 154 7.0
    float temperatureInput;   // 158 3.3
    float ratePerDay;         // 162 7.4 x 0.024
    float prevDayVolume;      // 166 42.39
    float uncorrected;        // 170 42.23
    float supplyVoltage;      // 174
    float factors[7];         // 178 FIp, Ev, d, D, base density, qm, Cd (1985: 3.11, Fr, d-, D-term, Ftf, Fg, Fa)
    uint8_t methodInfo[3];    // 206 {0, method, edition}
    float zBase;              // 209
    float zFlowing;           // 213
    uint8_t zero217[40];      // 217
};
static_assert(sizeof(Aga3CurrentValuesRecord) == 257);
static_assert(offsetof(Aga3CurrentValuesRecord, heatingValue) == 58);
static_assert(offsetof(Aga3CurrentValuesRecord, pressureInput) == 150);
static_assert(offsetof(Aga3CurrentValuesRecord, methodInfo) == 206);

// In approval mode: {185 or 184, 11}, then the approval composition block.
constexpr uint16_t kAga3QApprovalBytes = 57;

// ---- Setup record ('R', register array 82) ---------------------------------------------------

// Bits of a digital output's option word as separate bytes.
struct Aga3OutputBits {
    uint8_t bit[6];           // bits 0-5
    uint8_t bit7;
};
static_assert(sizeof(Aga3OutputBits) == 7);

// The main part of the upload (293 bytes).
struct Aga3SetupRecord {
    uint8_t tag;              // 0   'R'
    uint8_t sectionKind;      // 1   2 (methods 2, 9, 10) or 1 (method 1)
    uint8_t zero2[4];         // 2
    uint8_t securitySwitch;   // 6
    uint8_t optionByte;       // 7   0.121
    uint16_t allowedOptions;  // 8   1.0
    uint8_t method;           // 10  9 reported as 2
    uint16_t methodMask1;     // 11  1.1
    uint8_t reg011;           // 13  0.11
    uint16_t methodMask3;     // 14  1.3
    uint8_t unitCode;         // 16  0.10
    uint16_t methodMask2;     // 17  1.2
    uint8_t zMethod;          // 19  0.12
    uint16_t word14;          // 20  1.4
    uint32_t logPeriod;       // 22  2.0
    uint16_t calcPeriod;      // 26  1.6
    uint8_t contractHour;     // 28  0.0
    float orifice;            // 29  7.8
    uint8_t monel;            // 33  6.1 bit 4
    float pipe;               // 34  7.9
    uint8_t upstreamTap;      // 38  0.7 bit 5 (method 1: 6.0 bit 5)
    float baseTemp;           // 39  7.11
    float basePress;          // 43  7.10
    float k;                  // 47  7.13
    float viscosity;          // 51  7.14
    float dpCutoff;           // 55  7.3
    float factor317;          // 59  3.17
    float factor318;          // 63  3.18
    float atmospheric;        // 67  3.16
    float flowMultiplier;     // 71  7.12
    uint8_t sqrtAveraging;    // 75  0.13 bit 0
    uint8_t options[4];       // 76
    float pressureLow;        // 80  3.2
    float pressureHigh;       // 84  3.1
    float pressureCal[5];     // 88
    float dpLow;              // 108 7.2
    float dpHigh;             // 112 7.1
    float dpCal[5];           // 116
    uint8_t pressureLive;     // 136 6.1 bit 0
    uint8_t temperatureLive;  // 137 6.1 bit 1
    float fixedTemperature;   // 138 3.4
    float temperatureCal6;    // 142
    float temperatureLow;     // 146 3.6
    float temperatureHigh;    // 150 3.5
    float rateLow;            // 154 3.8 x factor
    float rateHigh;           // 158 3.7 x factor
    Aga3OutputBits output1;   // 162
    uint32_t pulse1;          // 169 3.69
    uint8_t output1Bit6;      // 173
    uint8_t liveQuality;      // 174 6.1 bit 5
    uint32_t base175;         // 175
    uint8_t bit6Of61;         // 179
    uint8_t base180;          // 180
    float heatingValue;       // 181 3.19
    float relDensity;         // 185 3.20
    float analysis[21];       // 189 3.21-3.41
    uint8_t output1High[4];   // 273 bits 8-11
    Aga3OutputBits output2;   // 277
    uint32_t pulse2;          // 284 3.70
    uint8_t output2Bit6;      // 288
    uint8_t output2High[4];   // 289
};
static_assert(sizeof(Aga3SetupRecord) == 293);
static_assert(offsetof(Aga3SetupRecord, dpCal) == 116 && offsetof(Aga3SetupRecord, output1) == 162);
static_assert(offsetof(Aga3SetupRecord, heatingValue) == 181 && offsetof(Aga3SetupRecord, output2) == 277);

// The method sections after it.
struct Aga3SetupMethod1992 {
    float plateRefTemp;       // 293 32.3
    float pipeRefTemp;        // 297 32.4
    float zAir;               // 301 3.13
    float fixedCd;            // 305 3.12
    float plateExpansion;     // 309 3.14
    float pipeExpansion;      // 313 3.15
    uint8_t cdIteration;      // 317 0.7 bit 3
};
static_assert(sizeof(Aga3SetupMethod1992) == 25);
struct Aga3SetupMethod1985 {
    uint8_t bit7Of06;         // 293
    uint8_t pipeTaps;         // 294 0.6 bit 6
    float fb;                 // 295 3.11
    // 299 as the download's bytes +4..+10: 6.0 bit 3, 0.6 bit 2, 6.0 bits
    // 0, 1, 0.6 bit 0, 6.0 bit 2, 0.6 bit 3
    uint8_t bits[7];
};
static_assert(sizeof(Aga3SetupMethod1985) == 13);

// The input calibration block of the base (47 bytes): static-pressure
// points 1 and 5, the DP input's range, the temperature points, the bytes
// of 0.71, 0.72 and the method.
struct Aga3InputCalibration {
    float pressureLow;        // 0
    float pressureHigh;       // 4
    float dpLow;              // 8
    float dpHigh;             // 12
    float temperatureLowCopy; // 16
    float temperatureHighCopy;// 20
    float temperature[5];     // 24
    uint8_t edition2013;      // 44
    uint8_t byte542;          // 45
    uint8_t method;           // 46
};
static_assert(sizeof(Aga3InputCalibration) == 47);

// Setup record sizes: main part, method section, calibration block and the
// analysis set-up (83).
constexpr uint16_t kAga3SetupAnalysisBytes = 83;
constexpr uint16_t kAga3SetupSize1992 = 293 + 25 + 47 + 83;  // 448
constexpr uint16_t kAga3SetupSize1985 = 293 + 13 + 47 + 83;  // 436
constexpr uint16_t kAga3SetupApprovalBytes = 298;

// ---- Setup download (a write of array 82) --------------------------------------------------

struct Aga3SetupDownload {
    uint8_t head[3];          // 0
    uint8_t method;           // 3   0.9
    uint8_t reg011;           // 4   0.11
    uint8_t unitCode;         // 5   0.10
    uint8_t zMethod;          // 6   0.12
    uint32_t logPeriod;       // 7   2.0
    uint16_t calcPeriod;      // 11  1.6
    uint8_t contractHour;     // 13  0.0
    float orifice;            // 14  7.8
    uint8_t monel;            // 18  6.1 bit 4
    float pipe;               // 19  7.9
    uint8_t upstreamTap;      // 23
    float baseTemp;           // 24  7.11
    float basePress;          // 28  7.10
    float k;                  // 32  7.13
    float viscosity;          // 36  7.14
    float dpCutoff;           // 40  7.3
    float factor317;          // 44  3.17
    float factor318;          // 48  3.18
    float atmospheric;        // 52  3.16
    float flowMultiplier;     // 56  7.12
    uint8_t sqrtAveraging;    // 60  0.13
    uint8_t options[4];       // 61
    float pressureLow;        // 65  3.2
    float pressureHigh;       // 69  3.1
    float dpLow;              // 73  7.2
    float dpHigh;             // 77  7.1
    uint8_t pressureLive;     // 81  6.1 bit 0
    uint8_t temperatureLive;  // 82  6.1 bit 1
    float fixedTemperature;   // 83  3.4
    uint8_t spare87[4];       // 87
    float temperatureLow;     // 91  3.6
    float temperatureHigh;    // 95  3.5
    float rateLow;            // 99  3.8 / factor
    float rateHigh;           // 103 3.7 / factor
    Aga3OutputBits output1;   // 107
    uint32_t pulse1;          // 114 3.69
    uint8_t output1Bit6;      // 118
    uint8_t itemMode;         // 119 1.15
    float gas[23];            // 120 3.19-3.41
    uint8_t output1High[4];   // 212
    Aga3OutputBits output2;   // 216
    uint32_t pulse2;          // 223 3.70
    uint8_t output2Bit6;      // 227
    uint8_t output2High[4];   // 228
};
static_assert(sizeof(Aga3SetupDownload) == 232);
static_assert(offsetof(Aga3SetupDownload, itemMode) == 119 && offsetof(Aga3SetupDownload, output2) == 216);

struct Aga3DownloadMethod1992 {
    float plateRefTemp;       // +0  32.3
    float pipeRefTemp;        // +4  32.4
    float zAir;               // +8  3.13
    float plateExpansion;     // +12 3.14
    float pipeExpansion;      // +16 3.15
    float fixedCd;            // +20 3.12
    uint8_t cdIteration;      // +24 0.7 bit 3
};
static_assert(sizeof(Aga3DownloadMethod1992) == 25);
struct Aga3DownloadMethod1985 {
    float fb;                 // +0  3.11
    uint8_t fbIncluded;       // +4  6.0 bit 3
    uint8_t fr;               // +5  0.6 bit 2
    uint8_t fpb;              // +6  6.0 bit 0
    uint8_t ftb;              // +7  6.0 bit 1
    uint8_t ftf;              // +8  0.6 bit 0
    uint8_t fg;               // +9  6.0 bit 2
    uint8_t fa;               // +10 0.6 bit 3
};
static_assert(sizeof(Aga3DownloadMethod1985) == 11);

// Where the sections of a download end (methods 2/9, method 1).
struct Aga3DownloadEnds {
    uint16_t method, hook, registers, outputs, last;
};
constexpr Aga3DownloadEnds kAga3DownloadEnds1992{257, 304, 387, 653, 685};
constexpr Aga3DownloadEnds kAga3DownloadEnds1985{243, 290, 373, 639, 671};

// Status record (array 92): the time and method record with the status.
constexpr uint16_t kAga3StatusRecordSize = 11;

#pragma pack(pop)
