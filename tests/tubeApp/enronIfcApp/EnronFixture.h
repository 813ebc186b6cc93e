// The Enron interface in slot 12 beside an orifice meter run in slot 4 (the
// meter-run fixture with its file thread's passes run directly) and a
// System app stand-in that records clock settings (9.0).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../aga3app/Aga3AppFixture.h"
#include "commApp/CommAppLibrary.h"
#include "tubeApp/enronIfcApp/EnronIfcApp.h"

namespace qx::enrontest {

constexpr uint8_t kEnron = 12;

class ClockSystemApp : public qx::tubetest::StubSystemApp {
public:
    using StubSystemApp::StubSystemApp;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (!(array == 9 && index == 0) && !(array == 0 && index == 5))
            return StubSystemApp::RegisterSet(array, index, in, access);
        std::vector<uint8_t> b(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + access.size);
        Values()[Key(array, index)] = {array == 9 ? RegTypeULONG : RegTypeSTRING, b};
        return static_cast<int>(access.size);
    }
};

class EnronTest : public qx::aga3test::Aga3Test {
protected:
    void SetUp() override
    {
        Aga3Test::SetUp();
        RegisterCommAppLibrary();
        RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new ClockSystemApp(slot, row, options);
        });
        qx::tubetest::StubSystemApp::SetText(0, 1, "2101105-001 Quorralix");
        // A board with eight serial ports (0.43.12).
        qx::tubetest::StubSystemApp::Set<uint8_t>(43, 12, RegTypeUCHAR, 8);
    }
    void BeforeStartupComplete() override
    {
        Aga3Test::BeforeStartupComplete();
        ASSERT_TRUE(StartAppInSlot(kEnron, kEnronIfcType, "", "", true, 1));
        // Apps started later stay locked by the starting thread.
        if (m_extraRunType != 0) {
            ASSERT_TRUE(StartAppInSlot(kExtraRun, m_extraRunType, "", "", true, 1));
        }
    }
    // A second meter run in slot 5 of this type, when set before the start.
    static constexpr uint8_t kExtraRun = 5;
    uint8_t m_extraRunType = 0;
    static CEnronIfcApp* Enron() { return dynamic_cast<CEnronIfcApp*>(GetApp(kEnron)); }

    template <typename T>
    static int Put(uint8_t array, uint16_t index, T v)
    {
        return AppRegisterSet(kEnron, array, index, &v, sizeof v, RegOrigin::Host);
    }
    template <typename T>
    static T Value(uint8_t array, uint16_t index)
    {
        uint8_t b[kRegValueMax] = {};
        T v{};
        EXPECT_EQ(AppRegisterGet(kEnron, array, index, b, sizeof b), static_cast<int>(sizeof v))
            << int(array) << "." << index;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
    static std::vector<uint8_t> Bytes(uint8_t array, uint16_t index, uint8_t app = kEnron)
    {
        std::vector<uint8_t> b(256, 0);
        const int n = AppRegisterGet(app, array, index, b.data(), static_cast<uint32_t>(b.size()));
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // Device d bound to the meter run.
    static void Bind(uint8_t d, uint8_t app = kSlot)
    {
        ASSERT_EQ(Put<uint8_t>(104, static_cast<uint16_t>(7 * d + 4), app), 1);
    }
    std::string EnronPath(const std::string& name) const
    {
        return std::string("/qxData") + ToSlash(Enron()->GetAppDir()) + "/" + name;
    }
    std::string MapPath(const std::string& name) const
    {
        return std::string("/qxData") + ToSlash(Enron()->MapFolder().c_str()) + "/" + name;
    }
    // n events of code 61 (float values i, i + 1) logged by the meter run,
    // then the file thread's pass that announces them.
    void LogEvents(int n, float first = 0.0f)
    {
        Caga3App* run = Run();
        ASSERT_NE(run, nullptr);
        for (int i = 0; i < n; ++i) {
            const float o = first + static_cast<float>(i), v = o + 1.0f;
            AppLockHold lock(run);
            run->LogEvent(61, &o, &v, 4);
        }
        DrainRecordQueues(*run);
    }
};

}  // namespace qx::enrontest
