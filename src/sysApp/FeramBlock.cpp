#include "sysApp/FeramBlock.h"

#include <cstring>

#include "qxCommon/ByteHelpers.h"

namespace {

constexpr uint32_t kCopyAt[2] = {0, 32};
constexpr uint16_t kCrcStart = 0xFFFF;

}  // namespace

uint32_t ParseFeramBlock(const uint8_t* block64, uint8_t* record20)
{
    for (uint32_t copy : kCopyAt) {
        // A copy holds at most the 20 record bytes its CRC covers: a longer
        // length would run the CRC and the copy into the next field.
        const uint32_t length = block64[copy];
        if (length == 0 || length > kFeramRecordSize)
            continue;
        const uint16_t crc = static_cast<uint16_t>(block64[copy + 2] | block64[copy + 3] << 8);
        if (Crc16(kCrcStart, block64 + copy + 4, static_cast<int>(length)) != crc)
            continue;
        std::memcpy(record20, block64 + copy + 4, length);
        return length;
    }
    return 0;
}

void BuildFeramBlock(const uint8_t* record20, uint8_t* block64)
{
    std::memset(block64, 0, kFeramBlockSize);
    const uint16_t crc = Crc16(kCrcStart, record20, static_cast<int>(kFeramRecordSize));
    for (uint32_t copy : kCopyAt) {
        block64[copy] = static_cast<uint8_t>(kFeramRecordSize);
        block64[copy + 2] = static_cast<uint8_t>(crc & 0xFF);
        block64[copy + 3] = static_cast<uint8_t>(crc >> 8);
        std::memcpy(block64 + copy + 4, record20, kFeramRecordSize);
    }
}
