// The board's FeRAM blocks read back at start (battery age and charge
// records): any 64 bytes, a valid copy is taken only within its 20 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sysApp/FeramBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t block[kFeramBlockSize] = {};
    std::memcpy(block, data, size < sizeof block ? size : sizeof block);
    // Guard bytes after the record: the reader must not write past 20.
    uint8_t record[kFeramRecordSize + 8];
    std::memset(record, 0xA5, sizeof record);
    const uint32_t length = ParseFeramBlock(block, record);
    if (length > kFeramRecordSize)
        std::abort();
    for (uint32_t i = kFeramRecordSize; i < sizeof record; ++i)
        if (record[i] != 0xA5)
            std::abort();
    if (length == kFeramRecordSize) {
        // A whole record written back reads as itself.
        uint8_t again[kFeramBlockSize];
        BuildFeramBlock(record, again);
        uint8_t back[kFeramRecordSize] = {};
        if (ParseFeramBlock(again, back) != kFeramRecordSize || std::memcmp(back, record, sizeof back) != 0)
            std::abort();
    }
    return 0;
}
