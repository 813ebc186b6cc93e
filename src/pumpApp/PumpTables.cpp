/*
 * Holds the register maps of eight pump device types as compile-time tables and converts single
 * values between device words and pump registers. A descriptor points to an array of blocks, each
 * a run of device registers, and the points of a block cut that run into fields in order. Decoding
 * goes from word order or bit field through code map, factor and decimal scale to a value;
 * encoding reverses this for whole-number formats and clamps to what the words can hold. The raw
 * words of a type's blocks lie end to end, so block order decides where a block's data starts. No
 * state is kept; the caller passes the factors in.
 */
#include "pumpApp/PumpTables.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace {

// Format word parts.
constexpr uint16_t kScaleDiv10 = 144;
// Scale codes sit in bits 4 to 7 of the format word and are or-ed onto the base format in the low
// four bits: 8 | 160 is a signed word that ScaleOf multiplies by 0.01.
constexpr uint16_t kScaleDiv100 = 160;
constexpr uint16_t kFactorA = 256;
constexpr uint16_t kFactorC = 768;

// A mask left at 0 has meaning: Field then yields 0 for formats 6 and 7, and format 8 is encoded
// as one whole word, because only a non-zero mask makes PumpEncodeValue split it.
constexpr PumpPoint P(uint8_t array, uint16_t item, uint16_t format, uint8_t flags = 0, int8_t countShift = 0,
                      uint16_t mask = 0)
{
    return PumpPoint{array, item, format, flags, countShift, mask};
}
// n words of the same format onto consecutive items.
#define PUMP_RUN2(a, i, f) P(a, i, f), P(a, i + 1, f)
#define PUMP_RUN4(a, i, f) PUMP_RUN2(a, i, f), PUMP_RUN2(a, i + 2, f)
#define PUMP_RUN8(a, i, f) PUMP_RUN4(a, i, f), PUMP_RUN4(a, i + 4, f)

template <size_t N>
constexpr uint16_t Count(const PumpPoint (&)[N])
{
    return static_cast<uint16_t>(N);
}
// Fills points and pointCount of a PumpBlock together, so those two cannot disagree. The block's
// register count is still written by hand and has to equal the registers its points consume.
#define PUMP_PTS(x) x, Count(x)

// ---- Types 0, 5, 8 -------------------------------------------------------------------------

constexpr PumpPoint k5Command[] = {P(100, 303, 1)};
// 20 points cover the block's 18 registers: the three with the 0x1000 bit share the register of
// the point after them, and the format 3 point takes two, so 20 - 3 + 1 = 18.
constexpr PumpPoint k5Priority[] = {
    P(101, 300, 0x0301),                    // fault word 1, factor C
    P(101, 301, 0x0301), P(101, 302, 0x0301),
    P(104, 112, 8, kPtMergeNoPending), P(104, 113, 8, kPtMergeNoPending), P(104, 114, 8, kPtMergeNoPending),
    P(104, 107, 8, kPtMergeNoPending),
    P(104, 119, 0x1108),                    // device run value, factor A, same register as the next
    P(104, 108, 8),
    P(104, 12, 0x5096, 0, 8, 255),          // factor A from its code, same register as the next
    P(100, 308, 6 | kFmtNoAdvance, 0, 8, 255),
    P(100, 309, 6, kPtLowByte, 0, 255),
    P(102, 300, 1),
    P(103, 300, 3),
    P(104, 118, 2 | kScaleDiv10),           // device current
    P(104, 109, 8), P(104, 110, 8 | kScaleDiv100), P(104, 111, 1),
    P(104, 300, 8),
    P(100, 310, 4, 0, 2, 1),
};
constexpr PumpPoint k5Settings[] = {
    PUMP_RUN8(102, 200, 1), PUMP_RUN4(102, 208, 1), P(104, 200, 8 | kScaleDiv10),
};
constexpr PumpPoint k5Limits[] = {
    PUMP_RUN4(104, 201, 8), PUMP_RUN2(104, 205, 8), P(104, 207, 8),
};
// Both points read one register: the first takes the high byte without advancing, the second the
// low byte. A word of 0x1234 gives 0x12 (18) for item 208 and 0x34 (52) for item 209.
constexpr PumpPoint k5Pair[] = {P(104, 208, 6 | kFmtNoAdvance, 0, 8, 255), P(104, 209, 6, kPtLowByte, 0, 255)};
constexpr PumpPoint k5Values[] = {
    PUMP_RUN8(104, 301, 8), PUMP_RUN8(104, 309, 8), P(104, 317, 8),
    PUMP_RUN8(101, 303, 2), PUMP_RUN2(101, 311, 2),
};
constexpr PumpPoint k5Totals[] = {P(103, 301, 12), P(101, 313, 1)};

