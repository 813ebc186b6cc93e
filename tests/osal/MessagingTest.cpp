// Platform messaging on real loopback sockets: contexts, a router with
// client identities against a requester, receive time-outs, short and long
// messages, the wait set, the loopback-only rule and the port offset knob.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "osal/Messaging.h"
#include "osal/osal_root.h"
#include "support/Loopback.h"
#include "support/MessagingPorts.h"
#include "support/TempRoot.h"

using namespace OSAL_messaging;

namespace {

// Drives routers and requesters over real loopback TCP inside one process. The fixture picks a
// port offset and creates a named shared context, and each test then opens its sockets on base
// ports 40000 and 40001 in that context. A message goes from a requester to a router, which
// receives it with the sender's identity and may answer by that identity. The last test needs no
// sockets and checks only how the offset file changes port numbers.
constexpr const char* kContext = "MESSAGING_TEST_CONTEXT";

class MessagingTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        // Both base ports used below are named here, so one offset has to suit them together. A 0
        // stops the test before any socket is opened.
        offset = qx::test::PickMessagingOffset({40000, 40001});
        ASSERT_NE(offset, 0);
        ASSERT_TRUE(OSAL_MessageApi::CreateSharedContext(kContext, 1));
    }
    // The result is ignored because a test may already have deleted the context, in which case
    // this returns false.
    void TearDown() override { OSAL_MessageApi::DeleteSharedContext(kContext); }

    // The order matters: needSize comes before data, as the content may have to grow, for example
    // when 12 bytes go into one made with 8. The received size is set last and tells how many
    // bytes count as the message.
    static void Fill(OSAL_SimpleMessageContent& c, const std::string& bytes)
    {
        c.needSize(bytes.size());
        std::memcpy(c.data(), bytes.data(), bytes.size());
        c.setReceivedSize(bytes.size());
    }
    // Takes the length from the received size, so zero bytes inside a message are kept.
    static std::string Bytes(const OSAL_SimpleMessageContent& c)
    {
        return std::string(reinterpret_cast<const char*>(c.data()), c.receivedSize());
    }

    int offset = 0;
};

TEST_F(MessagingTest, RepeatedContextCreationIsHarmlessAndDeleteEndsIt)
{
    EXPECT_TRUE(OSAL_MessageApi::CreateSharedContext(kContext, 1));
    EXPECT_TRUE(OSAL_MessageApi::HasSharedContext(kContext));
    EXPECT_EQ(OSAL_MessageApi::CreateRouterWith(OSAL_loopbackEndpoint(40000).c_str(), "NO_SUCH_CONTEXT"), nullptr);
    // Creation is not counted: the context was created twice by now, in SetUp and above, yet one
    // delete removes it and the next finds nothing.
    EXPECT_TRUE(OSAL_MessageApi::DeleteSharedContext(kContext));
    EXPECT_FALSE(OSAL_MessageApi::HasSharedContext(kContext));
    EXPECT_FALSE(OSAL_MessageApi::DeleteSharedContext(kContext));
}

TEST_F(MessagingTest, RouterAnswersTheRequesterByItsIdentity)
{
    const std::string ep = OSAL_loopbackEndpoint(40000);
    OSAL_Router* router = OSAL_MessageApi::CreateRouterWith(ep.c_str(), kContext);
    ASSERT_NE(router, nullptr);
    router->setReceiveTimeout(2000);
    OSAL_Requester* req = OSAL_MessageApi::CreateRequesterWith(ep.c_str(), kContext);
    ASSERT_NE(req, nullptr);
    req->setReceiveTimeout(2000);

    // The requester waits for its answer; the router serves it from a thread.
    std::string seen;
    // The request call blocks until its answer arrives, so the router has to be served from
    // another thread. Receive fills in the client identity and sendTo uses it to find the way
    // back.
    std::thread server([&] {
        OSAL_Client client;
        OSAL_SimpleMessageContent in(16);
        // The wait is bounded, so the join below returns even if no message comes. In that case
        // seen stays empty and the request runs into its own time-out.
        if (!OSAL_ipc::waitReadable(router, 3000) || router->receive(client, in) <= 0)
            return;
        seen = Bytes(in);
        OSAL_SimpleMessageContent out(8);
        Fill(out, "answer:" + seen);
        router->sendTo(client, out);
    });
    OSAL_SimpleMessageContent out(8), reply(64);
    Fill(out, "hello");
    const int n = req->request(out, reply);
    // The join must come before seen is read and before the router is deleted, since the thread
    // uses both.
    server.join();
    EXPECT_EQ(seen, "hello");
    // The return value is the length of the answer: 7 bytes of prefix and 5 of text.
    EXPECT_EQ(n, 12);
    EXPECT_EQ(Bytes(reply), "answer:hello");
    delete req;
    delete router;
}

