// Changes that must not take effect inside the running log period (the
// period closes with the old values first), older liquid data files read
// back, and the turbine run's parts of a setup download that the liquid
// form carries under no liquid name.
#include <cmath>

#include "../../tubeApp/aga7/Aga7Fixture.h"
#include "SuAga7LiqRunFixture.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

namespace qx::suliqtest {
namespace {

// The run's slot (the fixture's).
constexpr uint8_t kRunSlot = 4;

uint16_t OpenLogPeriod(CsuAga7LiqApp& r) { return r.State().logPeriodSequence; }

TEST_F(SuLiquidRunTest, ChangesCloseTheRunningLogPeriodWithTheOldValues)
{
    SetClock(At(3, 1, 24, 0, 10, 0));
    StartRun();
    // A volume register input beside the pulses.
    ASSERT_EQ(SetReg<Register>(39, 1, Register{kHoldSlot, 0, 5}), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 5, 1.0f), 4);
    Pass(30);
    const struct {
        const char* what;
        bool approval;     // approval mode first (the second S&W needs it)
        uint16_t index;    // 35.index
        uint8_t value;
        uint16_t event;
        bool closes;
        uint32_t field;    // byte of the closed record that shows the old value (0: none)
        uint8_t mask;
        uint8_t oldValue;  // field & mask in the closed record
    } cases[] = {
        {"input type: volume register", false, 12, 2, 704, true, 129, 0xFF, 0},
        {"input type written unchanged", false, 12, 2, 0, false, 0, 0, 0},
        {"unit of the register input in use", false, 80, 0, 920, true, 0, 0, 0},
        {"unit of the register input not in use", false, 81, 1, 921, false, 0, 0, 0},
        {"input type back to volume pulses", false, 12, 0, 704, true, 129, 0xFF, 2},
        {"second S&W switched on", true, 76, 1, 915, true, 330, 0x01, 0},
        {"second S&W written unchanged", true, 76, 1, 0, false, 0, 0, 0},
    };
    bool approval = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.approval && !approval) {
            WithRun([](CsuAga7LiqApp& r) {
                r.Config().later[kCfgApprovalMode - offsetof(TubeConfig, later)] = 1;
                r.ResetMeasurement();
            });
            approval = true;
            Pass(5);
        }
        uint16_t open = 0;
        WithRun([&](CsuAga7LiqApp& r) { open = OpenLogPeriod(r); });
        Events();
        ASSERT_EQ(SetReg<uint8_t>(35, c.index, c.value), 1);
        const auto codes = EventCodes();
        Pass(1);
        uint16_t after = 0;
        WithRun([&](CsuAga7LiqApp& r) { after = OpenLogPeriod(r); });
        EXPECT_EQ(after != open, c.closes);
        EXPECT_EQ(Reg<uint8_t>(35, c.index), c.value) << "the new value in force after the close";
        if (c.event != 0) {
            EXPECT_EQ(Count(codes, c.event), 1);
        }
        if (c.field != 0) {
            uint8_t b = 0xEE;
            WithRun([&](CsuAga7LiqApp& r) { ASSERT_EQ(r.ReadLogPeriodRecordBytes(open, &b, 1, c.field, 1), 1); });
            EXPECT_EQ(b & c.mask, c.oldValue);
        }
        Pass(5);
    }
    StopRun();
}

// A second change of one field before the period closed: the period
// still closes with the value it ran with, not with the first change.
TEST_F(SuLiquidRunTest, TwoChangesInOneSecondCloseThePeriodWithTheValueItRanWith)
{
    SetClock(At(3, 1, 24, 0, 10, 0));
    StartRun();
    ASSERT_EQ(SetReg<Register>(39, 1, Register{kHoldSlot, 0, 5}), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 5, 1.0f), 4);
    Pass(30);
    uint16_t open = 0;
    WithRun([&](CsuAga7LiqApp& r) { open = OpenLogPeriod(r); });
    ASSERT_EQ(Reg<uint8_t>(35, 12), 0);
    ASSERT_EQ(SetReg<uint8_t>(35, 12, 2), 1);
    ASSERT_EQ(SetReg<uint8_t>(35, 12, 3), 1);
    Pass(1);
    EXPECT_EQ(Reg<uint8_t>(35, 12), 3);
    uint8_t b = 0xEE;
    WithRun([&](CsuAga7LiqApp& r) { ASSERT_EQ(r.ReadLogPeriodRecordBytes(open, &b, 1, 129, 1), 1); });
    EXPECT_EQ(b, 0) << "the closed period shows a value it never ran with";
    StopRun();
}

