// The NIST-14 runs' records (80, 81, 82), setup download (90), energy on a
// mass basis, the month and period mass totals, the event table of the
// temperature unit and the substitutions on the queued second.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../../tubeApp/aga3app/Aga3SetupDownload.h"
#include "SuNist14RunFixture.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/AppLock.h"

namespace qx::sunist14test {
namespace {

// Reads the run's records through the same register call that serves single values, with the
// record number as the array. The tests set registers, let the run work, and then compare record
// bytes with registers or with the run's own blocks.
class SuNist14RecordsTest : public SuNist14RunTest {
protected:
    // A record register of the run read into capacity bytes; n its length.
    static std::vector<uint8_t> ReadRecord(uint8_t array, uint16_t index, uint32_t capacity, int* n)
    {
        // The vector keeps its full capacity whatever the run wrote, so a caller must check n
        // before trusting the bytes; after a refusal n is 0.
        std::vector<uint8_t> r(capacity, 0);
        *n = AppRegisterGet(kSlot, array, index, r.data(), capacity);
        return r;
    }
};

TEST_F(SuNist14RecordsTest, RecordsCarryTheNistForms)
{
    // The tag is the character expected at four places in the descriptor. Both gas methods share
    // '=' and phase 2, while the liquid run has 'D' and phase 1.
    const struct Case {
        const char* name;
        uint8_t type, method, tag, phase;
    } cases[] = {
        {"gas 1992", kSuNist14GasType, kNistGas1992, '=', 2},
        {"gas 2013", kSuNist14GasType, kNistGas2013, '=', 2},
        {"liquid", kSuNist14LiqType, kNistLiquid, 'D', 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == kSuNist14LiqType)
            StartRun(c.type, 50.0f, 300.0f, 60.0f);
        else
            StartRun(c.type);
        if (c.type == kSuNist14LiqType)
            SetComposition(0.0f, 100.0f);
        ASSERT_EQ(SetReg<uint8_t>(0, 9, c.method), 1);
        // Value 2 sets the second option bit alone, which the setup record spreads over two bytes:
        // 359 reads 0 and 360 reads 1 below. The download test sets both bytes and gets 3 back.
        ASSERT_EQ(SetReg<uint8_t>(31, 4, 2), 1);
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
        Pass(130);

        // The descriptor: its unit records by the index a host reads at.
        for (const uint16_t version : {uint16_t{5}, uint16_t{4}}) {
            SCOPED_TRACE(version);
            // The index read at acts as the host's interface version. Above 4 the descriptor
            // carries 77 unit records and is 189 + 385 = 574 bytes long; otherwise it carries 64
            // and is 189 + 320 = 509.
            const uint32_t count = version > 4 ? 77 : 64;
            int n = 0;
            const auto d = ReadRecord(80, version, kSuNist14DescriptorSize, &n);
            ASSERT_EQ(n, static_cast<int>(189 + 5 * count));
            EXPECT_EQ(Field<uint16_t>(d.data(), 79), n);
            EXPECT_EQ(Field<uint16_t>(d.data(), 173), count);
            EXPECT_EQ(Field<uint16_t>(d.data(), 175), version > 4 ? 128 : 64);
            EXPECT_EQ(Field<uint16_t>(d.data(), 187), 5 * count);
            EXPECT_EQ(Field<uint16_t>(d.data(), 81), kSuNist14CurrentValuesSize);
            EXPECT_EQ(Field<uint16_t>(d.data(), 83), kSuNist14SetupSize);
            EXPECT_EQ(Field<uint32_t>(d.data(), 15), 0x89000000u);
            // Of the masked bits, 0x40000000 must be clear here. EnergyByBasis sees it set once
            // register 31.0 selects the mass basis.
            EXPECT_EQ(Field<uint32_t>(d.data(), 19) & 0x48000040u, 0x08000040u);
            const struct {
                size_t at;
                uint8_t value;
            } bytes[] = {{1, 9}, {3, 1}, {5, 2}, {117, 2}, {119, c.tag}, {121, c.tag}, {125, c.tag},
                         {127, c.tag}, {129, 56}, {131, 173}, {133, 2}, {135, 20}, {167, 22}, {168, 5},
                         {171, 1}, {181, 6}, {183, 5}};
            // The offset is printed on a failure, since many entries expect the same value and the
            // value alone would not tell which byte differs.
            for (const auto& b : bytes)
                EXPECT_EQ(d[b.at], b.value) << b.at;
            // Record 3 (the DP's) among the unit records.
            EXPECT_EQ(d[189 + 5 * 3], 3);
        }

        int n = 0;
        const auto q = ReadRecord(81, 0, kSuNist14CurrentValuesSize, &n);
        ASSERT_EQ(n, static_cast<int>(kSuNist14CurrentValuesSize));
        EXPECT_EQ(q[0], 'Q');
        EXPECT_EQ(q[1], 1);
        // An exact comparison is right here: the record carries the calc block's float itself,
        // with no conversion that could round it.
        EXPECT_EQ(Field<float>(q.data(), 250), Run()->CalcBlock().k);
        EXPECT_EQ(Field<float>(q.data(), 254), Run()->CalcBlock().viscosity);
        EXPECT_EQ(q[258], c.phase);
        EXPECT_EQ(Field<float>(q.data(), 234), Reg<float>(32, 19));
        EXPECT_GT(Field<float>(q.data(), 206), 0.0f);  // period mass

        const auto r = ReadRecord(82, 0, kSuNist14SetupSize, &n);
        ASSERT_EQ(n, static_cast<int>(kSuNist14SetupSize));
        EXPECT_EQ(r[0], 'R');
        EXPECT_EQ(r[1], 2);
        EXPECT_EQ(r[2], 0);
        EXPECT_EQ(r[10], 2);
        EXPECT_EQ(r[358], c.phase);
        EXPECT_EQ(r[359], 0);
        EXPECT_EQ(r[360], 1);
        EXPECT_FLOAT_EQ(Field<float>(r.data(), 293), 68.0f);
        EXPECT_FLOAT_EQ(Field<float>(r.data(), 305), Reg<float>(3, 14));
        EXPECT_FLOAT_EQ(Field<float>(r.data(), 309), Reg<float>(3, 15));

        // The record information names the sizes; short buffers get nothing.
        uint8_t info[8] = {};
        ASSERT_EQ(Run()->GetRecordInfo(81, info), 8);
        EXPECT_EQ(Field<uint16_t>(info, 4), kSuNist14CurrentValuesSize);
        ASSERT_EQ(Run()->GetRecordInfo(82, info), 8);
        EXPECT_EQ(Field<uint16_t>(info, 4), kSuNist14SetupSize);
        // The record information also names the calculation method, so it changes with the run's
        // register 0.9 while the sizes stay the same.
        EXPECT_EQ(info[3], c.method);
        ReadRecord(81, 0, kSuNist14CurrentValuesSize - 1, &n);
        EXPECT_EQ(n, 0);
        ReadRecord(82, 0, kSuNist14SetupSize - 1, &n);
        EXPECT_EQ(n, 0);
        // The slot has to be free again before the next case starts its own run in it.
        StopRun();
    }
}

// The download that gives back the setup record r (491 bytes): the orifice
// run's part, then the class's section, then phase and option bytes.
std::vector<uint8_t> DownloadFrom(const std::vector<uint8_t>& r)
{
    // The orifice part fills the first 257 bytes and the 43 bytes from 318 to 360 follow, 300 in
    // all. A setup byte in that section therefore moves down by 61: the phase at 358 lands on 297
    // and the option bytes at 359 and 360 land on 298 and 299.
    std::vector<uint8_t> d = qx::aga3test::DownloadOf(r.data());
    d.insert(d.end(), r.begin() + 318, r.begin() + 361);
    return d;
}

TEST_F(SuNist14RecordsTest, DownloadTakesTheNistSection)
{
    StartRun();
    int n = 0;
    const auto r = ReadRecord(82, 0, kSuNist14SetupSize, &n);
    ASSERT_EQ(n, static_cast<int>(kSuNist14SetupSize));
    std::vector<uint8_t> d = DownloadFrom(r);
    ASSERT_EQ(d.size(), kSuNist14DownloadMin);
    const float bore = 1.125f, dpHigh = 123.0f;
    std::memcpy(d.data() + offsetof(Aga3SetupDownload, orifice), &bore, 4);
    // Offset 289 lies in the appended section and comes back as register 32.16, the upper DP limit
    // that the substitution test uses.
    std::memcpy(d.data() + 289, &dpHigh, 4);
    d[297] = 1;
    d[298] = 1;
    d[299] = 1;
    d[3] = kNistGas2013;

    // The request holds only the length and the address of the bytes. It must not outlive d, and d
    // must not be resized while a request points to it.
    QxDownloadRequest shortOne{kSuNist14DownloadMin - 1, d.data()};
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &shortOne, sizeof shortOne), 0);
    // The phase is still 2, although the refused download carried 1, so a download one byte short
    // has not been applied to it.
    EXPECT_EQ(Reg<uint8_t>(31, 3), 2);
    // From a host the address is no download.
    QxDownloadRequest whole{kSuNist14DownloadMin, d.data()};
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole, RegOrigin::Host), 0);
    ASSERT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole), 1);
    EXPECT_FLOAT_EQ(Reg<float>(7, 8), bore);
    EXPECT_FLOAT_EQ(Reg<float>(32, 16), dpHigh);
    EXPECT_EQ(Reg<uint8_t>(31, 3), 1);
    // Both option bytes were 1, so the register has both bits set: 1 + 2 = 3.
    EXPECT_EQ(Reg<uint8_t>(31, 4), 3);
    EXPECT_EQ(Reg<uint8_t>(0, 9), kNistGas2013);
    // What the run reports now downloads to itself unchanged.
    const auto again = ReadRecord(82, 0, kSuNist14SetupSize, &n);
    ASSERT_EQ(n, static_cast<int>(kSuNist14SetupSize));
    EXPECT_EQ(again[358], 1);
    EXPECT_EQ(again[359], 1);
    EXPECT_EQ(again[360], 1);
    EXPECT_FLOAT_EQ(Field<float>(again.data(), 29), bore);
    // An orifice method in the download leaves the run's method.
    d[3] = 2;
    // The request still points into d, so it carries the method just written without being built
    // again.
    ASSERT_EQ(AppRegisterSet(kSlot, 90, 0, &whole, sizeof whole), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 9), kNistGas2013);
}

