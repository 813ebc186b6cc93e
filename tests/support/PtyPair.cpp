/*
 * Opens the pair, keeps both descriptors for the object's life and moves bytes through the master,
 * which is non-blocking. Both transfer loops therefore try the call first and poll only when it
 * yields nothing.
 */
#include "support/PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "osal/osal_serial.h"

namespace qx::test {

PtyPair::PtyPair() {
  char name[PATH_MAX] = {0};
  int m = -1, s = -1;
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return;
  // Raw mode stops the terminal layer from echoing bytes or translating line ends, which would
  // corrupt binary traffic.
  termios t;
  if (::tcgetattr(s, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  master_ = m;
  slave_ = s;
  slavePath_ = name;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

// The one-second limit applies to each stall for room, not to the whole transfer.
bool PtyPair::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
  }
  return true;
}

// Reading comes before the deadline check, so a time-out of 0 still returns what is already
// waiting.
std::string PtyPair::read(size_t n, int timeoutMs) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    char buf[256];
    ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return out;
}

void PtyPair::mapAs(const char* deviceName) const { OSAL_serialMapSet(deviceName, slavePath_.c_str()); }

}  // namespace qx::test
