// Configuration-write scheduling on the file thread: coalescing, immediate
// writes, refusals, dropping, the lock around WriteConfig, the writes made
// when the thread ends and the failure of the mailbox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "sysApp/FileThread.h"
#include "CountingApp.h"

namespace {

using qx::test::CountingApp;
using qx::test::WaitFor;

class FileThreadTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        AppExiting.store(0);
        svc = std::make_unique<CFileThread>();
        ASSERT_TRUE(svc->StartThread());
        ASSERT_EQ(GetWriteCfgService(), svc.get());
    }
    void TearDown() override
    {
        apps.clear();
        svc.reset();
        AppExiting.store(0);
        EXPECT_EQ(GetWriteCfgService(), nullptr);
    }
    CountingApp* Make(uint8_t slot)
    {
        apps.push_back(std::make_unique<CountingApp>(slot));
        apps.back()->ReleaseCreationHold();
        return apps.back().get();
    }

    std::unique_ptr<CFileThread> svc;
    std::vector<std::unique_ptr<CountingApp>> apps;
};

TEST_F(FileThreadTest, TenRequestsWithinASecondGiveOneWriteAtTheFirstDeadline)
{
    CountingApp* app = Make(20);
    const uint64_t first = OSAL_get_time_ms64();
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(ScheduleWriteCfg(app, 5000));
        OSAL_sleep(100);
    }
    EXPECT_EQ(app->writes.load(), 0);
    EXPECT_TRUE(svc->HasTimer(20));
    EXPECT_EQ(svc->PendingCount(), 1u);
    EXPECT_EQ(svc->Activity(20), 4);
    EXPECT_FALSE(OSAL_event_isSet(app->GetWriteConfigEvent()));

    ASSERT_TRUE(WaitFor([&] { return app->writes.load() >= 1; }, 7000));
    const uint64_t at = app->lastWriteMs.load() - first;
    EXPECT_GE(at, 4990u);
    EXPECT_LE(at, 5600u);
    OSAL_sleep(300);
    EXPECT_EQ(app->writes.load(), 1);
    EXPECT_EQ(app->unlockedWrites.load(), 0);
    EXPECT_EQ(app->writerTid.load(), svc->ThreadId());
    EXPECT_FALSE(svc->HasTimer(20));
    EXPECT_EQ(svc->PendingCount(), 0u);
    EXPECT_EQ(svc->Activity(20), 3);
    EXPECT_EQ(app->WritePending().load(), 0);
    EXPECT_TRUE(OSAL_event_isSet(app->GetWriteConfigEvent()));
}

TEST_F(FileThreadTest, DelayZeroTurnsAPendingWriteIntoAnImmediateOneAndLeavesNoTimer)
{
    CountingApp* app = Make(21);
    ASSERT_TRUE(ScheduleWriteCfg(app, 800));
    ASSERT_TRUE(WaitFor([&] { return svc->HasTimer(21); }, 1000));
    const uint64_t asked = OSAL_get_time_ms64();
    ASSERT_TRUE(ScheduleWriteCfg(app, 0));
    ASSERT_TRUE(WaitFor([&] { return app->writes.load() == 1; }, 1000));
    EXPECT_LT(app->lastWriteMs.load() - asked, 300u);
    EXPECT_FALSE(svc->HasTimer(21));
    OSAL_sleep(1000);  // the old deadline passes without a second write
    EXPECT_EQ(app->writes.load(), 1);
    EXPECT_EQ(svc->PendingCount(), 0u);

    // Every request with delay 0 is a write of its own.
    ASSERT_TRUE(ScheduleWriteCfg(app, 0));
    ASSERT_TRUE(WaitFor([&] { return app->writes.load() == 2; }, 1000));
}

