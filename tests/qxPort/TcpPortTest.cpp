// TCP client and server ports on 127.0.0.1 with ephemeral ports.
#include <unistd.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "qxLog/SystemLog.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"

namespace {

using qx::test::CloseFd;
using qx::test::PortReservation;
using qx::test::TcpClient;
using qx::test::TcpListener;

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
std::string text(const uint8_t* b, size_t n) { return std::string(reinterpret_cast<const char*>(b), n); }

// ---- Client -----------------------------------------------------------------------

struct AddressCase {
  const char* text;
  bool ok;
  const char* address;
  uint16_t port;
};

TEST(TcpClientPort, OpenParsesHostAndPort) {
  const AddressCase cases[] = {
      {"10.0.0.5/502", true, "10.0.0.5", 502}, {"10.0.0.5:502", true, "10.0.0.5", 502},
      {"localhost/8080", true, "127.0.0.1", 8080}, {"10.0.0.5", false, "", 0},
      {"10.0.0.5/0", false, "", 0},           {"10.0.0.5/70000", false, "", 0},
      {"10.0.0.5/50x", false, "", 0},         {"", false, "", 0},
  };
  for (const auto& c : cases) {
    CTcpPort p;
    EXPECT_EQ(p.Open(c.text), c.ok) << c.text;
    EXPECT_EQ(p.GetName().Narrow(), c.text);
    EXPECT_FALSE(p.IsReady());  // opening does not connect
    if (!c.ok) continue;
    sockaddr_in a = p.GetAddress();
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, dotted, sizeof dotted);
    EXPECT_STREQ(dotted, c.address) << c.text;
    EXPECT_EQ(ntohs(a.sin_port), c.port) << c.text;
  }
}

TEST(TcpClientPort, ReadTimeoutRulesAndKinds) {
  struct Case {
    uint32_t in, client, bt;
  };
  for (const Case c : {Case{1000, 900, 3000}, Case{200, 500, 3000}, Case{0, 500, 3000}, Case{500, 500, 3000},
                       Case{5000, 5000, 5000}}) {
    CTcpPort p;
    p.SetReadTimeout(c.in);
    EXPECT_EQ(p.GetReadTimeout(), c.client) << c.in;
    CBtServerPort b;
    b.SetReadTimeout(c.in);
    EXPECT_EQ(b.GetReadTimeout(), c.bt) << c.in;
  }
  CTcpPort p;
  EXPECT_TRUE(p.IsNetwork());
  EXPECT_EQ(p.GetPortType(), PortTypeTcpClient);
  EXPECT_EQ(p.GetReadTimeout(), 10000u);
  EXPECT_TRUE(p.Configure(3, 8, 0, 1, 2, 1000));
  EXPECT_EQ(p.GetReadTimeout(), 900u);
  EXPECT_EQ(p.GetInterfaceMode(), 2);
}

TEST(TcpClientPort, ManySmallWritesLeaveInOneSegmentWhenRtsIsReleased) {
  TcpListener srv;
  ASSERT_TRUE(srv.ok());
  CTcpPort p;
  ASSERT_TRUE(p.Open(("127.0.0.1/" + std::to_string(srv.port())).c_str()));
  std::string frame;
  for (int i = 0; i < 200; ++i) {
    uint8_t b = static_cast<uint8_t>('A' + i % 26);
    frame += static_cast<char>(b);
    ASSERT_EQ(p.WriteByte(b), 1);  // the first write connects
  }
  TcpClient peer(srv.accept(2000));
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.recvOnce(4096, 100), "");  // nothing left yet
  EXPECT_EQ(p.PendingBytes(), 200u);
  p.SetRts(false);
  EXPECT_EQ(p.PendingBytes(), 0u);
  EXPECT_EQ(peer.recvOnce(4096, 2000), frame);  // one receive takes the whole frame
  PortProperties st;
  p.GetProperties(&st);
  EXPECT_EQ(st.word[1], 200u);
  EXPECT_EQ(st.word[2], 1u);
  p.ResetStatistics();
  p.GetProperties(&st);
  EXPECT_EQ(st.word[1], 0u);
}

