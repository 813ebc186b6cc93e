// CtubeApp: the event logger, register changes and bit registers as
// events, the events that close the log period, shared-input events in
// every meter run on the same transmitter, calibration events, the event
// list of register 199, and the class description table (temperature
// limits and the bit-register event table).
//
// Events are logged with the meter run's own lock held. Work in other
// meter runs goes through ForEachMeterRun, which releases the own lock
// first: a thread holds at most one meter-run lock, and each event log is
// written only under its own run's lock (one sequence, one record).
#include <atomic>
#include <cstring>
#include <new>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/CalRecord.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

// Every table index in this file is checked or looped against this count. Codes of 162 and above,
// such as 355 or 894, can still be logged but have no table row.
constexpr int kEventTableEntries = 162;
constexpr uint32_t kEventTableOffset = 40;

// {legacy register number, value type, bit mask} by event code 0..161.
constexpr uint8_t kEventTable[kEventTableEntries][3] = {
    {0, 0, 0},    {2, 6, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {30, 1, 0},   {0, 0, 0},
    {0, 0, 0},    {58, 4, 0},   {43, 1, 64},  {25, 6, 0},   {26, 6, 0},   {38, 6, 0},   {39, 6, 0},
    {40, 6, 0},   {45, 1, 0},   {43, 1, 32},  {0, 0, 0},    {0, 0, 0},    {43, 1, 128}, {43, 1, 1},
    {43, 1, 2},   {43, 1, 4},   {43, 1, 8},   {43, 1, 16},  {41, 1, 8},   {42, 1, 4},   {42, 1, 2},
    {41, 1, 2},   {41, 1, 1},   {42, 1, 1},   {41, 1, 4},   {42, 1, 16},  {42, 1, 8},   {44, 1, 1},
    {44, 1, 2},   {44, 1, 4},   {44, 1, 8},   {44, 1, 16},  {44, 1, 32},  {44, 1, 64},  {44, 1, 128},
    {42, 1, 32},  {41, 1, 16},  {51, 1, 1},   {51, 1, 2},   {51, 1, 4},   {51, 1, 8},   {51, 1, 16},
    {49, 5, 0},   {35, 5, 0},   {23, 5, 0},   {52, 1, 1},   {52, 1, 2},   {52, 1, 4},   {52, 1, 8},
    {52, 1, 16},  {55, 5, 0},   {56, 5, 0},   {57, 6, 0},   {3, 5, 0},    {4, 5, 0},    {5, 5, 0},
    {6, 5, 0},    {7, 5, 0},    {8, 5, 0},    {9, 5, 0},    {10, 5, 0},   {11, 5, 0},   {12, 5, 0},
    {13, 5, 0},   {14, 5, 0},   {15, 5, 0},   {16, 5, 0},   {17, 5, 0},   {18, 5, 0},   {19, 5, 0},
    {20, 5, 0},   {21, 5, 0},   {22, 5, 0},   {24, 5, 0},   {28, 5, 0},   {29, 5, 0},   {31, 5, 0},
    {32, 5, 0},   {37, 5, 0},   {33, 7, 0},   {34, 7, 0},   {53, 1, 1},   {53, 1, 2},   {53, 1, 4},
    {53, 1, 8},   {53, 1, 16},  {53, 1, 32},  {53, 1, 64},  {53, 1, 128}, {46, 5, 0},   {47, 5, 0},
    {50, 5, 0},   {54, 5, 0},   {54, 5, 0},   {48, 5, 0},   {59, 1, 0},   {61, 5, 0},   {62, 5, 0},
    {63, 5, 0},   {64, 5, 0},   {65, 5, 0},   {66, 1, 0},   {41, 1, 32},  {42, 1, 64},  {69, 1, 0},
    {70, 5, 0},   {0, 0, 0},    {0, 0, 0},    {73, 5, 0},   {75, 2, 0},   {76, 3, 0},   {0, 3, 0},
    {78, 5, 0},   {79, 5, 0},   {80, 5, 0},   {81, 5, 0},   {82, 5, 0},   {83, 5, 0},   {84, 5, 0},
    {85, 5, 0},   {86, 5, 0},   {87, 5, 0},   {88, 5, 0},   {89, 5, 0},   {90, 5, 0},   {91, 5, 0},
    {92, 5, 0},   {93, 5, 0},   {94, 5, 0},   {98, 5, 0},   {99, 5, 0},   {100, 5, 0},  {101, 1, 0},
    {102, 1, 0},  {103, 1, 0},  {104, 1, 0},  {101, 1, 8},  {96, 5, 0},   {95, 5, 0},   {0, 0, 0},
    {106, 6, 0},  {107, 6, 0},  {108, 3, 0},  {109, 1, 0},  {110, 6, 0},  {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {101, 1, 16}, {101, 1, 32}, {102, 1, 2},  {102, 1, 16},
    {102, 1, 32},
};
static_assert(sizeof kEventTable == kEventTableEntries * 3);

// The class description table: temperature limits, then the event table.
struct DescriptionTable {
    // 526 bytes in total: 40 ahead of the event table, then 162 rows of 3 bytes.
    uint8_t bytes[kEventTableOffset + sizeof kEventTable];
    DescriptionTable()
    {
        // The two limits fill bytes 0 to 7 only; this keeps bytes 8 to 39 at zero instead of
        // undefined.
        std::memset(bytes, 0, sizeof bytes);
        const float limits[2] = {-300.0f, 1100.0f};
        std::memcpy(bytes, limits, sizeof limits);
        std::memcpy(bytes + kEventTableOffset, kEventTable, sizeof kEventTable);
    }
};

const DescriptionTable& Description()
{
    // Built on the first call and kept until the program ends, so pointers handed out by
    // GetEventBitTable stay valid. C++ guarantees a single construction even if several threads
    // call at once.
    static const DescriptionTable table;
    return table;
}

}  // namespace

// Returns the start of the whole description table, temperature limits included. Code that wants
// event rows must add kEventTableOffset first.
const uint8_t* CtubeApp::GetEventBitTable()
{
    return Description().bytes;
}


uint8_t CtubeApp::GetEventValueType(uint16_t code)
{
    // Byte 1 of the row is the value type. Code 9 reads byte 40 + 27 + 1 = 68, from the row {43,
    // 1, 64}, and gives 1. Codes past the table give 0.
    return code < kEventTableEntries ? GetEventBitTable()[kEventTableOffset + 3u * code + 1] : 0;
}

uint8_t CtubeApp::GetEventBitMask(uint16_t code)
{
    // Byte 2 of the row is the bit mask, so code 9 gives 64. A result of 0 means that the row is
    // not tied to a single bit, or that the code is past the table.
    return code < kEventTableEntries ? GetEventBitTable()[kEventTableOffset + 3u * code + 2] : 0;
}

// ---- The logger ----------------------------------------------------------------------------------------

void CtubeApp::LogEvent(uint16_t code, const void* oldValue, const void* newValue, uint32_t size)
{
    // Identity events exist only in approval mode.
    if ((code == 894 || code == 895) && ApprovalMode() == 0)
        return;
    // At least sizeof(EventRecord), so the copy of the record below fits even when m_eventSize is
    // smaller. Bytes beyond the record stay zero because the buffer is value-initialised.
    const uint32_t recordSize = m_eventSize < sizeof(EventRecord) ? sizeof(EventRecord) : m_eventSize;
    uint8_t* rec = new (std::nothrow) uint8_t[recordSize]();
    if (rec == nullptr) {
        QX_LOCATION();
        PrintDebugString("Event %d Failed Allocate size %d", code, static_cast<int>(recordSize + 12));
        return;
    }
    const uint16_t capacity = m_cfg.eventCapacity;
    // Held in a local until the push has succeeded; m_state.eventSequence moves on only at the
    // end.
    const uint16_t sequence = NextSequence(m_state.eventSequence, capacity);
    EventRecord e{};
    // Event 1 takes its time stamp from the old value it reports, not from the clock. Without an
    // old value it falls back to the clock like the other events.
    if (code == 1 && oldValue != nullptr)
        std::memcpy(&e.time, oldValue, sizeof e.time);
    else
        e.time = GetFlowMeasurementClock()->LocalSeconds();
    e.sequence = sequence;
    e.code = code;
    // Decided (and the close requested) before the push: a lost event still
    // closes the period.
    e.closeFlag = EventClosesLogPeriod(code, oldValue, newValue);
    if (size > 0) {
        // The record holds four bytes per value: a longer value is cut to its first four, a
        // shorter one leaves the rest zero. A null pointer leaves that side zero as well.
        const uint32_t n = size < 4 ? size : 4;
        if (oldValue != nullptr)
            std::memcpy(e.oldValue, oldValue, n);
        if (newValue != nullptr)
            std::memcpy(e.newValue, newValue, n);
    }
    std::memcpy(rec, &e, sizeof e);
    // The check byte covers bytes 0 to 16, so it has to be computed after the record is copied in
    // and before the push.
    rec[17] = CalcCheckByte(rec, 17);
    const int queued = EventQueue().PushData(rec, m_eventSize);
    delete[] rec;
    if (queued == 0) {
        // The sequence stays free for the next event.
        QX_LOCATION();
        PrintDebugString("App %d Failed to Que sn %d code %d", m_appNo, sequence, code);
        return;
    }
    m_configChanged = 1;
    // The count stops at the capacity, while the sequence goes on through NextSequence.
    if (m_state.eventRecordCount < capacity)
        ++m_state.eventRecordCount;
    m_state.eventSequence = sequence;
}

// More than a query: when it returns 8 it has also set closeRequest, so a second call with the
// same arguments returns 0 until that request is cleared. Call it once per event.
uint8_t CtubeApp::EventClosesLogPeriod(uint16_t code, const void* oldValue, const void* newValue)
{
    bool closes = false;
    switch (code) {
    case 1:
        if (oldValue != nullptr && newValue != nullptr) {
            uint32_t before = 0, after = 0;
            std::memcpy(&before, oldValue, 4);
            std::memcpy(&after, newValue, 4);
            // Tested with the two times in both orders, so that the result does not depend on
            // whether the time moved forwards or backwards.
            closes = IntervalBoundaryReached(after, before, m_cfg.logPeriod) ||
                     IntervalBoundaryReached(before, after, m_cfg.logPeriod);
        }
        break;
    case 5:
    case 10:
    case 11:
    case 12:
    case 162:
    case 895: closes = true; break;
    default: break;
    }
    // Only the first closing event of a close carries the flag.
    if (!closes || m_state.closeRequest != 0)
        return 0;
    m_state.closeRequest = 1;
    return 8;
}

// ---- Register changes -----------------------------------------------------------------------------------

void CtubeApp::LogRegisterChange(uint16_t code, const void* oldValue, const void* newValue, uint32_t size)
{
    // Codes above 1000 stand for a bit register, 1000 plus its number. Just the first byte of each
    // value is read, a null counts as 0, and size is ignored.
    if (code > 1000) {
        const uint8_t before = oldValue ? *static_cast<const uint8_t*>(oldValue) : 0;
        const uint8_t after = newValue ? *static_cast<const uint8_t*>(newValue) : 0;
        LogBitRegisterChanges(code, before, after);
        return;
    }
    LogEvent(code, oldValue, newValue, size);
}

void CtubeApp::LogBitRegisterChanges(uint16_t code, uint8_t oldByte, uint8_t newByte)
{
    if (code <= 1000 || code > 1255)
        return;
    // The range check above keeps this within 1 to 255. For example, code 1043 with 0x00 changing
    // to 0x41 selects register 43 and logs event 9 (mask 64), then event 20 (mask 1), each from 0
    // to 1.
    const uint8_t n = static_cast<uint8_t>(code - 1000);
    const uint8_t* table = GetEventBitTable() + kEventTableOffset;
    // One event per changed bit, in table order.
    for (uint16_t i = 1; i < kEventTableEntries; ++i) {
        const uint8_t reg = table[i * 3], mask = table[i * 3 + 2];
        // Rows with mask 0 describe whole registers and are skipped here, even when the register
        // number matches.
        if (reg != n || mask == 0 || ((oldByte ^ newByte) & mask) == 0)
            continue;
        const uint32_t before = (oldByte & mask) ? 1 : 0;
        const uint32_t after = (newByte & mask) ? 1 : 0;
        LogEvent(i, &before, &after, 4);
    }
    // Bit 0x20 of register 52 has no row in the table, so the loop cannot report it; it is logged
    // here under code 16.
    if (n == 52 && ((oldByte ^ newByte) & 0x20)) {
        const uint32_t before = (oldByte & 0x20) ? 1 : 0;
        const uint32_t after = (newByte & 0x20) ? 1 : 0;
        LogEvent(16, &before, &after, 4);
    }
}

void CtubeApp::LogChangeIfDifferent(uint16_t code, const void* oldValue, const void* newValue, uint32_t size)
{
    // A missing value counts as a change and is logged without a comparison, which also keeps null
    // pointers away from memcmp.
    if (oldValue == nullptr || newValue == nullptr || std::memcmp(oldValue, newValue, size) != 0)
        LogRegisterChange(code, oldValue, newValue, size);
}

void CtubeApp::LogChangeUnlessApprovalMode(uint16_t code, const void* oldValue, const void* newValue, uint32_t size)
{
    if (ApprovalMode() == 0)
        LogRegisterChange(code, oldValue, newValue, size);
}

// Data starts with the new value. The old value comes from field or, when field is null, from the
// four bytes behind the new one, so data must then hold eight bytes. Call it before the field is
// overwritten, or old and new come out equal.
void CtubeApp::LogFloatChange(const uint8_t* field, uint16_t code, const void* data)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    float after = 0, before = 0;
    std::memcpy(&after, bytes, 4);
    std::memcpy(&before, field != nullptr ? field : bytes + 4, 4);
    if (code == 86 && (m_cfg.optionBits & 0x02)) {
        // A gauge transducer: logged as absolute pressures.
        before += m_cfg.calc.atmosphericPressure;
        // Both sides are shifted alike: with an atmospheric pressure of 14.7, a change from 50 to
        // 60 is logged as 64.7 to 74.7.
        after += m_cfg.calc.atmosphericPressure;
    }
    LogEvent(code, &before, &after, 4);
}

