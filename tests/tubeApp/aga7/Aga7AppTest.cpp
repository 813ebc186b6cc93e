// The turbine run in-process: the K-factor table edit with the feature
// flags a subclass (or approval mode) sets, the approval-mode paths, the
// day close at the total limit, and class files of the older layouts.
#include <limits>

#include "Aga7Fixture.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

namespace qx::aga7test {
namespace {

using Codes16 = std::vector<uint16_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class Aga7TableTest : public Aga7Test {
protected:
    void SetUp() override
    {
        Aga7Test::SetUp();
        StartRun();
        ASSERT_NE(Run(), nullptr);
        // Flag A alone: the table may be edited and enabled.
        Aga7FeatureFlags& f = Run()->FeatureFlags();
        f = Aga7FeatureFlags{1, 0, 12, 0, 0};
        ASSERT_EQ(SetReg<uint8_t>(30, 4, 1), 1);
        Codes();
    }
    void Point(uint16_t i, float frequency, float k)
    {
        ASSERT_EQ(SetReg<float>(32, i, frequency), 4);
        ASSERT_EQ(SetReg<float>(33, i, k), 4);
    }
};

TEST_F(Aga7TableTest, ATableWrittenOutOfOrderCommitsSortedWithOneEventPerChangedValue)
{
    // The time of the device's last configuration change stamps the table.
    qx::tubetest::StubSystemApp::Set<uint32_t>(9, 0, RegTypeULONG, 0x5EEDF00Du);
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 3), 1);
    Point(0, 120.0f, 2.0f);
    Point(1, 60.0f, 1.0f);
    Point(2, 90.0f, 1.5f);
    EXPECT_EQ(Reg<uint8_t>(30, 12), 1);  // pending
    EXPECT_EQ(Reg<uint8_t>(30, 2), 3);   // the working count
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 1), 1);
    EXPECT_EQ(Codes(), (Codes16{199, 211, 200, 212, 201, 213, 202, 864}));
    EXPECT_EQ(Reg<uint8_t>(30, 12), 0);
    const float f[3] = {60.0f, 90.0f, 120.0f}, k[3] = {1.0f, 1.5f, 2.0f};
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(Reg<float>(32, i), f[i]);
        EXPECT_FLOAT_EQ(Reg<float>(33, i), k[i]);
    }
    EXPECT_EQ(Reg<uint8_t>(30, 11), 2);  // linear with two points or more
    uint32_t stamp = 0;
    std::memcpy(&stamp, &Run()->PulseState().tableChangeTime, 4);
    EXPECT_EQ(stamp, 0x5EEDF00Du);
    // A second commit of the same points changes nothing and logs nothing.
    Point(1, 91.0f, 1.5f);
    Point(1, 90.0f, 1.5f);
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 1), 1);
    EXPECT_EQ(Codes(), Codes16{});

    // The test frequency through the table: linear between 60 and 120.
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 2), 1);
    Point(1, 120.0f, 2.0f);
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 1), 1);
    Codes();
    ASSERT_EQ(SetReg<float>(31, 3, 90.0f), 4);
    EXPECT_EQ(Codes(), Codes16{359});
    EXPECT_FLOAT_EQ(Reg<float>(31, 2), 1.5f);
    ASSERT_EQ(SetReg<uint8_t>(30, 11, 1), 1);  // nearest
    EXPECT_FLOAT_EQ(Reg<float>(31, 2), 1.0f);
    ASSERT_EQ(SetReg<float>(31, 1, 91.0f), 4);
    EXPECT_FLOAT_EQ(Reg<float>(31, 2), 2.0f);
}

