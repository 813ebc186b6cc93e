// The event logger: records, sequences, bit registers, closing events, full
// queues, shared-input events, event lists and calibration events.
#include <algorithm>

#include "RegFixture.h"
#include "qxBaseApp/AppTable.h"

namespace {

using namespace qx::tubetest;

// Events() empties the queue it returns, so each check sees what was logged since the call before;
// a bare Events() drops what the set-up logged. Calls without a slot work on kSlot.
class TubeEventLogTest : public RegTest {};

TEST_F(TubeEventLogTest, AnEventRecordHoldsTimeSequenceCodeTheFirstFourBytesAndItsCheckByte)
{
    Start();
    Events();
    TestTube* t = Tube();
    const uint16_t last = t->State().eventSequence;
    const uint8_t oldByte = 7, newByte = 9;
    const double oldWide = 1.5, newWide = -2.25;
    // The last argument is the size of both values. One byte leaves three zeros behind it, eight
    // bytes are cut to four, and null pointers with size 0 give zeros.
    t->LogEvent(600, &oldByte, &newByte, 1);
    t->LogEvent(601, &oldWide, &newWide, 8);
    t->LogEvent(602, nullptr, nullptr, 0);
    const auto ev = Events();
    ASSERT_EQ(ev.size(), 3u);
    for (size_t i = 0; i < ev.size(); ++i) {
        // For a last sequence of 10 the three events get 11, 12 and 13.
        EXPECT_EQ(Seq(ev[i]), NextSequence(static_cast<uint16_t>(last + i), 200)) << i;
        EXPECT_EQ(+ev[i].time, now) << i;
        EXPECT_EQ(ev[i].closeFlag, 0) << i;
        EXPECT_EQ(ev[i].check, CalcCheckByte(reinterpret_cast<const uint8_t*>(&ev[i]), 17)) << i;
    }
    EXPECT_EQ(Code(ev[0]), 600);
    EXPECT_EQ(Old<uint32_t>(ev[0]), 7u) << "one byte kept, the rest zero";
    EXPECT_EQ(New<uint32_t>(ev[0]), 9u);
    uint8_t wide[4];
    // Compares raw bytes, as half a double is no number of its own.
    std::memcpy(wide, &oldWide, 4);
    EXPECT_EQ(std::memcmp(ev[1].oldValue, wide, 4), 0) << "the first four bytes of a wider value";
    EXPECT_EQ(Old<uint32_t>(ev[2]), 0u);
    EXPECT_EQ(+t->State().eventSequence, NextSequence(static_cast<uint16_t>(last + 2), 200));
    // Event 1: the time before the clock change.
    const uint32_t before = now - 30, after = now;
    t->LogEvent(1, &before, &after, 4);
    EXPECT_EQ(+Events().at(0).time, before);
}

TEST_F(TubeEventLogTest, SequencesWrapAtTheLargestMultipleOfTheCapacityAndCapacityZeroAlwaysGivesZero)
{
    Start();
    Events();
    TestTube* t = Tube();
    // Starts one below the wrap: 65399 lies in slot 199, so the next event gets sequence 0 and
    // slot 0.
    t->State().eventSequence = LargestSequence(200);
    EXPECT_EQ(LargestSequence(200), 65399);
    t->LogEvent(600, nullptr, nullptr, 0);
    t->LogEvent(600, nullptr, nullptr, 0);
    auto ev = Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(Seq(ev[0]), 0);
    EXPECT_EQ(Seq(ev[1]), 1);
    // With no slots there is nothing to count through, so both events get the same sequence.
    t->Config().eventCapacity = 0;
    t->LogEvent(600, nullptr, nullptr, 0);
    t->LogEvent(600, nullptr, nullptr, 0);
    ev = Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(Seq(ev[0]), 0);
    EXPECT_EQ(Seq(ev[1]), 0);
}

TEST_F(TubeEventLogTest, IdentityEventsExistOnlyInApprovalMode)
{
    Start();
    Events();
    const uint16_t a = 1, b = 2;
    // Old and new differ, so the silence does not come from an unchanged value.
    Tube()->LogEvent(894, &a, &b, 2);
    Tube()->LogEvent(895, &a, &b, 2);
    EXPECT_TRUE(Events().empty());
}

TEST_F(TubeEventLogTest, ABitRegisterChangeLogsOneEventPerChangedBitInTableOrder)
{
    Start();
    Events();
    TestTube* t = Tube();
    // 0.6 is bit register 1042: stored with bit 7 set. 0x17 -> 0xC8 changes
    // bits 0-4, 6 and 7; bit 7 has no event of its own.
    ASSERT_EQ(t->Config().calc.options478, 0x17);
    // 0x48 | 0x80 = 0xC8, and 0x17 ^ 0xC8 = 0xDF: seven bits change, but six events follow.
    ASSERT_EQ(SetReg<uint8_t>(0, 6, 0x48), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 6), 0xC8);
    const auto ev = Events();
    EXPECT_EQ(Codes(ev), (std::vector<uint16_t>{26, 27, 30, 32, 33, 110}));
    // Bits 0, 1, 2 and 4 go from 1 to 0, bits 3 and 6 from 0 to 1. The four cleared bits come
    // first, so the table does not follow the bit numbers: bit 3 comes after bit 4.
    const uint32_t olds[] = {1, 1, 1, 1, 0, 0}, news[] = {0, 0, 0, 0, 1, 1};
    for (size_t i = 0; i < ev.size() && i < 6; ++i) {
        EXPECT_EQ(Old<uint32_t>(ev[i]), olds[i]) << Code(ev[i]);
        EXPECT_EQ(New<uint32_t>(ev[i]), news[i]) << Code(ev[i]);
    }
    // Bits 0 and 5 of 1043: events 16 and 20, in table order.
    t->LogBitRegisterChanges(1043, 0x00, 0x21);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{16, 20}));
    // Register 52: its bit 5 is event 16, after the table's bits.
    t->LogBitRegisterChanges(1052, 0x00, 0x21);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{52, 16}));
    // Nothing changed, nothing logged; codes of no register log nothing.
    t->LogBitRegisterChanges(1043, 0x5A, 0x5A);
    t->LogBitRegisterChanges(1300, 0x00, 0xFF);
    EXPECT_TRUE(Events().empty());
    // Through register 41: a code and its old and new value.
    uint8_t rec[12] = {};
    // The 12 bytes hold the code at 0, the old value at 4 and the new one at 8. Here 0x00 -> 0x02
    // changes bit 1 of 1043, which is event 21.
    const uint16_t code = 1043;
    std::memcpy(rec, &code, 2);
    rec[8] = 0x02;
    EXPECT_EQ(Write(kSlot, 41, 7, rec, sizeof rec, RegOrigin::Host), 12);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{21}));
    EXPECT_EQ(Write(kSlot, 41, 0, rec, 11), 0) << "shorter than its 12 bytes";
}

