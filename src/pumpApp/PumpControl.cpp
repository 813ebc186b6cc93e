// The control logic of one pump: inputs, start and stop conditions with
// their delays, the run request, the fault state, outputs and the run and
// rest statistics. Every delay counts pump turns.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "commApp/CommLock.h"
#include "pumpApp/PumpApp.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/TimeUtils.h"

namespace {

// A flag change that waits for a delay: true on the turn it happens.
bool DelayPassed(uint32_t& down, uint32_t delay)
{
    // A zero delay acts at once and drops a countdown begun under an earlier, longer setting.
    if (delay == 0) {
        down = 0;
        return true;
    }
    // Zero means no countdown is under way, so the first call only arms it. With a delay of 3 the
    // calls leave 3, 2, 1, 0 and the fourth returns true. Expiry leaves 0, ready for the next
    // arming.
    if (down == 0) {
        down = delay;
        return false;
    }
    return --down == 0;
}

// Set after the delay while setCond holds, cleared after it while
// clearCond holds; between them the countdown is cleared.
void Hysteresis(uint8_t& flag, uint32_t& down, uint32_t delay, bool setCond, bool clearCond)
{
    // Both directions share one countdown, and the present flag value decides which of them can
    // use it. A turn that asks for the state already held falls to the last branch and clears the
    // count, so the condition must hold on consecutive turns.
    if (setCond && flag == 0) {
        if (DelayPassed(down, delay)) {
            flag = 1;
            down = 0;
        }
    } else if (clearCond && flag != 0) {
        if (DelayPassed(down, delay)) {
            flag = 0;
            down = 0;
        }
    } else {
        down = 0;
    }
}

constexpr uint8_t kAlarmGravity = 1u << 1;
constexpr uint8_t kAlarmBelow = 1u << 2;
constexpr uint8_t kAlarmIntake = 1u << 3;
constexpr uint8_t kAlarmSecond = 1u << 4;

}  // namespace

