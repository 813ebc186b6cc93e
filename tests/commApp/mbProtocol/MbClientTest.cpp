// The Modbus/TCP client polling a libmodbus TCP server from block files,
// its connection per cycle or kept, and a hand-made server that answers
// with a wrong transaction id, protocol id, length or short data, nothing,
// or not at all: the counters, retries and status bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "MbFixture.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "support/Loopback.h"

namespace {

using namespace qx::test;

// A libmodbus Modbus/TCP server on an ephemeral loopback port.
class TcpSlave {
public:
    // Port 0 lets the system pick a free port, which getsockname then reads back into port; when
    // listening fails, port stays 0 and the test's check on it catches that. The thread starts
    // last because Loop uses the context and the listening socket.
    TcpSlave() : mapping(modbus_mapping_new(100, 100, 300, 300))
    {
        ctx = modbus_new_tcp("127.0.0.1", 0);
        listenFd = modbus_tcp_listen(ctx, 4);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (listenFd >= 0 && getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        // After 200 ms without a request modbus_receive returns with ETIMEDOUT, so Loop gets back
        // to its stop flag while a client stays connected and silent.
        modbus_set_indication_timeout(ctx, 0, 200000);
        thread = std::thread([this] { Loop(); });
    }
    ~TcpSlave()
    {
        // The flag goes up before the join, or Loop would not end; the mapping and the context are
        // freed only after it, because Loop uses both until its last pass.
        stop.store(true);
        thread.join();
        if (listenFd >= 0)
            close(listenFd);
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }
    TcpSlave(const TcpSlave&) = delete;
    TcpSlave& operator=(const TcpSlave&) = delete;

    // Guards the mapping: the server thread holds it while modbus_reply reads or writes the
    // tables, so a test takes it around its own access. The two counters are atomic and are read
    // without it.
    std::mutex lock;
    modbus_mapping_t* mapping;
    uint16_t port = 0;
    std::atomic<int> accepts{0};
    std::atomic<int> requests{0};

private:
    void Loop()
    {
        while (!stop.load()) {
            pollfd p{listenFd, POLLIN, 0};
            // The wait is cut into 100 ms pieces so that stop is noticed while no client connects.
            if (poll(&p, 1, 100) <= 0)
                continue;
            // The library takes a pointer to the descriptor; a local copy keeps listenFd unchanged
            // for the next round and for the destructor.
            int fd = listenFd;
            if (modbus_tcp_accept(ctx, &fd) < 0)
                continue;
            accepts.fetch_add(1);
            uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
            while (!stop.load()) {
                const int rc = modbus_receive(ctx, q);
                // A timeout is no end of the connection, only a chance to look at stop. Another
                // error, or a result of 0, leaves the inner loop, and the next client can be
                // accepted.
                if (rc == -1 && errno == ETIMEDOUT)
                    continue;
                if (rc <= 0)
                    break;
                // Taken only once a request is there, so a test can reach the mapping while the
                // server waits. The request is counted before its reply goes out, so a client that
                // has its answer is already in the count.
                std::lock_guard<std::mutex> g(lock);
                requests.fetch_add(1);
                modbus_reply(ctx, q, rc, mapping);
            }
            // Closes the accepted connection only; the listening socket stays open. Clients are
            // served one after another, never two at once.
            modbus_close(ctx);
        }
    }

    modbus_t* ctx;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

class MbClientTest : public MbHostTest {
protected:
    void SetUp() override
    {
        // The base sets up the table first; StartApps then fills the status registers with kUnset,
        // so a status of 0 in a test can only come from a block that ran.
        MbHostTest::SetUp();
        StartApps();
    }
    // Null while the app runs another protocol or none, which StartClient uses to check that the
    // selection took effect.
    static CmbClientProtocol* Client() { return dynamic_cast<CmbClientProtocol*>(Comm(kMb)->GetProtocol().get()); }
    // Chooses the client with its server as "address/port", checks that the protocol object exists
    // and then sets the 16-bit format. Block files are written before this call, so they are in
    // the folder when the protocol starts.
    static void StartClient(uint16_t port, uint16_t timeoutMs = 1000)
    {
        SelectProtocol(ProtocolModbusTcpClient, "127.0.0.1/" + std::to_string(port), timeoutMs);
        ASSERT_NE(Client(), nullptr);
        ASSERT_EQ(HostSetU8(kMb, 0, 12, kMbFormatMB16), 1);
    }
};

TEST_F(MbClientTest, PollsALibmodbusServerConnectingForEachCycle)
{
    TcpSlave slave;
    ASSERT_NE(slave.port, 0);
    {
        std::lock_guard<std::mutex> g(slave.lock);
        // The start in a block file is one below the index in the server's table: start 9 reads
        // registers 10 and 11, start 11 reads register 12, and start 49 writes registers 50 and
        // 51.
        FloatWords(42.5f, slave.mapping->tab_registers + 10);
        slave.mapping->tab_registers[12] = 0x1234;
    }
    SetFloat(kFloats, 5, -1.25f);
    WriteBlock("a.MRB", Block(3, 9, 1, MrbFloat, 0), Refs(kHold, kFloats, 0, 1));
    WriteBlock("b.MRB", Block(3, 11, 1, MrbU16, 1), Refs(kHold, kUint16s, 0, 1));
    // Function 16 goes the other way: the holding app's float 5, set to -1.25 above, is written to
    // the server. Each of the three blocks has its own status register, 0 to 2, so one failing
    // block shows by itself.
    WriteBlock("c.MRB", Block(16, 49, 1, MrbFloat, 2), Refs(kHold, kFloats, 5, 1));
    StartClient(slave.port);
    EXPECT_EQ(HostU8(kMb, 0, 22), PortTypeTcpClient);
    ASSERT_TRUE(WaitFor([] { return Status(0) == 0 && Status(1) == 0 && Status(2) == 0; }, 8000));
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 42.5f);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 0), 0x1234);
    {
        std::lock_guard<std::mutex> g(slave.lock);
        EXPECT_FLOAT_EQ(modbus_get_float_abcd(slave.mapping->tab_registers + 50), -1.25f);
    }
    // Without keep link: one connection a cycle, closed at its end.
    const int accepts = slave.accepts.load();
    // Two accepts beyond the snapshot show that new connections go on being made after the first
    // results, not just once at the start.
    ASSERT_TRUE(WaitFor([&] { return slave.accepts.load() >= accepts + 2; }, 5000));
    // HostU32 gives -1 when the register cannot be read, so 0 also proves that the counter exists.
    EXPECT_EQ(HostU32(kMb, 2, 5), 0);
    EXPECT_EQ(HostU32(kMb, 2, 47), 0);
}

