// Gas-analyser apps in a temporary root: the master (or the chromatograph
// client) in slot 4, a slave in slot 5, typed register helpers, a fake
// clock for the cycles run by the stand-in protocol (ThermsCycle.h), and the
// simulated analyser (tests/support/therms_analyser.py) on a
// pseudo-terminal of its own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/thermsApp/thermsApp.h"
#include "commApp/thermsApp/thermsSlvApp.h"
#include "commApp/thermsApp/ThermsCycle.h"
#include "osal/osal_time.h"

namespace qx::test {

constexpr uint8_t kMaster = 4;
constexpr uint8_t kSlave = 5;

template <typename T>
T Get(uint8_t app, uint8_t array, uint16_t index, T fallback = T(-1))
{
    T v{};
    return AppRegisterGet(app, array, index, &v, sizeof v) == static_cast<int>(sizeof v) ? v : fallback;
}
template <typename T>
int Put(uint8_t app, uint8_t array, uint16_t index, T v)
{
    return AppRegisterSet(app, array, index, &v, sizeof v);
}
inline int Size(uint8_t app, uint8_t array, uint16_t index)
{
    uint8_t buf[65] = {};
    return AppRegisterGet(app, array, index, buf, sizeof buf);
}

// A fake wall clock the direct cycles step through.
inline std::atomic<int64_t> g_thermsNowNs{1767225600LL * 1000000000LL};
inline int64_t ThermsWallNs() { return g_thermsNowNs.load(); }
inline void AdvanceSeconds(int s) { g_thermsNowNs.fetch_add(int64_t(s) * 1000000000LL); }

// The simulated analyser: a Python RTU slave on a pty it opens.
class AnalyserSim {
public:
    explicit AnalyserSim(const TempRoot& root)
        : m_state(root.path() + "/sim-state.json"), m_log(root.path() + "/sim.log"), m_stop(root.path() + "/sim.stop")
    {
        SetState("{}");
        std::string dir = __FILE__;
        dir = dir.substr(0, dir.rfind('/'));
        const std::string cmd = "/usr/bin/python3 " + dir + "/../../support/therms_analyser.py " + m_state + " " +
                                m_log + " " + m_stop;
        m_pipe = popen(cmd.c_str(), "r");
        char line[256] = {};
        if (m_pipe != nullptr && std::fgets(line, sizeof line, m_pipe) != nullptr) {
            m_path = line;
            while (!m_path.empty() && (m_path.back() == '\n' || m_path.back() == '\r'))
                m_path.pop_back();
        }
    }
    ~AnalyserSim()
    {
        std::ofstream(m_stop) << "stop";
        if (m_pipe != nullptr)
            pclose(m_pipe);
    }
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    // Replaces the state file whole (the simulator re-reads it).
    void SetState(const std::string& json)
    {
        const std::string tmp = m_state + ".tmp";
        std::ofstream(tmp) << json;
        std::rename(tmp.c_str(), m_state.c_str());
    }
    std::vector<std::string> Log() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

private:
    std::string m_state, m_log, m_stop, m_path;
    FILE* m_pipe = nullptr;
};

class ThermsTest : public CommTest {
protected:
    void TearDown() override
    {
        CommTest::TearDown();
        OSAL_setWallClock(nullptr);
    }
    // System app, three communication apps, the app under test in slot 4
    // and whatever follows.
    void Start(uint8_t type = kThermsType, const std::vector<Row>& more = {})
    {
        std::vector<Row> rows = {{type, ""}};
        rows.insert(rows.end(), more.begin(), more.end());
        StartCommTable(rows);
        ASSERT_NE(GetApp(kMaster), nullptr);
    }
    static CthermsApp* Master() { return dynamic_cast<CthermsApp*>(GetApp(kMaster)); }
    static CthermsSlvApp* Slave() { return dynamic_cast<CthermsSlvApp*>(GetApp(kSlave)); }
    // No protocol of its own, the fake clock, and a cycle left at its start.
    static void Offline(uint8_t app = kMaster)
    {
        ASSERT_EQ(HostSetU8(app, 0, 6, ProtocolNone), 1);
        OSAL_setWallClock(ThermsWallNs);
        RunCycle(app, [](const MrbHeader&, const std::vector<Register>&) { return uint8_t(255); });
        AdvanceSeconds(10);  // the timed requests due again
    }
    // The line settings of a pty: 8 data bits, no parity, RS-232, a short
    // time-out; the protocol made anew with code.
    static void OnLine(uint8_t app, const char* port, uint8_t code)
    {
        ASSERT_GT(HostSetU16(app, 1, 3, 300), 0);
        ASSERT_EQ(HostSetText(app, 3, 3, port), 65);
        ASSERT_EQ(HostSetU8(app, 0, 3, 8), 1);
        ASSERT_EQ(HostSetU8(app, 0, 4, 0), 1);
        ASSERT_EQ(HostSetU8(app, 0, 1, 0), 1);
        ASSERT_EQ(HostSetU8(app, 0, 6, ProtocolNone), 1);
        ASSERT_EQ(HostSetU8(app, 0, 6, code), 1);
    }
    std::string Dir(uint8_t app) const
    {
        const char* d = GetApp(app)->GetAppDir();
        return d != nullptr ? d : "";
    }
    // Host path of a file of an app's directory ("/SVar00.cfg").
    std::string HostPath(uint8_t app, const std::string& file) const
    {
        std::string d = Dir(app);
        for (char& c : d)
            if (c == '\\')
                c = '/';
        return root.host("/qxData" + d + file);
    }
};

}  // namespace qx::test
