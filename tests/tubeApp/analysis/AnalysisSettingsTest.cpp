// The calibration-hold count-down, the analysis-update settings record and
// the analysis-source settings with their events.
#include <cmath>

#include "AnalysisFixture.h"

namespace {

using namespace qx::tubetest;

// These tests drive one or two meter runs through register writes and direct config changes, call
// the run's periodic work by hand, and check registers, config and the exact list of logged
// events. Calling Events() takes the events logged so far, so it is called after set-up steps to
// leave only those of the step under test. Hold tests step the count-down pass by pass. The record
// test compares raw bytes, and the source tests compare the packed settings with the word kept in
// the run's state.
class AnalysisSettingsTest : public AnalysisTest {};

// Reads one live item through a copy of the whole gas quality block. The item is not
// range-checked, so it must be a valid index into the block, and t must not be null.
float LiveValueOf(CtubeApp* t, int item)
{
    GasQualityBlock b{};
    t->GetLiveGasQuality(&b);
    return b.item[item];
}

// ---- Calibration hold ---------------------------------------------------------------------------------

struct HoldCase {
    // Becomes the suffix of the generated test name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char* name;
    uint32_t timeout;        // register 2.12 before the hold
    bool requestAtStart;     // the System app's request flag when the hold begins
    // The loop flips the flag at this pass, so a case that starts without a request has it raised
    // here instead of cleared.
    int requestEndsAtPass;   // the flag clears at this pass (0 never)
    bool noRelease;          // register 0.70 (hold by input) set
    // A hold that runs out is released one pass after its count reaches 0: a time-out of 3 leaves
    // 2, 1, 0 after passes 1 to 3, and pass 4 releases it.
    int releasedAtPass;      // 0: still held after the passes
    int passes;
};

class HoldTest : public AnalysisTest, public testing::WithParamInterface<HoldCase> {};

INSTANTIATE_TEST_SUITE_P(
    Holds, HoldTest,
    testing::Values(HoldCase{"EndsAfterTheTimeOut", 3, false, 0, false, 4, 6},
                    HoldCase{"EndsAfterTheTimeOutWhateverTheFlagDoesLater", 3, false, 2, false, 4, 6},
                    HoldCase{"ARequestedHoldEndsWhenTheRequestEnds", 100, true, 3, false, 3, 6},
                    HoldCase{"ARequestedHoldLastsWhileTheRequestDoes", 100, true, 0, false, 0, 20},
                    HoldCase{"ARequestedHoldStillEndsAfterTheTimeOut", 5, true, 0, false, 6, 8},
                    HoldCase{"TheNoReleaseByteKeepsTheHold", 2, false, 0, true, 0, 6},
                    HoldCase{"ATimeOutOfZeroIsAnHour", 0, false, 0, false, 0, 10},
                    HoldCase{"TheLargestTimeOutDoesNotEndAtOnce", 0xFFFFFFFFu, false, 0, false, 0, 3}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_P(HoldTest, TheCountDownEndsTheHoldAsItsRulesSay)
{
    // Each case gets a fresh run, holds it by writing 0.3, then makes one UpdateHoldTimeout call
    // per pass and works out the expected register values from the pass number alone.
    const HoldCase c = GetParam();
    Start();
    TestTube* t = Tube();
    // Set in the config directly, so the raw values 0 and 0xFFFFFFFF are what the count-down
    // itself first meets.
    t->Config().holdTimeout = c.timeout;
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 3, 1), 1);
    if (c.noRelease)
        t->State().holdByInput = 1;
    Events();
    // Cleared after the set-up writes, so the check at the end sees only changes made by the
    // count-down.
    t->ConfigChanged() = 0;
    const uint32_t timeout = c.timeout == 0 ? 3600 : c.timeout;
    // The remaining time is compared as a signed 32-bit number. 0xFFFFFFFF would be -1 there and
    // look run out, so the count is expected to start from 0x7FFFFFFF and to show 0x7FFFFFFE after
    // the first pass.
    const int64_t limit = timeout > 0x7FFFFFFFu ? 0x7FFFFFFF : timeout;
    bool request = c.requestAtStart;
    for (int pass = 1; pass <= c.passes; ++pass) {
        SCOPED_TRACE(testing::Message() << "pass " << pass);
        // The flip comes before the update, so the pass named in the case already sees the new
        // flag: a request ending at pass 3 releases the hold in pass 3, with most of its 100 still
        // left.
        if (pass == c.requestEndsAtPass)
            request = !request;
        t->UpdateHoldTimeout(request);
        const bool released = c.releasedAtPass != 0 && pass >= c.releasedAtPass;
        EXPECT_EQ(Reg<uint8_t>(0, 3), released ? 0 : 1);
        const auto ev = Events();
        // The release is logged once, as event 165 with 1 going to 0. Later passes must stay
        // silent although the hold is still off.
        if (c.releasedAtPass != 0 && pass == c.releasedAtPass) {
            ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{165}));
            EXPECT_EQ(Old<uint8_t>(ev[0]), 1);
            EXPECT_EQ(New<uint8_t>(ev[0]), 0);
        } else {
            EXPECT_TRUE(ev.empty());
        }
        const int32_t remaining = static_cast<int32_t>(Reg<uint32_t>(2, 13));
        // With the no-release byte set, a time-out of 2 gives 1, 0 and then stays at 0 for passes
        // 3 to 6, where limit - pass would turn negative.
        if (released || (c.noRelease && pass > static_cast<int64_t>(limit)))
            EXPECT_EQ(remaining, 0);
        else
            EXPECT_EQ(remaining, limit - pass);
    }
    // Compared with timeout, not limit: 0 reads back as 3600, while 0xFFFFFFFF stays as set
    // because only the count is capped.
    EXPECT_EQ(Reg<uint32_t>(2, 12), timeout);
    EXPECT_EQ(t->ConfigChanged(), c.timeout == 0 || c.releasedAtPass != 0 ? 1 : 0)
        << "a time-out of 0 is stored back, a release logged";
}

