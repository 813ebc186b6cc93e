// The selectable-units nozzle run as the device runs it: a simulated day of
// gas and one of water from holding registers, with their files and
// records; the cold defaults, the fluid registers and the class files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qxFile/qxFile.h"
#include "suApp/suNozzle/SuNozzleRunFixture.h"

namespace qx::sunozzletest {
namespace {

constexpr double kLbFt3 = 16.01846337;  // kg/m3

// Day totals against the sums of the day's hours (mass at 40 and 104,
// volume at 22 and 17).
void ExpectDaySumsHours(const std::vector<std::vector<uint8_t>>& hours, const std::vector<std::vector<uint8_t>>& days,
                        uint32_t dayEnd)
{
    const std::vector<uint8_t>* day = nullptr;
    for (const auto& d : days) {
        EXPECT_EQ(CalcCheckByte(d.data(), 100), d[100]);
        if (Field<uint32_t>(d.data(), 0) < dayEnd)
            day = &d;
    }
    ASSERT_NE(day, nullptr);
    const uint16_t first = Field<uint16_t>(day->data(), 8), newest = Field<uint16_t>(day->data(), 10);
    double mass = 0.0, volume = 0.0;
    int counted = 0;
    for (const auto& h : hours) {
        EXPECT_EQ(CalcCheckByte(h.data(), 37), h[37]);
        const uint16_t seq = Field<uint16_t>(h.data(), 4);
        if (seq < first || seq > newest)
            continue;
        ++counted;
        mass += Field<float>(h.data(), 40);
        volume += Field<float>(h.data(), 22);
        EXPECT_GT(Field<float>(h.data(), 40), 0.0f);
    }
    EXPECT_EQ(counted, 24);
    EXPECT_NEAR(Field<float>(day->data(), 104) / mass, 1.0, 1e-5);
    EXPECT_NEAR(Field<float>(day->data(), 17) / volume, 1.0, 1e-5);
}

TEST_F(SuNozzleRunTest, GasDayThenWaterDay)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartNozzle(50.0f, 500.0f, 60.0f));
    CsuNozzleApp* run = Nozzle();
    run->Config().calc.calcMethod = 2;
    run->Config().calc.bits480 |= kAga3Opt07CdIteration;
    run->Config().calc.bits481 |= kAga3Opt08Expansion;
    Pass(24 * 3600 + 5, 3600);

    EXPECT_EQ(NozzleFile("CFG").size(), kSuNozzleConfigFileSize);
    EXPECT_EQ(NozzleFile("DAT").size(), kSuNozzleDataFileSize);
    EXPECT_EQ(NozzleFile("VOL").size(), kSuNozzleVolumeFileSize);
    EXPECT_EQ(run->EventRecordSizeInUse(), 18u);
    EXPECT_EQ(run->LogPeriodRecordSize(), kSuNozzleLogPeriodSize);
    EXPECT_EQ(run->DailyRecordSize(), kSuNozzleDailySize);
    EXPECT_EQ(NozzleFile("LPR").size() % kSuNozzleLogPeriodSize, 0u);
    EXPECT_EQ(NozzleFile("DPR").size() % kSuNozzleDailySize, 0u);
    ExpectDaySumsHours(Records(NozzleFile("LPR"), kSuNozzleLogPeriodSize), Records(NozzleFile("DPR"), kSuNozzleDailySize),
                       At(3, 2, 24, 0, 0, 0));

