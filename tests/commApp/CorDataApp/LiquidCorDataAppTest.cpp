// The liquid Coriolis interface driven through its registers: the request
// list its protocol reads from 254.0, detection and slot programming,
// merging, late answers, the failure limit and retry, and its files.
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "commApp/CommFixture.h"
#include "commApp/LiquidCorDataApp/LiquidCorDataApp.h"

namespace {

using namespace qx::test;
using Coriolis::CCorDataApp;

constexpr uint8_t kCor = 4;
uint32_t g_ms = 1000;
uint32_t FakeClock() { return g_ms; }

uint8_t Stats(uint8_t d) { return static_cast<uint8_t>(117 + 10 * d); }
uint8_t Control(uint8_t d) { return static_cast<uint8_t>(118 + 10 * d); }
uint8_t MainValues(uint8_t d, uint8_t type) { return static_cast<uint8_t>(110 + 10 * d + type); }

void Set16(uint8_t array, uint16_t index, uint16_t v) { ASSERT_GT(AppRegisterSet(kCor, array, index, &v, 2), 0); }
void Set32(uint8_t array, uint16_t index, uint32_t v) { ASSERT_GT(AppRegisterSet(kCor, array, index, &v, 4), 0); }
long Get16(uint8_t array, uint16_t index)
{
    uint16_t v = 0;
    return AppRegisterGet(kCor, array, index, &v, 2) == 2 ? v : -1;
}
long long Get32(uint8_t array, uint16_t index)
{
    uint32_t v = 0;
    return AppRegisterGet(kCor, array, index, &v, 4) == 4 ? static_cast<long long>(v) : -1;
}

struct Request {
    MbhBlockSpec spec{};
    std::vector<Register> refs;
};

std::optional<Request> Next()
{
    Request r;
    if (AppRegisterGet(kCor, 254, 0, &r.spec, sizeof r.spec) != static_cast<int>(sizeof r.spec))
        return std::nullopt;
    std::vector<uint8_t> area;
    if (MbhAreaRead(r.spec.area, &area)) {
        r.refs.resize(area.size() / sizeof(Register));
        std::memcpy(r.refs.data(), area.data(), r.refs.size() * sizeof(Register));
    }
    return r;
}

// Device 0 at its failure limit: offline, nothing asked for the retry
// interval (60 s), then the request that tries it again.
std::optional<Request> NextAfterTheRetryInterval()
{
    EXPECT_FALSE(Next());
    EXPECT_FALSE(Next());
    EXPECT_EQ(dynamic_cast<CCorDataApp*>(GetApp(kCor))->Config(0).state, Coriolis::StateOffline);
    g_ms += 59999;
    EXPECT_FALSE(Next());
    g_ms += 1;
    return Next();
}

// The result word the protocol writes after each request.
void Result(uint8_t d, uint32_t w) { Set32(Stats(d), 0, w); }

class LiquidCorTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        g_ms = 1000;
        Coriolis::SetClock(FakeClock);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        Coriolis::SetClock(nullptr);
    }
    void Start()
    {
        StartCommTable({{Coriolis::kType, ""}});
        ASSERT_NE(App(), nullptr);
        ASSERT_EQ(HostSetU8(kCor, 0, 6, 12), 1);  // no protocol: the test reads 254.0 itself
    }
    static CCorDataApp* App() { return dynamic_cast<CCorDataApp*>(GetApp(kCor)); }
    std::string DirFile(const char* name) const
    {
        std::string dir = GetApp(kCor)->GetAppDir();
        for (char& c : dir)
            if (c == '\\')
                c = '/';
        return "/qxData" + dir + "/" + name;
    }
    // A device at the address whose Report Slave ID answers id.
    void AddDetected(uint8_t address, uint8_t id)
    {
        const uint8_t d = App()->DeviceCount();
        Set16(101, 1, address);
        auto r = Next();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->spec.request.function, 17);
        ASSERT_EQ(r->spec.request.slave, address);
        ASSERT_EQ(r->spec.request.count, 30);
        ASSERT_EQ(r->refs.size(), 30u);
        EXPECT_EQ(r->refs[0].array, Control(d));
        EXPECT_EQ(r->refs[0].index, 7);
        Set16(Control(d), 7, id);
        Result(d, 0);
    }
    // Hands out requests (answering each with w) over the ends of passes
    // until the device has nothing queued or asked for.
    std::vector<Request> Drain(uint8_t d, uint32_t w = 0, int limit = 400)
    {
        std::vector<Request> out;
        for (int i = 0; i < limit; ++i) {
            auto r = Next();
            if (!r) {
                const Coriolis::DeviceState s = App()->StateOf(d);
                if (App()->PendingRequests() == 0 && !s.fullRequested && !s.programSlots && !s.detect)
                    break;
                continue;
            }
            out.push_back(*r);
            Result(d, w);
        }
        return out;
    }
};

