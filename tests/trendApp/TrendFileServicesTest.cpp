// The file services of array 255 driven as the own protocol drives them:
// a command naming a call with the connection's spool, the answers read
// back from the spool, downloads received from it in blocks.
#include "TrendTestSupport.h"

#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "trendApp/TrendFileServices.h"

namespace qx::trendtest {
namespace {

// Each test runs on the engine set up by the base class and reaches the file services through
// Call, which gives every request a spool of its own. State carried between calls therefore lies
// in the files and the engine, not in the transfer.
class TrendServicesTest : public TrendEngineTest {
protected:
    // What is left after a call: its result code, the bytes it added to the spool, and the request
    // as the service changed it. The result starts at a value no test expects.
    struct Answer {
        uint32_t result = 0xFFFFFFFFu;
        std::string bytes;
        TrendFileRequest request{};
    };

    // Runs one service by register index: 0 lists, 1 uploads, 2 downloads and 3 deletes. For a
    // download, received holds the block stream and blocks the number of blocks announced. The
    // meaning of start and count depends on selection: times, record numbers or an amount.
    Answer Call(uint16_t index, const std::string& path, uint8_t operation = 0, uint8_t selection = 0,
                uint32_t start = 0, uint32_t count = 0, const std::string& received = {}, uint32_t blocks = 0)
    {
        SpoolBuffer spool;
        if (!received.empty()) {
            spool.Write(received.data(), static_cast<uint32_t>(received.size()));
            // The service reads from the current position, so the spool must go back to its start
            // after the test has filled it.
            spool.Rewind();
        }
        TrendFileRequest request{};
        // The request is zeroed first and the copy stops one byte short, so a long path is cut but
        // still terminated.
        std::strncpy(request.path, path.c_str(), sizeof request.path - 1);
        request.operation = operation;
        request.selection = selection;
        request.wideItems = 1;
        request.start = start;
        request.count = count;
        TrendFileCall call;
        call.spool = &spool;
        call.request = &request;
        call.blocks = blocks;
        uint8_t command[82];
        // The command carries the call to the service, and spool, request and call are locals
        // here, so they must outlive the register access below.
        PutTrendFileCall(command, &call);
        const size_t before = received.size();
        int n = 0;
        // Listing and upload are register reads, download and delete are register writes.
        if (index <= 1)
            n = AppRegisterGet(kSlot, 255, index, command, sizeof command);
        else
            n = AppRegisterSet(kSlot, 255, index, command, sizeof command);
        // A refused request also returns the full 82 bytes; success or failure is told only by the
        // result inside the command.
        EXPECT_EQ(n, 82);
        Answer a;
        a.result = TrendFileCommandResult(command);
        a.request = request;
        // Bytes up to before are the test's own input, so only what lies past them counts as the
        // answer. For an upload or listing before is 0 and the whole spool is taken.
        if (spool.Size() > before) {
            a.bytes.resize(spool.Size() - before);
            spool.Seek(static_cast<uint32_t>(before));
            spool.Read(a.bytes.data(), static_cast<uint32_t>(a.bytes.size()));
        }
        return a;
    }

    // A download of the definition bytes in blocks of at most piece data
    // bytes: the first block's data begins with the 25-byte name field and
    // carries the file from byte 3 on (its own 3-byte header is the app's).
    static std::string Blocks(const std::string& name, const std::string& file, size_t piece, bool withLast = true)
    {
        std::string data(25, '\0');
        // At most 24 characters are copied, so the last byte of the 25-byte field stays zero. The
        // file must have at least 3 bytes for the substr below, and piece must not be 0 or the
        // loop would not advance.
        std::memcpy(data.data(), name.data(), name.size() < 24 ? name.size() : 24);
        data += file.substr(3);
        std::string out;
        for (size_t at = 0; at < data.size(); at += piece) {
            const std::string part = data.substr(at, piece);
            // With one item the file is 84 + 67 = 151 bytes, so data is 25 + 148 = 173 bytes. In
            // pieces of 40 that makes five blocks, the fifth with 13 bytes; withLast = false
            // leaves even that one unmarked.
            const bool last = at + piece >= data.size();
            out += Block(part, last && withLast);
        }
        return out;
    }
    static std::string Block(const std::string& data, bool last)
    {
        // The length counts the data and the 7 header bytes after the length and its complement:
        // 40 data bytes give 47 in a block of 51 bytes. Bytes 4 to 9 stay zero and byte 10 marks
        // the last block.
        const auto length = static_cast<uint16_t>(data.size() + 7);
        const auto complement = static_cast<uint16_t>(~length);
        std::string h(11, '\0');
        std::memcpy(h.data(), &length, 2);
        std::memcpy(h.data() + 2, &complement, 2);
        h[10] = last ? 1 : 0;
        return h + data;
    }

