// Replacing writes and copies: a failure or a crash leaves the old file or
// the new one, whole, never a truncated one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "support/WriteLimit.h"

namespace {

using qx::test::FileLayerTest;
using qx::test::WriteLimit;

std::string Pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

class AtomicWrite : public FileLayerTest {
protected:
    // No replacing write's new file is left in a folder of the root.
    bool NoReplaceLeftIn(const std::string& deviceDir) const
    {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root.host(deviceDir), ec))
            if (e.path().filename().string().ends_with(".qxtmp"))
                return false;
        return true;
    }
};

TEST_F(AtomicWrite, TheTargetChangesOnlyAtClose)
{
    root.write("/qxData/App/App.cfg", "old configuration");
    OSAL_FILE f = FileCreateReplace("\\App\\App.cfg", kFileAttrNormal);
    ASSERT_TRUE(FileHandleValid(f));
    EXPECT_EQ(FileWrite(f, "new", 3), 3u);
    EXPECT_EQ(root.read("/qxData/App/App.cfg"), "old configuration");
    std::unique_ptr<CStringSort> seen(DirList("\\qxData\\App\\*", false, false));
    EXPECT_EQ(seen->GetSize(), 1) << "the file being written must not show in listings";
    EXPECT_TRUE(FileClose(f));
    EXPECT_EQ(root.read("/qxData/App/App.cfg"), "new");
    EXPECT_TRUE(DirIsEmpty("\\App") == false);
    EXPECT_FALSE(!NoReplaceLeftIn("/qxData/App"));

    // Parents are made; a new file appears whole.
    EXPECT_TRUE(FileWriteAtomic("\\New\\Dir\\n.cfg", "abc", 3));
    EXPECT_EQ(root.read("/qxData/New/Dir/n.cfg"), "abc");
    NVX_String full(L"\\Flash\\qxCold\\x.cfg");
    EXPECT_TRUE(FileWriteAtomic(full, "cold", 4, kFileAttrNormal, true));
    EXPECT_EQ(root.read("/Flash/qxCold/x.cfg"), "cold");
}

TEST_F(AtomicWrite, DiscardKeepsTheOldFile)
{
    root.write("/qxData/k.cfg", "keep");
    OSAL_FILE f = FileCreateReplace("\\k.cfg", kFileAttrNormal);
    FileWrite(f, "partial", 7);
    EXPECT_TRUE(FileDiscard(f));
    EXPECT_EQ(f, OSAL_INVALID_FILE);
    EXPECT_EQ(root.read("/qxData/k.cfg"), "keep");
    EXPECT_FALSE(!NoReplaceLeftIn("/qxData"));
}

TEST_F(AtomicWrite, AFailedWriteLeavesTheOldFileWhole)
{
    const std::string old = Pattern(3000, 'a');
    root.write("/qxData/App/big.cfg", old);
    const std::string big = Pattern(20000, 'A');
    {
        WriteLimit limit(8192);
        OSAL_FILE f = FileCreateReplace("\\App\\big.cfg", kFileAttrNormal);
        ASSERT_TRUE(FileHandleValid(f));
        EXPECT_LT(FileWrite(f, big.data(), static_cast<uint32_t>(big.size())), big.size());
        EXPECT_FALSE(FileClose(f)) << "a short write must not be committed";
        EXPECT_FALSE(FileWriteAtomic("\\App\\big.cfg", big.data(), static_cast<uint32_t>(big.size())));
    }
    EXPECT_EQ(root.read("/qxData/App/big.cfg"), old);
    EXPECT_FALSE(!NoReplaceLeftIn("/qxData/App"));
    EXPECT_TRUE(FileWriteAtomic("\\App\\big.cfg", big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(root.read("/qxData/App/big.cfg"), big);
}

TEST_F(AtomicWrite, AColdCopyThatFailsLeavesTheColdFileAsItWas)
{
    const std::string good = Pattern(2000, 'g');
    root.write("/Flash/qxCold/App/App.cfg", good);
    root.write("/Flash/qxCold/App/Other.cfg", good);
    root.write("/qxData/App/App.cfg", Pattern(30000, 'n'));
    root.write("/qxData/App/Other.cfg", "small");
    {
        WriteLimit limit(8192);
        EXPECT_FALSE(CopyToCold(NVX_String(L"\\App"), L"*.cfg", false));
    }
    EXPECT_EQ(root.read("/Flash/qxCold/App/App.cfg"), good) << "cold file half written";
    EXPECT_EQ(root.read("/Flash/qxCold/App/Other.cfg"), "small");  // the other file copied whole
    EXPECT_FALSE(!NoReplaceLeftIn("/Flash/qxCold/App"));
    EXPECT_TRUE(CopyToCold(NVX_String(L"\\App"), L"*.cfg", false));
    EXPECT_EQ(root.read("/Flash/qxCold/App/App.cfg"), Pattern(30000, 'n'));

    // The same for the overwriting copy and the copy that may not replace.
    {
        WriteLimit limit(8192);
        EXPECT_FALSE(FileCopyOverwrite("\\qxData\\App\\App.cfg", "\\qxData\\App\\Other.cfg"));
        EXPECT_FALSE(FileCopy("\\App\\App.cfg", "\\qxData\\App\\Third.cfg"));
    }
    EXPECT_EQ(root.read("/qxData/App/Other.cfg"), "small");
    EXPECT_FALSE(root.exists("/qxData/App/Third.cfg"));
}

TEST_F(AtomicWrite, AProcessKilledWhileWritingLeavesTheOldFile)
{
    const std::string old = Pattern(5000, 'o');
    root.write("/qxData/App/App.cfg", old);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        OSAL_FILE f = FileCreateReplace("\\App\\App.cfg", kFileAttrNormal);
        const std::string half = Pattern(2500, 'h');
        FileWrite(f, half.data(), static_cast<uint32_t>(half.size()));
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(root.read("/qxData/App/App.cfg"), old);
    // The leftover is hidden from listings, replaced by the next write and
    // does not keep the directory from being deleted.
    std::unique_ptr<CStringSort> seen(DirList("\\qxData\\App\\*", false, false));
    EXPECT_EQ(seen->GetSize(), 1);
    EXPECT_TRUE(FileWriteAtomic("\\App\\App.cfg", "new", 3));
    EXPECT_EQ(root.read("/qxData/App/App.cfg"), "new");
    root.write("/qxData/App/.App.cfg.qxtmp", "another crash");
    EXPECT_TRUE(DirDelete("\\App"));
    EXPECT_FALSE(root.exists("/qxData/App"));
}

// Two writers of one file at the same moment (a meter run's file thread and
// the System app's file thread saving one configuration): the file is
// always one of the two, whole, never a mix or a short file.
TEST_F(AtomicWrite, TwoWritersOfOneFileEachCommitAWholeFile)
{
    const std::string a = Pattern(60000, 'a'), b = Pattern(60000, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string now = root.read("/qxData/App/App.cfg");
            if (!now.empty() && now != a && now != b)
                bad.fetch_add(1);
        }
    });
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 300; ++i)
            EXPECT_TRUE(FileWriteAtomic("\\App\\App.cfg", content.data(), static_cast<uint32_t>(content.size())));
    };
    std::thread w1(writer, std::cref(a)), w2(writer, std::cref(b));
    w1.join();
    w2.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    const std::string last = root.read("/qxData/App/App.cfg");
    EXPECT_TRUE(last == a || last == b);
    EXPECT_FALSE(root.exists("/qxData/App/.App.cfg.qxtmp"));
    EXPECT_FALSE(root.exists("/qxData/App/.App.cfg.1.qxtmp"));
}