TEST_F(LiquidCorTest, DetectionProgramsTheSlotsOfTheKind)
{
    struct Case {
        uint8_t id;
        uint8_t kind;
        uint8_t marker;
        std::vector<uint16_t> slots;
    };
    const Case cases[] = {
        {145, 2, 6, {246, 252, 250, 248, 290, 421, 244}},
        {26, 1, 5, {247, 253, 251, 249, 291, 365, 366, 367}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        AddDetected(5, c.id);
        EXPECT_EQ(App()->Config(0).kind, c.kind);
        EXPECT_EQ(App()->Config(0).markerIndex, c.marker);
        // The slot addresses go out first, as one write of the slot registers.
        auto w = Next();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->spec.request.function, 16);
        EXPECT_EQ(w->spec.request.start, 655);
        EXPECT_EQ(w->spec.request.count, c.slots.size());
        EXPECT_EQ(w->spec.request.slave, 5);
        EXPECT_EQ(w->spec.request.status.array, Stats(0));
        ASSERT_EQ(w->refs.size(), c.slots.size());
        for (size_t i = 0; i < c.slots.size(); ++i) {
            uint16_t v = 0;
            ASSERT_EQ(w->refs[i].app, kCor);
            EXPECT_EQ(w->refs[i].array, MainValues(0, 3));
            ASSERT_EQ(AppRegisterGet(kCor, w->refs[i].array, w->refs[i].index, &v, 2), 2);
            EXPECT_EQ(v, c.slots[i]) << i;
        }
        Result(0, 0);
        EXPECT_EQ(App()->Config(0).state, Coriolis::StateOnline);
        // Then the full read cycle; no request touches the slot values or goes past the slots.
        const std::vector<Request> cycle = Drain(0);
        ASSERT_FALSE(cycle.empty());
        for (const Request& r : cycle) {
            EXPECT_EQ(r.spec.request.function == 3 || r.spec.request.function == 16 || r.spec.request.function == 2 ||
                          r.spec.request.function == 15 || r.spec.request.function == 5,
                      true);
            EXPECT_FALSE(r.spec.request.start >= 687 && r.spec.request.start <= 749 && r.spec.request.function == 3 &&
                         r.spec.request.count > 7);
        }
        EXPECT_EQ(App()->StateOf(0).fullRequested, 0);
        // Normal polling: the slot values in one block of marker + 1 (kind 2) or + 2 (kind 1) values.
        auto poll = Next();
        ASSERT_TRUE(poll);
        EXPECT_EQ(poll->spec.request.function, 3);
        EXPECT_EQ(poll->spec.request.start, 687);
        EXPECT_EQ(poll->spec.request.count, 7);
        EXPECT_EQ(poll->spec.request.dataType, MrbU32);
        Result(0, 0);
        Set16(101, 2, 1);  // removed with its files
        EXPECT_FALSE(root.exists(DirFile("CorDev1.cfg")));
        EXPECT_FALSE(Next());
    }
}

TEST_F(LiquidCorTest, QueuedReadsMergeIntoOneRequest)
{
    Start();
    AddDetected(7, 26);
    Drain(0);  // slots and the full read
    for (uint16_t reg : {153, 149, 151})
        Set16(Control(0), 13, reg);
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spec.request.function, 3);
    EXPECT_EQ(r->spec.request.start, 149);
    EXPECT_EQ(r->spec.request.count, 3);
    EXPECT_EQ(r->spec.request.dataType, MrbFloat);
    ASSERT_EQ(r->refs.size(), 3u);
    EXPECT_EQ(r->refs[2].array, MainValues(0, 5));
    EXPECT_EQ(r->refs[2].index, 153);
    // A register the map lacks is not queued.
    uint16_t missing = 150;
    EXPECT_EQ(AppRegisterSet(kCor, Control(0), 13, &missing, 2), 0);
}

