/*
 * Computes checksums, reorders words and bytes, and converts between bytes and hex text, on
 * buffers the caller owns. The CRC functions share one constant table and the hex writers one
 * digit string; nothing else is kept between calls. Buffer lengths are taken on trust, and the hex
 * converters add no terminating NUL.
 */
#include "qxCommon/ByteHelpers.h"

#include <cstdio>
#include <cstring>

namespace {

// The reflected polynomial 0xA001 a byte at a time: every frame of every
// protocol goes through here.
struct Crc16Table {
    uint16_t v[256];
    constexpr Crc16Table() : v()
    {
        for (int b = 0; b < 256; ++b) {
            uint16_t crc = static_cast<uint16_t>(b);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
            v[b] = crc;
        }
    }
};
// Being constexpr, the table is built at compile time, so it is ready before static constructors
// run.
constexpr Crc16Table kCrc16Table;

}  // namespace

// Empty input returns init unchanged, so a CRC can be carried over several pieces by passing each
// result as the next init.
uint16_t Crc16(uint16_t init, const uint8_t* buf, int len)
{
    uint16_t crc = init;
    if (buf == nullptr || len <= 0)
        return crc;
    for (int i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table.v[(crc ^ buf[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16Arc(const uint8_t* buf, int len)
{
    return Crc16(0, buf, len);
}

uint8_t Lrc8(const uint8_t* buf, int len)
{
    if (buf == nullptr || len <= 0)
        return 0;
    uint8_t sum = 0;
    for (int i = 0; i < len; ++i)
        sum = static_cast<uint8_t>(sum + buf[i]);
    // The negated sum makes data plus check byte total 0 modulo 256: 01 03 sums to 04 and gives
    // FC.
    return static_cast<uint8_t>(-sum);
}

void SwapWords16(uint16_t* buf, uint32_t lenBytes)
{
    if (buf == nullptr || lenBytes < 2 || (lenBytes & 1))
        return;
    // An unpaired last word stays put: 6 bytes are 3 words, and only the first two swap.
    for (uint32_t w = 0; w + 1 < lenBytes / 2; w += 2) {
        uint16_t t = buf[w];
        buf[w] = buf[w + 1];
        buf[w + 1] = t;
    }
}

// The ranges must not overlap, or later reads would pick up bytes already written.
uint32_t CopyReversed(void* dst, const void* src, uint32_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < n; ++i)
        d[i] = s[n - 1 - i];
    return n;
}

uint32_t ReverseBytesInPlace(uint8_t* buf, uint32_t n)
{
    // Also keeps n - 1 from wrapping when n is 0.
    if (buf == nullptr || n < 2)
        return n;
    for (uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
        uint8_t t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    return n;
}

static const char kHexDigits[] = "0123456789ABCDEF";

uint16_t ByteToHexChars(uint8_t value)
{
    const uint16_t hi = static_cast<uint8_t>(kHexDigits[value >> 4]);
    const uint16_t lo = static_cast<uint8_t>(kHexDigits[value & 0x0F]);
    // The high digit sits in the low byte, so a little-endian store reads in text order: 0x3A
    // gives 0x4133, stored as "3A".
    return static_cast<uint16_t>(hi | (lo << 8));
}

void BytesToHex(const uint8_t* src, char* dst, uint32_t n)
{
    if (src == nullptr || dst == nullptr)
        return;
    // Last byte first: dst[2i], dst[2i+1] only overwrite source bytes that
    // were already read (or byte i itself, read into v before writing).
    for (uint32_t i = n; i-- > 0;) {
        const uint8_t v = src[i];
        dst[2 * i] = kHexDigits[v >> 4];
        dst[2 * i + 1] = kHexDigits[v & 0x0F];
    }
}

static uint8_t HexPair(const char* p)
{
    // Bounded copy so the scan never reads past the pair.
    char pair[3] = {p[0], p[0] != 0 ? p[1] : char(0), 0};
    unsigned v = 0;
    // A pair that does not start with a hex digit yields 0; "1G" yields 1.
    if (std::sscanf(pair, "%02X", &v) != 1)
        return 0;
    return static_cast<uint8_t>(v);
}

void HexToBytesInPlace(char* text, int n)
{
    if (text == nullptr)
        return;
    // Ascending order is needed here: byte i is written only after characters 2i and 2i+1 were
    // read, and later pairs lie beyond it.
    for (int i = 0; i < n; ++i)
        text[i] = static_cast<char>(HexPair(text + 2 * i));
}

void HexToBytes(const char* text, uint8_t* dst, int n)
{
    if (text == nullptr || dst == nullptr)
        return;
    for (int i = 0; i < n; ++i)
        dst[i] = HexPair(text + 2 * i);
}
