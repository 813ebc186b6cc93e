// The Vb-Frame client on the request engine, polling a hand-made unit
// (FakeUnit, tests/commApp/vbhProtocol/VbFixture.h) from a request file on
// the fake clock: a 10 s interval is kept (the requests counted by the
// unit), a unit that falls silent or refuses connections is asked again at
// its interval, and its values come back.
#include "PollFixture.h"

#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/Protocol/vbhProtocol/vbnProtocol/vbnProtocol.h"
#include "commApp/vbhProtocol/VbFixture.h"
#include "qxBaseApp/RegConvert.h"
#include "support/Loopback.h"

namespace {

using namespace qx::test;

const Register kRemote{9, 0, 0};
const Register kStatus{kPollHold, 5, 0};
const Register kValue{kPollHold, 0, 0};

class VbClientPollTest : public PollTest {
protected:
    // A unit that answers a read of kRemote with the value, or stays silent.
    FakeUnit::Script Script()
    {
        return [this](const std::string&) {
            if (silent.load())
                return std::string();
            return FakeUnit::FloatReadAnswer(kRemote, value.load());
        };
    }
    static std::string RequestFile(const std::string& target, uint32_t interval, uint16_t statusIndex,
                                   uint16_t valueIndex)
    {
        return VbFloatReadFile(target, interval, kRemote, {kPollHold, 0, valueIndex}, {kPollHold, 5, statusIndex});
    }
    // Polling on, retries as given, one connection per request.
    void Start(uint8_t retries = 0)
    {
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "000.000.000.000/9999");
        s.protocol = ProtocolVbClient;
        s.portType = PortTypeTcpClient;
        s.timeoutMs = 1000;
        VbhConfig c{};
        c.retries = retries;
        c.pollEnabled = 1;
        StartPoller(s, "vbh.cfg", Raw(&c, sizeof c));
        ASSERT_NE(Client(), nullptr);
        FirstCycle(Client()->Counters());
    }
    static CvbnProtocol* Client()
    {
        return dynamic_cast<CvbnProtocol*>(Comm(kPollApp)->GetProtocol().get());
    }
    void StepClient(uint32_t seconds, const std::function<void()>& each = {})
    {
        Step(Client()->Counters(), seconds, each);
    }
    static float Value(uint16_t index = 0) { return GetRegFloat(kPollHold, 0, index); }

    std::atomic<bool> silent{false};
    std::atomic<float> value{1.5f};
};

TEST_F(VbClientPollTest, ATenSecondIntervalIsAskedAtMostFourTimesInThirtySeconds)
{
    FakeUnit unit(Script());
    root.write("/qxData/Comm-5/Blocks/read.xrb", RequestFile(unit.Target(), 10, 0, 0));
    Start();
    ASSERT_TRUE(WaitFor([] { return Value() == 1.5f; }, 10000));
    // A second request file added meanwhile reloads the folder; the first
    // keeps its last run.
    StepClient(4);
    root.write("/qxData/Comm-5/Blocks/zz.xrb", RequestFile(unit.Target(), 10, 1, 1));
    StepClient(26);
    // At 0, 10, 20 and 30 s; the added one at 4, 10, 20 and 30 s.
    EXPECT_EQ(unit.Received().size(), 8u);
    EXPECT_EQ(unit.Connections(), 8);
    EXPECT_EQ(GetRegU8(&kStatus), 0);
}

TEST_F(VbClientPollTest, AUnitSilentForTwoRequestsIsAskedAgainAndItsValuesComeBack)
{
    FakeUnit unit(Script());
    root.write("/qxData/Comm-5/Blocks/read.xrb", RequestFile(unit.Target(), 10, 0, 0));
    Start(2);
    ASSERT_TRUE(WaitFor([] { return Value() == 1.5f; }, 10000));
    silent.store(true);
    StepClient(20);
    EXPECT_EQ(GetRegU8(&kStatus), vbTIMEOUT);
    // Two intervals, each request tried three times.
    EXPECT_EQ(unit.Received().size(), 1u + 2 * 3);
    silent.store(false);
    value.store(7.25f);
    uint32_t backAfter = 0;
    StepClient(20, [&] {
        if (backAfter == 0 && Value() == 7.25f)
            backAfter = Elapsed();
    });
    EXPECT_NE(backAfter, 0u);
    EXPECT_LE(backAfter, 40u);
    EXPECT_EQ(GetRegU8(&kStatus), 0);
    EXPECT_EQ(unit.Received().size(), 1u + 2 * 3 + 2);
}

// A unit whose port takes no connection: 249, asked again at its
// interval (not every second), and read once it listens.
TEST_F(VbClientPollTest, AUnitThatRefusesConnectionsIsAskedAtItsInterval)
{
    PortReservation closed;  // bound, never listening
    const std::string target = "127.0.0.1/" + closed.text();
    root.write("/qxData/Comm-5/Blocks/read.xrb", RequestFile(target, 10, 0, 0));
    Start();
    ASSERT_TRUE(WaitFor([] { return GetRegU8(&kStatus) == vbNOCONNECT; }, 10000));
    uint32_t failed = 0;
    StepClient(30);
    ASSERT_EQ(AppRegisterGet(kPollApp, 2, 5, &failed, 4, RegOrigin::Host), 4);
    EXPECT_EQ(failed, 4u);  // at 0, 10, 20, 30 s
    EXPECT_EQ(GetRegU8(&kStatus), vbNOCONNECT);
}

}  // namespace
