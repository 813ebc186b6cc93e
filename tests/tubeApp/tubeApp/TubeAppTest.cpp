// The meter-run base in a running table: the files of a cold start, the
// cold defaults through the registers, the warm start, identity and the
// register write rules of the periods.
#include <cmath>

#include "TubeFixture.h"
#include "flowcalc/gasProps/Sgerg88.h"

namespace {

using namespace qx::tubetest;

// Runs meter runs in a table on a test root and checks what they leave in their files and show in
// their registers. A cold start on the empty root creates the files; the tests of later starts
// change or replace them, restart, and check what was kept, moved or resized. Settings are saved,
// or an old file is put in place while the table is stopped, before the next start reads them. The
// remaining tests check register write rules and call the calculation helpers directly on the
// running object.
class TubeAppTest : public TubeTest {};

// Reads a T at a byte offset of a file image. The copy allows unaligned offsets such as 3, and an
// image that is too short gives 0.
template <typename T>
T Field(const std::string& bytes, size_t offset)
{
    T v{};
    if (bytes.size() >= offset + sizeof v)
        std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

TEST_F(TubeAppTest, ColdStartOnAnEmptyRootWritesEveryFileWithItsHeaderAndSize)
{
    Start();
    TestTube* t = Tube();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->IsColdStart());
    EXPECT_STREQ(t->GetAppDir(), "\\TTube-1");

    struct Headered {
        const char* name;
        uint16_t version;
        uint32_t length;
    };
    // The header takes 7 bytes: a 4, the version at byte 1 and the length at byte 3. The length
    // leaves the header out, so Tube.CFG is 7 + 1320 = 1327 bytes long.
    for (const Headered& h : {Headered{"Tube.CFG", 7, 1320}, Headered{"Tube.DAT", 5, 4024}, Headered{"Tube.VOL", 1, 24}}) {
        const std::string b = AppFile(h.name);
        ASSERT_EQ(b.size(), 7u + h.length) << h.name;
        EXPECT_EQ(uint8_t(b[0]), 4) << h.name;
        EXPECT_EQ(Field<uint16_t>(b, 1), h.version) << h.name;
        EXPECT_EQ(Field<uint32_t>(b, 3), h.length) << h.name;
    }
    const std::string fpv = AppFile("TTube.FPV");
    // A shorter header than above: a 4 and the version, without a length, so the table starts at
    // byte 3.
    ASSERT_EQ(fpv.size(), 3u + 936u);
    EXPECT_EQ(uint8_t(fpv[0]), 4);
    EXPECT_EQ(Field<uint16_t>(fpv, 1), 1);
    EXPECT_EQ(std::memcmp(fpv.data() + 3, kSgergDefaultTable, 936), 0);

    // The circular logs, reserved at capacity x record size.
    EXPECT_EQ(AppFile("TTube.DPR").size(), 5050u);
    // The sizes follow from the default capacities in 1.7, 1.8 and 1.9: 50 x 101 = 5050, 970 x 38
    // = 36860 and 200 x 18 = 3600.
    EXPECT_EQ(AppFile("TTube.LPR").size(), 36860u);
    EXPECT_EQ(AppFile("TTube.ELR").size(), 3600u);
    // The space is reserved with zeros; a cold start writes no daily record yet.
    EXPECT_EQ(AppFile("TTube.DPR"), std::string(5050, '\0'));

    // The class's own files and the default chart.
    EXPECT_FALSE(AppFile("TTube.CFG").empty());
    EXPECT_FALSE(AppFile("TTube.DAT").empty());
    const std::string chart = AppFile("Chart/Chart");
    ASSERT_EQ(chart.size(), 352u);
    EXPECT_EQ(uint8_t(chart[0]), 4);
    // The name follows a 3-byte header and ends at its own NUL inside the 352 bytes.
    EXPECT_STREQ(chart.c_str() + 3, "Trend Chart");

    // The cold-start event is the first of the log, sequence 0, and in its
    // file before the counters naming it are saved.
    EventRecord first{};
    const std::string elr = AppFile("TTube.ELR");
    std::memcpy(&first, elr.data(), sizeof first);
    // The unary plus makes a plain value of the field, as EXPECT_EQ takes its arguments by
    // reference and should not bind to a member of the record.
    EXPECT_EQ(+first.code, 650);
    EXPECT_EQ(+first.sequence, 0);
    // The check byte covers the 17 bytes before it.
    EXPECT_EQ(CalcCheckByte(reinterpret_cast<const uint8_t*>(&first), 17), +first.check);
    EXPECT_EQ(+t->State().lastCalcPeriodTime, TubeColdStartTime());
    EXPECT_EQ(TubeColdStartTime(), At(2, 16, 22, 11, 19, 27));
}

TEST_F(TubeAppTest, RegistersReadBackTheColdDefaults)
{
    // Read before any write, so these are the defaults themselves. The test of the period writes
    // builds on them: a refused write has to leave 1 in 1.6 and 3600 in 2.0.
    Start();
    EXPECT_EQ(Reg<uint8_t>(0, 0), 0);       // contract hour
    EXPECT_EQ(Reg<uint8_t>(0, 3), 0);       // hold
    EXPECT_EQ(Reg<uint8_t>(0, 56), 7);      // hold debounce, 7 from 0 at start-up
    EXPECT_EQ(Reg<uint8_t>(0, 67), 1);      // count missed seconds
    EXPECT_EQ(Reg<uint8_t>(0, 71), 1);      // 2013 edition
    EXPECT_EQ(Reg<uint8_t>(0, 107), 1);     // enabled
    EXPECT_EQ(Reg<uint8_t>(0, 110), 0);     // approval mode
    EXPECT_EQ(Reg<uint8_t>(0, 111), 255);   // mode code
    EXPECT_EQ(Reg<uint8_t>(0, 113), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 157), 1);     // contract day
    EXPECT_EQ(Reg<uint16_t>(1, 5), 0);      // averaging period
    EXPECT_EQ(Reg<uint16_t>(1, 6), 1);      // calc period
    EXPECT_EQ(Reg<uint16_t>(1, 7), 50);
    EXPECT_EQ(Reg<uint16_t>(1, 8), 970);
    EXPECT_EQ(Reg<uint16_t>(1, 9), 200);
    EXPECT_EQ(Reg<uint32_t>(2, 0), 3600u);  // log period
    EXPECT_EQ(Reg<uint32_t>(2, 4), 0u);     // missed seconds
    EXPECT_FLOAT_EQ(Reg<float>(3, 1), 2047.96875f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 2), 0.0f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 4), 60.0f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 5), 420.0f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 7), 1.0e6f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 16), 14.73f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 19), 1000.0f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 20), 0.6f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 26), 100.0f);  // methane
    EXPECT_FLOAT_EQ(Reg<float>(3, 21), 0.0f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 78), 14.73f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 89), 0.045917f);
    EXPECT_EQ(Reg<uint64_t>(44, 0), 0u);
    EXPECT_EQ(Text(5, 14), "K5 Liquid");
    EXPECT_EQ(Text(5, 20), "Unknown");
    EXPECT_EQ(Text(5, 3), "\\TTube-1\\Chart\\");
    // Types and sizes of the arrays.
    EXPECT_EQ(AppRegisterGetType(kSlot, 0), RegTypeUCHAR);
    EXPECT_EQ(AppRegisterGetType(kSlot, 42), RegTypeDOUBLE);
    EXPECT_EQ(AppRegisterGetType(kSlot, 44), RegTypeUINT64);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 85), 38);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 84), 101);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 246), 36);
    // Out of the tables: nothing.
    uint8_t buf[65];
    EXPECT_EQ(AppRegisterGet(kSlot, 0, 158, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 44, 10, buf, sizeof buf), 0);
}

