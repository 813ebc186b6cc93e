// The analog-input module on the simulated bus: readings against the
// reference, calibration by range ends, by commands and by the request
// block, the option masks, the files and their reading back after a
// restart.
#include <cmath>
#include <cstring>

#include "iosApp/kmioApp/kmioAI.h"
#include "KmioFixture.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/AppFactory.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::kmiotest {
namespace {

constexpr uint8_t kAi = 0x70;
// The module answers at two addresses: modes, counts and mask bits are integers at the even one,
// while scaled values and calibration are floats at the odd one.
constexpr uint8_t kEven = kAi, kOdd = kAi + 1;
// File names count channels from 1, register indices from 0: this file belongs to index 0.
constexpr const char* kCal1 = "/qxData/Calibration/IOS_CAL/KMIO-A/6417305-0-AI1.cal";
constexpr const char* kCfg = "/qxData/IOS/6417305-0.cfg";

// A 20-bit reading as the module sends it.
std::string Reading(int32_t v)
{
    // Going through unsigned gives the low 20 bits of a negative value in two's complement; -1
    // becomes 0xFFFFF.
    const uint32_t u = static_cast<uint32_t>(v) & 0xFFFFF;
    // Bits 0 to 2 go into the low bits of the first byte and the sign, bit 19, into its bit 3. The
    // second byte takes bits 3 to 10, the third bits 11 to 18. For 6161 that gives 1, 2 and 3,
    // since 6161 = 1 + 2 * 8 + 3 * 2048.
    const uint8_t b0 = static_cast<uint8_t>((u & 7) | ((u >> 16) & 0x08));
    const uint8_t b1 = static_cast<uint8_t>((u >> 3) & 0xFF);
    const uint8_t b2 = static_cast<uint8_t>((u >> 11) & 0xFF);
    return std::string{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
}

class KmioAITest : public KmioTest {
protected:
    void SetUp() override
    {
        StandAlone();
        KmioTest::SetUp();
    }
    // Kept apart from SetUp so that a test can first write files for the module to read as it
    // comes up. One cycle after the start must be enough to bring it online.
    void Online()
    {
        bus.Plug(kAi);
        StartApp();
        Cycle();
        ASSERT_EQ(app->ModuleState(kAi), KmioStateOnline);
        ai = dynamic_cast<Ckmio6417305*>(app->ModuleAt(kAi));
        ASSERT_NE(ai, nullptr);
    }
    // Channel readings (counts before the reference) and the reference.
    void Readings(std::initializer_list<int32_t> channels, int32_t reference)
    {
        std::string b;
        for (int32_t c : channels)
            b += Reading(c);
        // Channels not given read as raw 0. Eight channels of three bytes fill 24 bytes, which
        // puts the reference right behind them; one more byte or less would shift it.
        b.resize(24, '\0');
        b += Reading(reference);
        bus.Poke(kAi, kAiRawRegister, b);
        // The poked registers reach the app's values only through a cycle.
        Cycle();
    }
    // The configuration is written before the stop, so that the new app reads back what the old
    // one held. The module object goes with the old app, so the pointer has to be fetched again.
    void Restart()
    {
        app->WriteConfig();
        StopApp();
        StartApp();
        Cycle();
        ai = dynamic_cast<Ckmio6417305*>(app->ModuleAt(kAi));
        ASSERT_NE(ai, nullptr);
    }
    // Borrowed from the app; valid until StopApp.
    Ckmio6417305* ai = nullptr;
};

TEST_F(KmioAITest, ReadingsAreTwentyBitTwosComplement)
{
    struct Case {
        uint8_t b[3];
        int32_t v;
    };
    // The ends of the range, -1, zero, and one value with different content in each byte, so that
    // swapped bytes would show.
    const Case cases[] = {
        {{0x08, 0, 0}, -524288}, {{0x07, 0xFF, 0xFF}, 524287}, {{0x0F, 0xFF, 0xFF}, -1},
        {{0x01, 0x02, 0x03}, 1 + 16 + 6144}, {{0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeAiReading(c.b), c.v);
        // The encoder is checked against the same table, as the other tests rely on it to feed the
        // module.
        EXPECT_EQ(Reading(c.v), std::string(reinterpret_cast<const char*>(c.b), 3)) << c.v;
    }
}

TEST_F(KmioAITest, ValuesFollowTheCountsAgainstTheReference)
{
    Online();
    // The reference is subtracted from each channel: 10000 - 1000 = 9000, 1000 - 1000 = 0, -3000 -
    // 1000 = -4000.
    Readings({10000, 1000, -3000}, 1000);
    EXPECT_EQ(Get<int32_t>(kEven, 8), 9000);
    EXPECT_EQ(Get<int32_t>(kEven, 9), 0);
    EXPECT_EQ(Get<int32_t>(kEven, 10), -4000);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 0), 9000 * kAiCountScale);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 1), 0.0f);
    EXPECT_EQ(Get<uint32_t>(kEven, 0), 128u);
    // Beyond the eight channels nothing is read.
    float f = 0;
    EXPECT_EQ(AppRegisterGet(kIoSlot, kOdd, 8, &f, 4), 0);
    EXPECT_EQ(AppRegisterGet(kIoSlot, kOdd, 264, &f, 4), 0);
    EXPECT_EQ(AppRegisterGet(kIoSlot, kEven, 32, &f, 4), 0);
    // A scaled reading cannot be written; the call reports 0 bytes taken.
    EXPECT_EQ(Set<float>(kOdd, 0, 1.0f), 0);

    // A restarted module keeps the old readings and gets its masks again.
    app->RunOutputPass();
    // In the cycle that sees this status the poked 20000 is not taken and index 8 stays at 9000.
    // After the next output pass has sent both masks, the same reading comes through.
    bus.SetStatus(kAi, 0x08);
    Readings({20000}, 0);
    EXPECT_EQ(Get<int32_t>(kEven, 8), 9000);
    app->RunOutputPass();
    EXPECT_NE(bus.Writes(kAi).find("51: 00"), std::string::npos) << bus.Writes(kAi);
    EXPECT_NE(bus.Writes(kAi).find("52: 00"), std::string::npos);
    Readings({20000}, 0);
    EXPECT_EQ(Get<int32_t>(kEven, 8), 20000);
}

