// The selectable-units orifice run as the device runs it: a simulated day
// with its files and records, the registers of the class, the unit writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/qxBaseApp.h"
#include "suApp/suAga3/SuAga3RunFixture.h"

namespace qx::suaga3test {
namespace {

// Runs one whole day in SI units and checks it against itself: the 24 log-period records must add
// up to the daily record, and each record must pass its own check byte.
TEST_F(SuAga3RunTest, OneDayInSiUnits)
{
    // A start at midnight puts 24 full hours into one daily record, the 24 counted at the end.
    SetClock(At(3, 1, 24, 0, 0, 0));
    // The pressure and temperature are already SI numbers although the unit records are not
    // written yet, so the settings below write 3.78 and 3.4 again once the units are in force.
    StartRun(250.0f, 3447.0f, 15.6f);
    // SI unit records: mm, kPa, mbar, degC, mm/mm-C, kg, Sm3, Sm3/hr.
    for (const char* line : {"1,1,0,0", "2,2,0,0", "3,2,2,0", "4,2,0,0", "5,3,0,0", "6,4,0,0", "36,3,0,0",
                             "37,3,0,0", "11,9,0,0", "12,9,0,0", "13,9,0,0", "16,10,0,0", "17,10,0,0",
                             "18,10,0,0", "19,10,0,22", "55,2,0,0", "56,2,2,0", "57,3,0,0"}) {
        char text[65] = {};
        std::snprintf(text, sizeof text, "%s", line);
        // The answer is 7 for a line that is taken, whatever its length: "19,10,0,22" has ten
        // characters and still answers 7.
        ASSERT_EQ(AppRegisterSet(kSlot, 14, 0, text, sizeof text, RegOrigin::Host), 7) << line;
    }
    const struct {
        uint8_t array;
        uint16_t index;
        float value;
    } settings[] = {
        {7, 8, 25.4f}, {7, 9, 52.5f}, {7, 11, 15.0f}, {7, 10, 101.325f}, {3, 14, 16.65f}, {3, 15, 11.16f},
        {32, 3, 20.0f}, {32, 4, 20.0f}, {3, 16, 100.0f}, {3, 78, 3447.0f}, {3, 4, 15.6f},
    };
    // These go in after the unit lines because each number is meant in the unit just selected,
    // such as 25.4 in mm.
    for (const auto& v : settings)
        ASSERT_EQ(SetReg<float>(v.array, v.index, v.value), 4) << int(v.array) << "." << v.index;
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 10), 1);  // ISO 5167
    // Gauge averages: the barometric pressure comes off the static-pressure
    // average inside the checked bytes of both records.
    ASSERT_EQ(SetReg<uint8_t>(0, 55, 1), 1);
    ASSERT_EQ(SetReg<uint8_t>(0, 64, 1), 1);
    // The five seconds beyond 86400 carry the run past midnight, so the last hour and the day
    // close and the final drain writes them. Draining each hour empties the record queues along
    // the way.
    Pass(24 * 3600 + 5, 3600);

    EXPECT_EQ(File("CFG").size(), 106u);
    EXPECT_EQ(File("DAT").size(), 742u);
    EXPECT_EQ(File("VOL").size(), 1366u);
    EXPECT_EQ(Run()->LogPeriodRecordSize(), 60u);
    EXPECT_EQ(Run()->DailyRecordSize(), 124u);
    // The 3447 kPa entered is gauge; adding the 100 kPa of register 3.16 gives 3547.
    EXPECT_NEAR(+Run()->State().pressureUsed, 3547.0f, 1e-2);  // absolute for the calculation

