// The protocol base: its thread, its port, the line settings, the line power
// outputs, the packet trace and the in-process trace hook.
#include <functional>

#include "CommFixture.h"
#include "commApp/CommLock.h"
#include "qxPort/qxSerialPort.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

// Exercises the protocol base through probe protocols attached to communication app 4, whose COM1:
// is one end of a pseudo-terminal pair. Some tests build a probe on the stack and call it from the
// test thread; others select the probe through the app's protocol register, so that the app owns
// it. Settings go in through host registers, and results are read from the probe's counters, the
// port, the recorded power outputs or the packet log. Since a probe works with the app's settings
// and lock, SetUp starts the table and names the port before any probe is made.
class ProtocolTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        ASSERT_TRUE(pty.ok());
        pty.mapAs("COM1:");
        // The rows fill the slots from 4 on: communication apps in 4 and 6, another type between
        // them. Slot 6 gives a second port for the test that stops two protocols.
        StartCommTable({{3, "Dir = \\Comm-4"}, {1, ""}, {3, "Dir = \\Comm-6"}});
        ASSERT_EQ(HostSetText(4, 3, 3, "COM1:"), 65);
    }
    std::string PacketLog() const { return root.read("/qxData/Comm-4/Packet.Log"); }
    static void SetPowerMode(uint8_t mode) { ASSERT_EQ(HostSetU8(4, 0, 15, mode), 1); }

    PtyPair pty;
};

TEST_F(ProtocolTest, WithoutThreadsEnabledNoThreadStartsAndStopReturnsAtOnce)
{
    // The switch is global. The inner block destroys the probe while threads are still disabled,
    // and only then is the switch set back for the tests that follow.
    AppThreadsEnabled.store(0);
    {
        ProbeProtocol p(kProbeQuick, Comm(4));
        p.Launch();
        EXPECT_EQ(p.GetThreadId(), 0u);
        EXPECT_TRUE(p.ThreadEnded());
        const uint64_t t0 = OSAL_get_time_ms64();
        p.Stop(true);
        // With no thread to wait for, Stop must return at once, yet it still has to leave the stop
        // request and the closed state set.
        EXPECT_LT(OSAL_get_time_ms64() - t0, 100u);
        EXPECT_TRUE(p.IsStopRequested());
        EXPECT_TRUE(p.IsPortClosed());
    }
    AppThreadsEnabled.store(1);
}

TEST_F(ProtocolTest, TheThreadWaitsForTheAppAndRunsOncePerSecond)
{
    ProbeProtocol p(kProbeQuick, Comm(4));
    {
        AppLockHold hold(Comm(4));
        p.Launch();
        EXPECT_NE(p.GetThreadId(), 0u);
        // Longer than the one-second cycle, so zero runs can only come from the held app lock. The
        // thread exists already, as its id shows; it is the first run that waits.
        OSAL_sleep(1500);
        EXPECT_EQ(p.runs.load(), 0u);
    }
    EXPECT_TRUE(WaitFor([&] { return p.runs.load() >= 2; }, 4000));
    p.Stop(true);
    EXPECT_TRUE(p.ThreadEnded());
    const uint32_t runs = p.runs.load();
    // Again longer than one cycle: a thread still alive would have raised the count by now.
    OSAL_sleep(1200);
    EXPECT_EQ(p.runs.load(), runs);
}

TEST_F(ProtocolTest, APortOfTheSameTypeStaysAndOtherTypesReplaceIt)
{
    ProbeProtocol p(kProbeQuick, Comm(4));
    CPort* serial = p.CreatePort(PortTypeSerial);
    ASSERT_NE(serial, nullptr);
    EXPECT_NE(dynamic_cast<CSerialPort*>(serial), nullptr);
    // The same pointer proves that the port was kept and not replaced by a new one of the same
    // type.
    EXPECT_EQ(p.CreatePort(PortTypeSerial), serial);
    CPort* server = p.CreatePort(PortTypeTcpServer);
    ASSERT_NE(dynamic_cast<CServerPort*>(server), nullptr);
    EXPECT_EQ(server->GetPortType(), PortTypeTcpServer);
    for (uint8_t none : {3, 4, 9, 255}) {
        // Puts a port in place before each unknown type, so the null that follows shows that the
        // old port was dropped and not merely that none was there.
        p.CreatePort(PortTypeSerial);
        EXPECT_EQ(p.CreatePort(none), nullptr) << int(none);
        EXPECT_EQ(p.GetPort(), nullptr);
        // Forwarders without a port.
        EXPECT_EQ(p.ReadByte(), -1);
        EXPECT_EQ(p.Write(reinterpret_cast<const uint8_t*>("x"), 1), 0);
        EXPECT_FALSE(p.IsPortReady());
        EXPECT_EQ(p.GetPortStatus(), 0);
    }
}