// Descriptors refer to blocks by index, so the order is part of the data. Types 0 and 8 use just
// the first five entries (40 words); blocks meant for type 5 alone have to stay behind them, which
// brings type 5 to 71 words.
constexpr PumpBlock kBlocks5[] = {
    {3, 100, 1, 2, PUMP_PTS(k5Command)},
    {3, 43, 18, 17, PUMP_PTS(k5Priority)},
    {3, 230, 13, 2, PUMP_PTS(k5Settings)},
    {3, 211, 7, 18, PUMP_PTS(k5Limits)},
    {3, 95, 1, 0, PUMP_PTS(k5Pair)},
    {3, 287, 27, 0, PUMP_PTS(k5Values)},
    {3, 555, 4, 0, PUMP_PTS(k5Totals)},
};

// ---- Types 1, 2, 7 (drives) --------------------------------------------------------------------

constexpr PumpPoint kDrStatus[] = {P(101, 312, 1)};
constexpr PumpPoint kDrValues[] = {
    PUMP_RUN8(104, 107, 8), P(104, 118, 8 | kScaleDiv10), P(104, 119, 8), PUMP_RUN4(101, 300, 1),
};
// The first point has array 0 and steps over register 1, which is read by the kDrStatus block. The
// others land on registers 2 to 15, giving 1 + 1 + 8 + 4 + 1 = 15 registers.
constexpr PumpPoint kDrControl[] = {
    P(0, 0, 0, 0, 1), P(104, 11, 1 | kScaleDiv10), PUMP_RUN8(101, 304, 1), PUMP_RUN4(101, 313, 1), P(101, 317, 1),
};
constexpr PumpPoint kDrWords[] = {PUMP_RUN4(101, 318, 1), PUMP_RUN2(104, 300, 8), P(104, 302, 8)};
constexpr PumpPoint kDrSettings[] = {PUMP_RUN8(104, 214, 8)};
constexpr PumpPoint kDrGroup[] = {PUMP_RUN8(104, 303, 8), PUMP_RUN2(104, 311, 8)};
constexpr PumpPoint kDrFloat[] = {P(104, 200, 10)};
constexpr PumpPoint kDrOne[] = {P(104, 313, 8)};
constexpr PumpPoint kDrMotor[] = {PUMP_RUN8(104, 201, 8)};
constexpr PumpPoint kDrLimits[] = {PUMP_RUN4(104, 209, 8), P(104, 213, 8), PUMP_RUN2(104, 314, 8), P(104, 316, 8),
                                   P(0, 0, 0, 0, 1)};
constexpr PumpPoint kDrLoop[] = {P(0, 0, 0, 0, 1)};

constexpr PumpBlock kBlocks1[] = {
    {3, 1, 1, 2, PUMP_PTS(kDrStatus)},      {3, 32, 14, 0, PUMP_PTS(kDrValues)},
    {3, 1, 15, 2, PUMP_PTS(kDrControl)},    {3, 16, 7, 0, PUMP_PTS(kDrWords)},
    {3, 640, 8, 2, PUMP_PTS(kDrSettings)},  {3, 208, 10, 0, PUMP_PTS(kDrGroup)},
    {3, 1448, 2, 2, PUMP_PTS(kDrFloat)},    {3, 573, 1, 0, PUMP_PTS(kDrOne)},
    {3, 128, 8, 0, PUMP_PTS(kDrMotor)},     {3, 512, 9, 0, PUMP_PTS(kDrLimits)},
};
// The last block uses Modbus function 8 (diagnostics). Its single point has array 0, so the word
// occupies raw space but is not stored in a pump register.
constexpr PumpBlock kBlocks2[] = {
    {3, 1, 1, 10, PUMP_PTS(kDrStatus)},     {3, 32, 14, 0, PUMP_PTS(kDrValues)},
    {3, 1, 15, 2, PUMP_PTS(kDrControl)},    {3, 16, 7, 0, PUMP_PTS(kDrWords)},
    {3, 640, 8, 2, PUMP_PTS(kDrSettings)},  {3, 573, 1, 0, PUMP_PTS(kDrOne)},
    {3, 128, 8, 0, PUMP_PTS(kDrMotor)},     {3, 512, 9, 0, PUMP_PTS(kDrLimits)},
    {8, 13260, 1, 0, PUMP_PTS(kDrLoop)},
};

