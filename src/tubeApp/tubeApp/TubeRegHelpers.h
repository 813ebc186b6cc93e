// Field access of the register handlers of a meter run. The blocks are
// packed and unaligned: every value is copied in and out as bytes.
#pragma once

#include <cstring>

#include "tubeApp/AppOwnLock.h"
#include "qxCommon/RegisterTypes.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace tubereg {

template <typename T>
T FieldValue(CtubeApp* app, const TubeRegEntry& e)
{
    T v{};
    if (const uint8_t* f = app->FieldPtr(e.block, e.offset))
        std::memcpy(&v, f, sizeof v);
    return v;
}

template <typename T>
void StoreField(CtubeApp* app, const TubeRegEntry& e, T v)
{
    if (uint8_t* f = app->FieldPtr(e.block, e.offset))
        std::memcpy(f, &v, sizeof v);
}

template <typename T>
int PutField(CtubeApp* app, const TubeRegEntry& e, void* out, const RegAccess& access)
{
    if (app->FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    return RegPutValue(out, access, FieldValue<T>(app, e));
}

// A value of TubeConfig at an offset of its later settings.
template <typename T>
T Later(const TubeConfig& c, uint32_t offset)
{
    T v;
    std::memcpy(&v, c.later + (offset - offsetof(TubeConfig, later)), sizeof v);
    return v;
}
template <typename T>
void SetLater(TubeConfig& c, uint32_t offset, T v)
{
    std::memcpy(c.later + (offset - offsetof(TubeConfig, later)), &v, sizeof v);
}

using tubelock::OwnLock;

}  // namespace tubereg
