/*
 * Parses and builds the class's file images in memory, with no file access of its own. An image
 * holds a 3-byte header, a length and the first block, then a second header with its own type,
 * version and length, and the second block. The reader walks it with a bounds-checked cursor and
 * hands over both blocks or neither; the builder lays out the same sequence.
 */
#include <cstring>
#include <vector>

#include "suApp/suAga3/SuAga3Layouts.h"

namespace suaga3 {

namespace {

// A cursor that never reads past the end.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool Take(void* out, size_t n)
    {
        // pos never exceeds size, so this difference cannot wrap, whereas pos + n could for a huge
        // n.
        if (n > size - pos)
            return false;
        std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    // A block whose length the file gives: at most size bytes kept.
    bool Block(void* out, uint32_t length, uint32_t blockSize)
    {
        // A block shorter than the struct is refused, a longer one is cut: with length 110 and
        // blockSize 100, 100 bytes are copied and pos moves on 110, to the next header.
        if (length < blockSize || length > size - pos)
            return false;
        std::memcpy(out, data + pos, blockSize);
        pos += length;
        return true;
    }
};

}  // namespace

FileReadResult ReadClassFileBytes(const uint8_t* data, size_t size, uint8_t type, ClassFileBlocks blocks,
                                  uint16_t* version)
{
    if (data == nullptr)
        return FileReadResult::Refused;
    Reader r{data, size};
    FileHeader3 h{};
    if (!r.Take(&h, sizeof h) || h.type != type)
        return FileReadResult::Refused;
    if (version != nullptr)
        *version = h.version;
    if (h.version < kSuAga3OldestVersion)
        return FileReadResult::OldLayout;
    // Both blocks are staged here, so a file cut off in the second leaves the caller's blocks
    // untouched.
    std::vector<uint8_t> first(blocks.firstSize), second(blocks.secondSize);
    uint32_t length = 0;
    if (!r.Take(&length, sizeof length) || !r.Block(first.data(), length, blocks.firstSize))
        return FileReadResult::Refused;
    FileHeader7 bh{};
    if (!r.Take(&bh, sizeof bh) || bh.type != type || !r.Block(second.data(), bh.length, blocks.secondSize))
        return FileReadResult::Refused;
    std::memcpy(blocks.first, first.data(), blocks.firstSize);
    std::memcpy(blocks.second, second.data(), blocks.secondSize);
    return FileReadResult::Taken;
}

size_t BuildClassFileBytes(uint8_t* out, size_t capacity, uint8_t type, uint16_t version, const void* first,
                           uint32_t firstSize, uint16_t blockVersion, const void* second, uint32_t secondSize)
{
    const size_t total = sizeof(FileHeader3) + 4 + firstSize + sizeof(FileHeader7) + secondSize;
    if (out == nullptr || capacity < total)
        return 0;
    const FileHeader3 h{type, version};
    const FileHeader7 bh{type, blockVersion, secondSize};
    uint8_t* p = out;
    std::memcpy(p, &h, sizeof h);
    p += sizeof h;
    std::memcpy(p, &firstSize, 4);
    p += 4;
    std::memcpy(p, first, firstSize);
    p += firstSize;
    std::memcpy(p, &bh, sizeof bh);
    p += sizeof bh;
    std::memcpy(p, second, secondSize);
    return total;
}

}  // namespace suaga3
