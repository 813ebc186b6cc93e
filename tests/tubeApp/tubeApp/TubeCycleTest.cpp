// The "Flow Measurement" cycle on a clock the test moves: boundaries, missed
// seconds and clock steps, the flow inhibit, day and month totals, the
// totals reset, volume carry, the debounced hold and the thread's life.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <thread>

#include "TubeFixture.h"

namespace {

using namespace qx::tubetest;

// The tests move the clock by hand and read the result from three places: the registers, the event
// list and the tube's trace, whose entries read "what@time". At the rate the fixture starts with,
// one cycle yields a volume of 1, so many expected totals are plain cycle counts.
class TubeCycleTest : public TubeTest {
protected:
    // Starts at t, lets the first cycle close what the cold start left
    // open, and forgets its events and trace.
    void StartAt(uint32_t t)
    {
        SetClock(t);
        Start();
        Step();
        Settle();
    }
    // Reading the events also empties their list, so the result is dropped on purpose. Call this
    // just before the part under test, or entries of the preparation are counted with it.
    void Settle()
    {
        Events();
        Tube()->trace.clear();
    }
    // Builds a trace entry in the tube's own form, so that one string comparison checks both the
    // step and the second it ran in.
    static std::string Mark(const char* what, uint32_t t) { return std::string(what) + "@" + std::to_string(t); }
};

TEST_F(TubeCycleTest, CalcPeriodFiveAndLogPeriodHourCloseInTheSameCycleAtTheHour)
{
    StartAt(At(2, 29, 24, 12, 59, 30));
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 5), 2);
    // One cycle runs with the new period before the trace is cleared, which leaves 12:59:35 as the
    // first calc end to be recorded.
    Step();
    Settle();
    const uint32_t hour = At(2, 29, 24, 13, 0, 0);
    RunTo(hour + 10);
    const std::vector<std::string>& tr = Tube()->trace;
    std::vector<std::string> calcs;
    for (const std::string& s : tr)
        if (s.rfind("calc@", 0) == 0)
            calcs.push_back(s);
    std::vector<std::string> want;
    // Calc periods end on clock multiples of 5 s, not 5 s after the start. From 12:59:35 to
    // 13:00:10 that makes eight marks, and the comparison of whole lists also catches an extra or
    // doubled one.
    for (uint32_t t = At(2, 29, 24, 12, 59, 35); t <= hour + 10; t += 5)
        want.push_back(Mark("calc", t));
    EXPECT_EQ(calcs, want);
    // At the hour: the calc period ends, is finished, and the log period
    // closes, all in the same cycle, then the minute.
    auto it = std::find(tr.begin(), tr.end(), Mark("calc", hour));
    ASSERT_NE(it, tr.end());
    // The three entries after the calc mark are read through the iterator below, so the test must
    // stop here if the trace is shorter.
    ASSERT_GE(tr.end() - it, 4);
    EXPECT_EQ(*(it + 1), Mark("finish", hour));
    EXPECT_EQ(*(it + 2), Mark("log", hour));
    EXPECT_EQ(*(it + 3), Mark("minute", hour));
    EXPECT_EQ(std::find(tr.begin(), tr.end(), Mark("day", hour)), tr.end()) << "contract hour 0 is not this hour";
}

TEST_F(TubeCycleTest, ALogBoundaryInsideACalcPeriodClosesAtThatPeriodsEnd)
{
    StartAt(At(2, 29, 24, 12, 58, 0));
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 7), 2);
    RunTo(At(2, 29, 24, 13, 0, 30));
    const std::vector<std::string>& tr = Tube()->trace;
    // The hour is no multiple of 7 s: it closes at the first calc-period
    // end after it.
    const uint32_t hour = At(2, 29, 24, 13, 0, 0);
    ASSERT_NE(hour % 7, 0u);
    // The next multiple of 7 after the hour: with a remainder of 3 it would be hour + 4. It lies
    // at most 6 s past the hour, well inside the run to 13:00:30. A remainder of 0 would put the
    // close a whole period late, hence the assertion before it.
    const uint32_t end = hour + (7 - hour % 7);
    EXPECT_NE(std::find(tr.begin(), tr.end(), Mark("log", end)), tr.end());
    EXPECT_EQ(std::count_if(tr.begin(), tr.end(), [](const std::string& s) { return s.rfind("log@", 0) == 0; }), 1);
}

