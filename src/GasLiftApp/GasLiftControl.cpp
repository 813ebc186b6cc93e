// The once-a-second decision: modes, states, the step rate test, shutdown
// and hold. Every set point asked for goes through SetInjectionSetpoint.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "GasLiftApp/GasLiftApp.h"
#include "operApp/OperApp.h"

namespace {

// Mode 6 cannot be set by SetMode; "Retain" is the choice for after a test, where EndTest returns
// to the mode before it.
const char* const kModeTexts[7] = {"Off", "Manual", "Critical", "Plunger", "Intermittent", "Step Rate Test", "Retain"};

void ModeText(uint32_t mode, char* out65)
{
    if (mode <= 6)
        std::snprintf(out65, 65, "%s", kModeTexts[mode]);
    else
        std::snprintf(out65, 65, "%ld=?", static_cast<long>(mode));
}

void RunText(uint32_t v, char* out65)
{
    if (v <= 1)
        std::snprintf(out65, 65, "%s", v == 0 ? "Stop" : "Run");
    else
        std::snprintf(out65, 65, "%ld=?", static_cast<long>(v));
}

// Values of U(29). AddStateLog stores them as numbers and the log goes to a file, so existing
// values must keep their meaning.
enum State : uint32_t {
    kClosed = 0,
    kOpen = 1,
    kAssist = 2,
    kCleanup = 3,
    kAfterflow = 4,
    kManual = 5,
    kCritical = 6,
    kWait = 7,
    kSlow = 8,
    kHold = 9,
    kShutdown = 10,
    kReset = 11,
    kCleanupClose = 12,
    kStabilize = 13,
};

}  // namespace

void cGas_Lift_App::Step()
{
    // Control decides first; then the app whose own number is in U(120) shares out the group
    // limits, so its distribution follows its newest set point.
    Control();
    if (U(120) == GetAppNo())
        DistributeGroupLimits();
    m_newDay = false;
    // Control compares F(35) with this value from the end of the pass before, so it may be stored
    // only after Control has run.
    m_w.prevSetpoint = F(35);
    U(11) = U(10);  // no rule runs the critical time limit
    if (m_cfgDirty || m_warmDirty || m_logDirty || m_changeDirty || m_configChanged != 0)
        Schedule(kGasLiftWriteDelayMs);
}

// Returns 0 for a mode out of range, -4 when nothing changes and 4 when the mode was stored. The
// state U(29) is left alone; Control sees the difference from prevMode and sets up the new mode.
int cGas_Lift_App::SetMode(uint32_t mode)
{
    if (mode > 5)
        return 0;
    if (mode == U(0))
        return -4;
    char a[65], b[65];
    // A mode above 5 can only be an old stored value, so it is logged as a number: 6 gives "6=?"
    // and not "Retain".
    if (U(0) > 5)
        std::snprintf(a, sizeof a, "%ld=?", static_cast<long>(U(0)));
    else
        ModeText(U(0), a);
    ModeText(mode, b);
    LogChangeText(5, a, b);
    U(0) = mode;
    m_cfgDirty = true;
    return 4;
}

void cGas_Lift_App::SetShutdownStatus(uint32_t s)
{
    // Needed for more than saving work: a repeated 0 would overwrite the saved state in U(103)
    // with kShutdown, and a test could not resume.
    if (s == U(22))
        return;
    char a[65], b[65];
    RunText(U(22), a);
    RunText(s, b);
    LogChangeText(6, a, b);
    U(22) = s;
    if (s == 0) {
        U(103) = U(29);
        U(104) = U(0);
        U(29) = kShutdown;
    } else {
        // The saved mode returns first because the state is chosen from it, and it replaces a mode
        // selected during the shutdown. A test gets its old state back: stopped in the on phase of
        // step index 2, it returns to kOpen and asks for F(62) again. Plunger and intermittent
        // modes start from closed.
        SetMode(U(104));
        switch (U(0)) {
        case 1: U(29) = kManual; break;
        case 2: U(29) = kCritical; break;
        case 5:
            U(29) = U(103);
            if (U(49) != 0)
                ApplyStepSetpoint();
            break;
        default: U(29) = kClosed; break;
        }
    }
    m_warmDirty = true;
}

