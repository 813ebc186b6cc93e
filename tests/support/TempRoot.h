// A temporary root folder for one test: made under /tmp (or a given folder), set as the
// platform root (OSAL_setRoot) for the test's duration, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qx::test {

class TempRoot {
 public:
  // Makes PARENT/qxroot-XXXXXX and sets it as the root.
  explicit TempRoot(const std::string& parent = "/tmp");
  ~TempRoot();  // restores the previous root and removes the folder
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Host path of a device path under this root ("/qxData/x" -> ROOT/qxData/x).
  std::string host(const std::string& devicePath) const;
  // Reads a whole file under the root ("" when missing).
  std::string read(const std::string& devicePath) const;
  // Writes a file under the root, creating folders.
  void write(const std::string& devicePath, const std::string& text) const;
  bool exists(const std::string& devicePath) const;

 private:
  std::string path_;
  std::string previous_;
};

// Fixture giving every test its own root.
class TempRootTest : public ::testing::Test {
 protected:
  TempRoot root;
};

// Removes a folder tree (used for temporary folders only).
void RemoveTree(const std::string& path);

}  // namespace qx::test
