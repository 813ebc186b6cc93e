// The orifice meter run as the device runs it: cold defaults and files, the
// DP input from a holding register, limits and cut-off, the period
// averages (square-root averaging), the flow rate against a reference in
// double precision, a whole simulated day of records, unit scaling and
// texts, method changes, the setup download and the shared DP events.
#include "Aga3AppFixture.h"
#include "Aga3SetupDownload.h"
#include "qxCommon/CalRecord.h"

#include <numeric>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "tubeApp/AppOwnLock.h"

namespace qx::aga3test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- Reference: AGA Report No. 3 (1992), flange taps, US units, double ------------------

double RefCd(double beta, double D, double Re)
{
    const double L = 1.0 / D;
    const double M2 = 2.0 * L / (1.0 - beta);
    const double b4 = std::pow(beta, 4);
    const double A = std::pow(19000.0 * beta / Re, 0.8);
    const double M1 = std::max(2.8 - D, 0.0);
    const double ct = 0.5961 + 0.0291 * beta * beta - 0.2290 * std::pow(beta, 8) + 0.003 * (1.0 - beta) * M1;
    const double up = (0.0433 + 0.0712 * std::exp(-8.5 * L) - 0.1145 * std::exp(-6.0 * L)) * (1.0 - 0.23 * A) *
                      b4 / (1.0 - b4);
    const double dn = -0.0116 * (M2 - 0.52 * std::pow(M2, 1.3)) * std::pow(beta, 1.1) * (1.0 - 0.14 * A);
    return ct + up + dn + 0.000511 * std::pow(1e6 * beta / Re, 0.7) + (0.0210 + 0.0049 * A) * b4 * std::pow(1e6 / Re, 0.35);
}

// Qb (SCF/h) of the cold-default run: 1.000 in bore, 2.067 in pipe (68 degF
// references), upstream tap, k 1.3, 0.010268 cP, G 0.6, base 60 degF and
// 14.73 psia, with the run's Zb and Zf.
double RefQb(double P, double dP, double TfF, double Zb, double Zf)
{
    const double R = 10.7316, Mair = 28.9625, Zair = 0.99959, G = 0.6, k = 1.3, visc = 0.010268;
    const double d = 1.0 * (1.0 + 9.25e-6 * (TfF - 68.0));
    const double D = 2.067 * (1.0 + 6.2e-6 * (TfF - 68.0));
    const double beta = d / D, b4 = std::pow(beta, 4);
    const double Ev = 1.0 / std::sqrt(1.0 - b4);
    const double Y = 1.0 - (0.41 + 0.35 * b4) * dP / (27.707 * P) / k;
    const double rhoF = P * Mair * G * Zb / (Zair * Zf * R * (TfF + 459.67));
    const double Nc = 323.279, NIc = 0.0006236;
    auto qmOf = [&](double Cd) { return Nc * kPi / 4.0 * Cd * Ev * Y * d * d * std::sqrt(2.0 * rhoF * dP); };
    double Cd = 0.6;
    for (int i = 0; i < 50; ++i)
        Cd = RefCd(beta, D, qmOf(Cd) / (Nc * kPi / 4.0 * NIc * D * visc));
    const double rhoB = 14.73 * Mair * G / (Zair * R * (60.0 + 459.67));
    return qmOf(Cd) / rhoB;
}

bool CheckByteRight(const std::vector<uint8_t>& rec, uint32_t at)
{
    return rec.size() > at && RecordCheckOk(rec.data(), at);
}

// ---- Defaults and files -----------------------------------------------------------------

TEST_F(Aga3Test, ColdStartDefaultsAndClassFiles)
{
    Start();
    Caga3App* run = Run();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(Reg<uint8_t>(0, 9), 2);
    EXPECT_EQ(Reg<uint8_t>(0, 12), 11);
    EXPECT_EQ(Reg<uint8_t>(0, 42), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 7) & 0x28, 0x28);
    EXPECT_EQ(Reg<uint8_t>(0, 8) & 0x12, 0x12);
    EXPECT_EQ(Reg<uint8_t>(6, 0) & 0x20, 0x20);
    EXPECT_EQ(Reg<uint8_t>(6, 1) & 0x03, 0x03);
    EXPECT_FLOAT_EQ(Reg<float>(3, 11), 210.23f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 8), 1.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 9), 2.067f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 1), 2047.0f);
    EXPECT_FLOAT_EQ(Reg<float>(32, 3), 68.0f);
    EXPECT_FLOAT_EQ(Reg<float>(32, 4), 68.0f);
    EXPECT_EQ(Reg<uint16_t>(1, 0), 1);
    EXPECT_EQ(Reg<uint16_t>(1, 1), 0x206);
    EXPECT_EQ(Reg<uint16_t>(1, 4), 0x180F);
    EXPECT_EQ(AppRegisterGetType(kSlot, 7), RegTypeFLOAT);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 81), 257);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 82), 448);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 90), 387);
    char part[65] = {};
    EXPECT_GT(run->GetPartNumber(part), 0);
    EXPECT_STREQ(part, "2100403-002");
    // The class files: {type, version, 0}, the length, the block.
    for (const auto& [ext, version, length] : {std::tuple<const char*, int, uint32_t>{"CFG", 5, 32},
                                                std::tuple<const char*, int, uint32_t>{"DAT", 6, 128},
                                                std::tuple<const char*, int, uint32_t>{"VOL", 6, 888}}) {
        SCOPED_TRACE(ext);
        const std::string f = AppFile((std::string("AGA3.") + ext).c_str());
        ASSERT_EQ(f.size(), 3 + 4 + length);
        EXPECT_EQ(static_cast<uint8_t>(f[0]), 4);
        EXPECT_EQ(Field<uint16_t>(f.data(), 1), version);
        EXPECT_EQ(Field<uint32_t>(f.data(), 3), length);
    }
    // Kept across a restart.
    ASSERT_EQ(SetReg<float>(7, 3, 0.75f), 4);
    Run()->SaveFiles();
    Restart();
    EXPECT_FLOAT_EQ(Reg<float>(7, 3), 0.75f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 9), 2.067f);
}

