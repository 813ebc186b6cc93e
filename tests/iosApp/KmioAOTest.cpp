// The analog-output module on the simulated bus: scaling of percent and
// engineering values into converter counts, the calibration by measured
// currents, fail-safe with the per-channel lease, the restart rewrite of
// the fail-safe block and the files read back.
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "iosApp/kmioApp/KmioPause.h"
#include "iosApp/kmioApp/kmioAO.h"
#include "KmioFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/WriteCfgService.h"

namespace qx::kmiotest {
namespace {

// The position reappears as the 1 after the part number in the file names below.
constexpr uint8_t kAo = 0x52;  // position 1
// Modes, counts, leases and enables are integers at the even address; percent, milliamps and
// calibration are floats at the odd one.
constexpr uint8_t kEven = kAo, kOdd = kAo + 1;
constexpr const char* kCal1 = "/qxData/Calibration/IOS_CAL/KMIO-A/6417312-1-AO1.cal";
constexpr const char* kCfg1 = "/qxData/IOS/6417312-1-AO1.cfg";
// Values that a float register can carry but that must reach neither the output nor the line.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The pause hook is a plain function without a context argument, so the recorded times need a
// global. RecordPause returns at once, and SetUp clears the list for each test.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t ms) { g_pauses.push_back(ms); }

// The 4 mA count and the counts per percent of two measured end currents,
// worked out as the scaling is defined: counts per mA over the 0-4095 range.
struct Line {
    double b4, cpp;
    uint16_t Counts(double percent) const
    {
        const double top = b4 + 100 * cpp + 0.5;
        return static_cast<uint16_t>(std::clamp(b4 + percent * cpp + 0.5, b4, top));
    }
};
// low and high are the currents measured at counts 0 and 4095; high must be the larger one. For
// 3.84 and 21.38 mA m is about 233.47 counts per mA.
Line LineOf(float low, float high)
{
    const double m = 4095.0 / (static_cast<double>(high) - low);
    // 0.16 mA above the low end is 37.35 counts; with 0.5 added and the fraction cut off that is
    // 37.
    const double b4 = std::trunc(0.5 + (4.0 - low) * m);
    // The span from 4 to 20 mA is cut to whole counts before the division, so the result has at
    // most two decimals: 3736 / 100 = 37.36.
    return {b4, std::trunc(0.5 + (20.0 - low) * m - b4) / 100.0};
}

class KmioAOTest : public KmioTest {
protected:
    void SetUp() override
    {
        StandAlone();
        KmioTest::SetUp();
        g_pauses.clear();
        SetKmioPause(RecordPause);
    }
    // The recording hook stays in place until the base class has finished, then it is removed so
    // that no later test records into this list.
    void TearDown() override
    {
        KmioTest::TearDown();
        SetKmioPause(nullptr);
    }
    void Online()
    {
        // Restart comes through here with the module still plugged, so it is plugged only when
        // absent.
        if (!bus.Present(kAo))
            bus.Plug(kAo);
        StartApp();
        Cycle();
        ASSERT_EQ(app->ModuleState(kAo), KmioStateOnline);
        ao = dynamic_cast<Ckmio6417312*>(app->ModuleAt(kAo));
        ASSERT_NE(ao, nullptr);
    }
    void Restart()
    {
        // Written before the stop, since the restarted app has nothing but the files to go by.
        // Online then fetches the new module object.
        app->WriteConfig();
        StopApp();
        Online();
    }
    // The output counts of a channel in the module's image.
    uint16_t Image(int channel, uint16_t base = kAoOutputRegister)
    {
        // Two bytes per channel, low byte first. A short read gives 0xFFFF, which lies above the
        // 4095 of the converter and so cannot pass for a count.
        const std::string b = bus.Peek(kAo, static_cast<uint16_t>(base + 2 * channel), 2);
        return b.size() == 2 ? static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8)
                             : 0xFFFF;
    }
    Ckmio6417312* ao = nullptr;
};

TEST_F(KmioAOTest, DefaultScalingTurnsPercentAndMilliampsIntoCounts)
{
    Online();
    const Line d = LineOf(3.84f, 21.38f);
    // The helper's own results are pinned to plain numbers first, because the expectations below
    // are computed with it.
    ASSERT_EQ(d.b4, 37.0);
    ASSERT_NEAR(d.cpp, 37.36, 1e-9);
    struct Case {
        uint16_t index;
        float value;
        uint16_t counts;
    };
    // Indices 0 to 3 take percent, 4 to 7 milliamps for the same four channels. 12 mA is midway
    // between 4 and 20, so it must give the count of 50 %.
    const Case cases[] = {
        {0, 0.0f, 37},   {0, 100.0f, 3773}, {0, 150.0f, 3773}, {0, -20.0f, 37},
        {0, 50.0f, d.Counts(50)},           {1, 25.0f, d.Counts(25)},
        {4, 4.0f, 37},   {4, 20.0f, 3773},  {5, 12.0f, d.Counts(50)},
    };
    for (const Case& c : cases) {
        // The low two bits are the channel in both groups: index 5 is channel index 1 in
        // milliamps.
        const int ch = c.index & 3;
        EXPECT_EQ(Set<float>(kOdd, c.index, c.value), 4) << c.index << " " << c.value;
        EXPECT_EQ(Image(ch), c.counts) << c.index << " " << c.value;
        EXPECT_EQ(Get<uint32_t>(kEven, 4 + ch), c.counts);
    }
    // The last write to this channel was 20 mA at index 4; read back as percent it is 100.
    EXPECT_NEAR(Get<float>(kOdd, 0), 100.0f, 0.02f);
    EXPECT_NEAR(Get<float>(kOdd, 4), 20.0f, 0.01f);
    // Counts written directly are held to the 4-20 mA range.
    EXPECT_EQ(Set<uint32_t>(kEven, 6, 5000), 4);
    EXPECT_EQ(Image(2), 3773);
    EXPECT_EQ(Set<uint32_t>(kEven, 6, 3), 4);
    EXPECT_EQ(Image(2), 37);
    // Derived values and items of the defaults.
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 80), 37.0f);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 81), 37.36f);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 83), 6.25f);
    EXPECT_NEAR(Get<float>(kOdd, 16 + 1), 3.84f, 2e-3);
    EXPECT_NEAR(Get<float>(kOdd, 16 + 4), 21.38f, 2e-3);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 16 + 3), 4095.0f);
    float f = 0;
    EXPECT_EQ(AppRegisterGet(kIoSlot, kOdd, 16 + 8, &f, 4), 0);
    // Four channels of five values end at 99, so index 100 reads nothing.
    EXPECT_EQ(AppRegisterGet(kIoSlot, kOdd, 100, &f, 4), 0);
    EXPECT_EQ(ao->GetDescription(), NVX_String(L"1:52 AO Module"));
}