// Replacing writes of a batch: the targets keep their old content until
// the batch ends (one sync, then the renames, in order); a later write of
// the same target wins over a batched one not yet renamed; a write the
// batch cannot store is reported with its writer's tag and counted.
TEST_F(AtomicWrite, ABatchRenamesItsFilesAtTheEndAndTheLastWriteWins)
{
    root.write("/qxData/App/A.cfg", "old a");
    root.write("/qxData/App/B.cfg", "old b");
    root.write("/qxData/App/C.cfg", "old c");
    root.write("/qxData/App/D.cfg", "old d");
    FileSyncBatch batch;
    {
        FileSyncBatch::Join join(batch, 7);
        EXPECT_TRUE(FileWriteAtomic("\\App\\A.cfg", "new a", 5));
        EXPECT_TRUE(FileWriteAtomic("\\App\\B.cfg", "first b", 7));
        EXPECT_TRUE(FileWriteAtomic("\\App\\B.cfg", "second b", 8));
        EXPECT_TRUE(FileWriteAtomic("\\App\\C.cfg", "batched c", 9));
        {
            FileSyncBatch::Join inner(batch, 9);
            EXPECT_TRUE(FileWriteAtomic("\\App\\D.cfg", "new d", 5));
        }
    }
    EXPECT_EQ(batch.Pending(), 5u);
    // Outside the join: stored at once, and newer than the batched C.
    EXPECT_TRUE(FileWriteAtomic("\\App\\C.cfg", "direct c", 8));
    EXPECT_EQ(root.read("/qxData/App/C.cfg"), "direct c");
    EXPECT_EQ(root.read("/qxData/App/A.cfg"), "old a");
    EXPECT_EQ(root.read("/qxData/App/B.cfg"), "old b");
    std::unique_ptr<CStringSort> seen(DirList("\\qxData\\App\\*", false, false));
    EXPECT_EQ(seen->GetSize(), 4) << "the batch's new files must not show in listings";

    // D's new file lost before the end (the storage did not keep it).
    std::filesystem::remove(root.host("/qxData/App/.D.cfg.qxtmp"));
    const uint32_t failures = FileStoreFailures();
    EXPECT_EQ(batch.Finish(), std::vector<uint32_t>{9});
    EXPECT_EQ(FileStoreFailures(), failures + 1);
    EXPECT_EQ(root.read("/qxData/App/A.cfg"), "new a");
    EXPECT_EQ(root.read("/qxData/App/B.cfg"), "second b");
    EXPECT_EQ(root.read("/qxData/App/C.cfg"), "direct c");
    EXPECT_EQ(root.read("/qxData/App/D.cfg"), "old d");
    EXPECT_TRUE(NoReplaceLeftIn("/qxData/App"));
    EXPECT_EQ(batch.Pending(), 0u);
    EXPECT_TRUE(batch.Finish().empty());

    // A batch that ends by going out of scope stores what it holds.
    {
        FileSyncBatch scoped;
        FileSyncBatch::Join join(scoped, 1);
        EXPECT_TRUE(FileWriteAtomic("\\App\\D.cfg", "newer d", 7));
        EXPECT_EQ(root.read("/qxData/App/D.cfg"), "old d");
    }
    EXPECT_EQ(root.read("/qxData/App/D.cfg"), "newer d");
    EXPECT_TRUE(NoReplaceLeftIn("/qxData/App"));
}

}  // namespace
