// A host reads the cycle log and the event log over TCP with the own
// protocol after three cycles stepped on the test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "plungerApp/PlungerApp.h"

namespace qx::test {
namespace {

// The plunger row goes on the end of the base fixture's rows, so this number must follow any
// change in how many rows come before it.
constexpr uint8_t kHostPlungerSlot = 7;
std::atomic<uint32_t> g_hostNow{1798329600u};

std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class PlungerHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        CoperApp::SetClock([] { return g_hostNow.load(); });
        CplungerApp::SetOwnThread(false);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        // The device goes down first, while the test clock and the app class are still in place.
        // The settings put back after it are static and would otherwise reach the next test in the
        // process.
        QxDeviceTest::TearDown();
        CoperApp::SetClock(nullptr);
        CplungerApp::SetOwnThread(true);
        RegisterAppClass(kPlungerAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kPlungerAppType, ""});
        return rows;
    }
    static uint8_t State()
    {
        uint8_t v = 255;
        AppRegisterGet(kHostPlungerSlot, 1, 18, &v, 1);
        return v;
    }
    // Looks at the state before each pass, so it makes no pass when the state already holds, and
    // gives up after 50 seconds of test time.
    static void PassUntil(uint8_t state)
    {
        for (int i = 0; i < 50 && State() != state; ++i) {
            g_hostNow.fetch_add(1);
            RunPlungerPass();
        }
        ASSERT_EQ(State(), state);
    }
};

TEST_F(PlungerHostTest, AHostReadsTheLogsAfterThreeCycles)
{
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    // Closing 1 s, closed 1 s, no arrival sensor, after flow 3 s.
    ASSERT_EQ(host->WriteRegisters(kHostPlungerSlot, 4, 3, 1, U32(1)), 0);
    ASSERT_EQ(host->WriteRegisters(kHostPlungerSlot, 4, 8, 1, U32(1)), 0);
    ASSERT_EQ(host->WriteRegisters(kHostPlungerSlot, 4, 29, 1, U32(3)), 0);
    ASSERT_EQ(host->WriteRegisters(kHostPlungerSlot, 1, 4, 1, U8(1)), 0);
    // The mode goes last because writing it starts the cycle, and the short times must be set by
    // then.
    ASSERT_EQ(host->WriteRegisters(kHostPlungerSlot, 1, 0, 1, U8(2)), 0);
    for (int cycle = 0; cycle < 3; ++cycle) {
        // The state is already kPlClosing at the top of each turn, so waiting for kPlAfterFlow
        // first is what makes a turn one whole cycle.
        PassUntil(kPlAfterFlow);
        PassUntil(kPlClosing);
    }
    // Close reasons of the completed cycles (records 2-4).
    const auto reasons = host->ReadRegisters(kHostPlungerSlot, 45, 1, 3);
    ASSERT_TRUE(reasons.has_value());
    ASSERT_EQ(reasons->size(), 6u);
    for (int i = 0; i < 3; ++i) {
        int16_t r = 0;
        std::memcpy(&r, reasons->data() + 2 * i, 2);
        EXPECT_EQ(r, 1) << i;
    }
    // Open times, records 2-4, newest first.
    const auto opens = host->ReadRegisters(kHostPlungerSlot, 20, 2, 3);
    ASSERT_TRUE(opens.has_value());
    ASSERT_EQ(opens->size(), 12u);
    uint32_t t[3] = {};
    std::memcpy(t, opens->data(), 12);
    EXPECT_GT(t[0], t[1]);
    EXPECT_GT(t[1], t[2]);
    EXPECT_GT(t[2], 0u);
    // Events: power-up after the automatic mode.
    const auto codes = host->ReadRegisters(kHostPlungerSlot, 61, 0, 2);
    ASSERT_TRUE(codes.has_value());
    // Newest first: the mode write logs its event at once, the power-up follows on the first pass,
    // and the three cycles add nothing on top.
    ASSERT_EQ(*codes, U32(kPlEvPowerUp) + U32(kPlEvAutomatic));
    const auto text = host->ReadRegisters(kHostPlungerSlot, 0, 1, 1);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->substr(0, 7), "Closing");
}

}  // namespace
}  // namespace qx::test
