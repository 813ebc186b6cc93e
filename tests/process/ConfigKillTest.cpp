// SIGKILL at random moments while a host writes settings over the own
// protocol on TCP: the System app's description (\System.cfg), a
// communication app's time-out (\Comm-2\Comm.cfg), the orifice run's
// identifier (Tube.CFG) and its DP high limit (AGA3.CFG, with an event and
// the counters in Tube.DAT). Each kill falls 0-300 ms after the first write
// the device answered. After each kill every configuration file is whole
// at its size with its header, and the setting it holds is one of the
// versions the test wrote, never older than the one found after the kill
// before nor than the last one the device answered as written (an answer
// means the write is on the storage); the device then starts on the files
// and serves those values. The answer times are printed.
//
// 1000 kills in eight tests of their own (own root, own port) that ctest
// runs side by side. Under the armhf emulator a start takes several
// seconds, so each test makes 12 kills there (96 in all) to stay within
// the CI time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

constexpr int kShards = 8;
constexpr int kKillsPerShard = 125;
constexpr int kEmulatedKillsPerShard = 12;
constexpr int kKillWindowMs = 300;
// Every fourth cycle sends its first write late in a second, so that the
// window also covers the meter run's save at the next top of second (the
// device answers the first request just after a top of second).
constexpr int kLateStartEvery = 4;

// A setting the host writes and the file that keeps it.
struct Setting {
    const char* name;
    uint8_t app, array;
    uint16_t index;
    const char* file;         // device path
    size_t fileSize;          // whole file, as documented
    std::string header;       // the leading bytes of the file
    std::vector<size_t> at;   // file offsets of the field (all hold the same value)
    size_t width;             // field bytes
    // The register bytes and the field bytes of version n.
    std::string (*value)(uint32_t n);
    std::string (*field)(uint32_t n);
    // Read back as written (a single run answers the station's identifier
    // for 5.0; the time-out is served in the app's form).
    bool servedAsWritten;
};

std::string Text65(const std::string& t)
{
    std::string s = t;
    s.resize(65, '\0');
    return s;
}
std::string Padded(const std::string& t, size_t width)
{
    std::string s = t;
    s.resize(width - 1, ' ');
    return s + '\0';
}
// A text without the blanks and NULs that pad it.
std::string Trimmed(std::string t)
{
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0'))
        t.pop_back();
    return t;
}
std::string F32(float f)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &f, 4);
    return s;
}
std::string Description(uint32_t n)
{
    char b[32];
    std::snprintf(b, sizeof b, "KILL TEST %07u", n);
    return b;
}
std::string Identifier(uint32_t n)
{
    char b[16];
    std::snprintf(b, sizeof b, "K%07u", n);
    return b;
}
float DpLimit(uint32_t n)
{
    return 1000.0f + static_cast<float>(n);
}
uint16_t TimeOut(uint32_t n)
{
    return static_cast<uint16_t>(2000 + n % 60000);
}

const std::vector<Setting>& Settings()
{
    // Offsets from docs/system-app.md, comm-apps.md, meter-runs.md and
    // orifice-meter-run.md: headers of 3 bytes, the run's blocks after a
    // u32 length.
    static const std::vector<Setting> s = {
        {"System 0.5 description", 0, 0, 5, "/qxData/System.cfg", 707, std::string("\x00\x15\x00", 3),
         {3 + 11, 3 + 481}, 25, [](uint32_t n) { return Text65(Description(n)); },
         [](uint32_t n) { return Padded(Description(n), 25); }, true},
        {"Comm-2 1.3 time-out", 2, 1, 3, "/qxData/Comm-2/Comm.cfg", 163, std::string("\x03\x05\x00", 3), {3 + 144}, 2,
         [](uint32_t n) { return Bytes16(TimeOut(n)); }, [](uint32_t n) { return Bytes16(TimeOut(n)); }, false},
        {"run 5.0 identifier", kRunSlot, 5, 0, "/qxData/AGA3-1/Tube.CFG", 1327,
         std::string("\x04\x07\x00", 3) + Bytes32(1320), {7}, 11, [](uint32_t n) { return Text65(Identifier(n)); },
         [](uint32_t n) { return Padded(Identifier(n), 11); }, false},
        {"run 7.1 DP high limit", kRunSlot, 7, 1, "/qxData/AGA3-1/AGA3.CFG", 39,
         std::string("\x04\x05\x00", 3) + Bytes32(32), {7 + 12}, 4, [](uint32_t n) { return F32(DpLimit(n)); },
         [](uint32_t n) { return F32(DpLimit(n)); }, true},
    };
    return s;
}

