// CtubeApp: the typed read and write handlers of the register maps with
// their validation and event rules.
//
// A write handler answers the bytes it took, 0 when it refuses the value;
// a value the rule says to ignore answers the size and changes nothing.
// "Logged" is LogRegisterChange with the old and new value when the value
// changed and the entry has an event code.
#include <cmath>
#include <cstring>

#include "qxCommon/TimeUtils.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;

namespace {

// Tested in the option byte written under codes 1043 and 1052. SetAnalysisStateRegister sets and
// clears it to follow the analysis state, and SetAnalysisItemModeRegister stores its flags only
// while it is set.
constexpr uint8_t kAnalysisLive = 0x20;  // analysis option bit 5

// Compares bit patterns, not numbers: a NaN written over the same NaN counts as unchanged, while
// -0.0 over 0.0 counts as a change. Compared with ==, a stored NaN would look changed on each
// rewrite.
bool SameBytes(const void* a, const void* b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

// Works on a copy because the entry is const. Only arg is replaced, so block, offset and event
// code still lead to the same field and event.
TubeRegEntry WithMask(const TubeRegEntry& e, uint8_t mask)
{
    TubeRegEntry m = e;
    m.arg = mask;
    return m;
}

}  // namespace

// ---- Read handlers ----------------------------------------------------------------------------------------

int CtubeApp::GetU8Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint8_t>(this, e, out, a); }
int CtubeApp::GetU16Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint16_t>(this, e, out, a); }
int CtubeApp::GetU32Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint32_t>(this, e, out, a); }
int CtubeApp::GetU64Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint64_t>(this, e, out, a); }
int CtubeApp::GetFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<float>(this, e, out, a); }
int CtubeApp::GetDoubleRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<double>(this, e, out, a); }
// Reads exactly like GetFloatRegister, and no volume or energy scale is applied here.
int CtubeApp::GetRateRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<float>(this, e, out, a); }
int CtubeApp::GetTimingRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint32_t>(this, e, out, a); }

// Narrows the stored f64 for a host that reads f32. A large total loses its low digits on the way
// out: 16777217.0 reads as 16777216. The field itself keeps full precision.
int CtubeApp::GetDoubleAsFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<float>(FieldValue<double>(this, e)));
}

// Converts without loss, since an f32 holds each u16 value exactly.
int CtubeApp::GetU16AsFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<float>(FieldValue<uint16_t>(this, e)));
}

// Answers 1 when at least one bit of e.arg is set in the field, never the masked value itself: a
// field of 0x60 with arg 0x20 gives 1, not 0x20.
int CtubeApp::GetMaskedBitRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<uint8_t>((FieldValue<uint8_t>(this, e) & e.arg) ? 1 : 0));
}

// This and the next three fix the mask in code, so the arg in the entry has no effect on them.
int CtubeApp::GetBit0Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return GetMaskedBitRegister(WithMask(e, 0x01), out, a); }
int CtubeApp::GetBit1Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return GetMaskedBitRegister(WithMask(e, 0x02), out, a); }
int CtubeApp::GetBit5Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return GetMaskedBitRegister(WithMask(e, 0x20), out, a); }
int CtubeApp::GetBit6Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return GetMaskedBitRegister(WithMask(e, 0x40), out, a); }

int CtubeApp::GetEnableRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, m_enable); }
int CtubeApp::GetZeroU8Register(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, uint8_t{0}); }

int CtubeApp::GetInhibitStateRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, GetInhibitInputState());
}

int CtubeApp::GetLogPeriodValueRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, GetLogPeriodValue()); }
int CtubeApp::GetDayValueRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, GetDayValue()); }

int CtubeApp::GetPrevCalcPeriodValueRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, GetPrevCalcPeriodValue());
}

int CtubeApp::GetModeCodeRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, GetModeCode()); }

// The entry names no field here: arg and code are the two arguments of GetOptionFlag, so changing
// the code of such an entry changes which flag is read.
int CtubeApp::GetOptionFlagRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<uint8_t>(GetOptionFlag(e.arg, e.code) ? 1 : 0));
}

// Scaling happens on reading only. The accumulator stays unscaled, so a change of scale shows at
// once in totals already collected.
int CtubeApp::GetScaledVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, ScaleVolume(FieldValue<double>(this, e)));
}

int CtubeApp::GetScaledUncorrectedVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, ScaleUncorrectedVolume(FieldValue<double>(this, e)));
}

int CtubeApp::GetScaledEnergyRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, ScaleEnergy(FieldValue<double>(this, e)));
}

// Derived from the method in force, not from the edition2013 option. Methods 9 and 18 are the ones
// Set2013OptionRegister exchanges for 2 and 16 when that option goes off.
int CtubeApp::GetMethod2013Register(const TubeRegEntry&, void* out, const RegAccess& a)
{
    const uint8_t m = m_cfg.calc.calcMethod;
    return RegPutValue(out, a, static_cast<uint8_t>(m == 9 || m == 18 ? 1 : 0));
}

// Redirects to point type 7 by class: type 21, for example, reads 7.23. A type without an entry in
// the switch answers 0 bytes and leaves out untouched, so a new class needs its index added here.
int CtubeApp::GetPrimaryRateRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    // The class's own rate register of its flow equation.
    uint16_t index = 0;
    switch (m_type) {
    case 4: case 20: case 23: case 53: case 69: case 72: index = 4; break;
    case 5: case 21: case 55: index = 23; break;
    case 6: case 70: index = 17; break;
    default: return 0;
    }
    return RegisterGet(7, index, out, a);
}

