/*
 * Decodes and encodes the tagged-block container in memory. The parser walks the blocks in stored
 * order and copies the items of each into the caller's sink of the same tag, and the encoder
 * writes that layout from an array of the same descriptors. Copies happen as the walk goes on, so
 * an error return can leave earlier blocks already filled in.
 */
#include "stationApp/StationFile.h"

#include <algorithm>
#include <cstring>
#include "qxCommon/ByteHelpers.h"

namespace {

uint32_t U32At(const uint8_t* p)
{
    return LoadLe<uint32_t>(p);
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    out.insert(out.end(), b, b + 4);
}

}  // namespace

int ParseStationFile(const uint8_t* data, size_t length, uint8_t appType, uint16_t minVersion,
                     StationBlockSink* sinks, size_t sinkCount, uint8_t* lastTag)
{
    *lastTag = 0;
    if (data == nullptr || length < 3 || data[0] != appType)
        return kStationNotOurs;
    const uint16_t version = static_cast<uint16_t>(data[1] | data[2] << 8);
    if (version < minVersion)
        return kStationErrVersion;
    // 64-bit positions: a stored count x size may pass any 32-bit bound.
    uint64_t pos = 3;
    for (;;) {
        if (pos + 3 > length)
            return kStationErrShort;
        // The two bytes after the tag, the block version, are skipped unread.
        const uint8_t tag = data[pos];
        pos += 3;
        // The tag alone ends the file, so bytes after the end marker are ignored and lastTag keeps
        // the last block's tag.
        if (tag == 255)
            return 0;
        *lastTag = tag;
        StationBlockSink* sink = nullptr;
        for (size_t i = 0; i < sinkCount; ++i)
            if (sinks[i].tag == tag)
                sink = &sinks[i];
        if (sink == nullptr)
            return kStationErrTag;
        if (pos + 8 > length)
            return kStationErrShort;
        const uint32_t size = U32At(data + pos);
        const uint32_t count = U32At(data + pos + 4);
        pos += 8;
        const uint32_t n = std::min(count, sink->itemCount);
        // With stored items of 80 bytes and a sink item of 72, 72 bytes are copied, while the next
        // source item still starts 80 bytes on.
        const uint32_t take = std::min(size, sink->itemSize);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t at = pos + uint64_t{i} * size;
            if (at + take > length)
                return kStationErrItem;
            std::memcpy(static_cast<uint8_t*>(sink->items) + size_t{i} * sink->itemSize, data + at, take);
        }
        sink->seen = true;
        // Steps over the surplus items too; if they run past the data, the next header check
        // reports it.
        pos += uint64_t{count} * size;
    }
}

std::vector<uint8_t> EncodeStationFile(uint8_t appType, uint16_t version, const StationBlockSink* blocks,
                                       size_t blockCount)
{
    std::vector<uint8_t> out;
    out.push_back(appType);
    out.push_back(static_cast<uint8_t>(version));
    out.push_back(static_cast<uint8_t>(version >> 8));
    for (size_t i = 0; i < blockCount; ++i) {
        const StationBlockSink& b = blocks[i];
        out.push_back(b.tag);
        out.push_back(1);
        out.push_back(0);
        PutU32(out, b.itemSize);
        PutU32(out, b.itemCount);
        const uint8_t* p = static_cast<const uint8_t*>(b.items);
        out.insert(out.end(), p, p + size_t{b.itemSize} * b.itemCount);
    }
    out.push_back(255);
    out.push_back(0);
    out.push_back(0);
    return out;
}
