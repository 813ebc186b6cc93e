// Copies out of the deploy area and into the cold store: what they reach,
// how they are counted, and that a copy failing midway leaves every old
// file whole. Paths hosts may not change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "BackupTestSupport.h"
#include "support/WriteLimit.h"

namespace {

using qx::test::FileLayerTest;
using qx::test::GuardRecorder;
using qx::test::WriteLimit;

// The text repeats every 19 characters from seed on. The seeds 'o' and 'N' used below give ranges
// that do not overlap, so a file mixing old and new content cannot pass for either.
std::string Pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 19);
    return s;
}

class BackupCopies : public FileLayerTest {};

// Both copy functions have the same signature, so one test body can run them in turn; code picks
// out the guard events that belong to the function.
struct DeployCase {
    const char* name;
    std::function<bool(const NVX_String&, const wchar_t*, bool)> copy;
    int32_t code;
    const char* dir;     // program path of the directory
    const char* source;  // the directory in the deploy area, under the root
    const char* target;  // where it lands under the root
};

// The program path is the same on both sides of the copy: \App is read below /Flash/Deploy and
// lands below /Flash for the first function, while the second one lands its path directly under
// the root.
const DeployCase kDeployCases[] = {
    {"CopyDeployToFlash", CopyDeployToFlash, kBackupOpDeployToFlash, "\\App", "/Flash/Deploy/App", "/Flash/App"},
    {"CopyDeployToRoot", CopyDeployToRoot, kBackupOpDeployToRoot, "\\opt\\Quorralix", "/Flash/Deploy/opt/Quorralix",
     "/opt/Quorralix"},
};

TEST_F(BackupCopies, DeployCopiesReachTheirTreesAtAllLevels)
{
    for (const DeployCase& c : kDeployCases) {
        SCOPED_TRACE(c.name);
        const std::string src = c.source;
        root.write(src + "/a.cfg", "a");
        root.write(src + "/.profile", "hidden files go too");
        root.write(src + "/sub/deeper/b.cfg", "b");
        root.write(src + "/sub/c.txt", "c");
        ::chmod(root.host(src + "/a.cfg").c_str(), 0755);
        // An older file already at the target must be replaced, not kept.
        root.write(std::string(c.target) + "/a.cfg", "old");

        GuardRecorder rec;
        // The pattern *.* also takes names without a dot, or the directories sub and deeper would
        // not be entered.
        EXPECT_TRUE(c.copy(NVX_String(c.dir), L"*.*", true));
        EXPECT_EQ(root.read(std::string(c.target) + "/a.cfg"), "a");
        EXPECT_EQ(root.read(std::string(c.target) + "/.profile"), "hidden files go too");
        EXPECT_EQ(root.read(std::string(c.target) + "/sub/deeper/b.cfg"), "b");
        EXPECT_EQ(root.read(std::string(c.target) + "/sub/c.txt"), "c");
        // One event for each of the four files; the directories add none.
        EXPECT_EQ(rec.Count(BackupGuardEvent::Enter, c.code), 4);
        EXPECT_TRUE(rec.Bracketed(c.code));
        struct stat st {};
        ASSERT_EQ(::stat(root.host(std::string(c.target) + "/a.cfg").c_str(), &st), 0);
        // The source was given mode 0755, so execute bits would show here if the copy took over
        // its mode.
        EXPECT_EQ(st.st_mode & 0111, 0u) << "a copy gets normal attributes";

        // The pattern holds at every level; a directory it does not match
        // is not entered.
        qx::test::RemoveTree(root.host(c.target));
        // The name sub does not match *.cfg, so sub/deeper/b.cfg is not reached although its own
        // name matches.
        EXPECT_TRUE(c.copy(NVX_String(c.dir), L"*.cfg", true));
        EXPECT_TRUE(root.exists(std::string(c.target) + "/a.cfg"));
        EXPECT_FALSE(root.exists(std::string(c.target) + "/sub"));
        // The target is emptied again so that a.cfg, if found, comes from the next copy.
        qx::test::RemoveTree(root.host(c.target));
        // Here sub matches the pattern, and only the false for recursion keeps it out.
        EXPECT_TRUE(c.copy(NVX_String(c.dir), L"*", false));
        EXPECT_TRUE(root.exists(std::string(c.target) + "/a.cfg"));
        EXPECT_FALSE(root.exists(std::string(c.target) + "/sub"));

        EXPECT_FALSE(c.copy(NVX_String(c.dir), L"sub\\*.cfg", true)) << "a pattern with a separator";
        // This path would climb out of the deploy area, so the copy is refused.
        EXPECT_FALSE(c.copy(NVX_String(L"\\..\\..\\etc"), L"*.*", true));
    }
}

