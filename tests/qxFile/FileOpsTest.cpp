// Files by handle and by path on a temporary data tree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "FileTestSupport.h"
#include "osal/osal_time.h"
#include "qxCommon/TimeUtils.h"

namespace {

using qx::test::FileLayerTest;

// Reads from offset 0, so the result does not depend on where the handle stands, but the position
// moves. A short read is reported as a test failure and the string is still returned.
std::string ReadAll(OSAL_FILE f)
{
    std::string s(static_cast<size_t>(FileGetSize(f)), '\0');
    EXPECT_EQ(FileRead(f, s.data(), static_cast<uint32_t>(s.size()), 0), s.size());
    return s;
}

class FileOps : public FileLayerTest {};

TEST_F(FileOps, CreateMakesParentsAndTheMappedPathReturnsToTheCaller)
{
    NVX_String p(L"\\Comm-1\\sub\\Comm.cfg");
    OSAL_FILE f = FileCreate(p, kFileAttrNormal);
    ASSERT_TRUE(FileHandleValid(f));
    // The caller's string now holds the full path, so it must not be taken for the short form
    // afterwards.
    EXPECT_EQ(p.Narrow(), "\\qxData\\Comm-1\\sub\\Comm.cfg");
    EXPECT_EQ(FileOpenHandleCount(), 1u);
    EXPECT_EQ(FileWrite(f, "hello", 5), 5u);
    EXPECT_TRUE(FileClose(f));
    // FileClose resets the caller's variable, so a second close through it is refused.
    EXPECT_EQ(f, OSAL_INVALID_FILE);
    EXPECT_EQ(root.read("/qxData/Comm-1/sub/Comm.cfg"), "hello");
}

TEST_F(FileOps, CreateOfAnExistingFileCutsItToZero)
{
    root.write("/qxData/a.cfg", "old contents");
    OSAL_FILE f = FileCreate("\\a.cfg", kFileAttrNormal);
    ASSERT_TRUE(FileHandleValid(f));
    // The old contents are gone as soon as the file is opened, before anything is written.
    EXPECT_EQ(FileGetSize(f), 0);
    FileClose(f);
    EXPECT_EQ(root.read("/qxData/a.cfg"), "");
}

TEST_F(FileOps, ReadOfAMissingFileGivesZeroAndCreatesNothing)
{
    char buf[8];
    EXPECT_EQ(FileRead("\\missing.cfg", buf, sizeof buf), 0u);
    EXPECT_FALSE(root.exists("/qxData/missing.cfg"));
    EXPECT_EQ(FileOpen("\\missing.cfg"), OSAL_INVALID_FILE);
    NVX_String p(L"\\missing.cfg");
    // A missing file and an empty one both give size 0; FileExists is needed to tell them apart.
    EXPECT_EQ(FileGetSize(p), 0);
}

TEST_F(FileOps, CloseRefusesInvalidAndForeignHandles)
{
    OSAL_FILE none = -1, other = -2;
    EXPECT_FALSE(FileClose(none));
    EXPECT_FALSE(FileClose(other));
    EXPECT_EQ(other, -2);  // never touched

    // A descriptor the layer did not open is left alone.
    root.write("/qxData/x", "");
    const std::string h = Host("/qxData/x");
    // Opened through OSAL directly, so the file layer has no record of this descriptor.
    OSAL_FILE raw = OSAL_createFile(h.c_str(), OSAL_ACCESS_WRITE, 0, OSAL_OPEN_EXISTING, 0);
    ASSERT_TRUE(FileHandleValid(raw));
    // FileClose resets the variable it closes, so it gets a copy and raw stays usable for the
    // write below.
    OSAL_FILE copy = raw;
    EXPECT_FALSE(FileClose(copy));
    uint32_t n = 0;
    EXPECT_EQ(OSAL_writeFile(raw, "ok", 2, &n), OSAL_OK) << "the foreign descriptor was closed";
    OSAL_closeFile(raw);

    // A copy of a handle that was closed already is refused.
    OSAL_FILE f = FileCreate("\\y", kFileAttrNormal);
    // Closing f resets only f, and stale keeps the old number. The refusal must therefore come
    // from the layer's record of open handles, not from the value.
    OSAL_FILE stale = f;
    EXPECT_TRUE(FileClose(f));
    EXPECT_FALSE(FileClose(stale));
}

TEST_F(FileOps, ReadWriteSeekTellAndOffsets)
{
    OSAL_FILE f = FileCreate("\\data.dat", kFileAttrNormal);
    ASSERT_TRUE(FileHandleValid(f));
    EXPECT_EQ(FileWrite(f, "0123456789", 10), 10u);
    EXPECT_EQ(FileTell(f), 10);
    // Writing at offset 3 turns the contents into 012AB56789 and leaves the position behind the
    // written bytes, at 3 + 2 = 5.
    EXPECT_EQ(FileWrite(f, "AB", 2, 3), 2u);
    EXPECT_EQ(FileTell(f), 5);
    char buf[16] = {};
    // Four bytes from offset 2 are 2AB5, which leaves the position at 6, so the next read without
    // an offset gets 67.
    EXPECT_EQ(FileRead(f, buf, 4, 2), 4u);
    EXPECT_STREQ(buf, "2AB5");
    EXPECT_EQ(FileRead(f, buf, 2), 2u);  // current position
    EXPECT_EQ(std::string(buf, 2), "67");
    EXPECT_EQ(FileRead(f, buf, 4, -5), 0u);  // a failed seek reads nothing
    // Origin 2 counts from the end, 10 - 3 = 7, and origin 1 from the current position, 7 + 1 = 8.
    // Origin 7 is not known and is refused.
    EXPECT_TRUE(FileSeek(f, -3, 2));
    EXPECT_EQ(FileTell(f), 7);
    EXPECT_TRUE(FileSeek(f, 1, 1));
    EXPECT_EQ(FileTell(f), 8);
    EXPECT_FALSE(FileSeek(f, 0, 7));
    // The position is 8, yet the bytes go to the end of the file, giving 13 in all.
    EXPECT_EQ(FileAppend(f, "xyz", 3), 3u);
    EXPECT_EQ(ReadAll(f), "012AB56789xyz");
    EXPECT_TRUE(FileTruncate(f, 4));
    EXPECT_EQ(FileGetSize(f), 4);
    // Cutting the file also moves the position to the new end; it would otherwise lie past it.
    EXPECT_EQ(FileTell(f), 4);
    EXPECT_FALSE(FileTruncate(f, -1));
    FileClose(f);
    EXPECT_EQ(FileRead(-1, buf, 1), 0u);
    EXPECT_EQ(FileWrite(-2, buf, 1), 0u);
    EXPECT_EQ(FileGetSize(-1), 0);
    // FileTell reports failure as -1 because 0 is a valid position, while size and byte counts use
    // 0.
    EXPECT_EQ(FileTell(-1), -1);
}

TEST_F(FileOps, AllocateReservesZerosBehindTheEnd)
{
    OSAL_FILE f = FileCreateAllocated("\\ring.log", 100);
    ASSERT_TRUE(FileHandleValid(f));
    EXPECT_EQ(FileGetSize(f), 100);
    FileWrite(f, "abc", 3, 0);
    // FileAllocate adds to the present size instead of setting it: 100 + 20 = 120, of which 117
    // bytes remain zero behind "abc".
    EXPECT_TRUE(FileAllocate(f, 20));
    EXPECT_EQ(FileGetSize(f), 120);
    std::string all = ReadAll(f);
    EXPECT_EQ(all.substr(0, 3), "abc");
    EXPECT_EQ(all.substr(3), std::string(117, '\0'));
    EXPECT_FALSE(FileAllocate(f, 0));
    FileClose(f);
    // A reservation that cannot be made gives -1 and leaves no handle open.
    EXPECT_EQ(FileCreateAllocated("\\none.log", 0), OSAL_INVALID_FILE);
    EXPECT_EQ(FileOpenHandleCount(), 0u);
}

TEST_F(FileOps, AppendFromCopiesTheWholeSource)
{
    // The contents repeat every 26 bytes, so a lost or doubled piece shifts the pattern unless its
    // length is a multiple of 26.
    std::string big(20000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    root.write("/qxData/src", big);
    root.write("/qxData/dst", "head:");
    root.write("/qxData/empty", "");
    OSAL_FILE d = FileOpen("\\dst"), s = FileOpen("\\src"), e = FileOpen("\\empty");
    FileSeek(s, 100, 0);  // the copy starts at the source's start anyway
    EXPECT_TRUE(FileAppendFrom(d, s));
    // An empty source counts as failure, so false does not always mean a bad handle.
    EXPECT_FALSE(FileAppendFrom(d, e));
    EXPECT_FALSE(FileAppendFrom(d, -1));
    FileClose(d);
    FileClose(s);
    FileClose(e);
    EXPECT_EQ(root.read("/qxData/dst"), "head:" + big);
}

TEST_F(FileOps, PathFormsOpenAndCloseTheirFile)
{
    root.write("/qxData/p.txt", "abcdef");
    char buf[8] = {};
    EXPECT_EQ(FileRead("\\p.txt", buf, 3), 3u);
    EXPECT_STREQ(buf, "abc");
    // Only two of the six bytes lie behind offset 4, so the read is short.
    EXPECT_EQ(FileRead("\\p.txt", buf, 3, 4), 2u);
    // Writing by path changes bytes in place and does not cut the file: abcdef becomes aZZdef. As
    // the missing nope.txt shows, it creates nothing either.
    EXPECT_EQ(FileWrite("\\p.txt", "ZZ", 2, 1), 2u);
    EXPECT_EQ(FileAppend("\\p.txt", "!", 1), 1u);
    EXPECT_EQ(FileWrite("\\nope.txt", "ZZ", 2), 0u);
    EXPECT_EQ(root.read("/qxData/p.txt"), "aZZdef!");
    EXPECT_EQ(FileGetSize("\\p.txt"), 7);
    EXPECT_EQ(FileGetSize("\\", "p.txt"), 7);
    NVX_String full(L"\\qxData\\p.txt");
    EXPECT_EQ(FileRead(full, buf, 2, -1, true), 2u);
    EXPECT_EQ(FileOpenHandleCount(), 0u);
}

TEST_F(FileOps, ExistenceAttributesAndDeletion)
{
    root.write("/qxData/d/f", "1");
    EXPECT_TRUE(FileExists("\\d\\f"));
    // FileExists is true for directories as well, whereas DirExists is false for a file.
    EXPECT_TRUE(FileExists("\\d"));
    EXPECT_TRUE(FileExists("\\d", "f"));
    EXPECT_FALSE(FileExists("\\d\\g"));
    // Callers test single bits in this value, and -1 would look as if every attribute were set.
    EXPECT_EQ(FileGetAttributes("\\d\\g"), 0u);  // not -1
    EXPECT_NE(FileGetAttributes("\\d") & kFileAttrDirectory, 0u);
    EXPECT_NE(FileGetAttributes("\\d\\f") & kFileAttrNormal, 0u);
    EXPECT_TRUE(FileSetAttributes("\\d\\f", OSAL_FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(FileGetAttributes("\\d", "f") & OSAL_FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_TRUE(FileDelete("\\d\\f"));  // attributes reset first
    EXPECT_FALSE(root.exists("/qxData/d/f"));
    EXPECT_TRUE(FileDelete("\\d\\f"));  // missing: success
    EXPECT_TRUE(FileDelete("\\d", "never"));
}

TEST_F(FileOps, MoveCopyAndCompare)
{
    root.write("/qxData/a/one.cfg", "same bytes");
    NVX_String from(L"\\a\\one.cfg"), to(L"\\b\\one.cfg");
    // Unlike FileCreate, FileMove does not make the missing target directory.
    EXPECT_FALSE(FileMove(from, to));  // \b missing
    root.write("/qxData/b/.keep", "");
    // FileMove writes the mapped paths into its arguments, so both are set afresh before the
    // second try.
    from = NVX_String(L"\\a\\one.cfg");
    to = NVX_String(L"\\b\\one.cfg");
    EXPECT_TRUE(FileMove(from, to));
    EXPECT_EQ(from.Narrow(), "\\qxData\\a\\one.cfg");
    EXPECT_EQ(root.read("/qxData/b/one.cfg"), "same bytes");

    // source mapped, destination a full path; an existing destination fails
    EXPECT_TRUE(FileCopy("\\b\\one.cfg", "\\qxData\\b\\two.cfg"));
    EXPECT_FALSE(FileCopy("\\b\\one.cfg", "\\qxData\\b\\two.cfg"));
    // This form takes a target directory, creates it if needed and keeps the source's file name.
    EXPECT_TRUE(FileCopy(NVX_String(L"\\b\\one.cfg"), NVX_String(L"\\Flash\\keep"), false));
    EXPECT_EQ(root.read("/Flash/keep/one.cfg"), "same bytes");
    // The form with directory, name and target directory maps \c under \qxData and fails while
    // that directory is missing.
    EXPECT_TRUE(FileCopy(NVX_String(L"\\b"), NVX_String(L"one.cfg"), NVX_String(L"\\c")) == false);
    root.write("/qxData/c/.keep", "");
    EXPECT_TRUE(FileCopy(NVX_String(L"\\b"), NVX_String(L"one.cfg"), NVX_String(L"\\c")));
    EXPECT_EQ(root.read("/qxData/c/one.cfg"), "same bytes");

    root.write("/qxData/b/three.cfg", "other");
    EXPECT_TRUE(FileCopyOverwrite("\\qxData\\b\\three.cfg", "\\qxData\\b\\two.cfg"));
    EXPECT_EQ(root.read("/qxData/b/two.cfg"), "other");

    std::string x(250, 'q'), y = x;
    // The sizes are equal and the only difference is at byte 230 of 250, so a comparison that
    // stops early would miss it. The file short agrees in all its 249 bytes and differs only in
    // size.
    y[230] = 'r';
    root.write("/qxData/cmp/x", x);
    root.write("/qxData/cmp/x2", x);
    root.write("/qxData/cmp/y", y);
    root.write("/qxData/cmp/short", x.substr(0, 249));
    EXPECT_TRUE(FileCompare("\\cmp", "x", "x2"));
    EXPECT_FALSE(FileCompare("\\cmp", "x", "y"));
    EXPECT_FALSE(FileCompare("\\cmp", "x", "short"));
    EXPECT_FALSE(FileCompare("\\cmp", "x", "missing"));
    EXPECT_EQ(FileOpenHandleCount(), 0u);
}

TEST_F(FileOps, WriteTimesAreDeviceLocalSeconds)
{
    // 2020-01-02 03:04:05.5 UTC as a file time; the device clock equals host
    // time on a new root.
    const int64_t ns = 1577934245LL * 1000000000LL + 500000000LL;
    _FILETIME ft{};
    OSAL_unixNsToFileTime(ns, &ft);
    // The half second is dropped, not rounded up.
    EXPECT_EQ(FileTimeToSeconds(ft), 1577934245u);

    EXPECT_EQ(FileGetWriteTime("\\missing"), 0u);
    root.write("/qxData/t/a", "1");
    const uint32_t now = GetLocalSeconds();
    const uint32_t t = FileGetWriteTime("\\t\\a");
    EXPECT_LE(t, now + 1);
    // Written as t + 5 >= now because now - t would wrap in unsigned arithmetic if t were a second
    // ahead.
    EXPECT_GE(t + 5, now);
    EXPECT_EQ(FileGetWriteTime("\\t"), t);  // the newest entry of a directory
}

// Every operation refuses a path that climbs out of its tree, and nothing
// outside the tree changes.
TEST_F(FileOps, EscapingPathsAreRefusedEverywhere)
{
    root.write("/victim/file", "precious");
    root.write("/qxData/inside", "x");
    // Each entry returns true if its operation got through, so false is the wanted result for all
    // of them.
    const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
        {"FileCreate", [] { return FileHandleValid(FileCreate("..\\victim\\file", kFileAttrNormal)); }},
        {"FileOpen", [] { return FileHandleValid(FileOpen("\\..\\victim\\file")); }},
        {"FileWrite", [] { return FileWrite("\\a\\..\\..\\victim\\file", "x", 1) != 0; }},
        {"FileDelete", [] { return FileDelete("\\..\\victim\\file"); }},
        {"FileDeleteNoMap", [] {
             // The path is already full and is not mapped, so the check for climbing out must also
             // apply without mapping.
             NVX_String p(L"\\qxData\\..\\victim\\file");
             return FileDelete(p, true);
         }},
        {"FileSetAttributes", [] { return FileSetAttributes("\\..\\victim\\file", OSAL_FILE_ATTRIBUTE_READONLY); }},
        {"FileMove", [] {
             NVX_String a(L"\\..\\victim\\file"), b(L"\\stolen");
             return FileMove(a, b);
         }},
        {"FileCopyOverwrite", [] { return FileCopyOverwrite("\\qxData\\inside", "\\qxData\\..\\victim\\file"); }},
        {"FileReplace", [] { return FileWriteAtomic("\\..\\victim\\file", "x", 1); }},
        {"DirDelete", [] { return DirDelete("\\..\\victim"); }},
        {"DirDeleteNoMap", [] {
             NVX_String p(L"\\Flash\\qxCold\\..\\..\\victim");
             return DirDeleteAll(p, true);
         }},
        {"DirCreate", [] { return DirCreate("\\..\\victim\\sub"); }},
        {"CopyToCold", [] { return CopyToCold(NVX_String(L"\\..\\..\\victim"), L"*.*", false); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(op());
        // Checked after every operation, since one could report failure and still have changed the
        // file.
        EXPECT_EQ(root.read("/victim/file"), "precious");
        EXPECT_FALSE(root.exists("/victim/sub"));
    }
    // This is the target of the FileMove entry, whose source lies outside the tree.
    EXPECT_FALSE(root.exists("/qxData/stolen"));
}

}  // namespace
