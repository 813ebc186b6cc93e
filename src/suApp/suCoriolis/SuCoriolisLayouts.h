// Stored blocks of the selectable-units Coriolis meter run (app type 55,
// "SUCOR"), beside the meter-run base's own:
//   SUCOR.CFG  {55, 4, 0} u32 728  SuCoriolisConfig     = 735 bytes
//   SUCOR.DAT  {55, 3, 0} u32 1200 SuCoriolisState      = 1207 bytes
//   SUCOR.VOL  {55, 3, 0} u32 2256 SuCoriolisCalcBlock  = 2263 bytes
// Little-endian, packed. The state and calculation blocks are kept as bytes
// with named offsets: most of their fields are doubles on odd boundaries.
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes and versions of the stored blocks.
constexpr uint8_t kSuCoriolisAppType = 55;
constexpr uint16_t kSuCoriolisAppVersion = 7;
constexpr const char* kSuCoriolisClassName = "SUCOR";
constexpr uint16_t kSuCoriolisCfgVersion = 4;
constexpr uint16_t kSuCoriolisDataVersion = 3;
constexpr uint16_t kSuCoriolisOldestVersion = 3;  // below: the older layout
constexpr uint16_t kSuCoriolisEventSize = 18;
// Registers 210 to 213 and 230 to 233 read floats at fixed offsets inside these two records: they
// end at latest at 38 + 12 + 4 = 54 of 70 and at 101 + 12 + 4 = 117 of 141.
constexpr uint16_t kSuCoriolisLogPeriodSize = 70;
constexpr uint16_t kSuCoriolisDailySize = 141;
constexpr uint32_t kSuCoriolisConfigSize = 728;
constexpr uint32_t kSuCoriolisStateSize = 1200;
constexpr uint32_t kSuCoriolisCalcSize = 2256;
// Sizes both curve arrays: 11 x 8 = 88 bytes take curve from 512 to 600 and staged from 612 to
// 700, so another count would shift the fields behind them.
constexpr uint32_t kSuCoriolisCurvePoints = 11;

#pragma pack(push, 1)

// A register address: app, array, index.
struct SuCorRegRef {
    uint8_t app;
    uint8_t array;
    uint16_t index;
};
static_assert(sizeof(SuCorRegRef) == 4);

struct SuCorCurvePoint {
    float input;
    float factor;
};

// The field offsets are the stored format, so a new field has to be taken out of a pad or reserved
// range without moving its neighbours.
struct SuCoriolisConfig {
    SuCorRegRef flowInput;         // 0   4.3
    uint8_t pad4[4];
    float lowFlowLimit;            // 8   7.2
    float highFlowLimit;           // 12  7.1
    float kFactor;                 // 16  7.3
    uint16_t sampleInterval;       // 20  7.4 (seconds)
    uint8_t pad22[2];
    uint8_t energyFromMass;        // 24  6.7
    uint8_t pad25[3];
    // Registers 6.9 to 6.12 map to elements 0 to 3; element 1 (6.10) refuses writes.
    uint8_t storedBytes[4];        // 28  6.9-6.12, kept for the host
    // The first four bytes, at offset 32, hold the float served as register 7.17; the register
    // code reaches it by offset, not by name.
    uint8_t reserved32[460];
    uint8_t useCurve;              // 492 30.4
    uint8_t invertedK;             // 493 30.0
    uint8_t reserved494;           // 494 30.1
    uint8_t curveEditing;          // 495
    uint8_t pad496[4];
    float lastCurveFactor;         // 500 31.0
    float curveTestInput;          // 504 31.1, 31.3
    uint8_t curveCount;            // 508 30.2
    uint8_t pad509[3];
    SuCorCurvePoint curve[kSuCoriolisCurvePoints];   // 512 32.n, 33.n
    uint32_t curveChangeTime;      // 600
    float kInUse;                  // 604
    // Non-zero makes reads of 32.n and 33.n show staged instead of curve, and 30.2 this count.
    uint8_t stagedCount;           // 608
    uint8_t pad609[3];
    SuCorCurvePoint staged[kSuCoriolisCurvePoints];  // 612
    uint8_t pad700[4];
    float pressureHigh;            // 704 7.94
    float pressureLow;             // 708 7.95
    float temperatureHigh;         // 712 7.96
    float temperatureLow;          // 716 7.97
    SuCorRegRef transmitter;       // 720 35.0
    uint8_t meter;                 // 724 6.14
    // 0 or 1; a change clears the period logs, since the stored records follow the old mode.
    uint8_t recordMode;            // 725 6.15
    uint8_t pad726[2];
};
static_assert(sizeof(SuCoriolisConfig) == kSuCoriolisConfigSize);
static_assert(offsetof(SuCoriolisConfig, sampleInterval) == 20 && offsetof(SuCoriolisConfig, storedBytes) == 28);
static_assert(offsetof(SuCoriolisConfig, useCurve) == 492 && offsetof(SuCoriolisConfig, lastCurveFactor) == 500);
static_assert(offsetof(SuCoriolisConfig, curveCount) == 508 && offsetof(SuCoriolisConfig, curve) == 512);
static_assert(offsetof(SuCoriolisConfig, curveChangeTime) == 600 && offsetof(SuCoriolisConfig, kInUse) == 604);
static_assert(offsetof(SuCoriolisConfig, stagedCount) == 608 && offsetof(SuCoriolisConfig, staged) == 612);
static_assert(offsetof(SuCoriolisConfig, pressureHigh) == 704 && offsetof(SuCoriolisConfig, transmitter) == 720);
static_assert(offsetof(SuCoriolisConfig, meter) == 724 && offsetof(SuCoriolisConfig, recordMode) == 725);

struct SuCoriolisState {
    uint8_t bytes[kSuCoriolisStateSize];
};
// Bytes 16 to 1215 hold a whole state image, which the conversion of older results fills.
struct SuCoriolisCalcBlock {
    uint8_t bytes[kSuCoriolisCalcSize];
};
static_assert(sizeof(SuCoriolisState) == 1200 && sizeof(SuCoriolisCalcBlock) == 2256);

#pragma pack(pop)
