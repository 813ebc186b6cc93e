// The control cycle of the valve control app.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "valveApp/ValveApp.h"
#include "valveApp/ValveControl.h"

namespace {

// Set in the configured mode word once ApplyModeWord has taken it over. A mode word written with
// this bit clear counts as a new command.
constexpr uint16_t kModeApplied = 0x8000;
constexpr uint16_t kModeFullStroke = 0x08;
constexpr uint16_t kModeOneShot = 0x10;

// An unassigned register reads as NaN, not 0, so the isfinite checks further on can tell a missing
// input from a true zero.
float ReadFloat(const Register& r)
{
    if (IsRegisterNull(&r))
        return std::nanf("");
    return GetRegFloat(&r);
}

bool ModuleAppValid(uint8_t io)
{
    return io != kValveNoModuleApp && io < GetAppCount() && GetAppType(io) == 1;
}

// A date that does not convert gives 0. Nomination relies on this: a next start of 0 is not taken
// over, and an end of 0 leaves no time window.
uint32_t Seconds(const PackedDateTime& d)
{
    uint32_t s = 0;
    return PackedDateToSecondsChecked(&d, &s) ? s : 0;
}

}  // namespace

// Snapshot of the other apps' registers, filled before the lock is taken and used up under it.
// r[7] stays 0, because R7 is read as an integer into r7.
struct CvalveApp::Inputs {
    float supply = 0;
    float r[9] = {};
    uint8_t hold = 0;
    uint16_t r7 = 0;
    uint8_t valveInputs = 0;
    uint32_t timeLeft = 0;
};

// Gathers the valve inputs in one bit set: 32 is the open end (input 1), 64 the closed end (input
// 2), 16 input 3 and 128 input 4. The module registers are ORed as they stand, so they must
// already hold these bits; for directly wired inputs each nonzero value is mapped to its bit. It
// works on the caller's copy of the configuration, since it runs without the lock.
uint8_t CvalveApp::ValveInputs(const ValveConfig& c)
{
    uint8_t bits = 0;
    if (c.outputType == 0) {
        if (!ModuleAppValid(c.ioApp) || c.channel > 7)
            return 0;
        for (uint16_t i = 1; i <= 4; ++i) {
            const Register r{c.ioApp, static_cast<uint8_t>(192 + 2 * c.channel), i};
            bits |= GetRegU8(&r);
        }
        return bits;
    }
    // Inputs 3, 4, 1, 2.
    const uint8_t kBits[4] = {16, 128, 32, 64};
    for (int i = 0; i < 4; ++i) {
        const Register r = c.ioInputs[i];
        if (!IsRegisterNull(&r) && GetRegU8(&r) != 0)
            bits |= kBits[i];
    }
    return bits;
}

// True for the codes 4 to 7 and 12 to 15, the ones that control to a set point. Codes from 16 up
// are off or single actions.
bool CvalveApp::Automatic() const
{
    const uint16_t code = m_data.workingMode & 0x1F;
    return (code & kModeOneShot) == 0 && (code & 0x04) != 0;
}

float CvalveApp::ControlledPressure() const
{
    return (m_data.workingMode & 0x1000) != 0 ? m_data.pressure : m_data.external;
}

