/*
 * Converts the gas lift app's config, warm data, state log and change log to byte images and back.
 * Each image opens with the app type and a 16-bit version, followed by little-endian u32 sizes and
 * counts. Encoders write the layout of the current structs, while decoders go by the sizes stored
 * in the data and clamp them to the buffer and to the current structs. A log that is cut short
 * still decodes, giving the complete records before the cut.
 */
#include <algorithm>
#include <cstring>

#include "GasLiftApp/GasLiftRecords.h"
#include "qxBaseApp/FileHeaders.h"

namespace {

// Writes v low byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01. There
// is no bounds check: out must already hold at + 4 bytes.
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The top byte is cast before its shift because a value such as 0x80 << 24 does not fit in a
// signed int.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void PutHeader3(std::vector<uint8_t>& out, uint16_t version)
{
    out[0] = kGasLiftAppType;
    out[1] = static_cast<uint8_t>(version);
    out[2] = static_cast<uint8_t>(version >> 8);
}

// A 3-byte header of the app, a u32 block length and the block.
std::vector<uint8_t> EncodeBlock(const void* block, uint32_t length)
{
    std::vector<uint8_t> out(7 + length);
    PutHeader3(out, kGasLiftVersion);
    Put32(out, 3, length);
    std::memcpy(out.data() + 7, block, length);
    return out;
}

// Both ends of a span are included, so {17, 19} adds 17, 18 and 19.
std::vector<uint16_t> Range(std::initializer_list<std::pair<uint16_t, uint16_t>> spans)
{
    std::vector<uint16_t> v;
    for (const auto& s : spans)
        for (uint16_t i = s.first; i <= s.second; ++i)
            v.push_back(i);
    return v;
}

}  // namespace

const std::vector<uint16_t>& GasLiftWarmU32Index()
{
    // Built once on the first call, so the returned reference stays valid for later callers.
    static const std::vector<uint16_t> v = Range({{2, 2},    {5, 5},     {7, 7},     {9, 9},     {11, 11},
                                                  {17, 19},  {22, 22},   {27, 29},   {31, 32},   {35, 35},
                                                  {37, 37},  {39, 39},   {45, 46},   {70, 81},   {100, 101},
                                                  {103, 104}, {110, 115}, {130, 139}});
    return v;
}

const std::vector<uint16_t>& GasLiftWarmFloatIndex()
{
    static const std::vector<uint16_t> v = Range({{35, 35}, {56, 58}, {70, 109}, {111, 111}, {117, 120},
                                                  {132, 137}, {141, 143}, {149, 209}, {240, 279}});
    return v;
}

std::vector<uint8_t> EncodeGasLiftConfig(const GasLiftConfig& c) { return EncodeBlock(&c, sizeof c); }

bool DecodeGasLiftConfig(const uint8_t* data, size_t size, GasLiftConfig* out)
{
    if (data == nullptr || size < 7 + sizeof(GasLiftConfig) || data[0] != kGasLiftAppType)
        return false;
    // A longer stored block is accepted and its tail ignored; a shorter one is refused with *out
    // untouched.
    if (Get32(data + 3) < sizeof(GasLiftConfig))
        return false;
    std::memcpy(out, data + 7, sizeof *out);
    // The bytes are copied as stored, so the last char of each text is forced to zero to keep it a
    // terminated C string.
    out->name[31] = out->text[31] = out->freeText[31] = 0;
    for (auto& m : out->member)
        m[kGlMemberName - 1] = 0;
    return true;
}

std::vector<uint8_t> EncodeGasWarm(const GasLiftWarm& w) { return EncodeBlock(&w, sizeof w); }

// Unlike the config, a shorter block is accepted: only the bytes present are copied, and the rest
// of *out keeps what the caller put there.
bool DecodeGasWarm(const uint8_t* data, size_t size, GasLiftWarm* out)
{
    if (data == nullptr || size < 7 || data[0] != kGasLiftAppType)
        return false;
    const size_t take = std::min<size_t>({Get32(data + 3), size - 7, sizeof *out});
    std::memcpy(out, data + 7, take);
    return true;
}

