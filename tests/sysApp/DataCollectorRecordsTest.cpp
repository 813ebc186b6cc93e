// App records, alarm apps, persisted files, the peer's counts held to their
// fields, heartbeats, and the collector's threads started by the System app.
#include "DataCollectorFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace qx::test {
namespace {

using dc::Put16;
using dc::Put32;

// Runs the data collector against prepared app tables, files and messages, and judges it by its
// images, the sizes of its saved files and its debug log. The first tests create a CDataCollector
// of their own and call it step by step, so the test sets the order of events. From
// CollectorThreadsTest on, the System app owns the collector; those tests watch Running(), the log
// and the ports, and switch the collector through a register write. The debug log grows throughout
// a test, so a check that needs only the new lines cuts it at a size noted beforehand.
class AlarmAppsTest : public DataCollectorTest {
protected:
    std::vector<TableRow> Rows() const override
    {
        // Four rows come before the alarm apps, so alarm app i sits in slot i + 3: app 1 in slot
        // 4, app 50 in slot 53, and app 51, the one too many, in slot 54.
        std::vector<TableRow> rows = {{0, ""}, {kEmptyAppType, ""}, {kEmptyAppType, ""}, {kEmptyAppType, ""}};
        for (int i = 1; i <= 51; ++i)
            rows.push_back({8, "Dir = \\Alarm-" + std::to_string(i)});
        return rows;
    }
    // The table uses 4 + 51 = 55 rows, so with 60 slots it is the limit of 50 alarm apps that
    // stops the last one, not the length of the table.
    size_t Slots() const override { return 60; }
};

TEST_F(AlarmAppsTest, FiftyOneAlarmAppsRecordFiftyAndReportTheOverflowEachSecond)
{
    CDataCollector c;
    ASSERT_TRUE(c.Valid());
    // Both calls meet the same table. The overflow is logged once per call, which gives the 2
    // lines below, while the recorded apps stay at 50 and are not added a second time.
    c.SaveAfterReconcile();
    c.SaveAfterReconcile();
    EXPECT_EQ(c.AlarmApps(), 50u);
    EXPECT_EQ(c.CollectedApps(), 0u);
    EXPECT_EQ(Count(DebugLog(), "Alarm App Addition overflow reached, no support for more than 50 App instances"), 2u);
    // Each recorded alarm app has its block of 1000 UUIDs, by alarm index.
    for (uint16_t index : {0, 49}) {
        // Indexes start at 0, so 0 and 49 are the first and the last block. A block opens with one
        // byte for the app's slot, and the UUIDs follow; a UUID of 36 characters at position 999
        // shows that the block is filled to its end.
        const uint8_t* block = c.DefUuidsImage() + dc::kDefUuidAlarms + index * dc::kAlarmUuidBlock;
        EXPECT_EQ(block[0], index + 4);
        EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(block + 1 + 999 * dc::kUuidSize)), 36u);
        EXPECT_EQ(dc::Get16(c.AppTableImage() + (index + 4) * dc::kAppRecordSize + dc::kAppAlarmIndex), index);
    }
    EXPECT_EQ(c.ChangeKind(4), dc::kChangeNone) << "alarm apps are not app-table changes";
    // The persisted-files test expects the same size from a table with a single record, so the
    // file does not grow with the number of apps.
    EXPECT_EQ(FileSize("/mmcData/mqtt/tsqAppDataDefUUIDs.dat"), 1859485u);
}

// A record image written the way the layout gives it.
std::string RecordTable(uint8_t slot, uint8_t type, const char* objUuid)
{
    // The buffer has the full table size, since a record file of another length is refused on
    // loading, and starts as zeros, so only the given slot is marked present. The slot must be
    // below kSlots, and objUuid with its closing zero must fit the field at the start of the
    // record.
    std::string t(dc::kAppTableSize, '\0');
    auto* r = reinterpret_cast<uint8_t*>(&t[slot * dc::kAppRecordSize]);
    std::strcpy(reinterpret_cast<char*>(r), objUuid);
    Put32(r + dc::kAppType, type);
    r[dc::kAppPresent] = 1;
    // A 0 would not do for an app without alarms, because 0 is a real alarm index, that of the
    // first block.
    Put16(r + dc::kAppAlarmIndex, dc::kNoAlarmIndex);
    for (uint32_t s = 0; s < dc::kSlots; ++s)
        if (s != slot)
            Put16(reinterpret_cast<uint8_t*>(&t[s * dc::kAppRecordSize + dc::kAppAlarmIndex]), 0);
    return t;
}