TEST_F(TubeCycleTest, MissedSecondsComeFromTheMonotonicClockNeverFromAClockStep)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
    TestTube* t = Tube();
    // The volume is compared over exactly one calc period, so the first reading has to be taken at
    // a period end.
    RunTo(At(2, 29, 24, 10, 1, 0));  // a calc period ends here
    // The clock is set 30 s forward: the cycle came 1 s after the last one.
    double before = t->volume;
    Step(10);
    // The second argument moves the wall clock, the third the monotonic clock in milliseconds.
    // Here they disagree: 30 s against 1 s.
    Step(1, 30, 1000);
    RunTo(At(2, 29, 24, 10, 2, 0));
    EXPECT_EQ(+t->State().lastPeriodMissed, 0u);
    EXPECT_EQ(Reg<uint32_t>(2, 4), 0u);
    EXPECT_DOUBLE_EQ(t->volume - before, t->State().lastCalcPeriodCycles) << "no phantom volume";
    // 10 cycles to 10:01:10, one that lands on 10:01:40 and 20 more to 10:02:00 make 31. The 29 s
    // that the clock skipped appear neither as cycles nor as missed seconds.
    EXPECT_EQ(+t->State().lastCalcPeriodCycles, 31u);

    // A real gap: the cycle came 4 s after the last one, 3 s missed.
    before = t->volume;
    Step(10);
    // Now both clocks move 4 s. The period has 10 + 1 + 46 = 57 cycles, and the 3 missed seconds
    // bring its volume to the full 60.
    Step(1, 4, 4000);
    const uint32_t gapAt = now;
    RunTo(At(2, 29, 24, 10, 3, 0));
    EXPECT_EQ(+t->State().lastPeriodMissed, 3u);
    EXPECT_EQ(Reg<uint32_t>(2, 4), 3u);
    EXPECT_EQ(Reg<uint32_t>(2, 5), gapAt);
    EXPECT_DOUBLE_EQ(t->volume - before, t->State().lastCalcPeriodCycles + 3.0);
}

TEST_F(TubeCycleTest, TheFirstCycleAfterAStartNeverCountsMissedSeconds)
{
    // StartAt is not used here because it runs a cycle itself, and the late cycle has to be the
    // very first one.
    SetClock(At(2, 29, 24, 10, 0, 0));
    Start();
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 60), 2);
    Step(1, 10, 10000);
    // 70 cycles go from 10:00:10 past the period end at 10:01:00, so a miss wrongly counted in the
    // first cycle would have reached the register by then.
    Step(70);
    EXPECT_EQ(Reg<uint32_t>(2, 4), 0u);
}

TEST_F(TubeCycleTest, AnInhibitAcrossTwoLogPeriodsLogsTwelveThenElevenAndDiscardsThePeriod)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    TestTube* t = Tube();
    // Extended records: the daily record is 121 bytes.
    t->Config().extendedRecords = 1;
    // The option is written straight into the configuration, so the record sizes are brought into
    // line by hand; the zeroed record is later compared at this length.
    t->ApplySizes();
    ASSERT_EQ(t->DailyRecordSize(), 121);
    RunTo(At(2, 29, 24, 10, 20, 0));
    Settle();
    const int daysBefore = t->closeDayCalls;

    // The second argument is the inhibit input, which stays 0 here; the first alone switches the
    // inhibit on. The next cycle acts on it: it closes the running period with event 12, and the
    // state goes to 2.
    t->SetInhibitValues(1, 0);
    Step();
    std::vector<EventRecord> ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(+ev[0].code, 12);
    EXPECT_EQ(+ev[0].closeFlag, 8);
    EXPECT_EQ(t->lastCloseResult, 1);
    EXPECT_EQ(+t->State().inhibitState, 2);
    EXPECT_EQ(t->closeDayCalls, daysBefore) << "no day processing while inhibited";
    const uint32_t stepsInhibited = t->steps;
    t->trace.clear();

    // The run crosses 11:00 and 12:00, two hourly log boundaries, and neither may leave a log
    // entry, an event or a calculation.
    RunTo(At(2, 29, 24, 12, 10, 0));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(t->closeDayCalls, daysBefore);
    EXPECT_EQ(t->steps, stepsInhibited) << "no calculation while inhibited";
    for (const std::string& s : t->trace)
        EXPECT_NE(s.rfind("log@", 0), 0u) << s;

    t->SetInhibitValues(0, 0);
    Step();
    ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(+ev[0].code, 11);
    // The close result tells the two ends apart: 1 when the inhibit began and its period was kept,
    // 0 now that the open period is thrown away. Day processing, held back until here, runs once
    // in this same cycle.
    EXPECT_EQ(t->lastCloseResult, 0);
    EXPECT_EQ(+t->State().inhibitState, 0);
    EXPECT_EQ(t->closeDayCalls, daysBefore + 1);
    EXPECT_EQ(t->lastDaily, std::vector<uint8_t>(121, 0)) << "the whole daily record is zeroed";
    EXPECT_EQ(+t->State().dayClosed, 1) << "from the cold start's first day";
    // Periods run again.
    Step(5);
    EXPECT_GT(t->steps, stepsInhibited);
}