// ---- Other meter runs ----------------------------------------------------------------------------------

namespace {

std::atomic<uint32_t> g_runLockTimeouts{0};

// The lock of a meter run, waiting at most kTubeRunLockTimeoutMs; a wait
// that runs out is reported. False also for a run being deleted.
bool LockMeterRun(CtubeApp* run, uint8_t caller)
{
    if (AccessLockOwn(run, true, kTubeRunLockTimeoutMs))
        return true;
    // A run being deleted or a program shutting down is an expected refusal, so it is neither
    // counted nor printed.
    if (run->LockCount().load() < 0 || AppExiting.load() != 0)
        return false;
    g_runLockTimeouts.fetch_add(1);
    QX_LOCATION();
    PrintDebugString("App %d: lock of app %d not taken in %u ms", caller, run->GetAppNo(), kTubeRunLockTimeoutMs);
    return false;
}

}  // namespace

uint32_t TubeRunLockTimeouts()
{
    return g_runLockTimeouts.load();
}

// Calls fn once for each meter run whose lock can be taken, this run included, with that run's
// lock held. This run's lock is fully released meanwhile, so other threads may change its members:
// copy what fn needs beforehand and read members again afterwards. Runs whose lock is not obtained
// are skipped.
void CtubeApp::ForEachMeterRun(const std::function<void(CtubeApp&)>& fn)
{
    // The number of holds is kept so that AccessRelock can restore the same nesting depth for the
    // caller.
    const int holds = AccessUnlockAll(this, nullptr);
    bool self = false;
    for (uint8_t slot = 0; slot < GetAppCount(); ++slot) {
        if (!IsTubeAppType(GetAppType(slot)))
            continue;
        PinnedApp pin(slot);
        auto* run = dynamic_cast<CtubeApp*>(pin.get());
        if (run == nullptr)
            continue;
        // Set before the lock attempt, so the fallback at the end serves a run that is absent from
        // the slots, not one whose lock could not be taken.
        self = self || run == this;
        if (!LockMeterRun(run, m_appNo))
            continue;
        fn(*run);
        AccessUnlockOwn(run, true);
    }
    AccessRelock(this, holds, nullptr);
    // A run not (yet) in its slot still counts itself.
    if (!self)
        fn(*this);
}

