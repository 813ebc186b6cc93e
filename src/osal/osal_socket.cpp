// Socket wrappers with errno mapping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osal/osal_device.h"
#include "osal/osal_internal.h"
#include "osal/osal_socket.h"

namespace {
// Must come straight after the failed call, before anything else can overwrite errno.
int failStatus() {
  int s = OSAL_mapErrno(errno);
  OSAL_setErrno(s);
  return s;
}
// The counterpart of failStatus for calls whose result is a count or descriptor, where a status
// code could be mistaken for a valid answer.
int failCount() {
  OSAL_setErrno(OSAL_mapErrno(errno));
  return -1;
}
int ok() {
  OSAL_setErrno(OSAL_OK);
  return OSAL_OK;
}
}  // namespace

int OSAL_createSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? failCount() : fd;
}
int OSAL_connect(int fd, const sockaddr* a, socklen_t l) {
  for (;;) {
    if (::connect(fd, a, l) == 0) return ok();
    if (errno != EINTR) return failStatus();
    // Reported as in progress, so the caller can treat it like a non-blocking connect: wait with
    // OSAL_waitWritable, then ask OSAL_socketError for the outcome.
    errno = EINPROGRESS;  // an interrupted connect goes on in the background
    return failStatus();
  }
}
int OSAL_bind(int fd, const sockaddr* a, socklen_t l) { return ::bind(fd, a, l) == 0 ? ok() : failStatus(); }
int OSAL_listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? ok() : failStatus(); }
int OSAL_accept(int fd, sockaddr* a, socklen_t* l) {
  for (;;) {
    // The flag is set in the same call that makes the descriptor, so no exec in another thread can
    // inherit it in between.
    int r = ::accept4(fd, a, l, SOCK_CLOEXEC);
    if (r >= 0) return r;
    if (errno != EINTR) return failCount();
  }
}
int OSAL_setsockopt(int fd, int level, int name, const void* v, socklen_t l) {
  return ::setsockopt(fd, level, name, v, l) == 0 ? ok() : failStatus();
}
int OSAL_getsockopt(int fd, int level, int name, void* v, socklen_t* l) {
  return ::getsockopt(fd, level, name, v, l) == 0 ? ok() : failStatus();
}
int OSAL_send(int fd, const void* d, size_t len, int flags) {
  for (;;) {
    // With MSG_NOSIGNAL a closed peer shows up as an error instead of SIGPIPE. The count may be
    // less than len, and sending the rest is up to the caller.
    ssize_t n = ::send(fd, d, len, flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return failCount();
  }
}
int OSAL_recv(int fd, void* b, size_t len, int flags) {
  for (;;) {
    ssize_t n = ::recv(fd, b, len, flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return failCount();
  }
}
int OSAL_shutdown(int fd, int how) { return ::shutdown(fd, how) == 0 ? ok() : failStatus(); }
int OSAL_closesocket(int fd) {
  if (fd < 0) return OSAL_ERR_BADF;
  // Not retried on EINTR: Linux has already released the descriptor by then, and a second close
  // could hit one just opened by another thread.
  return ::close(fd) == 0 ? ok() : failStatus();
}
int OSAL_ioctlsocket(int fd, uint32_t command, uint32_t* arg) {
  // Handled through fcntl rather than ioctl; a null arg counts as off.
  if (command == OSAL_FIONBIO) return OSAL_setNonBlocking(fd, arg && *arg);
  // The kernel works on a local int, and *arg is only updated when the call succeeds.
  int v = arg ? static_cast<int>(*arg) : 0;
  if (::ioctl(fd, command, &v) != 0) return failStatus();
  if (arg) *arg = static_cast<uint32_t>(v);
  return ok();
}
int OSAL_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  int rc = ::getaddrinfo(host, service, hints, res);
  if (rc == 0) return ok();
  // getaddrinfo returns its own codes, and errno means something only with EAI_SYSTEM. Everything
  // else except lack of memory, such as EAI_NONAME, becomes OSAL_ERR_NOENT.
  int s = rc == EAI_SYSTEM ? OSAL_mapErrno(errno) : rc == EAI_MEMORY ? OSAL_ERR_NOMEM : OSAL_ERR_NOENT;
  OSAL_setErrno(s);
  return s;
}
void OSAL_freeaddrinfo(addrinfo* r) {
  if (r) ::freeaddrinfo(r);
}
int OSAL_getsockname(int fd, sockaddr* a, socklen_t* l) { return ::getsockname(fd, a, l) == 0 ? ok() : failStatus(); }
int OSAL_getpeername(int fd, sockaddr* a, socklen_t* l) { return ::getpeername(fd, a, l) == 0 ? ok() : failStatus(); }
int OSAL_poll(pollfd* fds, uint32_t count, int timeoutMs) {
  // Unlike send and recv, this is not retried on EINTR, since a retry would start the full
  // time-out again. The caller sees -1.
  int r = ::poll(fds, count, timeoutMs);
  if (r < 0) OSAL_setErrno(OSAL_mapErrno(errno));
  return r;
}

int OSAL_wakeDescriptor() {
  // Non-blocking, so a signaller cannot get stuck in write if the counter is full.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) OSAL_setErrno(OSAL_mapErrno(errno));
  return fd;
}

void OSAL_wakeDescriptorSignal(int fd) {
  if (fd < 0) return;
  // Never read back: the count stays above zero, so the descriptor stays
  // readable.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

int OSAL_setNonBlocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes.
  int f = ::fcntl(fd, F_GETFL);
  if (f < 0) return failStatus();
  f = on ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, f) == 0 ? ok() : failStatus();
}

