// The tube switcher half of the station: opening and closing the tubes'
// valves to follow the flow, the valve and communication watches, the
// outputs and the claim table that keeps two stations off one meter run.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppTable.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "stationApp/StationApp.h"


// Runs a bank of tubes so that open tubes match the flow. SwitcherPass reads each item's flow,
// valve and communication state, and its limit checks on the current tube open or close another
// one. OpenTube and CloseTube write no registers: they set the open flag and leave pending levels,
// which CollectOutputs later turns into register writes. That writing also starts the flow-fail
// counter, which SwitcherPass runs down. Mode 0 marks items the automatic choice may use, and a
// comm or flowFail state of 0 means failed.
bool CStationApp::Blocked(int i) const
{
    return (m_sw[i].commAction == 2 && m_ss[i].comm == 0) || (m_sw[i].flowFailAction == 2 && m_ss[i].flowFail == 0);
}

int CStationApp::ItemOfTube(int32_t id) const
{
    for (int i = 0; i < m_set.switcherSize && i < kStationItems; ++i)
        if (id != 0 && m_sw[i].tube == id)
            return i;
    return -1;
}

// Records an open request. Code 0 leaves out the tube's event, which DriveAgain relies on.
void CStationApp::OpenTube(int i, uint32_t code)
{
    if (i < 0 || i >= m_set.switcherSize) {
        AddEventByte(0, 51, 1, static_cast<uint8_t>(i));
        return;
    }
    if (code != 0)
        AddEventNone(m_sw[i].tube, code);
    m_ss[i].open = 1;
    const uint8_t pol = m_sw[i].polarity ? 1 : 0;
    // The active level is the inverse of polarity: polarity 0 drives 1 and rests at 0, polarity 1
    // drives 0 and rests at 1.
    m_rt[i].openValue = pol ^ 1;
    m_rt[i].openPending = 1;
    // With doType 1 the levels are held, so the opposite output must go to rest along with this
    // one. With doType 0 CollectOutputs returns both to rest after the pulse.
    if (m_sw[i].doType == 1) {
        m_rt[i].closeValue = pol;
        m_rt[i].closePending = 1;
    }
}

void CStationApp::CloseTube(int i, uint32_t code)
{
    if (i < 0 || i >= kStationItems)
        return;
    const uint8_t pol = m_sw[i].polarity ? 1 : 0;
    m_rt[i].closeValue = pol ^ 1;
    m_rt[i].closePending = 1;
    if (m_sw[i].doType == 1) {
        m_rt[i].openValue = pol;
        m_rt[i].openPending = 1;
    }
    if (code != 0)
        AddEventNone(m_sw[i].tube, code);
    // Cleared before the calls below, because OpenPrimary acts only on a closed tube and
    // UpdateCurrentTube picks among open ones.
    m_ss[i].open = 0;
    if (m_sw[i].tube == m_set.primary && m_set.switchControl == 0)
        SelectPrimary();
    UpdateCurrentTube();
}

// Does nothing unless switchControl is 0 and the primary is a listed, closed item in mode 0, so
// callers may call it without checking.
void CStationApp::OpenPrimary()
{
    if (m_set.primary == 0 || m_set.switchControl != 0)
        return;
    const int i = ItemOfTube(m_set.primary);
    if (i >= 0 && m_sw[i].mode == 0 && !m_ss[i].open)
        OpenTube(i, 4);
}

// Takes the first in-use item in mode 0 as primary. Failing that, it falls back to the last item's
// tube, or keeps the present primary when that last slot is empty.
void CStationApp::SelectPrimary()
{
    const int size = std::clamp<int>(m_set.switcherSize, 0, kStationItems);
    if (size == 0) {
        if (m_set.primary == 0)
            AddEventText(0, 15, "None", "n/a");
        else
            OpenPrimary();
        return;
    }
    for (int i = 0; i < size; ++i)
        if (InUse(i) && m_sw[i].mode == 0) {
            m_set.primary = m_sw[i].tube;
            OpenPrimary();
            return;
        }
    const int32_t last = m_sw[size - 1].tube;
    if (m_set.primary != 0) {
        if (last == 0 || last == m_set.primary) {
            OpenPrimary();
            return;
        }
    } else {
        int32_t first = 0;
        // Searches every slot, even those beyond switcherSize, for a first non-zero tube.
        for (int i = 0; i < kStationItems && first == 0; ++i)
            first = m_sw[i].tube;
        if (first == 0) {
            AddEventText(0, 15, "None", "n/a");
            return;
        }
        m_set.primary = first;
        if (last == 0 || last == first) {
            OpenPrimary();
            return;
        }
    }
    // Reached only when the last item's tube differs from the primary. With tubes 11, 12, 13,
    // primary 11 and no item accepted by the loop above, the primary becomes 13.
    char o[65], n[65];
    TubeName(m_set.primary, o);
    TubeName(last, n);
    AddEventText(0, 29, o, n);
    m_set.primary = last;
    m_cfgChanged = 1;
    OpenPrimary();
}

