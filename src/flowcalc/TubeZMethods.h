// Compressibility of a meter run by its Z method (NX-19 0-3, AGA-8 gross 11,
// AGA-8 detail 12 and 14, SGERG-88 16, GERG-2008 17): the base call when the
// gas or the base conditions change, the flowing call every calc period.
// Conditions arrive in the meter run's units and are converted here.
#pragma once

#include <cstdint>

#include "flowcalc/gasProps/Aga8Gross.h"
#include "flowcalc/gasProps/CAGA8.h"
#include "flowcalc/gasProps/Gerg2008.h"
#include "flowcalc/gasProps/Sgerg88.h"

enum TubeZMethodCode : uint8_t {
    kZNx19 = 0,          // 0-3: NX-19, the code is the adjustment-factor method (0: 1 with live analysis)
    kZNx19Last = 3,
    kZAga8Gross = 11,
    kZAga8Detail = 12,
    kZAga8Detail2 = 14,
    kZSgerg88 = 16,
    kZGerg2008 = 17,
};

// The calc block's fields that the methods read and write.
struct TubeZValues {
    float& zb;
    float& zf;
    float& fpv;
    float& ft;                  // NX-19 adjustment factors
    float& fp;
    Aga8DetailProps& detail;    // AGA-8 detail record; also the GERG-2008 Zb, Zf and mass densities (lbm/ft3)
    GasAnalysis& analysis;      // mole percent; the detail base call leaves it normalised
};

struct TubeZConditions {
    uint8_t zMethod;
    uint8_t unitCode;
    bool liveAnalysis;          // NX-19 code 0 calculates its factors only with the live analysis
    float baseTemp, basePress;  // meter-run units, absolute
    float flowTemp, flowPress;  // meter-run units, absolute
    float relDensity;           // real relative density
    float heatingValue;         // BTU per cubic foot (codes 0, 1) or MJ per cubic metre (2, 3)
};

// Status bits returned (those of the orifice block).
enum TubeZStatus : uint32_t {
    kZStatusNx19Fallback = 0x2,
    kZStatusFlowingFailed = 0x80,
    kZStatusBaseFailed = 0x100,
};

class CTubeZMethods {
public:
    CTubeZMethods();

    // Zb (and the NX-19 factors) at base conditions; the error codes go to
    // the sink. A failure leaves Zb 1.0 and makes every flowing call of a
    // method that stands on its base state use Zf = Zb and Fpv 1.0 until a
    // base call of that method succeeds.
    uint32_t CalcBase(TubeCalcErrorSink& sink, const TubeZConditions& c, TubeZValues& v);

    // Zf and Fpv = sqrt(Zb/Zf) at flowing conditions. On any failure Zf = Zb
    // and Fpv = 1.0 (status 0x80) with the method's codes; a code of no
    // method sets 115.
    uint32_t CalcFlowing(TubeCalcErrorSink& sink, const TubeZConditions& c, TubeZValues& v);

    // The SGERG-88 coefficients of the meter run's FPV file (117 doubles).
    void LoadSgergTable(const double* table117);

    // Z method of the last successful base call; 0xFF when none or it failed.
    uint8_t BaseMethod() const { return m_baseMethod; }
    // True when the last base call of zMethod (or of its twin) succeeded.
    bool HasBase(uint8_t zMethod) const;
    const Gerg2008State& GergBase() const { return m_gergBase; }
    const Gerg2008State& GergFlowing() const { return m_gergFlowing; }
    const GergCompositionVector& GergComposition() const { return m_gergX; }
    CAga8Gross& Gross() { return m_gross; }
    CSgerg88& Sgerg() { return m_sgerg; }

private:
    CAga8Gross m_gross;
    CSgerg88 m_sgerg;
    Gerg2008State m_gergBase{};
    Gerg2008State m_gergFlowing{};
    GergCompositionVector m_gergX{};
    uint8_t m_baseMethod = 0xFF;
};

// The mass densities of the methods are in lbm/ft3.
inline constexpr double kKgM3PerLbmFt3 = 16.01846;

// Meter-run units to the units of the methods.
// A temperature in degF from a unit code (0, 1 degF, 2 degC, 3 K; any other
// code gives 60.0).
float ConvertTemperatureToF(uint8_t unitCode, float value);
float RunPressureToPsia(int unitCode, float p);
float DegFToKelvin(float tempF);
float DegFToCelsius(float tempF);
float PsiaToKPa(float psia);
float PsiaToBar(float psia);
// The heating value in the SGERG-88 unit (MJ per cubic metre).
float HeatingValueToMJm3(int unitCode, float hv);