// Runs in three phases: copy the configuration and read foreign registers unlocked, decide under
// the lock, then write the outputs unlocked. The decision phase only fills m_pending; nothing
// reaches a valve before the lock is released.
bool CvalveApp::ValveCycle(uint32_t now)
{
    ValveConfig c{};
    uint16_t timeLeftIndex = 0;
    {
        AppLockHold lock(this);
        c = m_cfg;
        timeLeftIndex = m_data.timeLeftIndex;
    }
    // Other apps' registers are read without this app's lock.
    Inputs in;
    in.supply = GetSupplyVoltage(this);
    for (int i = 0; i < 9; ++i)
        if (i != 7)
            in.r[i] = ReadFloat(c.inputs[i]);
    in.hold = IsRegisterNull(&c.inputs[9]) ? 0 : GetRegU8(&c.inputs[9]);
    in.r7 = IsRegisterNull(&c.inputs[7]) ? 0 : GetRegU16(&c.inputs[7]);
    in.valveInputs = ValveInputs(c);
    if (c.positioner == 0 && c.outputType == 0 && ModuleAppValid(c.ioApp) && c.channel < 8 && timeLeftIndex != 0) {
        const Register r{c.ioApp, static_cast<uint8_t>(192 + 2 * c.channel), timeLeftIndex};
        in.timeLeft = GetRegU16(&r);
    }

    bool issued = false;
    Pending out;
    ValveConfig after{};
    {
        AppLockHold lock(this);
        m_pending = Pending{};
        m_data.outputIssued = 0;
        TakeInputs(in, now);
        ApplyModeWord();
        // Hold skips Conditions as well, so the timed cycle and the latches stand still meanwhile.
        // In the nomination modes 7 and 15 the delivered volume is still tracked while control is
        // blocked, but the set point and the valve are left alone.
        if (m_data.hold == 0 && !Conditions(now, in.valveInputs))
            RunMode(now);
        else if ((m_data.workingMode & 0x1F) == 7 || (m_data.workingMode & 0x1F) == 15)
            Nomination(now, false);
        issued = m_data.outputIssued != 0;
        if (issued) {
            // The length survives in lastPulse, from which UpdateStatus works out the progress,
            // and in m_pending for the output.
            m_data.pulse = 0;
            m_blink = false;
        }
        UpdateStatus(in.valveInputs, in.timeLeft);
        if (issued)
            SetAnnunciator(m_data.closing ? 2 : 1);
        else
            Annunciate();
        // The subtraction is unsigned, so a clock set back gives a huge difference and a request
        // at once instead of a long wait.
        if (now - m_lastWriteRequest >= 60) {
            m_lastWriteRequest = now;
            Schedule();
        }
        out = m_pending;
        after = m_cfg;
    }
    // Mode actions write other apps' registers without the lock.
    if (out.any) {
        if (out.positioner) {
            const Register r{after.aoApp, after.aoArray, after.aoIndex};
            if (!IsRegisterNull(&r))
                SetRegFloat(&r, static_cast<float>(out.position));
        } else if (after.outputType != 0) {
            const uint16_t pulse = static_cast<uint16_t>(std::min(out.pulse, kValveFullStroke));
            const bool closing = out.close != (after.reverse != 0);
            const Register on = closing ? after.closeOutput : after.openOutput;
            // The opposite direction is zeroed before the pulse is written, so that this step does
            // not leave both directions commanded.
            const Register off = closing ? after.openOutput : after.closeOutput;
            if (!IsRegisterNull(&off))
                SetRegU16(&off, uint16_t{0});
            if (!IsRegisterNull(&on))
                SetRegU16(&on, pulse);
        } else {
            ValveModulePulse(after.ioApp, after.channel, out.close, after.reverse != 0, out.pulse);
        }
    }
    if (out.clearRunVolume && !IsRegisterNull(&after.inputs[8]))
        SetRegFloat(&after.inputs[8], 0.0f);
    return issued;
}

