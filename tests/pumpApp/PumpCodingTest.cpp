// Decoding and encoding one point, and the device tables' shape.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pumpApp/PumpTables.h"

namespace {

// Checks the conversion between device words and register values, and the consistency of the
// device tables. Pt builds a point from a format word, in which the low four bits choose the word
// layout and the higher bits add a scale, a factor or a code map. Each table row is decoded or
// encoded on its own with the factors it names, so the rows share no state. The last test walks
// the tables of the device types and compares block sizes with the points inside them.
PumpPoint Pt(uint16_t format, int8_t shift = 0, uint16_t mask = 0, uint8_t array = 104)
{
    return PumpPoint{array, 100, format, 0, shift, mask};
}

// Factors of one leave a value as it is, so a row using them shows the format alone.
const PumpFactors kOnes{{1.0f, 1.0f, 1.0f, 1.0f, 1.0f}};

// A row gives the float and the integer result. For 0x1234 with shift 8 and mask 255 the field is
// 0x12 = 18, and / 10 gives 1.8 and the integer 1. Unsigned formats truncate the scaled value this
// way; the signed and float rows keep the raw bits instead, so 7 x 2.5 is 17.5 but still 7 as
// integer.
TEST(PumpCoding, DecodingFormsValueCodeMapFactorAndScale)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        PumpPoint p;
        std::vector<uint16_t> words;
        PumpFactors k;
        float f;
        uint32_t u;
    } cases[] = {
        {"field >> 8 & 255 / 10", Pt(6 | 144, 8, 255), {0x1234}, kOnes, 1.8f, 1},
        {"field code map", Pt(0x5096, 8, 255), {0x1234}, kOnes, 0.9f, 0},
        {"code map small", Pt(0x4001), {4}, kOnes, 0.25f, 0},
        {"code map 11", Pt(0x4001), {11}, kOnes, 4.0f, 4},
        {"code map 100", Pt(0x4001), {100}, kOnes, 0.1f, 0},
        {"code map 210", Pt(0x4001), {210}, kOnes, 2.5f, 2},
        {"code map 0", Pt(0x4001), {0}, kOnes, 1.0f, 1},
        {"signed", Pt(8), {0xFFFE}, kOnes, -2.0f, 0xFFFE},
        {"x factor A", Pt(0x0108), {7}, {{2.5f, 1, 1, 1, 1}}, 17.5f, 7},
        {"factor C zero leaves it unscaled", Pt(0x0301), {40}, {{1, 1, 0.0f, 1, 1}}, 40.0f, 40},
        {"factor NaN leaves it unscaled", Pt(0x0801), {40}, {{nan, 1, 1, 1, 1}}, 40.0f, 40},
        {"/ factor B", Pt(0x0901), {40}, {{1, 4.0f, 1, 1, 1}}, 10.0f, 10},
        {"u32 high first", Pt(3), {0x0001, 0x0002}, kOnes, 65538.0f, 65538},
        {"s32 low first", Pt(9), {0xFFFF, 0xFFFF}, kOnes, -1.0f, 0xFFFFFFFF},
        {"float low first", Pt(10), {0x0000, 0x3FC0}, kOnes, 1.5f, 0x3FC00000},
        {"x100", Pt(1 | 48), {3}, kOnes, 300.0f, 300},
    };
    for (const Case& c : cases) {
        const PumpDecoded d = PumpDecodePoint(c.p, c.words.data(), static_cast<uint32_t>(c.words.size()), c.k);
        EXPECT_TRUE(d.stores) << c.name;
        EXPECT_NEAR(d.f, c.f, 1e-5) << c.name;
        EXPECT_EQ(d.u, c.u) << c.name;
    }
    // Too few words and formats without a value of their own.
    const uint16_t one = 5;
    // A 32-bit format with a single word must store nothing rather than read past the data.
    EXPECT_FALSE(PumpDecodePoint(Pt(3), &one, 1, kOnes).stores);
    const uint16_t three[3] = {1, 2, 3};
    EXPECT_FALSE(PumpDecodePoint(Pt(12), three, 3, kOnes).stores);
    EXPECT_FALSE(PumpDecodePoint(Pt(11, 4), three, 3, kOnes).stores);
}

