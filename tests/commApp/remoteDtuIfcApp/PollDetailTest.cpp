// Poll details and the steady-state selection against a small owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "commApp/remoteDtuIfcApp/AppPollDetail.h"
#include "commApp/remoteDtuIfcApp/CaliAppPollDetail.h"
#include "commApp/remoteDtuIfcApp/DetailFixture.h"
#include "commApp/remoteDtuIfcApp/RemotePollSteps.h"
#include "commApp/remoteDtuIfcApp/WriteThrough.h"
#include "commApp/vbhProtocol/VbFixture.h"
#include "support/QxHostClient.h"
#include "support/TempRoot.h"

namespace {

using qx::test::TempRoot;

using qx::test::FakeOwner;
using qx::test::LoadModules;
using qx::test::Modules;
using qx::test::SetTypes;

// A read block of n one-register definitions with a trigger.
std::unique_ptr<DtuRequestBlock> ReadBlock(uint32_t n, uint32_t trigger = kTriggerAlways, Register reg = {})
{
    // spec.count is not set by hand here. The definitions differ in register index alone, so a
    // merged or trimmed block can be checked by its size.
    auto b = std::make_unique<DtuRequestBlock>();
    b->spec.kind = kDtuRead;
    b->spec.triggerType = trigger;
    b->spec.triggerRegister = reg;
    for (uint32_t i = 0; i < n; ++i)
        b->Add(VbRegisterDef{Register{1, 2, static_cast<uint16_t>(i)}, Register{5, 0x12, static_cast<uint16_t>(i)}, 1, 7});
    return b;
}

// The local array byte carries the export number in its high nibble and the virtual array in its
// low nibble: export 2 and virtual array 3 give 0x23. The local index carries the destination
// array from bit 9 upwards and the register below it. Instance 3 with an index multiplier of 16
// moves register 10 to 10 + 3 * 16 = 58, within array 5.
TEST(AppPollDetail, TranslatesInstanceAddresses)
{
    FakeOwner owner;
    AppPollDetail d(&owner, 4, 2, 57, nullptr, "qx.io.rem.detail.wlio");
    uint8_t array = 0;
    uint16_t index = 0;
    ASSERT_TRUE(d.TranslateAddress(Register{0, 5, 10}, 3, 3, 16, 0, &array, &index));
    EXPECT_EQ(array, 0x20 | 3);
    EXPECT_EQ(index, (5 << 9) | 58);
}

// One address translation at the edge of the packed form. n is the instance number that both
// multipliers are applied to, and ok tells whether the result still fits.
struct SpillCase {
    const char* name;
    Register dest;
    uint32_t n;
    int32_t indexMultiplier, arrMultiplier;
    bool ok;
};

TEST(AppPollDetail, OffsetsThatSpillAreReportedAndSkipped)
{
    // The register part has nine bits: 495 + 16 = 511 still fits, while 496 + 16 = 512 would run
    // into the array bits. The array part must stay below 128, since 128 << 9 no longer fits the
    // 16-bit index: 120 + 7 = 127 passes and 120 + 8 = 128 does not. The last row reaches register
    // -1, which has to be refused rather than wrapped round.
    const SpillCase cases[] = {
        {"last index", {0, 5, 495}, 1, 16, 0, true},
        {"index 512", {0, 5, 496}, 1, 16, 0, false},
        {"last array", {0, 120, 0}, 7, 0, 1, true},
        {"array 128", {0, 120, 0}, 8, 0, 1, false},
        {"negative", {0, 1, 0}, 1, -1, 0, false},
    };
    for (const SpillCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwner owner;
        AppPollDetail d(&owner, 4, 2, 57, nullptr, "x");
        uint8_t array = 0;
        uint16_t index = 0;
        EXPECT_EQ(d.TranslateAddress(c.dest, 3, c.n, c.indexMultiplier, c.arrMultiplier, &array, &index), c.ok);
        // A refused address leaves exactly one report with the owner, so a definition that is
        // skipped does not vanish silently.
        EXPECT_EQ(owner.reports.size(), c.ok ? 0u : 1u);
    }
}

// A number of equal read blocks and the block sizes expected once their definitions are merged.
// reported marks the case where the merged blocks exceed the limit.
struct SplitCase {
    uint32_t blocks, perBlock;
    std::vector<size_t> sizes;
    bool reported;
};

TEST(SteadyStateSelector, CombinesScheduledReadsIntoAtMostTenBlocks)
{
    // A combined block takes up to 255 definitions. 3 * 200 = 600 splits into 255 + 255 + 90. 13 *
    // 200 = 2600 would need ten full blocks and an eleventh of 50, so the last 50 definitions are
    // left out and the report names 11 blocks against the 10 allowed.
    const SplitCase cases[] = {
        {3, 200, {255, 255, 90}, false},
        {13, 200, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, true},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.blocks * c.perBlock);
        FakeOwner owner;
        // keep owns the blocks while lists holds bare pointers to them. The blocks live on the
        // heap, so those pointers survive the vector growing.
        std::vector<std::unique_ptr<DtuRequestBlock>> keep;
        PollBlockLists lists;
        for (uint32_t i = 0; i < c.blocks; ++i) {
            keep.push_back(ReadBlock(c.perBlock, i % 2 ? kTriggerInterval : kTriggerAlways));
            // An interval of one second counts as scheduled here: these blocks are merged with the
            // ones that are triggered always. A 60-second block, by contrast, is handed on as
            // itself in the test with register triggers.
            keep.back()->spec.triggerSeconds = 1;
            lists.reads.push_back(keep.back().get());
        }
        SteadyStateSelector s(&owner);
        std::vector<DtuRequestBlock*> out;
        ASSERT_TRUE(s.Select(lists, owner.details, &out));
        std::vector<size_t> sizes;
        for (const DtuRequestBlock* b : out) {
            sizes.push_back(b->defs.size());
            // The merged blocks are built by the selector, so it has to bring spec.count in line
            // with the definitions it put in and fill in the target itself. ReadBlock sets
            // neither.
            EXPECT_EQ(b->spec.count, b->defs.size());
            EXPECT_STREQ(b->spec.target, "10.0.0.5/9998");
        }
        EXPECT_EQ(sizes, c.sizes);
        if (c.reported) {
            ASSERT_EQ(s.Reports().size(), 1u);
            EXPECT_EQ(s.Reports()[0], "RDTU-1: too many requests, 11, only 10 allowed");
        } else {
            EXPECT_TRUE(s.Reports().empty());
        }
    }
}

// The value of a trigger register and whether its block is expected in the selection.
struct TriggerValueCase {
    float value;
    bool sent;
};

