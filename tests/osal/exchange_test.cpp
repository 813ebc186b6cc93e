// Swapping two paths in one step.
#include <gtest/gtest.h>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

class OsalExchange : public qx::test::TempRootTest {};

// The two files have different names, so the reads after the call show which directory each entry
// ended up in.
TEST_F(OsalExchange, SwapsTwoDirectoriesWholeOrAnswersNotSupported) {
  root.write("/Flash/a/one.txt", "from a");
  root.write("/Flash/b/two.txt", "from b");
  const std::string a = root.host("/Flash/a"), b = root.host("/Flash/b");
  const int rc = OSAL_exchangePaths(a.c_str(), b.c_str());
  if (rc == OSAL_ERR_NOTSUP) {
    // The file system cannot: nothing moved.
    EXPECT_EQ(root.read("/Flash/a/one.txt"), "from a");
    GTEST_SKIP() << "no atomic exchange on this file system";
  }
  ASSERT_EQ(rc, OSAL_OK);
  EXPECT_EQ(root.read("/Flash/a/two.txt"), "from b");
  EXPECT_EQ(root.read("/Flash/b/one.txt"), "from a");
  // Without this check, a merge that left one.txt in both places would pass the two reads above.
  EXPECT_FALSE(root.exists("/Flash/a/one.txt"));
}

TEST_F(OsalExchange, AMissingPathFailsAndChangesNothing) {
  root.write("/Flash/a/one.txt", "from a");
  const std::string a = root.host("/Flash/a"), missing = root.host("/Flash/none");
  // The existing path comes first, so a half-done exchange would show as a missing one.txt or a
  // new /Flash/none.
  EXPECT_NE(OSAL_exchangePaths(a.c_str(), missing.c_str()), OSAL_OK);
  EXPECT_NE(OSAL_exchangePaths(nullptr, a.c_str()), OSAL_OK);
  EXPECT_EQ(root.read("/Flash/a/one.txt"), "from a");
  EXPECT_FALSE(root.exists("/Flash/none"));
}

}  // namespace
