// The record ring: sequences and slots, reads, resizes, locates, spooled
// reads, and what it does with files it did not write as it expects.
#include <algorithm>
#include <filesystem>

#include "RingFixture.h"
#include "batchLog/DataSub.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxFile/qxFile.h"

namespace qx::blogtest {
namespace {

using RingFiles = RingTest;

// count works both ways: it goes in as the wrap flag and comes back from LocateRecords as the
// number of records found.
QtrLocateRequest Request(uint8_t kind, uint32_t first, uint32_t last, uint16_t count = 0)
{
    QtrLocateRequest r{};
    r.kind = kind;
    r.first = first;
    r.last = last;
    r.count = count;
    return r;
}

// The 67 bytes are a 3-byte header, a 4-byte length and the 60-byte QtrConfig. The .dat has its
// full 10 * 32 = 320 bytes before the first record is put.
TEST_F(RingFiles, CreatesA67ByteCfgAndTheWholeDatUpFront)
{
    auto ring = Make(10, 32, "Log_01_01");
    ring->Flush();
    const std::string cfg = File("Log_01_01.cfg");
    ASSERT_EQ(cfg.size(), 67u);
    // The last four bytes are the length of what follows, 0x3C = 60, low byte first.
    EXPECT_EQ(cfg.substr(0, 7), std::string("\x4D\x01\x00\x3C\x00\x00\x00", 7));
    QtrConfig c{};
    std::memcpy(&c, cfg.data() + 7, sizeof c);
    EXPECT_EQ(c.recordSize, 32u);
    EXPECT_EQ(c.capacity, 10u);
    EXPECT_EQ(c.head, 0u);
    EXPECT_EQ(c.seqLimit, 4294967289u);
    EXPECT_STREQ(c.name, "Log_01_01");
    EXPECT_EQ(File("Log_01_01.dat"), std::string(320, '\0'));
}

// The limit is the last sequence before the count returns to 0. It must fall in the last slot, so
// that sequence 0 lands in slot 0 again: for capacity 10, 4294967289 % 10 is 9.
TEST_F(RingFiles, SequenceLimitIsAWholeNumberOfRounds)
{
    const struct {
        uint32_t capacity;
        uint32_t limit;
    } cases[] = {{0, 0xFFFFFFFFu}, {1, 4294967294u}, {10, 4294967289u}, {100, 4294967199u}, {123, 4294967258u}};
    for (const auto& c : cases) {
        EXPECT_EQ(QtrSeqLimit(c.capacity), c.limit) << c.capacity;
        if (c.capacity != 0) {
            // Added in 64 bits: in 32 bits a wrong limit of 0xFFFFFFFF would become 0 and pass for
            // any capacity.
            EXPECT_EQ((uint64_t{c.limit} + 1) % c.capacity, 0u) << c.capacity;
        }
    }
}

// The head is the next sequence to be given, so after 15 appends it is 15, the newest is 14 and
// the oldest held is 15 - 10 = 5.
TEST_F(RingFiles, AfterFifteenAppendsTheTenNewestAreHeld)
{
    auto ring = Make(10);
    Append(*ring, 15);
    EXPECT_EQ(ring->GetHead(), 15u);
    EXPECT_EQ(ring->GetCount(), 10u);
    EXPECT_EQ(ring->GetNewest(), 14u);
    EXPECT_EQ(ring->GetFirstSeq(), 5u);
    // Age counts back from the newest; with ten records held, 9 is the last valid age and 10 finds
    // nothing.
    const struct {
        uint32_t age;
        int64_t seq;
    } byAge[] = {{0, 14}, {9, 5}, {10, -1}};
    for (const auto& c : byAge)
        EXPECT_EQ(SeqByAge(*ring, c.age), c.seq) << c.age;
    // Sequence 4 shared slot 4 with sequence 14 and was overwritten by it.
    EXPECT_FALSE(ReadSeq(*ring, 4));
    EXPECT_TRUE(ReadSeq(*ring, 5));
    // Slot 5 holds sequence 5, slot 4 sequence 14.
    const std::string dat = File("Ring.dat");
    // A record holds its CRC at byte 0, its time at 4 and its sequence at 8, so the sequence in
    // slot 5 is read at 5 * 32 + 8 = 168.
    uint32_t s5 = 0, s4 = 0;
    std::memcpy(&s5, dat.data() + 5 * 32 + 8, 4);
    std::memcpy(&s4, dat.data() + 4 * 32 + 8, 4);
    EXPECT_EQ(s5, 5u);
    EXPECT_EQ(s4, 14u);
    EXPECT_EQ(PythonCheckedRecords(Host("Ring.dat"), 32), 10);
}

// PutRecord with false rewrites the newest record instead of adding one, so head and count both
// stay at 3. The record handed in has sequence 0, yet slot 2 ends up with sequence 2: the ring
// sets that field itself.
TEST_F(RingFiles, OverwriteReplacesTheNewestInItsSlot)
{
    auto ring = Make(10);
    Append(*ring, 3);
    std::vector<uint8_t> r(32, 0);
    const uint32_t time = 5000;
    std::memcpy(r.data() + 4, &time, 4);
    ASSERT_TRUE(ring->PutRecord(r.data(), false));
    ring->Flush();
    EXPECT_EQ(ring->GetHead(), 3u);
    EXPECT_EQ(ring->GetCount(), 3u);
    const std::string dat = File("Ring.dat");
    uint32_t t2 = 0, s2 = 0;
    std::memcpy(&t2, dat.data() + 2 * 32 + 4, 4);
    std::memcpy(&s2, dat.data() + 2 * 32 + 8, 4);
    EXPECT_EQ(t2, 5000u);
    EXPECT_EQ(s2, 2u);
    EXPECT_EQ(PythonCheckedRecords(Host("Ring.dat"), 32), 3);
}

TEST_F(RingFiles, SequenceWrapsFromTheLimitToSlotZero)
{
    // A ring whose next sequence is L: its .cfg and .dat as the ring keeps them.
    QtrConfig c{};
    c.recordSize = 32;
    c.capacity = 10;
    c.seqLimit = QtrSeqLimit(10);
    // The head equals the limit, which is itself still a valid sequence; the first append takes it
    // and the second takes 0.
    c.head = c.seqLimit;
    c.count = 10;
    std::strcpy(c.name, "Ring");
    const uint32_t n = sizeof c;
    root.write("/qxData/Ring/Ring.cfg",
               std::string("\x4D\x01\x00", 3) + std::string(reinterpret_cast<const char*>(&n), 4) +
                   std::string(reinterpret_cast<const char*>(&c), sizeof c));
    // The .dat needs its full capacity times record size, or the ring would reject this .cfg and
    // start anew.
    root.write("/qxData/Ring/Ring.dat", std::string(320, '\0'));
    auto ring = Make(10);
    // A rejected .cfg would give head 0, so this shows that the ring took over the prepared state
    // before the wrap is tried.
    ASSERT_EQ(ring->GetHead(), c.seqLimit);
    Append(*ring, 2);
    EXPECT_EQ(ring->GetHead(), 1u);
    const std::string dat = File("Ring.dat");
    // s0 starts at 1 so that the expected 0 has to come from the copied bytes.
    uint32_t s9 = 0, s0 = 1;
    std::memcpy(&s9, dat.data() + 9 * 32 + 8, 4);
    std::memcpy(&s0, dat.data() + 0 * 32 + 8, 4);
    EXPECT_EQ(s9, c.seqLimit);
    EXPECT_EQ(s0, 0u);
    // The age is counted across the wrap: 0 is the newest, and the limit is one step older.
    EXPECT_EQ(ring->GetAge(c.seqLimit), 1u);
}

// While nothing has wrapped, sequence n sits in slot n under either capacity, so records can stay
// where they are. After 120 appends to a ring of 100, sequence 100 is in slot 0, but a ring of 200
// would look in slot 100. Resize returns 0 when it keeps the records and 1 when it restarts empty.
TEST_F(RingFiles, ResizeKeepsUnwrappedRecordsOrRestarts)
{
    const struct {
        uint32_t appended, to, result, count;
    } cases[] = {{50, 200, 0, 50}, {50, 40, 1, 0}, {50, 100, 0, 50}, {50, 0, 0, 50}, {120, 200, 1, 0}};
    for (const auto& c : cases) {
        // Files left by the previous case would be continued by Make, and its records would be
        // counted in this one.
        std::filesystem::remove_all(root.host("/qxData/Ring"));
        auto ring = Make(100);
        Append(*ring, c.appended);
        EXPECT_EQ(ring->Resize(c.to), c.result) << c.appended << "->" << c.to;
        ring->Flush();
        EXPECT_EQ(ring->GetCount(), c.count) << c.to;
        // A requested capacity of 0 leaves the ring as it is, at 100 records.
        const uint32_t cap = c.to == 0 ? 100 : c.to;
        EXPECT_EQ(File("Ring.dat").size(), cap * 32u) << c.to;
        if (c.count != 0) {
            EXPECT_EQ(SeqByAge(*ring, c.count - 1), 0) << c.to;
        }
    }
}

// The contract time is kept in seconds of the day, 0 to 86399. A refused value leaves the old one
// in place; 08:30 is stored as 30600.
TEST_F(RingFiles, ContractHourBelowADay)
{
    auto ring = Make(10);
    EXPECT_FALSE(ring->SetContractHour(86400));
    EXPECT_EQ(ring->GetContractTime(), 0u);
    EXPECT_TRUE(ring->SetContractHour(8 * 3600 + 30 * 60));
    EXPECT_EQ(ring->GetContractTime(), 30600u);
}

// ---- Locating ----------------------------------------------------------------------------------

TEST_F(RingFiles, LocateRequestsAsATable)
{
    // For kind 6 this marker stands for the oldest record as first and for the newest as last.
    // Kind 20 does not resolve it as an end time and finds nothing.
    const uint32_t any = kQtrEnd;
    const struct {
        const char* what;
        uint8_t kind;
        uint32_t first, last;
        uint16_t flag;
        uint32_t wantFirst, wantLast;
        uint16_t count;
    } cases[] = {
        {"oldest to newest", 6, any, any, 0, 5, 14, 10},
        {"inside", 6, 7, 9, 0, 7, 9, 3},
        {"before the oldest", 6, 1, 6, 0, 5, 6, 2},
        {"beyond the newest", 6, 12, 30, 0, 12, 14, 3},
        {"all gone", 6, 0, 3, 0, 0, 3, 0},
        // A wrapping request without the wrap flag holds nothing, never a
        // count from a negative difference.
        {"reversed", 6, 12, 6, 0, 12, 6, 0},
        {"unknown kind", 9, 5, 14, 0, 5, 14, 0},
        {"time range without records", 20, 100, 200, 0, kQtrNone, 200, 0},
        {"time range", 20, 1007, 1011, 0, 7, 11, 5},
        {"time range to the newest marker", 20, 1007, any, 0, kQtrNone, any, 0},
    };
    // Sequences 5 to 14 are held, and sequence s has time 1000 + s. The time range 1007 to 1011
    // therefore gives 7 to 11, and a request for 1 to 6 is cut to 5 to 6.
    auto ring = Make(10);
    Append(*ring, 15, 1000);
    for (const auto& c : cases) {
        QtrLocateRequest r = Request(c.kind, c.first, c.last, c.flag);
        // The return value is 17 even for an unknown kind or an empty result, so a caller has to
        // look at count to learn whether anything was found.
        EXPECT_EQ(ring->LocateRecords(&r), 17u);
        EXPECT_EQ(r.count, c.count) << c.what;
        // With no records found, first is checked only where the kQtrNone marker is expected, and
        // last not at all; the other values in such rows are just the request repeated.
        if (c.count != 0 || c.wantFirst == kQtrNone) {
            EXPECT_EQ(r.first, c.wantFirst) << c.what;
            if (c.count != 0) {
                EXPECT_EQ(r.last, c.wantLast) << c.what;
            }
        }
    }
}

// Valid records across the wrap of the sequence (L - 6 .. L, 0 .. 2).
TEST_F(RingFiles, RequestsOnARingAcrossTheSequenceWrap)
{
    const uint32_t L = QtrSeqLimit(10);
    QtrConfig c{};
    c.recordSize = 32;
    c.capacity = 10;
    c.seqLimit = L;
    c.head = L - 4;
    // The ring starts out full according to its .cfg, so after eight appends it still counts ten.
    // L - 6 and L - 5 are held by count alone, their slots being zeros; locating by sequence
    // counts them all the same.
    c.count = 10;
    const uint32_t n = sizeof c;
    root.write("/qxData/Ring/Ring.cfg", std::string("\x4D\x01\x00", 3) + std::string(reinterpret_cast<const char*>(&n), 4) +
                                            std::string(reinterpret_cast<const char*>(&c), sizeof c));
    root.write("/qxData/Ring/Ring.dat", std::string(320, '\0'));
    auto ring = Make(10);
    Append(*ring, 8);
    ASSERT_EQ(ring->GetNewest(), 2u);
    // The flag says that the request is meant to run past L. Sequences 3 to L - 7 are the gap that
    // is not held. A first in the gap moves up to the oldest: 5 to 1 becomes L - 6 to 1, which is
    // seven records up to L plus 0 and 1, nine in all.
    const struct {
        const char* what;
        uint32_t first, last;
        uint16_t flag;
        uint16_t count;
    } cases[] = {
        {"all", kQtrEnd, kQtrEnd, 1, 10},
        {"all without the flag", kQtrEnd, kQtrEnd, 0, 0},
        {"across the wrap", L - 2, 1, 1, 5},
        // Without the flag a wrapping request holds nothing: never the
        // negative difference as a huge count.
        {"across the wrap without the flag", L - 2, 1, 0, 0},
        {"before the wrap", L - 3, L - 1, 0, 3},
        {"both in the gap", 5, 9, 1, 0},
        {"from the gap", 5, 1, 1, 9},
        {"to the gap", L - 1, 100, 0, 0},
    };
    for (const auto& t : cases) {
        QtrLocateRequest r = Request(6, t.first, t.last, t.flag);
        ring->LocateRecords(&r);
        EXPECT_EQ(r.count, t.count) << t.what;
    }
}

// One day back means since the latest contract time already passed, and each further day moves the
// start 24 hours earlier. At 07:00 today's 08:00 is still to come, so one day reaches back to
// 08:00 yesterday.
TEST_F(RingFiles, DaysBackFromTheContractTime)
{
    const uint32_t day = When(3, 10, 26, 0, 0, 0);
    const struct {
        const char* what;
        uint32_t now;
        uint32_t days;
        uint32_t first;
    } cases[] = {
        // One record an hour from 00:30 two days back; contract 08:00.
        {"10:00, 1 day: since 08:00 today", day + 10 * 3600, 1, 56},
        {"07:00, 1 day: since 08:00 yesterday", day + 7 * 3600, 1, 32},
        {"10:00, 2 days", day + 10 * 3600, 2, 32},
        // Days beyond the start of time reach the oldest, not a wrapped time.
        {"10:00, 100000 days", day + 10 * 3600, 100000, 0},
        {"10:00, all ones", day + 10 * 3600, 0xFFFFFFFEu, 0},
    };
    auto ring = Make(100);
    std::vector<uint8_t> r(32, 0);
    // Record i is i hours after 00:30 two days back, so record 56 is 08:30 today, record 32 is
    // 08:30 yesterday and record 57, the newest, is 09:30 today.
    for (uint32_t i = 0; i < 58; ++i) {
        const uint32_t t = day - 2 * 86400 + 1800 + i * 3600;
        std::memcpy(r.data() + 4, &t, 4);
        ASSERT_TRUE(ring->PutRecord(r.data(), true));
    }
    ring->Flush();
    ASSERT_TRUE(ring->SetContractHour(8 * 3600));
    for (const auto& c : cases) {
        SetNow(c.now);
        // The number of days goes in through last, which comes back as a sequence. 100000 days are
        // 8640000000 seconds, more than 32 bits hold, so the start has to be bounded before it is
        // used as a time.
        QtrLocateRequest q = Request(7, 0, c.days, 0);
        ring->LocateRecords(&q);
        EXPECT_EQ(q.first, c.first) << c.what;
        EXPECT_EQ(q.last, 57u) << c.what;
        EXPECT_EQ(q.count, 58 - c.first) << c.what;
    }
}

// ---- Reads ---------------------------------------------------------------------------------------

TEST_F(RingFiles, SpooledReadsMoveWholeRecordsOfAtMostTheTransferBuffer)
{
    // first is a slot, not a sequence. The second case reads slots 40 to 49 and goes on with 0 to
    // 9. Asking for 60 from a ring of 50 gives 50.
    const struct {
        uint32_t recordSize, appended;
        uint16_t asked;
        uint32_t first, got;
    } cases[] = {
        {1000, 60, 60, 0, 50},   // never more than the ring holds
        {1000, 50, 20, 40, 20},  // from slot 40 on, across the end of the file
        {16384, 3, 3, 0, 3},     // one record a read
        {32733, 2, 2, 0, 0},     // a record larger than the transfer buffer
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root.host("/qxData/Ring"));
        auto ring = Make(50, c.recordSize);
        Append(*ring, c.appended);
        SpoolBuffer spool("\\Ring\\Spool");
        EXPECT_EQ(ring->ReadToSpool(spool, c.first, c.asked, 0x12345678u), c.got) << c.recordSize;
        // Four bytes go ahead of the records, so 50 records of 1000 bytes make 50004. When no
        // record can be moved the spool stays empty, without even those four bytes.
        EXPECT_EQ(spool.Size(), c.got == 0 ? 0u : 4 + c.got * c.recordSize) << c.recordSize;
        if (c.got != 0) {
            std::vector<uint8_t> all(spool.Size());
            spool.Seek(0);
            spool.Read(all.data(), spool.Size());
            uint32_t seq = 0;
            std::memcpy(&seq, all.data() + 4 + 8, 4);
            // Compared modulo the capacity because the slot may be in a later round: after 60
            // appends slot 0 holds sequence 50.
            EXPECT_EQ(seq % 50, c.first % 50) << c.recordSize;
        }
    }
}

TEST_F(RingFiles, AReadAnswersNothingForAStaleOrDamagedSlot)
{
    auto ring = Make(10);
    Append(*ring, 12);
    const std::string dat = File("Ring.dat");
    // Slot 1 (sequence 11) back to what it held before (sequence 1), as after
    // a crash between the count and the record; slot 5 with a byte changed.
    std::string old = dat;
    std::vector<uint8_t> r(32, 0);
    const uint32_t t = 1001, s = 1;
    std::memcpy(r.data() + 4, &t, 4);
    std::memcpy(r.data() + 8, &s, 4);
    // The CRC is made valid on purpose: the old record is intact, so nothing but its sequence, 1
    // instead of 11, shows that it is stale.
    const uint32_t crc = QtrRecordCrc(r.data(), 32);
    std::memcpy(r.data(), &crc, 4);
    old.replace(32, 32, std::string(r.begin(), r.end()));
    // Here the sequence stays right and a data byte is wrong, so only the CRC can reveal the
    // damage.
    old[5 * 32 + 20] ^= 0x40;
    // The ring is let go before its .dat is replaced and then made again, so that the reads below
    // work on the changed file.
    ring.reset();
    root.write("/qxData/Ring/Ring.dat", old);
    ring = Make(10);
    const struct {
        // Sequence 1 is refused although slot 1 now holds a valid record of that number: after 12
        // appends only 2 to 11 are held.
        uint32_t seq;
        bool read;
    } cases[] = {{11, false}, {5, false}, {10, true}, {4, true}, {1, false}};
    for (const auto& c : cases)
        EXPECT_EQ(ReadSeq(*ring, c.seq), c.read) << c.seq;
}

// Flush writes records first and the count second. In the other order, a failure between the two
// would leave a .cfg that counts records the .dat does not have.
TEST_F(RingFiles, RecordsReachTheDatBeforeTheCfgCountsThem)
{
    auto ring = Make(10);
    Append(*ring, 3);
    const std::string cfg = File("Ring.cfg");
    // The .dat cannot be opened for the next flush: the records stay queued
    // and the .cfg keeps its count.
    std::filesystem::rename(Host("Ring.dat"), Host("Ring.dat.away"));
    // A directory under the name of the .dat makes opening it as a file fail, while the renamed
    // file keeps its three records for later.
    std::filesystem::create_directory(Host("Ring.dat"));
    Append(*ring, 2);
    EXPECT_TRUE(ring->HasPending());
    EXPECT_EQ(File("Ring.cfg"), cfg);
    std::filesystem::remove(Host("Ring.dat"));
    std::filesystem::rename(Host("Ring.dat.away"), Host("Ring.dat"));
    // The two queued records are written now and only then counted, which brings the head from 3
    // to 5.
    ring->Flush();
    EXPECT_FALSE(ring->HasPending());
    QtrConfig c{};
    // The config starts at byte 7, after header and length. The temporary string lives to the end
    // of this statement, long enough for the copy.
    std::memcpy(&c, File("Ring.cfg").data() + 7, sizeof c);
    EXPECT_EQ(c.head, 5u);
    EXPECT_EQ(PythonCheckedRecords(Host("Ring.dat"), 32), 5);
}

// ---- A .cfg that does not describe its .dat ------------------------------------------------------

TEST_F(RingFiles, ACfgThatDoesNotFitStartsTheRingAnew)
{
    // Each row breaks one rule and keeps the rest plausible. The .dat of the 48-byte row has 480
    // bytes so that its size agrees with its .cfg. The huge capacity gets its matching limit, and
    // 0x80000000 * 32 is 0 in 32 bits, so a size check done in 32 bits would be misled.
    const struct {
        const char* what;
        void (*spoil)(QtrConfig&);
        size_t datSize;
    } cases[] = {
        {"capacity 0", [](QtrConfig& c) { c.capacity = 0; }, 320},
        {"head beyond the limit", [](QtrConfig& c) { c.head = 0xFFFFFFFFu; }, 320},
        {"count beyond the capacity", [](QtrConfig& c) { c.count = 11; }, 320},
        {"another record size", [](QtrConfig& c) { c.recordSize = 48; }, 480},
        {"another limit", [](QtrConfig& c) { c.seqLimit = 7; }, 320},
        {"contract time of a day", [](QtrConfig& c) { c.contractTime = 86400; }, 320},
        {"a short .dat", [](QtrConfig&) {}, 200},
        {"a huge capacity", [](QtrConfig& c) { c.capacity = 0x80000000u; c.seqLimit = QtrSeqLimit(c.capacity); }, 320},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root.host("/qxData/Ring"));
        {
            // The inner scope ends this ring before its files are changed underneath it.
            auto ring = Make(10);
            Append(*ring, 4);
        }
        std::string cfg = File("Ring.cfg");
        QtrConfig q{};
        std::memcpy(&q, cfg.data() + 7, sizeof q);
        c.spoil(q);
        cfg.replace(7, sizeof q, std::string(reinterpret_cast<const char*>(&q), sizeof q));
        root.write("/qxData/Ring/Ring.cfg", cfg);
        // Filled with a nonzero byte so that the zeros expected below prove the .dat was written
        // anew and not just resized.
        root.write("/qxData/Ring/Ring.dat", std::string(c.datSize, '\x55'));
        // Earlier messages are taken out first, so that the one looked for comes from the start
        // that follows.
        DrainSystemLog();
        auto ring = Make(10);
        EXPECT_NE(DrainSystemLog().find("QTR-Startup ReadCfg Error-\\Ring\\Ring.cfg/Ring"), std::string::npos)
            << c.what;
        EXPECT_EQ(ring->GetCount(), 0u) << c.what;
        EXPECT_EQ(ring->GetCapacity(), 10u) << c.what;
        EXPECT_EQ(File("Ring.dat"), std::string(320, '\0')) << c.what;
        Append(*ring, 1);
        EXPECT_EQ(SeqByAge(*ring, 0), 0) << c.what;
    }
}

