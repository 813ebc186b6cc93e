// Fixture of the backup tests: a root with the data tree and its mirror, a
// device clock that stands still unless a test moves it, passes without the
// 30 s spacing, and the backup stopped after every test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "osal/osal_root.h"
#include "osal/osal_time.h"
#include "qxFile/Backup.h"
#include "qxFile/FileTestSupport.h"

namespace qx::test {

// 2024-01-01 00:10:10: on the minute, the hour and a 600 s period, + 10 s.
constexpr int64_t kBackupTestStart = 1704067810;

inline std::atomic<int64_t>& FakeSeconds()
{
    static std::atomic<int64_t> s{kBackupTestStart};
    return s;
}

inline int64_t FakeWallNs()
{
    return FakeSeconds().load() * 1000000000LL;
}

// Output and exit status of a shell command.
inline std::pair<int, std::string> Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {-1, out};
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

inline std::string Quoted(const std::string& s)
{
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

class BackupTest : public FileLayerTest {
protected:
    void SetUp() override
    {
        FileLayerTest::SetUp();
        FakeSeconds().store(kBackupTestStart);
        OSAL_setWallClock(FakeWallNs);
        OSAL_makeDirs(root.host("/qxData"));
        OSAL_makeDirs(root.host("/mmcData/qxData"));
        BackupSetPassSpacingMs(0);
        BackupGetStats(nullptr);
    }
    void TearDown() override
    {
        BackupStop();
        EXPECT_FALSE(BackupRunning());
        BackupSetPassHook(nullptr, nullptr);
        BackupSetPassSpacingMs(30000);
        OSAL_setWallClock(nullptr);
        FileLayerTest::TearDown();
    }

    // Moves the device clock.
    static void Advance(int64_t seconds) { FakeSeconds().fetch_add(seconds); }

    // Starts the backup and lets its first pass end, so that the thread's
    // own preparation is over.
    void StartAndSettle(uint32_t period)
    {
        BackupStart(period);
        ASSERT_TRUE(BackupRunning());
        ASSERT_TRUE(BackupRequestPass(10000));
    }

    // diff -r of the data tree and the mirror: "" when they are equal.
    std::string TreeDifferences() const
    {
        auto r = Shell("diff -r " + Quoted(root.host("/qxData")) + " " + Quoted(root.host("/mmcData/qxData")));
        return r.first == 0 ? std::string() : "diff " + std::to_string(r.first) + ":\n" + r.second;
    }

    // Waits up to ms for cond.
    template <typename Cond>
    static bool WaitFor(Cond cond, uint32_t ms)
    {
        const uint32_t start = OSAL_get_time_ms();
        while (!cond()) {
            if (OSAL_DeltaTime(start) >= ms)
                return false;
            OSAL_sleep(10);
        }
        return true;
    }

    static std::vector<uint32_t> Stats()
    {
        std::vector<uint32_t> s(kBackupStatsWords);
        BackupGetStats(s.data());
        return s;
    }
};

}  // namespace qx::test
