// Package trees: built from directories, saved, opened, verified, read by
// an independent reader, streamed, compressed and extracted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "PackageTestSupport.h"
#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/Package.h"
#include "support/TempRoot.h"

using pkgtest::Value;

namespace {

// Builds package trees from small files under a temporary root, saves them and compares the stored
// bytes with what the library, a hand-written reader, a Python reader and zlib make of them.
// Library calls take device paths such as \src\a.txt, while the root helpers take the same place
// as /src/a.txt. A node created by a test is released by that test, unless a package accepted it
// as a child; then it goes with the package. The temp folder setting and the live node count are
// shared by the whole process, so the fixture resets the first and several tests check the second.
class PackageTree : public qx::test::TempRootTest {
protected:
    // The compression test ends with \tmp\pkg still set, and a later test would inherit it. A lone
    // backslash is the value under which that test sees no compression.
    void TearDown() override { pkgSetTempFolder(std::string("\\")); }

    // Streams a node in chunks of the given size.
    static std::string Stream(PackageNode* n, uint32_t chunk)
    {
        std::string out;
        std::string buffer(chunk, '\0');
        uint32_t count = 0;
        // The bytes collected so far are the next offset, so chunks of 7 are asked for at 0, 7, 14
        // and so on. A nonzero return ends the loop; the count check also ends it if a call
        // succeeds without delivering anything, which would otherwise repeat forever.
        while (pkgRead(n, static_cast<uint32_t>(out.size()), 3, reinterpret_cast<uint8_t*>(buffer.data()), chunk,
                       &count) == 0 &&
               count > 0)
            out.append(buffer, 0, count);
        return out;
    }
    // The files of a package as the Python reader (crcmod's CRC-32C) reads
    // them, in its order; empty when it finds damage.
    std::vector<pkgtest::ReadFile> ReadWithPython(const std::string& devicePath)
    {
        const std::string out = root.host("/python-read.txt");
        const std::string cmd = "/usr/bin/python3 " QX_PACKAGE_READER " " + root.host(devicePath) + " > " + out;
        std::vector<pkgtest::ReadFile> files;
        // A failing exit status discards whatever was already printed, so callers see an empty
        // list and not a partial one.
        if (std::system(cmd.c_str()) != 0)
            return files;
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            std::string content;
            // Content arrives as two hex digits per byte after the tab, which keeps newlines and
            // binary bytes from breaking the line format: "616c" becomes "al". An empty file has
            // nothing after the tab and the loop does not run.
            for (size_t i = tab + 1; i + 1 < line.size(); i += 2)
                content += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            files.push_back({line.substr(0, tab), content});
        }
        return files;
    }
    static std::string ContentOf(const std::vector<pkgtest::ReadFile>& files, const std::string& path)
    {
        for (const auto& f : files)
            if (f.path == path)
                return f.content;
        // A marker instead of an empty string keeps a missing path apart from a file stored with
        // no content.
        return "<none>";
    }
};

}  // namespace

TEST_F(PackageTree, EmptyPackageAndEmptyFileHaveOnlyTheirManifests)
{
    root.write("/empty.bin", "");
    int r = -1;
    PackageNode* p = pkgCreatePackage("Name:p;", &r);
    PackageNode* f = pkgCreateFileNode("\\empty.bin", "Name:empty.bin;", &r);
    ASSERT_TRUE(p && f);
    for (PackageNode* n : {p, f}) {
        EXPECT_EQ(n->totalSize, n->manifest.size());
        // The CRC starts at FFFFFFFF and is inverted at the end, so over no bytes at all it comes
        // out as zero.
        EXPECT_EQ(Value(n->manifest, "CRC32C"), "00000000");
        // MCRC32C is the CRC of the manifest with its digits left out
        std::string without = n->manifest;
        // The 8 is the length of "MCRC32C:", and the field holds 8 hex digits as well. Searching
        // from the end takes the last such field of the manifest.
        const size_t at = without.rfind("MCRC32C:") + 8;
        const std::string digits = without.substr(at, 8);
        without.erase(at, 8);
        EXPECT_EQ(pkgtest::Hex8(pkgtest::BitwiseCrc32c(without)), digits);
    }
    EXPECT_EQ(Value(p->manifest, "NumSubPkgs"), "0000000000");
    EXPECT_EQ(p->manifest.find("<manifest>;Size:"), 0u);
    // The two nodes were never joined, so each needs its own release.
    pkgRelease(&p);
    pkgRelease(&f);
}

