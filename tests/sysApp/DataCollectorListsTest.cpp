// Register lists against the Python payload generator: the default
// configuration with reference blocks, full lists at birth, changes only
// afterwards, masks and slot enables, writes ordered by the peer, and the
// change rules of each register type.
#include "DataCollectorFixture.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace qx::test {
namespace {

using dc::Get32;

// Slots: 4 AGA-3 run, 5 Holding Registers, 6 Shutdown, 7 Gas Lift.
class ListsTest : public DataCollectorTest {
protected:
    std::vector<TableRow> Rows() const override
    {
        return {{0, ""},
                {kEmptyAppType, ""},
                {kEmptyAppType, ""},
                {kEmptyAppType, ""},
                {4, "Dir = \\Meter-1"},
                {10, "Dir = \\Hold-1"},
                {59, "Dir = \\Shut-1"},
                {68, "Dir = \\Lift-1"}};
    }

    void SetUp() override
    {
        // The base class must run first: it starts the device, and App() finds nothing before
        // that.
        DataCollectorTest::SetUp();
        MapApp* run = App(4);
        ASSERT_NE(run, nullptr);
        run->Value<float>(1, 0, 7, 1.5f);
        run->Value<int32_t>(1, 1, 5, -7);
        // Type 0 is BOOL. The default configuration lists this register so that the test can show
        // it is left out of the answer.
        run->Value<uint8_t>(1, 2, 0, 1);
        run->Text(2, 0, "Meter One");
        run->Value<double>(1, 3, 19, 2.25);
        // These three serve the trigger test: 3.0 is the trigger of group 5, 3.1 is a member of
        // it, and 3.2 belongs to no group.
        run->Value<uint8_t>(3, 0, 2, 9);
        run->Value<uint16_t>(3, 1, 4, 300);
        run->Value<uint32_t>(3, 2, 6, 70000);
        MapApp* hold = App(5);
        ASSERT_NE(hold, nullptr);
        hold->Value<uint16_t>(255, 255, 4, 1);  // one array
        hold->Value<uint16_t>(255, 0, 4, 2);    // of two elements
        hold->Value<uint8_t>(253, 0, 2, 0);     // floats
        hold->Value<uint8_t>(254, 0, 2, 0);
        hold->Text(252, 0, "Array0");
        hold->Value<float>(0, 0, 7, 10.0f);
        hold->Value<float>(0, 1, 7, 11.0f);
        hold->Text(100, 0, "h0");
        hold->Text(100, 1, "h1");
        // A pattern with eight different bytes, so that even a partial write to the pointer would
        // show.
        const uint64_t address = 0x1122334455667788ull;
        hold->Put(9, 0, RegTypePointer, &address, sizeof address);
        MapApp* shut = App(6);
        shut->Value<uint8_t>(1, 0, 2, 3);
        shut->Value<uint8_t>(10, 0, 2, 60);  // 60 repetitions asked for
        MapApp* lift = App(7);
        lift->Value<uint8_t>(1, 0, 2, 4);
        // A count of 0, to show that this app type still sends its group once.
        lift->Value<uint8_t>(10, 0, 2, 0);
        WriteScenario();
    }