TEST_F(Aga7TableTest, CancelAndDiscardLeaveTheConfiguredTable)
{
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 2), 1);
    Point(0, 10.0f, 1.1f);
    Point(1, 20.0f, 1.2f);
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 1), 1);
    Codes();

    // Cancel: the working copy is the configured table again.
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 4), 1);
    Point(0, 99.0f, 9.9f);
    EXPECT_FLOAT_EQ(Reg<float>(32, 0), 99.0f);
    ASSERT_EQ(SetReg<uint8_t>(30, 3, 1), 1);
    EXPECT_EQ(Reg<uint8_t>(30, 12), 0);
    EXPECT_EQ(Reg<uint8_t>(30, 2), 2);
    EXPECT_FLOAT_EQ(Reg<float>(32, 0), 10.0f);
    EXPECT_FLOAT_EQ(Reg<float>(33, 1), 1.2f);

    // Discard: a commit with another value than 1.
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 1), 1);
    Point(0, 55.0f, 5.5f);
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 2), 1);
    EXPECT_EQ(Reg<uint8_t>(30, 12), 0);
    EXPECT_EQ(Reg<uint8_t>(30, 2), 2);
    EXPECT_FLOAT_EQ(Reg<float>(32, 0), 10.0f);
    EXPECT_FLOAT_EQ(Reg<float>(33, 0), 1.1f);
    EXPECT_EQ(Codes(), Codes16{});
    // And a commit of no points discards too.
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 0), 1);
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 1), 1);
    EXPECT_EQ(Reg<uint8_t>(30, 2), 2);
    EXPECT_EQ(Codes(), Codes16{});
}

TEST_F(Aga7TableTest, TheKFactorOfAOnePointTableRewritesItsPointAndCommits)
{
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 1), 1);
    Point(0, 0.0f, 3.0f);
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 1), 1);
    EXPECT_EQ(Codes(), (Codes16{199, 200}));
    EXPECT_FLOAT_EQ(Reg<float>(7, 3), 3.0f);  // read from point 1
    ASSERT_EQ(SetReg<float>(7, 3, 4.0f), 4);
    EXPECT_EQ(Codes(), (Codes16{101, 200}));
    EXPECT_FLOAT_EQ(Reg<float>(33, 0), 4.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 3), 4.0f);
    EXPECT_EQ(Reg<uint8_t>(30, 12), 0);
    // Not a number: refused, the table unchanged.
    EXPECT_EQ(SetReg<float>(33, 0, kNaN), 0);
    EXPECT_EQ(SetReg<float>(7, 3, std::numeric_limits<float>::infinity()), 0);
    EXPECT_FLOAT_EQ(Reg<float>(33, 0), 4.0f);
    // Without flag A the table is closed to writes.
    Run()->FeatureFlags().a = 0;
    EXPECT_EQ(SetReg<float>(33, 0, 5.0f), 0);
    EXPECT_EQ(SetReg<uint8_t>(30, 2, 2), 0);
}

TEST_F(Aga7Test, ApprovalModeSetsTheFlagsRelaysTheLogsAndTheRateLimits)
{
    StartRun();
    Caga7App* run = Run();
    ASSERT_NE(run, nullptr);
    // Outside approval mode: no flags, the table and the input type closed.
    EXPECT_EQ(Reg<uint8_t>(30, 6), 0);
    EXPECT_EQ(SetReg<uint8_t>(30, 4, 1), 0);
    EXPECT_EQ(SetReg<uint8_t>(6, 7, 2), 0);
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
    ASSERT_EQ(SetReg<float>(7, 4, 60.0f), 4);
    ASSERT_EQ(SetReg<float>(7, 2, 100.0f), 4);
    ASSERT_EQ(SetReg<float>(7, 1, 200.0f), 4);
    const uint16_t lprCapacity = Reg<uint16_t>(1, 8), dailyCapacity = Reg<uint16_t>(1, 7);
    Codes();
    {
        // What register 0.110 does once the alarm companions exist.
        AppLockHold lock(run);
        tubereg::SetLater<uint8_t>(run->Config(), kCfgApprovalMode, 1);
        run->OnApprovalModeChanged(1);
        run->ResetMeasurement();
    }
    EXPECT_EQ(Reg<uint8_t>(30, 6), 1);
    EXPECT_FLOAT_EQ(Reg<float>(7, 78), 6000.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 79), 12000.0f);
    EXPECT_EQ(run->LogPeriodRecordSize(), 189);
    EXPECT_EQ(run->DailyRecordSize(), 252);
    EXPECT_EQ(AppFile("AGA7.LPR").size(), lprCapacity * 189u);
    EXPECT_EQ(AppFile("AGA7.DPR").size(), dailyCapacity * 252u);
    // The pulse state: a one-point table of 7.3, mode 0.
    EXPECT_EQ(Reg<uint8_t>(30, 4), 1);
    EXPECT_EQ(Reg<uint8_t>(30, 2), 1);
    EXPECT_FLOAT_EQ(Reg<float>(33, 0), 1.0f);
    // Flag E: the table enable is refused; flag B: the curve is open.
    EXPECT_EQ(SetReg<uint8_t>(30, 4, 0), 0);
    EXPECT_EQ(SetReg<uint8_t>(30, 9, 2), 1);
    // The input type is taken, to come in force at the log-period end.
    EXPECT_EQ(SetReg<uint8_t>(6, 7, 2), 1);
    // The rate period sets the calc period; the calc period is not written.
    Codes();
    ASSERT_EQ(SetReg<float>(7, 4, 30.0f), 4);
    EXPECT_EQ(Reg<uint16_t>(1, 6), 30);
    EXPECT_EQ(SetReg<uint16_t>(1, 6, 10), 2);
    EXPECT_EQ(Reg<uint16_t>(1, 6), 30);
    const Codes16 codes = Codes();
    EXPECT_EQ(Count(codes, 98), 1);
    EXPECT_EQ(Count(codes, 117), 1);
    // The flow-rate input type comes in force with the next log period.
    EXPECT_EQ(Reg<uint8_t>(0, 111), 254);
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
    RunTo(now + 61);
    EXPECT_EQ(Reg<uint8_t>(0, 111), 252);
    EXPECT_EQ(Reg<uint8_t>(30, 10), 0);  // the curve takes the rate input's unit
}

