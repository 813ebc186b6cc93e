// A host over the own protocol on TCP and the Display app in slot 2 with
// its thread running: group files made and cut by count writes, a group
// built field by field, and the screen line read back as the thread drew it.
#include <cstring>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "displayApp/lcd2x24.h"
#include "iosApp/IosAppLibrary.h"

namespace qx::test {
namespace {

constexpr uint8_t kDisplaySlot = 2;

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string Reg(uint8_t app, uint8_t array, uint16_t index)
{
    const Register r{app, array, index};
    return Bytes(&r, sizeof r);
}
std::string Area(const std::string& text)
{
    std::string a(65, '\0');
    a.replace(0, text.size(), text);
    return a;
}

class DisplayHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override { RegisterIosAppLibrary(); }
    // The display takes slot 2 as an app-table write would put it there; its
    // thread starts at the first top of second.
    void StartDisplay()
    {
        DeleteApp(kDisplaySlot, true, 0);
        ASSERT_TRUE(StartAppInSlot(kDisplaySlot, 2, "", "delay=0", false, 1));
        ASSERT_NE(dynamic_cast<Clcd2x24*>(GetApp(kDisplaySlot)), nullptr);
    }
    std::string GroupFile(const char* name) const { return root.read(std::string("/qxData/Display/") + name); }
    std::string Line0(QxHostClient& c)
    {
        const auto v = c.ReadRegisters(kDisplaySlot, 1, 5, 1);
        return v ? std::string(v->c_str()) : "<none>";
    }
};

TEST_F(DisplayHostTest, WithoutGroupsTheThreadShowsTheDateAndCountWritesMakeAndCutGroupFiles)
{
    StartDisplay();
    ASSERT_TRUE(WaitFor([&] { return root.read("/dev/lcd/LCD0.txt").rfind("DATE/TIME ", 0) == 0; }, 5000))
        << root.read("/dev/lcd/LCD0.txt");
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ReadRegisters(kDisplaySlot, 0, 0, 1), U8(0));
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 0, 0, 1, U8(1)), 0);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 254, 1, 1, U8(4)), 0);
    ASSERT_EQ(GroupFile("Grp00001.dg").size(), 29u + 4 * 81);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 0, 0, 1, U8(3)), 0);
    EXPECT_EQ(c->ReadRegisters(kDisplaySlot, 0, 0, 1), U8(3));
    EXPECT_EQ(GroupFile("Grp00002.dg").size(), 191u);
    EXPECT_EQ(GroupFile("Grp00003.dg").size(), 191u);
    // 2.0.1 cuts the current group (group 0, four items) to one item.
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 0, 2, 1, U8(0)), 0);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 0, 1, 1, U8(1)), 0);
    EXPECT_EQ(GroupFile("Grp00001.dg").size(), 110u);
    EXPECT_EQ(c->ReadRegisters(kDisplaySlot, 254, 1, 1), U8(1));
    // A rename outside the directory is refused with the file kept.
    EXPECT_NE(c->WriteRegisters(kDisplaySlot, 27, 0, 1, Area("..\\Comm-1\\x.dg")), 0);
    EXPECT_EQ(GroupFile("Grp00001.dg").size(), 110u);
}

TEST_F(DisplayHostTest, AHostBuildsAGroupFieldByFieldAndReadsTheScreenLine)
{
    StartDisplay();
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 0, 0, 1, U8(1)), 0);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 254, 1, 1, U8(1)), 0);
    const uint16_t item = 0x100;  // group 1, item 0
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 255, 0, 1, Area("Host group")), 0);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 255, item, 1, Area("Flow ")), 0);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 27, item, 1, Area("4.0.2")), 0);
    // Label 2 at 8/0, the value at 15/0 in 7 characters with 2 decimals.
    const struct {
        uint8_t array, value;
    } fields[] = {{14, 8}, {15, 0}, {16, 15}, {17, 0}, {18, 7}, {19, 2}};
    for (const auto& f : fields)
        ASSERT_EQ(c->WriteRegisters(kDisplaySlot, f.array, item, 1, U8(f.value)), 0) << int(f.array);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 31, item, 1, Reg(kHoldSlot, 0, 3)), 0);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 28, item, 1, F32(2.0f)), 0);
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 10, item, 1, U8(3)), 0);
    EXPECT_EQ(c->ReadRegisters(kDisplaySlot, 255, item, 1), Area("Flow "));
    EXPECT_EQ(c->ReadRegisters(kDisplaySlot, 31, item, 1), Reg(kHoldSlot, 0, 3));
    // Select the group: held on its first item, drawn by the thread.
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 0, 2, 1, U8(0)), 0);
    // "Flow ", then 4.0.2 (2.5) from column 8 and the value 3.5 from 15, both
    // scaled by 2 in the item's format.
    const std::string want = "Flow    5.00      7.00  ";
    ASSERT_TRUE(WaitFor([&] { return Line0(*c) == want; }, 5000)) << "[" << Line0(*c) << "]";
    // The fields reach the file at the next save (here: an item count write).
    ASSERT_EQ(c->WriteRegisters(kDisplaySlot, 254, 1, 1, U8(2)), 0);
    const std::string f = GroupFile("Grp00001.dg");
    ASSERT_EQ(f.size(), 29u + 2 * 81);
    EXPECT_EQ(f.substr(3, 11), std::string("Host group\0", 11));
    EXPECT_EQ(f.substr(29, 7), U8(3) + std::string("Flow \0", 6));
    EXPECT_EQ(f.substr(29 + 45, 4), Reg(kHoldSlot, 0, 3));
    EXPECT_EQ(f.substr(29 + 49, 4), U8(15) + U8(0) + U8(7) + U8(2));
}

}  // namespace
}  // namespace qx::test
