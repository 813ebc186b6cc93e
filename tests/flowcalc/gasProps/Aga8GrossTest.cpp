#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "flowcalc/gasProps/Aga8Gross.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

constexpr double kR = 0.00831451;   // MPa dm3/(mol K)

float DegF(double kelvin) { return static_cast<float>(kelvin * 1.8 - 459.67); }
float Psia(double kPa) { return static_cast<float>(kPa / 6.894757); }

// Molar density (mol/dm3) of the last flowing state.
double Density(const GrossMethodState& s) { return s.P / (kR * s.T * s.Zf); }

// The heating value (BTU/ft3) a meter run with the given base conditions
// enters for a gas whose heating value at 0 degC metering and 25 degC
// combustion is hvRef (MJ/m3): the meter run's figure is metered and burnt at
// its base conditions.
float BtuAtBase(double hvRef, float relDensity, float baseTempF, float basePsia)
{
    const double T = static_cast<float>((baseTempF + 459.67) / 1.8);
    const double P = static_cast<float>(basePsia * 0.006894757);
    const float corrected = relDensity * (1.0f + (static_cast<float>(T) - 273.15f) * 2.1113e-5f);
    const double bAir = -0.12527 + 0.000591 * T - 6.62e-7 * T * T;
    const double toRef = 1.2929215 * corrected / (28.96256 / (bAir + kR * T / P) * relDensity) *
                         (1.0 + (T - 298.15) * 0.0001027);
    return static_cast<float>(hvRef / toRef * 28.316847 / 1.055056);
}

// NIST's example of its gross routines: relative density, N2 and CO2 at
// 0 degC and 101.325 kPa; the state at 300 K and 10000 kPa.
constexpr float kNistRelDensity = 0.7112387718599272f;
constexpr float kNistCo2 = 6.0f, kNistN2 = 2.0f;
constexpr float kNistBaseF = 32.0f;
const float kNistBasePsia = Psia(101.325);
const float kNistTempF = DegF(300.0);
const float kNistPressPsia = Psia(10000.0);
constexpr double kNistMethod2Density = 5.197833636353455;
constexpr double kNistMethod2HeatingValue = 42.15440903329388;   // MJ/m3
constexpr double kNistMethod1HeatingValue = 41.37676728724603;
constexpr double kNistMethod1Density = 5.144374668159809;

// Method 2 reaches the example within 1e-5 (9.0e-6 in the density): its
// hydrocarbon parameter follows the relation linear in the molar mass (with
// the hydrocarbon's own B at 273.15 K instead it would come within 3e-6).
TEST(Aga8Gross, NistExampleMethod2)
{
    CAga8Gross g;
    float zb = 0;
    ASSERT_EQ(0, g.InitGrossComposition(&zb, kNistRelDensity, kNistCo2, kNistN2, kNistBaseF, kNistBasePsia));
    const GrossMethodState& s = g.state;
    // the volumetric heating value of the gas it found, at the base state
    const double hv = s.xCH * s.H / (zb * kR * s.T / s.P);
    EXPECT_LT(Rel(hv, kNistMethod2HeatingValue), 1.1e-5) << hv;
    int st = 0;
    float zf = 0;
    const float fpv = g.CalcGrossFpv(&zf, st, kNistTempF, kNistPressPsia);
    EXPECT_EQ(0, st);
    EXPECT_LT(Rel(Density(s), kNistMethod2Density), 1e-5) << Density(s);
    EXPECT_EQ(zf, s.Zf);
    EXPECT_FLOAT_EQ(fpv, std::sqrt(zb / zf));
}

// Method 1 fed with the example's heating value, and with the one the
// example's method 2 derives: that gas is method 2's, 2 % N2.
TEST(Aga8Gross, NistExampleMethod1)
{
    struct Case { double hv, density, n2; };
    for (const Case& c : {Case{kNistMethod1HeatingValue, kNistMethod1Density, NAN},
                          Case{kNistMethod2HeatingValue, kNistMethod2Density, 0.02}}) {
        CAga8Gross g;
        ErrorSet e;
        float zb = 0;
        const float btu = BtuAtBase(c.hv, kNistRelDensity, kNistBaseF, kNistBasePsia);
        ASSERT_EQ(0, g.CalcGrossCharacterizationFpv(e, &zb, kNistRelDensity, kNistCo2, btu, kNistBaseF,
                                                    kNistBasePsia));
        EXPECT_TRUE(e.codes.empty());
        const GrossMethodState& s = g.state;
        if (!std::isnan(c.n2)) {
            EXPECT_NEAR(s.xN2, c.n2, 5e-6);
        }
        int st = 0;
        g.CalcGrossFpv(nullptr, st, kNistTempF, kNistPressPsia);
        EXPECT_EQ(0, st);
        EXPECT_LT(Rel(Density(s), c.density), 2e-6) << c.hv << ": " << Density(s);
    }
}

