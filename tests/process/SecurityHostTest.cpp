// Port security of the running program, tried from outside the way a host
// on the SCADA network would: over TCP with the own protocol, with a
// security file written by the qxsecurity tool, and over the data
// collector's ZeroMQ configuration port.
//
//  - a user with the System app's read right gets 't' for the security
//    file by every path, for its cold copy and for "\System.cfg"; a listing
//    of "\Shared" shows him no size for it; the administrator reads it;
//  - nothing is made in "\Shared" without the right 555;
//  - failed log-ins are refused on the throttle's schedule (a short one,
//    set through 0.48.x), and 300 wrong passwords are one record of
//    "Security.log" whose earlier log-ins and writes stay;
//  - the collector cannot change the write code 0.0.7 nor shut the device
//    down (0.7.4) while the security file is on;
//  - a damaged "\System.cfg" keeps the codes that were set.
#include <spawn.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/MessagingPorts.h"
#include "support/QxHostClient.h"
#include "support/RingLogReader.h"
#include "sysApp/DataCollectorPeer.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

constexpr const char* kSecurityFile = "/qxData/Shared/qxsrf.cfg";
constexpr const char* kSecurityLog = "/qxData/Security.log";
constexpr const char* kSystemLog = "/qxData/System.log";
constexpr const char* kSystemCfg = "/qxData/System.cfg";
constexpr const char* kFactoryCode = "9517";
constexpr const char* kAttacker = "127.0.0.2";

// The users of the device (docs/security-file.md, the qxsecurity tool).
const char* const kUsers =
    "user sysread sr-pass\n"
    "  right type 0 read\n"
    "user syswrite sw-pass\n"
    "  right type 0 write\n"
    "user admin ad-pass\n"
    "  right all write\n"
    "  right security write\n";

