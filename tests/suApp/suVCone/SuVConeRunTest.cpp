// The selectable-units cone run as the device runs it: a simulated day with
// its files and records, the cold defaults, the cone's registers, the
// records and the setup download, the inputs of a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/qxBaseApp.h"
#include "suApp/suVCone/SuVConeRunFixture.h"

namespace qx::suvconetest {
namespace {

// Runs a simulated day and then checks it from the outside in: file sizes, the day record against
// the sum of its hour records, the equation recomputed by hand from the calc block, and a restart
// from the files.
TEST_F(SuVConeRunTest, OneDayFromHoldingRegisters)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 68.0f));
    // 86405 seconds: the five beyond 24 hours carry the run past midnight, so that the 24th hour
    // and the day are closed and in the files when they are read.
    Pass(24 * 3600 + 5, 3600);

    EXPECT_EQ(File("CFG").size(), 223u);
    EXPECT_EQ(File("DAT").size(), 783u);
    EXPECT_EQ(File("VOL").size(), 1359u);
    EXPECT_EQ(Run()->LogPeriodRecordSize(), 60u);
    EXPECT_EQ(Run()->DailyRecordSize(), 124u);
    EXPECT_EQ(Run()->EventRecordSizeInUse(), 18u);

    const auto hours = Records(File("LPR"), 60);
    const auto days = Records(File("DPR"), 124);
    // Only a lower bound, because the files may also hold records outside the day; the sequence
    // range below picks out its 24 hours.
    ASSERT_GE(hours.size(), 24u);
    ASSERT_GE(days.size(), 1u);
    // Ends up at the last day record whose leading time is before March 2, the day simulated here.
    // It points into days, which must stay unchanged while it is used.
    const std::vector<uint8_t>* day = nullptr;
    for (const auto& d : days) {
        // The check byte at offset 100 covers the bytes before it, so the mass at 104 lies outside
        // it. The hour record is alike: check byte at 37, mass at 40.
        EXPECT_EQ(CalcCheckByte(d.data(), 100), d[100]);
        if (Field<uint32_t>(d.data(), 0) < At(3, 2, 24, 0, 0, 0))
            day = &d;
    }
    ASSERT_NE(day, nullptr);
    // The day record names its hours by the first and newest sequence number, both inclusive. The
    // comparison below is a plain range, which holds as long as the numbers don't wrap within the
    // day.
    const uint16_t first = Field<uint16_t>(day->data(), 8), newest = Field<uint16_t>(day->data(), 10);
    double mass = 0.0, volume = 0.0, energy = 0.0;
    int counted = 0;
    for (const auto& h : hours) {
        EXPECT_EQ(CalcCheckByte(h.data(), 37), h[37]);
        const uint16_t seq = Field<uint16_t>(h.data(), 4);
        if (seq < first || seq > newest)
            continue;
        ++counted;
        mass += Field<float>(h.data(), 40);
        volume += Field<float>(h.data(), 22);
        energy += Field<float>(h.data(), 26);
        // Each hour must have flowed; this also keeps the sums used as divisors below from being
        // zero.
        EXPECT_GT(Field<float>(h.data(), 40), 0.0f);
    }
    EXPECT_EQ(counted, 24);
    // Compared as ratios, since the totals are floats in the record but summed in double here;
    // 1e-5 leaves room for the rounding.
    EXPECT_NEAR(Field<float>(day->data(), 104) / mass, 1.0, 1e-5);
    EXPECT_NEAR(Field<float>(day->data(), 17) / volume, 1.0, 1e-5);
    EXPECT_NEAR(Field<float>(day->data(), 21) / energy, 1.0, 1e-5);
    EXPECT_GT(energy, 0.0);

    // The period's equation: the cone's beta and a flow coefficient of the
    // table's single point.
    const Aga3CalcBlock& b = Run()->CalcBlock();
    // For a cone, beta squared is the open share of the pipe area: 1 - 1.0² / 2.067² = 0.76594,
    // with the cold diameters 1.0 and 2.067.
    EXPECT_NEAR(b.beta2, 1.0 - 1.0 / (2.067 * 2.067), 1e-6);
    EXPECT_FLOAT_EQ(b.Cd, 0.8f);
    EXPECT_GT(b.Qb, 0.0f);
    // The US form of the equation on the period's values (the default
    // units: psia, inH2O, degF, inches; at the reference temperatures the
    // diameters are the entered ones): the units chain comes back to it.
    ASSERT_NEAR(b.P, 500.0f, 1e-3);
    // Pressure and differential are pinned first because the formulas below use the literals 500
    // and 50 instead of the block's fields.
    ASSERT_NEAR(b.dP, 50.0f, 1e-4);
    const double beta4 = double(b.beta2) * b.beta2;
    // 0.036092 turns inH2O into psi, so 50 becomes 1.8046. With beta4 at 0.58667 the bracket is
    // 1.05732, and Y comes to 1 - 0.003816 / k.
    const double Y = 1.0 - (0.649 + 0.696 * beta4) * 50.0 * 0.036092 / (500.0 * b.k);
    EXPECT_NEAR(b.Y, Y, 1e-6);
    const double zAir = Run()->Config().calc.zBase;
    // 459.67 takes degF to an absolute temperature: 68 becomes 527.67, and the first root is about
    // 6.883.
    const double extension = std::sqrt(500.0 * 50.0 / (68.0 + 459.67)) * std::sqrt(double(b.relDensity)) *
                             std::sqrt(2.0 * 28.9625 / (10.7316 * zAir)) * b.Fpv;
    const double qmLb = 253.9036 * b.beta2 * b.Ev * 2.067 * 2.067 * Y * extension * 0.8;
    EXPECT_NEAR(b.qm / (qmLb * 0.4535924), 1.0, 2e-5);

    // A restart reads the files back.
    StopRun();
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 68.0f));
    EXPECT_FALSE(Run()->IsColdStart());
    EXPECT_EQ(Run()->Table().count, 1);
    EXPECT_EQ(Reg<uint8_t>(0, 9), 2);
}

