// The Vb-Frame client against a hand-made unit: what goes on the wire, the
// results of faulty answers, requests refused before anything is sent,
// retries, shared triggers and the connection per target.
#include "VbFixture.h"

#include "support/QxHostClient.h"

namespace {

using namespace qx::test;

// Each test scripts a FakeUnit on loopback, hands requests to the test app through RunPass, and
// then compares the status registers, the stored values and the bytes the unit recorded. Start
// comes first, because RunPass and the register calls need the app it creates. RunPass returns
// once the protocol has come back for a later pass, so the results checked after it belong to a
// finished list. The unit's script runs on its own thread, and any counter it shares with a test
// is therefore atomic.
vbRecord Entry(Register source, Register destination, uint16_t count, uint8_t type)
{
    return vbRecord{source, destination, count, type};
}

const Register kRemote{9, 0, 0};
// The acknowledgement that comes before the record in a good read answer. The length is given
// explicitly because the leading zero byte would otherwise end the string at once.
const std::string kControlEcho("\0\2\1", 3);

// Answers every burst with the echoed header and the given rest.
FakeUnit::Script Answer(const std::string& rest)
{
    // An empty rest has to return an empty string, which the unit takes as silence. Without this
    // case the echoed header would still go out and no test could play a mute unit.
    return [rest](const std::string&) { return rest.empty() ? std::string() : FakeUnit::Echo() + rest; };
}

TEST_F(VbTest, ReadPutsTheHeaderSyncAndBlocksOnTheWireAndStoresTheValues)
{
    Start();
    FakeUnit unit(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 3, F32s({1.5f, -2.0f, 8.25f}))));
    RunPass({Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbHold, 0, 2}, 3, RegTypeFLOAT)})});
    EXPECT_EQ(Status(0), 0);
    EXPECT_FLOAT_EQ(GetRegFloat(kVbHold, 0, 2), 1.5f);
    EXPECT_FLOAT_EQ(GetRegFloat(kVbHold, 0, 3), -2.0f);
    EXPECT_FLOAT_EQ(GetRegFloat(kVbHold, 0, 4), 8.25f);

    const std::vector<std::string> got = unit.Received();
    ASSERT_EQ(got.size(), 1u);  // one burst
    const std::string& w = got[0];
    // A block is its payload plus 6 bytes. The burst is therefore 0xFF and a 15-byte header (16),
    // the sync (4), the 3-byte control block (9) and the 10-byte record block (16), which puts the
    // parts at offsets 0, 16, 20 and 29.
    ASSERT_GE(w.size(), 16u + 4 + 9 + 16);
    EXPECT_EQ(static_cast<uint8_t>(w[0]), 0xFF);
    const std::string header = w.substr(1, 15);
    EXPECT_EQ(header.substr(0, 12), std::string("\x01QUORRALIX X", 12));
    // The request's code seeds the CRC, which then runs over the first 13 header bytes and is sent
    // high byte first. The unit's echo differs here: its CRC starts from 0 without the code.
    const uint16_t crc = QxHostClient::Crc16(QxHostClient::Crc16(0, "2222"), header.substr(0, 13));
    EXPECT_EQ(static_cast<uint8_t>(header[13]), crc >> 8);
    EXPECT_EQ(static_cast<uint8_t>(header[14]), crc & 0xFF);
    EXPECT_EQ(w.substr(16, 4), QxHostClient::Sync());
    EXPECT_EQ(w.substr(20, 9), QxHostClient::Block(std::string("\0\0\1", 3)));
    // After the two leading bytes come the remote register 9.0.0 with a two-byte index, then the
    // count 3, low byte first. The local destination 4.0.2 does not appear on the wire.
    EXPECT_EQ(w.substr(29), QxHostClient::Block(std::string("\0\2\x09\0\0\0\3\0\0\0", 10)));
    // A request that succeeds reports nothing through OnRequestResult, so an entry here would mean
    // a failed attempt behind a good final status.
    EXPECT_EQ(App()->Results().size(), 0u);
}