// Moves the snapshot into the cycle data, adds up the delivered volume, takes a pending host
// nomination and chooses the upstream pressure. It must run before the mode logic, which reads
// d.upstream, d.ratePv and c.delivered.
void CvalveApp::TakeInputs(const Inputs& in, uint32_t now)
{
    ValveData& d = m_data;
    ValveConfig& c = m_cfg;
    d.supply = in.supply;
    d.auxPressure = in.r[3];
    d.pressure = in.r[1];
    d.external = in.r[0];
    d.r5 = in.r[5];
    d.r6 = in.r[6];
    d.flow = in.r[2];
    d.rateInput = in.r[4];
    d.hold = in.hold;
    d.r7 = static_cast<int16_t>(in.r7);
    SecondsToPackedDate(&d.now, now);
    d.convertedRate = ScaleFlowRate(d.rateInput);
    const float reading = in.r[8];
    // Delivered volume grows by the difference of successive readings: 130 after 100 adds 30. An
    // unusable reading leaves prevReading alone, so the next good one also covers the gap.
    if (std::isfinite(reading)) {
        c.reading = reading;
        const float step = reading - c.prevReading;
        if (std::isfinite(step))
            c.delivered += step;
        c.prevReading = reading;
    }
    // Comes after the volume step above, so that volume from before the new nomination is zeroed
    // with the rest. Clearing active makes Nomination check the new time window before it starts.
    if (c.hostNomination.pending != 0) {
        const ValveHostNomination& h = c.hostNomination;
        ValveNomination& r = d.nomination;
        r.active = 0;
        r.start = h.start;
        r.end = h.end;
        r.volume = h.volume;
        r.flags = h.flags;
        r.nextStart = h.nextStart;
        r.nextEnd = h.nextEnd;
        r.nextVolume = h.nextVolume;
        r.nextFlags = h.nextFlags;
        r.cannotMakeIt = 0;
        r.delivered = r.deliveredPercent = 0.0f;
        c.delivered = 0.0f;
        c.hostNomination.pending = 0;
        d.newNomination = 1;
    }
    d.ratePv = d.convertedRate;
    const bool bit12 = (d.workingMode & 0x1000) != 0;
    const bool r0Set = !IsRegisterNull(&c.inputs[0]);
    float p1 = d.pressure, drop = 0.0f;
    // With mode bit 0x1000 and no R0, the upstream pressure is R6 divided by the count in R7: 450
    // over 3 is 150, and a count of 0 gives 0. An assigned R0 is used directly, unless the
    // override (0x80) is on without bit 0x1000; then, as without R0, the pressure is calculated
    // over the line.
    if (bit12 && !r0Set) {
        p1 = d.r7 > 0 ? d.r6 / d.r7 : 0.0f;
    } else if (r0Set && (bit12 || (d.workingMode & 0x80) == 0)) {
        p1 = d.external;
        drop = d.external - d.pressure;
    } else {
        CalcLinePressureDrop(d.pressure, &p1, &drop);
    }
    d.upstream = p1;
    c.lineDrop = drop;
}

void CvalveApp::ApplyModeWord()
{
    ValveData& d = m_data;
    ValveConfig& c = m_cfg;
    if (d.firstCycle != 0) {
        d.firstCycle = 0;
        // Starts with the low five bits off. A single action left in the stored mode is marked as
        // applied, so a restart does not repeat an open or close pulse; for other codes the mark
        // is removed and the block below applies them in this same cycle.
        d.workingMode = c.mode & 0x7FE0;
        if ((c.mode & kModeOneShot) != 0)
            c.mode |= kModeApplied;
        else
            c.mode &= static_cast<uint16_t>(~kModeApplied);
    }
    // A new word 0x0004 gives 0x8004 in both the working and the configured mode. Latches, retries
    // and a running nomination are dropped with the old mode, while the timed counters survive if
    // the timed option is still selected.
    if ((c.mode & kModeApplied) == 0) {
        d.workingMode = c.mode | kModeApplied;
        if ((c.option & 0xF000) != 0x1000) {
            c.openCount = c.closedCount = 0;
            d.timedState = 0;
        }
        if (d.nomination.active != 0)
            StopNomination();
        d.safetyLatch = 0;
        // The ends stay: they are where the valve is, not a latched state.
        d.status &= static_cast<uint16_t>(~0x0FC0);
        d.retryCount = 0;
        c.mode |= kModeApplied;
        Schedule();
    }
    d.workingOption = c.option;
}

void CvalveApp::StopNomination()
{
    m_data.nomination.active = 0;
    m_cfg.nomination = m_data.nomination;
}