std::string Le32(uint32_t v) { return Bytes32(v); }
uint32_t GetLe32(const std::string& b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::string Text65(const std::string& t)
{
    std::string s = t;
    s.resize(65, '\0');
    return s;
}

// A listing answer: name -> size.
std::map<std::string, uint32_t> Listing(const std::string& bytes, bool longForm)
{
    std::map<std::string, uint32_t> m;
    const size_t each = longForm ? 77 : 22;
    const size_t nameSize = longForm ? 65 : 13;
    for (size_t at = 8; at + each <= bytes.size(); at += each)
        m[std::string(bytes.data() + at, strnlen(bytes.data() + at, nameSize))] = GetLe32(bytes, at + each - 4);
    return m;
}

bool Has(const std::vector<std::string>& entries, const std::string& text)
{
    return std::find(entries.begin(), entries.end(), text) != entries.end();
}

// The record of a text (a plain line or its repeats).
std::optional<qx::test::LogRepeat> FindRepeat(const std::vector<std::string>& entries, const std::string& text)
{
    for (const std::string& e : entries) {
        const qx::test::LogRepeat r = qx::test::ParseLogRepeat(e);
        if (r.text == text)
            return r;
    }
    return std::nullopt;
}

class SecurityHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        limit = qx::test::Emulated() ? 120s : 30s;
        ASSERT_NE(port.port(), 0);
        WriteAppTable(root, {{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}});
        WriteTcpCommApp(root, port.port());
    }
    // The security file from the tool: the users and the network option.
    void WriteSecurityFile(const char* network)
    {
        const std::string spec = root.host("/security.txt");
        std::ofstream(spec) << "port Network " << network << "\n" << kUsers << "user collector c-pass\n  right all write\n";
        std::string cmd;
        for (const std::string& w : qx::test::EmulatorPrefix())
            cmd += w + " ";
        cmd += qx::test::BuildDir() + "/src/qxsecurity --root " + root.path() + " write " + spec + " 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ASSERT_FALSE(root.read(kSecurityFile).empty());
    }
    QxHostClient::Options Host(const std::string& code = kFactoryCode) const
    {
        QxHostClient::Options o;
        o.station = "QUORRALIX ";
        o.code = code;
        o.timeoutMs = qx::test::Emulated() ? 20000 : 5000;
        return o;
    }
    // A connection from a loopback address of the test's choice.
    std::unique_ptr<QxHostClient> Connect(const char* from = "127.0.0.1", const std::string& code = kFactoryCode)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port.port());
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            if (fd >= 0)
                ::close(fd);
            return nullptr;
        }
        return std::make_unique<QxHostClient>(fd, true, Host(code));
    }
    void StartDevice()
    {
        device = std::make_unique<DeviceProcess>(root);
        ASSERT_TRUE(device->ok());
        ASSERT_TRUE(WaitUntil(
            [&] {
                // Answered at all ('T', or NAK to codes that changed).
                auto c = Connect();
                return c && c->Poll() >= 0;
            },
            limit))
            << device->Log();
    }
    void StopDevice()
    {
        device->Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(device->Exit(), 0)) << device->Log();
        device.reset();
    }
    // Until the port asks for log-ins (the options of a new security file
    // are given to the ports by the Session Timer).
    void WaitForUserLogIn()
    {
        ASSERT_TRUE(WaitUntil(
            [&] {
                auto c = Connect();
                return c && c->XSingleRead({QxHostClient::RegisterRecord(0, 0, 4, 1)}).result == 255;
            },
            limit));
    }
    static std::vector<std::string> As(const char* user, const char* password, std::vector<std::string> records)
    {
        records.insert(records.begin(), QxHostClient::LoginRecord(user, password));
        return records;
    }
    int FileOp(const char* user, const char* password, uint16_t operation, const std::string& path,
               std::string* bytes = nullptr, const char* from = "127.0.0.1")
    {
        auto c = Connect(from);
        if (!c)
            return -1;
        const auto a = c->XPacketRead(As(user, password, {QxHostClient::FileRecord(operation, path)}));
        if (bytes != nullptr)
            *bytes = a.bytes;
        return a.result;
    }
    int WriteRegister(const char* user, const char* password, uint8_t app, uint8_t array, uint16_t index,
                      const std::string& value, const char* from = "127.0.0.1")
    {
        auto c = Connect(from);
        if (!c)
            return -1;
        return c->XSingleWrite(As(user, password, {QxHostClient::RegisterRecord(app, array, index, 1, value)})).result;
    }
    // One log-in with a register read: true when the device let it in.
    bool LogsIn(const char* user, const char* password, const char* from)
    {
        auto c = Connect(from);
        return c && c->XSingleRead(As(user, password, {QxHostClient::RegisterRecord(0, 0, 4, 1)})).result == 0;
    }
    std::string Peer(const char* from) const { return std::to_string(port.port()) + "/" + from; }
    std::vector<std::string> SecurityLog() const { return qx::test::RingLogEntries(root.read(kSecurityLog)); }
    bool Logged(const std::string& text)
    {
        return WaitUntil([&] { return FindRepeat(SecurityLog(), text).has_value(); }, limit);
    }

    std::chrono::milliseconds limit{30000};
    qx::test::TempRoot root;
    qx::test::PortReservation port;
    std::unique_ptr<DeviceProcess> device;
};

TEST_F(SecurityHostTest, TheSecurityFileAndTheCodesAreNotReadWithoutTheRight)
{
    WriteSecurityFile("enabled");
    root.write("/Flash/qxCold/Shared/qxsrf.cfg", root.read(kSecurityFile));
    StartDevice();
    WaitForUserLogIn();
    const std::string file = root.read(kSecurityFile);
    ASSERT_TRUE(WaitUntil([&] { return root.exists("/qxData/System.bak"); }, limit));

    // What the System app's reader may read, and what he may not.
    std::string bytes;
    ASSERT_EQ(FileOp("sysread", "sr-pass", 11, "\\appTable.cfg", &bytes), 0);
    EXPECT_EQ(bytes, root.read("/qxData/appTable.cfg"));
    for (const char* path : {"\\Shared\\qxsrf.cfg", "\\Shared\\..\\Shared\\qxsrf.cfg", "\\SHARED\\QXSRF.CFG",
                             "S:\\Shared\\qxsrf.cfg", "C:\\Shared\\qxsrf.cfg", "qxCold\\Shared\\qxsrf.cfg",
                             "\\Shared\\.\\qxsrf.cfg", "\\System.cfg", "\\System.bak", "C:\\System.cfg"}) {
        for (uint16_t op : {11, 31}) {
            EXPECT_EQ(FileOp("sysread", "sr-pass", op, path, &bytes), 't') << path << " operation " << op;
            EXPECT_EQ(bytes.find(file.substr(0, 16)), std::string::npos) << path;
        }
    }
    // The administrator reads it.
    ASSERT_EQ(FileOp("admin", "ad-pass", 11, "\\Shared\\qxsrf.cfg", &bytes), 0);
    EXPECT_EQ(bytes, file);
    ASSERT_EQ(FileOp("admin", "ad-pass", 11, "C:\\Shared\\qxsrf.cfg", &bytes), 0);
    EXPECT_EQ(bytes, file);

    // Listings of "\Shared" name it, with its size only for the right.
    for (const auto& [op, longForm] : {std::pair<uint16_t, bool>{10, false}, {20, true}}) {
        ASSERT_EQ(FileOp("sysread", "sr-pass", op, "\\Shared", &bytes), 0);
        auto seen = Listing(bytes, longForm);
        ASSERT_EQ(seen.count("qxsrf.cfg"), 1u) << op;
        EXPECT_EQ(seen["qxsrf.cfg"], 0u) << op;
        ASSERT_EQ(FileOp("admin", "ad-pass", op, "\\Shared", &bytes), 0);
        seen = Listing(bytes, longForm);
        EXPECT_EQ(seen["qxsrf.cfg"], file.size()) << op;
    }
    StopDevice();
}