// A save writes only the files whose content changed: the configuration
// files of a run that only measures stay as they are (same file, not
// replaced), the data files are written; a configuration file removed or
// changed behind the run's back is written again with the run's content.
TEST_F(Aga3Test, ASaveLeavesFilesWhoseContentDidNotChange)
{
    Start();
    Caga3App* run = Run();
    ASSERT_NE(run, nullptr);
    run->SaveFiles();
    const std::string dir = std::string("/qxData") + ToSlash(run->GetAppDir());
    auto inode = [&](const char* name) {
        struct stat st {};
        return ::stat(root.host(dir + "/" + name).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const char* const cfgs[] = {"Tube.CFG", "AGA3.CFG"};
    const char* const data[] = {"Tube.DAT"};
    std::map<std::string, ino_t> before;
    for (const char* n : cfgs)
        before[n] = inode(n);
    for (const char* n : data)
        before[n] = inode(n);
    const std::string tubeCfg = AppFile("Tube.CFG");
    ASSERT_FALSE(tubeCfg.empty());
    {
        tubelock::OwnLock lock(run);  // what the minute's end does to the state
        ++run->State().cycleCounter;
        run->ConfigChanged() = 1;
    }
    run->SaveFiles();
    for (const char* n : cfgs)
        EXPECT_EQ(inode(n), before[n]) << n << " was written again with the same content";
    for (const char* n : data)
        EXPECT_NE(inode(n), before[n]) << n << " holds a changed state and must be saved";

    std::filesystem::remove(root.host(dir + "/Tube.CFG"));
    std::string changed = AppFile("AGA3.CFG");
    changed.back() = static_cast<char>(changed.back() ^ 0x5A);
    root.write(dir + "/AGA3.CFG", changed);
    const std::string aga3Cfg = changed;
    run->ConfigChanged() = 1;
    run->SaveFiles();
    EXPECT_EQ(AppFile("Tube.CFG"), tubeCfg);
    EXPECT_NE(AppFile("AGA3.CFG"), aga3Cfg);
    Restart();
    EXPECT_FLOAT_EQ(Reg<float>(7, 9), 2.067f);
}

TEST_F(Aga3Test, UnitBitsScaleRatesAndVolumesAndNameTheirUnits)
{
    Start();
    const struct {
        uint8_t bits;
        const char* rate;
        const char* volume;
        const char* small;
        float rateFactor;
    } cases[] = {
        {0, "SCF/Hour", "MCF", "SCF", 1.0f},
        {1, "MCF/Day", "MCF", "SCF", 0.024f},
        {2, "MCF/Hour", "MMCF", "MCF", 0.001f},
        {3, "MMCF/Day", "MMCF", "MCF", 0.024f * 0.001f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(SetReg<uint8_t>(6, 2, c.bits), 1);
        EXPECT_EQ(Reg<uint8_t>(6, 2), (c.bits >> 1) & 1);
        EXPECT_EQ(Reg<uint8_t>(6, 3), c.bits & 1);
        EXPECT_EQ(Text(8, 0), c.rate);
        EXPECT_EQ(Text(8, 1), c.volume);
        EXPECT_EQ(Text(8, 2), c.small);
        EXPECT_EQ(Text(8, 7), "");
        // 3.7 as a rate: written and read in the unit of the bits.
        ASSERT_EQ(SetReg<float>(7, 24, 120.0f), 4);
        EXPECT_NEAR(Reg<float>(7, 24), 120.0f, 1e-3f);
        EXPECT_NEAR(Reg<float>(3, 7), 120.0f / c.rateFactor, 120.0f / c.rateFactor * 1e-5f);
    }
    // 6.3 writes bit 0 alone.
    ASSERT_EQ(SetReg<uint8_t>(6, 3, 0), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 42) & 3, 2);
}

TEST_F(Aga3Test, NegativeDpLimitsAreIgnoredWithoutEvents)
{
    Start();
    Events();
    ASSERT_EQ(SetReg<float>(7, 1, -5.0f), 4);
    EXPECT_FLOAT_EQ(Reg<float>(7, 1), 2047.0f);
    ASSERT_EQ(SetReg<float>(7, 3, -1.0f), 4);
    EXPECT_TRUE(Events().empty());
    ASSERT_EQ(SetReg<float>(7, 3, 2.0f), 4);
    EXPECT_EQ(Codes(Events()), std::vector<uint16_t>{76});
    // Indexes past the class maps.
    uint8_t buf[65];
    EXPECT_EQ(AppRegisterGet(kSlot, 7, 90, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 6, 9, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 7, 53, buf, sizeof buf), 0);  // no handler
}

// ---- Sampling and the period ------------------------------------------------------------

TEST_F(Aga3Test, TheDpSourceLimitsAndCutoffSetTheStatusAndTheExtension)
{
    StartRun(50.0f);
    Pass(3);
    Caga3App* run = Run();
    EXPECT_FLOAT_EQ(Reg<float>(7, 0), 50.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 65), 50.0f);
    EXPECT_EQ(Reg<uint16_t>(1, 19), 0x4000);
    // The extension of the second: sqrt(dP P / (T + 459.67)).
    EXPECT_NEAR(run->Memory().extension, std::sqrt(50.0 * 500.0 / 519.67), 1e-4);

    ASSERT_EQ(SetReg<float>(7, 1, 40.0f), 4);  // high limit below the DP
    Pass();
    EXPECT_EQ(Reg<uint16_t>(1, 19) & 0x02, 0x02);
    ASSERT_EQ(SetReg<float>(7, 3, 60.0f), 4);  // cut-off above it
    Pass();
    EXPECT_EQ(Reg<uint16_t>(1, 19) & 0x08, 0x08);
    EXPECT_FLOAT_EQ(Reg<float>(7, 65), 0.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 4), 0.0f);
    EXPECT_EQ(Reg<uint16_t>(1, 23) & 0x08, 0x08);
    // A negative DP is no flow and below the low-range level.
    ASSERT_EQ(SetReg<float>(7, 3, 0.0f), 4);
    SetDp(-5.0f);
    Pass();
    EXPECT_EQ(Reg<uint16_t>(1, 19) & 0x18, 0x18);
}