// Checks what takes precedence over the mode, in falling priority: timed closing, local operation,
// low supply, the safety latch, shut-in. True means the mode must not run in this cycle. Each
// close is issued once, when its state is entered; later cycles only keep blocking.
bool CvalveApp::Conditions(uint32_t now, uint8_t vin)
{
    ValveData& d = m_data;
    ValveConfig& c = m_cfg;
    const bool automatic = Automatic();
    const bool input3 = (vin & 16) != 0, input4 = (vin & 128) != 0;
    // Timed cycle: open minutes, then fully closed for the closed minutes.
    if ((c.option & 0xF000) == 0x1000 && automatic) {
        // Used only to notice that the minute has changed, so a cycle that comes several minutes
        // late counts as one.
        const uint8_t minute = static_cast<uint8_t>((now / 60) & 0xFF);
        if (d.timedState == 0) {
            c.openCount = c.openMinutes;
            d.timedState = 1;
            m_lastTimedMinute = minute;
        } else if (minute != m_lastTimedMinute) {
            m_lastTimedMinute = minute;
            // With 3 open minutes starting in minute 10, the count falls in minutes 11, 12 and 13,
            // and the valve closes in minute 13. With 0 open minutes the count never runs and this
            // timer does not close the valve.
            if (d.timedState == 1 && c.openCount > 0 && --c.openCount == 0) {
                d.timedState = 2;
                c.closedCount = c.closedMinutes;
                FullClose(kValveFullClose);
                return true;
            }
            if (d.timedState == 2 && (c.closedCount == 0 || --c.closedCount == 0)) {
                d.timedState = 1;
                c.openCount = c.openMinutes;
                d.status &= static_cast<uint16_t>(~kValveFullClose);
            }
        }
        if (d.timedState == 2)
            return true;
    }
    // With closedEndSource 1, input 3 is the closed-end switch and must not be taken for local
    // operation.
    if (input3 && c.closedEndSource != 1) {
        d.status |= kValveLocal;
        // Turns a waiting single action into code 16, so that it does not fire when local
        // operation ends.
        if ((d.workingMode & kModeOneShot) != 0) {
            d.workingMode = static_cast<uint16_t>((d.workingMode & ~0x1F) | 16);
            c.mode = static_cast<uint16_t>((c.mode & ~0x1F) | 16 | kModeApplied);
        }
        return true;
    }
    d.status &= static_cast<uint16_t>(~kValveLocal);
    // A supply voltage that is not a number does not trip this. Bit 0 of the option blocks control
    // without closing the valve.
    if (automatic && std::isfinite(d.supply) && d.supply < c.lowSupply) {
        if ((d.status & kValveLowSupply) == 0) {
            d.status |= kValveShutIn | kValveLowSupply;
            if ((c.option & 1) == 0)
                FullClose(0);
        }
        return true;
    }
    if ((d.status & kValveLowSupply) != 0) {
        d.status &= static_cast<uint16_t>(~kValveLowSupply);
        // Shut-in is shared by several causes, so the return of the supply may lift it only when
        // no override, flow limit or latch still needs it.
        if ((d.status & (kValveOverride | kValveFlowLimit)) == 0 && d.safetyLatch == 0)
            d.status &= static_cast<uint16_t>(~kValveShutIn);
    }
    // With mode bit 0x4000, input 4 releases a flow-limit shut-in in ReleaseShutIn and therefore
    // does not latch here.
    if (input4 && (d.workingMode & 0x4000) == 0 && d.safetyLatch == 0)
        d.safetyLatch = 1;
    if (d.safetyLatch != 0) {
        // Latch 1 means tripped, 2 means the close was requested. Outside the automatic modes it
        // stays at 1 and blocks without closing; a new mode word clears it.
        if (automatic && d.safetyLatch == 1) {
            d.safetyLatch = 2;
            d.status |= kValveShutIn;
            FullClose(0);
        }
        return true;
    }
    if ((d.status & kValveShutIn) != 0) {
        const uint8_t code = d.workingMode & 0x1F;
        if (code == 15)
            Nomination(now, true);
        if (!ReleaseShutIn(now, input4))
            return true;
    }
    return false;
}

