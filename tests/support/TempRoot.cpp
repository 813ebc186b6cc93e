/*
 * Gives a test its own directory as the OSAL root, then restores the earlier root and removes the
 * tree. Nested roots must end in reverse order, since each restores the one it found.
 */
#include "support/TempRoot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "osal/osal_root.h"

namespace qx::test {

void RemoveTree(const std::string& path) {
  if (path.size() < 6 || path.compare(0, 5, "/tmp/") != 0) return;  // never outside /tmp
  struct stat st;
  // lstat does not follow links, so a symbolic link is unlinked and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        RemoveTree(path + "/" + n);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

TempRoot::TempRoot(const std::string& parent) {
  std::string tmpl = parent + "/qxroot-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (!p) {
    ADD_FAILURE() << "cannot make a temporary root";
    return;
  }
  path_ = p;
  previous_ = OSAL_getRoot();
  EXPECT_TRUE(OSAL_setRoot(path_.c_str()));
}

TempRoot::~TempRoot() {
  OSAL_setRoot(previous_.empty() ? "/" : previous_.c_str());
  // Setting QX_KEEP_ROOT to any value, even empty, keeps the files for inspection.
  if (!path_.empty() && !std::getenv("QX_KEEP_ROOT")) RemoveTree(path_);
}

std::string TempRoot::host(const std::string& devicePath) const {
  // Both "a/b" and "/a/b" map to the same file under the root.
  return path_ + (devicePath.empty() || devicePath[0] != '/' ? "/" : "") + devicePath;
}

// A missing file reads as "", just like an empty one; use exists to tell them apart.
std::string TempRoot::read(const std::string& devicePath) const {
  std::ifstream f(host(devicePath), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void TempRoot::write(const std::string& devicePath, const std::string& text) const {
  std::string h = host(devicePath);
  // The stream does not create directories, so the parents come first.
  OSAL_makeDirs(h.substr(0, h.rfind('/')));
  std::ofstream f(h, std::ios::binary | std::ios::trunc);
  f << text;
}

bool TempRoot::exists(const std::string& devicePath) const {
  struct stat st;
  return ::stat(host(devicePath).c_str(), &st) == 0;
}

}  // namespace qx::test
