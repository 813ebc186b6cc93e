/*
 * Small RAII wrappers over IPv4 stream sockets, plus a descriptor count. Each constructor keeps
 * its socket in a local until the last setup step has worked, so a failure leaves fd_ at -1. Input
 * is waited for with poll and then read without blocking. Calls that read in several pieces
 * measure them all against one steady-clock deadline, so a slow trickle of data cannot stretch the
 * time-out.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qx::test {
namespace {

sockaddr_in loopback(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// After a bind to port 0 the kernel has picked the number, and getsockname is how it is learned; 0
// means the query failed.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
  return ntohs(a.sin_port);
}

// Positive when a read or accept will not block, which includes a hang-up or an error; 0 on
// time-out.
int waitIn(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}

long msLeft(std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
      .count();
}

}  // namespace

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

TcpListener::TcpListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = boundPort(fd);
}

TcpListener::~TcpListener() { CloseFd(fd_); }

int TcpListener::accept(int timeoutMs) {
  if (waitIn(fd_, timeoutMs) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

TcpClient::TcpClient(uint16_t port, const char* fromAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (fromAddress) {
    sockaddr_in from = loopback(0, fromAddress);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return;
    }
  }
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

TcpClient::~TcpClient() { close(); }

bool TcpClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The request is capped at what is still missing, so bytes beyond n stay in the socket for the
// next call.
std::string TcpClient::recv(size_t n, int timeoutMs) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    long left = msLeft(end);
    if (left <= 0 || waitIn(fd_, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (r <= 0) {
      // Readiness that brought no data goes back to poll with the time left instead of ending the
      // read.
      if (r < 0 && errno == EAGAIN) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string TcpClient::recvOnce(size_t max, int timeoutMs) {
  if (waitIn(fd_, timeoutMs) <= 0) return {};
  std::string buf(max, '\0');
  ssize_t r = ::recv(fd_, buf.data(), max, MSG_DONTWAIT);
  if (r <= 0) return {};
  buf.resize(static_cast<size_t>(r));
  return buf;
}

// End of stream and any hard error both count as closed; false means that time ran out or poll
// failed.
bool TcpClient::waitClosed(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    long left = msLeft(end);
    if (left <= 0 || waitIn(fd_, static_cast<int>(left)) <= 0) return false;
    char buf[256];
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0 && errno != EAGAIN) return true;
  }
}

// Setting -1 lets the destructor run after an explicit close without closing a reused descriptor
// number.
void TcpClient::close() {
  CloseFd(fd_);
  fd_ = -1;
}

void TcpClient::reset() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close drop unsent data and send RST.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

PortReservation::PortReservation() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = boundPort(fd);
}

PortReservation::~PortReservation() { release(); }

// port_ keeps its value, so port() and text() still give the number afterwards.
void PortReservation::release() {
  CloseFd(fd_);
  fd_ = -1;
}

int CountOpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory stream itself
  }
  return n;
}

}  // namespace qx::test
