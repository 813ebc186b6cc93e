// The I/O Interface app on a running device: its threads scan a fresh bus,
// the System app writes the discovery to the system log, a host reads the
// log (0.33.n) and the module registers over TCP, and the bus enable drops
// and brings back the modules. Bus B stays without an app: the I/O
// Interface type is single.
#include <cmath>
#include <cstring>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/kmioApp/kmioApp.h"
#include "support/KmioBus.h"

namespace qx::test {
namespace {

constexpr uint8_t kIoAppSlot = 7;

class KmioHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override { RegisterIosAppLibrary(); }
    CkmioApp* Io() { return dynamic_cast<CkmioApp*>(GetApp(kIoAppSlot)); }
    // The newest records of the system log, as a host reads them.
    static bool LogHas(QxHostClient& c, const std::string& text)
    {
        for (uint16_t n = 0; n < 10; ++n) {
            const auto r = c.ReadRegisters(0, 33, n, 1);
            if (r && r->find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    static std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

    KmioBus bus{root};
};

TEST_F(KmioHostTest, AFreshBusGoesOnlineAndAHostReadsItsLogAndRegisters)
{
    for (uint8_t a : {0x52, 0x70, 0xC0})
        bus.Plug(a);
    ASSERT_TRUE(StartAppInSlot(kIoAppSlot, 1, "", "delay=0", false, 1));
    ASSERT_NE(Io(), nullptr);
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(WaitFor([&] { return LogHas(*c, "KMIO A:Online-Disc-AO.1,AI.0,VC.0"); }, 15000));
    EXPECT_TRUE(WaitFor([&] { return root.read("/qxData/IOS/KMIO.cfg").size() == 187; }, 15000));
    EXPECT_EQ(root.read("/qxData/IOS/KMIO.cfg").substr(0, 3), Bytes({1, 5, 0}));
    EXPECT_EQ(c->ReadRegisters(kIoAppSlot, 240, 0, 3).value_or(""), Bytes({2, 2, 2}));
    EXPECT_EQ(c->ReadRegisters(kIoAppSlot, 253, 0, 3).value_or(""), Bytes({0x52, 0x70, 0xC0}));
    EXPECT_EQ(c->ReadRegisters(kIoAppSlot, 255, 0, 8).value_or(""), Bytes({3, 1, 1, 1, 0, 0, 0, 0}));
    // The output thread started the modules.
    EXPECT_TRUE(WaitFor([&] { return bus.Writes(0x70).find("45: 30") != std::string::npos; }, 15000));
    EXPECT_TRUE(Io()->HasOutputThread());

    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    // Bus B: no app serves it and a second I/O Interface app is refused.
    EXPECT_NE(w->WriteRegisters(kIoAppSlot, 245, 1, 1, Bytes({1})), 0);
    EXPECT_EQ(CountAppsOfType(1), 1u);
    for (uint8_t s = kIoAppSlot + 1; s < GetAppCount(); ++s)
        EXPECT_EQ(GetAppRecordType(s), 255) << int(s);

    // Disabled: modules and output thread go; enabled: the first scan again.
    ASSERT_EQ(w->WriteRegisters(kIoAppSlot, 245, 0, 1, Bytes({0})), 0);
    EXPECT_TRUE(WaitFor([&] { return !Io()->HasOutputThread() && Io()->ModuleAt(0x70) == nullptr; }, 15000));
    EXPECT_EQ(c->ReadRegisters(kIoAppSlot, 255, 0, 1).value_or(""), Bytes({0}));
    ASSERT_EQ(w->WriteRegisters(kIoAppSlot, 245, 0, 1, Bytes({1})), 0);
    EXPECT_TRUE(WaitFor([&] { return Io()->ModuleState(0xC0) == KmioStateOnline && Io()->HasOutputThread(); },
                        15000));
    EXPECT_EQ(c->ReadRegisters(kIoAppSlot, 255, 0, 1).value_or(""), Bytes({3}));
}

// A host calibrates channel 1 of AI.0 by its range ends, then channel 2 by
// the request block; the files are written by the app's own schedule.
TEST_F(KmioHostTest, AHostCalibratesAnAnalogInput)
{
    bus.Plug(0x70);
    std::string readings;
    for (int c = 0; c < 8; ++c)
        readings += Bytes({0x00, 0x50, 0x0A});  // 20480 + 640 = 21120 counts
    readings += Bytes({0, 0, 0});
    bus.Poke(0x70, 53, readings);
    ASSERT_TRUE(StartAppInSlot(kIoAppSlot, 1, "", "delay=0", false, 1));
    ASSERT_TRUE(WaitFor([&] { return Io() && Io()->ModuleState(0x70) == KmioStateOnline; }, 15000));
    auto c = Connect(kReadCode);
    auto w = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(w, nullptr);
    const float scaled = 21120 * 0.0002886511f;
    const auto value = [&](uint16_t index) {
        const std::string v = c->ReadRegisters(kIoAppSlot, 0x71, index, 1).value_or("");
        float f = -1.0f;
        if (v.size() == 4)
            std::memcpy(&f, v.data(), 4);
        return f;
    };
    EXPECT_TRUE(WaitFor([&] { return std::fabs(value(0) - scaled) < 1e-4; }, 15000));
    ASSERT_EQ(w->WriteRegisters(kIoAppSlot, 0x71, 248, 1, F32(0.0f)), 0);
    ASSERT_EQ(w->WriteRegisters(kIoAppSlot, 0x71, 249, 1, F32(100.0f)), 0);
    EXPECT_NEAR(value(0), scaled * 100.0 / 75.06, 1e-3);
    EXPECT_EQ(c->ReadRegisters(kIoAppSlot, 0x70, 0, 1).value_or(""), std::string("\x40\0\0\0", 4));

    std::string block(64, '\0');
    const uint32_t words[6] = {0, 0x71, 1, 1, 0, 2};
    std::memcpy(block.data(), words, sizeof words);
    const float p1[2] = {0.0f, 0.0f}, p5[2] = {50.0f, 2 * scaled};
    std::memcpy(block.data() + 24, p1, 8);
    std::memcpy(block.data() + 56, p5, 8);
    ASSERT_EQ(w->WriteRegisters(kIoAppSlot, 250, 8, 1, block), 0);
    EXPECT_NEAR(value(1), 25.0f, 1e-3);
    const std::string dir = "/qxData/Calibration/IOS_CAL/KMIO-A/";
    EXPECT_TRUE(WaitFor([&] { return root.read(dir + "6417305-0-AI2.cal").size() == 83; }, 15000));
    EXPECT_EQ(root.read(dir + "6417305-0-AI1.cal").size(), 83u);
    EXPECT_EQ(root.read(dir + "6417305-0-AI1.cal").substr(0, 3), Bytes({1, 5, 0}));
}

}  // namespace
}  // namespace qx::test
