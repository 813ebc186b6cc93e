// The requests handed over one per read of 254, and their results.
#include <algorithm>

#include "pumpApp/PumpFixture.h"

namespace {

using namespace qx::test;

// Checks which request the pump app hands over on each turn and what it does with the answer. Turn
// reads register 254, runs the request against the fixture's word map and writes the status back,
// so a test sets the map and the answer code first and then looks at the requests seen and the
// registers. Addresses missing from the map read as 0. A turn may yield no request, which is why
// several tests loop with a limit instead of counting turns.
bool Any(const std::vector<PumpSeen>& seen, const std::function<bool(const PumpSeen&)>& f)
{
    return std::any_of(seen.begin(), seen.end(), f);
}

// The cursor starts at the first pump and advances before it serves, so the order is 1, 2, 0, 1.
// Byte 1108 belongs to pump 1 and shows the slot of its latest request, the fourth seen.
TEST_F(PumpTest, PumpsAreServedInTurnTheCursorMovingFirst)
{
    Start(3);
    for (uint32_t p = 0; p < 3; ++p)
        Shape(p, 5, 1);
    const std::vector<PumpSeen> seen = Turns(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].pump, 1u);
    EXPECT_EQ(seen[1].pump, 2u);
    EXPECT_EQ(seen[2].pump, 0u);
    EXPECT_EQ(seen[3].pump, 1u);
    EXPECT_EQ(seen[0].slave, 2);  // the pump number by default
    EXPECT_EQ(Get<uint8_t>(100, 1108), seen[3].slot);
}

// The block starts at wire address 43, which lands in raw register 107.1, so address 51 is found
// in 107.9. Its word 0x1234 feeds several registers: the bytes 0x12 and 0x34, and the mapped value
// 0.9. Words 53 and 54 form 1 * 65536 + 2 = 65538.
TEST_F(PumpTest, APriorityBlockReadIsDecodedIntoThePumpsRegisters)
{
    Start();
    Shape(0, 5, 1);
    device = {{43, 40}, {46, 0xFFF6}, {50, 200}, {51, 0x1234}, {52, 7}, {53, 1}, {54, 2}, {55, 123}, {60, 2}};
    PumpSeen s;
    ASSERT_TRUE(Turn(&s));
    EXPECT_EQ(s.function, 3);
    EXPECT_EQ(s.wire, 43);
    EXPECT_EQ(s.count, 18);
    EXPECT_EQ(s.slot, 2u);
    EXPECT_EQ(Get<uint8_t>(108, 2), 0);
    EXPECT_EQ(Get<uint32_t>(110, 2), 1u);
    EXPECT_EQ(Get<uint16_t>(107, 1), 40);   // raw words from the block's base
    EXPECT_EQ(Get<uint16_t>(107, 9), 0x1234);
    // 40 x 0.569 is 22.76, and the integer register keeps 22.
    EXPECT_EQ(Get<int16_t>(101, 300), 22);  // 40 x factor C 0.569
    EXPECT_FLOAT_EQ(Get<float>(104, 112), -10.0f);
    EXPECT_FLOAT_EQ(Get<float>(104, 119), 200.0f);  // factor A still 0: unscaled
    EXPECT_NEAR(Get<float>(104, 12), 0.9f, 1e-6);   // code 18 -> 9, / 10
    EXPECT_EQ(Get<uint8_t>(100, 308), 0x12);
    EXPECT_EQ(Get<uint8_t>(100, 309), 0x34);
    EXPECT_EQ(Get<uint16_t>(102, 300), 7);
    EXPECT_EQ(Get<uint32_t>(103, 300), 65538u);
    EXPECT_NEAR(Get<float>(104, 118), 12.3f, 1e-5);
    EXPECT_EQ(Get<uint8_t>(100, 310), 0);
    EXPECT_EQ(Get<uint8_t>(100, 311), 1);
    EXPECT_EQ(Get<uint8_t>(100, 109), 1);  // communication good
}