TEST_F(SecurityHostTest, InTheSecurityCodeModeTheSecretsNeedTheWriteCode)
{
    WriteSecurityFile("disabled");
    StartDevice();
    {
        auto c = Connect();
        ASSERT_EQ(c->WriteRegisters(0, 0, 6, 1, Text65("1111")), 0);
    }
    std::string bytes;
    auto read = [&](const std::string& code, const char* path) {
        auto c = Connect("127.0.0.1", code);
        const auto a = c->XPacketRead({QxHostClient::FileRecord(11, path)});
        bytes = a.bytes;
        return a.result;
    };
    EXPECT_EQ(read("1111", "\\Shared\\qxsrf.cfg"), 't');
    EXPECT_EQ(read("1111", "\\System.cfg"), 't');
    EXPECT_EQ(read("1111", "\\appTable.cfg"), 0);
    EXPECT_EQ(read(kFactoryCode, "\\Shared\\qxsrf.cfg"), 0);
    EXPECT_EQ(bytes, root.read(kSecurityFile));
    StopDevice();
}

TEST_F(SecurityHostTest, NothingIsMadeInSharedWithoutTheRight)
{
    WriteSecurityFile("enabled");
    root.write("/qxData/Shared/K5K6.cfg", "alias table");
    StartDevice();
    WaitForUserLogIn();
    for (const auto& [op, path] : std::vector<std::pair<uint16_t, std::string>>{
             {13, "\\Shared\\evil.cfg"},
             {13, "\\Shared\\.qxsrf.cfg"},
             {13, "\\Shared\\qxsrf.cfg.qxtmp"},
             {13, "\\Shared\\evil\\"},
             {21, "\\Shared\\evil2.cfg"},
             {13, "C:\\Shared\\evil3.cfg"},
             {15, "\\Shared\\K5K6.cfg,evil4.cfg"},
             {14, "\\Shared\\qxsrf.cfg"},
         })
        EXPECT_EQ(FileOp("syswrite", "sw-pass", op, path), 't') << op << " " << path;
    {
        auto c = Connect();
        EXPECT_EQ(c->XSingleWrite(As("syswrite", "sw-pass",
                                     {QxHostClient::FileWriteRecord(12, 5, "\\Shared\\evil5.cfg", 0, "EVIL")}))
                      .result,
                  't');
    }
    for (const char* name : {"evil.cfg", ".qxsrf.cfg", "qxsrf.cfg.qxtmp", "evil", "evil2.cfg", "evil4.cfg",
                             "evil5.cfg"})
        EXPECT_FALSE(root.exists(std::string("/qxData/Shared/") + name)) << name;
    EXPECT_FALSE(root.exists("/Flash/qxCold/Shared/evil3.cfg"));
    EXPECT_TRUE(root.exists(kSecurityFile));
    EXPECT_TRUE(root.exists("/qxData/Shared/K5K6.cfg"));
    // A file that is there already is the System app's matter.
    {
        auto c = Connect();
        EXPECT_EQ(c->XSingleWrite(As("syswrite", "sw-pass",
                                     {QxHostClient::FileWriteRecord(12, 5, "\\Shared\\K5K6.cfg", 0, "new table")}))
                      .result,
                  0);
        EXPECT_EQ(root.read("/qxData/Shared/K5K6.cfg"), "new table");
    }
    // The administrator makes what he wants.
    EXPECT_EQ(FileOp("admin", "ad-pass", 13, "\\Shared\\new.cfg"), 0);
    EXPECT_TRUE(root.exists("/qxData/Shared/new.cfg"));
    // The throttle's settings are the security file's right's as well.
    EXPECT_EQ(WriteRegister("syswrite", "sw-pass", 0, 48, 0, Le32(100)), 't');
    EXPECT_EQ(WriteRegister("admin", "ad-pass", 0, 48, 0, Le32(100)), 0);
    StopDevice();
}

