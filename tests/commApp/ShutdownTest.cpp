// A table with a holding-register app and communication apps whose
// protocols wait in reads: it starts, and the shutdown ends every protocol
// thread well within the protocols' join time, the pending settings saved.
#include "CommFixture.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

class CommShutdownTest : public CommTest {};

TEST_F(CommShutdownTest, EveryProtocolThreadEndsSoonEvenInARead)
{
    PtyPair com1, com0, com2, com4;
    ASSERT_TRUE(com1.ok() && com0.ok() && com2.ok() && com4.ok());
    com1.mapAs("COM1:");
    com0.mapAs("COM0:");
    com2.mapAs("COM2:");
    com4.mapAs("COM4:");
    PortReservation reserved;
    StartCommTable({{10, ""}, {3, "Dir = \\Comm-5"}});
    ASSERT_NE(dynamic_cast<CholdApp*>(GetApp(4)), nullptr);
    for (uint8_t slot : {1, 2, 3, 5})
        ASSERT_NE(Comm(slot), nullptr) << int(slot);

    // Slot 1 serves a TCP server port, 2 and 3 serial lines, all in reads
    // of 60 s; slot 5 passes COM2: through to COM4: with a 60 s read.
    ASSERT_EQ(HostSetU8(1, 0, 22, PortTypeTcpServer), 1);
    ASSERT_EQ(HostSetText(1, 3, 3, reserved.text().c_str()), 65);
    ASSERT_EQ(HostSetText(2, 3, 3, "COM1:"), 65);
    for (uint8_t slot : {1, 2, 3})
        ASSERT_EQ(HostSetU8(slot, 0, 6, kProbeServe), 1);
    ASSERT_EQ(HostSetU16(5, 1, 3, 60000), 2);
    ASSERT_EQ(HostSetU8(5, 0, 6, ProtocolPortPassThru), 1);
    ASSERT_EQ(HostSetText(5, 3, 3, "COM2:"), 65);
    ASSERT_EQ(HostSetText(5, 3, 5, "COM4:"), 65);
    ASSERT_EQ(HostU8(5, 0, 7), 1);
    for (uint8_t slot : {1, 2, 3})
        ASSERT_TRUE(WaitFor([&] { return Probe(slot) && Probe(slot)->inRead.load(); }, 5000)) << int(slot);
    ASSERT_TRUE(WaitFor([] { return ProtocolThreads().size() == 4; }, 5000));
    ASSERT_TRUE(com2.write("through"));
    EXPECT_EQ(com4.read(7, 3000), "through");

    const uint64_t t0 = OSAL_get_time_ms64();
    Shutdown();
    const uint64_t spent = OSAL_get_time_ms64() - t0;
    // The apps' stops each may take one protocol join (10 s); a read that
    // waits must not make them take it.
    EXPECT_LT(spent, 5000u);
    EXPECT_TRUE(ProtocolThreads().empty());
    EXPECT_EQ(ProbeProtocol::Live().load(), 0);
    // Settings changed by the writes were saved before the end.
    EXPECT_EQ(root.read("/qxData/Comm-1/Comm.cfg").size(), 3u + 160u);
    EXPECT_EQ(root.read("/qxData/Comm-5/Comm.cfg").size(), 3u + 160u + 73u);
    CommSettings s{};
    const std::string bytes = root.read("/qxData/Comm-2/Comm.cfg");
    ASSERT_EQ(bytes.size(), 3u + 160u);
    std::memcpy(&s, bytes.data() + 3, sizeof s);
    EXPECT_STREQ(s.portName, "COM1:");
    EXPECT_EQ(s.protocol, kProbeServe);
    EXPECT_EQ(root.read("/qxData/Holding/Holding.cfg").size(), 3u + 76u);
}

}  // namespace
