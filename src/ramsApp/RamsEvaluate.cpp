// The "Alarm System" thread and the once-a-second evaluation of the alarm
// definitions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TextCompare.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "ramsApp/ramsApp.h"
#include "tubeApp/tubeApp/TubeThreadSlot.h"

namespace {

constexpr int kThreadPriority = 20;
constexpr uint32_t kThreadStopMs = 10000;
// Upper bound, in GateTick waits, on how long StartGate waits for its target app to run.
constexpr uint32_t kGateTargetWaits = 60;

// Shared by every alarm app; read and written from the pass, the register
// callers and the file thread.
std::atomic<uint32_t> g_stamp{0};
std::atomic<uint16_t> g_high{0};
std::atomic<uint16_t> g_medium{0};
// Number of holds on the thread; the release that brings it back to 0 stops the thread.
std::atomic<uint32_t> g_objects{0};

// Never destroyed: the thread may still end while the process exits.
TubeThreadSlot& AlarmThread()
{
    static TubeThreadSlot* slot = new TubeThreadSlot("Alarm System", kThreadStopMs);
    return *slot;
}

bool IsAlarmType(uint8_t type) { return type == kAlarmSystemType || type == kForwardingAlarmType; }

// One tick of waiting. Exit and stop are tested before the wait, so no new wait begins once the
// thread has to end; false tells the caller to give up.
bool GateTick() { return !AppExiting.load() && !OSAL_thread_stopRequested() && WaitTOS(0) != 0; }

// The start gate of the first alarm app's options, from a copy so that no
// app stays pinned while it waits.
void StartGate()
{
    std::string options;
    for (uint8_t s = 0; s < GetAppCount() && options.empty(); ++s) {
        if (!IsAlarmType(GetAppType(s)))
            continue;
        PinnedApp pin(s);
        // The added blank makes the string non-empty even for an app without options, so the
        // search ends at the first alarm app that can be pinned.
        if (pin)
            options = pin->GetOptions().Narrow() + " ";
    }
    WaitStartupComplete(0, nullptr);
    const StartGateOptions g = ParseStartGate(options.c_str());
    if (g.hasTarget && g.target < GetAppCount()) {
        // Ends early when the target runs, cannot be pinned, or the thread has to stop. A target
        // that does not start delays the alarms by at most 60 ticks.
        for (uint32_t waits = 0; waits < kGateTargetWaits; ++waits) {
            PinnedApp target(static_cast<uint8_t>(g.target));
            if (!target || target->IsRunning() || !GateTick())
                break;
        }
    }
    for (uint32_t i = 0; i < g.delay && GateTick(); ++i) {
    }
}

uint32_t AlarmSystemThread(void*)
{
    SetThreadPriority(OSAL_thread_current(), kThreadPriority);
    StartGate();
    while (!AppExiting.load() && !OSAL_thread_stopRequested()) {
        // A pass that finds no alarm app ends the thread; a later HoldAlarmSystemThread asks for
        // it to be started again.
        if (RunAlarmSystemPass() == 0 || AppExiting.load())
            break;
        if (WaitTOS(0) == 0)
            break;
    }
    AlarmThread().EndOfThread();
    return kAlarmSystemType;
}

// A raw register value of a type as a double.
double RegisterValueToDouble(int type, const uint8_t* raw)
{
    // The argument passes just the type to read; its value is overwritten. Copying the bytes
    // avoids a misaligned read from raw.
    auto get = [raw](auto v) {
        std::memcpy(&v, raw, sizeof v);
        return v;
    };
    switch (type) {
    case RegTypeBOOL: case RegTypeSCHAR: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO:
        return raw[0];
    case RegTypeSINT: return get(int16_t{});
    case RegTypeUINT: return get(uint16_t{});
    case RegTypeSLONG: return get(int32_t{});
    case RegTypeULONG: case RegTypePI: return get(uint32_t{});
    case RegTypeFLOAT: case RegTypeAI: case RegTypeAO: case RegTypeAISTRUCT: return get(float{});
    // Integers beyond 2^53 are rounded to the nearest double here, so two large neighbouring
    // values can compare as equal.
    case RegTypeSINT64: return static_cast<double>(get(int64_t{}));
    case RegTypeUINT64: return static_cast<double>(get(uint64_t{}));
    case RegTypeDOUBLE: return get(double{});
    default: return 0.0;
    }
}

// Code stored beside a logged value so that its raw bytes can be interpreted later. A type without
// a code of its own gives kCodeNone.
uint8_t TypeCode(int type)
{
    switch (type) {
    case RegTypeBOOL: return 0;
    case RegTypeSCHAR: return 4;
    case RegTypeUCHAR: return 5;
    case RegTypeSINT: return 6;
    case RegTypeUINT: return 7;
    case RegTypeSLONG: return 11;
    case RegTypeULONG: return 12;
    case RegTypeFLOAT: return 16;
    case RegTypeSTRING: case RegTypeSTRUCT: return 17;
    case RegTypeREGISTER: return 12;
    case RegTypeAISTRUCT: return 20;
    case RegTypeSINT64: return 18;
    case RegTypeUINT64: return 19;
    case RegTypeDOUBLE: return 15;
    default: return kCodeNone;
    }
}

}  // namespace

