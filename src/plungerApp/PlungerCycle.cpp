// The cycle: seven states stepped once a second under the app lock.
#include <cmath>

#include "operApp/OperApp.h"
#include "plungerApp/PlungerApp.h"
#include "qxCommon/TimeUtils.h"

// Counts consecutive seconds: one false condition starts again from 0. A test such as counter > 60
// therefore needs 61 true seconds in a row.
void CplungerApp::Count(uint32_t& counter, bool condition)
{
    counter = condition ? counter + 1 : 0;
}

// A value equal to the threshold counts in neither direction and resets the counter.
void CplungerApp::CountDir(uint32_t& counter, float value, float threshold, uint8_t dir)
{
    Count(counter, (dir == 0 && value < threshold) || (dir == 1 && value > threshold));
}

// Publishes why the well stays shut, with target and elapsed time in both register pairs, and
// clears the open reason B(17). The arguments are copies, so passing T(1) keeps the target already
// shown.
bool CplungerApp::Hold(uint8_t code, uint32_t target, uint32_t elapsed)
{
    B(16) = code;
    B(17) = 0;
    T(1) = T(62) = target;
    T(2) = T(63) = elapsed;
    return true;
}

// Only raises a request byte, B(41) to open or B(39) to close.
void CplungerApp::SecondValve(bool open)
{
    if (open)
        B(41) = 1;
    else
        B(39) = 1;
}

// Runs one second of the state machine. With B(0) at 0 or 1 the state and its timers stand still
// and B(21) shows 3 or 5; the first pass after that clears it again.
void CplungerApp::RunCycle()
{
    if (B(0) == 1 || B(0) == 0) {
        B(21) = B(0) == 1 ? 5 : 3;
        SetAnnunciator(80);
        return;
    }
    if (B(21) == 3 || B(21) == 5)
        B(21) = 0;
    SetAnnunciator(static_cast<uint8_t>(48 + B(18)));
    // B(19) keeps the last state other than lock-out, and is saved on each change so that
    // StartCycle can resume there.
    if (B(18) != B(19) && B(18) != kPlFailed) {
        B(19) = B(18);
        m_cfgDirty = true;
        Schedule(kPlungerWriteDelayMs);
    }
    // Seconds since the last opening, as OpenWell clears it; OnClosed uses it for the minimum
    // cycle time.
    T(23) += 1;
    switch (B(18)) {
    case kPlFailed:
        if (!m_failedEntry)
            EnterFailed();
        break;
    case kPlClosing: OnClosing(); break;
    case kPlClosed: OnClosed(); break;
    case kPlArriving: OnArriving(); break;
    case kPlBlow: OnBlow(); break;
    case kPlArrived: OnArrived(); break;
    case kPlAfterFlow: OnAfterFlow(); break;
    default: break;
    }
}

// Adds the growth of the meter total F(13) to F(25). A falling total only moves the baseline:
// starting from 100, readings of 105, 2 and 6 add 5, 0 and 4, so a meter reset never subtracts.
void CplungerApp::VolumeStep()
{
    if (F(13) > F(21)) {
        F(25) += F(13) - F(21);
        F(21) = F(13);
    } else if (F(13) < F(21)) {
        F(21) = F(13);
    }
}

void CplungerApp::CommonClose(uint8_t reason)
{
    // Recorded before ImmediateClose changes the state.
    RecordClose(reason);
    ImmediateClose();
}

void CplungerApp::ImmediateClose()
{
    // Zero tells OnClosing that this is its first second.
    T(4) = 0;
    B(18) = kPlClosing;
    B(50) = 0;
    // B(80) arms hold 10 in OnClosed.
    if (B(79) != 0)
        B(80) = 1;
    if (B(35) != 0)
        SecondValve(false);
    m_closeRequest = true;
}

// Opens without writing a cycle record.
void CplungerApp::ImmediateOpen()
{
    OpenWell(0, false);
}

