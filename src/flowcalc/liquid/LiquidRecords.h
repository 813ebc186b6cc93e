// The two records of the liquid meter run that the correction library works
// on: the liquid configuration (saved with the class configuration file) and
// the liquid correction state (saved in the data file). Packed little-endian;
// every field the library touches sits at its stored offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

#pragma pack(push, 1)
// Packing makes the stored offsets hold: DensityValue sits at 261, where normal alignment would
// insert padding before it. Such floats are unaligned, so access them through the record and don't
// hand out their address as a float pointer. Register has to stay four bytes long, since
// VolumeRegister at 309 and MassRegister after it end where HighFlowLimit begins at 317.
struct LiquidConfig {
    // Reserved runs hold the place of stored bytes this library doesn't name. A new field has to
    // be cut out of one, byte for byte, or everything behind it shifts.
    uint8_t reserved0[232];
    float PressFallbackHigh;  // 232
    float PressFallbackLow;
    float TempFallbackHigh;  // 240
    float TempFallbackLow;
    uint8_t MassMode;  // 248
    uint8_t Commodity;
    float AtmosphericPressure;  // 250
    uint8_t DensityEntered;     // 254
    Register DensityRegister;   // 255
    uint8_t DensityIsObserved;  // 259
    uint8_t DensityUnit;
    float DensityValue;       // 261
    float DensityForDisplay;  // 265
    uint8_t AlphaFromCommodity;  // 269
    // Not yet in 1/degF: LiquidRun::AlphaToPerDegF supplies the multiplier for that.
    float Alpha60;               // 270
    uint8_t reserved274[10];
    uint8_t CtlComputed;  // 284
    float FixedCtl;
    uint8_t CplComputed;  // 289
    float FixedCpl;
    float OldMeterFactor;  // 294
    uint8_t CtlEnabled;    // 298
    uint8_t CplEnabled;
    uint8_t reserved300[4];
    uint8_t InputType;  // 304
    uint8_t reserved305[4];
    Register VolumeRegister;  // 309
    Register MassRegister;
    float HighFlowLimit;  // 317
    float LowFlowLimit;
    float MassHighFlowLimit;  // 325
    float MassLowFlowLimit;
    uint8_t reserved333;
    // AlternateBaseTemperatureF returns 68 degF for 0 as well, so a caller has to rule out 0
    // before using it.
    uint8_t BaseTemperatureSelect;  // 334
    char Text1[24];                 // 335
    char Text2[24];
    uint8_t SwFixed;       // 383
    Register SwRegister;   // 384
    uint8_t reserved388[164];
    float DensityFactor;  // 552
    uint8_t reserved556;
    // 0 clamps an input to the limit it exceeds. Non-zero lets the value through, except for rules
    // with clampAlways, but the error and the event still occur.
    uint8_t ExtendedRange;  // 557
    // LiquidLatch counts from the start of the record, not of this array: offset 558 is
    // LimitBytes[0] and 575 is LimitBytes[17].
    uint8_t LimitBytes[25];  // 558-582: latches; 575 is the negative-pressure flag
    float Total1Rollover;    // 583
    float Total2Rollover;
    uint8_t reserved591[337];
};

struct LiquidCalcState {
    uint8_t reserved0[1248];
    double Ctl;  // 1248
    double Cpl;
    double CompressibilityF;
    double Ctpl;
    double Alpha60;  // 1280
    float LiveDensityRaw;  // 1288
    float reserved1292[2];
    // Check this before using Ctl, Cpl or Ctpl: after a skipped pass they still hold earlier
    // results.
    uint8_t PassStatus;  // 1300: register 35.14
    uint8_t NotConverged;
    uint8_t CalcStatus;
    uint8_t reserved1303;
    double BaseDensity;  // 1304
    double FlowingDensity;
    uint8_t reserved1320[32];
    double K0;  // 1352
    double K1;
    double K2;
    float BasePressurePsia;  // 1376
    float BaseTemperatureF;
    float VaporPressure;  // 1384
    float MeterFactor;
    float Setting305;
    float SwPercent;
    double LastIv;  // 1400
    double BaseRelDensity;  // 1408
    double ObservedRelDensity;
    double ReferenceRd60[2];  // 1424: low, high
    double ReferenceRhoC[2];  // 1440
    double ReferenceTc[2];    // 1456
    double ReferenceZc[2];    // 1472
    double ReferenceK[2][4];  // 1488
    double ReferenceReducedTemp[12];  // 1552
    double ReferenceObservedRd[12];   // 1648
    double BracketHighRd60;  // 1744
    double BracketLowRd60;
    double BracketHighRdObs;  // 1760
    double BracketLowRdObs;
    double GuessRdObs;  // 1776
    double GuessRd60;
    double NextRdObs;  // 1792
    double NextRd60;
    double SolvedRd60;  // 1808
    double FlowingTemperatureK;
    double CompressA;  // 1824
    double CompressB;
    // In psig, so 0 is the base condition. AtAlternateBase overwrites this and the two
    // temperatures while its step runs, then restores them; the step's other results stay in the
    // record.
    double FlowingPressure;  // 1840
    double FlowingTemperature;
    // The same temperature as FlowingTemperature on the IPTS-68 scale, from ToIpts68. Change both
    // together, or the corrections work from two different temperatures.
    double FlowingTemperature68;
    double DensityInput;  // 1864
    double DensityInputPressure;
    double DensityInputTemperature;
    uint8_t reserved1888[616];
};
#pragma pack(pop)