TEST_F(FileThreadTest, RequestsOfObjectsThatAreNotRegisteredAreRefused)
{
    CountingApp* replaced = Make(22);
    CountingApp* current = Make(22);  // registered over the first one
    EXPECT_EQ(svc->RegisteredApp(22), current);
    EXPECT_FALSE(ScheduleWriteCfg(replaced, 0));
    EXPECT_FALSE(ScheduleWriteCfg(replaced, 100));
    EXPECT_EQ(replaced->WritePending().load(), 0);

    // App number 254 has no entry.
    CountingApp* high = Make(254);
    EXPECT_FALSE(RegisterWriteCfgApp(high));
    EXPECT_FALSE(ScheduleWriteCfg(high, 0));

    OSAL_sleep(200);
    EXPECT_EQ(replaced->writes.load() + high->writes.load(), 0);
    EXPECT_TRUE(ScheduleWriteCfg(current, 0));
    EXPECT_TRUE(WaitFor([&] { return current->writes.load() == 1; }, 1000));
}

// An object beside a table app that carries its number (the remote I/O
// app's writer link) has an entry of its own: the owner keeps its entry,
// both are written, and a drop or the end of one leaves the other alone.
TEST_F(FileThreadTest, ACompanionHasAnEntryOfItsOwnBesideItsOwner)
{
    CountingApp* owner = Make(30);
    apps.push_back(std::make_unique<CountingApp>(30, "", 114, AppRole::Companion));
    CountingApp* link = apps.back().get();
    link->ReleaseCreationHold();
    EXPECT_EQ(svc->RegisteredApp(30), owner);
    EXPECT_EQ(owner->WriteEntry(), 30);
    ASSERT_GE(link->WriteEntry(), kWriteCfgApps);
    ASSERT_LT(link->WriteEntry(), kWriteCfgEntries);
    EXPECT_EQ(svc->RegisteredApp(link->WriteEntry()), link);

    ASSERT_TRUE(ScheduleWriteCfg(owner, 300));
    ASSERT_TRUE(ScheduleWriteCfg(link, 300));
    ASSERT_TRUE(WaitFor([&] { return owner->writes.load() == 1 && link->writes.load() == 1; }, 3000));
    EXPECT_EQ(owner->WritePending().load(), 0);
    EXPECT_TRUE(OSAL_event_isSet(owner->GetWriteConfigEvent()));
    EXPECT_EQ(svc->PendingCount(), 0u);
    EXPECT_EQ(svc->Activity(30), 2) << "the link's writes count for its owner's number";

    // Dropping the owner's write leaves the link's pending one.
    ASSERT_TRUE(ScheduleWriteCfg(owner, 5000));
    ASSERT_TRUE(ScheduleWriteCfg(link, 400));
    EXPECT_TRUE(StopFileWrite(owner));
    ASSERT_TRUE(WaitFor([&] { return link->writes.load() == 2; }, 3000));
    EXPECT_EQ(owner->writes.load(), 1);
    EXPECT_FALSE(WriteCfgQueued(owner));

    // The link goes: its entry serves the next one, the owner's stays.
    const uint16_t entry = link->WriteEntry();
    apps.pop_back();
    EXPECT_EQ(svc->RegisteredApp(entry), nullptr);
    apps.push_back(std::make_unique<CountingApp>(30, "", 114, AppRole::Companion));
    EXPECT_EQ(apps.back()->WriteEntry(), entry);
    EXPECT_EQ(svc->RegisteredApp(30), nullptr) << "the drop cleared the owner's registration";

    // Entries run out: a companion beyond them is refused, not put in a
    // table app's entry.
    std::vector<std::unique_ptr<CountingApp>> more;
    for (uint32_t i = 1; i < kWriteCfgCompanions; ++i)
        more.push_back(std::make_unique<CountingApp>(31, "", 114, AppRole::Companion));
    for (const auto& m : more)
        EXPECT_LT(m->WriteEntry(), kWriteCfgEntries);
    CountingApp extra(31, "", 114, AppRole::Companion);
    EXPECT_EQ(extra.WriteEntry(), CqxBaseApp::kNoWriteEntry);
    EXPECT_EQ(svc->RegisteredApp(31), nullptr);
    EXPECT_FALSE(ScheduleWriteCfg(&extra, 0));
}