TEST_F(Aga7Test, ADayCloseAtTheTotalLimitLogs57And59AndRestartsTheTotals)
{
    StartRun();
    Caga7App* run = Run();
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
    ASSERT_EQ(SetReg<float>(7, 14, 1.0e9f), 4);
    {
        AppLockHold lock(run);
        run->SetResultValue(kAga7ResUncorrectedThousands, 1.0e6);
    }
    EXPECT_FLOAT_EQ(Reg<float>(7, 12), 1.0e6f);
    Codes();
    RunTo(now + 61);
    const Codes16 codes = Codes();
    ASSERT_EQ(Count(codes, 57), 1);
    ASSERT_EQ(Count(codes, 59), 1);
    EXPECT_FLOAT_EQ(Reg<float>(7, 14), 0.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 12), 0.0f);
    // Below the limit nothing is logged.
    ASSERT_EQ(SetReg<float>(7, 14, 5.0e8f), 4);
    Codes();
    RunTo(now + 60);
    EXPECT_EQ(Count(Codes(), 57), 0);
    EXPECT_FLOAT_EQ(Reg<float>(7, 14), 5.0e8f);
}

// ---- Older files --------------------------------------------------------------------------------------

// The 152-byte state block of versions 0-3: words 0-12, then 25 dropped words.
std::string OldStateBlock()
{
    FileBytes b;
    b.U16(0x0009).U16(0x0001);        // word 0: status, status used
    b.F32(150.0f).F32(140.0f);        // 1, 2: input sums
    b.U16(30).U16(29);                // 3: seconds
    b.F32(75.0f).F32(70.0f);          // 4, 5: volumes
    b.F32(12.0f);                     // 6: flow minutes
    b.F32(10.0f).F32(5.0f);           // 7, 8: running input sum and volume
    b.U8(1).U8(0).U16(7);             // 9: complete, running seconds
    b.F32(600.0f);                    // 10
    b.F32(2.5f).F32(3.5f);            // 11, 12: day counters
    b.Zeros(100);
    return b.bytes;
}

