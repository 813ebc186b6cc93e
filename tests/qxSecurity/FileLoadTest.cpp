// Loading "\Shared\qxsrf.cfg": a file written by the qxsecurity tool is
// found, processed and logged; damaged, truncated and old files; the port
// options applied to the communication apps.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "SecurityTestSupport.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"
#include "support/DeviceCommand.h"

namespace {

using namespace qx::test;

struct ToolResult {
    // Stays -1 when the pipe can't be opened or a signal ended the tool, so such a run can't pass
    // for one of the exit codes 0, 1 or 2 that the tests expect.
    int status = -1;
    std::string output;
};

// Runs the tool of this build with the words given (no quoting needed).
ToolResult RunTool(const std::string& words)
{
    std::string cmd;
    for (const std::string& w : EmulatorPrefix())
        cmd += w + " ";
    // The shell splits this line, so a path inside words must hold no spaces or shell characters.
    // Standard error is joined to standard output because popen reads one stream only, and the
    // tests search it for error messages.
    cmd += BuildDir() + "/src/qxsecurity " + words + " 2>&1";
    ToolResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[512];
    size_t n;
    // Reads to the end of the stream before pclose, so the tool can't block or fail on a full
    // pipe. Appending by count keeps zero bytes as well.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A right line belongs to the last user line above it: Operator gets two rights, admin the four
// that follow. The tests look for these names, levels and passwords, so a change here has to be
// made there too.
const char* const kSpec =
    "# commissioning of a test device\n"
    "port COM1 enabled\n"
    "port COM2 switch\n"
    "port Network enabled\n"
    "port Bluetooth disabled\n"
    "user Operator op-secret\n"
    "  right type 4 read\n"
    "  right app 10 write\n"
    "user admin Adm1n-pw\n"
    "  right all write\n"
    "  right security write\n"
    "  right register 10.5.7 write\n"
    "  right group measurement read\n";

class FileLoadTest : public SecurityTest {
protected:
    // Returns the host path, because the tool is a process of its own and opens the description
    // there. Each call uses the same file name, so run the tool before the next call.
    std::string WriteSpec(const std::string& text) const
    {
        root.write("/spec.txt", text);
        return root.host("/spec.txt");
    }
};

TEST_F(FileLoadTest, AFileWrittenWithTheToolIsFoundProcessedAndLogged)
{
    const ToolResult w = RunTool("--root " + root.path() + " write " + WriteSpec(kSpec));
    ASSERT_EQ(w.status, 0) << w.output;
    ASSERT_TRUE(root.exists("/qxData/Shared/qxsrf.cfg"));

    // Opening the session is what loads the file here; the test makes no call to
    // ProcessSecurityFile itself. The file therefore has to be written first.
    CSecurity* s = NewSession("COM1:");
    EXPECT_TRUE(CSecurity::IsSecurityFileValid());
    // User names are matched without regard to case: the description says Operator and admin, the
    // logins use operator and ADMIN.
    EXPECT_TRUE(s->Login("operator", "op-secret"));
    EXPECT_TRUE(s->CheckAppAccess(10, kSecurityWrite));
    EXPECT_FALSE(s->CheckAppAccess(1, kSecurityRead));
    EXPECT_TRUE(s->Login("ADMIN", "Adm1n-pw"));
    EXPECT_EQ(s->GetRight(kRightSecurityAdmin), kSecurityWrite);
    EXPECT_EQ(CSecurity::GetPortOption(kPortCom2), kPortOptionBySwitch);

    // The key in the log is the file's CRC.
    const std::string bytes = root.read("/qxData/Shared/qxsrf.cfg");
    SecurityFileContent c;
    // Parses the file's bytes apart from the loaded state, to get the CRC that the log entry must
    // show as a decimal number.
    ASSERT_EQ(ParseSecurityFile(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &c),
              SecurityFileStatus::Ok);
    const std::vector<std::string> log = Log();
    EXPECT_TRUE(LogHas(log, "Found new security file"));
    EXPECT_TRUE(LogHas(log, "Processed security file (security key: " + std::to_string(c.header.crc) + ")"));
    // The write time of the processed file is kept, which gives later passes something to compare
    // a file on disk with.
    EXPECT_EQ(System()->fileTime.load(), FileGetWriteTime(kSecurityFilePath));

    // show lists users and rights, never a password.
    const ToolResult show = RunTool("--root " + root.path() + " show");
    EXPECT_EQ(show.status, 0) << show.output;
    EXPECT_NE(show.output.find("user Operator"), std::string::npos) << show.output;
    // Levels are shown as numbers: the "write" of the description comes back as 2.
    EXPECT_NE(show.output.find("right register 10.5.7 2"), std::string::npos) << show.output;
    EXPECT_NE(show.output.find("port COM2 Enabled by Security Switch"), std::string::npos) << show.output;
    EXPECT_EQ(show.output.find("op-secret"), std::string::npos);
    EXPECT_EQ(show.output.find("Adm1n-pw"), std::string::npos);
}

TEST_F(FileLoadTest, TheToolRefusesABadDescriptionAndWritesToAHostFile)
{
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"right all read\n", "line 1: a right before the first user"},
        {"user a b\nright app 256 read\n", "line 2: not an app number: 256"},
        {"port COM9 enabled\n", "line 1: no such port: COM9"},
        {"user a\n", "line 1: user NAME PASSWORD"},
        {"user a b\nright register 1.2 write\n", "line 2: not a register address: 1.2"},
        {"user a b\nright type 4 admin\n", "line 2: not a level: admin"},
        {"user 123456789012345678901234567890123 b\n", "longer than 32"},
    };
    for (const auto& b : bad) {
        const ToolResult r = RunTool("--root " + root.path() + " write " + WriteSpec(b.text));
        // A bad description ends with 2, while a file that show can't accept ends with 1, as the
        // junk file below does. Callers can tell the two apart.
        EXPECT_EQ(r.status, 2) << b.text;
        EXPECT_NE(r.output.find(b.error), std::string::npos) << r.output;
    }
    // Checked after the whole table: no refused description may leave a security file behind, not
    // even a partial one.
    EXPECT_FALSE(root.exists("/qxData/Shared/qxsrf.cfg"));
    const std::string out = root.host("/copy.cfg");
    // With --out the tool writes to a plain host path and needs no --root.
    ASSERT_EQ(RunTool("write --out " + out + " " + WriteSpec(kSpec)).status, 0);
    EXPECT_EQ(RunTool("show --in " + out).status, 0);
    root.write("/junk.cfg", "not a security file at all");
    EXPECT_EQ(RunTool("show --in " + root.host("/junk.cfg")).status, 1);
}

