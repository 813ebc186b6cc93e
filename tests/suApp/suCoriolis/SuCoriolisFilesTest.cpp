/*
 * Checks how the configuration, state and calculation files are built and read back, in the
 * current layout and in the older one. Current files carry a three-byte header, a four-byte block
 * length and the block; older files have the header followed directly by their records. Expected
 * values are placed and fetched by byte offset, so the tests pin the layouts themselves. Refused
 * input is checked for what it leaves untouched as well as for the false return.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "suApp/suCoriolis/SuCoriolisFiles.h"
#include "suApp/suCoriolis/SuCoriolisOldLayouts.h"

using namespace sucor;

namespace {

// Builds an older file: the type byte, the version with its low byte first (2 becomes 02 00), then
// the body without a length field.
std::vector<uint8_t> OldFile(std::vector<uint8_t> body, uint16_t version = 2)
{
    std::vector<uint8_t> f(3 + body.size());
    f[0] = kSuCoriolisAppType;
    f[1] = static_cast<uint8_t>(version);
    f[2] = static_cast<uint8_t>(version >> 8);
    // Skips the copy for an empty body, whose data pointer may be null.
    if (!body.empty())
        std::memcpy(f.data() + 3, body.data(), body.size());
    return f;
}

// Copies the bytes out because a field may sit at an offset that isn't aligned for T. There is no
// bounds check: offset plus the size of T must lie within the block.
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

}  // namespace

TEST(SuCoriolisFiles, CurrentFilesRoundTrip)
{
    // Zeroed first, since the memcmp below compares the entire struct and not field by field.
    SuCoriolisConfig cfg{};
    cfg.kFactor = 1.25f;
    cfg.sampleInterval = 5;
    cfg.meter = 2;
    SuCoriolisState st{};
    st.bytes[0] = 7;
    SuCoriolisCalcBlock calc{};
    // The last byte of the block: 2263 bytes of file less 7 of header and length leave 2256,
    // indexes 0 to 2255. Its survival shows that the block isn't cut short.
    calc.bytes[2255] = 9;
    const auto c = BuildConfigFile(cfg), d = BuildStateFile(st), v = BuildCalcFile(calc);
    EXPECT_EQ(c.size(), 735u);
    EXPECT_EQ(d.size(), 1207u);
    EXPECT_EQ(v.size(), 2263u);
    // Byte 1 is the low byte of the version: 4 for the configuration, 3 for the state.
    EXPECT_EQ(c[1], 4);
    EXPECT_EQ(d[1], 3);
    SuCoriolisConfig cfg2{};
    ASSERT_TRUE(ReadConfigFile(c.data(), c.size(), 60, cfg2));
    EXPECT_EQ(std::memcmp(&cfg, &cfg2, sizeof cfg), 0);
    SuCoriolisState st2{};
    SuCoriolisCalcBlock calc2{};
    ASSERT_TRUE(ReadDataFiles(d.data(), d.size(), v.data(), v.size(), st2, calc2));
    EXPECT_EQ(st2.bytes[0], 7);
    EXPECT_EQ(calc2.bytes[2255], 9);
}

TEST(SuCoriolisFiles, ConfigurationsThatDoNotCountAsRead)
{
    SuCoriolisConfig cfg{};
    cfg.kFactor = 3.0f;
    const auto good = BuildConfigFile(cfg);
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool ok;
    };
    std::vector<uint8_t> shortLength = good;
    // One less than the 728-byte block. The file keeps all its bytes, so the length field alone
    // causes the refusal.
    Put<uint32_t>(shortLength, 3, 727);
    std::vector<uint8_t> otherType = good;
    otherType[0] = 53;
    std::vector<uint8_t> longBlock = good;
    // Declares 800 bytes and supplies them, 72 more than the block needs; the reader must accept
    // the file and ignore the excess.
    Put<uint32_t>(longBlock, 3, 800);
    longBlock.resize(3 + 4 + 800);
    const Case cases[] = {
        {"whole", good, true},
        {"longer block, rest skipped", longBlock, true},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
        {"length below the block", shortLength, false},
        {"another type", otherType, false},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 3), false},
        {"older, whole", OldFile(std::vector<uint8_t>(728, 0)), true},
        {"older, one byte", OldFile(std::vector<uint8_t>(1, 5)), false},
        {"older, 727 bytes", OldFile(std::vector<uint8_t>(727, 5)), false},
    };
    for (const Case& k : cases) {
        SuCoriolisConfig out{};
        // A marker value: a refused file must leave the caller's configuration as it was.
        out.kFactor = 8.0f;
        EXPECT_EQ(ReadConfigFile(k.file.data(), k.file.size(), 60, out), k.ok) << k.what;
        if (!k.ok) {
            EXPECT_FLOAT_EQ(out.kFactor, 8.0f) << k.what;
        }
    }
}

TEST(SuCoriolisFiles, SampleIntervalZeroReadsAsTheCalculationPeriod)
{
    SuCoriolisConfig cfg{};
    const auto f = BuildConfigFile(cfg);
    SuCoriolisConfig out{};
    // The stored interval is 0, so the period passed as the third argument, 30, takes its place.
    ASSERT_TRUE(ReadConfigFile(f.data(), f.size(), 30, out));
    EXPECT_EQ(out.sampleInterval, 30);
}

TEST(SuCoriolisFiles, OlderDataFileConvertsBothRecordsWithoutTheVolFile)
{
    // Both older records sit in one file, the state first and the results right behind it, which
    // is why no calculation file is passed to the read.
    std::vector<uint8_t> body(kSuCorOldStateSize + kSuCorOldResultsSize, 0);
    body[0] = 0x5A;
    Put<float>(body, 4, 0.1f);                 // widened into state 8
    Put<uint32_t>(body, 596 + 16, 77);          // first statistics count
    Put<float>(body, 524, 2.5f);                // first group
    Put<uint32_t>(body, 532, 12);
    Put<uint16_t>(body, 824, 0x1234);           // state 1192
    // Start of the results record; offsets written as r + n are relative to it.
    const size_t r = kSuCorOldStateSize;
    Put<uint32_t>(body, r + 0, 0xCAFEF00D);     // results 0..15
    body[r + 16] = 0x33;                        // embedded state byte 0
    Put<float>(body, r + 16 + 4, 1.5f);         // embedded widen into calc 24
    Put<float>(body, r + 880, 4.0f);            // calc 1248
    Put<float>(body, r + 1204, 0.1f);           // calc 2080
    Put<uint32_t>(body, r + 1328, 0xABCD);      // calc 2252
    const auto dat = OldFile(body);

    SuCoriolisState st{};
    // Filled with 0xEE to tell bytes the conversion writes from bytes it leaves alone.
    std::memset(st.bytes, 0xEE, sizeof st.bytes);
    SuCoriolisCalcBlock calc{};
    ASSERT_TRUE(ReadDataFiles(dat.data(), dat.size(), nullptr, 0, st, calc));
    EXPECT_EQ(st.bytes[0], 0x5A);
    EXPECT_EQ(st.bytes[4], 0xEE);  // no row names it: kept
    // The expected value is the float 0.1f widened, which differs from the double 0.1.
    EXPECT_EQ(At<double>(st.bytes, 8), static_cast<double>(0.1f));
    // The count moves from old offset 612 to 768.
    EXPECT_EQ(At<uint32_t>(st.bytes, 736 + 32), 77u);
    EXPECT_EQ(At<uint32_t>(st.bytes, 736 + 36), 0xEEEEEEEEu);  // the four bytes after the count
    EXPECT_EQ(At<double>(st.bytes, 592), 2.5);
    EXPECT_EQ(At<uint32_t>(st.bytes, 608), 12u);
    EXPECT_EQ(At<uint16_t>(st.bytes, 1192), 0x1234);
    EXPECT_EQ(At<uint32_t>(calc.bytes, 0), 0xCAFEF00Du);
    EXPECT_EQ(calc.bytes[16], 0x33);
    // The state embedded in the results begins at 16 in both layouts and shifts like the
    // standalone one: old 16 + 4 becomes 16 + 8.
    EXPECT_EQ(At<double>(calc.bytes, 24), 1.5);
    EXPECT_EQ(At<double>(calc.bytes, 1248), 4.0);
    EXPECT_EQ(At<double>(calc.bytes, 2080), static_cast<double>(0.1f));
    EXPECT_EQ(At<uint32_t>(calc.bytes, 2252), 0xABCDu);
}

TEST(SuCoriolisFiles, ShortDataFilesAreRefused)
{
    struct Case {
        const char* what;
        size_t body;
        bool stateChanged;
    };
    // The records convert in order. With the results one byte short, the state has already been
    // taken over when the read fails; with the state short, nothing changes. The calculation block
    // stays untouched in each case.
    const Case cases[] = {
        {"older state record short", kSuCorOldStateSize - 1, false},
        {"older results record short", kSuCorOldStateSize + kSuCorOldResultsSize - 1, true},
        {"header only", 0, false},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> body(k.body, 0x11);
        const auto dat = OldFile(body);
        SuCoriolisState st{};
        SuCoriolisCalcBlock calc{};
        calc.bytes[0] = 0x77;
        EXPECT_FALSE(ReadDataFiles(dat.data(), dat.size(), nullptr, 0, st, calc)) << k.what;
        EXPECT_EQ(st.bytes[0] == 0x11, k.stateChanged) << k.what;
        EXPECT_EQ(calc.bytes[0], 0x77) << k.what;
    }
    // current layout: both files whole, or nothing changes
    SuCoriolisState st{};
    // Differs from the zero in st2, so a state copied in spite of the failed read would show.
    st.bytes[0] = 1;
    SuCoriolisCalcBlock calc{};
    const auto d = BuildStateFile(st), v = BuildCalcFile(calc);
    SuCoriolisState st2{};
    EXPECT_FALSE(ReadDataFiles(d.data(), d.size(), nullptr, 0, st2, calc));
    EXPECT_FALSE(ReadDataFiles(d.data(), d.size(), v.data(), v.size() - 1, st2, calc));
    EXPECT_EQ(st2.bytes[0], 0);
}
