// Debug print: file under the root, location lines, whole lines from threads.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

// Sends debug output to a log file under a temporary root and compares the file's text with what
// was printed. Each test opens the log first, prints through one of the entry points and then
// reads the file back. Echo is off meanwhile, and the tear-down closes the log before the root
// goes away.
class OsalDebug : public qx::test::TempRootTest {
 protected:
  void SetUp() override { OSAL_setDebugEcho(false); }
  void TearDown() override {
    DbgUseFile(nullptr);
    OSAL_setDebugEcho(true);
  }
};

TEST_F(OsalDebug, LinesGoToTheLogFileUnderTheRoot) {
  ASSERT_TRUE(DbgUseFile("/mmcData/Logs/Quorralix.log"));
  PrintDebugString("Install Signals");
  PrintDebugString(4, "/some/dir/Quorralix.cpp", 123);
  PrintDebugString("Clear BOOTFLAG(%d)\n", 0);
  PrintDebugString(4, __FILE__, 7);
  // A line end is added only where the text has none, and location lines keep just the file name
  // without its directories.
  EXPECT_EQ(root.read("/mmcData/Logs/Quorralix.log"),
            "Install Signals\nQuorralix.cpp:123\nClear BOOTFLAG(0)\ndebug_test.cpp:7\n");
  EXPECT_STREQ(__FILE__name, "debug_test.cpp");
}

TEST_F(OsalDebug, MaskSelectsLevelsAndLongLinesAreWhole) {
  ASSERT_TRUE(DbgUseFile("/mmcData/Logs/Quorralix.log"));
  // The mask is a global, so it is put back before the test goes on. With mask 2, level 1 shares
  // no bit and is dropped.
  uint32_t saved = DBGMASK;
  DBGMASK = 0x2;
  PrintDebugMask(0x1, "hidden");
  PrintDebugMask(0x2, "shown");
  DBGMASK = saved;
  std::string longText(3000, 'x');
  PrintDebugString("%s", longText.c_str());
  EXPECT_EQ(root.read("/mmcData/Logs/Quorralix.log"), "shown\n" + longText + "\n");
}

TEST_F(OsalDebug, LinesFromManyThreadsStayWhole) {
  ASSERT_TRUE(DbgUseFile("/mmcData/Logs/Quorralix.log"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) PrintDebugString("thread %d line %03d end", t, i);
    });
  for (auto& t : ts) t.join();
  std::istringstream in(root.read("/mmcData/Logs/Quorralix.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    // A line mixed from two threads would fail the check of its start or its end, and a lost or
    // split one would change the count of 4 times 200.
    ASSERT_EQ(line.substr(line.size() - 4), " end") << line;
  }
  EXPECT_EQ(n, 800);
}

TEST_F(OsalDebug, RawWriterForCrashHandlers) {
  ASSERT_TRUE(DbgUseFile("/mmcData/Logs/Quorralix.log"));
  EXPECT_GE(OSAL_debugLogFd(), 0);
  // The raw calls add no line end, so three of them build one line.
  OSAL_debugWriteRaw("Received Signal(");
  OSAL_debugWriteRawInt(-11);
  OSAL_debugWriteRaw(")\n");
  OSAL_debugBacktraceRaw();
  std::string log = root.read("/mmcData/Logs/Quorralix.log");
  EXPECT_EQ(log.rfind("Received Signal(-11)\n", 0), 0u);
  // The signal line takes 21 bytes, so a larger size shows that the backtrace wrote something.
  EXPECT_GT(log.size(), 25u);  // frames follow
}

}  // namespace
