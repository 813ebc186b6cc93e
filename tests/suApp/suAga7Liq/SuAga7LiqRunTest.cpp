// The liquid meter run on its cycle: a day of crude oil through volume
// pulses, the records and their check bytes, the files, the register write
// rules, the period quantities and the running totals.
#include <cmath>

#include "flowcalc/liquid/LiquidRunFixture.h"
#include "SuAga7LiqRunFixture.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::suliqtest {
namespace {

// The factors the correction library gives for 850 kg/m3 crude at 60 degF
// and 100 psig.
void ExpectedFactors(double* ctl, double* cpl)
{
    // The expected factors come from the correction library itself, run at the same density,
    // temperature and pressure as the meter's inputs, so the test checks that the run hands its
    // inputs over correctly and carries no factor constants of its own.
    qx::liquidtest::RecordingRun lib;
    lib.config.DensityValue = 850.0f;
    lib.Flowing(60.0, 100.0);
    ComputeCorrectionFactors(lib);
    *ctl = lib.state.Ctl;
    *cpl = lib.state.Cpl;
}

TEST_F(SuLiquidRunTest, OneDayOfCrudeOilThroughVolumePulses)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    // The five seconds past the 24 hours carry the run over the last hour end, so the 24th hour
    // and its day are closed records by the time the files are read.
    Pass(24 * 3600 + 5, 3600);
    CsuAga7LiqApp* r = Run();
    ASSERT_NE(r, nullptr);
    r->SaveFiles();

    // The CFG size is the sum of its two blocks with their headers: 3 + 4 + 312 for the turbine
    // block and 7 + 928 for the liquid block, 1254 in all. A changed structure size shows up here
    // before any field is compared.
    EXPECT_EQ(File("CFG").size(), 1254u);
    EXPECT_EQ(File("DAT").size(), 2814u);
    EXPECT_EQ(File("VOL").size(), 2139u);
    EXPECT_EQ(r->LogPeriodRecordSize(), 330u);
    EXPECT_EQ(r->DailyRecordSize(), 393u);

    // The last calc period: GSV = IV x MF x CTL x CPL, NSV = GSV x (1 - 2 %).
    double ctl = 0, cpl = 0;
    ExpectedFactors(&ctl, &cpl);
    ASSERT_GT(ctl, 0.9);
    ASSERT_GT(cpl, 1.0);
    const double iv = Reg<double>(51, 9), gsv = Reg<double>(51, 11), nsv = Reg<double>(51, 12), sw = Reg<double>(51, 13);
    EXPECT_NEAR(Reg<double>(51, 15), ctl, 1e-9);
    EXPECT_NEAR(Reg<double>(51, 16), cpl, 1e-9);
    EXPECT_GT(iv, 0.0);
    // 100 pulses a second at 100 pulses per unit: one unit a second.
    EXPECT_NEAR(iv, static_cast<double>(r->Config().calcPeriod), 1e-6 * iv);
    // The quotient divides every factor back out of GSV and must leave 1. The tolerance is
    // relative and no tighter than 1e-5, because the meter factor is read as a single-precision
    // float.
    EXPECT_NEAR(gsv / (iv * Reg<float>(36, 68) * ctl * cpl), 1.0, 1e-5);
    EXPECT_NEAR(nsv, gsv * 0.98, 1e-9 * gsv);
    EXPECT_NEAR(sw, gsv - nsv, 1e-9 * gsv);
    EXPECT_NEAR(Reg<double>(51, 0), gsv * r->LiquidState().BaseDensity, 1e-6 * gsv * 850.0);

