// The gas-analyser master without a line: register bounds, settings and
// their effects, recipients and their files, the shared port, and the poll
// cycle of 123.0 run by a stand-in for the Modbus host against a fake
// analyser (kinds 0/1 and kind 2).
#include "commApp/thermsApp/ThermsFixture.h"

namespace {

using namespace qx::test;

// Turns each request into text such as "R 1 3001 88": kind, slave, start, count. A leading "-"
// marks a request that was asked for but not run. Function 3 becomes R and any other function W.
std::vector<std::string> Compact(const std::vector<SeenRequest>& seen)
{
    std::vector<std::string> out;
    for (const SeenRequest& s : seen)
        out.push_back((s.ran ? "" : "-") + std::string(1, s.function == 3 ? 'R' : 'W') + " " +
                      std::to_string(s.slave) + " " + std::to_string(s.start) + " " + std::to_string(s.count));
    return out;
}

// Builds the expected text and must keep to the format of Compact, as the two are compared as
// strings. Req('W', 1, 3058, 1, false) gives "-W 1 3058 1".
std::string Req(char kind, int slave, int start, int count, bool ran = true)
{
    return (ran ? "" : "-") + std::string(1, kind) + " " + std::to_string(slave) + " " + std::to_string(start) + " " +
           std::to_string(count);
}

// A size of 0 bytes means that the register is refused.
struct BoundCase {
    uint8_t array;
    uint16_t index;
    int bytes;
};

// No recipients, stream 1 current.
const BoundCase kBounds[] = {
    {101, 59, 2}, {101, 60, 0}, {102, 39, 4}, {102, 40, 0}, {103, 43, 4}, {103, 44, 0}, {104, 45, 0},
    {106, 46, 0}, {110, 43, 4}, {110, 44, 0}, {110, 46, 0}, {108, 0, 0},  {108, 6, 4},  {109, 0, 0},
    {251, 25, 4}, {251, 26, 0}, {119, 27, 1}, {119, 28, 0}, {119, 5, 0},  {125, 25, 4}, {112, 3, 65},
    {123, 0, 24},
};

TEST_F(ThermsTest, RegisterBoundsAndTheRequestRegisterWithoutRecipients)
{
    Start();
    Offline();
    // 101.33 has to hold the stream number before 126.0 is written, since that write takes the
    // number from it.
    ASSERT_EQ(Put<uint16_t>(kMaster, 101, 33, 1), 2);
    ASSERT_EQ(Put<uint16_t>(kMaster, 126, 0, 0), 2);  // 101.33 becomes the current stream
    for (const BoundCase& c : kBounds)
        EXPECT_EQ(Size(kMaster, c.array, c.index), c.bytes) << int(c.array) << "." << c.index;
    RunCycle(kMaster, FakeAnalyser().Fn());
    // Writes past the stored values are refused as well.
    EXPECT_EQ(Put<float>(kMaster, 103, 44, 1.0f), 0);
    EXPECT_EQ(Put<uint16_t>(kMaster, 101, 60, 7), 0);
    // Hosts never reach the request register.
    MbhBlockSpec s{};
    // The buffer has the full size of a block request, so the 0 comes from the host origin and not
    // from a lack of room. The type is still told.
    EXPECT_EQ(AppRegisterGet(kMaster, kThermsPointerArray, 0, &s, sizeof s, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterGetType(kMaster, kThermsPointerArray), RegTypePointer);
}

TEST_F(ThermsTest, AnEightyEightWordStatusBlockStopsAtTheLastStatusWord)
{
    Start();
    Offline();
    // A marker in the array after the status words: it changes if words past 101.59 spill over
    // into 102.
    ASSERT_EQ(Put<float>(kMaster, 102, 0, 12.5f), 4);
    FakeAnalyser a;
    // Word i stands at 3001 + i, so 88 words reach index 87, while the last status register is
    // 101.59, read from 3060.
    for (uint16_t i = 0; i < 88; ++i)
        a.words[3001 + i] = 0xAAAA;
    const auto seen = RunCycle(kMaster, a.Fn());
    // seen[0] is used next, so an empty cycle has to end the test here.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(Compact({seen[0]})[0], Req('R', 1, 3001, 88));
    EXPECT_EQ(Get<uint16_t>(kMaster, 101, 59), 0xAAAA);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 102, 0), 12.5f);  // 101.60 and up are refused
}

// Writing value to setArray.setIndex must make text 114.textIndex read as given.
struct TextCase {
    uint8_t setArray;
    uint16_t setIndex;
    uint16_t value;
    uint16_t textIndex;
    const char* text;
};

// The same text is driven both ways, to "Fault" and back to "Normal", so a text stuck at one value
// fails. A run state without a name, 9, gives an empty text.
const TextCase kTexts[] = {
    {115, 17, 1, 0, "Fault"}, {115, 17, 0, 0, "Normal"}, {115, 26, 1, 3, "Fault"}, {101, 59, 2, 5, "Run"},
    {101, 59, 6, 5, "Startup"}, {101, 59, 9, 5, ""}, {115, 11, 1, 6, "Low"}, {115, 12, 0, 7, "Normal"},
};

