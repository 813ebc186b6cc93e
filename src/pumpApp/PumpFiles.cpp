/*
 * Converts pump settings, the app record and the event log between memory and byte images made of
 * tagged blocks. The builders append a header and raw data for each block; the parsers walk the
 * headers and copy no more than both the image and the destination can hold. Settings are laid out
 * by one table common to all device types and a second one chosen by the type. Nothing here
 * touches a file or keeps state between calls.
 */
#include "pumpApp/PumpFiles.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "qxBaseApp/FileHeaders.h"

namespace {

// Stands in the header's version field to mark a common block. Area blocks carry the device type
// there instead, 0x0300 for type 3, which keeps tags 100, 102 and 104 distinct between the two
// groups.
constexpr uint16_t kCommonKind = 0xFF00;
constexpr uint8_t kLogTag = 254;

struct Section {
    uint8_t tag;
    uint32_t offset;  // within the record
    uint32_t size;
};
// Sizes are in bytes: 38 for w is 19 words and 92 for f is 23 floats. Blocks are written in this
// order but found by tag when read, so changing a tag or size changes the file format.
const Section kCommon[] = {
    {255, offsetof(PumpConfig, name), 65}, {100, offsetof(PumpConfig, b), 31}, {102, offsetof(PumpConfig, w), 38},
    {104, offsetof(PumpConfig, f), 92},    {105, offsetof(PumpConfig, r), 52}, {103, offsetof(PumpConfig, d), 64},
};

struct AreaSection {
    uint8_t tag;
    uint32_t offset;
    uint32_t size;
};
// Blocks of area A by device type; count 0 for types without one.
uint32_t AreaSections(uint8_t type, AreaSection* out)
{
    // The caller's array must have room for three entries, the largest case.
    switch (type) {
    case 0: case 5: case 8: out[0] = {102, 0, 24}; out[1] = {104, 24, 40}; return 2;
    case 1: out[0] = {104, 0, 96}; return 1;
    case 2: case 7: out[0] = {104, 0, 84}; return 1;
    // Byte 15 and bytes 50 and 51 are left out of the file; they are gaps that put the words at
    // offset 16 and the floats at 52.
    case 3: out[0] = {100, 0, 15}; out[1] = {102, 16, 34}; out[2] = {104, 52, 40}; return 3;
    case 6: out[0] = {100, 0, 1}; return 1;
    default: return 0;
    }
}

void Put(std::vector<uint8_t>& v, const void* p, uint32_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
}

void PutBlock(std::vector<uint8_t>& v, uint8_t tag, uint16_t kind, const void* data, uint32_t n)
{
    const FileHeader7 h{tag, kind, n};
    Put(v, &h, sizeof h);
    Put(v, data, n);
}

bool ReadHeader7At(const uint8_t* bytes, uint32_t n, uint32_t at, FileHeader7* h)
{
    // Testing the position first keeps the unsigned subtraction from wrapping.
    if (at > n || n - at < sizeof *h)
        return false;
    std::memcpy(h, bytes + at, sizeof *h);
    return true;
}

}  // namespace

std::vector<uint8_t> BuildPumpAppRecord(const PumpAppRecord& r)
{
    std::vector<uint8_t> v;
    const uint8_t data[3] = {r.pumps, r.spare, r.logEntries};
    PutBlock(v, 0, 8, data, 3);
    return v;
}

bool ParsePumpAppRecord(const uint8_t* bytes, uint32_t n, PumpAppRecord* out)
{
    FileHeader7 h{};
    if (bytes == nullptr || !ReadHeader7At(bytes, n, 0, &h) || h.type != 0)
        return false;
    // Starts from the caller's values, so a short block changes only what it contains: with length
    // 2 logEntries stays as it was.
    uint8_t data[3] = {out->pumps, out->spare, out->logEntries};
    // The header was read, so n is at least 7 and the subtraction cannot wrap.
    const uint32_t take = std::min<uint32_t>({h.length, 3u, n - 7});
    std::memcpy(data, bytes + 7, take);
    out->pumps = data[0];
    out->spare = data[1];
    out->logEntries = data[2];
    return true;
}

