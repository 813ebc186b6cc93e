// Apps for exercising the meter-run base before the real calculation
// classes exist, shared by the meter-run tests, the layout scenario and the
// benchmark:
//   - StubSystemApp (type 0): answers the System registers the meter runs
//     read from a settable table (station identifier, restart cause, ...);
//   - TestTube (type 4, class name "TTube"): a constant flow rate
//     integrated over the cycles and the missed seconds of each calc
//     period, with a trace of the boundary calls;
//   - ManualFlowClock: the tick and the clocks of the flow thread, driven
//     by a test;
//   - At: the local seconds of a date and time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "osal/osal_thread.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace qx::tubetest {

inline uint32_t At(uint8_t month, uint8_t day, uint8_t year, uint8_t hour, uint8_t minute, uint8_t second)
{
    const PackedDateTime d{month, day, year, hour, minute, second};
    return PackedDateToSeconds(&d);
}

// ---- System app -----------------------------------------------------------------------

class StubSystemApp : public CqxApp {
public:
    StubSystemApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 0; }

    struct Value {
        int type;
        std::vector<uint8_t> bytes;
    };
    static std::map<uint32_t, Value>& Values()
    {
        static std::map<uint32_t, Value> values;
        return values;
    }
    static uint32_t Key(uint8_t array, uint16_t index) { return (uint32_t{array} << 16) | index; }
    static void SetText(uint8_t array, uint16_t index, const char* text)
    {
        std::vector<uint8_t> b(65, 0);
        std::strncpy(reinterpret_cast<char*>(b.data()), text, 64);
        Values()[Key(array, index)] = {RegTypeSTRING, b};
    }
    template <typename T>
    static void Set(uint8_t array, uint16_t index, int type, T v)
    {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        Values()[Key(array, index)] = {type, b};
    }

    int RegisterType(uint8_t array, uint16_t index) override
    {
        auto it = Values().find(Key(array, index));
        return it != Values().end() ? it->second.type : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        auto it = Values().find(Key(array, index));
        return it != Values().end() ? static_cast<int>(it->second.bytes.size()) : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        auto it = Values().find(Key(array, index));
        if (it == Values().end())
            return CqxApp::RegisterGet(array, index, out, access);
        const int n = RegPut(out, access, it->second.bytes.data(), static_cast<uint32_t>(it->second.bytes.size()));
        return it->second.type == RegTypeSTRING && n > 0 ? static_cast<int>(std::strlen(static_cast<char*>(out))) : n;
    }
    void WriteConfig() override {}
};

// ---- The minimal meter run ------------------------------------------------------------

class TestTube : public CtubeApp {
public:
    TestTube(uint8_t slot, char* row, char* options) : CtubeApp(slot, row, options, 4, 6, "TTube") {}

    void Initialize() override
    {
        SetEnable(1);
        InitTubeDefaults();
        LoadTubeFiles();
        CtubeApp::Initialize();
    }
    int GetPartNumber(char* out65) override { return std::snprintf(out65, 65, "2101400-001"); }

    // Class files: the rate in the configuration, the total in the data.
    bool WriteClassConfig() override { return WriteDouble(ClassConfigPath(), 5, rate); }
    bool ReadClassConfig() override { return ReadDouble(ClassConfigPath(), &rate); }
    bool WriteClassData() override { return WriteDouble(ClassDataPath(), 6, volume); }
    bool ReadClassData() override { return ReadDouble(ClassDataPath(), &volume); }