// Counts over all meter runs, not just this one, so each run gives the same answer. A run counts
// once whatever non-zero value its hold has.
int CtubeApp::GetHoldCountRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    uint8_t held = 0;
    ForEachMeterRun([&held](CtubeApp& run) {
        if (run.m_state.hold != 0)
            ++held;
    });
    return RegPutValue(out, a, held);
}

// ORs the current results with the open minute and calc period, so a condition shows before its
// period closes. Of the previous calc period only bits 0-2 carry over: a previous status of 0x0D
// contributes 0x05.
int CtubeApp::GetStatusWordRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    const uint32_t v = m_state.results.statusWord | m_state.minute.c.status | m_state.calcPeriod.c.status |
                       (m_state.prevCalcPeriod.c.status & 7u);
    return RegPutValue(out, a, v);
}

// The alarm log may not exist. This and the next two handlers then answer 0 and do not fail, so a
// host sees an empty log of capacity 0.
int CtubeApp::GetAlarmLogSequenceRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<uint16_t>(m_alarmLog ? m_alarmLog->NewestSequence() : 0));
}

int CtubeApp::GetAlarmLogCapacityRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<uint16_t>(m_alarmLog ? m_alarmLog->Capacity() : 0));
}

int CtubeApp::GetAlarmLogCountRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<uint16_t>(m_alarmLog ? m_alarmLog->RecordCount() : 0));
}

// ---- Bytes ------------------------------------------------------------------------------------------------

int CtubeApp::SetU8Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // An entry can name a block without storage. It is refused here, before FieldValue and
    // StoreField use the address and before a rule below can raise a request.
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    uint8_t v = ValueAt<uint8_t>(in);
    const uint8_t old = FieldValue<uint8_t>(this, e);
    // Taken from the value as written, before the rules below force or pair bits in v. Whether the
    // stored byte really changed is worked out again after the switch.
    const uint8_t changed = static_cast<uint8_t>(old ^ v);
    // Rules before the value is taken.
    switch (e.code) {
    case 5:  // contract hour
        if (v > 23)
            return 0;
        break;
    case 108:  // Z method
        if (v == old) {
            // Rewriting 0 or 1 starts the period logs anew.
            if (old > 1)
                return 0;
            // Returns before the common part: the stored value is already right, so there is
            // nothing to store and no event to log.
            ClearPeriodLogs();
            return 1;
        }
        break;
    case 250:  // option byte: a value register 1.0 allows
        // The range test has to come first, since shifting a 32-bit value by 32 or more is
        // undefined. A value of 5 is accepted when bit 5 (0x20) of allowedOptions is set.
        if (v >= 32 || (m_state.allowedOptions & (1u << v)) == 0)
            return 0;
        break;
    case 723:
    case 724:  // analysis sources
        // The written value itself picks the flag, so a source can be chosen only while its own
        // option flag is on.
        if (!GetOptionFlag(v, 807))
            return 0;
        break;
    case 807:
        if (v > 1)
            return 0;
        break;
    case 808:
        if (v > 2)
            return 0;
        break;
    case 867:
        // Approval mode: one way, only while the meter run is enabled, and
        // only once its statistics, alarm log and alarms exist.
        if (!TakesApprovalMode(old, v))
            return 0;
        // Runs while the field still holds the old mode. The measurement is reset last, once the
        // new mode is stored and logged. The early return keeps the common part from logging and
        // storing a second time.
        OnApprovalModeChanged(v);
        StoreField(this, e, v);
        LogRegisterChange(e.code, &old, &v, 1);
        ResetMeasurement();
        return 1;
    case 930:  // contract day: the month test never matches a day 0
        if (v < 1 || v > 31)
            return 0;
        break;
    case 1041:
    // Bit 6 is stored set whatever the host writes: 0x01 becomes 0x41. Writing 0x01 over 0x41 is
    // therefore no change and logs nothing.
    case 1051: v |= 0x40; break;
    case 1042:
        // Bit 7 is forced in the same way. A recalculation is requested even when the byte turns
        // out unchanged.
        v |= 0x80;
        m_state.recalcRequest = 1;
        break;
    // The bit the host changed leads the pair, and bit 0 wins when both changed. Writing 0x01 over
    // 0x00 stores 0x03; writing 0x02 over 0x03 changed bit 0 to 0, so both are cleared and 0x00 is
    // stored.
    case 1043:
    case 1052:
        // Bits 0 and 1 move together.
        if (changed & 0x01)
            v = static_cast<uint8_t>((v & ~0x03) | ((v & 0x01) ? 0x03 : 0));
        else if (changed & 0x02)
            v = static_cast<uint8_t>((v & ~0x03) | ((v & 0x02) ? 0x03 : 0));
        break;
    case 672: m_state.recalcRequest = 1; break;
    default: break;
    }
    // Compares after the rules above, so the event carries the byte that is really stored and not
    // the byte as written.
    if (v != old && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 1);
    StoreField(this, e, v);

    // Rules after the value is stored.
    const bool change = v != old;
    switch (e.code) {
    case 5:
        if (change) {
            // Only raises flags: no period is closed inside the write.
            m_state.closeRequest = 1;
            m_state.contractHourChanged = 1;
        }
        break;
    case 108:
        if (change)
            SetAnalysisSource(0);
        break;
    case 142:
        // Tested on the value, not on a change, so rewriting 1 also brings a differing Z method
        // back to 1. The field is set directly, which skips the rules of code 108: the analysis
        // source is not set to 0.
        if (v == 1 && m_cfg.calc.zMethod != 1) {
            const uint8_t before = m_cfg.calc.zMethod, after = 1;
            m_cfg.calc.zMethod = after;
            LogEvent(108, &before, &after, 1);
        }
        break;
    case 175:
        if (change) {
            m_state.closeRequest = 1;
            m_state.resetRequest = 1;
        }
        break;
    case 250:
        // Option 8 is stored and logged like the others but makes no call here.
        if (change && v != 8)
            OnCalcOptionChanged(v, 1052);
        break;
    case 410:
        // Needs a real change to 0 in approval mode; writing 0 over 0 leaves the running calc
        // period alone.
        if (change && v == 0 && ApprovalMode() != 0)
            ResetCalcPeriod();
        break;
    case 723:
    case 724:
        // Sources 1 and 4 are valid only as a pair with their own Z method. Writing 4 under code
        // 723 also sets the second source to 4 (event 724) and the Z method to 17 (event 108);
        // source 1 takes Z method 12. This is checked even when v equals the old value, and only
        // what differs is stored and logged. Other source values leave both alone.
        if (v == 1 || v == 4) {
            // Both sources and the Z method follow.
            const uint32_t other = e.code == 723 ? kCfgAnalysisSource2 : kCfgAnalysisSource1;
            const uint8_t otherOld = Later<uint8_t>(m_cfg, other);
            if (otherOld != v) {
                SetLater<uint8_t>(m_cfg, other, v);
                LogEvent(e.code == 723 ? 724 : 723, &otherOld, &v, 1);
            }
            const uint8_t z = v == 1 ? 12 : 17;
            if (m_cfg.calc.zMethod != z) {
                const uint8_t before = m_cfg.calc.zMethod;
                m_cfg.calc.zMethod = z;
                LogEvent(108, &before, &z, 1);
            }
        }
        break;
    case 807:
    // Each accepted write clears the period logs, including one that repeats the stored value.
    case 808: ClearPeriodLogs(); break;
    // Looks at bit 2 of the stored byte, changed or not: each write with it clear sets the
    // analysis source to 0. Codes 1042 and 1102 do the same with bit 4.
    case 1051:
        if ((v & 0x04) == 0)
            SetAnalysisSource(0);
        break;
    case 1042:
    case 1102:
        if ((v & 0x10) == 0)
            SetAnalysisSource(0);
        break;
    case 1043:
    case 1052:
        // Only a switch of the live bit matters here: going from 0x20 to 0x23 stores and logs the
        // byte but leaves the analysis mode as it is.
        if (change && ((old ^ v) & kAnalysisLive)) {
            // Live analysis does not start with an averaging period of 0. It gets 360 with its own
            // event of two bytes, while a period already set is kept.
            if ((v & kAnalysisLive) && m_cfg.averagingPeriod == 0) {
                const uint16_t before = 0, after = 360;
                m_cfg.averagingPeriod = after;
                LogEvent(189, &before, &after, 2);
            }
            // In approval mode the analysis state is brought in line with the new live bit before
            // the mode is applied.
            if (ApprovalMode() != 0)
                SyncAnalysisState();
            ApplyAnalysisMode();
        }
        break;
    default: break;
    }
    return 1;
}

