// The session on real ports, spoken to by the host test client: a TCP
// server port on 127.0.0.1 and a serial line on a pseudo-terminal.
// Register reads and writes, levels, identity and time, a large answer in
// windows with one block asked for again, and a second client that never
// sees the first one's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commApp/qxProtocol/SessionFakes.h"
#include "osal/osal_serial.h"
#include "qxPort/qxSerialPort.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"

namespace qx::test {
namespace {

// Runs the session against a TCP server port and a pseudo-terminal, with the host test client at
// the other end. Device joins a port, a RealEnv, the fake register service and a session, and
// serves on a thread of its own while the test thread plays the host. Both threads touch the
// atomics in RealEnv and the service, which has no lock, so a test sets bigSize before Start. The
// fixtures open the port before they make the Device, and destroy the Device, which joins the
// thread, before they close the port.
class RealEnv : public XSessionEnv {
public:
    explicit RealEnv(bool network)
    {
        std::memcpy(ctx.station, "QX-0000001", kStationIdLength);
        std::memcpy(ctx.access.level1Code, "1111", 4);
        std::memcpy(ctx.access.level2Code, "2222", 4);
        ReceiveTimeoutInputs in;
        in.requestTimeoutSec = 3;
        in.network = network;
        ctx.receiveTimeoutMs = ReceiveTimeoutMs(in, false);
        ctx.firstWaitMs = network ? ReceiveTimeoutMs(in, true) : 300;
        ctx.blockTimeoutMs = 1000;
        ctx.syncTimeoutMs = 1000;
        ctx.network = network;
        // A TCP host may leave the station out, as the any-station client in the first test does.
        // On the serial line the check stays on and a foreign station gets no reply.
        ctx.skipStationCheck = network;
    }
    void GetContext(XLinkContext& c) override { c = ctx; }
    bool ShouldStop() override { return stop.load(); }
    void ConnectionChanged() override { changes.fetch_add(1); }

    XLinkContext ctx;
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
};

// A device side: the session serving a port on a thread of its own.
class Device {
public:
    // Members are built in the order they are declared: service, m_env, m_channel, then m_session,
    // which works on the other three. Moving m_session up would hand its constructor objects that
    // are not built yet.
    Device(CPort* port, bool network) : m_port(port), m_env(network), m_channel(port), m_session(m_channel, m_env, service)
    {
        m_session.SetSpoolDir("\\Comm-1");
        for (uint16_t i = 0; i < 10; ++i)
            service.SetRegister(1, 2, i, F32(0.5f + i));
        service.SetRegister(1, 4, 0, U16(1));
        service.SetRegister(1, 4, 1, U16(2));
    }
    // Joins before the members go: the thread uses the session, and destroying a std::thread that
    // is still joinable ends the program.
    ~Device() { Stop(); }
    void Start()
    {
        m_thread = std::thread([this] {
            while (!m_env.stop.load()) {
                if (m_env.ctx.network) {
                    // As the TCP protocol does: take a connection with data,
                    // serve it, park it.
                    if (m_port->SetPower(true)) {
                        m_session.ServeRequests();
                        m_port->SetPower(false);
                    }
                } else {
                    m_session.ServeRequests();
                }
            }
        });
    }
    void Stop()
    {
        m_env.stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    // Ten 4-byte floats, 0.5 to 9.5, 40 bytes in all. This has to follow the values the
    // constructor stores.
    std::string Expected10() const
    {
        std::string v;
        for (uint16_t i = 0; i < 10; ++i)
            v += F32(0.5f + i);
        return v;
    }
    RealEnv& env() { return m_env; }

    FakeService service;

private:
    CPort* m_port;
    RealEnv m_env;
    CPortChannel m_channel;
    CqxSession m_session;
    std::thread m_thread;
};

QxHostClient::Options Level(const char* code)
{
    QxHostClient::Options o;
    o.code = code;
    o.station = "QX-0000001";
    o.timeoutMs = 5000;
    return o;
}

class OverTcp : public TempRootTest {
protected:
    void SetUp() override
    {
        // The reservation is held until the server has opened the port, so the number is not given
        // up before it is in use.
        PortReservation reservation;
        ASSERT_TRUE(server.Open(reservation.text().c_str()));
        reservation.release();
        server.SetReadTimeout(1000);
        server.SetTakeLimit(200);
        device = std::make_unique<Device>(&server, true);
    }
    void TearDown() override
    {
        // Ends the serving thread first, since it still calls the port. If SetUp failed early,
        // device is null and the reset does nothing.
        device.reset();
        server.Close();
    }
    uint16_t Port() { return server.ListeningPort(); }

