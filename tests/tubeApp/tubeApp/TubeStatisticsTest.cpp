// The meter-run statistics block: its averages over Feed sequences and its
// file "AxAverage.DAT" on a temporary root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempRoot.h"
#include "tubeApp/tubeApp/TubeStatistics.h"

namespace {

// These three bytes open the file. ReadFile compares them with the header it is given and refuses
// a file whose bytes differ.
constexpr uint8_t kHeader[3] = {5, 5, 0};
// The item counts of the two arrays passed to Feed. Arrays of test values must have these sizes.
constexpr int kV = 36, kW = 44;

// One calc period of a sequence: every V and W item the value.
struct Period {
    float value;
    double weight;
    bool flowing;
};

void FeedAll(TubeStatistics& s, const std::vector<Period>& periods)
{
    for (const Period& p : periods) {
        float V[kV], W[kW];
        for (float& v : V)
            v = p.value;
        for (float& w : W)
            w = p.value;
        s.Feed(V, W, &p.weight, p.flowing);
    }
}

float LogAverage(const TubeStatistics& s, int variable, uint8_t mode = 0)
{
    uint8_t select[44];
    std::memset(select, 1, sizeof select);
    float out[32] = {};
    // The buffer has room for 32 values, but there are only 28 variables, and the return value is
    // the number filled in. Mode 0 weights by flow once there was flow, and mode 1 weights every
    // period alike.
    EXPECT_EQ(s.GetLogPeriodAverages(out, 32, select, mode), 28);
    return out[variable];
}

TEST(TubeStatistics, FeedSequences)
{
    const struct {
        const char* name;
        // The first flowing period discards what was gathered without flow: 1 and 2 vanish and 5
        // remains. After that, periods without flow are ignored. With flow, (4 * 2 + 6 * 6) / 8 =
        // 5.5 is the weighted average and (4 + 6) / 2 = 5 the plain one. A total weight of 0 must
        // not lead to a division by zero.
        std::vector<Period> periods;
        float logAverage;    // flow-weighted once flowed, else time-weighted
        float timeAverage;   // mode 1
    } cases[] = {
        {"never flows: time-weighted over every period", {{1, 0, false}, {2, 0, false}, {6, 0, false}}, 3.0f, 3.0f},
        {"flow in the last period only", {{1, 0, false}, {2, 0, false}, {5, 10, true}}, 5.0f, 5.0f},
        {"non-flowing periods after flow change nothing",
         {{4, 2, true}, {6, 6, true}, {100, 0, false}, {200, 0, false}}, 5.5f, 5.0f},
        {"a flowing period of weight 0 gives its value", {{7, 0, true}}, 7.0f, 7.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TubeStatistics s;
        FeedAll(s, c.periods);
        // Variables 11 and 19 are taken from the W array, 0 and 27 from V, so both sources are
        // covered.
        for (int variable : {0, 11, 19, 27}) {
            EXPECT_FLOAT_EQ(LogAverage(s, variable), c.logAverage) << variable;
            EXPECT_FLOAT_EQ(LogAverage(s, variable, 1), c.timeAverage) << variable;
        }
    }
}

TEST(TubeStatistics, TheVariablesComeFromTheirItems)
{
    TubeStatistics s;
    float V[kV], W[kW];
    for (int i = 0; i < kV; ++i)
        V[i] = static_cast<float>(i) + 0.5f;
    for (int j = 0; j < kW; ++j)
        W[j] = 100.0f + static_cast<float>(j);
    const double w = 2.5;
    // With a single flowing period each average equals its item, so the result shows directly
    // which item a variable came from. V runs from 0.5 to 35.5 and W from 100 to 143, so no two
    // items are equal.
    s.Feed(V, W, &w, true);
    const float expected[28] = {V[23], V[24], V[1],  V[0],  V[5],  V[6],  V[7],  V[9],  V[8],  V[11],
                                V[10], W[0],  V[12], V[13], V[14], V[15], V[16], V[22], V[31], W[8],
                                V[17], V[3],  V[2],  V[4],  V[19], V[18], V[20], V[21]};
    uint8_t select[44] = {};
    select[3] = 1;
    select[11] = 1;
    select[19] = 1;
    float out[32];
    // The marker separates entries written as 0 because they are not selected from entries never
    // written. Only variables 3, 11 and 19 are selected, giving 0.5, 100 and 108.
    std::fill(std::begin(out), std::end(out), -1.0f);
    ASSERT_EQ(s.GetDayAverages(out, 40, select, 0), 28);
    for (int i = 0; i < 28; ++i)
        EXPECT_FLOAT_EQ(out[i], select[i] ? expected[i] : 0.0f) << i;
    EXPECT_FLOAT_EQ(out[28], -1.0f);  // the count is limited to 28
}

TEST(TubeStatistics, ANewLogPeriodClearsItsHalfAndTheDayCloseAll)
{
    TubeStatistics s;
    FeedAll(s, {{4, 1, true}});
    // 28 and above is no variable.
    s.SetVariable(28, false, 99.0f);
    // Opening a log period forgets its flow but keeps that of the day.
    s.OpenPeriod(0, 1);
    EXPECT_EQ(s.Block().logPeriodFlow, 0u);
    EXPECT_EQ(s.Block().dayFlow, 1u);
    FeedAll(s, {{8, 3, true}});
    EXPECT_FLOAT_EQ(LogAverage(s, 0), 8.0f);
    uint8_t select[44];
    std::memset(select, 1, sizeof select);
    float day[32] = {};
    s.GetDayAverages(day, 28, select, 0);
    // The day still holds both periods, (4 + 24) / 4 = 7, while the log period holds only the 8
    // fed after it was opened.
    EXPECT_FLOAT_EQ(day[0], (4.0f * 1 + 8.0f * 3) / 4);
    s.Reset();
    const TubeStatisticsBlock zero{};
    EXPECT_EQ(std::memcmp(&s.Block(), &zero, sizeof zero), 0);
}

// These tests compare with a stored reference file, found relative to this source file. If it
// cannot be opened, Reference() returns an empty string and the size check stops the test. Fed()
// must keep producing the block in that file, so its values and weight cannot change alone.
class TubeStatisticsFile : public qx::test::TempRootTest {
protected:
    static std::string Reference()
    {
        const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "axaverage-flow.dat";
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static TubeStatistics Fed()
    {
        TubeStatistics s;
        float V[kV], W[kW];
        for (int i = 0; i < kV; ++i)
            V[i] = static_cast<float>(i) + 0.5f;
        for (int j = 0; j < kW; ++j)
            W[j] = 100.0f + static_cast<float>(j);
        const double w = 2.5;
        s.Feed(V, W, &w, true);
        return s;
    }
};

TEST_F(TubeStatisticsFile, TheFileIsTheStructImageAndReadsBack)
{
    const std::string reference = Reference();
    ASSERT_EQ(reference.size(), kTubeStatFileSize);
    const TubeStatistics s = Fed();
    ASSERT_TRUE(s.WriteFile("\\AGA7-1\\AxAverage.DAT", kHeader));
    // WriteFile takes a device path with backslashes, which lies under /qxData in the temporary
    // root. The comparison covers every byte, so any change to the block's layout shows here.
    EXPECT_EQ(root.read("/qxData/AGA7-1/AxAverage.DAT"), reference);
    TubeStatistics back;
    EXPECT_EQ(back.ReadFile("\\AGA7-1\\AxAverage.DAT", kHeader), 1);
    EXPECT_EQ(std::memcmp(&back.Block(), &s.Block(), sizeof s.Block()), 0);
    // Another app type's file is not taken.
    const uint8_t other[3] = {4, 5, 0};
    TubeStatistics none;
    EXPECT_EQ(none.ReadFile("\\AGA7-1\\AxAverage.DAT", other), 0);
    EXPECT_EQ(none.ReadFile("\\AGA7-1\\Missing.DAT", kHeader), 0);
}

TEST_F(TubeStatisticsFile, LengthWordsMagicAndVersion)
{
    const std::string reference = Reference();
    ASSERT_EQ(reference.size(), kTubeStatFileSize);
    const struct {
        // The header is 19 bytes: three identifying bytes, then 16 bytes with the length word at
        // offset 3, the magic at 7 and the version at 11. The length counts those 16 bytes too, so
        // 3096 means a block of 3080 and 1016 only the first 1000 bytes of it.
        size_t offset;
        uint32_t word;
        size_t size;  // of the file
        int result;
    } cases[] = {
        {3, 3097, kTubeStatFileSize, 0},   // one byte more than the block
        {3, 3096, kTubeStatFileSize, 1},
        {3, 1016, kTubeStatFileSize, 1},   // a shorter block: the rest cleared
        {3, 16, kTubeStatFileSize, 1},     // no block at all
        {3, 15, kTubeStatFileSize, 0},     // below the block header: refused
        {3, 0, kTubeStatFileSize, 0},
        {7, 4736, kTubeStatFileSize, 0},   // magic
        {11, 2, kTubeStatFileSize, 0},     // version
        {3, 3096, 19, 1},                  // a file cut after its header
        {3, 3096, 18, 0},                  // cut inside the header
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.word << " " << c.size);
        std::string file = reference;
        std::memcpy(file.data() + c.offset, &c.word, 4);
        file.resize(c.size);
        root.write("/qxData/T/AxAverage.DAT", file);
        // Starting from a filled block shows both outcomes: a refused file must leave it exactly
        // as it was, and an accepted one must replace all of it, including the part the file does
        // not supply.
        TubeStatistics s = Fed();
        const TubeStatisticsBlock before = s.Block();
        EXPECT_EQ(s.ReadFile("\\T\\AxAverage.DAT", kHeader), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::memcmp(&s.Block(), &before, sizeof before), 0);
            continue;
        }
        // What the length word and the file give, the rest cleared.
        size_t n = c.word - 16;
        // The shorter of the two lengths decides. For the file cut to 19 bytes the word promises
        // 3080, but nothing follows the header, so the whole block is expected to be zero.
        if (n > c.size - 19)
            n = c.size - 19;
        std::vector<uint8_t> expected(sizeof(TubeStatisticsBlock), 0);
        std::memcpy(expected.data(), reference.data() + 19, n);
        EXPECT_EQ(std::memcmp(&s.Block(), expected.data(), expected.size()), 0);
    }
}

}  // namespace
