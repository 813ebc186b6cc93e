// The four files, their sizes, restarts, and the register write rules that
// answer or refuse.
#include <gtest/gtest.h>

#include <cstdio>

#include "GasLiftApp/GasLiftFixture.h"

namespace qx::test {
namespace {

using GasLiftFilesTest = GasLiftTest;

// Checks what the app keeps on disk and which register writes it takes. SaveNow forces the files
// out, so sizes and contents can be read at once. The restart tests then stop and start the app
// and compare registers with the values from before. Change records are read newest first, so
// index 3000 names the latest one.
TEST_F(GasLiftFilesTest, TheFilesHaveTheirSizes)
{
    SaveNow(kGlA);
    EXPECT_EQ(File(kGlA, "GasLift.cfg").size(), 2143u);
    EXPECT_EQ(File(kGlA, "GasWarm.dat").size(), 1295u);
    EXPECT_EQ(File(kGlA, "GasLog.cfg").size(), 11u + 31u * 72u);
    EXPECT_EQ(File(kGlA, "GasChange.dat").size(), 144015u);
    const std::string cfg = File(kGlA, "GasLift.cfg");
    EXPECT_EQ(static_cast<uint8_t>(cfg[0]), kGasLiftAppType);
    EXPECT_EQ(static_cast<uint8_t>(cfg[1]), 9);
    const std::string change = File(kGlA, "GasChange.dat");
    EXPECT_EQ(static_cast<uint8_t>(change[1]), 1);
    // A fresh app: cold start (2), then no warm data (3).
    EXPECT_EQ(Text(kGlA, 3000), "Luke Warm Start");
    EXPECT_EQ(Text(kGlA, 3001), "Cold Start");
}

// The file holds one record more than register 3 says: 999 gives 11 + 1000 x 72 = 72011 bytes. A
// size of 0 removes the file instead of leaving an empty one.
TEST_F(GasLiftFilesTest, LogSizeZeroDeletesTheStateLog)
{
    SaveNow(kGlA);
    ASSERT_TRUE(FileThere(kGlA, "GasLog.cfg"));
    EXPECT_EQ(SetU(kGlA, 3, 1000), 0);
    EXPECT_EQ(SetU(kGlA, 3, 999), 4);
    SaveNow(kGlA);
    EXPECT_EQ(File(kGlA, "GasLog.cfg").size(), 11u + 1000u * 72u);
    ASSERT_EQ(SetU(kGlA, 3, 0), 4);
    SaveNow(kGlA);
    EXPECT_FALSE(FileThere(kGlA, "GasLog.cfg"));
    Pass();
    // U gives -1 when the read does not answer 4 bytes, so the log no longer has a first record.
    EXPECT_EQ(U(kGlA, 1001, 4), -1);
}

TEST_F(GasLiftFilesTest, SettingsLogsAndStateSurviveARestart)
{
    Enable(kGlA, 1);
    ASSERT_EQ(SetF(kGlA, 26, 70.0f), 4);
    ASSERT_EQ(SetF(kGlA, 35, 25.0f), 4);
    ASSERT_EQ(SetU(kGlA, 33, 1), 4);
    Passes(2);
    ASSERT_EQ(U(kGlA, 29), 9);
    // The time of the newest state record serves as a marker: if it is unchanged after the
    // restart, the old log was loaded and no newer record was put on top.
    const int64_t stateRecordTime = U(kGlA, 1, 4);
    ASSERT_GT(stateRecordTime, 0);
    SaveNow(kGlA);
    Restart();
    ASSERT_NE(App(kGlA), nullptr);
    EXPECT_EQ(F(kGlA, 26), 70.0f);
    EXPECT_EQ(U(kGlA, 33), 1);
    EXPECT_EQ(U(kGlA, 29), 9);
    EXPECT_EQ(F(kGlA, 35), 0.0f);
    EXPECT_EQ(U(kGlA, 1, 4), stateRecordTime);
    EXPECT_EQ(Text(kGlA, 3000), "Warm Start");
    // The restart adds records of its own, so the older density record is looked for among the ten
    // newest.
    bool density = false;
    for (uint16_t k = 0; k < 10; ++k)
        density = density || Text(kGlA, 3000 + k) == "Critical Water Density";
    EXPECT_TRUE(density);

    // Without the warm file the start is luke-warm.
    SaveNow(kGlA);
    // The app is stopped before the file is removed, so that it cannot write the file again before
    // the restart.
    Shutdown();
    ASSERT_EQ(std::remove(root.host("/qxData/GasLift-1/GasWarm.dat").c_str()), 0);
    Restart();
    EXPECT_EQ(Text(kGlA, 3000), "Luke Warm Start");
    // The density survives without the warm file, so it comes from the saved settings.
    EXPECT_EQ(F(kGlA, 26), 70.0f);
}

TEST_F(GasLiftFilesTest, AWarmFileWithAStepOutOfRangeStartsTheTestTablesAtStepOne)
{
    // A running test whose step number no table has.
    ASSERT_EQ(SetU(kGlA, 47, 2), 4);
    // Steps of 100 seconds outlast the few passes here, so the test is still in its first step
    // when checked.
    ASSERT_EQ(SetU(kGlA, 50, 100), 4);
    ASSERT_EQ(SetF(kGlA, 60, 10.0f), 4);
    Enable(kGlA, 5);
    Passes(2);
    ASSERT_EQ(U(kGlA, 49), 1);
    SaveNow(kGlA);
    Shutdown();
    GasLiftWarm w{};
    const std::string old = File(kGlA, "GasWarm.dat");
    // The data follow a 7-byte header, and the size must match before the copy below reads that
    // many bytes.
    ASSERT_EQ(old.size(), 7u + sizeof w);
    std::memcpy(&w, old.data() + 7, sizeof w);
    // The other fields describe a test already running in mode 5, so the bad step number is the
    // only thing out of order.
    w.work.step = 5000;
    w.work.prevMode = 5;
    w.work.lastSrtState = 1;
    const std::vector<uint8_t> bytes = EncodeGasWarm(w);
    root.write("/qxData/GasLift-1/GasWarm.dat", std::string(bytes.begin(), bytes.end()));
    Restart();
    ASSERT_EQ(U(kGlA, 49), 1);
    Passes(3);
    EXPECT_EQ(U(kGlA, 49), 1);
    // The step is back at 1 and its rate of 10 is asked, while the test itself goes on.
    EXPECT_EQ(U(kGlA, 81), 1);
    EXPECT_EQ(F(kGlA, 35), 10.0f);
}

TEST_F(GasLiftFilesTest, WriteRules)
{
    struct Case {
        uint8_t array;
        uint16_t index;
        uint32_t value;  // raw
        int answer;
    };
    // Copies the bits of a float, so that integer and float registers share one table of raw
    // values.
    auto raw = [](float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return v;
    };
    const Case cases[] = {
        {1, 0, 6, 0},   {1, 0, 2, 4},   {1, 0, 2, 4},  {1, 82, 3, 0},        {1, 82, 7, 0},
        {1, 82, 6, 4},  {1, 91, 6, 0},  {1, 91, 5, 4}, {1, 49, 2, 0},        {1, 12, 255, 0},
        {1, 47, 11, 0}, {1, 90, 11, 0}, {1, 48, 5, 0}, {3, 26, raw(67.0f), 4}, {3, 16, raw(1.0f), 0},
        {3, 149, raw(0.0f), 0},         {2, 23, 0, 0}, {0, 5, 0, 0},
    };
    for (const Case& c : cases) {
        const int64_t before = U(kGlA, 92);
        const int got = AppRegisterSet(kGlA, c.array, c.index, &c.value, c.array == 0 ? 65 : 4, RegOrigin::Host);
        EXPECT_EQ(got, c.answer) << int(c.array) << "." << c.index << " = " << c.value;
        // A refused write must leave the record count alone. So must writing 67 to the density,
        // which is accepted but already holds 67.
        if (c.answer == 0 || (c.array == 3 && c.index == 26)) {
            EXPECT_EQ(U(kGlA, 92), before) << int(c.array) << "." << c.index;
        }
    }
    // Writing the water density stores it with a record of the old value.
    const int64_t before = U(kGlA, 92);
    ASSERT_EQ(SetF(kGlA, 26, 68.0f), 4);
    EXPECT_EQ(U(kGlA, 92), before + 1);
    EXPECT_EQ(Text(kGlA, 3000), "Critical Water Density");
    float old = 0;
    ASSERT_EQ(AppRegisterGet(kGlA, 6, 1000, &old, 4), 0);  // raw area is 65 bytes
    uint8_t area[65] = {};
    ASSERT_EQ(AppRegisterGet(kGlA, 6, 1000, area, 65), 65);
    std::memcpy(&old, area, 4);
    EXPECT_EQ(old, 67.0f);
    EXPECT_EQ(F(kGlA, 27), 0.6f);
}

}  // namespace
}  // namespace qx::test
