// The host-visible arithmetic of the Enron interface from byte buffers:
// archive pointers, the event ring's recount, minutes, clock values and the
// archive records built from meter-run records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qxCommon/TimeUtils.h"
#include "tubeApp/enronIfcApp/EnronRecords.h"

namespace {

// The initializer follows the member order of PackedDateTime: month, day, two-digit year, hour,
// minute, second. At(6, 1, 24, 8, 0, 0) is 1 June 2024, 08:00:00.
uint32_t At(uint8_t mo, uint8_t d, uint8_t y, uint8_t h, uint8_t mi, uint8_t s)
{
    const PackedDateTime t{mo, d, y, h, mi, s};
    return PackedDateToSeconds(&t);
}

// Copies bytes because record fields sit at unaligned offsets such as 6 or 30. Callers name T
// explicitly, since it sets the field's width, and keep offset + sizeof(T) inside the buffer.
template <typename T>
void Put(std::vector<uint8_t>& b, size_t offset, T v)
{
    std::memcpy(b.data() + offset, &v, sizeof v);
}

// Here i counts four-byte fields, not bytes: field 3 is read from bytes 12 to 15.
float Field(const std::vector<uint8_t>& b, size_t i)
{
    float v = 0;
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
}

TEST(EnronRecords, ArchivePointerNamesTheNewestRecordAndCapacityZeroNone)
{
    struct Case {
        uint16_t capacity, seq;
        float pointer;
    } cases[] = {
        {840, 0, 840.0f}, {840, 1, 1.0f}, {840, 841, 1.0f}, {970, 3, 3.0f}, {50, 0, 50.0f}, {0, 7, 0.0f}, {1, 0, 1.0f},
    };
    // The pointer runs from 1 to the capacity, so a sequence number that is a multiple of the
    // capacity gives the capacity and not 0: 841 of 840 gives 1, and 0 of 840 gives 840.
    for (const Case& c : cases)
        EXPECT_EQ(EnronArchivePointer(c.capacity, c.seq), c.pointer) << c.capacity << " " << c.seq;
}

TEST(EnronRecords, AnArchiveIndexNamesTheNewestRecordOfItsSlotAlsoPastAWrap)
{
    // The result is the latest sequence number not after newest whose remainder by the capacity is
    // the slot. Numbers run below the largest multiple of the capacity that fits 16 bits, so slots
    // keep their place across the wrap. With capacity 10 that multiple is 65530: slot 7 with
    // newest 5 lies 8 back, at -3, which is 65527.
    struct Case {
        uint32_t slot, newest;
        uint16_t capacity;
        uint32_t seq;
    } cases[] = {
        {0, 5, 10, 0}, {3, 23, 10, 23}, {4, 23, 10, 14}, {7, 5, 10, 65527}, {9, 0, 10, 65529}, {0, 0, 10, 0},
        {2, 1, 840, 65520 - 840 + 2}, {0, 3, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EnronSequenceOfSlot(c.slot, c.newest, c.capacity), c.seq) << c.slot << " " << c.newest;
}

TEST(EnronRecords, RecountKeepsAtMostACapacityOfUnreadEvents)
{
    // The unread count is write minus read modulo M, capped at the capacity; on a cap, read moves
    // up to write minus capacity. For write 60 and read 65450, M is 65500 and 110 events are open:
    // 100 stay, and read becomes 60 - 100 + 65500 = 65460.
    struct Case {
        uint16_t capacity;
        EnronRing in;
        uint16_t unread, read;
    } cases[] = {
        {100, {15, 0, 0, 0}, 15, 0},
        {100, {250, 0, 0, 0}, 100, 150},
        {100, {0, 65499, 65499, 0}, 1, 65499},  // wrapped: M = 65500
        {100, {150, 65000, 0, 0}, 100, 50},
        {100, {30, 65450, 0, 0}, 80, 65450},
        {100, {60, 65450, 0, 0}, 100, 65460},
        {0, {9, 3, 3, 6}, 0, 9},  // no ring
    };
    for (const Case& c : cases) {
        // The recount changes the ring in place, so a copy keeps the input for the failure text.
        EnronRing r = c.in;
        EnronRecount(&r, c.capacity);
        EXPECT_EQ(r.unread, c.unread) << c.in.write << "/" << c.in.read;
        EXPECT_EQ(r.read, c.read) << c.in.write << "/" << c.in.read;
    }
    // With capacity 100 the indexes end at 65499, the last one below M = 65500.
    EXPECT_EQ(EnronNextIndex(65499, 100), 0);
    EXPECT_EQ(EnronNextIndex(5, 0), 0);
}

TEST(EnronRecords, MinutesAndClockValues)
{
    EXPECT_FLOAT_EQ(EnronMinutes(3600), 60.0f);
    // Seconds are written as hundredths, not as a fraction of a minute: 90 s is 1 min 30 s, so
    // 1.30 and not 1.5.
    EXPECT_FLOAT_EQ(EnronMinutes(90), 1.30f);
    const uint32_t eight = At(6, 1, 24, 8, 0, 0);
    // A time value is read as HHMMSS and keeps the date of the base, a date value as MMDDYY and
    // keeps its 08:00:00. Out-of-range parts, values of more than six digits, negatives and
    // non-finite floats are refused.
    struct Case {
        float value;
        bool time;
        bool ok;
        uint32_t result;
    } cases[] = {
        {93015.0f, true, true, At(6, 1, 24, 9, 30, 15)},
        {123125.0f, false, true, At(12, 31, 25, 8, 0, 0)},
        {256199.0f, false, false, 0},
        {250000.0f, true, false, 0},
        {-1.0f, true, false, 0},
        {1e7f, true, false, 0},
        {std::numeric_limits<float>::quiet_NaN(), true, false, 0},
        {std::numeric_limits<float>::infinity(), false, false, 0},
        {23130.0f, false, false, 0},  // 2/31
    };
    for (const Case& c : cases) {
        // 7 is a marker: a refused value must leave the output untouched.
        uint32_t t = 7;
        EXPECT_EQ(EnronApplyClockValue(eight, c.value, c.time, &t), c.ok) << c.value;
        EXPECT_EQ(t, c.ok ? c.result : 7u) << c.value;
    }
    EXPECT_FLOAT_EQ(EnronDate(eight), 60124.0f);
    EXPECT_FLOAT_EQ(EnronTime(eight + 61), 80101.0f);
}

TEST(EnronRecords, DefaultEventMapMovesIntoTheDeviceBlock)
{
    struct Case {
        uint8_t block;
        uint16_t code, reg;
    } cases[] = {{0, 1, 7004}, {2, 1, 9004}, {2, 8, 5507}, {1, 9, 1276}, {3, 13, 65535}, {1, 0, 0}, {1, 2, 0}};
    // The checked access throws if a map has no entry for the code, so the length of the map is
    // tested too.
    for (const Case& c : cases)
        EXPECT_EQ(EnronDefaultEventMap(c.block).at(c.code), c.reg) << int(c.block) << " " << c.code;
}

TEST(EnronRecords, ArchiveRecordsCarryTheMeterRunFieldsInEnronOrder)
{
    const uint32_t start = At(6, 1, 24, 9, 0, 0);
    std::vector<uint8_t> lp(38, 0);
    Put<uint32_t>(lp, 0, start);
    Put<float>(lp, 6, 7.0f);
    Put<float>(lp, 10, 514.7f);
    Put<float>(lp, 14, 60.0f);
    Put<float>(lp, 18, 2.0f);
    Put<float>(lp, 22, 11.0f);
    Put<float>(lp, 26, 12.0f);
    // Both 16-bit spans are 3600 s, which gives 60 minutes of flow and an end stamp one hour after
    // the start.
    Put<uint16_t>(lp, 30, 3600);
    Put<uint16_t>(lp, 32, 3600);
    std::vector<uint8_t> day(101, 0);
    Put<uint32_t>(day, 0, start);
    Put<float>(day, 13, 3.0f);
    Put<float>(day, 17, 21.0f);
    Put<float>(day, 21, 22.0f);
    // Flow time and period differ here: 90 s gives 1.30 minutes, while 86400 s moves the date
    // stamp on to 2 June.
    Put<uint32_t>(day, 25, 90);
    Put<uint32_t>(day, 33, 86400);
    Put<float>(day, 40, 114.7f);
    Put<float>(day, 60, 8.0f);
    Put<float>(day, 80, 40.0f);
    // Class 1 multiplies the stored value by the root of the absolute temperature, with 459.67
    // turning deg F into deg R: 2.0 * sqrt(519.67) is about 45.59. Class 3 carries the stored 2.0
    // as it is.
    const float sq60 = static_cast<float>(2.0 * std::sqrt(60.0 + 459.67));
    const float sq40 = static_cast<float>(3.0 * std::sqrt(40.0 + 459.67));
    // The record is stamped with the end of its period, the time as HHMM: 09:00 plus 3600 s gives
    // 1000. Pressure is stored absolute and served less the 14.7 passed in, so 514.7 becomes 500.
    // Class 3 has eight fields because it leaves out the one that class 1 carries before the time.
    struct Case {
        uint8_t cls;
        bool daily;
        std::vector<float> fields;
    } cases[] = {
        {1, false, {60.0f, 12.0f, 11.0f, sq60, 60.0f, 500.0f, 7.0f, 1000.0f, 60124.0f}},
        {3, false, {60.0f, 12.0f, 11.0f, 2.0f, 60.0f, 500.0f, 1000.0f, 60124.0f}},
        {1, true, {1.30f, 22.0f, 21.0f, sq40, 40.0f, 100.0f, 8.0f, 900.0f, 60224.0f}},
        {3, true, {1.30f, 22.0f, 21.0f, 3.0f, 40.0f, 100.0f, 900.0f, 60224.0f}},
    };
    for (const Case& c : cases) {
        const auto& rec = c.daily ? day : lp;
        const auto a = EnronArchiveRecord(c.cls, c.daily, rec.data(), static_cast<uint32_t>(rec.size()), 14.7f);
        ASSERT_EQ(a.size(), c.fields.size() * 4) << int(c.cls) << c.daily;
        for (size_t i = 0; i < c.fields.size(); ++i)
            EXPECT_NEAR(Field(a, i), c.fields[i], 1e-3) << int(c.cls) << " " << c.daily << " field " << i;
    }
    // No time stamp: zeros of the class's size; classes without archives
    // and short records: nothing.
    std::vector<uint8_t> empty(38, 0);
    EXPECT_EQ(EnronArchiveRecord(1, false, empty.data(), 38, 14.7f), std::vector<uint8_t>(36, 0));
    EXPECT_TRUE(EnronArchiveRecord(2, false, lp.data(), 38, 14.7f).empty());
    // The buffer itself is complete; the length of 60 alone must cause the refusal, as fields from
    // offset 60 on would lie beyond it.
    EXPECT_TRUE(EnronArchiveRecord(1, true, day.data(), 60, 14.7f).empty());
}

}  // namespace
