// The cycle log and the event log: their files, a restart, record sizes of
// other layouts, and the log size changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plungerApp/PlungerFixture.h"
#include "qxBaseApp/FileHeaders.h"

namespace qx::test {
namespace {

class PlungerLogTest : public PlungerTest {
protected:
    void SetUp() override
    {
        PlungerTest::SetUp();
        ClearInputs();
        // Short cycles: closing 1 s, closed 1 s, no sensor (arrives at once),
        // after flow 3 s.
        ASSERT_EQ(SetU32(3, 1), 4);
        ASSERT_EQ(SetU32(8, 1), 4);
        ASSERT_EQ(SetU8(4, 1), 1);
        ASSERT_EQ(SetU32(29, 3), 4);
    }
    // Runs n whole cycles and stops in the closing state of the next one, so record 1 is the cycle
    // under way and the completed ones are records 2 to n + 1. It may be called again, since the
    // state is then still kPlClosing, as StartAutomatic asserts.
    static void Cycles(int n)
    {
        StartAutomatic();
        for (int i = 0; i < n; ++i) {
            ASSERT_LE(PassUntilState(kPlAfterFlow, 50), 50u);
            ASSERT_LE(PassUntilState(kPlClosing, 50), 50u);
        }
    }
};

TEST_F(PlungerLogTest, FilesHaveTheirSizesAndSurviveARestart)
{
    Cycles(3);
    SaveNow();
    const std::string log = File("PlungerLog.cfg");
    const std::string events = File("PlungerEvent.cfg");
    EXPECT_EQ(File("Plunger.cfg").size(), 1501u);
    // Two 7-byte headers, then the records: 14 + 31 * 124 = 3858 for log indexes 0 to 30, and 14 +
    // 100 * 12 = 1214 for the events below.
    ASSERT_EQ(log.size(), 3858u);
    ASSERT_EQ(events.size(), 1214u);
    const int64_t closeTime = Log32(21, 2);
    ASSERT_GT(closeTime, 0);
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(Log32(21, 2), closeTime);
    EXPECT_EQ(U8(18), kPlClosing);  // the state is saved
    Pass();
    EXPECT_EQ(Log32(61, 0), kPlEvPowerUp);
    EXPECT_EQ(Log32(61, 1), kPlEvPowerUp);
    EXPECT_EQ(Log32(61, 2), kPlEvAutomatic);
}

TEST_F(PlungerLogTest, CompletedCyclesShiftAndAverage)
{
    Cycles(3);
    // The arrays count differently: record 2 is index 1 in arrays 15 and 45 but index 3 in array
    // 57.
    for (uint16_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(I16(45, i), 1) << i;   // close reason of records 2-4
        EXPECT_EQ(I16(15, i), 1) << i;   // open reason
        EXPECT_GT(Log32(57, i + 2), 0) << i;  // open time, record i + 1
    }
    EXPECT_EQ(Log32(20, 5), 0);
    EXPECT_EQ(Log32(24, 0), Log32(24, 2));  // the average of equal cycles
    EXPECT_EQ(Log32(20, 31), -1);           // beyond n
}

TEST_F(PlungerLogTest, AnEventFileOfTwentyByteRecordsIsReadByTheirFirstTwelve)
{
    std::vector<uint8_t> bytes(14 + 3 * 20, 0);
    const FileHeader7 h{kPlungerAppType, kPlungerVersion, 3};
    const FileHeader7 b{128, 20, 60};
    std::memcpy(bytes.data(), &h, 7);
    std::memcpy(bytes.data() + 7, &b, 7);
    for (uint32_t i = 0; i < 3; ++i) {
        const PlungerEventRecord r{1000 + i, 8 + i, 0.5f * i};
        std::memcpy(bytes.data() + 14 + 20 * i, &r, 12);
        // The filler shows up a reader that steps by 12: it would look for the second record at
        // offset 26, inside these bytes, instead of at 34.
        std::memset(bytes.data() + 14 + 20 * i + 12, 0xEE, 8);
    }
    // The app is stopped before its file is replaced, so that it cannot save over the new one.
    Shutdown();
    root.write("/qxData/Plunger-1/PlungerEvent.cfg", std::string(bytes.begin(), bytes.end()));
    Restart();
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Log32(60, i), 1000 + i);
        EXPECT_EQ(Log32(61, i), 8 + i);
        EXPECT_FLOAT_EQ(GetFloat(62, i), 0.5f * i);
    }
    EXPECT_EQ(Log32(61, 3), 0);
}

TEST_F(PlungerLogTest, BadLogFilesLeaveTheLogsEmpty)
{
    const struct {
        const char* file;
        FileHeader7 head;
        FileHeader7 block;
    } rows[] = {{"PlungerLog.cfg", {kPlungerAppType, 9, 2000}, {128, 124, 0}},
                {"PlungerLog.cfg", {63, 9, 3}, {128, 124, 0}},
                {"PlungerEvent.cfg", {kPlungerAppType, 9, 5}, {128, 0, 0}}};
    for (const auto& r : rows) {
        Shutdown();
        // Filled with 0x55 so that any record taken from the file would read as non-zero. There is
        // room for four records, far fewer than the 2000 of the first row.
        std::string bytes(14 + 4 * 124, '\x55');
        std::memcpy(bytes.data(), &r.head, 7);
        std::memcpy(bytes.data() + 7, &r.block, 7);
        root.write(std::string("/qxData/Plunger-1/") + r.file, bytes);
        Restart();
        EXPECT_EQ(Log32(20, 1), 0) << r.file;
        EXPECT_EQ(Log32(60, 1), 0) << r.file;
    }
}

