// The analyser poll: analyses taken from gas-analyser masters, slaves and
// chromatograph clients (locally and through a remote I/O app), whole or not
// at all, into the live items their update-enable flags open.
#include <cmath>
#include <string>
#include <thread>

#include "AnalysisFixture.h"

namespace {

using namespace qx::tubetest;

class AnalyserPollTest : public AnalysisTest {};

// Reads from slot 4 into a buffer larger than a float, so a register of another length is told by
// its answer. Such a register, or a failed read, gives 0.
float LiveValue(uint8_t array, uint16_t index)
{
    float v = 0;
    uint8_t buf[65] = {};
    if (AppRegisterGet(4, array, index, buf, sizeof buf) == 4)
        std::memcpy(&v, buf, 4);
    return v;
}

struct AnalyserKind {
    uint8_t type;
    bool streamAsByte;
};
// The test library needs a distinct name for each parameter, made of letters, digits and
// underscores. The slave type occurs twice, and the suffix keeps those two apart.
std::string KindName(const testing::TestParamInfo<AnalyserKind>& info)
{
    return std::string(info.param.type == kAnalyserMasterType   ? "Master"
                       : info.param.type == kAnalyserClientType ? "Client"
                                                                : "Slave") +
           (info.param.streamAsByte ? "ByteStream" : "");
}

class AnalyserKindTest : public AnalysisTest, public testing::WithParamInterface<AnalyserKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, AnalyserKindTest,
                         testing::Values(AnalyserKind{kAnalyserMasterType, false}, AnalyserKind{kAnalyserClientType, false},
                                         AnalyserKind{kAnalyserSlaveType, false}, AnalyserKind{kAnalyserSlaveType, true}),
                         KindName);

TEST_P(AnalyserKindTest, AnUpdateTakesEveryEnabledItemWithItsSumCountTimeAndSource)
{
    const AnalyserKind c = GetParam();
    Start();
    TestAnalyserApp* a = StartAnalyser(c.type);
    ASSERT_NE(a, nullptr);
    a->data.streamAsByte = c.streamAsByte;
    // The arguments are the stream, the stamp of the analysis and a base for its values. The run
    // must be linked to the same stream, 2, for the poll to take it.
    a->data.SetAnalysis(2, 1000, 1.0f);
    Link(kAnalyserSlot, 2);
    TestTube* t = Tube();
    EXPECT_EQ(t->GetAnalyserAppType(kAnalyserSlot), c.type);
    // The poll is called directly, so the checks below see the effect of exactly one pass.
    t->PollGasAnalyser();

    EXPECT_EQ(Live(), Expected(a->data));
    // The registers of the live items.
    for (int i = 0; i < kGasItemCount; ++i)
        EXPECT_EQ(LiveValue(3, static_cast<uint16_t>(46 + i)), a->data.values[i]) << i;
    // Unlike the gas components, which follow each other from 3.46, these items have scattered
    // registers and are checked one by one.
    EXPECT_EQ(LiveValue(3, 130), a->data.values[kQualityC6Plus]);
    EXPECT_EQ(LiveValue(3, 45), a->data.values[kQualityHeatingValue]);
    EXPECT_EQ(LiveValue(3, 44), a->data.values[kQualityRelDensity]);
    EXPECT_EQ(LiveValue(3, 131), a->data.values[kQualityC7Plus]);
    EXPECT_EQ(LiveValue(3, 129), a->data.values[kQualityExtraFirst]);
    // Not normalised: the analysis keeps its own total.
    float total = 0, liveTotal = 0;
    // Both totals add the same floats in the same order, so they can be compared exactly. The
    // check against 100 shows that the test data would have been changed by normalising.
    const std::vector<float> live = Live();
    for (int i = 0; i < kGasItemCount; ++i) {
        total += a->data.values[i];
        liveTotal += live[static_cast<size_t>(i)];
    }
    EXPECT_EQ(liveTotal, total);
    EXPECT_NE(liveTotal, 100.0f);
    // Sums and counts start their averages.
    for (int i = 0; i < kQualityItemCount; ++i) {
        // After one update the sum is the value itself and the count is 1. The sum is copied out
        // as four bytes and read as a float.
        float sum;
        std::memcpy(&sum, &t->State().sampledSum[i], 4);
        EXPECT_EQ(sum, a->data.values[i]) << i;
        EXPECT_EQ(static_cast<uint16_t>(t->Config().sampleCount[i]), 1) << i;
    }
    // The extra items keep their count in the state, apart from the counts in the configuration
    // checked above.
    EXPECT_EQ(static_cast<uint16_t>(t->State().sampledCount2[kQualityExtraFirst]), 1);
    EXPECT_EQ(Reg<uint32_t>(2, 1), now) << "analysis time";
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 1u);
    EXPECT_EQ(Reg<uint8_t>(0, 39), 6) << "gas-quality source of an orifice run";
    EXPECT_FALSE(t->IsCalcErrorSet(kCalcErrAnalyserUpdate));
    const auto ev = Events();
    ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{102})) << "the first update";
    EXPECT_EQ(Old<uint8_t>(ev[0]), 0);
    EXPECT_EQ(New<uint8_t>(ev[0]), kAnalysisFirstUpdate);
    EXPECT_EQ(t->ConfigChanged(), 1);
}