    const auto hours = Records(File("LPR"), 330);
    const auto days = Records(File("DPR"), 393);
    ASSERT_GE(hours.size(), 24u);
    ASSERT_GE(days.size(), 1u);
    const std::vector<uint8_t>* day = nullptr;
    // More than one daily record may be in the file. The one wanted carries a time stamp before
    // midnight of the second day; if several do, the last one wins.
    for (const auto& d : days) {
        EXPECT_TRUE(RecordCheckOk(d.data(), 100));
        if (Field<uint32_t>(d.data(), 0) < At(3, 2, 24, 0, 0, 0))
            day = &d;
    }
    ASSERT_NE(day, nullptr);
    // The daily record names its hours by the first and newest log-period sequence number, so the
    // hours are picked by number and not by time stamp.
    const uint16_t first = Field<uint16_t>(day->data(), 8), newest = Field<uint16_t>(day->data(), 10);
    // IV, ISV, GSV, NSV, S&W and mass: the day is the sum of its hours.
    const size_t lpAt[] = {58, 62, 66, 70, 78, 38}, dayAt[] = {121, 125, 129, 133, 141, 101};
    double sums[6] = {};
    int counted = 0;
    for (const auto& h : hours) {
        // Average P and t (inside the checked bytes) are the liquid's.
        EXPECT_TRUE(RecordCheckOk(h.data(), 37));
        const uint16_t seq = Field<uint16_t>(h.data(), 4);
        // Hours outside the day's sequence range, such as one opened in the last five seconds,
        // must not enter the sums.
        if (seq < first || seq > newest)
            continue;
        ++counted;
        for (int i = 0; i < 6; ++i)
            sums[i] += Field<float>(h.data(), lpAt[i]);
        EXPECT_NEAR(Field<float>(h.data(), 10), 100.0f, 1e-3);  // psig
        EXPECT_NEAR(Field<float>(h.data(), 14), 60.0f, 1e-3);
        EXPECT_NEAR(Field<float>(h.data(), 74), 0.98f, 1e-6);    // CSW
        EXPECT_NEAR(Field<float>(h.data(), 94), ctl, 1e-6);
        // With 2 % S&W the net is 0.98 of the gross, so GSV over NSV is 1 / 0.98, about 1.0204, in
        // each hour of the day.
        EXPECT_NEAR(Field<float>(h.data(), 66) / Field<float>(h.data(), 70), 1.0 / 0.98, 1e-5);
    }
    // Without this count a wrong sequence range could skip hours, and the sums would be compared
    // over less than a day.
    EXPECT_EQ(counted, 24);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The sum is the divisor of the next check, so it has to be above 0 first.
        ASSERT_GT(sums[i], 0.0);
        EXPECT_NEAR(Field<float>(day->data(), dayAt[i]) / sums[i], 1.0, 1e-5);
    }
    EXPECT_NEAR(Field<float>(day->data(), 40), 100.0f, 1e-3);
    EXPECT_NEAR(Field<float>(day->data(), 80), 60.0f, 1e-3);
    StopRun();
}

// The period's quantities through ComputeVolumes, by input and S&W.
TEST_F(SuLiquidRunTest, PeriodQuantitiesByInput)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    // Each row gives the settings, the calculation error expected (0 for none to look for) and
    // whether IV and NSV must come out as 0. With S&W of 120 % only the net vanishes; a mass input
    // without a density has no volume to start from, so both do.
    const struct {
        const char* what;
        uint8_t inputType;
        uint8_t entered;  // DensityEntered (0: the live density of 9.0.4, which is 0)
        float sw;
        int error;
        bool ivZero, nsvZero;
    } cases[] = {
        {"volume input", 0, 1, 2.0f, 0, false, false},
        {"mass input without a flowing density", 1, 0, 2.0f, 237, true, true},
        {"S&W of 120 %", 0, 1, 120.0f, 236, false, true},
        {"S&W below 0", 0, 1, -5.0f, 235, false, false},
        {"unknown input type", 7, 1, 2.0f, 238, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithRun([&](CsuAga7LiqApp& r) {
            r.Liquid().InputType = c.inputType;
            r.Liquid().DensityEntered = c.entered;
            r.Liquid().DensityRegister = Register{kHoldSlot, 0, 4};
            // Errors stay set from one case to the next unless cleared, and a leftover would
            // satisfy the error check further down.
            r.State().calcErrors = {};
        });
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 3, c.sw), 4);
        CsuAga7LiqApp::Volumes v;
        bool flowed = false;
        WithRun([&](CsuAga7LiqApp& r) {
            // The period holds sums over its seconds, not averages: 60 seconds at 114.696 psia,
            // which is 100 psig plus 14.696, and at 60 degF, with 60 units of quantity.
            CsuAga7LiqApp::Period p;
            p.seconds = p.periodSeconds = 60;
            p.sumP = 60 * 114.696;
            p.sumT = 60 * 60.0;
            p.quantity = 60.0;
            flowed = r.ComputeVolumes(p, v);
        });
        // An error does not make the period count as one without flow: ComputeVolumes returns true
        // in all five cases.
        EXPECT_TRUE(flowed);
        if (c.error != 0) {
            AppLockHold lock(Run());
            EXPECT_TRUE(Run()->IsCalcErrorSet(c.error));
        }
        // For the unknown input type only the error is checked; the remaining expectations apply
        // to types 0 to 3.
        if (c.inputType > 3)
            continue;
        EXPECT_EQ(v.iv == 0.0, c.ivZero);
        EXPECT_EQ(v.nsv == 0.0, c.nsvZero);
        // These two identities hold whatever the error: S&W is the part of GSV missing from NSV,
        // so at 120 % it equals the whole GSV, and GV is IV times the meter factor.
        EXPECT_NEAR(v.sw, v.gsv - v.nsv, 1e-12);
        EXPECT_NEAR(v.gv, v.iv * v.mf, 1e-12);
    }
    // A period without a flowing second: no pass, nothing.
    WithRun([&](CsuAga7LiqApp& r) {
        CsuAga7LiqApp::Volumes v;
        EXPECT_FALSE(r.ComputeVolumes(CsuAga7LiqApp::Period{}, v));
        EXPECT_EQ(v.gsv, 0.0);
    });
    StopRun();
}

