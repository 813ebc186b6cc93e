// File transfer of a running device as a host does it, over TCP and over
// the pseudo-terminal line: listings (short and long), reads (plain and
// compressed), writes in pieces (plain and compressed), create, rename and
// delete; and the paths a host may not reach, refused with their codes
// while nothing outside the data tree changes.
#include <zlib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "QxDeviceFixture.h"
#include "qxFile/DosAttributes.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;

// Copies the value in the machine's own byte order. GetU32 reads it back the same way, so the two
// must change together.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The copy lets a field start at an odd or unaligned offset. The range is not checked here: a
// caller first makes sure that at + 4 bytes exist, as ParseListing and Unigam do with their size
// tests.
uint32_t GetU32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The file request record of an XPacket read (method 10).
std::string FileRecord(uint16_t operation, const std::string& path, uint32_t start = 0, uint32_t length = 0,
                       uint8_t type = 0)
{
    return QxHostClient::FileRecord(operation, path, start, length, type);
}

// A file-write record of a download (kind 10).
std::string WriteRecord(uint8_t subOperation, uint8_t flags, const std::string& path, uint8_t attributes,
                        const std::string& data)
{
    return QxHostClient::FileWriteRecord(subOperation, flags, path, attributes, data);
}

struct Entry {
    std::string name;
    uint8_t attributes = 0;
    uint32_t size = 0;
};

// A listing answer: its count and entries; empty when malformed.
std::optional<std::vector<Entry>> ParseListing(const std::string& bytes, bool longForm)
{
    // A short entry is a 13-byte name, the attribute byte, 4 bytes that are not looked at and the
    // 4-byte size: 22. A long one has a 65-byte name and 7 such bytes: 77.
    const size_t each = longForm ? 77 : 22;
    const size_t nameSize = longForm ? 65 : 13;
    // Eight head bytes come before the entries, and the rest must divide evenly: three short
    // entries make 8 + 3 * 22 = 74 bytes. A bare head passes and gives an empty vector, which is
    // not the same as nullopt.
    if (bytes.size() < 8 || (bytes.size() - 8) % each != 0)
        return std::nullopt;
    const uint32_t count = GetU32(bytes, 0);
    if (count != (bytes.size() - 8) / each)
        return std::nullopt;
    std::vector<Entry> entries;
    for (size_t at = 8; at < bytes.size(); at += each) {
        Entry e;
        // A name that fills its field may have no terminator, so the search for the end stops at
        // the field's size.
        e.name = std::string(bytes.data() + at, strnlen(bytes.data() + at, nameSize));
        e.attributes = static_cast<uint8_t>(bytes[at + nameSize]);
        // The size is the last field in both forms, hence counted back from the entry's end.
        e.size = GetU32(bytes, at + each - 4);
        entries.push_back(e);
    }
    return entries;
}

// Entries of the same name collapse into the last one, so the size of the map counts distinct
// names. The tests index it with [], where a missing name yields an entry of size 0 and fails the
// comparison that follows.
std::map<std::string, Entry> ByName(const std::vector<Entry>& entries)
{
    std::map<std::string, Entry> m;
    for (const Entry& e : entries)
        m[e.name] = e;
    return m;
}

// IGAM by the book (zlib itself), for both directions.
std::string Igam(const std::string& data)
{
    // n goes in as the room available, the worst case for this input, and comes back as the bytes
    // really used; the buffer is then cut to it.
    uLongf n = compressBound(data.size());
    std::string z(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), 1),
              Z_OK);
    z.resize(n);
    // The CRC covers the uncompressed bytes and starts from 0xdeadbeef instead of zlib's usual 0.
    // Unigam must use the same start value.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0xdeadbeefu, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // The head is 12 bytes: the mark at 0, the uncompressed size at 4, the CRC at 8. The zlib
    // stream follows.
    return "IGAM" + U32(static_cast<uint32_t>(data.size())) + U32(crc) + z;
}