TEST_F(PackageTree, DirectoryTreeSavesOpensVerifiesAndReadsBackIndependently)
{
    // This package is built and saved first so that the scan of \src below meets a finished
    // package file among ordinary ones.
    root.write("/inner/x.txt", "inner file");
    int r = -1;
    PackageNode* inner = pkgCreateFromDirectory("\\inner", "", "inner", "", "", &r);
    ASSERT_NE(inner, nullptr);
    std::string dir = "\\src";
    ASSERT_TRUE(fsMakeDirs(dir));
    ASSERT_TRUE(fsMakeDirs(dir = "\\out"));
    ASSERT_EQ(pkgSaveToFile("\\src\\inner.pkg", inner), 0);
    pkgRelease(&inner);
    root.write("/src/a.txt", "alpha");
    root.write("/src/sub/b.txt", "beta");
    // links are stored as links; one to a directory is not followed
    ASSERT_EQ(::symlink("a.txt", root.host("/src/lnk").c_str()), 0);
    ASSERT_EQ(::symlink("sub", root.host("/src/dl").c_str()), 0);
    std::string damaged = root.read("/src/inner.pkg");
    // The package ends with the text "inner file", so the third byte from the end is the "i" of
    // "file". Flipping its lowest bit gives "h": all sizes still fit, but the content no longer
    // matches its CRC.
    damaged[damaged.size() - 3] ^= 1;
    root.write("/src/bad.pkg", damaged);

    PackageNode* tree = pkgCreateFromDirectory("\\src", "", "App", "", "Owner:App;", &r);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(r, 0);
    std::string names;
    pkgListSubPackages(tree, &names);
    // The names are searched for one by one, so the test does not depend on the order in which the
    // directory is listed. The intact package appears under its package name "inner", the damaged
    // one under its file name.
    for (const char* n : {"a.txt;", "sub;", "inner;", "bad.pkg;"})
        EXPECT_NE(names.find(n), std::string::npos) << names;
    PackageNode* sub = pkgFindByPath(tree, "", "sub", &r);
    ASSERT_NE(sub, nullptr);
    std::string v;
    EXPECT_EQ(pkgGetManifestValue(sub, "DirPath", &v), 0);
    EXPECT_EQ(v, "sub");
    PackageNode* b = pkgFindNode(tree, "sub", 0, &r);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, "b.txt");
    EXPECT_EQ(b->filePath, "sub\\");
    // The file lies in sub, and a lookup with an empty path does not descend into it.
    EXPECT_EQ(pkgFindByPath(tree, "", "b.txt", &r), nullptr);
    EXPECT_EQ(pkgFindNode(tree, "", -1, &r), nullptr);
    EXPECT_EQ(r, 11);

    ASSERT_EQ(pkgSaveToFile("\\out\\tree.pkg", tree), 0);
    const std::string bytes = root.read("/out/tree.pkg");
    EXPECT_EQ(bytes.size(), tree->totalSize);
    // streaming in chunks smaller than any manifest gives the same bytes
    EXPECT_EQ(Stream(tree, 7), bytes);
    EXPECT_EQ(pkgTotalSize(tree) > 0, true);

    std::vector<pkgtest::ReadFile> files;
    size_t size = 0;
    ASSERT_TRUE(pkgtest::ReadNode(bytes, 0, &files, &size));
    // ReadNode accepts bytes that follow the node, so this comparison is what shows that nothing
    // trails the root.
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(ContentOf(files, "a.txt"), "alpha");
    EXPECT_EQ(ContentOf(files, "sub\\b.txt"), "beta");
    EXPECT_EQ(ContentOf(files, "x.txt"), "inner file");  // the package joined unchanged
    EXPECT_EQ(ContentOf(files, "bad.pkg"), damaged);     // a damaged one as a plain file
    EXPECT_EQ(ContentOf(files, "lnk"), "a.txt");
    EXPECT_EQ(ContentOf(files, "dl"), "sub");
    // The six are a.txt, b.txt, x.txt, bad.pkg and the two links; directories are not collected.
    // Following the link dl would have added b.txt a second time.
    EXPECT_EQ(files.size(), 6u);
    const std::vector<pkgtest::ReadFile> python = ReadWithPython("/out/tree.pkg");
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(python.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(python[i].path, files[i].path);
        EXPECT_EQ(python[i].content, files[i].content) << files[i].path;
    }

    PackageNode* opened = pkgOpenPackage("\\out\\tree.pkg", &r);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(opened->manifest, tree->manifest);
    // the same sub-package twice is the same node
    EXPECT_EQ(pkgFindByPath(opened, "", "sub", &r), pkgFindByPath(opened, "", "sub", &r));
    // The tree carries Owner:App, which selects \dest from the list. Below it b.txt follows its
    // FilePath sub\, while x.txt has none and lands directly in \dest.
    EXPECT_EQ(pkgExtract(opened, "App:\\dest;"), 0);
    EXPECT_EQ(root.read("/dest/a.txt"), "alpha");
    EXPECT_EQ(root.read("/dest/sub/b.txt"), "beta");
    EXPECT_EQ(root.read("/dest/x.txt"), "inner file");
    EXPECT_TRUE(fsIsLink("\\dest\\lnk"));
    // The stored target "a.txt" is relative, so the extracted link leads to the a.txt extracted
    // beside it.
    EXPECT_EQ(root.read("/dest/lnk"), "alpha");
    EXPECT_TRUE(fsIsLink("\\dest\\dl"));
    pkgRelease(&opened);
    pkgRelease(&tree);
    // The nodes returned by the lookups were not released separately, yet the count reaches zero:
    // they belong to their tree, and sub and b are not to be used after its release.
    EXPECT_EQ(PackageNode::totalObjects, 0u);

    // one flipped content byte fails the root
    std::string flipped = bytes;
    // Turns "alpha" into "Alpha", leaving every length as it was. The root's CRC32C covers its
    // sub-nodes too, so ReadNode already stops at the root and collects nothing.
    flipped[flipped.find("alpha")] ^= 0x20;
    root.write("/out/flipped.pkg", flipped);
    EXPECT_EQ(pkgOpenPackage("\\out\\flipped.pkg", &r), nullptr);
    EXPECT_EQ(r, 7);
    EXPECT_FALSE(pkgtest::ReadNode(flipped, 0, &files, &size));
    EXPECT_TRUE(ReadWithPython("/out/flipped.pkg").empty());
}

