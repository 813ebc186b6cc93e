// The nozzle run's calculation: the nozzle and orifice expansibility and
// coefficients against python3-fluids, the steam table and the water
// viscosity against python3-iapws, and whole periods of gas and water with
// their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "flowcalc/nozzle/SuNozzleFlowRate.h"
#include "SuNozzleReference.h"
#include "flowcalc/nozzle/SuNozzleSteamTable.h"
#include "support/CalcErrorRecorder.h"
#include "flowcalc/aga3/Aga3FlowRate.h"

using qx::test::CalcErrorRecorder;
using namespace qx::sunozzleref;

namespace {

constexpr double kKPaPerPsi = 6.894757;
constexpr double kLbFt3 = 16.01846337;  // kg/m3
// In bar m3/(kmol K), so the density checks below take pressure in bar and molar mass in kg/kmol
// and get kg/m3.
constexpr double kR = 0.0831451;
constexpr double kAir = 28.9625;

// A period in mm, mbar, kPa, degC, cP and kg/m3.
struct Period {
    Aga3CalcBlock b{};
    sunozzle::SuNozzleCalcSettings s{};
    suaga3::SuAga3CalcUnits u{};
    CalcErrorRecorder sink;
    CTubeZMethods z;
    sunozzle::SuNozzleCalcOutputs out{};

    // Method 2 takes the nozzle path and 10 the orifice path. The arguments are copied into the
    // block once, so a test that wants another value changes the field before Run.
    Period(uint8_t method, uint8_t fluid, double D = 100.0, double d = 50.0, double P = 1000.0, double dP = 250.0,
           double T = 20.0)
    {
        // These factors lead to the units of the steam table: 20 degC becomes 68 degF, 689.4757
        // kPa becomes 100 psia, and 250 mbar is 25 kPa beside the static pressure.
        u.tempToF = {1.8, 32.0};
        u.dpToStatic = 0.1;
        u.staticToPsia = 1.0 / kKPaPerPsi;
        b.method = method;
        b.options07 = kAga3Opt07CdIteration;
        b.options08 = kAga3Opt08Expansion;
        b.recalc[1] = 1;
        b.P = static_cast<float>(P);
        b.dP = static_cast<float>(dP);
        b.Tf = static_cast<float>(T);
        b.k = 1.3f;
        b.viscosity = 0.011f;
        b.relDensity = 0.6f;
        b.sqrtRelDensity = std::sqrt(0.6f);
        // Pressure goes in as bar: the defaults give sqrt(10 x 250 / 293.15) = 2.92, and zero
        // pressure gives zero.
        b.extension = static_cast<float>(std::sqrt(P / 100.0 * dP / (T + 273.15)));
        s.fluid = fluid;
        s.base.orificeDiameter = static_cast<float>(d);
        s.base.pipeDiameter = static_cast<float>(D);
        s.base.baseTemp = 15.0f;
        s.base.basePress = 101.325f;
    }
    // Results land in b itself, so a second Run starts from the block the first one left.
    uint32_t Run()
    {
        aga3::Aga3CalcContext ctx{sink, z, {}};
        return sunozzle::CalcFlowRate(b, s, u, ctx, &out);
    }
    // The mass flow of the block's own factors and a density, kg/h.
    double MassFlowFor(double rhoF) const
    {
        // 0.7853975 is pi/4 and 0.036 gathers the units: 1e-6 for mm2 to m2, 10 for the root of
        // mbar to Pa, 3600 for seconds to hours. Since Ev, Y and Cd come from the block, this
        // checks how they are combined, not the factors themselves.
        return 0.036 * 0.7853975 * b.Ev * b.d2 * b.Y * b.Cd * std::sqrt(2.0 * rhoF * b.dP);
    }
};

// The expected value goes second; it is the divisor and must not be zero.
double Rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

TEST(SuNozzleEquations, NozzleExpansibilityMatchesFluids)
{
    for (const ExpansibilityRow& r : kNozzleYRows) {
        uint32_t status = 0;
        // The function takes the fourth power of beta, not beta.
        const float b4 = static_cast<float>(std::pow(r.beta, 4));
        EXPECT_NEAR(sunozzle::NozzleExpansibility(b4, r.P, r.dP, r.kappa, status), r.Y, 2e-6) << r.beta;
        EXPECT_EQ(status, 0u);
    }
}

TEST(SuNozzleEquations, NozzleExpansibilityEdges)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Zero or negative differential is an ordinary idle state and leaves the status alone. An
    // unusable kappa, or a differential that reaches the static pressure, also gives 1.0 but
    // raises 0x04.
    struct Row {
        float P, dP, kappa, Y;
        uint32_t status;
    } rows[] = {
        {1000, 0, 1.3f, 1.0f, 0},         // no differential: tau = 1 is not 0/0
        {1000, -5, 1.3f, 1.0f, 0},
        {1000, 50, 1.0f, 1.0f, 0x04},     // kappa - 1 = 0
        {1000, 50, 0.7f, 1.0f, 0x04},
        {1000, 1000, 1.3f, 1.0f, 0x04},   // nothing downstream
        {1000, 2000, 1.3f, 1.0f, 0x04},
        {1000, inf, 1.3f, 1.0f, 0x04},
        {1e6f, 0.01f, 1.3f, 0.9996f, 0},  // capped
    };
    for (const Row& r : rows) {
        uint32_t status = 0;
        EXPECT_FLOAT_EQ(sunozzle::NozzleExpansibility(0.0625f, r.P, r.dP, r.kappa, status), r.Y) << r.dP << " " << r.kappa;
        EXPECT_EQ(status, r.status) << r.dP << " " << r.kappa;
    }
}

