// A writer of the system log and of two app logs (one of them resized now
// and then) is killed with SIGKILL at random moments, over and over. After
// every kill each ring must still parse: its size, a well-formed trailer
// that never goes back, and every slot either never written or a whole
// line of the record its number names (the line of a record whose count a
// kill prevented may sit in the slot of the next record).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "LogTestSupport.h"
#include "qxLog/SystemLog.h"
#include "qxLog/qxAppLog.h"
#include "support/TempRoot.h"

namespace {

using qx::test::AllZero;
using qx::test::TrailerWellFormed;

const uint32_t kResizedCaps[] = {7, 20, 13, 3};
constexpr uint32_t kFixedCap = 13;

std::string Text(uint32_t record, size_t filler, std::mt19937& rng)
{
    std::string s = "#" + std::to_string(record) + " ";
    for (size_t i = 0; i < filler; ++i)
        s += static_cast<char>('a' + rng() % 26);
    return s;
}

uint32_t SystemLogCount(const qx::test::TempRoot& root)
{
    const std::string f = root.read("/qxData/System.log");
    uint32_t n = 0;
    if (f.size() == kSystemLogFileSize)
        TrailerWellFormed(f.substr(kSystemLogTrailerOffset, 10), &n);
    return n;
}

[[noreturn]] void WriterChild(const qx::test::TempRoot& root, uint32_t seed)
{
    std::mt19937 rng(seed);
    uint32_t next = SystemLogCount(root);
    CqxAppLog fixed("\\Comm-1", "Comm.log", kFixedCap);
    CqxAppLog resized;
    if (resized.SetPath("\\Comm-1\\Packet.Log") == 0 || resized.GetCapacity() == 0)
        resized.Resize(kResizedCaps[0]);
    uint32_t writes = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const uint32_t k = 1 + rng() % 4;
        for (uint32_t i = 0; i < k; ++i)
            LogSystemEvent(Text(next + i, rng() % 100, rng).c_str());
        next += FlushSystemLogQueue();
        fixed.Write(Text(fixed.GetNextRecord(), rng() % 300, rng).c_str());
        resized.Write(Text(resized.GetNextRecord(), rng() % 300, rng).c_str());
        if (++writes % 40 == 0)
            resized.Resize(kResizedCaps[(writes / 40) % 4]);
    }
    std::_Exit(0);
}