TEST_F(AnalysisSettingsTest, AHoldClearedByOtherMeansStopsTheCountDownAndALowerTimeOutShortensIt)
{
    Start();
    TestTube* t = Tube();
    t->Config().holdTimeout = 100;
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 3, 1), 1);
    // Two passes take the count from 100 to 98. Lowering the time-out to 10 then cuts it to 10,
    // and the next pass leaves 9.
    t->UpdateHoldTimeout(false);
    t->UpdateHoldTimeout(false);
    EXPECT_EQ(Reg<uint32_t>(2, 13), 98u);
    ASSERT_EQ(WriteValue<uint32_t>(kSlot, 2, 12, 10), 4);
    t->UpdateHoldTimeout(false);
    EXPECT_EQ(Reg<uint32_t>(2, 13), 9u) << "clamped to the new time-out, then counted";
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 3, 0), 1);
    // Drops the event of the write that ended the hold, so the check below shows that the
    // count-down adds none of its own when it finds the hold already off.
    Events();
    t->UpdateHoldTimeout(false);
    EXPECT_EQ(Reg<uint32_t>(2, 13), 0u);
    EXPECT_EQ(t->AnalysisMemory().holdLatched, 0);
    EXPECT_TRUE(Events().empty());
    // The next hold counts from the full time-out again.
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 3, 1), 1);
    t->UpdateHoldTimeout(false);
    EXPECT_EQ(Reg<uint32_t>(2, 13), 9u);
}

TEST_F(AnalysisSettingsTest, TheFileThreadCountsTheHoldDownWithTheSystemAppsRequestFlag)
{
    Start(2);
    ASSERT_EQ(WriteValue<uint32_t>(kSlot, 2, 12, 100), 4);
    StubSystemApp::Set<uint8_t>(7, 8, RegTypeUCHAR, 1);
    // Written to the first run only, yet both runs are held, as the checks after the loop show.
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 54, 1), 1) << "hold every meter run";
    for (int i = 0; i < 10; ++i)
        RunFlowFileQuePass();
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot), 1) << "held while the System app asks for it";
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot + 1), 1);
    StubSystemApp::Set<uint8_t>(7, 8, RegTypeUCHAR, 0);
    RunFlowFileQuePass();
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot), 0);
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot + 1), 0);
    // Without the flag the time-out (5 s in both runs) ends it.
    ASSERT_EQ(WriteValue<uint32_t>(kSlot, 2, 12, 5), 4);
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 54, 1), 1);
    // Five passes bring the count to 0 with the hold still on; the sixth, below, releases it.
    for (int i = 0; i < 5; ++i)
        RunFlowFileQuePass();
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot + 1), 1);
    RunFlowFileQuePass();
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot), 0);
    EXPECT_EQ(Reg<uint8_t>(0, 3, kSlot + 1), 0);
}

// ---- Analysis-update settings record ------------------------------------------------------------------

