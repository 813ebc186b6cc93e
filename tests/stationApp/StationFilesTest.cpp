// Start-up, files and the event log of the station app.
#include <gtest/gtest.h>

#include "ctlApps/CtlThreads.h"
#include "stationApp/StationFile.h"
#include "stationApp/StationFixture.h"

namespace qx::test {
namespace {

TEST_F(StationTest, ColdStartWritesTheThreeFilesAndRecordsColdStart)
{
    EXPECT_EQ(File("Station.cfg").size(), kStationCfgFileSize);
    EXPECT_EQ(File("Warm.dat").size(), kStationWarmFileSize);
    EXPECT_EQ(File("Event.dat").size(), kStationEventFileSize);
    const std::string cfg = File("Station.cfg");
    ASSERT_GE(cfg.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(cfg[0]), 75);
    EXPECT_EQ(static_cast<uint8_t>(cfg[1]), 4);  // the files carry version 4
    EXPECT_EQ(Station()->GetVersion(), 1);       // the app itself reports 1
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{2}));
    char name[65] = {};
    Station()->GetName(name);
    EXPECT_STREQ(name, "Station-1");
}

TEST_F(StationTest, HeaderVersion3IsRefusedWithCode4AndStartsCold)
{
    std::string cfg = File("Station.cfg");
    // Byte 1 is the low byte of the version, after the type byte 75.
    cfg[1] = 3;
    // Empties the log first, so the text searched below comes from this restart alone.
    DrainSystemLog();
    RestartWith({{"Station.cfg", cfg}});
    const std::string log = DrainSystemLog();
    EXPECT_NE(log.find(" Station@7-Read Cfg File ERROR CODE=4-0"), std::string::npos) << log;
    EXPECT_EQ(Codes().front(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(File("Station.cfg")[1]), 4);
}

TEST_F(StationTest, ARestartIsWarmAndKeepsTheLog)
{
    ASSERT_EQ(SetU8(21, 15), 1);  // period: event 40, configuration changed
    // Written at once, because a register change otherwise waits for the delayed write and the
    // restart would read the old period.
    Station()->WriteConfig();
    RestartWith({});
    // Newest first: the warm start, the configuration change, then the cold start of the first
    // run.
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{1, 40, 2}));
    EXPECT_EQ(GetU8(21), 15);
    char text[65] = {};
    ASSERT_EQ(AppRegisterGet(kStation, 5, 3000, text, 65), 65);
    EXPECT_STREQ(text, "Warm");
}

TEST_F(StationTest, The501stEventDropsTheOldest)
{
    CStationApp* s = Station();
    {
        AppLockHold lock(s);
        // With the cold-start event these make 501, one more than the log holds. The value pairs
        // are i and i + 1, so the newest event has 500 as its new value.
        for (int i = 0; i < 500; ++i)
            s->AddEventI32(0, 64, i, i + 1);
    }
    EXPECT_EQ(GetI32(4), 500);
    const std::vector<uint32_t> codes = Codes();
    EXPECT_EQ(codes.back(), 64u);  // the cold-start event is gone
    EXPECT_EQ(GetI32(2000), 500);  // newest sequence number first
    EXPECT_EQ(GetI32(2499), 1);
    EXPECT_EQ(GetF(1000), 500.0f);  // new value of the newest as a float
}

TEST_F(StationTest, ARegisterChangeIsWrittenFifteenSecondsLater)
{
    const std::string before = File("Station.cfg");
    ASSERT_EQ(SetF(2, 250.0f), 4);
    Frame();
    bool asked = false;
    // Other delays may have been recorded as well, so the test looks for one match of app and
    // delay and not for an exact list.
    for (const auto& [app, delay] : m_recorder->Delays())
        asked = asked || (app == kStation && delay == kStationWriteDelayMs);
    EXPECT_TRUE(asked);
    Station()->WriteConfig();
    const std::string after = File("Station.cfg");
    ASSERT_EQ(after.size(), kStationCfgFileSize);
    float limit = 0;
    // Skips the 3-byte file header and the 11-byte head of the first block: tag, two more bytes,
    // and a 32-bit size and count.
    std::memcpy(&limit, after.data() + 3 + 11 + offsetof(StationSettings, samplerLimit), 4);
    EXPECT_EQ(limit, 250.0f);
}

TEST_F(StationTest, NamesReadFromFilesAreTerminated)
{
    // A custom item whose 65 stored name bytes carry no zero.
    std::string cfg = File("Station.cfg");
    // Three blocks of 108, 720 and 640 bytes come first, each behind an 11-byte head, which puts
    // the first custom name at byte 1515.
    const size_t custom = 3 + 11 + 108 + 11 + 720 + 11 + 640 + 11;
    std::memset(cfg.data() + custom, 'x', 65);
    std::vector<uint8_t> bytes(cfg.begin(), cfg.end());
    CustomItemConfig items[10] = {};
    // Only tag 4 has a target. The other tags are listed with null because a tag without a sink
    // makes the parse fail.
    StationBlockSink sinks[] = {{4, items, sizeof items[0], 10, false}, {1, nullptr, 0, 0, false},
                                {2, nullptr, 0, 0, false}, {3, nullptr, 0, 0, false}};
    uint8_t tag = 0;
    ASSERT_EQ(ParseStationFile(bytes.data(), bytes.size(), 75, 4, sinks, 4, &tag), 0);
    EXPECT_EQ(items[0].name[64], 'x');  // the parser hands raw bytes ...
    root.write("/qxData/Station-1/Station.cfg", cfg);
    {
        AppLockHold lock(Station());
        ASSERT_TRUE(Station()->ReadConfig());
    }
    ASSERT_EQ(SetU8(1, 1), 1);  // custom size 1
    char text[65] = {};
    ASSERT_EQ(AppRegisterGet(kStation, 5, 20, text, 65), 65);
    EXPECT_EQ(std::strlen(text), 64u);  // ... the app terminates them
}

