// The cone run's register maps of arrays 6, 7, 9 and 10, its record infos,
// the DP substitution, the energy rate, the automatic Fb and the DP
// input's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/CalRecord.h"
#include "suApp/suVCone/SuVConeOldLayouts.h"
#include "suApp/suVCone/SuVConeRunFixture.h"

namespace qx::suvconetest {
namespace {

// Only the setup records (82 and 97) depend on the method: method 10 turns kind 2 into 4 and makes
// them 15 bytes longer, 633 against 618. The current-values records stay at 253 bytes for both
// methods.
TEST_F(SuVConeRunTest, RecordInfoOfTheRecords)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    const struct {
        uint8_t method;
        uint16_t array;
        uint8_t kind;
        uint16_t size;
    } rows[] = {
        {2, 81, 1, 253}, {2, 96, 1, 253}, {2, 82, 2, 618}, {2, 97, 2, 618},
        {10, 81, 1, 253}, {10, 82, 4, 633}, {10, 97, 4, 633},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.method) << " " << r.array);
        Run()->Config().calc.calcMethod = r.method;
        uint8_t info[8] = {};
        ASSERT_EQ(Run()->GetRecordInfo(r.array, info), 8);
        // The info starts with its own length, then the array, the kind, the method and the record
        // size as a 16-bit word at byte 4.
        EXPECT_EQ(info[0], 8);
        EXPECT_EQ(info[1], r.array);
        EXPECT_EQ(info[2], r.kind);
        EXPECT_EQ(info[3], r.method);
        EXPECT_EQ(Field<uint16_t>(info, 4), r.size);
    }
}

// Walks each array from 0 to its count and then one index further, which must answer 0. An index
// added to a map therefore needs its count raised here, or the last check fails.
TEST_F(SuVConeRunTest, EveryMappedIndexAnswers)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    const struct {
        uint8_t array;
        uint16_t count;  // indices 0 .. count-1 are served
        int size;
        uint16_t writeOnly;  // the one index that has no read (0xFFFF: none)
    } maps[] = {{6, 17, 1, 10}, {7, 136, 4, 0xFFFF}, {9, 5, 4, 0xFFFF}, {10, 25, 4, 0xFFFF}};
    for (const auto& m : maps) {
        SCOPED_TRACE(int(m.array));
        for (uint16_t i = 0; i < m.count; ++i) {
            uint8_t buf[65] = {};
            // The read offers 4 bytes for all four arrays; the byte registers of array 6 answer 1,
            // their own size. Index 6.10 takes writes only and so answers 0.
            const int n = AppRegisterGet(kSlot, m.array, i, buf, 4);
            if (i == m.writeOnly)
                EXPECT_EQ(n, 0) << i;
            else
                EXPECT_EQ(n, m.size) << "index " << i;
        }
        uint8_t buf[65] = {};
        EXPECT_EQ(AppRegisterGet(kSlot, m.array, m.count, buf, 4), 0);
    }
}

// Compares registers with the run's fields for exact equality, since a register hands out the
// stored float and computes nothing that could round. The expected values are taken after the last
// Pass, so the run does not move between the table and the reads. Some fields have two registers:
// the flow coefficient at 15 and 64, the extension at 45 and 128.
TEST_F(SuVConeRunTest, ReadRegistersAreTheirFields)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 68.0f));
    Pass(2 * 3600, 3600);
    CsuVConeApp* run = Run();
    const Aga3CalcBlock& b = run->CalcBlock();
    ASSERT_GT(b.Qb, 0.0f);
    const struct {
        uint16_t index;
        float want;
    } rows[] = {
        {28, b.baseDensity}, {30, b.Zb}, {31, b.Zf}, {32, b.Fpv}, {45, b.extension}, {46, b.k},
        {47, b.viscosity}, {49, b.FIp}, {50, b.P}, {51, b.dP}, {54, b.Tf}, {56, b.Fw}, {57, b.d}, {58, b.D},
        {59, b.beta}, {60, b.Y}, {61, b.Ev}, {63, b.Cd}, {64, b.flowCoefficient}, {15, b.flowCoefficient},
        {66, b.qm}, {67, b.Qb}, {80, b.relDensity}, {126, b.heatingValue}, {128, b.extension},
        {29, run->SuResults().flowingDensity}, {62, run->SuResults().reynolds},
        {77, Reg<float>(7, 0)}, {55, Reg<float>(7, 12)}, {48, run->Config().calc.zBase},
        {129, run->DpState().dpUsed}, {74, run->State().pressureLive}, {75, run->State().temperatureLive},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(Reg<float>(7, r.index), r.want);
    }
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(Reg<float>(10, static_cast<uint16_t>(i)), b.gas.analysis.item[i]) << i;
    EXPECT_EQ(Reg<float>(10, 23), b.gas.heatingValue);
    EXPECT_EQ(Reg<float>(10, 24), b.gas.relDensity);
    EXPECT_GT(Reg<float>(7, 66), 0.0f);
    // The mass totals are kept as doubles and served as floats, so the expected value is narrowed
    // the same way before the comparison.
    EXPECT_EQ(Reg<float>(7, 69), static_cast<float>(run->SuData().todayMass));
    EXPECT_EQ(Reg<float>(7, 132), static_cast<float>(run->SuData().monthMass[0]));
}

