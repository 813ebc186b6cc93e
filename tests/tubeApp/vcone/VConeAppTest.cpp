// The cone meter run in slot 4 of a temporary root (the orifice run's
// fixture, with the cone run behind the meter-run type it starts), its DP
// from Holding Registers 9.0.0: files, cold defaults, the day's volume, the
// minute, its registers and events, the current-values record, the older
// file layouts, the log-period and daily DP fields, the running volume and
// the DP calibration events.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "../../flowcalc/GasReference.h"
#include "../aga3app/Aga3AppFixture.h"
#include "tubeApp/vcone/VConeApp.h"

namespace qx::aga3test {
namespace {

class VConeAppTest : public Aga3Test {
protected:
    // The cone runs take the meter-run slots before the start-up completes.
    void BeforeStartupComplete() override
    {
        Aga3Test::BeforeStartupComplete();
        for (int i = 0; i < runs; ++i)
            ASSERT_TRUE(StartAppInSlot(static_cast<uint8_t>(kSlot + i), kVConeAppType, "", "", true, 1));
    }
    void StartCones(int n)
    {
        runs = n;
        Start(n);
    }
    // Passes to t with the record queues written every few minutes (their
    // records are kept until then).
    void RunDayTo(uint32_t t)
    {
        while (now < t) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            if (now % 300 == 0 || now == t)
                DrainRecordQueues(*Cone());
        }
    }
    int runs = 1;
    CVConeApp* Cone(uint8_t slot = kSlot) const { return dynamic_cast<CVConeApp*>(GetApp(slot)); }
    std::string Dir() const { return std::string("/qxData") + ToSlash(Cone()->GetAppDir()) + "/"; }

    // d 3.0 in, D 4.0 in, fixed Cf 0.8, compressibility, water and
    // multiplier off, G 0.6, k 1.3, base 14.73 psia and 60 degF, 68 degF.
    void ReferenceSetup()
    {
        ASSERT_EQ(SetReg<float>(7, 8, 3.0f), 4);
        ASSERT_EQ(SetReg<float>(7, 9, 4.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 0, 0x20), 1);
        ASSERT_EQ(SetReg<uint8_t>(6, 8, 0x00), 1);
        ASSERT_EQ(SetReg<float>(3, 13, 0.99959f), 4);
        ASSERT_EQ(SetReg<float>(3, 20, 0.6f), 4);
        ASSERT_EQ(SetReg<float>(7, 10, 14.73f), 4);
        ASSERT_EQ(SetReg<float>(7, 11, 60.0f), 4);
        ASSERT_EQ(SetReg<float>(7, 13, 1.3f), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 2, 0), 1);  // per hour, SCF
    }
};

TEST_F(VConeAppTest, ColdStartWritesTheClassFilesAndTheDefaults)
{
    Start();
    CVConeApp* run = Cone();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->GetType(), kVConeAppType);
    EXPECT_STREQ(run->GetAppDir(), "\\VCone-1");
    run->SaveFiles();
    for (const auto& [ext, length] : {std::pair<const char*, uint32_t>{"CFG", 156}, {"DAT", 128}, {"VOL", 888}}) {
        SCOPED_TRACE(ext);
        const std::string f = AppFile((std::string("VCone.") + ext).c_str());
        ASSERT_EQ(f.size(), 7u + length);
        EXPECT_EQ(static_cast<uint8_t>(f[0]), kVConeAppType);
        EXPECT_EQ(Field<uint16_t>(f.data(), 1), kVConeFileVersion);
        EXPECT_EQ(Field<uint32_t>(f.data(), 3), length);
    }
    EXPECT_EQ(Reg<uint8_t>(0, 9), 2);
    EXPECT_EQ(Reg<uint8_t>(6, 5), 1);
    EXPECT_FLOAT_EQ(Reg<float>(7, 26), 1.0f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 27), 0.8f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 12), 0.8f);
    EXPECT_EQ(Reg<uint8_t>(6, 0) & 0x08, 0x08);  // table mode
    EXPECT_FLOAT_EQ(Reg<float>(7, 9), 2.067f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 1), 2047.0f);
    char part[65] = {};
    EXPECT_EQ(run->GetPartNumber(part), 11);
    // the method is not the host's to change on this meter run
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 1), 0);
    // kept across a restart
    ASSERT_EQ(SetReg<float>(7, 30, 123.0f), 4);
    run->SaveFiles();
    Restart();
    EXPECT_FLOAT_EQ(Reg<float>(7, 30), 123.0f);
}

