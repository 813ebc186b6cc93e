// The System app's start: the settings and counters files of a first start,
// what a stored file gives at the next start (whole blocks only), the
// start-up lines of the system log, the reset counting and the factory
// security codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qxBaseApp/FileHeaders.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "sysApp/SystemSettings.h"
#include "sysApp/sysOSAL.h"
#include "SysAppFixture.h"

namespace {

using qx::test::SysAppTest;
using qx::test::WaitFor;

// Runs the System app through stop, start and restart against root, which maps device paths to
// host files, and checks both the register answers and the bytes left on disk. A test that needs
// its own starting files stops the app, changes the files and starts it again, because stored
// settings are taken in at the start. CfgFile builds a settings file and Stored turns a whole one
// back into a struct. Files are written beside the test's own thread, so the tests wait for a
// size, a value or WaitWritten before they compare contents.
constexpr const char* kCfg = "/qxData/System.cfg";
constexpr const char* kDat = "/qxData/System.dat";

// A stored "\System.cfg": header 00 15 00 and the block cut to dataBytes.
std::string CfgFile(const SystemSettings& s, size_t dataBytes, uint16_t version = kSystemCfgVersion)
{
    // One zero byte, then the version with its low byte first: version 12 gives 00 0C 00.
    // dataBytes must not exceed the size of SystemSettings, because the bytes are taken straight
    // from the struct.
    std::string f;
    f.push_back(0);
    f.push_back(static_cast<char>(version & 0xFF));
    f.push_back(static_cast<char>(version >> 8));
    f.append(reinterpret_cast<const char*>(&s), dataBytes);
    return f;
}

// A file of any other size gives an all-zero struct, so a short or missing file fails the
// comparison with a non-zero value instead of being read past its end. The three header bytes are
// skipped without a check.
SystemSettings Stored(const std::string& file)
{
    SystemSettings s{};
    if (file.size() == kSystemCfgFileSize)
        std::memcpy(&s, file.data() + 3, sizeof s);
    return s;
}

// Keeps the base fixture's automatic start, so the app is already running when a test body begins.
class SysAppStartTest : public SysAppTest {};

TEST_F(SysAppStartTest, FirstStartWritesBothFilesWithTheirHeadersAndTheStartUpLines)
{
    // The body can begin before the files are complete, so the full size is awaited before any
    // byte is compared.
    ASSERT_TRUE(WaitFor([&] { return root.read(kCfg).size() == kSystemCfgFileSize; }, 3000));
    ASSERT_TRUE(WaitFor([&] { return root.read(kDat).size() == kSystemDatFileSize; }, 3000));
    const std::string cfg = root.read(kCfg);
    // The length has to be given: the literal begins with a zero byte, and without the 3 the
    // string would be empty.
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x00\x15\x00", 3));
    // The default identifier is nine letters and a blank, ten characters in all; the eleventh byte
    // is its terminator.
    EXPECT_EQ(cfg.substr(3, 11), std::string("QUORRALIX \0", 11));
    const SystemSettings s = Stored(cfg);
    EXPECT_STREQ(s.description, "Measurement and Control ");
    EXPECT_STREQ(s.location, "Measurement and Control ");
    EXPECT_FLOAT_EQ(s.lowSupplyVolts, 11.9f);
    EXPECT_EQ(s.wakeSetting, 7200u);
    EXPECT_EQ(s.lowSupplyDelay, 120);
    EXPECT_FLOAT_EQ(s.shutdownVolts, 10.9f);
    EXPECT_EQ(s.eventLogSize, 400);
    EXPECT_EQ(s.value8_10, 7);
    EXPECT_EQ(s.serverEnable, 1);
    EXPECT_EQ(s.boardOption, 1u);
    EXPECT_EQ(s.cpuMhz, 300u);
    EXPECT_EQ(s.backupMinutes, 1u);
    EXPECT_EQ(s.ethLink410, 10u);
    EXPECT_EQ(s.ethLink411, 2u);
    EXPECT_EQ(root.read(kDat).substr(0, 3), std::string("\x00\x15\x00", 3));
    // The event log has no header: 400 records of 425 bytes make exactly 170000 bytes.
    EXPECT_EQ(root.read("/qxData/Event.log").size(), 400u * 425u);

    // Only the MAC line is waited for. The loop then searches a single copy of the log, so the
    // other lines must have been written by the time this one shows up.
    ASSERT_TRUE(WaitFor([&] { return SystemLog().find("MAC:") != std::string::npos; }, 3000)) << SystemLog();
    const std::string log = SystemLog();
    for (const char* line : {"System Startup:2101101-001/K7PKD FLASH", "No FeRam read",
                             "Missing or Incompatible System Config File", "System Reset Status: Power Failure(2)",
                             "MAC:\"\" S/N:\"Bad\""})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(SysAppStartTest, AColdStartWritesTheCountersFileWithoutCountingAReset)
{
    // The app is stopped before its counters file is removed, and coldStart is set before Start,
    // which is where it takes effect.
    Stop();
    qx::test::RemoveTree(root.host(kDat));
    coldStart = true;
    Start();
    ASSERT_TRUE(WaitFor([&] { return root.read(kDat).size() == kSystemDatFileSize; }, 3000));
    // 9.25 is the total of all resets. An ordinary first start leaves 1 here, so 0 shows that the
    // cold start was not counted.
    EXPECT_EQ(Value<uint32_t>(9, 25), 0u);
    SystemCounters c{};
    std::memcpy(&c, root.read(kDat).data() + 3, sizeof c);
    EXPECT_EQ(c.totalResets, 0u);
    EXPECT_NE(c.clearedTime, 0u);
}

TEST_F(SysAppStartTest, SettingsWrittenByRegistersAreThereAtTheNextStart)
{
    char id[65] = "site 7";
    // The buffer has 65 bytes but the answer is 11: ten characters and a terminator. The text is
    // also put in capitals and filled with blanks, so "site 7" reads back as "SITE 7" and four
    // blanks.
    ASSERT_EQ(Set(0, 4, id, sizeof id), 11);
    ASSERT_EQ(SetValue<uint8_t>(7, 15, 2), 1);
    ASSERT_TRUE(WaitWritten());
    Restart();
    EXPECT_EQ(Text(4), "SITE 7    ");
    EXPECT_EQ(Value<uint8_t>(7, 15), 2);
    EXPECT_TRUE(sys->SettingsLoaded());
    // A whole block brings its own 7.130 (0: it was written after a start
    // without a file).
    EXPECT_EQ(Value<uint8_t>(7, 130), 0);
}

// Each case: a stored file cut to some length, what the settings are after
// the start, and whether 7.130 was set.
struct ShortCase {
    // Bytes of the block behind the header; 704 is the whole block.
    size_t dataBytes;
    uint16_t version;
    bool loaded;
    const char* station;   // expected station identifier afterwards
    uint32_t backup;       // expected backup period
    // 1 when the load failed and the defaults stayed, 0 when the value came from the stored block.
    uint8_t reg7_130;
};

class SysAppShortFileTest : public SysAppTest, public ::testing::WithParamInterface<ShortCase> {
protected:
    // Left empty so that no app starts before the test has put its file in place; the body calls
    // Start itself.
    void SetUp() override {}
};

TEST_P(SysAppShortFileTest, OnlyAWholeBlockReplacesTheDefaults)
{
    const ShortCase c = GetParam();
    SystemSettings s{};
    SetDefaultSystemSettings(&s);
    // Station, period and 7.130 all differ from what a failed load leaves (QUORRALIX, 1 and 1), so
    // each answer shows whether it came from the file.
    std::memcpy(s.stationId, "STORED    ", 11);
    s.backupMinutes = 30;
    s.byte7_130 = 0;
    root.write(kCfg, CfgFile(s, c.dataBytes, c.version));
    Start();
    EXPECT_EQ(sys->SettingsLoaded(), c.loaded);
    EXPECT_EQ(Text(4), c.station);
    EXPECT_EQ(Value<uint32_t>(9, 41), c.backup);
    EXPECT_EQ(Value<uint8_t>(7, 130), c.reg7_130);
    // A failed load rewrites the file whole within 100 ms, from what is in
    // memory: never half from the file and half from the defaults.
    ASSERT_TRUE(WaitWritten());
    const SystemSettings after = Stored(root.read(kCfg));
    EXPECT_EQ(std::string(after.stationId), c.station);
}

// 703 is a single byte short and already loses the whole block: the station is QUORRALIX again and
// the period 1, not 30. The version 12 row counts as loaded and keeps its station, yet its period
// of 30 is not taken over.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SysAppShortFileTest,
    ::testing::Values(ShortCase{704, kSystemCfgVersion, true, "STORED    ", 30, 0},
                      // an older layout keeps the default backup period
                      ShortCase{704, 12, true, "STORED    ", 1, 0},
                      ShortCase{703, kSystemCfgVersion, false, "QUORRALIX ", 1, 1},
                      ShortCase{677, kSystemCfgVersion, false, "QUORRALIX ", 1, 1},
                      ShortCase{676, kSystemCfgVersion, false, "QUORRALIX ", 1, 1},
                      ShortCase{300, kSystemCfgVersion, false, "QUORRALIX ", 1, 1},
                      ShortCase{0, kSystemCfgVersion, false, "QUORRALIX ", 1, 1}));

TEST_F(SysAppStartTest, AStoredBoardOptionOfZeroComesBackAsOneAndTheFileIsRewritten)
{
    Stop();
    SystemSettings s{};
    SetDefaultSystemSettings(&s);
    s.boardOption = 0;
    // A stored 720 does not survive either: the rewritten file holds 300.
    s.cpuMhz = 720;
    root.write(kCfg, CfgFile(s, sizeof s));
    Start();
    EXPECT_TRUE(sys->SettingsLoaded());
    EXPECT_EQ(Value<uint32_t>(9, 33), 1u);
    // The file was put there with 0, and Stored gives 0 for an incomplete file, so a 1 can only
    // come from the finished rewrite.
    ASSERT_TRUE(WaitFor([&] { return Stored(root.read(kCfg)).boardOption == 1; }, 3000));
    EXPECT_EQ(Stored(root.read(kCfg)).cpuMhz, 300u);
}

TEST_F(SysAppStartTest, AStoredBlockFromAnotherWriterHasItsTextsEndedAndItsBackupPeriodInRange)
{
    Stop();
    SystemSettings s{};
    SetDefaultSystemSettings(&s);
    // No terminators anywhere, and a period no register write would store.
    std::memset(s.stationId, 'S', sizeof s.stationId);
    std::memset(s.readCode, '7', sizeof s.readCode);
    std::memset(s.writeCode, '8', sizeof s.writeCode);
    std::memset(s.text8, 'T', sizeof s.text8);
    std::memset(s.location, 'L', sizeof s.location);
    std::memset(s.platformNumber2, '9', sizeof s.platformNumber2);
    s.backupMinutes = 0;
    root.write(kCfg, CfgFile(s, sizeof s));
    Start();
    ASSERT_TRUE(sys->SettingsLoaded());
    const SystemSettings loaded = sys->CopySettings();
    // Each text comes back ended within its own field. Without a terminator the string constructor
    // would run on into the fields behind it.
    EXPECT_EQ(std::string(loaded.stationId), std::string(10, 'S'));
    EXPECT_EQ(std::string(loaded.text8), std::string(64, 'T'));
    EXPECT_EQ(std::string(loaded.location), std::string(24, 'L'));
    char code[5];
    sys->GetReadSecurityCode(code);
    EXPECT_STREQ(code, "7777");
    sys->GetWriteSecurityCode(code);
    EXPECT_STREQ(code, "8888");
    EXPECT_EQ(Text(4), std::string(10, 'S'));
    // The stored period of 0 is raised to 1.
    EXPECT_EQ(Value<uint32_t>(9, 41), 1u);
}

TEST_F(SysAppStartTest, ASecondSystemAppIsDisabledAndLeavesTheFirstAlone)
{
    const SystemSettings before = sys->CopySettings();
    {
        // The inner block makes the second app's destructor run before the checks below, so its
        // destruction must leave the first app alone as well as its Stop.
        CsysOSAL second(7, "", "");
        EXPECT_EQ(second.GetStartCode(), 1);
        uint8_t v = 0;
        EXPECT_EQ(second.RegisterGet(7, 15, &v, RegAccess(1)), 0);
        // Its stop leaves the first one's file thread running.
        second.Stop();
        EXPECT_TRUE(GetProcessFileThread()->ThreadRunning());
    }
    EXPECT_EQ(GetSysApp(), sys);
    const SystemSettings after = sys->CopySettings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The first still writes.
    EXPECT_EQ(SetValue<uint8_t>(7, 16, 1), 1);
    EXPECT_TRUE(WaitWritten());
    EXPECT_EQ(Stored(root.read(kCfg)).dateSeparator, 1);
}

TEST_F(SysAppStartTest, ResetsAreCountedByCauseAndCleared)
{
    EXPECT_EQ(Value<uint32_t>(9, 22), 1u);  // power failure: the general group
    EXPECT_EQ(Value<uint32_t>(9, 25), 1u);
    Stop();
    // The cause has to be in place before Start. The total then goes from 1 to 2, while the
    // general group stays at 1 and the new cause gets its own 1 in 9.24.
    root.write("/dev/board/reset_cause", "7\n");
    Start();
    EXPECT_EQ(Value<uint32_t>(9, 22), 1u);
    EXPECT_EQ(Value<uint32_t>(9, 24), 1u);  // reset button
    EXPECT_EQ(Value<uint32_t>(9, 25), 2u);
    EXPECT_EQ(SetValue<uint32_t>(9, 20, 1), 4);
    EXPECT_EQ(Value<uint32_t>(9, 25), 0u);
    // 9.21 holds the time of the clearing; a tolerance of one second allows for a tick between the
    // two reads.
    EXPECT_NEAR(static_cast<double>(Value<uint32_t>(9, 21)), static_cast<double>(GetLocalSeconds()), 1.0);
    ASSERT_TRUE(WaitWritten());
    SystemCounters c{};
    const std::string dat = root.read(kDat);
    ASSERT_EQ(dat.size(), kSystemDatFileSize);
    std::memcpy(&c, dat.data() + 3, sizeof c);
    EXPECT_EQ(c.totalResets, 0u);
}

TEST_F(SysAppStartTest, TheFactoryCodesAreReportedOnceAndNoCodeIsEverPrinted)
{
    ASSERT_TRUE(WaitWritten());
    // A new code, then another start: no report any more.
    char code[65] = "2468";
    // The answer counts the four digits and the terminator.
    ASSERT_EQ(Set(0, 7, code, sizeof code), 5);
    ASSERT_TRUE(WaitWritten());
    Restart();
    ASSERT_TRUE(WaitWritten());
    const std::string debug = DebugLog();
    const std::string security = root.read("/qxData/Security.log");
    // Said once per process (ctest runs each test in a process of its own).
    const size_t first = debug.find("factory");
    // In a run of several tests an earlier one may already have used up the single report, so its
    // presence is required only when this test runs alone. That it is not repeated is checked in
    // either case.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        ASSERT_NE(first, std::string::npos) << debug;
        EXPECT_NE(security.find("factory"), std::string::npos) << security;
    }
    if (first != std::string::npos) {
        EXPECT_EQ(debug.find("factory", first + 1), std::string::npos) << debug;
    }
    for (const std::string& log : {debug, SystemLog(), security}) {
        EXPECT_EQ(log.find("9517"), std::string::npos);
        EXPECT_EQ(log.find("2468"), std::string::npos);
    }
}