TEST_F(Aga3Test, SquareRootAveragingAveragesTheRootsOfTheDp)
{
    for (const bool roots : {false, true}) {
        SCOPED_TRACE(roots);
        StartRun(4.0f);
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 2), 2);
        ASSERT_EQ(SetReg<uint8_t>(0, 13, roots ? 1 : 0), 1);
        // Align to a 2-s period boundary, then one period of 4 and 16.
        Pass(4);
        if (now % 2 != 0)
            Pass();
        SetDp(4.0f);
        Pass();
        SetDp(16.0f);
        Pass();
        EXPECT_FLOAT_EQ(Reg<float>(7, 27), roots ? 9.0f : 10.0f);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

TEST_F(Aga3Test, APeriodWithoutFlowHasNoVolumeAndAveragesOverEverySecond)
{
    StartRun(0.0f, 300.0f);
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 5), 2);
    Pass(12);
    Caga3App* run = Run();
    EXPECT_FLOAT_EQ(Reg<float>(7, 26), 300.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 27), 0.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 33), 0.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 15), 0.0f);
    const double volume = run->State().logPeriod.c.volume;  // a packed field: copy, don't bind
    EXPECT_EQ(volume, 0.0);
    // A minute of no flow: the hourly rate of the minute is 0.
    PassTo(now + 70);
    EXPECT_FLOAT_EQ(Reg<float>(7, 16), 0.0f);
}

