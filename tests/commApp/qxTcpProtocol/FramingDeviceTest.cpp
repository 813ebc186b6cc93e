// How the bytes of a request come over TCP does not change its answer: a
// request in several segments, two requests in one segment and a request
// cut off by its host closing, against the device's server port and
// session. The answer of a request sent whole is the reference.
#include <chrono>
#include <thread>
#include <vector>

#include "QxDeviceFixture.h"
#include "qxSecurity/SecurityFile.h"

namespace qx::test {
namespace {

class FramingDeviceTest : public QxDeviceTest {
protected:
    void SetUp() override
    {
        QxDeviceTest::SetUp();
        reference = Reference();
        ASSERT_GT(reference.size(), 15u);
    }
    // An XSingle read of the ten floats, as one string of wire bytes.
    static std::string ReadRequest(const QxHostClient& c)
    {
        return c.Header('X') + QxHostClient::Sync() + QxHostClient::Block(std::string("\0\0\1", 3)) +
               QxHostClient::Block(QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10));
    }
    // Everything that comes until the line is quiet for quietMs.
    static std::string ReceiveAll(QxHostClient& c, int quietMs = 500)
    {
        std::string all;
        for (;;) {
            const std::string part = c.Receive(1 << 16, quietMs);
            if (part.empty())
                return all;
            all += part;
        }
    }
    // The answer to the request sent whole on a connection of its own.
    std::string Reference()
    {
        auto c = Connect(kReadCode);
        if (c == nullptr || !c->Send(ReadRequest(*c)))
            return std::string();
        return ReceiveAll(*c);
    }

    std::string reference;
};

TEST_F(FramingDeviceTest, ARequestInSeveralSegmentsIsAnsweredAsWhole)
{
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const std::string request = ReadRequest(*c);
    // Cuts inside the header, the sync, the control block and the record.
    const std::vector<std::vector<size_t>> cuts = {{5, 13, 16, 20, 30}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    for (const std::vector<size_t>& cut : cuts) {
        size_t at = 0;
        for (size_t next : cut) {
            ASSERT_TRUE(c->Send(request.substr(at, next - at)));
            at = next;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(c->Send(request.substr(at)));
        EXPECT_EQ(ReceiveAll(*c), reference);
    }
}

TEST_F(FramingDeviceTest, TwoRequestsInOneSegmentAreBothAnsweredInTurn)
{
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const std::string request = ReadRequest(*c);
    ASSERT_TRUE(c->Send(request + request));
    EXPECT_EQ(ReceiveAll(*c), reference + reference);
    // A poll behind a read in the same segment.
    ASSERT_TRUE(c->Send(request + c->Header('R')));
    const std::string both = ReceiveAll(*c);
    ASSERT_EQ(both.size(), reference.size() + 14);
    EXPECT_EQ(both.substr(0, reference.size()), reference);
    EXPECT_EQ(static_cast<uint8_t>(both[reference.size() + 11]), 'T');
}

TEST_F(FramingDeviceTest, ARequestCutOffByItsHostLeavesTheOthersServed)
{
    // Cut inside the header, inside the control block and before the record's CRC.
    for (size_t keep : {size_t{6}, size_t{18}, size_t{40}}) {
        SCOPED_TRACE(keep);
        auto gone = Connect(kReadCode);
        ASSERT_NE(gone, nullptr);
        ASSERT_TRUE(gone->Send(ReadRequest(*gone).substr(0, keep)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gone.reset();  // closed with its request half sent
        auto next = Connect(kReadCode);
        ASSERT_NE(next, nullptr);
        ASSERT_TRUE(next->Send(ReadRequest(*next)));
        EXPECT_EQ(ReceiveAll(*next), reference);
    }
}

// A right taken away between two requests of one connection is gone at the
// next: the codes are read for every request, whatever the connection kept.
TEST_F(FramingDeviceTest, AWriteCodeChangedBetweenTwoRequestsOfAConnectionNoLongerWrites)
{
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->WriteRegisters(kHoldSlot, 2, 0, 1, U16(300)), 0);
    ASSERT_GT(SetText(0, 0, 7, "3333"), 0);
    EXPECT_EQ(c->WriteRegisters(kHoldSlot, 2, 0, 1, U16(400)), 't');
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 0), 300);
    ASSERT_GT(SetText(0, 0, 7, kWriteCode), 0);
    EXPECT_EQ(c->WriteRegisters(kHoldSlot, 2, 0, 1, U16(500)), 0);
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 0), 500);
}

// A settings write between two requests of one connection applies at the
// next: user log-in turned off or on.
class FramingLoginDeviceTest : public FramingDeviceTest {
protected:
    void BeforeStart() override
    {
        SecurityRight all{};
        all.bytes[0] = static_cast<uint8_t>(kRightAllApps);
        all.bytes[1] = static_cast<uint8_t>(kRightAllApps >> 8);
        all.level = kSecurityWrite;
        all.kind = kRightKindType;
        WriteSecurityUsers({{"alice", "alice-pw", {all}}});
    }
};

TEST_F(FramingLoginDeviceTest, UserLogInTurnedOnOrOffBetweenTwoRequestsOfAConnectionAppliesAtTheNext)
{
    ASSERT_NO_FATAL_FAILURE(RequireUserLogIn());
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const std::string read = QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10);
    const auto a = c->XSingleRead({QxHostClient::LoginRecord("alice", "alice-pw"), read});
    ASSERT_EQ(a.result, 0) << a.error;
    // Off: the codes decide, and the read code no longer has the level
    // every host has under user log-in.
    ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 37, 0), 1);
    EXPECT_EQ(c->WriteRegisters(kHoldSlot, 2, 0, 1, U16(700)), 't');
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 0), 0);
    EXPECT_EQ(c->XSingleRead({read}).result, 0);
    // On again: a request without a log-in is refused.
    ASSERT_NO_FATAL_FAILURE(RequireUserLogIn());
    EXPECT_EQ(c->XSingleRead({read}).result, 255);
}

}  // namespace
}  // namespace qx::test
