// Value coding of the frame links: received records into the mirrored
// values (whole values only, every type the frame carries), records to
// send from them, and the writer link's private store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commApp/remoteDtuIfcApp/DtuConfig.h"
#include "commApp/remoteDtuIfcApp/DtuVbFrame.h"
#include "commApp/remoteDtuIfcApp/RemotePollSteps.h"
#include "commApp/remoteDtuIfcApp/WriterCommApp.h"
#include "commApp/vbhProtocol/VbFixture.h"
#include "support/QxHostClient.h"

namespace {

// Checks how values travel between link records and the mirrored values of an app. Received bytes
// go through DtuStoreBlockValues into the typed store of a StoreHolder, and DtuLoadBlockValues
// builds outgoing bytes from that same store. DtuVbFrameProcessor is tested with a store of its
// own, apart from the app's. The last two fixtures run a read and a write against a fake unit over
// a connection; the reading one shares a static holder, whose events have to be cleared before
// they are counted.
constexpr uint8_t kOwnApp = 7;
constexpr uint8_t kExport = 1;

// Virtual array -> type of the mirrored app used here.
const int kVirtualTypes[16] = {RegTypeBOOL,  RegTypeUCHAR,  RegTypeSINT,     RegTypeUINT,    RegTypeSLONG, RegTypeULONG,
                               RegTypeFLOAT, RegTypeDOUBLE, RegTypeSTRING,   RegTypeAISTRUCT, RegTypeREGISTER,
                               RegTypeSCHAR, -1,            -1,              -1,             -1};

// The export number sits in the high four bits and the virtual array in the low four, so virtual
// array 6 of export 1 is 0x16, or 22.
uint8_t Local(uint8_t virtualArray) { return static_cast<uint8_t>(kExport << 4 | virtualArray); }

// The production holder over one store, outside the steady state (values
// show at once); calibration events are counted.
class StoreHolder : public RemoteValueHolder {
public:
    StoreHolder()
    {
        // Arrays 12 to 15 get -1, which leaves them without a type; the writer test reads array 12
        // to see that nothing is found there.
        for (uint8_t va = 0; va < 16; ++va)
            store.SetType(va, kVirtualTypes[va]);
    }
    // No length comes with the event, so the caller must have checked that a whole calibration
    // record is there before calling; the copy takes kCalibrationEventSize bytes regardless.
    int SetCalibrationEvent(Register reg, const uint8_t* event) override
    {
        events.push_back(reg);
        std::memcpy(lastEvent, event, sizeof lastEvent);
        return static_cast<int>(kCalibrationEventSize);
    }
    void OnConnected() override {}
    int GetRegisterSize(uint8_t, uint8_t array) override { return static_cast<int>(CacheServedWidth(store.TypeOf(array))); }
    int GetRegisterType(uint8_t, uint8_t array) override { return store.TypeOf(array); }
    uint8_t GetAppNumber() override { return kOwnApp; }
    int GetCalibrationRecord(uint8_t* out) override
    {
        // The fill differs from the 0x42 of the received test records, so a sent record can be
        // told from a received one.
        std::memset(out, 0x5A, kCalibrationEventSize);
        return static_cast<int>(kCalibrationEventSize);
    }
    void OnResult(DtuRequestBlock*, uint32_t) override {}

