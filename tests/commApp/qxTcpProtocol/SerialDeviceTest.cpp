// The own protocol of a running device on a serial line (a pseudo-terminal
// standing in for "COM1:", a remote line): the station check, the lead
// byte of replies, register reads and writes, a windowed answer, the
// terminal, and the software-update relay to a local listener.
#include <cstring>

#include "QxDeviceFixture.h"

namespace qx::test {
namespace {

class SerialDeviceTest : public QxDeviceTest {
protected:
    std::unique_ptr<QxHostClient> Host(const char* code, const char* station = kStation, int timeoutMs = 5000)
    {
        QxHostClient::Options o = Options(code, station);
        o.timeoutMs = timeoutMs;
        return std::make_unique<QxHostClient>(pty.masterFd(), false, o);
    }
    // Open and configured (configuring the line drops what came before):
    // the local port index is set last.
    void WaitSerialReady()
    {
        ASSERT_TRUE(WaitFor([] { return Serial() != nullptr && Serial()->IsPortReady() && GetRegU8(kSerialSlot, 0, 40) == 1; },
                            5000));
    }
};

TEST_F(SerialDeviceTest, RegistersOverTheLineForThisStationOnly)
{
    WaitSerialReady();
    auto reader = Host(kReadCode);
    EXPECT_EQ(reader->ReadRegisters(kHoldSlot, 0, 0, 10), Expected10());
    EXPECT_EQ(reader->WriteRegisters(kHoldSlot, 2, 0, 2, U16(1) + U16(2)), 't');
    auto writer = Host(kWriteCode);
    EXPECT_EQ(writer->WriteRegisters(kHoldSlot, 2, 0, 2, U16(11) + U16(12)), 0);
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 0), 11);
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 1), 12);
    // Another station's request is not answered; the any-station one is.
    auto other = Host(kWriteCode, "QX-OTHER01", 1500);
    EXPECT_EQ(other->Poll(), -1);
    auto any = Host(nullptr);
    EXPECT_EQ(any->Poll(), 'T');
    EXPECT_EQ(reader->Poll(), 'T');
}

TEST_F(SerialDeviceTest, RepliesOnASerialLineBeginWithTheLeadByte)
{
    WaitSerialReady();
    auto c = Host(kReadCode);
    ASSERT_TRUE(c->Send(c->Header('R')));
    const std::string reply = c->Receive(15, 3000);
    ASSERT_EQ(reply.size(), 15u);
    EXPECT_EQ(static_cast<uint8_t>(reply[0]), 0xFF);
    EXPECT_EQ(reply[1], 1);
    EXPECT_EQ(reply[12], 'T');
}

TEST_F(SerialDeviceTest, AWindowedAnswerOverTheLine)
{
    WaitSerialReady();
    auto c = Host(kReadCode);
    QxHostClient::PacketOptions p;
    p.blockSize = 2048;
    p.windowSize = 8192;
    p.dropWindow = 2;
    p.dropBlock = 1;
    const auto a = c->XPacketRead({QxHostClient::PacketRecord(5, 81)}, p);
    ASSERT_EQ(a.result, 0) << a.error;
    EXPECT_EQ(a.bytes.size(), kBlockBytes);
    EXPECT_EQ(a.retransmissions, 1u);
    EXPECT_EQ(a.windows, (kBlockBytes + 8191) / 8192);
}

TEST_F(SerialDeviceTest, TheTerminalOnALocalSwitchOffLineShowsValuesInDecimal)
{
    WaitSerialReady();
    const uint16_t v = 300;
    ASSERT_EQ(AppRegisterSet(kHoldSlot, 2, 3, &v, 2), 2);
    ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 6, ProtocolTerminal), 1);
    ASSERT_TRUE(WaitFor([this] { return pty.read(4, 200).find("->") != std::string::npos; }, 5000));
    ASSERT_TRUE(pty.write("4.2.3\r"));
    std::string got;
    ASSERT_TRUE(WaitFor(
        [&] {
            got += pty.read(64, 200);
            return got.find("300") != std::string::npos;
        },
        5000))
        << got;
    // Back to binary requests by its keyword.
    ASSERT_TRUE(pty.write("LPP=2\r"));
    ASSERT_TRUE(WaitFor([] { return GetRegU8(kSerialSlot, 0, 6) == ProtocolQxRemote; }, 5000));
    pty.read(256, 300);
    auto c = Host(kReadCode);
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 2, 3, 1), U16(300));
}

TEST_F(SerialDeviceTest, TheRelayHandsTheLineToTheDeviceLoaderAndComesBackInCommandMode)
{
    WaitSerialReady();
    TcpListener loader;
    ASSERT_TRUE(loader.ok());
    const std::string address = "127.0.0.1/" + std::to_string(loader.port());
    SetDeviceLoaderAddress(address.c_str());
    ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 6, ProtocolSoftwareUpdateRelay), 1);
    const int fd = loader.accept(5000);
    ASSERT_GE(fd, 0);
    TcpClient peer(fd);
    EXPECT_EQ(peer.recv(1, 3000), std::string(1, 33));
    ASSERT_TRUE(peer.send("#"));
    ASSERT_TRUE(WaitFor([] { return GetRegU8(kSerialSlot, 0, 6) == ProtocolQxLocal; }, 5000));
    EXPECT_EQ(GetRegU8(kSerialSlot, 0, 2), 1);
}