TEST_F(VConeAppTest, ADayFedFromHoldingRegistersBooks24TimesQb)
{
    const uint32_t day = At(3, 10, 24, 0, 0, 0);
    SetClock(day - 60);
    StartRun(50.0f, 500.0f, 68.0f);
    ReferenceSetup();
    RunDayTo(day);
    CVConeApp* run = Cone();
    const uint16_t firstHour = run->State().logPeriodSequence;
    const uint16_t theDay = run->State().dailySequence;
    RunDayTo(day + 86401);
    const float qb = Reg<float>(7, 67);
    EXPECT_LT(Rel(qb, 425721.68), 1e-5);
    EXPECT_LT(Rel(Reg<float>(7, 75), 19547.975), 1e-5);
    EXPECT_FLOAT_EQ(Reg<float>(7, 76), 0.8f);
    double sum = 0.0;
    for (uint16_t h = 0; h < 24; ++h) {
        const std::vector<uint8_t> lpr = Record(85, static_cast<uint16_t>(firstHour + h));
        ASSERT_EQ(lpr.size(), 38u) << h;
        sum += Field<float>(lpr.data(), 22);
    }
    const std::vector<uint8_t> daily = Record(84, theDay);
    ASSERT_EQ(daily.size(), 101u);
    const float dayVolume = Field<float>(daily.data(), 17);
    // 10,217.32 MCF
    EXPECT_LT(Rel(dayVolume, 10217.3202), 1e-5);
    EXPECT_LT(Rel(dayVolume, sum), 2e-6);
    EXPECT_LT(Rel(dayVolume, qb * 24.0 * 0.001), 2e-6);
}

// A Z method on the full analysis bills on the gas it calculates: G (7.69),
// the base density, the mass rate and Qb against the cone equation written
// here on the double-precision equations of state, 3.20 at its cold default
// or not; 78.19 is GERG-2008's speed of sound.
TEST_F(VConeAppTest, TheFullAnalysisMethodsBillOnTheirOwnGas)
{
    StartRun(50.0f, 500.0f, 68.0f);
    ReferenceSetup();
    ASSERT_EQ(SetReg<float>(3, 20, 0.6f), 4);
    ASSERT_EQ(SetReg<uint8_t>(6, 8, 0x10), 1);   // compressibility
    ASSERT_EQ(SetReg<uint8_t>(77, 20, 1), 1);    // the speed of sound of 78.19
    const GasAnalysis gas = {{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f,
                              0.215f, 0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};
    for (uint16_t i = 0; i < 21; ++i)
        ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), gas.item[i]), 4);
    struct Case {
        uint8_t zMethod;
        float entered;
    };
    for (const Case& c : {Case{12, 0.6f}, Case{17, 0.6f}, Case{17, 0.75f}}) {
        SCOPED_TRACE(testing::Message() << "Z method " << int{c.zMethod} << ", 3.20 " << c.entered);
        ASSERT_EQ(SetReg<float>(3, 20, c.entered), 4);
        if (Reg<uint8_t>(0, 12) != c.zMethod) {
            ASSERT_EQ(SetReg<uint8_t>(0, 12, c.zMethod), 1);
        }
        Pass(3 * Reg<uint16_t>(1, 6) + 2);
        const qx::gasref::RefGasState ref = qx::gasref::Reference(c.zMethod, gas, 60.0, 14.73, 68.0, 500.0);
        // the cone at 68 degF: beta^2 = 1 - d^2 / D^2, lbm/h from inches, inH2O and lbm/ft3
        const double b2 = 1.0 - 9.0 / 16.0, b4 = b2 * b2;
        const double E = 1.0 / std::sqrt(1.0 - b4);
        const double Y = 1.0 - (0.649 + 0.696 * b4) * 50.0 * 0.036092 / (1.3 * 500.0);
        const double rhoF = qx::gasref::FlowingDensity(500.0, 68.0, ref.molarMass, ref.Zf);
        const double qm = b2 * 253.9036 * E * 16.0 * Y * std::sqrt(2.0 * rhoF * 50.0) * 0.8;
        EXPECT_LT(Rel(Reg<float>(7, 69), qx::gasref::RelDensityOf(ref.rhoB, 0.99959)), 5e-6) << "G";
        EXPECT_LT(Rel(Reg<float>(7, 74), ref.rhoB), 5e-6) << "base density";
        EXPECT_LT(Rel(Reg<float>(7, 75), qm), 5e-6) << "mass rate";
        EXPECT_LT(Rel(Reg<float>(7, 67), qm / ref.rhoB), 5e-6) << "Qb";
        if (c.zMethod == 17) {
            EXPECT_LT(Rel(Reg<float>(78, 19), ref.speedOfSound * 3.28084), 1e-5) << "speed of sound, ft/s";
        }
    }
}