int CtubeApp::LogSharedInputEvent(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // The written value is logged, not stored: in every meter run whose
    // input names the same transmitter.
    // The new value; an entry without field carries the old one behind it.
    uint8_t data[8] = {};
    // Eight bytes are read only for an entry without a field; otherwise the caller need supply
    // just the four of the new value.
    std::memcpy(data, in, e.block == kFieldNone ? 8 : 4);
    const uint16_t code = e.code;
    const uint8_t block = e.block;
    const uint16_t offset = e.offset;
    const bool temperature = code == 355;
    // A copy, not a reference: this run's lock is released during the loop below, and the input
    // could be reassigned while the runs are being compared.
    const Register ref = temperature ? m_cfg.temperatureInput : m_cfg.pressureInput;
    if ((code != 86 && code != 355) || IsRegisterNull(&ref)) {
        // No transmitter to share (a fixed value): this run alone.
        LogFloatChange(block == kFieldNone ? nullptr : FieldPtr(block, offset), code, data);
        return 4;
    }
    ForEachMeterRun([&](CtubeApp& run) {
        const Register& other = temperature ? run.m_cfg.temperatureInput : run.m_cfg.pressureInput;
        // This run matches itself here, so it needs no separate call. With a field, each run logs
        // its own stored value as the old one, and LogFloatChange applies that run's own gauge
        // setting and atmospheric pressure.
        if (other == ref)
            run.LogFloatChange(block == kFieldNone ? nullptr : run.FieldPtr(block, offset), code, data);
    });
    return 4;
}