TEST(SuNozzleEquations, NozzleCoefficientIsFluidsPlusConstantOffset)
{
    // The offset of 0.0010 is 500 times the tolerance, so losing it or adding it twice fails at
    // every row.
    for (const CoefficientRow& r : kLongRadiusRows)
        EXPECT_NEAR(sunozzle::NozzleCoefficientAt(static_cast<float>(r.beta), r.Re), r.C + 0.0010, 2e-6) << r.Re;
}

TEST(SuNozzleEquations, NozzleIterationSettlesOnItsOwnReynoldsNumber)
{
    const double R = sunozzle::ReynoldsFactor(100.0, 0.011);
    // The coefficient depends on the Reynolds number, which is K x C x R and so depends on the
    // coefficient. The two checks on Re and C test both sides of that loop, over flows that differ
    // by a factor of 2000.
    for (double K : {0.01, 0.5, 20.0}) {
        const sunozzle::NozzleIteration r = sunozzle::IterateNozzleCoefficient(0.5f, K, R);
        EXPECT_FALSE(r.overrun);
        EXPECT_GT(r.passes, 1u);
        EXPECT_NEAR(r.Re, K * r.C * R, 1e-5 * r.Re);
        EXPECT_NEAR(r.C, sunozzle::NozzleCoefficientAt(0.5f, r.Re), 1e-5);
    }
}

TEST(SuNozzleEquations, NoFlowMakesNoPass)
{
    struct Row {
        // A NaN compares false with everything, so a guard written as K <= 0 would let the last
        // row into the loop. Each row must return the start value 0.99 untouched.
        double K, R;
    } rows[] = {{0.0, 1e6}, {1.0, 0.0}, {-1.0, 1e6}, {std::nan(""), 1e6}};
    for (const Row& r : rows) {
        const sunozzle::NozzleIteration it = sunozzle::IterateNozzleCoefficient(0.5f, r.K, r.R);
        EXPECT_FLOAT_EQ(it.C, 0.99f);
        EXPECT_EQ(it.passes, 0u);
        EXPECT_FALSE(it.overrun);
        EXPECT_EQ(it.Re, 0.0f);
    }
    // Zero viscosity gives a factor of zero instead of a division by zero, which is how the R = 0
    // row above can arise.
    EXPECT_EQ(sunozzle::ReynoldsFactor(100.0, 0.0), 0.0);
}

TEST(SuNozzleSteam, DensityMatchesIapws)
{
    for (const SteamRow& r : kSteamRows) {
        double rho = 0;
        EXPECT_EQ(sunozzle::SteamDensity(r.tF, r.psia, rho), 0u);
        // liquid cells are nearly linear; steam is not
        EXPECT_LT(Rel(rho, r.lbFt3), r.lbFt3 > 10 ? 2e-3 : 3e-2) << r.tF << " F " << r.psia << " psia";
    }
    double rho = 0;
    sunozzle::SteamDensity(60.0, 100.0, rho);
    // 62.3836 lb/ft3 is 999.29 kg/m3; WaterFromTheSteamTable expects the same point from a whole
    // period.
    EXPECT_NEAR(rho, 62.3836, 0.002);
}

