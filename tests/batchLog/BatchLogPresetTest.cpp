// Presets: a log's columns from a meter run by the run's type.
#include "BlogRegisterFixture.h"
#include "qxBaseApp/AppFactory.h"

namespace qx::blogtest {
namespace {

// Adds a second meter run to the register fixture, so that a preset can be asked from a type with
// a table (slot 4) and from one without (slot 7).
class BlogPresetTest : public BlogRegTest {
protected:
    static constexpr uint8_t kRun = 4;    // the orifice run (type 4)
    static constexpr uint8_t kOther = 7;  // a meter run of type 6, which has no table

    // A stand-in of a meter-run type without its own class here (type 6),
    // built in the row of a catalog type.
    class Type6Run : public CqxApp {
    public:
        // The app is created through the factory of type 16 but reports type 6, because the
        // constructor body sets m_type after the base class has run.
        Type6Run(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 6; }
        void WriteConfig() override {}
    };
    static constexpr uint8_t kHostType = 16;

    void BeforeStartupComplete() override
    {
        BlogRegTest::BeforeStartupComplete();
        // The factory has to be registered before StartAppInSlot asks for an app of this type.
        RegisterAppClass(kHostType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new Type6Run(slot, row, options);
        });
        ASSERT_TRUE(StartAppInSlot(kOther, kHostType, "", "", true, 1));
    }
    void TearDown() override
    {
        BlogRegTest::TearDown();
        // The registration is not part of the fixture object, so it is taken back here to keep it
        // from later tests.
        RegisterAppClass(kHostType, nullptr);
    }
    // Checks both types first, as the tests mean nothing if a slot holds another app.
    void StartWithRun()
    {
        Start(1);
        ASSERT_EQ(GetAppType(kRun), 4);
        ASSERT_EQ(GetAppType(kOther), 6);
    }
};

TEST_F(BlogPresetTest, AnOrificeRunGivesFourteenColumnsAndAppZeroClearsTheValues)
{
    StartWithRun();
    const uint8_t zero = 0;
    AppRegisterSet(kRun, 0, 110, &zero, 1);
    ASSERT_EQ(Get<uint8_t>(0, 10), 0) << "group 1 is disabled";
    const uint16_t before = EventCount();
    // Writing a slot number to this register loads the preset. The whole change of 14 columns
    // leaves a single event, cause 44.
    ASSERT_EQ(Set<uint32_t>(2, 900, kRun), 4);
    EXPECT_EQ(EventCount(), before + 1);
    EXPECT_EQ(NewestEvent().cause, 44u);
    EXPECT_EQ(Get<uint16_t>(1, 200), 14);
    EXPECT_EQ(Get<uint32_t>(2, 900), kRun);
    EXPECT_EQ(Get<uint32_t>(2, 1000), 4u);
    // A sample of the 14 columns, counted from 0, so 13 is the last. The registers all point into
    // the run's own slot.
    const struct {
        uint32_t d;
        const char* name;
        Register reg;
        uint16_t kind, options;
    } rows[] = {{0, "Intergal", {kRun, 7, 29}, kColSum, 0},
                {1, "DP (In H2O)", {kRun, 7, 0}, kColSnapEnd, kColOptFlowRate},
                {2, "SP (PSIA)", {kRun, 3, 0}, kColMean, kColOptWeight},
                {5, "Energy (lbm)", {kRun, 42, 34}, kColAccumulator, 0},
                {13, "Alarms", {kRun, 9, 0}, kColBit, 0}};
    for (const auto& r : rows) {
        EXPECT_EQ(Text(6, Col(5000, 0, 0, r.d)), r.name) << r.d;
        EXPECT_EQ(Get<Register>(5, Col(5000, 0, 0, r.d)), r.reg) << r.d;
        EXPECT_EQ(Get<uint16_t>(1, Col(5000, 0, 0, r.d)), r.kind) << r.d;
        EXPECT_EQ(Get<uint16_t>(1, Col(10000, 0, 0, r.d)), r.options) << r.d;
    }
    // The name and description registers of the run.
    EXPECT_EQ(Get<Register>(5, 100), (Register{kRun, 5, 0}));
    EXPECT_EQ(Get<Register>(5, 200), (Register{kRun, 5, 2}));
    EXPECT_EQ(Text(6, 200), Text(6, 14000));

    // App 0 keeps the columns and their names and zeroes their values.
    ASSERT_EQ(Set<double>(4, Col(15000, 0, 0, 3), 7.5), 8);
    ASSERT_EQ(Set<uint32_t>(2, 900, 0), 4);
    EXPECT_EQ(Get<double>(4, Col(15000, 0, 0, 3)), 0.0);
    EXPECT_EQ(Get<uint16_t>(1, 200), 14);
    EXPECT_EQ(Text(6, Col(5000, 0, 0, 0)), "Intergal");
    // The written 0 is not kept: the register reads 255 afterwards.
    EXPECT_EQ(Get<uint32_t>(2, 900), 255u);
}

TEST_F(BlogPresetTest, PresetsAreRefusedForATypeWithoutTableAndForAnEnabledGroup)
{
    StartWithRun();
    const uint16_t before = EventCount();
    const struct {
        const char* what;
        bool enable;
        uint32_t app;
    } rows[] = {{"type 6", false, kOther}, {"no app", false, 12}, {"enabled group", true, kRun},
                {"log beyond the count", false, kRun + 0x10000u}};
    for (const auto& r : rows) {
        ASSERT_EQ(Set<int8_t>(0, 10, r.enable ? 1 : 0), 1);
        // Counted after the enable write, which can leave an event of its own; from here on the
        // refused preset must add none.
        const uint16_t events = EventCount();
        const uint16_t index = r.app > 0xFFFF ? 901 : 900;
        EXPECT_EQ(Set<uint32_t>(2, index, r.app & 0xFFFF), 0) << r.what;
        EXPECT_EQ(EventCount(), events) << r.what;
        EXPECT_EQ(Get<uint16_t>(1, 200), 1) << r.what;
    }
    EXPECT_GE(EventCount(), before);
}

}  // namespace
}  // namespace qx::blogtest