    const auto hours = Records(File("LPR"), 60);
    const auto days = Records(File("DPR"), 124);
    ASSERT_GE(hours.size(), 24u);
    ASSERT_GE(days.size(), 1u);
    const std::vector<uint8_t>* day = nullptr;
    for (const auto& d : days) {
        // The check byte sits right behind the 100 bytes it covers, so the class fields from
        // offset 104 on are outside it.
        EXPECT_EQ(CalcCheckByte(d.data(), 100), d[100]);
        // Skips the day that the last five seconds opened, which starts at or after midnight of
        // the second day.
        if (Field<uint32_t>(d.data(), 0) < At(3, 2, 24, 0, 0, 0))
            day = &d;
    }
    ASSERT_NE(day, nullptr);
    // The hours of that day: its first to its newest log period.
    const uint16_t first = Field<uint16_t>(day->data(), 8), newest = Field<uint16_t>(day->data(), 10);
    // Summed in double so that adding 24 floats brings in no rounding that the 1e-5 comparison
    // with the daily record would notice.
    double mass = 0.0, volume = 0.0;
    int counted = 0;
    for (const auto& h : hours) {
        EXPECT_EQ(CalcCheckByte(h.data(), 37), h[37]);
        const uint16_t seq = Field<uint16_t>(h.data(), 4);
        // Only log periods whose sequence number lies in the day's own range count towards its
        // totals.
        if (seq < first || seq > newest)
            continue;
        ++counted;
        const float m = Field<float>(h.data(), 40), v = Field<float>(h.data(), 22);
        mass += m;
        volume += v;
        EXPECT_GT(m, 0.0f);
        // One second short of the full 3600 is accepted.
        EXPECT_GE(Field<uint16_t>(h.data(), 30), 3599u);  // flow seconds
        // Offset 44 holds the average of the barometric pressure, the 100 kPa set in 3.16, and
        // offset 108 is its daily counterpart.
        EXPECT_NEAR(Field<float>(h.data(), 44), 100.0f, 1e-3);
        EXPECT_NEAR(Field<float>(h.data(), 10), 3447.0f, 1e-1);  // gauge, as entered
        // kg = kg/m3 x Sm3: the flow-weighted base density over the hour
        EXPECT_NEAR(Field<float>(h.data(), 48) * v / m, 1.0, 1e-4);
    }
    EXPECT_EQ(counted, 24);
    // Compared as a ratio because the total is large: 1e-5 is a relative tolerance that leaves
    // room for float rounding only.
    EXPECT_NEAR(Field<float>(day->data(), 104) / mass, 1.0, 1e-5);
    EXPECT_NEAR(Field<float>(day->data(), 17) / volume, 1.0, 1e-5);
    EXPECT_NEAR(Field<float>(day->data(), 108), 100.0f, 1e-3);
    EXPECT_NEAR(Field<float>(day->data(), 40), 3447.0f, 1e-1);
    // 25.4 mm in 52.5 mm at 250 mbar and 34.5 bar: some 0.2 kg/s.
    EXPECT_GT(mass, 24.0 * 3600.0 * 0.1);
    // The accepted band runs from 8640 to 34560 kg; 0.2 kg/s over 86400 s would give 17280 kg.
    EXPECT_LT(mass, 24.0 * 3600.0 * 0.4);
}

}  // namespace
}  // namespace qx::suaga3test