TEST(SteadyStateSelector, TriggeredBlocksGoWhenTheirRegisterIsNonZero)
{
    // 0.5 is the telling value: cut down to an integer it would be 0 and the block would stay
    // behind. The trigger has to be judged in the register's own type.
    for (const TriggerValueCase& c : {TriggerValueCase{0.0f, false}, TriggerValueCase{0.5f, true}}) {
        SCOPED_TRACE(c.value);
        FakeOwner owner;
        const Register trigger{9, 7, 1};
        // The trigger lies in application 9, outside the mirrored details, so its value is
        // supplied through the owner instead of a detail's store.
        owner.SetOther(trigger, RegTypeFLOAT, c.value);
        auto b = ReadBlock(2, kTriggerRegister, trigger);
        auto interval = ReadBlock(1, kTriggerInterval);
        interval->spec.triggerSeconds = 60;
        PollBlockLists lists;
        lists.configs.push_back(b.get());
        lists.reads.push_back(interval.get());
        SteadyStateSelector s(&owner);
        std::vector<DtuRequestBlock*> out;
        ASSERT_TRUE(s.Select(lists, owner.details, &out));
        // the interval block is left to the protocol's timing
        ASSERT_EQ(out.size(), c.sent ? 2u : 1u);
        // The interval block comes out as the very same object, not as a merged copy, and behind
        // the triggered configuration block. Comparing addresses checks both.
        EXPECT_EQ(out.back(), interval.get());
        if (c.sent) {
            EXPECT_EQ(out[0], b.get());
        }
    }
}

// RestartHandshake opens a run of four cycles. In these the block is selected although its trigger
// register holds 0, and NextHandshakeValue hands out 1, 1, 1 and then 0. From the fifth cycle on
// there is no value left and the zero trigger holds the block back again.
TEST(SteadyStateSelector, TriggersAreForcedDuringTheHandshake)
{
    FakeOwner owner;
    AppPollDetail d(&owner, 4, 1, 57, nullptr, "x");
    d.Store().SetType(0, RegTypeUCHAR);
    owner.details[1] = &d;
    // Array 0x10 is export 1 with virtual array 0, so this register lives in the store of d. That
    // is why d has to stand at details[1] and why the type is set for virtual array 0.
    const Register trigger{5, 0x10, 7};
    const uint8_t zero = 0;
    d.Store().Receive(0x10, 7, &zero, false, nullptr);
    auto b = ReadBlock(1, kTriggerRegister, trigger);
    PollBlockLists lists;
    lists.configs.push_back(b.get());
    SteadyStateSelector s(&owner);
    EXPECT_EQ(d.RestartHandshake(), 4);
    std::vector<uint8_t> written;
    std::vector<bool> sent;
    for (int cycle = 0; cycle < 6; ++cycle) {
        std::vector<DtuRequestBlock*> out;
        // The selection runs before the handshake value of the same cycle is taken. With this
        // order the cycle that writes the closing 0 still sends the block, which gives four forced
        // selections for four values.
        s.Select(lists, owner.details, &out);
        sent.push_back(!out.empty());
        uint8_t v = 0;
        if (d.NextHandshakeValue(&v))
            written.push_back(v);
    }
    EXPECT_EQ(sent, (std::vector<bool>{true, true, true, true, false, false}));
    EXPECT_EQ(written, (std::vector<uint8_t>{1, 1, 1, 0}));
}

// A write block with no definitions, or with a register count of 0 or 256, is dropped as a whole,
// and the valid block is passed on as the same object. Scheduled reads are treated differently:
// there the bad definitions go and the rest of the block stays.
TEST(SteadyStateSelector, InvalidWriteBlocksAreLeftOut)
{
    FakeOwner owner;
    auto good = std::make_unique<DtuRequestBlock>();
    good->spec.kind = kDtuWrite;
    good->Add(VbRegisterDef{Register{5, 1, 1}, Register{1, 1, 1}, 1, 2});
    auto empty = std::make_unique<DtuRequestBlock>();
    auto zero = std::make_unique<DtuRequestBlock>();
    zero->Add(VbRegisterDef{Register{5, 1, 1}, Register{1, 1, 1}, 0, 2});
    auto big = std::make_unique<DtuRequestBlock>();
    big->Add(VbRegisterDef{Register{5, 1, 1}, Register{1, 1, 1}, 256, 2});
    PollBlockLists lists;
    lists.writes = {good.get(), empty.get(), zero.get(), big.get()};
    SteadyStateSelector s(&owner);
    std::vector<DtuRequestBlock*> out;
    ASSERT_TRUE(s.Select(lists, owner.details, &out));
    EXPECT_EQ(out, (std::vector<DtuRequestBlock*>{good.get()}));
}

// The System app's detail from the shipped definitions.
class SystemDetailTest : public ::testing::Test {
protected:
    // The order matters: the module list must be loaded before the detail can be given its request
    // module, and the types are set before GenerateBlocks, which builds the definitions from them.
    // The detail is entered under index 0 because it is export 0.
    void SetUp() override
    {
        LoadModules(std::string(QX_MODULE_XML_DIR) + "/2000_SystemApp.xml", &modules);
        detail = std::make_unique<AppPollDetail>(&owner, 0, 0, 0, AppPollDetail::FindRequestModule(modules.list),
                                                 "qx.io.rem.detail.sys");
        SetTypes(*detail, modules.loader);
        owner.details[0] = detail.get();
        detail->GenerateBlocks();
    }
    // Uses EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
    // returns a value. When there is no translation the test is marked as failed and goes on with
    // a zeroed register.
    Register Local(Register remote) const
    {
        Register l{};
        EXPECT_TRUE(detail->RemoteToLocal(remote, &l));
        return l;
    }
    // The store is handed a bare address without a size, so T has to match the width of the
    // register's type: uint8_t for a flag, uint32_t for the clock.
    template <typename T>
    void Receive(Register remote, T v)
    {
        const Register l = Local(remote);
        detail->Store().Receive(l.array, l.index, &v, false, nullptr);
    }
    // Sorts the detail's blocks into the lists the selector expects. Kinds without a block are
    // skipped, and a kind that is neither write, read nor calibrate falls through to configs.
    std::vector<DtuRequestBlock*> Select()
    {
        PollBlockLists lists;
        for (uint32_t k = 0; k < kDtuKindCount; ++k)
            if (DtuRequestBlock* b = detail->Block(k))
                (k == kDtuWrite       ? lists.writes
                 : k == kDtuRead      ? lists.reads
                 : k == kDtuCalibrate ? lists.calibrations
                                      : lists.configs)
                    .push_back(b);
        std::vector<DtuRequestBlock*> out;
        selector.Select(lists, owner.details, &out);
        return out;
    }

    // Members are destroyed in reverse order, so the selector and the detail go before the modules
    // and the owner whose addresses they were given. Keep owner and modules ahead of detail when
    // adding members.
    FakeOwner owner;
    Modules modules;
    std::unique_ptr<AppPollDetail> detail;
    SteadyStateSelector selector{&owner};
};