// The schedule with short times (0.48.2 first refusal 500 ms, 0.48.3 longest
// 2000 ms). The attacker is 127.0.0.2. Only the device's answers are seen:
// a refused log-in is answered as a wrong one, so each probe is the right
// password, which also ends the run (a good log-in resets). Every probe that
// is let in must come no earlier than the refusal it tests allows; probes
// made after a refusal must have ended are let in. Probes and waits do not
// depend on the machine's speed: lower bounds count from the request's
// sending, upper bounds from the answer's arrival.
TEST_F(SecurityHostTest, LogInsAreRefusedOnTheThrottlesSchedule)
{
    WriteSecurityFile("enabled");
    StartDevice();
    WaitForUserLogIn();
    ASSERT_EQ(WriteRegister("admin", "ad-pass", 0, 48, 2, Le32(500)), 0);
    ASSERT_EQ(WriteRegister("admin", "ad-pass", 0, 48, 3, Le32(2000)), 0);
    const auto fail = [&](Clock::time_point* sent, Clock::time_point* answered) {
        auto c = Connect(kAttacker);
        ASSERT_TRUE(c);
        *sent = Clock::now();
        EXPECT_EQ(c->XSingleRead(As("sysread", "wrong", {QxHostClient::RegisterRecord(0, 0, 4, 1)})).result, 255);
        *answered = Clock::now();
    };
    Clock::time_point sent, answered;
    // The right password now: let in only once the refusal of the last
    // failure (last) has ended, counted from that failure's sending; when
    // refused it starts the next refusal (next) from itself, after which it
    // is let in.
    const auto probe = [&](std::chrono::milliseconds last, std::chrono::milliseconds next, const char* what) {
        const bool in = LogsIn("sysread", "sr-pass", kAttacker);
        const auto probeAnswered = Clock::now();
        if (in) {
            EXPECT_GE(probeAnswered - sent, last) << what << ": let in before the refusal ended";
            return;
        }
        std::this_thread::sleep_until(probeAnswered + next + 100ms);
        EXPECT_TRUE(LogsIn("sysread", "sr-pass", kAttacker)) << what << ": the refusal has ended";
    };

    // Five failures; a probe at once is refused (it lengthens the refusal
    // to 1 s from itself); a probe after that is let in.
    for (int i = 0; i < 5; ++i)
        fail(&sent, &answered);
    probe(500ms, 1000ms, "the first refusal");

    // Failures judged after each refusal ended: 0.5, 1, 2 and 2 s (the
    // longest). A probe halfway through the last is refused and starts the
    // longest again; after that one it is let in: never 4 s.
    for (int i = 0; i < 5; ++i)
        fail(&sent, &answered);
    for (const auto wait : {500ms, 1000ms, 2000ms}) {
        std::this_thread::sleep_until(answered + wait + 100ms);
        fail(&sent, &answered);
    }
    std::this_thread::sleep_until(answered + 1000ms);
    probe(2000ms, 2000ms, "the longest refusal");
    // The administrator from his own address was never refused.
    EXPECT_TRUE(LogsIn("admin", "ad-pass", "127.0.0.1"));
    StopDevice();
}

