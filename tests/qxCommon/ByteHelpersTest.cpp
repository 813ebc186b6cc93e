/*
 * Checks the byte helpers against fixed values: checksums, word and byte swapping, hexadecimal
 * text and little-endian access. Lengths are mostly given in bytes, and the cases include zero or
 * negative lengths, incomplete groups and conversions within one buffer. Expected results are
 * literals, or for the check byte a second calculation by another route.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/ByteHelpers.h"

namespace {

// Lets text literals serve as input for functions that take unsigned bytes.
const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct CrcCase {
    uint16_t init;
    const char* text;
    uint16_t expected;
};

TEST(Crc16, CheckValues)
{
    const CrcCase cases[] = {
        {0x0000, "123456789", 0xBB3D},  // CRC-16/ARC check value
        {0xFFFF, "123456789", 0x4B37},  // Modbus
        {0x0000, "abc", 0x9738},
        {0x0000, "", 0x0000},
        {0x1234, "", 0x1234},          // empty buffer: the initial value
    };
    for (const auto& c : cases)
        EXPECT_EQ(Crc16(c.init, Bytes(c.text), static_cast<int>(std::strlen(c.text))), c.expected) << c.text;
    EXPECT_EQ(Crc16Arc(Bytes("123456789"), 9), 0xBB3D);
    // A negative length counts as empty: the initial value comes back although there is data.
    EXPECT_EQ(Crc16(0xFFFF, Bytes("123"), -1), 0xFFFF);
}

TEST(Crc16, ChainsByteByByte)
{
    const char* text = "123456789";
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 9; ++i)
        crc = Crc16(crc, Bytes(text) + i, 1);
    EXPECT_EQ(crc, 0x4B37);
}

TEST(Crc16, ModbusFrameEndsInZeroResidue)
{
    uint8_t frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    const uint16_t crc = Crc16(0xFFFF, frame, 6);
    frame[6] = static_cast<uint8_t>(crc);  // low byte first on the wire
    frame[7] = static_cast<uint8_t>(crc >> 8);
    // With its own checksum appended low byte first, a frame always leaves 0, so a receiver can
    // check all 8 bytes without cutting the checksum off.
    EXPECT_EQ(Crc16(0xFFFF, frame, 8), 0);
}

TEST(Lrc8, Cases)
{
    const uint8_t modbus[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    // The bytes add up to 0x0E, and the negated sum modulo 256 is 0xF2.
    EXPECT_EQ(Lrc8(modbus, 6), 0xF2);
    EXPECT_EQ(Lrc8(modbus, 0), 0);
    EXPECT_EQ(Lrc8(modbus, -3), 0);
    const uint8_t wrap[] = {0xFF, 0x02};  // sum 0x01 mod 256
    EXPECT_EQ(Lrc8(wrap, 2), 0xFF);
}

// Exchanges the two 16-bit words in each group of four bytes and keeps the byte order inside a
// word: 11 22 33 44 becomes 33 44 11 22. The length is in bytes, not words.
TEST(SwapWords16, GroupsOfFour)
{
    uint8_t b8[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    uint16_t w8[4];
    std::memcpy(w8, b8, 8);
    SwapWords16(w8, 8);
    std::memcpy(b8, w8, 8);
    const uint8_t e8[8] = {0x33, 0x44, 0x11, 0x22, 0x77, 0x88, 0x55, 0x66};
    EXPECT_EQ(0, std::memcmp(b8, e8, 8));

    uint8_t b6[6] = {1, 2, 3, 4, 5, 6};
    uint16_t w6[3];
    std::memcpy(w6, b6, 6);
    SwapWords16(w6, 6);
    std::memcpy(b6, w6, 6);
    // Only the first four bytes form a group; the last two stay where they are.
    const uint8_t e6[6] = {3, 4, 1, 2, 5, 6};
    EXPECT_EQ(0, std::memcmp(b6, e6, 6));

    uint16_t odd[2] = {0x1111, 0x2222};
    // Three bytes make no full group, so nothing moves.
    SwapWords16(odd, 3);
    EXPECT_EQ(odd[0], 0x1111);
    EXPECT_EQ(odd[1], 0x2222);
}

TEST(ByteOrder, ReverseAndCopy)
{
    uint8_t src[4] = {1, 2, 3, 4};
    uint8_t dst[4] = {};
    EXPECT_EQ(CopyReversed(dst, src, 4), 4u);
    const uint8_t rev[4] = {4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(dst, rev, 4));
    // CopyReversed left its source alone, so the same bytes can now be reversed in place.
    EXPECT_EQ(ReverseBytesInPlace(src, 4), 4u);
    EXPECT_EQ(0, std::memcmp(src, rev, 4));
    uint8_t odd[3] = {7, 8, 9};
    ReverseBytesInPlace(odd, 3);
    EXPECT_EQ(odd[0], 9);
    EXPECT_EQ(odd[1], 8);
    EXPECT_EQ(odd[2], 7);
    uint8_t one = 5;
    EXPECT_EQ(ReverseBytesInPlace(&one, 1), 1u);
    EXPECT_EQ(one, 5);
}

TEST(Hex, ByteToHexChars)
{
    // The first digit is in the low byte: '3' is 0x33 and 'C' is 0x43, giving 0x4333. Stored low
    // byte first, the value reads as text in the right order.
    EXPECT_EQ(ByteToHexChars(0x3C), 0x4333);
    const uint16_t v = ByteToHexChars(0xA5);
    char text[3] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8), 0};
    EXPECT_STREQ(text, "A5");
}

TEST(Hex, BytesToHexSeparateAndInPlace)
{
    const uint8_t src[2] = {0x0F, 0xA0};
    char out[5] = {};
    BytesToHex(src, out, 2);
    EXPECT_STREQ(out, "0FA0");

    // Each byte grows to two characters in the same buffer. Writing from the front would put the
    // 'F' of 0x0F over the 0xA0 not yet read, so the conversion must not destroy unread input.
    char buf[5] = {0x0F, static_cast<char>(0xA0), 0, 0, 0};
    BytesToHex(reinterpret_cast<uint8_t*>(buf), buf, 2);
    EXPECT_STREQ(buf, "0FA0");
}

TEST(Hex, HexToBytesRoundTrip)
{
    char text[] = "0FA07b";
    uint8_t out[3] = {};
    // The count is in bytes written, so 3 reads six characters; both letter cases are accepted.
    HexToBytes(text, out, 3);
    EXPECT_EQ(out[0], 0x0F);
    EXPECT_EQ(out[1], 0xA0);
    EXPECT_EQ(out[2], 0x7B);
    HexToBytesInPlace(text, 3);
    EXPECT_EQ(static_cast<uint8_t>(text[0]), 0x0F);
    EXPECT_EQ(static_cast<uint8_t>(text[1]), 0xA0);
    EXPECT_EQ(static_cast<uint8_t>(text[2]), 0x7B);
    uint8_t keep = 0x55;
    // A count of 0 leaves the output untouched.
    HexToBytes("12", &keep, 0);
    EXPECT_EQ(keep, 0x55);
    HexToBytes("zz", &keep, 1);  // not hexadecimal: 0, never a wild read
    EXPECT_EQ(keep, 0);
}

TEST(CalcCheckByte, Cases)
{
    EXPECT_EQ(CalcCheckByte(nullptr, 0), 0);
    const uint8_t one[1] = {0};
    EXPECT_EQ(CalcCheckByte(one, 1), 0);  // crc 0, sum 0
    const uint8_t rec[3] = {0x01, 0x02, 0x03};
    // Reference: CRC-16/ARC over 03 02 01, then -(lo + hi + 6).
    const uint8_t reversed[3] = {0x03, 0x02, 0x01};
    const uint16_t crc = Crc16Arc(reversed, 3);
    // The cast keeps the negated sum modulo 256; 6 is the sum of the three record bytes.
    const uint8_t expected = static_cast<uint8_t>(-(static_cast<uint8_t>(crc) + (crc >> 8) + 6));
    EXPECT_EQ(CalcCheckByte(rec, 3), expected);
}

// Stored blocks are little-endian at any offset: the value's low byte comes
// first, at odd offsets too, and a store touches only the value's bytes.
TEST(LoadStoreLe, LowByteFirstAtAnyOffset)
{
    // The leading 0xEE pushes the values to odd offsets. From offset 5 the bytes 00 00 80 3F form
    // 0x3F800000, which is 1.0f.
    const uint8_t block[] = {0xEE, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(LoadLe<uint32_t>(block, 1), 0x12345678u);
    EXPECT_EQ(LoadLe<uint16_t>(block, 3), 0x1234u);
    EXPECT_EQ(LoadLe<float>(block, 5), 1.0f);
    EXPECT_EQ(LoadLe<uint8_t>(block), 0xEEu);

    uint8_t out[9];
    std::memset(out, 0xAA, sizeof out);
    StoreLe(out, 1, uint32_t{0x12345678});
    StoreLe(out, 5, 1.0f);
    const uint8_t expected[] = {0xAA, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
    StoreLe(out, 0, double{-2.5});
    EXPECT_EQ(LoadLe<double>(out, 0), -2.5);
    // The double fills bytes 0 to 7, so byte 8 still holds the end of the 1.0f stored before.
    EXPECT_EQ(out[8], 0x3F);
}

}  // namespace
