// The trend app: the value model, value sources, its registers (item
// arrays, definition registers, the shared name map) and its
// configuration, in a running table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "osal/osal_debug.h"
#include "qxBaseApp/TableFixture.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"
#include "trendApp/TrendValues.h"
#include "trendApp/aiuApp.h"
#include "trendApp/trendApp.h"
#include "tubeApp/TubeAppLibrary.h"

namespace {

// ---- Value model ---------------------------------------------------------------------

TEST(TrendValues, ConversionsTruncateSaturateAndKeepSignedness)
{
    struct Case {
        uint8_t from;
        TrendValue value;
        uint8_t to;
        TrendValue want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Type I8 is unsigned here, so 0xFF becomes 255, while I16 keeps its sign. Floats lose their
    // fraction towards zero and are held at the ends of a 32-bit target: 1.0e10 becomes 2147483647
    // or 4294967295, and -1.5 becomes 0 when unsigned. Narrower targets take the low bits instead:
    // 300.7 becomes 300, which is 0x12C, and leaves 0x2C = 44. NaN and an unknown source type give
    // 0.
    const Case cases[] = {
        {kTrendI8, TrendValueOf(uint8_t{0xFF}), kTrendI32, TrendValueOf(int32_t{255})},
        {kTrendFloat, TrendValueOf(3.9f), kTrendI32, TrendValueOf(int32_t{3})},
        {kTrendFloat, TrendValueOf(-3.9f), kTrendI32, TrendValueOf(int32_t{-3})},
        {kTrendFloat, TrendValueOf(-1.5f), kTrendU32, TrendValueOf(uint32_t{0})},
        {kTrendFloat, TrendValueOf(1.0e10f), kTrendI32, TrendValueOf(int32_t{2147483647})},
        {kTrendFloat, TrendValueOf(1.0e10f), kTrendU32, TrendValueOf(uint32_t{4294967295u})},
        {kTrendFloat, TrendValueOf(nan), kTrendU16, TrendValueOf(uint16_t{0})},
        {kTrendI16, TrendValueOf(int16_t{-2}), kTrendI32, TrendValueOf(int32_t{-2})},
        {kTrendI16, TrendValueOf(int16_t{-2}), kTrendFloat, TrendValueOf(-2.0f)},
        {kTrendU16, TrendValueOf(uint16_t{0xFFFE}), kTrendFloat, TrendValueOf(65534.0f)},
        {kTrendU32, TrendValueOf(uint32_t{0xFFFFFFFF}), kTrendDouble, TrendValueOf(4294967295.0)},
        {kTrendI32, TrendValueOf(int32_t{-7}), kTrendDouble, TrendValueOf(-7.0)},
        {kTrendI32, TrendValueOf(int32_t{0x12345}), kTrendU16, TrendValueOf(uint16_t{0x2345})},
        {kTrendFloat, TrendValueOf(300.7f), kTrendU8, TrendValueOf(uint8_t{44})},  // 300 & 0xFF
        {kTrendDouble, TrendValueOf(0.1), kTrendFloat, TrendValueOf(0.1f)},
        {kTrendFloat, TrendValueOf(0.0f), kTrendBool, TrendValueOf(uint8_t{0})},
        {kTrendI16, TrendValueOf(int16_t{-1}), kTrendBool, TrendValueOf(uint8_t{1})},
        {77, TrendValueOf(uint32_t{9}), kTrendU32, TrendValueOf(uint32_t{0})},
    };
    for (const Case& c : cases) {
        const TrendValue got = ConvertTrendValue(c.from, c.value, c.to);
        // All eight bytes are compared, so the bytes a narrow type does not use have to be zero as
        // well.
        EXPECT_EQ(std::memcmp(got.b, c.want.b, 8), 0) << int(c.from) << " -> " << int(c.to);
    }
    // An unknown target keeps the raw bytes.
    const TrendValue raw = TrendValueOf(uint64_t{0x0102030405060708ull});
    EXPECT_EQ(std::memcmp(ConvertTrendValue(kTrendU8, raw, 99).b, raw.b, 8), 0);
}

TEST(TrendValues, ComparisonsDifferencesAndAccumulation)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN counts as equal from either side, so a comparison with it never reports above or below.
    EXPECT_EQ(CompareTrendValues(kTrendFloat, TrendValueOf(nan), TrendValueOf(1.0f)), 0);
    EXPECT_EQ(CompareTrendValues(kTrendFloat, TrendValueOf(1.0f), TrendValueOf(nan)), 0);
    // The same bits order differently by type: as I8, 0xFF is 255 and greater than 1, while an I16
    // of -1 is less.
    EXPECT_EQ(CompareTrendValues(kTrendI8, TrendValueOf(uint8_t{0xFF}), TrendValueOf(uint8_t{1})), 1);
    EXPECT_EQ(CompareTrendValues(kTrendI16, TrendValueOf(int16_t{-1}), TrendValueOf(int16_t{1})), -1);
    EXPECT_EQ(CompareTrendValues(kTrendU16, TrendValueOf(uint16_t{0xFFFF}), TrendValueOf(uint16_t{1})), 1);
    EXPECT_EQ(CompareTrendValues(kTrendI32, TrendValueOf(int32_t{-5}), TrendValueOf(int32_t{-5})), 0);
    EXPECT_EQ(CompareTrendValues(kTrendCounter, TrendValueOf(uint32_t{2}), TrendValueOf(uint32_t{3})), -1);
    // An unknown type compares as equal, although 2 and 3 differ.
    EXPECT_EQ(CompareTrendValues(55, TrendValueOf(uint32_t{2}), TrendValueOf(uint32_t{3})), 0);

    // For packed bools the result marks the bits that agree: 1 and 1 give 0xFF, while 1 and 0
    // differ in the lowest bit and give 0xFE.
    EXPECT_EQ(TrendValueAs<uint8_t>(DiffTrendValues(kTrendBool, TrendValueOf(uint8_t{1}), TrendValueOf(uint8_t{1}))),
              0xFF);
    EXPECT_EQ(TrendValueAs<uint8_t>(DiffTrendValues(kTrendBool, TrendValueOf(uint8_t{1}), TrendValueOf(uint8_t{0}))),
              0xFE);
    // The difference is first minus second and stays in the item type, so 1 - 2 wraps to 0xFFFF.
    EXPECT_EQ(TrendValueAs<uint16_t>(DiffTrendValues(kTrendU16, TrendValueOf(uint16_t{1}), TrendValueOf(uint16_t{2}))),
              0xFFFF);
    EXPECT_EQ(TrendValueAs<float>(DiffTrendValues(kTrendFloat, TrendValueOf(5.5f), TrendValueOf(2.0f))), 3.5f);

    // The sum is a double whatever the type of the value added, so an I16 and a float can share
    // it: -3 + 1.5 = -1.5.
    TrendValue acc = TrendValueOf(0.0);
    EXPECT_EQ(AddTrendValue(kTrendI16, TrendValueOf(int16_t{-3}), &acc), 1);
    EXPECT_EQ(AddTrendValue(kTrendFloat, TrendValueOf(1.5f), &acc), 1);
    EXPECT_DOUBLE_EQ(TrendValueAs<double>(acc), -1.5);
    // The return value tells whether the type could be added; an unknown one gives 0.
    EXPECT_EQ(AddTrendValue(66, TrendValueOf(1.5f), &acc), 0);
    // Bools are not summed but combined bit by bit: 0x0F with 0x01 leaves 0x0E, as an exclusive or
    // does.
    TrendValue bits = TrendValueOf(uint8_t{0x0F});
    AddTrendValue(kTrendBool, TrendValueOf(uint8_t{0x01}), &bits);
    EXPECT_EQ(bits.b[0], 0x0E);
}

TEST(TrendValues, RunningStatistics)
{
    // One item serves all the blocks, so each sets the fields its statistic reads and the rest
    // keep older values.
    TrendItem item{};
    item.type = kTrendFloat;
    // Non-zero average over 0, 2, 4: the zero sample does not count.
    item.statistic = kTrendStatNonZeroAverage;
    std::memcpy(item.accumulator, TrendValueOf(6.0).b, 8);
    // Only the samples 2 and 4 are counted, so the sum of 6 is divided by 2 and not by 3.
    item.sampleCount = 2;
    EXPECT_FLOAT_EQ(TrendValueAs<float>(GetTrendItemStatistic(item)), 3.0f);
    // Spread over one sample is 0; over 1, 2, 3 it is 1.
    item.statistic = kTrendStatSpread;
    // One sample leaves nothing to divide by once 1 is taken off the count, so the answer has to
    // be a plain 0.
    item.sampleCount = 1;
    std::memcpy(item.accumulator, TrendValueOf(5.0).b, 8);
    std::memcpy(item.second, TrendValueOf(25.0).b, 8);
    EXPECT_FLOAT_EQ(TrendValueAs<float>(GetTrendItemStatistic(item)), 0.0f);
    item.sampleCount = 3;
    std::memcpy(item.accumulator, TrendValueOf(6.0).b, 8);
    // The accumulator holds the sum and the second field the sum of squares: (14 - 6 * 6 / 3) / (3
    // - 1) is 1, and so is its root.
    std::memcpy(item.second, TrendValueOf(14.0).b, 8);
    EXPECT_FLOAT_EQ(TrendValueAs<float>(GetTrendItemStatistic(item)), 1.0f);
    // Range: maximum minus minimum, in the item type.
    item.statistic = kTrendStatRange;
    // Here the fields hold floats and not doubles, the minimum in the second and the maximum in
    // the third: 7.0 - 2.5 = 4.5. What the bytes mean depends on the statistic.
    std::memcpy(item.second, TrendValueOf(2.5f).b, 8);
    std::memcpy(item.third, TrendValueOf(7.0f).b, 8);
    EXPECT_FLOAT_EQ(TrendValueAs<float>(GetTrendItemStatistic(item)), 4.5f);
    // Percentage above: a count in the accumulator.
    item.statistic = kTrendStatPercentAbove;
    item.sampleCount = 4;
    // The accumulator is now a 64-bit whole number: 1 of 4 samples makes 25 percent.
    std::memcpy(item.accumulator, TrendValueOf(uint64_t{1}).b, 8);
    EXPECT_FLOAT_EQ(TrendValueAs<float>(GetTrendItemStatistic(item)), 25.0f);
    item.statistic = kTrendStatWeightedAverage;
    std::memcpy(item.accumulator, TrendValueOf(10.0).b, 8);
    // With a weight sum of 0 the answer is 0, not a division by zero.
    std::memcpy(item.second, TrendValueOf(0.0).b, 8);
    EXPECT_FLOAT_EQ(TrendValueAs<float>(GetTrendItemStatistic(item)), 0.0f);
}

TEST(TrendValues, ItemTypesAndRegisterTypes)
{
    // A bool item takes no whole bytes of a record and has no register type, so it cannot be read
    // as a register.
    EXPECT_EQ(TrendItemSize(kTrendBool), 0u);
    EXPECT_EQ(TrendItemRegType(kTrendBool), 0);
    EXPECT_EQ(TrendItemSize(kTrendDouble), 8u);
    EXPECT_EQ(TrendItemRegType(kTrendI8), RegTypeSCHAR);
    // The two mappings do not mirror each other: the widest float is served as a plain float, and
    // a bool register is recorded as U8.
    EXPECT_EQ(TrendItemRegType(kTrendFloat128), RegTypeFLOAT);
    EXPECT_EQ(TrendTypeOfRegType(RegTypeAISTRUCT), kTrendFloat);
    EXPECT_EQ(TrendTypeOfRegType(RegTypeBOOL), kTrendU8);
    // A text register has no trend type, and -1 says so.
    EXPECT_EQ(TrendTypeOfRegType(RegTypeSTRING), -1);
    EXPECT_TRUE(IsTrendWriterType(7));
    EXPECT_FALSE(IsTrendWriterType(8));
}

// ---- The app --------------------------------------------------------------------------------

class TrendAppTest : public qx::test::TempRootTest {
protected:
    static constexpr uint8_t kSlot = 4;

