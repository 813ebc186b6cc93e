// The trend engine: the data and state files, the counter, the capacity
// rule, sampling and records on cycles run at chosen times, restarts and
// the purge.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <mutex>

#include "TrendTestSupport.h"

namespace qx::trendtest {
namespace {

// The counter runs on past the record count and the slot is counter modulo count, so it may wrap
// only at a multiple of the count. For 7 records that multiple is 4294967292: counter 4294967291
// is slot 6, and the next value, 0, is slot 0. Wrapping at 2^32 instead would break the slot
// order.
TEST(TrendFiles, TheCounterStepsOneSlotAtATimeThroughItsWrap)
{
    const struct {
        uint32_t count;
        uint32_t counter;
        uint32_t next;
    } cases[] = {
        {3, 0, 1}, {3, 2, 3}, {3, 4294967293u, 4294967294u}, {3, 4294967294u, 0},
        {7, 4294967290u, 4294967291u}, {7, 4294967291u, 0}, {1, 4294967294u, 0},
        {0, 5, 5},  // no records
    };
    for (const auto& c : cases) {
        const uint32_t next = NextTrendRecordCounter(c.counter, c.count);
        EXPECT_EQ(next, c.next) << c.count << " " << c.counter;
        // Guards the modulo below against a count of 0, for which the table expects the counter to
        // stay where it is.
        if (c.count != 0) {
            EXPECT_EQ(next % c.count, (c.counter % c.count + 1) % c.count) << "slot sequence";
        }
    }
}

TEST(TrendFiles, StateFilesReadBackAndOlderItemsAreConverted)
{
    // The image is a 156-byte header followed by 88 bytes per item, so two items give 332 bytes.
    // Values set in the header and in the second item show that both parts survive the round trip.
    TrendDefinition def;
    std::strcpy(def.header.fileName, "Flow");
    def.header.recordCounter = 77;
    def.header.s.itemCount = 2;
    def.items.resize(2);
    def.items[1].sampleCount = 9;
    def.items[1].type = kTrendFloat;
    const std::vector<uint8_t> image = TrendStateImage(def);
    ASSERT_EQ(image.size(), 156u + 88u * 2);
    TrendDefinition back;
    ASSERT_EQ(ParseTrendStateFile(image.data(), image.size(), 2, &back), TrendStateResult::Ok);
    EXPECT_EQ(back.header.recordCounter, 77u);
    EXPECT_EQ(back.items[1].sampleCount, 9u);
    // More items than the definition has, a short file, no items: refused.
    EXPECT_EQ(ParseTrendStateFile(image.data(), image.size(), 1, &back), TrendStateResult::Bad);
    // One byte missing is enough for a refusal; the items are not read up to where the data ends.
    EXPECT_EQ(ParseTrendStateFile(image.data(), image.size() - 1, 2, &back), TrendStateResult::Bad);
    std::vector<uint8_t> huge = image;
    const uint32_t many = 0xFFFFFFFFu;
    // Offset 108 holds the item count. At 0xFFFFFFFF items of 88 bytes, the needed size no longer
    // fits 32 bits, so a wrapped product must not pass the length check. The limit given is
    // kTrendMaxItems, so it is not the tight limit of the earlier case that refuses here.
    std::memcpy(huge.data() + 76 + 32, &many, 4);
    EXPECT_EQ(ParseTrendStateFile(huge.data(), huge.size(), kTrendMaxItems, &back), TrendStateResult::Bad);

    // The older layout: 64-byte items whose u32 fields become low words.
    std::vector<uint8_t> old(156 + 64, 0);
    TrendStateHeader h{};
    h.stateLayout = 0;
    h.s.itemCount = 1;
    h.recordCounter = 5;
    std::memcpy(old.data(), &h, sizeof h);
    // An old item keeps its type in byte 7 and its eight u32 fields from byte 32 on, which fill
    // the 64-byte item to its end.
    old[156 + 7] = kTrendU32;
    const uint32_t fields[8] = {1000, 3, 42, 0, 7, 8, 9, 10};
    std::memcpy(old.data() + 156 + 32, fields, sizeof fields);
    // OldLayout is a usable result, unlike Bad: the definition is filled in and its layout is
    // already raised to 1.
    ASSERT_EQ(ParseTrendStateFile(old.data(), old.size(), 1, &back), TrendStateResult::OldLayout);
    EXPECT_EQ(back.header.stateLayout, 1);
    EXPECT_EQ(back.items[0].lastSampleTime, 1000u);
    EXPECT_EQ(back.items[0].sampleCount, 3u);
    // Reading all eight bytes proves that the high word is zero as well: the old 42 must become a
    // 64-bit 42, with nothing left over beside it.
    EXPECT_EQ(At<uint64_t>(std::string(reinterpret_cast<char*>(back.items[0].accumulator), 8), 0), 42u);
    EXPECT_EQ(At<uint64_t>(std::string(reinterpret_cast<char*>(back.items[0].third), 8), 0), 10u);
}

TEST(TrendFiles, DefinitionFilesAreCheckedBeforeTheyAreUsed)
{
    DefinitionSpec spec;
    spec.items = {ItemSpec{}};
    // Refused, NotRunnable and Short are kept apart: a foreign or newer file, a readable file with
    // nothing to run, and a file that ends too early. An item takes 67 bytes here, so cutting 67 +
    // 1 removes the whole item and the last byte of the header.
    const struct {
        const char* what;
        void (*change)(DefinitionSpec&);
        size_t cut;
        TrendDefinitionResult want;
    } cases[] = {
        {"as written", [](DefinitionSpec&) {}, 0, TrendDefinitionResult::Ok},
        {"writer type 8", [](DefinitionSpec& d) { d.appType = 8; }, 0, TrendDefinitionResult::Refused},
        {"newer version", [](DefinitionSpec& d) { d.version = 3; }, 0, TrendDefinitionResult::Refused},
        {"mode 0", [](DefinitionSpec& d) { d.mode = 0; }, 0, TrendDefinitionResult::NotRunnable},
        {"no items", [](DefinitionSpec& d) { d.items.clear(); }, 0, TrendDefinitionResult::NotRunnable},
        {"item cut off", [](DefinitionSpec&) {}, 1, TrendDefinitionResult::Short},
        {"header cut off", [](DefinitionSpec&) {}, 67 + 1, TrendDefinitionResult::Short},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so one case's change does not reach the next.
        DefinitionSpec d = spec;
        c.change(d);
        std::string bytes = d.Bytes();
        bytes.resize(bytes.size() - c.cut);
        TrendDefinition def;
        EXPECT_EQ(ParseTrendDefinitionFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 2, "X", &def),
                  c.want)
            << c.what;
    }
}

TEST(TrendFiles, TheCapacityRuleCutsAndRefusesIn64Bits)
{
    // In the first row 10000 x 1000 bytes exceed the 4 MiB limit, so the count is cut to 4194304 /
    // 1000 = 4194. In the third row the product would wrap to 1 in 32 bits and seem to fit; in 64
    // bits not even one record fits, and the definition is accepted with 0 records.
    const struct {
        uint32_t count;
        uint32_t size;
        uint32_t freeBytes;
        bool accepted;
        uint32_t countAfter;
    } cases[] = {
        {10000, 1000, 64u << 20, true, 4194},
        {100, 16, (4u << 20) + 100, false, 100},          // no room
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, true, 0},  // count x size past 32 bits
        {10, 0, 64u << 20, false, 10},                     // size 0 refused
        {0, 16, 64u << 20, true, 0},
    };
    for (const auto& c : cases) {
        TrendDefinitionSettings s{};
        s.recordCount = c.count;
        s.recordSize = c.size;
        s.itemCount = 1;
        const TrendCapacity cap = ApplyTrendCapacity(s, c.freeBytes);
        EXPECT_EQ(cap.accepted, c.accepted) << c.count << " x " << c.size;
        // A refused definition keeps its record count; only an accepted one may have it cut.
        EXPECT_EQ(s.recordCount, c.countAfter) << c.count << " x " << c.size;
        EXPECT_LE(TrendDataBytes(s.recordCount, s.recordSize), kTrendDataCap);
    }
}