TEST_F(PackageTree, NothingToBuildFrom)
{
    // Starting from -1 shows that the expected codes were really written by the calls.
    int r = -1;
    EXPECT_EQ(pkgCreateFromDirectory("\\nowhere", "", "App", "", "", &r), nullptr);
    EXPECT_EQ(r, 1);
    root.write("/d/a.txt", "a");
    // The directory exists this time; the empty package name is what gets refused.
    EXPECT_EQ(pkgCreateFromDirectory("\\d", "", "", "", "", &r), nullptr);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(pkgOpenPackage("\\d\\missing.pkg", &r), nullptr);
    EXPECT_EQ(r, 1);
    // A file that exists but holds no manifest gives 7, as damaged content does, while a missing
    // file gives 1.
    EXPECT_EQ(pkgOpenPackage("\\d\\a.txt", &r), nullptr);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(PackageNode::totalObjects, 0u);
}

TEST_F(PackageTree, StreamsDuplicatesAndHandles)
{
    root.write("/d/f.txt", "0123456789");
    int r = -1;
    const uint32_t before = PackageNode::totalObjects;
    PackageNode* p = pkgCreatePackage("Name:p;", &r);
    PackageNode* f1 = pkgCreateFileNode("\\d\\f.txt", "Name:one/f.txt;", &r);
    PackageNode* f2 = pkgCreateFileNode("\\d\\f.txt", "Name:two/f.txt;", &r);
    PackageNode* f3 = pkgCreateFileNode("\\d\\f.txt", "Name:two/f.txt;", &r);
    PackageNode* q1 = pkgCreatePackage("Name:q;", &r);
    PackageNode* q2 = pkgCreatePackage("Name:q;", &r);
    EXPECT_EQ(pkgAddChild(p, f1, false), 0);
    EXPECT_EQ(pkgAddChild(p, f2, false), 0);
    EXPECT_EQ(pkgAddChild(p, f3, false), 12);
    EXPECT_EQ(pkgAddChild(p, q1, false), 0);
    EXPECT_EQ(pkgAddChild(p, q2, false), 12);
    EXPECT_EQ(pkgAddChild(q1, p, false), 1);  // never inside itself
    EXPECT_EQ(pkgAddChild(nullptr, q2, false), 1);
    // A refused child was not taken over by the package, so it is still the caller's to release.
    pkgRelease(&f3);
    pkgRelease(&q2);

    // manifest only: the node's own manifest, then 1
    uint8_t buffer[64];
    uint32_t n = 0;
    std::string manifest;
    // The smallest manifest is longer than 64 bytes, so this takes several calls, each continuing
    // where the last one stopped. The call at the end returns 1 and sets the count to 0.
    for (uint32_t cont = 0; pkgRead(p, cont, 1, buffer, sizeof buffer, &n) == 0; cont += n)
        manifest.append(reinterpret_cast<char*>(buffer), n);
    EXPECT_EQ(manifest, p->manifest);
    EXPECT_EQ(n, 0u);
    const std::string all = Stream(p, 13);
    EXPECT_EQ(all.size(), p->totalSize);
    // An offset equal to the total size is the end of the stream, not a position with data; this
    // is what finishes the loop in Stream.
    EXPECT_EQ(pkgRead(p, static_cast<uint32_t>(all.size()), 3, buffer, sizeof buffer, &n), 1);
    EXPECT_EQ(n, 0u);

    // a C-string result cut to its buffer
    char small[5];
    // Four characters and the terminator fit. The call still returns 0, so a caller cannot tell
    // from the result that the value was cut.
    EXPECT_EQ(pkgGetManifestValue(p, "PackageType", small, sizeof small), 0);
    EXPECT_STREQ(small, "Pack");

    // With true the clone shares the children instead of copying them, which shows as a second
    // reference on f1 until the clone is released.
    PackageNode* shared = pkgClone(p, true, &r);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(f1->refCount, 2u);
    pkgRelease(&shared);
    EXPECT_EQ(f1->refCount, 1u);
    // a copy of a child outlives the package that held the child
    PackageNode* copy = pkgClone(q1, false, &r);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parent, nullptr);
    // Drops the package's hold on q1, which is not used again below. The copy has no parent and
    // can still be changed afterwards.
    EXPECT_EQ(p->removeChildNode("q"), 0);
    EXPECT_EQ(pkgSetManifestFields(copy, "Owner:OS;"), 0);
    pkgRelease(&copy);
    EXPECT_EQ(p->removeChildNode("q"), 11);
    pkgRelease(&p);
    // A repeated release through the same variable reports 1 and leaves the node count alone.
    EXPECT_EQ(pkgRelease(&p), 1);
    EXPECT_EQ(PackageNode::totalObjects, before);
}