TEST_F(LiquidCorTest, ResponseTimesCountGoodAndLateAnswers)
{
    struct Case {
        uint32_t ms;
        uint32_t result;
        long long stored;
    };
    const Case cases[] = {{200, 0, 0}, {600, 0, 254}, {501, 0, 254}, {500, 0, 0}, {50, 255, 255}};
    Start();
    AddDetected(3, 99);  // kind 3
    EXPECT_EQ(App()->Config(0).kind, Coriolis::Kind3);
    Set16(101, 3, 1);  // statistics from zero
    long long good = 0, late = 0, failed = 0;
    for (const Case& c : cases) {
        // A user-map register gives the device something to poll.
        uint8_t add[3 + 65] = {0x10, 0x00, 3};
        AppRegisterSet(kCor, 19, 1, add, sizeof add);
        uint8_t item[13 + 4] = {0, 3, 0x10, 0x00, 0x42};
        AppRegisterSet(kCor, 19, 5, item, sizeof item);
        auto r = Next();
        ASSERT_TRUE(r) << c.ms;
        g_ms += c.ms;
        Result(0, c.result);
        EXPECT_EQ(Get32(Stats(0), 0), c.stored) << c.ms;
        (c.result != 0 ? failed : c.stored == 254 ? late : good) += 1;
        EXPECT_EQ(Get32(Stats(0), 7), c.ms) << c.ms;
        Drain(0);
    }
    EXPECT_EQ(Get32(Stats(0), 3), good);
    EXPECT_EQ(Get32(Stats(0), 5), late);
    EXPECT_EQ(Get32(107, 2), late);
    EXPECT_EQ(Get32(Stats(0), 9), 600);
}

TEST_F(LiquidCorTest, FailureLimitTakesADeviceOfflineUntilTheRetry)
{
    Start();
    AddDetected(2, 26);
    Drain(0);
    ASSERT_EQ(App()->Config(0).state, Coriolis::StateOnline);
    for (int i = 0; i < 10; ++i) {
        auto r = Next();
        if (!r)
            r = Next();  // the end of a pass
        ASSERT_TRUE(r) << i;
        Result(0, 255);
        EXPECT_EQ(App()->Config(0).state, Coriolis::StateSuspect);
    }
    // The limit is reached: offline, nothing polled for 60 s.
    auto r = NextAfterTheRetryInterval();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spec.request.function, 16);
    EXPECT_EQ(r->spec.request.start, 655);
    EXPECT_EQ(r->spec.request.count, 8);
    EXPECT_EQ(App()->Config(0).state, Coriolis::StateOnline);
}

// A detection that goes unanswered is a failure like any other: asked again
// at each poll, the device offline at the failure limit and the detection
// asked again after the retry interval.
TEST_F(LiquidCorTest, AnUnansweredDetectionIsAskedAgainByTheFailureRule)
{
    Start();
    Set16(101, 1, 3);
    for (int i = 0; i < 10; ++i) {
        auto r = Next();
        if (!r)
            r = Next();  // the end of a pass
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->spec.request.function, 17) << i;
        Result(0, 255);
        EXPECT_EQ(App()->Config(0).state, Coriolis::StateSuspect) << i;
        EXPECT_EQ(App()->StateOf(0).detect, 1) << i;
        EXPECT_NE(App()->Config(0).kind, Coriolis::Kind3) << i;
    }
    auto r = NextAfterTheRetryInterval();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spec.request.function, 17);
    // Answered with the identifier 0: nothing identified, asked again.
    Set16(Control(0), 7, 0);
    Result(0, 0);
    EXPECT_EQ(App()->StateOf(0).detect, 1);
    EXPECT_EQ(Get32(Stats(0), 0), 255);
    r = Next();
    if (!r)
        r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spec.request.function, 17);
    Set16(Control(0), 7, 145);
    Result(0, 0);
    EXPECT_EQ(App()->StateOf(0).detect, 0);
    EXPECT_EQ(App()->Config(0).kind, 2);
}

