// Two device processes on one machine, side by side on two roots with the
// same TCP port: the second cannot listen on it (its bind fails with the
// message of the debug log), so a host always reaches the first one.
#include <signal.h>

#include <memory>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

QxHostClient::Options Host()
{
    QxHostClient::Options o;
    o.station = "QUORRALIX ";
    o.code = "9517";
    o.timeoutMs = 500;
    return o;
}

bool Answers(uint16_t port)
{
    auto c = QxHostClient::ConnectTcp(port, Host());
    return c && c->ok() && c->Poll() == 'T';
}

class PortShareTest : public ::testing::Test {
protected:
    qx::test::TempRoot first, second;
};

TEST_F(PortShareTest, ASecondProcessOnTheSamePortFailsItsBindAndHostsReachTheFirst)
{
    const auto limit = qx::test::Emulated() ? 120s : 20s;
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    for (auto* root : {&first, &second}) {
        WriteOrificeTable(*root);
        WriteTcpCommApp(*root, port.port());
    }
    DeviceProcess a(first);
    ASSERT_TRUE(WaitUntil([&] { return Answers(port.port()); }, limit)) << a.Log();
    DeviceProcess b(second);
    const std::string message = "Failed to bind to address port " + std::to_string(port.port());
    ASSERT_TRUE(WaitUntil([&] { return b.Log().find(message) != std::string::npos; }, limit)) << b.Log();
    // With the first one held, nobody answers: no connection reaches the
    // second process.
    a.Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return a.AllThreadsStopped(); }, limit));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(Answers(port.port())) << "connection " << i;
    a.Signal(SIGCONT);
    EXPECT_TRUE(WaitUntil([&] { return Answers(port.port()); }, limit));
    EXPECT_EQ(b.Log().find(message), b.Log().rfind(message)) << "reported once";
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(a.Exit(), 0)) << a.Log();
    EXPECT_TRUE(ExitedWith(b.Exit(), 0)) << b.Log();
}

}  // namespace
}  // namespace qx::proctest
