/*
 * Samples registers of other applications into batches and keeps one record per batch and log in
 * ring files. Each Tick reads the inputs, lets CheckTrigger close and open batches, then has
 * SampleGroup fold the readings into the running column values; the records are rewritten about
 * once a minute and at each batch change. The configuration lives in m_groups, the running values
 * in m_state and the rings in m_rings, all shared under the application lock. Order matters:
 * UpdateRecords must run before StartBatch or EndBatch, since these mark the columns for restart.
 * Changes only set flags, which Tick turns into a scheduled configuration write.
 */
#include "batchLog/BatchLogApp.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/BoundedString.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

constexpr const char* kDefaultName = "Batch Log";
constexpr const char* kDefaultOptions = "wait=1.0,delay=7";
// Tick gives up its pass when the lock is not free within this time.
constexpr uint32_t kPassLockMs = 200;
constexpr uint32_t kWriteDelayMs = 100;
constexpr uint32_t kEventRecordSize = sizeof(BatchEventRecord);

// Counts the live objects of this class; the destructor uses the count to tell whether the thread
// still has work.
std::atomic<uint32_t> g_objects{0};

// A text cut to keep characters into a zero-filled 32-byte field.
void CopyCut(char* dst32, const char* src, uint32_t keep)
{
    // Zero first, so that a shorter text leaves no rest of the old one and the field stays
    // terminated.
    std::memset(dst32, 0, 32);
    // At most 31 characters are taken, which keeps byte 32 as the terminator. With keep 10,
    // "ABCDEFGHIJKL" becomes "ABCDEFGHIJ".
    const size_t n = strnlen(src, keep < 31 ? keep : 31);
    std::memcpy(dst32, src, n);
}

// The double of a bit column as an unsigned 64-bit word: negative and NaN
// give 0, values beyond the word its largest value.
uint64_t SaturatedU64(double x)
{
    // Written as a negated comparison because NaN fails every comparison and so lands here with
    // the negatives.
    if (!(x > 0.0))
        return 0;
    // The bound is 2 to the power 64. Converting a double at or above it to uint64_t is undefined
    // in C++, so it is caught before the cast.
    if (x >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// Cuts a time to the start of its day. This holds for the local seconds kept in m_now, where a day
// starts at a multiple of kSecondsPerDay.
uint32_t Midnight(uint32_t t)
{
    return t - t % kSecondsPerDay;
}

// The year counts from 1900 and the month from 0. Year 124 is 2024, a leap year, so month 1 gives
// 29; year 100 is 2000, which is leap through the rule of 400.
int DaysInMonthOf(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int y = year + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return month == 1 && leap ? 29 : days[month];
}

// The monthly change time of the month (year, month) of the broken-down form.
int64_t MonthChange(int year, int month, const BatchGroupHeader& h)
{
    OSAL_DateTime first{};
    first.year = year;
    first.month = month;
    first.day = 1;
    const int64_t start = OSAL_dateTimeToEpoch(&first);
    const int dim = DaysInMonthOf(year, month);
    // A change day beyond the month's end falls on its last day: day 31 gives 30 in April, so a
    // short month still gets its change.
    const int day = h.contractMonthDay < dim ? h.contractMonthDay : dim;
    return start + int64_t{kSecondsPerDay} * (day - 1) + h.contractHour * 3600 + h.contractMinute * 60;
}

// Brings a time worked out in 64 bits back into the unsigned 32-bit range, with the ends as limits
// instead of a wrap-around.
uint32_t ClampU32(int64_t t)
{
    return t < 0 ? 0 : (t > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(t));
}

}  // namespace

// The class is fixed here, so the first argument is not used.
CqxBaseApp* CreateBatchLogApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new cBatchLogApp(slot, rowText65, options65);
}

uint32_t BatchLogAppCount()
{
    return g_objects.load();
}

// ---- Construction ----------------------------------------------------------------------