// Wake-up repetitions: r + 1 times {0xFF, header} before the sync.
TEST_F(VbTest, WakeUpRepeatsTheHeader)
{
    Start();
    const uint8_t two = 2;
    ASSERT_EQ(AppRegisterSet(kVbApp, 0, 17, &two, 1), 1);
    FakeUnit unit(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 1, F32s({3.0f}))));
    RunPass({Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbHold, 0, 0}, 1, RegTypeFLOAT)})});
    EXPECT_EQ(Status(0), 0);
    const std::string w = unit.Received().at(0);
    // With the register at 2, three copies of 16 bytes come first, so the sync moves from offset
    // 16 to 48.
    ASSERT_GE(w.size(), 3 * 16u + 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<uint8_t>(w[16 * i]), 0xFF) << i;
        EXPECT_EQ(w.substr(16 * i + 1, 15), w.substr(1, 15)) << i;
    }
    EXPECT_EQ(w.substr(48, 4), QxHostClient::Sync());
}

TEST_F(VbTest, FaultyReadAnswersGiveTheirResults)
{
    Start();
    std::string badCrc = FakeUnit::Record(kRemote, 2, F32s({1, 2}));
    badCrc.back() ^= 0x55;
    std::string badHeader = FakeUnit::Echo();
    // Byte 14 is the low byte of the header's CRC, so one flipped bit leaves the header's content
    // intact and spoils just the check.
    badHeader[14] ^= 1;
    // Eight payload bytes are two fewer than the 10-byte head of a record, while the block around
    // them is well formed.
    std::string shortHead = FakeUnit::Block(std::string(8, '\0'));
    // The wrong register and the wrong count arrive in blocks with a correct CRC, so they fail at
    // storing and not at the check. The oversized record still claims 2 registers but carries 10 +
    // 131 payload bytes instead of 10 + 8. The cut record stops after 16 of its 24 bytes, and
    // waiting for the rest ends like silence does.
    struct Case {
        const char* name;
        std::string answer;  // after the echoed header; "!" + bytes: the whole answer
        uint8_t result;
    } cases[] = {
        {"error answer", FakeUnit::Block(std::string("\1\2l", 3)), vbNAKCODE},
        {"record below 10", FakeUnit::Block(kControlEcho) + shortHead, vbLENERR},
        {"record beyond what was asked", FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 2, std::string(131, 'a')),
         vbLENERR},
        {"another register", FakeUnit::Block(kControlEcho) + FakeUnit::Record({9, 0, 1}, 2, F32s({1, 2})), vbSTOREFAIL},
        {"another count", FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 1, F32s({1})), vbSTOREFAIL},
        {"record CRC", FakeUnit::Block(kControlEcho) + badCrc, vbCRCERR},
        {"header CRC", "!" + badHeader + FakeUnit::Block(kControlEcho), vbCRCERR},
        {"record cut short", FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 2, F32s({1, 2})).substr(0, 16),
         vbTIMEOUT},
        {"silence", "", vbTIMEOUT},
    };
    for (const Case& c : cases) {
        const std::string answer = c.answer;
        FakeUnit unit([answer](const std::string&) {
            if (answer.empty())
                return std::string();
            return answer[0] == '!' ? answer.substr(1) : FakeUnit::Echo() + answer;
        });
        const Register status{kVbHold, 5, 0};
        // Neighbouring cases can expect the same result, as the last two do with vbTIMEOUT.
        // Presetting 77 keeps a status left by the previous case from passing for a new one.
        ASSERT_GT(SetRegU8(&status, 77), 0);
        // The app's result list is never cleared between cases, so each case counts from its own
        // starting size and expects exactly one more entry.
        const size_t before = App()->Results().size();
        RunPass({Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbHold, 0, 0}, 2, RegTypeFLOAT)})});
        EXPECT_EQ(Status(0), c.result) << c.name;
        const std::vector<uint32_t> results = App()->Results();
        ASSERT_EQ(results.size(), before + 1) << c.name;
        EXPECT_EQ(results.back(), c.result) << c.name;
        EXPECT_EQ(App()->GetLastFailedResult(), c.result) << c.name;
    }
}