TEST_F(TubeEventLogTest, ClosingEventsCarryTheirFlagOnlyOnTheFirstOfACycle)
{
    Start();
    // Two cycles and a drain come first, so that the events of the start are out of the way.
    Step(2);
    Events();
    TestTube* t = Tube();
    // Two contract-hour changes in one cycle: one close.
    ASSERT_EQ(SetReg<uint8_t>(0, 0, 3), 1);
    ASSERT_EQ(SetReg<uint8_t>(0, 0, 4), 1);
    // Both changes are logged, but the first has already asked for the close, so the second
    // carries no flag.
    auto ev = Events();
    ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{5, 5}));
    EXPECT_EQ(ev[0].closeFlag, 8);
    EXPECT_EQ(ev[1].closeFlag, 0);
    EXPECT_EQ(t->State().closeRequest, 1);
    // The cycle serves the request and clears it, which lets the next closing event carry the flag
    // again.
    Step();
    EXPECT_EQ(t->State().closeRequest, 0) << "the period closed";
    Events();
    // The next cycle's first closing event carries the flag again.
    ASSERT_EQ(SetReg<uint8_t>(0, 0, 5), 1);
    ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].closeFlag, 8);
    Step();
    Events();
    // A clock change inside the log period does not close it; one across a
    // boundary does, in either direction.
    const uint32_t start = now - now % 3600 + 10;
    // a is 10 seconds into an hour and b 110 seconds, so both lie in the same log period of 3600.
    uint32_t a = start, b = start + 100;
    t->LogEvent(1, &a, &b, 4);
    EXPECT_EQ(Events().at(0).closeFlag, 0);
    EXPECT_EQ(t->State().closeRequest, 0);
    // b is now 10 seconds into the next hour, and the clock goes back from b to a.
    b = start + 3600;
    t->LogEvent(1, &b, &a, 4);
    EXPECT_EQ(Events().at(0).closeFlag, 8);
    EXPECT_EQ(t->State().closeRequest, 1);
    Step();
    Events();
    // The System app announces a clock set through register 41; across a
    // boundary the period closes in the next cycle.
    uint8_t rec[12] = {};
    const uint16_t code = 1;
    a = now;
    // A step of 3600 crosses an hourly boundary wherever now lies.
    b = now + 3600;
    std::memcpy(rec, &code, 2);
    std::memcpy(rec + 4, &a, 4);
    std::memcpy(rec + 8, &b, 4);
    ASSERT_EQ(Write(kSlot, 41, 0, rec, sizeof rec), 12);
    const auto set = Events();
    ASSERT_EQ(Codes(set), (std::vector<uint16_t>{1}));
    EXPECT_EQ(set[0].closeFlag, 8);
    EXPECT_EQ(+set[0].time, a);
    // Empties the trace so that an earlier close cannot satisfy the search. The text searched for
    // is built after Step(), from the time that now holds then.
    t->trace.clear();
    Step();
    EXPECT_NE(std::find(t->trace.begin(), t->trace.end(), "log@" + std::to_string(now)), t->trace.end());
}

