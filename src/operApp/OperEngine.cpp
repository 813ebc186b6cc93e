/*
 * Computes the blocks of the Operations app from a record, a state holding last values and force
 * flags, and an environment giving the current second. Most OperEval functions answer a read: they
 * return the stored output if it was computed in the same second, otherwise read the input
 * registers, apply the code and store the result. OperRunPeriod decides whether an entry is due
 * and then writes to registers itself. Both paths share the code functions, so the arithmetic
 * agrees. Dynamic blocks continue from what the previous call left in record and state; the random
 * generator is the one state held here, under a lock.
 */
#include "operApp/OperEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TimeUtils.h"

namespace {

// Start value of the minimum and, negated, of the maximum in OperStatsCode, so the first ordinary
// element replaces it.
constexpr float kFloatMax = 3.4028235e38f;

// Copies the bit pattern, not the value: 1.0f gives 0x3F800000. Bit blocks use it to keep integers
// in the float fields of their state.
uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float FromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A block read several times within one second is computed once, which also keeps time-dependent
// blocks from stepping twice. evaluateAlways switches this off, so those blocks check the elapsed
// time themselves as well.
bool Cached(uint32_t stamp, const OperEnv& env)
{
    return !env.evaluateAlways && stamp == env.now;
}

float ReadFloat(const Register& r)
{
    return GetRegFloat(&r);
}

Register Offset(Register r, uint32_t k)
{
    // Works on a copy of the register. The index is cut to 16 bits, so 65535 plus 1 gives 0.
    r.index = static_cast<uint16_t>(r.index + k);
    return r;
}

bool Stopped(const std::atomic<uint8_t>* stop)
{
    // A null pointer means the caller has no stop request to watch.
    return stop != nullptr && stop->load() != 0;
}

std::mutex g_randomLock;
// The fixed seed makes the sequence repeatable from program start until OperSeedRandom changes it.
std::minstd_rand g_random(1);

}  // namespace

// ---- Conversions -------------------------------------------------------------------------------

