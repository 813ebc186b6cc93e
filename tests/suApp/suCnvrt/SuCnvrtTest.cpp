// The units conversion app with its own unit set: the unit-table registers
// over the host's path, the table commands of 23.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/CommFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/suBaseApp.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suCnvrt/SuCnvrtApp.h"

namespace qx::test {
namespace {

// Slot that the single row given to StartCommTable ends up in; StartCnvrt proves it with the cast.
constexpr uint8_t kCnvrt = 4;

class SuCnvrtTest : public CommTest {
protected:
    void StartCnvrt()
    {
        // The app class has to be registered before the table starts, since the row names the app
        // by its type.
        RegisterSuAppLibrary();
        StartCommTable({{kCnvrtAppType, ""}});
        ASSERT_NE(dynamic_cast<CsuCnvrtApp*>(GetApp(kCnvrt)), nullptr);
    }
    static int HostSet(uint8_t array, uint16_t index, const void* v, uint32_t size)
    {
        return AppRegisterSet(kCnvrt, array, index, v, size, RegOrigin::Host);
    }
    static int HostGet(uint8_t array, uint16_t index, void* out, uint32_t size)
    {
        return AppRegisterGet(kCnvrt, array, index, out, size, RegOrigin::Host);
    }
};

TEST_F(SuCnvrtTest, TableCommands)
{
    StartCnvrt();
    // The order matters: command 5 runs while no dump exists yet, so an empty text proves that it
    // writes none. After command 2 the file would already be there.
    const struct {
        uint16_t command;
        bool dumps;
    } cases[] = {{5, false}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The command travels as the register index, so the byte written is arbitrary.
        const uint8_t any = 7;
        EXPECT_EQ(HostSet(23, c.command, &any, 1), 1);
        const std::string text = root.read("/qxData/Suconvert/SuTemp.txt");
        EXPECT_EQ(!text.empty(), c.dumps);
        if (c.dumps) {
            EXPECT_EQ(text.rfind("GRP=", 0), 0u);
        }
    }
    // Preset to 9 so that the 0 checked below must come from the read.
    uint8_t v = 9;
    EXPECT_EQ(HostGet(23, 0, &v, 1), 1);
    EXPECT_EQ(v, 0);
}

TEST_F(SuCnvrtTest, UnitTextsAndCodes)
{
    StartCnvrt();
    auto* app = dynamic_cast<CsuCnvrtApp*>(GetApp(kCnvrt));
    ASSERT_TRUE(app->HasUnitTable());
    for (uint16_t rec : {1, 2, 5, 20}) {
        SCOPED_TRACE(rec);
        char text[65] = {}, expected[65] = {};
        EXPECT_GT(HostGet(11, rec, text, sizeof text), 0);
        app->GetUnitText(rec, expected);
        EXPECT_STREQ(text, expected);
        EXPECT_NE(text[0], 0);
        char name[65] = {};
        EXPECT_GT(HostGet(12, rec, name, sizeof name), 0);
        // The name is slot, array and record: record 5 gives "4.11.5".
        EXPECT_EQ(std::string(name), std::to_string(kCnvrt) + ".11." + std::to_string(rec));
    }
    uint8_t code = 0;
    ASSERT_EQ(HostGet(16, 2, &code, 1), 1);
    // Picks a code that differs from the present one, 5 if it is 4 and otherwise 4, so the read
    // back can't pass on an unchanged value.
    const uint8_t other = code == 4 ? 5 : 4;
    EXPECT_EQ(HostSet(16, 2, &other, 1), 1);
    ASSERT_EQ(HostGet(16, 2, &code, 1), 1);
    EXPECT_EQ(code, other);
}

}  // namespace
}  // namespace qx::test