TEST_F(PackageTree, CompressionKindsRoundTripThroughExtraction)
{
    std::string data;
    // Gives about 158,000 bytes that repeat every 97 lines, so the compressors have plenty to
    // shorten.
    for (int i = 0; i < 20000; ++i)
        data += "line " + std::to_string(i % 97) + "\n";
    root.write("/src/data.txt", data);
    // Without a temp folder a request for Pzlib is dropped: the content is stored plain and the
    // manifest has no CType, whereas an explicit "none" is kept. The xz magic is split into two
    // literals because the 7 would otherwise be read as part of the hex escape.
    struct Case {
        const char* ctype;
        bool tempFolder;
        const char* storedCType;  // "" when the manifest has none
        const char* magic;        // the stored content begins with it
    } cases[] = {
        {"Pzlib", true, "Pzlib", "IGAM"},
        {"Ptarxz", true, "Ptarxz", "\xFD" "7zXZ"},
        {"Pzlib", false, "", "line 0"},
        {"none", true, "none", "line 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ctype + std::string(c.tempFolder ? " with temp" : " without temp"));
        std::string out = "\\out";
        fsMakeDirs(out);
        pkgSetTempFolder(std::string(c.tempFolder ? "\\tmp\\pkg" : "\\"));
        int r = -1;
        PackageNode* tree = pkgCreatePackage("Name:App;", &r);
        PackageNode* f = pkgCreateFileNode("\\src\\data.txt", std::string("Name:data.txt;CType:") + c.ctype + ";", &r);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(pkgAddChild(tree, f, false), 0);
        ASSERT_EQ(pkgSaveToFile("\\out\\c.pkg", tree), 0);
        std::string body;
        getManifestBody(f, &body);
        std::string v;
        pkgGetKeyValue(body, "CType", &v);
        EXPECT_EQ(v, c.storedCType);
        if (std::string(c.ctype) == "none") {
            // For "none" the reported size equals the node's whole size. For a compressed file it
            // is the manifest plus the unpacked length, so it differs from the bytes really
            // stored.
            EXPECT_EQ(pkgFileDataSize(body), f->totalSize);
        } else if (*c.storedCType) {
            EXPECT_EQ(pkgFileDataSize(body), f->manifestSize + data.size());
        }
        // Releases f as well, since the tree accepted it. It has to come before the next two
        // checks, because the compressor and the temp files last as long as the nodes that use
        // them.
        pkgRelease(&tree);
        EXPECT_FALSE(pkgHasSharedCompressor());
        EXPECT_TRUE(fsIsDirectoryEmpty("\\tmp\\pkg\\src"));  // temp files go with their nodes

        const std::string bytes = root.read("/out/c.pkg");
        std::vector<pkgtest::ReadFile> files;
        size_t size = 0;
        ASSERT_TRUE(pkgtest::ReadNode(bytes, 0, &files, &size));
        ASSERT_EQ(files.size(), 1u);
        const std::string& stored = files[0].content;
        EXPECT_EQ(stored.compare(0, std::strlen(c.magic), c.magic), 0);
        if (std::string(c.storedCType) == "Pzlib") {
            // zlib itself unpacks what follows the 12-byte header
            uLongf length = static_cast<uLongf>(data.size());
            std::string plain(data.size(), '\0');
            // The length goes in as the room available and comes back as the bytes written, so it
            // must be set to the full size before the call.
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                                 reinterpret_cast<const Bytef*>(stored.data() + 12),
                                 static_cast<uLong>(stored.size() - 12)),
                      Z_OK);
            EXPECT_EQ(plain, data);
        }
        PackageNode* opened = pkgOpenPackage("\\out\\c.pkg", &r);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(pkgExtract(opened, "App:\\dest;"), 0);
        EXPECT_EQ(root.read("/dest/data.txt"), data);
        EXPECT_FALSE(root.exists("/dest/data.txt.tmp"));
        pkgRelease(&opened);
    }
}