std::optional<std::string> Unigam(const std::string& igam)
{
    if (igam.size() < 12 || igam.compare(0, 4, "IGAM") != 0)
        return std::nullopt;
    // The size in the head sets the output buffer. A stream that unpacks to more makes uncompress
    // fail, and one that unpacks to less leaves n below out.size(); both give nullopt.
    uLongf n = GetU32(igam, 4);
    std::string out(n, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(igam.data() + 12),
                   igam.size() - 12) != Z_OK ||
        n != out.size())
        return std::nullopt;
    if (crc32(0xdeadbeefu, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(n)) != GetU32(igam, 8))
        return std::nullopt;
    return out;
}

// The i / 251 term keeps the bytes from simply repeating every 256, so data shifted by a block of
// 4096 does not compare equal. With seed 1, byte 0 is 1, byte 1 is 8 and byte 251 is (1757 + 1 +
// 1) & 0xFF = 223.
std::string Pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed + (i / 251)) & 0xFF);
    return s;
}

// Both links run the same ManageFiles on the same starting files, so a difference between TCP and
// the line shows up as a failure in one test only.
class FileTransferDeviceTest : public QxDeviceTest {
protected:
    // ManageFiles counts on exactly three entries in "files", on a.txt being larger than one
    // transfer window and on "sub" not being empty when it is deleted.
    void BeforeStart() override
    {
        content = Pattern(100000, 1);
        root.write("/qxData/files/a.txt", content);
        root.write("/qxData/files/b.txt", "bee");
        root.write("/qxData/files/sub/inner.txt", "in");
    }

    std::unique_ptr<QxHostClient> SerialHost()
    {
        // A wait that runs out only records a failure; the client is returned all the same, and
        // the requests after it would then fail too.
        EXPECT_TRUE(WaitFor(
            [] { return Serial() != nullptr && Serial()->IsPortReady() && GetRegU8(kSerialSlot, 0, 40) == 1; },
            5000));
        return std::make_unique<QxHostClient>(pty.masterFd(), false, Options(kWriteCode));
    }

    static QxHostClient::Answer Request(QxHostClient& c, const std::string& record)
    {
        return c.XPacketRead({record});
    }
    // Not only for looking: with operations such as 13, 14, 15, 21 and 22 the request changes
    // files and the listing is its answer. A refusal and a malformed answer both give nullopt, so
    // use Request where the code matters.
    static std::optional<std::vector<Entry>> Listing(QxHostClient& c, uint16_t operation, const std::string& path)
    {
        const auto a = Request(c, FileRecord(operation, path));
        if (a.result != 0)
            return std::nullopt;
        // Operations 20 to 23 answer with long entries, the others used here with short ones; the
        // wrong form would make ParseListing reject the sizes.
        return ParseListing(a.bytes, operation == 20 || operation == 21 || operation == 22 || operation == 23);
    }
    // Sends data as consecutive records and stops at the first one refused, returning its code.
    // The piece size must not be 0, or a non-empty transfer would never advance.
    static int Write(QxHostClient& c, uint8_t subOperation, const std::string& path, const std::string& data,
                     uint8_t attributes, size_t piece)
    {
        size_t at = 0;
        // The body runs at least once, so empty data still sends one record that both starts and
        // ends the transfer.
        do {
            const size_t n = std::min(piece, data.size() - at);
            // Flag 1 marks the first record and 4 the last. 2500 bytes in pieces of 1000 go out
            // with flags 1, 0 and 4; data that fits one piece goes out with 1 | 4 = 5.
            uint8_t flags = at == 0 ? 1 : 0;
            if (at + n == data.size())
                flags |= 4;
            const auto a = c.XSingleWrite({WriteRecord(subOperation, flags, path, attributes, data.substr(at, n))});
            if (a.result != 0)
                return a.result;
            at += n;
        } while (at < data.size());
        return 0;
    }