    void SetUp() override
    {
        DbgUseFile("/mmcData/Logs/test.log");
        RegisterTubeAppLibrary();
    }
    void TearDown() override
    {
        // The apps stop before the log is emptied, so they cannot add entries afterwards, and
        // nothing is left over for the next test.
        Stop();
        SystemLogEntry e;
        while (PopSystemLogEntry(&e)) {
        }
        DbgUseFile(nullptr);
    }
    // Puts the trend apps into consecutive slots from kSlot on. Start-up is completed only when
    // they are all in the table, and m_started is set last.
    void Start(int trendApps = 1, uint8_t type = kTrendAppType)
    {
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        for (int i = 0; i < trendApps; ++i)
            ASSERT_TRUE(StartAppInSlot(static_cast<uint8_t>(kSlot + i), type, "", "", true, 1));
        AppManager->StartupComplete();
        m_started = true;
    }
    void Stop()
    {
        // Tests that restart the table call this themselves and TearDown calls it again; the flag
        // makes a second call do nothing.
        if (!m_started)
            return;
        m_started = false;
        qx::test::StopTable();
    }
    // Null when the slot holds something else. The analysis app is found as well, because it
    // derives from the trend app.
    CtrendApp* Trend(uint8_t slot = kSlot) { return dynamic_cast<CtrendApp*>(GetApp(slot)); }