// Writes the bytes of array 6 one by one and compares the complete list of logged codes, so an
// additional event fails a row as much as a lost one. The call of Events() before the loop
// discards what the start logged.
TEST_F(SuVConeRunTest, WritesLogTheirEvents)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    CsuVConeApp* run = Run();
    run->Config().calc.lockByte = 0;
    Events();
    const struct {
        uint16_t index;
        uint8_t value;
        std::vector<uint16_t> codes;
    } bytes[] = {
        {7, 1, {165}},
        {9, 1, {61}},
        {11, 1, {601}},
        {14, 1, {197}},
        {16, 2, {190}},
        {4, 1, {348}},
        {10, 1, {365}},  // the input snapshot, on every write
    };
    for (const auto& r : bytes) {
        SCOPED_TRACE(r.index);
        ASSERT_EQ(SetReg<uint8_t>(6, r.index, r.value), 1);
        std::vector<uint16_t> codes = Codes(Events());
        // Code 60 reports a recomputed Fb, which can come along when 6.9 turns the automatic Fb
        // on. It is taken out here and has its own test in AutomaticFbFollowsTheDiameters.
        codes.erase(std::remove(codes.begin(), codes.end(), uint16_t{60}), codes.end());
        EXPECT_EQ(codes, r.codes);
    }
    EXPECT_EQ(Reg<uint8_t>(6, 11), 1);
    // Byte 6.11 is not a field of its own but bit 0x10 of optionBits, so a write has to change
    // that bit and leave the others.
    EXPECT_NE(run->Config().optionBits & 0x10, 0);
    EXPECT_EQ(Reg<uint8_t>(6, 16), 2);
    // The read-only bytes refuse a write.
    for (const uint16_t i : {6, 15})
        EXPECT_EQ(SetReg<uint8_t>(6, i, 1), 0) << i;
    // 6.8, 6.12 and 6.13 are one byte.
    ASSERT_EQ(SetReg<uint8_t>(6, 12, 0x13), 1);
    EXPECT_EQ(Reg<uint8_t>(6, 8), 0x13);
    EXPECT_EQ(Reg<uint8_t>(6, 13), 0x13);
    // A written Fb (7.76, event 138); the read-only floats refuse a write.
    Events();
    // The table above left the automatic Fb on. It is switched off first so that the Fb written
    // next is a plain setting.
    ASSERT_EQ(SetReg<uint8_t>(6, 9, 0), 1);
    Events();
    ASSERT_EQ(SetReg<float>(7, 76, 200.5f), 4);
    EXPECT_EQ(Reg<float>(7, 76), 200.5f);
    EXPECT_EQ(Count(Codes(Events()), 138), 1);
    for (const uint16_t i : {26, 27, 28, 59, 66, 127, 129, 135})
        EXPECT_EQ(SetReg<float>(7, i, 1.0f), 0) << i;
}

