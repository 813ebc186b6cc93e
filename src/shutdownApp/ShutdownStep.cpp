// The second of the shutdown app: readings, trips, starts and outputs.
#include <cmath>
#include <cstring>
#include <vector>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/AppLock.h"
#include "shutdownApp/ShutdownApp.h"

namespace {

// The read flag tells whether value is fresh; status is passed on even when no value was taken.
struct AnalogReading {
    float value = 0;
    uint8_t status = 0;
    bool read = false;
};

AnalogReading ReadAnalog(const Register& r)
{
    AnalogReading out;
    if (IsRegisterNull(&r))
        return out;
    const uint8_t type = r.app < GetAppCount() ? GetAppType(r.app) : 255;
    if (IsMeasurementAppType(type)) {
        // A meter run on hold or calibrating keeps the last value.
        out.status = GetRegU8(r.app, 0, 3);
        if (out.status != 0)
            return out;
    } else if (type == 1 && r.array == 4) {
        // The register holds a one-based index, so 0 matches no input: a reading with index 2 is
        // held back while the register reads 3.
        const uint16_t calibrating = GetRegU16(0, 13, 0);
        if (calibrating == r.index + 1u) {
            out.status = 1;
            return out;
        }
    }
    out.value = GetRegFloat(&r);
    out.read = true;
    return out;
}

uint8_t ReadByte(const Register& r, uint8_t keep)
{
    return IsRegisterNull(&r) ? keep : GetRegU8(&r);
}

}  // namespace

bool cShutdownApp::Running() const
{
    return m_b3.shutDown == 0 && m_b5[kStartupCountDown] == 0;
}

// Works in three stages: copy the lists under the lock, read the registers into the copies without
// it, then lock again to merge the results and run the mode logic. WriteOutputs sends the results
// after the lock is given up.
void cShutdownApp::Step(uint32_t now)
{
    std::vector<ShutdownAnalog> ai;
    std::vector<ShutdownDigital> di;
    std::vector<ShutdownWell> wells;
    ShutdownBlock2 regs{};
    uint8_t mode = 0;
    {
        AppLockHold lock(this);
        mode = m_b1.mode;
        if (mode != 0) {
            ai = m_ai;
            di = m_di;
            wells = m_wells;
            regs = m_b2;
            // Cleared here because the merge below only ORs each status in; a hold that has ended
            // would otherwise stay in the summary.
            m_b3.analogStatus = 0;
        }
    }
    std::vector<AnalogReading> analog(ai.size());
    float supply = 0;
    uint8_t localStart = 0, localShut = 0;
    if (mode != 0) {
        // Other apps' registers are read on the copies without the lock.
        for (ShutdownWell& w : wells) {
            w.inputA = ReadByte(w.a, w.inputA);
            w.inputB = ReadByte(w.b, w.inputB);
            w.inputF = ReadByte(w.f, w.inputF);
        }
        for (ShutdownDigital& d : di)
            d.value = ReadByte(d.input, d.value);
        for (size_t i = 0; i < ai.size(); ++i)
            analog[i] = ReadAnalog(ai[i].input);
        supply = GetSupplyVoltage(this);
        localStart = ReadByte(regs.localStart, 0);
        localShut = ReadByte(regs.localShutdown, 0);
    }
    {
        AppLockHold lock(this);
        if (mode != 0) {
            // The lists may change length while the lock is free, so both sizes bound each merge
            // loop.
            for (size_t i = 0; i < wells.size() && i < m_wells.size(); ++i) {
                m_wells[i].inputA = wells[i].inputA;
                m_wells[i].inputB = wells[i].inputB;
                m_wells[i].inputF = wells[i].inputF;
            }
            for (size_t i = 0; i < di.size() && i < m_di.size(); ++i)
                if (!IsRegisterNull(&m_di[i].input))
                    m_di[i].value = di[i].value;
            for (size_t i = 0; i < analog.size() && i < m_ai.size(); ++i) {
                m_ai[i].readStatus = analog[i].status;
                m_b3.analogStatus |= analog[i].status;
                if (analog[i].read)
                    m_ai[i].value = analog[i].value;
            }
            m_b4.supply = supply;
            // With no register the stored value is left for Evaluate, which treats it as a
            // one-time command.
            if (!IsRegisterNull(&m_b2.localStart))
                m_b3.localStartValue = localStart;
            if (!IsRegisterNull(&m_b2.localShutdown))
                m_b3.localShutValue = localShut;
        }
        m_b1.wellsPresent = m_b1.wellCount != 0 ? 1 : 0;
        switch (m_b1.mode) {
        case 0:
            SetAnnunciator(115);
            m_b1.state = 0;
            break;
        case 1:
            if (m_b1.manualTimeOut != 0 && m_b5[kManualCountDown] > 0) {
                // When the manual time runs out, automatic mode starts in this same step. Inputs
                // with enable 2 become 1, the only value Evaluate checks.
                if (--m_b5[kManualCountDown] == 0) {
                    m_b1.mode = 2;
                    AddLog(kShutStart, kStartEnable, now);
                    for (ShutdownAnalog& a : m_ai)
                        if (a.enable == 2)
                            a.enable = 1;
                    for (ShutdownDigital& d : m_di)
                        if (d.enable == 2)
                            d.enable = 1;
                    MarkChanged();
                    Automatic(now);
                    break;
                }
            }
            // Only the side effects are used: trip flags, delay counts and cause stay current, but
            // nothing shuts down in this mode.
            Evaluate(false);
            m_b1.state = 1;
            break;
        case 2:
            Automatic(now);
            break;
        default:
            m_b1.state = 5;
            break;
        }
        // The count moves only while a change is pending, so the tenth such step makes one
        // Schedule call for all changes gathered until then.
        if (m_changed && ++m_changeCycles >= 10) {
            m_changeCycles = 0;
            Schedule();
        }
    }
    WriteOutputs();
}