int32_t OperSatI32(float v)
{
    // NaN is tested first because it fails both range comparisons and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v))
        return 0;
    // The bound is 2^31, since the largest int32 has no exact float. Values at or beyond it are
    // answered before the cast, where they would be undefined.
    if (v >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

uint32_t OperSatU32(float v)
{
    // Negative values and NaN give 0; fractions are cut by the cast below, so 3.9 gives 3.
    if (std::isnan(v) || v <= 0.0f)
        return 0;
    if (v >= 4294967296.0f)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

uint16_t OperSatU16(float v)
{
    // Going through the 32-bit form reuses its handling of NaN and negatives: 70000.0 becomes
    // 70000 and then 65535, and -1.0 becomes 0.
    const uint32_t u = OperSatU32(v);
    return u > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(u);
}

uint8_t OperSatU8(float v)
{
    const uint32_t u = OperSatU32(v);
    return u > 0xFFu ? 0xFFu : static_cast<uint8_t>(u);
}

void OperSeedRandom(uint32_t seed)
{
    std::lock_guard<std::mutex> lock(g_randomLock);
    // Seeds 0 and 1 start the same sequence.
    g_random.seed(seed == 0 ? 1 : seed);
}

// A draw changes the shared generator, so it is made under the lock. The subtraction shifts the
// range to 0 .. 2^31 - 3.
uint32_t OperRandom()
{
    std::lock_guard<std::mutex> lock(g_randomLock);
    // minstd gives 1 .. 2^31 - 2.
    return static_cast<uint32_t>(g_random()) - 1u;
}

// ---- Families ------------------------------------------------------------------------------------

bool OperIsMath(uint8_t c) { return c >= 1 && c <= 14; }
bool OperIsBit(uint8_t c) { return c >= 20 && c <= 26; }
// Codes 30 to 35 work on integers and 40 to 49 on floats. The gap 36 to 39 belongs to no family,
// so a compare block with such a code answers 0.
bool OperIsCompare(uint8_t c) { return (c >= 30 && c <= 35) || (c >= 40 && c <= 49); }
bool OperIsInt(uint8_t c) { return c >= 60 && c <= 66; }
bool OperIsStats(uint8_t c) { return c >= 70 && c <= 74; }

namespace {

// The helpers below tell which inputs a code uses. An unused float input is not read, so its
// register is not evaluated and its state field keeps the old value. Code 14 draws a random number
// and needs no input.
bool MathNeedsIn1(uint8_t c) { return c != 0 && c != 14; }
bool MathNeedsIn2(uint8_t c) { return (c >= 1 && c <= 5) || c == 13; }
bool BitNeedsIn2(uint8_t c) { return c != 23 && c != 26; }
// Codes 46 to 49 compare the first input with zero. That leaves the second input free to be the
// source of a conditional move in RunPeriodCode.
bool CompareNeedsIn2(uint8_t c) { return c < 46; }
bool CompareIsInteger(uint8_t c) { return c >= 30 && c <= 35; }
bool IntNeedsIn1(uint8_t c) { return c != 66; }
bool IntNeedsIn2(uint8_t c) { return c != 64 && c != 66; }

}  // namespace

// ---- Codes -----------------------------------------------------------------------------------------

float OperMathCode(uint8_t code, float a, float b, uint32_t ua, uint32_t ub)
{
    switch (code) {
    case 1: return a + b;
    case 2: return a - b;
    case 3: return a * b;
    // Division by zero gives 0 instead of an infinity; code 12 and the remainder of code 13 follow
    // the same rule.
    case 4: return b == 0.0f ? 0.0f : a / b;
    case 5: return std::pow(a, b);
    // The root is taken of the magnitude and the sign put back, so -9 gives -3 and not NaN. Code
    // 11 treats negative numbers the same way.
    case 6: return a < 0.0f ? -std::sqrt(-a) : std::sqrt(a);
    case 7: return std::sin(a);
    case 8: return std::cos(a);
    case 9: return std::tan(a);
    case 10: return std::fabs(a);
    case 11: return static_cast<float>(a < 0.0f ? -std::log(-static_cast<double>(a)) : std::log(static_cast<double>(a)));
    case 12: return a == 0.0f ? 0.0f : 1.0f / a;
    // The remainder works on the integer arguments, so the caller has to fill ua and ub for this
    // code; a and b are not looked at.
    case 13: return ub == 0 ? 0.0f : static_cast<float>(ua % ub);
    case 14: return static_cast<float>(OperRandom() % 32767u);
    default: return 0.0f;
    }
}

uint32_t OperBitCode(uint8_t code, uint32_t a, uint32_t b)
{
    switch (code) {
    case 20: return a & b;
    case 21: return a | b;
    case 22: return a ^ b;
    case 23: return ~a;
    // The low byte of b is the shift count. Counts from 32 up give 0, because shifting a 32-bit
    // value that far is undefined: b = 40 gives 0, while b = 256 has a low byte of 0 and leaves a
    // unchanged.
    case 24: return (b & 0xFFu) < 32 ? a << (b % 32) : 0;
    case 25: return (b & 0xFFu) < 32 ? a >> (b % 32) : 0;
    case 26: return a == 0 ? 1 : 0;
    default: return 0;
    }
}

uint8_t OperCompareCode(uint8_t code, float a, float b, uint32_t ua, uint32_t ub)
{
    bool r = false;
    switch (code) {
    // The integer codes look at ua and ub, the float codes from 40 on at a and b. CompareInputs
    // fills the matching pair and leaves the other at 0.
    case 30: r = (ua & ub) == 0; break;
    case 31: r = (ua & ub) != 0; break;
    case 32: r = ua == 0 && ub == 0; break;
    case 33: r = ua != 0 || ub != 0; break;
    case 34: r = ua == ub; break;
    case 35: r = ua != ub; break;
    case 40: r = a == b; break;
    case 41: r = a != b; break;
    case 42: r = a > b; break;
    case 43: r = a >= b; break;
    case 44: r = a < b; break;
    case 45: r = a <= b; break;
    case 46: r = a == 0.0f; break;
    case 47: r = a != 0.0f; break;
    case 48: r = a > 0.0f; break;
    case 49: r = a < 0.0f; break;
    default: break;
    }
    return r ? 1 : 0;
}

int32_t OperIntCode(uint8_t code, int32_t a, int32_t b)
{
    // 32-bit wrapping arithmetic, done on unsigned values so no case is
    // undefined (INT_MIN / -1, abs(INT_MIN), overflow).
    const uint32_t ua = static_cast<uint32_t>(a);
    const uint32_t ub = static_cast<uint32_t>(b);
    switch (code) {
    case 60: return static_cast<int32_t>(ua + ub);
    case 61: return static_cast<int32_t>(ua - ub);
    case 62: return static_cast<int32_t>(ua * ub);
    case 63:
        if (b == 0)
            return 0;
        // The 64-bit quotient holds the one case that overflows 32 bits: INT_MIN / -1 is
        // 2147483648, which wraps back to INT_MIN.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(a) / static_cast<int64_t>(b)));
    case 64: return static_cast<int32_t>(a < 0 ? 0u - ua : ua);
    // The remainder is unsigned: a = -1 and b = 10 means 4294967295 % 10, which is 5.
    case 65: return ub == 0 ? 0 : static_cast<int32_t>(ua % ub);
    case 66: return static_cast<int32_t>(OperRandom());
    default: return 0;
    }
}

// With a recorded array the first 16 elements are either saved there as they are read or, with
// useRecorded, taken from it in place of the registers. Elements from the 17th on are read live in
// both cases. A null array means plain reads.
float OperStatsCode(uint8_t code, Register first, uint16_t count, float* recorded, bool useRecorded)
{
    double sum = 0;
    float lo = kFloatMax;
    float hi = -kFloatMax;
    for (uint32_t k = 0; k < count; ++k) {
        float x;
        if (recorded != nullptr && k < 16 && useRecorded) {
            x = recorded[k];
        } else {
            x = ReadFloat(Offset(first, k));
            if (recorded != nullptr && k < 16)
                recorded[k] = x;
        }
        // Code 72 sums signed square roots, and the end squares their mean. For 4 and 16 the roots
        // are 2 and 4, the mean is 3 and the answer 9.
        if (code == 72)
            sum += x < 0 ? -std::sqrt(-static_cast<double>(x)) : std::sqrt(static_cast<double>(x));
        else
            sum += x;
        // A NaN element fails both comparisons and leaves the bounds as they are, while it turns
        // the sum into NaN.
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double n = count;
    // For an empty range the sum is 0, codes 71 and 72 give NaN, and codes 73 and 74 return the
    // start bounds.
    switch (code) {
    case 70: return static_cast<float>(sum);
    case 71: return count == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(sum / n);
    case 72: {
        if (count == 0)
            return std::numeric_limits<float>::quiet_NaN();
        const double m = sum / n;
        return static_cast<float>(m * m);
    }
    case 73: return lo;
    case 74: return hi;
    default: return 0.0f;
    }
}

// ---- Copies ---------------------------------------------------------------------------------------

bool OperTypedCopy(const Register& from, const Register& to)
{
    // The source's own type selects the setter, so strings and 64-bit numbers are not squeezed
    // through a float. A source that holds a register reference is followed to its target, and the
    // hop limit ends a reference loop.
    Register src = from;
    for (int hop = 0; hop <= kMaxRegisterChain; ++hop) {
        RegValueBuf buf{};
        const int type = GetRegRaw(&src, buf);
        switch (type) {
        case RegTypeBOOL: case RegTypeSCHAR: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO:
            return SetRegU8(&to, buf[0]) > 0;
        case RegTypeSINT: return SetRegI16(&to, ValueAt<int16_t>(buf)) > 0;
        case RegTypeUINT: return SetRegU16(&to, ValueAt<uint16_t>(buf)) > 0;
        case RegTypeSLONG: return SetRegI32(&to, ValueAt<int32_t>(buf)) > 0;
        case RegTypeULONG: case RegTypePI: return SetRegU32(&to, ValueAt<uint32_t>(buf)) > 0;
        case RegTypeFLOAT: case RegTypeAI: case RegTypeAO: case RegTypeAISTRUCT:
            return SetRegFloat(&to, ValueAt<float>(buf)) > 0;
        case RegTypeSTRING:
            // Ends the text within the buffer before it is used as a C string.
            buf[64] = 0;
            return SetRegString(&to, reinterpret_cast<const char*>(buf)) > 0;
        case RegTypeSINT64: return SetRegI64(&to, ValueAt<int64_t>(buf)) > 0;
        case RegTypeUINT64: return SetRegU64(&to, ValueAt<uint64_t>(buf)) > 0;
        case RegTypeDOUBLE: return SetRegDouble(&to, ValueAt<double>(buf)) > 0;
        case RegTypeREGISTER:
            src = ValueAt<Register>(buf);
            if (IsRegisterNull(&src))
                return false;
            continue;
        default:
            return false;
        }
    }
    return false;  // a chain of references that does not end
}

// Runs from the last element to the first, so a range can be shifted up onto itself: copying 3
// elements from index 0 to 1 does 2 to 3, 1 to 2, 0 to 1, and each is read before it is
// overwritten. OperEvalDead depends on this order.
void OperBlockCopy(const Register& from, const Register& to, uint16_t count, bool move,
                   const std::atomic<uint8_t>* stop)
{
    for (int k = static_cast<int>(count) - 1; k >= 0; --k) {
        // A stop request ends a copy between two elements. A move ignores it and runs through, so
        // its sources are not left partly cleared.
        if (!move && Stopped(stop))
            return;
        const Register src = Offset(from, static_cast<uint32_t>(k));
        OperTypedCopy(src, Offset(to, static_cast<uint32_t>(k)));
        if (!move)
            continue;
        // A source that also lies in the destination range must not be cleared, since it holds a
        // moved value. Moving 3 elements from 10 to 11 fills 11 to 13, so 12 and 11 are kept and
        // just 10 is set to 0.
        const bool inside = src.app == to.app && src.array == to.array && src.index >= to.index &&
                            static_cast<uint32_t>(src.index) < static_cast<uint32_t>(to.index) + count;
        if (!inside)
            SetRegU8(&src, static_cast<uint8_t>(0));
    }
}

// ---- Math, Bit, Compare, Array ---------------------------------------------------------------------

namespace {

// The common end of a block: output := result unless forced, time stamp.
template <typename State>
auto Finish(State& s, decltype(State::result) result, const OperEnv& env)
{
    // The computed result is stored even under a forced output, so the state shows both values.
    s.result = result;
    if (!(s.flags & kForceOut))
        s.out = result;
    s.stamp = env.now;
    return s.out;
}

}  // namespace

// A forced input is taken from the state; otherwise the register is read and the state updated
// with what was read. A code outside the family reads nothing and gives 0.
float OperEvalMath(const OperandRecord& r, OperandState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return s.out;
    float result = 0.0f;
    if (OperIsMath(r.code)) {
        float a = 0, b = 0;
        uint32_t ua = 0, ub = 0;
        // The remainder reads integers so that large values are not rounded before the division;
        // the state gets them as floats. A forced value is saturated, so a forced -5 counts as 0.
        if (r.code == 13) {
            ua = (s.flags & kForceIn1) ? OperSatU32(s.in1) : GetRegU32(&r.in1);
            ub = (s.flags & kForceIn2) ? OperSatU32(s.in2) : GetRegU32(&r.in2);
            if (!(s.flags & kForceIn1))
                s.in1 = static_cast<float>(ua);
            if (!(s.flags & kForceIn2))
                s.in2 = static_cast<float>(ub);
        } else {
            if (MathNeedsIn1(r.code))
                a = (s.flags & kForceIn1) ? s.in1 : (s.in1 = ReadFloat(r.in1));
            if (MathNeedsIn2(r.code))
                b = (s.flags & kForceIn2) ? s.in2 : (s.in2 = ReadFloat(r.in2));
        }
        result = OperMathCode(r.code, a, b, ua, ub);
    }
    return Finish(s, result, env);
}

// The float fields of the state carry raw bit patterns here, forced values included: a result of 5
// is stored as the float whose bits are 5, not as 5.0. RunPeriodCode keeps bit operands as
// ordinary float values instead, so the two states must not be read alike.
uint32_t OperEvalBit(const OperandRecord& r, OperandState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return Bits(s.out);
    uint32_t result = 0;
    if (OperIsBit(r.code)) {
        const uint32_t a = (s.flags & kForceIn1) ? Bits(s.in1) : GetRegU32(&r.in1);
        uint32_t b = 0;
        if (BitNeedsIn2(r.code))
            b = (s.flags & kForceIn2) ? Bits(s.in2) : GetRegU32(&r.in2);
        s.in1 = FromBits(a);
        if (BitNeedsIn2(r.code))
            s.in2 = FromBits(b);
        result = OperBitCode(r.code, a, b);
    }
    return Bits(Finish(s, FromBits(result), env));
}

namespace {

// Reads the compare inputs (stored as floats in the state) and answers the
// code's result.
uint8_t CompareInputs(uint8_t code, const Register& in1, const Register& in2, float& s1, float& s2, uint8_t flags)
{
    float a = 0, b = 0;
    uint32_t ua = 0, ub = 0;
    if (CompareIsInteger(code)) {
        // Forced values are floats in the state and are saturated for the integer codes, so 2.7
        // counts as 2 and -1 as 0. Fields that are not forced receive the value read.
        ua = (flags & kForceIn1) ? OperSatU32(s1) : GetRegU32(&in1);
        ub = (flags & kForceIn2) ? OperSatU32(s2) : GetRegU32(&in2);
        if (!(flags & kForceIn1))
            s1 = static_cast<float>(ua);
        if (!(flags & kForceIn2))
            s2 = static_cast<float>(ub);
    } else {
        a = (flags & kForceIn1) ? s1 : (s1 = ReadFloat(in1));
        if (CompareNeedsIn2(code))
            b = (flags & kForceIn2) ? s2 : (s2 = ReadFloat(in2));
    }
    return OperCompareCode(code, a, b, ua, ub);
}

}  // namespace

uint8_t OperEvalCompare(const OperandRecord& r, CompareState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return s.out;
    uint8_t result = 0;
    if (OperIsCompare(r.code))
        result = CompareInputs(r.code, r.in1, r.in2, s.in1, s.in2, s.flags);
    return Finish(s, result, env);
}

float OperEvalArray(const ArrayRecord& r, ArrayState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return s.out;
    // The first input's force bit freezes the recorded elements as a group, so up to 16 elements
    // keep their stored values.
    const float v = OperStatsCode(r.code, r.first, r.count, s.elements, (s.flags & kForceIn1) != 0);
    // The elements are read and recorded even when the code is outside the stats family; then the
    // answer is 0.
    return Finish(s, OperIsStats(r.code) ? v : 0.0f, env);
}

// ---- Period ---------------------------------------------------------------------------------------

namespace {

// A move from src (its state field and force bit) to dst.
void Move(PeriodState& s, const Register& src, float& srcField, uint8_t srcBit, const Register& dst, float& dstField,
          uint8_t dstBit, bool toIn2)
{
    // A forced destination receives its forced value whatever the source holds. Otherwise an
    // unforced source is copied with its own type, and a forced one is written as the float from
    // the state. The float read here serves the state display.
    const bool srcForced = (s.flags & srcBit) != 0;
    const float value = srcForced ? srcField : ReadFloat(src);
    if (!srcForced)
        srcField = value;
    s.result = value;
    if (s.flags & dstBit)
        SetRegFloat(&dst, dstField);
    else if (!srcForced)
        OperTypedCopy(src, dst);
    else
        SetRegFloat(&dst, value);
    if (!(s.flags & kForceOut))
        s.out = s.result;
    if (toIn2 && !(s.flags & kForceIn2))
        s.in2 = s.in1;
}

// Works like the evaluators but also writes the output register, with the forced output in place
// of the result where one is set. Math, bit, compare and integer codes record their inputs in the
// state; stats and block copies leave the state untouched.
void RunPeriodCode(PeriodRecord& r, PeriodState& s, const OperEnv& env)
{
    const uint8_t code = r.code;
    const bool fIn1 = (s.flags & kForceIn1) != 0;
    const bool fIn2 = (s.flags & kForceIn2) != 0;
    const bool fOut = (s.flags & kForceOut) != 0;
    if (OperIsMath(code)) {
        float a = 0, b = 0;
        uint32_t ua = 0, ub = 0;
        if (code == 13) {
            ua = fIn1 ? OperSatU32(s.in1) : GetRegU32(&r.in1);
            ub = fIn2 ? OperSatU32(s.in2) : GetRegU32(&r.in2);
            a = static_cast<float>(ua);
            b = static_cast<float>(ub);
        } else {
            if (MathNeedsIn1(code))
                a = fIn1 ? s.in1 : ReadFloat(r.in1);
            if (MathNeedsIn2(code))
                b = fIn2 ? s.in2 : ReadFloat(r.in2);
        }
        s.result = OperMathCode(code, a, b, ua, ub);
        if (!fIn1 && MathNeedsIn1(code))
            s.in1 = a;
        if (!fIn2 && MathNeedsIn2(code))
            s.in2 = b;
        if (!fOut)
            s.out = s.result;
        SetRegFloat(&r.out, s.out);
    } else if (OperIsBit(code)) {
        const uint32_t a = fIn1 ? OperSatU32(s.in1) : GetRegU32(&r.in1);
        const uint32_t b = !BitNeedsIn2(code) ? 0u : fIn2 ? OperSatU32(s.in2) : GetRegU32(&r.in2);
        const uint32_t result = OperBitCode(code, a, b);
        s.result = static_cast<float>(result);
        if (!fIn1)
            s.in1 = static_cast<float>(a);
        if (!fIn2 && BitNeedsIn2(code))
            s.in2 = static_cast<float>(b);
        if (!fOut)
            s.out = s.result;
        // The register gets the integer itself, not its float image: 16777217 is written exactly
        // although s.out can hold just 16777216. A forced output has to come from the float.
        SetRegU32(&r.out, fOut ? OperSatU32(s.out) : result);
    } else if (code >= 46 && code <= 49) {
        // This branch must stand before the general compare branch, which would also accept codes
        // 46 to 49. Here the first input is a condition on a move from the second input to the
        // output.
        float in1 = s.in1;
        float in2 = s.in2;
        const uint8_t result = CompareInputs(code, r.in1, r.in2, in1, in2, s.flags);
        s.in1 = in1;
        s.result = result;
        if (!fOut)
            s.out = result;
        // A forced output decides the condition by being non-zero, and Move then writes that
        // forced value. Without a force, Move replaces the 1 in s.out by the moved value; a false
        // condition leaves the output register alone.
        if (fOut ? s.out != 0.0f : result != 0)
            Move(s, r.in2, s.in2, kForceIn2, r.out, s.out, kForceOut, false);
    } else if (OperIsCompare(code)) {
        float in1 = s.in1;
        float in2 = s.in2;
        const uint8_t result = CompareInputs(code, r.in1, r.in2, in1, in2, s.flags);
        s.in1 = in1;
        s.in2 = in2;
        s.result = result;
        if (!fOut)
            s.out = result;
        SetRegU8(&r.out, static_cast<uint8_t>(fOut ? (s.out != 0.0f ? 1 : 0) : result));
    } else if (OperIsInt(code)) {
        int32_t a = 0, b = 0;
        // Code 65 reads unsigned numbers, and the state shows them unsigned too, so that an input
        // above 2^31 does not appear negative.
        if (code == 65) {
            a = static_cast<int32_t>(fIn1 ? OperSatU32(s.in1) : GetRegU32(&r.in1));
            b = static_cast<int32_t>(fIn2 ? OperSatU32(s.in2) : GetRegU32(&r.in2));
        } else {
            if (IntNeedsIn1(code))
                a = fIn1 ? OperSatI32(s.in1) : GetRegI32(&r.in1);
            if (IntNeedsIn2(code))
                b = fIn2 ? OperSatI32(s.in2) : GetRegI32(&r.in2);
        }
        const int32_t result = OperIntCode(code, a, b);
        s.result = static_cast<float>(result);
        if (!fIn1 && IntNeedsIn1(code))
            s.in1 = code == 65 ? static_cast<float>(static_cast<uint32_t>(a)) : static_cast<float>(a);
        if (!fIn2 && IntNeedsIn2(code))
            s.in2 = code == 65 ? static_cast<float>(static_cast<uint32_t>(b)) : static_cast<float>(b);
        if (!fOut)
            s.out = s.result;
        SetRegI32(&r.out, fOut ? OperSatI32(s.out) : result);
    } else if (OperIsStats(code)) {
        // The second input gives the element count. Nothing is recorded, so the elements cannot be
        // forced here.
        const float v = OperStatsCode(code, r.in1, GetRegU16(&r.in2), nullptr, false);
        SetRegFloat(&r.out, v);
    } else if (code == 80 || code == 81) {
        // The second input gives the count. Code 80 copies and can be stopped between elements;
        // code 81 moves.
        OperBlockCopy(r.in1, r.out, GetRegU16(&r.in2), code == 81, env.stop);
    } else if (code == 254) {
        // Code 254 sends the first input to two targets, the register of the second input and then
        // the output.
        Move(s, r.in1, s.in1, kForceIn1, r.in2, s.in2, kForceIn2, true);
        Move(s, r.in1, s.in1, kForceIn1, r.out, s.out, kForceOut, false);
    } else if (code == 255) {
        Move(s, r.in1, s.in1, kForceIn1, r.out, s.out, kForceOut, false);
    }
}

}  // namespace

bool OperRunPeriod(PeriodRecord& r, PeriodState& s, const OperEnv& env)
{
    if (r.code == 0)
        return false;
    bool fire = false;
    // The trigger bytes serve two purposes: a number for modes 0 and 1, a register address for
    // mode 2.
    const uint32_t field = ValueAt<uint32_t>(r.trigger);
    switch (r.mode) {
    case 0:
        // An interval of 0 does not fire and is kept away from the boundary calculation.
        fire = field != 0 && IntervalBoundaryPassed(env.now, r.lastRun, field);
        break;
    case 1:
        fire = DayBoundaryPassed(env.now, r.lastRun, field);
        break;
    case 2: {
        uint8_t v = 0;
        if (s.flags & kForceTrigger) {
            v = OperSatU8(s.trigger);
        } else {
            const Register t = ValueAt<Register>(r.trigger);
            v = IsRegisterNull(&t) ? 0 : GetRegU8(&t);
        }
        s.trigger = v;
        // The trigger is a level, not an edge: the entry runs at each call while the value is
        // non-zero. A null address counts as 0.
        fire = v != 0;
        break;
    }
    default:
        break;
    }
    if (!fire)
        return false;
    RunPeriodCode(r, s, env);
    // The boundary checks measure from lastRun, so storing the time they were made with keeps the
    // same boundary from firing again.
    r.lastRun = env.now;
    return true;
}

// ---- Dynamic and logic blocks ---------------------------------------------------------------------

namespace {

// The null-input case: input and result 0, output 0 unless forced.
void NullInput(DynamicState& s)
{
    // No time stamp is set on this path, so a null input does not count as a computed result for
    // the second.
    s.in = 0;
    s.result = 0;
    if (!(s.flags & kForceOut))
        s.out = 0;
}

// Reads the input into the state; false for an unforced null address.
bool Input(const Register& in, DynamicState& s, uint8_t forceBit = kForceIn1)
{
    // The force is tested before the address, so a block without an input address can still run on
    // a forced value.
    if (s.flags & forceBit)
        return true;
    if (IsRegisterNull(&in)) {
        NullInput(s);
        return false;
    }
    s.in = ReadFloat(in);
    return true;
}

// The common start of a block that keeps its last output: false when the
// answer is already in s.out (cached, or a null input, which lastOut
// follows).
template <typename Record>
bool Begin(Record& r, DynamicState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return false;
    if (!Input(r.in, s)) {
        // The block restarts from this output once the input has an address again, not from its
        // old value.
        r.lastOut = s.out;
        return false;
    }
    return true;
}

// Finish, lastOut following the output.
template <typename Record>
float FinishLast(Record& r, DynamicState& s, float result, const OperEnv& env)
{
    Finish(s, result, env);
    // lastOut takes the forced output as well, so after a force is released the blocks that step
    // from it go on from the forced value.
    r.lastOut = s.out;
    return s.out;
}

}  // namespace

float OperEvalSelect(const SelectRecord& r, SelectState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return s.out;
    bool sel;
    if (s.flags & kForceSelector) {
        sel = s.selector != 0.0f;
    } else {
        sel = GetRegU8(&r.selector) != 0;
        s.selector = sel ? 1.0f : 0.0f;
    }
    // The selected input alone is read; the other one is not evaluated and its state field stays
    // as it was.
    const Register& in = sel ? r.b : r.a;
    float& field = sel ? s.b : s.a;
    const uint8_t bit = sel ? kForceIn2 : kForceIn1;
    if (!(s.flags & bit)) {
        if (IsRegisterNull(&in)) {
            field = 0;
            s.result = 0;
            if (!(s.flags & kForceOut))
                s.out = 0;
            return s.out;
        }
        field = ReadFloat(in);
    }
    return Finish(s, field, env);
}

float OperEvalLag(LagRecord& r, DynamicState& s, const OperEnv& env)
{
    if (!Begin(r, s, env))
        return s.out;
    const float prev = s.out;
    float result = prev;
    // Moves the output towards the input by the share dt / time. From 10 towards 20 with time 10
    // and dt 2 it becomes 12. When dt reaches the time the input is taken directly, which also
    // covers a time of 0 without dividing.
    if (env.now != r.lastTime) {
        const uint32_t dt = env.now - r.lastTime;
        if (dt < r.time)
            result = static_cast<float>(prev + (static_cast<double>(dt) / r.time) * (static_cast<double>(s.in) - prev));
        else
            result = s.in;
        r.lastTime = env.now;
    }
    return FinishLast(r, s, result, env);
}

float OperEvalLead(LeadRecord& r, DynamicState& s, const OperEnv& env)
{
    if (!Begin(r, s, env))
        return s.out;
    float result = s.result;
    // Adds the input's rate of change times the lead time. With input 12 after 10, time 4 and dt 2
    // the result is 12 + 2 * 2 = 16. The test keeps dt from being 0 in the division; within the
    // same second the last result stands.
    if (env.now != r.lastTime) {
        const float dt = static_cast<float>(env.now - r.lastTime);
        result = s.in + (static_cast<float>(r.time) / dt) * (s.in - r.lastIn);
        r.lastTime = env.now;
    }
    r.lastIn = s.in;
    return FinishLast(r, s, result, env);
}

float OperEvalDead(DeadRecord& r, DynamicState& s, const OperEnv& env)
{
    if (!Begin(r, s, env))
        return s.out;
    if (r.interval != 0 && IntervalBoundaryPassed(env.now, r.lastShift, r.interval)) {
        r.lastShift = env.now;
        // The order matters: shift the line up by one, take the output from its last element, then
        // store the new input in the first. With length 4 a sample comes out three shifts after it
        // was stored. The length test keeps length - 1 from going below 0.
        if (r.length != 0 && !IsRegisterNull(&r.first)) {
            OperBlockCopy(r.first, Offset(r.first, 1), static_cast<uint16_t>(r.length - 1), false, nullptr);
            r.lastOut = ReadFloat(Offset(r.first, r.length - 1u));
            SetRegFloat(&r.first, s.in);
        }
    }
    if (s.flags & kForceOut)
        r.lastOut = s.out;
    Finish(s, r.lastOut, env);
    return s.out;
}

float OperEvalRamp(RampRecord& r, DynamicState& s, const OperEnv& env)
{
    if (!Begin(r, s, env))
        return s.out;
    const float last = r.lastOut;
    float result = last;
    if (env.now != r.lastTime) {
        // The step is seconds times rate: from 10 towards 20 at rate 2 after 3 seconds gives 16.
        // Once the distance is no larger than the step, the input is taken exactly, so the ramp
        // does not overshoot.
        const float step = static_cast<float>(env.now - r.lastTime) * r.rate;
        if (step < s.in - last)
            result = last + step;
        else if (step < last - s.in)
            result = last - step;
        else
            result = s.in;
        r.lastTime = env.now;
    }
    return FinishLast(r, s, result, env);
}

uint8_t OperEvalPulse(PulseRecord& r, DynamicState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return s.out != 0.0f ? 1 : 0;
    if (r.endTime != 0) {
        // A clock set back moves the end with it.
        if (env.now < s.stamp)
            r.endTime += env.now - s.stamp;
        // While a pulse runs the input is not looked at, so a trigger in that time neither extends
        // nor restarts it.
        if (env.now < r.endTime)
            return Finish(s, 1.0f, env) != 0.0f ? 1 : 0;
    }
    if (!Input(r.in, s, kForceTrigger))
        return 0;
    const bool on = s.in != 0.0f;
    // The low 7 bits hold the mode and bit 7 the input seen at the last check, which the edge
    // modes compare with. Both must be written back together.
    const uint8_t mode = r.mode & 0x7F;
    const bool last = (r.mode & 0x80) != 0;
    bool fire = false;
    bool cleared = false;
    switch (mode) {
    case 0:
        fire = on;
        if (!on) {
            r.mode = 0;
            cleared = true;
        }
        break;
    case 1:
        if (on) {
            // Mode 1 consumes its trigger by writing 0 to the input register, so one request gives
            // one pulse.
            SetRegU8(&r.in, static_cast<uint8_t>(0));
            fire = true;
        } else {
            r.mode = 1;
            cleared = true;
        }
        break;
    case 2: fire = on && !last; break;
    case 3: fire = !on && last; break;
    case 4: fire = on != last; break;
    default: break;
    }
    // A start at 100 with duration 5 gives 1 from 100 to 104; at 105 the input is checked again.
    // With mode 0 and the input still on, a new pulse follows at once.
    if (fire)
        r.endTime = env.now + r.duration;
    if (!cleared)
        r.mode = static_cast<uint8_t>(mode | (on ? 0x80 : 0));
    return Finish(s, fire ? 1.0f : 0.0f, env) != 0.0f ? 1 : 0;
}

float OperEvalLimit(LimitRecord& r, DynamicState& s, const OperEnv& env)
{
    if (!Begin(r, s, env))
        return s.out;
    const float last = r.lastOut;
    float value = s.in;
    if (r.rate != 0.0f) {
        const uint32_t dt = env.now - r.lastStep;
        // No time has passed, so no change is allowed and the last output stands, or the forced
        // one.
        if (dt == 0) {
            if (!(s.flags & kForceOut))
                s.out = last;
            r.lastOut = s.out;
            return s.out;
        }
        // The largest change is seconds times rate: from 50 towards 80 at rate 5 after 2 seconds
        // gives 60.
        const float most = static_cast<float>(dt) * r.rate;
        if (most != 0.0f && most < std::fabs(value - last))
            value = value > last ? last + most : last - most;
        r.lastStep = env.now;
    }
    // Equal bounds switch the range limit off, and the two may be given in either order. It comes
    // after the rate limit, so a bound holds even where it forces a faster change.
    if (r.a != r.b) {
        const float hi = std::max(r.a, r.b);
        const float lo = std::min(r.a, r.b);
        if (value > hi)
            value = hi;
        else if (value < lo)
            value = lo;
    }
    return FinishLast(r, s, value, env);
}

float OperEvalScale(const ScaleRecord& r, DynamicState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return s.out;
    if (!Input(r.in, s))
        return 0.0f;
    float result = s.in;
    // Both ranges must ascend, otherwise the input passes through unscaled; this also rules out a
    // division by 0. With 4 to 20 mapped to 0 to 100, an input of 12 gives 8 / 16 * 100 = 50, and
    // inputs outside stop at the ends.
    if (r.inHigh > r.inLow && r.outHigh > r.outLow) {
        if (s.in > r.inHigh)
            result = r.outHigh;
        else if (s.in < r.inLow)
            result = r.outLow;
        else
            result = r.outLow + (s.in - r.inLow) / (r.inHigh - r.inLow) * (r.outHigh - r.outLow);
    }
    return Finish(s, result, env);
}

float OperEvalPid(PidRecord& r, DynamicState& s, const OperEnv& env)
{
    if (Cached(s.stamp, env))
        return s.out;
    if (!(s.flags & kForceIn1))
        s.in = ReadFloat(r.pv);
    const float in = s.in;
    // Mode 0 holds the output and clears the filter and the integral, while lastPv follows the
    // input so that a later start sees no old difference.
    if (r.mode == 0) {
        r.lastPv = in;
        r.filtered = 0;
        r.integral = 0;
    } else if (env.now != r.lastTime) {
        // Within the dead band the output, filter and integral stay as they are, and the time
        // alone moves on.
        if (std::fabs(r.setPoint - in) <= r.deadBand) {
            r.lastTime = env.now;
        } else {
            // With filtered and integral 0, lastPv and input 30, set point 50, gain 100 and reset
            // 6: p is 30, filtered 5, raw 45, and the integral becomes 4.5. The integral moves
            // towards the clamped output, not the raw one, which limits its growth while the
            // output sits at 0 or 100.
            const float p = in + (r.lastPv - in) * r.rate / 60.0f;
            r.filtered = r.filtered + (p - r.filtered) * 10.0f / 60.0f;
            const float raw = r.integral + r.gain / 100.0f * (r.setPoint - r.filtered);
            const float out = std::clamp(raw, 0.0f, 100.0f);
            r.integral = r.integral - (r.integral - out) * r.reset / 60.0f;
            r.lastPv = in;
            // Action 1 mirrors the output, so 45 becomes 55; the integral keeps working with the
            // unmirrored value.
            r.output = r.action == 1 ? 100.0f - out : out;
            r.lastTime = env.now;
        }
    }
    // Storing the forced output lets a held controller continue from it after the release.
    if (s.flags & kForceOut)
        r.output = s.out;
    return Finish(s, r.output, env);
}

uint8_t OperEvalLatch(LatchRecord& r)
{
    // Bit 7 of the mode byte remembers the last input for the edge modes 2 to 4; other modes
    // follow the level. The bit is renewed at each call, so an edge counts once.
    auto edge = [](uint8_t& modeByte, bool on) {
        const uint8_t mode = modeByte & 0x7F;
        const bool last = (modeByte & 0x80) != 0;
        bool active;
        switch (mode) {
        case 2: active = on && !last; break;
        case 3: active = !on && last; break;
        case 4: active = on != last; break;
        default: active = on; break;
        }
        modeByte = static_cast<uint8_t>(mode | (on ? 0x80 : 0));
        return active;
    };
    if (edge(r.setMode, GetRegU8(&r.set) != 0))
        r.out = 1;
    // The reset is applied after the set, so it wins when both are active. Both mode bytes are
    // updated in every call, whichever input acts.
    if (edge(r.resetMode, GetRegU8(&r.reset) != 0))
        r.out = 0;
    return r.out;
}