// Of three definitions the ones with a count of 0 and 256 are removed, with one report for either,
// and the remaining one is still sent. A bad definition must not cost the good ones in the same
// block.
TEST(SteadyStateSelector, ScheduledDefinitionsWithABadCountAreLeftOut)
{
    FakeOwner owner;
    auto b = ReadBlock(3);
    b->defs[1].count = 0;
    b->defs[2].count = 256;
    PollBlockLists lists;
    lists.reads.push_back(b.get());
    SteadyStateSelector s(&owner);
    std::vector<DtuRequestBlock*> out;
    ASSERT_TRUE(s.Select(lists, owner.details, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->defs.size(), 1u);
    EXPECT_EQ(s.Reports().size(), 2u);
}

TEST_F(SystemDetailTest, BlocksMapTheUnitsRegistersWhereTheAppReadsThem)
{
    ASSERT_NE(detail->Block(kDtuRead), nullptr);
    ASSERT_NE(detail->Block(kDtuWrite), nullptr);
    ASSERT_NE(detail->Block(kDtuConfig), nullptr);
    ASSERT_NE(detail->Block(kDtuCalibrate), nullptr);
    EXPECT_STREQ(detail->Block(kDtuRead)->name, "SysRead");
    EXPECT_TRUE(owner.reports.empty());
    // Export 0 leaves the high nibble of the local array empty, so 9, 14 and 11 are plain virtual
    // arrays. The unit's array is replaced by the local one inside the index: array 41 becomes 26,
    // and register 1 is kept. The 10241 further down is the same packing written out, 20 * 512 +
    // 1.
    EXPECT_EQ(Local(Register{0, 41, 1}), (Register{5, 9, (26 << 9) | 1}));
    EXPECT_EQ(Local(Register{0, 42, 254}), (Register{5, 9, (27 << 9) | 254}));
    EXPECT_EQ(Local(Register{0, 3, 1}), (Register{5, 9, (19 << 9) | 1}));
    EXPECT_EQ(Local(Register{0, 4, 1}), (Register{5, 14, 10241}));
    EXPECT_EQ(Local(Register{0, 46, 3}), (Register{5, 9, (29 << 9) | 3}));
    EXPECT_EQ(Local(Register{0, 9, 0}), (Register{5, 11, 9 << 9}));
    // the names are read while the export handshake runs
    const DtuRequestBlock* config = detail->Block(kDtuConfig);
    EXPECT_EQ(config->spec.triggerType, kTriggerRegister);
    // Register 0 of local array 29 is where the unit's 0.46.0 is mirrored, the same address that
    // the first write definition sends. Trigger and write must agree on it, or the names would not
    // be read during the handshake.
    EXPECT_EQ(config->spec.triggerRegister, (Register{5, 9, 29 << 9}));
    // writes go from local to remote
    EXPECT_EQ(detail->Block(kDtuWrite)->defs[0].destination, (Register{0, 46, 0}));
    EXPECT_EQ(detail->Block(kDtuWrite)->defs[0].type, RegTypeUCHAR);
}

// The unit's last calibration event (its 0.47.0) is read on every cycle as
// the frame's 164-byte record, whatever the local array's type: it is
// handed on, not kept.
TEST_F(SystemDetailTest, TheUnitsLastCalibrationEventIsReadAsTheRecord)
{
    const DtuRequestBlock* cal = detail->Block(kDtuCalibrate);
    ASSERT_NE(cal, nullptr);
    EXPECT_STREQ(cal->name, "SysCalibrate");
    EXPECT_EQ(cal->spec.kind, kDtuCalibrate);
    EXPECT_EQ(cal->spec.triggerType, kTriggerAlways);
    ASSERT_EQ(cal->defs.size(), 1u);
    EXPECT_EQ(cal->defs[0].source, (Register{0, 47, 0}));
    EXPECT_EQ(cal->defs[0].destination, (Register{5, 9, 47 << 9}));
    EXPECT_EQ(cal->defs[0].count, 1);
    EXPECT_EQ(cal->defs[0].type, kDtuCalibrationRecordType);
    // only the unit's System app keeps its event there: array 47 of another
    // app travels in its own type
    Modules io;
    TempRoot scratch;
    scratch.write("/io.xml", R"(<R AppType="1"><DataTypes><DataType Name="FLOAT" NativeType="RegTypeFLOAT" Enum="2"/></DataTypes>
<Module Name="IOS" State="" MaxCount="1"><Request Name="Calibration"><Register Name="X" Type="FLOAT" SrcArray="47" SrcIndex="0" DestArray="47" DestIndex="0" Count="1"/></Request></Module></R>)");
    LoadModules(scratch.path() + "/io.xml", &io);
    // Array 47, index 0 is the same address as in the System app, but this detail belongs to slot
    // 3 and app type 1. The register therefore keeps its declared FLOAT type instead of the record
    // type.
    AppPollDetail other(&owner, 3, 1, 1, AppPollDetail::FindRequestModule(io.list), "x");
    SetTypes(other, io.loader);
    other.GenerateBlocks();
    ASSERT_NE(other.Block(kDtuCalibrate), nullptr);
    EXPECT_EQ(other.Block(kDtuCalibrate)->defs[0].type, RegTypeFLOAT);
}

// The array found is the local 29 and not the unit's 46. Without a module list the function falls
// back to the same 29, so callers get a usable array before any definitions are loaded.
TEST_F(SystemDetailTest, HandshakeArrayIsTheLocalOne)
{
    EXPECT_EQ(AppPollDetail::FindExportHandshakeArray(modules.list), 29u);
    EXPECT_EQ(AppPollDetail::FindExportHandshakeArray(nullptr), 29u);
}

// Being mirrored is not enough for an immediate write: 0.7.130 and 0.41.1 both have a local
// address, yet just the first is accepted.
TEST_F(SystemDetailTest, ImmediateWritesOfTheSystemRange)
{
    const Register clockWanted = Local(Register{0, 7, 130});
    EXPECT_TRUE(detail->IsImmediateWrite(clockWanted.array, clockWanted.index));
    const Register exported = Local(Register{0, 41, 1});
    EXPECT_FALSE(detail->IsImmediateWrite(exported.array, exported.index));
    const Register clock = Local(Register{0, 9, 0});  // virtual array 11: never
    EXPECT_FALSE(detail->IsImmediateWrite(clock.array, clock.index));
    // This detail has no module definitions at all, so for an ordinary app the answer does not
    // hang on a translation being present. Array 0x12 is export 1, virtual array 2.
    AppPollDetail other(&owner, 3, 1, 57, nullptr, "x");
    EXPECT_TRUE(other.IsImmediateWrite(0x12, 5));
    // The same register is refused once the owner is in phase 2: the answer depends on the current
    // phase as well as on the address.
    owner.phase = 2;
    EXPECT_FALSE(other.IsImmediateWrite(0x12, 5));
}

// wanted is the unit's register that asks for the time, remote the unit's clock and local this
// device's clock, both in seconds. write tells whether a time block is expected.
struct ClockCase {
    const char* name;
    uint8_t wanted;
    uint32_t remote, local;
    bool write;
};

TEST_F(SystemDetailTest, ClockIsWrittenWhenItDriftsMoreThanFiveSeconds)
{
    // The limit is exclusive and works in both directions: a difference of 6 is corrected
    // whichever clock is ahead, one of 5 is left alone. A remote clock of 0 counts as no reading,
    // so even a difference of 2000 causes no write.
    const ClockCase cases[] = {
        {"6 s behind", 1, 1000, 1006, true}, {"6 s ahead", 1, 1006, 1000, true}, {"5 s", 1, 1000, 1005, false},
        {"not wanted", 0, 1000, 2000, false}, {"remote 0", 1, 0, 2000, false},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All three inputs are set anew for each case, because the detail, the owner and the
        // selector are shared and would otherwise keep values from the case before.
        Receive(Register{0, 7, 130}, c.wanted);
        Receive(Register{0, 9, 0}, c.remote);
        owner.SetOther(Register{0, 9, 0}, RegTypeULONG, c.local);
        const std::vector<DtuRequestBlock*> out = Select();
        // The time block belongs to the selector and is placed last, so it is recognised by its
        // address. The check for an empty selection has to come first, as back() on an empty
        // vector is undefined.
        const bool written = !out.empty() && out.back() == &selector.TimeSyncBlock();
        EXPECT_EQ(written, c.write);
        if (written) {
            const DtuRequestBlock& t = selector.TimeSyncBlock();
            // The first two cases both write the clock with the same selector. A single definition
            // after the second one shows that the block is refilled and does not grow from cycle
            // to cycle.
            ASSERT_EQ(t.defs.size(), 1u);
            EXPECT_EQ(t.spec.kind, kDtuWrite);
            // Source and destination read alike but mean different devices: the source is this
            // device's own System clock, the destination the same register on the unit.
            EXPECT_EQ(t.defs[0].source, (Register{0, 9, 0}));
            EXPECT_EQ(t.defs[0].destination, (Register{0, 9, 0}));
            EXPECT_EQ(t.defs[0].count, 1);
            EXPECT_EQ(t.defs[0].type, RegTypeULONG);
        }
    }
}

// A printf format with two arguments: the app type, then the index multiplier of the state
// register. A literal percent sign added to it would have to be doubled. Both counted modules name
// the same state register, and Main has no state, so its block does not depend on one.
const char* const kModulesXml =
    "<RemoteApp AppType=\"%d\"><DataTypes>"
    "<DataType Name=\"BYTE\" NativeType=\"RegTypeUCHAR\" Enum=\"0\"/>"
    "<DataType Name=\"FLOAT\" NativeType=\"RegTypeFLOAT\" Enum=\"2\"/></DataTypes>"
    "<Module Name=\"Main\" State=\"\" MaxCount=\"1\"><Request Name=\"IO Read\">"
    "<Register Name=\"FLOAT State\" Type=\"BYTE\" SrcArray=\"240\" SrcIndex=\"10\" DestArray=\"0\" DestIndex=\"10\" "
    "Count=\"4\" IndexMultiplier=\"%d\"/></Request></Module>"
    "<Module Name=\"FLOAT\" State=\"FLOAT State\" MaxCount=\"4\"><Request Name=\"IO Read\">"
    "<Register Name=\"V\" Type=\"FLOAT\" SrcArray=\"20\" SrcIndex=\"0\" DestArray=\"20\" DestIndex=\"0\" Count=\"3\" "
    "ArrMultiplier=\"1\"/></Request></Module>"
    "<Module Name=\"OTHER\" State=\"FLOAT State\" MaxCount=\"4\"><Request Name=\"IO Read\">"
    "<Register Name=\"W\" Type=\"FLOAT\" SrcArray=\"30\" SrcIndex=\"0\" DestArray=\"30\" DestIndex=\"0\" Count=\"3\" "
    "ArrMultiplier=\"1\"/></Request></Module></RemoteApp>";

// The contents of the state registers and, per instance, whether the two counted modules are
// expected to be polled.
struct PresenceCase {
    const char* name;
    bool dataTransfer;
    std::vector<uint8_t> states;  // the four State registers
    std::vector<bool> floatPolled, otherPolled;
};

TEST(AppPollDetail, ModuleInstancesFollowTheirStateRegister)
{
    // With a multiplier of 0 every instance looks at the first register, so {0, 5, 5, 5} means
    // none installed and the fives have no effect. With a multiplier of 1 instance n looks at its
    // own register, and {1, 0, 1, 0} leaves a gap that a count could not express.
    const PresenceCase cases[] = {
        // the general kind reads a count of installed instances
        {"count 2", false, {2, 0, 0, 0}, {true, true, false, false}, {true, true, false, false}},
        {"count 0", false, {0, 5, 5, 5}, {false, false, false, false}, {false, false, false, false}},
        // the data-transfer kind a flag per position, and only its value modules
        {"flags", true, {1, 0, 1, 0}, {true, false, true, false}, {false, false, false, false}},
    };
    for (const PresenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        char text[4096];
        // a count is one register for all instances, a flag one per position
        std::snprintf(text, sizeof text, kModulesXml, c.dataTransfer ? 116 : 57, c.dataTransfer ? 1 : 0);
        root.write("/m/2.xml", text);
        Modules modules;
        LoadModules(root.host("/m/2.xml"), &modules);
        FakeOwner owner;
        std::unique_ptr<AppPollDetail> d;
        const ModuleEntry* main = AppPollDetail::FindRequestModule(modules.list);
        ASSERT_NE(main, nullptr);
        // The detail class decides how the state register is understood, as a count or as flags,
        // so class, app type and index multiplier have to change together.
        if (c.dataTransfer)
            d = std::make_unique<DataTransferAppPollDetail>(&owner, 7, 3, 116, main, "qx.io.rem.detail.datatransfer");
        else
            d = std::make_unique<AppPollDetail>(&owner, 7, 3, 57, main, "x");
        SetTypes(*d, modules.loader);
        owner.details[3] = d.get();
        d->GenerateBlocks();
        // Array 0x30 is export 3, virtual array 0. The state's destination array is 0, so the
        // local index is simply 10 to 13. GenerateBlocks covers Main; the counted modules follow
        // in ProcessModules, which reads these values and therefore has to run after them.
        for (uint16_t i = 0; i < 4; ++i)
            d->Store().Receive(0x30, static_cast<uint16_t>(10 + i), &c.states[i], false, nullptr);
        d->ProcessModules(modules.list);
        for (uint32_t n = 0; n < 4; ++n) {
            EXPECT_EQ(d->HasModuleRequest("FLOAT", kDtuRead, n), c.floatPolled[n]) << n;
            EXPECT_EQ(d->HasModuleRequest("OTHER", kDtuRead, n), c.otherPolled[n]) << n;
        }
        // instance n reads 20+n on the unit
        Register l{};
        // Remote array 21 belongs to instance 1, so it has a local address just when that instance
        // is polled: with a count of 2 yes, with a count of 0 or the flags 1, 0, 1, 0 no.
        EXPECT_EQ(d->RemoteToLocal(Register{7, 21, 0}, &l), c.floatPolled[1]);
        // every instance withdrawn: its requests and addresses go
        const uint8_t none = 0;
        for (uint16_t i = 0; i < 4; ++i)
            d->Store().Receive(0x30, static_cast<uint16_t>(10 + i), &none, false, nullptr);
        // A second pass has to take away what the first one added. The blocks, the definition
        // count and the address translation are checked separately, because a leftover in one of
        // them would not show in the others.
        d->ProcessModules(modules.list);
        EXPECT_TRUE(d->ModuleBlocks(kDtuRead).empty());
        EXPECT_EQ(d->ModuleDefinitionCount("FLOAT"), 0u);
        EXPECT_FALSE(d->RemoteToLocal(Register{7, 20, 0}, &l));
        // Main's own state register must stay mirrored. Without it a module that comes back later
        // could not be noticed.
        EXPECT_TRUE(d->RemoteToLocal(Register{7, 240, 10}, &l));
    }
}

// Each shipped definition builds its detail with every instance the unit
// can count present: nothing spills out of the local addresses or is
// refused, and the registers other apps of this device read through the
// mirror are there.
TEST(AppPollDetail, EveryShippedDefinitionPollsEveryInstance)
{
    // One app type, the value put into its state register, and remote registers that must have a
    // local address afterwards. A null stateName means that no count is written, and count 0 then
    // expects no counted instance to be polled.
    struct ShippedCase {
        uint8_t appType;
        const char* stateName;  // the single module's register that counts
        uint32_t count;
        std::vector<Register> mirrored;  // the unit's registers (slot 7)
    };
    // The remote registers lie at or near the end of their ranges, so a definition that comes out
    // too short is noticed. For app type 58, 7 * 45 + 44 = 359 is offset 44 in the eighth run of
    // 45 registers.
    const ShippedCase cases[] = {
        {11, nullptr, 0, {{7, 103, 43}, {7, 119, 27}, {7, 125, 25}}},
        {12, "Device Count", 8, {{7, 205, 23}, {7, 209, 383}, {7, 214, 7}}},
        {15, "Tank Count", 32, {{7, 103, 191}, {7, 110, 319}, {7, 117, 31}}},
        {57, "Device Count", 20, {{7, 205, 139}, {7, 212, 139}, {7, 209, 447}, {7, 214, 19}}},
        {58, "Device Count", 8, {{7, 110, 7 * 45 + 44}, {7, 109, 79}, {7, 113, 47}}},
        {109, "Device Count", 8, {{7, 185, 449}, {7, 187, 15}, {7, 188, 5}}},
    };
    // Loaded once for all cases. The module lists are pointers obtained from defs, so it has to
    // outlive the details built from them.
    ModuleDefinitions defs;
    ASSERT_TRUE(defs.LoadDirectory(QX_MODULE_XML_DIR, 1));
    for (const ShippedCase& c : cases) {
        SCOPED_TRACE(int(c.appType));
        ModuleEntry** modules = defs.Modules(c.appType);
        ASSERT_NE(modules, nullptr);
        const ModuleEntry* main = AppPollDetail::FindRequestModule(modules);
        ASSERT_NE(main, nullptr);
        FakeOwner owner;
        std::unique_ptr<AppPollDetail> d = MakeAppPollDetail(&owner, 7, 3, c.appType, main);
        ASSERT_NE(d, nullptr);
        // The types must be in the store before the blocks are generated and before the state
        // register is received.
        for (const auto& [va, type] : defs.DataTypes(c.appType)->types)
            d->Store().SetType(static_cast<uint8_t>(va), type);
        owner.details[3] = d.get();
        d->GenerateBlocks();
        if (c.stateName != nullptr) {
            const RegisterEntry* state = nullptr;
            // Looks through the request lists of the different kinds. A list may be null and
            // otherwise ends at an entry with an empty name. Names are compared as prefixes, so a
            // longer name that starts with stateName also matches, and the first hit wins.
            for (const RegisterEntry* list : main->requests->entries)
                for (const RegisterEntry* e = list; e && e->name[0] && !state; ++e)
                    if (std::strncmp(e->name, c.stateName, std::strlen(c.stateName)) == 0)
                        state = e;
            ASSERT_NE(state, nullptr);
            // Builds the local address by hand, as the detail does: export 3 in the high nibble
            // and the virtual array below it, then the destination array from bit 9 upwards. A
            // state register with virtual array 2 and destination 12.5 would give array 0x32 and
            // index 12 * 512 + 5 = 6149.
            const uint8_t array = static_cast<uint8_t>((3 << 4) | (state->virtualArray & 15));
            const uint16_t index = static_cast<uint16_t>(state->destination.array << 9 | state->destination.index);
            // The store takes as many bytes as the register's type needs. A 32-bit copy is long
            // enough for types of up to four bytes, and on a little-endian host the low byte,
            // which holds these small counts, comes first.
            const uint32_t count = c.count;
            // Fatal on purpose: if the count were not stored, the comparisons below would run
            // against a state that was never set.
            ASSERT_GT(d->Store().Receive(array, index, &count, false, nullptr), 0);
        }
        d->ProcessModules(modules);
        // The message is streamed just when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(owner.reports.empty()) << owner.reports.front();
        // The module list ends with a null pointer. Modules with a maximum of one are passed over,
        // as they have no instances to count. For the others both sides of the limit are checked:
        // with a count of 8, instance 7 must be polled and instance 8 must not.
        for (ModuleEntry* const* m = modules; *m; ++m) {
            if ((*m)->maxCount <= 1)
                continue;
            for (uint32_t n = 0; n < (*m)->maxCount; ++n) {
                // A module may have its registers under the calibrate kind alone, so either kind
                // counts as polled.
                const bool polled =
                    d->HasModuleRequest((*m)->name, kDtuRead, n) || d->HasModuleRequest((*m)->name, kDtuCalibrate, n);
                EXPECT_EQ(polled, n < c.count) << (*m)->name << " " << n;
            }
        }
        for (const Register& r : c.mirrored) {
            Register l{};
            EXPECT_TRUE(d->RemoteToLocal(r, &l)) << int(r.array) << "." << r.index;
        }
    }
}

TEST(AppPollDetail, MakesKeysAndKindNames)
{
    FakeOwner owner;
    AppPollDetail d(&owner, 7, 3, 57, nullptr, "x");
    // The leading 3 is the export number and not the slot, which is 7 here.
    EXPECT_EQ(d.MakeKey("AI", 2, 5), "3-AI-2-5");
    EXPECT_STREQ(d.GetRequestKindName(3), "calibrate");
    EXPECT_STREQ(d.GetRequestKindName(9), "Unknown");
}


// The analog-input word tells whether a mirrored value is current: kept
// while the link runs, cleared on every detail once it is lost.
TEST(PollSteps, AiWordsAreClearedOnlyWhileTheLinkIsLost)
{
    // Two details are used because the clearing has to reach beyond the I/O Interface. Arrays 0x15
    // and 0x25 are virtual array 5 of exports 1 and 2.
    FakeOwner owner;
    AppPollDetail io(&owner, 4, 1, 1, nullptr, "qx.io.rem.detail.ios");
    AppPollDetail other(&owner, 6, 2, 57, nullptr, "qx.io.rem.detail.wlio");
    owner.details[1] = &io;
    owner.details[2] = &other;
    const uint8_t aiArray = 0x10 | 5, aiArray2 = 0x20 | 5;
    io.Store().SetType(5, RegTypeAISTRUCT);
    other.Store().SetType(5, RegTypeAISTRUCT);
    const AIStruct good{4.5f, 1, 7};
    io.Store().Receive(aiArray, 3, &good, false, nullptr);
    other.Store().Receive(aiArray2, 3, &good, false, nullptr);
    AIStruct out{};
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(ClearAiWordsOnLinkLoss(owner.details, false), 0u);
        // Six bytes are copied: the four of the float and the two of flag and second.
        ASSERT_EQ(io.Store().Read(aiArray, 3, &out, sizeof out), 6);
        EXPECT_EQ(out.flag, 1);
        EXPECT_EQ(out.second, 7);
    }
    // The result counts what was cleared: one stored analog input in either detail gives 2. While
    // the link is up it is 0.
    EXPECT_EQ(ClearAiWordsOnLinkLoss(owner.details, true), 2u);
    for (AppPollDetail* d : {&io, &other}) {
        ASSERT_EQ(d->Store().Read(d == &io ? aiArray : aiArray2, 3, &out, sizeof out), 6);
        EXPECT_EQ(out.value, 4.5f);  // the last value stays readable
        EXPECT_EQ(out.flag, 0);
        EXPECT_EQ(out.second, 0);
    }
}