void cShutdownApp::Automatic(uint32_t now)
{
    // Runs on the first automatic step only. Without startAtPowerUp the app begins shut down; with
    // it the outputs are marked, so they are sent although no state changed.
    if (m_firstAutomatic) {
        m_firstAutomatic = false;
        if (m_b1.startAtPowerUp == 0)
            Shutdown(kShutBoot, 0, now);
        else
            m_outputsMarked = true;
    }
    if (Running()) {
        SetAnnunciator(83);
        RunningCheck(now);
    } else {
        SetAnnunciator(m_b3.shutDown != 0 ? 102 : 82);
        StartupLogic(now);
    }
    UpdateOutputs();
    // Derived afresh after the logic above: a running countdown gives 3, a shutdown 4, neither 2.
    m_b1.state = m_b5[kStartupCountDown] > 0 ? 3 : m_b3.shutDown != 0 ? 4 : 2;
}

// Returns a single cause. A later hit overwrites an earlier one, so local, remote, supply, analog,
// digital is also the order of rising priority. Each call updates trip flags and delay counts and
// uses up one-time commands. With duringStartup set, an input still trips but gives a cause only
// if its startup setting allows it.
cShutdownApp::Eval cShutdownApp::Evaluate(bool duringStartup)
{
    Eval e;
    ShutdownBlock3& s = m_b3;
    // With no register, a value that matches the level is flipped back once seen. StartupLogic
    // must therefore test for a local start before it calls Evaluate.
    if (s.localStartValue == m_b1.localStartLevel && IsRegisterNull(&m_b2.localStart))
        s.localStartValue = m_b1.localStartLevel != 0 ? 0 : 1;
    if (s.localShutValue == m_b1.localShutLevel) {
        e = Eval{kShutLocal, 0};
        if (IsRegisterNull(&m_b2.localShutdown))
            s.localShutValue = m_b1.localShutLevel != 0 ? 0 : 1;
    }
    if (s.remoteShutdown != 0) {
        e = Eval{kShutRemote, 0};
        s.remoteShutdown = 0;
    }
    const float v = m_b4.supply;
    s.lowSupply = v < m_b4.lowLimit ? 1 : 0;
    s.highSupply = v > m_b4.highLimit ? 1 : 0;
    if (m_b1.supplyShutdown != 0 && (s.lowSupply != 0 || s.highSupply != 0))
        e = Eval{kShutPower, static_cast<uint8_t>(s.lowSupply != 0 ? 0 : 1)};
    for (size_t i = 0; i < m_ai.size(); ++i) {
        ShutdownAnalog& a = m_ai[i];
        if (a.enable != 1)
            continue;
        // Both tests are strict: a value equal to a limit is normal, and NaN trips neither side.
        const bool high = a.value > a.high, low = a.value < a.low;
        bool counting = false;
        if (high || low) {
            // The delay counts evaluations. With delay 3 the first four raise the count to 4, and
            // the fifth finds 4 > 3 and trips. High and low share the count, so a jump from one
            // side to the other does not restart it.
            if (a.delay == 0 || m_aiCount[i] > a.delay) {
                (high ? a.highTripped : a.lowTripped) = 1;
                if (!duringStartup || (a.startupFlags & (high ? 1 : 2)) != 0)
                    e = Eval{high ? kShutHighAnalog : kShutLowAnalog, static_cast<uint8_t>(i)};
            } else {
                counting = true;
                ++m_aiCount[i];
            }
        }
        if (!high)
            a.highTripped = 0;
        if (!low)
            a.lowTripped = 0;
        if (!counting && a.highTripped == 0 && a.lowTripped == 0)
            m_aiCount[i] = 0;
    }
    for (size_t i = 0; i < m_di.size(); ++i) {
        ShutdownDigital& d = m_di[i];
        // A nonzero level makes a set input abnormal, level 0 a clear one. A disabled input counts
        // as normal, which clears its trip and count.
        const bool abnormal = d.enable == 1 && (d.level != 0 ? d.value != 0 : d.value == 0);
        if (!abnormal) {
            d.tripped = 0;
            m_diCount[i] = 0;
            continue;
        }
        if (d.delay != 0 && m_diCount[i] <= d.delay) {
            ++m_diCount[i];
            continue;
        }
        d.tripped = 1;
        if (!duringStartup || d.startup != 0)
            e = Eval{kShutDigital, static_cast<uint8_t>(i)};
    }
    m_b1.cause = e.cause;
    return e;
}

