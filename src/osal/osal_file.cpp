// Files and directories on host paths; directory change notification.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "osal/osal_file.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"

namespace {

// Readers should only test this count for a difference, never for order, since it wraps from
// 4294967295 to 0. The release increment pairs with the acquire load in OSAL_fileChangeCount.
std::atomic<uint32_t> g_changes{0};

// After the system call: a watcher that sees the new count finds the
// change already queued.
void noteChange() { g_changes.fetch_add(1, std::memory_order_release); }

// Has to run before anything else can overwrite errno. noteChange touches only an atomic, which is
// why callers may put it between the system call and this. The mapped status is both stored and
// returned, so callers can write "return fail()".
int fail() {
  int s = OSAL_mapErrno(errno);
  OSAL_setErrno(s);
  return s;
}

// 11644473600 seconds lie between the two epochs, times 10000000 intervals of 100 ns per second.
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601 -> 1970

void tsToFileTime(const timespec& ts, _FILETIME* ft) {
  OSAL_unixNsToFileTime(static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec, ft);
}

// st describes the target when a link resolves, while name and isLink describe the path itself.
// NORMAL therefore means "not a directory", and is set together with the other bits.
uint32_t attributesOf(const struct stat& st, const char* name, bool isLink) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= OSAL_FILE_ATTRIBUTE_DIRECTORY;
  else a |= OSAL_FILE_ATTRIBUTE_NORMAL;
  // A single write bit for owner, group or others is enough to lose READONLY: 0444 has it, 0464
  // does not.
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= OSAL_FILE_ATTRIBUTE_READONLY;
  if (!S_ISDIR(st.st_mode) && (st.st_mode & S_IXUSR)) a |= OSAL_FILE_ATTRIBUTE_EXECUTABLE;
  if (name && name[0] == '.') a |= OSAL_FILE_ATTRIBUTE_HIDDEN;
  if (isLink) a |= OSAL_FILE_ATTRIBUTE_SYMLINK;
  return a;
}

const char* baseOf(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

}  // namespace

// ---- Files by handle ---------------------------------------------------

OSAL_FILE OSAL_createFile(const char* path, uint32_t access, uint32_t, uint32_t disposition,
                          uint32_t attributes) {
  if (!path) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return OSAL_INVALID_FILE;
  }
  int flags = O_CLOEXEC;
  bool r = access & OSAL_ACCESS_READ, w = access & OSAL_ACCESS_WRITE;
  // With neither access bit set the file is opened for reading.
  flags |= (r && w) ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    // O_EXCL makes the existence test and the creation one step, so of two processes creating the
    // same name only one succeeds.
    case OSAL_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case OSAL_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OSAL_OPEN_EXISTING: break;
    case OSAL_OPEN_ALWAYS: flags |= O_CREAT; break;
    case OSAL_TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      OSAL_setErrno(OSAL_ERR_INVAL);
      return OSAL_INVALID_FILE;
  }
  // The mode counts only when open creates the file, and the process umask is taken off it.
  // READONLY with EXECUTABLE gives 0444 | 0111 = 0555, EXECUTABLE alone 0755.
  mode_t mode = 0644;
  if (attributes & OSAL_FILE_ATTRIBUTE_READONLY) mode = 0444;
  if (attributes & OSAL_FILE_ATTRIBUTE_EXECUTABLE) mode |= 0111;
  int fd = ::open(path, flags, mode);
  // Counted even when open failed, and for a plain open for writing that has changed nothing yet;
  // an extra count costs a watcher one needless look, a missed one would hide a change.
  if (w || (flags & O_CREAT)) noteChange();
  if (fd < 0) {
    fail();
    return OSAL_INVALID_FILE;
  }
  return fd;
}

int OSAL_closeFile(OSAL_FILE f) {
  if (f < 0) return OSAL_ERR_BADF;
  return ::close(f) == 0 ? OSAL_OK : fail();
}