TEST_F(FileLoadTest, AFileWithABadCrcIsNotLoaded)
{
    std::vector<uint8_t> bytes = BuildSecurityImage([] {
        SecurityFileContent c;
        c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityRead)}});
        return c;
    }());
    bytes[160] ^= 0x01;  // the user's name
    WriteFile(bytes);
    CSecurity* s = NewSession();
    EXPECT_FALSE(CSecurity::IsSecurityFileValid());
    EXPECT_FALSE(s->Login("reader", "r-pass"));
    // The name as the damage would have made it: 'r' is 0x72, and with its lowest bit flipped
    // 0x73, which is 's'. The capital makes no difference to a login, so this would succeed if the
    // damaged file had been loaded.
    EXPECT_FALSE(s->Login("readeS", "r-pass"));
    // 0xFF is the answer while no valid file is loaded; it is not one of the options a file sets.
    EXPECT_EQ(CSecurity::GetPortOption(kPortCom1), 0xFF);
    const std::vector<std::string> log = Log();
    for (const std::string& e : log)
        EXPECT_EQ(e.find("Processed security file"), std::string::npos) << e;
    // A non-zero security mode is refused without a valid file.
    EXPECT_EQ(AppRegisterSetU8(1, 0, 37, 1), 1);
    // The return value alone would not show that the refused write left the mode untouched.
    EXPECT_EQ(Comm(1)->securityMode, 0);
}