constexpr PumpPoint k7Control[] = {P(0, 0, 0, 0, 1), PUMP_RUN8(101, 304, 1)};
constexpr PumpPoint k7Settings[] = {PUMP_RUN8(104, 200, 8), PUMP_RUN4(104, 208, 8)};
constexpr PumpPoint k7More[] = {PUMP_RUN8(104, 212, 8), P(104, 220, 8), PUMP_RUN4(101, 313, 1),
                                PUMP_RUN2(101, 317, 1)};
constexpr PumpPoint k7Word1[] = {P(101, 319, 1)};
constexpr PumpPoint k7Word2[] = {P(101, 320, 1)};
constexpr PumpPoint k7Speed[] = {P(104, 11, 0x0108)};
constexpr uint16_t k7Fixed[] = {0};

// The speed block appears twice because kType7 uses it in two roles: index 7 ends the read range
// and index 8 is the init block. Dropping either one would shift the indexes that kType7 names,
// including write block 9.
constexpr PumpBlock kBlocks7[] = {
    {3, 1, 1, 10, PUMP_PTS(kDrStatus)},     {3, 32, 14, 0, PUMP_PTS(kDrValues)},
    {3, 1, 9, 130, PUMP_PTS(k7Control)},    {3, 15, 12, 2, PUMP_PTS(k7Settings)},
    {3, 49, 15, 2, PUMP_PTS(k7More)},       {3, 81, 1, 2, PUMP_PTS(k7Word1)},
    {3, 387, 1, 2, PUMP_PTS(k7Word2)},      {3, 640, 1, 130, PUMP_PTS(k7Speed)},
    {3, 640, 1, 130, PUMP_PTS(k7Speed)},    {16, 2304, 1, 4, nullptr, 0},
};

// ---- Type 3 (controller with coils) ------------------------------------------------------------

constexpr PumpPoint k3Status[] = {P(104, 300, 6 | kFmtNoAdvance, 0, 8, 255), P(100, 300, 6, kPtLowByte, 0, 255)};
constexpr PumpPoint k3Speed[] = {P(104, 200, 1 | kScaleDiv10), P(100, 320, 1)};
constexpr PumpPoint k3Inputs[] = {P(100, 310, 5, 0, 16)};
constexpr PumpPoint k3Values[] = {
    PUMP_RUN8(102, 206, 1), PUMP_RUN2(102, 214, 1), P(102, 216, 1),
    PUMP_RUN8(104, 201, 8), P(104, 209, 8),
    PUMP_RUN8(100, 326, 1),
    P(0, 0, 0, 0, 23),
};
constexpr PumpPoint k3Settings[] = {
    PUMP_RUN8(100, 200, 1), PUMP_RUN4(100, 208, 1), PUMP_RUN2(100, 212, 1), P(100, 214, 1),
    PUMP_RUN4(102, 200, 1), PUMP_RUN2(102, 204, 1),
};
// For format 5 countShift is a number of bits, each taking a raw word of its own. Seven single
// coils and nine skipped ones make up the 16 that the block asks for.
constexpr PumpPoint k3Coils[] = {
    P(100, 301, 5, kPtMomentary, 1), P(100, 302, 5, kPtMomentary, 1), P(100, 303, 5, kPtMomentary, 1),
    P(100, 304, 5, kPtMomentary, 1), P(100, 305, 5, kPtMomentary, 1), P(100, 306, 5, kPtMomentary, 1),
    P(100, 307, 5, kPtMomentary, 1), P(0, 0, 0, 0, 9),
};

constexpr PumpBlock kBlocks3[] = {
    {3, 512, 1, 16, PUMP_PTS(k3Status)},    {3, 8192, 2, 0, PUMP_PTS(k3Speed)},
    {2, 0, 16, 16, PUMP_PTS(k3Inputs)},     {3, 16384, 51, 0, PUMP_PTS(k3Values)},
    {16, 16484, 1, 4, nullptr, 0},          {16, 16464, 7, 4, nullptr, 0},
    {3, 12288, 21, 2, PUMP_PTS(k3Settings)}, {1, 256, 16, 2, PUMP_PTS(k3Coils)},
};

// ---- Type 6 ------------------------------------------------------------------------------------------

constexpr PumpPoint k6Scale[] = {P(104, 12, 1 | kScaleDiv100), P(104, 13, 1 | kScaleDiv100), P(104, 11, 1),
                                 PUMP_RUN4(104, 300, 8), PUMP_RUN2(104, 304, 8)};