cBatchLogApp::cBatchLogApp(uint8_t appNo, char* rowText65, char* options)
    : CqxApp(appNo, rowText65, options)
{
    g_objects.fetch_add(1);
    m_type = kBatchLogAppType;
    m_version = kBatchLogVersion;
    // The instance number must be known before the directory is made, as it is part of the
    // directory's name.
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir("Blog", m_instance, rowText65);
    // An empty option text is replaced by the defaults, both in the slot and in this object, so
    // that the two agree.
    if (options == nullptr || options[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", kDefaultOptions);
        SetSlotOptions(opts, appNo);
        m_options = NVX_String(opts);
    }
    // The defaults come before the reads, so whatever a configuration file does not supply already
    // has a usable value.
    SetDefaults();
    const char* dir = m_appDir != nullptr ? m_appDir : "\\Blog-1";
    PathJoinN(m_cfgPath, sizeof m_cfgPath, dir, "Blog.cfg");
    for (uint32_t g = 0; g < kBlogGroups; ++g) {
        char name[32];
        std::snprintf(name, sizeof name, "%s-%02u.cfg", "Group", g + 1);
        PathJoinN(m_groupPath[g], sizeof m_groupPath[g], dir, name);
        std::snprintf(name, sizeof name, "%s-%02u.dat", "Group", g + 1);
        PathJoinN(m_warmPath[g], sizeof m_warmPath[g], dir, name);
    }
    m_now = GetLocalSeconds();
    OSAL_epochToDateTime(m_now, &m_tm);
    // Without a readable configuration this is a cold start: the defaults stand and the change
    // flag gets them written.
    if (!ReadAppConfig()) {
        m_appChanged = 1;
        CreateEventRing();
        NewEventNone(kEvtColdStart);
    } else {
        for (uint32_t g = 0; g < GroupCount(); ++g)
            ReadGroupConfig(g);
        for (uint32_t g = 0; g < GroupCount(); ++g) {
            for (uint32_t l = 0; l < kBlogLogs; ++l) {
                // 255 in presetApp marks a log without a preset application. A stored 0 is turned
                // into it, and a missing type is looked up from the application that is named.
                BatchLogDefHead& h = m_groups[g].logs[l].head;
                if (h.presetApp == 0)
                    h.presetApp = 255;
                if (h.presetType == 0 && h.presetApp != 255)
                    h.presetType = GetAppType(static_cast<uint8_t>(h.presetApp));
            }
        }
        // The event ring is created only after the configuration is read because its capacity
        // comes from there, and before the event because NewEventText needs it.
        const bool warm = ReadAllWarm();
        CreateEventRing();
        NewEventText(kEvtWarmStart, "", warm ? "Warm" : "NO Warm File");
    }
    for (uint32_t g = 0; g < GroupCount(); ++g) {
        if (m_groups[g].header.enabled == 0)
            continue;
        // The record size follows from the column and string counts, so the rings can be made only
        // once the groups are read.
        EnsureLogRings(g);
        // A next change time restored from the warm state is kept. Zero means there is none, and
        // it is computed from the batch start.
        if (m_state[g].head.nextChange == 0)
            ComputeNextTrigger(g);
    }
    // Started last, when configuration, state and rings are in place.
    StartBatchLogThread();
}

cBatchLogApp::~cBatchLogApp()
{
    for (auto& group : m_rings)
        for (auto& ring : group)
            ring.reset();
    m_eventRing.reset();
    // Takes one off the count without going below zero. A failed exchange reloads n, so after the
    // loop n is the count before this object left and n - 1 is what remains.
    uint32_t n = g_objects.load();
    while (n != 0 && !g_objects.compare_exchange_weak(n, n - 1)) {
    }
    StopBatchLogThreadIfLast(n == 0 ? 0 : n - 1);
}

// The flags are cleared before the groups are set, because SetGroupDefaults raises m_groupChanged
// again; after this call every group is therefore marked for writing.
void cBatchLogApp::SetDefaults()
{
    m_appChanged = 0;
    std::memset(m_groupChanged, 0, sizeof m_groupChanged);
    std::memset(m_warmChanged, 0, sizeof m_warmChanged);
    std::memset(m_refreshInputs, 0, sizeof m_refreshInputs);
    std::memset(&m_config, 0, sizeof m_config);
    std::memset(m_state, 0, sizeof m_state);
    m_config.eventCapacity = kBlogEventCapacityDefault;
    m_config.groupCount = 1;
    m_eventCacheSize = 0;
    for (uint32_t g = 0; g < kBlogGroups; ++g)
        SetGroupDefaults(g);
}

// Header, strings and values are cleared here; the logs are cleared one by one in SetLogDefaults.
void cBatchLogApp::SetGroupDefaults(uint32_t g)
{
    BatchGroup& grp = m_groups[g];
    std::memset(&grp.header, 0, sizeof grp.header);
    std::memset(grp.strings, 0, sizeof grp.strings);
    std::memset(grp.values, 0, sizeof grp.values);
    grp.header.batchState = kBatchNever;
    grp.header.recordCapacity = 100;
    grp.header.logCount = 1;
    grp.header.contractMonthDay = 1;
    std::snprintf(grp.header.name, sizeof grp.header.name, "%s-%02u", "Group", g + 1);
    for (uint32_t i = 0; i < kBlogGroupStrings; ++i)
        std::snprintf(grp.strings[i].name, sizeof grp.strings[i].name, "String-%02u", i + 1);
    for (uint32_t i = 0; i < kBlogGroupValues; ++i)
        std::snprintf(grp.values[i].name, sizeof grp.values[i].name, "Value-%02u", i + 1);
    for (uint32_t l = 0; l < kBlogLogs; ++l)
        SetLogDefaults(g, l);
    m_groupChanged[g] = 1;
}

void cBatchLogApp::SetLogDefaults(uint32_t g, uint32_t l)
{
    BatchLogDefinition& log = m_groups[g].logs[l];
    std::memset(&log, 0, sizeof log);
    log.head.columnCount = 1;
    log.head.presetApp = 255;
    // A positive setpoint keeps rollover active: a sum or accumulator above 1e12 is reduced by it
    // in ApplyRollover.
    log.head.rolloverSetpoint = 1e12;
    std::snprintf(log.head.name, sizeof log.head.name, "Log-%02u", l + 1);
    for (uint32_t d = 0; d < kBlogColumns; ++d) {
        std::snprintf(log.columns[d].name, sizeof log.columns[d].name, "Data-%02u", d + 1);
        log.columns[d].kind = kColMean;
    }
    for (uint32_t h = 0; h < kBlogLogHeaders; ++h)
        std::snprintf(log.headers[h].name, sizeof log.headers[h].name, "Hdr-%02u", h + 1);
    for (uint32_t s = 0; s < kBlogLogStrings; ++s)
        std::snprintf(log.strings[s].name, sizeof log.strings[s].name, "String-%02u", s + 1);
    m_groupChanged[g] = 1;
}

// ---- Names --------------------------------------------------------------------------------

int cBatchLogApp::GetName(char* out65)
{
    AppLockHold hold(this);
    if (m_config.name[0] != 0)
        return CopyText(m_config.name, out65);
    return std::snprintf(out65, 65, "%s-%u", kDefaultName, static_cast<unsigned>(m_instance) + 1);
}

int cBatchLogApp::SetName(const char* text)
{
    AppLockHold hold(this);
    m_appChanged = 1;
    return StoreText(m_config.name, text);
}

bool cBatchLogApp::GetText(char* out)
{
    AppLockHold hold(this);
    return CopyText(m_config.text, out) >= 0;
}

int cBatchLogApp::SetText(const char* text)
{
    AppLockHold hold(this);
    m_appChanged = 1;
    return StoreText(m_config.text, text);
}

// The two patterns cover Blog.cfg and the Group-NN.cfg files. The warm state is in .dat files and
// is not copied.
void cBatchLogApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CopyToCold(NVX_String(m_appDir), L"B*.cfg", false);
    CopyToCold(NVX_String(m_appDir), L"G*.cfg", false);
}