namespace qx::suaga3test {
namespace {

// Reads the structure descriptor into a prefilled buffer, so that any byte written beyond the
// answered length shows up as a changed filler.
TEST_F(SuAga3RunTest, StructureDescriptorStaysInsideRegisterAndBuffer)
{
    StartRun();
    std::vector<uint8_t> buf(2000, 0xAB);
    const int n = AppRegisterGet(kSlot, 80, 0, buf.data(), kSuAga3DescriptorSize);
    // A fixed part of 189 bytes and five entries of 77 make 574 bytes.
    ASSERT_EQ(n, 189 + 5 * 77);
    // The descriptor carries its own total length at offset 79 and the length of one entry at 173;
    // both must agree with the bytes delivered.
    EXPECT_EQ(Field<uint16_t>(buf.data(), 79), n);
    EXPECT_EQ(Field<uint16_t>(buf.data(), 173), 77);
    EXPECT_EQ(Field<uint16_t>(buf.data(), 81), kSuAga3CurrentValuesSize);
    for (size_t i = static_cast<size_t>(n); i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
    // A buffer too small for the answer gets nothing.
    std::vector<uint8_t> small(300, 0xCD);
    // 200 bytes would hold the 189-byte fixed part but not the whole 574, so a partial answer
    // would be caught. The vector is 100 bytes longer than the size offered, which keeps an
    // overrun visible as well.
    EXPECT_EQ(AppRegisterGet(kSlot, 80, 0, small.data(), 200), 0);
    for (size_t i = 0; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0xCD) << "byte " << i;
}

// Sends unit lines through arrays 14 and 24, which must both apply the same checks and give the
// same answers.
TEST_F(SuAga3RunTest, UnitWritesTakeTheUnitTableChecks)
{
    StartRun();
    struct Case {
        // Record number, group, unit and a fourth number: "3,2,2,0" puts record 3, of group 2,
        // into unit 2.
        const char* line;
        int answer;
        // What 16.3 reads afterwards; a refused line must leave the unit of the line before it.
        uint8_t unitAfter;
    };
    // Record 3 (differential pressure, group 2, inH2O by default).
    const Case cases[] = {
        {"3,2,2,0", 7, 2},      // mbar
        {"3,5,0,0", 0, 2},      // another group: refused
        {"3,2,250,0", 0, 2},    // no such unit
        {"3 2 1 0", 7, 1},      // any single separator: back to inH2O
        {"junk", 0, 1},
        {"300,2,1,0", 0, 1},    // past the records
    };
    // The cases share one run and build on each other. The two refusals after the first line
    // expect the mbar it set, so their order matters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char text[65] = {};
        std::snprintf(text, sizeof text, "%s", c.line);
        for (uint8_t array : {uint8_t{14}, uint8_t{24}}) {
            EXPECT_EQ(AppRegisterSet(kSlot, array, 0, text, sizeof text, RegOrigin::Host), c.answer);
            EXPECT_EQ(Reg<uint8_t>(16, 3), c.unitAfter);
        }
        // Array 14 takes writes only; a read gives nothing.
        EXPECT_EQ(AppRegisterGet(kSlot, 14, 0, text, sizeof text), 0);
    }
    // The calculation follows the record: mbar is its own unit.
    ASSERT_EQ(AppRegisterSet(kSlot, 14, 0, "3,2,2,0", 8, RegOrigin::Host), 7);
    // The table left record 3 at inH2O, hence the extra write of mbar before the factor is looked
    // at. From mbar to mbar it must be 1.
    EXPECT_NEAR(Run()->CalcUnits().dpToMbar, 1.0, 1e-6);
}

// Reads the whole unit set as one block, changes a single byte of it and writes it back, once with
// a wrong group and once with a valid unit.
TEST_F(SuAga3RunTest, UnitBlocksTakeTheUnitTableChecks)
{
    StartRun();
    std::vector<uint8_t> block(kUnitBlockSize, 0);
    const int n = AppRegisterGet(kSlot, 26, 0, block.data(), static_cast<uint32_t>(block.size()));
    ASSERT_GT(n, static_cast<int>(sizeof(UnitBlockHeader)));
    block.resize(static_cast<size_t>(n));
    // The records follow the header in number order, so record 3 starts three record sizes behind
    // it. Its bytes are number, group and unit, in that order.
    const size_t rec3 = sizeof(UnitBlockHeader) + 3 * sizeof(UnitRecord);
    ASSERT_EQ(block[rec3], 3);
    std::vector<uint8_t> bad = block;
    bad[rec3 + 1] = 5;  // record 3 in another group
    // One bad record refuses the block, and record 3 keeps unit 1.
    EXPECT_EQ(AppRegisterSet(kSlot, 26, 0, bad.data(), static_cast<uint32_t>(bad.size()), RegOrigin::Host), 0);
    EXPECT_EQ(Reg<uint8_t>(16, 3), 1);
    std::vector<uint8_t> good = block;
    good[rec3 + 2] = 2;  // mbar
    EXPECT_GT(AppRegisterSet(kSlot, 26, 0, good.data(), static_cast<uint32_t>(good.size()), RegOrigin::Host), 0);
    EXPECT_EQ(Reg<uint8_t>(16, 3), 2);
    EXPECT_NEAR(Run()->CalcUnits().dpToMbar, 1.0, 1e-6);
}

// Covers method 10 in both directions: the setup record read from array 82 for each tap type, then
// downloads written to array 90.
TEST_F(SuAga3RunTest, IsoSetupRecordAndDownload)
{
    StartRun();
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 10), 1);
    struct TapCase {
        uint8_t tap;
        float triple[3];
    };
    const TapCase taps[] = {{1, {1.0f, 1.0f, 2.067f * 25.4f}}, {2, {0.0f, 0.0f, 0.0f}}, {3, {1.0f, 1.0f, 0.047f}}};
    // The 16 spare bytes show that the answer is the size of the record and not that of the
    // buffer.
    std::vector<uint8_t> r(kSuAga3SetupSizeIso + 16, 0);
    for (const TapCase& t : taps) {
        SCOPED_TRACE(int(t.tap));
        ASSERT_EQ(SetReg<uint8_t>(31, 1, t.tap), 1);
        ASSERT_EQ(AppRegisterGet(kSlot, 82, 0, r.data(), static_cast<uint32_t>(r.size())),
                  static_cast<int>(kSuAga3SetupSizeIso));
        EXPECT_EQ(r[1], 4);
        EXPECT_EQ(r[318], 14);
        EXPECT_EQ(r[320], t.tap);
        // The three floats start at offsets 321, 325 and 329. None is aligned, so they are copied
        // out with Field.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(Field<float>(r.data(), 321 + 4 * i), t.triple[i], 1e-4) << i;
    }
    // One byte less than the record needs gives no answer at all, not a shortened record.
    EXPECT_EQ(AppRegisterGet(kSlot, 82, 0, r.data(), kSuAga3SetupSizeIso - 1), 0);

