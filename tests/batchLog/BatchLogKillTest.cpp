// The program with a batch log app in a running batch, killed with SIGKILL
// and started again on the same root: the batch goes on from its warm file
// (same start time, samples and sums counting on) and the start event says
// "Warm". The log's one column sums System register 9.34 (the CPU
// frequency, always 300), so its value is 300 times the samples.
#include <algorithm>
#include <chrono>
#include <thread>

#include "BlogBytes.h"
#include "RingFixture.h"
#include "process/DeviceProcess.h"

namespace qx::blogtest {
namespace {

using namespace std::chrono_literals;
using qx::proctest::DeviceProcess;

constexpr const char* kDir = "/qxData/Blog-1/";
constexpr double kSummed = 300.0;

// Writes the two tables the program starts from, 16 fixed-size entries each. An app table entry is
// 66 bytes, the type in byte 0 and the row text from byte 1, padded with NULs; an options entry is
// 65 bytes. Slot n begins at n * 66, so slot 4, the batch log app, lies at byte 264. Its row names
// the directory that kDir spells out, and both must change together.
void WriteTable(const qx::test::TempRoot& root)
{
    const struct {
        uint8_t type;
        const char* row;
    } rows[] = {{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir =  \\Comm-2"}, {3, "Dir = \\Comm-3"},
                {77, "Dir = \\Blog-1"}};
    std::string table;
    std::string options;
    for (size_t slot = 0; slot < 16; ++slot) {
        std::string rec(66, '\0');
        // Marks the slot as unused; the five configured slots overwrite it with their type.
        rec[0] = static_cast<char>(0xFF);
        std::string opt(65, '\0');
        if (slot < sizeof rows / sizeof rows[0]) {
            rec[0] = static_cast<char>(rows[slot].type);
            std::memcpy(&rec[1], rows[slot].row, std::strlen(rows[slot].row));
        }
        if (slot == 4)
            std::memcpy(&opt[0], "delay=0", 7);
        table += rec;
        options += opt;
    }
    root.write("/qxData/appTable.cfg", table);
    root.write("/qxData/appOptions.cfg", options);
}

// What a run has saved of its batch. A failed read leaves the zeros, so a poll for samples >= 3
// simply goes on.
struct Warm {
    bool ok = false;
    uint32_t batchStart = 0;
    uint32_t samples = 0;
    double value = 0;
};

// Takes the state of the group, its first log and that log's columns from the warm file. The sizes
// are checked before anything is copied, so a missing or incomplete block gives ok == false. The
// column block holds kBlogColumns states although one column is configured, and the first 8 bytes
// are that column's value.
Warm ReadWarm(const qx::test::TempRoot& root)
{
    Warm w;
    const std::string f = root.read(std::string(kDir) + "Group-01.dat");
    const std::string group = WarmBlock(f, 3, 0);
    const std::string log = WarmBlock(f, 6, 0);
    const std::string columns = WarmBlock(f, 7, 0);
    if (group.size() != sizeof(BatchGroupStateHead) || log.size() != sizeof(BatchLogStateHead) ||
        columns.size() != kBlogColumns * sizeof(BatchColumnState))
        return w;
    BatchGroupStateHead g{};
    BatchLogStateHead l{};
    std::memcpy(&g, group.data(), sizeof g);
    std::memcpy(&l, log.data(), sizeof l);
    std::memcpy(&w.value, columns.data(), 8);
    w.batchStart = g.batchStart;
    w.samples = l.samples;
    w.ok = true;
    return w;
}

// The new texts of the start events (cause 1) in the event ring, oldest first.
std::vector<std::string> StartEvents(const qx::test::TempRoot& root)
{
    const std::string f = root.read(std::string(kDir) + "BlogEvt.dat");
    std::vector<std::pair<uint32_t, std::string>> found;
    for (size_t at = 0; at + sizeof(BatchEventRecord) <= f.size(); at += sizeof(BatchEventRecord)) {
        BatchEventRecord e{};
        std::memcpy(&e, f.data() + at, sizeof e);
        // A record with time 0 counts as an empty place of the ring.
        if (e.time != 0 && e.cause == kEvtWarmStart)
            found.emplace_back(e.sequence, std::string(reinterpret_cast<const char*>(e.newValue)));
    }
    // The position in a ring file says nothing about age once the ring has wrapped, so the pairs
    // are ordered by sequence number.
    std::sort(found.begin(), found.end());
    std::vector<std::string> texts;
    for (auto& p : found)
        texts.push_back(p.second);
    return texts;
}

template <typename F>
bool WaitFor(F&& done, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    // Asks once more after the deadline, so that a condition met during the last sleep still
    // counts.
    return done();
}

class BatchLogKill : public qx::test::TempRootTest {};

TEST_F(BatchLogKill, ABatchGoesOnFromItsWarmFileAfterSigkill)
{
    const auto limit = std::getenv("QX_EMULATED") != nullptr ? 120s : 30s;
    WriteTable(root);
    // With a month trigger a batch is unlikely to end during the test; a new batch would break the
    // comparison of batchStart below.
    WriteBlogFiles(root, kDir, RunningGroup(kTrigMonth), LogOf(1), {Column(kColSum, Register{0, 9, 34})});
    Warm first;
    {
        DeviceProcess dev(root);
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE(WaitFor([&] { return ReadWarm(root).samples >= 3; }, limit)) << dev.Log();
        dev.Signal(SIGKILL);
        dev.Exit();
        // Read again after the kill, since samples may have been saved after the poll that ended
        // the wait.
        first = ReadWarm(root);
    }
    ASSERT_TRUE(first.ok);
    EXPECT_NE(first.batchStart, 0u);
    // Sum and sample count must have been saved in step: 3 samples give exactly 900.
    EXPECT_DOUBLE_EQ(first.value, kSummed * first.samples);
    EXPECT_EQ(StartEvents(root), std::vector<std::string>{"NO Warm File"});
    {
        DeviceProcess dev(root);
        ASSERT_TRUE(dev.ok());
        // Waits for both conditions because the samples and the start event come from two
        // different files.
        ASSERT_TRUE(WaitFor(
            [&] { return ReadWarm(root).samples >= first.samples + 2 && StartEvents(root).size() == 2; }, limit))
            << dev.Log();
        dev.Signal(SIGKILL);
        dev.Exit();
    }
    const Warm second = ReadWarm(root);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.batchStart, first.batchStart);
    EXPECT_GE(second.samples, first.samples + 2);
    // Shows that the sum was carried over with the count: from 3 samples (900) to 5 it must read
    // 1500, while a sum begun anew would give 600.
    EXPECT_DOUBLE_EQ(second.value, kSummed * second.samples);
    EXPECT_EQ(StartEvents(root), (std::vector<std::string>{"NO Warm File", "Warm"}));
    // Every record the two runs left in the rings carries its CRC.
    EXPECT_EQ(PythonCheckedRecords(root.host(std::string(kDir) + "BlogEvt.dat"), sizeof(BatchEventRecord)), 2);
    EXPECT_GE(PythonCheckedRecords(root.host(std::string(kDir) + "Log_01_01.dat"), BatchRecordSize(1, 0)), 1);
}

}  // namespace
}  // namespace qx::blogtest
