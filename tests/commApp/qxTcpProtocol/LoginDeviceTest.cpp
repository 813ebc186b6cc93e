// User log-in over the own protocol: a device whose security file enables
// user log-in on its network port. Requests carry the log-in record; the
// users' rights decide; the terminal mode is refused; the password never
// reaches the packet trace, the communication log or any other log.
#include <cstring>

#include "QxDeviceFixture.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"

namespace qx::test {
namespace {

constexpr const char* kPassword = "s3cret-pw";

SecurityRight AllApps(uint16_t level)
{
    SecurityRight r{};
    r.bytes[0] = static_cast<uint8_t>(kRightAllApps);
    r.bytes[1] = static_cast<uint8_t>(kRightAllApps >> 8);
    r.level = level;
    r.kind = kRightKindType;
    return r;
}

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    for (unsigned char b : bytes) {
        h += digits[b >> 4];
        h += digits[b & 15];
    }
    return h;
}

class LoginDeviceTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        WriteSecurityUsers({{"alice", kPassword, {AllApps(kSecurityWrite)}},
                            {"bob", "bob-pw", {AllApps(kSecurityRead)}},
                            // Carol may read one holding register, nothing else.
                            {"carol", "carol-pw", {SecurityRight::OfRegister(Register{kHoldSlot, 0, 0}, kSecurityRead)}}});
    }
    void SetUp() override
    {
        QxDeviceTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(RequireUserLogIn());
        ASSERT_EQ(GetRegU8(kTcpSlot, 0, 37), 1);
        // Traces on: the packet trace and the communication log.
        ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 19, 50), 1);
        const uint16_t lines = 50;
        ASSERT_EQ(AppRegisterSet(kTcpSlot, 1, 15, &lines, 2), 2);
    }
    std::vector<std::string> Login(const char* user, const char* password, std::vector<std::string> records)
    {
        records.insert(records.begin(), QxHostClient::LoginRecord(user, password));
        return records;
    }
};

TEST_F(LoginDeviceTest, UsersLogInWithEveryRequestAndTheirRightsDecide)
{
    auto c = Connect(nullptr);
    ASSERT_NE(c, nullptr);
    const std::string read = QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10);
    EXPECT_EQ(c->XSingleRead({read}).result, 255);
    EXPECT_EQ(c->XSingleRead(Login("alice", "wrong", {read})).result, 255);
    const auto a = c->XSingleRead(Login("alice", kPassword, {read}));
    ASSERT_EQ(a.result, 0) << a.error;
    ASSERT_EQ(a.records.size(), 1u);
    EXPECT_EQ(a.records[0].substr(14), Expected10());
    // Bob reads but may not write.
    const std::string write = QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 1, F32(4.0f));
    EXPECT_EQ(c->XSingleRead(Login("bob", "bob-pw", {read})).result, 0);
    EXPECT_EQ(c->XSingleWrite(Login("bob", "bob-pw", {write})).result, 't');
    EXPECT_EQ(HoldFloat(0), 0.5f);
    EXPECT_EQ(c->XSingleWrite(Login("alice", kPassword, {write})).result, 0);
    EXPECT_EQ(HoldFloat(0), 4.0f);
}

TEST_F(LoginDeviceTest, ARightToOneRegisterReadsOnlyThatOne)
{
    auto c = Connect(nullptr);
    ASSERT_NE(c, nullptr);
    const auto one = c->XSingleRead(Login("carol", "carol-pw", {QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 1)}));
    ASSERT_EQ(one.result, 0) << one.error;
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(one.records[0].substr(14), Expected10().substr(0, 4));
    // A count reaching past the register she may read is refused whole.
    EXPECT_EQ(c->XSingleRead(Login("carol", "carol-pw", {QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10)})).result,
              't');
    EXPECT_EQ(c->XSingleRead(Login("carol", "carol-pw", {QxHostClient::RegisterRecord(kHoldSlot, 0, 1, 1)})).result,
              't');
}

TEST_F(LoginDeviceTest, TheTerminalIsRefusedWithUserLogIn)
{
    ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 37, 1), 1);
    EXPECT_LE(AppRegisterSetU8(kSerialSlot, 0, 6, ProtocolTerminal), 0);
    EXPECT_EQ(GetRegU8(kSerialSlot, 0, 6), ProtocolQxRemote);
}

TEST_F(LoginDeviceTest, ThePasswordReachesNoLog)
{
    // (Requests of the any-station identifier are not traced.)
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const std::string read = QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 2);
    ASSERT_EQ(c->XSingleRead(Login("alice", kPassword, {read})).result, 0);
    EXPECT_EQ(c->XSingleRead(Login("alice", "s3cret-px", {read})).result, 255);
    const std::string record = QxHostClient::LoginRecord("alice", kPassword);
    const std::string scrambled = record.substr(33, 32);
    ASSERT_TRUE(WaitFor([&] { return !root.read("/qxData/Comm-1/Packet.Log").empty(); }, 3000));
    // Let the System app write the security log.
    OSAL_sleep(500);
    for (const char* path : {"/qxData/Comm-1/Packet.Log", "/qxData/Comm-1/Comm.log", "/qxData/Security.log",
                             "/mmcData/Logs/qxdevice-test.log", "/qxData/System.log"}) {
        const std::string text = root.read(path);
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << path;
        EXPECT_EQ(text.find(Hex("s3cret")), std::string::npos) << path;
        EXPECT_EQ(text.find(Hex(scrambled.substr(0, 6))), std::string::npos) << path;
        EXPECT_EQ(text.find(scrambled.substr(0, 6)), std::string::npos) << path;
    }
    // The trace has the request (with the log-in record's head).
    EXPECT_NE(root.read("/qxData/Comm-1/Packet.Log").find("4100BEFFFF"), std::string::npos);
}

}  // namespace
}  // namespace qx::test
