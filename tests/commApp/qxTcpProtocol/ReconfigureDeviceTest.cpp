// A settings write makes the TCP protocol configure its port again: hosts
// connected around that moment are answered at once, not after the next
// top of second.
#include "QxDeviceFixture.h"
#include "support/Loopback.h"

namespace qx::test {
namespace {

class ReconfigureDeviceTest : public QxDeviceTest {};

TEST_F(ReconfigureDeviceTest, HostsConnectedAroundASettingsWriteAreAnswered)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        QxHostClient::Options o = Options(kReadCode);
        o.timeoutMs = 3000;
        auto before = QxHostClient::ConnectTcp(TcpPort(), o);
        ASSERT_NE(before, nullptr);
        // The security mode write makes the protocol reconfigure its port.
        ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 37, static_cast<uint8_t>(round & 1)), 1);
        const auto a = before->XSingleRead({QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10)});
        ASSERT_EQ(a.result, 0) << a.error;
    }
}

}  // namespace
}  // namespace qx::test
