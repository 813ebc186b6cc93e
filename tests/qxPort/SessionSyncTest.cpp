// The own protocol's session on a server port that hands over any
// connection with data (no request framing): the sync wait of a lone 'X'
// header ends when the port lets that connection go, and never reads the
// next connection's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "commApp/qxProtocol/SessionFakes.h"
#include "osal/osal.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"

namespace qx::test {
namespace {

// A session on a server port without request framing: every connection
// with data is handed over, as a protocol of its own would use it.
class SyncWaitOverTcp : public TempRootTest {
protected:
    struct Env : XSessionEnv {
        Env()
        {
            ctx.skipStationCheck = true;
            ctx.network = true;
            ctx.firstWaitMs = 10;
            ctx.receiveTimeoutMs = 2000;
            ctx.blockTimeoutMs = 1000;
            ctx.syncTimeoutMs = 3000;
            std::memcpy(ctx.access.level1Code, "1111", 4);
            std::memcpy(ctx.access.level2Code, "2222", 4);
        }
        void GetContext(XLinkContext& c) override { c = ctx; }
        bool ShouldStop() override { return stop.load(); }
        XLinkContext ctx;
        std::atomic<bool> stop{false};
    };

    void SetUp() override
    {
        PortReservation reservation;
        ASSERT_TRUE(server.Open(reservation.text().c_str()));
        reservation.release();
        server.SetReadTimeout(500);
        server.SetTakeLimit(200);
        for (uint16_t i = 0; i < 10; ++i)
            service.SetRegister(1, 2, i, F32(0.5f + i));
        session.SetSpoolDir("\\Comm-1");
        thread = std::thread([this] {
            while (!env.stop.load()) {
                if (server.SetPower(true)) {
                    session.ServeRequests();
                    server.SetPower(false);
                }
            }
        });
    }
    void TearDown() override
    {
        env.stop.store(true);
        thread.join();
        server.Close();
    }

    CServerPort server;
    Env env;
    FakeService service;
    CPortChannel channel{&server};
    CqxSession session{channel, env, service};
    std::thread thread;
};

TEST_F(SyncWaitOverTcp, TheSyncWaitEndsAtTheConnectionChangeAndLeavesTheNextRequestWhole)
{
    QxHostClient::Options o;
    o.code = "1111";
    o.station = "QX-0000001";
    o.timeoutMs = 4000;
    TcpClient lone(server.ListeningPort());
    ASSERT_TRUE(lone.send(QxHostClient(-1, false, o).Header('X')));
    OSAL_sleep(100);  // the session waits for the lone header's sync
    auto other = QxHostClient::ConnectTcp(server.ListeningPort(), o);
    ASSERT_NE(other, nullptr);
    // Its first byte is not taken by the other connection's sync wait.
    const auto a = other->XSingleRead({QxHostClient::RegisterRecord(1, 2, 0, 10)});
    ASSERT_EQ(a.result, 0) << a.error;
    ASSERT_EQ(a.records.size(), 1u);
    EXPECT_EQ(lone.recvOnce(64, 50), "");
}

}  // namespace
}  // namespace qx::test
