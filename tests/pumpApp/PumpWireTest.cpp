// A libmodbus slave stands in for a pump's drive: on loopback TCP for the
// Modbus/TCP client (protocol 11) and on a pty for the RTU host (9). The
// app's own protocol thread polls it.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "pumpApp/PumpFixture.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

// The drive: a libmodbus slave (TCP listener, or RTU on an open fd) that
// records each request frame (without checksum or MBAP header).
class Drive {
public:
    // The thread starts last because its loops use ctx, listenFd and mapping at once. SetWord may
    // address holding registers 0 to 699.
    explicit Drive(int rtuFd = -1) : mapping(modbus_mapping_new(100, 100, 700, 100))
    {
        if (rtuFd >= 0) {
            // The device name is never opened, as no connect follows; the caller's open descriptor
            // is used instead and stays the caller's to close.
            ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
            modbus_set_socket(ctx, rtuFd);
            modbus_set_slave(ctx, 1);
        } else {
            ctx = modbus_new_tcp("127.0.0.1", 0);
            // Port 0 lets the kernel pick a free port, which is read back below; port stays 0 if
            // listening fails.
            listenFd = modbus_tcp_listen(ctx, 2);
            sockaddr_in a{};
            socklen_t len = sizeof a;
            if (listenFd >= 0 && getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                port = ntohs(a.sin_port);
        }
        // After 100 ms without a request modbus_receive returns, so the loops can check stop;
        // otherwise the destructor's join could hang.
        modbus_set_indication_timeout(ctx, 0, 100000);
        thread = std::thread([this, rtuFd] { rtuFd >= 0 ? Serve() : Listen(); });
    }
    ~Drive()
    {
        stop.store(true);
        thread.join();
        if (listenFd >= 0)
            close(listenFd);
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    void SetWord(uint16_t address, uint16_t v)
    {
        std::lock_guard<std::mutex> g(lock);
        mapping->tab_registers[address] = v;
    }
    // A request {function, address, first data word} was seen.
    bool Saw(uint8_t function, uint16_t address, int count_or_value)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const std::string& r : requests) {
            // Each stored frame still has its header, 7 bytes on TCP and 1 on RTU, which is
            // skipped here. The five bytes after it are function, address and data word, high byte
            // first: 03 00 2B 00 12 gives a = 43 and v = 18.
            const int h = modbus_get_header_length(ctx);
            if (r.size() < static_cast<size_t>(h) + 5)
                continue;
            const auto* b = reinterpret_cast<const uint8_t*>(r.data()) + h;
            const uint16_t a = static_cast<uint16_t>(b[1] << 8 | b[2]);
            const uint16_t v = static_cast<uint16_t>(b[3] << 8 | b[4]);
            if (b[0] == function && a == address && v == count_or_value)
                return true;
        }
        return false;
    }

    uint16_t port = 0;

private:
    void Serve()
    {
        while (!stop.load())
            Receive();
    }
    void Listen()
    {
        while (!stop.load()) {
            pollfd p{listenFd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            // The accept call may write to the descriptor it is given, so it gets a copy and
            // listenFd stays as it is.
            int fd = listenFd;
            if (modbus_tcp_accept(ctx, &fd) < 0)
                continue;
            while (!stop.load() && Receive() >= 0) {
            }
            modbus_close(ctx);
        }
    }
    // -1 when the link is gone.
    int Receive()
    {
        uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        const int rc = modbus_receive(ctx, q);
        if (rc == -1 && errno == ETIMEDOUT)
            return 0;
        // A serial line has no link to lose, so errors and requests for other slaves return 0
        // there; on TCP -1 ends the session and Listen waits for the next client.
        if (rc <= 0)
            return listenFd >= 0 ? -1 : 0;
        // The request is recorded and answered under one lock, so SetWord cannot change registers
        // while the reply is built from them.
        std::lock_guard<std::mutex> g(lock);
        requests.emplace_back(reinterpret_cast<char*>(q), rc);
        modbus_reply(ctx, q, rc, mapping);
        return rc;
    }

    std::mutex lock;
    modbus_mapping_t* mapping;
    modbus_t* ctx = nullptr;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::vector<std::string> requests;
    std::thread thread;
};

class PumpWireTest : public PumpTest {
protected:
    void Poll(Drive& drive, uint8_t code, const std::string& port)
    {
        Start(1, false);
        drive.SetWord(43, 40);
        // As a signed 16-bit word this is -10, checked as -10.0 below.
        drive.SetWord(46, 0xFFF6);
        drive.SetWord(52, 7);
        Shape(0, 5, 1);
        ASSERT_GT(HostSetU16(kPump, 1, 3, 1000), 0);
        ASSERT_EQ(HostSetU8(kPump, 0, 1, 0), 1);  // RS-232 on the pty
        ASSERT_EQ(HostSetText(kPump, 3, 3, port.c_str()), 65);
        ASSERT_EQ(HostSetU8(kPump, 0, 6, code), 1);
        // One read of 18 registers from 43 covers 43 to 60, and so all three words set above.
        ASSERT_TRUE(WaitFor([&] { return drive.Saw(3, 43, 18); }, 8000));
        // A request seen is not yet a reply stored, so this value is awaited before the others are
        // checked just once.
        ASSERT_TRUE(WaitFor([&] { return Get<uint16_t>(102, 300) == 7; }, 5000));
        EXPECT_EQ(Get<uint16_t>(107, 1), 40);
        EXPECT_EQ(Get<int16_t>(101, 300), 22);
        EXPECT_FLOAT_EQ(Get<float>(104, 112), -10.0f);
        ASSERT_EQ(Put<uint8_t>(100, 100, 1), 1);
        EXPECT_TRUE(WaitFor([&] { return drive.Saw(6, 100, 68); }, 8000));
    }
};

TEST_F(PumpWireTest, ADriveOnTcpIsReadAndCommanded)
{
    Drive drive;
    ASSERT_NE(drive.port, 0);
    Poll(drive, ProtocolModbusTcpClient, "127.0.0.1/" + std::to_string(drive.port));
}

TEST_F(PumpWireTest, ADriveOnASerialLineIsReadAndCommanded)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    pty.mapAs("COM4:");
    // Declared after the pty, so its thread has ended before the pty goes.
    Drive drive(pty.masterFd());
    Poll(drive, ProtocolModbusHostRtu, "COM4:");
}

}  // namespace
