// A pseudo-terminal pair standing in for a serial line: the program opens
// the slave (through the serial map, e.g. "COM1:" -> slavePath()), the test
// reads and writes the master.
#pragma once

#include <cstdint>
#include <string>

namespace qx::test {

class PtyPair {
 public:
  PtyPair();  // openpty, raw mode on both ends; ok() false on failure
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  int masterFd() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

  // Writes all bytes to the master end.
  bool write(const std::string& bytes);
  // Reads from the master until n bytes or timeoutMs passed.
  std::string read(size_t n, int timeoutMs);

  // Points a device name ("COM1:") at the slave (in-process serial map).
  void mapAs(const char* deviceName) const;

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up
  std::string slavePath_;
};

}  // namespace qx::test
