// Timing statistics of a repeated operation (the immediate writes of the
// remote I/O app and of each mirrored app): calls per second, shortest,
// longest, last and running-average time, failures.
//
// The request path (Start/Stop/AddFailure) and the once-a-second roll run
// on different threads without a common lock, so every field is an atomic
// of its own; a reader may see a counter one second stale, never a torn one.
#pragma once

#include <atomic>
#include <cstdint>

struct TimingStamp {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

class ProcTimingEntry {
public:
    // Monotonic clock in nanoseconds; tests give their own.
    using ClockFn = int64_t (*)();

    explicit ProcTimingEntry(int32_t window);
    ProcTimingEntry(const ProcTimingEntry&) = delete;
    ProcTimingEntry& operator=(const ProcTimingEntry&) = delete;
    virtual ~ProcTimingEntry() = default;

    // end - start in nanoseconds, in 64 bits (a 32-bit count ends at 2.1 s).
    virtual int64_t ElapsedNs(const TimingStamp& start, const TimingStamp& end) const;
    // (sample + (N - 1) * average) / N; seeds the average with the sample
    // when this is the first amount after a reset.
    virtual double RunningAverage(int32_t sample);
    virtual void Start();
    virtual void Stop() { Record(1); }
    virtual void Record(uint32_t amount);
    virtual void Reset();
    virtual void RollSecond();
    virtual uint32_t CountLastSecond() const { return countLast_.load(std::memory_order_relaxed); }
    virtual int32_t BusyLastSecond() const;
    virtual uint32_t SumLastSecond() const { return sumLast_.load(std::memory_order_relaxed); }
    virtual void SetEnabled(bool on);
    virtual void AddFailure() { failures_.fetch_add(1, std::memory_order_relaxed); }

    int32_t Window() const { return window_; }
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    uint32_t CountThisSecond() const { return countThis_.load(std::memory_order_relaxed); }
    uint32_t SumThisSecond() const { return sumThis_.load(std::memory_order_relaxed); }
    uint32_t Failures() const { return failures_.load(std::memory_order_relaxed); }
    // Extremes keep INT32_MAX / INT32_MIN until the first timed operation.
    int32_t Minimum() const { return minimum_.load(std::memory_order_relaxed); }
    int32_t Maximum() const { return maximum_.load(std::memory_order_relaxed); }
    uint32_t Total() const { return total_.load(std::memory_order_relaxed); }
    int32_t Last() const { return last_.load(std::memory_order_relaxed); }
    double Average() const { return average_.load(std::memory_order_relaxed); }

    void SetClock(ClockFn clock) { clock_ = clock ? clock : &SteadyNs; }
    static int64_t SteadyNs();

private:
    TimingStamp Now() const;

    const int32_t window_;
    std::atomic<uint32_t> countThis_{0};
    std::atomic<uint32_t> countLast_{0};
    std::atomic<uint32_t> sumThis_{0};
    std::atomic<uint32_t> sumLast_{0};
    std::atomic<uint32_t> failures_{0};
    std::atomic<int32_t> minimum_;
    std::atomic<int32_t> maximum_;
    std::atomic<uint32_t> total_{0};
    std::atomic<int32_t> last_{0};
    std::atomic<int64_t> startNs_{0};
    std::atomic<double> average_{0.0};
    std::atomic<bool> enabled_{false};
    ClockFn clock_ = &SteadyNs;
};
