// A device whose System app keeps its lock: the low-priority watchdog stops
// serving, and once the alive flag stayed unset for the limit the program
// ends abnormally (a core dump on the board). The lock waits and the limit
// are shortened for the run (QX_WATCHDOG_SEAM); the lock is held by a
// network-port restart (7.43) that the network device holds back.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace {

using namespace qx::proctest;
using qx::test::QxHostClient;

class WatchdogAbortTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        setenv("QX_WATCHDOG_SEAM", "first=20,second=200,missing=3", 1);
        // The abnormal end leaves no core file on the test machine.
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
    void TearDown() override { unsetenv("QX_WATCHDOG_SEAM"); }
};

TEST_F(WatchdogAbortTest, ALockHeldForTheMissingSecondsEndsTheProgramAbnormally)
{
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteOrificeTable(root);
    WriteTcpCommApp(root, port.port());
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port(), WriteLevelHost(1000));
    ASSERT_TRUE(host) << dev.Log();

    root.write("/dev/network/hold", "1\n");
    // Not answered while the device holds the restart (and then never).
    host->WriteRegisters(0, 7, 43, 1, std::string(1, '\x01'));
    const int status = dev.Exit(qx::test::Emulated() ? 120s : 30s);
    std::filesystem::remove(root.host("/dev/network/hold"));
    ASSERT_NE(status, -1) << "the program did not end\n" << dev.Log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << "\n" << dev.Log();
    const std::string log = dev.Log();
    EXPECT_NE(log.find("Watchdog: App 0 "), std::string::npos) << log;
    EXPECT_NE(log.find("Generate Watchdog Coredump"), std::string::npos) << log;
}

}  // namespace