    // A loaded definition as the engine keeps it.
    static TrendDefinition* AddDefinition(CtrendApp* app, const char* name, std::vector<uint8_t> types,
                                          uint32_t recordCount)
    {
        auto d = std::make_unique<TrendDefinition>();
        std::snprintf(d->header.fileName, sizeof d->header.fileName, "%s", name);
        // A record starts with its 4-byte time, so the first item lies at offset 4. A bool adds
        // nothing: a float and a bool give offsets 4 and 8 and a record size of 8.
        uint32_t offset = 4;
        for (uint8_t type : types) {
            TrendItem item{};
            item.type = type;
            item.recordOffset = offset;
            offset += TrendItemSize(type);
            d->items.push_back(item);
        }
        d->header.s.itemCount = static_cast<uint32_t>(types.size());
        d->header.s.recordSize = offset;
        d->header.s.recordCount = recordCount;
        d->header.s.sampleInterval = 1;
        d->header.s.recordInterval = 1;
        // The app owns the definition from here on. The list holds pointers, so the one returned
        // stays valid when further definitions are added.
        app->Definitions().push_back(std::move(d));
        return app->Definitions().back().get();
    }

    template <typename T>
    static int Get(uint8_t array, uint16_t index, T* v)
    {
        uint8_t buf[65] = {};
        const int n = AppRegisterGet(kSlot, array, index, buf, sizeof buf);
        // v is overwritten even when the answer has size 0, so the returned size has to be checked
        // before v means anything.
        std::memcpy(v, buf, sizeof *v);
        return n;
    }

private:
    bool m_started = false;
};

TEST_F(TrendAppTest, TheAppCreatesTheSharedNameMapAndIsTheOnlyOne)
{
    Start();
    CtrendApp* t = Trend();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetType(), 7);
    EXPECT_FALSE(t->IsDisabled());
    EXPECT_STREQ(t->GetAppDir(), "\\Trend");
    EXPECT_EQ(t->DataDir(), "\\Trend\\log");
    EXPECT_EQ(t->StateDir(), "\\Trend\\ws");
    char options[65] = {};
    AppTableGetOptions(kSlot + 1, options);
    EXPECT_STREQ(options, "wait=1.0,delay=2");
    const std::string map = root.read("/qxData/Trend/Cfg/TrendMap.cfg");
    // The 808 bytes are a header of 8 and 32 entries of 25 bytes; 0x19 and 0x20 in the header are
    // those two numbers.
    ASSERT_EQ(map.size(), 808u);
    EXPECT_EQ(map.substr(0, 8), std::string("\x07\x02\x00\x00\x19\x00\x20\x00", 8));
    EXPECT_EQ(map.substr(8), std::string(800, '\0'));
    // Starting from 9 shows that the 0 checked below was really written by the read.
    uint8_t count = 9;
    EXPECT_EQ(Get(240, 0, &count), 1);
    EXPECT_EQ(count, 0);
    // One trend app per device.
    EXPECT_FALSE(StartAppInSlot(kSlot + 1, 7, "", "", false, 1));
    // A refused start must leave the slot empty, with no half-made app in it.
    EXPECT_EQ(GetApp(kSlot + 1), nullptr);
}