TEST(SuNozzleSteam, OffTheGridIsFlaggedAndClamped)
{
    struct Row {
        // The flags are bits and both axes are judged separately, so one call can report two. NaN
        // counts as low.
        double tF, psia;
        uint32_t flags;
    } rows[] = {
        {800, 100, sunozzle::kSteamTemperatureHigh},
        {20, 100, sunozzle::kSteamTemperatureLow},
        {100, 4000, sunozzle::kSteamPressureHigh},
        {100, 1, sunozzle::kSteamPressureLow},
        {std::nan(""), std::nan(""), sunozzle::kSteamTemperatureLow | sunozzle::kSteamPressureLow},
        {1e30, -1e30, sunozzle::kSteamTemperatureHigh | sunozzle::kSteamPressureLow},
    };
    for (const Row& r : rows) {
        // Starts at an impossible density, so a call that flags the input but leaves the output
        // unwritten fails.
        double rho = -1;
        EXPECT_EQ(sunozzle::SteamDensity(r.tF, r.psia, rho), r.flags) << r.tF << " " << r.psia;
        // A NaN density fails here too, because both comparisons are then false.
        EXPECT_TRUE(rho > 0.0 && rho < 70.0) << rho;
    }
}

TEST(SuNozzleSteam, SaturationLineKeepsEachPhase)
{
    // Just below and above the line at 100 psia (327.8 degF).
    double liquid = 0, vapour = 0;
    // The two points are 1.5 degF apart but their densities differ about 250 times. Interpolating
    // across the line would give something near 28 lb/ft3, which is neither phase.
    sunozzle::SteamDensity(327.0, 100.0, liquid);
    sunozzle::SteamDensity(328.5, 100.0, vapour);
    EXPECT_NEAR(liquid, 56.38, 0.2);
    EXPECT_NEAR(vapour, 0.2258, 0.01);
}

TEST(SuNozzleWater, ViscosityNearIapws)
{
    for (const ViscosityRow& r : kViscosityRows)
        EXPECT_LT(Rel(sunozzle::WaterViscosity(r.tK, r.rho), r.cP), 0.01) << r.tK;
}

TEST(SuNozzlePeriod, GasNozzleMassAndVolume)
{
    Period p(2, sunozzle::kFluidGas);
    p.Run();
    // A relative density of 0.6 makes 17.3775 kg/kmol. At 1.01325 bar and 288.15 K that is about
    // 0.735 kg/m3, and at 10 bar and 293.15 K about 7.13.
    const double rhoB = 1.01325 * kAir * 0.6 / (0.99959 * kR * 288.15);
    const double rhoF = 10.0 * kAir * 0.6 / (0.99959 * kR * 293.15);
    EXPECT_NEAR(p.b.baseDensity, rhoB, 1e-5 * rhoB);
    EXPECT_NEAR(p.out.flowingDensity, rhoF, 1e-4 * rhoF);
    // Below the cap of 0.9996, so the expansion was really calculated.
    EXPECT_LT(p.b.Y, 0.9996f);
    EXPECT_GT(p.b.Cd, 0.98f);
    EXPECT_LT(Rel(p.b.qm, p.MassFlowFor(rhoF)), 1e-5);
    // With volumeAtBase at 0, Qb holds the volume at flowing conditions in spite of its name.
    EXPECT_LT(Rel(p.b.Qb, p.b.qm / rhoF), 1e-5);
    // Re = 4 qm / (pi D mu); 1273240 is 4/pi times 1e6 for mm and cP, and 3600 brings kg/h to
    // kg/s.
    EXPECT_NEAR(p.out.pipeReynolds, 1273240.0 / (100.0 * 0.011) * p.b.qm / 3600.0, 1e-4 * p.out.pipeReynolds);
    EXPECT_EQ(p.b.status, 0u);

    // The same mass divided by the base density gives a volume about 9.7 times larger.
    p.s.volumeAtBase = 1;
    p.Run();
    EXPECT_LT(Rel(p.b.Qb, p.b.qm / rhoB), 1e-5);
}

TEST(SuNozzlePeriod, WaterFromTheSteamTable)
{
    // 60 degF, 100 psia
    Period p(2, sunozzle::kFluidLiquid, 100.0, 50.0, 100.0 * kKPaPerPsi, 250.0, (60.0 - 32.0) / 1.8);
    // Replaces the gas viscosity of 0.011 set by the constructor with one calculated for water.
    p.s.waterViscosity = 1;
    p.Run();
    const double rhoF = 62.3836 * kLbFt3;
    EXPECT_NEAR(p.out.flowingDensity, rhoF, 0.05);
    // A liquid does not expand, so Y stays 1 although the constructor switched the expansion
    // option on.
    EXPECT_FLOAT_EQ(p.b.Y, 1.0f);
    EXPECT_LT(Rel(p.b.qm, p.MassFlowFor(p.out.flowingDensity)), 1e-5);
    EXPECT_NEAR(p.b.viscosity, 1.12, 0.02);  // water at 15.6 degC
    EXPECT_EQ(p.b.status, 0u);
}

