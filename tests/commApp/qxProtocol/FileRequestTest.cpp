// File requests alone, on a data tree of the test's own: a file read is
// answered from the file itself (no copy in the answer spool), answers are
// compressed from 50 bytes on, record checks, path rewriting, the
// communication log line and a long listing of 500 entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxFileRequest.h"
#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "commApp/qxProtocol/FileRequestRecord.h"
#include "qxFile/IgamCompressor.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"

namespace qx::test {
namespace {

// Sends file requests to ProcessFileRequest on a temporary data tree and inspects the SpoolBuffer
// that carries each answer. The spool is either a view on the requested file or a file of its own,
// and CompressOutBuff turns both into packed bytes in its own file. Clear ends either state: it
// lets go of a view and deletes an own file. Tests read answers through ReadAll and unpack them
// again to compare with the source.
std::string ReadAll(SpoolBuffer& s)
{
    std::string out(s.Size(), '\0');
    // Rewinding makes the result independent of earlier reads and seeks; the string is then cut to
    // the count Read returns.
    s.Rewind();
    out.resize(s.Read(out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

class FileRequestTest : public TempRootTest {
protected:
    uint8_t Process(const std::string& record, SpoolBuffer& out)
    {
        return ProcessFileRequest(ctx, reinterpret_cast<const uint8_t*>(record.data()),
                                  static_cast<uint32_t>(record.size()), out);
    }
    // The lambda runs at once for each test's fixture, so a change a test makes to ctx does not
    // reach the next one.
    QxFileContext ctx = [] {
        QxFileContext c;
        c.appDir = "\\Comm-1";
        c.writeLevel = true;
        return c;
    }();
};

TEST_F(FileRequestTest, AFileReadIsServedFromTheFileNotCopied)
{
    std::string data(300000, '\0');
    // i * 13 alone repeats every 256 bytes. Adding i / 977 shifts the pattern along the file, so a
    // read from a wrong offset shows up in the full comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + i / 977);
    root.write("/qxData/files/big.bin", data);
    SpoolBuffer out("\\Comm-1\\OutBuff");
    ASSERT_EQ(Process(FileRequestRecord(kFileOpRead, "\\files\\big.bin", 5, 250000), out), 0);
    EXPECT_TRUE(out.IsFileView());
    EXPECT_EQ(out.Size(), 250000u);
    EXPECT_FALSE(root.exists("/qxData/Comm-1/OutBuff"));
    // A view takes no writes: the count returned is 0 and the source file stays as it was.
    EXPECT_EQ(out.Write("x", 1), 0u);
    // Positions count from the start of the view, not of the file: 100000 in the view is byte 5 +
    // 100000 = 100005 of the file.
    ASSERT_TRUE(out.Seek(100000));
    char b[4];
    ASSERT_EQ(out.Read(b, 4), 4u);
    EXPECT_EQ(std::string(b, 4), data.substr(100005, 4));
    EXPECT_EQ(ReadAll(out), data.substr(5, 250000));
    // Letting it go closes the file and deletes nothing.
    out.Clear();
    EXPECT_EQ(root.read("/qxData/files/big.bin"), data);
    EXPECT_EQ(FileOpenHandleCount(), 0u);
    // Asked for compressed, the view is packed into the answer's own file.
    ASSERT_EQ(Process(FileRequestRecord(kFileOpRead, "\\files\\big.bin", 7), out), 0);
    ASSERT_TRUE(CompressOutBuff(ctx.appDir, out));
    EXPECT_FALSE(out.IsFileView());
    const std::string packed = ReadAll(out);
    std::string back(data.size(), '\0');
    // n goes in as the room in the buffer and comes back as the unpacked size, hence the substr(0,
    // n) below.
    uint32_t n = static_cast<uint32_t>(back.size());
    IgamCompressor c;
    ASSERT_EQ(c.DecompressBuffer(reinterpret_cast<const uint8_t*>(packed.data()), static_cast<uint32_t>(packed.size()),
                                 reinterpret_cast<uint8_t*>(back.data()), &n),
              0);
    EXPECT_EQ(back.substr(0, n), data.substr(7));
    out.Clear();
    EXPECT_EQ(root.read("/qxData/files/big.bin"), data);
    EXPECT_EQ(FileOpenHandleCount(), 0u);
}

TEST_F(FileRequestTest, AnswersAreCompressedFromFiftyBytes)
{
    SpoolBuffer out("\\Comm-1\\OutBuff");
    const std::string small(40, 'a');
    out.Write(small.data(), 40);
    // 40 bytes is under the limit: the call returns false and the answer stays readable as it was.
    EXPECT_FALSE(CompressOutBuff(ctx.appDir, out));
    EXPECT_EQ(ReadAll(out), small);
    const std::string text(5000, 'b');
    out.Clear();
    out.Write(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(CompressOutBuff(ctx.appDir, out));
    const std::string packed = ReadAll(out);
    ASSERT_EQ(packed.compare(0, 4, "IGAM"), 0);
    std::string back(text.size(), '\0');
    uint32_t n = static_cast<uint32_t>(back.size());
    IgamCompressor c;
    ASSERT_EQ(c.DecompressBuffer(reinterpret_cast<const uint8_t*>(packed.data()), static_cast<uint32_t>(packed.size()),
                                 reinterpret_cast<uint8_t*>(back.data()), &n),
              0);
    EXPECT_EQ(back, text);
    // The answer is the spool's own file now; "\CompBuff" is gone.
    EXPECT_TRUE(root.exists("/qxData/Comm-1/OutBuff"));
    EXPECT_FALSE(root.exists("/qxData/Comm-1/CompBuff"));
    out.Clear();
    EXPECT_FALSE(root.exists("/qxData/Comm-1/OutBuff"));
}

TEST_F(FileRequestTest, RecordsAndOperationsAreChecked)
{
    SpoolBuffer out("\\Comm-1\\OutBuff");
    std::string r = FileRequestRecord(kFileOpListShort, "\\");
    // A record cut to 81 bytes is refused before its operation matters.
    EXPECT_EQ(Process(r.substr(0, 81), out), XResultSpool);
    std::string bad = r;
    // Spoils the complement so that it no longer matches the length.
    bad[2] = 0;
    EXPECT_EQ(Process(bad, out), XResultSpool);
    for (uint16_t op : {5, 12, 17, 24, 30, 32, 1000})
        EXPECT_EQ(Process(FileRequestRecord(op, "\\"), out), XResultOperation) << op;
    // No app owns the path: record reads through an app answer 'j'.
    for (uint16_t op : {0, 2, 3, 4})
        EXPECT_EQ(Process(FileRequestRecord(op, "\\Tube-1\\x"), out), XResultOperation) << op;
    // Operation 16 fails with a code of its own, so a caller can tell it from an operation that is
    // not accepted.
    EXPECT_EQ(Process(FileRequestRecord(16, "\\"), out), XResultNoApp);
}

TEST_F(FileRequestTest, PathsAreRewrittenAndLogged)
{
    root.write("/qxData/Trend/t1.dat", "t");
    std::vector<std::string> lines;
    // The callback refers to the local lines, so no request may run on ctx once this test body has
    // ended.
    ctx.commLog = [&](const char* line) { lines.push_back(line); };
    SpoolBuffer out("\\Comm-1\\OutBuff");
    ASSERT_EQ(Process(FileRequestRecord(kFileOpListShort, "\\TREND"), out), 0);
    ASSERT_EQ(lines.size(), 1u);
    // The request said \TREND, but the log shows the directory's name as it was created.
    EXPECT_EQ(lines[0], "XPacket Type 0, Method 10, Oper 10: \\Trend");
    const std::string bytes = ReadAll(out);
    // An 8-byte header and one 22-byte entry that begins with the file name.
    ASSERT_EQ(bytes.size(), 8u + 22u);
    EXPECT_EQ(bytes.substr(8, 6), std::string("t1.dat"));
}

TEST_F(FileRequestTest, ALongListingOfFiveHundredEntriesHasOneHeaderWithItsCount)
{
    for (int i = 0; i < 500; ++i)
        root.write("/qxData/many/file-" + std::to_string(i) + ".txt", "x");
    SpoolBuffer out("\\Comm-1\\OutBuff");
    ASSERT_EQ(Process(FileRequestRecord(kFileOpListLong, "\\many"), out), 0);
    const std::string bytes = ReadAll(out);
    // One header for all entries: 8 + 500 * 77 = 38508 bytes. A header repeated per part of the
    // listing would make it longer.
    ASSERT_EQ(bytes.size(), 8u + 500u * 77u);
    uint32_t count = 0;
    // The count is the first four bytes of the header; memcpy reads it without relying on
    // alignment.
    std::memcpy(&count, bytes.data(), 4);
    EXPECT_EQ(count, 500u);
}

}  // namespace
}  // namespace qx::test