// Decides whether a shut-in may end. The flow limit is looked at first, so its rules apply when
// both status bits are set; a shut-in with neither bit is not released here. After a release the
// mode runs in the same cycle.
bool CvalveApp::ReleaseShutIn(uint32_t now, bool input4)
{
    ValveData& d = m_data;
    ValveConfig& c = m_cfg;
    bool release = false;
    if ((d.status & kValveFlowLimit) != 0) {
        if ((d.workingMode & 0x2000) != 0 && d.upstream >= c.pressure.maximum)
            release = true;
        else if ((d.workingMode & 0x4000) != 0 && input4)
            release = true;
        else {
            const uint8_t tick = static_cast<uint8_t>(((d.workingMode & 0x800) != 0 ? now / 3600 : now / 60) & 0xFF);
            if (tick != d.lastRetryTick) {
                d.lastRetryTick = tick;
                // With 3 retries left, the first two ticks count down to 1 and the third releases.
                // A tick is a change of minute, or of hour with mode bit 0x800.
                if (c.retriesLeft <= 1) {
                    c.retriesLeft = 0;
                    release = true;
                } else {
                    --c.retriesLeft;
                }
            }
        }
    } else if ((d.status & kValveOverride) != 0) {
        const float p = ControlledPressure();
        // The restart side is opposite to the trip side: an override that trips above its set
        // point restarts below restartLimit. A limit of 0 means no restart by pressure.
        const bool below = (d.workingMode & 0x40) == 0;
        if (c.restartLimit != 0.0f && std::isfinite(p) && (below ? p < c.restartLimit : p > c.restartLimit))
            release = true;
    }
    if (release) {
        d.status &= static_cast<uint16_t>(~(kValveOverride | kValveFlowLimit | kValveShutIn | kValveFullClose));
        d.retryCount = 0;
    }
    return release;
}

// Runs single actions once and passes automatic codes on. Nomination goes before ControlStep
// because it writes the rate set point that the step then follows.
void CvalveApp::RunMode(uint32_t now)
{
    ValveConfig& c = m_cfg;
    ValveData& d = m_data;
    const uint8_t code = d.workingMode & 0x1F;
    switch (code) {
    case 20:
    case 21:
    case 22:
    case 23: {
        const bool close = code == 21 || code == 23;
        const uint32_t pulse = code >= 22 ? kValveFullStroke : c.fixedPulse;
        // Back to the base bits: off.
        d.workingMode &= static_cast<uint16_t>(~0x0F);
        c.mode &= static_cast<uint16_t>(~0x0F);
        Issue(close, pulse);
        Schedule();
        return;
    }
    default:
        break;
    }
    if (!Automatic())
        return;
    if ((code & 0x07) == 7)
        Nomination(now, true);
    ControlStep(code, now);
}

