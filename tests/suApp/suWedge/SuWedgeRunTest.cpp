// The selectable-units wedge gas run as the device runs it: a simulated
// day from holding registers with its files and records, the cold
// defaults, the wedge's registers, the class files and the setup download.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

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
    EXPECT_GT(run->CalcBlock().qm, 0.0f);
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
    EXPECT_FLOAT_EQ(run->CalcBlock().Y, 1.0f);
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

}  // namespace
}  // namespace qx::suwedgetest
