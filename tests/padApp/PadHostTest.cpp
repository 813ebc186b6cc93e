// A host sets up a pad over TCP with the own protocol and watches its
// releases and its log while the pad steps on the test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "padApp/PadCtlApp.h"

namespace qx::test {
namespace {

// The pad's row is appended after the base's rows in TableRows, so this number has to match the
// place where it lands.
constexpr uint8_t kHostPadSlot = 7;
std::atomic<uint32_t> g_hostNow{1798329600u};

// The helpers below build payloads from the raw bytes of a value in the machine's own order, so
// that replies can be compared byte by byte.
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Reg(Register r) { return std::string(reinterpret_cast<const char*>(&r), 4); }
uint16_t Idx(int n, int f) { return static_cast<uint16_t>(n * 100 + f); }

class PadHostTest : public QxDeviceTest {
protected:
    // The clock and the thread switch are set before the apps start, so that the pad steps only
    // when Passes calls it.
    void BeforeStart() override
    {
        CoperApp::SetClock([] { return g_hostNow.load(); });
        CpadctlApp::SetOwnThread(false);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        // The base goes down first, while the test clock is still in place; then the process-wide
        // settings are put back for other tests.
        QxDeviceTest::TearDown();
        CoperApp::SetClock(nullptr);
        CpadctlApp::SetOwnThread(true);
        RegisterAppClass(kPadAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kPadAppType, ""});
        return rows;
    }
    // One pass is one second on the clock followed by one step, so n passes move the pad n seconds
    // on.
    static void Passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            g_hostNow.fetch_add(1);
            RunPadCtlPass();
        }
    }
};

TEST_F(PadHostTest, AHostWatchesTwoWellsReleasedInTurn)
{
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    // Wells 1 and 2 on holding bytes 4.5.0-7: open, waiting, release, close.
    for (int w = 1; w <= 2; ++w) {
        // Well 1 starts at byte 0 and well 2 at byte 4.
        const uint16_t b = static_cast<uint16_t>(4 * (w - 1));
        ASSERT_EQ(host->WriteRegisters(kHostPadSlot, 1, Idx(w, 10), 1, U8(1)), 0);
        ASSERT_EQ(host->WriteRegisters(kHostPadSlot, 2, Idx(w, 0), 1, Reg({kHoldSlot, 5, b})), 0);
        ASSERT_EQ(host->WriteRegisters(kHostPadSlot, 2, Idx(w, 1), 1, Reg({kHoldSlot, 5, uint16_t(b + 1)})), 0);
        ASSERT_EQ(host->WriteRegisters(kHostPadSlot, 2, Idx(w, 4), 1, Reg({kHoldSlot, 5, uint16_t(b + 2)})), 0);
        ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, b + 1, 1), 1);
        // The 9 is a marker: it stays until the pad writes the release byte, which shows whether a
        // well has been released.
        ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, b + 2, 9), 1);
    }
    // The pad is switched on last, when both wells have their addresses.
    ASSERT_EQ(host->WriteRegisters(kHostPadSlot, 1, 0, 1, U8(1)), 0);
    Passes(1);
    auto log = host->ReadRegisters(kHostPadSlot, 1, Idx(1, 40), 3);
    ASSERT_TRUE(log.has_value());
    // Log record 1 holds the code, then the well, then the group.
    EXPECT_EQ(*log, U8(kPadLogReleased) + U8(1) + U8(1));
    auto bytes = host->ReadRegisters(kHoldSlot, 5, 0, 8);
    ASSERT_TRUE(bytes.has_value());
    // The release of well 1 went from 9 to 0, while well 2 waits just the same and keeps its 9:
    // one release per interval.
    EXPECT_EQ(*bytes, U8(0) + U8(1) + U8(0) + U8(0) + U8(0) + U8(1) + U8(9) + U8(0));
    // Well 1 done waiting; a 5 s interval from the host: well 2 follows.
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 1, 0), 1);
    // Field 2 of the group is the interval in seconds, which replaces the default of 600.
    ASSERT_EQ(host->WriteRegisters(kHostPadSlot, 4, Idx(1, 2), 1, U32(5)), 0);
    // Well 1 was released at second 1. Three passes lead to second 4, only 3 s later, so well 2
    // still holds its 9.
    Passes(3);
    bytes = host->ReadRegisters(kHoldSlot, 5, 6, 1);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, U8(9));
    // Second 6 is 5 s after the first release, so the interval is over and well 2 is released.
    Passes(2);
    bytes = host->ReadRegisters(kHoldSlot, 5, 6, 1);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, U8(0));
    log = host->ReadRegisters(kHostPadSlot, 1, Idx(1, 40), 3);
    ASSERT_TRUE(log.has_value());
    // The newest entry is always record 1, so the release of well 2 has taken the place of the
    // first one.
    EXPECT_EQ(*log, U8(kPadLogReleased) + U8(2) + U8(1));
    const auto times = host->ReadRegisters(kHostPadSlot, 4, Idx(1, 0), 1);
    ASSERT_TRUE(times.has_value());
    // The release fell in the last pass, so its time equals the present clock.
    EXPECT_EQ(*times, U32(g_hostNow.load()));
    const auto last = host->ReadRegisters(kHostPadSlot, 1, Idx(1, 31), 1);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, U8(2));
}

}  // namespace
}  // namespace qx::test
