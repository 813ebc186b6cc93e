// Remote calibration: the three register groups of a channel found in the
// module definition of each calibrated kind, the demand write of the
// calibration record after a calibration write, the reports while a group
// is missing, and the unit's calibration events posted to the local meter
// runs under local addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/remoteDtuIfcApp/CaliAppPollDetail.h"
#include "commApp/remoteDtuIfcApp/DetailFixture.h"
#include "commApp/remoteDtuIfcApp/DtuVbFrame.h"
#include "commApp/remoteDtuIfcApp/RemoteApp.h"
#include "commApp/remoteDtuIfcApp/WriteThrough.h"
#include "commApp/vbhProtocol/VbFixture.h"
#include "qxCommon/CalRecord.h"
#include "support/TempRoot.h"

namespace {

using qx::test::FakeOwner;
using qx::test::LoadModules;
using qx::test::Modules;
using qx::test::SetTypes;
using qx::test::TempRoot;

// The unit's I/O app: the positions of its analog modules (240.112 + 2n),
// the values, calibration flags and calibration items of each module
// (odd and even arrays of its address), an RTD module's values and its
// calibration readings (129.140 on), and the watchdog pet.
const char* const kIoDefinition = R"(<RemoteApp AppName="I/O Interface" AppType="1" ArrBits="7" IndexBits="9">
  <DataTypes>
    <DataType Name="BYTE" NativeType="RegTypeUCHAR" Enum="0"/>
    <DataType Name="UINT32" NativeType="RegTypeULONG" Enum="1"/>
    <DataType Name="FLOAT" NativeType="RegTypeFLOAT" Enum="2"/>
    <DataType Name="CALDATA" NativeType="RegTypeFLOAT" Enum="4"/>
  </DataTypes>
  <Module Name="IOS" State="" MaxCount="1">
    <Request Name="IO Read" TriggerType="Always">
      <Register Name="AI State" Type="BYTE" SrcArray="240" SrcIndex="112" DestArray="0" DestIndex="112" Count="15" IndexMultiplier="2"/>
      <Register Name="RTD State" Type="BYTE" SrcArray="240" SrcIndex="128" DestArray="0" DestIndex="128" Count="15" IndexMultiplier="2"/>
    </Request>
    <Request Name="IO Write" TriggerType="Always">
      <Register Name="Kmio Watchdog Pet" Type="UINT32" SrcArray="244" SrcIndex="100" DestArray="118" DestIndex="100" Count="1"/>
    </Request>
  </Module>
  <Module Name="AI" State="AI State" MaxCount="8">
    <Request Name="IO Read" TriggerType="Always">
      <Register Name="Scaled Values" Type="FLOAT" SrcArray="113" SrcIndex="0" DestArray="113" DestIndex="0" Count="8" ArrMultiplier="2"/>
      <Register Name="Cal Flag" Type="UINT32" SrcArray="112" SrcIndex="0" DestArray="112" DestIndex="0" Count="8" ArrMultiplier="2"/>
    </Request>
    <Request Name="Calibration" TriggerType="Trigger" TriggerVal="0.13.0">
      <Register Name="Calibration Data" Type="CALDATA" SrcArray="113" SrcIndex="16" DestArray="113" DestIndex="0" Count="128" ArrMultiplier="2"/>
    </Request>
  </Module>
  <Module Name="RTD" State="RTD State" MaxCount="8">
    <Request Name="IO Read" TriggerType="Always">
      <Register Name="RTD Values" Type="FLOAT" SrcArray="129" SrcIndex="0" DestArray="1" DestIndex="0" Count="8" ArrMultiplier="2"/>
      <Register Name="RTD Readings" Type="FLOAT" SrcArray="129" SrcIndex="140" DestArray="1" DestIndex="140" Count="4" ArrMultiplier="2"/>
    </Request>
  </Module>
</RemoteApp>)";

// A transmitter: 24 scaled values, 16 calibration registers per channel,
// 24 calibration flags.
const char* const kZpnDefinition = R"(<RemoteApp AppName="ZPN" AppType="12" ArrBits="7" IndexBits="9">
  <DataTypes>
    <DataType Name="FLOAT" NativeType="RegTypeFLOAT" Enum="4"/>
    <DataType Name="CALDATA" NativeType="RegTypeFLOAT" Enum="5"/>
    <DataType Name="UINT16" NativeType="RegTypeUINT" Enum="6"/>
  </DataTypes>
  <Module Name="ZPN" State="" MaxCount="1">
    <Request Name="IO Read" TriggerType="Always">
      <Register Name="Scaled Data" Type="FLOAT" SrcArray="205" SrcIndex="0" DestArray="45" DestIndex="0" Count="24"/>
      <Register Name="Cal Flags" Type="UINT16" SrcArray="212" SrcIndex="0" DestArray="52" DestIndex="0" Count="24"/>
    </Request>
    <Request Name="Calibration" TriggerType="Trigger" TriggerVal="0.13.0">
      <Register Name="Calibration Data" Type="CALDATA" SrcArray="209" SrcIndex="0" DestArray="46" DestIndex="0" Count="128"/>
    </Request>
  </Module>
