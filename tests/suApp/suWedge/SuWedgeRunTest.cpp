// The selectable-units wedge gas run as the device runs it: a simulated
// day from holding registers with its files and records, the cold
// defaults, the wedge's registers, the class files and the setup download.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../../tubeApp/aga3app/Aga3SetupDownload.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "suApp/suNozzle/SuNozzleRunFixture.h"
#include "suApp/suWedge/SuWedgeApp.h"

namespace qx::suwedgetest {
namespace {

using qx::suaga3test::Field;
using qx::suaga3test::kHoldSlot;
using qx::tubetest::At;

class SuWedgeRunTest : public qx::sunozzletest::SuNozzleRunTest {
protected:
    void TearDown() override
    {
        SuNozzleRunTest::TearDown();
        RegisterAppClass(kSuWedgeAppType, nullptr);
    }
    void StartWedge(float inH2O = 50.0f, float psia = 500.0f, float degF = 60.0f)
    {
        ASSERT_NO_FATAL_FAILURE(StartClassRun(kSuWedgeAppType, inH2O, psia, degF));
        ASSERT_NE(Wedge(), nullptr);
    }
    CsuWedgeGasApp* Wedge() const { return dynamic_cast<CsuWedgeGasApp*>(GetApp(kSlot)); }
    std::string WedgeFile(const char* ext) const
    {
        return AppFile((std::string(kSuWedgeClassName) + "." + ext).c_str());
    }
    static float F(uint8_t array, uint16_t index)
    {
        float v = -1.0f;
        EXPECT_EQ(AppRegisterGet(kSlot, array, index, &v, 4), 4);
        return v;
    }
    static int SetF(uint8_t array, uint16_t index, float v) { return AppRegisterSet(kSlot, array, index, &v, 4); }
    static uint8_t B(uint16_t index)
    {
        uint8_t v = 0xFF;
        EXPECT_EQ(AppRegisterGet(kSlot, 31, index, &v, 1), 1);
        return v;
    }
};

TEST_F(SuWedgeRunTest, OneDayOfGas)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartWedge(50.0f, 500.0f, 60.0f));
    CsuWedgeGasApp* run = Wedge();
    EXPECT_EQ(run->Config().calc.calcMethod, kSuWedgeMethod);
    run->Config().calc.bits481 |= kAga3Opt08Expansion;
    Pass(24 * 3600 + 5, 3600);

    EXPECT_EQ(WedgeFile("CFG").size(), kSuWedgeConfigFileSize);
    EXPECT_EQ(WedgeFile("DAT").size(), kSuWedgeDataFileSize);
    EXPECT_EQ(WedgeFile("VOL").size(), kSuWedgeVolumeFileSize);
    EXPECT_EQ(run->EventRecordSizeInUse(), 18u);

    // Day totals are the sums of its hours; every record's check byte holds.
    const auto hours = Records(WedgeFile("LPR"), 60);
    const auto days = Records(WedgeFile("DPR"), 124);
    const std::vector<uint8_t>* day = nullptr;
    for (const auto& d : days) {
        EXPECT_EQ(CalcCheckByte(d.data(), 100), d[100]);
        if (Field<uint32_t>(d.data(), 0) < At(3, 2, 24, 0, 0, 0))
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
        EXPECT_GT(Field<float>(h.data(), 22), 0.0f);
    }
    EXPECT_EQ(counted, 24);
    EXPECT_NEAR(Field<float>(day->data(), 104) / mass, 1.0, 1e-5);
    EXPECT_NEAR(Field<float>(day->data(), 17) / volume, 1.0, 1e-5);

    // The wedge equation on the period: H/D 0.5 and the fixed 3.56.
    const Aga3CalcBlock& b = run->CalcBlock();
    const SuWedgeResults& r = run->WedgeResults();
    EXPECT_FLOAT_EQ(b.Cd, 3.56f);
    EXPECT_NEAR(r.h, 0.5, 1e-4);
    EXPECT_NEAR(b.beta, suwedge::EquivalentBeta(r.h), 1e-6);
    EXPECT_LT(b.Y, 1.0f);
    EXPECT_GT(b.Y, 0.99f);
    EXPECT_NEAR(b.qm / suwedge::FlowFactor(b.Cd, b.Y, b.FIp, r.Fa), 1.0, 1e-5);
    EXPECT_NEAR(b.Qb, b.qm / (b.baseDensity * run->CalcUnits().densityToKgM3), 1e-4 * b.Qb);
    EXPECT_EQ(b.status & kAga3StatusGeometry, 0u);
}