TEST_F(TubeCycleTest, AnInhibitKeepsTheLastPeriodInTheDayTotalAndTheCarriedVolume)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    TestTube* t = Tube();
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
    t->Config().volumeCarry = 1;
    // The rate is per hour: 740736 an hour is 12345.6 a minute or 205.76 a cycle, so each minute
    // leaves a remainder below a thousand to carry.
    t->rate = 12345.6 * 60.0;
    RunTo(At(2, 29, 24, 10, 5, 30));
    // What the day and the open period hold is all that was produced.
    const auto held = [t] {
        const double day = t->State().day.c.volume, open = t->State().logPeriod.c.volume;
        return day + open;
    };
    // Produced volume minus held volume is a constant offset. It must be the same after the
    // inhibit ends and after later closes; a lost remainder would raise it, and one counted twice
    // would lower it.
    const double before = t->volume - held();
    const auto dayTotalMatchesTheDay = [t, this] {
        const double day = t->State().day.c.volume;
        // The register shows the day total in thousands, while the state holds plain units.
        EXPECT_NEAR(Reg<double>(42, 29), day * 0.001, 1e-9);
    };
    dayTotalMatchesTheDay();

    // The inhibit closes the running period at once.
    t->SetInhibitValues(1, 0);
    Step();
    ASSERT_EQ(+t->State().inhibitState, 2);
    const double carried = t->State().logPeriod.c.volume;
    EXPECT_GT(carried, 0.0);
    dayTotalMatchesTheDay();
    RunTo(At(2, 29, 24, 10, 20, 0));

    // The end discards the open period, but not the carried remainder.
    t->SetInhibitValues(0, 0);
    Step();
    ASSERT_EQ(+t->State().inhibitState, 0);
    EXPECT_NEAR(t->volume - held(), before, 1e-6);
    RunTo(At(2, 29, 24, 10, 30, 0));
    EXPECT_NEAR(t->volume - held(), before, 1e-6);
    dayTotalMatchesTheDay();
}

TEST_F(TubeCycleTest, TheExtendedDailyRecordSumsTheExtensionOfItsPeriods)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    TestTube* t = Tube();
    t->Config().extendedRecords = 1;
    t->ApplySizes();
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
    RunTo(At(2, 29, 24, 10, 5, 0));
    ASSERT_EQ(t->lastDaily.size(), 121u);
    float dayExtension = 0;
    // The day's extension value is a float at byte 101 of the record. It is copied out because
    // that offset is not aligned for a float.
    std::memcpy(&dayExtension, t->lastDaily.data() + 101, 4);
    const double total = Reg<double>(42, 25);
    EXPECT_GT(total, 200.0);
    EXPECT_FLOAT_EQ(dayExtension, static_cast<float>(total));
    EXPECT_NEAR(t->State().day.c.volume, total, 1e-9);
}

