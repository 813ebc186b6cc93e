// The file-system helpers on a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/TempRoot.h"
#include "iecApp/package/FsHelpers.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"

using qx::test::TempRootTest;

namespace {

class FsHelpers : public TempRootTest {
protected:
    // The target is stored as given, so a relative one counts from the directory that holds the
    // link; only the link's own path is put under the test root.
    void Link(const std::string& target, const std::string& devicePath)
    {
        ASSERT_EQ(::symlink(target.c_str(), root.host(devicePath).c_str()), 0);
    }
};

}  // namespace

TEST_F(FsHelpers, MakeDirsTrimsAndCreatesEveryLevel)
{
    struct Case {
        std::string in, written;
        bool ok;
        std::vector<std::string> made;
    } cases[] = {
        {" \tdata\\a\\b\t", "data\\a\\b", true, {"/data", "/data/a", "/data/a/b"}},
        {"/x/y/z", "/x/y/z", true, {"/x", "/x/y", "/x/y/z"}},
        {"   ", "", false, {}},
    };
    for (auto& c : cases) {
        // The call trims this string in place, so it needs a copy. Backslashes stay in the text
        // although they separate directories on disk.
        std::string p = c.in;
        EXPECT_EQ(fsMakeDirs(p), c.ok) << c.in;
        EXPECT_EQ(p, c.written);
        for (const auto& d : c.made)
            EXPECT_TRUE(fsIsDirectory(d)) << d;
    }
}

TEST_F(FsHelpers, RemovalsTakeReadOnlyFilesAndLeaveLinkedDirectoriesAlone)
{
    root.write("/t/a/b/ro.txt", "x");
    // Names that merely begin with dots must be removed like others, and not be skipped as "." and
    // ".." are.
    root.write("/t/.y", "y");
    root.write("/t/..x", "z");
    root.write("/outside/keep.txt", "keep");
    ::chmod(root.host("/t/a/b/ro.txt").c_str(), 0444);
    // A removal that followed this link would delete the file kept outside, and one that followed
    // the next link would go round in a circle.
    Link(root.host("/outside"), "/t/a/toOutside");
    Link("..", "/t/a/b/loop");

    // A file that is already gone counts as removed.
    EXPECT_TRUE(fsRemoveFile("\\missing.txt"));
    EXPECT_FALSE(fsIsDirectoryEmpty("\\t"));
    EXPECT_TRUE(fsClearDirectory("\\t"));
    EXPECT_TRUE(fsIsDirectory("\\t"));
    EXPECT_TRUE(fsIsDirectoryEmpty("\\t"));
    // the link went, never what it pointed to
    EXPECT_TRUE(root.exists("/outside/keep.txt"));
    EXPECT_TRUE(fsRemoveTree("\\t"));
    EXPECT_FALSE(root.exists("/t"));

    root.write("/h/.hidden", "");
    EXPECT_FALSE(fsIsDirectoryEmpty("\\h"));
}

TEST_F(FsHelpers, CopyAndSizeDoNotFollowLinksToDirectories)
{
    root.write("/src/f.bin", "12345");
    root.write("/src/d/g.bin", "123");
    Link("..", "/src/d/up");        // a loop
    Link("f.bin", "/src/fileLink");  // 5 bytes of target text

    // A link counts by the length of its target text: 2 for ".." and 5 for "f.bin". Directories
    // add nothing, so the total is 15.
    EXPECT_EQ(fsTreeSize("\\src"), 5u + 3u + 2u + 5u);
    EXPECT_TRUE(fsCopyTree("\\src", "\\dst", false));
    EXPECT_EQ(root.read("/dst/d/g.bin"), "123");
    // Links to directories stay links even without the flag, since copying through this one would
    // never end.
    EXPECT_TRUE(fsIsLink("\\dst\\d\\up"));
    EXPECT_FALSE(fsIsLink("\\dst\\fileLink"));  // without the flag: the file
    EXPECT_TRUE(fsCopyTree("\\src", "\\dst2", true));
    EXPECT_TRUE(fsIsLink("\\dst2\\fileLink"));
}

TEST_F(FsHelpers, MountsAreRecordedOnlyForLabelsThatExist)
{
    // A missing label is no error: the call succeeds and nothing is mounted or logged.
    EXPECT_TRUE(fsMountByLabel("\\mnt\\boot", "NOLABEL"));
    EXPECT_FALSE(root.exists("/dev/process/mount.log"));
    // Only the existence of the label's path matters, so a directory will do.
    ASSERT_TRUE(OSAL_makeDirs(root.host("/dev/disk/by-label/BOOT")));
    ASSERT_TRUE(OSAL_makeDirs(root.host("/dev/disk/by-label/DATA")));
    EXPECT_TRUE(fsMountByLabel("\\mnt\\boot", "BOOT"));
    EXPECT_TRUE(fsMountByLabel("\\mnt\\data", "DATA"));
    EXPECT_TRUE(fsUnmount("\\mnt\\boot"));
    const std::string log = root.read("/dev/process/mount.log");
    EXPECT_NE(log.find("mount /dev/disk/by-label/BOOT " + root.host("/mnt/boot")), std::string::npos) << log;
    EXPECT_NE(log.find("-t ext4 -o rw,relatime,discard,errors=continue,data=journal,journal_checksum"),
              std::string::npos);
    EXPECT_NE(log.find("umount " + root.host("/mnt/boot")), std::string::npos);
    // The test never made this directory; the mount call creates its own mount point.
    EXPECT_TRUE(fsIsDirectory("\\mnt\\data"));
}

TEST_F(FsHelpers, RunCommandReportsStatusAndSignalsAsFailure)
{
    EXPECT_EQ(fsRunCommand({"true"}, {}), 0);
    EXPECT_EQ(fsRunCommand({"false"}, {}), 1);
    // A tool that cannot be started gives -1, which no exit code can be mistaken for.
    EXPECT_EQ(fsRunCommand({"no-such-tool-qx"}, {}), -1);
    // a tool killed by a signal did not succeed
    EXPECT_EQ(fsRunCommand({"sh", "-c", "kill -KILL $$"}, {}), 128 + 9);
    // path words are put into host form, other words are not
    EXPECT_EQ(fsRunCommand({"touch", "\\made.txt"}, {1}), 0);
    EXPECT_TRUE(root.exists("/made.txt"));
}

TEST_F(FsHelpers, UntarInBackgroundUnpacksAndRemovesTheArchive)
{
    root.write("/in/a.txt", "alpha");
    // The second list holds the positions of the words that are paths: 3 is the archive and 5 the
    // directory.
    ASSERT_EQ(fsRunCommand({"tar", "-c", "-f", "\\arch.tar", "-C", "\\in", "a.txt"}, {3, 5}), 0);
    std::string out = "\\out";
    ASSERT_TRUE(fsMakeDirs(out));
    int32_t pid = 0;
    ASSERT_TRUE(fsUntarInBackground("\\arch.tar", "\\out", &pid, true));
    EXPECT_GT(pid, 0);
    // The archive is removed only after unpacking, so its disappearance marks the end. The wait is
    // limited to 5000 x 2 ms, about 10 seconds.
    for (int i = 0; i < 5000 && root.exists("/arch.tar"); ++i)
        OSAL_sleep(2);
    EXPECT_FALSE(root.exists("/arch.tar"));
    EXPECT_EQ(root.read("/out/a.txt"), "alpha");
}
