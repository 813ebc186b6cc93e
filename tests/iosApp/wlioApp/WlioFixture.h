// The wireless I/O interface in slot 5 of a communication table
// ("\WLIO-5") on a clock the test steps, with helpers that play its
// protocol: read the next request from 254.0 and write a result into the
// request's result register.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/PolledRequest.h"
#include "iosApp/wlioApp/wlioApp.h"

namespace qx::test {

constexpr uint8_t kWlio = 5;

inline std::atomic<uint32_t> g_wlioNow{1'700'000'000u};

using WlioRequest = PolledRequest;

class WlioTest : public CommTest {
protected:
    void StartWlio(uint8_t devices = 1)
    {
        g_wlioNow.store(1'700'000'000u);
        CwlioApp::SetSecondsSource([] { return g_wlioNow.load(); });
        RegisterAppClass(CwlioApp::kAppType, CreateWlioApp);
        StartCommTable({{10, ""}, {CwlioApp::kAppType, "Dir = \\WLIO-5"}});
        ASSERT_NE(App(), nullptr);
        if (devices != 1) {
            ASSERT_EQ(Set8(255, 0, devices), 1);
        }
    }
    void TearDown() override
    {
        CommTest::TearDown();
        RegisterAppClass(CwlioApp::kAppType, nullptr);
        CwlioApp::SetSecondsSource(nullptr);
    }
    static CwlioApp* App() { return dynamic_cast<CwlioApp*>(GetApp(kWlio)); }
    template <typename T>
    static int Set(uint8_t array, uint16_t index, T v)
    {
        return AppRegisterSet(kWlio, array, index, &v, sizeof v);
    }
    static int Set8(uint8_t array, uint16_t index, uint8_t v) { return Set(array, index, v); }
    template <typename T>
    static T Get(uint8_t array, uint16_t index)
    {
        T v{};
        AppRegisterGet(kWlio, array, index, &v, sizeof v);
        return v;
    }
    // A cleared request (function 0) carries no references.
    static WlioRequest Next()
    {
        WlioRequest r = ReadPolledRequest(kWlio);
        if (r.function == 0)
            r.refs.clear();
        return r;
    }
    // The requests of one cycle up to its end (cleared ones included).
    static std::vector<WlioRequest> Cycle()
    {
        std::vector<WlioRequest> out;
        for (int i = 0; i < 300; ++i) {
            WlioRequest r = Next();
            if (!r.chained)
                break;
            out.push_back(r);
        }
        return out;
    }
    static uint8_t TriggerValue(const WlioRequest& r)
    {
        uint8_t v = 0;
        AppRegisterGet(r.trigger.app, r.trigger.array, r.trigger.index, &v, 1);
        return v;
    }
    static int Result(const WlioRequest& r, uint8_t status)
    {
        return AppRegisterSet(r.result.app, r.result.array, r.result.index, &status, 1);
    }
    static std::string Ident(const char* number)
    {
        std::string b = "WLIO-GW  ";
        b += number;
        b.resize(kWlioIdentSize, ' ');
        return b;
    }
    // An input block echoing device d's sequence word.
    static WlioInputBlock Block(uint8_t d, const float* raw = nullptr)
    {
        WlioInputBlock b{};
        b.sequence = static_cast<uint32_t>(Get<int32_t>(170, static_cast<uint16_t>(5 * d))) & 0xFFFFFFu;
        for (int ch = 0; ch < kWlioChannels && raw != nullptr; ++ch)
            b.raw[ch] = raw[ch];
        return b;
    }
    static int WriteBlock(uint8_t d, const WlioInputBlock& b)
    {
        return AppRegisterSet(kWlio, 124, d, &b, sizeof b);
    }
    // Identifies device d and leaves it polled once, good.
    static void Identify(uint8_t d, const char* number = "7")
    {
        const std::string id = Ident(number);
        ASSERT_EQ(AppRegisterSet(kWlio, 122, d, id.data(), kWlioIdentSize), static_cast<int>(kWlioIdentSize));
        for (int i = 0; i < 12; ++i) {
            const WlioRequest r = Next();
            if (r.array() == 122 && r.refs[0].index == d) {
                ASSERT_EQ(Result(r, 0), 1);
                return;
            }
        }
        FAIL() << "no identification request for device " << int(d);
    }
    // Raw values taken as a good poll (the result of the last request).
    static void Poll(uint8_t d, const float* raw)
    {
        for (int ch = 0; ch < kWlioChannels; ++ch)
            ASSERT_EQ(Set<float>(204, static_cast<uint16_t>(7 * d + ch), raw[ch]), 4);
        ASSERT_EQ(Set8(206, d, 0), 1);
    }
};

}  // namespace qx::test
