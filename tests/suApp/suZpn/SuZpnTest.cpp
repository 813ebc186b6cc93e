// The selectable-units transmitter interface: channel units, the unit
// registers 252 and 253 with their meter-run check, the unit file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "../../iosApp/zpnApp/ZpnFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"
#include "suApp/suZpn/SuZpnApp.h"

namespace qx::test {
namespace {

constexpr uint8_t kRunSlot = 6;

TEST(SuZpnUnits, ChannelConversions)
{
    const struct {
        bool us;
        uint8_t unit;
        int channel;
        float in, out, tolerance;
    } cases[] = {
        {false, 4, 1, 1.5f, 21.7557f, 1e-3f},     // bar -> psia
        {false, 1, 0, 250.0f, 100.466f, 1e-3f},   // mbar -> inH2O
        {true, 0, 0, 100.0f, 24.8843f, 1e-3f},    // inH2O -> kPa
        {false, 1, 2, 20.0f, 68.0f, 1e-4f},       // degC -> degF
        {true, 0, 2, 68.0f, 20.0f, 1e-4f},        // degF -> degC
        {true, 1, 2, 68.0f, 68.0f, 0.0f},         // own unit: unchanged
        {false, 11, 1, 1.5f, 0.0f, 0.0f},         // outside the pressure table
        {false, 4, 3, 1.5f, 0.0f, 0.0f},          // no such channel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.us << " " << int(c.unit) << " " << c.channel);
        EXPECT_NEAR(SuZpnConvertChannelValue(c.us, c.unit, c.channel, c.in), c.out, c.tolerance);
    }
}

// A measurement app whose input registers 4.0-4.2 are plain references,
// read under its own lock as a meter run's are.
class FakeRun : public CPlaceholderApp {
public:
    FakeRun(uint8_t slot, char* row, char* options) : CPlaceholderApp(kSuAga7AppType, slot, row, options, 1) {}
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array != 4 || index > 2 || access.size < sizeof(Register))
            return 0;
        AppLockHold lock(this);
        std::memcpy(out, &refs[index], sizeof(Register));
        return sizeof(Register);
    }
    Register refs[3] = {};
};

class SuZpnTest : public ZpnTest {
protected:
    void StartSu(uint8_t devices = 2)
    {
        RegisterSuAppLibrary();
        RegisterAppClass(kSuAga7AppType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new FakeRun(slot, row, options);
        });
        StartCommTable({{10, ""}, {CzpnApp::kAppType, "Dir = \\ZPN-5"}, {kSuAga7AppType, "Dir = \\RUN-6"}});
        ASSERT_NE(dynamic_cast<CsuZpnApp*>(App()), nullptr);
        ASSERT_NE(Run(), nullptr);
        ASSERT_EQ(Set8(255, 0, devices), 1);
    }
    void TearDown() override
    {
        ZpnTest::TearDown();
        RegisterAppClass(kSuAga7AppType, nullptr);
    }
    static FakeRun* Run() { return dynamic_cast<FakeRun*>(GetApp(kRunSlot)); }
    static int HostSet(uint8_t array, uint16_t index, uint8_t v)
    {
        return AppRegisterSet(kZpn, array, index, &v, 1, RegOrigin::Host);
    }
};

TEST_F(SuZpnTest, UnitRegisterWrites)
{
    StartSu();
    // Defaults: inH2O, psia, degF.
    EXPECT_EQ(Get<uint8_t>(252, 3), 1);
    EXPECT_EQ(Get<uint8_t>(252, 4), 4);
    EXPECT_EQ(Get<uint8_t>(252, 5), 1);
    const struct {
        uint8_t array;
        uint16_t index;
        uint8_t value;
        uint8_t stored;
    } writes[] = {
        {252, 4, 5, 5},   // bar
        {252, 5, 2, 1},   // temperature code 2: ignored
        {253, 5, 2, 1},
        {252, 5, 0, 0},
        {252, 4, 11, 5},  // outside the pressure table through the checked write
        {253, 4, 11, 11}, // the meter runs' push keeps it
        {252, 3, 10, 10},
        {252, 9, 3, 0},   // past the configured transmitters: nothing
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(testing::Message() << int(w.array) << "." << w.index << " = " << int(w.value));
        EXPECT_EQ(HostSet(w.array, w.index, w.value), 1);
        EXPECT_EQ(Get<uint8_t>(252, w.index), w.stored);
    }
}

TEST_F(SuZpnTest, ChannelOfAMeterRunTakesOnlyThePush)
{
    StartSu();
    {
        AppLockHold lock(Run());
        Run()->refs[0] = Register{kZpn, 205, 4};  // static pressure of transmitter 1
    }
    EXPECT_EQ(HostSet(252, 4, 5), 1);
    EXPECT_EQ(Get<uint8_t>(252, 4), 4);
    EXPECT_EQ(HostSet(253, 4, 5), 1);
    EXPECT_EQ(Get<uint8_t>(252, 4), 5);
    // Other channels stay free.
    EXPECT_EQ(HostSet(252, 1, 8), 1);
    EXPECT_EQ(Get<uint8_t>(252, 1), 8);
}

