// The Modbus/TCP server on loopback: libmodbus and mbpoll as masters,
// requests split across segments, several clients, keep link, broadcasts,
// 10000 random MBAP frames and a stream of garbage, and the default port.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "MbFixture.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbServerProtocol.h"
#include "support/Loopback.h"

namespace {

using namespace qx::test;

// The length field counts the frame, which starts with the unit id. A 6-byte request with tid 7
// becomes 00 07 00 00 00 06 followed by the frame. The explicit size 6 keeps the zero bytes of the
// header, which would otherwise end the string.
std::string Mbap(uint16_t tid, const std::string& frame)
{
    uint8_t h[6];
    MbapWrite(h, MbapFields{tid, 0, static_cast<uint16_t>(frame.size())});
    return std::string(reinterpret_cast<char*>(h), 6) + frame;
}

// Runs a command; its standard output.
std::string RunCommand(const std::string& cmd)
{
    // Stays empty when popen fails, so a search for expected text in it then fails too. The exit
    // status is dropped and stderr is not captured, which is why the callers append 2>&1 and judge
    // by the text.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Googletest builds a new fixture for each test, so each one reserves its own port. The maps and
// the server come up when a test calls StartServer, which leaves a test free to bring the server
// up another way.
class MbsTcpTest : public MbTest {
protected:
    // Maps four floats from register 100, ten 16-bit values from 200 and ten bits from 0. With two
    // registers per float, float n sits at 100 + 2n, so 104 is float 2. In MB32 it sits at 100 +
    // n. A failed ASSERT in here leaves this helper, not the test that called it.
    void StartServer(uint16_t timeoutMs = 1000)
    {
        StartApps();
        WriteMap("floats.MRM", MapHeader(MrmFloat, 100, 4), Refs(kHold, kFloats, 0, 4));
        WriteMap("u16.MRM", MapHeader(MrmU16, 200, 10), Refs(kHold, kUint16s, 0, 10));
        WriteMap("bits.MRM", MapHeader(MrmBit, 0, 10), Refs(kHold, kBytes, 0, 10));
        SelectProtocol(ProtocolModbusTcpServer, port.text(), timeoutMs);
        ASSERT_TRUE(WaitServing());
        // The tests start from format 0; those that depend on another one call SetFormat after
        // this.
        ASSERT_EQ(HostU8(kMb, 0, 12), 0);
    }
    static void SetFormat(uint8_t f) { ASSERT_EQ(HostSetU8(kMb, 0, 12, f), 1); }
    // One MBAP exchange on its own connection; the reply frame (no header).
    std::string Ask(const std::string& frame, int ms = 2000)
    {
        // A separate connection lets a test ask while another of its clients is still open, and
        // shows that the server accepts new ones.
        TcpClient c(port.port());
        EXPECT_TRUE(c.ok());
        EXPECT_TRUE(c.send(Mbap(0x4242, frame)));
        const std::string h = c.recv(6, ms);
        if (h.size() != 6)
            return "";
        const MbapFields m = MbapRead(reinterpret_cast<const uint8_t*>(h.data()));
        EXPECT_EQ(m.transaction, 0x4242);
        EXPECT_EQ(m.protocol, 0);
        // The length from the header decides how much to read, so the returned text begins with
        // the unit id and carries no MBAP header.
        return c.recv(m.length, ms);
    }

    PortReservation port;
};

TEST_F(MbsTcpTest, LibmodbusReadsAndWritesInEveryFormatAndGetsTheExceptions)
{
    StartServer();
    SetFloat(kFloats, 0, 1.5f);
    SetFloat(kFloats, 1, 123.456f);
    TcpPeer peer(port.port());
    ASSERT_TRUE(peer.connected);
    uint16_t regs[8] = {};

    SetFormat(kMbFormatMB16);
    ASSERT_EQ(modbus_read_registers(peer.ctx, 100, 4, regs), 4);
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(regs), 1.5f);
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(regs + 2), 123.456f);
    // The same float with its two words exchanged, low word first, hence the cdab decoder.
    SetFormat(kMbFormatMB16Swap);
    ASSERT_EQ(modbus_read_registers(peer.ctx, 100, 4, regs), 4);
    EXPECT_FLOAT_EQ(modbus_get_float_cdab(regs), 1.5f);
    // Here a float is split in decimal: the first register counts tens and the second thousandths.
    // 123.456 reads as 12 and 3456, since 12 * 10 + 3.456 = 123.456. The write of 7 and 1250 below
    // goes back the same way to 70 + 1.25 = 71.25.
    SetFormat(kMbFormatMB16Mod);
    ASSERT_EQ(modbus_read_registers(peer.ctx, 102, 2, regs), 2);
    EXPECT_EQ(regs[0], 12);
    EXPECT_EQ(regs[1], 3456);
    regs[0] = 7;
    regs[1] = 1250;
    ASSERT_EQ(modbus_write_registers(peer.ctx, 104, 2, regs), 2);
    EXPECT_NEAR(Float(kFloats, 2), 71.25f, 1e-4);