std::vector<uint8_t> Bytes(const AnalysisSetupRecord& r)
{
    // Compares the record as raw memory, so its layout must have no padding: it has to be exactly
    // 83 bytes to equal the expected vector.
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

TEST_F(AnalysisSettingsTest, TheSetupRecordCarriesTheUpdateSettingsAndNoGasFactors)
{
    Start(2);
    TestTube* t = Tube();
    t->Config().later[kCfgAnalysisUpdateMode - 552] = 3;
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 74, 2), 1);
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 75, 5), 1);
    ASSERT_EQ(WriteValue<float>(kSlot, 3, 89, 1.5f), 4);
    ASSERT_EQ(WriteValue<float>(kSlot, 3, 90, -2.25f), 4);
    ASSERT_EQ(WriteValue<Register>(kSlot, 4, 9, Register{7, 3, 300}), 4);
    AnalysisSetupRecord r;
    // Filled with a pattern first, so a byte that GetAnalysisSetup leaves unwritten shows up as
    // 0xEE where 0 is expected.
    std::memset(&r, 0xEE, sizeof r);
    t->GetAnalysisSetup(&r);
    std::vector<uint8_t> want(83, 0);
    want[0] = 3;
    want[1] = 2;
    const float a = 1.5f, b = -2.25f;
    // The floats sit at offsets 2 and 7, which are not aligned, so they are copied bytewise rather
    // than assigned through a pointer.
    std::memcpy(&want[2], &a, 4);
    want[6] = 5;
    std::memcpy(&want[7], &b, 4);
    want[11] = 7;
    want[12] = 3;
    // The register index is stored low byte first: 300 is 0x012C, giving 0x2C and then 0x01.
    want[13] = 300 & 0xFF;
    want[14] = 300 >> 8;
    std::memcpy(&want[18], "None", 4);
    EXPECT_EQ(Bytes(r), want);

    // A downloaded record sets the same settings in another run, each
    // write with its event.
    TestTube* other = Tube(kSlot + 1);
    Events(kSlot + 1);
    other->ApplySetupRecordRegisters(reinterpret_cast<const uint8_t*>(&r));
    // The order matters too: 723 and 724, for 0.74 and 0.75, come first although a float lies
    // between those two bytes in the record.
    EXPECT_EQ(Codes(Events(kSlot + 1)), (std::vector<uint16_t>{723, 724, 725, 726, 709}));
    AnalysisSetupRecord copy;
    other->GetAnalysisSetup(&copy);
    std::vector<uint8_t> same = want;
    same[0] = 0;  // the update mode byte is not downloaded
    EXPECT_EQ(Bytes(copy), same);
}

// ---- Analysis sources and their events ------------------------------------------------------------

TEST_F(AnalysisSettingsTest, SourceSettingsAreStoredAsTheirWordAndLogEventEight)
{
    Start();
    TestTube* t = Tube();
    Events();
    // Reads the config anew at each call, so it gives the packed settings before and after a
    // write. It keeps the whole mode byte, as event 8 does.
    const auto packed = [t] {
        return static_cast<uint32_t>(t->Config().analysisSourceMode) |
               (static_cast<uint32_t>(t->Config().analysisOptions) << 8) |
               (static_cast<uint32_t>(t->Config().analysisSetting210) << 16);
    };
    struct Case {
        uint8_t array;
        uint16_t index;
        uint16_t value;
        int answer;
    };
    for (const Case c : {Case{0, 41, 2, 1}, Case{0, 41, 0x13, 1}, Case{1, 13, 0x1234, 2}, Case{1, 14, 0x0723, 2}}) {
        SCOPED_TRACE(testing::Message() << int(c.array) << "." << c.index);
        const uint32_t before = packed();
        const int n = c.array == 0 ? WriteValue<uint8_t>(kSlot, c.array, c.index, static_cast<uint8_t>(c.value))
                                   : WriteValue<uint16_t>(kSlot, c.array, c.index, c.value);
        EXPECT_EQ(n, c.answer);
        const auto ev = Events();
        ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{8}));
        EXPECT_EQ(Old<uint32_t>(ev[0]), before);
        EXPECT_EQ(New<uint32_t>(ev[0]), packed());
        // The word of the setup records: the stream's low four bits.
        const uint32_t word = t->State().analysisSourceWord;
        // Here the state's word differs from the event's value: a mode byte of 0x13 appears as 3
        // in the word.
        EXPECT_EQ(word & 0xFF, static_cast<uint32_t>(t->Config().analysisSourceMode & 0x0F));
        EXPECT_EQ((word >> 8) & 0xFF, t->Config().analysisOptions);
        EXPECT_EQ(word >> 16, t->Config().analysisSetting210);
    }
    // The same value again: no event.
    ASSERT_EQ(WriteValue<uint16_t>(kSlot, 1, 13, 0x1234), 2);
    EXPECT_TRUE(Events().empty());
}