TEST_F(ProtocolTest, ConfigureFromAnotherThreadOnlyAsksTheProtocolThread)
{
    // Gives the settings a baud code the port doesn't have yet; if ConfigurePort applied the
    // settings on this thread, the port would show 6.
    ASSERT_EQ(HostSetU8(4, 0, 2, 6), 1);
    ProbeProtocol p(kProbeQuick, Comm(4));
    auto* port = dynamic_cast<CSerialPort*>(p.CreatePort(PortTypeSerial));
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->Open("COM1:"));
    // Clears the request first, so the flag seen below can only come from ConfigurePort.
    p.ClearReconfigure();
    EXPECT_TRUE(p.ConfigurePort());
    EXPECT_TRUE(p.IsReconfigureRequested());
    EXPECT_NE(port->GetBaudCode(), 6);  // the line settings were not touched
    EXPECT_EQ(Comm(4)->GetLocalPortIndex(), -1);
    // After a stop both calls must refuse, so a port isn't set up or opened again for a protocol
    // that is ending.
    p.Stop(false);
    EXPECT_FALSE(p.ConfigurePort());
    EXPECT_FALSE(p.OpenAppPort());
}

// A port that opens any name.
class NamedPort : public CPort {
public:
    // Calls itself a serial port so that TakeUpPort, asked for that type, keeps it instead of
    // creating a real one.
    NamedPort() { SetPortType(PortTypeSerial); }
    bool Open(const char* name) override
    {
        opened = name;
        ready_ = true;
        return true;
    }
    bool IsReady() override { return ready_; }
    void Close() override { ready_ = false; }
    std::string opened;

private:
    bool ready_ = false;
};

// Runs a step at the start of each open, where a host's write may fall.
class SteppingProbe : public ProbeProtocol {
public:
    SteppingProbe(CcommApp* owner, std::function<void()> during)
        : ProbeProtocol(kProbeQuick, owner), during_(std::move(during))
    {
    }
    using CProtocol::SetPort;
    bool OpenPort(const char* name) override
    {
        // Runs before the base opens the port but after the caller has chosen the name, so a write
        // made here arrives too late for this opening.
        during_();
        return CProtocol::OpenPort(name);
    }

private:
    std::function<void()> during_;
};

TEST_F(ProtocolTest, APortNameAHostWritesWhileThePortOpensIsKeptAndAppliedNext)
{
    // The app asks its protocol to reconfigure after such a write.
    SteppingProbe* self = nullptr;
    // The step needs the probe, which doesn't exist yet while the lambda is made. It captures the
    // pointer by reference, and the pointer is set before TakeUpPort runs the step.
    SteppingProbe p(Comm(4), [&] {
        ASSERT_EQ(HostSetText(4, 3, 3, "CIM1:"), 65);
        self->RequestReconfigure();
    });
    self = &p;
    auto port = std::make_shared<NamedPort>();
    p.SetPort(port);
    p.SetPortClosed(true);
    ASSERT_TRUE(p.TakeUpPort(PortTypeSerial, 10));
    // This opening still uses the name read before the write. Afterwards the settings must hold
    // the new name, and the request must survive so that the next pass opens it.
    EXPECT_EQ(port->opened, "COM1:");
    EXPECT_STREQ(Comm(4)->CopySettings().portName, "CIM1:") << "the older name was written back";
    EXPECT_TRUE(p.IsReconfigureRequested()) << "the change would wait for another one";
}

