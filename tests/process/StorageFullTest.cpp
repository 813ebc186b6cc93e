// A full data tree: the device's /qxData is an 8 MB file system of its own
// (tmpfs, mounted by the test; it needs the right to mount and is skipped
// with the reason without it), which a filler file then fills to the last
// byte while an orifice run flows from a holding register.
//
// While it is full, a host's writes over the own protocol are refused with
// the protocol's error and change nothing (a read gives the old value), the
// refusal and the files the device cannot save are each reported once in
// the log, and the run goes on measuring. Once the filler is gone the
// device saves again, says so once, takes a write, and a restart serves
// it with the totals kept.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DeviceProcess.h"
#include "support/Loopback.h"

namespace qx::proctest {
namespace {

// A tmpfs of its own at a folder, gone again with the object.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& at, const char* size) : at_(at)
    {
        std::filesystem::create_directories(at_);
        const std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallFileSystem()
    {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string at_;
    bool mounted_ = false;
    int error_ = 0;
};

// Fills the file system of the file until a write finds no room (again:
// what was freed since is taken too).
void Fill(const std::string& hostFile)
{
    std::FILE* f = std::fopen(hostFile.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string chunk(4096, 'F');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    // The last partial blocks too.
    while (std::fwrite("F", 1, 1, f) == 1 && std::fflush(f) == 0) {
    }
    std::fclose(f);
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string Text(const std::string& t)
{
    std::string s = t;
    s.resize(65, '\0');
    return s;
}
std::string Trimmed(std::string t)
{
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0'))
        t.pop_back();
    return t;
}

class StorageFullTest : public qx::test::TempRootTest {};

TEST_F(StorageFullTest, WritesAreRefusedWhileTheDataTreeIsFullAndTakenAgainAfter)
{
    SmallFileSystem fs(root.host("/qxData"), "8m");
    if (!fs.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(fs.error())
                     << "): the test needs the right to mount a small file system";
    const auto startLimit = StartLimit();
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteOrificeHoldingTable(root);
    WriteTcpCommApp(root, port.port());
    const std::string filler = root.host("/qxData/filler.bin");
    double lastMonth = 0;

    {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), startLimit);
        ASSERT_TRUE(host) << dev.Log();
        ASSERT_NO_FATAL_FAILURE(StartHoldingFlow(*host));
        ASSERT_EQ(host->WriteRegisters(0, 0, 5, 1, Text("BEFORE FULL")), 0);
        // The run measures.
        std::optional<double> month;
        const auto until = Clock::now() + startLimit;
        while (Clock::now() < until && !((month = ReadValue<double>(*host, kRunSlot, 42, 42)) && *month > 0))
            std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(month && *month > 0) << dev.Log();

        ASSERT_NO_FATAL_FAILURE(Fill(filler));
        // Refused, every time, and nothing changed.
        for (int i = 0; i < 5; ++i) {
            EXPECT_NE(host->WriteRegisters(0, 0, 5, 1, Text("DURING FULL")), 0) << "write " << i;
            EXPECT_NE(host->WriteRegisters(kRunSlot, 5, 0, 1, Text("FULLRUN")), 0) << "write " << i;
            std::this_thread::sleep_for(500ms);
        }
        const auto during = host->ReadRegisters(0, 0, 5, 1);
        ASSERT_TRUE(during);
        EXPECT_EQ(Trimmed(*during), "BEFORE FULL");
        // The run goes on measuring, through the saves the storage refuses
        // (every 30 s at least: the first refused one is waited for, the
        // storage kept full meanwhile, whatever the device frees).
        const auto refused = Clock::now() + 45s;
        while (Clock::now() < refused && Count(dev.Log(), "Cannot store \\qxData\\AGA3-1\\Tube.DAT") == 0) {
            ASSERT_NO_FATAL_FAILURE(Fill(filler));
            std::this_thread::sleep_for(200ms);
        }
        const auto later = ReadValue<double>(*host, kRunSlot, 42, 42);
        ASSERT_TRUE(later);
        EXPECT_GT(*later, *month);
        const std::string log = dev.Log();
        EXPECT_EQ(Count(log, "Storage full"), 1u) << log;
        EXPECT_EQ(Count(log, "Cannot store \\qxData\\AGA3-1\\Tube.DAT"), 1u) << log;

        // Room again.
        std::filesystem::remove(filler);
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(host->WriteRegisters(0, 0, 5, 1, Text("AFTER FULL")), 0);
        const auto stored = Clock::now() + 10s;
        while (Clock::now() < stored && Count(dev.Log(), "Stored \\qxData\\AGA3-1\\Tube.DAT again") == 0)
            std::this_thread::sleep_for(200ms);
        const std::string after = dev.Log();
        EXPECT_EQ(Count(after, "Storage has room again"), 1u) << after;
        EXPECT_EQ(Count(after, "Stored \\qxData\\AGA3-1\\Tube.DAT again"), 1u) << after;
        // What the storage refused and took again, for the record.
        std::istringstream lines(after);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Cannot store") != std::string::npos || line.find("Stored ") != std::string::npos ||
                line.find("Storage ") != std::string::npos)
                std::printf("%s\n", line.c_str());
        month = ReadValue<double>(*host, kRunSlot, 42, 42);
        ASSERT_TRUE(month);
        lastMonth = *month;
        dev.Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
    }
    // The restarted device holds what it was told last, and its totals.
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port(), startLimit);
    ASSERT_TRUE(host) << dev.Log();
    const auto description = host->ReadRegisters(0, 0, 5, 1);
    ASSERT_TRUE(description);
    EXPECT_EQ(Trimmed(*description), "AFTER FULL");
    const auto month = ReadValue<double>(*host, kRunSlot, 42, 42);
    ASSERT_TRUE(month);
    EXPECT_GE(*month, lastMonth);
}

}  // namespace
}  // namespace qx::proctest
