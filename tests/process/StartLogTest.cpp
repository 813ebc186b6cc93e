// A normal start of the program with meter runs logs no failure: the
// start-up's lines about things that were not set up are for real
// failures only. A fresh root (every run's files made, stored together
// at the end of the table) and the same root started again (every run's
// files read).
#include <chrono>
#include <filesystem>
#include <string>

#include "DeviceProcess.h"

namespace qx::proctest {
namespace {

class StartLogTest : public qx::test::TempRootTest {};

TEST_F(StartLogTest, ANormalStartWithMeterRunsLogsNoSetUpFailure)
{
    WriteTableAfterFixedApps(root, {{10, "Dir = \\Holding"},
                                    {4, "Dir = \\AGA3-1"},
                                    {4, "Dir = \\AGA3-2"},
                                    {5, "Dir = \\AGA7-1"}});
    const auto limit = qx::test::Emulated() ? 180s : 60s;
    for (const char* start : {"fresh root", "configured root"}) {
        SCOPED_TRACE(start);
        DeviceProcess dev(root);
        ASSERT_TRUE(WaitUntil([&] { return dev.Log().find("Startup Complete.") != std::string::npos; }, limit))
            << dev.Log();
        dev.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(dev.Exit(), 0));
        const std::string log = dev.Log();
        EXPECT_EQ(log.find("NOT initialized"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to create"), std::string::npos) << log;
        EXPECT_NE(log.find("Shutdown completed"), std::string::npos) << log;
        // Every run's files stored whole, none left half-way.
        for (const char* dir : {"AGA3-1", "AGA3-2", "AGA7-1"}) {
            const std::string at = std::string("/qxData/") + dir;
            EXPECT_FALSE(root.read(at + "/Tube.CFG").empty()) << dir;
            EXPECT_FALSE(root.read(at + "/Tube.DAT").empty()) << dir;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(root.host(at), ec))
                EXPECT_FALSE(e.path().filename().string().ends_with(".qxtmp")) << e.path();
        }
    }
}

}  // namespace
}  // namespace qx::proctest
