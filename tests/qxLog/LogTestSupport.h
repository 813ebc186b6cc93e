// Helpers of the log tests: a fixed clock, an own root with an empty
// system-log queue, and checks of ring-file bytes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "osal/osal_time.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"

namespace qx::test {

// 2024-03-05 14:07:09.123 on the device clock (a fresh root has no offset).
inline std::atomic<int64_t> g_logClockNs{0};
inline int64_t LogClock() { return g_logClockNs.load(); }
inline int64_t LogClockStartNs()
{
    OSAL_DateTime t{};
    t.year = 124;
    t.month = 2;
    t.day = 5;
    t.hour = 14;
    t.minute = 7;
    t.second = 9;
    return OSAL_dateTimeToEpoch(&t) * 1000000000LL + 123000000LL;
}

inline void DrainSystemLogQueue()
{
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_logClockNs = LogClockStartNs();
        OSAL_setWallClock(LogClock);
        DrainSystemLogQueue();
    }
    void TearDown() override
    {
        DrainSystemLogQueue();
        OSAL_setWallClock(nullptr);
    }
    std::string Read(const std::string& device) const { return root.read(device); }

    TempRoot root;
};

// Bytes [offset, offset + n) of a file's text.
inline std::string Slice(const std::string& file, size_t offset, size_t n)
{
    return offset >= file.size() ? std::string() : file.substr(offset, n);
}

inline bool AllZero(const std::string& s)
{
    for (char c : s)
        if (c != '\0')
            return false;
    return true;
}

// A trailer: digits, then blanks to 10 characters.
inline bool TrailerWellFormed(const std::string& t, uint32_t* value)
{
    if (t.size() != 10)
        return false;
    size_t i = 0;
    uint64_t v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        v = v * 10 + static_cast<uint64_t>(t[i++] - '0');
    if (i == 0)
        return false;
    for (; i < t.size(); ++i)
        if (t[i] != ' ')
            return false;
    if (value)
        *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace qx::test