// Starts a new flow period: drops holds, the arrival flag B(12) and the lock-out code B(15), and
// restarts the timers.
void CplungerApp::OpenWell(uint8_t reason, bool record)
{
    // Recorded first, while the timers still hold the values of the closed period.
    if (record)
        RecordOpen(reason);
    for (int i : {16, 17, 13, 77, 101, 104, 12, 15})
        B(i) = 0;
    m_holdCounter = 0;
    m_failedEntry = false;
    for (int i : {9, 4, 15, 17, 11, 48, 50, 24, 30, 23, 58})
        T(i) = 0;
    m_openRequest = true;
    // Rebasing on the current total makes F(25) count from this opening.
    F(21) = F(13);
    F(25) = 0;
    B(18) = kPlArriving;
}

// ---- Closing and Closed ------------------------------------------------------------------

void CplungerApp::OnClosing()
{
    if (T(4) == 0) {
        m_closeRequest = true;
        if (B(75) == 0)
            B(45) = 1;
    }
    T(4) += 1;
    T(1) = T(62) = T(3);
    T(2) = T(63) = T(4);
    // Either of these waits ends the closing time early, because OnClosed is the state that times
    // them.
    const bool extraClose = B(81) != 0 && T(7) != 0;
    const bool lineHold = B(76) != 0 && B(77) != 0;
    VolumeStep();
    // With T(3) = 30 the state lasts 30 seconds and moves on in the 31st.
    if (T(4) <= T(3) && !extraClose && !lineHold) {
        if (B(49) != 0) {
            // Flags in B(50) that F(3) is still above F(29) after more than T(5) seconds of
            // closing.
            if (++T(6) > T(5) && F(3) > F(29))
                B(50) = 1;
        }
        return;
    }
    B(18) = kPlClosed;
    B(16) = B(17) = 0;
    // Adds the fall to the travelled miles (5280 feet each); OnArrived adds the rise.
    F(150) += F(26) / 5280.0f;
    // OnClosed counts on from these timers, so they have to start at 0.
    for (int i : {9, 0, 91, 15, 46, 17, 11, 19, 21, 48, 50, 6})
        T(i) = 0;
    B(22) = 1;
    m_stats29[1] += 1;
    VolumeStep();
    // Flow during closing still belongs to the ended cycle, so its record gets the volume only
    // now. B(2) selects the record, and nothing is stored if the log is too short.
    const uint32_t rec = B(2) == 0 ? 2 : 1;
    if (rec <= Records())
        SetRecF(Rec(rec), 8, F(25));
    m_cycleDirty = true;
}

