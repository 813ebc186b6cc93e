// Rebuilding the whole cold store: the new store is built beside the old
// one and swapped in only when every copy succeeded; a failure at any point
// leaves the old store exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "support/WriteLimit.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Every file below a host directory, by relative path, with its bytes.
Tree Snapshot(const qx::test::TempRoot& root, const std::string& devicePath)
{
    Tree t;
    const fs::path top = root.host(devicePath);
    if (!fs::exists(top))
        return t;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file())
            t[fs::relative(e.path(), top).string()] = root.read(devicePath + "/" + fs::relative(e.path(), top).string());
    return t;
}

class ColdRebuild : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        root.write("/Flash/qxCold/appTable.cfg", "old table");
        root.write("/Flash/qxCold/App/App.cfg", "old app");
        root.write("/Flash/qxCold/Gone/Gone.cfg", "an app deleted since");
        root.write("/Flash/qxCold/.keep", "hidden top");
        root.write("/Flash/qxCold/App/.note", "hidden inside");
        root.write("/qxData/appTable.cfg", "new table");
        root.write("/qxData/App/App.cfg", "new app");
        root.write("/qxData/App/App.cal", "not a configuration");
        root.write("/qxData/Comm-1/Comm.cfg", "new comm");
        before = Snapshot(root, "/Flash/qxCold");
    }
    bool FillAll()
    {
        return CopyToCold(NVX_String(L"\\"), L"*.cfg", false) && CopyToCold(NVX_String(L"\\App"), L"*.cfg", false) &&
               CopyToCold(NVX_String(L"\\Comm-1"), L"*.cfg", false);
    }
    void ExpectNoStaging()
    {
        EXPECT_FALSE(root.exists("/Flash/.qxCold-new"));
        EXPECT_FALSE(root.exists("/Flash/.qxCold-old"));
    }
    Tree before;
};

TEST_F(ColdRebuild, TheNewStoreHoldsWhatWasCopiedAndKeepsHiddenEntries)
{
    ASSERT_TRUE(RebuildColdStore([this] { return FillAll(); }));
    const Tree expected{{"appTable.cfg", "new table"},
                        {"App/App.cfg", "new app"},
                        {"Comm-1/Comm.cfg", "new comm"},
                        {".keep", "hidden top"},
                        {"App/.note", "hidden inside"}};
    EXPECT_EQ(Snapshot(root, "/Flash/qxCold"), expected);
    ExpectNoStaging();
    // Outside a rebuild the copies go to the store itself again.
    root.write("/qxData/App/App.cfg", "newer app");
    EXPECT_TRUE(CopyToCold(NVX_String(L"\\App"), L"*.cfg", false));
    EXPECT_EQ(root.read("/Flash/qxCold/App/App.cfg"), "newer app");
}

TEST_F(ColdRebuild, ACopyFailingMidwayLeavesTheOldStoreAsItWas)
{
    // The second directory's file is too big to be written: the copy fails
    // after the first directory was copied into the new store.
    root.write("/qxData/Comm-1/Comm.cfg", std::string(64 * 1024, 'c'));
    bool filled = false;
    {
        qx::test::WriteLimit limit(16 * 1024);
        EXPECT_FALSE(RebuildColdStore([&] {
            // The fill itself does not look at the results: a failed copy is
            // enough to keep the old store.
            FillAll();
            filled = true;
            return true;
        }));
    }
    EXPECT_TRUE(filled);
    EXPECT_EQ(Snapshot(root, "/Flash/qxCold"), before);
    ExpectNoStaging();
}

TEST_F(ColdRebuild, AFillThatGivesUpLeavesTheOldStoreAsItWas)
{
    EXPECT_FALSE(RebuildColdStore([] {
        CopyToCold(NVX_String(L"\\App"), L"*.cfg", false);
        return false;
    }));
    EXPECT_EQ(Snapshot(root, "/Flash/qxCold"), before);
    ExpectNoStaging();
}

TEST_F(ColdRebuild, LeftoversOfARebuildCutShortAreNotTakenOver)
{
    root.write("/Flash/.qxCold-new/Stale/Stale.cfg", "from a crash");
    root.write("/Flash/.qxCold-old/Older.cfg", "from a crash");
    ASSERT_TRUE(RebuildColdStore([this] { return FillAll(); }));
    const Tree now = Snapshot(root, "/Flash/qxCold");
    EXPECT_EQ(now.count("Stale/Stale.cfg"), 0u);
    EXPECT_EQ(now.count("Older.cfg"), 0u);
    EXPECT_EQ(now.at("App/App.cfg"), "new app");
    ExpectNoStaging();
}

TEST_F(ColdRebuild, AMissingStoreIsBuiltAndNestedRebuildsAreRefused)
{
    qx::test::RemoveTree(root.host("/Flash/qxCold"));
    bool nested = true;
    ASSERT_TRUE(RebuildColdStore([&] {
        nested = RebuildColdStore([] { return true; });
        return FillAll();
    }));
    EXPECT_FALSE(nested);
    EXPECT_EQ(root.read("/Flash/qxCold/Comm-1/Comm.cfg"), "new comm");
    ExpectNoStaging();
}

}  // namespace