// What a deletion may wait for: only a write of this very object that the
// running thread will make.
TEST_F(FileThreadTest, OnlyAWriteOfTheRegisteredObjectCountsAsQueued)
{
    CountingApp* app = Make(32);
    EXPECT_FALSE(WriteCfgQueued(app));
    ASSERT_TRUE(ScheduleWriteCfg(app, 5000));
    EXPECT_TRUE(WriteCfgQueued(app));
    // A flag left on an object the entry no longer holds never clears.
    CountingApp* newer = Make(32);
    EXPECT_FALSE(WriteCfgQueued(app));
    EXPECT_FALSE(WriteCfgQueued(newer));
    EXPECT_EQ(app->WritePending().load(), 1);
    // Made at once on request (what a deletion asks), not at its deadline.
    ASSERT_TRUE(ScheduleWriteCfg(newer, 5000));
    ASSERT_TRUE(ScheduleWriteCfg(newer, 0));
    ASSERT_TRUE(WaitFor([&] { return newer->writes.load() == 1; }, 1000));
    EXPECT_FALSE(WriteCfgQueued(newer));
    svc->StopThread();
    EXPECT_FALSE(WriteCfgQueued(newer));
}

TEST_F(FileThreadTest, NoRequestIsTakenBeforeTheMailboxOrAfterTheThreadEnded)
{
    CountingApp* app = Make(23);
    svc->StopThread();
    EXPECT_FALSE(svc->ThreadRunning());
    EXPECT_FALSE(ScheduleWriteCfg(app, 0));
    EXPECT_FALSE(ScheduleWriteCfg(app, 100));
    EXPECT_EQ(app->WritePending().load(), 0);
    EXPECT_FALSE(StopFileWrite(app));
    EXPECT_FALSE(svc->RequestWriteCfgFlush());
    EXPECT_FALSE(svc->RequestFileThreadExit());

    CFileThread fresh;  // nothing created yet
    SetWriteCfgService(&fresh);
    EXPECT_FALSE(RegisterWriteCfgApp(app));
    EXPECT_FALSE(ScheduleWriteCfg(app, 0));
    SetWriteCfgService(nullptr);
    // A second start of the same service takes requests again.
    ASSERT_TRUE(svc->StartThread());
    EXPECT_TRUE(RegisterWriteCfgApp(app));
    EXPECT_TRUE(ScheduleWriteCfg(app, 0));
    EXPECT_TRUE(WaitFor([&] { return app->writes.load() == 1; }, 1000));
}

TEST_F(FileThreadTest, StoppingTheThreadWritesEveryPendingConfigurationFirst)
{
    CountingApp* a = Make(30);
    CountingApp* b = Make(31);
    CountingApp* c = Make(32);
    for (CountingApp* app : {a, b, c})
        ASSERT_TRUE(ScheduleWriteCfg(app, 60000));
    ASSERT_TRUE(WaitFor([&] { return svc->PendingCount() == 3; }, 1000));
    const uint64_t t0 = OSAL_get_time_ms64();
    svc->StopThread();
    EXPECT_LT(OSAL_get_time_ms64() - t0, 2000u);
    EXPECT_FALSE(svc->ThreadRunning());
    for (CountingApp* app : {a, b, c}) {
        EXPECT_EQ(app->writes.load(), 1);
        EXPECT_TRUE(OSAL_event_isSet(app->GetWriteConfigEvent()));
    }
    EXPECT_EQ(svc->PendingCount(), 0u);
}

