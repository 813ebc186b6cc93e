// The calls of the file layer to the backup guard: every changing operation
// is counted while it runs and waits for a running pass inside its count.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FileTestSupport.h"

namespace {

using qx::test::FileLayerTest;
using qx::test::GuardRecorder;

// Runs file-layer operations while a GuardRecorder listens, and checks the order and number of the
// Enter, WaitIdle and Leave calls they cause together with the pending count. The first test is a
// table: a CountedOp prepares the tree through setUp, performs one operation through run and gives
// the code it must be counted under. The later tests follow single handles, because an open file
// stays counted between calls. The count is shared through static functions, so a test has to
// balance its own entries before the fixture compares the totals in TearDown.
struct CountedOp {
    const char* name;
    int32_t code;
    std::function<void(qx::test::TempRoot&)> setUp;
    std::function<void()> run;
};

class GuardCounts : public FileLayerTest {};

TEST_F(GuardCounts, EveryChangingOperationIsCountedAroundItsWait)
{
    const CountedOp ops[] = {
        {"FileCreate", kBackupOpCreateFile, [](auto&) {},
         [] {
             OSAL_FILE f = FileCreate("\\new.cfg", kFileAttrNormal);
             // The handle is itself counted while it is open, so without this close the check for
             // zero pending operations after run would fail.
             FileClose(f);
         }},
        {"DirCreate", kBackupOpCreateDir, [](auto&) {}, [] { DirCreate("\\made"); }},
        {"DirPrune", kBackupOpPruneFiles,
         [](auto& r) {
             r.write("/qxData/p/1.log", "");
             r.write("/qxData/p/2.log", "");
         },
         [] { DirPrune("\\qxData\\p\\*.log", 1); }},
        {"DirDelete", kBackupOpDeleteDataDir, [](auto& r) { r.write("/qxData/gone/x", ""); },
         [] { DirDelete("\\gone"); }},
        {"DirDeleteAll", kBackupOpDeleteDirAll, [](auto& r) { r.write("/qxData/gone/.x", ""); },
         [] {
             NVX_String p(L"\\gone");
             DirDeleteAll(p);
         }},
        {"DeployDirDelete", kBackupOpDeleteDeployDir, [](auto& r) { r.write("/Flash/Deploy/p/x", ""); },
         [] {
             NVX_String p(L"\\p");
             DeployDirDelete(p);
         }},
        {"FileDelete", kBackupOpDeleteFile, [](auto& r) { r.write("/qxData/del", ""); }, [] { FileDelete("\\del"); }},
        {"CopyFromCold", kBackupOpRestoreFromCold, [](auto& r) { r.write("/Flash/qxCold/App/a.cfg", "a"); },
         [] { CopyFromCold(NVX_String(L"\\App"), false); }},
        {"FileMove", kBackupOpMoveFile, [](auto& r) { r.write("/qxData/m1", ""); },
         [] {
             NVX_String a(L"\\m1"), b(L"\\m2");
             FileMove(a, b);
         }},
        {"DirCopyFiles", kBackupOpCopyDirFiles, [](auto& r) { r.write("/qxData/cf/a", ""); },
         [] { DirCopyFiles(NVX_String(L"\\qxData\\cf"), NVX_String(L"\\qxData\\cf2"), NVX_String(L"*"), false); }},
    };
    for (const CountedOp& op : ops) {
        SCOPED_TRACE(op.name);
        op.setUp(root);
        // The recorder is created after setUp and dies at the end of the round, so the calls of
        // one operation cannot satisfy the checks of the next.
        GuardRecorder rec;
        op.run();
        // Bracketed returns at the first Leave that matches, so the comparison of Enter and Leave
        // totals is what catches a further entry that is never left.
        EXPECT_TRUE(rec.Bracketed(op.code)) << "not counted around a wait";
        EXPECT_EQ(rec.Count(BackupGuardEvent::Enter, op.code), rec.Count(BackupGuardEvent::Leave, op.code));
        EXPECT_EQ(BackupGuard::PendingCount(), 0u);
    }
}

TEST_F(GuardCounts, AnOpenFileIsPendingUntilItIsClosed)
{
    root.write("/qxData/o", "x");
    // Taking the changes also clears them. This drops what earlier work left behind, so the later
    // checks see only changes made in this test.
    BackupGuard::TakeChanges();
    GuardRecorder rec;
    OSAL_FILE f = FileOpen("\\o");
    ASSERT_TRUE(FileHandleValid(f));
    EXPECT_EQ(BackupGuard::PendingCount(), 1u);
    // An open file is entered under its handle value, not under an operation code such as
    // kBackupOpCreateFile.
    EXPECT_EQ(rec.Count(BackupGuardEvent::Enter, f), 1);
    OSAL_FILE g = FileCreate("\\p", kFileAttrNormal);
    EXPECT_EQ(BackupGuard::PendingCount(), 2u);
    FileClose(g);
    EXPECT_EQ(BackupGuard::PendingCount(), 1u);
    EXPECT_TRUE(BackupGuard::TakeChanges());
    EXPECT_FALSE(BackupGuard::TakeChanges());
    // The value is saved before the close so that the search for its Leave does not depend on what
    // f holds afterwards.
    const OSAL_FILE handle = f;
    FileClose(f);
    EXPECT_EQ(BackupGuard::PendingCount(), 0u);
    EXPECT_EQ(rec.Count(BackupGuardEvent::Leave, handle), 1);
    // The flag was emptied above and nothing was written through this handle, so it is the close
    // that reports a change.
    EXPECT_TRUE(BackupGuard::TakeChanges());
    // A failed open and a refused close count nothing.
    EXPECT_EQ(FileOpen("\\none"), OSAL_INVALID_FILE);
    OSAL_FILE bad = 12345;
    EXPECT_FALSE(FileClose(bad));
    EXPECT_EQ(BackupGuard::PendingCount(), 0u);
}

TEST_F(GuardCounts, WritesWaitAndReadsDoNot)
{
    root.write("/qxData/w", "0123456789");
    OSAL_FILE f = FileOpen("\\w");
    char buf[4];
    GuardRecorder rec;
    FileRead(f, buf, 4, 0);
    FileSeek(f, 0, 0);
    FileTell(f);
    FileGetSize(f);
    EXPECT_EQ(rec.Count(BackupGuardEvent::WaitIdle), 0);
    FileWrite(f, "ab", 2);
    EXPECT_EQ(rec.Count(BackupGuardEvent::WaitIdle), 1);
    FileAppend(f, "c", 1);
    FileTruncate(f, 5);
    FileAllocate(f, 10);
    // One wait from FileWrite plus one each from FileAppend, FileTruncate and FileAllocate.
    EXPECT_EQ(rec.Count(BackupGuardEvent::WaitIdle), 4);
    FileClose(f);
    rec.Clear();
    EXPECT_TRUE(DirCreate("\\w2"));
    // Drops the calls of the first DirCreate, so the empty list below speaks for the repeated one
    // alone.
    rec.Clear();
    EXPECT_TRUE(DirCreate("\\w2"));  // existing: nothing counted
    EXPECT_TRUE(rec.Calls().empty());
    FileSetAttributes("\\w", kFileAttrNormal);
    EXPECT_EQ(rec.Count(BackupGuardEvent::WaitIdle), 1);
}

TEST_F(GuardCounts, LeaveNeverCountsBelowZero)
{
    const uint32_t before = BackupGuard::PendingCount();
    ASSERT_EQ(before, 0u);
    // A Leave without an Enter at zero. The count is read as an unsigned number, so a plain
    // decrement would show up as 4294967295.
    BackupGuard::Leave(-1);
    EXPECT_EQ(BackupGuard::PendingCount(), 0u);
    BackupGuard::Enter(-7);
    EXPECT_EQ(BackupGuard::PendingCount(), 1u);
    BackupGuard::Leave(-7);
    EXPECT_EQ(BackupGuard::PendingCount(), 0u);
}

}  // namespace
