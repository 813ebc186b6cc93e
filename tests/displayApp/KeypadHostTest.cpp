// A host over the own protocol on TCP presses keys through the Display
// app's remote key register (here its own key register 2.2.24), with the
// Display thread serving them as it serves the keypad's.
#include <cstring>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "displayApp/lcd2x24.h"
#include "iosApp/IosAppLibrary.h"

namespace qx::test {
namespace {

constexpr uint8_t kDisplaySlot = 2;

std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }

class KeypadHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override { RegisterIosAppLibrary(); }
};

TEST_F(KeypadHostTest, KeysWrittenToTheRemoteKeyRegisterDriveTheModes)
{
    DisplayConfig cfg = DefaultDisplayConfig();
    cfg.remoteKey = {kDisplaySlot, 2, 24};
    const FileHeader3 h{2, 3};
    std::string bytes(reinterpret_cast<const char*>(&h), 3);
    bytes.append(reinterpret_cast<const char*>(&cfg), sizeof cfg);
    root.write("/qxData/Display/Display.cfg", bytes);
    DeleteApp(kDisplaySlot, true, 0);
    ASSERT_TRUE(StartAppInSlot(kDisplaySlot, 2, "", "delay=0", false, 1));
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    auto mode = [&] { return c->ReadRegisters(kDisplaySlot, 2, 23, 1); };
    auto line0 = [&] {
        const auto v = c->ReadRegisters(kDisplaySlot, 1, 5, 1);
        return v ? std::string(v->c_str()) : "<none>";
    };
    ASSERT_EQ(mode(), U8(0));
    // Security off: the first key opens the view (no groups: item hold).
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 2, 24, 1, U8(kKeyAccept)), 0);
    ASSERT_TRUE(WaitFor([&] { return mode() == U8(1); }, 20000));
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 2, 24, 1, U8(kKeyRegister)), 0);
    ASSERT_TRUE(WaitFor([&] { return mode() == U8(6); }, 20000));
    EXPECT_TRUE(WaitFor([&] { return line0() == "     Enter Register     "; }, 20000)) << line0();
    // The key register reads 0 once the key is taken.
    EXPECT_EQ(c->ReadRegisters(kDisplaySlot, 2, 24, 1), U8(0));
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 2, 24, 1, U8(kKeyEscape)), 0);
    ASSERT_TRUE(WaitFor([&] { return mode() == U8(1); }, 20000));
}

}  // namespace
}  // namespace qx::test
