// Many hosts on the own protocol's TCP port at once: a host that sends only
// part of a request, or a lone 'X' header, never holds up another host's
// request, and is closed once its partial request is older than the port
// time-out.
#include "QxDeviceFixture.h"
#include "support/Loopback.h"

namespace qx::test {
namespace {

class ManyHostsDeviceTest : public QxDeviceTest {};

TEST_F(ManyHostsDeviceTest, ATricklingHostDoesNotHoldUpAnotherHostsAnswer)
{
    // Two hosts that send the start of a request and then wait: the port
    // keeps their bytes and serves whoever has a whole request.
    QxHostClient::Options o;
    o.code = kReadCode;
    const std::string header = QxHostClient(-1, false, o).Header('X');
    TcpClient slow(TcpPort()), lone(TcpPort());
    ASSERT_TRUE(slow.send(header.substr(0, 6)));
    ASSERT_TRUE(lone.send(header));  // a lone 'X' header, no sync behind it
    OSAL_sleep(50);
    auto good = Connect(kReadCode);
    ASSERT_NE(good, nullptr);
    for (int i = 0; i < 3; ++i) {
        const auto a = good->XSingleRead({QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10)});
        ASSERT_EQ(a.result, 0) << a.error;
        ASSERT_EQ(a.records.size(), 1u);
        EXPECT_EQ(a.records[0].substr(14), Expected10());
    }
    EXPECT_EQ(lone.recvOnce(64, 50), "");
    // Older than the port time-out (1000 ms) without a whole request: both
    // are closed.
    EXPECT_TRUE(slow.waitClosed(4000));
    EXPECT_TRUE(lone.waitClosed(4000));
}

// What the server port waits for before it hands a connection over.
TEST(XRequestFraming, AHeaderAndForXTheSyncTheControlBlockAndItsDataBlocks)
{
    QxHostClient::Options o;
    o.code = kReadCode;
    const QxHostClient h(-1, false, o);
    const std::string x = h.Header('X');
    const std::string sync = QxHostClient::Sync();
    std::string read(21, '\0');
    read[2] = 1;  // XSingle read, one data block
    std::string ack(21, '\0');
    ack[0] = 3;
    ack[1] = 1;  // record acknowledgement
    const std::string data = QxHostClient::Block(QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10));
    const std::string exchange = x + sync + QxHostClient::Block(read) + data;
    struct Case {
        std::string bytes;
        int32_t extent;
    } cases[] = {
        {"zz" + h.Header('R'), -2},
        {h.Header('R'), 15},
        {h.Header('R').substr(0, 14), 0},
        {h.Header('T'), 14},
        {x, 0},
        {x + sync, 0},
        {exchange, static_cast<int32_t>(exchange.size())},
        {exchange.substr(0, exchange.size() - 1), 0},
        {exchange + h.Header('R'), static_cast<int32_t>(exchange.size())},
        {x + x + sync + QxHostClient::Block(ack), static_cast<int32_t>(30 + sync.size() + 27)},
        {x + QxHostClient::Block(ack), static_cast<int32_t>(15 + 27)},
        // the data of a write under way, whose first block would read as a
        // control block asking for five more: it is handed over at once
        {x + QxHostClient::Block(std::string("\0\0\5", 3)), static_cast<int32_t>(15 + 9)},
        {x + std::string(70, 'g'), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XRequestExtent(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                 static_cast<uint32_t>(c.bytes.size())),
                  c.extent)
            << c.bytes.size() << " bytes";
}

}  // namespace
}  // namespace qx::test
