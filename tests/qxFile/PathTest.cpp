// Mapping of program paths into the trees, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>

#include "FileTestSupport.h"
#include "qxFile/FilePath.h"

namespace {

using qx::test::TempRoot;

// Checks how program paths are turned into full device paths, and those into host paths, without
// opening files through the layer. The parameterized MapPath test feeds MapCase rows to
// MapPathInto for each tree, and the tests after it cover the forms that change the caller's
// string, full paths, containment and tree lookup. The mapping tests work on text alone, while the
// HostPath tests need a TempRoot, since their answers depend on the current root and on which
// files exist. A refused path gives an empty result throughout.
std::string N(const NVX_String& s) { return s.Narrow(); }

// The input is a std::wstring and not a pointer because one row carries a zero character in the
// middle, where a pointer would end the text.
struct MapCase {
    FileTree tree;
    std::wstring in;
    const char* out;  // nullptr: refused
};

// GoogleTest finds this function through the argument's namespace and uses it to show the
// parameter. Without it a failure would print the raw bytes of the struct.
void PrintTo(const MapCase& c, std::ostream* os)
{
    *os << static_cast<int>(c.tree) << " '" << NVX_String(c.in).Narrow() << "'";
}

class MapPath : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapPath, MapsOrRefuses)
{
    const MapCase& c = GetParam();
    NVX_String out;
    const bool ok = MapPathInto(c.tree, NVX_String(c.in), &out);
    if (c.out == nullptr) {
        EXPECT_FALSE(ok);
        // The flag alone is not enough: a refusal must also leave no text that could be used as a
        // path.
        EXPECT_TRUE(out.IsEmpty());
    } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(N(out), c.out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, MapPath,
    ::testing::Values(MapCase{FileTree::Data, L"abc", "\\qxData\\abc"},
                      MapCase{FileTree::Data, L"\\a\\\\b", "\\qxData\\a\\b"},
                      MapCase{FileTree::Data, L"\\QXDATA\\x\\\\y", "\\qxData\\x\\y"},
                      MapCase{FileTree::Data, L"\\qxData", "\\qxData"},
                      MapCase{FileTree::Data, L"\\qxData\\", "\\qxData\\"},
                      MapCase{FileTree::Data, L"\\", "\\qxData\\"},
                      MapCase{FileTree::Data, L"", "\\qxData"},
                      // prefix look-alikes are not in the tree
                      MapCase{FileTree::Data, L"\\qxDataFiles\\x", "\\qxData\\qxDataFiles\\x"},
                      MapCase{FileTree::Data, L"\\qxData.bak", "\\qxData\\qxData.bak"},
                      // mixed separators, empty and "." components
                      MapCase{FileTree::Data, L"/a/b", "\\qxData\\a\\b"},
                      MapCase{FileTree::Data, L"\\a/b\\c", "\\qxData\\a\\b\\c"},
                      MapCase{FileTree::Data, L"/qxData/a", "\\qxData\\a"},
                      MapCase{FileTree::Data, L"\\a\\.\\b\\", "\\qxData\\a\\b\\"},
                      MapCase{FileTree::Data, L"\\Comm-1\\", "\\qxData\\Comm-1\\"},
                      // ".." inside the tree is resolved
                      MapCase{FileTree::Data, L"\\a\\b\\..\\c", "\\qxData\\a\\c"},
                      MapCase{FileTree::Data, L"\\qxData\\a\\..\\b", "\\qxData\\b"},
                      // ".." that leaves the tree is refused
                      MapCase{FileTree::Data, L"..\\x", nullptr},
                      MapCase{FileTree::Data, L"\\..\\x", nullptr},
                      MapCase{FileTree::Data, L"\\a\\..\\..\\x", nullptr},
                      MapCase{FileTree::Data, L"\\qxData\\..\\etc\\passwd", nullptr},
                      MapCase{FileTree::Data, L"\\qxData\\a\\..\\..\\Flash\\qxCold\\x", nullptr},
                      MapCase{FileTree::Data, L"/../../etc/passwd", nullptr},
                      MapCase{FileTree::Data, L"\\QxData\\..", nullptr},
                      MapCase{FileTree::Data, std::wstring(L"a\0\\..\\..\\b", 10), nullptr}));

// A path stays bound to the tree it is mapped into, so \Flash\qxCold\..\Deploy\x is refused for
// Cold even though it would end in another known tree. Flash contains the cold tree, so
// \Flash\qxCold\a passes there unchanged, while \Flashy is only a name below it. Root allows ".."
// in \tmp\a\..\b, because \tmp names no tree to leave.
INSTANTIATE_TEST_SUITE_P(
    OtherTrees, MapPath,
    ::testing::Values(MapCase{FileTree::Cold, L"\\Comm-1", "\\Flash\\qxCold\\Comm-1"},
                      MapCase{FileTree::Cold, L"\\Flash\\qxCold\\a", "\\Flash\\qxCold\\a"},
                      MapCase{FileTree::Cold, L"\\flash\\QXCOLD\\a", "\\Flash\\qxCold\\a"},
                      MapCase{FileTree::Cold, L"\\Flash\\qxColdX\\a", "\\Flash\\qxCold\\Flash\\qxColdX\\a"},
                      MapCase{FileTree::Cold, L"\\Flash\\qxCold\\..\\Deploy\\x", nullptr},
                      MapCase{FileTree::Deploy, L"pkg\\a.bin", "\\Flash\\Deploy\\pkg\\a.bin"},
                      MapCase{FileTree::Deploy, L"\\Flash\\Deploy\\..\\..\\x", nullptr},
                      MapCase{FileTree::Flash, L"\\x", "\\Flash\\x"},
                      MapCase{FileTree::Flash, L"\\Flash\\qxCold\\a", "\\Flash\\qxCold\\a"},
                      MapCase{FileTree::Flash, L"\\Flashy", "\\Flash\\Flashy"},
                      MapCase{FileTree::Root, L"x", "\\x"},
                      MapCase{FileTree::Root, L"\\a\\\\b", "\\a\\b"},
                      MapCase{FileTree::Root, L"\\", "\\"},
                      MapCase{FileTree::Root, L"/mmcData/Logs", "\\mmcData\\Logs"},
                      MapCase{FileTree::Root, L"\\..", nullptr},
                      // a full path may not leave the tree its first components name
                      MapCase{FileTree::Root, L"\\qxData\\..\\mmcData", nullptr},
                      MapCase{FileTree::Root, L"\\tmp\\a\\..\\b", "\\tmp\\b"}));

TEST(MapPathForms, InPlaceFormsLeaveTheResultInTheCallersString)
{
    // A string that is not const receives the mapped path itself, so code that goes on using p
    // works with the full path.
    NVX_String p(L"Comm-1\\Comm.cfg");
    EXPECT_EQ(N(MapDataPath(p)), "\\qxData\\Comm-1\\Comm.cfg");
    EXPECT_EQ(N(p), "\\qxData\\Comm-1\\Comm.cfg");

    // For a const string the result exists only in the return value.
    const NVX_String kept(L"x");
    EXPECT_EQ(N(MapDataPath(kept)), "\\qxData\\x");
    EXPECT_EQ(N(kept), "x");

    // The two parts are joined by exactly one separator, whether neither side, both sides or only
    // the second part brings one.
    EXPECT_EQ(N(MapDataPath("\\Comm-1", "Comm.cfg")), "\\qxData\\Comm-1\\Comm.cfg");
    EXPECT_EQ(N(MapDataPath("\\Comm-1\\", "\\Comm.cfg")), "\\qxData\\Comm-1\\Comm.cfg");
    EXPECT_EQ(N(MapDataPath(NVX_String(L"\\Comm-1"), NVX_String(L"\\Comm.cfg"))), "\\qxData\\Comm-1\\Comm.cfg");

    NVX_String bad(L"..\\..\\etc");
    EXPECT_TRUE(MapDataPath(bad).IsEmpty());
    EXPECT_TRUE(bad.IsEmpty()) << "a refused path must not survive as the original text";

    NVX_String cold(L"\\Comm-1"), deploy(L"a"), flash(L"b"), rootPath(L"c");
    EXPECT_EQ(N(MapColdPath(cold)), "\\Flash\\qxCold\\Comm-1");
    EXPECT_EQ(N(MapDeployPath(deploy)), "\\Flash\\Deploy\\a");
    EXPECT_EQ(N(MapFlashPath(flash)), "\\Flash\\b");
    EXPECT_EQ(N(MapRootPath(rootPath)), "\\c");
    // Checked apart from the returned value, because a mapping that returned the right path and
    // left "c" behind would pass the line above.
    EXPECT_EQ(N(rootPath), "\\c");
}

TEST(NormalizePath, FullPathsAreCheckedAgainstTheTreeTheyName)
{
    // No tree is passed in; the leading components decide which one must not be left.
    // \Flash\qxCold\..\Deploy names the cold tree and climbs out of it, but \Flash\a\..\qxCold
    // names only \Flash and stays inside. Unlike in the mapping for a given tree, an empty path is
    // refused, since it names nothing. A missing leading separator is added.
    struct Case {
        const wchar_t* in;
        const char* out;
    } cases[] = {
        {L"\\qxData\\a\\..\\b", "\\qxData\\b"},
        {L"\\qxdata\\a", "\\qxData\\a"},
        {L"\\qxData\\qxbackup\\qxbackup.sh", "\\qxData\\qxbackup\\qxbackup.sh"},
        {L"/qxData/qxbackup/qxbackup.sh", "\\qxData\\qxbackup\\qxbackup.sh"},
        {L"\\Flash\\Factory\\qxCold", "\\Flash\\Factory\\qxCold"},
        {L"qxData\\a", "\\qxData\\a"},
        {L"", nullptr},
        {L"\\..\\x", nullptr},
        {L"\\Flash\\qxCold\\..\\..\\x", nullptr},
        {L"\\Flash\\qxCold\\..\\Deploy", nullptr},
        {L"\\Flash\\a\\..\\qxCold", "\\Flash\\qxCold"},
    };
    for (const Case& c : cases) {
        NVX_String out;
        const bool ok = NormalizePath(NVX_String(c.in), &out);
        SCOPED_TRACE(NVX_String(c.in).Narrow());
        EXPECT_EQ(ok, c.out != nullptr);
        // The output is compared for the refused rows as well, where it has to be empty.
        EXPECT_EQ(N(out), c.out ? c.out : "");
    }
}

TEST(PathIsWithin, ComparesWholeComponentsIgnoringCase)
{
    NVX_String coldDir(L"\\Comm-1");
    // This changes coldDir in place to \Flash\qxCold\Comm-1. It has to happen before the table
    // below copies the string into its rows.
    MapColdPath(coldDir);
    struct Case {
        const wchar_t* path;
        NVX_String dir;
        bool within;
    } cases[] = {
        {L"\\qxData\\Comm-1\\Comm.cfg", NVX_String(L"\\qxData\\Comm-1"), true},
        {L"\\qxData\\Comm-1", NVX_String(L"\\qxData\\Comm-1"), true},
        {L"\\qxData\\Comm-1\\", NVX_String(L"\\qxData\\Comm-1"), true},
        {L"\\QXDATA\\comm-1\\a", NVX_String(L"\\qxData\\Comm-1"), true},
        {L"/qxData/Comm-1/sub/a", NVX_String(L"\\qxData\\Comm-1"), true},
        {L"\\qxData\\Comm-10\\a", NVX_String(L"\\qxData\\Comm-1"), false},
        {L"\\qxData\\Comm-1-2\\a", NVX_String(L"\\qxData\\Comm-1"), false},
        {L"\\qxData\\Comm-1\\..\\Comm-2\\a", NVX_String(L"\\qxData\\Comm-1"), false},
        {L"\\qxData\\Comm-1\\..\\..\\etc", NVX_String(L"\\qxData"), false},
        {L"\\qxData", NVX_String(L"\\qxData\\Comm-1"), false},
        {L"\\Flash\\qxCold\\Comm-1\\Comm.cfg", coldDir, true},
        {L"\\qxData\\Comm-1\\Comm.cfg", coldDir, false},
        {L"\\qxData\\Comm-1\\Comm.cfg", MapDataPath(NVX_String(L"\\Comm-1")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(NVX_String(c.path).Narrow() + " in " + c.dir.Narrow());
        EXPECT_EQ(PathIsWithin(NVX_String(c.path), c.dir), c.within);
    }
}

TEST(IsPlainDirPath, AcceptsOnlyPlainComponentsUnderALeadingSeparator)
{
    // One trailing separator is accepted after a name, but a path of separators alone is not,
    // because it names no component. "." and ".." are refused even where they would resolve inside
    // the tree, as in \a\..\b, so the path is judged as written. Empty components, wildcards and
    // control characters are refused too.
    struct Case {
        const char* dir;
        bool plain;
    } cases[] = {
        {"\\Comm-1", true},     {"\\Comm-1\\", true},  {"\\IEC-1\\res", true}, {"\\", false},
        {"", false},            {"Comm-1", false},     {"\\..", false},       {"\\a\\..\\b", false},
        {"\\.", false},         {"\\a\\\\b", false},   {"\\a*", false},       {"\\a?", false},
        {"\\a\x01", false},     {"\\\\", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(IsPlainDirPath(c.dir), c.plain);
    }
    // The cast fixes the argument as a char pointer. A null pointer is answered with false.
    EXPECT_FALSE(IsPlainDirPath(static_cast<const char*>(nullptr)));
}

TEST(TreeOfPath, LongestPrefixWins)
{
    // \Flash\qxCold\a also lies below \Flash, and the longer name decides. What matches no tree,
    // such as \qxDataX, belongs to Root.
    EXPECT_EQ(TreeOfPath(NVX_String(L"\\qxData\\a")), FileTree::Data);
    EXPECT_EQ(TreeOfPath(NVX_String(L"\\Flash\\qxCold\\a")), FileTree::Cold);
    EXPECT_EQ(TreeOfPath(NVX_String(L"\\Flash\\Deploy")), FileTree::Deploy);
    EXPECT_EQ(TreeOfPath(NVX_String(L"\\Flash\\Other")), FileTree::Flash);
    EXPECT_EQ(TreeOfPath(NVX_String(L"\\qxDataX")), FileTree::Root);
    // A trailing separator and different case still name the root of the tree, but a component
    // below it does not.
    EXPECT_TRUE(IsTreeRoot(NVX_String(L"\\qxData\\"), FileTree::Data));
    EXPECT_TRUE(IsTreeRoot(NVX_String(L"\\FLASH\\qxcold"), FileTree::Cold));
    EXPECT_FALSE(IsTreeRoot(NVX_String(L"\\qxData\\a"), FileTree::Data));
}

TEST(HostPath, TreesLandUnderTheRootFolder)
{
    // While it lives, this object supplies the folder that HostPath puts in front of the device
    // path.
    TempRoot root;
    EXPECT_EQ(HostPath(NVX_String(L"\\qxData\\Comm-1\\Comm.cfg")), root.path() + "/qxData/Comm-1/Comm.cfg");
    EXPECT_EQ(HostPath(NVX_String(L"\\Flash\\qxCold\\x")), root.path() + "/Flash/qxCold/x");
    EXPECT_EQ(HostPath(NVX_String(L"\\Flash\\Deploy")), root.path() + "/Flash/Deploy");
    // A path that climbs out of its tree has no host path, and the answer is the empty string.
    EXPECT_EQ(HostPath(NVX_String(L"\\qxData\\..\\..\\etc")), "");
}

// The mapping of a path that named an existing file is remembered, but
// what a host path answers follows the storage: the file replaced by one
// of another case, or removed, and another root all map afresh.
TEST(HostPath, ARememberedMappingFollowsTheStorageAndTheRoot)
{
    // The same device path is used under both roots, so an answer remembered from the first one
    // would be noticed under the second.
    const NVX_String device(L"\\qxData\\Run-1\\Tube.CFG");
    std::string first;
    {
        TempRoot root;
        root.write("/qxData/Run-1/Tube.CFG", "a");
        first = root.path() + "/qxData/Run-1/Tube.CFG";
        EXPECT_EQ(HostPath(device), first);
        // The repeated call may be answered from memory and must give the same path as the first.
        EXPECT_EQ(HostPath(device), first);
        // The file is removed through std::filesystem and not through the layer, so the layer is
        // not told and has to notice the change by itself.
        std::filesystem::remove(root.host("/qxData/Run-1/Tube.CFG"));
        root.write("/qxData/Run-1/TUBE.cfg", "b");
        // The device path still asks for Tube.CFG, but the file on disk that matches it without
        // regard to case is now TUBE.cfg, and its spelling is the one returned.
        EXPECT_EQ(HostPath(device), root.path() + "/qxData/Run-1/TUBE.cfg");
        std::filesystem::remove(root.host("/qxData/Run-1/TUBE.cfg"));
        EXPECT_EQ(HostPath(device), first) << "a missing file keeps the case asked for";
    }
    // The first root is destroyed at the end of the block above, so only one root exists when the
    // path is mapped again.
    TempRoot other;
    other.write("/qxData/Run-1/Tube.CFG", "c");
    EXPECT_EQ(HostPath(device), other.path() + "/qxData/Run-1/Tube.CFG");
}

}  // namespace