    void WriteScenario()
    {
        // Entries: [type, array, index, number, trigger, member, class].
        const std::string json = R"({
 "defaults": [
  {"type": 10, "entries": []},
  {"type": 59, "entries": [[2, 1, 0, 0]]},
  {"type": 68, "entries": [[2, 1, 0, 0]]},
  {"type": 4, "entries": [[7, 1, 0, 0], [5, 1, 1, 1], [0, 1, 2, 2], [8, 2, 0, 3], [19, 1, 3, 4],
                          [2, 3, 0, 5, 5, 0], [4, 3, 1, 6, 0, 5], [6, 3, 2, 7]]}],
 "refs": [
  {"type": 10, "groups": [{"count": [4, 255, 255], "templates": []}]},
  {"type": 59, "groups": [{"count": [2, 10, 0], "templates": [[2, 11, 0, 0], [4, 12, 0, 0]]}]},
  {"type": 68, "groups": [{"count": [2, 10, 0], "templates": [[2, 11, 0, 0]]}]}],
 "sys": [[5, 1, 0, 8], [7, 0, 1, 0]],
 "cfg": {
  "mask7": {"flags": 4, "maskSlot": 4, "mask": {"7": 0}},
  "slot4off": {"flags": 2, "slots": {"4": 0, "5": 1, "6": 1, "7": 1}},
  "slot4on": {"flags": 2, "slots": {"4": 1, "5": 1, "6": 1, "7": 1}},
  "writes": {"writes": [[5, 0, 0, 7, "00002a42"], [5, 0, 1, 17, "0100000000000000"], [5, 9, 0, 5, "01020304"]]},
  "secured": {"writes": [[5, 0, 0, 7, "00002a42"], [6, 10, 0, 2, "07"], [0, 0, 7, 8, "31323334"],
                         [0, 7, 4, 2, "01"], [0, 48, 0, 6, "01000000"], [0, 49, 0, 8, "6f74686572"]]}
 }
})";
        scenario = root.host("/scenario.json");
        // The temporary stream closes at the semicolon, so the file is complete before a peer
        // reads it.
        std::ofstream(scenario) << json;
    }

    // Serves the data port and (once connected) the configuration port.
    std::vector<std::string> ServeBoth(const std::string& steps)
    {
        CDataCollector& c = Collector();
        // The router is created once for each test, although a test may call this several times.
        if (!configRouter) {
            EXPECT_TRUE(c.CreateConfigRouter());
            configRouter = true;
        }
        // Each run of the peer has its own list of steps, so the scenario is named again every
        // time.
        return RunPeer(offset, "scenario:" + scenario + " " + steps, [&] {
            c.DataCollectorPass();
            c.ConfigPass();
        });
    }

    // "buf" lines of a step's output, by slot.
    static std::map<int, std::string> Buffers(const std::vector<std::string>& lines)
    {
        // Keyed by slot: if an answer holds two buffers for one slot, the later one replaces the
        // earlier.
        std::map<int, std::string> out;
        for (const std::string& l : lines)
            if (l.rfind("buf ", 0) == 0)
                out[std::stoi(Field(l, "slot"))] = l;
        return out;
    }
    static std::vector<std::string> Regs(const std::string& bufLine)
    {
        std::vector<std::string> out;
        std::istringstream in(Field(bufLine, "regs"));
        for (std::string e; std::getline(in, e, ',');)
            out.push_back(e);
        return out;
    }
    // What a host reads from a register, as hex in the entry's width.
    static std::string HostHex(uint8_t app, uint8_t array, uint16_t index, size_t width)
    {
        // The buffer fits the largest register, a 65-byte text, and width picks the bytes that
        // count. They appear in memory order, low byte first, so the int32 value -7 reads
        // "f9ffffff".
        uint8_t v[65] = {};
        EXPECT_GT(AppRegisterGet(app, array, index, v, sizeof v, RegOrigin::Host), 0);
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < width; ++i) {
            s += digits[v[i] >> 4];
            s += digits[v[i] & 15];
        }
        return s;
    }

    std::string scenario;
    bool configRouter = false;
};

