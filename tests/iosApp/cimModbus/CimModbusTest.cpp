// A Modbus host communication app on port type 5 "CIM1:" polls a libmodbus
// RTU slave at the far end of the simulated CIM module's line (a pty named
// by the image's tty knob); the values land in the holding app.
#include <atomic>
#include <mutex>
#include <thread>

#include "commApp/CommSettings.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "commApp/mbProtocol/MbFixture.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/kmioApp/IkmioPort.h"
#include "support/KmioBus.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

// Runs one poll end to end: the fixture plugs a simulated module and points its line at a pty, a
// thread answers there from a libmodbus register map, and the host app reads through the module.
// The block and port type are written before the protocol is selected. The thread uses the map
// until it is stopped and joined, so the map is freed only after that.
constexpr uint8_t kIoSlot = 6;
constexpr uint8_t kCim1 = 0xA2;

class CimModbusTest : public MbHostTest {
protected:
    void SetUp() override
    {
        MbHostTest::SetUp();
        RegisterIosAppLibrary();
        SetKmioLineWaitMs(10);
        ASSERT_TRUE(pty.ok());
        bus.Plug(kCim1);
        root.write(bus.File(kCim1, "tty"), pty.slavePath() + "\n");
    }
    void TearDown() override
    {
        MbHostTest::TearDown();
        SetKmioLineWaitMs(0);
    }
    KmioBus bus{root};
    PtyPair pty;
};

TEST_F(CimModbusTest, HostOnCimChannelPollsARtuSlave)
{
    RtuPeer peer(pty.masterFd());
    ASSERT_NE(peer.ctx, nullptr);
    modbus_mapping_t* map = modbus_mapping_new(10, 10, 300, 10);
    FloatWords(2.5f, map->tab_registers + 100);
    std::atomic<bool> stop{false};
    std::mutex lock;
    // Receive gives up after 100 ms without a request, so the thread soon sees stop and the join
    // cannot hang on a quiet line.
    modbus_set_indication_timeout(peer.ctx, 0, 100000);
    std::thread slave([&] {
        uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop.load()) {
            const int rc = modbus_receive(peer.ctx, q);
            if (rc <= 0)
                continue;
            std::lock_guard<std::mutex> g(lock);
            modbus_reply(peer.ctx, q, rc, map);
        }
    });
    StartApps({{1, ""}});
    ASSERT_NE(GetApp(kIoSlot), nullptr);
    // The block starts at 99 but the value sits at map index 100, so 2.5 arrives only if the start
    // goes out one higher.
    WriteBlock("a-read.MRB", Block(3, 99, 2, MrbFloat, 0), Refs(kHold, kFloats, 0, 2));
    ASSERT_EQ(HostSetU8(kMb, 0, 22, PortTypeCim), 1);
    SelectProtocol(ProtocolModbusHostRtu, "CIM1:", 1000);
    ASSERT_EQ(HostSetU8(kMb, 0, 12, kMbFormatMB16), 1);
    // The status is judged only after the thread is joined, so a failed poll still cleans up
    // before the assert leaves the test.
    const bool polled = WaitFor([] { return Status(0) == 0; }, 8000);
    stop.store(true);
    slave.join();
    modbus_mapping_free(map);
    ASSERT_TRUE(polled) << "status " << Status(0) << "\n" << bus.Writes(kCim1).substr(0, 3000) << "\n"
                        << root.read("/dev/serial/CIM1.state") << root.read(bus.File(kCim1, "status"));
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 2.5f);
    EXPECT_NE(root.read("/dev/serial/CIM1.state").find("baud="), std::string::npos);
}

}  // namespace
