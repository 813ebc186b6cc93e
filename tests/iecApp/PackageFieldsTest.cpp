// Field texts, look-ups, filters and versions: one table.
#include <gtest/gtest.h>

#include <string>

#include "iecApp/package/Package.h"
#include "support/TempRoot.h"

namespace {

enum class Kind { Apply, Lookup, Version, Filter };

struct Case {
    Kind kind;
    bool fileNode;  // Apply: on a file node, else a package
    std::string text;
    std::string key;     // Lookup: key; Version: b; Filter: device text
    std::string expect;  // Apply: "name|filePath|extra fields"; Lookup: value
    int result;          // Apply/Lookup: result code; Version: comparison; Filter: pass
};

std::string Describe(PackageNode* n)
{
    std::string extras;
    for (const auto& f : n->extraFields)
        extras += f + ";";
    return n->name + "|" + n->filePath + "|" + extras;
}

const std::string kDevice = "Version:4.5.0-2;";
// Name:p; takes 7 bytes, and Note: with 990 characters and its semicolon 996, together 1003, so
// the manifest is over its limit whatever else it holds.
const std::string kLong(990, 'x');

// For a file node the directory part of Name moves to filePath; a package drops it. Size,
// NumSubPkgs and UCSize do not become extra fields of a package, while FileMode on a file does. A
// value may contain a colon when applied, but a look-up returns just the part before it: a:b gives
// a. Of two equal keys the last wins, and a key has to match in full, so Own does not find Owner.
const Case kCases[] = {
    {Kind::Apply, true, "Name:dir/sub/file.bin;", "", "file.bin|dir/sub/|", 0},
    {Kind::Apply, false, "Name:dir/sub/file.bin;", "", "file.bin||", 0},
    {Kind::Apply, false, "Name:p;Size:5;NumSubPkgs:2;UCSize:3;Owner:App;", "", "p||Owner:App;", 0},
    {Kind::Apply, true, "Name:f;FileMode:0000000644;", "", "f||FileMode:0000000644;", 0},
    {Kind::Apply, false, "Name:p;Description:a:b;", "", "p||Description:a:b;", 0},
    {Kind::Apply, false, "", "", "||", 2},
    {Kind::Apply, false, "Name:p;Owner:;", "", "p||", 3},
    // values a reader would take for its own fields are refused
    {Kind::Apply, false, "Name:p;Note:CRC32C;", "", "p||", 3},
    {Kind::Apply, false, "Name:p;Note:a:MCRC32C;", "", "p||", 3},
    {Kind::Apply, true, "Name:fileSize.txt;", "", "||", 3},
    {Kind::Apply, false, "Name:p;Note:x:FileMode:1;", "", "p||", 3},
    // a manifest that would end past its 999th byte
    {Kind::Apply, false, "Name:p;Note:" + kLong + ";", "", "p||Note:" + kLong + ";", 1},
    {Kind::Lookup, false, "Owner:App;Owner:OS;", "Owner", "OS", 0},
    {Kind::Lookup, false, "Owner:App;Owner:OS;", "Own", "", 1},
    {Kind::Lookup, false, "Description:a:b;", "Description", "a", 0},
    {Kind::Lookup, false, "Owner:;", "Owner", "", 1},
    {Kind::Version, false, "4.5", "4.5.0-2", "", 0},
    {Kind::Version, false, "4.5.1", "4.5", "", -1},
    {Kind::Version, false, "1.10", "1.9", "", -1},
    {Kind::Version, false, "1.9", "1.10", "", 1},
    {Kind::Version, false, "abc", "4.5", "", -999},
    {Kind::Version, false, "4.5", "abc", "", -999},
    {Kind::Filter, false, "Version_filter:Device,4.5;", kDevice, "", 1},
    {Kind::Filter, false, "Version_filter_range:Device,4.0,4.5;", kDevice, "", 1},
    {Kind::Filter, false, "Version_filter:Device,3.0,4.5;", kDevice, "", 1},
    {Kind::Filter, false, "Version_filter_orange:Device,4.0,4.5;", kDevice, "", 0},
    {Kind::Filter, false, "Version_filter_lte:Device,4.4;", kDevice, "", 0},
    {Kind::Filter, false, "Version_filter_not:Device,4.5;", kDevice, "", 0},
    {Kind::Filter, false, "Model_filter:Device,X1;", kDevice, "", 1},
    {Kind::Filter, false, "Version_filter:Host,1.0;", kDevice, "", 1},
    {Kind::Filter, false, "Model_filter:Device,X1;", "Model:X2;", "", 0},
    {Kind::Filter, false, "Model_filter_range:Device,A,C;", "Model:B;", "", 1},
    // texts of other lengths than the low bound never compare as inside
    {Kind::Filter, false, "Model_filter_range:Device,A,C;", "Model:B7;", "", 0},
};

}  // namespace