TEST_F(SuWedgeRunTest, NoWedgeInThePipeTakesTheFallbackElement)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    ASSERT_EQ(SetF(32, 57, 0.0f), 1);  // stored, but no element
    EXPECT_FLOAT_EQ(F(7, 8), 0.0f);
    Pass(3600 + 5, 3600);
    CsuWedgeGasApp* run = Wedge();
    EXPECT_NE(run->CalcBlock().status & kAga3StatusGeometry, 0u);
    const double inToDim = run->CalcUnits().mmToDimension * 25.4;
    EXPECT_NEAR(F(7, 8), 1.0 * inToDim, 1e-4);
    EXPECT_NEAR(F(7, 9), 4.026 * inToDim, 1e-4);
    EXPECT_GT(+run->CalcBlock().qm, 0.0f);  // copies: packed fields
    EXPECT_EQ(run->WedgeResults().minuteStatus, 0);
}

TEST_F(SuWedgeRunTest, NoIsentropicExponentGivesNoExpansionFactor)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    run->Config().calc.bits481 |= kAga3Opt08Expansion;
    ASSERT_GT(SetF(7, 13, 0.0f), 0);
    Pass(3600 + 5, 3600);
    EXPECT_FLOAT_EQ(+run->CalcBlock().Y, 1.0f);
    EXPECT_NE(run->CalcBlock().status & kAga3StatusExpansion, 0u);
    EXPECT_TRUE(std::isfinite(run->CalcBlock().qm));
}

TEST_F(SuWedgeRunTest, ColdDefaultsAndRegisters)
{
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    EXPECT_FLOAT_EQ(F(32, 56), 3.56f);
    EXPECT_FLOAT_EQ(F(32, 57), 0.5f);
    EXPECT_FLOAT_EQ(F(32, 3), 68.0f);
    EXPECT_FLOAT_EQ(F(32, 4), 68.0f);
    EXPECT_EQ(B(4), 0);
    EXPECT_EQ(B(5), 1);
    EXPECT_EQ(B(3), 0);
    EXPECT_FLOAT_EQ(F(7, 8), F(7, 9) * 0.5f);

    struct ByteCase {
        uint16_t index;
        uint8_t value, stored;
    };
    for (const ByteCase& c : {ByteCase{3, 20, 16}, ByteCase{3, 4, 4}, ByteCase{4, 2, 2}, ByteCase{5, 0, 0}}) {
        EXPECT_EQ(AppRegisterSet(kSlot, 31, c.index, &c.value, 1), 1) << c.index;
        EXPECT_EQ(B(c.index), c.stored) << c.index;
    }
    struct FloatCase {
        uint8_t array;
        uint16_t index;
        float value;
        bool taken;
    };
    const FloatCase floats[] = {
        {32, 57, 1.0f, false}, {32, 57, 1.5f, false}, {32, 57, -0.1f, false}, {32, 57, 0.0f, true},
        {32, 57, 0.4f, true},  {32, 56, -1.0f, false}, {32, 56, 3.1f, true},  {32, 24, 1000.0f, true},
        {32, 25, 0.81f, true}, {32, 25, -0.8f, false}, {7, 8, 1.0f, false},   {7, 9, 6.065f, true},
    };
    for (const FloatCase& c : floats) {
        const float before = F(c.array, c.index);
        EXPECT_EQ(SetF(c.array, c.index, c.value) > 0, c.taken) << int(c.array) << "." << c.index << " " << c.value;
        EXPECT_FLOAT_EQ(F(c.array, c.index), c.taken ? c.value : before) << int(c.array) << "." << c.index;
    }
    // The wedge height follows the pipe and H/D.
    EXPECT_FLOAT_EQ(F(7, 8), 6.065f * 0.4f);

    // The class files carry the settings back.
    CsuWedgeGasApp* run = Wedge();
    ASSERT_TRUE(run->WriteClassConfig());
    const SuWedgeConfig written = run->ComposeConfig();
    SuWedgeConfig other = written;
    other.fixedCd = 9.0f;
    run->TakeConfig(other);
    ASSERT_TRUE(run->ReadClassConfig());
    EXPECT_EQ(std::memcmp(&written, &run->WedgeSettings(), sizeof written), 0);
}

