/*
 * Measures and drives a device program from outside its process. CPU use comes from /proc,
 * progress from the growing debug log, and register access from a host client over TCP. LogWatch
 * keeps its place in the log between calls, whereas the other helpers hold no state of their own.
 * Waits check first and look at a steady-clock deadline afterwards, so even a zero limit gets one
 * try.
 */
#include "ProcessBench.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qx::bench {

void UseOwnBuild()
{
    // A variable that is set but empty counts as not set.
    if (const char* b = std::getenv("QX_BUILD_DIR"); b != nullptr && *b != 0)
        return;
    std::error_code ec;
    // The link names the running binary whatever the working directory; going up twice turns
    // /b/bench/x into /b.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return;
    // BUILD/bench/NAME
    ::setenv("QX_BUILD_DIR", self.parent_path().parent_path().c_str(), 1);
}

std::string PinToCpus(const std::string& list)
{
    cpu_set_t set;
    if (!list.empty()) {
        CPU_ZERO(&set);
        std::stringstream in(list);
        for (std::string part; std::getline(in, part, ',');) {
            // A part without a dash is a range of one: "0-2,5" selects CPUs 0, 1, 2 and 5.
            const auto dash = part.find('-');
            const int a = std::atoi(part.substr(0, dash).c_str());
            const int b = dash == std::string::npos ? a : std::atoi(part.substr(dash + 1).c_str());
            for (int c = a; c <= b && c < CPU_SETSIZE; ++c)
                CPU_SET(c, &set);
        }
        // Pid 0 is the calling thread; threads and processes it starts later inherit the mask. A
        // failure is only printed, and the list read back below shows what is really in force.
        if (::sched_setaffinity(0, sizeof set, &set) != 0)
            std::perror("sched_setaffinity");
    }
    std::string gave;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                gave += (gave.empty() ? "" : ",") + std::to_string(c);
    return gave;
}

ProcessCpu ReadProcessCpu(pid_t pid)
{
    ProcessCpu cpu;
    const std::string dir = "/proc/" + std::to_string(pid);
    {
        std::ifstream in(dir + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself hold spaces or brackets, so
        // counting starts after the last ')'. An empty read, as when the process is gone, returns
        // with ok still false.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            return cpu;
        // Fields from the state (field 3) on; utime and stime are 14 and 15.
        std::istringstream f(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int n = 3; n <= 15 && f >> field; ++n) {
            if (n == 14)
                utime = std::strtoull(field.c_str(), nullptr, 10);
            if (n == 15)
                stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        // Both counters are in clock ticks: 250 ticks at 100 per second are 2.5 s.
        cpu.statSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(dir + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        unsigned long long ns = 0;
        // The first number is the thread's time on a CPU in nanoseconds. A thread that ends
        // between the listing and this read gives no number and is not counted.
        if (in >> ns) {
            cpu.liveThreadSeconds += static_cast<double>(ns) * 1e-9;
            ++cpu.threads;
        }
    }
    cpu.ok = true;
    return cpu;
}

LogWatch::LogWatch(std::string hostPath) : path_(std::move(hostPath)) {}

void LogWatch::Poll()
{
    // The file is opened anew on each call, so a log that does not exist yet simply adds no lines.
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr)
        return;
    if (::fseeko(f, static_cast<off_t>(offset_), SEEK_SET) == 0) {
        char buf[65536];
        size_t n;
        // One time serves the whole call: lines found together share it, and it is only as fine as
        // the interval between polls.
        const Clock::time_point now = Clock::now();
        const auto wall = std::chrono::system_clock::now();
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            // The offset also covers an unfinished last line, which waits in partial_ and is not
            // read again.
            offset_ += n;
            partial_.append(buf, n);
        }
        size_t at;
        // "ab\ncd" gives the line "ab" and keeps "cd"; when "ef\n" follows, the next line is
        // "cdef".
        while ((at = partial_.find('\n')) != std::string::npos) {
            std::string text = partial_.substr(0, at);
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            lines_.push_back({now, wall, std::move(text)});
            partial_.erase(0, at + 1);
        }
    }
    std::fclose(f);
}

std::optional<size_t> LogWatch::WaitFor(const std::string& text, std::chrono::milliseconds limit, size_t from,
                                        int pollUs)
{
    const Clock::time_point until = Clock::now() + limit;
    // Kept across polls, so each line is searched once. Lines are never removed, so a returned
    // index stays valid, and passing it plus one as from finds the next match.
    size_t next = from;
    for (;;) {
        Poll();
        for (; next < lines_.size(); ++next)
            if (lines_[next].text.find(text) != std::string::npos)
                return next;
        if (Clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
    }
}

std::unique_ptr<qx::test::QxHostClient> ConnectHost(uint16_t port, std::chrono::milliseconds limit)
{
    qx::test::QxHostClient::Options o;
    o.code = "9517";  // the factory code: both levels
    o.station = "ANYSTATION";
    o.timeoutMs = 5000;
    std::unique_ptr<qx::test::QxHostClient> host;
    WaitUntil(
        [&] {
            // Each try replaces the client with a new connection, since the device may not be
            // listening yet.
            host = qx::test::QxHostClient::ConnectTcp(port, o);
            return host != nullptr && host->Poll() >= 0;
        },
        limit);
    return host;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    // The deadline is checked between tries, so a slow pred or the last sleep can carry the wait
    // past limit.
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string U8(uint8_t v)
{
    return std::string(1, static_cast<char>(v));
}
std::string U16(uint16_t v)
{
    // Low byte first: 0x1234 becomes 34 12.
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string F32(float v)
{
    std::string s(4, '\0');
    // Copies the float as it lies in memory, so the result is little-endian on a little-endian
    // machine.
    std::memcpy(s.data(), &v, 4);
    return s;
}
std::string Ref(uint8_t app, uint8_t array, uint16_t index)
{
    // Ref(4, 2, 300) gives the bytes 04 02 2C 01.
    return std::string{static_cast<char>(app), static_cast<char>(array)} + U16(index);
}

// Takes its own copy, so sorting leaves the caller's order alone.
Spread SpreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle two: 1, 2, 3, 4 gives 2.5, while 1, 3, 5 gives 3.
    s.median = n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    s.min = values.front();
    s.max = values.back();
    return s;
}

}  // namespace qx::bench