TEST_F(Aga7Test, AnOlderStateFileOfVersion3ConvertsAndIsSavedInTheCurrentLayout)
{
    StartRun();
    Save();
    Stop();
    const std::string state = OldStateBlock();
    ASSERT_EQ(state.size(), 152u);
    FileBytes dat;
    dat.Header(kAga7AppType, 3).U32(152).Raw(state.data(), state.size());
    root.write(DirPath("AGA7.DAT"), dat.bytes);
    Start(0);
    Caga7App* run = Run();
    ASSERT_NE(run, nullptr);
    EXPECT_FALSE(run->IsColdStart());
    EXPECT_FLOAT_EQ(Reg<float>(7, 0), 150.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 47), 140.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 35), 75.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 45), 2.5f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 44), 3.5f);
    EXPECT_EQ(Reg<uint16_t>(1, 19), 9);
    Save();
    const std::string saved = root.read(DirPath("AGA7.DAT"));
    ASSERT_EQ(saved.size(), 303u);
    EXPECT_EQ(FieldAt<uint8_t>(saved, 0), kAga7AppType);
    EXPECT_EQ(FieldAt<uint16_t>(saved, 1), 4);
    EXPECT_EQ(FieldAt<uint32_t>(saved, 3), 296u);
    EXPECT_EQ(FieldAt<uint16_t>(saved, 7 + 0), 9);
    EXPECT_EQ(FieldAt<uint16_t>(saved, 7 + 2), 1);
    EXPECT_DOUBLE_EQ(FieldAt<double>(saved, 7 + 48), 150.0);
    EXPECT_DOUBLE_EQ(FieldAt<double>(saved, 7 + 56), 140.0);
    EXPECT_EQ(FieldAt<uint16_t>(saved, 7 + 64), 30);
    EXPECT_EQ(FieldAt<uint16_t>(saved, 7 + 66), 29);
    EXPECT_DOUBLE_EQ(FieldAt<double>(saved, 7 + 72), 75.0);
    EXPECT_DOUBLE_EQ(FieldAt<double>(saved, 7 + 80), 70.0);
    EXPECT_FLOAT_EQ(FieldAt<float>(saved, 7 + 88), 12.0f);
    EXPECT_DOUBLE_EQ(FieldAt<double>(saved, 7 + 96), 10.0);
    EXPECT_DOUBLE_EQ(FieldAt<double>(saved, 7 + 104), 5.0);
    EXPECT_EQ(FieldAt<uint8_t>(saved, 7 + 112), 1);
    EXPECT_EQ(FieldAt<uint16_t>(saved, 7 + 114), 7);
    EXPECT_FLOAT_EQ(FieldAt<float>(saved, 7 + 116), 600.0f);
    EXPECT_EQ(root.read(DirPath("AGA7.VOL")).size(), 871u);
}

TEST_F(Aga7Test, AnOlderDataFileOfVersion2CarriesTheCalcBlockAndConverts)
{
    StartRun();
    Save();
    Stop();
    FileBytes calc;
    for (int i = 0; i < 8; ++i)
        calc.F32(1.0f + i);          // words 0-7
    calc.F32(1020.0f);               // 8: heating value
    calc.F32(250.0f).F32(61.0f);     // 9, 10: flowing pressure, temperature
    calc.F32(42.0f);                 // 11: uncorrected volume
    calc.F32(249.0f).F32(60.5f).F32(235.3f);  // 12-14
    calc.Zeros(144);                 // the detail record
    for (int i = 0; i < 36; ++i)
        calc.F32(i == 5 ? 95.0f : 0.25f);     // the analysis area
    calc.U32(21).U32(0xABCD);        // words 87, 88
    ASSERT_EQ(calc.bytes.size(), 356u);
    const std::string state = OldStateBlock();
    FileBytes dat;
    dat.Header(kAga7AppType, 2).Raw(state.data(), state.size()).Raw(calc.bytes.data(), calc.bytes.size());
    root.write(DirPath("AGA7.DAT"), dat.bytes);
    Start(0);
    ASSERT_NE(Run(), nullptr);
    EXPECT_FLOAT_EQ(Reg<float>(7, 35), 75.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 39), 1.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 46), 5.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 42), 1020.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 36), 250.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 37), 61.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 38), 42.0f);
    EXPECT_FLOAT_EQ(Reg<float>(10, 5), 95.0f);
    EXPECT_FLOAT_EQ(Reg<float>(10, 6), 0.25f);
    Save();
    const std::string saved = root.read(DirPath("AGA7.DAT"));
    ASSERT_EQ(saved.size(), 303u);
    EXPECT_EQ(FieldAt<uint16_t>(saved, 1), 4);
    const std::string vol = root.read(DirPath("AGA7.VOL"));
    ASSERT_EQ(vol.size(), 871u);
    EXPECT_EQ(FieldAt<uint16_t>(vol, 1), 5);
    EXPECT_EQ(FieldAt<uint32_t>(vol, 3), 864u);
    EXPECT_DOUBLE_EQ(FieldAt<double>(vol, 7 + 32), 1020.0);
    EXPECT_DOUBLE_EQ(FieldAt<double>(vol, 7 + 48), 42.0);
    EXPECT_FLOAT_EQ(FieldAt<float>(vol, 7 + 56), 249.0f);
    EXPECT_FLOAT_EQ(FieldAt<float>(vol, 7 + 64), 235.3f);
    EXPECT_FLOAT_EQ(FieldAt<float>(vol, 7 + 212 + 20), 95.0f);
    EXPECT_EQ(FieldAt<uint32_t>(vol, 7 + 356), 21u);
    EXPECT_EQ(FieldAt<uint32_t>(vol, 7 + 360), 0xABCDu);
}

