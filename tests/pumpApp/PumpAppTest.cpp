// The pump app's registers, files and event log.
#include <sys/stat.h>

#include "pumpApp/PumpFixture.h"

namespace {

using namespace qx::test;

// Checks the pump app through its register arrays and its files. The fixture tests start the app
// on a temporary root, write and read its registers as a host and compare the results. For the
// restart tests WriteConfig has to run before Restart, because the values are then expected back
// from the files. The PumpFiles tests need no running app: they build byte images, cut or alter
// them and hand them to the parsers. A missing file counts as size -1, so it can't pass for an
// empty one.
long FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The log file is a 14-byte head and 8 bytes per record, with one record more than the entry count
// in 255.3: 14 + (25 + 1) * 8 = 222.
TEST_F(PumpTest, FreshFilesHaveTheirSizes)
{
    Start();
    App()->WriteConfig();
    EXPECT_EQ(FileSize(HostPath("/pumpCfg.cfg")), 10);
    EXPECT_EQ(FileSize(HostPath("/PUMP1.CFG")), 465);  // device type 0
    EXPECT_EQ(FileSize(HostPath("/PUMPLOG1.CFG")), 222);
    EXPECT_EQ(Get<uint8_t>(255, 3), 25);
}

// An index is pump * 1000 + group * 100 + item, with the pump counted from 0. Index 1015 is item
// 15 of the second pump, so the write must leave index 15 of the first pump at 0.
TEST_F(PumpTest, PumpIndexesAddressPumpGroupAndItem)
{
    Start(2);
    ASSERT_EQ(Put<float>(104, 1015, 3.5f), 4);
    EXPECT_FLOAT_EQ(Get<float>(104, 1015), 3.5f);
    EXPECT_FLOAT_EQ(Get<float>(104, 15), 0.0f);
    {
        // PumpCount is read under the app lock; the inner scope releases it before the register
        // calls that follow.
        AppLockHold lock(App());
        EXPECT_EQ(App()->PumpCount(), 2u);
    }
    struct Case {
        uint8_t array;
        uint16_t index;
        int size;  // 0 refused
    } cases[] = {
        {100, 30, 1},  {100, 31, 0},   {100, 132, 1},  {100, 133, 0},  {102, 18, 2},   {102, 19, 0},
        {102, 110, 2}, {102, 111, 0},  {103, 15, 4},   {103, 151, 4},  {103, 152, 0},  {104, 22, 4},
        {104, 23, 0},  {104, 119, 4},  {104, 120, 0},  {105, 12, 4},   {105, 13, 0},   {107, 127, 2},
        {107, 128, 0}, {108, 39, 1},   {108, 40, 0},   {102, 211, 2},  {102, 212, 0},
        {103, 300, 0},  // device area B 103 only for type 5
        {104, 209, 4}, {104, 210, 0},  {254, 0, 0},  // the request register is not for hosts
    };
    // The pairs probe the last item of a group and the one after it: 100.132 is one byte, 100.133
    // is refused with 0. The buffer is larger than any expected item, so the returned size comes
    // from the register and not from the room offered.
    for (const Case& c : cases) {
        uint8_t buf[65] = {};
        EXPECT_EQ(AppRegisterGet(kPump, c.array, c.index, buf, sizeof buf, RegOrigin::Host), c.size)
            << int(c.array) << "." << c.index;
    }
    EXPECT_EQ(Get<uint8_t>(100, 130), 14);  // run-time byte 30
    // Two pumps end at index 1999, so the read is refused and Get hands back the fallback -1.
    EXPECT_EQ(Get<float>(104, 2015, -1.0f), -1.0f);  // no third pump
}

// A new count takes effect at once, without a restart: each pump gets its own name and its number
// from 1 in byte 5. A count of 0 is accepted by the write but kept as 1.
TEST_F(PumpTest, PumpCountBuildsNamedRecordsAndKeepsOne)
{
    Start();
    ASSERT_EQ(Put<uint8_t>(255, 0, 3), 1);
    EXPECT_EQ(Get<uint8_t>(255, 0), 3);
    for (uint16_t p = 0; p < 3; ++p) {
        EXPECT_EQ(Text(static_cast<uint16_t>(p * 1000)), "Pump " + std::to_string(p + 1));
        EXPECT_EQ(Get<uint8_t>(100, static_cast<uint16_t>(p * 1000 + 5)), p + 1);
    }
    // No pump at all would leave the request cursor nothing to serve.
    ASSERT_EQ(Put<uint8_t>(255, 0, 0), 1);
    EXPECT_EQ(Get<uint8_t>(255, 0), 1);
    EXPECT_EQ(Text(0), "Pump 1");
    EXPECT_FALSE(Turn());  // type 0 in mode OFF: no request, no crash
}

TEST_F(PumpTest, TextsFollowTheirBytes)
{
    Start();
    ASSERT_EQ(Put<uint8_t>(100, 107, 2), 1);  // fault state
    EXPECT_EQ(Text(2), "FAULT+delay");
    ASSERT_EQ(Put<uint8_t>(100, 107, 7), 1);
    EXPECT_EQ(Text(2), "???");
    ASSERT_EQ(Put<uint8_t>(100, 2, 2), 1);
    EXPECT_EQ(Text(4), "AUTO");
    EXPECT_EQ(Text(13), "RUN+Delay");
    EXPECT_EQ(Text(63), "Pump Fault");
    EXPECT_EQ(Text(64), "<none>");
    // The cause text is the meaning of the newest log code.
    const struct {
        uint8_t code;
        const char* text;
    } causes[] = {{1, "Water Level"}, {2, "SP"},        {8, "Cool Down"},   {9, "External"},
                  {10, "Restart"},    {11, "TOD"},      {13, "Com Fail"},   {14, "Clear Fault"},
                  {15, "Pump Fault"}, {129, "Water Level"}, {140, "Flow"},   {0, "ok"},
                  {99, "???"}};
    // Each round adds one entry, so text 5 and byte 122 must both move on to the code just logged.
    // Codes 1 and 129 share one text.
    for (const auto& c : causes) {
        {
            AppLockHold lock(App());
            App()->AddLogEntry(0, c.code);
        }
        EXPECT_EQ(Text(5), c.text) << int(c.code);
        EXPECT_EQ(Get<uint8_t>(100, 122), c.code);
    }
    // Bytes 122 to 124 step back through the log: the table ends with 140, 0, 99, so 122 holds 99
    // and 124 holds 140.
    EXPECT_EQ(Get<uint8_t>(100, 124), 140);  // two entries before the newest
}

TEST_F(PumpTest, RequestSlotNamesFollowTheDeviceType)
{
    Start();
    const struct {
        uint8_t type;
        uint16_t item;
        const char* name;
    } cases[] = {{5, 0, "Command"}, {5, 1, "Write"}, {5, 2, "Status and run values"}, {5, 7, "Totals"},
                 {5, 8, "<none>"},  {3, 2, "Status"}, {3, 9, "Coils"},    {7, 10, "Initialisation"},
                 {6, 17, "Bytes 1500"}, {6, 18, "<none>"}};
    for (const auto& c : cases) {
        ASSERT_EQ(Put<uint8_t>(100, 1, c.type), 1);
        EXPECT_EQ(Text(static_cast<uint16_t>(100 + c.item)), c.name) << int(c.type) << " slot " << c.item;
    }
}

TEST_F(PumpTest, TheEventLogSurvivesARestart)
{
    Start();
    ASSERT_EQ(Put<uint8_t>(255, 3, 4), 1);  // four entries
    for (uint8_t code : {1, 2, 3, 4, 5, 6}) {
        // The clock moves one second per entry, which gives each record its own time; the newest
        // time can then be recognised after the restart.
        g_pumpNowNs.fetch_add(1000000000LL);
        AppLockHold lock(App());
        App()->AddLogEntry(0, code);
    }
    const uint32_t newest = Get<uint32_t>(112, 0);
    App()->WriteConfig();
    // Four entries make five records in the file, 54 bytes. Six codes were logged, so the readable
    // entries are 6, 5, 4 and 3, newest first.
    EXPECT_EQ(FileSize(HostPath("/PUMPLOG1.CFG")), 14 + 5 * 8);
    Restart();
    EXPECT_EQ(Get<uint8_t>(255, 3), 4);
    EXPECT_EQ(Get<uint8_t>(111, 0), 6);
    EXPECT_EQ(Get<uint8_t>(111, 3), 3);
    EXPECT_EQ(Get<uint8_t>(111, 4, 255), 255);  // entries only
    EXPECT_EQ(Get<uint32_t>(112, 0), newest);
    EXPECT_EQ(Get<uint8_t>(100, 122), 6);
}

// One value of each kind goes through the file: a float, a 16-bit word, a register reference and
// the name. The reference is compared field by field, so a swapped app, array or index would show.
TEST_F(PumpTest, SettingsAndTheNameSurviveARestart)
{
    Start();
    ASSERT_EQ(Put<float>(104, 1, 151.5f), 4);
    ASSERT_EQ(Put<uint16_t>(102, 0, 9), 2);
    ASSERT_EQ(Put<Register>(105, 9, Register{4, 5, 3}), 4);
    char name[65] = "Well 7 pump";
    ASSERT_GT(AppRegisterSet(kPump, 106, 0, name, sizeof name, RegOrigin::Host), 0);
    App()->WriteConfig();
    Restart();
    EXPECT_FLOAT_EQ(Get<float>(104, 1), 151.5f);
    EXPECT_EQ(Get<uint16_t>(102, 0), 9);
    const Register r = Get<Register>(105, 9, Register{});
    EXPECT_EQ(r.app, 4);
    EXPECT_EQ(r.array, 5);
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(Text(0), "Well 7 pump");
}

// The long block is appended after a complete file, so its floats replace the zeros stored
// earlier, while byte 1 and the device area must come through unchanged.
TEST(PumpFiles, ABlockLongerThanItsFieldsFillsThemAndTheRestIsSkipped)
{
    PumpConfig c{};
    c.b[1] = 5;
    uint8_t area[kPumpAreaABytes] = {};
    for (uint32_t i = 0; i < 64; ++i)
        area[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> bytes = BuildPumpFile(c, 5, area);
    // A tag-104 common block of 100 bytes: 23 floats and 8 more bytes.
    std::vector<uint8_t> longer = {104, 0x00, 0xFF, 100, 0, 0, 0};
    for (uint32_t i = 0; i < 23; ++i) {
        const float f = static_cast<float>(i) + 0.5f;
        const auto* b = reinterpret_cast<const uint8_t*>(&f);
        longer.insert(longer.end(), b, b + 4);
    }
    longer.insert(longer.end(), 8, 0xEE);
    bytes.insert(bytes.end(), longer.begin(), longer.end());
    PumpConfig got{};
    uint8_t gotArea[kPumpAreaABytes] = {};
    ASSERT_TRUE(ParsePumpFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &got, gotArea));
    EXPECT_FLOAT_EQ(got.f[0], 0.5f);
    EXPECT_FLOAT_EQ(got.f[22], 22.5f);
    EXPECT_EQ(got.b[1], 5);
    EXPECT_EQ(std::memcmp(gotArea, area, 64), 0);
    // Cut files and a foreign header.
    for (uint32_t n = 0; n < bytes.size(); n += 7) {
        // The cut moves in steps of 7 bytes and so falls inside heads and data alike. A file is
        // accepted from 3 bytes on, even if a later block is incomplete; here only the empty one
        // is refused.
        PumpConfig cut{};
        EXPECT_EQ(ParsePumpFile(bytes.data(), n, &cut, gotArea), n >= 3);
    }
    bytes[0] = 17;
    EXPECT_FALSE(ParsePumpFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &got, gotArea));
}

