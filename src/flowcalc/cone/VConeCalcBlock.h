// The cone meter run's calculation block and its flow-coefficient table.
// The block is the body of the class volume file; where it agrees with the
// orifice block the offsets are the same, so the old results record of both
// classes converts alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowcalc/aga3/Aga3CalcBlock.h"
#include "qxCommon/RegisterTypes.h"
#include "flowcalc/gasProps/CAGA8.h"

struct VConePoint {
    float reynolds;    // x_i
    float coefficient; // y_i
};

// The class configuration block (the body of the class configuration file):
// the DP input and its limits where the orifice run keeps them, then the
// element and the flow-coefficient table (points in ascending Reynolds number).
struct VConeConfig {
    Register dpInput;       // 0   register 4.1
    float unused4;          // 4
    float dpLow;            // 8   register 7.2
    float dpHigh;           // 12  register 7.1
    float dpCutoff;         // 16  register 7.3
    float dpLowRange;       // 20  level of DP status bit 0x10
    int16_t waferCone;      // 24  register 6.4: 0 V-Cone, else wafer cone
    int16_t count;          // 26  register 6.5: points in use, 0..16
    VConePoint point[16];   // 28  registers 7.26-7.57
};
static_assert(sizeof(VConeConfig) == 156 && offsetof(VConeConfig, waferCone) == 24);
static_assert(offsetof(VConeConfig, count) == 26 && offsetof(VConeConfig, point) == 28);
// The part the orifice run's DP handling shares.
constexpr size_t kVConeDpConfigBytes = 24;

struct VConeCalcBlock {
    float Y;                    // 0   expansion factor (7.60)
    float S;                    // 4   sqrt(2 rho_f dP) in run units (7.70)
    float Zb;                   // 8
    float Zf;                   // 12
    float Fpv;                  // 16
    float E;                    // 20  1 / sqrt(1 - beta^4)
    float d;                    // 24  cone at flowing temperature
    float D;                    // 28  pipe at flowing temperature
    float baseDensity;          // 32
    float qm;                   // 36  lbm/h in US units
    float Fw;                   // 40
    float flowFactor;           // 44  7.12, times Cf when fixed
    float k;                    // 48
    float viscosity;            // 52
    float relDensity;           // 56
    float nx19Ft;               // 60
    float nx19Fp;               // 64
    float heatingValue;         // 68
    float beta;                 // 72
    float beta2;                // 76  1 - d^2 / D^2
    float beta4;                // 80
    float P;                    // 84  averaged static pressure
    float dP;                   // 88
    float Tf;                   // 92
    float extension;            // 96
    float sqrtRelDensity;       // 100
    float reynolds;             // 104 of the last table lookup
    float FIcPerViscosity;      // 108 orifice working value, not used here
    float d2;                   // 112
    Aga8DetailProps detail;     // 116
    uint8_t spare252[8];        // 252
    Aga3GasQuality gas;         // 260
    uint32_t componentCount;    // 404
    uint8_t spare408[4];        // 408
    float expansionItem;        // 412 1.0 at each calculation
    float cd[5];                // 416 orifice working values, not used here
    float Cf;                   // 436
    float Qb;                   // 440
    float referenceTemp;        // 444 of the unit row
    uint32_t cfPasses;          // 448
    uint32_t status;            // 452 VConeStatus bits
    uint8_t recalc[2];          // 456
    uint8_t unitCode;           // 458 register 0.10
    uint8_t zMethod;            // 459 register 0.12
    uint8_t method;             // 460 register 0.9
    uint8_t spare461;
    uint8_t options60;          // 462 register 6.0
    uint8_t options68;          // 463 register 6.8
    uint8_t options61;          // 464 register 6.1
    uint8_t spare465[3];
    uint32_t unitRowAddress;    // 468 run-time reference, no meaning in the file
    uint8_t waterEntered;       // 472 register 0.15
    uint8_t spare473[3];
    float flowCoefficient;      // 476 Qb / extension of the last period
    double periodVolume;        // 480
    double periodEnergy;        // 488
    double totals[4];           // 496 day volume, day energy, running volume, running energy
    uint8_t unused528[360];     // 528
};
static_assert(sizeof(VConeCalcBlock) == 888 && sizeof(VConeCalcBlock) == sizeof(Aga3CalcBlock));
static_assert(offsetof(VConeCalcBlock, reynolds) == 104 && offsetof(VConeCalcBlock, detail) == 116);
static_assert(offsetof(VConeCalcBlock, gas) == 260 && offsetof(VConeCalcBlock, expansionItem) == 412);
static_assert(offsetof(VConeCalcBlock, Cf) == offsetof(Aga3CalcBlock, Cd));
static_assert(offsetof(VConeCalcBlock, status) == offsetof(Aga3CalcBlock, status));
static_assert(offsetof(VConeCalcBlock, options60) == 462 && offsetof(VConeCalcBlock, waterEntered) == 472);
static_assert(offsetof(VConeCalcBlock, periodVolume) == 480 && offsetof(VConeCalcBlock, totals) == 496);

// Status bits of the block (offset 452).
enum VConeStatus : uint32_t {
    kVConeStatusGeometry = 0x1,
    kVConeStatusNx19Fallback = 0x2,
    kVConeStatusExpansion = 0x4,
    kVConeStatusAirZSqrt = 0x8,
    kVConeStatusCfFallback = 0x20,
    kVConeStatusBaseDensity = 0x40,
    kVConeStatusFlowingZ = 0x80,
    kVConeStatusBaseZ = 0x100,
};

// Option bits of the block's option bytes.
enum VConeOptionBits : uint8_t {
    kVConeOpt60TableMode = 0x08,      // 6.0 bit 3: Cf from the table, else register 3.12
    kVConeOpt60FlowMultiplier = 0x10, // 6.0 bit 4: qm times register 7.12
    kVConeOpt60UpstreamTap = 0x20,    // 6.0 bit 5: static pressure taken upstream
    kVConeOpt68Fpv = 0x10,            // 6.8 bit 4: compressibility on
    kVConeOpt68WaterVapour = 0x20,    // 6.8 bit 5
    kVConeOpt61LiveQuality = 0x20,    // 6.1 bit 5
};