TEST_F(ListsTest, BirthCarriesFullListsAndADataRequestOnlyTheChangedEntries)
{
    const auto birth = ServeBoth("setup");
    const auto answer = StepLines(birth, "setup");
    // An answer mixes "reply", "sys" and "buf" lines, so the parts are counted by their prefix and
    // not by the number of lines.
    size_t replies = 0;
    for (const std::string& l : answer)
        replies += l.rfind("reply ", 0) == 0 ? 1 : 0;
    ASSERT_EQ(replies, 3u) << "four changes and four buffers, two a part:\n" << ::testing::PrintToString(answer);
    const auto bufs = Buffers(answer);
    ASSERT_EQ(bufs.size(), 4u) << ::testing::PrintToString(answer);
    // The System-app list goes whole with the first part; its BOOL not at all.
    std::vector<std::string> sys;
    for (const std::string& l : answer)
        if (l.rfind("sys ", 0) == 0)
            sys.push_back(l);
    ASSERT_EQ(sys.size(), 1u) << ::testing::PrintToString(answer);
    char name[65] = {};
    ASSERT_GT(AppRegisterGet(0, 5, 1, name, sizeof name, RegOrigin::Host), 0);
    // The peer prints a space inside a text as an underscore, so the expected name is changed the
    // same way.
    std::string text = name;
    for (char& ch : text)
        ch = ch == ' ' ? '_' : ch;
    EXPECT_EQ(Field(sys[0], "complete"), "1");
    EXPECT_EQ(Field(sys[0], "regs"), "5.1#0='" + text + "'");

    // The meter run: every carried register with what a host reads; no BOOL.
    const std::vector<std::string> run = {
        "1.0#0=" + HostHex(4, 1, 0, 4),       "1.1#1=" + HostHex(4, 1, 1, 4), "2.0#3='Meter_One'",
        "1.3#4=" + HostHex(4, 1, 3, 8),       "3.0#5=09",                     "3.1#6=" + HostHex(4, 3, 1, 2),
        "3.2#7=" + HostHex(4, 3, 2, 4)};
    // Eight entries are configured and seven come. Leaving out the BOOL does not renumber the
    // rest: 1.3 keeps number 4.
    EXPECT_EQ(Regs(bufs.at(4)), run);
    EXPECT_EQ(Field(bufs.at(4), "complete"), "1");
    // The holding app: the count entry, five description entries, then name and value of each element.
    EXPECT_EQ(Regs(bufs.at(5)),
              (std::vector<std::string>{"255.255#0=0100", "255.0#0=0200", "253.0#0=00", "254.0#0=00",
                                        "252.0#0='Array0'", "254.0#0=00", "100.0#0='h0'", "0.0#0=00002041",
                                        "100.1#0='h1'", "0.1#0=00003041"}));
    // Shutdown: its record, the count entry and the group 50 times (not 60).
    EXPECT_EQ(Field(bufs.at(6), "n"), std::to_string(1 + 1 + 50 * 2));
    // Repetitions are numbered from 0, so the fiftieth has index 49.
    EXPECT_EQ(Regs(bufs.at(6)).back(), "12.49#0=0000");
    // Gas Lift: the group once although its count reads 0; the count entry goes as 1.
    EXPECT_EQ(Regs(bufs.at(7)), (std::vector<std::string>{"1.0#0=04", "10.0#0=01", "11.0#0=00"}));

    // A change between answers: only the changed entry is carried.
    App(4)->Value<int32_t>(1, 1, 5, 12345);
    App(4)->Value<float>(1, 0, 7, 1.5004f);  // the same in thousandths
    const auto data = StepLines(ServeBoth("data"), "data");
    // One reply line and one buffer line. The float is missing because 1.5 and 1.5004 are both
    // 1500 whole thousandths.
    ASSERT_EQ(data.size(), 2u) << ::testing::PrintToString(data);
    EXPECT_EQ(Field(data[0], "code"), "2011");
    EXPECT_EQ(Field(data[0], "buffers"), "1");
    EXPECT_EQ(Field(data[1], "slot"), "4");
    // complete=0 marks a list that holds changed entries and must not replace the one the peer
    // already has.
    EXPECT_EQ(Field(data[1], "complete"), "0");
    EXPECT_EQ(Regs(data[1]), std::vector<std::string>{"1.1#1=39300000"});
}

