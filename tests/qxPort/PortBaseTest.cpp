// The port base, the counting lock and the ring of received bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "osal/osal_time.h"
#include "qxPort/CimPort.h"
#include "qxPort/qxPort.h"

namespace {

// Overrides just three methods, so the other calls in the test reach the answers of the CPort base
// itself.
class BarePort : public CPort {
 public:
  bool Open(const char*) override { return true; }
  bool IsReady() override { return false; }
  void Close() override {}
};

TEST(PortBase, TypeNeverStoredIsNoneAndDefaultsAnswerNothing) {
  BarePort p;
  EXPECT_EQ(p.GetPortType(), PortTypeNone);
  // Pins the number behind the name: a port whose type was never stored reads as 255, not 0.
  EXPECT_EQ(p.GetPortType(), 255);
  EXPECT_EQ(p.ReadByte(), -1);
  // The base answers 0 before it would need the buffer, so null is accepted here.
  EXPECT_EQ(p.ReadBlock(nullptr, 4), 0);
  EXPECT_TRUE(p.SetPower(true));
  EXPECT_TRUE(p.Configure(3, 8, 0, 1, 0, 1000));
  EXPECT_FALSE(p.IsLinkUp());
  EXPECT_EQ(p.GetConnectionId(), 0u);
  EXPECT_FALSE(p.IsAborted());
  // An abort stays in force: the flag still reads true afterwards, with nothing here to reset it.
  p.Abort();
  EXPECT_TRUE(p.IsAborted());
  char line[4] = {'x', 'x', 'x', 'x'};
  // With nothing to read the line is still terminated, so the 'x' in the first place must turn
  // into 0.
  EXPECT_EQ(p.ReadLine(line, sizeof line), 0);
  EXPECT_EQ(line[0], 0);
}

TEST(PortBase, CimPortIsTheModuleChannelShape) {
  CCimPort p;
  EXPECT_EQ(p.GetPortType(), PortTypeCim);
  EXPECT_EQ(p.GetReadTimeout(), 1000u);
  EXPECT_EQ(p.GetWriteTimeout(), 1000u);
  EXPECT_TRUE(p.GetName().IsEmpty());
  EXPECT_FALSE(p.Open("CIM1:"));
  EXPECT_FALSE(p.IsReady());
  EXPECT_EQ(p.Received().Count(), 0u);
}

// The ring holds 8192 bytes. After 8190 just two of the ten fit, so 1 and 2 are kept, 3 to 10 are
// lost, and the older bytes stay untouched.
TEST(PortRingBuffer, FullBufferDropsTheTailOfTheInput) {
  PortRingBuffer r;
  std::vector<uint8_t> fill(8190, 0x11);
  r.Put(fill.data(), static_cast<uint32_t>(fill.size()));
  EXPECT_EQ(r.Count(), 8190u);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  r.Put(ten, 10);
  EXPECT_EQ(r.Count(), 8192u);
  for (int i = 0; i < 8190; ++i) ASSERT_EQ(r.Get(), 0x11);
  EXPECT_EQ(r.Get(), 1);
  EXPECT_EQ(r.Get(), 2);
  EXPECT_EQ(r.Get(), -1);
}

TEST(PortRingBuffer, KeepsOrderAcrossTheWrapAndEmptyGetIsQuick) {
  PortRingBuffer r;
  std::vector<uint8_t> a(5000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
  // Three rounds move 15000 bytes through 8192 places; the second round starts at 5000 and wraps
  // after 3192 bytes.
  for (int round = 0; round < 3; ++round) {
    r.Put(a.data(), 5000);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(r.Get(), a[i]) << round << " " << i;
  }
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(r.Get(), -1);
  EXPECT_LT(OSAL_DeltaTime(t0), 100u);
  // The count is 16 bits: 65536 + 3 bytes are three attempts.
  std::vector<uint8_t> big(65539, 0x22);
  r.Put(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(r.Count(), 3u);
  r.Clear();
  EXPECT_EQ(r.Count(), 0u);
}

// The 5000 bytes sent are fewer than the ring holds, so nothing may be dropped however slowly the
// reader runs.
TEST(PortRingBuffer, OneWriterOneReader) {
  PortRingBuffer r;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    uint8_t b[100];
    for (int k = 0; k < 50; ++k) {
      for (int i = 0; i < 100; ++i) b[i] = static_cast<uint8_t>(k * 100 + i);
      r.Put(b, 100);
    }
    done = true;
  });
  int expected = 0, got = 0;
  while (got < 5000) {
    int v = r.Get();
    if (v < 0) {
      // Ends the loop if bytes went missing, which would otherwise spin forever. The flag is
      // tested before the count: once it is set, the last Put is over and an empty ring stays
      // empty.
      if (done && r.Count() == 0) break;
      continue;
    }
    // Byte number n carries the low eight bits of n, so k = 2, i = 60 gives 260, stored as 4.
    ASSERT_EQ(v, expected & 0xFF);
    ++expected;
    ++got;
  }
  writer.join();
  EXPECT_EQ(got, 5000);
}

TEST(PortCountingLock, CountsHeldTimeAndRefusesOnceTheLastUserIsGone) {
  {
    // The lock is shared by static calls; the objects just count as users, and it can be taken
    // while at least one lives.
    PortCountingLock a;
    PortCountingLock b;
    EXPECT_EQ(PortCountingLock::UserCount(), 2u);
    ASSERT_TRUE(PortCountingLock::Lock());
    OSAL_sleep(30);
    uint32_t held = PortCountingLock::Unlock();
    // The limit is below the 30 ms slept to allow for a coarse clock.
    EXPECT_GE(held, 25u);
    EXPECT_LT(held, 1000u);
    EXPECT_GE(PortCountingLock::TotalHeldTime(), held);
    // Another thread cannot take it while it is held; it waits 1000 ms.
    ASSERT_TRUE(PortCountingLock::Lock());
    // Starts at -1 so that a thread that never stored its result can't pass for a refused lock.
    std::atomic<int> other{-1};
    std::thread t([&] { other = PortCountingLock::Lock() ? 1 : 0; });
    t.join();
    EXPECT_EQ(other, 0);
    PortCountingLock::Unlock();
  }
  // Both users ended with the block above; from here on Lock refuses and Unlock reports no held
  // time.
  EXPECT_EQ(PortCountingLock::UserCount(), 0u);
  EXPECT_FALSE(PortCountingLock::Lock());
  EXPECT_EQ(PortCountingLock::Unlock(), 0u);
}

}  // namespace
