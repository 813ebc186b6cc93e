// The timed valve pulses of a PID app with a digital output: positive
// requests on one timer pair of a valve-control module, negative ones on
// the other, end inputs that stop a move at its end, a rest time after
// every pulse and a step-off pulse off the negative end.
//
// The driver is a state machine stepped by its thread (or by a test) with
// the tick in ms: Pass answers how long to wait for the wake event before
// the next pass, or -1 when the driver has ended.
#pragma once

#include <cstdint>

// Module indexes of the even array 192 + 2 x module.
constexpr uint16_t kDoEndPositive = 1;
constexpr uint16_t kDoEndNegative = 2;
constexpr uint32_t kDoIdleWaitMs = 1000;
constexpr int32_t kDoRequestMax = 65535;

// What the driver reads and writes of its app and the module.
class PidDoEnv {
public:
    struct Request {
        int32_t pulse = 0;      // signed ms
        uint16_t rest = 0;      // ms
        uint16_t stepOff = 0;   // ms
        uint8_t module = 0;
    };
    virtual ~PidDoEnv() = default;
    // Stop flag set or output type no longer Digital.
    virtual bool Ending() = 0;
    // The wake event's state, cleared by the call.
    virtual bool TakeWake() = 0;
    virtual Request ReadRequest() = 0;
    virtual bool ManualMode() = 0;
    // Request 0 (and, in Manual mode, applied output 0).
    virtual void DropRequest() = 0;
    // A running manual jog: the request becomes the ms left with its sign.
    virtual void CountDown(int32_t left) = 0;
    virtual uint8_t ModuleByte(uint8_t module, uint16_t index) = 0;
    virtual void ModuleWriteByte(uint8_t module, uint16_t index, uint8_t value) = 0;
    virtual void ModuleWriteU16(uint8_t module, uint16_t index, uint16_t value) = 0;
};

class PidDigitalOutput {
public:
    enum Phase : uint8_t { kIdle, kPulse, kRest };

    // One pass at tick now; woken: the wake event ended the last wait.
    int32_t Pass(PidDoEnv& env, uint32_t now, bool woken);
    Phase GetPhase() const { return m_phase; }
    void Reset() { *this = PidDigitalOutput{}; }

private:
    uint32_t Left(uint32_t now) const;
    void Woken(PidDoEnv& env, uint32_t now);
    void Start(PidDoEnv& env, uint32_t now, int32_t request, uint16_t stepOff);
    void StopPulse(PidDoEnv& env);
    int32_t WaitFor(uint32_t now) const;

    int m_module = -1;  // module in use, -1 none
    Phase m_phase = kIdle;
    uint32_t m_start = 0;
    uint32_t m_length = 0;
    int m_direction = 0;  // 1 positive, -1 negative
    // Woken during a rest: the request is read again when it is over.
    bool m_readAfterRest = false;
    uint16_t m_rest = 0;
};