// The rows are applied in order to one run, and later rows build on earlier ones. The commodity
// goes back to crude oils before the density limits are tried, and the component percentage has to
// be written before the change of source that clears it.
TEST_F(SuLiquidRunTest, RegisterWriteRules)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    const struct {
        const char* what;
        uint8_t array;
        uint16_t index;
        float value;     // written (bytes as their value)
        int answer;      // register size, 0 refused
        float readBack;  // read after the write
    } cases[] = {
        {"density unit 102 refused", 35, 13, 102, 0, 0},
        {"commodity 9 refused (codes above 8 break the correction)", 35, 2, 9, 0, 0},
        {"commodity 8 light hydrocarbons", 35, 2, 8, 1, 8},
        {"commodity back to crude oils", 35, 2, 0, 1, 0},
        {"2000 kg/m3 for a crude oil", 36, 42, 2000.0f, 4, 1201.8f},
        {"100 kg/m3 for a crude oil", 36, 42, 100.0f, 4, 470.5f},
        {"S&W percentage clamped", 36, 23, 150.0f, 4, 100.0f},
        {"density factor forced while entered", 36, 79, 0.5f, 4, 1.0f},
        {"second S&W outside approval mode refused", 35, 76, 1, 0, 0},
        {"second S&W percentage other than 0 refused", 36, 234, 5.0f, 0, 0.0f},
        {"second S&W source above 1 refused", 35, 77, 2, 0, 0},
        {"density unit 100 is relative density", 35, 13, 100, 1, 11},
        {"unit of the volume register input", 35, 80, 200, 0, 1},
        {"component source 1", 35, 22, 1, 1, 1},
        {"component percentage", 36, 83, 40.0f, 4, 40.0f},
        {"another component source clears the percentages", 35, 22, 2, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Array 35 holds single bytes and array 36 floats, so the array decides the type used for
        // the write and the read, and with it the size answered, 1 or 4.
        if (c.array == 35) {
            EXPECT_EQ(SetReg<uint8_t>(c.array, c.index, static_cast<uint8_t>(c.value)), c.answer);
            EXPECT_EQ(Reg<uint8_t>(c.array, c.index), static_cast<uint8_t>(c.readBack));
        } else {
            EXPECT_EQ(SetReg<float>(c.array, c.index, c.value), c.answer);
            EXPECT_NEAR(Reg<float>(c.array, c.index), c.readBack, 1e-3);
        }
    }
    // The density unit written as 100 in the table must also reach the unit record of the density
    // input, under the same code 11 that the register reads back.
    uint8_t code = 0;
    WithRun([&](CsuAga7LiqApp& r) { r.GetUnitCode(kLiquidDensityInputRecord, &code); });
    EXPECT_EQ(code, 11);
    // The 40 % written under component source 1 is gone after the change to source 2.
    EXPECT_EQ(Reg<float>(36, 83), 0.0f);
    // Registers without a field answer nothing.
    uint8_t buf[65];
    for (uint16_t index : {44, 45, 46})
        EXPECT_EQ(AppRegisterGet(kSlot, 36, index, buf, sizeof buf), 0) << index;
    // The running total preset logs 797.
    Events();
    // The event queue is emptied just before this write, so the single 797 counted below belongs
    // to it.
    EXPECT_EQ(SetReg<double>(51, 43, 5.0), 8);
    EXPECT_EQ(Reg<double>(51, 43), 5.0);
    EXPECT_EQ(Count(EventCodes(), 797), 1);
    StopRun();
}

