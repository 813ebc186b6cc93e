// Record reads and creates of file requests go to the app whose directory
// holds the path, by whole components (\Tube-10 is not \Tube-1), on the
// app's request array (meter runs 253, trends 255) with the request record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxFileRequest.h"
#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "commApp/qxProtocol/FileRequestRecord.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/TableFixture.h"

namespace qx::test {
namespace {

// Puts two kinds of test app into an app table, sends file requests through ProcessFileRequest and
// ExecuteFileWrite, and checks which app was called and with what. A request is seen from both
// ends: each RecordApp notes the call in the shared g_calls, and on a read writes three bytes into
// the spool that Process hands back to the test. The fixture has to register the app types before
// it reads the table, since the table read builds the apps.
struct Call {
    uint8_t slot;
    bool write;
    uint8_t array;
    uint16_t index;
    std::string path;  // of the request the app was handed
};
// Shared by all RecordApp objects, so it keeps the order of calls across apps. SetUp empties it,
// and a test that counts calls again midway has to clear it itself.
std::vector<Call> g_calls;

// Answers a request on its request arrays with {array, index, slot}.
class RecordApp : public CqxApp {
public:
    // The base constructor gets no type, so it is assigned in the body; that lets one class serve
    // both type 4 and type 7.
    RecordApp(uint8_t type, uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = type; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 253 || array == 255 ? RegTypeBinarySTRUCT : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 253 || array == 255 ? 65 : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        // The size test comes first because Serve treats the buffer as a whole command. A shorter
        // access to the same arrays goes to the base class.
        if ((array == 253 || array == 255) && access.size >= kFileServiceCommandSize)
            return Serve(false, array, index, static_cast<uint8_t*>(out));
        return CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // The const is cast away because Serve stores its result inside the command, on writes as
        // well as reads. The caller's buffer must therefore really be writable.
        if ((array == 253 || array == 255) && access.size >= kFileServiceCommandSize)
            return Serve(true, array, index, static_cast<uint8_t*>(const_cast<void*>(in)));
        return CqxApp::RegisterSet(array, index, in, access);
    }
    // A file service command: the call noted, {array, index, slot} answered.
    int Serve(bool write, uint8_t array, uint16_t index, uint8_t* command)
    {
        FileServiceCall* call = FileServiceCallOf(command);
        // Returns before the call is noted, so an incomplete command leaves g_calls unchanged and
        // no result set.
        if (call == nullptr || call->spool == nullptr || call->request == nullptr)
            return 0;
        const auto* r = static_cast<const FileRequest*>(call->request);
        // strnlen stops at the end of the array, so a path that fills it without a terminator is
        // still copied correctly.
        g_calls.push_back({GetAppNo(), write, array, index, std::string(r->path, strnlen(r->path, sizeof r->path))});
        // Only a read puts bytes in the spool. A write is visible through g_calls alone.
        if (!write) {
            const uint8_t answer[3] = {array, static_cast<uint8_t>(index), GetAppNo()};
            call->spool->Write(answer, sizeof answer);
        }
        // Success is reported twice: result 0 inside the command, and its size as the return
        // value, where 0 means nothing was served.
        SetFileServiceResult(command, 0);
        return static_cast<int>(kFileServiceCommandSize);
    }
    void WriteConfig() override {}
};

class FileOwnerAppTest : public TableTest {
protected:
    void SetUp() override
    {
        TableTest::SetUp();
        g_calls.clear();
        for (uint8_t type : {4, 7})
            Register(type, [](uint8_t t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
                return new RecordApp(t, slot, row, options);
            });
        root.write("/qxData/appProfile.cfg", std::string("\x02", 1));  // meter runs of both kinds
        // The row order fixes the slots the tests expect: row 0 is the root, rows 1 to 3 the \Comm
        // apps, then \Tube-1 is slot 4, \Tube-10 slot 5 and \Trend slot 6.
        WriteTable({{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"},
                    {4, "Dir = \\Tube-1"}, {4, "Dir = \\Tube-10"}, {7, "Dir = \\Trend"}}, 8);
        ASSERT_TRUE(ReadAppTable(AppManager));
        // Confirms that the table built RecordApp objects in these slots; with another class
        // there, g_calls would stay empty for a reason unrelated to routing.
        for (uint8_t slot = 4; slot <= 6; ++slot)
            ASSERT_NE(dynamic_cast<RecordApp*>(GetApp(slot)), nullptr) << int(slot);
        ctx.appDir = "\\Comm-1";
    }
    uint8_t Process(uint16_t operation, const std::string& path, std::string* answer = nullptr)
    {
        const std::string r = FileRequestRecord(operation, path);
        SpoolBuffer out("\\Comm-1\\OutBuff");
        const uint8_t code =
            ProcessFileRequest(ctx, reinterpret_cast<const uint8_t*>(r.data()), static_cast<uint32_t>(r.size()), out);
        if (answer != nullptr) {
            // assign replaces what the caller's string held, so one string can be reused over
            // several requests.
            answer->assign(out.Size(), '\0');
            out.Rewind();
            out.Read(answer->data(), out.Size());
        }
        return code;
    }
    QxFileContext ctx;
};

TEST_F(FileOwnerAppTest, RecordReadsGoToTheAppThatHoldsThePath)
{
    std::string a;
    // Operation 2 arrives as a read of index 0, while operations 0 and 4 below arrive as index 1.
    ASSERT_EQ(Process(2, "\\Tube-10\\Tube.lpr", &a), 0);
    EXPECT_EQ(a, std::string("\xFD\x00\x05", 3));  // 253.0 of slot 5, not \Tube-1
    // The lower-case path still finds \Tube-1, so directories are matched without regard to case.
    ASSERT_EQ(Process(0, "\\tube-1\\Tube.lpr", &a), 0);
    EXPECT_EQ(a, std::string("\xFD\x01\x04", 3));
    ASSERT_EQ(Process(4, "\\Trend\\t1.dat", &a), 0);
    EXPECT_EQ(a, std::string("\xFF\x01\x06", 3));  // a trend app takes them on 255
    EXPECT_EQ(Process(3, "\\Tube-2\\x"), XResultOperation);
    // The path starts inside an app's directory but climbs out with "..", which is refused as an
    // access error rather than as a path without an owner.
    EXPECT_EQ(Process(3, "\\Tube-1\\..\\..\\x"), XResultAccess);
    // Five requests were made and three calls noted: the two refused ones reached no app.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].path, "\\Tube-10\\Tube.lpr");  // in program form
}

TEST_F(FileOwnerAppTest, ADeleteThroughTheAppWritesThenReadsAndNeedsTheWriteLevel)
{
    // The fixture leaves writeLevel at its default, and the delete is refused before any app is
    // called.
    EXPECT_EQ(Process(1, "\\Tube-1\\Tube.lpr"), XResultAccess);
    EXPECT_TRUE(g_calls.empty());
    ctx.writeLevel = true;
    std::string a;
    ASSERT_EQ(Process(1, "\\Tube-1\\Tube.lpr", &a), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_TRUE(g_calls[0].write);
    EXPECT_EQ(g_calls[0].index, 3);
    EXPECT_FALSE(g_calls[1].write);
    EXPECT_EQ(g_calls[1].index, 0);
    // A file-write record of sub-operation 1 creates through the app.
    FileWriteHead h{};
    // The length leaves out the first four bytes, and the complement is its bitwise inverse.
    h.length = sizeof h - 4;
    h.complement = static_cast<uint16_t>(~h.length);
    h.kind = 10;
    h.subOperation = kFileWriteCreate;
    std::strcpy(h.path, "\\Trend\\t9.dat");
    g_calls.clear();
    ASSERT_EQ(ExecuteFileWrite(ctx, reinterpret_cast<const uint8_t*>(&h), sizeof h), 0);
    // Unlike the delete above, the create is a single write with no read after it.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(g_calls[0].write);
    EXPECT_EQ(g_calls[0].array, 255);
    EXPECT_EQ(g_calls[0].index, 2);
}

}  // namespace
}  // namespace qx::test
