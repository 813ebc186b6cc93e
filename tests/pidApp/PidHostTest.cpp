// A host sets up a PID loop over TCP with the own protocol and reads its
// output back while the test steps the app's cycles.
#include <gtest/gtest.h>

#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "operApp/OperAppLibrary.h"
#include "pidApp/PidApp.h"

namespace qx::test {
namespace {

// TableRows() appends the PID app behind the rows of QxDeviceTest, so this number has to move when
// the base table grows or shrinks.
constexpr uint8_t kHostPidSlot = 7;
// Never set back, so time only goes forward from one test of this process to the next.
std::atomic<uint32_t> g_hostNow{1798329600u};

// The register reference travels as its four raw bytes, which relies on Register being exactly
// four bytes long.
std::string Reg(Register r) { return std::string(reinterpret_cast<const char*>(&r), 4); }
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }

class PidHostTest : public QxDeviceTest {
protected:
    // Clock, thread switch and app classes have to be in place before the device starts its table.
    void BeforeStart() override
    {
        CoperApp::SetClock([] { return g_hostNow.load(); });
        CpidApp::SetOwnThreads(false);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        CoperApp::SetClock(nullptr);
        CpidApp::SetOwnThreads(true);
        RegisterAppClass(kOperAppType, nullptr);
        RegisterAppClass(kPidAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kPidAppType, ""});
        return rows;
    }
    static CpidApp* Pid() { return dynamic_cast<CpidApp*>(GetApp(kHostPidSlot)); }
};

TEST_F(PidHostTest, AHostSetsUpAnAnalogLoopAndReadsItsOutput)
{
    ASSERT_NE(Pid(), nullptr);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    const Register pv{kHoldSlot, 0, 0}, out{kHoldSlot, 0, 1};
    ASSERT_EQ(host->WriteRegisters(kHostPidSlot, 254, 0, 1, Reg(pv)), 0);
    ASSERT_EQ(host->WriteRegisters(kHostPidSlot, 254, 2, 1, Reg(out)), 0);
    ASSERT_EQ(host->WriteRegisters(kHostPidSlot, 250, 1, 1, U8(0)), 0);  // Primary Only
    ASSERT_EQ(host->WriteRegisters(kHostPidSlot, 250, 6, 1, U8(0)), 0);  // Analog
    ASSERT_EQ(host->WriteRegisters(kHostPidSlot, 250, 7, 1, U8(1)), 0);  // reset mode Automatic
    const struct {
        uint16_t index;
        float value;
    } floats[] = {{16, 0}, {17, 100}, {30, 1}, {2, 0.5f}, {3, 10}, {0, 50}, {10, 0}, {11, 100}};
    for (const auto& f : floats)
        ASSERT_EQ(host->WriteRegisters(kHostPidSlot, 252, f.index, 1, F32(f.value)), 0) << f.index;
    // The input gets its value before PidStart, so the loop finds 40 there from its first cycle
    // on.
    ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 0, 1, F32(40)), 0);
    Pid()->PidStart();
    // Nothing feeds the output back into 4.0.0, so the input stays 10 below the 50 in 252.0 and
    // the output keeps climbing by 1 a cycle, from 25.9 to 28.9.
    for (const float expected : {25.9f, 26.9f, 27.9f, 28.9f}) {
        g_hostNow.fetch_add(1);
        Pid()->PidCycle(g_hostNow.load());
        const auto value = host->ReadRegisters(kHoldSlot, 0, 1, 1);
        ASSERT_TRUE(value.has_value());
        float f = 0;
        std::memcpy(&f, value->data(), 4);
        EXPECT_NEAR(f, expected, 1e-4);
    }
    const auto state = host->ReadRegisters(kHostPidSlot, 250, 13, 1);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, U8(kPidAutomatic));
    const auto text = host->ReadRegisters(kHostPidSlot, 253, 2000, 1);
    ASSERT_TRUE(text.has_value());
    // Only the nine letters of the word are compared, since the text register may answer more
    // bytes than the text has.
    EXPECT_EQ(text->substr(0, 9), "Automatic");
}

}  // namespace
}  // namespace qx::test