// Limits v to what the register type can hold, so that the later conversion cannot overflow: 70000
// for RegTypeUINT becomes 65535 and -5 becomes 0. NaN becomes 0 for the integer types; floating
// types pass unchanged, NaN included.
double SaturateToType(int type, double v)
{
    auto clamp = [v](double lo, double hi) { return !(v == v) ? 0.0 : std::min(std::max(v, lo), hi); };
    switch (type) {
    case RegTypeBOOL: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO: return clamp(0, 255);
    case RegTypeSCHAR: return clamp(-128, 127);
    case RegTypeSINT: return clamp(-32768, 32767);
    case RegTypeUINT: return clamp(0, 65535);
    case RegTypeSLONG: return clamp(-2147483648.0, 2147483647.0);
    case RegTypeULONG: case RegTypePI: return clamp(0, 4294967295.0);
    // The upper limit is the largest double below 2^63. INT64_MAX itself would round up to 2^63
    // and overflow; the unsigned limit below is the largest double under 2^64 for the same reason.
    case RegTypeSINT64: return clamp(-9223372036854775808.0, 9223372036854774784.0);
    case RegTypeUINT64: return clamp(0, 18446744073709549568.0);
    default: return v;
    }
}

uint32_t CramsApp::FormatStamp() { return g_stamp.load(); }
void CramsApp::SetFormatStamp(uint32_t stamp) { g_stamp.store(stamp); }
uint16_t CramsApp::HighTotal() { return g_high.load(); }
uint16_t CramsApp::MediumTotal() { return g_medium.load(); }

// ---- The thread ------------------------------------------------------------------------

uint32_t RunAlarmSystemPass()
{
    uint32_t found = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !AppExiting.load(); ++slot) {
        if (!IsAlarmType(GetAppType(slot)))
            continue;
        // Counted before the app is pinned or tested, so stopped alarm apps still keep the thread
        // alive.
        ++found;
        PinnedApp pin(slot);
        // The cast gives null both for an empty pin and for an app of another class, so one test
        // covers the two.
        auto* app = dynamic_cast<CramsApp*>(pin.get());
        if (app == nullptr || app->IsStopped())
            continue;
        app->CycleStart();
        app->Evaluate(0);
        app->CycleEnd();
    }
    return found;
}

bool StartAlarmSystemThread() { return AlarmThread().Start(AlarmSystemThread); }
bool AlarmSystemThreadRunning() { return AlarmThread().Running(); }

void HoldAlarmSystemThread()
{
    // Start is called on each hold, not just the first, because the thread may have ended by
    // itself after a pass without alarm apps.
    g_objects.fetch_add(1);
    StartAlarmSystemThread();
}

void ReleaseAlarmSystemThread()
{
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last hold.
    if (g_objects.fetch_sub(1) == 1)
        AlarmThread().Stop();
}

// ---- The pass --------------------------------------------------------------------------