// The size and offset checks turn a layout slip into a compile error instead of misread saved
// data. They don't cover each field: swapping two neighbours of equal size, such as HighFlowLimit
// and LowFlowLimit, still compiles.
static_assert(sizeof(LiquidConfig) == 928);
static_assert(offsetof(LiquidConfig, Commodity) == 249);
static_assert(offsetof(LiquidConfig, DensityRegister) == 255);
static_assert(offsetof(LiquidConfig, DensityValue) == 261);
static_assert(offsetof(LiquidConfig, Alpha60) == 270);
static_assert(offsetof(LiquidConfig, CtlComputed) == 284);
static_assert(offsetof(LiquidConfig, FixedCpl) == 290);
static_assert(offsetof(LiquidConfig, CtlEnabled) == 298);
static_assert(offsetof(LiquidConfig, InputType) == 304);
static_assert(offsetof(LiquidConfig, VolumeRegister) == 309);
static_assert(offsetof(LiquidConfig, BaseTemperatureSelect) == 334);
static_assert(offsetof(LiquidConfig, SwRegister) == 384);
static_assert(offsetof(LiquidConfig, DensityFactor) == 552);
static_assert(offsetof(LiquidConfig, ExtendedRange) == 557);
static_assert(offsetof(LiquidConfig, LimitBytes) == 558);
static_assert(offsetof(LiquidConfig, Total1Rollover) == 583);

static_assert(sizeof(LiquidCalcState) == 2504);
static_assert(offsetof(LiquidCalcState, Ctl) == 1248);
static_assert(offsetof(LiquidCalcState, Alpha60) == 1280);
static_assert(offsetof(LiquidCalcState, PassStatus) == 1300);
static_assert(offsetof(LiquidCalcState, CalcStatus) == 1302);
static_assert(offsetof(LiquidCalcState, BaseDensity) == 1304);
static_assert(offsetof(LiquidCalcState, K0) == 1352);
static_assert(offsetof(LiquidCalcState, BasePressurePsia) == 1376);
static_assert(offsetof(LiquidCalcState, VaporPressure) == 1384);
static_assert(offsetof(LiquidCalcState, LastIv) == 1400);
static_assert(offsetof(LiquidCalcState, ReferenceRd60) == 1424);
static_assert(offsetof(LiquidCalcState, ReferenceK) == 1488);
static_assert(offsetof(LiquidCalcState, ReferenceReducedTemp) == 1552);
static_assert(offsetof(LiquidCalcState, ReferenceObservedRd) == 1648);
static_assert(offsetof(LiquidCalcState, BracketHighRd60) == 1744);
static_assert(offsetof(LiquidCalcState, SolvedRd60) == 1808);
static_assert(offsetof(LiquidCalcState, FlowingPressure) == 1840);
static_assert(offsetof(LiquidCalcState, DensityInput) == 1864);
static_assert(offsetof(LiquidCalcState, DensityInputTemperature) == 1880);

// Latch bytes by their offset in the configuration.
inline uint8_t& LiquidLatch(LiquidConfig& cfg, uint16_t offset)
{
    // The offset isn't range-checked and must lie within the 928 bytes of the record. The
    // reference points into the record passed in, so a latch set on a working copy lasts only if
    // that copy is written back.
    return reinterpret_cast<uint8_t*>(&cfg)[offset];
}

// PassStatus value of a pass that ran no correction (entered base density at
// base conditions other than 60 degF and 14.696 psia): the factors are stale.
inline constexpr uint8_t kLiquidPassSkipped = 1;