constexpr PumpPoint k6W0[] = {PUMP_RUN4(102, 300, 1), PUMP_RUN2(102, 304, 1)};
constexpr PumpPoint k6W1[] = {PUMP_RUN2(102, 306, 1), P(102, 308, 1)};
constexpr PumpPoint k6W2[] = {PUMP_RUN8(102, 309, 1)};
constexpr PumpPoint k6W3[] = {PUMP_RUN8(102, 317, 1)};
constexpr PumpPoint k6Coils[] = {P(100, 300, 5, 0, 16)};
constexpr PumpPoint k6Coils2[] = {P(100, 350, 5, 0, 6)};
constexpr PumpPoint k6F[] = {PUMP_RUN2(104, 306, 8), P(104, 308, 8)};
constexpr PumpPoint k6W4[] = {PUMP_RUN8(102, 325, 1), PUMP_RUN4(102, 333, 1), P(102, 337, 1)};
constexpr PumpPoint k6W5[] = {PUMP_RUN4(102, 338, 1)};
constexpr PumpPoint k6W6[] = {PUMP_RUN8(102, 342, 1), P(102, 350, 1)};
constexpr PumpPoint k6W7[] = {PUMP_RUN8(102, 351, 1)};
constexpr PumpPoint k6W8[] = {PUMP_RUN2(102, 359, 1), P(102, 361, 1)};
constexpr PumpPoint k6W9[] = {PUMP_RUN4(102, 362, 1), PUMP_RUN2(102, 366, 1), P(102, 368, 1), P(0, 0, 0, 0, 2)};
constexpr PumpPoint k6F2[] = {PUMP_RUN8(104, 309, 8), PUMP_RUN2(104, 317, 8), P(0, 0, 0, 0, 2)};
constexpr PumpPoint k6B[] = {PUMP_RUN4(100, 316, 1), PUMP_RUN2(100, 320, 1), P(100, 322, 1)};

// These blocks add up to 124 raw words, so only four more fit under the limit of 128 that the
// asserts below enforce.
constexpr PumpBlock kBlocks6[] = {
    {3, 300, 9, 3, PUMP_PTS(k6Scale)},   {3, 101, 6, 2, PUMP_PTS(k6W0)},   {3, 0, 3, 2, PUMP_PTS(k6W1)},
    {3, 108, 8, 2, PUMP_PTS(k6W2)},      {3, 117, 8, 0, PUMP_PTS(k6W3)},   {1, 0, 16, 2, PUMP_PTS(k6Coils)},
    {1, 32, 6, 2, PUMP_PTS(k6Coils2)},   {3, 133, 3, 2, PUMP_PTS(k6F)},    {3, 400, 13, 0, PUMP_PTS(k6W4)},
    {3, 3300, 4, 0, PUMP_PTS(k6W5)},     {3, 5300, 9, 2, PUMP_PTS(k6W6)},  {3, 1100, 8, 2, PUMP_PTS(k6W7)},
    {3, 1000, 3, 2, PUMP_PTS(k6W8)},     {3, 1600, 9, 2, PUMP_PTS(k6W9)},  {3, 1400, 12, 2, PUMP_PTS(k6F2)},
    {3, 1500, 7, 2, PUMP_PTS(k6B)},
};

template <size_t N>
constexpr uint8_t Blocks(const PumpBlock (&)[N])
{
    return static_cast<uint8_t>(N);
}

template <size_t N>
constexpr uint8_t Names(const char* const (&)[N])
{
    return static_cast<uint8_t>(N);
}

// From entry 2 on, entry s names block s - 2 + firstPriority. With firstPriority 1, "Settings" at
// entry 3 is block 2; types 3 and 6 start at block 0, so there entry 2 is block 0.
constexpr const char* kNames5[] = {"Command", "Write", "Status and run values", "Settings", "Limits",
                                   "Setting pair", "Device values", "Totals"};
constexpr const char* kNames1[] = {"Command", "Write", "Drive values", "Drive control", "Drive words",
                                   "Drive settings", "Parameter group", "Float parameter", "Single parameter",
                                   "Motor data", "Limits"};
constexpr const char* kNames2[] = {"Command", "Write", "Drive values", "Drive control", "Drive words",
                                   "Drive settings", "Single parameter", "Motor data", "Limits", "Loopback"};
constexpr const char* kNames7[] = {"Command", "Write", "Drive values", "Drive control", "Settings",
                                   "More settings", "Status word 1", "Status word 2", "Speed reference",
                                   "Speed reference (init)", "Initialisation"};
constexpr const char* kNames3[] = {"Command", "Write", "Status", "Speed", "Inputs", "Values",
                                   "Fixed data 1", "Fixed data 2", "Settings", "Coils"};
