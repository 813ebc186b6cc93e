// A host ends the program through the System app: shutdown (7.4), restart
// (7.5) and the restart texts of 0.0. Each ends through the orderly
// shutdown, so a change a host made just before is in its file.
#include <gtest/gtest.h>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace {

using namespace qx::proctest;
using qx::test::QxHostClient;

constexpr uint8_t kHoldSlot = 4;
constexpr const char* kHoldFile = "/qxData/Hold-1/Hold00.hr";

// \appTable.cfg (docs/app-table.md): the four fixed apps and a Holding
// Registers app (type 10) in slot 4.
void WriteHoldingTable(const qx::test::TempRoot& root)
{
    WriteAppTable(root, {{0, "Dir =\\"},
                         {3, "Dir = \\Comm-1"},
                         {3, "Dir = \\Comm-2"},
                         {3, "Dir = \\Comm-3"},
                         {10, "Dir = \\Hold-1"}});
}


struct EndCase {
    const char* name;
    uint8_t array;    // System app register that ends the program
    uint16_t index;
    std::string value;
    bool reboot;      // the main loop reboots after the shutdown
    bool cold;        // the clean-reboot and cold-boot marks
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class SysEndTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SysEndTest, EndsThroughTheOrderlyShutdown)
{
    const EndCase& c = GetParam();
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteHoldingTable(root);
    WriteTcpCommApp(root, port.port());
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port());
    ASSERT_TRUE(host) << dev.Log();

    // A restart text the System app does not know does nothing.
    EXPECT_NE(host->WriteRegisters(0, 0, 0, 1, Text65("tepid")), 0);
    // A change the Holding Registers app saves only 60 s later.
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 100, 0, 1, Text65("END TEST NAME")), 0);
    host->WriteRegisters(0, c.array, c.index, 1, c.value);
    host.reset();

    const int status = dev.Exit(qx::test::Emulated() ? 120s : 30s);
    ASSERT_TRUE(ExitedWith(status, 0)) << status << "\n" << dev.Log();
    const std::string log = dev.Log();
    EXPECT_NE(log.find("Starting shutdown! Please wait for a while..."), std::string::npos) << log;
    EXPECT_NE(root.read(kHoldFile).find("END TEST NAME"), std::string::npos) << "the pending write was lost";
    const bool rebooted = root.read("/dev/system/reboot.log").find("reboot requested") != std::string::npos;
    EXPECT_EQ(rebooted, c.reboot);
    EXPECT_EQ(log.find("Reboot requested ") != std::string::npos, c.reboot) << log;
    EXPECT_EQ(root.read("/dev/system/cleanreboot.log").find("clean reboot flag") != std::string::npos, c.cold);
    EXPECT_EQ(root.read("/dev/board/board.log").find("cold boot status 1") != std::string::npos, c.cold);
    // The process ended itself through the main loop, not by a platform kill.
    EXPECT_EQ(root.read("/dev/process/terminate.log").find("terminate pid"), std::string::npos);

    // The next start finds the flags cleared and its previous start complete.
    DeviceProcess next(root);
    auto again = ConnectHost(port.port());
    ASSERT_TRUE(again) << next.Log();
    again.reset();
    next.Signal(SIGTERM);
    ASSERT_TRUE(ExitedWith(next.Exit(), 0));
    const std::string log2 = next.Log();
    EXPECT_NE(log2.find("SYSRESET(0)"), std::string::npos) << log2;
    EXPECT_NE(log2.find("Set BOOTFLAG("), std::string::npos) << log2;
    EXPECT_EQ(log2.find("The Previous Bootup did not complete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SysEndTest,
    ::testing::Values(EndCase{"Shutdown", 7, 4, std::string(1, '\x01'), false, false},
                      EndCase{"Restart", 7, 5, std::string(1, '\x01'), true, false},
                      EndCase{"Warm", 0, 0, Text65("warm"), true, false},
                      EndCase{"Cold", 0, 0, Text65("Cold"), true, true}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

}  // namespace