// One control pass: values are fetched without the lock, conditions become flags in b, the flags
// decide the run request b[1], and the measured run state b[4] is updated last. Conditions and
// decision therefore work with the b[4] and time counters of the previous turn.
void CpumpApp::RunControl(uint32_t pump)
{
    // Other apps' registers are read and written with this app's holds
    // released (an app that writes into this one while holding its own lock
    // would otherwise wait for us as we wait for it): the register
    // references and the analog output are taken first, the inputs read
    // unlocked, and the logic runs on the relocked record.
    if (pump >= m_pumps.size())
        return;
    const uint32_t now = Now();
    Register R[sizeof(PumpConfig::r) / sizeof(Register)];
    // A copy, because the record may change or move while the lock is released; the set() test and
    // the final output write also use this copy.
    std::memcpy(R, m_pumps[pump].cfg.r, sizeof R);
    auto set = [&](int i) { return !IsRegisterNull(&R[i]); };
    // Uses m[1] as the previous turn left it, since the new value is read only afterwards. With
    // f[16] = 2, f[15] = 0.5 and m[1] = 100 the output is 52.
    const float analog = m_pumps[pump].cfg.f[16] + m_pumps[pump].rt.m[1] * m_pumps[pump].cfg.f[15];
    float in[std::size(R)] = {};
    uint8_t flag[std::size(R)] = {};
    {
        AppLockReleased released(this);
        // 1. Analog output.
        if (set(8))
            SetRegFloat(&R[8], analog);
        for (int i : {0, 1, 2, 3, 4, 10, 11, 12})
            if (set(i))
                in[i] = GetRegFloat(&R[i]);
        for (int i : {5, 6, 7})
            if (set(i))
                flag[i] = GetRegU8(&R[i]);
    }
    // The app may have stopped or the pump list shrunk while unlocked, so both are checked again
    // before a reference into m_pumps is taken.
    if (IsStopped() || pump >= m_pumps.size())
        return;
    PumpRecord& p = m_pumps[pump];
    PumpConfig& c = p.cfg;
    PumpRuntime& r = p.rt;
    uint8_t* B = c.b;
    uint16_t* W = c.w;
    float* F = c.f;
    uint32_t* D = c.d;
    uint8_t* b = r.b;
    float* m = r.m;
    bool runOutput = false;  // the run output is due, with its value
    uint8_t runValue = 0;

    // 2. Inputs.
    if (set(3)) m[5] = in[3];
    // Without a register m[1], m[4], m[5], m[15] and m[16] keep their last value, while m[17] and
    // m[3] fall back to m[18] and m[19].
    if (set(1)) m[1] = in[1];
    if (set(10)) m[15] = in[10];
    if (set(2)) m[4] = in[2];
    if (set(11)) m[16] = in[11];
    m[17] = set(12) ? in[12] : m[18];
    m[3] = set(4) ? in[4] : m[19];
    {
        float v = set(0) ? in[0] : -1.0f;
        bool bad = !set(0) || v < 0.0f;
        // The offset F[3] is added only to a valid reading, and the sum is tested again: 3 with an
        // offset of -5 gives -2, which counts as bad and is stored as 0.
        if (!bad && B[3] != 0) {
            v += F[3];
            bad = v < 0.0f;
        }
        if (bad) {
            v = 0.0f;
            b[3] = 1;
            b[2] |= kAlarmIntake;
        } else {
            b[3] = 0;
            b[2] &= static_cast<uint8_t>(~kAlarmIntake);
        }
        m[0] = v;
    }
    // Written as a negated comparison so that NaN also ends up as 0 with the alarm bit set.
    if (!set(1) || !(m[1] > 0.0f)) {
        m[1] = 0.0f;
        b[2] |= kAlarmSecond;
    } else {
        b[2] &= static_cast<uint8_t>(~kAlarmSecond);
    }
    if (set(7)) B[21] = flag[7];
    if (set(5)) B[22] = flag[5];
    if (set(6)) B[23] = flag[6];
    r.c[50] = now;

    const bool running = b[4] != 0;
    // 3. Condition 6: inside the band.
    {
        // Both limits belong to the band, and entering and leaving it wait for the same delay
        // D[5].
        const bool inside = m[5] >= F[5] && m[5] <= F[4];
        Hysteresis(b[16], r.c[45], D[5], inside, !inside);
    }
    // 4. Condition 2: at once at or below the limit, cleared after the delay.
    if (m[1] <= F[6]) {
        b[12] = 1;
        r.c[41] = 0;
    } else {
        Hysteresis(b[12], r.c[41], D[1], false, true);
    }
    // 5. Time.
    if (b[7] == 0) {
        if (!running)
            b[15] = r.c[7] >= W[11] ? 1 : 0;
        else if (r.c[6] >= W[9])
            b[15] = 0;
    }
    // 6. Time of day.
    b[31] = InTimeWindow(D[12], D[13], now) || InTimeWindow(D[14], D[15], now) ? 1 : 0;
    // 7. Condition 4.
    Hysteresis(b[14], r.c[43], D[3], m[4] < F[8], m[4] > F[7]);
    // 8. Level.
    {
        // Only the two bits computed here are replaced; the intake and second pressure bits set in
        // step 2 survive and also make b[2] nonzero below. The self-comparison catches NaN in
        // F[0].
        b[2] = static_cast<uint8_t>((b[2] & ~(kAlarmGravity | kAlarmBelow)) |
                                    (F[0] < 0.4f || F[0] > 4.0f || !(F[0] == F[0]) ? kAlarmGravity : 0) |
                                    (m[0] < m[1] ? kAlarmBelow : 0));
        bool evaluate = true;
        if (b[2] != 0) {
            if (B[18] == 0) {
                b[11] = 0;
                m[2] = 0.0f;
                evaluate = false;
            } else if (B[18] == 1) {
                B[11] = 0;
                evaluate = false;
            }
        } else {
            // Reached only with no alarm bit set, so F[0] lies within 0.4 to 4.0 and the division
            // is sound. With m[0] = 30, m[1] = 10, F[18] = 2 and F[0] = 0.8 the result is 50.
            m[2] = (m[0] - m[1]) * F[18] / F[0];
        }
        if (evaluate)
            Hysteresis(b[11], r.c[40], D[0], m[2] > F[1], m[2] < F[2]);
    }
    // 9. Current.
    if (r.c[10] > 0) {
        if (--r.c[10] == 0)
            b[13] = static_cast<uint8_t>(b[13] & ~2u);
    } else if (b[13] == 3) {
        if (running)
            r.c[10] = std::max<uint32_t>(2u * B[6], W[16]);
    } else if (!running) {
        b[13] = 3;
        r.c[10] = 0;
    } else {
        if (m[17] < F[10]) {
            if (b[20] != 1 && DelayPassed(r.c[42], D[2]))
                b[20] = 1;
        } else if (m[17] > F[9]) {
            if (b[20] != 2 && DelayPassed(r.c[42], D[2]))
                b[20] = 2;
        } else {
            b[20] = 0;
            r.c[42] = 0;
        }
        if (b[20] != 0) {
            // Value 2 has bit 0 clear, which is stop cause 3 in the decision. After W[10] turns
            // the hold ends, and the next turn with the pump at rest sets 3, permitting a start
            // again.
            b[13] = 2;
            r.c[10] = W[10];
        }
    }
    // 10. External.
    if (B[21] != 0)
        b[17] = 1;
    else if (B[23] == 0)
        b[17] = 0;
    else if (B[22] != 0)
        b[17] = 1;
    // 11. Cool-down.
    b[18] = running || r.c[7] >= W[0] ? 1 : 0;
    // 12. Low flow.
    if (m[15] < F[17]) {
        if (b[19] == 0 && DelayPassed(r.c[48], D[8]))
            b[19] = 1;
    } else {
        b[19] = 0;
        r.c[48] = 0;
    }
    // 13. Restart.
    if (running && b[29] == 0) {
        if (D[7] == 0) {
            b[28] = b[29] = 1;
        } else if (DelayPassed(r.c[46], D[7])) {
            b[29] = 1;
        }
    } else if (running) {
        if (m[16] >= F[19]) {
            r.c[49] = 0;
        } else if (DelayPassed(r.c[49], D[9])) {
            b[28] = b[29] = 0;
        }
    } else if (r.c[5] > 5) {
        b[28] = 1;
        b[29] = 0;
        r.c[49] = 0;
    }

    // 14. Decision.
    if (b[10] != 0) {
        b[10] = 0;
        r.restartStart = 6;
    } else if (r.restartStart > 0) {
        --r.restartStart;
    }
    uint8_t& fault = b[7];
    bool faultSteps = true;  // steps 6 and 7
    bool clearOnly = false;  // step 7 alone
    if (B[17] != 0 && B[21] == 0) {
        const uint8_t was = b[1];
        b[1] = b[17] != 0 ? 1 : 0;
        if (was == 1 && b[1] == 0)
            AddLogEntry(pump, 9);
    } else {
        struct Cause {
            bool applies;
            uint8_t code;
        };
        // The order is a priority: the first cause that applies supplies the logged code. In each
        // pair B enables the condition and b holds its state.
        const Cause stops[] = {
            {B[19] != 0, 9},
            {B[16] != 0 && b[16] == 0, 6},
            {B[12] != 0 && b[12] == 0, 2},
            {B[15] != 0 && b[15] == 0, 5},
            {B[30] != 0 && b[31] == 0, 11},
            {B[14] != 0 && b[14] == 0, 4},
            {B[27] != 0 && b[28] == 0, 10},
            {B[11] != 0 && b[11] == 0, 1},
            {B[13] != 0 && (b[13] & 1) == 0, 3},
            {B[24] != 0 && b[18] == 0, 8},
        };
        const Cause* stop = nullptr;
        for (const Cause& s : stops)
            if (s.applies) {
                stop = &s;
                break;
            }
        bool starts = true;
        if (stop != nullptr && fault == 0) {
            starts = false;
            if (b[1] == 1) {
                b[1] = 0;
                AddLogEntry(pump, stop->code);
            } else {
                clearOnly = true;
            }
        }
        if (starts) {
            const Cause begins[] = {
                {B[16] != 0 && b[16] != 0, 6},
                {B[15] != 0 && b[15] != 0, 5},
                {B[30] != 0 && b[31] != 0, 11},
                {B[14] != 0 && b[14] != 0, 4},
                {B[11] != 0 && b[11] != 0, 1},
                {B[13] != 0 && (b[13] & 1) != 0, 3},
                {B[25] != 0 && b[19] != 0, 12},
                {r.restartStart > 0, 9},
            };
            // One cause is enough to start. The entry is written only when b[1] changes, with the
            // top bit marking a start: code 4 is logged as 132, while a stop for the same
            // condition is logged as 4.
            for (const Cause& s : begins)
                if (s.applies) {
                    if (b[1] == 0) {
                        AddLogEntry(pump, static_cast<uint8_t>(s.code | 128));
                        b[1] = 1;
                    }
                    break;
                }
        }
    }
    if (faultSteps && !clearOnly) {
        // Fault 1 waits for a nonzero B[10], then becomes 2 with the count loaded. With B[10] = 3
        // the fault clears on the third turn after that. With B[10] at 0 only b[32] clears it
        // here.
        if (fault == 1 && B[10] != 0) {
            r.faultDown = B[10];
            fault = 2;
        } else if (fault == 2) {
            if (r.faultDown > 0)
                --r.faultDown;
            if (r.faultDown == 0 && B[10] != 0) {
                AddLogEntry(pump, 14);
                b[0] = 4;
                fault = 0;
            }
        }
    }
    if (b[32] != 0) {
        AddLogEntry(pump, 14);
        b[0] = 4;
        b[32] = 0;
        fault = 0;
    }
    // Compares the request with the measured state, so the output is repeated on later turns until
    // the pump follows. The write itself waits for the end of the pass because it needs the lock
    // released.
    if (B[2] == 2 && !(c.b[1] == 6 && b[1] == 0) && b[1] != b[4] && fault == 0) {
        if (set(9)) {
            runOutput = true;
            runValue = static_cast<uint8_t>(B[26] != 0 ? b[1] == 0 : b[1] != 0);
        }
        if (B[28] != 0)
            b[0] = b[1] != 0 ? (B[29] != 0 ? 8 : 7) : 6;
    }

    // 15. Statistics.
    if (!(m[3] >= 0.1f)) {
        if (b[4] != 0) {
            ++W[6];
            r.c[5] = 0;
            r.c[12] = now;
            if (fault != 0) {
                ++W[13];
                AddLogEntry(pump, 15);
            }
        }
        b[4] = 0;
        ++r.c[9];
        ++r.c[5];
    } else {
        m[6] = m[17];
        if (b[4] == 0) {
            ++W[5];
            r.c[4] = 0;
            r.c[11] = now;
        }
        b[4] = 1;
        ++r.c[8];
        ++r.c[4];
    }
    // Turn counts become minutes by dividing by 60, so 150 turns give 2, capped at 65535 to fit
    // the 16-bit word.
    W[1] = static_cast<uint16_t>(std::min<uint32_t>(r.c[8] / 60, 0xFFFF));
    W[3] = static_cast<uint16_t>(std::min<uint32_t>(r.c[9] / 60, 0xFFFF));
    r.c[6] = r.c[4] / 60;
    r.c[7] = r.c[5] / 60;
    r.dailyState = CheckDailyHour(B[4], r.dailyState);
    // Must follow the minute totals above, which are copied as the finished day. W[1] and W[3] are
    // not cleared here; the next turn recomputes them from the zeroed counters.
    if (r.dailyState == 1) {
        W[2] = W[1];
        W[4] = W[3];
        r.c[8] = r.c[9] = 0;
        W[7] = W[5];
        W[5] = 0;
        W[8] = W[6];
        W[6] = 0;
        W[14] = W[13];
        W[13] = 0;
    }
    // 16. Type 1: the second pressure is the drive's setpoint.
    if (c.b[1] == 1) {
        // Byte offset 84 is float 21 of area A. The value is the checked m[1], so an unusable
        // reading is passed on as 0.
        std::memcpy(p.areaA + 84, &m[1], sizeof(float));
        if (B[2] == 2)
            QueueDeviceWrite(pump, 104, 221, m[1]);
    }
    // Kept last because releasing the lock can invalidate p and the pointers taken from it; only
    // local copies are used from here on.
    if (runOutput) {
        AppLockReleased released(this);
        SetRegU8(&R[9], runValue);
    }
}