    SetFormat(kMbFormatMB16);
    FloatWords(-0.5f, regs);
    ASSERT_EQ(modbus_write_registers(peer.ctx, 106, 2, regs), 2);
    EXPECT_FLOAT_EQ(Float(kFloats, 3), -0.5f);
    // Half a float is refused, not answered as written.
    EXPECT_EQ(modbus_write_registers(peer.ctx, 100, 1, regs), -1);
    // libmodbus returns -1 for an exception reply and puts the code in errno: EMBXILVAL is
    // exception 3, EMBXILADD exception 2.
    EXPECT_EQ(errno, EMBXILVAL);
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 1.5f);
    ASSERT_EQ(modbus_write_register(peer.ctx, 205, 777), 1);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 5), 777);
    ASSERT_EQ(modbus_write_bit(peer.ctx, 3, 1), 1);
    uint8_t bits[10] = {};
    // The bit was written as a coil and is read back as a discrete input, so both functions must
    // reach the same bit map.
    ASSERT_EQ(modbus_read_input_bits(peer.ctx, 0, 10, bits), 10);
    EXPECT_EQ(bits[3], 1);

    // Register 300 lies in no map and gives an illegal address. The read of three from 208 starts
    // inside the map but runs to 210, one past its end at 209, and gives an illegal value instead.
    EXPECT_EQ(modbus_read_registers(peer.ctx, 300, 1, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_registers(peer.ctx, 208, 3, regs), -1);
    EXPECT_EQ(errno, EMBXILVAL);
    // A function the server does not serve, on a mapped address.
    const uint8_t raw[] = {1, 0x2B, 0, 200, 0, 1};
    ASSERT_GT(modbus_send_raw_request(peer.ctx, const_cast<uint8_t*>(raw), sizeof raw), 0);
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    // Nine bytes are the 6-byte header, the unit id, the function 0x2B with its high bit set
    // (0xAB) and exception code 1.
    ASSERT_EQ(modbus_receive_confirmation(peer.ctx, rsp), 9);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(rsp) + 6, 3)), "01AB01");
    // MB32: a float is one register.
    SetFormat(kMbFormatMB32);
    // Asked with raw bytes because libmodbus expects two data bytes per register, while this reply
    // carries four for one. Register 101 is float 1, and 42F6E979 is 123.456.
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 101, 0, 1}))), "01030442F6E979");
}

TEST_F(MbsTcpTest, MbpollReadsFloatsAndWritesARegister)
{
    StartServer();
    SetFormat(kMbFormatMB16);
    SetFloat(kFloats, 0, 2.5f);
    SetFloat(kFloats, 1, -40.125f);
    const std::string p = std::to_string(port.port());
    // The option -0 makes addresses count from 0 as on the wire, -B takes the high word first to
    // match MB16, and -1 polls once. Two floats cover four registers, so the second is listed as
    // [102].
    const std::string out =
        RunCommand("mbpoll -m tcp -a 1 -0 -r 100 -c 2 -t 4:float -B -1 -o 3 -p " + p + " 127.0.0.1 2>&1");
    EXPECT_NE(out.find("[100]: \t2.5"), std::string::npos) << out;
    EXPECT_NE(out.find("[102]: \t-40.125"), std::string::npos) << out;
    // Without the float suffix type 4 is a plain 16-bit register. The trailing 4321 turns the call
    // into a write, and 207 is element 7 of the map at 200.
    const std::string w = RunCommand("mbpoll -m tcp -a 1 -0 -r 207 -t 4 -1 -o 3 -p " + p + " 127.0.0.1 4321 2>&1");
    EXPECT_NE(w.find("Written 1 references"), std::string::npos) << w;
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 7), 4321);
}