// Advances the condition timers, then checks the holds in fixed order, then opens if a reason is
// left. A hold returns at once, so the first active one is what the user sees.
void CplungerApp::OnClosed()
{
    const uint32_t t = T(9) + 1;
    T(9) = T(2) = T(63) = t;

    // The timers run before any hold is checked, so conditions keep building up while a hold is
    // active.
    Count(T(15), F(17) < F(45));
    if (T(15) != 0)
        F(50) = F(17);
    CountDir(T(17), F(6), F(33), B(55));
    CountDir(T(46), F(5), F(30), B(53));
    CountDir(T(11), F(4), F(36), B(57));
    CountDir(T(19), F(10), F(58), B(59));
    CountDir(T(21), F(11), F(59), B(61));
    Count(T(91), F(20) < F(108));
    CountDir(T(48), F(8), F(120), B(131));
    CountDir(T(50), F(9), F(121), B(132));

    // Set off by OnArriving through B(77). After T(44) seconds the latch drops; B(78) then opens
    // at once with reason 14, otherwise the normal checks below decide.
    if (B(76) != 0 && B(77) != 0) {
        if (t <= T(44)) {
            Hold(6, T(44), t);
            return;
        }
        B(77) = 0;
        if (B(78) != 0) {
            OpenWell(14, true);
            return;
        }
    }
    // B(99) decides which of two similar holds applies. Mode 1 waits a fixed time and goes on to
    // the normal checks, mode 2 waits and opens, mode 3 waits until the condition timer passes its
    // limit.
    if (B(99) == 0) {
        if (B(102) != 0 && B(104) != 0 && (B(121) == 1 || B(121) == 2)) {
            if (t <= T(69)) {
                Hold(12, T(69), t);
                return;
            }
            B(104) = 0;
            if (B(121) == 2) {
                OpenWell(14, true);
                return;
            }
        }
        if (B(102) != 0 && B(121) == 3 && T(50) <= T(49)) {
            Hold(12, T(69), t);
            return;
        }
    } else if (B(101) != 0) {
        if (B(120) == 1 || B(120) == 2) {
            if (t <= T(68)) {
                Hold(11, T(68), t);
                return;
            }
            B(101) = 0;
            if (B(120) == 2) {
                OpenWell(14, true);
                return;
            }
        } else if (B(120) == 3 && T(48) <= T(68)) {
            Hold(11, T(68), t);
            return;
        }
    }
    if (B(69) != 0 && B(70) == B(71)) {
        Hold(4, T(1), t);
        return;
    }
    if (B(73) != 0 && ((B(74) == 0 && F(12) < F(60)) || (B(74) == 1 && F(12) > F(60)))) {
        Hold(5, T(1), t);
        return;
    }

    // The first match wins, so the order is the priority. With B(51) on and T(8) = 60, second 61
    // gives reason 1 whatever else is true. The reason alone does not open: the holds below can
    // still stop it.
    uint8_t reason = 0;
    const float pc = F(5);
    if (B(51) != 0 && t > T(8))
        reason = 1;
    else if (B(62) != 0 && F(19) >= F(55))
        reason = 4;
    else if (B(63) != 0 && F(20) >= F(42))
        reason = 19;
    else if (B(64) != 0 && ((B(65) == 0 && F(18) < F(39)) || (B(65) == 1 && F(18) > F(39))))
        reason = 5;
    else if (B(66) != 0 && F(18) >= F(39) && F(19) >= F(55))
        reason = 15;
    else if (B(67) != 0 && F(20) >= F(42) && F(19) >= F(55))
        reason = 20;
    else if (B(68) != 0 && T(15) > T(14) && pc >= F(7) * F(51))
        reason = 16;
    else if (B(68) != 0 && F(17) <= F(46) && pc >= F(7) * F(51))
        reason = 13;
    else if (B(124) != 0 && T(91) > T(90))
        reason = 24;
    else if (B(56) != 0 && T(11) > T(10))
        reason = 9;
    else if (B(54) != 0 && T(17) > T(16))
        reason = 10;
    else if (B(52) != 0 && T(46) > T(45))
        reason = 6;
    else if (B(58) != 0 && T(19) > T(18))
        reason = 11;
    else if (B(60) != 0 && T(21) > T(20))
        reason = 12;

    T(2) = t;
    T(1) = T(62) = T(8);

    if (B(81) != 0 && T(7) != 0) {
        // T(0) counts this wait separately from T(9). With T(7) = 10 the hold covers 10 seconds
        // and the 11th clears B(81), making it a one-time wait.
        T(0) += 1;
        if (T(7) >= T(0)) {
            Hold(2, T(7), T(0));
            return;
        }
        B(81) = 0;
        if (B(82) != 0) {
            OpenWell(14, true);
            return;
        }
    }
    if (B(72) != 0 && t < T(67)) {
        Hold(1, T(67), t);
        return;
    }
    // This hold has no time limit; it lasts as long as B(75) is set.
    if (B(75) != 0) {
        B(21) = 2;
        Hold(9, T(1), t);
        return;
    }
    // B(13) is set by OnArriving after a missed arrival and gives the plunger extra closed time.
    if (B(13) != 0) {
        if (t <= T(12)) {
            Hold(3, T(12), t);
            return;
        }
        B(13) = 0;
    }
    // Keeps at least T(22) seconds between openings.
    if (B(83) != 0 && T(23) < T(22)) {
        Hold(8, T(22), T(23));
        // Shows only the closed share of the cycle: 3600 - 600 - 30 gives 2970, while T(1) keeps
        // the full 3600.
        T(62) = T(22) - T(29) - T(3);
        return;
    }
    if (B(118) != 0) {
        const uint32_t now = T(73);
        bool inside = false;
        // Four windows, with start and end in T(82)/T(83) up to T(88)/T(89).
        for (int w = 0; w < 4; ++w)
            inside = inside || InTimeWindow(T(82 + 2 * w), T(83 + 2 * w), now);
        B(119) = inside ? 1 : 0;
        if (inside) {
            Hold(7, 0, 0);
            return;
        }
    }
    if (B(79) != 0 && B(80) != 0) {
        Hold(10, T(1), t);
        // Hold has just cleared B(17); putting the reason back shows that the well would otherwise
        // open.
        B(17) = reason;
        return;
    }
    B(16) = 0;
    B(17) = reason;
    if (reason != 0)
        OpenWell(reason, true);
}

