/*
 * Converts between the raw bytes of a register and C values or text, for reading and for writing.
 * A read goes through ReadFollowing, which chases REGISTER references to the register that holds
 * the value, then Decode turns its bytes into a Value and a To... function narrows or widens that.
 * A write runs the other way: GivenOf wraps the caller's value, and WriteValue finds the target
 * register, has Encode build its bytes and stores them. A Value with text borrows the buffer it
 * came from, so the scratch buffer must outlive it. Most public functions are thin wrappers that
 * differ in their return codes.
 */
#include "qxBaseApp/RegConvert.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"

// Float results below rely on IEEE rounding (a double beyond the float
// range narrows to an infinity).
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

// How a register type's value is taken: the C type its bytes hold.
enum class Kind : uint8_t { U8, I16, U16, I32, U32, F32, Text, I64, U64, F64, AI };

// A value in transit: the field of its kind is set.
struct Value {
    // The kind decides which field below counts: signed kinds use i, unsigned kinds u, both
    // floating kinds d. The other fields keep their defaults, so reading the wrong one yields 0 or
    // an empty text and no error.
    Kind kind = Kind::U8;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0.0;
    // Borrowed, not owned. Decode points it into the raw buffer and WriteText at a local array, so
    // a Value must not be kept after that buffer goes out of scope or is cleared.
    const char* text = "";
    // Set for values a caller gives to be written. A register of type AISTRUCT is read as F32, so
    // a decoded Value leaves this empty and ConvRegAIStruct takes the structure from the scratch
    // bytes instead.
    AIStruct ai{};
};

// Doubles as the test for convertible types: false means the type has no conversion here, and
// *kind is then left as it was. REGISTER is among the refused types, which is why the read and
// write loops handle it before asking.
bool KindOfType(int type, Kind* kind)
{
    switch (type) {
    // SCHAR shares the unsigned byte kind, so a stored 0xFF is read as 255 and not as -1.
    case RegTypeBOOL: case RegTypeSCHAR: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO:
        *kind = Kind::U8; return true;
    case RegTypeSINT:
        *kind = Kind::I16; return true;
    case RegTypeUINT: case RegTypeBit16:
        *kind = Kind::U16; return true;
    case RegTypeSLONG:
        *kind = Kind::I32; return true;
    case RegTypeULONG: case RegTypePI: case RegTypeBit32:
        *kind = Kind::U32; return true;
    // AISTRUCT counts as a float because its first four bytes are the float value; code that needs
    // the rest of the structure must test for the type itself.
    case RegTypeFLOAT: case RegTypeAI: case RegTypeAO: case RegTypeAISTRUCT:
        *kind = Kind::F32; return true;
    case RegTypeSTRING:
        *kind = Kind::Text; return true;
    case RegTypeSINT64:
        *kind = Kind::I64; return true;
    case RegTypeUINT64: case RegTypeBit64:
        *kind = Kind::U64; return true;
    case RegTypeDOUBLE:
        *kind = Kind::F64; return true;
    default:
        return false;
    }
}

// Text and AI satisfy none of these three tests. Encode relies on that: once it has turned an AI
// value into F32, whatever is neither unsigned, signed nor floating must be text.
bool IsSigned(Kind k) { return k == Kind::I16 || k == Kind::I32 || k == Kind::I64; }
bool IsUnsigned(Kind k) { return k == Kind::U8 || k == Kind::U16 || k == Kind::U32 || k == Kind::U64; }
bool IsFloating(Kind k) { return k == Kind::F32 || k == Kind::F64; }

// ---- Numbers ---------------------------------------------------------------------