TEST_F(DataCollectorTest, PersistedFilesOfTheWrongSizeOrMissingAreMended)
{
    const char* kUuid = "11111111-2222-4333-8444-555555555555";
    // The files function prepares the folder before loading; check runs after it and gets only the
    // log lines of its own case. The lambdas capture by reference, which holds because they run
    // inside this test.
    struct Case {
        const char* name;
        std::function<void()> files;
        std::function<void(CDataCollector&, const std::string& log)> check;
    } cases[] = {
        {"device file one byte short: a new UUID, rewritten",
         [&] { root.write("/mmcData/mqtt/deviceConfig.dat", std::string(37, 'x')); },
         [&](CDataCollector& c, const std::string& log) {
             // The 38 bytes are one leading byte, 36 characters of UUID and the closing zero.
             EXPECT_EQ(FileSize("/mmcData/mqtt/deviceConfig.dat"), 38u);
             EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(c.DeviceConfigImage() + 1)), 36u);
             EXPECT_NE(log.find("deviceConfig.dat[37] is incompatible"), std::string::npos);
         }},
        {"record file one byte long: refused, rewritten at its size",
         [&] { root.write("/mmcData/mqtt/tsqAppDataObjIds.dat", std::string(44881, '\0')); },
         [&](CDataCollector& c, const std::string& log) {
             EXPECT_NE(log.find("tsqAppDataObjIds.dat[44881] is incompatible to that of required qxAppTable "
                                "size[44880]"),
                       std::string::npos);
             // The size on disk is looked at only after this save, in which the collector's own
             // table replaces the refused file.
             c.SaveAfterReconcile();
             EXPECT_EQ(FileSize("/mmcData/mqtt/tsqAppDataObjIds.dat"), 44880u);
         }},
        {"records without a UUID file: buffers rebuilt, UUIDs made",
         [&] { root.write("/mmcData/mqtt/tsqAppDataObjIds.dat", RecordTable(4, 4, kUuid)); },
         [&](CDataCollector& c, const std::string&) {
             // The stored record is taken over with its object UUID, yet the slot counts as added:
             // its default UUIDs were in no file and had to be made.
             EXPECT_TRUE(c.HasAppData(4));
             EXPECT_EQ(c.ChangeKind(4), dc::kChangeAdded);
             EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(c.DefUuidsImage() + 4 * dc::kUuidSize)), 36u);
             EXPECT_EQ(FileSize("/mmcData/mqtt/tsqAppDataDefUUIDs.dat"), 1859485u);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.AppTableImage() + 4 * dc::kAppRecordSize)), kUuid);
         }},
        {"a stored enable configuration replaces the defaults",
         [&] {
             std::string cfg(dc::kRegConfigSize, '\0');
             // The value 77 only has to come back unchanged. The zeros count too: the byte at
             // kRegCfgSlots must read 0, so the stored content stands as it is and is not merged
             // with the defaults.
             cfg[0] = 77;
             cfg[4] = 1;
             root.write("/mmcData/mqtt/detailedRegConfig.dat", cfg);
         },
         [&](CDataCollector& c, const std::string&) {
             EXPECT_EQ(c.RegConfigImage()[0], 77);
             EXPECT_EQ(c.RegConfigImage()[dc::kRegCfgSlots], 0);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Without the removal a case would find the files saved by the one before. The collector
        // lives in the loop body, so it is destroyed before the next removal.
        RemoveTree(root.host("/mmcData/mqtt"));
        k.files();
        const size_t before = DebugLog().size();
        CDataCollector c;
        ASSERT_TRUE(c.Valid());
        c.LoadPersistence();
        k.check(c, DebugLog().substr(before));
    }
}