TEST_P(AnalyserKindTest, AFailedReadKeepsTheOldAnalysisSetsTheErrorAndIsTriedAgainNextPass)
{
    Start();
    TestAnalyserApp* a = StartAnalyser(GetParam().type);
    ASSERT_NE(a, nullptr);
    a->data.streamAsByte = GetParam().streamAsByte;
    a->data.SetAnalysis(1, 100, 1.0f);
    Link(kAnalyserSlot, 1);
    TestTube* t = Tube();
    t->PollGasAnalyser();
    const std::vector<float> first = Live();
    ASSERT_EQ(first, Expected(a->data));
    // Takes the events of the first update out of the queue, so that the empty check below speaks
    // for the failed polls alone.
    Events();

    // One component of the next analysis cannot be read.
    a->data.SetAnalysis(1, 101, 5.0f);
    // The value index that fails is a single one, yet none of the other new values may reach the
    // live items.
    a->data.failValue = kGasCO2;
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), first) << "the old analysis stays whole";
    EXPECT_NE(static_cast<uint8_t>(t->State().analysisStatus) & kAnalysisReadFailed, 0);
    EXPECT_TRUE(t->IsCalcErrorSet(kCalcErrAnalyserUpdate));
    EXPECT_EQ(t->AnalysisMemory().readFailures, 1u);
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 1u);
    // The stamp stays at 100, so the next poll sees 101 as new and tries again. Taking it here
    // would lose the analysis after a passing read error.
    EXPECT_EQ(t->AnalysisMemory().lastStamp, 100u) << "the stamp is not taken";
    EXPECT_TRUE(Events().empty());
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), first);
    EXPECT_EQ(t->AnalysisMemory().readFailures, 2u) << "tried again";

    // The read works again: the same stamp is taken now.
    a->data.failValue = -1;
    // No new analysis is set before this poll: stamp 101 is still open from the two failed reads.
    // The update count then goes from 1 to 2, so the failures were not counted.
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), Expected(a->data));
    EXPECT_EQ(static_cast<uint8_t>(t->State().analysisStatus) & kAnalysisReadFailed, 0);
    EXPECT_EQ(t->AnalysisMemory().lastStamp, 101u);
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 2u);

    // A stamp that cannot be read is no analysis (and no error).
    t->State().calcErrors.pair[0].accumulating = 0;
    // The accumulated error bits were cleared by hand just above; otherwise the failures before
    // could make the last check of this test fail.
    a->data.SetAnalysis(1, 102, 9.0f);
    a->data.failStamp = true;
    const std::vector<float> second = Live();
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), second);
    EXPECT_FALSE(t->IsCalcErrorSet(kCalcErrAnalyserUpdate));
}

