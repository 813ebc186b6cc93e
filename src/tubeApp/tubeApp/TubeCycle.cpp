// CtubeApp: the once-per-second cycle, the period closes with the day and
// month totals, the accumulation blocks, the base inputs, the hold, the
// flow inhibit, the digital outputs and the calculation error words.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "osal/osal_time.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

using tubereg::Later;

// Calc-error codes of the status bits of GetAlarmFlags (status bit -> code).
constexpr struct {
    // Mask matched against the word from GetAlarmFlags. Bits 0x2 and 0x4 have no entry here, so
    // they raise no calc error.
    uint32_t bit;
    // Bit number in the calc error words. SetCalcError ignores a code outside 0..kCalcErrorCodes -
    // 1, so a new entry has to stay inside that range.
    int code;
} kStatusCodes[] = {
    {0x1, 29},     {0x8, 31},      {0x10, 32},     {0x20, 6},      {0x40, 13},     {0x80, 20},
    {0x100, 34},   {0x200, 33},    {0x400, 28},    {0x800, 27},    {0x1000, 4},    {0x2000, 5},
    {0x4000, 11},  {0x8000, 12},   {0x10000, 18},  {0x20000, 19},  {0x40000, 25},  {0x80000, 26},
};

// The month test at a given time (not the clock): 0 unless t is day
// min(day, days of the month) at hour:minute; then 1 when state is 0,
// else 2.
uint32_t MonthlyTimeAt(uint32_t t, uint32_t day, uint32_t hour, uint32_t minute, uint32_t state)
{
    OSAL_DateTime d{};
    OSAL_epochToDateTime(t, &d);
    struct tm date {};
    date.tm_year = d.year;
    date.tm_mon = d.month;
    date.tm_mday = d.day;
    // The wanted day is cut to the length of t's own month: day 31 asks for the 30th in April and
    // the 28th or 29th in February, so no month goes without a match.
    const uint32_t days = static_cast<uint32_t>(DaysInMonth(date));
    const uint32_t want = day < days ? day : days;
    if (static_cast<uint32_t>(d.day) != want || static_cast<uint32_t>(d.hour) != hour ||
        static_cast<uint32_t>(d.minute) != minute)
        return 0;
    // CloseDay stores the result back as the next state. The first match gives 1 and rolls the
    // month; another day close in the same minute gives 2 and does not roll again; a day close
    // outside that minute returns the state to 0.
    return state == 0 ? 1 : 2;
}

// The month's close: day min(day, days of the month) at hour:00:00 of the
// month that lies monthsBack months before the month of t.
uint32_t MonthCloseTime(uint32_t t, int monthsBack, uint32_t day, uint32_t hour)
{
    OSAL_DateTime d{};
    OSAL_epochToDateTime(t, &d);
    // Months count from 0. January (0) less one month gives -1, which the loop turns into 11 of
    // the year before.
    d.month -= monthsBack;
    while (d.month < 0) {
        d.month += 12;
        --d.year;
    }
    struct tm date {};
    date.tm_year = d.year;
    date.tm_mon = d.month;
    // Taken only after the year and month are settled, because the length belongs to the target
    // month, not to the month of t.
    const uint32_t days = static_cast<uint32_t>(DaysInMonth(date));
    d.day = static_cast<int32_t>(day < days ? day : days);
    d.hour = static_cast<int32_t>(hour);
    d.minute = 0;
    d.second = 0;
    const int64_t s = OSAL_dateTimeToEpoch(&d);
    // A time that does not convert to a positive epoch value becomes 0, which MonthClosePassed
    // cannot take for a close after the last day.
    return s > 0 ? static_cast<uint32_t>(s) : 0;
}

// A month close that the day closing at now passed without closing in its
// minute (the run was off or the clock was set forward over it, or the
// day closes later in the hour): it lies after the last day close, and
// that close was no earlier than the month close before it, so the old
// stamps of a cold start never count.
bool MonthClosePassed(uint32_t now, uint32_t lastDay, uint32_t day, uint32_t hour)
{
    // Day 0 means no month close is looked for. A clock that stands at or before the last day
    // close cannot have passed one either.
    if (day == 0 || now <= lastDay)
        return false;
    // This month's close may still lie ahead of now, so the one before it is tried too. With day 5
    // and now on 3 March, back 0 gives 5 March (not reached) and back 1 gives 5 February.
    for (int back = 0; back < 2; ++back) {
        const uint32_t close = MonthCloseTime(now, back, day, hour);
        // With day 1, a last day close on 30 April and now on 2 May, the close of 1 May lies
        // between them. The last day close is also later than 1 April, so the month counts as
        // passed. A last stamp of 0 fails that second test.
        if (lastDay < close && close <= now)
            return lastDay >= MonthCloseTime(now, back + 1, day, hour);
    }
    return false;
}

// A day close missed whole: the run was off, or the clock was set forward,
// from before yesterday's close at secondOfDay until before today's, so
// that the test of today's close alone would keep both days in one.
bool YesterdaysCloseMissed(uint32_t now, uint32_t last, uint32_t secondOfDay)
{
    constexpr uint32_t kDay = 86400;
    // Computed in 64 bits so that adding the second of the day cannot wrap for a time near the top
    // of the 32-bit range.
    const uint64_t today = uint64_t{now / kDay} * kDay + secondOfDay;
    // Once today's close is reached this test has nothing to add. The second half keeps the
    // subtraction below from going under zero on the first day of the epoch.
    if (today <= now || today < kDay)
        return false;
    const uint64_t yesterday = today - kDay;
    // With a close at 06:00, now day 10 at 05:00 and the last close on day 8 at 06:00, yesterday's
    // close (day 9, 06:00) was missed. A last close on day 9 at 06:00 gives false, since that
    // close was made.
    return last < yesterday && yesterday <= now;
}

// The closed log period's volume, energy and extension volume into the
// day's totals.
void AddPeriodToDayTotals(TubeState& s, double scale)
{
    // Volume and energy are scaled, the extension word is added as it stands. Each closed period
    // may pass here only once, or the day counts it twice; CloseLogPeriod and CloseDay share out
    // the calls for that reason.
    s.dayVolume += s.prevLogPeriod.c.volume * scale;
    s.dayEnergy += s.prevLogPeriod.c.energy * scale;
    s.dayExtensionTotal += s.prevLogPeriodExt.word[0];
}

}  // namespace

// ---- The cycle -----------------------------------------------------------------------------------

