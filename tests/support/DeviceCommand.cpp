/*
 * Builds the command line for the device program from environment variables, read afresh on each
 * call: emulator words first, then the program's path.
 */
#include "support/DeviceCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qx::test {

bool Emulated() {
  const char* v = std::getenv("QX_EMULATED");
  return v && std::strcmp(v, "1") == 0;
}

std::vector<std::string> EmulatorPrefix() {
  std::vector<std::string> words;
  const char* v = std::getenv("QX_EMULATOR");
  if (!v) return words;
  // Splits at whitespace only, so quotes cannot hold a word with a space together.
  std::istringstream in(v);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string BuildDir() {
  const char* v = std::getenv("QX_BUILD_DIR");
  if (!v || !*v) {
    ADD_FAILURE() << "QX_BUILD_DIR is not set: run the tests through ctest";
    // ADD_FAILURE does not end the function, so a path must still be returned.
    return ".";
  }
  return v;
}

std::vector<std::string> DeviceCommand(const std::string& argv0) {
  std::vector<std::string> argv = EmulatorPrefix();
  if (Emulated() && argv.empty())
    ADD_FAILURE() << "QX_EMULATED=1 but QX_EMULATOR is not set";
  // The option must stand before the program's path; words after it go to the program.
  if (!argv.empty() && !argv0.empty()) {
    argv.push_back("-0");
    argv.push_back(argv0);
  }
  argv.push_back(BuildDir() + "/src/Quorralix.exe");
  return argv;
}

}  // namespace qx::test
