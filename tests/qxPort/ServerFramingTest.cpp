// A server port with a request framing: a connection is handed over only
// with a whole request, a trickling one is dropped after the request
// time-out without holding anyone up, and the listening port is its own.
#include <gtest/gtest.h>

#include <string>

#include "osal/osal.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"

namespace {

using qx::test::PortReservation;
using qx::test::TcpClient;

// Requests of 8 bytes.
int32_t eightBytes(const uint8_t*, uint32_t len) { return len >= 8 ? 8 : 0; }

TEST(ServerFraming, ATricklingPeerNeverHoldsUpAWholeRequestAndIsDropped) {
  PortReservation r;
  CServerPort server;
  ASSERT_TRUE(server.Open(r.text().c_str()));
  r.release();
  server.SetRequestFramer(eightBytes);
  server.SetRequestTimeout(600);
  server.SetTakeLimit(2000);
  TcpClient slow(server.ListeningPort()), good(server.ListeningPort());
  ASSERT_TRUE(slow.send("SLO"));  // a partial request, then nothing
  OSAL_sleep(20);
  ASSERT_TRUE(good.send("GOOD-REQ"));
  const uint32_t t0 = OSAL_get_time_ms();
  uint8_t buf[8];
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "GOOD-REQ");
  EXPECT_LT(OSAL_DeltaTime(t0), 300u);  // not a read time-out of the slow one
  server.SetPower(false);
  // The slow peer's partial request grows old: it is closed by a take.
  EXPECT_FALSE(server.SetPower(true));
  EXPECT_TRUE(slow.waitClosed(2000));
  EXPECT_FALSE(good.waitClosed(50));
  server.Close();
}

TEST(ServerFraming, ASecondServerOnTheSamePortFailsItsBind) {
  PortReservation r;
  CServerPort first, second;
  ASSERT_TRUE(first.Open(r.text().c_str()));
  EXPECT_FALSE(second.Open(r.text().c_str()));
  EXPECT_FALSE(second.IsReady());
  // A restart binds again at once.
  first.Close();
  EXPECT_TRUE(second.Open(r.text().c_str()));
  second.Close();
}

}  // namespace