void cShutdownApp::RunningCheck(uint32_t now)
{
    // Starts asked for while running are dropped, not kept for the next
    // shutdown.
    m_b3.startCommand = 0;
    m_enableRequest = false;
    const Eval e = Evaluate(false);
    if (e.cause != 0 && m_b3.shutDown == 0)
        Shutdown(e.cause, e.detail, now);
}

// At most one request is taken per step, in the order local, remote, enable; one of lower rank
// stays set for a later step. A remote or enable request taken while a cause stands is used up
// without a start.
void cShutdownApp::StartupLogic(uint32_t now)
{
    uint8_t request = 0;
    if (m_b3.localStartValue == m_b1.localStartLevel) {
        request = kStartLocal;
    } else if (m_b3.startCommand != 0) {
        request = kStartRemote;
        m_b3.startCommand = 0;
    } else if (m_enableRequest) {
        request = kStartEnable;
        m_enableRequest = false;
    }
    uint32_t& countDown = m_b5[kStartupCountDown];
    const Eval e = Evaluate(true);
    if (request == 0 && countDown == 0)
        return;
    // During a countdown a new start needs at least 10 elapsed counts: with a period of 60, 51
    // left gives 9 and is ignored, 50 left gives 10 and reloads it. A start input held at its
    // level thus cannot reload the countdown on every step.
    if (request != 0 && e.cause == 0 &&
        (countDown == 0 || m_b5[kStartupPeriod] - countDown > 9)) {
        AddLog(kShutStart, request, now);
        m_b1.state = 3;
        m_b3.startup = 1;
        m_b3.shutDown = 0;
        m_b3.lowSupply = m_b3.highSupply = 0;
        for (ShutdownAnalog& a : m_ai)
            a.highTripped = a.lowTripped = 0;
        for (ShutdownDigital& d : m_di)
            d.tripped = 0;
        m_aiCount.assign(m_ai.size(), 0);
        m_diCount.assign(m_di.size(), 0);
        m_b5[kLastStart] = now;
        m_outputsMarked = true;
        countDown = m_b5[kStartupPeriod];
        MarkChanged();
        return;
    }
    if (countDown == 0)
        return;
    --countDown;
    if (e.cause != 0) {
        Shutdown(e.cause, e.detail, now);
        return;
    }
    // At the end of the countdown, inputs that were excused during startup must be normal too, so
    // the full check decides between running and a new shutdown.
    if (countDown == 0) {
        const Eval all = Evaluate(false);
        if (all.cause != 0) {
            Shutdown(all.cause, all.detail, now);
        } else {
            m_b1.state = 2;
            m_b3.startup = 0;
            m_outputsMarked = true;
        }
    }
}

