// The tank-gauge host on the request engine, against the fake gauge
// (tests/support/FakeGauge.h) on a pseudo-terminal, on the fake clock: a
// 10 s interval is kept (the polls counted by the gauge), a gauge that falls
// silent is polled again at its interval and its levels come back, and
// neither the silence nor a settings write reopens the line.
#include "PollFixture.h"

#include <algorithm>

#include "commApp/Protocol/thProtocol/ThFrames.h"
#include "commApp/Protocol/thProtocol/thProtocol.h"
#include "qxBaseApp/RegConvert.h"
#include "support/DeviceCommand.h"
#include "support/FakeGauge.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

const Register kStatus{kPollHold, 5, 0};
const Register kLevel{kPollHold, 0, 0};

class TankPollTest : public PollTest {
protected:
    void SetUp() override
    {
        PollTest::SetUp();
        ASSERT_TRUE(pty.ok());
        pty.mapAs("COM1:");
        root.write("/gauge.py", kFakeGaugeScript);
        Answer("ok D12.5D3.25F1E0W0");
        gauge = std::make_unique<ChildProcess>(
            std::vector<std::string>{SystemPython(), root.path() + "/gauge.py", root.path() + "/knobs"},
            pty.masterFd());
        ASSERT_TRUE(gauge->ok());
    }
    void TearDown() override
    {
        PollTest::TearDown();
        gauge.reset();
    }
    void Answer(const std::string& knob) { root.write("/knobs/05", knob); }
    // Polls the gauge has read.
    size_t Polls() const
    {
        const std::string log = root.read("/knobs/polls.log");
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    // Unit 5 every interval seconds (tank 1), the line as a pty takes it.
    void Start(uint32_t interval, uint8_t retries = 0)
    {
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "COM1:");
        s.protocol = ProtocolTankGauge;
        s.portType = PortTypeSerial;
        s.timeoutMs = 1000;
        s.baudCode = 3;
        ThConfig c{};
        c.retries = retries;
        ThRequest r;
        r.head.kind = kTrbKind;
        r.head.version = kTrbVersion;
        r.head.interval = interval;
        r.head.status = kStatus;
        r.head.unit = 5;
        r.refs = {{kPollHold, 5, 0}, {}, kLevel, {kPollHold, 0, 1}, {}, {kPollHold, 3, 0}, {kPollHold, 3, 1}};
        StartPoller(s, "Th.cfg", Raw(&c, sizeof c));
        ASSERT_NE(Gauge(), nullptr);
        // RS-232, 8 data bits, no parity: what a pty carries (the protocol
        // starts with RS-485 and 7 data bits); then the request.
        for (auto [index, value] : {std::pair<uint16_t, uint8_t>{1, 0}, {3, 8}, {4, 0}})
            ASSERT_EQ(HostSetU8(kPollApp, 0, index, value), 1);
        FirstCycle(Gauge()->Counters());
        root.write("/qxData/Comm-5/Level/tank1.trb", ThRequestFileBytes(r));
    }
    static CthProtocol* Gauge()
    {
        return dynamic_cast<CthProtocol*>(Comm(kPollApp)->GetProtocol().get());
    }
    void StepGauge(uint32_t seconds) { Step(Gauge()->Counters(), seconds); }

    PtyPair pty;
    std::unique_ptr<ChildProcess> gauge;
};

TEST_F(TankPollTest, ATenSecondIntervalIsPolledAtMostFourTimesInThirtySeconds)
{
    Start(10);
    ASSERT_TRUE(WaitFor([] { return GetRegFloat(&kLevel) == 12.5f; }, 10000));
    StepGauge(30);
    // At 0, 10, 20 and 30 s.
    EXPECT_EQ(Polls(), 4u);
    uint32_t sent = 0;
    ASSERT_EQ(AppRegisterGet(kPollApp, 2, 4, &sent, 4, RegOrigin::Host), 4);
    EXPECT_EQ(sent, 4u);
}