TEST_F(FileLoadTest, ADamagedReplacementKeepsTheUsersOnceThenUnloadsThem)
{
    SecurityFileContent c;
    c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityRead)}});
    WriteFile(BuildSecurityImage(c));
    CSecurity* s = NewSession("COM1:");
    ASSERT_TRUE(s->Login("reader", "r-pass"));
    std::vector<uint8_t> damaged = BuildSecurityImage(c);
    damaged.back() ^= 0x40;
    WriteFile(damaged);
    // Moves the write time, so that the damaged file counts as new even though both files were
    // written within moments of each other. The repaired file below gets yet another time.
    TouchFile(5);
    // New: it may still be being written, the loaded users stay.
    EXPECT_FALSE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    // The false above speaks of the file just tried, this check of the users still loaded from the
    // earlier one.
    EXPECT_TRUE(CSecurity::IsSecurityFileValid());
    EXPECT_TRUE(s->IsLoggedIn());
    // Found again, unchanged: the users go, and the session's user with them.
    EXPECT_FALSE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    EXPECT_FALSE(s->IsLoggedIn());
    EXPECT_FALSE(s->CheckAppAccess(10, kSecurityRead));
    EXPECT_TRUE(LogHas(Log(), "reader(COM1:): Logged Out"));
    // The Session Timer tries again each second and takes a repaired file.
    WriteFile(BuildSecurityImage(c));
    TouchFile(10);
    CSecurity::SessionTimerPass();
    EXPECT_TRUE(CSecurity::IsSecurityFileValid());
    EXPECT_TRUE(s->Login("reader", "r-pass"));
}

TEST_F(FileLoadTest, AFileMadeWhileNoneIsThereIsTakenByTheSessionTimersNextPass)
{
    NewSession("COM1:");
    // None there: passes that find nothing.
    CSecurity::SessionTimerPass();
    CSecurity::SessionTimerPass();
    EXPECT_EQ(CSecurity::GetPortOption(kPortCom1), 0xFF);
    SecurityFileContent c;
    c.header.portOptions[kPortCom1] = kPortOptionEnabled;
    c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityRead)}});
    WriteFile(BuildSecurityImage(c));
    CSecurity::SessionTimerPass();
    EXPECT_EQ(CSecurity::GetPortOption(kPortCom1), kPortOptionEnabled);
    // Removed, then made again with other options.
    ASSERT_TRUE(std::filesystem::remove(root.host("/qxData/Shared/qxsrf.cfg")));
    // These passes run while the file is gone. The file made next must be taken although the test
    // gives it no write time of its own with TouchFile.
    CSecurity::SessionTimerPass();
    CSecurity::SessionTimerPass();
    c.header.portOptions[kPortCom1] = kPortOptionBySwitch;
    WriteFile(BuildSecurityImage(c));
    CSecurity::SessionTimerPass();
    EXPECT_EQ(CSecurity::GetPortOption(kPortCom1), kPortOptionBySwitch);
}