struct FailCase {
    const char* name;
    const char* source;  // under the root
    const char* target;
    // The arguments are bound in a lambda, since CopyBackupDirToCold takes none and the others
    // take three.
    std::function<bool()> copy;
};

TEST_F(BackupCopies, ACopyThatFailsMidwayLeavesTheOldFilesWhole)
{
    const FailCase cases[] = {
        {"CopyDeployToFlash", "/Flash/Deploy/App/big.bin", "/Flash/App/big.bin",
         [] { return CopyDeployToFlash(NVX_String(L"\\App"), L"*.*", false); }},
        {"CopyDeployToRoot", "/Flash/Deploy/opt/Q/big.bin", "/opt/Q/big.bin",
         [] { return CopyDeployToRoot(NVX_String(L"\\opt\\Q"), L"*.*", false); }},
        {"CopyBackupDirToCold", "/qxData/qxbackup/big.bin", "/Flash/qxCold/qxbackup/big.bin",
         [] { return CopyBackupDirToCold(); }},
        {"CopyToCold", "/qxData/App/big.cfg", "/Flash/qxCold/App/big.cfg",
         [] { return CopyToCold(NVX_String(L"\\App"), L"*.cfg", false); }},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The old 3000 bytes lie below the write limit of 8192 and the new 40000 far above it, so
        // the copy breaks off after it has begun writing.
        const std::string old = Pattern(3000, 'o'), fresh = Pattern(40000, 'N');
        root.write(c.target, old);
        root.write(c.source, fresh);
        {
            // The inner scope ends the limit before the second copy, which has to succeed.
            WriteLimit limit(8192);
            EXPECT_FALSE(c.copy());
        }
        EXPECT_EQ(root.read(c.target), old) << "half written";
        const std::string t(c.target);
        const std::string dir = t.substr(0, t.rfind('/'));
        // The listing includes hidden names, so a leftover temporary file of whatever name shows
        // up. For /Flash/App/big.bin the expected output is just big.bin and a newline.
        EXPECT_EQ(qx::test::Shell("ls -A " + qx::test::Quoted(root.host(dir))).second, "big" + t.substr(t.rfind('.')) + "\n")
            << "a file being written was left behind";
        // The same call now succeeds, so the limit alone caused the failure and the failed try
        // does not block a later one.
        EXPECT_TRUE(c.copy());
        EXPECT_EQ(root.read(c.target), fresh);
    }
}

struct HostPathCase {
    const wchar_t* path;
    bool writable;
};

TEST_F(BackupCopies, HostsMayNotChangeTheBackupScriptDirectories)
{
    // Paths are judged after separators, letter case, . and .. are evened out:
    // \qxData\App\..\qxbackup\qxbackup.sh counts as \qxData\qxbackup\qxbackup.sh. Only the whole
    // name directly below \qxData or \Flash\qxCold is barred, so qxbackupX and App\qxbackup stay
    // writable. Empty paths and paths that climb above the root are refused.
    const HostPathCase cases[] = {
        {L"\\qxData\\qxbackup\\qxbackup.sh", false},
        {L"\\qxData\\qxbackup", false},
        {L"\\qxData\\qxbackup\\", false},
        {L"\\QXDATA\\QxBackup\\other.sh", false},
        {L"\\qxData\\App\\..\\qxbackup\\qxbackup.sh", false},
        {L"\\qxData\\.\\qxbackup\\x", false},
        {L"/qxData/qxbackup/x", false},
        {L"\\Flash\\qxCold\\qxbackup\\qxbackup.sh", false},
        {L"\\flash\\QXCOLD\\qxbackup", false},
        {L"\\qxData\\..\\..\\etc\\passwd", false},
        {L"", false},
        {L"\\qxData\\qxbackupX\\a", true},
        {L"\\qxData\\App\\qxbackup\\a", true},
        {L"\\qxData\\Comm-1\\Comm.cfg", true},
        {L"\\Flash\\qxCold\\Comm-1\\Comm.cfg", true},
        {L"\\qxData", true},
    };
    for (const HostPathCase& c : cases)
        EXPECT_EQ(IsHostWritablePath(NVX_String(c.path)), c.writable) << NVX_String(c.path).Narrow();
}

}  // namespace