    // The nozzle equation on the period: a nozzle's coefficient and its
    // expansibility, the mass flow of the block's own factors.
    {
        const Aga3CalcBlock& b = run->CalcBlock();
        EXPECT_GT(b.Cd, 0.95f);
        EXPECT_LT(b.Cd, 0.9975f);
        EXPECT_LT(b.Y, 1.0f);
        EXPECT_GT(b.Y, 0.99f);
        EXPECT_GT(b.cdPasses, 1u);
        EXPECT_GT(b.qm, 0.0f);
        const double rhoF = run->LastOutputs().flowingDensity * run->CalcUnits().densityToKgM3;
        const double dpMbar = b.dP * run->CalcUnits().dpToMbar;
        const double qm = 0.036 * 0.7853975 * b.Ev * b.d2 * b.Y * b.Cd * std::sqrt(2.0 * rhoF * dpMbar);
        EXPECT_NEAR(b.qm / qm, 1.0, 1e-4);
        EXPECT_NEAR(b.Qb, b.qm / rhoF, 1e-4 * b.Qb);  // flowing volume by default
    }

    // The same run on water at 60 degF and 100 psia.
    ASSERT_EQ(SetReg<uint8_t>(31, 4, 1), 1);
    ASSERT_EQ(SetReg<uint8_t>(31, 7, 1), 1);
    SetInputs(50.0f, 100.0f, 60.0f);
    Pass(24 * 3600, 3600);
    {
        const Aga3CalcBlock& b = run->CalcBlock();
        const double rhoF = run->LastOutputs().flowingDensity * run->CalcUnits().densityToKgM3;
        EXPECT_NEAR(rhoF, 62.3836 * kLbFt3, 0.1);
        EXPECT_FLOAT_EQ(b.Y, 1.0f);
        EXPECT_GT(b.qm, 0.0f);
        EXPECT_NEAR(b.viscosity * run->CalcUnits().viscosityToCp, 1.12, 0.02);
        EXPECT_EQ(b.status & 0x20u, 0u);
    }
    ExpectDaySumsHours(Records(NozzleFile("LPR"), kSuNozzleLogPeriodSize), Records(NozzleFile("DPR"), kSuNozzleDailySize),
                       At(3, 3, 24, 0, 0, 0));

    // A restart reads the fluid settings back from the files.
    StopRun();
    ASSERT_NO_FATAL_FAILURE(StartNozzle());
    EXPECT_FALSE(Nozzle()->IsColdStart());
    EXPECT_EQ(Reg<uint8_t>(31, 4), 1);
    EXPECT_EQ(Reg<uint8_t>(31, 7), 1);
}

// 246 and 247 serve the newest records packed: the class's fields moved
// behind the base's and 4 zero bytes after them.
TEST_F(SuNozzleRunTest, PackedRecordsAndAPeriodWithoutFlow)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartNozzle());
    CsuNozzleApp* run = Nozzle();
    run->Config().calc.calcMethod = 2;
    Pass(2 * 3600 - 10, 3600);
    SetInputs(0.0f, 500.0f, 60.0f);
    Pass(3600 + 20, 3600);

    const struct {
        uint8_t packed, whole;
        uint16_t size, packedSize, head, fields;
    } logs[] = {
        {246, 250, kSuNozzleLogPeriodSize, kSuNozzlePackedLogPeriodSize, 38, 40},
        {247, 251, kSuNozzleDailySize, kSuNozzlePackedDailySize, 101, 104},
    };
    for (const auto& l : logs) {
        SCOPED_TRACE(int(l.packed));
        EXPECT_EQ(run->RegisterSize(l.packed, 0), l.packedSize);
        std::vector<uint8_t> whole(l.size), packed(l.packedSize + 8, 0xEE);
        ASSERT_EQ(run->RegisterGet(l.whole, 0, whole.data(), RegAccess(l.size)), l.size);
        ASSERT_EQ(run->RegisterGet(l.packed, 0, packed.data(), RegAccess(l.packedSize + 8)), l.packedSize);
        EXPECT_EQ(std::memcmp(packed.data(), whole.data(), l.head), 0);
        EXPECT_EQ(std::memcmp(packed.data() + l.head, whole.data() + l.fields, l.size - l.fields), 0);
        for (uint16_t i = l.packedSize - 4; i < l.packedSize; ++i)
            EXPECT_EQ(packed[i], 0) << i;
        EXPECT_EQ(packed[l.packedSize], 0xEE);  // nothing past the record
        // A buffer short of the packed record takes nothing.
        EXPECT_EQ(run->RegisterGet(l.packed, 0, packed.data(), RegAccess(l.packedSize - 1)), 0);
    }

    // The last hour had no flowing second: no mean densities (rather than
    // a division by 0), the check byte over the record as written.
    const auto hours = Records(NozzleFile("LPR"), kSuNozzleLogPeriodSize);
    ASSERT_GE(hours.size(), 3u);
    const std::vector<uint8_t>* dry = nullptr;
    for (const auto& h : hours) {
        EXPECT_EQ(CalcCheckByte(h.data(), 37), h[37]);
        if (Field<uint32_t>(h.data(), 0) == At(3, 1, 24, 2, 0, 0))
            dry = &h;
    }
    ASSERT_NE(dry, nullptr);
    EXPECT_EQ(Field<uint16_t>(dry->data(), 30), 0);
    EXPECT_EQ(Field<float>(dry->data(), 40), 0.0f);
    EXPECT_EQ(Field<float>(dry->data(), 48), 0.0f);
    EXPECT_EQ(Field<float>(dry->data(), 52), 0.0f);
    EXPECT_GT(Field<float>(dry->data(), 44), 0.0f);  // the mean barometric pressure
}