// The counterpart of the test above: an intact .cfg brings back head, count and contract time, and
// the last of 13 appends, sequence 12, is still the newest.
TEST_F(RingFiles, ACfgThatFitsIsContinued)
{
    {
        auto ring = Make(10);
        Append(*ring, 13);
        ASSERT_TRUE(ring->SetContractHour(3600));
        ring->Flush();
    }
    auto ring = Make(10);
    EXPECT_EQ(ring->GetHead(), 13u);
    EXPECT_EQ(ring->GetCount(), 10u);
    EXPECT_EQ(ring->GetContractTime(), 3600u);
    EXPECT_FALSE(ring->HasPending());
    EXPECT_EQ(SeqByAge(*ring, 0), 12);
}

// ---- Data-sub blocks -------------------------------------------------------------------------------

class DataSubBlocks : public RingTest {
protected:
    // A file of the header and one block of count elements of width bytes
    // (element e filled with e + 1), then tail.
    void WriteBlock(uint32_t index, uint32_t width, uint32_t count, const std::string& tail = "")
    {
        // The 3-byte file header is followed by the block's own three bytes, of which the first is
        // the tag, 7.
        std::string b("\x4D\x01\x00\x07\x01\x00", 6);
        const uint32_t h[3] = {index, width, count};
        b.append(reinterpret_cast<const char*>(h), sizeof h);
        for (uint32_t e = 0; e < count; ++e)
            b.append(width, static_cast<char>(e + 1));
        root.write("/qxData/Ring/Blocks.cfg", b + tail);
    }
    // Opens the file and reads its one block after the tag.
    uint32_t Read(uint32_t maxCount, uint32_t maxWidth, uint32_t stride, std::vector<uint8_t>& dst, uint32_t slots,
                  int64_t* posAfter = nullptr)
    {
        FileHeader3 h{};
        OSAL_FILE f = ConfigFileOpen("\\Ring\\Blocks.cfg", &h, 77);
        // A fatal ASSERT needs a function returning void, so a failed open is only noted here and
        // the code runs on.
        EXPECT_GE(f, 0);
        DataSubTag t{};
        EXPECT_EQ(FileRead(f, &t, sizeof t), 3u);
        uint32_t index = 0;
        // Begins right after the tag, at index, width and count. The block index picks a slot of
        // stride bytes in dst, so dst must have room for slots * stride bytes.
        const uint32_t code = ReadDataSUB(f, t.tag, maxCount, maxWidth, stride, dst.data(), &index, slots);
        if (posAfter != nullptr)
            *posAfter = FileTell(f);
        FileClose(f);
        return code;
    }
};

