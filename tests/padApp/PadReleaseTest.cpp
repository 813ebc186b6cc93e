// The release scheduler, the group inputs and linked groups, stepped on the
// test clock against holding registers in place of the wells.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "padApp/PadFixture.h"

namespace qx::test {
namespace {

using PadReleaseTest = PadTest;

TEST_F(PadReleaseTest, TwoWaitingWellsAreReleasedOneAtATimeAfterTheInterval)
{
    TwoWells();
    Waiting(1, true);
    Waiting(2, true);
    Pass();
    EXPECT_EQ(HoldByte(ReleaseByte(1)), 0);
    EXPECT_EQ(HoldByte(ReleaseByte(2)), 9);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 1, 1}));
    EXPECT_EQ(U32(Idx(1, 3)), g_padNow.load());
    EXPECT_EQ(U8(Idx(1, 31)), 1);
    EXPECT_EQ(U8(Idx(1, 27)), 1);
    EXPECT_EQ(U8(Idx(1, 16)), 1);
    EXPECT_EQ(U8(Idx(2, 16)), 0);
    EXPECT_EQ(U32(Idx(1, 1)), 1);

    // Well 1 opens: it counts against the maximum and gets 1 each second.
    Open(1, true);
    Pass();
    EXPECT_EQ(U8(Idx(1, 18)), kPadWellOpen);
    EXPECT_EQ(U8(Idx(2, 18)), kPadWellWaiting);
    EXPECT_EQ(U8(Idx(1, 30)), 1);
    EXPECT_EQ(U8(Idx(1, 35)), 1);
    EXPECT_EQ(HoldByte(ReleaseByte(1)), 1);
    // The interval passes with well 1 open: no release.
    Passes(700);
    EXPECT_EQ(HoldByte(ReleaseByte(2)), 9);
    EXPECT_EQ(U32(Idx(1, 1)), 0);
    // Well 1 closes: well 2 goes at once.
    Open(1, false);
    Pass();
    EXPECT_EQ(HoldByte(ReleaseByte(2)), 0);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 2, 1}));
    EXPECT_EQ(Log(2), (std::array<int, 3>{kPadLogReleased, 1, 1}));
    EXPECT_EQ(U8(Idx(1, 16)), 0);
    EXPECT_EQ(U8(Idx(2, 16)), 1);
}

TEST_F(PadReleaseTest, TheSecondReleaseWaitsTheWholeInterval)
{
    TwoWells();
    Waiting(1, true);
    Pass();
    ASSERT_EQ(HoldByte(ReleaseByte(1)), 0);
    Waiting(1, false);
    Waiting(2, true);
    Passes(599);
    EXPECT_EQ(HoldByte(ReleaseByte(2)), 9);
    Pass();
    EXPECT_EQ(HoldByte(ReleaseByte(2)), 0);
}

TEST_F(PadReleaseTest, RotationTriesTheWellAfterTheLastReleasedFirst)
{
    const struct {
        uint8_t rotation;
        std::array<int, 3> order;
    } rows[] = {{1, {1, 2, 1}}, {0, {1, 1, 1}}};
    for (const auto& r : rows) {
        TwoWells();
        ASSERT_EQ(SetU8(Idx(1, 22), r.rotation), 1);
        ASSERT_EQ(SetU32(Idx(1, 2), 3), 4);
        ASSERT_EQ(SetU8(Idx(1, 31), 0), 1);
        Waiting(1, true);
        Waiting(2, true);
        for (int k = 0; k < 3; ++k) {
            HoldU8(ReleaseByte(1), 9);
            HoldU8(ReleaseByte(2), 9);
            Pass();
            EXPECT_EQ(U8(Idx(1, 31)), r.order[k]) << int(r.rotation) << " release " << k;
            EXPECT_EQ(HoldByte(ReleaseByte(r.order[k])), 0) << int(r.rotation) << " release " << k;
            Passes(2);
        }
    }
}