TEST_F(KmioAITest, RangeEndsCalibrateAndSurviveARestart)
{
    Online();
    // One fixed reading serves the whole test, so a change in the value comes from the curve
    // alone.
    Readings({26000}, 0);
    const float scaled = 26000 * kAiCountScale;
    // Low end: point 1 at raw 0, nothing stored yet.
    EXPECT_EQ(Set<float>(kOdd, 248, 0.0f), 4);
    // 64 stands for a calibrated channel, the added 1 for point 1 entered. Until the commit the
    // value is still computed with the old scaling.
    EXPECT_EQ(Get<uint32_t>(kEven, 0), 64u | 1u);
    EXPECT_TRUE(app->IsCalibrating());
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 0), scaled);
    // High end: point 5 at raw 75.06 and the commit.
    EXPECT_EQ(Set<float>(kOdd, 249, 100.0f), 4);
    EXPECT_FALSE(app->IsCalibrating());
    EXPECT_EQ(Get<uint32_t>(kEven, 0), 64u);
    // The line runs through (0, 0) and (75.06, 100), so the scaled reading is multiplied by 100 /
    // 75.06, about 1.332. Index 184 below reads back that slope.
    EXPECT_NEAR(Get<float>(kOdd, 0), scaled * 100.0 / 75.06, 1e-4);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 248), 0.0f);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 249), 100.0f);
    EXPECT_NEAR(Get<float>(kOdd, 146), 75.06f / 2, 1e-4);  // raw point 3, midpoint
    EXPECT_NEAR(Get<float>(kOdd, 184), 100.0 / 75.06, 1e-5);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 16 + 5), 100.0f);

    Restart();
    const std::string cal = root.read(kCal1);
    ASSERT_EQ(cal.size(), 83u);
    // The length is passed explicitly because the literal contains a zero byte.
    EXPECT_EQ(cal.substr(0, 3), std::string("\x01\x05\x00", 3));
    Readings({26000}, 0);
    EXPECT_EQ(Get<uint32_t>(kEven, 0), 64u);
    EXPECT_NEAR(Get<float>(kOdd, 0), scaled * 100.0 / 75.06, 1e-4);

    // The high end alone: through point 1 as stored.
    EXPECT_EQ(Set<float>(kOdd, 249, 50.0f), 4);
    EXPECT_NEAR(Get<float>(kOdd, 0), scaled * 50.0 / 75.06, 1e-4);

    // Mode switches: the default, then the stored curve again.
    EXPECT_EQ(Set<uint32_t>(kEven, 0, 128), 4);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 0), scaled);
    // Writing while the default is selected must not lose the curve: mode 64 brings it back right
    // after.
    app->WriteConfig();
    EXPECT_EQ(Set<uint32_t>(kEven, 0, 64), 4);
    EXPECT_NEAR(Get<float>(kOdd, 0), scaled * 50.0 / 75.06, 1e-4);
    // 32, the state a zero shift leaves behind, cannot be selected by writing the mode.
    EXPECT_EQ(Set<uint32_t>(kEven, 0, 32), 0);
}