// After a restart a transmitter is verified by its identification: a read
// that goes unanswered or answers 0 is asked again with the next poll
// (counted toward the failure limit); the stored value verifies it; another
// value marks a wrong transmitter, not polled until a host sets its state.
TEST_F(LiquidCorTest, AVerificationIsAskedAgainUntilTheTransmitterAnswersIt)
{
    Start();
    AddDetected(11, 145);
    Drain(0);
    Set32(MainValues(0, 4), 127, 777);
    Set16(Control(0), 9, 1);
    Drain(0);
    ASSERT_EQ(App()->DataOf(0).ident, 777u);
    SaveNow(kCor);
    // The identification read of the next start, answered as given; the
    // other requests answered well.
    const auto verifyWith = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> answers) {
        auto it = answers.begin();
        for (int i = 0; i < 200 && it != answers.end(); ++i) {
            auto r = Next();
            if (!r)
                continue;
            if (r->spec.request.function == 3 && r->spec.request.start == 127) {
                Set32(MainValues(0, 4), 127, it->first);
                Result(0, it->second);
                ++it;
                continue;
            }
            Result(0, 0);
        }
        ASSERT_EQ(it, answers.end()) << "identification reads asked";
    };
    Restart();
    ASSERT_NE(App(), nullptr);
    ASSERT_EQ(HostSetU8(kCor, 0, 6, 12), 1);
    const long long failures = Get32(Stats(0), 4);
    verifyWith({{0, 255}, {0, 0}});
    EXPECT_EQ(App()->StateOf(0).verify, 1);
    EXPECT_EQ(App()->StateOf(0).verifyFailed, 0);
    EXPECT_EQ(Get32(Stats(0), 4), failures + 2);
    EXPECT_NE(App()->Config(0).state, Coriolis::StateOffline);
    verifyWith({{777, 0}});
    EXPECT_EQ(App()->StateOf(0).verify, 0);
    EXPECT_EQ(App()->StateOf(0).fullRequested, 1);
    EXPECT_NE(App()->Config(0).state, Coriolis::StateOffline);

    Restart();
    ASSERT_NE(App(), nullptr);
    ASSERT_EQ(HostSetU8(kCor, 0, 6, 12), 1);
    verifyWith({{555, 0}});
    EXPECT_EQ(App()->StateOf(0).verifyFailed, 1);
    EXPECT_EQ(App()->Config(0).state, Coriolis::StateOffline);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(Next()) << "a wrong transmitter is not polled";
    // The host takes it back and asks for a full read.
    Set16(Control(0), 5, 1);
    Set16(Control(0), 9, 1);
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spec.request.function, 3);
}

TEST_F(LiquidCorTest, KindThreeKeepsBeingPolled)
{
    Start();
    AddDetected(9, 77);
    uint8_t add[3 + 65] = {0x20, 0x00, 3};
    ASSERT_GT(AppRegisterSet(kCor, 19, 1, add, sizeof add), 0);
    uint8_t item[13] = {0, 3, 0x20, 0x00, 0x42};
    ASSERT_GT(AppRegisterSet(kCor, 19, 5, item, sizeof item), 0);
    for (int i = 0; i < 25; ++i) {
        auto r = Next();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->spec.request.start, 0x20);
        EXPECT_EQ(r->spec.request.function, 16);
        Result(0, 255);
        Next();  // the end of the pass
    }
    EXPECT_NE(App()->Config(0).state, Coriolis::StateOffline);
}

TEST_F(LiquidCorTest, AddressChangeBroadcastsThenDetectsAgain)
{
    Start();
    AddDetected(4, 99);
    Set32(Stats(0), 14, 123456);
    Set32(Stats(0), 15, 9);
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spec.request.slave, 0);
    EXPECT_EQ(r->spec.request.function, 16);
    EXPECT_EQ(r->spec.request.start, 65521);
    EXPECT_EQ(r->spec.request.count, 3);
    EXPECT_EQ(r->spec.request.dataType, MrbU32);
    ASSERT_EQ(r->refs.size(), 3u);
    EXPECT_EQ(Get32(r->refs[1].array, r->refs[1].index), 123456);
    EXPECT_EQ(Get32(r->refs[2].array, r->refs[2].index), 9);
    Result(0, 0);
    auto d = Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->spec.request.function, 17);
    EXPECT_EQ(d->spec.request.slave, 9);
}

