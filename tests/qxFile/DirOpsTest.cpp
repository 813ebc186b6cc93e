// Directories, listings, tree deletion, copies and the cold store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileTestSupport.h"

namespace {

using qx::test::FileLayerTest;

// Takes ownership of the list, so a DirList call can be passed straight in. The set drops order
// and duplicates; a test that checks sorting must keep the list itself.
std::set<std::string> Names(CStringSort* list)
{
    std::unique_ptr<CStringSort> owned(list);
    std::set<std::string> s;
    for (int i = 0; i < list->GetSize(); ++i)
        s.insert((*list)[i].Narrow());
    return s;
}

// Runs one whole search and collects the names. With noMap the pattern must already be a full path
// such as \qxData\l\*.*; without it, \l\* is looked up under \qxData.
std::set<std::string> Listing(NVX_String pattern, bool noMap)
{
    std::set<std::string> s;
    WIN32_FIND_DATA fd{};
    OSAL_DIR d = FileFindFirst(pattern, &fd, noMap);
    // A null handle means nothing was found, so there is nothing to close and the set stays empty.
    if (d == nullptr)
        return s;
    // FileFindFirst has already filled fd with the first match, so its name must be stored before
    // FileFindNext overwrites it.
    do
        s.insert(fd.cFileNameA);
    while (FileFindNext(d, &fd));
    FileFindClose(d);
    return s;
}

class DirOps : public FileLayerTest {};

TEST_F(DirOps, CreateTrimsMapsAndMakesEveryLevel)
{
    NVX_String blanks(L"   ");
    EXPECT_FALSE(DirCreate(blanks));
    NVX_String p(L"  \\a\\b\\c  ");
    EXPECT_TRUE(DirCreate(p));
    // DirCreate writes its result back into the argument: the blanks at both ends are gone and
    // \qxData stands in front. From here on p is a full path, hence the true in the next check.
    EXPECT_EQ(p.Narrow(), "\\qxData\\a\\b\\c");
    EXPECT_TRUE(DirExists(p, true));
    EXPECT_TRUE(DirExists("\\a\\b"));
    EXPECT_TRUE(DirCreate("\\a\\b"));  // existing
    root.write("/qxData/file", "x");
    EXPECT_FALSE(DirCreate("\\file\\sub"));  // a level is a file
    EXPECT_FALSE(DirExists("\\file"));
    // DirCreateTree takes the path as a full one, puts no \qxData in front and accepts the
    // trailing backslash.
    EXPECT_TRUE(DirCreateTree(NVX_String(L"\\Flash\\qxCold\\x\\y\\")));
    EXPECT_TRUE(root.exists("/Flash/qxCold/x/y"));
}

TEST_F(DirOps, ListingsNeverReturnDotEntries)
{
    // Writing sub/c is what creates the directory sub. The file c must not show up in the results,
    // since a listing covers one level.
    for (const char* f : {"/qxData/l/a.cfg", "/qxData/l/b.cal", "/qxData/l/.hidden", "/qxData/l/sub/c"})
        root.write(f, "1");
    // Both \* and \*.* give every entry, including sub, which has no dot in its name.
    EXPECT_EQ(Listing(NVX_String(L"\\l\\*"), false), (std::set<std::string>{"a.cfg", "b.cal", ".hidden", "sub"}));
    EXPECT_EQ(Listing(NVX_String(L"\\qxData\\l\\*.*"), true),
              (std::set<std::string>{"a.cfg", "b.cal", ".hidden", "sub"}));
    EXPECT_EQ(Listing(NVX_String(L"\\l\\*.cfg"), false), (std::set<std::string>{"a.cfg"}));
    EXPECT_TRUE(Listing(NVX_String(L"\\l\\*.none"), false).empty());

    std::set<std::string> viaDir;
    WIN32_FIND_DATA fd{};
    NVX_String dir(L"\\l");
    // DirFindFirst takes a directory instead of a pattern, but its handle is used with the same
    // FileFindNext and FileFindClose.
    OSAL_DIR d = DirFindFirst(dir, &fd);
    ASSERT_NE(d, nullptr);
    do {
        viaDir.insert(fd.cFileNameA);
        EXPECT_STRNE(fd.cFileNameA, ".");
        EXPECT_STRNE(fd.cFileNameA, "..");
    } while (FileFindNext(d, &fd));
    FileFindClose(d);
    EXPECT_EQ(viaDir.size(), 4u);

    // Writing a file and deleting it again leaves an empty directory. A search there gives null,
    // just as for a missing directory, so callers cannot tell the two apart.
    root.write("/qxData/empty/.x", "");
    FileDelete("\\empty\\.x");
    EXPECT_EQ(DirFindFirst("\\empty", &fd), nullptr);
    EXPECT_EQ(DirFindFirst("\\nothere", &fd), nullptr);
    EXPECT_EQ(DirCountFiles("\\l"), 3u);  // the subdirectory does not count
}

TEST_F(DirOps, EmptinessCountsHiddenEntries)
{
    // A true result does not prove that the directory exists: a missing path and a plain file give
    // true as well.
    EXPECT_TRUE(DirIsEmpty("\\missing"));
    root.write("/qxData/f", "x");
    EXPECT_TRUE(DirIsEmpty("\\f"));  // not a directory
    DirCreate("\\e");
    EXPECT_TRUE(DirIsEmpty("\\e"));
    root.write("/qxData/e/.dot", "");
    EXPECT_FALSE(DirIsEmpty("\\e"));
}

TEST_F(DirOps, ListSkipsHiddenNamesFiltersKindAndSorts)
{
    // The two files named f are there only to create the directories D1 and d0.
    for (const char* f : {"/qxData/s/b.log", "/qxData/s/A.log", "/qxData/s/c.log", "/qxData/s/.x.log",
                          "/qxData/s/D1/f", "/qxData/s/d0/f"})
        root.write(f, "1");
    // The second argument selects directories (true) or files (false). The name .x.log fits the
    // pattern but is left out for its leading dot, unlike in the FileFindFirst listings above.
    EXPECT_EQ(Names(DirList("\\qxData\\s\\*.log", false, false)), (std::set<std::string>{"A.log", "b.log", "c.log"}));
    EXPECT_EQ(Names(DirList("\\qxData\\s\\*", true, false)), (std::set<std::string>{"D1", "d0"}));
    // The third argument asks for sorting. The list is read by index here because the set from
    // Names would put the names in order by itself.
    std::unique_ptr<CStringSort> sorted(DirList("\\qxData\\s\\*.*", false, true));
    ASSERT_EQ(sorted->GetSize(), 3);
    EXPECT_EQ((*sorted)[0].Narrow(), "A.log");
    EXPECT_EQ((*sorted)[1].Narrow(), "b.log");
    EXPECT_EQ((*sorted)[2].Narrow(), "c.log");
    // A pattern that climbs out of the tree gives an empty list, not null, and the caller still
    // has to delete it.
    std::unique_ptr<CStringSort> none(DirList("\\qxData\\..\\..\\*", false, true));
    EXPECT_EQ(none->GetSize(), 0);
}

TEST_F(DirOps, PruneRemovesTheFilesThatSortFirst)
{
    for (int i = 1; i <= 7; ++i)
        root.write("/qxData/trend/2026120" + std::to_string(i) + ".trd", "x");
    // The second argument is the number of files to keep, not to delete: 7 - 5 = 2, so the files
    // ending in 01 and 02 go, and the count of removed files is returned.
    EXPECT_EQ(DirPrune("\\qxData\\trend\\*.trd", 5), 2u);
    EXPECT_EQ(Names(DirList("\\qxData\\trend\\*.trd", false, false)),
              (std::set<std::string>{"20261203.trd", "20261204.trd", "20261205.trd", "20261206.trd", "20261207.trd"}));
    EXPECT_EQ(DirPrune("\\qxData\\trend\\*.trd", 5), 0u);
    // A limit above the five files present removes nothing. The difference 5 - 9 would wrap if it
    // were taken unsigned.
    EXPECT_EQ(DirPrune("\\qxData\\trend\\*.trd", 9), 0u);
    EXPECT_EQ(DirPrune("\\qxData\\trend\\*.trd", 4), 1u);
    EXPECT_FALSE(root.exists("/qxData/trend/20261203.trd"));
}

TEST_F(DirOps, DeleteRemovesATreeButKeepsHiddenEntries)
{
    for (const char* f : {"/qxData/Comm-1/Comm.cfg", "/qxData/Comm-1/sub/deep/x", "/qxData/Comm-2/.keep",
                          "/qxData/Comm-2/y"})
        root.write(f, "1");
    EXPECT_TRUE(DirDelete("\\Comm-1"));
    EXPECT_FALSE(root.exists("/qxData/Comm-1"));
    // A false result does not mean that nothing happened: y is deleted before the directory itself
    // turns out to be not removable.
    EXPECT_FALSE(DirDelete("\\Comm-2"));  // the hidden entry keeps the directory
    EXPECT_TRUE(root.exists("/qxData/Comm-2/.keep"));
    EXPECT_FALSE(root.exists("/qxData/Comm-2/y"));
    NVX_String all(L"\\Comm-2");
    // DirDeleteAll takes hidden entries too, so it finishes what DirDelete had to leave.
    EXPECT_TRUE(DirDeleteAll(all));
    EXPECT_FALSE(root.exists("/qxData/Comm-2"));
    // A replacing write that a crash left behind does not keep a tree alive.
    root.write("/qxData/Comm-3/.Comm.cfg.qxtmp", "half");
    // This name starts with a dot just as .keep does, yet it is deleted, so the rule that hidden
    // entries stay has this one exception here.
    EXPECT_TRUE(DirDelete("\\Comm-3"));
    EXPECT_FALSE(root.exists("/qxData/Comm-3"));
}

TEST_F(DirOps, TheTopsOfTheDataTreeAndColdStoreAreEmptiedButKept)
{
    root.write("/qxData/a/b", "1");
    root.write("/qxData/c", "1");
    NVX_String top(L"\\qxData\\");
    // For a top directory, success means that its contents are gone, not the directory. The path
    // is already full, hence the true.
    EXPECT_TRUE(DirDelete(top, true));
    EXPECT_TRUE(root.exists("/qxData"));
    // DirIsEmpty is also true for a missing directory, so this check says something only together
    // with the exists check before it.
    EXPECT_TRUE(DirIsEmpty("\\"));

    root.write("/qxData/d", "1");
    EXPECT_TRUE(DirDelete("\\"));  // the System app's directory maps to the top
    EXPECT_TRUE(root.exists("/qxData"));
    EXPECT_FALSE(root.exists("/qxData/d"));

    root.write("/Flash/qxCold/Comm-1/Comm.cfg", "1");
    NVX_String cold(L"\\Flash\\qxCold");
    EXPECT_TRUE(DirDelete(cold, true));
    EXPECT_TRUE(root.exists("/Flash/qxCold"));
    // Only the top itself is spared; a directory below it, such as Comm-1, goes completely.
    EXPECT_FALSE(root.exists("/Flash/qxCold/Comm-1"));
}

TEST_F(DirOps, DeleteRemovesLinksWithoutFollowingThem)
{
    root.write("/outside/keep.me", "precious");
    root.write("/qxData/app/own", "1");
    // The first argument is the target and the second the link. One link lies inside the tree to
    // be deleted, the other is itself the path given to DirDelete.
    ASSERT_EQ(OSAL_createSymbolicLink(Host("/outside").c_str(), Host("/qxData/app/link").c_str()), OSAL_OK);
    ASSERT_EQ(OSAL_createSymbolicLink(Host("/outside").c_str(), Host("/qxData/toplink").c_str()), OSAL_OK);
    EXPECT_TRUE(DirDelete("\\app"));
    EXPECT_FALSE(root.exists("/qxData/app"));
    EXPECT_TRUE(DirDelete("\\toplink"));
    // The target /outside still exists, so invalid attributes can only mean that the link itself
    // is gone.
    EXPECT_EQ(OSAL_getFileAttributes(Host("/qxData/toplink").c_str()), OSAL_INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(root.read("/outside/keep.me"), "precious");
}

TEST_F(DirOps, DeployDeleteAndDeleteMatching)
{
    root.write("/Flash/Deploy/pkg/.manifest", "m");
    root.write("/Flash/Deploy/pkg/bin/a", "a");
    NVX_String pkg(L"\\pkg");
    // Unlike DirDelete, this removes hidden entries as well; .manifest would otherwise keep pkg
    // alive. The path is mapped under \Flash\Deploy, not \qxData, and handed back in the argument.
    EXPECT_TRUE(DeployDirDelete(pkg));
    EXPECT_EQ(pkg.Narrow(), "\\Flash\\Deploy\\pkg");
    EXPECT_FALSE(root.exists("/Flash/Deploy/pkg"));

    for (const char* f : {"/qxData/r/host1.req", "/qxData/r/host2.req", "/qxData/r/other.req"})
        root.write(f, "1");
    // The second argument is a piece of the name without wildcards: host1.req and host2.req
    // contain it, other.req does not.
    EXPECT_TRUE(DirDeleteMatching(NVX_String(L"\\qxData\\r"), NVX_String(L"host")));
    EXPECT_FALSE(root.exists("/qxData/r/host1.req"));
    EXPECT_FALSE(root.exists("/qxData/r/host2.req"));
    EXPECT_TRUE(root.exists("/qxData/r/other.req"));
    // No match counts as failure here, while DirCopyFiles and CopyToCold report success when there
    // is nothing to do.
    EXPECT_FALSE(DirDeleteMatching(NVX_String(L"\\qxData\\r"), NVX_String(L"nomatch")));
}

TEST_F(DirOps, CopyFilesCopiesOrMovesRegularFiles)
{
    root.write("/qxData/in/a.mrb", "A");
    root.write("/qxData/in/b.mrb", "B");
    root.write("/qxData/in/.c.mrb", "C");
    root.write("/qxData/in/d.txt", "D");
    root.write("/qxData/out/a.mrb", "old");
    // A read-only source must still be copied, and the attribute has to arrive with the copy,
    // which is checked below.
    ASSERT_EQ(OSAL_setFileAttributes(Host("/qxData/in/b.mrb").c_str(), OSAL_FILE_ATTRIBUTE_READONLY), OSAL_OK);
    const NVX_String in(L"\\qxData\\in"), out(L"\\qxData\\out"), moved(L"\\qxData\\moved");
    EXPECT_TRUE(DirCopyFiles(in, out, NVX_String(L"*.mrb"), false));
    EXPECT_EQ(root.read("/qxData/out/a.mrb"), "A");
    EXPECT_EQ(root.read("/qxData/out/b.mrb"), "B");
    EXPECT_NE(FileGetAttributes("\\out\\b.mrb") & OSAL_FILE_ATTRIBUTE_READONLY, 0u);
    // The name .c.mrb fits *.mrb but is skipped because it is hidden.
    EXPECT_FALSE(root.exists("/qxData/out/.c.mrb"));
    EXPECT_FALSE(root.exists("/qxData/out/d.txt"));
    EXPECT_TRUE(DirCopyFiles(in, out, NVX_String(L"*.none"), false));  // nothing to do

    root.write("/qxData/mv/x", "x");
    // With true the files are moved: the missing target directory is created, and the emptied
    // source directory is removed.
    EXPECT_TRUE(DirCopyFiles(NVX_String(L"\\qxData\\mv"), moved, NVX_String(L"*.*"), true));
    EXPECT_EQ(root.read("/qxData/moved/x"), "x");
    EXPECT_FALSE(root.exists("/qxData/mv"));
}

TEST_F(DirOps, ColdStoreCopiesBothWays)
{
    root.write("/qxData/Comm-1/Comm.cfg", "cfg");
    root.write("/qxData/Comm-1/Comm.cal", "cal");
    root.write("/qxData/Comm-1/Comm.dat", "dat");
    root.write("/qxData/Comm-1/req/a.mrb", "req");
    root.write("/qxData/Comm-1/req/deeper/b", "deep");
    const NVX_String dir(L"\\Comm-1");
    // One path names a place in both trees: \Comm-1 is read from \qxData\Comm-1 and stored in
    // \Flash\qxCold\Comm-1. The last argument decides whether subdirectories are included.
    EXPECT_TRUE(CopyToCold(dir, L"*.cfg", false));
    EXPECT_EQ(root.read("/Flash/qxCold/Comm-1/Comm.cfg"), "cfg");
    EXPECT_FALSE(root.exists("/Flash/qxCold/Comm-1/Comm.cal"));
    EXPECT_TRUE(CopyToCold(dir, L"*.*", true));
    EXPECT_EQ(root.read("/Flash/qxCold/Comm-1/req/a.mrb"), "req");
    EXPECT_FALSE(root.exists("/Flash/qxCold/Comm-1/req/deeper"));  // one level only

    root.write("/qxData/Comm-1/Comm.cfg", "newer");
    EXPECT_TRUE(CopyToCold(dir, L"*.cfg", false));
    EXPECT_EQ(root.read("/Flash/qxCold/Comm-1/Comm.cfg"), "newer");  // replaced

    // Back: missing files come from the cold store, existing ones stay.
    root.write("/Flash/qxCold/Comm-1/sub/s.cfg", "s");
    // The live text differs from the stored "newer", so a restore that overwrote existing files
    // would show.
    root.write("/qxData/Comm-1/Comm.cfg", "live");
    FileDelete("\\Comm-1\\Comm.cal");
    // The directions differ: a save replaces what is stored, a restore only fills gaps. Comm.cal
    // comes from the *.* save above, and the missing directory sub is created.
    EXPECT_TRUE(CopyFromCold(dir, true));
    EXPECT_EQ(root.read("/qxData/Comm-1/Comm.cfg"), "live");
    EXPECT_EQ(root.read("/qxData/Comm-1/Comm.cal"), "cal");
    EXPECT_EQ(root.read("/qxData/Comm-1/sub/s.cfg"), "s");

    // The top of the cold store into the top of the data tree.
    root.write("/Flash/qxCold/appTable.cfg", "table");
    EXPECT_TRUE(CopyFromCold(NVX_String(L""), false));
    EXPECT_EQ(root.read("/qxData/appTable.cfg"), "table");

    // A directory an app mapped in place names the same place in the other
    // tree, never a copy of the data tree inside the cold store.
    root.write("/qxData/Comm-1/Comm.cfg", "mapped");
    // The \qxData prefix has to be dropped before the path is joined to the cold store; otherwise
    // the copy would land in \Flash\qxCold\qxData\Comm-1.
    EXPECT_TRUE(CopyToCold(NVX_String(L"\\qxData\\Comm-1"), L"*.cfg", false));
    EXPECT_EQ(root.read("/Flash/qxCold/Comm-1/Comm.cfg"), "mapped");
    FileDelete("\\Comm-1\\Comm.cal");
    // The same holds for the \Flash\qxCold prefix on the way back, which would otherwise create
    // \qxData\Flash.
    EXPECT_TRUE(CopyFromCold(NVX_String(L"\\Flash\\qxCold\\Comm-1"), false));
    EXPECT_EQ(root.read("/qxData/Comm-1/Comm.cal"), "cal");
    EXPECT_FALSE(root.exists("/Flash/qxCold/qxData"));
    EXPECT_FALSE(root.exists("/qxData/Flash"));
    // A pattern that matches nothing leaves no empty folder behind.
    root.write("/qxData/Tube-1/Tube.CFG", "run");
    // The source directory Chart does not exist. That still counts as success, and no target
    // directory may be made for it.
    EXPECT_TRUE(CopyToCold(NVX_String(L"\\Tube-1\\Chart"), L"*.*", false));
    EXPECT_TRUE(CopyToCold(NVX_String(L"\\Tube-1"), L"*.cft", false));
    EXPECT_FALSE(root.exists("/Flash/qxCold/Tube-1"));
    EXPECT_TRUE(CopyToCold(NVX_String(L"\\Tube-1"), L"*.cfg", false));
    EXPECT_EQ(root.read("/Flash/qxCold/Tube-1/Tube.CFG"), "run");
}

// The device's names compare without case: every user of the rule finds
// the meter run's upper-case files with the lower-case patterns apps pass,
// and none makes a second file that differs from one only in case.
TEST_F(DirOps, NamesAndPatternsIgnoreCaseInEveryUser)
{
    // Each file holds its own name as its contents, so a read shows which file was reached,
    // whatever spelling was asked for.
    const char* const kRunFiles[] = {"Tube.CFG", "AGA3.CFG", "Tube.DAT", "PUMP1.CFG", "AI1.CAL"};
    const auto layRun = [&] {
        for (const char* f : kRunFiles)
            root.write(std::string("/qxData/AGA3-1/") + f, f);
    };
    // One way of reaching the files. The expected names are in the stored spelling, since matching
    // ignores case but must not change it.
    struct User {
        const char* name;
        std::function<std::set<std::string>()> run;  // the names it reached
        std::set<std::string> expected;
    };
    const std::vector<User> users = {
        {"listing",
         [] { return Listing(NVX_String(L"\\AGA3-1\\*.cfg"), false); },
         {"Tube.CFG", "AGA3.CFG", "PUMP1.CFG"}},
        {"sorted list",
         [] { return Names(DirList(NVX_String(L"\\qxData\\AGA3-1\\*.cal"), false, true)); },
         {"AI1.CAL"}},
        {"copy",
         [&] {
             EXPECT_TRUE(DirCopyFiles(NVX_String(L"\\qxData\\AGA3-1"), NVX_String(L"\\qxData\\copy"),
                                      NVX_String(L"*.cfg"), false));
             return Listing(NVX_String(L"\\qxData\\copy\\*.*"), true);
         },
         {"Tube.CFG", "AGA3.CFG", "PUMP1.CFG"}},
        {"cold store",
         [&] {
             EXPECT_TRUE(CopyToCold(NVX_String(L"\\AGA3-1"), L"*.cfg", false));
             // The second save adds to the first, so the listing holds three .CFG files and one
             // .CAL file.
             EXPECT_TRUE(CopyToCold(NVX_String(L"\\AGA3-1"), L"*.cal", false));
             return Listing(NVX_String(L"\\Flash\\qxCold\\AGA3-1\\*.*"), true);
         },
         {"Tube.CFG", "AGA3.CFG", "PUMP1.CFG", "AI1.CAL"}},
    };
    for (const User& u : users) {
        SCOPED_TRACE(u.name);
        // Both trees are wiped for each user, so that files copied by one cannot appear in the
        // result of the next.
        qx::test::RemoveTree(root.host("/qxData"));
        qx::test::RemoveTree(root.host("/Flash"));
        // The files laid in the last round stay in place, and the lookups after the loop depend on
        // them.
        layRun();
        EXPECT_EQ(u.run(), u.expected);
    }

    // Lookups: a name in another spelling reaches the file that exists.
    EXPECT_TRUE(FileExists("\\aga3-1\\TUBE.cfg"));
    char buf[16] = {};
    // Eight bytes is the length of the contents "Tube.CFG".
    EXPECT_EQ(FileRead("\\AGA3-1\\tube.cfg", buf, sizeof buf), 8u);
    EXPECT_EQ(std::string(buf, 8), "Tube.CFG");
    // The new contents must land in the existing Tube.CFG. A file created as TUBE.cfg would be a
    // twin, which the tube.* listing below would show.
    EXPECT_TRUE(FileWriteAtomic("\\AGA3-1\\TUBE.cfg", "new", 3));
    EXPECT_EQ(root.read("/qxData/AGA3-1/Tube.CFG"), "new");
    EXPECT_EQ(Listing(NVX_String(L"\\AGA3-1\\tube.*"), false), (std::set<std::string>{"Tube.CFG", "Tube.DAT"}));

    // The cold store in another spelling: a restore keeps the live file
    // and makes no twin; a save replaces the stored file in its spelling.
    qx::test::RemoveTree(root.host("/Flash"));
    root.write("/Flash/qxCold/AGA3-1/TUBE.CFG", "cold");
    root.write("/Flash/qxCold/AGA3-1/Extra.cfg", "extra");
    // TUBE.CFG counts as present because Tube.CFG is in the data tree, so "new" stays. Extra.cfg
    // has no counterpart and is copied.
    EXPECT_TRUE(CopyFromCold(NVX_String(L"\\AGA3-1"), true));
    EXPECT_EQ(root.read("/qxData/AGA3-1/Tube.CFG"), "new");
    EXPECT_EQ(root.read("/qxData/AGA3-1/Extra.cfg"), "extra");
    EXPECT_EQ(Listing(NVX_String(L"\\AGA3-1\\tube.cfg"), false), (std::set<std::string>{"Tube.CFG"}));
    // The contents come from the live Tube.CFG, while the stored file keeps its name TUBE.CFG.
    EXPECT_TRUE(CopyToCold(NVX_String(L"\\AGA3-1"), L"TUBE.CFG", false));
    EXPECT_EQ(root.read("/Flash/qxCold/AGA3-1/TUBE.CFG"), "new");
    EXPECT_EQ(Listing(NVX_String(L"\\Flash\\qxCold\\AGA3-1\\tube.cfg"), true),
              (std::set<std::string>{"TUBE.CFG"}));
}

}  // namespace