// Brings the records of the enabled groups up to the last sample without ending their batches, so
// a running batch can go on from its warm state after the next start. The lock is released before
// the base class stops.
void cBatchLogApp::Stop()
{
    {
        AppLockHold hold(this);
        m_now = GetLocalSeconds();
        OSAL_epochToDateTime(m_now, &m_tm);
        for (uint32_t g = 0; g < GroupCount(); ++g)
            if (m_groups[g].header.enabled != 0)
                UpdateRecords(g);
        // What the stop leaves is on storage before the process goes.
        WriteConfig();
    }
    CqxBaseApp::Stop();
}

// ---- Foreign registers ----------------------------------------------------------------------

bool cBatchLogApp::ReadForeignU8(const Register& reg, uint8_t* out)
{
    // A copy, so the callback does not depend on the caller's Register, which may lie in the group
    // configuration.
    const Register r = reg;
    return Foreign([&] {
        RegValueBuf scratch{};
        // The conversion reports the bytes it produced. Anything but the one byte of a U8 is a
        // failed read, and the callers then keep their earlier value.
        return ConvRegU8(out, &r, scratch) == 1;
    });
}

bool cBatchLogApp::ReadForeignDouble(const Register& reg, double* out)
{
    const Register r = reg;
    return Foreign([&] {
        RegValueBuf scratch{};
        return ConvRegDouble(out, &r, scratch) == 8;
    });
}

bool cBatchLogApp::ReadForeignText(const Register& reg, char* out32, uint32_t keep)
{
    const Register r = reg;
    // The text is read into a buffer of its own and copied only on success, so a failed read
    // leaves the last good text in out32.
    char text[65] = {};
    const bool ok = Foreign([&] {
        // An unreadable register has no type and leaves the text.
        return AppRegisterGetType(r.app, r.array) >= 0 && AppRegisterGetSize(r.app, r.array) > 0 &&
               GetRegString(&r, text) >= 0;
    });
    if (ok)
        CopyCut(out32, text, keep);
    return ok;
}

void cBatchLogApp::WriteForeignZero(const Register& reg)
{
    const Register r = reg;
    Foreign([&] {
        // The zero-filled buffer is itself the value that is written. The outcome is dropped, so a
        // failed write is not reported to the caller.
        RegValueBuf area{};
        return SetRegU8Buf(r, area);
    });
}

// ---- The pass -----------------------------------------------------------------------------

void cBatchLogApp::Tick()
{
    m_now = GetLocalSeconds();
    OSAL_epochToDateTime(m_now, &m_tm);
    {
        AppLockHold hold(this, kPassLockMs);
        if (hold) {
            // A change of column or string count alters the record size, and here the ring is
            // rebuilt to match before anything is written.
            for (uint32_t g = 0; g < GroupCount(); ++g)
                if (m_groups[g].header.enabled != 0)
                    EnsureLogRings(g);
            RefreshInputs();
            for (uint32_t g = 0; g < GroupCount(); ++g) {
                // A requested refresh is served for groups that are not running too, so it stands
                // before the check of the batch state.
                if (m_refreshInputs[g] != 0) {
                    m_refreshInputs[g] = 0;
                    RefreshGroupInputs(g);
                }
                BatchGroupState& st = m_state[g];
                if (m_groups[g].header.batchState != kBatchRunning)
                    continue;
                CheckTrigger(g);
                // Asked again because the trigger step works on the same state.
                if (m_groups[g].header.batchState == kBatchRunning)
                    SampleGroup(g);
                // A minute group gets its records updated by CheckTrigger at each change, so the
                // minute update below is left out for it.
                if (m_groups[g].header.trigger == kTrigMinute)
                    continue;
                // Several passes can fall into second 0. The pulse goes from 0 to 1 on the first,
                // which does the work, then to 2 on the later ones, and returns to 0 once the
                // second has passed.
                if (m_tm.second == 0) {
                    if (st.head.minutePulse == 0) {
                        st.head.minutePulse = 1;
                        RefreshGroupInputs(g);
                        UpdateRecords(g);
                    } else {
                        st.head.minutePulse = 2;
                    }
                } else {
                    st.head.minutePulse = 0;
                }
            }
        }
    }
    // Outside the lock scope above; WriteWanted takes the lock itself.
    if (WriteWanted())
        ScheduleWriteCfg(this, kWriteDelayMs);
}

// Checks the change flags and the records still pending in the rings, and stops at the first
// reason found.
bool cBatchLogApp::WriteWanted()
{
    AppLockHold hold(this, kPassLockMs);
    if (m_appChanged != 0 || m_configChanged != 0)
        return true;
    for (uint32_t g = 0; g < GroupCount(); ++g) {
        if (m_groupChanged[g] != 0 || m_warmChanged[g] != 0)
            return true;
        for (uint32_t l = 0; l < kBlogLogs; ++l)
            if (m_rings[g][l] && m_rings[g][l]->HasPending())
                return true;
    }
    return m_eventRing && m_eventRing->HasPending();
}