TEST_F(SystemDetailTest, CalibrationEventsTakeTheLocalAddressOrAreDropped)
{
    struct Case {
        const char* what;
        Register remote;
        bool routed;
        Register local;
    };
    const Case cases[] = {
        {"mirrored register", {0, 41, 1}, true, {5, 9, (26 << 9) | 1}},
        {"register without translation", {0, 200, 7}, false, {}},
        {"slot no detail mirrors", {3, 41, 1}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start values that a translation would not produce. They show that a dropped event leaves
        // the caller's address untouched.
        Register local{9, 9, 9};
        uint8_t exportNumber = 99;
        EXPECT_EQ(RouteCalibrationEvent(owner.details, c.remote, &local, &exportNumber), c.routed);
        if (c.routed) {
            EXPECT_EQ(local, c.local);
            EXPECT_EQ(exportNumber, 0);
        } else {
            EXPECT_EQ(local, (Register{9, 9, 9}));
        }
    }
}

TEST_F(SystemDetailTest, BlocksBecomeTheLinksRecords)
{
    // Read and config blocks both turn into reads on the link. The config block has a register
    // trigger on this side, yet its record says every cycle: whether it goes out is decided in the
    // selection, before the record is made.
    for (uint32_t kind : {static_cast<uint32_t>(kDtuRead), static_cast<uint32_t>(kDtuWrite),
                          static_cast<uint32_t>(kDtuConfig)}) {
        SCOPED_TRACE(kind);
        const DtuRequestBlock* b = detail->Block(kind);
        ASSERT_NE(b, nullptr);
        VbRequestRecord r;
        ASSERT_TRUE(DtuBlockToRecord(*b, &r));
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.request.head.blockKind, kind == kDtuWrite ? kVbWrite : kVbRead);
        EXPECT_EQ(r.request.head.count, b->defs.size());
        EXPECT_EQ(r.request.head.trigger, kVbEveryCycle);
        // The target is a field of fixed length that need not end in a zero byte, so its length is
        // limited with strnlen.
        EXPECT_EQ(std::string(r.request.head.target, strnlen(r.request.head.target, kVbTargetLength)), "10.0.0.5/9998");
        EXPECT_EQ(std::memcmp(r.request.head.code, "9517", 4), 0);
        EXPECT_EQ(r.request.head.status, b->spec.result);
        ASSERT_EQ(r.request.entries.size(), b->defs.size());
        // Compared byte by byte, because the definitions go into the record unchanged. This relies
        // on both sides using the same VbRegisterDef layout.
        EXPECT_EQ(std::memcmp(r.request.entries.data(), b->defs.data(), b->defs.size() * sizeof(VbRegisterDef)), 0);
        // what the protocol's file form carries reads back the same
        vbRequest back;
        const std::string bytes = VbRequestFileBytes(r.request);
        ASSERT_TRUE(VbParseRequestFile(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &back));
        EXPECT_EQ(back.entries.size(), b->defs.size());
    }
    // A block without definitions yields no record, and callers have to check the return value
    // before they use r.
    DtuRequestBlock empty;
    VbRequestRecord r;
    EXPECT_FALSE(DtuBlockToRecord(empty, &r));
}

