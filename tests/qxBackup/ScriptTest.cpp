// The backup script: only the program's own text ever runs, and the
// script's commands, run for real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "BackupTestSupport.h"

namespace {

using qx::test::BackupTest;
using qx::test::Quoted;
using qx::test::Shell;

class BackupScript : public BackupTest {
protected:
    // A script that leaves the file /pwned under the test root if it is ever run, so a missing
    // file proves that it was not. The caller picks the second line, where the program's own
    // script has its version.
    std::string Planted(const std::string& rescriptLine) const
    {
        return "#! /bin/sh \n" + rescriptLine + "\ntouch " + Quoted(root.host("/pwned")) + "\n";
    }
    // Runs the script on disk with a command, as the platform would.
    std::pair<int, std::string> Run(const std::string& command) const
    {
        // The command is not quoted, so an empty one passes no argument at all rather than an
        // empty argument.
        return Shell("/bin/sh " + Quoted(root.host("/qxData/qxbackup/qxbackup.sh")) + " " + command);
    }
    // Tells a file left alone from one replaced by a new file, which has another inode. A missing
    // file gives 0.
    ino_t Inode(const std::string& device) const
    {
        struct stat st {};
        return ::stat(root.host(device).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(BackupScript, APlantedScriptNeverRuns)
{
    // Newer, older, missing and incomplete versions are all replaced alike: what the line claims
    // does not save a foreign script.
    for (const char* line : {"#Rescript 5.0 customised", "#Rescript 3.9", "# no version line", "#Rescript 99"}) {
        SCOPED_TRACE(line);
        root.write("/qxData/qxbackup/qxbackup.sh", Planted(line));
        StartAndSettle(60);
        EXPECT_FALSE(root.exists("/pwned"));
        EXPECT_EQ(root.read("/qxData/qxbackup/qxbackup.sh"), BackupScriptText());
        EXPECT_EQ(TreeDifferences(), "");

        // Put there between two passes: replaced before the next one.
        root.write("/qxData/qxbackup/qxbackup.sh", Planted(line));
        // The thread is already running here, so a check made only at its start would miss this
        // script.
        ASSERT_TRUE(BackupRequestPass(10000));
        EXPECT_FALSE(root.exists("/pwned"));
        EXPECT_EQ(root.read("/qxData/qxbackup/qxbackup.sh"), BackupScriptText());
        // Stopping runs one more pass, which must not run the planted text either. It also lets
        // the next round start afresh, as a start while the backup runs does nothing.
        BackupStop();
        EXPECT_FALSE(root.exists("/pwned"));
    }
}

TEST_F(BackupScript, TheColdStoreRestoresTheDirectoryButNotAScript)
{
    // The data tree has no script directory yet, so starting the backup brings it back from the
    // cold store; the script in it must be replaced before the first pass.
    root.write("/Flash/qxCold/qxbackup/qxbackup.sh", Planted("#Rescript 9.0"));
    root.write("/Flash/qxCold/qxbackup/notes.txt", "kept with the script");
    StartAndSettle(60);
    EXPECT_FALSE(root.exists("/pwned"));
    EXPECT_EQ(root.read("/qxData/qxbackup/notes.txt"), "kept with the script");
    EXPECT_EQ(root.read("/qxData/qxbackup/qxbackup.sh"), BackupScriptText());
    // The cold save of the directory now holds the program's script.
    EXPECT_TRUE(CopyBackupDirToCold());
    // This also shows that the planted script in the cold store was overwritten.
    EXPECT_EQ(root.read("/Flash/qxCold/qxbackup/qxbackup.sh"), BackupScriptText());
}

TEST_F(BackupScript, TheProgramsOwnScriptIsLeftAsItIs)
{
    ASSERT_TRUE(BackupScriptWrite(NVX_String(kBackupScriptPath)));
    const ino_t before = Inode("/qxData/qxbackup/qxbackup.sh");
    ASSERT_NE(before, 0u);
    EXPECT_TRUE(BackupScriptPrepare());
    // Both calls must find the text current and leave the file alone.
    EXPECT_TRUE(BackupScriptEnsure());
    EXPECT_EQ(Inode("/qxData/qxbackup/qxbackup.sh"), before) << "rewritten although current";
    struct stat st {};
    ASSERT_EQ(::stat(root.host("/qxData/qxbackup/qxbackup.sh").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0100, 0u) << "not executable";
    // A directory in its place cannot be made current.
    qx::test::RemoveTree(root.host("/qxData/qxbackup"));
    // A directory with the script's name cannot be overwritten by a file, so the call has to
    // report failure.
    OSAL_makeDirs(root.host("/qxData/qxbackup/qxbackup.sh"));
    EXPECT_FALSE(BackupScriptEnsure());
}

TEST_F(BackupScript, CommandsOfTheScript)
{
    ASSERT_TRUE(BackupScriptWrite(NVX_String(kBackupScriptPath)));
    root.write("/qxData/App/App.cfg", "app");
    root.write("/qxData/.dot", "d");

    auto r = Run("");  // no argument: a backup
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_EQ(TreeDifferences(), "");
    r = Run("backup");
    EXPECT_EQ(r.first, 0) << r.second;
    // Kept now, because newLog moves this log away and the moved copy is compared with it.
    const std::string log = root.read("/tmp/qxBackup.log");
    EXPECT_NE(log.find("Number of files"), std::string::npos);

    r = Run("newLog");
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_EQ(root.read("/mmcData/Logs/qxBackup.old.log"), log);

    // "start" puts the data tree back as the mirror has it.
    root.write("/qxData/App/App.cfg", "lost at power off");
    // A file the mirror does not have: start copies from mirror to data tree and deletes what is
    // extra, the reverse of a backup.
    root.write("/qxData/extra.tmp", "x");
    r = Run("start");
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_EQ(root.read("/qxData/App/App.cfg"), "app");
    EXPECT_FALSE(root.exists("/qxData/extra.tmp"));
    EXPECT_EQ(TreeDifferences(), "");

    r = Run("bogus");
    // An unknown command also exits with 0, so only the usage text tells it from a successful one.
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("Usage"), std::string::npos);

    r = Run("delete");
    EXPECT_EQ(r.first, 0) << r.second;
    // Shell joins the error output to the result, so an empty string means that the directory is
    // there and holds nothing, not even the hidden .dot copied earlier.
    EXPECT_EQ(Shell("ls -A " + Quoted(root.host("/mmcData/qxData"))).second, "");
    EXPECT_EQ(Shell("ls -A " + Quoted(root.host("/qxData"))).second, "");
    EXPECT_TRUE(root.exists("/mmcData/qxData"));
}

TEST_F(BackupScript, AFailedMirrorIsReportedByTheExitCode)
{
    ASSERT_TRUE(BackupScriptWrite(NVX_String(kBackupScriptPath)));
    root.write("/qxData/a.cfg", "a");
    qx::test::RemoveTree(root.host("/mmcData"));
    // With a plain file in the way, the mirror directory can be neither found nor made, whatever
    // rights the test runs with. The log lies under /tmp and can still take the error.
    root.write("/mmcData", "a file where the mirror's parent should be");
    auto r = Run("backup");
    EXPECT_NE(r.first, 0) << r.second;
    EXPECT_NE(root.read("/tmp/qxBackup.log").find("Exit with errors"), std::string::npos);
}

TEST_F(BackupScript, ARootWithBlanksAndQuotesStaysOneWord)
{
    // The script holds its paths in single quotes, so the apostrophe would end the word early if
    // it were not escaped, and the blanks would then split the path.
    const std::string odd = root.path() + "/it's a root";
    // The root has to change before the script is written, because the script's text contains the
    // root's path.
    ASSERT_TRUE(OSAL_setRoot(odd.c_str()));
    OSAL_makeDirs(odd + "/qxData");
    OSAL_makeDirs(odd + "/mmcData/qxData");
    ASSERT_TRUE(FileWriteAtomic("\\App\\App.cfg", "app", 3));
    ASSERT_TRUE(BackupScriptWrite(NVX_String(kBackupScriptPath)));
    auto r = Shell("/bin/sh " + Quoted(odd + "/qxData/qxbackup/qxbackup.sh") + " backup");
    EXPECT_EQ(r.first, 0) << r.second;
    auto d = Shell("diff -r " + Quoted(odd + "/qxData") + " " + Quoted(odd + "/mmcData/qxData"));
    EXPECT_EQ(d.first, 0) << d.second;
    // The fixture's own root is put back before TearDown runs.
    ASSERT_TRUE(OSAL_setRoot(root.path().c_str()));
}

}  // namespace