TEST_F(SysAppStartTest, TheColdSaveTakesTheRootsConfigurationFilesAndTheSharedOnes)
{
    // Pending writes are finished first, so that System.cfg does not change between the copy and
    // the comparison.
    ASSERT_TRUE(WaitWritten());
    root.write("/qxData/Shared/K5K6.cfg", "shared");
    root.write("/qxData/elute.ini", "ini");
    root.write("/qxData/notes.txt", "not a configuration file");
    sys->SaveConfigToCold();
    EXPECT_EQ(root.read("/Flash/qxCold/System.cfg"), root.read(kCfg));
    EXPECT_EQ(root.read("/Flash/qxCold/elute.ini"), "ini");
    EXPECT_EQ(root.read("/Flash/qxCold/Shared/K5K6.cfg"), "shared");
    EXPECT_FALSE(root.exists("/Flash/qxCold/notes.txt"));
}

TEST_F(SysAppStartTest, SecurityLogLinesAreWrittenByTheNextConfigurationWrite)
{
    ASSERT_TRUE(WaitWritten());
    ASSERT_NE(sys->Security(), nullptr);
    sys->Security()->LogEvent("line of the test");
    // The file thread may take up the request between the two lines, so the line counts as on its
    // way when it is still marked dirty or already in a pending write.
    EXPECT_TRUE(sys->IsDirty(kDirtySecurityLog) || sys->WritePending().load() != 0);
    ASSERT_TRUE(WaitFor([&] { return root.read("/qxData/Security.log").find("line of the test") != std::string::npos; },
                        3000));
}

}  // namespace