TEST_F(MessagingTest, ReceiveBoundsTheContentAndTimesOut)
{
    const std::string ep = OSAL_loopbackEndpoint(40000);
    OSAL_Router* router = OSAL_MessageApi::CreateRouterWith(ep.c_str(), kContext);
    ASSERT_NE(router, nullptr);
    router->setReceiveTimeout(100);
    OSAL_Requester* req = OSAL_MessageApi::CreateRequesterWith(ep.c_str(), kContext);
    ASSERT_NE(req, nullptr);
    req->setReceiveTimeout(100);

    OSAL_Client client;
    OSAL_SimpleMessageContent in(8);
    EXPECT_EQ(router->receive(client, in), 0) << "nothing sent: a time-out";

    struct Case {
        std::string sent;
        size_t stored;
    } cases[] = {{"abc", 3}, {"0123456789", 8}};
    for (const Case& c : cases) {
        // A non-zero pattern goes in first, so the zeros checked below must have been written by
        // the receive. After "abc" these are bytes 3 to 7.
        std::memset(in.data(), 0x55, in.capacity());
        OSAL_SimpleMessageContent out(8), reply(8);
        Fill(out, c.sent);
        // The second pass also shows that a requester can send again after a request that got no
        // answer.
        req->request(out, reply);  // no answer comes: it times out
        ASSERT_TRUE(OSAL_ipc::waitReadable(router, 2000));
        EXPECT_EQ(router->receive(client, in), static_cast<int>(c.stored)) << c.sent;
        EXPECT_EQ(Bytes(in), c.sent.substr(0, c.stored));
        for (size_t i = c.stored; i < in.capacity(); ++i)
            EXPECT_EQ(in.data()[i], 0) << "missing bytes are 0";
    }
    delete req;
    delete router;
}

TEST_F(MessagingTest, ABusyPortAndAnyOtherAddressAreRefused)
{
    // The listener holds a port of its own, so a router moved onto it cannot bind. With port
    // 45123, for instance, the knob becomes 5123 and 40000 turns into 45123.
    qx::test::TcpListener other;
    ASSERT_TRUE(other.ok());
    // The knob moves the port onto the listener's.
    std::ofstream(OSAL_devPath("messaging/port_offset")) << (other.port() - 40000) << "\n";
    EXPECT_EQ(OSAL_MessageApi::CreateRouterWith(OSAL_loopbackEndpoint(40000).c_str(), kContext), nullptr);
    // All interfaces, a wildcard, another transport and an empty text each give a null router.
    for (const char* ep : {"tcp://0.0.0.0:45000", "tcp://*:45000", "ipc:///tmp/x", ""})
        EXPECT_EQ(OSAL_MessageApi::CreateRouterWith(ep, kContext), nullptr) << ep;
    EXPECT_EQ(OSAL_MessageApi::CreateRequesterWith("tcp://10.0.0.1:45000", kContext), nullptr);
}

TEST_F(MessagingTest, WaitSetNamesTheReadableSocket)
{
    OSAL_Router* a = OSAL_MessageApi::CreateRouterWith(OSAL_loopbackEndpoint(40000).c_str(), kContext);
    OSAL_Router* b = OSAL_MessageApi::CreateRouterWith(OSAL_loopbackEndpoint(40001).c_str(), kContext);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    OSAL_ipc set;
    set.add(a);
    set.add(b);
    // The set answers with the index in order of adding, so a is 0 and b is 1; -1 means that
    // nothing became readable in time.
    EXPECT_EQ(set.wait(50), -1);
    OSAL_Requester* req = OSAL_MessageApi::CreateRequesterWith(OSAL_loopbackEndpoint(40001).c_str(), kContext);
    req->setReceiveTimeout(50);
    OSAL_SimpleMessageContent out(8), reply(8);
    Fill(out, "x");
    // Nobody answers, so this returns after 50 ms and leaves the message unread at b.
    req->request(out, reply);
    EXPECT_EQ(set.wait(2000), 1);
    a->close();
    // The closed socket takes precedence: b still holds its unread message, yet the wait reports
    // -2. An empty set gives the same value.
    EXPECT_EQ(set.wait(0), -2) << "a closed socket in the set";
    OSAL_ipc empty;
    EXPECT_EQ(empty.wait(0), -2);
    delete req;
    delete a;
    delete b;
}

TEST(MessagingPortTest, OffsetKnobMovesPortsWithinRange)
{
    qx::test::TempRoot root;
    struct Case {
        const char* knob;  // nullptr: no knob file
        int port;
        int expected;
    } cases[] = {
        {nullptr, 50011, 50011}, {"7\n", 50011, 50018}, {"-11", 50011, 50000},
        {"99999", 50011, 50011}, {"x", 50012, 50012},   {"-50011", 50011, 50011},
    };
    for (const Case& c : cases) {
        // Removes the previous row's file, so no row sees another's offset.
        std::remove(OSAL_devPath("messaging/port_offset").c_str());
        if (c.knob != nullptr) {
            // An output stream creates no directories, so without this the knob would silently not
            // be written.
            OSAL_makeDirs(OSAL_devPath("messaging"));
            std::ofstream(OSAL_devPath("messaging/port_offset")) << c.knob;
        }
        EXPECT_EQ(OSAL_messagingPort(c.port), c.expected) << (c.knob ? c.knob : "none");
        EXPECT_EQ(OSAL_loopbackEndpoint(c.port), "tcp://127.0.0.1:" + std::to_string(c.expected));
    }
}

}  // namespace