void CramsApp::Evaluate(uint32_t minimumPriority)
{
    // Without the lock the whole tick is skipped, including the inhibit countdown and the
    // notification timing.
    AppLockHold hold(this);
    if (!hold)
        return;
    const uint32_t now = GetLocalSeconds();
    // One-time set-up, done here on the first pass. The order counts: the configuration gives the
    // log capacity, the data file is read before the log is checked, and the definitions are
    // loaded before their states are reset.
    if (m_firstRun != 0) {
        if (LoadConfig()) {
            ReadDataFile();
            if (m_config->capacity > 0) {
                UpgradeLog();
                const uint32_t newest = NewestSequence();
                uint8_t rec[sizeof(AlarmSystemLogRecord)] = {};
                // Checks that the log file fits the data: the newest record must carry the
                // sequence number it was looked up by. A short read leaves the log alone, and so
                // does the case where the stored number and nextSequence are both 0.
                if (ReadLogRecord(newest, rec) == sizeof rec) {
                    uint32_t stored = 0;
                    std::memcpy(&stored, rec + offsetof(AlarmSystemLogRecord, sequence), 4);
                    if (stored != newest && stored + m_data->nextSequence != 0) {
                        const uint32_t capacity = m_config->capacity;
                        // The capacity is set to 0 first so that ResizeLog starts from an empty
                        // log and not from an unchanged size.
                        m_config->capacity = 0;
                        ResizeLog(capacity);
                        m_cfgChanged = 1;
                    }
                }
            } else {
                ResizeLog(0);
                m_cfgChanged = 1;
            }
        }
        LoadDefinitions();
        ResetStates();
        // Notification minutes are counted from the first pass on, not from a time left over from
        // before.
        m_lastMinuteTime = now;
        m_firstRun = 0;
        if (m_config->capacity > kMaxLogCapacity)
            SetArray120(1, kMaxLogCapacity);
        SetArray120(6, Count());
        ScheduleWrite();
    }
    if (m_config->enabled != 0) {
        // An enabled app without definitions is given 20 of them.
        if (Count() == 0)
            SetArray120(6, 20);
        if (!m_defs)
            LoadDefinitions();
        if (m_inhibitCountdown > 0) {
            // Counts one per pass. Set to 3, it goes 3, 2, 1 and the inhibit flags are cleared on
            // the third pass, when the old value is 1.
            const uint32_t was = m_inhibitCountdown--;
            if (was == 1 && m_defs)
                ClearInhibitFlags();
        }
        // The conditions are tested anew for each definition, because EvaluateDefinition can
        // release the lock and the definitions may be replaced or shrink in between.
        for (uint32_t i = 0; i < Count() && m_defs && i < m_defsAllocated; ++i)
            EvaluateDefinition(i, minimumPriority, now);
        TickNotification(now);
    }
    // The totals are shared by the alarm apps, so just the first of them sums; the others would
    // repeat the same work.
    if (FindAlarmAppSlot(0) == m_appNo)
        SumClassCounts();
    // Runs from 0 to 9, so ordinary changes are gathered and written at most every tenth pass.
    m_writeTick = static_cast<uint8_t>((m_writeTick + 1) % 10);
    // A format stamp that differs from the shared one is written at once, and the ten-pass count
    // starts over.
    if (m_config->stamp != FormatStamp()) {
        m_cfgChanged = 1;
        m_writeTick = 0;
        ScheduleWrite();
    } else if (m_writeTick == 0 && (m_cfgChanged != 0 || m_dataChanged != 0 || m_defsChanged != 0)) {
        ScheduleWrite();
    }
}

bool CramsApp::ReadRaw(Register reg, uint8_t* out8, uint32_t* size, int* type)
{
    // Cleared first, so a failed read leaves zero bytes, size 0 and an invalid type for callers
    // that go on regardless.
    std::memset(out8, 0, 8);
    *size = 0;
    *type = RegTypeInvalid;
    if (IsRegisterNull(reg))
        return false;
    RegValueBuf buf = {};
    int t = RegTypeInvalid;
    // Runs through Foreign, which releases this app's lock: callers must look up their definition
    // again afterwards. Registers larger than 8 bytes, such as long strings, count as unreadable.
    const int n = Foreign([&] {
        t = AppRegisterGetType(reg.app, reg.array, reg.index);
        const int s = AppRegisterGetSize(reg.app, reg.array, reg.index);
        if (s <= 0 || s > 8)
            return 0;
        return AppRegisterGet(reg.app, reg.array, reg.index, buf, sizeof buf);
    });
    if (n <= 0)
        return false;
    std::memcpy(out8, buf, std::min<uint32_t>(static_cast<uint32_t>(n), 8));
    *size = static_cast<uint32_t>(std::min(n, 8));
    *type = t;
    return true;
}

