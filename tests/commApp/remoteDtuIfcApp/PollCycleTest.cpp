// The remote I/O app's poll cycle in one process: the phases, discovery of
// the unit's exports through the mirrored System registers, the export
// handshake, the failure rules and the mirrored registers. Values "from the
// unit" go in through the frame holder, as the reader link stores them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"
#include "commApp/RemoteRegRequest.h"
#include "commApp/remoteDtuIfcApp/RemoteApp.h"
#include "qxBaseApp/WriteCfgService.h"
#include "support/TempRoot.h"

namespace {

using qx::test::TempRoot;

// Calls PollCycle of a remote app by hand, so a phase moves only when a test asks for it. The
// fixture puts two module definitions into a temporary directory, creates the app in slot 7 and
// takes away its poll delay. A test then stores the unit's System registers with Export, cycles
// with RunTo or Discover and looks at the outcome through register access. The module directory
// and the write service are global, so SetUp replaces them before the app exists and TearDown
// restores them once it is gone.
constexpr uint8_t kSlot = 7;
// The high four bits are 0, which is the System app's detail; registers of export 1 start at array
// 0x10.
constexpr uint8_t kByteArray = 9;
constexpr uint8_t kRemoteIoSlot = 4;  // the unit's I/O app slot

// The unit's I/O app as these tests mirror it: module states, a run of
// analog-input structures and the watchdog pet.
constexpr const char* kIoDefinition = R"(<?xml version="1.0"?>
<RemoteApp PartNumber="2001114" RevisionNumber="001" AppName="I/O Interface" AppType="1" ArrBits="7" IndexBits="9">
  <DataTypes>
    <DataType Name="BYTE" NativeType="RegTypeUCHAR" Enum="0"/>
    <DataType Name="UINT32" NativeType="RegTypeULONG" Enum="1"/>
    <DataType Name="AIS" NativeType="RegTypeAISTRUCT" Enum="2"/>
    <DataType Name="FLOAT" NativeType="RegTypeFLOAT" Enum="3"/>
  </DataTypes>
  <Module Name="IOS" State="" MaxCount="1">
    <Request Name="IO Read" TriggerType="Always">
      <Register Name="Inputs" Type="AIS" SrcArray="5" SrcIndex="0" DestArray="5" DestIndex="0" Count="4"/>
      <Register Name="Scaled" Type="FLOAT" SrcArray="113" SrcIndex="0" DestArray="113" DestIndex="0" Count="2"/>
    </Request>
    <Request Name="IO Write" TriggerType="Always">
      <Register Name="Kmio Watchdog Pet" Type="UINT32" SrcArray="244" SrcIndex="100" DestArray="118" DestIndex="100" Count="1"/>
    </Request>
  </Module>
</RemoteApp>
)";

// Accepts each call and keeps nothing of it, so a changed setting counts as scheduled while no
// file is written through this service.
class RecordingWrites : public WriteCfgService {
public:
    bool RegisterApp(CqxBaseApp*) override { return true; }
    bool Schedule(CqxBaseApp*, uint32_t) override { return true; }
    bool StopFileWrite(CqxBaseApp*) override { return true; }
    void SystemLogQueued() override {}
};

// No link: the cycle is driven by the test, not by a protocol thread.
class NoLinkRemoteApp : public CremoteApp {
public:
    using CremoteApp::CremoteApp;
    CProtocol* CreateProtocol(uint8_t, OSAL_FILE) override { return nullptr; }
    // Lets a test drop the link between two cycles by setting the flag.
    bool LinkLost() override { return lost; }
    bool lost = false;
};

class PollCycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = GetWriteCfgService();
        SetWriteCfgService(&writes);
        const std::string dir = root.path() + "/xml";
        std::filesystem::create_directories(dir);
        // The System definition is the one from the module directory, so discovery runs on its
        // real registers; only the I/O definition is cut down.
        std::filesystem::copy_file(std::string(QX_MODULE_XML_DIR) + "/2000_SystemApp.xml", dir + "/2000_SystemApp.xml");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the app is created.
        std::ofstream(dir + "/2001_IO.xml") << kIoDefinition;
        CremoteApp::SetModuleDirectory(dir);
        char row[65] = {};
        char options[65] = {};
        app = std::make_unique<NoLinkRemoteApp>(kSlot, row, options);
        app->Initialize();
        const uint16_t noDelay = 0;
        ASSERT_GT(app->RegisterSet(1, 14, &noDelay, RegAccess(2)), 0);
    }
    void TearDown() override
    {
        // The app is stopped and destroyed while its write service still exists, because that
        // service is a member of this fixture.
        app->Stop();
        app.reset();
        CremoteApp::SetModuleDirectory("moduleXML");
        SetWriteCfgService(previous);
    }

    // One cycle; the records the link would run.
    std::vector<VbRequestRecord>* Cycle()
    {
        void* list = nullptr;
        uint32_t type = 0;
        const int n = app->PollCycle(ProtocolDtuClient, &list, &type);
        EXPECT_EQ(type, protoRequestVbFrame);
        // The list arrives as an untyped pointer, so the cast holds only for the request type
        // checked just above. A cycle with nothing to run may leave it null with a count of 0, so
        // callers check the result before using it.
        auto* records = static_cast<std::vector<VbRequestRecord>*>(list);
        EXPECT_EQ(records ? static_cast<int>(records->size()) : 0, n);
        return records;
    }
    uint32_t Phase()
    {
        // The start value is no phase, so a failed read cannot pass for one.
        uint32_t p = 99;
        app->RegisterGet(2, 68, &p, RegAccess(sizeof p));
        return p;
    }
    // The unit's System registers 26/27/19.(slot + 1) as the link stores them.
    void Export(uint8_t remoteSlot, uint8_t exported, uint8_t exportNumber, uint8_t appType)
    {
        const uint8_t a = kByteArray;
        const uint8_t v[3] = {exported, exportNumber, appType};
        const uint16_t arrays[3] = {26, 27, 19};
        for (int i = 0; i < 3; ++i) {
            // The index packs the System array above nine bits, and the unit's slots count from 1
            // there: slot 4 of array 26 gives (26 << 9) | 5 = 13317. The values take effect in a
            // following cycle, not in this call.
            const Register r{kSlot, a, static_cast<uint16_t>((arrays[i] << 9) | (remoteSlot + 1))};
            app->SetUInt8(&r, &v[i]);
        }
    }
    // Cycles until the phase is reached (at most limit cycles).
    bool RunTo(uint32_t phase, int limit = 8)
    {
        // At least one cycle runs before the phase is looked at, even if the phase is already the
        // one wanted.
        for (int i = 0; i < limit; ++i) {
            Cycle();
            if (Phase() == phase)
                return true;
        }
        return false;
    }
    // Cycles until the export is mirrored, before the steady state.
    bool Discover(int limit = 8)
    {
        // Stops at the first cycle that creates the detail, for tests that need the mirror before
        // the steady state. Reaching phase 3 counts as a failure, since writes are treated
        // differently there.
        for (int i = 0; i < limit && app->Detail(1) == nullptr; ++i)
            Cycle();
        return app->Detail(1) != nullptr && Phase() < 3;
    }
    // The va argument is the Enum number of the data type in the definition: 1 for UINT32, 2 for
    // AIS and 3 for FLOAT. Remote 113.1 as a float of export 1 becomes array 0x13, index 113 * 512
    // + 1 = 57857.
    static Register Local(uint8_t remoteArray, uint16_t remoteIndex, uint8_t exportNumber = 1, uint8_t va = 2)
    {
        return Register{kSlot, static_cast<uint8_t>(exportNumber << 4 | va),
                        static_cast<uint16_t>(remoteArray << 9 | remoteIndex)};
    }

    TempRoot root;
    RecordingWrites writes;
    WriteCfgService* previous = nullptr;
    std::unique_ptr<NoLinkRemoteApp> app;
};

