// The wedge equation's pieces: the equivalent beta against python3-fluids,
// the coefficient table, the Reynolds iteration, the geometry, and the
// guards of the minute rate, the volume factor and the setup download.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "flowcalc/wedge/SuWedgeFlowRate.h"
#include "SuWedgeReference.h"

using namespace qx::suwedgeref;

namespace {

// Relies on a new table starting with a count of zero, as the empty table in CoefficientByMode
// does. Points are given in rising order of Reynolds number.
suwedge::WedgeTable TableOf(std::initializer_list<suwedge::WedgePoint> points)
{
    suwedge::WedgeTable t;
    for (const suwedge::WedgePoint& p : points)
        t.point[t.count++] = p;
    return t;
}

TEST(SuWedgeEquations, EquivalentBetaNearFluids)
{
    // A wedge at half height leaves half the pipe area open, so the exact beta is sqrt(0.5) =
    // 0.707107. The polynomial's 0.707697 is 0.08 % above it.
    EXPECT_NEAR(suwedge::EquivalentBeta(0.5), 0.707697, 1e-6);
    // The polynomial stays within 0.12 % of the standard's beta except near
    // H/D 0.25, where it is 0.19 % low.
    for (const BetaRow& r : kBetaRows)
        EXPECT_LT(std::fabs(suwedge::EquivalentBeta(r.hd) / r.beta - 1.0), r.hd == 0.25 ? 0.002 : 0.0012) << r.hd;
}

TEST(SuWedgeEquations, CoefficientByMode)
{
    const auto four = TableOf({{1e4f, 0.80f}, {2e4f, 0.81f}, {4e4f, 0.82f}, {8e4f, 0.83f}});
    const auto one = TableOf({{1e4f, 0.77f}});
    const suwedge::WedgeTable none;
    struct Row {
        const char* name;
        // 0 takes the fixed value, 1 the mean of the points, 2 the table at the flow's own
        // Reynolds number, and other modes give 1. An empty table in mode 1 falls back to the
        // fixed value and then to 1, but in mode 2 it gives 0.
        uint8_t mode;
        const suwedge::WedgeTable* t;
        float fixed;
        double q0;
        float want;
    } rows[] = {
        {"fixed", 0, &four, 0.7f, 1.0, 0.7f},
        {"mean of four", 1, &four, 0.7f, 1.0, 0.815f},
        {"mean, no point", 1, &none, 0.7f, 1.0, 0.7f},
        {"mean, no point, no fixed", 1, &none, 0.0f, 1.0, 1.0f},
        {"mean of one", 1, &one, 0.7f, 1.0, 0.77f},
        {"table, no point", 2, &none, 0.7f, 1.0, 0.0f},
        {"table, one point", 2, &one, 0.7f, 1.0, 0.77f},
        {"table, no flow keeps the start", 2, &four, 0.7f, 0.0, 0.8f},
        {"other mode", 7, &four, 0.7f, 1.0, 1.0f},
    };
    for (const Row& r : rows) {
        uint32_t status = 0;
        // The 1.0 is the Reynolds number per unit of flow and 0.8 is the start value of the
        // iteration.
        EXPECT_NEAR(suwedge::FlowCoefficient(r.mode, *r.t, r.fixed, r.q0, 1.0, 0.8f, status), r.want, 1e-6) << r.name;
        EXPECT_EQ(status, 0u) << r.name;
    }
}

TEST(SuWedgeEquations, TableLookUp)
{
    const auto two = TableOf({{1e4f, 0.80f}, {2e4f, 0.82f}});
    const auto four = TableOf({{1e4f, 0.80f}, {2e4f, 0.81f}, {4e4f, 0.82f}, {8e4f, 0.83f}});
    struct Row {
        // Two points define a line that is extended both ways: 0.02 per 1e4 gives 0.84 at 3e4.
        // With four points the ends hold. Between points the value is linear in the Reynolds
        // number itself; a logarithmic scale would give about 0.8158 at 3e4 instead of 0.815.
        const suwedge::WedgeTable* t;
        float x, want;
    } rows[] = {
        {&two, 3e4f, 0.84f},   // along the line beyond the points
        {&two, 5e3f, 0.79f},
        {&four, 5e3f, 0.80f},  // held at the ends
        {&four, 1e6f, 0.83f},
        {&four, 2e4f, 0.81f},  // on a point
        {&four, 3e4f, 0.815f},
    };
    for (const Row& r : rows)
        EXPECT_NEAR(suwedge::TableCoefficient(*r.t, r.x), r.want, 1e-6) << r.x;
}

TEST(SuWedgeEquations, ReynoldsIterationSettlesOrFallsBack)
{
    const auto four = TableOf({{1e4f, 0.80f}, {2e4f, 0.81f}, {4e4f, 0.82f}, {8e4f, 0.83f}});
    // On the segment from 2e4 to 4e4 the coefficient is 0.80 + 5e-7 Re. With Re = 30000 Cd this
    // settles near Re 24365 and Cd 0.8122.
    const suwedge::ReynoldsIteration r = suwedge::IterateTable(four, 30000.0, 1.0, 0.8f);
    EXPECT_FALSE(r.overrun);
    // Re may stop up to 2 short of the exact point; on this segment that moves the coefficient by
    // only 1e-6.
    EXPECT_NEAR(r.Re, 30000.0 * r.Cd, 2.0 + 1e-3);
    EXPECT_NEAR(r.Cd, suwedge::TableCoefficient(four, r.Re), 1e-4);

    // A table whose coefficient flips with the Reynolds number never settles.
    const auto flip = TableOf({{1.0f, 2.0f}, {1000.0f, 2.0f}, {1001.0f, 0.5f}, {1e9f, 0.5f}});
    uint32_t status = 0;
    // At 2.0 the Reynolds number is 2000, where the table says 0.5; at 0.5 it is 500, where it
    // says 2.0. The loop gives up, sets 0x20 and returns 1.25, the mean of the two.
    const float cd = suwedge::FlowCoefficient(2, flip, 0.7f, 1000.0, 1.0, 2.0f, status);
    EXPECT_NE(status & 0x20u, 0u);
    EXPECT_FLOAT_EQ(cd, 1.25f);
}

TEST(SuWedgeEquations, GeometryFallsBackWithoutAWedgeInThePipe)
{
    struct Row {
        // The wedge opening must be above zero and smaller than the pipe. Otherwise both sizes are
        // replaced together, by 1 in 4.026, so that the ratio stays valid.
        float H, D;
        bool replaced;
    } rows[] = {{2.0f, 4.0f, false}, {4.0f, 4.0f, true}, {0.0f, 4.0f, true}, {5.0f, 4.0f, true}};
    for (const Row& r : rows) {
        const suwedge::WedgeGeometry g = suwedge::GeometryAtTemp(r.H, r.D, 9.25f, 68.0f, 6.2f, 68.0f, 68.0f);
        EXPECT_EQ(g.replaced, r.replaced) << r.H;
        EXPECT_FLOAT_EQ(g.D, r.replaced ? 4.026f : r.D);
        EXPECT_NEAR(g.h, r.replaced ? 1.0 / 4.026 : r.H / r.D, 1e-6);
        EXPECT_FLOAT_EQ(g.Fa, 1.0f);
    }
    // 100 degrees above the reference, both Fa and D grow with the 6.2 coefficient. Using 9.25 by
    // mistake would give a Fa of 1.000925 instead of 1.00062.
    const suwedge::WedgeGeometry hot = suwedge::GeometryAtTemp(2.0f, 4.0f, 9.25f, 68.0f, 6.2f, 68.0f, 168.0f);
    EXPECT_NEAR(hot.Fa, 1.0 + 100.0 * 6.2e-6, 1e-7);
    EXPECT_NEAR(hot.D, 4.0 * (1.0 + 100.0 * 6.2e-6), 1e-6);
}

TEST(SuWedgeSettings, RangesCountsAndDownloadLengths)
{
    EXPECT_EQ(suwedge::ClampPointCount(20), 16);
    EXPECT_EQ(suwedge::ClampPointCount(5), 5);
    // Both ends are excluded, and NaN must be refused as well.
    EXPECT_FALSE(suwedge::ValidHeightRatio(1.0f));
    EXPECT_FALSE(suwedge::ValidHeightRatio(0.0f));
    EXPECT_FALSE(suwedge::ValidHeightRatio(std::nanf("")));
    EXPECT_TRUE(suwedge::ValidHeightRatio(0.5f));

    struct Row {
        // The count byte sits at offset 354 and each point takes 8 bytes, so 3 points need 355 +
        // 24 = 379. A count of 200 is first held to 16 and needs 483.
        uint8_t count;
        uint32_t length;
        bool ok;
    } rows[] = {{0, 355, true}, {0, 354, false}, {3, 378, false}, {3, 379, true}, {16, 483, true},
                {16, 482, false}, {200, 483, true}, {200, 482, false}};
    for (const Row& r : rows) {
        // One byte longer than the length passed on. For length 354 the count byte exists in
        // memory but lies outside the download, which must still be refused.
        std::vector<uint8_t> d(r.length + 1, 0);
        if (d.size() > 354)
            d[354] = r.count;
        EXPECT_EQ(suwedge::DownloadLengthOk(d.data(), r.length), r.ok) << int(r.count) << " " << r.length;
    }
    EXPECT_FALSE(suwedge::DownloadLengthOk(nullptr, 1000));
}

TEST(SuWedgeGuards, MinuteRateAndVolumeFactorWithoutADivisor)
{
    // Starts at -1 to show that the refused call writes a zero.
    double rate = -1.0;
    EXPECT_FALSE(suwedge::MinuteRate(12.0, 0, rate));
    EXPECT_EQ(rate, 0.0);
    // 12 in 60 seconds is 12 x 3600 / 60 = 720 an hour.
    EXPECT_TRUE(suwedge::MinuteRate(12.0, 60, rate));
    EXPECT_DOUBLE_EQ(rate, 720.0);

    uint32_t status = 0;
    EXPECT_EQ(suwedge::VolumeFactor(100.0, 0.0, status), 0.0);
    EXPECT_EQ(status, 0x40u);
    // Cleared so that the next check sees only the bits of its own call.
    status = 0;
    EXPECT_DOUBLE_EQ(suwedge::VolumeFactor(100.0, 0.8, status), 125.0);
    EXPECT_EQ(status, 0u);
    EXPECT_NEAR(suwedge::FlowFactor(0.8f, 1.0f, 2.0f, 1.0f), 0.8 * 253.90363 * 2.0, 1e-5);
}

}  // namespace
