// Old-generation addresses through the own protocol over TCP: with the
// default alias tables, a host of the older generation reads and writes
// registers of the apps the tables name (types 1, 4, 15 and 56 in the
// slots the default map points at) and the old System app's arrays.
#include <cstring>
#include <map>
#include <mutex>

#include "QxDeviceFixture.h"
#include "commApp/Protocol/qxProtocol/QxAliases.h"

namespace qx::test {
namespace {

// Answers every register with its own address: FLOAT slot*10000 +
// array*100 + index, array 38 UINT slot*100 + index. Writes are kept.
class AddressApp : public CqxApp {
public:
    AddressApp(uint8_t type, uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = type; }
    int RegisterType(uint8_t array, uint16_t) override { return array == 38 ? RegTypeUINT : RegTypeFLOAT; }
    int RegisterSize(uint8_t array, uint16_t) override { return array == 38 ? 2 : 4; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(lock_);
        const uint32_t key = static_cast<uint32_t>(array) << 16 | index;
        if (array == 38) {
            uint16_t v = static_cast<uint16_t>(GetAppNo() * 100 + index);
            if (auto it = written_.find(key); it != written_.end())
                std::memcpy(&v, it->second.data(), 2);
            if (access.size < 2)
                return 0;
            std::memcpy(out, &v, 2);
            return 2;
        }
        float v = static_cast<float>(GetAppNo() * 10000 + array * 100 + index);
        if (auto it = written_.find(key); it != written_.end())
            std::memcpy(&v, it->second.data(), 4);
        if (access.size < 4)
            return 0;
        std::memcpy(out, &v, 4);
        return 4;
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(lock_);
        const uint32_t n = array == 38 ? 2 : 4;
        if (access.size < n)
            return 0;
        written_[static_cast<uint32_t>(array) << 16 | index] = std::string(static_cast<const char*>(in), n);
        return static_cast<int>(n);
    }
    void WriteConfig() override {}

private:
    std::mutex lock_;
    std::map<uint32_t, std::string> written_;
};

constexpr uint8_t kTankSlot = 7;    // type 15, old app 7
constexpr uint8_t kIoSlot = 11;     // type 1, old app 11
constexpr uint8_t kRunSlot = 51;    // type 4, old app 20
constexpr uint8_t kPlungerSlot = 121;  // type 56, old app 18

class AliasDeviceTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        for (uint8_t type : {1, 4, 15, 56})
            RegisterAppClass(type, [](uint8_t t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
                return new AddressApp(t, slot, row, options);
            });
    }
    std::vector<TableRow> TableRows() override
    {
        std::vector<TableRow> rows = QxDeviceTest::TableRows();
        rows.resize(kPlungerSlot + 1, TableRow{255, ""});
        rows[kTankSlot] = {15, "Dir = \\Tank-7"};
        rows[kIoSlot] = {1, "Dir = \\Io-11"};
        rows[kRunSlot] = {4, "Dir = \\Tube-51"};
        rows[kPlungerSlot] = {56, "Dir = \\Plunger-121"};
        return rows;
    }
    size_t TableSlots() override { return kPlungerSlot + 1; }
    void TearDown() override
    {
        host_.reset();
        QxDeviceTest::TearDown();
        for (uint8_t type : {1, 15, 56})
            RegisterAppClass(type, nullptr);
    }
    // One level-2 host for the whole test (a TCP server serves one peer at
    // a time).
    QxHostClient& Host()
    {
        if (!host_)
            host_ = Connect(kWriteCode);
        EXPECT_NE(host_, nullptr);
        return *host_;
    }
    // Register 8.index of the TCP protocol.
    void WriteAliasRegister(uint16_t index, int16_t value)
    {
        ASSERT_EQ(Host().WriteRegisters(kTcpSlot, 8, index, 1, U16(static_cast<uint16_t>(value))), 0);
    }
    std::unique_ptr<QxHostClient> host_;
    static std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
};

