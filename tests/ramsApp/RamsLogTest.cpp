// "\AlarmLog.alm": records at their slots, the sequence numbering, the
// resize, the registers of the log and the uploads of register 136 into a
// spool, by sequence, by days and by time, with filters and both forms.
#include <algorithm>

#include "RamsFixture.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"

namespace qx::ramstest {
namespace {

// 124 bytes, the size of a slot in the file and also of a long upload record.
constexpr uint32_t kRec = sizeof(AlarmSystemLogRecord);

class RamsLogTest : public RamsTest {
protected:
    // Calls LogAlarm directly, without a definition being evaluated, and so takes the app lock
    // itself. The record waits in the queue until Save writes it. Its alarm number is 2000 + i,
    // which tells the records apart.
    static void Log(uint32_t i, Register input = Register{kHold, kDoubles, 0})
    {
        CramsApp* a = Alarms();
        AppLockHold hold(a);
        const uint8_t value[8] = {9, 0, 0, 0, 0, 0, 0, 0};
        a->LogAlarm(i, static_cast<uint16_t>(2000 + i), value, 1.0f, input, "Logged", 12);
    }
    static AlarmSystemLogRecord Slot(const std::string& file, uint32_t slot)
    {
        return FromBytes<AlarmSystemLogRecord>(file, slot * kRec);
    }

