// The once-a-second evaluation: compare types, set and clear delays,
// deadband, latch, computed outputs, unit modes and the unacknowledged
// flags, pass by pass on the fake clock.
#include <cmath>
#include <limits>

#include "RamsFixture.h"

namespace qx::ramstest {
namespace {

class RamsEvaluateTest : public RamsTest {};

// The loop indexes states by the position in inputs, so a row needs at least as many states as
// inputs.
struct PassRow {
    const char* what;
    RamsTest::Def def;
    uint8_t mode;
    std::vector<double> inputs;  // one per pass
    std::vector<int> states;     // state after each pass
};

TEST_F(RamsEvaluateTest, PassesGiveTheStatesOfEachEdgeCase)
{
    RamsTest::Def base;
    auto with = [&](auto f) {
        RamsTest::Def d = base;
        f(d);
        return d;
    };
    // A set delay of 5 sets on the fifth true pass, while a clear delay of 3 holds for three false
    // passes and clears on the fourth. In the restart row the 50 on pass 3 discards the two passes
    // counted, so the alarm comes on pass 6. With limit 100 and deadband 2 the alarm holds at 99
    // and 98.5 and ends at 98.
    const PassRow rows[] = {
        {"delay 0 sets on the first pass", base, 0, {101}, {1}},
        {"delay 5 sets on the fifth pass", with([](Def& d) { d.setDelay = 5; }), 0, {101, 101, 101, 101, 101},
         {0, 0, 0, 0, 1}},
        {"a false pass restarts the delay", with([](Def& d) { d.setDelay = 3; }), 0, {101, 101, 50, 101, 101, 101},
         {0, 0, 0, 0, 0, 1}},
        {"clear delay 3 clears on the fourth false pass", with([](Def& d) { d.clearDelay = 3; }), 0,
         {101, 50, 50, 50, 50}, {1, 1, 1, 1, 0}},
        {"deadband 2 clears only at limit - 2", with([](Def& d) { d.deadband = 2; }), 0, {101, 99, 98.5, 98},
         {1, 1, 1, 0}},
        {"clear mode 2 latches", with([](Def& d) { d.clearMode = 2; }), 0, {101, 50, 50, 50}, {1, 1, 1, 1}},
        {"type 2 below the limit", with([](Def& d) { d.compare = 2; }), 0, {99, 101}, {1, 0}},
        {"type 7 at the limit", with([](Def& d) { d.compare = 7; }), 0, {100, 99}, {1, 0}},
        {"type 14 with limit 0 stays normal", with([](Def& d) { d.compare = 14; d.limit = 0; }), 0, {5, 5}, {0, 0}},
        {"type 14 follows the quotient", with([](Def& d) { d.compare = 14; d.limit = 2; }), 0, {5, 0}, {1, 0}},
        {"mode 1 sets and clears", base, 1, {101, 50}, {1, 0}},
        {"mode 3 follows the compare without the set delay", with([](Def& d) { d.setDelay = 5; }), 3, {101, 50},
         {1, 0}},
        {"not enabled is idle", with([](Def& d) { d.flags = kDefLogged; }), 0, {101}, {0}},
        {"inhibited is idle", with([](Def& d) { d.flags = kDefEnabled | kDefInhibited; }), 0, {101}, {0}},
    };
    StartAlarms();
    // The rows share definition 0, so no state may carry over: the first row ends in alarm, yet
    // the delay 5 row after it expects 0 on its first pass.
    for (const PassRow& r : rows) {
        ASSERT_EQ(Set<uint8_t>(103, 12, r.mode), 1) << r.what;
        Define(0, r.def);
        ASSERT_EQ(Set<uint8_t>(103, 10, 1), 1);
        for (size_t k = 0; k < r.inputs.size(); ++k) {
            SetInput(0, r.inputs[k]);
            Pass();
            EXPECT_EQ(State(0), r.states[k]) << r.what << ", pass " << k + 1;
        }
        // Limit 0 has to read 0 and not the result of a division by zero, which the expectation
        // avoids too. For limit 2 the last input is 0, so the value is 0 / 2 = 0.
        if (r.def.compare == 14) {
            EXPECT_EQ(Get<double>(143, 0), r.def.limit == 0 ? 0.0 : r.inputs.back() / r.def.limit) << r.what;
        }
    }
}

TEST_F(RamsEvaluateTest, SetCountsFollowTheUnitModeAndSaturate)
{
    // Unit mode 0 takes whole units: 2 minutes are 2 * 60 = 120. Unit mode 1 takes hundredths: 250
    // is 2.5 minutes or 150, and 50 is half an hour or 1800. The delays of 1e12 stop at the ends
    // of int32_t instead of overflowing.
    const struct {
        const char* what;
        uint8_t unitMode, scale;
        float delay;
        int32_t count;
    } rows[] = {
        {"seconds", 0, 0, 5, 5},
        {"minutes", 0, 1, 2, 120},
        {"unit mode 1 in minutes", 1, 1, 250, 150},
        {"unit mode 1 in hours", 1, 2, 50, 1800},
        {"a delay past the count range holds the longest count", 0, 3, 1e12f, std::numeric_limits<int32_t>::max()},
        {"a negative delay past the range", 0, 3, -1e12f, std::numeric_limits<int32_t>::min()},
        {"unknown scale", 0, 9, 10, 0},
    };
    StartAlarms();
    for (const auto& r : rows) {
        Def d;
        d.unitMode = r.unitMode;
        d.scale = r.scale;
        d.setDelay = r.delay;
        Define(0, d);
        // The count is worked out when the definition is written; no pass has run yet.
        EXPECT_EQ(Alarms()->Definitions()[0].setCount, r.count) << r.what;
    }
}

TEST_F(RamsEvaluateTest, OutputsAreWrittenSaturatedAtTheRegistersType)
{
    StartAlarms();
    Def d;
    d.compare = 13;  // x * y
    d.limit = 1000;
    d.flags = kDefEnabled | kDefWriteOutput;
    d.output = Register{kHold, kWords, 3};
    Define(0, d);
    SetInput(0, 500);  // 500000 does not fit a Uint16
    Pass();
    // The computed value keeps the full 500 * 1000; only what goes to the output register is held
    // to 65535. Below, -2 * 1000 ends at 0 in the same way.
    EXPECT_EQ(Get<double>(143, 0), 500000.0);
    EXPECT_EQ(Held(kWords, 3), 65535.0);
    SetInput(0, -2);
    Pass();
    EXPECT_EQ(Held(kWords, 3), 0.0);
}

TEST_F(RamsEvaluateTest, PriorityZeroStaysUnacknowledgedAndOthersLeaveWhenNormal)
{
    StartAlarms();
    Def zero;
    zero.priority = 0;
    Define(0, zero);
    Def medium;
    medium.input = 1;
    Define(1, medium);
    SetInput(0, 101);
    SetInput(1, 101);
    Pass();
    EXPECT_EQ(Get<uint8_t>(132, 0), 255);
    EXPECT_EQ(Get<uint8_t>(132, 1), 1);
    SetInput(0, 50);
    SetInput(1, 50);
    Pass();
    EXPECT_EQ(Get<uint8_t>(132, 0), 255);
    EXPECT_EQ(Get<uint8_t>(132, 1), 0);
    EXPECT_EQ(Set<uint8_t>(103, 20, 1), 1);
    EXPECT_EQ(Get<uint8_t>(132, 0), 0);
    // Acknowledging clears the flag only until the next pass: priority 0 brings 255 back even
    // though the input is normal at 50.
    Pass();
    EXPECT_EQ(Get<uint8_t>(132, 0), 255);
}

TEST_F(RamsEvaluateTest, ClassTotalsCountTheAlarmsInAlarm)
{
    StartAlarms();
    const uint8_t priorities[] = {250, 200, 150, 50};
    for (uint16_t i = 0; i < 4; ++i) {
        Def d;
        d.input = i;
        d.priority = priorities[i];
        Define(i, d);
        SetInput(i, 101);
    }
    Pass();
    // The three totals add up to 5 for four alarms, so they are not separate shares of the alarms.
    EXPECT_EQ(Get<uint16_t>(124, 0), 2);
    EXPECT_EQ(Get<uint16_t>(124, 1), 1);
    EXPECT_EQ(Get<uint16_t>(124, 2), 2);
    EXPECT_EQ(Get<uint16_t>(131, 150), 1);
    // A disabled evaluation still refreshes the totals.
    ASSERT_EQ(Set<uint8_t>(103, 15, 0), 1);
    ASSERT_EQ(Set<uint8_t>(103, 10, 1), 1);
    // The inputs are still at 101, so the total drops to 0 because the evaluation is off, not
    // because the alarms cleared.
    Pass();
    EXPECT_EQ(Get<uint16_t>(124, 0), 0);
}

TEST_F(RamsEvaluateTest, InhibitSuppressesForTheInhibitTime)
{
    StartAlarms();
    Define(0, Def());
    SetInput(0, 101);
    ASSERT_EQ(Set<uint32_t>(120, 3, 1), 4);  // one minute
    ASSERT_EQ(Set<uint8_t>(141, 0, 1), 1);
    // One minute is 60 passes. The state is read after 59 and after 61, which leaves the exact
    // pass of the release open.
    Pass(59);
    EXPECT_EQ(State(0), 0);
    Pass(2);
    EXPECT_EQ(State(0), 1);
}

TEST_F(RamsEvaluateTest, FlagRegistersSetAndReset)
{
    StartAlarms();
    Define(0, Def());
    SetInput(0, 101);
    Pass();
    ASSERT_EQ(State(0), 1);
    ASSERT_EQ(Set<uint8_t>(137, 0, 0), 1);
    // The reset acts at once, without a pass, and puts the set counter back to its idle value of
    // -1.
    EXPECT_EQ(State(0), 0);
    EXPECT_EQ(Alarms()->Definitions()[0].setCounter, -1);
    ASSERT_EQ(Set<uint8_t>(137, 0, 1), 1);
    EXPECT_EQ(Get<uint8_t>(109, 0) & (kDefEnabled | kDefReported), kDefEnabled | kDefReported);
}

}  // namespace
}  // namespace qx::ramstest