TEST_F(LiquidCorTest, ACountResetIsWrittenAfterHalfAnHour)
{
    Start();
    AddDetected(4, 26);
    Drain(0);
    Set16(MainValues(0, 1), 69, 1);
    EXPECT_EQ(App()->StateOf(0).resetPending, 1);
    auto resetSent = [] {
        for (int i = 0; i < 4; ++i) {
            auto r = Next();
            if (r && r->spec.request.function == 16 && r->spec.request.start == 69) {
                EXPECT_EQ(r->spec.request.count, 2);
                return true;
            }
            if (r)
                Result(0, 0);
        }
        return false;
    };
    g_ms += 1799999;
    EXPECT_FALSE(resetSent());
    g_ms += 1;
    EXPECT_TRUE(resetSent());
    EXPECT_EQ(Get16(MainValues(0, 1), 69), 0);
    EXPECT_EQ(App()->StateOf(0).resetPending, 0);
}

TEST_F(LiquidCorTest, DeviceRegistersAndLimits)
{
    Start();
    for (uint8_t a = 1; a <= 9; ++a)
        Set16(101, 1, a);
    uint8_t count = 0;
    EXPECT_EQ(AppRegisterGet(kCor, 101, 0, &count, 4), 1);
    EXPECT_EQ(count, 8);  // a ninth is not added
    EXPECT_EQ(Get32(Stats(7), 1), 10);
    EXPECT_EQ(Get32(Stats(7), 2), 60);
    Set16(101, 2, 1);
    EXPECT_EQ(App()->DeviceCount(), 7);
    // Device 7 is gone: its arrays answer nothing; 32-bit values sit at odd registers.
    EXPECT_EQ(Get32(Stats(7), 1), -1);
    Set16(Control(0), 7, 26);
    EXPECT_EQ(Get32(MainValues(0, 4), 4), -1);
    EXPECT_EQ(Get32(MainValues(0, 4), 451), 0);
    // The shared word of units digit 0.
    EXPECT_EQ(Get16(10, 3), 1);
    Set16(150, 0, 7);
    EXPECT_EQ(Get16(20, 99), 7);
    // The app average with no device that answered.
    Set16(101, 3, 1);
    EXPECT_EQ(Get32(107, 5), 0);
    Result(0, 255);
    EXPECT_EQ(Get32(107, 5), 0);
}

TEST_F(LiquidCorTest, AfterASlotMoveTheAppPollsItsOwnPointer)
{
    Start();
    Set16(101, 1, 4);
    SaveNow(kCor);
    std::string dat = root.read(DirFile("CorData.dat"));
    ASSERT_EQ(dat.size(), 56u);
    // The block a copy in another slot wrote names that slot.
    dat[4 + 4] = 9;
    dat[4 + 24] = 42;  // good answers
    root.write(DirFile("CorData.dat"), dat);
    Restart();
    ASSERT_NE(App(), nullptr);
    const MbhBlockSpec b = App()->InheritedBlock();
    EXPECT_EQ(MrbGetTriggerRegister(b.request).app, kCor);
    EXPECT_EQ(MrbGetTriggerRegister(b.request).array, 254);
    EXPECT_EQ(b.request.function, 255);
    EXPECT_EQ(Get32(107, 0), 42);
    EXPECT_EQ(App()->DeviceCount(), 1);
}

