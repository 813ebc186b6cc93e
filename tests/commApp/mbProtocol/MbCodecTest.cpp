// Modbus framing from byte buffers: the RTU check, the ASCII text form,
// the MBAP header, the modulo-10000 floats and word orders, the silent
// window schedule and the slave's RTU framer on good, bad and noisy input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/MbsService.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"

namespace {

// Takes ints so that byte lists can be written without casts; each value is cut to its low 8 bits.
std::vector<uint8_t> V(std::initializer_list<int> b)
{
    std::vector<uint8_t> v;
    for (int x : b)
        v.push_back(static_cast<uint8_t>(x));
    return v;
}

// Makes room for the two CRC bytes first, because MbRtuAppendCrc writes them behind the length it
// is given: 6 bytes become 8, with the CRC at 6 and 7.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> v)
{
    v.resize(v.size() + 2);
    MbRtuAppendCrc(v.data(), static_cast<uint32_t>(v.size() - 2));
    return v;
}

TEST(MbCodec, RtuCrcIsTheModbusCrcLowByteFirst)
{
    // Read 10 holding registers from 0 of slave 1: the well-known C5 CD.
    std::vector<uint8_t> f = WithCrc(V({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(f[6], 0xC5);
    EXPECT_EQ(f[7], 0xCD);
    EXPECT_TRUE(MbRtuCrcOk(f.data(), 8));
    // One flipped data bit must break the check, and two bytes alone are too short to be a frame
    // with a CRC.
    f[3] ^= 1;
    EXPECT_FALSE(MbRtuCrcOk(f.data(), 8));
    EXPECT_FALSE(MbRtuCrcOk(f.data(), 2));
}

// The length of an RTU answer as its function gives it, from as many of
// its bytes as tell it.
TEST(MbCodec, AnRtuAnswersLengthComesFromItsFunction)
{
    // The lengths count the whole frame, address and CRC included: byte count 4 gives 3 + 4 + 2 =
    // 9. For the device identification it is 8 bytes up to the object count, 2 + 2 and 2 + 1 for
    // the objects and 2 of CRC, so 17, known as soon as the last object's head is there.
    // kRtuLengthMore asks for more bytes; kRtuLengthUnknown means that the function does not tell.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t length;
    } cases[] = {
        {"read, byte count 4", V({7, 3, 4}), 9},
        {"read coils, byte count 1", V({7, 1, 1}), 6},
        {"report slave id, byte count 3", V({7, 17, 3}), 8},
        {"read/write multiple, byte count 2", V({7, 23, 2}), 7},
        {"a byte count not come yet", V({7, 3}), kRtuLengthMore},
        {"write register", V({7, 6}), 8},
        {"write registers", V({7, 16}), 8},
        {"diagnostics", V({7, 8}), 8},
        {"exception status", V({7, 7}), 5},
        {"mask write", V({7, 22}), 10},
        {"an exception", V({7, 0x83}), 5},
        {"FIFO queue, count 6", V({7, 24, 0, 6}), 12},
        {"FIFO queue, count not come yet", V({7, 24, 0}), kRtuLengthMore},
        {"device identification, two objects",
         V({7, 43, 14, 1, 1, 0, 0, 2, 0, 2, 'Q', 'x', 1, 1, '5'}), 17},
        {"device identification, the last value not come yet", V({7, 43, 14, 1, 1, 0, 0, 2, 0, 2, 'Q', 'x', 1, 1}), 17},
        {"device identification, an object head not come yet", V({7, 43, 14, 1, 1, 0, 0, 2, 0, 2, 'Q'}),
         kRtuLengthMore},
        {"device identification, its objects not come yet", V({7, 43, 14, 1, 1, 0, 0, 2, 0}), kRtuLengthMore},
        {"another encapsulated interface", V({7, 43, 13}), kRtuLengthUnknown},
        {"a user function", V({7, 0x41, 1, 2}), kRtuLengthUnknown},
        {"one byte", V({7}), kRtuLengthMore},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MbRtuAnswerLength(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.length) << c.what;
}

TEST(MbCodec, AsciiFramesCarryUpperCaseHexAndTheLrc)
{
    // The bytes add up to 0x82, and the LRC is the negative of that in 8 bits, 0x7E. The text has
    // 17 characters: the colon, 12 digits, 2 for the LRC, CR and LF.
    const std::vector<uint8_t> f = V({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
    char text[64] = {};
    const uint32_t n = MbAsciiEncode(f.data(), 6, text, sizeof text);
    EXPECT_EQ(std::string(text, n), ":1103006B00037E\r\n");
    uint8_t out[16] = {};
    // The decoder takes the line without its colon and returns the number of bytes without the
    // LRC.
    EXPECT_EQ(MbAsciiDecode(text + 1, n - 1, out, sizeof out), 6);
    EXPECT_EQ(std::memcmp(out, f.data(), 6), 0);
    // Lower-case digits are taken too.
    EXPECT_EQ(MbAsciiDecode("1103006b00037e\r\n", 16, out, sizeof out), 6);
    // Ten characters cannot hold the 17 of this frame; the encoder then returns 0 instead of a cut
    // line.
    EXPECT_EQ(MbAsciiEncode(f.data(), 6, text, 10), 0u);
}

TEST(MbCodec, MalformedAsciiLinesAreRefused)
{
    uint8_t out[16] = {};
    // All but the last are the good line from the test above with one thing wrong, so each refusal
    // has a single cause.
    const char* bad[] = {
        "1103006B00037F\r\n",  // wrong LRC
        "1103006B00037E\n",    // no CR
        "1103006B00037E\r\r",  // no LF
        "1103006B00037\r\n",   // odd number of digits
        "11030G6B00037E\r\n",  // not hexadecimal
        "\r\n",                // nothing
    };
    for (const char* line : bad)
        EXPECT_EQ(MbAsciiDecode(line, static_cast<uint32_t>(std::strlen(line)), out, sizeof out), -1) << line;
    // A frame larger than the buffer.
    EXPECT_EQ(MbAsciiDecode("1103006B00037E\r\n", 16, out, 4), -1);
}

TEST(MbCodec, MbapHeaderIsBigEndian)
{
    uint8_t h[6];
    MbapWrite(h, MbapFields{0x1234, 0, 6});
    // The length is given to the string because the header contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 6), std::string("\x12\x34\x00\x00\x00\x06", 6));
    const MbapFields f = MbapRead(h);
    EXPECT_EQ(f.transaction, 0x1234);
    EXPECT_EQ(f.protocol, 0);
    EXPECT_EQ(f.length, 6);
}

TEST(MbCodec, FormatBitsAndNames)
{
    // Each of the bits 2 and 4 makes a format 16-bit even without bit 1. 0x40 changes only the
    // address base and leaves the name alone, while swap and modulo together, 6, have no name.
    struct Case {
        uint8_t format;
        bool is16, swap, mod, oneBased;
        const char* name;
    } cases[] = {
        {0, false, false, false, false, "MB32"},     {1, true, false, false, false, "MB16"},
        {2, true, true, false, false, "MB16_SWAP"},  {4, true, false, true, false, "MB16_MOD"},
        {6, true, true, true, false, "None"},        {0x40, false, false, false, true, "MB32"},
        {0x42, true, true, false, true, "MB16_SWAP"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MbIs16Bit(c.format), c.is16) << int(c.format);
        EXPECT_EQ(MbWordSwap(c.format), c.swap) << int(c.format);
        EXPECT_EQ(MbModulo(c.format), c.mod) << int(c.format);
        EXPECT_EQ(MbOneBased(c.format), c.oneBased) << int(c.format);
        EXPECT_STREQ(MbFormatName(c.format), c.name) << int(c.format);
    }
}

TEST(MbCodec, ModuloFloatsAreTwoWordsOfThousandths)
{
    // 123.456 is 123456 thousandths, split by 10000: the high word is 12 and the low word 3456.
    EXPECT_EQ(MbModEncode(123.456f), (12u << 16) | 3456u);
    EXPECT_NEAR(MbModDecode((12u << 16) | 3456u), 123.456f, 1e-4);
    EXPECT_EQ(MbModEncode(0.0f), 0u);
    // What two words cannot carry saturates instead of wrapping.
    EXPECT_EQ(MbModEncode(-5.0f), 0u);
    // The largest pair is 65535 and 9999, which stands for 655359.999.
    EXPECT_EQ(MbModEncode(1e12f), (65535u << 16) | 9999u);
    // Not-a-number is neither below nor above a limit, so it needs its own check; it gives 0.
    EXPECT_EQ(MbModEncode(std::nanf("")), 0u);
}

TEST(MbCodec, WordOrderReversal)
{
    uint8_t v4[4] = {1, 2, 3, 4};
    MbReverseWords(v4, 4);
    EXPECT_EQ(std::memcmp(v4, "\x03\x04\x01\x02", 4), 0);
    // Four words come out in fully reversed order, not swapped in pairs; the two bytes inside each
    // word keep their places.
    uint8_t v8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MbReverseWords(v8, 8);
    EXPECT_EQ(std::memcmp(v8, "\x07\x08\x05\x06\x03\x04\x01\x02", 8), 0);
}

TEST(MbCodec, SilentWindowsGrowToTwoHundredAndSixTimesTheBase)
{
    // With a base of 100 the factors are 1, 2, 4, 7, 14, 28, 55 and 206; from the eighth step on
    // the window stays at 206 times the base.
    const uint32_t expected[] = {100, 200, 400, 700, 1400, 2800, 5500, 20600, 20600, 20600};
    for (uint32_t silent = 0; silent < 10; ++silent)
        EXPECT_EQ(MbsSilentTimeout(100, silent), expected[silent]) << silent;
}

// ---- RTU framer ----------------------------------------------------------------------

struct FramerRun {
    std::vector<std::vector<uint8_t>> frames;
};

// Pushes the bytes one at a time, as a serial line brings them. Push returns 0 until a frame is
// complete, then its length; the frame is copied out before the next byte goes in. The framer is
// the caller's, so bytes left pending carry over to the next call.
FramerRun Feed(CMbsRtuFramer& framer, const std::vector<uint8_t>& bytes, uint8_t slave = 1, uint8_t format = 1,
               uint32_t width = 2)
{
    FramerRun r;
    const CMbsRtuFramer::WidthAt w = [width](uint16_t) { return width; };
    for (uint8_t b : bytes) {
        const uint32_t n = framer.Push(b, slave, format, w);
        if (n != 0)
            r.frames.emplace_back(framer.Frame(), framer.Frame() + n);
    }
    return r;
}

TEST(MbsRtuFramer, CompleteFramesComeOutWithoutTheirCrc)
{
    CMbsRtuFramer f;
    const auto read = WithCrc(V({0x01, 0x03, 0x00, 0x64, 0x00, 0x04}));
    const auto write = WithCrc(V({0x01, 0x10, 0x00, 0x64, 0x00, 0x02, 0x04, 1, 2, 3, 4}));
    const auto coils = WithCrc(V({0x00, 0x0F, 0x00, 0x01, 0x00, 0x0A, 0x02, 0xFF, 0x03}));
    // The frames follow each other without a gap, so the framer has to find each end from the
    // function and its counts.
    std::vector<uint8_t> all = read;
    all.insert(all.end(), write.begin(), write.end());
    all.insert(all.end(), coils.begin(), coils.end());
    const FramerRun r = Feed(f, all);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0], V({0x01, 0x03, 0x00, 0x64, 0x00, 0x04}));
    EXPECT_EQ(r.frames[1].size(), 11u);
    EXPECT_EQ(r.frames[2][0], 0x00);  // broadcasts are frames too
}

TEST(MbsRtuFramer, NoiseWrongCrcsAndOtherSlavesAreSkipped)
{
    CMbsRtuFramer f;
    const auto good = WithCrc(V({0x01, 0x06, 0x00, 0xC8, 0xAB, 0xCD}));
    auto badCrc = good;
    // Only the last CRC byte differs from the good frame, so nothing but the CRC can rule it out.
    badCrc[7] ^= 0xFF;
    const auto other = WithCrc(V({0x07, 0x03, 0x00, 0x00, 0x00, 0x01}));
    const auto unknown = WithCrc(V({0x01, 0x2B, 0x0E, 0x01, 0x00, 0x00}));
    std::vector<uint8_t> all = {0x55, 0xAA, 0x13};
    // The good frame comes last: it is found only if the framer picks up again after the noise and
    // each of the three refused frames.
    for (const std::vector<uint8_t>* part : std::initializer_list<const std::vector<uint8_t>*>{&badCrc, &other, &unknown, &good})
        all.insert(all.end(), part->begin(), part->end());
    const FramerRun r = Feed(f, all);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], V({0x01, 0x06, 0x00, 0xC8, 0xAB, 0xCD}));
}

TEST(MbsRtuFramer, ByteCountsThatDoNotFitTheQuantityAreBadFrames)
{
    CMbsRtuFramer f;
    // 10 coils need 2 data bytes, 2 registers 4 bytes.
    const auto coils = WithCrc(V({0x01, 0x0F, 0x00, 0x01, 0x00, 0x0A, 0x03, 0xFF, 0x03, 0x00}));
    const auto regs = WithCrc(V({0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x01}));
    const auto good = WithCrc(V({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}));
    std::vector<uint8_t> all = coils;
    all.insert(all.end(), regs.begin(), regs.end());
    all.insert(all.end(), good.begin(), good.end());
    const FramerRun r = Feed(f, all);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0][1], 0x05);
}

