// The Enron interface app against a real orifice meter run: configuration
// files, the device table, the maps, archives, events and the clock.
#include "EnronFixture.h"

#include <algorithm>
#include <cmath>

#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace qx::enrontest {
namespace {

using qx::tubetest::At;

template <typename T>
T FieldOf(const std::vector<uint8_t>& b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Pins the defaults the app starts with when no files exist, then the handling of the device
// count, which decides how many register blocks are served.
TEST_F(EnronTest, AFreshAppHasOneDeviceAModbusAsciiSlaveAndWritesItsFiles)
{
    StartRun();
    CEnronIfcApp* e = Enron();
    ASSERT_NE(e, nullptr);
    const CommSettings s = e->CopySettings();
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.baudCode, 3);
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.timeoutMs, 100u);
    EXPECT_EQ(s.priority, 27);
    EXPECT_EQ(Value<uint8_t>(100, 0), 1);
    // The explicit length of 4 matters: without it the string would end at the first zero byte.
    // The expected content is the count 1 as a little-endian 32-bit word.
    EXPECT_EQ(root.read(EnronPath("EnronIfcCfg.cfg")), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(root.read(EnronPath("EnronIfcDev-1.CFG")).size(), kEnronDeviceFileBytes);
    const std::string cfg = root.read(EnronPath("EnronIfcApp.cfg"));
    ASSERT_GE(cfg.size(), 3u + 160u);
    EXPECT_EQ(static_cast<uint8_t>(cfg[0]), kEnronIfcType);
    const EnronDeviceRecord d = e->Device(0);
    EXPECT_STREQ(d.name, "EnronIfcDev 1");
    EXPECT_EQ(d.statusFlags, 0x40);
    // Both numbers come from the System app's text 0.1, which the fixture starts with 2101105-001:
    // the part before the dash is the part number, and 001 becomes revision 1.
    EXPECT_FLOAT_EQ(d.partNumber, 2101105.0f);
    EXPECT_FLOAT_EQ(d.revision, 1.0f);
    // A count above eight is accepted and ignored; reads past the count are
    // not the app's.
    EXPECT_EQ(Put<uint8_t>(100, 0, 9), 1);
    EXPECT_EQ(Value<uint8_t>(100, 0), 1);
    EXPECT_TRUE(Bytes(110, 5).empty());
    // Settings survive a restart.
    ASSERT_EQ(Put<uint8_t>(100, 0, 2), 1);
    Restart();
    EXPECT_EQ(Value<uint8_t>(100, 0), 2);
}

// Devices are bound and events logged before the count drops, because value maps are written on
// binding. The existence check for all three devices keeps the later absence checks from passing
// on files that were never written.
TEST_F(EnronTest, LoweringTheCountDeletesTheRemovedDevicesFiles)
{
    StartRun();
    ASSERT_EQ(Put<uint8_t>(100, 0, 3), 1);
    for (uint8_t d = 0; d < 3; ++d)
        Bind(d);
    LogEvents(2);
    const char* files[] = {"Daily-%d.MRM", "Hourly-%d.MRM", "Event-%d.MRM", "B1001-%d.MRM",
                           "I325001-%d.MRM", "I163001-%d.MRM", "F7001-%d.MRM"};
    // The seven maps lie in the map folder, while the event register table and the device file lie
    // in the app's own folder, so the two groups need different path helpers.
    auto names = [&](int n) {
        std::vector<std::string> out;
        for (const char* f : files) {
            char name[64];
            std::snprintf(name, sizeof name, f, n);
            out.push_back(MapPath(name));
        }
        for (const char* f : {"EnronIfcEvtReg%d.cfg", "EnronIfcDev-%d.CFG"}) {
            char name[64];
            std::snprintf(name, sizeof name, f, n);
            out.push_back(EnronPath(name));
        }
        return out;
    };
    for (int n = 1; n <= 3; ++n)
        for (const std::string& p : names(n))
            EXPECT_TRUE(root.exists(p)) << p;
    ASSERT_EQ(Put<uint8_t>(100, 0, 1), 1);
    for (int n = 2; n <= 3; ++n)
        for (const std::string& p : names(n))
            EXPECT_FALSE(root.exists(p)) << p;
    // A count of zero is answered like an accepted write, yet device 1 keeps its files.
    ASSERT_EQ(Put<uint8_t>(100, 0, 0), 1);
    for (const std::string& p : names(1))
        EXPECT_TRUE(root.exists(p)) << p;
}

// Register numbers shift per device by a step that depends on the map: archives by 2 (701 to 703),
// events by 1 (32 to 33), bits and integers by 250 (1001 to 1251), floats by 1000 (7001 to 8001).
TEST_F(EnronTest, TheSecondDeviceAnswersAtItsEnronRegisterNumbers)
{
    StartRun();
    ASSERT_EQ(Put<uint8_t>(100, 0, 3), 1);
    Bind(1);
    Bind(2);
    struct Case {
        const char* file;
        uint8_t type;
        uint16_t start, count;
        // The register behind the map's first number. An entry naming kSlot leads straight to the
        // meter run, while one naming kEnron is answered by this app.
        Register first;
    } cases[] = {
        {"Daily-2.MRM", MrmArchive, 703, 1, {kEnron, 148, 0}},
        {"Hourly-2.MRM", MrmArchive, 704, 1, {kEnron, 158, 0}},
        {"Event-2.MRM", MrmRawBits, 33, 1, {kEnron, 138, 0}},
        {"B1001-2.MRM", MrmBit, 1251, 28, {kSlot, 0, 13}},
        {"I163001-2.MRM", MrmU16, 3251, 68, {kEnron, 129, 5}},
        {"I325001-2.MRM", MrmU32, 5251, 21, {kEnron, 128, 10}},
        {"F7001-2.MRM", MrmFloat, 8001, 154, {kEnron, 106, 17}},
    };
    for (const Case& c : cases) {
        const std::string f = root.read(MapPath(c.file));
        // A map is a header followed by one 4-byte register entry per number, so F7001-2 with 154
        // numbers holds 616 bytes after its header.
        ASSERT_EQ(f.size(), sizeof(MrmHeader) + 4u * c.count) << c.file;
        MrmHeader h{};
        std::memcpy(&h, f.data(), sizeof h);
        EXPECT_EQ(h.kind, kMrmKind) << c.file;
        EXPECT_EQ(h.writer, 2) << c.file;
        EXPECT_EQ(h.dataType, c.type) << c.file;
        EXPECT_EQ(h.start, c.start) << c.file;
        EXPECT_EQ(h.count, c.count) << c.file;
        EXPECT_EQ(h.tableInMemory, 1) << c.file;
        Register r{};
        std::memcpy(&r, f.data() + sizeof h, 4);
        EXPECT_EQ(r.app, c.first.app) << c.file;
        EXPECT_EQ(r.array, c.first.array) << c.file;
        EXPECT_EQ(r.index, c.first.index) << c.file;
    }
    // Device 3's floats: register 77 reads 131.68, register 20 125.16.
    const std::string f = root.read(MapPath("F7001-3.MRM"));
    // Entries count from zero while registers count from one, so register 77 is entry 76 and
    // register 20 is entry 19.
    Register r76{}, r19{};
    std::memcpy(&r76, f.data() + sizeof(MrmHeader) + 4 * 76, 4);
    std::memcpy(&r19, f.data() + sizeof(MrmHeader) + 4 * 19, 4);
    EXPECT_EQ(r76.array, 131);
    EXPECT_EQ(r76.index, 68);
    EXPECT_EQ(r19.array, 125);
    EXPECT_EQ(r19.index, 16);
    // 7052 is the meter run's 3.40.
    Register r51{};
    std::memcpy(&r51, f.data() + sizeof(MrmHeader) + 4 * 51, 4);
    EXPECT_EQ(r51.app, kSlot);
    EXPECT_EQ(r51.array, 3);
    EXPECT_EQ(r51.index, 40);
    // Binding to an app that is no meter run writes no value map.
    ASSERT_EQ(Put<uint8_t>(100, 0, 4), 1);
    Bind(3, qx::aga3test::kHoldSlot);
    EXPECT_FALSE(root.exists(MapPath("F7001-4.MRM")));
}

// The events carry old values 0 to 14, so any position in a batch can be traced back to the event
// that filled it.
TEST_F(EnronTest, EventsComeInBatchesOfTwelveAndAnAcknowledgeMovesOn)
{
    StartRun();
    Bind(0);
    LogEvents(15);
    EXPECT_FLOAT_EQ(Value<float>(106, 2), 15.0f);
    EXPECT_EQ(Enron()->EventRegisterOf(kSlot, 61), 7070);
    // Slot 5 is not bound to a device here, so its event code has no register and the lookup gives
    // 0xFFFF.
    EXPECT_EQ(Enron()->EventRegisterOf(kSlot + 1, 61), 0xFFFF);
    // The byte length of the waiting batch: 12 of the 15 events at 20 bytes each.
    EXPECT_EQ(Value<uint16_t>(122, 0), 240);
    auto batch = Bytes(137, 0);
    ASSERT_EQ(batch.size(), 240u);
    // Newest first in the value: the slave's reversal gives the host the
    // oldest first.
    const size_t oldest = 11 * kEnronEventBytes;
    EXPECT_EQ(FieldOf<uint16_t>(batch, oldest + 18), kEnronEventStatus);
    EXPECT_EQ(FieldOf<uint16_t>(batch, oldest + 16), 7070);
    EXPECT_FLOAT_EQ(FieldOf<float>(batch, oldest + 4), 0.0f);
    EXPECT_FLOAT_EQ(FieldOf<float>(batch, oldest + 0), 1.0f);
    EXPECT_FLOAT_EQ(FieldOf<float>(batch, 0), 12.0f);
    // Events captured while a batch is out stay unread after its
    // acknowledge.
    LogEvents(2, 100.0f);
    // The acknowledge releases the 12 events handed out and not the two logged since: 15 + 2 - 12
    // = 5 stay unread, which makes the next batch 100 bytes.
    ASSERT_EQ(Put<uint8_t>(137, 0, 1), 1);
    EXPECT_FLOAT_EQ(Value<float>(106, 2), 5.0f);
    batch = Bytes(137, 0);
    ASSERT_EQ(batch.size(), 100u);
    // The oldest event left is the thirteenth logged, old value 12 and new value 13. It sits at
    // byte 4 * 20 = 80, behind the four newer ones.
    EXPECT_FLOAT_EQ(FieldOf<float>(batch, 4 * kEnronEventBytes), 13.0f);
    EXPECT_FLOAT_EQ(FieldOf<float>(batch, 0), 102.0f);
    // A second way to acknowledge device 1's batch, through 105.1 instead of 137.0. The read above
    // handed out all five events, so none stay unread.
    ASSERT_EQ(Put<uint16_t>(105, 1, 1), 2);
    EXPECT_FLOAT_EQ(Value<float>(106, 2), 0.0f);
    EXPECT_TRUE(Bytes(137, 0).empty());
    // A pass without new events captures none.
    DrainRecordQueues(*Run());
    EXPECT_FLOAT_EQ(Value<float>(106, 2), 0.0f);
}

// Five passes log 250 events into a ring of 100, so it wraps over several passes and not within a
// single one.
TEST_F(EnronTest, ARingKeepsTheNewestCapacityOfEventsAcrossPasses)
{
    StartRun();
    DrainRecordQueues(*Run());
    // Sets the meter run's event capacity to 100 before the device is bound. The ring's file below
    // has the same limit: 100 events of 20 bytes.
    ASSERT_EQ(SetReg<uint16_t>(1, 9, 100), 2);
    DrainRecordQueues(*Run());
    Bind(0);
    for (int pass = 0; pass < 5; ++pass)
        LogEvents(50, static_cast<float>(pass * 50));
    EXPECT_FLOAT_EQ(Value<float>(106, 2), 100.0f);
    const auto batch = Bytes(137, 0);
    ASSERT_EQ(batch.size(), 240u);
    // The oldest of the last hundred: old value 150.
    EXPECT_FLOAT_EQ(FieldOf<float>(batch, 11 * kEnronEventBytes + 4), 150.0f);
    EXPECT_FLOAT_EQ(FieldOf<float>(batch, 4), 161.0f);
    EXPECT_EQ(root.read(EnronPath("EnronIfcEvt1.log")).size(), 100u * kEnronEventBytes);
}

// Passes run from 21:00 to five seconds past 01:00, so both an hour and a contract day have closed
// before the archives are read.
TEST_F(EnronTest, AnHourlyAndADailyArchiveRecordCarryTheMeterRunRecord)
{
    StartRun();
    Bind(0);
    const uint32_t midnight = At(6, 2, 24, 0, 0, 0);
    SetClock(midnight - 3 * 3600);
    PassTo(midnight + 3600 + 5, true);
    const float hourly = Value<float>(106, 1);
    ASSERT_GE(hourly, 1.0f);
    // The pointer counts records from one and the meter run's record index from zero, hence the
    // subtraction. The assertion above keeps an empty archive from wrapping it to 65535.
    const auto seq = static_cast<uint16_t>(hourly - 1);
    const auto rec = Record(85, seq);
    ASSERT_GE(rec.size(), 38u);
    // 105.7 selects the record that the next read of 157.0 returns, so it must be written before
    // the read.
    ASSERT_EQ(Put<uint16_t>(105, 7, static_cast<uint16_t>(hourly)), 2);
    const auto a = Bytes(157, 0);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_FLOAT_EQ(FieldOf<float>(a, 0), 60.0f);
    // memcmp demands that the stored bytes are copied unchanged, which a comparison with float
    // tolerance would not show.
    EXPECT_EQ(std::memcmp(a.data() + 4, rec.data() + 26, 4), 0) << "energy";
    EXPECT_EQ(std::memcmp(a.data() + 8, rec.data() + 22, 4), 0) << "volume";
    EXPECT_FLOAT_EQ(FieldOf<float>(a, 16), FieldOf<float>(rec, 14));
    // This field is the record's value less the run's setting 3.16, so it is computed and not
    // copied, and needs a tolerance.
    EXPECT_NEAR(FieldOf<float>(a, 20), FieldOf<float>(rec, 10) - Reg<float>(3, 16), 1e-3);
    EXPECT_EQ(std::memcmp(a.data() + 24, rec.data() + 6, 4), 0);
    // The archive is stamped with the end of the hour, which is the record's start plus its
    // duration in seconds. The time is given as hours and minutes: 01:00:00 is 10000 as a clock
    // value and 100 here.
    const uint32_t end = FieldOf<uint32_t>(rec, 0) + FieldOf<uint16_t>(rec, 32);
    EXPECT_FLOAT_EQ(FieldOf<float>(a, 28), EnronTime(end) / 100.0f);
    EXPECT_FLOAT_EQ(FieldOf<float>(a, 32), EnronDate(end));
    EXPECT_FLOAT_EQ(FieldOf<float>(a, 32), 60224.0f);
    // The record right before midnight, and one index past the capacity.
    const uint16_t capacity = Reg<uint16_t>(1, 8);
    ASSERT_EQ(Put<uint16_t>(105, 7, static_cast<uint16_t>(capacity + 1)), 2);
    EXPECT_TRUE(Bytes(157, 0).empty());
    // The daily archive of the contract day that closed.
    const float daily = Value<float>(106, 0);
    ASSERT_GE(daily, 1.0f);
    const auto drec = Record(84, static_cast<uint16_t>(daily - 1));
    ASSERT_GE(drec.size(), 101u);
    // Hourly and daily reads share the selector 105.7, so it is written again with the daily
    // pointer before 147.0 is read.
    ASSERT_EQ(Put<uint16_t>(105, 7, static_cast<uint16_t>(daily)), 2);
    const auto da = Bytes(147, 0);
    ASSERT_EQ(da.size(), 36u);
    EXPECT_EQ(std::memcmp(da.data() + 8, drec.data() + 17, 4), 0) << "volume";
    EXPECT_FLOAT_EQ(FieldOf<float>(da, 0), EnronMinutes(FieldOf<uint32_t>(drec, 25)));
}

// Times are written as HHMMSS and dates as MMDDYY in a float. Setting one keeps the other: 93015
// gives 09:30:15 on the same day, and 123125 gives 31 December 2025 still at 08:00:00.
TEST_F(EnronTest, TheClockIsSetThroughTheSystemAppAndBadFieldsAreRefused)
{
    StartRun();
    Bind(0);
    SetClock(At(6, 1, 24, 8, 0, 0));
    const uint32_t key = qx::tubetest::StubSystemApp::Key(9, 0);
    // Returns the time last written to the System app's 9.0, or -1 when there was none; the 64-bit
    // result keeps -1 apart from every 32-bit time. The entry is erased, so a later refused case
    // cannot pick up an earlier write.
    auto clockSet = [&]() -> int64_t {
        auto& v = qx::tubetest::StubSystemApp::Values();
        auto it = v.find(key);
        if (it == v.end() || it->second.bytes.size() < 4)
            return -1;
        uint32_t t = 0;
        std::memcpy(&t, it->second.bytes.data(), 4);
        v.erase(it);
        return t;
    };
    struct Case {
        uint16_t item;
        float value;
        int64_t set;
    } cases[] = {
        {9, 93015.0f, At(6, 1, 24, 9, 30, 15)},
        {10, 123125.0f, At(12, 31, 25, 8, 0, 0)},
        {10, 256199.0f, -1},
        {9, 246000.0f, -1},
        {9, -5.0f, -1},
        {9, std::nanf(""), -1},
    };
    for (const Case& c : cases) {
        Put<float>(106, c.item, c.value);
        EXPECT_EQ(clockSet(), c.set) << c.item << " " << c.value;
    }
    EXPECT_FLOAT_EQ(Value<float>(106, 9), 80000.0f);
    EXPECT_FLOAT_EQ(Value<float>(106, 10), 60124.0f);
}

TEST_F(EnronTest, MeterValuesRefuseBadNumbersAndBitsKeepTheirNeighbours)
{
    StartRun();
    Bind(0);
    // The meter identification through 64 bits; negative and not finite
    // values are refused.
    EXPECT_EQ(Put<float>(106, 3, 4000000000.0f), 4);
    EXPECT_FLOAT_EQ(Enron()->Device(0).meterId, 4e9f);
    EXPECT_EQ(Put<float>(106, 3, -1.0f), 0);
    EXPECT_EQ(Put<float>(106, 3, std::nanf("")), 0);
    EXPECT_FLOAT_EQ(Enron()->Device(0).meterId, 4e9f);
    // Above 32 bits the write still reports its four bytes, but the stored number becomes zero.
    EXPECT_EQ(Put<float>(106, 3, 2e10f), 4);
    EXPECT_FLOAT_EQ(Enron()->Device(0).meterId, 0.0f);
    // The phase of the time of day in the meter run's period.
    EXPECT_LT(Value<uint16_t>(129, 1), std::max<uint16_t>(Reg<uint16_t>(1, 6), 1));
    // Bits of meter 0.8.
    const uint8_t before = Reg<uint8_t>(0, 8);
    // Index 4 in array 117 stands for bit 4 of the meter's 0.8, mask 0x10. Comparing the whole
    // byte with the earlier one shows that the other seven bits survive both writes.
    EXPECT_EQ(Put<uint8_t>(117, 4, 1), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 8), static_cast<uint8_t>(before | 0x10));
    EXPECT_EQ(Value<uint8_t>(117, 4), 1);
    EXPECT_EQ(Put<uint8_t>(117, 4, 0), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 8), static_cast<uint8_t>(before & ~0x10));
    // The status byte loses its creation flag after a clearing read.
    EXPECT_EQ(Value<uint8_t>(104, 2) & 0x40, 0x40);
    EXPECT_EQ(Value<uint8_t>(104, 2) & 0x40, 0);
    EXPECT_TRUE(Bytes(131, 27).empty());
    EXPECT_EQ(Value<uint8_t>(104, 5), 4);
    // The whole-volume option is the meter run's own setting.
    EXPECT_EQ(Put<uint8_t>(104, 6, 1), 1);
    EXPECT_EQ(Run()->Config().volumeCarry, 1);
    EXPECT_EQ(Value<uint8_t>(104, 6), 1);
}