// Truncated toward zero; the nearest limit beyond the range; NaN 0.
int32_t T32(double x)
{
    // Tested first because a NaN compares false with both limits and would reach the cast, which
    // is undefined for it.
    if (std::isnan(x))
        return 0;
    const double t = std::trunc(x);
    // Both limits are exact as doubles, so the cast below sees values that fit. For example 3e9
    // gives 2147483647, and -2.9 is truncated to -2.
    if (t >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (t <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

// The same unsigned; negative values and NaN 0.
uint32_t U32(double x)
{
    const double t = std::isnan(x) ? 0.0 : std::trunc(x);
    // Catches negative values and also fractions below 1, which truncate to zero: 0.9 and -7.0
    // both give 0.
    if (!(t > 0.0))
        return 0;
    if (t >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(t);
}

// The 64-bit form of T32: truncation toward zero, saturation at the limits, 0 for NaN.
int64_t TruncI64(double x)
{
    if (std::isnan(x))
        return 0;
    const double t = std::trunc(x);
    // The bound is 2^63 itself, since the largest int64_t has no exact double. A comparison with
    // that maximum would round it up to the same number, so >= is what keeps 2^63 away from the
    // cast.
    if (t >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    // Strictly less, because -2^63 is both an exact double and a valid int64_t and can go through
    // the cast.
    if (t < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
}

// The 64-bit form of U32. The upper bound is 2^64, the first double past the range, for the same
// reason as in TruncI64.
uint64_t TruncU64(double x)
{
    const double t = std::isnan(x) ? 0.0 : std::trunc(x);
    if (!(t > 0.0))
        return 0;
    if (t >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(t);
}

// A floating value as a byte: below -128 0x80, negative the low byte of the
// truncated value, up to 255 its unsigned value, above 0xFF, NaN 0.
uint8_t F8(double x)
{
    if (std::isnan(x))
        return 0;
    if (x < -128.0)
        return 0x80;
    // A small negative value keeps its two's complement byte: -1.5 truncates to -1 and gives 0xFF,
    // while -128.0 gives 0x80.
    if (x < 0.0)
        return static_cast<uint8_t>(T32(x));
    if (x <= 255.0)
        return static_cast<uint8_t>(U32(x));
    return 0xFF;
}

// A 64-bit integer as a byte: below -128 0x80, above 255 0xFF, else its
// low byte.
uint8_t S8(int64_t v)
{
    // The accepted range covers signed and unsigned bytes together, so -1 and 255 both give 0xFF.
    if (v < -128)
        return 0x80;
    if (v > 255)
        return 0xFF;
    return static_cast<uint8_t>(v);
}

// A double narrowed to float, its magnitude kept inside the float range.
float FD(double x)
{
    // Zero and NaN pass through unchanged. Without this exit a zero would fall under the FLT_MIN
    // test below and become a tiny nonzero number.
    if (x == 0.0 || std::isnan(x))
        return static_cast<float>(x);
    const double m = std::fabs(x);
    // An infinity ends here too and becomes the largest finite float; the sign is taken from x. So
    // 1e50 gives FLT_MAX and -1e50 gives -FLT_MAX.
    if (m > FLT_MAX)
        return std::copysign(FLT_MAX, static_cast<float>(x > 0 ? 1 : -1));
    // A nonzero value too small for a normal float is raised to FLT_MIN and does not fade to zero:
    // 1e-40 gives about 1.18e-38.
    if (m < FLT_MIN)
        return std::copysign(FLT_MIN, static_cast<float>(x > 0 ? 1 : -1));
    return static_cast<float>(x);
}

// Plain IEEE narrowing, unlike FD: 1e50 becomes an infinity and a very small number may become
// zero. Text read as float and floating values written to float registers take this way.
float NearestFloat(double x)
{
    return static_cast<float>(x);
}

// ---- Text to numbers ------------------------------------------------------------------
// Leading white space and one sign; reading stops at the first character
// that is no digit; no digits give 0.

const char* SkipBlanks(const char* p)
{
    // The cast to unsigned char is required, since isspace and isdigit are undefined for negative
    // char values such as bytes above 0x7F.
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// Reads the leading integer of a text and ignores what follows: "12abc" gives 12, " -7" gives -7,
// and "abc" or an empty text gives 0. With the 32-bit limits of N32, "3000000000" stops at
// 2147483647.
int64_t ScanSigned(const char* text, int64_t lo, int64_t hi)
{
    const char* p = SkipBlanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Magnitude saturated just past the range.
    const uint64_t limit = negative ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
    // The magnitude is collected unsigned, because a negative number may reach one more than the
    // positive limit, for example 2147483648 for -2147483648.
    uint64_t m = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
        if (m > limit) {
            m = limit;
            break;
        }
    }
    // Negating m directly would overflow for the lowest value, whose magnitude does not fit
    // int64_t. Taking m - 1, negating it and subtracting 1 stays in range: for 2147483648 that is
    // -2147483647 - 1.
    if (negative)
        return m == 0 ? 0 : -static_cast<int64_t>(m - 1) - 1;
    return static_cast<int64_t>(m);
}

// The 32-bit reading also serves the narrower targets, which then keep the low bits: "300" read as
// a byte is 300, or 0x12C, and ends as 44.
int32_t N32(const char* text)
{
    return static_cast<int32_t>(ScanSigned(text, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}

int64_t N64(const char* text)
{
    return ScanSigned(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

// As "%llu" reads: a negative number wraps, a too large one saturates.
uint64_t ScanU64(const char* text)
{
    const char* p = SkipBlanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Tested before the multiplication, so v * 10 + d cannot wrap. The early return ignores
        // the sign: a too large negative number also gives the maximum.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
            return std::numeric_limits<uint64_t>::max();
        v = v * 10 + d;
    }
    // Unsigned negation wraps modulo 2^64, so "-1" gives 18446744073709551615.
    return negative ? 0 - v : v;
}

// A decimal floating-point number: digits with an optional fraction and an
// optional exponent.
double NF(const char* text)
{
    // The number is outlined by hand and then given to strtod, because strtod alone would also
    // take hexadecimal numbers, "inf" and "nan". Here "0x10" ends after its first digit and gives
    // 0, and "nan" has no digits and gives 0.
    const char* start = SkipBlanks(text);
    const char* p = start;
    if (*p == '+' || *p == '-')
        ++p;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            ++p;
            ++digits;
        }
    }
    // At least one digit is needed on either side of the point: ".5" and "5." are numbers, "." and
    // "-" give 0.
    if (digits == 0)
        return 0.0;
    // An exponent is taken when at least one digit follows it; otherwise p stays in front of the
    // letter, so "5e" and "5e+" both read as 5.
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-')
            ++q;
        if (std::isdigit(static_cast<unsigned char>(*q))) {
            while (std::isdigit(static_cast<unsigned char>(*q)))
                ++q;
            p = q;
        }
    }
    // A zeroed copy of just the outlined characters, cut to kRegValueMax. The extra byte keeps it
    // terminated at full length, and the copy stops strtod from reading on into the rest of the
    // text.
    char number[kRegValueMax + 1] = {};
    const size_t n = static_cast<size_t>(p - start) < kRegValueMax ? static_cast<size_t>(p - start) : kRegValueMax;
    std::memcpy(number, start, n);
    return std::strtod(number, nullptr);
}

// ---- Raw values ---------------------------------------------------------------------------

// The value of a raw register area of a convertible type (a STRING area is
// terminated at its last byte first).
Value Decode(int type, uint8_t* raw)
{
    // The type must have passed KindOfType, whose result is not looked at here: for a refused type
    // the kind would stay U8 and the first byte would be taken as the value.
    Value v;
    KindOfType(type, &v.kind);
    switch (v.kind) {
    case Kind::U8: v.u = raw[0]; break;
    case Kind::I16: v.i = ValueAt<int16_t>(raw); break;
    case Kind::U16: v.u = ValueAt<uint16_t>(raw); break;
    case Kind::I32: v.i = ValueAt<int32_t>(raw); break;
    case Kind::U32: v.u = ValueAt<uint32_t>(raw); break;
    case Kind::F32: v.d = ValueAt<float>(raw); break;
    case Kind::Text:
        // Written into the caller's buffer, so a text that fills its 64 characters without a NUL
        // cannot run past the area. The Value then points into that buffer.
        raw[kRegTextMax] = 0;
        v.text = reinterpret_cast<const char*>(raw);
        break;
    case Kind::I64: v.i = ValueAt<int64_t>(raw); break;
    case Kind::U64: v.u = ValueAt<uint64_t>(raw); break;
    case Kind::F64: v.d = ValueAt<double>(raw); break;
    case Kind::AI: break;
    }
    return v;
}

// ---- Reading conversions ---------------------------------------------------------------

uint8_t ToU8(const Value& v)
{
    // Sources up to 32 bits keep their low byte while 64-bit and floating sources saturate: 300 in
    // a UINT register gives 44, but 300 in a UINT64 or FLOAT register gives 255.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: return static_cast<uint8_t>(v.u);
    case Kind::I16: case Kind::I32: return static_cast<uint8_t>(v.i);
    case Kind::F32: case Kind::F64: return F8(v.d);
    case Kind::Text: return static_cast<uint8_t>(N32(v.text));
    case Kind::I64: return S8(v.i);
    case Kind::U64: return v.u > 255 ? 0xFF : static_cast<uint8_t>(v.u);
    default: return 0;
    }
}

int16_t ToI16(const Value& v)
{
    // The result for an out-of-range value depends on the source. The float 70000.0 becomes the
    // integer 70000 and keeps its low 16 bits, 4464; the same number as a double or a 64-bit
    // integer is limited to 32767.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: return static_cast<int16_t>(v.u);
    case Kind::I16: case Kind::I32: return static_cast<int16_t>(v.i);
    case Kind::F32: return static_cast<int16_t>(T32(v.d));
    case Kind::Text: return static_cast<int16_t>(N32(v.text));
    case Kind::I64: return static_cast<int16_t>(v.i < -32768 ? -32768 : (v.i > 32767 ? 32767 : v.i));
    case Kind::U64: return static_cast<int16_t>(v.u > 32767 ? 32767 : v.u);
    case Kind::F64: {
        const int32_t t = T32(v.d);
        return static_cast<int16_t>(t < -32768 ? -32768 : (t > 32767 ? 32767 : t));
    }
    default: return 0;
    }
}

uint16_t ToU16(const Value& v)
{
    // As in ToI16, a float keeps low bits and a double saturates: 70000.0f gives 4464, 70000.0 as
    // a double 65535. Negative floating values give 0.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: return static_cast<uint16_t>(v.u);
    case Kind::I16: case Kind::I32: return static_cast<uint16_t>(v.i);
    case Kind::F32: return static_cast<uint16_t>(U32(v.d));
    case Kind::Text: return static_cast<uint16_t>(N32(v.text));
    // Limited at the top and not at the bottom: a negative number keeps its low 16 bits, so -1
    // gives 65535.
    case Kind::I64: return v.i >= 65536 ? 65535 : static_cast<uint16_t>(v.i);
    case Kind::U64: return v.u > 65535 ? 65535 : static_cast<uint16_t>(v.u);
    case Kind::F64: return v.d > 65535.0 ? 65535 : static_cast<uint16_t>(U32(v.d));
    default: return 0;
    }
}

int32_t ToI32(const Value& v)
{
    // A 32-bit unsigned source is reinterpreted while a 64-bit one is limited: 4294967295 gives -1
    // from a ULONG register and 2147483647 from a UINT64 one.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: return static_cast<int32_t>(v.u);
    case Kind::I16: case Kind::I32: return static_cast<int32_t>(v.i);
    case Kind::F32: case Kind::F64: return T32(v.d);
    case Kind::Text: return N32(v.text);
    case Kind::I64:
        if (v.i < std::numeric_limits<int32_t>::min())
            return std::numeric_limits<int32_t>::min();
        if (v.i > std::numeric_limits<int32_t>::max())
            return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t>(v.i);
    case Kind::U64:
        return v.u > 2147483647u ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v.u);
    default: return 0;
    }
}

uint32_t ToU32(const Value& v)
{
    // Text goes through the signed reading of N32, so "-1" gives 4294967295. Signed integers
    // likewise keep their bits, but floating values below zero give 0.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: return static_cast<uint32_t>(v.u);
    case Kind::I16: case Kind::I32: return static_cast<uint32_t>(static_cast<int32_t>(v.i));
    case Kind::F32: case Kind::F64: return U32(v.d);
    case Kind::Text: return static_cast<uint32_t>(N32(v.text));
    case Kind::I64: return v.i >= 4294967296LL ? 0xFFFFFFFFu : static_cast<uint32_t>(v.i);
    case Kind::U64: return v.u > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v.u);
    default: return 0;
    }
}

int64_t ToI64(const Value& v)
{
    // Narrower sources fit without loss. An unsigned 64-bit value above the signed maximum is
    // limited to that maximum and does not turn negative.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: return static_cast<int64_t>(v.u);
    case Kind::I16: case Kind::I32: case Kind::I64: return v.i;
    case Kind::F32: case Kind::F64: return TruncI64(v.d);
    case Kind::Text: return N64(v.text);
    case Kind::U64:
        return v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                : static_cast<int64_t>(v.u);
    default: return 0;
    }
}

uint64_t ToU64(const Value& v)
{
    // Negative integers are sign-extended and wrap, so -1 from a 16-bit register gives 2^64 - 1,
    // the same as the text "-1". Negative floating values give 0.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64: return v.u;
    case Kind::I16: case Kind::I32: case Kind::I64: return static_cast<uint64_t>(v.i);
    case Kind::F32: case Kind::F64: return TruncU64(v.d);
    case Kind::Text: return ScanU64(v.text);
    default: return 0;
    }
}

