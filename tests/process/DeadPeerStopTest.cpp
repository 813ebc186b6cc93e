// A device whose TCP server holds the connections of 50 peers that have
// vanished (their network link was cut, so no FIN and no RST ever comes),
// and whose four Modbus/TCP clients keep trying to reach a host among them.
// A clean stop (SIGTERM) must not wait on any of them, and what was queued
// before it is still written; left alone, the device finds the dead
// connections by its keepalive probes and drops them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"
#include "support/VanishingPeers.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;
using qx::test::VanishingPeers;

constexpr int kPeers = 50;
constexpr uint8_t kCommSlot = 1;
constexpr uint16_t kCalibrationHoldEvent = 165;

// The device's connections from the peers (established, remote address
// 10.213.0.2) to the port, in this namespace's TCP table.
int PeerConnections(uint16_t port)
{
    std::ifstream in("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(in, line);
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", port);
    const std::string peer = "0200D50A:";  // 10.213.0.2, as the table writes it
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, loc, rem, state;
        f >> slot >> loc >> rem >> state;
        if (loc.size() > 5 && loc.compare(loc.size() - 5, 5, local) == 0 && rem.rfind(peer, 0) == 0 && state == "01")
            ++n;
    }
    return n;
}

// A request block (docs/modbus.md): every cycle, function 3 of one u16
// register of slave 1, stored in System register 8.13 (which ignores
// writes).
std::string PollBlock()
{
    std::string b{3, 0, 1, 3};
    b += Bytes32(0);   // no interval
    b += Bytes32(0);   // no status register
    b += std::string{0, 1, 3};
    b += Bytes16(99);  // register 100
    b += Bytes16(1);
    b += std::string(1, '\0');
    b += std::string{0, 8, 13, 0};
    return b;
}

class DeadPeerStopTest : public qx::test::TempRootTest {
protected:
    // A device with an orifice run whose port holds a connection of every
    // peer (each polled once), then the peers' link cut.
    void StartWithVanishedPeers()
    {
        ASSERT_NE(port.port(), 0);
        // The orifice run, and four Modbus/TCP clients that poll a host
        // among the peers every cycle.
        WriteAppTable(root, {{0, "Dir =\\"},
                             {3, "Dir = \\Comm-1"},
                             {3, "Dir =  \\Comm-2"},
                             {3, "Dir = \\Comm-3"},
                             {4, "Dir = \\AGA3-1"},
                             {3, "Dir = \\Comm-5"},
                             {3, "Dir = \\Comm-6"},
                             {3, "Dir = \\Comm-7"},
                             {3, "Dir = \\Comm-8"}});
        for (int n = 5; n <= 8; ++n) {
            const std::string dir = "/qxData/Comm-" + std::to_string(n);
            WriteCommApp(root, dir, std::string(VanishingPeers::kPeerAddress) + "/50" + std::to_string(n), 1, 11);
            root.write(dir + "/Modbus/Poll.MRB", PollBlock());
        }
        WriteTcpCommApp(root, port.port());
        // Every interface of this test's namespace: its loopback and the link.
        dev = std::make_unique<DeviceProcess>(root, "");
        host = ConnectHost(port.port());
        ASSERT_TRUE(host) << dev->Log();
        // Room on the port for every peer's connection.
        ASSERT_EQ(host->WriteRegisters(kCommSlot, 2, 39, 1, Bytes32(128)), 0);
        const std::vector<int> peers = net.Connect(port.port(), kPeers);
        ASSERT_EQ(peers.size(), static_cast<size_t>(kPeers));
        for (int fd : peers) {
            QxHostClient peer(fd, false, WriteLevelHost());
            ASSERT_EQ(peer.Poll(), 'T');
        }
        ASSERT_EQ(PeerConnections(port.port()), kPeers) << "the port keeps every peer's connection";
        ASSERT_TRUE(net.Cut());
    }

    VanishingPeers net;  // first: the namespaces the rest is made in
    qx::test::PortReservation port;
    std::unique_ptr<DeviceProcess> dev;
    std::unique_ptr<QxHostClient> host;
};

TEST_F(DeadPeerStopTest, SigtermEndsWithinFiveSecondsAndWritesWhatWasQueued)
{
    if (!net.ok())
        GTEST_SKIP() << net.reason();
    ASSERT_NO_FATAL_FAILURE(StartWithVanishedPeers());
    // A host sets and clears the run's calibration hold (an event each
    // time) before and during the stop, until the device no longer takes
    // a write: every write it acknowledged has its event in the log.
    std::atomic<bool> stopping{false};
    std::atomic<int> acknowledged{0};
    std::thread writer([&] {
        for (int i = 0; i < 150; ++i) {
            const char hold = static_cast<char>((i + 1) & 1);
            if (host->WriteRegisters(kRunSlot, 0, 3, 1, std::string(1, hold)) != 0) {
                if (stopping.load())
                    break;
                continue;
            }
            acknowledged.fetch_add(1);
            std::this_thread::sleep_for(40ms);
        }
    });
    while (acknowledged.load() < 5)
        std::this_thread::sleep_for(10ms);

    const auto stop = Clock::now();
    stopping.store(true);
    dev->Signal(SIGTERM);
    const int status = dev->Exit(120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop);
    writer.join();
    std::printf("SIGTERM to exit with %d vanished peers: %lld ms\n", kPeers, static_cast<long long>(took.count()));
    ASSERT_TRUE(ExitedWith(status, 0)) << status << "\n" << dev->Log();
    EXPECT_LT(took, qx::test::Emulated() ? 15s : 5s) << dev->Log();
    const std::vector<EventSlot> events = ReadEventSlots(root.read(std::string(kRunDir) + "/AGA3.ELR"));
    const auto logged = std::count_if(events.begin(), events.end(),
                                      [](const EventSlot& e) { return !e.empty && e.code == kCalibrationHoldEvent; });
    // (The last write may have been made and its answer lost with the stop.)
    EXPECT_GE(logged, acknowledged.load()) << "an acknowledged calibration-hold write has no event";
    EXPECT_LE(logged, acknowledged.load() + 1);
}

TEST_F(DeadPeerStopTest, KeepaliveDropsTheVanishedPeersWithinMinutes)
{
    if (!net.ok())
        GTEST_SKIP() << net.reason();
    ASSERT_NO_FATAL_FAILURE(StartWithVanishedPeers());
    // Silent for a minute, then probed without an answer: gone after about two.
    const auto cut = Clock::now();
    const auto until = cut + 240s;
    while (PeerConnections(port.port()) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(1s);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut);
    std::printf("vanished peers dropped after %lld s\n", static_cast<long long>(took.count()));
    EXPECT_EQ(PeerConnections(port.port()), 0) << "still kept after " << took.count() << " s";
    // The port serves on.
    EXPECT_EQ(host->Poll(), 'T');
    EXPECT_TRUE(ConnectHost(port.port()));
    dev->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(dev->Exit(60s), 0)) << dev->Log();
}

}  // namespace
}  // namespace qx::proctest
