// Peers that vanish without a word. The test thread moves into a network
// namespace of its own (its loopback and nothing else), and a second
// namespace, joined to it by a veth pair, holds the peers' sockets and
// address. Cutting the link leaves every connection of the peers half-open:
// from then on nothing, no FIN and no RST, reaches the test's side, and a
// connection to the peers' address waits in vain. A device program the
// test thread starts afterwards lives in the test's namespace, so it may
// listen on every interface: there is no other network there.
//
// Needs CAP_NET_ADMIN and iproute2's ip; when either is missing ok() is
// false and reason() says why (the test skips with it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::test {

class VanishingPeers {
 public:
  static constexpr const char* kHostAddress = "10.213.0.1";
  static constexpr const char* kPeerAddress = "10.213.0.2";

  VanishingPeers();
  // Closes what is still open and returns the thread to its namespace.
  ~VanishingPeers();
  VanishingPeers(const VanishingPeers&) = delete;
  VanishingPeers& operator=(const VanishingPeers&) = delete;

  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }

  // n blocking TCP connections from the peers' side to kHostAddress:port,
  // each within timeoutMs; the descriptors (owned here, closed by the
  // destructor), fewer when a connect failed.
  std::vector<int> Connect(uint16_t port, int n, int timeoutMs = 5000);
  // Cuts the link: the peers are gone, their connections half-open.
  bool Cut();

 private:
  bool Ip(const std::vector<std::string>& args);

  bool ok_ = false;
  std::string reason_;
  std::string ip_;        // the ip program
  int ownNs_ = -1;        // the namespace the thread came from
  int peerNs_ = -1;       // the peers' namespace
  std::string peerPath_;  // /proc/PID/fd/N of peerNs_, for ip
  bool linked_ = false;
  bool cut_ = false;
  std::vector<int> fds_;
};

}  // namespace qx::test