TEST_F(PollCycleTest, PhasesRunFromTheSystemAppToTheSteadyState)
{
    std::vector<VbRequestRecord>* records = Cycle();
    EXPECT_EQ(Phase(), 0u);
    ASSERT_NE(records, nullptr);
    EXPECT_FALSE(records->empty());  // the System app's own blocks
    Cycle();
    EXPECT_EQ(Phase(), 1u);
    // the export handshake of the System app starts: 29.0 := 4
    uint8_t hs = 0;
    EXPECT_EQ(app->RegisterGet(kByteArray, 29 << 9, &hs, RegAccess(1)), 1);
    EXPECT_EQ(hs, 4);
    // nothing exported: phase 2 has nothing to exchange and goes back to 1
    Cycle();
    EXPECT_EQ(Phase(), 2u);
    Cycle();
    EXPECT_EQ(Phase(), 1u);

    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(Discover());
    EXPECT_EQ(app->Detail(1)->AppType(), 1);
    EXPECT_EQ(app->Detail(1)->RemoteSlot(), kRemoteIoSlot);
    // 3.201 names it by the unit's name of the app and its slot
    char name[65] = "I/O Interface";
    // The unit's names sit in System array 20, counted from 1 like the other slot registers, so
    // slot 4 has index (20 << 9) + 5 = 10245.
    app->SetString(Register{kSlot, 14, static_cast<uint16_t>((20 << 9) + 1 + kRemoteIoSlot)}, name);
    char text[65] = {};
    ASSERT_GT(app->RegisterGet(3, 201, text, RegAccess(sizeof text)), 0);
    EXPECT_STREQ(text, "I/O Interface (4)");
    // Export number 2 is not in use, so its name register answers no bytes.
    EXPECT_EQ(app->RegisterGet(3, 202, text, RegAccess(sizeof text)), 0);
    // its blocks are exchanged once in phase 2 before the steady state
    ASSERT_TRUE(RunTo(2));
    bool found = false;
    // The size is tested before the first definition is touched. A destination array with 1 in its
    // high four bits belongs to the new export.
    for (const DtuRequestBlock* b : app->CycleBlocks())
        found = found || (b->defs.size() > 0 && (b->defs[0].destination.array >> 4) == 1);
    EXPECT_TRUE(found);
    Cycle();
    EXPECT_EQ(Phase(), 3u);
    // the pet of the unit's I/O watchdog is to be written
    uint32_t pet = 0;
    // The local register uses the definition's DestArray 118 and not the unit's 244, because the
    // array part has only seven bits and ends at 127.
    const Register p = Local(118, 100, 1, 1);
    EXPECT_EQ(app->RegisterGet(p.array, p.index, &pet, RegAccess(sizeof pet)), 4);
    EXPECT_EQ(pet, 1u);
}

TEST_F(PollCycleTest, ExportsWithBadNumbersOrTypesAreNotMirrored)
{
    struct Row {
        uint8_t exportNumber, appType;
        bool mirrored;
    } rows[] = {{1, 1, true}, {255, 1, false}, {16, 1, false}, {2, 7, false}, {3, 11, false /* no definition */}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "export " << int(r.exportNumber) << " type " << int(r.appType));
        // Drops the detail of the row before, which would otherwise count as a mirrored export in
        // this one.
        app->DataReset();
        Export(kRemoteIoSlot, 1, r.exportNumber, r.appType);
        // A fixed number of cycles is used because the refused rows have no phase or detail to
        // wait for.
        for (int i = 0; i < 4; ++i)
            Cycle();
        bool any = false;
        // The search starts at 1, since detail 0 is the System app and does not come from an
        // export.
        for (uint8_t e = 1; e < kMaxExports; ++e)
            any = any || app->Detail(e) != nullptr;
        EXPECT_EQ(any, r.mirrored);
    }
}

TEST_F(PollCycleTest, WithdrawnExportLosesItsDetailAndRegisters)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(RunTo(3));
    const Register s = Local(113, 0, 1, 3);
    const float v = 2.5f;
    EXPECT_EQ(app->SetFloat(s, &v), 4);
    Cycle();  // committed at the start of the cycle
    float got = 0;
    EXPECT_EQ(app->RegisterGet(s.array, s.index, &got, RegAccess(sizeof got)), 4);
    EXPECT_EQ(got, 2.5f);

    // Only the exported flag changes; number and type stay as they were, so the flag alone must be
    // enough to remove the detail.
    Export(kRemoteIoSlot, 0, 1, 1);
    Cycle();
    EXPECT_EQ(app->Detail(1), nullptr);
    EXPECT_EQ(app->RegisterGet(s.array, s.index, &got, RegAccess(sizeof got)), 0);
    // The register loses its type as well, so it is gone rather than reading as zero.
    EXPECT_EQ(app->RegisterType(s.array, s.index), RegTypeInvalid);
}

