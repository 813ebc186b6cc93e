// The liquid Coriolis interface of the device program polling a transmitter
// on a serial line (tests/support/coriolis_transmitter.py on a
// pseudo-terminal), added, watched and set by a host over the own protocol.
// A transmitter that misses a request (its detection, or a poll) or answers
// late is polled again: suspect on a failure, online on a good answer,
// offline at the failure limit and tried again after the retry interval;
// a host's write of 1 to its state brings it back at once; an
// identification of 0 identifies nothing and is asked again.
#include <algorithm>

#include "process/LineDevice.h"
#include "support/ScriptSim.h"

namespace qx::proctest {
namespace {

constexpr uint8_t kCor = 4;
constexpr uint8_t kStats = 117;    // device 0's statistics: 0 result, 1 limit, 2 retry s, 3 good, 4 failures, 5 late
constexpr uint8_t kControl = 118;  // device 0's control: 3 kind, 5 state, 7 detection pending

// A transmitter of the second family (identifier 145) at address 5, with
// slot values to read and the given settings.
std::string State(const std::string& settings, int id = 145)
{
    return R"({"devices": {"5": {"id": )" + std::to_string(id) +
           R"(, "words": {"127": 0, "128": 777, "688": 1, "690": 2, "692": 3, "694": 4, "696": 5, "698": 6, "700": 7})" +
           (settings.empty() ? "" : ", " + settings) + "}}}";
}

class LiquidCorDeviceTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(sim.where().empty());
        WriteLineSite(root, {{109, "Dir = \\COR-1"}}, sim.where());
    }
    // The app on the line (RS-232: the pty is point to point), the
    // transmitter added at address 5.
    void StartOnLine(LineDevice& d, uint16_t timeoutMs = 1000)
    {
        ASSERT_TRUE(d.ok()) << d.Log();
        ASSERT_TRUE(d.WriteText(kCor, 3, 3, "COM1:"));
        ASSERT_TRUE(d.WriteU8(kCor, 0, 1, 0));
        ASSERT_TRUE(d.WriteU16(kCor, 1, 3, timeoutMs));
        ASSERT_TRUE(d.WriteU8(kCor, 0, 6, 9));  // Modbus host RTU
        ASSERT_TRUE(d.WriteU16(kCor, 101, 1, 5));
    }
    // What a run measured, in its test record (--gtest_output).
    static int MsSince(Clock::time_point t)
    {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
    }
    uint32_t Stat(LineDevice& d, uint16_t item) { return d.Value<uint32_t>(kCor, kStats, item).value_or(0xDEAD); }
    uint32_t Control(LineDevice& d, uint16_t item) { return d.Value<uint16_t>(kCor, kControl, item).value_or(0xDEAD); }
    // Lines of the transmitter's log from the given one on.
    std::vector<std::string> LogFrom(size_t first)
    {
        std::vector<std::string> l = sim.Log();
        return first < l.size() ? std::vector<std::string>(l.begin() + static_cast<std::ptrdiff_t>(first), l.end())
                                : std::vector<std::string>();
    }
    size_t Count(const std::vector<std::string>& lines, const std::string& line)
    {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The slot values (687..699, seven 32-bit values) as polled.
    static constexpr const char* kPoll = "R 5 3 687 14";
    // Polled and answered since the given log line.
    bool PolledSince(size_t first) { return Count(LogFrom(first), kPoll) > 0; }
    std::string Seen(LineDevice& d)
    {
        std::string s = "state " + std::to_string(Control(d, 5)) + ", kind " + std::to_string(Control(d, 3)) +
                        ", result " + std::to_string(Stat(d, 0)) + ", failures " + std::to_string(Stat(d, 4)) +
                        ", late " + std::to_string(Stat(d, 5)) + "\ntransmitter log:\n";
        for (const std::string& l : sim.Log())
            s += l + "\n";
        return s;
    }

    qx::test::ScriptSim sim{root, "coriolis_transmitter.py", "cor", "", State("")};
};

// Silent when it is added (its detection goes unanswered), then answering:
// detected, programmed and polled.
TEST_F(LiquidCorDeviceTest, ATransmitterThatMissedItsDetectionIsDetectedWhenItAnswers)
{
    sim.SetState(State(R"("silent": true)"));
    LineDevice d(root);
    ASSERT_NO_FATAL_FAILURE(StartOnLine(d));
    ASSERT_TRUE(WaitUntil([&] { return Count(sim.Log(), "I 5 -") >= 1; }, 20s)) << Seen(d);
    ASSERT_TRUE(WaitUntil([&] { return Stat(d, 4) >= 1; }, 10s)) << Seen(d);
    EXPECT_EQ(Control(d, 5), 255u) << Seen(d);
    EXPECT_EQ(Control(d, 7), 1u) << "the detection is still to come";
    sim.SetState(State(""));
    const auto answering = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return PolledSince(0) && Control(d, 5) == 1; }, 30s)) << Seen(d);
    RecordProperty("detected_and_polled_ms", MsSince(answering));
    EXPECT_LT(Clock::now() - answering, 30s) << "polled again well within the retry interval (60 s)";
    EXPECT_EQ(Control(d, 3), 2u) << "kind 2";
    EXPECT_EQ(Count(sim.Log(), "W 5 16 655 7"), 1u) << "slots programmed";
}

