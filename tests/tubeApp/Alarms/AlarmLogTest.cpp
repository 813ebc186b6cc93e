// The alarm log against files in a temporary root: numbering, resizing,
// the header read back, the windows hosts ask for and the self-test.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "tubeApp/Alarms/CalarmLog.h"

namespace {

// Each test fills a log through the fixture, on a clock that moves only when a record is added,
// and then compares the log's answers with the bytes in its two files. Destroying the log and
// opening another on the same paths stands for a restart; tests that edit a file do so between the
// two. Loops over cases remove the directory after each case so that the next one starts without
// files.
constexpr const char* kCfg = "/qxData/run1/AlarmLog.cfg";
constexpr const char* kAlm = "/qxData/run1/AlarmLog.alm";
constexpr uint8_t kType = 4;
// Noon UTC of a fixed day: 1700000000 is 80000 s into its day, so midnight is 1699920000 and this
// is 1699963200. The few hundred seconds the tests add never reach midnight, which the "today"
// request relies on.
constexpr uint32_t kNoon = 1700000000u - 1700000000u % 86400u + 43200u;

// Low byte first. The casts to uint8_t keep bytes from 0x80 up from being sign-extended: C8 00
// reads as 200.
uint16_t U16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t U32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

class AlarmLogTest : public qx::test::TempRootTest {
protected:
    // Read by the log through the clock callback, which holds the fixture's address, so a log must
    // not outlive its test.
    uint32_t now = kNoon;

    AlarmLogOwner Owner()
    {
        AlarmLogOwner o;
        o.type = kType;
        o.appNo = 7;
        o.cfgPath = kCfg;
        o.almPath = kAlm;
        o.stationId = [] { return std::string("STATION-ID-LONGER"); };
        o.name = [] { return std::string("Run 1"); };
        o.clock = [this] { return now; };
        return o;
    }
    // Reads whatever files are already there, so a second call after reset() acts as a restart.
    std::unique_ptr<CalarmLog> Open() { return std::make_unique<CalarmLog>(Owner()); }
    // A log of capacity c holding n records, one a second, drained.
    std::unique_ptr<CalarmLog> Filled(uint16_t c, uint32_t n)
    {
        auto log = Open();
        log->SetCapacity(c);
        Add(*log, n);
        return log;
    }
    // Advances the clock before each record, so in a fresh test record n carries the time kNoon +
    // 1 + n. With drain false the records stay in the queue, for tests that look at it.
    void Add(CalarmLog& log, uint32_t n, bool drain = true)
    {
        const uint8_t zero[8] = {};
        for (uint32_t i = 0; i < n; ++i) {
            ++now;
            log.QueueAlarm("Alarm", zero, zero, kAlarmValDouble, 1, 3);
        }
        if (drain)
            log.WriteQueued();
    }
    static QtrLocateRequest Request(uint8_t kind, uint32_t first, uint32_t last)
    {
        QtrLocateRequest q{};
        q.length = sizeof q;
        q.kind = kind;
        q.log = 98;
        q.first = first;
        q.last = last;
        return q;
    }
};

// Sequence modulo capacity gives the slot, so the numbering has to wrap at a multiple of the
// capacity. For 200 that is 327 * 200 = 65400, hence the maximum 65399. Capacity 0 gives 0.
TEST(AlarmLogSequence, MaxSequenceIsAMultipleOfTheCapacityLessOne)
{
    const struct {
        uint16_t capacity;
        uint16_t max;
    } cases[] = {{200, 65399}, {1000, 64999}, {1, 65534}, {0, 0}, {7, 65533}};
    for (const auto& c : cases)
        EXPECT_EQ(AlarmMaxSequence(c.capacity), c.max) << c.capacity;
}

TEST_F(AlarmLogTest, FirstRecordGetsSequenceZeroInSlotZeroWithAValidCheckByte)
{
    auto log = Filled(200, 1);
    EXPECT_EQ(log->NewestSequence(), 0);
    EXPECT_EQ(log->RecordCount(), 1);
    const std::string alm = root.read(kAlm);
    ASSERT_EQ(alm.size(), 66u + 98u);
    // Within a record the sequence is at byte 2 and the time at byte 8.
    EXPECT_EQ(U16(alm, 66 + 2), 0);
    EXPECT_EQ(U32(alm, 66 + 8), now);
    EXPECT_TRUE(AlarmRecordCheckValid(reinterpret_cast<const uint8_t*>(alm.data()) + 66));
    // The header: CRC-32 of bytes 4..65 and the counters.
    EXPECT_EQ(U32(alm, 0), static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(alm.data()) + 4, 62)));
    EXPECT_EQ(U32(alm, 4), 66u);
    EXPECT_EQ(U32(alm, 24), 200u);
    EXPECT_EQ(U32(alm, 28), 0u);
    EXPECT_EQ(U32(alm, 32), 1u);
    // The header keeps 12 characters of the station identifier and cuts the rest; the shorter run
    // name below is padded with zeros to the same width.
    EXPECT_EQ(alm.substr(40, 12), "STATION-ID-L");
    EXPECT_EQ(alm.substr(52, 12), std::string("Run 1\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(static_cast<uint8_t>(alm[64]), 7);
    EXPECT_EQ(static_cast<uint8_t>(alm[65]), kType);
    // The configuration keeps its length word as given.
    const std::string cfg = root.read(kCfg);
    ASSERT_EQ(cfg.size(), 9u);
    EXPECT_EQ(static_cast<uint8_t>(cfg[0]), kType);
    EXPECT_EQ(U16(cfg, 1), 0);
    EXPECT_EQ(U32(cfg, 3), 95u);
    EXPECT_EQ(U16(cfg, 7), 200);
}

TEST_F(AlarmLogTest, SequenceWrapsAfterTheMaximumAndSurvivesARestart)
{
    auto log = Filled(200, 3);
    // Closes the log before its file is edited underneath it.
    log.reset();
    // Header claims 65399: the next record is 0 again.
    std::string alm = root.read(kAlm);
    const uint32_t max = 65399;
    std::memcpy(alm.data() + 28, &max, 4);
    // The CRC has to match the changed counter. With a wrong one the log would rebuild its newest
    // sequence from the slots and come up with 2 instead of 65399.
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(alm.data()) + 4, 62));
    std::memcpy(alm.data(), &crc, 4);
    root.write(kAlm, alm);
    log = Open();
    EXPECT_EQ(log->Capacity(), 200);
    EXPECT_EQ(log->NewestSequence(), 65399);
    Add(*log, 1);
    EXPECT_EQ(log->NewestSequence(), 0);
}

