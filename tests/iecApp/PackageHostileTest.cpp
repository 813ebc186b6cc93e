// Packages written by someone else: names and links that leave the base,
// damaged sizes, and contents that unpack past what they announce. Each is
// refused, and nothing outside the base changes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "PackageTestSupport.h"
#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/Package.h"
#include "qxFile/IgamCompressor.h"
#include "support/TempRoot.h"

using pkgtest::HandNode;

namespace {

// FileMode is the decimal mode word: S_IFLNK | 0777.
constexpr const char* kLinkMode = "0000041471";

// The default mode 33188 is octal 0100644, a regular file with permissions 0644. extra goes in
// unchanged and so needs its own closing semicolon.
std::string FileFields(const std::string& name, const std::string& extra = "", const char* mode = "0000033188")
{
    return "PackageType:File;Name:" + name + ";" + extra + "FileMode:" + mode + ";";
}

// count replaces the real number of children, so that a package can claim more sub-packages than
// its content holds.
std::string Package(const std::string& name, const std::vector<std::string>& children, const char* count = nullptr)
{
    std::string content;
    for (const auto& c : children)
        content += c;
    const std::string n = count ? count : pkgtest::Dec10(static_cast<uint32_t>(children.size()));
    return HandNode("PackageType:Package;NumSubPkgs:" + n + ";Name:" + name + ";", content);
}

// Every path under a host directory with its size (links by their target).
void Snapshot(const std::string& dir, const std::string& skip, std::set<std::string>* out)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        const std::string p = dir + "/" + n;
        if (p == skip)
            continue;
        // lstat does not follow links, so a link counts with the length of its target text and is
        // not entered as a directory. That keeps the walk below dir and free of loops through
        // links.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        out->insert(p + ":" + std::to_string(st.st_size));
        if (S_ISDIR(st.st_mode))
            Snapshot(p, skip, out);
    }
    ::closedir(d);
}

std::string XzTarOfZeros(qx::test::TempRoot& root, size_t size)
{
    root.write("/bomb/zeros.bin", std::string(size, '\0'));
    EXPECT_EQ(fsRunCommand({"tar", "-c", "-J", "-f", "\\bomb\\z.txz", "-C", "\\bomb", "zeros.bin"}, {4, 6}), 0);
    const std::string bytes = root.read("/bomb/z.txz");
    fsRemoveTree("\\bomb");
    return bytes;
}

std::string IgamOfZeros(size_t size)
{
    IgamCompressor igam;
    std::string zeros(size, '\0');
    // Room for about a hundredth of the input, 84910 bytes for 8 MiB, which has to be enough for
    // zeros. length goes in as the room and comes back as the bytes used.
    std::string out(size / 100 + 1024, '\0');
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(igam.CompressBuffer(reinterpret_cast<const uint8_t*>(zeros.data()), static_cast<uint32_t>(size),
                                  reinterpret_cast<uint8_t*>(out.data()), &length),
              0);
    out.resize(length);
    return out;
}

}  // namespace