// Each pair is eight bytes, old value then new. Returns 0 for an unknown kind or for missing
// pairs, otherwise the size of the list header; an empty list is accepted and logs nothing.
int CtubeApp::LogEventList(const TubeEventList& list)
{
    // Indexed by list.kind, so the order matters: kind 1 gives 86 and kind 2 gives 355, the two
    // codes that are shared between runs. Code 87 takes the same path but ends up in this run
    // alone.
    static constexpr uint16_t kCodes[4] = {87, 86, 355, 365};
    if (list.kind > 3 || (list.count != 0 && list.pairs == nullptr))
        return 0;
    const uint16_t code = kCodes[list.kind];
    for (uint32_t i = 0; i < list.count; ++i) {
        const uint8_t* pair = list.pairs + 8u * i;
        if (code == 365) {
            LogEvent(code, pair, pair + 4, 4);
            continue;
        }
        // The shared-input form: the new value first, then the old one.
        uint8_t data[8];
        std::memcpy(data, pair + 4, 4);
        std::memcpy(data + 4, pair, 4);
        LogSharedInputEvent(TubeEntry(nullptr, nullptr, code, kFieldNone, 0), data, RegAccess(8));
    }
    return static_cast<int>(sizeof(TubeEventList));
}

// ---- Calibration -------------------------------------------------------------------------------------------