TEST(TcpClientPort, LargeWritesSendFullBuffersAndKeepTheRest) {
  TcpListener srv;
  CTcpPort p;
  ASSERT_TRUE(p.Open(("127.0.0.1:" + std::to_string(srv.port())).c_str()));
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(p.Write(bytes(big.c_str()), 3000), 3000);
  EXPECT_EQ(p.PendingBytes(), 460u);
  TcpClient peer(srv.accept(2000));
  EXPECT_EQ(peer.recv(3000, 300), big.substr(0, 2540));
  p.Purge(kPurgeTxClear | kPurgeRxClear);
  EXPECT_EQ(peer.recv(460, 2000), big.substr(2540));
}

TEST(TcpClientPort, ReconnectsAfterTheServerDropsIt) {
  TcpListener srv;
  CTcpPort p;
  ASSERT_TRUE(p.Open(("127.0.0.1/" + std::to_string(srv.port())).c_str()));
  p.SetReadTimeout(2000);
  uint32_t ids[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(p.WriteString("ping"), 4) << round;
    TcpClient peer(srv.accept(2000));
    ASSERT_TRUE(peer.ok()) << round;
    EXPECT_TRUE(p.IsReady());
    ids[round] = p.GetConnectionId();
    EXPECT_NE(ids[round], 0u);
    std::thread answer([&] {
      EXPECT_EQ(peer.recv(4, 2000), "ping");
      peer.send("pong");
    });
    uint8_t buf[4];
    EXPECT_EQ(p.ReadBlock(buf, 4), 4);  // sends the pending ping first
    answer.join();
    EXPECT_EQ(text(buf, 4), "pong");
    // The server drops the connection: the next read fails at once.
    peer.close();
    uint32_t t0 = OSAL_get_time_ms();
    EXPECT_EQ(p.ReadBlock(buf, 4), 0);
    EXPECT_LT(OSAL_DeltaTime(t0), 1000u);
    EXPECT_FALSE(p.IsReady());
    EXPECT_EQ(p.GetConnectionId(), 0u);
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST(TcpClientPort, ASilentPeerIsDisconnectedAfterOneReadTimeout) {
  TcpListener srv;
  CTcpPort p;
  ASSERT_TRUE(p.Open(("127.0.0.1/" + std::to_string(srv.port())).c_str()));
  p.SetReadTimeout(500);
  ASSERT_TRUE(p.SetPower(true));
  TcpClient peer(srv.accept(2000));
  // A peer that trickles bytes does not keep the read going either.
  std::thread trickle([&] {
    for (int i = 0; i < 8; ++i) {
      if (!peer.send("t")) break;
      OSAL_sleep(150);
    }
  });
  uint8_t buf[64];
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(p.ReadBlock(buf, sizeof buf), 0);
  uint32_t el = OSAL_DeltaTime(t0);
  EXPECT_GE(el, 450u);
  EXPECT_LT(el, 1200u);
  EXPECT_FALSE(p.IsReady());
  EXPECT_TRUE(peer.waitClosed(2000));
  trickle.join();
}

TEST(TcpClientPort, RefusedConnectionIsLoggedOncePerTarget) {
  PortReservation unused;  // bound but not listening: connections are refused
  CTcpPort p;
  ASSERT_TRUE(p.Open(("127.0.0.1/" + unused.text()).c_str()));
  SystemLogEntry e;
  while (PopSystemLogEntry(&e)) {
  }
  EXPECT_EQ(p.WriteString("x"), 0);
  EXPECT_EQ(p.ReadByte(), -1);
  EXPECT_FALSE(p.SetPower(true));
  ASSERT_EQ(SystemLogQueueSize(), 1u);
  ASSERT_TRUE(PopSystemLogEntry(&e));
  EXPECT_EQ(e.text, "Network Connection to 127.0.0.1/" + unused.text() + " Lost");
}

TEST(TcpClientPort, AbortEndsEveryWait) {
  TcpListener srv;
  CTcpPort p;
  ASSERT_TRUE(p.Open(("127.0.0.1/" + std::to_string(srv.port())).c_str()));
  p.SetReadTimeout(10000);
  ASSERT_TRUE(p.SetPower(true));
  TcpClient peer(srv.accept(2000));
  std::thread t([&] {
    OSAL_sleep(100);
    p.Abort();
  });
  uint8_t buf[4];
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(p.ReadBlock(buf, 4), 0);
  EXPECT_LT(OSAL_DeltaTime(t0), 2000u);
  t.join();
  EXPECT_FALSE(p.SetPower(true));
  EXPECT_EQ(p.Write(bytes("x"), 1), 0);
}

// ---- Server -----------------------------------------------------------------------

class ServerPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fdsAtStart = qx::test::CountOpenFds();
    PortReservation reservation;
    ASSERT_NE(reservation.port(), 0);
    ASSERT_TRUE(server.Open(reservation.text().c_str()));
    reservation.release();
    server.SetReadTimeout(500);
    server.SetTakeLimit(400);
  }
  void TearDown() override {
    server.Close();
    EXPECT_EQ(qx::test::CountOpenFds(), fdsAtStart);
  }
  uint16_t port() { return server.ListeningPort(); }
  // Lets the server accept what is waiting (a take that finds no data).
  void acceptWaiting() { EXPECT_FALSE(server.SetPower(true)); }

  int fdsAtStart = 0;
  CServerPort server;
};