// ISO 12213-3 Annex C gases without hydrogen through method 1 (superior heating
// value at 25 degC combustion, 0 degC and 1.01325 bar metering; relative
// density; CO2): the published SGERG-88 Z to the rounding of five decimals
// (the equivalent-hydrocarbon model is the same), at up to 120 bar.
TEST(Aga8Gross, IsoExamplesByMethod1)
{
    struct IsoGas { float hs, rd, co2; double z[2][5]; };
    const IsoGas gases[] = {
        {40.66f, 0.581f, 0.6f, {{0.84084, 0.86202, 0.88007, 0.90881, 0.92996},
                                {0.72146, 0.75969, 0.79257, 0.84492, 0.88322}}},
        {40.62f, 0.609f, 0.5f, {{0.83397, 0.85615, 0.87500, 0.90491, 0.92690},
                                {0.71140, 0.75079, 0.78472, 0.83877, 0.87832}}},
        {43.53f, 0.650f, 1.5f, {{0.79415, 0.82210, 0.84553, 0.88223, 0.90893},
                                {0.64322, 0.69062, 0.73196, 0.79778, 0.84554}}},
        {36.64f, 0.686f, 7.6f, {{0.82664, 0.85017, 0.87003, 0.90124, 0.92394},
                                {0.69557, 0.73828, 0.77463, 0.83166, 0.87269}}},
        {36.58f, 0.644f, 1.1f, {{0.85406, 0.87388, 0.89071, 0.91736, 0.93690},
                                {0.74939, 0.78473, 0.81490, 0.86266, 0.89749}}},
    };
    const double kelvin[5] = {270.0, 280.0, 290.0, 310.0, 330.0};
    const double kPa[2] = {6000.0, 12000.0};
    double worst = 0.0;
    for (const IsoGas& gas : gases) {
        CAga8Gross g;
        ErrorSet e;
        float zb = 0;
        ASSERT_EQ(0, g.CalcGrossCharacterizationFpv(e, &zb, gas.rd, gas.co2,
                                                    BtuAtBase(gas.hs, gas.rd, 32.0f, Psia(101.325)), 32.0f,
                                                    Psia(101.325)));
        for (int p = 0; p < 2; ++p) {
            for (int t = 0; t < 5; ++t) {
                int st = 0;
                float zf = 0;
                g.CalcGrossFpv(&zf, st, DegF(kelvin[t]), Psia(kPa[p]));
                EXPECT_EQ(0, st);
                const double dev = std::fabs(zf - gas.z[p][t]);
                EXPECT_LT(dev, 6e-6) << gas.hs << " MJ/m3, " << kelvin[t] << " K, " << kPa[p] << " kPa: " << zf;
                worst = std::fmax(worst, dev);
            }
        }
    }
    RecordProperty("worst", Text(worst));
}

// The density found lies on the gas branch of the virial equation of the
// state: P = rho R T Zf with Zf = 1 + B rho + C rho^2 and dP/drho > 0. The
// example's gas down to 250 K at 10-12 MPa (both methods), and gases with
// 10-20 % CO2 and N2 across 273-328 K up to 8.3 MPa.
TEST(Aga8Gross, FlowingDensityOnTheGasBranch)
{
    struct Gas { float rd, co2, n2; bool method1; };
    struct Case { Gas gas; std::vector<double> kelvin, kPa; };
    const std::vector<double> cold = {250.0}, coldKPa = {10000.0, 11000.0, 12000.0};
    const std::vector<double> span = {273.15, 300.0, 328.0}, spanKPa = {1000.0, 4000.0, 8300.0};
    const Case cases[] = {
        {{kNistRelDensity, kNistCo2, kNistN2, false}, cold, coldKPa},
        {{kNistRelDensity, kNistCo2, 0.0f, true}, cold, coldKPa},
        {{0.75f, 10.0f, 10.0f, false}, span, spanKPa},
        {{0.83f, 20.0f, 10.0f, false}, span, spanKPa},
        {{0.78f, 10.0f, 20.0f, false}, span, spanKPa},
        {{0.87f, 20.0f, 20.0f, false}, span, spanKPa},
        {{0.80f, 15.0f, 15.0f, false}, span, spanKPa},
    };
    for (const Case& c : cases) {
        CAga8Gross g;
        ErrorSet e;
        float zb = 0;
        if (c.gas.method1) {
            ASSERT_EQ(0, g.CalcGrossCharacterizationFpv(
                             e, &zb, c.gas.rd, c.gas.co2,
                             BtuAtBase(kNistMethod1HeatingValue, c.gas.rd, kNistBaseF, kNistBasePsia), kNistBaseF,
                             kNistBasePsia));
        } else {
            ASSERT_EQ(0, g.InitGrossComposition(&zb, c.gas.rd, c.gas.co2, c.gas.n2, 60.0f, 14.73f));
        }
        const GrossMethodState& s = g.state;
        for (double T : c.kelvin) {
            for (double kPa : c.kPa) {
                int st = 0;
                float zf = 0;
                const float fpv = g.CalcGrossFpv(&zf, st, DegF(T), Psia(kPa));
                ASSERT_EQ(0, st) << c.gas.rd << " " << c.gas.co2 << " " << c.gas.n2 << " at " << T << " K, " << kPa;
                const double rho = Density(s), B = s.B, C = s.C;
                EXPECT_NEAR(1.0 + B * rho + C * rho * rho, zf, 1e-6) << T << " K, " << kPa;
                EXPECT_GT(1.0 + 2.0 * B * rho + 3.0 * C * rho * rho, 0.0) << T << " K, " << kPa;
                EXPECT_FLOAT_EQ(fpv, std::sqrt(zb / zf));
            }
        }
    }
}