TEST_F(SuLiquidRunTest, RunningTotalsRollOver)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    Events();
    // A period IV of 2.0 (in the period unit) that passes the rollover.
    double add = 0.0;
    WithRun([&](CsuAga7LiqApp& r) {
        // The ratio converts the period's unit to the unit of the running total. Presetting the
        // total to half of that amount below 1000000 makes the add pass the limit by the other
        // half, so add / 2 must remain, whatever the units.
        add = 2.0 * r.Ratio(21, 23);
        r.RunningTotal(0).value[0] = 1000000.0 - add / 2;
        CsuAga7LiqApp::Volumes v;
        v.iv = 2.0;
        v.gsv = v.isv = v.nsv = 2.0;
        v.mf = v.csw = 1.0;
        v.mass = std::nan("");
        r.AddPeriodToTotals(v);
        EXPECT_NEAR(r.RunningTotal(0).value[0], add / 2, 1e-6);
        // Not a number: 0 in the totals, and its error.
        EXPECT_EQ(r.Data().lastMass, 0.0);
        EXPECT_TRUE(r.IsCalcErrorSet(242));
    });
    const auto events = Events();
    int found = 0;
    for (const EventRecord& e : events) {
        if (e.code != 793)
            continue;
        ++found;
        // The event carries the limit as its old value and what is left after the rollover as its
        // new one.
        EXPECT_EQ(Field<float>(e.oldValue, 0), 1000000.0f);
        EXPECT_NEAR(Field<float>(e.newValue, 0), add / 2, 1e-3);
    }
    EXPECT_EQ(found, 1);
    StopRun();
}

TEST_F(SuLiquidRunTest, ConfigurationSurvivesARestart)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    ASSERT_EQ(SetReg<float>(36, 42, 900.0f), 4);
    ASSERT_EQ(SetReg<uint8_t>(35, 12, 2), 1);
    Pass(120);
    Run()->SaveFiles();
    // No pass runs between the save and this read, so the value is the one in the file and can be
    // compared exactly after the restart.
    const double total = Reg<double>(51, 43);
    StopRun();
    StartRun(100.0f);
    EXPECT_NEAR(Reg<float>(36, 42), 850.0f, 1e-3);  // StartRun writes 850 again
    EXPECT_EQ(Reg<uint8_t>(35, 12), 2);
    EXPECT_EQ(Reg<double>(51, 43), total);
    StopRun();
}

// A volume register that reads bad (negative) for longer than the limit logs
// 900 once and counts 0; its first good value logs 901.
TEST_F(SuLiquidRunTest, RegisterInputFilter)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    // The source register is set and holds a good 3.0 before the input type switches to it, so the
    // filter starts from a good value and the later -1 is a real change to bad.
    ASSERT_EQ(SetReg<Register>(39, 1, Register{kHoldSlot, 0, 5}), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 5, 3.0f), 4);
    ASSERT_EQ(SetReg<uint8_t>(35, 12, 2), 1);
    Step(5);
    Events();
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 5, -1.0f), 4);
    // Twenty seconds outlast the limit for bad values, and the event must still appear only once,
    // not once a second.
    Step(20);
    auto codes = EventCodes();
    EXPECT_EQ(Count(codes, 900), 1);
    // A failed input counts nothing: the day's IV stands still.
    const double day = Reg<double>(51, 22);
    Step(5);
    EXPECT_EQ(Reg<double>(51, 22), day);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 5, 4.0f), 4);
    Step(3);
    codes = EventCodes();
    EXPECT_EQ(Count(codes, 901), 1);
    EXPECT_EQ(Count(codes, 900), 0);
    EXPECT_GT(Reg<double>(51, 22), day);
}