</RemoteApp>)";

// The same without its flags group.
const char* const kZpnWithoutFlags = R"(<RemoteApp AppName="ZPN" AppType="12" ArrBits="7" IndexBits="9">
  <DataTypes>
    <DataType Name="FLOAT" NativeType="RegTypeFLOAT" Enum="4"/>
    <DataType Name="CALDATA" NativeType="RegTypeFLOAT" Enum="5"/>
  </DataTypes>
  <Module Name="ZPN" State="" MaxCount="1">
    <Request Name="IO Read" TriggerType="Always">
      <Register Name="Scaled Data" Type="FLOAT" SrcArray="205" SrcIndex="0" DestArray="45" DestIndex="0" Count="24"/>
    </Request>
    <Request Name="Calibration" TriggerType="Trigger" TriggerVal="0.13.0">
      <Register Name="Calibration Data" Type="CALDATA" SrcArray="209" SrcIndex="0" DestArray="46" DestIndex="0" Count="128"/>
    </Request>
  </Module>
</RemoteApp>)";

// A wireless unit: 7 scaled values, 112 calibration registers (16 for each of the 7 channels) and
// 7 flags. The flags are single bytes here, where the transmitter has 16-bit and the I/O app
// 32-bit ones, so the group search must not depend on the flag's type.
const char* const kWlioDefinition = R"(<RemoteApp AppName="WLIO" AppType="57" ArrBits="7" IndexBits="9">
  <DataTypes>
    <DataType Name="FLOAT" NativeType="RegTypeFLOAT" Enum="6"/>
    <DataType Name="CALDATA" NativeType="RegTypeFLOAT" Enum="7"/>
    <DataType Name="BYTE" NativeType="RegTypeUCHAR" Enum="8"/>
  </DataTypes>
  <Module Name="WLIO" State="" MaxCount="1">
    <Request Name="IO Read" TriggerType="Always">
      <Register Name="ScaledData" Type="FLOAT" SrcArray="205" SrcIndex="0" DestArray="70" DestIndex="0" Count="7"/>
      <Register Name="AI Flags" Type="BYTE" SrcArray="212" SrcIndex="0" DestArray="77" DestIndex="0" Count="7"/>
    </Request>
    <Request Name="Calibration" TriggerType="Trigger" TriggerVal="0.13.0">
      <Register Name="CalibrateRTD1" Type="CALDATA" SrcArray="209" SrcIndex="0" DestArray="74" DestIndex="0" Count="112"/>
    </Request>
  </Module>
</RemoteApp>)";

// The app's slot on the unit; it stands in the app field of every unit-side register the group
// tests use.
constexpr uint8_t kUnitSlot = 8;
// The detail's place in the owner's table and also the high four bits of its local arrays: export
// 2 owns arrays 32 to 47.
constexpr uint8_t kExport = 2;

// A detail of one kind over a definition, its instances present as the
// test says.
class CalibratedDetail {
public:
    // Runs the steps in the order the details need: read the definition, create the detail from
    // its request module, give the store its data types, enter the detail with the owner, then
    // generate the blocks. No instance is present yet; tests of the I/O app call Present and then
    // Process.
    CalibratedDetail(TempRoot& root, uint8_t appType, const char* definition, FakeOwner* owner)
    {
        const std::string path = root.path() + "/def.xml";
        root.write("/def.xml", definition);
        LoadModules(path, &modules);
        detail = MakeAppPollDetail(owner, kUnitSlot, kExport, appType, AppPollDetail::FindRequestModule(modules.list));
        SetTypes(*detail, modules.loader);
        // FakeOwner::ReadRegister picks the detail by the high four bits of the array, so the
        // entry must sit at index kExport. The pointer is borrowed; ownership stays with this
        // object.
        owner->details[kExport] = detail.get();
        detail->GenerateBlocks();
    }
    // Instance n of a module present: its State byte (destination 0.112 +
    // 2n or 0.128 + 2n) := 1; then the instances are registered.
    void Present(uint16_t stateIndex)
    {
        const uint8_t one = 1;
        // Feeds the byte in as if it had been polled. The array is 2 << 4 = 32, virtual array 0 of
        // this export; index 114, for example, is the State byte of AI module 1.
        detail->Store().Receive(static_cast<uint8_t>(kExport << 4), stateIndex, &one, false, nullptr);
    }
    // Must follow the Present calls, because the State bytes in the store decide which instances
    // get registered; RemoteToLocal finds a module's registers after that.
    void Process() { detail->ProcessModules(modules.list); }
    // Null when the kind made for the app type is not a calibrated one, so callers assert the
    // result first.
    CaliAppPollDetail* Cali() { return dynamic_cast<CaliAppPollDetail*>(detail.get()); }
    // Translates a unit register into its local mirror. A register without one fails the test but
    // does not stop it; the caller then goes on with whatever l holds.
    Register Local(Register remote)
    {
        Register l{};
        EXPECT_TRUE(detail->RemoteToLocal(remote, &l)) << int(remote.array) << "." << remote.index;
        return l;
    }

