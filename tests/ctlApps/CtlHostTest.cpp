// A host sets up the valve control app and the pulse accumulator over TCP
// with the own protocol and reads their results back while the test steps
// the apps on its own clock. Process values live in the Holding Registers
// app of slot 4.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "operApp/OperAppLibrary.h"
#include "pidApp/PidApp.h"
#include "pulseApp/PulseApp.h"
#include "shutdownApp/ShutdownApp.h"
#include "valveApp/ValveApp.h"

namespace qx::test {
namespace {

// Sets up three control apps as a remote host would, by register writes over TCP, and then runs
// each one by calling its step method directly. The fixture puts the apps on a shared test clock,
// switches their own threads off before the device starts and appends them to the app table. Each
// test points an app's input at a holding register, writes settings and input, advances the clock,
// steps the app and reads the outcome back through the host. With the threads off, a result
// follows from the writes and the number of steps.
constexpr uint8_t kHostValveSlot = 7;
constexpr uint8_t kHostPulseSlot = 8;
constexpr uint8_t kHostShutdownSlot = 9;
// 2026-12-27 00:00:00.
constexpr uint32_t kHostEpoch = 1798329600u;
// Atomic because app code reads it through the clock callback, which may run on another thread
// than the test.
std::atomic<uint32_t> g_hostNow{kHostEpoch};

std::string Reg(Register r) { return std::string(reinterpret_cast<const char*>(&r), 4); }
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
float AsFloat(const std::string& s)
{
    float f = 0;
    std::memcpy(&f, s.data(), 4);
    return f;
}

class CtlHostTest : public QxDeviceTest {
protected:
    // The clock, the thread switches and the app classes must be in place before the device
    // creates its apps. With its own thread running, an app could take extra steps and upset the
    // expected totals.
    void BeforeStart() override
    {
        g_hostNow.store(kHostEpoch);
        CoperApp::SetClock([] { return g_hostNow.load(); });
        CvalveApp::SetOwnThread(false);
        CpulseApp::SetOwnThread(false);
        cShutdownApp::SetOwnThread(false);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        // The base teardown goes first, so the real clock and the threads come back only after it
        // has run.
        QxDeviceTest::TearDown();
        CoperApp::SetClock(nullptr);
        CvalveApp::SetOwnThread(true);
        CpulseApp::SetOwnThread(true);
        cShutdownApp::SetOwnThread(true);
        for (uint8_t t : {kOperAppType, kPidAppType, kPulseAppType, kValveAppType, kShutdownAppType})
            RegisterAppClass(t, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        // The order of these rows gives the slots: valve 7, pulse 8, shutdown 9. A row added
        // before them, here or in the base table, shifts the constants above.
        rows.push_back({kValveAppType, ""});
        rows.push_back({kPulseAppType, ""});
        rows.push_back({kShutdownAppType, ""});
        return rows;
    }
    static CvalveApp* Valve() { return dynamic_cast<CvalveApp*>(GetApp(kHostValveSlot)); }
    static CpulseApp* Pulse() { return dynamic_cast<CpulseApp*>(GetApp(kHostPulseSlot)); }
    static cShutdownApp* Shut() { return dynamic_cast<cShutdownApp*>(GetApp(kHostShutdownSlot)); }
};

TEST_F(CtlHostTest, AHostSetsUpFlowControlOnOutputRegistersAndReadsThePulse)
{
    ASSERT_NE(Valve(), nullptr);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    const uint8_t v = kHostValveSlot;
    // Three registers of the holding app serve the valve: 4.0.0 is the process value, 4.0.2 the
    // open output and 4.0.3 the close output.
    ASSERT_EQ(host->WriteRegisters(v, 5, 2, 1, Reg(Register{kHoldSlot, 0, 0})), 0);
    ASSERT_EQ(host->WriteRegisters(v, 5, 15, 1, Reg(Register{kHoldSlot, 0, 2})), 0);
    ASSERT_EQ(host->WriteRegisters(v, 5, 16, 1, Reg(Register{kHoldSlot, 0, 3})), 0);
    ASSERT_EQ(host->WriteRegisters(v, 0, 14, 1, U8(3)), 0);  // output registers
    const struct {
        uint16_t index;
        float value;
    } floats[] = {{10, 100}, {8, 200}, {9, 0}, {11, 1}};
    for (const auto& f : floats)
        ASSERT_EQ(host->WriteRegisters(v, 2, f.index, 1, F32(f.value)), 0) << f.index;
    ASSERT_EQ(host->WriteRegisters(v, 1, 7, 1, U16(2000)), 0);
    ASSERT_EQ(host->WriteRegisters(v, 0, 7, 1, U8(5)), 0);  // flow control
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 0, 1, F32(120)), 0);
    // The open output starts at -1, so the 0 expected later shows that the cycle wrote it and that
    // it is not just an untouched register.
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 2, 1, F32(-1)), 0);
    g_hostNow.fetch_add(1);
    EXPECT_TRUE(Valve()->ValveCycle(g_hostNow.load()));
    const auto close = host->ReadRegisters(kHoldSlot, 0, 3, 1);
    const auto open = host->ReadRegisters(kHoldSlot, 0, 2, 1);
    ASSERT_TRUE(close.has_value());
    ASSERT_TRUE(open.has_value());
    // The process value of 120 lies 20 above the set point of 100, so the valve has to close: the
    // output goes to the close register and open gets 0.
    EXPECT_FLOAT_EQ(AsFloat(*close), 200.0f);
    EXPECT_FLOAT_EQ(AsFloat(*open), 0.0f);
    // Mode and set point are read again after the cycle to show that it left both as the host
    // wrote them.
    const auto mode = host->ReadRegisters(v, 0, 7, 1);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, U8(5));
    const auto setPoint = host->ReadRegisters(v, 2, 10, 1);
    ASSERT_TRUE(setPoint.has_value());
    EXPECT_FLOAT_EQ(AsFloat(*setPoint), 100.0f);
}

