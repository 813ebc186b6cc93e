// TCP on 127.0.0.1 for tests: a plain listener and client the port under
// test talks to, a port-number reservation for servers that must be given
// a number, and a count of the process's open descriptors (leak checks).
#pragma once

#include <cstdint>
#include <string>

namespace qx::test {

// Listens on 127.0.0.1 on an ephemeral port.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // An accepted descriptor (close it with CloseFd), -1 on time-out.
  int accept(int timeoutMs);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A client socket on 127.0.0.1 (or another loopback address).
class TcpClient {
 public:
  explicit TcpClient(uint16_t port, const char* fromAddress = nullptr);
  explicit TcpClient(int connectedFd) : fd_(connectedFd) {}
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // Reads until n bytes, EOF or the time-out.
  std::string recv(size_t n, int timeoutMs);
  // One recv call after waiting up to timeoutMs for input ("" on none).
  std::string recvOnce(size_t max, int timeoutMs);
  // True when the peer closed (EOF or reset) within timeoutMs; data that
  // comes first is discarded.
  bool waitClosed(int timeoutMs);
  void close();
  // Closes with a reset instead of a FIN.
  void reset();

 private:
  int fd_ = -1;
};

void CloseFd(int fd);

// Keeps a port number taken (bound, not listening, SO_REUSEADDR) so that a
// server given that number is the only one listening on it.
class PortReservation {
 public:
  PortReservation();
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }
  void release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Open descriptors of this process (/proc/self/fd).
int CountOpenFds();

}  // namespace qx::test