TEST_F(FileLoadTest, TruncatedAndMalformedFilesNeverLoad)
{
    SecurityFileContent c;
    c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityRead), AppRight(3, 2)}});
    c.users.push_back({"all", "a-pass", {IdRight(kRightAllApps, kSecurityWrite)}});
    // Kept unsealed so that it can be cut or changed first and sealed afterwards with a matching
    // CRC.
    const std::vector<uint8_t> plain = PlainFile(c);
    NewSession();
    for (size_t len : {size_t(0), size_t(3), size_t(8), size_t(100), size_t(148), size_t(149), size_t(200),
                       plain.size() - 7, plain.size() - 1}) {
        // Resealed: the CRC matches, only the size checks can refuse it.
        WriteFile(Seal(std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<long>(len))));
        EXPECT_FALSE(CSecurity::ProcessSecurityFile(kSecurityFilePath)) << len;
        EXPECT_FALSE(CSecurity::IsSecurityFileValid()) << len;
    }
    std::vector<uint8_t> p = plain;
    // The largest 32-bit count, 4294967295. A size worked out from it in 32 bits would wrap round
    // to a small number, so the count itself has to be checked against the file's length.
    PutU32(p, 28, 0xFFFFFFFFu);  // user count
    WriteFile(Seal(p));
    EXPECT_FALSE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    WriteFile(Seal(plain));
    // The same bytes unchanged do load, so the refusals above come from the cuts and the count.
    // The checks below also need a loaded file to keep.
    EXPECT_TRUE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    // Hidden or missing: nothing changes.
    root.write("/qxData/Shared/qxsrf.cfg", "");
    EXPECT_FALSE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    EXPECT_TRUE(CSecurity::IsSecurityFileValid());
    // The contents are those of the valid file, so it is the name that gets it refused.
    root.write("/qxData/Shared/.hidden.cfg", AsString(Seal(plain)));
    EXPECT_FALSE(CSecurity::ProcessSecurityFile(NVX_String(L"\\Shared\\.hidden.cfg")));
    EXPECT_FALSE(CSecurity::ProcessSecurityFile(NVX_String(L"\\Shared\\missing.cfg")));
    EXPECT_TRUE(CSecurity::IsSecurityFileValid());
}

TEST_F(FileLoadTest, PortOptionsGoToTheCommunicationAppsOfTheOwnProtocol)
{
    // Applications 5 and 6 are started here because the test gives them ports; 1 to 3 are used
    // without a start of their own.
    ASSERT_NE(Start(5, 14, "Dir = \\Therms-1"), nullptr);
    ASSERT_NE(Start(6, 11, "Dir = \\Therms-9"), nullptr);
    Comm(1)->SetPort("COM1:", 0, 2);  // own protocol on a serial line
    Comm(2)->SetPort("COM2:", 0, 3);  // another protocol
    Comm(3)->SetPort("2000", 1, 10);  // own protocol over TCP
    Comm(5)->SetPort("", 6, 0);       // Bluetooth module
    Comm(6)->SetPort("usb1:", 0, 0);
    SecurityFileContent c;
    c.header.portOptions[kPortCom1] = kPortOptionEnabled;
    c.header.portOptions[kPortCom2] = kPortOptionEnabled;
    c.header.portOptions[kPortNetwork] = kPortOptionBySwitch;
    // Not a known option: it must be logged as Unknown Option and leave the application's mode
    // alone.
    c.header.portOptions[kPortBluetooth] = 7;
    c.header.portOptions[kPortUsb1] = kPortOptionBySwitch;
    c.users.push_back({"admin", "pw", {IdRight(kRightAllApps, 2)}});
    WriteFile(BuildSecurityImage(c));
    NewSession();
    // The options are applied by the Session Timer's next pass.
    EXPECT_EQ(Comm(1)->securityMode, 0);
    CSecurity::SessionTimerPass();
    EXPECT_EQ(Comm(1)->securityMode, kPortOptionEnabled);
    // The file enables COM2, but the application there runs another protocol, so its mode stays 0
    // and the log reports a failure.
    EXPECT_EQ(Comm(2)->securityMode, 0);
    EXPECT_EQ(Comm(3)->securityMode, kPortOptionBySwitch);
    EXPECT_EQ(Comm(5)->securityMode, 0);
    EXPECT_EQ(Comm(6)->securityMode, kPortOptionBySwitch);
    const std::vector<std::string> log = Log();
    EXPECT_TRUE(LogHas(log, "Successfully configured security for COM1 to Enabled"));
    EXPECT_TRUE(LogHas(log, "Failed to configure security for COM2 to Enabled"));
    EXPECT_TRUE(LogHas(log, "Successfully configured security for TCP/2000 to Enabled by Security Switch"));
    EXPECT_TRUE(LogHas(log, "Failed to configure security for Bluetooth to Unknown Option"));
    EXPECT_TRUE(LogHas(log, "Successfully configured security for USB1 to Enabled by Security Switch"));
    // Ports without an application share one entry. COM1 and COM2 are absent from it because each
    // has an entry of its own above.
    EXPECT_TRUE(LogHas(log, "Failed to cofigure security for COM0, COM3, COM4, COM5, COM6, COM7, COM8 (no such ports)"));
    // Only a new file is applied.
    Comm(1)->securityMode = 0;
    // Processing the unchanged file succeeds, yet must not mark its options as new: the mode set
    // to 0 by hand has to survive the next pass.
    ASSERT_TRUE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    CSecurity::SessionTimerPass();
    EXPECT_EQ(Comm(1)->securityMode, 0);
}

