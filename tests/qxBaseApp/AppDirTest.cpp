// App directories named by the table's row texts: never one that holds the
// security file, and an app's deletion removes its own files only, never
// the security file or the directory of another app inside its own.
#include <gtest/gtest.h>

#include <string>

#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/SecurityPaths.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "TableFixture.h"

namespace {

using qx::test::AppManagerOf;
using qx::test::DrainSystemLog;

// The default apps run in a temporary root, with two live files in Shared and a cold copy whose
// text differs, so a copy in either direction would show up as changed content.
class AppDirTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        DrainSystemLog();
        AppManager = new AppManagerOf<CPlaceholderApp>;
        StartDefaultApps(AppManager);
        root.write("/qxData/Shared/qxsrf.cfg", "security file");
        root.write("/qxData/Shared/site.txt", "site notes");
        root.write("/Flash/qxCold/Shared/qxsrf.cfg", "cold copy");
    }
    void TearDown() override
    {
        // The manager, both flags and the system log outlive a test, so they are put back here.
        // Without that the next test would begin with start-up already marked as done.
        delete AppManager;
        AppManager = nullptr;
        StartupDone.store(0);
        AppExiting.store(0);
        DrainSystemLog();
    }
    // A successful start leaves this thread holding the new app's lock. The hold is released here,
    // so the app comes back ready for DeleteApp. Null means the start was refused.
    CqxBaseApp* Start(uint8_t slot, const char* row)
    {
        if (!StartAppInSlot(slot, 9, row, "", true, 1))
            return nullptr;
        CqxBaseApp* app = GetApp(slot);
        AccessUnlock(app, app->GetLock(), false);
        return app;
    }
    void ExpectSharedIntact()
    {
        EXPECT_EQ(root.read("/qxData/Shared/qxsrf.cfg"), "security file");
        EXPECT_EQ(root.read("/qxData/Shared/site.txt"), "site notes");
        EXPECT_EQ(root.read("/Flash/qxCold/Shared/qxsrf.cfg"), "cold copy");
    }
};

TEST_F(AppDirTest, NoAppDirectoryHoldsTheSecurityFile)
{
    // Case and slash style make no difference, and only Shared itself is refused, not a directory
    // below it or one whose name merely begins the same way. The root is allowed for slot 0 but
    // not for slot 5.
    const struct {
        const char* dir;
        uint8_t slot;
        bool allowed;
    } kCases[] = {
        {"\\Shared", 5, false},       {"\\sHaReD", 5, false},      {"/Shared", 5, false},
        {"\\Shared\\Sub", 5, true},   {"\\Shared-2", 5, true},     {"\\Sharedx", 5, true},
        {"\\", 0, true},              {"\\", 5, false},            {"\\Comm-1", 1, true},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(IsAppDirAllowed(c.dir, c.slot), c.allowed) << c.dir << " slot " << int(c.slot);
    EXPECT_TRUE(PathHoldsSecurityFile(MapDataPath("\\Shared")));
    NVX_String cold(L"\\Shared");
    EXPECT_TRUE(PathHoldsSecurityFile(MapColdPath(cold)));
    EXPECT_FALSE(PathHoldsSecurityFile(MapDataPath("\\Shared\\Sub")));
}

TEST_F(AppDirTest, ARowNamingSharedGetsADirectoryOfItsOwnAndItsDeletionKeepsShared)
{
    // Both rounds use slot 5, so the second start also relies on the first deletion having emptied
    // the slot.
    for (const char* row : {"Dir = \\Shared", "Dir = \\SHARED"}) {
        SCOPED_TRACE(row);
        CqxBaseApp* app = Start(5, row);
        ASSERT_NE(app, nullptr);
        ASSERT_NE(app->GetAppDir(), nullptr);
        const std::string dir = app->GetAppDir();
        EXPECT_FALSE(PathHoldsSecurityFile(MapDataPath(dir.c_str()))) << dir;
        // The record has to name the directory the app was really given, not the one its row asked
        // for.
        AppTableRecord r{};
        GetAppRecord(5, &r);
        EXPECT_EQ(std::string(r.text), "Dir = " + dir);
        ExpectSharedIntact();
        DeleteApp(5, true, 0);
        ExpectSharedIntact();
    }
}

TEST_F(AppDirTest, DeletingAnAppKeepsTheDirectoriesOfOtherAppsInsideItsOwn)
{
    // The inner apps sit in slots 5 and 7, on both sides of the outer app in slot 6, so the result
    // can't depend on the order in which slots are searched.
    ASSERT_NE(Start(5, "Dir = \\Plant\\Unit"), nullptr);
    ASSERT_NE(Start(6, "Dir = \\Plant"), nullptr);
    ASSERT_NE(Start(7, "Dir = \\Plant\\Deep\\Inner"), nullptr);
    // If the outer app had been given another name, the deletion below would prove nothing.
    ASSERT_STREQ(GetApp(6)->GetAppDir(), "\\Plant");
    root.write("/qxData/Plant/Unit/unit.cfg", "unit");
    root.write("/qxData/Plant/Deep/Inner/inner.cfg", "inner");
    // Deep has to stay because it leads to Inner, yet this file directly in it belongs to the
    // outer app and must go.
    root.write("/qxData/Plant/Deep/outer-deep.cfg", "outer");
    root.write("/qxData/Plant/Logs/a.log", "outer");
    root.write("/qxData/Plant/plant.cfg", "outer");
    DeleteApp(6, true, 0);
    EXPECT_EQ(root.read("/qxData/Plant/Unit/unit.cfg"), "unit");
    EXPECT_EQ(root.read("/qxData/Plant/Deep/Inner/inner.cfg"), "inner");
    EXPECT_FALSE(root.exists("/qxData/Plant/Deep/outer-deep.cfg"));
    EXPECT_FALSE(root.exists("/qxData/Plant/Logs"));
    EXPECT_FALSE(root.exists("/qxData/Plant/plant.cfg"));
    // An inner app's deletion takes its own directory only.
    DeleteApp(5, true, 0);
    EXPECT_FALSE(root.exists("/qxData/Plant/Unit"));
    EXPECT_EQ(root.read("/qxData/Plant/Deep/Inner/inner.cfg"), "inner");
    DeleteApp(7, true, 0);
    EXPECT_FALSE(root.exists("/qxData/Plant/Deep/Inner"));
}

}  // namespace