TEST_F(TrendAppTest, TheAnalysisAppKeepsItsNameAndTextAcrossARestart)
{
    Start(1, kAiuAppType);
    CtrendApp* a = Trend();
    // The same object passes as both classes, so the analysis app can be driven through the trend
    // app's methods.
    ASSERT_NE(dynamic_cast<CaiuApp*>(a), nullptr);
    EXPECT_FALSE(a->IsDisabled());
    EXPECT_STREQ(a->GetAppDir(), "\\Analysis");
    EXPECT_EQ(a->DefinitionsDir(), "\\Analysis");
    ASSERT_GT(a->SetName("Analysis trends"), 0);
    ASSERT_GT(a->SetText("stream 1"), 0);
    // Name and text have to be on disk before the restart below, which builds a new app from the
    // files.
    a->WriteConfig();
    const std::string cfg = root.read("/qxData/Analysis/aiu.cfg");
    ASSERT_EQ(cfg.size(), 68u);
    // The file is as long as the trend app's, but its first bytes differ, so the two kinds can be
    // told apart.
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x31\x01\x00", 3));
    EXPECT_FALSE(root.exists("/qxData/Analysis/Trend.cfg"));
    // The trend app's map is shared, not one of its own.
    EXPECT_TRUE(root.exists("/qxData/Trend/Cfg/TrendMap.cfg"));
    Stop();
    Start(1, kAiuAppType);
    char name[65] = {};
    char text[65] = {};
    // These come from a new object in the same directory tree, so they can only have been read
    // back from disk.
    ASSERT_GT(Trend()->GetName(name), 0);
    ASSERT_TRUE(Trend()->GetText(text));
    EXPECT_STREQ(name, "Analysis trends");
    EXPECT_STREQ(text, "stream 1");
    // A trend app beside it is its own app type and directory.
    ASSERT_TRUE(StartAppInSlot(kSlot + 1, kTrendAppType, "", "", false, 1));
    EXPECT_STREQ(Trend(kSlot + 1)->GetAppDir(), "\\Trend");
}