// ---- The engine on chosen times ---------------------------------------------------------

DefinitionSpec AverageMinMax()
{
    // All three items go into one 16-byte record: the u32 time at offset 0, then average, minimum
    // and maximum as floats at 4, 8 and 12. The tests below read the data file by these offsets.
    DefinitionSpec d;
    d.items = {ItemSpec{kTrendStatAverage}, ItemSpec{kTrendStatMinimum}, ItemSpec{kTrendStatMaximum}};
    return d;
}

TEST_F(TrendEngineTest, RecordsHoldTheirTimesAndStatisticsAndARestartContinuesTheCounter)
{
    Start();
    WriteDefinition("Flow", AverageMinMax());
    std::vector<float> samples;
    struct Want {
        uint32_t time;
        float avg, min, max;
    };
    std::vector<Want> want;
    for (uint32_t s = 0; s <= 100; ++s) {
        // The values rise and fall within each interval, so minimum and maximum are not simply its
        // first and last sample. The first ones are 0, 7, 14, 21, 5, 12, 19, 3, 10, 17, 1.
        const float v = static_cast<float>((s * 7) % 23);
        SetValue(v);
        Pass(kT0 + s);
        samples.push_back(v);
        if (s == 0) {
            // The data file has its full 800 bytes after the first pass, before a record is due.
            EXPECT_EQ(root.read("/qxData/Trend/log/Flow").size(), 50u * 16) << "reserved at creation";
        }
        // The sample taken at the record time still belongs to that record, so it is added before
        // this check. The first record covers 11 samples, seconds 0 to 10, with sum 109, minimum 0
        // and maximum 21; later records cover 10.
        if (s > 0 && s % 10 == 0) {
            double sum = 0;
            for (float x : samples)
                sum += x;
            want.push_back({kT0 + s, static_cast<float>(sum / static_cast<double>(samples.size())),
                            *std::min_element(samples.begin(), samples.end()),
                            *std::max_element(samples.begin(), samples.end())});
            samples.clear();
        }
    }
    const std::string data = root.read("/qxData/Trend/log/Flow");
    ASSERT_EQ(data.size(), 50u * 16);
    ASSERT_EQ(want.size(), 10u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(At<uint32_t>(data, i * 16), want[i].time) << i;
        EXPECT_FLOAT_EQ(At<float>(data, i * 16 + 4), want[i].avg) << i;
        EXPECT_EQ(At<float>(data, i * 16 + 8), want[i].min) << i;
        EXPECT_EQ(At<float>(data, i * 16 + 12), want[i].max) << i;
    }
    EXPECT_EQ(At<uint32_t>(data, 10 * 16), 0u) << "slot 10 not written yet";
    const std::string state = root.read("/qxData/Trend/ws/Flow");
    EXPECT_EQ(state.size(), 156u + 88u * 3);
    // Offset 140 of the state file is the record counter; the other tests read it there too.
    EXPECT_EQ(At<uint32_t>(state, 140), 10u);

    // A host reads the newest records through the item registers.
    uint8_t buf[65] = {};
    // The register number selects the column, 0 being the time, and the next argument counts back
    // from the newest record, starting at 1. Column 3 with argument 2 is therefore the maximum of
    // the last record but one.
    ASSERT_EQ(AppRegisterGet(kSlot, 0x00, 1, buf, sizeof buf, RegOrigin::Host), 4);
    EXPECT_EQ(At<uint32_t>(std::string(reinterpret_cast<char*>(buf), 4), 0), want[9].time);
    ASSERT_EQ(AppRegisterGet(kSlot, 0x03, 2, buf, sizeof buf, RegOrigin::Host), 4);
    EXPECT_EQ(At<float>(std::string(reinterpret_cast<char*>(buf), 4), 0), want[8].max);

    // A restart resumes from the state file.
    Stop();
    Start();
    for (uint32_t s = 101; s <= 110; ++s)
        Pass(kT0 + s);
    const std::string after = root.read("/qxData/Trend/log/Flow");
    // The eleventh record must land in slot 10. Had the counter started again at 0, it would have
    // overwritten slot 0.
    EXPECT_EQ(At<uint32_t>(after, 10 * 16), kT0 + 110);
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/Flow"), 140), 11u);
    EXPECT_EQ(At<uint32_t>(after, 9 * 16), want[9].time) << "older records kept";
}