TEST_F(ThermsTest, StatusTextsEffectiveCodesAndStreamTimes)
{
    Start();
    Offline();
    for (const TextCase& c : kTexts) {
        ASSERT_EQ(Put<uint16_t>(kMaster, c.setArray, c.setIndex, c.value), 2);
        EXPECT_EQ(HostText(kMaster, 114, c.textIndex), c.text) << c.setArray << "." << c.setIndex << " = " << c.value;
    }
    // The effective code: the analyser's, unless overridden (255 is never overridden).
    const uint16_t codes[3][3] = {{255, 14, 255}, {5, 0, 5}, {5, 14, 14}};
    // Each row holds the analyser's code, the override and the code that must result. An override
    // of 0 means none, so 5 stays 5, while 14 replaces it.
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_EQ(Put<uint16_t>(kMaster, 101, i, codes[i][0]), 2);
        ASSERT_EQ(Put<uint16_t>(kMaster, 118, i, codes[i][1]), 2);
        EXPECT_EQ(Get<uint16_t>(kMaster, 120, i), codes[i][2]) << i;
    }
    EXPECT_EQ(Put<uint16_t>(kMaster, 120, 0, 1), 0);  // read only
    // 1709214330 is 49530 seconds into 29 February 2024, which is 13:45:30. The text shows the
    // count as it stands, without a zone shift, and the date also covers the leap day.
    ASSERT_EQ(Put<uint32_t>(kMaster, 108, 2, 1709214330u), 4);
    EXPECT_EQ(HostText(kMaster, 112, 1), "02/29/24 13:45:30");
    EXPECT_EQ(Put<uint32_t>(kMaster, 108, 6, 5u), 0);  // minutes are read only
}

// Writing kind to 119.15 must leave the listed 119 registers at these values.
struct KindCase {
    uint8_t kind;
    std::vector<std::pair<uint16_t, uint8_t>> expect;  // 119.x
};

// The order matters, as each kind starts from what the one before left. Kind 1 clears 119.11 and
// kind 0 must set it again.
const KindCase kKinds[] = {
    {1, {{11, 0}, {10, 1}, {12, 1}, {13, 1}, {14, 1}}},
    {0, {{11, 1}, {10, 1}, {12, 1}, {13, 1}, {14, 1}}},
    {2, {{21, 1}, {22, 1}, {23, 1}, {24, 1}, {25, 1}, {26, 1}, {16, 1}, {27, 0}}},
};

TEST_F(ThermsTest, AnalyserKindSetsItsBlocks)
{
    Start();
    Offline();
    // 10 and 12 to 14 start at 0 and 27 at 1, the opposite of what the kinds must leave, so a kind
    // write that touches no enable fails.
    for (uint16_t i : {10, 11, 12, 13, 14, 27})
        ASSERT_EQ(Put<uint8_t>(kMaster, 119, i, i == 27 ? 1 : 0), 1);
    for (const KindCase& c : kKinds) {
        ASSERT_EQ(Put<uint8_t>(kMaster, 119, 15, c.kind), 1);
        for (auto [index, v] : c.expect)
            EXPECT_EQ(Get<uint8_t>(kMaster, 119, index), v) << "kind " << int(c.kind) << ", 119." << index;
    }
    // Stored at once.
    ThermsSettings s{};
    // No save is asked for before this read. The struct is zeroed, so a missing or short file
    // leaves kind at 0 and fails the checks below.
    std::ifstream(HostPath(kMaster, "/Thermsdata.cfg"), std::ios::binary).read(reinterpret_cast<char*>(&s), sizeof s);
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(s.k2StreamsEnable, 1);
}

TEST_F(ThermsTest, RecipientCountKeepsTheFilesItNamesAndRefusesMoreThanTheNamesTell)
{
    Start();
    Offline();
    // Looks at the disk and not at the registers, because the count has to create and delete the
    // files themselves.
    auto exists = [&](int n) {
        char name[16];
        std::snprintf(name, sizeof name, "/SVar%02d.cfg", n);
        return access(HostPath(kMaster, name).c_str(), F_OK) == 0;
    };
    // A count of 5 must create the files 0 to 4 at once.
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 1, 5), 2);
    for (int n = 0; n < 5; ++n)
        EXPECT_TRUE(exists(n)) << n;
    // Gives recipient 1 an address other than the default before the count shrinks, so the read
    // further down shows that its file was kept and not written anew.
    ASSERT_EQ(Put<uint8_t>(kMaster, 121, 1, 9), 1);
    // Going from 5 to 2 deletes the files 2, 3 and 4 and leaves 0 and 1 alone.
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 1, 2), 2);
    EXPECT_TRUE(exists(0));
    EXPECT_TRUE(exists(1));
    for (int n = 2; n < 5; ++n)
        EXPECT_FALSE(exists(n)) << n;
    EXPECT_EQ(Get<uint8_t>(kMaster, 121, 1), 9);  // read back from its file
    // With two recipients the valid indexes are 0 and 1, so index 2 has no size.
    EXPECT_EQ(Size(kMaster, 121, 2), 0);
    // Recipient 100 would share recipient 0's file.
    EXPECT_EQ(Put<uint16_t>(kMaster, 107, 1, 101), 0);
    // A refused count must leave the old one in force.
    EXPECT_EQ(Get<uint16_t>(kMaster, 107, 1), 2);
    // 100 is the largest count accepted; its last recipient has index 99 and a file of its own.
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 1, 100), 2);
    EXPECT_TRUE(exists(99));
    EXPECT_EQ(Size(kMaster, 123, 0), 24);
    EXPECT_EQ(Size(kMaster, 122, 99), 1);
    EXPECT_EQ(Size(kMaster, 122, 100), 0);
}