// Mode 0 needs no register, and modes above 3 disable the definition. For 1 to 3 the enable
// register decides; if it cannot be read, the definition is disabled.
bool CramsApp::ReadEnable(const AlarmDefinition& d)
{
    if (d.enableMode == 0)
        return true;
    if (d.enableMode > 3)
        return false;
    uint8_t raw[8];
    uint32_t size = 0;
    int type = 0;
    return ReadRaw(d.enableReg, raw, &size, &type) && RegisterValueToDouble(type, raw) != 0.0;
}

namespace {

// Types 3, 4 and 15 look at the input alone, so their limit register is not read.
bool UsesLimit(uint8_t type) { return type == 1 || type == 2 || (type >= 5 && type <= 14); }

}  // namespace

void CramsApp::ReadValues(const AlarmDefinition& d, Work& w)
{
    if (d.compareType < 1 || d.compareType > 15)
        return;
    if (UsesLimit(d.compareType)) {
        if (d.fixedFlag == 1) {
            w.y = d.fixedLimit;
            std::memset(w.yRaw, 0, 8);
            std::memcpy(w.yRaw, &d.fixedLimit, 4);
            // A nonzero size marks the limit as present; EvaluateDefinition shows a limit of 0
            // when it is 0. yType stays unset, which is why GetLogValue treats the fixed limit
            // separately.
            w.ySize = 8;
        } else if (ReadRaw(d.limit, w.yRaw, &w.ySize, &w.yType)) {
            w.y = RegisterValueToDouble(w.yType, w.yRaw);
        } else {
            w.y = 0.0;
            w.ySize = 0;
        }
    }
    // An unreadable input counts as 0, with zero raw bytes.
    if (ReadRaw(d.input, w.xRaw, &w.xSize, &w.xType))
        w.x = RegisterValueToDouble(w.xType, w.xRaw);
    else
        w.x = 0.0;
}

// Gives 1 when the condition holds and 0 otherwise, as a float that is later compared with the
// stored state. Types 11 to 14 are arithmetic: they hold when the result is not 0.
float CramsApp::Compare(uint32_t i, const AlarmDefinition& d, const Work& w)
{
    const double x = w.x, y = w.y;
    bool t = false;
    switch (d.compareType) {
    case 1: t = x > y; break;
    case 2: t = x < y; break;
    case 3: t = x != 0; break;
    case 4: t = x == 0; break;
    case 5: t = x != 0 && y != 0; break;
    case 6: t = x != 0 || y != 0; break;
    case 7: t = x >= y; break;
    case 8: t = x <= y; break;
    case 9: t = !(x != 0 && y != 0); break;
    case 10: t = x == 0 && y == 0; break;
    case 11: t = x + y != 0; break;
    case 12: t = x - y != 0; break;
    case 13: t = x * y != 0; break;
    // A zero limit gives false without dividing. The quotient is tested as a float, so one too
    // small for a float counts as 0.
    case 14: t = y != 0 && static_cast<float>(x / y) != 0.0f; break;
    case 15: t = x == 0; break;
    default: t = false; break;
    }
    // A true condition restarts the clear delay; -1 lets the first increment in CheckClear give 0.
    if (t)
        m_clearCounter[i] = -1;
    return t ? 1.0f : 0.0f;
}

// True on the one pass where the alarm is due. With a setCount of 3, counter values 1 and 2 give
// false, 3 gives true, and 4 and above give false again, so a lasting condition trips once. Counts
// 0 and 1 both trip on the first pass. The first and largest input values are recorded on the way
// for the log.
bool CramsApp::CheckSetDelay(uint32_t i, AlarmDefinition& d, const Work& w)
{
    const int32_t n = d.setCounter;
    const int32_t count = d.setCount;
    if (n == 1) {
        std::memcpy(m_firstTripRaw[i], w.xRaw, 8);
        std::memcpy(m_largestRaw[i], w.xRaw, 8);
    }
    if (count >= n) {
        const uint8_t t = d.compareType;
        if ((t == 1 || t == 2 || t == 7 || t == 8) && RegisterValueToDouble(w.xType, m_largestRaw[i]) < w.x)
            std::memcpy(m_largestRaw[i], w.xRaw, 8);
        if (n == count && count >= 1) {
            if (n == 1)
                std::memcpy(m_largestRaw[i], w.xRaw, 8);
            return true;
        }
        return false;
    }
    if (count == 0 && n == 1) {
        std::memcpy(m_largestRaw[i], w.xRaw, 8);
        return true;
    }
    return false;
}