void CtubeApp::TubeCycle(uint32_t now, uint64_t monoMs)
{
    if (!AccessLock(this, m_lock, true, kLockWaitForever))
        return;
    // This stamp becomes calcPeriodEndTime when the calc period closes, and through it the time of
    // the log-period and day closes.
    m_state.cycleTime = now;
    // An atomic copy of the cycle time can be read without the run's lock. Relaxed order is enough
    // for the number alone; it says nothing about other state being up to date.
    m_cycleTimeSeen.store(now, std::memory_order_relaxed);

    // 1.
    if (m_firstCycle)
        RefreshIdentity();

    // 2. Flow inhibit: calculation stops, boundaries go on (state 1), then
    // the whole period waits (state 2) until the inhibit ends.
    const bool inhibited = m_state.inhibitAllValue != 0 || IsFlowInhibited() != 0;
    // The two switches are separate because the first inhibited cycle stops the calculation but
    // still has to close the open periods.
    bool calculate = true;
    bool boundaries = true;
    if (inhibited) {
        calculate = false;
        // The state goes 0, 1, 2 and back to 0. In state 1 the boundary step takes its forced
        // branch and closes the running periods at once; CloseLogPeriod then sets 2, and from
        // there on the boundaries rest.
        if (m_state.inhibitState == 0) {
            m_state.inhibitState = 1;
            m_configChanged = 1;
        } else if (m_state.inhibitState >= 2) {
            boundaries = false;
        }
    } else if (m_state.inhibitState != 0) {
        // inhibitEnded outlives this cycle's state change: it forces the close in step 5 and tells
        // CloseLogPeriod to discard the open period. CloseLogPeriod clears it.
        m_state.inhibitState = 0;
        m_state.inhibitEnded = 1;
        m_configChanged = 1;
    }
    // Done before the calculation step, so that the period is closed under the old values before
    // this cycle's flow is worked out with the new ones.
    if (!m_pending.empty())
        ApplyPendingOldValues();

    // 3. Missed seconds: gaps between cycles on the monotonic clock, so a
    // clock change is never taken for lost seconds. Every cycle counts as
    // seen, also while inhibited, so the end of an inhibit is no gap.
    if (calculate && m_cfg.countMissedSeconds != 0 && m_lastCycleMonoMs != 0 && !m_firstCycle &&
        monoMs > m_lastCycleMonoMs) {
        // Rounded to whole seconds, so a late cycle is not taken for a lost one: 1400 ms gives 1
        // and no loss, 2600 ms gives 3 and counts 2 missed seconds.
        const uint64_t gap = (monoMs - m_lastCycleMonoMs + 500) / 1000;
        if (gap > 1) {
            m_state.missedSeconds += static_cast<uint32_t>(gap - 1);
            m_state.lastGapTime = now;
        }
    }
    m_lastCycleMonoMs = monoMs;
    m_state.lastCycleUptime = static_cast<uint32_t>(monoMs / 1000);

    // 4.
    if (calculate) {
        // Counted before CalcStep, which therefore sees 1 in the first cycle of a calc period.
        // CloseCalcPeriodCounters sets the count back to 0.
        ++m_state.calcPeriodCycles;
        ++m_state.cycleCounter;
        CalcStep(m_state.calcPeriodCycles, m_state.cycleCounter);
        UpdateDigitalOutputs();
    }

    // 5. Boundaries.
    if (boundaries) {
        // The boundaries only set flags here. The work follows in steps 6 and 7, so that a calc
        // period ending in the same second is finished before the log period and the minute.
        if (IntervalBoundaryReached(now, m_state.lastMinuteTime, 60))
            m_minuteEnded = true;
        // An averaging period of 0 has no boundaries, and the averages are then not cleared on
        // that account.
        if (m_cfg.averagingPeriod != 0 && IntervalBoundaryReached(now, m_state.lastAveragingTime, m_cfg.averagingPeriod))
            m_averagingEnded = true;
        // The stamp moves on in each cycle that looks at boundaries. While the inhibit waits in
        // state 2 it stands still, so the first cycle afterwards still finds a boundary that
        // passed meanwhile.
        m_state.lastAveragingTime = now;
        if (m_state.periodsFrozen == 0) {
            // Only a run with no close request and no inhibit starting or ending follows the
            // clock; the other cases close at once, wherever the boundary lies.
            if (m_state.closeRequest == 0 && m_state.inhibitState == 0 && m_state.inhibitEnded == 0) {
                if (IntervalBoundaryReached(now, m_state.lastCalcPeriodTime, m_cfg.calcPeriod)) {
                    EndCalcPeriod();
                    m_calcPeriodEnded = true;
                    // Tested at each calc-period end against the time of the
                    // last test, so a log-period boundary that falls inside
                    // a calc period closes at that period's end.
                    if (IntervalBoundaryReached(now, m_state.lastLogPeriodTime, m_cfg.logPeriod))
                        m_logPeriodEnded = true;
                    m_state.lastLogPeriodTime = now;
                }
            } else {
                // The calc period is ended first, because step 7 closes the log period on the
                // strength of what the calc periods put into it. After an inhibit
                // m_calcPeriodEnded stays clear, so the live-analysis averages are left alone.
                EndCalcPeriod();
                m_logPeriodEnded = true;
                if (m_state.inhibitEnded == 0)
                    m_calcPeriodEnded = true;
                m_state.lastLogPeriodTime = now;
            }
        }
        m_state.lastMinuteTime = now;
        m_state.lastCalcPeriodTime = now;
    }

    // 6.
    if (m_calcPeriodEnded) {
        FinishCalcPeriod();
        m_calcPeriodEnded = false;
    }

    // 7.
    if (m_logPeriodEnded) {
        // The flag is taken down before the call, so a flag raised during the close would stand
        // for the next cycle.
        m_logPeriodEnded = false;
        EndLogPeriod();
        m_configChanged = 1;
    }
    if (m_minuteEnded) {
        m_minuteEnded = false;
        EndMinute();
        m_configChanged = 1;
    }

    // 8.
    if (m_firstCycle) {
        // The first cycle clears what the kept state still holds of missed seconds. m_firstCycle
        // has to stay set until here, since steps 1 and 3 test it.
        m_state.lastGapTime = 0;
        m_state.missedSeconds = 0;
        m_firstCycle = false;
    }

    // 9.
    const uint32_t flags = GetAlarmFlags();
    // The flags are gathered after the closes of this cycle and ORed into the accumulating error
    // words, where they stay until RunAlarmScan takes them.
    for (const auto& s : kStatusCodes)
        if (flags & s.bit)
            SetCalcError(s.code);

    // 10.
    CopyTimingRegisters();
    AccessUnlock(this, m_lock, true);
}

// Closes the open log period as if the changed fields still had their old bytes: the new bytes are
// set aside, the old ones put in, the period ended and the new ones written back. TubeCycle calls
// it under the run's lock, which keeps others using that lock from seeing the old bytes.
void CtubeApp::ApplyPendingOldValues()
{
    // The running period closes with the values it ran with.
    std::vector<std::vector<uint8_t>> newBytes;
    for (const PendingOldValue& p : m_pending) {
        // The new bytes have to be copied before the old ones go in; the field itself is the only
        // place that holds them.
        newBytes.emplace_back(p.field, p.field + p.length);
        std::memcpy(p.field, p.old, p.length);
    }
    const uint8_t request02 = m_state.request02;
    const uint8_t close = m_state.closeRequest;
    // Both requests are raised just for this close: closeRequest makes CloseDay end the day too,
    // away from its boundary, and request02 makes it log event 162. CloseLogPeriod zeroes both, so
    // they are put back afterwards and a request already waiting is not lost.
    m_state.request02 = 1;
    m_state.closeRequest = 1;
    EndLogPeriod();
    m_state.request02 = request02;
    m_state.closeRequest = close;
    m_configChanged = 1;
    for (size_t i = 0; i < m_pending.size(); ++i)
        std::memcpy(m_pending[i].field, newBytes[i].data(), m_pending[i].length);
    // Cleared only after the write-back, which still needs the field pointers and lengths of the
    // entries.
    m_pending.clear();
}