TEST_F(Aga3Test, TheFlowRateOfAPeriodMatchesTheReferenceEquations)
{
    const struct {
        float dp, psia, degF;
    } cases[] = {{50.0f, 500.0f, 60.0f}, {10.0f, 100.0f, 40.0f}, {150.0f, 900.0f, 95.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dp);
        StartRun(c.dp, c.psia, c.degF);
        Pass(3);
        Caga3App* run = Run();
        const Aga3CalcBlock& b = run->CalcBlock();
        EXPECT_FLOAT_EQ(b.dP, c.dp);
        EXPECT_FLOAT_EQ(b.P, c.psia);
        EXPECT_FLOAT_EQ(b.Tf, c.degF);
        EXPECT_GT(b.Zb, 0.99f);
        EXPECT_LT(b.Zf, b.Zb);
        EXPECT_LT(Rel(b.Qb, RefQb(c.psia, c.dp, c.degF, b.Zb, b.Zf)), 1e-4);
        EXPECT_FLOAT_EQ(Reg<float>(7, 33), b.Qb);
        EXPECT_FLOAT_EQ(Reg<float>(7, 15), b.Qb);
        // The per-second rate from the period's flow coefficient.
        EXPECT_LT(Rel(Reg<float>(7, 4), b.Qb), 1e-5);
        // Per day (the default), in MCF.
        EXPECT_LT(Rel(Reg<float>(7, 19), b.Qb * 0.024), 1e-5);
        EXPECT_EQ(b.status, 0u);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

TEST_F(Aga3Test, TheLogPeriodExtensionTakesEachPeriodsEnergyWhole)
{
    // A 60-s calc period that flows for half of its seconds, or misses some.
    const struct {
        const char* what;
        float dpAfter;
        uint32_t missed;
    } cases[] = {{"all flowing", 50.0f, 0}, {"half flowing", 0.0f, 0}, {"three missed", 50.0f, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetClock(At(3, 10, 24, 10, 0, 30));
        StartRun(50.0f);
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
        PassTo(At(3, 10, 24, 10, 1, 0));
        Caga3App* run = Run();
        const double energyBefore = run->State().logPeriod.c.energy;
        const double extBefore = run->State().logPeriodExt.word[1];
        Pass(30);
        now += c.missed;
        mono += c.missed * 1000u;
        SetDp(c.dpAfter);
        PassTo(At(3, 10, 24, 10, 2, 0));
        const double energy = run->State().logPeriod.c.energy - energyBefore;
        const double ext = run->State().logPeriodExt.word[1] - extBefore;
        EXPECT_GT(energy, 0.0);
        EXPECT_NEAR(ext, energy, energy * 1e-9);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

// ---- A day ------------------------------------------------------------------------------

TEST_F(Aga3Test, ADayOfRecordsSumsToTheDailyVolume)
{
    // 1.000 in orifice in 2.067 in pipe, defaults, 50 inH2O, 500 psia, 60 degF.
    const uint32_t day = At(3, 10, 24, 0, 0, 0);
    SetClock(day - 60);
    StartRun(50.0f, 500.0f, 60.0f);
    PassTo(day, true);
    Caga3App* run = Run();
    const uint16_t firstHour = run->State().logPeriodSequence;
    const uint16_t theDay = run->State().dailySequence;
    PassTo(day + 86400, true);
    Pass(1, true);
    const float qb = run->CalcBlock().Qb;
    EXPECT_LT(Rel(qb, RefQb(500.0, 50.0, 60.0, run->CalcBlock().Zb, run->CalcBlock().Zf)), 1e-4);

    double sum = 0.0;
    for (uint16_t h = 0; h < 24; ++h) {
        SCOPED_TRACE(h);
        const std::vector<uint8_t> lpr = Record(85, static_cast<uint16_t>(firstHour + h));
        ASSERT_EQ(lpr.size(), 38u);
        EXPECT_TRUE(CheckByteRight(lpr, 37));
        EXPECT_EQ(Field<uint32_t>(lpr.data(), 0), day + h * 3600u);
        EXPECT_EQ(Field<uint16_t>(lpr.data(), 30), 3600);  // flowing seconds
        EXPECT_EQ(Field<uint16_t>(lpr.data(), 32), 3600);  // samples
        EXPECT_FLOAT_EQ(Field<float>(lpr.data(), 6), 50.0f);     // average DP
        EXPECT_FLOAT_EQ(Field<float>(lpr.data(), 10), 500.0f);   // average P
        EXPECT_FLOAT_EQ(Field<float>(lpr.data(), 14), 60.0f);    // average T
        // The extension sums are single precision, as the blocks keep them.
        EXPECT_LT(Rel(Field<float>(lpr.data(), 18), std::sqrt(50.0 * 500.0 / 519.67)), 1e-4);
        const float v = Field<float>(lpr.data(), 22);
        EXPECT_LT(Rel(v, qb * 0.001), 2e-6);
        sum += v;
    }
    const std::vector<uint8_t> daily = Record(84, theDay);
    ASSERT_EQ(daily.size(), 101u);
    EXPECT_TRUE(CheckByteRight(daily, 100));
    EXPECT_EQ(Field<uint32_t>(daily.data(), 0), day);
    EXPECT_EQ(Field<uint16_t>(daily.data(), 8), firstHour);
    EXPECT_EQ(Field<uint16_t>(daily.data(), 10), static_cast<uint16_t>(firstHour + 23));
    EXPECT_EQ(Field<uint32_t>(daily.data(), 25), 86400u);
    EXPECT_EQ(Field<uint32_t>(daily.data(), 33), 86400u);
    const float dayVolume = Field<float>(daily.data(), 17);
    EXPECT_LT(Rel(dayVolume, sum), 2e-6);
    EXPECT_LT(Rel(dayVolume, qb * 24.0 * 0.001), 2e-6);
    EXPECT_FLOAT_EQ(Field<float>(daily.data(), 60), 50.0f);   // day DP average, minimum, maximum
    EXPECT_FLOAT_EQ(Field<float>(daily.data(), 64), 50.0f);
    EXPECT_FLOAT_EQ(Field<float>(daily.data(), 68), 50.0f);
    EXPECT_FLOAT_EQ(Field<float>(daily.data(), 72), 0.0f);
    EXPECT_FLOAT_EQ(Field<float>(daily.data(), 40), 500.0f);
    // Energy at the default heating value of 1000 BTU/SCF.
    EXPECT_LT(Rel(Field<float>(daily.data(), 21), dayVolume), 2e-6);
    // The day's totals: yesterday's volume (42.40, scaled to MCF).
    EXPECT_LT(Rel(Reg<double>(42, 40), dayVolume), 2e-6);
    // Every period of the log in its file slot, its check byte right.
    const std::string lprFile = AppFile("AGA3.LPR");
    ASSERT_EQ(lprFile.size(), 970u * 38u);
    for (uint16_t s = 0; s < run->State().logPeriodSequence; ++s) {
        const std::vector<uint8_t> rec(lprFile.begin() + s * 38, lprFile.begin() + (s + 1) * 38);
        EXPECT_TRUE(CheckByteRight(rec, 37)) << s;
        EXPECT_EQ(Field<uint16_t>(rec.data(), 4), s);
    }
}

// After an inhibit the open period starts again at the resume: its record's
// start, samples and flowing seconds span the seconds whose volume it holds.
TEST_F(Aga3Test, APeriodThatResumesAfterAnInhibitStartsItsRecordAtTheResume)
{
    const uint32_t t0 = At(3, 10, 24, 10, 0, 0);
    SetClock(t0 - 10);
    StartRun(50.0f, 500.0f, 60.0f);
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 300), 4);   // log period 5 minutes
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 1), 2);     // calc period 1 s
    // The flow-inhibit input: holding register 9.0.5, bit 0, option bit 0.
    ASSERT_EQ(SetReg<Register>(4, 4, Register{kHoldSlot, 0, 5}), 4);
    ASSERT_EQ(SetReg<uint8_t>(0, 49, 1), 1);
    const auto inhibit = [](float v) { ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 5, v), 4); };
    inhibit(0.0f);
    PassTo(t0 + 130, true);
    inhibit(1.0f);
    PassTo(t0 + 260, true);   // the file thread copies the input before the cycle sees it
    inhibit(0.0f);
    Pass(2, true);
    Caga3App* run = Run();
    ASSERT_EQ(+run->State().inhibitState, 0);
    const uint32_t resume = run->State().openLogPeriodStart;
    EXPECT_GE(resume, t0 + 260);
    EXPECT_LE(resume, t0 + 262);
    const uint16_t seq = run->State().logPeriodSequence;
    // The placeholder of the period opened again carries its new start.
    std::vector<uint8_t> open = Record(85, seq);
    ASSERT_EQ(open.size(), 38u);
    EXPECT_EQ(Field<uint32_t>(open.data(), 0), resume);
    EXPECT_TRUE(CheckByteRight(open, 37));

    PassTo(t0 + 301, true);
    const std::vector<uint8_t> lpr = Record(85, seq);
    ASSERT_EQ(lpr.size(), 38u);
    EXPECT_TRUE(CheckByteRight(lpr, 37));
    const uint32_t span = t0 + 300 - resume;
    EXPECT_EQ(Field<uint32_t>(lpr.data(), 0), resume);
    EXPECT_EQ(Field<uint16_t>(lpr.data(), 32), span) << "samples";
    EXPECT_EQ(Field<uint16_t>(lpr.data(), 30), span) << "flowing seconds";
    EXPECT_LT(Rel(Field<float>(lpr.data(), 22), run->CalcBlock().Qb * span / 3600.0 * 0.001), 1e-5) << "volume";
    // The next period is a whole one again.
    const uint16_t next = run->State().logPeriodSequence;
    PassTo(t0 + 601, true);
    const std::vector<uint8_t> whole = Record(85, next);
    ASSERT_EQ(whole.size(), 38u);
    EXPECT_EQ(Field<uint32_t>(whole.data(), 0), t0 + 300);
    EXPECT_EQ(Field<uint16_t>(whole.data(), 32), 300);
}

