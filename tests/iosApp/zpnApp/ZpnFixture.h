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
#include "iosApp/PolledRequest.h"
#include "iosApp/zpnApp/ZpnApp.h"
#include "support/ScriptSim.h"

namespace qx::test {

constexpr uint8_t kZpn = 5;

using ZpnRequest = PolledRequest;

// Transmitters answering on a pty (the state is JSON, see the script).
class TransmitterSim : public ScriptSim {
public:
    TransmitterSim(const TempRoot& root, bool ascii)
        : ScriptSim(root, "zpn_transmitter.py", "zpn", ascii ? "--ascii " : "", "{}")
    {
    }
    bool ok() const { return !where().empty(); }
    const std::string& path() const { return where(); }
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
    static ZpnRequest Next() { return ReadPolledRequest(kZpn); }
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