TEST_F(AnalyserPollTest, UpdateEnableFlagsChooseTheItemsTheAnalyserOverwrites)
{
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    ASSERT_NE(a, nullptr);
    Link(kAnalyserSlot, 1);
    struct Case {
        // Ties an item's enable flag in array 0 to its place in the live items and to its register
        // in array 3.
        uint16_t flagRegister;  // 0.n
        int item;
        uint16_t liveRegister;  // 3.n
    };
    const Case cases[] = {
        {18, kGasN2, 46}, {23, kGasCH4, 51}, {33, kGasNC9, 61}, {38, kGasAr, 66},
        {117, kQualityC6Plus, 130}, {17, kQualityHeatingValue, 45}, {16, kQualityRelDensity, 44},
        {118, kQualityC7Plus, 131}, {116, kQualityExtraFirst, 129},
    };
    // Both grow before every poll. A new stamp makes the poll look at the analysis, and a new base
    // makes its values differ from the live ones. The first case uses stamps 11 and 12 with bases
    // 10 and 20.
    uint32_t stamp = 10;
    float base = 0.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "0." << c.flagRegister);
        // Closes all items first, so that the flag written next is the one open flag of the round.
        SetAllFlags(0);
        // Bit 1 alone lets the calculation take the value, not the analyser
        // write it.
        ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, c.flagRegister, 2), 1);
        a->data.SetAnalysis(1, ++stamp, base += 10.0f);
        const std::vector<float> before = Live();
        Tube()->PollGasAnalyser();
        EXPECT_EQ(Live(), before);
        ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, c.flagRegister, 1), 1);
        a->data.SetAnalysis(1, ++stamp, base += 10.0f);
        Tube()->PollGasAnalyser();
        const std::vector<float> after = Live();
        // The other items must keep what they held before this poll, which includes values taken
        // in earlier rounds and not just zeros.
        for (size_t i = 0; i < after.size(); ++i) {
            if (static_cast<int>(i) == c.item)
                EXPECT_EQ(after[i], a->data.values[i]) << "item " << i;
            else
                EXPECT_EQ(after[i], before[i]) << "item " << i;
        }
        EXPECT_EQ(LiveValue(3, c.liveRegister), a->data.values[c.item]);
    }
}

TEST_F(AnalyserPollTest, AnAnalysisWithAnItemThatIsNoNumberIsRefusedWhole)
{
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    ASSERT_NE(a, nullptr);
    Link(kAnalyserSlot, 1);
    TestTube* t = Tube();
    // Covers not-a-number and both infinities, in gas components, in the heating value and in an
    // extra item. In the last case flag 2 leaves the bad item closed to the analyser, so it must
    // not hold up the rest.
    const struct {
        int item;
        float value;
        uint16_t flagRegister;  // 0.n of the item
        uint8_t flag;
        bool refused;
    } cases[] = {
        {kGasCH4, std::nanf(""), 23, 1, true},
        {kGasNC4, HUGE_VALF, 26, 1, true},
        {kQualityHeatingValue, -HUGE_VALF, 17, 1, true},
        {kQualityExtraFirst, std::nanf(""), 116, 1, true},
        {kGasCH4, std::nanf(""), 23, 2, false},  // an item the analyser does not write
    };
    uint32_t stamp = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "item " << c.item << " flag " << int(c.flag));
        // Opens all items again, because the round before may have left one of them closed.
        SetAllFlags(1);
        ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, c.flagRegister, c.flag), 1);
        // A good analysis comes first in every round. It clears the read-failed status of the
        // round before and gives the values, sum and count that a refusal has to leave unchanged.
        a->data.SetAnalysis(1, ++stamp, 1.0f);
        t->PollGasAnalyser();
        ASSERT_EQ(static_cast<uint8_t>(t->State().analysisStatus) & kAnalysisReadFailed, 0);
        const std::vector<float> good = Live();
        const uint32_t updates = t->State().analysisUpdateCount;
        float sum;
        std::memcpy(&sum, &t->State().sampledSum[kGasN2], 4);
        // Error bits accumulate, so those of an earlier round are removed before the poll whose
        // error is checked.
        t->State().calcErrors.pair[0].accumulating = 0;

        a->data.SetAnalysis(1, ++stamp, 3.0f);
        // Has to follow SetAnalysis, which fills in all the values and would overwrite the bad
        // one.
        a->data.values[c.item] = c.value;
        t->PollGasAnalyser();
        float sumAfter;
        std::memcpy(&sumAfter, &t->State().sampledSum[kGasN2], 4);
        if (c.refused) {
            EXPECT_EQ(Live(), good) << "the old analysis stays whole";
            EXPECT_EQ(sumAfter, sum);
            EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), updates);
            EXPECT_NE(static_cast<uint8_t>(t->State().analysisStatus) & kAnalysisReadFailed, 0);
            EXPECT_TRUE(t->IsCalcErrorSet(kCalcErrAnalyserUpdate));
        } else {
            // The open items take the new analysis, while the closed CH4 keeps the value of the
            // good analysis before it.
            EXPECT_EQ(Live()[kGasN2], a->data.values[kGasN2]);
            EXPECT_EQ(Live()[kGasCH4], good[kGasCH4]);
            EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), updates + 1);
            EXPECT_FALSE(t->IsCalcErrorSet(kCalcErrAnalyserUpdate));
        }
        // Holds for refused and accepted analyses alike. Unlike a failed read, which leaves the
        // stamp open for another try, bad contents are settled until a new stamp arrives.
        EXPECT_EQ(t->AnalysisMemory().lastStamp, stamp) << "not read again";
    }
}