TEST_F(SerialDeviceTest, TheRelayFallsBackWhenNoLoaderListens)
{
    WaitSerialReady();
    uint16_t unused = 0;
    {
        TcpListener gone;
        unused = gone.port();
    }
    const std::string address = "127.0.0.1/" + std::to_string(unused);
    SetDeviceLoaderAddress(address.c_str());
    ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 6, ProtocolSoftwareUpdateRelay), 1);
    ASSERT_TRUE(WaitFor([] { return GetRegU8(kSerialSlot, 0, 6) == ProtocolQxLocal; }, 5000));
    EXPECT_NE(root.read("/mmcData/Logs/qxdevice-test.log").find("Failed to open TCPIP socket to Device Loader"),
              std::string::npos);
}

TEST_F(SerialDeviceTest, ModesAndDefaults)
{
    CqxProtocol* p = Serial();
    ASSERT_NE(p, nullptr);
    // Mode 7 is no mode of this protocol: the app changes to that code.
    EXPECT_EQ(p->SetMode(7), 0);
    EXPECT_EQ(GetRegU8(kSerialSlot, 0, 6), ProtocolQxRemote);
    EXPECT_EQ(p->SetMode(ProtocolQxRemote), 1);
    // A new app on this protocol without any file: the defaults of mode 2
    // (built here without threads).
    const uint8_t threads = AppThreadsEnabled.exchange(0);
    char row[65] = "Dir = \\Comm-9";
    char options[65] = "";
    {
        CcommApp app(9, row, options, 3);
        ASSERT_EQ(app.RegisterSet(0, 6, "\x02", RegAccess(1)), 1);
        auto* q = dynamic_cast<CqxProtocol*>(app.GetProtocol().get());
        ASSERT_NE(q, nullptr);
        const QxProtocolSettings s = q->CopyProtocolSettings();
        EXPECT_EQ(s.keyOnDelayMs, 420);
        EXPECT_EQ(s.keyOffDelayMs, 40);
        EXPECT_EQ(s.powerUpDelayMs, 80);
        EXPECT_EQ(s.answerDelay, 2);
        EXPECT_EQ(s.requestTimeoutSec, 15);
        const CommSettings c = app.CopySettings();
        EXPECT_EQ(c.baudCode, 3);
        EXPECT_EQ(c.linePowerMode, 1);
        EXPECT_EQ(c.option, '!');
        EXPECT_EQ(c.priority, 7);
        app.Stop();
    }
    // A settings file of 100 bytes gives those bytes and zeros after them.
    std::string partial(100, '\0');
    partial[0] = 55;
    partial[8] = 9;
    root.write("/qxData/Comm-10/Quorx.cfg", partial);
    char row10[65] = "Dir = \\Comm-10";
    {
        CcommApp app(10, row10, options, 3);
        ASSERT_EQ(app.RegisterSet(0, 6, "\x02", RegAccess(1)), 1);
        auto* q = dynamic_cast<CqxProtocol*>(app.GetProtocol().get());
        ASSERT_NE(q, nullptr);
        const QxProtocolSettings s = q->CopyProtocolSettings();
        EXPECT_EQ(s.keyOnDelayMs, 55);
        EXPECT_EQ(s.requestTimeoutSec, 9);
        EXPECT_EQ(s.powerUpDelayMs, 0);
        EXPECT_EQ(s.commLogCapacity, 0);
        app.Stop();
    }
    AppThreadsEnabled.store(threads);
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

// The local service port "COM0:" on a pseudo-terminal of its own, with the
// cable knob of the simulated line.
class LocalLinkTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        ASSERT_TRUE(service.ok());
        service.mapAs("COM0:");
    }
    static CqxProtocol* Service()
    {
        CcommApp* c = Comm(3);
        return c ? dynamic_cast<CqxProtocol*>(c->GetProtocol().get()) : nullptr;
    }
    PtyPair service;
};

TEST_F(LocalLinkTest, PullingTheServiceCableReturnsTheLinkToModeZero)
{
    ASSERT_TRUE(WaitFor([] { return Service() != nullptr && Service()->IsPortReady(); }, 5000));
    EXPECT_EQ(GetRegU8(3, 0, 6), ProtocolQxLocal);
    EXPECT_EQ(GetRegU8(3, 0, 2), 1);  // the service port runs at 2400 baud
    ASSERT_EQ(AppRegisterSetU8(3, 0, 6, ProtocolTerminal), 1);
    ASSERT_TRUE(WaitFor([this] { return service.read(4, 200).find("->") != std::string::npos; }, 5000));
    // A local link with the security switch off: every line has level 2.
    ASSERT_TRUE(service.write("0.0.4\r"));
    std::string got;
    ASSERT_TRUE(WaitFor(
        [&] {
            got += service.read(64, 200);
            return got.find(kStation) != std::string::npos;
        },
        5000))
        << got;
    EXPECT_EQ(Service()->GetTerminalLevel(), 2);
    root.write("/dev/serial/COM0.link", "0");
    const uint64_t pulled = OSAL_get_time_ms64();
    ASSERT_TRUE(WaitFor([] { return GetRegU8(3, 0, 6) == ProtocolQxLocal; }, 5000));
    EXPECT_LT(OSAL_get_time_ms64() - pulled, 2500u);
    EXPECT_EQ(Service()->GetTerminalLevel(), 0);
    // The port is opened again and serves mode 0 once the cable is back.
    root.write("/dev/serial/COM0.link", "1");
    EXPECT_TRUE(WaitFor([] { return Service()->IsPortReady(); }, 5000));
}

}  // namespace
}  // namespace qx::test