void cGas_Lift_App::Control()
{
    // With U(30) at 0 nothing is decided and only the logging below runs. Otherwise shutdown comes
    // before hold, and hold before the modes. The test schedule is served before these, so its due
    // time keeps moving during a shutdown too.
    if (U(30) != 0) {
        StartAutoTest();
        if (U(22) == 0) {
            U(29) = kShutdown;
            // A nonzero U(102) keeps the set point as it is during a shutdown.
            if (U(102) == 0)
                Ask(0);
            m_warmDirty = true;
        } else if (U(33) != 0) {
            U(29) = kHold;
            Ask(0);
            m_warmDirty = true;
        } else {
            // A mode change is handled once, at the first pass that finds it. The old mode closes
            // its results first, because the new mode then overwrites the state and counters they
            // depend on.
            if (U(0) != m_w.prevMode) {
                if (m_w.prevMode == 4) {
                    if (m_w.lastRunStop == 1)
                        CloseIntermittentCycle();
                    U(29) = kClosed;
                }
                if (m_w.prevMode == 5 && m_w.lastSrtState == 1 && U(29) == kOpen && m_w.step < 10)
                    TakeCriticalPercent(F(90 + static_cast<int>(m_w.step)));
                switch (U(0)) {
                case 1: U(29) = kManual; break;
                case 2: U(29) = kCritical; break;
                case 4:
                    // Clearing the run command means that intermittent operation waits for a new
                    // start after the mode is chosen.
                    U(83) = 0;
                    U(45) = 0;
                    m_w.lastRunStop = -1;
                    U(29) = kClosed;
                    break;
                case 5:
                    // Choosing the test mode also starts the test: marks and counters are cleared
                    // and U(49) = 1. The mode to return to is then 5 itself, unlike in a scheduled
                    // test.
                    for (int i = 70; i < 80; ++i)
                        U(i) = 0;
                    m_w.step = 0;
                    U(45) = 0;
                    U(29) = kClosed;
                    m_w.lastSrtState = -1;
                    m_w.modeBeforeTest = 5;
                    U(49) = 1;
                    break;
                default: break;
                }
                m_w.prevMode = U(0);
                m_warmDirty = true;
            }
            switch (U(0)) {
            case 2: RunCritical(); break;
            case 3: RunPlunger(); break;
            case 4: RunIntermittent(); break;
            case 5: RunStepRateTest(); break;
            default: break;
            }
        }
    }
    // State log.
    if (U(29) != m_w.lastLoggedState) {
        if (U(29) == kAfterflow)
            m_w.eval = 0;
        AddStateLog();
        // kCleanupClose lives just long enough to be logged. It becomes kClosed before
        // lastLoggedState is taken, so the next pass does not log a second change.
        if (U(29) == kCleanupClose)
            U(29) = kClosed;
        m_w.lastLoggedState = U(29);
    } else if (U(0) == 1 || U(0) == 4 || U(0) == 5) {
        // Within an unchanged state these modes log each set point change. The set tests come
        // first because two not-set values would otherwise count as different on every pass.
        const float now = F(35), before = m_w.prevSetpoint;
        const bool differs = GlIsSet(now) != GlIsSet(before) || (GlIsSet(now) && now != before);
        if (differs)
            AddStateLog();
    }
    U(81) = m_w.step + 1;
}

void cGas_Lift_App::StartAutoTest()
{
    // U(84) is the next due time and U(85) the period, one day if 0. A due time missed by more
    // than 59 seconds is moved on by whole periods, not made up: due 1000, period 86400 and now
    // 1100 give 87400. At most 1000 periods are added in a pass.
    const uint32_t now = CoperApp::Now();
    int64_t d = 0;
    if (U(84) == 0) {
        U(84) = now;
        m_cfgDirty = true;
    } else {
        // Computed in 64 bits so that a due time still ahead is negative: now 100 and due 160 give
        // -60, where unsigned arithmetic would give a huge delay.
        d = static_cast<int64_t>(now) - U(84);
    }
    if (U(85) == 0) {
        U(85) = 86400;
        m_cfgDirty = true;
    }
    if (d > 59) {
        for (int i = 0; i < 1000 && static_cast<int64_t>(now) - U(84) > 59; ++i)
            U(84) += U(85);
        d = static_cast<int64_t>(now) - U(84);
        m_cfgDirty = true;
    }
    // A test starts only from 0 to 59 seconds after its due time. Adding the period just below
    // keeps it from starting again in the same window.
    if (U(98) == 0 || d < 0 || d > 59)
        return;
    U(84) += U(85);
    for (int i = 70; i < 80; ++i)
        U(i) = 0;
    m_w.step = 0;
    m_w.lastSrtState = -1;
    U(45) = 0;
    // Saved before SetMode changes it, so that EndTest can return to it.
    m_w.modeBeforeTest = U(0);
    U(49) = 1;
    U(29) = kClosed;
    SetMode(5);
    // Set here so that Control does not see a mode change in this pass; its setup for mode 5 would
    // replace modeBeforeTest with 5.
    m_w.prevMode = 5;
    m_cfgDirty = true;
    m_warmDirty = true;
}