TEST_F(ThermsTest, SharedPortGoesOnlyToAModbusHostApp)
{
    Start();
    Offline();
    // Slot 2 a Modbus host on COM2:, slot 3 a Modbus slave on COM3:.
    ASSERT_EQ(HostSetText(2, 3, 3, "COM2:"), 65);
    ASSERT_EQ(HostSetU8(2, 0, 6, ProtocolModbusHostRtu), 1);
    ASSERT_EQ(HostSetText(3, 3, 3, "COM3:"), 65);
    ASSERT_EQ(HostSetU8(3, 0, 6, ProtocolModbusSlaveRtu), 1);
    const std::string block = HostPath(2, "/Modbus/THERMSIFC4-1.MRB");
    // Naming the owner's port puts a request block file into the Modbus directory of that app, so
    // its host polls on behalf of this one.
    ASSERT_EQ(HostSetText(kMaster, 127, 0, "COM2:"), 65);
    EXPECT_EQ(HostText(kMaster, 127, 0), "COM2:");
    MrbHeader h{};
    std::vector<uint8_t> area;
    ASSERT_TRUE(ReadMrbFile(("\\" + Dir(2).substr(1) + "\\Modbus\\THERMSIFC4-1.MRB").c_str(), &h, &area)) << block;
    // Bytes 4 and 5 hold this app's slot and array 123, so the block in the other app's directory
    // refers back to the master.
    const uint8_t expect[20] = {3, 6, 1, 2, kMaster, 123, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&h, expect, 20), 0);
    EXPECT_TRUE(area.empty());
    // The results the owner's host writes back are this app's statistics.
    const uint32_t good = Get<uint32_t>(kMaster, 124, 2), failed = Get<uint32_t>(kMaster, 124, 3);
    // A result of 0 counts as good and 255 as failed: one good and two failed here. The counters
    // read from array 124 are checked through array 2, so both addresses must show the same
    // numbers.
    ASSERT_EQ(Put<uint8_t>(kMaster, 100, 3, 0), 1);
    ASSERT_EQ(Put<uint8_t>(kMaster, 100, 3, 255), 1);
    ASSERT_EQ(Put<uint8_t>(kMaster, 100, 4, 255), 1);
    EXPECT_EQ(Get<uint32_t>(kMaster, 2, 4), good + 1);
    EXPECT_EQ(Get<uint32_t>(kMaster, 2, 5), failed + 2);
    // COM3: belongs to a slave, which cannot poll. The write itself still returns 65, but the
    // owner falls back to "None" and the block left with the earlier owner is deleted.
    ASSERT_EQ(HostSetText(kMaster, 127, 0, "COM3:"), 65);
    EXPECT_EQ(HostText(kMaster, 127, 0), "None");
    EXPECT_NE(access(block.c_str(), F_OK), 0);
}

TEST_F(ThermsTest, APortOwnerNameOfSixtyFourCharactersKeepsItsEnd)
{
    Start();
    Offline();
    // 5 + 59 = 64 characters, one more than a 64-byte field can hold together with its terminator.
    const std::string name = "COM2:" + std::string(59, 'x');
    ASSERT_EQ(name.size(), 64u);
    ASSERT_EQ(HostSetText(2, 3, 3, name.c_str()), 65);
    ASSERT_EQ(HostSetU8(2, 0, 6, ProtocolModbusHostRtu), 1);
    ASSERT_EQ(HostText(2, 3, 3), name);
    // The write takes the full name, yet the stored one ends after 63 characters, with byte 63
    // kept as the terminator.
    ASSERT_EQ(HostSetText(kMaster, 127, 0, name.c_str()), 65);
    EXPECT_EQ(HostText(kMaster, 127, 0), name.substr(0, 63));
    EXPECT_EQ(Master()->SettingsBlock().portOwner[63], 0);
}