TEST_F(VConeAppTest, AMinuteOfSixtyCycles)
{
    Start();
    CVConeApp* run = Cone();
    // count: every cycle of the minute; flowing: those with an extension
    const struct {
        uint32_t count, flowing;
        float extensionSum, coefficient;
        float volume, rate;
    } rows[] = {{60, 60, 600.0f, 36.0f, 6.0f, 360.0f},
                {0, 0, 0.0f, 36.0f, 0.0f, 0.0f},
                {30, 30, 300.0f, 36.0f, 3.0f, 360.0f},
                {60, 30, 300.0f, 36.0f, 3.0f, 360.0f},
                {60, 0, 0.0f, 36.0f, 0.0f, 0.0f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.count);
        SCOPED_TRACE(r.flowing);
        Aga3ShortStats mn{};
        mn.count = r.count;
        mn.flowingCount = r.flowing;
        mn.extensionSum = r.extensionSum;
        std::memcpy(&run->State().minute, &mn, sizeof mn);
        run->CalcBlock().flowCoefficient = r.coefficient;
        run->EndMinute();
        EXPECT_FLOAT_EQ(run->Memory().minuteVolume, r.volume);
        EXPECT_FLOAT_EQ(run->Memory().minuteRate, r.rate);
        EXPECT_FLOAT_EQ(Reg<float>(7, 17), static_cast<float>(r.flowing));
        EXPECT_EQ(run->State().minute.c.count, 0u);
        EXPECT_EQ(run->State().minute.c.flowingCount, 0u);
    }
}

