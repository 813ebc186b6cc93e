/*
 * Thins out repeated reports through one atomic time stamp shared by the whole process, while each
 * object widens its own interval.
 */
#include "commApp/remoteDtuIfcApp/CalibrationBackoff.h"

std::atomic<uint32_t>& CalibrationReportBackoff::SharedStamp()
{
    static std::atomic<uint32_t> stamp{0};
    return stamp;
}

bool CalibrationReportBackoff::ShouldReport(uint32_t nowSeconds)
{
    std::atomic<uint32_t>& stamp = SharedStamp();
    uint32_t last = stamp.load();
    if (last == 0) {
        // The first report of the process comes at once.
        return stamp.compare_exchange_strong(last, nowSeconds == 0 ? 1 : nowSeconds);
    }
    if (nowSeconds - last <= m_interval)
        return false;
    // If another detail has moved the stamp since it was loaded, this one stays silent and keeps
    // its interval.
    if (!stamp.compare_exchange_strong(last, nowSeconds))
        return false;
    if (m_interval < kDaySeconds)
        m_interval *= kFactor;
    return true;
}