// ---- Critical and plunger modes -----------------------------------------------------------

float cGas_Lift_App::CriticalAsk() const
{
    // With U(38) set the target F(17) is asked for directly. Otherwise F(42) percent of F(8) is
    // corrected by what F(3) lacks to the target: F(8) = 200, F(42) = 100, F(17) = 500 and F(3) =
    // 450 give 200 + 50 = 250. A not-set input makes the result not set.
    if (m_u[38] != 0)
        return m_f[17];
    return m_f[8] * m_f[42] / 100.0f + (m_f[17] - m_f[3]);
}

void cGas_Lift_App::RunCritical()
{
    const float v = CriticalAsk();
    Ask(GlIsSet(v) && v < 0 ? 0.0f : v);
}

void cGas_Lift_App::RunPlunger()
{
    // Maps the plunger state U(18) to a state of this app, then lets PlungerAction ask for the set
    // point. Plunger states not listed keep the present state. U(37) remembers that flow was slow,
    // and cleanup later uses it to choose its rate.
    const uint32_t p = U(18);
    uint32_t& s = U(29);
    switch (p) {
    case 0: case 1: case 2:
        s = kClosed;
        U(37) = 0;
        break;
    case 3:
        if (s == kClosed)
            s = U(23) != 0 ? kAssist : kOpen;
        if (U(34) != 0 && U(31) > U(35)) {
            s = kSlow;
            U(37) = 1;
        }
        break;
    case 5: case 6:
        if (s == kSlow || s == kAssist)
            s = kCleanup;
        else if (s == kOpen)
            s = U(24) != 0 ? kAfterflow : kWait;
        break;
    default: break;
    }
    // Runs once per change of plunger state, so one arrival in state 6 tunes F(21) once. U(28) = 2
    // lowers it by F(22) and 3 raises it. With F(22) = 5 and limits of 80 and 120, 100 becomes 95
    // or 105, and 82 lowered stops at 80. A limit of 0 is not applied.
    if (p != m_w.prevPlungerState) {
        if (p == 6 && U(1) != 0 && (U(28) == 2 || U(28) == 3)) {
            float m = F(21) + (U(28) == 2 ? -F(22) : F(22));
            if (F(24) != 0)
                m = std::min(m, F(24));
            if (F(23) != 0)
                m = std::max(m, F(23));
            F(21) = m;
            m_cfgDirty = true;
        }
        m_w.prevPlungerState = p;
        m_w.precharge = 0;
    }
    PlungerAction();
}

