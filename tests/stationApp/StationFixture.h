// A station app in a temporary root on the test clock: a System app that
// answers the app table (0.3.x), a Holding Registers app for custom items
// and outputs, and stand-ins of orifice runs (type 4) whose registers the
// test sets. Frames are run directly (no "Station Frame" thread).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "stationApp/StationApp.h"

namespace qx::test {

// 2026-12-27 10:17:00 (the clock is local time).
constexpr uint32_t kStationEpoch = 1798329600u + 10 * 3600 + 17 * 60;
// SetUp and FrameAt store into this and the clock function given to CoperApp loads it on each
// call, so one store moves the time for the whole test.
inline std::atomic<uint32_t> g_stationNow{kStationEpoch};

// The app table as the System app serves it.
class TableSystemApp : public StubSystemApp {
public:
    using StubSystemApp::StubSystemApp;
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 3 ? RegTypeUCHAR : StubSystemApp::RegisterType(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array != 3)
            return StubSystemApp::RegisterGet(array, index, out, access);
        // Index 0 gives the app count and index n the type of slot n - 1, so the station in slot 7
        // is found at index 8.
        const uint8_t v = index == 0 ? GetAppCount() : GetAppType(static_cast<uint8_t>(index - 1));
        return RegPutValue(out, access, v);
    }
};

// Registers of the orifice-run stand-ins: {slot, array, index} -> value.
inline std::mutex g_runLock;
inline std::map<uint32_t, double> g_runValues;
inline uint32_t RunKey(uint8_t slot, uint8_t array, uint16_t index)
{
    // The three fields don't overlap, so no two registers share a key: slot 5, array 7, index 4
    // gives 0x05070004. Widening the slot to uint32_t first keeps slots from 128 up out of the
    // sign bit of an int.
    return uint32_t{slot} << 24 | uint32_t{array} << 16 | index;
}

// An orifice run as the station sees it: its name texts (5.0, 5.2) and
// numbers on every other register.
class RunStandIn : public CqxApp {
public:
    RunStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 4; }
    int RegisterType(uint8_t array, uint16_t) override { return array == 5 ? RegTypeSTRING : RegTypeDOUBLE; }
    int RegisterSize(uint8_t array, uint16_t) override { return array == 5 ? 65 : 8; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 5) {
            // All 65 bytes are put out, not just the text, so the buffer is zeroed first; snprintf
            // cuts a longer name to 64 characters and keeps the closing zero.
            char text[65] = {};
            std::snprintf(text, sizeof text, "%s", index == 0 ? Name().c_str() : index == 2 ? "Meter" : "");
            return RegPut(out, access, text, 65);
        }
        // Taken only after the text branch has returned: Name() locks the same mutex, which is not
        // recursive, so locking at the top would deadlock.
        std::lock_guard<std::mutex> lock(g_runLock);
        const auto it = g_runValues.find(RunKey(m_appNo, array, index));
        return RegPutValue(out, access, it == g_runValues.end() ? 0.0 : it->second);
    }
    void WriteConfig() override {}
    std::string Name() const
    {
        std::lock_guard<std::mutex> lock(g_runLock);
        const auto it = names.find(m_appNo);
        return it == names.end() ? "Run " + std::to_string(m_appNo) : it->second;
    }
    static inline std::map<uint8_t, std::string> names;
};

// Records the delays of the configuration-write requests and forwards them.
class RecordingWriteCfg : public WriteCfgService {
public:
    explicit RecordingWriteCfg(WriteCfgService* inner) : m_inner(inner) {}
    bool Start() override { return m_inner->Start(); }
    void Shutdown() override { m_inner->Shutdown(); }
    bool RegisterApp(CqxBaseApp* app) override { return m_inner->RegisterApp(app); }
    bool Schedule(CqxBaseApp* app, uint32_t delayMs) override
    {
        {
            // The inner block ends the lock before the request is forwarded, so the inner service
            // never runs with m_lock held. The delay is recorded whatever the inner service then
            // returns.
            std::lock_guard<std::mutex> lock(m_lock);
            delays.emplace_back(app->GetAppNo(), delayMs);
        }
        return m_inner->Schedule(app, delayMs);
    }
    bool StopFileWrite(CqxBaseApp* app) override { return m_inner->StopFileWrite(app); }
    void UnregisterApp(CqxBaseApp* app) override { m_inner->UnregisterApp(app); }
    void SystemLogQueued() override { m_inner->SystemLogQueued(); }
    std::vector<std::pair<uint8_t, uint32_t>> Delays()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return delays;
    }
    WriteCfgService* Inner() const { return m_inner; }