    // Declared before the detail so that it is destroyed after it: the detail was built from this
    // module list, which the destructor of Modules frees.
    Modules modules;
    std::unique_ptr<AppPollDetail> detail;
};

// One channel seen from each of its three groups. calData may be any of the channel's 16
// calibration registers, and position tells which; record is always the register at position 14 of
// the same block.
struct GroupCase {
    const char* name;
    uint8_t appType;
    const char* definition;
    // Index of the State byte to set, 112 + 2n for AI module n.
    int presentState;  // -1: single-instance only
    Register scaled, calData, flags;  // the unit's registers of one channel
    uint32_t channel, position;
    Register record;  // the unit's calibration record of that channel
};

TEST(CalibrationGroups, EveryGroupOfAChannelGivesTheSameSet)
{
    // Module n of the I/O app adds 2n to the arrays, so module 1 has values in 115 and flags in
    // 114. Its calibration registers begin at index 16: channel 3 starts at 16 + 3 * 16 = 64,
    // position 6 is 70 and the record is 78. The other two kinds start at index 0, so transmitter
    // channel 5 starts at 80 and has its record at 94.
    const GroupCase cases[] = {
        {"I/O module 1 channel 3", 1, kIoDefinition, 114, {kUnitSlot, 115, 3}, {kUnitSlot, 115, 16 + 48 + 6},
         {kUnitSlot, 114, 3}, 3, 6, {kUnitSlot, 115, 16 + 14 + 48}},
        {"I/O module 0 channel 7", 1, kIoDefinition, 112, {kUnitSlot, 113, 7}, {kUnitSlot, 113, 16 + 112 + 15},
         {kUnitSlot, 112, 7}, 7, 15, {kUnitSlot, 113, 16 + 14 + 112}},
        {"transmitter channel 5", 12, kZpnDefinition, -1, {kUnitSlot, 205, 5}, {kUnitSlot, 209, 80 + 15},
         {kUnitSlot, 212, 5}, 5, 15, {kUnitSlot, 209, 14 + 80}},
        {"wireless channel 2", 57, kWlioDefinition, -1, {kUnitSlot, 205, 2}, {kUnitSlot, 209, 32},
         {kUnitSlot, 212, 2}, 2, 0, {kUnitSlot, 209, 14 + 32}},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        FakeOwner owner;
        CalibratedDetail d(root, c.appType, c.definition, &owner);
        // The transmitter and wireless modules have an empty State, so there is no byte to set
        // before their groups can be found.
        if (c.presentState >= 0) {
            d.Present(static_cast<uint16_t>(c.presentState));
            d.Process();
        }
        CaliAppPollDetail* cali = d.Cali();
        ASSERT_NE(cali, nullptr);
        // The search must succeed before GetCalibrated is used for the lookups below.
        ASSERT_TRUE(cali->FindCalibrationSet());
        ASSERT_TRUE(cali->IsCalibrationSetFound());
        const Calibrated* k = cali->GetCalibrated();
        ASSERT_NE(k, nullptr);
        CalibrationRegisterSet fromScaled, fromData, fromFlags;
        ASSERT_TRUE(k->FromScaled(d.Local(c.scaled), &fromScaled));
        ASSERT_TRUE(k->FromCalData(d.Local(c.calData), &fromData));
        ASSERT_TRUE(k->FromFlags(d.Local(c.flags), &fromFlags));
        // Whichever group the lookup starts from, the set must name the same channel and the same
        // registers. Three of them are local addresses, while remoteRecord stays in the unit's own
        // addressing.
        for (const CalibrationRegisterSet* s : {&fromScaled, &fromData, &fromFlags}) {
            EXPECT_EQ(s->channel, c.channel);
            EXPECT_TRUE(s->scaled == d.Local(c.scaled));
            EXPECT_TRUE(s->flags == d.Local(c.flags));
            EXPECT_TRUE(s->remoteRecord == c.record);
            // The set holds the channel's first calibration register, not the one looked up, so
            // the position is taken off: 70 - 6 = 64 in the first case.
            const Register first{c.calData.app, c.calData.array, static_cast<uint16_t>(c.calData.index - c.position)};
            EXPECT_TRUE(s->calData == d.Local(first));
        }
        // Checked for this lookup alone, since a position within the 16 registers has a meaning
        // only when the start was a calibration register.
        EXPECT_EQ(fromData.position, c.position);
        // A register of one group is none of the others'.
        CalibrationRegisterSet none;
        // On the unit, the I/O app's values and calibration data share one array (115 for module
        // 1), so the lookup has to separate the groups by more than the unit's array number.
        EXPECT_FALSE(k->FromCalData(d.Local(c.scaled), &none));
        EXPECT_FALSE(k->FromFlags(d.Local(c.scaled), &none));
    }
}