TEST_F(TrendAppTest, NameMapEntriesAnswerNothingWrittenAsNothingWritten)
{
    Start();
    char name[65] = {};
    std::strcpy(name, "Flow.trd");
    // 31 is the last of the 32 entries. The answer is the full register size of 65, not the length
    // of the name.
    EXPECT_EQ(AppRegisterSet(kSlot, 246, 31, name, sizeof name), 65);
    char back[65] = {};
    EXPECT_EQ(AppRegisterGet(kSlot, 246, 31, back, sizeof back), 65);
    EXPECT_STREQ(back, "Flow.trd");
    // Index equal to the entry count: nothing read, nothing written.
    EXPECT_EQ(AppRegisterGet(kSlot, 246, 32, back, sizeof back), 0);
    EXPECT_EQ(AppRegisterSet(kSlot, 246, 32, name, sizeof name), 0);
    // A name is cut at the entry size.
    std::memset(name, 'x', 64);
    // The write still answers 65 although only the first 25 of the 64 characters are kept, so the
    // return value does not reveal the cut.
    EXPECT_EQ(AppRegisterSet(kSlot, 246, 0, name, sizeof name), 65);
    EXPECT_EQ(AppRegisterGet(kSlot, 246, 0, back, sizeof back), 65);
    // Exactly 25 characters come back: a full entry has no room for a closing zero, and the read
    // has to supply the end.
    EXPECT_EQ(std::string(back), std::string(25, 'x'));
    EXPECT_EQ(root.read("/qxData/Trend/Cfg/TrendMap.cfg").size(), 808u);
    // A map that cannot be opened takes nothing; a read makes it anew.
    ASSERT_EQ(std::remove(root.host("/qxData/Trend/Cfg/TrendMap.cfg").c_str()), 0);
    // The two directions differ when the file is gone: a write answers 0 and creates nothing,
    // while the read after it makes an empty map of full size.
    EXPECT_EQ(AppRegisterSet(kSlot, 246, 1, name, sizeof name), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 246, 1, back, sizeof back), 65);
    EXPECT_STREQ(back, "");
    EXPECT_EQ(root.read("/qxData/Trend/Cfg/TrendMap.cfg").size(), 808u);
}