// What cannot be asked or stored is refused: nothing goes out for a
// request that cannot be made, and no Pointer register takes a unit's bytes.
TEST_F(VbTest, RequestsThatCannotBeMadeOrStoredAreRefused)
{
    Start();
    const Register pointer{kVbApp, kPointerArray, 0};
    // The sent flag tells the two kinds of refusal apart: vbINVALID comes before any byte leaves,
    // while vbSTOREFAIL comes after the unit has answered.
    struct Case {
        const char* name;
        vbRecord entry;
        std::string values;  // of the unit's record
        uint8_t result;
        bool sent;
    } cases[] = {
        {"no registers", Entry(kRemote, {kVbHold, 0, 0}, 0, RegTypeFLOAT), "", vbINVALID, false},
        {"beyond one record", Entry(kRemote, {kVbHold, 6, 0}, 600, RegTypeSTRING), "", vbINVALID, false},
        {"into a Pointer register", Entry(kRemote, pointer, 1, RegTypeFLOAT), F32s({1}), vbSTOREFAIL, true},
        {"as a pointer", Entry(kRemote, {kVbHold, 3, 0}, 1, RegTypePointer), std::string("\1\2\3\4", 4), vbSTOREFAIL,
         true},
        {"an address into a Pointer register", Entry(kRemote, pointer, 1, RegTypeREGISTER),
         std::string("\1\2\3\0", 4), vbSTOREFAIL, true},
    };
    for (const Case& c : cases) {
        // The record repeats the entry's own register and count, so where a request does go out,
        // the answer matches it and the local store is the one thing left to refuse.
        FakeUnit unit(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, c.entry.count, c.values)));
        RunPass({Request(kVbRead, unit.Target(), {c.entry})});
        EXPECT_EQ(Status(0), c.result) << c.name;
        EXPECT_EQ(!unit.Received().empty(), c.sent) << c.name;
        // The test app's RegisterSet copies whatever it is handed, so bytes that got through would
        // show up here, for instance 1, 2, 3, 0 as 1.2.3.
        const Register p = App()->Reg4(kPointerArray, 0);
        EXPECT_TRUE(p.app == 0 && p.array == 0 && p.index == 0) << c.name;
    }
}

TEST_F(VbTest, TypeTenStoresARegisterAddress)
{
    Start();
    FakeUnit unit(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 1, std::string("\1\2\3\0", 4))));
    // The destination 5.201.1 is typed REGISTER, and the bytes 1, 2, 3, 0 become app 1, array 2
    // and the two-byte index 3. The same bytes are refused when the target is a Pointer register.
    RunPass({Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbApp, kRegisterArray, 1}, 1, RegTypeREGISTER)})});
    EXPECT_EQ(Status(0), 0);
    const Register r = App()->Reg4(kRegisterArray, 1);
    EXPECT_EQ(r.app, 1);
    EXPECT_EQ(r.array, 2);
    EXPECT_EQ(r.index, 3);
}

TEST_F(VbTest, ASilentUnitWithTwoRetriesIsAskedThreeTimes)
{
    Start(2);
    FakeUnit unit(Answer(""));
    RunPass({Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbHold, 0, 0}, 1, RegTypeFLOAT)})});
    EXPECT_EQ(Status(0), vbTIMEOUT);
    // Every attempt reports its own failure, so two retries after the first try leave three
    // entries, although the request ends with a single status.
    EXPECT_EQ(App()->Results(), (std::vector<uint32_t>{255, 255, 255}));
    EXPECT_EQ(unit.Received().size(), 3u);
    EXPECT_EQ(GetRegU32(kVbApp, 2, 4), 3u);  // attempts
    EXPECT_EQ(GetRegU32(kVbApp, 2, 5), 3u);  // failed
}