    // A definition with records of 16 bytes (time + average, minimum,
    // maximum), five of them written.
    void FiveRecords(uint32_t capacity = 100)
    {
        DefinitionSpec d;
        d.recordCount = capacity;
        d.recordInterval = 1;
        d.items = {ItemSpec{kTrendStatAverage}, ItemSpec{kTrendStatMinimum}, ItemSpec{kTrendStatMaximum}};
        WriteDefinition("Flow", d);
        // Six passes give five records, because the pass at kT0 only loads the definition. Record
        // 0 thus has the time kT0 + 1 and the newest kT0 + 5.
        for (uint32_t s = 0; s <= 5; ++s) {
            SetValue(static_cast<float>(s));
            Pass(kT0 + s);
        }
    }
};

TEST_F(TrendServicesTest, ListingNamesEachDefinitionWithItsHeader)
{
    Start();
    FiveRecords();
    SetFreeSpace(123456789);
    const Answer a = Call(0, "\\Trend\\");
    ASSERT_EQ(a.result, 0u);
    // Trend.cfg is too short to be listed; the directories are not files.
    ASSERT_EQ(a.bytes.size(), 8u + 67u);
    EXPECT_EQ(At<uint32_t>(a.bytes, 0), 1u);
    EXPECT_EQ(At<uint32_t>(a.bytes, 4), 123456789u);
    EXPECT_EQ(a.bytes.substr(8, 5), std::string("Flow\0", 5));
    EXPECT_EQ(a.bytes.substr(8 + 25, 10), "Test trend");
    EXPECT_EQ(At<uint32_t>(a.bytes, 8 + 25 + 33), 100u) << "record count";
}

TEST_F(TrendServicesTest, UploadsSelectTheRecordsTheHostAsksFor)
{
    Start();
    FiveRecords();
    // For times and numbers, count is the inclusive end of the range: kT0 + 2 to kT0 + 4 gives
    // three records, and an end time of 0 sets no upper limit. Numbers count from 0, so number 1
    // is kT0 + 2. A range past the counter is an empty success, while the unselected form is
    // clamped to the capacity of 100 and so includes slots not yet written.
    const struct {
        const char* what;
        uint8_t operation;
        uint8_t selection;
        uint32_t start, count;
        uint32_t records;
        uint32_t firstTime;
    } cases[] = {
        {"time range from the start", 0, kTrendSelectTime, 0, 0, 5, kT0 + 1},
        {"time range", 0, kTrendSelectTime, kT0 + 2, kT0 + 4, 3, kT0 + 2},
        {"newest two", 0, kTrendSelectNewest, 0, 2, 2, kT0 + 4},
        {"newest, more than held", 0, kTrendSelectNewest, 0, 500, 5, kT0 + 1},
        {"numbers 1..3", 0, kTrendSelectNumbers, 1, 3, 3, kT0 + 2},
        {"numbers past the counter", 0, kTrendSelectNumbers, 9, 12, 0, 0},
        {"as given, clamped to the file", 0, 0, 7000, 9000, 100, kT0 + 1},
        {"records only", kTrendOpRecordsOnly, kTrendSelectNewest, 0, 3, 3, kT0 + 3},
    };
    for (const auto& c : cases) {
        const Answer a = Call(1, "\\Trend\\Flow", c.operation, c.selection, c.start, c.count);
        ASSERT_EQ(a.result, 0u) << c.what;
        size_t at = 0;
        if (c.operation == kTrendOpRecordsOnly) {
            EXPECT_EQ(static_cast<uint8_t>(a.bytes[0]), 10) << c.what;
            EXPECT_EQ(static_cast<uint8_t>(a.bytes[1]), 0x81) << c.what;
            EXPECT_EQ(At<uint32_t>(a.bytes, 2), 16u) << c.what;
            EXPECT_EQ(At<uint32_t>(a.bytes, 6), c.records) << c.what;
            at = 10;
        } else {
            EXPECT_EQ(a.bytes.substr(0, 4), std::string("\\Tre")) << c.what;
            EXPECT_EQ(At<uint32_t>(a.bytes, 25 + 68 - 3), c.records) << c.what;
            // Without records-only, the records follow the name field and the definition less its
            // first 3 bytes: 25 + 81 + 3 * 67 = 307. The same 3 bytes turn file offset 68, the
            // record count, into answer offset 90.
            at = 25 + 81 + 3 * 67;
        }
        ASSERT_EQ(a.bytes.size(), at + 16u * c.records) << c.what;
        if (c.records != 0) {
            EXPECT_EQ(At<uint32_t>(a.bytes, at), c.firstTime) << c.what;
        }
        // The service writes the number of records delivered back into the request, so 500 asked
        // for comes back as 5.
        EXPECT_EQ(a.request.count, c.records) << c.what;
    }
}

TEST_F(TrendServicesTest, PiecesOfAnUploadFitTheTransferBufferInWholeRecords)
{
    Start();
    DefinitionSpec d;
    d.recordCount = 4000;
    d.recordInterval = 1;
    d.recordSize = 1000;
    d.items = {ItemSpec{}};
    WriteDefinition("Wide", d);
    for (uint32_t s = 0; s <= 40; ++s)
        Pass(kT0 + s);
    // 32 records of 1000 bytes per piece: the second piece continues with
    // the next record.
    const Answer a = Call(1, "\\Trend\\Wide", kTrendOpRecordsOnly, kTrendSelectNewest, 0, 40);
    ASSERT_EQ(a.result, 0u);
    ASSERT_EQ(a.bytes.size(), 10u + 40u * 1000);
    // The piece boundary lies between i = 31 and i = 32; a record lost or repeated there would
    // shift every later time.
    for (uint32_t i = 0; i < 40; ++i)
        EXPECT_EQ(At<uint32_t>(a.bytes, 10 + i * 1000), kT0 + 1 + i) << i;
}

TEST_F(TrendServicesTest, ASnapshotCarriesTheCurrentValues)
{
    Start();
    FiveRecords();
    // No pass follows, so 42.5 cannot come from a logged record, the newest of which holds 5.
    SetValue(42.5f);
    const Answer a = Call(1, "\\Trend\\Flow", kTrendOpSnapshot);
    ASSERT_EQ(a.result, 0u);
    ASSERT_EQ(a.bytes.size(), 10u + 4 + 12);
    EXPECT_EQ(At<uint32_t>(a.bytes, 2), 16u);
    // The first value lies after the 10-byte block header and the 4-byte time.
    EXPECT_EQ(At<float>(a.bytes, 14), 42.5f);
    // A snapshot of an unknown name has its own code, 158, where a plain upload answers 155.
    EXPECT_EQ(Call(1, "\\Trend\\None", kTrendOpSnapshot).result, 158u);
}

TEST_F(TrendServicesTest, ADownloadInBlocksStartsADefinitionAndKeepsACompatibleOne)
{
    Start();
    DefinitionSpec d;
    d.recordInterval = 1;
    d.items = {ItemSpec{kTrendStatAverage}};
    const std::string file = d.Bytes();
    const std::string blocks = Blocks("\\Trend\\New", file, 40);
    // Five blocks are sent though 100 are announced: the mark on the last block ends the transfer,
    // the announced number is only a limit.
    const Answer a = Call(2, "\\Trend\\New", 0, 0, 0, 0, blocks, 100);
    ASSERT_EQ(a.result, 0u);
    const std::string written = root.read("/qxData/Trend/New");
    ASSERT_EQ(written.size(), file.size());
    EXPECT_EQ(written.substr(0, 3), std::string("\x07\x02\x00", 3));
    // The items from byte 84 on must arrive unchanged. The fixed part before them is not compared
    // as a whole, since the device sets fields of its own there, such as the rewrite time at 40.
    EXPECT_EQ(written.substr(84), file.substr(84));
    EXPECT_NE(At<uint32_t>(written, 40), 0u) << "rewrite time set";
    for (uint32_t s = 0; s <= 3; ++s)
        Pass(kT0 + s);
    ASSERT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/New"), 140), 3u);
    // The same layout again: the counter carries on in offset 68.
    ASSERT_EQ(Call(2, "\\Trend\\New", 0, 0, 0, 0, blocks, 100).result, 0u);
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/New"), 68), 3u);
    Pass(kT0 + 4);
    // One pass takes the counter from 3 to 4, so the second download neither restarts the count
    // nor costs a pass for loading.
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/New"), 140), 4u);
}

TEST_F(TrendServicesTest, ABrokenDownloadLeavesTheRunningDefinitionAndItsRecords)
{
    Start();
    FiveRecords();
    const std::string before = root.read("/qxData/Trend/Flow");
    const std::string records = root.read("/qxData/Trend/log/Flow");
    DefinitionSpec other;
    // A record size other than the running 16, so the download would change the layout if it were
    // taken.
    other.recordSize = 40;
    other.items = {ItemSpec{}};
    const std::string good = Blocks("\\Trend\\Flow", other.Bytes(), 50);
    std::string badComplement = good;
    badComplement[2] = static_cast<char>(badComplement[2] ^ 1);
    // Code 103 stands for a malformed block, 110 for running out of announced blocks before the
    // last mark, 115 for a stream that ends early. The length 0xFFFF comes with its correct
    // complement 0, so only the size check can refuse it. The four blocks of good hold 50, 50, 50
    // and 23 data bytes.
    const struct {
        const char* what;
        std::string received;
        uint32_t blocks;
        uint32_t result;
    } cases[] = {
        {"a complement that does not match", badComplement, 100, 103},
        {"a first block shorter than its name field", Block(std::string(10, 'x'), true), 100, 103},
        {"a length above the largest block", std::string("\xFF\xFF\x00\x00", 4) + std::string(7, '\0'), 100, 103},
        {"the blocks end before the last", Blocks("\\Trend\\Flow", other.Bytes(), 50, false), 3, 110},
        {"fewer blocks announced", good, 1, 110},
        {"the stream ends inside a block", good.substr(0, good.size() - 5), 100, 115},
    };
    // The cases share one running engine, so a failed transfer must also leave nothing behind that
    // would change the outcome of the next.
    for (const auto& c : cases) {
        EXPECT_EQ(Call(2, "\\Trend\\Flow", 0, 0, 0, 0, c.received, c.blocks).result, c.result) << c.what;
        EXPECT_EQ(root.read("/qxData/Trend/Flow"), before) << c.what;
        EXPECT_EQ(root.read("/qxData/Trend/log/Flow"), records) << c.what;
    }
    Pass(kT0 + 6);
    EXPECT_EQ(At<uint32_t>(root.read("/qxData/Trend/ws/Flow"), 140), 6u) << "still running";
}

TEST_F(TrendServicesTest, HostilePathsReachNothingOutsideTheTrendDirectories)
{
    Start();
    FiveRecords();
    root.write("/qxData/appTable.cfg", "table");
    root.write("/qxData/Analysis/x", "other app");
    root.write("/qxData/TrendX/a", "look-alike");
    DefinitionSpec d;
    d.items = {ItemSpec{}};
    // 173 data bytes fit in one piece of 200, giving a single well-formed block, so a refusal can
    // only come from the path.
    const std::string blocks = Blocks("x", d.Bytes(), 200);
    const char* paths[] = {
        "\\Trend\\..\\appTable.cfg", "\\Trend\\log\\..\\..\\appTable.cfg", "..\\appTable.cfg",
        "/qxData/appTable.cfg", "\\appTable.cfg", "C:\\Trend\\Flow", "\\Analysis\\x", "\\TrendX\\a",
        "\\Trend\\Cfg\\TrendMap.cfg", "\\Trend\\.\\Flow", "\\Trend\\log", "\\Trend\\.TrendLock",
    };
    for (const char* p : paths) {
        EXPECT_EQ(Call(3, p).result, 160u) << "delete " << p;
        const Answer up = Call(1, p, 0, kTrendSelectNewest, 0, 5);
        EXPECT_EQ(up.result, 160u) << "upload " << p;
        // The refusal must come before anything is put in the spool, or the host would receive
        // part of an answer.
        EXPECT_TRUE(up.bytes.empty()) << "upload " << p;
        EXPECT_EQ(Call(2, p, 0, 0, 0, 0, blocks, 10).result, 160u) << "download " << p;
        EXPECT_EQ(Call(0, p).result, 160u) << "listing " << p;
    }
    EXPECT_EQ(root.read("/qxData/appTable.cfg"), "table");
    EXPECT_EQ(root.read("/qxData/Analysis/x"), "other app");
    EXPECT_EQ(root.read("/qxData/TrendX/a"), "look-alike");
    EXPECT_TRUE(root.exists("/qxData/Trend/Cfg/TrendMap.cfg"));
    EXPECT_TRUE(root.exists("/qxData/Trend/log"));
    // The app's own files: spelled in any case, with '/' too.
    EXPECT_EQ(Call(3, "/TREND/ws/Flow").result, 0u);
    EXPECT_FALSE(root.exists("/qxData/Trend/ws/Flow"));
    // A permitted path whose file is absent gives 155, which keeps it apart from the 160 of a
    // refused path.
    EXPECT_EQ(Call(3, "\\Trend\\ws\\Flow").result, 155u) << "already gone";
    const Answer del = Call(3, "\\Trend\\Flow");
    EXPECT_EQ(del.result, 0u);
    // A successful delete cuts the request's path back to the directory, ready for a listing of
    // what is left.
    EXPECT_STREQ(del.request.path, "\\Trend");
}

TEST_F(TrendServicesTest, AnUploadOfAMissingOrUnloadedDefinition)
{
    Start();
    EXPECT_EQ(Call(1, "\\Trend\\None").result, 155u);
    EXPECT_EQ(Call(1, "\\Trend\\").result, 155u) << "no default definition";
    // A definition not loaded: its header without records, the name marked.
    DefinitionSpec d;
    d.flags = 1;
    d.items = {ItemSpec{}};
    WriteDefinition("Idle", d);
    // A path without a name selects a default definition, here Idle as the only one; before it was
    // written the same path gave 155.
    const Answer a = Call(1, "\\Trend\\", 0, kTrendSelectNewest, 0, 5);
    ASSERT_EQ(a.result, 0u);
    EXPECT_EQ(a.bytes.substr(0, 11), std::string("\\Trend\\Idle"));
    // The mark takes the byte right after the 11 characters of the name, where a terminating zero
    // would otherwise stand.
    EXPECT_EQ(static_cast<uint8_t>(a.bytes[11]), 0xB0);
    EXPECT_EQ(At<uint32_t>(a.bytes, 25 + 68 - 3), 0u);
    // Name field, fixed part and one item make 173 bytes, with no record after them although five
    // were asked for.
    EXPECT_EQ(a.bytes.size(), 25u + 81 + 67);
}

}  // namespace
}  // namespace qx::trendtest