TEST_F(ServerPortTest, OpenChecksThePortNumber) {
  CServerPort p;
  for (const char* bad : {"0", "65535", "-1", "80x", "", "99999"}) EXPECT_FALSE(p.Open(bad)) << bad;
  EXPECT_FALSE(p.IsReady());
  EXPECT_TRUE(server.IsReady());
  EXPECT_TRUE(server.IsNetwork());
  EXPECT_EQ(server.GetPortType(), PortTypeTcpServer);
  // The port is taken by the server of the fixture.
  CServerPort second;
  PortReservation other;
  ASSERT_TRUE(second.Open(other.text().c_str()));
  second.Close();
  EXPECT_FALSE(second.IsReady());
  server.SetConnectionLimit(1);
  EXPECT_EQ(server.GetConnectionLimit(), 2u);
  server.SetConnectionLimit(500);
  EXPECT_EQ(server.GetConnectionLimit(), 128u);
  server.SetConnectionTimeout(5);
  EXPECT_EQ(server.GetConnectionTimeout(), 2000u);
  server.SetConnectionTimeout(0xFFFFFFFFu);
  EXPECT_EQ(server.GetConnectionTimeout(), 86400000u);
}

// Connects to addr:port; true when the connection is taken.
bool ConnectsTo(const char* addr, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerPortAddress, TheListenSettingKeepsTheServerToOneAddress) {
  struct Case {
    const char* setting;
    bool opens, onOtherLoopback;
  } cases[] = {{nullptr, true, true}, {"", true, true}, {"127.0.0.1", true, false}, {"127.0.0.x", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(none)");
    if (c.setting)
      setenv("QX_LISTEN_ADDRESS", c.setting, 1);
    else
      unsetenv("QX_LISTEN_ADDRESS");
    CServerPort p;
    PortReservation reservation;
    const std::string text = reservation.text();
    reservation.release();
    ASSERT_EQ(p.Open(text.c_str()), c.opens);
    if (c.opens) {
      EXPECT_TRUE(ConnectsTo("127.0.0.1", p.ListeningPort()));
      EXPECT_EQ(ConnectsTo("127.0.0.2", p.ListeningPort()), c.onOtherLoopback);
    }
    p.Close();
  }
  unsetenv("QX_LISTEN_ADDRESS");
}

TEST_F(ServerPortTest, ParksIdleConnectionsAndServesTheOneWithData) {
  TcpClient a(port()), b(port()), c(port());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  acceptWaiting();
  EXPECT_EQ(server.ParkedCount(), 3u);
  EXPECT_EQ(server.GetConnectionId(), 0u);
  EXPECT_TRUE(server.GetName().IsEmpty());

  ASSERT_TRUE(b.send("REQUEST!"));
  uint8_t buf[8];
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  EXPECT_EQ(text(buf, 8), "REQUEST!");
  EXPECT_EQ(server.ParkedCount(), 2u);
  EXPECT_EQ(server.GetName().Narrow(), "127.0.0.1");
  EXPECT_TRUE(server.IsUsbLink());
  const uint32_t idB = server.GetConnectionId();
  EXPECT_NE(idB, 0u);
  EXPECT_EQ(server.WriteString("ANSWER"), 6);
  server.SetRts(false);
  EXPECT_EQ(b.recv(6, 2000), "ANSWER");
  EXPECT_EQ(a.recvOnce(64, 50), "");
  EXPECT_EQ(c.recvOnce(64, 50), "");

  // Silent now: the read times out and B is parked again, not closed.
  EXPECT_EQ(server.ReadBlock(buf, 8), 0);
  EXPECT_EQ(server.ParkedCount(), 3u);
  EXPECT_FALSE(b.waitClosed(50));
  // B keeps its connection number across the park; A has another one.
  ASSERT_TRUE(b.send("AGAIN..."));
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  EXPECT_EQ(server.GetConnectionId(), idB);
  server.SetPower(false);
  ASSERT_TRUE(a.send("FROM A.."));
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  EXPECT_EQ(text(buf, 8), "FROM A..");
  EXPECT_NE(server.GetConnectionId(), idB);
}

// Statistics words 3 and 4: connections refused, connections closed for room.
std::pair<uint32_t, uint32_t> shed(CServerPort& server) {
  PortProperties p{};
  server.GetProperties(&p);
  return {p.word[3], p.word[4]};
}
using Shed = std::pair<uint32_t, uint32_t>;

// One request answered on the connection of client c, which is parked again.
void exchange(CServerPort& server, TcpClient& c, const std::string& request) {
  ASSERT_TRUE(c.send(request));
  std::vector<uint8_t> buf(request.size());
  ASSERT_EQ(server.ReadBlock(buf.data(), static_cast<uint32_t>(buf.size())), static_cast<int>(buf.size()));
  EXPECT_EQ(text(buf.data(), buf.size()), request);
  server.WriteString("OK");
  server.SetRts(false);
  EXPECT_EQ(c.recv(2, 2000), "OK");
  server.SetPower(false);
}

TEST_F(ServerPortTest, AFullListMakesRoomOnlyFromIdleConnectionsOfThePeer) {
  server.SetConnectionLimit(2);
  server.SetRequestTimeout(1500);  // the port time-out: what counts as active
  server.SetTakeLimit(100);
  TcpClient a1(port()), a2(port());
  acceptWaiting();
  EXPECT_EQ(server.ParkedCount(), 2u);
  // Both were active within the port time-out: a third connection from
  // their address is refused, closed at once; they stay.
  TcpClient a3(port());
  acceptWaiting();
  EXPECT_TRUE(a3.waitClosed(2000));
  EXPECT_FALSE(a1.waitClosed(20));
  EXPECT_FALSE(a2.waitClosed(20));
  EXPECT_EQ(server.ParkedCount(), 2u);
  EXPECT_EQ(shed(server), (Shed{1, 0}));

  // A1 polls, A2 stays silent past the port time-out: the next connection
  // from the address takes the place of A2, the one idle longest.
  OSAL_sleep(900);
  exchange(server, a1, "POLL-A1.");
  OSAL_sleep(900);
  TcpClient a4(port());
  acceptWaiting();
  EXPECT_TRUE(a2.waitClosed(2000));
  EXPECT_FALSE(a1.waitClosed(20));
  EXPECT_FALSE(a4.waitClosed(20));
  EXPECT_EQ(server.ParkedCount(), 2u);
  EXPECT_EQ(shed(server), (Shed{1, 1}));

  // Other addresses find the list full: short-term rows, as many as the
  // limit, each closed after 500 ms of silence; one more is refused.
  TcpClient b1(port(), "127.0.0.3"), b2(port(), "127.0.0.4"), b3(port(), "127.0.0.5");
  ASSERT_TRUE(b1.ok() && b2.ok() && b3.ok());
  acceptWaiting();
  EXPECT_TRUE(b3.waitClosed(2000));
  EXPECT_EQ(shed(server), (Shed{2, 1}));
  // One that comes while a take waits finds the short-term rows past their
  // time: they are closed and it is kept.
  std::unique_ptr<TcpClient> b4;
  server.SetTakeLimit(900);
  std::thread take([&] { EXPECT_FALSE(server.SetPower(true)); });
  OSAL_sleep(700);
  b4 = std::make_unique<TcpClient>(port(), "127.0.0.7");
  take.join();
  server.SetTakeLimit(100);
  acceptWaiting();
  EXPECT_TRUE(b1.waitClosed(2000));
  EXPECT_TRUE(b2.waitClosed(2000));
  EXPECT_FALSE(b4->waitClosed(20));
  EXPECT_EQ(shed(server), (Shed{2, 3}));
  OSAL_sleep(600);
  acceptWaiting();
  EXPECT_TRUE(b4->waitClosed(2000));
  EXPECT_EQ(server.ParkedCount(), 2u);
  EXPECT_EQ(shed(server), (Shed{2, 4}));

  // A short-term connection that polls keeps its place; once a row is
  // free it takes that and may be silent for longer.
  TcpClient c(port(), "127.0.0.6");
  acceptWaiting();
  for (int i = 0; i < 5; ++i) {
    OSAL_sleep(200);
    exchange(server, c, "POLL-C..");
  }
  EXPECT_EQ(server.ParkedCount(), 3u);
  a1.close();
  acceptWaiting();  // A1's row goes: its peer has gone
  exchange(server, c, "POLL-C..");
  OSAL_sleep(700);
  acceptWaiting();
  EXPECT_FALSE(c.waitClosed(20));
  EXPECT_FALSE(a4.waitClosed(20));
  EXPECT_EQ(server.ParkedCount(), 2u);
  EXPECT_EQ(shed(server), (Shed{2, 4})) << "a peer that left is not counted";
}

TEST_F(ServerPortTest, RefusalsAndClosesReachTheSystemLogAtMostOncePerInterval) {
  SystemLogEntry e;
  while (PopSystemLogEntry(&e)) {
  }
  server.SetConnectionLimit(2);
  server.SetRequestTimeout(5000);
  server.SetTakeLimit(100);
  server.SetShedReportInterval(2000);
  const std::string head = "TCP " + std::to_string(port()) + " socket list full: ";
  TcpClient a1(port()), a2(port());
  acceptWaiting();
  std::vector<std::unique_ptr<TcpClient>> more;
  for (int i = 0; i < 3; ++i) more.push_back(std::make_unique<TcpClient>(port()));
  acceptWaiting();
  const uint32_t first = OSAL_get_time_ms();
  for (auto& c : more) EXPECT_TRUE(c->waitClosed(2000));
  // The first refusal is reported at once, the next ones wait.
  ASSERT_TRUE(PopSystemLogEntry(&e));
  EXPECT_EQ(e.text, head + "1 refused, 0 closed (last 127.0.0.1)");
  EXPECT_FALSE(PopSystemLogEntry(&e));
  TcpClient b(port(), "127.0.0.9");
  acceptWaiting();
  OSAL_sleep(600);
  acceptWaiting();
  EXPECT_TRUE(b.waitClosed(2000));
  EXPECT_EQ(shed(server), (Shed{3, 1}));
  if (OSAL_DeltaTime(first) < 1900) {
    EXPECT_FALSE(PopSystemLogEntry(&e));
  }
  // After the interval the next pass writes what came since.
  while (OSAL_DeltaTime(first) < 2100) OSAL_sleep(50);
  acceptWaiting();
  ASSERT_TRUE(PopSystemLogEntry(&e));
  EXPECT_EQ(e.text, head + "2 refused, 1 closed (last 127.0.0.9)");
  EXPECT_FALSE(PopSystemLogEntry(&e));
  // Nothing new, nothing written; the counters start again with the
  // port's statistics.
  acceptWaiting();
  EXPECT_FALSE(PopSystemLogEntry(&e));
  server.ResetStatistics();
  EXPECT_EQ(shed(server), (Shed{0, 0}));
}

TEST_F(ServerPortTest, AParkedConnectionIdleTooLongIsClosed) {
  server.SetConnectionTimeout(2000);
  TcpClient a(port());
  acceptWaiting();
  EXPECT_EQ(server.ParkedCount(), 1u);
  OSAL_sleep(1700);
  acceptWaiting();  // 2100 ms idle by its end
  EXPECT_EQ(server.ParkedCount(), 0u);
  EXPECT_TRUE(a.waitClosed(2000));
}

TEST_F(ServerPortTest, TakeGivesUpAfterItsLimit) {
  server.SetTakeLimit(600);
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_FALSE(server.SetPower(true));
  uint32_t el = OSAL_DeltaTime(t0);
  EXPECT_GE(el, 590u);
  EXPECT_LT(el, 1700u);
  uint8_t buf[4];
  EXPECT_EQ(server.ReadBlock(buf, 4), 0);
}

TEST_F(ServerPortTest, APeerGoneMidFrameIsClosedAndTheOthersServed) {
  TcpClient gone(port()), half(port()), good(port());
  acceptWaiting();
  ASSERT_TRUE(gone.send("HALF"));
  gone.close();
  uint8_t buf[8];
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(server.ReadBlock(buf, 8), 0);
  EXPECT_LT(OSAL_DeltaTime(t0), 400u);  // the end of the stream, not a time-out
  EXPECT_EQ(server.ParkedCount(), 2u);  // closed, not parked again

  // A half-open peer: half a frame, then silence. It costs one read
  // time-out and stays parked; the next peer is served.
  ASSERT_TRUE(half.send("HALF"));
  t0 = OSAL_get_time_ms();
  EXPECT_EQ(server.ReadBlock(buf, 8), 0);
  EXPECT_GE(OSAL_DeltaTime(t0), 450u);
  EXPECT_EQ(server.ParkedCount(), 2u);
  ASSERT_TRUE(good.send("COMPLETE"));
  // The half peer's connection has nothing new: the good one is taken.
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  EXPECT_EQ(text(buf, 8), "COMPLETE");
  server.SetPower(false);

  // A peer that closed with nothing pending is dropped without a read.
  TcpClient quiet(port());
  acceptWaiting();
  quiet.close();
  const uint32_t parked = server.ParkedCount();
  EXPECT_EQ(parked, 3u);
  acceptWaiting();
  EXPECT_EQ(server.ParkedCount(), parked - 1);
}

TEST_F(ServerPortTest, OutputNeverReachesAnotherConnection) {
  TcpClient a(port()), b(port());
  acceptWaiting();
  ASSERT_TRUE(a.send("FRAME-A."));
  uint8_t buf[8];
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  const uint32_t idA = server.GetConnectionId();
  // A resets before the answer; B is waiting with its own request.
  a.reset();
  ASSERT_TRUE(b.send("FRAME-B."));
  OSAL_sleep(20);
  server.WriteString("reply to A, ");
  server.SetRts(false);
  server.WriteString("more for A");
  // A is gone: its read fails and its connection is closed. The next
  // frame comes from B, and the connection number tells the protocol.
  EXPECT_EQ(server.ReadBlock(buf, 8), 0);
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  EXPECT_EQ(text(buf, 8), "FRAME-B.");
  EXPECT_NE(server.GetConnectionId(), idA);
  EXPECT_EQ(b.recvOnce(256, 100), "");  // nothing of A's answer
  server.WriteString("reply to B");
  server.SetRts(false);
  EXPECT_EQ(b.recv(10, 2000), "reply to B");
  EXPECT_EQ(b.recvOnce(256, 100), "");

  // Without a current connection a write goes nowhere.
  server.SetPower(false);
  EXPECT_EQ(server.GetConnectionId(), 0u);
  EXPECT_EQ(server.WriteString("unsolicited"), 0);
  server.SetRts(false);
  EXPECT_EQ(b.recvOnce(256, 100), "");
}

TEST_F(ServerPortTest, AFloodBeyondTheLimitLeavesThePortServing) {
  server.SetConnectionLimit(4);
  std::vector<std::unique_ptr<TcpClient>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<TcpClient>(port()));
    if (i % 3 == 2) acceptWaiting();
  }
  acceptWaiting();
  EXPECT_LE(server.ParkedCount(), 4u);
  // Once the flood is idle for the port time-out (500 ms), a host that
  // connects takes the place of one of its connections and is served.
  OSAL_sleep(600);
  TcpClient late(port());
  ASSERT_TRUE(late.send("LATE....")) ;
  uint8_t buf[8];
  ASSERT_EQ(server.ReadBlock(buf, 8), 8);
  EXPECT_EQ(text(buf, 8), "LATE....");
  server.WriteString("served");
  server.SetRts(false);
  EXPECT_EQ(late.recv(6, 2000), "served");
  int closed = 0;
  for (auto& c : flood) closed += c->waitClosed(100) ? 1 : 0;
  // Each of them refused at once or closed for a newer one, and counted.
  EXPECT_EQ(closed, 9);
  EXPECT_EQ(shed(server).first + shed(server).second, 9u);
}