// The rows build on each other, since the run is not restarted between them. With the automatic
// off, a new cone diameter leaves Fb alone; with it on, 1.3 gives a new Fb and one event 60;
// writing 1.3 again changes nothing and logs nothing.
TEST_F(SuVConeRunTest, AutomaticFbFollowsTheDiameters)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    EXPECT_FLOAT_EQ(Reg<float>(7, 76), 210.23f);
    const struct {
        uint8_t automatic;
        float cone;
        bool logged;
    } rows[] = {{0, 1.2f, false}, {1, 1.3f, true}, {1, 1.3f, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.automatic) << " " << r.cone);
        ASSERT_EQ(SetReg<uint8_t>(6, 9, r.automatic), 1);
        // The old Fb is read and the events are discarded after the automatic byte is written, so
        // whatever that write does to Fb is not counted as an effect of the diameter.
        Events();
        const float before = Reg<float>(7, 76);
        ASSERT_EQ(SetReg<float>(7, 8, r.cone), 4);
        const std::vector<EventRecord> events = Events();
        EXPECT_EQ(Count(Codes(events), 60), r.logged ? 1 : 0);
        if (r.logged) {
            // Flange taps by default (0.6 bit 6 clear: pipe taps off).
            const float fb = aga3::CalcFb1985(true, 2.067f, r.cone);
            EXPECT_FLOAT_EQ(Reg<float>(7, 76), fb);
            for (const EventRecord& e : events)
                if (e.code == 60) {
                    // Event 60 carries both values as floats at the start of its old and new
                    // fields.
                    EXPECT_EQ(Field<float>(e.oldValue, 0), before);
                    EXPECT_EQ(Field<float>(e.newValue, 0), fb);
                }
        } else if (r.automatic == 0) {
            EXPECT_EQ(Reg<float>(7, 76), before);
        }
    }
}

// The live DP is replaced by the fallback 7.78 when the enable 6.11 is set and the DP lies outside
// 7.121 to 7.122. With limits 0 and 40 and fallback 12, a DP of 50 or 45 gives 12 and 30 stays 30;
// with the enable off, 50 is used although it is over the limit. 7.129 shows the DP that was used.
TEST_F(SuVConeRunTest, DpSubstitutionThroughItsEnable)
{
    const struct {
        uint8_t enable;
        float dp;
        float want;
    } rows[] = {{0, 50.0f, 50.0f}, {1, 50.0f, 12.0f}, {1, 30.0f, 30.0f}, {1, 45.0f, 12.0f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.enable) << " " << r.dp);
        ASSERT_NO_FATAL_FAILURE(StartRun(r.dp, 500.0f, 60.0f));
        ASSERT_EQ(SetReg<float>(7, 121, 0.0f), 4);
        ASSERT_EQ(SetReg<float>(7, 122, 40.0f), 4);
        ASSERT_EQ(SetReg<float>(7, 78, 12.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 11, r.enable), 1);
        // The limits are written after the start, so passes are needed before 7.129 shows their
        // effect.
        Pass(2);
        EXPECT_FLOAT_EQ(Reg<float>(7, 129), r.want);
        StopRun();
    }
}

// Reads the energy rate 7.27 under both settings of 6.14 with no Pass in between, so the register
// must follow the basis as soon as the byte is written, without waiting for a calculation.
TEST_F(SuVConeRunTest, EnergyRateByTheEnergyBasis)
{
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 60.0f));
    Pass(2 * 60 + 2);
    CsuVConeApp* run = Run();
    ASSERT_GT(+run->State().rate, 0.0f);  // copies: packed fields
    ASSERT_GT(+run->CalcBlock().baseDensity, 0.0f);
    ASSERT_EQ(SetReg<uint8_t>(6, 14, 0), 1);
    const float byVolume = Reg<float>(7, 27);
    ASSERT_EQ(SetReg<uint8_t>(6, 14, 1), 1);
    const float byMass = Reg<float>(7, 27);
    EXPECT_GT(byVolume, 0.0f);
    // Mass basis: the mass rate 7.26 (the volume rate times the base
    // density) times the heating value taken per mass.
    UnitRecord to{};
    // Unit record 30 is the target unit handed to both conversions below, so the two expected
    // factors differ only in the basis of the heating value and rate.
    ASSERT_TRUE(run->GetUnitRecord(30, &to));
    const float hv = run->CalcBlock().heatingValue;
    const double perVolumeRate = run->MulRecord9PerTime2(19, &to, hv, 1.0f);
    const double perMassRate = run->MulRecord10PerTime2(15, &to, hv, 1.0f);
    ASSERT_GT(perVolumeRate, 0.0);
    // Checked as a ratio so that the tolerance is relative, whatever the size of the rate in the
    // units in use.
    EXPECT_NEAR(byVolume / (Reg<float>(7, 4) * perVolumeRate), 1.0, 1e-5);
    EXPECT_NEAR(byMass / (Reg<float>(7, 26) * perMassRate), 1.0, 1e-5);
    EXPECT_GT(Reg<float>(7, 26), 0.0f);
    EXPECT_NE(byMass, byVolume);
}

