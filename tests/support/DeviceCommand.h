// Starting programs built for the target from tests. In the cross build the
// test programs themselves run under qemu-arm, and so must every device
// program they start: the host kernel cannot run an ARM binary directly.
#pragma once

#include <string>
#include <vector>

namespace qx::test {

// True when the tests run under user-mode emulation (env QX_EMULATED=1).
bool Emulated();

// The words that precede a target program on a command line: the emulator
// and its options in the cross build (env QX_EMULATOR), empty natively.
std::vector<std::string> EmulatorPrefix();

// The build folder of this test run (env QX_BUILD_DIR, set by ctest).
std::string BuildDir();

// argv that starts the device program of this build: the emulator prefix
// followed by QX_BUILD_DIR/src/Quorralix.exe. Append the program's own
// arguments; the first word is the file to execute.
// argv0: an argument zero the program must see instead of its path (the
// launcher's number). The caller still puts it in place of the first word
// when it executes argv; under emulation that word is the emulator's, so the
// emulator is told to hand argv0 on (qemu's -0).
std::vector<std::string> DeviceCommand(const std::string& argv0 = "");

}  // namespace qx::test

// Skips the current test under emulation only, with the reason in the
// output. For what qemu user-mode does not emulate; never for a real fault.
#define QX_SKIP_IF_EMULATED(reason)                                         \
  do {                                                                      \
    if (::qx::test::Emulated())                                             \
      GTEST_SKIP() << "not emulated by qemu user-mode: " << (reason);       \
  } while (0)
