// The cone flow equation on a calc block, against values worked from the
// equations in double outside this code and against ISO 5167-5.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "flowcalc/TubeZMethods.h"
#include "flowcalc/cone/VConeFlowRate.h"

namespace {

class CodeSet : public TubeCalcErrorSink {
public:
    int SetCalcError(int code) override
    {
        codes.insert(code);
        return 0;
    }
    bool Has(int code) const { return codes.count(code) != 0; }
    std::set<int> codes;
};

double Rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

// d 3.0 in, D 4.0 in at 68 degF, dP 50 inH2O, 500 psia upstream, G 0.6,
// k 1.3, fixed Cf 0.8; compressibility, water and multiplier off; Zair
// 0.99959, base 14.73 psia and 60 degF.
struct Case {
    VConeCalcBlock b{};
    VConeConfig table{};
    vcone::VConeFlowSettings s{};
    CodeSet sink;
    CTubeZMethods z;
    aga3::Aga3CalcContext ctx{sink, z, nullptr};

    Case()
    {
        b.unitCode = 0;
        b.method = 2;
        b.P = 500.0f;
        b.dP = 50.0f;
        b.Tf = 68.0f;
        b.extension = static_cast<float>(std::sqrt(50.0 / (68.0 + 459.67) * 500.0));
        b.relDensity = 0.6f;
        b.sqrtRelDensity = static_cast<float>(std::sqrt(0.6));
        b.k = 1.3f;
        b.viscosity = 0.010268f;
        b.Fpv = b.Zb = b.Zf = 1.0f;
        b.recalc[0] = 1;
        table.count = 1;
        table.point[0] = {1.0f, 0.8f};
        s.coneDiameter = 3.0f;
        s.pipeDiameter = 4.0f;
        s.coneExpansion = 5.35f;
        s.pipeExpansion = 6.2f;
        s.baseTemp = 60.0f;
        s.basePress = 14.73f;
        s.flowMultiplier = 1.0f;
        s.fixedCf = 0.8f;
        s.zAir = 0.99959f;
        s.config = &table;
    }
    uint32_t Run() { return vcone::CalcFlowRate(b, s, ctx); }
};

TEST(VConeFlowRate, ReferenceCase)
{
    Case c;
    EXPECT_EQ(c.Run(), 0u);
    EXPECT_FLOAT_EQ(c.b.beta2, 0.4375f);
    EXPECT_FLOAT_EQ(c.b.beta4, 0.19140625f);
    EXPECT_LT(Rel(c.b.E, 1.1120769), 1e-6);
    EXPECT_LT(Rel(c.b.Y, 0.99782832), 1e-6);
    EXPECT_LT(Rel(c.b.qm, 19547.975), 1e-5);
    EXPECT_LT(Rel(c.b.Qb, 425721.68), 1e-5);
    EXPECT_FLOAT_EQ(c.b.Cf, 0.8f);
    EXPECT_FLOAT_EQ(c.b.Fw, 1.0f);
    EXPECT_TRUE(c.sink.codes.empty());
    // ISO 5167-5:2016 in SI units (beta from the cone, Stewart's
    // expansibility, Do = beta D): 2.463009530 kg/s.
    EXPECT_LT(Rel(c.b.qm, 2.463009530 * 3600.0 / 0.45359237), 5e-6);
}

TEST(VConeFlowRate, EdgeCases)
{
    struct Row {
        const char* name;
        void (*setup)(Case&);
        uint32_t status;
        std::set<int> codes;
        float Y, Cf;
    };
    const Row rows[] = {
        {"cone equals pipe", [](Case& c) { c.s.coneDiameter = 4.0f; }, 0x1, {}, NAN, 0.8f},
        {"P 0", [](Case& c) { c.b.P = 0.0f; }, 0x4, {82, 91}, 1.0f, 0.8f},
        {"P 0 and k 0", [](Case& c) { c.b.P = 0.0f; c.b.k = 0.0f; }, 0x4, {82, 90, 91}, 1.0f, 0.8f},
        {"Zair 1.2", [](Case& c) { c.s.zAir = 1.2f; }, 0x48, {83, 86, 129}, NAN, 0.8f},
        {"table n 0", [](Case& c) { c.b.options60 = kVConeOpt60TableMode; c.table.count = 0; c.s.fixedCf = 0.7f; },
         0x20, {85, 137}, NAN, 0.7f},
        {"table n 1, y 0", [](Case& c) {
             c.b.options60 = kVConeOpt60TableMode; c.table.point[0].coefficient = 0.0f; c.s.fixedCf = 0.7f; },
         0x20, {85, 136}, NAN, 0.7f},
        {"table n 1", [](Case& c) { c.b.options60 = kVConeOpt60TableMode; c.table.point[0].coefficient = 0.75f; },
         0, {}, NAN, 0.75f},
        {"table off", [](Case& c) { c.table.point[0].coefficient = 0.75f; c.s.fixedCf = 0.81f; }, 0, {}, NAN, 0.81f},
        // no density to find a Reynolds number with
        {"G 0 in the iteration", [](Case& c) {
             c.b.options60 = kVConeOpt60TableMode; c.table.count = 2; c.table.point[1] = {1e6f, 0.82f};
             c.b.relDensity = 0.0f; c.s.fixedCf = 0.7f; },
         0x20 | 0x40, {85, 86, 135}, NAN, 0.7f},
        // two points of one Reynolds number: no line through them
        {"one Reynolds number twice", [](Case& c) {
             c.b.options60 = kVConeOpt60TableMode; c.table.count = 2; c.table.point[0] = {100.0f, 0.8f};
             c.table.point[1] = {100.0f, 0.82f}; c.s.fixedCf = 0.7f; },
         0x20, {85, 135}, NAN, 0.7f},
        // coefficients below 0.8: the flow falls at the first lookup
        {"table below 0.8", [](Case& c) {
             c.b.options60 = kVConeOpt60TableMode; c.table.count = 2; c.table.point[0] = {1e3f, 0.78f};
             c.table.point[1] = {1e7f, 0.78f}; },
         0, {}, NAN, 0.78f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Case c;
        r.setup(c);
        EXPECT_EQ(c.Run(), r.status);
        EXPECT_EQ(c.sink.codes, r.codes);
        if (!std::isnan(r.Y)) {
            EXPECT_FLOAT_EQ(c.b.Y, r.Y);
        }
        EXPECT_FLOAT_EQ(c.b.Cf, r.Cf);
        EXPECT_TRUE(std::isfinite(c.b.Qb));
        EXPECT_GE(c.b.Qb, 0.0f);
    }
}

TEST(VConeFlowRate, ConeEqualsPipeFallsBackToTheStandardGeometry)
{
    Case c;
    c.s.coneDiameter = c.s.pipeDiameter = 4.0f;
    c.Run();
    EXPECT_FLOAT_EQ(c.b.d, 1.0f);
    EXPECT_FLOAT_EQ(c.b.D, 4.026f);
    EXPECT_FLOAT_EQ(c.b.beta2, 0.93830466f);
    EXPECT_FLOAT_EQ(c.b.beta, 0.96866125f);
    EXPECT_FLOAT_EQ(c.b.beta4, 0.88041562f);
    EXPECT_FLOAT_EQ(c.b.E, 2.8917634f);
}

TEST(VConeFlowRate, TableLookup)
{
    VConeConfig t{};
    t.count = 3;
    t.point[0] = {100.0f, 0.80f};
    t.point[1] = {1000.0f, 0.82f};
    t.point[2] = {10000.0f, 0.84f};
    const struct {
        float x, cf;
    } rows[] = {{50.0f, 0.80f}, {100.0f, 0.80f}, {550.0f, 0.81f}, {1000.0f, 0.82f},
                {5500.0f, 0.83f}, {10000.0f, 0.84f}, {20000.0f, 0.84f}};
    for (const auto& r : rows) {
        float cf = 0.0f;
        ASSERT_TRUE(vcone::LookupFlowCoefficient(r.x, t, &cf)) << r.x;
        EXPECT_FLOAT_EQ(cf, r.cf) << r.x;
    }
    // two points: the line through them, also beyond them
    t.count = 2;
    float cf = 0.0f;
    ASSERT_TRUE(vcone::LookupFlowCoefficient(1900.0f, t, &cf));
    EXPECT_FLOAT_EQ(cf, 0.84f);
}

TEST(VConeFlowRate, IterationSettlesOnTheTable)
{
    Case c;
    c.b.options60 = kVConeOpt60TableMode;
    c.table.count = 3;
    c.table.point[0] = {1e5f, 0.80f};
    c.table.point[1] = {1e6f, 0.82f};
    c.table.point[2] = {1e7f, 0.84f};
    EXPECT_EQ(c.Run(), 0u);
    EXPECT_GT(c.b.reynolds, 1e5f);
    float cf = 0.0f;
    ASSERT_TRUE(vcone::LookupFlowCoefficient(c.b.reynolds, c.table, &cf));
    EXPECT_FLOAT_EQ(c.b.Cf, cf);
    EXPECT_GT(c.b.cfPasses, 0u);
}

// The water content takes psia: an SI run's kPa is converted first.
TEST(VConeFlowRate, WaterVapourOfAnSiRun)
{
    Case c;
    c.b.unitCode = 3;
    c.b.options68 = kVConeOpt68WaterVapour;
    c.b.P = 3447.3724f;      // 500 psia
    c.b.Tf = 293.15f;        // 68 degF
    c.s.basePress = 101.55959f;
    c.s.baseTemp = 288.70556f;
    c.s.coneDiameter = 0.0762f;
    c.s.pipeDiameter = 0.1016f;
    c.Run();
    // W 39.470814 lb per MMscf at 500 psia and 68 degF
    EXPECT_NEAR(c.b.Fw, 0.99917047, 2e-7);
}

TEST(VConeFlowRate, NoBaseDensityGivesNoVolume)
{
    Case c;
    c.s.basePress = 0.0f;
    const uint32_t status = c.Run();
    EXPECT_EQ(c.b.Qb, 0.0f);
    EXPECT_NE(status & kVConeStatusBaseDensity, 0u);
    EXPECT_TRUE(c.sink.Has(86));
}

}  // namespace

namespace {

// A GERG-2008 run on a gas it cannot take (no composition) goes on with
// Zf = Zb and Fpv 1.0, not with whatever the state held.
TEST(VConeFlowRate, FailedGergGoesOnWithZbAndUnitFpv)
{
    Case c;
    c.b.zMethod = 17;
    c.b.options68 = kVConeOpt68Fpv;
    c.b.Zf = 0.5f;
    c.b.Fpv = 1.7f;
    const uint32_t status = c.Run();
    EXPECT_NE(status & (kVConeStatusFlowingZ | kVConeStatusBaseZ), 0u);
    EXPECT_FLOAT_EQ(c.b.Fpv, 1.0f);
    EXPECT_FLOAT_EQ(c.b.Zf, c.b.Zb);
    EXPECT_TRUE(std::isfinite(c.b.Qb));
}

}  // namespace