TEST_F(ServerPortTest, CloseFromAnotherThreadEndsATake) {
  server.SetTakeLimit(10000);
  std::thread t([&] {
    OSAL_sleep(200);
    server.Close();
  });
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_FALSE(server.SetPower(true));
  EXPECT_LT(OSAL_DeltaTime(t0), 1800u);
  t.join();
  EXPECT_FALSE(server.IsReady());
}

// ---- Bluetooth RFCOMM server -----------------------------------------------------------

TEST(BtServerPort, OpenFailsCleanlyWithoutBluetooth) {
  int probe = ::socket(31, SOCK_STREAM, 3);
  if (probe >= 0) {
    CloseFd(probe);
    GTEST_SKIP() << "this machine has Bluetooth sockets";
  }
  const int fds = qx::test::CountOpenFds();
  CBtServerPort p;
  EXPECT_EQ(p.GetPortType(), PortTypeBtServer);
  for (const char* ch : {"1", "5", "0", "99", "x"}) {
    EXPECT_FALSE(p.Open(ch)) << ch;
    EXPECT_FALSE(p.IsReady());
  }
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_FALSE(p.SetPower(true));
  uint8_t buf[4];
  EXPECT_EQ(p.ReadBlock(buf, 4), 0);
  EXPECT_EQ(p.Write(bytes("x"), 1), 0);
  EXPECT_LT(OSAL_DeltaTime(t0), 200u);
  EXPECT_TRUE(p.SetPower(false));
  p.Close();
  EXPECT_EQ(qx::test::CountOpenFds(), fds);
}

}  // namespace