TEST_F(KmioAITest, CommandsTakeTheCurrentReading)
{
    Online();
    Readings({0, 10000}, 0);
    const float x = 10000 * kAiCountScale;
    // Zero shift on channel 2 to 5.0.
    EXPECT_EQ(Set<float>(kOdd, 32 + 0, 5.0f), 4);
    EXPECT_EQ(Get<uint32_t>(kEven, 1), 32u);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 1), 5.0f);
    // Offset 6 reads back the shift itself: the wanted 5.0 less the unshifted reading.
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 32 + 6), 5.0f - x);
    // Points 1 and 5 at two readings, then the commit.
    EXPECT_EQ(Set<float>(kOdd, 32 + 1, 10.0f), 4);
    // A point is paired with the reading present when it is entered, so the input has to change
    // between the two. The line then runs through 10 at 10000 counts and 90 at 30000.
    Readings({0, 30000}, 0);
    EXPECT_EQ(Set<float>(kOdd, 32 + 5, 90.0f), 4);
    EXPECT_EQ(Set<float>(kOdd, 32 + 15, 0.0f), 4);
    EXPECT_EQ(Get<uint32_t>(kEven, 1), 64u);
    EXPECT_NEAR(Get<float>(kOdd, 1), 90.0f, 1e-4);
    Readings({0, 20000}, 0);
    // 20000 counts lie midway between the points, so the value is (10 + 90) / 2 = 50.
    EXPECT_NEAR(Get<float>(kOdd, 1), 50.0f, 1e-4);
    // A commit of equal points is refused and keeps the curve.
    EXPECT_EQ(Set<float>(kOdd, 32 + 1, 0.0f), 4);
    EXPECT_EQ(Set<float>(kOdd, 32 + 5, 100.0f), 4);
    EXPECT_EQ(Set<float>(kOdd, 32 + 15, 0.0f), 0);
    EXPECT_NEAR(Get<float>(kOdd, 1), 50.0f, 1e-4);
    // Cancel and unknown commands.
    EXPECT_EQ(Set<float>(kOdd, 32 + 1, 3.0f), 4);
    EXPECT_EQ(Set<float>(kOdd, 32 + 14, 0.0f), 4);
    EXPECT_FALSE(app->IsCalibrating());
    EXPECT_EQ(Set<float>(kOdd, 32 + 9, 0.0f), 0);
}

