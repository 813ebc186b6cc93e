// The value of type T stored at p, whose bytes need not be aligned (the
// data of a register write, a driver's answer).
#pragma once

#include <cstring>

template <typename T>
T ValueAt(const void* p)
{
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}
