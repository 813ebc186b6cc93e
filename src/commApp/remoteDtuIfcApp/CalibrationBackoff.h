// Reports of calibration details whose register groups are missing from
// the module definition: one time stamp for all such details of the
// process, so that a definition fault is said at once and then ever more
// rarely (the interval of each detail grows sixfold until it passes a day).
#pragma once

#include <atomic>
#include <cstdint>

class CalibrationReportBackoff {
public:
    static constexpr uint32_t kFirstIntervalSeconds = 24;
    static constexpr uint32_t kFactor = 6;
    static constexpr uint32_t kDaySeconds = 86400;

    // True when this detail reports now (and the shared stamp moves on).
    bool ShouldReport(uint32_t nowSeconds);
    uint32_t IntervalSeconds() const { return m_interval; }

    // The stamp all details share; 0 = nothing reported yet.
    static std::atomic<uint32_t>& SharedStamp();

private:
    uint32_t m_interval = kFirstIntervalSeconds;
};