TEST_F(MbsTcpTest, ARequestSplitAcrossSegmentsIsAssembledFromItsLength)
{
    StartServer();
    SetU16(kUint16s, 0, 0x0A0B);
    TcpClient c(port.port());
    ASSERT_TRUE(c.ok());
    const std::string req = Mbap(7, Bytes({1, 3, 0, 200, 0, 1}));
    // Cut inside the header, at its end and inside the body.
    const size_t cuts[] = {0, 2, 5, 6, 9, 11, req.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(c.send(req.substr(cuts[i], cuts[i + 1] - cuts[i])));
        // The pause makes it likely that each piece arrives alone, so the server has to keep a
        // partial request between reads. Six pieces take about 240 ms, well under the 1000 ms
        // given to StartServer.
        OSAL_sleep(40);
    }
    const std::string r = c.recv(11, 2000);
    EXPECT_EQ(Hex(r), "000700000005" "0103020A0B");
    // Two requests in one segment: both answered in order.
    ASSERT_TRUE(c.send(Mbap(8, Bytes({1, 3, 0, 200, 0, 1})) + Mbap(9, Bytes({1, 3, 0, 201, 0, 1}))));
    // Each reply is 11 bytes: 6 of header, then unit id, function, byte count and two data bytes.
    // The second transaction id therefore starts at offset 11.
    const std::string two = c.recv(22, 2000);
    ASSERT_EQ(two.size(), 22u);
    EXPECT_EQ(Hex(two.substr(0, 2)), "0008");
    EXPECT_EQ(Hex(two.substr(11, 2)), "0009");
}

TEST_F(MbsTcpTest, SeveralClientsAreServedOneRequestAtATime)
{
    StartServer();
    SetU16(kUint16s, 0, 1);
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<TcpPeer>(port.port()));
        ASSERT_TRUE(peers.back()->connected);
    }
    // First the clients take turns on connections that all stay open, then the threads below ask
    // at the same time.
    for (int round = 0; round < 5; ++round)
        for (auto& p : peers) {
            uint16_t v = 0;
            ASSERT_EQ(modbus_read_registers(p->ctx, 200, 1, &v), 1);
            EXPECT_EQ(v, 1);
        }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Each thread works on its own libmodbus context. The pointer is copied into the lambda
    // because the loop variable p moves on while the thread runs.
    for (auto& p : peers)
        threads.emplace_back([&good, ctx = p->ctx] {
            for (int k = 0; k < 20; ++k) {
                uint16_t v = 0;
                if (modbus_read_registers(ctx, 200, 1, &v) == 1 && v == 1)
                    good.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    // Four clients with 20 reads each; a failed read or a wrong value lowers the count.
    EXPECT_EQ(good.load(), 80);
}

TEST_F(MbsTcpTest, KeepLinkKeepsTheConnectionAndShowsTheClient)
{
    StartServer(5000);
    // With no client connected the register reads 2 and the client text is empty.
    EXPECT_EQ(HostU8(kMb, 0, 26), 2);
    EXPECT_EQ(HostText(kMb, 3, 5), "");
    ASSERT_EQ(HostSetU8(kMb, 0, 24, 1), 1);
    TcpClient c(port.port());
    ASSERT_TRUE(c.send(Mbap(1, Bytes({1, 3, 0, 200, 0, 1}))));
    // Waiting for the whole reply ensures that the server has taken the connection before its
    // state is read.
    ASSERT_EQ(c.recv(11, 2000).size(), 11u);
    EXPECT_EQ(HostU8(kMb, 0, 26), 1);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The client's port is picked by the system at connect, so it has to be read from the socket,
    // in network byte order, to build the expected text.
    ASSERT_EQ(getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(HostText(kMb, 3, 5), "127.0.0.1/" + std::to_string(ntohs(local.sin_port)));
}

TEST_F(MbsTcpTest, BroadcastsAreWrittenAndNotAnswered)
{
    StartServer();
    TcpClient c(port.port());
    // Unit id 0 marks the broadcast; function 6 writes 0x55AA to register 204, element 4 of the
    // map.
    ASSERT_TRUE(c.send(Mbap(3, Bytes({0, 6, 0, 204, 0x55, 0xAA}))));
    EXPECT_EQ(c.recvOnce(32, 500), "");
    // No reply tells when the write is done, so the value is polled.
    EXPECT_TRUE(WaitFor([] { return GetRegU16(kHold, kUint16s, 4) == 0x55AA; }, 2000));
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 204, 0, 1}))), "01030255AA");
}

