// A record of the board's FeRAM block: at most 20 bytes kept twice in a
// 64-byte block, each copy {length, 0, CRC-16 (initial value 0xFFFF) of
// the record bytes, record}, at offsets 0 and 32.
#pragma once

#include <cstdint>

inline constexpr uint32_t kFeramBlockSize = 64;
inline constexpr uint32_t kFeramRecordSize = 20;

// The first valid copy of a block (length 1..20 and its CRC right) into
// record (only its length bytes are written); the length, 0 when neither
// copy is valid.
uint32_t ParseFeramBlock(const uint8_t* block64, uint8_t* record20);
// A block with both copies of a 20-byte record.
void BuildFeramBlock(const uint8_t* record20, uint8_t* block64);