TEST_F(PumpTest, AMaskedPrioritySlotIsNeverSent)
{
    Start();
    Shape(0, 5, 1);
    // The mask has one bit per slot: 4 is bit 2, which takes out slot 2, so the first read is slot
    // 3.
    ASSERT_EQ(Put<uint16_t>(102, 18, 4), 2);
    const std::vector<PumpSeen> seen = Turns(30);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(Any(seen, [](const PumpSeen& s) { return s.slot == 2; }));
    // No skip counter: a read goes out on the first turn.
    EXPECT_EQ(seen[0].slot, 3u);
}

TEST_F(PumpTest, SixFailuresLogOnceAndOneGoodAnswerClearsItsSlot)
{
    Start();
    Shape(0, 5, 1);
    answer = 255;
    uint32_t failures = 0;
    // Only turns that carried a request count as failures; the limit of 40 ends the loop if
    // requests stop coming.
    for (int i = 0; i < 40 && failures < 6; ++i)
        failures += Turn() ? 1 : 0;
    ASSERT_EQ(failures, 6u);
    // The sixth failure logs code 13, clears the good-communication byte and marks all 20 slots
    // with 128.
    EXPECT_EQ(Get<uint8_t>(111, 0), 13);
    EXPECT_EQ(Get<uint8_t>(100, 109), 0);
    for (uint16_t k = 0; k < 20; ++k)
        EXPECT_EQ(Get<uint8_t>(108, k), 128) << k;
    for (int i = 0; i < 10; ++i)
        Turn();
    EXPECT_EQ(Get<uint8_t>(111, 1), 0);  // nothing more logged
    EXPECT_GT(Get<uint32_t>(103, 102), 6u);  // read failures
    answer = 0;
    PumpSeen s;
    bool read = false;
    // The loop stops at the first good read, from slot 2 up, so exactly one read slot may be
    // cleared. Slots 0 and 1 are left out of the check below, since a write may have been answered
    // before it.
    for (int i = 0; i < 20 && !read; ++i)
        read = Turn(&s) && s.slot >= 2;
    ASSERT_TRUE(read);
    EXPECT_EQ(Get<uint8_t>(108, static_cast<uint16_t>(s.slot)), 0);
    EXPECT_EQ(Get<uint8_t>(100, 109), 1);
    for (uint16_t k = 2; k < 20; ++k)
        if (k != s.slot) {
            EXPECT_EQ(Get<uint8_t>(108, k), 128) << k;
        }
}

// Type 4 still runs its turn on each read of 254: the time stamp in 103.150 follows the clock and
// the turn counter reaches 5, although no request comes out.
TEST_F(PumpTest, TypeFourSendsNothingWhileItsTurnsRun)
{
    Start();
    Shape(0, 4, 2);
    for (int i = 0; i < 5; ++i) {
        g_pumpNowNs.fetch_add(1000000000LL);
        EXPECT_FALSE(Turn());
    }
    EXPECT_EQ(Get<uint32_t>(103, 150), static_cast<uint32_t>(g_pumpNowNs.load() / 1000000000LL));
    EXPECT_EQ(Get<uint32_t>(103, 105), 5u);  // rest turns
    EXPECT_EQ(Put<uint16_t>(102, 205, 1), 0);  // no tables: device writes refused
}

TEST_F(PumpTest, ACommandGoesOutAsTheFlushOfItsTurn)
{
    Start();
    Shape(0, 5, 1);
    // The first turn is used up by the priority read, so the command set afterwards goes out in
    // the second. Command 1 is sent as the word 68, then the command byte returns to 0 and byte
    // 127 keeps the 1.
    ASSERT_TRUE(Turn());  // the priority read
    ASSERT_EQ(Put<uint8_t>(100, 100, 1), 1);
    PumpSeen s;
    ASSERT_TRUE(Turn(&s));
    EXPECT_EQ(s.function, 6);
    EXPECT_EQ(s.wire, 100);
    EXPECT_EQ(s.slot, 1u);
    EXPECT_EQ(s.words, std::vector<uint16_t>{68});
    EXPECT_EQ(Get<uint8_t>(100, 127), 1);  // the last command
    EXPECT_EQ(Get<uint8_t>(100, 100), 0);
}

