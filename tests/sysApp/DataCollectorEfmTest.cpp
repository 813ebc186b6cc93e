// Record collection against the Python peer bound on the record port:
// meter-run events, daily and log-period records by their sequence
// counters, alarm definitions and the alarm log, counted control events,
// and a peer that never answers.
#include "DataCollectorFixture.h"

#include <cstring>

namespace qx::test {
namespace {

using dc::Get16;
using dc::Get32;

// A 17-byte event whose sequence number sits at bytes 5..6.
std::string Event(uint16_t seq)
{
    // The sequence number goes in with the machine's byte order, and byte 9 repeats its low half:
    // event 103 has 103 at bytes 5 and 9 on a little-endian machine.
    std::string e(17, '\0');
    e[0] = 'E';
    std::memcpy(&e[5], &seq, 2);
    e[9] = static_cast<char>(seq & 0xFF);
    return e;
}

// A record register of 200 bytes: sequence at byte 4, byte i = i elsewhere.
std::string Record(uint16_t seq)
{
    // Since a byte's value tells its position, a field copied from the wrong offset shows up in
    // the comparison.
    std::string r(200, '\0');
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<char>(i);
    std::memcpy(&r[4], &seq, 2);
    return r;
}

std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    // unsigned char keeps bytes from 0x80 up from becoming negative indexes. Byte n of the input
    // ends up at character 2n, which the tests use to pick columns.
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Tests set counters in the apps' registers, call EfmScan by hand and compare the lines the Python
// peer printed for the messages it got. A scan first sees a counter as a base and reports just
// what rises after that, so tests run a priming scan before they expect counted records.
class EfmTest : public DataCollectorTest {
protected:
    // 4 AGA-3 run, 5 SU API liquid run, 6 and 7 Alarm System, 8 Gas Lift,
    // 9 Shutdown, 10 Plunger, 11 Trend System.
    std::vector<TableRow> Rows() const override
    {
        // A row's position is its slot number, so the order here must fit the App(n) calls in the
        // tests.
        return {{0, ""},           {kEmptyAppType, ""}, {kEmptyAppType, ""}, {kEmptyAppType, ""},
                {4, "Dir = \\M1"}, {107, "Dir = \\L1"}, {8, "Dir = \\A1"},   {8, "Dir = \\A2"},
                {68, "Dir = \\G1"}, {59, "Dir = \\S1"}, {56, "Dir = \\P1"},  {7, "Dir = \\T1"}};
    }
    size_t Slots() const override { return 14; }

    void SetUp() override
    {
        DataCollectorTest::SetUp();
        // Times() is shared between tests, so the value is set anew each time; one test shortens
        // it to 200 ms.
        CDataCollector::Times().efmReplyMs = 3000;
        for (uint8_t s = 4; s <= 11; ++s)
            ASSERT_NE(App(s), nullptr) << int(s);
        App(4)->Value<float>(1, 0, 7, 0.0f);
        // The starting point for the tests: counters that a first scan takes as its base. 65535
        // puts the log-period counter right before its wrap.
        SetRuns(100, 7, 65535, 20);
    }

    // Event, daily and log-period counters of the two runs.
    void SetRuns(uint16_t events, uint16_t daily, uint16_t logPeriod, uint16_t liquidDaily)
    {
        // The newest event is at index 0 and older ones follow: with events at 103 the indexes 0
        // to 2 hold 103, 102 and 101, which are the ones a rise of three has to fetch.
        for (uint16_t k = 0; k < 10; ++k)
            App(4)->Put(252, k, 9, Event(static_cast<uint16_t>(events - k)).data(), 17);
        const std::string d = Record(daily), l = Record(logPeriod), ld = Record(liquidDaily);
        App(4)->Put(251, 1, 9, d.data(), d.size());
        App(4)->Put(250, 0, 9, l.data(), l.size());
        App(5)->Put(251, 1, 9, ld.data(), ld.size());
        // The liquid run's log-period and event counters stay at 1, so just its daily counter can
        // bring news.
        const std::string none = Record(1);
        App(5)->Put(250, 0, 9, none.data(), none.size());
        App(5)->Put(252, 0, 9, Event(1).data(), 17);
    }

