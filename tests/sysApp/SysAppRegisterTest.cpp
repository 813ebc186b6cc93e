// The System app's register map through the dispatch (AppRegisterGet and
// AppRegisterSet): types and sizes, text, byte, u16, u32 and float arrays,
// the write-only security codes and the security switch, clamped writes,
// the app-table views, the system-log records, the app information block,
// the feature bytes, the stored register references and the cycle
// statistics of the slowest apps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/CalRecord.h"
#include "qxFile/Backup.h"
#include "qxBaseApp/qxStartup.h"
#include "qxLog/SystemLog.h"
#include "sysApp/SystemSettings.h"
#include "SysAppFixture.h"

namespace {

using qx::test::SysAppTest;
using qx::test::WaitFor;

// Adds a table-driven check for the integer arrays to the started device. A device is shared by
// the rows and steps of one test, so a value written early is still there for later reads.
class SysAppRegisterTest : public SysAppTest {
protected:
    // A register of an integer array: the write (unless -1) answers
    // `answer`, then the read gives readBack (nothing when it is -1).
    struct IntRow {
        // Register number within the array that CheckIntRows is given.
        uint16_t index;
        // Wide enough for the whole uint32_t range and for -1 besides, which no unsigned register
        // value can be mistaken for.
        int64_t write;
        // Bytes the write should answer, 0 when it is refused. It is not looked at when the row
        // has no write.
        int answer;
        // May differ from the written value: a register can clamp it (120 reads back as 60 in
        // 9.41) or take it and still read 0 (7.7).
        int64_t readBack;
    };
    // Runs the rows in the order given and restores nothing between them, so a row may build on
    // the one before it. T must have the width of the array's elements, since sizeof(T) is also
    // the count expected from a read.
    template <typename T>
    void CheckIntRows(uint8_t array, std::initializer_list<IntRow> rows)
    {
        for (const IntRow& r : rows) {
            // The write comes before the read, so one row covers both the answer and what was
            // really stored.
            if (r.write >= 0) {
                EXPECT_EQ(SetValue<T>(array, r.index, static_cast<T>(r.write)), r.answer) << int(array) << "." << r.index;
            }
            // A filler that a real value is unlikely to match: cut to 0xEE for a byte and 0xEEEE
            // for a u16. A read that answers a size but stores nothing then fails against an
            // expected 0.
            T v = static_cast<T>(0xEEEEEEEEu);
            const int n = Get(array, r.index, &v, sizeof v);
            // For a negative readBack the count alone is tested; v keeps its filler and says
            // nothing.
            if (r.readBack < 0) {
                EXPECT_EQ(n, 0) << int(array) << "." << r.index;
            } else {
                EXPECT_EQ(n, static_cast<int>(sizeof v)) << int(array) << "." << r.index;
                EXPECT_EQ(v, static_cast<T>(r.readBack)) << int(array) << "." << r.index;
            }
        }
    }
};

// An array number with no type answers 255 with size 0. Size 0 alone does not mean that: array 29
// is a struct and still answers 0.
TEST_F(SysAppRegisterTest, ArraysAnswerTheirTypesAndSizes)
{
    struct Row {
        uint8_t array;
        int type;
        int size;
    };
    // The sizes here agree with the byte counts that transfers answer elsewhere: 65 for a text
    // area, 100 for a log record in array 33, 164 for the calibration record in array 47.
    const Row rows[] = {
        {0, RegTypeSTRING, 65}, {1, RegTypeUCHAR, 1},   {3, RegTypeUCHAR, 1},     {7, RegTypeUCHAR, 1},
        {8, RegTypeUINT, 2},    {9, RegTypeULONG, 4},   {10, RegTypeFLOAT, 4},    {13, RegTypeREGISTER, 4},
        {17, RegTypeULONG, 4},  {22, 255, 0},           {24, RegTypeUINT, 2},     {25, RegTypeULONG, 4},
        {26, RegTypeFLOAT, 4},  {27, RegTypeSTRUCT, 425}, {29, RegTypeSTRUCT, 0}, {30, 255, 0},
        {33, RegTypeSTRUCT, 100}, {36, 255, 0},         {39, RegTypeDOUBLE, 8},   {45, RegTypeSTRING, 65},
        {46, RegTypeUCHAR, 1},  {47, 41, 164},          {48, RegTypeULONG, 4},    {49, RegTypeSTRING, 65},
        {50, 255, 0},           {200, 255, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(AppRegisterGetType(0, r.array), r.type) << "array " << int(r.array);
        EXPECT_EQ(AppRegisterGetSize(0, r.array), r.size) << "array " << int(r.array);
    }
}

// Fixed-width texts come back with their padding, so the trailing spaces in the expected strings
// count.
TEST_F(SysAppRegisterTest, TextRegistersRead)
{
    struct Row {
        uint16_t index;
        const char* text;  // "<none>": nothing is answered
    };
    const Row rows[] = {
        {1, "2101101-001"},     {2, "K7PKD FLASH"},
        {4, "QUORRALIX "},      {5, "Measurement and Control "},
        {6, "<none>"},          {7, "<none>"},  // the security codes are never read back
        {8, ""},                {18, "2.1.0"},
        {19, "<none>"},         {26, "0"},
        {27, "0.0"},            {30, "Measurement and Control "},
        {36, "unknown"},        {37, "armhf-cortex-a8"},
        {39, "4.5.0-6"},        {130, "4.41"},
        {131, "<none>"},        {140, "dtu"},
        {141, "_remotedtu._tcp"}, {999, "<none>"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Text(r.index), r.text) << "0." << r.index;
    // Checked by length alone, 33 characters, not by content.
    EXPECT_EQ(Text(38).size(), 33u);
}

// A write answers the size of the field and not the length of the text: 0.4 answers 11 (10
// characters and the terminator) for "abc" as well as for a longer text. Read-only registers
// answer 0 and keep their text.
TEST_F(SysAppRegisterTest, TextRegistersWrite)
{
    struct Row {
        uint16_t index;
        const char* text;
        int answer;
        uint16_t readIndex;
        const char* readBack;
    };
    // 0.4 is put in capitals, then padded or cut to 10 characters. 0.5 and 0.30 are two ways to
    // one description, so each is written and read through the other. LUKEWARM ends in a word that
    // 0.0 obeys, and is refused because the whole text has to match.
    const Row rows[] = {
        {4, "abc", 11, 4, "ABC       "},
        {4, "a much longer identifier", 11, 4, "A MUCH LON"},
        {5, "Gas plant", 25, 30, "Gas plant               "},
        {30, "Tank farm", 25, 5, "Tank farm               "},
        {8, "note eight", 65, 8, "note eight"},
        {29, "12/01/24 10:00:00", 65, 29, "12/01/24 10:00:00"},
        {21, "scratch", 65, 21, "scratch"},
        {1, "x", 0, 1, "2101101-001"},
        {2, "x", 0, 2, "K7PKD FLASH"},
        {18, "x", 0, 18, "2.1.0"},
        {0, "LUKEWARM", 0, 1, "2101101-001"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SetText(r.index, r.text), r.answer) << "0." << r.index << " = " << r.text;
        EXPECT_EQ(Text(r.readIndex), r.readBack) << "0." << r.readIndex;
    }
    // The settings reach the file after the register write has returned, so the test waits before
    // it reads the file.
    ASSERT_TRUE(WaitWritten());
    SystemSettings s{};
    const std::string cfg = root.read("/qxData/System.cfg");
    // Must stop the test on a mismatch: the copy below takes sizeof s bytes from offset 3, behind
    // the three bytes that precede the settings in the file.
    ASSERT_EQ(cfg.size(), kSystemCfgFileSize);
    std::memcpy(&s, cfg.data() + 3, sizeof s);
    // The last accepted write of each text is what is stored: "Tank farm", written through 0.30,
    // has replaced "Gas plant" from 0.5.
    EXPECT_STREQ(s.stationId, "A MUCH LON");
    EXPECT_STREQ(s.description, "Tank farm               ");
    EXPECT_STREQ(s.text8, "note eight");
}

TEST_F(SysAppRegisterTest, TheSystemLogTextGoesToTheLog)
{
    // Here the answer follows the text: 13 characters and the terminator make 14.
    EXPECT_EQ(SetText(19, "operator note"), 14);
    ASSERT_TRUE(WaitFor([&] { return SystemLog().find("operator note") != std::string::npos; }, 3000));
}

// Some accepted writes do not read back as written: 7.7 takes 5 and reads 0, and 7.14 takes 7 and
// reads 1. A refused write to a readable register, such as 2 to 7.39, leaves the old 0.
TEST_F(SysAppRegisterTest, ByteRegisters)
{
    // index, write (-1: read only), answer of the write, read back (-1: nothing to read)
    CheckIntRows<uint8_t>(7, {
        {0, -1, 0, 0},    {1, -1, 0, 0},  {3, -1, 0, 0},    {7, 5, 1, 0},      {6, 1, 0, -1},
        {15, 1, 1, 1},    {16, 2, 1, 2},  {17, 1, 1, 1},    {14, 7, 1, 1},     {22, 1, 1, 1},
        {26, 9, 1, 9},    {130, 0, 1, 0}, {27, 1, 1, 1},    {28, 1, 1, 1},     {29, 0, 1, 0},
        {32, -1, 0, 0},   {33, -1, 0, 0}, {34, -1, 0, 0},   {39, 2, 0, 0},
        {48, -1, 0, -1},  {58, 1, 0, -1}, {200, 1, 0, -1},
    });
    // The register is one byte wide, so the table size is cut to a byte before comparing.
    EXPECT_EQ(Value<uint8_t>(7, 99), static_cast<uint8_t>(GetMaxApps()));
    // Start-up complete and the app-update queue empty and idle.
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(Value<uint8_t>(7, 41), 1);
    // Taking away the start-up flag alone is enough to turn 7.41 back to 0, though the queue is
    // still idle.
    sys->SetStartupCompleteFlag(0);
    EXPECT_EQ(Value<uint8_t>(7, 41), 0);
}

// The floor of 10800 holds while 7.14 is 0. Entering that mode lifts the default 7200 to 10800,
// and a later 600 is accepted (answer 4) but stored as 10800. With 7.14 at 1 the same 600 is
// stored as it is.
TEST_F(SysAppRegisterTest, WakeModeZeroRaisesTheWakeSettingAndIntervalWritesAreFloored)
{
    EXPECT_EQ(Value<uint32_t>(9, 11), 7200u);
    ASSERT_EQ(SetValue<uint8_t>(7, 14, 0), 1);
    EXPECT_EQ(Value<uint32_t>(9, 11), 10800u);
    EXPECT_EQ(SetValue<uint32_t>(9, 11, 600), 4);
    EXPECT_EQ(Value<uint32_t>(9, 11), 10800u);
    // Leaving mode 0 comes before the second write of 600; otherwise it would be floored again.
    ASSERT_EQ(SetValue<uint8_t>(7, 14, 1), 1);
    EXPECT_EQ(SetValue<uint32_t>(9, 11, 600), 4);
    EXPECT_EQ(Value<uint32_t>(9, 11), 600u);
}

// 8.13 accepts a write and still reads 0, while 8.8 keeps its 200. 8.9 and 8.100 give nothing to
// read, not even a zero.
TEST_F(SysAppRegisterTest, U16Registers)
{
    CheckIntRows<uint16_t>(8, {
        {0, -1, 0, 0},     {7, -1, 0, 0},   {8, 200, 2, 200}, {9, -1, 0, -1},  {10, -1, 0, 7},
        {11, -1, 0, 1},    {12, -1, 0, 400}, {13, 5, 2, 0},   {14, -1, 0, 8},  {18, -1, 0, 0},
        {20, -1, 0, 1},    {21, -1, 0, 1},  {22, -1, 0, 1},   {23, -1, 0, 2},  {24, -1, 0, 32767},
        {100, 1, 0, -1},
    });
}

// The rows for one register form a sequence: 9.41 goes from 1 to 60 (120 clamped), stays at 60 on
// a write of 0, then becomes 15. Moving them changes the expected values. An unknown index reads
// as a four-byte 0 here, unlike in arrays 7 and 8, where nothing is answered.
TEST_F(SysAppRegisterTest, U32RegistersWithTheirClamps)
{
    CheckIntRows<uint32_t>(9, {
        {10, -1, 0, 1645010367},
        {32, -1, 0, 7628115},
        {33, -1, 0, 1},
        {34, -1, 0, 300},
        {34, 1000, 4, 300},     // the frequency is fixed: any value stores 300
        {34, 600, 4, 300},
        {41, -1, 0, 1},
        {41, 120, 4, 60},       // at most 60 minutes
        {41, 0, 4, 60},         // 0 keeps the period
        {41, 15, 4, 15},
        {42, -1, 0, 1000},
        {17, 123456, 4, 123456},
        {29, 77, 4, 77},
        {97, -1, 0, 10},
        {98, -1, 0, 2},
        {97, 100, 4, 100},      // the network device takes it: stored
        {5, -1, 0, GetStartupTime()},
        {250, -1, 0, 0},        // any other index reads 0
    });
    ASSERT_TRUE(WaitWritten());
    SystemSettings s{};
    std::memcpy(&s, root.read("/qxData/System.cfg").data() + 3, sizeof s);
    // The file holds the clamped values, not the requested ones: 300 although 1000 and 600 were
    // written.
    EXPECT_EQ(s.cpuMhz, 300u);
    EXPECT_EQ(s.backupMinutes, 15u);
    EXPECT_EQ(s.value9_17, 123456u);
}

// The register and the settings count in minutes, the running backup in seconds: 15 in 9.41 gives
// a period of 900.
TEST_F(SysAppRegisterTest, BackupPeriodZeroRestartsTheBackupWithThePeriodItHas)
{
    std::filesystem::create_directories(root.host("/mmcData/qxData"));
    // This write both stores the period and starts the backup.
    ASSERT_EQ(SetValue<uint32_t>(9, 41, 15), 4);
    EXPECT_TRUE(BackupRunning());
    EXPECT_EQ(BackupGetPeriod(), 900u);
    // Stopped by hand, so that a running backup further down can only be the work of the write of
    // 0.
    BackupStop();
    ASSERT_FALSE(BackupRunning());
    EXPECT_EQ(SetValue<uint32_t>(9, 41, 0), 4);
    EXPECT_EQ(Value<uint32_t>(9, 41), 15u);
    EXPECT_TRUE(BackupRunning()) << "restarted";
    EXPECT_EQ(BackupGetPeriod(), 900u);
    ASSERT_TRUE(WaitWritten());
    SystemSettings s{};
    std::memcpy(&s, root.read("/qxData/System.cfg").data() + 3, sizeof s);
    // The 0 is a request and is never stored as the period; the file keeps 15.
    EXPECT_EQ(s.backupMinutes, 15u);
    BackupStop();
}

TEST_F(SysAppRegisterTest, FloatRegisters)
{
    EXPECT_FLOAT_EQ(Value<float>(10, 2), 11.9f);
    EXPECT_FLOAT_EQ(Value<float>(10, 3), 10.9f);
    EXPECT_EQ(SetValue<float>(10, 2, 12.5f), 4);
    EXPECT_EQ(SetValue<float>(10, 3, 10.25f), 4);
    EXPECT_FLOAT_EQ(Value<float>(10, 2), 12.5f);
    EXPECT_FLOAT_EQ(Value<float>(10, 3), 10.25f);
    // A threshold that is no voltage is refused and changes nothing.
    for (uint16_t index : {2, 3})
        for (float bad : {std::nanf(""), -1.5f, INFINITY, -INFINITY})
            EXPECT_EQ(SetValue<float>(10, index, bad), 0) << "10." << index << " := " << bad;
    // Read again because the answer 0 alone does not prove that the old thresholds survived. NaN
    // is the awkward case: each ordered comparison with it is false, so a test for "below zero"
    // would not catch it.
    EXPECT_FLOAT_EQ(Value<float>(10, 2), 12.5f);
    EXPECT_FLOAT_EQ(Value<float>(10, 3), 10.25f);
    EXPECT_EQ(SetValue<float>(10, 3, 0.0f), 4);  // 0 V is a voltage
    EXPECT_FLOAT_EQ(Value<float>(10, 3), 0.0f);
    EXPECT_EQ(SetValue<float>(10, 0, 50.0f), 0);  // the CPU usage is read only
    float v = 1.0f;
    // 10.5 answers nothing, while 10.4 just below it reads as 0.
    EXPECT_EQ(Get(10, 5, &v, 4), 0);
    EXPECT_FLOAT_EQ(Value<float>(10, 4), 0.0f);
}

// 0.6 sets the read code and 0.7 the write code. The registers never give them back, so the test
// asks the app object for them.
TEST_F(SysAppRegisterTest, SecurityCodesAreWriteOnlyAndRefusedWhileTheSwitchIsOn)
{
    // Four digits and the terminator, which is also why a code write answers 5.
    char code[5];
    for (uint16_t index : {6, 7}) {
        EXPECT_EQ(SetText(index, "1234"), 5);
        EXPECT_EQ(Text(index), "<none>");
        char host[65] = {};
        EXPECT_EQ(Get(0, index, host, sizeof host, RegOrigin::Host), 0);
    }
    sys->GetReadSecurityCode(code);
    EXPECT_STREQ(code, "1234");

    // The switch takes effect while the device runs, with no restart: 7.3 shows it at once and the
    // next code write is refused.
    root.write("/dev/security/switch", "1\n");
    EXPECT_EQ(Value<uint8_t>(7, 3), 1);
    // Both origins are tried, since an internal write is held back by the switch just as a host's
    // is.
    EXPECT_EQ(SetText(7, "8888", RegOrigin::Host), 0);
    EXPECT_EQ(SetText(6, "8888"), 0);
    sys->GetWriteSecurityCode(code);
    EXPECT_STREQ(code, "1234");
    sys->GetReadSecurityCode(code);
    EXPECT_STREQ(code, "1234");

    root.write("/dev/security/switch", "0\n");
    // Shows that the refusals came from the switch: the same text to the same register is taken
    // once it is off.
    EXPECT_EQ(SetText(7, "8888"), 5);
    sys->GetWriteSecurityCode(code);
    EXPECT_STREQ(code, "8888");
}

// In array 3, index 0 is the number of slots and index n stands for slot n - 1, so 3.1 is the
// System app in slot 0 and 3.2 is slot 1.
TEST_F(SysAppRegisterTest, AppTableViewsAndTheRefusedWritesOfSlotZero)
{
    EXPECT_EQ(Value<uint8_t>(3, 0), GetAppCount());
    EXPECT_EQ(Value<uint8_t>(3, 1), 0);   // the System app
    EXPECT_EQ(Value<uint8_t>(3, 2), 3);   // a communication app
    EXPECT_EQ(Value<uint8_t>(3, 5), 255); // an empty slot
    EXPECT_EQ(Text(0), Text(32));
    char text[65] = {};
    ASSERT_GT(Get(4, 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "System");
    ASSERT_GT(Get(5, 1, text, sizeof text), 0);
    char part[65] = {};
    AppTableGetPartNumber(1, part);
    EXPECT_STREQ(text, part);
    EXPECT_EQ(Value<uint8_t>(1, 0), static_cast<uint8_t>(GetAppTypeCount() - 1));
    ASSERT_GT(Get(2, 1, text, sizeof text), 0);
    char name[65] = {};
    AppTypeTableGetName(1, name);
    EXPECT_STREQ(text, name);
    EXPECT_EQ(Value<uint8_t>(38, 1), 1);  // started

    // Slot 0 is never re-typed, re-created or given another row.
    EXPECT_EQ(SetValue<uint8_t>(3, 1, 9), 0);
    // 255 marks an empty slot, so accepting this would remove the System app.
    EXPECT_EQ(SetValue<uint8_t>(3, 1, 255), 0);
    EXPECT_EQ(SetValue<uint32_t>(20, 1, 1), 0);
    EXPECT_EQ(SetValue<uint32_t>(20, 0, 1), 0);
    EXPECT_EQ(SetText(0, "x"), 0);
    char row[65] = "Dir = \\Elsewhere";
    EXPECT_EQ(Set(6, 1, row, sizeof row), 0);
    // The same type again is refused too.
    EXPECT_EQ(SetValue<uint8_t>(3, 2, 3), 0);
    // Remote option 1 is never taken.
    EXPECT_EQ(SetValue<uint8_t>(42, 3, 1), 0);
    // Looks at slot 0 after the refusals, through the register and through the table, to show that
    // none of them changed its type.
    EXPECT_EQ(Value<uint8_t>(3, 1), 0);
    EXPECT_EQ(GetAppType(0), 0);
}

TEST_F(SysAppRegisterTest, LogRecordZeroIsTheNewestSystemLogLine)
{
    LogSystemEvent("first of two");
    LogSystemEvent("second of two");
    // Log lines are written after the call returns. Waiting for the later of the two covers the
    // first as well, since it was logged before.
    ASSERT_TRUE(WaitFor([&] { return SystemLog().find("second of two") != std::string::npos; }, 3000));
    uint8_t record[100] = {};
    ASSERT_EQ(Get(33, 0, record, sizeof record), 100);
    // Built with an explicit length so that the search covers the whole record; a plain C string
    // would end at the first zero byte.
    EXPECT_NE(std::string(reinterpret_cast<char*>(record), 100).find("second of two"), std::string::npos);
    ASSERT_EQ(Get(33, 1, record, sizeof record), 100);
    EXPECT_NE(std::string(reinterpret_cast<char*>(record), 100).find("first of two"), std::string::npos);
    // Reading past the records on offer gives no bytes rather than an empty record.
    EXPECT_EQ(Get(33, 100, record, sizeof record), 0);
    // A buffer smaller than a record is refused, never overrun.
    uint8_t small[50];
    EXPECT_EQ(Get(33, 0, small, sizeof small), 0);
}

// The block is a fixed head of 138 bytes, then one byte per slot, then the app, row and type
// sections. The head carries the counts needed to find the later parts.
TEST_F(SysAppRegisterTest, AppInformationBlockDescribesTheTable)
{
    std::vector<uint8_t> block(20000);
    const int n = Get(19, 0, block.data(), static_cast<uint32_t>(block.size()));
    // Has to end the test on failure, because the checks below index the block by offsets that a
    // short answer would not have filled.
    ASSERT_GT(n, 138);
    EXPECT_EQ(n, AppRegisterGetSize(0, 19));
    // Bytes 4 to 7 hold the length of the whole block, which must agree with both the read's
    // answer and the size reported for the array.
    uint32_t total = 0;
    std::memcpy(&total, &block[4], 4);
    EXPECT_EQ(total, static_cast<uint32_t>(n));
    EXPECT_EQ(block[0], 138);
    EXPECT_EQ(block[10], GetAppCount());
    EXPECT_EQ(block[13], 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[94]), 10), "QUORRALIX ");
    const uint32_t slots = block[10], apps = block[11], rows = block[14], types = block[15];
    // With 6 slots, 3 apps, 4 rows and 5 types, for example, the length is 138 + 6 + 132 + 4 + 165
    // = 445.
    EXPECT_EQ(total, 138 + slots + 44 * apps + rows + 33 * types);
    EXPECT_EQ(block[138], 0);  // slot 0: the System app
    // The app section starts behind the slot bytes, and its first entry begins with the app's
    // name, ended by a zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[138 + slots])), "System");
    // Too small a buffer: refused.
    std::vector<uint8_t> small(100);
    EXPECT_EQ(Get(19, 0, small.data(), static_cast<uint32_t>(small.size())), 0);
}

TEST_F(SysAppRegisterTest, FeatureBytesComeFromTheBoard)
{
    // The device is stopped while the board's file changes, so the new bytes are there for the
    // start that follows.
    Stop();
    root.write("/dev/board/features", "11 22 33\n");
    Start();
    // Index 0 gives the number of feature bytes and 1 to 85 the bytes themselves, read as
    // hexadecimal: "11 22 33" gives 0x11 at 1 and 0x33 at 3. Those the file does not supply read
    // 0.
    EXPECT_EQ(Value<uint8_t>(43, 0), 85);
    EXPECT_EQ(Value<uint8_t>(43, 1), 0x11);
    EXPECT_EQ(Value<uint8_t>(43, 3), 0x33);
    EXPECT_EQ(Value<uint8_t>(43, 85), 0);
    // A mark that shows whether the read stores anything: index 86 answers 1 but leaves the 0xAB
    // in place.
    uint8_t v = 0xAB;
    EXPECT_EQ(Get(43, 86, &v, 1), 1);
    EXPECT_EQ(v, 0xAB);
}

TEST_F(SysAppRegisterTest, StoredReferencesAreFollowedForTypeSizeValueAndText)
{
    // Gives the register that will be referred to a value other than 0 and 1, so that 2 in 9.52
    // and "2" in 0.25 can be told from a default, and from the size 1 in 9.19.
    ASSERT_EQ(SetValue<uint8_t>(7, 15, 2), 1);
    EXPECT_EQ(Value<uint8_t>(7, 20), 0);
    // App 0, array 7, index 15: the byte just set to 2.
    const Register date{0, 7, 15};
    EXPECT_EQ(SetValue<Register>(13, 1, date), 4);
    EXPECT_EQ(SetValue<Register>(13, 0, date), 4);
    // Was 0 before the references were stored.
    EXPECT_EQ(Value<uint8_t>(7, 20), 1);
    EXPECT_EQ(Value<Register>(13, 1), date);
    EXPECT_EQ(Value<uint32_t>(9, 18), static_cast<uint32_t>(RegTypeUCHAR));
    EXPECT_EQ(Value<uint32_t>(9, 19), 1u);
    EXPECT_EQ(Value<uint32_t>(9, 52), 2u);
    EXPECT_EQ(Text(25), "2");
    EXPECT_EQ(SetValue<Register>(13, 2, date), 0);
}

TEST_F(SysAppRegisterTest, CalibrationRecordIsReadAndWrittenWhole)
{
    TUBECALSTRUC cal;
    cal.before.zeroShift = 1.5f;
    cal.after.state = 3;
    cal.reg = Register{4, 40, 0};
    EXPECT_EQ(Set(47, 0, &cal, sizeof cal), 164);
    TUBECALSTRUC back;
    ASSERT_EQ(Get(47, 0, &back, sizeof back), 164);
    EXPECT_EQ(std::memcmp(&cal, &back, sizeof cal), 0);
    // 100 of the 164 bytes: the length has to be that of the full record.
    EXPECT_EQ(Set(47, 0, &cal, 100), 0);  // a part of a record is refused
    // Hosts read it but never write it.
    TUBECALSTRUC other;
    EXPECT_EQ(Set(47, 0, &other, sizeof other, RegOrigin::Host), 0);
    ASSERT_EQ(Get(47, 0, &back, sizeof back, RegOrigin::Host), 164);
    // Still the record written first, so the host's attempt left no trace.
    EXPECT_EQ(std::memcmp(&cal, &back, sizeof cal), 0);
}

TEST_F(SysAppRegisterTest, TypeWritesChangeTheTableAtOnceAndTheAppAtTheNextWrite)
{
    // Starts from an idle update queue, so that the pending byte and the type change seen below
    // belong to this write.
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(SetValue<uint8_t>(3, 6, 63, RegOrigin::Host), 1);  // slot 5: a PID app
    EXPECT_EQ(GetAppRecordType(5), 63);
    // Read straight after the write, because the byte counts down from 4 as time passes.
    EXPECT_EQ(Value<uint8_t>(46, 6), 4);                         // pending for four seconds
    // The comparison is with the table, which already says 63, and not with the running app, which
    // has yet to change.
    EXPECT_EQ(SetValue<uint8_t>(3, 6, 63), 0);                   // unchanged: refused
    // The limit of 5000 leaves room for the four seconds of waiting before the app is replaced.
    ASSERT_TRUE(WaitFor([] { return GetAppType(5) == 63; }, 5000));
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(Value<uint8_t>(7, 41), 1);
    // Type 255 empties the slot again, by the same delayed route.
    EXPECT_EQ(SetValue<uint8_t>(3, 6, 255), 1);
    ASSERT_TRUE(WaitFor([] { return GetAppType(5) == 255; }, 5000));
}

TEST_F(SysAppRegisterTest, PendingBytesAreReadWrittenAndCountedDown)
{
    EXPECT_EQ(SetValue<uint8_t>(46, 20, 3), 1);
    EXPECT_EQ(Value<uint8_t>(46, 20), 3);
    // Called directly, so the test sees one step, from 3 to 2, without waiting for the clock.
    sys->CountDownPendingBytes();
    EXPECT_EQ(Value<uint8_t>(46, 20), 2);
    EXPECT_EQ(SetValue<uint8_t>(46, 255, 3), 0);
}

// 37.0 is the survey's setting. Behind it come rows of 13 registers, row r starting at 1 + 13 * r:
// row 0 is 1 to 13, row 1 is 14 to 26. The last register of a row holds the app's slot, or 255
// when the row is empty.
TEST_F(SysAppRegisterTest, CycleStatisticsRankTheSlowestApps)
{
    EXPECT_EQ(Value<uint32_t>(37, 0), 5u);
    EXPECT_EQ(Value<uint32_t>(37, 13), 255u);  // no row yet
    // Two apps with cycles of their own: slot 1 slow, slot 2 quick.
    for (int i = 0; i < 3; ++i) {
        // These cycles come before the survey is restarted and must not be counted: below, each of
        // the two apps is expected to show 3 cycles, not 6.
        GetApp(1)->CycleStart();
        OSAL_sleep(20);
        GetApp(1)->CycleEnd();
        GetApp(2)->CycleStart();
        GetApp(2)->CycleEnd();
    }
    EXPECT_EQ(SetValue<uint32_t>(37, 0, 1), 4);
    // 37.12 is the end time of row 0 (1 + 11); reading 0 shows that the old rows are gone.
    EXPECT_EQ(Value<uint32_t>(37, 12), 0u);  // starts the survey at once: rows cleared
    for (int i = 0; i < 3; ++i) {
        GetApp(1)->CycleStart();
        OSAL_sleep(20);
        GetApp(1)->CycleEnd();
        GetApp(2)->CycleStart();
        GetApp(2)->CycleEnd();
    }
    // One step for each slot in the table, so that slots 1 and 2 both get their turn before the
    // rows are read.
    for (uint32_t s = 0; s < GetAppCount(); ++s)
        sys->CycleSurveyStep();
    // Rows: crossed seconds first, then the latest end within the second.
    std::vector<uint32_t> appsSeen;
    // The highest values there are, so the first row passes the order check whatever it holds.
    uint32_t lastCrossed = 0xFFFFFFFFu, lastEnd = 0xFFFFFFFFu;
    for (uint16_t row = 0; row < 5; ++row) {
        const uint16_t base = static_cast<uint16_t>(1 + 13 * row);
        const uint32_t app = Value<uint32_t>(37, base + 12);
        if (app == 255)
            break;
        appsSeen.push_back(app);
        const uint32_t crossed = Value<uint32_t>(37, base + 7);
        const uint32_t end = Value<uint32_t>(37, base + 11);
        // A row with more crossed seconds comes first even if its end is earlier: 1 crossed ending
        // at 100 stands above 0 crossed ending at 900000. Equal ends are allowed.
        EXPECT_TRUE(crossed < lastCrossed || (crossed == lastCrossed && end <= lastEnd)) << "row " << row;
        lastCrossed = crossed;
        lastEnd = end;
        if (app == 1 || app == 2) {
            EXPECT_EQ(Value<uint32_t>(37, base + 8), 3u) << "cycles since the restart, app " << app;
        }
        if (app == 1) {
            // Each cycle of slot 1 sleeps for 20 ms, which is 20000 in microseconds. Slot 2 has no
            // such bound, as it does no work between start and end.
            EXPECT_GE(Value<uint32_t>(37, base + 6), 20000u);  // maxElapsedUs
        }
    }
    // Without these two checks the loop would also pass on an empty table, having compared
    // nothing.
    EXPECT_NE(std::find(appsSeen.begin(), appsSeen.end(), 1u), appsSeen.end());
    EXPECT_NE(std::find(appsSeen.begin(), appsSeen.end(), 2u), appsSeen.end());
}

TEST_F(SysAppRegisterTest, RestartAndRebootRequestsAreRecordedNotCarriedOut)
{
    // "warm" in any letter case restarts the program: the reset flag is set
    // and the main loop's orderly shutdown is asked for (the process is not
    // ended at once: pending writes would be lost).
    EXPECT_EQ(SetText(0, "warm"), 5);
    EXPECT_EQ(GetRegistryFlag("ResetFlag"), 1u);
    EXPECT_EQ(GetRegistryFlag("ShutdownFlag"), 1u);
    // The flags are the whole effect: nothing has asked for the process to be ended.
    EXPECT_EQ(root.read("/dev/process/terminate.log").find("terminate pid"), std::string::npos);
    // Both flags are cleared so that finding them at 1 after "Cold" proves that this request set
    // them itself.
    SetRegistryFlag("ResetFlag", 0);
    SetRegistryFlag("ShutdownFlag", 0);
    // "Cold" marks the clean reboot and the cold boot; main reboots after
    // the shutdown (tests/process).
    EXPECT_EQ(SetText(0, "Cold"), 5);
    EXPECT_EQ(GetRegistryFlag("ResetFlag"), 1u);
    EXPECT_EQ(GetRegistryFlag("ShutdownFlag"), 1u);
    EXPECT_NE(root.read("/dev/board/board.log").find("cold boot status 1"), std::string::npos);
    EXPECT_NE(root.read("/dev/system/cleanreboot.log").find("clean reboot flag"), std::string::npos);
    // The operator restart says so in the system log.
    EXPECT_EQ(SetValue<uint8_t>(7, 5, 1), 1);
    ASSERT_TRUE(WaitFor([&] { return SystemLog().find("Operator Reseting System") != std::string::npos; }, 3000));
    EXPECT_EQ(GetRegistryFlag("BootFlag"), 0u);
}

// Each step is checked twice: the register shows the state the app holds, and the device's log
// shows that the watchdog itself was started or disarmed.
TEST_F(SysAppRegisterTest, TheWatchdogIsArmedAndDisarmedByRegister)
{
    EXPECT_EQ(Value<uint8_t>(7, 9), 0);
    EXPECT_EQ(SetValue<uint8_t>(7, 9, 1), 1);
    EXPECT_EQ(Value<uint8_t>(7, 9), 1);
    EXPECT_NE(root.read("/dev/watchdog/watchdog.log").find("start"), std::string::npos);
    EXPECT_EQ(SetValue<uint8_t>(7, 9, 0), 1);
    EXPECT_EQ(Value<uint8_t>(7, 9), 0);
    EXPECT_NE(root.read("/dev/watchdog/watchdog.log").find("disarm"), std::string::npos);
}

}  // namespace