TEST_F(PollCycleTest, MirroredWritesWaitForTheSteadyStateAndGoOutAtOnce)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(Discover());
    const Register s = Local(113, 1, 1, 3);
    float v = 1.0f;
    float got = 7;
    // The detail exists but nothing has been received for this register, so it answers 0 bytes.
    EXPECT_EQ(app->RegisterGet(s.array, s.index, &got, RegAccess(sizeof got)), 0);
    app->SetFloat(s, &v);  // taken at once before the steady state
    v = 9.0f;
    // A write before the steady state is refused outright, and the read of 1.0 further down shows
    // that the 9.0 was not kept.
    EXPECT_EQ(app->RegisterSet(s.array, s.index, &v, RegAccess(sizeof v)), 0);
    ASSERT_TRUE(RunTo(3));
    // in the steady state it goes out at once over the writer link; without
    // one nothing is taken and the error is kept
    EXPECT_EQ(app->RegisterSet(s.array, s.index, &v, RegAccess(sizeof v)), 0);
    EXPECT_EQ(app->RegisterGet(s.array, s.index, &got, RegAccess(sizeof got)), 4);
    EXPECT_EQ(got, 1.0f);
    uint32_t e61 = 0;
    app->RegisterGet(2, 61, &e61, RegAccess(4));
    EXPECT_NE(e61, 0u);
    // Only the attempt in the steady state counts as a failure; the refusal before it was not
    // tried over the writer link.
    EXPECT_EQ(app->Detail(1)->Timing().Failures(), 1u);
}

TEST_F(PollCycleTest, SteadyStateWordsStayValidAndOnlyFailedRequestsAreCleared)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(RunTo(3));
    const Register ai = Local(5, 0);
    AIStruct in{};
    in.value = 12.5f;
    in.flag = 0x55;
    app->SetAIStruct(ai, &in);
    std::vector<VbRequestRecord>* records = Cycle();
    AIStruct got{};
    ASSERT_EQ(app->RegisterGet(ai.array, ai.index, &got, RegAccess(sizeof got)), 6);
    EXPECT_EQ(got.value, 12.5f);
    EXPECT_EQ(got.flag, 0x55);  // a cycle with the link up keeps it
    Cycle();
    app->RegisterGet(ai.array, ai.index, &got, RegAccess(sizeof got));
    EXPECT_EQ(got.flag, 0x55);

    // the link lost: every word reads failed, the values stay
    app->lost = true;
    Cycle();
    app->RegisterGet(ai.array, ai.index, &got, RegAccess(sizeof got));
    // A lost link clears the flag alone, so a reader has to check the flag before relying on the
    // value.
    EXPECT_EQ(got.flag, 0);
    EXPECT_EQ(got.value, 12.5f);
    app->lost = false;
    // A new value is stored after the link returns, so that the failed request below starts from a
    // word that is valid again.
    app->SetAIStruct(ai, &in);
    Cycle();
    app->RegisterGet(ai.array, ai.index, &got, RegAccess(sizeof got));
    ASSERT_EQ(got.flag, 0x55);

    // a failed request: its destinations read failed, the error is kept
    records = Cycle();
    ASSERT_NE(records, nullptr);
    // Finds the request that fills this register by its destination. The pointer leads into the
    // list of the last cycle, so it is used before another cycle can change that list.
    const VbRequestRecord* mine = nullptr;
    for (const VbRequestRecord& r : *records)
        for (size_t i = 0; i < r.request.entries.size(); ++i)
            if (r.request.entries[i].destination.array == ai.array && r.request.entries[i].destination.index == ai.index)
                mine = &r;
    ASSERT_NE(mine, nullptr);
    // No cycle follows: the flag of the failed destinations has to be cleared within this call.
    app->OnRequestResult(&mine->request, 252);
    app->RegisterGet(ai.array, ai.index, &got, RegAccess(sizeof got));
    EXPECT_EQ(got.flag, 0);
    EXPECT_EQ(got.value, 12.5f);  // the last value stays readable
    uint32_t e44 = 0, e66 = 0;
    app->RegisterGet(2, 44, &e44, RegAccess(4));
    app->RegisterGet(2, 66, &e66, RegAccess(4));
    EXPECT_EQ(e44, 252u);
    EXPECT_EQ(e66, 252u);
}

TEST_F(PollCycleTest, TimeoutsStartThePhasesOver)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(RunTo(3));
    // Results 255 and 249 start the phases over, while 252 at the end leaves the steady state
    // alone. The block pointer is null, so the result code alone decides.
    for (uint32_t result : {255u, 249u}) {
        app->OnResult(nullptr, result);
        Cycle();
        EXPECT_EQ(Phase(), 0u) << result;
        // Export is not called again, and phase 3 cannot be reached without an export, so the
        // stored System registers must have survived the restart.
        ASSERT_TRUE(RunTo(3));
    }
    app->OnResult(nullptr, 252);
    Cycle();
    EXPECT_EQ(Phase(), 3u);
}