TEST_F(DataCollectorTest, ThePeersCountsAreHeldToTheirFields)
{
    CDataCollector c;
    ASSERT_TRUE(c.Valid());
    std::vector<uint8_t> req(dc::kRequestSize, 0);
    uint8_t* p = req.data();
    Put32(p + dc::kReqCode, dc::kBirthRequest);
    p[dc::kReqDefaultPresent] = 1;
    Put32(p + dc::kReqDefault + dc::kDefCount, 0xFFFFFFFF);
    Put32(p + dc::kReqDefault + dc::kDefParts, 1000);
    Put32(p + dc::kReqDefault + dc::kDefPart, 300);
    Put32(p + dc::kReqRefPresent, 1);
    Put32(p + dc::kReqRef, 99);
    Put32(p + dc::kReqRef + 8 + 12, 99999);
    Put32(p + dc::kReqSysSelect, 5000);
    // Part 300 of (at most) 255 parts: answered at once, its part ignored.
    c.StoreRequest(p);
    c.RunExchange();
    EXPECT_EQ(c.ReferenceBlocks(), 1u);
    EXPECT_NE(DebugLog().find("ZMQ Route response failed"), std::string::npos);
    // Storing a request is enough to take a reference block, with no exchange needed: 1 + 6 = 7
    // requests ask for one, and the number stops at 4.
    for (int i = 0; i < 6; ++i)
        c.StoreRequest(p);
    EXPECT_EQ(c.ReferenceBlocks(), 4u) << "at most four reference blocks in the collector's life";

    std::vector<uint8_t> cfg(dc::kConfigSize, 0);
    uint8_t* m = cfg.data();
    Put32(m + dc::kCfgCode, dc::kConfigUpdate);
    Put16(m + dc::kCfgFlags, 4);
    m[dc::kCfgMaskSlot] = 255;
    // The write entries are left at zero, which is not a valid data type, so each entry handled
    // logs one line. Counting those lines shows how many of the 4294967295 announced writes were
    // walked.
    Put32(m + dc::kCfgWriteCount, 0xFFFFFFFF);
    const size_t before = DebugLog().size();
    c.HandleConfigMessage(m, static_cast<int>(cfg.size()));
    const std::string log = DebugLog().substr(before);
    EXPECT_EQ(Count(log, "For Register Config update, app does not exist in app table"), 1u) << "slot 255 refused";
    EXPECT_EQ(Count(log, "Invalid data type for a write register"), 2500u) << "writes held to 2500";
    // The length decides here, as the buffer still holds the message handled above.
    c.HandleConfigMessage(m, 0);
    EXPECT_NE(DebugLog().find("Mqtt Data Receiver: Error or Zmq Request not received"), std::string::npos);
}

TEST_F(DataCollectorTest, RecordMessagesTakeTheQueuedChangesTwoAtATime)
{
    CDataCollector c;
    ASSERT_TRUE(c.Valid());
    // This save queues the changes: the apps in slots 4, 5 and 6 now wait as added.
    c.SaveAfterReconcile();
    ASSERT_EQ(c.CollectedApps(), 3u);
    struct Take {
        uint32_t count;
        std::vector<uint8_t> slots;
        // Counted over the whole log, not per call. The first take leaves one app waiting and logs
        // the line; the later takes leave none, so the number stays at 1.
        size_t remainLines;
    } takes[] = {{2, {4, 5}, 1}, {1, {6}, 1}, {0, {}, 1}};
    for (const Take& t : takes) {
        // The fill of 0xEE keeps an unwritten field from passing as zero, above all in the last
        // take, where the count itself must be 0.
        std::vector<uint8_t> block(dc::kPgBlockSize, 0xEE);
        c.TakeAppTableChanges(block.data());
        EXPECT_EQ(dc::Get32(block.data()), t.count);
        for (size_t i = 0; i < t.slots.size(); ++i) {
            const uint8_t* e = block.data() + dc::kPgEntries + i * dc::kPgEntrySize;
            EXPECT_EQ(e[dc::kPgSlot], t.slots[i]);
            EXPECT_EQ(dc::Get32(e + dc::kPgKind), dc::kChangeAdded);
            EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(e + dc::kPgObjUuid)), 36u);
        }
        EXPECT_EQ(Count(DebugLog(), "[remain = 1]a max of 2 apps that were added/deleted/edited"), t.remainLines);
    }
    // Taking a change clears it, so a slot is not reported twice.
    for (uint8_t s : {4, 5, 6})
        EXPECT_EQ(c.ChangeKind(s), dc::kChangeNone);
}