TEST_F(ProtocolTest, ThePriorityIsKeptInItsRange)
{
    ProbeProtocol p(kProbeQuick, Comm(4));
    p.Launch();
    struct Case {
        int written;
        int result;
        int priority;
    };
    // The order matters, because a refused value is checked against the priority left by the row
    // before. 1 is raised to 2 and 45 is lowered to 29; 120 and -1 answer 0 and leave the 29
    // standing.
    const Case cases[] = {{1, 1, 2}, {45, 1, 29}, {120, 0, 29}, {-1, 0, 29}, {10, 1, 10}, {30, 1, 29}};
    for (const Case& c : cases) {
        EXPECT_EQ(p.SetPriority(c.written), c.result) << c.written;
        EXPECT_EQ(p.GetPriority(), c.priority) << c.written;
    }
}

TEST_F(ProtocolTest, TheLinePowerOutputsFollowTheModeForCom1AndCom2)
{
    PtyPair com2, com0;
    com2.mapAs("COM2:");
    com0.mapAs("COM0:");
    ProbeProtocol p(kProbeQuick, Comm(4));
    CPort* port = p.CreatePort(PortTypeSerial);
    ASSERT_TRUE(port->Open("COM1:"));
    struct Case {
        uint8_t mode;
        bool on;
        int output;
    };
    // Mode 0 follows the request. Mode 2 gives 1 although off is asked, and mode 3 gives 0
    // although on is asked.
    const Case cases[] = {{0, true, 1}, {0, false, 0}, {1, true, 1}, {2, false, 1}, {3, true, 0}};
    for (const Case& c : cases) {
        SetPowerMode(c.mode);
        // No output takes the value -1, so finding 0 or 1 afterwards proves that SetLinePower
        // wrote it, even where the level equals the row before.
        g_power8.store(-1);
        p.SetLinePower(c.on);
        EXPECT_EQ(g_power8.load(), c.output) << int(c.mode) << " " << c.on;
    }
    SetPowerMode(0);
    p.SetLinePower(true);
    // Closing has to switch the line power off by itself; the output was on just before.
    p.ClosePort();
    EXPECT_EQ(g_power8.load(), 0);

    ASSERT_TRUE(port->Open("COM2:"));
    p.SetLinePower(true);
    EXPECT_EQ(g_power9.load(), 1);
    g_power8.store(-1);
    g_power9.store(-1);
    // COM0: has no power output, so both markers must stay at -1.
    ASSERT_TRUE(port->Open("COM0:"));
    p.SetLinePower(true);
    EXPECT_EQ(g_power8.load(), -1);
    EXPECT_EQ(g_power9.load(), -1);
}

TEST_F(ProtocolTest, TheTraceWritesTextAndBinaryFramesOnlyWhileASizeIsSet)
{
    ProbeProtocol p(kProbeQuick, Comm(4));
    const uint8_t text[] = {'A', 'B', '\r', '\n'};
    // No trace size has been set yet, so this frame must not even create the log.
    p.TracePacket(kTraceReceived, text, sizeof text, true);
    EXPECT_FALSE(root.exists("/qxData/Comm-4/Packet.Log"));
    ASSERT_EQ(HostSetU8(4, 0, 19, 10), 1);
    p.TracePacket(kTraceReceived, text, sizeof text, true);
    p.TracePacket(kTraceReceived, text, 2, true);
    const uint8_t binary[] = {0x01, 0x02, 0xFF};
    p.TracePacket(kTraceSent, binary, sizeof binary, false);
    const std::string log = PacketLog();
    EXPECT_NE(log.find("--> AB[0D][0A]\r\n"), std::string::npos);
    EXPECT_NE(log.find("--> A\r\n"), std::string::npos);
    EXPECT_NE(log.find("<-- 0102FF\r\n"), std::string::npos);
    // A long frame stops taking bytes once the line passes 4086 characters.
    ASSERT_TRUE(FileDelete("\\Comm-4\\Packet.Log"));
    ASSERT_EQ(HostSetU8(4, 0, 19, 60), 1);
    std::vector<uint8_t> big(5000, 0xAB);
    p.TracePacket(kTraceSent, big.data(), static_cast<uint32_t>(big.size()), false);
    const std::string after = PacketLog();
    // Each byte adds two characters behind the four of the direction mark. After 2041 bytes the
    // line has 4 + 4082 = 4086, which isn't past the limit, so one more byte is taken and 2042 of
    // the 5000 appear.
    EXPECT_EQ(std::count(after.begin(), after.end(), 'A'), 2042);
    EXPECT_EQ(std::count(after.begin(), after.end(), 'B'), 2042);
}