TEST(MbsRtuFramer, SingleRegisterWritesInMb32TakeTheMapsWidth)
{
    CMbsRtuFramer f;
    // A float map in MB32: function 6 carries the whole 4-byte value.
    const auto write = WithCrc(V({0x01, 0x06, 0x00, 0x10, 0x40, 0x48, 0xF5, 0xC3}));
    // Format 0 with a width of 4 makes the frame 2 + 2 + 4 = 8 bytes before its CRC; taken as a
    // 16-bit write it would end after 6.
    const FramerRun r = Feed(f, write, 1, 0, 4);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].size(), 8u);
}

TEST(MbsRtuFramer, RandomNoiseNeverOverrunsAndGoodFramesStillComeThrough)
{
    // The fixed seed gives the same noise in every run, so a failure can be repeated.
    std::mt19937 rng(42);
    CMbsRtuFramer f;
    std::vector<uint8_t> noise(20000);
    for (auto& b : noise)
        b = static_cast<uint8_t>(rng());
    // The result is not looked at, since random bytes may happen to form a valid frame; what
    // counts is that the buffer stays within its bound.
    Feed(f, noise);
    EXPECT_LE(f.Buffered(), 264u);
    // Silence ends whatever was pending; then a good frame is seen.
    f.Reset();
    const auto good = WithCrc(V({0x01, 0x04, 0x00, 0x00, 0x00, 0x02}));
    const FramerRun r = Feed(f, good);
    ASSERT_EQ(r.frames.size(), 1u);
}

}  // namespace