// The write is accepted but the register stays 0, as the value is only queued for the device. It
// must go out exactly once, so the requests after the first function 6 are searched for another.
TEST_F(PumpTest, AHostWriteOfAMappedRegisterGoesOutWithTheNextFlush)
{
    Start();
    Shape(0, 5, 1);
    ASSERT_EQ(Put<uint16_t>(102, 205, 777), 2);
    EXPECT_EQ(Get<uint16_t>(102, 205), 0);  // stored when read back
    std::vector<PumpSeen> seen = Turns(8);
    auto it = std::find_if(seen.begin(), seen.end(), [](const PumpSeen& s) { return s.function == 6; });
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(it->wire, 240);  // two addresses per value
    EXPECT_EQ(it->words, std::vector<uint16_t>{777});
    EXPECT_FALSE(Any(std::vector<PumpSeen>(it + 1, seen.end()), [](const PumpSeen& s) { return s.function == 6; }));
}

// Turn always takes 1 off the start to form the wire address, which holds only with the offset
// option. This test therefore compares start: 43 here, where the default option gives 44.
TEST_F(PumpTest, WithoutTheOffsetOptionReadsAndFlushesUseTableAddresses)
{
    Start();
    ASSERT_EQ(HostSetU8(kPump, 0, 6, ProtocolModbusHostRtu), 1);
    ASSERT_EQ(HostSetU8(kPump, 0, 12, 0), 1);
    Shape(0, 5, 1);
    PumpSeen s;
    ASSERT_TRUE(Turn(&s));
    EXPECT_EQ(s.start, 43);
    ASSERT_EQ(Put<uint8_t>(100, 100, 2), 1);
    ASSERT_TRUE(Turn(&s));
    EXPECT_EQ(s.function, 6);
    EXPECT_EQ(s.start, 100);
    EXPECT_EQ(s.words, std::vector<uint16_t>{85});
}

TEST_F(PumpTest, FixedBlocksWithoutDataSendNothingAndBackgroundReadsAreDecoded)
{
    Start();
    Shape(0, 3, 1);
    std::vector<PumpSeen> seen = Turns(12);
    EXPECT_FALSE(Any(seen, [](const PumpSeen& s) { return s.wire == 16484 || s.wire == 16464; }));
    EXPECT_TRUE(Any(seen, [](const PumpSeen& s) { return s.function == 16 && s.wire == 12288 && s.count == 21; }));

    // The type changes while the app runs, and the next turns must already use the blocks of type
    // 1.
    ASSERT_EQ(Put<uint8_t>(100, 1, 1), 1);
    device[573] = 42;
    seen = Turns(12);
    EXPECT_TRUE(Any(seen, [](const PumpSeen& s) { return s.wire == 573 && s.function == 3; }));
    EXPECT_FLOAT_EQ(Get<float>(104, 313), 42.0f);
}

// The three words at 555 to 557 are not stored, yet they still have to be stepped over: the next
// point must take the 5 from address 558 and not a 9.
TEST_F(PumpTest, TheTotalsBlockOfTypeFiveStoresNothingForItsThreeWordPoint)
{
    Start();
    Shape(0, 5, 1);
    device = {{555, 9}, {556, 9}, {557, 9}, {558, 5}};
    for (int i = 0; i < 40 && Get<int16_t>(101, 313) != 5; ++i)
        Turn();
    EXPECT_EQ(Get<int16_t>(101, 313), 5);
    EXPECT_EQ(Get<uint32_t>(103, 301), 0u);
}

}  // namespace