private:
    // Not owned. StationTest puts it back as the active service before it deletes the recorder.
    WriteCfgService* m_inner;
    std::mutex m_lock;
    std::vector<std::pair<uint8_t, uint32_t>> delays;
};

// Slots follow the row order: SetUp places four fixed rows in slots 0 to 3, then Rows() continues
// at 4, which is where kHold, kRunA, kRunB and kStation point. Tests set inputs with RunValue,
// Hold or the Set helpers, call Frame to run one station step, and then check registers or event
// codes.
class StationTest : public CommTest {
protected:
    static constexpr uint8_t kHold = 4;
    static constexpr uint8_t kRunA = 5;
    static constexpr uint8_t kRunB = 6;
    static constexpr uint8_t kStation = 7;

    void SetUp() override
    {
        CommTest::SetUp();
        {
            // These maps are static and would otherwise carry values and names over from the
            // previous test.
            std::lock_guard<std::mutex> lock(g_runLock);
            g_runValues.clear();
            RunStandIn::names.clear();
        }
        g_stationNow.store(kStationEpoch);
        CoperApp::SetClock([] { return g_stationNow.load(); });
        // With no thread of its own the station advances only when a test calls Step, which makes
        // exact frame counts possible.
        CStationApp::SetOwnThread(false);
        CStationApp::ResetShared();
        RegisterOperAppLibrary();
        RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new TableSystemApp(slot, row, options);
        });
        RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new RunStandIn(slot, row, options);
        });
        // Wraps the service in use now and is installed before StartTable, so requests made while
        // the apps start are recorded too.
        m_recorder = new RecordingWriteCfg(GetWriteCfgService());
        SetWriteCfgService(m_recorder);
        // Placed after the names are cleared and before any app exists, so an override can fill
        // RunStandIn::names for the runs about to start.
        BeforeTable();
        std::vector<Row> rows = {{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"}};
        for (const Row& r : Rows())
            rows.push_back(r);
        StartTable(rows, Slots());
        // Holding registers are written by the tests up to index 41, well inside this count.
        // RestartWith writes it again after the restart.
        const uint16_t count = 100;
        ASSERT_EQ(AppRegisterSet(kHold, 255, 0, &count, 2), 2);
    }
    void TearDown() override
    {
        // The base tear-down comes first, while the recorder is still installed; it is deleted
        // only once the inner service is active again, so the service pointer never refers to a
        // deleted object.
        CommTest::TearDown();
        SetWriteCfgService(m_recorder->Inner());
        delete m_recorder;
        CoperApp::SetClock(nullptr);
        CStationApp::SetOwnThread(true);
        CStationApp::ResetShared();
        RegisterAppClass(4, nullptr);
        RegisterAppClass(kStationAppType, nullptr);
    }
    virtual void BeforeTable() {}
    virtual uint8_t Slots() const { return 16; }
    // A restart of the program with some files of "Station-1" replaced while
    // it is down.
    void RestartWith(const std::map<std::string, std::string>& files)
    {
        Shutdown();
        for (const auto& [name, bytes] : files)
            root.write("/qxData/Station-1/" + name, bytes);
        Restart();
        const uint16_t count = 100;
        ASSERT_EQ(AppRegisterSet(kHold, 255, 0, &count, 2), 2);
    }
    // An override must keep these four rows first and in this order, or the slot constants point
    // to other apps. Further rows may follow, as further stations or runs do.
    virtual std::vector<Row> Rows() const
    {
        return {{10, "Dir = \\Holding"}, {4, ""}, {4, ""}, {kStationAppType, ""}};
    }

    // Gives nullptr when the slot is empty or holds an app of another class.
    static CStationApp* Station(uint8_t slot = kStation) { return dynamic_cast<CStationApp*>(GetApp(slot)); }
    static void RunValue(uint8_t slot, uint8_t array, uint16_t index, double v)
    {
        std::lock_guard<std::mutex> lock(g_runLock);
        g_runValues[RunKey(slot, array, index)] = v;
    }
    // The 4 is the number of bytes written. A failed ASSERT here leaves only this helper; the
    // calling test goes on.
    static void Hold(uint16_t index, float v) { ASSERT_EQ(AppRegisterSetFloat(kHold, 0, index, v), 4); }
    static float HoldValue(uint16_t index) { return GetRegFloat(kHold, 0, index); }
    // One frame at t (the clock moves there too).
    static void FrameAt(uint32_t t, uint8_t slot = kStation)
    {
        // The clock moves before the step, so code that reads the clock during the frame sees the
        // same second as the argument.
        g_stationNow.store(t);
        Station(slot)->Step(t);
    }
    // The next frame one second later.
    static void Frame(uint8_t slot = kStation) { FrameAt(g_stationNow.load() + 1, slot); }

    // The Set helpers write with the origin Host and return the bytes taken, 0 for a refused
    // write.
    static int SetU8(uint16_t i, uint8_t v, uint8_t slot = kStation)
    {
        return AppRegisterSet(slot, 0, i, &v, 1, RegOrigin::Host);
    }
    static int SetI32(uint16_t i, int32_t v, uint8_t slot = kStation)
    {
        return AppRegisterSet(slot, 2, i, &v, 4, RegOrigin::Host);
    }
    static int SetF(uint16_t i, float v, uint8_t slot = kStation)
    {
        return AppRegisterSet(slot, 3, i, &v, 4, RegOrigin::Host);
    }
    static int SetR(uint16_t i, Register r, uint8_t slot = kStation)
    {
        return AppRegisterSet(slot, 4, i, &r, 4, RegOrigin::Host);
    }
    static int GetU8(uint16_t i, uint8_t slot = kStation)
    {
        // A failed read gives -1, which no byte value from 0 to 255 can be mistaken for.
        uint8_t v = 0;
        return AppRegisterGet(slot, 0, i, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    static int64_t GetI32(uint16_t i, uint8_t slot = kStation)
    {
        int32_t v = 0;
        return AppRegisterGet(slot, 2, i, &v, 4, RegOrigin::Host) == 4 ? int64_t{v} : -99999;
    }
    static float GetF(uint16_t i, uint8_t slot = kStation)
    {
        float v = -999;
        return AppRegisterGet(slot, 3, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static double GetD(uint16_t i, uint8_t slot = kStation)
    {
        double v = -999;
        return AppRegisterGet(slot, 7, i, &v, 8, RegOrigin::Host) == 8 ? v : -999.0;
    }
    // Event codes, newest first.
    static std::vector<uint32_t> Codes(uint8_t slot = kStation)
    {
        std::vector<uint32_t> codes;
        CStationApp* s = Station(slot);
        // Held over the whole loop so that the event count and the codes belong to the same state
        // of the log.
        AppLockHold lock(s);
        for (int e = 0; e < s->Totals().eventCount; ++e)
            codes.push_back(s->Event(e).code);
        return codes;
    }
    // The codes recorded since the log held n events, oldest first.
    static std::vector<uint32_t> CodesSince(size_t n, uint8_t slot = kStation)
    {
        std::vector<uint32_t> all = Codes(slot);
        // Codes come newest first, so the n known events are at the tail and are cut off there;
        // the rest is then reversed. With n = 2 and codes {34, 27, 13, 11} the result is {27, 34}.
        // The minimum keeps the end iterator inside the vector if the log has become shorter than
        // n.
        std::vector<uint32_t> fresh(all.begin(), all.end() - static_cast<long>(std::min(n, all.size())));
        return std::vector<uint32_t>(fresh.rbegin(), fresh.rend());
    }
    static size_t EventCount(uint8_t slot = kStation) { return Codes(slot).size(); }
    std::string File(const char* name, int n = 1) const
    {
        return root.read("/qxData/Station-" + std::to_string(n) + "/" + name);
    }

    RecordingWriteCfg* m_recorder = nullptr;
};

}  // namespace qx::test