// Works out one correction: base code 4 follows flow, 6 upstream pressure, 5 and 7 the converted
// rate. The pressure override comes first, then the flow limits, and only then the set point. The
// end bits it tests are those UpdateStatus left in the previous cycle.
void CvalveApp::ControlStep(uint8_t code, uint32_t now)
{
    ValveConfig& c = m_cfg;
    ValveData& d = m_data;
    const uint8_t base = code & 0x07;
    const bool retry = (code & kModeFullStroke) != 0;
    const ValveGroup g = base == 4 ? c.flow : base == 6 ? c.pressure : c.rate;
    const float pv = base == 4 ? d.flow : base == 6 ? d.upstream : d.ratePv;
    uint32_t pulse = ValveControlPulse(pv, g.setPoint, g.deadband, g.maximum, g.minimum, g.gain);
    bool close = pv >= g.setPoint;
    // Closing raises the upstream pressure, so here a value below the set point closes, the
    // reverse of flow and rate. Mode bit 0x1000 with both 0x300 bits clear turns it back.
    if (base == 6) {
        close = pv < g.setPoint;
        if ((d.workingMode & 0x1000) != 0 && (d.workingMode & 0x300) == 0)
            close = pv >= g.setPoint;
    }
    // Pressure override.
    if ((d.workingMode & 0x80) != 0) {
        const float p = ControlledPressure();
        const float o = c.overrideSetPoint;
        const bool below = (d.workingMode & 0x40) != 0;
        if (std::isfinite(p) && (below ? p < o : p > o)) {
            d.status |= kValveOverride;
            // At the closed end no further closing is possible, so codes 12 to 15 shut in. Issue
            // drops the pulse there and only the status bits take effect.
            if ((d.status & kValveClosedEnd) != 0 && retry) {
                FullClose(kValveOverride | kValveShutIn | kValveFullClose);
                return;
            }
            // Inside the pressure deadband this is 0 and the valve rests, unless the set point
            // itself asks for closing; then the longer pulse wins. Opening is not allowed during
            // an override.
            uint32_t p2 = ValveControlPulse(p, o, c.pressure.deadband, c.pressure.maximum, c.pressure.minimum,
                                            c.pressure.gain);
            if (close)
                p2 = std::max(p2, pulse);
            Issue(true, p2);
            return;
        }
        d.status &= static_cast<uint16_t>(~kValveOverride);
    }
    const ValveGroup& f = c.flow;
    const bool limits = f.maximum > f.minimum && std::isfinite(d.flow);
    // Pulse that would bring the flow to a limit, without a deadband. With limits 200 and 1000,
    // gain 4000 and flow 1100, the way back to 1000 is 100 / 800 x 4000 = 500.
    auto toward = [&](float limit) { return ValveControlPulse(d.flow, limit, 0.0f, f.maximum, f.minimum, f.gain); };
    if (limits && d.flow > f.maximum) {
        d.status |= kValveFlowLimit;
        uint32_t p = toward(f.maximum);
        if (close)
            p = std::max(p, pulse);
        Issue(true, p);
        return;
    }
    if (limits && f.minimum != 0.0f && d.flow < f.minimum) {
        d.status |= kValveFlowLimit;
        // Too little flow with the valve fully open cannot be corrected. Codes 12 to 15 count such
        // minutes and shut in once the count exceeds retryLimit, so a limit of 3 acts on the
        // fourth.
        if ((d.status & kValveOpenEnd) != 0) {
            const uint32_t minute = now / 60;
            if (retry && minute != m_lastMinute) {
                m_lastMinute = minute;
                if (++d.retryCount > c.retryLimit) {
                    FullClose(kValveFlowLimit | kValveShutIn | kValveFullClose);
                    c.retriesLeft = c.shutInRetries;
                    d.retryCount = 0;
                    d.lastRetryTick = static_cast<uint8_t>(((d.workingMode & 0x800) != 0 ? now / 3600 : minute) & 0xFF);
                }
            }
            return;
        }
        Issue(false, (d.status & kValveClosedEnd) != 0 ? c.fixedPulse : toward(f.minimum));
        return;
    }
    d.status &= static_cast<uint16_t>(~kValveFlowLimit);
    d.retryCount = 0;
    if (pulse == 0)
        return;
    // Keeps a set point step from overshooting a flow limit: with limits 200 and 1000, gain 4000
    // and flow 900, an opening pulse of 2000 is cut to 500.
    if (limits) {
        if (!close && d.flow < f.maximum)
            pulse = std::min(pulse, toward(f.maximum));
        else if (close && d.flow > f.minimum)
            pulse = std::min(pulse, toward(f.minimum));
    }
    Issue(close, pulse);
}

