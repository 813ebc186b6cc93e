#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "flowcalc/gasProps/Sgerg88.h"
#include "GasTestGases.h"

namespace {

using namespace qx::test;

struct SgergRun {
    CSgerg88 s;
    ErrorSet e;
    float density = 0, n2 = 0, z = 0;
    int status = 0;
    float Run(bool base, float tC, float pBar, float co2, float h2, float hv, float rd, float refT = 0.0f,
              float refP = 1.01325f)
    {
        return s.Calc(e, density, n2, z, status, base, tC, pBar, co2, h2, hv, rd, refT, refP);
    }
};

// ISO 12213-3 Annex C: superior heating value (MJ/m3, 25 degC combustion,
// 0 degC and 1.01325 bar metering), relative density, CO2 and H2 in mole
// percent, and Z at 60 and 120 bar for the temperatures below.
struct IsoGas {
    float hs, rd, co2, h2;
    double z[2][5];
};
constexpr float kIsoTempC[5] = {-3.15f, 6.85f, 16.85f, 36.85f, 56.85f};
constexpr float kIsoPressBar[2] = {60.0f, 120.0f};
constexpr IsoGas kIsoGases[6] = {
    {40.66f, 0.581f, 0.6f, 0.0f,
     {{0.84084, 0.86202, 0.88007, 0.90881, 0.92996}, {0.72146, 0.75969, 0.79257, 0.84492, 0.88322}}},
    {40.62f, 0.609f, 0.5f, 0.0f,
     {{0.83397, 0.85615, 0.87500, 0.90491, 0.92690}, {0.71140, 0.75079, 0.78472, 0.83877, 0.87832}}},
    {43.53f, 0.650f, 1.5f, 0.0f,
     {{0.79415, 0.82210, 0.84553, 0.88223, 0.90893}, {0.64322, 0.69062, 0.73196, 0.79778, 0.84554}}},
    {34.16f, 0.599f, 1.6f, 9.5f,
     {{0.88569, 0.90150, 0.91507, 0.93684, 0.95302}, {0.80843, 0.83613, 0.85999, 0.89827, 0.92662}}},
    {36.64f, 0.686f, 7.6f, 0.0f,
     {{0.82664, 0.85017, 0.87003, 0.90124, 0.92394}, {0.69557, 0.73828, 0.77463, 0.83166, 0.87269}}},
    {36.58f, 0.644f, 1.1f, 0.0f,
     {{0.85406, 0.87388, 0.89071, 0.91736, 0.93690}, {0.74939, 0.78473, 0.81490, 0.86266, 0.89749}}},
};
constexpr int kIsoHydrogenGas = 3;   // gas 4, the only one with hydrogen (and so CO)

// Published to five decimals; z itself is single precision.
constexpr double kIsoRounding = 5e-6 + std::numeric_limits<float>::epsilon();

// Calls check(|z - published|, where) for every Annex C point of a gas, the
// base call first as a meter run makes it.
template <typename Check>
void ForEachIsoPoint(int gas, Check check)
{
    const IsoGas& g = kIsoGases[gas];
    SgergRun r;
    r.Run(true, 0.0f, 1.01325f, g.co2, g.h2, g.hs, g.rd);
    ASSERT_EQ(0, r.status) << "gas " << gas + 1;
    for (int p = 0; p < 2; ++p) {
        for (int t = 0; t < 5; ++t) {
            r.Run(false, kIsoTempC[t], kIsoPressBar[p], g.co2, g.h2, g.hs, g.rd);
            EXPECT_EQ(0, r.status);
            check(std::fabs(r.z - g.z[p][t]), ::testing::Message() << "gas " << gas + 1 << ", " << kIsoPressBar[p]
                                                                    << " bar, " << kIsoTempC[t] << " degC, z "
                                                                    << r.z);
        }
    }
}

// Every Annex C point. The hydrogen cross terms the coefficient table holds
// (the CH-CH-H2 triple with its factor at index 63) leave gas 4 up to 2e-3
// short of the published values; the other gases reach the published rounding.
TEST(Sgerg88, IsoExamples)
{
    double worst[2] = {0.0, 0.0};   // without, with hydrogen
    for (int gas = 0; gas < 6; ++gas) {
        const bool hydrogen = gas == kIsoHydrogenGas;
        ForEachIsoPoint(gas, [&](double dev, const ::testing::Message& where) {
            EXPECT_LE(dev, hydrogen ? 2.0e-3 : kIsoRounding) << where;
            worst[hydrogen] = std::fmax(worst[hydrogen], dev);
        });
    }
    RecordProperty("worst", Text(worst[0]));
    RecordProperty("worstHydrogen", Text(worst[1]));
}

// Gas 4 to the published rounding: not reached yet (see above).
TEST(Sgerg88, DISABLED_IsoHydrogenGasToPublishedRounding)
{
    ForEachIsoPoint(kIsoHydrogenGas,
                    [](double dev, const ::testing::Message& where) { EXPECT_LE(dev, kIsoRounding) << where; });
}

// The built-in table is the body of every FPV file written so far: its bytes
// must not change, whatever the routines make of them.
TEST(Sgerg88, DefaultTableBytesAreThoseOfTheFilesWritten)
{
    uint8_t bytes[sizeof kSgergDefaultTable];
    std::memcpy(bytes, kSgergDefaultTable, sizeof bytes);
    uint64_t h = 14695981039346656037ull;   // FNV-1a
    for (uint8_t b : bytes)
        h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(936u, sizeof bytes);
    EXPECT_EQ(0xfc3c4677fff2cf77ull, h);
}

// The routines read the meter run's own table: the hydrogen triple's factor
// there moves gas 4 and leaves a gas without hydrogen alone.
TEST(Sgerg88, ReadsTheMeterRunsTable)
{
    struct Case { int gas; bool moves; };
    for (const Case c : {Case{kIsoHydrogenGas, true}, Case{0, false}}) {
        const IsoGas& g = kIsoGases[c.gas];
        SgergRun plain, changed;
        changed.s.table[63] = 1.0;
        for (SgergRun* r : {&plain, &changed}) {
            r->Run(true, 0.0f, 1.01325f, g.co2, g.h2, g.hs, g.rd);
            r->Run(false, 6.85f, 120.0f, g.co2, g.h2, g.hs, g.rd);
            EXPECT_EQ(0, r->status);
        }
        EXPECT_EQ(c.moves, plain.z != changed.z) << c.gas;
    }
}

TEST(Sgerg88, FailureStatuses)
{
    struct Case { float tC, pBar, co2, h2, hv, rd, refT, refP; int status; std::set<int> codes; };
    const Case cases[] = {
        {20, 50, 1, 0, 40, 0.6f, 15.0f, 1.01326f, 16, {79}},
        {20, 121, 1, 0, 40, 0.6f, 0, 1.01325f, 0, {64}},
        {70, 50, 1, 0, 40, 0.6f, 0, 1.01325f, 0, {65}},
        {20, 50, 1, 0, 40, 0.95f, 0, 1.01325f, 3, {66, 87}},
        {20, 50, 31, 0, 40, 0.89f, 0, 1.01325f, 4, {67, 87}},
        {20, 50, 1, 0, 50, 0.6f, 0, 1.01325f, 5, {68, 87}},
        {20, 50, 20, 0, 40, 0.6f, 0, 1.01325f, 6, {69, 87}},
    };
    for (const Case& c : cases) {
        SgergRun r;
        const float fpv = r.Run(false, c.tC, c.pBar, c.co2, c.h2, c.hv, c.rd, c.refT, c.refP);
        EXPECT_EQ(c.status, r.status) << c.hv << " " << c.rd;
        for (int code : c.codes)
            EXPECT_TRUE(r.e.codes.count(code)) << code;
        if (c.status) {
            EXPECT_EQ(1.0f, fpv);
            EXPECT_EQ(1.0f, r.z);
        }
    }
}

TEST(Sgerg88, FlowingAfterFailedBaseUsesZbOfOne)
{
    SgergRun r;
    r.Run(true, 0.0f, 1.01325f, 1.0f, 0.0f, 40.0f, 0.6f, 15.0f, 1.01326f);  // bad reference
    EXPECT_EQ(1.0f, r.s.Zb);
    const float fpv = r.Run(false, 10.0f, 50.0f, 1.0f, 0.0f, 40.0f, 0.6f);
    EXPECT_EQ(0, r.status);
    EXPECT_NEAR(fpv, std::sqrt(1.0f / r.z), 1e-6f);
}

} // namespace
