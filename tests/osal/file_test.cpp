// Files, directories, listings, copies and change notification on host paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

// Gives each test a /qxData folder below the temporary root and a short way to name host paths in
// it. SetUp makes the folder first, because the tests create their files straight into it.
class OsalFile : public qx::test::TempRootTest {
 protected:
  // Maps a name, or a listing pattern, below /qxData to its host path. The result is a temporary
  // string: p(x).c_str() holds only until the end of the full expression, so a path needed for
  // longer is kept in a std::string.
  std::string p(const std::string& rel) { return OSAL_rootPath(("/qxData/" + rel).c_str()); }
  void SetUp() override { OSAL_makeDirs(OSAL_rootPath("/qxData")); }
};

// One handle goes through all steps, so each expected size and position depends on the calls
// before it; a step added in the middle shifts the numbers after it.
TEST_F(OsalFile, HandleOperations) {
  // The file does not exist yet, and this open mode must not create it. The return value only says
  // that the open failed; the reason comes from OSAL_errno.
  OSAL_FILE f = OSAL_createFile(p("a.bin").c_str(), 3, 3, OSAL_OPEN_EXISTING, 0);
  EXPECT_EQ(f, OSAL_INVALID_FILE);
  EXPECT_EQ(OSAL_errno(), OSAL_ERR_NOENT);
  f = OSAL_createFile(p("a.bin").c_str(), 3, 3, OSAL_CREATE_ALWAYS, OSAL_FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(OSAL_fileValid(f));
  uint32_t n = 0;
  ASSERT_EQ(OSAL_writeFile(f, "0123456789", 10, &n), OSAL_OK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(OSAL_getFileSize(f), 10);
  EXPECT_EQ(OSAL_getFilePointer(f), 10);
  int64_t pos = -1;
  // Origin 2 counts from the end of the file: 10 - 4 gives position 6, handed back through the
  // last argument.
  EXPECT_EQ(OSAL_setFilePointer(f, -4, 2, &pos), OSAL_OK);
  EXPECT_EQ(pos, 6);
  char buf[8] = {0};
  // Eight bytes are asked for but only four remain after position 6. A short read is still a
  // success, so n, not the buffer size, tells how much of buf is valid.
  EXPECT_EQ(OSAL_readFile(f, buf, 8, &n), OSAL_OK);
  EXPECT_EQ(std::string(buf, n), "6789");
  // Origin 0 counts from the start. The position matters here because OSAL_setEndOfFile cuts the
  // file at the current pointer, leaving 3 bytes.
  EXPECT_EQ(OSAL_setFilePointer(f, 3, 0, nullptr), OSAL_OK);
  EXPECT_EQ(OSAL_setEndOfFile(f), OSAL_OK);
  EXPECT_EQ(OSAL_getFileSize(f), 3);
  // The range starts at offset 3 and is 100 bytes long, so the file grows to 103.
  EXPECT_EQ(OSAL_allocateFile(f, 3, 100), OSAL_OK);
  EXPECT_EQ(OSAL_getFileSize(f), 103);
  EXPECT_EQ(OSAL_truncateFile(f, 0), OSAL_OK);
  EXPECT_EQ(OSAL_flushFile(f), OSAL_OK);
  EXPECT_EQ(OSAL_closeFile(f), OSAL_OK);
  EXPECT_EQ(OSAL_closeFile(-1), OSAL_ERR_BADF);
  EXPECT_EQ(OSAL_closeFile(-2), OSAL_ERR_BADF);
  // Truncating and closing left an empty a.bin behind, so a mode that insists on a new file has to
  // refuse.
  EXPECT_EQ(OSAL_createFile(p("a.bin").c_str(), 3, 3, OSAL_CREATE_NEW, 0), OSAL_INVALID_FILE);
  EXPECT_EQ(OSAL_errno(), OSAL_ERR_EXIST);
}

TEST_F(OsalFile, ListingSkipsDotEntriesAndMatchesPatterns) {
  for (const char* n : {"b.cfg", "a.cfg", "c.log", "noext"}) {
    OSAL_FILE f = OSAL_createFile(p(n).c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0);
    OSAL_closeFile(f);
  }
  OSAL_createDir(p("sub").c_str());
  struct Case {
    const char* pattern;
    std::set<std::string> names;
  };
  // Both "*.*" and "*" list everything, so "*.*" must also take names without a dot such as noext
  // and sub. "?.log" finds c.log because the question mark stands for one character.
  for (const Case& c : {Case{"*.*", {"a.cfg", "b.cfg", "c.log", "noext", "sub"}},
                        Case{"*", {"a.cfg", "b.cfg", "c.log", "noext", "sub"}},
                        Case{"*.cfg", {"a.cfg", "b.cfg"}}, Case{"?.log", {"c.log"}},
                        Case{"*.xyz", {}}}) {
    std::set<std::string> got;
    WIN32_FIND_DATA d;
    OSAL_DIR dir = OSAL_findFirstFile(p(c.pattern).c_str(), &d);
    // No match is reported as a null handle, which leaves the set empty as the "*.xyz" row
    // expects. Otherwise the first entry is already in d, hence the loop that tests at its end.
    if (dir) {
      do {
        got.insert(d.cFileNameA);
        // The names are plain ASCII, so the wide and the narrow form must have the same length.
        EXPECT_EQ(std::wstring(d.cFileName).size(), std::string(d.cFileNameA).size());
        if (std::string(d.cFileNameA) == "sub") EXPECT_TRUE(d.dwFileAttributes & OSAL_FILE_ATTRIBUTE_DIRECTORY);
        else EXPECT_TRUE(d.dwFileAttributes & OSAL_FILE_ATTRIBUTE_NORMAL);
      } while (OSAL_findNextFile(dir, &d));
      OSAL_findClose(dir);
    }
    EXPECT_EQ(got, c.names) << c.pattern;
  }
  WIN32_FIND_DATA d;
  // A missing folder and an existing empty one give the same answer, a null handle.
  EXPECT_EQ(OSAL_findFirstFile(p("missing/*.*").c_str(), &d), nullptr);
  EXPECT_EQ(OSAL_findFirstFile(p("sub/*.*").c_str(), &d), nullptr);  // empty: no "." or ".."
}

// One rule for every user of names: case folds, wildcards match runs.
TEST_F(OsalFile, NamesAndPatternsCompareWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;    // OSAL_fileNamesEqual(a, b)
    bool matches;  // OSAL_fileNameMatches(a as pattern, b)
  };
  // A pattern must cover the whole name: "*.cfg" refuses Tube.CFG.bak, and "PUMP?.CFG" takes
  // pump3.cfg but not pump13.cfg. A leading dot is not matched by "*.cfg", while ".*" and "*.*" do
  // accept such names. Folding stops at ASCII: byte E9 equals itself but not C9.
  for (const Case& c : {Case{"Tube.CFG", "tube.cfg", true, true}, Case{"*.cfg", "Tube.CFG", false, true},
                        Case{"*.CAL", "ZPN1-DP.cal", false, true}, Case{"PUMP?.CFG", "pump3.cfg", false, true},
                        Case{"PUMP?.CFG", "pump13.cfg", false, false}, Case{"B*.cfg", "bGroup.CFG", false, true},
                        Case{"*.cfg", "Tube.CFG.bak", false, false}, Case{"*.cfg", ".hidden.cfg", false, false},
                        Case{".*", ".Hidden", false, true}, Case{"*.*", ".hidden", false, true},
                        Case{"*", "noext", false, true}, Case{"a*b*c", "AxxBxxC", false, true},
                        Case{"a*b*c", "AxxBxx", false, false}, Case{"abc", "abcd", false, false},
                        Case{"Dir\xE9", "dir\xE9", true, true}, Case{"\xC9", "\xE9", false, false}}) {
    EXPECT_EQ(OSAL_fileNamesEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(OSAL_fileNameMatches(c.a, c.b), c.matches) << c.a << " / " << c.b;
  }
  // A null name is equal to nothing and matches nothing; both calls answer false.
  EXPECT_FALSE(OSAL_fileNamesEqual(nullptr, "a"));
  EXPECT_FALSE(OSAL_fileNameMatches(nullptr, "a"));
}

TEST_F(OsalFile, APathTakesTheSpellingOfWhatExists) {
  OSAL_makeDirs(p("AGA3-1/Chart"));
  OSAL_closeFile(OSAL_createFile(p("AGA3-1/Tube.CFG").c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0));
  const std::string root = OSAL_getRoot();
  // The second argument is the length of the root prefix, which is kept as given; the parts after
  // it are looked up one by one on disk.
  const auto resolved = [&](const std::string& rel) { return OSAL_fileNameCase(p(rel), root.size()); };
  EXPECT_EQ(resolved("AGA3-1/Tube.CFG"), p("AGA3-1/Tube.CFG"));
  EXPECT_EQ(resolved("aga3-1/TUBE.cfg"), p("AGA3-1/Tube.CFG"));
  EXPECT_EQ(resolved("aga3-1/chart/new.log"), p("AGA3-1/Chart/new.log")) << "a new name keeps its spelling";
  // No folder matches the first part, so the rest has nothing to be compared with and stays as
  // written.
  EXPECT_EQ(resolved("missing/TUBE.cfg"), p("missing/TUBE.cfg"));
  EXPECT_EQ(resolved("aga3-1/*.cfg"), p("AGA3-1/*.cfg")) << "a pattern is never looked up";
  // The exact spelling wins over a look-alike; else the first by bytes.
  OSAL_closeFile(OSAL_createFile(p("AGA3-1/tube.cfg").c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0));
  // From here Tube.CFG and tube.cfg both exist, which needs a file system that tells case apart.
  EXPECT_EQ(resolved("AGA3-1/tube.cfg"), p("AGA3-1/tube.cfg"));
  // TUBE.CFG is neither of the two spellings. By bytes 'T' (0x54) sorts before 't' (0x74), so
  // Tube.CFG is chosen.
  EXPECT_EQ(resolved("AGA3-1/TUBE.CFG"), p("AGA3-1/Tube.CFG"));
  // The root folder itself is taken as given.
  EXPECT_EQ(OSAL_fileNameCase(p("x"), root.size()), p("x"));
  // A listing finds upper-case names with a lower-case pattern.
  WIN32_FIND_DATA d;
  // The pattern is upper case and has to find both spellings of the extension.
  OSAL_DIR dir = OSAL_findFirstFile(p("AGA3-1/*.CFG").c_str(), &d);
  ASSERT_NE(dir, nullptr);
  std::set<std::string> got;
  do got.insert(d.cFileNameA);
  while (OSAL_findNextFile(dir, &d));
  OSAL_findClose(dir);
  EXPECT_EQ(got, (std::set<std::string>{"Tube.CFG", "tube.cfg"}));
}

TEST_F(OsalFile, CopyHonoursOverwriteFlagAndKeepsMode) {
  // The source is made executable so that the mode check on the copy further down has something to
  // find.
  OSAL_FILE f = OSAL_createFile(p("src").c_str(), 2, 0, OSAL_CREATE_ALWAYS, OSAL_FILE_ATTRIBUTE_EXECUTABLE);
  uint32_t n;
  OSAL_writeFile(f, "new", 3, &n);
  OSAL_closeFile(f);
  f = OSAL_createFile(p("dst").c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0);
  OSAL_writeFile(f, "old", 3, &n);
  OSAL_closeFile(f);
  // With no flag an existing target is refused, and the read after it shows that the old content
  // survived.
  EXPECT_EQ(OSAL_copyFile(p("src").c_str(), p("dst").c_str(), 0), OSAL_ERR_EXIST);
  EXPECT_EQ(root.read("/qxData/dst"), "old");
  EXPECT_EQ(OSAL_copyFile(p("src").c_str(), p("dst").c_str(), OSAL_COPY_OVERWRITE), OSAL_OK);
  EXPECT_EQ(root.read("/qxData/dst"), "new");
  EXPECT_EQ(OSAL_copyFile(p("src").c_str(), p("fresh").c_str(), 0), OSAL_OK);
  // The file fresh did not exist before the copy, so its executable attribute can only come from
  // src.
  EXPECT_TRUE(OSAL_getFileAttributes(p("fresh").c_str()) & OSAL_FILE_ATTRIBUTE_EXECUTABLE);
  EXPECT_EQ(OSAL_copyFile(p("nothere").c_str(), p("x").c_str(), 0), OSAL_ERR_NOENT);
  // no temporary files left behind
  WIN32_FIND_DATA d;
  // The pattern looks for qxcopy anywhere in a name. A null handle means nothing was found, so
  // there is nothing to close.
  OSAL_DIR dir = OSAL_findFirstFile(p("*qxcopy*").c_str(), &d);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(OSAL_moveFile(p("fresh").c_str(), p("moved").c_str()), OSAL_OK);
  EXPECT_EQ(OSAL_getFileAttributes(p("fresh").c_str()), OSAL_INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(OSAL_deleteFile(p("moved").c_str()), OSAL_OK);
  EXPECT_EQ(OSAL_deleteFile(p("moved").c_str()), OSAL_ERR_NOENT);
}

TEST_F(OsalFile, AttributesDirectoriesAndLinks) {
  std::string f = p("script.sh");
  OSAL_closeFile(OSAL_createFile(f.c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0));
  EXPECT_EQ(OSAL_getFileAttributes(f.c_str()), OSAL_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(OSAL_setFileAttributes(f.c_str(), OSAL_FILE_ATTRIBUTE_EXECUTABLE), OSAL_OK);
  EXPECT_TRUE(OSAL_getFileMode(f.c_str()) & S_IXUSR);
  EXPECT_EQ(OSAL_setFileAttributes(f.c_str(), OSAL_FILE_ATTRIBUTE_READONLY), OSAL_OK);
  EXPECT_TRUE(OSAL_getFileAttributes(f.c_str()) & OSAL_FILE_ATTRIBUTE_READONLY);
  // NORMAL takes back both read-only and executable: the query after it must equal NORMAL exactly,
  // not merely contain it.
  EXPECT_EQ(OSAL_setFileAttributes(f.c_str(), OSAL_FILE_ATTRIBUTE_NORMAL), OSAL_OK);
  EXPECT_EQ(OSAL_getFileAttributes(f.c_str()), OSAL_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(OSAL_createDir(p("d").c_str()), OSAL_OK);
  EXPECT_EQ(OSAL_createDir(p("d").c_str()), OSAL_ERR_EXIST);
  EXPECT_EQ(OSAL_isDirectory(p("d").c_str()), OSAL_OK);
  // The answer is a status code, not a boolean: OSAL_OK, not a nonzero value, means that the path
  // is a directory.
  EXPECT_EQ(OSAL_isDirectory(f.c_str()), OSAL_ERR_NOTDIR);
  EXPECT_EQ(OSAL_createSymbolicLink("script.sh", p("link").c_str()), OSAL_OK);
  // The size is the length of the stored target, "script.sh", which is 9 characters without a
  // terminator. A path that is no link gives 0.
  EXPECT_EQ(OSAL_getSymbolicLinkSize(p("link").c_str()), 9u);
  EXPECT_EQ(OSAL_readSymbolicLink(p("link").c_str()), "script.sh");
  EXPECT_EQ(OSAL_getSymbolicLinkSize(f.c_str()), 0u);
  // The mode describes the link itself; had the link been followed, this would be a regular file.
  EXPECT_TRUE(S_ISLNK(OSAL_getFileMode(p("link").c_str())));
  EXPECT_TRUE(OSAL_getFileAttributes(p("link").c_str()) & OSAL_FILE_ATTRIBUTE_SYMLINK);
  EXPECT_EQ(OSAL_removeDir(p("d").c_str()), OSAL_OK);
  uint64_t fr = 0, total = 0, tf = 0;
  EXPECT_EQ(OSAL_get_diskFreeSpaceEx(root.path().c_str(), &fr, &total, &tf), OSAL_OK);
  EXPECT_GT(total, 0u);
  EXPECT_LE(fr, total);
  EXPECT_EQ(OSAL_syncfs(), OSAL_OK);
}

TEST_F(OsalFile, FileTimesConvert) {
  _FILETIME ft;
  OSAL_unixNsToFileTime(0, &ft);
  // File times count 100 ns steps from the year 1601, so Unix time zero is this constant rather
  // than 0.
  EXPECT_EQ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ull);
  // The value is a multiple of 100 ns, the step of a file time, so the round trip is exact. Finer
  // digits could not survive it.
  OSAL_unixNsToFileTime(1234567890123456700LL, &ft);
  EXPECT_EQ(OSAL_fileTimeToUnixNs(&ft), 1234567890123456700LL);
  OSAL_closeFile(OSAL_createFile(p("t").c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0));
  EXPECT_EQ(OSAL_getFileTime(p("t").c_str(), &ft), OSAL_OK);
  int64_t age = OSAL_hostWallClockNs() - OSAL_fileTimeToUnixNs(&ft);
  // The difference is taken without its sign and may be just under a minute, so small
  // disagreements between file and wall clock do not matter.
  EXPECT_LT(std::llabs(static_cast<long long>(age)), 60000000000LL);
}

TEST_F(OsalFile, ChangeNotificationSignalsOnceChanged) {
  OSAL_createDir(p("watch").c_str());
  // Both folders are made before the watch starts, so their creation cannot count as a change.
  OSAL_createDir(p("watch/deep").c_str());
  OSAL_NOTIFY n = OSAL_findFirstChangeNotification(p("watch").c_str(), true,
                                                   OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_LAST_WRITE);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(OSAL_waitOne(n, 0), OSAL_WAIT_TIMEOUT);
  OSAL_closeFile(OSAL_createFile(p("watch/new.cfg").c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0));
  EXPECT_EQ(OSAL_waitOne(n, 2000), OSAL_WAIT_OBJECT_0);
  // Rearming takes up the pending change; the zero wait after it times out only if nothing is left
  // over.
  EXPECT_EQ(OSAL_findNextChangeNotification(n), OSAL_OK);
  EXPECT_EQ(OSAL_waitOne(n, 0), OSAL_WAIT_TIMEOUT);
  OSAL_closeFile(OSAL_createFile(p("watch/deep/x").c_str(), 2, 0, OSAL_CREATE_ALWAYS, 0));
  EXPECT_EQ(OSAL_waitOne(n, 2000), OSAL_WAIT_OBJECT_0);  // subtree
  EXPECT_EQ(OSAL_findCloseChangeNotification(n), OSAL_OK);
  // A folder that does not exist cannot be watched and gives a null handle.
  EXPECT_EQ(OSAL_findFirstChangeNotification(p("nodir").c_str(), false, 1), nullptr);
}

// Every call that changes a file or directory moves the change count, and
// the change is already pending in a watch when the count has moved: what
// lets a reader look at its watch only when the count moved. Reads do not
// move it.
TEST_F(OsalFile, EveryChangeMovesTheChangeCountAfterTheChangeIsPending) {
  OSAL_createDir(p("count").c_str());
  const std::string a = p("count/a.cfg"), b = p("count/b.cfg"), d = p("count/dir"), l = p("count/link");
  // The steps share this handle by reference: "create" opens it, the next four use it, and
  // "attributes" closes it.
  OSAL_FILE f = OSAL_INVALID_FILE;
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"create", [&] { f = OSAL_createFile(a.c_str(), 3, 0, OSAL_CREATE_ALWAYS, 0); }},
      {"write", [&] { uint32_t n = 0; OSAL_writeFile(f, "12345678", 8, &n); }},
      {"end of file", [&] { OSAL_setFilePointer(f, 4, 0, nullptr); OSAL_setEndOfFile(f); }},
      {"truncate", [&] { OSAL_truncateFile(f, 2); }},
      {"allocate", [&] { OSAL_allocateFile(f, 0, 64); }},
      {"attributes", [&] { OSAL_closeFile(f); OSAL_setFileAttributes(a.c_str(), OSAL_FILE_ATTRIBUTE_NORMAL); }},
      {"copy", [&] { OSAL_copyFile(a.c_str(), b.c_str(), OSAL_COPY_OVERWRITE); }},
      {"exchange", [&] { OSAL_exchangePaths(a.c_str(), b.c_str()); }},
      {"move", [&] { OSAL_moveFile(b.c_str(), p("count/c.cfg").c_str()); }},
      {"delete", [&] { OSAL_deleteFile(p("count/c.cfg").c_str()); }},
      {"link", [&] { OSAL_createSymbolicLink(a.c_str(), l.c_str()); }},
      {"make directory", [&] { OSAL_createDir(d.c_str()); }},
      {"remove directory", [&] { OSAL_removeDir(d.c_str()); }},
  };
  // The order is part of the test. Copy makes b.cfg, exchange needs both files, move turns b.cfg
  // into c.cfg, and delete removes that. The file a.cfg remains for the reads at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each step gets a new watch, so a change left from an earlier step cannot satisfy its wait.
    OSAL_NOTIFY n = OSAL_findFirstChangeNotification(
        p("count").c_str(), false,
        OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_DIR_NAME | OSAL_NOTIFY_ATTRIBUTES | OSAL_NOTIFY_SIZE | OSAL_NOTIFY_LAST_WRITE);
    ASSERT_NE(n, nullptr);
    const uint32_t before = OSAL_fileChangeCount();
    c.change();
    // Only a difference is asked for, since one step may move the count more than once: "end of
    // file" makes two calls.
    EXPECT_NE(OSAL_fileChangeCount(), before);
    // The zero timeout is the point: the change must already be pending when the call returns, and
    // a longer wait would hide a late one.
    EXPECT_EQ(OSAL_waitOne(n, 0), OSAL_WAIT_OBJECT_0);
    EXPECT_EQ(OSAL_findCloseChangeNotification(n), OSAL_OK);
  }
  const uint32_t before = OSAL_fileChangeCount();
  char buf[8];
  uint32_t got = 0;
  // Opening an existing file, reading, closing and asking for attributes must together leave the
  // count where it was.
  OSAL_FILE r = OSAL_createFile(a.c_str(), 1, 0, OSAL_OPEN_EXISTING, 0);
  ASSERT_TRUE(OSAL_fileValid(r));
  EXPECT_EQ(OSAL_readFile(r, buf, sizeof buf, &got), OSAL_OK);
  OSAL_closeFile(r);
  EXPECT_NE(OSAL_getFileAttributes(a.c_str()), OSAL_INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(OSAL_fileChangeCount(), before);
}

}  // namespace