    RemoteValueStore store;
    std::vector<Register> events;
    uint8_t lastEvent[kCalibrationEventSize] = {};

protected:
    // Any export number but 1 gets no store, so a value addressed elsewhere has no place to land.
    RemoteValueStore* StoreForExport(uint8_t exportNumber) override { return exportNumber == kExport ? &store : nullptr; }
    int CurrentPollPhase() const override { return 0; }
};

// Builds a read definition: the unit's 3.20.100 is the source and a local register the
// destination. Tests of foreign records vary the record's register against this fixed source.
VbRegisterDef Def(uint8_t virtualArray, uint8_t type, uint16_t count, uint16_t index = 10)
{
    VbRegisterDef d{};
    d.source = Register{3, 20, 100};
    d.destination = Register{kOwnApp, Local(virtualArray), index};
    d.count = count;
    d.type = type;
    return d;
}

struct TypeCase {
    uint8_t virtualArray;
    uint8_t type;
    uint32_t width;
};
// Each row must pair a virtual array with the type kVirtualTypes gives it, or the record and the
// store would work with different widths. The width test at the end walks the same rows.
const TypeCase kTypes[] = {
    {0, RegTypeBOOL, 1},    {1, RegTypeUCHAR, 1},  {11, RegTypeSCHAR, 1},  {2, RegTypeSINT, 2},
    {3, RegTypeUINT, 2},    {4, RegTypeSLONG, 4},  {5, RegTypeULONG, 4},   {6, RegTypeFLOAT, 4},
    {7, RegTypeDOUBLE, 8},  {8, RegTypeSTRING, 65}, {9, RegTypeAISTRUCT, 6}, {10, RegTypeREGISTER, 4},
};

TEST(FrameStore, EveryCarriedTypeIsStoredAndSentBack)
{
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(static_cast<int>(c.type));
        StoreHolder h;
        const VbRegisterDef d = Def(c.virtualArray, c.type, 3);
        // Values lie back to back without gaps: three doubles make 24 bytes and three strings 3 *
        // 65 = 195.
        std::vector<uint8_t> record(3 * c.width);
        for (size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<uint8_t>('A' + i % 26);
        // The store keeps a terminator in the last byte of a text, so each 65-byte string ends in
        // zero here; otherwise the bytewise compares below would fail.
        if (c.type == RegTypeSTRING)
            for (int k = 0; k < 3; ++k)
                record[k * 65 + 64] = 0;
        std::string report;
        EXPECT_EQ(DtuStoreBlockValues(&h, d.source, 3, d, record.data(), static_cast<uint32_t>(record.size()), &report), 1);
        EXPECT_TRUE(report.empty()) << report;
        for (uint16_t k = 0; k < 3; ++k) {
            uint8_t out[kRegValueMax] = {};
            ASSERT_EQ(h.store.Read(d.destination.array, static_cast<uint16_t>(d.destination.index + k), out, sizeof out),
                      static_cast<int>(c.width));
            EXPECT_EQ(std::memcmp(out, record.data() + k * c.width, c.width), 0);
        }
        // Eight spare bytes make sure the returned length is that of the values and not the
        // capacity.
        std::vector<uint8_t> sent(record.size() + 8);
        ASSERT_EQ(DtuLoadBlockValues(&h, d.destination, 3, c.type, sent.data(), static_cast<uint32_t>(sent.size())),
                  static_cast<int>(record.size()));
        EXPECT_EQ(std::memcmp(sent.data(), record.data(), record.size()), 0);
    }
}

// Slots shorter than their type: only values wholly inside the record are
// stored, and the first mismatch is reported.
struct SlotCase {
    uint8_t virtualArray;
    uint8_t type;
    uint16_t count;
    uint32_t length;
    uint16_t stored;
    bool reported;
};
// A slot is length / count rounded down, and value k starts at k * slot. Two doubles in 12 bytes
// have slots of 6: the first ends at byte 8, the second would end at 14, so one is stored. Strings
// may be shorter than their 65 bytes, so both strings of 20 are stored although the mismatch is
// reported.
const SlotCase kSlots[] = {
    {6, RegTypeFLOAT, 3, 10, 3, true},     // slots of 3 bytes, the last value still ends at byte 10
    {6, RegTypeFLOAT, 3, 9, 2, true},      // the third would read past the record
    {7, RegTypeDOUBLE, 2, 12, 1, true},
    {9, RegTypeAISTRUCT, 4, 8, 2, true},     // slots of 2: the first two end inside
    {6, RegTypeFLOAT, 2, 12, 2, true},     // longer slots: values taken from their starts
    {8, RegTypeSTRING, 1, 20, 1, false},   // one short string is fine
    {8, RegTypeSTRING, 2, 40, 2, true},
    {0, RegTypeBOOL, 4, 4, 4, false},
};

TEST(FrameStore, ShortSlotsNeverReadPastTheRecord)
{
    for (const SlotCase& c : kSlots) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " x" << c.count << " in " << c.length);
        StoreHolder h;
        const VbRegisterDef d = Def(c.virtualArray, c.type, c.count);
        // Exactly the record's bytes on the heap, so a read past it is seen.
        std::vector<uint8_t> record(c.length, 0x31);
        std::string report;
        // The result is 1 even when some values are dropped: it tells that the record belonged to
        // the definition, not how many values were stored. That number is found by reading each
        // register back.
        EXPECT_EQ(DtuStoreBlockValues(&h, d.source, c.count, d, record.data(), c.length, &report), 1);
        EXPECT_EQ(!report.empty(), c.reported) << report;
        uint16_t stored = 0;
        for (uint16_t k = 0; k < c.count; ++k) {
            uint8_t out[kRegValueMax] = {};
            // A register that was not stored reads as zero bytes, so only results above zero
            // count.
            if (h.store.Read(d.destination.array, static_cast<uint16_t>(d.destination.index + k), out, sizeof out) > 0)
                ++stored;
        }
        EXPECT_EQ(stored, c.stored);
    }
}