TEST_F(LiquidCorTest, AMarkerIndexPastTheSlotsWritesNoValues)
{
    Start();
    AddDetected(6, 26);
    Drain(0);
    SaveNow(kCor);
    const std::vector<uint8_t> bad = {200, 1};
    struct Case {
        const char* what;
        std::string map;
    };
    std::string good = root.read(DirFile("CorDev1.map"));
    ASSERT_GE(good.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(good[0]), 5);
    std::string wide(2 + 2 * 32, '\x01');
    wide[0] = static_cast<char>(200);
    wide[1] = 1;
    const Case cases[] = {{"index 200", wide}, {"index 15", std::string("\x0f\x01", 2) + std::string(40, '\x02')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write(DirFile("CorDev1.map"), c.map);
        Restart();
        ASSERT_NE(App(), nullptr);
        ASSERT_EQ(HostSetU8(kCor, 0, 6, 12), 1);
        EXPECT_EQ(App()->Config(0).markerIndex, 5);
        for (int i = 0; i < 100; ++i) {
            auto r = Next();
            if (!r)
                break;
            if (r->spec.request.function == 16 && r->spec.request.start >= 655 && r->spec.request.start <= 750) {
                EXPECT_LE(r->spec.request.start + r->spec.request.count - 1, 686);
            }
            Result(0, 0);
        }
    }
    // A move of the markers past the usable slots is refused.
    uint16_t index = 15;
    EXPECT_EQ(AppRegisterSet(kCor, Control(0), 6, &index, 2), 0);
    index = 14;
    EXPECT_EQ(AppRegisterSet(kCor, Control(0), 6, &index, 2), 2);
    EXPECT_EQ(App()->Config(0).markerIndex, 14);
}

TEST_F(LiquidCorTest, DevicesAndUserMapsSurviveARestart)
{
    Start();
    AddDetected(11, 145);
    Drain(0);
    uint8_t add[3 + 65] = {0x30, 0x00, 5};
    std::memcpy(add + 3, "Pressure", 8);
    ASSERT_GT(AppRegisterSet(kCor, 19, 1, add, sizeof add), 0);
    uint8_t item[13 + 8] = {0, 5, 0x31, 0x00, 0x42};
    std::memcpy(item + 13, "Setpoint", 8);
    ASSERT_GT(AppRegisterSet(kCor, 19, 5, item, sizeof item), 0);
    // The identification a full read finds is kept for the next start.
    Set32(MainValues(0, 4), 127, 777);
    Set16(Control(0), 9, 1);
    Drain(0);
    EXPECT_EQ(App()->DataOf(0).ident, 777u);
    Set32(Stats(0), 1, 4);
    SaveNow(kCor);
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(App()->DeviceCount(), 1);
    EXPECT_EQ(App()->Config(0).kind, 2);
    EXPECT_EQ(App()->Config(0).address, 11);
    EXPECT_EQ(App()->Config(0).failureLimit, 4u);
    std::vector<uint8_t> items(2048);
    const int n = AppRegisterGet(kCor, 19, 4, items.data(), static_cast<uint32_t>(items.size()));
    ASSERT_GE(n, 14 + 8);
    EXPECT_EQ(items[2], 0x31);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&items[14]), items[13]), "Setpoint");
    // A stored kind 2 device has its slots written again and is verified:
    // a read of its identification.
    ASSERT_EQ(HostSetU8(kCor, 0, 6, 12), 1);
    auto slots = Next();
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->spec.request.start, 655);
    EXPECT_EQ(slots->spec.request.count, 7);
    Result(0, 0);
    EXPECT_EQ(App()->StateOf(0).verify, 1);  // the slot answer verifies nothing
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spec.request.start, 127);
    EXPECT_EQ(r->spec.request.function, 3);
    Set32(MainValues(0, 4), 127, 777);  // the answer the protocol stores
    Result(0, 0);
    EXPECT_EQ(App()->StateOf(0).verifyFailed, 0);
    EXPECT_EQ(App()->StateOf(0).fullRequested, 1);
    EXPECT_NE(App()->Config(0).state, Coriolis::StateOffline);
}

}  // namespace

// ---- A transmitter on the line --------------------------------------------------------------

#include <modbus/modbus.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/PtyPair.h"