TEST_F(AnalyserPollTest, TheSameStampUpdatesNothingAndANewStampWithTheSameValuesCountsAgain)
{
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    a->data.SetAnalysis(1, 500, 2.0f);
    Link(kAnalyserSlot, 1);
    TestTube* t = Tube();
    t->PollGasAnalyser();
    ASSERT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 1u);
    const uint32_t first = now;
    // Moving the clock lets the test tell whether the analysis time in 2.1 was written again. With
    // the old stamp it must stay at the first time.
    SetClock(now + 60);
    t->PollGasAnalyser();
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 1u);
    EXPECT_EQ(Reg<uint32_t>(2, 1), first);
    // Changes just the stamp; the values stay as they were. Stream 1 has its stamp at position 0.
    a->data.stamps[0] = 501;
    t->PollGasAnalyser();
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 2u);
    EXPECT_EQ(Reg<uint32_t>(2, 1), now) << "refreshed";
    EXPECT_EQ(static_cast<uint16_t>(t->Config().sampleCount[kGasCH4]), 2);
    float sum;
    std::memcpy(&sum, &t->State().sampledSum[kGasCH4], 4);
    // Two updates with the same value make the sum exactly twice that value, which float holds
    // without rounding.
    EXPECT_EQ(sum, 2.0f * a->data.values[kGasCH4]);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{102})) << "event 102 only once";
    // The time as the text of 5.1.
    PackedDateTime d{};
    SecondsToPackedDate(&d, now);
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", d.month, d.day, d.year, d.hour, d.minute,
                  d.second);
    EXPECT_EQ(Text(5, 1), text);
}

TEST_F(AnalyserPollTest, NoAnalysisOfTheRunsStreamLeavesTheLiveItemsAlone)
{
    struct Case {
        const char* what;
        uint8_t runStream;
        uint8_t reportedStream;
        uint32_t stamp;
        bool linkApp;
    };
    // Each row breaks one condition for an update: the stream reported, the stamp, the link to an
    // app or the range of the run's stream. Streams 0 and 5 lie just outside 1 to 4.
    const Case cases[] = {
        {"the analyser holds another stream", 1, 2, 77, true},
        {"no stamp yet", 1, 1, 0, true},
        {"no analyser app", 1, 1, 77, false},
        {"stream 0", 0, 1, 77, true},
        {"stream 5", 5, 1, 77, true},
    };
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link(c.linkApp ? kAnalyserSlot : 0, c.runStream);
        a->data.SetAnalysis(c.reportedStream, 77, 3.0f);
        // SetAnalysis has just stored stamp 77, so the zero has to be written after it. The stamps
        // are counted from 0, the streams from 1.
        if (c.stamp == 0)
            a->data.stamps[c.reportedStream - 1] = 0;
        Tube()->PollGasAnalyser();
        // No case may update anything, so the live items stay at their starting zeros and the
        // count at 0 through the whole loop.
        EXPECT_EQ(Live(), std::vector<float>(kQualityItemCount + kQualityExtraCount, 0.0f));
        EXPECT_EQ(static_cast<uint32_t>(Tube()->State().analysisUpdateCount), 0u);
        EXPECT_FALSE(Tube()->IsCalcErrorSet(kCalcErrAnalyserUpdate));
    }
    // An app of another type is not read at all.
    Link(1, 1);
    // The counter is compared before and after the poll, because the analyser in its own slot must
    // not be read either when the link names another app.
    const int reads = a->data.reads;
    Tube()->PollGasAnalyser();
    EXPECT_EQ(a->data.reads, reads);
    EXPECT_EQ(static_cast<uint32_t>(Tube()->State().analysisUpdateCount), 0u);
}

struct Change {
    const char* name;
    uint8_t stream;  // of the analysis that arrives during the read
    uint32_t stamp;
};
class AnalysisChangeTest : public AnalysisTest, public testing::WithParamInterface<Change> {};

