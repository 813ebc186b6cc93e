// The Ethernet-serial pass-through of the device program in mode 1, set up
// by a host over the own protocol as a site does, with a Modbus/TCP client
// on loopback and a hand-made RTU device on a pseudo-terminal that answers
// as a two-wire line can deliver it: a 0x00 after the answer (the line's
// turnaround), noise before it. The client gets exactly the RTU answer, and
// the exchange's result (2.32) reads 0.
#include <modbus/modbus.h>

#include <thread>

#include "process/LineDevice.h"
#include "support/PtyPair.h"

namespace qx::proctest {
namespace {

constexpr uint8_t kPassThru = 4;

std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s += static_cast<char>(v);
    return s;
}

class XThruDeviceTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        WriteLineSite(root, {{67, "Dir = \\XThru-1"}}, pty.slavePath());
    }
    // The pass-through on its TCP server port, mode 1, COM1: at RS-232.
    void SetUpPassThru(LineDevice& d)
    {
        ASSERT_TRUE(d.ok()) << d.Log();
        ASSERT_TRUE(d.WriteU8(kPassThru, 0, 22, 2));  // TCP server
        ASSERT_TRUE(d.WriteText(kPassThru, 3, 3, server.text()));
        server.release();
        ASSERT_TRUE(d.WriteU8(kPassThru, 0, 6, 17));
        ASSERT_TRUE(d.WriteU32(kPassThru, 2, 30, 1));
        ASSERT_TRUE(d.WriteU32(kPassThru, 2, 20, 0));
        ASSERT_TRUE(d.WriteU32(kPassThru, 2, 19, 1));
        ASSERT_EQ(d.Text(kPassThru, 3, 19), "COM1:");
    }
    // The device answers the next request on the line with these bytes;
    // the request it read.
    std::string Answer(const std::string& bytes)
    {
        std::string q = pty.read(8, 10000);
        if (q.size() == 8)
            pty.write(bytes);
        return q;
    }
    uint32_t Result(LineDevice& d) { return d.Value<uint32_t>(kPassThru, 2, 32).value_or(0xDEAD); }
    uint32_t Exchanges(LineDevice& d) { return d.Value<uint32_t>(kPassThru, 2, 4).value_or(0); }

    qx::test::PtyPair pty;
    qx::test::PortReservation server;
};

TEST_F(XThruDeviceTest, AClientGetsTheExactRtuAnswerWhenAZeroOrNoiseComesWithIt)
{
    LineDevice d(root);
    ASSERT_NO_FATAL_FAILURE(SetUpPassThru(d));
    std::unique_ptr<qx::test::TcpClient> client;
    ASSERT_TRUE(WaitUntil([&] {
        client = std::make_unique<qx::test::TcpClient>(server.port());
        return client->ok();
    }, 20s)) << d.Log();
    const std::string rtuRequest = WithModbusCrc(Bytes({7, 3, 0, 5, 0, 2}));
    const std::string rtuAnswer = WithModbusCrc(Bytes({7, 3, 4, 0x12, 0x34, 0x00, 0x00}));
    const std::string mbapAnswer = Bytes({0xAB, 0xCD, 0, 0, 0, 7, 7, 3, 4, 0x12, 0x34, 0x00, 0x00});
    const struct {
        const char* what;
        std::string line;
    } kCases[] = {
        {"a 0x00 after the answer", rtuAnswer + Bytes({0})},
        {"noise before, a 0x00 after", Bytes({0x55, 7, 0xFF, 0x00}) + rtuAnswer + Bytes({0})},
        {"the answer alone", rtuAnswer},
    };
    uint32_t exchanges = Exchanges(d);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string seen;
        std::thread device([&] { seen = Answer(c.line); });
        ASSERT_TRUE(client->send(Bytes({0xAB, 0xCD, 0, 0, 0, 6, 7, 3, 0, 5, 0, 2})));
        const std::string got = client->recv(mbapAnswer.size() + 1, 4000);
        device.join();
        EXPECT_EQ(seen, rtuRequest);
        EXPECT_EQ(got, mbapAnswer) << "exactly the answer, nothing of the byte after it";
        ASSERT_TRUE(WaitUntil([&] { return Exchanges(d) > exchanges; }, 10s));
        exchanges = Exchanges(d);
        EXPECT_EQ(Result(d), 0u) << "a successful exchange";
    }
}

// A Modbus/TCP client of its own (libmodbus) reads registers through it
// while the device's line adds a 0x00 to every answer: the values come
// through, every answer is taken as a whole frame.
TEST_F(XThruDeviceTest, AModbusClientReadsThroughALineThatAddsAZero)
{
    LineDevice d(root);
    ASSERT_NO_FATAL_FAILURE(SetUpPassThru(d));
    std::atomic<bool> stop{false};
    std::thread device([&] {
        while (!stop.load()) {
            const std::string q = pty.read(8, 200);
            if (q.size() != 8)
                continue;
            const int n = (static_cast<unsigned char>(q[4]) << 8) | static_cast<unsigned char>(q[5]);
            std::string a = Bytes({7, 3, 2 * n});
            for (int i = 0; i < n; ++i)
                a += Bytes({0, 100 + i});
            pty.write(WithModbusCrc(a) + Bytes({0}));
        }
    });
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port());
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return modbus_connect(ctx) == 0; }, 20s));
    modbus_set_slave(ctx, 7);
    modbus_set_response_timeout(ctx, 4, 0);
    for (int round = 0; round < 5; ++round) {
        uint16_t regs[4] = {};
        ASSERT_EQ(modbus_read_registers(ctx, 0, 4, regs), 4) << round << ": " << modbus_strerror(errno);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(regs[i], 100 + i) << round;
    }
    EXPECT_EQ(Result(d), 0u);
    modbus_close(ctx);
    modbus_free(ctx);
    stop.store(true);
    device.join();
}

}  // namespace
}  // namespace qx::proctest
