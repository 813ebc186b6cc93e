// The alarm log killed (SIGKILL) at random moments while it writes records,
// headers, its configuration and resizes: every slot afterwards holds a
// whole record or nothing, the configuration is whole, and the log opens
// again with counters inside its capacity and keeps logging.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "support/TempRoot.h"
#include "tubeApp/Alarms/CalarmLog.h"

namespace {

// Forks forty children, one after another, onto the same two files. Each child writes and resizes
// without end, reports over a pipe once its first pass is done, and is killed up to 5 ms later.
// The parent first checks the raw files and then opens the log itself and adds a record. Nothing
// is removed between runs, so each child continues from what the last kill and the parent's check
// left behind.
constexpr const char* kCfg = "/qxData/kill/AlarmLog.cfg";
constexpr const char* kAlm = "/qxData/kill/AlarmLog.alm";
constexpr int kRuns = 40;

// The clock moves on by one with every call and is held by pointer, so the variable must outlive
// the log.
AlarmLogOwner Owner(uint32_t* clock)
{
    AlarmLogOwner o;
    o.type = 4;
    o.appNo = 4;
    o.cfgPath = kCfg;
    o.almPath = kAlm;
    o.clock = [clock] { return ++*clock; };
    return o;
}

[[noreturn]] void Child(int fd, uint32_t start)
{
    uint32_t clock = start;
    CalarmLog log(Owner(&clock));
    // True only in the first run; later children find 40 or 50 in the configuration.
    if (log.Capacity() == 0)
        log.ResizeFile(50);
    const uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (unsigned pass = 0;; ++pass) {
        for (int i = 0; i < 7; ++i)
            log.QueueAlarm("Killed while writing", v, v, kAlarmValBit64, 1, static_cast<uint16_t>(i));
        log.WriteQueued();
        // Passes 8, 17, 26 and so on switch the capacity between 50 and 40.
        if (pass % 9 == 8)
            log.ResizeFile(log.Capacity() == 50 ? 40 : 50);
        // Sent after a full pass, so both files exist before the kill.
        if (pass == 0 && write(fd, "r", 1) != 1)
            _exit(2);
    }
}

class AlarmKillTest : public qx::test::TempRootTest {};

TEST_F(AlarmKillTest, KilledWhileWritingLeavesWholeFiles)
{
    std::mt19937 random(4711);
    for (int run = 0; run < kRuns; ++run) {
        const uint32_t start = 1700000000u + static_cast<uint32_t>(run) * 1000000u;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            Child(fds[1], start);
        }
        // Without this the read below would block forever if the child died before reporting.
        close(fds[1]);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1) << "run " << run;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that ended by itself, such as through _exit(2), fails here.
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run;
        close(fds[0]);

        const std::string cfg = root.read(kCfg);
        ASSERT_EQ(cfg.size(), 9u) << "run " << run;
        const uint16_t capacity = static_cast<uint16_t>(static_cast<uint8_t>(cfg[7]) | (static_cast<uint8_t>(cfg[8]) << 8));
        EXPECT_TRUE(capacity == 40 || capacity == 50) << capacity;
        const std::string alm = root.read(kAlm);
        // Slots start behind the 66-byte header; a time of 0 marks an empty one.
        for (size_t at = 66; at + 98 <= alm.size(); at += 98) {
            const uint8_t* r = reinterpret_cast<const uint8_t*>(alm.data()) + at;
            uint64_t t = 0;
            std::memcpy(&t, r + kAlarmRecTime, 8);
            if (t != 0) {
                ASSERT_TRUE(AlarmRecordCheckValid(r)) << "run " << run << " slot " << (at - 66) / 98;
            }
        }
        uint32_t clock = start + 500000u;
        CalarmLog log(Owner(&clock));
        ASSERT_EQ(log.Capacity(), capacity) << "run " << run;
        EXPECT_LE(log.RecordCount(), capacity);
        EXPECT_LE(log.NewestSequence(), AlarmMaxSequence(capacity));
        // An emptied log reports the maximum as its newest, so its next sequence is 0.
        const uint16_t next = log.NewestSequence() == AlarmMaxSequence(capacity) ? 0 : log.NewestSequence() + 1;
        const uint8_t v[8] = {};
        log.QueueAlarm("after", v, v, kAlarmValBool, 0, 1);
        log.WriteQueued();
        EXPECT_EQ(log.NewestSequence(), next);
        uint8_t r[98] = {};
        ASSERT_EQ(log.ReadRecord(next, r, sizeof r), 98);
        EXPECT_STREQ(reinterpret_cast<const char*>(r + 32), "after");
    }
}

}  // namespace