// ---- Arriving, Blow, Arrived -------------------------------------------------------------

void CplungerApp::OnArriving()
{
    const uint32_t a = T(24) + 1;
    T(24) = T(2) = T(63) = a;
    T(30) += 1;
    T(1) = T(62) = T(25);
    VolumeStep();
    CountDir(T(48), F(8), F(90), B(100));
    CountDir(T(50), F(9), F(91), B(103));

    uint8_t reason = 0;
    // Tested in the single second T(43), not from then on. B(77) makes the next OnClosed apply its
    // hold.
    if (B(76) != 0 && a == T(43) && F(7) > F(73)) {
        reason = 17;
        B(77) = 1;
    } else if (B(99) != 0 && T(48) > T(47)) {
        reason = 25;
        B(101) = 1;
    } else if (B(102) != 0 && T(50) > T(49)) {
        reason = 26;
        B(104) = 1;
    } else if (B(84) != 0 && T(30) > T(29)) {
        reason = 1;
    }
    // A close reason found in the same second takes precedence over the arrival.
    if (reason == 0 && B(12) != 0) {
        B(18) = kPlArrived;
        B(13) = 0;
        if (B(110) != 0)
            SecondValve(false);
        return;
    }
    if (reason == 0 && a <= T(25)) {
        Count(T(58), F(3) < F(63));
        // Later tests overwrite earlier ones, so the highest code is the one logged.
        uint32_t code = 0;
        if (B(113) != 0 && a > T(61))
            code = 1;
        if (B(111) != 0 && F(1) < F(62))
            code = 2;
        if (B(112) != 0 && T(58) > T(57))
            code = 3;
        if (B(110) != 0 && F(5) < F(61))
            code = 4;
        if (code != 0 && B(35) == 23) {
            SecondValve(true);
            MarkRingStart(code);
        }
        return;
    }
    if (reason == 0) {
        // Non-arrival.
        if (W(22) == 0) {
            // The first miss of a run ends the runs of normal and too-fast arrivals; W(22) counts
            // misses in a row, W(12) all since the last start.
            W(22) = 1;
            W(13) = 0;
            W(21) = 0;
        } else {
            W(22) += 1;
        }
        B(22) = 4;
        W(12) += 1;
        if (B(1) != 0)
            AdjustOnSlow(F(28));
        if (B(105) != 0)
            B(13) = 1;
        // With W(7) = 10 the tenth miss in a row leads to the blow state if B(108) allows it,
        // otherwise to lock-out. Zero turns the limit off.
        if (W(7) != 0 && W(22) >= W(7)) {
            B(22) = 5;
            if (B(108) != 0) {
                B(18) = kPlBlow;
                T(60) = 0;
            } else {
                B(18) = kPlFailed;
                B(15) = 1;
            }
            return;
        }
        reason = 22;
    }
    ArrivalFields(a);
    if (B(35) == 22) {
        PushArrivalRing(T(24));
        SecondValve(false);
    }
    CommonClose(reason);
    T(30) = 0;
    T(24) = 0;
}