void cGas_Lift_App::PlungerAction()
{
    uint32_t& s = U(29);
    auto criticalOrZero = [this] { Ask(U(38) != 0 ? F(17) : 0.0f); };
    switch (s) {
    case kCleanupClose:
        s = kClosed;
        [[fallthrough]];
    case kClosed:
        // Precharge starts below F(51) and lasts until F(12) rises above F(52), so it does not
        // flicker around one value. With 200 and 250 it starts at 199, still runs at 230 and ends
        // at 251.
        if (F(12) < F(51)) {
            m_w.precharge = 1;
            Ask(F(53));
        } else if (m_w.precharge == 0) {
            Ask(0);
        } else if (F(12) > F(52)) {
            m_w.precharge = 0;
            Ask(0);
        } else {
            Ask(F(53));
        }
        m_w.cleanup = m_w.afterflow = m_w.eval = 0;
        break;
    case kOpen: criticalOrZero(); break;
    case kAssist:
        if (U(23) == 0)
            s = kOpen;
        else
            Ask(F(37));
        break;
    case kCleanup:
        // With U(4) = 60, sixty passes ask for the cleanup rate and the next one changes the state
        // without asking. After slow flow the rate is F(46) instead of F(37).
        if (U(4) == 0 || m_w.cleanup >= U(4)) {
            s = U(24) != 0 ? kAfterflow : kWait;
            m_w.cleanup = 0;
        } else {
            ++m_w.cleanup;
            Ask(U(37) != 0 ? F(46) : F(37));
        }
        break;
    case kAfterflow:
        m_cfgDirty = true;
        if (U(24) == 0) {
            s = kWait;
        } else if (U(8) != 0 && m_w.eval < U(8)) {
            // Evaluation comes first and lasts U(8) passes; the rate is then asked for up to
            // F(38). The timer runs only while the limited set point F(35) is not below F(38) and
            // restarts when it falls below. After U(6) such passes the app asks for 0 and closes.
            ++m_w.eval;
            criticalOrZero();
        } else {
            const float v = CriticalAsk();
            Ask(v < F(38) ? v : F(38));
            if (F(35) < F(38)) {
                m_w.afterflow = 0;
            } else if (U(6) != 0 && m_w.afterflow < U(6)) {
                ++m_w.afterflow;
            } else {
                Ask(0);
                m_w.closePending = 1;
                s = kCleanupClose;
                m_w.afterflow = 0;
            }
        }
        break;
    case kWait:
        criticalOrZero();
        m_w.cleanup = m_w.afterflow = m_w.eval = 0;
        break;
    case kSlow:
        if (U(34) == 0)
            s = kOpen;
        else
            Ask(F(46));
        break;
    case kHold: Ask(0); break;
    // Catches states left by another mode, for example kManual after a change from manual to
    // plunger, and brings them to closed.
    default:
        Ask(0);
        s = kClosed;
        m_w.cleanup = m_w.afterflow = m_w.eval = 0;
        break;
    }
    // Seconds left for display. The min keeps the subtraction from wrapping when a setting is
    // lowered below its counter: U(4) = 30 with 45 passes counted gives 0.
    U(5) = U(4) - std::min(U(4), m_w.cleanup);
    U(7) = U(6) - std::min(U(6), m_w.afterflow);
    U(9) = U(8) - std::min(U(8), m_w.eval);
}

// ---- Intermittent ------------------------------------------------------------------------

// 3.3 as a percent of the critical rate; not set while the critical rate is
// 0 or not set (no input yet), so that no infinity is stored or compared.
void cGas_Lift_App::TakeCriticalPercent(float& into)
{
    into = GlIsSet(F(16)) && F(16) != 0.0f && GlIsSet(F(3)) ? F(3) / F(16) * 100.0f : GlNotSet();
}

void cGas_Lift_App::CloseIntermittentCycle()
{
    // The percentage is taken only in the open phase; when the cycle is already closed it was
    // stored as the phase ended. The results are differences from the snapshots at the cycle
    // start: totals risen by 300 and 100 give a net F(57) of 200.
    if (U(29) == kOpen)
        TakeCriticalPercent(F(58));
    F(56) = F(4) - m_w.snapProd;
    F(111) = F(9) - m_w.snapInj;
    F(57) = F(56) - F(111);
}

void cGas_Lift_App::RunIntermittent()
{
    const auto run = static_cast<int32_t>(U(83));
    if (run != m_w.lastRunStop) {
        if (run == 0) {
            if (m_w.lastRunStop == 1)
                CloseIntermittentCycle();
            U(29) = kClosed;
            Ask(0);
        } else if (run == 1) {
            // The cycle count restarts only on a true stop to run change; after -1, as at a mode
            // change, it goes on from its old value.
            if (m_w.lastRunStop == 0)
                U(46) = 0;
            U(45) = 0;
            U(29) = kOpen;
            Ask(F(55));
            m_w.snapProd = F(4);
            m_w.snapInj = F(9);
            m_cfgDirty = true;
            m_warmDirty = true;
        }
        m_w.lastRunStop = run;
    }
    if (run != 1)
        return;
    // On time U(43) and off time U(44) are counted in passes. With 3 and 2, three passes ask for
    // F(55), the fourth asks for 0 and closes, two count the off time, and the next opens again.
    // An on time of 0 stays open without timing.
    if (U(29) == kOpen && U(43) != 0) {
        if (U(45) < U(43)) {
            Ask(F(55));
            ++U(45);
        } else {
            TakeCriticalPercent(F(58));
            U(45) = 0;
            // Without an off time the app stays open, and the results keep growing from the same
            // snapshots.
            if (U(44) == 0) {
                F(56) = F(4) - m_w.snapProd;
                F(111) = F(9) - m_w.snapInj;
                F(57) = F(56) - F(111);
            } else {
                Ask(0);
                U(29) = kClosed;
            }
        }
    } else if (U(29) == kClosed && U(44) != 0) {
        if (U(45) < U(44)) {
            ++U(45);
        } else {
            // The cycle is measured at the end of the off time, so it covers both phases. New
            // snapshots then start the next cycle.
            U(45) = 0;
            U(29) = kOpen;
            F(56) = F(4) - m_w.snapProd;
            F(111) = F(9) - m_w.snapInj;
            F(57) = F(56) - F(111);
            m_w.snapProd = F(4);
            m_w.snapInj = F(9);
            ++U(46);
        }
    }
}