std::vector<uint8_t> EncodeGasLog(const std::vector<GasLiftStateRecord>& records)
{
    const auto n = static_cast<uint32_t>(records.size());
    std::vector<uint8_t> out(GasLogFileSize(n));
    PutHeader3(out, kGasLiftVersion);
    Put32(out, 3, sizeof(GasLiftStateRecord));
    Put32(out, 7, n);
    for (uint32_t i = 0; i < n; ++i)
        for (int w = 0; w < 18; ++w)
            Put32(out, 11 + i * 72 + 4 * w, records[i].w[w]);
    return out;
}

// Fills records in place and never resizes it, so the caller's size is the upper limit. Entries
// past the last complete stored record keep their values.
bool DecodeGasLog(const uint8_t* data, size_t size, std::vector<GasLiftStateRecord>& records)
{
    if (data == nullptr || size < 11 || data[0] != kGasLiftAppType)
        return false;
    const uint32_t stride = Get32(data + 3);
    if (stride == 0)
        return true;
    const size_t count = std::min<size_t>(Get32(data + 7), records.size());
    const size_t take = std::min<size_t>(stride, sizeof(GasLiftStateRecord));
    for (size_t i = 0; i < count; ++i) {
        // The offset is 64-bit because index times stride can exceed 32 bits. The test below
        // compares at with size first, so size - at cannot wrap.
        const uint64_t at = 11 + static_cast<uint64_t>(i) * stride;
        if (at >= size || size - at < take)
            break;
        GasLiftStateRecord r{};
        // A shorter stored stride fills only its whole words: with 40 bytes, words 0 to 9 are read
        // and the rest stay zero.
        for (size_t w = 0; w < take / 4; ++w)
            r.w[w] = Get32(data + at + 4 * w);
        records[i] = r;
    }
    return true;
}

std::vector<uint8_t> EncodeGasChange(const std::vector<GasLiftChangeRecord>& records)
{
    // The image has the same size however many records there are. Unused slots stay zero, and
    // records past the capacity are left out.
    std::vector<uint8_t> out(kGasChangeFileSize);
    PutHeader3(out, kGasChangeVersion);
    Put32(out, 3, kGlChangeCapacity);
    Put32(out, 7, sizeof(GasLiftChangeRecord));
    const auto n = static_cast<uint32_t>(std::min<size_t>(records.size(), kGlChangeCapacity));
    Put32(out, 11, n);
    for (uint32_t i = 0; i < n; ++i) {
        const GasLiftChangeRecord& r = records[i];
        const size_t at = 15 + i * sizeof r;
        Put32(out, at, r.time);
        Put32(out, at + 4, r.parameter);
        Put32(out, at + 8, r.valueType);
        std::memcpy(out.data() + at + 12, r.oldValue, 65);
        std::memcpy(out.data() + at + 77, r.newValue, 65);
    }
    return out;
}

// Refuses any other version, but still reads data whose capacity or record size differs and
// reports that through rewrite. A false return leaves both records and *rewrite untouched.
bool DecodeGasChange(const uint8_t* data, size_t size, std::vector<GasLiftChangeRecord>& records, bool* rewrite)
{
    if (data == nullptr || size < 15 || data[0] != kGasLiftAppType)
        return false;
    if ((data[1] | data[2] << 8) != kGasChangeVersion)
        return false;
    const uint32_t capacity = Get32(data + 3), recSize = Get32(data + 7);
    const uint32_t count = std::min({Get32(data + 11), capacity, kGlChangeCapacity});
    if (rewrite != nullptr)
        *rewrite = capacity != kGlChangeCapacity || recSize != sizeof(GasLiftChangeRecord);
    records.clear();
    const size_t take = std::min<size_t>(recSize, sizeof(GasLiftChangeRecord));
    if (take == 0)
        return true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = 15 + static_cast<uint64_t>(i) * recSize;
        if (at >= size || size - at < take)
            break;
        uint8_t raw[sizeof(GasLiftChangeRecord)] = {};
        std::memcpy(raw, data + at, take);
        GasLiftChangeRecord r{};
        r.time = Get32(raw);
        r.parameter = Get32(raw + 4);
        r.valueType = Get32(raw + 8);
        std::memcpy(r.oldValue, raw + 12, 65);
        std::memcpy(r.newValue, raw + 77, 65);
        r.oldValue[64] = r.newValue[64] = 0;
        records.push_back(r);
    }
    return true;
}
