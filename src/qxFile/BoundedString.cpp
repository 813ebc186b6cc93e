/*
 * Copies, appends and joins C strings inside a fixed buffer and reports failure by returning 1.
 * PathJoinN is built on the other two, so their size checks decide whether the joined path fits.
 */
#include "qxFile/BoundedString.h"

#include <cstring>

int StrCopyN(char* dst, int dstSize, const char* src, uint32_t count)
{
    const uint32_t size = dstSize > 0 ? static_cast<uint32_t>(dstSize) : 0;
    if (dst == nullptr || src == nullptr) {
        if (dst != nullptr && size > 0)
            std::memset(dst, 0, size);
        return 1;
    }
    // With dstSize 8, count 3 and src "abcdef", n is 3 and the last five bytes become zero.
    const uint32_t n = count < size ? count : size;
    uint32_t i = 0;
    for (; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == 0) {
            ++i;
            break;
        }
    }
    if (i < size)
        std::memset(dst + i, 0, size - i);
    return 0;
}

int StrCatN(char* dst, uint32_t dstSize, const char* src, uint32_t count)
{
    if (dst == nullptr)
        return 1;
    if (count == 0 || dstSize == 0 || src == nullptr) {
        if (dstSize > 0)
            dst[0] = 0;
        return 1;
    }
    const size_t used = strnlen(dst, dstSize);
    // The test uses count, not the real length of src: with dstSize 8, five characters used and
    // count 3, even a one-character src is refused.
    if (dstSize - used <= count) {
        dst[0] = 0;
        return 1;
    }
    size_t i = 0;
    for (; i < count && src[i] != 0; ++i)
        dst[used + i] = src[i];
    dst[used + i] = 0;
    return 0;
}

int PathJoinN(char* dst, uint32_t dstSize, const char* dir, const char* file)
{
    if (dst == nullptr || dstSize == 0)
        return 1;
    if (dir == nullptr || dir[0] == 0 || file == nullptr) {
        dst[0] = 0;
        return 1;
    }
    const size_t dirLen = strnlen(dir, dstSize);
    if (dirLen >= dstSize) {
        dst[0] = 0;
        return 1;
    }
    if (StrCopyN(dst, static_cast<int>(dstSize), dir, static_cast<uint32_t>(dirLen)) != 0)
        return 1;
    if (dir[dirLen - 1] != '\\' && StrCatN(dst, dstSize, "\\", 1) != 0)
        return 1;
    while (*file == '\\')
        ++file;
    // An empty file, or one of backslashes only, leaves dir with its closing backslash and counts
    // as success.
    if (*file == 0)
        return 0;
    return StrCatN(dst, dstSize, file, static_cast<uint32_t>(std::strlen(file)));
}