// The current tube is the open, unblocked mode 0 tube with the highest index, leaving out the
// primary, which is the fallback. With items 0 to 2 open and item 0 primary, it is item 2. The
// limits in SwitcherPass are judged on this tube alone.
void CStationApp::UpdateCurrentTube()
{
    int32_t candidate = m_set.primary;
    for (int i = std::clamp<int>(m_set.switcherSize, 0, kStationItems) - 1; i >= 0; --i)
        if (InUse(i) && !Blocked(i) && m_sw[i].mode == 0 && m_ss[i].open && m_sw[i].tube != m_set.primary) {
            candidate = m_sw[i].tube;
            break;
        }
    if (candidate == m_tot.currentTube)
        return;
    char o[65], n[65];
    if (m_tot.currentTube == 0)
        std::snprintf(o, sizeof o, "n/a");
    else
        TubeName(m_tot.currentTube, o);
    TubeName(candidate, n);
    AddEventText(0, 79, o, n);
    m_tot.currentTube = candidate;
    m_warmChanged = 1;
}

// Opens the lowest-indexed closed tube that is eligible. When none is left, the latch keeps events
// 18 and 9 from repeating on every later expiry of the delay, until an opening here clears it.
void CStationApp::SwitchUp(int i)
{
    if (!m_maxOpenLatch)
        AddEventFloat(0, 18, m_sw[i].pvHigh, m_ss[i].pv);
    for (int n = 0; n < m_set.switcherSize; ++n)
        if (InUse(n) && !Blocked(n) && m_sw[n].mode == 0 && !m_ss[n].open) {
            OpenTube(n, 4);
            m_maxOpenLatch = 0;
            UpdateCurrentTube();
            return;
        }
    if (!m_maxOpenLatch) {
        AddEventNone(0, 9);
        m_maxOpenLatch = 1;
    }
}

// Searches from the highest index down, the reverse of SwitchUp, and passes over the primary so
// that low flow cannot close it.
void CStationApp::SwitchDown()
{
    for (int i = std::clamp<int>(m_set.switcherSize, 0, kStationItems) - 1; i >= 0; --i)
        if (InUse(i) && !Blocked(i) && m_sw[i].mode == 0 && m_ss[i].open && m_sw[i].tube != m_set.primary) {
            AddEventFloat(0, 17, m_sw[i].pvLow, m_ss[i].pv);
            CloseTube(i, 3);
            UpdateCurrentTube();
            return;
        }
}

bool CStationApp::IsTubeTaken(int32_t id, bool checkOwn)
{
    if (id == 0)
        return false;
    bool entry = false;
    for (int k = 0; k < m_set.totalizerSize && k < kStationItems; ++k)
        entry = entry || m_tubes[k].id == id;
    if (!entry || id < 0) {
        // A positive id that is missing from the totalizer's tubes counts as taken, so it cannot
        // be used. Negative ids are not looked up in the claim table, only in this station's own
        // items, and only if checkOwn is set.
        if (id > 0)
            return true;
        if (!checkOwn)
            return false;
        return ItemOfTube(id) >= 0;
    }
    for (int app = 1; app < kStationClaimRows; ++app) {
        // This station's own row is skipped, or its own claims would count as conflicts.
        if (app == m_appNo)
            continue;
        for (int item = 0; item < kStationItems; ++item)
            if (StationClaimOf(app, item) == static_cast<uint32_t>(id)) {
                char line[96];
                std::snprintf(line, sizeof line, " Station@%d Tube %d in use already by switcher @%d-%d\n", m_appNo,
                              static_cast<int>(id), app, item);
                LogSystemEvent(line);
                return true;
            }
    }
    return false;
}