TEST_F(VbTest, WriteSendsTheLocalValuesAfterTheGoAhead)
{
    Start();
    ASSERT_EQ(AppRegisterSetU32(kVbHold, 3, 0, 0x01020304u), 4);
    ASSERT_EQ(AppRegisterSetU32(kVbHold, 3, 1, 0xA0B0C0D0u), 4);
    std::atomic<int> step{0};
    // The first burst gets the go-ahead 1, 0, 0 and any later one the final acknowledgement 1, 1,
    // 0. The two answers must differ because a write takes two exchanges on one connection.
    FakeUnit unit([&](const std::string&) {
        return FakeUnit::Echo() + FakeUnit::Block(step.fetch_add(1) == 0 ? std::string("\1\0\0", 3)
                                                                        : std::string("\1\1\0", 3));
    });
    const Register remote{9, 3, 7};
    RunPass({Request(kVbWrite, unit.Target(), {Entry({kVbHold, 3, 0}, remote, 2, RegTypeSLONG)})});
    EXPECT_EQ(Status(0), 0);
    const std::vector<std::string> got = unit.Received();
    ASSERT_EQ(got.size(), 2u);
    // The opening burst of a write ends with its control block. A read sends its record blocks
    // along in the same burst, but here the values wait for the unit's answer.
    EXPECT_EQ(got[0].substr(20), QxHostClient::Block(std::string("\0\1\1", 3)));
    // The second burst: one header without sync, then the values.
    ASSERT_GE(got[1].size(), 16u);
    EXPECT_EQ(got[1].substr(0, 16), got[0].substr(0, 16));
    // The block starts at 16 instead of 20 because there is no sync. Its head names remote 9.3.7
    // and count 2, and each value follows low byte first, so 0x01020304 goes out as 04 03 02 01.
    EXPECT_EQ(got[1].substr(16), QxHostClient::Block(std::string("\0\2\x09\x03\x07\0\2\0\0\0", 10) +
                                                     std::string("\x04\x03\x02\x01\xD0\xC0\xB0\xA0", 8)));
}

// A double goes out as it is stored, eight bytes per value.
TEST_F(VbTest, WriteSendsDoublesWhole)
{
    Start();
    const uint16_t two = 2;
    ASSERT_EQ(AppRegisterSet(kVbHold, 255, 10, &two, 2), 2);
    ASSERT_EQ(AppRegisterSetDouble(kVbHold, 10, 0, 1.0 / 3.0), 8);
    ASSERT_EQ(AppRegisterSetDouble(kVbHold, 10, 1, -2.5e300), 8);
    std::atomic<int> step{0};
    FakeUnit unit([&](const std::string&) {
        return FakeUnit::Echo() + FakeUnit::Block(step.fetch_add(1) == 0 ? std::string("\1\0\0", 3)
                                                                        : std::string("\1\1\0", 3));
    });
    RunPass({Request(kVbWrite, unit.Target(), {Entry({kVbHold, 10, 0}, {9, 8, 0}, 2, RegTypeDOUBLE)})});
    EXPECT_EQ(Status(0), 0);
    const std::vector<std::string> got = unit.Received();
    ASSERT_EQ(got.size(), 2u);
    // Both values would expose a detour through a 4-byte float: a third would lose digits and
    // -2.5e300 lies outside the float range.
    const double v[2] = {1.0 / 3.0, -2.5e300};
    EXPECT_EQ(got[1].substr(16), QxHostClient::Block(std::string("\0\2\x09\x08\0\0\2\0\0\0", 10) + Raw(v, 16)));
}

