// The remote I/O app (type 114) on the real program: its settings file
// "RDTU.cfg" is written by the file thread (the defaults a few seconds after
// the start, a host's write within 10 s) and read back after a restart; and
// SIGTERM ends a program with that app in a table of 13 apps within 10 s,
// exit code 0, every other app's pending configuration write on disk, while
// the app's unit accepts the link and never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "DeviceProcess.h"
#include "support/Loopback.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

constexpr uint8_t kRemoteSlot = 4;
constexpr const char* kRdtuFile = "/qxData/RDTU-1/RDTU.cfg";
// "RDTU.cfg": the 3-byte header, then the record; the unit's IP address at
// record offset 160 (docs/remote-io.md).
constexpr size_t kIpAt = 3 + 160;

std::string CText(const std::string& bytes, size_t at)
{
    if (at >= bytes.size())
        return std::string();
    return std::string(bytes.c_str() + at);
}

// Bounds of the device's own timing; the emulator runs everything slower.
std::chrono::milliseconds Bound(std::chrono::milliseconds native)
{
    return qx::test::Emulated() ? native * 6 : native;
}

// A unit that takes the link and never answers.
class SilentUnit {
public:
    SilentUnit()
        : thread_([this] {
              while (!stop_.load()) {
                  const int fd = listener_.accept(100);
                  if (fd >= 0)
                      held_.push_back(fd);
              }
              for (int fd : held_)
                  qx::test::CloseFd(fd);
          })
    {
    }
    ~SilentUnit()
    {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

private:
    qx::test::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

class RemoteIoStopTest : public qx::test::TempRootTest {
protected:
    void Stop(DeviceProcess& dev)
    {
        const auto asked = Clock::now();
        dev.Signal(SIGTERM);
        const int status = dev.Exit(Bound(60s));
        ASSERT_TRUE(ExitedWith(status, 0)) << status << "\n" << dev.Log();
        EXPECT_LT(Clock::now() - asked, Bound(10s)) << dev.Log();
    }

    qx::test::PortReservation port;
};

TEST_F(RemoteIoStopTest, RdtuCfgHoldsAHostsWriteWithinTenSecondsAndAfterARestart)
{
    ASSERT_NE(port.port(), 0);
    WriteAppTable(root, {{0, "Dir =\\"},
                         {3, "Dir = \\Comm-1"},
                         {3, "Dir =  \\Comm-2"},
                         {3, "Dir = \\Comm-3"},
                         {114, "Dir = \\RDTU-1"}});
    WriteTcpCommApp(root, port.port());
    {
        DeviceProcess dev(root);
        // Without a file the defaults are written 5 s after the start.
        ASSERT_TRUE(WaitUntil([&] { return root.read(kRdtuFile).size() == 231; }, Bound(10s))) << dev.Log();
        EXPECT_EQ(CText(root.read(kRdtuFile), kIpAt), "000.000.000.000");
        auto host = ConnectHost(port.port(), Bound(20s));
        ASSERT_TRUE(host) << dev.Log();
        ASSERT_EQ(host->WriteRegisters(kRemoteSlot, 3, 4, 1, Text65("127.0.0.9")), 0);
        const auto written = Clock::now();
        ASSERT_TRUE(WaitUntil([&] { return CText(root.read(kRdtuFile), kIpAt) == "127.0.0.9"; }, Bound(10s)))
            << dev.Log();
        EXPECT_LT(Clock::now() - written, Bound(10s));
        host.reset();
        Stop(dev);
    }
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port(), Bound(20s));
    ASSERT_TRUE(host) << dev.Log();
    EXPECT_EQ(CText(host->ReadRegisters(kRemoteSlot, 3, 4, 1).value_or(""), 0), "127.0.0.9");
    host.reset();
    Stop(dev);
    EXPECT_EQ(dev.Log().find("No \\RDTU-1\\RDTU.cfg config was readable"), std::string::npos) << dev.Log();
}

TEST_F(RemoteIoStopTest, SigtermEndsThirteenAppsWithinTenSecondsAndEveryPendingWriteIsOnDisk)
{
    ASSERT_NE(port.port(), 0);
    SilentUnit unit;
    constexpr uint8_t kFirstHold = 5, kHolds = 7, kRun = 12;
    WriteAppTable(root, {{0, "Dir =\\"},
                         {3, "Dir = \\Comm-1"},
                         {3, "Dir =  \\Comm-2"},
                         {3, "Dir = \\Comm-3"},
                         {114, "Dir = \\RDTU-1"},
                         {10, "Dir = \\Hold-1"},
                         {10, "Dir = \\Hold-2"},
                         {10, "Dir = \\Hold-3"},
                         {10, "Dir = \\Hold-4"},
                         {10, "Dir = \\Hold-5"},
                         {10, "Dir = \\Hold-6"},
                         {10, "Dir = \\Hold-7"},
                         {4, "Dir = \\AGA3-1"}});
    WriteTcpCommApp(root, port.port());
    const auto name = [](int h) { return "PENDING HOLD " + std::to_string(h); };
    {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), Bound(20s));
        ASSERT_TRUE(host) << dev.Log();
        // The remote app's link to the silent unit.
        ASSERT_EQ(host->WriteRegisters(kRemoteSlot, 3, 4, 1, Text65("127.0.0.1")), 0);
        ASSERT_EQ(host->WriteRegisters(kRemoteSlot, 3, 3, 1, Text65(std::to_string(unit.port()))), 0);
        // Settings every other app saves later: the Holding Registers apps
        // a minute later, the run and the System app on their own delays.
        for (int h = 0; h < kHolds; ++h)
            ASSERT_EQ(host->WriteRegisters(kFirstHold + h, 100, 0, 1, Text65(name(h))), 0) << h;
        ASSERT_EQ(host->WriteRegisters(kRun, 7, 8, 1, BytesF32(1.25f)), 0);
        ASSERT_EQ(host->WriteRegisters(0, 0, 5, 1, Text65("STOP TEST SYSTEM")), 0);
        host.reset();
        Stop(dev);
    }
    for (int h = 0; h < kHolds; ++h)
        EXPECT_NE(root.read("/qxData/Hold-" + std::to_string(h + 1) + "/Hold00.hr").find(name(h)), std::string::npos)
            << "the pending write of Hold-" << h + 1 << " was lost";
    EXPECT_NE(root.read("/qxData/System.cfg").find("STOP TEST SYSTEM"), std::string::npos);
    EXPECT_EQ(CText(root.read(kRdtuFile), kIpAt), "127.0.0.1");

    // The run's bore was on disk too: the next start reads it.
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port(), Bound(20s));
    ASSERT_TRUE(host) << dev.Log();
    EXPECT_EQ(host->ReadRegisters(kRun, 7, 8, 1).value_or(""), BytesF32(1.25f));
    host.reset();
    Stop(dev);
}

}  // namespace
}  // namespace qx::proctest