TEST_F(MbClientTest, KeepLinkKeepsOneConnectionAndShowsItsPort)
{
    TcpSlave slave;
    WriteBlock("a.MRB", Block(3, 0, 1, MrbU16, 0), Refs(kHold, kUint16s, 0, 1));
    // Set before the client starts, so that its first connection is already a kept one; set later,
    // a connection closed after a cycle could raise the accept count above 1.
    ASSERT_EQ(HostSetU8(kMb, 0, 24, 1), 1);
    StartClient(slave.port);
    ASSERT_TRUE(WaitFor([] { return Status(0) == 0; }, 8000));
    const int requests = slave.requests.load();
    // Two more requests must arrive before the accept count is checked, otherwise a single
    // connection would prove nothing about keeping it.
    ASSERT_TRUE(WaitFor([&] { return slave.requests.load() >= requests + 2; }, 5000));
    EXPECT_EQ(slave.accepts.load(), 1);
    EXPECT_EQ(HostU8(kMb, 0, 26), 1);
    const std::string local = HostText(kMb, 3, 5);
    EXPECT_NE(local, "0");
    EXPECT_GT(std::atoi(local.c_str()), 0);
    // Polling off: the connection is closed and nothing more is asked.
    ASSERT_EQ(HostSetU8(kMb, 0, 25, 0), 1);
    ASSERT_TRUE(WaitFor([] { return HostU8(kMb, 0, 26) == 0; }, 4000));
    const int after = slave.requests.load();
    // The request count is taken after the link shows as closed, then watched for 2.2 s; a client
    // still polling would raise it.
    OSAL_sleep(2200);
    EXPECT_EQ(slave.requests.load(), after);
}