TEST_F(SuWedgeRunTest, ShortOrDamagedClassFilesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    ASSERT_TRUE(run->WriteClassConfig());
    ASSERT_TRUE(run->WriteClassData());
    const std::string cfg = WedgeFile("CFG");
    ASSERT_EQ(cfg.size(), kSuWedgeConfigFileSize);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(cfg.data());
    Aga3Config a{};
    SuWedgeConfig w{};
    const suaga3::ClassFileBlocks blocks{&a, sizeof a, &w, sizeof w};
    EXPECT_TRUE(suwedge::ReadClassFileBytes(p, cfg.size(), blocks));
    for (size_t n : {size_t{0}, size_t{3}, size_t{40}, cfg.size() - 1})
        EXPECT_FALSE(suwedge::ReadClassFileBytes(p, n, blocks)) << n;
    std::string other = cfg;
    other[0] = 106;  // another run's file
    EXPECT_FALSE(suwedge::ReadClassFileBytes(reinterpret_cast<const uint8_t*>(other.data()), other.size(), blocks));
}

TEST_F(SuWedgeRunTest, DownloadNeedsEveryPointItNames)
{
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    std::vector<uint8_t> d(kSuWedgeDownloadSize, 0);
    d[257] = 1;    // energy basis
    d[344] = 2;    // table mode
    const float fixedCd = 2.5f, hd = 0.3f;
    std::memcpy(d.data() + 345, &fixedCd, 4);
    std::memcpy(d.data() + 349, &hd, 4);
    d[353] = 1;
    d[354] = 3;  // three points: 379 bytes
    for (int i = 0; i < 3; ++i) {
        const float re = 1000.0f * (i + 1), cd = 0.8f + 0.01f * i;
        std::memcpy(d.data() + 355 + 8 * i, &re, 4);
        std::memcpy(d.data() + 359 + 8 * i, &cd, 4);
    }
    struct Case {
        uint32_t length;
        int result;
    };
    for (const Case& c : {Case{0, 0}, Case{354, 0}, Case{355, 0}, Case{378, 0}, Case{379, 1}}) {
        EXPECT_EQ(run->ApplyWedgeSetupDownload(d.data(), c.length), c.result) << c.length;
        EXPECT_EQ(B(4), c.result ? 2 : 0) << c.length;
    }
    EXPECT_EQ(B(3), 3);
    EXPECT_FLOAT_EQ(F(32, 56), 2.5f);
    EXPECT_FLOAT_EQ(F(32, 57), 0.3f);
    EXPECT_FLOAT_EQ(F(32, 28), 3000.0f);
    EXPECT_FLOAT_EQ(F(32, 29), 0.82f);
    EXPECT_EQ(B(0), 1);
    EXPECT_EQ(run->ApplyWedgeSetupDownload(nullptr, 600), 0);
}

