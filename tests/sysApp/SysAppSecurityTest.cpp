// The System app's part of port security: every "\System.cfg" it writes has
// its backup "\System.bak"; a damaged or missing "\System.cfg" keeps the
// codes (and settings) of the backup, else of the cold store, and says so;
// only a device without a good copy has the factory codes. The security
// settings 48.0 - 48.3 (log-in throttling) and 49.0 (the data collector's
// user) are stored in "\System.cfg" and reach the security module.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "qxSecurity/Security.h"
#include "sysApp/SystemSettings.h"
#include "SysAppFixture.h"

namespace {

using qx::test::SysAppTest;
using qx::test::WaitFor;

constexpr const char* kCfg = "/qxData/System.cfg";
constexpr const char* kBak = "/qxData/System.bak";
constexpr const char* kColdCfg = "/Flash/qxCold/System.cfg";
constexpr const char* kSecurityLog = "/qxData/Security.log";

uint32_t Le32(const std::string& b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

SystemSettings Stored(const std::string& file)
{
    SystemSettings s{};
    if (file.size() >= kSystemCfgFileSize)
        std::memcpy(&s, file.data() + 3, sizeof s);
    return s;
}

class SysAppSecurityTest : public SysAppTest {
protected:
    void TearDown() override
    {
        SysAppTest::TearDown();
        CSecurity::SetThrottleSettings(LoginThrottleSettings{});
    }
    // New codes and a station identifier, written to the files.
    void Commission()
    {
        ASSERT_EQ(SetText(6, "1357"), 5);
        ASSERT_EQ(SetText(7, "2468"), 5);
        ASSERT_EQ(SetText(4, "SITE 9"), 11);
        ASSERT_TRUE(WaitWritten());
    }
    std::string WriteCode()
    {
        char code[5] = {};
        sys->GetWriteSecurityCode(code);
        return code;
    }
    std::string ReadCode()
    {
        char code[5] = {};
        sys->GetReadSecurityCode(code);
        return code;
    }
    // The start's lines in the system log, the security log and the debug
    // log: never a code.
    void ExpectNoCodeLogged()
    {
        for (const std::string& log : {DebugLog(), SystemLog(), root.read(kSecurityLog)})
            for (const char* code : {"1357", "2468"})
                EXPECT_EQ(log.find(code), std::string::npos) << code;
    }
};

TEST_F(SysAppSecurityTest, EverySettingsFileWrittenHasItsBackupWithACrc)
{
    Commission();
    const std::string cfg = root.read(kCfg);
    const std::string bak = root.read(kBak);
    ASSERT_EQ(cfg.size(), kSystemCfgFileSize);
    ASSERT_EQ(bak.size(), kSystemBakFileSize);
    EXPECT_EQ(bak.substr(0, kSystemCfgFileSize), cfg);
    EXPECT_EQ(Le32(bak, kSystemCfgFileSize),
              static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bak.data()), kSystemCfgFileSize)));
    EXPECT_STREQ(Stored(bak).writeCode, "2468");
    // A backup that went missing is written again at the next start.
    Stop();
    qx::test::RemoveTree(root.host(kBak));
    Start();
    EXPECT_EQ(root.read(kBak).substr(0, kSystemCfgFileSize), cfg);
}

TEST_F(SysAppSecurityTest, ADamagedSettingsFileKeepsTheCodesOfItsBackup)
{
    Commission();
    const std::string good = root.read(kCfg);
    // (The first start, without a file, said that the factory codes were in use.)
    const auto factoryNotes = [&] {
        const std::string log = root.read(kSecurityLog);
        size_t n = 0;
        for (size_t at = log.find("factory codes"); at != std::string::npos; at = log.find("factory codes", at + 1))
            ++n;
        return n;
    };
    const size_t notes = factoryNotes();
    const struct {
        const char* what;
        std::string bytes;  // "" with remove: the file is gone
        bool remove;
    } damages[] = {
        {"cut short", good.substr(0, 300), false},
        {"emptied", std::string(), false},
        {"another type in its header", std::string(1, '\x07') + good.substr(1), false},
        {"one byte missing", good.substr(0, good.size() - 1), false},
        {"deleted", std::string(), true},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        Stop();
        if (d.remove)
            qx::test::RemoveTree(root.host(kCfg));
        else
            root.write(kCfg, d.bytes);
        Start();
        EXPECT_TRUE(sys->SettingsLoaded());
        EXPECT_EQ(WriteCode(), "2468");
        EXPECT_EQ(ReadCode(), "1357");
        EXPECT_EQ(Text(4), "SITE 9    ");
        ASSERT_TRUE(WaitWritten());
        EXPECT_NE(SystemLog().find("System.cfg damaged: settings and security codes kept from System.bak"),
                  std::string::npos);
        EXPECT_NE(root.read(kSecurityLog).find("System.cfg damaged: settings and security codes kept from System.bak"),
                  std::string::npos);
        // The file is whole again, with the codes that were set.
        EXPECT_EQ(root.read(kCfg).size(), kSystemCfgFileSize);
        EXPECT_STREQ(Stored(root.read(kCfg)).writeCode, "2468");
    }
    EXPECT_EQ(factoryNotes(), notes);
    ExpectNoCodeLogged();
}

