/*
 * Checks SuVConeReadOldData, which spreads an older state record and results record over two wider
 * blocks. OldBody plants marks at chosen offsets, and the tests fill the target blocks with 0xEE
 * first, so a byte still at 0xEE was not written. Floats become doubles on the way, and some
 * results fields are copied for certain methods only.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "suApp/suVCone/SuVConeOldLayouts.h"

namespace {

// Copies the bytes out, since a field such as the double at 914 is not aligned for a direct read.
template <typename T>
T At(const uint8_t* p, size_t offset)
{
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

template <typename T>
void Put(std::vector<uint8_t>& b, size_t offset, T v)
{
    std::memcpy(b.data() + offset, &v, sizeof v);
}

// An older body: state and results records with marks where the tables
// look.
std::vector<uint8_t> OldBody()
{
    std::vector<uint8_t> b(kSuVConeOldStateSize + kSuVConeOldResultsSize, 0);
    Put<uint16_t>(b, 0, 0x0102);
    Put<float>(b, 36, 0.1f);           // data 40
    Put<float>(b, 96, 3.0f);           // first group, data 160
    Put<uint32_t>(b, 104, 9);          // its count, data 176
    Put<uint32_t>(b, 156 + 16, 41);    // first statistics count, data 312
    b[471] = 0x47;                     // last byte used, data 771
    b[472] = 0x99;                     // reserved room, dropped
    // Results offsets count from the end of the full state record. The mark at 504 moves by 384 to
    // 888 and 530 likewise to 914, while 856 moves by 400 to 1256.
    const size_t r = kSuVConeOldStateSize;
    b[r + 0] = 0x11;
    b[r + 412] = 0x22;                 // method field
    Put<float>(b, r + 480, 1.5f);      // method field, widened to 480
    Put<uint16_t>(b, r + 504, 0x3344); // 888
    Put<float>(b, r + 530, 2.5f);      // 914, not on an 8-byte boundary
    Put<float>(b, r + 856, 0.5f);      // 1256
    return b;
}

}  // namespace

TEST(SuVConeOldLayouts, OlderRecordsConvertPerTheTables)
{
    const auto body = OldBody();
    struct Case {
        uint8_t method;
        bool methodFields;
    };
    // Methods 2 and 10 take the fields at 412 and 480; with method 1 both keep the 0xEE fill.
    const Case cases[] = {{2, true}, {10, true}, {1, false}};
    for (const Case& k : cases) {
        std::vector<uint8_t> data(776, 0xEE), vol(1352, 0xEE);
        ASSERT_TRUE(SuVConeReadOldData(body.data(), body.size(), k.method, data.data(), vol.data()));
        EXPECT_EQ(At<uint16_t>(data.data(), 0), 0x0102);
        EXPECT_EQ(data[2], 0xEE);
        EXPECT_EQ(At<double>(data.data(), 40), static_cast<double>(0.1f));
        EXPECT_EQ(At<double>(data.data(), 160), 3.0);
        EXPECT_EQ(At<uint32_t>(data.data(), 176), 9u);
        // The four bytes after the count are a gap in the new layout and stay unwritten.
        EXPECT_EQ(At<uint32_t>(data.data(), 180), 0xEEEEEEEEu);
        EXPECT_EQ(At<uint32_t>(data.data(), 312), 41u);
        EXPECT_EQ(data[771], 0x47);
        EXPECT_EQ(data[772], 0xEE);
        EXPECT_EQ(vol[0], 0x11);
        EXPECT_EQ(At<uint16_t>(vol.data(), 888), 0x3344);
        EXPECT_EQ(At<double>(vol.data(), 914), 2.5);
        EXPECT_EQ(At<double>(vol.data(), 1256), 0.5);
        EXPECT_EQ(vol[412] == 0x22, k.methodFields) << int(k.method);
        EXPECT_EQ(At<double>(vol.data(), 480) == 1.5, k.methodFields) << int(k.method);
        if (!k.methodFields) {
            EXPECT_EQ(vol[412], 0xEE);
        }
    }
}

TEST(SuVConeOldLayouts, ShortRecordsAreRefused)
{
    const auto body = OldBody();
    struct Case {
        const char* what;
        size_t size;
        bool stateChanged;
    };
    // The state is converted before the results are refused, so 504 results bytes leave data
    // changed and vol untouched. A state record cut off at its used part is refused with data
    // unchanged too.
    const Case cases[] = {
        {"results record of 504 bytes", kSuVConeOldStateSize + 504, true},
        {"state record short", kSuVConeOldStateUsed, false},
        {"empty", 0, false},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> data(776, 0xEE), vol(1352, 0xEE);
        EXPECT_FALSE(SuVConeReadOldData(body.data(), k.size, 2, data.data(), vol.data())) << k.what;
        EXPECT_EQ(vol, std::vector<uint8_t>(1352, 0xEE)) << k.what;
        EXPECT_EQ(data[0] == 0x02, k.stateChanged) << k.what;
    }
}
