/*
 * Converts definition and state files between their bytes and a TrendDefinition, and does the
 * size, counter and path arithmetic that goes with them. It works on memory only and opens no
 * file. Both parsers check the item count before sizing anything by it, build the result in a
 * local and move it to the caller's object only on success, so a failed parse leaves that object
 * untouched. State images are written in the current layout alone, while the parser also accepts
 * the older one.
 */
#include "trendApp/TrendFiles.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "trendApp/trendApp.h"

uint32_t NextTrendRecordCounter(uint32_t counter, uint32_t recordCount)
{
    if (recordCount == 0)
        return counter;
    // With 1000 records wrap is 4294967000: counter 4294966999 is slot 999 and is followed by 0,
    // slot 0. Running on to 4294967295 would end at slot 295 and then jump to slot 0.
    const uint32_t wrap = std::numeric_limits<uint32_t>::max() / recordCount * recordCount;
    const uint64_t next = static_cast<uint64_t>(counter) + 1;
    return next >= wrap ? 0 : static_cast<uint32_t>(next);
}

TrendCapacity ApplyTrendCapacity(TrendDefinitionSettings& s, uint32_t freeBytes)
{
    TrendCapacity c;
    // The comparison keeps the unsigned subtraction from wrapping to a huge value when less than
    // the reserve is free.
    c.available = freeBytes > kTrendDataCap ? static_cast<uint32_t>(freeBytes - kTrendDataCap) : 0;
    if (s.recordSize == 0)
        return c;
    // For example, 400000 records of 12 bytes exceed the cap and become 349525, or 4194300 bytes.
    // With 5 items the state adds 596, so need is 4194896. The lowered count stays in s even if
    // the definition is then not accepted.
    if (TrendDataBytes(s.recordCount, s.recordSize) > kTrendDataCap) {
        s.recordCount = static_cast<uint32_t>(kTrendDataCap / s.recordSize);
        c.cut = true;
    }
    c.need = TrendStateBytes(s.itemCount) + TrendDataBytes(s.recordCount, s.recordSize);
    c.accepted = c.need <= c.available;
    return c;
}

TrendDefinitionResult ParseTrendDefinitionFile(const uint8_t* bytes, size_t n, uint16_t appVersion,
                                               const char* fileName, TrendDefinition* out)
{
    if (bytes == nullptr || n < 3)
        return TrendDefinitionResult::Short;
    uint16_t version = 0;
    std::memcpy(&version, bytes + 1, 2);
    // Checked before the full header length, so a truncated file of a newer version is reported as
    // Refused and not as Short.
    if (!IsTrendWriterType(bytes[0]) || version > appVersion)
        return TrendDefinitionResult::Refused;
    if (n < kTrendDefinitionItemsOffset)
        return TrendDefinitionResult::Short;
    TrendDefinition def;
    std::memcpy(&def.header.s, bytes + kTrendSettingsOffset, sizeof def.header.s);
    std::snprintf(def.header.fileName, sizeof def.header.fileName, "%s", fileName ? fileName : "");
    const uint32_t items = def.header.s.itemCount;
    if (items == 0 || items > kTrendMaxItems || def.header.s.modeSource.data[0] == 0)
        return TrendDefinitionResult::NotRunnable;
    if (n < TrendDefinitionFileBytes(items))
        return TrendDefinitionResult::Short;
    def.items.resize(items);
    for (uint32_t i = 0; i < items; ++i) {
        TrendItem& item = def.items[i];
        item = TrendItem{};
        const size_t at = kTrendDefinitionItemsOffset + sizeof(TrendDefinitionFileItem) * i +
                          offsetof(TrendDefinitionFileItem, data);
        // Only the definition part comes from the file; the sampling fields keep the initial
        // values set above.
        std::memcpy(&item, bytes + at, kTrendItemDataSize);
    }
    *out = std::move(def);
    return TrendDefinitionResult::Ok;
}