TEST_F(FileThreadTest, ARequestRacingTheEndIsWrittenOrRefusedNeverLost)
{
    CountingApp* app = Make(33);
    for (int round = 0; round < 25; ++round) {
        if (round > 0) {
            ASSERT_TRUE(svc->StartThread());
            ASSERT_TRUE(RegisterWriteCfgApp(app));
        }
        const int before = app->writes.load();
        std::atomic<bool> go{true};
        std::atomic<int> accepted{0};
        std::thread asker([&] {
            while (go.load()) {
                if (ScheduleWriteCfg(app, 0))
                    accepted.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        OSAL_sleep(10);
        svc->StopThread();
        OSAL_sleep(5);
        go.store(false);
        asker.join();
        // Each accepted request is a write of its own (delay 0 is never
        // absorbed): fewer writes means an accepted request was lost.
        EXPECT_EQ(app->writes.load() - before, accepted.load()) << "round " << round;
        EXPECT_EQ(app->WritePending().load(), 0);
    }
}

TEST_F(FileThreadTest, StopFileWriteDropsAPendingWriteAndUnregisters)
{
    CountingApp* idle = Make(40);
    EXPECT_FALSE(StopFileWrite(idle));  // nothing pending
    EXPECT_EQ(svc->RegisteredApp(40), idle);

    CountingApp* app = Make(41);
    ASSERT_TRUE(ScheduleWriteCfg(app, 300));
    EXPECT_TRUE(StopFileWrite(app));
    EXPECT_EQ(OSAL_waitOne(app->GetWriteConfigEvent(), 2000), OSAL_WAIT_OBJECT_0);
    // The event is set just before the app is unregistered.
    EXPECT_TRUE(WaitFor([&] { return svc->RegisteredApp(41) == nullptr; }, 1000));
    EXPECT_FALSE(svc->HasTimer(41));
    OSAL_sleep(500);
    EXPECT_EQ(app->writes.load(), 0);
    EXPECT_EQ(svc->PendingCount(), 0u);
    EXPECT_FALSE(ScheduleWriteCfg(app, 0));
}

// An app that failed its start is deleted at once after its drop request;
// the app built next in its slot must keep its own writes.
TEST_F(FileThreadTest, ALateDropRequestLeavesTheNextAppOfTheSlotAlone)
{
    CountingApp* blocker = Make(91);
    blocker->onWrite = [](CountingApp&) { OSAL_sleep(300); };
    ASSERT_TRUE(ScheduleWriteCfg(blocker, 0));
    ASSERT_TRUE(WaitFor([&] { return svc->Activity(91) == 3; }, 1000));  // inside its write

    auto failed = std::make_unique<CountingApp>(90);
    failed->ReleaseCreationHold();
    ASSERT_TRUE(ScheduleWriteCfg(failed.get(), 100));
    EXPECT_TRUE(StopFileWrite(failed.get()));
    failed.reset();
    CountingApp* next = Make(90);
    ASSERT_TRUE(ScheduleWriteCfg(next, 100));

    EXPECT_TRUE(WaitFor([&] { return next->writes.load() == 1; }, 2000));
    EXPECT_EQ(svc->RegisteredApp(90), next);
    EXPECT_TRUE(ScheduleWriteCfg(next, 0));
    EXPECT_TRUE(WaitFor([&] { return next->writes.load() == 2; }, 1000));
}

TEST_F(FileThreadTest, StopFileWriteOnTheFileThreadDropsAtOnce)
{
    CountingApp* victim = Make(42);
    CountingApp* deleter = Make(43);
    std::atomic<int> answer{-1};
    deleter->onWrite = [&](CountingApp&) { answer.store(StopFileWrite(victim) ? 1 : 0); };
    ASSERT_TRUE(ScheduleWriteCfg(victim, 400));
    ASSERT_TRUE(WaitFor([&] { return svc->HasTimer(42); }, 1000));
    ASSERT_TRUE(ScheduleWriteCfg(deleter, 0));
    ASSERT_TRUE(WaitFor([&] { return deleter->writes.load() == 1; }, 1000));
    EXPECT_EQ(answer.load(), 0);
    EXPECT_FALSE(svc->HasTimer(42));
    EXPECT_EQ(svc->RegisteredApp(42), nullptr);
    OSAL_sleep(600);
    EXPECT_EQ(victim->writes.load(), 0);
}

TEST_F(FileThreadTest, WriteConfigWaitsForTheAppLockAndAChangeDuringItIsWrittenAgain)
{
    CountingApp* app = Make(50);
    uint64_t released = 0;
    std::thread holder([&] {
        ASSERT_TRUE(AccessLockOwn(app, true, kLockWaitForever));
        ASSERT_TRUE(ScheduleWriteCfg(app, 0));
        OSAL_sleep(300);
        released = OSAL_get_time_ms64();
        AccessUnlockOwn(app, true);
    });
    holder.join();
    ASSERT_TRUE(WaitFor([&] { return app->writes.load() == 1; }, 2000));
    EXPECT_GE(app->lastWriteMs.load(), released);
    EXPECT_EQ(app->unlockedWrites.load(), 0);

    // A request made while the write runs is pending again afterwards: the
    // event stays reset until its own write.
    std::atomic<bool> eventSetAfterFirst{true};
    app->onWrite = [&](CountingApp& self) {
        if (self.writes.load() == 1) {
            ScheduleWriteCfg(&self, 200);
        }
    };
    ASSERT_TRUE(ScheduleWriteCfg(app, 0));
    ASSERT_TRUE(WaitFor([&] { return app->writes.load() == 2; }, 1000));
    OSAL_sleep(50);
    eventSetAfterFirst.store(OSAL_event_isSet(app->GetWriteConfigEvent()));
    EXPECT_FALSE(eventSetAfterFirst.load());
    ASSERT_TRUE(WaitFor([&] { return app->writes.load() == 3; }, 1000));
    EXPECT_TRUE(WaitFor([&] { return OSAL_event_isSet(app->GetWriteConfigEvent()); }, 200));
}

TEST_F(FileThreadTest, RequestsWhileTheProcessExitsAreWrittenAtOnce)
{
    CountingApp* early = Make(60);
    CountingApp* late = Make(61);
    ASSERT_TRUE(ScheduleWriteCfg(early, 60000));
    ASSERT_TRUE(WaitFor([&] { return svc->HasTimer(60); }, 1000));
    AppExiting.store(1);
    // A write waiting for its deadline is made once the exit is seen.
    EXPECT_TRUE(WaitFor([&] { return early->writes.load() == 1; }, 3000));
    const uint64_t asked = OSAL_get_time_ms64();
    ASSERT_TRUE(ScheduleWriteCfg(late, 60000));
    ASSERT_TRUE(WaitFor([&] { return late->writes.load() == 1; }, 1000));
    EXPECT_LT(late->lastWriteMs.load() - asked, 300u);
    EXPECT_FALSE(svc->HasTimer(61));
}

TEST_F(FileThreadTest, AFlushWritesEveryPendingConfigurationNow)
{
    CountingApp* a = Make(70);
    CountingApp* b = Make(71);
    ASSERT_TRUE(ScheduleWriteCfg(a, 60000));
    ASSERT_TRUE(ScheduleWriteCfg(b, 60000));
    ASSERT_TRUE(svc->RequestWriteCfgFlush());
    EXPECT_TRUE(WaitFor([&] { return a->writes.load() == 1 && b->writes.load() == 1; }, 1000));
    EXPECT_EQ(svc->PendingCount(), 0u);
}

TEST_F(FileThreadTest, AnAppDestroyedWithAPendingWriteIsNeverTouched)
{
    CountingApp* keep = Make(80);
    {
        CountingApp gone(81);
        gone.ReleaseCreationHold();
        ASSERT_TRUE(ScheduleWriteCfg(&gone, 150));
        ASSERT_TRUE(WaitFor([&] { return svc->HasTimer(81); }, 1000));
    }
    EXPECT_EQ(svc->RegisteredApp(81), nullptr);
    // The timer fires for an empty entry; the write is dropped.
    EXPECT_TRUE(WaitFor([&] { return !svc->HasTimer(81) && svc->PendingCount() == 0; }, 1000));
    ASSERT_TRUE(ScheduleWriteCfg(keep, 0));
    EXPECT_TRUE(WaitFor([&] { return keep->writes.load() == 1; }, 1000));
}

// Without the thread the mailbox fills up: a refused request must not leave
// the app's pending flag set, or later requests would answer success and
// never be written.
TEST(FileThreadMailbox, AFailedSendAnswersFailureAndKeepsLaterRequestsAlive)
{
    qx::test::TempRoot root;
    AppExiting.store(0);
    CFileThread svc(2);
    ASSERT_TRUE(svc.Create());
    CountingApp a(10), b(11), c(12);
    for (CountingApp* app : {&a, &b, &c})
        app->ReleaseCreationHold();
    EXPECT_TRUE(ScheduleWriteCfg(&a, 1000));
    EXPECT_TRUE(ScheduleWriteCfg(&b, 1000));
    EXPECT_TRUE(ScheduleWriteCfg(&a, 1000));  // coalesced, nothing sent
    EXPECT_FALSE(ScheduleWriteCfg(&c, 1000));
    EXPECT_EQ(c.WritePending().load(), 0);
    EXPECT_TRUE(OSAL_event_isSet(c.GetWriteConfigEvent()));
    EXPECT_FALSE(ScheduleWriteCfg(&c, 1000));  // still refused, not absorbed

    ASSERT_TRUE(svc.StartThread());
    ASSERT_TRUE(WaitFor([&] { return svc.HasTimer(10) && svc.HasTimer(11); }, 1000));
    EXPECT_TRUE(ScheduleWriteCfg(&c, 100));
    EXPECT_TRUE(WaitFor([&] { return c.writes.load() == 1; }, 1000));
    EXPECT_TRUE(svc.RequestWriteCfgFlush());
    EXPECT_TRUE(WaitFor([&] { return a.writes.load() == 1 && b.writes.load() == 1; }, 1000));
    svc.StopThread();
}

}  // namespace

// ---- Commits: a host's write answered once it is stored ----------------------------------

TEST_F(FileThreadTest, ACommitMakesAPendingWriteNowAndReturnsOnceItIsDone)
{
    CountingApp* app = Make(60);
    EXPECT_TRUE(app->CommitConfig(1000));  // nothing waits
    EXPECT_EQ(app->writes.load(), 0);
    ASSERT_TRUE(ScheduleWriteCfg(app, 60000));
    const uint64_t asked = OSAL_get_time_ms64();
    EXPECT_TRUE(app->CommitConfig(5000));
    EXPECT_EQ(app->writes.load(), 1);
    EXPECT_LT(app->lastWriteMs.load() - asked, 1000u);
    EXPECT_FALSE(svc->HasTimer(60));
}

TEST_F(FileThreadTest, ACommitWaitsForTheWriteUnderWay)
{
    // The write has taken its request (nothing is pending any more) but its
    // file is not in place yet: a commit made now waits for its end.
    CountingApp* app = Make(61);
    std::atomic<bool> writing{false};
    std::atomic<uint64_t> ended{0};
    app->onWrite = [&](CountingApp&) {
        writing.store(true);
        OSAL_sleep(300);
        ended.store(OSAL_get_time_ms64());
    };
    ASSERT_TRUE(ScheduleWriteCfg(app, 0));
    ASSERT_TRUE(WaitFor([&] { return writing.load(); }, 2000));
    EXPECT_EQ(app->WritePending().load(), 0);
    EXPECT_TRUE(app->CommitConfig(5000));
    const uint64_t returned = OSAL_get_time_ms64();
    ASSERT_NE(ended.load(), 0u);
    EXPECT_GE(returned, ended.load());
    EXPECT_EQ(app->writes.load(), 1);
}

TEST_F(FileThreadTest, AWriteTheStorageRefusesFailsTheCommitAndIsMadeAgainUntilStored)
{
    // The app's file lies below a folder that is a file: its replacing write
    // cannot be made until the file is gone.
    root.write("/qxData/Blocker", "x");
    CountingApp* app = Make(62);
    std::atomic<int> stored{0};
    app->onWrite = [&](CountingApp&) {
        if (FileWriteAtomic("\\Blocker\\Counting.cfg", "cfg", 3))
            stored.fetch_add(1);
    };
    ASSERT_TRUE(ScheduleWriteCfg(app, 60000));
    EXPECT_FALSE(app->CommitConfig(5000));
    EXPECT_EQ(app->writes.load(), 1);
    EXPECT_FALSE(app->LastConfigWriteOk());
    // Still waiting for the storage: a later commit tries again and fails.
    EXPECT_TRUE(app->ConfigWriteWaiting());
    EXPECT_FALSE(app->CommitConfig(5000));
    EXPECT_EQ(app->writes.load(), 2);
    // Room again: the retry of the file thread stores it without a commit.
    std::filesystem::remove(root.host("/qxData/Blocker"));
    ASSERT_TRUE(WaitFor([&] { return stored.load() == 1; }, 8000));
    EXPECT_TRUE(WaitFor([&] { return app->LastConfigWriteOk(); }, 1000));
    EXPECT_TRUE(app->CommitConfig(5000));
    EXPECT_EQ(root.read("/qxData/Blocker/Counting.cfg"), "cfg");
}