float ToF32(const Value& v)
{
    // An F32 value was widened from a float and returns to the same number. A double goes through
    // FD and stays finite, while text goes through NearestFloat and may become an infinity: 1e50
    // gives FLT_MAX from a DOUBLE register and infinity from a STRING one.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64: return static_cast<float>(v.u);
    case Kind::I16: case Kind::I32: case Kind::I64: return static_cast<float>(v.i);
    case Kind::F32: return static_cast<float>(v.d);
    case Kind::F64: return FD(v.d);
    case Kind::Text: return NearestFloat(NF(v.text));
    default: return 0.0f;
    }
}

double ToF64(const Value& v)
{
    // Integers of 64 bits are rounded to the nearest double once they pass 2^53; narrower integers
    // and floats are exact.
    switch (v.kind) {
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64: return static_cast<double>(v.u);
    case Kind::I16: case Kind::I32: case Kind::I64: return static_cast<double>(v.i);
    case Kind::F32: case Kind::F64: return v.d;
    case Kind::Text: return NF(v.text);
    default: return 0.0;
    }
}

// Text of a read value of a register type; the length.
int ValueText(int type, const Value& v, char* out65)
{
    int n = 0;
    switch (v.kind) {
    case Kind::U8: n = std::snprintf(out65, kRegValueMax, "%u", static_cast<unsigned>(v.u)); break;
    case Kind::I16: case Kind::I32: n = std::snprintf(out65, kRegValueMax, "%d", static_cast<int>(v.i)); break;
    case Kind::U16:
        n = std::snprintf(out65, kRegValueMax, type == RegTypeBit16 ? "x%04uX" : "%u", static_cast<unsigned>(v.u));
        break;
    case Kind::U32:
        n = std::snprintf(out65, kRegValueMax, type == RegTypeBit32 ? "x%08uX" : "%u", static_cast<unsigned>(v.u));
        break;
    // %g keeps six significant digits, which hides the noise of widening: a float 0.1 is held as
    // 0.10000000149 and is still printed as "0.1".
    case Kind::F32: case Kind::F64: n = std::snprintf(out65, kRegValueMax, "%g", v.d); break;
    case Kind::Text: n = std::snprintf(out65, kRegValueMax, "%.64s", v.text); break;
    case Kind::I64: n = std::snprintf(out65, kRegValueMax, "%lld", static_cast<long long>(v.i)); break;
    case Kind::U64:
        n = std::snprintf(out65, kRegValueMax, type == RegTypeBit64 ? "%016lluX" : "%llu",
                          static_cast<unsigned long long>(v.u));
        break;
    default: out65[0] = 0; break;
    }
    // snprintf reports the length the text would have had, so a result that did not fit is brought
    // back to the characters really present. Callers copy exactly this many bytes.
    if (n < 0)
        return 0;
    return n < static_cast<int>(kRegValueMax) ? n : static_cast<int>(kRegTextMax);
}

// ---- Reading a register -------------------------------------------------------------------

void ReportNotInSwitch(const Register& r, int type)
{
    QX_LOCATION();
    PrintDebugString("register %d.%d.%d type %d NOT IN SWITCH", r.app, r.array, r.index, type);
}

void ReportChain(const Register& start)
{
    // One threshold serves this function for all registers, so the count in the message covers
    // chains from different starts.
    static ReportThreshold threshold;
    uint32_t count = 0;
    if (threshold.Hit(&count)) {
        QX_LOCATION();
        PrintDebugString("register %d.%d.%d: REGISTER references deeper than %d (%u times)", start.app,
                         start.array, start.index, kMaxRegisterChain, count);
    }
}

struct ReadResult {
    int type;       // -1 unreadable; a refused type is given but not read
    Register last;  // the last register visited
};

// Reads reg into scratch, following REGISTER values. Registers of types
// that do not convert are not read at all.
ReadResult ReadFollowing(const Register* reg, RegValueBuf& scratch)
{
    // Cleared before the null check, so a null pointer also leaves zeros for callers that look at
    // scratch afterwards.
    std::memset(scratch, 0, sizeof scratch);
    ReadResult r{RegTypeInvalid, kNullRegister};
    if (reg == nullptr)
        return r;
    Register cur = *reg;
    // One pass per register visited. A REGISTER value names the next one, and the loop ends at a
    // null register, a refused type, a failed read, a value or a chain that is too long.
    for (int hops = 0;; ++hops) {
        r.last = cur;
        if (IsRegisterNull(&cur))
            break;
        const int type = AppRegisterGetType(cur.app, cur.array, cur.index);
        Kind kind;
        // The refused type is handed back without a read so that ReadValue can name it and the
        // register in its report; this return does not clear scratch again.
        if (type != RegTypeREGISTER && !KindOfType(type, &kind)) {
            r.type = type;
            return r;
        }
        // Cleared again for this hop, so bytes of the reference read before cannot remain behind a
        // shorter value.
        std::memset(scratch, 0, sizeof scratch);
        if (AppRegisterGet(cur.app, cur.array, cur.index, scratch, sizeof scratch) <= 0)
            break;
        if (type != RegTypeREGISTER) {
            r.type = type;
            return r;
        }
        // Tested after the read, so kMaxRegisterChain references may be followed and one more ends
        // the search. This is what stops a register that refers to itself or a ring of references.
        if (hops >= kMaxRegisterChain) {
            ReportChain(*reg);
            break;
        }
        std::memcpy(&cur, scratch, sizeof cur);
    }
    // The common exit for unreadable registers: scratch is zeroed so that a half-followed
    // reference is not mistaken for a value, and last tells where the search ended.
    std::memset(scratch, 0, sizeof scratch);
    r.type = RegTypeInvalid;
    return r;
}

// The converted-to-be value of a register; false when it is unreadable or
// of a refused type (reported).
bool ReadValue(const Register* reg, RegValueBuf& scratch, Value* v, int* typeOut = nullptr)
{
    // The type is given out even when the read fails, and *v is then left untouched. On success a
    // text in *v points into scratch, so the two must be used together.
    const ReadResult r = ReadFollowing(reg, scratch);
    if (typeOut)
        *typeOut = r.type;
    // An unreadable register stays silent, whereas a refused type is logged below with the
    // register at the end of the chain, which need not be the one asked for.
    if (r.type == RegTypeInvalid)
        return false;
    Kind kind;
    if (!KindOfType(r.type, &kind)) {
        ReportNotInSwitch(r.last, r.type);
        return false;
    }
    *v = Decode(r.type, scratch);
    return true;
}

// Conv is a template argument, so T and its To... function are paired at compile time. On failure
// *out is set to zero, and the result is the sole way to tell that from a register holding 0.
template <typename T, T (*Conv)(const Value&)>
bool ReadAs(const Register* reg, RegValueBuf& scratch, T* out)
{
    Value v;
    if (!ReadValue(reg, scratch, &v)) {
        *out = T{};
        return false;
    }
    *out = Conv(v);
    return true;
}

// The converted value (0 when unreadable or refused).
template <typename T, T (*Conv)(const Value&)>
T ReadWith(const Register* reg, RegValueBuf& scratch)
{
    T out;
    ReadAs<T, Conv>(reg, scratch, &out);
    return out;
}

// For callers that do not need the raw bytes. The local buffer may vanish on return because Conv
// gives a number and not a pointer into it.
template <typename T, T (*Conv)(const Value&)>
T ReadValueOf(const Register* reg)
{
    RegValueBuf scratch;
    return ReadWith<T, Conv>(reg, scratch);
}

// The converted value through out (when given); kOk, or kFail when
// unreadable or refused.
template <typename T, T (*Conv)(const Value&), int kOk, int kFail>
int ConvInto(T* out, const Register* reg, RegValueBuf& scratch)
{
    T v;
    const bool ok = ReadAs<T, Conv>(reg, scratch, &v);
    // Stored on failure as well, so the caller's variable becomes 0 and does not keep an old
    // value.
    if (out)
        *out = v;
    return ok ? kOk : kFail;
}

// ---- Writing conversions -------------------------------------------------------------------

template <typename T>
void StoreRaw(uint8_t* area, T v)
{
    // Copied by memcpy because the area is a byte buffer with no promised alignment for T.
    std::memcpy(area, &v, sizeof v);
}