TEST_F(KmioAITest, RequestBlockCalibratesAChannel)
{
    Online();
    // Sent as raw bytes, so the layout is the protocol: 6 words of 4 bytes and 5 pairs of 8 make
    // 64, which the static_assert holds fixed.
    struct Block {
        uint32_t words[6];
        float pairs[5][2];
    };
    static_assert(sizeof(Block) == 64);
    // Fills the words for the module, the channel, the commit flag and the number of points,
    // leaving the others 0. Each pair is the wanted value followed by the raw value. The result is
    // the number of bytes taken, 64 or 0.
    const auto send = [&](uint32_t channel, uint32_t points, bool commit, std::initializer_list<std::pair<float, float>> p) {
        Block b{};
        b.words[1] = kOdd;
        b.words[2] = channel;
        b.words[3] = commit ? 1 : 0;
        b.words[5] = points;
        int i = 0;
        for (auto [v, r] : p) {
            b.pairs[i][0] = v;
            b.pairs[i][1] = r;
            ++i;
        }
        return AppRegisterSet(kIoSlot, 250, 8, &b, sizeof b);
    };
    Readings({0, 0, 0, 10000 * 3}, 0);
    const float x = 30000 * kAiCountScale;
    // Two points (1 and 5) without the commit: nothing stored.
    EXPECT_EQ(send(3, 2, false, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {100, 2 * x}}), 64);
    // 17 is 1 + 16, one bit each for points 1 and 5, beside the 64 of a calibrated channel.
    EXPECT_EQ(Get<uint32_t>(kEven, 3), 64u | 17u);
    EXPECT_EQ(send(3, 2, true, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {100, 2 * x}}), 64);
    EXPECT_EQ(Get<uint32_t>(kEven, 3), 64u);
    // The line maps 0 to 0 and 2x to 100, so the present reading x gives 50.
    EXPECT_NEAR(Get<float>(kOdd, 3), 50.0f, 1e-3);
    // One point: a zero shift.
    EXPECT_EQ(send(4, 1, false, {{7, 2}}), 64);
    EXPECT_EQ(Get<uint32_t>(kEven, 4), 32u);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 4), 5.0f);
    // A channel beyond the eight is refused.
    EXPECT_EQ(send(8, 1, true, {{7, 2}}), 0);
    EXPECT_EQ(send(0x10000 + 9, 1, true, {{7, 2}}), 0);
    app->WriteConfig();
    EXPECT_EQ(root.read("/qxData/Calibration/IOS_CAL/KMIO-A/6417305-0-AI4.cal").size(), 83u);
    EXPECT_EQ(root.read("/qxData/Calibration/IOS_CAL/KMIO-A/6417305-0-AI5.cal").size(), 83u);
}

TEST_F(KmioAITest, MasksAreStoredAndSentToTheModule)
{
    Online();
    // Storing and sending once up front settles what the start left pending, before the masks
    // change.
    app->WriteConfig();
    app->RunOutputPass();
    // Indices 16 to 23 are the bits of mask A and 24 to 31 those of mask B. Bits 0 and 2 make
    // 0x05, bit 7 makes 0x80, sent to registers 51 and 52.
    EXPECT_EQ(Set<uint32_t>(kEven, 16, 1), 4);
    EXPECT_EQ(Set<uint32_t>(kEven, 16 + 2, 1), 4);
    EXPECT_EQ(Set<uint32_t>(kEven, 24 + 7, 1), 4);
    EXPECT_EQ(Get<uint32_t>(kEven, 18), 1u);
    EXPECT_EQ(Get<uint32_t>(kEven, 17), 0u);
    EXPECT_EQ(Get<uint32_t>(kEven, 31), 1u);
    app->RunOutputPass();
    EXPECT_NE(bus.Writes(kAi).find("51: 05"), std::string::npos) << bus.Writes(kAi);
    EXPECT_NE(bus.Writes(kAi).find("52: 80"), std::string::npos);
    app->WriteConfig();
    // Three leading bytes, then mask A and mask B.
    EXPECT_EQ(root.read(kCfg), std::string("\x01\x03\x00\x05\x80", 5));
    // Clearing bit 0 takes mask A from 5 to 4, the value expected after the restart.
    EXPECT_EQ(Set<uint32_t>(kEven, 16, 0), 4);
    EXPECT_EQ(Get<uint32_t>(kEven, 16), 0u);
    Restart();
    EXPECT_EQ(ai->MaskA(), 4);
    EXPECT_EQ(ai->MaskB(), 0x80);
    EXPECT_EQ(Get<uint32_t>(kEven, 8 + 8), 0u);  // mask A, channel 1: index 16
}

TEST_F(KmioAITest, OldConfigAndCalibrationFilesAreRead)
{
    // A configuration of another version takes what is there; an old
    // 4-byte calibration is a zero shift and is rewritten in the new form.
    root.write("/qxData/IOS/6417305-0.cfg", std::string("\x01\x02\x00\x03", 4));
    root.write(kCal1, std::string("\x00\x00\x80\x3f", 4));
    Online();
    EXPECT_EQ(ai->MaskA(), 3);
    EXPECT_EQ(ai->MaskB(), 0);
    EXPECT_EQ(Get<uint32_t>(kEven, 0), 32u);
    Readings({10000}, 0);
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 0), 10000 * kAiCountScale + 1.0f);
    // No register was written in this test, so the module is marked as changed to have its files
    // written again.
    app->MarkModuleConfigChanged(5);
    app->WriteConfig();
    EXPECT_EQ(root.read(kCal1).size(), 83u);
}

