// Devices, their files and calibrations across a restart.
#include <gtest/gtest.h>

#include <cstring>

#include "iosApp/zpnApp/ZpnFixture.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::test {
namespace {

// Checks what the transmitter interface keeps on disk and what it makes of it after a restart:
// device settings, display items and channel calibrations. A test sets registers, saves, restarts
// and reads the same registers again, or polls raw values to see that a calibration still applies.
// Channels are numbered three to a device, in the order DP, SP, TF. The last test adds two orifice
// runs to see which of them hears about a calibration.
class ZpnFilesTest : public ZpnTest {};

TEST_F(ZpnFilesTest, TenDevicesMakeEightWithDefaultNamesAndAddresses)
{
    StartZpn(10);
    // Unlike an index out of range, a count above the limit is accepted and reduced to 8.
    EXPECT_EQ(Get<uint8_t>(255, 0), 8);
    for (uint16_t d = 0; d < 8; ++d) {
        EXPECT_EQ(Text(214, d), "ZPN " + std::to_string(d + 1));
        EXPECT_EQ(Get<uint8_t>(200, d), d + 1);
    }
    char area[65] = {};
    EXPECT_EQ(AppRegisterGet(kZpn, 214, 8, area, sizeof area), 0);
    // Eight devices with three channels each end at 205.23, so 24 is the first index refused.
    EXPECT_EQ(AppRegisterGet(kZpn, 205, 24, area, sizeof area), 0);
}

TEST_F(ZpnFilesTest, TagWordsHoldEachGroupOfFourReversed)
{
    StartZpn(1);
    ASSERT_EQ(SetText(142, 0, "ABCDEFG"), 65);
    const uint32_t w0 = Get<uint32_t>(133, 0);
    const uint32_t w1 = Get<uint32_t>(133, 1);
    char bytes[8];
    std::memcpy(bytes, &w0, 4);
    std::memcpy(bytes + 4, &w1, 4);
    // ABCD turns into DCBA, and EFG with its closing zero turns into a zero followed by GFE. The
    // length of 8 is given because the zero in the middle would otherwise end the string.
    EXPECT_EQ(std::string(bytes, 8), std::string("DCBA\0GFE", 8));
    EXPECT_EQ(Text(142, 0), "ABCDEFG");
}

TEST_F(ZpnFilesTest, DeviceSettingsAndItemsSurviveRestart)
{
    StartZpn(2);
    ASSERT_EQ(SetText(214, 1, "Meter B"), 65);
    ASSERT_EQ(Set8(200, 1, 17), 1);
    ASSERT_EQ(Set<float>(122, 4, 750.0f), 4);
    ASSERT_EQ(Set8(219, 1, 2), 1);
    ASSERT_EQ(Set8(224, 1, 9), 1);
    ASSERT_EQ(SetText(226, 1, "5.122.4"), 65);
    ASSERT_EQ(SetText(227, 1, "6.3"), 65);
    SaveNow(kZpn);
    // The device file is 116 bytes plus 31 for each display item, here two.
    EXPECT_EQ(root.read("/qxData/ZPN-5/ZPN2.CFG").size(), 116u + 2 * 31u);
    EXPECT_EQ(root.read("/qxData/ZPN-5/zpnData.cfg").size(), 88u);
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(Get<uint8_t>(255, 0), 2);
    EXPECT_EQ(Text(214, 1), "Meter B");
    EXPECT_EQ(Get<uint8_t>(200, 1), 17);
    EXPECT_EQ(Get<float>(122, 4), 750.0f);
    EXPECT_EQ(Get<uint8_t>(219, 1), 2);
    EXPECT_EQ(Get<uint8_t>(224, 1), 9);
    EXPECT_EQ(Text(226, 1), "5.122.4");
    EXPECT_EQ(Text(227, 1), "6.3");
}

TEST_F(ZpnFilesTest, SaveConfigToColdTakesTheCalibrationDirectory)
{
    StartZpn(1);
    App()->WriteConfig();
    // The calibration file is planted by hand, so its copy shows that the whole directory is
    // taken, not only the files the interface has just written.
    root.write("/qxData/Calibration/ZPN_CAL/ZPN-5/ZPN1-SP.CAL", "cal");
    App()->SaveConfigToCold();
    EXPECT_EQ(root.read("/Flash/qxCold/ZPN-5/ZPN1.CFG"), root.read("/qxData/ZPN-5/ZPN1.CFG"));
    EXPECT_EQ(root.read("/Flash/qxCold/Calibration/ZPN_CAL/ZPN-5/ZPN1-SP.CAL"), "cal");
}

TEST_F(ZpnFilesTest, ShortDeviceFileLeavesDefaults)
{
    // 40 bytes are fewer than the 116 that a device file has before its items. The file must be in
    // place before the start, which is when it is read.
    root.write("/qxData/ZPN-5/ZPN1.CFG", std::string(40, 'x'));
    StartZpn(1);
    EXPECT_EQ(Text(214, 0), "ZPN 1");
    EXPECT_EQ(Get<uint16_t>(201, 0), 21);
}

// Five points: raw r -> reference 2r + 1, then a commit.
TEST_F(ZpnFilesTest, FivePointCalibrationIsSavedAndSurvivesRestart)
{
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    const float raws[5] = {0.0f, 10.0f, 20.0f, 30.0f, 40.0f};
    // Refused before a good poll.
    EXPECT_EQ(Set<float>(209, 1, 1.0f), 0);
    for (int k = 0; k < 5; ++k) {
        Poll(0, raws[k], 0.0f, 0.0f);
        // Entries 209.1 to 209.5 take the five references, each after the poll that supplies its
        // raw value. With raw 30 the reference is 61.
        EXPECT_GT(Set<float>(209, static_cast<uint16_t>(k + 1), 2.0f * raws[k] + 1.0f), 0) << k;
    }
    // Entry 15 commits the points, whatever value is written, and bit 6 of 212.0 then reports the
    // channel as calibrated.
    ASSERT_GT(Set<float>(209, 15, 0.0f), 0);
    EXPECT_TRUE(Get<uint16_t>(212, 0) & 64);
    SaveNow(kZpn);
    EXPECT_EQ(root.read("/qxData/Calibration/ZPN_CAL/ZPN-5/ZPN1-DP.CAL").size(), 83u);
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_TRUE(Get<uint16_t>(212, 0) & 64);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    Poll(0, 25.0f, 0.0f, 0.0f);
    // Raw 25 lies between two points and gives 2 * 25 + 1 = 51. Entry 210.3 returns the raw value
    // of the fourth point.
    EXPECT_NEAR(Get<AIStruct>(205, 0).value, 51.0f, 1e-3);
    EXPECT_NEAR(Get<float>(210, 3), 30.0f, 1e-4);
}

TEST_F(ZpnFilesTest, CalibrationRecordOfThreePoints)
{
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    Poll(0, 0.0f, 0.0f, 0.0f);
    uint8_t rec[64] = {};
    rec[0] = 1;  // commit
    // Byte 2 is the number of points. The pairs start at byte 4, eight bytes each, reference first
    // and raw second.
    rec[2] = 3;
    // Three points occupy slots 0, 2 and 4 of the five, and the slots between stay zero. They lie
    // on reference = 10 * raw + 100, so raw 30 gives 400 and, after the restart, raw 10 gives 200.
    const float pairs[5][2] = {{100.0f, 0.0f}, {0, 0}, {300.0f, 20.0f}, {0, 0}, {500.0f, 40.0f}};
    for (int k = 0; k < 5; ++k)
        std::memcpy(rec + 4 + 8 * k, pairs[k], 8);
    // Index 2: device 0, TF.
    ASSERT_EQ(AppRegisterSet(kZpn, 199, 2, rec, sizeof rec), 64);
    EXPECT_TRUE(Get<uint16_t>(212, 2) & 64);
    Poll(0, 0.0f, 0.0f, 30.0f);
    EXPECT_NEAR(Get<AIStruct>(205, 2).value, 400.0f, 1e-3);
    EXPECT_EQ(AppRegisterSet(kZpn, 199, 2, rec, 10), 0);  // short record
    SaveNow(kZpn);
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_TRUE(Get<uint16_t>(212, 2) & 64);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    Poll(0, 0.0f, 0.0f, 10.0f);
    EXPECT_NEAR(Get<AIStruct>(205, 2).value, 200.0f, 1e-3);
}

// An orifice run whose DP is 205.0 logs the calibration of device 0's DP;
// a run on the SP channel logs none.
TEST_F(ZpnFilesTest, CalibrationEventsReachTheRunOnTheChannel)
{
    constexpr uint8_t kRun = 6, kOther = 7;
    RegisterAppClass(CzpnApp::kAppType, CreateZpnApp);
    RegisterAppClass(kAga3AppType, CreateAga3App);
    // The destructor also runs when an ASSERT leaves the test early. TearDown unregisters only the
    // transmitter type, so the run type has to be dropped here.
    struct Unregister {
        ~Unregister() { RegisterAppClass(kAga3AppType, nullptr); }
    } unregister;
    StartCommTable({{10, ""}, {CzpnApp::kAppType, "Dir = \\ZPN-5"}, {kAga3AppType, ""}, {kAga3AppType, ""}});
    const Register dp{kZpn, 205, 0}, sp{kZpn, 205, 1};
    ASSERT_EQ(AppRegisterSet(kRun, 4, 1, &dp, sizeof dp), 4);
    ASSERT_EQ(AppRegisterSet(kOther, 4, 1, &sp, sizeof sp), 4);
    const auto events = [](uint8_t slot) {
        std::vector<uint16_t> codes;
        auto* run = dynamic_cast<CtubeApp*>(GetApp(slot));
        if (run == nullptr)
            return codes;
        // Pop hands over the buffer, which is deleted here, and returns null once the queue is
        // empty. Calling this therefore also empties the queue.
        while (CFileBuffer* b = run->EventQueue().Pop()) {
            EventRecord e{};
            if (b->GetData() != nullptr && b->GetSize() >= sizeof e)
                std::memcpy(&e, b->GetData(), sizeof e);
            codes.push_back(static_cast<uint16_t>(e.code));
            delete b;
        }
        return codes;
    };
    // Events from the start and from setting the registers are thrown away, so that what is found
    // later comes from the calibration.
    events(kRun);
    events(kOther);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    for (int k = 0; k < 5; ++k) {
        Poll(0, 10.0f * k, 0.0f, 0.0f);
        ASSERT_GT(Set<float>(209, static_cast<uint16_t>(k + 1), 20.0f * k + 1.0f), 0) << k;
    }
    ASSERT_GT(Set<float>(209, 15, 0.0f), 0);
    EXPECT_FALSE(events(kRun).empty());
    EXPECT_TRUE(events(kOther).empty());
}

}  // namespace
}  // namespace qx::test