bool Digits(const std::string& s, size_t at, size_t n)
{
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// "MM/DD/YY hh:mm:ss", with ".mmm" when ms is set.
bool StampWellFormed(const std::string& r, bool ms)
{
    bool ok = Digits(r, 0, 2) && r[2] == '/' && Digits(r, 3, 2) && r[5] == '/' && Digits(r, 6, 2) && r[8] == ' ' &&
              Digits(r, 9, 2) && r[11] == ':' && Digits(r, 12, 2) && r[14] == ':' && Digits(r, 15, 2);
    if (ms)
        ok = ok && r[17] == '.' && Digits(r, 18, 3) && r[21] == ' ';
    return ok;
}

// Printable text, then (when nulPadded) only NUL bytes.
bool TextWellFormed(const std::string& t, bool nulPadded)
{
    size_t i = 0;
    while (i < t.size() && t[i] >= 0x20 && t[i] < 0x7F)
        ++i;
    if (!nulPadded)
        return i == t.size();
    for (; i < t.size(); ++i)
        if (t[i] != '\0')
            return false;
    return true;
}

// The record number a first line names ("#m ..."), -1 when it names none.
long long NamedRecord(const std::string& text)
{
    if (text.empty() || text[0] != '#')
        return -1;
    return std::strtoll(text.c_str() + 1, nullptr, 10);
}

// Slot s of a ring of capacity c and count n may hold record m when it is
// one of the last c records, or the uncounted record n in its own slot.
::testing::AssertionResult SlotHolds(uint32_t s, uint32_t c, uint32_t n, long long m)
{
    if (m < 0 || static_cast<uint64_t>(m) % c != s)
        return ::testing::AssertionFailure() << "slot " << s << " holds record " << m;
    if (m > n || m + c < n)
        return ::testing::AssertionFailure() << "slot " << s << " holds record " << m << " with count " << n;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CheckSystemLog(const std::string& f, uint32_t* count)
{
    if (f.empty())
        return ::testing::AssertionSuccess();  // not made yet
    if (f.size() != kSystemLogFileSize)
        return ::testing::AssertionFailure() << "System.log is " << f.size() << " bytes";
    uint32_t n = 0;
    const std::string t = f.substr(kSystemLogTrailerOffset, 10);
    if (!AllZero(t) && !TrailerWellFormed(t, &n))
        return ::testing::AssertionFailure() << "System.log trailer '" << t << "'";
    for (uint32_t s = 0; s < kSystemLogSlots; ++s) {
        const std::string r = f.substr(100 * s, 100);
        if (AllZero(r))
            continue;
        if (!StampWellFormed(r, false) || r[17] != ' ' || !TextWellFormed(r.substr(18, 80), false) ||
            r.substr(98) != "\r\n")
            return ::testing::AssertionFailure() << "System.log slot " << s << " '" << r << "'";
        auto held = SlotHolds(s, kSystemLogSlots, n, NamedRecord(r.substr(18)));
        if (!held)
            return held << " (System.log)";
    }
    *count = n;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CheckAppLog(const std::string& name, const std::string& f, bool anyCap,
                                       uint32_t* count)
{
    if (f.empty())
        return ::testing::AssertionSuccess();
    uint32_t c = 0;
    if (!anyCap)
        c = kFixedCap;
    else
        for (uint32_t cap : kResizedCaps)
            if (f.size() == 100 * cap + 10)
                c = cap;
    if (c == 0 || f.size() != 100 * c + 10)
        return ::testing::AssertionFailure() << name << " is " << f.size() << " bytes";
    uint32_t n = 0;
    const std::string t = f.substr(100 * c, 10);
    if (!TrailerWellFormed(t, &n))
        return ::testing::AssertionFailure() << name << " trailer '" << t << "'";
    for (uint32_t s = 0; s < c; ++s) {
        const std::string r = f.substr(100 * s, 100);
        if (AllZero(r))
            continue;
        if (r.substr(98) != "\r\n")
            return ::testing::AssertionFailure() << name << " slot " << s << " has no line end";
        if (r.compare(0, 18, std::string(18, ' ')) == 0) {
            if (!TextWellFormed(r.substr(18, 80), true))
                return ::testing::AssertionFailure() << name << " slot " << s << " continuation '" << r << "'";
            continue;
        }
        if (!StampWellFormed(r, true) || !TextWellFormed(r.substr(22, 76), true))
            return ::testing::AssertionFailure() << name << " slot " << s << " '" << r << "'";
        auto held = SlotHolds(s, c, n, NamedRecord(r.substr(22)));
        if (!held)
            return held << " (" << name << ")";
    }
    *count = n;
    return ::testing::AssertionSuccess();
}

TEST(LogCrash, KilledWritersLeaveEveryRingReadable)
{
    qx::test::TempRoot root;
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    uint32_t sysCount = 0, fixedCount = 0, resizedCount = 0;
    // At least 60 kills; more while the writers have not yet wrapped the
    // rings (a loaded or emulated machine gets less done between kills).
    constexpr int kRounds = 60, kMaxRounds = 1000;
    const auto wrapped = [&] { return sysCount > kSystemLogSlots && fixedCount > kFixedCap && resizedCount > 40u; };
    for (int round = 0; round < kMaxRounds && (round < kRounds || !wrapped()); ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            WriterChild(root, seed + static_cast<uint32_t>(round));
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 30000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

        uint32_t n = 0;
        ASSERT_TRUE(CheckSystemLog(root.read("/qxData/System.log"), &n)) << "round " << round;
        EXPECT_GE(n, sysCount) << "round " << round;
        sysCount = n;
        n = 0;
        ASSERT_TRUE(CheckAppLog("Comm.log", root.read("/qxData/Comm-1/Comm.log"), false, &n)) << "round " << round;
        EXPECT_GE(n, fixedCount) << "round " << round;
        fixedCount = n;
        n = 0;
        ASSERT_TRUE(CheckAppLog("Packet.Log", root.read("/qxData/Comm-1/Packet.Log"), true, &n))
            << "round " << round;
        EXPECT_GE(n, resizedCount) << "round " << round;
        resizedCount = n;
    }
    // The writers got somewhere: the rings wrapped and were resized.
    EXPECT_GT(sysCount, kSystemLogSlots);
    EXPECT_GT(fixedCount, kFixedCap);
    EXPECT_GT(resizedCount, 40u);
}

}  // namespace