TEST_F(TrendEngineTest, LoadingAppliesTheCapacityRule)
{
    Start();
    DefinitionSpec big = AverageMinMax();
    big.recordCount = 10000;
    big.recordSize = 1000;
    WriteDefinition("Big", big);
    DefinitionSpec room = AverageMinMax();
    room.recordCount = 100;
    WriteDefinition("NoRoom", room);
    DefinitionSpec zero = AverageMinMax();
    zero.recordSize = 0;
    zero.items.clear();
    std::string zeroBytes = AverageMinMax().Bytes();
    // Bytes 32 to 35 of the definition file are the record size; they are zeroed in the finished
    // bytes.
    std::memset(&zeroBytes[32], 0, 4);
    root.write("/qxData/Trend/Zero", zeroBytes);

    // Room for Big once cut (4 MiB kept back); then none for NoRoom.
    SetFreeSpace((4u << 20) + 4194000u + 156 + 3 * 88);
    Pass(kT0);
    const std::string bigFile = root.read("/qxData/Trend/Big");
    EXPECT_EQ(At<uint32_t>(bigFile, 36), 4194u) << "the definition file rewritten";
    EXPECT_EQ(root.read("/qxData/Trend/log/Big").size(), 4194000u);
    // The definition is removed and a pass run without it, so that writing it again makes it new
    // to the engine under the smaller free space.
    ASSERT_EQ(std::remove(root.host("/qxData/Trend/NoRoom").c_str()), 0);
    Pass(kT0 + 1);
    SetFreeSpace((4u << 20) + 100);
    WriteDefinition("NoRoom", room);
    Pass(kT0 + 2);
    const std::string noRoom = root.read("/qxData/Trend/NoRoom");
    // Bytes 45 and 46 hold the source of the mode: a constant of type I8 and its value. The cast
    // is needed because char may be signed.
    EXPECT_EQ(static_cast<uint8_t>(noRoom[45]), kTrendSrcConstI8);
    EXPECT_EQ(noRoom[46], 0) << "mode 0 in the file";
    // The 2020 bytes are 100 x 16 of data plus 156 + 3 x 88 of state; the 100 available are what
    // is left above the 4 MiB kept back.
    EXPECT_NE(DebugLog().find("File No Room \\Trend/NoRoom avail 100 < need 2020"), std::string::npos);
    EXPECT_FALSE(root.exists("/qxData/Trend/log/NoRoom"));
    EXPECT_FALSE(root.exists("/qxData/Trend/log/Zero")) << "record size 0 is never loaded";
    uint8_t count = 0;
    ASSERT_EQ(AppRegisterGet(kSlot, 240, 0, &count, 1), 1);
    EXPECT_EQ(count, 1);
}