// Where the state's equation has no gas to offer the answer is status 1 with
// Fpv 1.0 and Zf left as it was: pressures far above the method's, a rich gas
// beyond the end of its gas branch (the equation's next root is liquid-like),
// a hydrocarbon lighter than methane whose third virial coefficient has no
// real value there.
TEST(Aga8Gross, FlowingDensityOutsideTheSearchRange)
{
    struct Case { float rd, co2, n2; double kelvin, kPa; };
    const Case cases[] = {
        {0.6f, 1.0f, 1.0f, 288.71, 137895.0},
        {kNistRelDensity, kNistCo2, kNistN2, 250.0, 30000.0},
        {0.86f, 0.0f, 0.0f, 250.0, 6000.0},
        {0.59f, 10.0f, 20.0f, 250.0, 5000.0},
    };
    for (const Case& c : cases) {
        CAga8Gross g;
        float zb = 0;
        ASSERT_EQ(0, g.InitGrossComposition(&zb, c.rd, c.co2, c.n2, 60.0f, 14.73f));
        int st = 0;
        float zf = 0.5f;
        EXPECT_EQ(1.0f, g.CalcGrossFpv(&zf, st, DegF(c.kelvin), Psia(c.kPa))) << c.rd << " " << c.kPa;
        EXPECT_EQ(1, st) << c.rd << " " << c.kPa;
        EXPECT_EQ(0.5f, zf);
        ErrorSet e;
        SetGrossFlowingErrors(e, st);
        EXPECT_EQ((std::set<int>{87, 121}), e.codes);
        EXPECT_EQ(0, st);
    }
    // Zb at the base state equals Zf there
    CAga8Gross g;
    float zb = 0, zf = 0;
    ASSERT_EQ(0, g.InitGrossComposition(&zb, 0.6f, 1.0f, 1.0f, 60.0f, 14.73f));
    int st = 0;
    EXPECT_NEAR(1.0f, g.CalcGrossFpv(&zf, st, 60.0f, 14.73f), 2e-6f);
    EXPECT_EQ(0, st);
}

TEST(Aga8Gross, FailureStatuses)
{
    CAga8Gross g;
    float zb = 0;
    // CO2 + N2 = 100 %: no hydrocarbon to characterise
    EXPECT_EQ(1, g.InitGrossComposition(&zb, 1.2f, 50.0f, 50.0f, 60.0f, 14.73f));
    EXPECT_EQ(1.0f, zb);
    ASSERT_EQ(0, g.InitGrossComposition(&zb, 0.6f, 1.0f, 1.0f, 60.0f, 14.73f));
    int st = 0;
    EXPECT_EQ(1.0f, g.CalcGrossFpv(nullptr, st, 60.0f, 0.0f));   // zero pressure
    EXPECT_EQ(1, st);
    ErrorSet e;
    SetGrossFlowingErrors(e, st);
    EXPECT_EQ((std::set<int>{87, 121}), e.codes);
    EXPECT_EQ(0, st);
    struct Case { int status; std::set<int> codes; };
    for (const Case& c : {Case{1, {87, 88, 103, 116}}, Case{2, {87, 88, 103, 117}}, Case{3, {87, 88, 103, 118}}}) {
        ErrorSet b;
        int s = c.status;
        SetGrossBaseErrors(b, s);
        EXPECT_EQ(c.codes, b.codes);
    }
}

TEST(Aga8Gross, Method1Failure)
{
    CAga8Gross g;
    ErrorSet e;
    float zb = 0;
    // a density too high for any hydrocarbon of this heating value: no positive fraction
    EXPECT_EQ(1, g.CalcGrossCharacterizationFpv(e, &zb, 2.0f, 1.0f, 1000.0f, 60.0f, 14.73f));
    EXPECT_EQ(1.0f, zb);
    EXPECT_TRUE(e.codes.count(109));
}

} // namespace
