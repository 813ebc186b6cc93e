#include "commApp/Protocol/qxProtocol/QxReportSchedule.h"

#include <atomic>
#include <cstdlib>

#include "qxCommon/TimeUtils.h"

namespace {

std::atomic<int (*)()> g_random{nullptr};

}  // namespace

int QxRandom()
{
    int (*source)() = g_random.load();
    return source != nullptr ? source() : std::rand();
}

void SetQxRandomSource(int (*source)()) { g_random.store(source); }

uint32_t ListenPeriodFor(uint8_t selector)
{
    static const uint8_t kListen[4] = {4, 2, 1, 0};
    return selector < 4 ? kListen[selector] : 0;
}

bool InReportWindow(const ReportSchedule& s, uint32_t now, uint32_t* last)
{
    if (s.mode == 0) {
        if (s.listenSec == 0)
            return true;
        if (!IntervalBoundaryPassed(now, *last, s.listenSec))
            return false;
        *last = now;
        return true;
    }
    // Everything counts from the window start; a start after the end moves
    // the start back a day before it, the end on a day after it.
    const int64_t day = kSecondsPerDay;
    const int64_t sec = now % kSecondsPerDay;
    const int64_t start = s.windowStart % kSecondsPerDay;
    const int64_t end = s.windowEnd % kSecondsPerDay;
    int64_t length = end - start;
    int64_t into = sec - start;
    if (start > end) {
        length += day;
        if (into < 0)
            into += day;
    }
    if (into < 0 || into > length)
        return false;
    if (s.mode != 2)
        return true;
    // The slot that began last at or before now.
    const int64_t slot = s.slotInterval == 0 ? 0 : into / s.slotInterval * s.slotInterval;
    if (slot >= length && !(slot == 0 && length == 0))
        return false;
    return into < slot + static_cast<int64_t>(s.slotLength) - 1;
}