int OSAL_readFile(OSAL_FILE f, void* buffer, uint32_t len, uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (f < 0) return OSAL_ERR_BADF;
  uint32_t got = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  // read may deliver less than asked, so it is repeated until len bytes are in or the end is
  // reached. A caller recognises the end of the file by OSAL_OK with fewer bytes than len.
  while (got < len) {
    ssize_t n = ::read(f, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes that arrived before the failure are in the buffer already, so their count is
      // reported along with the error.
      if (bytesRead) *bytesRead = got;
      return fail();
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (bytesRead) *bytesRead = got;
  return OSAL_OK;
}

int OSAL_writeFile(OSAL_FILE f, const void* data, uint32_t len, uint32_t* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  if (f < 0) return OSAL_ERR_BADF;
  uint32_t put = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  while (put < len) {
    ssize_t n = ::write(f, p + put, len - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesWritten) *bytesWritten = put;
      // Earlier rounds may have put bytes into the file, so a failed write counts as a change too.
      noteChange();
      return fail();
    }
    put += static_cast<uint32_t>(n);
  }
  noteChange();
  if (bytesWritten) *bytesWritten = put;
  return OSAL_OK;
}

int OSAL_setFilePointer(OSAL_FILE f, int64_t offset, int origin, int64_t* newPosition) {
  if (f < 0) return OSAL_ERR_BADF;
  // Any origin other than 0, 1 or 2 becomes -1 and is refused before lseek sees it.
  int wh = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (wh < 0) return OSAL_ERR_INVAL;
  off_t r = ::lseek(f, static_cast<off_t>(offset), wh);
  if (r < 0) return fail();
  if (newPosition) *newPosition = r;
  return OSAL_OK;
}

int64_t OSAL_getFilePointer(OSAL_FILE f) {
  if (f < 0) return -1;
  off_t r = ::lseek(f, 0, SEEK_CUR);
  if (r < 0) fail();
  return r;
}

int64_t OSAL_getFileSize(OSAL_FILE f) {
  struct stat st;
  if (f < 0 || ::fstat(f, &st) != 0) return -1;
  return st.st_size;
}

// The file position does not move. At position 100, a 250-byte file is cut to 100 bytes, and a
// 40-byte file grows to 100 with zeros in the gap.
int OSAL_setEndOfFile(OSAL_FILE f) {
  int64_t pos = OSAL_getFilePointer(f);
  if (pos < 0) return OSAL_ERR_BADF;
  const int rc = ::ftruncate(f, static_cast<off_t>(pos));
  noteChange();
  return rc == 0 ? OSAL_OK : fail();
}

int OSAL_truncateFile(OSAL_FILE f, int64_t size) {
  if (f < 0) return OSAL_ERR_BADF;
  const int rc = ::ftruncate(f, static_cast<off_t>(size));
  noteChange();
  return rc == 0 ? OSAL_OK : fail();
}

int OSAL_allocateFile(OSAL_FILE f, int64_t offset, int64_t len) {
  if (f < 0) return OSAL_ERR_BADF;
  int rc = ::posix_fallocate(f, static_cast<off_t>(offset), static_cast<off_t>(len));
  noteChange();
  // posix_fallocate returns its error number and leaves errno alone, so the number is put into
  // errno for fail() to map.
  if (rc != 0) {
    errno = rc;
    return fail();
  }
  return OSAL_OK;
}

int OSAL_flushFile(OSAL_FILE f) {
  if (f < 0) return OSAL_ERR_BADF;
  return ::fsync(f) == 0 ? OSAL_OK : fail();
}

int64_t OSAL_getFreeSpace(const char* path) {
  struct statvfs v;
  if (!path || ::statvfs(path, &v) != 0) return -1;
  // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for privileged users.
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// ---- Files by path ------------------------------------------------------

uint32_t OSAL_getFileAttributes(const char* path) {
  struct stat st, lst;
  if (!path || ::lstat(path, &lst) != 0) return OSAL_INVALID_FILE_ATTRIBUTES;
  bool link = S_ISLNK(lst.st_mode);
  // For a link that resolves, st now holds the target, so the result is the target's attributes
  // plus the SYMLINK bit. A dangling link is described by its own lstat data.
  if (link && ::stat(path, &st) != 0) st = lst;  // dangling link
  else if (!link) st = lst;
  return attributesOf(st, baseOf(path), link);
}

int OSAL_setFileAttributes(const char* path, uint32_t a) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return fail();
  // Starts from the present bits, so set-id and sticky bits, and whatever the attribute word does
  // not name, survive.
  mode_t m = st.st_mode & 07777;
  // READONLY wins when NORMAL is given as well. From 0755, READONLY alone gives 0555, and NORMAL
  // alone gives 0644 because the execute bits go too.
  if (a & OSAL_FILE_ATTRIBUTE_READONLY) m &= ~static_cast<mode_t>(0222);
  else if (a & OSAL_FILE_ATTRIBUTE_NORMAL) m |= 0200;
  // On a directory the execute bits mean permission to enter it, so they are left as they are.
  if (!S_ISDIR(st.st_mode)) {
    if (a & OSAL_FILE_ATTRIBUTE_EXECUTABLE) m |= 0111;
    else if (a & OSAL_FILE_ATTRIBUTE_NORMAL) m &= ~static_cast<mode_t>(0111);
  }
  const int rc = ::chmod(path, m);
  noteChange();
  return rc == 0 ? OSAL_OK : fail();
}

namespace {

int copyFile(const char* source, const char* destination, uint32_t flags) {
  struct stat st;
  if (::stat(source, &st) != 0) return fail();
  if (S_ISDIR(st.st_mode)) return OSAL_ERR_ISDIR;
  struct stat dst;
  // lstat makes a dangling link at the destination count as existing. This is only an early exit
  // before any data is copied; the link call at the end decides.
  if (!(flags & OSAL_COPY_OVERWRITE) && ::lstat(destination, &dst) == 0) return OSAL_ERR_EXIST;
  int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail();
  // The temporary file sits beside the destination because rename and link work only within one
  // file system. Process and thread id keep simultaneous copies to one destination from sharing
  // it.
  std::string tmp = std::string(destination) + ".qxcopy" + std::to_string(::getpid()) + "_" +
                    std::to_string(osal::currentTid());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // The status is taken before the close, which could change errno.
    int s = fail();
    ::close(in);
    return s;
  }
  char buf[65536];
  int result = OSAL_OK;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail();
      break;
    }
    if (n == 0) break;
    uint32_t w = 0;
    // OSAL_writeFile carries on after short writes, so OSAL_OK means the whole buffer was written
    // and w needs no check.
    result = OSAL_writeFile(out, buf, static_cast<uint32_t>(n), &w);
    if (result != OSAL_OK) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result matters. An earlier error
  // is kept, being the cause.
  if (::close(out) != 0 && result == OSAL_OK) result = fail();
  if (result == OSAL_OK) {
    ::chmod(tmp.c_str(), st.st_mode & 07777);
    // link fails with EEXIST when the name is taken, whereas rename would silently replace it.
    // Once linked, the data has two names and the temporary one is dropped.
    if (!(flags & OSAL_COPY_OVERWRITE)) {
      // refuse a destination that appeared meanwhile
      if (::link(tmp.c_str(), destination) != 0) result = fail();
      ::unlink(tmp.c_str());
      return result;
    }
    // rename swaps the finished copy in at one stroke, so a reader of the destination sees the old
    // content or the new, never a partial file.
    if (::rename(tmp.c_str(), destination) != 0) result = fail();
  }
  if (result != OSAL_OK) ::unlink(tmp.c_str());
  return result;
}

}  // namespace

