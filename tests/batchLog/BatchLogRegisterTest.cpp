// The batch log app's register map: writes and the events they leave, the
// refusals of structure changes while a group is enabled, the record
// registers by age digit and the event registers.
#include <filesystem>
#include <functional>

#include "BlogRegisterFixture.h"

namespace qx::blogtest {
namespace {

TEST(BlogTexts, CauseListHas65ItemsAndEmptyItemsReadAsCauseN)
{
    const struct {
        uint32_t cause;
        const char* text;
    } rows[] = {{0, " "},
                {1, "Warm Start App"},
                {5, "Time Change"},
                {6, "Cause 6"},
                {10, "Group Enable"},
                {34, "Group Run"},
                {40, "Group Log Name"},
                {46, " Group Log Rollover Setpoint"},
                {50, "Grou Log Out of Memory"},
                {52, "Group Log Tube Type"},
                {53, "Cause 53"},
                {55, "Group Log Value Trigger"},
                {62, "Group Log String Persist"},
                {63, "Cause 63"},
                {64, "Cause 64"},
                {65, "Cause 65"},
                {4000000000u, "Cause 4000000000"}};
    for (const auto& r : rows) {
        char out[32];
        cBatchLogApp::SelectListItem(cBatchLogApp::kCauseList, r.cause, out);
        EXPECT_STREQ(out, r.text) << r.cause;
    }
    char out[32];
    cBatchLogApp::SelectListItem("a,b=5,c", 6, out);
    EXPECT_STREQ(out, "c");
    cBatchLogApp::SelectListItem("a,b=5,c", 1, out);
    EXPECT_STREQ(out, "Cause 1");
}

TEST(BlogTexts, SanitizeNameReplacesFileCharactersAndTrimsTheEnd)
{
    const struct {
        const char* in;
        uint32_t size;
        const char* out;
    } rows[] = {{"Run A", 32, "Run A"},          {"a\\b/c:d*e?f\"g<h>i|j", 32, "a_b_c_d_e_f_g_h_i_j"},
                {"name  __ ", 32, "name"},       {"abcdefgh", 4, "abc"},
                {"***", 32, ""},                 {"x y", 32, "x y"}};
    for (const auto& r : rows) {
        char out[40];
        std::memset(out, 'Z', sizeof out);
        cBatchLogApp::SanitizeName(out, r.in, r.size);
        EXPECT_STREQ(out, r.out) << r.in;
        for (uint32_t i = static_cast<uint32_t>(std::strlen(out)); i < r.size; ++i)
            EXPECT_EQ(out[i], 0) << r.in << " " << i;
    }
}

// The edge cases of the writes on a disabled cold-started group.
TEST_F(BlogRegTest, WritesOfADisabledGroupAndTheirEvents)
{
    StartBlog();
    const uint16_t before = EventCount();
    // Trigger type 6 is refused and leaves group and events as they were.
    EXPECT_EQ(Set<int8_t>(0, 20, 6), 0);
    EXPECT_EQ(Get<int8_t>(0, 20), 0);
    EXPECT_EQ(EventCount(), before);
    // A name, then the same name again: one event.
    EXPECT_EQ(SetText(6, LogIx(200, 0, 0), "Sales:1"), 32);
    EXPECT_EQ(Text(6, LogIx(200, 0, 0)), "Sales_1");
    EXPECT_EQ(EventCount(), before + 1);
    const BatchEventRecord e = NewestEvent();
    EXPECT_EQ(e.cause, 40u);
    EXPECT_EQ(e.group, 1);
    EXPECT_EQ(e.valueType, RegTypeSTRING);
    EXPECT_STREQ(reinterpret_cast<const char*>(e.oldValue), "Log-01");
    EXPECT_STREQ(reinterpret_cast<const char*>(e.newValue), "Sales_1");
    EXPECT_EQ(SetText(6, LogIx(200, 0, 0), "Sales:1"), 32);
    EXPECT_EQ(EventCount(), before + 1);
    // Trigger Day: the texts of the trigger list.
    EXPECT_EQ(Set<int8_t>(0, 20, kTrigDay), 1);
    EXPECT_EQ(Text(6, 3000), "Group Trigger Type");
    EXPECT_EQ(Text(6, 3500), "Manual");
    EXPECT_EQ(Text(6, 4000), "Day");
    // One Flow Rate column per log.
    ASSERT_EQ(Set<uint16_t>(1, LogIx(200, 0, 0), 3), 2);
    EXPECT_EQ(Set<uint16_t>(1, Col(10000, 0, 0, 0), kColOptFlowRate), 2);
    EXPECT_EQ(NewestEvent().cause, 59u);
    EXPECT_EQ(Set<uint16_t>(1, Col(10000, 0, 0, 2), kColOptFlowRate | kColOptWeight), 2);
    EXPECT_EQ(Get<uint16_t>(1, Col(10000, 0, 0, 0)), 0);
    EXPECT_EQ(Get<uint16_t>(1, Col(10000, 0, 0, 2)), kColOptFlowRate | kColOptWeight);
    // The header count: cause 53 has no text of its own.
    EXPECT_EQ(Set<uint16_t>(1, LogIx(500, 0, 0), 4), 2);
    EXPECT_EQ(Get<BatchEventRecord>(90, 0).cause, 53u);
    EXPECT_EQ(Text(6, 3000), "Cause 53");
    EXPECT_EQ(Text(6, 3500), "0");
    EXPECT_EQ(Text(6, 4000), "4");
    // A kind beyond the list is refused.
    EXPECT_EQ(Set<uint16_t>(1, Col(5000, 0, 0, 1), 9), 0);
    EXPECT_EQ(Set<uint16_t>(1, Col(5000, 0, 0, 1), kColMax), 2);
    EXPECT_EQ(Text(6, 4000), "Max");
}

// Structure writes: refused while the group is enabled, and when disabled
// they empty the group's rings (the header count does not).
TEST_F(BlogRegTest, StructureWritesAreRefusedWhileEnabledAndEmptyRingsWhenDisabled)
{
    WriteConfigFiles(RunningGroup(kTrigDay, 1), LogOf(2), {Column(kColSum, Input(0)), Column(kColMax, Input(1))});
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    Pass();
    Save();
    ASSERT_TRUE(std::filesystem::exists(root.host(std::string(kDir) + "Log_01_01.dat")));
    const struct {
        uint8_t array;
        uint16_t index;
        uint16_t value;
        bool emptiesRings;
    } rows[] = {{1, LogIx(200, 0, 0), 3, true}, {1, LogIx(400, 0, 0), 2, true}, {1, LogIx(500, 0, 0), 3, false},
                {1, 40, 2, true},               {1, Col(5000, 0, 0, 0), kColMean, false},
                {1, Col(10000, 0, 0, 1), kColOptNonZero, false}};
    for (const auto& r : rows) {
        ASSERT_EQ(Set<int8_t>(0, 10, 1), 1);
        Pass();
        const uint16_t events = EventCount();
        EXPECT_EQ(Set<uint16_t>(r.array, r.index, r.value), 0) << r.index;
        EXPECT_EQ(EventCount(), events) << r.index;
        ASSERT_EQ(Set<int8_t>(0, 10, 0), 1);
        ASSERT_NE(Blog()->LogRing(0, 0), nullptr);
        EXPECT_EQ(Set<uint16_t>(r.array, r.index, r.value), 2) << r.index;
        EXPECT_EQ(Get<uint16_t>(r.array, r.index), r.value) << r.index;
        EXPECT_EQ(Blog()->LogRing(0, 0) == nullptr, r.emptiesRings) << r.index;
        int got = -1;
        Get<uint32_t>(2, LogIx(300, 0, 0), &got);
        EXPECT_EQ(got == 0, r.emptiesRings) << "the record count answers only with a ring: " << r.index;
    }
}

// Column registers, kinds and names written on a disabled group, then the
// group enabled: each write's cause and values in the event registers.
TEST_F(BlogRegTest, EachWriteLeavesItsCauseInTheEventRegisters)
{
    StartBlog();
    const Register reg = Input(3);
    const struct {
        const char* what;
        std::function<int()> write;
        uint32_t cause;
        uint16_t group, log, item;
        int8_t type;
        const char* oldText;
        const char* newText;
    } rows[] = {
        {"column register", [&] { return Set<Register>(5, Col(5000, 0, 0, 0), reg); }, 57, 1, 1, 1, RegTypeREGISTER,
         "0.0.0", "5.10.3"},
        {"column kind", [] { return Set<uint16_t>(1, Col(5000, 0, 0, 0), kColAccumulator); }, 55, 1, 1, 1,
         RegTypeSTRING, "Mean", "Accumulator"},
        {"column name", [] { return SetText(6, Col(5000, 0, 0, 0), "Volume"); }, 56, 1, 1, 1, RegTypeSTRING,
         "Data-01", "Volume"},
        {"enable", [] { return Set<int8_t>(0, 10, 1); }, 10, 1, 0, 0, RegTypeSTRING, "Disabled", "Enabled"},
        {"trigger", [] { return Set<int8_t>(0, 20, kTrigHour); }, 14, 1, 0, 0, RegTypeSTRING, "Manual", "Hour"},
        {"capacity", [] { return Set<uint32_t>(2, 30, 60); }, 19, 1, 0, 0, RegTypeULONG, "100", "60"},
    };
    for (const auto& r : rows) {
        ASSERT_GT(r.write(), 0) << r.what;
        const BatchEventRecord e = NewestEvent();
        EXPECT_EQ(e.cause, r.cause) << r.what;
        EXPECT_EQ(Get<uint32_t>(2, 1500), r.cause) << r.what;
        EXPECT_EQ(Get<int8_t>(0, 1000), static_cast<int8_t>(r.group)) << r.what;
        EXPECT_EQ(Get<int8_t>(0, 1500), static_cast<int8_t>(r.log)) << r.what;
        EXPECT_EQ(Get<int8_t>(0, 2000), static_cast<int8_t>(r.item)) << r.what;
        EXPECT_EQ(Get<int8_t>(0, 2500), r.type) << r.what;
        char text[32];
        cBatchLogApp::SelectListItem(cBatchLogApp::kCauseList, r.cause, text);
        EXPECT_EQ(Text(6, 3000), text) << r.what;
        EXPECT_EQ(Text(6, 3500), r.oldText) << r.what;
        EXPECT_EQ(Text(6, 4000), r.newText) << r.what;
    }
    EXPECT_EQ(Get<uint16_t>(1, 8), 1);
    // The raw values: 32 bytes, the rest of the caller's 123 zeroed.
    uint8_t buf[123];
    std::memset(buf, 0xCC, sizeof buf);
    ASSERT_EQ(AppRegisterGet(kBlog, 7, 1500, buf, sizeof buf), 32);
    uint32_t v = 0;
    std::memcpy(&v, buf, 4);
    EXPECT_EQ(v, 60u);
    for (uint32_t i = 4; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0) << i;
    // Beyond the events held: refused.
    EXPECT_EQ(Text(6, static_cast<uint16_t>(3000 + EventCount())), "<refused>");
}

TEST_F(BlogRegTest, GroupNamesMustDifferFromTheFirstGroup)
{
    StartBlog();
    ASSERT_EQ(Set<uint16_t>(1, 8, 3), 2);
    EXPECT_EQ(NewestEvent().cause, 3u);
    EXPECT_EQ(Text(6, 11), "Group-02");
    EXPECT_EQ(SetText(6, 11, "Group-01"), 0);
    EXPECT_EQ(SetText(6, 10, "Group-02"), 0);
    EXPECT_EQ(SetText(6, 12, "Group-02"), 32);
    EXPECT_EQ(SetText(6, 11, "East"), 32);
    EXPECT_EQ(Text(6, 11), "East");
}

// A group added by the count comes back from the cold store's group file.
TEST_F(BlogRegTest, AGroupAddedByTheCountIsCopiedFromTheColdStore)
{
    BatchGroupHeader h = RunningGroup(kTrigHour);
    h.enabled = 0;
    h.batchState = kBatchNever;
    std::strcpy(h.name, "FromCold");
    const BatchLogDefHead log = LogOf(1);
    const BatchColumn c = Column(kColSum, Input(0));
    root.write("/Flash/qxCold/Blog-1/Group-02.cfg", kHeader + Block(3, 0, sizeof h, 1, &h) +
                                                  Block(6, 0, sizeof log, 1, &log) +
                                                  Block(7, 0, sizeof c, 1, &c) + EndBlock());
    StartBlog();
    ASSERT_EQ(Set<uint16_t>(1, 8, 2), 2);
    EXPECT_EQ(Text(6, 11), "FromCold");
    EXPECT_EQ(Get<int8_t>(0, 21), kTrigHour);
    EXPECT_TRUE(std::filesystem::exists(root.host(std::string(kDir) + "Group-02.cfg")));
}

// Record registers by age digit; two logs of a group at the same age.
TEST_F(BlogRegTest, RecordRegistersByAgeDigit)
{
    BatchGroupHeader h = RunningGroup(kTrigManual, 2);
    BatchLogDefHead l0 = LogOf(1);
    BatchLogDefHead l1 = LogOf(1);
    std::strcpy(l1.name, "Log-02");
    const BatchColumn c0 = Column(kColSnapEnd, Input(0));
    const BatchColumn c1 = Column(kColSnapEnd, Input(1));
    BatchLogConfig cfg{};
    cfg.groupCount = 1;
    cfg.eventCapacity = 100;
    const uint32_t n = sizeof cfg;
    root.write(std::string(kDir) + "Blog.cfg", kHeader + Raw(&n, 4) + Raw(&cfg, sizeof cfg));
    root.write(std::string(kDir) + "Group-01.cfg",
               kHeader + Block(3, 0, sizeof h, 1, &h) + Block(6, 0, sizeof l0, 1, &l0) +
                   Block(7, 0, sizeof c0, 1, &c0) + Block(6, 1, sizeof l1, 1, &l1) + Block(7, 0, sizeof c1, 1, &c1) +
                   EndBlock());
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    auto batch = [&](double a, double b) {
        SetInput(0, a);
        SetInput(1, b);
        Pass();
        ASSERT_EQ(Set<int8_t>(0, 90, 1), 1);  // stop: the record closes
        ASSERT_EQ(Set<int8_t>(0, 80, 1), 1);  // start the next
    };
    batch(10, 20);  // the batch loaded without a start time closes no record
    batch(11, 21);
    batch(12, 22);
    SetInput(0, 13);
    SetInput(1, 23);
    Pass();
    auto value = [](uint32_t l, uint32_t a) { return Get<double>(10, static_cast<uint16_t>(50 * (10 * l + a))); };
    // Age digit 0: the running values; 1: the newest record (the open one,
    // rewritten at the start), 2 and 3 the closed ones.
    EXPECT_DOUBLE_EQ(value(0, 0), 13);
    EXPECT_DOUBLE_EQ(value(1, 0), 23);
    EXPECT_DOUBLE_EQ(value(0, 2), 12);
    EXPECT_DOUBLE_EQ(value(1, 2), 22);
    EXPECT_DOUBLE_EQ(value(0, 3), 11);
    EXPECT_DOUBLE_EQ(value(1, 3), 21);
    EXPECT_DOUBLE_EQ(value(0, 2), 12) << "the cache answers per log";
    EXPECT_FLOAT_EQ(Get<float>(11, static_cast<uint16_t>(50 * 13)), 21.0f);
    // Header fields of a record and of the running state.
    EXPECT_EQ(Get<uint32_t>(13, 10 * 2), 1u) << "sequence of age 1";
    EXPECT_EQ(Get<uint32_t>(13, 10 * 2 + 5), 1u) << "value count";
    EXPECT_EQ(Get<uint32_t>(13, 5), 1u);
    // A column beyond the record, and a record the ring does not hold.
    DrainLog();
    int got = -1;
    Get<double>(10, 50 * 2 + 1, &got);
    EXPECT_EQ(got, 0);
    Get<double>(10, 50 * 9, &got);
    EXPECT_EQ(got, 0);
    const std::string log = DrainLog();
    EXPECT_NE(log.find("BLOG[6]HMI_F64 BAD PT Grp=1 Log=1 Data=2 Rec=2"), std::string::npos) << log;
    EXPECT_NE(log.find("BLOG[6]HMI_F64 BAD READ Grp=1 Log=1 Data=1 Rec=9"), std::string::npos) << log;
}

TEST_F(BlogRegTest, TheClockChangeEventCarriesBothTimes)
{
    StartBlog();
    const uint32_t v[3] = {0, At(3, 10, 26, 9, 5, 7), At(3, 10, 26, 10, 0, 0)};
    EXPECT_EQ(AppRegisterSet(kBlog, 9, 0, v, sizeof v), 1);
    EXPECT_EQ(NewestEvent().cause, 5u);
    EXPECT_EQ(Text(6, 3500), "3/10/2026 09:05:07") << "month/day/year";
    EXPECT_EQ(Text(6, 4000), "3/10/2026 10:00:00");
    EXPECT_EQ(AppRegisterGetType(kBlog, 9), RegTypeInvalid);
}

}  // namespace
}  // namespace qx::blogtest

namespace qx::blogtest {
namespace {

// Renaming a log of a running group starts a new batch at the next pass.
TEST_F(BlogRegTest, RenamingALogOfARunningGroupStartsANewBatch)
{
    WriteConfigFiles(RunningGroup(kTrigDay), LogOf(1), {Column(kColSum, Input(0))});
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    Pass();
    Pass();
    const uint32_t start = Get<uint32_t>(2, 80);
    const uint32_t records = Get<uint32_t>(2, 300);
    ASSERT_EQ(SetText(6, 200, "Renamed"), 32);
    EXPECT_EQ(Get<uint32_t>(2, 80), start) << "the batch goes on until the pass";
    Pass();
    EXPECT_GT(Get<uint32_t>(2, 80), start);
    EXPECT_EQ(Get<uint32_t>(2, 300), records + 1);
}

}  // namespace
}  // namespace qx::blogtest