TEST_F(ThermsTest, SettingsSurviveARestartAndTheOlderLayoutIsRead)
{
    Start();
    Offline();
    // Values from different places: the master's own settings, a limit, a recipient with its own
    // file, and a common app setting. Each has to come back by its own way after the restart.
    ASSERT_EQ(Put<uint8_t>(kMaster, 119, 9, 5), 1);
    ASSERT_EQ(Put<float>(kMaster, 125, 0, 99.0f), 4);
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 1, 1), 2);
    ASSERT_EQ(Put<uint8_t>(kMaster, 121, 0, 3), 1);
    ASSERT_EQ(HostSetU8(kMaster, 0, 2, 5), 1);
    // Writes the changes out now, so that the restart does not depend on a later save.
    SaveNow(kMaster);
    Restart();
    ASSERT_NE(Master(), nullptr);
    EXPECT_EQ(Get<uint8_t>(kMaster, 119, 9), 5);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 125, 0), 99.0f);
    EXPECT_EQ(Get<uint8_t>(kMaster, 121, 0), 3);
    EXPECT_EQ(HostU8(kMaster, 0, 2), 5);
    EXPECT_EQ(HostU8(kMaster, 0, 6), ProtocolNone);
    EXPECT_EQ(HostText(kMaster, 127, 0), "None");

    // Without "\Thermsdata.cfg" the settings come from byte 231 of the comm file.
    const std::string comm = HostPath(kMaster, "/MVar.cfg"), settings = HostPath(kMaster, "/Thermsdata.cfg");
    // HostPath gives the full path while root.read and root.write take one below the root, so the
    // root's length is cut off the front.
    std::string commBytes = root.read(comm.substr(root.path().size()));
    std::string block = root.read(settings.substr(root.path().size()));
    // The block has to be exactly one ThermsSettings, or the offset used below would patch some
    // other byte.
    ASSERT_EQ(block.size(), sizeof(ThermsSettings));
    // Makes sure that the resize to 231 only pads with zeros and cuts nothing off the real comm
    // settings.
    ASSERT_LE(commBytes.size(), 231u);
    // 6 differs from the 5 saved before, so reading 6 after the restart proves that the settings
    // came from the comm file.
    block[offsetof(ThermsSettings, address)] = 6;
    commBytes.resize(231, '\0');
    root.write(comm.substr(root.path().size()), commBytes + block);
    // The settings file has to go, since the block in the comm file is read only in its absence.
    std::remove(settings.c_str());
    Restart();
    EXPECT_EQ(Get<uint8_t>(kMaster, 119, 9), 6);
    EXPECT_EQ(HostU8(kMaster, 0, 2), 5);
}

TEST_F(ThermsTest, AFreshMasterRunsItsHostWithTheAnalyserDefaults)
{
    Start();
    // Looks the protocol up again on each call, because a write to 0.6 can replace the object or
    // leave none. The cast gives null for no protocol as well as for one of another type.
    auto host = [] { return dynamic_cast<CmbhProtocol*>(Master()->GetProtocol().get()); };
    ASSERT_NE(host(), nullptr);
    EXPECT_EQ(HostU8(kMaster, 0, 6), ProtocolModbusHostAscii);
    const MbhConfig c = host()->GetConfig();
    EXPECT_EQ(c.rtsOnDelayMs, 10);
    EXPECT_EQ(c.rtsOffDelayMs, 10);
    EXPECT_EQ(c.retries, 2);
    EXPECT_EQ(c.registerFormat, 0);
    EXPECT_EQ(c.pollDelayMs, 0);
    // A fresh master has exactly one block, its own, with function 255 and a trigger register that
    // lies in the master itself.
    ASSERT_EQ(host()->Blocks().size(), 1u);
    EXPECT_EQ(host()->Blocks()[0].request.function, 255);
    EXPECT_EQ(MrbGetTriggerRegister(host()->Blocks()[0].request).app, kMaster);
    const CommSettings s = Master()->CopySettings();
    EXPECT_EQ(s.baudCode, 3);
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.parity, 1);
    EXPECT_EQ(s.timeoutMs, 3000u);
    EXPECT_STREQ(s.portName, "None");
    // A change between the host codes keeps the host's settings; others leave no protocol.
    ASSERT_EQ(HostSetU8(kMaster, 0, 12, 1), 1);
    // ASCII to RTU changes the protocol but must carry over the register format 1 set just before.
    ASSERT_EQ(HostSetU8(kMaster, 0, 6, ProtocolModbusHostRtu), 1);
    ASSERT_NE(host(), nullptr);
    EXPECT_EQ(host()->GetConfig().registerFormat, 1);
    // The write is accepted and returns 1, although the master cannot run as a slave; the protocol
    // then reads back as none.
    ASSERT_EQ(HostSetU8(kMaster, 0, 6, ProtocolModbusSlaveRtu), 1);
    EXPECT_EQ(Master()->GetProtocol(), nullptr);
    EXPECT_EQ(HostU8(kMaster, 0, 6), ProtocolNone);
}