void CplungerApp::OnBlow()
{
    // Switching the blow off while it runs ends in lock-out.
    if (B(108) == 0) {
        B(18) = kPlFailed;
        B(15) = 1;
        return;
    }
    // A close request pending on entry ends the blow here and is recorded with reason 14.
    if (m_closeRequest) {
        T(4) = 0;
        B(18) = kPlClosing;
        B(50) = 0;
        if (B(79) != 0)
            B(80) = 1;
        PushArrivalRing(T(60));
        RecordClose(14);
        T(60) = 0;
        T(24) = 0;
        SecondValve(false);
        return;
    }
    const uint8_t h = m_localHour;
    bool start = T(60) == 0;
    // The end hour is excluded: 8 to 17 covers hours 8 through 16.
    const bool inWindow = B(114) != 0 && h >= B(115) && h < B(116);
    // Entering the window pauses the blow with both valves asked to close. B(117) latches the
    // pause until the hour equals B(116), when the blow starts again from zero.
    if (inWindow && B(117) == 0) {
        T(60) = 0;
        T(2) = 0;
        B(21) = 4;
        m_closeRequest = true;
        SecondValve(false);
        B(117) = 1;
    }
    if (B(117) != 0) {
        if (h != B(116))
            return;
        m_openRequest = true;
        T(60) = 0;
        B(21) = 0;
        B(117) = 0;
        start = true;
    }
    if (start) {
        // The blow lasts until an arrival or the blow time; the state stays.
        SecondValve(true);
        MarkRingStart(5);
        if (B(109) != 0)
            m_closeRequest = true;
    }
    const uint32_t b = T(60) + 1;
    T(60) = T(2) = T(63) = b;
    // The arrival timer runs on through the blow, so the arrival time counts from the opening.
    T(24) += 1;
    T(30) += 1;
    T(1) = T(62) = T(59);
    if (b > T(59) && B(12) == 0) {
        PushArrivalRing(b);
        CommonClose(22);
        if (B(1) != 0)
            AdjustOnSlow(F(28));
        T(60) = 0;
        T(24) = 0;
        SecondValve(false);
        return;
    }
    if (b < T(59) && B(12) != 0) {
        PushArrivalRing(b);
        T(60) = 0;
        if (B(109) == 0)
            SecondValve(false);
        B(18) = kPlArrived;
        B(13) = 0;
    }
}

// T(32) = 0 marks the first second for OnAfterFlow. T(30) is left alone, as it measures flow since
// the opening.
void CplungerApp::EnterAfterFlow()
{
    B(94) = 0;
    B(18) = kPlAfterFlow;
    for (int i : {32, 38, 42, 34, 54, 52, 36, 40, 66, 93})
        T(i) = 0;
    F(118) = F(119);
}

