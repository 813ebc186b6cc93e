// The multivariable transmitter interface in slot 5 of a communication
// table ("\ZPN-5"), with helpers that play its protocol: read the next
// request from 254.0 and write a result into the request's result register;
// and the simulated transmitters (tests/support/zpn_transmitter.py) on a
// pseudo-terminal of their own for the runs on the line.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/zpnApp/ZpnApp.h"

namespace qx::test {

constexpr uint8_t kZpn = 5;

// One request as the protocol sees it.
struct ZpnRequest {
    uint8_t slave = 0;
    uint8_t function = 0;
    uint16_t start = 0;
    uint16_t count = 0;
    uint8_t dataType = 0;
    Register result{};
    std::vector<Register> refs;
    bool chained = false;
};

// Transmitters answering on a pty: the state (JSON, see the script) is
// replaced whole, the requests they saw come back as log lines.
class TransmitterSim {
public:
    TransmitterSim(const TempRoot& root, bool ascii)
        : m_state(root.path() + "/zpn-state.json"), m_log(root.path() + "/zpn.log"), m_stop(root.path() + "/zpn.stop")
    {
        SetState("{}");
        std::string dir = __FILE__;
        dir = dir.substr(0, dir.rfind('/'));
        const std::string cmd = "/usr/bin/python3 " + dir + "/../../support/zpn_transmitter.py " +
                                (ascii ? "--ascii " : "") + m_state + " " + m_log + " " + m_stop;
        m_pipe = popen(cmd.c_str(), "r");
        char line[256] = {};
        if (m_pipe != nullptr && std::fgets(line, sizeof line, m_pipe) != nullptr) {
            m_path = line;
            while (!m_path.empty() && (m_path.back() == '\n' || m_path.back() == '\r'))
                m_path.pop_back();
        }
    }
    ~TransmitterSim()
    {
        std::ofstream(m_stop) << "stop";
        if (m_pipe != nullptr)
            pclose(m_pipe);
    }
    TransmitterSim(const TransmitterSim&) = delete;
    TransmitterSim& operator=(const TransmitterSim&) = delete;
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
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

class ZpnTest : public CommTest {
protected:
    void StartZpn(uint8_t devices = 2)
    {
        RegisterAppClass(CzpnApp::kAppType, CreateZpnApp);
        StartCommTable({{10, ""}, {CzpnApp::kAppType, "Dir = \\ZPN-5"}});
        ASSERT_NE(App(), nullptr);
        ASSERT_EQ(Set8(255, 0, devices), 1);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        RegisterAppClass(CzpnApp::kAppType, nullptr);
    }
    static CzpnApp* App() { return dynamic_cast<CzpnApp*>(GetApp(kZpn)); }
    template <typename T>
    static int Set(uint8_t array, uint16_t index, T v)
    {
        return AppRegisterSet(kZpn, array, index, &v, sizeof v);
    }
    static int Set8(uint8_t array, uint16_t index, uint8_t v) { return Set(array, index, v); }
    template <typename T>
    static T Get(uint8_t array, uint16_t index)
    {
        T v{};
        AppRegisterGet(kZpn, array, index, &v, sizeof v);
        return v;
    }
    static int SetText(uint8_t array, uint16_t index, const char* text)
    {
        char area[65] = {};
        std::strncpy(area, text, 64);
        return AppRegisterSet(kZpn, array, index, area, sizeof area);
    }
    static std::string Text(uint8_t array, uint16_t index)
    {
        char area[65] = {};
        AppRegisterGet(kZpn, array, index, area, sizeof area);
        area[64] = 0;
        return area;
    }
    // The next request; function 0 when the cycle ended.
    static ZpnRequest Next()
    {
        MbhBlockSpec spec{};
        ZpnRequest r;
        if (AppRegisterGet(kZpn, 254, 0, &spec, sizeof spec) != sizeof spec)
            return r;
        r.slave = spec.request.slave;
        r.function = spec.request.function;
        r.start = spec.request.start;
        r.count = spec.request.count;
        r.dataType = spec.request.dataType;
        r.result = spec.request.status;
        r.chained = (spec.request.flags & kMrbChain) != 0;
        std::vector<uint8_t> area;
        MbhAreaRead(spec.area, &area);
        for (uint16_t k = 0; k < r.count && 4u * k + 4 <= area.size(); ++k) {
            Register reg{};
            std::memcpy(&reg, area.data() + 4 * k, 4);
            r.refs.push_back(reg);
        }
        return r;
    }
    // The requests of one whole cycle.
    static std::vector<ZpnRequest> Cycle()
    {
        std::vector<ZpnRequest> out;
        for (int i = 0; i < 64; ++i) {
            ZpnRequest r = Next();
            if (r.function == 0)
                break;
            out.push_back(r);
        }
        return out;
    }
    static void Result(const ZpnRequest& r, uint8_t status)
    {
        ASSERT_GT(AppRegisterSet(r.result.app, r.result.array, r.result.index, &status, 1), 0);
    }
    // A good live poll of device d with raw values.
    static void Poll(uint8_t d, float dp, float sp, float tf)
    {
        const float v[3] = {dp, sp, tf};
        for (int ch = 0; ch < 3; ++ch) {
            uint32_t bits = 0;
            std::memcpy(&bits, &v[ch], 4);
            ASSERT_EQ(Set<uint32_t>(204, static_cast<uint16_t>(3 * d + ch), bits), 4);
        }
        ASSERT_EQ(Set8(206, d, 0), 1);
    }
};

}  // namespace qx::test
