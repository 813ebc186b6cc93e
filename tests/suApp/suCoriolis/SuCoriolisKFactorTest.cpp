/*
 * Tests the K-factor rules on a plain configuration struct, without a running app. A curve edit
 * goes to a staged copy first; applying sorts it, logs the differences and makes it the active
 * curve, while cancelling drops it. The factor in use comes from the active curve or the
 * configured value, may be inverted, and is held while an edit is open. Sample interval and
 * temperature limits are checked as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "suApp/suCoriolis/SuCoriolisKFactor.h"

using namespace sucor;

namespace {

// Collects the change codes in the order they are logged and ignores the values. The logger
// captures this object by pointer, so the object must outlive it.
struct Logged {
    std::vector<uint16_t> codes;
    ChangeLogger Logger()
    {
        return [this](uint16_t code, const void*, const void*, uint32_t) { codes.push_back(code); };
    }
};

// Builds a configuration with no edit open: staged and active curve are equal, so applying it
// finds no difference. The points must fit into the curve array, as nothing here checks the count.
SuCoriolisConfig ConfigWithCurve(std::initializer_list<SuCorCurvePoint> points)
{
    SuCoriolisConfig c{};
    c.kFactor = 2.0f;
    for (const SuCorCurvePoint& p : points)
        c.curve[c.curveCount++] = p;
    c.stagedCount = c.curveCount;
    std::memcpy(c.staged, c.curve, sizeof c.curve);
    return c;
}

}  // namespace

TEST(SuCoriolisKFactor, CurveLookUp)
{
    const SuCorCurvePoint pts[] = {{10.0f, 1.0f}, {20.0f, 2.0f}, {40.0f, 6.0f}};
    struct Case {
        uint8_t n;
        float x;
        float expected;
    };
    // Between points the factor is linear: 15 lies halfway from 10 to 20 and gives 1.5, and 30
    // lies halfway from 20 to 40 and gives 2 + 0.5 * 4 = 4. Outside the curve the nearest end
    // point holds, so 5 gives 1 and 99 gives 6.
    const Case cases[] = {
        {0, 15.0f, 9.0f},   // no points: the configured factor
        {1, 500.0f, 1.0f},  // one point: its factor everywhere
        {1, -5.0f, 1.0f},
        {3, 5.0f, 1.0f},    {3, 10.0f, 1.0f}, {3, 15.0f, 1.5f}, {3, 20.0f, 2.0f},
        {3, 30.0f, 4.0f},   {3, 40.0f, 6.0f}, {3, 99.0f, 6.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(CurveFactor(pts, c.n, c.x, 9.0f), c.expected) << int(c.n) << " " << c.x;
}

TEST(SuCoriolisKFactor, FactorInUse)
{
    struct Case {
        uint8_t useCurve, inverted, editing;
        float kFactor, curveFactor;
        float expected;
    };
    // Inversion works on whichever factor was chosen: 1 / 4 = 0.25 for the configured one, 1 / 8 =
    // 0.125 for the curve.
    const Case cases[] = {
        {0, 0, 0, 4.0f, 0.0f, 4.0f},
        {0, 1, 0, 4.0f, 0.0f, 0.25f},
        {0, 1, 0, 0.0f, 0.0f, 0.0f},    // inverted 0 stays 0
        {1, 0, 0, 4.0f, 8.0f, 8.0f},
        {1, 1, 0, 4.0f, 8.0f, 0.125f},
        {1, 1, 0, 4.0f, 0.0f, 4.0f},    // inverted zero factor: the configured factor as entered
        {1, 0, 1, 4.0f, 8.0f, 3.0f},    // held during an edit
    };
    for (const Case& k : cases) {
        // A single point gives its factor at every flow, so the 50 passed below has no influence
        // on the result.
        SuCoriolisConfig c = ConfigWithCurve({{1.0f, k.curveFactor}});
        c.useCurve = k.useCurve;
        c.invertedK = k.inverted;
        c.curveEditing = k.editing;
        c.kFactor = k.kFactor;
        // A previous factor unlike the other inputs, so the edit case can return 3 just by holding
        // it.
        c.kInUse = 3.0f;
        EXPECT_FLOAT_EQ(UpdateKInUse(c, 50.0f), k.expected);
        EXPECT_FLOAT_EQ(c.kInUse, k.expected);
    }
}

TEST(SuCoriolisKFactor, UnchangedApplyLogsNothingAndKeepsTheChangeTime)
{
    SuCoriolisConfig c = ConfigWithCurve({{1.0f, 1.5f}, {2.0f, 2.5f}});
    // An old change time, distinct from the 5000 passed to ApplyCurve, shows whether the apply
    // stamped a new one.
    c.curveChangeTime = 1000;
    Logged log;
    ApplyCurve(c, 1, 5000, log.Logger());
    EXPECT_TRUE(log.codes.empty());
    EXPECT_EQ(c.curveChangeTime, 1000u);
    EXPECT_EQ(c.curveEditing, 0);
}

TEST(SuCoriolisKFactor, ApplySortsLogsAndTakesTheStagedCurve)
{
    SuCoriolisConfig c = ConfigWithCurve({{1.0f, 1.5f}, {2.0f, 2.5f}});
    // The count goes up first, then index 2, the new last place, gets its input (false) and its
    // factor (true).
    ASSERT_TRUE(StageCurveCount(c, 3));
    ASSERT_TRUE(StageCurvePoint(c, 2, false, 0.5f));
    ASSERT_TRUE(StageCurvePoint(c, 2, true, 0.75f));
    EXPECT_EQ(c.curveEditing, 1);
    Logged log;
    // Sorting moves the added point to the front and pushes the others back: place 0 changes from
    // {1, 1.5} to {0.5, 0.75}, place 1 from {2, 2.5} to {1, 1.5}. Differences are logged by place,
    // so points that merely moved are logged too.
    ApplyCurve(c, 1, 5000, log.Logger());
    // sorted: {0.5, 0.75}, {1, 1.5}, {2, 2.5}: every point differs
    EXPECT_EQ(log.codes, (std::vector<uint16_t>{199, 211, 200, 212, 201, 213, 202, 198}));
    EXPECT_EQ(c.curveCount, 3);
    EXPECT_FLOAT_EQ(c.curve[0].input, 0.5f);
    EXPECT_FLOAT_EQ(c.curve[2].factor, 2.5f);
    EXPECT_EQ(c.curveChangeTime, 5000u);
    EXPECT_EQ(c.curveEditing, 0);
}

TEST(SuCoriolisKFactor, RefusedAndCancelledEdits)
{
    SuCoriolisConfig c = ConfigWithCurve({{1.0f, 1.5f}});
    // A refused count leaves the staged count at 1.
    EXPECT_FALSE(StageCurveCount(c, 12));
    EXPECT_EQ(c.stagedCount, 1);
    EXPECT_FALSE(StageCurvePoint(c, 11, true, 1.0f));
    ASSERT_TRUE(StageCurvePoint(c, 0, true, 9.0f));
    Logged log;
    ApplyCurve(c, 0, 5000, log.Logger());  // 0 only sorts
    EXPECT_TRUE(log.codes.empty());
    EXPECT_FLOAT_EQ(c.curve[0].factor, 1.5f);
    // Staged again so that an edit is certainly open before the cancel calls.
    ASSERT_TRUE(StageCurvePoint(c, 0, true, 9.0f));
    // A cancel with 0 does nothing to the open edit; it takes a 1 to end it.
    CancelCurve(c, 0);
    EXPECT_EQ(c.curveEditing, 1);
    CancelCurve(c, 1);
    EXPECT_EQ(c.curveEditing, 0);
    // Cancelling empties the staged curve instead of refilling it from the active one, which keeps
    // its factor 1.5.
    EXPECT_EQ(c.stagedCount, 0);
    EXPECT_FLOAT_EQ(c.staged[0].factor, 0.0f);
    EXPECT_FLOAT_EQ(c.curve[0].factor, 1.5f);
}

TEST(SuCoriolisKFactor, SampleIntervalRules)
{
    struct Case {
        float value;
        uint16_t period;
        bool accepted;
        uint16_t stored;
        bool logged;
    };
    // Acceptance and storage are separate: 0.5 and 10.9 are accepted yet leave 10 in place, the
    // latter because it truncates to 10. 120 is capped to 60, whereas 1e9, far beyond 16 bits, is
    // refused. A log entry appears just when the stored value changes.
    const Case cases[] = {
        {7.0f, 60, false, 10, false},    // does not divide the period
        {120.0f, 60, true, 60, true},    // above the period: the period
        {0.5f, 60, true, 10, false},     // below 1: ignored
        {30.0f, 60, true, 30, true},
        {10.9f, 60, true, 10, false},    // truncated, unchanged
        {1e9f, 60, false, 10, false},
    };
    for (const Case& k : cases) {
        SuCoriolisConfig c{};
        c.sampleInterval = 10;
        Logged log;
        EXPECT_EQ(SetSampleInterval(c, k.value, k.period, log.Logger()), k.accepted) << k.value;
        EXPECT_EQ(c.sampleInterval, k.stored) << k.value;
        EXPECT_EQ(log.codes.size(), k.logged ? 1u : 0u) << k.value;
    }
}

TEST(SuCoriolisKFactor, FlowingTemperatureLimitsByUnit)
{
    // The unit code selects a pair of limits, with the lower one at index 0 and the upper one at
    // index 1.
    EXPECT_FLOAT_EQ(FlowingTemperatureLimits(0)[0], -184.44444f);
    EXPECT_FLOAT_EQ(FlowingTemperatureLimits(3)[1], 866.48f);
    EXPECT_FLOAT_EQ(FlowingTemperatureLimits(9)[1], 1100.0f);
}