// OnCalcSettingChanged comes after the store, so it works from the new setting. It is skipped for
// a refused value, but not for one that repeats the stored byte.
int CtubeApp::SetU8RecalcRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    m_state.recalcRequest = 1;
    const int n = SetU8Register(e, in, a);
    if (n > 0)
        OnCalcSettingChanged();
    return n;
}

// Refuses before SetU8Register runs, so a value above 1 causes no event and none of the side
// effects of the rules there.
int CtubeApp::SetBinaryU8Register(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    if (ValueAt<uint8_t>(in) > 1)
        return 0;
    return SetU8Register(e, in, a);
}

// Writing 0 during a hold by input answers 1, so the host sees the write as taken while the hold
// stays. A non-zero value goes through in both cases.
int CtubeApp::SetHoldRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // A hold the input status entered is left by the input status only.
    if (ValueAt<uint8_t>(in) == 0 && m_state.holdByInput != 0)
        return 1;
    return SetU8Register(e, in, a);
}

// In approval mode these flags cannot be written one by one; SetAnalysisStateRegister then changes
// the live bit together with the state.
int CtubeApp::SetAnalysisFlagRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    if (ApprovalMode() != 0)
        return 0;
    return SetU8Register(e, in, a);
}

int CtubeApp::SetAnalysisStateRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    const uint8_t v = ValueAt<uint8_t>(in);
    if (!TakesAnalysisState(v, ApprovalMode() != 0) || FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    // Repeating the current state returns before the option byte is looked at, so it neither logs
    // nor corrects the live bit.
    if (v == FieldValue<uint8_t>(this, e))
        return 1;
    // Live analysis follows the state, logged as the analysis option byte.
    const uint8_t before = m_cfg.analysisOptions;
    // Any non-zero state turns the live bit on and leaves the other bits alone: options 0x03
    // become 0x23 for state 2 and return to 0x03 for state 0.
    const uint8_t after = v != 0 ? static_cast<uint8_t>(before | kAnalysisLive)
                                 : static_cast<uint8_t>(before & ~kAnalysisLive);
    if (after != before) {
        LogRegisterChange(1043, &before, &after, 1);
        m_cfg.analysisOptions = after;
        // Called with the new option byte in place but before SetAnalysisState, so at this point
        // the state is still the old one.
        OnCalcSettingChanged();
    }
    SetAnalysisState(v);
    return 1;
}