    struct Upload {
        int answer = 0;
        AlarmUploadHeader header{};
        std::vector<uint32_t> sequences;
        uint32_t recordSize = 0;
        std::string bytes;
    };
    // Serves one request into a spool and takes the answer apart again. The lock covers
    // ServeUpload only, since the spool belongs to this call. The sequences keep the order in
    // which the records were sent.
    static Upload Serve(const AlarmUpload& q)
    {
        SpoolBuffer spool;
        Upload u;
        {
            CramsApp* a = Alarms();
            AppLockHold hold(a);
            u.answer = a->ServeUpload(q, spool);
        }
        u.bytes.resize(spool.Size());
        // The spool has just been written, so it has to go back to its start before the read.
        spool.Rewind();
        spool.Read(u.bytes.data(), spool.Size());
        u.header = FromBytes<AlarmUploadHeader>(u.bytes);
        u.recordSize = u.header.recordSize;
        // A refused request can leave no header; recordSize is then 0, and without this test the
        // loop would never advance.
        for (size_t at = sizeof(AlarmUploadHeader); u.recordSize != 0 && at + u.recordSize <= u.bytes.size();
             at += u.recordSize)
            u.sequences.push_back(
                FromBytes<uint32_t>(u.bytes, at + (u.recordSize == kRec ? 118 : 117)));
        return u;
    }
    // The filters and the form keep the defaults of AlarmUpload. The version has to be the current
    // one, as a request with version 1 is answered with 0.
    static AlarmUpload Request(uint8_t kind, uint32_t first, uint32_t last)
    {
        AlarmUpload q;
        q.kind = kind;
        q.version = kUploadVersion;
        q.first = first;
        q.last = last;
        return q;
    }
};

// A record's slot is its sequence modulo the capacity: 100 % 100 = 0, so record 100 replaces
// record 0 and slot 1 still holds record 1. The registers count from the newest instead: index 0
// is sequence 100 and index 99 is sequence 1.
TEST_F(RamsLogTest, WithCapacity100The101stRecordLandsInSlot0)
{
    StartAlarms();
    for (uint32_t k = 0; k < 101; ++k)
        Log(k % 3);
    Save();
    const std::string file = File("AlarmLog.alm");
    ASSERT_EQ(file.size(), 100 * kRec);
    EXPECT_EQ(Slot(file, 0).sequence, 100u);
    EXPECT_EQ(Slot(file, 1).sequence, 1u);
    EXPECT_EQ(Get<uint32_t>(120, 0), 101u);
    EXPECT_EQ(Get<uint32_t>(158, 0), 100u);
    EXPECT_EQ(Get<uint32_t>(158, 99), 1u);
    EXPECT_EQ(Get<uint32_t>(158, 100), 0u);  // beyond the capacity: zeros
    EXPECT_EQ(Get<uint16_t>(156, 0), 2000 + 100 % 3);
    EXPECT_EQ(Read(151, 0).substr(0, 6), "Logged");
}

TEST_F(RamsLogTest, SequencesWrapAtTheLastMultipleOfTheCapacity)
{
    StartAlarms();
    // The largest multiple of 100 in 32 bits is 4294967200, so 4294967199 is the last number used
    // and falls in slot 99. Going on with 0 keeps the slots in step; running to 4294967295 would
    // end in slot 95 and break the ring.
    Alarms()->Data().nextSequence = 4294967199u;
    Log(0);
    EXPECT_EQ(Alarms()->Data().nextSequence, 0u);
}

TEST_F(RamsLogTest, AResizeEmptiesTheQueueAndTheLog)
{
    StartAlarms();
    for (uint32_t k = 0; k < 5; ++k)
        Log(0);
    // Nothing has been saved yet, so all five records are still queued when the resize comes.
    ASSERT_EQ(Alarms()->LogQueue().GetCount(), 5);
    ASSERT_EQ(Set<uint32_t>(120, 1, 50), 4);
    EXPECT_EQ(Alarms()->LogQueue().GetCount(), 0);
    Save();
    const std::string file = File("AlarmLog.alm");
    ASSERT_EQ(file.size(), 50 * kRec);
    EXPECT_EQ(file, std::string(file.size(), '\0'));
    // A capacity above the limit is accepted, with the full 4 bytes returned, but is stored as
    // 1000.
    EXPECT_EQ(Set<uint32_t>(120, 1, 5000), 4);
    EXPECT_EQ(Get<uint32_t>(120, 1), 1000u);
}

TEST_F(RamsLogTest, StatusRecordsKeepTheWholeRegisterIndex)
{
    StartAlarms();
    // 300 does not fit in a byte; cut to its low byte it would read back as 44.
    Log(0, Register{kHold, kDoubles, 300});
    Save();
    const std::string rec = Read(106, 0);
    ASSERT_EQ(rec.size(), sizeof(AlarmStatusRecord));
    EXPECT_EQ(FromBytes<uint16_t>(rec, 10), 300);
    EXPECT_EQ(FromBytes<uint32_t>(rec, 92), 0u);
    const std::string all = Read(105, 0);
    ASSERT_EQ(all.size(), sizeof(AlarmListHeader) + sizeof(AlarmStatusRecord));
    EXPECT_EQ(FromBytes<uint16_t>(all, 26), 100);
}

TEST_F(RamsLogTest, UploadsBySequenceSendNewestFirst)
{
    StartAlarms();
    for (uint32_t k = 0; k < 30; ++k)
        Log(k);
    Save();
    // With sequences 0 to 29 in the log, 0xFFFFFFFF in both fields asks for everything and
    // 0xFFFFFFFE as the first starts at the oldest. A last of 400 stops at 29, so 25 to 400 gives
    // five records.
    const struct {
        const char* what;
        uint32_t first, last;
        uint32_t newest, oldest, count;
    } rows[] = {
        {"all", 0xFFFFFFFF, 0xFFFFFFFF, 29, 0, 30},
        {"a range", 5, 9, 9, 5, 5},
        {"a range past the newest", 25, 400, 29, 25, 5},
        {"from the oldest", 0xFFFFFFFE, 3, 3, 0, 4},
    };
    for (const auto& r : rows) {
        const Upload u = Serve(Request(32, r.first, r.last));
        ASSERT_EQ(u.answer, 1) << r.what;
        EXPECT_EQ(u.header.size, 62);
        EXPECT_EQ(u.header.count, r.count) << r.what;
        // The header names the oldest as first and the newest as last, while the records
        // themselves run from newest to oldest.
        EXPECT_EQ(u.header.first, r.oldest) << r.what;
        EXPECT_EQ(u.header.last, r.newest) << r.what;
        EXPECT_EQ(u.header.appNo, kAlarm);
        EXPECT_EQ(std::string(u.header.station, 9), "Station 1");
        ASSERT_EQ(u.sequences.size(), r.count) << r.what;
        EXPECT_EQ(u.sequences.front(), r.newest);
        EXPECT_EQ(u.sequences.back(), r.oldest);
    }
    // A valid request that matches nothing is still answered with 1 and an empty list. Answer 0 is
    // for a kind or version that is not served.
    const Upload none = Serve(Request(32, 40, 50));
    EXPECT_EQ(none.answer, 1);
    EXPECT_EQ(none.header.count, 0);
    EXPECT_EQ(none.header.first, 0xFFFFFFFFu);
    EXPECT_EQ(Serve(Request(35, 0, 0)).answer, 0);
    AlarmUpload old = Request(32, 0xFFFFFFFF, 0xFFFFFFFF);
    old.version = 1;
    EXPECT_EQ(Serve(old).answer, 0);
}

TEST_F(RamsLogTest, UploadsBySequenceAcrossTheWrapOfTheNumbering)
{
    StartAlarms();
    ASSERT_EQ(Set<uint32_t>(120, 1, 10), 4);
    // The last sequence for capacity 10: 4294967290 - 1 = 4294967289. Starting at M - 4, ten
    // records take M - 4 to M and then 0 to 4, which leaves 5 as the next.
    const uint32_t M = 0xFFFFFFFFu / 10 * 10 - 1;
    Alarms()->Data().nextSequence = M - 4;
    for (uint32_t k = 0; k < 10; ++k)
        Log(k);
    ASSERT_EQ(Alarms()->Data().nextSequence, 5u);
    Save();
    const Upload u = Serve(Request(32, 0xFFFFFFFF, 0xFFFFFFFF));
    ASSERT_EQ(u.answer, 1);
    EXPECT_EQ(u.header.count, 10);
    EXPECT_EQ(u.header.first, M - 4);
    EXPECT_EQ(u.header.last, 4u);
    const std::vector<uint32_t> expected = {4, 3, 2, 1, 0, M, M - 1, M - 2, M - 3, M - 4};
    EXPECT_EQ(u.sequences, expected);
    // The first is numerically larger than the last here, so the range has to be followed through
    // the wrap: M - 1, M, 0, 1.
    const Upload part = Serve(Request(32, M - 1, 1));
    EXPECT_EQ(part.sequences, (std::vector<uint32_t>{1, 0, M, M - 1}));
}

TEST_F(RamsLogTest, UploadsByDaysAndByTime)
{
    StartAlarms();
    // Midnight of the current day. Sequences 0 and 1 are logged at 23:00 the day before, 2 at
    // 00:10 and 3 at 00:20.
    const uint32_t today = now - now % 86400;
    SetClock(today - 3600);  // yesterday
    Log(0);
    Log(0);
    SetClock(today + 600);
    Log(0);
    SetClock(today + 1200);
    Log(0);
    Save();
    const struct {
        const char* what;
        uint8_t kind;
        uint32_t first, last;
        std::vector<uint32_t> sequences;
    } rows[] = {
        {"today", 33, 1, 0, {3, 2}},
        {"two days", 33, 2, 0, {3, 2, 1, 0}},
        {"no days", 33, 0, 0, {}},
        {"from a time", 34, today, 0xFFFFFFFF, {3, 2}},
        {"up to a time", 34, 0xFFFFFFFF, today + 900, {2, 1, 0}},
    };
    for (const auto& r : rows) {
        const Upload u = Serve(Request(r.kind, r.first, r.last));
        EXPECT_EQ(u.answer, 1) << r.what;
        EXPECT_EQ(u.sequences, r.sequences) << r.what;
    }
}

TEST_F(RamsLogTest, FiltersAndBothRecordForms)
{
    StartAlarms();
    // Even records get an input in slot 5, odd ones in slot 4, so a filter on one app passes two
    // of the four.
    for (uint32_t k = 0; k < 4; ++k)
        Log(k, Register{static_cast<uint8_t>(k % 2 == 0 ? kHold : 4), kDoubles, 0});
    Save();
    const struct {
        const char* what;
        uint16_t formWord;
        uint8_t formByte, appFilter, arrayFilter;
        uint16_t indexFilter;
        uint32_t recordSize;
        size_t count;
    } rows[] = {
        {"short form", 0, 0, 255, 255, 65535, 123, 4},
        {"long form", 1, 1, 255, 255, 65535, 124, 4},
        {"form byte 2 keeps the short form", 1, 2, 255, 255, 65535, 123, 4},
        {"long form by app", 1, 1, kHold, 255, 65535, 124, 2},
        {"short form has app 0", 0, 0, 0, 255, 65535, 123, 4},
        {"an array filter passes none", 0, 0, 255, 3, 65535, 123, 0},
        {"an index filter passes none", 0, 0, 255, 255, 7, 123, 0},
    };
    for (const auto& r : rows) {
        AlarmUpload q = Request(32, 0xFFFFFFFF, 0xFFFFFFFF);
        q.formWord = r.formWord;
        q.formByte = r.formByte;
        q.appFilter = r.appFilter;
        q.arrayFilter = r.arrayFilter;
        q.indexFilter = r.indexFilter;
        const Upload u = Serve(q);
        EXPECT_EQ(u.answer, 1) << r.what;
        EXPECT_EQ(u.header.recordSize, r.recordSize) << r.what;
        EXPECT_EQ(u.header.longRecords, r.recordSize == 124 ? 1 : 0) << r.what;
        EXPECT_EQ(u.bytes.size(), 62 + r.recordSize * r.count) << r.what;
        EXPECT_EQ(u.header.count, r.count) << r.what;
    }
}

}  // namespace
}  // namespace qx::ramstest
