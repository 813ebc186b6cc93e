/*
 * Turns record counts into trailers and back, and moves ring bytes to and from files. It keeps no
 * state: callers choose the offsets and must write a record before its trailer, while
 * WriteRingImage handles its file from creation to close.
 */
#include "qxLog/RingFile.h"

#include <cstdio>
#include <cstring>

#include "qxFile/qxFile.h"

RingTrailer FormatRingTrailer(uint32_t count)
{
    // One byte more than the trailer for snprintf's terminator, which is not copied: 42 becomes
    // "42" and eight blanks.
    char text[kRingTrailerSize + 1];
    std::snprintf(text, sizeof text, "%-10u", static_cast<unsigned>(count));
    RingTrailer t;
    std::memcpy(t.digits, text, sizeof t.digits);
    return t;
}

uint32_t ParseRingTrailer(const void* bytes, uint32_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (p == nullptr)
        return 0;
    uint32_t i = 0;
    while (i < length && p[i] == ' ')
        ++i;
    uint32_t value = 0;
    for (; i < length && p[i] >= '0' && p[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(p[i] - '0');
    return value;
}

bool ReadRingTrailer(OSAL_FILE file, uint32_t offset, uint32_t* count)
{
    RingTrailer t{};
    // A short read still counts, and only the n bytes read are parsed; on failure *count keeps its
    // value.
    const uint32_t n = FileRead(file, t.digits, sizeof t.digits, offset);
    if (n == 0)
        return false;
    if (count)
        *count = ParseRingTrailer(t.digits, n);
    return true;
}

uint32_t RingWriteAt(OSAL_FILE file, const void* buffer, uint32_t length, int64_t offset)
{
    if (!FileHandleValid(file) || buffer == nullptr)
        return 0;
    if (offset != -1 && !FileSeek(file, offset, 0))
        return 0;
    uint32_t written = 0;
    OSAL_writeFile(file, buffer, length, &written);
    return written;
}

bool WriteRingImage(const NVX_String& fullPath, const std::vector<uint8_t>& image)
{
    NVX_String path(fullPath);
    OSAL_FILE f = FileCreateReplace(path, kFileAttrNormal, true);
    if (!FileHandleValid(f))
        return false;
    const auto size = static_cast<uint32_t>(image.size());
    if (FileWrite(f, image.data(), size) != size) {
        // A partial image is discarded, so it never replaces the target.
        FileDiscard(f);
        return false;
    }
    return FileClose(f);
}