TEST_F(PackageTree, InstallEdgeCases)
{
    root.write("/i/plain.bin", "plain");
    // Source and target are the same file here; the content must survive being installed onto
    // itself.
    EXPECT_EQ(pkgInstallFile("PackageType:File;", "\\i\\plain.bin", "\\i\\plain.bin"), 0);
    EXPECT_EQ(root.read("/i/plain.bin"), "plain");
    // "Pzlib" content without the IGAM magic is passed through
    EXPECT_EQ(pkgInstallFile("CType:Pzlib;", "\\i\\plain.bin", "\\i\\out\\copy.bin"), 0);
    EXPECT_EQ(root.read("/i/out/copy.bin"), "plain");
    // A missing source gives 20 on the Pzlib path and 21 on the plain path further down. No empty
    // target is left behind.
    EXPECT_EQ(pkgInstallFile("CType:Pzlib;", "\\i\\missing.bin", "\\i\\out\\none.bin"), 20);
    EXPECT_FALSE(root.exists("/i/out/none.bin"));
    // The test never creates \i\out or \i\moved, so the install makes the target's folder itself.
    EXPECT_EQ(pkgInstallFile("PackageType:File;", "\\i\\plain.bin", "\\i\\moved\\p.bin"), 0);
    EXPECT_EQ(root.read("/i/moved/p.bin"), "plain");
    EXPECT_EQ(pkgInstallFile("PackageType:File;", "\\i\\gone.bin", "\\i\\moved\\q.bin"), 21);
    // An empty path is refused, unlike the lone backslash the other tests pass.
    EXPECT_EQ(pkgSetTempFolder(std::string("")), 16);
}