// ---- Step rate test ---------------------------------------------------------------------

void cGas_Lift_App::RunStepRateTest()
{
    const auto srt = static_cast<int32_t>(U(49));
    // Acts on a changed test command. A test stopped by hand keeps the results of its unfinished
    // step, and a winner is still chosen.
    if (srt != m_w.lastSrtState) {
        if (srt == 0) {
            if (m_w.lastSrtState == 1) {
                if (U(29) == kOpen && m_w.step < 10)
                    TakeCriticalPercent(F(90 + static_cast<int>(m_w.step)));
                if (m_w.step < 10)
                    StoreStepResults();
            }
            ChooseWinner();
        } else if (srt == 1) {
            m_w.step = 0;
            if (U(97) != 0)
                MakeAutoSteps();
            // With U(109) = 1 the times U(60..69) are settling times before each step; otherwise
            // they are closed times after it.
            if (U(109) == 1 && U(60) != 0) {
                U(70) = 1;
                U(45) = 0;
                Ask(F(60));
                U(29) = kStabilize;
            } else {
                StartStepOn();
            }
            // The counter is raised below in this same pass and wraps to 0, so the starting pass
            // does not count towards the time.
            U(45) = static_cast<uint32_t>(-1);
        }
        m_w.lastSrtState = static_cast<int32_t>(U(49));
    }
    if (U(49) != 1)
        return;
    // States set by the start above are not logged as a state change; Control still logs them if
    // the set point differs.
    m_w.lastLoggedState = U(29);
    const uint32_t k = m_w.step < 10 ? m_w.step : 9;
    const uint32_t onTime = U(50 + k), offTime = U(60 + k);
    switch (U(29)) {
    case kOpen:
        if (onTime == 0) {
            EndTest();
            break;
        }
        ++U(45);
        if (U(45) < onTime) {
            ++U(110);
            Ask(F(60 + k));
        } else {
            TakeCriticalPercent(F(90 + k));
            if (U(109) != 1 && offTime != 0) {
                Ask(0);
                U(29) = kClosed;
                U(45) = 0;
            } else {
                StoreStepResults();
                NextStep();
            }
        }
        break;
    case kClosed:
        ++U(45);
        ++U(110);
        // Results are stored after the closed time, so the step also covers what flowed while
        // injection was off.
        if (U(45) >= offTime) {
            StoreStepResults();
            NextStep();
        }
        break;
    case kStabilize:
        ++U(45);
        if (U(45) < offTime)
            Ask(F(60 + k));
        else
            StartStepOn();
        break;
    default: break;
    }
}

void cGas_Lift_App::StartStepOn()
{
    // The snapshots are taken here, after any settling time, so that flow from that time stays out
    // of the results. Mark 1 means the step is running.
    const uint32_t k = m_w.step;
    U(70 + k) = 1;
    U(110) = 1;
    m_w.stepProd = F(6);
    m_w.stepInj = F(10);
    m_w.stepOil = F(146);
    m_w.stepWater = F(282);
    U(45) = 0;
    Ask(F(60 + k));
    U(29) = kOpen;
}

void cGas_Lift_App::StoreStepResults()
{
    const int k = static_cast<int>(m_w.step);
    // Each quantity is the growth of its total since StartStepOn. F(128) to F(131) are factors
    // that turn gas, oil, water and injection into amounts, water and injection being costs.
    const float gas = F(6) - m_w.stepProd, inj = F(10) - m_w.stepInj;
    const float oil = F(146) - m_w.stepOil, water = F(282) - m_w.stepWater;
    F(70 + k) = gas;
    F(100 + k) = inj;
    F(240 + k) = oil;
    F(250 + k) = water;
    U(130 + k) = CoperApp::Now();
    F(260 + k) = oil + water;
    F(80 + k) = gas - inj;
    F(132) = gas * F(128);
    F(133) = oil * F(129);
    F(134) = water * F(130);
    F(135) = inj * F(131);
    F(136) = F(133) + F(134);
    // Scales the step to a day by a whole number: U(110) = 3600 gives 24, so a net amount of 850
    // becomes 20400. The test for 0 avoids a division by zero.
    const uint32_t q = U(110) != 0 ? 86400u / U(110) : 0u;
    F(137) = (F(132) + F(133) - F(135) - F(134)) * static_cast<float>(q);
    F(270 + k) = F(137);
}