TEST_F(TubeAppTest, WarmStartKeepsTheSettingsAndLogsTheRestartEvents)
{
    Start();
    // 5 differs from the default of 1, so finding it after the restart proves that the
    // configuration was read and not made anew.
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 5), 2);
    Step(3);
    // Saved before the log file is copied, so that the comparison after the restart starts from a
    // file that is up to date.
    Tube()->SaveFiles();
    const std::string lprBefore = AppFile("TTube.LPR");
    // These system registers are set before Restart(), so that the starting run finds them.
    StubSystemApp::Set<uint8_t>(7, 101, RegTypeUCHAR, 1);  // restart cause
    StubSystemApp::Set<uint8_t>(7, 100, RegTypeUCHAR, 3);
    StubSystemApp::Set<uint32_t>(9, 27, RegTypeULONG, At(2, 29, 24, 9, 59, 0));
    Restart();
    TestTube* t = Tube();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->IsColdStart());
    EXPECT_EQ(Reg<uint16_t>(1, 6), 5);
    EXPECT_EQ(AppFile("TTube.LPR"), lprBefore);
    const std::vector<uint16_t> codes = Codes(Events());
    // A cold start would log 650, so its absence confirms the warm start from the side of the log.
    EXPECT_EQ(Count(codes, 650), 0);
    const std::vector<uint16_t> want = {721, 869, 651, 652};
    // Guards the range of four codes taken below. Only the first four are fixed, in this order;
    // further events may follow them.
    ASSERT_GE(codes.size(), want.size());
    EXPECT_EQ(std::vector<uint16_t>(codes.begin(), codes.begin() + 4), want);
}