TEST_F(PollCycleTest, RemoteRegisterRequestReadsAndWritesTheMirror)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(RunTo(3));
    const float v = 4.25f;
    app->SetFloat(Local(113, 0, 1, 3), &v);
    Cycle();

    float out = 0;
    const float write = 8.5f;
    RemoteRegRequest rq;
    // The first form of request names the unit's slot, array and index together with the app type.
    // On return the same field holds the local address, as checked below.
    rq.remote = Register{kRemoteIoSlot, 113, 0};
    rq.appType = 1;
    rq.readBuffer = &out;
    rq.readCapacity = sizeof out;
    EXPECT_EQ(app->RegisterGet(kRemoteRequestArray, kRemoteRequestIndex, &rq, RegAccess(sizeof rq)), 4);
    EXPECT_EQ(out, 4.25f);
    EXPECT_EQ(rq.remote, Local(113, 0, 1, 3));

    RemoteRegRequest wrong;
    // The second form names the export through the local array: 0x10 has 1 in its high four bits,
    // and the remote application number stays 0.
    wrong.local = Register{kSlot, 0x10, 0};
    wrong.remote = Register{0, 113, 0};
    wrong.appType = 58;  // not what the slot holds: nothing is read
    out = 0;
    wrong.readBuffer = &out;
    wrong.readCapacity = sizeof out;
    app->RegisterGet(kRemoteRequestArray, kRemoteRequestIndex, &wrong, RegAccess(sizeof wrong));
    EXPECT_EQ(out, 0.0f);
    // On a mismatch the request comes back with the type actually found, so the caller can see why
    // nothing was read.
    EXPECT_EQ(wrong.appType, 1);

    RemoteRegRequest w;
    w.local = Register{kSlot, 0x10, 0};
    w.remote = Register{0, 113, 0};
    w.appType = 1;
    w.writeValue = &write;
    // This write lands in the mirror although the test has no writer link, unlike RegisterSet,
    // which fails without one in the steady state.
    EXPECT_EQ(app->RegisterGet(kRemoteRequestArray, kRemoteRequestIndex, &w, RegAccess(sizeof w)), 4);
    const Register l = Local(113, 0, 1, 3);
    app->RegisterGet(l.array, l.index, &out, RegAccess(sizeof out));
    EXPECT_EQ(out, 8.5f);

    // Eight bytes are less than a whole request, so the buffer must not be treated as one.
    EXPECT_EQ(app->RegisterGet(kRemoteRequestArray, kRemoteRequestIndex, &rq, RegAccess(8)), 0);  // short
    // a host's buffer is never taken for a request
    RemoteRegRequest fromHost;
    fromHost.remote = Register{kRemoteIoSlot, 113, 0};
    fromHost.appType = 1;
    fromHost.readBuffer = &out;
    fromHost.readCapacity = sizeof out;
    EXPECT_EQ(app->RegisterGet(kRemoteRequestArray, kRemoteRequestIndex, &fromHost,
                               RegAccess(sizeof fromHost, RegOrigin::Host)), 0);
    // The address is unchanged, which shows that the refusal comes before the request is worked
    // on.
    EXPECT_EQ(fromHost.remote, (Register{kRemoteIoSlot, 113, 0}));
    RemoteRegRequest plain;
    // A request carries its marker by default; without it the buffer is not taken for one, even at
    // full size and from inside.
    plain.marker = 0;
    EXPECT_EQ(app->RegisterGet(kRemoteRequestArray, kRemoteRequestIndex, &plain, RegAccess(sizeof plain)), 0);
    // a host never gets at it: the register is typed as a pointer
    EXPECT_EQ(app->RegisterType(kRemoteRequestArray, kRemoteRequestIndex), RegTypePointer);
}

TEST_F(PollCycleTest, SettingChangesStartOverFromTheSystemApp)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(RunTo(3));
    char ip[65] = "10.0.0.9";
    ASSERT_GT(app->RegisterSet(3, 4, ip, RegAccess(sizeof ip)), 0);
    Cycle();
    EXPECT_EQ(Phase(), 0u);
    EXPECT_EQ(app->Detail(1), nullptr);
    ASSERT_NE(app->Detail(0), nullptr);
    // The blocks must be built anew with the address and port joined by a slash; one kept from
    // before the change would still name the old unit.
    for (const DtuRequestBlock* b : app->CycleBlocks())
        EXPECT_STREQ(b->spec.target, "10.0.0.9/9998");
}

}  // namespace