// The setup record: the orifice run's record of its method 2 with its
// option bytes and rate limits, its calibration block in place and its
// analysis set-up behind the wedge's settings.
TEST_F(SuWedgeRunTest, SetupRecordCarriesTheOrificeRunsBlocks)
{
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    const struct {
        uint8_t bits480, bits481;
    } options[] = {{0x00, 0x00}, {0x30, 0x32}, {0x20, 0x02}, {0x10, 0x10}};
    for (const auto& o : options) {
        SCOPED_TRACE(testing::Message() << int(o.bits480) << "/" << int(o.bits481));
        run->Config().calc.bits480 = o.bits480;
        run->Config().calc.bits481 = o.bits481;
        std::vector<uint8_t> r(kSuWedgeSetupSize + 4, 0xEE);
        ASSERT_EQ(run->RegisterGet(82, 0, r.data(), RegAccess(static_cast<uint32_t>(r.size()))), 628);
        EXPECT_EQ(r[628], 0xEE);
        // The orifice run's own record as for its method 2.
        std::vector<uint8_t> su(kSuAga3SetupSize);
        const uint8_t method = run->Config().calc.calcMethod;
        run->Config().calc.calcMethod = 2;
        ASSERT_EQ(run->BuildSuSetupRecord(su.data(), kSuAga3SetupSize), static_cast<int>(kSuAga3SetupSize));
        run->Config().calc.calcMethod = method;

        EXPECT_EQ(r[38], (o.bits480 >> 5) & 1);
        EXPECT_EQ(r[79], (o.bits480 >> 4) & 1);
        EXPECT_EQ(r[76], (o.bits481 >> 1) & 1);
        EXPECT_EQ(r[77], (o.bits481 >> 4) & 1);
        EXPECT_EQ(r[78], (o.bits481 >> 5) & 1);
        EXPECT_EQ(std::memcmp(r.data() + 154, su.data() + 154, 8), 0);  // the rate limits
        EXPECT_EQ(std::memcmp(r.data() + 358, su.data() + 358, 47), 0);  // calibration block
        EXPECT_EQ(std::memcmp(r.data() + 545, su.data() + 405, 83), 0);  // analysis set-up
        EXPECT_FLOAT_EQ(Field<float>(r.data(), 405 + 1), 3.56f);         // the wedge's settings between
    }
    // The rate limits in the day unit of the volume rate.
    const float low = 2.0f, high = 2000.0f;
    ASSERT_GT(SetF(7, 25, low), 0);
    ASSERT_GT(SetF(7, 24, high), 0);
    std::vector<uint8_t> r(kSuWedgeSetupSize);
    ASSERT_EQ(run->RegisterGet(82, 0, r.data(), RegAccess(kSuWedgeSetupSize)), 628);
    EXPECT_GT(Field<float>(r.data(), 154), 0.0f);
    EXPECT_NEAR(Field<float>(r.data(), 158) / Field<float>(r.data(), 154), high / low, 1e-3);
}

// A download of the record the run serves, changed: the orifice run's
// sections are applied (its DP limits into 32.16 and 32.17), the run stays
// on its method.
TEST_F(SuWedgeRunTest, DownloadAppliesTheOrificeRunsSections)
{
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    std::vector<uint8_t> r(kSuWedgeSetupSize);
    ASSERT_EQ(run->RegisterGet(82, 0, r.data(), RegAccess(kSuWedgeSetupSize)), 628);
    std::vector<uint8_t> d = qx::aga3test::DownloadOf(r.data());
    ASSERT_EQ(d.size(), 257u);
    Aga3SetupDownload main;
    std::memcpy(&main, d.data(), sizeof main);
    main.pipe = 6.065f;
    main.orifice = 1.0f;  // the wedge height follows H/D instead
    main.k = 1.25f;
    main.fixedTemperature = 77.0f;  // the main section's 3.4 is the last word
    std::memcpy(d.data(), &main, sizeof main);
    d.resize(kSuWedgeDownloadSize, 0);
    std::memcpy(d.data() + 257, r.data() + 318, 40);   // the orifice run's section
    std::memcpy(d.data() + 344, r.data() + 405, 140);  // the wedge's
    const auto put = [&d](uint32_t at, float v) { std::memcpy(d.data() + at, &v, 4); };
    d[258] = 1;            // SP substitution (0.68)
    put(260, 321.0f);      // SP fallback (3.78)
    put(264, 77.0f);       // T fallback (3.4)
    put(268, 900.0f);      // 32.12
    d[284] = 1;            // DP substitution (6.6)
    put(285, 12.5f);       // DP fallback (7.55)
    put(289, 240.0f);      // 32.16
    put(293, 2.0f);        // 32.17
    put(232, 60.0f);       // 32.3
    put(99, 3.0f);         // 7.25
    put(103, 3000.0f);     // 7.24
    put(349, 0.4f);        // H/D

    ASSERT_EQ(run->ApplyWedgeSetupDownload(d.data(), static_cast<uint32_t>(d.size())), 1);
    EXPECT_EQ(run->Config().calc.calcMethod, kSuWedgeMethod);
    const struct {
        uint8_t array;
        uint16_t index;
        float value;
    } floats[] = {
        {3, 78, 321.0f}, {3, 4, 77.0f}, {32, 12, 900.0f}, {7, 55, 12.5f},   {32, 16, 240.0f}, {32, 17, 2.0f},
        {32, 3, 60.0f},  {7, 25, 3.0f}, {7, 24, 3000.0f}, {7, 9, 6.065f},   {7, 13, 1.25f},   {7, 8, 6.065f * 0.4f},
    };
    for (const auto& f : floats)
        EXPECT_FLOAT_EQ(F(f.array, f.index), f.value) << int(f.array) << "." << f.index;
    uint8_t b = 0;
    ASSERT_EQ(AppRegisterGet(kSlot, 0, 68, &b, 1), 1);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(AppRegisterGet(kSlot, 6, 6, &b, 1), 1);
    EXPECT_EQ(b, 1);
}