TEST_F(PackageTree, OwnersPickTheBaseDirectory)
{
    root.write("/s/c.cfg", "cfg");
    // Without an Owner the package's own name is looked up in the list. With one, the part before
    // the slash decides, so App/IsaGraf goes to \app although a Config entry exists. If no entry
    // fits, the result is 22. Top has no entry in any list, and the first two cases still succeed.
    struct Case {
        std::string configFields;
        std::string owners;
        int result;
        std::string where;
    } cases[] = {
        {"Name:Config;", "App:\\app;Config:\\cfg;", 0, "/cfg/c.cfg"},
        {"Name:Config;Owner:App/IsaGraf;", "App:\\app;Config:\\cfg;", 0, "/app/c.cfg"},
        {"Name:Config;", "App:\\app;", 22, ""},
    };
    for (const Case& c : cases) {
        int r = -1;
        PackageNode* tree = pkgCreatePackage("Name:Top;", &r);
        PackageNode* cfg = pkgCreatePackage(c.configFields, &r);
        PackageNode* f = pkgCreateFileNode("\\s\\c.cfg", "Name:c.cfg;", &r);
        ASSERT_EQ(pkgAddChild(cfg, f, false), 0);
        ASSERT_EQ(pkgAddChild(tree, cfg, false), 0);
        EXPECT_EQ(pkgExtract(tree, c.owners), c.result) << c.configFields;
        if (!c.where.empty()) {
            EXPECT_EQ(root.read(c.where), "cfg");
            fsRemoveFile(fsToBackslashes(c.where));
        }
        pkgRelease(&tree);
    }
}

TEST_F(PackageTree, ShortWriteIsAFailedSave)
{
    // Writes to this Linux device fail as if the disk were full, although opening it works. The
    // link below brings it under the root, where a device path can reach it.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    int r = -1;
    PackageNode* p = pkgCreatePackage("Name:p;", &r);
    ASSERT_EQ(::symlink("/dev/full", root.host("/full.pkg").c_str()), 0);
    EXPECT_EQ(pkgSaveToFile("\\full.pkg", p), 1);
    // The same node saves normally afterwards, so the failed attempt left it usable.
    EXPECT_EQ(pkgSaveToFile("\\ok.pkg", p), 0);
    pkgRelease(&p);
}