TEST_F(PlungerLogTest, ShrinkingTheLogKeepsTheFirstRecords)
{
    Cycles(12);
    std::vector<int64_t> before;
    for (uint16_t i = 0; i <= 30; ++i)
        before.push_back(Log32(21, i));
    // Records past 10 must hold something before the shrink, or finding them zero after growing
    // back would prove nothing.
    ASSERT_GT(before[12], 0);
    ASSERT_EQ(SetU16(0, 10), 2);
    EXPECT_EQ(Log32(21, 11), -1);
    ASSERT_EQ(SetU16(0, 30), 2);
    for (uint16_t i = 0; i <= 10; ++i)
        EXPECT_EQ(Log32(21, i), before[i]) << i;
    for (uint16_t i = 11; i <= 30; ++i)
        EXPECT_EQ(Log32(21, i), 0) << i;
    // A size above the limit is accepted, with the full 2 bytes reported as written, but is stored
    // as 100.
    ASSERT_EQ(SetU16(0, 500), 2);
    EXPECT_EQ(U16(0), 100);
}

TEST_F(PlungerLogTest, AnEmptyCycleLogAnswersNothingAndDeletesItsFile)
{
    Cycles(1);
    SaveNow();
    ASSERT_TRUE(root.exists("/qxData/Plunger-1/PlungerLog.cfg"));
    ASSERT_EQ(SetU16(0, 0), 2);
    // The cycle must still run through its states with no log to write to.
    Cycles(1);
    EXPECT_EQ(Log32(20, 0), -1);
    SaveNow();
    EXPECT_FALSE(root.exists("/qxData/Plunger-1/PlungerLog.cfg"));
}

TEST_F(PlungerLogTest, TheSameEventInOneSecondIsLoggedOnce)
{
    ASSERT_EQ(SetU8(0, 1), 1);
    Pass();
    ASSERT_EQ(SetU8(30, 1), 1);
    ASSERT_EQ(SetU8(0, 1), 1);
    // The second write falls in the same second and is dropped, so the power-up stays at index 1.
    // The open command written above is logged only by the next pass.
    ASSERT_EQ(SetU8(0, 1), 1);
    EXPECT_EQ(Log32(61, 0), kPlEvManual);
    EXPECT_EQ(Log32(61, 1), kPlEvPowerUp);
    Pass();
    EXPECT_EQ(Log32(61, 0), kPlEvOpenCommand);
    ASSERT_EQ(SetU8(0, 1), 1);
    EXPECT_EQ(Log32(61, 0), kPlEvManual);
    EXPECT_EQ(Log32(61, 2), kPlEvManual);
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

TEST_F(PlungerLogTest, AVersionEightConfigurationTakesTheTooFastCountFromElevenAndUnknownBlocksAreSkipped)
{
    ASSERT_EQ(SetU16(11, 42), 2);
    ASSERT_EQ(SetU16(23, 1), 2);
    ASSERT_EQ(SetU32(8, 77), 4);
    SaveNow();
    std::string cfg = File("Plunger.cfg");
    ASSERT_EQ(cfg.size(), 1501u);
    cfg[1] = 8;
    cfg[2] = 0;
    // An unknown block before the others.
    const std::string extra = std::string("\x11\x00\x00\x03\x00\x00\x00", 7) + "abc";
    // Goes in after the 3-byte file header (type, then the version in two bytes). The block has a
    // 7-byte header whose last four bytes give the length, 3, of the "abc" that follows.
    cfg.insert(3, extra);
    Shutdown();
    root.write("/qxData/Plunger-1/Plunger.cfg", cfg);
    Restart();
    EXPECT_EQ(U16(23), 42);
    // This value lies behind the unknown block, so it is read only if that block was skipped by
    // its exact length.
    EXPECT_EQ(U32(8), 77);
    SaveNow();
    const std::string again = File("Plunger.cfg");
    ASSERT_EQ(again.size(), 1501u);
    EXPECT_EQ(again[1], 9);
}

TEST_F(PlungerLogTest, AConfigurationOfAnotherAppTypeIsIgnored)
{
    ASSERT_EQ(SetU32(8, 77), 4);
    SaveNow();
    std::string cfg = File("Plunger.cfg");
    cfg[0] = 65;
    Shutdown();
    root.write("/qxData/Plunger-1/Plunger.cfg", cfg);
    Restart();
    // SetUp stored 1 and the test 77, so 60 can only be the default: nothing was taken from the
    // file.
    EXPECT_EQ(U32(8), 60);
}

}  // namespace
}  // namespace qx::test