// Start and stop are handled first, so a batch started in this pass has its inputs read and is
// sampled in the same pass.
void cBatchLogApp::RefreshInputs()
{
    ReadSystemTexts();
    for (uint32_t g = 0; g < GroupCount(); ++g) {
        CheckStartStopRun(g);
        if (m_groups[g].header.batchState == kBatchRunning)
            for (uint32_t l = 0; l < m_groups[g].header.logCount && l < kBlogLogs; ++l)
                ReadLogInputs(g, l);
    }
}

void cBatchLogApp::ReadSystemTexts()
{
    static const Register regs[3] = {{0, 0, 4}, {0, 0, 5}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i)
        ReadForeignText(regs[i], m_systemTexts[i], 31);
}

// Start, stop and run act on a change of value, not on its level, so a register that stays at 1
// starts one batch only. They change batches only under the manual trigger.
void cBatchLogApp::CheckStartStopRun(uint32_t g)
{
    BatchGroupHeader& h = m_groups[g].header;
    BatchGroupStateHead& s = m_state[g].head;
    const bool manual = h.trigger == kTrigManual;
    const uint16_t group = static_cast<uint16_t>(g + 1);
    uint8_t v = 0;
    if (!IsRegisterNull(&h.startReg) && ReadForeignU8(h.startReg, &v)) {
        s.startValue = v != 0 ? 1 : 0;
        m_warmChanged[g] = 1;
    }
    if (s.startValue != s.startPrev) {
        // The previous value follows under the other triggers as well, so a later switch to manual
        // does not act on an old change.
        s.startPrev = s.startValue;
        if (s.startValue == 1 && manual) {
            if (h.batchState != kBatchRunning) {
                NewEventNone(kEvtGroupStart, group);
                if (g < GroupCount())
                    StartBatch(g);
                ComputeNextTrigger(g);
            }
            // With write-back the request is reset to 0 here and in its register. startPrev is
            // still 1, so the next pass sees a fall to 0, does nothing, and is ready for the next
            // 1.
            if (h.writeBack != 0) {
                s.startValue = 0;
                if (!IsRegisterNull(&h.startReg))
                    WriteForeignZero(h.startReg);
            }
        }
    }
    if (!IsRegisterNull(&h.stopReg) && ReadForeignU8(h.stopReg, &v)) {
        s.stopValue = v != 0 ? 1 : 0;
        m_warmChanged[g] = 1;
    }
    if (s.stopValue != s.stopPrev) {
        s.stopPrev = s.stopValue;
        if (s.stopValue == 1 && manual) {
            NewEventNone(kEvtGroupStop, group);
            // The final values are recorded first, since EndBatch marks the columns for restart
            // and clears the strings that do not persist.
            UpdateRecords(g);
            EndBatch(g);
            if (h.writeBack != 0) {
                s.stopValue = 0;
                if (!IsRegisterNull(&h.stopReg))
                    WriteForeignZero(h.stopReg);
            }
        }
    }
    // Run works as a level for both directions: going to 0 ends the batch, going to 1 starts one
    // unless a batch is already running.
    if (!IsRegisterNull(&h.runReg) && ReadForeignU8(h.runReg, &v))
        s.runValue = v != 0 ? 1 : 0;
    if (s.runValue != s.runPrev) {
        s.runPrev = s.runValue;
        if (manual) {
            if (s.runValue == 0) {
                NewEventNone(kEvtGroupStop, group);
                UpdateRecords(g);
                EndBatch(g);
            } else if (h.batchState != kBatchRunning) {
                NewEventNone(kEvtGroupStart, group);
                StartBatch(g);
                ComputeNextTrigger(g);
            }
        }
    }
}

// Reads the column and string registers of one log and decides whether it is flowing. Nothing is
// added up here; SampleLog does that.
void cBatchLogApp::ReadLogInputs(uint32_t g, uint32_t l)
{
    BatchLogDefinition& def = m_groups[g].logs[l];
    BatchLogState& st = m_state[g].logs[l];
    st.head.flowColumn = kNoFlowColumn;
    // The rate for a log without a flow column, so it counts as flowing as long as its cutoff is
    // not above 1.0.
    double flowRate = 1.0;
    const uint32_t columns = def.head.columnCount < kBlogColumns ? def.head.columnCount : kBlogColumns;
    for (uint32_t d = 0; d < columns; ++d) {
        const BatchColumn& col = def.columns[d];
        if (col.kind < kColSnapBegin || col.kind > kColBit)
            continue;
        // A Flow Rate column without a register leaves the rate at 1.0.
        if (IsRegisterNull(&col.reg))
            continue;
        double x = 0.0;
        // NaN stands for a failed reading. If this is the flow rate column, the cutoff comparison
        // below is false and the log counts as not flowing.
        double reading = std::numeric_limits<double>::quiet_NaN();
        if (ReadForeignDouble(col.reg, &x)) {
            // The last input moves to previous so that an accumulator can add the difference: 120
            // followed by 125 adds 5.
            st.columns[d].previous = st.columns[d].input;
            st.columns[d].input = x;
            reading = x;
        }
        if ((col.options & kColOptFlowRate) != 0) {
            flowRate = reading;
            // If several columns carry the option, the last one sets the rate.
            st.head.flowColumn = static_cast<uint16_t>(d);
        }
    }
    const uint32_t strings = def.head.stringCount < kBlogLogStrings ? def.head.stringCount : kBlogLogStrings;
    for (uint32_t s = 0; s < strings; ++s)
        if (!IsRegisterNull(&def.strings[s].reg))
            ReadForeignText(def.strings[s].reg, st.head.strings[s], 31);
    // The flowing samples and the rate sum count at the sample, so that a
    // batch changed by its trigger in this pass gets this reading, not the
    // batch it closes.
    if (def.head.lowFlowCutoff <= flowRate) {
        st.head.flowing = 1;
        st.head.flowRate = flowRate;
    } else {
        st.head.flowing = 0;
    }
    m_warmChanged[g] = 1;
}

