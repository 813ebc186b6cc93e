// Socket wrappers on the loopback interface, ephemeral ports only.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>

#include "osal/osal.h"

namespace {

// Takes the socket wrappers through a whole TCP connection on the loopback interface, then a
// refused one, then the address helpers. Listeners bind to port 0 and read the port they were
// given back into the same address, which the client then connects to. Sockets are switched to
// non-blocking, so each step that may take time is followed by a bounded wait before its result is
// used.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(OsalSocket, NonBlockingConnectAcceptSendReceive) {
  int ls = OSAL_createSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(OSAL_bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), OSAL_OK);
  ASSERT_EQ(OSAL_listen(ls, 16), OSAL_OK);
  socklen_t len = sizeof a;
  // Must follow the bind: it replaces port 0 in a with the real one, needed for the connect below.
  ASSERT_EQ(OSAL_getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), OSAL_OK);
  uint32_t on = 1;
  ASSERT_EQ(OSAL_ioctlsocket(ls, OSAL_FIONBIO, &on), OSAL_OK);
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  // No client has connected yet, so a non-blocking accept fails at once.
  EXPECT_EQ(OSAL_accept(ls, reinterpret_cast<sockaddr*>(&peer), &pl), -1);
  EXPECT_EQ(OSAL_errno(), OSAL_ERR_WOULDBLOCK);

  int c = OSAL_createSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(OSAL_setNonBlocking(c, true), OSAL_OK);
  int r = OSAL_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // On loopback the connect may finish at once or still be under way; both are right.
  EXPECT_TRUE(r == OSAL_OK || r == OSAL_ERR_INPROGRESS) << r;
  EXPECT_EQ(OSAL_waitWritable(c, 2000), OSAL_OK);
  // A socket also turns writable when its connect has failed, so the pending error is what tells
  // the two apart.
  EXPECT_EQ(OSAL_socketError(c), OSAL_OK);
  ASSERT_EQ(OSAL_waitReadable(ls, 2000), OSAL_OK);
  int s = OSAL_accept(ls, reinterpret_cast<sockaddr*>(&peer), &pl);
  ASSERT_GE(s, 0);
  EXPECT_EQ(OSAL_get_in_addr_byte(reinterpret_cast<sockaddr*>(&peer), 0), 127);
  EXPECT_EQ(OSAL_inet_ntoa(reinterpret_cast<sockaddr*>(&peer)), "127.0.0.1");

  EXPECT_EQ(OSAL_send(c, "ping", 4, 0), 4);
  ASSERT_EQ(OSAL_waitReadable(s, 2000), OSAL_OK);
  char buf[8] = {0};
  EXPECT_EQ(OSAL_recv(s, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(OSAL_waitReadable(s, 20), OSAL_TIMEOUT);
  // Ends only the sending direction of c, which makes s readable with a length of 0.
  EXPECT_EQ(OSAL_shutdown(c, SHUT_WR), OSAL_OK);
  ASSERT_EQ(OSAL_waitReadable(s, 2000), OSAL_OK);
  EXPECT_EQ(OSAL_recv(s, buf, sizeof buf, 0), 0);  // orderly end
  EXPECT_EQ(OSAL_closesocket(s), OSAL_OK);
  // the peer has gone: a send fails without raising SIGPIPE
  OSAL_sleep(20);
  int sent = 0;
  // Stops at the first send that fails; a few tries are allowed in case one is still accepted.
  for (int i = 0; i < 20 && sent >= 0; ++i) sent = OSAL_send(c, "x", 1, 0);
  EXPECT_EQ(sent, -1);
  EXPECT_TRUE(OSAL_errno() == OSAL_ERR_PIPE || OSAL_errno() == OSAL_ERR_CONNRESET) << OSAL_errno();
  OSAL_closesocket(c);
  OSAL_closesocket(ls);
}

TEST(OsalSocket, RefusedConnectionIsReported) {
  int ls = OSAL_createSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  OSAL_bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  OSAL_getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind served only to learn a port number that was free.
  OSAL_closesocket(ls);  // nobody listens on that port now
  int c = OSAL_createSocket(AF_INET, SOCK_STREAM, 0);
  OSAL_setNonBlocking(c, true);
  int r = OSAL_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A refusal may come straight from the connect or only after the wait. In the second case the
  // socket's pending error replaces r, so one check covers both ways.
  if (r == OSAL_ERR_INPROGRESS) {
    int w = OSAL_waitWritable(c, 2000);
    EXPECT_TRUE(w == OSAL_OK || w == OSAL_ERR_CONNREFUSED);
    r = OSAL_socketError(c);
  }
  EXPECT_EQ(r, OSAL_ERR_CONNREFUSED);
  OSAL_closesocket(c);
}

TEST(OsalSocket, AddressHelpers) {
  uint32_t addr = 0;
  EXPECT_TRUE(OSAL_inet_addr("10.0.0.5", &addr));
  EXPECT_EQ(addr, htonl(0x0A000005));
  // All four parts are required, though the classic inet_addr also takes shorter forms.
  EXPECT_FALSE(OSAL_inet_addr("10.0.0", &addr));
  EXPECT_FALSE(OSAL_inet_addr("host.example", &addr));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(OSAL_getaddrinfo("127.0.0.1", "502", &hints, &res), OSAL_OK);
  // Byte 0 is the first part of the address and byte 3 the last, here the 1 of 127.0.0.1.
  EXPECT_EQ(OSAL_get_in_addr_byte(res->ai_addr, 3), 1);
  OSAL_freeaddrinfo(res);
  char name[64];
  EXPECT_EQ(OSAL_gethostname(name, sizeof name), OSAL_OK);
  EXPECT_GT(std::strlen(name), 0u);
}

}  // namespace