// Takes over the next nomination when due, starts and tracks the current one and ends it. With
// control false it does the accounting but moves neither set point nor valve.
void CvalveApp::Nomination(uint32_t now, bool control)
{
    ValveConfig& c = m_cfg;
    ValveData& d = m_data;
    ValveNomination& r = d.nomination;
    if (r.active == 0 && r.nextVolume != 0.0f && Seconds(r.nextStart) != 0 && Seconds(r.nextStart) <= now) {
        r.prevStart = r.start;
        r.prevEnd = r.end;
        r.prevVolume = r.volume;
        r.prevFlags = r.flags;
        r.prevCannotMakeIt = r.cannotMakeIt;
        r.prevDelivered = r.delivered;
        r.prevDeliveredPercent = r.deliveredPercent;
        r.start = r.nextStart;
        r.end = r.nextEnd;
        r.volume = r.nextVolume;
        r.flags = r.nextFlags;
        r.nextStart = r.nextEnd = PackedDateTime{};
        r.nextVolume = 0.0f;
        r.nextFlags = 0;
        r.cannotMakeIt = 0;
        r.delivered = r.deliveredPercent = 0.0f;
        c.delivered = 0.0f;
    }
    const uint32_t start = Seconds(r.start), end = Seconds(r.end);
    // The volume check keeps a fulfilled nomination from starting again inside its window. One
    // stopped by a new mode word can resume, because c.delivered was kept.
    if (r.active == 0 && r.volume > 0.0f && start <= now && now < end && c.delivered < r.volume)
        r.active = 1;
    if (r.active == 0)
        return;
    const double total = (static_cast<double>(end) - start) / 3600.0;
    const double left = (static_cast<double>(end) - now) / 3600.0;
    const double elapsed = (static_cast<double>(now) - start) / 3600.0;
    const float remaining = r.volume - c.delivered;
    r.delivered = c.delivered;
    // While running, the percentage is against the volume due by now: of 1000 over 24 hours, 250
    // are due after 6, so 200 delivered is 80 %. At the end it is against the whole volume.
    const double due = static_cast<double>(r.volume) * elapsed / total;
    r.deliveredPercent = r.volume != 0.0f && elapsed > 0.0 && total > 0.0 && due != 0.0
                             ? static_cast<float>(c.delivered / due * 100.0)
                             : 0.0f;
    if (remaining > 0.0f && left > 0.0) {
        if (control) {
            c.rate.setPoint = ValveNominationSetPoint(remaining, left, c.rate.maximum, (r.flags & 2) != 0);
            if (left > 68.0 && left < 74.0 && (d.status & kValveOpenEnd) != 0 && c.rate.setPoint > d.ratePv)
                r.cannotMakeIt = 1;
        }
        return;
    }
    // The volume is made or the time is over.
    r.deliveredPercent = r.volume != 0.0f ? c.delivered / r.volume * 100.0f : 0.0f;
    r.active = 0;
    m_pending.clearRunVolume = true;
    // Goes together with clearing the R8 register after the unlock. If only one of the two were
    // reset, the next volume step would be off by the old reading.
    c.prevReading = c.reading = 0.0f;
    c.nomination = r;
    // Flag bit 0 leaves the valve where it is at the end of the nomination.
    if ((r.flags & 1) == 0 && control)
        FullClose(0);
}

void CvalveApp::FullClose(uint16_t statusBits)
{
    m_data.status |= statusBits;
    Issue(true, kValveFullStroke);
}

