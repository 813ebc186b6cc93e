// The collector against the Python payload generator: birth answers in
// parts, multi-part default configurations, acknowledgements, the
// configuration port, app changes across a restart, a vanishing peer.
#include "DataCollectorFixture.h"

#include <cstring>

namespace qx::test {
namespace {

using dc::Get16;
using dc::Get32;

// Reads the UUID as zero-terminated text at the start of the app's record, so slot 4 lies at 4 *
// dc::kAppRecordSize. The result is a copy and stays valid after the collector is destroyed, which
// the restart test depends on.
std::string ObjUuid(const CDataCollector& c, uint8_t slot)
{
    return std::string(reinterpret_cast<const char*>(c.AppTableImage() + slot * dc::kAppRecordSize));
}
// Entries of this image are dc::kUuidSize bytes apart and are found by the slot number, counted
// from the start of the image.
std::string DefUuid(const CDataCollector& c, uint8_t slot)
{
    return std::string(reinterpret_cast<const char*>(c.DefUuidsImage() + slot * dc::kUuidSize));
}
std::string Changes(const std::string& line)
{
    return Field(line, "changes");
}
// "slot:kind:type" of each change of a reply line.
std::vector<std::string> Kinds(const std::string& line)
{
    std::vector<std::string> out;
    std::string all = Changes(line);
    if (all == "-" || all == "<none>")
        return out;
    std::istringstream in(all);
    for (std::string e; std::getline(in, e, ',');) {
        // Fields after the third are dropped: an entry that starts with 5:3:5 and goes on with a
        // name and two UUIDs gives "5:3:5".
        std::istringstream f(e);
        std::string slot, kind, type;
        std::getline(f, slot, ':');
        std::getline(f, kind, ':');
        std::getline(f, type, ':');
        out.push_back(slot + ":" + kind + ":" + type);
    }
    return out;
}

TEST_F(DataCollectorTest, BirthAnswersWithTheDeviceUuidAndTheAppsAddedTwoPerPart)
{
    // The default table has apps in slots 4, 5 and 6. With two changes to a part, three additions
    // need two replies, 2 + 1.
    const auto lines = StepLines(Serve("birth"), "birth");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    struct Part {
        // "1" announces that another part follows, "0" ends the answer.
        const char* more;
        std::vector<std::string> kinds;
    } parts[] = {{"1", {"4:1:4", "5:1:5"}}, {"0", {"6:1:4"}}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string& l = lines[i];
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        EXPECT_EQ(l.rfind("reply v=1 d=23 len=449332 ", 0), 0u) << l;
        EXPECT_EQ(Field(l, "code"), "2010") << l;
        EXPECT_EQ(Field(l, "kind"), "15") << l;
        EXPECT_EQ(Field(l, "uuid").size(), 36u) << l;
        EXPECT_EQ(Field(l, "more"), parts[i].more) << l;
        EXPECT_EQ(Field(l, "contents"), "1") << l;
        EXPECT_EQ(Field(l, "time"), "1") << l;
        EXPECT_EQ(Kinds(l), parts[i].kinds) << l;
    }
    CDataCollector& c = Collector();
    // The UUID text starts at byte 1 of the image. With its 36 characters and the closing zero
    // that makes 1 + 36 + 1 = 38 bytes, the file size checked below.
    EXPECT_EQ(Field(lines[0], "uuid"), std::string(reinterpret_cast<const char*>(c.DeviceConfigImage() + 1)));
    EXPECT_EQ(c.connected.load(), 1);
    // This pass runs with no peer at work, so it is the idle second that clears responseBusy.
    c.DataCollectorPass();
    EXPECT_EQ(c.responseBusy.load(), 0) << "an idle second ends the busy state";
    // The files have the sizes of their images.
    EXPECT_EQ(FileSize("/mmcData/mqtt/deviceConfig.dat"), 38u);
    EXPECT_EQ(FileSize("/mmcData/mqtt/tsqAppDataObjIds.dat"), 44880u);
    EXPECT_EQ(FileSize("/mmcData/mqtt/tsqAppDataDefUUIDs.dat"), 1859485u);
    EXPECT_FALSE(root.exists("/mmcData/mqtt/detailedRegConfig.dat")) << "read only";
}

TEST_F(DataCollectorTest, DefaultPartsAreAcknowledgedTheLastAnsweredALoneFinalPartNot)
{
    const auto out = Serve("part:1:3 part:2:3 part:3:3 part:1:1 nodata");
    for (const char* ack : {"part:1:3", "part:2:3"}) {
        const auto lines = StepLines(out, ack);
        ASSERT_EQ(lines.size(), 1u) << ack;
        EXPECT_EQ(lines[0].rfind("reply ", 0), 0u) << lines[0];
        EXPECT_EQ(Field(lines[0], "more"), "0") << "an acknowledgement is the reply image as it stands";
    }
    const auto answer = StepLines(out, "part:3:3");
    // The final part of three starts the real answer. It comes in two replies, as a birth does for
    // the same three apps.
    ASSERT_EQ(answer.size(), 2u) << ::testing::PrintToString(out);
    EXPECT_EQ(Field(answer[0], "code"), "2010");
    EXPECT_EQ(Field(answer[0], "kind"), "15");
    // "none" is what the peer prints for a step that got no reply, so a single part 1 of 1 must
    // stay unanswered.
    EXPECT_EQ(StepLines(out, "part:1:1"), std::vector<std::string>{"none"});
    const auto ack = StepLines(out, "nodata");
    ASSERT_EQ(ack.size(), 1u);
    // An answer without data differs from a birth in both fields: kind 16 instead of 15 and code
    // 2011 instead of 2010.
    EXPECT_EQ(Field(ack[0], "kind"), "16");
    EXPECT_EQ(Field(ack[0], "code"), "2011");
    EXPECT_EQ(Field(ack[0], "more"), "0");
    EXPECT_EQ(Changes(ack[0]), "-");
    // Neither the default parts nor a request without data mark the collector as connected; the
    // birth test above sees this value become 1.
    EXPECT_EQ(Collector().connected.load(), 0);
}

TEST_F(DataCollectorTest, ConfigurationPortAcknowledges1017Only)
{
    CDataCollector& c = Collector();
    ASSERT_TRUE(c.CreateConfigRouter());
    // No birth runs in this test, so the state it would leave is set by hand: connected, and not
    // busy with a response.
    c.connected.store(1);
    c.responseBusy.store(0);
    const auto out = RunPeer(offset, "cfg:1017 cfg:1016", [&] {
        c.ConfigPass();
        c.CountHeartbeat(CDataCollector::Beat::Config);
    });
    EXPECT_EQ(StepLines(out, "cfg:1017"), std::vector<std::string>{"ack v=1 d=23 len=8 size=16 0 21"});
    EXPECT_EQ(StepLines(out, "cfg:1016"), std::vector<std::string>{"none"});
    EXPECT_GE(Count(DebugLog(), "- Mqtt Data Receiver: Connection-1, Config Update-1, ZMQ Req-1"), 1u)
        << "a handled message prints the heartbeat";
}

TEST_F(DataCollectorTest, RenamedAndDeletedAppsAndARestartThatKeepsEveryUuid)
{
    Serve("birth");
    // Sized 7 so that the slot number is the index; elements 0 to 3 stay empty.
    std::string obj[7], def[7];
    for (uint8_t s : {4, 5, 6}) {
        obj[s] = ObjUuid(Collector(), s);
        def[s] = DefUuid(Collector(), s);
        ASSERT_EQ(obj[s].size(), 36u);
        ASSERT_EQ(def[s].size(), 36u);
    }
    const std::string device(reinterpret_cast<const char*>(Collector().DeviceConfigImage() + 1));

    char name[65] = "Renamed";
    // The index runs one ahead of the slot: element 6 of System array 4 renames the app in slot 5,
    // as the expected change 5:3:5 shows.
    ASSERT_GT(AppRegisterSet(0, 4, 6, name, sizeof name), 0);
    const auto edited = StepLines(Serve("data"), "data");
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(Field(edited[0], "code"), "2011");
    EXPECT_EQ(Kinds(edited[0]), std::vector<std::string>{"5:3:5"});
    EXPECT_NE(Changes(edited[0]).find(":Renamed:" + obj[5] + ":" + def[5]), std::string::npos) << edited[0];

    // The app of slot 6 is gone at the next start.
    collector.reset();
    // The collector goes before the device. The new table must be written before Start(), because
    // MakeApps() keeps a table file that already exists and would otherwise read the old rows.
    Stop();
    auto rows = Rows();
    rows[6] = {kEmptyAppType, ""};
    root.write("/qxData/appTable.cfg", TableBytes(rows, Slots()));
    Start();
    // The recording app forgets its name at a restart: it is given it again.
    ASSERT_GT(AppRegisterSet(0, 4, 6, name, sizeof name), 0);
    const auto again = StepLines(Serve("birth"), "birth");
    ASSERT_EQ(again.size(), 2u) << ::testing::PrintToString(again);
    EXPECT_EQ(Kinds(again[0]), (std::vector<std::string>{"4:1:4", "5:1:5"})) << "every app re-sent as added";
    // Kind 2 reports the app that has gone, with type 0. It follows the two additions, so it falls
    // into the second part.
    EXPECT_EQ(Kinds(again[1]), std::vector<std::string>{"6:2:0"});
    EXPECT_NE(Changes(again[0]).find(obj[4] + ":" + def[4]), std::string::npos);
    EXPECT_NE(Changes(again[0]).find(":Renamed:" + obj[5] + ":" + def[5]), std::string::npos);
    // The same device UUID and the same app UUIDs after the restart show that they were read back
    // from the files and not made anew.
    EXPECT_EQ(Field(again[0], "uuid"), device);
    EXPECT_EQ(FileSize("/mmcData/mqtt/tsqAppDataObjIds.dat"), 44880u);
    EXPECT_EQ(FileSize("/mmcData/mqtt/tsqAppDataDefUUIDs.dat"), 1859485u);
    EXPECT_EQ(Collector().CollectedApps(), 2u);
}

TEST_F(DataCollectorTest, APeerVanishingMidAnswerFreesTheThread)
{
    const auto lines = StepLines(Serve("vanish"), "vanish");
    // The peer leaves after the first part, whose more=1 promised a second. The collector's wait
    // for it is bounded by peerSilenceMs, 1500 ms in this fixture.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "more"), "1");
    const std::string log = DebugLog();
    EXPECT_NE(log.find("Waiting for isMore data from PG ..."), std::string::npos);
    EXPECT_NE(log.find("exchange dropped"), std::string::npos);
    // The unsent change stays queued for the next answer.
    EXPECT_EQ(Collector().ChangeKind(6), dc::kChangeAdded);
}

TEST_F(DataCollectorTest, AQuotaRequestIsAnsweredAndRaisesTheFlag)
{
    const auto lines = StepLines(Serve("quota"), "quota");
    ASSERT_EQ(lines.size(), 1u);
    // The quota request is answered with kind 16, the same kind as a request without data.
    EXPECT_EQ(Field(lines[0], "kind"), "16");
    EXPECT_NE(DebugLog().find("Qouta Reached Message Recevied at Data Collector"), std::string::npos);
}

}  // namespace
}  // namespace qx::test