constexpr const char* kNames6[] = {"Command", "Write", "Scale factors", "Status words 1", "Status words 2",
                                   "Status words 3", "Status words 4", "Coils 0-15", "Coils 32-37",
                                   "Float values 1", "Words 400", "Words 3300", "Words 5300", "Words 1100",
                                   "Words 1000", "Words 1600", "Float values 2", "Bytes 1500"};

// first/count of priority, read, background, init; write-block; pairs.
constexpr PumpDescriptor kType0 = {1, 1, 2, 3, 0, 0, 0, 0, 0, true, 5, kBlocks5, nullptr, 0, 100, kNames5, Names(kNames5)};
// Each range is a first block index and a count: priority is block 1, reads are blocks 2 to 6 and
// background blocks 7 to 9.
constexpr PumpDescriptor kType1 = {1, 1, 2, 5, 7, 3, 0, 0, 0, false, Blocks(kBlocks1), kBlocks1, nullptr, 0, 101, kNames1, Names(kNames1)};
constexpr PumpDescriptor kType2 = {1, 1, 2, 3, 5, 4, 0, 0, 0, false, Blocks(kBlocks2), kBlocks2, nullptr, 0, 102, kNames2, Names(kNames2)};
constexpr PumpDescriptor kType3 = {0, 1, 1, 2, 3, 1, 4, 3, 0, false, Blocks(kBlocks3), kBlocks3, nullptr, 0, 103, kNames3, Names(kNames3)};
constexpr PumpDescriptor kType5 = {1, 1, 2, 5, 0, 0, 0, 0, 0, true, Blocks(kBlocks5), kBlocks5, nullptr, 0, 105, kNames5, Names(kNames5)};
constexpr PumpDescriptor kType6 = {0, 2, 2, 6, 8, 8, 0, 0, 0, false, Blocks(kBlocks6), kBlocks6, nullptr, 0, 106, kNames6, Names(kNames6)};
// Reads are blocks 2 to 7, init is block 8, and block 9 is the write block that goes with the word
// in k7Fixed. Since a writeBlock of 0 means none, block 0 cannot serve as one.
constexpr PumpDescriptor kType7 = {1, 1, 2, 6, 0, 0, 8, 1, 9, false, Blocks(kBlocks7), kBlocks7, k7Fixed, 1, 107, kNames7, Names(kNames7)};
constexpr PumpDescriptor kType8 = {1, 1, 2, 3, 0, 0, 0, 0, 0, true, 5, kBlocks5, nullptr, 0, 108, kNames5, Names(kNames5)};

// Every slot of every type has its name.
constexpr bool NamesCover(const PumpDescriptor& d)
{
    // Two entries go to the command and the write flush, the rest to blocks from firstPriority on.
    // Type 5 needs 7 + 2 - 1 = 8 names, type 3 needs 8 + 2 - 0 = 10.
    return d.slotNameCount >= d.blockCount + 2u - d.firstPriority;
}
static_assert(NamesCover(kType0) && NamesCover(kType1) && NamesCover(kType2) && NamesCover(kType3) &&
              NamesCover(kType5) && NamesCover(kType6) && NamesCover(kType7) && NamesCover(kType8));

// Every block's words fit the raw registers.
template <size_t N>
constexpr uint32_t Words(const PumpBlock (&b)[N])
{
    // The sum over the whole table is what counts, because PumpBlockBase places each block
    // directly after the one before it.
    uint32_t n = 0;
    for (size_t i = 0; i < N; ++i)
        n += b[i].count;
    return n;
}
static_assert(Words(kBlocks1) <= kPumpRawWords && Words(kBlocks2) <= kPumpRawWords);
static_assert(Words(kBlocks3) <= kPumpRawWords && Words(kBlocks5) <= kPumpRawWords);
static_assert(Words(kBlocks6) <= kPumpRawWords && Words(kBlocks7) <= kPumpRawWords);

double ScaleOf(uint16_t format)
{
    // Decoding multiplies by this and encoding divides by it, so no case may return 0. With code
    // 144 a raw 123 becomes 12.3; codes not listed leave the value as it is.
    switch (format & 0xF0) {
    case 16: return 5.0;
    case 32: return 10.0;
    case 48: return 100.0;
    case 128: return 0.5;
    case 144: return 0.1;
    case 160: return 0.01;
    case 176: return 1.0 / 256.0;
    case 192: return 0.001;
    case 208: return 0.0001;
    case 224: return 1.0 / 20000.0;
    default: return 1.0;
    }
}