TEST_F(AliasDeviceTest, TheDefaultTablesTranslateOldAddresses)
{
    QxHostClient* host = &Host();
    // Aliases off: an old address is a current one.
    EXPECT_EQ(host->ReadRegisters(20, 3, 2, 1), std::string());
    WriteAliasRegister(kAliasRegOn, 1);
    struct Case {
        uint8_t app, array;
        uint16_t index;
        std::string value;
        const char* why;
    };
    const Case cases[] = {
        {20, 3, 2, F32(510302), "old 20 is app 51 (type 4): 3.2 as it was"},
        {20, 7, 5, F32(510705), "type 4: array 7 as it was"},
        {20, 3, 9, U8(0), "no row: the address stays (slot 20 is empty)"},
        {7, 5, 61440, F32(80500), "type 15: old 5.61440 is 105.0"},
        {7, 17, 61440, F32(81700), "type 15: old 17.61440 is 117.0"},
        {7, 16, 61440, F32(70000 + 1600 + 61440), "type 15 has no row for old array 16"},
        {18, 132, 3, U16(12104), "old 18 is app 121 (type 56): 132.3 is 38.4, UINT"},
        {18, 132, 9, U16(12110), "132.9 is 38.10"},
        {11, 2, 4096, F32(110200), "type 1: 2.4096 is 2.0"},
        {11, 2, 8193, F32(110205), "type 1: 2.8193 is 2.5"},
        {11, 3, 6, F32(110306), "type 1: 3.6 as it was"},
        {4, 0, 0, F32(0.5f), "old 4 is not mapped: the holding registers of slot 4"},
        {30, 0, 0, U8(0), "past the map: the address stays (slot 30 is empty)"},
        {0, 0, 1, std::string("2103900-001") + std::string(54, '\0'), "old System app 0.1: the flash part number"},
    };
    for (const Case& c : cases) {
        const auto got = host->ReadRegisters(c.app, c.array, c.index, 1);
        ASSERT_TRUE(got.has_value()) << c.why;
        EXPECT_EQ(*got, c.value) << c.why;
    }
    // A write through an old address lands where the read comes from.
    ASSERT_EQ(host->WriteRegisters(18, 132, 0, 1, U16(777)), 0);
    EXPECT_EQ(GetRegU16(kPlungerSlot, 38, 1), 777);
    EXPECT_EQ(host->ReadRegisters(18, 132, 0, 1), U16(777));
}

TEST_F(AliasDeviceTest, TheOldSystemAppShowsTheMappedAppTable)
{
    WriteAliasRegister(kAliasRegOn, 1);
    WriteAliasRegister(kAliasRegHide, 1);
    QxHostClient* host = &Host();
    // Old 3.k: the type of the app old app k-1 is.
    auto appType = [&](uint16_t k) -> int {
        const auto v = host->ReadRegisters(0, 3, k, 1);
        return v && !v->empty() ? static_cast<uint8_t>((*v)[0]) : -1;
    };
    EXPECT_EQ(appType(8), 15);   // old app 7
    EXPECT_EQ(appType(12), 1);   // old app 11
    EXPECT_EQ(appType(21), 4);   // old app 20
    EXPECT_EQ(appType(5), 255);  // old app 4: not mapped
    // A map value past the app table's slots maps nothing.
    WriteAliasRegister(5, 200);
    EXPECT_EQ(appType(6), 255);
    EXPECT_EQ(host->ReadRegisters(kTcpSlot, 8, 5, 1), U16(200));
    // Old 20.x no longer finds app 200's rows either: the address stays.
    WriteAliasRegister(20, 200);
    EXPECT_EQ(host->ReadRegisters(20, 3, 2, 1), U8(0));
}

TEST_F(AliasDeviceTest, TheTablesGoToTheSharedFileAndComeBackFromIt)
{
    WriteAliasRegister(kAliasRegOn, 1);
    ASSERT_TRUE(Tcp()->WriteAliasFile());
    std::string text = root.read("/qxData/Shared/K5K6.cfg");
    ASSERT_EQ(text.rfind("// K5K6 ALIAS size\n#9998,24\n", 0), 0u) << text.substr(0, 60);
    // Old app 20 moved to slot 6 (also type 4) in the file: a rescan reads it.
    const size_t at = text.find("\n#20,51\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 8, "\n#20,6\n");
    root.write("/qxData/Shared/K5K6.cfg", text);
    WriteAliasRegister(kAliasRegRescan, 1);
    EXPECT_EQ(Host().ReadRegisters(20, 3, 2, 1), F32(60302));
    EXPECT_EQ(Host().ReadRegisters(kTcpSlot, 8, 20, 1), U16(6));
    EXPECT_EQ(Host().ReadRegisters(kTcpSlot, 8, kAliasRegRows, 1), U16(375));
}

TEST_F(AliasDeviceTest, TheColdStoreGivesTheTablesWhenItHoldsShared)
{
    ASSERT_FALSE(root.exists("/qxData/Shared/K5K6.cfg"));
    CqxAliasTables cold;
    const std::string text = "#9998,21\n#20,6\n4,3.0,3.*,7\n";
    ASSERT_TRUE(cold.ParseText(text.data(), text.size(), true));
    root.write("/Flash/qxCold/Shared/K5K6.cfg", cold.FormatText());
    WriteAliasRegister(kAliasRegOn, 1);
    EXPECT_EQ(root.read("/qxData/Shared/K5K6.cfg"), cold.FormatText());
    // Old 20 is slot 6 (type 4), and every index of array 3 is kept.
    EXPECT_EQ(Host().ReadRegisters(20, 3, 2, 1), F32(60302));
    EXPECT_EQ(Host().ReadRegisters(20, 3, 777, 1), F32(60300 + 777));
    EXPECT_EQ(Host().ReadRegisters(kTcpSlot, 8, kAliasRegMapSize, 1), U16(21));
}

}  // namespace
}  // namespace qx::test