// The day the cold start opens starts with the first log period, not in 1970.
TEST_F(Aga3Test, TheColdStartDayRecordStartsWithTheFirstLogPeriod)
{
    SetClock(At(3, 10, 24, 10, 0, 0));
    StartRun(50.0f, 500.0f, 60.0f);
    Pass(3, true);
    const std::vector<uint8_t> day0 = Record(84, 0);
    const std::vector<uint8_t> period0 = Record(85, 0);
    ASSERT_EQ(day0.size(), 101u);
    ASSERT_EQ(period0.size(), 38u);
    EXPECT_EQ(Field<uint32_t>(day0.data(), 0), TubeColdStartTime());
    EXPECT_EQ(Field<uint32_t>(day0.data(), 0), Field<uint32_t>(period0.data(), 0));
    EXPECT_TRUE(CheckByteRight(day0, 100));
}

// ---- Method changes --------------------------------------------------------------------------

TEST_F(Aga3Test, MethodChangesConvertTheExpansionCoefficients)
{
    Start();
    Caga3App* run = Run();
    const struct {
        uint8_t from, to;
        uint8_t edition;
        float before, after;
    } cases[] = {
        {2, 9, 0, 7.95f, 7.95f}, {2, 9, 1, 7.95f, 7.72f}, {9, 2, 1, 8.89f, 9.25f},
        {9, 2, 1, 7.0f, 7.0f},   {9, 2, 1, 7.72f, 7.95f}, {1, 2, 1, 5.0f, 9.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.from) << "->" << int(c.to) << " " << c.before);
        run->Config().calc.calcMethod = c.from;
        run->Config().edition2013 = c.edition;
        run->Config().calc.value524 = c.before;
        Events();
        {
            tubereg::OwnLock lock(run);
            EXPECT_EQ(run->ChangeCalcMethod(c.from, c.to), 1);
        }
        EXPECT_FLOAT_EQ(Reg<float>(3, 14), c.after);
        const std::vector<uint16_t> codes = Codes(Events());
        EXPECT_EQ(Count(codes, 136), c.before != c.after ? 1 : 0);
    }
    // Through the register: 9 needs the 2013 option, and logs event 111.
    run->Config().calc.calcMethod = 2;
    run->Config().edition2013 = 1;
    Events();
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 9), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 9), 9);
    EXPECT_EQ(Count(Codes(Events()), 111), 1);
    uint8_t info[8] = {};
    ASSERT_EQ(AppRegisterGet(kSlot, 99, 82, info, sizeof info), 8);
    EXPECT_EQ(info[2], 2);
    // Down to the 1985 method: NX-19 and the tap byte of 6.0 follow.
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 2), 1);
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 1), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 9), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 12), 1);
    EXPECT_EQ(Reg<uint8_t>(6, 0) & 0x20, Reg<uint8_t>(0, 7) & 0x20);
    ASSERT_EQ(AppRegisterGet(kSlot, 99, 82, info, sizeof info), 8);
    EXPECT_EQ(info[2], 1);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 82), 436);
    // A method this class does not calculate is refused.
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 4), 0);
}

