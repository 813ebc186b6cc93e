// The orifice meter run's calculation block: inputs, factors and results of
// the last calc period. It is the body of the class volume file (after its
// length word), so every offset is part of that file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowcalc/gasProps/CAGA8.h"
#include "flowcalc/gasProps/GasTypes.h"

// Copy of the meter run's analysis fields (36 f32).
struct Aga3GasQuality {
    GasAnalysis analysis;   // 0   mole percent, meter-run order
    float item21;           // 84  register 3.119
    float c6Plus;           // 88
    float heatingValue;     // 92
    float relDensity;       // 96
    float sqrtRelDensity;   // 100
    float k;                // 104
    float viscosity;        // 108
    float item28;           // 112
    float nx19Ft;           // 116
    float nx19Fp;           // 120
    float c7Plus;           // 124
    float item32;           // 128
    float waterContent;     // 132 entered water content
    float waterReference;   // 136 W0, the water content subtracted in Fw
    float item35;           // 140
};
static_assert(sizeof(Aga3GasQuality) == 144, "36 f32");

// Methods 2, 9 and 10 name the items by the first name; the 1985 method
// (method 1) keeps its own factors in the same places (second name).
struct Aga3CalcBlock {
    float Y;                                   // 0
    union { float FIp; float Ftf; };           // 4   sqrt(2 rho dP) in meter-run units
    float Zb;                                  // 8
    float Zf;                                  // 12
    float Fpv;                                 // 16
    union { float Ev; float Fr; };             // 20
    union { float d; float Fa; };              // 24  orifice bore at flowing temperature
    union { float D; float Fpb; };             // 28  pipe bore at flowing temperature
    union { float baseDensity; float Ftb; };   // 32
    union { float qm; float Fg; };             // 36  mass flow rate
    float Fw;                                  // 40
    float flowFactor;                          // 44  flow multiplier (x Cd when fixed); 1985: Fb Fpb Ftb ...
    float k;                                   // 48  isentropic exponent (7.13)
    float viscosity;                           // 52  (7.14)
    float relDensity;                          // 56
    float nx19Ft;                              // 60
    float nx19Fp;                              // 64
    float heatingValue;                        // 68
    union { float beta; float frB; };          // 72  1985: b of Fr
    union { float beta2; float yCoef1985; };   // 76
    union { float beta4; float plateExpansion; };  // 80 1985: plate expansion coefficient
    float P;                                   // 84  averaged static pressure (upstream)
    float dP;                                  // 88
    float Tf;                                  // 92
    float extension;                           // 96
    float sqrtRelDensity;                      // 100
    float Fl;                                  // 104 flow factor of the Cd iteration
    float FIcPerViscosity;                     // 108 4000 N_Ic D / (Ev d^2)
    float d2;                                  // 112
    Aga8DetailProps detail;                    // 116 also the GERG-2008 Zb, Zf and densities
    uint8_t spare252[8];                       // 252
    Aga3GasQuality gas;                        // 260
    uint32_t componentCount;                   // 404 (21)
    uint8_t spare408[4];                       // 408
    float yCoefficient;                        // 412 (0.41 + 0.35 beta^4) / k
    float cd[5];                               // 416 Cd0 .. Cd4
    float Cd;                                  // 436
    float Qb;                                  // 440 base volume rate
    float referenceTemp;                       // 444 of the unit row
    uint32_t cdPasses;                         // 448
    uint32_t status;                           // 452 Aga3Status bits
    uint8_t recalc[2];                         // 456 analysis or base settings changed
    uint8_t unitCode;                          // 458 register 0.10
    uint8_t zMethod;                           // 459 register 0.12
    uint8_t method;                            // 460 register 0.9
    uint8_t spare461;
    uint8_t options07;                         // 462 (1985: register 6.0)
    uint8_t options08;                         // 463 (1985: register 0.6)
    uint8_t options61;                         // 464
    uint8_t spare465[3];
    uint32_t unitRowAddress;                   // 468 run-time reference, no meaning in the file
    uint8_t waterEntered;                      // 472 register 0.15
    uint8_t spare473[3];
    float flowCoefficient;                     // 476 Qb / extension of the last period
    double periodVolume;                       // 480
    double periodEnergy;                       // 488
    double totals[4];                          // 496 copied at snapshot time
    float pipeRefTemp;                         // 528 register 32.4
    float plateRefTemp;                        // 532 register 32.3
    uint8_t spare536[176];                     // 536
    uint8_t runBlock[176];                     // 712 the meter run's block copied at snapshot time
};
static_assert(sizeof(Aga3CalcBlock) == 888, "class volume file body");
static_assert(offsetof(Aga3CalcBlock, detail) == 116 && offsetof(Aga3CalcBlock, gas) == 260);
static_assert(offsetof(Aga3CalcBlock, yCoefficient) == 412 && offsetof(Aga3CalcBlock, status) == 452);
static_assert(offsetof(Aga3CalcBlock, options07) == 462 && offsetof(Aga3CalcBlock, waterEntered) == 472);
static_assert(offsetof(Aga3CalcBlock, periodVolume) == 480 && offsetof(Aga3CalcBlock, pipeRefTemp) == 528);
static_assert(offsetof(Aga3CalcBlock, runBlock) == 712);

// Calc status bits of the block (offset 452).
enum Aga3Status : uint32_t {
    kAga3StatusGeometry = 0x1,          // geometry or Cd error (1985: any factor fallback)
    kAga3StatusNx19Fallback = 0x2,      // NX-19 method 1 fell back to the methane method
    kAga3StatusExpansion = 0x4,         // expansion factor failed
    kAga3StatusAirZ = 0x8,              // base compressibility of air out of range
    kAga3StatusYNotPositive = 0x10,     // Y not positive in Fl
    kAga3StatusCdOverrun = 0x20,        // Cd iteration overrun
    kAga3StatusBaseVolume = 0x40,       // base-volume error
    kAga3StatusFlowingZ = 0x80,         // flowing compressibility failed
    kAga3StatusBaseZ = 0x100,           // base compressibility failed
};

// Option bits of the block's option bytes (methods 2, 9, 10).
enum Aga3OptionBits : uint8_t {
    kAga3Opt07CdIteration = 0x08,       // 0.7 bit 3: Cd by the iteration, else register 3.12
    kAga3Opt07FlowMultiplier = 0x10,    // 0.7 bit 4: qm times register 7.12
    kAga3Opt07UpstreamTap = 0x20,       // 0.7 bit 5: static pressure taken at the upstream tap
    kAga3Opt08Expansion = 0x02,         // 0.8 bit 1: expansion factor on
    kAga3Opt08Fpv = 0x10,               // 0.8 bit 4: compressibility on
    kAga3Opt08WaterVapour = 0x20,       // 0.8 bit 5
    kAga3Opt61LiveQuality = 0x20,       // 6.1 bit 5: live gas-quality update
    kAga3Opt61Monel = 0x10,             // 6.1 bit 4: Monel orifice plate
};