namespace {

// Pressure and temperature differ only in these codes and the started value, which lets
// LogCalibrationEvents serve both.
constexpr CtubeApp::CalEvents kPressureCal{674, {70, 153, 71, 154, 72}, 50, -2.0f, 707, 729};
constexpr CtubeApp::CalEvents kTemperatureCal{680, {350, 351, 352, 353, 354}, 366, 0.0f, 80, 730};

}  // namespace

// Returns 12 on every path, also when nothing is logged, so the result does not tell whether the
// data matched an input.
int CtubeApp::LogInputChanges(const void* data)
{
    if (data == nullptr)
        return 12;
    TubeCalRef ref;
    std::memcpy(&ref, data, sizeof ref);
    if (ref.before == nullptr || ref.after == nullptr || IsRegisterNull(&ref.reg))
        return 12;
    const bool pressure = ref.reg == m_cfg.pressureInput;
    const bool temperature = ref.reg == m_cfg.temperatureInput;
    if (!pressure && !temperature)
        return 12;
    // If both inputs name the same register, the pressure codes are used.
    const CalEvents& ev = pressure ? kPressureCal : kTemperatureCal;
    MpCalRecord before, after;
    std::memcpy(&before, ref.before, sizeof before);
    std::memcpy(&after, ref.after, sizeof after);
    // Zero unless this is a pressure input with option bit 0x02 set, in which case the points are
    // logged as absolute pressures, as in LogFloatChange.
    const float gauge = pressure && (m_cfg.optionBits & 0x02) ? m_cfg.calc.atmosphericPressure : 0.0f;
    LogCalibrationEvents(before, after, ev, &gauge);
    return 12;
}