// Pins what a run without files starts with, then shows that a method other than the cone's leaves
// it without a part number and without flow.
TEST_F(SuVConeRunTest, ColdDefaults)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    CsuVConeApp* run = Run();
    ASSERT_TRUE(run->IsColdStart());
    EXPECT_EQ(Reg<uint8_t>(0, 9), 2);
    EXPECT_EQ(run->Config().calc.zMethod, 11);
    EXPECT_FLOAT_EQ(run->Config().calc.relativeDensity, 0.8f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 8), 1.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 9), 2.067f);
    EXPECT_EQ(Reg<uint8_t>(6, 5), 1);
    EXPECT_EQ(Reg<uint8_t>(6, 16), 1);
    EXPECT_FLOAT_EQ(Reg<float>(7, 81), 1.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 82), 0.8f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 43), 68.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 127), 0.8f);
    char part[65] = {};
    EXPECT_GT(run->GetPartNumber(part), 0);
    // The method is not a register of the cone runs: set as a download would.
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 10), 0);
    // Written straight into the configuration, since the register has just refused a write.
    run->Config().calc.calcMethod = 1;
    EXPECT_EQ(run->GetPartNumber(part), 0);
    EXPECT_STREQ(part, "");
    // With method 1 no flow is computed.
    Pass(120);
    EXPECT_EQ(run->CalcBlock().Qb, 0.0f);
}

TEST_F(SuVConeRunTest, ConeRegisters)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // Events() hands over what has come in since the last call. Emptying it here keeps the start's
    // own events out of the counts below.
    Events();
    // A point count above the table's 16 is limited, not refused: the write still answers its one
    // byte and logs one event.
    ASSERT_EQ(SetReg<uint8_t>(6, 5, 20), 1);
    EXPECT_EQ(Reg<uint8_t>(6, 5), 16);
    auto codes = Codes(Events());
    EXPECT_EQ(Count(codes, 300), 1);
    // Table point n sits at 7.(81 + 2(n - 1)) with its coefficient one higher, so point 16 is at
    // 111 and 112. Events advance by one per point: 317 + 15 = 332 for the first value, 301 + 15 =
    // 316 for the coefficient.
    const struct {
        uint16_t index;
        float value;
        uint16_t event;
    } floats[] = {{81, 1e4f, 317}, {82, 0.81f, 301}, {84, 0.83f, 302}, {111, 1e7f, 332}, {112, 0.85f, 316},
                  {117, 10.0f, 644}, {118, 900.0f, 645}, {121, 1.0f, 646}, {43, 70.0f, 114}, {78, 12.0f, 249}};
    for (const auto& f : floats) {
        SCOPED_TRACE(f.index);
        ASSERT_EQ(SetReg<float>(7, f.index, f.value), 4);
        EXPECT_EQ(Reg<float>(7, f.index), f.value);
        EXPECT_EQ(Count(Codes(Events()), f.event), 1);
    }
    // Negative table values are refused without an event.
    EXPECT_EQ(SetReg<float>(7, 83, -1.0f), 0);
    EXPECT_TRUE(Events().empty());
    // Register 7.127 can be read, as the cold defaults show, but not written.
    EXPECT_EQ(SetReg<float>(7, 127, 0.5f), 0);
    ASSERT_EQ(SetReg<uint8_t>(6, 4, 1), 1);
    EXPECT_EQ(Run()->Table().waferCone, 1);
}