TEST_F(KmioAOTest, ValuesThatAreNotFiniteAreRefused)
{
    Online();
    // Starts from a valid output in mid-range, so that a refused value that still moved it would
    // be seen.
    ASSERT_EQ(Set<float>(kOdd, 0, 50.0f), 4);
    const uint16_t before = Image(0);
    for (float v : {kNaN, kInf, -kInf}) {
        // Percent, milliamps, both measured currents and two further calibration items of the
        // first channel, so each way in is tried with each value.
        for (uint16_t index : {0, 4, 16 + 1, 16 + 4, 16 + 6, 16 + 7})
            EXPECT_EQ(Set<float>(kOdd, index, v), 0) << index << " " << v;
    }
    EXPECT_EQ(Image(0), before);
    // A refused value must not even open a calibration.
    EXPECT_FALSE(app->IsCalibrating());
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 81), 37.36f);
}

TEST_F(KmioAOTest, CalibrationByMeasuredCurrentsMovesTheEnds)
{
    Online();
    struct Case {
        float low, high;
    };
    const Case cases[] = {{3.9f, 21.0f}, {3.5f, 20.5f}, {4.0f, 22.0f}};
    int ch = 0;
    for (const Case& c : cases) {
        // Each channel has a block of 16 calibration items, the first one starting at index 16.
        const uint16_t base = static_cast<uint16_t>(16 + 16 * ch);
        // The order of a real calibration: drive the output to count 0, enter the current measured
        // there, drive it to 4095, enter that current, then commit with offset 15.
        EXPECT_EQ(Set<float>(kOdd, base + 0, 0.0f), 4);
        EXPECT_EQ(Image(ch), 0);
        EXPECT_TRUE(app->IsCalibrating());
        EXPECT_EQ(Set<float>(kOdd, base + 1, c.low), 4);
        EXPECT_EQ(Set<float>(kOdd, base + 3, 0.0f), 4);
        EXPECT_EQ(Image(ch), 4095);
        EXPECT_EQ(Set<float>(kOdd, base + 4, c.high), 4);
        // Each item used sets the bit of its offset: 0, 1, 3 and 4 give 1 + 2 + 8 + 16 = 27.
        EXPECT_EQ(Get<uint32_t>(kEven, ch), 1u | 2u | 8u | 16u);
        EXPECT_EQ(Set<float>(kOdd, base + 15, 0.0f), 4);
        EXPECT_FALSE(app->IsCalibrating());
        const Line l = LineOf(c.low, c.high);
        EXPECT_FLOAT_EQ(Get<float>(kOdd, 80 + 5 * ch), static_cast<float>(l.b4)) << c.low;
        EXPECT_FLOAT_EQ(Get<float>(kOdd, 81 + 5 * ch), static_cast<float>(l.cpp)) << c.low;
        // The output stood at 4095 for the second measurement; the commit brings it down to the
        // 100 % count of the new line.
        EXPECT_EQ(Image(ch), l.Counts(100)) << "left at 100 %";
        EXPECT_EQ(Get<uint32_t>(kEven, ch), 128u);
        ASSERT_EQ(Set<float>(kOdd, ch, 0.0f), 4);
        // 0 % must now give the new 4 mA count: 24 for 3.9 to 21 mA, and 0 for 4 to 22 mA, where
        // count 0 already gives 4 mA.
        EXPECT_EQ(Image(ch), static_cast<uint16_t>(l.b4));
        ++ch;
    }
    Restart();
    const std::string cal = root.read(kCal1);
    ASSERT_EQ(cal.size(), 51u);
    EXPECT_EQ(cal.substr(0, 3), std::string("\x01\x03\x00", 3));
    EXPECT_EQ(root.read(kCfg1).size(), 19u);
    const Line l = LineOf(3.9f, 21.0f);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 80), static_cast<float>(l.b4));
    // The count after the restart shows that the line read from the file is used for the output,
    // not merely reported.
    ASSERT_EQ(Set<float>(kOdd, 0, 100.0f), 4);
    EXPECT_EQ(Image(0), l.Counts(100));
    EXPECT_NEAR(Get<float>(kOdd, 16 + 1), 3.9f, 0.01f);
}