TEST_F(MbsTcpTest, TenThousandRandomFramesGetExceptionsOrSilenceAndGoodOnesStillAnswers)
{
    StartServer();
    SetFormat(kMbFormatMB16);
    // The value asked for at the end, behind a map no write reaches.
    SetU16(kUint16s, 9, 0x6789);
    WriteMap("sentinel.MRM", MapHeader(MrmArchive, 5000, 1), Refs(kHold, kUint16s, 9, 1));
    // The fixed seed gives the same frames on each run, so a failure can be repeated.
    std::mt19937 rng(20261221);
    TcpClient c(port.port());
    ASSERT_TRUE(c.ok());
    constexpr int kFrames = 10000;
    // Requests by transaction id, to match replies with them later. The ids 0 to 9999 are unique
    // and leave 0xFFFF free for the closing request.
    std::map<uint16_t, std::string> sent;
    std::string stream;
    for (int i = 0; i < kFrames; ++i) {
        const uint16_t tid = static_cast<uint16_t>(i);
        std::string pdu;
        const uint32_t n = 1 + rng() % 253;
        pdu.push_back(static_cast<char>(rng() % 4 == 0 ? 0 : 1 + rng() % 3));  // unit id, often 0 or 1
        static const uint8_t kFns[] = {1, 2, 3, 4, 5, 6, 15, 16, 7, 8, 17, 43, 0x83, 0};
        pdu.push_back(static_cast<char>(rng() % 3 == 0 ? rng() : kFns[rng() % sizeof kFns]));
        // Start addresses mostly inside the maps, quantities anything.
        const uint16_t start = static_cast<uint16_t>(rng() % 2 ? (rng() % 2 ? 200 : 100) + rng() % 12 : rng());
        pdu.push_back(static_cast<char>(start >> 8));
        pdu.push_back(static_cast<char>(start));
        while (pdu.size() < n)
            pdu.push_back(static_cast<char>(rng()));
        // At least four bytes were pushed, so this cuts frames of length 1 to 3 short: a unit id
        // alone, or one with a function and half an address.
        pdu.resize(n);
        sent[tid] = pdu;
        stream += Mbap(tid, pdu);
    }
    std::atomic<bool> done{false};
    std::mutex lock;
    std::string replies;
    // Replies are drained while the requests are still being sent. Otherwise both directions could
    // fill their socket buffers and block each other.
    std::thread reader([&] {
        while (!done.load()) {
            // Received outside the lock, so the wait below can look at the replies during the 100
            // ms this may take.
            std::string part = c.recvOnce(65536, 100);
            std::lock_guard<std::mutex> g(lock);
            replies += part;
        }
    });
    // A flag instead of an ASSERT: returning from the test while the reader is still joinable
    // would end the whole program. The asserts wait until after the join.
    bool sentAll = true;
    // Blocks of 4096 bytes ignore frame borders, so headers and bodies are also cut at arbitrary
    // places.
    for (size_t at = 0; at < stream.size() && sentAll; at += 4096)
        sentAll = c.send(stream.substr(at, 4096));
    // The last frame answered or not: a known good request behind them all.
    sentAll = sentAll && c.send(Mbap(0xFFFF, Bytes({1, 3, 0x13, 0x88, 0, 1})));
    // Register 0x1388 is 5000, the start of the sentinel map, and 0x6789 is the value stored
    // behind it.
    const std::string last = Mbap(0xFFFF, Bytes({1, 3, 2, 0x67, 0x89}));
    const bool seen = WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            // The size test comes first because the unsigned subtraction would wrap while few
            // bytes have arrived.
            return replies.size() >= last.size() && replies.compare(replies.size() - last.size(), last.size(), last) == 0;
        },
        30000);
    done.store(true);
    reader.join();
    ASSERT_TRUE(sentAll);
    ASSERT_TRUE(seen) << Slave()->FramesHandled() << " frames handled, " << replies.size() << " reply bytes";

    // Every reply is a well-formed answer to a frame that was sent.
    size_t at = 0;
    int answered = 0;
    int exceptions = 0;
    // Walks the replies by their own lengths, so one wrong length would throw off the headers that
    // follow.
    while (at + 6 <= replies.size()) {
        const MbapFields m = MbapRead(reinterpret_cast<const uint8_t*>(replies.data() + at));
        ASSERT_EQ(m.protocol, 0);
        ASSERT_LE(at + 6 + m.length, replies.size());
        const std::string body = replies.substr(at + 6, m.length);
        at += 6 + m.length;
        if (m.transaction == 0xFFFF)
            continue;
        ASSERT_TRUE(sent.count(m.transaction)) << m.transaction;
        const std::string& req = sent[m.transaction];
        ASSERT_GE(body.size(), 3u);
        EXPECT_EQ(body[0], req[0]);
        EXPECT_NE(body[0], 0) << "a broadcast was answered";
        const uint8_t fn = static_cast<uint8_t>(body[1]);
        if (fn & 0x80) {
            // The high bit is masked on both sides because a request may already carry it, as 0x83
            // in the table does.
            EXPECT_EQ(fn & 0x7F, static_cast<uint8_t>(req[1]) & 0x7F);
            EXPECT_EQ(body.size(), 3u);
            EXPECT_TRUE(body[2] >= 1 && body[2] <= 3) << int(body[2]);
            ++exceptions;
        } else {
            EXPECT_EQ(fn, static_cast<uint8_t>(req[1]));
        }
        ++answered;
    }
    // No partial reply may be left over at the end.
    EXPECT_EQ(at, replies.size());
    // These floors keep the test from passing on silence. About a quarter of the frames are
    // broadcasts without an answer, and unit id 1 accounts for only another quarter.
    EXPECT_GT(answered, kFrames / 3);
    EXPECT_GT(exceptions, kFrames / 10);
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0x13, 0x88, 0, 1}))), "0103026789");
}

