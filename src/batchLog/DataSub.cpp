/*
 * Builds and parses configuration files whose position in the open handle is the only state passed
 * from call to call. The create and open functions return a handle placed just after the header,
 * or -1 with nothing left open. A writer then emits whole blocks, while a reader takes the tag
 * itself, picks a destination by it and lets ReadDataSUB consume the rest.
 */
#include "batchLog/DataSub.h"

#include <cstdio>
#include <string>

#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

OSAL_FILE ConfigFileCreate(const char* path, uint32_t header)
{
    OSAL_FILE f = FileCreateReplace(path, kFileAttrNormal);
    if (!FileHandleValid(f))
        return -1;
    // A header of 0x000201 gives type 1 and version 2; the top byte is dropped.
    const FileHeader3 h{static_cast<uint8_t>(header & 0xFF), static_cast<uint16_t>((header >> 8) & 0xFFFF)};
    if (!ConfigHeaderWrite(f, &h)) {
        // Discarding instead of closing keeps the old file in place.
        FileDiscard(f);
        return -1;
    }
    return f;
}

OSAL_FILE ConfigFileCreate(const NVX_String& path, uint32_t header)
{
    return ConfigFileCreate(path.Narrow().c_str(), header);
}

OSAL_FILE ConfigFileOpen(const char* path, FileHeader3* hdr, uint32_t type)
{
    OSAL_FILE f = FileOpenRead(path);
    if (!FileHandleValid(f))
        return -1;
    if (!ConfigHeaderCheck(f, hdr, type)) {
        FileClose(f);
        return -1;
    }
    return f;
}

OSAL_FILE ConfigFileOpen(const NVX_String& path, FileHeader3* hdr, uint32_t type)
{
    return ConfigFileOpen(path.Narrow().c_str(), hdr, type);
}

bool ConfigHeaderCheck(OSAL_FILE file, FileHeader3* hdr, uint32_t type)
{
    FileHeader3 h{};
    if (FileRead(file, &h, sizeof h) != sizeof h)
        return false;
    // Filled in before the type test, so a caller sees the header even of a file refused for its
    // type.
    if (hdr != nullptr)
        *hdr = h;
    return h.type == type;
}

bool ConfigHeaderWrite(OSAL_FILE file, const FileHeader3* hdr)
{
    return FileHandleValid(file) && FileWrite(file, hdr, sizeof *hdr) == sizeof *hdr;
}

bool WriteDataSUB(OSAL_FILE file, uint32_t index, uint32_t count, uint32_t width, const void* data, uint8_t tag,
                  uint16_t tag2)
{
    if (!FileHandleValid(file))
        return false;
    const DataSubTag t{tag, tag2};
    const DataSubHead h{index, width, count};
    if (FileWrite(file, &t, sizeof t) != sizeof t || FileWrite(file, &h, sizeof h) != sizeof h)
        return false;
    // Multiplied in 64 bits so that a large count and width cannot wrap to a small size. Zero
    // bytes make a complete block of tag and head alone, with data allowed to be null.
    const uint64_t bytes = uint64_t{count} * width;
    if (bytes == 0)
        return true;
    if (data == nullptr || bytes > 0xFFFFFFFFu)
        return false;
    return FileWrite(file, data, static_cast<uint32_t>(bytes)) == bytes;
}

bool WriteDataSUBEnd(OSAL_FILE file)
{
    return WriteDataSUB(file, 0, 0, 0, nullptr, kDataSubEnd, 1);
}

uint32_t ReadDataSUB(OSAL_FILE file, uint32_t id, uint32_t maxCount, uint32_t maxWidth, uint32_t stride, uint8_t* dst,
                     uint32_t* index, uint32_t slots)
{
    if (!FileHandleValid(file) || dst == nullptr || maxCount > kDataSubMaxCount || maxWidth > kDataSubMaxWidth ||
        uint64_t{maxCount} * maxWidth > stride || (index != nullptr && *index > kDataSubMaxCount))
        return kDataSubRefused;
    const uint32_t incoming = index != nullptr ? *index : 0;
    DataSubHead h{};
    if (FileRead(file, &h, sizeof h) != sizeof h)
        return kDataSubShortHead;
    const int64_t start = FileTell(file);
    // Taken from the file's own width and count, not the clamped ones, so surplus elements are
    // skipped too.
    const int64_t end = start + static_cast<int64_t>(uint64_t{h.width} * h.count);
    if (h.index >= slots)
        return kDataSubRefused;
    if (index != nullptr)
        *index = h.index;
    const uint32_t n = h.count < maxCount ? h.count : maxCount;
    const uint32_t w = h.width < maxWidth ? h.width : maxWidth;
    uint8_t* base = dst + static_cast<size_t>(h.index) * stride;
    for (uint32_t e = 0; e < n; ++e) {
        // The source steps by the stored width, the destination by maxWidth. With a stored width
        // of 8 and a maxWidth of 12, element 2 is read at start + 16 and lands at base + 24, its
        // last 4 bytes untouched.
        const int64_t at = start + static_cast<int64_t>(uint64_t{e} * h.width);
        const uint32_t got = w == 0 ? 0 : FileRead(file, base + static_cast<size_t>(e) * maxWidth, w, at);
        if (got != w) {
            char line[160];
            std::snprintf(line, sizeof line, "CONFIG-ReadDataSUB=%u ERROR Index = %u nEle=%u/%u Pos=%lld W=%u/%u", id,
                          incoming, e, n, static_cast<long long>(at), w, got);
            LogSystemEvent(line);
            FileSeek(file, end, 0);
            return kDataSubShortElement;
        }
    }
    FileSeek(file, end, 0);
    return kDataSubRead;
}
