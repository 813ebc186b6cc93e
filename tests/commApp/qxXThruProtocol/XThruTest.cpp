// The Ethernet-serial pass-through: Modbus/TCP hosts (mbpoll and a raw
// client) reach a device on "COM1:" through the app's TCP server port;
// the device is a libmodbus RTU slave on a socat pty pair or a hand-made
// one on a pseudo-terminal. Also the conversion's own checks and the
// attached-device rows.
#include <modbus/modbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/qxProtocol/qxXThruProtocol/XThruCodec.h"
#include "commApp/Protocol/qxProtocol/qxXThruProtocol/qxXThruProtocol.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"

// Checks the pass-through at two levels. The codec tests call the conversion functions directly on
// byte strings, with no port open. The protocol tests start the whole app in one slot with a TCP
// server port on one side and a pseudo-terminal as its serial port on the other, then act as host,
// device or both. Exchange blocks until the answer comes, so the device side runs in a thread of
// its own, started before the request goes out and joined before the locals it refers to are gone.
extern char** environ;

namespace qx::test {
namespace {

// The slot has to agree with the number in the "XThru-4" directory that Start writes to and names
// in the table.
constexpr uint8_t kSlot = 4;

// Taking int lets values above 127 such as 0xAB be listed without a narrowing error, and zero
// bytes are kept, which a plain string literal would cut off at.
std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}
// Room for the CRC is made first, and the length passed on leaves those two bytes out: {7, 3, 0,
// 1, 0, 2} grows from 6 to 8 bytes and the CRC is taken over the first 6.
std::string WithCrc(std::string f)
{
    f.resize(f.size() + 2);
    MbRtuAppendCrc(reinterpret_cast<uint8_t*>(&f[0]), static_cast<uint32_t>(f.size() - 2));
    return f;
}
// Points into the string's own buffer, so the string must outlive the use and stay unchanged.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- The conversion --------------------------------------------------------------------------

TEST(XThruCodec, RequestsConvertOnlyWhenWhole)
{
    // Six head bytes, whose last two give the length 6, then unit, function and data: 12 bytes in
    // all. The refused cases each break one rule. The limit case has a length of 1 * 256 + 8 = 264
    // with just as many bytes behind it, and the 10-byte case agrees with its length of 4, so
    // neither is refused for a mismatch.
    const std::string good = Bytes({0x12, 0x34, 0, 0, 0, 6, 7, 3, 0, 1, 0, 2});
    struct Case {
        const char* name;
        std::string request;
        bool converts;
    } cases[] = {
        {"whole", good, true},
        {"shorter than its length", good.substr(0, 11), false},
        {"longer than its length", good + "x", false},
        {"protocol id not 0", Bytes({0x12, 0x34, 0, 1, 0, 6, 7, 3, 0, 1, 0, 2}), false},
        {"length at the limit", Bytes({0, 1, 0, 0, 1, 8}) + std::string(264, 'a'), false},
        {"under 11 bytes", Bytes({0, 1, 0, 0, 0, 4, 7, 3, 0, 1}), false},
    };
    for (const Case& c : cases) {
        XThruMbap kept;
        std::vector<uint8_t> rtu;
        EXPECT_EQ(XThruMbapToRtu(U8(c.request), static_cast<uint32_t>(c.request.size()), &kept, &rtu), c.converts)
            << c.name;
    }
    XThruMbap kept;
    std::vector<uint8_t> rtu;
    ASSERT_TRUE(XThruMbapToRtu(U8(good), static_cast<uint32_t>(good.size()), &kept, &rtu));
    // The 6-byte head is dropped and a CRC added; transaction and unit stay in kept, as the RTU
    // frame has no place for the transaction.
    EXPECT_EQ(std::string(rtu.begin(), rtu.end()), WithCrc(Bytes({7, 3, 0, 1, 0, 2})));
    EXPECT_EQ(kept.transaction, 0x1234);
    EXPECT_EQ(kept.unit, 7);
}

// The answer is the frame its function's length gives, closed by its CRC:
// what comes after it (an RS-485 turnaround's 0x00, a stray byte) is no
// part of it, and noise before it is skipped.
TEST(XThruCodec, TheAnswerIsFoundByItsFunctionsLengthAndItsCrc)
{
    // 3 bytes of head, the 4 data bytes its third byte counts, and 2 of CRC make the 9 expected
    // below.
    const std::string answer = WithCrc(Bytes({7, 3, 4, 0, 11, 0, 22}));
    // Objects {id, length, value} tell a device identification's length.
    const std::string ident = WithCrc(Bytes({7, 43, 14, 1, 1, 0, 0, 2, 0, 2, 'Q', 'x', 1, 1, '5'}));
    // The byte count 6 covers the 2-byte queue count and two 2-byte values, so the frame is 4 + 6
    // + 2 = 12 bytes.
    const std::string fifo = WithCrc(Bytes({7, 24, 0, 6, 0, 2, 0, 1, 0, 2}));
    // With no known layout, its end can be told by the CRC alone: 4 + 2 = 6 bytes, even with a
    // 0x00 behind it.
    const std::string custom = WithCrc(Bytes({7, 0x41, 1, 2}));  // no length of its own
    struct Case {
        const char* name;
        std::string line;
        int offset;
        uint32_t length;
        // Expected true where bytes that could be an answer from unit 7 failed their CRC, even if
        // a good frame follows: the 7 in the noise is such a false start. An answer cut short
        // stays false, because its last byte never came to be checked.
        bool crcSeen;
    } cases[] = {
        {"alone", answer, 0, 9, false},
        {"behind noise", Bytes({0x55, 7, 0xFF}) + answer, 3, 9, true},
        {"followed by 0x00", answer + Bytes({0}), 0, 9, false},
        {"followed by a byte", answer + "x", 0, 9, false},
        {"noise both sides", Bytes({7, 7}) + answer + Bytes({0, 0xFF}), 2, 9, true},
        {"a write's answer and 0x00", WithCrc(Bytes({7, 16, 0, 1, 0, 2})) + Bytes({0}), 0, 8, false},
        {"an exception and 0x00", WithCrc(Bytes({7, 0x83, 2})) + Bytes({0}), 0, 5, false},
        {"device identification", ident + Bytes({0}), 0, static_cast<uint32_t>(ident.size()), false},
        {"FIFO queue", fifo + Bytes({0}), 0, static_cast<uint32_t>(fifo.size()), false},
        {"no length of its own", custom, 0, 6, false},
        {"no length of its own, a byte after", custom + Bytes({0}), 0, 6, false},
        {"no length of its own, a bad CRC", custom.substr(0, 5) + "xy", -1, 0, true},
        {"cut short", answer.substr(0, 8), -1, 0, false},
        {"a bad CRC", answer.substr(0, 8) + "x", -1, 0, true},
        {"another unit", WithCrc(Bytes({8, 3, 2, 0, 1})), -1, 0, false},
        {"three bytes are no answer", WithCrc(Bytes({7})), -1, 0, false},
        {"nothing", "", -1, 0, false},
    };
    for (const Case& c : cases) {
        const XThruAnswer a = XThruFindAnswer(U8(c.line), static_cast<uint32_t>(c.line.size()), 7);
        EXPECT_EQ(a.offset, c.offset) << c.name;
        EXPECT_EQ(a.length, c.length) << c.name;
        EXPECT_EQ(a.crcSeen, c.crcSeen) << c.name;
    }
    XThruMbap kept;
    kept.transaction = 0xBEEF;
    kept.unit = 7;
    // The length written is the RTU size without its CRC, 9 - 2 = 7, which counts the unit byte;
    // the transaction goes out high byte first.
    const std::vector<uint8_t> mbap = XThruRtuToMbap(kept, U8(answer), static_cast<uint32_t>(answer.size()));
    EXPECT_EQ(std::string(mbap.begin(), mbap.end()), Bytes({0xBE, 0xEF, 0, 0, 0, 7, 7, 3, 4, 0, 11, 0, 22}));
}

// ---- The protocol -----------------------------------------------------------------------------

// Two linked pseudo-terminals made by socat.
class SocatPair {
public:
    // posix_spawnp wants writable char pointers, so the words are kept in strings that argv points
    // into; words must not change once argv is filled.
    SocatPair(const std::string& a, const std::string& b) : a_(a), b_(b)
    {
        std::vector<std::string> words = {"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        // The argument list has to end with a null pointer.
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~SocatPair()
    {
        // The test for a positive pid matters: kill with -1 would signal every process this user
        // may signal. The waitpid afterwards reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    // The spawn returns before socat has made its links, so both paths are polled for up to 5 s.
    bool Ready() const
    {
        return pid_ > 0 && WaitFor([&] { return access(a_.c_str(), F_OK) == 0 && access(b_.c_str(), F_OK) == 0; }, 5000);
    }

private:
    std::string a_, b_;
    pid_t pid_ = -1;
};

// A libmodbus RTU slave (unit 7) on a device path: holding registers 0..9
// hold 100 + i.
class RtuSlave {
public:
    explicit RtuSlave(const std::string& path)
    {
        ctx_ = modbus_new_rtu(path.c_str(), 9600, 'O', 8, 1);
        mapping_ = modbus_mapping_new(0, 0, 10, 0);
        for (int i = 0; i < 10; ++i)
            mapping_->tab_registers[i] = static_cast<uint16_t>(100 + i);
        modbus_set_slave(ctx_, 7);
        ok_ = ctx_ != nullptr && modbus_connect(ctx_) == 0;
        // The thread starts last, when the context and the registers it uses are set up.
        if (ok_)
            thread_ = std::thread([this] { Loop(); });
    }
    ~RtuSlave()
    {
        // The loop uses the context and the mapping, so it is stopped and joined before either is
        // freed.
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        modbus_mapping_free(mapping_);
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    bool ok() const { return ok_; }

private:
    void Loop()
    {
        // 100 ms without a request ends modbus_receive with an error, so the loop gets to look at
        // stop_ and the destructor's join does not hang.
        modbus_set_indication_timeout(ctx_, 0, 100000);
        uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            const int n = modbus_receive(ctx_, q);
            // 0 means a request for another unit and -1 a timeout or a bad frame; neither is
            // answered.
            if (n > 0)
                modbus_reply(ctx_, q, n, mapping_);
        }
    }
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class XThruTest : public CommTest {
protected:
    // The app in slot 4 on a port of the test's, "COM1:" at path, mode.
    void Start(const std::string& serialPath, uint32_t mode)
    {
        // Maps the port name to the pseudo-terminal before the app starts and opens it.
        OSAL_serialMapSet("COM1:", serialPath.c_str());
        FileHeader3 h{67, 5};
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "%s", reservation.text().c_str());
        s.protocol = ProtocolEthSerialPassThru;
        s.portType = PortTypeTcpServer;
        s.timeoutMs = 1000;
        // The file is the header followed directly by the settings, both as raw memory images, so
        // it follows the layout of these structs.
        root.write("/qxData/XThru-4/Comm.cfg", std::string(reinterpret_cast<const char*>(&h), sizeof h) +
                                                   std::string(reinterpret_cast<const char*>(&s), sizeof s));
        // Starts from the defaults so that just the fields a test depends on differ. Port 1 is
        // "COM1:", the name mapped above.
        XThruSettings x = XThruDefaults();
        x.port = 1;
        x.mode = mode;
        x.firstByteMs = 1000;
        // RS-232: a two-wire line drops what comes while it turns around,
        // and a pty answers at once.
        x.interfaceMode = 0;
        root.write("/qxData/XThru-4/XPasThru.cfg", std::string(reinterpret_cast<const char*>(&x), sizeof x));
        StartCommTable({{67, "Dir = \\XThru-4"}});
        // The reservation holds the port number until the app has been started, then gives it up
        // for the app to listen on; the wait below allows for the time this takes.
        reservation.release();
        ASSERT_NE(Protocol(), nullptr);
        ASSERT_TRUE(WaitFor([] { return Protocol()->IsPortReady(); }, 5000));
    }
    // Null when the slot has no app or runs another protocol. The pointer is borrowed and looked
    // up afresh on each call.
    static CqxXThruProtocol* Protocol()
    {
        CcommApp* c = Comm(kSlot);
        return c ? dynamic_cast<CqxXThruProtocol*>(c->GetProtocol().get()) : nullptr;
    }
    std::string Exchange(TcpClient& c, const std::string& request, size_t answerSize)
    {
        // EXPECT, as the ASSERT macros cannot be used in a function that returns a value.
        EXPECT_TRUE(c.send(request));
        return c.recv(answerSize, 5000);
    }
    PortReservation reservation;
};

TEST_F(XThruTest, MbpollReachesAnRtuSlaveThroughThePassThrough)
{
    // Order matters: the links must exist before the slave opens one end and the app the other.
    SocatPair pair(root.path() + "/ttyDev", root.path() + "/ttySlave");
    ASSERT_TRUE(pair.Ready());
    RtuSlave slave(root.path() + "/ttySlave");
    ASSERT_TRUE(slave.ok());
    Start(root.path() + "/ttyDev", kXThruModeModbus);
    // One poll (-1) of three holding registers (-t 4) from reference 3. With -0 the reference is
    // the address itself, so registers 3 to 5 answer 103 to 105; without it the values would start
    // at 102.
    const std::string cmd = "mbpoll -m tcp -a 7 -r 3 -c 3 -t 4 -1 -0 -o 3 -p " + std::to_string(reservation.port()) +
                            " 127.0.0.1 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    // pclose waits for mbpoll and gives its exit status; its error text is in out too, through
    // 2>&1.
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("[3]: \t103"), std::string::npos) << out;
    EXPECT_NE(out.find("[4]: \t104"), std::string::npos) << out;
    EXPECT_NE(out.find("[5]: \t105"), std::string::npos) << out;
    // Counted once the answer has gone out, which the client may see first.
    EXPECT_TRUE(WaitFor([] { return Protocol()->Exchanges() >= 1u; }, 5000));
}

// A hand-made device on a pty: it reads what comes and answers as told.
class HandDevice {
public:
    // Keeps a reference, so the pty must outlive the device.
    explicit HandDevice(PtyPair& pty) : pty_(pty) {}
    // The request the line carried (within ms), then the answer sent.
    std::string Serve(const std::string& answer, size_t requestSize, int ms = 5000)
    {
        // If nothing comes in time, nothing is answered and the empty string is returned; an empty
        // answer makes it listen only.
        const std::string q = pty_.read(requestSize, ms);
        if (!q.empty() && !answer.empty())
            pty_.write(answer);
        return q;
    }

private:
    PtyPair& pty_;
};

TEST_F(XThruTest, AnAnswerBehindNoiseGoesBackWithTheRequestsIds)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Start(pty.slavePath(), kXThruModeModbus);
    TcpClient c(reservation.port());
    ASSERT_TRUE(c.ok());
    const std::string request = Bytes({0xAB, 0xCD, 0, 0, 0, 6, 7, 3, 0, 5, 0, 1});
    const std::string rtuAnswer = WithCrc(Bytes({7, 3, 2, 0x12, 0x34}));
    std::thread device([&] {
        HandDevice d(pty);
        // The noise holds a 7, the unit asked, so a search that settled on the first matching unit
        // byte would fail.
        EXPECT_EQ(d.Serve(Bytes({0x55, 7, 0x00}) + rtuAnswer, 8), WithCrc(Bytes({7, 3, 0, 5, 0, 1})));
    });
    EXPECT_EQ(Exchange(c, request, 11), Bytes({0xAB, 0xCD, 0, 0, 0, 5, 7, 3, 2, 0x12, 0x34}));
    device.join();
    // Found behind the noise: a successful exchange (2.32 = 0).
    uint32_t result = 99;
    EXPECT_TRUE(WaitFor([&] {
        return Protocol()->RegisterGet(2, 32, &result, RegAccess(4)) == 4 && result == 0 && Protocol()->Exchanges() >= 1u;
    }, 5000)) << result;
}

TEST_F(XThruTest, ARequestInTwoPiecesIsAnswered)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Start(pty.slavePath(), kXThruModeModbus);
    TcpClient c(reservation.port());
    ASSERT_TRUE(c.ok());
    // A single-register write is answered by echoing the request, which is why the client expects
    // its own 12 bytes back.
    std::thread device([&] { HandDevice(pty).Serve(WithCrc(Bytes({7, 6, 0, 1, 0, 9})), 8); });
    const std::string request = Bytes({0, 9, 0, 0, 0, 6, 7, 6, 0, 1, 0, 9});
    // The first piece ends before the length field, so the app cannot yet know how much is to
    // come.
    ASSERT_TRUE(c.send(request.substr(0, 4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Exchange(c, request.substr(4), 12), request);
    device.join();
}

TEST_F(XThruTest, ARequestShorterThanItsHeadSaysIsNotSent)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Start(pty.slavePath(), kXThruModeModbus);
    TcpClient c(reservation.port());
    ASSERT_TRUE(c.ok());
    // Length 40 announced, 6 bytes come.
    ASSERT_TRUE(c.send(Bytes({0, 1, 0, 0, 0, 40, 7, 3, 0, 1, 0, 1})));
    // 2500 ms outlasts the 1000 ms timeouts set in Start, so a request passed on only after a
    // timeout would be caught too.
    EXPECT_EQ(pty.read(1, 2500), "");
    // The next whole request on a new connection still goes through.
    TcpClient d(reservation.port());
    std::thread device([&] { HandDevice(pty).Serve(WithCrc(Bytes({7, 3, 2, 0, 5})), 8); });
    EXPECT_EQ(Exchange(d, Bytes({0, 2, 0, 0, 0, 6, 7, 3, 0, 1, 0, 1}), 11), Bytes({0, 2, 0, 0, 0, 5, 7, 3, 2, 0, 5}));
    device.join();
}

TEST_F(XThruTest, RawModePassesBytesBothWays)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Start(pty.slavePath(), kXThruModeRaw);
    TcpClient c(reservation.port());
    ASSERT_TRUE(c.ok());
    // Nothing is framed in this mode: the line carries the 5 bytes as sent, without a CRC, and the
    // 11 bytes of the answer come back without a head.
    std::thread device([&] { EXPECT_EQ(HandDevice(pty).Serve("echo: hello", 5), "hello"); });
    EXPECT_EQ(Exchange(c, "hello", 11), "echo: hello");
    device.join();
}

TEST_F(XThruTest, AnAttachedDeviceRowSetsItsLine)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Start(pty.slavePath(), kXThruModeModbus);
    const uint32_t row = 3;
    ASSERT_EQ(AppRegisterSet(kSlot, 2, 53, &row, 4), 4);
    EXPECT_EQ(GetRegU32(kSlot, 2, 22), 7u);
    EXPECT_EQ(GetRegU32(kSlot, 2, 23), 1u);
    // Start wrote 1000 for this wait, so 5400 shows that the row replaced it.
    EXPECT_EQ(GetRegU32(kSlot, 2, 27), 5400u);
    EXPECT_EQ(GetRegU32(kSlot, 2, 53), 3u);
    const std::string file = root.read("/qxData/XThru-4/XPasThru.cfg");
    // This file holds the settings alone, with no header before them. Reading it back shows the
    // row's values were saved, not just set in memory.
    ASSERT_EQ(file.size(), sizeof(XThruSettings));
    XThruSettings saved{};
    std::memcpy(&saved, file.data(), sizeof saved);
    EXPECT_EQ(saved.dataBits, 7u);
    EXPECT_EQ(saved.parity, 1u);
    EXPECT_EQ(saved.firstByteMs, 5400u);
}

TEST_F(XThruTest, AnotherAppsSerialPortIsNotTaken)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Start(pty.slavePath(), kXThruModeModbus);
    // Slot 1's port becomes "COM2:" for this test.
    ASSERT_GT(HostSetText(1, 3, 3, "COM2:"), 0);
    ASSERT_EQ(HostText(1, 3, 3), "COM2:");
    const uint32_t two = 2;
    // The write still returns its 4 bytes when the port belongs to another app; the refusal shows
    // only in the register, which keeps 1.
    ASSERT_EQ(AppRegisterSet(kSlot, 2, 19, &two, 4), 4);
    EXPECT_EQ(GetRegU32(kSlot, 2, 19), 1u);
    EXPECT_EQ(HostText(kSlot, 3, 19), "COM1:");
    // A port that is not slot 1's is taken, so the refusal above was due to the port and not to
    // the register.
    const uint32_t three = 3;
    ASSERT_EQ(AppRegisterSet(kSlot, 2, 19, &three, 4), 4);
    EXPECT_EQ(HostText(kSlot, 3, 19), "COM3:");
}

}  // namespace
}  // namespace qx::test