// Hands the run a calibration record before and after a change and expects events by the state
// bits alone. Bits 0x01 to 0x10 stand for points 1 to 5 with codes 73, 155, 74, 156 and 75. Point
// 1 on its own also logs 50, which is missing when all five are set. A change at an input other
// than the run's DP input logs nothing.
TEST_F(SuVConeRunTest, DpInputEvents)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    CsuVConeApp* run = Run();
    const Register dpRef{kHoldSlot, 0, 0}, other{kHoldSlot, 0, 5};
    const struct {
        const char* name;
        uint16_t before, after;
        bool shiftChanged;
        Register reg;
        std::vector<uint16_t> codes;
    } rows[] = {
        {"point 1 only", 0, 0x01, false, dpRef, {73, 50}},
        {"point 2", 0, 0x02, false, dpRef, {155}},
        {"point 3", 0, 0x04, false, dpRef, {74}},
        {"point 4", 0, 0x08, false, dpRef, {156}},
        {"point 5", 0, 0x10, false, dpRef, {75}},
        {"every point", 0, 0x1F, false, dpRef, {73, 155, 74, 156, 75}},
        {"zero shift changed", 0, 0x20, true, dpRef, {}},
        {"flag bit 8", 0, 0x100, true, dpRef, {}},
        {"gauge bit", 0x80, 0x00, false, dpRef, {673}},
        {"another input", 0, 0x01, false, other, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Events();
        MpCalRecord before, after;
        before.state = r.before;
        after.state = r.after;
        // All five reference values differ in all rows, so a row with one bit set shows that a
        // changed value without its bit is not logged.
        for (int i = 0; i < 5; ++i)
            after.refPoints[i] = before.refPoints[i] + 1.5f;
        if (r.shiftChanged)
            after.zeroShift = 0.25f;
        TubeCalRef ref;
        ref.before = &before;
        ref.after = &after;
        ref.reg = r.reg;
        // The answer is 12 even in the rows that log nothing, so it does not tell whether the
        // change concerned this run.
        EXPECT_EQ(run->LogInputChanges(&ref), 12);
        // Both lists are sorted because the test fixes which codes appear and how often, not their
        // order.
        std::vector<uint16_t> codes = Codes(Events()), want = r.codes;
        std::sort(codes.begin(), codes.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(codes, want);
    }
}

TEST_F(SuVConeRunTest, WrittenDpIsLoggedInEveryRunOnTheTransmitter)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // A second cone run on the same DP input, a third on another.
    constexpr uint8_t kSame = 5, kOther = 6;
    ASSERT_TRUE(StartAppInSlot(kSame, kSuVConeAppType, "", "", true, 1));
    ASSERT_TRUE(StartAppInSlot(kOther, kSuVConeAppType, "", "", true, 1));
    // Register 4.1 names a run's DP input. Slot 5 gets the same holding register as the first run
    // and slot 6 gets index 7, so only the first two share an input.
    ASSERT_EQ(SetReg<Register>(4, 1, Register{kHoldSlot, 0, 0}, kSame), 4);
    ASSERT_EQ(SetReg<Register>(4, 1, Register{kHoldSlot, 0, 7}, kOther), 4);
    // 7.0 and 7.77 are two ways to the same DP. The second round writes 42 once more and still
    // expects one event in both sharing runs, so logging does not depend on the value having
    // changed.
    for (const uint16_t index : {0, 77}) {
        SCOPED_TRACE(index);
        Events();
        Events(kSame);
        Events(kOther);
        ASSERT_EQ(SetReg<float>(7, index, 42.0f), 4);
        EXPECT_EQ(Count(Codes(Events()), 87), 1);
        EXPECT_EQ(Count(Codes(Events(kSame)), 87), 1);
        EXPECT_EQ(Count(Codes(Events(kOther)), 87), 0);
    }
}

}  // namespace
}  // namespace qx::suvconetest