// The shipped definitions of the transmitter and wireless kinds: with every
// device the unit counts present, a channel of a later device finds its
// three groups, and a calibration write asks for its record at once.
TEST(CalibrationGroups, TheShippedDefinitionsGiveEveryDevicesGroups)
{
    // A unit with several devices of one kind, whose inputs are numbered straight through: device
    // * channels + channel, both counted from 0.
    struct ShippedCase {
        const char* file;
        uint8_t appType;
        // Virtual array 0 packs the definition's array and index into one 16-bit index, 7 bits of
        // array above 9 bits of index. 95 << 9 = 48640 is therefore array 95, index 0.
        uint16_t countIndex;  // local index of the device count (virtual array 0)
        uint8_t devices;
        uint32_t channels;
        uint32_t device, channel;  // the one looked at
    };
    const ShippedCase cases[] = {
        {"2012_ZpnTransmitter.xml", 12, 95 << 9, 8, 3, 7, 2},
        {"2057_WirelessIO.xml", 57, 120 << 9, 20, 7, 3, 5},
    };
    for (const ShippedCase& c : cases) {
        SCOPED_TRACE(c.file);
        FakeOwner owner;
        Modules shipped;
        // The build supplies the directory of the definition files through this macro.
        LoadModules(std::string(QX_MODULE_XML_DIR) + "/" + c.file, &shipped);
        std::unique_ptr<AppPollDetail> detail =
            MakeAppPollDetail(&owner, kUnitSlot, kExport, c.appType, AppPollDetail::FindRequestModule(shipped.list));
        ASSERT_NE(detail, nullptr);
        SetTypes(*detail, shipped.loader);
        owner.details[kExport] = detail.get();
        detail->GenerateBlocks();
        // The count has to be in the store before ProcessModules runs, as the number of devices
        // registered comes from it.
        detail->Store().Receive(static_cast<uint8_t>(kExport << 4), c.countIndex, &c.devices, false, nullptr);
        detail->ProcessModules(shipped.list);
        // Registering every device must raise no report. The streamed text is evaluated only when
        // the check fails, so front() is not called on an empty list.
        EXPECT_TRUE(owner.reports.empty()) << owner.reports.front();
        CaliAppPollDetail* cali = dynamic_cast<CaliAppPollDetail*>(detail.get());
        ASSERT_NE(cali, nullptr);
        ASSERT_TRUE(cali->FindCalibrationSet());
        // Takes the wider integers the sums below produce and narrows them to a unit register; a
        // failed translation is recorded with the address that had no mirror.
        const auto local = [&](uint16_t array, uint32_t index) {
            Register l{};
            EXPECT_TRUE(detail->RemoteToLocal(Register{kUnitSlot, static_cast<uint8_t>(array),
                                                       static_cast<uint16_t>(index)},
                                              &l))
                << array << "." << index;
            return l;
        };
        // Transmitter 7, channel 2 gives 3 * 7 + 2 = 23, the last of 24 inputs; wireless device 3,
        // channel 5 gives 7 * 3 + 5 = 26.
        const uint32_t input = c.channels * c.device + c.channel;
        const Register scaled = local(205, input);
        const Register flags = local(212, input);
        // Position 15 of the input's 16 registers: 16 * 23 + 15 = 383 for the transmitter. The
        // record expected below is the register just before it, 382.
        const Register commit = local(209, 16 * input + 15);
        CalibrationRegisterSet fromScaled, fromData, fromFlags;
        ASSERT_TRUE(cali->GetCalibrated()->FromScaled(scaled, &fromScaled));
        ASSERT_TRUE(cali->GetCalibrated()->FromCalData(commit, &fromData));
        ASSERT_TRUE(cali->GetCalibrated()->FromFlags(flags, &fromFlags));
        const Register record{kUnitSlot, 209, static_cast<uint16_t>(16 * input + 14)};
        for (const CalibrationRegisterSet* s : {&fromScaled, &fromData, &fromFlags}) {
            EXPECT_TRUE(s->scaled == scaled);
            EXPECT_TRUE(s->flags == flags);
            EXPECT_TRUE(s->remoteRecord == record);
        }
        std::vector<DemandRequest> out;
        const float value = 0.0f;
        // A write to position 15 asks for the record even when the value is 0, and exactly one
        // request must come out, aimed at the unit's address of the record.
        detail->CollectDemandRequests(commit.array, commit.index, &value, &out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].def.destination == record);
    }
}