    // A download of method 10: 309 bytes refused, 310 taken with its tap type.
    std::vector<uint8_t> download(kSuAga3DownloadMinIso, 0);
    // The first four bytes come from the setup record just read; byte 3 is then set to the method.
    std::memcpy(download.data(), r.data(), 4);
    download[3] = 10;
    // Tap type 2 differs from the 3 that the loop left in force, so 31.1 tells whether a download
    // was taken.
    download[257] = 2;
    const float dpHigh = 77.0f;
    // Offset 270 + 32 = 302 puts the float at bytes 302 to 305, inside the 310 of the download. It
    // must turn up in 32.16.
    std::memcpy(download.data() + 270 + 32, &dpHigh, 4);
    // The request holds a length and a pointer, not the bytes, so the download buffer has to
    // outlive the calls.
    QxDownloadRequest shortOne{kSuAga3DownloadMinIso - 1, download.data()};
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &shortOne, sizeof shortOne), 0);
    EXPECT_EQ(Reg<uint8_t>(31, 1), 3);
    QxDownloadRequest whole{kSuAga3DownloadMinIso, download.data()};
    // A host write of the request itself is not a download.
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole), 1);
    EXPECT_EQ(Reg<uint8_t>(31, 1), 2);
    EXPECT_EQ(Reg<float>(32, 16), dpHigh);
    EXPECT_EQ(Reg<uint8_t>(0, 9), 10);
    // The request still points at this buffer, so changing the method byte is enough to make it a
    // download of method 1, which is refused while the run is on method 10.
    download[3] = 1;
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole), 0);
}