TEST_F(MbsTcpTest, GarbageHeadersParkTheConnectionAndOthersAreStillServed)
{
    StartServer();
    SetU16(kUint16s, 2, 0x0102);
    std::mt19937 rng(7);
    {
        TcpClient junk(port.port());
        std::string bytes(64 * 1024, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(rng());
        // Headers that claim another protocol or too long a body.
        bytes.replace(0, 6, std::string("\x00\x01\x00\x07\x00\x06", 6));
        bytes.replace(6, 6, std::string("\x00\x02\x00\x00\x01\x08", 6));
        ASSERT_TRUE(junk.send(bytes));
        // Asked while the junk connection is still open, so the server must serve a new client
        // beside it.
        EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 202, 0, 1}), 5000)), "0103020102");
    }
    // A request cut short by a closing peer is dropped.
    {
        TcpClient cut(port.port());
        // Nine of the 12 bytes: the whole header and half of the body it announces.
        ASSERT_TRUE(cut.send(Mbap(5, Bytes({1, 3, 0, 202, 0, 1})).substr(0, 9)));
    }
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 202, 0, 1}), 5000)), "0103020102");
}

TEST_F(MbsTcpTest, TheDefaultPortIsTheSettingOr502)
{
    unsetenv("QX_MODBUS_TCP_PORT");
    EXPECT_EQ(MbTcpDefaultPort(), "502");
    setenv("QX_MODBUS_TCP_PORT", "abc", 1);
    // Text that is no number, and a number above 65535, both fall back to 502.
    EXPECT_EQ(MbTcpDefaultPort(), "502");
    setenv("QX_MODBUS_TCP_PORT", "70000", 1);
    EXPECT_EQ(MbTcpDefaultPort(), "502");
    setenv("QX_MODBUS_TCP_PORT", port.text().c_str(), 1);
    EXPECT_EQ(MbTcpDefaultPort(), port.text());
    // A server whose port name is no number takes the setting.
    StartApps();
    ASSERT_EQ(HostSetU8(kMb, 0, 6, ProtocolModbusTcpServer), 1);
    unsetenv("QX_MODBUS_TCP_PORT");
    // The variable is already gone here, so the port was stored when the protocol was selected and
    // is not looked up again.
    EXPECT_EQ(HostText(kMb, 3, 3), port.text());
    ASSERT_TRUE(WaitServing());
    TcpPeer peer(port.port());
    EXPECT_TRUE(peer.connected);
    EXPECT_EQ(HostU8(kMb, 0, 22), PortTypeTcpServer);
    EXPECT_EQ(Comm(kMb)->CopySettings().priority, 26);
    // The same number on a second server app: "None".
    ASSERT_EQ(HostSetText(3, 3, 3, port.text().c_str()), 65);
    // The write returned 65, the full text size, as an accepted one does; the rejected port shows
    // only on reading back.
    EXPECT_EQ(HostText(3, 3, 3), "None");
}

}  // namespace