TEST_F(TubeCycleTest, AMonthCloseThatNoDayClosedInItsMinuteRollsAtTheNextDayClose)
{
    const struct {
        const char* what;
        // The one cycle between these two times jumps over everything in between. In the third
        // case April has no day 31, yet a month close must count as passed by 1 May 07:00; in the
        // fourth just a day boundary is crossed.
        uint32_t from, to;  // the last cycle before and the first after
        bool rolls;
    } cases[] = {
        {"clock set forward over it", At(2, 29, 24, 5, 59, 0), At(3, 1, 24, 8, 30, 0), true},
        {"off over it", At(3, 31, 24, 23, 0, 0), At(4, 2, 24, 0, 30, 0), true},
        {"contract day 31 in a month of 30", At(4, 29, 24, 5, 0, 0), At(5, 1, 24, 7, 0, 0), true},
        {"no month close passed", At(3, 2, 24, 5, 59, 0), At(3, 3, 24, 8, 30, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartAt(c.from - 3600);
        ASSERT_EQ(SetReg<uint8_t>(0, 0, 6), 1);
        ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
        const uint8_t day = c.from == At(4, 29, 24, 5, 0, 0) ? 31 : 1;
        ASSERT_EQ(SetReg<uint8_t>(0, 157, day), 1);
        RunTo(c.from);
        Settle();
        const double month = Reg<double>(42, 42);
        const double lastMonth = Reg<double>(42, 48);
        EXPECT_GT(month, 0.0);
        // The monotonic clock moves a single second, so the jump adds one cycle and no missed
        // seconds. That is the 1.0 in the expectations below, and it still belongs to the month
        // being closed.
        Step(1, c.to - now, 1000);
        ASSERT_NE(std::find(Tube()->trace.begin(), Tube()->trace.end(), Mark("day", c.to)), Tube()->trace.end());
        if (c.rolls) {
            EXPECT_NEAR(Reg<double>(42, 48), month + 1.0, 1e-9);
            EXPECT_DOUBLE_EQ(Reg<double>(42, 42), 0.0);
        } else {
            EXPECT_DOUBLE_EQ(Reg<double>(42, 48), lastMonth);
            EXPECT_NEAR(Reg<double>(42, 42), month + 1.0, 1e-9);
        }
        // Once only: the next day close keeps it.
        const double rolled = Reg<double>(42, 48);
        Step(1, 86400, 1000);
        EXPECT_DOUBLE_EQ(Reg<double>(42, 48), rolled);
        Stop();
        // The stored data goes after the stop, so that the next case begins with a cold start and
        // not with this one's totals.
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

TEST_F(TubeCycleTest, TheFirstDayAfterAColdStartNeverRollsTheMonth)
{
    StartAt(At(3, 2, 24, 5, 0, 0));
    ASSERT_EQ(SetReg<uint8_t>(0, 0, 6), 1);
    ASSERT_EQ(SetReg<uint8_t>(0, 157, 1), 1);
    // The first contract hour after the start closes a day. The month close of 1 March lies before
    // the start and must not be made up for: the hour's roughly 3600 cycles stay in the current
    // month.
    RunTo(At(3, 2, 24, 6, 0, 0));
    ASSERT_NE(std::find(Tube()->trace.begin(), Tube()->trace.end(), Mark("day", now)), Tube()->trace.end());
    EXPECT_DOUBLE_EQ(Reg<double>(42, 48), 0.0);
    EXPECT_GT(Reg<double>(42, 42), 3000.0);
}

TEST_F(TubeCycleTest, DayAndMonthTotalsRollOverAtTheContractHour)
{
    StartAt(At(2, 29, 24, 5, 50, 0));
    ASSERT_EQ(SetReg<uint8_t>(0, 0, 6), 1);
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
    ASSERT_EQ(SetReg<uint8_t>(0, 157, 1), 1);
    Step();
    Settle();
    RunTo(At(2, 29, 24, 5, 59, 59));
    const double dayVolume = Reg<double>(42, 29);
    EXPECT_GT(dayVolume, 0.0);
    const double monthBefore = Reg<double>(42, 42);
    EXPECT_GT(monthBefore, 0.0);

    // 06:00 on the 29th: the day rolls, the month not (contract day 1).
    Step();
    EXPECT_DOUBLE_EQ(Reg<double>(42, 29), 0.0);
    // The day total grows when a log period closes, so at 05:59:59 it still lacks the last minute:
    // 60 cycles of 1, or 0.060 in thousands. The month total already includes each cycle, which is
    // why the roll further down adds 1.0.
    EXPECT_NEAR(Reg<double>(42, 40), dayVolume + 0.060, 1e-9) << "the last minute closes with the day";
    EXPECT_NEAR(Reg<double>(42, 39), Reg<double>(42, 40), 1e-12);
    EXPECT_GT(Reg<double>(42, 42), monthBefore);
    EXPECT_DOUBLE_EQ(Reg<double>(42, 48), 0.0);

    // The clock goes to the first of the next month, before the hour.
    Step(1, At(3, 1, 24, 5, 59, 0) - now, 1000);
    RunTo(At(3, 1, 24, 5, 59, 59));
    const double monthVolume = Reg<double>(42, 42);
    Step();
    EXPECT_NEAR(Reg<double>(42, 48), monthVolume + 1.0, 1e-9) << "the month rolls at 06:00 of day 1";
    EXPECT_DOUBLE_EQ(Reg<double>(42, 42), 0.0);
    EXPECT_EQ(+Tube()->State().lastDayTime, At(3, 1, 24, 6, 0, 0));
}

TEST_F(TubeCycleTest, ATotalsResetClosesThePeriodAndTheDayAndClearsTheMonth)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    RunTo(At(2, 29, 24, 10, 5, 0));
    Settle();
    EXPECT_GT(Reg<double>(42, 42), 0.0);
    // The write just sets a request. The next cycle carries it out, closing the log period and the
    // day, and puts the request back to 0.
    ASSERT_EQ(SetReg<uint8_t>(0, 1, 1), 1);
    Step();
    const std::vector<uint16_t> codes = Codes(Events());
    EXPECT_EQ(Count(codes, 10), 1);
    EXPECT_DOUBLE_EQ(Reg<double>(42, 42), 0.0);
    EXPECT_DOUBLE_EQ(Reg<double>(42, 29), 0.0);
    const std::vector<std::string>& tr = Tube()->trace;
    EXPECT_NE(std::find(tr.begin(), tr.end(), Mark("log", now)), tr.end());
    EXPECT_NE(std::find(tr.begin(), tr.end(), Mark("day", now)), tr.end());
    EXPECT_EQ(+Tube()->State().resetRequest, 0);
}

TEST_F(TubeCycleTest, VolumeCarryTotalisesWholeThousandsAndCarriesTheRest)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    TestTube* t = Tube();
    ASSERT_EQ(SetReg<uint32_t>(2, 0, 60), 4);
    t->Config().volumeCarry = 1;
    t->rate = 12345.6 * 60.0;  // 12345.6 in one minute
    RunTo(At(2, 29, 24, 10, 1, 0));
    // That period had 59 cycles.
    double carry = std::fmod(59 * 12345.6 / 60.0, 1000.0);
    EXPECT_NEAR(t->State().logPeriod.c.volume, carry, 1e-6);
    for (uint8_t minute = 2; minute <= 4; ++minute) {
        RunTo(At(2, 29, 24, 10, minute, 0));
        const double produced = carry + 12345.6;
        EXPECT_NEAR(t->State().prevLogPeriod.c.volume, produced - std::fmod(produced, 1000.0), 1e-6);
        carry = std::fmod(produced, 1000.0);
        EXPECT_NEAR(t->State().logPeriod.c.volume, carry, 1e-6) << "the remainder starts the next period";
    }
}

TEST_F(TubeCycleTest, ADebounceOfSevenHoldsInTheSeventhCycleAndLeavesAfterCountingBack)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    TestTube* t = Tube();
    // Each cycle with an unreadable input counts one step towards the hold. Six leave the register
    // at 0 and the seventh sets it.
    t->Config().pressureInput = Register{30, 3, 0};  // an empty slot: unreadable
    for (int i = 1; i <= 6; ++i) {
        Step();
        EXPECT_EQ(Reg<uint8_t>(0, 3), 0) << "cycle " << i;
    }
    Step();
    EXPECT_EQ(Reg<uint8_t>(0, 3), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 70), 1);
    std::vector<EventRecord> ev = Events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(+ev[0].code, 50);
    float a = 0, b = 0;
    std::memcpy(&a, ev[0].oldValue, 4);
    std::memcpy(&b, ev[0].newValue, 4);
    EXPECT_EQ(a, -100.0f);
    EXPECT_EQ(b, -99.0f);
    EXPECT_EQ(+ev[1].code, 165);
    EXPECT_NE(t->State().pressureStatus & kInputHoldBits, 0);
    // A write cannot end a hold the input entered.
    EXPECT_EQ(SetReg<uint8_t>(0, 3, 0), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 3), 1);

    // The value is in place before the input is pointed at it, so the first cycle that reads it
    // finds a good value and the count back takes exactly seven cycles.
    StubSystemApp::Set<float>(60, 0, RegTypeFLOAT, 100.0f);
    t->Config().pressureInput = Register{0, 60, 0};
    Step(6);
    EXPECT_EQ(Reg<uint8_t>(0, 3), 1) << "counting back";
    Step();
    EXPECT_EQ(Reg<uint8_t>(0, 3), 0);
    EXPECT_EQ(Reg<uint8_t>(0, 70), 0);
    Step();
    EXPECT_FLOAT_EQ(Reg<float>(3, 87), 100.0f) << "reported again once released";
}