TEST_F(TubeEventLogTest, AFullQueueLosesTheEventWithoutConsumingItsSequenceButStillCloses)
{
    Start();
    Events();
    TestTube* t = Tube();
    // A queue of two makes the third event the refused one.
    t->EventQueue().SetCapacity(2);
    const uint16_t last = t->State().eventSequence;
    const uint16_t count = t->State().eventRecordCount;
    t->LogEvent(600, nullptr, nullptr, 0);
    t->LogEvent(601, nullptr, nullptr, 0);
    t->LogEvent(10, nullptr, nullptr, 0);  // refused
    // With a last sequence of 10 the queue takes 11 and 12, code 10 is refused, and 602 later gets
    // 13, so the log has no gap.
    EXPECT_EQ(+t->State().eventSequence, NextSequence(NextSequence(last, 200), 200));
    EXPECT_EQ(t->State().closeRequest, 1) << "the lost event still closes the period";
    // The message names the sequence the refused event would have had, one past the current one.
    EXPECT_NE(DebugLog().find("App 4 Failed to Que sn " + std::to_string(NextSequence(t->State().eventSequence, 200)) +
                              " code 10"),
              std::string::npos);
    const auto ev = Events();
    ASSERT_EQ(ev.size(), 2u);
    t->EventQueue().SetCapacity(100);
    t->LogEvent(602, nullptr, nullptr, 0);
    const auto next = Events();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(Seq(next[0]), NextSequence(Seq(ev[1]), 200)) << "the refused event's sequence is the next one";
    // Three events were taken in and the refused one does not count; the number stops at the
    // capacity of 200.
    EXPECT_EQ(+t->State().eventRecordCount, count < 200 ? count + 3 : 200);
}

