// Many hosts on the Modbus/TCP server at once: a host that sends part of a
// request and then trickles never holds up another host's answer, and is
// closed once its partial request is older than the time-out.
#include "MbFixture.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbServerProtocol.h"
#include "support/Loopback.h"

namespace {

using namespace qx::test;

std::string Mbap(uint16_t tid, const std::string& frame)
{
    uint8_t h[6];
    MbapWrite(h, MbapFields{tid, 0, static_cast<uint16_t>(frame.size())});
    return std::string(reinterpret_cast<char*>(h), 6) + frame;
}

class MbsManyHostsTest : public MbTest {
protected:
    PortReservation port;
};

TEST_F(MbsManyHostsTest, ATricklingHostDoesNotHoldUpAnotherHostsAnswer)
{
    StartApps();
    WriteMap("u16.MRM", MapHeader(MrmU16, 200, 10), Refs(kHold, kUint16s, 0, 10));
    SelectProtocol(ProtocolModbusTcpServer, port.text(), 1000);
    ASSERT_TRUE(WaitServing());
    SetU16(kUint16s, 3, 4711);
    const std::string request = Mbap(9, Bytes({1, 3, 0, 203, 0, 1}));
    TcpClient slow(port.port()), halfHeader(port.port());
    ASSERT_TRUE(slow.send(request.substr(0, 9)));
    ASSERT_TRUE(halfHeader.send(request.substr(0, 3)));
    OSAL_sleep(50);
    TcpClient good(port.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(good.send(request));
        EXPECT_EQ(Hex(good.recv(6 + 5, 2000)), "000900000005010302" "1267");
    }
    // One byte more of the slow request: still partial.
    ASSERT_TRUE(slow.send(request.substr(9, 1)));
    // Older than the time-out without a whole request: both are closed.
    EXPECT_TRUE(slow.waitClosed(4000));
    EXPECT_TRUE(halfHeader.waitClosed(4000));
    EXPECT_FALSE(good.waitClosed(50));
}

TEST(MbapFraming, AWholeRequestByTheHeaderLengthAndAForeignHeaderAlone)
{
    struct Case {
        std::string bytes;
        int32_t extent;
    } cases[] = {
        {Mbap(1, Bytes({1, 3, 0, 0, 0, 1})), 12},
        {Mbap(1, Bytes({1, 3, 0, 0, 0, 1})).substr(0, 11), 0},
        {Mbap(1, Bytes({1, 3, 0, 0, 0, 1})) + "\x00\x02", 12},
        {std::string("\x00\x01\x00", 3), 0},
        {Bytes({0, 1, 0, 7, 0, 6, 1, 3}), 6},    // protocol id 7: not ours
        {Bytes({0, 1, 0, 0, 0, 0}), 6},          // no unit id
        {Bytes({0, 1, 0, 0, 1, 8, 1, 3}), 6},    // length 264
        {Bytes({0, 1, 0, 0, 1, 7}), 0},          // length 263: waits for the body
    };
    for (const Case& c : cases)
        EXPECT_EQ(MbapRequestExtent(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                    static_cast<uint32_t>(c.bytes.size())),
                  c.extent)
            << Hex(c.bytes);
}

}  // namespace