namespace qx::suvconetest {
namespace {

// The substitution part of the cone section: S+131 .. S+169, then the
// input calibration block at S+170.
TEST_F(SuVConeRunTest, SetupRecordAndDownloadOfTheSubstitution)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // Three pairs of low and high limit. The last one, 7.121 and 7.122, belongs to the DP, whose
    // fallback is 7.78.
    const float ranges[6] = {10.0f, 900.0f, -20.0f, 150.0f, 1.0f, 180.0f};  // 7.117 .. 7.122
    for (uint16_t i = 0; i < 6; ++i)
        ASSERT_EQ(SetReg<float>(7, static_cast<uint16_t>(117 + i), ranges[i]), 4);
    ASSERT_EQ(SetReg<float>(7, 78, 21.0f), 4);
    ASSERT_EQ(SetReg<uint8_t>(6, 11, 1), 1);
    const struct {
        uint8_t method;
        // With method 10 the cone section starts 15 bytes later, at 333 in place of 318. Offsets
        // inside the section stay the same, so one table of S + n serves both records.
        uint32_t size, section;
    } methods[] = {{2, kSuVConeSetupSize, 318}, {10, kSuVConeSetupSizeIso, 333}};
    for (const auto& m : methods) {
        SCOPED_TRACE(int(m.method));
        Run()->Config().calc.calcMethod = m.method;
        std::vector<uint8_t> r(m.size, 0);
        ASSERT_EQ(AppRegisterGet(kSlot, 82, 0, r.data(), m.size), static_cast<int>(m.size));
        const uint32_t S = m.section;
        // The record does not follow the register order: 7.117 to 7.120 come first, then the
        // enable at S + 157 and the fallback at S + 158, and only then the DP limits 7.121 and
        // 7.122.
        const struct {
            uint32_t at;
            float want;
        } fields[] = {{S + 141, 10.0f}, {S + 145, 900.0f}, {S + 149, -20.0f}, {S + 153, 150.0f},
                      {S + 158, 21.0f}, {S + 162, 1.0f},   {S + 166, 180.0f}};
        for (const auto& f : fields)
            EXPECT_EQ(Field<float>(r.data(), f.at), f.want) << "byte " << f.at;
        EXPECT_EQ(r[S + 157], 1);
        EXPECT_EQ(r[S + 170 + 46], 11);
    }
    // Back to method 2, because the download below is cut from a record whose section starts at
    // 318.
    Run()->Config().calc.calcMethod = 2;

    // The record of method 2 as a download of layout 2, with other values:
    // each lands in its own register (the DP fallback not in the flow
    // factor, 7.55 of the orifice run).
    std::vector<uint8_t> r(kSuVConeSetupSize, 0);
    ASSERT_EQ(AppRegisterGet(kSlot, 82, 0, r.data(), kSuVConeSetupSize), static_cast<int>(kSuVConeSetupSize));
    std::vector<uint8_t> d(kSuVConeDownload, 0);
    std::memcpy(d.data(), r.data(), 257);
    // The download has its cone section directly behind the 257 common bytes, while the record
    // keeps 61 more bytes in between; these are left out.
    std::memcpy(d.data() + 257, r.data() + 318, kSuVConeDownload - 257);
    d[3] = 2;
    const uint32_t S = 257;
    const float wanted[6] = {20.0f, 800.0f, -10.0f, 140.0f, 2.0f, 170.0f};
    const uint32_t at[6] = {S + 141, S + 145, S + 149, S + 153, S + 162, S + 166};
    for (int i = 0; i < 6; ++i)
        std::memcpy(d.data() + at[i], &wanted[i], 4);
    const float fallback = 33.0f;
    std::memcpy(d.data() + S + 158, &fallback, 4);
    // The enable was set to 1 above, so a download that skipped this byte would leave 6.11 at 1
    // and fail below.
    d[S + 157] = 0;
    const float flowFactor = 1.25f;  // byte 56: 7.12
    std::memcpy(d.data() + 56, &flowFactor, 4);
    // The request only points to the data, so d has to live until the call returns. The size
    // passed in is that of the request, but the answer is the length of the downloaded record.
    QxDownloadRequest req{kSuVConeDownload, d.data()};
    ASSERT_EQ(AppRegisterSet(kSlot, 90, 0, &req, sizeof req), static_cast<int>(kSuVConeDownload));
    for (uint16_t i = 0; i < 6; ++i)
        EXPECT_EQ(Reg<float>(7, static_cast<uint16_t>(117 + i)), wanted[i]) << 117 + i;
    EXPECT_EQ(Reg<float>(7, 78), 33.0f);
    EXPECT_EQ(Reg<uint8_t>(6, 11), 0);
    EXPECT_EQ(Reg<float>(7, 12), flowFactor);
}

}  // namespace
}  // namespace qx::suvconetest

