// A fake tank gauge in Python (crcmod's "crc-16") on the master end of a
// pseudo-terminal, for the tests of the tank-gauge host. It answers
// "Unn?\r" (the LF after it skipped) by the file <knobs>/<nn>: "ok BODY",
// "badcrc BODY", "as NN BODY" (another unit's answer) or "silent", and
// notes every poll it reads as a line "nn" in <knobs>/polls.log.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qx::test {

constexpr const char* kFakeGaugeScript = R"PY(
import os, sys, time, crcmod.predefined
crc16 = crcmod.predefined.mkCrcFun('crc-16')
fd = 0
os.set_blocking(fd, True)
knobs = sys.argv[1]
buf = b''
while True:
    c = os.read(fd, 1)
    if not c:
        break
    if c == b'\n' and not buf:
        continue
    buf += c
    if not buf.endswith(b'?\r'):
        continue
    unit = buf[-4:-2].decode()
    buf = b''
    with open(os.path.join(knobs, 'polls.log'), 'a') as log:
        log.write(unit + '\n')
    try:
        words = open(os.path.join(knobs, unit)).read().split()
    except OSError:
        continue
    if not words or words[0] == 'silent':
        continue
    if words[0] == 'as':
        text = 'U' + words[1] + words[2]
    else:
        text = 'U' + unit + words[1]
    crc = crc16(text.encode())
    if words[0] == 'badcrc':
        crc ^= 0x0101
    time.sleep(0.05)  # a gauge's turnaround: the host drops the line's echo first
    os.write(fd, (text + '%04X\r\n' % crc).encode())
)PY";

// A program whose standard input and output are fd; ended and reaped with
// the object.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> words, int fd)
    {
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd, 0);
        posix_spawn_file_actions_adddup2(&fa, fd, 1);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The system's interpreter carries the distribution's crcmod.
inline std::string SystemPython()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace qx::test
