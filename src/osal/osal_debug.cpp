// Debug print: stderr echo and the debug log file under the root.
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "osal/osal_debug.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"

uint32_t DBGMASK = 0xFFFFFFFFu;

namespace {

std::mutex& dbgLock() {
  static auto* m = new std::mutex;  // never destroyed: threads may print during exit
  return *m;
}
// Atomic because the raw helpers read it without dbgLock: a crash handler must not wait for a
// lock.
std::atomic<int> g_logFd{-1};
std::atomic<int> g_echo{-1};  // -1: not read from the environment yet

bool echoOn() {
  int v = g_echo.load();
  // The environment is read at the first print only. A call of OSAL_setDebugEcho before that
  // leaves 0 or 1 here, so the variable is then ignored.
  if (v < 0) {
    const char* e = std::getenv("QX_DBG_STDERR");
    v = (e && std::strcmp(e, "0") == 0) ? 0 : 1;
    g_echo = v;
  }
  return v == 1;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(const char* text, size_t n) {
  // Empty text counts as lacking a newline and prints an empty line.
  bool nl = n == 0 || text[n - 1] != '\n';
  // Held over text and newline, so lines of different threads do not mix and DbgUseFile cannot
  // close the file in between.
  std::lock_guard<std::mutex> g(dbgLock());
  int fd = g_logFd.load();
  if (fd >= 0) {
    writeAll(fd, text, n);
    if (nl) writeAll(fd, "\n", 1);
  }
  if (echoOn()) {
    writeAll(2, text, n);
    if (nl) writeAll(2, "\n", 1);
  }
}

}  // namespace

void PrintDebugStringV(const char* format, va_list args) {
  if (!format) return;
  char buf[1024];
  va_list copy;
  // The first vsnprintf uses up its argument list, and a long text needs the list a second time.
  va_copy(copy, args);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return;
  // Example: 1023 characters and the terminator just fill buf; 1024 go through the string below.
  if (static_cast<size_t>(n) < sizeof buf) {
    emit(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  emit(big.data(), static_cast<size_t>(n));
}

void PrintDebugString(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PrintDebugStringV(format, ap);
  va_end(ap);
}

void PrintDebugString(int level, const char* file, int line) {
  // The location level prints whatever the mask says.
  if (level != OSAL_DBG_LOCATION && !(static_cast<uint32_t>(level) & DBGMASK)) return;
  PrintDebugString("%s:%d", OSAL_baseName(file), line);
}

void PrintDebugMask(uint32_t mask, const char* format, ...) {
  if (!(mask & DBGMASK)) return;
  va_list ap;
  va_start(ap, format);
  PrintDebugStringV(format, ap);
  va_end(ap);
}

const char* OSAL_baseName(const char* path) {
  if (!path) return "";
  const char* s = std::strrchr(path, '/');
  const char* b = std::strrchr(path, '\\');
  // The later separator of either kind wins: "a/b\c.cpp" gives "c.cpp". The result points into
  // path and lives only as long as it does.
  if (b && (!s || b > s)) s = b;
  return s ? s + 1 : path;
}

bool DbgUseFile(const char* devicePath) {
  std::lock_guard<std::mutex> g(dbgLock());
  // The old file is given up first, so a failed open leaves no log file at all.
  int old = g_logFd.exchange(-1);
  if (old >= 0) ::close(old);
  if (!devicePath || !*devicePath) return false;
  std::string host = OSAL_rootPath(devicePath);
  size_t slash = host.rfind('/');
  if (slash != std::string::npos && slash > 0) OSAL_makeDirs(host.substr(0, slash));
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  g_logFd = fd;
  return true;
}

void OSAL_setDebugEcho(bool on) { g_echo = on ? 1 : 0; }

int OSAL_debugLogFd() { return g_logFd.load(); }

void OSAL_debugWriteRaw(const char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  int fd = g_logFd.load();
  if (fd >= 0) writeAll(fd, text, n);
  // Written to stderr even when the echo is off.
  writeAll(2, text, n);
}

void OSAL_debugWriteRawInt(long value) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = 0;
  bool neg = value < 0;
  // Negated as unsigned, since the smallest long has no positive counterpart.
  unsigned long v = neg ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  // Digits are filled in from the end: 305 stores 5, 0, 3. The do loop makes 0 print as "0".
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (neg) *--p = '-';
  OSAL_debugWriteRaw(p);
}

void OSAL_debugBacktraceRaw() {
  void* frames[100];
  int n = ::backtrace(frames, 100);
  int fd = g_logFd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, 2);
}

// Read once by OSAL_start.
void osalDebugInitFromEnv() {
  const char* m = std::getenv("QX_DBGMASK");
  // Base 0 accepts "16" and "0x10" alike.
  if (m && *m) DBGMASK = static_cast<uint32_t>(std::strtoul(m, nullptr, 0));
}