TEST_F(ProtocolTest, TheTraceHookTakesHandlesFromInsideTheProcessOnly)
{
    ASSERT_EQ(HostSetU8(4, 0, 19, 10), 1);
    ASSERT_EQ(HostSetU8(4, 0, 6, kProbeQuick), 1);
    ASSERT_NE(Probe(4), nullptr);
    const uint8_t frame[] = {0x0A, 0x0B, 0x0C};
    EXPECT_EQ(TraceThroughHook(4, kTraceReceived, false, frame, sizeof frame), 4);
    EXPECT_NE(PacketLog().find("--> 0A0B0C"), std::string::npos);

    // A record whose handle names no live block traces nothing, whoever
    // writes it; a host's record is never taken.
    const std::string before = PacketLog();
    // The marker is right and only the handle is wrong, so it is the handle that decides. The
    // record is then tried without a stated origin, as a host's and directly on the app; each must
    // answer 0 and leave the log as it was.
    TraceHookRecord forged{kTraceHookMarker, 0, 0, 3, 12345};
    EXPECT_EQ(AppRegisterSet(4, kProtocolHookArray, 0, &forged, sizeof forged), 0);
    EXPECT_EQ(AppRegisterSet(4, kProtocolHookArray, 0, &forged, sizeof forged, RegOrigin::Host), 0);
    EXPECT_EQ(Comm(4)->RegisterSet(kProtocolHookArray, 0, &forged, RegAccess(sizeof forged, RegOrigin::Host)), 0);
    uint8_t out[65] = {};
    EXPECT_EQ(Comm(4)->RegisterGet(kProtocolHookArray, 0, out, RegAccess(sizeof out, RegOrigin::Host)), 0);
    EXPECT_EQ(PacketLog(), before);
    EXPECT_EQ(AppRegisterGetType(4, kProtocolHookArray), RegTypePointer);
}

TEST_F(ProtocolTest, StopEndsAReadThatWaitsOnASerialLineOrATcpServer)
{
    PortReservation reserved;
    // Port type and name are set before the protocol is chosen, so that the probe finds a complete
    // server setting when it starts.
    ASSERT_EQ(HostSetU8(6, 0, 22, PortTypeTcpServer), 1);
    ASSERT_EQ(HostSetText(6, 3, 3, reserved.text().c_str()), 65);
    ASSERT_EQ(HostSetU8(4, 0, 6, kProbeServe), 1);
    ASSERT_EQ(HostSetU8(6, 0, 6, kProbeServe), 1);
    for (uint8_t slot : {4, 6}) {
        ASSERT_NE(Probe(slot), nullptr);
        // Waits until both threads are inside their read; otherwise Stop might meet a thread that
        // isn't waiting and prove nothing.
        ASSERT_TRUE(WaitFor([&] { return Probe(slot)->inRead.load(); }, 5000)) << int(slot);
    }
    // The serial line really serves.
    ASSERT_TRUE(pty.write("xyz"));
    EXPECT_TRUE(WaitFor([&] { return Probe(4)->received.load() == 3; }, 3000));
    for (uint8_t slot : {4, 6}) {
        // The shared pointer keeps the protocol alive for the checks behind Stop, which also
        // expect its port to be gone.
        std::shared_ptr<CProtocol> p = Comm(slot)->GetProtocol();
        const uint64_t t0 = OSAL_get_time_ms64();
        p->Stop(true);
        EXPECT_LT(OSAL_get_time_ms64() - t0, 3000u) << int(slot);
        EXPECT_TRUE(p->ThreadEnded()) << int(slot);
        EXPECT_EQ(p->GetPort(), nullptr);
    }
}

}  // namespace