namespace {

using namespace qx::test;

// A liquid transmitter: a libmodbus RTU slave on the pty's master end
// that answers Report Slave ID with its identifier and keeps a log of the
// requests it saw (function, first wire address, quantity).
class LiquidTransmitter {
public:
    struct Seen {
        uint8_t function;
        uint16_t address;
        uint16_t quantity;
    };
    LiquidTransmitter(int fd, uint8_t slave, uint8_t id) : mapping(modbus_mapping_new(0, 0, 2200, 0)), m_id(id)
    {
        ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        modbus_set_socket(ctx, fd);
        modbus_set_slave(ctx, slave);
        modbus_set_indication_timeout(ctx, 0, 100000);
        thread = std::thread([this, slave] {
            uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
            while (!stop.load()) {
                const int rc = modbus_receive(ctx, q);
                if (rc <= 1)
                    continue;
                std::lock_guard<std::mutex> g(lock);
                const uint16_t address = rc >= 6 ? static_cast<uint16_t>(q[2] << 8 | q[3]) : 0;
                const uint16_t quantity = rc >= 6 ? static_cast<uint16_t>(q[4] << 8 | q[5]) : 0;
                seen.push_back({q[1], address, quantity});
                if (q[1] == 17) {
                    const uint8_t answer[] = {slave, 17, 3, m_id, 0xFF, 0x01};
                    modbus_send_raw_request(ctx, answer, sizeof answer);
                    continue;
                }
                modbus_reply(ctx, q, rc, mapping);
            }
        });
    }
    ~LiquidTransmitter()
    {
        stop.store(true);
        thread.join();
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }
    // Register numbers as the device counts them (the wire address + 1).
    uint16_t Word(uint16_t reg)
    {
        std::lock_guard<std::mutex> g(lock);
        return mapping->tab_registers[reg - 1];
    }
    void SetFloat(uint16_t reg, float v)
    {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        std::lock_guard<std::mutex> g(lock);
        mapping->tab_registers[reg - 1] = static_cast<uint16_t>(bits);
        mapping->tab_registers[reg] = static_cast<uint16_t>(bits >> 16);
    }
    bool Saw(uint8_t function, uint16_t reg, uint16_t quantity)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const Seen& s : seen)
            if (s.function == function && s.address == reg - 1 && s.quantity == quantity)
                return true;
        return false;
    }

private:
    std::mutex lock;
    modbus_mapping_t* mapping;
    modbus_t* ctx;
    uint8_t m_id;
    std::vector<Seen> seen;
    std::atomic<bool> stop{false};
    std::thread thread;
};

class LiquidLineTest : public CommTest {
protected:
    static CCorDataApp* App() { return dynamic_cast<CCorDataApp*>(GetApp(kCor)); }
    // The app polls over its own Modbus host on the pty.
    void StartOnLine()
    {
        StartCommTable({{Coriolis::kType, ""}});
        ASSERT_NE(App(), nullptr);
        ASSERT_GT(HostSetU16(kCor, 1, 3, 500), 0);
        ASSERT_EQ(HostSetText(kCor, 3, 3, "COM4:"), 65);
        ASSERT_EQ(HostSetU8(kCor, 0, 4, 0), 1);
        ASSERT_EQ(HostSetU8(kCor, 0, 1, 0), 1);
        ASSERT_EQ(HostSetU8(kCor, 0, 6, ProtocolModbusHostRtu), 1);
    }
};

struct LineCase {
    uint8_t id;
    std::vector<uint16_t> slots;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << "identifier " << static_cast<int>(c.id); }

class LiquidLineCases : public LiquidLineTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LiquidLineCases, DetectsAndProgramsATransmitter)
{
    const LineCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    pty.mapAs("COM4:");
    LiquidTransmitter tx(pty.masterFd(), 5, c.id);
    tx.SetFloat(149, 1.5f);
    tx.SetFloat(151, 2.5f);
    tx.SetFloat(153, 3.5f);
    StartOnLine();
    Set16(101, 1, 5);
    ASSERT_TRUE(WaitFor([&] { return tx.Word(655) == c.slots[0]; }, 8000));
    for (size_t i = 0; i < c.slots.size(); ++i)
        EXPECT_EQ(tx.Word(static_cast<uint16_t>(655 + i)), c.slots[i]) << i;
    EXPECT_TRUE(tx.Saw(16, 655, static_cast<uint16_t>(c.slots.size())));
    EXPECT_EQ(App()->Config(0).state, Coriolis::StateOnline);
    if (c.id == 26) {
        // Three floats asked for apart go out as one read.
        ASSERT_TRUE(WaitFor([] { return App()->StateOf(0).fullRequested == 0; }, 8000));
        for (uint16_t reg : {153, 151, 149})
            Set16(Control(0), 13, reg);
        ASSERT_TRUE(WaitFor([&] { return tx.Saw(3, 149, 6); }, 8000));
        float v = 0;
        EXPECT_TRUE(
            WaitFor([&] { return AppRegisterGet(kCor, MainValues(0, 5), 153, &v, 4) == 4 && v == 3.5f; }, 5000));
    }
    Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LiquidLineCases,
                         ::testing::Values(LineCase{145, {246, 252, 250, 248, 290, 421, 244}},
                                           LineCase{26, {247, 253, 251, 249, 291, 365, 366, 367}}),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             return "Identifier" + std::to_string(info.param.id);
                         });

}  // namespace