// Moves all three inputs inside, above and below their limits and checks that the fixed values
// step in only outside them and only when enabled.
TEST_F(SuAga3RunTest, FallbacksTakeTheFixedValues)
{
    StartRun(100.0f, 500.0f, 60.0f);
    // Static pressure and temperature from holding registers 9.0.1 and 9.0.2.
    ASSERT_EQ(SetReg<Register>(4, 0, Register{kHoldSlot, 0, 1}), 4);
    ASSERT_EQ(SetReg<Register>(4, 2, Register{kHoldSlot, 0, 2}), 4);
    ASSERT_EQ(SetReg<float>(7, 55, 55.0f), 4);   // DP fixed value
    ASSERT_EQ(SetReg<float>(3, 78, 400.0f), 4);  // static-pressure fixed value
    ASSERT_EQ(SetReg<float>(3, 4, 50.0f), 4);    // temperature fixed value
    const struct {
        uint8_t array;
        uint16_t index;
        float value;
    } limits[] = {{32, 16, 200.0f}, {32, 17, 10.0f}, {32, 12, 1000.0f}, {32, 13, 100.0f}, {32, 14, 150.0f},
                  {32, 15, 0.0f}};
    // The limits are 10 to 200 for the DP, 100 to 1000 for the static pressure and 0 to 150 for
    // the temperature. A DP of 300 therefore becomes the fixed 55, and a temperature of -10
    // becomes 50.
    for (const auto& l : limits)
        ASSERT_EQ(SetReg<float>(l.array, l.index, l.value), 4);
    struct Case {
        const char* name;
        bool enabled;
        float dp, p, t;
        float dpUsed, pUsed, tUsed;
    };
    const Case cases[] = {
        {"inside the limits", true, 100.0f, 500.0f, 60.0f, 100.0f, 500.0f, 60.0f},
        {"above the limits", true, 300.0f, 1200.0f, 200.0f, 55.0f, 400.0f, 50.0f},
        {"below the limits", true, 5.0f, 50.0f, -10.0f, 55.0f, 400.0f, 50.0f},
        {"not enabled", false, 300.0f, 1200.0f, 200.0f, 300.0f, 1200.0f, 200.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t on = c.enabled ? 1 : 0;
        // The three fallback switches are set together, so a case has either all of them on or all
        // off.
        ASSERT_EQ(SetReg<uint8_t>(6, 6, on), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 68, on), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 69, on), 1);
        SetDp(c.dp);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, c.p), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, c.t), 4);
        Pass(2);
        EXPECT_FLOAT_EQ(+Run()->DpState().dpUsed, c.dpUsed);
        EXPECT_FLOAT_EQ(+Run()->State().pressureUsed, c.pUsed);
        EXPECT_FLOAT_EQ(+Run()->State().temperatureUsed, c.tUsed);
        // The top three bits of the faults belong to the fallbacks. At least one must be set when
        // a fixed value replaces a live one, and none when the inputs are within limits or the
        // fallbacks are off.
        EXPECT_EQ((Run()->State().inputFaults & 0xE0) != 0, c.enabled && c.dpUsed != c.dp);
    }
}

// The unit set is saved within the write itself: the file is looked for straight after the answer,
// with no pass of the cycle between. Only index 0 of array 25 starts the save; index 1 is refused.
TEST_F(SuAga3RunTest, UnitSetSaveAnswersDone)
{
    StartRun();
    const uint8_t one = 1;
    EXPECT_EQ(AppRegisterSet(kSlot, 25, 1, &one, 1, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterSet(kSlot, 25, 0, &one, 1, RegOrigin::Host), 1);
    EXPECT_FALSE(AppFile("Default.usf").empty());
}

// Checks which registers of arrays 31 and 32 answer, which take writes and which values they
// refuse.
TEST_F(SuAga3RunTest, MapRegisters)
{
    StartRun();
    uint8_t buf[65] = {};
    // The static-pressure text, and nothing for a buffer it does not fit.
    EXPECT_EQ(Text(11, 9999), "psia");
    // Three bytes cannot hold the four characters of "psia", so nothing is given rather than a cut
    // text.
    EXPECT_EQ(AppRegisterGet(kSlot, 11, 9999, buf, 3), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 32, 1, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 32, 2, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 32, 28, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 31, 3, buf, sizeof buf), 0);
    EXPECT_EQ(Reg<float>(32, 0), 0.0f);  // no base density yet: no mass rate
    struct Write {
        uint8_t array;
        uint16_t index;
        float value;
        int answer;
    };
    // An answer of 4 is the size of the float taken and 0 a refusal: 32.3 refuses a negative
    // value, while 32.18 and 32.28 refuse the write altogether.
    const Write writes[] = {
        {32, 3, 20.0f, 4}, {32, 3, -1.0f, 0}, {32, 4, 21.0f, 4}, {32, 10, 1.0e6f, 4},
        {32, 16, 300.0f, 4}, {32, 17, 1.0f, 4}, {32, 18, 5.0f, 0}, {32, 28, 1.0f, 0},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(testing::Message() << int(w.array) << "." << w.index);
        EXPECT_EQ(SetReg<float>(w.array, w.index, w.value), w.answer);
        if (w.answer != 0) {
            EXPECT_EQ(Reg<float>(w.array, w.index), w.value);
        }
    }
    EXPECT_EQ(SetReg<uint8_t>(31, 1, 3), 1);
    EXPECT_EQ(Reg<uint8_t>(31, 1), 3);
    // Of array 31 only index 1, the tap type, takes a write here; its neighbours 0 and 2 refuse.
    EXPECT_EQ(SetReg<uint8_t>(31, 0, 2), 0);
    EXPECT_EQ(SetReg<uint8_t>(31, 2, 1), 0);
}