// The given value in the bytes of a register type; false when the type
// does not take it.
bool Encode(int type, Value g, uint8_t* area)
{
    // Other register types take just the value part of the structure; its two further fields are
    // dropped. The later steps then see an ordinary float.
    if (g.kind == Kind::AI && type != RegTypeAISTRUCT) {
        g.kind = Kind::F32;
        g.d = g.ai.value;
    }
    // Handled before KindOfType, which would call this type a float and leave the bytes after the
    // first four unset. A byte becomes a structure with 1 and 0 in the other fields, an AIStruct
    // is stored as given, and other kinds are refused, so the write reports 0.
    if (type == RegTypeAISTRUCT) {
        AIStruct ai{};
        if (g.kind == Kind::U8)
            ai = AIStruct{static_cast<float>(g.u), 1, 0};
        else if (g.kind == Kind::AI)
            ai = g.ai;
        else
            return false;
        StoreRaw(area, ai);
        return true;
    }
    Kind target;
    if (!KindOfType(type, &target))
        return false;
    const Kind k = g.kind;
    switch (target) {
    case Kind::U8: {
        // Writing keeps the low byte where reading a float saturates: 300.0 becomes 300 and then
        // 44. Negative floating values become 0.
        uint8_t b = 0;
        if (IsUnsigned(k)) b = static_cast<uint8_t>(g.u);
        else if (IsSigned(k)) b = static_cast<uint8_t>(g.i);
        else if (IsFloating(k)) b = static_cast<uint8_t>(U32(g.d));
        else b = static_cast<uint8_t>(N32(g.text));
        area[0] = b;
        return true;
    }
    case Kind::I16: case Kind::U16: {
        // Signed and unsigned registers share this case because the stored bits are the same. The
        // type matters for floating values alone: -5.0 is stored as 0xFFFB in a SINT register and
        // as 0 in the unsigned ones.
        uint16_t w = 0;
        if (IsUnsigned(k)) w = static_cast<uint16_t>(g.u);
        else if (IsSigned(k)) w = static_cast<uint16_t>(g.i);
        else if (IsFloating(k)) w = static_cast<uint16_t>(type == RegTypeSINT ? static_cast<uint32_t>(T32(g.d)) : U32(g.d));
        else w = static_cast<uint16_t>(N32(g.text));
        StoreRaw(area, w);
        return true;
    }
    case Kind::I32: case Kind::U32: {
        // As for 16 bits, just SLONG takes negative floating values; for the unsigned types U32
        // turns them into 0. Wider integers lose their upper half.
        uint32_t w = 0;
        if (IsUnsigned(k)) w = static_cast<uint32_t>(g.u);
        else if (IsSigned(k)) w = static_cast<uint32_t>(g.i);
        else if (IsFloating(k)) w = type == RegTypeSLONG ? static_cast<uint32_t>(T32(g.d)) : U32(g.d);
        else w = static_cast<uint32_t>(N32(g.text));
        StoreRaw(area, w);
        return true;
    }
    case Kind::F32: {
        // A double beyond the float range is stored as an infinity here, since this path uses
        // NearestFloat and not FD.
        float f = 0.0f;
        if (IsUnsigned(k)) f = static_cast<float>(g.u);
        else if (IsSigned(k)) f = static_cast<float>(g.i);
        else if (IsFloating(k)) f = NearestFloat(g.d);
        else f = NearestFloat(NF(g.text));
        StoreRaw(area, f);
        return true;
    }
    case Kind::Text: {
        char* out = reinterpret_cast<char*>(area);
        switch (k) {
        case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64:
            std::snprintf(out, kRegValueMax, "%llu", static_cast<unsigned long long>(g.u));
            break;
        case Kind::I16: case Kind::I32: case Kind::I64:
            std::snprintf(out, kRegValueMax, "%lld", static_cast<long long>(g.i));
            break;
        case Kind::F32:
            // Up to the bound the text has six decimals, so 1.5 is stored as "1.500000"; beyond it
            // %g keeps the text short, so 1000000 gives "1e+06". The Value still knows whether it
            // came as float or double, and a double has a higher bound.
            std::snprintf(out, kRegValueMax, std::fabs(g.d) > 999999.9 ? "%g" : "%f", g.d);
            break;
        case Kind::F64:
            std::snprintf(out, kRegValueMax, std::fabs(g.d) > 99999999999999.9 ? "%g" : "%f", g.d);
            break;
        default:
            std::snprintf(out, kRegValueMax, "%.64s", g.text);
            break;
        }
        return true;
    }
    case Kind::I64: {
        int64_t v = 0;
        // An unsigned 64-bit value above the signed maximum is limited to it; the plain cast would
        // make it negative.
        if (k == Kind::U64) v = g.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                    ? std::numeric_limits<int64_t>::max()
                                    : static_cast<int64_t>(g.u);
        else if (IsUnsigned(k)) v = static_cast<int64_t>(g.u);
        else if (IsSigned(k)) v = g.i;
        else if (IsFloating(k)) v = TruncI64(g.d);
        else v = N64(g.text);
        StoreRaw(area, v);
        return true;
    }
    case Kind::U64: {
        uint64_t v = 0;
        // Negative integers wrap modulo 2^64, and negative floating values become 0.
        if (IsUnsigned(k)) v = g.u;
        else if (IsSigned(k)) v = static_cast<uint64_t>(g.i);
        else if (IsFloating(k)) v = TruncU64(g.d);
        else v = ScanU64(g.text);
        StoreRaw(area, v);
        return true;
    }
    case Kind::F64: {
        double v = 0.0;
        if (IsUnsigned(k)) v = static_cast<double>(g.u);
        else if (IsSigned(k)) v = static_cast<double>(g.i);
        else if (IsFloating(k)) v = g.d;
        else v = NF(g.text);
        StoreRaw(area, v);
        return true;
    }
    default:
        return false;
    }
}

// Converts the value to the type of the register (following REGISTER
// values) and writes it; the bytes taken.
int WriteValue(Register reg, const Value& v)
{
    // Kept because reg is overwritten while references are followed, and the report should name
    // the register the caller gave.
    const Register start = reg;
    for (int hops = 0;; ++hops) {
        if (IsRegisterNull(&reg))
            return 0;
        const int type = AppRegisterGetType(reg.app, reg.array, reg.index);
        // A reference is a detour: the value goes to the register it names and the reference stays
        // as it is. Replacing the reference itself takes a raw write, as case 10 of SetRegAs does.
        if (type == RegTypeREGISTER) {
            // The same limit as in ReadFollowing. A ring of references ends with a report and
            // nothing written.
            if (hops >= kMaxRegisterChain) {
                ReportChain(start);
                return 0;
            }
            RegValueBuf raw = {};
            if (AppRegisterGet(reg.app, reg.array, reg.index, raw, sizeof raw) <= 0)
                return 0;
            std::memcpy(&reg, raw, sizeof reg);
            continue;
        }
        Kind kind;
        if (type != RegTypeAISTRUCT && !KindOfType(type, &kind)) {
            ReportNotInSwitch(reg, type);
            return 0;
        }
        // Zeroed because the full width of the type is written below, while Encode fills just as
        // much as the value needs; a short text would otherwise be followed by stray bytes.
        RegValueBuf area = {};
        if (!Encode(type, v, area))
            return 0;
        // The app number may have come out of a reference in a register, so it is compared with
        // the app count before the write.
        if (reg.app >= GetAppCount())
            return 0;
        // The count that comes back is that of the target's type, not of the caller's C type. A
        // uint8_t written to a 4-byte register is therefore not reported as 1.
        return AppRegisterSetNoCheck(reg.app, reg.array, reg.index, area, RegTypeWidth(type));
    }
}

// The base of the helpers below. Each sets the one field that belongs to the kind; a kind paired
// with the wrong helper would be written as 0.
Value Given(Kind kind)
{
    Value v;
    v.kind = kind;
    return v;
}

Value GivenU(Kind kind, uint64_t u)
{
    Value v = Given(kind);
    v.u = u;
    return v;
}

Value GivenI(Kind kind, int64_t i)
{
    Value v = Given(kind);
    v.i = i;
    return v;
}

Value GivenD(Kind kind, double d)
{
    Value v = Given(kind);
    v.d = d;
    return v;
}

Value GivenAI(const AIStruct& ai)
{
    Value v = Given(Kind::AI);
    v.ai = ai;
    return v;
}

// A caller's value of each C type as the kind it is taken as.
Value GivenOf(uint8_t v) { return GivenU(Kind::U8, v); }
// The overload fixes the kind from the C type, and the kind has consequences in Encode: an
// AISTRUCT register accepts a uint8_t but not an int16_t of the same value.
Value GivenOf(int16_t v) { return GivenI(Kind::I16, v); }
Value GivenOf(uint16_t v) { return GivenU(Kind::U16, v); }
Value GivenOf(int32_t v) { return GivenI(Kind::I32, v); }
Value GivenOf(uint32_t v) { return GivenU(Kind::U32, v); }
Value GivenOf(float v) { return GivenD(Kind::F32, v); }
Value GivenOf(const AIStruct& v) { return GivenAI(v); }
Value GivenOf(int64_t v) { return GivenI(Kind::I64, v); }
Value GivenOf(uint64_t v) { return GivenU(Kind::U64, v); }
Value GivenOf(double v) { return GivenD(Kind::F64, v); }