// The factor a code multiplies by (true) or divides by; index -1 none.
int FactorIndex(uint16_t format, bool* divides)
{
    // Bit 0x0800 turns multiplying into dividing and the three bits below it pick the factor:
    // 0x0300 multiplies by f[2], 0x0A00 divides by f[2]. *divides is set on every path, so it can
    // be read even when the result is -1.
    const uint16_t code = format & 0x0F00;
    *divides = false;
    switch (code) {
    case 256: return 0;
    case 512: return 1;
    case 768: return 2;
    case 1024: return 3;
    case 1280: return 4;
    case 2048: *divides = true; return 0;
    case 2304: *divides = true; return 1;
    case 2560: *divides = true; return 2;
    case 2816: *divides = true; return 3;
    case 3072: *divides = true; return 4;
    default: return -1;
    }
}

// Needed in both directions, since decoding and encoding may each divide by the factor. Infinity
// is refused as well as NaN and zero.
bool UsableFactor(float f)
{
    return std::isfinite(f) && f != 0.0f;
}

// Turns a device code into a multiplier by ranges: 4 gives 0.25, 11 gives 4, 12 gives 6, 100 gives
// 0.1 and 255 gives 13.75. The tests run upwards and rely on that order, and code 0 is caught
// first so that 1.0 / v never divides by zero.
double CodeMap(uint32_t v)
{
    if (v == 0)
        return 1.0;
    if (v <= 10)
        return 1.0 / v;
    if (v == 11)
        return 4.0;
    if (v <= 79)
        return v * 0.5;
    if (v <= 200)
        return 10.0 / v;
    return (v - 200) * 0.25;
}

uint32_t Field(const PumpPoint& p, uint16_t word)
{
    // The mask applies after the shift, so it describes the field at bit 0: 0x1234 with shift 8
    // and mask 255 gives 0x12. A negative shift moves the word left.
    const int sh = p.countShift;
    const uint32_t w = sh >= 0 ? static_cast<uint32_t>(word) >> sh : static_cast<uint32_t>(word) << (-sh);
    return w & p.mask;
}