    void CalcStep(uint16_t, uint16_t) override
    {
        ReadPressureInput(true);
        ReadTemperatureInput(true);
        UpdateInputHoldState(false);
        State().rate = static_cast<float>(rate);
        ++steps;
    }
    void EndCalcPeriod() override
    {
        CloseCalcPeriodCounters();
        const TubeState& s = State();
        // Volume of the period: the rate over its cycles and missed seconds.
        const double secs = static_cast<double>(s.lastCalcPeriodCycles) + s.lastPeriodMissed;
        const double v = rate / 3600.0 * secs;
        State().logPeriod.c.volume += v;
        State().logPeriod.c.energy += v * 1.0;
        State().logPeriod.c.flowingCount += s.lastCalcPeriodCycles;
        State().logPeriod.c.count += s.lastCalcPeriodCycles;
        State().logPeriodCycles += s.lastCalcPeriodCycles;
        uint8_t totals[48] = {};
        std::memcpy(totals + 8, &v, sizeof v);
        AccumulateTotals(totals, nullptr);
        CloseCalcPeriodStats();
        volume += v;
        Trace("calc");
    }
    void FinishCalcPeriod() override
    {
        CtubeApp::FinishCalcPeriod();
        Trace("finish");
    }
    void EndMinute() override
    {
        SaveMinuteStats();
        ResetMinuteStats();
        Trace("minute");
    }
    void EndLogPeriod() override
    {
        std::vector<uint8_t> lpr(LogPeriodRecordSize(), 0);
        std::vector<uint8_t> daily(DailyRecordSize(), 0xAB);
        Trace("log");
        lastCloseResult = CloseLogPeriod(lpr.data(), daily.data());
    }
    bool CloseDay(uint8_t* daily, bool afterInhibit) override
    {
        ++closeDayCalls;
        if (daily != nullptr)
            lastDaily.assign(daily, daily + DailyRecordSize());
        const bool closed = CtubeApp::CloseDay(daily, afterInhibit);
        if (closed)
            Trace("day");
        return closed;
    }
    int GetClassStatusRegister(const TubeRegEntry&, void* out, const RegAccess& access) override
    {
        return RegPutValue(out, access, uint16_t{0});
    }
    int GetRecordInfo(uint16_t, uint8_t*) override { return 0; }
    bool GetOptionFlag(uint8_t, uint16_t) override { return true; }
    int IsCycleSuspended(uint32_t) override { return suspended.load() ? 1 : 0; }

    // The record sizes again after a test changed the options.
    void ApplySizes() { ApplyRecordSizes(); }

    void Trace(const char* what)
    {
        char line[48];
        std::snprintf(line, sizeof line, "%s@%u", what, State().cycleTime);
        trace.emplace_back(line);
    }

    double rate = 3600.0;  // SCF per hour: one per second
    double volume = 0.0;   // since construction (the data file keeps it)
    uint32_t steps = 0;
    int closeDayCalls = 0;
    int lastCloseResult = -1;
    std::vector<uint8_t> lastDaily;
    std::vector<std::string> trace;
    std::atomic<bool> suspended{false};

private:
    bool WriteDouble(const std::string& path, uint16_t version, double v)
    {
        const FileHeader3 h{m_type, version};
        OSAL_FILE f = CreateHeader3(path.c_str(), &h);
        if (!FileHandleValid(f))
            return false;
        const uint32_t length = sizeof v;
        if (FileWrite(f, &length, 4) != 4 || FileWrite(f, &v, sizeof v) != sizeof v) {
            FileDiscard(f);
            return false;
        }
        return FileClose(f);
    }
    bool ReadDouble(const std::string& path, double* v)
    {
        FileHeader3 h{};
        OSAL_FILE f = OpenHeader3(path.c_str(), &h);
        if (!FileHandleValid(f))
            return false;
        uint32_t length = 0;
        double d = 0;
        const bool ok = FileRead(f, &length, 4) == 4 && length == sizeof d && FileRead(f, &d, sizeof d) == sizeof d;
        FileClose(f);
        if (ok)
            *v = d;
        return ok;
    }
};

inline void RegisterTestApps()
{
    RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new StubSystemApp(slot, row, options);
    });
    RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new TestTube(slot, row, options);
    });
}

// Back to the placeholder of type 0 and to the library's own classes.
inline void UnregisterTestApps()
{
    RegisterAppClass(0, nullptr);
    RegisterAppClass(4, nullptr);
    RegisterTubeAppLibrary();
}

// ---- A clock the test drives ------------------------------------------------------------

class ManualFlowClock : public FlowMeasurementClock {
public:
    uint32_t LocalSeconds() override { return now.load(); }
    uint64_t MonotonicMs() override { return mono.load(); }
    // Waits for the next Tick (polling so that a stop request ends it).
    bool WaitTick() override
    {
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            if (m_ticks > m_taken) {
                ++m_taken;
                return true;
            }
            if (AppExiting.load() || OSAL_thread_stopRequested())
                return false;
            m_cv.wait_for(l, std::chrono::milliseconds(10));
        }
    }
    // One second passes.
    void Tick()
    {
        now.fetch_add(1);
        mono.fetch_add(1000);
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_ticks;
        m_cv.notify_all();
    }

    std::atomic<uint32_t> now{0};
    std::atomic<uint64_t> mono{1000};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_ticks = 0;
    uint64_t m_taken = 0;
};

}  // namespace qx::tubetest
