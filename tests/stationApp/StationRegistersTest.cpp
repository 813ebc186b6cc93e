// Register rules of the station app and its pick lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "stationApp/StationFixture.h"

namespace qx::test {
namespace {

// expected is the number of bytes taken: 1 for array 0, 4 for the long and float arrays, 0 for a
// refusal.
struct WriteCase {
    const char* what;
    uint8_t array;
    uint16_t index;
    int32_t value;  // the byte, long or float value by array
    int expected;
    int32_t event;  // the code recorded, -1 none
};

TEST_F(StationTest, WriteRules)
{
    Frame();
    // The order matters, since each case starts from the state the earlier ones left. Writing DO
    // input 3 a second time records nothing only because the case before has already set it.
    const WriteCase cases[] = {
        {"DO input 2 is refused", 0, 7, 2, 0, -1},
        {"DO input 3 on a gas station", 0, 7, 3, 1, 27},
        {"DO input 3 again: no event", 0, 7, 3, 1, -1},
        {"DO input 6 is refused", 0, 7, 6, 0, -1},
        {"totalizer size 11 is refused", 0, 0, 11, 0, -1},
        {"totalizer size 0 is refused", 0, 0, 0, 0, -1},
        {"switcher size above the totalizer size", 0, 2, 3, 0, -1},
        {"switcher size 2", 0, 2, 2, 1, 34},
        {"period 61 is refused", 0, 21, 61, 0, -1},
        {"period 15", 0, 21, 15, 1, 40},
        {"current tube index is read only", 0, 5, 1, 0, -1},
        {"items per kind is read only", 0, 17, 3, 0, -1},
        {"auto-reset delay 0 is refused", 2, 0, 0, 0, -1},
        {"auto-reset delay 3600", 2, 0, 3600, 4, 64},
        {"event capacity is read only", 2, 5, 1, 0, -1},
        {"sampler accumulation takes only 0", 3, 3, 5, 0, -1},
        {"sampler accumulation 0", 3, 3, 0, 4, -1},
        {"negative low limit is refused", 3, 0, -1, 0, -1},
        {"high limit", 3, 1, 500, 4, 38},
        {"S0 is read only", 3, 4, 1, 0, -1},
    };
    for (const WriteCase& c : cases) {
        // Taken anew for each case, so the check sees only the events of this one write and an
        // unexpected extra event fails as well.
        const size_t before = EventCount();
        int rc = 0;
        if (c.array == 0)
            rc = SetU8(c.index, static_cast<uint8_t>(c.value));
        else if (c.array == 2)
            rc = SetI32(c.index, c.value);
        else
            rc = SetF(c.index, static_cast<float>(c.value));
        EXPECT_EQ(rc, c.expected) << c.what;
        const std::vector<uint32_t> fresh = CodesSince(before);
        if (c.event < 0)
            EXPECT_TRUE(fresh.empty()) << c.what;
        else
            EXPECT_EQ(fresh, (std::vector<uint32_t>{static_cast<uint32_t>(c.event)})) << c.what;
    }
    // Event 27 carries the previous input as its old value.
    const std::vector<uint32_t> codes = Codes();
    const auto at = std::find(codes.begin(), codes.end(), 27u);
    ASSERT_NE(at, codes.end());
    // The position in the newest-first list is also the offset into the event registers: 3.500 + e
    // holds the old value and 3.1000 + e the new one.
    const uint16_t e = static_cast<uint16_t>(at - codes.begin());
    EXPECT_EQ(GetF(500 + e), 0.0f);
    EXPECT_EQ(GetF(1000 + e), 3.0f);
    // The table tried to write 1 here and 3 to the items per kind; both still read their own
    // values.
    EXPECT_EQ(GetI32(5), 500);
    EXPECT_EQ(GetU8(17), 10);
}

// Each reference of array 4 is found once for its read and its write: it
// reads back as written, the station's own and the switcher's log their
// event, past the lists both refuse.
TEST_F(StationTest, EveryReferenceReadsBackAndLogsItsEvent)
{
    Frame();
    const struct {
        uint16_t index;
        int64_t event;
    } cases[] = {{0, 47}, {1, 48}, {10, -1}, {179, -1}, {180, -1}, {349, -1},
                 {350, 42}, {361, 43}, {372, 44}, {383, 45}, {399, 46}};
    uint8_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Stepping n by 3 gives each case its own bytes, {1, 2, 3}, then {4, 5, 6} and so on, so a
        // read that lands on another case's reference can't pass.
        const Register r{n, static_cast<uint8_t>(n + 1), static_cast<uint16_t>(n + 2)};
        n += 3;
        const size_t events = Codes().size();
        ASSERT_EQ(SetR(c.index, r), 4);
        Register got{};
        ASSERT_EQ(AppRegisterGet(kStation, 4, c.index, &got, 4, RegOrigin::Host), 4);
        EXPECT_TRUE(got == r);
        if (c.event < 0) {
            EXPECT_EQ(Codes().size(), events);
        } else {
            ASSERT_EQ(Codes().size(), events + 1);
            EXPECT_EQ(Codes().front(), c.event);
        }
    }
    // Indexes 2 and 9 are the ends of the gap between the station's own references and the lists
    // starting at 10; 400 is one past the last accepted reference.
    for (uint16_t index : {2, 9, 400}) {
        Register got{};
        EXPECT_EQ(SetR(index, Register{1, 2, 3}), 0) << index;
        EXPECT_EQ(AppRegisterGet(kStation, 4, index, &got, 4, RegOrigin::Host), 0) << index;
    }
}

TEST_F(StationTest, EventLogClearLeavesEventClear)
{
    // The clear is itself recorded, after the log has been emptied, so the count is 1 and not 0.
    ASSERT_EQ(SetU8(20, 1), 1);
    EXPECT_EQ(GetI32(4), 1);
    char text[65] = {};
    ASSERT_EQ(AppRegisterGet(kStation, 5, 1000, text, 65), 65);
    EXPECT_STREQ(text, "Event Clear");
    ASSERT_EQ(AppRegisterGet(kStation, 5, 500, text, 65), 65);
    EXPECT_STREQ(text, "Station");
}

TEST_F(StationTest, RegisterTypesOfTheArrays)
{
    struct TypeCase {
        uint8_t array;
        int type;
        int size;
    };
    // Arrays 9 and 23 stand for those the station doesn't serve: they give the invalid type
    // together with size 0.
    const TypeCase cases[] = {
        {0, RegTypeSCHAR, 1},   {1, RegTypeSTRUCT, 3250}, {2, RegTypeSLONG, 4},  {3, RegTypeFLOAT, 4},
        {4, RegTypeREGISTER, 4}, {5, RegTypeSTRING, 65},  {7, RegTypeDOUBLE, 8}, {8, RegTypeUINT, 2},
        {15, RegTypeUCHAR, 1},  {16, RegTypeUCHAR, 1},    {9, RegTypeInvalid, 0}, {23, RegTypeInvalid, 0},
    };
    for (const TypeCase& c : cases) {
        EXPECT_EQ(AppRegisterGetType(kStation, c.array), c.type) << int(c.array);
        EXPECT_EQ(AppRegisterGetSize(kStation, c.array), c.size) << int(c.array);
    }
    // The unit group of record 20 (base volume rate).
    uint8_t group = 0;
    ASSERT_EQ(AppRegisterGet(kStation, 15, 20, &group, 1), 1);
    EXPECT_EQ(group, 10);
}

TEST_F(StationTest, UnitChangeRecordsItsEvent)
{
    const size_t before = EventCount();
    const uint8_t unit = 2;
    ASSERT_EQ(AppRegisterSet(kStation, 16, 28, &unit, 1, RegOrigin::Host), 1);
    EXPECT_EQ(CodesSince(before), (std::vector<uint32_t>{74}));
}

TEST(StationPickListTest, AFullTableStaysWithinTheList)
{
    // The 16 extra bytes are a guard: a write beyond the list would overwrite a 'G'.
    std::vector<char> list(kStationPickListSize + 16, 'G');
    StationPickList pick(list.data());
    std::string longName(70, 'n');
    int taken = 0;
    for (int i = 0; i < kStationAppList; ++i)
        taken += pick.Add(longName.c_str(), i) ? 1 : 0;
    // Even uncut, an entry takes at most 74 bytes: 70 for the name, two separators and two digits.
    // About 43 of them fit into 3250 bytes, hence more than 40 but not all.
    EXPECT_GT(taken, 40);
    EXPECT_LT(taken, kStationAppList);
    EXPECT_EQ(list[kStationPickListSize - 1], 0);          // the closing zero stays
    EXPECT_EQ(list[kStationPickListSize], 'G');            // nothing past the list
    // This entry needs only 4 bytes and might fit into the space left, yet it is refused: after
    // one refusal the list takes nothing more.
    EXPECT_FALSE(pick.Add("x", 1));                        // full stays full
    EXPECT_LE(std::strlen(list.data()), kStationPickListSize - 1);
}

class ManyRunsTest : public StationTest {
protected:
    std::vector<Row> Rows() const override
    {
        // The first four rows repeat the base table so that the slot constants stay valid. The
        // hundred added runs take slots 8 to 107, within the 120 slots.
        std::vector<Row> rows = {{10, "Dir = \\Holding"}, {4, ""}, {4, ""}, {kStationAppType, ""}};
        for (int i = 0; i < 100; ++i)
            rows.push_back({4, ""});
        return rows;
    }
    uint8_t Slots() const override { return 120; }
    void BeforeTable() override
    {
        std::lock_guard<std::mutex> lock(g_runLock);
        // Names of 60 characters make the lists overflow long before all runs are in. The letter
        // changes with the slot, so slot 5 is called "FFF...".
        for (int s = 0; s < 255; ++s)
            RunStandIn::names[static_cast<uint8_t>(s)] = std::string(60, static_cast<char>('A' + s % 26));
    }
};

TEST_F(ManyRunsTest, HundredRunsWithLongNamesKeepEveryListInBounds)
{
    Frame();
    EXPECT_GE(Station()->AppListCount(), 90);
    // The totalizer still has its size of 2, so only the first two tubes are accepted and the
    // other eight writes return 0. They succeed once the size is 10.
    for (int k = 0; k < 10; ++k)
        ASSERT_EQ(SetI32(10 + k, 20 + k), k < 2 ? 4 : 0);
    ASSERT_EQ(SetU8(0, 10), 1);
    for (int k = 2; k < 10; ++k)
        ASSERT_EQ(SetI32(10 + k, 20 + k), 4);
    ASSERT_EQ(SetU8(4, 1), 1);
    for (int n = 0; n < 10; ++n)
        ASSERT_EQ(SetI32(20 + n, 20 + n), 4);
    for (int n = 0; n < 3; ++n) {
        // The read is told the exact list size while the buffer is 8 bytes longer, so the 0xEE
        // behind the list shows whether anything was written past it.
        std::vector<uint8_t> buf(kStationPickListSize + 8, 0xEE);
        ASSERT_EQ(AppRegisterGet(kStation, 1, static_cast<uint16_t>(n), buf.data(), kStationPickListSize),
                  static_cast<int>(kStationPickListSize));
        EXPECT_EQ(buf[kStationPickListSize - 1], 0) << n;
        EXPECT_EQ(buf[kStationPickListSize], 0xEE) << n;
    }
}

}  // namespace
}  // namespace qx::test
