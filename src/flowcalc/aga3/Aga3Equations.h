// Factors of the orifice flow equation (AGA Report No. 3, 1992 and 2013
// editions, with the standard's Newton iteration of the discharge
// coefficient), free of the meter-run object. Single precision unless a
// function says otherwise; pressures, temperatures and diameters are in the
// meter run's units.
#pragma once

#include <cstdint>

#include "flowcalc/gasProps/GasTypes.h"

namespace aga3 {

// ---- Geometry ----------------------------------------------------------------------------------

// d x (1 + alpha x (T - Tref)), alpha per degree.
float DiameterAtTemp(float d, float alpha, float Tref, float T);
// A thermal expansion coefficient given in 1e-6 per degree, as a factor per degree.
float ExpansionPerDegree(float coefficientE6);

struct Aga3Geometry {
    float d, D;                // bores at flowing temperature
    float beta, beta2, beta4, beta8;
    double oneMinusBeta4;
    float Ev;                  // 1 / sqrt(1 - beta^4)
    float d2;
};

// Beta terms and Ev of bores d, D; betaCheck is the meter run's geometry
// check of these bores (0 good, 1-3 failure). A failure replaces the
// geometry by the 1.0 in orifice in a 4.026 in pipe and sets status bit 1.
void CalcBetaTerms(Aga3Geometry& g, int betaCheck, uint32_t& status);

// Cd0..Cd4 of the Reader-Harris/Gallagher equation in the iteration form, and
// FIc / viscosity = 4000 N_Ic D / (Ev d^2). N4 and N_Ic are columns 8 and 5 of
// the unit row. Real is the precision the terms are evaluated in (the
// selectable-units run evaluates them in double); they are stored as float.
template <typename Real = float>
void CalcCdCoefficients(const Aga3Geometry& g, float N4, float NIc, float cd[5], float& fIcPerViscosity);

// ---- Discharge coefficient ---------------------------------------------------------------------

constexpr int kCdMaxPasses = 100;

// Newton iteration of Cd on X = Fl / Cd from Cd0; passes receives the pass
// count. 100 passes set status 0x20 and errors 85 and 135 (last Cd returned).
float IterateCd(const float cd[5], float Fl, uint32_t& passes, uint32_t& status, TubeCalcErrorSink& sink);

// Fl of the iteration: FIc = viscosity x fIcPerViscosity / Y (Y not positive:
// without the division, status 0x10, error 84); FIc / FIp when FIp x 1000 > FIc,
// else 1000.
float CalcFi(uint32_t& status, float Y, float viscosity, float fIcPerViscosity, float FIp, TubeCalcErrorSink& sink);

// ---- Expansion factor --------------------------------------------------------------------------

// (0.41 + 0.35 beta^4) / k with the sum in double; 0 when the expansion
// factor is off (options08 bit 1 clear); k <= 0 sets status 4 and errors 82, 90.
float CalcYCoefficient(uint8_t options08, uint32_t& status, float k, float beta4, TubeCalcErrorSink& sink);

// 1992 edition: Y = 1 - x, x = s dP / (P N3) x coefficient (s = 1000 for unit
// code 2). P <= 0 or x > 1 gives Y = 1, status 4, error 82 and 91 or 96.
float CalcY1992(uint8_t options08, int unitCode, float N3, uint32_t& status, float P, float dP, float coefficient,
                TubeCalcErrorSink& sink);

// 2013 edition: Y = 1 - (0.3625 + 0.1027 beta^4 + 1.132 beta^8)(1 - (P2/P)^(1/k)),
// P2 = P - s dP / N3, in double. Failures give Y = 1, status 4, error 82 and
// 91 (P), 92 (P2), 90 (k).
float CalcY2013(int unitCode, float N3, uint32_t& status, float P, float dP, float k, float beta4, float beta8,
                TubeCalcErrorSink& sink);

// ---- Density term FIp ---------------------------------------------------------------------------

// sqrt(2 rho_f dP) from the extension h = sqrt(dP P / (T + T0)) of the period
// when no density is measured or entered: rho_f = P Mair Gr Zb / (Zair Zf R T),
// so FIp = h sqrt(Gr) Fpv sqrt(2 Mair / (R Zair)) with R, Mair of the unit row.
// Zair outside 0.9 .. 1.1 is taken as 0.99959 (status 8, errors 83 and 129).
float CalcFip(const TubeUnitRow& row, uint32_t& status, float extension, float sqrtRelDensity, float zAir, float fpv,
              TubeCalcErrorSink& sink);
// sqrt(2 density dP) in double; 0 when the product is not positive.
float CalcFipFromDensity(float density, float dP);

// ---- Water vapour ------------------------------------------------------------------------------

// Saturated water content of natural gas, lb per MMscf, at P psia and T degF.
float CalcWaterContent(float psia, float tempF);
// 1 - (5576.925 / Pb) ((W - W0) / 18.015) / 1e6 with Pb in psia.
float CalcFw(float W, float basePsia, float W0);

// ---- Mass and volume ---------------------------------------------------------------------------

// (Nc pi/4) Ev d^2 Y Cd FIp in double.
float CalcMassFlow(float Nc, float Ev, float d2, float Y, float Cd, float FIp);

// ---- Per-second sampling -----------------------------------------------------------------------

// DP status bits.
enum Aga3DpBits : uint32_t {
    kDpBelowLow = 0x1,
    kDpAboveHigh = 0x2,
    kDpInputStatus2 = 0x4,
    kDpNoFlow = 0x8,
    kDpBelowLowRange = 0x10,
    kDpInputGood = 0x4000,
};

struct Aga3DpLimits {
    float high;       // register 7.1
    float low;        // register 7.2
    float cutoff;     // register 7.3
    float lowRange;   // level of status bit 0x10
};

struct Aga3DpSample {
    uint32_t status;  // DP status word
    float dp;         // as read (register 7.0)
    float dpUsed;     // used for flow (register 7.65)
};

// In approval mode: a DP beyond 1.15 x range in magnitude is held there (the
// sign kept) with error 241.
float LimitDpToRange(float dp, float range, TubeCalcErrorSink& sink);

// Limit bits and the no-flow cut-off; unless held, no flow zeroes the DP and
// the DP used, flow copies the DP into the DP used.
void ApplyDpLimits(Aga3DpSample& s, const Aga3DpLimits& limits, bool held);

// Static pressure at the upstream tap: P + dP x column 7 unless the tap is upstream.
float UpstreamPressure(float P, float dpUsed, const TubeUnitRow& row, bool upstreamTap);

// sqrt(dP / (T + T0) x P) in double; 0 when the product is not positive.
float CalcExtension(float dP, float T, float P, const TubeUnitRow& row);

// Rate status bits: 4 above high, 2 below low.
uint32_t RateLimitBits(float rate, float high, float low);

// ---- Calc-period averages ----------------------------------------------------------------------

// sqrt(x), -sqrt(-x) below 0.
float SignedSqrt(float x);
double SignedSqrt(double x);
// s |s|: the value a mean of signed square roots stands for.
float SignedSquare(float s);
double SignedSquare(double s);

// Sums of a calc-period statistics block.
struct Aga3PeriodSums {
    float pFlow, pAll;           // static pressure over flowing / all seconds
    float sqrtPFlow, sqrtPAll;
    float tFlow, tAll;
    float sqrtTFlow, sqrtTAll;
    float extension;             // flowing seconds
    double dp, sqrtDp;           // flowing seconds
    uint32_t flowCount;
    uint32_t cycleCount;
};

struct Aga3PeriodInputs {
    float P, dP, Tf, extension;
};

enum class Aga3PeriodKind { Flowing, NoFlow, Empty };

// Averages of the period into in. Flowing: means over the flowing seconds.
// No flowing second: P (and T when live) over all seconds, dP and extension 0.
// No second at all: in is left as it was.
Aga3PeriodKind AveragePeriodInputs(Aga3PeriodInputs& in, const Aga3PeriodSums& s, bool sqrtAveraging,
                                   bool temperatureLive);

} // namespace aga3