TEST_F(TrendAppTest, AMapOfAnotherKindIsMadeAnew)
{
    // Only the first header byte differs from a valid map, and four bytes of other content follow.
    // The length is given because the bytes contain zeros.
    root.write("/qxData/Trend/Cfg/TrendMap.cfg", std::string("\x08\x02\x00\x00\x19\x00\x20\x00junk", 12));
    Start();
    const std::string map = root.read("/qxData/Trend/Cfg/TrendMap.cfg");
    // The file is replaced as a whole: full size, with nothing left of the old 12 bytes.
    ASSERT_EQ(map.size(), 808u);
    EXPECT_EQ(map[0], 7);
}

TEST_F(TrendAppTest, ItemArraysAddressDefinitionAndItemAndReadRecordsByDistance)
{
    Start();
    CtrendApp* t = Trend();
    TrendDefinition* d0 = AddDefinition(t, "Def0", {kTrendFloat, kTrendBool}, 3);
    TrendDefinition* d1 = AddDefinition(t, "Def1", {kTrendU8, kTrendU16, kTrendI32}, 5);
    // The number of loaded definitions is kept apart from the list, so it has to be raised by
    // hand; 240.0 answers it.
    t->LoadedCount() = 2;
    std::memcpy(d0->items[0].output, TrendValueOf(12.5f).b, 8);
    std::memcpy(d1->items[2].output, TrendValueOf(int32_t{-9}).b, 8);

    uint8_t u8 = 0;
    EXPECT_EQ(Get(240, 0, &u8), 1);
    EXPECT_EQ(u8, 2);
    char text[65] = {};
    // For the definition arrays the index is the definition: 241 answers the name with its length,
    // 243 the number of items and 244 the number of records.
    EXPECT_EQ(AppRegisterGet(kSlot, 241, 1, text, sizeof text), 4);
    EXPECT_STREQ(text, "Def1");
    EXPECT_EQ(AppRegisterGet(kSlot, 241, 2, text, sizeof text), 0);
    EXPECT_EQ(Get(243, 1, &u8), 1);
    EXPECT_EQ(u8, 3);
    uint32_t u32 = 0;
    EXPECT_EQ(Get(244, 0, &u32), 4);
    EXPECT_EQ(u32, 3u);

    // 0x13: definition 1, item 3; 0x10: the record time of definition 1.
    EXPECT_EQ(AppRegisterGetType(kSlot, 0x13), RegTypeSLONG);
    EXPECT_EQ(AppRegisterGetSize(kSlot, 0x13), 4);
    EXPECT_EQ(AppRegisterGetType(kSlot, 0x10), RegTypeULONG);
    EXPECT_EQ(AppRegisterGetType(kSlot, 0x12), RegTypeUINT);
    // Definition 1 has three items, so 4 is one too many and has no type.
    EXPECT_EQ(AppRegisterGetType(kSlot, 0x14), 0);
    EXPECT_EQ(AppRegisterGetType(kSlot, 0x02), 0) << "a bool item has no register type";
    EXPECT_EQ(AppRegisterGetSize(kSlot, 0x02), 0);
    int32_t i32 = 0;
    // Index 0 is the current output; higher indexes go back through the stored records, 1 being
    // the newest.
    EXPECT_EQ(Get(0x13, 0, &i32), 4);
    EXPECT_EQ(i32, -9);
    float f = 0;
    EXPECT_EQ(Get(0x01, 0, &f), 4);
    EXPECT_EQ(f, 12.5f);
    EXPECT_EQ(Get(0x10, 0, &u32), 4);
    // The current time comes from a running clock, so only its presence can be checked.
    EXPECT_GT(u32, 0u);

    // Records: counter 4 of capacity 3 -> the newest is slot 0, then 2, 1.
    d0->header.recordCounter = 4;
    std::string data;
    // Each record is the time and the float, 8 bytes, since the bool adds none. Time and value
    // both spell the slot number, so a wrong slot shows in either.
    for (uint32_t slot = 0; slot < 3; ++slot) {
        const uint32_t time = 1000 + slot;
        const float v = 10.0f * static_cast<float>(slot);
        data.append(reinterpret_cast<const char*>(&time), 4);
        data.append(reinterpret_cast<const char*>(&v), 4);
    }
    root.write("/qxData/Trend/log/Def0", data);
    // Indexed by distance, so element 0 is only a filler. The newest slot is (4 - 1) % 3 = 0, and
    // going back from there wraps to 2 and then 1.
    const uint32_t slotOf[4] = {0, 0, 2, 1};
    for (uint16_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(Get(0x00, i, &u32), 4);
        EXPECT_EQ(u32, 1000 + slotOf[i]) << i;
        EXPECT_EQ(Get(0x01, i, &f), 4);
        EXPECT_EQ(f, 10.0f * static_cast<float>(slotOf[i])) << i;
    }
    EXPECT_EQ(Get(0x01, 4, &f), 0) << "beyond the record count";
    uint8_t buf[65];
    // Definition 1 is loaded but nothing was written for it, so a missing data file has to answer
    // 0.
    EXPECT_EQ(AppRegisterGet(kSlot, 0x11, 1, buf, sizeof buf), 0) << "no data file";
    EXPECT_EQ(AppRegisterGet(kSlot, 0x20, 0, buf, sizeof buf), 0) << "no definition 2";
}