TEST_F(TubeEventLogTest, AWrittenPressureIsLoggedInEveryRunOnTheSameTransmitterAndNotStored)
{
    Start(3);
    const Register shared{1, 4, 7}, other{1, 4, 8};
    // No transmitter anywhere: the writing run alone logs (the others only
    // share "no input", not a transmitter).
    for (int i = 0; i < 3; ++i)
        Events(static_cast<uint8_t>(kSlot + i));
    ASSERT_EQ(WriteValue<float>(kSlot, 3, 3, 61.0f), 4);
    EXPECT_EQ(Codes(Events(kSlot)), (std::vector<uint16_t>{355}));
    EXPECT_TRUE(Events(kSlot + 1).empty());
    EXPECT_TRUE(Events(kSlot + 2).empty());

    SetInput(kSlot, 0, shared);
    SetInput(kSlot + 1, 0, shared);
    SetInput(kSlot + 2, 0, other);
    // The second run reports a gauge transducer: absolute values.
    ASSERT_EQ(WriteValue<uint8_t>(kSlot + 1, 0, 55, 1), 1);
    Events(kSlot + 1);
    const float before = ReadValue<float>(kSlot, 3, 0);
    ASSERT_EQ(WriteValue<float>(kSlot, 3, 0, 20.5f), 4);
    EXPECT_EQ(ReadValue<float>(kSlot, 3, 0), before) << "logged, not stored";
    // Each queue is read once into its own variable, as a second read would come back empty.
    const auto a = Events(kSlot), b = Events(kSlot + 1), c = Events(kSlot + 2);
    ASSERT_EQ(Codes(a), (std::vector<uint16_t>{86}));
    ASSERT_EQ(Codes(b), (std::vector<uint16_t>{86}));
    EXPECT_TRUE(c.empty());
    EXPECT_FLOAT_EQ(Old<float>(a[0]), before);
    EXPECT_FLOAT_EQ(New<float>(a[0]), 20.5f);
    const float atm = Tube(kSlot + 1)->Config().calc.atmosphericPressure;
    // The gauge run adds its own atmospheric pressure to both values, so one write appears in two
    // forms in the two logs.
    EXPECT_FLOAT_EQ(Old<float>(b[0]), before + atm);
    EXPECT_FLOAT_EQ(New<float>(b[0]), 20.5f + atm);

    // The temperature goes by reference 4.2.
    SetInput(kSlot, 2, other);
    SetInput(kSlot + 2, 2, other);
    // The last run writes, so the event has to reach a run before it. other is also the last run's
    // pressure input, yet the match on 4.2 alone decides, and it logs one event.
    ASSERT_EQ(WriteValue<float>(kSlot + 2, 3, 3, 72.0f), 4);
    EXPECT_EQ(Codes(Events(kSlot)), (std::vector<uint16_t>{355}));
    EXPECT_TRUE(Events(kSlot + 1).empty());
    EXPECT_EQ(Codes(Events(kSlot + 2)), (std::vector<uint16_t>{355}));
}

TEST_F(TubeEventLogTest, AnEventListLogsItsPairsAsSharedInputOrCommandEvents)
{
    Start(2);
    const Register shared{1, 4, 7};
    SetInput(kSlot, 0, shared);
    SetInput(kSlot + 1, 0, shared);
    const float pairs[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    // count is in pairs, so 2 stands for four floats, laid out old, new, old, new. The list holds
    // their address, so pairs has to live until the write returns.
    TubeEventList list{1, 2, reinterpret_cast<const uint8_t*>(pairs)};
    // The result is the size of the list itself, not of the pairs.
    EXPECT_EQ(Write(kSlot, 199, 0, &list, sizeof list), static_cast<int>(sizeof list));
    for (uint8_t slot : {kSlot, static_cast<uint8_t>(kSlot + 1)}) {
        const auto ev = Events(slot);
        ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{86, 86})) << int(slot);
        EXPECT_FLOAT_EQ(Old<float>(ev[0]), 1.0f);
        EXPECT_FLOAT_EQ(New<float>(ev[0]), 2.0f);
        EXPECT_FLOAT_EQ(Old<float>(ev[1]), 3.0f);
        EXPECT_FLOAT_EQ(New<float>(ev[1]), 4.0f);
    }
    // Kind 3 logs in the writing run alone, although the second run shares the input. With count 1
    // the first pair is used again.
    list.kind = 3;
    list.count = 1;
    EXPECT_EQ(Write(kSlot, 199, 0, &list, sizeof list), static_cast<int>(sizeof list));
    const auto own = Events(kSlot);
    ASSERT_EQ(Codes(own), (std::vector<uint16_t>{365}));
    EXPECT_FLOAT_EQ(New<float>(own[0]), 2.0f);
    EXPECT_TRUE(Events(kSlot + 1).empty());
    list.kind = 4;
    EXPECT_EQ(Write(kSlot, 199, 0, &list, sizeof list), 0);
    list.kind = 1;
    EXPECT_EQ(Write(kSlot, 199, 0, &list, sizeof list, RegOrigin::Host), 0) << "it carries an address";
    // One byte less than the full list is refused, although kind and origin are valid here.
    EXPECT_EQ(Write(kSlot, 199, 0, &list, sizeof list - 1), 0);
    EXPECT_TRUE(Events(kSlot).empty());
    EXPECT_TRUE(Events(kSlot + 1).empty());
}