// A minute that saw no cycle has a rate of 0 (not a division by its count
// of 0) and says so; the next one with cycles has its rate again.
TEST_F(SuWedgeRunTest, AMinuteWithoutCyclesHasNoRate)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    Pass(3600 + 30, 3600);  // the minutes below end between the cycle's own
    ASSERT_GT(+run->State().rate, 0.0f);
    const struct {
        const char* name;
        int seconds;
        uint8_t status;
        bool rate;
    } minutes[] = {{"cycles", 10, 0, true}, {"none", 0, 1, false}, {"cycles again", 10, 0, true}};
    for (const auto& m : minutes) {
        SCOPED_TRACE(m.name);
        Pass(m.seconds, 3600);
        {
            AppLockHold lock(run);
            run->EndMinute();
        }
        EXPECT_EQ(run->WedgeResults().minuteStatus, m.status);
        EXPECT_TRUE(std::isfinite(run->Memory().minuteRate));
        EXPECT_EQ(run->Memory().minuteRate > 0.0f, m.rate);
    }
}

// 7.67, the energy rate in record 30's unit (default MBtu/day) from the
// volume rate (SCF/hr): by the heating value per volume (Btu/SCF), or on
// the mass basis by the mass rate and the heating value per mass (Btu/lbm).
TEST_F(SuWedgeRunTest, EnergyRateByTheEnergyBasis)
{
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    constexpr double kM3PerScf = 0.028316846592, kKgPerLbm = 0.45359237;
    const struct {
        uint8_t basis;
        float rate, density, heatingValue;
        double mbtuPerDay;
    } rows[] = {
        {0, 1000.0f, 0.8f, 1000.0f, 1000.0 * 1000.0 * 24.0 / 1000.0},
        {0, 0.0f, 0.8f, 1000.0f, 0.0},
        {1, 1000.0f, 0.8f, 20000.0f, 1000.0 * kM3PerScf * 0.8 / kKgPerLbm * 20000.0 * 24.0 / 1000.0},
        {1, 1000.0f, 0.0f, 20000.0f, 0.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.basis) << " " << r.rate << " " << r.density);
        ASSERT_EQ(AppRegisterSet(kSlot, 31, 0, &r.basis, 1), 1);
        run->State().rate = r.rate;
        run->CalcBlock().baseDensity = r.density;
        run->CalcBlock().heatingValue = r.heatingValue;
        EXPECT_NEAR(F(7, 67), r.mbtuPerDay, 1e-4 * r.mbtuPerDay + 1e-6);
    }
}

// A cold start sets the expansion coefficients of the wedge's method in the
// unit set's expansion unit (per degF, or per degC).
TEST_F(SuWedgeRunTest, ColdStartExpansionCoefficientsFollowTheirUnit)
{
    const struct {
        const char* unitLine;  // record 6, nullptr for the default
        float plate, pipe;
    } rows[] = {{nullptr, 9.25f, 6.2f}, {"6,4,0,0", 16.65f, 11.16f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.unitLine ? r.unitLine : "default");
        ASSERT_NO_FATAL_FAILURE(StartWedge());
        if (r.unitLine != nullptr) {
            char text[65] = {};
            std::snprintf(text, sizeof text, "%s", r.unitLine);
            ASSERT_EQ(AppRegisterSet(kSlot, 14, 0, text, sizeof text, RegOrigin::Host), 7);
            const uint8_t save = 1;
            ASSERT_GT(AppRegisterSet(kSlot, 25, 0, &save, 1), 0);
        }
        // Without its class configuration the run starts cold.
        ASSERT_TRUE(FileDelete(Wedge()->GetAppDir(), "SUWGAS.CFG"));
        ASSERT_NO_FATAL_FAILURE(StartWedge());
        ASSERT_TRUE(Wedge()->IsColdStart());
        EXPECT_EQ(Wedge()->Config().calc.calcMethod, kSuWedgeMethod);
        EXPECT_FLOAT_EQ(F(3, 14), r.plate);
        EXPECT_FLOAT_EQ(F(3, 15), r.pipe);
        StopRun();
    }
}