TEST_F(TrendEngineTest, TriggeredModes)
{
    Start();
    // Mode 4, armed: the trigger item firing records at once and arms mode 5.
    DefinitionSpec armed = AverageMinMax();
    armed.mode = 4;
    armed.items[0].trigger = 8;  // greater than 5
    // The bytes are a little-endian float, 0x40A00000, which is 5.0. The comparison for Latch
    // below is 0x3F800000, which is 1.0.
    armed.items[0].compare = Source(kTrendSrcConstFloat, {0, 0, 0xA0, 0x40});
    WriteDefinition("Armed", armed);
    // Mode 3: a trigger that fired once stays set until the next record.
    DefinitionSpec latch = AverageMinMax();
    latch.mode = 3;
    latch.items[0].trigger = 3;  // equal to 1
    latch.items[0].compare = Source(kTrendSrcConstFloat, {0, 0, 0x80, 0x3F});
    WriteDefinition("Latch", latch);

    SetValue(0.0f);
    Pass(kT0);
    // The value 1 meets the condition of Latch for a single pass and stays below the threshold of
    // Armed. It is back at 0 long before the record is due at second 10.
    SetValue(1.0f);
    Pass(kT0 + 1);
    SetValue(0.0f);
    for (uint32_t s = 2; s < 10; ++s)
        Pass(kT0 + s);
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/Latch"), 140), 0u);
    Pass(kT0 + 10);
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/Latch"), 140), 1u) << "latched until the record";
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/Armed"), 140), 0u);
    EXPECT_EQ(root.read("/qxData/Trend/Armed")[46], 4);

    SetValue(9.0f);
    Pass(kT0 + 11);
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/Armed"), 140), 1u) << "recorded at once";
    // The new mode is written back to the definition file, not just kept in memory.
    EXPECT_EQ(root.read("/qxData/Trend/Armed")[46], 5);
    // Second 11 is off the ten-second grid, so this record can only come from the trigger.
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/log/Armed"), 0), kT0 + 11);
}

