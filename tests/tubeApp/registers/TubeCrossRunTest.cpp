// Handlers that work in other meter runs: the shared log period, the hold of
// every run, shared-input events. Each run is entered under its own lock
// with the writer's lock released, so concurrent writers on different runs
// neither share a sequence number nor deadlock.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "RegFixture.h"

namespace {

using namespace qx::tubetest;

// The meter runs sit in consecutive slots from kSlot. A register write returns the number of bytes
// it took, so 4 or 1 below means accepted. Events(slot) returns the queued events of a run and
// empties its queue.
class TubeCrossRunTest : public RegTest {};

TEST_F(TubeCrossRunTest, TheSharedLogPeriodIsStoredInEveryMeterRun)
{
    Start(3);
    // Writes through the middle run, so the value has to reach a run before the writer and one
    // behind it.
    EXPECT_EQ(SetReg<uint32_t>(2, 12, 1800, kSlot + 1), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Reg<uint32_t>(2, 12, static_cast<uint8_t>(kSlot + i)), 1800u) << i;
    // 0 stays in the writing run; the others get 3600.
    Tube(kSlot)->ConfigChanged() = 0;
    // ConfigChanged of kSlot was cleared just before, so the 1 checked below has to come from this
    // write in another run.
    EXPECT_EQ(SetReg<uint32_t>(2, 12, 0, kSlot + 1), 4);
    EXPECT_EQ(Reg<uint32_t>(2, 12, kSlot), 3600u);
    EXPECT_EQ(Reg<uint32_t>(2, 12, kSlot + 1), 0u);
    EXPECT_EQ(Reg<uint32_t>(2, 12, kSlot + 2), 3600u);
    EXPECT_EQ(Tube(kSlot)->ConfigChanged(), 1) << "marked for saving";
}

TEST_F(TubeCrossRunTest, TheSystemHoldByteHoldsEveryMeterRunAndCountsThem)
{
    Start(3);
    for (int i = 0; i < 3; ++i)
        Events(static_cast<uint8_t>(kSlot + i));
    EXPECT_EQ(Reg<uint8_t>(0, 54), 0);
    EXPECT_EQ(SetReg<uint8_t>(0, 54, 1, kSlot + 2), 1);
    for (int i = 0; i < 3; ++i) {
        const uint8_t slot = static_cast<uint8_t>(kSlot + i);
        EXPECT_EQ(Reg<uint8_t>(0, 3, slot), 1) << i;
        EXPECT_EQ(Codes(Events(slot)), (std::vector<uint16_t>{165})) << i;
    }
    // Reading 0.54 does not give back the written 1 but the number of runs in hold, here asked
    // through another run.
    EXPECT_EQ(Reg<uint8_t>(0, 54, kSlot + 1), 3);
    // A hold the input status entered stays.
    Tube(kSlot)->State().holdByInput = 1;
    // Releases the two runs without holdByInput; kSlot keeps its hold, so the count goes from 3 to
    // 1.
    EXPECT_EQ(SetReg<uint8_t>(0, 54, 0), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot + 1), 0);
    EXPECT_EQ(Reg<uint8_t>(0, 54), 1);
}