// A server that answers each connection's first request in its own way.
class OddServer {
public:
    // Good and Silent leave the connection open for the next request; the other kinds end it after
    // their answer, and Nothing ends it without sending a byte.
    enum Kind { WrongTid, WrongProtocol, TooLong, ShortData, Nothing, Exception1, Good, Silent };

    explicit OddServer(std::vector<Kind> plan) : plan_(std::move(plan))
    {
        thread_ = std::thread([this] { Loop(); });
    }
    ~OddServer()
    {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }
    // Returns a copy made under the lock, because the server thread may append while the test
    // looks at the ids.
    std::vector<uint16_t> Tids()
    {
        std::lock_guard<std::mutex> g(lock_);
        return tids_;
    }
    int Served() const { return served_.load(); }

private:
    void Loop()
    {
        // Counts requests over all connections, so the plan goes on where it was when the client
        // connects again.
        size_t k = 0;
        while (!stop_.load()) {
            const int fd = listener_.accept(100);
            if (fd < 0)
                continue;
            TcpClient c(fd);
            for (;;) {
                // A read request has 12 bytes: 6 of header, then unit, function, two of start and
                // two of count. Anything shorter within 1.5 s, a closed connection included, ends
                // this connection.
                const std::string req = c.recv(12, 1500);
                if (req.size() != 12)
                    break;
                const MbapFields m = MbapRead(reinterpret_cast<const uint8_t*>(req.data()));
                {
                    std::lock_guard<std::mutex> g(lock_);
                    tids_.push_back(m.transaction);
                }
                // The last kind repeats once the plan is used up: with seven entries the ninth
                // request, k = 8, still takes entry 6.
                const Kind kind = plan_[std::min(k, plan_.size() - 1)];
                ++k;
                served_.fetch_add(1);
                // Unit 1, function 3, byte count 2 and the value 0x1234: five bytes, which is the
                // length a correct header announces.
                const std::string good = Bytes({1, 3, 2, 0x12, 0x34});
                auto header = [&](uint16_t tid, uint16_t pid, uint16_t len) {
                    uint8_t h[6];
                    MbapWrite(h, MbapFields{tid, pid, len});
                    return std::string(reinterpret_cast<char*>(h), 6);
                };
                // A break leaves only the switch and so reaches the break below it, while continue
                // goes on with the for loop and keeps the connection.
                switch (kind) {
                case WrongTid: c.send(header(static_cast<uint16_t>(m.transaction + 1), 0, 5) + good); break;
                case WrongProtocol: c.send(header(m.transaction, 1, 5) + good); break;
                // 300 is beyond what a Modbus/TCP frame can hold, whose length field reaches 254
                // at most.
                case TooLong: c.send(header(m.transaction, 0, 300) + good); break;
                // The header promises five bytes, but only two follow before the connection
                // closes.
                case ShortData: c.send(header(m.transaction, 0, 5) + good.substr(0, 2)); break;
                case Nothing: break;
                // The function comes back with its top bit set, 3 becoming 0x83, followed by
                // exception code 1; with the unit that makes a length of 3.
                case Exception1: c.send(header(m.transaction, 0, 3) + Bytes({1, 0x83, 1})); break;
                case Good: c.send(header(m.transaction, 0, 5) + good); continue;
                case Silent: continue;
                }
                break;  // the connection ends after an odd answer
            }
        }
    }