TEST_F(ListsTest, ACountRegisterOrALayoutChangeSendsTheRebuiltListWhole)
{
    ServeBoth("setup");
    // Both count registers change before the peer asks again, and the value of the new element is
    // set as well, so one data request covers both rebuilt lists.
    App(6)->Value<uint8_t>(10, 0, 2, 2);   // the Shutdown group twice now
    App(5)->Value<uint16_t>(255, 0, 4, 3); // a third holding element
    App(5)->Value<float>(0, 2, 7, 12.0f);
    const auto bufs = Buffers(StepLines(ServeBoth("data"), "data"));
    ASSERT_EQ(bufs.count(5), 1u);
    ASSERT_EQ(bufs.count(6), 1u);
    EXPECT_EQ(Field(bufs.at(6), "complete"), "1");
    // The record, the count entry and two groups of two, with the new count 2 in the entry for
    // 10.0.
    EXPECT_EQ(Regs(bufs.at(6)),
              (std::vector<std::string>{"1.0#0=03", "10.0#0=02", "11.0#0=00", "12.0#0=0000", "11.1#0=00",
                                        "12.1#0=0000"}));
    EXPECT_EQ(Field(bufs.at(5), "complete"), "1");
    // One count entry, five description entries and a name and value for each of three elements: 1
    // + 5 + 6 = 12.
    EXPECT_EQ(Field(bufs.at(5), "n"), std::to_string(1 + 5 + 3 * 2));
    // 12.0f is 0x41400000, printed low byte first.
    EXPECT_EQ(Regs(bufs.at(5)).back(), "0.2#0=00004041");
}

TEST_F(ListsTest, ATriggerGroupChangedInAMonitorSecondSendsItsMembers)
{
    ServeBoth("setup");
    CDataCollector& c = Collector();
    // The order of these passes matters. The first ends the busy state left by the setup answer,
    // and only then is the trigger changed, so that the second pass is the one to find it.
    c.DataCollectorPass();  // the idle second after the answer
    App(4)->Value<uint8_t>(3, 0, 2, 10);
    c.DataCollectorPass();  // a monitor second finds the change
    const auto data = StepLines(ServeBoth("data"), "data");
    const auto bufs = Buffers(data);
    ASSERT_EQ(bufs.count(4), 1u) << ::testing::PrintToString(data);
    // The trigger went from 9 to 10. Its member 3.1 is still 300, 0x012c or "2c01", yet it is sent
    // along because the trigger fired; 3.2 is outside the group and stays out.
    EXPECT_EQ(Regs(bufs.at(4)), (std::vector<std::string>{"3.0#5=0a", "3.1#6=2c01"}));
}

TEST_F(ListsTest, AMaskByteHidesARegisterAndASlotEnabledAgainBringsItsFullList)
{
    // The peer runs these steps in order in a single session. The step "data" occurs three times,
    // and the last argument of StepLines() picks one of them, counted from 0.
    const auto out = ServeBoth("setup cfgjson:mask7 data cfgjson:slot4off data cfgjson:slot4on data");
    EXPECT_EQ(StepLines(out, "cfgjson:mask7"), std::vector<std::string>{"ack v=1 d=23 len=8 size=16 0 21"});
    // The masked app comes whole again, without register number 7.
    const auto masked = Buffers(StepLines(out, "data", 0));
    ASSERT_EQ(masked.count(4), 1u) << ::testing::PrintToString(out);
    EXPECT_EQ(Field(masked.at(4), "complete"), "1");
    const auto regs = Regs(masked.at(4));
    // Seven registers of this app were carried at birth; without number 7 six remain.
    EXPECT_EQ(regs.size(), 6u);
    for (const std::string& r : regs)
        EXPECT_EQ(r.find("#7="), std::string::npos) << r;
    // A disabled slot is not collected; enabled again it sends its full list.
    EXPECT_EQ(Buffers(StepLines(out, "data", 1)).count(4), 0u);
    const auto back = Buffers(StepLines(out, "data", 2));
    ASSERT_EQ(back.count(4), 1u) << ::testing::PrintToString(out);
    EXPECT_EQ(Field(back.at(4), "complete"), "1");
    // The message that enables the slot again carries no mask, so six entries and not seven show
    // that the earlier mask is kept.
    EXPECT_EQ(Regs(back.at(4)).size(), 6u) << "the mask still holds";
}

