/*
 * Keeps call counts, amounts and durations in nanoseconds for one repeated piece of work. Start
 * stamps the clock and Record adds to the counters and, when enabled, measures from that stamp;
 * there is one stamp per entry, so each Start replaces the one before. RollSecond turns the
 * running counters into last-second figures and relies on its caller for the one-second rhythm.
 * The fields are relaxed atomics: each is whole by itself, but several read together need not
 * belong to the same moment.
 */
#include "commApp/remoteDtuIfcApp/ProcTimingEntry.h"

#include <chrono>
#include <limits>

namespace {
constexpr int64_t kNsPerSecond = 1000000000;

int32_t Saturate32(int64_t v)
{
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}
}  // namespace

// The extremes start reversed, so the first sample replaces both.
ProcTimingEntry::ProcTimingEntry(int32_t window)
    : window_(window),
      minimum_(std::numeric_limits<int32_t>::max()),
      maximum_(std::numeric_limits<int32_t>::min())
{
}

int64_t ProcTimingEntry::SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimingStamp ProcTimingEntry::Now() const
{
    const int64_t ns = clock_();
    return TimingStamp{ns / kNsPerSecond, ns % kNsPerSecond};
}

int64_t ProcTimingEntry::ElapsedNs(const TimingStamp& start, const TimingStamp& end) const
{
    // A negative nanosecond part is evened out by the seconds: from {1, 900000000} to {2,
    // 100000000} is 1000000000 - 800000000 = 200000000.
    return (end.seconds - start.seconds) * kNsPerSecond + (end.nanoseconds - start.nanoseconds);
}

double ProcTimingEntry::RunningAverage(int32_t sample)
{
    // Relies on Record having added its amount already: a total of 1 seeds the average with the
    // sample. Later, with a window of 10, an average of 100 and a sample of 200 give (200 + 9 *
    // 100) / 10 = 110.
    if (total_.load(std::memory_order_relaxed) == 1)
        average_.store(sample, std::memory_order_relaxed);
    // A window below 1 would divide by zero; it averages nothing then.
    const double n = window_ >= 1 ? window_ : 1;
    return (sample + (n - 1) * average_.load(std::memory_order_relaxed)) / n;
}

void ProcTimingEntry::Start()
{
    if (!Enabled())
        return;
    const TimingStamp t = Now();
    startNs_.store(t.seconds * kNsPerSecond + t.nanoseconds, std::memory_order_relaxed);
}

void ProcTimingEntry::Record(uint32_t amount)
{
    // Counted before the enabled test, so the counters run on while timing is off.
    total_.fetch_add(amount, std::memory_order_relaxed);
    sumThis_.fetch_add(amount, std::memory_order_relaxed);
    countThis_.fetch_add(1, std::memory_order_relaxed);
    if (!Enabled())
        return;
    const int64_t s = startNs_.load(std::memory_order_relaxed);
    const TimingStamp start{s / kNsPerSecond, s % kNsPerSecond};
    // Longer than 2.1 s shows as the longest count, never as a wrapped one.
    const int32_t elapsed = Saturate32(ElapsedNs(start, Now()));
    average_.store(RunningAverage(elapsed), std::memory_order_relaxed);
    last_.store(elapsed, std::memory_order_relaxed);
    int32_t m = minimum_.load(std::memory_order_relaxed);
    // A failed exchange reloads m, so the loop ends once another thread has stored a value as
    // small or smaller.
    while (elapsed < m && !minimum_.compare_exchange_weak(m, elapsed, std::memory_order_relaxed)) {
    }
    m = maximum_.load(std::memory_order_relaxed);
    while (elapsed > m && !maximum_.compare_exchange_weak(m, elapsed, std::memory_order_relaxed)) {
    }
}

void ProcTimingEntry::Reset()
{
    minimum_.store(std::numeric_limits<int32_t>::max(), std::memory_order_relaxed);
    maximum_.store(std::numeric_limits<int32_t>::min(), std::memory_order_relaxed);
    average_.store(0.0, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
    failures_.store(0, std::memory_order_relaxed);
    countThis_.store(0, std::memory_order_relaxed);
    countLast_.store(0, std::memory_order_relaxed);
    sumThis_.store(0, std::memory_order_relaxed);
    sumLast_.store(0, std::memory_order_relaxed);
    last_.store(0, std::memory_order_relaxed);
    startNs_.store(0, std::memory_order_relaxed);
}

void ProcTimingEntry::RollSecond()
{
    // exchange: a Record between the read and the clear is not lost
    countLast_.store(countThis_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    sumLast_.store(sumThis_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

int32_t ProcTimingEntry::BusyLastSecond() const
{
    if (!Enabled())
        return 0;
    // 50 calls averaging 200000 ns give 10000000, or 1 % of the second. The limits are tested
    // before the cast, since converting a double outside the int32_t range is undefined.
    const double busy = CountLastSecond() * Average();
    if (busy >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (busy <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(busy);
}

void ProcTimingEntry::SetEnabled(bool on)
{
    enabled_.store(on, std::memory_order_relaxed);
    // Drops what was counted while timing was off; otherwise total_ could already be past 1 and
    // the average would not be seeded.
    if (on)
        Reset();
}
