// The alarm system's files: written by the file thread in any mode and read
// back after a restart, older and damaged layouts, failed writes, and a
// reader in Python written from the layouts that checks all five alarm
// files of a run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "AlarmsFixture.h"

namespace qx::alarmtest {
namespace {

template <typename T>
T At(const std::string& b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

std::string Header(uint8_t type, uint16_t version, uint32_t length)
{
    const FileHeader7 h{type, version, length};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

class AlarmsFilesTest : public AlarmsTest {
protected:
    // The run's directory as a device path (the run must have started once).
    std::string Dir() const { return "/qxData" + ToSlash(Meter()->GetAppDir()); }
    void WriteFiles() { RunFlowFileQuePass(); }
    // Starts once to learn the directory and write the default files, then
    // stops; the test then edits the files and starts again.
    std::string StartWriteStop()
    {
        Start();
        WriteFiles();
        const std::string dir = Dir();
        Stop();
        return dir;
    }
};

TEST_F(AlarmsFilesTest, SettingsWrittenOutsideApprovalModeSurviveARestart)
{
    StartAlarms(2);
    ASSERT_EQ(Reg<uint8_t>(0, 110), 0);
    const char name[65] = "Inlet separator";
    ASSERT_EQ(AppRegisterSet(kSlot, 155, 501, name, sizeof name), 65);
    ASSERT_EQ(SetReg<float>(170, 501, 12.5f), 4);
    ASSERT_EQ(SetReg<uint32_t>(153, 3, 5), 4);
    ASSERT_EQ(SetReg<uint8_t>(151, 6, 2), 1);
    UserAlarm(kUser, 1, 100, 0);
    Hold(0, 150);
    Scan();
    ASSERT_EQ(Active(kUser), 1);
    WriteFiles();
    EXPECT_FALSE(Alarms()->DefinitionsChanged());
    EXPECT_FALSE(Alarms()->StatusChanged());
    EXPECT_FALSE(Alarms()->ConfigurationChanged());
    Restart();
    EXPECT_EQ(Reg<uint32_t>(153, 7), 2u);
    EXPECT_STREQ(Text(155, 501).c_str(), "Inlet separator");
    EXPECT_FLOAT_EQ(Reg<float>(170, 501), 12.5f);
    EXPECT_EQ(Reg<uint32_t>(153, 3), 5u);
    EXPECT_EQ(Reg<uint8_t>(151, 6), 2);
    EXPECT_EQ(Reg<uint8_t>(151, 0), 1);
    EXPECT_EQ(Active(kUser), 1);
    EXPECT_EQ(Reg<uint16_t>(152, 0), 253);
    EXPECT_FALSE(Alarms()->DefinitionsChanged());
    // Whole-file lengths in every header.
    const std::string cfg = AppFile("Alarms.cfg"), dat = AppFile("Alarms.dat"), blk = AppFile("AlarmBlk.cfg");
    ASSERT_EQ(cfg.size(), 95u);
    EXPECT_EQ(At<uint32_t>(cfg, 3), 95u);
    ASSERT_EQ(dat.size(), 3847u);
    EXPECT_EQ(At<uint32_t>(dat, 3), 3847u);
    ASSERT_EQ(blk.size(), 51u + 128u * (253 + 8 + 2));
    EXPECT_EQ(At<uint32_t>(blk, 3), blk.size());
}

// An older Alarms.cfg of 60 bytes: those are taken, the rest keep their
// defaults, and the file is written again in the current form.
TEST_F(AlarmsFilesTest, AShortConfigurationIsTakenAndRewritten)
{
    const std::string dir = StartWriteStop();
    std::string body(60, '\0');
    std::memcpy(body.data(), "Old alarms", 10);
    root.write(dir + "/Alarms.cfg", Header(4, 1, 60) + body);
    Start();
    char name[65] = {};
    ASSERT_GT(Alarms()->GetName(name), 0);
    EXPECT_STREQ(name, "Old alarms");
    EXPECT_EQ(Reg<uint16_t>(152, 0), 253);
    EXPECT_TRUE(Alarms()->ConfigurationChanged());
    WriteFiles();
    const std::string cfg = AppFile("Alarms.cfg");
    ASSERT_EQ(cfg.size(), 95u);
    EXPECT_EQ(At<uint32_t>(cfg, 3), 95u);
    EXPECT_EQ(cfg.substr(7, 10), "Old alarms");
}

// Counts past the tables would allocate and index beyond them.
struct CountCase {
    uint32_t systemAlarms, systemGroups, userAlarms, userGroups;
};

class BadCountCases : public AlarmsFilesTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(BadCountCases, GiveTheDefaults)
{
    const std::string dir = StartWriteStop();
    std::string cfg = root.read(dir + "/Alarms.cfg");
    ASSERT_EQ(cfg.size(), 95u);
    const uint32_t counts[4] = {GetParam().systemAlarms, GetParam().systemGroups, GetParam().userAlarms,
                                GetParam().userGroups};
    std::memcpy(cfg.data() + 7 + 72, counts, sizeof counts);
    root.write(dir + "/Alarms.cfg", cfg);
    Start();
    EXPECT_EQ(Reg<uint16_t>(152, 0), 253);
    EXPECT_EQ(Reg<uint32_t>(153, 6), 8u);
    EXPECT_EQ(Reg<uint32_t>(153, 7), 0u);
    EXPECT_EQ(Reg<uint32_t>(153, 1), 0u);
    EXPECT_STREQ(Text(155, 252).c_str(), "STV Accumulator is NAN - 0 added to accumulator");
    EXPECT_TRUE(Alarms()->ConfigurationChanged());
}

INSTANTIATE_TEST_SUITE_P(Files, BadCountCases,
                         ::testing::Values(CountCase{100000, 8, 0, 0}, CountCase{253, 8, 68, 0},
                                           CountCase{253, 321, 0, 0}, CountCase{253, 8, 0, 313},
                                           CountCase{0xFFFFFFFFu, 8, 1, 0}));

// A block of 100-byte records: each is read into a zeroed definition and
// the file is written again with 128-byte records.
TEST_F(AlarmsFilesTest, ShorterRecordsAreReadIntoZeroedDefinitions)
{
    const std::string dir = StartWriteStop();
    const std::string blk = root.read(dir + "/AlarmBlk.cfg");
    ASSERT_EQ(blk.size(), 51u + 128u * 261);
    std::string block0 = Header(4, 1, 11 + 100 * 253);
    const uint32_t size = 100;
    block0.append(reinterpret_cast<const char*>(&size), 4);
    for (uint32_t i = 0; i < 253; ++i)
        block0 += blk.substr(7 + 11 + 128 * i, 100);
    const std::string rest = blk.substr(7 + 11 + 128 * 253);
    root.write(dir + "/AlarmBlk.cfg", Header(4, 1, 7 + static_cast<uint32_t>(block0.size() + rest.size())) + block0 + rest);
    Start();
    EXPECT_STREQ(Text(155, 47).c_str(), "SP/Pf Exceeded URL");
    EXPECT_STREQ(Text(155, 1007).c_str(), "Extended Bits");
    // Offsets 119 and 124 lie beyond the 100 bytes.
    EXPECT_EQ(Reg<uint16_t>(182, 115), 0);
    EXPECT_EQ(Reg<Register>(163, 47), (Register{}));
    EXPECT_FLOAT_EQ(Reg<float>(170, 47), 3.0f);
    EXPECT_TRUE(Alarms()->DefinitionsChanged());
    WriteFiles();
    const std::string again = AppFile("AlarmBlk.cfg");
    ASSERT_EQ(again.size(), 51u + 128u * 261);
    EXPECT_EQ(At<uint32_t>(again, 7 + 7), 128u);
}

// The record count leaves out the block's own 11-byte head: a block of two
// 10-byte records is two records, not three.
TEST_F(AlarmsFilesTest, TheBlockHeadIsNoRecord)
{
    const std::string dir = StartWriteStop();
    const std::string blk = root.read(dir + "/AlarmBlk.cfg");
    std::string block0 = Header(4, 1, 11 + 2 * 10);
    const uint32_t size = 10;
    block0.append(reinterpret_cast<const char*>(&size), 4);
    block0.resize(11 + 20, '\0');
    std::memcpy(block0.data() + 11, "Alarm A\0\0\0Alarm B\0\0\0", 20);
    const std::string rest = blk.substr(7 + 11 + 128 * 253);
    root.write(dir + "/AlarmBlk.cfg", Header(4, 1, 0) + block0 + rest);
    Start();
    EXPECT_STREQ(Text(155, 0).c_str(), "Alarm A");
    EXPECT_STREQ(Text(155, 1).c_str(), "Alarm B");
    // The third is the default one, nothing of the next block's head.
    EXPECT_STREQ(Text(155, 2).c_str(), "Differential Pressure High");
    EXPECT_EQ(Reg<uint8_t>(157, 2), 1);
    EXPECT_EQ(Reg<Register>(163, 2), (Register{kSlot, 7, 86}));
    EXPECT_STREQ(Text(155, 1007).c_str(), "Extended Bits");
}

// Damaged files never crash the load; each gives a whole table.
struct DamageCase {
    const char* name;
    const char* file;
    size_t keep;  // bytes kept of the written file
};

class DamagedFileCases : public AlarmsFilesTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFileCases, LoadAsFarAsTheyGo)
{
    const std::string dir = StartWriteStop();
    const std::string path = dir + "/" + GetParam().file;
    root.write(path, root.read(path).substr(0, GetParam().keep));
    Start();
    EXPECT_EQ(Reg<uint16_t>(152, 0), 253);
    EXPECT_STREQ(Text(155, 115).c_str(), "Invalid Z(Compressibility) Method Detected");
    EXPECT_EQ(Reg<uint32_t>(153, 6), 8u);
    WriteFiles();
    EXPECT_EQ(AppFile("AlarmBlk.cfg").size(), 51u + 128u * 261);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFileCases,
                         ::testing::Values(DamageCase{"EmptyConfig", "Alarms.cfg", 0},
                                           DamageCase{"HeaderOnlyConfig", "Alarms.cfg", 7},
                                           DamageCase{"ShortState", "Alarms.dat", 100},
                                           DamageCase{"HeaderOnlyBlocks", "AlarmBlk.cfg", 7},
                                           DamageCase{"CutInTheSystemBlock", "AlarmBlk.cfg", 5000},
                                           DamageCase{"CutInTheGroups", "AlarmBlk.cfg", 7 + 11 + 128 * 253 + 20}),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// A write that fails keeps its flag and is done at the next pass.
TEST_F(AlarmsFilesTest, AFailedWriteIsTriedAgain)
{
    Start();
    const std::string path = Dir() + "/Alarms.cfg";
    std::filesystem::create_directories(root.host(path) + "/blocker");
    ASSERT_EQ(SetReg<uint32_t>(153, 3, 7), 4);
    WriteFiles();
    EXPECT_TRUE(Alarms()->ConfigurationChanged());
    EXPECT_FALSE(Alarms()->DefinitionsChanged());
    std::filesystem::remove_all(root.host(path));
    WriteFiles();
    EXPECT_FALSE(Alarms()->ConfigurationChanged());
    const std::string cfg = AppFile("Alarms.cfg");
    ASSERT_EQ(cfg.size(), 95u);
    EXPECT_EQ(At<uint32_t>(cfg, 7 + 68), 7u * 60);
}

// The five alarm files of a run as a host tool reads them: the log's two
// with the self-test records, and the definitions, settings and states.
TEST_F(AlarmsFilesTest, PythonReaderChecksTheFiveFiles)
{
    StartAlarms(67);
    ASSERT_EQ(SetReg<uint32_t>(153, 1, 2), 4);
    ASSERT_EQ(SetReg<uint8_t>(157, 47, 1), 1);
    ASSERT_EQ(SetReg<uint16_t>(1, 28, 57005), 2);
    ASSERT_TRUE(Log()->WriteQueued());
    // Active but not logged: the log keeps the self-test records alone.
    UserAlarm(kUser, 1, 100, 0);
    ASSERT_EQ(SetReg<uint8_t>(178, kUser, 0), 1);
    Hold(0, 150);
    Scan();
    ASSERT_EQ(Active(kUser), 1);
    ASSERT_EQ(Queued(), 0);
    WriteFiles();
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/') + 1);
    const std::string out = root.host("/reader.out");
    const std::string cmd =
        "/usr/bin/python3 " + here + "alarms_reader.py " + root.host(Dir()) + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << root.read("/reader.out");
    EXPECT_EQ(root.read("/reader.out"), "OK\n");
}

}  // namespace
}  // namespace qx::alarmtest
