// Change watches on directories of the data tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "FileTestSupport.h"

namespace {

using qx::test::FileLayerTest;

constexpr uint32_t kFilter = OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_LAST_WRITE | OSAL_NOTIFY_SIZE;

class Watch : public FileLayerTest {};

TEST_F(Watch, TrueOnCreationThenOncePerChange)
{
    DirCreate("\\req");
    DirWatch w{nullptr};
    EXPECT_TRUE(DirChanged(w, "\\req", true, kFilter));  // made: read once
    EXPECT_NE(w.load(), nullptr);
    EXPECT_FALSE(DirChanged(w, "\\req", true, kFilter));
    EXPECT_FALSE(DirChanged(w, "\\req", true, kFilter));

    OSAL_FILE f = FileCreate("\\req\\a.mrb", kFileAttrNormal);
    FileWrite(f, "x", 1);
    FileClose(f);
    EXPECT_TRUE(DirChanged(w, "\\req", true, kFilter));
    EXPECT_EQ(w.load(), nullptr);  // the watch has done its work
    EXPECT_TRUE(DirChanged(w, "\\req", true, kFilter));  // a new one
    EXPECT_FALSE(DirChanged(w, "\\req", true, kFilter));

    FileDelete("\\req\\a.mrb");
    EXPECT_TRUE(DirChanged(w, "\\req", true, kFilter));

    EXPECT_FALSE(DirChanged(w, "\\req", false, kFilter));
    EXPECT_EQ(w.load(), nullptr);
    EXPECT_FALSE(DirChanged(w, "\\missing", true, kFilter));
    EXPECT_EQ(w.load(), nullptr);
    EXPECT_FALSE(DirChanged(w, "\\..\\..", true, kFilter));
}

TEST_F(Watch, SubtreeSeesChangesBelow)
{
    root.write("/qxData/top/sub/x", "1");
    DirWatch flat{nullptr}, deep{nullptr};
    EXPECT_TRUE(DirChanged(flat, NVX_String(L"\\top"), true, kFilter, false));
    EXPECT_TRUE(DirChanged(deep, NVX_String(L"\\top"), true, kFilter, true));
    EXPECT_EQ(FileWrite("\\top\\sub\\x", "2", 1, 0), 1u);
    EXPECT_FALSE(DirChanged(flat, NVX_String(L"\\top"), true, kFilter, false));
    EXPECT_TRUE(DirChanged(deep, NVX_String(L"\\top"), true, kFilter, true));
    DirChanged(flat, "\\top", false, 0);
    DirChanged(deep, "\\top", false, 0);
}

// A watch that is made and saw nothing stays quiet without a look at the
// storage; the directory removed or moved away ends the quiet, and the
// quiet is only looked at (DirChanged still answers the change).
TEST_F(Watch, QuietUntilAChangeOrTheDirectoryGoes)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;  // given the host path of \\w
    };
    const Case cases[] = {
        {"a file made", [](const std::filesystem::path&) { FileWriteAtomic("\\w\\a.cfg", "x", 1); }},
        {"the directory removed",
         [](const std::filesystem::path& w) { std::filesystem::remove_all(w); }},
        {"the directory moved",
         [](const std::filesystem::path& w) { std::filesystem::rename(w, w.string() + "2"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.host("/qxData/w2"));
        DirCreate("\\w");
        DirWatch w{nullptr};
        EXPECT_FALSE(DirWatchQuiet(w)) << "no watch yet";
        EXPECT_TRUE(DirChanged(w, "\\w", true, kFilter));
        EXPECT_TRUE(DirWatchQuiet(w));
        EXPECT_TRUE(DirWatchQuiet(w));
        c.change(root.host("/qxData/w"));
        EXPECT_FALSE(DirWatchQuiet(w));
        EXPECT_FALSE(DirWatchQuiet(w)) << "looking does not consume the change";
        EXPECT_TRUE(DirChanged(w, "\\w", true, kFilter));
        DirChanged(w, "\\w", false, 0);
    }
}

}  // namespace
