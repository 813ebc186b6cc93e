// Timing statistics of the IEC app's exchanges with the runtime: counts
// per second, item sums, a moving average and the extremes of a duration.
//
// The measuring thread calls Start / End; the per-second thread calls
// RollSecond of the same entry, so every counter is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

class TimingEntry {
public:
    TimingEntry(uint32_t window, bool on);
    virtual ~TimingEntry() = default;

    // end - start in ns, in 64 bits (a 32-bit difference wraps after 2.1 s).
    virtual int64_t ElapsedNs(const timespec& start, const timespec& end) const;
    // (sample + (window - 1) x average) / window; the sample itself while
    // the total item count is 1.
    virtual double UpdateAverage(double sample) const;
    virtual void Start();
    virtual void End() { EndCount(1); }
    virtual void EndCount(uint32_t items);
    virtual void Reset();
    virtual void RollSecond();
    virtual uint32_t GetLastSecondCount() const { return m_lastCount.load(); }
    // Last-second count x average (saturated to i32) while on, else 0.
    virtual int32_t GetBusyNs() const;
    virtual uint32_t GetLastSecondSum() const { return m_lastSum.load(); }
    virtual void SetEnabled(bool on);
    virtual void CountError() { m_failures.fetch_add(1); }

    bool Enabled() const { return m_on.load(); }
    uint32_t Window() const { return m_window; }
    uint32_t Count() const { return m_count.load(); }
    uint32_t Sum() const { return m_sum.load(); }
    uint32_t Failures() const { return m_failures.load(); }
    uint32_t Total() const { return m_total.load(); }
    int32_t Shortest() const { return m_shortest.load(); }
    int32_t Longest() const { return m_longest.load(); }
    int32_t Last() const { return m_last.load(); }
    double Average() const { return m_average.load(); }

    // Measures with end = start + ns (a seam for the statistics' arithmetic).
    void EndCountAfter(uint32_t items, int64_t ns);

    // Durations for the i32 fields: saturated, never wrapped.
    static int32_t Saturate(int64_t ns);

private:
    void Record(uint32_t items, bool measured, int64_t ns);

    uint32_t m_window;
    std::atomic<bool> m_on;
    std::atomic<uint32_t> m_count{0}, m_lastCount{0}, m_sum{0}, m_lastSum{0}, m_failures{0}, m_total{0};
    std::atomic<int32_t> m_shortest{2147483647}, m_longest{-2147483647 - 1}, m_last{0};
    std::atomic<double> m_average{0};
    timespec m_start{};
};