TEST(FrameStore, MismatchReportNamesTheRecord)
{
    StoreHolder h;
    const VbRegisterDef d = Def(6, RegTypeFLOAT, 3);
    uint8_t record[10] = {};
    std::string report;
    DtuStoreBlockValues(&h, d.source, 3, d, record, sizeof record, &report);
    // Array 22 is Local(6). The expected 3 is the slot, 10 / 3 rounded down, and the 4 is the
    // width of a float.
    EXPECT_EQ(report, "size mismatch Dst(7.22.10) Src(3.20.100) expect 3, got 4 (record is 10 bytes for 3 regs)");
}

TEST(FrameStore, ForeignRecordsStoreNothing)
{
    struct Case {
        const char* what;
        Register recordReg;
        uint16_t recordCount;
        uint16_t defCount;
        uint32_t length;
    };
    // A record has to carry the source register and the count of its definition, and at least one
    // byte per value. Five values in 4 bytes would give slots of 4 / 5 = 0.
    const Case cases[] = {
        {"other count", {3, 20, 100}, 2, 3, 12},
        {"other register", {3, 20, 101}, 3, 3, 12},
        {"count above length", {3, 20, 100}, 5, 5, 4},
        {"no values", {3, 20, 100}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreHolder h;
        const VbRegisterDef d = Def(6, RegTypeFLOAT, c.defCount);
        // One extra byte keeps the vector from being empty in the zero-length case; the length
        // passed on stays the case's own.
        std::vector<uint8_t> record(c.length + 1, 1);
        EXPECT_EQ(DtuStoreBlockValues(&h, c.recordReg, c.recordCount, d, record.data(), c.length, nullptr), 0);
        // The dirty count covers the whole store, so a value stored under a wrong address would be
        // noticed as well.
        EXPECT_EQ(h.store.DirtyCount(), 0u);
    }
}

TEST(FrameStore, LongTextsKeepTheirTerminator)
{
    StoreHolder h;
    const VbRegisterDef d = Def(8, RegTypeSTRING, 1);
    std::vector<uint8_t> record(90, 'x');
    EXPECT_EQ(DtuStoreBlockValues(&h, d.source, 1, d, record.data(), static_cast<uint32_t>(record.size()), nullptr), 1);
    char out[kRegValueMax] = {};
    // The read answers the full width of a string register, 65, and not the length of its text. Of
    // the 90 characters received, 64 and a terminator are kept.
    ASSERT_EQ(h.store.Read(d.destination.array, d.destination.index, out, sizeof out), 65);
    EXPECT_EQ(strnlen(out, sizeof out), 64u);
}

TEST(FrameStore, CalibrationRecordsGoToTheEventPath)
{
    StoreHolder h;
    // Virtual array 0 is BOOL in the store, so it is the record type alone that sends the bytes to
    // the event path.
    const VbRegisterDef d = Def(0, kDtuCalibrationRecordType, 1);
    std::vector<uint8_t> record(kCalibrationEventSize, 0x42);
    EXPECT_EQ(DtuStoreBlockValues(&h, d.source, 1, d, record.data(), static_cast<uint32_t>(record.size()), nullptr), 1);
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0], d.destination);
    // Index 163 is the last byte of the 164, which shows that the record arrived whole.
    EXPECT_EQ(h.lastEvent[163], 0x42);
    // short: nothing posted
    EXPECT_EQ(DtuStoreBlockValues(&h, d.source, 1, d, record.data(), 100, nullptr), 1);
    EXPECT_EQ(h.events.size(), 1u);
    // sending one answers the unit's last record
    uint8_t sent[kCalibrationEventSize + 1] = {};
    EXPECT_EQ(DtuLoadBlockValues(&h, d.destination, 1, kDtuCalibrationRecordType, sent, sizeof sent),
              static_cast<int>(kCalibrationEventSize));
    // The bytes come from the holder's GetCalibrationRecord; the 0x42 record received above is not
    // echoed.
    EXPECT_EQ(sent[0], 0x5A);
}