TEST_F(TrendEngineTest, StatisticsOfRecords)
{
    Start();
    CtrendApp* app = Trend();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Some expected values depend on the exact rule. The spread of 1, 2, 3 is 1 because the
    // squared deviations, 2 in total, are divided by n - 1. A sample equal to the limit is not
    // below it, so 4 and 1 out of four give 50 percent. The square-root average of 4 and 16 is ((2
    // + 4) / 2) squared, 9.
    const struct {
        const char* what;
        uint8_t statistic;
        std::vector<float> samples;
        float want;
    } cases[] = {
        {"non-zero average", kTrendStatNonZeroAverage, {0, 2, 4}, 3.0f},
        {"spread of one", kTrendStatSpread, {7}, 0.0f},
        {"spread", kTrendStatSpread, {1, 2, 3}, 1.0f},
        {"minimum past a NaN", kTrendStatMinimum, {5, nan, 3}, 3.0f},
        {"NaN does not replace", kTrendStatMinimum, {5, nan}, 5.0f},
        {"maximum", kTrendStatMaximum, {5, 9, 3}, 9.0f},
        {"range", kTrendStatRange, {5, 9, 3}, 6.0f},
        {"sum", kTrendStatSum, {5, 9, 3}, 17.0f},
        {"percent below 5", kTrendStatPercentBelow, {4, 5, 6, 1}, 50.0f},
        {"square-root average", kTrendStatSqrtAverage, {4, 16}, 9.0f},
    };
    for (const auto& c : cases) {
        TrendDefinition def;
        std::snprintf(def.header.fileName, sizeof def.header.fileName, "S%u", c.statistic);
        def.header.s.recordCount = 4;
        def.header.s.recordSize = 8;
        def.header.s.itemCount = 1;
        // The definition has one item, so index 99 names none of them as the trigger.
        def.header.s.triggerItem = 99;
        TrendItem item{};
        item.source = ValueRegister();
        item.type = kTrendFloat;
        item.statistic = c.statistic;
        item.recordOffset = 4;
        item.compare = Source(kTrendSrcConstFloat, {0, 0, 0xA0, 0x40});  // 5
        def.items.push_back(item);
        uint32_t t = kT0;
        for (float v : c.samples) {
            SetValue(v);
            // Sampling and recording are called directly here, without Pass, so no record interval
            // or mode plays a part.
            SampleTrendItems(app, def, 1, t++);
        }
        WriteTrendRecord(app, def);
        float out = 0;
        std::memcpy(&out, def.items[0].output, 4);
        EXPECT_FLOAT_EQ(out, c.want) << c.what;
        EXPECT_EQ(def.header.recordCounter, 1u);
    }
    FlushTrendFileJobs();
}

TEST_F(TrendEngineTest, ADeletedDefinitionTakesItsFilesWithinOneCycle)
{
    Start();
    WriteDefinition("Gone", AverageMinMax());
    // The second definition is the control: the purge must take only the files whose definition is
    // gone.
    WriteDefinition("Kept", AverageMinMax());
    Pass(kT0);
    ASSERT_TRUE(root.exists("/qxData/Trend/log/Gone"));
    ASSERT_TRUE(root.exists("/qxData/Trend/ws/Gone"));
    ASSERT_EQ(std::remove(root.host("/qxData/Trend/Gone").c_str()), 0);
    Pass(kT0 + 1);
    EXPECT_FALSE(root.exists("/qxData/Trend/log/Gone"));
    EXPECT_FALSE(root.exists("/qxData/Trend/ws/Gone"));
    EXPECT_TRUE(root.exists("/qxData/Trend/log/Kept"));
    uint8_t count = 0;
    ASSERT_EQ(AppRegisterGet(kSlot, 240, 0, &count, 1), 1);
    EXPECT_EQ(count, 1);
}

