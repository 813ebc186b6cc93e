// Starting another program from a test, its output to /dev/null.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx::test {

// Starts the program at path with the words as argv (the first word is
// argument zero) and, when env is given, that environment instead of the
// test's. Its stdout and stderr go to /dev/null. The pid, or -1.
pid_t SpawnQuiet(const std::string& path, const std::vector<std::string>& words,
                 const std::vector<std::string>* env = nullptr);

// Runs the words (the first is the program) to its end; true when it
// exits with 0.
bool RunQuiet(const std::vector<std::string>& words);

}  // namespace qx::test