TEST_F(AlarmLogTest, CapacityIsClampedAndZeroDeletesTheFileAndStopsLogging)
{
    // Asks for 5000 and gets 1000, whose maximum is 65 * 1000 - 1 = 64999.
    auto log = Filled(5000, 2);
    EXPECT_EQ(log->Capacity(), 1000);
    EXPECT_EQ(log->GetMaxSequence(), 64999);
    log->SetCapacity(0);
    EXPECT_FALSE(root.exists(kAlm));
    Add(*log, 3);
    EXPECT_FALSE(root.exists(kAlm));
    EXPECT_EQ(log->NewestSequence(), 0);
    EXPECT_EQ(log->RecordCount(), 0);
    QtrLocateRequest q = Request(kQtrBySequence, kQtrOldest, kQtrNewest);
    // An empty log still answers with the full 17 bytes; only the count says that there is
    // nothing.
    EXPECT_EQ(log->ServeLogRequest(q), 17);
    EXPECT_EQ(q.count, 0);
}

TEST_F(AlarmLogTest, ResizeKeepsRecordsOnlyWhileTheyKeepTheirSlots)
{
    // A record may stay only if its sequence modulo the new capacity is still its slot. After 150
    // records the newest is 149, which fits 160 but not 100. After 15 records in 10 slots the
    // newest, 14, lies in slot 4, while a capacity of 20 would look for it in slot 14.
    const struct {
        uint16_t from;
        uint32_t records;
        uint16_t to;
        bool kept;
    } cases[] = {
        {200, 150, 300, true},   // grow, not wrapped
        {200, 150, 160, true},   // shrink, newest still fits
        {200, 150, 100, false},  // shrink below the newest
        {10, 15, 20, false},     // grow after wrapping
    };
    for (const auto& c : cases) {
        auto log = Filled(c.from, c.records);
        const uint16_t newest = log->NewestSequence();
        const uint16_t count = log->RecordCount();
        EXPECT_EQ(log->ResizeFile(c.to), c.to);
        const std::string alm = root.read(kAlm);
        EXPECT_EQ(alm.size(), c.kept ? 66u + 98u * c.to : 66u + 98u * c.to) << c.from << "->" << c.to;
        if (c.kept) {
            EXPECT_EQ(log->NewestSequence(), newest);
            EXPECT_EQ(log->RecordCount(), count);
        } else {
            // Emptied, the log stands at the maximum so that the next record wraps to sequence 0.
            EXPECT_EQ(log->NewestSequence(), AlarmMaxSequence(c.to));
            EXPECT_EQ(log->RecordCount(), 0);
            Add(*log, 1);
            EXPECT_EQ(log->NewestSequence(), 0);
        }
        // The log is closed before its directory is removed.
        log.reset();
        qx::test::RemoveTree(root.host("/qxData/run1"));
    }
}

