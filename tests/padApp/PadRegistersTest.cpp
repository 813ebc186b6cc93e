// Registers, counts, the log and the four files of the pad control app.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "padApp/PadFixture.h"
#include "qxBaseApp/FileHeaders.h"

namespace qx::test {
namespace {

using PadRegistersTest = PadTest;

// Reads a text register as 64 characters and an end. A refused read gives a marker that differs
// from an empty text.
std::string Text(uint8_t array, uint16_t index)
{
    char area[65] = {};
    if (AppRegisterGet(kPadSlot, array, index, area, sizeof area, RegOrigin::Host) <= 0)
        return "<none>";
    area[64] = 0;
    return area;
}

TEST_F(PadRegistersTest, DefaultsOfAFreshApp)
{
    EXPECT_EQ(U8(0), 0);
    EXPECT_EQ(U8(1), kPadDefaultWells);
    EXPECT_EQ(U8(2), kPadDefaultGroups);
    EXPECT_EQ(U8(3), kPadDefaultLog);
    EXPECT_EQ(U8(4), 0);
    EXPECT_EQ(Text(0, Idx(1, 1)), "Well 1");
    EXPECT_EQ(Text(0, Idx(15, 1)), "Well 15");
    // Field 2 is the name of group 1 itself; field 3 is the name of the group that well 1 belongs
    // to, which is the same group here.
    EXPECT_EQ(Text(0, Idx(1, 2)), "Master");
    EXPECT_EQ(Text(0, Idx(1, 3)), "Master");
    EXPECT_EQ(U8(Idx(1, 11)), 1);
    EXPECT_EQ(U8(Idx(1, 21)), kPadGroupRunning);
    EXPECT_EQ(U8(Idx(1, 22)), 1);
    EXPECT_EQ(U8(Idx(1, 29)), 1);
    EXPECT_EQ(U32(Idx(1, 2)), 600);
    const Register open = Reg(Idx(1, 0));
    EXPECT_TRUE(IsRegisterNull(&open));
    EXPECT_EQ(App()->GetOptions(), NVX_String(L"wait=1.0,delay=2"));
    // Only the first group is called Master by default; added ones are named by their number.
    ASSERT_EQ(SetU8(2, 3), 1);
    EXPECT_EQ(Text(0, Idx(3, 2)), "Group 3");
    EXPECT_EQ(AppRegisterGetType(kPadSlot, 4), RegTypeULONG);
    EXPECT_EQ(AppRegisterGetType(kPadSlot, 5), RegTypeInvalid);
    EXPECT_EQ(AppRegisterGetSize(kPadSlot, 5), 0);
}

// Each row is tried as a read and as a write, and both have to return 0. The rows sit just outside
// a limit or between the fields of a record.
TEST_F(PadRegistersTest, RefusedIndices)
{
    const struct {
        uint8_t array;
        uint16_t index;
        uint32_t size;
    } rows[] = {
        {1, 11, 1},           // a well field of record 0
        {1, 5, 1},            // past the app's own registers
        {1, Idx(16, 10), 1},  // well 16 of 15
        {1, Idx(2, 21), 1},   // group 2 of 1
        {1, Idx(21, 40), 1},  // log entry 21 of 20
        {1, Idx(1, 19), 1},   // no such field
        {2, Idx(1, 2), 4},    // reserved address
        {3, Idx(1, 4), 4},
        {4, Idx(1, 4), 4},
        {0, Idx(16, 1), 65},
        {5, 0, 4},
    };
    for (const auto& r : rows) {
        // The buffer has room for the largest row, the text of 65 bytes.
        uint8_t raw[65] = {};
        EXPECT_EQ(AppRegisterGet(kPadSlot, r.array, r.index, raw, r.size, RegOrigin::Host), 0)
            << int(r.array) << "." << r.index;
        EXPECT_EQ(AppRegisterSet(kPadSlot, r.array, r.index, raw, r.size, RegOrigin::Host), 0)
            << int(r.array) << "." << r.index;
    }
    // The state is read only; the group name of a well in no group is refused.
    EXPECT_EQ(SetU8(Idx(1, 18), 2), 0);
    // A well may name a group that does not exist yet: with one group the 2 is stored, but the
    // group's name can then be neither read nor written through the well.
    ASSERT_EQ(SetU8(Idx(1, 11), 2), 1);
    EXPECT_EQ(Text(0, Idx(1, 3)), "<none>");
    EXPECT_EQ(HostSetText(kPadSlot, 0, Idx(1, 3), "x"), 0);
}

TEST_F(PadRegistersTest, LogSizeAndClear)
{
    TwoWells();
    Waiting(1, true);
    Pass();
    ASSERT_EQ(Log(1)[0], kPadLogReleased);
    // A new log size also empties the log, so the release logged above is gone from record 1.
    ASSERT_EQ(SetU8(3, 30), 1);
    EXPECT_EQ(U8(3), 30);
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(Log(n)[0], 0) << n;
    EXPECT_EQ(U8(Idx(31, 40)), -1);
    // The host may write log fields, which gives the clear below something to remove.
    ASSERT_EQ(SetU8(Idx(2, 40), 4), 1);
    ASSERT_EQ(SetU32(Idx(2, 0), 77), 4);
    // Byte 4 is a command and not a setting: writing 1 clears the entries, it reads back as 0, and
    // the size of 30 stays.
    ASSERT_EQ(SetU8(4, 1), 1);
    EXPECT_EQ(U8(4), 0);
    EXPECT_EQ(Log(2)[0], 0);
    EXPECT_EQ(U32(Idx(2, 0)), 0);
    EXPECT_EQ(U8(3), 30);
}

TEST_F(PadRegistersTest, ResizingKeepsTheFirstRecordsAndDefaultsTheNew)
{
    ASSERT_EQ(HostSetText(kPadSlot, 0, Idx(2, 1), "North"), 65);
    // Group 3 does not exist here; the value only has to survive the resizing.
    ASSERT_EQ(SetU8(Idx(2, 11), 3), 1);
    // Going from 15 wells to 2 and then to 4 keeps records 1 and 2, while 3 and 4 start from
    // defaults and do not bring back old contents.
    ASSERT_EQ(SetU8(1, 2), 1);
    ASSERT_EQ(SetU8(1, 4), 1);
    EXPECT_EQ(Text(0, Idx(2, 1)), "North");
    EXPECT_EQ(U8(Idx(2, 11)), 3);
    EXPECT_EQ(Text(0, Idx(3, 1)), "Well 3");
    EXPECT_EQ(U8(Idx(3, 11)), 1);
    EXPECT_EQ(U8(Idx(5, 11)), -1);
}

TEST_F(PadRegistersTest, LinkingAPlungerAppSetsItsFourAddresses)
{
    // Writing a slot number into field 12 fills the well's open, waiting, release and close
    // addresses.
    ASSERT_EQ(SetU8(Idx(4, 12), 9), 1);
    const struct {
        // Here f is the address field of the well and index the register it must point to in array
        // 1 of the linked app.
        uint16_t f;
        uint16_t index;
    } rows[] = {{0, 25}, {1, 17}, {4, 134}, {3, 138}};
    for (const auto& r : rows) {
        const Register reg = Reg(Idx(4, r.f));
        EXPECT_EQ(reg.app, 9) << r.f;
        EXPECT_EQ(reg.array, 1) << r.f;
        EXPECT_EQ(reg.index, r.index) << r.f;
    }
    // Slot 0 unlinks the app and sets the four addresses back to null.
    ASSERT_EQ(SetU8(Idx(4, 12), 0), 1);
    for (const auto& r : rows) {
        const Register reg = Reg(Idx(4, r.f));
        EXPECT_TRUE(IsRegisterNull(&reg)) << r.f;
    }
}

TEST_F(PadRegistersTest, ACountWriteWhileTheStepHoldsThePadMutexIsRefused)
{
    std::mutex m;
    std::condition_variable cv;
    bool inStep = false, go = false;
    // The hook stops the step halfway and waits for go. Waiting on the condition variable frees
    // the test's own mutex, so the main thread can see inStep and later set go.
    CpadctlApp::SetStepHook([&] {
        std::unique_lock<std::mutex> lock(m);
        inStep = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    });
    std::thread stepper([] { App()->Step(); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return inStep; });
    }
    // These writes must return at once. If they waited for the step, the test would hang, because
    // go is set only after them.
    const int wells = SetU8(1, 3), groups = SetU8(2, 2), log = SetU8(3, 5);
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    stepper.join();
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    CpadctlApp::SetStepHook(nullptr);
    EXPECT_EQ(wells, 0);
    EXPECT_EQ(groups, 0);
    EXPECT_EQ(log, 0);
    EXPECT_EQ(U8(1), kPadDefaultWells);
    EXPECT_EQ(U8(2), kPadDefaultGroups);
    EXPECT_EQ(U8(3), kPadDefaultLog);
    // Well 15 is still there, so the refused count did not shrink the table.
    EXPECT_EQ(U8(Idx(15, 10)), 0);
    // Free again: taken.
    EXPECT_EQ(SetU8(1, 3), 1);
    EXPECT_EQ(U8(1), 3);
}

TEST_F(PadRegistersTest, TheFourFilesHaveTheirSizesAndSurviveARestart)
{
    TwoWells();
    ASSERT_EQ(HostSetText(kPadSlot, 0, Idx(2, 1), "South"), 65);
    ASSERT_EQ(SetU32(Idx(1, 2), 45), 4);
    ASSERT_EQ(HostSetText(kPadSlot, 0, 0, "Pad A"), 65);
    Waiting(1, true);
    Pass();
    SaveNow();
    // The table files start with two headers of 7 bytes. Wells take 14 + 15 * 104 = 1574 bytes,
    // the single group 14 + 128 = 142 and the log 14 + 20 * 8 = 174.
    EXPECT_EQ(File("padctl.cfg").size(), 72u);
    EXPECT_EQ(File("padWell.cfg").size(), 1574u);
    EXPECT_EQ(File("padGrp.cfg").size(), 142u);
    EXPECT_EQ(File("padctl.log").size(), 174u);
    const std::string cfg = File("padctl.cfg");
    EXPECT_EQ(static_cast<uint8_t>(cfg[0]), kPadAppType);
    // Taken before the restart, to compare with the times of the log entry and of the group's last
    // release.
    const uint32_t released = g_padNow.load();

    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(Text(0, 0), "Pad A");
    EXPECT_EQ(U8(0), 1);
    EXPECT_EQ(Text(0, Idx(2, 1)), "South");
    EXPECT_EQ(U32(Idx(1, 2)), 45);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 1, 1}));
    EXPECT_EQ(U32(Idx(1, 0)), released);
    EXPECT_EQ(U32(Idx(1, 3)), released);
    EXPECT_EQ(Reg(Idx(2, 4)).index, ReleaseByte(2));
}