// Uses channel 2 of AI module 1 throughout. Its calibration block starts at 115.48, so its record
// is 115.62.
TEST(CalibrationGroups, CalibrationWritesAskForTheRecordAtOnce)
{
    TempRoot root;
    FakeOwner owner;
    CalibratedDetail d(root, 1, kIoDefinition, &owner);
    d.Present(114);
    d.Process();
    ASSERT_TRUE(d.Cali()->FindCalibrationSet());
    const Register record{kUnitSlot, 115, 16 + 14 + 16 * 2};
    const Register firstData = d.Local(Register{kUnitSlot, 115, 16 + 32});

    struct Case {
        const char* what;
        Register unit;
        uint32_t value;
        bool demand;
    };
    // Among the calibration registers the position decides: 0, 6 and 15 ask for the record even
    // with a zero value, while 3 and 14 do not. For the flags register the written value decides:
    // 32, 64 and 128 ask for it, 1 does not. A write to the scaled value never does here.
    const Case cases[] = {
        {"zero shift", {kUnitSlot, 115, 16 + 32 + 0}, 0, true},
        {"set zero shift", {kUnitSlot, 115, 16 + 32 + 6}, 0, true},
        {"commit", {kUnitSlot, 115, 16 + 32 + 15}, 0, true},
        {"a point", {kUnitSlot, 115, 16 + 32 + 3}, 0, false},
        {"drop", {kUnitSlot, 115, 16 + 32 + 14}, 0, false},
        {"flags: default", {kUnitSlot, 114, 2}, 128, true},
        {"flags: zero shift", {kUnitSlot, 114, 2}, 32, true},
        {"flags: multi-point", {kUnitSlot, 114, 2}, 64, true},
        {"flags: other value", {kUnitSlot, 114, 2}, 1, false},
        {"a value", {kUnitSlot, 115, 2}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Register local = d.Local(c.unit);
        // A full-size, zeroed buffer, so that reading the value at the register's own width, or
        // wider than the four bytes copied in, still sees defined bytes.
        uint8_t value[kRegValueMax] = {};
        std::memcpy(value, &c.value, sizeof c.value);
        std::vector<DemandRequest> out;
        d.detail->CollectDemandRequests(local.array, local.index, value, &out);
        // Asserted rather than expected, because out[0] is read below.
        ASSERT_EQ(out.size(), c.demand ? 1u : 0u);
        if (!c.demand)
            continue;
        // The request is a write of one calibration record from here to the unit: the destination
        // is a unit address, the source the local mirror of the channel's first calibration
        // register, 115.48.
        EXPECT_EQ(out[0].kind, uint32_t{kDtuWrite});
        EXPECT_EQ(out[0].def.type, kDtuCalibrationRecordType);
        EXPECT_EQ(out[0].def.count, 1u);
        EXPECT_TRUE(out[0].def.destination == record);
        EXPECT_TRUE(out[0].def.source == firstData);
    }
}

// A transmitter detail whose report clock the test sets.
class ClockedZpnDetail : public ZPNAppPollDetail {
public:
    using ZPNAppPollDetail::ZPNAppPollDetail;
    // Seconds, moved by hand, so that gaps of minutes can be tested without waiting. Set it before
    // the first search.
    uint32_t now = 0;

protected:
    uint32_t NowSeconds() const override { return now; }
};

// The stamp is shared by all details and outlives each test. Left over, it could hold back the
// first report of a later test, so it is cleared on both sides.
class CalibrationReportTest : public ::testing::Test {
protected:
    void SetUp() override { CalibrationReportBackoff::SharedStamp().store(0); }
    void TearDown() override { CalibrationReportBackoff::SharedStamp().store(0); }
};

// The definition lacks the flags group, so the search can never complete. That must cost nothing
// but the reports and the calibration record; the write itself is unaffected.
TEST_F(CalibrationReportTest, AMissingGroupIsReportedEverMoreRarelyAndWritesStillGo)
{
    TempRoot root;
    root.write("/def.xml", kZpnWithoutFlags);
    Modules modules;
    LoadModules(root.path() + "/def.xml", &modules);
    FakeOwner owner;
    // Built directly instead of through MakeAppPollDetail, as the factory knows nothing of the
    // subclass with the settable clock.
    ClockedZpnDetail d(&owner, kUnitSlot, kExport, 12, AppPollDetail::FindRequestModule(modules.list),
                       "qx.io.rem.detail.zpn");
    SetTypes(d, modules.loader);
    d.GenerateBlocks();
    // Counts by message text, because the owner collects other reports in the same list, such as
    // the one about demand writes further down.
    auto reports = [&] {
        size_t n = 0;
        for (const std::string& r : owner.reports)
            n += r.find("did not find all regset entries") != std::string::npos;
        return n;
    };
    d.now = 1000000;
    EXPECT_FALSE(d.FindCalibrationSet());
    EXPECT_EQ(reports(), 1u);  // the first one at once
    uint32_t t = d.now;
    // The interval must be exceeded, not just reached, and grows sixfold with each report. From
    // 1000000 the next reports fall at 1000025, 1000170 and 1001035.
    for (uint32_t gap : {24u, 144u, 864u}) {
        SCOPED_TRACE(gap);
        d.now = t + gap;
        EXPECT_FALSE(d.FindCalibrationSet());
        // Read after the call at exactly t + gap. Had that call reported, the stamp would have
        // moved and the one a second later would be held back, so the count below would fail.
        const size_t before = reports();
        d.now = t + gap + 1;
        EXPECT_FALSE(d.FindCalibrationSet());
        EXPECT_EQ(reports(), before + 1);
        t = d.now;
    }
    EXPECT_TRUE(d.CalibrationSetMissing());
    // A write still goes at once in the steady state, and says why it
    // carries no calibration record.
    Register local{};
    // Position 15 of channel 0, a register whose write would ask for the record if all three
    // groups had been found.
    ASSERT_TRUE(d.RemoteToLocal(Register{kUnitSlot, 209, 15}, &local));
    owner.phase = 3;
    EXPECT_TRUE(d.IsImmediateWrite(local.array, local.index));
    // The newest report must be the one giving the reason, hence back(); its text differs from the
    // one counted above.
    EXPECT_NE(owner.reports.back().find("did not find calibration arrays in XML for demand writes"),
              std::string::npos);
    std::vector<DemandRequest> out;
    const float v = 1.0f;
    d.CollectDemandRequests(local.array, local.index, &v, &out);
    EXPECT_TRUE(out.empty());
}

// EventTargets turns one register of the unit into the local registers an event is posted under.
// That can be one, several or none, and an empty result is not by itself worth a report.
TEST(CalibrationEvents, TheUnitsRegisterBecomesLocalOrTheEventIsDropped)
{
    TempRoot root;
    FakeOwner owner;
    CalibratedDetail d(root, 1, kIoDefinition, &owner);
    d.Present(112);  // AI module 0
    d.Present(128);  // RTD module 0
    d.Process();
    struct Case {
        const char* what;
        Register unit;
        std::vector<Register> unitTargets;  // their local translations expected
        bool report;
    };
    // Module AI 1 is not present, so 115.3 has no mirror and is dropped silently. An RTD event
    // fans out to a reading and the two channels that share it: channel 6 gives 140 + 6 % 4 = 142,
    // then 2 and 6; reading 141 gives 1 and 5. Index 50 is neither a channel (0 to 7) nor a
    // reading (140 to 143), so it is reported.
    const Case cases[] = {
        {"an analog input", {kUnitSlot, 113, 3}, {{kUnitSlot, 113, 3}}, false},
        {"an analog input not mirrored", {kUnitSlot, 115, 3}, {}, false},
        {"RTD reading 141", {kUnitSlot, 129, 141}, {{kUnitSlot, 129, 141}, {kUnitSlot, 129, 1}, {kUnitSlot, 129, 5}},
         false},
        {"RTD channel 6", {kUnitSlot, 129, 6}, {{kUnitSlot, 129, 142}, {kUnitSlot, 129, 2}, {kUnitSlot, 129, 6}},
         false},
        {"RTD index out of its ranges", {kUnitSlot, 129, 50}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Register> got;
        std::string report;
        d.detail->EventTargets(c.unit, &got, &report);
        // Number and order both count: for an RTD the reading comes first, then the lower channel,
        // then the upper one.
        ASSERT_EQ(got.size(), c.unitTargets.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == d.Local(c.unitTargets[i]));
        EXPECT_EQ(report.find("unexpected RTD calibration event register") != std::string::npos, c.report);
    }
}

// ---- Posting to the meter runs ----------------------------------------------------------

// A meter run that records the calibration events it is given.
class EventRun : public CqxApp {
public:
    // Type 4 matches the class number under which SetUp registers this run.
    EventRun(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 4; }
    // Array 40 is where this run takes calibration events. Type and size are answered together
    // with RegisterSet below, and other arrays keep the base class's behaviour.
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 40 ? RegTypeTUBECALSTRUC : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        // The event is handed over as a TubeCalRef, which refers to its records by pointer, and
        // not as the flat 164-byte record the unit sends.
        return array == 40 ? static_cast<int>(sizeof(TubeCalRef)) : CqxApp::RegisterSize(array, index);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // Anything but a complete event at 40.0 goes to the base class, so the copy below never
        // reads past the caller's data.
        if (array != 40 || index != 0 || access.size < sizeof(TubeCalRef))
            return CqxApp::RegisterSet(array, index, in, access);
        TubeCalRef ref;
        std::memcpy(&ref, in, sizeof ref);
        std::lock_guard<std::mutex> g(lock);
        // Copies the number out during the call instead of keeping the pointer. An event without
        // an after record is stored as -1, which no test sends as a zero shift.
        events.push_back({ref.reg, ref.after ? ref.after->zeroShift : -1.0f});
        return static_cast<int>(sizeof ref);
    }
    void WriteConfig() override {}
    // Static, because the table creates the run and the tests have no pointer to it. The list is
    // thus shared by all runs and has to be cleared before each step; hold the lock while reading
    // it.
    static inline std::mutex lock;
    static inline std::vector<std::pair<Register, float>> events;
};

// Starts a table with a remote app and one recording meter run. The definition directory, the
// class factory and the stored configuration have to be in place before StartCommTable creates the
// apps.
class RemoteEventTest : public qx::test::CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        root.write("/xml/2001_io.xml", kIoDefinition);
        CremoteApp::SetModuleDirectory(root.path() + "/xml");
        RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new EventRun(slot, row, options);
        });
        EventRun::events.clear();
        // a stored configuration: no write pending at the end
        root.write("/qxData/RDTU-1/RDTU.cfg", DtuConfigFileBytes(DtuConfigDefaults(4, "Remote")));
        StartCommTable({{114, "Dir = \\RDTU-1"}, {4, "Dir = \\AGA3-1"}});
        // The remote app sits in slot 4, the slot its stored configuration was made for. The cast
        // is asserted because every test goes through this pointer.
        app = dynamic_cast<CremoteApp*>(GetApp(4));
        ASSERT_NE(app, nullptr);
    }
    // Stops the table first, then takes back the two settings SetUp made outside the fixture.
    void TearDown() override
    {
        CommTest::TearDown();
        RegisterAppClass(4, nullptr);
        CremoteApp::SetModuleDirectory("moduleXML");
    }
    CremoteApp* app = nullptr;
};

