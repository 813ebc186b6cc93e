// Error mapping, generic close and small text helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "osal/osal.h"
#include "osal/osal_internal.h"

namespace {
// One code per thread, so a failure on one thread cannot overwrite the code another is about to
// read.
thread_local int t_errno = 0;
}

// Several errno values share a code, such as EACCES, EPERM and EROFS, so the mapping cannot be
// reversed. It only returns the code; storing it with OSAL_setErrno is up to the caller.
int OSAL_mapErrno(int e) {
  switch (e) {
    case 0: return OSAL_OK;
    case ETIMEDOUT: return OSAL_TIMEOUT;
    case EINVAL: return OSAL_ERR_INVAL;
    case EBADF: return OSAL_ERR_BADF;
    case ENOMEM: return OSAL_ERR_NOMEM;
    case EACCES: case EPERM: case EROFS: return OSAL_ERR_ACCES;
    case EADDRINUSE: return OSAL_ERR_ADDRINUSE;
    case EADDRNOTAVAIL: return OSAL_ERR_ADDRNOTAVAIL;
    case ECONNREFUSED: return OSAL_ERR_CONNREFUSED;
    case ECONNRESET: return OSAL_ERR_CONNRESET;
    case ENOTCONN: return OSAL_ERR_NOTCONN;
    case EPIPE: return OSAL_ERR_PIPE;
    case EHOSTUNREACH: case EHOSTDOWN: return OSAL_ERR_HOSTUNREACH;
    case EINPROGRESS: return OSAL_ERR_INPROGRESS;
    case EALREADY: return OSAL_ERR_ALREADY;
    case EISCONN: return OSAL_ERR_ISCONN;
    case EINTR: return OSAL_ERR_INTR;
    case ENETUNREACH: case ENETDOWN: return OSAL_ERR_NETUNREACH;
    case EAFNOSUPPORT: case EPFNOSUPPORT: return OSAL_ERR_AFNOSUPPORT;
    case ENOTSOCK: return OSAL_ERR_NOTSOCK;
    case EMFILE: case ENFILE: return OSAL_ERR_MFILE;
    case ENOBUFS: return OSAL_ERR_NOBUFS;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both and a second
    // label would not compile.
    case EAGAIN: return OSAL_ERR_WOULDBLOCK;
    case EOPNOTSUPP: return OSAL_ERR_OPNOTSUPP;
    case ECONNABORTED: return OSAL_ERR_CONNABORTED;
    case EMSGSIZE: return OSAL_ERR_MSGSIZE;
    case EEXIST: return OSAL_ERR_EXIST;
    case ENOTEMPTY: return OSAL_ERR_NOTEMPTY;
    case ENOSPC: case EDQUOT: return OSAL_ERR_NOSPC;
    case EISDIR: return OSAL_ERR_ISDIR;
    case ENOTDIR: return OSAL_ERR_NOTDIR;
    case ENOSYS: case ENOTTY: return OSAL_ERR_NOTSUP;
    case ENOENT: return OSAL_ERR_NOENT;
    case ERANGE: case ENAMETOOLONG: case EOVERFLOW: return OSAL_ERR_RANGE;
    case EIO: return OSAL_ERR_IO;
    case ESRCH: return OSAL_ERR_SRCH;
    case ECHILD: return OSAL_ERR_CHILD;
    default: return OSAL_ERROR;
  }
}

int OSAL_errno() { return t_errno; }
void OSAL_setErrno(int s) { t_errno = s; }

// The answers are string literals: they stay valid for good and must not be freed. A new status
// code needs a case here, or it reads "unknown".
const char* OSAL_statusText(int s) {
  switch (s) {
    case OSAL_OK: return "ok";
    case OSAL_ERROR: return "failure";
    case OSAL_TIMEOUT: return "time-out";
    case OSAL_ERR_INVAL: return "invalid argument";
    case OSAL_ERR_BADF: return "invalid handle";
    case OSAL_ERR_NOMEM: return "out of memory";
    case OSAL_ERR_ACCES: return "access denied";
    case OSAL_ERR_ADDRINUSE: return "address in use";
    case OSAL_ERR_ADDRNOTAVAIL: return "address not available";
    case OSAL_ERR_CONNREFUSED: return "connection refused";
    case OSAL_ERR_CONNRESET: return "connection reset";
    case OSAL_ERR_NOTCONN: return "not connected";
    case OSAL_ERR_PIPE: return "broken pipe";
    case OSAL_ERR_HOSTUNREACH: return "host unreachable";
    case OSAL_ERR_INPROGRESS: return "in progress";
    case OSAL_ERR_ALREADY: return "already in progress";
    case OSAL_ERR_ISCONN: return "already connected";
    case OSAL_ERR_INTR: return "interrupted";
    case OSAL_ERR_NETUNREACH: return "network unreachable";
    case OSAL_ERR_AFNOSUPPORT: return "address family not supported";
    case OSAL_ERR_NOTSOCK: return "not a socket";
    case OSAL_ERR_MFILE: return "too many open files";
    case OSAL_ERR_NOBUFS: return "no buffer space";
    case OSAL_ERR_WOULDBLOCK: return "would block";
    case OSAL_ERR_OPNOTSUPP: return "operation not supported";
    case OSAL_ERR_CONNABORTED: return "connection aborted";
    case OSAL_ERR_MSGSIZE: return "message too long";
    case OSAL_ERR_EXIST: return "exists";
    case OSAL_ERR_NOTEMPTY: return "not empty";
    case OSAL_ERR_NOSPC: return "no space";
    case OSAL_ERR_ISDIR: return "is a directory";
    case OSAL_ERR_NOTDIR: return "not a directory";
    case OSAL_ERR_NOTSUP: return "not supported";
    case OSAL_ERR_NODATA: return "no data";
    case OSAL_ERR_NOENT: return "not found";
    case OSAL_ERR_NOTOWNER: return "not owner";
    case OSAL_ERR_FULL: return "full";
    case OSAL_ERR_EMPTY: return "empty";
    case OSAL_ERR_RANGE: return "out of range";
    case OSAL_ERR_IO: return "i/o error";
    case OSAL_ERR_SRCH: return "no such process";
    case OSAL_ERR_CHILD: return "no child process";
    default: return "unknown";
  }
}