TEST_F(PadReleaseTest, AnalogInputTwoStopsTheGroupUntilTheDigitalInputStartsIt)
{
    TwoWells();
    ASSERT_EQ(SetReg(Idx(1, 11), Register{kPadHoldSlot, 0, 0}), 4);
    ASSERT_EQ(SetU8(Idx(1, 25), 1), 1);
    ASSERT_EQ(SetF(Idx(1, 3), 10.0f), 4);
    ASSERT_EQ(SetReg(Idx(1, 12), HoldByteReg(kDiByte)), 4);
    ASSERT_EQ(SetU8(Idx(1, 26), 1), 1);
    HoldU8(kDiByte, 0);
    HoldF(0, 20.0f);
    Pass();
    EXPECT_EQ(U8(Idx(1, 21)), kPadGroupStopped);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogStopped, 0, 1}));
    EXPECT_EQ(HoldByte(CloseByte(1)), 1);
    EXPECT_EQ(HoldByte(CloseByte(2)), 1);
    EXPECT_FLOAT_EQ(GetRegFloat(kPadSlot, 3, Idx(1, 2)), 20.0f);
    // Logged once; the input going back does not start the group.
    Waiting(1, true);
    Passes(3);
    HoldF(0, 1.0f);
    Passes(3);
    EXPECT_EQ(U8(Idx(1, 21)), kPadGroupStopped);
    EXPECT_EQ(Log(2)[0], 0);
    EXPECT_EQ(HoldByte(ReleaseByte(1)), 9);
    // The digital input starts it, and the waiting well goes.
    HoldU8(kDiByte, 1);
    Pass();
    EXPECT_EQ(U8(Idx(1, 21)), kPadGroupRunning);
    EXPECT_EQ(U8(Idx(1, 27)), 1);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 1, 1}));
    EXPECT_EQ(Log(2), (std::array<int, 3>{kPadLogStarted, 0, 1}));
    EXPECT_EQ(Log(3), (std::array<int, 3>{kPadLogStopped, 0, 1}));
    EXPECT_EQ(Log(4)[0], 0);
    EXPECT_EQ(HoldByte(ReleaseByte(1)), 0);
}

TEST_F(PadReleaseTest, WithoutADigitalInputAStoppedGroupStaysStopped)
{
    // Start type 0 (input 0) on a group without a digital input: the stop
    // holds, logged once, until a write runs the group.
    TwoWells();
    ASSERT_EQ(SetReg(Idx(1, 11), Register{kPadHoldSlot, 0, 0}), 4);
    ASSERT_EQ(SetU8(Idx(1, 25), 1), 1);
    ASSERT_EQ(SetF(Idx(1, 3), 10.0f), 4);
    HoldF(0, 20.0f);
    Passes(3);
    HoldF(0, 0.0f);
    Passes(2);
    EXPECT_EQ(U8(Idx(1, 21)), kPadGroupStopped);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogStopped, 0, 1}));
    EXPECT_EQ(Log(2)[0], 0);
    ASSERT_EQ(SetU8(Idx(1, 21), kPadGroupRunning), 1);
    Waiting(1, true);
    Pass();
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 1, 1}));
}

TEST_F(PadReleaseTest, DigitalStartTypes)
{
    const struct {
        uint8_t type;
        uint8_t previous, now;
        bool starts;
    } rows[] = {{0, 1, 0, true},  {0, 0, 1, false}, {1, 0, 1, true},  {1, 1, 0, false}, {2, 1, 0, true},
                {2, 0, 0, false}, {3, 1, 2, true},  {3, 2, 2, false}, {3, 1, 0, false}, {7, 0, 1, false}};
    TwoWells();
    ASSERT_EQ(SetReg(Idx(1, 12), HoldByteReg(kDiByte)), 4);
    for (const auto& r : rows) {
        ASSERT_EQ(SetU8(Idx(1, 26), 9), 1);
        HoldU8(kDiByte, r.previous);
        Pass();
        ASSERT_EQ(SetU8(Idx(1, 21), kPadGroupStopped), 1);
        ASSERT_EQ(SetU8(Idx(1, 26), r.type), 1);
        HoldU8(kDiByte, r.now);
        Pass();
        EXPECT_EQ(U8(Idx(1, 21)), r.starts ? kPadGroupRunning : kPadGroupStopped)
            << int(r.type) << " " << int(r.previous) << "->" << int(r.now);
    }
}