TEST_F(RemoteEventTest, EventsReachTheMeterRunsUnderTheLocalAddress)
{
    ASSERT_TRUE(app->ConfigureNewApp(kUnitSlot, 1, 1));
    AppPollDetail* d = app->Detail(1);
    ASSERT_NE(d, nullptr);
    const uint8_t one = 1;
    // Array 0x10 is virtual array 0 of export 1, so this marks AI module 0 present.
    // FollowInstances then registers it, without which the translation below finds no mirror.
    d->Store().Receive(0x10, 112, &one, false, nullptr);
    app->FollowInstances();
    Register local{};
    ASSERT_TRUE(d->RemoteToLocal(Register{kUnitSlot, 113, 3}, &local));

    // Builds the event as the unit would send it: a flat record carrying the unit's own register
    // address, which the app has to translate.
    auto event = [](Register unit, float zeroShift) {
        TUBECALSTRUC flat;
        flat.reg = unit;
        flat.after.zeroShift = zeroShift;
        std::string bytes(sizeof flat, '\0');
        std::memcpy(bytes.data(), &flat, sizeof flat);
        return bytes;
    };
    struct Case {
        const char* what;
        Register unit;
        bool posted;
    };
    // Index 200 lies beyond the values (0 to 7) and the calibration data (16 to 143) of array 113,
    // so the detail has no mirror for it. In the last case no detail covers slot 9 at all.
    const Case cases[] = {
        {"a mirrored input", {kUnitSlot, 113, 3}, true},
        {"an input of the app not mirrored", {kUnitSlot, 113, 200}, false},
        {"a slot no detail mirrors", {9, 113, 3}, false},
    };
    // Grows with each case, so an event left from an earlier one could not pass for the current
    // one.
    float shift = 1.5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventRun::events.clear();
        const std::string bytes = event(c.unit, shift);
        // The return value is the record's size, also for an event that is dropped. With an empty
        // register as the first argument the very first event is posted, unlike one that arrives
        // under the mirror address in the next test.
        EXPECT_EQ(app->SetCalibrationEvent(Register{}, reinterpret_cast<const uint8_t*>(bytes.data())), 164);
        std::lock_guard<std::mutex> g(EventRun::lock);
        ASSERT_EQ(EventRun::events.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_TRUE(EventRun::events[0].first == local);
            EXPECT_EQ(EventRun::events[0].second, shift);
        }
        shift += 1.0f;
    }
}

