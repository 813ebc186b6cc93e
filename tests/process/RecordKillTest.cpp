// SIGKILL during the close of a log period, again and again: an orifice
// run flowing from a holding register with a 6-s log period (set through
// the short-log-period test 2.16) and no start gate, so every start closes
// periods within seconds. Each kill falls between 300 ms before and 700 ms
// after a period boundary: inside the cycle that closes the period, the
// file thread's writing of its records and the save of the counters.
//
// After each kill, every log-period record from the first one up to the
// write index the saved counters name (register 1.17 in Tube.DAT) is a
// whole record of its own slot that the run measured (samples > 0): no
// zero slot and no placeholder behind the index. The events up to the
// saved event counter are whole too.
//
// 100 kills in ten tests of their own (own root, own port) that ctest runs
// side by side. Under the armhf emulator a start takes seconds: 2 kills per
// test there (20 in all).
#include <cstdio>
#include <random>
#include <set>

#include "DeviceProcess.h"
#include "support/Loopback.h"

namespace qx::proctest {
namespace {

constexpr int kShards = 10;
constexpr int kKillsPerShard = 10;
constexpr int kEmulatedKillsPerShard = 2;
constexpr uint32_t kLogPeriod = 6;  // seconds; a divisor of 60, so local boundaries are UTC ones
constexpr int kBeforeBoundaryMs = 300;
constexpr int kAfterBoundaryMs = 700;

// The logs (docs/meter-runs.md) and the counters of Tube.DAT: the state
// block after the 7-byte head, the open period's sequence (1.17) at 124,
// the last event's (1.18) at 282.
constexpr size_t kLprSize = 38, kLprCapacity = 970;
constexpr size_t kDatFileSize = 4031, kStateAt = 7;
constexpr size_t kOpenPeriodAt = 124, kLastEventAt = 282;

class RecordKillTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<int> {
protected:
    // The saved counters: open period, last event (nothing when Tube.DAT is
    // not whole).
    std::optional<std::pair<uint16_t, uint16_t>> Counters() const
    {
        const std::string dat = root.read(std::string(kRunDir) + "/Tube.DAT");
        if (dat.size() != kDatFileSize)
            return std::nullopt;
        return std::make_pair(Le16(dat, kStateAt + kOpenPeriodAt), Le16(dat, kStateAt + kLastEventAt));
    }
};

// \appOptions.cfg (docs/app-table.md): 65 bytes of option text per slot.
void WriteOptions(const qx::test::TempRoot& root, uint8_t slot, const std::string& text)
{
    std::string file(16 * 65, '\0');
    file.replace(slot * 65u, text.size(), text);
    root.write("/qxData/appOptions.cfg", file);
}

TEST_P(RecordKillTest, NoRecordBehindTheSavedWriteIndexIsMissing)
{
    const int kills = qx::test::Emulated() ? kEmulatedKillsPerShard : kKillsPerShard;
    const auto startLimit = StartLimit();
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteOrificeHoldingTable(root);
    WriteTcpCommApp(root, port.port());
    WriteOptions(root, kRunSlot, "delay=0");

    // The first start: flow on holding float 5.0.0, the short log period.
    {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), startLimit);
        ASSERT_TRUE(host) << dev.Log();
        ASSERT_NO_FATAL_FAILURE(StartHoldingFlow(*host));
        ASSERT_EQ(WriteValue<uint32_t>(*host, kRunSlot, 2, 16, 1), 0);
        ASSERT_EQ(WriteValue<uint32_t>(*host, kRunSlot, 2, 0, kLogPeriod), 0);
        ASSERT_EQ(WriteValue<uint32_t>(*host, kRunSlot, 2, 16, 0), 0);
        ASSERT_EQ(ReadValue<uint32_t>(*host, kRunSlot, 2, 0), kLogPeriod);
        dev.Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
    }
    const auto first = Counters();
    ASSERT_TRUE(first);
    const uint16_t firstPeriod = first->first;
    const uint16_t firstEvent = first->second;