// Values the meter run keeps without a register: its saved state words and
// input-written flags; the System app's low-supply count (a System app
// without supply supervision counts nothing). Without a bound run, or for
// a run without selectable units, they are not served.
TEST_F(EnronTest, ValuesWithoutARegisterComeFromTheMeterRunAndTheSystemApp)
{
    StartRun();
    Bind(0);
    {
        // The state is shared with the run's other users, so it is changed under the app's lock.
        // The scope ends before the register reads below begin.
        AppLockHold lock(Run());
        // This byte and the next make up one word, this one low and the other high, read as 0xC35A
        // at 114.1.
        Run()->State().statusFlags = 0x5A;
        Run()->State().reserved3 = 0xC3;
        Run()->State().analysisStatus = 0x01;
        TubeState& st = Run()->State();
        st.openLogPeriodStart = now - 600;
        st.dayStartTime = now - 7200;
        st.logPeriodCycles = 600;
        st.dayCycles = 7200;
        st.calcPeriodCycles = 17;
        st.prevCalcPeriod.c.status = 0x80000005u;
        st.pressureUsed = 512.5f;
        st.temperatureUsed = -4.25f;
        TubeConfig& cfg = Run()->Config();
        // Mode, options and setting are packed into one word from the low end: 0x02, then 0x21,
        // then 0x1234 in the upper half, giving 0x12342102 at 128.4.
        cfg.analysisSourceMode = 2;
        cfg.analysisOptions = 0x21;
        cfg.analysisSetting210 = 0x1234;
    }
    const auto bits = [](float f) {
        uint32_t v = 0;
        std::memcpy(&v, &f, 4);
        return v;
    };
    // Read before the table is built because 128.5 is expected to be the app's clock less the
    // start of the open log period.
    const uint32_t clock = Value<uint32_t>(128, 0);
    struct Case {
        uint8_t array;
        uint16_t index;
        // The size the read must return; zero marks a register that is not served.
        int bytes;
        uint32_t value;
    };
    const Case cases[] = {
        {114, 0, 2, 'g' | ('A' << 8)},  // the state block's signature
        {114, 1, 2, 0xC35A},
        {124, 0, 1, 0x01},
        {103, 0, 1, 0},
        {124, 1, 0, 0},                 // an orifice run has no unit settings
        {124, 2, 0, 0},
        {128, 1, 4, now - 600},         // start of the open log period
        {128, 2, 4, now - 7200},        // start of the contract day
        {128, 4, 4, 0x12342102u},       // the analysis source word of event 8
        {128, 5, 4, clock - (now - 600)},
        {128, 6, 4, 600},
        {128, 7, 4, 7200},
        {128, 8, 4, 0x80000005u},       // the previous calc period's status
        {129, 2, 2, 17},
        {130, 1, 4, bits(512.5f)},
        {130, 2, 4, bits(-4.25f)},
        {132, 0, 0, 0},                 // only linear runs
    };
    for (const Case& c : cases) {
        const auto b = Bytes(c.array, c.index);
        // Asserting the size first keeps the copy below within the four bytes of v. Values of one
        // or two bytes fill its low end, and the rest stays zero.
        ASSERT_EQ(static_cast<int>(b.size()), c.bytes) << int(c.array) << "." << c.index;
        uint32_t v = 0;
        std::memcpy(&v, b.data(), b.size());
        EXPECT_EQ(v, c.value) << int(c.array) << "." << c.index;
    }
    EXPECT_EQ(Put<uint8_t>(124, 1, 3), 0);
    // The added device is not bound, so its blocks exist but have no run to answer from. Array 114
    // has two indexes per device, which makes 114.2 the first one of device 2.
    ASSERT_EQ(Put<uint8_t>(100, 0, 2), 1);
    EXPECT_TRUE(Bytes(114, 2).empty()) << "an unbound device";
    EXPECT_TRUE(Bytes(124, 3).empty());
    EXPECT_TRUE(Bytes(128, 11).empty());
    EXPECT_TRUE(Bytes(130, 6).empty());
}