TEST_F(PadReleaseTest, AnalogInputOneHoldsAndReleasesWithoutARecord)
{
    TwoWells();
    ASSERT_EQ(SetReg(Idx(1, 10), Register{kPadHoldSlot, 0, 1}), 4);
    ASSERT_EQ(SetU8(Idx(1, 24), 0), 1);
    ASSERT_EQ(SetF(Idx(1, 1), 5.0f), 4);
    HoldF(1, 1.0f);
    Waiting(1, true);
    Pass();
    EXPECT_EQ(U8(Idx(1, 21)), kPadGroupHeld);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogHeld, 0, 1}));
    EXPECT_EQ(HoldByte(ReleaseByte(1)), 9);
    Pass();
    EXPECT_EQ(Log(2)[0], 0);
    // A value that is not a number never trips.
    HoldF(1, std::nanf(""));
    Pass();
    EXPECT_EQ(U8(Idx(1, 21)), kPadGroupRunning);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 1, 1}));
    EXPECT_EQ(Log(2), (std::array<int, 3>{kPadLogHeld, 0, 1}));
}

TEST_F(PadReleaseTest, AWellLinkedToASecondGroupFollowsThatGroup)
{
    TwoWells();
    ASSERT_EQ(SetU8(2, 2), 1);
    // Well 2 in group 2; well 3 in group 1 stands for group 2.
    ASSERT_EQ(SetU8(Idx(2, 11), 2), 1);
    ASSERT_EQ(SetU8(Idx(3, 10), 1), 1);
    ASSERT_EQ(SetU8(Idx(3, 17), 2), 1);
    const Register open = Reg(Idx(3, 0)), waiting = Reg(Idx(3, 1)), release = Reg(Idx(3, 4)), close = Reg(Idx(3, 3));
    EXPECT_EQ(open.index, 235);
    EXPECT_EQ(waiting.index, 227);
    EXPECT_EQ(release.index, 228);
    EXPECT_TRUE(IsRegisterNull(&close));
    ASSERT_EQ(SetU8(Idx(1, 10), 0), 1);
    // Group 2 at its limit: the linked well counts as open.
    Open(2, true);
    Passes(2);
    EXPECT_EQ(U8(Idx(2, 35)), 1);
    EXPECT_EQ(U8(Idx(3, 18)), kPadWellOpen);
    EXPECT_EQ(U8(Idx(1, 30)), 1);
    EXPECT_EQ(U8(Idx(2, 28)), 1);  // the open well's 1 each second
    // Group 2 below its limit with its released flag set: waiting, and
    // group 1 releases it, which clears group 2's held flag.
    Open(2, false);
    ASSERT_EQ(SetU8(Idx(2, 27), 1), 1);
    ASSERT_EQ(SetU8(Idx(3, 15), 1), 1);
    Pass();
    EXPECT_EQ(U8(Idx(2, 35)), 0);
    Pass();
    EXPECT_EQ(U8(Idx(3, 18)), kPadWellWaiting);
    EXPECT_EQ(U8(Idx(1, 31)), 3);
    EXPECT_EQ(U8(Idx(2, 28)), 0);
    EXPECT_EQ(U8(Idx(3, 15)), 0);
    // A linked group's release has no record.
    EXPECT_EQ(Log(1)[0], 0);
}

TEST_F(PadReleaseTest, ADisabledAppScansNothing)
{
    TwoWells();
    ASSERT_EQ(SetU8(0, 0), 1);
    Waiting(1, true);
    Passes(3);
    EXPECT_EQ(HoldByte(ReleaseByte(1)), 9);
    EXPECT_EQ(U8(Idx(1, 18)), 0);
}

}  // namespace
}  // namespace qx::test
