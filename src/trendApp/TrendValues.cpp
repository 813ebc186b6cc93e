/*
 * Does arithmetic on 8-byte value slots whose meaning is given by a separate type code. ReadValue
 * turns a slot into a tagged 64-bit integer or double, and ConvertTrendValue writes that form back
 * in another type. AddTrendValue sums numeric samples in a double accumulator, and
 * GetTrendItemStatistic later turns the accumulator and the item's other stored fields into a
 * result. The functions keep no state, and unknown type codes give a fallback value instead of an
 * error.
 */
#include "trendApp/TrendValues.h"

#include <cmath>
#include <limits>

#include "qxCommon/RegisterTypes.h"

uint32_t TrendItemSize(uint8_t type)
{
    switch (type) {
    case kTrendI8:
    case kTrendU8: return 1;
    case kTrendI16:
    case kTrendU16: return 2;
    case kTrendI32:
    case kTrendU32:
    case kTrendFloat:
    case kTrendU32b:
    case kTrendFloat128:
    case kTrendCounter: return 4;
    case kTrendDouble: return 8;
    default: return 0;
    }
}

int TrendItemRegType(uint8_t type)
{
    switch (type) {
    case kTrendI8: return RegTypeSCHAR;
    case kTrendU8: return RegTypeUCHAR;
    case kTrendI16: return RegTypeSINT;
    case kTrendU16: return RegTypeUINT;
    case kTrendI32: return RegTypeSLONG;
    case kTrendU32:
    case kTrendU32b:
    case kTrendCounter: return RegTypeULONG;
    case kTrendFloat:
    case kTrendFloat128: return RegTypeFLOAT;
    case kTrendDouble: return RegTypeDOUBLE;
    default: return 0;
    }
}

int TrendTypeOfRegType(int regType)
{
    switch (regType) {
    case RegTypeBOOL: return kTrendU8;
    case RegTypeSCHAR: return kTrendI8;
    case RegTypeUCHAR: return kTrendU8;
    case RegTypeSINT: return kTrendI16;
    case RegTypeUINT: return kTrendU16;
    case RegTypeSLONG: return kTrendI32;
    case RegTypeULONG: return kTrendU32;
    case RegTypeFLOAT:
    case RegTypeAI:
    case RegTypeAO:
    case RegTypeAISTRUCT: return kTrendFloat;
    case RegTypePI: return kTrendU32;
    case RegTypeDI:
    case RegTypeDO: return kTrendU8;
    case RegTypeDOUBLE: return kTrendDouble;
    // 0 could be taken for a type code, so failure is -1. Callers must test for a negative result
    // before narrowing to uint8_t, as ReadTrendSource does.
    default: return -1;
    }
}

bool IsTrendWriterType(uint8_t type)
{
    switch (type) {
    case 4: case 5: case 6: case 7: case 20: case 21: case 22: case 23: case 24: case 27: case 28:
    case 30: case 31: case 33: case 34: case 35: case 41: case 49: case 53: case 55: case 69: case 70:
    case 72: case 106: case 107: return true;
    default: return false;
    }
}