// Handles an arrival in one pass: each path leaves for lock-out, Closing or After Flow. It
// classifies the travel time, then decides whether the well may flow on.
void CplungerApp::OnArrived()
{
    B(47) = 1;
    if (F(26) > 0.0f) {
        // Without an arrival time the last speed stands.
        if (T(24) != 0)
            F(24) = F(26) / static_cast<float>(T(24));
        F(150) += F(26) / 5280.0f;
    }
    B(22) = 0;
    const uint32_t t = T(24);
    // With B(4) = 1 the arrival counts as normal without being classified.
    if (B(4) != 1) {
        if (t < T(28)) {
            B(22) = 6;
            if (W(21) == 0) {
                W(21) = 1;
                W(13) = 0;
                W(22) = 0;
            } else {
                W(21) += 1;
            }
            W(23) += 1;
            // W(20) too-fast arrivals in a row lock the well out; 0 disables the limit.
            if (W(20) != 0 && W(21) >= W(20)) {
                B(15) = 1;
                B(18) = kPlFailed;
                B(22) = 2;
                return;
            }
        } else if (t > T(28) && t < T(27)) {
            B(22) = 2;
            if (B(1) != 0)
                AdjustOnFast();
            W(13) = W(21) = W(22) = 0;
            W(8) += 1;
        } else if (t > T(26) && t < T(25)) {
            B(22) = 3;
            if (B(1) != 0)
                AdjustOnSlow(1.0f);
            W(13) = W(21) = W(22) = 0;
            W(9) += 1;
        } else {
            if (W(13) == 0) {
                W(13) = 1;
                W(21) = 0;
                W(22) = 0;
            } else {
                W(13) += 1;
            }
            W(10) += 1;
        }
    } else {
        W(10) += 1;
    }
    m_stats29[4] += 1;
    // While B(107) is set, W(15) arrivals close the well at once. With W(15) = 3 the fourth clears
    // the flag and goes on below.
    if (B(107) != 0) {
        if (W(15) > W(16)) {
            W(16) += 1;
            ArrivalFields(t);
            CommonClose(8);
            T(24) = 0;
            return;
        }
        B(107) = 0;
        W(16) = 0;
    }
    // After Flow is allowed only once W(6) has reached W(5); until then the arrival closes the
    // well. A slow arrival sets the count back to 0.
    if (W(5) <= W(6)) {
        EnterAfterFlow();
        ArrivalFields(t);
        T(24) = 0;
        return;
    }
    W(6) += 1;
    if (t > T(26)) {
        W(6) = 0;
        W(13) = W(21) = W(22) = 0;
        W(9) += 1;
        B(22) = 3;
    }
    ArrivalFields(t);
    CommonClose(8);
    // Cleared last, after the arrival time has gone into the record.
    T(24) = 0;
}

// ---- After Flow --------------------------------------------------------------------------

void CplungerApp::OnAfterFlow()
{
    if (T(32) == 0 && B(25) != 1)
        m_openRequest = true;
    const uint32_t s = T(32) + 1;
    T(32) = s;
    T(30) += 1;

    // B(21) becomes 1 once the closings counted by OnClosing reach W(17); the one begun here is
    // not counted yet.
    auto closeWith = [this](uint8_t reason) {
        CommonClose(reason);
        B(21) = (W(17) != 0 && m_stats29[1] >= W(17)) ? 1 : 0;
        B(94) = 0;
        B(107) = 0;
    };
    if (B(106) != 0) {
        if (W(15) > W(16)) {
            W(16) += 1;
            closeWith(8);
            return;
        }
        B(106) = 0;
        W(16) = 0;
    }
    if (B(84) != 0) {
        T(1) = T(62) = T(29);
        T(2) = T(63) = T(30);
    } else if (B(85) != 0) {
        T(1) = T(62) = T(31);
        T(2) = T(63) = s;
    } else {
        T(1) = T(62) = 0;
        T(2) = T(63) = T(30);
    }
    // Hands over from the second valve to the main one after T(55) seconds. Close conditions are
    // not tested until then.
    if (B(109) != 0 && B(35) == 22) {
        T(56) += 1;
        if (T(56) > T(55) || B(107) != 0) {
            T(56) = 0;
            SecondValve(false);
            m_openRequest = true;
        }
        return;
    }
    VolumeStep();
    // B(94) arms the test below once T(51) seconds have passed.
    if (B(92) != 0) {
        T(52) = s;
        if (s > T(51)) {
            B(94) = 1;
            T(52) = 0;
        }
    }
    if (B(94) != 0)
        Count(T(54), F(3) < F(93) && (B(6) != 0 || std::fabs(F(20)) < F(96)));
    Count(T(38), F(1) < F(64));
    Count(T(42), F(67) > F(3));
    Count(T(34), F(17) < F(86));
    CountDir(T(36), F(4), F(74), B(90));
    CountDir(T(40), F(6), F(70), B(88));
    CountDir(T(48), F(8), F(90), B(100));
    CountDir(T(50), F(9), F(91), B(103));
    // These two conditions start counting only after T(64) seconds of after flow.
    if (s > T(64)) {
        Count(T(66), F(102) > F(101));
        Count(T(93), F(125) > F(117));
    }
    // As in OnClosed, the first match wins. Reasons 25 and 26 also set the latches that become
    // holds there.
    uint8_t reason = 0;
    if (B(84) != 0 && T(30) + 1 > T(29))
        reason = 1;
    else if (B(85) != 0 && s > T(31))
        reason = 18;
    else if (B(91) != 0 && T(38) > T(37))
        reason = 2;
    else if (B(95) != 0 && T(42) > T(41))
        reason = 3;
    else if (B(96) != 0 && F(19) < F(83))
        reason = 4;
    else if (B(97) != 0 && F(18) < F(80))
        reason = 5;
    else if (B(86) != 0 && F(5) < F(77))
        reason = 6;
    else if (B(92) != 0 && T(54) > T(53))
        reason = 7;
    else if (B(89) != 0 && T(36) > T(35))
        reason = 9;
    else if (B(87) != 0 && T(40) > T(39))
        reason = 10;
    else if (B(99) != 0 && T(48) > T(47)) {
        reason = 25;
        B(101) = 1;
    } else if (B(102) != 0 && T(50) > T(49)) {
        reason = 26;
        B(104) = 1;
    } else if (B(130) != 0 && T(66) > T(65))
        reason = 23;
    else if (B(129) != 0 && T(93) > T(92))
        reason = 27;
    else if (B(98) != 0 && T(34) > T(33))
        reason = 13;
    else if (B(107) != 0)
        reason = 8;
    if (reason != 0)
        closeWith(reason);
}