TEST(PumpFiles, TheLogReadsBackWhatItWrote)
{
    std::vector<PumpLogRecord> log(26);
    for (uint32_t i = 0; i < log.size(); ++i)
        log[i] = PumpLogRecord{static_cast<uint8_t>(i + 1), 1000 + i};
    const std::vector<uint8_t> bytes = BuildPumpLog(log, 25);
    ASSERT_EQ(bytes.size(), 222u);
    std::vector<PumpLogRecord> back;
    ASSERT_TRUE(ParsePumpLog(bytes.data(), 222, 26, &back));
    ASSERT_EQ(back.size(), 26u);
    EXPECT_EQ(back[25].code, 26);
    EXPECT_EQ(back[25].time, 1025u);
    // Fewer slots than stored: never more records than the log holds.
    ASSERT_TRUE(ParsePumpLog(bytes.data(), 222, 3, &back));
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].code, 3);
    // A block length past the file: only whole records in the file.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 14 + 8 * 2 + 5);
    // The cut keeps 35 bytes: the head, two whole records and 5 bytes of the third. The vector
    // still holds code 3 in its third record from the parse before, so the 0 also shows that old
    // content is cleared.
    ASSERT_TRUE(ParsePumpLog(cut.data(), static_cast<uint32_t>(cut.size()), 26, &back));
    EXPECT_EQ(back[1].code, 2);
    EXPECT_EQ(back[2].code, 0);
    // 13 bytes are one short of the head, so nothing can be read.
    EXPECT_FALSE(ParsePumpLog(bytes.data(), 13, 26, &back));
}

// The first byte is the tag; any change to it must make the parser refuse the record, even with
// the right length.
TEST(PumpFiles, TheAppRecordTakesOnlyTagZero)
{
    const std::vector<uint8_t> bytes = BuildPumpAppRecord(PumpAppRecord{3, 0, 40});
    ASSERT_EQ(bytes.size(), 10u);
    PumpAppRecord r{};
    ASSERT_TRUE(ParsePumpAppRecord(bytes.data(), 10, &r));
    EXPECT_EQ(r.pumps, 3);
    EXPECT_EQ(r.logEntries, 40);
    std::vector<uint8_t> other = bytes;
    other[0] = 1;
    EXPECT_FALSE(ParsePumpAppRecord(other.data(), 10, &r));
    // The record starts zeroed and the 8-byte cut loses the stored 40, so the 25 comes from the
    // parser as its default for a short record.
    PumpAppRecord shorter{};
    ASSERT_TRUE(ParsePumpAppRecord(bytes.data(), 8, &shorter));
    EXPECT_EQ(shorter.pumps, 3);
    EXPECT_EQ(shorter.logEntries, 25);
}

}  // namespace
