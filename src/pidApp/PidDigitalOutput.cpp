/*
 * Turns signed pulse requests into timed writes to a valve-control module, moving between idle,
 * pulse and rest. Pass is the entry: it handles the end of the driver first, then hands a wake to
 * Woken, and otherwise uses Left to see whether the running pulse or rest is over. Woken reads the
 * request and starts, restarts or stops a pulse through Start and StopPulse, or puts the request
 * off until the rest has ended. m_start and m_length describe the running pulse or rest, and
 * WaitFor derives the next wait from them.
 */
#include "pidApp/PidDigitalOutput.h"

#include <cstdlib>
#include <initializer_list>

namespace {

// Timer pairs of the two directions, in the order they are written.
constexpr uint16_t kPositiveTimers[2] = {49, 52};
constexpr uint16_t kNegativeTimers[2] = {51, 50};
constexpr uint16_t kPositiveOutputs[2] = {33, 36};
constexpr uint16_t kNegativeOutputs[2] = {35, 34};

}  // namespace

uint32_t PidDigitalOutput::Left(uint32_t now) const
{
    // Unsigned subtraction stays right when the tick wraps: start 0xFFFFFFFB and now 5 give 10 ms
    // gone.
    const uint32_t gone = now - m_start;
    return gone >= m_length ? 0 : m_length - gone;
}

int32_t PidDigitalOutput::WaitFor(uint32_t now) const
{
    if (m_phase == kIdle)
        return static_cast<int32_t>(kDoIdleWaitMs);
    const uint32_t left = Left(now);
    if (left == 0)
        return static_cast<int32_t>(kDoIdleWaitMs);
    // The cap of 1000 ms gives a long pulse regular passes, in which Pass can notice the end of
    // the driver and count a manual jog down.
    return static_cast<int32_t>(left > kDoIdleWaitMs ? kDoIdleWaitMs : left);
}

void PidDigitalOutput::StopPulse(PidDoEnv& env)
{
    const uint8_t module = static_cast<uint8_t>(m_module);
    const uint16_t* timers = m_direction > 0 ? kPositiveTimers : kNegativeTimers;
    const uint16_t* outputs = m_direction > 0 ? kPositiveOutputs : kNegativeOutputs;
    env.ModuleWriteU16(module, timers[0], 0);
    env.ModuleWriteU16(module, timers[1], 0);
    env.ModuleWriteByte(module, outputs[0], 0);
    env.ModuleWriteByte(module, outputs[1], 0);
}

void PidDigitalOutput::Start(PidDoEnv& env, uint32_t now, int32_t request, uint16_t stepOff)
{
    if (request == 0)
        return;
    const uint8_t module = static_cast<uint8_t>(m_module);
    const uint8_t endNegative = env.ModuleByte(module, kDoEndNegative);
    const uint8_t endPositive = env.ModuleByte(module, kDoEndPositive);
    // The timers take 16 bits, so the length is limited before the casts below: 70000 becomes
    // 65535, where a bare cast would give 4464.
    uint32_t length = static_cast<uint32_t>(std::abs(request));
    if (length > static_cast<uint32_t>(kDoRequestMax))
        length = kDoRequestMax;
    if (request < 0) {
        if (endNegative != 0) {
            env.DropRequest();
            return;
        }
        for (uint16_t i : kNegativeTimers)
            env.ModuleWriteU16(module, i, static_cast<uint16_t>(length));
    } else {
        if (endPositive != 0) {
            env.DropRequest();
            return;
        }
        // Off the end position of the negative direction: the step-off pulse.
        if (endNegative != 0 && stepOff != 0)
            length = stepOff;
        for (uint16_t i : kPositiveTimers)
            env.ModuleWriteU16(module, i, static_cast<uint16_t>(length));
    }
    m_phase = kPulse;
    m_start = now;
    m_length = length;
    m_direction = request < 0 ? -1 : 1;
}

void PidDigitalOutput::Woken(PidDoEnv& env, uint32_t now)
{
    const PidDoEnv::Request r = env.ReadRequest();
    m_rest = r.rest;
    // m_module starts at -1, so the first wake writes these bytes; later wakes do so only when the
    // module number has changed.
    if (m_module != r.module) {
        m_module = r.module;
        env.ModuleWriteByte(r.module, 41, 7);
        env.ModuleWriteByte(r.module, 44, 7);
        env.ModuleWriteByte(r.module, 42, 6);
        env.ModuleWriteByte(r.module, 43, 6);
        for (uint16_t i = 25; i <= 28; ++i)
            env.ModuleWriteByte(r.module, i, 1);
    }
    const int direction = r.pulse < 0 ? -1 : 1;
    switch (m_phase) {
    case kIdle:
        Start(env, now, r.pulse, r.stepOff);
        break;
    case kRest:
        m_readAfterRest = true;
        break;
    case kPulse:
        // The same direction starts the pulse anew from now instead of adding to it: with 200 ms
        // left, a request of 300 runs 300 ms more when no end input is set.
        if (r.pulse != 0 && direction == m_direction) {
            Start(env, now, r.pulse, r.stepOff);
            break;
        }
        StopPulse(env);
        if (r.rest != 0) {
            m_phase = kRest;
            m_start = now;
            m_length = r.rest;
            m_readAfterRest = true;
        } else {
            m_phase = kIdle;
            Start(env, now, r.pulse, r.stepOff);
        }
        break;
    }
}

int32_t PidDigitalOutput::Pass(PidDoEnv& env, uint32_t now, bool woken)
{
    if (env.Ending()) {
        if (m_phase != kIdle && m_module >= 0) {
            const uint8_t module = static_cast<uint8_t>(m_module);
            for (uint16_t i : {51, 50, 49, 52})
                env.ModuleWriteU16(module, i, 0);
        }
        m_phase = kIdle;
        return -1;
    }
    if (woken) {
        Woken(env, now);
        return WaitFor(now);
    }
    if (m_phase == kIdle)
        return WaitFor(now);
    if (Left(now) == 0) {
        if (m_phase == kPulse) {
            StopPulse(env);
            // The rest counts from the due end of the pulse, not from this pass: start 1000,
            // length 300 and a pass at 1310 let a 50 ms rest end at 1350.
            const uint32_t end = m_start + m_length;
            if (m_rest != 0) {
                m_phase = kRest;
                m_start = end;
                m_length = m_rest;
            } else {
                m_phase = kIdle;
            }
            // A pending wake means a newer request, which must be read; without one the finished
            // request is cleared.
            if (env.TakeWake())
                Woken(env, now);
            else
                env.DropRequest();
            return WaitFor(now);
        }
        // The rest is over.
        m_phase = kIdle;
        const bool again = m_readAfterRest || env.TakeWake();
        m_readAfterRest = false;
        if (again)
            Woken(env, now);
        return WaitFor(now);
    }
    if (m_phase == kPulse && env.ManualMode()) {
        if (env.TakeWake())
            Woken(env, now);
        else
            env.CountDown(static_cast<int32_t>(Left(now)) * m_direction);
    }
    return WaitFor(now);
}