// The slower inputs, read once at a new minute or on request; the column inputs are read in each
// pass of a running batch.
void cBatchLogApp::RefreshGroupInputs(uint32_t g)
{
    ReadGroupInputs(g);
    for (uint32_t l = 0; l < m_groups[g].header.logCount && l < kBlogLogs; ++l)
        ReadLogTexts(g, l);
}

void cBatchLogApp::ReadGroupInputs(uint32_t g)
{
    BatchGroup& grp = m_groups[g];
    for (uint32_t v = 0; v < grp.header.valueCount && v < kBlogGroupValues; ++v) {
        double x = 0.0;
        if (!IsRegisterNull(&grp.values[v].reg) && ReadForeignDouble(grp.values[v].reg, &x))
            m_state[g].values[v] = x;
    }
    for (uint32_t s = 0; s < grp.header.stringCount && s < kBlogGroupStrings; ++s)
        if (!IsRegisterNull(&grp.header.stringRegs[s]))
            ReadForeignText(grp.header.stringRegs[s], grp.strings[s].text, 31);
}

// Each text has its own register and stays as it was when that register is null or cannot be read.
void cBatchLogApp::ReadLogTexts(uint32_t g, uint32_t l)
{
    BatchLogDefinition& def = m_groups[g].logs[l];
    if (!IsRegisterNull(&def.head.nameReg))
        ReadForeignText(def.head.nameReg, def.head.nameFromReg, 10);
    if (!IsRegisterNull(&def.head.descriptionReg))
        ReadForeignText(def.head.descriptionReg, def.head.descriptionFromReg, 31);
    for (uint32_t h = 0; h < kBlogLogHeaders; ++h)
        if (!IsRegisterNull(&def.headers[h].reg))
            ReadForeignText(def.headers[h].reg, def.headers[h].text, 31);
}

// ---- Batches --------------------------------------------------------------------------------

void cBatchLogApp::CheckTrigger(uint32_t g)
{
    BatchGroupHeader& h = m_groups[g].header;
    const BatchGroupStateHead& s = m_state[g].head;
    // A start later than now means that the clock was set back. A new batch is begun, as the old
    // start no longer fits the time.
    const bool due = (h.trigger != kTrigManual && s.batchStart > m_now) ||
                     (h.trigger >= kTrigHour && h.trigger <= kTrigMinute && m_now >= s.nextChange) ||
                     m_changeRequested[g] != 0;
    if (!due)
        return;
    m_changeRequested[g] = 0;
    // Rewrites the record of the batch being closed before StartBatch appends the one for the
    // next.
    UpdateRecords(g);
    if (g < GroupCount())
        StartBatch(g);
    ComputeNextTrigger(g);
    MarkColumnsReset(g);
}

// Works from the start of the batch, so StartBatch must have set it first. The manual trigger
// leaves the time unchanged.
void cBatchLogApp::ComputeNextTrigger(uint32_t g)
{
    const BatchGroupHeader& h = m_groups[g].header;
    BatchGroupStateHead& s = m_state[g].head;
    const uint32_t start = s.batchStart;
    const uint32_t now = m_now;
    int64_t t = s.nextChange;
    switch (h.trigger) {
    case kTrigHour:
        // The change minute within the hour of the start, or of the next hour if not after the
        // start. With minute 15, a start at 10:05 gives 10:15, and one at 10:15 gives 11:15.
        t = int64_t{start} - start % 3600 + h.contractMinute * 60;
        if (start >= t)
            t += 3600;
        break;
    case kTrigDay:
        // The change time on the day of the start, moved on one day if it is not later than now.
        t = int64_t{Midnight(start)} + h.contractHour * 3600 + h.contractMinute * 60;
        if (t <= now)
            t += kSecondsPerDay;
        break;
    case kTrigWeek: {
        OSAL_DateTime dt{};
        OSAL_epochToDateTime(start, &dt);
        // The day difference may be negative. With change weekday 1 and a start on weekday 3 the
        // result lies two days back, and the added week makes it five days ahead.
        t = int64_t{Midnight(start)} + int64_t{kSecondsPerDay} * (int64_t{h.contractWeekday} - dt.weekday) +
            h.contractHour * 3600 + h.contractMinute * 60;
        if (t <= now)
            t += 7 * int64_t{kSecondsPerDay};
        break;
    }
    case kTrigMonth: {
        OSAL_DateTime dt{};
        OSAL_epochToDateTime(start, &dt);
        t = MonthChange(dt.year, dt.month, h);
        // December is month 11, so the next month is month 0 of the following year.
        if (t <= now)
            t = dt.month == 11 ? MonthChange(dt.year + 1, 0, h) : MonthChange(dt.year, dt.month + 1, h);
        break;
    }
    case kTrigMinute:
        t = int64_t{s.nextChange} + 60;
        // From a stale time (first start, a stop) the next whole minute,
        // never one minute per pass until the present.
        if (t <= now)
            t = int64_t{now} - now % 60 + 60;
        break;
    default:
        break;
    }
    const uint32_t next = ClampU32(t);
    // The warm state is marked only when the time really moves, which avoids needless writes.
    if (next != s.nextChange) {
        s.nextChange = next;
        m_warmChanged[g] = 1;
    }
}