TEST_F(Aga3Test, The1985MethodTotalisesCloseToThe1992Equations)
{
    StartRun(50.0f, 500.0f, 60.0f);
    Pass(3);
    const float qb1992 = Run()->CalcBlock().Qb;
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 1), 1);
    // The 1985 factors at their defaults with Fb computed from the bores.
    ASSERT_EQ(SetReg<uint8_t>(6, 4, 1), 1);
    ASSERT_EQ(SetReg<float>(7, 8, 1.0f), 4);
    ASSERT_EQ(SetReg<uint8_t>(0, 12, 11), 1);
    Pass(5);
    Caga3App* run = Run();
    const Aga3CalcBlock& b = run->CalcBlock();
    // Per second: the volume of the period times 3600.
    EXPECT_GT(b.periodVolume, 0.0);
    const double rate = b.periodVolume * 3600.0;
    EXPECT_LT(Rel(rate, qb1992), 0.01);
    EXPECT_FLOAT_EQ(Reg<float>(7, 15), static_cast<float>(rate));
    // The 'Q' record's base rate of the 1985 method.
    const std::vector<uint8_t> q = Record(81, 0);
    ASSERT_EQ(q.size(), 257u);
    EXPECT_LT(Rel(Field<float>(q.data(), 51), rate), 1e-5);
    EXPECT_FLOAT_EQ(Field<float>(q.data(), 178), Reg<float>(3, 11));
}

TEST_F(Aga3Test, AnEnteredFbIsTakenUnlessItFollowsTheBores)
{
    StartRun(50.0f, 500.0f, 60.0f);
    ASSERT_EQ(SetReg<uint8_t>(0, 9, 1), 1);
    Events();
    // Entered: stored, logged and used (item 44 = Fb x Fpb x Ftb x 7.12, all others 1 here).
    EXPECT_EQ(SetReg<float>(3, 11, 195.5f), 4);
    EXPECT_FLOAT_EQ(Reg<float>(3, 11), 195.5f);
    EXPECT_EQ(Count(Codes(Events()), 60), 1);
    Pass(3);
    EXPECT_FLOAT_EQ(Run()->CalcBlock().flowFactor, 195.5f);

    // Following the bores (6.4): a written Fb is ignored without an event.
    ASSERT_EQ(SetReg<uint8_t>(6, 4, 1), 1);
    ASSERT_EQ(SetReg<float>(7, 8, 1.0f), 4);
    const float fromBores = Reg<float>(3, 11);
    EXPECT_NEAR(fromBores, aga3::CalcFb1985(false, 2.067f, 1.0f), 1e-3f);
    Events();
    EXPECT_EQ(SetReg<float>(3, 11, 150.0f), 4);
    EXPECT_FLOAT_EQ(Reg<float>(3, 11), fromBores);
    EXPECT_EQ(Count(Codes(Events()), 60), 0);

    // The 1985 setup download brings its Fb.
    ASSERT_EQ(SetReg<uint8_t>(6, 4, 0), 1);
    std::vector<uint8_t> d = DownloadOf(Record(82, 0).data());
    ASSERT_EQ(d[3], 1);  // the method byte
    const Aga3DownloadMethod1985 m{180.25f, 1, 0, 1, 1, 1, 1, 0};
    std::memcpy(d.data() + sizeof(Aga3SetupDownload), &m, sizeof m);
    d.resize(kAga3DownloadEnds1985.method);
    EXPECT_EQ(AppRegisterSet(kSlot, 82, 0, d.data(), static_cast<uint32_t>(d.size()), RegOrigin::Host),
              kAga3DownloadEnds1985.method);
    EXPECT_FLOAT_EQ(Reg<float>(3, 11), 180.25f);
    EXPECT_EQ(Count(Codes(Events()), 60), 1);
}

