// Configuration files with headers: a new file replaces the old one only
// when it is closed, and a file shorter than its header says is not loaded.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qxBaseApp/qxApp.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "support/WriteLimit.h"

namespace {

// An app with a fixed type and version for the headers. The type 12 is the first byte that the
// tests expect in a written file.
class HeaderApp : public CqxApp {
public:
    HeaderApp() : CqxApp(30, "", "")
    {
        m_type = 12;
        m_version = 0x0304;
    }
};

class HeaderedFile : public qx::test::TempRootTest {
protected:
    HeaderApp app;
};

TEST_F(HeaderedFile, EveryCreateFormLeavesTheOldFileUntilTheNewOneIsClosed)
{
    const FileHeader3 h3{12, 7};
    const FileHeader7 h7{12, 7, 4};
    // All six ways to create a file with a header, brought to one signature so that the same
    // checks run over each of them.
    const std::vector<std::pair<const char*, std::function<OSAL_FILE(const char*)>>> forms = {
        {"CreateHeader", [&](const char* p) { return app.CreateHeader(p); }},
        {"CreateHeader3", [&](const char* p) { return app.CreateHeader3(p, &h3); }},
        {"CreateHeader7", [&](const char* p) { return app.CreateHeader7(p, &h7); }},
        {"CreateHeader (text)", [&](const char* p) { return app.CreateHeader(NVX_String(p)); }},
        {"CreateHeader3 (text)", [&](const char* p) { return app.CreateHeader3(NVX_String(p), &h3); }},
        {"CreateHeader7 (text)", [&](const char* p) { return app.CreateHeader7(NVX_String(p), &h7); }},
    };
    const std::string old(50, 'o');
    for (const auto& [name, create] : forms) {
        // The old content is put back for every form, since the form before has replaced the file.
        root.write("/qxData/Cfg/App.cfg", old);
        OSAL_FILE f = create("\\Cfg\\App.cfg");
        ASSERT_TRUE(FileHandleValid(f)) << name;
        EXPECT_EQ(FileWrite(f, "body", 4), 4u);
        // Header and body are already written at this point, yet the path still shows the 50 old
        // bytes. Only FileClose puts the new file in place.
        EXPECT_EQ(root.read("/qxData/Cfg/App.cfg"), old) << name << ": replaced before the close";
        EXPECT_TRUE(FileClose(f));
        const std::string now = root.read("/qxData/Cfg/App.cfg");
        EXPECT_NE(now, old) << name;
        // The body must end the file and the type must begin it, which shows that the header
        // stands in front of the data.
        EXPECT_EQ(now.substr(now.size() - 4), "body") << name;
        EXPECT_EQ(now[0], 12) << name;
    }
}

// Discarding takes the place of closing: the old file stays, the temporary file beside it is
// removed and the handle is released.
TEST_F(HeaderedFile, ADiscardedWriteLeavesTheOldFile)
{
    root.write("/qxData/Cfg/App.cfg", "old");
    OSAL_FILE f = app.CreateHeader("\\Cfg\\App.cfg");
    ASSERT_TRUE(FileHandleValid(f));
    FileWrite(f, "half", 4);
    EXPECT_TRUE(FileDiscard(f));
    EXPECT_EQ(root.read("/qxData/Cfg/App.cfg"), "old");
    EXPECT_FALSE(root.exists("/qxData/Cfg/.App.cfg.qxtmp"));
    EXPECT_EQ(FileOpenHandleCount(), 0u);
}

TEST_F(HeaderedFile, ABlockFileShorterThanItsHeaderSaysIsNotLoaded)
{
    const std::string header("\x0c\x07\x00\x0a\x00\x00\x00", 7);  // type 12, 10 bytes follow
    struct Case {
        const char* what;
        std::string bytes;
        bool loads;
    };
    // A whole file has 7 + 10 = 17 bytes. Extra bytes are accepted, while 16 bytes, the header
    // alone, a header cut to 5 bytes or type 11 instead of 12 are refused.
    const Case cases[] = {
        {"whole", header + std::string(10, 'd'), true},
        {"more behind it", header + std::string(25, 'd'), true},
        {"one byte short", header + std::string(9, 'd'), false},
        {"header only", header, false},
        {"cut header", header.substr(0, 5), false},
        {"other type", std::string("\x0b", 1) + header.substr(1) + std::string(10, 'd'), false},
    };
    for (const Case& c : cases) {
        root.write("/qxData/Cfg/Blocks.cfg", c.bytes);
        FileHeader7 h{};
        OSAL_FILE f = app.OpenHeader7("\\Cfg\\Blocks.cfg", &h);
        EXPECT_EQ(FileHandleValid(f), c.loads) << c.what;
        if (FileHandleValid(f)) {
            EXPECT_EQ(h.length, 10u);
            FileClose(f);
        }
    }
    // The refused files must not leave a handle open either, although their caller never gets one
    // to close.
    EXPECT_EQ(FileOpenHandleCount(), 0u);
}

// WriteBlock has to report a write that was cut short, and also a length given without data. A
// length of 0 needs no data and succeeds.
TEST_F(HeaderedFile, ABlockAnswersWhetherItsBytesWereWritten)
{
    const std::string body(20, 'b');
    struct Case {
        const char* what;
        const void* data;
        uint32_t length;
        rlim_t limit;  // the file may not grow beyond it
        bool written;
    };
    // The limit of 10 falls behind the 7 header bytes but before the 20 bytes of data end; the
    // limit of 3 falls inside the header.
    const Case cases[] = {
        {"whole", body.data(), 20, RLIM_INFINITY, true},
        {"empty", nullptr, 0, RLIM_INFINITY, true},
        {"no data for its length", nullptr, 20, RLIM_INFINITY, false},
        {"cut after the header", body.data(), 20, 10, false},
        {"header cut", body.data(), 20, 3, false},
    };
    for (const Case& c : cases) {
        OSAL_FILE f = FileCreateReplace("\\Cfg\\Block.cfg", kFileAttrNormal);
        ASSERT_TRUE(FileHandleValid(f)) << c.what;
        bool written = false;
        {
            // The limit lasts only for this block, so it no longer applies when the checks report
            // and the file is discarded.
            qx::test::WriteLimit limit(c.limit);
            written = app.WriteBlock(f, c.data, c.length, 12, 7);
        }
        EXPECT_EQ(written, c.written) << c.what;
        // Every case ends with a discard, so the handle is released after a failed write as well.
        FileDiscard(f);
    }
    EXPECT_EQ(FileOpenHandleCount(), 0u);
}

}  // namespace