// Closes periods directly, without a single pass, so the counts to divide by are still 0. Each
// average must come out as 0 and not as the NaN of 0/0, which would fail the comparisons.
TEST_F(SuAga3RunTest, EmptyPeriodsStoreZeroAverages)
{
    StartRun();
    CsuAga3App* r = Run();
    // A minute without cycles and a log period without seconds.
    r->EndMinute();
    EXPECT_EQ(+r->Memory().minuteRate, 0.0f);
    std::vector<uint8_t> lpr(60, 0), daily(124, 0);
    r->FillLogPeriodRecord(lpr.data());
    r->FillDailyRecord(daily.data(), false);
    for (size_t at : {44u, 48u, 52u})
        EXPECT_EQ(Field<float>(lpr.data(), at), 0.0f) << at;
    for (size_t at : {108u, 112u, 116u})
        EXPECT_EQ(Field<float>(daily.data(), at), 0.0f) << at;
    // An empty record still needs a valid check byte.
    EXPECT_EQ(CalcCheckByte(lpr.data(), 37), lpr[37]);
    EXPECT_EQ(CalcCheckByte(daily.data(), 100), daily[100]);
}

// A change of method rewrites the coefficient in 3.14 when it matches a tabled value. The pair of
// methods decides too: 9.61 turns into 9.25 from 9 to 2 but stays 9.61 from 10 to 2.
TEST_F(SuAga3RunTest, MethodChangesConvertTheExpansionCoefficients)
{
    StartRun();
    struct Case {
        uint8_t from, to;
        float before, after;
    };
    const Case cases[] = {
        {2, 9, 9.25f, 9.25f}, {9, 2, 9.61f, 9.25f}, {9, 10, 7.72f, 7.95f}, {2, 9, 7.95f, 7.72f}, {10, 2, 9.61f, 9.61f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " to " << int(c.to) << " with " << c.before);
        // The starting method goes in first because that write can itself convert the coefficient
        // left by the case before; the value under test is written after it.
        ASSERT_EQ(SetReg<uint8_t>(0, 9, c.from), 1);
        ASSERT_EQ(SetReg<float>(3, 14, c.before), 4);
        ASSERT_EQ(SetReg<uint8_t>(0, 9, c.to), 1);
        EXPECT_FLOAT_EQ(Reg<float>(3, 14), c.after);
    }
}

// The pairs are one range in different units: -300 degF is (-300 - 32) / 1.8 = -184.44 degC and
// -300 + 459.67 = 159.67 degrees Rankine. Unit codes 4 and 200 get the Fahrenheit pair.
TEST(SuAga3Units, TemperatureRangeTable)
{
    const struct {
        uint8_t unit;
        float low, high;
    } cases[] = {{0, -184.44f, 593.33f}, {1, -300.0f, 1100.0f}, {2, 159.67f, 1559.67f}, {3, 88.70556f, 866.48f},
                 {4, -300.0f, 1100.0f}, {200, -300.0f, 1100.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(SuAga3TemperatureRange(c.unit)[0], c.low) << int(c.unit);
        EXPECT_EQ(SuAga3TemperatureRange(c.unit)[1], c.high) << int(c.unit);
    }
    // The kelvin pair is the degree Fahrenheit pair.
    EXPECT_NEAR((SuAga3TemperatureRange(3)[0] - 273.15) * 1.8 + 32.0, -300.0, 1e-3);
}

}  // namespace
}  // namespace qx::suaga3test