TEST_F(ListsTest, WritesOfThePeerChangeValuesRefuseType17AndNeverReachAPointer)
{
    const auto out = ServeBoth("setup cfgjson:writes");
    EXPECT_EQ(StepLines(out, "cfgjson:writes"), std::vector<std::string>{"ack v=1 d=23 len=8 size=16 0 21"});
    // The scenario writes three registers of slot 5: a float, one with type 17 and the pointer.
    // The acknowledgement is the same whether or not a write is carried out, so each register is
    // checked by itself.
    float v = 0;
    const std::string bytes = App(5)->Bytes(0, 0);
    ASSERT_EQ(bytes.size(), 4u);
    std::memcpy(&v, bytes.data(), 4);
    EXPECT_EQ(v, 42.5f);
    // The length 4 is needed because the value begins with zero bytes, which would end a plain C
    // string. The bytes are 0x41300000, the 11.0f set in SetUp().
    EXPECT_EQ(App(5)->Bytes(0, 1), std::string("\0\0\x30\x41", 4)) << "the type-17 write is skipped";
    EXPECT_EQ(Count(DebugLog(), "Invalid data type for a write register"), 1u);
    uint64_t address = 0;
    std::memcpy(&address, App(5)->Bytes(9, 0).data(), 8);
    EXPECT_EQ(address, 0x1122334455667788ull) << "a Pointer register stays unwritten";
}

