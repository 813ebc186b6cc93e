// The IEC app in a real app table: its configuration file, resource
// numbers, and the runtime it starts, watches and stops (the simulated
// runtime installed in the test root).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iecApp/IecAppFixture.h"
#include "iecApp/iecApp.h"
#include "qxBaseApp/TableFixture.h"
#include "qxCommon/AppLock.h"

namespace qx::test {
namespace {

TEST_F(IecAppTest, WithoutAFileTheDefaultsAreWritten)
{
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    // A missing file is reported and marks the configuration dirty, but the app still starts with
    // defaults and a resource number.
    EXPECT_EQ(app->StatusText(), "Could not restore configuration on startup");
    EXPECT_TRUE(app->ConfigDirty());
    EXPECT_EQ(app->ResourceNumber(), 1);
    char part[65];
    EXPECT_EQ(app->GetPartNumber(part), 11);
    app->WriteConfig();
    const std::string f = Cfg();
    // No indirect entries follow the block, which agrees with the count of 0 checked below.
    ASSERT_EQ(f.size(), 3 + kIecBlockSize);
    EXPECT_EQ(f.substr(0, 3), Header(13, 3));
    const IecConfigBlock b = Stored(f);
    EXPECT_EQ(b.resourceNumber, 1);
    EXPECT_EQ(b.annunciatorMode, 2);
    EXPECT_EQ(b.fixedAnnunciator, 'U');
    EXPECT_EQ(b.lastKernelState, 1);
    EXPECT_EQ(b.indirectCount, 0u);
    // Only a successful write clears the mark.
    EXPECT_FALSE(app->ConfigDirty());
}

TEST_F(IecAppTest, FilesLoadWithTheirIndirectTables)
{
    IecConfigBlock v1{};
    std::strcpy(v1.name, "Old");
    v1.resourceNumber = 1;
    v1.indirectCount = 2;
    v1.annunciatorMode = 7;  // past the 220 bytes of version 1: not read
    IecConfigBlock five{};
    five.resourceNumber = 1;
    five.indirectCount = 5;
    IecConfigBlock huge = five;
    // Multiplied by 4 bytes per entry this would overflow 32 bits, so the count has to be limited
    // before it is used as a size.
    huge.indirectCount = 0xFFFFFFFFu;
    IecConfigBlock unterminated = five;
    unterminated.indirectCount = 0;
    // Fills the texts to the last byte, so reading them as C strings would run on into the next
    // fields unless the load ends them.
    std::memset(unterminated.name, 'N', sizeof unterminated.name);
    std::memset(unterminated.resourceName, 'R', sizeof unterminated.resourceName);
    const struct {
        const char* what;
        std::string file;
        std::vector<uint32_t> table;
        const char* name;
    } kCases[] = {
        {"version 1", Header(13, 1) + BlockBytes(v1, kIecBlockSizeV1) + U32s({0x01020304, 0x05060708}),
         {0x01020304, 0x05060708}, "Old"},
        {"count 5, file ends after the block", Header(13, 3) + BlockBytes(five), {0, 0, 0, 0, 0}, ""},
        {"count 5, two entries", Header(13, 3) + BlockBytes(five) + U32s({9, 8}), {9, 8, 0, 0, 0}, ""},
        {"count beyond any table", Header(13, 3) + BlockBytes(huge) + U32s({1}),
         std::vector<uint32_t>(kIecMaxIndirects, 0), ""},
        {"texts without an end", Header(13, 3) + BlockBytes(unterminated), {}, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
    };
    for (const auto& c : kCases) {
        WriteCfg(c.file);
        CiecApp* app = Start(10);
        ASSERT_NE(app, nullptr) << c.what;
        std::vector<uint32_t> expected = c.table;
        // The file holds a single entry, 1, and the rest of the limited table stays zero.
        if (std::string(c.what) == "count beyond any table")
            expected[0] = 1;
        EXPECT_EQ(app->Indirects(), expected) << c.what;
        char name[65] = {};
        app->GetName(name);
        // An empty name in the table means that the name is not checked for this case.
        if (c.name[0] != 0) {
            EXPECT_STREQ(name, c.name) << c.what;
        }
        EXPECT_EQ(std::strlen(app->Config().resourceName) < 65, true) << c.what;
        EXPECT_NE(app->StatusText(), "Could not restore configuration on startup") << c.what;
        app->WriteConfig();
        const std::string f = Cfg();
        // The written file carries the whole table, whatever the loaded one held: a count of 5
        // with two entries on disk comes back with all five, 20 bytes after the block.
        EXPECT_EQ(f.size(), 3 + kIecBlockSize + 4 * expected.size()) << c.what;
        const IecConfigBlock b = Stored(f);
        EXPECT_EQ(b.autoStart, 0) << c.what;
        EXPECT_EQ(b.skipPoolCopy, 0) << c.what;
        // The loaded blocks have 0 here, which the load replaces with 2.
        EXPECT_EQ(b.ioThreads, 2) << c.what;
        EXPECT_EQ(b.indirectCount, expected.size()) << c.what;
        if (std::string(c.what) == "version 1") {
            // The 7 lies beyond the part of the block that version 1 stores, so it must not turn
            // up here.
            EXPECT_EQ(b.annunciatorMode, 0) << c.what;
        }
        // The next case uses the same slot and the same file, and must load it anew.
        DeleteApp(10, false, 0);
    }
}

TEST_F(IecAppTest, ResourceNumbersAreUniqueAndTheSearchEnds)
{
    IecConfigBlock one{};
    one.resourceNumber = 1;
    // Both files claim number 1. The app started first keeps it; the second moves to 2 and is
    // dirty until the new number is written.
    WriteCfg(Header(13, 3) + BlockBytes(one), 1);
    WriteCfg(Header(13, 3) + BlockBytes(one), 2);
    CiecApp* first = Start(10);
    // Type 110 is also an IEC app and draws from the same numbers.
    CiecApp* second = Start(11, 110);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->ResourceNumber(), 1);
    EXPECT_EQ(second->ResourceNumber(), 2);
    EXPECT_TRUE(second->ConfigDirty());
    second->WriteConfig();
    EXPECT_EQ(Stored(Cfg(2)).resourceNumber, 2);
    EXPECT_NE(first->InstanceNumber(), second->InstanceNumber());
    // Eleven numbers only: a twelfth app gets none and says so.
    for (uint8_t s = 12; s < 21; ++s)
        ASSERT_NE(Start(s), nullptr);
    // Slots 10 to 20 have used up all eleven numbers. The app still starts, but with number 0,
    // which means none.
    CiecApp* twelfth = Start(21);
    ASSERT_NE(twelfth, nullptr);
    EXPECT_EQ(twelfth->ResourceNumber(), 0);
    EXPECT_EQ(twelfth->StatusText(), "No free resource number, not connected");
    // Valid numbers run from 1 to 11, so 0 and 12 are never free.
    EXPECT_FALSE(twelfth->IsResourceNumberFree(0));
    EXPECT_FALSE(twelfth->IsResourceNumberFree(12));
}

TEST_F(IecAppTest, DesiredStatesFollowTheirRules)
{
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    const struct {
        int state;
        bool result;
        // The state held afterwards, which does not always follow the result: 5 is refused and the
        // earlier 3 stays, while -1 also returns false but is stored.
        int stored;
    } kCases[] = {{3, true, 3}, {5, false, 3}, {-1, false, -1}, {1, true, 1}};
    for (const auto& c : kCases) {
        EXPECT_EQ(app->SetDesiredKernelState(c.state), c.result) << c.state;
        EXPECT_EQ(app->DesiredState(), c.stored) << c.state;
    }
    // The last row left state 1, which has the shorter delay; state 2 waits 300.
    EXPECT_EQ(app->GetStepDelay(), 200u);
    app->SetDesiredKernelState(2);
    EXPECT_EQ(app->GetStepDelay(), 300u);
}

TEST_F(IecAppTest, RepeatedFailuresRestartTheRuntimeWithStaggeredPauses)
{
    CiecApp* one = Start(10);
    CiecApp* two = Start(11);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->ResourceNumber(), 2);
    const struct {
        CiecApp* app;
        int failures, desired;
        bool restarts;
        // Recovery needs both seven failures and a desired state of 3. The pauses of resources 1
        // and 2 lie 750 ms apart, so that the apps do not come back at the same moment.
        uint32_t pause;
    } kCases[] = {
        {one, 6, 3, false, 0}, {one, 7, 1, false, 0}, {one, 7, 3, true, 1750}, {two, 7, 3, true, 2500},
    };
    for (const auto& c : kCases) {
        CiecApp* other = c.app == one ? two : one;
        // Counts up from zero, which holds because each round ends with a restart.
        while (c.app->Failures() < c.failures)
            c.app->CountFailure();
        // One failure on the other app, far below the limit, makes it visible that a restart
        // clears its count as well.
        other->CountFailure();
        c.app->SetDesiredKernelState(c.desired);
        // The restart count keeps growing from case to case, so only the change is compared.
        const int restarts = c.app->RestartCount();
        EXPECT_EQ(c.app->CheckRecoveryTrigger(), c.restarts) << c.failures << "/" << c.desired;
        EXPECT_EQ(c.app->RestartCount(), restarts + (c.restarts ? 1 : 0));
        if (c.restarts) {
            EXPECT_EQ(c.app->LastRecoveryPauseMs(), c.pause);
            EXPECT_EQ(c.app->Failures(), 0);
            EXPECT_EQ(other->Failures(), 0);
            // Both apps share one runtime. When one restarts it, the other has lost its resource
            // too and must load it again.
            EXPECT_TRUE(other->ReloadPending());
        }
        one->RestartRuntime();  // every failure count back to 0
    }
}

TEST_F(IecAppTest, AFailedWriteIsShownAndAskedForAgain)
{
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    // A directory of that name makes the write fail even for root, whom file permissions would not
    // stop.
    OSAL_makeDirs(root.host("/qxData/IEC-1/IEC.cfg"));  // a directory where the file goes
    app->WriteConfig();
    EXPECT_EQ(app->StatusText(), "Error saving current config");
    // Staying dirty is what gets the write asked for again.
    EXPECT_TRUE(app->ConfigDirty());
    ::rmdir(root.host("/qxData/IEC-1/IEC.cfg").c_str());
    app->WriteConfig();
    EXPECT_FALSE(app->ConfigDirty());
    EXPECT_EQ(Cfg().size(), 3 + kIecBlockSize);
}

TEST_F(IecAppTest, TheColdSaveTakesTheWholeDirectory)
{
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    app->WriteConfig();
    root.write("/qxData/IEC-1/IsaGraf/res.bin", "resource");
    // A file that is only in the cold copy must be gone afterwards, so the save replaces the
    // directory and does not merge into it.
    root.write("/Flash/qxCold/IEC-1/stale.txt", "old");
    app->SaveConfigToCold();
    EXPECT_EQ(root.read("/Flash/qxCold/IEC-1/IEC.cfg"), Cfg());
    EXPECT_EQ(root.read("/Flash/qxCold/IEC-1/IsaGraf/res.bin"), "resource");
    EXPECT_FALSE(root.exists("/Flash/qxCold/IEC-1/stale.txt"));
}

class IecRuntimeTest : public IecAppTest {
protected:
    // Built after the base class, which owns root, and before SetUp, so the simulated runtime is
    // in place when the first app starts.
    IecSim sim{root};
};

TEST_F(IecRuntimeTest, TheRuntimeIsStartedAndStartedAgainAfterItsExit)
{
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    // The counter is static and may already hold starts from earlier tests.
    const uint32_t starts = CiecApp::RuntimeStartCount();
    // With threads off, this one step does what the server thread would do, here starting the
    // runtime.
    app->ServerStep();
    const int32_t pid = CiecApp::RuntimePid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(CiecApp::RuntimeStartCount(), starts + 1);
    // The log appears once the runtime is really working; the process id alone shows only that it
    // was created.
    ASSERT_TRUE(WaitUntil([&] { return root.exists("/dev/iec/requests.log"); }));
    EXPECT_EQ(root.read("/dev/iec/pid"), std::to_string(pid) + "\n");
    EXPECT_TRUE(root.exists("/var/run/IsaGraf"));

    sim.Knob("exit", "3");
    ASSERT_TRUE(WaitUntil([&] { return HasEnded(pid); }));
    // Taken back before the next step, or the new runtime would exit as well.
    sim.Unknob("exit");
    // Cleared so that the check further down can only see a mark set by the restart.
    app->ClearReloadPending();
    app->ServerStep();
    EXPECT_NE(DebugLog().find("Resource 1: OOOPS ISaGRAF has exited"), std::string::npos);
    // The exit code can be logged only by whoever collects the child, so it must still be there
    // for the app after the wait above.
    EXPECT_NE(DebugLog().find("Process " + std::to_string(pid) + " exited 3 or signal 0"), std::string::npos);
    EXPECT_EQ(app->RestartCount(), 1);
    EXPECT_TRUE(app->ReloadPending());
    EXPECT_GT(CiecApp::RuntimePid(), 0);
    EXPECT_NE(CiecApp::RuntimePid(), pid);
    EXPECT_EQ(CiecApp::RuntimeStartCount(), starts + 2);
}

TEST_F(IecRuntimeTest, TheServerBodyThreadStartsTheRuntimeAndTheAppStopsIt)
{
    // Has to come before Start, since the fixture has switched the threads off.
    CiecApp::SetRunThreads(true);
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(app->ServerBody().HasThread());
    ASSERT_TRUE(WaitUntil([] { return CiecApp::RuntimePid() > 0; }));
    const int32_t pid = CiecApp::RuntimePid();
    ASSERT_TRUE(WaitUntil([&] { return root.exists("/dev/iec/requests.log"); }));
    DeleteApp(10, false, 0);
    EXPECT_EQ(CiecApp::RuntimePid(), 0);
    int code = 0, sig = 0;
    // A negative result means there is no such child left, so deleting the app also collected the
    // process and left no zombie.
    EXPECT_LT(OSAL_checkChildProcessStatus(pid, &code, &sig), 0);  // reaped already
}

TEST_F(IecRuntimeTest, OtherChildrenAreLeftToTheirOwners)
{
    // A child of another part of the program (the backup's script).
    std::string sh = "/bin/sh", c = "-c", cmd = "exit 7";
    char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
    OSAL_PROCESS_INFORMATION other{};
    ASSERT_EQ(OSAL_createProcess("/bin/sh", argv, nullptr, nullptr, nullptr, &other, nullptr), 0);
    // The child has ended but is not collected yet. A wait for any child inside the app would now
    // swallow its exit code.
    ASSERT_TRUE(WaitUntil([&] { return HasEnded(other.dwProcessId); }));
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    app->ServerStep();                   // starts the runtime
    app->startIsaGrafConfigManager();    // a start too soon: waits for the recorded one only
    app->ReapRuntimeProcesses();
    app->RestartRuntime();               // stops it
    int code = 0, sig = 0;
    // After a start, a reap and a stop of the runtime, the code 7 must still be there for its
    // owner.
    EXPECT_EQ(OSAL_checkChildProcessStatus(other.dwProcessId, &code, &sig), other.dwProcessId);
    EXPECT_EQ(code, 7);
}

TEST_F(IecRuntimeTest, StoppingByNameIsBounded)
{
    CiecApp* app = Start(10);
    ASSERT_NE(app, nullptr);
    // The first process ends at the TERM signal. The second ignores it, and an ignored signal
    // stays ignored across exec, so sleep ignores it too.
    const struct {
        const char* script;
        uint32_t boundMs;
        bool stops;
    } kCases[] = {{"exec sleep 30", 3000, true}, {"trap '' TERM; exec sleep 30", 4, false}};
    for (const auto& k : kCases) {
        // Starts from the current timings so that only the poll and the bound change; TearDown
        // restores the defaults.
        CiecApp::RuntimeTimings t = CiecApp::GetRuntimeTimings();
        t.pollMs = 1;
        t.stopBoundMs = k.boundMs;  // 4: fewer polls than the kill needs
        CiecApp::SetRuntimeTimings(t);
        std::string sh = "/bin/sh", c = "-c", cmd = k.script;
        char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
        OSAL_PROCESS_INFORMATION child{};
        ASSERT_EQ(OSAL_createProcess("/bin/sh", argv, nullptr, nullptr, nullptr, &child, nullptr), 0);
        // The shell has set its signal handling once it runs sleep.
        ASSERT_TRUE(WaitUntil([&] {
            std::ifstream in("/proc/" + std::to_string(child.dwProcessId) + "/comm");
            std::string comm;
            std::getline(in, comm);
            return comm == "sleep";
        }));
        int32_t pid = 0;
        int code = 0, sig = 0;
        EXPECT_EQ(app->StopProcessByName("sh", &pid, &code, &sig, 2), k.stops) << k.script;
        // The process id is reported even when the stop did not succeed in time.
        EXPECT_EQ(pid, child.dwProcessId) << k.script;
        if (!k.stops) {
            EXPECT_FALSE(HasEnded(child.dwProcessId)) << k.script;
            // The surviving process has to be ended and collected here, or it would sleep on after
            // the test.
            OSAL_terminateProcess(child.dwProcessId, 0, 5);
            WaitUntil([&] { return OSAL_checkChildProcessStatus(child.dwProcessId, &code, &sig) != 0; });
        }
    }
}

TEST_F(IecRuntimeTest, TheLastAppStopsTheRuntime)
{
    CiecApp* one = Start(10);
    ASSERT_NE(Start(11), nullptr);
    ASSERT_NE(one, nullptr);
    // One app's step starts the runtime for both.
    one->ServerStep();
    const int32_t pid = CiecApp::RuntimePid();
    ASSERT_GT(pid, 0);
    DeleteApp(11, false, 0);
    // Deleting one of two apps must leave the same process running, not a restarted one.
    EXPECT_EQ(CiecApp::RuntimePid(), pid);
    EXPECT_GT(OSAL_getProcIdByName("ISaGRAF"), 0);
    DeleteApp(10, false, 0);
    EXPECT_EQ(CiecApp::RuntimePid(), 0);
    // -1 means that no process of that name exists, so the runtime is gone from the system and not
    // just forgotten by the app.
    EXPECT_EQ(OSAL_getProcIdByName("ISaGRAF"), -1);
}

}  // namespace
}  // namespace qx::test
