// The units of the selectable-units orifice run: inputs read from plain
// registers in the units of records 55, 56 and 57, the factor list of the
// result block, and the class fields of past records (arrays 210-213,
// 230-233).
#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/AppLock.h"
#include "suApp/suAga3/SuAga3RunFixture.h"

namespace qx::suaga3test {
namespace {

// A unit-record line written as a host writes it.
void SetUnitLine(uint8_t slot, const char* line)
{
    char text[65] = {};
    std::snprintf(text, sizeof text, "%s", line);
    ASSERT_EQ(AppRegisterSet(slot, 14, 0, text, sizeof text, RegOrigin::Host), 7) << line;
}

TEST_F(SuAga3RunTest, PlainRegisterInputsAreInTheirRecordUnits)
{
    StartRun();
    // Static pressure and temperature from holding registers 9.0.1 and 9.0.2.
    ASSERT_EQ(SetReg<Register>(4, 0, Register{kHoldSlot, 0, 1}), 4);
    ASSERT_EQ(SetReg<Register>(4, 2, Register{kHoldSlot, 0, 2}), 4);
    // Wide limits: the values below are inside them in every unit here.
    for (const auto& [array, index, value] : {std::tuple{7, 1, 1e6f}, std::tuple{7, 2, 0.0f}, std::tuple{7, 3, 0.0f},
                                              std::tuple{3, 1, 1e6f}, std::tuple{3, 2, 0.0f}, std::tuple{3, 5, 1e6f},
                                              std::tuple{3, 6, -1e6f}})
        ASSERT_EQ(SetReg<float>(static_cast<uint8_t>(array), static_cast<uint16_t>(index), value), 4)
            << array << "." << index;
    struct Case {
        const char* name;
        const char* lines[6];  // records 3, 56, 2, 55, 5, 57
        float dp, p, t;        // in the registers
        float dpRun, pRun, tRun;
    };
    const Case cases[] = {
        {"the same units", {"3,2,0,0", "56,2,0,0", "2,2,0,0", "55,2,0,0", "5,3,0,0", "57,3,0,0"},
         25.0f, 3000.0f, 20.0f, 25.0f, 3000.0f, 20.0f},
        {"mbar, MPa and K into kPa and degC", {"3,2,0,0", "56,2,2,0", "2,2,0,0", "55,2,8,0", "5,3,0,0", "57,3,3,0"},
         250.0f, 3.0f, 293.15f, 25.0f, 3000.0f, 20.0f},
        {"kPa, bar and degC into mbar, kPa and degF", {"3,2,2,0", "56,2,0,0", "2,2,0,0", "55,2,5,0", "5,3,1,0", "57,3,0,0"},
         25.0f, 30.0f, 100.0f, 250.0f, 3000.0f, 212.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* line : c.lines)
            SetUnitLine(kSlot, line);
        SetDp(c.dp);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, c.p), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, c.t), 4);
        Pass(2);
        EXPECT_NEAR(Run()->DpState().dpUsed, c.dpRun, 1e-4 * c.dpRun);
        EXPECT_NEAR(Run()->State().pressureUsed, c.pRun, 1e-4 * c.pRun);
        EXPECT_NEAR(Run()->State().temperatureUsed, c.tRun, 1e-3);
        EXPECT_EQ(Run()->State().pressureStatus & 0x0B, 0);
        EXPECT_EQ(Run()->State().temperatureStatus & 0x07, 0);
    }
    // The limits apply to the converted value: 25 kPa from 250 mbar is above
    // a DP high limit of 20 kPa.
    SetUnitLine(kSlot, "3,2,0,0");
    SetUnitLine(kSlot, "56,2,2,0");
    ASSERT_EQ(SetReg<float>(7, 1, 20.0f), 4);
    SetDp(250.0f);
    Pass(2);
    EXPECT_NE(Run()->DpState().status & aga3::kDpAboveHigh, 0u);
}