std::vector<uint8_t> BuildPumpFile(const PumpConfig& c, uint8_t deviceType, const uint8_t* areaA)
{
    std::vector<uint8_t> v;
    const FileHeader3 h{kPumpAppType, kPumpVersion};
    Put(v, &h, sizeof h);
    const auto* rec = reinterpret_cast<const uint8_t*>(&c);
    for (const Section& s : kCommon)
        PutBlock(v, s.tag, kCommonKind, rec + s.offset, s.size);
    AreaSection a[3];
    const uint32_t n = AreaSections(deviceType, a);
    // A null areaA yields a file with the common blocks alone.
    for (uint32_t i = 0; i < n && areaA != nullptr; ++i)
        PutBlock(v, a[i].tag, static_cast<uint16_t>(deviceType << 8), areaA + a[i].offset, a[i].size);
    return v;
}

bool ParsePumpFile(const uint8_t* bytes, uint32_t n, PumpConfig* c, uint8_t* areaA)
{
    FileHeader3 h{};
    if (bytes == nullptr || n < sizeof h)
        return false;
    std::memcpy(&h, bytes, sizeof h);
    if (h.type != kPumpAppType)
        return false;
    auto* rec = reinterpret_cast<uint8_t*>(c);
    // Area blocks may come before the byte settings: first the common part.
    for (int pass = 0; pass < 2; ++pass) {
        // Read anew in each pass: the second pass sees the type that the first one loaded from the
        // file, and picks the area layout by it.
        const uint8_t type = c->b[1];
        AreaSection a[3];
        const uint32_t areas = AreaSections(type, a);
        uint32_t at = sizeof h;
        FileHeader7 b{};
        while (ReadHeader7At(bytes, n, at, &b)) {
            const uint32_t data = at + 7;
            const uint32_t avail = n - data;
            const uint32_t length = b.length;  // packed: no reference to it
            // A block cut off by the end of the file still delivers the bytes it has. A block
            // longer than its section is clipped, and a shorter one leaves the rest of the section
            // unchanged.
            const uint32_t len = std::min(length, avail);
            if (pass == 0 && b.version == kCommonKind) {
                for (const Section& s : kCommon)
                    if (s.tag == b.type)
                        std::memcpy(rec + s.offset, bytes + data, std::min(len, s.size));
            } else if (pass == 1 && areaA != nullptr && b.version == static_cast<uint16_t>(type << 8)) {
                for (uint32_t i = 0; i < areas; ++i)
                    if (a[i].tag == b.type)
                        std::memcpy(areaA + a[i].offset, bytes + data, std::min(len, a[i].size));
            }
            // Stops before an oversized length could wrap the position.
            if (length > avail)
                break;
            at = data + length;
        }
    }
    // The name comes from the file as 65 raw bytes and may lack a terminator.
    c->name[64] = 0;
    return true;
}

std::vector<uint8_t> BuildPumpLog(const std::vector<PumpLogRecord>& records, uint32_t entries)
{
    std::vector<uint8_t> v;
    const FileHeader7 h{kPumpAppType, kPumpVersion, entries};
    Put(v, &h, sizeof h);
    // The image holds one record more than entries, and its size does not depend on how many
    // exist: missing ones are zeros and surplus ones are dropped.
    const uint32_t slots = entries + 1;
    std::vector<uint8_t> data(static_cast<size_t>(slots) * kPumpLogRecord, 0);
    for (uint32_t i = 0; i < slots && i < records.size(); ++i) {
        data[i * kPumpLogRecord] = records[i].code;
        std::memcpy(&data[i * kPumpLogRecord + 4], &records[i].time, 4);
    }
    PutBlock(v, kLogTag, kPumpVersion, data.data(), static_cast<uint32_t>(data.size()));
    return v;
}

bool ParsePumpLog(const uint8_t* bytes, uint32_t n, uint32_t slots, std::vector<PumpLogRecord>* out)
{
    FileHeader7 h{};
    FileHeader7 b{};
    if (bytes == nullptr || !ReadHeader7At(bytes, n, 0, &h) || h.type != kPumpAppType)
        return false;
    // The second header follows the first at byte 7, which puts the records at byte 14.
    if (!ReadHeader7At(bytes, n, 7, &b) || b.type != kLogTag)
        return false;
    const uint32_t length = b.length;  // packed: no reference to it
    const uint32_t avail = std::min(length, n - 14);
    // Only whole records count, and never more than the caller's slots.
    const uint32_t records = std::min(avail / kPumpLogRecord, slots);
    // Replaces the list only after both headers passed, so a failed parse leaves it unchanged. On
    // success it has exactly slots entries, with defaults after the last one read.
    out->assign(slots, PumpLogRecord{});
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* r = bytes + 14 + i * kPumpLogRecord;
        (*out)[i].code = r[0];
        std::memcpy(&(*out)[i].time, r + 4, 4);
    }
    return true;
}
