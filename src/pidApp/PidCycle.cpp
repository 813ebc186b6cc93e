// The PID cycle: inputs, set points, loop steps, loop selection, zero
// limit, controller state, override statistics and the output stage.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "commApp/CommLock.h"
#include "osal/osal_debug.h"
#include "pidApp/PidApp.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"

namespace {

// A register of all zeros means none is configured.
bool IsSet(const Register& r)
{
    return r.app != 0 || r.array != 0 || r.index != 0;
}

// Not a number (a float register that is not set) is no reading: the last
// good one stays.
bool ReadGood(const Register& r, float* out)
{
    float v = 0.0f;
    if (!IsSet(r) || GetRegFloat(&v, &r) != 4 || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Indexed by PidState, so the order must match the enum. SetControllerMode uses the first two
// entries as mode names.
const char* const kStateTexts[] = {"Manual", "Automatic", "Shutdown", "Hold", "Remote Open", "Remote Close", "Reset"};

}  // namespace

// Controller type 0 runs the primary loop, 1 the override loop and 2 both. A loop that does not
// run is still stepped, but on hold.
bool CpidApp::LoopRuns(int loop) const
{
    if (loop == 0)
        return m_cfg.controllerType == 0 || m_cfg.controllerType == 2;
    return m_cfg.controllerType == 1 || m_cfg.controllerType == 2;
}

void CpidApp::PidStart()
{
    AppLockHold lock(this);
    // Copied while the lock is held, because the configuration may change once it is released for
    // the lookup.
    const uint8_t module = m_cfg.doModule;
    {
        AppLockReleased released(this);
        m_ioSlot = FindIoAppForModule(module);
    }
    for (int l = 0; l < 2; ++l) {
        const Register r = l == 0 ? m_cfg.primaryPv : m_cfg.overridePv;
        float pv = 0.0f;
        {
            AppLockReleased released(this);
            pv = GetRegFloat(&r);
        }
        // Without a finite reading the loop starts from the last process value kept in the warm
        // record.
        if (!std::isfinite(pv))
            pv = l == 0 ? m_warm.primaryPv : m_warm.overridePv;
        // The hold step marks the block initialised with output 0 and its set point on the process
        // value.
        PidBlockStep(m_blk[l], true, pv, 0.0f);
    }
}

// The hold result of a loop by its hold type (lock held; released around
// the reads of other apps).
bool CpidApp::LoopHold(int loop)
{
    // A reference, since types 3 and 4 switch themselves off below when the process value register
    // does not suit them.
    uint8_t& type = loop == 0 ? m_cfg.holdTypePrimary : m_cfg.holdTypeOverride;
    const Register holdReg = loop == 0 ? m_cfg.holdPrimary : m_cfg.holdOverride;
    uint8_t& stored = loop == 0 ? m_warm.holdValuePrimary : m_warm.holdValueOverride;
    const Register pv = loop == 0 ? m_cfg.primaryPv : m_cfg.overridePv;
    switch (type) {
    case 1:
    case 2: {
        // Type 1 holds on zero and type 2 on nonzero. With no hold register configured, the value
        // in the warm record decides.
        uint8_t v = stored;
        if (IsSet(holdReg)) {
            AppLockReleased released(this);
            v = GetRegU8(&holdReg);
        }
        return type == 1 ? v == 0 : v != 0;
    }
    case 3: {
        int t = 0;
        {
            AppLockReleased released(this);
            t = AppRegisterGetType(pv.app, pv.array, pv.index);
        }
        // A register that is not of one of these types cannot use this hold type, so it is reset
        // to 0 and the change is marked for saving.
        if (t != RegTypeFLOAT && t != RegTypeAISTRUCT && t != RegTypeDOUBLE && t != 23) {
            type = 0;
            m_cfgDirty = true;
            return false;
        }
        Register cal{};
        {
            AppLockReleased released(this);
            cal = GetRegRegister(0, 13, 0);
        }
        // Holds while register 0/13/0 names this loop's own process value register; all bytes of
        // the two must match.
        return std::memcmp(&cal, &pv, sizeof cal) == 0;
    }
    case 4: {
        // Stays 255 when no app can be pinned in that slot, so the type check below decides that
        // case too.
        uint8_t appType = 255;
        {
            AppLockReleased released(this);
            PinnedApp app(pv.app);
            if (app)
                appType = app->GetType();
        }
        if (!IsMeasurementAppType(appType)) {
            type = 0;
            m_cfgDirty = true;
            return false;
        }
        AppLockReleased released(this);
        return GetRegU8(pv.app, 0, 3) != 0;
    }
    default:
        return false;
    }
}

void CpidApp::ReadInputs()
{
    // Both loops are evaluated before any hold state is changed. A held loop is not read, so its
    // last process value stays in the warm record.
    bool hold[2] = {};
    for (int l = 0; l < 2; ++l) {
        hold[l] = LoopHold(l);
        if (hold[l])
            continue;
        const Register r = l == 0 ? m_cfg.primaryPv : m_cfg.overridePv;
        float v = 0.0f;
        bool good = false;
        {
            AppLockReleased released(this);
            good = ReadGood(r, &v);
        }
        float& last = l == 0 ? m_warm.primaryPv : m_warm.overridePv;
        if (good) {
            // Compared by bits, so the warm record is marked for writing only when the stored
            // value really changes.
            if (std::memcmp(&last, &v, 4) != 0)
                m_warmDirty = true;
            last = v;
        }
    }
    for (int l = 0; l < 2; ++l) {
        uint8_t& active = l == 0 ? m_warm.primaryHold : m_warm.overrideHold;
        const uint8_t now = hold[l] ? 1 : 0;
        // Acts only when a loop's hold changes; the shared hold flag is not rewritten while the
        // hold stays the same. Type 0 ignores the override loop here and type 1 the primary.
        if (now == active)
            continue;
        active = now;
        m_warmDirty = true;
        const bool follows = l == 0 ? m_cfg.controllerType != 1 : m_cfg.controllerType != 0;
        if (follows)
            m_warm.holdFlag = now;
    }
    // A chained register replaces the applied value before the loops step, so they track the
    // output found there and not the one last computed here. A bad reading keeps the previous
    // value.
    if (IsSet(m_cfg.chain)) {
        const Register c = m_cfg.chain;
        float v = 0.0f;
        bool good = false;
        {
            AppLockReleased released(this);
            good = ReadGood(c, &v);
        }
        if (good)
            m_applied = v;
    }
    // Enabled with slot 0 reads nothing and leaves the stored input as it is; disabling the
    // shutdown clears it.
    if (m_cfg.shutdownEnable != 0 && m_cfg.shutdownSlot != 0) {
        const uint8_t slot = m_cfg.shutdownSlot;
        uint8_t v = 0;
        {
            AppLockReleased released(this);
            v = GetRegU8(slot, 3, 0);
        }
        if (v != m_warm.shutdownInput) {
            m_warm.shutdownInput = v;
            m_warmDirty = true;
        }
    } else if (m_cfg.shutdownEnable == 0 && m_warm.shutdownInput != 0) {
        m_warm.shutdownInput = 0;
        m_warmDirty = true;
    }
}

void CpidApp::SelectLoop(uint32_t now)
{
    uint8_t pick = m_inControl;
    if (m_cfg.controllerType == 0) {
        pick = 0;
    } else if (m_cfg.controllerType == 1) {
        pick = 1;
    } else {
        // With both loops configured, manual mode keeps the loop that is in control.
        if (m_cfg.controllerMode == 0)
            return;
        // At least 1, so a configured time of 0 does not pass a zero interval.
        const uint32_t minTime = std::max<uint32_t>(m_cfg.minControllerTime, 1);
        if (!IntervalBoundaryPassed(now, m_lastSwitch, minTime))
            return;
        const PidBlock& o = m_blk[1];
        const float value = m_warm.overridePv;
        // A threshold of 0 makes the override loop eligible at all times. Otherwise it must be
        // near its set point: with set point 100 and threshold 10, override type 0 and direct
        // action need a value above 90, while type 0 and reverse action need one below 110.
        bool eligible = true;
        if (m_cfg.overrideThreshold != 0.0f) {
            const bool direct = PidBlockSign(o) > 0;
            if ((m_cfg.overrideType == 0 && direct) || (m_cfg.overrideType == 1 && !direct))
                eligible = value > m_cfg.overrideSetPoint - m_cfg.overrideThreshold;
            else
                eligible = value < m_cfg.overrideSetPoint + m_cfg.overrideThreshold;
        }
        pick = 0;
        if (eligible) {
            // Type 0 takes the lower output and other types the higher. The negated comparisons
            // give a tie to the override loop.
            if (m_cfg.overrideType == 0 && !(o.output > m_blk[0].output))
                pick = 1;
            if (m_cfg.overrideType != 0 && !(o.output < m_blk[0].output))
                pick = 1;
        }
    }
    if (pick != m_inControl) {
        // The time is stored only on a real change, so the minimum time counts from the last
        // switch.
        m_inControl = pick;
        m_lastSwitch = now;
    }
}

void CpidApp::SetControllerMode(uint8_t mode)
{
    // Called again on each pass through a state, so an unchanged mode must not log an event or
    // mark the configuration.
    if (m_cfg.controllerMode == mode)
        return;
    AddTextEvent(kPidEvControllerMode, kStateTexts[m_cfg.controllerMode ? 1 : 0], kStateTexts[mode ? 1 : 0]);
    m_cfg.controllerMode = mode;
    m_cfgDirty = true;
    m_warmDirty = true;
}

void CpidApp::SetControllerState(uint8_t state)
{
    // Only the event depends on a change. The rest runs on each call, because PidCycle overwrites
    // the applied value with the loop output before the state is settled, and a forced value has
    // to be put back.
    if (state != m_state) {
        char o[65], n[65];
        std::snprintf(o, sizeof o, "%s", m_state < 7 ? kStateTexts[m_state] : "?");
        std::snprintf(n, sizeof n, "%s", state < 7 ? kStateTexts[state] : "?");
        AddTextEvent(kPidEvControllerState, o, n);
    }
    m_state = state;
    const float low = m_cfg.outputLow, high = m_cfg.outputHigh;
    switch (state) {
    case kPidManual:
        SetControllerMode(0);
        m_warm.lastMode = 0;
        m_warm.lastSettled = kPidManual;
        break;
    case kPidAutomatic:
        SetControllerMode(1);
        m_warm.lastMode = 1;
        m_warm.lastSettled = kPidAutomatic;
        break;
    case kPidShutdown:
        // Shutdown does not touch lastSettled or lastMode, nor does Hold, so ReturnBy can still
        // find the state that was interrupted.
        m_applied = m_cfg.shutdownForce;
        SetControllerMode(0);
        break;
    case kPidHold:
        SetControllerMode(0);
        break;
    case kPidRemoteOpen:
        // Open is the high limit for a direct loop and the low limit for a reverse one; close is
        // the opposite.
        m_applied = m_direct ? high : low;
        SetControllerMode(0);
        m_warm.lastSettled = kPidRemoteOpen;
        break;
    case kPidRemoteClose:
        m_applied = m_direct ? low : high;
        SetControllerMode(0);
        m_warm.lastSettled = kPidRemoteClose;
        break;
    case kPidReset:
        SetControllerMode(1);
        m_warm.lastSettled = kPidReset;
        break;
    default:
        break;
    }
    m_warmDirty = true;
}

// Mode 0 returns to Manual and 1 to Automatic. Others return to the last settled state, and mode 3
// first restores the saved outputs.
void CpidApp::ReturnBy(uint8_t mode)
{
    switch (mode) {
    case 0:
        SetControllerState(kPidManual);
        break;
    case 1:
        SetControllerState(kPidAutomatic);
        break;
    default: {
        if (mode == 3) {
            // WriteOutput saves these only in Manual and Automatic, so they still hold the outputs
            // from before the interruption.
            m_blk[0].output = m_warm.primaryOutput;
            m_blk[1].output = m_warm.overrideOutput;
            m_applied = m_blk[m_inControl & 1].output;
        }
        const uint8_t lastMode = m_warm.lastMode != 0 ? 1 : 0;
        const uint8_t settled = m_warm.lastSettled;
        // A settled Reset (or a value no state has) returns by the mode.
        if (settled == kPidRemoteOpen || settled == kPidRemoteClose) {
            SetControllerState(settled);
            m_warm.lastMode = lastMode;
        } else if (settled == kPidManual || settled == kPidAutomatic) {
            SetControllerState(settled);
        } else {
            // lastMode is 0 or 1, the values of kPidManual and kPidAutomatic. A settled Reset with
            // lastMode 1 therefore returns to Automatic.
            SetControllerState(lastMode);
        }
        break;
    }
    }
}

void CpidApp::LeaveState()
{
    switch (m_state) {
    case kPidShutdown:
        ReturnBy(m_cfg.shutdownMode);
        break;
    case kPidHold:
        ReturnBy(m_cfg.holdMode);
        break;
    case kPidReset:
        // An open or close command kept in the warm record is armed again, so the next
        // SettleControllerState call carries it out.
        if (m_warm.remoteCommand == 22 || m_warm.remoteCommand == 23)
            m_remotePending = true;
        ReturnBy(m_cfg.resetMode);
        break;
    case kPidRemoteOpen:
    case kPidRemoteClose:
        SetControllerState(kPidManual);
        break;
    default:
        break;
    }
}

// The order sets the priority: shutdown, then a pending remote command, then hold. Only when none
// applies is a state above Automatic left.
void CpidApp::SettleControllerState()
{
    if (m_cfg.shutdownEnable != 0 && m_warm.shutdownInput != 0) {
        SetControllerState(kPidShutdown);
        return;
    }
    if (m_remotePending) {
        switch (m_warm.remoteCommand) {
        // Open and close leave the request pending, so the state is entered again each cycle until
        // the command changes. Command 0 ends it in Manual and other values end it in Automatic.
        case 22: SetControllerState(kPidRemoteOpen); return;
        case 23: SetControllerState(kPidRemoteClose); return;
        case 0:
            m_remotePending = false;
            SetControllerState(kPidManual);
            return;
        default:
            m_remotePending = false;
            SetControllerState(kPidAutomatic);
            return;
        }
    }
    if (m_warm.holdFlag != 0) {
        SetControllerState(kPidHold);
        return;
    }
    if (m_state > kPidAutomatic)
        LeaveState();
}

void CpidApp::OverrideStatistics(uint32_t now)
{
    if (m_inControl == 1) {
        if (m_overrideTiming == 0) {
            m_overrideTiming = 1;
            m_overrideStart = now;
        } else if (m_overrideTiming == 1) {
            const uint32_t held = now - m_overrideStart;
            // The takeover counts only once it has lasted the threshold, and the time already held
            // is added in one go. With a threshold of 60, a takeover seen at 60 s adds 60 seconds
            // and one takeover.
            if (held >= m_cfg.eventOverrideThreshold) {
                m_warm.overrideSecondsToday += held;
                ++m_warm.takeOversToday;
                AddU32Event(kPidEvOverride, 0, held);
                m_overrideTiming = 2;
                m_warmDirty = true;
            }
        } else {
            ++m_warm.overrideSecondsToday;
            m_warmDirty = true;
        }
    } else if (m_overrideTiming != 0) {
        // The closing event is logged only if the opening one was; a takeover shorter than the
        // threshold leaves no events.
        if (m_overrideTiming == 2)
            AddU32Event(kPidEvOverride, 1, 0);
        m_overrideTiming = 0;
    }
    m_warm.dailyState = CheckDailyHour(m_cfg.contractHour, m_warm.dailyState);
    if (m_warm.dailyState == 1) {
        m_warm.overrideSecondsYesterday = m_warm.overrideSecondsToday;
        m_warm.takeOversYesterday = m_warm.takeOversToday;
        m_warm.overrideSecondsToday = 0;
        m_warm.takeOversToday = 0;
        // A takeover that spans the day change is timed afresh, so it must reach the threshold
        // again before it counts for the new day.
        if (m_overrideTiming != 0) {
            m_overrideTiming = 1;
            m_overrideStart = now;
        }
        m_warmDirty = true;
    }
}

void CpidApp::WriteOutput()
{
    // The two limits may be configured in either order.
    const float low = std::min(m_cfg.outputLow, m_cfg.outputHigh);
    const float high = std::max(m_cfg.outputLow, m_cfg.outputHigh);
    if (std::isfinite(m_applied))
        m_applied = std::min(std::max(m_applied, low), high);
    // Outputs forced by other states are kept out of the saved values, which ReturnBy mode 3
    // restores.
    if (m_state == kPidManual || m_state == kPidAutomatic) {
        if (std::memcmp(&m_warm.primaryOutput, &m_blk[0].output, 4) != 0 ||
            std::memcmp(&m_warm.overrideOutput, &m_blk[1].output, 4) != 0)
            m_warmDirty = true;
        m_warm.primaryOutput = m_blk[0].output;
        m_warm.overrideOutput = m_blk[1].output;
    }
    // Nothing that is not a number reaches the output or the valve.
    if (!std::isfinite(m_applied))
        return;
    if (IsSet(m_cfg.analogOutput)) {
        const Register ao = m_cfg.analogOutput;
        const float v = m_applied;
        AppLockReleased released(this);
        SetRegFloat(&ao, v);
    }
    if (m_cfg.outputType == 1) {
        // The pulse is the applied value times the gain, cut toward zero: 2.5 x 150.5 = 376.25
        // gives 376. The limit is applied in double, before the cast, since converting an
        // out-of-range value to an integer is undefined. The sign is kept.
        const double ms = static_cast<double>(m_applied) * static_cast<double>(m_cfg.doGain);
        const double bounded = std::clamp(std::trunc(ms), -static_cast<double>(kDoRequestMax),
                                          static_cast<double>(kDoRequestMax));
        m_pulse = std::isfinite(bounded) ? static_cast<int32_t>(bounded) : 0;
        WakeDigitalOutput();
    }
}

// The order matters: inputs feed the steps, the steps feed the loop selection, and the controller
// state comes after both so it can overrule the applied value before it is written.
void CpidApp::PidCycle(uint32_t now)
{
    AppLockHold lock(this);
    if (!lock)
        return;
    ++m_cycles;
    ReadInputs();
    if (m_firstCycle) {
        m_firstCycle = false;
        // The first cycle acts as leaving Reset, so resetMode picks the starting state. An active
        // shutdown skips this and is handled by SettleControllerState below. Setting m_state
        // directly logs no event for entering Reset.
        if (!(m_cfg.shutdownEnable != 0 && m_warm.shutdownInput != 0)) {
            m_state = kPidReset;
            LeaveState();
        }
    }
    // Timed pulses move the valve by an amount, so the blocks must give the change per step; an
    // analog output needs the full position.
    const uint32_t form = m_cfg.outputType == 1 ? kPidFormIncremental : 0;
    m_blk[0].form = form;
    m_blk[1].form = form;
    const float pv[2] = {m_warm.primaryPv, m_warm.overridePv};
    if (m_cfg.controllerMode != 0) {
        float* sp[2] = {&m_cfg.primarySetPoint, &m_cfg.overrideSetPoint};
        const float lows[2] = {m_cfg.primaryLow, m_cfg.overrideLow};
        const float highs[2] = {m_cfg.primaryHigh, m_cfg.overrideHigh};
        const float ramps[2] = {m_cfg.primaryRamp, m_cfg.overrideRamp};
        for (int l = 0; l < 2; ++l) {
            if (!LoopRuns(l))
                continue;
            // The limited set point is written back to the configuration, while the block's own
            // set point only moves toward it. A ramp of 60 at an interval of 1 s allows 1 unit per
            // cycle.
            const float clamped = PidSetPointClamp(*sp[l], lows[l], highs[l]);
            if (std::memcmp(&clamped, sp[l], 4) != 0) {
                *sp[l] = clamped;
                m_cfgDirty = true;
            }
            m_blk[l].setPoint = PidSetPointRamp(m_blk[l].setPoint, clamped, ramps[l], m_blk[l].interval);
        }
        // Both blocks track the same applied value, so the loop not in control stays close enough
        // to take over smoothly.
        for (int l = 0; l < 2; ++l)
            PidBlockStep(m_blk[l], !LoopRuns(l), pv[l], m_applied);
    } else {
        if (m_cfg.manualTracking != 0) {
            // The configured set points follow the process values in manual, so a return to
            // automatic starts with no error to correct.
            m_cfg.primarySetPoint = pv[0];
            m_cfg.overrideSetPoint = pv[1];
        }
        // Holding both blocks copies the applied value into their outputs, so the output stays
        // where it was through manual mode.
        for (int l = 0; l < 2; ++l)
            PidBlockStep(m_blk[l], true, pv[l], m_applied);
    }
    // Keeps each output within twice the high limit either way, so an outputHigh of 100 allows
    // -200 to 200. This precedes SelectLoop, which compares the outputs.
    const float bound = std::fabs(m_cfg.outputHigh) * 2.0f;
    for (PidBlock& b : m_blk)
        if (std::isfinite(b.output))
            b.output = std::min(std::max(b.output, -bound), bound);
    SelectLoop(now);
    const PidBlock& c = m_blk[m_inControl & 1];
    m_applied = c.output;
    m_direct = PidBlockSign(c) > 0;
    // Applies only to the primary loop with a working set point of 0. With limit 5 and outputs
    // from 0 to 100, a direct loop at 3 goes to 0 and a reverse loop at 97 goes to 100.
    if (m_inControl == 0 && m_blk[0].setPoint == 0.0f && m_cfg.zeroLimit != 0.0f) {
        if (m_direct && m_applied < m_cfg.zeroLimit)
            m_applied = m_cfg.outputLow;
        else if (!m_direct && m_applied > m_cfg.outputHigh - m_cfg.zeroLimit)
            m_applied = m_cfg.outputHigh;
    }
    SettleControllerState();
    OverrideStatistics(now);
    WriteOutput();
    // Runs last, after each step above has had its chance to mark configuration, warm data or
    // events as changed.
    ScheduleIfDirty();
}