TEST_F(TrendAppTest, RecordSizesOfAStateFileThatNoFileHoldsReadNothing)
{
    Start();
    CtrendApp* t = Trend();
    TrendDefinition* d = AddDefinition(t, "Huge", {kTrendFloat}, 3);
    // The file exists and holds no zero bytes, so an answer of 0 comes from the refused offset and
    // not from an empty file.
    root.write("/qxData/Trend/log/Huge", std::string(64, '\x11'));
    const struct {
        uint32_t recordCount;
        uint32_t recordSize;
        uint32_t recordCounter;
    } cases[] = {
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},           // the newest slot's offset overflows 64 bits
        {0xFFFFFFFFu, 0x80000001u, 0xFFFFFFFFu},
        {2, 0xFFFFFFFFu, 2},                       // past the end of the file
    };
    for (const auto& c : cases) {
        d->header.s.recordCount = c.recordCount;
        d->header.s.recordSize = c.recordSize;
        d->header.recordCounter = c.recordCounter;
        float f = 0;
        EXPECT_EQ(Get(0x01, 1, &f), 0) << c.recordCount << " x " << c.recordSize;
        // The time lies at the very start of the record, so this offset is 4 lower than the item's
        // and has to be refused on its own.
        EXPECT_EQ(Get(0x00, 1, &f), 0);
    }
}

