// The board's own I/O of the I/O Interface app on the simulated board
// (ROOT/dev/board/): converter samples, calibrated inputs, voltages and
// their weighting factors, counters and "IOS.cfg". The test runs the
// thread's passes itself.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "KmioFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/WriteCfgService.h"
#include "iosApp/pkdioApp/pkdIosBaseApp.h"
#include "tubeApp/aga3/aga3App.h"

namespace qx::kmiotest {
namespace {

constexpr const char* kInput1Cal = "/qxData/Calibration/IOS_CAL/PKD/2102001-AI1.cal";
constexpr const char* kVoltageCal = "/qxData/Calibration/IOS_CAL/PKD/Voltage.cal";

class PkdIosTest : public KmioTest {
protected:
    void SetUp() override
    {
        StandAlone();
        KmioTest::SetUp();
    }
    // Starts the app and runs the first board pass, which comes once per start and ahead of any
    // Pass. Files the start should find must be written before this call.
    void Start()
    {
        StartApp();
        board = dynamic_cast<cPkdIosBaseApp*>(app);
        ASSERT_NE(board, nullptr);
        board->FirstBoardPass();
    }
    // Records 0-8 of the converter: {count, status}.
    void Converter(std::initializer_list<std::pair<uint32_t, uint8_t>> recs)
    {
        // One line per record, count then status. Tests may give fewer than nine records; most
        // inputs need only the first eight.
        std::string t;
        for (auto [c, s] : recs)
            t += std::to_string(c) + " " + std::to_string(s) + "\n";
        root.write("/dev/board/converter", t);
    }
    void Pass(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            board->BoardPass();
    }
    // Writes the configuration before stopping, so pending calibrations and settings are on file
    // when the new app object loads them. Start also renews the board pointer, which is stale once
    // the app has stopped.
    void Restart()
    {
        app->WriteConfig();
        StopApp();
        Start();
    }
    cPkdIosBaseApp* board = nullptr;
};

TEST_F(PkdIosTest, CountersPrimeThenAddTheirMovement)
{
    // Both counters start away from 0, so a count booked by mistake at the start would show. 65530
    // is also close to the 16-bit limit that the next reading crosses.
    root.write("/dev/board/counter1", "65530 100\n");
    root.write("/dev/board/counter2", "7 8\n");
    Start();
    Pass(2);
    // Counts from before the start are not booked.
    for (uint16_t k = 0; k < 4; ++k) {
        EXPECT_EQ(Get<uint32_t>(0, 108 + k), 0u) << k;
        EXPECT_EQ(Get<uint32_t>(0, 100 + k), 0u) << k;
    }
    // Register 120 shows the counter as read, while 100 and 108 show only movement since the
    // start.
    EXPECT_EQ(Get<uint32_t>(0, 120), 65530u);
    root.write("/dev/board/counter1", "4 103\n");
    Pass(2);  // read in one pass, processed in the next
    // The counter wrapped from 65530 to 4: 6 counts up to 65536 and 4 more make 10. The second
    // counter moved plainly from 100 to 103.
    EXPECT_EQ(Get<uint32_t>(0, 108), 10u);
    EXPECT_EQ(Get<uint32_t>(0, 109), 3u);
    EXPECT_EQ(Get<uint32_t>(0, 100), 10u);
    Pass();
    // Register 100 holds the latest movement only. One more pass without new counts puts it back
    // to 0, with the 10 now at 104.
    EXPECT_EQ(Get<uint32_t>(0, 100), 0u);
    EXPECT_EQ(Get<uint32_t>(0, 104), 10u);
    // A total may be preset and answers its 4 bytes; the movement at 100 is read-only and answers
    // 0.
    EXPECT_EQ(Set<uint32_t>(0, 108, 500u), 4);
    EXPECT_EQ(Get<uint32_t>(0, 108), 500u);
    EXPECT_EQ(Set<uint32_t>(0, 100, 5u), 0);
}

TEST_F(PkdIosTest, VoltageCalibrationNeedsACountDifference)
{
    Converter({{0, 64}, {0, 64}, {0, 64}, {0, 64}, {0, 64}, {0, 0}, {0, 0}, {1000, 64}});
    root.write("/dev/board/voltage0", "24000\n");
    root.write("/dev/board/voltage1", "-2000\n");
    Start();
    Pass(2);
    // The voltage is the count times its factor. The 1000 in converter record 7, which is taken
    // off the analog inputs, plays no part here.
    EXPECT_FLOAT_EQ(Get<float>(3, 5), 24000 * kVoltageFactor1);
    EXPECT_FLOAT_EQ(Get<float>(3, 6), -2000 * kVoltageFactor2);
    // Writing the measured voltage sets the factor rather than the value: 12.0 / 24000 = 0.0005,
    // shown at register 180.
    ASSERT_EQ(Set<float>(3, 5, 12.0f), 4);
    EXPECT_FLOAT_EQ(Get<float>(3, 180), 0.0005f);
    EXPECT_FLOAT_EQ(Get<float>(3, 5), 12.0f);
    const std::string cal = root.read(kVoltageCal);
    // The file is two floats, one factor for each voltage. Calibrating the first must write the
    // second back with the factor it had.
    ASSERT_EQ(cal.size(), 8u);
    float f[2];
    std::memcpy(f, cal.data(), 8);
    EXPECT_FLOAT_EQ(f[0], 0.0005f);
    EXPECT_FLOAT_EQ(f[1], kVoltageFactor2);
    // No count difference: refused, the file and the factor stay.
    root.write("/dev/board/voltage0", "0\n");
    Pass(2);
    // A count of 0 gives nothing to divide by, so the write answers 0.
    EXPECT_EQ(Set<float>(3, 5, 12.0f), 0);
    EXPECT_FLOAT_EQ(Get<float>(3, 180), 0.0005f);
    EXPECT_EQ(root.read(kVoltageCal), cal);
    // The board default (none in the EEPROM): 0, shown as 128.
    EXPECT_EQ(Get<uint16_t>(1, 23), 64);
    // Switching to the default changes the factor in use but not the file. The restart below
    // relies on that: the configuration is written on the way down and 0.0005 still comes back.
    EXPECT_EQ(Set<uint16_t>(1, 23, 128), 2);
    EXPECT_FLOAT_EQ(Get<float>(3, 180), 0.0f);
    EXPECT_EQ(Get<uint16_t>(1, 23), 128);
    // The calibrated pair comes back with the next start.
    Restart();
    EXPECT_FLOAT_EQ(Get<float>(3, 180), 0.0005f);
}

TEST_F(PkdIosTest, InputsFollowTheSamplesAndTheirCalibration)
{
    // Record 7 is the zero reading taken off each input: input 1 has 11000 - 1000 = 10000 counts,
    // input 4 has 1000 - 1000 = 0. Inputs 2 and 3 sit one count above and exactly at the 36000
    // limit.
    Converter({{11000, 64}, {36001, 64}, {36000, 64}, {1000, 64}, {0, 64}, {0, 0}, {0, 0}, {1000, 64}, {5, 0}});
    Start();
    Pass();
    EXPECT_EQ(Get<uint16_t>(1, 5), 10000);
    EXPECT_FLOAT_EQ(Get<float>(3, 0), 10000 * kBoardCountScale);
    // Register 185 agrees with register 0 here because input 1 has no calibration yet.
    EXPECT_FLOAT_EQ(Get<float>(3, 185), 10000 * kBoardCountScale);
    EXPECT_FLOAT_EQ(Get<float>(3, 3), 0.0f);
    // Status words: valid and fresh; over range only above 36000.
    EXPECT_EQ(Get<uint16_t>(1, 14), 64 | 1);
    EXPECT_EQ(Get<uint16_t>(1, 15), 64 | 1 | 4);
    EXPECT_EQ(Get<uint16_t>(1, 16), 64 | 1);
    EXPECT_EQ(Get<uint16_t>(1, 12), 1000);
    // A frozen converter: the sample is not newer, the inputs are not fresh.
    root.write("/dev/board/converter.frozen", "");
    // Two passes are needed, since a sample started before the freeze still arrives in the first.
    Pass(2);
    EXPECT_EQ(Get<uint16_t>(1, 14), 0);
    std::remove(root.host("/dev/board/converter.frozen").c_str());
    Pass(2);
    EXPECT_EQ(Get<uint16_t>(1, 14), 64 | 1);
    root.write("/dev/board/converter.short", "");
    // One pass is enough here: a short read fails at once, without an earlier sample to use up.
    Pass();
    EXPECT_EQ(Get<uint16_t>(1, 14), 0);
    std::remove(root.host("/dev/board/converter.short").c_str());
    Pass();

    // Range ends of input 1: counts 0 and 32480.
    EXPECT_EQ(Set<float>(3, 190, 0.0f), 4);
    // The first range end only opens the calibration; the second one completes and commits it,
    // which puts the state at 64.
    EXPECT_TRUE(app->IsCalibrating());
    EXPECT_EQ(Set<float>(3, 195, 100.0f), 4);
    EXPECT_EQ(Get<uint16_t>(1, 0), 64);
    // The span of 32480 counts stands for 0 to 100, so 10000 counts read about 30.79. The
    // structure in array 4 must show the same value as the float register.
    const double want = 10000.0 * 100.0 / 32480.0;
    EXPECT_NEAR(Get<float>(3, 0), want, 1e-3);
    const AIStruct ai = Get<AIStruct>(4, 0);
    EXPECT_NEAR(ai.value, want, 1e-3);
    EXPECT_TRUE(board->ConfigChanged());
    // Zero shift of input 2 by command 0: value 5.0 now.
    EXPECT_EQ(Set<float>(3, 32, 5.0f), 4);
    // Command 0 shifts input 2 so that its present reading becomes 5.0, whatever the uncalibrated
    // value was.
    EXPECT_FLOAT_EQ(Get<float>(3, 1), 5.0f);
    char name[65] = {};
    ASSERT_EQ(AppRegisterGet(kIoSlot, 6, 0, name, sizeof name), 65);
    EXPECT_STREQ(name, "\\Calibration\\IOS_CAL\\PKD\\2102001-AI1.cal");

    Restart();
    // The restart's configuration write saved the calibration: 3 head bytes and an 80-byte record.
    // Both the curve and the shift must then come back from their files.
    EXPECT_EQ(root.read(kInput1Cal).size(), 83u);
    EXPECT_EQ(root.read(kInput1Cal).substr(0, 3), std::string("\x01\x05\x00", 3));
    Pass();
    EXPECT_NEAR(Get<float>(3, 0), want, 1e-3);
    EXPECT_FLOAT_EQ(Get<float>(3, 1), 5.0f);
}

TEST_F(PkdIosTest, CalibrationRequestTakesTheBlockChannel)
{
    Converter({{0, 64}, {0, 64}, {20000, 64}, {0, 64}, {0, 64}, {0, 0}, {0, 0}, {0, 64}});
    Start();
    Pass();
    uint8_t b[64] = {};
    const uint32_t m = 2, commit = 1;
    // Each point is a reference value followed by its raw count, 8 bytes a pair. Pairs start at
    // offset 24, so point 5 lies at 24 + 4 * 8 = 56. The word at offset 20 selects channel 2,
    // counted from 0, and the one at offset 12 asks for the commit.
    const float p1[2] = {0.0f, 0.0f}, p5[2] = {200.0f, 40000.0f};
    std::memcpy(b + 20, &m, 4);
    std::memcpy(b + 24, p1, 8);
    std::memcpy(b + 56, p5, 8);
    EXPECT_EQ(AppRegisterSet(kIoSlot, 250, 2, b, 64), 64);
    // 17 is 1 + 16, the bits of points 1 and 5 entered so far. The commit clears them and leaves
    // 64.
    EXPECT_EQ(Get<uint16_t>(1, 2), 64 | 17);
    std::memcpy(b + 12, &commit, 4);
    EXPECT_EQ(AppRegisterSet(kIoSlot, 250, 2, b, 64), 64);
    EXPECT_EQ(Get<uint16_t>(1, 2), 64);
    // Record 7 is 0 here, so the input has its full 20000 counts: 20000 * 200 / 40000 = 100.
    EXPECT_NEAR(Get<float>(3, 2), 100.0f, 1e-3);
    Pass();  // the pass schedules the write that saves the file
    app->WriteConfig();
    EXPECT_EQ(root.read("/qxData/Calibration/IOS_CAL/PKD/2102001-AI3.cal").size(), 83u);
}

TEST_F(PkdIosTest, IosConfigIsReadWithinItsRecord)
{
    struct Case {
        const char* name;
        uint16_t version;
        uint32_t length;  // 0: no length word
        size_t recordBytes;
        bool read;
    };
    // A length word that is too large is held to the 104 bytes that exist. Version 2 has no length
    // word and a record 4 bytes shorter, which is still accepted. A record of 50 bytes or a length
    // of 0 gives nothing, and the configuration stays blank.
    const Case cases[] = {
        {"current", 9, 104, 104, true},
        {"length word beyond the record", 9, 100000, 104, true},
        {"version 2, 100 bytes", 2, 0, 100, true},
        {"cut short", 9, 104, 50, false},
        {"length 0", 9, 0, 104, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IosConfig rec{};
        std::strcpy(rec.name, "Board I/O");
        // A pattern well inside the record: it comes out right only if the record starts at the
        // proper offset for its version.
        rec.words[7] = 0xA5A5A5A5;
        rec.output10 = 1;
        std::string bytes{1, static_cast<char>(c.version & 0xFF), 0};
        // Versions above 2 have a length word between the head and the record. The row with length
        // 0 still writes it, so it differs from the version 2 row, which has none.
        if (c.version > 2)
            bytes.append(reinterpret_cast<const char*>(&c.length), 4);
        bytes.append(reinterpret_cast<const char*>(&rec), c.recordBytes);
        root.write("/qxData/IOS/IOS.cfg", bytes);
        StartApp();
        auto* b = dynamic_cast<cPkdIosBaseApp*>(app);
        ASSERT_NE(b, nullptr);
        const IosConfig got = b->BoardConfig();
        EXPECT_EQ(std::string(got.name), c.read ? "Board I/O" : "");
        EXPECT_EQ(got.words[7], c.read ? 0xA5A5A5A5 : 0u);
        app->WriteConfig();
        const std::string file = root.read("/qxData/IOS/IOS.cfg");
        // Whatever was read, the file is written in the current form: 3 head bytes, 4 for the
        // length and 104 for the record. 0x68 is 104, low byte first.
        ASSERT_EQ(file.size(), 111u);
        EXPECT_EQ(file.substr(0, 7), std::string("\x01\x09\x00\x68\x00\x00\x00", 7));
        StopApp();
    }
}

TEST_F(PkdIosTest, ConverterWordsAnswerWhatTheDriverDid)
{
    Start();
    EXPECT_EQ(Get<uint32_t>(0, 203), 0u);
    EXPECT_EQ(Set<uint32_t>(0, 203, 77u), 4);
    EXPECT_EQ(Get<uint32_t>(0, 203), 77u);
    // Changing one word writes the whole parameter block of 40 bytes, ten words of 4.
    EXPECT_EQ(root.read("/dev/board/converter.params").size(), 40u);
    root.write("/dev/board/converter.params.readonly", "");
    // When the driver does not take the block, the register must not show the new value either:
    // the write answers 0 and the word still reads 0.
    EXPECT_EQ(Set<uint32_t>(0, 204, 5u), 0);
    EXPECT_EQ(Get<uint32_t>(0, 204), 0u);
    uint32_t v = 0;
    EXPECT_EQ(AppRegisterGet(kIoSlot, 0, 210, &v, 4), 0);
}

// The board's one-byte points: which index reads and writes which file.
TEST_F(PkdIosTest, PointsReadAndSwitchTheirDrivers)
{
    struct Case {
        uint16_t index;
        const char* file;
        bool writable;
    };
    const Case cases[] = {
        {0, "din1", false}, {3, "din4", false},  {4, "dout1", true},   {7, "dout4", true},
        {8, "out8", true},  {9, "out9", true},   {11, "point11", true}, {14, "input14", false},
    };
    // Starting comes first because it switches outputs off; bytes laid down earlier would be
    // overwritten.
    Start();
    for (const Case& c : cases) {
        const std::string file = std::string("/dev/board/") + c.file;
        // 5 is neither on nor off, so the read shows that the driver's byte is passed on as it is,
        // and a refused write is seen to leave it alone.
        root.write(file, std::string(1, '\x05'));
        EXPECT_EQ(Get<uint8_t>(2, c.index), 5) << c.index;
        EXPECT_EQ(Set<uint8_t>(2, c.index, 1), c.writable ? 1 : 0) << c.index;
        EXPECT_EQ(root.read(file), std::string(1, c.writable ? '\x01' : '\x05')) << c.index;
        // A driver that fails answers no bytes.
        root.write(file + ".fail", "");
        uint8_t v = 0;
        EXPECT_EQ(AppRegisterGet(kIoSlot, 2, c.index, &v, 1), 0) << c.index;
        EXPECT_EQ(Set<uint8_t>(2, c.index, 0), 0) << c.index;
        std::remove(root.host(file + ".fail").c_str());
    }
    // Indexes with no driver behind them answer no bytes.
    for (uint16_t index : {15, 16, 25, 200}) {
        uint8_t v = 0;
        EXPECT_EQ(AppRegisterGet(kIoSlot, 2, index, &v, 1), 0) << index;
    }
}

TEST_F(PkdIosTest, OutputTenKeepsItsStateThroughRestartAndSleep)
{
    Start();
    // The start sets outputs 8 and 9 and the digital outputs off.
    for (const char* f : {"out8", "out9", "out10", "dout1", "dout4"})
        EXPECT_EQ(root.read(std::string("/dev/board/") + f), std::string(1, '\0')) << f;
    // Clears the changed flag left by the start, without which the checks below would prove
    // nothing.
    app->WriteConfig();
    ASSERT_FALSE(board->ConfigChanged());
    EXPECT_EQ(Set<uint8_t>(2, 10, 0), 1);
    EXPECT_FALSE(board->ConfigChanged());  // unchanged: nothing to store
    EXPECT_EQ(Set<uint8_t>(2, 10, 1), 1);
    EXPECT_TRUE(board->ConfigChanged());
    EXPECT_EQ(board->BoardConfig().output10, 1);
    EXPECT_EQ(Get<uint8_t>(2, 10), 1);
    // Output 8 is switched on as a counterpart: it is not stored, so after the restart it is off
    // while output 10 is on again.
    EXPECT_EQ(Set<uint8_t>(2, 8, 1), 1);
    Restart();
    EXPECT_EQ(root.read("/dev/board/out10"), std::string(1, '\x01'));
    EXPECT_EQ(root.read("/dev/board/out8"), std::string(1, '\0'));
    EXPECT_EQ(Set<uint8_t>(2, 9, 1), 1);
    // Sleep switches off the output itself but not its stored state, so output 10 is still
    // recorded as on.
    board->EnterSleep();
    for (const char* f : {"out8", "out9", "out10"})
        EXPECT_EQ(root.read(std::string("/dev/board/") + f), std::string(1, '\0')) << f;
    EXPECT_EQ(board->BoardConfig().output10, 1);
}

TEST_F(PkdIosTest, FlagsAndBoardServiceValue)
{
    Start();
    EXPECT_EQ(Get<uint8_t>(2, 18), 1);
    // Any value other than 0 is kept as 1.
    EXPECT_EQ(Set<uint8_t>(2, 18, 7), 1);
    EXPECT_EQ(Get<uint8_t>(2, 18), 1);
    EXPECT_EQ(Set<uint8_t>(2, 18, 0), 1);
    EXPECT_EQ(Get<uint8_t>(2, 18), 0);
    // This flag is off after every start. It is the one that lets EEPROM records be written.
    EXPECT_EQ(Get<uint8_t>(2, 65535), 0);
    EXPECT_EQ(Set<uint8_t>(2, 65535, 1), 1);
    EXPECT_EQ(Get<uint8_t>(2, 65535), 1);
    // No value from the service driver reads 0.
    EXPECT_EQ(Get<uint8_t>(2, 19), 0);
    root.write("/dev/board/service555", "4660\n");
    // 4660 is 0x1234, and a one-byte point shows only its low byte, 0x34.
    EXPECT_EQ(Get<uint8_t>(2, 19), 0x34);
    EXPECT_EQ(Set<uint8_t>(2, 19, 1), 0);
    EXPECT_EQ(Set<uint8_t>(2, 12, 1), 0);
    EXPECT_EQ(Set<uint8_t>(2, 13, 1), 0);
}

// Value of a text register: 64 characters and a closing NUL, returned by value so Get can hand it
// out.
struct Text65 {
    char c[65];
};

TEST_F(PkdIosTest, EepromRecordsAsText)
{
    // 8192 bytes are 512 records of 16, so 511 is the last valid index and 512 is refused at the
    // end of the test.
    std::string image(8192, '\0');
    image.replace(16 * 12, 5, std::string("\x01\x02\x03\x04\x05", 5));
    image.replace(16 * 3, 16, "record three....");
    root.write("/dev/eeprom/unit1.bin", image);
    Start();
    // Record 12 has a text form of its own: three bytes in hex, then a 16-bit number stored low
    // byte first, so bytes 04 05 read as 0504. Other records are shown as plain characters.
    EXPECT_STREQ(Get<Text65>(11, 12).c, "01-02-03-0504");
    EXPECT_EQ(std::string(Get<Text65>(11, 3).c), "record three....");
    Text65 t{};
    std::strcpy(t.c, "AB-CD-EF-1234");
    // Writes only while enabled; nothing is written otherwise.
    EXPECT_EQ(Set<Text65>(11, 12, t), 0);
    EXPECT_STREQ(Get<Text65>(11, 12).c, "01-02-03-0504");
    EXPECT_FALSE(root.exists("/dev/eeprom/unit1.log"));
    ASSERT_EQ(Set<uint8_t>(2, 65535, 1), 1);
    EXPECT_EQ(Set<Text65>(11, 12, t), 65);
    // The text is turned back into 5 bytes, 1234 stored as 34 12, and the remaining 11 bytes of
    // the record are filled with FF.
    EXPECT_EQ(root.read("/dev/eeprom/unit1.bin").substr(16 * 12, 16),
              std::string("\xAB\xCD\xEF\x34\x12", 5) + std::string(11, '\xFF'));
    EXPECT_STREQ(Get<Text65>(11, 12).c, "AB-CD-EF-1234");
    // The log did not exist after the refused write, so this line belongs to the one that went
    // through.
    EXPECT_EQ(root.read("/dev/eeprom/unit1.log"), "424\n");
    // Another record takes the text's first 16 bytes as they are.
    std::strcpy(t.c, "0.000123456789abcdef");
    EXPECT_EQ(Set<Text65>(11, 9, t), 65);
    // 16 of the 20 characters fit. No NUL is stored, so the record is full to its last byte.
    EXPECT_EQ(root.read("/dev/eeprom/unit1.bin").substr(16 * 9, 16), "0.000123456789ab");
    // A failed write answers 0.
    root.write("/dev/board/eeprom.readonly", "");
    EXPECT_EQ(Set<Text65>(11, 4, t), 0);
    EXPECT_EQ(root.read("/dev/eeprom/unit1.bin").substr(16 * 4, 16), std::string(16, '\0'));
    // Past the end: no record.
    Text65 v{};
    EXPECT_EQ(AppRegisterGet(kIoSlot, 11, 512, &v, sizeof v), 0);
}

TEST_F(PkdIosTest, FeramRecordsAndTheirHexFitTheRegister)
{
    // An empty file is enough for the FeRAM to count as fitted; without it both reads and writes
    // answer 0, as the end of the test shows.
    root.write("/dev/feram/unit0.bin", "");
    Start();
    Text65 t{};
    for (int i = 0; i < 64; ++i)
        t.c[i] = static_cast<char>(0xA0 + (i % 16));
    EXPECT_EQ(Set<Text65>(12, 3, t), 65);
    const std::string file = root.read("/dev/feram/unit0.bin");
    // The first write leaves a file of full size, 16 records of 64 bytes. Record 3 starts at 192.
    ASSERT_EQ(file.size(), 1024u);
    EXPECT_EQ(file.substr(3 * 64, 64), std::string(t.c, 64));
    const Text65 raw = Get<Text65>(12, 3);
    // All 64 bytes of the record are used, so the NUL is the 65th byte of the register and not
    // part of what is stored.
    EXPECT_EQ(std::string(raw.c, 65), std::string(t.c, 64) + std::string(1, '\0'));
    // The hex form: as many digits as the register holds, then a NUL.
    std::string hex;
    // Two digits a byte means that 64 characters show only the first 32 bytes of the record, A0 to
    // AF twice over.
    for (int i = 0; i < 32; ++i)
        hex += std::string("A") + "0123456789ABCDEF"[i % 16];
    // Adding 1000 to a record number selects its hex form, which can be read but not written.
    const Text65 h = Get<Text65>(12, 1003);
    EXPECT_EQ(std::string(h.c, 65), hex + std::string(1, '\0'));
    // Refusals answer 0 with the reason in the value.
    struct Refusal {
        uint16_t index;
        const char* text;
    };
    for (const Refusal& r : {Refusal{16, "Invalid Reg 16"}, Refusal{1016, "Invalid Reg 1016"}}) {
        Text65 v{};
        // The answer of 0 does not mean an untouched buffer: the reason is put there as text. 16
        // is the first record past the end in both forms.
        EXPECT_EQ(AppRegisterGet(kIoSlot, 12, r.index, &v, sizeof v), 0) << r.index;
        EXPECT_STREQ(v.c, r.text);
    }
    EXPECT_EQ(Set<Text65>(12, 16, t), 0);
    EXPECT_EQ(Set<Text65>(12, 1003, t), 0);
    // No FeRAM fitted: nothing is answered.
    StopApp();
    std::remove(root.host("/dev/feram/unit0.bin").c_str());
    Start();
    Text65 v{};
    EXPECT_EQ(AppRegisterGet(kIoSlot, 12, 3, &v, sizeof v), 0);
    EXPECT_EQ(Set<Text65>(12, 3, t), 0);
}

TEST_F(PkdIosTest, ServiceTextsEndWithinTheRegister)
{
    Start();
    Text65 v{};
    EXPECT_EQ(AppRegisterGet(kIoSlot, 13, 7, &v, sizeof v), 0);
    root.write("/dev/board/service554", "board rev C");
    // The answer counts the characters without the NUL, unlike the name registers, which answer
    // one more.
    EXPECT_EQ(AppRegisterGet(kIoSlot, 13, 7, &v, sizeof v), 11);
    EXPECT_STREQ(v.c, "board rev C");
    root.write("/dev/board/service554", std::string(100, 'x'));
    // A text of 100 characters is cut to 64, which leaves the last byte of the register for the
    // NUL.
    EXPECT_EQ(AppRegisterGet(kIoSlot, 13, 7, &v, sizeof v), 64);
    EXPECT_EQ(std::string(v.c, 65), std::string(64, 'x') + std::string(1, '\0'));
    EXPECT_EQ(Set<Text65>(13, 7, v), 0);
}

TEST_F(PkdIosTest, NameAndTextLiveInTheBoardRecord)
{
    Start();
    char def[65] = {};
    // The answer includes the NUL, so more than 1 means a name that is not empty. It is kept for
    // the check of ResetName at the end.
    ASSERT_GT(app->GetName(def), 1);  // the default while the record has none
    EXPECT_EQ(app->SetName("Well 7 board"), 13);
    char name[65] = {};
    // The name is 12 characters and a NUL, hence 13. It is then looked up both through the app and
    // in the board's own record, which must agree.
    app->GetName(name);
    EXPECT_STREQ(name, "Well 7 board");
    EXPECT_STREQ(board->BoardConfig().name, "Well 7 board");
    EXPECT_EQ(app->SetText("north pad"), 10);
    char text[65] = {};
    app->GetText(text);
    EXPECT_STREQ(text, "north pad");
    char pn[65] = {};
    app->GetPartNumber(pn);
    EXPECT_STREQ(pn, "2102001-009");
    Restart();
    app->GetName(name);
    EXPECT_STREQ(name, "Well 7 board");
    EXPECT_STREQ(board->BoardConfig().text, "north pad");
    board->ResetName();
    // Before the first SetName the default was only shown. ResetName puts it into the record
    // itself, so the configuration counts as changed.
    EXPECT_STREQ(board->BoardConfig().name, def);
    EXPECT_TRUE(board->ConfigChanged());
}

// The board's files and the module bus's calibrations, upper-case names
// included: a cold start brings back every curve a technician set.
TEST_F(PkdIosTest, SaveConfigToColdTakesTheBoardAndModuleFiles)
{
    Start();
    // Makes sure that IOS.cfg exists before the copy; comparing two missing files would prove
    // nothing.
    app->WriteConfig();
    root.write("/qxData/Calibration/IOS_CAL/PKD/2102001-AI2.cal", "cal");
    root.write("/qxData/IOS/KMIO.cfg", "bus");
    root.write("/qxData/Calibration/IOS_CAL/KMIO-A/6417305-0-AI1.cal", "module");
    // The extension in capitals must be matched as well, or this channel would lose its curve on a
    // cold start.
    root.write("/qxData/Calibration/IOS_CAL/KMIO-A/6417305-1-AI3.CAL", "upper");
    app->SaveConfigToCold();
    EXPECT_EQ(root.read("/Flash/qxCold/IOS/IOS.cfg"), root.read("/qxData/IOS/IOS.cfg"));
    EXPECT_EQ(root.read("/Flash/qxCold/IOS/KMIO.cfg"), "bus");
    EXPECT_EQ(root.read("/Flash/qxCold/Calibration/IOS_CAL/PKD/2102001-AI2.cal"), "cal");
    EXPECT_EQ(root.read("/Flash/qxCold/Calibration/IOS_CAL/KMIO-A/6417305-0-AI1.cal"), "module");
    EXPECT_EQ(root.read("/Flash/qxCold/Calibration/IOS_CAL/KMIO-A/6417305-1-AI3.CAL"), "upper");
}

// A meter run whose static pressure is board input 1 (4.0) sees the input
// failed while the converter's samples stop coming.
TEST_F(PkdIosTest, AFrozenConverterFailsTheRunsInput)
{
    constexpr uint8_t kRun = 5;
    RegisterAppClass(kAga3AppType, CreateAga3App);
    // Takes the class out again even when a fatal assertion leaves the test early, so later tests
    // do not find it registered.
    struct Unregister {
        ~Unregister() { RegisterAppClass(kAga3AppType, nullptr); }
    } unregister;
    // Two apps are needed, so the table is built here instead of through Start. The meter run is
    // its sixth row, index 5, which is what kRun stands for.
    AppManager = new CqxApp(0);
    root.write("/qxData/appTable.cfg",
               qx::test::TableBytes({{0, "Dir =\\"}, {3, ""}, {3, ""}, {3, ""}, {1, ""}, {kAga3AppType, ""}}, 7));
    ASSERT_TRUE(ReadAppTable(AppManager));
    AppManager->StartupComplete();
    app = dynamic_cast<CkmioApp*>(GetApp(kIoSlot));
    board = dynamic_cast<cPkdIosBaseApp*>(app);
    ASSERT_NE(board, nullptr);
    auto* run = dynamic_cast<CtubeApp*>(GetApp(kRun));
    ASSERT_NE(run, nullptr);
    // Points at the structure in array 4 rather than the float in array 3, because the run needs
    // the input's status along with its value.
    const Register input{kIoSlot, 4, 0};
    ASSERT_EQ(AppRegisterSet(kRun, 4, 0, &input, sizeof input), 4);
    Converter({{11000, 64}, {0, 64}, {0, 64}, {0, 64}, {0, 64}, {0, 0}, {0, 0}, {1000, 64}});
    // Start was not used, so the first board pass has to be run here before the others.
    board->FirstBoardPass();
    Pass(2);
    // The run reads its input only when told to, so each check needs the passes first and then
    // this call.
    run->ReadPressureInput(true);
    EXPECT_EQ(run->State().pressureStatus & kInputFailed, 0);
    const float live = run->State().pressureLive;  // (a packed field: no reference to it)
    EXPECT_GT(live, 0.0f);
    // The sample started before the freeze still comes; the next does not.
    root.write("/dev/board/converter.frozen", "");
    Pass(2);
    run->ReadPressureInput(true);
    EXPECT_NE(run->State().pressureStatus & kInputFailed, 0);
    std::remove(root.host("/dev/board/converter.frozen").c_str());
    Pass(2);
    run->ReadPressureInput(true);
    // Fresh samples alone clear the failure; nothing has to be reset by hand.
    EXPECT_EQ(run->State().pressureStatus & kInputFailed, 0);
}

}  // namespace
}  // namespace qx::kmiotest