// The peer writes a holding register, a shutdown app's count, the write
// security code 0.0.7, the shutdown 0.7.4 and two security settings: never
// the System app; with the security file on only what the collector's user
// may write, and the refusals in the security log.
TEST_F(ListsTest, WithTheSecurityFileOnThePeerWritesAsTheCollectorsUserAndNeverTheSystemApp)
{
    // untouched() captures this by reference, so assigning a new name below also changes the user
    // it expects.
    const char* user = "";
    char before[5] = {};
    // Read before the peer's first step, as the value that must survive the three rounds of
    // writes.
    sys->GetWriteSecurityCode(before);
    auto holding = [&] {
        float v = 0;
        const std::string b = App(5)->Bytes(0, 0);
        // A register of another width gives 0, which matches none of the values expected below.
        if (b.size() == 4)
            std::memcpy(&v, b.data(), 4);
        return v;
    };
    auto count = [&] { return App(6)->Bytes(10, 0); };
    // Checks the four System targets of the scenario after each round: the write security code,
    // the setting 0.48.0, the collector's user and the shutdown, which would leave its line in the
    // system log.
    auto untouched = [&] {
        char code[5] = {};
        sys->GetWriteSecurityCode(code);
        EXPECT_STREQ(code, before);
        uint32_t failures = 0;
        EXPECT_EQ(AppRegisterGet(0, 48, 0, &failures, 4), 4);
        EXPECT_EQ(failures, 5u);
        EXPECT_EQ(sys->GetCollectorUser(), std::string(user));
        EXPECT_EQ(SystemLog().find("Operator Shutting Down System"), std::string::npos);
    };

    // Without a security file: a host's rules, the System app never.
    auto out = ServeBoth("setup cfgjson:secured");
    EXPECT_EQ(StepLines(out, "cfgjson:secured"), std::vector<std::string>{"ack v=1 d=23 len=8 size=16 0 21"});
    // Of the six writes the two to ordinary apps go through, 42.5 and 7. The other four are for
    // the System app and are refused.
    EXPECT_EQ(holding(), 42.5f);
    EXPECT_EQ(count(), std::string("\x07", 1));
    untouched();
    const auto logged = [&](const std::string& text) {
        // The record may reach the file some time after the write, so the file is read again for
        // up to five seconds.
        return WaitFor([&] { return root.read("/qxData/Security.log").find(text) != std::string::npos; }, 5000);
    };
    // Four refused: one record with their count.
    EXPECT_TRUE(logged("(Data Collector): Register Write Refused (x4,")) << root.read("/qxData/Security.log");
    EXPECT_TRUE(logged("(Data Collector): Register Write - 5.0.0"));

    // The security file on, no collector's user named: nothing is written.
    SecurityFileContent c;
    // This user may write to the app in slot 5 and to no other, so the Shutdown count in slot 6 is
    // out of reach even once the user is named.
    c.users.push_back({"collector", "c-pass", {SecurityRight::OfApp(5, kSecurityWrite)}});
    c.users.push_back({"admin", "a-pass", {SecurityRight::OfType(kRightAllApps, kSecurityWrite),
                                           SecurityRight::OfType(kRightSecurityAdmin, kSecurityWrite)}});
    const std::vector<uint8_t> image = BuildSecurityImage(c);
    root.write("/qxData/Shared/qxsrf.cfg", std::string(image.begin(), image.end()));
    // The file must be in place before this call, which loads it and puts its rules in force.
    ASSERT_TRUE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    // Both values are set back to something the peer does not write. Otherwise a refused write
    // would look the same as one that went through.
    App(5)->Value<float>(0, 0, 7, 10.0f);
    App(6)->Value<uint8_t>(10, 0, 2, 60);
    out = ServeBoth("data cfgjson:secured");
    EXPECT_EQ(StepLines(out, "cfgjson:secured"), std::vector<std::string>{"ack v=1 d=23 len=8 size=16 0 21"});
    EXPECT_EQ(holding(), 10.0f);
    // 0x3c is the 60 set above, so the peer's 7 was not written.
    EXPECT_EQ(count(), std::string("\x3c", 1));
    untouched();
    // Six more: the same record.
    EXPECT_TRUE(logged("(Data Collector): Register Write Refused (x10,")) << root.read("/qxData/Security.log");

    // Its user named (by the System app's setting): that user's rights.
    user = "collector";
    // The area is a full 65 bytes, the width of a text register. This write comes from the test
    // and not from the peer, so the setting is accepted.
    char area[65] = "collector";
    ASSERT_GT(AppRegisterSet(0, 49, 0, area, sizeof area), 0);
    out = ServeBoth("data cfgjson:secured");
    EXPECT_EQ(holding(), 42.5f);
    // The right to slot 5 lets the float through. The count in slot 6 and the four System writes
    // are refused, which makes the x5 logged under the user's name.
    EXPECT_EQ(count(), std::string("\x3c", 1));
    untouched();
    EXPECT_TRUE(logged("collector(Data Collector): Register Write - 5.0.0"));
    EXPECT_TRUE(logged("collector(Data Collector): Register Write Refused (x5,")) << root.read("/qxData/Security.log");
}

