// A temporary root with the device clock on a time the test sets, and the
// helpers of the record-ring tests: records by time, the ring's files read
// back, CRCs recomputed by Python's zlib.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "batchLog/QTR.h"
#include "osal/osal_time.h"
#include "qxCommon/TimeUtils.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"

namespace qx::blogtest {

inline std::atomic<int64_t> g_ringWall{0};
inline int64_t RingWallNs() { return g_ringWall.load() * 1000000000LL; }

inline uint32_t When(uint8_t month, uint8_t day, uint8_t year, uint8_t hour, uint8_t minute, uint8_t second)
{
    const PackedDateTime d{month, day, year, hour, minute, second};
    return PackedDateToSeconds(&d);
}

inline std::string DrainSystemLog()
{
    std::string all;
    SystemLogEntry e;
    while (PopSystemLogEntry(&e))
        all += e.text + "\n";
    return all;
}

// The CRC-32 of every non-empty record of a .dat, computed by Python's
// zlib.crc32 over bytes 4 on, against the stored word: the number of
// records checked, -1 when one disagrees (or Python failed).
inline int PythonCheckedRecords(const std::string& hostPath, uint32_t recordSize)
{
    const std::string cmd = "python3 -c \"import sys,zlib,struct\n"
                            "d=open(sys.argv[1],'rb').read(); n=int(sys.argv[2]); ok=0\n"
                            "for i in range(0,len(d),n):\n"
                            "  r=d[i:i+n]\n"
                            "  if r.count(0)==n: continue\n"
                            "  if struct.unpack('<I',r[:4])[0]!=zlib.crc32(r[4:]): print(-1); sys.exit()\n"
                            "  ok+=1\n"
                            "print(ok)\" '" +
                            hostPath + "' " + std::to_string(recordSize);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char out[32] = {};
    const bool read = std::fgets(out, sizeof out, p) != nullptr;
    pclose(p);
    return read ? std::atoi(out) : -1;
}

class RingTest : public qx::test::TempRootTest {
protected:
    static constexpr const char* kDir = "\\Ring";

    void SetUp() override
    {
        DrainSystemLog();
        SetNow(When(3, 10, 26, 10, 0, 0));
        OSAL_setWallClock(RingWallNs);
    }
    void TearDown() override
    {
        OSAL_setWallClock(nullptr);
        DrainSystemLog();
    }
    static void SetNow(uint32_t t) { g_ringWall.store(t); }

    std::unique_ptr<QTR> Make(uint32_t capacity, uint32_t recordSize = 32, const char* name = "Ring")
    {
        return std::make_unique<QTR>(77, kDir, name, capacity, recordSize);
    }
    // n records appended at times from t on, one a second, then flushed.
    static void Append(QTR& ring, uint32_t n, uint32_t t = 1000)
    {
        std::vector<uint8_t> r(ring.GetRecordSize(), 0);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t time = t + i;
            std::memcpy(r.data() + 4, &time, 4);
            r[12 % r.size()] = static_cast<uint8_t>(i);
            ASSERT_TRUE(ring.PutRecord(r.data(), true));
            if (i % 50 == 49)
                ring.Flush();  // the queue takes 100
        }
        ring.Flush();
    }
    // Sequence word of the record read by age / sequence (-1 when refused).
    static int64_t SeqByAge(QTR& ring, uint32_t age)
    {
        std::vector<uint8_t> r(ring.GetRecordSize(), 0);
        if (ring.ReadRecordByAge(age, r.data(), static_cast<uint32_t>(r.size())) == 0)
            return -1;
        uint32_t s = 0;
        std::memcpy(&s, r.data() + 8, 4);
        return s;
    }
    static bool ReadSeq(QTR& ring, uint32_t seq)
    {
        std::vector<uint8_t> r(ring.GetRecordSize(), 0);
        return ring.ReadRecord(seq, r.data(), static_cast<uint32_t>(r.size())) != 0;
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Ring/") + name); }
    std::string Host(const char* name) const { return root.host(std::string("/qxData/Ring/") + name); }
};

}  // namespace qx::blogtest
