// Registers 249-254 of the PID app, its event log and its three files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pidApp/PidFixture.h"
#include "qxBaseApp/AppCatalog.h"

namespace qx::test {
namespace {

// The rows run in order on one app and build on each other. Remote command 22 logs the old text
// Remote Auto because the row before it stored 4, and the refused 9 still reads 22.
TEST_F(PidTest, WritesAreStoredByTheirRulesAndLogTheirEvents)
{
    const struct {
        const char* name;
        uint8_t array;
        uint16_t index;
        // Byte rows pass only the first byte of this word, which holds the value on a
        // little-endian machine. For floats, 0xC0400000 is -3, 0x42480000 is 50 and 0xBF800000 is
        // -1.
        uint32_t write;  // raw bytes (a float's bits for array 252)
        // Bytes taken, 0 for a refusal. A write can be taken and still store something else: 5
        // into 251.1 answers 4 and reads back as 20.
        int answer;
        uint32_t reads;
        int64_t event;  // newest event code after the write, -1 none
        const char* oldText;
        const char* newText;
    } cases[] = {
        {"rest below 20", 251, 1, 5, 4, 20, 22, "1000", "20"},
        {"minimum controller time 0", 251, 0, 0, 4, 1, -1, "", ""},
        {"minimum controller time 5", 251, 0, 5, 4, 5, 27, "1", "5"},
        {"gain 0 refused", 252, 18, 0, 0, 0x42C80000u /*100*/, -1, "", ""},
        {"gain 50", 252, 18, 0x42480000u, 4, 0x42480000u, 23, "100", "50"},
        {"primary dead band -3 stores 3", 252, 1, 0xC0400000u, 4, 0x40400000u, 40, "0", "3"},
        {"override dead band -3 as written", 252, 6, 0xC0400000u, 4, 0xC0400000u, 60, "0", "-3"},
        {"negative zero limit: no effect", 252, 36, 0xBF800000u, 4, 0, -1, "", ""},
        {"remote command 6 stores Remote Auto", 250, 19, 6, 1, 4, -1, "", ""},
        {"remote command 22", 250, 19, 22, 1, 22, 5, "Remote Auto", "Remote Open"},
        {"remote command 9 refused", 250, 19, 9, 0, 22, -1, "", ""},
        {"controller type 3 refused", 250, 1, 3, 0, 0, -1, "", ""},
        {"controller type 2", 250, 1, 2, 1, 2, 25, "Primary Only", "Primary w/ Override"},
        {"shutdown mode 3 stores 2", 250, 25, 3, 1, 2, 9, "Manual", "Retain"},
        {"hold mode 3 refused", 250, 26, 3, 0, 0, -1, "", ""},
        {"manual tracking", 250, 8, 7, 1, 1, 12, "No", "Yes"},
        {"contract hour 24 refused", 250, 17, 24, 0, 0, -1, "", ""},
        {"event override threshold 0 refused", 250, 18, 0, 0, 2, -1, "", ""},
        {"controller state refused", 250, 13, 1, 0, 0, -1, "", ""},
        {"capacity refused", 251, 8, 5, 0, 1000, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 251.9 is the number of logged events and 251.1000 the code of the newest one. Together
        // they show whether a write logged anything.
        const int64_t before = GetU32(9);
        const uint32_t newestBefore = static_cast<uint32_t>(GetU32(1000));
        const uint32_t size = c.array == 250 ? 1 : 4;
        EXPECT_EQ(AppRegisterSet(kPidSlot, c.array, c.index, &c.write, size, RegOrigin::Host), c.answer);
        // Zeroed first, because a byte register fills only the lowest byte and the whole word is
        // compared.
        uint32_t v = 0;
        ASSERT_EQ(AppRegisterGet(kPidSlot, c.array, c.index, &v, size, RegOrigin::Host), static_cast<int>(size));
        EXPECT_EQ(v, c.reads);
        if (c.event < 0) {
            // The row for remote command 6 is left out: its write changes the stored value, and
            // for this row -1 means that the log is not checked.
            if (std::string(c.name).find("6 stores") == std::string::npos) {
                EXPECT_EQ(GetU32(9), before);
                EXPECT_EQ(static_cast<uint32_t>(GetU32(1000)), newestBefore);
            }
            continue;
        }
        EXPECT_EQ(GetU32(1000), c.event);
        EXPECT_EQ(GetText(1000), c.oldText);
        EXPECT_EQ(GetText(2000), c.newText);
    }
}

// The board part number as the simulated EEPROM gives it.
void UseBoard(const TempRoot& root, const char* partNumber)
{
    // The zeros behind the part number end its text, so the copy needs no NUL of its own.
    std::string image(8192, '\0');
    std::memcpy(&image[0], partNumber, std::strlen(partNumber));
    root.write("/dev/eeprom/unit1.bin", image);
    // Has to follow the write, because the board type the tests look at comes from this reading of
    // the image.
    ReadBoardPartNumber();
}

// One row per float serves its read and its write: a stored float reads
// back as written and logs its own event; the quiet ones log none; the
// read-only ones refuse.
TEST_F(PidTest, EveryStoredFloatReadsBackAndLogsItsEvent)
{
    const struct {
        uint16_t index;
        int64_t event;  // -1: none
    } cases[] = {{0, -1},  {1, 40},  {2, 41},  {3, 42},  {4, 43},  {5, -1},  {6, 60},  {7, 61},
                 {8, 62},  {9, 63},  {10, 44}, {11, 45}, {12, 64}, {13, 65}, {14, 46}, {15, 66},
                 {16, 17}, {17, 18}, {18, 23}, {28, 30}, {30, 49}, {31, 47}, {32, 48}, {33, 69},
                 {34, 67}, {35, 68}, {36, 10}, {37, 28}, {43, -1}, {44, -1}};
    // Every row writes a new value, from 2.25 up to 31.25, so a read that returned another row's
    // register would show. Quarters are exact in a float, which allows the comparison without a
    // tolerance.
    float v = 1.25f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const int64_t count = GetU32(9);
        v += 1.0f;
        ASSERT_EQ(SetF(c.index, v), 4);
        EXPECT_EQ(GetF(c.index), v);
        if (c.event < 0) {
            EXPECT_EQ(GetU32(9), count);
        } else {
            EXPECT_EQ(GetU32(9), count + 1);
            EXPECT_EQ(GetU32(1000), c.event);
        }
        // The same value again changes nothing and logs nothing.
        ASSERT_EQ(SetF(c.index, v), 4);
        // The count still stands where the first write left it, so a repeated value adds no event.
        EXPECT_EQ(GetU32(9), c.event < 0 ? count : count + 1);
    }
    for (uint16_t index : {19, 20, 24, 25, 38, 39, 40, 41, 42, 45, 46}) {
        SCOPED_TRACE(index);
        // The plain comparison below needs a number here, since a NaN would not equal itself.
        const float before = GetF(index);
        EXPECT_EQ(SetF(index, 99.0f), 0);
        EXPECT_EQ(GetF(index), before);
    }
}

// One row per byte setting serves its read and its write: a value in
// range reads back as written and logs the setting's own event.
TEST_F(PidTest, EveryByteSettingReadsBackAndLogsItsEvent)
{
    // Each value has to differ from what the app starts with, because the test expects exactly one
    // new event per write.
    const struct {
        uint16_t index;
        uint8_t value;
        uint32_t event;
    } cases[] = {{1, 1, 25},  {8, 1, 12},  {12, 1, 6},  {17, 7, 16}, {18, 9, 15}, {20, 3, 7},
                 {23, 2, 50}, {24, 3, 70}, {25, 1, 9},  {26, 2, 14}, {7, 1, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const int64_t count = GetU32(9);
        ASSERT_EQ(SetU8(c.index, c.value), 1);
        EXPECT_EQ(GetU8(c.index), c.value);
        EXPECT_EQ(GetU32(9), count + 1);
        EXPECT_EQ(GetU32(1000), c.event);
    }
}

TEST_F(PidTest, TheBoardTypeDecidesTheDigitalOutputSettings)
{
    // One row per board: the type, what 250.10 answers, and which of the two settings the board
    // accepts.
    const struct {
        const char* partNumber;
        uint32_t boardType;
        int kind;
        bool outputType;  // 250.6 takes effect
        bool module;      // 250.9 is taken
    } boards[] = {
        {"2100104", 4, 0, false, false},
        {"2100105", 5, 1, true, false},
        {"2100101", 1, 1, true, true},
        {"2100107", 7, 2, true, true},
    };
    for (const auto& b : boards) {
        SCOPED_TRACE(b.partNumber);
        UseBoard(root, b.partNumber);
        ASSERT_EQ(GetBoardType(), b.boardType);
        EXPECT_EQ(GetU8(10), b.kind);
        // The write answers 1 on every board, even where it has no effect. On 2100104 the register
        // still reads 0 afterwards, so the answer alone proves nothing.
        EXPECT_EQ(SetU8(6, 1), 1);
        EXPECT_EQ(GetU8(6), b.outputType ? 1 : 0);
        // Back to 0, so the next board's read of 250.6 shows its own write and not this one.
        ASSERT_EQ(SetU8(6, 0), 1);
        EXPECT_EQ(SetU8(9, 3), b.module ? 1 : 0);
        EXPECT_EQ(GetU8(9), b.module ? 3 : 0);
        // Only a board that took the 3 has to be set back; the others refuse 250.9 altogether.
        if (b.module) {
            ASSERT_EQ(SetU8(9, 0), 1);
        }
    }
    // Ends on this board whatever the order of the rows above.
    UseBoard(root, "2100107");
}

TEST_F(PidTest, TheNewestEventReadsAsTimeCodeTypeTextsAndRawValues)
{
    // Moved off the start time, so the stamp checked below cannot be that of a start event.
    g_pidNow.store(kPidEpoch + 77);
    ASSERT_EQ(SetU32(1, 5), 4);
    // The thousands choose the field and the rest the age, with 0 the newest. In array 251, 1000
    // is the code, 2000 the time and 3000 the value type; in array 253 they are old text, new text
    // and description.
    EXPECT_EQ(GetU32(1000), 22);
    EXPECT_EQ(GetU32(2000), kPidEpoch + 77);
    EXPECT_EQ(GetU32(3000), RegTypeULONG);
    EXPECT_EQ(GetText(3000), "DO Rest");
    uint8_t raw[65] = {};
    ASSERT_EQ(AppRegisterGet(kPidSlot, 249, 2000, raw, sizeof raw), 65);
    uint32_t v = 0;
    std::memcpy(&v, raw, 4);
    // The log holds the value as stored, 20, not the 5 that was written.
    EXPECT_EQ(v, 20u);
    // Past the count: nothing.
    EXPECT_EQ(GetU32(1000 + static_cast<uint16_t>(GetU32(9))), -1);
}

TEST_F(PidTest, AnUnreadableRegisterIsRefusedAndReportedOnce)
{
    const int64_t before = GetU32(9);
    const Register bad{kPidHoldSlot, 0, 500};
    // The same bad reference is written twice. Both writes are refused, but only the first adds an
    // event.
    EXPECT_EQ(SetReg(0, bad), 0);
    EXPECT_EQ(SetReg(0, bad), 0);
    EXPECT_EQ(GetU32(9), before + 1);
    EXPECT_EQ(GetU32(1000), 31);
    // All zero switches the input off; a readable one is an event 80.
    EXPECT_EQ(SetReg(0, Register{}), 4);
    EXPECT_EQ(SetReg(0, Hold(0)), 4);
    EXPECT_EQ(GetU32(1000), 80);
    EXPECT_EQ(GetText(2000), "4.0.0");
}

TEST_F(PidTest, TheLogKeepsTheNewestThousandEvents)
{
    const int64_t start = GetU32(9);
    // The 1001 writes run from 3000 to 4000 and log one event each, one more than the log holds.
    // So 253.2000 reads 4000, and the oldest entry, 999 places further, reads 3001.
    for (uint32_t i = 0; i < 1001; ++i)
        ASSERT_EQ(SetU32(2, 3000 + i), 4);
    EXPECT_EQ(GetU32(9), 1000);
    EXPECT_EQ(GetText(2000), "4000");
    // The oldest kept is the second change; the first one and the start
    // events dropped off.
    EXPECT_EQ(GetText(2999), "3001");
    // At least one event was there before the loop, so more than one entry had to drop off.
    EXPECT_GE(start, 1);
}

TEST_F(PidTest, ATextWithoutItsNulEndsAtSixtyFourCharacters)
{
    char bytes[65];
    // All 65 bytes are letters, so the app has to end the text itself and gives up the last byte
    // for it.
    std::memset(bytes, 'A', sizeof bytes);
    ASSERT_EQ(SetTextBytes(1, bytes), 65);
    EXPECT_EQ(GetText(1), std::string(64, 'A'));
    EXPECT_EQ(GetU32(1000), 88);
    EXPECT_EQ(GetText(2000), std::string(64, 'A'));
    ASSERT_EQ(SetTextBytes(0, bytes), 65);
    EXPECT_EQ(GetText(0), std::string(64, 'A'));
}

TEST_F(PidTest, TheFilesHaveTheirSizesAndSurviveARestart)
{
    SetUpAnalogLoop(1, 0.5f, 10);
    ASSERT_EQ(SetF(0, 42.5f), 4);
    ASSERT_EQ(SetF(29, 2.5f), 4);
    // The last logged change before the save, since 252.43 logs no event. That is why DO Rest
    // stands right behind Restart in the log at the end.
    ASSERT_EQ(SetU32(1, 5), 4);
    ASSERT_EQ(SetF(43, 33), 4);
    SaveNow();
    // The configuration is 591 bytes followed by two blocks of 52, which makes 695. Tests below
    // patch the file by these offsets.
    EXPECT_EQ(File("PidCtrl.cfg").size(), 695u);
    EXPECT_EQ(File("PidWarm.dat").size(), 67u);
    // The log file has its full size although only a few events are in it.
    EXPECT_EQ(File("PidEvent.dat").size(), 144015u);
    const int64_t events = GetU32(9);
    Restart();
    ASSERT_NE(Pid(), nullptr);
    EXPECT_EQ(GetF(0), 42.5f);
    EXPECT_EQ(GetF(29), 2.5f);
    EXPECT_EQ(GetF(43), 33.0f);
    EXPECT_EQ(GetU32(1), 20);
    // The stored events come back and the restart adds one of its own.
    EXPECT_EQ(GetU32(9), events + 1);
    EXPECT_EQ(GetText(3000), "Restart");
    EXPECT_EQ(GetText(3001), "DO Rest");
}

TEST_F(PidTest, AMissingConfigurationIsAColdStartAndAMissingWarmFileIsReported)
{
    SaveNow();
    Restart();
    EXPECT_EQ(GetText(3000), "Restart");
    // Three bytes instead of the 67 of a warm file. The app still restarts, and the failed read is
    // logged after the Restart event, so it is the newest.
    root.write("/qxData/PID-1/PidWarm.dat", "bad");
    Restart();
    EXPECT_EQ(GetText(3000), "No Warm Read");
    EXPECT_EQ(GetText(3001), "Restart");
    // The app is down before its folder goes, so nothing is using the files while they are
    // removed.
    Shutdown();
    RemoveTree(root.host("/qxData/PID-1"));
    Restart();
    // The log was in the removed folder too, so the cold start is its only event.
    EXPECT_EQ(GetU32(9), 1);
    EXPECT_EQ(GetText(3000), "Cold");
}

TEST_F(PidTest, AStoredIntervalBelowOneLoadsAsOne)
{
    ASSERT_EQ(SetF(29, 3), 4);
    SaveNow();
    // The file is patched only while the app is down and is read again at the next start.
    Shutdown();
    std::string cfg = File("PidCtrl.cfg");
    ASSERT_EQ(cfg.size(), 695u);
    const float zero = 0;
    // The blocks start at 591 and 643, and the interval lies 44 bytes into each, at 635 and 687.
    // Both copies get the zero, so neither can supply the old 3.
    for (size_t block : {591u, 643u})
        std::memcpy(&cfg[block + 12 + 32], &zero, 4);
    root.write("/qxData/PID-1/PidCtrl.cfg", cfg);
    Restart();
    EXPECT_EQ(GetF(29), 1.0f);
    EXPECT_EQ(GetText(3000), "Restart");
}

TEST_F(PidTest, AShortConfigurationIsReadAndUpgraded)
{
    SaveNow();
    Shutdown();
    std::string cfg = File("PidCtrl.cfg");
    ASSERT_EQ(cfg.size(), 695u);
    // Size 500: the first 500 bytes, then the blocks at 507.
    const uint32_t size = 500;
    // The size field sits at offset 3, and the bytes it counts begin at 7. It has to match the cut
    // made in the next step.
    std::memcpy(&cfg[3], &size, 4);
    // Leaves out the 84 bytes from 507 to 591 and keeps the two blocks at the end. The file
    // shrinks from 695 to 611 bytes.
    std::string shorter = cfg.substr(0, 7 + 500) + cfg.substr(591);
    root.write("/qxData/PID-1/PidCtrl.cfg", shorter);
    Restart();
    // Logged behind the stored log, which is read after the configuration.
    EXPECT_EQ(GetText(3000), "Restart");
    EXPECT_EQ(GetText(3001), "Configuration Upgrade");
    // The upgrade event is one place behind the newest, and its texts are the file length before
    // and after: 611 and 695.
    EXPECT_EQ(GetText(1001), "611");
    EXPECT_EQ(GetText(2001), "695");
}

}  // namespace
}  // namespace qx::test
