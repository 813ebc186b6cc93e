// The Modbus host on the request engine, polling a libmodbus RTU slave on
// a pseudo-terminal from a block file on the fake clock: a 10 s interval
// is kept (the requests counted by the slave), a slave that is away for
// two requests is asked again at its interval and its values come back,
// and the line is never opened again meanwhile.
#include "PollFixture.h"

#include "commApp/Protocol/mbProtocol/mbhProtocol/MbhRequest.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "commApp/mbProtocol/MbFixture.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

const Register kStatus{kPollHold, 3, 0};

class ModbusPollTest : public PollTest {
protected:
    void SetUp() override
    {
        PollTest::SetUp();
        ASSERT_TRUE(pty.ok());
        pty.mapAs("COM4:");
    }
    // Two floats from 100 every interval seconds into 4.0.0-1.
    void Start(uint32_t interval)
    {
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "COM4:");
        s.protocol = ProtocolModbusHostRtu;
        s.portType = PortTypeSerial;
        s.timeoutMs = 1000;
        s.baudCode = 3;
        s.dataBits = 8;
        s.stopBits = 1;
        MbhConfig c{};
        c.registerFormat = kMbFormatMB16;
        std::snprintf(c.folder, sizeof c.folder, "\\Comm-5\\Modbus");
        MrbHeader h = Block(kMbReadHolding, 99, 2, MrbFloat, 0, MrbInterval);
        h.status = kStatus;
        MrbSetInterval(&h, interval);
        const std::vector<Register> refs = Refs(kPollHold, 0, 0, 2);
        root.write("/qxData/Comm-5/Modbus/a.MRB",
                   Raw(&h, sizeof h) + Raw(refs.data(), refs.size() * sizeof(Register)));
        StartPoller(s, "Mbh.cfg", Raw(&c, sizeof c));
        ASSERT_NE(Host(), nullptr);
        FirstCycle(Host()->Counters());
    }
    static CmbhProtocol* Host() { return dynamic_cast<CmbhProtocol*>(Comm(kPollApp)->GetProtocol().get()); }
    void StepHost(uint32_t seconds, const std::function<void()>& each = {}) { Step(Host()->Counters(), seconds, each); }
    std::unique_ptr<RtuSlave> Slave(float a, float b)
    {
        pty.read(4096, 0);  // what was sent while nobody listened
        auto slave = std::make_unique<RtuSlave>(pty.masterFd(), 1);
        std::lock_guard<std::mutex> g(slave->lock);
        FloatWords(a, slave->mapping->tab_registers + 100);
        FloatWords(b, slave->mapping->tab_registers + 102);
        return slave;
    }
    static float Value(uint16_t i) { return GetRegFloat(kPollHold, 0, i); }

    PtyPair pty;
};

TEST_F(ModbusPollTest, ATenSecondIntervalIsAskedAtMostFourTimesInThirtySeconds)
{
    std::unique_ptr<RtuSlave> slave = Slave(1.5f, 2.5f);
    Start(10);
    ASSERT_TRUE(WaitFor([] { return GetRegI32(&kStatus) == 0 && Value(1) == 2.5f; }, 10000));
    StepHost(30);
    EXPECT_EQ(slave->Count(kMbReadHolding), 4u);
}

TEST_F(ModbusPollTest, ASlaveAwayForTwoRequestsIsAskedAgainAndItsValuesComeBack)
{
    std::unique_ptr<RtuSlave> slave = Slave(1.5f, 2.5f);
    Start(10);
    ASSERT_TRUE(WaitFor([] { return GetRegI32(&kStatus) == 0; }, 10000));
    const uint32_t line = Connection();
    slave.reset();
    StepHost(20);
    EXPECT_EQ(GetRegI32(&kStatus), kMbhNoAnswer);
    uint32_t failed = 0;
    ASSERT_EQ(AppRegisterGet(kPollApp, 2, 5, &failed, 4, RegOrigin::Host), 4);
    EXPECT_EQ(failed, 2u);
    slave = Slave(8.5f, 9.5f);
    uint32_t backAfter = 0;
    StepHost(20, [&] {
        if (backAfter == 0 && Value(0) == 8.5f)
            backAfter = Elapsed();
    });
    EXPECT_NE(backAfter, 0u);
    EXPECT_LE(backAfter, 40u);
    EXPECT_EQ(GetRegI32(&kStatus), 0);
    EXPECT_FLOAT_EQ(Value(1), 9.5f);
    EXPECT_EQ(slave->Count(kMbReadHolding), 2u);
    // Silence had the line's settings applied again, on the open port.
    EXPECT_EQ(Connection(), line);
}

}  // namespace
