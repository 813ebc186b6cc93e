// Devices, their files and the registers that address them.
#include <gtest/gtest.h>

#include "iosApp/wlioApp/WlioFixture.h"

namespace qx::test {
namespace {

// Sets and reads the interface's registers directly and checks which indexes exist, what a device
// starts with and what its files keep. The device count in 255.0 decides both how far the arrays
// reach and which device files stay on disk. Some settings also act on the poll cycle, so a new
// address or a new extended read can make a device be identified again.
class WlioRegistersTest : public WlioTest {};

TEST_F(WlioRegistersTest, FewerDevicesDeleteTheDevicesAboveAndTheirFiles)
{
    StartWlio(5);
    SaveNow(kWlio);
    for (int d = 1; d <= 5; ++d)
        ASSERT_EQ(root.read("/qxData/WLIO-5/WLIO" + std::to_string(d) + ".CFG").size(), 144u) << d;
    EXPECT_EQ(root.read("/qxData/WLIO-5/wlio_Data.cfg").size(), 4u);
    // The files of devices 4 and 5 go as soon as the count is set, with no further save. File
    // numbers count from one, so device index 3 is WLIO4.CFG.
    ASSERT_EQ(Set8(255, 0, 3), 1);
    EXPECT_EQ(Get<uint8_t>(255, 0), 3);
    EXPECT_FALSE(root.exists("/qxData/WLIO-5/WLIO4.CFG"));
    EXPECT_FALSE(root.exists("/qxData/WLIO-5/WLIO5.CFG"));
    EXPECT_TRUE(root.exists("/qxData/WLIO-5/WLIO3.CFG"));
    char name[65] = {};
    EXPECT_EQ(AppRegisterGet(kWlio, 214, 3, name, sizeof name), 0);
    // These are the values just outside the accepted range of 1 to 20.
    for (uint8_t bad : {0, 21})
        EXPECT_EQ(Set8(255, 0, bad), 0) << int(bad);
}

TEST_F(WlioRegistersTest, DefaultsAndSettingsSurviveARestart)
{
    StartWlio(2);
    EXPECT_EQ(Get<uint8_t>(200, 1), 33);
    // Array 170 has five entries a device, so 170.8 is entry 3 of device 1, the interval that the
    // poll tests set at 170.3 for device 0.
    EXPECT_EQ(Get<int32_t>(170, 8), 1);  // poll interval 2 / 4 + 1
    EXPECT_EQ(Get<uint8_t>(196, 1), 7);
    EXPECT_EQ(Get<uint8_t>(206, 1), 255);
    ASSERT_EQ(Set8(200, 1, 40), 1);
    ASSERT_EQ(Set8(167, 7, 9), 1);
    // The value is stored although it reads 0 while polling is off. After the restart it still
    // reads 0, and turning polling on through 202.1 brings the saved 1 back.
    ASSERT_EQ(Set8(241, 1, 1), 1);
    SaveNow(kWlio);
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(Get<uint8_t>(255, 0), 2);
    EXPECT_EQ(Get<uint8_t>(200, 1), 40);
    EXPECT_EQ(Get<uint8_t>(167, 7), 9);
    EXPECT_EQ(Get<uint8_t>(241, 1), 0);  // polling off reads 0
    ASSERT_EQ(Set8(202, 1, 1), 1);
    EXPECT_EQ(Get<uint8_t>(241, 1), 1);
    char name[65] = {};
    ASSERT_EQ(AppRegisterGet(kWlio, 214, 1, name, sizeof name), 65);
    EXPECT_STREQ(name, "Wireless 2");
}

TEST_F(WlioRegistersTest, DeviceIndexesOfTheArrays)
{
    StartWlio(2);
    const float raw[7] = {10.0f, 11.0f, 1.5f, 2.5f, 3.5f, 4.5f, 3.3f};
    Poll(0, raw);
    struct Case {
        uint8_t array;
        uint16_t index;
        int size;
    } cases[] = {
        {201, 3, 4}, {201, 6, 4}, {201, 7, 0}, {204, 13, 4}, {204, 14, 0}, {205, 13, 6}, {205, 14, 0},
        {122, 0, 0}, {122, 1, 12}, {122, 2, 12}, {122, 3, 0}, {210, 69, 4}, {210, 70, 0}, {211, 111, 4},
        {211, 112, 0}, {209, 223, 4}, {209, 224, 0}, {170, 9, 4}, {170, 10, 0}, {100, 31, 4}, {100, 32, 0},
    };
    for (const Case& c : cases) {
        uint8_t area[80] = {};
        EXPECT_EQ(AppRegisterGet(kWlio, c.array, c.index, area, sizeof area), c.size)
            << int(c.array) << "." << c.index;
    }
    // 201.3 is device 0's AI2; uncalibrated inputs show their raw value.
    EXPECT_FLOAT_EQ(Get<float>(201, 3), 2.5f);
    EXPECT_FLOAT_EQ(Get<float>(201, 6), 3.3f);
    // Temperatures in degrees F unless the units flag is set.
    EXPECT_FLOAT_EQ(Get<float>(201, 0), 50.0f);
}

TEST_F(WlioRegistersTest, IdentificationIsReadCountedFromOne)
{
    StartWlio(3);
    const std::string id = Ident("17");
    // Writing counts devices from zero and reading from one, so the block written at 122.2 comes
    // back from 122.3.
    ASSERT_EQ(AppRegisterSet(kWlio, 122, 2, id.data(), 12), 12);
    char area[12] = {};
    ASSERT_EQ(AppRegisterGet(kWlio, 122, 3, area, sizeof area), 12);
    EXPECT_EQ(std::string(area, 12), id);
    // Setting an extended read while none waits clears the block (a
    // device added later waits for read 7).
    EXPECT_EQ(Get<uint8_t>(148, 2), 1);
    // The waiting reads must be dropped first, because only the change from none to some clears
    // the identification.
    ASSERT_EQ(Set8(147, 2, 0), 1);
    ASSERT_EQ(Set8(139, 2, 1), 1);
    ASSERT_EQ(AppRegisterGet(kWlio, 122, 3, area, sizeof area), 12);
    EXPECT_EQ(std::string(area, 12), std::string(12, '\0'));
    // With one waiting, a further bit keeps it.
    ASSERT_EQ(AppRegisterSet(kWlio, 122, 2, id.data(), 12), 12);
    ASSERT_EQ(Set8(140, 2, 1), 1);
    ASSERT_EQ(AppRegisterGet(kWlio, 122, 3, area, sizeof area), 12);
    EXPECT_EQ(std::string(area, 12), id);
}

TEST_F(WlioRegistersTest, NewAddressIdentifiesTheDeviceAgain)
{
    StartWlio(1);
    // The device is identified and its cycle finished beforehand, so the identification that
    // follows can only come from the address change.
    Identify(0);
    (void)Cycle();
    ASSERT_EQ(Set8(200, 0, 50), 1);
    const WlioRequest r = Next();
    EXPECT_EQ(r.array(), 122);
    EXPECT_EQ(r.slave, 50);
}

}  // namespace
}  // namespace qx::test