TEST_F(Aga7Test, ClassFilesAreTakenWholeOrNotAtAll)
{
    StartRun();
    ASSERT_EQ(SetReg<float>(7, 1, 500.0f), 4);
    Save();
    Stop();
    const std::string cfg = root.read(DirPath("AGA7.CFG"));
    ASSERT_EQ(cfg.size(), 319u);
    const std::string state = OldStateBlock();
    const struct {
        const char* what;
        const char* file;
        std::string bytes;
    } cases[] = {
        {"configuration one byte short", "AGA7.CFG", cfg.substr(0, 318)},
        {"configuration of the oldest layout, short", "AGA7.CFG",
         FileBytes().Header(kAga7AppType, 2).F32(0).F32(9.0f).F32(8.0f).bytes},
        {"state block one byte short", "AGA7.DAT", FileBytes().Header(kAga7AppType, 4).U32(296).Zeros(295).bytes},
        {"state length above the block", "AGA7.DAT", FileBytes().Header(kAga7AppType, 4).U32(297).Zeros(297).bytes},
        {"older state length above its block", "AGA7.DAT",
         FileBytes().Header(kAga7AppType, 3).U32(153).Raw(state.data(), state.size()).U8(0).bytes},
        {"older calc block short", "AGA7.DAT",
         FileBytes().Header(kAga7AppType, 1).Raw(state.data(), state.size()).Zeros(355).bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        root.write(DirPath("AGA7.CFG"), cfg);
        root.write(DirPath(c.file), c.bytes);
        Start(0);
        ASSERT_NE(Run(), nullptr);
        // The logs and their counters stay.
        EXPECT_FALSE(Run()->IsColdStart());
        if (std::string(c.file) == "AGA7.CFG") {
            EXPECT_FLOAT_EQ(Reg<float>(7, 1), 2047.0f);  // the cold defaults
            EXPECT_FLOAT_EQ(Reg<float>(7, 2), 0.0f);
        } else {
            EXPECT_FLOAT_EQ(Reg<float>(7, 1), 500.0f);
        }
        Stop();
    }
}

TEST_F(Aga7Test, ARatePeriodOf0FromAFileBecomesTheCalcPeriod)
{
    StartRun();
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 10), 2);
    Save();
    Stop();
    std::string cfg = root.read(DirPath("AGA7.CFG"));
    ASSERT_EQ(cfg.size(), 319u);
    const uint16_t zero = 0;
    std::memcpy(cfg.data() + 7 + offsetof(Aga7Config, ratePeriod), &zero, 2);
    root.write(DirPath("AGA7.CFG"), cfg);
    Start(0);
    ASSERT_NE(Run(), nullptr);
    EXPECT_FLOAT_EQ(Reg<float>(7, 4), 10.0f);
    // Rates per rate period divide by it.
    ASSERT_EQ(SetReg<float>(7, 31, 100.0f), 4);
    ASSERT_EQ(SetReg<uint8_t>(0, 42, 2), 1);
    EXPECT_EQ(Text(8, 0), "SCF/Period");
    EXPECT_NEAR(Reg<float>(7, 31), 100.0f * 10.0f / 3600.0f, 1e-6);
    ASSERT_EQ(SetReg<float>(7, 31, 1.0f), 4);
    ASSERT_EQ(SetReg<uint8_t>(0, 42, 0), 1);
    EXPECT_FLOAT_EQ(Reg<float>(7, 31), 360.0f);
}

}  // namespace
}  // namespace qx::aga7test
