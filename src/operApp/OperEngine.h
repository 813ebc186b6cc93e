// The evaluation rules of the Operations blocks: the operation codes, the
// Period run, the typed copies and moves, and the dynamic and logic
// blocks. Each rule works on a block's record and state (copies, with the
// app lock released) and reads and writes other registers through the
// typed register access, so it runs the same from a register read, the app
// thread or a test.
#pragma once

#include <atomic>
#include <cstdint>

#include "operApp/OperRecords.h"

// What a rule needs besides its block: the current local seconds, the
// caching rule and the stop flag of the thread that runs it (null: never
// stops early).
struct OperEnv {
    uint32_t now = 0;
    bool evaluateAlways = false;
    const std::atomic<uint8_t>* stop = nullptr;
};

// Saturating conversions of a float; NaN gives 0.
int32_t OperSatI32(float v);
uint32_t OperSatU32(float v);
uint16_t OperSatU16(float v);
uint8_t OperSatU8(float v);

// The operation codes on given values (no register access).
float OperMathCode(uint8_t code, float in1, float in2, uint32_t u1, uint32_t u2);
uint32_t OperBitCode(uint8_t code, uint32_t in1, uint32_t in2);
uint8_t OperCompareCode(uint8_t code, float f1, float f2, uint32_t u1, uint32_t u2);
int32_t OperIntCode(uint8_t code, int32_t in1, int32_t in2);
// Statistics 70..74 over count registers from first; the first 16 values
// go to (or, with useRecorded, come from) recorded when given.
float OperStatsCode(uint8_t code, Register first, uint16_t count, float* recorded16, bool useRecorded);
// Family tests.
bool OperIsMath(uint8_t code);
bool OperIsBit(uint8_t code);
bool OperIsCompare(uint8_t code);
bool OperIsInt(uint8_t code);
bool OperIsStats(uint8_t code);
// The pseudo-random source of codes 14 and 66 (0 .. 2147483647).
void OperSeedRandom(uint32_t seed);
uint32_t OperRandom();

// Copies one register to another by the source's type; false when nothing
// was written (unsupported type, unreadable source, a reference loop).
bool OperTypedCopy(const Register& from, const Register& to);
// Codes 80 (copy) and 81 (move) of count registers.
void OperBlockCopy(const Register& from, const Register& to, uint16_t count, bool move,
                   const std::atomic<uint8_t>* stop);

// Block rules: each answers the block's output value.
float OperEvalMath(const OperandRecord& r, OperandState& s, const OperEnv& env);
uint32_t OperEvalBit(const OperandRecord& r, OperandState& s, const OperEnv& env);
uint8_t OperEvalCompare(const OperandRecord& r, CompareState& s, const OperEnv& env);
float OperEvalArray(const ArrayRecord& r, ArrayState& s, const OperEnv& env);
// One Period entry at the cycle time env.now; true when it fired.
bool OperRunPeriod(PeriodRecord& r, PeriodState& s, const OperEnv& env);

float OperEvalSelect(const SelectRecord& r, SelectState& s, const OperEnv& env);
float OperEvalLag(LagRecord& r, DynamicState& s, const OperEnv& env);
float OperEvalLead(LeadRecord& r, DynamicState& s, const OperEnv& env);
float OperEvalDead(DeadRecord& r, DynamicState& s, const OperEnv& env);
float OperEvalRamp(RampRecord& r, DynamicState& s, const OperEnv& env);
uint8_t OperEvalPulse(PulseRecord& r, DynamicState& s, const OperEnv& env);
float OperEvalLimit(LimitRecord& r, DynamicState& s, const OperEnv& env);
float OperEvalScale(const ScaleRecord& r, DynamicState& s, const OperEnv& env);
float OperEvalPid(PidRecord& r, DynamicState& s, const OperEnv& env);
uint8_t OperEvalLatch(LatchRecord& r);