namespace qx::suvconetest {
namespace {

TEST_F(SuVConeRunTest, DataFileHasTheConesLayout)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 68.0f));
    Pass(3 * 3600 + 5, 3600);
    CsuVConeApp* run = Run();
    // Writes the file now, so that its bytes can be compared with the run's present state; no Pass
    // may come between this and the comparison.
    ASSERT_TRUE(run->WriteClassData());
    const std::string file = File("DAT");
    ASSERT_EQ(file.size(), 7u + kSuVConeDataSize);
    // The offsets in the table count from behind the 7-byte header.
    const uint8_t* d = reinterpret_cast<const uint8_t*>(file.data()) + 7;
    const SuAga3Data& s = run->SuData();
    ASSERT_GT(s.todayMass, 0.0);
    const struct {
        uint32_t at;
        double want;
        bool isDouble;
    } fields[] = {
        {4, Reg<float>(7, 0), false},         {8, Reg<float>(7, 129), false},
        {48, s.yesterdayEnergy, true},        {56, s.yesterdayMass, true},
        {64, s.periodTotal[0], true},         {72, s.periodTotal[1], true},
        {80, s.todayMass, true},              {88, s.yesterdayMassTotal, true},
        {160, s.interval.sum, true},          {184, s.prevInterval.sum, true},
        {256, s.calcPeriod.sum, true},        {280, s.logPeriod.mass, true},
        {360, s.prevLogPeriod.mass, true},    {440, s.day.mass, true},
        {600, s.monthMass[0], true},          {608, s.monthMass[1], true},
        {672, s.prevCalcPeriod.sum, true},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.at);
        if (f.isDouble)
            EXPECT_EQ(Field<double>(d, f.at), f.want);
        else
            EXPECT_EQ(Field<float>(d, f.at), static_cast<float>(f.want));
    }
    EXPECT_EQ(Field<uint16_t>(d, 0), static_cast<uint16_t>(run->DpState().status));
    // The count lies 16 bytes into the interval block. The previous interval starts at 184, 24
    // bytes after this one, so a field added to the block would move all that follows it in the
    // file.
    EXPECT_EQ(Field<uint32_t>(d, 160 + 16), s.interval.count);
    EXPECT_EQ(Field<uint32_t>(d, 280 + 32), s.logPeriod.count);
    EXPECT_EQ(Field<double>(d, 440), s.day.mass);
    EXPECT_GT(Field<double>(d, 440), 0.0);

    // A warm start takes the block back.
    const SuAga3Data kept = s;
    // kept is a copy because s refers into the run that is stopped here.
    StopRun();
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 68.0f));
    ASSERT_FALSE(Run()->IsColdStart());
    EXPECT_EQ(Run()->SuData().todayMass, kept.todayMass);
    EXPECT_EQ(Run()->SuData().day.mass, kept.day.mass);
    EXPECT_EQ(Run()->SuData().monthMass[0], kept.monthMass[0]);
}

