// The selectable-units cone calculation: beta, the cone expansion factor
// and the ISO 5167-2 terms at the cone's beta against python3-fluids, the
// calibration table, and the substitutes of a period that fails a check.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "flowcalc/cone/SuVConeFlowRate.h"
#include "support/CalcErrorRecorder.h"
#include "SuVConeReference.h"
#include "flowcalc/TubeZMethods.h"

using qx::test::CalcErrorRecorder;
using namespace qx::suvconeref;

namespace {

// Multiplies in double and rounds once at the end, so the expansion tests are not charged with
// rounding made on the way to beta^4.
float Beta4(double beta) { return static_cast<float>(beta * beta * beta * beta); }

TEST(SuVConeEquations, BetaOfTheConeAgainstFluids)
{
    for (const BetaRow& r : kBetaRows) {
        SCOPED_TRACE(testing::Message() << r.D << " " << r.dc);
        // The cone diameter comes first and the pipe second. The result is 1 - dc^2 / D^2, so a 3
        // in cone in a 4 in pipe gives 1 - 9 / 16 = 0.4375.
        const float b2 = suvcone::ConeBetaSquared(static_cast<float>(r.dc), static_cast<float>(r.D));
        EXPECT_NEAR(std::sqrt(b2), r.beta, 1e-6);
    }
    // The fallback geometry: a 1-inch cone in a 4.026-inch pipe.
    EXPECT_NEAR(suvcone::ConeBetaSquared(suaga3::kFallbackBoreMm, suaga3::kFallbackPipeMm), 0.9383046627, 1e-7);
}

TEST(SuVConeEquations, PrecisionTubeExpansionAgainstStewart)
{
    for (const StewartRow& r : kStewartRows) {
        SCOPED_TRACE(testing::Message() << r.D << " " << r.dc << " " << r.P1 << " " << r.hw << " " << r.k);
        // For a cone, beta comes from the open ring around it and not from dc / D, so a larger
        // cone means a smaller beta.
        const double beta = std::sqrt(1.0 - r.dc * r.dc / (r.D * r.D));
        CalcErrorRecorder sink;
        uint32_t status = 0;
        // The first argument selects the cone type: 0 is the precision tube tested here, 1 the
        // wafer cone with different constants.
        const float Y = suvcone::ConeExpansionFactor(0, Beta4(beta), static_cast<float>(r.P1),
                                                     static_cast<float>(r.hw), static_cast<float>(r.k), status, sink);
        EXPECT_NEAR(Y, r.Y, 2e-6);
        EXPECT_EQ(status, 0u);
    }
}

TEST(SuVConeEquations, ExpansionFactorCases)
{
    const struct Case {
        int16_t cone;
        // 100 inH2O is 100 / 27.707 = 3.6092 psi, and P times k is 130. With beta^4 of 0.25 the
        // wafer row gives 1 - 1.17919 * 3.6092 / 130, about 0.96726.
        float beta4, P, hw, k, Y;
        uint32_t status;
        // A pressure of 0 and an exponent of 0 share code 82; 91 or 90 tells which of them was
        // refused. Both leave Y at 1.
        std::initializer_list<int> errors;
    } cases[] = {
        {0, 0.25f, 100.0f, 100.0f, 1.3f, 0.977151f, 0, {}},
        // wafer cone: 0.755 + 6.787 beta^8
        {1, 0.25f, 100.0f, 100.0f, 1.3f, static_cast<float>(1.0 - (0.755 + 6.787 * 0.0625) * 3.6092 / 130.0), 0, {}},
        {0, 0.25f, 0.0f, 100.0f, 1.3f, 1.0f, 4, {82, 91}},
        {0, 0.25f, 100.0f, 100.0f, 0.0f, 1.0f, 4, {82, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cone << " " << c.P << " " << c.k);
        CalcErrorRecorder sink;
        uint32_t status = 0;
        EXPECT_NEAR(suvcone::ConeExpansionFactor(c.cone, c.beta4, c.P, c.hw, c.k, status, sink), c.Y, 1e-6);
        EXPECT_EQ(status, c.status);
        // Together with the loop below this also catches codes that were not expected, which
        // looking up the listed ones alone would miss.
        EXPECT_EQ(sink.codes.size(), c.errors.size());
        for (int e : c.errors)
            EXPECT_TRUE(sink.Has(e)) << e;
    }
}

TEST(SuVConeEquations, IsoCoefficientAndExpansibilityAtTheConesBeta)
{
    for (const IsoRow& r : kIsoRows) {
        SCOPED_TRACE(testing::Message() << r.D << " " << r.dc << " tap " << r.tap << " Re " << r.Re);
        // The orifice equations are given the cone's equivalent beta in place of a bore ratio; the
        // rest of the call is the same as for a plate.
        const float beta = static_cast<float>(std::sqrt(1.0 - r.dc * r.dc / (r.D * r.D)));
        const float b2 = beta * beta, b4 = b2 * b2;
        float terms[iso5167::kTermCount];
        ASSERT_TRUE(iso5167::PrepareTerms(beta, b2, b4, b4 * b4, r.D, static_cast<uint8_t>(r.tap), terms));
        EXPECT_NEAR(iso5167::DischargeCoefficientAt(terms, beta, static_cast<float>(r.Re)), r.C, 2e-5);
    }
    for (const EpsRow& r : kEpsRows) {
        SCOPED_TRACE(testing::Message() << r.D << " " << r.P1 << " " << r.dP << " " << r.k);
        const double beta = std::sqrt(1.0 - r.dc * r.dc / (r.D * r.D));
        // Beta^8 is then formed by squaring this float, so both powers passed on come from the
        // same rounded value.
        const float b4 = Beta4(beta);
        CalcErrorRecorder sink;
        uint32_t status = 0;
        EXPECT_NEAR(iso5167::Expansibility(b4, b4 * b4, static_cast<float>(r.P1), static_cast<float>(r.dP),
                                           static_cast<float>(r.k), status, sink),
                    r.eps, 2e-6);
        EXPECT_EQ(status, 0u);
    }
}

// Copies the points in the order given and sets count to match. The list must fit the fixed point
// array. An empty list leaves count at 0, the table without calibration.
VConeConfig Table(std::initializer_list<VConePoint> points)
{
    VConeConfig t{};
    int i = 0;
    for (const VConePoint& p : points)
        t.point[i++] = p;
    t.count = static_cast<int16_t>(i);
    return t;
}

TEST(SuVConeEquations, CalibrationTable)
{
    // With three points, values outside the table are held at its ends: 5e3 gives 0.80 and 2e6
    // gives 0.84. Between them it is linear, so 5.5e5, halfway from 1e5 to 1e6, gives 0.83.
    const VConeConfig three = Table({{1e4f, 0.80f}, {1e5f, 0.82f}, {1e6f, 0.84f}});
    // Two points define a line that is not held at its ends. The slope is 0.02 / 9e4, so 2e5 gives
    // 0.82 + 0.022222 and 5e3 gives 0.80 - 0.001111.
    const VConeConfig two = Table({{1e4f, 0.80f}, {1e5f, 0.82f}});
    // A single point is a constant coefficient, whatever the Reynolds number.
    const VConeConfig one = Table({{1e4f, 0.81f}});
    const VConeConfig none = Table({});
    const struct Case {
        const VConeConfig* table;
        float Re, Cd;
    } cases[] = {
        {&three, 5e3f, 0.80f}, {&three, 2e6f, 0.84f}, {&three, 5.5e5f, 0.83f}, {&three, 1e5f, 0.82f},
        {&two, 2e5f, 0.842222f},  // the line goes on past the points
        {&two, 5e3f, 0.798889f}, {&one, 5e5f, 0.81f}, {&none, 5e5f, 0.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.table->count << " points, Re " << c.Re);
        // The last argument is what an empty table returns, hence 0.7 in the row without points.
        EXPECT_NEAR(suvcone::InterpolateCalTable(*c.table, c.Re, 0.7f), c.Cd, 1e-5);
    }
}

TEST(SuVConeEquations, TableIterationSettlesOrFallsBack)
{
    // 2-inch pipe, beta^2 0.766, 50 inH2O, 1.8 lbm/ft3, 0.011 cP.
    const VConeConfig flat = Table({{1e4f, 0.80f}, {1e5f, 0.81f}, {1e7f, 0.82f}});
    CalcErrorRecorder sink;
    uint32_t status = 0;
    // 0.587 is beta^4, the square of 0.766, and must be changed along with it. The 0.75 near the
    // end is the coefficient to fall back on if the iteration does not settle.
    const suvcone::TableIteration r =
        suvcone::IterateTable(flat, 2.067f, 0.766f, 0.587f, 50.0f, 1.8f, 0.011f, 0.75f, status, sink);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(sink.codes.empty());
    EXPECT_LT(r.passes, 100u);
    // Looking the returned Reynolds number up again must give the returned coefficient, which
    // shows that the two belong together.
    EXPECT_NEAR(r.Cd, suvcone::InterpolateCalTable(flat, r.Re, 0.0f), 1e-4);
    EXPECT_GT(r.Re, 1e5f);

    // A line that falls steeply with the flow: each pass overshoots.
    const VConeConfig steep = Table({{0.0f, 4.0f}, {2e6f, 0.0f}});
    CalcErrorRecorder sink2;
    uint32_t status2 = 0;
    // The line is Cd = 4 - 2e-6 * Re, and Re is proportional to Cd. An error in Cd is therefore
    // multiplied from pass to pass, and it grows once Re per unit of Cd exceeds 5e5.
    const suvcone::TableIteration s =
        suvcone::IterateTable(steep, 2.067f, 0.766f, 0.587f, 50.0f, 1.8f, 0.011f, 0.75f, status2, sink2);
    // 100 passes is the limit. The last iterate is then dropped for the fallback 0.75, and the
    // status and two codes report it.
    EXPECT_EQ(s.passes, 100u);
    EXPECT_EQ(s.Cd, 0.75f);
    EXPECT_EQ(status2, static_cast<uint32_t>(kAga3StatusCdOverrun));
    EXPECT_TRUE(sink2.Has(85) && sink2.Has(136));
}

TEST(SuVConeEquations, GasFlowExtensionAndTheAirCompressibility)
{
    const struct Case {
        float zAir;
        // The value under the root for that zAir. 1.05 is accepted and divides it; 0.85 is refused
        // and gets the constant of standard air, near 5.3998, where dividing by 0.85 would give
        // about 6.350.
        double constant;
        uint32_t status;
    } cases[] = {{1.0f, 5.39761079428976, 0}, {0.85f, 5.399846123428917, 8}, {1.05f, 5.39761079428976 / 1.05, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zAir);
        CalcErrorRecorder sink;
        uint32_t status = 0;
        const float e = suvcone::GasFlowExtension(3.0f, 0.8f, c.zAir, 1.0f, status, sink);
        // The extension 3.0 and the factor 0.8 multiply the root directly, so the expected value
        // needs no other input.
        EXPECT_NEAR(e, 3.0 * 0.8 * std::sqrt(c.constant), 2e-5);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sink.Has(83) && sink.Has(129), c.status != 0);
    }
}

// A period through the whole equation with every factor 1 (the user's
// units are the equation's): the substitutes of the checks.
struct Period {
    Aga3CalcBlock b{};
    suvcone::SuVConeCalcSettings s{};
    suvcone::SuVConeCalcUnits u{};
    // Starts with no points and zero coefficients. The rows on calibration points build on that,
    // and one of them raises count to 1 without filling the point.
    VConeConfig table{};
    CalcErrorRecorder sink;
    CTubeZMethods z;