TEST_F(ThermsTest, TheChromatographClientIsTheMasterOnTcpWithItsOwnNames)
{
    // The same app class under another type number. Directory, device id and comm file name
    // differ, while the settings file keeps its name.
    Start(kAzrClientType);
    ASSERT_NE(Master(), nullptr);
    EXPECT_EQ(Dir(kMaster), "\\AZRClient-1");
    EXPECT_EQ(HostU8(kMaster, 0, 6), ProtocolModbusTcpClient);
    EXPECT_EQ(HostU8(kMaster, 0, 22), 1);
    EXPECT_STREQ(Master()->GetDeviceId(), "AZR Client");
    EXPECT_EQ(access(HostPath(kMaster, "/AZRClient.cfg").c_str(), F_OK), 0);
    EXPECT_EQ(access(HostPath(kMaster, "/Thermsdata.cfg").c_str(), F_OK), 0);
    // The TCP client has the same block of its own: function 255, triggered from the pointer
    // array.
    EXPECT_EQ(Master()->InheritedBlock().request.function, 255);
    EXPECT_EQ(MrbGetTriggerRegister(Master()->InheritedBlock().request).array, kThermsPointerArray);
    Offline();
    ASSERT_EQ(HostSetText(2, 3, 3, "COM2:"), 65);
    ASSERT_EQ(HostSetU8(2, 0, 6, ProtocolModbusHostRtu), 1);
    ASSERT_EQ(HostSetText(kMaster, 127, 0, "COM2:"), 65);
    // The block left with the port's owner is also named differently, with C0 where the
    // gas-analyser master has C4.
    EXPECT_EQ(access(HostPath(2, "/Modbus/THERMSIFC0-1.MRB").c_str(), F_OK), 0);
}

TEST_F(ThermsTest, ResultsAreCountedAndResetDataActsOnlyWithoutOwnStreams)
{
    Start();
    Offline();
    const uint32_t good = Get<uint32_t>(kMaster, 124, 2), failed = Get<uint32_t>(kMaster, 124, 3);
    // Any result other than 0 is a failure: 255 and 4 add two to the failed count, the 0 one to
    // the good count. 100.12 then shows the 4 written to 100.13, not the 255 written to 100.8.
    ASSERT_EQ(Put<uint8_t>(kMaster, 100, 3, 0), 1);
    ASSERT_EQ(Put<uint8_t>(kMaster, 100, 8, 255), 1);
    ASSERT_EQ(Put<uint8_t>(kMaster, 100, 13, 4), 1);
    EXPECT_EQ(Get<uint32_t>(kMaster, 124, 2), good + 1);
    EXPECT_EQ(Get<uint32_t>(kMaster, 124, 3), failed + 2);
    EXPECT_EQ(Get<uint8_t>(kMaster, 100, 12), 4);
    EXPECT_EQ(Put<uint8_t>(kMaster, 100, 12, 0), 0);  // read only

    // Gives stream 2 a value and a time, so that both a reset that must do nothing and one that
    // must clear have something to act on.
    ASSERT_EQ(Put<float>(kMaster, 104, kElC1, 70.0f), 4);
    ASSERT_EQ(Put<uint32_t>(kMaster, 108, 2, 1000u), 4);
    Master()->ResetData();
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 104, kElC1), 70.0f);  // 119.4 = 1: the streams are this app's
    // With 119.4 at 0 the same call clears the values as well as the time.
    ASSERT_EQ(Put<uint8_t>(kMaster, 119, 4, 0), 1);
    Master()->ResetData();
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 104, kElC1), 0.0f);
    EXPECT_EQ(Get<uint32_t>(kMaster, 108, 2), 0u);
}

// ---- Kinds 0 and 1 ---------------------------------------------------------------------------

class ThermsCycleTest : public ThermsTest {
protected:
    // Adds two enabled recipients at the addresses 7 and 8 to an offline master. This is why the
    // cycles below expect writes to the slaves 7 and 8 after the analyser's own requests.
    void SetUp() override
    {
        ThermsTest::SetUp();
        Start();
        Offline();
        ASSERT_EQ(Put<uint16_t>(kMaster, 107, 0, 1), 2);  // stream 1 counted
        ASSERT_EQ(Put<uint16_t>(kMaster, 107, 1, 2), 2);
        for (uint16_t n = 0; n < 2; ++n) {
            ASSERT_EQ(Put<uint8_t>(kMaster, 122, n, 1), 1);
            ASSERT_EQ(Put<uint8_t>(kMaster, 121, n, static_cast<uint8_t>(7 + n)), 1);
            ASSERT_EQ(Put<uint16_t>(kMaster, 111, n, n == 0 ? 3 : 1), 2);
        }
    }
    // Kept for the whole test, so acknowledged words and recorded writes carry over from one cycle
    // to the next.
    FakeAnalyser analyser;
};

