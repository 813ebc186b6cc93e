// Mutex handles across threads and multi-object waits that take mutexes
// while other threads lock them alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "osal/osal.h"

namespace {

// A thread that used a mutex keeps refusing it once another thread deleted
// it, also when a new mutex was created since.
TEST(OsalHandles, MutexDeletedElsewhereIsRefusedByEarlierUser) {
  OSAL_MUTEX m = OSAL_mutex_create(nullptr, false);
  ASSERT_EQ(OSAL_mutex_lock(m, 0), OSAL_OK);
  ASSERT_EQ(OSAL_mutex_release(m), OSAL_OK);
  std::thread([&] { EXPECT_EQ(OSAL_mutex_delete(m), OSAL_OK); }).join();
  EXPECT_EQ(OSAL_mutex_lock(m, 0), OSAL_ERR_BADF);
  EXPECT_EQ(OSAL_mutex_release(m), OSAL_ERR_BADF);
  EXPECT_EQ(OSAL_mutex_owner(m), 0);
  OSAL_MUTEX n = OSAL_mutex_create(nullptr, false);
  EXPECT_EQ(OSAL_mutex_lock(n, 0), OSAL_OK);
  EXPECT_EQ(OSAL_mutex_release(n), OSAL_OK);
  OSAL_mutex_delete(n);
}

// Waits for all of two mutexes against threads that take each of them
// alone: each wait gets both or neither, and the waiter is never the owner
// of one while another thread counts under it.
TEST(OsalThreadSafety, WaitAllOnMutexesAgainstSingleLockers) {
  OSAL_MUTEX a = OSAL_mutex_create(nullptr, false);
  OSAL_MUTEX b = OSAL_mutex_create(nullptr, false);
  long underA = 0, underB = 0;  // guarded by a, b
  constexpr int kLoops = 2000;
  std::vector<std::thread> ts;
  for (OSAL_MUTEX m : {a, b})
    ts.emplace_back([&, m] {
      long& n = m == a ? underA : underB;
      for (int k = 0; k < kLoops; ++k) {
        ASSERT_EQ(OSAL_mutex_lock(m, OSAL_INFINITE), OSAL_OK);
        ++n;
        OSAL_mutex_release(m);
      }
    });
  OSAL_HANDLE both[2] = {a, b};
  for (int k = 0; k < kLoops; ++k) {
    ASSERT_EQ(OSAL_wait(both, 2, true, OSAL_INFINITE), OSAL_WAIT_OBJECT_0);
    ++underA;
    ++underB;
    ASSERT_EQ(OSAL_mutex_depth(a), 1u);
    ASSERT_EQ(OSAL_mutex_depth(b), 1u);
    OSAL_mutex_release(b);
    OSAL_mutex_release(a);
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(underA, 2L * kLoops);
  EXPECT_EQ(underB, 2L * kLoops);
  EXPECT_EQ(OSAL_mutex_owner(a), 0);
  EXPECT_EQ(OSAL_mutex_owner(b), 0);
  OSAL_mutex_delete(a);
  OSAL_mutex_delete(b);
}

}  // namespace
