// Compressor groups: registration, allocation, the push to members and the
// group totals.
#include <gtest/gtest.h>

#include <thread>

#include "GasLiftApp/GasLiftFixture.h"

namespace qx::test {
namespace {

class GasLiftGroupTest : public GasLiftTest {
protected:
    // Master A with members B and C, in Manual mode.
    void MakeGroup()
    {
        Enable(kGlA, 1);
        ASSERT_EQ(SetU(kGlB, 0, 1), 4);
        ASSERT_EQ(SetU(kGlC, 0, 1), 4);
        ASSERT_EQ(SetR(kGlA, 21, Register{}), 4);
        ASSERT_EQ(SetR(kGlA, 22, Register{}), 4);
        ASSERT_EQ(SetU(kGlA, 120, kGlA), 4);
        ASSERT_EQ(SetU(kGlA, 121, kGlB), 4);
        ASSERT_EQ(SetU(kGlA, 122, kGlC), 4);
        ASSERT_EQ(SetU(kGlA, 90, 3), 4);
        ASSERT_EQ(SetF(kGlA, 115, 500.0f), 4);
    }
};

TEST_F(GasLiftGroupTest, AllocationGivesTheHighLimitAtTheNextStep)
{
    MakeGroup();
    ASSERT_EQ(SetF(kGlA, 210, 40.0f), 4);
    EXPECT_NE(F(kGlA, 220), 200.0f);
    Pass();
    EXPECT_EQ(F(kGlA, 220), 200.0f);
    EXPECT_EQ(U(kGlA, 100), 2);
    EXPECT_EQ(U(kGlB, 100), 1);
    EXPECT_EQ(U(kGlC, 100), 1);
    // Allocations outside 0-100 and limits above the master's are refused.
    EXPECT_EQ(SetF(kGlA, 211, 101.0f), 0);
    EXPECT_EQ(SetF(kGlA, 211, -1.0f), 0);
    EXPECT_EQ(SetF(kGlA, 221, 501.0f), 0);
}

TEST_F(GasLiftGroupTest, MembersReceiveTheCompressorFiguresEverySecond)
{
    MakeGroup();
    ASSERT_EQ(SetF(kGlA, 211, 30.0f), 4);
    ASSERT_EQ(SetF(kGlA, 212, 20.0f), 4);
    struct Figures {
        float pressure, flow, high, low;
    };
    for (const Figures& f : {Figures{55, 480, 500, 5}, Figures{60, 300, 400, 10}}) {
        ASSERT_EQ(SetF(kGlA, 113, f.pressure), 4);
        ASSERT_EQ(SetF(kGlA, 114, f.flow), 4);
        ASSERT_EQ(SetF(kGlA, 115, f.high), 4);
        ASSERT_EQ(SetF(kGlA, 116, f.low), 4);
        Passes(2);
        for (uint8_t m : {kGlB, kGlC}) {
            EXPECT_EQ(F(m, 113), f.pressure) << int(m);
            EXPECT_EQ(F(m, 114), f.flow) << int(m);
            EXPECT_EQ(F(m, 115), f.high) << int(m);
            EXPECT_EQ(F(m, 116), f.low) << int(m);
        }
        EXPECT_EQ(F(kGlB, 149), 0.3f * f.high);
        EXPECT_EQ(F(kGlC, 149), 0.2f * f.high);
    }
    // A member's compressor addresses and group size stay cleared.
    Register r{};
    ASSERT_EQ(AppRegisterGet(kGlB, 2, 22, &r, 4), 4);
    EXPECT_TRUE(IsRegisterNull(&r));
    EXPECT_EQ(SetR(kGlB, 22, Hold(0, 1)), 0);
    EXPECT_EQ(SetU(kGlB, 90, 2), 0);
}

TEST_F(GasLiftGroupTest, ASlotNamingAnotherGroupsAppIsRefused)
{
    Enable(kGlA, 1);
    ASSERT_EQ(SetU(kGlA, 120, kGlA), 4);
    ASSERT_EQ(SetU(kGlA, 121, kGlB), 4);
    ASSERT_EQ(SetU(kGlC, 120, kGlC), 4);
    EXPECT_EQ(SetU(kGlC, 121, kGlB), 0);
    EXPECT_EQ(U(kGlC, 121), 0);
    // Not a gas lift app, and slots 2-10 of an app that is no master.
    EXPECT_EQ(SetU(kGlC, 121, kGlHoldSlot), 0);
    EXPECT_EQ(SetU(kGlB, 120, kGlB), 0);
    // Ending C's group frees it for A.
    ASSERT_EQ(SetU(kGlC, 120, 0), 4);
    EXPECT_EQ(SetU(kGlA, 122, kGlC), 4);
    EXPECT_EQ(Text(kGlA, 3000), "Group[3] GL Slot");
}

TEST_F(GasLiftGroupTest, TotalsAddTheMembers)
{
    const float prod[3] = {10, 20, 30}, inj[3] = {1, 2, 3}, sp[3] = {5, 6, 7};
    const uint8_t apps[3] = {kGlA, kGlB, kGlC};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SetU(apps[i], 0, 1), 4);
        ASSERT_EQ(SetF(apps[i], 3, prod[i]), 4);
        ASSERT_EQ(SetF(apps[i], 8, inj[i]), 4);
        ASSERT_EQ(SetF(apps[i], 35, sp[i]), 4);
    }
    MakeGroup();
    Passes(2);
    EXPECT_EQ(F(kGlA, 119), 60.0f);
    EXPECT_EQ(F(kGlA, 118), 6.0f);
    EXPECT_EQ(F(kGlA, 120), 54.0f);
    EXPECT_EQ(F(kGlA, 117), 18.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(F(kGlA, static_cast<uint16_t>(150 + i)), prod[i]);
        EXPECT_EQ(F(kGlA, static_cast<uint16_t>(170 + i)), prod[i] - inj[i]);
        EXPECT_EQ(F(kGlA, static_cast<uint16_t>(180 + i)), sp[i]);
    }
}

TEST_F(GasLiftGroupTest, SlotWritesFromAHostRaceThePasses)
{
    // Slot writes from a host thread while the passes run: the table stays
    // whole (no torn rows), the group ends consistent.
    MakeGroup();
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int i = 0; i < 200; ++i) {
            SetU(kGlA, 122, 0);
            SetU(kGlA, 122, kGlC);
        }
        done.store(true);
    });
    while (!done.load())
        RunGasLiftPass();
    host.join();
    Pass();
    EXPECT_EQ(U(kGlA, 122), kGlC);
    EXPECT_EQ(U(kGlC, 100), 1);
}

TEST_F(GasLiftGroupTest, AStoppedMasterReleasesItsMembers)
{
    MakeGroup();
    Pass();
    ASSERT_EQ(U(kGlB, 100), 1);
    DeleteApp(kGlA, false, 0);
    Pass();
    EXPECT_EQ(U(kGlB, 100), 0);
    EXPECT_EQ(U(kGlC, 100), 0);
    // B may now lead a group of its own with C.
    EXPECT_EQ(SetU(kGlB, 120, kGlB), 4);
    EXPECT_EQ(SetU(kGlB, 121, kGlC), 4);
}

}  // namespace
}  // namespace qx::test