// Settings to write and the requests that one cycle must then ask for, with those not run marked
// by "-".
struct PhaseCase {
    const char* what;
    std::vector<std::pair<uint16_t, uint8_t>> settings;  // 119.x, in order, on top of the case before
    std::vector<std::string> requests;                  // first cycle, nothing new
};

// The settings add up from case to case, but each list starts with 119.15, which sets the block
// enables anew. So 119.11 has to follow the kind, and the last case gets its component and
// acknowledge blocks back. The address 119.9 is not reset by the kind and is put back to 1 by
// hand.
const PhaseCase kPhases[] = {
    {"kind 0", {{15, 0}},
     {Req('R', 1, 3001, 88), Req('R', 1, 7001, 16, false), Req('R', 1, 7017, 24, false), Req('W', 1, 3058, 1, false)}},
    {"kind 1 with the 7200 block", {{15, 1}, {11, 1}},
     {Req('R', 1, 3001, 59), Req('R', 1, 7200, 8), Req('R', 1, 7001, 16, false), Req('R', 1, 7017, 24, false),
      Req('W', 1, 3058, 1, false)}},
    {"kind 0 without component and acknowledge blocks, address 3", {{15, 0}, {12, 0}, {14, 0}, {9, 3}},
     {Req('R', 3, 3001, 88), Req('R', 3, 7017, 24, false)}},
    {"kind 0 without a status block", {{15, 0}, {10, 0}, {9, 1}},
     {Req('R', 1, 7001, 16, false), Req('R', 1, 7017, 24, false), Req('W', 1, 3058, 1, false)}},
};

TEST_F(ThermsTest, PhasesFollowTheKindAndTheBlockEnables)
{
    Start();
    Offline();
    for (const PhaseCase& c : kPhases) {
        for (auto [index, v] : c.settings)
            ASSERT_EQ(Put<uint8_t>(kMaster, 119, index, v), 1);
        // Makes the status block due again, as the cases share one master and the cycle before has
        // just polled it.
        AdvanceSeconds(20);
        // A new analyser has no analysis waiting, so the blocks that depend on one are asked for
        // but not run.
        FakeAnalyser a;
        EXPECT_EQ(Compact(RunCycle(kMaster, a.Fn())), c.requests) << c.what;
    }
}

TEST_F(ThermsCycleTest, ANewAnalysisPassesInOneCycleAndReachesTheRecipientsInOrder)
{
    analyser.NewAnalysis(1, 90.0f);
    const uint32_t now = GetLocalSeconds();
    const auto seen = Compact(RunCycle(kMaster, analyser.Fn()));
    // The order is part of the check: status, components, remaining values, acknowledge, and only
    // then the recipients, who must get the finished analysis.
    const std::vector<std::string> expect = {Req('R', 1, 3001, 88), Req('R', 1, 7001, 16), Req('R', 1, 7017, 24),
                                             Req('W', 1, 3058, 1),  Req('W', 7, 2001, 44), Req('W', 8, 2001, 44)};
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(analyser.words[3058], 0);  // the new-data word written back cleared
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 90.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElStream), 1.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElSqrtGF), 0.8f);
    EXPECT_EQ(Get<uint32_t>(kMaster, 108, 1), now);
    // 117.0 counts the analyses taken for stream 1.
    EXPECT_EQ(Get<uint32_t>(kMaster, 117, 0), 1u);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 251, kElC1), 90.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 110, kElN2), 2.0f);
    // One acknowledge and two recipient writes. The loop starts at 1 to leave out the acknowledge,
    // which carries no analysis.
    ASSERT_EQ(analyser.writes.size(), 3u);
    for (size_t w = 1; w < 3; ++w) {
        ASSERT_EQ(analyser.writes[w].second.size(), 44u);
        EXPECT_FLOAT_EQ(analyser.writes[w].second[kElC1], 90.0f);
        EXPECT_FLOAT_EQ(analyser.writes[w].second[kElStream], 1.0f);
    }
    EXPECT_EQ(Get<uint8_t>(kMaster, 113, 1), 0);
    EXPECT_EQ(Get<uint8_t>(kMaster, 100, 12), 0);

    // The next second: nothing due, recipients asked for but not sent to.
    AdvanceSeconds(1);
    const std::vector<std::string> idle = {Req('R', 1, 3001, 88, false), Req('R', 1, 7001, 16, false),
                                           Req('R', 1, 7017, 24, false), Req('W', 1, 3058, 1, false),
                                           Req('W', 7, 2001, 44, false), Req('W', 8, 2001, 44, false)};
    EXPECT_EQ(Compact(RunCycle(kMaster, analyser.Fn())), idle);
}

