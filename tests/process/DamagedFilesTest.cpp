// Files the device reads back at its start, damaged four ways: cut to two
// thirds of their length, zeroed, with every fifth byte flipped (the header
// included), and replaced by random bytes of another length. The files are
// those of a device with an orifice run, a Holding Registers app and the
// own protocol on TCP, as the device wrote them at a clean stop.
//
// For each way the device starts on the damaged files and stops cleanly:
// every damaged file whose length, header or check fails is named once in
// the log ("Damaged file ..."), no file grows beyond the larger of its
// good and its damaged size, and no app is made from garbage (no app
// directory appears that the good device did not have, and the app table
// holds no app the good one did not).
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "DeviceProcess.h"
#include "support/Loopback.h"

namespace qx::proctest {
namespace {

enum class Damage { Cut, Zeroed, Flipped, Random };

const char* Name(Damage d)
{
    switch (d) {
    case Damage::Cut: return "cut";
    case Damage::Zeroed: return "zeroed";
    case Damage::Flipped: return "flipped";
    case Damage::Random: return "random";
    }
    return "?";
}

std::string Damaged(const std::string& good, Damage d, std::mt19937& rng)
{
    std::string b = good;
    switch (d) {
    case Damage::Cut: b.resize(good.size() * 2 / 3); break;
    case Damage::Zeroed: b.assign(good.size(), '\0'); break;
    case Damage::Flipped:
        for (size_t i = 0; i < b.size(); i += 5)
            b[i] = static_cast<char>(b[i] ^ 0x5A);
        break;
    case Damage::Random: {
        std::uniform_int_distribution<size_t> length(good.size() / 2 + 1, good.size() * 2 + 8);
        b.resize(length(rng));
        for (char& c : b)
            c = static_cast<char>(rng());
        break;
    }
    }
    return b;
}

// A file and the ways of damage its own checks find: files with a header
// fail it every way but zeroed where a zero header is their own (the
// System app's type is 0, and its blocks have no check of their own); the
// files of fixed records without a header fail by their length (cut,
// random) and, the app table, by its rows. round: the
// start at which the file is damaged, so that no damaged file keeps
// another from being read (a run whose Tube.CFG fails reads no class
// configuration; a skipped table row starts no app).
struct StartFile {
    const char* path;  // device path
    int round;
    bool zeroedFound;
    bool flippedFound;
};
constexpr int kRounds = 4;
constexpr int kTableFilesRound = 2, kTableRound = 3;
const StartFile kFiles[] = {
    {"/qxData/System.cfg", 0, false, true},
    {"/qxData/Comm-1/Comm.cfg", 0, true, true},
    {"/qxData/Hold-1/Holding.cfg", 0, true, true},
    {"/qxData/AGA3-1/Tube.CFG", 0, true, true},
    {"/qxData/AGA3-1/Tube.DAT", 0, true, true},
    {"/qxData/System.dat", 1, false, true},
    {"/qxData/Hold-1/Hold01.hr", 1, true, true},
    {"/qxData/AGA3-1/AGA3.CFG", 1, true, true},
    {"/qxData/AGA3-1/Tube.VOL", 1, true, true},
    {"/qxData/AGA3-1/AGA3.DAT", 1, true, true},
    {"/qxData/AGA3-1/AGA3.VOL", 2, true, true},
    {"/qxData/appOptions.cfg", 2, false, false},
    {"/qxData/appStatus.cfg", 2, false, false},
    {"/qxData/appRemoteOptions.cfg", 2, false, false},
    {"/qxData/appTable.cfg", 3, true, true},
};

bool Found(const StartFile& f, Damage d)
{
    switch (d) {
    case Damage::Cut:
    case Damage::Random: return true;
    case Damage::Zeroed: return f.zeroedFound;
    case Damage::Flipped: return f.flippedFound;
    }
    return false;
}

// "/qxData/AGA3-1/Tube.CFG" as the log names it: "\qxData\AGA3-1\Tube.CFG".
std::string LogName(const std::string& devicePath)
{
    std::string s = devicePath;
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::set<std::string> AppDirs(const qx::test::TempRoot& root)
{
    std::set<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(root.host("/qxData")))
        if (e.is_directory() && e.path().filename() != "qxbackup")  // the backup's own, made when it first runs
            dirs.insert(e.path().filename().string());
    return dirs;
}

// The types of the app table's slots that hold an app (type not 255).
std::map<size_t, uint8_t> TableApps(const std::string& table)
{
    std::map<size_t, uint8_t> apps;
    for (size_t slot = 0; (slot + 1) * 66 <= table.size(); ++slot)
        if (static_cast<uint8_t>(table[slot * 66]) != 0xFF)
            apps[slot] = static_cast<uint8_t>(table[slot * 66]);
    return apps;
}

class DamagedFilesTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFilesTest, EachDamagedStartFileIsNamedAndNothingGrowsOrStartsFromGarbage)
{
    const Damage damage = GetParam();
    const auto startLimit = StartLimit();
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteOrificeHoldingTable(root);
    WriteTcpCommApp(root, port.port());
    // The good files: a first run with a saved holding array, stopped cleanly.
    {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), startLimit);
        ASSERT_TRUE(host) << dev.Log();
        ASSERT_EQ(WriteValue<uint8_t>(*host, kHoldSlot, 254, 1, 1), 0);
        ASSERT_EQ(WriteValue<int16_t>(*host, kHoldSlot, 1, 0, 7), 0);
        dev.Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
    }
    const std::set<std::string> goodDirs = AppDirs(root);
    const std::map<size_t, uint8_t> goodApps = TableApps(root.read("/qxData/appTable.cfg"));
    std::map<std::string, std::string> good;
    for (const StartFile& f : kFiles) {
        good[f.path] = root.read(f.path);
        ASSERT_FALSE(good[f.path].empty()) << f.path;
    }
    std::mt19937 rng(static_cast<uint32_t>(damage) * 7727 + 1);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(Name(damage)) + " round " + std::to_string(round));
        std::map<std::string, size_t> limit;
        for (const StartFile& f : kFiles) {
            const std::string& g = good[f.path];
            const std::string bytes = f.round == round ? Damaged(g, damage, rng) : g;
            root.write(f.path, bytes);
            limit[f.path] = std::max(g.size(), bytes.size());
        }
        // The damaged Comm.cfg may no longer name the port: the device is
        // only started and stopped.
        std::string log;
        {
            DeviceProcess dev(root);
            const auto until = Clock::now() + startLimit;
            while (Clock::now() < until && dev.Log().find("Startup Complete") == std::string::npos)
                std::this_thread::sleep_for(50ms);
            std::this_thread::sleep_for(3s);
            dev.Signal(SIGTERM);
            const int status = dev.Exit();
            log = dev.Log();
            ASSERT_TRUE(ExitedWith(status, 0)) << status << "\n" << log;
        }
        ASSERT_NE(log.find("Startup Complete"), std::string::npos) << log;
        for (const StartFile& f : kFiles) {
            // The table's slot count is the other table files' length: they
            // follow a damaged table's.
            if (round == kTableRound && f.round == kTableFilesRound)
                continue;
            const size_t named = Count(log, "Damaged file " + LogName(f.path) + " ");
            if (f.round != round)
                EXPECT_EQ(named, 0u) << f.path << " is good";
            else if (Found(f, damage))
                EXPECT_EQ(named, 1u) << f.path << " is not named once in the log";
            else
                EXPECT_LE(named, 1u) << f.path;
            EXPECT_LE(root.read(f.path).size(), limit[f.path]) << f.path << " grew";
        }
        for (const std::string& dir : AppDirs(root))
            EXPECT_TRUE(goodDirs.count(dir) != 0) << "an app directory from garbage: " << dir;
        for (const auto& [slot, type] : TableApps(root.read("/qxData/appTable.cfg"))) {
            const auto g = goodApps.find(slot);
            EXPECT_TRUE(g != goodApps.end() && g->second == type)
                << "slot " << slot << " holds type " << int(type) << " from garbage";
        }
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Damaged file") != std::string::npos || line.find("skipped") != std::string::npos)
                std::printf("%s %d: %s\n", Name(damage), round, line.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, DamagedFilesTest,
                         ::testing::Values(Damage::Cut, Damage::Zeroed, Damage::Flipped, Damage::Random),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(Name(p.param)); });

}  // namespace
}  // namespace qx::proctest