// Opens a batch at the current time and appends its record. A disabled group is left as it is.
void cBatchLogApp::StartBatch(uint32_t g)
{
    BatchGroup& grp = m_groups[g];
    if (grp.header.enabled == 0)
        return;
    grp.header.batchState = kBatchRunning;
    BatchGroupState& st = m_state[g];
    st.head.batchStart = m_now;
    st.head.lastSample = m_now;
    // The columns are only flagged; each restarts at its next sample, where the old value is also
    // kept in lastBatch.
    MarkColumnsReset(g);
    m_groupChanged[g] = 1;
    m_warmChanged[g] = 1;
    // The counters start again with the batch, because the means divide by them.
    for (auto& log : st.logs) {
        log.head.flowingSamples = 0;
        log.head.samples = 0;
        log.head.flowRateSum = 0.0;
    }
    WriteRecords(g, true);
}

// Ends a running batch and does nothing for any other state. It writes no record, so callers run
// UpdateRecords first.
void cBatchLogApp::EndBatch(uint32_t g)
{
    if (g >= GroupCount() || m_groups[g].header.batchState != kBatchRunning)
        return;
    m_groups[g].header.batchState = kBatchEnded;
    m_groupChanged[g] = 1;
    if (m_groups[g].header.enabled != 0)
        EnsureLogRings(g);
    MarkColumnsReset(g);
    for (auto& log : m_state[g].logs)
        for (auto& c : log.columns)
            c.flags |= kColFlagTakeBase;
    ClearVolatileStrings(g);
}

void cBatchLogApp::EndAndUpdate(uint32_t g)
{
    UpdateRecords(g);
    EndBatch(g);
}

void cBatchLogApp::MarkColumnsReset(uint32_t g)
{
    for (auto& log : m_state[g].logs)
        for (auto& c : log.columns)
            c.flags |= kColFlagRestart;
}

void cBatchLogApp::ClearVolatileStrings(uint32_t g)
{
    for (uint32_t l = 0; l < kBlogLogs; ++l)
        for (uint32_t s = 0; s < kBlogLogStrings; ++s)
            if (m_groups[g].logs[l].strings[s].persist == 0)
                std::memset(m_state[g].logs[l].head.strings[s], 0, 32);
}

// ---- Records and rings -------------------------------------------------------------------------

void cBatchLogApp::UpdateRecords(uint32_t g)
{
    // A batch without a start time (a running state read without its warm
    // state) has no record to bring up to date.
    if (m_state[g].head.batchStart == 0)
        return;
    if (m_groups[g].header.enabled != 0)
        EnsureLogRings(g);
    // The ring of the first log decides for the whole group: empty means append, otherwise the
    // call asks for no new record.
    if (QTR* first = m_rings[g][0].get())
        WriteRecords(g, first->GetCount() == 0);
}

// Builds and puts one record per configured log. All logs share the buffer m_record, so each is
// put before the next is built.
void cBatchLogApp::WriteRecords(uint32_t g, bool append)
{
    if (m_groups[g].header.enabled != 0)
        EnsureLogRings(g);
    m_recordCacheSize = 0;
    for (uint32_t l = 0; l < m_groups[g].header.logCount && l < kBlogLogs; ++l) {
        QTR* ring = m_rings[g][l].get();
        // A log without a ring is reported and passed over, so the other logs of the group still
        // get their records.
        if (ring == nullptr) {
            char line[96];
            std::snprintf(line, sizeof line, "BLOG[%u] Group=%u Log=%u Write ERROR - NO QTR",
                          static_cast<unsigned>(m_appNo), g + 1, l + 1);
            LogSystemEvent(line);
            continue;
        }
        BuildRecord(g, l);
        ring->PutRecord(m_record, append);
    }
}

// The layout is the head, then the 8-byte values from byte 40, then the 32-byte strings. With 2
// values and 1 string the values lie at 40 and 48, the string at 56, and the record ends at 88.
void cBatchLogApp::BuildRecord(uint32_t g, uint32_t l)
{
    std::memset(m_record, 0, sizeof m_record);
    const BatchLogDefHead& def = m_groups[g].logs[l].head;
    const BatchGroupState& gs = m_state[g];
    const BatchLogState& ls = gs.logs[l];
    // The same limits as in CreateLogRing, so the record built here and the record size of the
    // ring follow from the same counts.
    const uint32_t n = def.columnCount < kBlogColumns ? def.columnCount : kBlogColumns;
    const uint32_t m = def.stringCount < kBlogLogStrings ? def.stringCount : kBlogLogStrings;
    BatchRecordHead h{};
    h.batchStart = gs.head.batchStart;
    h.lastSample = gs.head.lastSample;
    h.flowingSamples = ls.head.flowingSamples;
    h.samples = ls.head.samples;
    h.valueCount = n;
    h.valueWidth = 8;
    h.stringCount = m;
    h.stringWidth = 32;
    std::memcpy(m_record, &h, sizeof h);
    for (uint32_t d = 0; d < n; ++d)
        std::memcpy(m_record + 40 + 8 * d, &ls.columns[d].value, 8);
    for (uint32_t s = 0; s < m; ++s)
        std::memcpy(m_record + 40 + 8 * n + 32 * s, ls.head.strings[s], 32);
}