TEST_F(ListsTest, RepeatedGroupsFollowTheirCountRegistersByAppType)
{
    // Entries are 1 for the count plus repetitions times templates: a count of 3 with 2 templates
    // gives 7. The last template has index 1 and the third repetition adds 2 steps, so the last
    // index is 1 + 2 = 3 with steps of one, or 1 + 2 * 2 = 5 with steps of the template count. In
    // the 2500 case the first repetition takes 1672 entries and leaves 827 for the second, whose
    // last is template 826 moved by one.
    struct Case {
        const char* what;
        uint32_t appType;
        uint8_t countArray;
        uint16_t countIndex;
        uint8_t count;
        uint32_t templates;
        uint32_t entries;
        uint16_t lastIndex;
        size_t overflowLines;
    } cases[] = {
        {"count 0: the count entry only", 4, 10, 0, 0, 2, 1, 0, 0},
        {"index moves by one", 4, 10, 0, 3, 2, 1 + 3 * 2, 3, 0},
        {"liquid count at 30.9 moves by the templates", 107, 30, 9, 3, 2, 1 + 3 * 2, 5, 0},
        {"liquid count elsewhere moves by one", 107, 30, 8, 3, 2, 1 + 3 * 2, 3, 0},
        {"at most 54", 4, 10, 0, 200, 1, 1 + 54, 53, 0},
        {"2500 entries at most", 4, 10, 0, 54, 1672, 2500, 826 + 1, 1},
    };
    for (const Case& k : cases) {
        App(4)->Value<uint8_t>(k.countArray, k.countIndex, 2, k.count);
        // The request is built by hand with one reference group, so the expansion can be tried
        // without a peer and with counts that a scenario does not have.
        std::vector<uint8_t> req(dc::kRequestSize, 0);
        dc::Put32(req.data() + dc::kReqRefPresent, 1);
        uint8_t* ref = req.data() + dc::kReqRef;
        dc::Put32(ref + dc::kRefGroups, 1);
        dc::Put32(ref + dc::kRefAppType, k.appType);
        uint8_t* g = ref + dc::kRefGroup0;
        dc::Put32(g + dc::kRefGrpType, 2);
        dc::Put32(g + dc::kRefGrpArray, k.countArray);
        dc::Put32(g + dc::kRefGrpIndex, k.countIndex);
        dc::Put32(g + dc::kRefGrpTemplates, k.templates);
        for (uint32_t t = 0; t < k.templates; ++t) {
            uint8_t* e = g + dc::kRefGrpEntries + t * dc::kRegSize;
            // Each template is a float in array 20 whose index is its own position, so the index
            // of an expanded entry tells both its template and its repetition.
            e[dc::kRegType] = 7;
            e[dc::kRegArray] = 20;
            dc::Put16(e + dc::kRegIndex, static_cast<uint16_t>(t));
        }
        // A new collector for each case, so no request or list is carried over. The request must
        // be stored before the lists are built from it.
        CDataCollector c;
        c.StoreRequest(req.data());
        c.BuildSystemList();
        // The list starts empty, with just the slot and the app type set, so the count read below
        // comes from the expansion alone.
        std::vector<uint8_t> list(dc::kDcDataSize, 0);
        list[dc::kDcSlot] = 4;
        dc::Put32(list.data() + dc::kDcAppType, k.appType);
        c.ExpandReferences(list.data(), 0);
        const uint32_t n = Get32(list.data() + dc::kDcCount);
        EXPECT_EQ(n, k.entries) << k.what;
        const uint8_t* last = list.data() + dc::kDcEntries + (n - 1) * dc::kRegSize;
        EXPECT_EQ(dc::Get16(last + dc::kRegIndex), k.lastIndex) << k.what;
        // The count register stands first in the list and has a class of its own, even when the
        // count is 0 and no group follows.
        EXPECT_EQ(Get32(list.data() + dc::kDcEntries + dc::kRegClass), dc::kClassCount) << k.what;
        EXPECT_EQ(Count(DebugLog(), "Reference Register copy overflow"), k.overflowLines) << k.what;
    }
}

// ---- Change rules -----------------------------------------------------------------------------

struct Rule {
    const char* what;
    uint8_t type;
    // The value last stored in the entry and the one just read, as raw bytes in the width of the
    // type.
    std::vector<uint8_t> before, after;
    // Chooses between the rules of an app list and those of the System list: a REGISTER or 64-bit
    // value that counts as changed in the first does not in the second.
    bool systemList;
    bool changed;
};