// Apart from the bit 0x80 comparison, the state of the after record decides what is logged. The
// caller must hold this run's lock, as for any LogEvent call.
void CtubeApp::LogCalibrationEvents(const MpCalRecord& before, const MpCalRecord& after, const CalEvents& ev,
                                    const float* pointOffset)
{
    const uint16_t flags = after.state;
    if ((before.state ^ after.state) & 0x80) {
        const uint32_t a = (before.state & 0x80) ? 1 : 0, b = (after.state & 0x80) ? 1 : 0;
        LogEvent(ev.bit7, &a, &b, 4);
    }
    for (int i = 0; i < 5; ++i) {
        // Bits 0 to 4 select the points: state 0x05 logs points 0 and 2. A selected point is
        // logged even if its value did not change.
        if ((flags & (1u << i)) == 0)
            continue;
        if (pointOffset == nullptr) {
            LogEvent(ev.points[i], &before.refPoints[i], &after.refPoints[i], 4);
        } else {
            const float a = before.refPoints[i] + *pointOffset, b = after.refPoints[i] + *pointOffset;
            LogEvent(ev.points[i], &a, &b, 4);
        }
    }
    // Needs point 0 to be the sole one selected: 0x01 logs this event, 0x05 does not. The same
    // fixed value is given as old and new.
    if ((flags & 0x1F) == 0x01)
        LogEvent(ev.started, &ev.startedValue, &ev.startedValue, 4);
    // Bit 0x20 logs the zero shift only if its bytes differ, whereas bit 0x100 below logs it even
    // when unchanged.
    if ((flags & 0x20) && std::memcmp(&before.zeroShift, &after.zeroShift, 4) != 0)
        LogEvent(ev.offset, &before.zeroShift, &after.zeroShift, 4);
    if (flags & 0x100)
        LogEvent(ev.bit8, &before.zeroShift, &after.zeroShift, 4);
}