TEST_F(KmioAITest, DefaultsDropTheCalibrationFiles)
{
    Online();
    Readings({10000}, 0);
    // A zero shift gives the module a calibration to store; the file must exist before its removal
    // can prove anything.
    ASSERT_EQ(Set<float>(kOdd, 16, 5.0f), 4);
    app->WriteConfig();
    ASSERT_TRUE(root.exists(kCal1));
    ai->SetDefaults();
    EXPECT_NE(qx::test::DrainSystemLog().find(
                  "Reset AI.0 to default configuration. Consider calibrating AIs again."),
              std::string::npos);
    EXPECT_EQ(Get<uint32_t>(kEven, 0), 128u);
    // The mode falls back to 128 at once; the files are looked at after this write, which removes
    // the calibration and stores cleared masks.
    app->WriteConfig();
    EXPECT_FALSE(root.exists(kCal1));
    EXPECT_EQ(root.read(kCfg), std::string("\x01\x03\x00\x00\x00", 5));
    EXPECT_EQ(ai->GetDescription(), NVX_String(L"1:70 AI Module"));
}

// A meter run whose static pressure is channel 1 of AI.0 logs the
// channel's calibration events; a run on another input logs none.
TEST_F(KmioAITest, AMeterRunOnTheChannelLogsItsCalibration)
{
    constexpr uint8_t kRun = 5, kOther = 6;
    RegisterAppClass(kAga3AppType, CreateAga3App);
    // The destructor takes the class out of the registry again even when an ASSERT leaves the test
    // early.
    struct Unregister {
        ~Unregister() { RegisterAppClass(kAga3AppType, nullptr); }
    } unregister;
    bus.Plug(kAi);
    AppManager = new CqxApp(0);
    // The position in the list is the slot number: the last two entries are slots 5 and 6,
    // matching kRun and kOther.
    root.write("/qxData/appTable.cfg", qx::test::TableBytes({{0, "Dir =\\"}, {3, ""}, {3, ""}, {3, ""}, {1, ""},
                                                              {kAga3AppType, ""}, {kAga3AppType, ""}},
                                                             8));
    ASSERT_TRUE(ReadAppTable(AppManager));
    AppManager->StartupComplete();
    app = dynamic_cast<CkmioApp*>(GetApp(kIoSlot));
    ASSERT_NE(app, nullptr);
    Cycle();
    const Register input{kIoSlot, kOdd, 0};
    ASSERT_EQ(AppRegisterSet(kRun, 4, 0, &input, sizeof input), 4);
    // The second run reads the neighbouring channel of the same module, so it would catch events
    // sent to a run for the module instead of the channel.
    const Register other{kIoSlot, kOdd, 1};
    ASSERT_EQ(AppRegisterSet(kOther, 4, 0, &other, sizeof other), 4);
    // Empties the run's event queue and returns the codes in order. A popped buffer belongs to the
    // caller and is deleted here; one too short for a record still adds an entry, so it cannot go
    // unnoticed.
    const auto events = [](uint8_t slot) {
        std::vector<uint16_t> codes;
        auto* run = dynamic_cast<CtubeApp*>(GetApp(slot));
        if (run == nullptr)
            return codes;
        while (CFileBuffer* b = run->EventQueue().Pop()) {
            EventRecord e{};
            if (b->GetData() != nullptr && b->GetSize() >= sizeof e)
                std::memcpy(&e, b->GetData(), sizeof e);
            codes.push_back(static_cast<uint16_t>(e.code));
            delete b;
        }
        return codes;
    };
    // Events from the start and from assigning the inputs are thrown away, so the comparisons
    // below see the calibration only.
    events(kRun);
    events(kOther);
    Readings({26000}, 0);
    ASSERT_EQ(Set<float>(kOdd, 248, 0.0f), 4);
    ASSERT_EQ(Set<float>(kOdd, 249, 100.0f), 4);
    // Default bit cleared, points 1 and 5 entered.
    EXPECT_EQ(events(kRun), (std::vector<uint16_t>{674, 70, 72}));
    EXPECT_TRUE(events(kOther).empty());
    // A zero shift: the new shift, then the pair of readings.
    ASSERT_EQ(Set<float>(kOdd, 16, 101.0f), 4);
    EXPECT_EQ(events(kRun), (std::vector<uint16_t>{707, 729}));
    EXPECT_TRUE(events(kOther).empty());
}

}  // namespace
}  // namespace qx::kmiotest