namespace qx::suaga3test {
namespace {

// The floats as raw bytes in the machine's own order, ready to be appended to a file image.
std::string F32s(std::initializer_list<float> values)
{
    std::string s;
    for (float v : values)
        s.append(reinterpret_cast<const char*>(&v), 4);
    return s;
}
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Starts a run from hand-built class files of the older layout, so the tests can check what each
// field becomes after loading.
class SuAga3OldFilesTest : public SuAga3RunTest {
protected:
    // A run that saved its files once, stopped; then the class files
    // replaced and the run started warm from them.
    void RestartWith(const std::string& cfg, const std::string& dat)
    {
        // This first run creates the app's directory and a full set of files for the warm start to
        // find.
        StartRun();
        // The directory is asked of the running app, so it must be taken before StopRun.
        dir = "/qxData" + ToSlash(Run()->GetAppDir()) + "/";
        Run()->SaveFiles();
        StopRun();
        // An empty string leaves the file as the first run saved it, so a test can replace just
        // one of the two.
        if (!cfg.empty())
            root.write(dir + "SUAGA3.CFG", cfg);
        if (!dat.empty())
            root.write(dir + "SUAGA3.DAT", dat);
        // The start is spelled out instead of calling StartRun again, which would write the DP
        // input and other registers over the values just loaded.
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuAga3AppType, "", "", true, 1));
        AppManager->StartupComplete();
        m_runStarted = true;
        ASSERT_NE(Run(), nullptr);
        // A cold start would mean that the loaded values are not what the test looks at.
        ASSERT_FALSE(Run()->IsColdStart());
    }
    // The length is given because the header contains a zero byte, where a plain literal would end
    // after two characters.
    static std::string Header() { return std::string("\x14\x02\x00", 3); }
    std::string dir;
};

// The older file is a 3-byte header, a first record of 24 bytes and a settings record of 60, 87
// bytes in all.
TEST_F(SuAga3OldFilesTest, OlderConfigurationTakesBothRecords)
{
    std::string start(24, '\0');
    const Register ref{9, 0, 7};
    std::memcpy(start.data(), &ref, sizeof ref);
    std::string settings(60, '\0');
    const float re = 123456.0f, pipeRef = 70.5f;
    // Within the settings, offset 0 feeds 32.10, byte 29 the tap type in 31.1 and offset 32 the
    // value in 32.4.
    std::memcpy(settings.data(), &re, 4);
    settings[29] = 3;
    std::memcpy(settings.data() + 32, &pipeRef, 4);
    RestartWith(Header() + start + settings, "");
    EXPECT_EQ(Reg<float>(32, 10), re);
    EXPECT_EQ(Reg<uint8_t>(31, 1), 3);
    EXPECT_EQ(Reg<float>(32, 4), pipeRef);
    EXPECT_EQ(Run()->ClassConfig().dpInput, ref);
}

TEST_F(SuAga3OldFilesTest, OlderConfigurationShortOfItsSettingsKeepsTheFirstRecord)
{
    std::string start(24, '\0');
    const Register ref{9, 0, 7};
    std::memcpy(start.data(), &ref, sizeof ref);
    // With 56 of its 60 bytes the settings record is dropped whole, while the complete first
    // record is still used. The 0x11 filler would show in the reserved bytes if part of it had
    // been copied.
    RestartWith(Header() + start + std::string(56, '\x11'), "");
    EXPECT_EQ(Run()->ClassConfig().dpInput, ref);
    EXPECT_NE(+Run()->SuSettings().reserved44[0], 0x11);
}