// A liquid's second extension is sqrt(DP in mbar) whatever the pressure and
// temperature; a gas's moves with them. The rate is the period's factor
// times the extension.
TEST_F(SuNozzleRunTest, SecondExtensionOfGasAndLiquid)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    const struct {
        const char* name;
        uint8_t fluid;
        bool followsPressure;
    } fluids[] = {{"gas", 0, true}, {"liquid", 1, false}};
    for (const auto& f : fluids) {
        SCOPED_TRACE(f.name);
        ASSERT_NO_FATAL_FAILURE(StartNozzle(50.0f, 100.0f, 60.0f));
        CsuNozzleApp* run = Nozzle();
        run->Config().calc.calcMethod = 2;
        ASSERT_EQ(SetReg<uint8_t>(31, 4, f.fluid), 1);
        Pass(3600 + 5, 3600);
        const double dpMbar = 50.0 * run->CalcUnits().dpToMbar;
        const float first = run->Memory().extension;
        ASSERT_GT(first, 0.0f);
        if (!f.followsPressure) {
            EXPECT_NEAR(first, std::sqrt(dpMbar), 1e-4 * first);
        }
        EXPECT_NEAR(run->State().rate, first * run->CalcBlock().flowCoefficient, 1e-4 * run->State().rate);
        SetInputs(50.0f, 400.0f, 120.0f);
        Pass(2);
        EXPECT_EQ(run->Memory().extension != first, f.followsPressure);
        StopRun();
    }
}

