// The root folder setting and mapping of device paths under it.
#include <gtest/gtest.h>

#include <cstring>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

using qx::test::TempRoot;

// Checks how device paths are placed under the root folder and how the root is taken from the
// command line. Each table row pairs a device path with the text expected after the root's own
// path. The argument tests hand a built argv to the parser, then look at both the arguments left
// over and the root now in force. Each test first creates a temporary root, because the root is a
// setting shared by the whole process.
struct MapCase {
  const char* device;
  const char* underRoot;
};
class OsalRootMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(OsalRootMap, DevicePathLandsUnderRoot) {
  TempRoot root;
  EXPECT_EQ(OSAL_rootPath(GetParam().device), root.path() + GetParam().underRoot);
}
// Doubled and trailing slashes vanish, and ".." is resolved before the root is put in front, so it
// cannot climb out: "/../../../etc" gives the root plus "/etc". "/" gives the root itself with no
// slash at the end.
INSTANTIATE_TEST_SUITE_P(Table, OsalRootMap,
                         ::testing::Values(MapCase{"/qxData", "/qxData"},
                                           MapCase{"/mmcData/Logs/Quorralix.log", "/mmcData/Logs/Quorralix.log"},
                                           MapCase{"/Flash/qxCold/", "/Flash/qxCold"},
                                           MapCase{"//tmp//x", "/tmp/x"},
                                           MapCase{"/qxData/../etc/passwd", "/etc/passwd"},
                                           MapCase{"/../../../etc", "/etc"},
                                           MapCase{"relative/file", "/relative/file"},
                                           MapCase{"/", ""}));

TEST(OsalRoot, DevPathIsUnderRootDev) {
  TempRoot root;
  EXPECT_EQ(OSAL_devPath("system/reboot.log"), root.path() + "/dev/system/reboot.log");
}

TEST(OsalRoot, ArgumentAfterProgramNameSetsRootAndIsRemoved) {
  TempRoot outer;
  std::string dir = outer.path() + "/sub root";
  char a0[] = "3", a1[] = "--root", a2[256], a3[] = "x";
  std::strcpy(a2, dir.c_str());
  char* argv[] = {a0, a1, a2, a3, nullptr};
  int argc = 4;
  ASSERT_TRUE(OSAL_rootFromArgs(&argc, argv));
  // The option and its value both go, so 4 becomes 2; "x" moves down to index 1 and the closing
  // null to index 2.
  EXPECT_EQ(argc, 2);
  EXPECT_STREQ(argv[0], "3");
  EXPECT_STREQ(argv[1], "x");
  EXPECT_EQ(argv[2], nullptr);
  EXPECT_EQ(OSAL_getRoot(), dir);
  EXPECT_EQ(OSAL_isDirectory(dir.c_str()), OSAL_OK);  // made when missing

  std::string eq = "--root=" + outer.path();
  char b0[] = "Quorralix.exe";
  char* argv2[] = {b0, eq.data(), nullptr};
  argc = 2;
  ASSERT_TRUE(OSAL_rootFromArgs(&argc, argv2));
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(OSAL_getRoot(), outer.path());

  char c1[] = "--root";
  char* argv3[] = {b0, c1, nullptr};
  argc = 2;
  // On failure the root set before stays in force.
  EXPECT_FALSE(OSAL_rootFromArgs(&argc, argv3));  // no value
  EXPECT_EQ(OSAL_getRoot(), outer.path());
}

TEST(OsalRoot, ArgumentElsewhereIsNotTheRootSetting) {
  TempRoot root;
  char a0[] = "prog", a1[] = "x", a2[] = "--root", a3[] = "/tmp/elsewhere";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  int argc = 4;
  // Only the place right after the program name counts. An option further on is left for the
  // program, and its presence is no error, hence true.
  EXPECT_TRUE(OSAL_rootFromArgs(&argc, argv));
  EXPECT_EQ(argc, 4);
  EXPECT_EQ(OSAL_getRoot(), root.path());
}

}  // namespace