TEST_F(KmioAOTest, CommitsThatMakeNoLineChangeNothing)
{
    Online();
    // Only the output set to count 0 on a fresh channel.
    EXPECT_EQ(Set<float>(kOdd, 16 + 0, 0.0f), 4);
    EXPECT_EQ(Set<float>(kOdd, 16 + 15, 0.0f), 0);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 80), 37.0f);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 81), 37.36f);
    // Equal or reversed end currents give no positive slope.
    for (float high : {3.84f, 3.0f}) {
        // Works on channel index 1, whose block starts at 32. 3.84 against 3.84 leaves no span to
        // divide by, and 3.0 would make the line fall.
        EXPECT_EQ(Set<float>(kOdd, 32 + 1, 3.84f), 4);
        EXPECT_EQ(Set<float>(kOdd, 32 + 4, high), 4);
        EXPECT_EQ(Set<float>(kOdd, 32 + 15, 0.0f), 0) << high;
        // 85 and 86 are 80 and 81 moved on by the five values of a channel.
        EXPECT_FLOAT_EQ(Get<float>(kOdd, 85), 37.0f);
        EXPECT_FLOAT_EQ(Get<float>(kOdd, 86), 37.36f);
    }
    // Cancel drops the working copy.
    EXPECT_EQ(Set<float>(kOdd, 32 + 14, 0.0f), 4);
    EXPECT_FALSE(app->IsCalibrating());
    EXPECT_EQ(Get<uint32_t>(kEven, 1), 128u);
    EXPECT_EQ(Set<float>(kOdd, 32 + 9, 1.0f), 0);
}