// Tells whether the input has moved far enough back. With type 1, limit 100 and deadband 5, the
// alarm may clear at 95 or below. Type 7 is true at the limit itself, so it needs a value strictly
// below 95.
bool CramsApp::CheckDeadband(uint32_t i, const AlarmDefinition& d, const Work& w)
{
    const double b = m_config->deadband[i];
    if (b == 0.0)
        return true;
    switch (d.compareType) {
    case 1: return w.x + b <= w.y;
    case 2: return w.x - b >= w.y;
    case 7: return w.x + b < w.y;
    case 8: return w.x - b > w.y;
    default: return true;
    }
}

void CramsApp::CheckClear(uint32_t i, AlarmDefinition& d, const Work& w)
{
    // In clear mode 2 the state stays set when the condition goes away.
    if (d.clearMode == 2)
        return;
    if (w.r == d.previousState)
        return;
    // Inside the deadband the clear counter stands still; it is not reset.
    if (!CheckDeadband(i, d, w))
        return;
    const float delay = m_config->clearDelay[i];
    // Written as a negation so that NaN, like 0 or a negative delay, clears at once.
    if (!(delay > 0.0f)) {
        d.state = static_cast<uint8_t>(w.r);
        return;
    }
    if (m_clearCounter[i] < INT32_MAX)
        ++m_clearCounter[i];
    // The counter starts at -1, so a converted delay of 3 clears the state on the fourth pass that
    // gets here (0, 1, 2, 3).
    if (m_clearCounter[i] >= ConvertDelay(d, delay))
        d.state = static_cast<uint8_t>(w.r);
}

// Sets the output value and the final state. For types 11 to 14 the output is the computed result
// and the state follows it directly, replacing what the set and clear delays decided. For the
// other types the output is the state.
void CramsApp::StoreResult(uint32_t i, AlarmDefinition& d, const Work& w)
{
    if (m_enabledNow[i] == 0) {
        m_outputValue[i] = 0.0;
        d.state = 0;
        return;
    }
    double out = 0.0;
    switch (d.compareType) {
    case 11: out = w.x + w.y; break;
    case 12: out = w.x - w.y; break;
    case 13: out = w.x * w.y; break;
    case 14: out = w.y == 0.0 ? 0.0 : w.x / w.y; break;
    default:
        m_outputValue[i] = d.state;
        d.state = d.state != 0 ? 1 : 0;
        return;
    }
    m_outputValue[i] = out;
    d.state = out != 0.0 ? 1 : 0;
}

void CramsApp::WriteRegisterDouble(const Register& reg, double value)
{
    if (IsRegisterNull(reg))
        return;
    // Saturated at the register's type: a value out of its range never wraps.
    Foreign([&] { return SetRegDouble(&reg, SaturateToType(AppRegisterGetType(reg.app, reg.array, reg.index), value)); });
}

uint8_t CramsApp::GetTypeCode(Register reg)
{
    const int type = Foreign([&] { return AppRegisterGetType(reg.app, reg.array, reg.index); });
    return TypeCode(type);
}

// Picks the bytes to log by logKind: input, limit, first tripping value or largest value. The last
// two were taken from the input, so they carry its type code. Unused bytes are 0.
uint8_t CramsApp::GetLogValue(uint32_t i, const AlarmDefinition& d, const Work& w, uint8_t* out8)
{
    std::memset(out8, 0, 8);
    switch (d.logKind) {
    case 0: std::memcpy(out8, w.xRaw, 8); return TypeCode(w.xType);
    case 1:
        if (d.fixedFlag == 1) {
            std::memcpy(out8, &d.fixedLimit, 4);
            return kCodeFixedLimit;
        }
        std::memcpy(out8, w.yRaw, 8);
        return TypeCode(w.yType);
    case 2: std::memcpy(out8, m_firstTripRaw[i], 8); return TypeCode(w.xType);
    case 3: std::memcpy(out8, m_largestRaw[i], 8); return TypeCode(w.xType);
    default: return kCodeNone;
    }
}