TEST_F(FileLoadTest, WithoutAValidFileNoPortIsConfigured)
{
    NewSession();
    CSecurity::ConfigurePortSecurity();
    EXPECT_TRUE(LogHas(Log(), "Failed to configure ports (no valid security file)"));
}

TEST_F(FileLoadTest, AVersion2FileIsUpgradedOnceAndItsNewPortsReportUnknownOption)
{
    Comm(1)->SetPort("COM3:", 0, 2);
    SecurityFileContent c;
    c.header.portOptions[kPortCom1] = kPortOptionEnabled;
    c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityRead)}});
    const std::vector<uint8_t> v2 = Version2File(c);
    WriteFile(v2);
    // Opening the session also upgrades the file in place, so the path is read again below to see
    // the new contents.
    CSecurity* s = NewSession();
    const std::string upgraded = root.read("/qxData/Shared/qxsrf.cfg");
    ASSERT_EQ(upgraded.size(), v2.size() + 6);
    EXPECT_TRUE(s->Login("reader", "r-pass"));
    // The old format has no option for COM3. The upgrade leaves it at 0xFF, and the next pass logs
    // that as Unknown Option and keeps the mode at 0.
    EXPECT_EQ(CSecurity::GetPortOption(kPortCom3), 0xFF);
    CSecurity::SessionTimerPass();
    EXPECT_EQ(Comm(1)->securityMode, 0);
    EXPECT_TRUE(LogHas(Log(), "Failed to configure security for COM3 to Unknown Option"));
    // Once: a version-3 file stays as it is.
    EXPECT_TRUE(CSecurity::UpgradeSecurityFile(kSecurityFilePath));
    // The call succeeds when there is nothing to upgrade. Equal bytes show that the file did not
    // grow by another 6.
    EXPECT_EQ(root.read("/qxData/Shared/qxsrf.cfg"), upgraded);
}

TEST_F(FileLoadTest, ADamagedVersion2FileIsLeftAloneAndReportedOnce)
{
    SecurityFileContent c;
    c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityRead)}});
    std::vector<uint8_t> v2 = Version2File(c);
    // Changed after the file was built, so its contents no longer agree with its CRC.
    v2[150] ^= 0x08;
    WriteFile(v2);
    NewSession();
    CSecurity::SessionTimerPass();
    CSecurity::SessionTimerPass();
    EXPECT_EQ(root.read("/qxData/Shared/qxsrf.cfg"), AsString(v2));
    EXPECT_FALSE(CSecurity::IsSecurityFileValid());
    // The session and both passes meet the same damaged file, but only one entry may result;
    // otherwise a pass each second would fill the log.
    EXPECT_EQ(LogCount(Log(), "Unable to upgrade security file"), 1);
}

}  // namespace