TEST_F(TubeCrossRunTest, ConcurrentSharedInputWritesGiveEveryEventItsOwnSequence)
{
    Start(2);
    const Register shared{1, 4, 7};
    SetInput(kSlot, 0, shared);
    SetInput(kSlot + 1, 0, shared);
    // Each run numbers its events by itself, so the expected sequences start from two separate
    // values.
    const uint16_t first[2] = {Tube(kSlot)->State().eventSequence, Tube(kSlot + 1)->State().eventSequence};
    constexpr int kWrites = 45;  // both logs get 90 events: within the queues
    auto writer = [](uint8_t slot) {
        for (int i = 0; i < kWrites; ++i) {
            const float v = static_cast<float>(i);
            // Both runs use the same input, so each write logs in both: 2 * 45 = 90 events per
            // run. The result is not checked in the thread; a lost write shows in that count.
            AppRegisterSet(slot, 3, 0, &v, sizeof v, RegOrigin::Host);
        }
    };
    std::thread a(writer, kSlot), b(writer, static_cast<uint8_t>(kSlot + 1));
    a.join();
    b.join();
    for (int r = 0; r < 2; ++r) {
        const uint8_t slot = static_cast<uint8_t>(kSlot + r);
        const auto ev = Events(slot);
        ASSERT_EQ(ev.size(), 2u * kWrites) << int(slot);
        std::set<uint16_t> seen;
        uint16_t expect = first[r];
        for (const EventRecord& e : ev) {
            // The interleaving of the threads is open, so the numbers are checked and not the
            // values. Taking a number and queueing its event have to be one step under the run's
            // lock, or a later number could be queued first.
            expect = NextSequence(expect, 200);
            EXPECT_EQ(Seq(e), expect) << int(slot) << ": one after the other, in queue order";
            seen.insert(Seq(e));
            EXPECT_EQ(e.check, CalcCheckByte(reinterpret_cast<const uint8_t*>(&e), 17));
        }
        EXPECT_EQ(seen.size(), ev.size()) << int(slot) << ": no sequence twice";
        // The unary + hands the macro a value instead of a reference to the member.
        EXPECT_EQ(+Tube(slot)->State().eventSequence, expect);
    }
}

TEST_F(TubeCrossRunTest, TwoHostsWritingCrossRunRegistersOnTwoMeterRunsForTenSecondsNeverDeadlock)
{
    Start(2);
    const Register shared{1, 4, 7}, temperature{1, 4, 9};
    for (uint8_t slot : {kSlot, static_cast<uint8_t>(kSlot + 1)}) {
        // With both inputs shared, the pressure and the temperature write of one host each concern
        // the other run as well.
        SetInput(slot, 0, shared);
        SetInput(slot, 2, temperature);
    }
    // The counter may have grown before this test, so its growth is checked and not its value.
    const uint32_t timeoutsBefore = TubeRunLockTimeouts();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds[2] = {0, 0};
    auto host = [&](uint8_t slot, int k) {
        const uint8_t other = static_cast<uint8_t>(k == 0 ? kSlot + 1 : kSlot);
        const float pairs[2] = {1.0f, 2.0f};
        while (!stop.load()) {
            // The hosts write different values, 600 and 601, into the period both runs share.
            const uint32_t period = 600u + static_cast<uint32_t>(k);
            AppRegisterSet(slot, 2, 12, &period, sizeof period, RegOrigin::Host);
            const float p = 10.0f + static_cast<float>(k), t = 60.0f;
            AppRegisterSet(slot, 3, 0, &p, sizeof p, RegOrigin::Host);
            AppRegisterSet(slot, 3, 3, &t, sizeof t, RegOrigin::Host);
            // Alternates 0 and 1 by round, so holds are entered and released in turn.
            const uint8_t hold = static_cast<uint8_t>(rounds[k].load() & 1);
            AppRegisterSet(slot, 0, 54, &hold, 1, RegOrigin::Host);
            uint8_t held[4] = {};
            AppRegisterGet(other, 0, 54, held, sizeof held);
            // The list holds only the address of pairs, which outlives the call. The write does
            // not name RegOrigin::Host, since a host's list is refused.
            const TubeEventList list{2, 1, reinterpret_cast<const uint8_t*>(pairs)};
            AppRegisterSet(slot, 199, 0, &list, sizeof list);
            // Nothing writes the logs here: keep the queues from filling.
            Tube(slot)->EventQueue().Clear();
            rounds[k].fetch_add(1);
        }
    };
    std::thread a(host, kSlot, 0), b(host, static_cast<uint8_t>(kSlot + 1), 1);
    // The flow cycle of both runs meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.store(true);
    a.join();
    b.join();
    EXPECT_EQ(TubeRunLockTimeouts(), timeoutsBefore) << "a lock wait ran out";
    EXPECT_EQ(DebugLog().find("not taken in"), std::string::npos);
    // Without progress in both threads the unchanged timeout count would prove nothing.
    EXPECT_GT(rounds[0].load(), 100u);
    EXPECT_GT(rounds[1].load(), 100u);
}

}  // namespace