TEST_F(SecurityHostTest, ThreeHundredWrongPasswordsTakeTheThrottlesTimeAndTheLogKeepsItsGoodRecords)
{
    WriteSecurityFile("enabled");
    StartDevice();
    WaitForUserLogIn();
    // The good records: the administrator logs in and writes.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(WriteRegister("admin", "ad-pass", 0, 0, 5, Text65("SITE " + std::to_string(i))), 0);
    // A longest refusal of 3 s, so the test does not take minutes (the
    // default is 5 minutes).
    const uint32_t longestMs = 3000;
    ASSERT_EQ(WriteRegister("admin", "ad-pass", 0, 48, 3, Le32(longestMs)), 0);
    const std::string admin = "admin(" + Peer("127.0.0.1") + ")";
    ASSERT_TRUE(Logged(admin + ": Register Write - 0.48.3"));

    // 300 wrong administrator passwords from another host, one connection
    // each, as fast as the device answers.
    const auto started = Clock::now();
    Clock::time_point sent;
    for (int i = 0; i < 300; ++i) {
        auto c = Connect(kAttacker);
        ASSERT_TRUE(c);
        sent = Clock::now();
        ASSERT_EQ(c->XSingleRead(As("admin", ("guess-" + std::to_string(i)).c_str(),
                                    {QxHostClient::RegisterRecord(0, 0, 4, 1)}))
                      .result,
                  255)
            << i;
    }
    const auto took = Clock::now() - started;
    std::printf("300 wrong passwords answered in %.3f s\n",
                std::chrono::duration<double>(took).count());
    // The right one is refused now, from anywhere: the name is refused.
    EXPECT_FALSE(LogsIn("admin", "ad-pass", kAttacker));
    const auto probeSent = Clock::now();
    EXPECT_FALSE(LogsIn("admin", "ad-pass", "127.0.0.1"));
    const auto probeAnswered = Clock::now();
    // Let in once the longest refusal from the last attempt has passed.
    std::this_thread::sleep_until(probeAnswered + std::chrono::milliseconds(longestMs) + 200ms);
    EXPECT_TRUE(LogsIn("admin", "ad-pass", "127.0.0.1"));
    EXPECT_GE(Clock::now() - probeSent, std::chrono::milliseconds(longestMs));

    // "Security.log": the failures are one record with their count; the
    // log-ins and writes from before are all there.
    const std::string failures = "admin(" + Peer(kAttacker) + "): Invalid User Name or Password";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto r = FindRepeat(SecurityLog(), failures);
            return r && r->count == 301;
        },
        limit))
        << ::testing::PrintToString(SecurityLog());
    const std::vector<std::string> log = SecurityLog();
    const qx::test::LogRepeat r = *FindRepeat(log, failures);
    EXPECT_EQ(r.refused, 296u) << "five judged, the rest refused unjudged";
    EXPECT_TRUE(FindRepeat(log, admin + ": Logged In").has_value());
    size_t writes = 0;
    for (const std::string& e : log)
        writes += e == admin + ": Register Write - 0.0.5" ? 1 : 0;
    EXPECT_EQ(writes, 3u);
    EXPECT_TRUE(Has(log, admin + ": Register Write - 0.48.3"));
    EXPECT_LE(log.size(), 20u) << "the 300 did not fill the ring";
    EXPECT_EQ(root.read(kSecurityLog).find("guess-"), std::string::npos);
    StopDevice();
}

