// What a technician set comes back after a cold start of the real program:
// a host sets an orifice run's bore and base pressure and calibrates an
// analog input over the own protocol, updates the cold store (0.21.1 := 2),
// the program stops, the data tree is lost, and the next start restores it
// from the cold store. The run's files are upper case ("Tube.CFG",
// "AGA3.CFG"), as the device writes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "DeviceProcess.h"
#include "support/KmioBus.h"
#include "support/Loopback.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

std::chrono::milliseconds Patience()
{
    return qx::test::Emulated() ? 120s : 20s;
}

class ColdRestoreTest : public qx::test::TempRootTest {
protected:
    // 0.21.1 := 2: a clean cold store of every app; 0.21.1 reads 3 while the
    // update runs.
    void UpdateColdStore(QxHostClient& host)
    {
        ASSERT_EQ(host.WriteRegisters(0, 21, 1, 1, std::string(1, '\x02')), 0);
        EXPECT_TRUE(WaitUntil(
            [&] { return host.ReadRegisters(0, 21, 1, 1).value_or("x") == std::string(1, '\0'); }, Patience()));
    }
    void Stop(DeviceProcess& dev)
    {
        dev.Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
    }
    // The data tree is gone (a board whose RAM tree and mirror were lost).
    void LoseTheDataTree()
    {
        qx::test::RemoveTree(root.host("/qxData"));
        qx::test::RemoveTree(root.host("/mmcData/qxData"));
        ASSERT_FALSE(root.exists("/qxData"));
    }
    // No folder of the data tree's own name inside the cold store.
    void ExpectNoStrayFolders()
    {
        EXPECT_FALSE(root.exists("/Flash/qxCold/qxData"));
        EXPECT_FALSE(root.exists("/Flash/qxCold/Flash"));
    }

    qx::test::PortReservation port;
};

TEST_F(ColdRestoreTest, BoreAndBasePressureSetOverTheProtocolComeBack)
{
    ASSERT_NE(port.port(), 0);
    WriteOrificeTable(root);
    WriteTcpCommApp(root, port.port());
    {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), Patience());
        ASSERT_TRUE(host) << dev.Log();
        // The cold defaults first.
        EXPECT_FLOAT_EQ(AsF32(host->ReadRegisters(kRunSlot, 7, 8, 1)), 1.0f);
        EXPECT_FLOAT_EQ(AsF32(host->ReadRegisters(kRunSlot, 7, 10, 1)), 14.73f);
        ASSERT_EQ(host->WriteRegisters(kRunSlot, 7, 8, 1, BytesF32(1.5f)), 0);
        ASSERT_EQ(host->WriteRegisters(kRunSlot, 7, 10, 1, BytesF32(14.65f)), 0);
        EXPECT_FLOAT_EQ(AsF32(host->ReadRegisters(kRunSlot, 7, 8, 1)), 1.5f);
        UpdateColdStore(*host);
        host.reset();
        Stop(dev);
    }
    EXPECT_TRUE(root.exists("/Flash/qxCold/AGA3-1/Tube.CFG"));
    EXPECT_TRUE(root.exists("/Flash/qxCold/AGA3-1/AGA3.CFG"));
    ExpectNoStrayFolders();

    LoseTheDataTree();
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port(), Patience());
    ASSERT_TRUE(host) << dev.Log();
    EXPECT_NE(dev.Log().find("Cold Config Startup"), std::string::npos) << dev.Log();
    EXPECT_FLOAT_EQ(AsF32(host->ReadRegisters(kRunSlot, 7, 8, 1)), 1.5f);
    EXPECT_FLOAT_EQ(AsF32(host->ReadRegisters(kRunSlot, 7, 10, 1)), 14.65f);
    // The run measures with the restored orifice: its files are those of
    // the cold store.
    EXPECT_EQ(root.read("/qxData/AGA3-1/AGA3.CFG"), root.read("/Flash/qxCold/AGA3-1/AGA3.CFG"));
    host.reset();
    Stop(dev);
    ExpectNoStrayFolders();
}

// An analog input module (AI.0 at 0x70) calibrated by its range ends: the
// channel reads its calibrated value after the cold restore, not the
// default curve.
TEST_F(ColdRestoreTest, ACalibratedChannelReadsItsCalibratedValueAfterAColdRestore)
{
    constexpr uint8_t kIoSlot = 4;
    constexpr uint8_t kEven = 0x70, kOdd = 0x71;
    ASSERT_NE(port.port(), 0);
    WriteAppTable(root, {{0, "Dir =\\"},
                         {3, "Dir = \\Comm-1"},
                         {3, "Dir =  \\Comm-2"},
                         {3, "Dir = \\Comm-3"},
                         {1, "Dir = \\IOS"}});
    WriteTcpCommApp(root, port.port());
    qx::test::KmioBus bus(root);
    bus.Plug(kEven);
    // Every channel at 21120 counts (20-bit readings), the reference at 0.
    std::string readings;
    for (int c = 0; c < 8; ++c)
        readings += std::string{0x00, 0x50, 0x0A};
    readings += std::string(3, '\0');
    bus.Poke(kEven, 53, readings);
    const float scaled = 21120 * 0.0002886511f;
    const float calibrated = scaled * 100.0f / 75.06f;
    const std::string calFile = "/Calibration/IOS_CAL/KMIO-A/6417305-0-AI1.cal";
    {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), Patience());
        ASSERT_TRUE(host) << dev.Log();
        ASSERT_TRUE(WaitUntil([&] { return std::fabs(AsF32(host->ReadRegisters(kIoSlot, kOdd, 0, 1)) - scaled) < 1e-4; },
                              Patience()))
            << dev.Log();
        ASSERT_EQ(host->WriteRegisters(kIoSlot, kOdd, 248, 1, BytesF32(0.0f)), 0);
        ASSERT_EQ(host->WriteRegisters(kIoSlot, kOdd, 249, 1, BytesF32(100.0f)), 0);
        EXPECT_NEAR(AsF32(host->ReadRegisters(kIoSlot, kOdd, 0, 1)), calibrated, 1e-3);
        ASSERT_TRUE(WaitUntil([&] { return root.read("/qxData" + calFile).size() == 83; }, Patience()));
        UpdateColdStore(*host);
        host.reset();
        Stop(dev);
    }
    EXPECT_EQ(root.read("/Flash/qxCold" + calFile).size(), 83u);
    ExpectNoStrayFolders();

    LoseTheDataTree();
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port(), Patience());
    ASSERT_TRUE(host) << dev.Log();
    EXPECT_TRUE(
        WaitUntil([&] { return std::fabs(AsF32(host->ReadRegisters(kIoSlot, kOdd, 0, 1)) - calibrated) < 1e-3; },
                  Patience()))
        << AsF32(host->ReadRegisters(kIoSlot, kOdd, 0, 1)) << "\n"
        << dev.Log();
    // The channel's state: the multi-point curve, not the default.
    EXPECT_EQ(host->ReadRegisters(kIoSlot, kEven, 0, 1).value_or(""), std::string("\x40\0\0\0", 4));
    EXPECT_EQ(root.read("/qxData" + calFile), root.read("/Flash/qxCold" + calFile));
    host.reset();
    Stop(dev);
}

}  // namespace
}  // namespace qx::proctest