// Has to be called before the field is changed, because it copies the bytes the field holds now.
// The entry keeps the pointer too, so the field must stay in place until ApplyPendingOldValues has
// run.
void CtubeApp::QueueOldFieldValue(uint8_t* field, uint8_t length)
{
    // An empty field or one above 65 bytes is not queued and nothing reports it; its change would
    // then apply to the whole open period.
    if (field == nullptr || length == 0 || length > 65)
        return;
    // A field changed again before the period closed keeps the bytes the
    // period ran with; only a longer length takes the bytes past the old one.
    for (PendingOldValue& p : m_pending) {
        if (p.field == field) {
            // With 4 bytes queued and a second change of 6, bytes 4 and 5 are added from the field
            // as it stands, while bytes 0 to 3 keep the values from before the first change.
            if (length > p.length) {
                std::memcpy(p.old + p.length, field + p.length, length - p.length);
                p.length = length;
            }
            return;
        }
    }
    PendingOldValue p{field, length, {}};
    std::memcpy(p.old, field, length);
    m_pending.push_back(p);
}

// Mirrors the timing counters of the threads into the register memory: slots 6 to 11 for the flow
// and file threads, 22 to 31 for the others. Slots 32 to 35 belong to RunAlarmScan.
void CtubeApp::CopyTimingRegisters()
{
    const TubeThreadTiming& t = GetTubeThreadTiming();
    m_mem.timing[6] = t.flowLast.load();
    m_mem.timing[7] = t.flowMin.load();
    m_mem.timing[8] = t.flowMax.load();
    m_mem.timing[9] = t.fileLast.load();
    m_mem.timing[10] = t.fileMin.load();
    m_mem.timing[11] = t.fileMax.load();
    for (int i = 0; i < 10; ++i)
        m_mem.timing[22 + i] = t.other[i].load();
}

// The minima start at the largest value and the maxima at 0, so the next measurement replaces
// both.
void CtubeApp::ResetTimingCounters()
{
    TubeThreadTiming& t = GetTubeThreadTiming();
    t.flowMin.store(0xFFFFFFFFu);
    t.flowMax.store(0);
    t.fileMin.store(0xFFFFFFFFu);
    t.fileMax.store(0);
    m_mem.timing[32] = 0;
    m_mem.timing[33] = 0xFFFFFFFFu;
    m_mem.timing[34] = 0;
    m_mem.timing[35] = 0;
    // Restarting the count also drops the old ring entries from the mean, since RunAlarmScan sums
    // only as many as were scanned since.
    m_scanCount = 0;
}

// Hands the error words gathered since the last scan to the alarms, then latches and clears them.
// The lock is held throughout, so an error set under that lock falls either into this scan or into
// the next and is not lost between copy and clear.
void CtubeApp::RunAlarmScan()
{
    if (!m_alarms)
        return;
    // Started before the lock is taken, so the measured time includes waiting for a running cycle.
    const uint32_t start = OSAL_get_time_ms();
    if (!AccessLock(this, m_lock, true, kLockWaitForever))
        return;
    // A local copy gives Scan an aligned array; the words in the state block are packed and lie
    // beside their latched partners.
    uint64_t words[5];
    for (int i = 0; i < 5; ++i)
        words[i] = m_state.calcErrors.pair[i].accumulating;
    m_alarms->Scan(words);
    // The latched word keeps what this scan saw, while the accumulating one starts empty for the
    // cycles until the next scan.
    for (auto& p : m_state.calcErrors.pair) {
        p.latched = p.accumulating;
        p.accumulating = 0;
    }
    const uint32_t ms = OSAL_DeltaTime(start);
    // The ring keeps the last ten times. The twelfth scan writes slot 1, and the mean is then
    // taken over 10 entries; after the third scan it is taken over 3.
    m_scanRing[m_scanCount % 10] = ms;
    ++m_scanCount;
    const uint32_t n = m_scanCount < 10 ? m_scanCount : 10;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += m_scanRing[i];
    m_mem.timing[32] = ms;
    if (ms < m_mem.timing[33])
        m_mem.timing[33] = ms;
    if (ms > m_mem.timing[34])
        m_mem.timing[34] = ms;
    m_mem.timing[35] = static_cast<uint32_t>(sum / n);
    AccessUnlock(this, m_lock, true);
}

// ---- Calc period ---------------------------------------------------------------------------------------

void CtubeApp::CloseCalcPeriodStats()
{
    // Saved first, then reset. Code that runs after the close finds the closed period in
    // prevCalcPeriod.
    SaveCalcPeriodStats();
    ResetCalcPeriodStats();
}

void CtubeApp::CloseCalcPeriodCounters()
{
    // The closes of the log period and the day use this time as theirs, so this has to run before
    // them.
    m_state.calcPeriodEndTime = m_state.cycleTime;
    m_state.lastCalcPeriodCycles = m_state.calcPeriodCycles;
    m_state.calcPeriodCycles = 0;
    // Only gaps shorter than a calc period count as missed. With a calc period of 60, 59 lost
    // seconds go into the total; 60 or more leave the total unchanged and report 0 for the period.
    if (m_state.missedSeconds < m_cfg.calcPeriod) {
        m_state.lastPeriodMissed = m_state.missedSeconds;
        m_state.missedTotal += m_state.missedSeconds;
    } else {
        m_state.lastPeriodMissed = 0;
    }
    m_state.missedSeconds = 0;
}

// The double at byte 8 of totals is the period's increment, those at 32 and 40 are running sums
// that take it. They are moved with memcpy because the block is packed. The same increment goes
// into both month volumes and the log period's first extension word.
void CtubeApp::AccumulateTotals(uint8_t* totals, const double* rates)
{
    double v = 0;
    std::memcpy(&v, totals + 8, sizeof v);
    for (int off : {32, 40}) {
        double t = 0;
        std::memcpy(&t, totals + off, sizeof t);
        t += v;
        std::memcpy(totals + off, &t, sizeof t);
    }
    m_state.monthVolume[0] += v;
    m_state.monthVolume[1] += v;
    // CloseCalcPeriodCounters sets this count, so it has to run first; otherwise the rates would
    // be weighted with the seconds of the period before.
    const double secs = m_state.lastCalcPeriodCycles;
    m_state.logPeriodExt.word[0] += v;
    // Without rates only the volume is added. With them, elements 3 and 4 are multiplied by the
    // cycles of the period: 60 cycles at a rate of 0.5 add 30.
    if (rates != nullptr) {
        m_state.logPeriodExt.word[1] += secs * rates[3];
        m_state.logPeriodExt.word[2] += secs * rates[4];
    }
}

void CtubeApp::AddIntervalToTotal()
{
    // Reads the saved block, so the calc period must already have been closed by
    // CloseCalcPeriodStats.
    m_state.logPeriodExt.word[3] += m_state.prevCalcPeriodExt.word[1];
}

void CtubeApp::FinishCalcPeriod()
{
    // Live analysis: every item that received values restarts its average
    // with its last value.
    if (m_cfg.analysisOptions & 0x20) {
        for (int i = 0; i < 36; ++i) {
            // An item with three values, the last one 11, goes on with sum 11 and count 1, so its
            // average starts at 11 and not at nothing. An item without values keeps count 0.
            if (m_cfg.sampleCount[i] != 0) {
                m_state.sampledSum[i] = m_state.sampled[i];
                m_cfg.sampleCount[i] = 1;
            }
        }
        for (int i = 0; i < 45; ++i) {
            if (m_state.sampledCount2[i] != 0) {
                m_state.sampledSum2[i] = m_state.sampled2[i];
                m_state.sampledCount2[i] = 1;
            }
        }
    }
    // Clears the restart above as well. An averaging boundary inside a calc period waits in the
    // flag until that period ends, so the averages are not cut off in the middle of it.
    if (m_averagingEnded) {
        std::memset(m_state.sampledSum, 0, sizeof m_state.sampledSum);
        std::memset(m_cfg.sampleCount, 0, sizeof m_cfg.sampleCount);
        std::memset(m_state.sampledSum2, 0, sizeof m_state.sampledSum2);
        std::memset(m_state.sampledCount2, 0, sizeof m_state.sampledCount2);
        m_averagingEnded = false;
    }
}

