// A temporary root with the stub System app, a Holding Registers app in
// slot 5 (its Float64 array 10 holds the inputs) and a batch log app in
// slot 6, the device clock on a time the test moves, and passes of the
// batch log run directly (no thread). The app's files are written by the
// test from the layouts of docs/batch-log.md.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../tubeApp/tubeApp/TubeFixture.h"
#include "BlogBytes.h"
#include "RingFixture.h"
#include "batchLog/BatchLogApp.h"
#include "commApp/CommAppLibrary.h"
#include "qxCommon/AppLock.h"

namespace qx::blogtest {

using qx::tubetest::At;

class BlogTest : public qx::tubetest::TubeTest {
protected:
    static constexpr uint8_t kHold = 5;
    static constexpr uint8_t kBlog = 6;
    static constexpr uint8_t kInputs = 10;  // the holding app's Float64 array
    static constexpr const char* kDir = "/qxData/Blog-1/";

    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterCommAppLibrary();
    }
    void BeforeStartupComplete() override
    {
        ASSERT_TRUE(StartAppInSlot(kHold, 10, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kBlog, 77, "", "delay=0", true, 1));
    }
    void StartBlog()
    {
        Start(0);
        const uint16_t count = 10;
        ASSERT_EQ(GetAppType(kHold), 10) << int(GetAppCount());
        ASSERT_EQ(AppRegisterSet(kHold, 255, kInputs, &count, 2), 2);
    }
    cBatchLogApp* Blog() const { return dynamic_cast<cBatchLogApp*>(GetApp(kBlog)); }

    static void SetInput(uint16_t index, double v)
    {
        ASSERT_EQ(AppRegisterSet(kHold, kInputs, index, &v, 8), 8);
    }
    static Register Input(uint16_t index) { return Register{kHold, kInputs, index}; }

    void PassAt(uint32_t t)
    {
        SetClock(t);
        RunBatchLogPass();
    }
    void Pass() { PassAt(now + 1); }
    // What the file thread does after the pass's request.
    void Save() { Blog()->WriteConfig(); }

    std::string File(const std::string& name) const { return root.read(kDir + name); }
    std::string Host(const std::string& name) const { return root.host(kDir + name); }

    void WriteConfigFiles(const BatchGroupHeader& group, const BatchLogDefHead& log,
                          const std::vector<BatchColumn>& columns)
    {
        WriteBlogFiles(root, kDir, group, log, columns);
    }

    // A group and its log set in memory under the app lock.
    template <typename F>
    void Locked(F&& f)
    {
        cBatchLogApp* b = Blog();
        ASSERT_NE(b, nullptr);
        AppLockHold hold(b);
        f(*b);
    }

    // The records of a ring file by slot (empty slots left out).
    struct Rec {
        BatchRecordHead head{};
        std::vector<double> values;
    };
    std::vector<Rec> Records(const std::string& file, uint32_t columns) const
    {
        const std::string d = File(file);
        const uint32_t size = BatchRecordSize(columns, 0);
        std::vector<Rec> out;
        for (size_t at = 0; at + size <= d.size(); at += size) {
            Rec r;
            std::memcpy(&r.head, d.data() + at, sizeof r.head);
            if (r.head.batchStart == 0)
                continue;
            for (uint32_t c = 0; c < columns; ++c) {
                double v = 0;
                std::memcpy(&v, d.data() + at + 40 + 8 * c, 8);
                r.values.push_back(v);
            }
            out.push_back(r);
        }
        return out;
    }
    // Causes of the events in the event ring, oldest first.
    std::vector<BatchEventRecord> Events()
    {
        std::vector<BatchEventRecord> out;
        Locked([&](cBatchLogApp& b) {
            QTR* ring = b.EventRing();
            ASSERT_NE(ring, nullptr);
            for (uint32_t age = ring->GetCount(); age-- > 0;) {
                BatchEventRecord e{};
                if (ring->ReadRecordByAge(age, reinterpret_cast<uint8_t*>(&e), sizeof e) == sizeof e)
                    out.push_back(e);
            }
        });
        return out;
    }
    static int CountCause(const std::vector<BatchEventRecord>& events, uint32_t cause)
    {
        int n = 0;
        for (const auto& e : events)
            n += e.cause == cause ? 1 : 0;
        return n;
    }
};

}  // namespace qx::blogtest