// Has to run before a double is cast to an integer type, because an out-of-range or NaN cast is
// undefined in C++. NaN becomes 0 and infinities end at the limits.
double Saturate(double v, double lo, double hi)
{
    if (std::isnan(v))
        return 0.0;
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

const PumpDescriptor* PumpDeviceTables(uint8_t type)
{
    switch (type) {
    case 0: return &kType0;
    case 1: return &kType1;
    case 2: return &kType2;
    case 3: return &kType3;
    case 5: return &kType5;
    case 6: return &kType6;
    case 7: return &kType7;
    case 8: return &kType8;
    default: return nullptr;
    }
}

uint32_t PumpBlockBase(const PumpDescriptor& d, uint32_t b)
{
    // For type 5, block 2 starts at 1 + 18 = 19. An index at or past blockCount gives the total of
    // all blocks, not an error.
    uint32_t base = 0;
    for (uint32_t i = 0; i < b && i < d.blockCount; ++i)
        base += d.blocks[i].count;
    return base;
}

uint32_t PumpPointRegisters(const PumpPoint& p)
{
    // countShift doubles as a register count for formats 0, 5 and 11, and its sign is ignored. The
    // no-advance bit is not looked at, so a point that shares a register still reports 1 here.
    const uint32_t count = static_cast<uint32_t>(std::abs(static_cast<int>(p.countShift)));
    switch (p.format & 0x0F) {
    case 0: case 5: return count;
    case 3: case 9: case 10: return 2;
    case 11: return count / 2;
    case 12: return 3;
    default: return 1;
    }
}

bool PumpAreaItemValid(uint8_t type, uint8_t array, uint32_t group, uint32_t item)
{
    auto upTo = [&](uint32_t last) { return item <= last; };
    // Holds for types 0 and 8 only. Type 5 is tested separately because its area B ranges reach
    // further, for example items 0 to 19 of array 104 against 0 to 14.
    const bool t058 = type == 0 || type == 8;
    if (group == 2) {
        switch (array) {
        case 100: return (type == 3 && upTo(14)) || (type == 6 && item == 0);
        case 102: return ((t058 || type == 5) && upTo(11)) || (type == 3 && upTo(16));
        case 104:
            return ((t058 || type == 5 || type == 3) && upTo(9)) || (type == 1 && upTo(23)) ||
                   ((type == 2 || type == 7) && upTo(20));
        default: return false;
        }
    }
    if (group != 3)
        return false;
    switch (array) {
    case 100: return (t058 && upTo(9)) || (type == 3 && upTo(33)) || (type == 5 && upTo(11)) || (type == 6 && upTo(28));
    case 101:
        return (t058 && upTo(10)) || (type == 1 && upTo(21)) || (type == 2 && upTo(17)) || (type == 5 && upTo(14)) ||
               (type == 7 && upTo(27));
    case 102: return ((t058 || type == 5) && item == 0) || (type == 6 && upTo(68));
    case 103: return type == 5 && upTo(4);
    case 104:
        return (t058 && upTo(14)) || (type == 1 && upTo(22)) || (type == 2 && upTo(16)) || (type == 3 && item == 0) ||
               (type == 5 && upTo(19)) || (type == 6 && upTo(18)) || (type == 7 && upTo(21));
    default: return false;
    }
}

int PumpAreaAOffset(uint8_t type, uint8_t array, uint32_t item)
{
    // Once this passes, array is one the type has, so the branches below need no further check.
    // Type 3 holds 15 bytes, then words from 16, then floats from 52; the gaps at 15 and 50 keep
    // the wider items aligned.
    if (!PumpAreaItemValid(type, array, 2, item))
        return -1;
    switch (type) {
    case 0: case 5: case 8: return array == 102 ? static_cast<int>(2 * item) : static_cast<int>(24 + 4 * item);
    case 1: case 2: case 7: return static_cast<int>(4 * item);
    case 3:
        if (array == 100) return static_cast<int>(item);
        return array == 102 ? static_cast<int>(16 + 2 * item) : static_cast<int>(52 + 4 * item);
    case 6: return 0;
    default: return -1;
    }
}

uint32_t PumpAreaASize(uint8_t type)
{
    // Must agree with PumpAreaAOffset: for type 5 the last float, item 9, starts at 24 + 36 = 60
    // and ends at 64.
    switch (type) {
    case 0: case 5: case 8: return 64;
    case 1: return 96;
    case 2: case 7: return 84;
    case 3: return 92;
    case 6: return 1;
    default: return 0;
    }
}

PumpDecoded PumpDecodePoint(const PumpPoint& p, const uint16_t* w, uint32_t n, const PumpFactors& k)
{
    PumpDecoded d;
    const uint32_t fmt = p.format & 0x0F;
    // Too few words returns the default result with stores false, before any word is touched.
    if (n < PumpPointRegisters(p) || w == nullptr)
        return d;
    double f = 0.0;
    switch (fmt) {
    case 1: d.u = w[0]; d.s = w[0]; f = w[0]; break;
    // The signed and unsigned views differ here: 0xFFFF gives s = -1 and f = -1, but u = 65535.
    case 2: case 8: d.s = static_cast<int16_t>(w[0]); d.u = static_cast<uint16_t>(w[0]); f = d.s; break;
    case 3: d.u = (static_cast<uint32_t>(w[0]) << 16) | w[1]; d.s = static_cast<int32_t>(d.u); f = d.u; break;
    case 6: case 7: d.u = Field(p, w[0]); d.s = static_cast<int32_t>(d.u); f = d.u; break;
    case 9:
        d.u = (static_cast<uint32_t>(w[1]) << 16) | w[0];
        d.s = static_cast<int32_t>(d.u);
        f = d.s;
        break;
    case 10: {
        // Formats 9 and 10 carry the low word first, format 3 the high word first. Swapping them
        // would still decode, but to a wrong value.
        const uint32_t bits = (static_cast<uint32_t>(w[1]) << 16) | w[0];
        float v = 0.0f;
        static_assert(sizeof v == sizeof bits);
        __builtin_memcpy(&v, &bits, sizeof v);
        f = v;
        d.u = static_cast<uint32_t>(bits);
        break;
    }
    default: return d;  // 0, 4, 5, 11, 12 and unknown codes form no value here
    }
    d.stores = true;
    // The code replaces f while u keeps the field for now. With format 0x5096 a high byte of 12
    // maps to 6, and the tenth scale below makes it 0.6.
    if ((p.format & kFmtCodeMap) != 0)
        f = CodeMap(d.u);
    bool divides = false;
    const int fi = FactorIndex(p.format, &divides);
    // A factor that is zero or not a number leaves the value unscaled.
    if (fi >= 0 && UsableFactor(k.f[fi]))
        f = divides ? f / k.f[fi] : f * k.f[fi];
    f *= ScaleOf(p.format);
    d.f = static_cast<float>(f);
    // Integer views follow the scaled value for formats 1, 2, 3 and 6 only; 7, 8, 9 and 10 keep
    // their raw u and s. A raw 123 with format 0x98 gives f = 12.3 and u = 123, while format 0x92
    // gives u = 12.
    const bool scaled = (p.format & 0x0FF0) != 0 || (p.format & kFmtCodeMap) != 0;
    if (scaled && (fmt == 1 || fmt == 2 || fmt == 3 || fmt == 6)) {
        const double t = std::trunc(Saturate(f, -2147483648.0, 4294967295.0));
        // A negative double cannot be cast straight to unsigned, so it passes through int64 and
        // wraps: -1 becomes 4294967295.
        d.u = t < 0 ? static_cast<uint32_t>(static_cast<int64_t>(t)) : static_cast<uint32_t>(t);
        d.s = static_cast<int32_t>(static_cast<int64_t>(Saturate(t, -2147483648.0, 2147483647.0)));
    }
    return d;
}

bool PumpEncodeValue(const PumpPoint& p, const PumpEncodeIn& in, const PumpFactors& k, PumpEncoded* out)
{
    const uint32_t fmt = p.format & 0x0F;
    // These formats have no encoding. *out stays untouched on this and the other early refusals,
    // and is reset only once the value is known to be usable.
    if (out == nullptr || fmt == 0 || fmt == 4 || fmt == 11 || fmt == 12 || fmt > 12)
        return false;
    double v = in.value;
    if (std::isnan(v))
        return false;
    bool divides = false;
    const int fi = FactorIndex(p.format, &divides);
    if (fi >= 0) {
        // A value cannot be brought back through a factor of 0.
        if (!UsableFactor(k.f[fi]))
            return false;
        // The inverse of decoding: a factor that decoding divides by is multiplied here, and the
        // other way round.
        v = divides ? v * k.f[fi] : v / k.f[fi];
    }
    v /= ScaleOf(p.format);
    // Rounding comes before the integer casts, which cut off the fraction. Without it, 12.3 / 0.1
    // could land just under 123 and be sent as 122.
    if (in.isFloat || fi >= 0 || (p.format & 0xF0) != 0)
        v = std::round(v);  // half away from zero
    *out = PumpEncoded{};
    switch (fmt) {
    case 1:
        out->words = 1;
        out->w[0] = static_cast<uint16_t>(Saturate(v, 0.0, 65535.0));
        return true;
    case 2: case 8: {
        const auto word = static_cast<uint16_t>(static_cast<int16_t>(Saturate(v, -32768.0, 32767.0)));
        // 0x1234 is handed out as 0x0012 and 0x3400, so each byte already sits where its slot's
        // word needs it.
        if (fmt == 8 && p.mask != 0) {
            out->words = 2;
            out->split = true;
            out->w[0] = static_cast<uint16_t>(word >> 8);
            out->w[1] = static_cast<uint16_t>((word & 0xFFu) << 8);
            return true;
        }
        out->words = 1;
        out->w[0] = word;
        return true;
    }
    case 3: {
        const uint32_t u = static_cast<uint32_t>(Saturate(v, 0.0, 4294967295.0));
        out->words = 2;
        out->w[0] = static_cast<uint16_t>(u >> 16);
        out->w[1] = static_cast<uint16_t>(u);
        return true;
    }
    case 9: {
        const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(Saturate(v, -2147483648.0, 2147483647.0)));
        out->words = 2;
        out->w[0] = static_cast<uint16_t>(u);
        out->w[1] = static_cast<uint16_t>(u >> 16);
        return true;
    }
    case 10: {
        const double most = std::numeric_limits<float>::max();
        // Uses in.value because v may already be rounded to a whole number. The clamp keeps a
        // large double within float range.
        const float f = static_cast<float>(Saturate(in.value, -most, most));
        uint32_t u = 0;
        __builtin_memcpy(&u, &f, sizeof u);
        out->words = 2;
        out->w[0] = static_cast<uint16_t>(u);
        out->w[1] = static_cast<uint16_t>(u >> 16);
        return true;
    }
    case 5:
        out->words = 1;
        out->w[0] = in.value != 0.0 ? 1 : 0;
        return true;
    case 6: case 7:
        out->words = 1;
        out->w[0] = static_cast<uint16_t>(Saturate(v, 0.0, 65535.0));  // the field; merged by the caller
        return true;
    default: return false;
    }
}

uint16_t PumpMergeField(const PumpPoint& p, uint16_t word, uint32_t value)
{
    // The reverse of Field: mask and value move by the opposite shift, and bits outside the field
    // survive. Word 0x1234 with value 0x56, shift 8 and mask 255 becomes 0x5634.
    const int sh = p.countShift;
    const uint32_t field = value & 255u & p.mask;
    const uint32_t bits = sh >= 0 ? static_cast<uint32_t>(p.mask) << sh : static_cast<uint32_t>(p.mask) >> (-sh);
    const uint32_t placed = sh >= 0 ? field << sh : field >> (-sh);
    return static_cast<uint16_t>((word & ~bits) | (placed & bits));
}