// The other files of the run, written whole by the same replacing writes.
const struct {
    const char* file;
    size_t size;
    std::string header;
} kRunFiles[] = {
    {"/qxData/AGA3-1/Tube.DAT", 4031, std::string("\x04\x05\x00", 3) + Bytes32(4024)},
    {"/qxData/AGA3-1/Tube.VOL", 31, std::string("\x04\x01\x00", 3) + Bytes32(24)},
    {"/qxData/AGA3-1/AGA3.DAT", 135, std::string("\x04\x06\x00", 3) + Bytes32(128)},
    {"/qxData/AGA3-1/AGA3.VOL", 895, std::string("\x04\x06\x00", 3) + Bytes32(888)},
    {"/qxData/AGA3-1/AGA3.FPV", 939, std::string("\x04\x01\x00", 3)},
};

// The record logs: every slot all zero or a whole record of its own slot.
const struct {
    const char* file;
    size_t size, capacity, sequenceAt;
} kLogs[] = {
    {"/qxData/AGA3-1/AGA3.ELR", 18, 200, 5},
    {"/qxData/AGA3-1/AGA3.LPR", 38, 970, 4},
    {"/qxData/AGA3-1/AGA3.DPR", 101, 50, 4},
};

// A kill inside a replacing write leaves its hidden file behind (one made
// since the given time: older ones are left from kills before).
bool ReplacingWriteCut(const qx::test::TempRoot& root, std::filesystem::file_time_type since)
{
    for (const char* dir : {"/qxData", "/qxData/Comm-2", "/qxData/AGA3-1"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root.host(dir), ec))
            if (e.path().filename().string().ends_with(".qxtmp") && e.last_write_time(ec) >= since)
                return true;
    }
    return false;
}

class ConfigKillTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<int> {
protected:
    // What the host has written of each setting: the version numbers in
    // the order sent (in-flight ones included), and the index of the
    // version the file held at the last check (-1: the file as it was
    // before any write, or no file).
    struct History {
        std::vector<uint32_t> sent;
        int found = -1;
        int acked = -1;      // index of the last version the device answered as written
        std::string before;  // the field before the first write ("" without file)
    };

    // The field's version in the file: index into sent, -1 for the value
    // before the writes; nothing when it is no version the test knows.
    std::optional<int> Version(const Setting& s, const History& h, const std::string& field) const
    {
        for (size_t i = h.sent.size(); i-- > 0;)
            if (field == s.field(h.sent[i]))
                return static_cast<int>(i);
        if (!h.before.empty() && field == h.before)
            return -1;
        return std::nullopt;
    }

    // Checks every file after a kill (failures name the kill).
    void CheckFiles(std::map<const Setting*, History>& histories, int kill)
    {
        for (const Setting& s : Settings()) {
            History& h = histories[&s];
            const std::string f = root.read(s.file);
            if (f.empty() && !root.exists(s.file)) {
                EXPECT_EQ(h.found, -1) << "kill " << kill << ": " << s.file << " is gone";
                EXPECT_TRUE(h.before.empty()) << "kill " << kill << ": " << s.file << " is gone";
                continue;
            }
            ASSERT_EQ(f.size(), s.fileSize) << "kill " << kill << ": " << s.file;
            ASSERT_EQ(f.substr(0, s.header.size()), s.header) << "kill " << kill << ": " << s.file;
            const std::string field = f.substr(s.at[0], s.width);
            for (size_t a : s.at)
                EXPECT_EQ(f.substr(a, s.width), field) << "kill " << kill << ": " << s.file << " at " << a;
            const std::optional<int> v = Version(s, h, field);
            ASSERT_TRUE(v.has_value()) << "kill " << kill << ": " << s.name << " holds no version written";
            EXPECT_GE(*v, h.found) << "kill " << kill << ": " << s.name << " went back to an older version";
            // An answer "written" means the version outlives the kill.
            EXPECT_GE(*v, h.acked) << "kill " << kill << ": " << s.name << " lost " << h.acked - *v
                                   << " acknowledged writes";
            h.found = *v;
        }
        for (const auto& r : kRunFiles) {
            const std::string f = root.read(r.file);
            ASSERT_EQ(f.size(), r.size) << "kill " << kill << ": " << r.file;
            EXPECT_EQ(f.substr(0, r.header.size()), r.header) << "kill " << kill << ": " << r.file;
        }
        for (const auto& l : kLogs) {
            const std::string f = root.read(l.file);
            ASSERT_EQ(f.size(), l.size * l.capacity) << "kill " << kill << ": " << l.file;
            for (size_t slot = 0; slot < l.capacity; ++slot) {
                const std::string rec = f.substr(slot * l.size, l.size);
                if (rec.find_first_not_of('\0') == std::string::npos)
                    continue;
                EXPECT_EQ(static_cast<uint8_t>(rec[l.size - 1]), CheckByte(rec, l.size - 1))
                    << "kill " << kill << ": " << l.file << " slot " << slot;
                EXPECT_EQ(Le16(rec, l.sequenceAt) % l.capacity, slot) << "kill " << kill << ": " << l.file;
            }
        }
    }
};