int OSAL_closeHandle(OSAL_HANDLE h) {
  osal::Kind k;
  {
    // The lock ends with this block. The delete functions are called without it, because
    // OSAL_driverClose takes bigLock itself and one thread cannot lock a std::mutex twice.
    std::lock_guard<std::mutex> g(osal::bigLock());
    if (!osal::isLive(h)) return OSAL_ERR_BADF;
    k = h->kind;
  }
  switch (k) {
    case osal::Kind::Mutex: return OSAL_mutex_delete(h);
    case osal::Kind::Event: return OSAL_event_delete(h);
    case osal::Kind::Mailbox: return OSAL_mailbox_delete(h);
    case osal::Kind::Timer: return OSAL_timer_delete(h);
    case osal::Kind::TimerContext: return OSAL_timerContext_delete(h);
    case osal::Kind::Thread: return OSAL_thread_delete(h);
    case osal::Kind::Device: return OSAL_driverClose(h);
    case osal::Kind::Notify: return OSAL_findCloseChangeNotification(h);
    case osal::Kind::WaitFd: return OSAL_ERR_BADF;  // owned by its device
  }
  // Reached only when kind holds a value outside the cases above. With no default in the switch,
  // the compiler can warn about a new Kind that has no case.
  return OSAL_ERR_BADF;
}

namespace osal {

// Example: in "  a b \n" the first kept character is at 2 and the last at 4, so 3 characters, "a
// b", are copied. Text of white space alone gives an empty string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The caller's text is assigned only after the whole file was read, so a failure leaves it as it
// was. An empty file is a success with empty text; a missing one returns false.
bool readTextFile(const std::string& path, std::string* out) {
  // Plain reads: knobs are read on request paths, and a stream costs more
  // than the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    // Only a read of 0 bytes marks the end; a read shorter than the buffer does not.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(text);
  return true;
}

// The folder is made only when the file cannot be: device records are
// written every second and their folders exist.
static int openMakingParent(const std::string& path, const std::string& file, int flags) {
  int fd = ::open(file.c_str(), flags, 0644);
  // Only ENOENT can mean a missing folder. Other errors go back at once, with errno as open left
  // it.
  if (fd >= 0 || errno != ENOENT) return fd;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || !OSAL_makeDirs(path.substr(0, slash))) return -1;
  return ::open(file.c_str(), flags, 0644);
}

// Builds the new text in a temporary file and renames it over the target, so a reader opens either
// the old text or the whole new one. When a step fails, the old file stays in place.
bool writeTextFileAtomic(const std::string& path, const std::string& text) {
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  // Process and thread id keep concurrent writers apart: "a/state" becomes "a/state.tmp12_34" for
  // process 12, thread 34.
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(currentTid());
  int fd = openMakingParent(path, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Keeps the file open between calls and overwrites it from the start, which spares a record
// written every second the temporary file and rename of writeTextFileAtomic.
bool InPlaceRecord::write(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> g(m_);
  struct stat st {};
  // The open descriptor would still lead to the old file after a delete or a replacement, so
  // device and inode at the path are compared with the remembered ones at every write.
  const bool same = fd_ >= 0 && path == path_ && ::stat(path.c_str(), &st) == 0 &&
                    static_cast<uint64_t>(st.st_dev) == dev_ && static_cast<uint64_t>(st.st_ino) == ino_;
  if (!same) {
    if (fd_ >= 0) ::close(fd_);
    // Opened without O_TRUNC: old bytes stay until they are overwritten, and the fstat below gets
    // their length for the cut at the end.
    fd_ = openMakingParent(path, path, O_RDWR | O_CREAT | O_CLOEXEC);
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      if (fd_ >= 0) ::close(fd_);
      // Marks the record as closed, so the next call opens the file again instead of using a
      // closed descriptor.
      fd_ = -1;
      return false;
    }
    path_ = path;
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // The size dates from before the write. Example: 40 old bytes and 38 new ones leave 2 stale
  // bytes, which are cut off here; an equal or longer text needs no cut.
  if (static_cast<uint64_t>(st.st_size) > bytes.size() && ::ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0)
    return false;
  return true;
}

bool appendTextFile(const std::string& path, const std::string& text) {
  int fd = openMakingParent(path, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes out in one write with O_APPEND, which places it at the current end even when
  // others append too. A partial write counts as a failure.
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace osal