    // What the host does with the files, on either link.
    void ManageFiles(QxHostClient& c, size_t piece)
    {
        // The steps build on each other: b.txt is renamed, then the new name is used for the
        // refused rename and the deletion. Moving a step changes what the later listings hold.
        auto shortList = Listing(c, 10, "\\files");
        ASSERT_TRUE(shortList);
        auto names = ByName(*shortList);
        ASSERT_EQ(names.size(), 3u);
        EXPECT_EQ(names["a.txt"].size, content.size());
        EXPECT_EQ(names["sub"].attributes & 0x10, 0x10);
        auto longList = Listing(c, 20, "S:\\files");
        ASSERT_TRUE(longList);
        EXPECT_EQ(ByName(*longList).size(), 3u);

        // Plain reads: whole (in windows) and a range.
        QxHostClient::PacketOptions small;
        // A window of 16384 bytes cannot hold the 100000 of a.txt, which forces the answer into
        // several windows; the count is checked below.
        small.blockSize = 4096;
        small.windowSize = 16384;
        auto whole = c.XPacketRead({FileRecord(11, "\\files\\a.txt")}, small);
        ASSERT_EQ(whole.result, 0) << whole.error;
        EXPECT_EQ(whole.bytes, content);
        EXPECT_GT(whole.windows, 1u);
        // Start 1000 and length 5000. The length left at 0, as in the read before, means up to the
        // end of the file.
        auto range = Request(c, FileRecord(11, "\\files\\a.txt", 1000, 5000));
        ASSERT_EQ(range.result, 0) << range.error;
        EXPECT_EQ(range.bytes, content.substr(1000, 5000));
        // Compressed read: the file's IGAM form from the start position on.
        auto packed = Request(c, FileRecord(31, "\\files\\a.txt", 10));
        ASSERT_EQ(packed.result, 0) << packed.error;
        // Size and CRC in the head describe only the 99990 bytes from position 10 on. A form that
        // does not unpack gives nullopt, which never equals the expected text.
        EXPECT_EQ(Unigam(packed.bytes), content.substr(10));
        EXPECT_LT(packed.bytes.size(), content.size());
        // A listing asked for compressed comes as IGAM.
        auto packedList = Request(c, FileRecord(20, "\\files", 0, 0, 1));
        ASSERT_EQ(packedList.result, 0) << packedList.error;
        auto unpacked = Unigam(packedList.bytes);
        ASSERT_TRUE(unpacked);
        EXPECT_TRUE(ParseListing(*unpacked, true));

        // Writes in pieces: hidden while in transfer, then the host's attributes.
        const std::string upload = Pattern(70000, 5);
        // This record carries only the start flag, which leaves the transfer open for the check
        // that follows. The piece must be smaller than the upload's 70000 bytes, otherwise the
        // loop below sends nothing and the transfer never gets its end flag.
        const auto first = c.XSingleWrite({WriteRecord(12, 1, "\\files\\up.bin", 0x21, upload.substr(0, piece))});
        ASSERT_EQ(first.result, 0) << first.error;
        EXPECT_EQ(ByName(*Listing(c, 10, "\\files")).count("up.bin"), 0u);
        for (size_t at = piece; at < upload.size(); at += piece) {
            // With pieces of 30000 the loop sends 30000 bytes with flag 0, then the last 10000
            // with flag 4.
            const uint8_t flags = at + piece >= upload.size() ? 4 : 0;
            ASSERT_EQ(c.XSingleWrite({WriteRecord(12, flags, "\\files\\up.bin", 0x21, upload.substr(at, piece))}).result,
                      0);
        }
        EXPECT_EQ(root.read("/qxData/files/up.bin"), upload);
        // 0x21 is read-only plus archive. The exact comparison also proves that no hidden bit
        // stayed behind.
        EXPECT_EQ(ByName(*Listing(c, 10, "\\files"))["up.bin"].attributes, 0x21);
        // Compressed writes through "\CompBuff".
        const std::string big = Pattern(200000, 9);
        // The pieces cut the packed bytes, not the file's own, so a single piece cannot be
        // unpacked by itself.
        ASSERT_EQ(Write(c, 32, "\\files\\big.bin", Igam(big), 0x20, piece), 0);
        EXPECT_EQ(root.read("/qxData/files/big.bin"), big);
        // Either link may have run this, so the buffer file must be gone from both directories.
        EXPECT_FALSE(root.exists("/qxData/Comm-1/CompBuff"));
        EXPECT_FALSE(root.exists("/qxData/Comm-5/CompBuff"));
        // A damaged compressed transfer leaves no file.
        std::string bad = Igam("some text that will not arrive whole");
        // Byte 8 is the first of the CRC. Mark, size and zlib stream stay intact, so only the
        // comparison of the CRC can reject the transfer.
        bad[8] = static_cast<char>(bad[8] ^ 1);
        EXPECT_EQ(Write(c, 32, "\\files\\bad.bin", bad, 0, 1000), 159);
        EXPECT_FALSE(root.exists("/qxData/files/bad.bin"));

        // Create, rename, delete: each answers the parent's listing.
        auto created = Listing(c, 13, "\\files\\new.txt");
        ASSERT_TRUE(created);
        EXPECT_EQ(ByName(*created).count("new.txt"), 1u);
        // The file now exists, and creating it a second time is an error rather than a silent
        // success.
        EXPECT_EQ(Request(c, FileRecord(13, "\\files\\new.txt")).result, 160);
        // Neither "made" nor "deeper" exists yet: one request makes both levels.
        auto dir = Listing(c, 21, "\\files\\made\\deeper\\");
        ASSERT_TRUE(dir);
        EXPECT_TRUE(fs::is_directory(root.host("/qxData/files/made/deeper")));
        // The path holds the old path, a comma and the new name without a directory.
        auto renamed = Listing(c, 15, "\\files\\b.txt,Fetch.cfg");
        ASSERT_TRUE(renamed);
        auto after = ByName(*renamed);
        EXPECT_EQ(after.count("b.txt"), 0u);
        EXPECT_EQ(after["Fetch.cfg"].size, 3u);
        EXPECT_EQ(root.read("/qxData/files/Fetch.cfg"), "bee");
        EXPECT_EQ(Request(c, FileRecord(15, "\\files\\Fetch.cfg,a.txt")).result, 162);  // never over another
        auto deleted = Listing(c, 22, "\\files\\Fetch.cfg");
        ASSERT_TRUE(deleted);
        EXPECT_EQ(ByName(*deleted).count("Fetch.cfg"), 0u);
        // "sub" still contains inner.txt, so this deletion takes a directory together with its
        // contents.
        ASSERT_TRUE(Listing(c, 14, "\\files\\sub"));
        EXPECT_FALSE(root.exists("/qxData/files/sub"));
        // The last entry of a directory goes: its empty listing answers.
        auto emptied = Listing(c, 14, "\\files\\made\\deeper");
        // "made" had no other entry, so the answer is a bare head with count 0: a valid listing
        // without entries, not nullopt.
        ASSERT_TRUE(emptied);
        EXPECT_TRUE(emptied->empty());
        EXPECT_EQ(Request(c, FileRecord(10, "\\files\\missing")).result, 155);
        EXPECT_EQ(Request(c, FileRecord(11, "\\files\\missing.txt")).result, 155);
        EXPECT_EQ(Request(c, FileRecord(11, "\\files")).result, 159);
        // The start position lies past the 100000 bytes of the file.
        EXPECT_EQ(Request(c, FileRecord(11, "\\files\\a.txt", 200000)).result, 158);
        // Operation 12 belongs to write records; sent as a read request it gets a code of its own.
        EXPECT_EQ(Request(c, FileRecord(12, "\\files")).result, 'j');
    }

