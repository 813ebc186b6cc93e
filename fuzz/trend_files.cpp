// Trend files read back: state files (the current layout and the older one
// with 64-byte items) and definition files as hosts write them, through
// the readers the trend engine loads them with, and the capacity rule on
// what a definition file asks for.
//
// Input: u8 item bound, u32 free space (System app register 9.2), then the
// file bytes, read both as a state file and as a definition file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trendApp/TrendFiles.h"
#include "trendApp/trendApp.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint32_t bound = data[0] == 0 ? kTrendMaxItems : data[0];
    uint32_t freeBytes = 0;
    std::memcpy(&freeBytes, data + 1, 4);
    const uint8_t* file = data + 5;
    const size_t n = size - 5;

    TrendDefinition state;
    const TrendStateResult r = ParseTrendStateFile(file, n, bound, &state);
    if (r != TrendStateResult::Bad) {
        Check(state.items.size() == state.header.s.itemCount && state.items.size() <= bound);
        Check(n >= TrendStateBytes(static_cast<uint32_t>(state.items.size())) - (r == TrendStateResult::OldLayout
                                                                                  ? 24 * state.items.size()
                                                                                  : 0));
        // What the engine writes back reads back the same.
        const std::vector<uint8_t> image = TrendStateImage(state);
        TrendDefinition again;
        Check(ParseTrendStateFile(image.data(), image.size(), bound, &again) == TrendStateResult::Ok);
        Check(TrendStateImage(again) == image);
        for (const TrendItem& item : state.items)
            if (TrendItemInRecord(item, state.header.s.recordSize))
                Check(static_cast<uint64_t>(item.recordOffset) + TrendItemSize(item.type) <=
                      state.header.s.recordSize);
    }

    TrendDefinition def;
    if (ParseTrendDefinitionFile(file, n, kTrendAppVersion, "Fuzz", &def) == TrendDefinitionResult::Ok) {
        const auto items = static_cast<uint32_t>(def.items.size());
        Check(items >= 1 && items <= kTrendMaxItems && n >= TrendDefinitionFileBytes(items));
        TrendDefinitionSettings s = def.header.s;
        const TrendCapacity c = ApplyTrendCapacity(s, freeBytes);
        if (s.recordSize != 0)
            Check(TrendDataBytes(s.recordCount, s.recordSize) <= kTrendDataCap);
        if (c.accepted)
            Check(c.need <= c.available);
        uint32_t counter = def.header.recordCounter;
        for (int i = 0; i < 3 && s.recordCount != 0; ++i) {
            const uint32_t next = NextTrendRecordCounter(counter, s.recordCount);
            Check(next % s.recordCount == (counter % s.recordCount + 1) % s.recordCount);
            counter = next;
        }
    }
    return 0;
}