// Keeps a ring whose record size still fits. Otherwise the old files are deleted and an empty ring
// is made, so a change of the column or string count drops that log's stored records.
void cBatchLogApp::CreateLogRing(uint32_t g, uint32_t l)
{
    const BatchLogDefHead& def = m_groups[g].logs[l].head;
    const uint32_t n = def.columnCount < kBlogColumns ? def.columnCount : kBlogColumns;
    const uint32_t m = def.stringCount < kBlogLogStrings ? def.stringCount : kBlogLogStrings;
    const uint32_t size = BatchRecordSize(n, m);
    if (m_rings[g][l] && m_rings[g][l]->GetRecordSize() == size)
        return;
    DeleteLogRing(g, l);
    char name[32];
    std::snprintf(name, sizeof name, "%s_%02u_%02u", "Log", g + 1, l + 1);
    uint32_t capacity = m_groups[g].header.recordCapacity;
    // A capacity outside the limits falls back to 100, the default of a group.
    if (capacity < kBlogRingCapacityMin || capacity > kBlogRingCapacityMax)
        capacity = 100;
    m_rings[g][l] = std::make_unique<QTR>(kBatchLogAppType, m_appDir, name, capacity, size);
    m_rings[g][l]->SetContractHour(m_groups[g].header.contractTime % kSecondsPerDay);
}

void cBatchLogApp::EnsureLogRings(uint32_t g)
{
    for (uint32_t l = 0; l < m_groups[g].header.logCount && l < kBlogLogs; ++l)
        CreateLogRing(g, l);
}

void cBatchLogApp::CreateAllRings()
{
    for (uint32_t g = 0; g < GroupCount(); ++g)
        if (m_groups[g].header.enabled != 0)
            EnsureLogRings(g);
}

void cBatchLogApp::DeleteLogRing(uint32_t g, uint32_t l)
{
    // Moved out first, so the slot is already empty while the files are deleted and the ring is
    // freed on return.
    std::unique_ptr<QTR> ring = std::move(m_rings[g][l]);
    if (ring)
        ring->DeleteFiles();
    m_recordCacheSize = 0;
}

void cBatchLogApp::DeleteGroupRings(uint32_t g)
{
    for (uint32_t l = 0; l < kBlogLogs; ++l)
        DeleteLogRing(g, l);
}

// ---- Sampling -----------------------------------------------------------------------------------

void cBatchLogApp::SampleGroup(uint32_t g)
{
    // Set before the logs are sampled and shared by all of them, so every record of the group
    // carries the same last sample time.
    m_state[g].head.lastSample = m_now;
    for (uint32_t l = 0; l < m_groups[g].header.logCount && l < kBlogLogs; ++l)
        SampleLog(g, l);
}

// Takes the setpoint off once when the value exceeds it, after an event with the value before the
// cut and the reading. With a setpoint of 1000, 1003.5 becomes 3.5.
void cBatchLogApp::ApplyRollover(uint32_t g, uint32_t l, uint32_t d, BatchColumnState& c, double x)
{
    const double setpoint = m_groups[g].logs[l].head.rolloverSetpoint;
    // A setpoint that is no positive number means no rollover (else every
    // pass would put an event).
    if (!(setpoint > 0.0) || !(c.value > setpoint))
        return;
    NewEventDouble(kEvtRollover, c.value, x, static_cast<uint16_t>(g + 1), static_cast<uint16_t>(l + 1),
                   static_cast<uint16_t>(d + 1));
    c.value -= setpoint;
}

void cBatchLogApp::SampleLog(uint32_t g, uint32_t l)
{
    const BatchLogDefinition& def = m_groups[g].logs[l];
    BatchLogState& ls = m_state[g].logs[l];
    // Counted before the columns are worked, so the first mean of a batch divides by 1 and not by
    // 0.
    ++ls.head.samples;
    if (ls.head.flowing != 0) {
        ++ls.head.flowingSamples;
        ls.head.flowRateSum += ls.head.flowRate;
    }
    for (uint32_t d = 0; d < kBlogColumns; ++d) {
        const BatchColumn& col = def.columns[d];
        BatchColumnState& c = ls.columns[d];
        const bool weight = (col.options & kColOptWeight) != 0;
        // A weighted column takes the reading times the flow rate; the mean later divides by the
        // sum of the rates.
        const double x = weight ? c.input * ls.head.flowRate : c.input;
        // With the non-zero option a column counts only while the log is flowing; without it every
        // sample counts.
        const bool ok = (col.options & kColOptNonZero) != 0 ? ls.head.flowing != 0 : true;
        auto mean = [&] {
            if (!ok)
                return;
            c.aux += x;
            if (weight) {
                // Example while flowing: 10 at rate 2 and 20 at rate 6 give (20 + 120) / 8 = 17.5.
                // With a rate sum of zero the reading stands in, which avoids a division by zero.
                c.value = ls.head.flowRateSum != 0.0 ? c.aux / ls.head.flowRateSum : x;
            } else {
                // The divisor must match the samples added to aux: the flowing ones with the
                // non-zero option, else all of them.
                const uint32_t n =
                    (col.options & kColOptNonZero) != 0 ? ls.head.flowingSamples : ls.head.samples;
                if (n != 0)
                    c.value = c.aux / n;
            }
        };
        auto sum = [&] {
            if (!ok)
                return;
            c.value += x;
            ApplyRollover(g, l, d, c, x);
            c.aux = x;
        };
        auto accumulate = [&] {
            if (!ok)
                return;
            if (x >= c.previous) {
                c.value += x - c.previous;
            } else {
                c.value = x;
                c.previous = x;
                c.aux = 0.0;
            }
            ApplyRollover(g, l, d, c, x);
        };
        auto bits = [&] {
            if (!ok)
                return;
            // Bits once seen stay set for the batch: 5 followed by 2 gives 7. The doubles pass
            // through SaturatedU64, so a negative or NaN reading adds no bit.
            c.value = static_cast<double>(SaturatedU64(x) | SaturatedU64(c.value));
            c.aux = static_cast<double>(SaturatedU64(x));
        };
        // The first sample after a batch change. The old result goes to lastBatch, then the column
        // starts again and already counts this reading.
        if ((c.flags & kColFlagRestart) != 0) {
            c.lastBatch = c.value;
            switch (col.kind) {
            case kColNone:
                c.value = c.aux = 0.0;
                c.flags = 0;
                break;
            case kColSnapBegin:
                // Taken once here; the regular branch below leaves it alone for the rest of the
                // batch.
                c.value = x;
                c.flags &= ~kColFlagRestart;
                break;
            case kColSnapEnd:
                c.aux = 0.0;
                c.value = x;
                c.flags &= ~kColFlagRestart;
                break;
            case kColMean:
                c.aux = 0.0;
                c.flags &= ~kColFlagRestart;
                mean();
                break;
            case kColMin:
            case kColMax:
                c.value = c.aux = x;
                c.flags &= ~kColFlagRestart;
                break;
            case kColSum:
                c.value = 0.0;
                c.flags &= ~kColFlagRestart;
                sum();
                break;
            case kColAccumulator:
                // Set by EndBatch only, not by a triggered change. There previous is kept, so the
                // step since the last pass counts for the new batch and nothing is lost between
                // the two.
                if ((c.flags & kColFlagTakeBase) != 0) {
                    c.flags &= ~kColFlagTakeBase;
                    c.previous = x;
                }
                c.value = 0.0;
                c.flags &= ~kColFlagRestart;
                accumulate();
                break;
            case kColBit:
                c.value = 0.0;
                c.flags &= ~kColFlagRestart;
                bits();
                break;
            default:
                c.flags = 0;
                break;
            }
            continue;
        }
        switch (col.kind) {
        case kColSnapBegin:
            break;
        case kColSnapEnd:
            c.value = x;
            break;
        case kColMean:
            mean();
            break;
        case kColMin:
            if (ok && x < c.value)
                c.value = x;
            c.aux = x;
            break;
        case kColMax:
            if (ok && x > c.value)
                c.value = x;
            c.aux = x;
            break;
        case kColSum:
            sum();
            break;
        case kColAccumulator:
            if ((c.flags & kColFlagTakeBase) != 0) {
                c.flags &= ~kColFlagTakeBase;
                c.previous = x;
                c.value = 0.0;
            }
            accumulate();
            break;
        case kColBit:
            bits();
            break;
        default:
            c.flags = 0;
            break;
        }
    }
    m_warmChanged[g] = 1;
}