// The gate for valve movements: empty pulses and moves into an end already reached are dropped,
// the rest is noted in m_pending for ValveCycle to write. A later call in the same cycle replaces
// an earlier one.
void CvalveApp::Issue(bool close, uint32_t pulse)
{
    ValveConfig& c = m_cfg;
    ValveData& d = m_data;
    if (pulse == 0 || (close && (d.status & kValveClosedEnd) != 0) || (!close && (d.status & kValveOpenEnd) != 0))
        return;
    m_pending.close = close;
    if (c.positioner != 0) {
        bool atEnd = false;
        // For a positioner the pulse counts as hundredths of a percent, so 500 moves it 5 %, and a
        // full stroke becomes the whole range.
        const uint32_t step = pulse >= kValveFullStroke ? kValveFullPosition : pulse;
        c.position = ValvePositionStep(c.position, close, step, &atEnd);
        c.positionPercent = c.position / 100.0f;
        m_pending.positioner = true;
        m_pending.position = c.position;
    } else if (c.outputType == 0) {
        if (!ModuleAppValid(c.ioApp) || c.channel > 7)
            return;
        // The same register that ValveModulePulse loads with the run time, 51 for closing and 49
        // for opening after reverse is applied. ValveCycle reads the time left from it later.
        const bool closing = close != (c.reverse != 0);
        d.runningIndex = d.timeLeftIndex = closing ? 51 : 49;
    }
    m_pending.any = true;
    m_pending.pulse = pulse;
    d.outputIssued = 1;
    d.closing = close ? 1 : 0;
    d.pulse = static_cast<uint16_t>(std::min(pulse, kValveFullStroke));
    d.lastPulse = static_cast<int16_t>(d.pulse);
    c.cleared244 = 0;
}

void CvalveApp::UpdateStatus(uint8_t vin, uint32_t timeLeft)
{
    ValveConfig& c = m_cfg;
    ValveData& d = m_data;
    bool open = false, closed = false;
    if (c.positioner != 0) {
        open = c.position >= kValveFullPosition;
        closed = c.position == 0;
        if (c.reverse != 0)
            std::swap(open, closed);
        c.progress = c.position;
    } else {
        open = (vin & 32) != 0;
        closed = (vin & (c.closedEndSource == 1 ? 16 : 64)) != 0;
        // lastPulse is stored signed; the cast restores lengths above 32767, so 40000 kept as
        // -25536 reads as 40000 again. A 3000 pulse with 800 left shows 2200 as progress.
        const uint16_t last = static_cast<uint16_t>(d.lastPulse);
        c.progress = static_cast<uint16_t>(last > timeLeft ? last - timeLeft : 0);
    }
    d.atOpenEnd = open ? 1 : 0;
    d.atClosedEnd = closed ? 1 : 0;
    // Rebuilds the end, mode and option bits each cycle. Bits 6 to 11 pass through unchanged,
    // since the control logic sets and clears them itself.
    d.status = static_cast<uint16_t>((d.status & ~(kValveOpenEnd | kValveClosedEnd | 0x0F | 0x7000)) |
                                     (open ? kValveOpenEnd : 0) | (closed ? kValveClosedEnd : 0) |
                                     (d.workingMode & 0x0F) | (c.option & 0x7000));
    c.statusCopy = d.status;
    c.statusBytes = static_cast<uint16_t>(d.statusByte62 | (d.statusByte63 << 8));
}

// The first matching state wins, with limits and shut-in ahead of local operation and low supply.
// Without one, the code alternates each cycle between 255 and a code for the mode; an issued
// output restarts this at 255.
void CvalveApp::Annunciate()
{
    const uint16_t s = m_data.status;
    uint8_t code = 0;
    if ((s & (kValveOverride | kValveFlowLimit | kValveShutIn)) != 0)
        code = 248;
    else if ((s & kValveLocal) != 0)
        code = 3;
    else if ((s & kValveLowSupply) != 0)
        code = 7;
    else if ((s & kValveOpenEnd) != 0)
        code = 162;
    else if ((s & kValveClosedEnd) != 0)
        code = 163;
    else {
        code = !m_blink ? 255 : (m_data.workingMode & 0x04) != 0 && (m_data.workingMode & 0x10) == 0 ? 61 : 118;
        m_blink = !m_blink;
    }
    SetAnnunciator(code);
}