// The null check for the by-value setters and for WriteGiven; WriteValue takes a copy, so
// following references does not alter the caller's register.
int WriteAt(const Register* reg, const Value& v)
{
    return reg == nullptr ? 0 : WriteValue(*reg, v);
}

// The converting write of a caller's value given by pointer (0 for null),
// to a register by pointer or by the three parts of its address.
template <typename T>
int WriteGiven(const Register* reg, const T* value)
{
    // A null value writes nothing and gives 0, the same answer as for a refused or failed write.
    return value ? WriteAt(reg, GivenOf(*value)) : 0;
}

// T is deduced from the pointer, so the setters that use this need not name the conversion.
template <typename T>
int WriteGivenAt(uint8_t app, uint8_t array, uint16_t index, const T* value)
{
    const Register reg{app, array, index};
    return WriteGiven(&reg, value);
}

// The converting write of the value of type T at the start of area.
template <typename T>
int WriteFromArea(Register reg, const RegValueBuf& area)
{
    return WriteValue(reg, GivenOf(ValueAt<T>(area)));
}

// A caller's text bounded to 64 characters.
int WriteText(const Register* reg, const char* text)
{
    if (reg == nullptr || text == nullptr)
        return 0;
    // The %.64s stops reading after 64 characters, so a longer text, even one without a
    // terminator, is cut and not overrun.
    char bounded[kRegValueMax] = {};
    std::snprintf(bounded, sizeof bounded, "%.64s", text);
    Value v = Given(Kind::Text);
    // Points at the local array, which is enough because WriteValue has finished with it before
    // this function returns.
    v.text = bounded;
    return WriteValue(*reg, v);
}

// ---- Caller's formats -----------------------------------------------------------------------

enum class ArgClass { Int, Int64, Double, Text };

// Largest field width and precision of a caller's format.
constexpr uint32_t kFormatFieldMax = 255;

// The decimal number of a width or precision, saturated past 9999 (more
// digits never make it smaller); p is moved past the digits.
uint32_t ScanCount(const char*& p)
{
    uint32_t n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
        n = n > 9999 ? n : n * 10 + static_cast<uint32_t>(*p - '0');
    return n;
}

// Rebuilds a caller's format of exactly one conversion for an argument of
// the class: the conversion must suit it, '*' and %n are refused, and the
// length modifier is set to the argument's own width.
bool RebuildFormat(const char* format, ArgClass arg, char* out, size_t size)
{
    // The format is rebuilt piece by piece and not just checked, so what reaches snprintf holds
    // one conversion of known form. For a 64-bit argument "%d" becomes "%lld", and for a double
    // "%5.2lf" becomes "%5.2f".
    std::string r;
    int conversions = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            r += *p;
            continue;
        }
        // A literal percent sign stays doubled, as the result is itself a format, and it does not
        // count as a conversion.
        if (p[1] == '%') {
            r += "%%";
            ++p;
            continue;
        }
        std::string spec = "%";
        ++p;
        // The test of *p must come first: strchr also finds the terminating NUL, so without it the
        // scan would run past the end of the format.
        while (*p && std::strchr("-+ #0'", *p))
            spec += *p++;
        const uint32_t width = ScanCount(p);
        bool hasPrecision = false;
        uint32_t precision = 0;
        if (*p == '.') {
            ++p;
            hasPrecision = true;
            precision = ScanCount(p);
        }
        // The caller's length modifiers are skipped, however many there are. One that disagreed
        // with the argument would make snprintf read it with the wrong size.
        while (*p && std::strchr("hlLqjzt", *p))
            ++p;
        const char c = *p;
        // The format ended inside a conversion, as in "%" or "%5". This exit is also needed
        // because strchr below would accept a NUL as a match.
        if (c == 0)
            return false;
        // The text keeps 64 characters of what the format gives; a field or
        // a precision far past them is refused, since printf would pad or
        // compute every one of its characters first. A text's precision
        // only bounds the text (at most 64 characters).
        if (width > kFormatFieldMax || (hasPrecision && precision > kFormatFieldMax && c != 's'))
            return false;
        if (width != 0)
            spec += std::to_string(width);
        // A text's precision is capped, so "%.200s" becomes "%.64s". A point without digits means
        // precision 0 and is kept as ".0".
        if (hasPrecision)
            spec += "." + std::to_string(c == 's' ? std::min(precision, kRegTextMax) : precision);
        bool fits = false;
        switch (arg) {
        // A '*' arrives here as the conversion character, because no digits were read for it, and
        // fits no class; 'n' is turned away in the same manner.
        case ArgClass::Int: fits = std::strchr("diouxXc", c) != nullptr; break;
        case ArgClass::Int64: fits = std::strchr("diouxX", c) != nullptr; break;
        case ArgClass::Double: fits = std::strchr("fFeEgGaA", c) != nullptr; break;
        case ArgClass::Text: fits = c == 's'; break;
        }
        // A second conversion would make snprintf fetch an argument that is not passed.
        if (!fits || ++conversions > 1)
            return false;
        if (arg == ArgClass::Int64)
            spec += "ll";
        spec += c;
        r += spec;
    }
    // A format without a conversion is refused as well, so plain words do not count as a result.
    // The >= leaves room for the terminator.
    if (conversions != 1 || r.size() >= size)
        return false;
    std::memcpy(out, r.c_str(), r.size() + 1);
    return true;
}

}  // namespace

// ---- Reads with scratch ----------------------------------------------------------------------

int ConvRegU8(uint8_t* out, const Register* reg, RegValueBuf& scratch) { return ConvInto<uint8_t, ToU8, 1, 0>(out, reg, scratch); }
// The forms that return the value give 0 for an unreadable register, with no way to tell it from a
// stored 0. After a successful read scratch holds the raw bytes of the register.
int16_t GetRegI16Buf(const Register* reg, RegValueBuf& scratch) { return ReadWith<int16_t, ToI16>(reg, scratch); }
uint16_t GetRegU16Buf(const Register* reg, RegValueBuf& scratch) { return ReadWith<uint16_t, ToU16>(reg, scratch); }
int32_t GetRegI32Buf(const Register* reg, RegValueBuf& scratch) { return ReadWith<int32_t, ToI32>(reg, scratch); }
// Failure codes differ within this family: -1 here and for float, 0 for U8 and double. A test for
// a result above 0 works for them all.
int ConvRegU32(uint32_t* out, const Register* reg, RegValueBuf& scratch) { return ConvInto<uint32_t, ToU32, 4, -1>(out, reg, scratch); }
int ConvRegFloat(float* out, const Register* reg, RegValueBuf& scratch) { return ConvInto<float, ToF32, 4, -1>(out, reg, scratch); }
int64_t GetRegI64Buf(const Register* reg, RegValueBuf& scratch) { return ReadWith<int64_t, ToI64>(reg, scratch); }
uint64_t GetRegU64Buf(const Register* reg, RegValueBuf& scratch) { return ReadWith<uint64_t, ToU64>(reg, scratch); }
int ConvRegDouble(double* out, const Register* reg, RegValueBuf& scratch) { return ConvInto<double, ToF64, 8, 0>(out, reg, scratch); }

// ---- Reads: values -----------------------------------------------------------------------------

uint8_t GetRegU8(const Register* reg) { return ReadValueOf<uint8_t, ToU8>(reg); }
// Each name pairs its C type with the matching conversion; an unreadable or refused register gives
// 0.
int16_t GetRegI16(const Register* reg) { return ReadValueOf<int16_t, ToI16>(reg); }
uint16_t GetRegU16(const Register* reg) { return ReadValueOf<uint16_t, ToU16>(reg); }
int32_t GetRegI32(const Register* reg) { return ReadValueOf<int32_t, ToI32>(reg); }
uint32_t GetRegU32(const Register* reg) { return ReadValueOf<uint32_t, ToU32>(reg); }
float GetRegFloat(const Register* reg) { return ReadValueOf<float, ToF32>(reg); }
int64_t GetRegI64(const Register* reg) { return ReadValueOf<int64_t, ToI64>(reg); }
uint64_t GetRegU64(const Register* reg) { return ReadValueOf<uint64_t, ToU64>(reg); }
double GetRegDouble(const Register* reg) { return ReadValueOf<double, ToF64>(reg); }

namespace {

template <typename T, T (*Conv)(const Value&)>
int StoreValueOf(const Register* reg, T* out)
{
    // The result is the width of T even if the register could not be read or out is null, so it
    // says nothing about success. A caller that must know uses a ConvReg... function.
    const T v = ReadValueOf<T, Conv>(reg);
    if (out)
        *out = v;
    return sizeof(T);
}

template <typename T, T (*Conv)(const Value&)>
T ReadValueAt(uint8_t app, uint8_t array, uint16_t index)
{
    // Builds a temporary register from the three parts; references are followed from there as
    // usual.
    const Register reg{app, array, index};
    return ReadValueOf<T, Conv>(&reg);
}

}  // namespace