TEST_F(CtlHostTest, AHostReadsThePulseAccumulatorFedFromAHoldingUint32)
{
    ASSERT_NE(Pulse(), nullptr);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    const uint8_t p = kHostPulseSlot;
    // The Uint32 array (kind 4) gets elements, then its first is the input.
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 255, 4, 1, U16(10)), 0);
    ASSERT_EQ(host->WriteRegisters(p, 4, 0, 1, Reg(Register{kHoldSlot, 4, 0})), 0);
    ASSERT_EQ(host->WriteRegisters(p, 3, 0, 1, F32(2.5f)), 0);
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 4, 0, 1, U32(10)), 0);
    const struct {
        uint8_t kType;
        float volume, total;
    } cases[] = {{0, 25.0f, 25.0f}, {1, 4.0f, 29.0f}};
    // The input stays at 10 and each pass counts it again. Type 0 multiplies, 10 * 2.5 = 25, and
    // type 1 divides, 10 / 2.5 = 4, so the total runs 25, then 29.
    for (const auto& c : cases) {
        ASSERT_EQ(host->WriteRegisters(p, 0, 7, 1, U8(c.kType)), 0);
        g_hostNow.fetch_add(1);
        Pulse()->Accumulate(g_hostNow.load());
        const auto pulses = host->ReadRegisters(p, 2, 2, 1);
        const auto volume = host->ReadRegisters(p, 3, 5, 1);
        const auto total = host->ReadRegisters(p, 3, 3, 1);
        // A failed read gives an empty optional, so all three are checked before they are
        // dereferenced.
        ASSERT_TRUE(pulses && volume && total);
        EXPECT_EQ(*pulses, U32(10)) << int(c.kType);
        EXPECT_FLOAT_EQ(AsFloat(*volume), c.volume) << int(c.kType);
        EXPECT_FLOAT_EQ(AsFloat(*total), c.total) << int(c.kType);
    }
}

TEST_F(CtlHostTest, AHostWatchesTheShutdownOfAnAnalogInputInAHoldingRegister)
{
    ASSERT_NE(Shut(), nullptr);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    const uint8_t s = kHostShutdownSlot;
    ASSERT_EQ(host->WriteRegisters(s, 10, 0, 1, Reg(Register{kHoldSlot, 0, 0})), 0);
    // The limit of 100 lies between the two inputs used here: 50 is normal and 120 is too high.
    ASSERT_EQ(host->WriteRegisters(s, 13, 0, 1, F32(100)), 0);
    ASSERT_EQ(host->WriteRegisters(s, 29, 0, 1, U8(1)), 0);
    ASSERT_EQ(host->WriteRegisters(s, 1, 19, 1, U8(1)), 0);
    ASSERT_EQ(host->WriteRegisters(s, 1, 1, 1, U8(2)), 0);
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 0, 1, F32(50)), 0);
    auto step = [] {
        // The clock moves first, so the app sees the same second in its argument and from the
        // clock callback.
        g_hostNow.fetch_add(1);
        Shut()->Step(g_hostNow.load());
    };
    // One step at 50 lets the app see a normal value before the input goes too high.
    step();
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 0, 1, F32(120)), 0);
    // Six steps at 120 still leave the app running and the seventh trips it. A changed trip delay
    // therefore shows up here, whether it is shorter or longer.
    for (int i = 0; i < 6; ++i)
        step();
    auto state = host->ReadRegisters(s, 0, 2, 1);
    ASSERT_TRUE(state.has_value());
    // Going through c_str() cuts the text at its first zero byte, so padding in the register does
    // not take part in the comparison.
    EXPECT_EQ(std::string(state->c_str()), "Running");
    step();
    state = host->ReadRegisters(s, 0, 2, 1);
    const auto text = host->ReadRegisters(s, 8, 0, 1);
    const auto value = host->ReadRegisters(s, 12, 0, 1);
    ASSERT_TRUE(state && text && value);
    EXPECT_EQ(std::string(state->c_str()), "Shutdown");
    // The text register names the input and the high limit as the cause, and register 12.0 holds
    // the value that tripped it.
    EXPECT_EQ(std::string(text->c_str()), "AI-1 / SHUT/HI AI[1]");
    EXPECT_FLOAT_EQ(AsFloat(*value), 120.0f);
}

}  // namespace
}  // namespace qx::test
