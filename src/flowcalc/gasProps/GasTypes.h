// Types shared by the gas-property methods and the meter runs that call them.
#pragma once

#include <cstdint>

// A meter run's analysis: 21 mole percent values in the meter-run order.
enum GasItem : int {
    kGasN2 = 0, kGasCO2, kGasH2S, kGasH2O, kGasHe, kGasCH4, kGasC2H6, kGasC3H8,
    kGasNC4, kGasIC4, kGasNC5, kGasIC5, kGasNC6, kGasNC7, kGasNC8, kGasNC9,
    kGasNC10, kGasO2, kGasCO, kGasH2, kGasAr,
    kGasItemCount
};

struct GasAnalysis {
    float item[kGasItemCount];
};
static_assert(sizeof(GasAnalysis) == 84, "GasAnalysis is 21 f32 in the configuration block");

// Calculation error and warning codes (bits of the meter run's error words)
// set by the gas-property methods.
enum TubeCalcError : int {
    kCalcErrSgergPressureRange = 64,
    kCalcErrSgergTemperatureRange = 65,
    kCalcErrSgergRelDensityRange = 66,
    kCalcErrSgergCo2Range = 67,
    kCalcErrSgergHeatingValueRange = 68,
    kCalcErrSgergConflictingInputs = 69,
    kCalcErrSgergNoConvergence1 = 70,
    kCalcErrSgergNoConvergence2 = 71,
    kCalcErrSgergN2Range = 72,
    kCalcErrSgergN2Co2Range = 73,
    kCalcErrSgergN2Conflict = 74,
    kCalcErrSgergNoSolutionB = 75,
    kCalcErrSgergNoSolutionC = 76,
    kCalcErrSgergNoSolutionIter = 77,
    kCalcErrSgergRefConditions = 79,
    kCalcErrGeometry = 80,
    kCalcErrNx19Warning = 81,
    kCalcErrExpansionFactor = 82,
    kCalcErrFip = 83,
    kCalcErrFi = 84,
    kCalcErrCd = 85,
    kCalcErrBaseDensity = 86,
    kCalcErrCompressibility = 87,
    kCalcErrPrecalc = 88,
    kCalcErrIsentropicZero = 90,
    kCalcErrYUpstreamPressure = 91,
    kCalcErrYDownstreamPressure = 92,
    kCalcErrOrificeDiameter = 93,
    kCalcErrPipeDiameter = 94,
    kCalcErrYNotPositive = 96,
    kCalcErrPressureBaseZero = 97,
    kCalcErrFtFpCalc = 98,
    kCalcErrFpMeth1Divisor = 101,
    kCalcErrGrossNoConvergenceZb = 103,
    kCalcErrDetailNoConvergenceZb = 104,
    kCalcErrDetailDensity1 = 105,
    kCalcErrDetailDensity2 = 106,
    kCalcErrDetailDensity3 = 107,
    kCalcErrGrossMethod1NoConvergence = 109,
    kCalcErrGergNoConvergenceBase = 110,
    kCalcErrGergNoConvergenceFlowing = 111,
    kCalcErrGergNoConvergenceLp1 = 112,
    kCalcErrGergNoConvergenceLp2 = 113,
    kCalcErrGergPressureZero = 114,
    kCalcErrInvalidZMethod = 115,
    kCalcErrGrossNegativeDensity = 116,
    kCalcErrGrossMaxDensity = 117,
    kCalcErrGrossNoConvergence = 118,
    kCalcErrNx19ZfRange = 119,
    kCalcErrGrossPressureRange = 121,
    kCalcErrDetailBaseNoConvergence = 124,
    kCalcErrDetailBaseNegativeDensity = 125,
    kCalcErrDetailBaseMaxDensity = 126,
    kCalcErrDetailBaseDidNotConverge = 127,
    kCalcErrRelDensityLow = 128,
    kCalcErrZBaseReplaced = 129,
    kCalcErrRelDensityZero = 130,
    kCalcErrStaticPressureZero = 131,
    kCalcErrFlowDensity = 133,
    kCalcErrCdIterations = 135,
    kCalcErrFw = 138,
    kCalcErrBetaBelow01 = 139,
    kCalcErrBetaBelow02 = 140,
    kCalcErrBetaAbove06 = 141,
    kCalcErrBetaAbove075 = 142,
    kCalcErrStaticPressureUrl = 240,
    kCalcErrDpUrl = 241,
};

// Where the methods put their error codes: the meter run implements it on
// its calculation error words; the gas-factor tables and tests have their own.
class TubeCalcErrorSink {
public:
    // Sets the code's bit; 1 when the code is out of range (nothing set), else 0.
    virtual int SetCalcError(int code) = 0;

protected:
    ~TubeCalcErrorSink() = default;
};

// Unit-system rows of the meter runs (code 0 and 1 US customary, 2 metric with
// kPa and degC, 3 SI with kPa and K), 14 single-precision columns each.
enum TubeUnitColumn : int {
    kUnitGasConstant = 1,        // R in the row's units
    kUnitMolarMassAir = 2,
    kUnitReferenceTemp = 3,
    kUnitNc = 4,
    kUnitNIc = 5,
    kUnitN3 = 6,
    kUnitDpToPressure = 7,
    kUnitN4 = 8,
    kUnitTempOffset = 9,         // T0: offset to absolute temperature
    kUnitPressureToPsia = 10,
    kUnitSecondsPerHour = 12,
    kUnitColumnCount = 14
};

struct TubeUnitRow {
    float col[kUnitColumnCount];
};

constexpr int kUnitSystemCount = 4;
extern const TubeUnitRow TubeUnitConstants[kUnitSystemCount];

// The row of a unit-system code; codes outside 0..3 take row 0.
const TubeUnitRow& TubeUnitRowFor(int unitCode);