namespace {

enum class Kind { Unsigned, Signed, Float, Double, None };

// A slot read by its type: integers as 64-bit with their signedness.
struct Read {
    Kind kind = Kind::None;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
};

Read ReadValue(uint8_t type, const TrendValue& v)
{
    Read r;
    switch (type) {
    // An I8 slot is read as its unsigned byte, so the stored bits FF give 255 and not -1.
    case kTrendI8:
    case kTrendU8:
    case kTrendBool: r.kind = Kind::Unsigned; r.u = v.b[0]; break;
    case kTrendI16: r.kind = Kind::Signed; r.i = TrendValueAs<int16_t>(v); break;
    case kTrendU16: r.kind = Kind::Unsigned; r.u = TrendValueAs<uint16_t>(v); break;
    case kTrendI32: r.kind = Kind::Signed; r.i = TrendValueAs<int32_t>(v); break;
    case kTrendU32:
    case kTrendU32b:
    case kTrendCounter: r.kind = Kind::Unsigned; r.u = TrendValueAs<uint32_t>(v); break;
    case kTrendFloat:
    case kTrendFloat128: r.kind = Kind::Float; r.d = TrendValueAs<float>(v); break;
    case kTrendDouble: r.kind = Kind::Double; r.d = TrendValueAs<double>(v); break;
    default: r.kind = Kind::Unsigned; r.u = 0; break;
    }
    return r;
}

bool IsFloating(const Read& r) { return r.kind == Kind::Float || r.kind == Kind::Double; }

double AsDouble(const Read& r)
{
    switch (r.kind) {
    case Kind::Signed: return static_cast<double>(r.i);
    case Kind::Unsigned: return static_cast<double>(r.u);
    case Kind::Float:
    case Kind::Double: return r.d;
    default: return 0.0;
    }
}

// Truncation toward zero with saturation; NaN gives 0.
int64_t SaturateSigned32(double d)
{
    // NaN fails both comparisons below and would reach the cast, and casting NaN or an
    // out-of-range double to an integer is undefined in C++. With the checks in front, 3e9 gives
    // 2147483647 and -3.7 gives -3.
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return 2147483647;
    if (d <= -2147483648.0)
        return -2147483648LL;
    return static_cast<int64_t>(std::trunc(d));
}

uint64_t SaturateUnsigned32(double d)
{
    if (std::isnan(d) || d <= 0.0)
        return 0;
    if (d >= 4294967295.0)
        return 4294967295ULL;
    return static_cast<uint64_t>(std::trunc(d));
}

// The integer bits of a value for an integer target (signed target: floats
// saturate as signed 32-bit).
uint64_t IntegerBits(const Read& r, bool signedTarget)
{
    if (IsFloating(r))
        return signedTarget ? static_cast<uint64_t>(SaturateSigned32(r.d)) : SaturateUnsigned32(r.d);
    // Sign extension to 64 bits lets the caller cut the result to any width: an I16 holding -2
    // becomes FFFE in 16 bits and FFFFFFFE in 32.
    return r.kind == Kind::Signed ? static_cast<uint64_t>(r.i) : r.u;
}

template <typename T>
int Cmp(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

double TrendValueToDouble(uint8_t type, const TrendValue& value)
{
    return AsDouble(ReadValue(type, value));
}

int CompareTrendValues(uint8_t type, const TrendValue& a, const TrendValue& b)
{
    switch (type) {
    case kTrendI8:
    case kTrendU8:
    case kTrendBool: return Cmp(a.b[0], b.b[0]);
    case kTrendI16: return Cmp(TrendValueAs<int16_t>(a), TrendValueAs<int16_t>(b));
    case kTrendU16: return Cmp(TrendValueAs<uint16_t>(a), TrendValueAs<uint16_t>(b));
    case kTrendI32: return Cmp(TrendValueAs<int32_t>(a), TrendValueAs<int32_t>(b));
    case kTrendU32:
    case kTrendU32b:
    case kTrendCounter: return Cmp(TrendValueAs<uint32_t>(a), TrendValueAs<uint32_t>(b));
    case kTrendFloat:
    case kTrendFloat128: return Cmp(TrendValueAs<float>(a), TrendValueAs<float>(b));  // NaN: 0
    case kTrendDouble: return Cmp(TrendValueAs<double>(a), TrendValueAs<double>(b));
    default: return 0;
    }
}

TrendValue ConvertTrendValue(uint8_t from, const TrendValue& value, uint8_t to)
{
    if (from == to)
        return value;
    const Read r = ReadValue(from, value);
    switch (to) {
    // Floats saturate at 32 bits, and the cast then keeps just the low byte or word: a float 300.0
    // converted to kTrendU8 becomes 300 and then 44.
    case kTrendI8: return TrendValueOf(static_cast<uint8_t>(IntegerBits(r, true)));
    case kTrendU8: return TrendValueOf(static_cast<uint8_t>(IntegerBits(r, false)));
    case kTrendI16: return TrendValueOf(static_cast<uint16_t>(IntegerBits(r, true)));
    case kTrendU16: return TrendValueOf(static_cast<uint16_t>(IntegerBits(r, false)));
    case kTrendI32: return TrendValueOf(static_cast<uint32_t>(IntegerBits(r, true)));
    case kTrendU32:
    case kTrendU32b:
    case kTrendCounter: return TrendValueOf(static_cast<uint32_t>(IntegerBits(r, false)));
    case kTrendFloat:
    case kTrendFloat128: return TrendValueOf(static_cast<float>(AsDouble(r)));
    case kTrendBool: {
        // Tested before any truncation, so a float 0.5 counts as true. NaN does too, because it is
        // unequal to 0.0.
        const bool nonZero = IsFloating(r) ? r.d != 0.0 : (r.kind == Kind::Signed ? r.i != 0 : r.u != 0);
        return TrendValueOf(static_cast<uint8_t>(nonZero ? 1 : 0));
    }
    case kTrendDouble: return TrendValueOf(AsDouble(r));
    default: return value;
    }
}

TrendValue DiffTrendValues(uint8_t type, const TrendValue& a, const TrendValue& b)
{
    switch (type) {
    case kTrendI8:
    case kTrendU8: return TrendValueOf(static_cast<uint8_t>(a.b[0] - b.b[0]));
    case kTrendBool: return TrendValueOf(static_cast<uint8_t>(~(a.b[0] ^ b.b[0])));
    // Unsigned subtraction wraps and leaves the same bits as the signed difference: -5 minus 3 is
    // FFFB - 0003 = FFF8, which reads as -8 in kTrendI16.
    case kTrendI16:
    case kTrendU16: return TrendValueOf(static_cast<uint16_t>(TrendValueAs<uint16_t>(a) - TrendValueAs<uint16_t>(b)));
    case kTrendI32:
    case kTrendU32:
    case kTrendU32b:
    case kTrendCounter:
        return TrendValueOf(static_cast<uint32_t>(TrendValueAs<uint32_t>(a) - TrendValueAs<uint32_t>(b)));
    case kTrendFloat:
    case kTrendFloat128: return TrendValueOf(TrendValueAs<float>(a) - TrendValueAs<float>(b));
    case kTrendDouble: return TrendValueOf(TrendValueAs<double>(a) - TrendValueAs<double>(b));
    default: return TrendValue{};
    }
}

int AddTrendValue(uint8_t type, const TrendValue& value, TrendValue* accumulator)
{
    if (accumulator == nullptr)
        return 0;
    if (type == kTrendBool) {
        for (int i = 0; i < 8; ++i)
            accumulator->b[i] = static_cast<uint8_t>(accumulator->b[i] ^ value.b[i]);
        return 1;
    }
    // For these types the accumulator's eight bytes are a double whatever the item type is. A
    // cleared slot therefore starts the sum at 0.0, and narrow types do not overflow: three U8
    // samples of 200 add up to 600.
    switch (type) {
    case kTrendI8: case kTrendU8: case kTrendI16: case kTrendU16: case kTrendI32: case kTrendU32:
    case kTrendFloat: case kTrendU32b: case kTrendFloat128: case kTrendCounter: case kTrendDouble:
        *accumulator = TrendValueOf(TrendValueAs<double>(*accumulator) + TrendValueToDouble(type, value));
        return 1;
    default: return 0;
    }
}

namespace {

TrendValue FromDouble(uint8_t type, double d)
{
    return ConvertTrendValue(kTrendDouble, TrendValueOf(d), type);
}

}  // namespace

TrendValue GetTrendItemStatistic(const TrendItem& item)
{
    // The statistic decides how these bytes are read: as a double sum, as a uint32_t count for the
    // percentages, or as a finished value in the item's type for last, minimum and maximum.
    const TrendValue acc = TrendValueFromBytes(item.accumulator);
    const double a = TrendValueAs<double>(acc);
    const double second = TrendValueAs<double>(TrendValueFromBytes(item.second));
    const double n = static_cast<double>(item.sampleCount);
    switch (item.statistic) {
    case kTrendStatLast:
    case kTrendStatMinimum:
    case kTrendStatMaximum: return acc;
    case kTrendStatSum: return item.type == kTrendBool ? acc : FromDouble(item.type, a);
    case kTrendStatAverage:
    case kTrendStatNonZeroAverage: return item.sampleCount > 0 ? FromDouble(item.type, a / n) : FromDouble(item.type, 0.0);
    case kTrendStatSqrtAverage: {
        // Undoes a sum taken over square roots: if 4 and 16 were added as 2 and 4, a is 6, the
        // mean is 3 and the result is 9.
        const double m = item.sampleCount > 0 ? a / n : 0.0;
        return FromDouble(item.type, m * m);
    }
    // The n - 1 divisor needs at least two samples. For 2, 4 and 6, a is 12 and second is 56, so
    // (56 - 48) / 2 = 4 and the result is 2. With nearly equal samples rounding can push the
    // difference slightly below zero, which fabs keeps out of the square root.
    case kTrendStatSpread:
        // Sample standard deviation from the sum and the sum of squares.
        if (item.sampleCount >= 2)
            return FromDouble(item.type, std::sqrt(std::fabs((second - a * a / n) / (n - 1.0))));
        return FromDouble(item.type, 0.0);
    case kTrendStatRange:
        // Subtracts in the item's own type and not through double. In an unsigned type third must
        // hold the larger value, as in 500 - 120 = 380, or the result wraps.
        return DiffTrendValues(item.type, TrendValueFromBytes(item.third), TrendValueFromBytes(item.second));
    case kTrendStatPercentAbove:
    case kTrendStatPercentBelow: {
        // Here the low four bytes of the accumulator are a counter and not a double. A count of 3
        // in 8 samples gives 37.5, which an integer item type cuts to 37.
        const uint32_t count = TrendValueAs<uint32_t>(acc);
        return FromDouble(item.type, item.sampleCount > 0 ? static_cast<double>(count) / n * 100.0 : 0.0);
    }
    case kTrendStatWeightedAverage: return FromDouble(item.type, second != 0.0 ? a / second : 0.0);
    default: return FromDouble(item.type, 0.0);
    }
}
