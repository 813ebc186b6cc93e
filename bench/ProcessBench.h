// What the benchmarks of the real program share: the program started as a
// process of its own on a temporary root (tests/process/DeviceProcess.h),
// the CPU it has used read from /proc, its debug log watched line by line
// with the time each line appeared, and the CPUs the benchmark runs on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/process/DeviceProcess.h"
#include "support/QxHostClient.h"

namespace qx::bench {

using Clock = std::chrono::steady_clock;

// Points the device command at the build this benchmark belongs to
// (QX_BUILD_DIR from the benchmark's own path when it is not set).
void UseOwnBuild();

// Keeps this process, and every process it starts, on the CPUs of list
// ("2,3", "0-3"); an empty list keeps the affinity. The CPUs now allowed.
std::string PinToCpus(const std::string& list);

// Seconds of CPU a process has used: all its threads, those that ended
// included (utime + stime of /proc/PID/stat), and the nanosecond sum of
// its live threads (/proc/PID/task/*/schedstat).
struct ProcessCpu {
    double statSeconds = 0;  // 10 ms steps
    double liveThreadSeconds = 0;
    int threads = 0;
    bool ok = false;
};
ProcessCpu ReadProcessCpu(pid_t pid);

// The device program's debug log as it grows: each complete line with the
// time (steady clock) it was first seen.
class LogWatch {
public:
    struct Line {
        Clock::time_point seen;
        std::chrono::system_clock::time_point wall;  // the same moment
        std::string text;
    };
    explicit LogWatch(std::string hostPath);
    // Reads what was added since the last call.
    void Poll();
    // Polls every pollUs until a line containing text is there (searching
    // from line `from` on); its index, or nothing within limit.
    std::optional<size_t> WaitFor(const std::string& text, std::chrono::milliseconds limit, size_t from = 0,
                                  int pollUs = 500);
    const std::vector<Line>& lines() const { return lines_; }

private:
    std::string path_;
    uint64_t offset_ = 0;
    std::string partial_;
    std::vector<Line> lines_;
};

// A host of the own protocol with the factory security code, connected
// once the device answers a poll (nothing within limit).
std::unique_ptr<qx::test::QxHostClient> ConnectHost(uint16_t port, std::chrono::milliseconds limit);

// Polls pred every 20 ms until it holds or limit passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// Little-endian bytes of register values for the own protocol.
std::string U8(uint8_t v);
std::string U16(uint16_t v);
std::string F32(float v);
// A register reference {app, array, u16 index}.
std::string Ref(uint8_t app, uint8_t array, uint16_t index);

// Median, minimum and maximum of values (all 0 when empty).
struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread SpreadOf(std::vector<double> values);

}  // namespace qx::bench