// A turbine run's K-factor state: six words as stored.
TEST_F(EnronTest, ALinearRunGivesSixWordsOfItsKFactorState)
{
    // Must be set before StartRun, because the extra run is started during start-up when this type
    // is not zero.
    m_extraRunType = kAga7AppType;
    StartRun();
    auto* turbine = dynamic_cast<Caga7App*>(GetApp(kExtraRun));
    ASSERT_NE(turbine, nullptr);
    Bind(0, kExtraRun);
    {
        AppLockHold lock(turbine);
        Aga7State& s = turbine->PulseState();
        // Flag, four floats and point count are served in this order as words 0 to 5, whatever
        // order the state is filled in.
        s.editPending = 1;
        s.lookupKFactor = 12.5f;
        s.testFrequency = 400.0f;
        s.tableChangeTime = 1.5e9f;
        s.lastKFactor = 11.0f;
        s.workingPoints = 3;
    }
    const float floats[] = {12.5f, 400.0f, 1.5e9f, 11.0f};
    EXPECT_EQ(Value<uint32_t>(132, 0), 1u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(Value<float>(132, static_cast<uint16_t>(k + 1)), floats[k]) << k;
    EXPECT_EQ(Value<uint32_t>(132, 5), 3u);
    EXPECT_TRUE(Bytes(132, 6).empty()) << "the second device is unbound";
}

}  // namespace
}  // namespace qx::enrontest