TEST_F(SuVConeRunTest, StaticPressureAtTheDownstreamTap)
{
    // SP 100 psia and DP 50 inH2O: the SP used is the upstream one.
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 100.0f, 60.0f));
    CsuVConeApp* run = Run();
    run->Config().calc.bits480 &= static_cast<uint8_t>(~kAga3Opt07UpstreamTap);
    Pass(2);
    // 100 psia plus the differential in psi: 100 + 50 * 0.036092 = 101.8046.
    EXPECT_NEAR(+run->Memory().upstreamPressure, 101.8046f, 1e-3);
}

TEST_F(SuVConeRunTest, TemperatureFromAPlainRegisterIsConverted)
{
    // The foreign temperature unit (record 57) degC; the run's degF. The SP
    // is the fixed one (no input): the temperature input decides alone.
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 100.0f, 20.0f));
    char text[65] = "57,3,0,0";
    ASSERT_EQ(AppRegisterSet(kSlot, 14, 0, text, sizeof text, RegOrigin::Host), 7);
    const Register none{};
    ASSERT_EQ(SetReg<Register>(4, 0, none), 4);
    Pass(2);
    // 20 degC * 1.8 + 32 = 68 degF; without the conversion the run would use 20.
    EXPECT_NEAR(+Run()->State().temperatureUsed, 68.0f, 1e-3);
}

// Tells the two averages apart with samples of 100 and 36: the plain mean is (100 + 36) / 2 = 68,
// the mean of roots squared is ((10 + 6) / 2)² = 64.
TEST_F(SuVConeRunTest, SquareRootAveraging)
{
    for (const bool roots : {false, true}) {
        SCOPED_TRACE(roots);
        ASSERT_NO_FATAL_FAILURE(StartRun(100.0f, 500.0f, 60.0f));
        CsuVConeApp* run = Run();
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 2), 2);  // 2-second calc period
        // Bit 0 selects the averaging. It is cleared before being set, so each round is
        // independent of what the previous one left.
        run->Config().optionBits = static_cast<uint8_t>((run->Config().optionBits & ~1u) | (roots ? 1u : 0u));
        // Align to a period start, then one second each of 100 and 36.
        Pass(6);
        // Both samples have to fall into the same 2-second period; starting on an odd second would
        // split them over two.
        while (now % 2 != 0)
            Pass(1);
        SetInput(0, 100.0f);
        Pass(1);
        SetInput(0, 36.0f);
        Pass(1);
        // One more second, so that the period holding both samples is complete and computed before
        // its dP is read.
        Pass(1);
        EXPECT_NEAR(run->CalcBlock().dP, roots ? 64.0f : 68.0f, 1e-3);
        StopRun();
    }
}