// Records queued under the old numbering must not land in an emptied log.
TEST_F(AlarmLogTest, EmptyingResizeEmptiesTheQueueToo)
{
    auto log = Filled(10, 15);
    // Sequences 15 to 18 wait in the queue. The log has wrapped, so growing it to 20 empties it.
    Add(*log, 4, false);
    EXPECT_EQ(log->QueuedCount(), 4);
    log->ResizeFile(20);
    EXPECT_EQ(log->QueuedCount(), 0);
    log->WriteQueued();
    EXPECT_EQ(log->RecordCount(), 0);
    // Slot 0 of the emptied file holds no record.
    uint8_t r[98] = {};
    log->ReadRecord(0, r, sizeof r);
    // Bytes 8 to 15 are the record time, which is zero in an unused slot.
    EXPECT_EQ(std::vector<uint8_t>(r + 8, r + 16), std::vector<uint8_t>(8, 0));
}

TEST_F(AlarmLogTest, TwoWritersNeverShareASequence)
{
    // Capacity 1000 leaves room for all 2 * 400 records, so no slot is reused and each sequence
    // can be read back.
    auto log = Filled(1000, 0);
    auto writer = [&] {
        const uint8_t zero[8] = {};
        for (int i = 0; i < 400; ++i)
            log->QueueAlarm("x", zero, zero, kAlarmValBit64, 0, 1);
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    log->WriteQueued();
    EXPECT_EQ(log->NewestSequence(), 799);
    EXPECT_EQ(log->RecordCount(), 800);
    std::set<uint16_t> seen;
    for (uint16_t s = 0; s < 800; ++s) {
        uint8_t r[98];
        ASSERT_EQ(log->ReadRecord(s, r, sizeof r), 98);
        // Takes the sequence stored in the record rather than the one asked for; a number given
        // out twice would leave the set short of 800.
        seen.insert(static_cast<uint16_t>(r[2] | (r[3] << 8)));
    }
    EXPECT_EQ(seen.size(), 800u);
}

// A torn header: newest and count come from the slots, not sequence 1
// over old records.
TEST_F(AlarmLogTest, BadHeaderCrcRebuildsNewestAndCountFromTheSlots)
{
    // With 25 records in 10 slots the file holds 15 to 24, so the scan finds newest 24 and count
    // 10.
    const struct {
        uint16_t capacity;
        uint32_t records;
        bool spoilSlots;
        uint16_t newest;
        uint16_t count;
    } cases[] = {
        {200, 150, false, 149, 150},
        {10, 25, false, 24, 10},
        {200, 5, true, 65399, 0},  // no valid slot: empty, next record is 0
    };
    for (const auto& c : cases) {
        Filled(c.capacity, c.records).reset();
        std::string alm = root.read(kAlm);
        // Byte 0 belongs to the stored CRC, so the counters themselves stay intact but no longer
        // match it.
        alm[0] = static_cast<char>(alm[0] ^ 0x5A);
        // Flips one bit in each record's text, which makes its check byte wrong.
        if (c.spoilSlots)
            for (size_t at = 66; at < alm.size(); at += 98)
                alm[at + 40] = static_cast<char>(alm[at + 40] ^ 1);
        root.write(kAlm, alm);
        auto log = Open();
        EXPECT_EQ(log->NewestSequence(), c.newest) << c.records;
        EXPECT_EQ(log->RecordCount(), c.count) << c.records;
        Add(*log, 1);
        EXPECT_EQ(log->NewestSequence(), AlarmMaxSequence(c.capacity) == c.newest ? 0 : c.newest + 1);
        log.reset();
        qx::test::RemoveTree(root.host("/qxData/run1"));
    }
}

TEST_F(AlarmLogTest, UnreadableConfigurationLeavesCapacityZeroAndTheRecordsAlone)
{
    // The bytes are type, a 16-bit version, a 32-bit length word and a 16-bit capacity, low byte
    // first: c8 00 is 200. A capacity of ff ff is readable and gets clamped to 1000.
    const struct {
        const char* what;
        std::string cfg;
        uint16_t capacity;
    } cases[] = {
        {"good", std::string("\x04\x00\x00\x5f\x00\x00\x00\xc8\x00", 9), 200},
        {"other type", std::string("\x05\x00\x00\x5f\x00\x00\x00\xc8\x00", 9), 0},
        {"version 1", std::string("\x04\x01\x00\x5f\x00\x00\x00\xc8\x00", 9), 0},
        {"short", std::string("\x04\x00\x00", 3), 0},
        {"no capacity", std::string("\x04\x00\x00\x5f\x00\x00\x00", 7), 0},
        {"huge", std::string("\x04\x00\x00\x5f\x00\x00\x00\xff\xff", 9), 1000},
    };
    for (const auto& c : cases) {
        Filled(200, 3).reset();
        const std::string before = root.read(kAlm);
        root.write(kCfg, c.cfg);
        auto log = Open();
        EXPECT_EQ(log->Capacity(), c.capacity) << c.what;
        // Opening must not touch the records, even when the capacity comes out as 0.
        EXPECT_EQ(root.read(kAlm), before) << c.what;
        log.reset();
        qx::test::RemoveTree(root.host("/qxData/run1"));
    }
}

TEST_F(AlarmLogTest, RangeRequestsOfAnUnwrappedLog)
{
    const uint32_t none = kQtrNone;
    struct Case {
        const char* what;
        uint8_t kind;
        uint32_t first, last;
        uint16_t count;
        uint32_t outFirst, outLast;
    };
    // 150 records 0..149, times kNoon+1 .. kNoon+150.
    const Case cases[] = {
        {"whole log", kQtrBySequence, kQtrOldest, kQtrNewest, 150, 0, 149},
        {"inside", kQtrBySequence, 10, 19, 10, 10, 19},
        {"past the newest", kQtrBySequence, 140, 180, 10, 140, 149},
        {"no records", kQtrBySequence, none, 5, 0, none, 5},
        {"other kind", 9, 0, 5, 0, 0, 5},
        {"day count 0: all", kQtrByDays, 0, 0, 150, 0, 149},
        {"today", kQtrByDays, 1, 0, 150, 0, 149},
        {"time window", kQtrByTime, kNoon + 11, kNoon + 20, 10, 10, 19},
        {"time window empty", kQtrByTime, kNoon + 500, kNoon + 600, 0, none, kNoon + 600},
        {"time to 0: whole", kQtrByTime, 5, 0, 150, 0, 149},
    };
    auto log = Filled(200, 150);
    for (const auto& c : cases) {
        QtrLocateRequest q = Request(c.kind, c.first, c.last);
        EXPECT_EQ(log->ServeLogRequest(q), 17) << c.what;
        EXPECT_EQ(q.count, c.count) << c.what;
        // For an empty answer only the count is checked.
        if (c.count != 0) {
            EXPECT_EQ(q.first, c.outFirst) << c.what;
            EXPECT_EQ(q.last, c.outLast) << c.what;
        }
    }
}

// ClipRequest is static and works on numbers alone, so this needs no log or files. M is 6553 * 10
// - 1.
TEST(AlarmLogClip, WindowsOnTheSequenceCircle)
{
    // Capacity 10, M = 65529.
    const uint16_t M = AlarmMaxSequence(10);
    struct Case {
        const char* what;
        uint16_t oldest, newest;
        uint32_t first, last;
        int result;
        uint32_t outFirst, outLast;
        uint16_t count;
    };
    // In the wrapped cases the valid arc is 65525 to 65529 and 0 to 4, ten sequences; 5 to 65524
    // is the gap. A start in the gap moves to the oldest and an end in the gap to the newest. So
    // 100 to 2 becomes 65525 to 2, which is 5 + 3 = 8 records.
    const Case cases[] = {
        {"plain", 0, 9, 2, 5, 1, 2, 5, 4},
        {"before the oldest", 5, 9, 0, 3, 0, 0, 0, 0},
        {"start past M", 0, 9, 70000, 4, 1, 0, 4, 5},
        {"both past M", 0, 9, 70000, 70000, 0, 0, 0, 0},
        {"reversed", 0, 9, 6, 2, 0, 0, 0, 0},
        // Wrapped: oldest 65525 .. M, 0 .. 4 newest.
        {"wrapped, inside the tail", 65525, 4, 65526, 65528, 1, 65526, 65528, 3},
        {"wrapped, end in the gap", 65525, 4, 1, 100, 1, 1, 4, 4},
        {"wrapped, start in the gap", 65525, 4, 100, 2, 1, 65525, 2, 8},
        {"wrapped, both in the gap", 65525, 4, 100, 200, 0, 0, 0, 0},
        {"wrapping request, end in the gap", 65525, 4, 65527, 100, 1, 65527, 4, 8},
        {"wrapping request inside", 65525, 4, 65528, 3, 1, 65528, 3, 6},
        {"wrapping request from the gap", 65525, 4, 300, 200, 1, 65525, 4, 10},
        {"wrapping request within the head", 65525, 4, 3, 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        QtrLocateRequest q{};
        q.first = c.first;
        q.last = c.last;
        EXPECT_EQ(CalarmLog::ClipRequest(q, c.oldest, c.newest, 10, M), c.result) << c.what;
        EXPECT_EQ(q.count, c.count) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(q.first, c.outFirst) << c.what;
            EXPECT_EQ(q.last, c.outLast) << c.what;
        }
    }
}

TEST_F(AlarmLogTest, WrappedLogAnswersFromTheOldestToTheNewest)
{
    auto log = Filled(10, 25);  // records 15..24 in the file
    QtrLocateRequest q = Request(kQtrBySequence, kQtrOldest, kQtrNewest);
    log->ServeLogRequest(q);
    EXPECT_EQ(q.first, 15u);
    EXPECT_EQ(q.last, 24u);
    EXPECT_EQ(q.count, 10);
    // Sequence 17 was stamped kNoon + 18 and sequence 20 kNoon + 21; both ends are included.
    QtrLocateRequest t = Request(kQtrByTime, kNoon + 18, kNoon + 21);
    log->ServeLogRequest(t);
    EXPECT_EQ(t.first, 17u);
    EXPECT_EQ(t.last, 20u);
    EXPECT_EQ(t.count, 4);
}

TEST_F(AlarmLogTest, ReadsFlushTheQueueFirst)
{
    auto log = Filled(200, 0);
    // Left in the queue, so the read below finds record 2 only if it writes the queue out first.
    Add(*log, 3, false);
    uint8_t r[98] = {};
    EXPECT_EQ(log->ReadRecord(2, r, sizeof r), 98);
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(log->QueuedCount(), 0);
}

TEST_F(AlarmLogTest, SelfTestQueuesTwentyOneRecordsOnePerEncoding)
{
    auto log = Filled(200, 0);
    log->WriteTestRecords();
    log->WriteQueued();
    EXPECT_EQ(log->NewestSequence(), 20);
    // "Alarm N" has sequence N - 1. The old value starts at byte 16 and the new one at byte 24; in
    // the uint8, int64 and bit64 rows the new first byte is the old plus 100. The type is read as
    // signed because the invalid encoding uses -1.
    const struct {
        uint16_t seq;
        const char* text;
        int16_t type;
        uint8_t oldByte0, newByte0;
    } rows[] = {
        {0, "Alarm 1 String", 8, '1', '1'}, {2, "Alarm 3 uint8", 2, 13, 113}, {9, "Alarm 10 int64", 17, 20, 120},
        {13, "Alarm 14 bool8", 0, 1, 0},   {17, "Alarm 18 Invalid", -1, 0, 0}, {20, "Alarm 21 bit64", 22, 25, 125},
    };
    for (const auto& row : rows) {
        uint8_t r[98] = {};
        ASSERT_EQ(log->ReadRecord(row.seq, r, sizeof r), 98);
        EXPECT_TRUE(AlarmRecordCheckValid(r));
        EXPECT_STREQ(reinterpret_cast<const char*>(r + 32), row.text);
        EXPECT_EQ(static_cast<int16_t>(r[4] | (r[5] << 8)), row.type);
        EXPECT_EQ(r[16], row.oldByte0) << row.text;
        EXPECT_EQ(r[24], row.newByte0) << row.text;
    }
}

}  // namespace

namespace {

// The files read by a reader written from their published layouts.
TEST_F(AlarmLogTest, PythonReaderDecodesTheSelfTestRecords)
{
    auto log = Filled(200, 0);
    log->WriteTestRecords();
    // The reader is another process and sees only what is in the files, so the queue must be
    // written first.
    log->WriteQueued();
    // The script is found next to this source file through __FILE__, so the source tree must still
    // be in place when the test runs.
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/') + 1) + "alarm_reader.py";
    const std::string out = root.host("/reader.out");
    // Both output streams go to a file in the temporary root, so a failing reader's messages
    // appear in the test's own failure text.
    const std::string cmd = "/usr/bin/python3 " + script + " " + root.host("/qxData/run1") + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << root.read("/reader.out");
    EXPECT_EQ(root.read("/reader.out"), "OK\n");
}

}  // namespace