// ---- Events -------------------------------------------------------------------------------------

void cBatchLogApp::CreateEventRing()
{
    uint16_t capacity = m_config.eventCapacity;
    // A capacity outside the limits is replaced here for the ring only; the configuration keeps
    // its value.
    if (capacity < kBlogEventCapacityMin || capacity > kBlogEventCapacityMax)
        capacity = kBlogEventCapacityDefault;
    m_eventRing = std::make_unique<QTR>(kBatchLogAppType, m_appDir, "BlogEvt", capacity, kEventRecordSize);
    m_eventCacheSize = 0;
}

void cBatchLogApp::NewEvent(uint32_t cause, const uint8_t* oldValue, const uint8_t* newValue, int8_t valueType,
                            uint16_t group, uint16_t log, uint16_t item)
{
    // Without a ring the event cannot be kept, so its cause goes to the system log instead.
    if (!m_eventRing) {
        char line[64];
        std::snprintf(line, sizeof line, "BLOG[%u] New_Event %u- ERROR NO LOG", static_cast<unsigned>(m_appNo),
                      cause);
        LogSystemEvent(line);
        return;
    }
    BatchEventRecord e{};
    e.time = e.time2 = GetLocalSeconds();
    e.valueType = valueType;
    e.cause = cause;
    e.group = group;
    e.log = log;
    e.item = item;
    // The whole field is copied, so a caller must pass at least that many bytes; the text and
    // double forms hand in zero-filled arrays of 32. A null pointer leaves the field zero.
    if (oldValue != nullptr)
        std::memcpy(e.oldValue, oldValue, sizeof e.oldValue);
    if (newValue != nullptr)
        std::memcpy(e.newValue, newValue, sizeof e.newValue);
    m_eventRing->PutRecord(reinterpret_cast<uint8_t*>(&e), true);
}

// For events without values; the type -1 marks both value fields as unused.
void cBatchLogApp::NewEventNone(uint32_t cause, uint16_t group, uint16_t log, uint16_t item)
{
    NewEvent(cause, nullptr, nullptr, -1, group, log, item);
}

void cBatchLogApp::NewEventText(uint32_t cause, const char* oldText, const char* newText, uint16_t group,
                                uint16_t log, uint16_t item)
{
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    // At most 31 characters go into the zero-filled 32 bytes, so the text is cut if needed and
    // stays terminated. A null text counts as empty.
    std::strncpy(reinterpret_cast<char*>(a), oldText != nullptr ? oldText : "", 31);
    std::strncpy(reinterpret_cast<char*>(b), newText != nullptr ? newText : "", 31);
    NewEvent(cause, a, b, static_cast<int8_t>(RegTypeSTRING), group, log, item);
}

void cBatchLogApp::NewEventDouble(uint32_t cause, double oldValue, double newValue, uint16_t group, uint16_t log,
                                  uint16_t item)
{
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    // The double takes the first 8 bytes and the rest stays zero; the value type tells a reader
    // how to take the field.
    std::memcpy(a, &oldValue, 8);
    std::memcpy(b, &newValue, 8);
    NewEvent(cause, a, b, static_cast<int8_t>(RegTypeDOUBLE), group, log, item);
}