// The bytes have meaning in approval mode only and are refused outside it. While the pending mode
// is 0 a 1 is ignored, so a byte cannot become pending without a mode. Clearing with 0 goes
// through.
int CtubeApp::SetPendingByteRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    if (ApprovalMode() == 0)
        return 0;
    if (ValueAt<uint8_t>(in) == 1 && Later<uint8_t>(m_cfg, kCfgPendingMode) == 0)
        return 1;
    return SetU8Register(e, in, a);
}

int CtubeApp::SetPendingModeRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    const uint8_t v = ValueAt<uint8_t>(in);
    if (!TakesPendingMode(v, ApprovalMode() != 0))
        return 0;
    // The pending mode cannot be cleared while an analysis state is active. The host gets 1 and
    // the pending bytes keep their values.
    if (v == 0 && Later<uint8_t>(m_cfg, kCfgAnalysisState) != 0)
        return 1;
    // kCfgPendingBytes counts from the start of TubeConfig, so the offset of later is taken off to
    // index within it.
    uint8_t* pending = m_cfg.later + (kCfgPendingBytes - offsetof(TubeConfig, later));
    if (v == 0) {
        std::memset(pending, 0, kCfgPendingByteCount);
    } else {
        // Registers 0.122-0.132, 0.134, 0.135, 0.136 and 0.139.
        for (int i = 0; i <= 10; ++i)
            pending[i] = 1;
        // The index is the register number less 122, so 12 is register 0.134. Bytes 11, 15 and 16
        // are not raised and keep what they had, whereas a mode of 0 clears the whole block.
        for (int i : {12, 13, 14, 17})
            pending[i] = 1;
    }
    // Stores and logs only the mode; the pending bytes above change without events of their own.
    return SetU8Register(e, in, a);
}

int CtubeApp::SetCalcMethodRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // Classes 23 and 53 have a fixed method, so even rewriting the current one is refused.
    if (m_type == 23 || m_type == 53)
        return 0;
    const uint8_t method = ValueAt<uint8_t>(in);
    const uint8_t old = m_cfg.calc.calcMethod;
    // Methods the class allows: bits of the masks of the state block.
    uint32_t mask = 0;
    // Methods 0-15 are looked up in methodMask and 16-47 in methodMaskHigh, counted from its bit
    // 0: method 18 needs bit 2 of the high mask.
    if (method < 16)
        std::memcpy(&mask, m_state.methodMask, sizeof mask);
    else if (method < 48)
        std::memcpy(&mask, &m_state.methodMaskHigh, sizeof mask);
    const uint32_t bit = method < 16 ? method : static_cast<uint32_t>(method - 16);
    // The range test stands before the shift and guards it: for method 48 or more, bit would be 32
    // or more and the shift undefined.
    if (method >= 48 || (mask & (1u << bit)) == 0)
        return 0;
    // Without the option these two methods are ignored with answer 1 and not refused, although the
    // class allows them. Set2013OptionRegister therefore has to store the option before it asks
    // for either.
    if (method == 9 || method == 18) {
        if (m_cfg.edition2013 == 0)
            return 1;
        ChangeCalcMethod(old, method);
    } else if (ChangeCalcMethod(old, method) == 0) {
        return 0;
    }
    // Logged only after the change went through, so a method that ChangeCalcMethod turns down
    // leaves no event.
    if (method != old && e.code != 0)
        LogRegisterChange(e.code, &old, &method, 1);
    m_state.recalcRequest = 1;
    return 1;
}

int CtubeApp::Set2013OptionRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    const uint8_t v = ValueAt<uint8_t>(in);
    // Read before the store, because the exchange below depends on the option going from 0 to
    // non-zero or back. A step between two non-zero values exchanges nothing.
    const uint8_t old = FieldValue<uint8_t>(this, e);
    // The option first: the 2013 methods need it.
    const int n = SetU8Register(e, in, a);
    if (n == 0)
        return 0;
    // A made-up entry that lets the method change run through SetCalcMethodRegister with its class
    // and mask checks. Of this entry only the code is used there, so the change is logged as event
    // 111.
    const TubeRegEntry method = TubeEntry(nullptr, nullptr, 111, kFieldConfig, offsetof(TubeConfig, calc) + 1);
    const uint8_t current = m_cfg.calc.calcMethod;
    if (v != 0 && old == 0) {
        // Switching the option on turns method 2 into 9 and 16 into 18; the branch below reverses
        // that when it goes off. Other methods stay as they are.
        if (current == 2 || current == 16) {
            const uint8_t to = current == 2 ? 9 : 18;
            SetCalcMethodRegister(method, &to, RegAccess(1));
        }
    } else if (v == 0 && old != 0) {
        if (current == 9 || current == 18) {
            const uint8_t to = current == 9 ? 2 : 16;
            SetCalcMethodRegister(method, &to, RegAccess(1));
        } else if (current == 1 || current == 2 || current == 16) {
            // The method keeps its number here, but its preparation is run again, as it now
            // applies without the option.
            PrepareMethodChange(current, current);
        }
    }
    m_state.recalcRequest = 1;
    OnCalcSettingChanged();
    return n;
}