template <typename T>
std::vector<uint8_t> B(T v)
{
    // Copies the value in the byte order of the machine, as a register read delivers it.
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

class ChangeRules : public ::testing::TestWithParam<Rule> {};

TEST_P(ChangeRules, DecideWhatIsSent)
{
    const Rule& r = GetParam();
    // Entry and new value start as zeros, so bytes beyond the width of a short type are equal and
    // cannot pass for a change.
    uint8_t e[dc::kRegSize] = {};
    e[dc::kRegType] = r.type;
    std::memcpy(e + dc::kRegValue, r.before.data(), r.before.size());
    uint8_t v[dc::kRegValueSize] = {};
    std::memcpy(v, r.after.data(), r.after.size());
    EXPECT_EQ(CDataCollector::ApplyChange(e, v, r.systemList), r.changed) << r.what;
    EXPECT_EQ(e[dc::kRegChanged], r.changed ? 1 : 0) << r.what;
    // A value that does not count as changed must not be stored either. Later readings are then
    // compared with the last one that did count, so a slow drift in small steps is still sent in
    // the end.
    const auto& stored = r.changed ? r.after : r.before;
    EXPECT_EQ(std::memcmp(e + dc::kRegValue, stored.data(), stored.size()), 0) << r.what;
}

// A NaN never equals itself, so a plain comparison would report a change every second; the NaN
// rules below rule that out.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const double kNaNd = std::numeric_limits<double>::quiet_NaN();

// Floats are compared in whole thousandths, with the rest cut off: 1.2344 and 1.2346 are both
// 1234, while 1.2351 is 1235 although it is only 0.0007 away. The thousandths of 3.0e9 are 3.0e12,
// which do not fit in 32 bits, so large values need their own cases. Doubles use a finer step,
// where 0.000009 is no change and 0.00001 is one.
INSTANTIATE_TEST_SUITE_P(
    Types, ChangeRules,
    ::testing::Values(Rule{"float within a thousandth", 7, B(1.2344f), B(1.2346f), false, false},
                      Rule{"float past a thousandth", 7, B(1.2344f), B(1.2351f), false, true},
                      Rule{"float NaN stays NaN", 7, B(kNaN), B(kNaN), false, false},
                      Rule{"float becomes NaN", 7, B(1.0f), B(kNaN), false, true},
                      Rule{"float beyond the 32-bit range", 7, B(3.0e9f), B(3.1e9f), false, true},
                      Rule{"float beyond, same thousandths", 7, B(3.0e9f), B(3.0e9f), true, false},
                      Rule{"double by 0.000009", 19, B(0.0), B(0.000009), false, false},
                      Rule{"double by 0.00001", 19, B(0.0), B(0.00001), false, true},
                      Rule{"double NaN stays NaN", 19, B(kNaNd), B(kNaNd), false, false},
                      Rule{"BOOL never", 0, B<uint8_t>(0), B<uint8_t>(1), false, false},
                      Rule{"UCHAR byte", 2, B<uint8_t>(1), B<uint8_t>(2), false, true},
                      Rule{"SINT 16 bits", 3, B<int16_t>(-1), B<int16_t>(-2), true, true},
                      Rule{"ULONG 32 bits", 6, B<uint32_t>(5), B<uint32_t>(5), false, false},
                      Rule{"REGISTER in an app list", 10, B<uint32_t>(0x00010204), B<uint32_t>(0x00010205), false,
                           true},
                      Rule{"REGISTER in the System list", 10, B<uint32_t>(1), B<uint32_t>(2), true, false},
                      Rule{"SINT64 in an app list", 17, B<int64_t>(1), B<int64_t>(2), false, true},
                      Rule{"UINT64 in the System list", 18, B<uint64_t>(1), B<uint64_t>(2), true, false},
                      Rule{"STRING", 8, {'a', 0}, {'b', 0}, true, true},
                      Rule{"AI never", 11, B<uint32_t>(1), B<uint32_t>(2), false, false}));

}  // namespace
}  // namespace qx::test