TEST_F(TubeAppTest, AnOlderConfigurationOfLength628MovesItsTailToTheCurrentOffsets)
{
    Start();
    const std::string current = AppFile("Tube.CFG");
    ASSERT_EQ(current.size(), 1327u);
    Stop();
    // The explicit length of 3 keeps the NUL, which is the high byte of version 5.
    std::string old = std::string("\x04\x05\x00", 3);
    const uint32_t length = 628;
    old.append(reinterpret_cast<const char*>(&length), 4);
    // Skips the 7 header bytes and takes the first 545 bytes of the present layout. With the tail
    // of 83 they make the 628 bytes that the header promises.
    old.append(current, 7, 545);
    std::string tail(83, '\0');
    tail[0] = 11;  // -> 552
    tail[1] = 12;  // -> 553
    tail[2] = 13;  // -> 573
    tail[3] = 14;  // -> 574
    tail[4] = 15;  // -> 560
    tail[5] = 16;  // -> 572
    // 13 characters without a terminator; the zeros that fill the tail end the text.
    std::memcpy(&tail[6], "an older text", 13);  // -> 575
    const float v389 = 0.5f, v390 = 2.5f;
    const Register ref{7, 8, 9};
    std::memcpy(&tail[71], &v389, 4);  // -> 556
    std::memcpy(&tail[75], &v390, 4);  // -> 564
    std::memcpy(&tail[79], &ref, 4);   // -> 568
    old += tail;
    // Written between Stop() and Start(), so that no running object saves its own configuration
    // over it.
    root.write("/qxData/TTube-1/Tube.CFG", old);

    Start();
    TestTube* t = Tube();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->IsColdStart());
    // later begins at offset 552 of the configuration, so offset 573 is later[21].
    const uint8_t* later = t->Config().later;
    EXPECT_EQ(later[552 - 552], 11);
    EXPECT_EQ(later[553 - 552], 12);
    EXPECT_EQ(later[573 - 552], 13);
    EXPECT_EQ(later[574 - 552], 14);
    EXPECT_EQ(later[560 - 552], 15);
    EXPECT_EQ(later[572 - 552], 16);
    EXPECT_STREQ(reinterpret_cast<const char*>(later + 575 - 552), "an older text");
    // 3.89 is 0.045917 after a cold start, so 0.5 can only come from byte 71 of the old tail.
    EXPECT_FLOAT_EQ(Reg<float>(3, 89), 0.5f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 90), 2.5f);
    EXPECT_EQ(Reg<Register>(4, 9), ref);
    EXPECT_EQ(t->ConfigChanged(), 1) << "written back in the current layout";
    // The first 545 bytes are kept as they were.
    EXPECT_EQ(Reg<uint16_t>(1, 8), 970);
    EXPECT_FLOAT_EQ(Reg<float>(3, 78), 14.73f);
}

TEST_F(TubeAppTest, ExtendedRecordsRelayTheLogsAtTheNextStart)
{
    Start();
    // The flag takes effect when the logs are laid out at a start, so it is saved first and the
    // run restarted. Period and daily records both grow by 20 bytes, from 38 to 58 and from 101 to
    // 121; event records keep their size.
    Tube()->Config().extendedRecords = 1;
    Tube()->SaveFiles();
    Restart();
    EXPECT_EQ(Tube()->LogPeriodRecordSize(), 58);
    EXPECT_EQ(Tube()->DailyRecordSize(), 121);
    EXPECT_EQ(AppFile("TTube.LPR").size(), 970u * 58u);
    EXPECT_EQ(AppFile("TTube.DPR").size(), 50u * 121u);
    EXPECT_EQ(AppFile("TTube.ELR").size(), 3600u);
}