// SULIQ.VOL read back: versions up to 2 kept the pulse state's period
// values in the data block; average blocks of fewer items fill the front.
TEST_F(SuLiquidRunTest, OlderLiquidDataFilesAreTaken)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    Pass(10);
    Run()->SaveFiles();
    const std::string saved = File("VOL");
    ASSERT_EQ(saved.size(), 2139u);
    constexpr size_t kData = 7, kAverages = kData + sizeof(LiquidData), kBlock = sizeof(LiqAverageBlock);
    const auto version = [&saved](uint16_t v) {
        std::string b = saved;
        std::memcpy(&b[1], &v, 2);
        // Pulses and volume of the pulse state, where old blocks had them.
        const double pulses = 42.0, volume = 1234.5;
        std::memcpy(&b[kData + 744 + offsetof(Aga7State, pulses)], &pulses, 8);
        std::memcpy(&b[kData + 744 + offsetof(Aga7State, volume)], &volume, 8);
        return b;
    };
    // The first average block with n items of the saved one.
    const auto items = [&saved](uint32_t dataSize) {
        std::string b = saved.substr(0, kAverages);
        std::string block = saved.substr(kAverages, 20 + dataSize);
        std::memcpy(&block[12], &dataSize, 4);
        b += block;
        b += saved.substr(kAverages + kBlock);
        return b;
    };
    const struct {
        const char* what;
        std::string bytes;
        bool taken;
        bool periodValues;  // the pulse state took the old block's values
        int averageItems;   // items of the first block taken from the file
    } cases[] = {
        {"version 6: as it is", version(6), true, false, kLiqAverageItems},
        {"version 2: period values back into the pulse state", version(2), true, true, kLiqAverageItems},
        {"version 0", version(0), true, true, kLiqAverageItems},
        {"average block of 10 items", items(240), true, false, 10},
        {"average block of 17 items", items(408), false, false, 0},
        {"average block size not a whole item", items(250), false, false, 0},
    };
    LiqAverageBlock savedAverages{};
    WithRun([&](CsuAga7LiqApp& r) {
        ASSERT_TRUE(r.TakeVolumeFile(reinterpret_cast<const uint8_t*>(saved.data()), saved.size()));
        savedAverages = r.Averages(0);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithRun([&](CsuAga7LiqApp& r) {
            r.PulseState().volume = -7.0;
            r.PulseState().pulses = -7.0;
            r.RunningTotal(0).value[0] = -1.0;
            for (LiqAverage& a : r.Averages(0).item)
                a.weight = -1.0;
            const bool taken = r.TakeVolumeFile(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
            EXPECT_EQ(taken, c.taken);
            EXPECT_EQ(r.RunningTotal(0).value[0] != -1.0, c.taken);
            EXPECT_EQ(r.PulseState().volume, c.periodValues ? 1234.5 : -7.0);
            EXPECT_EQ(r.PulseState().pulses, c.periodValues ? 42.0 : -7.0);
            if (c.periodValues) {
                // Reserved from version 3 on: written again as zero.
                for (uint8_t b : r.Data().reserved744)
                    ASSERT_EQ(b, 0);
            }
            if (!c.taken)
                return;
            const LiqAverageBlock& a = r.Averages(0);
            EXPECT_EQ(a.magic, kLiqAverageMagic);
            EXPECT_EQ(a.dataSize, kLiqAverageItems * sizeof(LiqAverage));
            for (int i = 0; i < kLiqAverageItems; ++i)
                EXPECT_EQ(a.item[i].weight, i < c.averageItems ? savedAverages.item[i].weight : 0.0) << i;
        });
    }
    StopRun();
}

std::vector<uint8_t> SetupBytes()
{
    std::vector<uint8_t> b(2048, 0);
    const int n = AppRegisterGet(kRunSlot, 82, 0, b.data(), static_cast<uint32_t>(b.size()));
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// The download a host tool makes of a setup structure: the turbine run's
// download layout, then the structure from 272 on.
int Download(const std::vector<uint8_t>& setup)
{
    const std::string bytes = qx::aga7test::DownloadOf(std::string(setup.begin(), setup.end()), kLiqDownloadSize);
    QxDownloadRequest d;
    d.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
    d.length = static_cast<uint32_t>(bytes.size());
    return AppRegisterSet(kRunSlot, 90, 0, &d, sizeof d);
}

// The K-factor table, the analysis percentages and the input calibration
// of a download: each through its own registers and their rules.
TEST_F(SuLiquidRunTest, DownloadTakesTheTurbineRunsPartsThroughTheirRegisters)
{
    SetClock(At(3, 1, 24, 0, 10, 0));
    StartRun();
    // A three-point K-factor table (the run keeps K 100 at 100 pulses/s).
    ASSERT_EQ(SetReg<uint8_t>(30, 2, 3), 1);
    const float points[3][2] = {{50.0f, 100.0f}, {100.0f, 100.0f}, {150.0f, 100.0f}};
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_EQ(SetReg<float>(32, i, points[i][0]), 4);
        ASSERT_EQ(SetReg<float>(33, i, points[i][1]), 4);
    }
    ASSERT_EQ(SetReg<uint8_t>(30, 5, 1), 1);
    Pass(10);
    auto setup = SetupBytes();
    ASSERT_EQ(setup.size(), kLiqSetupSize);
    const std::vector<uint8_t> before = setup;
    const auto put = [&setup](uint32_t at, float v) { std::memcpy(&setup[at], &v, 4); };
    constexpr uint32_t kKTable = 627, kAnalysis = 727, kCalibration = 529;
    put(kKTable + 8, 120.0f);      // point 1: frequency
    put(kKTable + 12, 101.0f);     // point 1: K-factor
    put(kAnalysis + 4 * 3, 12.5f); // the run's analysis percentage 3
    put(kCalibration, 999.0f);     // static-pressure calibration point 1
    setup[kCalibration + offsetof(InputCalibrationRecord, option071)] ^= 1;
    float analysis3 = 0.0f;
    WithRun([&](CsuAga7LiqApp& r) { analysis3 = r.CalcBlock().analysis[3]; });
    ASSERT_NE(analysis3, 12.5f);
    const uint8_t option071 = Reg<uint8_t>(0, 71);
    Events();
    ASSERT_EQ(Download(setup), 1);
    auto codes = EventCodes();
    const struct {
        const char* what;
        uint8_t array;
        uint16_t index;
        float value;
        uint16_t event;  // logged once by the write (0: none expected)
    } cases[] = {
        {"K-factor point 1 frequency", 32, 1, 120.0f, 212},
        {"K-factor point 1", 33, 1, 101.0f, 201},
        {"K-factor point 0 unchanged", 33, 0, 100.0f, 0},
        {"K-factor point 2 unchanged", 32, 2, 150.0f, 0},
        {"analysis percentage 3 as a component percentage", 36, 86, 12.5f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Reg<float>(c.array, c.index), c.value);
        if (c.event != 0) {
            EXPECT_EQ(Count(codes, c.event), 1);
        }
    }
    for (uint16_t e : {200, 202, 211, 213, 199})
        EXPECT_EQ(Count(codes, e), 0) << e;
    WithRun([&](CsuAga7LiqApp& r) {
        EXPECT_EQ(r.ClassConfig().kPoints, 3) << "the form carries no point count";
        EXPECT_EQ(r.PulseState().editPending, 0) << "the edit committed";
        EXPECT_EQ(r.CalcBlock().analysis[3], analysis3) << "not inside the running log period";
    });
    // The calibration is the channels' own: nothing of it written back.
    EXPECT_EQ(Reg<uint8_t>(0, 71), option071);
    EXPECT_EQ(Count(codes, 838), 0);
    // At the log-period end the armed analysis takes effect (the records
    // are not needed here, the events are).
    Step(3600);
    codes = EventCodes();
    EXPECT_EQ(Count(codes, 838), 1);
    WithRun([&](CsuAga7LiqApp& r) { EXPECT_EQ(r.CalcBlock().analysis[3], 12.5f); });
    const auto again = SetupBytes();
    ASSERT_EQ(again.size(), kLiqSetupSize);
    EXPECT_EQ(std::memcmp(&again[kCalibration], &before[kCalibration], sizeof(InputCalibrationRecord)), 0);
    EXPECT_EQ(Field<float>(again.data(), kKTable + 12), 101.0f);
    EXPECT_EQ(Field<float>(again.data(), kAnalysis + 12), 12.5f);
    StopRun();
}

}  // namespace
}  // namespace qx::suliqtest