// A method change maps the expansion coefficients between the tables of
// the two methods, each change with its event; other values stay.
TEST_F(SuWedgeRunTest, MethodChangeMapsTheExpansionCoefficients)
{
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    CsuWedgeGasApp* run = Wedge();
    const struct {
        float plate, pipe, plateAfter, pipeAfter;
    } rows[] = {
        {9.25f, 6.2f, 9.61f, 6.2f},      {7.95f, 6.21f, 7.72f, 6.2f},    {14.31f, 11.16f, 13.896f, 11.16f},
        {16.65f, 11.15f, 17.298f, 11.16f}, {10.0f, 5.0f, 10.0f, 5.0f},   {9.61f, 6.19f, 9.61f, 6.2f},
    };
    uint8_t method = kSuWedgeMethod;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.plate << " " << r.pipe);
        run->Config().calc.value524 = r.plate;
        run->Config().calc.value528 = r.pipe;
        Events();
        method = method == 2 ? kSuWedgeMethod : 2;
        ASSERT_EQ(AppRegisterSet(kSlot, 0, 9, &method, 1), 1);
        EXPECT_EQ(run->Config().calc.calcMethod, method);
        EXPECT_FLOAT_EQ(+run->Config().calc.value524, r.plateAfter);
        EXPECT_FLOAT_EQ(+run->Config().calc.value528, r.pipeAfter);
        const auto codes = Codes(Events());
        EXPECT_EQ(Count(codes, 136), r.plate != r.plateAfter ? 1 : 0);
        EXPECT_EQ(Count(codes, 137), r.pipe != r.pipeAfter ? 1 : 0);
    }
    const uint8_t other = 10;
    EXPECT_EQ(AppRegisterSet(kSlot, 0, 9, &other, 1), 0);
}

// Record 81 carries at 206 the twelve values of the current state: the
// orifice run's eleven, then the mass flow rate 32.0.
TEST_F(SuWedgeRunTest, CurrentValuesTail)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    ASSERT_NO_FATAL_FAILURE(StartWedge());
    Pass(3600 + 5, 3600);
    uint8_t r[kSuWedgeCurrentValuesSize] = {};
    ASSERT_EQ(AppRegisterGet(kSlot, 81, 0, r, sizeof r), static_cast<int>(sizeof r));
    const struct {
        uint32_t at;
        uint8_t array;
        uint16_t index;
    } fields[] = {
        {206, 32, 20}, {210, 32, 8}, {222, 32, 9}, {234, 32, 19}, {246, 3, 16}, {250, 32, 0},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.at);
        EXPECT_EQ(Field<float>(r, f.at), F(f.array, f.index));
    }
    EXPECT_GT(Field<float>(r, 206), 0.0f);
    EXPECT_GT(Field<float>(r, 250), 0.0f);
    EXPECT_EQ(Field<float>(r, 230), Wedge()->CalcBlock().baseDensity);
    EXPECT_EQ(Field<float>(r, 238), Wedge()->CalcBlock().Zb);
    EXPECT_EQ(Field<float>(r, 242), Wedge()->CalcBlock().Zf);
    uint8_t method[3] = {};
    Wedge()->FillMethodInfo(method, kSuWedgeMethod);
    EXPECT_EQ(std::memcmp(r + 254, method, 3), 0);
    // 178: the orifice run's seven factors, the period's extension first.
    uint32_t factors[7] = {};
    Wedge()->GetFactorSet(factors);
    EXPECT_EQ(std::memcmp(r + 178, factors, sizeof factors), 0);
    EXPECT_EQ(Field<float>(r, 178), Wedge()->CalcBlock().extension);
    EXPECT_GT(Field<float>(r, 178), 0.0f);
    EXPECT_EQ(Field<float>(r, 202), Wedge()->CalcBlock().Cd);
}

}  // namespace
}  // namespace qx::suwedgetest