// ---- Log period and day --------------------------------------------------------------------------------

void CtubeApp::AddPeriodToDay()
{
    const StatsCore& p = m_state.prevLogPeriod.c;
    StatsCore& d = m_state.day.c;
    d.sumA += p.sumA;
    d.sqrtSumA += p.sqrtSumA;
    d.sumB += p.sumB;
    d.sqrtSumB += p.sqrtSumB;
    // A period without flow adds none of its flowing sums, volume or energy; its plain sums,
    // extremes, status and counters still reach the day.
    if (p.flowingCount != 0) {
        d.sumAFlowing += p.sumAFlowing;
        d.sqrtSumAFlowing += p.sqrtSumAFlowing;
        d.sumBFlowing += p.sumBFlowing;
        d.sqrtSumBFlowing += p.sqrtSumBFlowing;
        d.volume += p.volume;
        d.energy += p.energy;
    }
    // The day's flowing count: the daily record reports it and its
    // averages and volume depend on it.
    d.flowingCount += p.flowingCount;
    // An unused block holds FLT_MAX and -FLT_MAX as its extremes, so merging an empty period
    // leaves the day's values as they are.
    d.minA = std::fmin(d.minA, p.minA);
    d.maxA = std::fmax(d.maxA, p.maxA);
    d.minB = std::fmin(d.minB, p.minB);
    d.maxB = std::fmax(d.maxB, p.maxB);
    // The extension words too: the extended daily record reports them.
    for (int i = 0; i < 4; ++i)
        m_state.dayExt.word[i] += m_state.prevLogPeriodExt.word[i];
    m_state.day.minC = std::fmin(m_state.day.minC, m_state.prevLogPeriod.minC);
    m_state.day.maxC = std::fmax(m_state.day.maxC, m_state.prevLogPeriod.maxC);
    d.status |= p.status;
    d.count += p.count;
    for (int i = 0; i < 4; ++i)
        d.counter[i] += p.counter[i];
}

// Returns 1 after a regular close and 0 when the period was discarded after an inhibit. Both
// record buffers may be null, which skips their records. The calc period must be closed
// beforehand, because its end time stamps the period and the day.
int CtubeApp::CloseLogPeriod(uint8_t* lpr, uint8_t* daily)
{
    // 1. After an inhibit the open period is discarded, the day record
    // redone empty and the period opened again at the resume.
    if (m_state.inhibitEnded != 0) {
        // A volume carried from the last closed period is no accumulation
        // of the discarded one: it stays for the next.
        const double carriedVolume = m_state.logPeriod.c.volume;
        const double carriedEnergy = m_state.logPeriod.c.energy;
        // The calc period and the minute are emptied together with the log period, since values
        // left in them would flow into the period that opens now.
        ResetCalcPeriodStats();
        ResetMinuteStats();
        ResetLogPeriodStats();
        if (m_cfg.volumeCarry != 0) {
            m_state.logPeriod.c.volume = carriedVolume;
            m_state.logPeriod.c.energy = carriedEnergy;
        }
        // Event 11 raises the close request of its own close; the day is
        // only caught up (a boundary passed during the inhibit, or a
        // request that was pending), never ended by the discard itself.
        const uint8_t pendingClose = m_state.closeRequest;
        LogEvent(11, nullptr, nullptr, 0);
        m_state.closeRequest = pendingClose;
        // The whole running daily record, whatever its size.
        if (daily != nullptr)
            std::memset(daily, 0, m_dailySize);
        // Passing true keeps CloseDay from adding prevLogPeriod to the day again: step 6 of the
        // close that began the inhibit has added it already.
        CloseDay(daily, true);
        // The open period starts again at the resume: its record spans only
        // the seconds whose flow it holds (its slot takes the new start).
        m_state.logPeriodCycles = 0;
        m_state.openLogPeriodStart = m_state.calcPeriodEndTime;
        QueueOpenLogPeriodRecord();
        m_state.inhibitEnded = 0;
        m_state.resetRequest = 0;
        m_state.closeRequest = 0;
        return 0;
    }

    // 2.
    m_state.lastLogPeriodCycles = m_state.logPeriodCycles;
    m_state.logPeriodCycles = 0;
    // Saved before the reset; the carry, the day and the records below all work on the saved copy,
    // while logPeriod already belongs to the next period.
    SaveLogPeriodStats();
    ResetLogPeriodStats();

    // 3. Volume carry: whole thousands are totalised, the remainder and its
    // energy start the next period.
    if (m_cfg.volumeCarry != 0) {
        StatsCore& closed = m_state.prevLogPeriod.c;
        const double v = closed.volume;
        // A volume of 12345.5 splits into 12000 for the closed period and 345.5 to carry. With a
        // heating value of 1000, energy of 345.5 moves along with it.
        const double r = (v * 0.001 - std::trunc(v * 0.001)) * 1000.0;
        // Rounding could leave a tiny negative rest, for instance when the whole volume is below a
        // thousand, so the result is held at 0.
        closed.volume = v - r > 0.0 ? v - r : 0.0;
        const double carriedEnergy = static_cast<double>(m_cfg.heatingValue) * r * 0.001;
        closed.energy = closed.energy - carriedEnergy > 0.0 ? closed.energy - carriedEnergy : 0.0;
        // Added after the reset above, which would otherwise wipe out the carried volume.
        m_state.logPeriod.c.volume += r;
        m_state.logPeriod.c.energy += carriedEnergy;
    }

    // 4.
    AddPeriodToDay();

    // 5. Records.
    if (lpr != nullptr) {
        FillLogPeriodRecord(lpr);
        QueueLogPeriodRecord(lpr);
        // Copies as many bytes as the kept record has, so a caller's buffer has to be at least
        // that long.
        std::memcpy(m_state.lastLogPeriodRecord, lpr, sizeof m_state.lastLogPeriodRecord);
    }
    if (daily != nullptr) {
        FillDailyRecord(daily, false);
        QueueDailyRecord(daily);
    }
    if (m_mem.shortTestSwitch > 0)
        ++m_mem.shortTestPeriods;
    m_mem.lastLogPeriodVolume = m_state.prevLogPeriod.c.volume;
    OnLogPeriodRecord(lpr);
    // The sequence moves on only after the closed record is queued. The open record queued next
    // then carries the new sequence and start time.
    m_state.logPeriodSequence = NextSequence(m_state.logPeriodSequence, m_cfg.logPeriodCapacity);
    m_state.openLogPeriodStart = m_state.calcPeriodEndTime;
    QueueOpenLogPeriodRecord();

    // 6.
    if (m_state.inhibitState == 0) {
        // Runs after the sequence has moved on, because CloseDay takes logPeriodSequence as the
        // first log period of the new day.
        CloseDay(daily, false);
    } else {
        // The day is not processed now, and after the inhibit it is only
        // caught up: the period's volume goes into the day's totals here.
        AddPeriodToDayTotals(m_state, GetVolumeScale());
        LogEvent(12, nullptr, nullptr, 0);
        // State 2 stops the boundary step in TubeCycle, so no further period closes until the
        // inhibit ends.
        m_state.inhibitState = 2;
    }

    // 7.
    char name[65] = {};
    GetName(name);
    std::snprintf(m_state.savedName, sizeof m_state.savedName, "%s", name);
    // The requests are dropped only here, after CloseDay has tested them; clearing them earlier
    // would lose the reset or the forced day close.
    m_state.request02 = 0;
    m_state.resetRequest = 0;
    m_state.closeRequest = 0;
    std::memset(m_state.requestBytes, 0, sizeof m_state.requestBytes);
    return 1;
}