INSTANTIATE_TEST_SUITE_P(Changes, AnalysisChangeTest,
                         testing::Values(Change{"NewerAnalysisOfTheStream", 1, 201},
                                         Change{"AnalyserMovedToAnotherStream", 2, 300}),
                         [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// The analyser changes under the reader, so part of the values would belong to the old analysis
// and part to the new one. The poll must drop such a mixture without an error and take a whole
// analysis next time.
TEST_P(AnalysisChangeTest, AnAnalysisThatChangesWhileItIsReadIsTakenWholeAtTheNextPass)
{
    const Change c = GetParam();
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    ASSERT_NE(a, nullptr);
    a->data.SetAnalysis(1, 200, 1.0f);
    Link(kAnalyserSlot, 1);
    bool changed = false;
    a->data.onRead = [&](uint8_t array, uint16_t index) {
        // Waits for a value in the middle of the analysis, after more than 3 reads, so that the
        // stream and the stamp were already read. The flag makes the change happen once; the next
        // pass then finds a steady analysis.
        if (!changed && array == kMasterValueArray && index == 10 && a->data.reads > 3) {
            changed = true;
            a->data.SetAnalysis(c.stream, c.stamp, 50.0f);
        }
    };
    TestTube* t = Tube();
    t->PollGasAnalyser();
    ASSERT_TRUE(changed);
    EXPECT_EQ(Live(), std::vector<float>(kQualityItemCount + kQualityExtraCount, 0.0f)) << "no mixed analysis";
    // A change during the read is normal running and not a failed read, so the error must stay
    // clear.
    EXPECT_FALSE(t->IsCalcErrorSet(kCalcErrAnalyserUpdate));
    a->data.onRead = nullptr;
    // In the second case the analyser now reports stream 2. It has to come back to the run's
    // stream 1 before a poll can take anything.
    if (c.stream != 1)
        a->data.SetAnalysis(1, 201, 50.0f);
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), Expected(a->data));
}

TEST_F(AnalyserPollTest, TheAnalyserIsReadWithTheRunsOwnLockReleased)
{
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    a->data.SetAnalysis(1, 42, 1.0f);
    Link(kAnalyserSlot, 1);
    TestTube* t = Tube();
    int reads = 0, free = 0;
    // Another thread must be able to take the run while the analyser is
    // read (the analyser app may be reading the run meanwhile).
    a->data.onRead = [&](uint8_t, uint16_t) {
        ++reads;
        bool got = false;
        // It must be another thread: the test's own thread already holds the lock and could take
        // it again. The wait of 200 is limited, so a lock kept by the poll shows as a failed try
        // and not as a hang. The join makes it proper to read got afterwards.
        std::thread other([&] {
            got = AccessLockOwn(t, true, 200);
            if (got)
                AccessUnlockOwn(t, true);
        });
        other.join();
        free += got ? 1 : 0;
    };
    // Taken twice so that the poll has to let go of every hold, not just of one. Releasing a
    // single hold would still keep the other thread out.
    ASSERT_TRUE(AccessLockOwn(t, true, kLockWaitForever));
    ASSERT_TRUE(AccessLockOwn(t, true, kLockWaitForever));
    t->PollGasAnalyser();
    // Two reads come before the values and one after them. The last one is what lets the poll
    // notice an analysis that changed in between.
    EXPECT_EQ(reads, 2 + kAnalyserValueCount + 1);
    EXPECT_EQ(free, reads);
    // The release answers how many holds there were, which must again be 2. They are then taken
    // back and released one by one, so that the lock ends balanced.
    EXPECT_EQ(AccessUnlockAll(t, nullptr), 2) << "both holds back after the poll";
    AccessRelock(t, 2, nullptr);
    AccessUnlockOwn(t, true);
    AccessUnlockOwn(t, true);
    // The hook refers to local variables of this test and must not outlive them.
    a->data.onRead = nullptr;
    EXPECT_EQ(Live(), Expected(a->data));
}