    explicit Period(uint8_t method)
    {
        b.method = method;
        b.P = 100.0f;
        b.dP = 50.0f;
        b.Tf = 20.0f;
        b.k = 1.3f;
        b.viscosity = 0.011f;
        b.relDensity = 0.6f;
        // Kept in step with relDensity by hand, as the block holds the two separately. A setup
        // that changes one has to change the other.
        b.sqrtRelDensity = std::sqrt(0.6f);
        // Entered directly and not worked out from P and dP, so a setup that changes dP leaves it
        // at 3.0.
        b.extension = 3.0f;
        b.Zf = b.Fpv = 1.0f;
        s.base.density.base = 1;  // an entered base density
        s.base.density.baseEntered[0] = 0.75f;
        s.base.orificeDiameter = 25.4f;
        s.base.pipeDiameter = 52.5f;
        // Has two roles: the coefficient used while the iteration option is off, and the
        // substitute when the calibration table gives no usable one.
        s.base.fixedCd = 0.8f;
        s.base.zAir = 1.0f;
        s.base.tapType = 1;
        // Points into this same object. A copied Period would still refer to the table of the
        // original, so build each one in place.
        s.table = &table;
        // dP and P count in the same unit here, which is why a dP of 150 against a P of 100 leaves
        // no downstream pressure.
        u.si.dpToStatic = 1.0;
        u.si.dimensionToMm = u.si.mmToDimension = 1.0;
    }
    uint32_t Calc()
    {
        aga3::Aga3CalcContext ctx{sink, z, nullptr};
        return suvcone::CalcFlowRate(b, s, u, ctx);
    }
};

TEST(SuVConeEquations, SubstitutesOfAPeriod)
{
    struct Case {
        const char* what;
        uint8_t method;
        // A plain function pointer, so the lambdas in the table cannot capture anything and act
        // only through the Period they are given.
        void (*setup)(Period&);
        // Compared for equality, so an additional status bit fails the row. The error codes are
        // only checked for presence.
        uint32_t status;
        std::initializer_list<int> errors;
        void (*check)(const Period&);
    };
    const Case cases[] = {
        {"ISO expansibility without a downstream pressure", 10,
         [](Period& p) {
             p.b.options08 = kAga3Opt08Expansion;
             p.b.dP = 150.0f;  // P2 = 100 - 150
         },
         kAga3StatusExpansion, {82, 92}, [](const Period& p) { EXPECT_EQ(p.b.Y, 1.0f); }},
        {"no base density", 2, [](Period& p) { p.s.base.density.baseEntered[0] = 0.0f; }, kAga3StatusBaseZ, {88},
         [](const Period& p) {
             // Mass flow does not need the base density, so it survives while the volume is set to
             // 0.
             EXPECT_EQ(p.b.Qb, 0.0f);
             EXPECT_GT(p.b.qm, 0.0f);
         }},
        {"cone not inside the pipe", 2, [](Period& p) { p.s.base.orificeDiameter = 52.5f; }, kAga3StatusGeometry, {},
         [](const Period& p) { EXPECT_NEAR(p.b.beta2, 0.9383046627, 1e-7); }},
        {"no calibration points", 2,
         [](Period& p) {
             p.b.options07 = kAga3Opt07CdIteration;
             p.table.count = 0;
         },
         kAga3StatusCdOverrun, {85, 137}, [](const Period& p) { EXPECT_EQ(p.b.Cd, 0.8f); }},
        {"one point of coefficient 0", 2,
         [](Period& p) {
             // The point is left at its zero coefficient on purpose: the table has an entry but
             // cannot give a flow. Code 136 marks this, where 137 marks an empty table.
             p.b.options07 = kAga3Opt07CdIteration;
             p.table.count = 1;
         },
         kAga3StatusCdOverrun, {85, 136}, [](const Period& p) { EXPECT_EQ(p.b.Cd, 0.8f); }},
        {"one point", 2,
         [](Period& p) {
             p.b.options07 = kAga3Opt07CdIteration;
             p.table.count = 1;
             // The coefficient differs from the fixed 0.8, so the check can tell the table's value
             // from the substitute.
             p.table.point[0] = {1.0f, 0.77f};
         },
         0, {}, [](const Period& p) { EXPECT_EQ(p.b.Cd, 0.77f); }},
        {"water without a base pressure", 2,
         [](Period& p) {
             p.b.options08 = kAga3Opt08WaterVapour;
             p.s.base.basePress = 0.0f;
         },
         kAga3StatusGeometry, {138, 97}, [](const Period& p) { EXPECT_EQ(p.b.Fw, 1.0f); }},
        {"ISO with a configured Reynolds number", 10,
         [](Period& p) {
             p.b.options07 = kAga3Opt07CdIteration;
             p.s.base.fixedReynolds = 1e6f;
         },
         0, {}, [](const Period& p) { EXPECT_EQ(p.b.cdPasses, 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new period for each row, and the order matters: setup must come before Calc, and check
        // reads what Calc left in the block.
        Period p(c.method);
        c.setup(p);
        EXPECT_EQ(p.Calc(), c.status);
        for (int e : c.errors)
            EXPECT_TRUE(p.sink.Has(e)) << e;
        // Holds for all the rows: whichever substitute was taken, the mass flow must remain a
        // finite number.
        EXPECT_TRUE(std::isfinite(p.b.qm));
        c.check(p);
    }
}

}  // namespace
