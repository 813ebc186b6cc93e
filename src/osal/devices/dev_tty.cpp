/*
 * Opens a host tty in raw, non-blocking mode and writes to it under one overall deadline that a
 * byte in the abort pipe can cut short. openTtyLine hands out the line and both pipe ends; a
 * TtyDevice built on such descriptors owns them and closes them in its destructor. Its wait object
 * covers the line and the pipe's read end and stays registered for the device's lifetime.
 */
#include "osal/devices/dev_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "osal/osal_serial.h"

namespace osal {

TtyDevice::TtyDevice(std::string name, int fd, int abortR, int abortW)
    : name_(std::move(name)), fd_(fd), abortR_(abortR), abortW_(abortW) {
  wait_.fd = fd_;
  wait_.abortFd = abortR_;
  registerObject(&wait_);
}

TtyDevice::~TtyDevice() {
  {
    std::lock_guard<std::mutex> g(bigLock());
    // Unregistered before the closes below, since the kernel may give the same descriptor numbers
    // to the next open.
    unregisterObject(&wait_);
  }
  ::close(fd_);
  ::close(abortR_);
  ::close(abortW_);
}

int TtyDevice::writeWithin(const void* data, uint32_t len, uint32_t* n, uint64_t timeoutMs) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t put = 0;
  const uint64_t start = nowMs();
  while (put < len) {
    ssize_t w = ::write(fd_, p + put, len - put);
    if (w > 0) {
      put += static_cast<uint32_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      if (n) *n = put;
      return OSAL_mapErrno(errno);
    }
    // Checked after a write attempt, so a timeout of 0 still tries once, and the subtraction for
    // poll cannot wrap.
    uint64_t el = nowMs() - start;
    if (el >= timeoutMs) break;
    pollfd pf[2] = {{fd_, POLLOUT, 0}, {abortR_, POLLIN, 0}};
    int pr = ::poll(pf, 2, static_cast<int>(timeoutMs - el));
    if (pr > 0 && (pf[1].revents & POLLIN)) break;
  }
  if (n) *n = put;
  return put == len ? OSAL_OK : OSAL_TIMEOUT;
}

void TtyDevice::abortNow() {
  char c = 1;
  ssize_t r = ::write(abortW_, &c, 1);
  (void)r;
}

std::string TtyDevice::fileName() const {
  std::string f = name_;
  if (!f.empty() && f.back() == ':') f.pop_back();
  return f;
}

bool openTtyLine(const std::string& name, int* fd, int abortPipe[2]) {
  std::string path = OSAL_serialMapLookup(name.c_str());
  if (path.empty()) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return false;
  }
  // O_NONBLOCK makes a full line answer EAGAIN, which leaves the waiting to poll, where an abort
  // is noticed.
  int f = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) {
    OSAL_setErrno(OSAL_mapErrno(errno));
    return false;
  }
  termios t;
  if (tcgetattr(f, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(f, TCSANOW, &t);
  }
  if (::pipe2(abortPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(f);
    OSAL_setErrno(OSAL_mapErrno(errno));
    return false;
  }
  *fd = f;
  return true;
}

}  // namespace osal