// The period energy and the energy rate 7.67 (record 30, MBtu/day by
// default) from the volume rate (record 19, SCF/hr): by the heating value
// per volume (Btu/SCF), or on the mass basis by the mass rate (the base
// density, kg/m3) and the heating value per mass (Btu/lbm).
TEST_F(SuNist14RecordsTest, EnergyByBasis)
{
    constexpr double kM3PerScf = 0.028316846592, kKgPerLbm = 0.45359237;
    // Each case recomputes the rate independently of the run. For 1000 SCF/hr at 1020 Btu/SCF the
    // volume basis gives 1000 * 1020 * 24 / 1000 = 24480 MBtu/day. On the mass basis with 0.68
    // kg/m3 the same flow is about 42.45 lbm/hr, and 1020 Btu/lbm gives about 1039 MBtu/day.
    const struct {
        uint8_t basis;
        uint32_t descriptorBits;
        double (*mbtuPerDay)(double scfPerHour, double kgPerM3, double heatingValue);
    } cases[] = {
        {0, 0x08000040u, [](double q, double, double hv) { return q * hv * 24.0 / 1000.0; }},
        {1, 0x48000040u,
         [](double q, double rho, double hv) { return q * kM3PerScf * rho / kKgPerLbm * hv * 24.0 / 1000.0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.basis));
        StartRun();
        ASSERT_EQ(SetReg<uint8_t>(31, 0, c.basis), 1);
        ASSERT_EQ(SetReg<float>(3, 19, 1020.0f), 4);  // heating value
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
        Pass(130);
        const Aga3CalcBlock& b = Run()->CalcBlock();
        // The period energy must belong to the same quantity as the basis: the period's mass on
        // the mass basis, its volume otherwise. Taking the other one would put the ratio below far
        // from 1.
        const double quantity = c.basis == 1 ? Run()->SuResults().periodMass : b.periodVolume;
        ASSERT_GT(quantity, 0.0);
        EXPECT_NEAR(b.periodEnergy / (quantity * b.heatingValue), 1.0, 1e-6);
        const double rate = Run()->State().rate;
        // A zero rate or base density would make the expected value zero and the ratio
        // meaningless, so both are ruled out before dividing.
        ASSERT_GT(rate, 0.0);
        ASSERT_GT(b.baseDensity, 0.0f);
        const double expected = c.mbtuPerDay(rate, b.baseDensity, 1020.0);
        EXPECT_NEAR(Reg<float>(7, 67) / expected, 1.0, 1e-5);
        if (c.basis == 1) {
            // The same as the mass rate 32.0 (USton/day) times the heating value.
            constexpr double kLbmPerUston = 2000.0;
            // The mass rate is already per day, so no factor of 24 appears. This ties register
            // 7.67 to 32.0 without using the base density again.
            EXPECT_NEAR(Reg<float>(7, 67) / (Reg<float>(32, 0) * kLbmPerUston * 1020.0 / 1000.0), 1.0, 1e-5);
        }
        int n = 0;
        const auto d = ReadRecord(80, 5, kSuNist14DescriptorSize, &n);
        ASSERT_GT(n, 0);
        // The mask is wider than in the record test: 0x10000000 and 0x20000000 must stay clear on
        // both bases, and 0x40000000 alone tells the mass basis.
        EXPECT_EQ(Field<uint32_t>(d.data(), 19) & 0x78000040u, c.descriptorBits);
        StopRun();
    }
}