TEST(PollSteps, ResultTexts)
{
    struct Case {
        uint32_t result;
        const char* text;
        const char* name;
    };
    // A number without a text of its own, here 249, is put into the fallback text, so an
    // unexpected result can still be identified in a report.
    const Case cases[] = {{0, "Success", "vbSUCCESS"},          {251, "Length Error", "vbLENERR"},
                          {252, "CRC Error", "vbCRCERR"},       {253, "No Access Allowed", "vbNAKCODE"},
                          {254, "Invalid", "vbINVALID"},        {255, "Timeout", "vbTIMEOUT"},
                          {249, "Unknown Error=249", "unknown: 249"}};
    for (const Case& c : cases) {
        EXPECT_EQ(DtuResultText(c.result), c.text);
        EXPECT_EQ(DtuResultName(c.result), c.name);
    }
}


// An immediate write over the writer link: the unit receives the value under
// its own address; a register without a translation sends nothing.
class WriteThroughTest : public qx::test::CommTest {
protected:
    // The base class is set up first and the communication table started before a test creates a
    // writer. The rest gives the same System detail as in SystemDetailTest, since the address
    // translation comes from it.
    void SetUp() override
    {
        CommTest::SetUp();
        StartCommTable();
        LoadModules(std::string(QX_MODULE_XML_DIR) + "/2000_SystemApp.xml", &modules);
        detail = std::make_unique<AppPollDetail>(&owner, 0, 0, 0, AppPollDetail::FindRequestModule(modules.list),
                                                 "qx.io.rem.detail.sys");
        SetTypes(*detail, modules.loader);
        owner.details[0] = detail.get();
        detail->GenerateBlocks();
    }
    Register Local(Register remote) const
    {
        Register l{};
        EXPECT_TRUE(detail->RemoteToLocal(remote, &l));
        return l;
    }