static int setTimeout(int fd, int opt, uint32_t ms) {
  timeval tv;
  // 2500 ms becomes 2 s and 500000 µs. Zero ms gives a zero timeval, which the socket takes as no
  // time-out.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return OSAL_setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}
int OSAL_setRecvTimeout(int fd, uint32_t ms) { return setTimeout(fd, SO_RCVTIMEO, ms); }
int OSAL_setSendTimeout(int fd, uint32_t ms) { return setTimeout(fd, SO_SNDTIMEO, ms); }

static int waitFor(int fd, short events, uint32_t ms) {
  pollfd p{fd, events, 0};
  // 0xFFFFFFFF becomes -1, which makes poll wait without limit.
  int r = ::poll(&p, 1, ms == 0xFFFFFFFFu ? -1 : static_cast<int>(ms));
  if (r < 0) return failStatus();
  if (r == 0) return OSAL_TIMEOUT;
  if (p.revents & POLLNVAL) return OSAL_ERR_BADF;
  // An error or hang-up counts only when the wanted event is absent, so data that arrived before
  // the peer closed can still be read. A hang-up with no pending error is answered as a reset
  // connection.
  if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & events)) {
    int e = OSAL_socketError(fd);
    return e ? e : OSAL_ERR_CONNRESET;
  }
  return OSAL_OK;
}
int OSAL_waitReadable(int fd, uint32_t ms) { return waitFor(fd, POLLIN, ms); }
int OSAL_waitWritable(int fd, uint32_t ms) { return waitFor(fd, POLLOUT, ms); }

int OSAL_socketError(int fd) {
  int e = 0;
  socklen_t l = sizeof e;
  // Reading SO_ERROR also clears it, so the pending error is delivered once and the caller has to
  // keep it.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) != 0) return OSAL_mapErrno(errno);
  return OSAL_mapErrno(e);
}

int OSAL_get_in_addr_byte(const sockaddr* addr, int index) {
  if (!addr || addr->sa_family != AF_INET || index < 0 || index > 3) return -1;
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
  return b[index];
}

std::string OSAL_inet_ntoa(const sockaddr* addr) {
  if (!addr || addr->sa_family != AF_INET) return {};
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  return buf;
}

bool OSAL_inet_addr(const char* text, uint32_t* a) {
  in_addr v;
  // inet_pton wants all four decimal parts, so a short form such as "10.1" is refused.
  if (!text || ::inet_pton(AF_INET, text, &v) != 1) return false;
  if (a) *a = v.s_addr;
  return true;
}

int OSAL_gethostname(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return OSAL_ERR_INVAL;
  std::string name;
  if (!OSAL_devKnob("network/hostname", &name) || name.empty()) {
    // Zeroed and filled to one byte less than its size, so the name is terminated even if
    // gethostname cuts it.
    char h[256] = {0};
    if (::gethostname(h, sizeof h - 1) != 0) return failStatus();
    name = h;
  }
  std::strncpy(buffer, name.c_str(), size - 1);
  // strncpy adds no NUL when the name fills the space. With size 4, "device" is cut to "dev" and
  // ended here.
  buffer[size - 1] = 0;
  return OSAL_OK;
}
