// A host that may change the app table, and nothing else, creates and
// deletes apps over TCP: an app never takes "\Shared" (or a directory
// around it) and its deletion never removes the security file, its cold
// copy or the directory of another app.
#include <cstring>

#include "QxDeviceFixture.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"

namespace qx::test {
namespace {

constexpr uint8_t kNewIndex = 10;  // System app table index: slot 9
constexpr uint8_t kNewSlot = kNewIndex - 1;
constexpr uint8_t kHoldingType = 10;

class AppDirDeviceTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        SecurityFileContent c;
        c.header.portOptions[kPortNetwork] = kPortOptionEnabled;
        // The System app's registers (the app table among them) and the
        // holding app's; not the security right.
        c.users.push_back({"tabler", "tab-pw", {SecurityRight::OfApp(0, kSecurityWrite)}});
        image = BuildSecurityImage(c);
        root.write("/qxData/Shared/qxsrf.cfg", AsText(image));
        root.write("/qxData/Shared/site.txt", "site notes");
        root.write("/Flash/qxCold/Shared/qxsrf.cfg", AsText(image));
    }
    void SetUp() override
    {
        QxDeviceTest::SetUp();
        ASSERT_TRUE(CSecurity::IsSecurityFileValid());
        ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 37, 1), 1);
        // The security mode makes the protocol configure its port again; a
        // host connected meanwhile is answered.
        client = QxHostClient::ConnectTcp(TcpPort(), Options(nullptr));
        ASSERT_NE(client, nullptr);
        ASSERT_NE(client->XSingleRead({QxHostClient::RegisterRecord(0, 3, 1, 1)}).result, -1);
        client->options().timeoutMs = 20000;
    }
    static std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
    static std::string Text65(const char* text)
    {
        std::string t(65, '\0');
        std::memcpy(t.data(), text, std::strlen(text));
        return t;
    }
    int Write(uint8_t array, uint8_t index, const std::string& value)
    {
        const std::string record = QxHostClient::RegisterRecord(0, array, index, 1, value);
        return client->XSingleWrite({QxHostClient::LoginRecord("tabler", "tab-pw"), record}).result;
    }
    // Row text, then type: the app is made by the System app's update queue.
    void HostCreatesApp(uint8_t index, const char* row)
    {
        ASSERT_EQ(Write(6, index, Text65(row)), 0);
        ASSERT_EQ(Write(3, index, std::string(1, static_cast<char>(kHoldingType))), 0);
        ASSERT_TRUE(WaitFor([&] { return GetApp(index - 1) != nullptr; }, 15000)) << row;
    }
    void HostDeletesApp(uint8_t index)
    {
        ASSERT_EQ(Write(3, index, std::string(1, static_cast<char>(kEmptyAppType))), 0);
        ASSERT_TRUE(WaitFor([&] { return GetApp(index - 1) == nullptr && GetRegU8(0, 7, 41) == 1; }, 15000));
    }
    void ExpectSharedIntact()
    {
        // (Compared as a whole: the scrambled bytes say nothing in a report.)
        EXPECT_TRUE(root.read("/qxData/Shared/qxsrf.cfg") == AsText(image));
        EXPECT_EQ(root.read("/qxData/Shared/site.txt"), "site notes");
        EXPECT_TRUE(root.read("/Flash/qxCold/Shared/qxsrf.cfg") == AsText(image));
    }

    std::vector<uint8_t> image;
    std::unique_ptr<QxHostClient> client;
};

TEST_F(AppDirDeviceTest, AnAppNamingSharedOrAnAncestorGetsADirectoryOfItsOwn)
{
    for (const char* row : {"Dir = \\Shared", "Dir = /SHARED"}) {
        SCOPED_TRACE(row);
        ASSERT_NO_FATAL_FAILURE(HostCreatesApp(kNewIndex, row));
        ASSERT_NE(GetApp(kNewSlot), nullptr);
        ASSERT_NE(GetApp(kNewSlot)->GetAppDir(), nullptr);
        const std::string dir = GetApp(kNewSlot)->GetAppDir();
        EXPECT_FALSE(PathIsWithin(MapDataPath("\\Shared"), MapDataPath(dir.c_str()))) << dir;
        ExpectSharedIntact();
        ASSERT_NO_FATAL_FAILURE(HostDeletesApp(kNewIndex));
        ExpectSharedIntact();
        EXPECT_TRUE(CSecurity::IsSecurityFileValid());
    }
}

TEST_F(AppDirDeviceTest, DeletingAnAppAroundAnotherAppsDirectoryKeepsThatDirectory)
{
    // The inner app first, then one whose row names the directory around it.
    ASSERT_NO_FATAL_FAILURE(HostCreatesApp(kNewIndex, "Dir = \\Plant\\Unit"));
    ASSERT_NE(GetApp(kNewSlot), nullptr);
    ASSERT_STREQ(GetApp(kNewSlot)->GetAppDir(), "\\Plant\\Unit");
    root.write("/qxData/Plant/Unit/keep.cfg", "inner");
    ASSERT_NO_FATAL_FAILURE(HostCreatesApp(kNewIndex + 1, "Dir = \\Plant"));
    root.write("/qxData/Plant/outer.cfg", "outer");
    ASSERT_NO_FATAL_FAILURE(HostDeletesApp(kNewIndex + 1));
    EXPECT_EQ(root.read("/qxData/Plant/Unit/keep.cfg"), "inner");
    EXPECT_FALSE(root.exists("/qxData/Plant/outer.cfg"));
    ASSERT_NE(GetApp(kNewSlot), nullptr);
    // The inner app's own deletion removes its directory.
    ASSERT_NO_FATAL_FAILURE(HostDeletesApp(kNewIndex));
    EXPECT_FALSE(root.exists("/qxData/Plant/Unit"));
}

}  // namespace
}  // namespace qx::test