// Class files read back: whole or not at all.
TEST_F(SuLiquidRunTest, ClassFilesAreTakenWholeOrNotAtAll)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    ASSERT_EQ(SetReg<float>(36, 42, 900.0f), 4);
    Pass(10);
    Run()->SaveFiles();
    const std::string cfg = File("CFG"), vol = File("VOL");
    ASSERT_EQ(cfg.size(), 1254u);
    ASSERT_EQ(vol.size(), 2139u);
    // The bytes are taken by value, so each case damages its own copy and the saved image stays
    // intact for the next.
    const auto withU32 = [](std::string b, size_t at, uint32_t v) {
        std::memcpy(&b[at], &v, 4);
        return b;
    };
    // The damaged lengths are one above what each block holds, 929 for 928 and 313 for 312, the
    // smallest excess that has to be refused.
    const struct {
        const char* what;
        std::string bytes;
        bool taken;
    } configs[] = {
        {"as saved", cfg, true},
        {"cut short", cfg.substr(0, 1000), false},
        {"liquid block longer than the block", withU32(cfg, 3 + 4 + 312 + 3, 929), false},
        {"AGA-7 block longer than the block", withU32(cfg, 3, 313), false},
        {"another app type", std::string(1, '\x6a') + cfg.substr(1), false},
        {"empty", std::string(), false},
    };
    for (const auto& c : configs) {
        SCOPED_TRACE(c.what);
        // Both targets start as zeros, so a density of 0 after a refusal shows that nothing was
        // copied before the fault was found.
        alignas(8) Aga7Config a{};
        alignas(8) LiquidConfig l{};
        const bool taken = CsuAga7LiqApp::SplitClassFile(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                         c.bytes.size(), kSuAga7LiqAppType, &a, sizeof a, &l, sizeof l,
                                                         nullptr);
        EXPECT_EQ(taken, c.taken);
        const float density = l.DensityValue;  // a copy: the packed field is not aligned for a reference on the board
        EXPECT_EQ(density, c.taken ? 900.0f : 0.0f);
    }
    const struct {
        const char* what;
        std::string bytes;
        bool taken;
    } volumes[] = {
        {"as saved", vol, true},
        {"cut short", vol.substr(0, 2100), false},
        {"average block of another layout", withU32(vol, 7 + 1288, 1), false},
        {"running total longer than its block", withU32(vol, 7 + 1288 + 808, 33), false},
    };
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.what);
        WithRun([&](CsuAga7LiqApp& r) {
            // The -1 is a marker the saved file does not hold: a file that is taken overwrites it,
            // a refused one leaves it standing.
            r.RunningTotal(0).value[0] = -1.0;
            const bool taken = r.TakeVolumeFile(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
            EXPECT_EQ(taken, v.taken);
            EXPECT_EQ(r.RunningTotal(0).value[0] != -1.0, v.taken);
        });
    }
}

// Pieces without a running approval mode (the project refuses it today).
TEST(SuLiquidLayouts, ApprovalAndDayHelpers)
{
    // Each approval record is 17 bytes longer than the normal one: 330 becomes 347 and 393 becomes
    // 410.
    EXPECT_EQ(kLiqApprovalLogPeriodSize, 347);
    EXPECT_EQ(kLiqApprovalDailySize, 410);
    // A day without periods must give 0 and not a division by zero, even when the sum is not 0; a
    // sum of 50 over 2 periods gives 25.
    const struct {
        float sum;
        uint32_t periods;
        float average;
    } days[] = {{50.0f, 0, 0.0f}, {50.0f, 2, 25.0f}, {0.0f, 0, 0.0f}};
    for (const auto& d : days)
        EXPECT_EQ(DayAveragePercent(d.sum, d.periods), d.average) << d.sum << "/" << d.periods;
    // The setting is not the code. Setting 1 gives code 5 while 99 gives code 1, and 100 and 101
    // give 11 and 10. The values 12 and 102 lie just outside the accepted ones and answer -1.
    const struct {
        uint32_t setting;
        int code;
    } units[] = {{0, 0}, {1, 5}, {99, 1}, {100, 11}, {101, 10}, {7, 7}, {11, 11}, {12, -1}, {102, -1}};
    for (const auto& u : units)
        EXPECT_EQ(DensityUnitCodeOf(u.setting), u.code) << u.setting;
}

TEST_F(SuLiquidRunTest, DefaultUnitTableHolds128Records)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    const UnitRecord* t = Run()->GetDefaultUnitTable();
    ASSERT_NE(t, nullptr);
    // Each record's index must equal its position in the table, so a missing or doubled entry
    // shows at the first record out of step.
    for (uint16_t i = 0; i < kUnitRecordCount; ++i)
        EXPECT_EQ(t[i].index, i);
    EXPECT_EQ(t[70].group, 33);
    EXPECT_EQ(t[71].group, 34);
    StopRun();
}

}  // namespace
}  // namespace qx::suliqtest