TEST_F(VConeAppTest, TablePointCountIsAtMostSixteenAndLogged)
{
    Start();
    Events();
    const struct {
        uint8_t written, stored;
        int events;
    } rows[] = {{20, 16, 1}, {20, 16, 0}, {3, 3, 1}, {3, 3, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(+r.written);
        ASSERT_EQ(SetReg<uint8_t>(6, 5, r.written), 1);
        EXPECT_EQ(Reg<uint8_t>(6, 5), r.stored);
        EXPECT_EQ(Count(Codes(Events()), 300), r.events);
    }
    // out of the maps
    EXPECT_EQ(SetReg<uint8_t>(6, 11, 1), 0);
    EXPECT_EQ(SetReg<float>(7, 92, 1.0f), 0);
    uint8_t buf[8] = {};
    EXPECT_EQ(AppRegisterGet(kSlot, 7, 85, buf, sizeof buf), 0);
}

TEST_F(VConeAppTest, ADpWriteIsLoggedInEveryConeRunOnThatTransmitter)
{
    StartCones(2);
    const Register ref{kHoldSlot, 0, 0};
    ASSERT_EQ(SetReg<Register>(4, 1, ref, kSlot), 4);
    ASSERT_EQ(SetReg<Register>(4, 1, ref, kSlot + 1), 4);
    EXPECT_EQ(Count(Codes(Events(kSlot)), 342), 1);
    // the same reference again logs nothing
    ASSERT_EQ(SetReg<Register>(4, 1, ref, kSlot), 4);
    EXPECT_EQ(Count(Codes(Events(kSlot)), 342), 0);
    Events(kSlot + 1);
    ASSERT_EQ(SetReg<float>(7, 0, 42.0f, kSlot), 4);
    for (uint8_t slot : {kSlot, static_cast<uint8_t>(kSlot + 1)}) {
        const std::vector<EventRecord> events = Events(slot);
        ASSERT_EQ(Count(Codes(events), 87), 1) << int(slot);
    }
}

TEST_F(VConeAppTest, CurrentValuesRecordAndItsDescriptors)
{
    StartRun(50.0f, 500.0f, 68.0f);
    ReferenceSetup();
    Pass(130);
    const std::vector<uint8_t> q = Record(81, 0);
    ASSERT_EQ(q.size(), 209u);
    EXPECT_EQ(q[0], 'Q');
    EXPECT_EQ(q[208], 1);
    EXPECT_FLOAT_EQ(Field<float>(q.data(), 3), 50.0f);
    EXPECT_FLOAT_EQ(Field<float>(q.data(), 51), Reg<float>(7, 67));
    EXPECT_FLOAT_EQ(Field<float>(q.data(), 202), 0.8f);  // Cf
    // The record fills its own 209 bytes and nothing behind them.
    std::vector<uint8_t> exact(210, 0xAA);
    ASSERT_EQ(Cone()->BuildVConeCurrentValues(exact.data(), 209), 209);
    EXPECT_EQ(exact[208], 1);
    EXPECT_EQ(exact[209], 0xAA);
    // another method: the record without the method-2 part, kind 1 in 82
    Cone()->Config().calc.calcMethod = 1;
    EXPECT_EQ(Record(81, 0).size(), 178u);
    uint8_t kind[8] = {};
    ASSERT_EQ(Cone()->GetRecordInfo(82, kind), 8);
    EXPECT_EQ(kind[2], 1);
    Cone()->Config().calc.calcMethod = 2;
    uint8_t info[8] = {};
    ASSERT_EQ(Cone()->GetRecordInfo(82, info), 8);
    EXPECT_EQ(info[2], 2);
    const std::vector<uint8_t> d = Record(80, 0);
    ASSERT_EQ(d.size(), 167u);
    EXPECT_EQ(Field<uint16_t>(d.data(), 81), 209);
    EXPECT_EQ(d[119], '$');
    EXPECT_EQ(d[131], 179);
    EXPECT_EQ(Record(92, 0).size(), 11u);
}

// ---- Older layouts --------------------------------------------------------------------------------

struct OldFile {
    std::string bytes;
    OldFile(uint8_t version, size_t body) : bytes(3 + body, '\0')
    {
        bytes[0] = static_cast<char>(kVConeAppType);
        bytes[1] = static_cast<char>(version);
    }
    template <typename T>
    OldFile& Put(size_t bodyOffset, T v)
    {
        std::memcpy(&bytes[3 + bodyOffset], &v, sizeof v);
        return *this;
    }
};

TEST_F(VConeAppTest, OlderClassFilesAreConvertedAndSavedCurrent)
{
    // Both class files of version 1 at once: whole, then each one byte short.
    const struct {
        const char* name;
        size_t cfgBody, datBody;
        bool takes;
    } rows[] = {{"whole", 156, 128 + 504, true}, {"cut", 155, 128 + 503, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Start();
        const std::string dir = Dir();
        Stop();
        OldFile cfg(1, r.cfgBody);
        cfg.Put<float>(12, 900.0f).Put<uint8_t>(26, 3).Put<float>(28 + 16, 1e4f).Put<float>(28 + 16 + 4, 0.83f);
        OldFile dat(1, r.datBody);
        dat.Put<float>(4, 12.5f).Put<float>(128 + 0, 0.95f).Put<float>(128 + 440, 1234.0f).Put<float>(128 + 480, 1.5f);
        root.write(dir + "VCone.CFG", cfg.bytes);
        root.write(dir + "VCone.DAT", dat.bytes);
        Start();
        CVConeApp* run = Cone();
        EXPECT_EQ(Reg<float>(7, 1) == 900.0f, r.takes);
        EXPECT_EQ(Reg<uint8_t>(6, 5) == 3, r.takes);
        EXPECT_EQ(Reg<float>(7, 31) == 0.83f, r.takes);
        EXPECT_EQ(run->DpState().dp == 12.5f, r.takes);
        EXPECT_EQ(run->CalcBlock().Y == 0.95f, r.takes);
        // method 2: the 1992 fields too
        EXPECT_EQ(run->CalcBlock().Qb == 1234.0f, r.takes);
        EXPECT_EQ(run->CalcBlock().periodVolume == 1.5, r.takes);
        if (r.takes) {
            run->SaveFiles();
            for (const auto& [name, length] : {std::pair<const char*, uint32_t>{"VCone.CFG", 156},
                                               {"VCone.DAT", 128}, {"VCone.VOL", 888}}) {
                const std::string b = AppFile(name);
                ASSERT_EQ(b.size(), 7u + length) << name;
                EXPECT_EQ(Field<uint16_t>(b.data(), 1), kVConeFileVersion) << name;
            }
        }
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

}  // namespace
}  // namespace qx::aga3test

namespace qx::aga3test {
namespace {

// The point count is a signed word in the file: outside 0..16 it is taken
// as the nearest end, and the register shows what is used.
TEST_F(VConeAppTest, StoredPointCountOutsideTheTable)
{
    const struct {
        int16_t stored;
        uint8_t used;
    } rows[] = {{-128, 0}, {300, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        Start();
        const std::string dir = Dir();
        Cone()->SaveFiles();
        Stop();
        std::string cfg = root.read(dir + "VCone.CFG");
        ASSERT_EQ(cfg.size(), 163u);
        std::memcpy(&cfg[7 + 26], &r.stored, 2);
        root.write(dir + "VCone.CFG", cfg);
        Start();
        EXPECT_EQ(Reg<uint8_t>(6, 5), r.used);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

}  // namespace
}  // namespace qx::aga3test

namespace qx::aga3test {
namespace {

TEST_F(VConeAppTest, StaticPressureCorrectionAndAPeriodWithoutFlow)
{
    StartRun(100.0f, 500.0f, 68.0f);
    CVConeApp* run = Cone();
    // 6.0 bit 5 clear: the DP (x 0.036092 psi per inH2O) is added
    const struct {
        uint8_t options60;
        float upstream;
    } rows[] = {{0x00, 503.6092f}, {0x20, 500.0f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(+r.options60);
        ASSERT_EQ(SetReg<uint8_t>(6, 0, r.options60), 1);
        Pass();
        EXPECT_FLOAT_EQ(run->Memory().upstreamPressure, r.upstream);
    }
    // compressibility on (0.8 bit 4) answers the option flag, whatever 0.7 holds
    ASSERT_EQ(SetReg<uint8_t>(6, 8, 0x10), 1);
    EXPECT_TRUE(run->GetOptionFlag(0, 0));
    ASSERT_EQ(SetReg<uint8_t>(6, 8, 0x00), 1);
    EXPECT_FALSE(run->GetOptionFlag(0, 0));

    // No flowing second in a whole period: no volume, P over every second.
    SetDp(0.0f);
    ASSERT_EQ(SetReg<float>(3, 78, 300.0f), 4);
    uint16_t period = 0;
    ASSERT_EQ(AppRegisterGet(kSlot, 1, 6, &period, 2), 2);
    Pass(3 * period + 2);
    EXPECT_EQ(run->CalcBlock().Qb, 0.0f);
    EXPECT_EQ(run->CalcBlock().periodVolume, 0.0);
    EXPECT_FLOAT_EQ(Reg<float>(7, 62), 300.0f);
    EXPECT_EQ(Reg<float>(7, 5), 0.0f);
}

}  // namespace
}  // namespace qx::aga3test

#include <algorithm>
#include <filesystem>

#include "qxCommon/CalRecord.h"

namespace qx::aga3test {
namespace {

// A cold start (here: the log-period file missing beside a saved Tube.DAT)
// takes today's volume and energy from the day's volume total; a warm start
// keeps what the calc block carried.
TEST_F(VConeAppTest, ColdStartTakesTodaysTotalsFromTheDayVolume)
{
    const struct {
        const char* name;
        bool cold;
        double volume, energy;
    } rows[] = {{"cold", true, 2500.0, 1020.0 * 2500.0 * 0.001}, {"warm", false, 7.0, 3.0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Start();
        const std::string dir = Dir();
        CVConeApp* run = Cone();
        ASSERT_EQ(SetReg<float>(3, 19, 1020.0f), 4);
        run->State().results.dayVolume = 2500.0;
        run->State().results.value576 = 3.0;
        run->CalcBlock().totals[0] = 7.0;
        run->SaveFiles();
        Stop();
        if (r.cold) {
            ASSERT_TRUE(std::filesystem::remove(root.host(dir + "VCone.LPR")));
        }
        Start();
        ASSERT_EQ(Cone()->IsColdStart(), r.cold);
        EXPECT_EQ(Reg<double>(42, 27), 2500.0);
        EXPECT_FLOAT_EQ(Reg<float>(7, 6), static_cast<float>(r.volume));
        EXPECT_DOUBLE_EQ(Reg<double>(42, 26), r.energy);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

// Calibration changes of the DP input: the flag word of the new state
// selects the events (no event for flag bit 8 in the cone run).
TEST_F(VConeAppTest, DpCalibrationEvents)
{
    StartRun(50.0f, 500.0f, 68.0f);
    CVConeApp* run = Cone();
    const Register dpRef{kHoldSlot, 0, 0};
    const Register other{kHoldSlot, 0, 7};
    const struct {
        const char* name;
        uint16_t before, after;
        bool shiftChanged;
        Register reg;
        std::vector<uint16_t> codes;
    } rows[] = {
        {"point 1 alone starts", 0, 0x01, false, dpRef, {73, 50}},
        {"point 2", 0, 0x02, false, dpRef, {155}},
        {"point 3", 0, 0x04, false, dpRef, {74}},
        {"point 4", 0, 0x08, false, dpRef, {156}},
        {"point 5", 0, 0x10, false, dpRef, {75}},
        {"points 1 and 5", 0, 0x11, false, dpRef, {73, 75}},
        {"every point", 0, 0x1F, false, dpRef, {73, 155, 74, 156, 75}},
        {"zero shift changed", 0, 0x20, true, dpRef, {708}},
        {"zero shift kept", 0, 0x20, false, dpRef, {}},
        {"flag bit 8", 0, 0x100, true, dpRef, {}},
        {"calibrated", 0x80, 0x00, false, dpRef, {673}},
        {"another input", 0, 0x01, false, other, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Events();
        MpCalRecord before, after;
        before.state = r.before;
        after.state = r.after;
        for (int i = 0; i < 5; ++i)
            after.refPoints[i] = before.refPoints[i] + 1.5f;
        if (r.shiftChanged)
            after.zeroShift = 0.25f;
        TubeCalRef ref;
        ref.before = &before;
        ref.after = &after;
        ref.reg = r.reg;
        EXPECT_EQ(run->LogInputChanges(&ref), 12);
        const std::vector<EventRecord> events = Events();
        std::vector<uint16_t> codes = Codes(events), want = r.codes;
        std::sort(codes.begin(), codes.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(codes, want);
        for (const EventRecord& e : events) {
            if (e.code == 73 || e.code == 75) {
                const int i = e.code == 73 ? 0 : 4;
                EXPECT_EQ(Field<float>(e.oldValue, 0), before.refPoints[i]);
                EXPECT_EQ(Field<float>(e.newValue, 0), after.refPoints[i]);
            } else if (e.code == 50) {
                EXPECT_EQ(Field<float>(e.newValue, 0), -1.0f);
            } else if (e.code == 708) {
                EXPECT_EQ(Field<float>(e.newValue, 0), 0.25f);
            }
        }
    }
}

// One hour ending at the day's close, fed from the holding register: half
// of it at 50 inH2O, a third above the high limit (80 > 60), a sixth below
// the low limit (30 < 40), after a minute without flow. The log-period and
// daily record fields, and the day percentages 7.77 and 7.78 after the
// close, from the pattern.
TEST_F(VConeAppTest, LogPeriodAndDailyDpFields)
{
    const uint32_t day = At(3, 10, 24, 0, 0, 0);
    struct Stretch {
        float dp;
        int seconds;
    };
    const Stretch pattern[] = {{50.0f, 1800}, {80.0f, 1200}, {30.0f, 600}};
    const double t0 = 459.67;
    for (const bool roots : {false, true}) {
        SCOPED_TRACE(roots ? "square-root averaging" : "plain averaging");
        SetClock(day - 3660);
        StartRun(0.0f, 500.0f, 68.0f);
        CVConeApp* run = Cone();
        run->Config().optionBits = static_cast<uint8_t>((run->Config().optionBits & ~1u) | (roots ? 1u : 0u));
        RunDayTo(day - 3600);
        const uint16_t hour = run->State().logPeriodSequence;
        const uint16_t theDay = run->State().dailySequence;
        ASSERT_EQ(SetReg<float>(7, 1, 60.0f), 4);
        ASSERT_EQ(SetReg<float>(7, 2, 40.0f), 4);
        double dpSum = 0.0, rootSum = 0.0, extensionSum = 0.0;
        int seconds = 0, above = 0, below = 0;
        for (const Stretch& p : pattern) {
            SetDp(p.dp);
            RunDayTo(now + static_cast<uint32_t>(p.seconds));
            dpSum += p.dp * p.seconds;
            rootSum += std::sqrt(static_cast<double>(p.dp)) * p.seconds;
            extensionSum += std::sqrt(p.dp / (68.0 + t0) * 500.0) * p.seconds;
            seconds += p.seconds;
            above += p.dp > 60.0f ? p.seconds : 0;
            below += p.dp < 40.0f ? p.seconds : 0;
        }
        ASSERT_EQ(now, day);
        const double meanDp = roots ? std::pow(rootSum / seconds, 2.0) : dpSum / seconds;
        const double meanExtension = extensionSum / 3600.0;
        const std::vector<uint8_t> lpr = Record(85, hour);
        ASSERT_EQ(lpr.size(), 38u);
        EXPECT_LT(Rel(Field<float>(lpr.data(), 6), meanDp), 2e-6);
        EXPECT_LT(Rel(Field<float>(lpr.data(), 18), meanExtension), 1e-4);  // an f32 sum of 3600 seconds
        const std::vector<uint8_t> daily = Record(84, theDay);
        ASSERT_EQ(daily.size(), 101u);
        // every second of the hour and of the minute before it (less the
        // run's first pass) is a cycle of the day
        const uint32_t cycles = run->State().lastDayCycles;
        EXPECT_GE(cycles, 3659u);
        EXPECT_LE(cycles, 3660u);
        EXPECT_LT(Rel(Field<float>(daily.data(), 60), meanDp), 2e-6);
        EXPECT_LT(Rel(Field<float>(daily.data(), 13), meanExtension), 1e-4);  // an f32 sum of 3600 seconds
        EXPECT_EQ(Field<float>(daily.data(), 64), 0.0f);  // the minute without flow
        EXPECT_EQ(Field<float>(daily.data(), 68), 80.0f);
        const float belowPct = static_cast<float>(below * 100.0 / cycles);
        const float abovePct = static_cast<float>(above * 100.0 / cycles);
        EXPECT_FLOAT_EQ(Field<float>(daily.data(), 72), belowPct);
        EXPECT_FLOAT_EQ(Field<float>(daily.data(), 76), abovePct);
        EXPECT_FLOAT_EQ(Reg<float>(7, 78), belowPct);
        EXPECT_FLOAT_EQ(Reg<float>(7, 77), abovePct);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

}  // namespace
}  // namespace qx::aga3test

namespace qx::aga3test {
namespace {

// The day percentages outside the DP limits (7.78 below, 7.77 above) of a
// closed day; a day closed on a period discarded after an inhibit has none.
TEST_F(VConeAppTest, DayPercentagesOutsideTheDpLimits)
{
    const struct {
        bool afterInhibit;
        float below, above;
    } rows[] = {{false, 600.0f * 100.0f / 3600.0f, 1200.0f * 100.0f / 3600.0f}, {true, 0.0f, 0.0f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.afterInhibit);
        Start();
        CVConeApp* run = Cone();
        Aga3LongStats d;
        std::memcpy(&d, &run->State().day, sizeof d);
        d.dpLowCount = 600;
        d.dpHighCount = 1200;
        std::memcpy(&run->State().day, &d, sizeof d);
        run->State().dayCycles = 3600;
        run->State().closeRequest = 1;
        std::vector<uint8_t> daily(run->DailyRecordSize(), 0);
        ASSERT_TRUE(run->CloseDay(daily.data(), r.afterInhibit));
        EXPECT_FLOAT_EQ(Reg<float>(7, 78), r.below);
        EXPECT_FLOAT_EQ(Reg<float>(7, 77), r.above);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

}  // namespace
}  // namespace qx::aga3test

namespace qx::aga3test {
namespace {

// The running volume 7.7 is the sum of the periods' volumes (7.5), over
// periods with and without flow, and it is kept across a restart.
TEST_F(VConeAppTest, RunningVolumeSumsThePeriodVolumes)
{
    StartRun(50.0f, 500.0f, 68.0f);
    ReferenceSetup();
    CVConeApp* run = Cone();
    uint16_t period = 0;
    ASSERT_EQ(AppRegisterGet(kSlot, 1, 6, &period, 2), 2);
    run->Memory().periodDone = 0;
    double sum = run->CalcBlock().totals[2];
    int periods = 0;
    for (const float dp : {50.0f, 0.0f, 80.0f}) {
        SetDp(dp);
        for (int i = 0; i < 2 * period; ++i) {
            Pass();
            if (run->Memory().periodDone != 0) {
                run->Memory().periodDone = 0;
                sum += run->CalcBlock().periodVolume;
                ++periods;
            }
        }
    }
    ASSERT_GE(periods, 4);
    EXPECT_GT(sum, 0.0);
    EXPECT_DOUBLE_EQ(run->CalcBlock().totals[2], sum);
    EXPECT_FLOAT_EQ(Reg<float>(7, 7), static_cast<float>(sum));
    run->SaveFiles();
    Restart();
    EXPECT_FLOAT_EQ(Reg<float>(7, 7), static_cast<float>(sum));
}

}  // namespace
}  // namespace qx::aga3test
