/*
 * Collects counts, item sums and duration statistics for one kind of operation. Start and EndCount
 * bracket the work and Record folds the result into the atomics, while RollSecond moves the
 * running count and sum into the last-period fields that GetBusyNs reads. Counting goes on while
 * timing is off; durations need it on.
 */
#include "iecApp/TimingEntry.h"

#include <limits>

// A window of 0 becomes 1, since UpdateAverage divides by it.
TimingEntry::TimingEntry(uint32_t window, bool on) : m_window(window == 0 ? 1 : window), m_on(on) {}

int64_t TimingEntry::ElapsedNs(const timespec& start, const timespec& end) const
{
    return (static_cast<int64_t>(end.tv_sec) * 1000000000 + end.tv_nsec) -
           (static_cast<int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec);
}

double TimingEntry::UpdateAverage(double sample) const
{
    if (m_total.load() == 1)
        return sample;
    // With window 100, average 200 and sample 300 this gives (300 + 99 x 200) / 100 = 201.
    return (sample + (m_window - 1) * m_average.load()) / m_window;
}

int32_t TimingEntry::Saturate(int64_t ns)
{
    if (ns > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (ns < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ns);
}

void TimingEntry::Start()
{
    if (m_on.load())
        clock_gettime(CLOCK_MONOTONIC, &m_start);
}

void TimingEntry::EndCount(uint32_t items)
{
    int64_t ns = 0;
    const bool on = m_on.load();
    if (on) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        ns = ElapsedNs(m_start, now);
    }
    Record(items, on, ns);
}

void TimingEntry::EndCountAfter(uint32_t items, int64_t ns)
{
    Record(items, m_on.load(), ns);
}

void TimingEntry::Record(uint32_t items, bool measured, int64_t ns)
{
    // The total grows before UpdateAverage runs, so a first single item is seen there as total 1.
    m_total.fetch_add(items);
    m_sum.fetch_add(items);
    m_count.fetch_add(1);
    if (!measured)
        return;
    m_average.store(UpdateAverage(static_cast<double>(ns)));
    const int32_t d = Saturate(ns);
    m_last.store(d);
    if (d < m_shortest.load())
        m_shortest.store(d);
    if (d > m_longest.load())
        m_longest.store(d);
}

void TimingEntry::Reset()
{
    // The extremes start at the opposite limits, so the first sample replaces both.
    m_shortest.store(2147483647);
    m_longest.store(-2147483647 - 1);
    m_average.store(0);
    m_count.store(0);
    m_lastCount.store(0);
    m_sum.store(0);
    m_lastSum.store(0);
    m_failures.store(0);
    m_total.store(0);
    m_last.store(0);
    m_start = timespec{};
}

void TimingEntry::RollSecond()
{
    // Read and clear are one step, so an increment from the measuring thread is not lost between
    // them.
    m_lastCount.store(m_count.exchange(0));
    m_lastSum.store(m_sum.exchange(0));
}

int32_t TimingEntry::GetBusyNs() const
{
    if (!m_on.load())
        return 0;
    const double busy = m_lastCount.load() * m_average.load();
    // The negated test also catches NaN, which then yields 0.
    if (!(busy < 2147483647.0))
        return busy > 0 ? 2147483647 : 0;
    return Saturate(static_cast<int64_t>(busy));
}

void TimingEntry::SetEnabled(bool on)
{
    m_on.store(on);
    if (on)
        Reset();
}
