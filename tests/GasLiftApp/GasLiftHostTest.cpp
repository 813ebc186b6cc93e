// A host reads the change log and the state log over TCP with the own
// protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GasLiftApp/GasLiftApp.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"

namespace qx::test {
namespace {

// Reads the logs as a remote host would, through a TCP connection to a device that has a gas lift
// app in its table. The fixture puts the app on a test clock without its own thread, so records
// arise only from the test's writes and passes. Values travel as raw bytes in strings, which the
// small helpers below pack and unpack. The slot number here must agree with the place of the row
// added in TableRows.
constexpr uint8_t kHostGasLiftSlot = 7;
std::atomic<uint32_t> g_hostNow{1798329600u};

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string F32(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Copies the bytes, as the offset into the string need not be aligned. The caller makes sure that
// four bytes follow it.
uint32_t AsU32(const std::string& s, size_t at = 0)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
float AsF32(const std::string& s, size_t at = 0)
{
    float v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

class GasLiftHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        CoperApp::SetClock([] { return g_hostNow.load(); });
        cGas_Lift_App::SetOwnThread(false);
        RegisterOperAppLibrary();
    }
    // The device goes down first, while the clock and the app class it uses are still in place.
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        CoperApp::SetClock(nullptr);
        cGas_Lift_App::SetOwnThread(true);
        RegisterAppClass(kGasLiftAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kGasLiftAppType, ""});
        return rows;
    }
    static void Pass()
    {
        // The clock moves before the pass, so records of successive passes get different times.
        g_hostNow.fetch_add(1);
        RunGasLiftPass();
    }
};

TEST_F(GasLiftHostTest, AHostReadsTheChangeLogAndTheStateLog)
{
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    // No production meter; Manual mode, enabled, then two set points.
    ASSERT_EQ(host->WriteRegisters(kHostGasLiftSlot, 1, 12, 1, U32(0)), 0);
    // WriteRegisters answers 0 for success, unlike the direct register calls, which answer the
    // byte count.
    ASSERT_EQ(host->WriteRegisters(kHostGasLiftSlot, 1, 0, 1, U32(1)), 0);
    ASSERT_EQ(host->WriteRegisters(kHostGasLiftSlot, 1, 30, 1, U32(1)), 0);
    Pass();
    ASSERT_EQ(host->WriteRegisters(kHostGasLiftSlot, 3, 35, 1, F32(12.5f)), 0);
    Pass();
    ASSERT_EQ(host->WriteRegisters(kHostGasLiftSlot, 3, 35, 1, F32(20.0f)), 0);
    Pass();

    const auto name = host->ReadRegisters(kHostGasLiftSlot, 0, 3000, 1);
    ASSERT_TRUE(name.has_value());
    // Going through c_str cuts the text at its first zero byte, so padding after it does not
    // disturb the comparison.
    EXPECT_EQ(std::string(name->c_str()), "Output / PID Setpoint");
    const auto oldText = host->ReadRegisters(kHostGasLiftSlot, 0, 1000, 1);
    const auto newText = host->ReadRegisters(kHostGasLiftSlot, 0, 2000, 1);
    ASSERT_TRUE(oldText.has_value() && newText.has_value());
    // Only the leading characters are compared, which leaves the number of decimals open.
    EXPECT_EQ(std::string(oldText->c_str()).substr(0, 4), "12.5");
    EXPECT_EQ(std::string(newText->c_str()).substr(0, 2), "20");
    const auto raw = host->ReadRegisters(kHostGasLiftSlot, 6, 2000, 1);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 65u);
    EXPECT_EQ(AsF32(*raw), 20.0f);
    // Newest first, record 0 is the change from 12.5 to 20, record 1 the set point 12.5 and record
    // 2 the enable.
    const auto enable = host->ReadRegisters(kHostGasLiftSlot, 0, 3002, 1);
    ASSERT_TRUE(enable.has_value());
    EXPECT_EQ(std::string(enable->c_str()), "Gas Lift Enable");
    const auto yes = host->ReadRegisters(kHostGasLiftSlot, 0, 2002, 1);
    ASSERT_TRUE(yes.has_value());
    EXPECT_EQ(std::string(yes->c_str()), "Yes");

    // State log: the first pass (Reset), then Manual; set point changes in
    // Manual add records with the set point (field 3 of array 5).
    const auto states = host->ReadRegisters(kHostGasLiftSlot, 4, 1001, 4);
    ASSERT_TRUE(states.has_value());
    ASSERT_EQ(states->size(), 16u);
    // Four bytes per record, newest first: offset 0 is the set point 20, offset 8 the entry into
    // Manual and offset 12 the first pass with state 11.
    EXPECT_EQ(AsU32(*states, 0), 5u);
    EXPECT_EQ(AsU32(*states, 8), 5u);
    EXPECT_EQ(AsU32(*states, 12), 11u);
    const auto setpoints = host->ReadRegisters(kHostGasLiftSlot, 5, 3001, 2);
    ASSERT_TRUE(setpoints.has_value());
    ASSERT_EQ(setpoints->size(), 8u);
    EXPECT_EQ(AsF32(*setpoints, 0), 20.0f);
    EXPECT_EQ(AsF32(*setpoints, 4), 12.5f);
    const auto times = host->ReadRegisters(kHostGasLiftSlot, 4, 1, 2);
    ASSERT_TRUE(times.has_value());
    // The newer record comes first, so its time is the larger one.
    EXPECT_GT(AsU32(*times, 0), AsU32(*times, 4));
    const auto modes = host->ReadRegisters(kHostGasLiftSlot, 4, 3001, 1);
    ASSERT_TRUE(modes.has_value());
    EXPECT_EQ(AsU32(*modes), 1u);
}

}  // namespace
}  // namespace qx::test
