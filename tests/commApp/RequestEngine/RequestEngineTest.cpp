// The request engine alone: when a request is due, what a run leaves in
// its state, and how the request files of a folder load (read only, again
// only when they change, their state kept by name).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commApp/Protocol/RequestEngine/RequestEngine.h"
#include "qxBaseApp/RegConvert.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "sysApp/CountingApp.h"

namespace {

using qx::test::TempRoot;
using qx::test::WaitFor;

RequestState RanAt(uint32_t lastRun)
{
    RequestState s;
    s.lastRun = lastRun;
    s.ran = lastRun != 0;
    return s;
}

TEST(RequestDue, IntervalsComeDueAtTheirMultiplesAndWhenTheClockGoesBack)
{
    struct Case {
        const char* name;
        RequestTrigger trigger;
        uint32_t interval;
        uint32_t lastRun;
        uint32_t now;
        bool due;
    } cases[] = {
        {"never run", RequestTrigger::Interval, 10, 0, 1000, true},
        {"before the next multiple", RequestTrigger::Interval, 10, 1000, 1009, false},
        {"at the next multiple", RequestTrigger::Interval, 10, 1000, 1010, true},
        {"a run late in its interval", RequestTrigger::Interval, 10, 1005, 1010, true},
        {"the clock went back", RequestTrigger::Interval, 10, 1000, 900, true},
        {"interval 0", RequestTrigger::Interval, 0, 0, 1000, false},
        {"every cycle", RequestTrigger::EveryCycle, 0, 1000, 1000, true},
        {"tank: interval 0 never", RequestTrigger::IntervalOrRegister, 0, 0, 1000, false},
        {"tank: at the multiple", RequestTrigger::IntervalOrRegister, 60, 120, 180, true},
        {"tank: between", RequestTrigger::IntervalOrRegister, 60, 120, 179, false},
        {"unknown trigger", RequestTrigger::Never, 10, 0, 1000, false},
    };
    for (const Case& c : cases) {
        const RequestSchedule s{c.trigger, c.interval, {}};
        EXPECT_EQ(RequestDue(s, RanAt(c.lastRun), c.now), c.due) << c.name;
    }
}

TEST(RequestDue, AFailedRunIsNextDueAtItsNextTimeNotAtOnce)
{
    const RequestSchedule every10{RequestTrigger::Interval, 10, {}};
    RequestState s;
    ASSERT_TRUE(RequestDue(every10, s, 1000));
    RequestTry silent;
    silent.result = 255;
    NoteRequestRun(s, silent, 1000);
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.consecutiveFailures, 1u);
    EXPECT_EQ(s.lastResult, 255);
    for (uint32_t t = 1000; t < 1010; ++t)
        EXPECT_FALSE(RequestDue(every10, s, t)) << t;
    EXPECT_TRUE(RequestDue(every10, s, 1010));
    NoteRequestRun(s, silent, 1010);
    EXPECT_EQ(s.consecutiveFailures, 2u);
    RequestTry answered;
    answered.answered = true;
    NoteRequestRun(s, answered, 1020);
    EXPECT_EQ(s.consecutiveFailures, 0u);
    EXPECT_EQ(s.failures, 2u);
    EXPECT_EQ(s.runs, 3u);
    EXPECT_EQ(s.lastRun, 1020u);
}

// ---- Request files -------------------------------------------------------------------

struct TestRecord : RequestRecord {
    std::string text;
};

class RequestFilesTest : public ::testing::Test {
protected:
    void Write(const std::string& name, const std::string& text)
    {
        ASSERT_TRUE(FileWriteAtomic(("\\Req\\" + name).c_str(), text.data(), static_cast<uint32_t>(text.size())));
    }
    // Loads; files holding "bad" are refused.
    bool Reload()
    {
        return engine.Reload("\\Req", records, [&](const std::string&, const std::vector<uint8_t>& bytes, TestRecord& r) {
            ++parsed;
            r.text.assign(bytes.begin(), bytes.end());
            r.valid = r.text != "bad";
            return r.valid;
        });
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> n;
        for (const TestRecord& r : records)
            n.push_back(r.name);
        return n;
    }

    TempRoot root;
    CRequestEngine engine{nullptr, ".req", 64};
    std::vector<TestRecord> records;
    int parsed = 0;
};

TEST_F(RequestFilesTest, FilesLoadInNameOrderAndAgainOnlyWhenTheFolderChanges)
{
    ASSERT_TRUE(DirCreate("\\Req"));
    Write("b.REQ", "two");
    Write("a.req", "one");
    Write("c.req", "bad");
    Write("d.txt", "not a request");
    TestRecord own;
    own.valid = true;
    own.name = "*Inherit*";
    records.push_back(own);
    ASSERT_TRUE(Reload());
    EXPECT_EQ(Names(), (std::vector<std::string>{"*Inherit*", "a.req", "b.REQ"}));
    EXPECT_EQ(parsed, 3);
    // The engine's own reads fire no watch: nothing to do however often it
    // looks.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(Reload());
    EXPECT_EQ(parsed, 3);
    // A request ran; a file is added: only the new one is read anew, the
    // others keep their records and states.
    records[1].state.lastRun = 1234;
    records[1].state.lastResult = 7;
    Write("e.req", "five");
    ASSERT_TRUE(WaitFor([&] { return Reload(); }, 5000));
    EXPECT_EQ(Names(), (std::vector<std::string>{"*Inherit*", "a.req", "b.REQ", "e.req"}));
    EXPECT_EQ(parsed, 5);  // e.req and the refused c.req
    EXPECT_EQ(records[1].state.lastRun, 1234u);
    EXPECT_EQ(records[1].state.lastResult, 7);
    // A changed file is parsed again and keeps its state; a removed one
    // goes.
    Write("a.req", "one, changed");
    ASSERT_TRUE(FileDelete("\\Req\\b.REQ"));
    ASSERT_TRUE(WaitFor([&] { return Reload(); }, 5000));
    EXPECT_EQ(Names(), (std::vector<std::string>{"*Inherit*", "a.req", "e.req"}));
    EXPECT_EQ(records[1].text, "one, changed");
    EXPECT_EQ(records[1].state.lastRun, 1234u);
    // A file larger than what is read is taken as far as it goes.
    Write("f.req", std::string(100, 'x'));
    ASSERT_TRUE(WaitFor([&] { return Reload(); }, 5000));
    EXPECT_EQ(records.back().text, std::string(64, 'x'));
    // Asked to, it reads the folder whatever the watch says.
    engine.MarkReload();
    EXPECT_TRUE(Reload());
}

}  // namespace
