// A meter run (the test run, type 4) in slot 4 with its alarm system, and a
// Holding Registers app in slot 9 whose registers 9.0.n feed the alarms'
// inputs and limits. The scan is called directly with the test's flag
// words; the alarm log has room for 200 records.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../tubeApp/TubeFixture.h"
#include "commApp/HoldApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/Alarms/CalarmLog.h"
#include "tubeApp/Alarms/CalarmsApp.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::alarmtest {

constexpr uint8_t kHoldSlot = 9;
constexpr uint16_t kUser = 500;  // the first user alarm's index

// A Holding Registers app that, while probing, looks from another thread
// at the locks of the meter run and of its alarm system during each read.
class ProbeHoldApp : public CholdApp {
public:
    using CholdApp::CholdApp;
    static inline std::atomic<bool> probing{false};
    static inline std::atomic<int> reads{0};
    static inline std::atomic<int> lockedReads{0};
    static inline CqxBaseApp* run = nullptr;
    static inline CqxBaseApp* alarms = nullptr;
    // Run once on another thread during the next read (then cleared).
    static inline std::function<void()> meanwhile;

    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (meanwhile) {
            std::function<void()> f;
            f.swap(meanwhile);
            std::thread(f).join();
        }
        if (probing.load()) {
            bool free = true;
            std::thread t([&] {
                for (CqxBaseApp* app : {run, alarms}) {
                    if (app == nullptr || !TryAccessLock(app, app->GetLock(), false)) {
                        free = false;
                        continue;
                    }
                    AccessUnlock(app, app->GetLock(), false);
                }
            });
            t.join();
            ++reads;
            if (!free)
                ++lockedReads;
        }
        return CholdApp::RegisterGet(array, index, out, access);
    }
};

class AlarmsTest : public qx::tubetest::TubeTest {
protected:
    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterAppClass(10, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new ProbeHoldApp(slot, row, options);
        });
    }
    void TearDown() override
    {
        ProbeHoldApp::probing = false;
        ProbeHoldApp::meanwhile = nullptr;
        TubeTest::TearDown();
        RegisterAppClass(10, nullptr);
    }
    void BeforeStartupComplete() override { ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1)); }

    // The run, 32 holding registers, the alarm log and scanning on.
    void StartAlarms(uint32_t users = 1)
    {
        Start();
        const uint16_t count = 32;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        ASSERT_EQ(SetReg<uint16_t>(1, 25, 200), 2);
        ASSERT_EQ(SetReg<uint8_t>(151, 0, 1), 1);
        ASSERT_EQ(SetReg<uint32_t>(153, 7, users), 4);
        ASSERT_EQ(Reg<uint32_t>(153, 7), users);
        // The range alarms watch the run's own pressures: out of the way.
        for (uint16_t n : {47, 48, 49, 50})
            ASSERT_EQ(SetReg<uint8_t>(157, n, 0), 1);
    }
    CalarmsApp* Alarms() const
    {
        CtubeApp* t = Meter();
        return t ? dynamic_cast<CalarmsApp*>(t->Alarms()) : nullptr;
    }
    CalarmLog* Log() const
    {
        CtubeApp* t = Meter();
        return t ? dynamic_cast<CalarmLog*>(t->AlarmLog()) : nullptr;
    }
    static void Hold(uint16_t index, float v) { ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, index, v), 4); }
    static Register HoldRef(uint16_t index) { return Register{kHoldSlot, 0, index}; }

    // A user alarm on holding register n: compare type, fixed limit,
    // enabled, logged, no delays.
    void UserAlarm(uint16_t index, uint8_t compare, float limit, uint16_t input)
    {
        ASSERT_EQ(SetReg<uint8_t>(157, index, compare), 1);
        ASSERT_EQ(SetReg<Register>(159, index, HoldRef(input)), 4);
        ASSERT_EQ(SetReg<uint8_t>(161, index, 1), 1);
        ASSERT_EQ(SetReg<float>(162, index, limit), 4);
        ASSERT_EQ(SetReg<uint8_t>(156, index, 1), 1);
        ASSERT_EQ(SetReg<uint8_t>(178, index, 1), 1);
        ASSERT_EQ(SetReg<float>(170, index, 0.0f), 4);
        ASSERT_EQ(SetReg<float>(173, index, 0.0f), 4);
    }
    void Scan()
    {
        ASSERT_NE(Alarms(), nullptr);
        Alarms()->Scan(words);
    }
    int Queued() { return Log() ? Log()->QueuedCount() : -1; }
    uint8_t Active(uint16_t index) { return Reg<uint8_t>(154, index); }

    uint64_t words[5] = {};
};

}  // namespace qx::alarmtest