std::vector<uint8_t> TrendStateImage(const TrendDefinition& def)
{
    std::vector<uint8_t> image(TrendStateBytes(static_cast<uint32_t>(def.items.size())));
    TrendStateHeader h = def.header;
    h.link = 0;
    h.itemsRef = 0;
    h.stateLayout = 1;
    // The count is taken from the vector, not the header, so that it agrees with the items that
    // follow; 3 items give 156 + 3 x 88 = 420 bytes.
    h.s.itemCount = static_cast<uint32_t>(def.items.size());
    std::memcpy(image.data(), &h, sizeof h);
    if (!def.items.empty())
        std::memcpy(image.data() + sizeof h, def.items.data(), def.items.size() * sizeof(TrendItem));
    return image;
}

namespace {

// An item of the older layout: the 30 definition bytes, two reserved, then
// eight u32 fields that become the low words of today's 8-byte fields.
void ConvertOldItem(const uint8_t* p, TrendItem* item)
{
    *item = TrendItem{};
    std::memcpy(item, p, kTrendItemDataSize);
    uint32_t f[8];
    std::memcpy(f, p + 32, sizeof f);
    item->lastSampleTime = f[0];
    item->sampleCount = f[1];
    uint8_t* wide[6] = {item->accumulator, item->compareValue, item->current,
                        item->output, item->second, item->third};
    // f[2] goes to accumulator and f[7] to third. Only four bytes of each field are copied; the
    // upper four keep their initial value.
    for (int i = 0; i < 6; ++i)
        std::memcpy(wide[i], &f[2 + i], 4);
}

}  // namespace

TrendStateResult ParseTrendStateFile(const uint8_t* bytes, size_t n, uint32_t maxItems, TrendDefinition* out)
{
    if (bytes == nullptr || n < kTrendStateHeaderSize)
        return TrendStateResult::Bad;
    TrendDefinition def;
    std::memcpy(&def.header, bytes, sizeof def.header);
    def.header.link = 0;
    def.header.itemsRef = 0;
    // The name comes from the file and may fill the whole field, so a terminator is forced.
    def.header.fileName[sizeof def.header.fileName - 1] = 0;
    const uint32_t items = def.header.s.itemCount;
    if (items == 0 || items > maxItems || items > kTrendMaxItems)
        return TrendStateResult::Bad;
    // Any layout value other than 1 is read as the older layout; 3 items then need 156 + 3 x 64 =
    // 348 bytes instead of 420.
    const bool current = def.header.stateLayout == 1;
    const uint64_t itemSize = current ? kTrendStateItemSize : kTrendOldStateItemSize;
    if (n < kTrendStateHeaderSize + itemSize * items)
        return TrendStateResult::Bad;
    def.items.resize(items);
    for (uint32_t i = 0; i < items; ++i) {
        const uint8_t* p = bytes + kTrendStateHeaderSize + itemSize * i;
        if (current)
            std::memcpy(&def.items[i], p, sizeof(TrendItem));
        else
            ConvertOldItem(p, &def.items[i]);
    }
    // The items in memory are now in the current layout whichever one was read; only the return
    // value still tells the caller which it was.
    def.header.stateLayout = 1;
    *out = std::move(def);
    return current ? TrendStateResult::Ok : TrendStateResult::OldLayout;
}

bool TrendItemInRecord(const TrendItem& item, uint32_t recordSize)
{
    const uint32_t size = TrendItemSize(item.type);
    // A type without a size never fits. The sum is made in 64 bits so a large offset can't wrap:
    // offset 8 with size 4 just fits a 12-byte record, size 8 does not.
    return size != 0 && static_cast<uint64_t>(item.recordOffset) + size <= recordSize;
}

// The file writer compares joined paths to match jobs, so a directory with or without its final
// backslash must give the same result: "X" and "X\" with "a" both give "X\a". The comparison there
// is exact, including case.
std::string TrendJoin(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (!name.empty() && (name[0] == '\\' || name[0] == '/'))
        return dir + name;
    if (dir.back() == '\\')
        return dir + name;
    return dir + "\\" + name;
}