void CramsApp::EvaluateDefinition(uint32_t i, uint32_t minimumPriority, uint32_t now)
{
    // Reads of other apps release the lock: the definitions may be
    // replaced meanwhile, so each step looks the definition up again.
    auto def = [this, i]() -> AlarmDefinition* { return m_defs && i < m_defsAllocated ? &m_defs[i] : nullptr; };
    // Not null here: Evaluate tested the same conditions just before the call, under the lock.
    AlarmDefinition* d = def();
    Work w;
    const bool idle = d->compareType == 0 || d->priority < minimumPriority ||
                      (d->flags & (kDefEnabled | kDefInhibited)) != kDefEnabled;
    // An idle definition skips the reads but still goes on to the output write and the acknowledge
    // handling below.
    if (idle) {
        d->state = 0;
        m_outputValue[i] = 0.0;
        d->setCounter = kCounterIdle;
        m_enabledNow[i] = 0;
    } else {
        // The reads work on a copy, since the entry itself may be replaced while the lock is
        // released.
        const AlarmDefinition copy = *d;
        const bool enabled = ReadEnable(copy);
        if ((d = def()) == nullptr)
            return;
        m_enabledNow[i] = enabled ? 1 : 0;
        // Moves an idle counter to 0, so that the increment on the first true pass gives the 1 on
        // which CheckSetDelay records the first value.
        if (d->setCounter < 0) {
            if (!enabled) {
                m_outputValue[i] = 0.0;
                d->state = 0;
                d->setCounter = kCounterIdle;
                return;
            }
            d->setCounter = 0;
        }
        ReadValues(copy, w);
        if ((d = def()) == nullptr)
            return;
        m_inputValue[i] = w.x;
        m_limitValue[i] = w.ySize != 0 ? w.y : 0.0;
        if (!enabled) {
            d->state = 0;
            d->setCounter = kCounterIdle;
        } else {
            w.r = Compare(i, *d, w);
            bool log = false;
            bool quiet = false;
            const uint8_t mode = m_config->mode;
            // Mode 1 acts on changes of state and logs both the trip and the return to normal.
            // Modes 0 and 2 log just the trip.
            if (mode == 1) {
                if (w.r == d->previousState) {
                    quiet = true;
                } else {
                    if (d->setCounter < INT32_MAX)
                        ++d->setCounter;
                    // A set alarm whose condition has gone: it is logged when CheckClear really
                    // drops the state, not while the deadband or the delay still holds it.
                    if (d->state == 1 && w.r == 0.0f) {
                        CheckClear(i, *d, w);
                        log = d->state == 0;
                    } else if (CheckSetDelay(i, *d, w)) {
                        d->state = static_cast<uint8_t>(w.r);
                        log = true;
                    }
                }
            } else if (mode == 0 || mode == 2) {
                if (w.r == 0.0f) {
                    quiet = true;
                } else {
                    if (d->setCounter < INT32_MAX)
                        ++d->setCounter;
                    if (CheckSetDelay(i, *d, w)) {
                        d->state = static_cast<uint8_t>(w.r);
                        log = true;
                    }
                }
            } else {
                quiet = true;
            }
            // Quiet ends a run of true passes, so the set delay starts over next time. In modes 0
            // and 2 this is also where a set state gets cleared.
            if (quiet) {
                d->setCounter = kCounterIdle;
                CheckClear(i, *d, w);
            }
            if (log && (d->flags & kDefLogged) != 0) {
                uint8_t value[8];
                const uint8_t code = GetLogValue(i, *d, w, value);
                // LogAlarm gets its arguments from a copy, and the definition is looked up again
                // afterwards, as with the reads.
                const AlarmDefinition copy2 = *d;
                LogAlarm(i, copy2.alarmNumber, value, w.r, copy2.input, copy2.name, code);
                if ((d = def()) == nullptr)
                    return;
                d->lastTime = now;
                std::memcpy(d->lastValue, value, 4);
            }
        }
        StoreResult(i, *d, w);
    }
    // Register and value are taken before the write, which releases the lock. Without
    // kDefWriteOutput the value written is 0.
    const Register output = d->output;
    const double value = (d->flags & kDefWriteOutput) != 0 ? m_outputValue[i] : 0.0;
    WriteRegisterDouble(output, value);
    if ((d = def()) == nullptr)
        return;
    // With a priority above 0, the unacknowledged mark goes away once the state is 0; priority 0
    // has the fixed mark 255.
    if (d->priority > 0) {
        if (d->state == 0)
            m_data->unacked[i] = 0;
    } else {
        m_data->unacked[i] = 255;
    }
    // Set last, after StoreResult may have changed the state: the next pass compares against it to
    // detect a change.
    d->previousState = d->state;
}

