// The three files of a trend definition, which share its file name:
//   - the definition file (definitions directory, written by hosts);
//   - the data file (data directory): record count x record size bytes,
//     reserved in full at creation, no header; slot s at s x record size,
//     a record is its u32 time then each item's value at its offset;
//   - the state file (state directory): the 156-byte state header, then
//     88 bytes per item (an older layout has 64-byte items).
// These functions are the layouts' only readers and writers: the sampler,
// the file services and the fuzz target go through them. Everything read
// back is checked against its length before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trendApp/TrendTypes.h"

struct TrendDefinition;

// Data bytes a definition may take (its data file).
constexpr uint64_t kTrendDataCap = 4194304;
constexpr uint32_t kTrendStateHeaderSize = 156;
constexpr uint32_t kTrendStateItemSize = 88;
constexpr uint32_t kTrendOldStateItemSize = 64;
// Items a definition may have (register 243 is a byte).
constexpr uint32_t kTrendMaxItems = 255;
// Offset of the mode source in a definition file.
constexpr uint32_t kTrendModeSourceOffset = 45;
constexpr uint32_t kTrendSettingsOffset = 28;

// count x size in 64 bits.
inline uint64_t TrendDataBytes(uint32_t recordCount, uint32_t recordSize)
{
    return static_cast<uint64_t>(recordCount) * recordSize;
}
inline uint64_t TrendStateBytes(uint32_t itemCount)
{
    return kTrendStateHeaderSize + static_cast<uint64_t>(kTrendStateItemSize) * itemCount;
}

// The counter after a record: counter + 1, or 0 where counter + 1 reaches
// floor(0xFFFFFFFF / count) x count, so that counter mod count always steps
// by one slot. A count of 0 keeps the counter (no records).
uint32_t NextTrendRecordCounter(uint32_t counter, uint32_t recordCount);

// The capacity rule of a definition being loaded. freeBytes is System app
// register 9.2; the first 4 MiB of it are kept for the device.
struct TrendCapacity {
    bool cut = false;        // the record count was lowered to fit 4 MiB
    bool accepted = false;   // state + data bytes fit what is available
    uint32_t available = 0;  // A
    uint64_t need = 0;       // S + D
};
// A record size of 0 is refused (not accepted, nothing cut).
TrendCapacity ApplyTrendCapacity(TrendDefinitionSettings& s, uint32_t freeBytes);

// ---- Definition files ----------------------------------------------------------------

enum class TrendDefinitionResult {
    Ok,
    Short,        // fewer bytes than the layout needs
    Refused,      // writer type or version not accepted
    NotRunnable,  // no items, too many, or a constant mode of 0
};
// A definition from the bytes of its file (the whole file, or at least its
// header and item entries). appVersion: the loading app's version.
TrendDefinitionResult ParseTrendDefinitionFile(const uint8_t* bytes, size_t n, uint16_t appVersion,
                                               const char* fileName, TrendDefinition* out);
// Bytes of a definition file that a parse needs for that many items.
inline uint64_t TrendDefinitionFileBytes(uint32_t itemCount)
{
    return kTrendDefinitionItemsOffset + static_cast<uint64_t>(sizeof(TrendDefinitionFileItem)) * itemCount;
}

// ---- State files ----------------------------------------------------------------------

// The state file image of a definition (header with its references zeroed,
// then the items).
std::vector<uint8_t> TrendStateImage(const TrendDefinition& def);

enum class TrendStateResult {
    Ok,         // current layout
    OldLayout,  // converted from 64-byte items: the caller rewrites it
    Bad,        // short, an item count above the bound, or a length that
                // does not match the items
};
// maxItems bounds the item count before anything is read (the count the
// definition file holds, kTrendMaxItems when none is known).
TrendStateResult ParseTrendStateFile(const uint8_t* bytes, size_t n, uint32_t maxItems, TrendDefinition* out);

// ---- Records --------------------------------------------------------------------------

// True when the item's value lies within a record of that size.
bool TrendItemInRecord(const TrendItem& item, uint32_t recordSize);
// Offset of slot s in the data file (64 bits).
inline uint64_t TrendSlotOffset(uint32_t slot, uint32_t recordSize)
{
    return static_cast<uint64_t>(slot) * recordSize;
}

// Joins a directory and a file name with one backslash.
std::string TrendJoin(const std::string& dir, const std::string& name);