    FakeOwner owner;
    Modules modules;
    std::unique_ptr<AppPollDetail> detail;
};

TEST_F(WriteThroughTest, SendsOneValueUnderTheUnitsAddress)
{
    // Declared before the unit, whose callback refers to it. The counter is atomic so that the
    // callback may run on a thread other than the test's.
    std::atomic<int> step{0};
    qx::test::FakeUnit unit([&](const std::string&) {
        // The first request gets a different answer from those that follow. The strings are given
        // an explicit length because they contain zero bytes, at which a plain C string would end.
        return qx::test::FakeUnit::Echo() +
               qx::test::FakeUnit::Block(step.fetch_add(1) == 0 ? std::string("\1\0\0", 3) : std::string("\1\1\0", 3));
    });
    // the holder side the writer asks for types: this detail's
    class Types : public RemoteValueHolder {
    public:
        // The register sizes and types and the store for export 0 come from the real detail; the
        // remaining answers are constants. The detail is borrowed and has to outlive the holder.
        explicit Types(AppPollDetail* d) : d_(d) {}
        int SetCalibrationEvent(Register, const uint8_t*) override { return 164; }
        void OnConnected() override {}
        int GetRegisterSize(uint8_t, uint8_t a) override { return static_cast<int>(CacheServedWidth(d_->Store().TypeOf(a))); }
        int GetRegisterType(uint8_t, uint8_t a) override { return d_->Store().TypeOf(a); }
        uint8_t GetAppNumber() override { return 5; }
        int GetCalibrationRecord(uint8_t*) override { return 0; }
        void OnResult(DtuRequestBlock*, uint32_t) override {}

    protected:
        // Other exports get no store, so a write with a wrong export number could not pass
        // unnoticed through the System detail.
        RemoteValueStore* StoreForExport(uint8_t e) override { return e == 0 ? &d_->Store() : nullptr; }
        int CurrentPollPhase() const override { return 3; }

    private:
        AppPollDetail* d_;
    } holder(detail.get());
    CwriterCommApp writer(5, &holder, "\\RDTU-1");
    writer.Initialize();
    writer.ReleaseCreationHold();
    std::shared_ptr<CWriterVbnProtocol> link = writer.Writer();
    ASSERT_NE(link, nullptr);
    // The link becomes ready in the background. The loop waits at most 500 * 10 ms = 5 s, and the
    // assertion after it turns a link that never comes up into a clear failure.
    for (int i = 0; i < 500 && !link->IsLinkReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(link->IsLinkReady());

    WriteThroughContext c;
    c.detail = detail.get();
    c.writer = &writer;
    c.ownApp = 5;
    c.config = DtuConfigDefaults(5, "R");
    // The address and port of the fake unit on this machine replace the defaults. The port is
    // asked from the unit, so the test does not depend on a fixed one being free.
    StoreDtuText(c.config.ipAddress, "127.0.0.1", 65);
    StoreDtuText(c.config.writerPort, std::to_string(unit.port()).c_str(), 65);
    const Register local = Local(Register{0, 46, 3});  // the export handshake of slot 3
    const uint8_t four = 4;
    std::string report;
    EXPECT_EQ(DtuWriteThrough(c, local.array, local.index, &four, &report), vbSUCCESS);
    EXPECT_TRUE(report.empty());
    std::vector<std::string> got = unit.Received();
    // One write produces two messages at the unit, and the value travels in the second. Both size
    // checks are fatal because indexing or substr beyond the end would otherwise end the test
    // badly.
    ASSERT_EQ(got.size(), 2u);
    ASSERT_GE(got[1].size(), 16u);
    // The first 16 bytes are skipped and the block after them is compared. It names the unit's
    // array 46 (0x2E) and register 3 with the value 4 at the end; the local array 29 must not
    // appear in it.
    EXPECT_EQ(got[1].substr(16), qx::test::QxHostClient::Block(std::string("\0\2\0\x2E\x03\0\1\0\0\0\4", 11)));

    // no translation: nothing goes out
    EXPECT_EQ(DtuWriteThrough(c, local.array, static_cast<uint16_t>(local.index + 300), &four, &report), vbINVALID);
    EXPECT_NE(report.find("no source register translation"), std::string::npos);
    EXPECT_EQ(unit.Received().size(), 2u);
    writer.Stop();
}


// Failed requests: who is reported when, which status words are cleared
// (only the failed block's), and when the connection is reset.
class FailureRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result that caused the last reset is shared by all instances of the rules and
        // outlives a single test. It is cleared here and again in TearDown, so that the order of
        // the tests does not matter.
        RequestFailureRules::LastResetResult().store(0);
        io.Store().SetType(5, RegTypeAISTRUCT);
        owner.details[1] = &io;
        const AIStruct v{2.0f, 1, 3};
        // Four analog inputs are stored as good, but the failed request covers just the first two.
        // The other two show whether the clearing goes too far.
        for (uint16_t k = 0; k < 4; ++k)
            io.Store().Receive(0x15, k, &v, false, nullptr);
        failed.spec.kind = kDtuRead;
        failed.Add(VbRegisterDef{Register{4, 113, 0}, Register{5, 0x15, 0}, 2, RegTypeAISTRUCT});
    }
    void TearDown() override { RequestFailureRules::LastResetResult().store(0); }
    uint8_t Word(uint16_t index)
    {
        AIStruct out{};
        EXPECT_EQ(io.Store().Read(0x15, index, &out, sizeof out), 6);
        return out.flag;
    }

    FakeOwner owner;
    AppPollDetail io{&owner, 4, 1, 1, nullptr, "qx.io.rem.detail.ios"};
    DtuRequestBlock failed;
    RequestFailureRules rules;
};