int CtubeApp::SetAnalysisSourceRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    // Event 8 carries {source mode, u8 setting, u16 setting}.
    const uint32_t before = AnalysisSourceSettings();
    // Only these two config fields are written two bytes wide, and only when the access asks for
    // at least two. Each other field gets one byte, so its neighbour is not overwritten.
    if (a.size >= 2 && e.block == kFieldConfig &&
        (e.offset == offsetof(TubeConfig, analysisSetting210) || e.offset == offsetof(TubeConfig, analysisOptions)))
        StoreField(this, e, ValueAt<uint16_t>(in));
    else
        StoreField(this, e, ValueAt<uint8_t>(in));
    // The settings are read again and compared as one word, so a write that changes nothing logs
    // nothing. The event shows all of them, not just the field written.
    const uint32_t after = AnalysisSourceSettings();
    if (after != before)
        LogEvent(8, &before, &after, 4);
    ApplyAnalysisSource();
    // The answer goes by the field and not by a.size: 2 for config fields other than
    // analysisSourceMode, 1 for that field and for fields of other blocks.
    return e.block == kFieldConfig && e.offset != offsetof(TubeConfig, analysisSourceMode) ? 2 : 1;
}

// Passes a size of 2 in place of the caller's, so the two-byte branch is taken whatever size the
// access carried.
int CtubeApp::SetAnalysisSourceU16Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    return SetAnalysisSourceRegister(e, in, RegAccess(2));
}

// The flags are applied as written, but the field keeps them only while live analysis is on. With
// it off, writing 3 passes 3 to SetAnalysisItemFlags and stores 0.
int CtubeApp::SetAnalysisItemModeRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    const uint16_t v = ValueAt<uint16_t>(in);
    SetAnalysisItemFlags(v);
    StoreField(this, e, static_cast<uint16_t>((m_cfg.analysisOptions & kAnalysisLive) ? v : 0));
    return 2;
}

// The pressure is updated after the store, so it follows the new mode.
int CtubeApp::SetAtmosphericModeRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    const int n = SetU8Register(e, in, a);
    if (n > 0)
        UpdateAtmosphericPressure();
    return n;
}

// The written value is not looked at: any write puts the counter back to 100. The answer is 1
// although the field is a u16, as for the other command registers.
int CtubeApp::ResetCounterRegister(const TubeRegEntry& e, const void*, const RegAccess&)
{
    const uint16_t old = FieldValue<uint16_t>(this, e), v = 100;
    StoreField(this, e, v);
    if (e.code != 0)
        LogRegisterChange(e.code, &old, &v, 2);
    return 1;
}

int CtubeApp::ResetCommandRegister(const TubeRegEntry&, const void*, const RegAccess&)
{
    // The class's own command register.
    uint16_t index = 0;
    switch (m_type) {
    case 4: case 20: case 106: index = 5; break;
    case 23: case 53: index = 10; break;
    default: return 0;
    }
    const uint8_t one = 1;
    return RegisterSet(6, index, &one, RegAccess(1)) > 0 ? 1 : 0;
}

int CtubeApp::SetSystemByteRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    // Register 0.3 of every meter run, each under its own lock.
    const uint8_t v = ValueAt<uint8_t>(in);
    // Goes through RegisterSet, so each run applies its own rules for the register. The answers of
    // the single runs are not collected.
    ForEachMeterRun([v](CtubeApp& run) { run.RegisterSet(0, 3, &v, RegAccess(1)); });
    return 1;
}

// ---- Bits -------------------------------------------------------------------------------------------------

int CtubeApp::SetBitRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    const bool on = ValueAt<uint8_t>(in) != 0;
    const uint8_t old = FieldValue<uint8_t>(this, e);
    const uint8_t v = on ? static_cast<uint8_t>(old | e.arg) : static_cast<uint8_t>(old & ~e.arg);
    if (v != old && e.code != 0) {
        // The event shows the bit as 0 or 1, not the whole byte: setting mask 0x20 in 0x45 stores
        // 0x65 and logs 0 to 1. Any non-zero written value counts as on.
        const uint8_t before = (old & e.arg) ? 1 : 0;
        const uint8_t after = on ? 1 : 0;
        LogRegisterChange(e.code, &before, &after, 1);
    }
    StoreField(this, e, v);
    return 1;
}

int CtubeApp::SetBit0Register(const TubeRegEntry& e, const void* in, const RegAccess& a) { return SetBitRegister(WithMask(e, 0x01), in, a); }
int CtubeApp::SetBit1Register(const TubeRegEntry& e, const void* in, const RegAccess& a) { return SetBitRegister(WithMask(e, 0x02), in, a); }
int CtubeApp::SetBit5Register(const TubeRegEntry& e, const void* in, const RegAccess& a) { return SetBitRegister(WithMask(e, 0x20), in, a); }
int CtubeApp::SetBit6Register(const TubeRegEntry& e, const void* in, const RegAccess& a) { return SetBitRegister(WithMask(e, 0x40), in, a); }