TEST_F(DataCollectorTest, HeartbeatsComeOncePer7201Passes)
{
    CDataCollector c;
    struct Case {
        CDataCollector::Beat beat;
        const char* line;
    } cases[] = {{CDataCollector::Beat::DataCollector, "- Data Collector: Connection-0, Register Read-0, ZMQ Req-0"},
                 {CDataCollector::Beat::Efm, "- EFM Collector: Connection-0, Register Read-0"},
                 {CDataCollector::Beat::Config, "- Mqtt Data Receiver: Connection-0, Config Update-0, ZMQ Req-0"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        const size_t before = DebugLog().size();
        // 10000 passes lie between one period and two (7201 and 14402), so one line is due. The
        // second loop goes on to pass 14402 exactly, which completes the second period.
        for (int i = 0; i < 10000; ++i)
            c.CountHeartbeat(k.beat);
        EXPECT_EQ(Count(DebugLog().substr(before), k.line), 1u);
        for (int i = 10000; i < 14402; ++i)
            c.CountHeartbeat(k.beat);
        EXPECT_EQ(Count(DebugLog().substr(before), k.line), 2u);
    }
}

// ---- The threads, started by the System app ----------------------------------------------------

class CollectorThreadsTest : public DataCollectorTest {
protected:
    void SetUp() override
    {
        // Feature byte 76 bit 0 opens the collector device; start mode 2 starts it.
        std::string features;
        // Gives 75 bytes of 00 and then 01; counting starts at 1, so byte 76 is the last of the
        // line.
        for (int i = 1; i <= 76; ++i)
            features += i == 76 ? "01" : "00 ";
        root.write("/dev/board/features", features + "\n");
        root.write("/dev/datacollector/v1022", "2\n");
        // The base comes last, so that both files are in place before its start-up runs.
        DataCollectorTest::SetUp();
    }
    // A listening socket on 127.0.0.1 at the data port has local address 0100007F.
    bool ListensOnLoopbackOnly(int port)
    {
        // The kernel's table gives the local address in the second column and the state in the
        // fourth, in hex; 0A means listening. Port 50011 reads as :C35B, and the colon in the
        // suffix ties the match to the whole port. The heading line drops out by its state column.
        std::ifstream in("/proc/net/tcp");
        char want[16];
        std::snprintf(want, sizeof want, ":%04X", port);
        bool loopback = false, other = false;
        for (std::string l; std::getline(in, l);) {
            std::istringstream f(l);
            std::string n, local, remote, state;
            f >> n >> local >> remote >> state;
            if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != want)
                continue;
            (local.rfind("0100007F:", 0) == 0 ? loopback : other) = true;
        }
        // False when a listener on the port has another address, such as 00000000 for all
        // interfaces, and also when nobody listens, which is what the switch test expects at its
        // end.
        return loopback && !other;
    }
};