void CStationApp::SwitcherPass()
{
    UpdateCurrentTube();
    const int size = std::clamp<int>(m_set.switcherSize, 0, kStationItems);
    for (int i = 0; i < size && !AppExiting.load(); ++i) {
        if (!InUse(i))
            continue;
        SwitcherItemConfig& c = m_sw[i];
        SwitcherItemState& s = m_ss[i];
        SwitcherRuntime& rt = m_rt[i];
        // 1. PV.
        float pv;
        // NaN remains if no tube or source matches. Every comparison with it is false, so neither
        // limit counts and a flow-derived valve state becomes 2.
        SetFloatNaN(&pv);
        for (int k = 0; k < m_set.totalizerSize && k < kStationItems; ++k)
            if (m_tubes[k].id == c.tube && c.pvSource >= 1 && c.pvSource <= 5) {
                pv = m_ts[k].values[c.pvSource - 1];
                break;
            }
        s.pv = pv;
        // 2. Valve state.
        if (c.actualSource == 1) {
            const bool oSet = !IsRegisterNull(&c.fullOpen), cSet = !IsRegisterNull(&c.fullClose);
            const uint8_t o = rt.fullOpen, cl = rt.fullClose;
            // With both contacts wired, exactly one must be set; both or neither gives 2,
            // undetermined. With a single contact, its absence is read as the opposite position.
            if (oSet && cSet)
                rt.valve = (o && !cl) ? 1 : (cl && !o) ? 0 : 2;
            else if (cSet)
                rt.valve = cl ? 0 : 1;
            else if (oSet)
                rt.valve = o == 0 ? 0 : 1;
            else
                rt.valve = 2;
        } else {
            rt.valve = std::isnan(pv) ? 2 : pv > c.lowCutoff ? 1 : 0;
        }
        // 3. Limits.
        if (m_set.switchControl == 0 && c.tube == m_tot.currentTube) {
            if (pv > c.pvHigh) {
                // The counter counts passes over the limit in a row. With highDelay 3 it goes 1,
                // 2, 3 and the fourth pass switches; with 0 the second pass does, since a counter
                // of 0 never fires.
                if (rt.highCounter != 0 && rt.highCounter >= c.highDelay) {
                    rt.highCounter = 0;
                    SwitchUp(i);
                } else {
                    ++rt.highCounter;
                }
            } else {
                rt.highCounter = 0;
                if (pv < c.pvLow) {
                    if (rt.lowCounter != 0 && rt.lowCounter >= c.lowDelay) {
                        rt.lowCounter = 0;
                        SwitchDown();
                    } else {
                        ++rt.lowCounter;
                    }
                } else {
                    rt.lowCounter = 0;
                }
            }
        } else {
            // A tube that becomes current later must start its delays from zero.
            rt.highCounter = rt.lowCounter = 0;
        }
        // 4. Communication watch.
        if (!IsRegisterNull(&c.commStatus) && c.commAction != 0) {
            // A commRead of 0 is a good read and restarts the count. With commDelay 3, the fourth
            // bad read in a row declares the failure. Recovery sets comm to 1 but leaves the mode
            // as it is.
            if (rt.commRead == 0) {
                rt.commCounter = 0;
                if (s.comm == 0)
                    AddEventByte(c.tube, 12, 0, 1);
                s.comm = 1;
            } else if (s.comm != 0) {
                ++rt.commCounter;
                if (rt.commCounter > c.commDelay) {
                    rt.commCounter = 0;
                    s.comm = 0;
                    AddEventByte(c.tube, 12, 1, 0);
                    if (c.commAction == 2) {
                        const uint8_t old = c.mode;
                        // Leaving mode 0 has to come before CloseTube, whose SelectPrimary could
                        // otherwise pick and reopen this same item.
                        c.mode = 1;
                        AddEventByte(c.tube, 50, old, 1);
                        CloseTube(i, 3);
                    }
                }
            }
        } else {
            rt.commCounter = 0;
            s.comm = 2;
        }
        // 5. Flow-fail watch.
        const uint8_t agree = s.open ? 1 : 0;
        if (rt.flowFailCounter != 0) {
            // CollectOutputs starts the counter at 1 when a command goes out. With flowFailDelay
            // 5, five passes without agreement bring it to 6, and the next one declares the
            // failure.
            if (rt.flowFailCounter > c.flowFailDelay) {
                rt.flowFailCounter = 0;
                // Closing the failed tube starts a new watch; this test keeps a second timeout
                // from reporting the failure again.
                if (s.flowFail != 0) {
                    if (c.flowFailAction == 1) {
                        s.flowFail = 0;
                        AddEventNone(c.tube, s.open ? 14 : 13);
                    } else if (c.flowFailAction == 2) {
                        s.flowFail = 0;
                        const uint8_t old = c.mode;
                        c.mode = 1;
                        // Logged before CloseTube, which clears the open flag that selects the
                        // event.
                        AddEventNone(c.tube, s.open ? 14 : 13);
                        AddEventByte(c.tube, 50, old, 1);
                        CloseTube(i, 3);
                    } else {
                        s.flowFail = 2;
                    }
                }
            } else {
                ++rt.flowFailCounter;
                if (rt.valve == agree) {
                    rt.flowFailCounter = 0;
                    if (c.flowFailAction != 0)
                        s.flowFail = 1;
                }
            }
        } else if (rt.valve == agree && c.flowFailAction != 0) {
            s.flowFail = 1;
        }
    }
}

