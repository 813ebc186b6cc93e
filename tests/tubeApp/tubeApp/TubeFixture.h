// A temporary root with the default app table, the stub System app and a
// TestTube in slot 4, the device clock on a fixed time the test moves, and
// passes of the flow cycle run directly (no threads).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "TubeTestApps.h"
#include "qxBaseApp/TableFixture.h"
#include "osal/osal.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"
#include "tubeApp/TubeAppLibrary.h"

namespace qx::tubetest {

inline std::atomic<int64_t> g_wallSeconds{0};
inline int64_t FakeWallNs() { return g_wallSeconds.load() * 1000000000LL; }

class TubeTest : public qx::test::TempRootTest {
protected:
    static constexpr uint8_t kSlot = 4;
    static constexpr const char* kDebugLog = "/mmcData/Logs/test.log";

    void SetUp() override
    {
        DrainLog();
        DbgUseFile(kDebugLog);
        StubSystemApp::Values().clear();
        StubSystemApp::SetText(0, 4, "Station 1");
        StubSystemApp::SetText(0, 5, "Device identification");
        RegisterTubeAppLibrary();
        RegisterTestApps();
        SetClock(At(2, 29, 24, 10, 0, 0));
        OSAL_setWallClock(FakeWallNs);
    }
    void TearDown() override
    {
        Stop();
        UnregisterTestApps();
        OSAL_setWallClock(nullptr);
        SetFlowMeasurementClock(nullptr);
        DrainLog();
        DbgUseFile(nullptr);
    }

    static std::string DrainLog()
    {
        std::string all;
        SystemLogEntry e;
        while (PopSystemLogEntry(&e))
            all += e.text + "\n";
        return all;
    }

    void SetClock(uint32_t t)
    {
        now = t;
        g_wallSeconds.store(t);
    }

    // The default table and meter runs in slots 4.. (one unless told).
    void Start(int meterRuns = 1, int threads = 0)
    {
        AppManager = new CqxApp(threads);
        StartDefaultApps(AppManager);
        for (int i = 0; i < meterRuns; ++i)
            ASSERT_TRUE(StartAppInSlot(static_cast<uint8_t>(kSlot + i), 4, "", "", true, 1));
        BeforeStartupComplete();
        AppManager->StartupComplete();
        m_started = true;
    }
    // Stops and deletes every app, keeping the root.
    void Stop()
    {
        if (!m_started)
            return;
        m_started = false;
        qx::test::StopTable();
    }
    void Restart()
    {
        Stop();
        Start();
    }

    // Apps a test adds beside the meter runs before the start-up completes.
    virtual void BeforeStartupComplete() {}

    TestTube* Tube(uint8_t slot = kSlot) const { return dynamic_cast<TestTube*>(GetApp(slot)); }
    // The meter run of a slot, whatever its class.
    CtubeApp* Meter(uint8_t slot = kSlot) const { return dynamic_cast<CtubeApp*>(GetApp(slot)); }

    // n passes, each dt seconds of local time and dMono ms of the
    // monotonic clock after the previous one.
    void Step(int n = 1, uint32_t dt = 1, uint64_t dMono = 1000)
    {
        for (int i = 0; i < n; ++i) {
            now += dt;
            mono += dMono;
            g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            // Nothing writes the record queues here: keep them from filling.
            if (CtubeApp* t = Meter()) {
                t->LogPeriodQueue().Clear();
                t->DailyQueue().Clear();
            }
        }
    }
    // Passes until local time t.
    void RunTo(uint32_t t)
    {
        while (now < t)
            Step();
    }

    // The events queued since the last call (oldest first).
    std::vector<EventRecord> Events(uint8_t slot = kSlot)
    {
        std::vector<EventRecord> out;
        CtubeApp* t = Meter(slot);
        if (t == nullptr)
            return out;
        while (CFileBuffer* b = t->EventQueue().Pop()) {
            EventRecord e{};
            if (b->GetData() != nullptr && b->GetSize() >= sizeof e)
                std::memcpy(&e, b->GetData(), sizeof e);
            out.push_back(e);
            delete b;
        }
        return out;
    }
    static std::vector<uint16_t> Codes(const std::vector<EventRecord>& events)
    {
        std::vector<uint16_t> codes;
        for (const EventRecord& e : events)
            codes.push_back(static_cast<uint16_t>(e.code));
        return codes;
    }
    static int Count(const std::vector<uint16_t>& codes, uint16_t code)
    {
        int n = 0;
        for (uint16_t c : codes)
            n += c == code ? 1 : 0;
        return n;
    }

    template <typename T>
    static T Reg(uint8_t array, uint16_t index, uint8_t app = kSlot)
    {
        T v{};
        uint8_t buf[65] = {};
        const int n = AppRegisterGet(app, array, index, buf, sizeof buf);
        EXPECT_EQ(n, static_cast<int>(sizeof(T))) << int(array) << "." << index;
        std::memcpy(&v, buf, sizeof v);
        return v;
    }
    template <typename T>
    static int SetReg(uint8_t array, uint16_t index, T v, uint8_t app = kSlot)
    {
        uint8_t buf[65] = {};
        std::memcpy(buf, &v, sizeof v);
        return AppRegisterSet(app, array, index, buf, sizeof v, RegOrigin::Host);
    }
    static std::string Text(uint8_t array, uint16_t index, uint8_t app = kSlot)
    {
        char buf[65] = {};
        const int n = AppRegisterGet(app, array, index, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    std::string AppFile(const char* name, uint8_t slot = kSlot) const
    {
        CtubeApp* t = Meter(slot);
        return t ? root.read(std::string("/qxData") + ToSlash(t->GetAppDir()) + "/" + name) : std::string();
    }
    static std::string ToSlash(const char* dir)
    {
        std::string s = dir ? dir : "";
        for (char& c : s)
            if (c == '\\')
                c = '/';
        return s;
    }

    uint32_t now = 0;
    uint64_t mono = 1000000;

private:
    bool m_started = false;
};

}  // namespace qx::tubetest