// ---- Lock-out and restarts ---------------------------------------------------------------

void CplungerApp::EnterFailed()
{
    // Saved before the close requests below can change the valves.
    m_savedValves[0] = B(25);
    m_savedValves[1] = B(35);
    B(18) = kPlFailed;
    LogEvent(B(15) < 2 ? kPlEvLockout : kPlEvLockoutHigh, static_cast<float>(B(15)));
    PushLockoutRing();
    m_closeRequest = true;
    SecondValve(false);
    m_cycleDirty = true;
    // One lock-out, one entry: the next pass in state 0 does not repeat it.
    m_failedEntry = true;
}

// Leaves lock-out or a stop. B(20) = 1 goes straight to After Flow, 2 resumes the state in B(19)
// with the valves as B(26) and B(36) say, and any other value closes the well first.
void CplungerApp::StartCycle()
{
    W(5) = 0;
    W(12) = 0;
    if (B(20) == 1) {
        RecordOpen(28);
        EnterAfterFlow();
        T(30) = 0;
        if (B(35) != 0)
            SecondValve(false);
    } else if (B(20) == 2) {
        B(18) = B(19);
        if (B(26) != 0)
            m_openRequest = true;
        else
            m_closeRequest = true;
        SecondValve(B(36) != 0);
    } else {
        CommonClose(28);
        B(13) = 0;
    }
    B(15) = 0;
    // Lets the next lock-out run EnterFailed again.
    m_failedEntry = false;
    F(21) = F(13);
    m_valveCodes.push_back(99);
    m_stats29[0] = CoperApp::Now();
}

void CplungerApp::RestartCycle()
{
    // Starts from lock-out code 1, or from code 0 if B(0) is below 2. Otherwise, as with a higher
    // code, only the volume baseline moves and the state stays.
    if (B(15) <= 1 && (B(15) == 1 || B(0) < 2)) {
        StartCycle();
        W(13) = W(21) = W(22) = 0;
    } else {
        F(21) = F(13);
    }
}