TEST_F(CollectorThreadsTest, PortsListenOnLoopbackAndTheSwitchEndsTheThreads)
{
    ASSERT_TRUE(WaitFor([] { return CDataCollector::Running() != nullptr; }, 5000));
    ASSERT_TRUE(WaitFor([&] {
        return ListensOnLoopbackOnly(50011 + offset) && ListensOnLoopbackOnly(50012 + offset);
    }, 5000));
    const uint8_t off = 0;
    // Running() and the log are read right after this write with no wait, so the write must not
    // return before the threads have ended.
    ASSERT_GT(AppRegisterSet(0, 7, 102, &off, 1), 0);
    EXPECT_EQ(CDataCollector::Running(), nullptr);
    const std::string log = DebugLog();
    for (const char* line : {"Data Collector:Exit DataCollectorTOSThread", "EFM Collector:Exit EFMCollectorTOSThread",
                             "Mqtt Data Receiver: Exit MqttDataConfigTOSThread"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_FALSE(ListensOnLoopbackOnly(50011 + offset));
}

TEST_F(CollectorThreadsTest, AQuotaRequestSwitchesTheCollectorOff)
{
    ASSERT_TRUE(WaitFor([] { return CDataCollector::Running() != nullptr; }, 5000));
    DcPeer peer(offset, "quota");
    peer.Join();
    EXPECT_NE(peer.Output().find("kind=16"), std::string::npos) << peer.Output();
    // The peer has its answer before the collector goes down, so the end is waited for and not
    // expected at once.
    EXPECT_TRUE(WaitFor([] { return CDataCollector::Running() == nullptr; }, 10000));
    EXPECT_NE(DebugLog().find("Qouta Reached Message Recevied at Data Collector"), std::string::npos);
    EXPECT_EQ(sys->m_dcQuotaFlag.load(), 0);
}

class PatientCollectorTest : public CollectorThreadsTest {
protected:
    // Ten minutes of allowed silence are far more than the test takes, so the stop has to end the
    // wait and not the silence limit. gtest runs the constructor before SetUp, so the value is set
    // in time.
    PatientCollectorTest() { silenceMs = 600000; }
};

TEST_F(PatientCollectorTest, AStopEndsAnAnswerThatWaitsForThePeer)
{
    ASSERT_TRUE(WaitFor([] { return CDataCollector::Running() != nullptr; }, 5000));
    DcPeer peer(offset, "vanish");
    peer.Join();
    ASSERT_NE(peer.Output().find("more=1"), std::string::npos) << peer.Output();
    // The peer is gone after a part marked more=1. This log line shows that the collector has
    // entered its wait for the next request; a stop written earlier could miss the state under
    // test.
    ASSERT_TRUE(WaitFor([&] { return DebugLog().find("Waiting for isMore data from PG") != std::string::npos; }, 5000));
    const uint8_t off = 0;
    ASSERT_GT(AppRegisterSet(0, 7, 102, &off, 1), 0);
    const std::string log = DebugLog();
    EXPECT_NE(log.find("Data Collector:Exit DataCollectorTOSThread"), std::string::npos);
    EXPECT_EQ(log.find("exchange dropped"), std::string::npos);
    EXPECT_EQ(log.find("collector left in memory"), std::string::npos);
}

class BusyPortTest : public CollectorThreadsTest {
protected:
    void SetUp() override
    {
        // The data port is taken before the device starts.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        holdOffset_ = PickMessagingOffset({50009, 50011, 50012});
        a.sin_port = htons(static_cast<uint16_t>(50011 + holdOffset_));
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd_, 1), 0);
        CollectorThreadsTest::SetUp();
    }
    void TearDown() override
    {
        // The socket is closed only after the base is down, so the port stays taken for as long as
        // a collector may try it.
        CollectorThreadsTest::TearDown();
        ::close(fd_);
    }
    int fd_ = -1;
    // Kept for the test, which has to lead the collector back to this offset.
    int holdOffset_ = 0;
};

TEST_F(BusyPortTest, ABusyDataPortFailsTheInitialisation)
{
    // The fixture picks its own offset: take the busy port's again.
    std::ofstream(root.host("/dev/messaging/port_offset")) << holdOffset_ << "\n";
    // Switching off and on makes the collector start again with the offset just written. The
    // temporary stream above is closed at the end of its statement, so the file is complete by
    // then.
    const uint8_t off = 0, on = 1;
    ASSERT_GT(AppRegisterSet(0, 7, 102, &off, 1), 0);
    ASSERT_GT(AppRegisterSet(0, 7, 102, &on, 1), 0);
    // The write that switches on still reports success. The failure shows in the log and may come
    // after that write has returned, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return DebugLog().find("Data Collector initialization failed") != std::string::npos; },
                        5000));
    EXPECT_TRUE(WaitFor([&] { return DebugLog().find("Data Collector:Exit DataCollectorTOSThread") != std::string::npos; },
                        5000));
}

}  // namespace
}  // namespace qx::test