// Encoding runs the scale backwards: -1.85 with / 10 becomes -18.5 and rounds to -19. Values out
// of range stop at the limit, 70000 at 65535 and 1e300 at the largest float. A zero or NaN factor,
// which decoding ignores, must refuse the write here, since no device value can be derived from
// it.
TEST(PumpCoding, EncodingUndoesTheCodesSaturatesAndRefusesFactorsOfZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        PumpPoint p;
        double value;
        bool isFloat;
        PumpFactors k;
        bool ok;
        std::vector<uint16_t> words;
    } cases[] = {
        {"u16", Pt(1, 0, 0, 102), 1234, false, kOnes, true, {1234}},
        {"u16 saturates", Pt(1, 0, 0, 102), 70000, false, kOnes, true, {65535}},
        {"u16 below 0", Pt(1), -3, true, kOnes, true, {0}},
        {"s16 saturates", Pt(8), -40000, true, kOnes, true, {0x8000}},
        {"/10 rounds half away", Pt(8 | 144), -1.85, true, kOnes, true, {static_cast<uint16_t>(-19)}},
        {"x factor A", Pt(0x0108), 17.5, true, {{2.5f, 1, 1, 1, 1}}, true, {7}},
        {"factor A zero", Pt(0x0108), 17.5, true, {{0.0f, 1, 1, 1, 1}}, false, {}},
        {"factor C NaN", Pt(0x0301), 3, true, {{1, 1, nan, 1, 1}}, false, {}},
        {"u32 high first", Pt(3, 0, 0, 103), 65538, false, kOnes, true, {1, 2}},
        {"float low first", Pt(10), 1.5, true, kOnes, true, {0x0000, 0x3FC0}},
        {"huge float stays a float", Pt(10), 1e300, true, kOnes, true, {0xFFFF, 0x7F7F}},
        {"NaN value", Pt(1), std::nan(""), true, kOnes, false, {}},
        {"bit list", Pt(4, 2, 1), 1, false, kOnes, false, {}},
        {"masked word over two slots", Pt(8, 0, 255), 0x1234, true, kOnes, true, {0x0012, 0x3400}},
        {"masked negative word", Pt(8, 0, 255), -2, true, kOnes, true, {0x00FF, 0xFE00}},
    };
    for (const Case& c : cases) {
        PumpEncoded e;
        ASSERT_EQ(PumpEncodeValue(c.p, PumpEncodeIn{c.value, c.isFloat}, c.k, &e), c.ok) << c.name;
        if (!c.ok)
            continue;
        // The word count is asserted first, because the loop indexes the expected words by it.
        ASSERT_EQ(e.words, c.words.size()) << c.name;
        for (uint32_t i = 0; i < e.words; ++i)
            EXPECT_EQ(e.w[i], c.words[i]) << c.name << " word " << i;
    }
    // A field goes into its bits only.
    const PumpPoint high = Pt(6, 8, 255);
    // The old word is 0x00AB and the field is the high byte, so 0x12 goes there and the low byte
    // AB stays.
    EXPECT_EQ(PumpMergeField(high, 0x00AB, 0x12), 0x12AB);
    EXPECT_EQ(PumpMergeField(Pt(6, 0, 255), 0x12FF, 0x34), 0x1234);
}

TEST(PumpTables, EveryBlockFitsTheRawRegistersAndThePointsFitTheirBlocks)
{
    for (uint8_t type = 0; type < kPumpDeviceTypes; ++type) {
        const PumpDescriptor* d = PumpDeviceTables(type);
        // Type 4 has no tables, and callers must expect null for it as for a number out of range.
        if (type == 4) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr) << int(type);
        // The base of the block after the last one equals the words used by all blocks together.
        EXPECT_LE(PumpBlockBase(*d, d->blockCount), kPumpRawWords) << int(type);
        // Slots 0 and 1 are for the command and the write; the blocks from firstPriority on
        // follow, hence the 2.
        EXPECT_LE(d->blockCount + 2u - d->firstPriority, kPumpRequestSlots) << int(type);
        for (uint32_t b = 0; b < d->blockCount; ++b) {
            const PumpBlock& blk = d->blocks[b];
            // Points marked kFmtNoAdvance reuse the registers of a neighbour and must not be
            // counted, or the sum would exceed the block. A block without points has nothing to
            // compare.
            uint32_t regs = 0;
            for (uint32_t i = 0; i < blk.pointCount; ++i)
                if ((blk.points[i].format & kFmtNoAdvance) == 0)
                    regs += PumpPointRegisters(blk.points[i]);
            if (blk.pointCount > 0) {
                EXPECT_EQ(regs, blk.count) << "type " << int(type) << " block " << b;
            }
        }
    }
    EXPECT_EQ(PumpDeviceTables(9), nullptr);
    // The priority block of type 5 as the device table gives it.
    const PumpBlock& pri = PumpDeviceTables(5)->blocks[1];
    EXPECT_EQ(pri.function, 3);
    EXPECT_EQ(pri.start, 43);
    EXPECT_EQ(pri.count, 18);
}

}  // namespace
