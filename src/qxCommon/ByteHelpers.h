// Byte-level helpers shared by the protocols, board records, stored blocks
// and record check bytes: little-endian loads and stores at any alignment,
// CRC-16 (reflected, polynomial 0xA001), LRC, word/byte order, hex text.
// All plain functions without state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "stored values are little-endian bytes");

// The value of type T whose bytes start offset bytes after p, at any
// alignment: packed fields are copied, never read through a cast pointer
// (the board faults on a misaligned float or double).
template <typename T>
T LoadLe(const void* p, size_t offset = 0)
{
    T v{};
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

// Stores v as its bytes offset bytes after p, at any alignment.
template <typename T>
void StoreLe(void* p, size_t offset, const T& v)
{
    std::memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof v);
}

// Reflected CRC-16, polynomial 0xA001, no final xor. init 0 gives CRC-16/ARC,
// init 0xFFFF the Modbus CRC. len <= 0 returns init. The low byte of the
// result is the one sent first.
uint16_t Crc16(uint16_t init, const uint8_t* buf, int len);
uint16_t Crc16Arc(const uint8_t* buf, int len);

// Modbus ASCII LRC: two's complement of the 8-bit byte sum (0 for len <= 0).
uint8_t Lrc8(const uint8_t* buf, int len);

// Swaps the two 16-bit words of every complete 4-byte group in place
// (word order of 32-bit values). Odd lengths change nothing.
void SwapWords16(uint16_t* buf, uint32_t lenBytes);

// dst[i] = src[n-1-i]; returns n. dst and src must not overlap.
uint32_t CopyReversed(void* dst, const void* src, uint32_t n);

// Reverses n bytes in place; returns n.
uint32_t ReverseBytesInPlace(uint8_t* buf, uint32_t n);

// The two upper-case hex digits of value: high digit in the low byte of the
// result, so storing it little-endian writes the text in reading order.
uint16_t ByteToHexChars(uint8_t value);

// Writes 2n upper-case hex characters for n bytes, no terminator. Works from
// the last byte to the first, so dst may be the same buffer as src.
void BytesToHex(const uint8_t* src, char* dst, uint32_t n);

// Reads n two-character hex groups and stores byte i at text[i] (in place).
// A group that is not hexadecimal stores 0. n <= 0 does nothing.
void HexToBytesInPlace(char* text, int n);
// The same into a separate buffer.
void HexToBytes(const char* text, uint8_t* dst, int n);