TEST_F(AnalysisSettingsTest, AnalysisSourcesFollowTheZMethodRules)
{
    Start();
    struct Case {
        const char* what;
        uint16_t index;  // 0.n
        uint8_t value;
        std::vector<uint16_t> events;
        uint8_t source1, source2, zMethod;
    };
    // The rows run in order on the same run and build on each other. The third expects source 2
    // and the Z method to be still 4 and 17 from the second, and the fourth needs sources that are
    // on in order to log them going off. In each row the written register's event comes first.
    const Case cases[] = {
        {"source 1 := 1: both sources and AGA-8 detail", 74, 1, {723, 724, 108}, 1, 1, 12},
        {"source 2 := 4: both sources and GERG-2008", 75, 4, {724, 723, 108}, 4, 4, 17},
        {"source 1 := 2: that source alone", 74, 2, {723}, 2, 4, 17},
        {"another Z method switches the sources off", 12, 11, {108, 723, 724}, 0, 0, 11},
    };
    Events();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WriteValue<uint8_t>(kSlot, 0, c.index, c.value), 1);
        EXPECT_EQ(Codes(Events()), c.events);
        EXPECT_EQ(Reg<uint8_t>(0, 74), c.source1);
        EXPECT_EQ(Reg<uint8_t>(0, 75), c.source2);
        EXPECT_EQ(Reg<uint8_t>(0, 12), c.zMethod);
    }
}

TEST_F(AnalysisSettingsTest, LiveAnalysisOnStartsTheAveragesAndSetsAnAveragingPeriod)
{
    Start();
    TestTube* t = Tube();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    a->data.SetAnalysis(1, 10, 1.0f);
    Link(kAnalyserSlot, 1);
    // Undoes the live bit that Link set and empties the averaging period without logging, so the
    // write to 6.1 below really switches the mode on and has a period to fill in.
    t->Config().analysisOptions = 0;
    t->Config().averagingPeriod = 0;
    // Live values with sums from before.
    ASSERT_EQ(WriteValue<float>(kSlot, 3, 51, 90.0f), 4);
    Events();
    // 6.1 is the analysis option byte (bit 5 live analysis).
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 6, 1, kAnalysisOptionLive), 1);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{16, 189, 102}))
        << "the bit, the averaging period and the first-update flag cleared";
    EXPECT_EQ(Reg<uint16_t>(1, 5), 360);
    EXPECT_EQ(static_cast<uint16_t>(t->Config().sampleCount[kGasCH4]), 0) << "the averages start anew";
    float sum;
    // The sum is kept as the bits of a float in an integer field, so it is copied out rather than
    // converted.
    std::memcpy(&sum, &t->State().sampledSum[kGasCH4], 4);
    EXPECT_EQ(sum, 0.0f);
    EXPECT_EQ(LiveValueOf(t, kGasCH4), 90.0f) << "the value itself stays";
    // The first analyser update of the mode is logged again.
    t->PollGasAnalyser();
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{102}));
    // Off again: no averaging-period change.
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 6, 1, 0), 1);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{16, 102}));
    EXPECT_EQ(Reg<uint16_t>(1, 5), 360);
}

}  // namespace

namespace {

using namespace qx::tubetest;

// A class whose cold defaults name an analyser stream.
class StreamDefaultTube : public AnalysisTube {
public:
    using AnalysisTube::AnalysisTube;
    // The stream settings go in after InitTubeDefaults, which could otherwise replace them, and
    // before CtubeApp::Initialize, so the start-up steps already see them. On a warm start they
    // are left alone.
    void Initialize() override
    {
        SetEnable(1);
        InitTubeDefaults();
        if (IsColdStart()) {
            Config().analysisSourceMode = 3;
            Config().analysisOptions = 0x23;
            Config().analysisSetting210 = 0x0102;
        }
        LoadTubeFiles();
        CtubeApp::Initialize();
    }
};

TEST_F(AnalysisSettingsTest, AColdStartWithAStreamAppliesTheAnalysisSource)
{
    // Replaces the class 4 factory that SetUp registered, and must come before Start() so that the
    // run is created as a StreamDefaultTube.
    RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new StreamDefaultTube(slot, row, options);
    });
    Start();
    // No register is written, so the word must come from start-up: 0x0102 in the high half,
    // options 0x23 in the second byte and stream 3 in the lowest.
    EXPECT_EQ(static_cast<uint32_t>(Tube()->State().analysisSourceWord), 0x01022303u);
}

}  // namespace