TEST(PackageHostile, RefusedAndNothingOutsideTheBaseChanges)
{
    qx::test::TempRoot root;
    root.write("/victim/keep.txt", "keep");
    // 8 MiB of zeros against an announced UCSize of 1000. The limit of 1 MiB on the base, checked
    // after each case, lies between the two, so a full unpacking cannot pass it.
    const std::string bomb = XzTarOfZeros(root, 8u << 20);
    const std::string igamBomb = IgamOfZeros(8u << 20);
    // 10 is a path that leaves the base or runs through a link, 22 a link target outside it, 7 a
    // size that does not fit, 20 content that unpacks past UCSize. The link d to inner is itself
    // allowed, so that case fails only at the file written through it. A child of size 0 would
    // never move a reader forward, which with 4294967295 claimed children would keep it busy
    // almost endlessly.
    struct Case {
        const char* what;
        std::string package;
        int result;
        const char* mustNotExist;  // under the base (a link there is fine for the others)
    } cases[] = {
        {"dot-dot file path", Package("App", {HandNode(FileFields("e.txt", "FilePath:..\\..\\victim\\;"), "x")}), 10,
         nullptr},
        {"absolute file path", Package("App", {HandNode(FileFields("e.txt", "FilePath:/victim/;"), "x")}), 10, nullptr},
        {"dot-dot name", Package("App", {HandNode(FileFields(".."), "x")}), 10, nullptr},
        {"link out of the base", Package("App", {HandNode(FileFields("out", "", kLinkMode), "../victim")}), 22,
         "/base/out"},
        {"absolute link", Package("App", {HandNode(FileFields("abs", "", kLinkMode), "/victim")}), 22,
         "/base/abs"},
        {"file through an earlier link",
         Package("App", {HandNode(FileFields("d", "", kLinkMode), "inner"),
                         HandNode(FileFields("f.txt", "FilePath:d\\;"), "through")}),
         10, "/base/inner/f.txt"},
        {"size 0 with endless sub-packages",
         Package("App", {HandNode(FileFields("z.txt"), "zz", 0)}, "4294967295"), 7, nullptr},
        {"size past its parent", Package("App", {HandNode(FileFields("z.txt"), "zz", 5000)}), 7, nullptr},
        {"xz bomb over UCSize",
         Package("App", {HandNode(FileFields("b.bin", "CType:Ptarxz;UCSize:0000001000;"), bomb)}), 20, "/base/b.bin.tmp"},
        {"IGAM bomb over UCSize",
         Package("App", {HandNode(FileFields("g.bin", "CType:Pzlib;UCSize:0000001000;"), igamBomb)}), 20,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("/in/p.pkg", c.package);
        std::string base = "\\base";
        ASSERT_TRUE(fsMakeDirs(base));
        int r = -1;
        PackageNode* p = pkgOpenPackage("\\in\\p.pkg", &r);
        ASSERT_NE(p, nullptr) << r;
        std::set<std::string> before, after;
        // The base is skipped, because a refused package may still leave an entry there, such as
        // the link d. The input file is written before this point, so it is in both sets.
        Snapshot(root.path(), root.host("/base"), &before);
        EXPECT_EQ(pkgExtract(p, "App:\\base;"), c.result);
        Snapshot(root.path(), root.host("/base"), &after);
        EXPECT_EQ(before, after);
        if (c.mustNotExist) {
            EXPECT_FALSE(root.exists(c.mustNotExist));
        }
        // nothing unpacked past its announced size stays behind
        EXPECT_LT(fsTreeSize("\\base"), 1u << 20);
        pkgRelease(&p);
        fsRemoveTree("\\base");
    }
    // The snapshots hold paths and sizes only, so a change of keep.txt to other text of the same
    // length would show up here.
    EXPECT_EQ(root.read("/victim/keep.txt"), "keep");
}

TEST(PackageHostile, ManifestDescriptorsStayBelowTheirBase)
{
    qx::test::TempRoot root;
    root.write("/secret.txt", "secret");
    root.write("/bin/ok.txt", "ok");
    root.write("/m/pkg.qxma", "Name:res;Owner:App;");
    root.write("/m/ok.d", "Name:ok.txt;");
    int r = -1;
    PackageNode* good = pkgCreateFromManifestDir("\\m\\", "\\bin\\", &r);
    ASSERT_NE(good, nullptr);
    EXPECT_NE(pkgFindByPath(good, "", "ok.txt", &r), nullptr);
    pkgRelease(&good);
    // secret.txt exists just above \bin\, so the refusal is due to the path and not to an absent
    // file. One such descriptor is enough to make the whole call return null, although ok.d beside
    // it was accepted before.
    root.write("/m/evil.d", "FilePath:..\\;Name:secret.txt;");
    EXPECT_EQ(pkgCreateFromManifestDir("\\m\\", "\\bin\\", &r), nullptr);
    EXPECT_EQ(r, 1);
}