TEST_F(PadRegistersTest, WhatTheSecondsChangedIsWrittenAtShutdown)
{
    TwoWells();
    // Saving before the release means that the files do not hold it yet; only the write at
    // shutdown can bring it through the restart.
    SaveNow();
    Waiting(1, true);
    Pass();
    const uint32_t released = g_padNow.load();
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 1, 1}));
    EXPECT_EQ(U32(Idx(1, 3)), released);
}

TEST_F(PadRegistersTest, ACountOfZeroDeletesItsFile)
{
    // The well, group and log tables each get a value other than the default before the save, and
    // all three files must then exist.
    ASSERT_EQ(SetU8(Idx(1, 10), 1), 1);
    ASSERT_EQ(SetU8(Idx(1, 29), 2), 1);
    ASSERT_EQ(SetU8(3, 5), 1);
    SaveNow();
    ASSERT_TRUE(HasFile("padWell.cfg"));
    ASSERT_TRUE(HasFile("padGrp.cfg"));
    ASSERT_TRUE(HasFile("padctl.log"));
    ASSERT_EQ(SetU8(1, 0), 1);
    ASSERT_EQ(SetU8(3, 0), 1);
    SaveNow();
    EXPECT_FALSE(HasFile("padWell.cfg"));
    EXPECT_FALSE(HasFile("padctl.log"));
    // Only the tables with a count of zero lose their file; the group still has its record.
    EXPECT_TRUE(HasFile("padGrp.cfg"));
    EXPECT_EQ(File("padctl.cfg").size(), 72u);
    ASSERT_EQ(SetU8(0, 1), 1);
    Pass();  // a pad without wells or a log steps
    EXPECT_EQ(U8(Idx(1, 10)), -1);
}

