// The alarm system killed (SIGKILL) at random moments while it rewrites its
// definitions, states and settings: each of "Alarms.cfg", "Alarms.dat" and
// "AlarmBlk.cfg" is afterwards the old file or the new one, whole, and a
// new alarm system loads them without falling back to its defaults.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "support/TempRoot.h"
#include "tubeApp/Alarms/CalarmsApp.h"

namespace {

constexpr const char* kDir = "/qxData/killrun";
constexpr int kRuns = 30;

// The identity an alarm system takes from its meter run.
class KillRun : public CqxApp {
public:
    KillRun() : CqxApp(4, nullptr, nullptr)
    {
        // The same type number as the fixture's test run. The directory set below has to stay the
        // one kDir names, since the test creates and reads the files there.
        m_type = 4;
        SetAppDir("\\killrun", nullptr);
    }
};

// Runs in the forked process until SIGKILL. Each pass changes settings through the registers and
// then writes the pending files, so a kill can land before, during or between file writes.
[[noreturn]] void Child(int fd)
{
    KillRun run;
    CalarmsApp alarms(&run, nullptr);
    char name[65] = {};
    for (uint32_t pass = 0;; ++pass) {
        std::snprintf(name, sizeof name, "Pass %u", pass);
        alarms.RegisterSet(155, 500, name, RegAccess(sizeof name));
        // Cycles 1 to 60 (pass 59 gives 60, pass 60 gives 1), the range the parent checks. It is
        // never 0, so user alarm 500 stays in the table, and the length of AlarmBlk.cfg changes
        // from pass to pass.
        const uint32_t users = 1 + pass % 60;
        alarms.RegisterSet(153, 7, &users, RegAccess(4));
        const uint32_t minutes = 1 + pass % 7;
        alarms.RegisterSet(153, 3, &minutes, RegAccess(4));
        const uint8_t one = 1;
        alarms.RegisterSet(172, 0, &one, RegAccess(1));
        alarms.WritePendingFiles();
        // Reported only after the first full write, so the parent never kills before all three
        // files exist.
        if (pass == 0 && write(fd, "r", 1) != 1)
            _exit(2);
    }
}

template <typename T>
T At(const std::string& b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

class AlarmsKillTest : public qx::test::TempRootTest {};

TEST_F(AlarmsKillTest, KilledWhileWritingLeavesWholeFiles)
{
    std::filesystem::create_directories(root.host(kDir));
    std::mt19937 random(1234);
    // The files are kept between runs, so each child starts from what the last kill left.
    for (int run = 0; run < kRuns; ++run) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            Child(fds[1]);
        }
        // With the parent's write end closed, the read below returns 0 if the child dies early,
        // instead of blocking forever.
        close(fds[1]);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1) << "run " << run;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run;
        close(fds[0]);

        const std::string dir = std::string(kDir) + "/";
        const std::string cfg = root.read(dir + "Alarms.cfg");
        ASSERT_EQ(cfg.size(), 95u) << "run " << run;
        EXPECT_EQ(At<uint32_t>(cfg, 3), 95u);
        // The third of the four counts that start at byte 72 after the 7-byte header.
        const uint32_t users = At<uint32_t>(cfg, 7 + 80);
        EXPECT_GE(users, 1u);
        EXPECT_LE(users, 60u);
        ASSERT_EQ(root.read(dir + "Alarms.dat").size(), 3847u) << "run " << run;
        const std::string blk = root.read(dir + "AlarmBlk.cfg");
        ASSERT_GE(blk.size(), 51u);
        ASSERT_EQ(At<uint32_t>(blk, 3), blk.size()) << "run " << run;
        // Length field of the third block, the user alarms, at 7 + 11 + 32384 + 11 + 1024 + 3 =
        // 33440. Even an empty block counts its own 11-byte head.
        const uint32_t blockUsers = At<uint32_t>(blk, 7 + 11 + 128 * 253 + 11 + 128 * 8 + 3);
        ASSERT_GE(blockUsers, 11u);

        KillRun owner;
        CalarmsApp alarms(&owner, nullptr);
        EXPECT_EQ(alarms.SystemAlarmCount(), 253u);
        // Falling back to the defaults would give 0 here.
        EXPECT_EQ(alarms.Config().userAlarms, users);
        char name[65] = {};
        ASSERT_EQ(alarms.RegisterGet(155, 500, name, RegAccess(sizeof name)), 65);
        EXPECT_EQ(std::strncmp(name, "Pass ", 5), 0) << name;
    }
}

}  // namespace