TEST_F(SuZpnTest, UnitFileKeepsTheCodes)
{
    StartSu();
    EXPECT_EQ(HostSet(252, 3, 0), 1);
    EXPECT_EQ(HostSet(252, 4, 2), 1);
    EXPECT_EQ(HostSet(252, 5, 0), 1);
    App()->SaveDeviceConfig(1);
    const std::string file = root.read("/qxData/ZPN-5/SUZPN2.CFG");
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file, std::string("\x00\x02\x00", 3));
    // A file of another length is not taken.
    root.write("/qxData/ZPN-5/SUZPN2.CFG", std::string("\x05\x05\x00\x00", 4));
    App()->LoadDeviceConfig(1);
    EXPECT_EQ(Get<uint8_t>(252, 4), 2);
    root.write("/qxData/ZPN-5/SUZPN2.CFG", std::string("\x05\x06\x01", 3));
    App()->LoadDeviceConfig(1);
    EXPECT_EQ(Get<uint8_t>(252, 3), 5);
    EXPECT_EQ(Get<uint8_t>(252, 4), 6);
    EXPECT_EQ(Get<uint8_t>(252, 5), 1);
}

// A kind-2 transmitter reporting US units (codes 1, 6, 33) through its
// configuration read: its codes land in 153 and set the units flag; the
// selected units (252) stay, and the live values are converted from the
// transmitter's units into them. The units command sends the codes of the
// transmitter's units (153) and leaves the selected ones alone.
TEST_F(SuZpnTest, TheTransmittersCodesAndTheSelectedUnitsStayApart)
{
    StartSu(1);
    ASSERT_EQ(HostSet(213, 0, 2), 1);
    ASSERT_EQ(HostSet(202, 0, 1), 1);
    ASSERT_EQ(HostSet(252, 0, 0), 1);  // DP in kPa
    ASSERT_EQ(HostSet(252, 2, 0), 1);  // TF in deg C
    const uint32_t reported[3] = {1, 6, 33};
    for (int c = 0; c < 100 && Get<uint32_t>(137, 0) == 0; ++c) {
        for (const ZpnRequest& r : Cycle()) {
            if (r.function == 4) {
                Poll(0, 100.0f, 1000.0f, 68.0f);  // inH2O, psi, deg F
                continue;
            }
            if (r.array() == 153) {
                ASSERT_EQ(Set<uint32_t>(153, r.refs[0].index, reported[r.refs[0].index % 3]), 4);
            }
            Result(r, 0);
        }
    }
    ASSERT_NE(Get<uint32_t>(137, 0), 0u) << "the configuration read ended";
    EXPECT_EQ(Get<uint8_t>(208, 0), 1) << "the transmitter reports US units";
    for (uint16_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(Get<uint32_t>(153, ch), reported[ch]) << ch;
        EXPECT_EQ(Get<uint8_t>(252, ch), (ch == 1 ? 4 : 0)) << ch;
    }
    Poll(0, 100.0f, 1000.0f, 68.0f);
    EXPECT_NEAR(Get<AIStruct>(205, 0).value, 24.8843f, 1e-3f);   // 100 inH2O in kPa
    EXPECT_NEAR(Get<AIStruct>(205, 1).value, 1000.0f, 1e-2f);    // psi as psia
    EXPECT_NEAR(Get<AIStruct>(205, 2).value, 20.0f, 1e-4f);      // 68 deg F in deg C
    // The units command (bit 3) with the units flag set: 1, 6, 33 go out.
    ASSERT_EQ(Set<uint16_t>(151, 0, 1u << 3), 2);
    const ZpnRequest units = Next();
    ASSERT_EQ(units.function, 16);
    ASSERT_EQ(units.array(), 153);
    for (uint16_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(Get<uint32_t>(153, ch), reported[ch]) << ch;
        EXPECT_EQ(Get<uint8_t>(252, ch), (ch == 1 ? 4 : 0)) << ch;
    }
}

// A meter run holding its own lock while it pushes units through 253, and
// a host writing 252 (which reads the meter run's 4.k) at the same time.
TEST_F(SuZpnTest, PushAndCheckedWritesDoNotWaitOnEachOther)
{
    StartSu();
    {
        AppLockHold lock(Run());
        Run()->refs[0] = Register{kZpn, 205, 1};
    }
    constexpr int kRounds = 2000;
    std::atomic<bool> go{false};
    auto push = std::async(std::launch::async, [&] {
        while (!go.load()) {
        }
        for (int i = 0; i < kRounds; ++i) {
            AppLockHold lock(Run());
            const uint8_t v = static_cast<uint8_t>(i % 2 ? 4 : 5);
            AppRegisterSet(kZpn, 253, 1, &v, 1);
        }
    });
    auto host = std::async(std::launch::async, [&] {
        while (!go.load()) {
        }
        for (int i = 0; i < kRounds; ++i)
            HostSet(252, static_cast<uint16_t>(i % 2 ? 0 : 1), 2);
    });
    go = true;
    // A deadlock would leave both waiting for good: end the program with a
    // clear message rather than hang the run.
    for (auto* f : {&push, &host}) {
        if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the push and the host write wait on each other";
            std::abort();
        }
        f->get();
    }
    EXPECT_EQ(Get<uint8_t>(252, 0), 2);
}

}  // namespace
}  // namespace qx::test