TEST_F(SuNozzleRunTest, ColdDefaultsAndRegisters)
{
    ASSERT_NO_FATAL_FAILURE(StartNozzle());
    CsuNozzleApp* run = Nozzle();
    ASSERT_TRUE(run->IsColdStart());
    EXPECT_EQ(Reg<uint8_t>(31, 1), 1);
    EXPECT_FLOAT_EQ(Reg<float>(32, 3), 68.0f);
    EXPECT_FLOAT_EQ(Reg<float>(32, 4), 68.0f);
    EXPECT_FLOAT_EQ(run->Fluid().fixedLiquidDensity, 32.3663f);
    char part[65] = {};
    EXPECT_GT(run->GetPartNumber(part), 0);

    // The fluid bytes: stored, read back, each with its change event.
    Events();
    const struct {
        uint16_t index;
        uint16_t event;
    } bytes[] = {{3, 675}, {4, 676}, {5, 677}, {6, 678}, {7, 679}};
    for (const auto& b : bytes) {
        SCOPED_TRACE(b.index);
        ASSERT_EQ(SetReg<uint8_t>(31, b.index, 1), 1);
        EXPECT_EQ(Reg<uint8_t>(31, b.index), 1);
        EXPECT_EQ(Count(Codes(Events()), b.event), 1);
    }
    EXPECT_EQ(SetReg<uint8_t>(31, 8, 1), 0);
    EXPECT_EQ(SetReg<uint8_t>(31, 2, 1), 0);  // the stored results' basis is read only

    // 32 ends at 23.
    EXPECT_EQ(run->RegisterSize(32, 0), 4);
    float f = 1.0f;
    const RegAccess access(4);
    EXPECT_EQ(run->RegisterGet(32, 24, &f, access), 0);
    EXPECT_EQ(SetReg<float>(32, 24, 5.0f), 0);

    // 33 holds whole unit texts; 80 stays within its 829 bytes.
    EXPECT_EQ(run->RegisterSize(33, 0), 65);
    char text[65];
    std::memset(text, 0x55, sizeof text);
    const RegAccess t(sizeof text);
    const int n = run->RegisterGet(33, 0, text, t);
    ASSERT_GT(n, 0);
    EXPECT_LT(n, 65);
    EXPECT_EQ(text[n], '\0');
    EXPECT_EQ(run->RegisterSize(80, 0), 829);
    std::vector<uint8_t> desc(900, 0xEE);
    const RegAccess d(static_cast<uint32_t>(desc.size()));
    const int dn = run->RegisterGet(80, 0, desc.data(), d);
    EXPECT_LE(dn, 829);
    for (size_t i = 829; i < desc.size(); ++i)
        ASSERT_EQ(desc[i], 0xEE) << i;
}

TEST_F(SuNozzleRunTest, ClassFilesRefuseWhatIsNotWhole)
{
    ASSERT_NO_FATAL_FAILURE(StartNozzle());
    ASSERT_EQ(SetReg<uint8_t>(31, 4, 1), 1);
    ASSERT_TRUE(Nozzle()->WriteClassConfig());
    const std::string whole = NozzleFile("CFG");
    ASSERT_EQ(whole.size(), kSuNozzleConfigFileSize);
    EXPECT_EQ(static_cast<uint8_t>(whole[0]), kSuNozzleAppType);
    EXPECT_EQ(static_cast<uint8_t>(whole[1]), kSuNozzleCfgVersion);
    EXPECT_EQ(static_cast<uint8_t>(whole[39]), kSuNozzleAppType);
    EXPECT_EQ(static_cast<uint8_t>(whole[40]), kSuNozzleBlockVersion);
    EXPECT_EQ(static_cast<uint8_t>(whole[46 + 45]), 1);  // the fluid byte

    std::string longer = whole;
    longer[42] = 60;  // a nozzle block of 60 bytes: 56 taken, the rest skipped
    longer += std::string(4, '\0');
    const struct {
        const char* name;
        std::string bytes;
        bool taken;
    } rows[] = {
        {"whole", whole, true},
        {"longer block", longer, true},
        {"short", whole.substr(0, whole.size() - 1), false},
        {"header only", whole.substr(0, 7), false},
        {"empty", std::string(), false},
        {"other type", std::string(1, '\x14') + whole.substr(1), false},
        {"old version", whole.substr(0, 1) + std::string(1, '\x02') + whole.substr(2), false},
        {"short base block", whole.substr(0, 3) + std::string(1, '\x10') + whole.substr(4), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Aga3Config base{};
        SuNozzleConfig c{};
        const auto* p = reinterpret_cast<const uint8_t*>(r.bytes.data());
        EXPECT_EQ(sunozzle::ReadClassFileBytes(p, r.bytes.size(), {&base, sizeof base, &c, sizeof c}), r.taken);
        EXPECT_EQ(c.fluid, r.taken ? 1 : 0);
    }
}

}  // namespace
}  // namespace qx::sunozzletest
