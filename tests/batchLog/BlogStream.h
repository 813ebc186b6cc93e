// A reader of the batch log's host download stream, written from the block
// layouts of docs/batch-log.md: it walks the blocks in their order, checks
// each length, block number and count, and keeps what a test looks at.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qx::blogtest {

// Parse moves one cursor, at, over a borrowed stream. A block opens with its length and its
// number, four bytes each; the length counts those eight bytes but not the elements, names or
// records that trail the block. A mismatch ends the walk with error set. Parse resets the cursor
// but not the collected groups and events, so a second stream needs a new BlogStream.
struct BlogStream {
    // columns and strings stay 0 when the stream carries records without log definitions; records
    // and recordSize stay 0 when it carries definitions alone.
    struct Log {
        uint32_t log = 0;
        uint32_t columns = 0, strings = 0;
        uint32_t records = 0, recordSize = 0;
        std::vector<std::string> recordBytes;  // every record, oldest first
    };
    struct Group {
        uint32_t group = 0;
        std::string name;
        std::vector<Log> logs;
    };
    uint8_t operation = 0;
    uint32_t groupCount = 0;
    std::vector<Group> groups;
    std::vector<std::string> events;  // 155-byte elements
    std::string error;

    // Parses a whole stream of a sub-operation from 122 to 126: what
    // follows the app block is told by the sub-operation in its byte 8.
    bool Parse(const std::string& b)
    {
        at = 0;
        data = &b;
        // An event stream has no app block in front, so it is told apart by its first block number
        // before the 149-byte block is demanded.
        if (b.size() >= 8 && U32(4) == 7800)
            return ParseEvents() && End();
        if (!Expect(149, 7000))
            return false;
        operation = U8(at + 8);
        if (operation < 122 || operation > 126 || operation == 125)
            return Fail("sub-operation " + std::to_string(operation));
        // 122 carries group definitions, 123 log definitions, 124 records, and 126 all three,
        // nested by group and then by log.
        const bool definitions = operation == 122 || operation == 126;
        const bool logDefinitions = operation == 123 || operation == 126;
        const bool records = operation == 124 || operation == 126;
        groupCount = U32(at + 49);
        at += 149;
        for (uint32_t g = 0; g < groupCount; ++g) {
            Group grp;
            if (definitions && !ParseGroupDefinition(&grp))
                return false;
            // With 122 the group definition is the whole group: no 16-byte group header and no
            // logs follow it.
            if (operation == 122) {
                groups.push_back(grp);
                continue;
            }
            // The 91-byte definition and this 16-byte header share number 7200, so only the length
            // tells them apart. Where both are present they must name the same group.
            if (!Expect(16, 7200) || (definitions && U32(at + 8) != grp.group))
                return Fail("group header");
            grp.group = U32(at + 8);
            const uint32_t logs = U32(at + 12);
            at += 16;
            for (uint32_t k = 0; k < logs; ++k) {
                Log log;
                if (logDefinitions && !ParseLogDefinition(&log))
                    return false;
                if (records && !ParseRecords(&log, logDefinitions))
                    return false;
                grp.logs.push_back(log);
            }
            groups.push_back(grp);
        }
        return End();
    }

private:
    bool ParseGroupDefinition(Group* grp)
    {
        if (!Expect(91, 7200))
            return false;
        grp->group = U8(at + 8);
        grp->name = Text(at + 27);
        at += 91;
        for (uint32_t width : {40u, 64u}) {
            if (!Expect(16, 7300) || U32(at + 12) != width)
                return Fail("list block width");
            // Held in 64 bits so that a damaged count times the width cannot wrap to a small skip
            // that passes the bounds check.
            const uint64_t n = U32(at + 8);
            at += 16;
            if (!Skip(n * width))
                return false;
        }
        return true;
    }
    bool ParseLogDefinition(Log* log)
    {
        if (!Expect(800, 7500))
            return false;
        log->log = U32(at + 8);
        log->columns = U32(at + 716);
        log->strings = U32(at + 724);
        if (U32(at + 720) != 32 || U32(at + 728) != 32)
            return Fail("name widths");
        at += 800;
        // The names lie after the 800 bytes and are not part of the block length: 50 columns and
        // 20 strings make 70 names, 2240 bytes.
        return Skip(32ull * (log->columns + log->strings));
    }
    // The record header and every record after it.
    bool ParseRecords(Log* log, bool defined)
    {
        // The log number is compared only if a definition came before it; with 124 this header is
        // its sole source.
        if (!Expect(20, 7600) || (defined && U32(at + 8) != log->log))
            return Fail("record header");
        log->log = U32(at + 8);
        log->records = U32(at + 12);
        log->recordSize = U32(at + 16);
        at += 20;
        for (uint32_t r = 0; r < log->records; ++r) {
            if (at + log->recordSize > data->size())
                return Fail("record beyond the stream");
            log->recordBytes.push_back(data->substr(at, log->recordSize));
            at += log->recordSize;
        }
        return true;
    }
    bool ParseEvents()
    {
        if (!Expect(21, 7800) || U32(at + 17) != 155)
            return Fail("event header");
        operation = U8(at + 8);
        const uint32_t n = U32(at + 13);
        at += 21;
        for (uint32_t k = 0; k < n; ++k) {
            if (at + 155 > data->size())
                return Fail("event beyond the stream");
            events.push_back(data->substr(at, 155));
            at += 155;
        }
        return true;
    }
    bool End() { return at == data->size() ? true : Fail("bytes after the last block"); }
    // Checks the block at the cursor without moving it, because the callers still read fields
    // relative to its start and then advance themselves.
    bool Expect(uint32_t length, uint32_t number)
    {
        if (at + 8 > data->size())
            return Fail("block head beyond the stream");
        if (U32(at) != length || U32(at + 4) != number)
            return Fail("block " + std::to_string(U32(at + 4)) + " length " + std::to_string(U32(at)) + " at " +
                        std::to_string(at) + ", wanted " + std::to_string(number));
        if (at + length > data->size())
            return Fail("block beyond the stream");
        return true;
    }
    bool Skip(uint64_t n)
    {
        if (at + n > data->size())
            return Fail("elements beyond the stream");
        at += static_cast<size_t>(n);
        return true;
    }
    bool Fail(const std::string& what)
    {
        error = what;
        return false;
    }
    // Copies the bytes since fields need not be aligned; a field past the end reads as 0.
    uint32_t U32(size_t p) const
    {
        uint32_t v = 0;
        if (p + 4 <= data->size())
            std::memcpy(&v, data->data() + p, 4);
        return v;
    }
    uint8_t U8(size_t p) const { return p < data->size() ? static_cast<uint8_t>((*data)[p]) : 0; }
    // A name that fills all 32 bytes has no terminator, hence the bounded length. The position
    // must lie within the stream, or substr throws; Expect has made sure of that.
    std::string Text(size_t p) const
    {
        const std::string t = data->substr(p, 32);
        return t.substr(0, strnlen(t.data(), t.size()));
    }
    size_t at = 0;
    const std::string* data = nullptr;
};

}  // namespace qx::blogtest