struct ParseCase {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;
    uint8_t tag;
};

// The payload length is separate from size and count so that a block can promise more than it
// holds: Block(1, 4, 2, 5) announces 8 bytes and carries 5.
std::vector<uint8_t> Block(uint8_t tag, uint32_t size, uint32_t count, size_t payload)
{
    std::vector<uint8_t> b = {tag, 1, 0};
    for (uint32_t v : {size, count})
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    b.resize(b.size() + payload, 0xAB);
    return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(StationFileParse, ErrorCodes)
{
    const std::vector<uint8_t> head = {75, 4, 0}, end = {255, 0, 0};
    // The last column is the tag of the last block reached: 0 if none was, and the end marker 255
    // is not reported. The huge count is there because size times count does not fit in 32 bits,
    // and a wrapped product could pass the length check.
    const ParseCase cases[] = {
        {"another app type", {74, 4, 0, 255, 0, 0}, kStationNotOurs, 0},
        {"too short for a header", {75, 4}, kStationNotOurs, 0},
        {"version 3", {75, 3, 0, 255, 0, 0}, kStationErrVersion, 0},
        {"empty file", Cat({head, end}), 0, 0},
        {"no end marker", Cat({head, Block(1, 4, 1, 4)}), kStationErrShort, 1},
        {"unknown tag", Cat({head, Block(9, 4, 1, 4), end}), kStationErrTag, 9},
        {"short item", Cat({head, Block(1, 4, 2, 5)}), kStationErrItem, 1},
        {"block head cut", Cat({head, {1, 1, 0, 4, 0}}), kStationErrShort, 1},
        {"huge count seeks past the end", Cat({head, Block(2, 0xFFFFFFFF, 0xFFFFFFFF, 0)}), kStationErrItem, 2},
        {"more and larger items", Cat({head, Block(1, 8, 3, 24), end}), 0, 1},
    };
    for (const ParseCase& c : cases) {
        uint32_t items[2] = {0, 0};
        StationBlockSink sinks[] = {{1, items, 4, 2, false}, {2, items, 4, 1, false}};
        // Preset to a value no case expects, so each case also proves that the parser sets the
        // tag, even when it refuses the header.
        uint8_t tag = 0xEE;
        EXPECT_EQ(ParseStationFile(c.bytes.data(), c.bytes.size(), 75, 4, sinks, 2, &tag), c.result) << c.what;
        EXPECT_EQ(tag, c.tag) << c.what;
    }
}

// The file holds three items of 8 bytes, the sink two of 4. Each item has to be stepped over by
// its size in the file, so the second starts at byte 8 and reads 0x0B0A0908. The third must be
// skipped too, or the end marker would not be found.
TEST(StationFileParse, ExtraItemsAndBytesAreSkipped)
{
    std::vector<uint8_t> file = {75, 4, 0, 1, 1, 0, 8, 0, 0, 0, 3, 0, 0, 0};
    for (uint8_t i = 0; i < 24; ++i)
        file.push_back(i);
    file.insert(file.end(), {255, 0, 0});
    uint32_t items[2] = {};
    StationBlockSink sinks[] = {{1, items, 4, 2, false}};
    uint8_t tag = 0;
    ASSERT_EQ(ParseStationFile(file.data(), file.size(), 75, 4, sinks, 1, &tag), 0);
    EXPECT_EQ(items[0], 0x03020100u);
    EXPECT_EQ(items[1], 0x0B0A0908u);
}

}  // namespace
}  // namespace qx::test


namespace qx::test {
namespace {

// Two stations share one frame thread, so the count stays at 1 until the last of them is deleted.
// The counts are read with no wait after DeleteApp, so the thread has to be gone by the time that
// call returns. A station started later must bring it back.
TEST_F(StationTest, FrameThreadEndsWithTheLastStationAndComesBack)
{
    CStationApp::SetOwnThread(true);
    ASSERT_TRUE(StartAppInSlot(9, kStationAppType, "", "delay=0", true, 1));
    EXPECT_EQ(RunningThreads("Station_Frame"), 1);
    DeleteApp(9, true, 0);
    DeleteApp(kStation, true, 0);
    EXPECT_EQ(RunningThreads("Station_Frame"), 0);
    ASSERT_TRUE(StartAppInSlot(9, kStationAppType, "", "delay=0", true, 1));
    EXPECT_EQ(RunningThreads("Station_Frame"), 1);
    DeleteApp(9, true, 0);
    EXPECT_EQ(RunningThreads("Station_Frame"), 0);
}

}  // namespace
}  // namespace qx::test