TEST_F(KmioAOTest, ARestartedModuleGetsItsFailSafeBlockThenRegister111)
{
    Online();
    // Fail-safe value 25 % on channel 1 through the calibration.
    ASSERT_EQ(Set<float>(kOdd, 16 + 7, 25.0f), 4);
    // The fail-safe value is a calibration item too and counts only after the commit.
    ASSERT_EQ(Set<float>(kOdd, 16 + 15, 0.0f), 4);
    const uint16_t fs = LineOf(3.84f, 21.38f).Counts(25);
    EXPECT_EQ(ao->FailSafeCounts(0), fs);
    app->RunOutputPass();
    EXPECT_EQ(Image(0, kAoFailSafeRegister), fs);
    // The first output pass has sent the block. With the log emptied, a second pass must write
    // nothing, so what is written further down is owed to the restart alone.
    root.write(bus.File(kAo, "writes"), "");
    g_pauses.clear();
    app->RunOutputPass();
    EXPECT_EQ(bus.Writes(kAo), "") << "nothing owed";
    bus.SetStatus(kAo, 0x08);
    // The cycle notices the restart status; the output pass after it does the rewriting.
    Cycle();
    app->RunOutputPass();
    const std::string w = bus.Writes(kAo);
    const size_t block = w.find("72: ");
    const size_t after = w.find("111: 05 00");
    ASSERT_NE(block, std::string::npos) << w;
    ASSERT_NE(after, std::string::npos) << w;
    // Both writes being present is not enough: the block at register 72 has to come before the
    // write to 111.
    EXPECT_LT(block, after);
    // The list was cleared before the quiet pass, so exactly one pause belongs to the whole
    // rewrite.
    EXPECT_EQ(g_pauses, std::vector<uint32_t>{65});
}

TEST_F(KmioAOTest, FailSafeHoldsEnabledChannelsUnlessALeaseIsHeld)
{
    Online();
    ASSERT_EQ(Set<float>(kOdd, 16 + 7, 25.0f), 4);
    ASSERT_EQ(Set<float>(kOdd, 16 + 15, 0.0f), 4);
    const Line d = LineOf(3.84f, 21.38f);
    // Enables are taken only in local control.
    EXPECT_EQ(Set<uint32_t>(kEven, 12, 1), 0);
    // Selects local control; the same enable that was refused one line earlier is then taken.
    ASSERT_EQ(Set<uint32_t>(244, 104, 1), 4);
    EXPECT_EQ(Set<uint32_t>(kEven, 12, 1), 4);
    EXPECT_EQ(Get<uint32_t>(kEven, 12), 1u);
    // Both channels are driven to 80 %, but only the first is enabled for fail-safe, so the second
    // shows what a channel left alone does.
    ASSERT_EQ(Set<float>(kOdd, 0, 80.0f), 4);
    ASSERT_EQ(Set<float>(kOdd, 1, 80.0f), 4);
    ASSERT_EQ(Set<uint32_t>(244, 100, 1), 4);
    // After the one heartbeat written to 244.100, four cycles without another bring on fail-safe.
    // The first channel goes to 971 counts (25 %), the second stays at 3026 (80 %).
    Cycle(4);
    ASSERT_TRUE(app->OutputsInFailSafe());
    EXPECT_EQ(Image(0), d.Counts(25));
    EXPECT_EQ(Image(1), d.Counts(80)) << "not enabled";
    // Writes to the held channel are ignored, to the other taken.
    EXPECT_EQ(Set<float>(kOdd, 0, 60.0f), 0);
    EXPECT_EQ(Set<uint32_t>(kEven, 4, 1000), 0);
    EXPECT_EQ(Image(0), d.Counts(25));
    EXPECT_EQ(Set<float>(kOdd, 1, 60.0f), 4);
    // The lease lets its holder drive the channel; its release puts the
    // fail-safe value back.
    EXPECT_EQ(Set<uint32_t>(kEven, 8, 1), 4);
    EXPECT_EQ(Get<uint32_t>(kEven, 8), 0u) << "held by this thread";
    EXPECT_EQ(Set<float>(kOdd, 0, 60.0f), 4);
    EXPECT_EQ(Image(0), d.Counts(60));
    // Another thread sees it held and can neither drive nor calibrate.
    std::thread other([this, d] {
        EXPECT_EQ(Get<uint32_t>(kEven, 8), 1u);
        EXPECT_EQ(Set<float>(kOdd, 16 + 0, 0.0f), 0);
        EXPECT_EQ(Image(0), d.Counts(60));
    });
    other.join();
    // Released by the thread that took it; the app is still in fail-safe, so the output falls back
    // from 60 % to 25 %.
    EXPECT_EQ(Set<uint32_t>(kEven, 8, 0), 4);
    EXPECT_EQ(Image(0), d.Counts(25));
    // Restore by 244.103 with a heartbeat; the next write drives it again.
    ASSERT_EQ(Set<uint32_t>(244, 100, 1), 4);
    ASSERT_EQ(Set<uint32_t>(244, 103, 1), 4);
    Cycle();
    ASSERT_FALSE(app->OutputsInFailSafe());
    EXPECT_EQ(Set<float>(kOdd, 0, 60.0f), 4);
    EXPECT_EQ(Image(0), d.Counts(60));
    // Mode 2 arms every channel, mode 0 none.
    for (uint32_t mode : {2u, 0u}) {
        ASSERT_EQ(Set<uint32_t>(244, 104, mode), 4);
        for (uint16_t i = 12; i < 16; ++i)
            EXPECT_EQ(Get<uint32_t>(kEven, i), mode == 2 ? 1u : 0u) << mode << " " << i;
    }
}

