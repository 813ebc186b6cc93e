// A host over the own protocol on loopback TCP and the selectable-units
// transmitter interface and units conversion apps: the transmitter's unit
// registers 252 and 253 (with the meter-run check, while a meter run
// pushes its units under its own lock), the units conversion app's table
// commands and unit texts.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/suBaseApp.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"
#include "suApp/suCnvrt/SuCnvrtApp.h"
#include "suApp/suZpn/SuZpnApp.h"

namespace qx::test {
namespace {

constexpr uint8_t kZpnSlot = 7;
constexpr uint8_t kCnvrtSlot = 8;
constexpr uint8_t kRunSlot = kMeterSlot;
constexpr uint8_t kZpnType = 12;

// A meter run whose inputs 4.0-4.2 are plain references, read under its
// own lock as a meter run's are.
class PushingRun : public CPlaceholderApp {
public:
    PushingRun(uint8_t slot, char* row, char* options) : CPlaceholderApp(kSuAga7AppType, slot, row, options, 1) {}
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

std::string Text65(const std::string& s)
{
    std::string a(65, '\0');
    a.replace(0, s.size(), s);
    return a;
}

class SuUnitsHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        RegisterSuAppLibrary();
        RegisterAppClass(kSuAga7AppType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new PushingRun(slot, row, options);
        });
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        RegisterAppClass(kSuAga7AppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows[kRunSlot] = {kSuAga7AppType, "Dir = \\RUN-6"};
        rows.push_back({kZpnType, "Dir = \\ZPN-7"});
        rows.push_back({kCnvrtAppType, ""});
        return rows;
    }
    static PushingRun* Run() { return dynamic_cast<PushingRun*>(GetApp(kRunSlot)); }
    static uint8_t Code(uint16_t index)
    {
        uint8_t v = 0xEE;
        AppRegisterGet(kZpnSlot, 252, index, &v, 1);
        return v;
    }
    void SetTwoTransmitters()
    {
        const uint8_t two = 2;
        ASSERT_EQ(AppRegisterSet(kZpnSlot, 255, 0, &two, 1), 1);
    }
};

// The unit registers as a host writes them: every write answers done; the
// checked write (252) refuses what is outside the tables and the channels a
// meter run reads, the push (253) takes the pressure codes as they come.
TEST_F(SuUnitsHostTest, TransmitterUnitWritesFromAHost)
{
    ASSERT_NE(dynamic_cast<CsuZpnApp*>(GetApp(kZpnSlot)), nullptr);
    ASSERT_NE(Run(), nullptr);
    SetTwoTransmitters();
    {
        AppLockHold lock(Run());
        Run()->refs[2] = Register{kZpnSlot, 205, 2};  // temperature of transmitter 0
    }
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ReadRegisters(kZpnSlot, 252, 3, 3), std::string("\x01\x04\x01", 3));
    const struct {
        uint8_t array;
        uint16_t index;
        uint8_t value;
        uint8_t stored;
    } writes[] = {
        {252, 4, 5, 5},    // bar
        {252, 4, 11, 5},   // outside the pressure table: refused
        {253, 4, 11, 11},  // the push keeps it
        {252, 5, 2, 1},    // temperature code 2: ignored
        {253, 5, 2, 1},
        {252, 5, 0, 0},    // degC
        {252, 2, 0, 1},    // a meter run's input: only its push
        {253, 2, 0, 0},
        {252, 9, 3, 0},    // past the configured transmitters: nothing
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(testing::Message() << int(w.array) << "." << w.index << " = " << int(w.value));
        EXPECT_EQ(c->WriteRegisters(kZpnSlot, w.array, w.index, 1, std::string(1, static_cast<char>(w.value))), 0);
        EXPECT_EQ(c->ReadRegisters(kZpnSlot, 252, w.index, 1), std::string(1, static_cast<char>(w.stored)));
    }
}

// A meter run holding its own lock while it pushes units through 253, and a
// host writing 252 over TCP (which reads the meter run's 4.k) in a loop.
TEST_F(SuUnitsHostTest, AHostWritingUnitsWhileAMeterRunPushesDoesNotDeadlock)
{
    ASSERT_NE(Run(), nullptr);
    SetTwoTransmitters();
    {
        AppLockHold lock(Run());
        Run()->refs[0] = Register{kZpnSlot, 205, 1};
    }
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    constexpr int kRounds = 200;
    std::atomic<bool> hostDone{false};
    auto push = std::async(std::launch::async, [&] {
        for (int i = 0; !hostDone.load(); ++i) {
            AppLockHold lock(Run());
            const uint8_t v = static_cast<uint8_t>(i % 2 ? 4 : 5);
            AppRegisterSet(kZpnSlot, 253, 1, &v, 1);
        }
    });
    auto host = std::async(std::launch::async, [&] {
        int answered = 0;
        for (int i = 0; i < kRounds; ++i)
            if (c->WriteRegisters(kZpnSlot, 252, static_cast<uint16_t>(i % 2 ? 0 : 3), 1,
                                  std::string(1, static_cast<char>(i % 2 ? 2 : 1))) == 0)
                ++answered;
        hostDone = true;
        return answered;
    });
    // A deadlock would leave both waiting for good: end the program with a
    // clear message rather than hang the run.
    if (host.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
        push.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the push and the host write wait on each other";
        std::abort();
    }
    push.get();
    EXPECT_EQ(host.get(), kRounds);
    EXPECT_EQ(Code(0), 2);
    EXPECT_EQ(Code(3), 1);
}

// The units conversion app over the own protocol: its unit texts and their
// addresses, the dump command (23.2) and an unknown command (23.5) answered
// done.
TEST_F(SuUnitsHostTest, UnitsConversionFromAHost)
{
    auto* app = dynamic_cast<CsuCnvrtApp*>(GetApp(kCnvrtSlot));
    ASSERT_NE(app, nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    for (uint16_t rec : {1, 2, 5, 20}) {
        SCOPED_TRACE(rec);
        char expected[65] = {};
        {
            AppLockHold lock(app);
            ASSERT_GT(app->GetUnitText(rec, expected), 0);
        }
        EXPECT_EQ(c->ReadRegisters(kCnvrtSlot, 11, rec, 1), Text65(expected));
        EXPECT_EQ(c->ReadRegisters(kCnvrtSlot, 12, rec, 1),
                  Text65(std::to_string(kCnvrtSlot) + ".11." + std::to_string(rec)));
    }
    const struct {
        uint16_t command;
        bool dumps;
    } commands[] = {{5, false}, {2, true}};
    for (const auto& k : commands) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(c->WriteRegisters(kCnvrtSlot, 23, k.command, 1, std::string(1, '\x07')), 0);
        const std::string text = root.read("/qxData/Suconvert/SuTemp.txt");
        EXPECT_EQ(!text.empty(), k.dumps);
        if (k.dumps) {
            EXPECT_EQ(text.rfind("GRP=", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace qx::test