TEST_F(SuVConeRunTest, OlderDataFileLandsInItsRegisters)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // The directory comes from the running app, so it has to be fetched before StopRun.
    const std::string dir = std::string("/qxData") + ToSlash(Run()->GetAppDir());
    StopRun();
    // {53, version 1, 0}, the older state record and results record.
    std::string old(3 + kSuVConeOldStateSize + kSuVConeOldResultsSize, '\0');
    old[0] = static_cast<char>(kSuVConeAppType);
    old[1] = 1;
    const auto put = [&](size_t at, float v) { std::memcpy(&old[3 + at], &v, 4); };
    // Offsets in the older record are not those of the present block: today's mass moves from 56
    // to 80 and this month's from 316 to 600. The old file holds them as floats and the present
    // data as doubles, so the start has to convert field by field and cannot copy the bytes.
    put(4, 17.5f);    // DP, 7.0
    put(56, 5.5f);    // today's mass, data 80: 7.69
    put(316, 7.25f);  // this month's mass, data 600: 7.132
    root.write(dir + "/SuVCone.DAT", old);
    ASSERT_NO_FATAL_FAILURE(StartRun());
    ASSERT_FALSE(Run()->IsColdStart());
    EXPECT_FLOAT_EQ(Reg<float>(7, 69), 5.5f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 132), 7.25f);
    EXPECT_EQ(+Run()->DpState().dp, 17.5f);
}

}  // namespace
}  // namespace qx::suvconetest

namespace qx::suvconetest {
namespace {

// Registers 7.35 to 7.42 keep values of the last daily record and read 0 until a day has closed.
// The run starts at midnight and passes 24 hours and 5 seconds, enough to cross one day end.
TEST_F(SuVConeRunTest, LastDailyRecordFieldsAreKept)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 68.0f));
    EXPECT_EQ(Reg<float>(7, 35), 0.0f);
    Pass(24 * 3600 + 5, 3600);
    ASSERT_GT(Reg<float>(7, 35), 0.0f);
    const auto days = Records(File("DPR"), 124);
    bool found = false;
    // The file may hold more than one daily record, so the test looks for one whose float at 104
    // equals 7.35 exactly and does not rely on its position.
    for (const auto& d : days)
        if (Field<float>(d.data(), 104) == Reg<float>(7, 35))
            found = true;
    EXPECT_TRUE(found);
    // Two neighbouring registers show the same kept value, 35 with 36 up to 41 with 42; only the
    // first of each pair is compared again after the restart.
    const struct {
        uint16_t index;
        uint16_t twin;
    } pairs[] = {{35, 36}, {37, 38}, {39, 40}, {41, 42}};
    float kept[4];
    for (int i = 0; i < 4; ++i) {
        kept[i] = Reg<float>(7, pairs[i].index);
        EXPECT_EQ(Reg<float>(7, pairs[i].twin), kept[i]) << pairs[i].index;
    }
    // They come back with the data file.
    ASSERT_TRUE(Run()->WriteClassData());
    StopRun();
    ASSERT_NO_FATAL_FAILURE(StartRun(50.0f, 500.0f, 68.0f));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Reg<float>(7, pairs[i].index), kept[i]) << pairs[i].index;
}