TEST_F(FailureRulesTest, OnlyTheFailedRequestsWordsAreCleared)
{
    const RequestFailure f = rules.OnFailure(1, failed, vbCRCERR, 3, true, owner.details);
    EXPECT_EQ(Word(0), 0);
    EXPECT_EQ(Word(1), 0);
    EXPECT_EQ(Word(2), 1);  // polled by another request
    EXPECT_EQ(Word(3), 1);
    ASSERT_EQ(f.reports.size(), 1u);
    // The report gives the local array in decimal: 21 is 0x15. The trailing number 252 is the
    // value of vbCRCERR.
    EXPECT_EQ(f.reports[0], "RDTU-1: read request[0] failed CRC Error(252) Src=4.113.0 Dst=5.21.0, Type=16 with 2 requests");
    EXPECT_TRUE(f.resetConnection);
    EXPECT_EQ(f.resetReport, "RDTU-1: resetting connection after vbCRCERR error for op=16 of 4.113.0");
}

TEST_F(FailureRulesTest, ReportsAndResetsFollowTheResults)
{
    struct Step {
        uint32_t result;
        int phase;
        bool protocol;
        bool reported;
        bool reset;
    };
    // The rows build on each other. The last reset was caused by vbNAKCODE, so phase 1 holds back
    // another reset for that result, while vbLENERR in the final row still resets in phase 1. That
    // row is not reported, because the row before it had the same result, although without a
    // protocol nothing was reset then.
    const Step steps[] = {
        {vbCRCERR, 3, true, true, true},
        {vbCRCERR, 3, true, false, true},    // same result: not reported again
        {vbNAKCODE, 3, true, true, true},
        {vbNAKCODE, 3, true, true, true},    // refusals are reported every time
        {vbNAKCODE, 1, true, true, false},   // phase 1: that result caused the last reset
        {vbTIMEOUT, 3, true, true, false},   // time-outs never reset from here
        {vbLENERR, 3, false, true, false},   // no protocol
        {vbLENERR, 1, true, false, true},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        const RequestFailure f = rules.OnFailure(2, failed, s.result, s.phase, s.protocol, owner.details);
        EXPECT_EQ(!f.reports.empty(), s.reported);
        EXPECT_EQ(f.resetConnection, s.reset);
        // The last result is updated on unreported failures too; the next comparison depends on
        // it.
        EXPECT_EQ(rules.LastResult(), s.result);
    }
}