TEST_F(KmioAOTest, FilesWithoutASoundLineFallBackToTheDefaults)
{
    struct Case {
        const char* what;
        int field;  // float index after the mask word
        float value;
        bool taken;
    };
    // One field is spoiled per row and the rest keep their defaults, so a rejection can be put
    // down to that field. The first row is the control: a changed but usable value has to be
    // taken.
    const Case cases[] = {
        {"sound", 1, 40.0f, true},         {"zero per percent", 1, 0.0f, false},
        {"negative per percent", 1, -3.0f, false}, {"NaN per percent", 1, kNaN, false},
        {"infinite 4 mA", 0, kInf, false}, {"negative 4 mA", 0, -5.0f, false},
        {"NaN offset", 4, kNaN, false},    {"zero per unit", 3, 0.0f, false},
    };
    Online();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A default-constructed object supplies a complete calibration set to start from.
        CAOData d;
        AOCalSet s = d.set;
        float* f = &s.count4mA;
        f[c.field] = c.value;
        // The same three leading bytes that a calibration written by the app carries, so the row
        // is decided by its field and not by the header.
        std::string bytes("\x01\x03\x00", 3);
        bytes.append(reinterpret_cast<const char*>(&s), sizeof s);
        root.write(kCal1, bytes);
        // Pulled and plugged again: the module reads its files.
        bus.Pull(kAo);
        // The app has to notice the removal in a cycle of its own; only then does plugging the
        // module again make it read the new file.
        app->ForcePresenceScan();
        Cycle();
        bus.Plug(kAo);
        app->ForcePresenceScan();
        Cycle();
        ASSERT_EQ(app->ModuleState(kAo), KmioStateOnline);
        if (c.taken) {
            EXPECT_FLOAT_EQ(Get<float>(kOdd, 81), 40.0f);
        } else {
            EXPECT_FLOAT_EQ(Get<float>(kOdd, 80), 37.0f);
            EXPECT_FLOAT_EQ(Get<float>(kOdd, 81), 37.36f);
        }
        // Whichever line is in use, full output must fit the converter: the sound row gives 37 +
        // 100 * 40 = 4037, still under 4095.
        EXPECT_EQ(Set<float>(kOdd, 0, 100.0f), 4);
        EXPECT_LE(Image(0), 4095);
    }
}

TEST_F(KmioAOTest, DefaultsDeleteTheFilesAndRewriteTheBlock)
{
    Online();
    // Enables are taken in local control only, so this has to come before the next write.
    ASSERT_EQ(Set<uint32_t>(244, 104, 1), 4);
    ASSERT_EQ(Set<uint32_t>(kEven, 13, 1), 4);
    app->WriteConfig();
    // The file must be there first, or its absence at the end would prove nothing.
    ASSERT_TRUE(root.exists(kCal1));
    const std::string cfg = root.read("/qxData/IOS/6417312-1-AO3.cfg");
    ASSERT_EQ(cfg.size(), 19u);
    EXPECT_EQ(cfg.substr(3 + 4, 4), std::string("\x01\x00\x00\x00", 4));
    // Empties the log, so that the three messages looked for below stem from the reset and the
    // write after it.
    qx::test::DrainSystemLog();
    ao->SetDefaults();
    // The enable is gone as soon as the defaults are set; the files are checked after WriteConfig.
    EXPECT_EQ(Get<uint32_t>(kEven, 13), 0u);
    app->WriteConfig();
    EXPECT_FALSE(root.exists(kCal1));
    const std::string log = qx::test::DrainSystemLog();
    EXPECT_NE(log.find("Reset AO.1 to default configuration"), std::string::npos) << log;
    EXPECT_NE(log.find("Deleted Calibration File"), std::string::npos) << log;
    EXPECT_NE(log.find("Deleted Configuration File"), std::string::npos) << log;
    // Setting the defaults also makes the fail-safe block due again, and the write to register 111
    // marks its end.
    app->RunOutputPass();
    EXPECT_NE(bus.Writes(kAo).find("111: 05 00"), std::string::npos);
}

}  // namespace
}  // namespace qx::kmiotest
