/*
 * Checks the string, array, list and sorting classes, mainly where an index is out of range, a
 * container is empty or texts differ only in case. Such accesses give an empty or null value
 * instead of failing, and a write outside an array appends.
 */
#include <gtest/gtest.h>

#include "qxCommon/NVX_String.h"
#include "qxCommon/jxArray.h"

namespace {

TEST(NVXString, TextOperations)
{
    NVX_String s(L"\\Comm-1\\Comm.cfg");
    EXPECT_EQ(s.GetLength(), 16);
    EXPECT_EQ(s.Left(7).wstr(), L"\\Comm-1");
    EXPECT_EQ(s.Right(8).wstr(), L"Comm.cfg");
    EXPECT_EQ(s.Mid(1, 4).wstr(), L"Comm");
    EXPECT_EQ(s.Mid(99).wstr(), L"");
    EXPECT_EQ(s.Right(99).wstr(), s.wstr());
    // The search starts at index 2, past the start of the "Comm" at 1, and so finds the one at 8.
    EXPECT_EQ(s.Find(L"Comm", 2), 8);
    EXPECT_EQ(s.Find(L'x'), -1);
    EXPECT_EQ(s.ReverseFind(L'\\'), 7);
    EXPECT_EQ(NVX_String(L"COMM.CFG").CompareNoCase(L"comm.cfg"), 0);
    EXPECT_LT(NVX_String(L"abc").CompareNoCase(L"ABD"), 0);
    NVX_String r(L"a\\\\b\\\\\\\\c");
    // The text holds runs of two and four backslashes, which are three pairs. Replaced text is not
    // searched again, so the run of four shrinks to two and not to one.
    EXPECT_EQ(r.Replace(L"\\\\", L"\\"), 3);
    EXPECT_EQ(r.wstr(), L"a\\b\\\\c");
    NVX_String f;
    f.Format(L"%s-%d %ls", "Comm", 3, L"x");
    // Here %s takes narrow text although the format is wide; %ls takes wide text.
    EXPECT_EQ(f.wstr(), L"Comm-3 x");
    NVX_String t(L"  pad  ");
    EXPECT_EQ(t.Trim().wstr(), L"pad");
    EXPECT_TRUE(NVX_String().IsEmpty());
    EXPECT_EQ(NVX_String("\xE9t\xE9").Narrow(), "\xE9t\xE9");  // bytes kept
    // A character that does not fit into one byte becomes a question mark.
    EXPECT_EQ(NVX_String(L"\x263A").Narrow(), "?");
}

TEST(JxArray, RangeCheckedAccess)
{
    jxArray<NVX_String> a;
    a.SetAt(5, NVX_String(L"first"));  // past the end: appended
    // Index -1 appends as well, so the texts land in slots 0 and 1 whatever index was given.
    a.SetAt(-1, NVX_String(L"second"));
    a.SetAt(0, NVX_String(L"one"));
    ASSERT_EQ(a.GetSize(), 2);
    EXPECT_EQ(a.GetAt(0).wstr(), L"one");
    EXPECT_EQ(a.GetAt(1).wstr(), L"second");
    EXPECT_TRUE(a.GetAt(2).IsEmpty());
    EXPECT_TRUE(a.GetAt(-1).IsEmpty());
    jxArray<void*> p;
    EXPECT_EQ(p.GetAt(0), nullptr);
}

TEST(JxList, CountsAndUnlinks)
{
    int x = 1, y = 2, z = 3;
    jxList<int*> l;
    l.AddTail(&x);
    // AddTail returns the node, which Remove can unlink directly. After the AddHead below the
    // order is z, x, y, so this node is the last one.
    auto* mid = l.AddTail(&y);
    l.AddHead(&z);
    EXPECT_EQ(l.GetCount(), 3);
    EXPECT_EQ(l.Remove(mid), &y);
    EXPECT_EQ(l.GetCount(), 2);
    EXPECT_EQ(l.RemoveHead(), &z);
    EXPECT_EQ(l.GetHead()->value, &x);
    EXPECT_EQ(l.Find(&y), nullptr);
}

TEST(CStringSort, CaseInsensitiveStableOrder)
{
    CStringSort s;
    for (const wchar_t* w : {L"beta", L"Alpha", L"ALPHA", L"gamma", L"alpha"})
        s.Add(NVX_String(w));
    EXPECT_EQ(s.GetMax().wstr(), L"gamma");
    EXPECT_EQ(s.GetMin().wstr(), L"Alpha");  // first of the equal ones
    s.Sort();
    // The three spellings of alpha count as equal and keep the order in which they were added.
    const wchar_t* want[] = {L"Alpha", L"ALPHA", L"alpha", L"beta", L"gamma"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.GetAt(i).wstr(), want[i]) << i;
    CStringSort one;
    one.Add(NVX_String(L"only"));
    EXPECT_EQ(one.GetMax().wstr(), L"only");
    CStringSort none;
    EXPECT_TRUE(none.GetMin().IsEmpty());
}

}  // namespace