TEST(FrameLoad, MissingValuesGoAsZerosAndCapacityHolds)
{
    StoreHolder h;
    const Register r{kOwnApp, Local(6), 500};
    uint8_t out[8];
    // With the buffer filled beforehand, the zeros found below must have been written by the call
    // and are not just left over.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(DtuLoadBlockValues(&h, r, 2, RegTypeFLOAT, out, sizeof out), 8);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0);
    // Three floats need 12 bytes and there are 8, so the whole run is refused with -1 rather than
    // cut.
    EXPECT_EQ(DtuLoadBlockValues(&h, r, 3, RegTypeFLOAT, out, sizeof out), -1);
    // RegTypeSTRUCT has no width, as the width test shows, so it cannot be sent at all.
    EXPECT_EQ(DtuLoadBlockValues(&h, r, 1, RegTypeSTRUCT, out, sizeof out), -1);
    // a text without a value ends the run
    EXPECT_EQ(DtuLoadBlockValues(&h, Register{kOwnApp, Local(8), 1}, 2, RegTypeSTRING, out, sizeof out), 0);
}

// The writer link's store: holds what the app writes through it and sends
// it under the local address; nothing else reaches it.
class WriterApp : public StoreHolder {};

TEST(WriterStore, ImmediateValuesAreSentFromThePrivateStore)
{
    WriterApp app;
    DtuVbFrameProcessor writer(nullptr, &app);
    const float f = 12.5f;
    // The result is the width of the array's type: 4 for the float array and 1 for the BOOL array
    // below.
    EXPECT_EQ(writer.StoreValue(Local(6), 77, &f), 4);
    const uint8_t on = 1;
    EXPECT_EQ(writer.StoreValue(Local(0), 3, &on), 1);
    // the app's own values are not the writer's
    EXPECT_EQ(app.store.DirtyCount(), 0u);
    uint8_t out[16] = {};
    ASSERT_EQ(writer.LoadBlockValues(Register{kOwnApp, Local(6), 77}, 1, RegTypeFLOAT, out, sizeof out), 4);
    float back = 0;
    std::memcpy(&back, out, 4);
    EXPECT_EQ(back, f);
    ASSERT_EQ(writer.LoadBlockValues(Register{kOwnApp, Local(0), 3}, 1, RegTypeBOOL, out, sizeof out), 1);
    EXPECT_EQ(out[0], 1);
    float read = 0;
    EXPECT_EQ(writer.ReadValue(Local(6), 77, &read, sizeof read), 4);
    EXPECT_EQ(read, f);
    // A register that was never stored answers 0 bytes here, whereas DtuLoadBlockValues above
    // sends zeros for a missing float.
    EXPECT_EQ(writer.ReadValue(Local(6), 78, &read, sizeof read), 0);
    EXPECT_EQ(writer.ReadValue(Local(12), 1, &read, sizeof read), 0);  // no type there
    EXPECT_EQ(writer.IsReady(), 1);
    EXPECT_EQ(writer.GetAppNumber(), kOwnApp);
}