TEST_F(AnalyserPollTest, ARemoteAnalyserIsReadThroughTheRemoteIoApp)
{
    Start();
    TestRemoteApp* r = StartRemote();
    ASSERT_NE(r, nullptr);
    r->remoteSlot = 3;
    r->data.SetAnalysis(4, 900, 7.0f);
    TestTube* t = Tube();
    // Register 0.156 names the slot of the remote I/O app. From here on the linked slot 3 means an
    // app of the remote unit and not one in the local slot 3.
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 156, kRemoteSlot), 1);
    Link(3, 4);
    EXPECT_EQ(t->GetAnalyserAppType(3), kAnalyserMasterType) << "the remote unit's app 3";
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), Expected(r->data));

    // A read that fails through the remote app keeps the analysis.
    const std::vector<float> first = Live();
    r->data.SetAnalysis(4, 901, 8.0f);
    r->data.failValue = 30;
    // Stamp 901 fails on one value, so the analysis with stamp 900 stays whole, as it does with a
    // local analyser.
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), first);
    EXPECT_TRUE(t->IsCalcErrorSet(kCalcErrAnalyserUpdate));
    r->data.failValue = -1;

    // The remote unit cannot be reached: no type, nothing read.
    r->unreachable = true;
    // 255 stands for no usable analyser type, and the poll then leaves the live items as they are.
    EXPECT_EQ(t->GetAnalyserAppType(3), 255);
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), first);
    r->unreachable = false;

    // The remote slot holds an app of another type: no analyser; an empty
    // remote slot: the analyser is local.
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 156, 1), 1);
    EXPECT_EQ(t->GetAnalyserAppType(3), 255);
    TestAnalyserApp* local = StartAnalyser(kAnalyserSlaveType);
    // Slot 30 is empty, so the linked slot is looked up locally again and finds the slave started
    // above.
    ASSERT_EQ(WriteValue<uint8_t>(kSlot, 0, 156, 30), 1);
    EXPECT_EQ(t->GetAnalyserAppType(kAnalyserSlot), kAnalyserSlaveType);
    // The stamp 5 is far below the 900 taken before, and the analysis is still accepted: the poll
    // does not ask for a rising stamp.
    local->data.SetAnalysis(4, 5, 11.0f);
    Link(kAnalyserSlot, 4);
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), Expected(local->data));
}

// Searches on from one character after each match, so overlapping matches are counted too.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(AnalyserPollTest, AFailedRegisterReadOfAnExistingAppIsReportedAndAnEmptySlotIsNot)
{
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    // Value 7 cannot be read while value 6 can, so the same app serves for the good and the
    // failing read.
    a->data.failValue = 7;
    TestTube* t = Tube();
    float v = 1.0f;
    EXPECT_EQ(t->ThermsRegisterGet(kAnalyserSlot, kMasterValueArray, 6, &v, sizeof v, kAnalyserMasterType), 4);
    EXPECT_EQ(v, a->data.values[6]);
    // An empty slot: silent.
    v = 1.0f;
    // The target was set to 1 beforehand to show that a read without an answer writes zero into
    // it.
    EXPECT_EQ(t->ThermsRegisterGet(30, kMasterValueArray, 7, &v, sizeof v, kAnalyserMasterType), 0);
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(CountOf(DebugLog(), "ThermsRegisterGet failed"), 0u);
    // An app of another type, then a failing read of the analyser: each is
    // reported, repeats thinned out (the 1st, 10th, 100th ...).
    EXPECT_EQ(t->ThermsRegisterGet(1, kMasterValueArray, 7, &v, sizeof v, kAnalyserMasterType), 0);
    EXPECT_EQ(CountOf(DebugLog(), "ThermsRegisterGet failed for 1.110.7"), 1u);
    // The read of slot 1 was failure 1, so these nine are failures 2 to 10. Of them just the 10th
    // is reported, which gives one line for 8.110.7 and shows that the count runs across slots.
    for (int i = 2; i <= 10; ++i) {
        v = 1.0f;
        EXPECT_EQ(t->ThermsRegisterGet(kAnalyserSlot, kMasterValueArray, 7, &v, sizeof v, kAnalyserMasterType), 0);
        EXPECT_EQ(v, 0.0f) << "zeroed";
    }
    EXPECT_EQ(CountOf(DebugLog(), "ThermsRegisterGet failed for 8.110.7"), 1u);
}

TEST_F(AnalyserPollTest, TheFileThreadPollsWhileLiveAnalysisIsOn)
{
    Start();
    TestAnalyserApp* a = StartAnalyser(kAnalyserMasterType);
    a->data.SetAnalysis(3, 70, 4.0f);
    Link(kAnalyserSlot, 3);
    TestTube* t = Tube();
    t->Config().analysisOptions = static_cast<uint8_t>(t->Config().analysisOptions & ~kAnalysisOptionLive);
    DrainRecordQueues(*t);
    // With live analysis off, draining the queues must not touch the analyser at all, although it
    // is linked and has a new analysis.
    EXPECT_EQ(a->data.reads, 0);
    t->Config().analysisOptions = static_cast<uint8_t>(t->Config().analysisOptions | kAnalysisOptionLive);
    DrainRecordQueues(*t);
    EXPECT_EQ(Live(), Expected(a->data));
    EXPECT_EQ(RunFlowFileQuePass(), 1u);
    // The further pass finds stamp 70 again, so the count stays at the one update made by the
    // drain before it.
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 1u);
}

}  // namespace