TEST_F(SuVConeRunTest, RecordsAndTheirSizes)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // The 0xAB fill lets the loop below show that nothing is written past the answer's 189 + 5 *
    // 77 = 574 bytes.
    std::vector<uint8_t> buf(2000, 0xAB);
    const int n = AppRegisterGet(kSlot, 80, 0, buf.data(), kSuVConeDescriptorSize);
    ASSERT_EQ(n, 189 + 5 * 77);
    EXPECT_EQ(Field<uint16_t>(buf.data(), 79), n);
    EXPECT_EQ(Field<uint16_t>(buf.data(), 81), kSuVConeCurrentValuesSize);
    EXPECT_EQ(Field<uint16_t>(buf.data(), 83), kSuVConeSetupSize);
    EXPECT_EQ(buf[121], 63);
    EXPECT_EQ(buf[133], 2);
    for (size_t i = static_cast<size_t>(n); i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
    // A buffer too small for the answer gets nothing.
    std::vector<uint8_t> small(600, 0xCD);
    EXPECT_EQ(AppRegisterGet(kSlot, 80, 0, small.data(), 500), 0);
    for (uint8_t c : small)
        ASSERT_EQ(c, 0xCD);

    std::vector<uint8_t> q(kSuVConeCurrentValuesSize, 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 81, 0, q.data(), static_cast<uint32_t>(q.size())), 253);
    EXPECT_EQ(q[0], 'Q');
    EXPECT_EQ(AppRegisterGet(kSlot, 81, 0, q.data(), 252), 0);

    // The cone section starts 15 bytes later with method 10. Within it the layout is the same: the
    // point count at +2, the first point's two floats at +3 and +7, so the coefficient is at 325
    // or 340.
    const struct {
        uint8_t method;
        uint32_t size;
        uint8_t kind;
        uint32_t section;
    } setups[] = {{2, kSuVConeSetupSize, 2, 318}, {10, kSuVConeSetupSizeIso, 4, 333}};
    for (const auto& s : setups) {
        SCOPED_TRACE(int(s.method));
        Run()->Config().calc.calcMethod = s.method;
        // Eight spare bytes, so that the answer is shown to be the record's size and not the
        // buffer's.
        std::vector<uint8_t> r(s.size + 8, 0);
        ASSERT_EQ(AppRegisterGet(kSlot, 82, 0, r.data(), static_cast<uint32_t>(r.size())), static_cast<int>(s.size));
        EXPECT_EQ(r[0], 'R');
        EXPECT_EQ(r[1], s.kind);
        EXPECT_EQ(r[s.section + 2], 1);                              // point count
        EXPECT_FLOAT_EQ(Field<float>(r.data(), s.section + 7), 0.8f);  // first coefficient
        EXPECT_FLOAT_EQ(Field<float>(r.data(), 293), 68.0f);
        EXPECT_EQ(AppRegisterGet(kSlot, 82, 0, r.data(), s.size - 1), 0);
        uint8_t info[8] = {};
        ASSERT_EQ(Run()->GetRecordInfo(82, info), 8);
        EXPECT_EQ(info[2], s.kind);
        EXPECT_EQ(Field<uint16_t>(info, 4), s.size);
    }
    // Another method has no descriptor.
    Run()->Config().calc.calcMethod = 1;
    EXPECT_EQ(AppRegisterGet(kSlot, 80, 0, buf.data(), kSuVConeDescriptorSize), 0);
}

// Builds a download from the run's own setup record plus a cone section, sees the bad variants
// refused, then has the good one accepted and reads it back through the registers.
TEST_F(SuVConeRunTest, SetupDownload)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    std::vector<uint8_t> r(kSuVConeSetupSize, 0);
    ASSERT_EQ(AppRegisterGet(kSlot, 82, 0, r.data(), static_cast<uint32_t>(r.size())),
              static_cast<int>(kSuVConeSetupSize));
    // The record's common section is the download's up to the cone section.
    std::vector<uint8_t> d(kSuVConeDownload, 0);
    std::memcpy(d.data(), r.data(), 257);
    // Byte 3 selects the layout of the download; the refused cases below replace it.
    d[3] = 2;
    const uint32_t S = 257;
    d[S + 1] = 1;  // wafer cone
    d[S + 2] = 2;  // two points
    // Two pairs, each a table value followed by its coefficient, in the order the registers from
    // 7.81 have them.
    const float points[4] = {1e4f, 0.79f, 1e6f, 0.83f};
    std::memcpy(d.data() + S + 3, points, sizeof points);
    const float dpFallback = 33.0f;
    std::memcpy(d.data() + S + 158, &dpFallback, 4);

    const struct {
        uint8_t layout;
        uint32_t length;
        int answer;
    } refused[] = {{2, 426, 0}, {11, 426, 0}, {10, 439, 0}, {7, 427, 0}, {1, 600, 0}};
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << int(c.layout) << " " << c.length);
        std::vector<uint8_t> bad(c.length, 0);
        std::memcpy(bad.data(), d.data(), std::min<size_t>(c.length, d.size()));
        // Has to follow the copy, which brings the good layout 2 along. Where the length exceeds
        // the good download, the tail stays zero.
        bad[3] = c.layout;
        QxDownloadRequest req{c.length, bad.data()};
        EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &req, sizeof req), c.answer);
        // A refusal must change nothing: the good data's two points would show here as 2 instead
        // of the cold 1.
        EXPECT_EQ(Reg<uint8_t>(6, 5), 1);
        EXPECT_EQ(Reg<uint8_t>(0, 9), 2);
    }
    QxDownloadRequest whole{kSuVConeDownload, d.data()};
    // The same request is refused when it comes with the Host origin; the next call, without that
    // argument, answers the full length.
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole), static_cast<int>(kSuVConeDownload));
    EXPECT_EQ(Reg<uint8_t>(6, 4), 1);
    EXPECT_EQ(Reg<uint8_t>(6, 5), 2);
    EXPECT_FLOAT_EQ(Reg<float>(7, 83), 1e6f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 84), 0.83f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 78), dpFallback);
}

}  // namespace
}  // namespace qx::suvconetest