// Online, then silent for one poll: suspect, and polled again at the next
// cycle, online once it answers.
TEST_F(LiquidCorDeviceTest, ATransmitterSilentForOnePollIsPolledAgain)
{
    LineDevice d(root);
    ASSERT_NO_FATAL_FAILURE(StartOnLine(d));
    ASSERT_TRUE(WaitUntil([&] { return Count(sim.Log(), kPoll) >= 2 && Control(d, 5) == 1; }, 30s)) << Seen(d);
    sim.SetState(State(R"("silent": true)"));
    ASSERT_TRUE(WaitUntil([&] { return Count(sim.Log(), std::string(kPoll) + " -") >= 1; }, 10s)) << Seen(d);
    const auto missed = Clock::now();
    sim.SetState(State(""));
    const size_t mark = sim.Log().size();
    ASSERT_TRUE(WaitUntil([&] { return Stat(d, 4) >= 1; }, 10s)) << Seen(d);
    const auto answering = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return PolledSince(mark) && Control(d, 5) == 1; }, 20s)) << Seen(d);
    RecordProperty("polled_again_after_the_missed_poll_ms", MsSince(missed));
    EXPECT_LT(Clock::now() - answering, 10s) << "polled again within a few cycles, not after the retry interval";
    EXPECT_EQ(Stat(d, 0), 0u);
}

// Answers 600 ms late (within the host's 1000 ms time-out): result 254, the
// values kept, and each counts toward the failure limit (3 here): offline,
// no request for the retry interval (8 s here), then the slots written
// again and polled. A host's write of 1 to the state brings it online at
// once.
TEST_F(LiquidCorDeviceTest, LateAnswersTakeItOfflineAtTheLimitAndItIsTriedAgainAfterTheRetryInterval)
{
    LineDevice d(root);
    ASSERT_NO_FATAL_FAILURE(StartOnLine(d));
    ASSERT_TRUE(WaitUntil([&] { return Count(sim.Log(), kPoll) >= 2 && Control(d, 5) == 1; }, 30s)) << Seen(d);
    ASSERT_TRUE(d.WriteU32(kCor, kStats, 1, 3));
    ASSERT_TRUE(d.WriteU32(kCor, kStats, 2, 8));
    sim.SetState(State(R"("delay_ms": 600)"));
    ASSERT_TRUE(WaitUntil([&] { return Stat(d, 5) >= 1; }, 10s)) << Seen(d);
    EXPECT_EQ(Stat(d, 0), 254u) << "late";
    ASSERT_TRUE(WaitUntil([&] { return Control(d, 5) == 0; }, 20s)) << Seen(d);
    const auto offline = Clock::now();
    const size_t mark = sim.Log().size();
    EXPECT_GE(Stat(d, 5), 3u);
    sim.SetState(State(""));
    // Tried again after the retry interval: the slots first.
    ASSERT_TRUE(WaitUntil([&] { return Count(LogFrom(mark), "W 5 16 655 7") >= 1; }, 30s)) << Seen(d);
    RecordProperty("tried_again_after_offline_ms", MsSince(offline));
    EXPECT_GE(Clock::now() - offline, 7s) << "not before the retry interval";
    EXPECT_TRUE(LogFrom(mark).size() <= 2 || Count(LogFrom(mark), kPoll) >= 1) << Seen(d);
    ASSERT_TRUE(WaitUntil([&] { return PolledSince(mark) && Control(d, 5) == 1 && Stat(d, 0) == 0; }, 20s))
        << Seen(d);

    // Offline again, then the host's write of 1.
    sim.SetState(State(R"("silent": true)"));
    ASSERT_TRUE(WaitUntil([&] { return Control(d, 5) == 0; }, 20s)) << Seen(d);
    ASSERT_TRUE(d.WriteU32(kCor, kStats, 2, 600));  // the retry would take ten minutes
    sim.SetState(State(""));
    const size_t back = sim.Log().size();
    ASSERT_TRUE(d.WriteU16(kCor, kControl, 5, 1));
    const auto written = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return PolledSince(back) && Control(d, 5) == 1; }, 20s)) << Seen(d);
    RecordProperty("online_after_state_write_ms", MsSince(written));
    EXPECT_LT(Clock::now() - written, 10s);
}

// A Report Slave ID answer with the identifier 0 identifies nothing: the
// detection is asked again until the transmitter names itself.
TEST_F(LiquidCorDeviceTest, AnIdentifierOfZeroIsAskedAgain)
{
    sim.SetState(State("", 0));
    LineDevice d(root);
    ASSERT_NO_FATAL_FAILURE(StartOnLine(d));
    ASSERT_TRUE(WaitUntil([&] { return Count(sim.Log(), "I 5") >= 2; }, 20s)) << Seen(d);
    EXPECT_EQ(Control(d, 7), 1u) << "still to be detected";
    EXPECT_NE(Control(d, 3), 3u) << "not taken for a device of no known kind";
    sim.SetState(State(""));
    ASSERT_TRUE(WaitUntil([&] { return PolledSince(0) && Control(d, 5) == 1 && Control(d, 3) == 2; }, 30s))
        << Seen(d);
}

}  // namespace
}  // namespace qx::proctest