TEST_F(ThermsCycleTest, AnAnalysisOutsideTheLimitsIsDroppedAndLeavesItsTime)
{
    analyser.NewAnalysis(1, 90.0f);
    RunCycle(kMaster, analyser.Fn());
    // Keeps the time of the good analysis, to show that the rejected one does not move it.
    const uint32_t taken = Get<uint32_t>(kMaster, 108, 1);
    // A full minute, so that the age in 108.5 must read 1.
    AdvanceSeconds(60);
    // 101.5 is just above the component maximum of 101, enough to have the whole analysis dropped.
    analyser.NewAnalysis(1, 101.5f);
    // Drops the writes of the first cycle, so that the count below covers the second alone.
    analyser.writes.clear();
    const auto seen = Compact(RunCycle(kMaster, analyser.Fn()));
    EXPECT_EQ(Get<uint8_t>(kMaster, 100, 11), 1);
    EXPECT_EQ(Get<uint32_t>(kMaster, 108, 1), taken);  // hosts see the last analysis taken
    EXPECT_EQ(Get<uint32_t>(kMaster, 108, 5), 1u);     // a minute old
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 90.0f);
    EXPECT_EQ(Get<uint32_t>(kMaster, 117, 0), 1u);
    EXPECT_EQ(Get<uint16_t>(kMaster, 126, 0), 0);
    // The analyser still gets its acknowledge, but the recipients are sent nothing from a rejected
    // analysis.
    ASSERT_EQ(analyser.writes.size(), 1u);  // the acknowledge only
    const std::string log = root.read("/qxData" + std::string("/") + Dir(kMaster).substr(1) + "/Error.log");
    EXPECT_NE(log.find("Component 5 (C1) limit violation: 101.5000 (0.0000,101.0000)"), std::string::npos);
}

TEST_F(ThermsCycleTest, TimeDetectionNeedsASecondSightOfChangedWords)
{
    ASSERT_EQ(Put<uint8_t>(kMaster, 119, 16, 1), 1);
    analyser.NewAnalysis(1, 80.0f);
    // Clears the new-data word that NewAnalysis sets, so that only the changed time words can
    // start the component read.
    analyser.words[3001 + 57] = 0;
    for (uint16_t i = 40; i < 45; ++i)
        analyser.words[3001 + i] = i;
    // Compares the whole text, so a request listed with a leading "-" does not count as run.
    auto ran = [](const std::vector<std::string>& seen, const std::string& r) {
        return std::find(seen.begin(), seen.end(), r) != seen.end();
    };
    // The first cycle has nothing to compare with and can only remember the words.
    auto seen = Compact(RunCycle(kMaster, analyser.Fn()));
    EXPECT_FALSE(ran(seen, Req('R', 1, 7001, 16))) << "the first sight starts nothing";
    AdvanceSeconds(10);
    seen = Compact(RunCycle(kMaster, analyser.Fn()));
    EXPECT_FALSE(ran(seen, Req('R', 1, 7001, 16))) << "unchanged words";
    AdvanceSeconds(10);
    // One changed word out of the five is enough. The read then runs and the values are stored
    // within the same cycle.
    analyser.words[3001 + 44] = 99;
    seen = Compact(RunCycle(kMaster, analyser.Fn()));
    EXPECT_TRUE(ran(seen, Req('R', 1, 7001, 16)));
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 80.0f);
}

// Each case breaks one condition for taking an analysis. The acknowledge has to follow all the
// same, or the new-data word would stay set at the analyser.
TEST_F(ThermsCycleTest, AnalysesOfStreamsOwnedElsewhereOrInvalidAreNotTaken)
{
    struct Case {
        const char* what;
        uint16_t stream, flags, valid;
        uint8_t owner;
    };
    const Case cases[] = {
        {"stream 5", 5, 0, 1, kMaster},
        {"flag bit 14", 1, 0x4000, 1, kMaster},
        {"not valid", 1, 0, 0, kMaster},
        {"stream owned by another app", 2, 0, 1, 9},
    };
    for (const Case& c : cases) {
        // 119.1 names the owner of stream 2. It is written in each case, so that no owner carries
        // over from the case before.
        ASSERT_EQ(Put<uint8_t>(kMaster, 119, 1, c.owner), 1);
        analyser.NewAnalysis(c.stream, 70.0f);
        // These words must be set after NewAnalysis, so that the flags and the valid word of the
        // case are the ones that stand.
        analyser.words[3001 + 45] = c.flags;
        analyser.words[3001 + 58] = c.valid;
        AdvanceSeconds(10);
        RunCycle(kMaster, analyser.Fn());
        // The arrays 103 to 106 are the streams 1 to 4. All are checked, so an analysis put under
        // the wrong stream would show up too.
        for (uint8_t a = 103; a <= 106; ++a)
            EXPECT_FLOAT_EQ(Get<float>(kMaster, a, kElC1), 0.0f) << c.what;
        EXPECT_EQ(analyser.words[3058], 0) << c.what;  // the word is acknowledged all the same
    }
}

// ---- Kind 2 ------------------------------------------------------------------------------------