int OSAL_copyFile(const char* source, const char* destination, uint32_t flags) {
  if (!source || !destination) return OSAL_ERR_INVAL;
  const int rc = copyFile(source, destination, flags);
  // The writes inside were counted already, but the destination name appears only at the final
  // link or rename, so the count must move once more after it.
  noteChange();
  return rc;
}

int OSAL_moveFile(const char* from, const char* to) {
  if (!from || !to) return OSAL_ERR_INVAL;
  const int rc = ::rename(from, to);
  noteChange();
  if (rc == 0) return OSAL_OK;
  // EXDEV means the two paths lie on different file systems; any other error is final. The copy
  // overwrites because rename would have done so. A directory cannot take this way, as the copy
  // answers OSAL_ERR_ISDIR.
  if (errno != EXDEV) return fail();
  int r = OSAL_copyFile(from, to, OSAL_COPY_OVERWRITE);
  if (r != OSAL_OK) return r;
  const int gone = ::unlink(from);
  noteChange();
  // When the source cannot be removed the error is returned with the finished copy left in place,
  // so both paths then exist.
  return gone == 0 ? OSAL_OK : fail();
}

int OSAL_exchangePaths(const char* a, const char* b) {
  if (!a || !b) return OSAL_ERR_INVAL;
#ifdef RENAME_EXCHANGE
  const int rc = ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
  noteChange();
  if (rc == 0) return OSAL_OK;
  // These three codes say that the kernel or file system lacks the exchange, and fall through to
  // OSAL_ERR_NOTSUP. Others, such as a missing path, are reported as they are.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail();
#endif
  OSAL_setErrno(OSAL_ERR_NOTSUP);
  return OSAL_ERR_NOTSUP;
}

