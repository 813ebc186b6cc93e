// A meter run killed (SIGKILL) at random moments while its record queues
// drain, 100 times: every record file stays readable at its size, every
// slot holds a whole record (check byte right) or nothing, and every record
// a pass acknowledged (written, and the counters that name it saved) is
// still in its slot, or a newer record of the same slot.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "RecordFixture.h"

namespace qx::tubetest {
namespace {

constexpr int kRuns = 100;

struct Ack {
    uint16_t seq[3];  // log period, daily, event
    uint8_t written;  // bit n: seq[n] is valid
    uint8_t pad;
};
static_assert(sizeof(Ack) == 8);

struct LogSpec {
    const char* ext;
    uint32_t size;
    uint32_t capacity;
    TubeLog log;
};
constexpr LogSpec kLogs[3] = {
    {"LPR", 38, 970, TubeLog::LogPeriod},
    {"DPR", 101, 50, TubeLog::Daily},
    {"ELR", 18, 200, TubeLog::Event},
};

int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

class RecordCrashTest : public RecordTest {
protected:
    // The child: starts the device from the files of the root, then closes
    // log periods and writes them until it is killed.
    [[noreturn]] void Child(int ackFd)
    {
        Start();
        MinuteLogPeriods();
        // Ready, with the meter run's directory.
        char ready[65] = {'R'};
        std::snprintf(ready + 1, 64, "%s", Tube()->GetAppDir());
        if (write(ackFd, ready, sizeof ready) != static_cast<ssize_t>(sizeof ready))
            _exit(2);
        for (int i = 0; i < 100000; ++i) {
            now += 60;
            mono += 60000;
            g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            Locked([i](TestTube& t) {
                const uint32_t v = static_cast<uint32_t>(i);
                t.LogEvent(49, &v, &v, 4);
            });
            const DrainResult r = Drain();
            if (!r.saved)
                continue;
            Ack a{};
            a.seq[0] = r.newestLogPeriod;
            a.seq[1] = r.newestDaily;
            a.seq[2] = r.newestEvent;
            a.written = static_cast<uint8_t>((r.logPeriodWritten ? 1 : 0) | (r.dailyWritten ? 2 : 0) |
                                             (r.eventWritten ? 4 : 0));
            if (write(ackFd, &a, sizeof a) != sizeof a)
                _exit(3);
        }
        _exit(0);
    }

    std::string m_dir;

    // Every slot whole or empty; the acknowledged records present.
    void CheckFiles(const std::vector<Ack>& acks, int run)
    {
        std::string files[3];
        for (int n = 0; n < 3; ++n) {
            const LogSpec& L = kLogs[n];
            files[n] = root.read("/qxData" + ToSlash(m_dir.c_str()) + "/TTube." + L.ext);
            ASSERT_EQ(files[n].size(), L.capacity * L.size) << L.ext << " run " << run;
            for (uint32_t s = 0; s < L.capacity; ++s) {
                const std::vector<uint8_t> rec = Slot(files[n], s, L.size);
                if (std::all_of(rec.begin(), rec.end(), [](uint8_t b) { return b == 0; }))
                    continue;
                ASSERT_TRUE(RecordCheckOk(rec.data(), RecordCheckOffset(L.log)))
                    << L.ext << " slot " << s << " run " << run;
                ASSERT_EQ(Field<uint16_t>(rec, RecordSequenceOffset(L.log)) % L.capacity, s)
                    << L.ext << " slot " << s << " run " << run;
            }
        }
        for (const Ack& a : acks) {
            for (int n = 0; n < 3; ++n) {
                if ((a.written & (1 << n)) == 0)
                    continue;
                const LogSpec& L = kLogs[n];
                const std::vector<uint8_t> rec = Slot(files[n], a.seq[n] % L.capacity, L.size);
                ASSERT_TRUE(RecordCheckOk(rec.data(), RecordCheckOffset(L.log))) << L.ext << " run " << run;
                // The same record, or one written after it into the slot.
                const uint32_t wrap = SequenceWrap(static_cast<uint16_t>(L.capacity));
                const uint32_t stored = Field<uint16_t>(rec, RecordSequenceOffset(L.log));
                const uint32_t ahead = (stored + wrap - a.seq[n]) % wrap;
                ASSERT_LT(ahead, wrap / 2) << L.ext << " acknowledged " << a.seq[n] << " found " << stored;
            }
        }
    }
};

TEST_F(RecordCrashTest, KilledWhileTheQueuesDrainLeavesWholeRecords)
{
    // The child is forked: nothing of the test may run on other threads
    // (the emulator of the device build keeps a thread of its own).
    if (std::getenv("QX_EMULATED") == nullptr) {
        ASSERT_EQ(ThreadCount(), 1) << "the child must be forked from a single-threaded process";
    }
    std::mt19937 random(12345);
    std::vector<Ack> acks;
    const uint32_t base = now;
    for (int run = 0; run < kRuns; ++run) {
        // Each start later than anything the previous child wrote.
        SetClock(base + static_cast<uint32_t>(run) * 1000000u);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            Child(fds[1]);
        }
        close(fds[1]);
        char ready[65] = {};
        ASSERT_EQ(read(fds[0], ready, sizeof ready), static_cast<ssize_t>(sizeof ready)) << "run " << run;
        m_dir = ready + 1;
        // Once a pass has written and saved, at a random moment while the
        // next ones run.
        Ack first;
        ASSERT_EQ(read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first)) << "run " << run;
        acks.push_back(first);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " ended before the kill";
        Ack a;
        while (read(fds[0], &a, sizeof a) == static_cast<ssize_t>(sizeof a))
            acks.push_back(a);
        close(fds[0]);
        CheckFiles(acks, run);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(acks.size(), static_cast<size_t>(kRuns));
}

}  // namespace
}  // namespace qx::tubetest