    TcpListener listener_;
    std::vector<Kind> plan_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::mutex lock_;
    std::vector<uint16_t> tids_;
    std::thread thread_;
};

TEST_F(MbClientTest, OddAnswersAreCountedAndTheConnectionClosed)
{
    OddServer server({OddServer::WrongTid, OddServer::WrongProtocol, OddServer::TooLong, OddServer::ShortData,
                      OddServer::Nothing, OddServer::Exception1, OddServer::Good});
    WriteBlock("a.MRB", Block(3, 0, 1, MrbU16, 0), Refs(kHold, kUint16s, 0, 1));
    StartClient(server.port());
    // The five faults come first; the sixth answer carries exception code 1, which the status
    // register is to show. The seventh and all later ones are good and bring it to 0.
    ASSERT_TRUE(WaitFor([] { return Status(0) == 1; }, 15000)) << Status(0);
    ASSERT_TRUE(WaitFor([] { return Status(0) == 0; }, 5000)) << Status(0);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 0), 0x1234);
    // Counters 46 to 50 stand at 1 each after five different faults; neither the exception nor the
    // good answers may raise them.
    EXPECT_EQ(HostU32(kMb, 2, 46), 1);
    EXPECT_EQ(HostU32(kMb, 2, 47), 1);
    EXPECT_EQ(HostU32(kMb, 2, 48), 1);
    EXPECT_EQ(HostU32(kMb, 2, 49), 1);
    EXPECT_EQ(HostU32(kMb, 2, 50), 1);
    // Each fault counts as failed twice: at the fault and for the request.
    EXPECT_GE(HostU32(kMb, 2, 5), 5);
    // Transaction ids follow the request count.
    const auto tids = server.Tids();
    // At least seven, not exactly, since polling goes on with good answers.
    ASSERT_GE(tids.size(), 7u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(tids[i], i) << i;
    // The counters are reset with the port statistics.
    uint8_t one = 1;
    // This write is expected to return 0, unlike the one-byte settings above, which return their
    // size.
    ASSERT_EQ(AppRegisterSet(kMb, 0, 39, &one, 1, RegOrigin::Host), 0);
    EXPECT_EQ(HostU32(kMb, 2, 47), 0);
}

TEST_F(MbClientTest, SilenceWithTwoRetriesAsksThreeTimes)
{
    OddServer server({OddServer::Silent});
    MrbHeader h = Block(3, 0, 1, MrbU16, 0);
    // With a trigger register the block does not run every cycle, so the requests counted below
    // belong to one run and can be compared exactly.
    h.trigger = MrbTriggerRegister;
    MrbSetTriggerRegister(&h, Reg(kHold, kBytes, 9));
    WriteBlock("a.MRB", h, Refs(kHold, kUint16s, 0, 1));
    StartClient(server.port(), 500);
    ASSERT_EQ(HostSetU8(kMb, 0, 13, 2), 1);
    OSAL_sleep(1200);
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 9, 1), 0);
    // Three waits of 500 ms fit well into the 8 s. The status then reads 255, and the two retries
    // after the first request make three served and three counted as unanswered.
    ASSERT_TRUE(WaitFor([] { return Status(0) == 255; }, 8000));
    EXPECT_EQ(server.Served(), 3);
    EXPECT_EQ(HostU32(kMb, 2, 46), 3);
}

TEST_F(MbClientTest, AnUnreachableServerCountsFailedConnections)
{
    PortReservation nobody;  // bound, not listening
    WriteBlock("a.MRB", Block(3, 0, 1, MrbU16, 0), Refs(kHold, kUint16s, 0, 1));
    StartClient(nobody.port());
    // Waiting for a second failure shows that the client tries again after the first one.
    ASSERT_TRUE(WaitFor([] { return HostU32(kMb, 2, 6) >= 2; }, 6000));
    EXPECT_EQ(Status(0), kUnset);  // never due without a connection
}

}  // namespace