int OSAL_deleteFile(const char* path) {
  if (!path) return OSAL_ERR_INVAL;
  const int rc = ::unlink(path);
  noteChange();
  return rc == 0 ? OSAL_OK : fail();
}

uint32_t OSAL_getFileMode(const char* path) {
  struct stat st;
  if (!path || ::lstat(path, &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_mode);
}

int OSAL_getFileTime(const char* path, _FILETIME* lastWrite) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return fail();
  if (lastWrite) tsToFileTime(st.st_mtim, lastWrite);
  return OSAL_OK;
}

int OSAL_createSymbolicLink(const char* target, const char* linkPath) {
  if (!target || !linkPath) return OSAL_ERR_INVAL;
  const int rc = ::symlink(target, linkPath);
  noteChange();
  return rc == 0 ? OSAL_OK : fail();
}

uint32_t OSAL_getSymbolicLinkSize(const char* path) {
  struct stat st;
  if (!path || ::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  return static_cast<uint32_t>(OSAL_readSymbolicLink(path).size());
}

std::string OSAL_readSymbolicLink(const char* path) {
  if (!path) return {};
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::vector<char> buf(PATH_MAX);
  ssize_t n = ::readlink(path, buf.data(), buf.size());
  if (n < 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

// ---- File names -----------------------------------------------------------------

namespace {

// Folds ASCII only and ignores the locale, so the bytes of a multi-byte UTF-8 character are never
// altered.
char foldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The entry of dir equal to name without regard to case, "" when none.
std::string entryOf(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return {};
  std::string best;
  while (dirent* e = ::readdir(d)) {
    if (!OSAL_fileNamesEqual(e->d_name, name.c_str())) continue;
    // The exact spelling ends the search at once, even if another variant was noted before.
    if (name == e->d_name) {
      best = name;
      break;
    }
    // Keeping the lowest in byte order makes the answer independent of the order readdir delivers.
    // Asked for "tube.cfg" with "Tube.cfg" and "TUBE.cfg" present, it is "TUBE.cfg", since 'U'
    // sorts before 'u'.
    if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
  }
  ::closedir(d);
  return best;
}

}  // namespace

bool OSAL_fileNamesEqual(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (foldCase(*a) != foldCase(*b)) return false;
  // The loop also ends when one name runs out; only if both ended here are they equal, so "ab" and
  // "abc" differ.
  return *a == *b;
}

int OSAL_fileNameCompare(const char* a, const char* b) {
  // Null sorts before every name, and two nulls are equal.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  for (size_t i = 0;; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
    const auto x = static_cast<unsigned char>(foldCase(a[i]));
    const auto y = static_cast<unsigned char>(foldCase(b[i]));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) break;
  }
  // Reached only when the names are equal after folding; the bytes then decide, so "A.cfg" comes
  // before "a.cfg".
  return std::strcmp(a, b);
}

bool OSAL_fileNameMatches(const char* pattern, const char* name) {
  if (!pattern || !name) return false;
  // Tested before the dot rule, so these two also match names beginning with '.' and names without
  // a dot.
  if (std::strcmp(pattern, "*") == 0 || std::strcmp(pattern, "*.*") == 0) return true;
  if (name[0] == '.' && pattern[0] != '.') return false;
  // Greedy with one backtrack point: the last '*' seen.
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*p == '*') {
      // The star first stands for nothing; resume marks where the name goes on after what it has
      // swallowed.
      star = p++;
      resume = n;
    } else if (*p && (*p == '?' || foldCase(*p) == foldCase(*n))) {
      ++p;
      ++n;
    } else if (star) {
      // On a mismatch the last star swallows one more character and the rest of the pattern is
      // tried again. For "*.cfg" and "a.b.cfg" the first '.' matches but 'c' meets 'b', so
      // matching restarts further on and succeeds at the second '.'. Earlier stars need no retry.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

std::string OSAL_fileNameCase(const std::string& hostPath, size_t fixedLength) {
  struct stat st;
  // lstat lets a dangling link count as existing, and a path spelled correctly costs just this one
  // call.
  if (hostPath.empty() || ::lstat(hostPath.c_str(), &st) == 0) return hostPath;
  if (fixedLength > hostPath.size()) fixedLength = hostPath.size();
  std::string out = hostPath.substr(0, fixedLength);
  size_t at = fixedLength;
  bool looking = true;
  while (at < hostPath.size()) {
    if (hostPath[at] == '/') {
      // Slashes are copied one by one, so doubled or trailing ones stay in the result.
      out += '/';
      ++at;
      continue;
    }
    const size_t end = std::min(hostPath.find('/', at), hostPath.size());
    const std::string part = hostPath.substr(at, end - at);
    at = end;
    if (looking && part != "." && part != ".." && !hasWildcard(part)) {
      std::string dir = out;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // The search uses the corrected spelling built so far. With fixedLength 2 and an existing
      // "/r/dev/tube.cfg", "/r/Dev/TUBE.CFG" first finds "dev" in "/r", then "tube.cfg" in
      // "/r/dev".
      const std::string found = entryOf(dir, part);
      if (!found.empty()) {
        out += found;
        continue;
      }
      looking = false;  // nothing below a missing component exists
    }
    out += part;
  }
  return out;
}

// ---- Directories ------------------------------------------------------------

int OSAL_createDir(const char* path) {
  if (!path) return OSAL_ERR_INVAL;
  const int rc = ::mkdir(path, 0755);
  noteChange();
  return rc == 0 ? OSAL_OK : fail();
}

int OSAL_removeDir(const char* path) {
  if (!path) return OSAL_ERR_INVAL;
  const int rc = ::rmdir(path);
  noteChange();
  return rc == 0 ? OSAL_OK : fail();
}

int OSAL_isDirectory(const char* path) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return OSAL_ERR_NOENT;
  return S_ISDIR(st.st_mode) ? OSAL_OK : OSAL_ERR_NOTDIR;
}

// Created by OSAL_findFirstFile and owned by the caller until OSAL_findClose, which closes the
// stream and frees it.
struct OSAL_dir_s {
  DIR* d = nullptr;
  std::string dir;
  std::string pattern;
};

static bool nameMatches(const std::string& pattern, const char* name) {
  return OSAL_fileNameMatches(pattern.c_str(), name);
}

static bool fillFindData(OSAL_dir_s* s, const char* name, WIN32_FIND_DATA* data) {
  std::string full = s->dir + "/" + name;
  struct stat st, lst;
  if (::lstat(full.c_str(), &lst) != 0) return false;
  bool link = S_ISLNK(lst.st_mode);
  // A link is listed with the times and size of its target, or with its own when the target cannot
  // be reached.
  if (!link || ::stat(full.c_str(), &st) != 0) st = lst;
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = attributesOf(st, name, link);
  tsToFileTime(st.st_ctim, &data->ftCreationTime);
  tsToFileTime(st.st_atim, &data->ftLastAccessTime);
  tsToFileTime(st.st_mtim, &data->ftLastWriteTime);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // The size is split into two 32-bit halves: 5368709120 bytes give high 1 and low 1073741824.
  data->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  data->nFileSizeLow = static_cast<uint32_t>(size);
  std::strncpy(data->cFileNameA, name, sizeof data->cFileNameA - 1);
  std::mbstate_t ps{};
  const char* src = data->cFileNameA;
  // The limit of 259 keeps the last element at the zero set by memset, so the wide name stays
  // terminated.
  size_t n = std::mbsrtowcs(data->cFileName, &src, 259, &ps);
  if (n == static_cast<size_t>(-1)) {  // not valid text: byte per character
    size_t i = 0;
    for (; data->cFileNameA[i] && i < 259; ++i)
      data->cFileName[i] = static_cast<unsigned char>(data->cFileNameA[i]);
    data->cFileName[i] = 0;
  }
  return true;
}

static bool nextEntry(OSAL_dir_s* s, WIN32_FIND_DATA* data) {
  while (dirent* e = ::readdir(s->d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!nameMatches(s->pattern, e->d_name)) continue;
    // An entry deleted between readdir and lstat is passed over, and the listing goes on with the
    // next.
    if (fillFindData(s, e->d_name, data)) return true;
  }
  return false;
}

OSAL_DIR OSAL_findFirstFile(const char* pattern, WIN32_FIND_DATA* data) {
  if (!pattern || !data) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  std::string p = pattern;
  size_t slash = p.rfind('/');
  auto* s = new OSAL_dir_s;
  s->dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  s->pattern = slash == std::string::npos ? p : p.substr(slash + 1);
  if (s->pattern.empty()) s->pattern = "*";
  s->d = ::opendir(s->dir.c_str());
  if (!s->d) {
    fail();
    delete s;
    return nullptr;
  }
  // The first match is fetched here, so a returned handle comes with *data filled. Without a match
  // everything is released, and the null answer leaves nothing to close.
  if (!nextEntry(s, data)) {
    ::closedir(s->d);
    delete s;
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return s;
}

bool OSAL_findNextFile(OSAL_DIR dir, WIN32_FIND_DATA* data) {
  if (!dir || !data) return false;
  return nextEntry(dir, data);
}

int OSAL_findClose(OSAL_DIR dir) {
  if (!dir) return OSAL_ERR_BADF;
  ::closedir(dir->d);
  delete dir;
  return OSAL_OK;
}

int OSAL_get_diskFreeSpaceEx(const char* path, uint64_t* freeToCaller, uint64_t* total,
                             uint64_t* totalFree) {
  struct statvfs v;
  if (!path || ::statvfs(path, &v) != 0) return fail();
  // Some file systems may leave f_frsize at zero; the block size then serves as the unit.
  uint64_t f = v.f_frsize ? v.f_frsize : v.f_bsize;
  if (freeToCaller) *freeToCaller = static_cast<uint64_t>(v.f_bavail) * f;
  if (total) *total = static_cast<uint64_t>(v.f_blocks) * f;
  if (totalFree) *totalFree = static_cast<uint64_t>(v.f_bfree) * f;
  return OSAL_OK;
}

int OSAL_syncfs() {
  std::string root = OSAL_rootPath("/");
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  int r = ::syncfs(fd);
  ::close(fd);
  return r == 0 ? OSAL_OK : fail();
}

int64_t OSAL_fileTimeToUnixNs(const _FILETIME* ft) {
  if (!ft) return 0;
  // The low half is unsigned, so widening it cannot spill sign bits into the high half.
  int64_t v = (static_cast<int64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  return (v - kEpochDiff100ns) * 100;
}

void OSAL_unixNsToFileTime(int64_t ns, _FILETIME* out) {
  if (!out) return;
  // Division drops anything below 100 ns. An input of 0 gives 0x019DB1DED53E8000, stored as high
  // 0x019DB1DE and low 0xD53E8000.
  int64_t v = ns / 100 + kEpochDiff100ns;
  out->dwLowDateTime = static_cast<uint32_t>(v);
  out->dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
}

int OSAL_fileTimeToLocalFileTime(const _FILETIME* host, _FILETIME* local) {
  if (!host || !local) return OSAL_ERR_INVAL;
  // The offset is taken from both clocks at the moment of the call, so an old file time is shifted
  // by the present offset and not by the one in force back then.
  int64_t offsetNs = (OSAL_getLocalEpochMs() * 1000000LL) - OSAL_hostWallClockNs();
  // the offset is kept in whole milliseconds
  offsetNs = (offsetNs / 1000000LL) * 1000000LL;
  OSAL_unixNsToFileTime(OSAL_fileTimeToUnixNs(host) + offsetNs, local);
  return OSAL_OK;
}

// ---- Change notification ------------------------------------------------------

namespace {

// Waitable wrapper of an inotify descriptor, ready as long as unread events are queued. It has no
// destructor of its own, so whoever deletes it must hand fd on for closing.
struct NotifyObj : OSAL_object {
  NotifyObj() : OSAL_object(osal::Kind::Notify) {}
  int fd = -1;
  bool ready(const osal::Waiter&) const override {
    // A timeout of 0 makes this a mere look that never blocks the waiter.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  int pollFd() const override { return fd; }
};

uint32_t maskOf(uint32_t filter) {
  uint32_t m = 0;
  if (filter & (OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_DIR_NAME))
    m |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & OSAL_NOTIFY_ATTRIBUTES) m |= IN_ATTRIB;
  if (filter & (OSAL_NOTIFY_SIZE | OSAL_NOTIFY_LAST_WRITE)) m |= IN_MODIFY | IN_CLOSE_WRITE;
  // A filter without a known bit watches names and contents, but not attributes.
  if (!m) m = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
  return m;
}

void addTree(int fd, const std::string& dir, uint32_t mask, int depth) {
  // The caller starts at 0 and each scan adds the level below it, so watches reach at most 17
  // levels under the root.
  if (depth > 16) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    std::string sub = dir + "/" + e->d_name;
    struct stat st;
    // lstat keeps links to directories out, so a link pointing back up cannot send the recursion
    // round in circles.
    if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ::inotify_add_watch(fd, sub.c_str(), mask);
      addTree(fd, sub, mask, depth + 1);
    }
  }
  ::closedir(d);
}

// Closing an inotify instance waits out a kernel grace period (8-25 ms
// here). Closers of their own take it, several at once (their waits
// overlap), so neither the caller nor every other thread (the close used to
// hold the object lock) waits, and a shutdown deleting a hundred watches is
// not held a second. The descriptor stays open until then: its number is
// not reused meanwhile.
void closeWatchLater(int fd) {
  constexpr int kClosers = 8;
  static std::mutex* m = new std::mutex;  // never destroyed: closers outlive exit handlers
  static std::condition_variable* cv = new std::condition_variable;
  static std::deque<int>* q = new std::deque<int>;
  static std::once_flag started;
  static int running = 0;
  std::call_once(started, [] {
    try {
      // running rises only after a thread has started. If creating one throws, it holds the number
      // that did start, and those carry on alone.
      for (int i = 0; i < kClosers; ++i, ++running)
        std::thread([] {
          for (;;) {
            int f;
            {
              std::unique_lock<std::mutex> g(*m);
              cv->wait(g, [] { return !q->empty(); });
              // Only the queue is touched under the lock; the slow close happens after it is
              // released, which lets the closers overlap.
              f = q->front();
              q->pop_front();
            }
            ::close(f);
          }
        }).detach();
    } catch (...) {
    }
  });
  // Without a single closer nobody would empty the queue, so the caller closes the descriptor
  // itself. Reading running needs no lock, as it changes only inside call_once.
  if (running == 0) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> g(*m);
    q->push_back(fd);
  }
  cv->notify_one();
}

}  // namespace