// Runs at each log-period close. The first steps keep the day's totals up to date and may roll
// them; only a boundary, a test day or a close request lets it go on to end the day. Returns true
// when the day ended, and daily may be null.
bool CtubeApp::CloseDay(uint8_t* daily, bool afterInhibit)
{
    // 1.
    if (!afterInhibit)
        AddPeriodToDayTotals(m_state, GetVolumeScale());
    // 2.
    if (m_state.request02 != 0) {
        const uint8_t f = m_state.request02;
        LogEvent(162, &f, &f, 1);
    }
    // 3.
    const float dayVolume = static_cast<float>(m_state.dayVolume);
    const float zero = 0.0f;
    // In approval mode this limit does not roll the totals. Otherwise reaching it, not just
    // exceeding it, is enough.
    if (ApprovalMode() == 0 && dayVolume >= m_cfg.dayVolumeLimit) {
        LogEvent(51, &dayVolume, &zero, 4);
        LogEvent(14, &dayVolume, &zero, 4);
        m_state.dayCloseFlags |= kDayCloseRollTotals;
    }
    // 4. Totals reset (register 0.1), or the day limit: roll.
    bool roll = (m_state.dayCloseFlags & kDayCloseRollTotals) != 0;
    if (m_state.resetRequest != 0) {
        LogEvent(10, &dayVolume, &zero, 4);
        // A reset request empties the current and the last month totals and also forces the roll
        // below, so it clears the day's totals without waiting for the boundary.
        ClearMonthTotals();
        roll = true;
        m_state.dayCloseFlags |= kDayCloseReset;
    }
    if (roll) {
        // The volume reached so far is kept as the previous day's before the totals restart. The
        // flag is cleared at the end of the block, so one request rolls once.
        m_state.results.prevDayVolume = m_state.dayVolume;
        m_state.dayVolume = 0;
        m_state.dayEnergy = 0;
        m_state.dayExtensionTotal = 0;
        ClearPeriodTotal(reinterpret_cast<uint8_t*>(&m_state.results.periodVolume));
        m_state.dayCloseFlags &= static_cast<uint8_t>(~kDayCloseRollTotals);
    }
    // 5. Day boundary, or a "day" of the short-log-period test mode.
    const bool boundary =
        DayBoundaryPassed(m_state.calcPeriodEndTime, m_state.lastDayTime, m_cfg.contractHour * 3600u) ||
        YesterdaysCloseMissed(m_state.calcPeriodEndTime, m_state.lastDayTime, m_cfg.contractHour * 3600u);
    bool testDay = false;
    // In the test mode 24 closed log periods make a day, whatever the clock says.
    if (m_mem.shortTestSwitch > 0 && m_mem.shortTestPeriods >= 24) {
        testDay = true;
        m_mem.shortTestPeriods = 0;
        ++m_mem.shortTestDaysDone;
        m_mem.shortTestDayFlag = 1;
        // After the last test day the mode turns itself off, and a log period shortened below 60
        // is set back to 60. Both changes are logged as event 667 with old and new value.
        if (m_mem.shortTestDaysDone >= m_mem.shortTestDays) {
            const uint32_t before = m_mem.shortTestSwitch, after = 0;
            m_mem.shortTestSwitch = 0;
            LogEvent(667, &before, &after, 4);
            if (m_cfg.logPeriod < 60) {
                const uint32_t oldPeriod = m_cfg.logPeriod, newPeriod = 60;
                m_cfg.logPeriod = 60;
                LogEvent(667, &oldPeriod, &newPeriod, 4);
            }
        }
    }
    // 6.
    if (!boundary && !testDay && m_state.closeRequest == 0)
        return false;

    // From here on the day ends. The value starts at 0, so a read that delivers nothing counts as
    // not negative.
    int32_t reg254 = 0;
    ReadOtherRegister(0, 24, 254, &reg254, sizeof reg254);
    // The flag was set at an earlier day close that found the register negative, so event 662
    // follows one day close after the negative value was first seen.
    if (m_state.dayCloseFlags & kDayCloseLog662) {
        uint8_t reg1[4] = {};
        ReadOtherRegister(0, 24, 1, reg1, sizeof reg1);
        LogEvent(662, reg1, &reg254, 2);
    }
    if (reg254 < 0)
        m_state.dayCloseFlags |= kDayCloseLog662;
    else
        m_state.dayCloseFlags &= static_cast<uint8_t>(~kDayCloseLog662);

    const uint8_t contractDay = Later<uint8_t>(m_cfg, kCfgContractDay);
    m_state.monthState = static_cast<uint8_t>(
        MonthlyTimeAt(m_state.calcPeriodEndTime, contractDay, m_cfg.contractHour, 0, m_state.monthState));
    // Has to run while lastDayTime still holds the previous day close, since MonthClosePassed
    // looks for a month close between that time and now.
    if (m_state.monthState == 1 ||
        MonthClosePassed(m_state.calcPeriodEndTime, m_state.lastDayTime, contractDay, m_cfg.contractHour))
        RollMonthTotals();

    m_state.lastDayTime = m_state.calcPeriodEndTime;
    m_state.prevDayVolume = m_state.dayVolume;
    m_state.prevDayEnergy = m_state.dayEnergy;
    m_state.dayVolume = 0;
    m_state.dayEnergy = 0;
    m_state.dayExtensionTotal = 0;
    RollDayTotal();
    if (daily != nullptr) {
        std::memcpy(m_state.lastDailyRecord, daily, sizeof m_state.lastDailyRecord);
        OnDailyRecord(daily);
    }
    // Moved on before the placeholder is built, so that the record queued for the new day does not
    // use the sequence of the one just closed.
    m_state.dailySequence = NextSequence(m_state.dailySequence, m_cfg.dailyCapacity);
    m_state.dayContractHour = m_cfg.contractHour;
    m_state.firstLogPeriodOfDay = m_state.logPeriodSequence;
    m_state.dayStartTime = m_state.calcPeriodEndTime;
    // A separate zeroed buffer, because the caller's daily still holds the record of the day that
    // ended.
    std::vector<uint8_t> placeholder(m_dailySize, 0);
    FillDailyRecord(placeholder.data(), true);
    QueueDailyRecord(placeholder.data());
    ResetTubeStats();
    m_state.lastDayCycles = m_state.dayCycles;
    m_state.dayCycles = 0;
    // The day block is saved after the records were made and then emptied for the new day; the
    // reverse order would save an empty block.
    SaveDayStats();
    ResetDayStats();
    m_state.results.prevDayVolume = m_state.prevDayVolume;
    m_state.dayClosed = 1;
    return true;
}