int GetRegU8(const Register* reg, uint8_t* out) { return StoreValueOf<uint8_t, ToU8>(reg, out); }
int GetRegI16(const Register* reg, int16_t* out) { return StoreValueOf<int16_t, ToI16>(reg, out); }
int GetRegU16(const Register* reg, uint16_t* out) { return StoreValueOf<uint16_t, ToU16>(reg, out); }
int GetRegI32(const Register* reg, int32_t* out) { return StoreValueOf<int32_t, ToI32>(reg, out); }
int GetRegU32(const Register* reg, uint32_t* out) { return StoreValueOf<uint32_t, ToU32>(reg, out); }
int GetRegFloat(const Register* reg, float* out) { return StoreValueOf<float, ToF32>(reg, out); }
int GetRegI64(const Register* reg, int64_t* out) { return StoreValueOf<int64_t, ToI64>(reg, out); }
int GetRegU64(const Register* reg, uint64_t* out) { return StoreValueOf<uint64_t, ToU64>(reg, out); }
int GetRegDouble(const Register* reg, double* out) { return StoreValueOf<double, ToF64>(reg, out); }

// Same name as the form above with the arguments swapped, but another contract: this order reports
// failure with -1, the other gives 4 in any case. Swapping the arguments at a call changes what
// its result means.
int GetRegU32(uint32_t* out, const Register* reg)
{
    RegValueBuf scratch;
    return ConvRegU32(out, reg, scratch);
}

int GetRegFloat(float* out, const Register* reg)
{
    RegValueBuf scratch;
    return ConvRegFloat(out, reg, scratch);
}

// Reads by address parts. As with the pointer forms, 0 stands for failure too.
uint8_t GetRegU8(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<uint8_t, ToU8>(app, array, index); }
int16_t GetRegI16(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<int16_t, ToI16>(app, array, index); }
uint16_t GetRegU16(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<uint16_t, ToU16>(app, array, index); }
int32_t GetRegI32(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<int32_t, ToI32>(app, array, index); }
uint32_t GetRegU32(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<uint32_t, ToU32>(app, array, index); }
float GetRegFloat(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<float, ToF32>(app, array, index); }
int64_t GetRegI64(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<int64_t, ToI64>(app, array, index); }
uint64_t GetRegU64(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<uint64_t, ToU64>(app, array, index); }
double GetRegDouble(uint8_t app, uint8_t array, uint16_t index) { return ReadValueAt<double, ToF64>(app, array, index); }

// ---- Text and structures ------------------------------------------------------------------------

int ConvRegString(int type, RegValueBuf& area)
{
    // Converts in place: area enters with the raw bytes of the type and leaves with their text. A
    // refused type gives -1 and leaves the area unchanged.
    Kind kind;
    if (!KindOfType(type, &kind))
        return -1;
    const Value v = Decode(type, area);
    // A separate buffer is needed because a STRING value still points into area; clearing area
    // before formatting would erase the text.
    char text[kRegValueMax] = {};
    const int n = ValueText(type, v, text);
    std::memset(area, 0, sizeof area);
    std::memcpy(area, text, static_cast<size_t>(n));
    return n;
}

int GetRegString(const Register* reg, char* out65)
{
    if (out65 == nullptr)
        return 0;
    // The whole buffer is zeroed before the read, so it holds an empty text on failure, and the
    // copy below needs no terminator of its own.
    std::memset(out65, 0, kRegValueMax);
    RegValueBuf scratch;
    Value v;
    int type = RegTypeInvalid;
    // 0 is also the length of an empty STRING register, so callers cannot tell the two apart by
    // the result.
    if (!ReadValue(reg, scratch, &v, &type))
        return 0;
    char text[kRegValueMax] = {};
    const int n = ValueText(type, v, text);
    std::memcpy(out65, text, static_cast<size_t>(n));
    return n;
}

int GetRegString(uint8_t app, uint8_t array, uint16_t index, char* out65)
{
    const Register reg{app, array, index};
    return GetRegString(&reg, out65);
}

NVX_String GetRegString(uint8_t app, uint8_t array, uint16_t index)
{
    char text[kRegValueMax];
    // An unreadable register and an empty text both end as a default NVX_String.
    if (GetRegString(app, array, index, text) <= 0)
        return NVX_String();
    return NVX_String(text);
}

int ConvRegAIStruct(AIStruct* out, const Register* reg, RegValueBuf& scratch)
{
    AIStruct ai{};
    Value v;
    int type = RegTypeInvalid;
    const bool ok = ReadValue(reg, scratch, &v, &type);
    if (ok) {
        // The decoded Value holds just the float part, so the complete structure is copied from
        // the scratch bytes. Any other type is given as its float value with 1 and 0: an integer
        // register holding 5 becomes {5.0, 1, 0}.
        if (type == RegTypeAISTRUCT)
            std::memcpy(&ai, scratch, sizeof ai);
        else
            ai = AIStruct{ToF32(v), 1, 0};
    }
    // On failure the structure is all zeros, which differs from a register that holds 0: that one
    // gives 1 in the second field.
    if (out)
        *out = ai;
    return ok ? static_cast<int>(sizeof ai) : 0;
}

AIStruct* GetRegAIStruct(AIStruct* out, const Register* reg)
{
    RegValueBuf scratch;
    // The result is dropped; a failed read shows as an all-zero structure, and the returned
    // pointer is just the caller's own.
    ConvRegAIStruct(out, reg, scratch);
    return out;
}

AIStruct* GetRegAIStruct(AIStruct* out, uint8_t app, uint8_t array, uint16_t index)
{
    const Register reg{app, array, index};
    return GetRegAIStruct(out, &reg);
}

int GetRegRegisterFromText(const Register* reg, Register* out)
{
    RegValueBuf raw;
    // Uses the raw read because the converting one follows REGISTER values or refuses the type,
    // while here the reference itself is wanted.
    const int type = GetRegRaw(reg, raw);
    if (out == nullptr)
        return type;
    if (type == RegTypeSTRING) {
        raw[kRegTextMax] = 0;
        // Parsed into a local that starts as the null register, so *out is assigned once, after
        // the parser has finished.
        Register parsed = kNullRegister;
        ParseRegister(reinterpret_cast<const char*>(raw), &parsed);
        *out = parsed;
    } else {
        // Any type other than STRING is copied as if its first bytes were a register address; the
        // returned type lets the caller judge whether that makes sense.
        std::memcpy(out, raw, sizeof *out);
    }
    return type;
}

int GetRegStringFmt(const Register* reg, const char* format, char* out65)
{
    if (out65 == nullptr)
        return 0;
    std::memset(out65, 0, kRegValueMax);
    RegValueBuf scratch;
    Value v;
    int type = RegTypeInvalid;
    if (!ReadValue(reg, scratch, &v, &type))
        return 0;
    // The class must match the argument passed to snprintf below. Kinds up to 32 bits travel as
    // int or unsigned, which is the default here.
    ArgClass arg = ArgClass::Int;
    switch (v.kind) {
    case Kind::I64: case Kind::U64: arg = ArgClass::Int64; break;
    case Kind::F32: case Kind::F64: arg = ArgClass::Double; break;
    case Kind::Text: arg = ArgClass::Text; break;
    default: break;
    }
    const char* fmt = format ? format : "";
    // A format too short to hold a conversion means the plain text for a STRING register. For
    // numbers no such default exists: a null or empty format is refused by RebuildFormat and gives
    // 0.
    if (arg == ArgClass::Text && std::strlen(fmt) < 2)
        fmt = "%s";
    // Also the limit on the format's length: one whose rebuilt form does not fit with its
    // terminator is refused, not cut.
    char rebuilt[128];
    if (!RebuildFormat(fmt, arg, rebuilt, sizeof rebuilt))
        return 0;
    char text[kRegValueMax] = {};
    int n = 0;
    switch (v.kind) {
    // Each cast matches the length modifier that RebuildFormat wrote for the class, "ll" for the
    // 64-bit kinds and none otherwise. A new kind needs both places changed.
    case Kind::I16: case Kind::I32: n = std::snprintf(text, sizeof text, rebuilt, static_cast<int>(v.i)); break;
    case Kind::U8: case Kind::U16: case Kind::U32:
        n = std::snprintf(text, sizeof text, rebuilt, static_cast<unsigned>(v.u));
        break;
    case Kind::I64: n = std::snprintf(text, sizeof text, rebuilt, static_cast<long long>(v.i)); break;
    case Kind::U64: n = std::snprintf(text, sizeof text, rebuilt, static_cast<unsigned long long>(v.u)); break;
    case Kind::F32: case Kind::F64: n = std::snprintf(text, sizeof text, rebuilt, v.d); break;
    case Kind::Text: n = std::snprintf(text, sizeof text, rebuilt, v.text); break;
    default: break;
    }
    if (n <= 0)
        return 0;
    // Measured again because n counts characters that were cut off, and a %c conversion of 0 puts
    // a NUL into the text.
    const size_t len = std::strlen(text);
    std::memcpy(out65, text, len);
    return static_cast<int>(len);
}