TEST_F(DataSubBlocks, ReadsAsManyAndAsWideAsTheDestinationTakes)
{
    WriteBlock(0, 60, 25);
    std::vector<uint8_t> dst(20 * 48, 0xEE);
    int64_t pos = 0;
    EXPECT_EQ(Read(20, 48, 20 * 48, dst, 1, &pos), 0u);
    // The whole block is passed over, including the last 12 bytes of each element and the five
    // elements not taken: 18 + 1500 = 1518. A following block could not be found otherwise.
    EXPECT_EQ(pos, 3 + 3 + 12 + 25 * 60);
    for (uint32_t e = 0; e < 20; ++e)
        EXPECT_EQ(dst[e * 48 + 47], e + 1) << e;
}

TEST_F(DataSubBlocks, RefusalsAndShortBlocksAsATable)
{
    // Code 1 refuses the call, 3 is a cut block head and 5 a cut element. Four elements of 8 bytes
    // need 32, so a stride of 16 is refused. With 5 of the 32 bytes cut off, 27 remain, three
    // whole elements, hence 3/4 in the log. A block that simply has fewer elements than asked for
    // is no error.
    const struct {
        const char* what;
        uint32_t index, width, count;
        int cut;  // bytes taken off the end of the file
        uint32_t maxCount, maxWidth, stride, slots;
        uint32_t code;
    } cases[] = {
        {"block index beyond the slots", 12, 8, 1, 0, 1, 8, 16, 10, 1},
        {"block index at the slot count", 1, 8, 1, 0, 1, 8, 16, 1, 1},
        {"too many elements asked", 0, 8, 1, 0, 51, 8, 51 * 8, 1, 1},
        {"too wide asked", 0, 8, 1, 0, 1, 2001, 2001, 1, 1},
        {"elements wider than the stride", 0, 8, 4, 0, 4, 8, 16, 1, 1},
        {"element cut by the end", 0, 8, 4, 5, 4, 8, 32, 1, 5},
        {"head cut", 0, 8, 0, 6, 4, 8, 32, 1, 3},
        {"fewer elements than taken", 0, 8, 2, 0, 4, 8, 32, 1, 0},
    };
    for (const auto& c : cases) {
        WriteBlock(c.index, c.width, c.count);
        if (c.cut != 0) {
            std::string b = File("Blocks.cfg");
            b.resize(b.size() - static_cast<size_t>(c.cut));
            root.write("/qxData/Ring/Blocks.cfg", b);
        }
        // The 16 extra bytes behind the last slot catch a write past the destination.
        std::vector<uint8_t> dst(c.slots * c.stride + 16, 0xEE);
        DrainSystemLog();
        EXPECT_EQ(Read(c.maxCount, c.maxWidth, c.stride, dst, c.slots), c.code) << c.what;
        // A refused call must leave the destination untouched, so every byte still has its fill
        // value.
        if (c.code == 1) {
            EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), static_cast<long>(dst.size())) << c.what;
        }
        if (c.code == 5) {
            EXPECT_NE(DrainSystemLog().find("CONFIG-ReadDataSUB=7 ERROR Index = 0 nEle=3/4"), std::string::npos);
        }
        // Nothing beyond the destination's slots is ever written.
        EXPECT_EQ(dst[c.slots * c.stride], 0xEE) << c.what;
    }
}

TEST_F(DataSubBlocks, WrittenBlocksReadBack)
{
    OSAL_FILE f = ConfigFileCreate("\\Ring\\Blocks.cfg", 77 | (1u << 8));
    ASSERT_GE(f, 0);
    const uint8_t data[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    ASSERT_TRUE(WriteDataSUB(f, 2, 3, 4, data, 7));
    ASSERT_TRUE(WriteDataSUBEnd(f));
    ASSERT_TRUE(FileClose(f));
    // Header 3, tag and block head 15, three elements of 4 bytes, and an end block of 15 bytes: 45
    // in all.
    EXPECT_EQ(File("Blocks.cfg").size(), 3u + 15 + 12 + 15);
    std::vector<uint8_t> dst(3 * 12, 0);
    EXPECT_EQ(Read(3, 4, 12, dst, 3), 0u);
    // Block index 2 with a stride of 12 puts the data at bytes 24 to 35, the third slot.
    EXPECT_EQ(dst[24], 1);
    EXPECT_EQ(dst[35], 12);
}

}  // namespace
}  // namespace qx::blogtest
