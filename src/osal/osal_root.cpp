// The root folder setting and path mapping under it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "osal/osal_internal.h"
#include "osal/osal_root.h"

namespace {

// A function-local static is built on first call, so the lock also works for code that runs before
// main. It guards g_rootSet and g_root.
std::mutex& rootLock() {
  static std::mutex m;
  return m;
}
bool g_rootSet = false;
std::string g_root;  // "" means "/"

// Lexical normalisation: no ".", "..", or empty parts; ".." stops at the top.
std::string normalise(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes p.size(), so the part after the last slash is handled too. "/a/../b/"
  // pushes a, pops it at "..", pushes b and skips the empty tail, which gives "/b". "/" and ""
  // both give "".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : parts) out += "/" + s;
  return out;
}

std::string absolute(const char* dir) {
  std::string d = dir;
  if (d.empty() || d[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) d = std::string(cwd) + "/" + d;
  }
  return normalise(d);
}

void initRootLocked() {
  // The caller must hold rootLock. The environment is read at most once, on the first call.
  if (g_rootSet) return;
  g_rootSet = true;
  const char* e = std::getenv("QX_ROOT");
  g_root = (e && *e) ? absolute(e) : std::string();
  if (!g_root.empty()) OSAL_makeDirs(g_root);
}

}  // namespace

bool OSAL_makeDirs(const std::string& hostDir) {
  if (hostDir.empty()) return true;
  std::string cur;
  size_t i = 0;
  while (i < hostDir.size()) {
    // Searching from i + 1 steps over the slash at i, so each pass adds one part: "/a/b" makes
    // "/a", then "/a/b".
    size_t j = hostDir.find('/', i + 1);
    if (j == std::string::npos) j = hostDir.size();
    cur = hostDir.substr(0, j);
    // EEXIST also comes back for a plain file of that name, so the stat at the end decides whether
    // a directory is really there.
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j;
  }
  struct stat st;
  return ::stat(hostDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool OSAL_setRoot(const char* dir) {
  std::string r = (dir && *dir) ? absolute(dir) : std::string();
  if (!r.empty() && !OSAL_makeDirs(r)) return false;
  {
    std::lock_guard<std::mutex> g(rootLock());
    // Marks the environment as already read, otherwise the next OSAL_getRoot would replace the
    // root set here with QX_ROOT.
    initRootLocked();
    if (g_root == r) return true;
  }
  // Runs with the lock released, because the mutex is not recursive and a call to OSAL_getRoot
  // from in here would deadlock. Such a call still gets the old root.
  osal::rootChanged();  // close per-root state of the old root first
  std::lock_guard<std::mutex> g(rootLock());
  g_root = r;
  return true;
}

bool OSAL_rootFromArgs(int* argc, char** argv) {
  if (argc && argv && *argc >= 2) {
    const char* a = argv[1];
    const char* value = nullptr;
    int used = 0;
    if (std::strcmp(a, "--root") == 0) {
      if (*argc < 3) return false;
      value = argv[2];
      used = 2;
    } else if (std::strncmp(a, "--root=", 7) == 0) {
      value = a + 7;
      used = 1;
    }
    if (value) {
      if (!*value || !OSAL_setRoot(value)) return false;
      // The bound lets the closing null pointer move down as well. With argc 4 and two used,
      // argv[3] goes to 1 and argv[4], the null, to 2.
      for (int i = 1; i + used <= *argc; ++i) argv[i] = argv[i + used];
      *argc -= used;
      return true;
    }
  }
  std::lock_guard<std::mutex> g(rootLock());
  initRootLocked();
  return true;
}

std::string OSAL_getRoot() {
  std::lock_guard<std::mutex> g(rootLock());
  initRootLocked();
  return g_root;
}

std::string OSAL_rootPath(const char* devicePath) {
  // Normalised before the root is put in front, so ".." can only remove parts of the device path.
  std::string p = normalise(devicePath ? devicePath : "");
  std::string r = OSAL_getRoot();
  if (p.empty()) return r.empty() ? "/" : r;
  return r + p;
}

std::string OSAL_devPath(const char* relative) {
  return OSAL_rootPath(std::string("/dev/") + (relative ? relative : ""));
}