    CServerPort server;
    std::unique_ptr<Device> device;
};

TEST_F(OverTcp, RegistersIdentityAndTimeByLevel)
{
    device->Start();
    auto writer = QxHostClient::ConnectTcp(Port(), Level("2222"));
    auto reader = QxHostClient::ConnectTcp(Port(), Level("1111"));
    ASSERT_TRUE(writer && reader);

    const auto a = writer->XSingleRead({QxHostClient::RegisterRecord(1, 2, 0, 10)});
    ASSERT_EQ(a.result, 0) << a.error;
    ASSERT_EQ(a.records.size(), 1u);
    // The record is a 4-byte head, 10 bytes echoed from the request, then the values. Its length
    // word counts 10 + 10 * 4 = 50, and the values begin at 4 + 10 = 14.
    EXPECT_EQ(Le16(a.records[0], 0), 50);
    EXPECT_EQ(a.records[0].substr(14), device->Expected10());

    // The level 1 code may read but not write, so 't' comes back. The level 2 write succeeds and
    // is then read over the other connection, from the same register map.
    EXPECT_EQ(reader->WriteRegisters(1, 4, 0, 2, U16(0xAAAA) + U16(0xBBBB)), 't');
    EXPECT_EQ(writer->WriteRegisters(1, 4, 0, 2, U16(0x1234) + U16(0x5678)), 0);
    auto back = reader->ReadRegisters(1, 4, 0, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, U16(0x1234) + U16(0x5678));

    auto v = reader->ReadIdentity();
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], 'V');
    auto w = reader->ReadTime();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 100000000u);

    // The any-station identifier reads; a wrong code gets nothing done.
    QxHostClient::Options any;
    auto anyHost = QxHostClient::ConnectTcp(Port(), any);
    ASSERT_TRUE(anyHost);
    EXPECT_TRUE(anyHost->ReadRegisters(1, 2, 0, 1));
    EXPECT_EQ(anyHost->Poll(), kReplyAccepted);
    auto wrong = QxHostClient::ConnectTcp(Port(), Level("9999"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->Poll(), kReplyNak);
    EXPECT_EQ(wrong->XSingleRead({QxHostClient::RegisterRecord(1, 2, 0, 1)}).result, 't');
}

TEST_F(OverTcp, LargeAnswerInWindowsWithOneBlockAskedAgain)
{
    device->service.bigSize = 100000;
    device->Start();
    auto host = QxHostClient::ConnectTcp(Port(), Level("1111"));
    ASSERT_TRUE(host);
    QxHostClient::PacketOptions p;
    p.dropWindow = 0;
    p.dropBlock = 1;
    p.transaction = 0x0042;
    const auto a = host->XPacketRead({QxHostClient::PacketRecord(99, 1)}, p);
    ASSERT_EQ(a.result, 0) << a.error;
    EXPECT_EQ(a.bytes, FakeService::Pattern(100000));
    // At 32759 data bytes a block, 100000 bytes need four blocks: three carry 98277 and the last
    // one 1723. Two blocks to a window make two windows.
    EXPECT_EQ(a.windows, 2u);
    EXPECT_EQ(a.retransmissions, 1u);
    EXPECT_EQ(a.windowBlocks, (std::vector<uint32_t>{2, 2}));
    // The same host goes on with another request afterwards.
    auto values = host->ReadRegisters(1, 2, 0, 10);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, device->Expected10());
}