TEST(PackageFields, EdgeCasesAsOneTable)
{
    qx::test::TempRoot root;
    root.write("/f.bin", "data");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text + " / " + c.key);
        switch (c.kind) {
        case Kind::Apply: {
            PackageNode* n = nullptr;
            int r = -1;
            if (c.fileNode) {
                n = pkgCreateFileNode("\\f.bin", "Name:seed;", &r);
                ASSERT_NE(n, nullptr);
                // The seed name is removed, so the name compared below can only come from
                // setManifestFields.
                n->name.clear();
            } else {
                n = new RamPkgNode();
            }
            EXPECT_EQ(setManifestFields(n, c.text), c.result);
            // After a 3 the node is not compared, so those rows promise nothing about what was
            // stored before the refusal.
            if (c.result != 3) {
                EXPECT_EQ(Describe(n), c.expect);
            }
            if (c.result == 0) {
                std::string body;
                EXPECT_EQ(getManifestBody(n, &body), 0);
                for (const auto& f : n->extraFields)
                    EXPECT_NE(body.find(f + ";"), std::string::npos);
            }
            pkgRelease(&n);
            break;
        }
        case Kind::Lookup: {
            // A look-up that fails has to empty the output; the old text would show if it did not.
            std::string v = "stale";
            EXPECT_EQ(pkgGetKeyValue(c.text, c.key, &v), c.result);
            EXPECT_EQ(v, c.expect);
            break;
        }
        case Kind::Version:
            // The result is 1 when the second version is newer and -1 when the first is. Parts
            // compare as numbers, so 1.10 is above 1.9; 4.5 equals 4.5.0-2; and -999 means that
            // one of the texts is no version.
            EXPECT_EQ(pkgCompareVersions(c.text, c.key), c.result);
            break;
        case Kind::Filter:
            // 1 is a pass. A filter on a key that the device text lacks passes, as does one for
            // Host. The bounds belong to a range, so version 4.5.0-2 is inside 4.0 to 4.5 and
            // fails the orange filter over the same bounds.
            EXPECT_EQ(pkgCheckFilters(c.text, c.key), c.result);
            break;
        }
    }
}

TEST(PackageFields, TextManifestOfAStreamedManifestKeepsCallerFields)
{
    qx::test::TempRoot root;
    int r = -1;
    PackageNode* p = pkgCreatePackage("Name:res;Owner:App;", &r);
    ASSERT_NE(p, nullptr);
    uint8_t buffer[1000];
    uint32_t n = 0;
    ASSERT_EQ(pkgRead(p, 0, 1, buffer, sizeof buffer, &n), 0);
    root.write("/pkg.qxma", std::string(reinterpret_cast<char*>(buffer), n));
    EXPECT_EQ(pkgReadTextManifest("\\pkg.qxma", kPkgExcludeGenerated), "Name:res;Owner:App;");
    // Both flags drop the fields that were not in the caller's text; this one drops Name as well.
    EXPECT_EQ(pkgReadTextManifest("\\pkg.qxma", kPkgExcludeWithName), "Owner:App;");
    EXPECT_EQ(pkgReadTextManifest("\\missing.qxma", kPkgExcludeGenerated), "");
    std::string v;
    EXPECT_EQ(pkgGetTextManifestValue("\\pkg.qxma", "Owner", &v), 0);
    EXPECT_EQ(v, "App");
    // removing a field empties it; the manifest still parses
    EXPECT_EQ(pkgRemoveManifestFields(p, "Owner"), 0);
    EXPECT_EQ(pkgGetManifestValue(p, "Owner", &v), 1);
    // The removed field leaves its semicolon behind, hence the two in a row, and the changed
    // manifest must still pass the CRC check that follows.
    EXPECT_NE(p->manifest.find(";;"), std::string::npos);
    EXPECT_EQ(p->verifyCrc(nullptr, nullptr), 0);
    pkgRelease(&p);
    PackageNode* bare = pkgCreatePackage("Name:bare;", &r);
    // 13 stands for a field that is not there, 1 for a null node.
    EXPECT_EQ(pkgRemoveManifestFields(bare, "Owner"), 13);
    EXPECT_EQ(pkgRemoveManifestFields(nullptr, "Owner"), 1);
    pkgRelease(&bare);
}