// ---- Counts and notification ----------------------------------------------------------------

void CramsApp::RefreshCounts()
{
    uint32_t high = 0, medium = 0;
    for (uint32_t i = 0; i < std::min(Count(), m_defsAllocated); ++i) {
        if (m_defs[i].state == 0)
            continue;
        // Active definitions of priority 200 and above count as high, 100 to 199 as medium; lower
        // ones are in neither count.
        if (m_defs[i].priority >= 200)
            ++high;
        else if (m_defs[i].priority >= 100)
            ++medium;
    }
    m_data->highCount = static_cast<uint16_t>(high);
    m_data->mediumCount = static_cast<uint16_t>(medium);
    OnCountsRefreshed();
}

void CramsApp::SumClassCounts()
{
    uint32_t high = 0, medium = 0;
    for (uint32_t nth = 0; nth < 256; ++nth) {
        const uint8_t slot = FindAlarmAppSlot(static_cast<uint8_t>(nth));
        if (slot >= GetAppCount())
            break;
        // This app's counts are refreshed and taken directly; those of the other alarm apps are
        // read from their registers 124.2 and 124.3 with the lock released.
        if (slot == m_appNo) {
            RefreshCounts();
            high += m_data->highCount;
            medium += m_data->mediumCount;
            continue;
        }
        high += Foreign([slot] { return GetRegU16(slot, 124, 2); });
        medium += Foreign([slot] { return GetRegU16(slot, 124, 3); });
    }
    // Capped instead of wrapped: 40000 and 30000 give 65535, not 4464.
    g_high.store(static_cast<uint16_t>(std::min<uint32_t>(high, 65535)));
    g_medium.store(static_cast<uint16_t>(std::min<uint32_t>(medium, 65535)));
}

// Gives the slot of the communication app whose register 3.3 matches the configured name, ignoring
// case, or -1 when there is none. The name is copied because the configuration may change while
// the lock is released.
int CramsApp::FindNotificationApp()
{
    if (m_config->enabled == 0)
        return -1;
    char name[65];
    std::memcpy(name, m_config->notifyApp, sizeof name);
    name[64] = 0;
    // Just the first four characters are compared, so a longer name that begins with "none" also
    // means no app.
    if (EqualsNoCase(std::string_view(name).substr(0, 4), "none"))
        return -1;
    return Foreign([&name] {
        for (uint32_t nth = 0; nth < 256; ++nth) {
            const uint8_t slot = FindCommAppSlot(static_cast<uint8_t>(nth));
            if (slot >= GetAppCount())
                break;
            char t[65] = {};
            if (GetRegString(slot, 3, 3, t) > 0 && EqualsNoCase(t, name))
                return static_cast<int>(slot);
        }
        return -1;
    });
}

void CramsApp::TickNotification(uint32_t now)
{
    // During a hold the minute count stays at 0 unless it is already 255. One second is added per
    // pass; a hold of 2 hours ends on the pass that reaches 7200.
    if (m_holdHours > 0) {
        if (m_notifyCounter < 255)
            m_notifyCounter = 0;
        ++m_holdSeconds;
        m_holdElapsedHours = static_cast<uint8_t>(std::min<uint32_t>(m_holdSeconds / 3600, 255));
        if (m_holdElapsedHours >= m_holdHours) {
            m_holdHours = m_holdElapsedHours = 0;
            m_holdSeconds = 0;
            m_notifyCounter = 255;
        }
        return;
    }
    // Adds one per minute boundary up to the limit. The reference time moves along with the count,
    // so one boundary is not counted twice.
    if (m_notifyCounter < m_config->notifyLimit && IntervalBoundaryReached(now, m_lastMinuteTime, 60)) {
        ++m_notifyCounter;
        m_lastMinuteTime = now;
    }
}
