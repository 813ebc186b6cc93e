// The operation codes on values, the saturating conversions and the
// statistics over runs of holding registers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "OperFixture.h"
#include "operApp/OperEngine.h"

namespace {

using namespace qx::test;

// Feeds fixed inputs to the operation-code functions and compares the results with known values,
// so the tables here pin down the edge cases of each code group. The math, bit, compare, integer
// and conversion checks are plain calls that share no state. The statistics check needs the app
// fixture, since it reads its inputs from holding registers that must be written first.
struct CodeCase {
    uint8_t code;
    float a, b;
    uint32_t ua, ub;
    float want;
};

TEST(OperCodes, MathAndBitAndCompareCodesGiveTheTableResults)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Rows give the code, both float inputs, both unsigned inputs and the result. A zero divisor
    // gives 0 for codes 4, 12 and 13, not infinity or a trap. Code 6 keeps the sign of its input,
    // so -9 gives -3. Code 13 works on the unsigned pair: 17 and 5 leave 2.
    const CodeCase math[] = {
        {4, 5, 0, 0, 0, 0},      {12, 0, 0, 0, 0, 0},     {6, -9, 0, 0, 0, -3}, {6, 16, 0, 0, 0, 4},
        {11, 0, 0, 0, 0, -inf},  {1, 2, 3, 0, 0, 5},      {2, 2, 3, 0, 0, -1},  {3, 2, 3, 0, 0, 6},
        {4, 6, 3, 0, 0, 2},      {10, -2.5f, 0, 0, 0, 2.5f}, {12, 4, 0, 0, 0, 0.25f},
        {13, 0, 0, 17, 5, 2},    {13, 0, 0, 17, 0, 0},    {15, 1, 1, 0, 0, 0},
    };
    for (const CodeCase& c : math)
        EXPECT_EQ(OperMathCode(c.code, c.a, c.b, c.ua, c.ub), c.want) << int(c.code) << " " << c.a;
    // Code 11 takes the logarithm of the magnitude and puts the sign back: e squared negated gives
    // -2. The exponent is rounded, hence the tolerance.
    EXPECT_NEAR(OperMathCode(11, -std::exp(2.0f), 0, 0, 0), -2.0f, 1e-5);
    EXPECT_LT(OperMathCode(14, 0, 0, 0, 0), 32767.0f);

    EXPECT_EQ(OperBitCode(24, 5, 32), 0u);
    // The shift count behaves as its low byte: 256 becomes 0 and leaves 5 unchanged, while 32
    // above shifts every bit out.
    EXPECT_EQ(OperBitCode(24, 5, 256), 5u);
    EXPECT_EQ(OperBitCode(24, 5, 2), 20u);
    // The right shift brings in zeros, so the top bit arrives alone as 1 and not as a sign-filled
    // word.
    EXPECT_EQ(OperBitCode(25, 0x80000000u, 31), 1u);
    EXPECT_EQ(OperBitCode(23, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(OperBitCode(26, 0, 7), 1u);
    EXPECT_EQ(OperBitCode(22, 6, 3), 5u);

    EXPECT_EQ(OperCompareCode(32, 0, 0, 0, 0), 1);
    EXPECT_EQ(OperCompareCode(32, 0, 0, 0, 1), 0);
    EXPECT_EQ(OperCompareCode(30, 0, 0, 2, 1), 1);
    EXPECT_EQ(OperCompareCode(46, 0, 5, 0, 0), 1);  // input 2 plays no part
    EXPECT_EQ(OperCompareCode(42, 3, 2, 0, 0), 1);
    EXPECT_EQ(OperCompareCode(45, 3, 2, 0, 0), 0);
    EXPECT_EQ(OperCompareCode(36, 1, 1, 1, 1), 0);
}

TEST(OperCodes, IntegerCodesWrapAtThirtyTwoBits)
{
    struct IntCase {
        uint8_t code;
        int32_t a, b, want;
    } cases[] = {
        {63, -7, 2, -3},          {63, 5, 0, 0},
        {63, INT_MIN, -1, INT_MIN}, {64, INT_MIN, 0, INT_MIN},
        {64, -5, 0, 5},           {60, INT_MAX, 1, INT_MIN},
        {61, INT_MIN, 1, INT_MAX}, {62, 65536, 65536, 0},
        {65, -1, 10, 5},          {65, 7, 0, 0},
    };
    for (const IntCase& c : cases)
        EXPECT_EQ(OperIntCode(c.code, c.a, c.b), c.want) << int(c.code) << " " << c.a << " " << c.b;
    EXPECT_GE(OperIntCode(66, 0, 0), 0);
}

TEST(OperCodes, ConversionsSaturateAndNaNGivesZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(OperSatI32(nan), 0);
    EXPECT_EQ(OperSatI32(1e20f), INT_MAX);
    EXPECT_EQ(OperSatI32(-1e20f), INT_MIN);
    // Conversion cuts toward zero; rounding down would give -8.
    EXPECT_EQ(OperSatI32(-7.9f), -7);
    EXPECT_EQ(OperSatU32(nan), 0u);
    EXPECT_EQ(OperSatU32(-5.0f), 0u);
    EXPECT_EQ(OperSatU32(1e20f), 0xFFFFFFFFu);
    EXPECT_EQ(OperSatU16(70000.0f), 0xFFFFu);
    EXPECT_EQ(OperSatU8(300.0f), 0xFFu);
}

class OperStatsTest : public OperTest {};

TEST_F(OperStatsTest, StatisticsRunOverConsecutiveRegisters)
{
    // These writes replace the fixture's 0.5, 1.5 and 2.5; each returns the 4 bytes stored.
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 1.0f), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, 4.0f), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, 9.0f), 4);
    const Register first = Hold(0);
    EXPECT_FLOAT_EQ(OperStatsCode(72, first, 3, nullptr, false), 4.0f);
    EXPECT_FLOAT_EQ(OperStatsCode(70, first, 3, nullptr, false), 14.0f);
    EXPECT_FLOAT_EQ(OperStatsCode(73, first, 3, nullptr, false), 1.0f);
    EXPECT_FLOAT_EQ(OperStatsCode(74, first, 3, nullptr, false), 9.0f);
    // An empty run returns each code's starting value: the largest float for the minimum, its
    // negative for the maximum.
    EXPECT_EQ(OperStatsCode(73, first, 0, nullptr, false), 3.4028235e38f);
    EXPECT_EQ(OperStatsCode(74, first, 0, nullptr, false), -3.4028235e38f);
    EXPECT_TRUE(std::isnan(OperStatsCode(71, first, 0, nullptr, false)));
    EXPECT_EQ(OperStatsCode(70, first, 0, nullptr, false), 0.0f);
}

}  // namespace