TEST_F(TrendAppTest, SourcesGiveTheirValueInTheWantedType)
{
    Start();
    CtrendApp* t = Trend();
    TrendDefinition* d = AddDefinition(t, "Src", {kTrendFloat, kTrendU16}, 3);
    d->header.recordCounter = 42;
    std::memcpy(d->items[1].output, TrendValueOf(uint16_t{700}).b, 8);
    const auto source = [](uint8_t kind, std::vector<uint8_t> data) {
        TrendSource s{};
        s.kind = kind;
        // An empty vector may give a null pointer, which must not be passed to memcpy even for
        // zero bytes.
        if (!data.empty())
            std::memcpy(s.data, data.data(), data.size());
        return s;
    };
    struct Case {
        TrendSource s;
        uint8_t wanted;
        double want;
    };
    const uint8_t byteValue = 200;
    // The register source below reads this byte back, so it has to be in place before the cases
    // run.
    ASSERT_EQ(AppRegisterSet(kSlot, 254, 0, &byteValue, 1), 1);
    // Constants are stored lowest byte first: FE FF is -2 as I16, and 1, 0, 1, 0 is 65537. A
    // double has room for its upper six bytes only, so 1.0 ends in F0 3F and the lowest two count
    // as zero. Item outputs are numbered from 0, so 1 finds the 700, and 9, past the end, gives 0.
    // A register is named by slot, array and index.
    const Case cases[] = {
        {source(kTrendSrcConstI8, {0xFF}), kTrendI32, 255.0},
        {source(kTrendSrcConstI16, {0xFE, 0xFF}), kTrendI32, -2.0},
        {source(kTrendSrcConstU32, {1, 0, 1, 0}), kTrendDouble, 65537.0},
        {source(kTrendSrcConstFloat, {0, 0, 0xC0, 0x3F}), kTrendFloat, 1.5},
        {source(kTrendSrcConstDouble, {0, 0, 0, 0, 0xF0, 0x3F}), kTrendDouble, 1.0},
        {source(kTrendSrcCounter, {}), kTrendU32, 42.0},
        {source(kTrendSrcItemOutput, {1, 0, 0, 0}), kTrendFloat, 700.0},
        {source(kTrendSrcItemOutput, {9, 0, 0, 0}), kTrendFloat, 0.0},
        {source(kTrendSrcRegister, {kSlot, 254, 0, 0}), kTrendFloat, 200.0},
        {source(kTrendSrcRegister, {kSlot, 241, 0, 0}), kTrendU32, 0.0},  // a text: no value
        {source(99, {5}), kTrendU32, 0.0},
    };
    for (const Case& c : cases) {
        const TrendValue v = t->ReadTrendSource(*d, c.wanted, c.s);
        // Going through double lets one column of expected values serve each wanted type.
        EXPECT_DOUBLE_EQ(TrendValueToDouble(c.wanted, v), c.want) << int(c.s.kind);
    }
}

TEST_F(TrendAppTest, TheNameAndTextLiveInTheConfigurationFile)
{
    Start();
    ASSERT_GT(Trend()->SetName("Trends"), 0);
    ASSERT_GT(Trend()->SetText("all of them"), 0);
    // Setting the name and text is not relied on to store them; the file is written here, before
    // the restart.
    Trend()->WriteConfig();
    const std::string cfg = root.read("/qxData/Trend/Trend.cfg");
    ASSERT_EQ(cfg.size(), 68u);
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x07\x02\x00", 3));
    Stop();
    Start();
    char name[65] = {};
    Trend()->GetName(name);
    EXPECT_STREQ(name, "Trends");
    char text[65] = {};
    ASSERT_TRUE(Trend()->GetText(text));
    EXPECT_STREQ(text, "all of them");
    // Register texts 253 and 254 live in memory only.
    char area[65] = {};
    std::strcpy(area, "note");
    EXPECT_EQ(AppRegisterSet(kSlot, 253, 0, area, sizeof area), 65);
    char back[65] = {};
    // The answer is the whole 65-byte area and not the four characters of the note.
    EXPECT_EQ(AppRegisterGet(kSlot, 253, 0, back, sizeof back), 65);
    EXPECT_STREQ(back, "note");
}

}  // namespace