// The packed state block is not aligned: its doubles are moved as bytes,
// never through a double pointer (an unaligned double load faults on the
// device's processor).
void CtubeApp::ClearMonthTotals()
{
    // Covers the current and the last month alike; each member is a pair of doubles, hence 16
    // bytes.
    for (uint8_t* pair : {reinterpret_cast<uint8_t*>(m_state.monthVolume), reinterpret_cast<uint8_t*>(m_state.lastMonthVolume),
                          reinterpret_cast<uint8_t*>(m_state.monthEnergy), reinterpret_cast<uint8_t*>(m_state.lastMonthEnergy),
                          reinterpret_cast<uint8_t*>(m_state.monthOther), reinterpret_cast<uint8_t*>(m_state.lastMonthOther)})
        std::memset(pair, 0, 16);
}

void CtubeApp::RollMonthTotals()
{
    const struct {
        uint8_t* current;
        uint8_t* last;
    } pairs[] = {
        {reinterpret_cast<uint8_t*>(m_state.monthVolume), reinterpret_cast<uint8_t*>(m_state.lastMonthVolume)},
        {reinterpret_cast<uint8_t*>(m_state.monthEnergy), reinterpret_cast<uint8_t*>(m_state.lastMonthEnergy)},
        {reinterpret_cast<uint8_t*>(m_state.monthOther), reinterpret_cast<uint8_t*>(m_state.lastMonthOther)},
    };
    for (const auto& p : pairs) {
        // The current pair replaces the last one before it is zeroed, so just one finished month
        // is kept.
        std::memcpy(p.last, p.current, 16);
        std::memset(p.current, 0, 16);
    }
}

void CtubeApp::RollDayTotal()
{
    // Today's total must be handed over before it is cleared.
    m_state.yesterdayTotal = m_state.todayTotal;
    m_state.todayTotal = 0.0;
}

void CtubeApp::ClearPeriodTotal(uint8_t* pair16)
{
    if (pair16 != nullptr)
        std::memset(pair16, 0, 16);
}

// ---- Records handed to the queues ------------------------------------------------------------------------

bool CtubeApp::QueueLogPeriodRecord(const uint8_t* record)
{
    // False means a null record or a queue that did not take it. CloseLogPeriod does not look at
    // the result, so a refused record does not hold up the close.
    return record != nullptr && m_lprQue.PushData(record, m_lprSize) != 0;
}

bool CtubeApp::QueueDailyRecord(const uint8_t* record)
{
    return record != nullptr && m_dailyQue.PushData(record, m_dailySize) != 0;
}

// Queues a record for the period that has just opened, with only its start time (bytes 0-3) and
// sequence (bytes 4-5) filled in. The statistics block, when present, is told of the same start
// and sequence first.
bool CtubeApp::QueueOpenLogPeriodRecord()
{
    if (m_stats)
        m_stats->OpenPeriod(m_state.openLogPeriodStart, m_state.logPeriodSequence);
    std::vector<uint8_t> placeholder(m_lprSize, 0);
    std::memcpy(&placeholder[0], &m_state.openLogPeriodStart, 4);
    std::memcpy(&placeholder[4], &m_state.logPeriodSequence, 2);
    // The check byte covers bytes 0 to 36 and so has to be computed after the start time and the
    // sequence are in place.
    if (m_lprSize >= kTubeLogPeriodRecordSize)
        placeholder[37] = CalcCheckByte(placeholder.data(), 37);
    return QueueLogPeriodRecord(placeholder.data());
}

// Drops bytes 101 to 103 in place and returns the new length: of 184 bytes the last 80 move down
// by 3 and 181 remain. The bytes past the returned length are leftovers. A record under 104 bytes
// stays as it is.
int CtubeApp::PackDailyRecord(uint8_t* record)
{
    if (m_dailySize < 104)
        return m_dailySize;
    std::memmove(record + 101, record + 104, m_dailySize - 104u);
    return m_dailySize - 3;
}

// Drops bytes 38 and 39, which follow the check byte, and returns a length shorter by 2. The
// regions overlap, which is why memmove is used.
int CtubeApp::PackLogPeriodRecord(uint8_t* record)
{
    if (m_lprSize < 40)
        return m_lprSize;
    std::memmove(record + 38, record + 40, m_lprSize - 40u);
    return m_lprSize - 2;
}

// Lengthens the record by two zero bytes, so the buffer must have room for m_eventSize + 2.
int CtubeApp::PackEventRecord(uint8_t* record)
{
    record[m_eventSize] = 0;
    record[m_eventSize + 1] = 0;
    return m_eventSize + 2;
}

// ---- Accumulation blocks ------------------------------------------------------------------------------

namespace {

// A short or long block and its extension words, empty.
template <typename Block, typename Ext>
void ResetStats(Block& b, Ext& ext)
{
    std::memset(&b, 0, sizeof b);
    // The extremes start at the opposite ends of the float range, so the first value replaces
    // both. FLT_MIN would not do for the maxima: it is a small positive number and would hide
    // negative readings.
    b.c.minA = b.c.minB = b.minC = FLT_MAX;
    b.c.maxA = b.c.maxB = b.maxC = -FLT_MAX;
    std::memset(&ext, 0, sizeof ext);
}

}  // namespace

// Each stage, from interval to day, has a running block and a previous one, each with extension
// words. Block and words are reset together so that they describe the same span.
void CtubeApp::ResetIntervalStats() { ResetStats(m_state.interval, m_state.intervalExt); }
void CtubeApp::ResetPrevIntervalStats() { ResetStats(m_state.prevInterval, m_state.prevIntervalExt); }
void CtubeApp::ResetMinuteStats() { ResetStats(m_state.minute, m_state.minuteExt); }
void CtubeApp::ResetPrevMinuteStats() { ResetStats(m_state.prevMinute, m_state.prevMinuteExt); }
void CtubeApp::ResetCalcPeriodStats() { ResetStats(m_state.calcPeriod, m_state.calcPeriodExt); }
void CtubeApp::ResetPrevCalcPeriodStats() { ResetStats(m_state.prevCalcPeriod, m_state.prevCalcPeriodExt); }
void CtubeApp::ResetLogPeriodStats() { ResetStats(m_state.logPeriod, m_state.logPeriodExt); }
void CtubeApp::ResetPrevLogPeriodStats() { ResetStats(m_state.prevLogPeriod, m_state.prevLogPeriodExt); }
void CtubeApp::ResetDayStats() { ResetStats(m_state.day, m_state.dayExt); }
void CtubeApp::ResetPrevDayStats() { ResetStats(m_state.prevDay, m_state.prevDayExt); }

// The save functions copy without clearing the source; the caller resets it afterwards, and a
// missing reset would count the same values twice.
void CtubeApp::SaveIntervalStats()
{
    m_state.prevInterval = m_state.interval;
    m_state.prevIntervalExt = m_state.intervalExt;
}

void CtubeApp::SaveMinuteStats()
{
    m_state.prevMinute = m_state.minute;
    m_state.prevMinuteExt = m_state.minuteExt;
}

void CtubeApp::SaveCalcPeriodStats()
{
    m_state.prevCalcPeriod = m_state.calcPeriod;
    m_state.prevCalcPeriodExt = m_state.calcPeriodExt;
}

void CtubeApp::SaveLogPeriodStats()
{
    m_state.prevLogPeriod = m_state.logPeriod;
    m_state.prevLogPeriodExt = m_state.logPeriodExt;
}