namespace {

// The value must already be shifted to its place; what falls outside the mask is dropped. The bits
// around the field are kept. No event is logged, whatever code the entry has.
int SetBitField(CtubeApp* app, const TubeRegEntry& e, uint8_t value, uint8_t mask)
{
    if (app->FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    const uint8_t old = FieldValue<uint8_t>(app, e);
    StoreField(app, e, static_cast<uint8_t>((old & ~mask) | (value & mask)));
    return 1;
}

// The counterpart of SetBitField: shift has to match the lowest bit of mask, or the host reads
// back another number than it wrote.
int GetBitField(CtubeApp* app, const TubeRegEntry& e, void* out, const RegAccess& a, uint8_t mask, int shift)
{
    if (app->FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    return RegPutValue(out, a, static_cast<uint8_t>((FieldValue<uint8_t>(app, e) & mask) >> shift));
}

}  // namespace

// The cast to a byte drops what the shift moves past bit 7, so only the low three bits of the
// value count: 9 is stored as 1.
int CtubeApp::SetBits5To7Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    return SetBitField(this, e, static_cast<uint8_t>(ValueAt<uint8_t>(in) << 5), 0xE0);
}
int CtubeApp::GetBits5To7Register(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return GetBitField(this, e, out, a, 0xE0, 5);
}
// Takes the value modulo 8. Writing 5 into a field of 0xFF gives 0xF7, with bits 0-1 and 5-7
// untouched.
int CtubeApp::SetBits2To4Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    return SetBitField(this, e, static_cast<uint8_t>((ValueAt<uint8_t>(in) & 7) << 2), 0x1C);
}
int CtubeApp::GetBits2To4Register(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return GetBitField(this, e, out, a, 0x1C, 2);
}
// The mask alone limits the value to 0-3, so a written 6 is stored as 2.
int CtubeApp::SetBits0To1Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    return SetBitField(this, e, ValueAt<uint8_t>(in), 0x03);
}
int CtubeApp::GetBits0To1Register(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return GetBitField(this, e, out, a, 0x03, 0);
}

// ---- u16 and u32 ---------------------------------------------------------------------------------------

int CtubeApp::SetU16Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    uint16_t v = ValueAt<uint16_t>(in);
    const uint16_t old = FieldValue<uint16_t>(this, e);
    if (e.code == 117) {
        // Calc period 1..3600: a period of 0 would stop all volume and
        // records.
        if (v == 0)
            return 0;
        // Too long a period is cut, not refused: 5000 is stored as 3600 and the host still gets 2.
        // The event shows the cut value, and repeating 5000 logs nothing.
        if (v > 3600)
            v = 3600;
    }
    if (v != old && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 2);
    StoreField(this, e, v);
    return 2;
}

int CtubeApp::SetCalcPeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    return SetU16Register(e, in, a);
}

int CtubeApp::SetU32Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    uint32_t v = ValueAt<uint32_t>(in);
    const uint32_t old = FieldValue<uint32_t>(this, e);
    if (e.code == 118) {
        // Log period: never 0, even in the short-log-period test.
        if (v == 0)
            return 0;
        // Out-of-range periods are moved to the nearest limit. Writing 30 stores 60, or 30 while
        // the short test switch is on; 100000 stores 86400. The comparison for the event uses the
        // limited value.
        if (v > 86400)
            v = 86400;
        if (v < 60 && m_mem.shortTestSwitch == 0)
            v = 60;
    }
    if (v != old && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 4);
    StoreField(this, e, v);
    return 4;
}

int CtubeApp::SetRawU32Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    uint8_t* field = FieldPtr(e.block, e.offset);
    if (field == nullptr)
        return 0;
    // Must run before the copy, because the field still holds the old bytes to compare with and to
    // log. The four bytes are never interpreted, so the same handler suits any 4-byte field.
    if (e.code != 0)
        LogChangeIfDifferent(e.code, field, in, 4);
    std::memcpy(field, in, 4);
    return 4;
}

int CtubeApp::SetSharedLogPeriod(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    const uint32_t v = ValueAt<uint32_t>(in);
    const uint8_t block = e.block;
    const uint16_t offset = e.offset;
    // Kept to tell this run from the others inside the loop, where 0 is treated differently.
    CtubeApp* self = this;
    // Into every meter run, each under its own lock.
    ForEachMeterRun([=](CtubeApp& run) {
        // This run takes the value exactly as written, 0 included, while the other runs get 3600
        // in place of 0. Writing 900 stores 900 in all of them. The limits of code 118 are not
        // applied here.
        const uint32_t stored = &run == self || v != 0 ? v : 3600;
        if (uint8_t* f = run.FieldPtr(block, offset)) {
            std::memcpy(f, &stored, sizeof stored);
            // The value is copied straight into the run's field and not through its register
            // handler, so the changed mark is set here. A run without the block is skipped.
            run.m_configChanged = 1;
        }
    });
    return 4;
}

// ---- Floats ------------------------------------------------------------------------------------------------

int CtubeApp::SetFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    float v = ValueAt<float>(in);
    const float old = FieldValue<float>(this, e);
    switch (e.code) {
    case 60:
        // While lockByte is set the value is ignored: the host gets the full size, but nothing is
        // stored or logged.
        if (m_cfg.calc.lockByte != 0)
            return 4;
        break;
    case 107: {
        // Stored in the unit the volume-unit option names, without event.
        const uint8_t unit = static_cast<uint8_t>((m_cfg.volumeUnitOption >> 2) & 0x03);
        if (unit == 1)
            v *= 0.13368002f;
        else if (unit == 2)
            v *= 5.6145706f;
        StoreField(this, e, v);
        return 4;
    }
    case 61:
    case 62: m_state.recalcRequest = 1; break;
    default: break;
    }
    // The comparison by bytes keeps a NaN that is already stored from being logged again on each
    // rewrite.
    if (!SameBytes(&v, &old, sizeof v) && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 4);
    StoreField(this, e, v);
    return 4;
}