// With one run in the table 5.0 answers the station's identifier, with two each run answers its
// own. The identifier has ten characters, padded with blanks and stored in capitals.
TEST_F(TubeAppTest, OneMeterRunAnswersTheStationIdentifierTwoTheirOwn)
{
    Start();
    EXPECT_EQ(Text(5, 0), "STATION 1 ");
    EXPECT_EQ(Text(5, 2), "Device identification");
    Stop();

    Start(2);
    EXPECT_EQ(Text(5, 0), "TTUBE-5   ");
    EXPECT_EQ(Text(5, 0, kSlot + 1), "TTUBE-6   ");
    EXPECT_EQ(Text(5, 2), "QuorraLix");
    EXPECT_EQ(Tube()->TubeNumber(), 0);
    // Run numbers count from 0 and directories from 1, so number 1 lives in TTube-2.
    EXPECT_EQ(Tube(kSlot + 1)->TubeNumber(), 1);
    EXPECT_STREQ(Tube(kSlot + 1)->GetAppDir(), "\\TTube-2");
    char name[65] = {};
    std::strcpy(name, "meter a");
    ASSERT_GT(AppRegisterSet(kSlot, 5, 0, name, sizeof name), 0);
    EXPECT_EQ(Text(5, 0), "METER A   ");
}

TEST_F(TubeAppTest, PeriodWritesAreRefusedOrLimitedAndLogged)
{
    Start();
    Events();
    struct Case {
        uint8_t array;
        uint16_t index;
        // Wide enough for the three arrays; the loop narrows it to the element type of the array
        // before writing.
        uint32_t written;
        int answer;
        uint32_t stored;
        bool logged;
    };
    // The rows run in order on one run: 1.6 goes from 1 to 3600 to 5. A limited value is answered
    // like a good one and logged, while a refused one answers 0, keeps the old value and logs
    // nothing.
    const Case cases[] = {
        {1, 6, 0, 0, 1, false},          // calc period 0 would stop all volume
        {1, 6, 5000, 2, 3600, true},
        {1, 6, 5, 2, 5, true},
        {2, 0, 0, 0, 3600, false},       // log period 0
        {2, 0, 30, 4, 60, true},
        {2, 0, 100000, 4, 86400, true},
        {0, 0, 24, 0, 0, false},         // contract hour
        {0, 157, 0, 0, 1, false},        // contract day
        {0, 157, 32, 0, 1, false},
        {0, 110, 0, 0, 0, false},        // approval mode is only switched on
    };
    for (const Case& c : cases) {
        int n = 0;
        uint32_t stored = 0;
        if (c.array == 0) {
            n = SetReg<uint8_t>(c.array, c.index, static_cast<uint8_t>(c.written));
            stored = Reg<uint8_t>(c.array, c.index);
        } else if (c.array == 1) {
            n = SetReg<uint16_t>(c.array, c.index, static_cast<uint16_t>(c.written));
            stored = Reg<uint16_t>(c.array, c.index);
        } else {
            n = SetReg<uint32_t>(c.array, c.index, c.written);
            stored = Reg<uint32_t>(c.array, c.index);
        }
        EXPECT_EQ(n, c.answer) << int(c.array) << "." << c.index << " := " << c.written;
        EXPECT_EQ(stored, c.stored) << int(c.array) << "." << c.index << " := " << c.written;
        // Compares the number of events only, and drains them so that the next row starts from
        // none.
        EXPECT_EQ(Events().size(), c.logged ? 1u : 0u) << int(c.array) << "." << c.index << " := " << c.written;
    }
}

