// A host reads a station's pick lists, events and totals over TCP with the
// own protocol while the test steps the station on its own clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "stationApp/StationApp.h"

namespace qx::test {
namespace {

constexpr uint8_t kStationSlot = 7;
// A whole multiple of 86400 seconds, so the test starts at midnight.
constexpr uint32_t kHostEpoch = 1798329600u;
std::atomic<uint32_t> g_hostNow{kHostEpoch};

class StationHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        g_hostNow.store(kHostEpoch);
        CoperApp::SetClock([] { return g_hostNow.load(); });
        CStationApp::SetOwnThread(false);
        CStationApp::ResetShared();
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        CoperApp::SetClock(nullptr);
        CStationApp::SetOwnThread(true);
        RegisterAppClass(kStationAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        // The station goes behind the base class's rows and must land in slot 7. Another row in
        // the base table would shift it, and Station() would then return nullptr.
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kStationAppType, ""});
        return rows;
    }
    static CStationApp* Station() { return dynamic_cast<CStationApp*>(GetApp(kStationSlot)); }
};

TEST_F(StationHostTest, AHostReadsPickListsEventsAndTotals)
{
    ASSERT_NE(Station(), nullptr);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    const uint8_t s = kStationSlot;
    // A custom item on holding register 0 as the only tube.
    ASSERT_EQ(host->WriteRegisters(s, 0, 1, 1, std::string(1, char{1})), 0);
    const Register r{kHoldSlot, 0, 0};
    ASSERT_EQ(host->WriteRegisters(s, 4, 180, 1, std::string(reinterpret_cast<const char*>(&r), 4)), 0);
    // Tube ids that are app slots are not negative; -1 selects the first custom item, the same id
    // the pick list shows for "Custom-1" below.
    const int32_t id = -1;
    ASSERT_EQ(host->WriteRegisters(s, 2, 10, 1, std::string(reinterpret_cast<const char*>(&id), 4)), 0);
    g_hostNow.fetch_add(1);
    Station()->Step(g_hostNow.load());

    const auto list = host->ReadRegisters(s, 1, 1, 1);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), kStationPickListSize);
    // Each entry is \x03, the name, \x02 and the id. The literal is split because "0" and "C" are
    // hex digits and would otherwise be read as part of the escape before them.
    EXPECT_EQ(std::string(list->c_str()), "\x03None\x02" "0\x03" "Custom-1\x02-1");

    const auto code = host->ReadRegisters(s, 2, 1000, 1);
    ASSERT_TRUE(code.has_value());
    int32_t c = 0;
    std::memcpy(&c, code->data(), 4);
    EXPECT_EQ(c, 31);  // the tube entry, newest first
    // Offset 1 from 1000 is the second newest event: the custom item was set before the tube was
    // entered.
    const auto text = host->ReadRegisters(s, 5, 1001, 1);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(std::string(text->c_str()), "Custom Size");

    // With a single tube the sum is just that item's value, 0.5, with no unit factor applied.
    const auto total = host->ReadRegisters(s, 7, 4, 1);  // S0: holding 0.0 as it is
    ASSERT_TRUE(total.has_value());
    double v = 0;
    std::memcpy(&v, total->data(), 8);
    EXPECT_DOUBLE_EQ(v, 0.5);
}

}  // namespace
}  // namespace qx::test