// The unit's last event (its 0.47.0) arrives on every cycle in the System
// app's mirror: the meter runs get it once, when it changes, and not the
// one the unit held when the mirroring began.
TEST_F(RemoteEventTest, TheUnitsLastEventReachesTheMeterRunsOnceWhenItChanges)
{
    ASSERT_TRUE(app->ConfigureNewApp(kUnitSlot, 1, 1));
    AppPollDetail* d = app->Detail(1);
    ASSERT_NE(d, nullptr);
    const uint8_t one = 1;
    d->Store().Receive(0x10, 112, &one, false, nullptr);
    app->FollowInstances();
    Register local{};
    ASSERT_TRUE(d->RemoteToLocal(Register{kUnitSlot, 113, 3}, &local));

    // Slot 4 is the remote app itself. 47 << 9 = 24064 packs array 47, index 0 into the byte
    // array's index, 7 bits of array above 9 bits of index.
    const Register mirror{4, 9, 47 << 9};  // where the System app's definition reads it
    auto event = [](float zeroShift) {
        TUBECALSTRUC flat;
        flat.reg = Register{kUnitSlot, 113, 3};
        flat.after.zeroShift = zeroShift;
        std::string bytes(sizeof flat, '\0');
        std::memcpy(bytes.data(), &flat, sizeof flat);
        return bytes;
    };
    struct Step {
        const char* what;
        float zeroShift;
        bool reset;  // the app starts over with a (new) unit first
        bool posted;
    };
    // Each record is compared with the one before: 0.5 sets the starting point, its repeat is
    // ignored, 0.75 is posted once. The reset forgets the starting point, so 1.0 is taken silently
    // although it differs from 0.75, and 1.25 is posted again.
    const Step steps[] = {
        {"what the unit held when mirroring began", 0.5f, false, false},
        {"the same record on the next cycle", 0.5f, false, false},
        {"a new calibration", 0.75f, false, true},
        {"read again", 0.75f, false, false},
        {"after a reset: where the unit stands", 1.0f, true, false},
        {"then a new one", 1.25f, false, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.reset) {
            app->DataReset();
            ASSERT_TRUE(app->ConfigureNewApp(kUnitSlot, 1, 1));
            // Fetched again, since the reset and the new configuration replace what the earlier
            // pointer stood for. The presence byte must be set again too; the local address stays
            // the same, because slot and export do.
            d = app->Detail(1);
            ASSERT_NE(d, nullptr);
            d->Store().Receive(0x10, 112, &one, false, nullptr);
            app->FollowInstances();
        }
        EventRun::events.clear();
        const std::string bytes = event(s.zeroShift);
        EXPECT_EQ(app->SetCalibrationEvent(mirror, reinterpret_cast<const uint8_t*>(bytes.data())), 164);
        std::lock_guard<std::mutex> g(EventRun::lock);
        ASSERT_EQ(EventRun::events.size(), s.posted ? 1u : 0u);
        if (s.posted) {
            EXPECT_TRUE(EventRun::events[0].first == local);
            EXPECT_EQ(EventRun::events[0].second, s.zeroShift);
        }
    }
}