TEST_P(ConfigKillTest, EveryConfigurationFileIsTheOldOrTheNewOne)
{
    const int kills = qx::test::Emulated() ? kEmulatedKillsPerShard : kKillsPerShard;
    const auto startLimit = StartLimit();
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteOrificeTable(root);
    WriteTcpCommApp(root, port.port());

    // A first start, stopped cleanly: the files as they are before any write.
    {
        DeviceProcess dev(root);
        ASSERT_TRUE(ConnectHost(port.port(), WriteLevelHost(), startLimit)) << dev.Log();
        dev.Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
    }
    std::map<const Setting*, History> histories;
    for (const Setting& s : Settings()) {
        const std::string f = root.read(s.file);
        if (f.size() == s.fileSize)
            histories[&s].before = f.substr(s.at[0], s.width);
    }

    std::mt19937 rng(static_cast<uint32_t>(GetParam() * 7919 + 17));
    std::uniform_int_distribution<int> window(0, kKillWindowMs);
    uint32_t next = static_cast<uint32_t>(GetParam()) * 100000;
    uint64_t writes = 0;
    int cut = 0;
    double answerMsMax = 0, answerMsSum = 0;
    for (int kill = 0; kill < kills; ++kill) {
        const auto cycleStart = std::filesystem::file_time_type::clock::now();
        DeviceProcess dev(root);
        // A write is answered once its file is on the disk: with every
        // kill test of the suite syncing at once that can take seconds.
        auto host = ConnectHost(port.port(), WriteLevelHost(15000), startLimit);
        ASSERT_TRUE(host) << "kill " << kill << ": the device did not start\n" << dev.Log();
        // The device runs on the files left by the last kill: it serves
        // the versions found in them.
        if (kill > 0) {
            for (const Setting& s : Settings()) {
                const History& h = histories[&s];
                if (h.found < 0 || !s.servedAsWritten)
                    continue;
                const auto got = host->ReadRegisters(s.app, s.array, s.index, 1);
                ASSERT_TRUE(got) << "kill " << kill << ": " << s.name;
                EXPECT_EQ(Trimmed(*got), Trimmed(s.value(h.sent[h.found]))) << "kill " << kill << ": " << s.name;
            }
        }
        if (kill % kLateStartEvery == kLateStartEvery - 1) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() %
                            1000;
            const int target = 1000 - kKillWindowMs + window(rng) * 2 / 3;
            std::this_thread::sleep_for(std::chrono::milliseconds((target - ms + 1000) % 1000));
        }
        std::atomic<bool> killed{false};
        std::thread killer;
        for (size_t i = 0; !killed.load(); ++i) {
            const Setting& s = Settings()[i % Settings().size()];
            History& h = histories[&s];
            const uint32_t n = ++next;
            h.sent.push_back(n);
            const auto sentAt = Clock::now();
            const int rc = host->WriteRegisters(s.app, s.array, s.index, 1, s.value(n));
            if (rc == 0) {
                h.acked = static_cast<int>(h.sent.size()) - 1;
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count();
                answerMsMax = std::max(answerMsMax, ms);
                answerMsSum += ms;
            }
            if (killed.load())
                break;
            if (rc != 0) {
                ADD_FAILURE() << "kill " << kill << ": " << s.name << " answered " << rc;
                break;
            }
            ++writes;
            if (!killer.joinable()) {
                const auto at = Clock::now() + std::chrono::milliseconds(window(rng));
                killer = std::thread([&dev, &killed, at] {
                    std::this_thread::sleep_until(at);
                    killed.store(true);
                    dev.Signal(SIGKILL);
                });
            }
        }
        if (killer.joinable())
            killer.join();
        else
            dev.Signal(SIGKILL);
        host.reset();
        const int status = dev.Exit();
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        cut += ReplacingWriteCut(root, cycleStart) ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(CheckFiles(histories, kill));
        if (HasFailure())
            break;
    }
    std::printf("%d kills (%d inside a replacing write), %llu writes answered, answer after %.2f ms on average, "
                "%.1f ms at most\n",
                kills, cut, static_cast<unsigned long long>(writes), writes ? answerMsSum / writes : 0.0, answerMsMax);
    for (const Setting& s : Settings())
        std::printf("  %s: %zu versions sent, file at version %d after the last kill\n", s.name,
                    histories[&s].sent.size(), histories[&s].found);
}

INSTANTIATE_TEST_SUITE_P(Shard, ConfigKillTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace qx::proctest