namespace {

// A register that answers nothing leaves -1 in the value, and the byte count, if asked for, tells
// that apart from a real -1.
float Float(CremoteApp& app, uint8_t array, uint16_t index, int* bytes = nullptr)
{
    float v = -1;
    const int n = app.RegisterGet(array, index, &v, RegAccess(sizeof v));
    if (bytes)
        *bytes = n;
    return v;
}

TEST_F(PollCycleTest, TimingRegistersShowEachDetailsImmediateWrites)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(RunTo(3));
    const Register s = Local(113, 1, 1, 3);
    const float v = 1.0f;
    app->SetFloat(s, &v);
    for (int i = 0; i < 2; ++i)
        app->RegisterSet(s.array, s.index, &v, RegAccess(sizeof v));  // no writer link: fails

    // Each detail has ten registers from 10 times its export number: 13.10 is the slot of export 1
    // and 13.16 its failed writes, 2 here. Export 2 does not exist, so its slot 13.20 reads 255.
    struct Row {
        uint16_t index;
        float value;
    } rows[] = {{10, float(kRemoteIoSlot)}, {11, 0}, {12, 0}, {14, 0}, {15, 0}, {16, 2}, {17, 0},
                {20, 255}, {21, 0}, {0, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(Float(*app, 13, r.index), r.value) << "13." << r.index;
    int bytes = -1;
    // 160 would be entry 16, past the last export number, so the read returns no bytes at all.
    Float(*app, 13, 160, &bytes);
    EXPECT_EQ(bytes, 0);

    // 13.11 resets detail 1's entry
    const float any = 0;
    // The value written does not matter; writing to the register is what resets the entry.
    EXPECT_GT(app->RegisterSet(13, 11, &any, RegAccess(4)), 0);
    EXPECT_EQ(Float(*app, 13, 16), 0.0f);
    EXPECT_EQ(app->RegisterSet(13, 20, &any, RegAccess(4)), 0);  // no detail 2

    // 0.103 switches the entries of the app and of every detail
    uint8_t on = 9;
    app->RegisterGet(0, 103, &on, RegAccess(1));
    EXPECT_EQ(on, 1);
    on = 0;
    app->RegisterSet(0, 103, &on, RegAccess(1));
    EXPECT_FALSE(app->Timing().Enabled());
    EXPECT_FALSE(app->Detail(1)->Timing().Enabled());
    uint16_t on16 = 1;
    // Register 10.103 is a 16-bit way to the same switch, so turning it on there must reach the
    // detail that 0.103 turned off.
    app->RegisterSet(10, 103, &on16, RegAccess(2));
    EXPECT_TRUE(app->Detail(1)->Timing().Enabled());
}

TEST_F(PollCycleTest, TopOfSecondMovesTheCountsToTheLastSecond)
{
    Export(kRemoteIoSlot, 1, 1, 1);
    ASSERT_TRUE(RunTo(3));
    ProcTimingEntry& t = app->Detail(1)->Timing();
    // One start and stop counts as one run. It stays hidden in 13.15 until the second is rolled,
    // and the second roll, with no run in between, brings the register back to 0.
    t.Start();
    t.Stop();
    EXPECT_EQ(Float(*app, 13, 15), 0.0f);
    app->RollTimingSecond();
    EXPECT_EQ(Float(*app, 13, 15), 1.0f);
    app->RollTimingSecond();
    EXPECT_EQ(Float(*app, 13, 15), 0.0f);
}

TEST_F(PollCycleTest, StatisticsResetsClearTheErrors)
{
    struct Row {
        uint16_t command;
        bool own, writer;
    } rows[] = {{100, true, true}, {101, true, false}, {102, false, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        const uint32_t e = 252;
        // Both errors are set again for each row, because the command of the row before has
        // cleared at least one of them.
        app->RegisterSet(2, 44, &e, RegAccess(4));
        app->RegisterSet(2, 61, &e, RegAccess(4));
        const uint8_t one = 1;
        EXPECT_EQ(app->RegisterSet(0, r.command, &one, RegAccess(1)), 1);
        // The order matters: the first two registers belong to the app's own link and the last two
        // to the writer's. Only 2.44 and 2.61 are set above; 2.66 and 2.67 are expected to go with
        // them.
        const uint16_t regs[4] = {44, 66, 61, 67};
        for (int i = 0; i < 4; ++i) {
            // Starting at 1 means that a read which stores nothing does not look like a cleared
            // error.
            uint32_t v = 1;
            app->RegisterGet(2, regs[i], &v, RegAccess(4));
            EXPECT_EQ(v == 0, i < 2 ? r.own : r.writer) << "2." << regs[i];
        }
    }
}

}  // namespace