    std::mt19937 rng(static_cast<uint32_t>(GetParam() * 6151 + 3));
    std::uniform_int_distribution<int> offsetMs(-kBeforeBoundaryMs, kAfterBoundaryMs);
    // Periods that a slow restart may have closed on what their saved
    // state had counted before the kill (possibly no second at all).
    std::set<uint16_t> mayBeEmpty;
    uint32_t records = 0;
    for (int kill = 0; kill < kills; ++kill) {
        const auto killedAt = Clock::now();
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), startLimit);
        ASSERT_TRUE(host) << "kill " << kill << ": the device did not start\n" << dev.Log();
        if (kill > 0 && Clock::now() - killedAt > std::chrono::seconds(kLogPeriod - 1)) {
            const auto c = Counters();
            if (c)
                mayBeEmpty.insert(c->first);
        }
        host.reset();
        // The next period boundary at least 1.5 s ahead, and a moment
        // around it.
        using namespace std::chrono;
        const auto wall = system_clock::now();
        const int64_t nowMs = duration_cast<milliseconds>(wall.time_since_epoch()).count();
        const int64_t periodMs = kLogPeriod * 1000;
        const int64_t boundary = (nowMs + 1500 + periodMs - 1) / periodMs * periodMs;
        const auto at = wall + milliseconds(boundary + offsetMs(rng) - nowMs);
        std::this_thread::sleep_until(at);
        dev.Signal(SIGKILL);
        const int status = dev.Exit();
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const auto c = Counters();
        ASSERT_TRUE(c) << "kill " << kill << ": Tube.DAT is not whole";
        const uint16_t open = c->first;
        ASSERT_GE(open, firstPeriod) << "kill " << kill;
        const std::string lpr = root.read(std::string(kRunDir) + "/AGA3.LPR");
        ASSERT_EQ(lpr.size(), kLprSize * kLprCapacity) << "kill " << kill;
        for (uint32_t seq = firstPeriod; seq < open; ++seq) {
            const std::string rec = lpr.substr(seq % kLprCapacity * kLprSize, kLprSize);
            ASSERT_NE(rec.find_first_not_of('\0'), std::string::npos)
                << "kill " << kill << ": period " << seq << " is counted (open " << open << ") but its slot is zero";
            EXPECT_EQ(Le16(rec, 4), seq) << "kill " << kill << ": slot of period " << seq;
            EXPECT_EQ(static_cast<uint8_t>(rec[37]), CheckByte(rec, 37)) << "kill " << kill << ": period " << seq;
            if (mayBeEmpty.count(static_cast<uint16_t>(seq)) == 0) {
                EXPECT_GT(Le16(rec, 32), 0) << "kill " << kill << ": period " << seq
                                            << " behind the write index " << open << " is a placeholder";
            }
        }
        records = open - firstPeriod;
        const std::string elr = root.read(std::string(kRunDir) + "/AGA3.ELR");
        ASSERT_EQ(elr.size(), kEventSize * kEventCapacity);
        for (uint32_t seq = firstEvent; seq <= c->second && seq - firstEvent < kEventCapacity; ++seq) {
            const std::string rec = elr.substr(seq % kEventCapacity * kEventSize, kEventSize);
            ASSERT_NE(rec.find_first_not_of('\0'), std::string::npos)
                << "kill " << kill << ": event " << seq << " is counted but its slot is zero";
            EXPECT_EQ(Le16(rec, 5), seq) << "kill " << kill;
            EXPECT_EQ(static_cast<uint8_t>(rec[17]), CheckByte(rec, 17)) << "kill " << kill << ": event " << seq;
        }
        if (HasFailure())
            break;
    }
    std::printf("%d kills around period closes, %u periods closed, %zu closed by a slow restart\n", kills, records,
                mayBeEmpty.size());
}

INSTANTIATE_TEST_SUITE_P(Shard, RecordKillTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace qx::proctest