namespace {

// A read of the register converted to T, its bytes copied to out; the width of T.
template <typename T, T (*Conv)(const Value&)>
int CopyValueOf(void* out, const Register* reg)
{
    // An unreadable register copies zeros and still gives the width of T.
    const T v = ReadValueOf<T, Conv>(reg);
    std::memcpy(out, &v, sizeof v);
    return sizeof v;
}

// A converting write of the value of type T at value; the width of T, or 0
// when the register took nothing.
template <typename T>
int WriteLoaded(const void* value, const Register* reg)
{
    // Gives the width of the caller's type although WriteAt counts the bytes of the register, so
    // the result tells how far to advance in the caller's data.
    return WriteAt(reg, GivenOf(ValueAt<T>(value))) > 0 ? static_cast<int>(sizeof(T)) : 0;
}

}  // namespace

// Stores a register as the C type a numeric code asks for; out must have room for it, 65 bytes for
// code 8. For the numeric codes the width is returned even when the read failed, whereas code 8
// gives the text length and unknown codes 0.
int GetRegAs(int type, void* out, const Register* reg)
{
    if (out == nullptr)
        return 0;
    switch (type) {
    case 0: case 1: case 2: return CopyValueOf<uint8_t, ToU8>(out, reg);
    case 3: return CopyValueOf<int16_t, ToI16>(out, reg);
    case 4: case 20: return CopyValueOf<uint16_t, ToU16>(out, reg);
    case 5: return CopyValueOf<int32_t, ToI32>(out, reg);
    case 6: case 21: return CopyValueOf<uint32_t, ToU32>(out, reg);
    case 7: return CopyValueOf<float, ToF32>(out, reg);
    case 8: return GetRegString(reg, static_cast<char*>(out));
    // An address is taken from the raw bytes without conversion. A Pointer register is refused,
    // with zeros in out so that no part of its value is passed on as an address.
    case 10: {
        RegValueBuf raw;
        const int t = GetRegRaw(reg, raw);
        if (t == RegTypePointer) {
            std::memset(out, 0, sizeof(Register));
            return 0;
        }
        std::memcpy(out, raw, sizeof(Register));
        return sizeof(Register);
    }
    // Read through a local and copied, so out needs no particular alignment.
    case 16: { AIStruct v; GetRegAIStruct(&v, reg); std::memcpy(out, &v, sizeof v); return 6; }
    case 17: return CopyValueOf<int64_t, ToI64>(out, reg);
    case 18: case 22: return CopyValueOf<uint64_t, ToU64>(out, reg);
    case 19: return CopyValueOf<double, ToF64>(out, reg);
    default: return 0;
    }
}

bool RawCopiesAs(int registerType, uint32_t rawSize, int code)
{
    // An unsigned value already of the asked width is the same bytes.
    if (code == 4)
        return rawSize >= 2 && (registerType == RegTypeUINT || registerType == RegTypeBit16);
    // The size test matters: a ULONG given with fewer than 4 bytes is not copied directly but goes
    // through the zero-padded way in ConvertRawAs.
    if (code == 6)
        return rawSize >= 4 && (registerType == RegTypeULONG || registerType == RegTypePI || registerType == RegTypeBit32);
    return false;
}

// Works on bytes the caller already has, without reading a register or following a reference. It
// supports the codes 4, 6 and 7; unknown codes and refused types give 0 and leave out untouched.
int ConvertRawAs(int registerType, const void* raw, uint32_t rawSize, int code, void* out)
{
    if (out == nullptr || raw == nullptr)
        return 0;
    if (RawCopiesAs(registerType, rawSize, code)) {
        const int n = code == 4 ? 2 : 4;
        std::memcpy(out, raw, static_cast<size_t>(n));
        return n;
    }
    Kind kind;
    if (registerType == RegTypeREGISTER || !KindOfType(registerType, &kind))
        return 0;
    // Padded with zeros and bounded to the buffer, so a raw value shorter than its type is read
    // with zero upper bytes: the two bytes 0x34 0x12 given as a ULONG read as 0x1234.
    RegValueBuf area = {};
    std::memcpy(area, raw, std::min<uint32_t>(rawSize, kRegValueMax));
    const Value v = Decode(registerType, area);
    switch (code) {
    case 4: { const uint16_t x = ToU16(v); std::memcpy(out, &x, 2); return 2; }
    case 6: { const uint32_t x = ToU32(v); std::memcpy(out, &x, 4); return 4; }
    case 7: { const float x = ToF32(v); std::memcpy(out, &x, 4); return 4; }
    default: return 0;
    }
}

// The counterpart of GetRegAs with the same codes. Success gives the width of the caller's value,
// and 0 means that the register took nothing, the code is unknown or value is null.
int SetRegAs(int type, const void* value, const Register* reg)
{
    if (value == nullptr)
        return 0;
    switch (type) {
    case 0: case 1: case 2: return WriteLoaded<uint8_t>(value, reg);
    case 3: return WriteLoaded<int16_t>(value, reg);
    case 4: case 20: return WriteLoaded<uint16_t>(value, reg);
    case 5: return WriteLoaded<int32_t>(value, reg);
    case 6: case 21: return WriteLoaded<uint32_t>(value, reg);
    case 7: return WriteLoaded<float>(value, reg);
    case 8: {
        const char* text = static_cast<const char*>(value);
        // The length counts at most 64 characters, matching what WriteText stores. An empty text
        // therefore gives 0 even if it was written.
        return SetRegString(reg, text) > 0 ? static_cast<int>(strnlen(text, kRegTextMax)) : 0;
    }
    case 10:
        // A 4-byte value: raw into anything but a Pointer register.
        if (IsRegisterNull(reg) || AppRegisterGetType(reg->app, reg->array, reg->index) == RegTypePointer)
            return 0;
        // The raw write passes by WriteValue, which would treat a REGISTER value as a reference
        // and write to the register it names.
        return SetRegRaw(reg, value, sizeof(Register)) > 0 ? 4 : 0;
    case 16: return WriteLoaded<AIStruct>(value, reg);
    case 17: return WriteLoaded<int64_t>(value, reg);
    case 18: case 22: return WriteLoaded<uint64_t>(value, reg);
    case 19: return WriteLoaded<double>(value, reg);
    default: return 0;
    }
}

int RegData_Double(int type, double* out, const void* raw)
{
    // Set before any check, so the caller has 0.0 on each failing path.
    if (out)
        *out = 0.0;
    Kind kind;
    if (!KindOfType(type, &kind)) {
        // The invalid type is an ordinary answer for an unreadable register and stays out of the
        // log; other types without a conversion are reported.
        if (type != RegTypeInvalid) {
            QX_LOCATION();
            PrintDebugString("RegData_Double type %d NOT IN SWITCH", type);
        }
        return 0;
    }
    if (raw == nullptr || out == nullptr)
        return 0;
    RegValueBuf area = {};
    // Text is copied up to its terminator, so raw may be a short string. For the other types raw
    // must hold the full width of the type. The copy also lets Decode terminate a text without
    // writing to the caller's const data.
    if (kind == Kind::Text)
        std::memcpy(area, raw, strnlen(static_cast<const char*>(raw), kRegTextMax));
    else
        std::memcpy(area, raw, RegTypeWidth(type));
    *out = ToF64(Decode(type, area));
    return 8;
}

// ---- Converting writes -------------------------------------------------------------------------------

int SetRegU8Buf(Register reg, RegValueBuf& area) { return WriteFromArea<uint8_t>(reg, area); }
// The area holds a value of the C type in the name, not of the register's type; WriteValue
// converts it. The result is the bytes the register took, or 0.
int SetRegI16Buf(Register reg, RegValueBuf& area) { return WriteFromArea<int16_t>(reg, area); }
int SetRegU16Buf(Register reg, RegValueBuf& area) { return WriteFromArea<uint16_t>(reg, area); }
int SetRegI32Buf(Register reg, RegValueBuf& area) { return WriteFromArea<int32_t>(reg, area); }
int SetRegU32Buf(Register reg, RegValueBuf& area) { return WriteFromArea<uint32_t>(reg, area); }
int SetRegFloatBuf(Register reg, RegValueBuf& area) { return WriteFromArea<float>(reg, area); }
int SetRegAIStructBuf(Register reg, RegValueBuf& area) { return WriteFromArea<AIStruct>(reg, area); }
int SetRegI64Buf(Register reg, RegValueBuf& area) { return WriteFromArea<int64_t>(reg, area); }
int SetRegU64Buf(Register reg, RegValueBuf& area) { return WriteFromArea<uint64_t>(reg, area); }
int SetRegDoubleBuf(Register reg, RegValueBuf& area) { return WriteFromArea<double>(reg, area); }

