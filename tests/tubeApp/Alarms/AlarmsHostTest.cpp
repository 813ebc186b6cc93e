// A host and the alarms of a fresh orifice meter run over the own protocol
// on loopback TCP: the default tables, the user alarm count and settings
// it writes, and those settings after the run is started again. The device
// runs the real System app and communication library; the host is the test
// client written from the host document.
#include "../tubeApp/TubeHostFixture.h"
#include "tubeApp/aga3/aga3App.h"

namespace qx::test {
namespace {

constexpr uint8_t kRunSlot = 7;

class AlarmsHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kAga3AppType, CreateAga3App);
    }
    void StartRun() { ASSERT_TRUE(StartAppInSlot(kRunSlot, kAga3AppType, "", "", false, 1)); }
    void StopRun() { DeleteApp(kRunSlot, false, 0); }

    template <typename T>
    static std::optional<T> Read(QxHostClient& c, uint8_t array, uint16_t index)
    {
        const auto b = c.ReadRegisters(kRunSlot, array, index, 1);
        if (!b || b->size() < sizeof(T))
            return std::nullopt;
        T v;
        std::memcpy(&v, b->data(), sizeof v);
        return v;
    }
    static std::string Text(QxHostClient& c, uint8_t array, uint16_t index)
    {
        const auto b = c.ReadRegisters(kRunSlot, array, index, 1);
        return b ? std::string(b->c_str()) : std::string("<no answer>");
    }
    template <typename T>
    static std::string Bytes(T v)
    {
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    }
    static std::string Name(const char* text)
    {
        std::string b(65, '\0');
        std::memcpy(b.data(), text, std::strlen(text));
        return b;
    }
};

TEST_F(AlarmsHostTest, AHostReadsTheDefaultsAndItsSettingsSurviveARestart)
{
    StartRun();
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Read<uint16_t>(*c, 152, 0), uint16_t{253});
    EXPECT_EQ(Read<uint32_t>(*c, 153, 6), uint32_t{8});
    EXPECT_EQ(Text(*c, 155, 0), "Differential Pressure LoLo");
    EXPECT_EQ(Text(*c, 155, 1001), "Differential Pressure");
    EXPECT_EQ(Text(*c, 155, 115), "Invalid Z(Compressibility) Method Detected");

    ASSERT_EQ(c->WriteRegisters(kRunSlot, 153, 7, 1, Bytes<uint32_t>(400)), 0);
    EXPECT_EQ(Read<uint32_t>(*c, 153, 7), uint32_t{67});
    EXPECT_EQ(Text(*c, 155, 566), "User Alarm 67");
    ASSERT_EQ(c->WriteRegisters(kRunSlot, 155, 566, 1, Name("Compressor trip")), 0);
    ASSERT_EQ(c->WriteRegisters(kRunSlot, 170, 566, 1, Bytes<float>(2.5f)), 0);
    ASSERT_EQ(c->WriteRegisters(kRunSlot, 153, 3, 1, Bytes<uint32_t>(15)), 0);
    ASSERT_EQ(c->WriteRegisters(kRunSlot, 151, 0, 1, Bytes<uint8_t>(1)), 0);
    // The file thread's pass (the run is not in approval mode).
    RunFlowFileQuePass();

    StopRun();
    StartRun();
    EXPECT_EQ(Read<uint32_t>(*c, 153, 7), uint32_t{67});
    EXPECT_EQ(Text(*c, 155, 566), "Compressor trip");
    EXPECT_EQ(Text(*c, 155, 565), "User Alarm 66");
    EXPECT_EQ(Read<float>(*c, 170, 566), 2.5f);
    EXPECT_EQ(Read<uint32_t>(*c, 153, 3), uint32_t{15});
    EXPECT_EQ(Read<uint8_t>(*c, 151, 0), uint8_t{1});
    EXPECT_EQ(Text(*c, 155, 0), "Differential Pressure LoLo");
}

}  // namespace
}  // namespace qx::test