TEST_F(TubeCycleTest, TheFlowInhibitInputFollowsItsOptions)
{
    StartAt(At(2, 29, 24, 10, 0, 0));
    TestTube* t = Tube();
    struct Case {
        uint8_t options;
        uint8_t input;
        uint8_t state;
        uint8_t inhibited;
    };
    // With 0 the input is ignored. 1 inhibits on an input of 1, and 2 on an input of 0. 4 and 8
    // show the same two states in the register without inhibiting the flow. The first inhibit
    // value stays 0, so the input alone decides.
    for (const Case& c : {Case{0, 1, 0, 0}, Case{1, 1, 1, 1}, Case{1, 0, 0, 0}, Case{2, 0, 1, 1}, Case{4, 1, 1, 0},
                          Case{8, 0, 1, 0}}) {
        t->Config().inhibitOptions = c.options;
        t->SetInhibitValues(0, c.input);
        EXPECT_EQ(t->GetInhibitInputState(), c.state) << int(c.options) << "/" << int(c.input);
        EXPECT_EQ(t->IsFlowInhibited(), c.inhibited) << int(c.options) << "/" << int(c.input);
        EXPECT_EQ(Reg<uint8_t>(0, 50), c.state);
    }
}

TEST_F(TubeCycleTest, TheThreadEndsOnlyWhenNoMeterRunIsLeft)
{
    ManualFlowClock clock;
    clock.now.store(At(2, 29, 24, 10, 0, 0));
    // The thread must find the manual clock when it starts, so this comes before Start. The clock
    // is a local of the test, and the thread has ended with the last meter run before it goes out
    // of scope.
    SetFlowMeasurementClock(&clock);
    Start(1, 1);
    ASSERT_TRUE(FlowMeasurementThreadRunning());
    const auto waitFor = [](auto done) {
        // Waits at most 500 times 10 ms, about 5 s, for the real thread, and asks once more at the
        // end so that a late success still counts.
        for (int i = 0; i < 500 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // The start delay of the first meter run, then passes.
    const uint32_t passes = FlowMeasurementPassCount();
    for (int i = 0; i < 6; ++i)
        clock.Tick();
    ASSERT_TRUE(waitFor([&] { return FlowMeasurementPassCount() > passes; }));
    ASSERT_TRUE(waitFor([&] { return Tube()->steps > 0; }));

    // Passes that visit no meter run do not end it.
    Tube()->suspended.store(true);
    const uint32_t seen = FlowMeasurementPassCount();
    for (int i = 0; i < 3; ++i) {
        clock.Tick();
        // Each tick is answered by its own pass before the next one is given, so three separate
        // passes without a meter run to visit are certain.
        const uint32_t want = seen + static_cast<uint32_t>(i) + 1;
        ASSERT_TRUE(waitFor([&] { return FlowMeasurementPassCount() >= want; }));
    }
    EXPECT_TRUE(FlowMeasurementThreadRunning());

    // The last meter run takes it with it.
    DeleteApp(kSlot, true, 0);
    EXPECT_FALSE(FlowMeasurementThreadRunning());
}

}  // namespace