TEST_F(SuNist14RecordsTest, MonthAndPeriodMassTotals)
{
    StartRun();
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
    Pass(130);
    const float month = Reg<float>(32, 60);
    ASSERT_GT(month, 0.0f);
    EXPECT_GT(Reg<float>(32, 8), 0.0f);
    // The steps run in order on one run, each starting from what the previous one left. m60 and
    // m62 are the expected masses of this month and last month; m8 is expected in both 32.7 and
    // 32.8, and a negative value skips that check.
    const struct {
        const char* name;
        void (*act)(CsuNist14App&);
        float m60, m62, m8;
    } steps[] = {
        {"month roll", [](CsuNist14App& r) { r.RollMonthTotals(); }, 0.0f, month, -1.0f},
        {"period clear", [](CsuNist14App& r) { r.ClearPeriodTotal(nullptr); }, 0.0f, month, 0.0f},
        {"month clear", [](CsuNist14App& r) { r.ClearMonthTotals(); }, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        {
            // The actions are called directly on the run and not through a register, so the test
            // holds the app lock around them itself.
            AppLockHold lock(Run());
            s.act(*Run());
        }
        EXPECT_EQ(Reg<float>(32, 60), s.m60);
        EXPECT_EQ(Reg<float>(32, 62), s.m62);
        if (s.m8 >= 0.0f) {
            EXPECT_EQ(Reg<float>(32, 7), s.m8);
            EXPECT_EQ(Reg<float>(32, 8), s.m8);
        }
    }
}

// This month's mass goes to last month's at the run's own month close (the
// contract hour of the contract day, 0.157), with the month's volume, not
// on the first of the month.
TEST_F(SuNist14RecordsTest, MonthMassRollsAtTheRunsMonthClose)
{
    // Each dayClose is a midnight that ends a contract day, because the contract hour is set to 0.
    // Contract day 31 does not exist in April, so the month closes on the 30th instead of being
    // skipped.
    const struct {
        const char* what;
        uint8_t contractDay;
        uint32_t dayClose;
        bool rolls;
    } cases[] = {
        {"contract day 15, its close", 15, At(3, 15, 24, 0, 0, 0), true},
        {"contract day 15, the first of the month", 15, At(4, 1, 24, 0, 0, 0), false},
        {"contract day 1, the first of the month", 1, At(4, 1, 24, 0, 0, 0), true},
        {"contract day 31, the last day of a month of 30", 31, At(4, 30, 24, 0, 0, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The run starts 300 seconds before the close. The first 240 seconds stay inside the old
        // day, and the 120 after them end 60 seconds past it, so the totals are read once on each
        // side.
        SetClock(c.dayClose - 300);
        StartRun();
        ASSERT_EQ(SetReg<uint8_t>(0, 0, 0), 1);  // contract hour
        ASSERT_EQ(SetReg<uint8_t>(0, 157, c.contractDay), 1);
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
        Pass(240);
        const float mass = Reg<float>(32, 60), volume = Reg<float>(3, 74);
        ASSERT_GT(mass, 0.0f);
        ASSERT_GT(volume, 0.0f);
        ASSERT_EQ(Reg<float>(32, 62), 0.0f);
        Pass(120);
        // Proves that a day close did happen, so a case that expects no roll cannot succeed merely
        // because the clock never reached the close.
        ASSERT_GT(Reg<float>(32, 23), 0.0f) << "the day closed";
        if (c.rolls) {
            // Last month may exceed the mass read earlier, because flow went on for the remaining
            // 60 seconds before the close. The new month holds only the short time after it and
            // must be smaller.
            EXPECT_GE(Reg<float>(32, 62), mass);
            EXPECT_LT(Reg<float>(32, 60), mass);
            EXPECT_GE(Reg<float>(3, 80), volume);
        } else {
            EXPECT_EQ(Reg<float>(32, 62), 0.0f);
            EXPECT_GT(Reg<float>(32, 60), mass);
            EXPECT_EQ(Reg<float>(3, 80), 0.0f);
        }
        // Both mass accumulators alike.
        EXPECT_EQ(Reg<float>(32, 61), Reg<float>(32, 60));
        EXPECT_EQ(Reg<float>(32, 63), Reg<float>(32, 62));
        StopRun();
        // Removes the stored data, so the next case starts with empty totals; it expects last
        // month's mass to be 0 before its own close.
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

TEST_F(SuNist14RecordsTest, EventTableTakesTheTemperatureUnitsPair)
{
    StartRun();
    // The qualified call bypasses the run's override and gets the base class's table, against
    // which the unchanged part is compared.
    const uint8_t* base = Run()->CtubeApp::GetEventBitTable();
    for (uint8_t unit = 0; unit < 4; ++unit) {
        SCOPED_TRACE(int(unit));
        ASSERT_EQ(SetReg<uint8_t>(16, kSuRecTemp, unit), 1);
        const uint8_t* t = Run()->GetEventBitTable();
        EXPECT_EQ(std::memcmp(t, SuAga3TemperatureRange(unit), 8), 0);
        // Only the first 8 bytes, the temperature range pair, depend on the unit. The other 40 +
        // 486 - 8 = 518 bytes compared must match the base table for each unit.
        EXPECT_EQ(std::memcmp(t + 8, base + 8, 40 + 3 * 162 - 8), 0);
    }
}

TEST_F(SuNist14RecordsTest, SubstitutionsOnTheQueuedSecond)
{
    StartRun(kSuNist14GasType, 50.0f, 500.0f, 60.0f);
    ASSERT_EQ(SetReg<float>(7, 55, 55.0f), 4);   // DP fixed value
    ASSERT_EQ(SetReg<float>(3, 78, 400.0f), 4);  // static-pressure fixed value
    ASSERT_EQ(SetReg<float>(3, 4, 50.0f), 4);    // temperature fixed value
    // Upper and lower limits come in pairs: 16 and 17 for DP, 12 and 13 for static pressure, 14
    // and 15 for temperature. A DP of 300 is above 200 and one of 5 is below 10, so both are
    // replaced by the fixed value 55.
    const struct {
        uint16_t index;
        float value;
    } limits[] = {{16, 200.0f}, {17, 10.0f}, {12, 1000.0f}, {13, 100.0f}, {14, 150.0f}, {15, 0.0f}};
    for (const auto& l : limits)
        ASSERT_EQ(SetReg<float>(32, l.index, l.value), 4);
    const struct Case {
        const char* name;
        bool enabled;
        float dp, p, t;
        float dpUsed, pUsed, tUsed;
    } cases[] = {
        {"inside", true, 50.0f, 500.0f, 60.0f, 50.0f, 500.0f, 60.0f},
        {"above", true, 300.0f, 1200.0f, 200.0f, 55.0f, 400.0f, 50.0f},
        {"below", true, 5.0f, 50.0f, -10.0f, 55.0f, 400.0f, 50.0f},
        {"not enabled", false, 300.0f, 1200.0f, 200.0f, 300.0f, 1200.0f, 200.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t on = c.enabled ? 1 : 0;
        // These three switches enable the substitutions together. With them off, the out-of-range
        // inputs are used as they are.
        ASSERT_EQ(SetReg<uint8_t>(6, 6, on), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 68, on), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 69, on), 1);
        SetInput(0, c.dp);
        SetInput(1, c.p);
        SetInput(2, c.t);
        Tick();
        // The inputs change before the queued second runs: it keeps its own.
        SetInput(0, 51.0f);
        SetInput(1, 501.0f);
        SetInput(2, 61.0f);
        // One tick queued one second, so the pass must report exactly one. A count of 0 would
        // leave the previous case's values in place for the checks below.
        ASSERT_EQ(RunNistMeasurementPass(), 1u);
        // The unary plus hands over a copy of the value; the macro takes its arguments by
        // reference and would otherwise bind to the field itself.
        EXPECT_FLOAT_EQ(+Run()->DpState().dpUsed, c.dpUsed);
        EXPECT_FLOAT_EQ(+Run()->State().pressureUsed, c.pUsed);
        EXPECT_FLOAT_EQ(+Run()->State().temperatureUsed, c.tUsed);
        // The fault bits under 0xE0 must show a substitution, and must stay clear both for inputs
        // inside the limits and when substitution is off.
        EXPECT_EQ((Run()->State().inputFaults & 0xE0) != 0, c.enabled && c.dpUsed != c.dp);
    }
}

TEST_F(SuNist14RecordsTest, LiveAnalysisRecomputesTheBaseProperties)
{
    StartRun();
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
    Pass(130);
    // Each property takes three registers from 64 on, so property 2 begins at 64 + 3 = 67. For the
    // starting gas it reads 16.043, the molar mass of pure methane.
    const uint16_t baseMolarMass = 64 + 3 * (2 - 1);  // property 2, total column
    EXPECT_NEAR(Reg<float>(32, baseMolarMass), 16.043f, 1e-3f);
    // Kept as a copy, because the calc block is overwritten when the new analysis is worked in.
    const float zb = Run()->CalcBlock().Zb;
    {
        // An analyser's update: 95 % methane, 5 % propane, both live.
        AppLockHold lock(Run());
        // The option for live quality and the live flag of each component are set together with
        // the sampled percentages and the analysis time, all under one lock, so the run cannot see
        // a half-made update.
        Run()->Config().analysisOptions |= kAga3Opt61LiveQuality;
        for (int item : {kGasCH4, kGasC3H8})
            Run()->Config().analysisFlags[item] |= kAnalysisFlagLive;
        Run()->State().sampled[kGasCH4] = 95.0f;
        Run()->State().sampled[kGasC3H8] = 5.0f;
        Run()->State().analysisTime = now;
    }
    Pass(130);
    // The expected mixture is 15.241 + 2.205 = 17.446. A run that kept its old base properties
    // would still read 16.043, far outside the tolerance of 0.01.
    EXPECT_NEAR(Reg<float>(32, baseMolarMass), 0.95f * 16.043f + 0.05f * 44.097f, 1e-2f);
    // Propane makes the gas heavier and less ideal, so its compressibility at base conditions has
    // to fall below that of methane.
    EXPECT_LT(Run()->CalcBlock().Zb, zb);
    EXPECT_EQ(Reg<uint32_t>(34, 0) & 0x003u, 0u);
}

}  // namespace
}  // namespace qx::sunist14test