namespace {

using namespace qx::test;

// Only reads the announced texts, so it writes no maps and does not wait for the server.
class MbsAnnounceTest : public MbTest {
protected:
    PortReservation port;
};

TEST_F(MbsAnnounceTest, TheServiceTextsNameTypeFormatAndTimes)
{
    StartApps();
    SelectProtocol(ProtocolModbusTcpServer, port.text(), 1500);
    ASSERT_EQ(HostSetU8(kMb, 0, 12, kMbFormatMB16Swap | kMbFormatOneBased), 1);
    // ServerTexts is called through the server class, so the cast also checks that the selection
    // produced one.
    auto* server = dynamic_cast<CmbServerProtocol*>(Slave());
    ASSERT_NE(server, nullptr);
    std::string type;
    std::vector<std::string> txt;
    server->ServerTexts(&type, &txt);
    EXPECT_EQ(type, "_modbus._tcp");
    ASSERT_EQ(txt.size(), 7u);
    EXPECT_EQ(txt[0].rfind("Model=", 0), 0u);
    EXPECT_EQ(txt[1], "PN=2103012-001");
    EXPECT_EQ(txt[2].rfind("StationID=", 0), 0u);
    EXPECT_EQ(txt[3], "Timeout=1500");
    EXPECT_EQ(txt[4], "ResponseDelay=0");
    // The one-based flag was set together with the format but leaves no trace in the name.
    EXPECT_EQ(txt[5], "RegisterFormat=MB16_SWAP");
    EXPECT_EQ(txt[6].rfind("MAC=", 0), 0u);
    // The slave's: its own type and the slave address instead of times.
    ASSERT_EQ(HostSetText(kMb, 3, 3, "COM4:"), 65);
    ASSERT_EQ(HostSetU8(kMb, 0, 6, ProtocolModbusSlaveAscii), 1);
    // Fetched again because the earlier pointer belongs to the protocol selected before.
    ASSERT_NE(Slave(), nullptr);
    Slave()->ServiceTexts(&type, &txt);
    EXPECT_EQ(type, "_modbusslaveascii._tcp");
    // One slave address takes the place of the two times, so seven texts become six.
    ASSERT_EQ(txt.size(), 6u);
    EXPECT_EQ(txt[1], "PN=2103001-001");
    EXPECT_EQ(txt[3], "SlaveAddress=1");
    // The format reads MB32 although MB16_SWAP was set before the protocol changed.
    EXPECT_EQ(txt[4], "RegisterFormat=MB32");
}

}  // namespace