TEST_F(Aga3Test, TheApprovalAnalysisSettingsReachTheCalcBlock)
{
    StartRun();
    ASSERT_EQ(SetReg<float>(3, 124, 12.5f), 4);
    ASSERT_EQ(SetReg<float>(3, 36, 0.2f), 4);  // nC9
    ASSERT_EQ(SetReg<float>(3, 37, 0.1f), 4);  // nC10
    Pass(3);
    EXPECT_FLOAT_EQ(Reg<float>(10, 25), 12.5f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 127), 0.2f + 0.1f);
    EXPECT_FLOAT_EQ(Reg<float>(10, 27), Reg<float>(3, 127));
}

// ---- Setup download --------------------------------------------------------------------------

TEST_F(Aga3Test, ASetupDownloadGivesBackTheSetupAndWritesThroughTheRegisters)
{
    StartRun();
    const std::vector<uint8_t> before = Record(82, 0);
    ASSERT_EQ(before.size(), 448u);
    EXPECT_EQ(before[0], 'R');
    EXPECT_EQ(before[1], 2);
    // The download of what the run reports changes nothing.
    std::vector<uint8_t> d = DownloadOf(before.data());
    ASSERT_EQ(d.size(), 257u);
    Events();
    EXPECT_EQ(AppRegisterSet(kSlot, 82, 0, d.data(), 257, RegOrigin::Host), 257);
    EXPECT_EQ(Record(82, 0), before);
    EXPECT_TRUE(Events().empty());

    // A changed bore, cut-off and log period; a download one byte short is refused.
    Aga3SetupDownload h;
    std::memcpy(&h, d.data(), sizeof h);
    h.orifice = 1.25f;
    h.dpCutoff = 0.5f;
    h.logPeriod = 1800;
    h.rateHigh = 2400.0f;
    std::memcpy(d.data(), &h, sizeof h);
    EXPECT_EQ(AppRegisterSet(kSlot, 82, 0, d.data(), 256, RegOrigin::Host), 0);
    EXPECT_FLOAT_EQ(Reg<float>(7, 8), 1.0f);
    EXPECT_EQ(AppRegisterSet(kSlot, 82, 0, d.data(), 257, RegOrigin::Host), 257);
    EXPECT_FLOAT_EQ(Reg<float>(7, 8), 1.25f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 3), 0.5f);
    EXPECT_EQ(Reg<uint32_t>(2, 0), 1800u);
    EXPECT_NEAR(Reg<float>(3, 7), 2400.0f * 41.666668f, 1.0f);
    const std::vector<uint16_t> codes = Codes(Events());
    EXPECT_EQ(Count(codes, 61), 1);
    EXPECT_EQ(Count(codes, 76), 1);
    EXPECT_EQ(Count(codes, 118), 1);
    const std::vector<uint8_t> after = Record(82, 0);
    Aga3SetupRecord r;
    std::memcpy(&r, after.data(), sizeof r);
    EXPECT_FLOAT_EQ(r.orifice, 1.25f);
    EXPECT_EQ(r.logPeriod, 1800u);
    EXPECT_NEAR(r.rateHigh, 2400.0f, 0.01f);
    // A host cannot hand the protocol's download structure.
    QxDownloadRequest forged;
    forged.length = 257;
    forged.bytes = d.data();
    EXPECT_EQ(AppRegisterSet(kSlot, 90, 0, &forged, sizeof forged, RegOrigin::Host), 0);
}

TEST_F(Aga3Test, ASetupDownloadKeepsThePeriodLogsThatARewriteOfTheZMethodEmpties)
{
    StartRun();
    ASSERT_EQ(SetReg<uint8_t>(0, 12, 1), 1);  // NX-19: a Z method whose rewrite is a command
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
    Pass(200);
    Caga3App* run = Run();
    const uint16_t periods = run->State().logPeriodSequence;
    ASSERT_GT(periods, 1);
    // The run's own setup given back, Z method 1 included: the logs stay.
    std::vector<uint8_t> d = DownloadOf(Record(82, 0).data());
    ASSERT_EQ(d[6], 1);
    EXPECT_EQ(AppRegisterSet(kSlot, 82, 0, d.data(), 257, RegOrigin::Host), 257);
    EXPECT_EQ(run->State().logPeriodSequence, periods);
    // The host's own rewrite of 0.12 still starts them anew.
    EXPECT_EQ(SetReg<uint8_t>(0, 12, 1), 1);
    EXPECT_EQ(run->State().logPeriodSequence, 0);
}