int CtubeApp::SetNonNegativeFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // Written as a negated >= because comparisons with NaN are false; a plain test for below 0
    // would let NaN through. Positive infinity does pass here, unlike in SetPositiveFloatRegister.
    if (!(ValueAt<float>(in) >= 0.0f))
        return 4;  // below 0 or NaN: ignored
    return SetFloatRegister(e, in, a);
}

int CtubeApp::SetPositiveFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // A positive finite value: 0, negatives, NaN and infinities are ignored.
    const float v = ValueAt<float>(in);
    // The first test already stops NaN, so isfinite is there for positive infinity.
    if (!(v > 0.0f) || !std::isfinite(v))
        return 4;
    return SetFloatRegister(e, in, a);
}

int CtubeApp::SetInputScaleRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    const float v = ValueAt<float>(in);
    if (!(v >= 0.0f))
        return 4;
    // Taken before the store, since afterwards the field can no longer show whether the value
    // changed.
    const float old = FieldValue<float>(this, e);
    const int n = SetFloatRegister(e, in, a);
    // Rewriting the same value must not lose the volume already collected towards the next pulse.
    // The loop finds the output by its offset, so the other output keeps its own accumulation, and
    // an entry for another field matches neither.
    if (n > 0 && e.block == kFieldConfig && !SameBytes(&v, &old, sizeof v)) {
        // A new volume per pulse starts its output's accumulation anew.
        for (int i = 0; i < 2; ++i)
            if (e.offset == offsetof(TubeConfig, output) + i * sizeof(TubeOutputConfig) +
                                offsetof(TubeOutputConfig, volumePerPulse))
                m_state.output[i].accumulatedVolume = 0.0f;
    }
    return n;
}

// OnCalcSettingChanged runs after the store and also for a value that SetFloatRegister ignores,
// since that answers 4 as well.
int CtubeApp::SetCalcFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    m_state.recalcRequest = 1;
    const int n = SetFloatRegister(e, in, a);
    if (n > 0)
        OnCalcSettingChanged();
    return n;
}

int CtubeApp::SetCalcConstantRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    if (!TakesCalcConstants())
        return 0;
    const int n = SetCalcFloatRegister(e, in, a);
    // The event code identifies the component. The three sums nest: with nC6 to nC10 at 0.05,
    // 0.03, 0.02, 0.01 and 0.01, c9 is 0.02, c7 is 0.07 and c6 is 0.12. They are rebuilt from all
    // five stored items after the store, so they cannot drift from them, and they log no events.
    if (n > 0 && e.code >= 129 && e.code <= 133) {
        // nC6 .. nC10 changed: the heavy-end sums.
        float item[kGasItemCount];
        std::memcpy(item, m_cfg.analysis.item, sizeof item);
        const float c9 = item[kGasNC9] + item[kGasNC10];
        const float c7 = item[kGasNC7] + item[kGasNC8] + c9;
        const float c6 = item[kGasNC6] + c7;
        SetLater<float>(m_cfg, kCfgC9PlusSum, c9);
        std::memcpy(reinterpret_cast<uint8_t*>(&m_cfg) + offsetof(TubeConfig, c7PlusSum), &c7, 4);
        std::memcpy(reinterpret_cast<uint8_t*>(&m_cfg) + offsetof(TubeConfig, c6PlusSum), &c6, 4);
    }
    return n;
}

// Answers the full size without storing, so a host that writes the whole list is not stopped by
// this register.
int CtubeApp::SetUnlockedFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // The elevation gives the value while the elevation mode is on.
    if (Later<uint8_t>(m_cfg, kCfgElevationMode) == 1)
        return 4;
    return SetFloatRegister(e, in, a);
}

int CtubeApp::SetElevationRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // An elevation the formula cannot take (and NaN) is refused.
    if (!AtmosphericPressureAt(ValueAt<float>(in), nullptr))
        return 0;
    const int n = SetFloatRegister(e, in, a);
    // The pressure is derived after the new elevation is stored. The check above asked only
    // whether the formula accepts the value and passed nullptr for the result.
    if (n > 0)
        UpdateAtmosphericPressure();
    return n;
}

int CtubeApp::SetInputFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // A sampled input: the code is the item (0..35 first group, 36..44
    // second group).
    const uint16_t item = e.code;
    // Here the entry's code is an item number and not an event code, so this handler must not hand
    // over to SetFloatRegister, which would log it as an event and apply the rules of codes such
    // as 60 or 107.
    if (item > 44 || FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    const float v = ValueAt<float>(in);
    // A value that is no number would stay in the running sum.
    if (!std::isfinite(v))
        return 0;
    StoreField(this, e, v);
    // With its running sum and count, as an analyser update stores it; the
    // first live value since the flag was cleared logs event 102.
    AddSampledValue(item, v);
    NoteFirstAnalysisUpdate();
    m_state.lastSampledInputTime = GetFlowMeasurementClock()->LocalSeconds();
    // The same nested sums as in SetCalcConstantRegister, here over the sampled values. The copy
    // is taken after the store, so it includes a value just written into sampled. The sums are set
    // directly and do not pass through AddSampledValue.
    if (item >= kGasNC6 && item <= kGasNC10) {
        float s[36];
        std::memcpy(s, m_state.sampled, sizeof s);
        const float c9 = s[kGasNC9] + s[kGasNC10];
        const float c7 = s[kGasNC7] + s[kGasNC8] + c9;
        const float c6 = s[kGasNC6] + c7;
        std::memcpy(&m_state.sampled2[44], &c9, 4);
        std::memcpy(&m_state.sampled[31], &c7, 4);
        std::memcpy(&m_state.sampled[22], &c6, 4);
    }
    return 4;
}