    // Slot 6: "HiPress" on run 4 and one definition on app 255; slot 7: "LoFlow" on run 4.
    void SetAlarms()
    {
        // Fills the registers of definition i in one alarm app. The first bytes of the reference
        // are the input app, array and index, which the peer prints as 4.1.0 for app 4.
        auto define = [](MapApp* a, uint16_t i, uint8_t inputApp, const char* text) {
            a->Value<uint8_t>(137, i, 2, 1);
            a->Value<uint8_t>(138, i, 2, 1);
            const uint8_t ref[4] = {inputApp, 1, 0, 0};
            a->Put(110, i, 10, ref, 4);
            a->Text(121, i, text);
            a->Value<uint8_t>(125, i, 2, 1);
            a->Value<float>(126, i, 7, 50.0f);
        };
        // Slot 6 is empty in the test that restarts without the first alarm app, so it may be null
        // here; slot 7 has to exist.
        if (MapApp* first = App(6)) {
            // The number of definitions that follow; it has to match the define calls below.
            first->Value<uint16_t>(120, 1, 4, 2);
            define(first, 0, 4, "HiPress");
            define(first, 1, 255, "Nowhere");
        }
        App(7)->Value<uint16_t>(120, 1, 4, 1);
        define(App(7), 0, 4, "LoFlow");
        // The base of the alarm log counter; a later 42 means two new entries.
        App(7)->Value<uint32_t>(158, 0, 6, 40);
    }