OSAL_NOTIFY OSAL_findFirstChangeNotification(const char* path, bool subtree, uint32_t filter) {
  if (!path) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  // IN_NONBLOCK is what ends the draining loop in OSAL_findNextChangeNotification: an empty queue
  // makes read fail instead of waiting.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    fail();
    return nullptr;
  }
  uint32_t mask = maskOf(filter);
  // The watched directory itself removed or moved away is a change too.
  if (::inotify_add_watch(fd, path, mask | IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    fail();
    ::close(fd);
    return nullptr;
  }
  if (subtree) addTree(fd, path, mask, 0);
  auto* n = new NotifyObj;
  n->fd = fd;
  // Registered last, so the object already has its descriptor and watches when others can find it.
  osal::registerObject(n);
  return n;
}

int OSAL_findNextChangeNotification(OSAL_NOTIFY notify) {
  int fd;
  {
    // The lock covers only the lookup; the reads below work on the copied descriptor and do not
    // hold up other objects.
    std::lock_guard<std::mutex> g(osal::bigLock());
    auto* n = osal::as<NotifyObj>(notify, osal::Kind::Notify);
    if (!n) return OSAL_ERR_BADF;
    fd = n->fd;
  }
  char buf[4096];
  // Events are discarded unread, since only the fact of a change is passed on. The buffer must
  // hold at least one event with its name, or read would fail and leave the handle signalled.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return OSAL_OK;
}

uint32_t OSAL_fileChangeCount() { return g_changes.load(std::memory_order_acquire); }

int OSAL_findCloseChangeNotification(OSAL_NOTIFY notify) {
  std::lock_guard<std::mutex> g(osal::bigLock());
  auto* n = osal::as<NotifyObj>(notify, osal::Kind::Notify);
  if (!n) return OSAL_ERR_BADF;
  // Unregistered under the lock before the delete, so a later lookup cannot reach the freed
  // object. Queueing the descriptor is brief enough to be done while the lock is held.
  osal::unregisterObject(n);
  closeWatchLater(n->fd);
  delete n;
  return OSAL_OK;
}