int CtubeApp::LogFloatEvent(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // The written value as old and new value; nothing stored.
    const float v = ValueAt<float>(in);
    // Called without comparing anything, so each write gives an event, also when the same value
    // comes twice in a row.
    LogEvent(e.code, &v, &v, 4);
    return 4;
}

// ---- Doubles ------------------------------------------------------------------------------------------------

namespace {

// Stores an f64 with the rules of the double handlers.
int StoreDouble(CtubeApp* app, const TubeRegEntry& e, double v, int size)
{
    if (app->FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    // Read before the store; both the comparison and the event need the old value.
    const double old = FieldValue<double>(app, e);
    StoreField(app, e, v);
    // size is what the host wrote, 4 for an f32 and 8 for an f64, not the width of the field.
    // Codes 107 and 0 store without an event.
    if (e.code == 107 || e.code == 0 || SameBytes(&v, &old, sizeof v))
        return size;
    // Logged as f32 values.
    const float before = static_cast<float>(old), after = static_cast<float>(v);
    app->LogRegisterChange(e.code, &before, &after, 4);
    // Reached only when the value changed, so rewriting the same total does not disturb the
    // running one. Writing 1000 with 12.5 in the open period gives a running total of 1012.5.
    // Event 58 repeats the values of event 57, without the open period's volume.
    if (e.code == 57) {
        // The running total restarts from the open period's volume.
        double total = app->State().logPeriod.c.volume + v;
        std::memcpy(reinterpret_cast<uint8_t*>(&app->State()) + offsetof(TubeState, runningTotal), &total, 8);
        app->LogEvent(58, &before, &after, 4);
    }
    return size;
}

}  // namespace

int CtubeApp::SetDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    return StoreDouble(this, e, ValueAt<double>(in), 8);
}

// NaN fails the comparison too and is ignored like a negative value, so it never gets into a
// total.
int CtubeApp::SetNonNegativeDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    const double v = ValueAt<double>(in);
    if (!(v >= 0.0))
        return 8;
    return StoreDouble(this, e, v, 8);
}

int CtubeApp::SetFloatAsDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    return StoreDouble(this, e, static_cast<double>(ValueAt<float>(in)), 4);
}

// Checked as f32 before widening; a negative or NaN answers 4 and stores nothing.
int CtubeApp::SetNonNegativeFloatAsDoubleRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    const float v = ValueAt<float>(in);
    if (!(v >= 0.0f))
        return 4;
    return StoreDouble(this, e, static_cast<double>(v), 4);
}

// ---- Requests and commands ----------------------------------------------------------------------------

int CtubeApp::SetResetRequestRegister(const TubeRegEntry&, const void*, const RegAccess&)
{
    // The written value is not read, so even a 0 makes the request. The same two flags are raised
    // when the byte under code 175 changes.
    m_state.resetRequest = 1;
    m_state.closeRequest = 1;
    return 1;
}

int CtubeApp::SetCloseRequestRegister(const TubeRegEntry&, const void*, const RegAccess&)
{
    // Leaves resetRequest alone: this closes without asking for a reset.
    m_state.request02 = 1;
    m_state.closeRequest = 1;
    return 1;
}

// Acts at once within the write, unlike the two request registers above, which only leave flags.
int CtubeApp::SetTimingResetRegister(const TubeRegEntry&, const void*, const RegAccess&)
{
    ResetTimingCounters();
    return 1;
}

// ---- Capacities and the alarm log ----------------------------------------------------------------------

// The log's file follows the capacity; the change is logged there.
int CtubeApp::SetDailyCapacityRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    // A size ResizeLogFile does not accept is answered with 0. The other two capacities go the
    // same way and differ only in the log they name.
    return ResizeLogFile(TubeLog::Daily, ValueAt<uint16_t>(in)) ? 2 : 0;
}

int CtubeApp::SetLogPeriodCapacityRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    return ResizeLogFile(TubeLog::LogPeriod, ValueAt<uint16_t>(in)) ? 2 : 0;
}

int CtubeApp::SetEventCapacityRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    return ResizeLogFile(TubeLog::Event, ValueAt<uint16_t>(in)) ? 2 : 0;
}

int CtubeApp::SetAlarmLogSize(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    const uint16_t v = ValueAt<uint16_t>(in);
    if (!m_alarmLog)
        return 0;
    // Read before Resize, after which Capacity no longer gives the old value. The event follows
    // only a resize that succeeded.
    const uint16_t old = m_alarmLog->Capacity();
    if (!m_alarmLog->Resize(v))
        return 0;
    if (v != old && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 2);
    return 2;
}

int CtubeApp::SelfTestAlarmLog(const TubeRegEntry&, const void* in, const RegAccess&)
{
    // Writes test records only for this one value, so a stray write is refused and leaves the log
    // as it was. The same answer of 0 is given when there is no alarm log.
    if (ValueAt<uint16_t>(in) != 57005 || !m_alarmLog)
        return 0;
    m_alarmLog->WriteTestRecords();
    return 2;
}
