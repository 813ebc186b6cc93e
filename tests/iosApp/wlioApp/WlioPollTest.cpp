// The poll cycle on 254.0: its order, timing, the sequence rules and the
// results by request.
#include <gtest/gtest.h>

#include "iosApp/wlioApp/WlioFixture.h"

namespace qx::test {
namespace {

// Plays the gateway's side of the poll cycle: a test takes the next request from 254.0, checks it,
// and answers with a status for the request or with a data block. Identification, output write and
// data poll follow one another device by device. A block with the restart bit or an unexpected
// sequence is refused and sends its device back to identification. Time is g_wlioNow, which the
// tests advance by hand, so an interval passes only when a test adds the seconds.
class WlioPollTest : public WlioTest {};

TEST_F(WlioPollTest, ThreeDevicesAreIdentifiedWrittenAndPolledInOrder)
{
    StartWlio(3);
    // The stride is four entries a device, so this sets 166.0, 166.4 and 166.8, one output for
    // each of the three devices.
    for (uint8_t d = 0; d < 3; ++d)
        ASSERT_EQ(Set8(166, static_cast<uint16_t>(4 * d), 1), 1);
    const std::vector<WlioRequest> cycle = Cycle();
    struct Expect {
        uint8_t function;
        uint16_t start;
        uint8_t array;
        uint8_t triggerArray;
    };
    // The three steps of one device. Both reads are triggered through 203 and the write through
    // 103, always at the device's own index.
    const Expect each[] = {{4, 1, 122, 203}, {16, 5, 123, 103}, {4, 4, 124, 203}};
    ASSERT_EQ(cycle.size(), 9u);
    for (size_t i = 0; i < cycle.size(); ++i) {
        const WlioRequest& r = cycle[i];
        // Nine requests are three devices times three steps, so the remainder picks the step and
        // the quotient the device. Request 5 gives step 2 of device 1: the data poll of 124.1 at
        // slave 33.
        const Expect& e = each[i % 3];
        const uint16_t d = static_cast<uint16_t>(i / 3);
        SCOPED_TRACE(i);
        EXPECT_EQ(r.slave, 32 + d);
        EXPECT_EQ(r.function, e.function);
        EXPECT_EQ(r.start, e.start);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.dataType, MrbRawBytes);
        ASSERT_EQ(r.refs.size(), 1u);
        EXPECT_EQ(r.refs[0].array, e.array);
        EXPECT_EQ(r.refs[0].index, d);
        EXPECT_EQ(r.trigger.array, e.triggerArray);
        EXPECT_EQ(r.trigger.index, d);
        EXPECT_EQ(r.result.array, 206);
        EXPECT_EQ(r.result.index, d);
    }
    // The write is pending until its result; the cycle then starts again.
    EXPECT_EQ(Get<uint8_t>(103, 1), 0);  // polling off reads 0
    EXPECT_EQ(Next().array(), 122);
}

TEST_F(WlioPollTest, TenSecondIntervalInOneSecondCyclesPollsOnceInTenAndCountsMissedPolls)
{
    StartWlio(1);
    ASSERT_EQ(Set<int32_t>(170, 3, 10), 4);
    Identify(0);
    (void)Cycle();
    int polls = 0, cleared = 0;
    // One cycle a second for 100 seconds against an interval of 10 gives 10 polls. The other 90
    // cycles each bring one request with function 0, which is what the second counter collects.
    for (int s = 0; s < 100; ++s) {
        g_wlioNow += 1;
        for (const WlioRequest& r : Cycle()) {
            if (r.array() == 124) {
                ++polls;
                // Each poll is answered with status 0 before time moves on.
                ASSERT_EQ(Result(r, 0), 1);
            } else if (r.function == 0) {
                ++cleared;
            }
        }
    }
    EXPECT_EQ(polls, 10);
    EXPECT_EQ(cleared, 90);
    EXPECT_EQ(Get<int32_t>(170, 4), 0);
    // Two whole intervals without a cycle: one missed poll.
    g_wlioNow += 30;
    (void)Cycle();
    EXPECT_EQ(Get<int32_t>(170, 4), 1);
}

TEST_F(WlioPollTest, RestartBitRefusesTheBlockReidentifiesAndResendsEveryFlag)
{
    StartWlio(2);
    Identify(0);
    Identify(1);
    (void)Cycle();
    g_wlioNow += 10;
    WlioRequest poll;
    // The loop steps over the requests that come before a data poll, and the limit of 30 turns a
    // poll that never comes into a failed assertion instead of an endless loop.
    for (int i = 0; i < 30 && poll.array() != 124; ++i)
        poll = Next();
    ASSERT_EQ(poll.array(), 124);
    ASSERT_EQ(poll.refs[0].index, 0);
    WlioInputBlock b = Block(0);
    // The block is otherwise what Block(0) builds, so bit 31 alone causes the refusal. The
    // constant is unsigned because 1 << 31 does not fit a signed int.
    b.sequence |= 1u << 31;
    EXPECT_EQ(WriteBlock(0, b), 0);
    // The refusal leaves its mark in bit 30 of 170.0, and identification of the same device
    // becomes the very next request, ahead of device 1.
    EXPECT_EQ(Get<int32_t>(170, 0) & (1 << 30), 1 << 30);
    const WlioRequest ident = Next();
    EXPECT_EQ(ident.array(), 122);
    EXPECT_EQ(ident.refs[0].index, 0);
    ASSERT_EQ(Result(ident, 0), 1);
    const WlioRequest write = Next();
    ASSERT_EQ(write.array(), 123);
    // The output block is read back from 123.0 as the write would send it. With the four flag
    // bytes at 255 the restarted device gets its outputs again, not just the changed ones.
    WlioOutputBlock out{};
    ASSERT_EQ(AppRegisterGet(kWlio, 123, 0, &out, sizeof out), static_cast<int>(sizeof out));
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(out.flags[k], 255) << k;
    EXPECT_EQ(out.sequence & (1u << 30), 1u << 30);
    EXPECT_EQ(out.out47 & 1, 1);
}

TEST_F(WlioPollTest, MatchingSequenceIsTakenAndAnOtherOneRefused)
{
    StartWlio(1);
    const float raw[7] = {20.0f, 25.0f, 1.0f, 2.0f, 3.0f, 4.0f, 3.6f};
    WlioInputBlock b = Block(0, raw);
    b.counters[1] = 50;
    // 0x50 has bits 4 and 6 set and bit 5 clear. The low four bits are zero, and 160.0 and 160.1
    // must still read 1 and 0.
    b.di = 0x50;
    ASSERT_EQ(WriteBlock(0, b), static_cast<int>(sizeof b));
    EXPECT_FLOAT_EQ(Get<float>(204, 3), 2.0f);
    EXPECT_EQ(Get<int32_t>(171, 1), 50);
    EXPECT_EQ(Get<uint8_t>(160, 0), 1);
    EXPECT_EQ(Get<uint8_t>(160, 1), 0);
    // Flipping the lowest bit is enough to break the match. The new 9.0 must then not reach 204.3,
    // which shows that a refused block leaves the earlier values in place.
    b.sequence ^= 1;
    b.raw[3] = 9.0f;
    EXPECT_EQ(WriteBlock(0, b), 0);
    EXPECT_FLOAT_EQ(Get<float>(204, 3), 2.0f);
    EXPECT_EQ(Next().array(), 122);
}

TEST_F(WlioPollTest, IdentificationNumberReadsAtMostTheBlocksLastThreeBytes)
{
    // The number sits in bytes 9 to 11, and the 777 behind them betrays a read past the block: the
    // first case would give 123777 instead of 123. Leading blanks are skipped, a blank after
    // digits ends the number, and a letter in front gives 0.
    struct Case {
        const char* bytes;  // 12 bytes, then what lies beyond the block
        int number;
    } cases[] = {
        {"WLIO-GW  123777", 123}, {"WLIO-GW    4777", 4}, {"WLIO-GW  0  777", 0},
        {"WLIO-GW  x12777", 0},   {"WLIO-GW  99 777", 99},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WlioIdentNumber(reinterpret_cast<const uint8_t*>(c.bytes)), c.number) << c.bytes;
}

TEST_F(WlioPollTest, IdentificationNumbersFourAndZero)
{
    StartWlio(2);
    ASSERT_EQ(Set8(147, 0, 1), 1);
    ASSERT_EQ(Set8(147, 1, 1), 1);
    Identify(0, "4");
    Identify(1, "0");
    // Below 5: no extended reads.
    EXPECT_EQ(Get<uint8_t>(148, 0), 0);
    EXPECT_EQ(Get<uint8_t>(148, 1), 0);
    (void)Cycle();
    ASSERT_EQ(Set8(139, 1, 1), 1);
    // The zero identification is read again once an extended read waits;
    // the first pass of the new cycle turns to it.
    (void)Cycle();
    std::vector<uint8_t> arrays;
    // Device 0 also has requests in this cycle, so only those that refer to index 1 are kept.
    // Requests without a reference are passed over before refs[0] is used.
    for (const WlioRequest& r : Cycle())
        if (!r.refs.empty() && r.refs[0].index == 1)
            arrays.push_back(r.array());
    ASSERT_FALSE(arrays.empty());
    EXPECT_EQ(arrays[0], 122);
}

TEST_F(WlioPollTest, ExtendedReadsFollowTheDataPollAndClearTheirBits)
{
    StartWlio(1);
    Identify(0, "12");
    (void)Cycle();
    ASSERT_EQ(Set8(147, 0, 1), 1);
    g_wlioNow += 10;
    std::vector<WlioRequest> cycle = Cycle();
    // The data poll comes first, then eight extended reads, each with a trigger array of its own
    // from 179 to 186. The entry for 131 reads six registers in one request and spreads them over
    // six references, the last one in 136.
    struct Expect {
        uint8_t array;
        uint16_t start;
        uint16_t count;
        uint8_t type;
        uint8_t trigger;
    } expected[] = {{124, 4, 1, MrbRawBytes, 203}, {125, 101, 1, MrbFloat, 179}, {126, 102, 1, MrbFloat, 180},
                    {127, 104, 1, MrbRawBytes, 181}, {128, 106, 1, MrbRawBytes, 182},
                    {129, 108, 1, MrbRawBytes, 183}, {130, 110, 1, MrbRawBytes, 184}, {131, 111, 6, MrbFloat, 185},
                    {138, 144, 1, MrbU16, 186}};
    // The analog output set at start goes first.
    ASSERT_EQ(cycle.size(), 10u);
    EXPECT_EQ(cycle[0].array(), 123);
    cycle.erase(cycle.begin());
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycle[i].array(), expected[i].array);
        EXPECT_EQ(cycle[i].start, expected[i].start);
        EXPECT_EQ(cycle[i].count, expected[i].count);
        EXPECT_EQ(cycle[i].dataType, expected[i].type);
        EXPECT_EQ(cycle[i].trigger.array, expected[i].trigger);
    }
    EXPECT_EQ(cycle[7].refs.size(), 6u);
    EXPECT_EQ(cycle[7].refs[5].array, 136);
    // Each good answer clears its bit and stamps the poll time (the
    // identification, cleared by 147, comes first).
    ASSERT_EQ(AppRegisterSet(kWlio, 122, 0, Ident("12").data(), kWlioIdentSize), 12);
    g_wlioNow += 10;
    // Identified, the device has three steps; the reads come in the next
    // cycle.
    for (int i = 0, ends = 0; i < 60 && ends < 2; ++i) {
        const WlioRequest r = Next();
        if (!r.chained) {
            ++ends;
            continue;
        }
        if (r.function != 0) {
            ASSERT_EQ(Result(r, 0), 1);
        }
    }
    EXPECT_EQ(Get<uint8_t>(148, 0), 0);
    // The eight extended reads have their time stamps in 229 to 236, one array each, and all must
    // hold the current g_wlioNow.
    for (uint8_t k = 0; k < 8; ++k)
        EXPECT_EQ(Get<uint32_t>(static_cast<uint8_t>(229 + k), 0), g_wlioNow.load()) << int(k);
}

}  // namespace
}  // namespace qx::test