TEST(SuNozzlePeriod, EdgeCases)
{
    // Bit 0x04 means opposite things for the two methods: the nozzle raises it when Y is switched
    // off and not for missing pressure, the orifice the other way round.
    struct Row {
        const char* name;
        uint8_t method, fluid;
        double P, T;
        uint8_t options07, options08;
        uint32_t status;  // bits that must be set
        uint32_t clear;   // bits that must not be
    } rows[] = {
        {"nozzle Y off", 2, 0, 1000, 20, kAga3Opt07CdIteration, 0, 0x04, 0},
        {"nozzle Y on, no pressure", 2, 0, 0, 20, kAga3Opt07CdIteration, kAga3Opt08Expansion, 0, 0x04},
        {"orifice Y on, no pressure", 10, 0, 0, 20, kAga3Opt07CdIteration, kAga3Opt08Expansion, 0x04, 0},
        {"orifice Y off", 10, 0, 1000, 20, kAga3Opt07CdIteration, 0, 0, 0x04},
        {"water at 1500 K", 2, 1, 1000, 1500 - 273.15, kAga3Opt07CdIteration, 0, 0x20, 0},
    };
    for (const Row& r : rows) {
        Period p(r.method, r.fluid, 100.0, 50.0, r.P);
        // Set after construction, so the extension still belongs to 20 degC.
        p.b.Tf = static_cast<float>(r.T);
        p.b.options07 = r.options07;
        p.b.options08 = r.options08;
        p.s.waterViscosity = 1;
        const uint32_t st = p.Run();
        // Only the named bits are compared. The water row is at about 2240 degF, far above the
        // steam table, so other bits may be set as well.
        EXPECT_EQ(st & r.status, r.status) << r.name;
        EXPECT_EQ(st & r.clear, 0u) << r.name;
        if (r.fluid == 0) {
            EXPECT_FLOAT_EQ(p.b.Y, 1.0f) << r.name;
        } else {
            EXPECT_FLOAT_EQ(p.b.viscosity, 1.0f) << r.name;
        }
    }
}

TEST(SuNozzlePeriod, OrificeOnePassAtTheGivenReynoldsNumber)
{
    for (const CoefficientRow& r : kOrificeRows) {
        Period p(10, sunozzle::kFluidGas, 100.0, 100.0 * r.beta);
        // A given Reynolds number leaves nothing to iterate: one pass, and the same number is
        // reported back.
        p.s.base.fixedReynolds = static_cast<float>(r.Re);
        p.Run();
        EXPECT_EQ(p.out.passes, 1u);
        EXPECT_FLOAT_EQ(p.out.pipeReynolds, static_cast<float>(r.Re));
        EXPECT_NEAR(p.b.Cd, r.C, 2e-5) << r.beta;
    }
}

TEST(SuNozzlePeriod, OrificeExpansibilityMatchesFluids)
{
    for (const ExpansibilityRow& r : kOrificeYRows) {
        // P kPa, dP in mbar
        Period p(10, sunozzle::kFluidGas, 100.0, 100.0 * r.beta, r.P, r.dP * 10.0);
        // Replaces the 1.3 from the constructor, so it has to come before Run.
        p.b.k = static_cast<float>(r.kappa);
        p.Run();
        EXPECT_NEAR(p.b.Y, r.Y, 2e-6) << r.beta;
    }
}

TEST(SuNozzlePeriod, EqualBoresTakeTheFallbackGeometry)
{
    // Beta would be 1, and the approach factor 1/sqrt(1 - beta^4) would divide by zero. The
    // fallback is a 1 in bore in a 4.026 in pipe, with d reported in mm.
    Period p(2, sunozzle::kFluidGas, 100.0, 100.0);
    EXPECT_NE(p.Run() & kAga3StatusGeometry, 0u);
    EXPECT_FLOAT_EQ(p.b.d, 25.4f);
    EXPECT_NEAR(p.b.beta, 1.0 / 4.026, 1e-5);
}

TEST(SuNozzlePeriod, NoFlowForOtherFluidsAndNoVolumeWithoutDensity)
{
    // Fluid 2 is neither gas nor liquid; its results must be zero.
    Period other(2, 2);
    other.Run();
    EXPECT_EQ(other.b.qm, 0.0f);
    EXPECT_EQ(other.b.Qb, 0.0f);

    // The fixed density replaces the table's, and zero cannot divide the mass: Qb is 0 and
    // flagged, not infinite.
    Period fixed(2, sunozzle::kFluidLiquid);
    fixed.s.useFixedDensity = 1;
    fixed.s.fixedLiquidDensity = 0.0f;
    EXPECT_NE(fixed.Run() & kAga3StatusBaseVolume, 0u);
    EXPECT_EQ(fixed.b.Qb, 0.0f);
}

}  // namespace