// Loads an older data file whose numbers are all different within a group, so a field converted
// from the wrong place gives a wrong value.
TEST_F(SuAga3OldFilesTest, OlderDataConvertsByTheTables)
{
    std::string dp(128, '\0');
    const float dpValue = 42.5f;
    std::memcpy(dp.data() + 4, &dpValue, 4);
    const std::string results(504, '\0');
    // The older data record: flags, 14 f32, a count, 5 groups, 4 statistics, 4 f32.
    std::string data = std::string("\x01\x02\x03\x04\x05\x06\x00\x00", 8);
    // Float i holds 1.5 + i, so an expected value names its position: 13.5 is the float at index
    // 12.
    for (int i = 0; i < 14; ++i)
        data += F32s({1.5f + static_cast<float>(i)});
    data += U32(777);
    // Values such as 10.25 and 0.5 are exact in binary, which allows exact comparison after the
    // floats widen to double.
    for (int g = 0; g < 5; ++g)
        data += F32s({10.25f + static_cast<float>(g), 0.5f}) + U32(100u + static_cast<uint32_t>(g));
    for (int s = 0; s < 4; ++s)
        data += F32s({1.0f, 2.0f, 3.0f, 4.0f}) + U32(3600u + static_cast<uint32_t>(s)) +
                F32s({5.0f, 6.0f, 7.0f, 8.0f, 9.0f});
    data += F32s({0.1f, 0.2f, 0.3f, 0.4f});
    ASSERT_EQ(data.size(), 304u);
    // The filler 0x5A would show up in the reserved result bytes if the old block were copied as
    // it stands; only byte 1 is expected to survive, as the heating basis.
    std::string second(464, '\x5A');
    second[1] = 1;
    // 128 + 504 + 304 + 464 bytes make the 1400 behind the header.
    ASSERT_EQ(Header().size() + dp.size() + results.size() + data.size() + second.size(), 3u + 1400u);
    RestartWith("", Header() + dp + results + data + second);

    CsuAga3App* r = Run();
    const SuAga3Data& d = r->SuData();
    EXPECT_EQ(+d.inputFlags[0], 1);
    EXPECT_EQ(+d.inputFlags[5], 6);
    EXPECT_EQ(+d.carried8, 1.5);
    EXPECT_EQ(+d.yesterdayEnergy, 2.5);
    EXPECT_EQ(+d.interval.sum, 13.5);
    EXPECT_EQ(+d.interval.baroSum, 14.5);
    EXPECT_EQ(+d.interval.count, 777u);
    // Listed in the order the groups have in the older file, so index g matches both the file and
    // the field.
    const SuAga3Triple* groups[] = {&d.prevInterval, &d.minute, &d.prevMinute, &d.calcPeriod, &d.prevCalcPeriod};
    for (int g = 0; g < 5; ++g) {
        EXPECT_EQ(+groups[g]->sum, 10.25 + g) << g;
        EXPECT_EQ(+groups[g]->baroSum, 0.5) << g;
        EXPECT_EQ(+groups[g]->count, 100u + static_cast<uint32_t>(g)) << g;
    }
    const SuAga3Accum* stats[] = {&d.logPeriod, &d.prevLogPeriod, &d.day, &d.prevDay};
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(+stats[s]->mass, 1.0) << s;
        EXPECT_EQ(+stats[s]->flowingDensitySeconds, 4.0) << s;
        EXPECT_EQ(+stats[s]->count, 3600u + static_cast<uint32_t>(s)) << s;
        EXPECT_EQ(+stats[s]->flowSeconds, 5.0) << s;
        EXPECT_EQ(+stats[s]->spare[3], 9.0) << s;
    }
    // 0.1 is not exact in a float, so the expected value is the widened float and not the double
    // 0.1.
    EXPECT_EQ(+d.monthMass[0], static_cast<double>(0.1f));
    EXPECT_EQ(+d.prevMonthMass[1], static_cast<double>(0.4f));
    const SuAga3Results& res = r->SuResults();
    EXPECT_EQ(+res.heatingBasis, 1);
    for (size_t i = 0; i < sizeof res.reserved368; ++i)
        ASSERT_EQ(+res.reserved368[i], 0);
    EXPECT_EQ(+r->DpState().dp, dpValue);
}

}  // namespace
}  // namespace qx::suaga3test