TEST_F(OverTcp, AnotherClientNeverGetsTheAnswerOfTheFirst)
{
    device->service.bigSize = 100000;
    device->Start();
    auto first = QxHostClient::ConnectTcp(Port(), Level("1111"));
    auto second = QxHostClient::ConnectTcp(Port(), Level("1111"));
    ASSERT_TRUE(first && second);
    // The first client asks for a large answer and takes only window 0.
    ASSERT_TRUE(first->Send(first->Header('X') + QxHostClient::Sync() +
                            QxHostClient::Block(Control(2, 0, 1, 0, 32768, 65535)) +
                            QxHostClient::Block(QxHostClient::PacketRecord(99, 1))));
    // 15 bytes of reply header, 27 of control block (21 plus 6 of framing) and two blocks of
    // 32768, each with 32759 data bytes: 65578 in all.
    const std::string window0 = first->Receive(15 + 27 + 2 * (6 + 3 + 32759), 5000);
    ASSERT_EQ(window0.size(), 15u + 27u + 2u * 32768u);
    // The second acknowledges window 0 as if the session were its own.
    ASSERT_TRUE(second->Send(second->Header('X') + QxHostClient::Block(Control(3, 1, 0))));
    // Asks for a single byte, so even the smallest piece of the first client's answer would fail
    // the test.
    EXPECT_EQ(second->Receive(1, 2500), "");
    EXPECT_GE(device->env().changes.load(), 2);
    // Both are served afresh afterwards.
    auto a = second->ReadRegisters(1, 2, 0, 10);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, device->Expected10());
    auto b = first->ReadRegisters(1, 2, 0, 1);
    ASSERT_TRUE(b);
}

class OverPty : public TempRootTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        // The mapping lets the port open the pseudo-terminal under a COM name, so it has to exist
        // before Open. TearDown clears it again, so that it does not reach later tests.
        pty.mapAs("COM1:");
        ASSERT_TRUE(line.Open("COM1:"));
        ASSERT_TRUE(line.Configure(7, 8, 0, 1, 0, 1000));
        device = std::make_unique<Device>(&line, false);
    }
    void TearDown() override
    {
        device.reset();
        line.Close();
        OSAL_serialMapClear();
    }
    PtyPair pty;
    CSerialPort line;
    std::unique_ptr<Device> device;
};

TEST_F(OverPty, RegistersAndAWindowedAnswerOverASerialLine)
{
    device->service.bigSize = 40000;
    device->Start();
    QxHostClient host(pty.masterFd(), false, Level("2222"));
    auto values = host.ReadRegisters(1, 2, 0, 10);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, device->Expected10());
    EXPECT_EQ(host.WriteRegisters(1, 4, 0, 2, U16(7) + U16(8)), 0);
    auto back = host.ReadRegisters(1, 4, 0, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, U16(7) + U16(8));
    EXPECT_EQ(host.Poll(), kReplyAccepted);

    QxHostClient::PacketOptions p;
    p.blockSize = 4096;
    p.windowSize = 16000;
    p.dropWindow = 1;
    p.dropBlock = 2;
    p.resendAllWindow = 2;
    const auto a = host.XPacketRead({QxHostClient::PacketRecord(99, 1)}, p);
    ASSERT_EQ(a.result, 0) << a.error;
    EXPECT_EQ(a.bytes, FakeService::Pattern(40000));
    // 40000 bytes at 4087 a block are ten blocks, sent as 3, 3, 3 and 1. The two retransmissions
    // are the block dropped in window 1 and the full resend of window 2.
    EXPECT_EQ(a.windows, 4u);  // 3 blocks of 4087 bytes a window
    EXPECT_EQ(a.retransmissions, 2u);

    // Another station on this line is not answered.
    QxHostClient other(pty.masterFd(), false, Level("2222"));
    other.options().station = "OTHER00001";
    // Silence shows only as a timeout, so the wait is cut from 5000 to 800 ms. Poll then gives -1.
    other.options().timeoutMs = 800;
    EXPECT_EQ(other.Poll(), -1);
}

}  // namespace
}  // namespace qx::test