TEST_F(SuAga3RunTest, UnitSettingsFillTheWholeFactorList)
{
    StartRun();
    // Records with exact ratios between them: mm/m, kPa/mbar/bar, degC/K,
    // kg/tonnes, Sm3 in the period, record and total units.
    for (const char* line : {"1,1,0,0", "2,2,0,0", "3,2,2,0", "4,2,5,0", "5,3,0,0", "55,2,8,0", "56,2,0,0",
                             "57,3,3,0", "36,3,3,0", "37,3,0,0", "11,9,0,0", "12,9,1,0", "13,9,1,0", "60,9,1,0",
                             "14,9,0,22", "16,10,0,0", "17,10,0,0", "18,10,0,0", "59,10,0,0", "19,10,0,22",
                             "62,10,0,0"})
        SetUnitLine(kSlot, line);
    const double* f = Run()->SuResults().factors;
    struct Case {
        int slot;
        double value;
    };
    const Case cases[] = {
        {kFacDpInToDp, 10.0},         // kPa to mbar
        {kFacDpToMbar, 1.0},
        {kFacSpInToSp, 1000.0},       // MPa to kPa
        {kFacSpToBar, 0.01},
        {kFacBaroToSp, 100.0},        // bar to kPa
        {kFacDpToSp, 0.1},            // mbar to kPa, both ways of computing it
        {kFacDpToSpRecords, 0.1},
        {kFacTInFactor, 1.0}, {kFacTInOffset, -273.15}, {kFacTInFactor2, 1.0},  // K to degC
        {kFacTToKFactor, 1.0}, {kFacTToKOffset, 273.15},
        {kFacTToCFactor, 1.0}, {kFacTToCOffset, 0.0},
        {kFacTToFFactor, 1.8}, {kFacTToFOffset, 32.0},
        {kFacPlateRefFactor, 1.0}, {kFacPlateRefOffset, -273.15},  // record 36 in K
        {kFacPipeRefFactor, 1.0}, {kFacPipeRefOffset, 0.0},
        {kFacOutputPerSecond, 1.0 / 3600.0},  // Sm3/hr as Sm3 a second
        {kFacDimToMm, 1.0}, {kFacMmToDim, 1.0},
        {kFacVol16To17, 1.0}, {kFacVol16To18, 1.0}, {kFacVol16To59, 1.0},
        {kFacMass11To12, 0.001}, {kFacMass11To13, 0.001}, {kFacMass11To60, 0.001},  // kg to tonnes
        {kFacSm3hToRate, 1.0}, {kFacSm3ToVol, 1.0}, {kFacKgToMass, 1.0}, {kFacKghToMassRate, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(f[c.slot], c.value, 1e-6 * (c.value < 0 ? -c.value : c.value) + 1e-7) << "slot " << c.slot;
    // Every slot of the list holds a factor; none is left at 0.
    for (int i = 0; i < kSuAga3FactorCount; ++i) {
        const bool offset = i == kFacTInOffset || i == kFacTToCOffset || i == kFacPipeRefOffset ||
                            i == kFacPlateRefOffset || i == kFacTToKOffset || i == kFacTToFOffset;
        if (!offset) {
            EXPECT_NE(f[i], 0.0) << "slot " << i;
        }
    }
    // The record is the stored one: the VOL file carries the same list.
    Pass(1);
    const std::string vol = File("VOL");
    ASSERT_EQ(vol.size(), 1366u);
    const size_t at = vol.size() - sizeof(SuAga3Results) + offsetof(SuAga3Results, factors);
    EXPECT_EQ(Field<double>(vol.data(), at + 8 * kFacSpInToSp), 1000.0);
}

// A units-mode change (unit record 72, 2 or 3) is stored and kept with the
// unit set, logged as event 862 with the old and the new mode, and the
// atmospheric pressure is recomputed from the elevation; another mode, or
// the mode in force, changes nothing.
TEST_F(SuAga3RunTest, AUnitsModeChangeIsLoggedAndRecomputesTheAtmosphericPressure)
{
    StartRun();
    Pass(2);
    CsuAga3App* run = Run();
    ASSERT_EQ(SetReg<uint8_t>(0, 108, 1), 1);        // atmospheric pressure from the elevation
    ASSERT_EQ(SetReg<float>(3, 123, 1000.0f), 4);
    float psia = 0.0f;
    ASSERT_TRUE(AtmosphericPressureAt(1000.0f, &psia));
    {
        AppLockHold lock(run);
        run->Config().calc.atmosphericPressure = 10.0f;   // not what the elevation gives
    }
    Events();
    EXPECT_EQ(Reg<uint8_t>(16, 72), 2);
    struct Case {
        uint8_t mode;
        bool changes;
    };
    for (const Case& c : {Case{3, true}, Case{3, false}, Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(int{c.mode});
        const uint8_t before = Reg<uint8_t>(16, 72);
        EXPECT_EQ(SetReg<uint8_t>(16, 72, c.mode), 1);
        const std::vector<EventRecord> ev = Events();
        EXPECT_EQ(Reg<uint8_t>(16, 72), c.changes ? c.mode : before);
        if (!c.changes) {
            EXPECT_TRUE(ev.empty());
            continue;
        }
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].code, 862);
        EXPECT_EQ(ev[0].oldValue[0], before);
        EXPECT_EQ(ev[0].newValue[0], c.mode);
        EXPECT_FLOAT_EQ(run->Config().calc.atmosphericPressure, psia);
        // the unit set keeps it for the next start
        const std::string set = AppFile("Default.usf");
        ASSERT_GT(set.size(), 72u * sizeof(UnitRecord));
        UnitRecord r{};
        std::memcpy(&r, set.data() + set.size() - (128u - 72u) * sizeof(UnitRecord), sizeof r);
        EXPECT_EQ(r.unit, c.mode);
    }
}

TEST_F(SuAga3RunTest, PastRecordFieldsReadTheClassFields)
{
    SetClock(At(3, 1, 24, 23, 0, 0));
    StartRun();
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 600), 4);  // ten-minute log periods
    Pass(2 * 3600, 600);
    const auto periods = Records(File("LPR"), 60);
    const auto days = Records(File("DPR"), 124);
    ASSERT_GE(periods.size(), 3u);
    ASSERT_GE(days.size(), 2u);
    const auto byLprSeq = [&](uint16_t seq) -> const std::vector<uint8_t>* {
        for (const auto& r : periods)
            if (Field<uint16_t>(r.data(), 4) == seq)
                return &r;
        return nullptr;
    };
    const uint16_t lpr = Run()->State().logPeriodSequence, day = Run()->State().dailySequence;
    struct Case {
        uint8_t array;
        uint16_t index;
        bool daily;
        size_t offset;
    };
    const Case cases[] = {
        {210, 0, false, 40}, {211, 0, false, 48}, {212, 0, false, 52}, {213, 0, false, 44},
        {210, 2, false, 40}, {213, 3, false, 44},
        {230, 1, true, 104}, {231, 1, true, 112}, {232, 1, true, 116}, {233, 1, true, 108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.array) << "." << c.index);
        EXPECT_EQ(AppRegisterGetType(kSlot, c.array, c.index), RegTypeFLOAT);
        EXPECT_EQ(AppRegisterGetSize(kSlot, c.array, c.index), 4);
        float v = -1.0f;
        ASSERT_EQ(AppRegisterGet(kSlot, c.array, c.index, &v, 4), 4);
        const std::vector<uint8_t>* rec = nullptr;
        if (c.daily) {
            for (const auto& r : days)
                if (Field<uint16_t>(r.data(), 4) == day - c.index)
                    rec = &r;
        } else {
            rec = byLprSeq(static_cast<uint16_t>(lpr - (c.index + 1)));
        }
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(v, Field<float>(rec->data(), c.offset));
    }
    float mass = 0.0f;
    ASSERT_EQ(AppRegisterGet(kSlot, 210, 0, &mass, 4), 4);
    EXPECT_GT(mass, 0.0f);
    // The volume texts and the word array beside them.
    EXPECT_EQ(AppRegisterGetType(kSlot, 33, 0), RegTypeSTRING);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 33, 0), 65);
    EXPECT_EQ(AppRegisterGetType(kSlot, 34, 0), RegTypeULONG);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 34, 0), 4);
    char text[65] = {};
    EXPECT_GT(AppRegisterGet(kSlot, 33, 1, text, sizeof text), 0);
    // Beyond what the logs hold: nothing.
    float v = 0.0f;
    EXPECT_EQ(AppRegisterGet(kSlot, 210, 60000, &v, 4), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 230, 60000, &v, 4), 0);
}

}  // namespace
}  // namespace qx::suaga3test