int SetRegStringBuf(Register reg, RegValueBuf& area)
{
    // Terminates the caller's buffer in place, as a text that fills it need not have a NUL.
    area[kRegTextMax] = 0;
    return WriteText(&reg, reinterpret_cast<const char*>(area));
}

// Three forms per type: by pointer, where null writes nothing, by value, and by address parts with
// a pointer. All give the byte count of the register's type, or 0 when nothing was written.
int SetRegU8(const Register* reg, const uint8_t* value) { return WriteGiven(reg, value); }
int SetRegU8(const Register* reg, uint8_t value) { return WriteAt(reg, GivenOf(value)); }
int SetRegU8(uint8_t app, uint8_t array, uint16_t index, const uint8_t* value) { return WriteGivenAt(app, array, index, value); }

int SetRegI16(const Register* reg, const int16_t* value) { return WriteGiven(reg, value); }
int SetRegI16(const Register* reg, int16_t value) { return WriteAt(reg, GivenOf(value)); }
int SetRegI16(uint8_t app, uint8_t array, uint16_t index, const int16_t* value) { return WriteGivenAt(app, array, index, value); }

int SetRegU16(const Register* reg, const uint16_t* value) { return WriteGiven(reg, value); }
int SetRegU16(const Register* reg, uint16_t value) { return WriteAt(reg, GivenOf(value)); }
int SetRegU16(uint8_t app, uint8_t array, uint16_t index, const uint16_t* value) { return WriteGivenAt(app, array, index, value); }

int SetRegI32(const Register* reg, const int32_t* value) { return WriteGiven(reg, value); }
int SetRegI32(const Register* reg, int32_t value) { return WriteAt(reg, GivenOf(value)); }
int SetRegI32(uint8_t app, uint8_t array, uint16_t index, const int32_t* value) { return WriteGivenAt(app, array, index, value); }

int SetRegU32(const Register* reg, const uint32_t* value) { return WriteGiven(reg, value); }
int SetRegU32(const Register* reg, uint32_t value) { return WriteAt(reg, GivenOf(value)); }
int SetRegU32(uint8_t app, uint8_t array, uint16_t index, const uint32_t* value) { return WriteGivenAt(app, array, index, value); }

// A float is refused by an AISTRUCT register, see Encode; SetRegAIStruct is the way to write one
// there.
int SetRegFloat(const Register* reg, const float* value) { return WriteGiven(reg, value); }
int SetRegFloat(const Register* reg, float value) { return WriteAt(reg, GivenOf(value)); }
int SetRegFloat(uint8_t app, uint8_t array, uint16_t index, const float* value) { return WriteGivenAt(app, array, index, value); }

// Other register types accept the structure too and store its float part converted to their own
// type.
int SetRegAIStruct(const Register* reg, const AIStruct* value) { return WriteGiven(reg, value); }
int SetRegAIStruct(const Register* reg, AIStruct value) { return WriteAt(reg, GivenOf(value)); }
int SetRegAIStruct(uint8_t app, uint8_t array, uint16_t index, const AIStruct* value) { return WriteGivenAt(app, array, index, value); }

int SetRegString(const Register* reg, const char* text) { return WriteText(reg, text); }
// The narrowed copy is a temporary that lives until the end of the full expression, so its
// characters stay valid during the write.
int SetRegString(const Register* reg, const NVX_String& text) { return WriteText(reg, text.Narrow().c_str()); }
int SetRegString(uint8_t app, uint8_t array, uint16_t index, const char* text)
{
    const Register reg{app, array, index};
    return WriteText(&reg, text);
}

int SetRegI64(const Register* reg, const int64_t* value) { return WriteGiven(reg, value); }
int SetRegI64(const Register* reg, int64_t value) { return WriteAt(reg, GivenOf(value)); }
int SetRegI64(uint8_t app, uint8_t array, uint16_t index, const int64_t* value) { return WriteGivenAt(app, array, index, value); }

int SetRegU64(const Register* reg, const uint64_t* value) { return WriteGiven(reg, value); }
int SetRegU64(const Register* reg, uint64_t value) { return WriteAt(reg, GivenOf(value)); }
int SetRegU64(uint8_t app, uint8_t array, uint16_t index, const uint64_t* value) { return WriteGivenAt(app, array, index, value); }

int SetRegDouble(const Register* reg, const double* value) { return WriteGiven(reg, value); }
int SetRegDouble(const Register* reg, double value) { return WriteAt(reg, GivenOf(value)); }
int SetRegDouble(uint8_t app, uint8_t array, uint16_t index, const double* value) { return WriteGivenAt(app, array, index, value); }

// ---- Text of a raw value with its type -----------------------------------------------------------------

int CqxBaseApp::FormatRegValue(int type, const void* value, char* out65)
{
    // Formats bytes in hand by their type, with no register read. Unlike ValueText it also covers
    // REGISTER, TIME and elapsed times, and prints bit types as plain hexadecimal. On null
    // arguments or an unknown type out65 is left as it was.
    if (value == nullptr || out65 == nullptr)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(value);
    // Larger than the 65 bytes handed out; the text is cut to 64 characters at the end.
    char text[kRegValueMax + 16] = {};
    int n = -1;
    switch (type) {
    case RegTypeBOOL: case RegTypeSCHAR: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO:
        n = std::snprintf(text, sizeof text, "%u", p[0]);
        break;
    case RegTypeSINT: n = std::snprintf(text, sizeof text, "%d", ValueAt<int16_t>(p)); break;
    case RegTypeUINT: n = std::snprintf(text, sizeof text, "%u", ValueAt<uint16_t>(p)); break;
    case RegTypeSLONG: n = std::snprintf(text, sizeof text, "%ld", static_cast<long>(ValueAt<int32_t>(p))); break;
    case RegTypeULONG: case RegTypePI:
        n = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(ValueAt<uint32_t>(p)));
        break;
    case RegTypeFLOAT: case RegTypeAI: case RegTypeAO: case RegTypeAISTRUCT:
        n = std::snprintf(text, sizeof text, "%g", static_cast<double>(ValueAt<float>(p)));
        break;
    case RegTypeDOUBLE: n = std::snprintf(text, sizeof text, "%g", ValueAt<double>(p)); break;
    case RegTypeSTRING:
        // The length is bounded first, so a value that fills 64 characters without a terminator is
        // not read beyond them.
        n = std::snprintf(text, sizeof text, "%.*s", static_cast<int>(strnlen(reinterpret_cast<const char*>(p), kRegTextMax)),
                          reinterpret_cast<const char*>(p));
        break;
    case RegTypeREGISTER: {
        // The address is printed and not followed: the bytes 01 02 2C 01 give "1.2.300".
        const Register r = ValueAt<Register>(p);
        n = std::snprintf(text, sizeof text, "%d.%d.%d", r.app, r.array, r.index);
        break;
    }
    case RegTypeSINT64: n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(ValueAt<int64_t>(p))); break;
    case RegTypeUINT64:
        n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(ValueAt<uint64_t>(p)));
        break;
    // Leading zeros keep the width fixed at two digits per byte: 255 gives "00FF" here and
    // "000000FF" for Bit32.
    case RegTypeBit16: n = std::snprintf(text, sizeof text, "%04X", ValueAt<uint16_t>(p)); break;
    case RegTypeBit32:
        n = std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(ValueAt<uint32_t>(p)));
        break;
    case RegTypeBit64:
        n = std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ValueAt<uint64_t>(p)));
        break;
    case RegTypeTIME:
        FormatDateTime(ValueAt<uint32_t>(p), 0, 0, "M/D/Y h:m:s", text);
        n = static_cast<int>(std::strlen(text));
        break;
    case 251:  // an elapsed time
        FormatDateTime(ValueAt<uint32_t>(p), 0, 0, "R h:m:s", text);
        n = static_cast<int>(std::strlen(text));
        break;
    default:
        return 0;
    }
    if (n < 0)
        return 0;
    // Measured on the text itself, because n can exceed what was stored. The cut at 64 leaves the
    // last byte of out65 for the terminator.
    const size_t len = strnlen(text, kRegTextMax);
    std::memcpy(out65, text, len);
    out65[len] = 0;
    return static_cast<int>(len);
}