// Discovery: the unit's exported slots against the details held.
TEST(PollSteps, DiscoveryPlansDetailsFromTheUnitsExports)
{
    // slot -> {exported flag, export number, app type}; missing slots
    // have no value yet
    std::map<int, std::array<int, 3>> unit = {
        {2, {1, 1, 1}},     // the I/O Interface, export 1
        {3, {1, 255, 1}},   // not exported under a number: silent
        {4, {1, 20, 1}},    // out of range: reported
        {5, {1, 2, 57}},    // first user of export 2 keeps it
        {6, {1, 2, 12}},    // duplicate
        {7, {0, 3, 1}},     // withdrawn: its detail goes
        {8, {1, 4, 44}},    // a type that is not mirrored
        {9, {1, 5, 1}},     // already mirrored from this slot
        {10, {1, -1, 1}},   // export number unreadable
    };
    // Stands in for reading the unit's registers. Slot n is found at index n + 1, and arrays 26
    // and 27 give the exported flag and the export number; another array gives the app type.
    // Returning false means that there is no value, either because the slot is missing or because
    // its entry is negative.
    auto read = [&](uint8_t array, uint16_t index, uint8_t* out) {
        auto it = unit.find(index - 1);
        if (it == unit.end())
            return false;
        const int v = it->second[array == 26 ? 0 : array == 27 ? 1 : 2];
        if (v < 0)
            return false;
        *out = static_cast<uint8_t>(v);
        return true;
    };
    // The index is the export number and the value the unit's slot that is mirrored there, with -1
    // for a free place. The plan is worked out against this table, and the table is updated on the
    // way.
    int slots[kMaxExports];
    std::fill(std::begin(slots), std::end(slots), -1);
    slots[0] = 0;
    slots[3] = 7;
    slots[5] = 9;
    std::vector<std::string> reports;
    // Slots 2 and 5 bring new details and slot 7 loses its one. Slots 3 and 8 are passed over
    // silently, slot 9 is already known, and slots 4, 6 and 10 lead to reports instead of actions.
    const std::vector<ScanAction> plan = PlanRemoteScan(1, read, slots, &reports);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].kind, ScanAction::Configure);
    EXPECT_EQ(plan[0].exportNumber, 1);
    EXPECT_EQ(plan[0].slot, 2);
    EXPECT_EQ(plan[0].appType, 1);
    EXPECT_EQ(plan[1].kind, ScanAction::Configure);
    EXPECT_EQ(plan[1].exportNumber, 2);
    EXPECT_EQ(plan[1].slot, 5);
    EXPECT_EQ(plan[2].kind, ScanAction::Remove);
    EXPECT_EQ(plan[2].exportNumber, 3);
    // No slot 0 appears in the unit's data, and still its entry is kept.
    EXPECT_EQ(slots[0], 0);  // the System app's detail stays
    EXPECT_EQ(slots[1], 2);
    EXPECT_EQ(slots[2], 5);
    EXPECT_EQ(slots[3], -1);
    EXPECT_EQ(slots[5], 9);
    // The reports follow the order of the slots. A slot whose flag cannot be read stays silent,
    // but one that is flagged as exported and has no readable number is reported: slot 10 is
    // register 11 in the text.
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "RDTU-1: Unexpected remote app 20 at app slot 4",
                           "RDTU-1: duplicate use of RemoteDTU app #2, one in appslot 5, the other in 6",
                           "RDTU-1: Did not get a byte sized value for app.0.11",
                       }));
    // the next scan changes nothing
    reports.clear();
    // The faulty slots are still there, but they lead to no action on a repeated scan. The call
    // also shows that the list for reports may be left out.
    EXPECT_TRUE(PlanRemoteScan(1, read, slots, nullptr).empty());
}


TEST(PollSteps, UpstreamChangesActAfterSixChecksInARow)
{
    using A = UpstreamWatch::Action;
    UpstreamWatch w;
    // the first value is a change from "never seen"
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w.Check(0, true), A::None) << i;
    // The sixth equal value in a row triggers the action, and it does so once: the next check with
    // the same value returns None.
    EXPECT_EQ(w.Check(0, true), A::Restored);
    EXPECT_EQ(w.Check(0, true), A::None);
    // a loss seen five times and then gone again changes nothing
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w.Check(1, true), A::None) << i;
    // A single value equal to the stored one starts the count afresh. Otherwise the five losses
    // before it and the first one after it would add up to six.
    EXPECT_EQ(w.Check(0, true), A::None);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w.Check(1, true), A::None) << i;
    // without an I/O Interface detail nothing is stored: seen again later
    EXPECT_EQ(w.Check(1, false), A::None);
    EXPECT_EQ(w.Last(), 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w.Check(1, true), A::None) << i;
    EXPECT_EQ(w.Check(1, true), A::Lost);
    EXPECT_EQ(w.Last(), 1u);
}

}  // namespace

namespace {

// The unit's last event is read again on every cycle: only a change is a new
// event, and the first record after a reset is where the unit stands.
TEST(UnitEventWatch, OnlyAChangedRecordIsANewEvent)
{
    // Makes a record of full length filled with one byte, so that two records differ exactly when
    // their fill values do.
    auto record = [](uint8_t fill) { return std::vector<uint8_t>(UnitEventWatch::kRecordSize, fill); };
    struct Step {
        const char* what;
        uint8_t fill;
        bool reset;  // before the record
        bool fresh;
    };
    // The steps run through one watch and depend on their order. Going back from 2 to 1 counts as
    // new, so a record is compared with the one directly before it and not with a history.
    const Step steps[] = {
        {"the first record is the baseline", 1, false, false},
        {"the same again", 1, false, false},
        {"a changed record", 2, false, true},
        {"read again", 2, false, false},
        {"back to an earlier record", 1, false, true},
        {"after a reset: a baseline again", 3, true, false},
        {"then a change", 4, false, true},
    };
    UnitEventWatch w;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.reset)
            w.Reset();
        // The vector is a temporary and is gone after this statement, so the watch cannot rely on
        // the pointer for the next comparison.
        EXPECT_EQ(w.IsNew(record(s.fill).data()), s.fresh);
    }
    // A missing record is no event and does not act as a reset either: if it did, the changed
    // record below would be taken as a new baseline and return false.
    EXPECT_FALSE(w.IsNew(nullptr));
    // one byte anywhere in the record counts
    std::vector<uint8_t> last = record(4);
    // The very last byte is changed, so a comparison that stops short of kRecordSize would miss
    // it.
    last.back() = 5;
    EXPECT_TRUE(w.IsNew(last.data()));
}

}  // namespace