void cGas_Lift_App::NextStep()
{
    U(70 + m_w.step) = 0;
    ++m_w.step;
    const uint32_t n = std::min<uint32_t>(U(47), 10);
    // The count is tested first, so after the tenth step F(70), which is a result and not a rate,
    // is not read. A rate of 0 ends the test early.
    if (m_w.step >= n || F(60 + m_w.step) == 0) {
        EndTest();
        return;
    }
    const uint32_t k = m_w.step;
    if (U(109) == 1 && U(60 + k) != 0) {
        U(70 + k) = 1;
        U(45) = 0;
        Ask(F(60 + k));
        U(29) = kStabilize;
    } else {
        StartStepOn();
    }
}

void cGas_Lift_App::ChooseWinner()
{
    const uint32_t n = std::min<uint32_t>(U(47), 10);
    // U(91) selects what is compared: 1 net gas, 2 oil, 3 water, 4 oil plus water, 5 the daily
    // amount. Other values, or a table with nothing set, keep step number 0 and the fallback rate
    // F(110).
    static const int kBase[6] = {0, 80, 240, 250, 260, 270};
    uint32_t number = 0;
    float rate = F(110);
    const uint32_t input = U(91);
    if (input >= 1 && input <= 5) {
        int best = -1;
        if (n < 2) {
            best = 0;
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                const float v = F(kBase[input] + static_cast<int>(i));
                if (!GlIsSet(v))
                    continue;
                // Only a greater value replaces the best, so the earlier step wins a tie: results
                // 5, 9, 9 choose step 2, with the rate F(61) and the mark 2 in U(71).
                if (best < 0 || v > F(kBase[input] + best))
                    best = static_cast<int>(i);
            }
        }
        if (best >= 0) {
            number = static_cast<uint32_t>(best) + 1;
            rate = F(60 + best);
        }
    }
    for (uint32_t i = 0; i < 10; ++i)
        U(70 + i) = number == i + 1 ? 2 : 0;
    LogChangeFloat(129, static_cast<float>(number), rate);
    Ask(rate);
    U(101) = number;
    F(143) = rate;
    U(29) = kOpen;
    U(80) = CoperApp::Now();
    m_w.step = 0;
    U(49) = 0;
    // Kept equal to U(49), or the next pass would take the end as a new stop command and choose
    // again.
    m_w.lastSrtState = 0;
    m_cfgDirty = true;
    m_warmDirty = true;
}

void cGas_Lift_App::EndTest()
{
    ChooseWinner();
    // 6 returns to the mode before the test. If the result is 5 the app stays in test mode with
    // the test ended and the winning rate in force.
    uint32_t e = U(82);
    if (e == 6)
        e = m_w.modeBeforeTest;
    SetMode(e);
    if (U(0) == 4) {
        m_w.lastRunStop = -1;
        U(45) = 0;
        U(29) = kClosed;
        // Intermittent mode resumes by itself after a test. prevMode is set as well, since Control
        // would otherwise see a mode change and clear this run command.
        U(83) = 1;
        m_w.prevMode = U(0);
    }
    m_cfgDirty = true;
}

void cGas_Lift_App::MakeAutoSteps()
{
    const uint32_t n = std::min<uint32_t>(U(47), 10);
    const float d = F(112);
    // The rates are centred on the present set point: five steps of 50 around 300 give 200, 250,
    // 300, 350 and 400. A limited rate is the base of the next one, so a minimum of 230 gives 230,
    // 280, 330, 380 and 430.
    float r = F(35) - static_cast<float>(n / 2) * d;
    for (uint32_t i = 0; i < n; ++i) {
        U(50 + i) = U(96);
        U(60 + i) = U(95);
        if (GlIsSet(F(138)) && r > F(138))
            r = F(138);
        if (GlIsSet(F(139)) && r < F(139))
            r = F(139);
        F(60 + i) = r;
        r += d;
    }
    m_cfgDirty = true;
}

void cGas_Lift_App::ApplyStepSetpoint()
{
    // Used on the return from a shutdown. A step not marked as running leaves the set point alone,
    // and one in its closed time asks for 0.
    const uint32_t k = m_w.step < 10 ? m_w.step : 9;
    if (U(70 + k) != 1)
        return;
    Ask(U(29) == kOpen || U(29) == kStabilize ? F(60 + k) : 0.0f);
}
