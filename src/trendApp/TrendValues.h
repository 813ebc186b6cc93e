// Arithmetic on 8-byte trend value slots, by item type (TrendTypes.h):
// compare, convert, difference, accumulation and the running statistic of
// an item.
#pragma once

#include <cstdint>
#include <cstring>

#include "trendApp/TrendTypes.h"

// A value slot: the item type says how many low bytes count.
struct TrendValue {
    uint8_t b[8];
};
static_assert(sizeof(TrendValue) == 8);

inline TrendValue TrendValueFromBytes(const void* p)
{
    TrendValue v{};
    std::memcpy(v.b, p, sizeof v.b);
    return v;
}
template <typename T>
TrendValue TrendValueOf(T x)
{
    static_assert(sizeof(T) <= 8);
    TrendValue v{};
    std::memcpy(v.b, &x, sizeof x);
    return v;
}
template <typename T>
T TrendValueAs(const TrendValue& v)
{
    static_assert(sizeof(T) <= 8);
    T x;
    std::memcpy(&x, v.b, sizeof x);
    return x;
}

// -1, 0 or 1; 0 for types without an order and for comparisons involving a
// NaN (a NaN is equal to every value).
int CompareTrendValues(uint8_t type, const TrendValue& a, const TrendValue& b);
// The value of type `from` in type `to` (integers truncated toward zero and
// saturated where a float becomes an integer).
TrendValue ConvertTrendValue(uint8_t from, const TrendValue& value, uint8_t to);
// a - b in the type (bool: the complement of a xor b).
TrendValue DiffTrendValues(uint8_t type, const TrendValue& a, const TrendValue& b);
// Adds the value to the double accumulator (bool: xor of the bytes); 0 for
// a type without arithmetic, else 1.
int AddTrendValue(uint8_t type, const TrendValue& value, TrendValue* accumulator);
// The value as a double (signed types 2 and 4 as signed, other integers as
// unsigned); 0 for unknown types.
double TrendValueToDouble(uint8_t type, const TrendValue& value);

// The running statistic of an item since its last record, in its type.
TrendValue GetTrendItemStatistic(const TrendItem& item);