TEST(WriterStore, ReceivedCalibrationEventsReachTheApp)
{
    WriterApp app;
    DtuVbFrameProcessor writer(nullptr, &app);
    const uint8_t event[kCalibrationEventSize] = {9};
    VbRegisterDef d = Def(0, kDtuCalibrationRecordType, 1);
    // Calibration records are handed through to the app as events, unlike the immediate values of
    // the test before, which stay with the writer.
    EXPECT_EQ(writer.WriteValue(d, event, sizeof event), kCalibrationEventSize);
    EXPECT_EQ(app.events.size(), 1u);
}

TEST(FrameWidths, EveryCarriedTypeHasItsWidth)
{
    for (const TypeCase& c : kTypes)
        EXPECT_EQ(DtuValueWidth(c.type), c.width) << static_cast<int>(c.type);
    EXPECT_EQ(DtuValueWidth(kDtuCalibrationRecordType), kCalibrationEventSize);
    // A width of 0 marks a type the frame does not carry, so a new type needs a width here before
    // it can be stored or sent.
    EXPECT_EQ(DtuValueWidth(RegTypeSTRUCT), 0u);
    EXPECT_EQ(DtuValueWidth(RegTypeTUBECALSTRUC), 0u);
}

// The reader link against a hand-made unit: the unit's calibration record
// (its System 0.47.0, 164 bytes) is read whole and handed on as an event;
// any other value is taken only as wide as a register value.
StoreHolder& ReadHolder()
{
    static StoreHolder holder;  // outlives the link's thread
    return holder;
}

class DtuReadApp : public qx::test::VbTestApp {
public:
    using VbTestApp::VbTestApp;
    // Only the DTU client code yields the frame under test, wired to the shared holder; other
    // codes keep the fixture's own protocols.
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override
    {
        if (code == ProtocolDtuClient)
            return new DtuVbFrame(this, &ReadHolder(), &ReadHolder());
        return VbTestApp::CreateProtocol(code, configFile);
    }
};

class DtuReadTest : public qx::test::VbTest {
protected:
    void SetUp() override
    {
        VbTest::SetUp();
        RegisterAppClass(3, [](uint8_t type, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new DtuReadApp(slot, row, options, type);
        });
    }
};

TEST_F(DtuReadTest, TheCalibrationRecordIsReadWholeOtherValuesAsWideAsARegister)
{
    using qx::test::FakeUnit;
    ReadHolder().events.clear();
    Start();
    // (the comm app's first protocol is made while it is built)
    ASSERT_TRUE(App()->SetProtocol(ProtocolDtuClient, OSAL_INVALID_FILE));
    // Without this check the statuses below could come from a protocol the fixture made itself.
    ASSERT_NE(dynamic_cast<DtuVbFrame*>(App()->GetProtocol().get()), nullptr);
    const Register unitRecord{0, 47, 0};
    const std::string record(kCalibrationEventSize, '\x42');
    // Both requests get the same answer, so the two statuses can differ only because of the
    // definitions. The block text starts with a zero byte and therefore needs its explicit length
    // of 3.
    FakeUnit unit([&](const std::string&) {
        return FakeUnit::Echo() + FakeUnit::Block(std::string("\0\2\1", 3)) + FakeUnit::Record(unitRecord, 1, record);
    });
    // The index packs the unit's array above nine bits of index: 47 << 9 = 24064 stands for array
    // 47, index 0.
    const VbRegisterDef event{unitRecord, Register{kOwnApp, Local(0), 47 << 9}, 1, kDtuCalibrationRecordType};
    const VbRegisterDef wide{unitRecord, Register{kOwnApp, Local(6), 5}, 1, RegTypeFLOAT};
    RunPass({Request(kVbRead, unit.Target(), {event}, 0), Request(kVbRead, unit.Target(), {wide}, 1)});
    EXPECT_EQ(Status(0), vbSUCCESS);
    // The same 164 bytes defined as one float are refused with a length error, and the event count
    // below stays at 1.
    EXPECT_EQ(Status(1), vbLENERR);
    ASSERT_EQ(ReadHolder().events.size(), 1u);
    EXPECT_EQ(ReadHolder().events[0], event.destination);
    EXPECT_EQ(ReadHolder().lastEvent[0], 0x42);
    EXPECT_EQ(ReadHolder().lastEvent[kCalibrationEventSize - 1], 0x42);
}