TEST_F(TrendEngineTest, AStateFileWithMoreItemsThanItsDefinitionIsNotUsed)
{
    Start();
    WriteDefinition("Flow", AverageMinMax());
    // A state image claiming 200 items for a definition of 3.
    TrendStateHeader h{};
    h.stateLayout = 1;
    h.s.itemCount = 200;
    h.recordCounter = 99;
    std::string state(reinterpret_cast<const char*>(&h), sizeof h);
    // The file is as long as its 200 items require, so it is not refused for being short; only the
    // comparison with the definition's 3 items can reject it.
    state.append(88 * 200, '\0');
    root.write("/qxData/Trend/ws/Flow", state);
    Pass(kT0);
    const std::string now = root.read("/qxData/Trend/ws/Flow");
    EXPECT_EQ(now.size(), 156u + 88u * 3) << "loaded from the definition instead";
    // The counter of 99 from the rejected file must not leak into the new state.
    EXPECT_EQ(At<uint32_t>(now, 140), 0u);
}

}  // namespace
}  // namespace qx::trendtest

namespace qx::trendtest {
namespace {

TEST_F(TrendEngineTest, ADirectoryThatCannotBeListedPurgesNothing)
{
    Start();
    WriteDefinition("Flow", AverageMinMax());
    Pass(kT0);
    // The definitions directory replaced by a file: no listing at all.
    ASSERT_EQ(std::rename(root.host("/qxData/Trend").c_str(), root.host("/qxData/Kept").c_str()), 0);
    root.write("/qxData/Trend", "not a directory");
    Pass(kT0 + 1);
    uint8_t count = 0;
    ASSERT_EQ(AppRegisterGet(kSlot, 240, 0, &count, 1), 1);
    EXPECT_EQ(count, 1) << "kept through a failed listing";
    ASSERT_EQ(std::remove(root.host("/qxData/Trend").c_str()), 0);
    ASSERT_EQ(std::rename(root.host("/qxData/Kept").c_str(), root.host("/qxData/Trend").c_str()), 0);
    for (uint32_t s = 2; s <= 10; ++s)
        Pass(kT0 + s);
    EXPECT_TRUE(root.exists("/qxData/Trend/log/Flow"));
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/Flow"), 140), 1u) << "the same definition records on";
}

}  // namespace
}  // namespace qx::trendtest

namespace qx::trendtest {
namespace {

TEST_F(TrendEngineTest, TheWriterThreadWritesJobsInOrderBehindItsMarker)
{
    Start();
    AppThreadsEnabled.store(1);
    ASSERT_TRUE(QueueTrendFileJob("\\Trend\\log", "Jobs", 4, {1, 2, 3, 4}));
    // This job overlaps the last two bytes of the one before, so the order shows in the file: in
    // order, bytes 6 and 7 are 9 9; reversed, they would be 3 4.
    ASSERT_TRUE(QueueTrendFileJob("\\Trend\\log", "Jobs", 6, {9, 9}));
    FlushTrendFileJobs();
    // The length is given because the expected bytes begin with zeros, where a plain string
    // literal would end. Bytes 0 to 3 lie before the first job's offset and read as zero.
    EXPECT_EQ(root.read("/qxData/Trend/log/Jobs"), std::string("\0\0\0\0\x01\x02\x09\x09", 8));
    EXPECT_TRUE(root.exists("/qxData/.TrendLock")) << "closed, kept while the writer runs";
    // Stopped: what comes later is dropped, and the marker goes.
    StopTrendFileWriter();
    EXPECT_FALSE(root.exists("/qxData/.TrendLock"));
    EXPECT_FALSE(QueueTrendFileJob("\\Trend\\log", "Jobs", 0, {7}));
    FlushTrendFileJobs();
    // Byte 0 would be 7 if the refused job had been written after all.
    EXPECT_EQ(root.read("/qxData/Trend/log/Jobs")[0], 0);
    AppThreadsEnabled.store(0);
}

}  // namespace
}  // namespace qx::trendtest

