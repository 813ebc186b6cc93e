// Host paths of file transfers: where each lands, which trees are
// read-only to hosts, and what is refused (climbing out, other drives,
// prefix tricks, links, the layer's own files).
#include <gtest/gtest.h>

#include <unistd.h>

#include "qxFile/HostPaths.h"
#include "support/TempRoot.h"

namespace qx::test {
namespace {

// Feeds host paths to TranslateHostPath and compares both the access it grants and the device path
// it writes. One test walks a table of PathCase rows for the text rules, and the other puts
// symbolic links on disk, because a link cannot be recognised from the path text. Both run on the
// temporary root of the fixture, which the translation consults for links.
struct PathCase {
    const char* host;
    const char* full;  // "" when refused
    HostPathAccess access;
};

class HostPathTest : public TempRootTest {};

TEST_F(HostPathTest, TranslatesByTheRules)
{
    // A drive letter selects the tree: S: leads to \qxData, C: to \Flash\qxCold, and D: is
    // refused. A path that names no known tree lands under \qxData, so \etc\Fetch.cfg becomes
    // \qxData\etc\Fetch.cfg, and \qxDataX is an ordinary folder there. Tree names match in either
    // case and come out in their fixed spelling. A ".." may move within a tree but not above it.
    const PathCase cases[] = {
        {"", "\\qxData", HostPathAccess::ReadWrite},
        {"\\", "\\qxData", HostPathAccess::ReadWrite},
        {"ab", "\\qxData\\ab", HostPathAccess::ReadWrite},
        {"S:\\Tube-1\\a.cfg", "\\qxData\\Tube-1\\a.cfg", HostPathAccess::ReadWrite},
        {"s:/Tube-1/a.cfg", "\\qxData\\Tube-1\\a.cfg", HostPathAccess::ReadWrite},
        {"C:\\Tube-1\\a.cfg", "\\Flash\\qxCold\\Tube-1\\a.cfg", HostPathAccess::ReadWrite},
        {"qxCold\\x.cfg", "\\Flash\\qxCold\\x.cfg", HostPathAccess::ReadWrite},
        {"QXDATA\\x.cfg", "\\qxData\\x.cfg", HostPathAccess::ReadWrite},
        {"\\qxData\\Comm-1\\Fetch.cfg", "\\qxData\\Comm-1\\Fetch.cfg", HostPathAccess::ReadWrite},
        {"\\etc\\Fetch.cfg", "\\qxData\\etc\\Fetch.cfg", HostPathAccess::ReadWrite},
        {"\\a\\b\\..\\c.txt", "\\qxData\\a\\c.txt", HostPathAccess::ReadWrite},
        {"\\SD Card\\logs\\a.log", "\\SD Card\\logs\\a.log", HostPathAccess::ReadWrite},
        {"\\FLASH\\App\\Quorralix.exe", "\\Flash\\App\\Quorralix.exe", HostPathAccess::ReadOnly},
        {"\\Flash\\Factory\\qxCold\\a.cfg", "\\Flash\\Factory\\qxCold\\a.cfg", HostPathAccess::ReadOnly},
        {"\\opt\\Quorralix\\bin", "\\opt\\Quorralix\\bin", HostPathAccess::ReadOnly},
        {"\\qxbackup\\qxbackup.sh", "\\qxData\\qxbackup\\qxbackup.sh", HostPathAccess::ReadOnly},
        {"\\Flash\\Other\\x", "\\qxData\\Flash\\Other\\x", HostPathAccess::ReadWrite},
        {"\\qxDataX\\x", "\\qxData\\qxDataX\\x", HostPathAccess::ReadWrite},
        {"..", "", HostPathAccess::Refused},
        {"\\..\\etc\\passwd", "", HostPathAccess::Refused},
        {"D:\\x", "", HostPathAccess::Refused},
        {"a.txt:stream", "", HostPathAccess::Refused},
        {"\\SD Card\\..\\etc", "", HostPathAccess::Refused},
        {"\\Flash\\App\\..\\..\\qxData\\x", "", HostPathAccess::Refused},
        {"\\a\\.qxattr", "", HostPathAccess::Refused},
        {"\\a\\*.*", "", HostPathAccess::Refused},
        {"\\a\nb", "", HostPathAccess::Refused},
    };
    for (const PathCase& c : cases) {
        NVX_String out;
        EXPECT_EQ(TranslateHostPath(c.host, &out), c.access) << c.host;
        // A refusal must come with an empty path, which is why the refused rows expect "".
        EXPECT_EQ(out.Narrow(), c.full) << c.host;
    }
}

TEST_F(HostPathTest, ALinkBelowATreeIsRefusedWhereverItPoints)
{
    root.write("/qxData/d/file.txt", "x");
    ASSERT_EQ(::symlink("/etc", root.host("/qxData/out").c_str()), 0);
    // This link stays inside the data tree, so its refusal below shows that the target does not
    // matter.
    ASSERT_EQ(::symlink(root.host("/qxData/d").c_str(), root.host("/qxData/in").c_str()), 0);
    NVX_String out;
    EXPECT_EQ(TranslateHostPath("\\out\\passwd", &out), HostPathAccess::Refused);
    // The link is refused as the last component too, not only when the path goes through it.
    EXPECT_EQ(TranslateHostPath("\\out", &out), HostPathAccess::Refused);
    EXPECT_EQ(TranslateHostPath("\\in\\file.txt", &out), HostPathAccess::Refused);
    // The same file reached by its real folder is accepted, so the refusal above comes from the
    // link and not from the file.
    EXPECT_EQ(TranslateHostPath("\\d\\file.txt", &out), HostPathAccess::ReadWrite);
}

}  // namespace
}  // namespace qx::test
