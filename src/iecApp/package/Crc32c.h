// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and
// final exclusive-or 0xFFFFFFFF. A whole computation is
// finish(update(...update(init(), part)...)); parts may be any length.
#pragma once

#include <cstdint>

class Crc32c {
public:
    // Builds the table on its first call.
    static uint32_t init();
    static uint32_t update(uint32_t crc, const void* bytes, uint32_t length);
    static uint32_t finish(uint32_t crc) { return ~crc; }
};
