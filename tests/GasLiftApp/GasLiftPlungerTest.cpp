// Plunger mode with a real plunger lift app in slot 8: the gas lift app
// follows its cycle, injects in after-flow capped by "Afterflow Max FR" and
// closes the plunger when the after-flow time is over.
#include <gtest/gtest.h>

#include "GasLiftApp/GasLiftFixture.h"

namespace qx::test {
namespace {

constexpr uint8_t kPlungerSlot = 8;

class GasLiftPlungerTest : public GasLiftTest {
protected:
    std::vector<Row> ExtraRows() const override { return {{kPlungerAppType, ""}}; }
    static int PlungerSetU32(uint16_t i, uint32_t v) { return AppRegisterSet(kPlungerSlot, 4, i, &v, 4); }
    static int PlungerSetU8(uint16_t i, uint8_t v) { return AppRegisterSet(kPlungerSlot, 1, i, &v, 1); }
    static int PlungerState() { return GetRegU8(kPlungerSlot, 1, 18); }
};

TEST_F(GasLiftPlungerTest, AfterflowIsCappedThenThePlungerIsClosed)
{
    // Plunger: closing 1 s, closed 1 s, no arrival sensor, a long after flow.
    ASSERT_EQ(PlungerSetU32(3, 1), 4);
    ASSERT_EQ(PlungerSetU32(8, 1), 4);
    ASSERT_EQ(PlungerSetU32(29, 600), 4);
    ASSERT_EQ(PlungerSetU8(4, 1), 1);

    ASSERT_EQ(SetU(kGlA, 16, kPlungerSlot), 4);
    Register r{};
    ASSERT_EQ(AppRegisterGet(kGlA, 2, 31, &r, 4), 4);
    ASSERT_EQ(r.app, kPlungerSlot);
    Enable(kGlA, 3);
    ASSERT_EQ(SetU(kGlA, 24, 1), 4);
    ASSERT_EQ(SetU(kGlA, 6, 3), 4);
    ASSERT_EQ(SetF(kGlA, 38, 5.0f), 4);
    ASSERT_EQ(SetF(kGlA, 36, 100.0f), 4);
    ASSERT_EQ(SetF(kGlA, 3, 0.0f), 4);
    ASSERT_EQ(SetF(kGlA, 8, 10.0f), 4);
    ASSERT_EQ(SetF(kGlA, 42, 100.0f), 4);
    ASSERT_EQ(PlungerSetU8(0, 2), 1);

    std::string seen;
    bool capped = false, closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        Pass();
        seen += std::to_string(PlungerState()) + "/" + std::to_string(U(kGlA, 29)) + " ";
        if (U(kGlA, 29) == 4 && F(kGlA, 35) == 5.0f)
            capped = true;
        closed = capped && U(kGlA, 29) == 0;
    }
    ASSERT_TRUE(capped) << seen;
    ASSERT_TRUE(closed) << seen;
    EXPECT_EQ(F(kGlA, 35), 0.0f);
    EXPECT_EQ(U(kGlA, 1001, 4), 12);  // newest state record
    EXPECT_EQ(U(kGlA, 3001, 4), 3);   // mode
    float setpoint = -1;
    ASSERT_EQ(AppRegisterGet(kGlA, 5, 3001, &setpoint, 4), 4);
    EXPECT_EQ(setpoint, 0.0f);
    // The close command reaches the plunger, which starts closing.
    Pass();
    EXPECT_EQ(PlungerState(), kPlClosing) << seen;
    EXPECT_EQ(U(kGlA, 29), 0);
}

}  // namespace
}  // namespace qx::test
