// Debug-output conventions: an error line follows a location line with the
// source file name (no directories) and the line number; repeated reports
// are thinned out by a threshold that starts at 1 and grows tenfold.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal/osal_debug.h"

#define QX_LOCATION() PrintDebugString(OSAL_DBG_LOCATION, __FILE__, __LINE__)

// Counts occurrences; Hit() is true at the 1st, 10th, 100th ... one.
class ReportThreshold {
public:
    bool Hit(uint32_t* countOut = nullptr)
    {
        const uint32_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (countOut)
            *countOut = n;
        uint32_t t = threshold_.load(std::memory_order_relaxed);
        if (n < t)
            return false;
        // One thread moves the threshold on; the others see the new value.
        return threshold_.compare_exchange_strong(t, t >= 0x19999999u ? 0xFFFFFFFFu : t * 10,
                                                  std::memory_order_relaxed);
    }

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> threshold_{1};
};