TEST_F(SecurityHostTest, TheCollectorCannotChangeTheCodesNorShutTheDeviceDown)
{
    WriteSecurityFile("disabled");  // on, with the TCP port in the security-code mode
    const int offset = qx::test::PickMessagingOffset({50009, 50011, 50012});
    ASSERT_NE(offset, 0);
    std::string features;
    for (int i = 1; i <= 76; ++i)
        features += i == 76 ? "01" : "00 ";
    root.write("/dev/board/features", features + "\n");
    root.write("/dev/datacollector/v1022", "2\n");
    const std::string scenario = root.host("/scenario.json");
    std::ofstream(scenario) << R"({"cfg": {"evil": {"writes": [[0, 0, 7, 8, "31323334"], [0, 0, 6, 8, "31323334"],
                                   [0, 7, 4, 2, "01"], [0, 7, 5, 2, "01"], [0, 49, 0, 8, "61646d696e"]]}}})";
    StartDevice();
    {
        auto c = Connect();
        ASSERT_EQ(c->WriteRegisters(0, 0, 7, 1, Text65("2222")), 0);
    }
    const auto served = [&](const std::string& code) {
        auto c = Connect("127.0.0.1", code);
        return c && c->WriteRegisters(0, 0, 5, 1, Text65("CODE " + code)) == 0;
    };
    ASSERT_TRUE(served("2222"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "no collector's user" : "a collector's user with every app's write right");
        qx::test::DcPeer peer(offset, "scenario:" + scenario + " data cfgjson:evil");
        ASSERT_TRUE(peer.WaitForLine("ack v=1 d=23 len=8 size=16 0 21", qx::test::Emulated() ? 300000 : 150000))
            << peer.Output();
        peer.Join();
        // The code 2222 still writes, 1234 does not even poll.
        EXPECT_TRUE(served("2222"));
        EXPECT_FALSE(served("1234"));
        auto c = Connect("127.0.0.1", "1234");
        EXPECT_EQ(c->Poll(), 21);
        // Not shut down, not restarted.
        EXPECT_EQ(device->Exit(0ms), -1);
        if (round == 0) {
            ASSERT_TRUE(Logged("(Data Collector): Register Write Refused"));
            // The collector's user, named by a host with the write code.
            auto w = Connect("127.0.0.1", "2222");
            ASSERT_EQ(w->WriteRegisters(0, 49, 0, 1, Text65("collector")), 0);
        } else {
            ASSERT_TRUE(Logged("collector(Data Collector): Register Write Refused"));
        }
    }
    EXPECT_EQ(root.read(kSystemLog).find("Operator Shutting Down System"), std::string::npos);
    EXPECT_EQ(root.read(kSystemLog).find("Operator Reseting System"), std::string::npos);
    StopDevice();
}

TEST_F(SecurityHostTest, ADamagedSystemCfgKeepsTheCodesThatWereSet)
{
    StartDevice();
    {
        auto c = Connect();
        ASSERT_EQ(c->WriteRegisters(0, 0, 6, 1, Text65("Rq3v")), 0);
        ASSERT_EQ(c->WriteRegisters(0, 0, 7, 1, Text65("Wz8k")), 0);
    }
    // Written: "\System.cfg" holds the write code at block offset 41.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string cfg = root.read(kSystemCfg);
            return cfg.size() == 707 && cfg.substr(3 + 41, 4) == "Wz8k" && root.read("/qxData/System.bak").size() == 711;
        },
        limit));
    StopDevice();
    const auto writes = [&](const std::string& code) {
        auto c = Connect("127.0.0.1", code);
        return c && c->WriteRegisters(0, 0, 5, 1, Text65("AFTER DAMAGE")) == 0;
    };
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const std::string& e : SecurityLog())
            n += e == text ? 1 : 0;
        return n;
    };
    const std::string factory = "Security codes are the factory codes - change them";
    const std::string kept = "System.cfg damaged: settings and security codes kept from System.bak";
    EXPECT_EQ(count(factory), 1u) << "the first start had no settings";

    // Cut short: the codes that were set.
    root.write(kSystemCfg, root.read(kSystemCfg).substr(0, 200));
    StartDevice();
    EXPECT_TRUE(writes("Wz8k"));
    EXPECT_FALSE(writes(kFactoryCode));
    ASSERT_TRUE(WaitUntil([&] { return count(kept) == 1; }, limit)) << ::testing::PrintToString(SecurityLog());
    EXPECT_NE(root.read(kSystemLog).find(kept), std::string::npos);
    EXPECT_EQ(count(factory), 1u);
    ASSERT_TRUE(WaitUntil([&] { return root.read(kSystemCfg).size() == 707; }, limit)) << "written whole again";
    StopDevice();

    // No good copy at all: the factory codes, and the device says so.
    root.write(kSystemCfg, "damaged");
    qx::test::RemoveTree(root.host("/qxData/System.bak"));
    StartDevice();
    EXPECT_TRUE(writes(kFactoryCode));
    ASSERT_TRUE(WaitUntil([&] { return count(factory) == 2; }, limit));
    for (const char* path : {kSecurityLog, kSystemLog, kDebugLog})
        for (const char* code : {"Rq3v", "Wz8k"})
            EXPECT_EQ(root.read(path).find(code), std::string::npos) << path << " " << code;
    StopDevice();
}

}  // namespace
}  // namespace qx::proctest
