// The set-point limiter: clamps with their change records, and pacing.
#include <gtest/gtest.h>

#include "GasLiftApp/GasLiftFixture.h"

namespace qx::test {
namespace {

using GasLiftLimiterTest = GasLiftTest;

// Sends set point requests through register writes and checks what the limiter lets through. A
// write answers 4 even when the request is held back or cut, so the tests read the set point again
// to see the result. Clamps are also checked by their change records, which carry the request or
// new value and the limit. Most checks need no pass, as the limiter acts within the write.
TEST_F(GasLiftLimiterTest, SetpointTimeLimitPassesEveryFifthRequest)
{
    ASSERT_EQ(SetU(kGlA, 0, 1), 4);
    ASSERT_EQ(SetU(kGlA, 26, 5), 4);
    std::vector<int> taken;
    std::vector<int64_t> remaining;
    for (int call = 1; call <= 16; ++call) {
        ASSERT_EQ(SetF(kGlA, 35, static_cast<float>(call)), 4);
        // Every call asks a different value, so reading it back proves that this very request got
        // through.
        if (F(kGlA, 35) == static_cast<float>(call))
            taken.push_back(call);
        remaining.push_back(U(kGlA, 27));
    }
    EXPECT_EQ(taken, (std::vector<int>{6, 11, 16}));
    // The first request starts the wait at 4, the fifth reaches 0, and the sixth is taken and
    // starts it again.
    const std::vector<int64_t> countdown = {4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4};
    EXPECT_EQ(std::vector<int64_t>(remaining.begin(), remaining.begin() + 11), countdown);
}

TEST_F(GasLiftLimiterTest, ClampsOutsideAGroup)
{
    struct Case {
        const char* what;
        float low;
        bool shutdown;
        float setpoint;  // before the request
        float request;
        float expect;
        const char* label;  // "" for no clamp record
        const char* text;
    };
    const Case cases[] = {
        {"raised to Master FR Low", 20, false, 50, 0, 20, "DIFF HI", "Req=  0.00 LO= 20.00"},
        {"not raised while shut down", 20, true, 50, 0, 0, "", ""},
        {"cut to Master FR High", 0, false, 50, 12000, 9999, "Master HI", "Req=12000.00 HI=9999.00"},
        {"a negative request leaves the set point", 20, false, 50, -5, 50, "", ""},
        {"an unset request leaves the set point", 20, false, 50, GlNotSet(), 50, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SetU(kGlA, 0, 1), 4);
        ASSERT_EQ(SetU(kGlA, 22, 1), 4);
        // The low limit is cleared before the starting set point is written, so a limit left by
        // the previous case cannot alter it.
        ASSERT_EQ(SetF(kGlA, 116, 0.0f), 4);
        ASSERT_EQ(SetF(kGlA, 35, c.setpoint), 4);
        ASSERT_EQ(F(kGlA, 35), c.setpoint);
        ASSERT_EQ(SetF(kGlA, 116, c.low), 4);
        if (c.shutdown) {
            ASSERT_EQ(SetU(kGlA, 22, 0), 4);
            ASSERT_EQ(U(kGlA, 29), 10);
        }
        const int64_t records = U(kGlA, 92);
        ASSERT_EQ(SetF(kGlA, 35, c.request), 4);
        EXPECT_EQ(F(kGlA, 35), c.expect);
        if (c.label[0] != 0) {
            EXPECT_TRUE(HasChange(kGlA, c.label, c.text)) << Old(kGlA, 0) << " / " << New(kGlA, 0);
            EXPECT_EQ(Text(kGlA, 3001), "Output / PID Setpoint");
        } else {
            // Without a clamp only a real change is recorded: going from 50 to 0 while shut down
            // adds one record, and an ignored request adds none.
            EXPECT_EQ(U(kGlA, 92), records + (c.expect != c.setpoint ? 1 : 0));
        }
    }
}

TEST_F(GasLiftLimiterTest, AMemberIsCutToTheCompressorsRemainingCapacity)
{
    // Master A feeds member B; the compressor runs at 480 of 500.
    Enable(kGlA, 1);
    ASSERT_EQ(SetR(kGlA, 22, Register{}), 4);
    ASSERT_EQ(SetF(kGlA, 114, 480.0f), 4);
    ASSERT_EQ(SetF(kGlA, 115, 500.0f), 4);
    ASSERT_EQ(SetU(kGlA, 120, kGlA), 4);
    ASSERT_EQ(SetU(kGlA, 121, kGlB), 4);
    ASSERT_EQ(SetU(kGlA, 90, 2), 4);
    ASSERT_EQ(SetU(kGlB, 0, 1), 4);
    ASSERT_EQ(SetF(kGlB, 35, 10.0f), 4);
    // B takes its role in its own scan; the figures come with the next push.
    Passes(2);
    // The cut relies on B being a member with the master's figures, so these are confirmed before
    // the request.
    ASSERT_EQ(U(kGlB, 100), 1);
    ASSERT_EQ(F(kGlB, 115), 500.0f);
    ASSERT_EQ(F(kGlB, 114), 480.0f);
    ASSERT_EQ(SetF(kGlB, 35, 40.0f), 4);
    // The compressor has 500 - 480 = 20 left and B already takes 10, so the request for 40 ends at
    // 10 + 20 = 30.
    EXPECT_EQ(F(kGlB, 35), 30.0f);
    EXPECT_TRUE(HasChange(kGlB, "DIFF HI", "New= 30.00 HI=500.00"));
    // The write itself is recorded with the old and new set point.
    EXPECT_EQ(Text(kGlB, 3000), "Output / PID Setpoint");
}

}  // namespace
}  // namespace qx::test