TEST_F(VbTest, WriteRefusedByTheUnitIsANak)
{
    Start();
    FakeUnit unit(Answer(FakeUnit::Block(std::string("\1\2t", 3))));
    RunPass({Request(kVbWrite, unit.Target(), {Entry({kVbHold, 3, 0}, {9, 3, 0}, 1, RegTypeSLONG)})});
    EXPECT_EQ(Status(0), vbNAKCODE);
    // One burst means the values were never sent after the refusal.
    EXPECT_EQ(unit.Received().size(), 1u);
}

TEST_F(VbTest, RequestsSharingATriggerRunInOneCycle)
{
    Start(0, false);
    FakeUnit unit(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 1, F32s({4.0f}))));
    const Register trigger{kVbHold, 5, 9};
    ASSERT_GT(SetRegU8(&trigger, 1), 0);
    auto a = Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbHold, 0, 0}, 1, RegTypeFLOAT)}, 0, kVbTriggerRegister);
    auto b = Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbHold, 0, 1}, 1, RegTypeFLOAT)}, 1, kVbTriggerRegister);
    // For this kind of trigger the header's value field holds the address of the trigger register,
    // 4.5.9, as four raw bytes.
    std::memcpy(a.request.head.value, &trigger, 4);
    std::memcpy(b.request.head.value, &trigger, 4);
    ASSERT_GT(SetRegU8(&a.request.head.status, 77), 0);
    ASSERT_GT(SetRegU8(&b.request.head.status, 77), 0);
    RunPass({a, b});
    EXPECT_EQ(Status(0), 0);
    EXPECT_EQ(Status(1), 0);
    // The pass clears the trigger, yet both requests ran. Clearing it must not hide it from a
    // later request of the same pass.
    EXPECT_EQ(GetRegU8(&trigger), 0);
    EXPECT_EQ(unit.Connections(), 2);
    // Not fired: not due.
    RunPass({a});
    // The trigger is still 0 from the first pass, so the count of connections stays where it was.
    EXPECT_EQ(unit.Connections(), 2);
}

TEST_F(VbTest, AConnectionIsKeptOnlyForTheSameTarget)
{
    Start();
    FakeUnit a(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 1, F32s({1}))));
    FakeUnit b(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 1, F32s({2}))));
    const uint8_t on = 1;
    ASSERT_EQ(AppRegisterSet(kVbApp, 0, 24, &on, 1), 1);
    auto read = [](const FakeUnit& u) {
        return Request(kVbRead, u.Target(), {Entry(kRemote, {kVbHold, 0, 0}, 1, RegTypeFLOAT)});
    };
    // The second read reuses the first connection to a, the read from b replaces it, and the last
    // read has to connect to a again. That makes two connections and three bursts for a, and one
    // connection for b.
    RunPass({read(a), read(a), read(b), read(a)});
    EXPECT_EQ(a.Connections(), 2);
    EXPECT_EQ(b.Connections(), 1);
    EXPECT_EQ(a.Received().size(), 3u);
}

TEST_F(VbTest, NoConnectionEndsThePass)
{
    Start();
    uint16_t closedPort = 0;
    {
        // The listener lives just long enough to be given a port number, which then has nobody
        // listening on it.
        TcpListener gone;
        closedPort = gone.port();
    }
    FakeUnit unit(Answer(FakeUnit::Block(kControlEcho) + FakeUnit::Record(kRemote, 1, F32s({1}))));
    RunPass({Request(kVbRead, "127.0.0.1/" + std::to_string(closedPort), {Entry(kRemote, {kVbHold, 0, 0}, 1, 7)}, 0),
             Request(kVbRead, unit.Target(), {Entry(kRemote, {kVbHold, 0, 1}, 1, 7)}, 1)});
    EXPECT_EQ(Status(0), vbNOCONNECT);
    // The second request names a unit that would have answered correctly, so zero connections show
    // that it was not tried after the first failed to connect.
    EXPECT_EQ(unit.Connections(), 0);
}

}  // namespace