TEST_F(TubeEventLogTest, CalibrationsOfTheBaseInputsLogTheirPointsOffsetsAndStart)
{
    Start(2);
    // The first two become inputs of the run; dp stays unconnected, to show that the calibration
    // of another input logs nothing.
    const Register pressure{1, 4, 7}, temperature{1, 4, 9}, dp{1, 4, 11};
    SetInput(kSlot, 0, pressure);
    SetInput(kSlot, 2, temperature);
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 55, 1), 1);  // gauge
    Events(kSlot);
    const float atm = Tube()->Config().calc.atmosphericPressure;

    // The first point of the pressure: bit 7 cleared, point 1, started.
    MpCalRecord before, after;
    // A new MpCalRecord has bit 7 set, and this value sets bit 0 alone. Against before, bit 7 goes
    // from 1 to 0, which is event 674, and bit 0 is new, which brings the point and the start.
    after.state = 0x01;
    after.refPoints[0] = 1.5f;
    TubeCalRef ref{&before, &after, pressure};
    EXPECT_EQ(Write(kSlot, 40, 0, &ref, sizeof ref), 12);
    auto ev = Events(kSlot);
    ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{674, 70, 50}));
    EXPECT_EQ(Old<uint32_t>(ev[0]), 1u);
    EXPECT_EQ(New<uint32_t>(ev[0]), 0u);
    // The gauge run adds the atmospheric pressure to the old and the new point, 0 and 1.5. The
    // -2.0 of the start event stays without it.
    EXPECT_FLOAT_EQ(Old<float>(ev[1]), 0.0f + atm);
    EXPECT_FLOAT_EQ(New<float>(ev[1]), 1.5f + atm);
    EXPECT_FLOAT_EQ(Old<float>(ev[2]), -2.0f);
    EXPECT_FLOAT_EQ(New<float>(ev[2]), -2.0f);

    // All points, the offset and bit 8 of the temperature.
    MpCalRecord tb, ta;
    // Old and new state are equal, so no start and no change of bit 7 is logged. The five points,
    // the offset and bit 8 still are, the last two as 80 and 730.
    tb.state = ta.state = 0x1BF;  // bits 0-5, 7, 8
    ta.zeroShift = 0.25f;
    for (int i = 0; i < 5; ++i)
        ta.refPoints[i] = tb.refPoints[i] + 1.0f;
    ref = {&tb, &ta, temperature};
    EXPECT_EQ(Write(kSlot, 40, 0, &ref, sizeof ref), 12);
    ev = Events(kSlot);
    ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{350, 351, 352, 353, 354, 80, 730}));
    // The fifth point is 100 in a new record, plus the 1 added above.
    EXPECT_FLOAT_EQ(New<float>(ev[4]), 101.0f) << "no gauge offset on a temperature";
    EXPECT_FLOAT_EQ(New<float>(ev[5]), 0.25f);

    // Any other input, or a host: nothing.
    ref = {&before, &after, dp};
    // This write is taken in with its 12 bytes but logs nothing, whereas the host's write and
    // index 1 below are refused with 0.
    EXPECT_EQ(Write(kSlot, 40, 0, &ref, sizeof ref), 12);
    ref = {&before, &after, pressure};
    EXPECT_EQ(Write(kSlot, 40, 0, &ref, sizeof ref, RegOrigin::Host), 0);
    EXPECT_EQ(Write(kSlot, 40, 1, &ref, sizeof ref), 0);
    EXPECT_TRUE(Events(kSlot).empty());
    // The broadcast reaches every meter run; only the one on the input logs.
    Events(kSlot + 1);
    // The second run has no input set, so the broadcast leaves its queue empty.
    EXPECT_GT(SetRegisterAllMeasurementApps(ref), 0);
    EXPECT_EQ(Codes(Events(kSlot)), (std::vector<uint16_t>{674, 70, 50}));
    EXPECT_TRUE(Events(kSlot + 1).empty());
}

}  // namespace