TEST_F(TubeAppTest, HostsCannotWriteTheRegistersThatCarryAddresses)
{
    Start();
    uint8_t buf[82] = {};
    EXPECT_EQ(AppRegisterSet(kSlot, 253, 2, buf, sizeof buf, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 253, 0, buf, sizeof buf, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterSet(kSlot, 40, 0, buf, sizeof buf, RegOrigin::Host), 0);
}

TEST_F(TubeAppTest, CalcErrorCodesAboveTheWordsAreIgnored)
{
    Start();
    TestTube* t = Tube();
    // Here 1 means ignored and 0 means taken. Five words of 64 bits hold codes 0 to 319, so 320 is
    // the first one beyond them.
    EXPECT_EQ(t->SetCalcError(320), 1);
    EXPECT_EQ(t->SetCalcError(-1), 1);
    EXPECT_EQ(t->SetCalcError(130), 0);
    EXPECT_EQ(t->SetCalcError(319), 0);
    EXPECT_TRUE(t->IsCalcErrorSet(130));
    EXPECT_FALSE(t->IsCalcErrorSet(319)) << "codes above 252 answer 0";
    // 130 is word 2, bit 2, and 319 is word 4, bit 63; word n reads at index 2 * n of array 44.
    // Reading 44.8 shows that 319 was stored although IsCalcErrorSet answers false for it.
    EXPECT_EQ(Reg<uint64_t>(44, 4), uint64_t{1} << (130 % 64));
    EXPECT_EQ(Reg<uint64_t>(44, 8), uint64_t{1} << (319 % 64));
}

TEST_F(TubeAppTest, GeometryAndHelpersOfTheCalcClasses)
{
    Start();
    TestTube* t = Tube();
    struct Beta {
        float d, D;
        int result;
        int code;
    };
    // The last four rows have the ratios 0.075, 0.15, 0.7 and 0.875; each sets a code of its own
    // but still answers 0. The first two answer 1 and 2.
    for (const Beta& b : {Beta{0.0f, 4.0f, 1, 93}, Beta{5.0f, 4.0f, 2, 94}, Beta{0.3f, 4.0f, 0, 139},
                          Beta{0.6f, 4.0f, 0, 140}, Beta{2.8f, 4.0f, 0, 141}, Beta{3.5f, 4.0f, 0, 142}}) {
        // Cleared for each row, as codes set by an earlier row would otherwise remain and satisfy
        // the checks.
        t->State().calcErrors = CalcErrorWords{};
        EXPECT_EQ(t->CheckBetaRatio(b.d, b.D), b.result) << b.d;
        EXPECT_TRUE(t->IsCalcErrorSet(b.code)) << b.d;
        // Code 80 goes with a nonzero answer only, so it separates the failures from the four
        // codes that let the calculation go on.
        EXPECT_EQ(t->IsCalcErrorSet(80), b.result != 0) << b.d;
    }
    float p = 0;
    ASSERT_TRUE(AtmosphericPressureAt(0.0f, &p));
    EXPECT_NEAR(p, 14.696f, 1e-4f);
    ASSERT_TRUE(AtmosphericPressureAt(5280.0f, &p));
    EXPECT_NEAR(p, 12.1f, 0.05f);
    // The call fails and has to leave p alone: the comparison with 3.16 below still uses the
    // pressure for 5280 from the call before.
    EXPECT_FALSE(AtmosphericPressureAt(150000.0f, &p));
    // Elevation mode on: 3.16 follows the elevation.
    EXPECT_FALSE(t->UpdateAtmosphericPressure());
    // Mode and elevation are put straight into the configuration bytes, past the register
    // handlers, so the pressure has to be updated by an explicit call.
    t->Config().later[kCfgElevationMode - 552] = 1;
    const float elevation = 5280.0f;
    std::memcpy(t->Config().later + (kCfgElevation - 552), &elevation, 4);
    ASSERT_TRUE(t->UpdateAtmosphericPressure());
    EXPECT_NEAR(Reg<float>(3, 16), p, 1e-5f);
    EXPECT_FLOAT_EQ(ConvertTemperatureToF(2, 100.0f), 212.0f);
    EXPECT_NEAR(ConvertTemperatureToF(3, 273.15f), 32.0f, 1e-4f);
    EXPECT_FLOAT_EQ(ConvertTemperatureToF(1, 75.0f), 75.0f);
    // An unknown unit code gives 60 whatever the input; codes 1, 2 and 3 above take the value as
    // Fahrenheit, Celsius and Kelvin.
    EXPECT_FLOAT_EQ(ConvertTemperatureToF(9, 75.0f), 60.0f);
    uint8_t info[3];
    t->Config().calc.calcMethod = 9;
    t->FillMethodInfo(info, 7);
    // Byte 1 repeats the number passed in, while byte 2 depends on the method set just before, 2
    // for method 9.
    EXPECT_EQ(info[1], 7);
    EXPECT_EQ(info[2], 2);
}

}  // namespace