TEST_F(TankPollTest, AGaugeSilentForTwoPollsIsPolledAgainAndItsLevelsComeBack)
{
    Start(10);
    ASSERT_TRUE(WaitFor([] { return GetRegFloat(&kLevel) == 12.5f; }, 10000));
    const uint32_t line = Connection();
    ASSERT_NE(line, 0u);
    Answer("silent");
    StepGauge(10);
    EXPECT_EQ(GetRegU8(&kStatus), kThNoAnswer);
    StepGauge(10);
    EXPECT_EQ(GetRegU8(&kStatus), kThNoAnswer);
    EXPECT_EQ(Polls(), 3u);
    EXPECT_FLOAT_EQ(GetRegFloat(&kLevel), 12.5f);  // the last good level stays
    // It answers again: within two intervals the new levels are there.
    Answer("ok D44.5D3.25F1E0W0");
    uint32_t backAfter = 0;
    Step(Gauge()->Counters(), 20, [&] {
        if (backAfter == 0 && GetRegFloat(&kLevel) == 44.5f)
            backAfter = Elapsed();
    });
    EXPECT_NE(backAfter, 0u);
    EXPECT_LE(backAfter, 40u);
    EXPECT_EQ(GetRegU8(&kStatus), kThOk);
    EXPECT_EQ(Polls(), 5u);
    // The line was never opened again (the gauge's end saw no hang-up).
    EXPECT_EQ(Connection(), line);
}

// Retries (0.13) and the time-out (1.3) written while the gauge is polled:
// the line takes the new settings without being closed, and polling goes
// on at the interval with the new retries.
TEST_F(TankPollTest, WritingRetriesOrTheTimeOutWhileRunningKeepsPolling)
{
    Start(10);
    ASSERT_TRUE(WaitFor([] { return GetRegFloat(&kLevel) == 12.5f; }, 10000));
    const uint32_t line = Connection();
    ASSERT_EQ(HostSetU8(kPollApp, 0, 13, 2), 1);
    // Under the emulator a loaded machine can hold the answer past 900 ms:
    // a longer time-out there, so every attempt counted is the rule's own.
    ASSERT_EQ(HostSetU16(kPollApp, 1, 3, Emulated() ? 1500 : 900), 2);
    Answer("ok D20.5D3.25F1E0W0");
    StepGauge(10);
    EXPECT_FLOAT_EQ(GetRegFloat(&kLevel), 20.5f);
    EXPECT_EQ(Polls(), 2u);
    // Silent now: each poll is tried three times, still once an interval.
    Answer("silent");
    StepGauge(20);
    EXPECT_EQ(Polls(), 2u + 2 * 3);
    EXPECT_EQ(GetRegU8(&kStatus), kThNoAnswer);
    Answer("ok D21.5D3.25F1E0W0");
    StepGauge(10);
    EXPECT_FLOAT_EQ(GetRegFloat(&kLevel), 21.5f);
    EXPECT_EQ(Connection(), line);
}

// The request file rewritten while polling: its last poll is kept, so the
// new file is polled at the next multiple of the interval, not at once.
TEST_F(TankPollTest, ARewrittenRequestFileKeepsItsLastPoll)
{
    Start(10);
    ASSERT_TRUE(WaitFor([&] { return Polls() == 1; }, 10000));
    StepGauge(3);
    ThRequest r;
    const std::string bytes = root.read("/qxData/Comm-5/Level/tank1.trb");
    ASSERT_TRUE(ThParseRequestFile(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                                   &r));
    r.head.byte24 = 9;
    root.write("/qxData/Comm-5/Level/tank1.trb", ThRequestFileBytes(r));
    root.write("/qxData/Comm-5/Level/other.txt", "not a request");
    StepGauge(6);
    EXPECT_EQ(Polls(), 1u);
    StepGauge(1);
    EXPECT_EQ(Polls(), 2u);
}

}  // namespace
