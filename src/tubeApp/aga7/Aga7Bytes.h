// Unaligned fields of the turbine run's packed blocks and records: every
// value is copied in and out as bytes, overlays are taken whole.
#pragma once

#include <cstring>
#include "qxCommon/ByteHelpers.h"

namespace aga7bytes {

template <typename T>
T Load(const void* p)
{
    return LoadLe<T>(p);
}

template <typename T>
void Put(void* p, T v)
{
    StoreLe(p, 0, v);
}

template <typename Overlay, typename Block>
Overlay View(const Block& b)
{
    static_assert(sizeof(Overlay) == sizeof(Block));
    Overlay o;
    std::memcpy(&o, &b, sizeof o);
    return o;
}

template <typename Overlay, typename Block>
void Keep(Block& b, const Overlay& o)
{
    static_assert(sizeof(Overlay) == sizeof(Block));
    std::memcpy(&b, &o, sizeof o);
}

}  // namespace aga7bytes