void cShutdownApp::Shutdown(uint8_t cause, uint8_t detail, uint32_t now)
{
    m_b1.state = 4;
    m_b3.shutDown = 1;
    m_b3.startup = 0;
    m_b5[kStartupCountDown] = 0;
    m_outputsMarked = true;
    AddLog(cause, detail, now);
}

// Index 0 is the newest entry. Copying starts at the far end so nothing is overwritten before it
// has moved, and the oldest entry drops off.
void cShutdownApp::AddLog(uint8_t cause, uint8_t detail, uint32_t now)
{
    if (m_log.empty())
        return;
    for (size_t i = m_log.size() - 1; i > 0; --i)
        m_log[i] = m_log[i - 1];
    m_log[0] = ShutdownLogEntry{cause, detail, {0, 0}, now};
    MarkChanged();
}

void cShutdownApp::UpdateOutputs()
{
    // Timers are served before new pulses are set. A pulse of 3 set now goes to 2, 1 and 0 on the
    // next three calls, and the output drops on the third.
    for (size_t i = 0; i < m_do.size(); ++i) {
        if (m_doTimer[i] > 0 && --m_doTimer[i] == 0) {
            m_do[i].value = 0;
            m_doPending[i] = 1;
        }
    }
    if (!m_outputsMarked)
        return;
    const bool shut = m_b3.shutDown != 0;
    const bool startup = m_b5[kStartupCountDown] > 0;
    const bool running = !shut && !startup;
    for (size_t i = 0; i < m_do.size(); ++i) {
        ShutdownOutput& o = m_do[i];
        // Stays -1 to leave the output alone, as when a pulse action's state is not present; a
        // pulse already running is then ended by its timer.
        int value = -1;
        bool pulse = false;
        switch (o.action) {
        case 1: value = shut ? 0 : 1; break;
        case 2: value = shut ? 1 : 0; break;
        case 3: pulse = shut; break;
        case 4: pulse = startup; break;
        case 5: value = running ? 1 : 0; break;
        case 6: pulse = running; break;
        default: break;
        }
        if (pulse) {
            value = 1;
            m_doTimer[i] = o.pulse;
        }
        if (value < 0)
            continue;
        o.value = static_cast<uint8_t>(value);
        m_doPending[i] = 1;
    }
}

void cShutdownApp::WriteOutputs()
{
    bool marked = false;
    uint8_t startup = 0, newest = 2;
    ShutdownBlock2 regs{};
    std::vector<ShutdownWell> wells;
    struct Out {
        Register r;
        uint8_t value;
    };
    std::vector<Out> outs;
    {
        AppLockHold lock(this);
        // The flag is cleared under the same lock as the copies are taken, so a mark set during
        // the writes is kept for the next pass.
        marked = m_outputsMarked;
        m_outputsMarked = false;
        startup = m_b3.startup;
        regs = m_b2;
        // An all-zero first entry counts as an unused slot, and newest then keeps its preset 2, as
        // it does for an empty log.
        if (!m_log.empty() && !(m_log[0].cause == 0 && m_log[0].detail == 0 && m_log[0].time == 0))
            newest = m_log[0].cause;
        if (marked)
            wells = m_wells;
        for (size_t i = 0; i < m_do.size(); ++i)
            if (m_doPending[i] != 0) {
                m_doPending[i] = 0;
                outs.push_back(Out{m_do[i].output, m_do[i].value});
            }
    }
    if (marked) {
        if (!IsRegisterNull(&regs.startupStatus))
            SetRegU8(&regs.startupStatus, startup);
        for (const ShutdownWell& w : wells) {
            if (w.enable == 0)
                continue;
            if (startup != 0) {
                if (w.inputA == 0 && w.inputF != 1) {
                    if (!IsRegisterNull(&w.d))
                        SetRegU8(&w.d, uint8_t{0});
                    if (!IsRegisterNull(&w.e))
                        SetRegU8(&w.e, uint8_t{1});
                }
            } else if (w.inputF != 1 && !IsRegisterNull(&w.d)) {
                SetRegU8(&w.d, newest);
            }
        }
    }
    for (const Out& o : outs)
        if (!IsRegisterNull(&o.r))
            SetRegU8(&o.r, o.value);
}