TEST_F(SysAppSecurityTest, WithoutAGoodBackupTheColdStoreKeepsTheCodes)
{
    Commission();
    sys->SaveConfigToCold();
    ASSERT_EQ(root.read(kColdCfg), root.read(kCfg));
    Stop();
    root.write(kCfg, "garbage");
    std::string bak = root.read(kBak);
    bak[50] ^= 0x01;  // its CRC no longer fits
    root.write(kBak, bak);
    Start();
    EXPECT_EQ(WriteCode(), "2468");
    ASSERT_TRUE(WaitWritten());
    EXPECT_NE(SystemLog().find("System.cfg damaged: settings and security codes kept from the cold store"),
              std::string::npos);
    EXPECT_EQ(root.read(kBak).substr(0, kSystemCfgFileSize), root.read(kCfg)) << "a new backup";
    ExpectNoCodeLogged();
}

TEST_F(SysAppSecurityTest, OnlyADeviceWithoutAGoodCopyHasTheFactoryCodesAndSaysSo)
{
    Commission();
    Stop();
    root.write(kCfg, "garbage");
    qx::test::RemoveTree(root.host(kBak));
    Start();
    EXPECT_FALSE(sys->SettingsLoaded());
    EXPECT_EQ(WriteCode(), kFactorySecurityCode);
    EXPECT_NE(SystemLog().find("Missing or Incompatible System Config File"), std::string::npos);
    ASSERT_TRUE(WaitWritten());
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        // Said once per process (ctest runs each test in a process of its own).
        EXPECT_NE(root.read(kSecurityLog).find("Security codes are the factory codes - change them"),
                  std::string::npos);
    }
    EXPECT_EQ(SystemLog().find("kept from"), std::string::npos);
}

TEST_F(SysAppSecurityTest, ThrottlingSettingsAreStoredAndReachTheSecurityModule)
{
    struct Row {
        uint16_t index;
        uint32_t byDefault;
        uint32_t write;
        uint32_t readBack;
    } rows[] = {
        {0, 5, 3, 3},
        {1, 60, 10, 10},
        {2, 1000, 250, 250},
        {3, 300000, 4000, 4000},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Value<uint32_t>(48, r.index), r.byDefault) << r.index;
    EXPECT_EQ(Get(48, 4, nullptr, 0), 0);
    for (const Row& r : rows)
        EXPECT_EQ(SetValue<uint32_t>(48, r.index, r.write), 4) << r.index;
    LoginThrottleSettings t = CSecurity::GetThrottleSettings();
    EXPECT_EQ(t.failures, 3u);
    EXPECT_EQ(t.windowMs, 10000u);
    EXPECT_EQ(t.firstMs, 250u);
    EXPECT_EQ(t.longestMs, 4000u);
    ASSERT_TRUE(WaitWritten());
    const SystemSettings s = Stored(root.read(kCfg));
    EXPECT_EQ(s.loginFailures, 3u);
    EXPECT_EQ(s.loginWindowS, 10u);
    EXPECT_EQ(s.loginFirstMs, 250u);
    EXPECT_EQ(s.loginLongestMs, 4000u);
    Restart();
    for (const Row& r : rows)
        EXPECT_EQ(Value<uint32_t>(48, r.index), r.readBack) << r.index;
    EXPECT_EQ(CSecurity::GetThrottleSettings().longestMs, 4000u);

    // Held to their ranges; 0 is the default again; the longest refusal is
    // never shorter than the first.
    EXPECT_EQ(SetValue<uint32_t>(48, 0, 5000), 4);
    EXPECT_EQ(Value<uint32_t>(48, 0), 1000u);
    EXPECT_EQ(SetValue<uint32_t>(48, 0, 0), 4);
    EXPECT_EQ(Value<uint32_t>(48, 0), 5u);
    EXPECT_EQ(SetValue<uint32_t>(48, 3, 100), 4);
    EXPECT_EQ(Value<uint32_t>(48, 3), 250u);
}

TEST_F(SysAppSecurityTest, TheCollectorsUserIsANameOfAtMost32PrintableCharacters)
{
    char out[65] = {};
    ASSERT_EQ(Get(49, 0, out, sizeof out), 65);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(sys->GetCollectorUser(), "");
    const struct {
        const char* name;
        bool taken;
    } cases[] = {
        {"collector", true},
        {"a-name-of-exactly-32-characters!", true},
        {"a-name-of-more-than-32-characters", false},
        {"bad\tname", false},
        {"", true},
    };
    std::string current;
    for (const auto& c : cases) {
        char area[65] = {};
        std::strncpy(area, c.name, 64);
        EXPECT_EQ(Set(49, 0, area, sizeof area) > 0, c.taken) << c.name;
        if (c.taken)
            current = c.name;
        EXPECT_EQ(sys->GetCollectorUser(), current) << c.name;
    }
    char area[65] = "collector";
    ASSERT_GT(Set(49, 0, area, sizeof area), 0);
    ASSERT_TRUE(WaitWritten());
    Restart();
    ASSERT_EQ(Get(49, 0, out, sizeof out), 65);
    EXPECT_STREQ(out, "collector");
    EXPECT_EQ(Get(49, 1, out, sizeof out), 0);
}

}  // namespace
