// NIST-14 mixture properties: the reference equations at their critical
// points, densities beside the project's GERG-2008, the validity checks,
// the phase split and the refusal of compositions without fluid data.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "../gasProps/GasTestGases.h"
#include "flowcalc/nist14/Nist14.h"
#include "flowcalc/gasProps/Gerg2008.h"

namespace qx::nist14 {
namespace {

constexpr int kN2 = 0, kCO2 = 1, kH2S = 2, kH2O = 3, kHe = 4, kCH4 = 5, kC2H6 = 6, kC3H8 = 7, kNC4 = 8, kIC4 = 9,
              kNC5 = 10, kIC5 = 11, kNC6 = 12, kNC7 = 13, kH2 = 19;
constexpr double kUntouched = -12345.0;

double Rel(double a, double b) { return std::fabs(a / b - 1); }

// One calculator, a composition and an output block pre-filled with a marker.
struct Nist14Call : ::testing::Test {
    Nist14Calculator calc;
    std::array<double, kSlotCount> comp{};
    std::array<double, kOutputLength> out{};

    Nist14Call() { out.fill(kUntouched); }
    uint32_t Run(double T, double P) { return calc.Nist14Properties(comp.data(), out.data(), T, P); }
    double Prop(int p, int c) const { return out[Nist14PropertyIndex(p, c)]; }
    bool ColumnUntouched(int c) const
    {
        for (int p = 1; p <= 12; ++p)
            if (out[Nist14PropertyIndex(p, c)] != kUntouched)
                return false;
        return true;
    }
    bool BlockUntouched() const
    {
        for (double v : out)
            if (v != kUntouched)
                return false;
        return true;
    }
    // GERG-2008 of a 23-slot composition in mole percent; a negative start
    // density asks for the root near it (a liquid).
    static double GergDensity(const std::array<double, kSlotCount>& pct, double T, double P, double start = 0)
    {
        GergCompositionVector x{};
        for (int i = 0; i < kGasItemCount; ++i)
            x[GasAnalysisToGergMap[i]] += pct[i] / 100;
        Gerg2008State s{};
        s.T = T;
        s.P = P * 100; // kPa
        s.D = start;
        EXPECT_EQ(kGergSolved, CalcGerg2008(s, x, nullptr));
        return s.D;
    }
    static double GergDensity(double xCH4, double xC3H8, double T, double P)
    {
        GergCompositionVector x{};
        x[kGergCH4] = xCH4;
        x[kGergC3H8] = xC3H8;
        Gerg2008State s{};
        s.T = T;
        s.P = P * 100; // kPa
        EXPECT_EQ(kGergSolved, CalcGerg2008(s, x, nullptr));
        return s.D;
    }
};

TEST(Nist14Data, FullRowsReproduceTheirCriticalPoints)
{
    struct Case {
        int fluid;
        double T, rho, P;
    } cases[] = {{1, 190.53, 10.15, 45.9797}, {3, 369.85, 5.0, 42.4766}};
    Nist14Calculator calc;
    for (const Case& c : cases) {
        calc.Nist14LoadFluid(c.fluid);
        EXPECT_LT(Rel(calc.Nist14Mbwr(c.T, c.rho).p, c.P), 1e-7) << c.fluid;
        // a pressure of exactly 0 is floored so that nothing divides by it
        EXPECT_EQ(1e-34, calc.Nist14Mbwr(c.T, 0.0).p) << c.fluid;
    }
}

TEST(Nist14Data, PairLookupIsSymmetricAndGasConstantsFollowTheFluid)
{
    EXPECT_FLOAT_EQ(0.96036f, PairParameter(kPairXi, 1, 9));
    EXPECT_FLOAT_EQ(0.96036f, PairParameter(kPairXi, 9, 1));
    EXPECT_FLOAT_EQ(1.01844f, PairParameter(kPairEta, 9, 1));
    EXPECT_FLOAT_EQ(1.0026f, PairParameter(kPairOneMinusK, 9, 1));
    EXPECT_FLOAT_EQ(1.0f, PairParameter(kPairXi, 6, 6));
    Nist14Calculator calc;
    for (int f = 1; f <= kFluidCount; ++f) {
        calc.Nist14LoadFluid(f);
        const double r = f == 9 ? 0.083141114175 : (f >= 13 ? 0.08314771 : 0.0831434);
        EXPECT_EQ(r, calc.LoadedR()) << f;
        EXPECT_EQ(f, calc.LoadedFluid());
    }
    for (int s = 0; s < kSlotCount; ++s)
        EXPECT_LE(kComponentMap[s], kFluidCount);
    EXPECT_EQ(0, kComponentMap[kH2O]);
    EXPECT_EQ(1, kComponentMap[kCH4]);
}

TEST(Nist14Data, SaturationAtTheCriticalTemperatureDoesNotIterate)
{
    Nist14Calculator calc;
    calc.Nist14LoadFluid(3);
    const auto s = calc.Nist14Saturation(0, 369.85);
    EXPECT_EQ(42.4766, s.p);
    EXPECT_EQ(5.0, s.rhoL);
    EXPECT_EQ(5.0, s.rhoV);
    // below it, equal pressure and Gibbs energy on both sides
    const auto b = calc.Nist14Saturation(0, 300.0);
    ASSERT_GT(b.rhoL, b.rhoV);
    const auto l = calc.Nist14Mbwr(300.0, b.rhoL), v = calc.Nist14Mbwr(300.0, b.rhoV);
    EXPECT_LT(Rel(l.p, v.p), 1e-3);
    EXPECT_NEAR(l.gibbs, v.gibbs, 1e-3 * std::fabs(v.gibbs));
    EXPECT_EQ(0u, calc.Status());
}

// The saturation-boundary shape factors meet both of their conditions:
// equal reduced vapour pressure and equal reduced saturated liquid density.
TEST(Nist14Data, SaturationBoundaryShapeFactorsMatchBothBoundaries)
{
    struct Case {
        int fluid;
        double Ti;
    } cases[] = {{1, 100}, {1, 150}, {1, 185}, {3, 300}};
    Nist14Calculator calc;
    for (const Case& c : cases) {
        double f = 0, h = 0;
        ASSERT_TRUE(calc.SaturationBoundary(c.fluid, c.Ti, f, h)) << c.fluid << " " << c.Ti;
        calc.Nist14LoadFluid(c.fluid);
        const auto own = calc.Nist14Saturation(0, c.Ti);
        calc.Nist14LoadFluid(3);
        const auto ref = calc.Nist14Saturation(0, c.Ti / f);
        EXPECT_LT(Rel(own.p, f / h * ref.p), 1e-6) << c.fluid << " " << c.Ti;
        EXPECT_LT(Rel(own.rhoL, ref.rhoL / h), 1e-6) << c.fluid << " " << c.Ti;
        if (c.fluid == 3) {
            EXPECT_NEAR(1.0, f, 1e-6);
            EXPECT_NEAR(1.0, h, 1e-6);
        }
    }
}

// Methane-rich gases, where the one-fluid mixing of the pair data stays
// within 0.3 % of GERG-2008 (richer gases fall further below it).
TEST_F(Nist14Call, MethanePropaneGasesBesideGerg2008)
{
    struct Case {
        double xC3H8, T, P;
    } cases[] = {{0.02, 250, 60}, {0.02, 275, 80}, {0.02, 350, 80}, {0.05, 300, 40}, {0.05, 325, 80},
                 {0.05, 350, 80}, {0.1, 300, 20}, {0.1, 350, 60}, {0.2, 350, 20}, {0.05, 250, 10}};
    for (const Case& c : cases) {
        comp.fill(0);
        out.fill(kUntouched);
        comp[kCH4] = 100 * (1 - c.xC3H8);
        comp[kC3H8] = 100 * c.xC3H8;
        EXPECT_EQ(0u, Run(c.T, c.P)) << c.xC3H8 << " " << c.T << " " << c.P;
        EXPECT_EQ(1.0, Prop(1, 3));
        EXPECT_TRUE(ColumnUntouched(2));
        EXPECT_LT(Rel(Prop(4, 1), GergDensity(1 - c.xC3H8, c.xC3H8, c.T, c.P)), 3e-3)
            << c.xC3H8 << " " << c.T << " " << c.P << " " << Prop(4, 1);
    }
}

// Natural gases beside GERG-2008 over 270-330 K and 10-80 bar. The Gulf
// Coast gas is the project's (ISO 12213-2 gas 1); the others are gases of
// the kinds of the AGA-8 test gases with rounded compositions of our own
// and no heavy ends. Components with their own equation map by exact shape
// factors, the pentanes and n-hexane by the correlation; pairs other than
// methane's take 1.0. Gases richer in ethane or nitrogen fall further below
// GERG-2008 at the cold, high-pressure end (docs/nist14.md lists them).
TEST_F(Nist14Call, NaturalGasesBesideGerg2008)
{
    struct Gas {
        const char* name;
        std::array<std::pair<int, double>, 10> parts;
        double bound;
    } gases[] = {
        {"Gulf Coast", {}, 1.5e-3},
        {"high CO2 and nitrogen", {{{kCH4, 81.2}, {kN2, 5.7}, {kCO2, 7.6}, {kC2H6, 4.3}, {kC3H8, 0.9}, {kIC4, 0.15},
                                    {kNC4, 0.15}}}, 1.5e-3},
        {"Amarillo kind", {{{kCH4, 90.7}, {kN2, 3.1}, {kCO2, 0.5}, {kC2H6, 4.5}, {kC3H8, 0.9}, {kIC4, 0.1},
                            {kNC4, 0.2}}}, 3.5e-3},
        {"high nitrogen", {{{kCH4, 81.4}, {kN2, 13.5}, {kCO2, 1.0}, {kC2H6, 3.3}, {kC3H8, 0.6}, {kIC4, 0.1},
                            {kNC4, 0.1}}}, 3.5e-3},
    };
    const GasAnalysis gulf = qx::test::Gas1();
    for (const Gas& g : gases) {
        SCOPED_TRACE(g.name);
        comp.fill(0);
        if (g.parts[0].second == 0) {
            for (int i = 0; i < kGasItemCount; ++i)
                comp[i] = gulf.item[i];
        } else {
            for (auto [slot, pct] : g.parts)
                comp[slot] += pct;
        }
        double worst = 0;
        for (double T = 270; T <= 330; T += 15)
            for (double P : {10.0, 20.0, 40.0, 60.0, 80.0}) {
                out.fill(kUntouched);
                EXPECT_EQ(0u, Run(T, P)) << T << " " << P;
                EXPECT_EQ(1.0, Prop(1, 3)) << T << " " << P;
                const double dev = Rel(Prop(4, 1), GergDensity(comp, T, P));
                EXPECT_LT(dev, g.bound) << T << " " << P;
                worst = std::max(worst, dev);
            }
        RecordProperty(std::string(g.name) + " largest density deviation", std::to_string(worst));
    }
}

// A natural-gas liquid goes through the phase split: liquid below its
// bubble point (the vapour column untouched), two phases above it.
TEST_F(Nist14Call, NaturalGasLiquidThroughThePhaseSplit)
{
    comp.fill(0);
    for (auto [slot, pct] : {std::pair{kC2H6, 5.0}, {kC3H8, 45.0}, {kIC4, 15.0}, {kNC4, 25.0}, {kIC5, 5.0},
                             {kNC5, 5.0}})
        comp[slot] = pct;
    for (double T : {280.0, 300.0, 320.0})
        for (double P : {20.0, 40.0}) {
            out.fill(kUntouched);
            EXPECT_EQ(0u, Run(T, P)) << T << " " << P;
            EXPECT_EQ(1.0, Prop(1, 2)) << T << " " << P;
            EXPECT_TRUE(ColumnUntouched(3)) << T << " " << P;
            EXPECT_EQ(Prop(4, 1), Prop(4, 2));
            EXPECT_LT(Rel(Prop(4, 2), GergDensity(comp, T, P, -Prop(4, 2))), 4e-3) << T << " " << P;
            EXPECT_GT(Prop(11, 2), 500.0);  // a liquid's viscosity, micropoise
        }
    out.fill(kUntouched);
    EXPECT_EQ(0u, Run(320, 10));
    const double l = Prop(1, 2);
    EXPECT_GT(l, 0.0);
    EXPECT_LT(l, 1.0);
    EXPECT_GT(Prop(4, 2), 5 * Prop(4, 3));
    // the light ends go to the vapour
    EXPECT_GT(out[4 * kC2H6 + 2], out[4 * kC2H6 + 1]);
}

// Fluids alone without an equation of their own map onto propane by the
// correlation: the phase from the reference's saturation boundary at the
// corresponding state, the density within a few 0.1 % of GERG-2008.
TEST_F(Nist14Call, FluidsWithoutTheirOwnEquation)
{
    struct Case {
        int slot;
        double T, P;
        bool liquid;
        double bound;
    } cases[] = {{kNC5, 300, 10, true, 3e-3}, {kNC5, 350, 30, true, 3e-3},  {kNC6, 300, 10, true, 3e-3},
                 {kH2S, 300, 10, false, 3e-3}, {kNC5, 400, 2, false, 3e-3}, {kNC7, 300, 10, true, 3e-3},
                 {kIC5, 300, 10, true, 3e-3}, {kH2S, 350, 50, false, 1e-2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " " << c.T << " " << c.P);
        comp.fill(0);
        comp[c.slot] = 100;
        out.fill(kUntouched);
        EXPECT_EQ(0u, Run(c.T, c.P));
        EXPECT_EQ(c.liquid ? 1.0 : 0.0, c.liquid ? Prop(1, 2) : 1.0 - Prop(1, 3));
        EXPECT_TRUE(ColumnUntouched(c.liquid ? 3 : 2));
        EXPECT_LT(Rel(Prop(4, 1), GergDensity(comp, c.T, c.P, c.liquid ? -Prop(4, 1) : 0)), c.bound);
        EXPECT_GT(Prop(11, 1 + (c.liquid ? 1 : 2)), 0.0);
    }
}

// A trace of propane maps a fluid onto the propane reference by its exact
// shape factors; density and transport then follow the fluid alone: its
// own equation, and its own transport coefficients (methane) or, without
// them, the reference's through the mixture rules (ethane, nitrogen).
TEST_F(Nist14Call, TraceOfReferenceReproducesTheFluidAlone)
{
    struct Case {
        int slot;
        double T, P;
        double cpBound;
    } cases[] = {{kCH4, 300, 1, 2e-2},  {kCH4, 300, 50, 2e-2}, {kCH4, 250, 30, 2e-2}, {kCH4, 350, 80, 2e-2},
                 {kC2H6, 300, 10, 2e-2}, {kC2H6, 350, 40, 2e-2}, {kN2, 300, 50, 3e-2},  {kN2, 200, 20, 3e-2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " " << c.T << " " << c.P);
        comp.fill(0);
        comp[c.slot] = 100;
        ASSERT_EQ(0u, Run(c.T, c.P));
        const auto pure = out;
        comp[c.slot] = 99.9999;
        comp[kC3H8] = 0.0001;
        ASSERT_EQ(0u, Run(c.T, c.P));
        auto at = [&](const std::array<double, kOutputLength>& o, int p) { return o[Nist14PropertyIndex(p, 3)]; };
        EXPECT_LT(Rel(at(out, 4), at(pure, 4)), 2e-4);     // density
        EXPECT_LT(Rel(at(out, 11), at(pure, 11)), 1e-3);   // viscosity
        EXPECT_LT(Rel(at(out, 12), at(pure, 12)), 1e-3);   // conductivity
        EXPECT_LT(Rel(at(out, 7), at(pure, 7)), c.cpBound); // cp
    }
}

// The entry's cases: what is computed, what is refused (leaving the
// caller's block as it was), and how the phases fill the columns.
TEST_F(Nist14Call, EntryCases)
{
    using Check = void (*)(const Nist14Call&);
    struct Case {
        const char* what;
        std::array<std::pair<int, double>, 2> parts;
        double T, P;
        uint32_t status;
        Nist14Refusal refusal;
        Check check;
    } cases[] = {
        {"pure methane", {{{kCH4, 100}, {kCH4, 0}}}, 300, 50, 0, Nist14Refusal::None,
         [](const Nist14Call& t) {
             EXPECT_NEAR(2.180976, t.Prop(4, 1), 5e-7);
             EXPECT_NEAR(0.919115, t.Prop(3, 1), 5e-7);
             EXPECT_LT(Rel(t.Prop(4, 1), GergDensity(1, 0, 300, 50)), 5e-4);
             for (int p = 1; p <= 7; ++p)
                 EXPECT_EQ(t.Prop(p, 1), t.Prop(p, 3)) << p;
             EXPECT_EQ(1.0, t.Prop(1, 3));
             EXPECT_TRUE(t.ColumnUntouched(2));
             EXPECT_EQ(1.0, t.out[4 * kCH4]);
             EXPECT_EQ(0.0, t.out[4 * kCH4 + 1]);
             EXPECT_EQ(1.0, t.out[4 * kCH4 + 2]);
             EXPECT_EQ(kUntouched, t.out[4 * kN2]);
             EXPECT_EQ(kUntouched, t.out[128]);
         }},
        {"water alone", {{{kH2O, 100}, {kH2O, 0}}}, 300, 50, kNist14NothingModelled, Nist14Refusal::NothingModelled, nullptr},
        {"helium alone", {{{kHe, 100}, {kHe, 0}}}, 300, 50, kNist14NothingModelled, Nist14Refusal::NothingModelled, nullptr},
        {"hydrogen alone", {{{kH2, 100}, {kH2, 0}}}, 300, 50, kNist14NothingModelled, Nist14Refusal::NothingModelled, nullptr},
        {"10 % water dropped", {{{kH2O, 10}, {kCH4, 90}}}, 300, 50, 0, Nist14Refusal::None,
         [](const Nist14Call& t) {
             EXPECT_EQ(1.0, t.out[4 * kCH4]);
             EXPECT_EQ(kUntouched, t.out[4 * kH2O]);
             EXPECT_NEAR(2.180976, t.Prop(4, 1), 5e-7);
         }},
        {"54 K", {{{kCH4, 100}, {kCH4, 0}}}, 54, 10, kNist14Refused, Nist14Refusal::Range, nullptr},
        {"1000 K", {{{kCH4, 100}, {kCH4, 0}}}, 1000, 10, kNist14Refused, Nist14Refusal::Range, nullptr},
        {"3000.1 bar", {{{kCH4, 100}, {kCH4, 0}}}, 300, 3000.1, kNist14Refused, Nist14Refusal::Range, nullptr},
        {"3000 bar", {{{kCH4, 100}, {kCH4, 0}}}, 300, 3000, 0, Nist14Refusal::None,
         [](const Nist14Call& t) { EXPECT_GT(t.Prop(4, 1), 20.0); }},
        {"P = 0 at the floor", {{{kCH4, 100}, {kCH4, 0}}}, 300, 0, 0, Nist14Refusal::None,
         [](const Nist14Call& t) { EXPECT_NEAR(1e-6 / (0.0831434 * 300), t.Prop(4, 1), 1e-12); }},
        {"infinite fraction", {{{kCH4, 90}, {kC3H8, HUGE_VAL}}}, 300, 50, kNist14Refused, Nist14Refusal::Range, nullptr},
        {"NaN temperature", {{{kCH4, 100}, {kCH4, 0}}}, NAN, 50, kNist14Refused, Nist14Refusal::Range, nullptr},
        {"propane liquid", {{{kC3H8, 100}, {kC3H8, 0}}}, 200, 10, 0, Nist14Refusal::None,
         [](const Nist14Call& t) {
             EXPECT_EQ(1.0, t.Prop(1, 2));
             EXPECT_TRUE(t.ColumnUntouched(3));
             EXPECT_GT(t.Prop(4, 2), 13.0); // a liquid, not a gas near 0.6 mol/L
             EXPECT_EQ(t.Prop(4, 1), t.Prop(4, 2));
             EXPECT_EQ(0.0, t.out[4 * kC3H8 + 2]);
         }},
        // CO2's solubility at 150 K is 0.2144: 25 % freezes, 20 % is computed
        {"25 % CO2 at 150 K", {{{kCH4, 75}, {kCO2, 25}}}, 150, 20, kNist14Refused, Nist14Refusal::Freezing, nullptr},
        {"20 % CO2 at 150 K", {{{kCH4, 80}, {kCO2, 20}}}, 150, 20, 0, Nist14Refusal::None,
         [](const Nist14Call& t) { EXPECT_GT(t.Prop(4, 1), 10.0); }},
        {"nitrogen in methane", {{{kCH4, 90}, {kN2, 10}}}, 300, 50, 0, Nist14Refusal::None,
         [](const Nist14Call& t) { EXPECT_NEAR(0.1, t.out[4 * kN2], 1e-12); }},
        {"n-butane vapour", {{{kNC4, 100}, {kNC4, 0}}}, 300, 1, 0, Nist14Refusal::None,
         [](const Nist14Call& t) {
             EXPECT_EQ(1.0, t.Prop(1, 3));
             EXPECT_TRUE(t.ColumnUntouched(2));
         }},
        {"two phases", {{{kCH4, 60}, {kC3H8, 40}}}, 220, 20, 0, Nist14Refusal::None,
         [](const Nist14Call& t) {
             const double l = t.Prop(1, 2), v = t.Prop(1, 3);
             ASSERT_GT(l, 0.0);
             ASSERT_LT(l, 1.0);
             EXPECT_DOUBLE_EQ(1.0, l + v);
             EXPECT_GT(t.Prop(4, 2), t.Prop(4, 3));
             EXPECT_DOUBLE_EQ(1 / (l / t.Prop(4, 2) + v / t.Prop(4, 3)), t.Prop(4, 1));
             EXPECT_DOUBLE_EQ(l * t.Prop(2, 2) + v * t.Prop(2, 3), t.Prop(2, 1));
             // the liquid is richer in propane; K from the phase compositions
             EXPECT_GT(t.out[4 * kC3H8 + 1], t.out[4 * kC3H8 + 2]);
             EXPECT_DOUBLE_EQ(t.out[4 * kCH4 + 2] / t.out[4 * kCH4 + 1], t.out[4 * kCH4 + 3]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        comp.fill(0);
        out.fill(kUntouched);
        for (auto [slot, pct] : c.parts)
            comp[slot] += pct;
        EXPECT_EQ(c.status, Run(c.T, c.P));
        EXPECT_EQ(c.refusal, calc.LastRefusal());
        EXPECT_EQ(c.status, calc.Status());
        if (c.status & (kNist14Refused | kNist14NothingModelled | kNist14NoData)) {
            EXPECT_TRUE(BlockUntouched());
        }
        if (c.check)
            c.check(*this);
    }
}

// Hard spheres of one kind follow Enskog's dense-gas viscosity with the
// Carnahan-Starling contact value (to the 9 digits of the pi constants);
// the same spheres split into two species give the same value.
TEST(Nist14Transport, EnskogTermsOfOneKindOfSphere)
{
    const double pi = std::acos(-1.0);
    for (double eta : {1e-4, 0.05, 0.2, 0.4}) {
        const double sigma = 4.5, m = 30.0;
        const double n = eta / (pi / 6 * sigma * sigma * sigma);
        const double g = (1 - eta / 2) / std::pow(1 - eta, 3);
        const double b = 4 * eta;
        const double dense = 1 / g - 1 + 0.8 * b + 4.0 / 25.0 * (1 + 12 / pi) * b * b * g;
        const double one[] = {sigma}, x1[] = {1.0}, m1[] = {m};
        EXPECT_NEAR(dense, Nist14EnskogTerms(1, n, one, x1, m1, sigma, m), 1e-7 * (1 + std::fabs(dense))) << eta;
        const double two[] = {sigma, sigma}, x2[] = {0.3, 0.7}, m2[] = {m, m};
        EXPECT_NEAR(dense, Nist14EnskogTerms(2, n, two, x2, m2, sigma, m), 1e-7 * (1 + std::fabs(dense))) << eta;
    }
}

// The kept caches (reference equation terms, Peng-Robinson terms by T and
// P) never carry one composition's values into the next call.
TEST(Nist14Order, ResultsDoNotDependOnEarlierCalls)
{
    struct Call {
        double ch4, c3h8, T, P;
    } calls[] = {{60, 40, 220, 20}, {100, 0, 220, 20}, {0, 100, 220, 20}, {95, 5, 300, 50}, {60, 40, 220, 20}};
    Nist14Calculator shared;
    for (const Call& c : calls) {
        std::array<double, kSlotCount> comp{};
        comp[kCH4] = c.ch4;
        comp[kC3H8] = c.c3h8;
        std::array<double, kOutputLength> a{}, b{};
        Nist14Calculator fresh;
        EXPECT_EQ(fresh.Nist14Properties(comp.data(), a.data(), c.T, c.P),
                  shared.Nist14Properties(comp.data(), b.data(), c.T, c.P));
        for (int i = 0; i < kOutputLength; ++i)
            EXPECT_DOUBLE_EQ(a[i], b[i]) << c.ch4 << " " << c.T << " index " << i;
    }
}

} // namespace
} // namespace qx::nist14
