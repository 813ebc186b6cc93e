// The spool: 64 KB in memory, then a file of the data tree that holds all
// of it; positions, cuts, adoption of another file and refused writes.
#include <gtest/gtest.h>

#include <string>

#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "support/WriteLimit.h"

namespace qx::test {
namespace {

// Without the i / 256 term the bytes would repeat every 256, as 31 * 256 is a multiple of 256, and
// a chunk put in the wrong place could go unseen. With it, byte 0 is 0 and byte 256 is 1.
std::string Pattern(uint32_t n, uint32_t seed = 0)
{
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed + i / 256) & 0xFF);
    return s;
}

std::string ReadAll(SpoolBuffer& s)
{
    std::string out(s.Size(), '\0');
    s.Rewind();
    // Cut to what was really read, so a short read shows up as a difference. The position is left
    // at the end, and a write after this call appends.
    out.resize(s.Read(out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

class Spool : public TempRootTest {};

TEST_F(Spool, MemoryWritesReadsSeeksAndCuts)
{
    // The path is given with backslashes and relative to the data tree; on disk it is
    // /qxData/Comm-1/OutBuff.
    SpoolBuffer s("\\Comm-1\\OutBuff");
    EXPECT_EQ(s.Write("abcdef", 6), 6u);
    EXPECT_EQ(s.Size(), 6u);
    EXPECT_EQ(s.Tell(), 6u);
    char b[8] = {};
    EXPECT_EQ(s.Read(b, 8), 0u);  // at the end
    ASSERT_TRUE(s.Seek(2));
    EXPECT_EQ(s.Read(b, 3), 3u);
    EXPECT_EQ(std::string(b, 3), "cde");
    ASSERT_TRUE(s.Seek(100));  // clamped to the length
    EXPECT_EQ(s.Tell(), 6u);
    ASSERT_TRUE(s.Seek(1));
    EXPECT_EQ(s.Write("XY", 2), 2u);  // written at the position
    EXPECT_EQ(ReadAll(s), "aXYdef");
    ASSERT_TRUE(s.Truncate(4));
    EXPECT_EQ(ReadAll(s), "aXYd");
    ASSERT_TRUE(s.Seek(4));
    ASSERT_TRUE(s.Truncate(2));
    // A cut below the position pulls it back to the new end, so the next write leaves no gap.
    EXPECT_EQ(s.Tell(), 2u);
    EXPECT_FALSE(s.InFile());
    EXPECT_FALSE(root.exists("/qxData/Comm-1/OutBuff"));
}

TEST_F(Spool, SeventyThousandBytesSpillToTheFileAndReadBack)
{
    // More than the 65536 bytes kept in memory: 65 pieces of 1000 still fit, and the 66th makes
    // the spool spill.
    const std::string data = Pattern(70000);
    {
        SpoolBuffer s("\\Comm-1\\OutBuff");
        // In pieces, the way answers are gathered.
        for (uint32_t at = 0; at < data.size(); at += 1000)
            ASSERT_EQ(s.Write(data.data() + at, 1000), 1000u) << at;
        EXPECT_TRUE(s.InFile());
        EXPECT_EQ(s.Size(), 70000u);
        // The file holds everything from the first byte on, not just the part beyond the memory
        // limit.
        EXPECT_EQ(root.read("/qxData/Comm-1/OutBuff"), data);
        EXPECT_EQ(ReadAll(s), data);
        // A header rewritten at the start replaces the old bytes.
        ASSERT_TRUE(s.Seek(0));
        ASSERT_EQ(s.Write("HEAD", 4), 4u);
        EXPECT_EQ(s.Size(), 70000u);
        EXPECT_EQ(ReadAll(s), "HEAD" + data.substr(4));
        ASSERT_TRUE(s.Truncate(65000));
        // 65000 bytes would fit in memory again, but the spool stays in its file and cuts that.
        EXPECT_EQ(root.read("/qxData/Comm-1/OutBuff").size(), 65000u);
    }
    EXPECT_FALSE(root.exists("/qxData/Comm-1/OutBuff"));  // gone with the spool
}

TEST_F(Spool, OneWriteAcrossTheMemoryLimitSpills)
{
    SpoolBuffer s("\\Comm-1\\InBuff");
    const std::string a = Pattern(65000, 1);
    const std::string b = Pattern(1000, 2);
    ASSERT_EQ(s.Write(a.data(), 65000), 65000u);
    EXPECT_FALSE(s.InFile());
    ASSERT_EQ(s.Write(b.data(), 1000), 1000u);
    EXPECT_TRUE(s.InFile());
    EXPECT_EQ(ReadAll(s), a + b);
    // A cut to nothing is different: it removes the file and brings the spool back to memory.
    ASSERT_TRUE(s.Truncate(0));
    EXPECT_FALSE(s.InFile());
    EXPECT_EQ(s.Size(), 0u);
    EXPECT_FALSE(root.exists("/qxData/Comm-1/InBuff"));
    ASSERT_EQ(s.Write("x", 1), 1u);  // back in memory
    EXPECT_FALSE(s.InFile());
}

TEST_F(Spool, ASpoolThatCannotSpillRefusesTheWriteAndKeepsItsContent)
{
    SpoolBuffer noPath("");
    const std::string a = Pattern(65536);
    ASSERT_EQ(noPath.Write(a.data(), 65536), 65536u);  // exactly the memory
    EXPECT_EQ(noPath.Write("y", 1), 0u);
    EXPECT_EQ(noPath.Size(), 65536u);
    EXPECT_EQ(ReadAll(noPath), a);

    // The file stops growing midway: the write is undone, not torn.
    SpoolBuffer s("\\Comm-1\\OutBuff");
    ASSERT_EQ(s.Write(a.data(), 60000), 60000u);
    {
        // The limit lies above the 60000 bytes already held and below the 70000 needed, so the
        // file fails within the new data. The inner scope lifts the limit again.
        WriteLimit limit(62000);
        EXPECT_EQ(s.Write(a.data(), 10000), 0u);
    }
    EXPECT_EQ(s.Size(), 60000u);
    EXPECT_EQ(ReadAll(s), a.substr(0, 60000));
    ASSERT_EQ(s.Write("z", 1), 1u);
    EXPECT_EQ(s.Size(), 60001u);
}

TEST_F(Spool, ResetAdoptsAnotherFile)
{
    SpoolBuffer s("\\Comm-1\\OutBuff");
    ASSERT_EQ(s.Write("old", 3), 3u);
    ASSERT_TRUE(FileWriteAtomic("\\Comm-1\\CompBuff", "compressed", 10));
    // The spool lets go of its old content first, so the move puts the new file under a name that
    // is free.
    s.Reset();
    ASSERT_TRUE(FileMove("\\Comm-1\\CompBuff", "\\Comm-1\\OutBuff"));
    OSAL_FILE f = FileOpen("\\Comm-1\\OutBuff");
    ASSERT_GE(f, 0);
    // The open file passes to the spool, which is why the test never closes it; the next Reset
    // also deletes it.
    s.Reset(f);
    EXPECT_TRUE(s.InFile());
    EXPECT_EQ(s.Size(), 10u);
    EXPECT_EQ(ReadAll(s), "compressed");
    s.Reset();
    EXPECT_FALSE(root.exists("/qxData/Comm-1/OutBuff"));
}

}  // namespace
}  // namespace qx::test