// A calibration written through the mirror goes to the unit followed by the
// channel's calibration record, over the writer link.
TEST_F(RemoteEventTest, ACommitIsFollowedByTheCalibrationRecord)
{
    // The replies alternate with the two messages of a write exchange; the counter runs on across
    // exchanges, so the second one starts with the first kind of reply again.
    std::atomic<int> step{0};
    qx::test::FakeUnit unit([&](const std::string&) {
        return qx::test::FakeUnit::Echo() +
               qx::test::FakeUnit::Block(step.fetch_add(1) % 2 == 0 ? std::string("\1\0\0", 3)
                                                                    : std::string("\1\1\0", 3));
    });
    TempRoot scratch;
    FakeOwner owner;
    // Must agree with c.ownApp below, as the local registers of this detail carry the owner's
    // slot.
    owner.app = 4;
    CalibratedDetail d(scratch, 1, kIoDefinition, &owner);
    d.Present(112);
    d.Process();
    ASSERT_TRUE(d.Cali()->FindCalibrationSet());
    CwriterCommApp* writer = app->WriterApp();
    ASSERT_NE(writer, nullptr);
    std::shared_ptr<CWriterVbnProtocol> link = writer->Writer();
    ASSERT_NE(link, nullptr);
    // The link comes up in the background; this waits at most 500 * 10 ms = 5 seconds for it.
    for (int i = 0; i < 500 && !link->IsLinkReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(link->IsLinkReady());

    // The detail comes from the fixture objects above and only the writer from the running app.
    // The configuration directs the write at the fake unit's port on this machine.
    WriteThroughContext c;
    c.detail = d.detail.get();
    c.writer = writer;
    c.ownApp = 4;
    c.config = DtuConfigDefaults(4, "R");
    StoreDtuText(c.config.ipAddress, "127.0.0.1", 65);
    StoreDtuText(c.config.writerPort, std::to_string(unit.port()).c_str(), 65);
    // Index 16 + 16 + 15 = 47, position 15 of channel 1; the record that must follow is at 46.
    const Register commit = d.Local(Register{kUnitSlot, 113, 16 + 16 + 15});  // channel 1
    const float v = 0.0f;
    std::string report;
    EXPECT_EQ(DtuWriteThrough(c, commit.array, commit.index, &v, &report), vbSUCCESS) << report;
    const std::vector<std::string> got = unit.Received();
    ASSERT_EQ(got.size(), 4u);  // two write exchanges
    // the second one names the channel's record on the unit and carries
    // the 164-byte record
    const std::string record{static_cast<char>(kUnitSlot), 113, static_cast<char>(16 + 14 + 16), 0, 1, 0};
    EXPECT_NE(got[3].find(record), std::string::npos);
    EXPECT_GE(got[3].size(), 164u);
    // The first exchange carries the commit itself and must not name the record: the record
    // follows the write, it does not precede it.
    EXPECT_EQ(got[1].find(record), std::string::npos);
}

}  // namespace
