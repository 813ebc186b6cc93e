// DOS-style attributes kept by the file layer: stored per directory,
// carried by moves, forgotten by deletes and new files, never taken from
// names, and a damaged table read without harm.
#include <gtest/gtest.h>

#include "qxFile/DosAttributes.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"

namespace qx::test {
namespace {

class DosAttributesTest : public TempRootTest {
protected:
    static uint8_t Attr(const wchar_t* full)
    {
        uint8_t a = 0xEE;
        EXPECT_TRUE(GetDosAttributes(NVX_String(full), &a)) << NVX_String(full).Narrow();
        return a;
    }
};

TEST_F(DosAttributesTest, KeptForEachEntryAndNotGuessedFromNames)
{
    root.write("/qxData/d/a.sys", "a");
    root.write("/qxData/d/b.txt", "b");
    EXPECT_EQ(Attr(L"\\qxData\\d\\a.sys"), 0);
    EXPECT_EQ(Attr(L"\\qxData\\d"), kDosDirectory);
    ASSERT_TRUE(SetDosAttributes(NVX_String(L"\\qxData\\d\\b.txt"), kDosSystem | kDosArchive | kDosDirectory));
    EXPECT_EQ(Attr(L"\\qxData\\d\\b.txt"), kDosSystem | kDosArchive);
    EXPECT_EQ(Attr(L"\\qxData\\d\\a.sys"), 0);
    EXPECT_TRUE(HasDosSystemAttribute(NVX_String(L"\\qxData\\d\\b.txt")));
    ASSERT_TRUE(SetDosAttributes(NVX_String(L"\\qxData\\d\\b.txt"), 0));
    EXPECT_EQ(Attr(L"\\qxData\\d\\b.txt"), 0);
    EXPECT_FALSE(root.exists("/qxData/d/.qxattr"));  // an empty table is no file
    EXPECT_FALSE(SetDosAttributes(NVX_String(L"\\qxData\\d\\missing"), kDosHidden));
}

TEST_F(DosAttributesTest, FollowTheFileLayersMovesDeletesAndCreates)
{
    root.write("/qxData/d/a.txt", "a");
    root.write("/qxData/e/keep.txt", "k");
    ASSERT_TRUE(SetDosAttributes(NVX_String(L"\\qxData\\d\\a.txt"), kDosSystem));
    ASSERT_TRUE(FileMove("\\d\\a.txt", "\\e\\b.txt"));
    EXPECT_EQ(Attr(L"\\qxData\\e\\b.txt"), kDosSystem);
    ASSERT_TRUE(FileDelete("\\e\\b.txt"));
    // A new file of the same name starts plain.
    root.write("/qxData/e/b.txt", "new");
    EXPECT_EQ(Attr(L"\\qxData\\e\\b.txt"), 0);
    ASSERT_TRUE(SetDosAttributes(NVX_String(L"\\qxData\\e\\keep.txt"), kDosHidden));
    OSAL_FILE f = FileCreate("\\e\\c.txt", kFileAttrNormal);
    ASSERT_TRUE(FileHandleValid(f));
    FileClose(f);
    EXPECT_EQ(Attr(L"\\qxData\\e\\keep.txt"), kDosHidden);
    // A deleted directory takes its table with it.
    ASSERT_TRUE(DirDelete("\\e"));
    EXPECT_FALSE(root.exists("/qxData/e"));
}

TEST_F(DosAttributesTest, ADamagedTableIsReadLineByLine)
{
    root.write("/qxData/d/a", "a");
    root.write("/qxData/d/b", "b");
    root.write("/qxData/d/.qxattr", "zz a\n04 b\n04\n\n\xff\xff\xff\n2");
    EXPECT_EQ(Attr(L"\\qxData\\d\\a"), 0);
    EXPECT_EQ(Attr(L"\\qxData\\d\\b"), kDosSystem);
    const std::vector<DosAttributeRow> rows = ParseDosAttributeTable("01 x\n24 y y\n01 x\nFF z");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(FormatDosAttributeTable(rows), "01 x\n24 y y\n27 z\n");
}

}  // namespace
}  // namespace qx::test