// The writer link over loopback against a hand-made unit: without
// "\WDTU.cfg" it takes the reader's address with the port below, and an
// immediate write carries exactly the value put into its private store,
// under the unit's address.
class WriterLinkTest : public qx::test::CommTest {};

TEST_F(WriterLinkTest, ImmediateWriteGoesToThePortBelowTheReaders)
{
    StartCommTable();
    std::atomic<int> step{0};
    qx::test::FakeUnit unit([&](const std::string&) {
        return qx::test::FakeUnit::Echo() +
               qx::test::FakeUnit::Block(step.fetch_add(1) == 0 ? std::string("\1\0\0", 3) : std::string("\1\1\0", 3));
    });
    // The reader's port is set one above the unit's, so that the derived writer port is the unit's
    // own: a unit on 40000 gives the reader 40001 and the writer 40000.
    const std::string reader = "127.0.0.1/" + std::to_string(unit.port() + 1);
    // Declared before the writer app, which gets its address, so that it is destroyed after it.
    StoreHolder remoteApp;
    CwriterCommApp app(kOwnApp, &remoteApp, "\\RDTU-1");
    // The derived name is given before Initialize and remains in use because no writer file was
    // read, which ConfigRead confirms below.
    app.SetDefaultPortName(DeriveWriterPortName(reader.c_str(), true));
    app.Initialize();
    app.ReleaseCreationHold();
    EXPECT_FALSE(app.ConfigRead());
    EXPECT_EQ(std::string(app.CopySettings().portName), unit.Target());
    EXPECT_EQ(app.CopySettings().keepLink, 1);
    char name[65] = {};
    app.GetName(name);
    EXPECT_STREQ(name, "DTU_Writer");
    std::shared_ptr<CWriterVbnProtocol> writer = app.Writer();
    ASSERT_NE(writer, nullptr);
    // The link comes up in the background; the loop gives it up to 500 * 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && !writer->IsLinkReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(writer->IsLinkReady());

    const float value = -7.25f;
    ASSERT_EQ(writer->StoreValue(Local(6), 77, &value), 4);
    DtuRequestBlock block;
    block.spec.kind = kDtuWrite;
    // The precision cuts the port name to 32 characters before it goes into the block's target.
    std::snprintf(block.spec.target, sizeof block.spec.target, "%.32s", app.CopySettings().portName);
    std::snprintf(block.spec.security, sizeof block.spec.security, "9517");
    // A write turns the definition round: the source is the local register just stored and the
    // destination is the unit's 2.5.10.
    block.Add(VbRegisterDef{Register{kOwnApp, Local(6), 77}, Register{2, 5, 10}, 1, RegTypeFLOAT});
    VbRequestRecord& record = writer->Inherited();
    ASSERT_TRUE(DtuBlockToRecord(block, &record));
    EXPECT_EQ(writer->RunOnDemand(record), vbSUCCESS);
    const std::vector<std::string> got = unit.Received();
    ASSERT_EQ(got.size(), 2u);
    // The size is asserted first because substr throws when its start lies past the end.
    ASSERT_GE(got[1].size(), 16u);
    // The expected record names 2.5.10, index low byte first, and never the local 7.22.77; the
    // last four bytes are the float itself.
    EXPECT_EQ(got[1].substr(16), qx::test::QxHostClient::Block(std::string("\0\2\x02\x05\x0A\0\1\0\0\0", 10) +
                                                     std::string(reinterpret_cast<const char*>(&value), 4)));
    // the mirrored values themselves were not touched
    EXPECT_EQ(remoteApp.store.DirtyCount(), 0u);
    app.Stop();
}

}  // namespace