    // The queued app-table changes go first, so that scans show only records.
    static void DrainChanges(CDataCollector& c)
    {
        std::vector<uint8_t> block(dc::kPgBlockSize);
        for (int i = 0; i < 10; ++i)
            c.TakeAppTableChanges(block.data());
    }
    CDataCollector& Recorded()
    {
        CDataCollector& c = Collector();
        c.SaveAfterReconcile();
        DrainChanges(c);
        return c;
    }
    // Runs the peer for n record messages while steps() runs the scans.
    std::vector<std::string> Efm(int n, const std::function<void()>& steps)
    {
        // n has to include the closing messages, not just those with records.
        DcPeer peer(offset, "efm:" + std::to_string(n));
        // A loaded machine may take seconds to start the interpreter.
        EXPECT_TRUE(peer.WaitForLine("bound", 60000)) << peer.Output();
        // Runs after the peer has reported that it is bound; a scan started earlier would find
        // nobody and wait out its reply time.
        steps();
        // Joined before the lines are read, so that the peer's output is complete.
        peer.Join();
        std::vector<std::string> out;
        // Keeps the record lines and the word none, and drops the peer's other output such as its
        // bound line.
        for (const std::string& l : peer.Lines())
            if (l.rfind("efm ", 0) == 0 || l == "none")
                out.push_back(l);
        return out;
    }
    // A part "name ..." of a record line.
    static std::string Part(const std::string& line, const std::string& name)
    {
        // The spaces on both sides keep a name from matching inside a longer word. A missing name
        // gives a text that fails the comparison readably instead of an exception.
        const size_t at = line.find(" " + name + " ");
        if (at == std::string::npos)
            return "<none>";
        const size_t end = line.find(" efm", at + 1);
        return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
};

TEST_F(EfmTest, MeterRunRecordsGoInOrderByTheirSequenceCounters)
{
    CDataCollector& c = Recorded();
    // The contents are sums of bits, as the single cases show: events 16, daily 32, log period 64.
    // So 112 is all three and 80 is events and log period; the closing message has 0.
    struct Scan {
        uint16_t events, daily, logPeriod, liquidDaily;
        std::vector<std::string> want;  // one "contents" per message, closing ones included
    } scans[] = {
        {100, 7, 65535, 20, {}},                    // first readings only prime
        {103, 8, 0, 20, {"112", "0"}},              // events +3, daily +1, log wraps 65535 -> 0
        {115, 8, 0, 20, {}},                        // events +12: taken as the new base
        {116, 7, 1, 20, {"80", "0"}},               // events +1, daily falls, log +1
        {116, 9, 1, 20, {"32", "0"}},               // daily measured from the old value
        {117, 9, 1, 21, {"16", "32", "0"}},         // news in two apps
    };
    // Comes to 9 messages: 0 + 2 + 0 + 2 + 2 + 3.
    size_t total = 0;
    for (const Scan& s : scans)
        total += s.want.size();
    int parity = 0;
    const auto lines = Efm(static_cast<int>(total), [&] {
        // Silent scans run here too. They have no line of their own, so a message sent by one
        // would displace the lines after it.
        for (const Scan& s : scans) {
            SetRuns(s.events, s.daily, s.logPeriod, s.liquidDaily);
            // Successive scans pass 0 and 1 in turn, as the CounterStep test does.
            c.EfmScan(parity);
            parity ^= 1;
        }
    });
    ASSERT_EQ(lines.size(), total) << ::testing::PrintToString(lines);
    size_t at = 0;
    for (const Scan& s : scans)
        for (const std::string& contents : s.want) {
            EXPECT_EQ(Field(lines[at], "contents"), contents) << lines[at];
            EXPECT_EQ(Field(lines[at], "more"), contents == "0" ? "0" : "1") << lines[at];
            EXPECT_EQ(Field(lines[at], "len"), "277280");
            ++at;
        }
    EXPECT_NE(lines[0].find("events slot=4 type=4 n=3 seqs=103,102,101"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("daily slot=4 type=4 seq=8 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("log slot=4 type=4 seq=0 "), std::string::npos) << lines[0];
    // One event and not thirteen: the silent scan before had taken 115 as the base.
    EXPECT_NE(lines[2].find("events slot=4 type=4 n=1 seqs=116"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("log slot=4 type=4 seq=1 "), std::string::npos);
    EXPECT_NE(DebugLog().find("EFM Collector: \tInvalid Daily Log scenario"), std::string::npos);
    EXPECT_NE(lines[4].find("daily slot=4 type=4 seq=9 "), std::string::npos) << lines[4];
    EXPECT_NE(lines[7].find("daily slot=5 type=107 seq=21 "), std::string::npos) << lines[7];

    // The daily record by position: halves of 8-byte values exchanged.
    const std::string src = Record(9);
    // Starts as zeros, so columns not filled below, bytes 88 to 111, have to arrive as zero for
    // this run type.
    std::string want(116, '\0');
    auto put = [&](size_t dst, size_t from, size_t n) { want.replace(dst, n, src.substr(from, n)); };
    // Pairs of target and source offset, four bytes each: {4, 13} puts source bytes 13 to 16 at 4,
    // which must read 0d0e0f10.
    for (auto [d, s] : {std::pair{0, 0}, {4, 13}, {8, 60}, {12, 40}, {16, 80}, {20, 17}, {24, 21}, {28, 25},
                        {32, 33}, {36, 29}})
        put(d, s, 4);
    // For {40, 44} source bytes 48 to 51 go to 40 and bytes 44 to 47 go to 44, so the two halves
    // change places.
    for (auto [d, s] : {std::pair{40, 44}, {48, 52}, {56, 64}, {64, 72}, {72, 84}, {80, 92}}) {
        put(d, s + 4, 4);
        put(d + 4, s, 4);
    }
    put(112, 37, 3);
    put(115, 12, 1);
    EXPECT_EQ(Field(Part(lines[4], "daily"), "rec"), Hex(want));
    // The SU API liquid columns.
    const std::string liquid = Record(21);
    const std::string rec = Field(Part(lines[7], "daily"), "rec");
    // Positions are doubled because the record is in hex: eight characters from 40 are the four
    // bytes at column 20.
    EXPECT_EQ(rec.substr(20 * 2, 8), Hex(liquid.substr(121, 4)));
    EXPECT_EQ(rec.substr(88 * 2, 8), Hex(liquid.substr(169, 4)));
    EXPECT_EQ(rec.substr(4 * 2, 8), "00000000") << "not set for type 107";
    EXPECT_EQ(c.EfmSendFailures(), 0u);
}

TEST_F(EfmTest, AlarmDefinitionsGoPerInputAppAlsoAfterTheFirstAlarmAppIsDeleted)
{
    std::string hiUuid, loUuid;
    SetAlarms();
    {
        CDataCollector& c = Recorded();
        const auto lines = Efm(2, [&] { c.EfmScan(0); });
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(Field(lines[0], "contents"), "2");
        const std::string defs = Part(lines[0], "defs");
        EXPECT_EQ(Field(defs, "slot"), "4") << defs;
        // Three definitions were set in two alarm apps; those on input app 4 come together in one
        // part.
        EXPECT_EQ(Field(defs, "n"), "2") << "the definition on app 255 is not taken";
        const std::string list = Field(defs, "list");
        // Adds up to 100: two UUIDs of 36, the reference text of 7 twice, the names of 7 and 6,
        // and one comma. It has to stop the test on a mismatch because the cuts below rely on
        // these positions.
        ASSERT_EQ(list.size(), 2 * 36 + 2 * std::strlen(":4.1.0:") + 7 + 6 + 1) << list;
        hiUuid = list.substr(0, 36);
        loUuid = list.substr(list.find(',') + 1, 36);
        EXPECT_EQ(list, hiUuid + ":4.1.0:HiPress," + loUuid + ":4.1.0:LoFlow");
        EXPECT_NE(hiUuid, loUuid);
    }
    // The first alarm app is gone at the next start.
    collector.reset();
    // The collector goes before the apps it reads are stopped, and the table is rewritten while
    // nothing runs.
    Stop();
    auto rows = Rows();
    // The row is emptied rather than removed, so the second alarm app keeps slot 7.
    rows[6] = {kEmptyAppType, ""};
    root.write("/qxData/appTable.cfg", TableBytes(rows, Slots()));
    Start();
    App(4)->Value<float>(1, 0, 7, 0.0f);
    SetRuns(100, 7, 65535, 20);
    // The restarted apps need their registers filled again; this time just slot 7 gets
    // definitions.
    SetAlarms();
    CDataCollector& c = Recorded();
    EXPECT_EQ(c.AlarmApps(), 1u);
    const auto lines = Efm(2, [&] { c.EfmScan(0); });
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Field(Part(lines[0], "defs"), "list"), loUuid + ":4.1.0:LoFlow") << "the same UUID after the restart";
}

TEST_F(EfmTest, AlarmLogEntriesOfAnUnknownNameAreNotValid)
{
    SetAlarms();
    CDataCollector& c = Recorded();
    MapApp* alarms = App(7);
    // Two scans with two messages each: the definitions and a closing one, then the log entries
    // and a closing one.
    const auto lines = Efm(4, [&] {
        c.EfmScan(0);  // definitions; the log counter primes
        alarms->Value<uint32_t>(158, 0, 6, 42);
        for (uint16_t j = 0; j < 2; ++j) {
            // Both entries have the same reference and value, so the name alone decides which is
            // valid.
            alarms->Text(151, j, j == 0 ? "Nope" : "LoFlow");
            const uint8_t ref[4] = {4, 1, 0, 0};
            alarms->Put(154, j, 10, ref, 4);
            alarms->Value<float>(152, j, 7, 12.5f);
        }
        c.EfmScan(1);
    });
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Field(lines[2], "contents"), "8") << lines[2];
    const std::string log = Part(lines[2], "alog");
    EXPECT_EQ(Field(log, "n"), "2");
    const std::string list = Field(log, "list");
    EXPECT_EQ(list.substr(0, list.find(',')), "0:0:Nope:0:") << "unknown name: valid 0";
    // Index 0 belongs to the counter's 42 and index 1 to the entry before it, hence 41.
    EXPECT_EQ(list.substr(list.find(',') + 1, std::strlen("1:41:LoFlow:12.5:")), "1:41:LoFlow:12.5:");
    // A UUID holds no colon, so what follows the last one is the whole UUID.
    EXPECT_EQ(list.size() - list.rfind(':') - 1, 36u) << "with the definition's UUID";
}

TEST_F(EfmTest, ControlAppEventsAndPlungerCyclesCountFromTheirCounters)
{
    CDataCollector& c = Recorded();
    MapApp* lift = App(8);
    MapApp* shut = App(9);
    MapApp* plunger = App(10);
    // Moves the four counters together: one each for gas lift and shutdown, two for the plunger.
    auto counters = [&](uint32_t n) {
        lift->Value<uint32_t>(4, 1, 6, n);
        shut->Value<uint32_t>(9, 0, 6, n);
        plunger->Value<uint32_t>(60, 0, 6, n);
        plunger->Value<uint32_t>(22, 2, 6, n);
    };
    counters(5);
    // The low bytes come first, so the four kept are 01 to 04 and the following column stays zero.
    plunger->Value<uint64_t>(21, 2, 18, 0x0807060504030201ull);  // wider than its 4-byte slot
    plunger->Value<uint32_t>(45, 2, 6, 0xAABBCCDDu);             // into a 2-byte slot
    plunger->Value<uint32_t>(10, 2, 6, 0x11223344u);
    shut->Text(8, 0, "Trip");
    const auto lines = Efm(4, [&] {
        c.EfmScan(0);
        counters(6);
        c.EfmScan(1);
    });
    // Priming sends nothing; one rise gives one message per app and the closing one.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("gaslift slot=8 counter=6 n=1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("shutdown slot=9 counter=6 n=1 texts=Trip"), std::string::npos) << lines[1];
    // Both plunger counters rose, so its single message carries both bits.
    EXPECT_EQ(Field(lines[2], "contents"), std::to_string(dc::kEfmBitPlunger | dc::kEfmBitPlungerEvents));
    const std::string rec = Field(Part(lines[2], "cycle"), "rec");
    EXPECT_EQ(rec.substr(0, 16), "0102030400000000") << "four bytes of the eight";
    // Of 0xAABBCCDD the low half arrives as ddcc at byte 60, and of 0x11223344 as 4433 at byte 62;
    // neither may spill into its neighbour.
    EXPECT_EQ(rec.substr(60 * 2, 8), "ddcc4433") << "two bytes each at 60 and 62";
    EXPECT_EQ(rec.substr(64 * 2, 8), "00000000");
    EXPECT_EQ(Field(lines[3], "contents"), "0");
}

TEST_F(EfmTest, APeerThatNeverAnswersCostsOneBoundedWaitAndAFreshRequester)
{
    CDataCollector::Times().efmReplyMs = 200;
    CDataCollector& c = Recorded();
    // Needs no peer, because a priming scan sends nothing.
    c.EfmScan(0);
    SetRuns(101, 7, 65535, 20);
    c.EfmScan(1);  // one message and the closing one, nobody there
    EXPECT_EQ(c.EfmSendFailures(), 2u);
    EXPECT_EQ(Count(DebugLog(), "EFM Collector: Send Failed to Data Collector on EFM logs message = -1"), 2u);
    // A peer that comes later gets the next records.
    const auto lines = Efm(2, [&] {
        // Event 101 was lost with the failed send and is not repeated: the counter had moved on,
        // so the peer gets 102 alone.
        SetRuns(102, 7, 65535, 20);
        CDataCollector::Times().efmReplyMs = 3000;
        c.EfmScan(0);
    });
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("events slot=4 type=4 n=1 seqs=102"), std::string::npos) << lines[0];
}

TEST_F(EfmTest, TrendDefinitionsGoWithTheFirstAppWhenTheyChangeOrABirthResetsThem)
{
    CDataCollector& c = Recorded();
    MapApp* trends = App(11);
    trends->Value<uint8_t>(240, 0, 2, 2);
    trends->Text(241, 0, "Flow");
    trends->Text(241, 1, "Press");
    // Three of the scans send the definitions with a closing message, which makes 6; the second
    // and fourth find nothing changed.
    const auto lines = Efm(6, [&] {
        c.EfmScan(0);
        c.EfmScan(1);  // nothing new
        trends->Text(241, 1, "Temp");
        c.EfmScan(0);
        c.EfmScan(1);
        // No name changes here, so the sending that follows comes from the birth alone.
        c.CollectAndAnswer(CDataCollector::Mode::Monitor, dc::kForcedBirth);
        c.EfmScan(0);
    });
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Field(lines[0], "contents"), "4");
    EXPECT_NE(lines[0].find("trends n=2 names=Flow,Press"), std::string::npos) << lines[0];
    EXPECT_EQ(Field(lines[1], "more"), "0");
    EXPECT_NE(lines[2].find("trends n=2 names=Flow,Temp"), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find("trends n=2 names=Flow,Temp"), std::string::npos) << "sent again after the reset";
}

// ---- The sequence counter ---------------------------------------------------------------------

TEST(CounterStep, DifferencesCountModuloTheWidth)
{
    struct Step {
        uint32_t value;
        uint32_t news;
    };
    // The first step of a case sets the base and so brings no news. With a limit of 10 the rise
    // from 100 to 112 counts as 0 but makes 112 the base, so 113 gives 1; after a fall from 10 to
    // 8 the base stays 10, so 11 gives 1.
    struct Case {
        const char* what;
        uint32_t bits, limit;
        std::vector<Step> steps;
    } cases[] = {
        {"16-bit wrap goes on", 16, 0, {{65534, 0}, {65535, 1}, {0, 1}, {2, 2}}},
        {"16-bit fall keeps the old value", 16, 0, {{10, 0}, {8, 0}, {11, 1}}},
        {"limit resynchronises", 16, 10, {{100, 0}, {112, 0}, {113, 1}}},
        {"32-bit wrap", 32, 1000, {{0xFFFFFFFFu, 0}, {1, 2}}},
        {"equal is nothing", 32, 0, {{7, 0}, {7, 0}}},
    };
    for (const Case& k : cases) {
        // A fresh pair per case, so that no base carries over from the one before.
        CDataCollector::CounterPair p;
        int parity = 0;
        for (const Step& s : k.steps) {
            EXPECT_EQ(CDataCollector::CounterStep(p, s.value, parity, k.bits, k.limit, nullptr), s.news)
                << k.what << " at " << s.value;
            parity ^= 1;
        }
    }
}

}  // namespace
}  // namespace qx::test