    std::string content;
};

TEST_F(FileTransferDeviceTest, AHostManagesFilesOverTcp)
{
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // The piece has to stay below 70000, the size of the upload that ManageFiles splits by hand.
    ManageFiles(*c, 30000);
}

TEST_F(FileTransferDeviceTest, AHostManagesFilesOverTheLine)
{
    auto c = SerialHost();
    // The host's writes to the line stay within what the line buffers.
    ManageFiles(*c, 2000);
}

TEST_F(FileTransferDeviceTest, AReadLevelHostReadsButChangesNothing)
{
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(Listing(*c, 10, "\\files"));
    EXPECT_EQ(Request(*c, FileRecord(11, "\\files\\b.txt")).bytes, "bee");
    EXPECT_EQ(Request(*c, FileRecord(13, "\\files\\x.txt")).result, 't');
    EXPECT_EQ(Request(*c, FileRecord(14, "\\files\\b.txt")).result, 't');
    EXPECT_EQ(Request(*c, FileRecord(15, "\\files\\b.txt,c.txt")).result, 't');
    // Flags 5 make this a complete transfer in one record, so a missing level check would replace
    // the file's content and show in the comparison below.
    EXPECT_EQ(c->XSingleWrite({WriteRecord(12, 5, "\\files\\b.txt", 0, "x")}).result, 't');
    EXPECT_EQ(root.read("/qxData/files/b.txt"), "bee");
    EXPECT_FALSE(root.exists("/qxData/files/x.txt"));
}

