// Constant data of the NIST-14 mixture property calculation: the slot map,
// one 73-constant row per fluid, the pair tables and small constant tables.
#pragma once

#include <array>

namespace qx::nist14 {

inline constexpr int kFluidCount = 17;
inline constexpr int kSlotCount = 23;
inline constexpr int kRowLength = 73;

// Field numbers of a fluid row.
enum FluidField : int {
    kFieldB1 = 0,
    kFieldPc = 32, kFieldRhoc = 33, kFieldTc = 34, kFieldR = 35, kFieldPt = 36,
    kFieldRhoTl = 37, kFieldTt = 38, kFieldGamma = 39, kFieldTmax = 40, kFieldM = 41,
    kFieldTb = 42, kFieldOmega = 43, kFieldCp0 = 44, kFieldH = 51, kFieldS = 52,
    kFieldHfus = 53, kFieldSigma = 54, kFieldEpsK = 55, kFieldVisc = 56,
    kFieldCond = 63, kFieldShape = 69
};

struct FluidRow {
    std::array<double, kRowLength> c;
    // Which groups of fields the row holds (the main constants, the
    // shape-factor coefficients and gamma are always there). A fluid without
    // its own equation maps onto the reference by the shape-factor
    // correlation; one without its own transport coefficients takes the
    // reference's through the mixture rules, with its own molar mass.
    bool hasMbwr;       // fields 0-31 (published)
    bool hasIdealGas;   // fields 44-52 (published, or derived: see below)
    bool hasTransport;  // fields 56-68 (published)
    bool idealGasDerived;
};

// Ideal-gas fields 44-50 and the constants 51-52 of a fluid without
// published values, fitted to GERG-2008's ideal-gas heat capacity of the
// same component (make_ideal_gas_table.py writes Nist14IdealGasData.cpp),
// with the fit's largest relative cp0 deviation over 55-1000 K and 250-400 K.
struct DerivedIdealGas {
    int fluid;
    double cp0[7];
    double h, s;
    double maxDeviation, maxDeviationMeasuring;
};
extern const DerivedIdealGas kDerivedIdealGas[];
extern const int kDerivedIdealGasCount;

// Short name of fluid 1..17 for log lines.
const char* FluidName(int fluid);

// Composition slot to fluid number, 0 when the component is not modelled.
extern const std::array<int, kSlotCount> kComponentMap;

// Rows of fluids 1..17 at index fluid - 1.
extern const std::array<FluidRow, kFluidCount> kFluidRows;

enum PairTable : int { kPairXi = 0, kPairEta = 1, kPairOneMinusK = 2 };

// Pair parameter of fluids i and j (1..17), symmetric.
float PairParameter(PairTable table, int i, int j);

// Neufeld collision-integral constants A..H of (1,1) and (2,2).
extern const std::array<double, 8> kNeufeld11;
extern const std::array<double, 8> kNeufeld22;

inline constexpr double kPrOmegaA = 0.45723553;
inline constexpr double kPrOmegaB = 0.077796074;
inline constexpr std::array<double, 3> kPrKappa{0.37464, 1.54226, -0.26992};
inline constexpr double kPrOnePlusRoot2 = 2.414213562;
inline constexpr double kPrRoot2MinusOne = 0.414213562;
inline constexpr double kPrTwoRoot2 = 2.828427124;

inline constexpr std::array<double, 6> kFactorials{1, 1, 2, 6, 24, 120};

// Pseudo vapour pressure of a single-phase label.
inline constexpr std::array<double, 4> kPseudoA{-3.3466262, -0.099145207, 1.01596939, -1.032780679};
inline constexpr std::array<double, 6> kPseudoB{0.2904927517, 0.0164073501, -0.00967894565,
                                                0.00174161549, -0.00015697411, 5.87311295e-06};

// Scaling of properties 4..12 of a phase column.
inline constexpr std::array<double, 9> kPropertyScale{1, 0.001, 1, 1, 1, 1, 1, 1, 1000};

} // namespace qx::nist14
