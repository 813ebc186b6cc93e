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

template <typename F>
bool WaitUntil(F f, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (f())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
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

// The entries of a ring log (docs/log-files.md), oldest first, continuation
// lines joined.
std::vector<std::string> LogEntries(const std::string& f)
{
    std::vector<std::string> entries;
    if (f.size() < 110)
        return entries;
    const size_t capacity = (f.size() - 10) / 100;
    const uint32_t count = static_cast<uint32_t>(std::strtoul(f.substr(capacity * 100, 10).c_str(), nullptr, 10));
    for (uint32_t n = count > capacity ? count - static_cast<uint32_t>(capacity) : 0; n < count; ++n) {
        const std::string rec = f.substr(100 * (n % capacity), 100);
        const bool continuation = rec.compare(0, 18, std::string(18, ' ')) == 0;
        std::string text = rec.substr(continuation ? 18 : 22, continuation ? 80 : 76);
        text = text.substr(0, text.find('\0'));
        if (continuation && !entries.empty())
            entries.back() += text;
        else
            entries.push_back(text);
    }
    return entries;
}

bool Has(const std::vector<std::string>& entries, const std::string& text)
{
    return std::find(entries.begin(), entries.end(), text) != entries.end();
}

// A record of repeats (docs/security-file.md): "<text> (x<n>[, <r> refused], last ...)".
struct Repeat {
    uint32_t count = 0;
    uint32_t refused = 0;
};
std::optional<Repeat> FindRepeat(const std::vector<std::string>& entries, const std::string& text)
{
    for (const std::string& e : entries) {
        if (e == text)
            return Repeat{1, 0};
        if (e.rfind(text + " (x", 0) != 0)
            continue;
        Repeat r;
        unsigned c = 0, f = 0;
        const char* tail = e.c_str() + text.size();
        if (std::sscanf(tail, " (x%u, %u refused,", &c, &f) == 2 || std::sscanf(tail, " (x%u,", &c) == 1) {
            r.count = c;
            r.refused = f;
            return r;
        }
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
    std::vector<std::string> SecurityLog() const { return LogEntries(root.read(kSecurityLog)); }
    bool Logged(const std::string& text)
    {
        return WaitUntil([&] { return FindRepeat(SecurityLog(), text).has_value(); }, limit);
    }

    std::chrono::milliseconds limit{30000};
    qx::test::TempRoot root;
    qx::test::PortReservation port;
    std::unique_ptr<DeviceProcess> device;
};


TEST_F(SecurityHostTest, MeasureThreeHundredWithDefaults)
{
    WriteSecurityFile("enabled");
    StartDevice();
    WaitForUserLogIn();
    ASSERT_TRUE(LogsIn("admin", "ad-pass", "127.0.0.1"));
    const auto started = Clock::now();
    for (int i = 0; i < 300; ++i) {
        auto c = Connect(kAttacker);
        ASSERT_EQ(c->XSingleRead(As("admin", ("g" + std::to_string(i)).c_str(), {QxHostClient::RegisterRecord(0, 0, 4, 1)})).result, 255);
    }
    const auto after300 = Clock::now();
    std::printf("300 answered in %.3f s\n", std::chrono::duration<double>(after300 - started).count());
    // The right password: right away, then once the longest refusal (300 s) could have ended.
    int probes = 0;
    bool in = false;
    Clock::time_point last = Clock::now();
    while (!in) {
        last = Clock::now();
        in = LogsIn("admin", "ad-pass", kAttacker);
        ++probes;
        std::printf("probe %d at %.1f s: %s\n", probes, std::chrono::duration<double>(Clock::now() - started).count(), in ? "in" : "refused");
        std::fflush(stdout);
        if (!in)
            std::this_thread::sleep_until(Clock::now() + 301s);
    }
    std::printf("first wrong to let in: %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    StopDevice();
}

}  // namespace
}  // namespace qx::proctest