void CtubeApp::SaveDayStats()
{
    m_state.prevDay = m_state.day;
    m_state.prevDayExt = m_state.dayExt;
}

// ---- Calculation error words ---------------------------------------------------------------------------

int CtubeApp::SetCalcError(int code)
{
    // Returns 1 for a refused code and 0 once the bit is set; setting it again changes nothing.
    if (code < 0 || code >= kCalcErrorCodes)
        return 1;
    // Code 70 lands in word 1, bit 6. The 64-bit one is needed, because shifting a plain int that
    // far is undefined.
    m_state.calcErrors.pair[code / 64].accumulating |= uint64_t{1} << (code % 64);
    return 0;
}

bool CtubeApp::IsCalcErrorSet(int code) const
{
    if (code < 0 || code > 252)
        return false;
    // Reads the accumulating word only. After RunAlarmScan has cleared it the code reads as not
    // set until it is raised again.
    return (m_state.calcErrors.pair[code / 64].accumulating >> (code % 64)) & 1;
}

uint32_t CtubeApp::GetAlarmFlags()
{
    // Of the previous calc period just the three lowest bits count. The other bits go away with
    // the blocks that raised them.
    return m_state.results.statusWord | m_state.minute.c.status | m_state.calcPeriod.c.status |
           (m_state.prevCalcPeriod.c.status & 7u);
}

// ---- Inputs ------------------------------------------------------------------------------------------------

bool CtubeApp::GetInputSample(InputSample* sample, const Register& ref)
{
    if (sample == nullptr)
        return false;
    // Set first, so that a null register leaves the caller with 0 and no status instead of old
    // contents.
    sample->value = 0.0f;
    sample->status = 0;
    if (IsRegisterNull(&ref))
        return false;
    AIStruct ai{};
    // The run's locks are given up while another app's register is read, since holding them could
    // deadlock with that app. The same number of holds is taken back afterwards. Other threads may
    // change the run's state in between, so callers should not rely on values read before.
    const int holds = AccessUnlockAll(this, nullptr);
    GetRegAIStruct(&ai, &ref);
    AccessRelock(this, holds, nullptr);
    sample->value = ai.value;
    // The flag byte goes low and the second byte high: flag 0x01 with second byte 0x80 gives
    // 0x8001. The result is true for any status bit, so the readers below test bit 0 themselves
    // for a valid value.
    sample->status = static_cast<uint16_t>(ai.flag | (ai.second << 8));
    return sample->status != 0;
}

float CtubeApp::ReadPressureInput(bool useLive)
{
    uint16_t status = kInputValid;
    float live = m_cfg.fixedPressure;
    const Register& ref = m_cfg.pressureInput;
    if (useLive && !IsRegisterNull(&ref)) {
        InputSample s{};
        GetInputSample(&s, ref);
        // The sample's value is taken even when its status marks it failed. Only the status and
        // the fault bit tell the difference; the fixed pressure is not put in its place here.
        live = s.value;
        if ((s.status & 1) == 0) {
            status = kInputFailed;
            m_state.inputFaults |= 0x40;
        } else {
            m_state.inputFaults &= static_cast<uint8_t>(~0x40);
        }
        // The top status bit marks a gauge reading and sets the option in the configuration. It is
        // only set here, so it stays on for later readings.
        if (s.status & 0x8000)
            m_cfg.optionBits |= 0x02;
    }
    if (live > m_cfg.pressureHigh)
        status |= kInputAboveHigh;
    if (live < m_cfg.pressureLow)
        status |= kInputBelowLow;
    // Written as a negated comparison so that NaN is caught too. Outside a hold such a reading
    // counts as 0.
    if (!(live > 0.0f)) {
        status |= kInputNotPositive;
        if (m_state.hold == 0)
            live = 0.0f;
    }
    float used = useLive ? live : m_cfg.fixedPressure;
    if (m_cfg.optionBits & 0x02) {
        status |= kInputGauge;
        // The limits above were tested on the reading as delivered; the atmospheric pressure comes
        // on top only now. A gauge reading of 100 with 14.7 atmospheric gives 114.7.
        used += m_cfg.calc.atmosphericPressure;
    }
    m_state.pressureLive = live;
    m_state.pressureStatus = static_cast<uint16_t>(status | (m_state.holdByInput ? kInputHoldBits : 0));
    m_state.pressureUsed = used;
    // During a hold the reported value and status keep what they had when it began, while the live
    // and used ones go on changing.
    if (m_state.hold == 0) {
        m_state.pressureReported = used;
        m_state.pressureReportedStatus = m_state.pressureStatus;
    }
    return used;
}

float CtubeApp::ReadTemperatureInput(bool useLive)
{
    uint16_t status = kInputValid;
    float live = m_cfg.fixedTemperature;
    const Register& ref = m_cfg.temperatureInput;
    if (useLive && !IsRegisterNull(&ref)) {
        InputSample s{};
        GetInputSample(&s, ref);
        live = s.value;
        bool failed = (s.status & 1) == 0;
        // The class's temperature limits, for analog-input structures.
        float limits[2];
        // Two floats, low limit first, are copied as bytes from the start of the table, so no
        // alignment is assumed.
        std::memcpy(limits, GetEventBitTable(), sizeof limits);
        // The limits apply only to a valid reading from an analog-input structure; outside them it
        // is treated like a failed input.
        if (!failed && AppRegisterGetType(ref.app, ref.array, ref.index) == RegTypeAISTRUCT &&
            (live < limits[0] || live > limits[1]))
            failed = true;
        if (failed) {
            status = kInputFailed;
            m_state.inputFaults |= 0x80;
            // A failed temperature falls back to the fixed one, and the high and low limits below
            // are then tested on that value.
            live = m_cfg.fixedTemperature;
        } else {
            m_state.inputFaults &= static_cast<uint8_t>(~0x80);
        }
    }
    if (live > m_cfg.temperatureHigh)
        status |= kInputAboveHigh;
    if (live < m_cfg.temperatureLow)
        status |= kInputBelowLow;
    const float used = useLive ? live : m_cfg.fixedTemperature;
    m_state.temperatureLive = live;
    m_state.temperatureStatus = static_cast<uint16_t>(status | (m_state.holdByInput ? kInputHoldBits : 0));
    m_state.temperatureUsed = used;
    if (m_state.hold == 0) {
        m_state.temperatureReported = used;
        m_state.temperatureReportedStatus = m_state.temperatureStatus;
    }
    return used;
}

// Event 50 records the change with -100 for running and -99 for held; LeaveHold logs the same pair
// reversed. Both statuses get the hold bits here, ahead of the next input reading, and the hold
// itself is switched through register 0.3.
void CtubeApp::EnterHold()
{
    const float a = -100.0f, b = -99.0f;
    LogEvent(50, &a, &b, 4);
    m_state.holdByInput = 1;
    m_state.pressureStatus |= kInputHoldBits;
    m_state.temperatureStatus |= kInputHoldBits;
    const uint8_t on = 1;
    RegisterSet(0, 3, &on, RegAccess(1));
}

void CtubeApp::LeaveHold()
{
    const float a = -99.0f, b = -100.0f;
    LogEvent(50, &a, &b, 4);
    m_state.holdByInput = 0;
    m_state.pressureStatus &= static_cast<uint16_t>(~kInputHoldBits);
    m_state.temperatureStatus &= static_cast<uint16_t>(~kInputHoldBits);
    const uint8_t off = 0;
    RegisterSet(0, 3, &off, RegAccess(1));
}

