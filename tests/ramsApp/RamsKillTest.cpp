// The program with an Alarm System app whose one definition drives its own
// input (x == 0 written back as its output: it sets every second pass and
// each set is logged), killed with SIGKILL while it writes and started
// again on the same root: every file is whole, old or new, and the log
// goes on.
#include <chrono>
#include <cstring>
#include <thread>

#include "RamsFixture.h"
#include "process/DeviceProcess.h"

namespace qx::ramstest {
namespace {

using namespace std::chrono_literals;
using qx::proctest::DeviceProcess;

constexpr const char* kAlarmDir = "/qxData/Alarms/";
// Must be the index of the type 8 row in WriteTable, since the definition also names this slot as
// its own input and output.
constexpr uint8_t kSlot = 4;
constexpr uint32_t kCap = 50;

// Builds the two start-up files by slot: 16 records of 66 bytes (a type byte and 65 bytes of row
// text) and 16 option texts of 65 bytes, 1056 and 1040 bytes in all.
void WriteTable(const qx::test::TempRoot& root)
{
    const struct {
        uint8_t type;
        const char* row;
    } rows[] = {{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir =  \\Comm-2"}, {3, "Dir = \\Comm-3"},
                {8, "Dir = \\Alarms"}};
    std::string table, options;
    for (size_t slot = 0; slot < 16; ++slot) {
        std::string rec(66, '\0');
        // 0xFF stays as the type of the slots without a row, here 5 to 15.
        rec[0] = static_cast<char>(0xFF);
        std::string opt(65, '\0');
        if (slot < sizeof rows / sizeof rows[0]) {
            rec[0] = static_cast<char>(rows[slot].type);
            std::memcpy(&rec[1], rows[slot].row, std::strlen(rows[slot].row));
        }
        if (slot == kSlot)
            std::memcpy(&opt[0], "delay=0", 7);
        table += rec;
        options += opt;
    }
    root.write("/qxData/appTable.cfg", table);
    root.write("/qxData/appOptions.cfg", options);
}

void WriteAlarmFiles(const qx::test::TempRoot& root)
{
    // Offsets in cfg count from the end of the 3-byte header, so the capacity at 80 lies at 83 in
    // the file, where ExpectWholeFiles looks for it.
    std::string cfg(42228, '\0');
    cfg[65] = 1;  // evaluation on
    const int32_t count = 1;
    std::memcpy(&cfg[76], &count, 4);
    std::memcpy(&cfg[80], &kCap, 4);
    std::memcpy(&cfg[2092], "None", 4);
    root.write(std::string(kAlarmDir) + "Alarms.cfg", std::string("\x08\x08\x00", 3) + cfg);
    AlarmDefinition d{};
    d.compareType = 4;  // x == 0
    d.flags = kDefEnabled | kDefLogged | kDefWriteOutput;
    d.input = d.output = Register{kSlot, 102, 0};
    d.setCounter = -1;
    std::memcpy(d.name, "Flip", 4);
    // Four 16-bit words, the third being the size of the one record that follows. The file is 8 +
    // 133 = 141 bytes.
    const uint16_t head[4] = {8, 4, 133, 0};
    root.write(std::string(kAlarmDir) + "AlmPages.cfg",
               std::string(reinterpret_cast<const char*>(head), 8) + std::string(reinterpret_cast<char*>(&d), sizeof d));
}

// Counts the 124-byte slots in use by a word that is zero in an empty slot. The log is a ring of
// kCap slots, so the count cannot pass 50 however long the program runs. A partial slot at the end
// is not counted.
uint32_t LoggedRecords(const qx::test::TempRoot& root)
{
    const std::string log = root.read(std::string(kAlarmDir) + "AlarmLog.alm");
    uint32_t n = 0;
    for (size_t at = 0; at + 124 <= log.size(); at += 124)
        n += FromBytes<uint32_t>(log, at + 17) != 0 ? 1 : 0;
    return n;
}

// Each file is whole: its size and header are those the app writes.
void ExpectWholeFiles(const qx::test::TempRoot& root)
{
    const std::string cfg = root.read(std::string(kAlarmDir) + "Alarms.cfg");
    EXPECT_EQ(cfg.size(), 3u + 42228);
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x08\x08\x00", 3));
    EXPECT_EQ(FromBytes<uint32_t>(cfg, 3 + 80), kCap);
    const std::string dat = root.read(std::string(kAlarmDir) + "Alarms.dat");
    // The kill may come before this file was first written, so an empty read passes. If there is
    // content, it must be complete.
    if (!dat.empty()) {
        EXPECT_EQ(dat.size(), 3u + 285028);
        EXPECT_EQ(dat.substr(0, 3), std::string("\x08\x08\x00", 3));
    }
    EXPECT_EQ(root.read(std::string(kAlarmDir) + "AlmPages.cfg").size(), 8u + 133);
    // The log has its full size of 50 * 124 = 6200 bytes from the start, however few records it
    // holds.
    EXPECT_EQ(root.read(std::string(kAlarmDir) + "AlarmLog.alm").size(), kCap * 124);
}

template <typename F>
bool WaitFor(F&& done, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
}

class RamsKill : public qx::test::TempRootTest {};

TEST_F(RamsKill, FilesStayWholeAcrossSigkillDuringWrites)
{
    const auto limit = std::getenv("QX_EMULATED") != nullptr ? 120s : 30s;
    WriteTable(root);
    WriteAlarmFiles(root);
    uint32_t before = 0;
    // The second run starts on the files the first kill left behind, so it also shows that the app
    // can load them and go on logging.
    for (int run = 0; run < 2; ++run) {
        DeviceProcess dev(root);
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE(WaitFor([&] { return LoggedRecords(root) >= before + 2; }, limit)) << dev.Log();
        // SIGKILL cannot be caught, so the program gets no chance to finish or flush a file.
        dev.Signal(SIGKILL);
        dev.Exit();
        ExpectWholeFiles(root);
        before = LoggedRecords(root);
    }
    // Each run waits for two records more than the last count: at least 2 after the first, then at
    // least 4.
    EXPECT_GE(before, 4u);
}

}  // namespace
}  // namespace qx::ramstest