TEST_F(ThermsCycleTest, KindTwoPollsStreamBlocksAndTakesAChangedStreamOnce)
{
    ASSERT_EQ(Put<uint8_t>(kMaster, 119, 15, 2), 1);
    analyser.words[3140] = 114;  // "114": code 14, N2
    analyser.words[3141] = 0;    // C1
    // Marks the remaining slots as unused; a 0 left there would name C1 again.
    for (uint16_t i = 2; i < 16; ++i)
        analyser.words[3140 + i] = 255;
    // The first two floats of a stream block are its time, so slot n stands at 7623 + n.
    analyser.floats[7621] = 123456.0f;  // the stream's time values
    analyser.floats[7622] = 7890.0f;
    analyser.floats[7623] = 3.0f;       // slot 0 (N2)
    analyser.floats[7624] = 88.0f;      // slot 1 (C1)
    // Offset 15 is the heating value and 16 the gravity. Slot 13 would fall on 7621 + 15 too, so
    // the block itself has room for the slots 0 to 12 only.
    analyser.floats[7621 + 15] = 1010.0f;
    analyser.floats[7621 + 16] = 0.6f;
    const auto seen = Compact(RunCycle(kMaster, analyser.Fn()));
    // The four stream blocks lie 20 floats apart from 7621 on. Kind 2 has no acknowledge write, so
    // the recipients follow directly.
    const std::vector<std::string> expect = {Req('R', 1, 3140, 16), Req('R', 1, 7621, 20), Req('R', 1, 7641, 20),
                                             Req('R', 1, 7661, 20), Req('R', 1, 7681, 20), Req('W', 7, 2001, 44),
                                             Req('W', 8, 2001, 44)};
    EXPECT_EQ(seen, expect);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 88.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElN2), 3.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElBTU), 1010.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 104, kElC1), 0.0f);  // streams whose time stayed
    EXPECT_EQ(Get<uint16_t>(kMaster, 101, 0), 14);
    EXPECT_EQ(Get<uint32_t>(kMaster, 117, 0), 1u);

    // The same time values: not taken again; a change of the second value is.
    AdvanceSeconds(10);
    // A new value under an old time must be ignored; stream 1 keeps 88.
    analyser.floats[7624] = 77.0f;
    RunCycle(kMaster, analyser.Fn());
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 88.0f);
    AdvanceSeconds(10);
    // Only the second time value moves, which shows that both are compared. The 77 is now taken
    // and the count goes to 2.
    analyser.floats[7622] = 7891.0f;
    RunCycle(kMaster, analyser.Fn());
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 77.0f);
    EXPECT_EQ(Get<uint32_t>(kMaster, 117, 0), 2u);
}

TEST_F(ThermsCycleTest, KindTwoExtraValuesFollowTheStreamBlock)
{
    ASSERT_EQ(Put<uint8_t>(kMaster, 119, 15, 2), 1);
    for (uint16_t s : {24, 25, 26})
        ASSERT_EQ(Put<uint8_t>(kMaster, 119, s, 0), 1);  // stream 1 only
    ASSERT_EQ(Put<uint8_t>(kMaster, 119, 27, 1), 1);
    // The addresses of the extra values. As they are neighbours, one read of two values is
    // expected below for both.
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 2, 7801), 2);
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 3, 7802), 2);
    for (uint16_t i = 0; i < 16; ++i)
        analyser.words[3140 + i] = 255;
    // Slot 0 lies in the stream block, while the slots 13 and 14 are filled from 7801 and 7802. An
    // analysis is complete only with both reads.
    analyser.words[3140] = 0;  // slot 0 C1
    analyser.words[3153] = 1;  // slot 13 C2 (an extra value)
    analyser.words[3154] = 2;  // slot 14 C3
    analyser.floats[7621] = 111111.0f;
    analyser.floats[7623] = 90.0f;
    analyser.floats[7801] = 4.0f;
    analyser.floats[7802] = 2.5f;
    auto seen = Compact(RunCycle(kMaster, analyser.Fn()));
    // The changed time is seen here, but the extra values are not there yet, so the recipients are
    // asked for and not sent to.
    EXPECT_EQ(seen, (std::vector<std::string>{Req('R', 1, 3140, 16), Req('R', 1, 7621, 20),
                                              Req('W', 7, 2001, 44, false), Req('W', 8, 2001, 44, false)}));
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 0.0f);  // waits for its extra values
    // The extra read does not wait for the poll interval; it runs in the next cycle, a second
    // later.
    AdvanceSeconds(1);
    seen = Compact(RunCycle(kMaster, analyser.Fn()));
    // Entry 0 is skipped here; the extra read must come second in the cycle and cover both values.
    EXPECT_EQ(seen[1], Req('R', 1, 7801, 2));
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 133, 1), 2.5f);
    // All three components arrive together, C1 from the block read a cycle earlier and C2 and C3
    // from the extra values.
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC1), 90.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC2), 4.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 103, kElC3), 2.5f);
}

}  // namespace