// Enters the hold when either input has been invalid, or a hold requested, for enough calls in a
// row, and leaves it after a like number of good ones. It uses the statuses from the two input
// readers, so it belongs after them.
void CtubeApp::UpdateInputHoldState(bool request)
{
    const bool wanted = (m_state.pressureStatus & kInputValid) == 0 ||
                        (m_state.temperatureStatus & kInputValid) == 0 || request;
    // A debounce of 0 stands for 7. The counter then climbs to 6 in six calls and the seventh
    // enters the hold.
    const uint8_t debounce = m_cfg.holdDebounce != 0 ? m_cfg.holdDebounce : 7;
    if (m_state.holdByInput == 0) {
        if (!wanted) {
            // One good call outside a hold restarts the count, so short faults do not add up.
            m_state.debounceCounter = 0;
        } else if (m_state.debounceCounter + 1 >= debounce) {
            EnterHold();
        } else {
            ++m_state.debounceCounter;
        }
        return;
    }
    // A bad call during the hold only pauses the way out. From a counter of 6, six good calls
    // bring it to 0 and the seventh leaves.
    if (wanted)
        return;
    // Leaving counts the debounce back down first.
    if (m_state.debounceCounter > 0)
        --m_state.debounceCounter;
    else
        LeaveHold();
}

uint8_t CtubeApp::GetInhibitInputState()
{
    const uint8_t opts = m_cfg.inhibitOptions;
    if (opts == 0)
        return 0;
    uint8_t v = m_state.inhibitInputValue & 1;
    // Either of the bits 0x02 and 0x08 inverts the input. With options 0x02, an input of 0 gives
    // 1, which IsFlowInhibited takes as an inhibit.
    if (opts & 0x0A)
        v ^= 1;
    return v;
}

uint8_t CtubeApp::IsFlowInhibited()
{
    // Only option bits 0 and 1 let the input stop the flow. With 0x08 alone the input state is
    // still worked out, but the flow goes on.
    return (m_cfg.inhibitOptions & 0x03) ? GetInhibitInputState() : 0;
}

void CtubeApp::SetInhibitValues(uint8_t inhibitAll, uint8_t inhibitInput)
{
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return;
    // Both values are stored under one lock, so a reader holding it sees them as a pair. TubeCycle
    // acts on them in its next run.
    m_state.inhibitAllValue = inhibitAll;
    m_state.inhibitInputValue = inhibitInput;
    AccessUnlockOwn(this, true);
}

void CtubeApp::SetSystemStatusValues(uint8_t value70, uint8_t value710)
{
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return;
    m_system70 = value70;
    m_system710 = value710;
    AccessUnlockOwn(this, true);
}

void CtubeApp::SetTriggerInputs(uint8_t input1, uint8_t input2)
{
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return;
    // CheckOutputTrigger uses these two for outputs that have no trigger register of their own.
    m_state.triggerInput[0] = input1;
    m_state.triggerInput[1] = input2;
    AccessUnlockOwn(this, true);
}

// ---- Digital outputs ---------------------------------------------------------------------------------------

int CtubeApp::ReadWholeLevel(int n)
{
    const TubeOutputConfig& oc = m_cfg.output[n];
    RegValueBuf scratch = {};
    // Starts at 0, so a conversion that writes nothing reads as low.
    uint8_t level = 0;
    const int holds = AccessUnlockAll(this, nullptr);
    ConvRegU8(&level, &oc.output, scratch);
    AccessRelock(this, holds, nullptr);
    // Any nonzero reading becomes 1 before the polarity option flips it, since the exclusive or
    // works on the lowest bit alone.
    level = level ? 1 : 0;
    if (oc.options & 0x4000)
        level ^= 1;
    return level;
}

// The factor is 1 / 3600 / 1000: a rate of 3600000 per hour adds 1 thousand in one second. It
// holds only for one call per second and output.
void CtubeApp::UpdateOutputTimer(int n)
{
    // One second of the per-hour rate, in the thousands the volumes per
    // pulse are given in.
    AccumulateOutputVolume(static_cast<uint32_t>(n), 2.77778e-7);
}

// Builds the trigger word of an output from the status flags and returns true when it is the same
// as last time. A changed word is stored and the old one kept as previousTrigger.
bool CtubeApp::CheckOutputTrigger(int n)
{
    const TubeOutputConfig& oc = m_cfg.output[n];
    TubeOutputState& st = m_state.output[n];
    const uint32_t status = GetAlarmFlags();
    uint16_t word = 0;
    if (status & 0x10)
        word |= 0x01;
    // Status bits 0x1000 to 0x8000 become 0x02 to 0x10, and 0x10000 to 0x80000 become 0x100 to
    // 0x800.
    for (int i = 0; i < 4; ++i) {
        if (status & (0x1000u << i))
            word |= static_cast<uint16_t>(0x02 << i);
        if (status & (0x10000u << i))
            word |= static_cast<uint16_t>(0x100 << i);
    }
    const bool input = IsRegisterNull(&oc.trigger) ? m_state.triggerInput[n] != 0 : (status & 0x200) != 0;
    if (input)
        word |= 0x20;
    // The option bits in the same places act as the mask, so a condition counts only when its
    // option is set. Options 0x40, 0x80 and 0x4000 have no bit in the word and do not act as
    // triggers.
    word &= static_cast<uint16_t>(oc.options);
    const bool unchanged = word == st.trigger;
    if (!unchanged) {
        st.previousTrigger = st.trigger;
        st.trigger = word;
    }
    return unchanged;
}

void CtubeApp::UpdateDigitalOutputs()
{
    for (int n = 0; n < 2; ++n) {
        const TubeOutputConfig& oc = m_cfg.output[n];
        // An output without a register is passed over whole, so neither its volume nor its trigger
        // word moves on.
        if (IsRegisterNull(&oc.output))
            continue;
        TubeOutputState& st = m_state.output[n];
        const uint8_t level = static_cast<uint8_t>(ReadWholeLevel(n));
        UpdateOutputTimer(n);
        const bool unchanged = CheckOutputTrigger(n);
        const bool active = st.trigger != 0;
        // A count of 0 stands for 5.
        const uint8_t limit = oc.pulseCount != 0 ? oc.pulseCount : 5;
        uint8_t next = level;
        if (level == st.previousLevel) {
            st.retries = 0;
            next = level ^ 1;  // a pulse edge
        } else if (level == 0) {
            if ((oc.options & 0x80) && st.pulseRequest) {
                next = 1;
                st.pulseRequest = 0;
                st.retries = 0;
            } else {
                next = 1;  // trigger active and unchanged, or still toggling
                (void)unchanged;
            }
        } else if ((oc.options & 0xC0) == 0) {
            next = 0;
        } else if ((oc.options & 0x80) || ((oc.options & 0x40) && unchanged && !active)) {
            ++st.retries;
            next = st.retries > limit ? 0 : 1;
        } else {
            next = 0;  // trigger active: toggle
        }
        st.previousLevel = next;
        // previousLevel keeps the logical level, to compare with ReadWholeLevel, which has already
        // removed the inversion; the inversion is put on again only for the level meant for the
        // output.
        st.level = (oc.options & 0x4000) ? static_cast<uint8_t>(next ^ 1) : next;
    }
}