// Appends the due writes and clears their pending flags. Items not in use are passed over with
// their flags still set.
void CStationApp::CollectOutputs(std::vector<RegWrite>& writes)
{
    if (m_doPending) {
        if (!IsRegisterNull(&m_set.doRegister))
            writes.push_back({m_set.doRegister, m_doOutput});
        m_doPending = 0;
    }
    if (!m_set.switcherEnable)
        return;
    for (int i = 0; i < m_set.switcherSize && i < kStationItems; ++i) {
        if (!InUse(i))
            continue;
        const SwitcherItemConfig& c = m_sw[i];
        SwitcherRuntime& rt = m_rt[i];
        auto put = [&](const Register& r, uint8_t v) {
            if (!IsRegisterNull(&r))
                writes.push_back({r, v});
        };
        if (rt.openPending) {
            put(c.openDo, rt.openValue);
            rt.openPending = 0;
            rt.flowFailCounter = 1;
            if (c.doType == 0)
                rt.pulseCounter = 1;
        }
        if (rt.closePending) {
            put(c.closeDo, rt.closeValue);
            rt.closePending = 0;
            rt.flowFailCounter = 1;
            if (c.doType == 0)
                rt.pulseCounter = 1;
        }
        // Runs in the same call that sent the active level. With pulseLength 3 the counter goes 1
        // to 2, then 2 to 3, and the third call writes the rest level to both outputs.
        if (rt.pulseCounter != 0) {
            if (rt.pulseCounter < c.pulseLength) {
                ++rt.pulseCounter;
            } else {
                rt.pulseCounter = 0;
                const uint8_t rest = c.polarity ? 1 : 0;
                put(c.openDo, rest);
                put(c.closeDo, rest);
            }
        }
    }
}

void CStationApp::DriveAgain(int i, bool)
{
    if (m_ss[i].open)
        OpenTube(i, 0);
    else
        CloseTube(i, 0);
}

// Settles the primary, then drops conflicting tubes and publishes the claims, and only then issues
// commands, so a dropped tube is not driven.
void CStationApp::StartupPass()
{
    if (m_set.switcherEnable && (m_set.primary == 0 || ItemOfTube(m_set.primary) < 0))
        SelectPrimary();
    UpdateCurrentTube();
    for (int i = 0; i < kStationItems; ++i) {
        // checkOwn is false because a negative id would otherwise find itself in this station's
        // items and be dropped.
        if (IsTubeTaken(m_sw[i].tube, false)) {
            char n[65];
            TubeName(m_sw[i].tube, n);
            AddEventText(m_sw[i].tube, 32, n, "None");
            m_sw[i].tube = 0;
            m_cfgChanged = 1;
        }
        ClaimRowSet(i, static_cast<uint32_t>(m_sw[i].tube));
    }
    OpenPrimary();
    SetDoFromState(false);
    if (m_set.switcherEnable)
        for (int i = 0; i < m_set.switcherSize && i < kStationItems; ++i)
            if (InUse(i) && m_sw[i].doType == 1) {
                if (m_ss[i].open)
                    OpenTube(i, 4);
                else
                    CloseTube(i, 3);
            }
}

void CStationApp::DisableSwitcher()
{
    // The items are reset first, as the loop depends on switcherSize, which is zeroed below.
    for (int i = 0; i < m_set.switcherSize && i < kStationItems; ++i)
        ResetSwitcherItem(i);
    ClearClaimRow();
    m_set.switcherSize = 0;
    m_set.primary = 0;
    m_tot.currentTube = 0;
}
