// The meter-run fixture with the record files written: each pass of the
// cycle is followed by the file thread's pass over the meter run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../tubeApp/TubeFixture.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/tubeApp/FlowFileQue.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::tubetest {

// A field of a packed block by value (the checks take references, which a
// packed field must not bind).
template <typename T>
T Val(T v)
{
    return v;
}

class RecordTest : public TubeTest {
protected:
    void TearDown() override
    {
        TubeTest::TearDown();
        SetFlowFileQueClock(nullptr);
    }
    // One cycle dt seconds later, then the records to the files.
    DrainResult Pass(uint32_t dt = 1)
    {
        now += dt;
        mono += static_cast<uint64_t>(dt) * 1000;
        g_wallSeconds.store(now);
        RunFlowMeasurementPass(now, mono);
        return Drain();
    }
    DrainResult Drain()
    {
        DrainResult r;
        if (TestTube* t = Tube())
            DrainRecordQueues(*t, &r);
        return r;
    }
    // f(tube) with the meter run's lock held.
    template <typename F>
    void Locked(F&& f)
    {
        TestTube* t = Tube();
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(AccessLockOwn(t, true, kLockWaitForever));
        f(*t);
        AccessUnlockOwn(t, true);
    }
    // Log periods of a minute, closed by passes a minute apart.
    void MinuteLogPeriods()
    {
        Locked([](TestTube& t) { t.Config().logPeriod = 60; });
    }
    // A register read as bytes (empty when refused).
    static std::vector<uint8_t> Read(uint8_t array, uint16_t index, uint32_t capacity = 512)
    {
        std::vector<uint8_t> b(capacity, 0);
        const int n = AppRegisterGet(kSlot, array, index, b.data(), capacity);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    template <typename T>
    static T Field(const std::vector<uint8_t>& b, size_t offset)
    {
        T v{};
        if (offset + sizeof v <= b.size())
            std::memcpy(&v, b.data() + offset, sizeof v);
        return v;
    }
    std::string LogFile(const char* ext) const { return AppFile((std::string("TTube.") + ext).c_str()); }
    // Record of slot of a log file's bytes.
    static std::vector<uint8_t> Slot(const std::string& file, uint32_t slot, uint32_t size)
    {
        if ((slot + 1) * size > file.size())
            return {};
        return std::vector<uint8_t>(file.begin() + slot * size, file.begin() + (slot + 1) * size);
    }
    // A record of a log made by hand, its check byte right.
    static std::vector<uint8_t> MakeRecord(TubeLog log, uint32_t size, uint32_t time, uint16_t seq)
    {
        std::vector<uint8_t> r(size, 0);
        std::memcpy(r.data(), &time, 4);
        std::memcpy(r.data() + RecordSequenceOffset(log), &seq, 2);
        const uint32_t c = RecordCheckOffset(log);
        r[c] = CalcCheckByte(r.data(), c);
        return r;
    }
};

}  // namespace qx::tubetest