// An older SuVCone.CFG (header version below 2, the block with no length
// word) is taken only whole; anything else leaves the settings as they are.
TEST_F(SuVConeRunTest, OlderConfigurationFileOnlyWhole)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    CsuVConeApp* run = Run();
    // Only three fields are changed from the current settings, so for each row those three tell
    // whether the file was taken.
    const SuVConeConfigFile current = run->ComposeConfig();
    SuVConeConfigFile older = current;
    older.fixedReynolds = 1234.5f;
    older.pointCount = 5;
    older.tapType = 3;
    const std::string block(reinterpret_cast<const char*>(&older), sizeof older);
    // Builds a file from the 3-byte header, the first bytes of the block and an optional tail. The
    // older block is whole at 216 bytes: 215 is refused, while 40 more bytes behind it do no harm.
    // Version 2 with the same bytes is refused, since that layout expects a length in front of the
    // block.
    const auto file = [&](uint8_t type, uint8_t version, size_t bytes, const std::string& tail = "") {
        std::string f(3, '\0');
        f[0] = static_cast<char>(type);
        f[1] = static_cast<char>(version);
        return f + block.substr(0, bytes) + tail;
    };
    const struct {
        const char* name;
        std::string content;
        bool taken;
    } rows[] = {
        {"whole, version 1", file(kSuVConeAppType, 1, 216), true},
        {"whole, version 0", file(kSuVConeAppType, 0, 216), true},
        {"longer", file(kSuVConeAppType, 1, 216, std::string(40, '\x7f')), true},
        {"one byte short", file(kSuVConeAppType, 1, 215), false},
        {"one byte", file(kSuVConeAppType, 1, 1), false},
        {"header only", file(kSuVConeAppType, 1, 0), false},
        {"another type", file(kSuVConeAppType + 1, 1, 216), false},
        {"current version without its length", file(kSuVConeAppType, 2, 216), false},
        {"two bytes", std::string(2, static_cast<char>(kSuVConeAppType)), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Puts the settings back before each row; otherwise the values of a file taken earlier
        // would still be there and a refused file would look as if it had been read.
        run->TakeConfig(current);
        const std::string path = std::string("/qxData") + ToSlash(run->GetAppDir()) + "/SuVCone.CFG";
        root.write(path, r.content);
        EXPECT_EQ(run->ReadClassConfig(), r.taken);
        const SuVConeConfigFile now = run->ComposeConfig();
        EXPECT_EQ(now.fixedReynolds, r.taken ? 1234.5f : current.fixedReynolds);
        EXPECT_EQ(now.pointCount, r.taken ? 5 : current.pointCount);
        EXPECT_EQ(now.tapType, r.taken ? 3 : current.tapType);
    }

    // A warm start from an older file shows it in the registers.
    const std::string path = std::string("/qxData") + ToSlash(run->GetAppDir()) + "/SuVCone.CFG";
    // The path was built from the running app just above, since Run() has no app to ask once the
    // run has stopped.
    StopRun();
    root.write(path, file(kSuVConeAppType, 1, 216));
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // The three changed fields appear as 7.79, 6.5 and 6.16.
    EXPECT_FLOAT_EQ(Reg<float>(7, 79), 1234.5f);
    EXPECT_EQ(Reg<uint8_t>(6, 5), 5);
    EXPECT_EQ(Reg<uint8_t>(6, 16), 3);
}

// An older data file whose results record is short fails the read: the
// state record behind the header is converted, the second block (the calc
// block and the results) keeps what it held.
TEST_F(SuVConeRunTest, OlderDataFileWithAShortResultsRecord)
{
    ASSERT_NO_FATAL_FAILURE(StartRun());
    CsuVConeApp* run = Run();
    const std::string path = std::string("/qxData") + ToSlash(run->GetAppDir()) + "/SuVCone.DAT";
    const struct {
        const char* name;
        size_t results;
        bool taken;
    } rows[] = {{"504 bytes", 504, false}, {"903 bytes", 903, false}, {"904 bytes", 904, true}};
    // The results record needs 904 bytes, so 903 tests the limit from below. Reading is not all or
    // nothing: even in the refused rows the DP from the state record has to arrive.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The filler 0x11 differs from the 0x5A put into the calc block below, so a block
        // converted from the file cannot be mistaken for an untouched one.
        std::string old(3 + kSuVConeOldStateSize + r.results, '\x11');
        old[0] = static_cast<char>(kSuVConeAppType);
        old[1] = 1;
        old[2] = 0;
        const float dp = 17.5f;
        std::memcpy(&old[3 + 4], &dp, 4);
        root.write(path, old);
        // Cleared so that the 17.5 checked below can only come from this row's file.
        run->DpState().dp = 0.0f;
        Aga3CalcBlock calc = run->CalcBlock();
        std::memset(&calc, 0x5A, sizeof calc);
        run->CalcBlock() = calc;
        EXPECT_EQ(run->ReadClassData(), r.taken);
        EXPECT_EQ(+run->DpState().dp, 17.5f);
        const Aga3CalcBlock after = run->CalcBlock();
        // The block must still be all 0x5A exactly when the read failed: with 903 bytes it is
        // unchanged, with 904 it has been replaced.
        EXPECT_EQ(std::memcmp(&after, &calc, sizeof calc) == 0, !r.taken);
    }
}

}  // namespace
}  // namespace qx::suvconetest
