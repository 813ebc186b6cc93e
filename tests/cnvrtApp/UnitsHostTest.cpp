// A host over the own protocol on TCP and a meter run with selectable
// units: the unit texts and their addresses read, a unit code written, the
// units download (26.0) taken whole, and hostile values refused with
// nothing changed.
#include <cstring>
#include <string>

#include "cnvrtApp/Cnvrt.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "qxBaseApp/suBaseApp.h"

namespace qx::test {
namespace {

// A meter run whose registers carry selectable units: the base's unit
// arrays and nothing more.
class SuMeterRun : public CqxApp {
public:
    SuMeterRun(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        // Type 4 matches the number the fixture registers this class under.
        m_type = 4;
        m_selectableUnits = 1;
        LoadUnitSet(kDefaultUnitSet, false);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        // The same split is made in all four overrides: unit arrays go to the base's Unit
        // functions, everything else to the plain register map. Type, size, read and write must
        // agree on it, or an array would be sized by one map and served by the other.
        return IsUnitArray(array) ? UnitRegisterType(array) : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return IsUnitArray(array) ? UnitRegisterSize(array) : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        return IsUnitArray(array) ? UnitRegisterGet(array, index, out, access)
                                  : CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        return IsUnitArray(array) ? UnitRegisterSet(array, index, in, access)
                                  : CqxApp::RegisterSet(array, index, in, access);
    }
    // Only counts. The tests tell a real unit change (count goes up) from a repeated or refused
    // one (count stays) by this number.
    void ResetData() override { ++resets; }
    void WriteConfig() override {}
    int resets = 0;
};

std::string Text65(const std::string& s)
{
    // Text registers are 65 bytes wide, so the expected text is padded with zeros to that length
    // and several can be joined to match one answer of many registers. A text longer than 65
    // characters would make the string grow and no longer match.
    std::string a(65, '\0');
    a.replace(0, s.size(), s);
    return a;
}

class UnitsHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        // Cnvrt is shared by the whole process; unloading it here and again in TearDown keeps one
        // test's units out of the next.
        Cnvrt.Unload();
        RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new SuMeterRun(slot, row, options);
        });
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        Cnvrt.Unload();
    }
    // Null when the slot is empty or holds another class, so each test asserts on it before using
    // the counter.
    SuMeterRun* Run() { return dynamic_cast<SuMeterRun*>(GetApp(kMeterSlot)); }
    std::string Block()
    {
        // Read through the register dispatch in this process, not over the connection, so the
        // check does not depend on the host protocol under test. A short read fails the size
        // check.
        std::string b(kUnitBlockSize, '\0');
        EXPECT_EQ(AppRegisterGet(kMeterSlot, kUnitBlockArray, 0, b.data(), kUnitBlockSize),
                  static_cast<int>(kUnitBlockSize));
        return b;
    }
    std::string SetFile() { return root.read("/qxData/Tube-1/Default.usf"); }
};

TEST_F(UnitsHostTest, AHostReadsTheUnitTextsAndWritesAUnitCode)
{
    ASSERT_NE(Run(), nullptr);
    ASSERT_EQ(SetFile().size(), 967u);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // One request for four registers from 11.17 on; the answer is the four texts end to end, 260
    // bytes.
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 11, 17, 4),
              Text65("MCF") + Text65("MCF") + Text65("SCF/hr") + Text65("MCF/dy"));
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 12, 19, 1), Text65("6.11.19"));
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 16, 2, 1), std::string(1, '\x04'));

    // Code 1 in 16.2 changes the text in 11.2: the text follows the code at the same index.
    EXPECT_EQ(c->WriteRegisters(kMeterSlot, 16, 2, 1, std::string(1, '\x01')), 0);
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 11, 2, 1), Text65("inh2o"));
    EXPECT_EQ(Run()->resets, 1);
    // The same code again saves, but keeps the meter run's data.
    EXPECT_EQ(c->WriteRegisters(kMeterSlot, 16, 2, 1, std::string(1, '\x01')), 0);
    EXPECT_EQ(Run()->resets, 1);

    // Unit 200 and a prefix entry past its group are refused.
    const std::string file = SetFile();
    EXPECT_NE(c->WriteRegisters(kMeterSlot, 16, 2, 1, std::string(1, '\xC8')), 0);
    EXPECT_NE(c->WriteRegisters(kMeterSlot, 18, 17, 1, U16(20)), 0);
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 11, 2, 1), Text65("inh2o"));
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 11, 17, 1), Text65("MCF"));
    // The file is compared too, since a refused value that reached only the file would come back
    // at the next start.
    EXPECT_EQ(SetFile(), file);
    EXPECT_EQ(Run()->resets, 1);
}

TEST_F(UnitsHostTest, TheUnitsDownloadIsTakenWholeOrNotAtAll)
{
    ASSERT_NE(Run(), nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    std::string block = Block();
    // The block is a 24-byte head and records of 7 bytes. Record 2 starts at 24 + 14 = 38, and its
    // byte 2, the unit code, is at 40.
    block[24 + 7 * 2 + 2] = 5;                // record 2: bar
    block[24 + 7 * 19 + 3] = 0x23;            // record 19: per day
    const auto done = c->XPacketDownload({QxHostClient::DownloadRecord(200, 144, 0, true, block)});
    EXPECT_EQ(done.result, 0) << done.error;
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 11, 2, 1), Text65("bar"));
    EXPECT_EQ(c->ReadRegisters(kMeterSlot, 11, 19, 1), Text65("SCF/dy"));
    // Two records changed, but the block is taken as one change and resets the data once.
    EXPECT_EQ(Run()->resets, 1);

    // Taken after the accepted download, so the refusals below must preserve the new units, not
    // the defaults.
    const std::string good = Block();
    const std::string file = SetFile();
    std::string group100 = good;
    // Record 4 starts at 24 + 28 = 52; its group is byte 53 and its unit byte 54. Each bad block
    // differs from the good one in one such byte, so nothing else can cause the refusal.
    group100[24 + 7 * 4 + 1] = 100;
    std::string unit200 = good;
    unit200[24 + 7 * 4 + 2] = static_cast<char>(200);
    // 60 bytes hold the head and five whole records (24 + 35 = 59). Both counts are set to 900,
    // low byte first: 0x84, 0x03. A reader that trusted them would run far past the end.
    std::string many = good.substr(0, 60);
    many[6] = static_cast<char>(900 & 0xFF);
    many[7] = static_cast<char>(900 >> 8);
    many[8] = static_cast<char>(900 & 0xFF);
    many[9] = static_cast<char>(900 >> 8);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"group 100", group100}, {"unit 200", unit200}, {"900 records announced in 60 bytes", many}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto refused = c->XPacketDownload({QxHostClient::DownloadRecord(200, 144, 0, true, k.bytes)});
        EXPECT_EQ(refused.result, 164) << refused.error;
        // Compared after each case, so a block applied in part is reported under the name of the
        // case that did it.
        EXPECT_EQ(Block(), good);
    }
    EXPECT_EQ(SetFile(), file);
    EXPECT_EQ(Run()->resets, 1);
    // A reader may not download.
    auto r = Connect(kReadCode);
    ASSERT_NE(r, nullptr);
    // The block is the good one, so the refusal can only come from the access code of this
    // connection.
    EXPECT_NE(r->XPacketDownload({QxHostClient::DownloadRecord(200, 144, 0, true, good)}).result, 0);
}

}  // namespace
}  // namespace qx::test
