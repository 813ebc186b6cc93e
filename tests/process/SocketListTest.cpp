// A host polling the program on one connection while others flood its TCP
// ports, on both protocols at once (the own protocol on communication app
// 1, Modbus/TCP on app 4), as on a SCADA network: 500 connections that
// arrive and stay idle (from many loopback addresses, or from the host's
// own), or 50 clients that connect and close again and again beside 5 that
// trickle bytes, all from the host's address. The host never loses its
// connection and its answers come at once; what the device refused or
// closed is counted in the port statistics (docs/comm-apps.md) and reported
// in System.log (docs/ports.md). A burst of connects while the program is
// held waits in the listen queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <mutex>
#include <thread>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace qx::proctest {
namespace {

using qx::test::PortReservation;
using qx::test::QxHostClient;
using qx::test::TcpClient;

constexpr uint8_t kQxSlot = 1;  // own protocol over TCP
constexpr uint8_t kMbSlot = 4;  // Modbus/TCP server

QxHostClient::Options Host()
{
    QxHostClient::Options o;
    o.station = "QUORRALIX ";
    o.code = "9517";
    o.timeoutMs = qx::test::Emulated() ? 10000 : 3000;
    return o;
}

// The port's connections refused and closed for room (registers 2.37 and 2.36).
struct Shed {
    uint32_t refused = 0;
    uint32_t closed = 0;
};

uint32_t Le32(const std::string& b, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

// FC3 of the two registers Poll.MRM maps: 2.37 and 2.36 of the Modbus app.
std::string MbRequest(uint16_t tid)
{
    const uint8_t r[12] = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
    return std::string(reinterpret_cast<const char*>(r), sizeof r);
}
constexpr size_t kMbAnswer = 6 + 3 + 4;

// Exactly n bytes within timeoutMs.
bool RecvAll(int fd, std::string* out, size_t n, int timeoutMs)
{
    out->clear();
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[512];
    while (out->size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
        if (r <= 0)
            return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool SendAll(int fd, const std::string& b)
{
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// One request of the protocol on fd; the port's counters it answered.
std::optional<Shed> Ask(int fd, bool modbus, uint16_t tid)
{
    if (modbus) {
        std::string a;
        if (!SendAll(fd, MbRequest(tid)) || !RecvAll(fd, &a, kMbAnswer, Host().timeoutMs))
            return std::nullopt;
        if (a.substr(0, 2) != MbRequest(tid).substr(0, 2) || static_cast<uint8_t>(a[7]) != 3 || a[8] != 4)
            return std::nullopt;
        auto word = [&](size_t at) {
            return static_cast<uint32_t>(static_cast<uint8_t>(a[at]) << 8 | static_cast<uint8_t>(a[at + 1]));
        };
        return Shed{word(9), word(11)};
    }
    QxHostClient c(fd, false, Host());
    const auto v = c.ReadRegisters(kQxSlot, 2, 36, 2);  // 2.36 closed, 2.37 refused
    if (!v || v->size() != 8)
        return std::nullopt;
    return Shed{Le32(*v, 4), Le32(*v, 0)};
}

// True when the peer has closed fd (end of stream or reset).
bool ClosedByPeer(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A host that asks one request every periodMs on one connection from
// 127.0.0.1, connecting again only when the device closed it.
struct Poller {
    uint16_t port = 0;
    bool modbus = false;
    int periodMs = 100;
    int answers = 0;
    int failures = 0;
    int closes = 0;
    std::mutex lastLock;
    Shed last;
    std::vector<int> waitsMs;
    std::thread thread;

    // The counters of the last answer (the poller's thread writes them).
    Shed Last()
    {
        std::lock_guard<std::mutex> g(lastLock);
        return last;
    }

    void Start(std::atomic<bool>& stop)
    {
        thread = std::thread([this, &stop] {
            auto c = std::make_unique<TcpClient>(port);
            uint16_t tid = 0;
            while (!stop.load()) {
                const auto t0 = Clock::now();
                const auto shed = Ask(c->fd(), modbus, ++tid);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
                if (shed) {
                    ++answers;
                    {
                        std::lock_guard<std::mutex> g(lastLock);
                        last = *shed;
                    }
                    waitsMs.push_back(static_cast<int>(ms));
                } else {
                    ++failures;
                    if (ClosedByPeer(c->fd()))
                        ++closes;
                    c = std::make_unique<TcpClient>(port);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
            }
        });
    }
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }
    int Worst() const { return waitsMs.empty() ? 0 : *std::max_element(waitsMs.begin(), waitsMs.end()); }
    int Percentile99() const
    {
        if (waitsMs.empty())
            return 0;
        std::vector<int> w = waitsMs;
        std::sort(w.begin(), w.end());
        return w[std::min(w.size() - 1, w.size() * 99 / 100)];
    }
};

// Connections that arrive in bursts (burst at once, one burst every
// gapMs) and stay idle; the ones the device closes are counted.
struct IdleFlood {
    uint16_t port = 0;
    bool manyAddresses = false;
    int count = 500;
    int burst = 50;
    int gapMs = 1000;
    std::vector<int> open;
    int connected = 0;
    int closedByDevice = 0;
    std::thread thread;

    void Check()
    {
        for (size_t i = 0; i < open.size();) {
            if (ClosedByPeer(open[i])) {
                ++closedByDevice;
                ::close(open[i]);
                open.erase(open.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
    }
    void Start()
    {
        thread = std::thread([this] {
            for (int i = 0; i < count; ++i) {
                char from[20] = "127.0.0.1";
                if (manyAddresses)
                    std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 250);
                TcpClient c(port, from);
                if (c.ok()) {
                    ++connected;
                    open.push_back(::dup(c.fd()));
                }
                if ((i + 1) % burst == 0) {
                    Check();
                    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                }
            }
        });
    }
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }
    ~IdleFlood()
    {
        Join();
        for (int fd : open)
            ::close(fd);
    }
};

// Clients that connect, now and then ask a request, and close or reset,
// again and again.
void Churn(uint16_t port, bool modbus, unsigned seed, std::atomic<bool>& stop)
{
    std::mt19937 rng(seed);
    uint16_t tid = 0;
    while (!stop.load()) {
        TcpClient c(port);
        if (c.ok()) {
            switch (rng() % 4) {
            case 0:
                c.close();
                break;
            case 1:
                Ask(c.fd(), modbus, ++tid);
                c.close();
                break;
            case 2:  // one request, then silent for up to a second
                Ask(c.fd(), modbus, ++tid);
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
                c.close();
                break;
            default:
                c.reset();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3));
    }
}

// A client that sends the start of a request one byte every 300 ms,
// connecting again when the device drops it.
void Trickle(uint16_t port, bool modbus, std::atomic<bool>& stop)
{
    const std::string bytes = modbus ? MbRequest(1) : QxHostClient(-1, false, Host()).Header('X');
    while (!stop.load()) {
        TcpClient c(port);
        for (size_t i = 0; c.ok() && !stop.load() && !ClosedByPeer(c.fd()); i = (i + 1) % bytes.size()) {
            if (!c.send(bytes.substr(i, 1)))
                break;
            for (int k = 0; k < 6 && !stop.load(); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// The texts of System.log's records (docs/log-files.md), oldest first.
std::vector<std::string> SystemLogTexts(const qx::test::TempRoot& root)
{
    const std::string f = root.read("/qxData/System.log");
    std::vector<std::string> texts;
    if (f.size() != 10010)
        return texts;
    const unsigned long n = std::strtoul(f.substr(10000).c_str(), nullptr, 10);
    for (unsigned long k = n > 100 ? n - 100 : 0; k < n; ++k) {
        std::string t = f.substr(100 * (k % 100) + 18, 80);
        t.erase(t.find_last_not_of(' ') + 1);
        texts.push_back(t);
    }
    return texts;
}

class SocketListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(qxPort.port(), 0);
        ASSERT_NE(mbPort.port(), 0);
        WriteAppTable(root, {{0, "Dir =\\"},
                             {3, "Dir = \\Comm-1"},
                             {3, "Dir = \\Comm-2"},
                             {3, "Dir = \\Comm-3"},
                             {3, "Dir = \\Comm-4"}});
        WriteServerCommApp(root, "/qxData/Comm-1", qxPort.port(), 10);
        WriteServerCommApp(root, "/qxData/Comm-4", mbPort.port(), 12);
        // docs/modbus.md: kind 3, version 1, one reference per value, unsigned
        // 16-bit values from address 0, 2 of them, kept in memory.
        std::string map = {3, 1, 0, 0, 0, 0, 0, 2, 0, 1};
        map += std::string{kMbSlot, 2, 37, 0, kMbSlot, 2, 36, 0};
        root.write("/qxData/Comm-4/Modbus/Poll.MRM", map);
        device = std::make_unique<DeviceProcess>(root);
        ASSERT_TRUE(device->ok());
        const auto limit = qx::test::Emulated() ? 120s : 30s;
        ASSERT_TRUE(WaitUntil(
            [&] {
                TcpClient q(qxPort.port()), m(mbPort.port());
                return q.ok() && m.ok() && Ask(q.fd(), false, 1) && Ask(m.fd(), true, 1);
            },
            limit))
            << device->Log();
    }
    void TearDown() override
    {
        if (device) {
            device->Signal(SIGTERM);
            EXPECT_TRUE(ExitedWith(device->Exit(), 0)) << device->Log();
        }
    }
    uint16_t PortOf(bool modbus) const { return modbus ? mbPort.port() : qxPort.port(); }

    // Checks a poller's run: never closed, every request answered, the
    // answers at once.
    static void ExpectServed(const Poller& p, int minAnswers)
    {
        SCOPED_TRACE(p.modbus ? "Modbus/TCP" : "own protocol");
        std::cout << (p.modbus ? "Modbus/TCP" : "own protocol") << ": " << p.answers << " answers, worst "
                  << p.Worst() << " ms, 99th percentile " << p.Percentile99() << " ms, "
                  << std::count_if(p.waitsMs.begin(), p.waitsMs.end(), [](int w) { return w > 50; })
                  << " above 50 ms" << std::endl;
        EXPECT_EQ(p.closes, 0) << "the device closed the polling host's connection";
        EXPECT_EQ(p.failures, 0);
        EXPECT_GE(p.answers, minAnswers);
        // Below what any wait on another connection costs (the 1000 ms port
        // time-out of a trickling host, a resent SYN after 1 s), loose
        // enough for a loaded machine and for the armhf emulator, where the
        // program runs many times slower.
        const bool emulated = qx::test::Emulated();
        EXPECT_LE(p.Worst(), emulated ? 900 : 250);
        EXPECT_LE(p.Percentile99(), emulated ? 100 : 50);
    }

    // The lines of System.log that report port's socket list.
    std::vector<std::string> ShedLines(uint16_t port) const
    {
        std::vector<std::string> lines;
        const std::string head = "TCP " + std::to_string(port) + " socket list full: ";
        for (const auto& t : SystemLogTexts(root))
            if (t.rfind(head, 0) == 0)
                lines.push_back(t);
        return lines;
    }

    void IdleFloodRun(bool manyAddresses)
    {
        std::atomic<bool> stop{false};
        Poller pollers[2];
        IdleFlood floods[2];
        for (int m = 0; m < 2; ++m) {
            pollers[m].port = PortOf(m == 1);
            pollers[m].modbus = m == 1;
            pollers[m].periodMs = 100;
            pollers[m].Start(stop);
            floods[m].port = PortOf(m == 1);
            floods[m].manyAddresses = manyAddresses;
        }
        std::this_thread::sleep_for(300ms);
        for (auto& f : floods)
            f.Start();
        for (auto& f : floods)
            f.Join();
        // Short-term connections end 500 ms after they came: then every
        // connection the device closed is one it counted.
        for (int m = 0; m < 2; ++m) {
            SCOPED_TRACE(m == 1 ? "Modbus/TCP" : "own protocol");
            EXPECT_EQ(floods[m].connected, floods[m].count);
            EXPECT_TRUE(WaitUntil(
                [&] {
                    floods[m].Check();
                    const Shed s = pollers[m].Last();
                    return static_cast<int>(s.refused + s.closed) == floods[m].closedByDevice;
                },
                10s))
                << "closed " << floods[m].closedByDevice << ", counted " << pollers[m].Last().refused << " refused and "
                << pollers[m].Last().closed << " closed";
            std::cout << (m == 1 ? "Modbus/TCP" : "own protocol") << ": " << pollers[m].Last().refused
                      << " refused, " << pollers[m].Last().closed << " closed" << std::endl;
            // From one address the list is full of connections younger than
            // the port time-out (1000 ms): newcomers are refused until the
            // oldest have been idle that long, then take their places. From
            // many, each address's first connection beyond the limit is kept
            // for 500 ms (short term), its second one replaces its first.
            if (!manyAddresses) {
                EXPECT_GT(pollers[m].Last().refused, 0u);
            }
            EXPECT_GT(pollers[m].Last().closed, 0u);
            // The list keeps the poller and the limit's other connections.
            EXPECT_GE(floods[m].closedByDevice, floods[m].count - 31);
        }
        stop.store(true);
        for (auto& p : pollers)
            p.Join();
        for (const auto& p : pollers)
            ExpectServed(p, 50);
        for (int m = 0; m < 2; ++m) {
            SCOPED_TRACE(m == 1 ? "Modbus/TCP" : "own protocol");
            // Reported once: the next line is due a minute after the first.
            EXPECT_TRUE(WaitUntil([&] { return !ShedLines(PortOf(m == 1)).empty(); }, 10s));
            const auto lines = ShedLines(PortOf(m == 1));
            ASSERT_EQ(lines.size(), 1u);
            unsigned refused = 0, closed = 0;
            char last[32] = {};
            const std::string head = "TCP " + std::to_string(PortOf(m == 1)) + " socket list full: ";
            ASSERT_EQ(std::sscanf(lines[0].c_str() + head.size(), "%u refused, %u closed (last %31[0-9.])", &refused,
                                  &closed, last),
                      3)
                << lines[0];
            EXPECT_GE(refused + closed, 1u);
            EXPECT_EQ(std::string(last).rfind("127.0.0.", 0), 0u) << lines[0];
        }
        EXPECT_EQ(device->Log().find("Add short term socket"), std::string::npos);
    }

    qx::test::TempRoot root;
    PortReservation qxPort, mbPort;
    std::unique_ptr<DeviceProcess> device;
};

TEST_F(SocketListTest, APollingHostKeepsItsConnectionWhile500IdleConnectionsArriveFromManyAddresses)
{
    IdleFloodRun(true);
}

TEST_F(SocketListTest, APollingHostKeepsItsConnectionWhile500IdleConnectionsArriveFromItsAddress)
{
    IdleFloodRun(false);
}

TEST_F(SocketListTest, APollingHostKeepsItsConnectionWhile50ChurnAnd5TrickleFromItsAddress)
{
    std::atomic<bool> stop{false};
    Poller pollers[2];
    for (int m = 0; m < 2; ++m) {
        pollers[m].port = PortOf(m == 1);
        pollers[m].modbus = m == 1;
        pollers[m].periodMs = 10;
        pollers[m].Start(stop);
    }
    std::this_thread::sleep_for(300ms);
    std::vector<std::thread> others;
    for (int m = 0; m < 2; ++m) {
        for (unsigned i = 0; i < 50; ++i)
            others.emplace_back([&, m, i] { Churn(PortOf(m == 1), m == 1, 100 * m + i, stop); });
        for (int i = 0; i < 5; ++i)
            others.emplace_back([&, m] { Trickle(PortOf(m == 1), m == 1, stop); });
    }
    std::this_thread::sleep_for(20s);
    stop.store(true);
    for (auto& t : others)
        t.join();
    for (auto& p : pollers)
        p.Join();
    for (const auto& p : pollers)
        ExpectServed(p, 200);
    EXPECT_EQ(device->Log().find("Add short term socket"), std::string::npos);
}

// Connects that complete (the kernel's handshake) within ms.
int ConnectsCompleting(uint16_t port, int n, int ms)
{
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
    }
    int done = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<bool> counted(fds.size(), false);
    while (done < n && Clock::now() < until) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (counted[i])
                continue;
            pollfd p{fds[i], POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (::poll(&p, 1, 0) > 0 && ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                counted[i] = true;
                ++done;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    for (int fd : fds)
        ::close(fd);
    return done;
}

TEST_F(SocketListTest, ABurstOfConnectsWaitsInTheListenQueueWhileTheProgramIsHeld)
{
    // The queue is the system's longest; on this machine:
    int somaxconn = 128;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    const int burst = std::min(300, somaxconn);
    device->Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return device->AllThreadsStopped(); }, 30s));
    // Nobody accepts now: every connect of the burst is completed by the
    // kernel into the listen queue, none waits for a resent SYN.
    for (bool modbus : {false, true}) {
        SCOPED_TRACE(modbus ? "Modbus/TCP" : "own protocol");
        EXPECT_EQ(ConnectsCompleting(PortOf(modbus), burst, 900), burst);
    }
    device->Signal(SIGCONT);
    // The program takes the burst (refusing what does not fit) and serves on.
    for (bool modbus : {false, true}) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                TcpClient c(PortOf(modbus));
                return c.ok() && Ask(c.fd(), modbus, 7).has_value();
            },
            qx::test::Emulated() ? 120s : 20s));
    }
}

}  // namespace
}  // namespace qx::proctest