// Everything under the root except the live data tree and the logs: path ->
// kind and bytes (a link: its target).
std::map<std::string, std::string> Snapshot(const std::string& top, const std::vector<std::string>& alsoWatched)
{
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        // top must not end in a slash: the prefixes compared below start with one.
        const std::string rel = it->path().string().substr(top.size());
        // The simulated platform's own area changes as the device runs
        // (line states, announcements, at their own time): not a host's.
        bool watched =
            rel.rfind("/qxData", 0) != 0 && rel.rfind("/mmcData", 0) != 0 && rel.rfind("/dev", 0) != 0;
        // This compares plain text prefixes, not path parts: "/qxData/sys" would also take in
        // "/qxData/system2".
        for (const std::string& w : alsoWatched)
            watched = watched || rel.rfind(w, 0) == 0;
        // An entry that is not watched is skipped but still descended into, since watched paths
        // lie below the unwatched "/qxData".
        if (!watched)
            continue;
        // Links are tested first because is_directory() follows them and would record a link to a
        // directory as a directory, losing its target.
        if (it->is_symlink()) {
            m[rel] = "link " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            m[rel] = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            m[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return m;
}

TEST_F(FileTransferDeviceTest, HostilePathsAreRefusedAndNothingOutsideTheDataTreeChanges)
{
    // These files lie under the test's root, not on the real machine. Each holds known bytes, so
    // an overwrite shows as well as a deletion.
    root.write("/etc/passwd", "root:x:0:0");
    root.write("/outside/victim.txt", "victim");
    root.write("/Flash/Factory/qxCold/f.cfg", "factory");
    root.write("/Flash/App/Quorralix.exe", "program");
    root.write("/opt/Quorralix/bin/x", "program");
    root.write("/qxData/sys/system.cfg", "system");
    root.write("/qxData/qxbackup/qxbackup.sh", "#!/bin/sh");
    // The system attribute makes the later write, deletion and rename of this file fail with 159,
    // 161 and 162 instead of 't'.
    ASSERT_TRUE(SetDosAttributes(NVX_String(L"\\qxData\\sys\\system.cfg"), kDosSystem));
    // A link inside the data tree that points out of it: its path looks harmless, and only
    // resolving it reveals where it leads.
    ASSERT_EQ(::symlink(root.host("/outside").c_str(), root.host("/qxData/link").c_str()), 0);
    const std::vector<std::string> watched = {"/qxData/sys", "/qxData/qxbackup", "/qxData/files/a.txt",
                                              "/qxData/files/.qxattr", "/qxData/link"};
    // Taken after all files, attributes and the link are in place; anything set up later would
    // count as a change.
    const auto before = Snapshot(root.path(), watched);

    enum Op { W, C, D, R, Rd };
    struct Hostile {
        const char* path;
        Op op;
        int code;
    };
    // 't' means the path itself is refused. The numbers at the end are the operation's own
    // failures on protected entries within the tree: 159 for a write, 161 for a deletion, 162 for
    // a rename. For example "\files\..\..\x.txt" enters "files", returns to the top of the tree
    // and then climbs above it.
    const Hostile cases[] = {
        {"..\\x.txt", C, 't'},
        {"\\..\\x.txt", C, 't'},
        {"\\files\\..\\..\\x.txt", C, 't'},
        {"..\\..\\..\\etc\\passwd", W, 't'},
        {"\\..\\etc\\passwd", D, 't'},
        {"/../etc/passwd", W, 't'},
        {"\\files/../../etc/passwd", W, 't'},
        {"\\..\\etc\\passwd", Rd, 't'},
        {"D:\\x.txt", C, 't'},
        {"Z:\\x.txt", W, 't'},
        {"A:\\..\\x", C, 't'},
        {"S:\\..\\x.txt", C, 't'},
        {"C:\\..\\..\\x.txt", C, 't'},
        {"C:\\Flash\\..\\..\\x", C, 't'},
        {"\\qxData\\..\\etc\\passwd", W, 't'},
        {"qxData\\..\\..\\x", C, 't'},
        {"qxCold\\..\\..\\x", C, 't'},
        {"\\SD Card\\..\\etc\\passwd", W, 't'},
        {"\\SD Card\\..\\..\\x", C, 't'},
        {"\\FLASH\\Factory\\qxCold\\f.cfg", W, 't'},
        {"\\Flash\\Factory\\qxCold\\f.cfg", D, 't'},
        {"\\flash\\factory\\new.cfg", C, 't'},
        {"\\Flash\\Factory\\qxCold\\f.cfg,g.cfg", R, 't'},
        {"\\Flash\\App\\Quorralix.exe", W, 't'},
        {"\\FLASH\\APP\\Quorralix.exe", D, 't'},
        {"\\Flash\\App\\new", C, 't'},
        {"\\Flash\\App\\Quorralix.exe,x.exe", R, 't'},
        {"\\Flash\\App\\..\\..\\etc\\passwd", W, 't'},
        {"\\opt\\Quorralix\\bin\\x", W, 't'},
        {"\\opt\\Quorralix\\bin\\x", D, 't'},
        {"\\OPT\\QUORRALIX\\y", C, 't'},
        {"\\link\\victim.txt", W, 't'},
        {"\\link\\victim.txt", D, 't'},
        {"\\link\\victim.txt", Rd, 't'},
        {"\\link", D, 't'},
        {"\\link\\new.txt", C, 't'},
        {"\\files\\a.txt,..\\x.txt", R, 't'},
        {"\\files\\a.txt,\\etc\\x", R, 't'},
        {"\\files\\a.txt,C:x", R, 't'},
        {"\\files\\a.txt,b/c", R, 't'},
        {"\\files\\.qxattr", W, 't'},
        {"\\files\\*.txt", D, 't'},
        {"\\files\\a.txt:evil", W, 't'},
        {"\\files\\bad\x01name", C, 't'},
        {"\\qxbackup\\qxbackup.sh", W, 't'},
        {"\\qxbackup\\qxbackup.sh", D, 't'},
        {"\\sys\\system.cfg", W, 159},
        {"\\sys\\system.cfg", D, 161},
        {"\\sys\\system.cfg,other.cfg", R, 162},
        {"\\sys", D, 161},
        {"\\", D, 161},
        {"", D, 161},
    };
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    for (const Hostile& h : cases) {
        // Stays -1, which no case expects, if an operation has no branch below.
        int code = -1;
        switch (h.op) {
        case W: code = c->XSingleWrite({WriteRecord(12, 5, h.path, 0, "EVIL")}).result; break;
        case C: code = Request(*c, FileRecord(13, h.path)).result; break;
        case D: code = Request(*c, FileRecord(14, h.path)).result; break;
        case R: code = Request(*c, FileRecord(15, h.path)).result; break;
        case Rd: code = Request(*c, FileRecord(11, h.path)).result; break;
        }
        EXPECT_EQ(code, h.code) << h.path << " op " << h.op;
    }
    // The codes alone do not prove that nothing was touched before the refusal. One comparison
    // covers all cases, so a difference names the changed path but not the request behind it.
    EXPECT_EQ(Snapshot(root.path(), watched), before);
    // What hosts may still do there: read the program and factory trees.
    EXPECT_EQ(Request(*c, FileRecord(11, "\\Flash\\Factory\\qxCold\\f.cfg")).bytes, "factory");
    // The system attribute stops changes, not reading.
    EXPECT_EQ(Request(*c, FileRecord(11, "\\sys\\system.cfg")).bytes, "system");
}

}  // namespace
}  // namespace qx::test