// ---- Shared DP events ----------------------------------------------------------------------

TEST_F(Aga3Test, AWrittenDpIsLoggedInEveryRunOnTheSameTransmitter)
{
    Start(2);
    const uint16_t count = 10;
    ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
    const Register ref{kHoldSlot, 0, 3};
    ASSERT_EQ(SetReg<Register>(4, 1, ref, kSlot), 4);
    ASSERT_EQ(SetReg<Register>(4, 1, ref, kSlot + 1), 4);
    // 4.1 reads back and its change was logged.
    EXPECT_EQ(Reg<Register>(4, 1, kSlot), ref);
    EXPECT_EQ(Count(Codes(Events(kSlot)), 342), 1);
    Events(kSlot + 1);
    ASSERT_EQ(SetReg<float>(7, 0, 12.5f), 4);
    for (uint8_t s : {kSlot, static_cast<uint8_t>(kSlot + 1)}) {
        const std::vector<EventRecord> ev = Events(s);
        ASSERT_EQ(ev.size(), 1u) << int(s);
        EXPECT_EQ(ev[0].code, 87);
        EXPECT_FLOAT_EQ(Field<float>(ev[0].newValue, 0), 12.5f);
    }
}

TEST_F(Aga3Test, ACalibrationOfTheDpInputLogsItsOwnEvents)
{
    StartRun();
    const Register dp{kHoldSlot, 0, 0};
    Events();
    // Bit 7 cleared, every point, the offset and bit 8; the points as recorded.
    MpCalRecord before, after;
    after.state = 0x13F;
    after.zeroShift = 0.5f;
    for (int i = 0; i < 5; ++i)
        after.refPoints[i] = before.refPoints[i] + 2.0f;
    TubeCalRef ref{&before, &after, dp};
    EXPECT_EQ(AppRegisterSet(kSlot, 40, 0, &ref, sizeof ref), 12);
    auto ev = Events();
    ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{673, 73, 155, 74, 156, 75, 708, 728}));
    EXPECT_EQ(Field<uint32_t>(ev[0].oldValue, 0), 1u);
    EXPECT_EQ(Field<uint32_t>(ev[0].newValue, 0), 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(Field<float>(ev[1 + i].oldValue, 0), before.refPoints[i]) << i;
        EXPECT_FLOAT_EQ(Field<float>(ev[1 + i].newValue, 0), after.refPoints[i]) << i;
    }
    EXPECT_FLOAT_EQ(Field<float>(ev[6].newValue, 0), 0.5f);
    // The first point alone: the start of a calibration.
    MpCalRecord first;
    first.state = 0x81;
    ref = {&before, &first, dp};
    EXPECT_EQ(AppRegisterSet(kSlot, 40, 0, &ref, sizeof ref), 12);
    ev = Events();
    ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{73, 50}));
    EXPECT_FLOAT_EQ(Field<float>(ev[1].newValue, 0), -1.0f);
}

// ---- Statistics ------------------------------------------------------------------------------

TEST_F(Aga3Test, EveryCalcPeriodReachesTheStatistics)
{
    const struct {
        float dp;
        bool flowing;
    } cases[] = {{50.0f, true}, {0.0f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dp);
        StartRun(c.dp);
        ASSERT_EQ(SetReg<float>(3, 21, 2.5f), 4);     // N2: variable 3
        ASSERT_EQ(SetReg<float>(3, 124, 12.5f), 4);   // first approval setting: variable 11
        Pass(3);
        Caga3App* run = Run();
        ASSERT_NE(run->Statistics(), nullptr);
        const TubeStatisticsBlock b = run->Statistics()->Block();
        EXPECT_EQ(b.logPeriodFlow, c.flowing ? 1u : 0u);
        EXPECT_EQ(b.dayFlow, c.flowing ? 1u : 0u);
        // Flowing periods weigh by their volume, the others by time.
        const WeightedAverage& n2 = c.flowing ? b.logPeriodFlowWeighted[3] : b.logPeriodTimeWeighted[3];
        EXPECT_GT(n2.GetWeight(), 0.0);
        if (c.flowing) {
            const double volume = run->State().logPeriod.c.volume;  // packed: copy
            EXPECT_NEAR(n2.GetWeight(), volume, 1e-9 * volume);
        }
        uint8_t select[kTubeStatVariables];
        std::memset(select, 1, sizeof select);
        float out[kTubeStatVariables] = {};
        run->Statistics()->GetLogPeriodAverages(out, kTubeStatVariables, select, 0);
        EXPECT_FLOAT_EQ(out[3], 2.5f);
        EXPECT_FLOAT_EQ(out[11], 12.5f);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

}  // namespace
}  // namespace qx::aga3test