namespace qx::trendtest {
namespace {

// The tick of the Trend System thread, one second per Step; a Step returns
// once the thread is back waiting, so the pass it let run is complete.
class SteppedClock : public FlowMeasurementClock {
public:
    uint32_t LocalSeconds() override { return now.load(); }
    uint64_t MonotonicMs() override { return 1000ull * now.load(); }
    // Entering this method tells the test that the thread has finished its previous pass.
    bool WaitTick() override
    {
        std::unique_lock<std::mutex> l(m_mutex);
        ++m_waits;
        m_cv.notify_all();
        for (;;) {
            // Ticks are counted rather than flagged, so one given before the thread waits is not
            // lost. A pending tick is also delivered before a stop request is looked at.
            if (m_ticks > m_taken) {
                ++m_taken;
                return true;
            }
            if (AppExiting.load() || OSAL_thread_stopRequested())
                return false;
            // The exit and stop flags do not signal this condition variable, so the wait ends
            // every 10 ms to check them again.
            m_cv.wait_for(l, std::chrono::milliseconds(10));
        }
    }
    // Must be called before the first Step. Otherwise Step could take the thread's first arrival
    // for the end of a pass that has not yet run.
    void WaitForThread()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [&] { return m_waits > 0; });
    }
    void Step()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        // The arrivals are read under the same lock that gives the tick, so only a later arrival
        // ends the wait. There is no timeout: if the thread ends instead of coming back, Step does
        // not return.
        const uint64_t waits = m_waits;
        ++m_ticks;
        m_cv.notify_all();
        m_cv.wait(l, [&] { return m_waits > waits; });
        // Time moves on only after the pass, so the whole pass sees one unchanging second.
        now.fetch_add(1);
    }
    // Atomic because the engine's thread reads it without the mutex; the three counters below are
    // touched only while holding it.
    std::atomic<uint32_t> now{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_ticks = 0;
    uint64_t m_taken = 0;
    uint64_t m_waits = 0;
};

class TrendThreadTest : public TrendEngineTest {
protected:
    void TearDown() override
    {
        TrendEngineTest::TearDown();
        // The clock is a member of this fixture, so the engine must drop its pointer before the
        // fixture is destroyed.
        SetTrendSystemClock(nullptr);
    }
    SteppedClock clock;
};

TEST_F(TrendThreadTest, TheTrendSystemThreadRecordsOnItsTicks)
{
    clock.now = kT0;
    // Set before Start, so that the thread waits on this clock from its first tick.
    SetTrendSystemClock(&clock);
    WriteDefinition("Flow", AverageMinMax());
    Start(true);
    ASSERT_TRUE(TrendSystemThreadRunning());
    clock.WaitForThread();
    // Two tops of second of the start gate ("delay=2"), then a pass per tick.
    clock.Step();
    clock.Step();
    const uint32_t firstPass = clock.now.load();
    // Eleven passes cover firstPass to firstPass + 10. Should firstPass itself be a multiple of
    // ten, where no record is expected yet, the last pass still reaches the next one.
    for (int i = 0; i <= 10; ++i) {
        SetValue(static_cast<float>(i));
        clock.Step();
    }
    FlushTrendFileJobs();
    const std::string data = root.read("/qxData/Trend/log/Flow");
    ASSERT_EQ(data.size(), 50u * 16);
    const uint32_t recordTime = At<uint32_t>(data, 0);
    EXPECT_GT(recordTime, firstPass);
    EXPECT_EQ(recordTime % 10, 0u);
    EXPECT_LE(GetTrendSystemTiming().last, GetTrendSystemTiming().largest);
    Stop();
    EXPECT_FALSE(TrendSystemThreadRunning()) << "ends with the last trend app";
}

}  // namespace
}  // namespace qx::trendtest
