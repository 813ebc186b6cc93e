/*
 * Looks up register arrays by number in a table of rows and copies single register values between
 * a caller's buffer and an app's field. The row's type decides the width in both directions, so a
 * read and a write refuse the same short buffers and return 0 before either side is touched.
 */
#include "qxBaseApp/RegTable.h"

#include <cstring>

const RegArrayRow* RegArrayTable::Find(uint8_t array) const
{
    for (uint16_t i = 0; i < count; ++i)
        if (rows[i].array == array)
            return &rows[i];
    return nullptr;
}

int RegArrayTable::Type(uint8_t array) const
{
    const RegArrayRow* s = Find(array);
    return s != nullptr ? static_cast<int>(s->type) : static_cast<int>(RegTypeInvalid);
}

uint32_t RegArrayTable::Size(uint8_t array) const
{
    const RegArrayRow* s = Find(array);
    return s != nullptr ? RegTypeWidth(s->type) : 0;
}

int RegArrayGet(const RegArrayRow& row, const void* field, void* out, const RegAccess& access)
{
    const uint32_t size = RegTypeWidth(row.type);
    if (field == nullptr || out == nullptr || size == 0 || access.size < size)
        return 0;
    // A text is cut at size - 1 characters over a zeroed buffer, so out ends with a zero even when
    // the field holds no terminator.
    if (row.type == RegTypeSTRING) {
        std::memset(out, 0, size);
        std::memcpy(out, field, strnlen(static_cast<const char*>(field), size - 1));
    } else {
        std::memcpy(out, field, size);
    }
    return static_cast<int>(size);
}

int RegArraySet(const RegArrayRow& row, void* field, uint32_t fieldSize, const void* in, const RegAccess& access,
                bool* changed)
{
    const uint32_t size = RegTypeWidth(row.type);
    if ((row.rights & kRegWritable) == 0 || field == nullptr || in == nullptr || size == 0 || access.size < size)
        return 0;
    bool differs = false;
    if (row.type == RegTypeSTRING) {
        if (fieldSize == 0)
            return 0;
        // At most 64 characters, and never more than the field holds.
        const uint32_t n = fieldSize < size ? fieldSize : size;
        // The padded text is built first so that the compare covers n bytes: old bytes behind an
        // equal text count as a change. A fieldSize of 32 keeps 31 characters.
        char text[kRegValueMax] = {};
        std::memcpy(text, in, strnlen(static_cast<const char*>(in), n - 1));
        differs = std::memcmp(field, text, n) != 0;
        std::memcpy(field, text, n);
    } else {
        if (fieldSize < size)
            return 0;
        differs = std::memcmp(field, in, size) != 0;
        std::memcpy(field, in, size);
    }
    // After a refusal changed still holds what the caller put there.
    if (changed != nullptr)
        *changed = differs;
    return static_cast<int>(size);
}