// A table written by hand or by another version: records of another size
// and names without their end.
std::string WellFile(uint16_t recordSize, uint32_t count, uint8_t tag = kPadWellTag, uint8_t type = kPadAppType)
{
    // The first header carries the app type, version and record count, the second the tag, record
    // size and total size of the records.
    const FileHeader7 h{type, kPadVersion, count};
    const FileHeader7 b{tag, recordSize, count * recordSize};
    std::string bytes(reinterpret_cast<const char*>(&h), 7);
    bytes.append(reinterpret_cast<const char*>(&b), 7);
    for (uint32_t k = 0; k < count; ++k) {
        std::string rec(recordSize, '\0');
        // Fills the name up to its last byte with A, B and so on, leaving no end. A record of 60
        // bytes is filled completely.
        std::memset(rec.data(), 'A' + static_cast<int>(k), std::min<size_t>(65, recordSize));
        // Records too short to reach byte 66 carry no group. Otherwise record 1 gets group 2 and
        // record 2 gets group 3.
        if (recordSize > 66)
            rec[66] = static_cast<char>(k + 2);  // the group
        bytes += rec;
    }
    return bytes;
}

// Longer records are read up to the known fields and names are cut to 64 characters. Shorter ones
// give what they have, so the group stays at its default of 1. A wrong tag or app type leaves the
// whole table at its defaults.
TEST_F(PadRegistersTest, TableFilesOfOtherRecordSizesAndNamesWithoutTheirEnd)
{
    const struct {
        const char* what;
        std::string file;
        std::string name1, name2;
        int group2;
    } rows[] = {
        {"longer records", WellFile(110, 2), std::string(64, 'A'), std::string(64, 'B'), 3},
        {"shorter records", WellFile(60, 2), std::string(60, 'A'), std::string(60, 'B'), 1},
        {"another tag", WellFile(104, 2, kPadGroupTag), "Well 1", "Well 2", 1},
        {"another app", WellFile(104, 2, kPadWellTag, 56), "Well 1", "Well 2", 1},
    };
    for (const auto& r : rows) {
        // The app is shut down before the file is written, since its own save at shutdown could
        // overwrite it.
        Shutdown();
        root.write("/qxData/PadCtl-1/padWell.cfg", r.file);
        Restart();
        ASSERT_NE(App(), nullptr) << r.what;
        EXPECT_EQ(Text(0, Idx(1, 1)), r.name1) << r.what;
        EXPECT_EQ(Text(0, Idx(2, 1)), r.name2) << r.what;
        EXPECT_EQ(U8(Idx(2, 11)), r.group2) << r.what;
        // The file holds two records, yet well 3 exists with its default name: a short table does
        // not lower the number of wells.
        EXPECT_EQ(Text(0, Idx(3, 1)), "Well 3") << r.what;
    }
}

}  // namespace
}  // namespace qx::test
