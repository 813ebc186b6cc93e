// Communication apps in a running table: defaults by app number, the
// settings registers, the configuration file, port names and protocol
// changes by register write.
#include "CommFixture.h"
#include "commApp/CommLock.h"

namespace {

using namespace qx::test;

class CommAppTest : public CommTest {};

// "\Comm.cfg": header, settings record, nothing else without a protocol.
CommSettings ReadSettingsFile(const TempRoot& root, const std::string& dir, std::string* bytes = nullptr)
{
    const std::string b = root.read("/qxData" + dir + "/Comm.cfg");
    if (bytes)
        *bytes = b;
    // Starts as zeros, and a file too short for header and record leaves it so. Callers that poll
    // can therefore treat a file still being written as not matching yet.
    CommSettings s{};
    // The record starts at byte 3, after the header, so it is copied out instead of read in place
    // through a misaligned pointer.
    if (b.size() >= 3 + sizeof s)
        std::memcpy(&s, b.data() + 3, sizeof s);
    return s;
}

TEST_F(CommAppTest, TheDefaultTableBuildsThreeCommunicationAppsWithTheirDefaults)
{
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    struct Expect {
        uint8_t slot;
        const char* name;
        const char* port;
        uint8_t protocol;
    };
    const Expect expect[] = {
        {1, "Quorralix/TCP", "9999", ProtocolQxTcp},
        {2, "Quorralix/USB", "USB1:", ProtocolQxLocal},
        {3, "Quorralix/COM0:", "COM0:", ProtocolQxLocal},
    };
    for (const Expect& e : expect) {
        CcommApp* app = Comm(e.slot);
        ASSERT_NE(app, nullptr) << int(e.slot);
        EXPECT_EQ(app->GetType(), 3);
        const CommSettings s = app->CopySettings();
        EXPECT_STREQ(s.name, e.name);
        EXPECT_STREQ(s.portName, e.port);
        EXPECT_EQ(s.protocol, e.protocol);
        EXPECT_EQ(s.constant4, 4);
        EXPECT_EQ(s.constant9, 9);
        // Protocols not in this program: no protocol object, no port.
        EXPECT_EQ(app->GetProtocol(), nullptr);
        // The protocol code is a setting and reads back even though no protocol object was made
        // for it.
        EXPECT_EQ(HostU8(e.slot, 0, 6), e.protocol);
        EXPECT_EQ(HostU8(e.slot, 0, 40), 255);
    }
    const CommSettings com0 = Comm(3)->CopySettings();
    EXPECT_EQ(com0.baudCode, 1);
    EXPECT_EQ(com0.dataBits, 8);
    EXPECT_EQ(com0.stopBits, 1);
    EXPECT_EQ(com0.timeoutMs, 1000u);
    // No protocol object means no thread either.
    EXPECT_TRUE(ProtocolThreads().empty());
}

TEST_F(CommAppTest, SavedFilesKeepTheirSettingsWithinTheRulesOfEachSlot)
{
    // Writes a settings file as an earlier run would have left it. Data bits 7 and parity 2 are
    // the same in every file, so a slot that forces its own values can be told from one that keeps
    // the file's.
    auto file = [&](const char* dir, const char* port, uint8_t protocol, uint8_t baud) {
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "%s", port);
        std::snprintf(s.name, sizeof s.name, "Saved %s", dir);
        s.protocol = protocol;
        s.baudCode = baud;
        s.dataBits = 7;
        s.parity = 2;
        // The length is given because the third header byte is zero; without it the string would
        // end after two bytes and the record would be shifted.
        std::string bytes("\x03\x05\x00", 3);
        bytes.append(reinterpret_cast<const char*>(&s), sizeof s);
        root.write(std::string("/qxData/") + dir + "/Comm.cfg", bytes);
    };
    file("Comm-1", "5020", 12, 4);
    file("Comm-3", "COM0:", 5, 6);
    file("Comm-4", "COM2:", 9, 6);
    // The files must be in place before this call, as the apps are built here. The extra row
    // becomes slot 4, after the System app in slot 0 and the three communication apps.
    StartCommTable({{3, "Dir = \\Comm-4"}});
    // Slot 1 on a TCP port number: only the protocol is forced.
    CommSettings s = Comm(1)->CopySettings();
    EXPECT_STREQ(s.portName, "5020");
    EXPECT_STREQ(s.name, "Saved Comm-1");
    // The file asked for protocol 12; port and name from the same file are kept.
    EXPECT_EQ(s.protocol, ProtocolQxTcp);
    // Slot 3 on the local port always restarts at 2400 baud, protocol 0.
    s = Comm(3)->CopySettings();
    EXPECT_STREQ(s.portName, "COM0:");
    EXPECT_EQ(s.protocol, ProtocolQxLocal);
    // The file had baud code 6, 7 data bits and parity 2; none of them survives in this slot.
    EXPECT_EQ(s.baudCode, 1);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(s.parity, 0);
    // Other slots keep the file; protocol 9 gets the baud's least response
    // delay at once.
    s = Comm(4)->CopySettings();
    EXPECT_STREQ(s.portName, "COM2:");
    EXPECT_EQ(s.protocol, 9);
    EXPECT_EQ(s.baudCode, 6);
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.responseDelayMs, 1);
}

TEST_F(CommAppTest, TheConfigurationFileHasTheHeaderAndTheSettingsRecord)
{
    StartCommTable({{3, "Dir = \\Comm-4"}});
    ASSERT_GT(HostSetText(4, 3, 3, "COM2:"), 0);
    ASSERT_EQ(HostSetU8(4, 0, 2, 5), 1);
    // Saves at once, so the file can be checked without waiting for the delayed write.
    SaveNow(4);
    std::string bytes;
    const CommSettings s = ReadSettingsFile(root, "/Comm-4", &bytes);
    ASSERT_EQ(bytes.size(), 3u + 160u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x03\x05\x00", 3));
    EXPECT_STREQ(s.portName, "COM2:");
    EXPECT_EQ(s.baudCode, 5);
    EXPECT_EQ(s.constant4, 4);
    EXPECT_EQ(s.constant9, 9);
    // A change is saved 100 ms after the write, without an explicit save.
    ASSERT_EQ(HostSetU8(4, 0, 3, 7), 1);
    // Polls the file, because the write is made by another thread. The limit is far above the 100
    // ms, to leave room on a slow machine.
    EXPECT_TRUE(WaitFor([&] { return ReadSettingsFile(root, "/Comm-4").dataBits == 7; }, 3000));
}

struct PortNameCase {
    const char* written;
    const char* stored;
};

TEST_F(CommAppTest, PortNamesAreTrimmedCheckedAndKeptToOneApp)
{
    StartCommTable({{3, "Dir = \\Comm-4"}, {3, "Dir = \\Comm-5"}});
    // 65534 is kept and 70001, too large for a TCP port, is not. The last number has 20 digits and
    // does not fit 64 bits, so it catches a conversion that wraps round to a valid port.
    const PortNameCase cases[] = {
        {"  COM2:", "COM2:"},
        {"\t\"COM1:\" \t", "COM1:"},
        {"host\\502", "host/502"},
        {"70001", "None"},
        {"65534", "65534"},
        {"99999999999999999999", "None"},
    };
    for (const PortNameCase& c : cases) {
        // The answer is 65, the full text size, even where "None" is stored: a bad name is not
        // refused here but replaces the old one.
        EXPECT_EQ(HostSetText(4, 3, 3, c.written), 65) << c.written;
        EXPECT_STREQ(Comm(4)->CopySettings().portName, c.stored) << c.written;
    }
    // A name another communication app uses gives "None".
    ASSERT_EQ(HostSetText(4, 3, 3, "5000"), 65);
    // Slot 4 already holds "5000", so slot 5 must not get it.
    ASSERT_EQ(HostSetText(5, 3, 3, "5000"), 65);
    EXPECT_STREQ(Comm(5)->CopySettings().portName, "None");
    EXPECT_EQ(Comm(4)->FindPortOwner("5000"), 4);
    // Slot 5 stores "None" at this point, yet no owner is found: "None" is not a port and any
    // number of apps may hold it.
    EXPECT_EQ(Comm(4)->FindPortOwner("none"), 0);
    // Its own name again is its own.
    ASSERT_EQ(HostSetText(4, 3, 3, "5000"), 65);
    EXPECT_STREQ(Comm(4)->CopySettings().portName, "5000");
}

// The read hides the local port and a serial port the board lacks; a write
// naming a serial port the board lacks is refused and changes nothing (it
// would read back empty and never open).
TEST_F(CommAppTest, ThePortNameReadHidesTheLocalPortAndAPortTheBoardLacksIsRefused)
{
    // The stub System app answers the port count from this variable, so the test can change the
    // board while the apps run.
    g_comPorts.store(2);
    StartCommTable({{3, "Dir = \\Comm-4"}});
    // The rows build on each other: the two refused writes expect "COM2:" because the row before
    // them stored it. Reordering the rows changes the expected values.
    const struct {
        const char* written;
        int answer;
        const char* read;
        const char* stored;
    } cases[] = {
        {"COM0:", 65, "", "COM0:"},
        {"COM2:", 65, "COM2:", "COM2:"},
        {"COM3:", 0, "COM2:", "COM2:"},
        {" COM9: ", 0, "COM2:", "COM2:"},
        {"LCD0:", 65, "LCD0:", "LCD0:"},
        {"7000", 65, "7000", "7000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostSetText(4, 3, 3, c.written), c.answer) << c.written;
        EXPECT_EQ(HostText(4, 3, 3), c.read) << c.written;
        EXPECT_STREQ(Comm(4)->CopySettings().portName, c.stored) << c.written;
    }
    // A name stored when the board had the port reads empty without it.
    g_comPorts.store(4);
    // Accepted only because the board now has four ports; with two the same name was refused
    // above.
    ASSERT_EQ(HostSetText(4, 3, 3, "COM3:"), 65);
    EXPECT_EQ(HostText(4, 3, 3), "COM3:");
    g_comPorts.store(2);
    // Only the read depends on the port count. The stored name stays, so it shows again once the
    // port is back.
    EXPECT_EQ(HostText(4, 3, 3), "");
    EXPECT_STREQ(Comm(4)->CopySettings().portName, "COM3:");
}

TEST_F(CommAppTest, SettingsRegistersStoreAndAnswer)
{
    StartCommTable({{3, "Dir = \\Comm-4"}});
    // Plain one-byte settings; each gets its index plus one, so 0.15 must read back 16. Index 6 is
    // left out because writing it changes the protocol.
    for (uint16_t index : {1, 2, 3, 4, 5, 15, 19, 22, 24, 27, 36, 38}) {
        ASSERT_EQ(HostSetU8(4, 0, index, static_cast<uint8_t>(index + 1)), 1) << index;
        EXPECT_EQ(HostU8(4, 0, index), index + 1) << index;
    }
    // Without a protocol: refused or answered 0 as listed.
    EXPECT_EQ(HostSetU8(4, 0, 20, 1), 0);
    EXPECT_EQ(HostSetU8(4, 0, 23, 1), 0);
    EXPECT_EQ(HostSetU8(4, 0, 40, 1), 0);
    EXPECT_EQ(HostSetU8(4, 0, 39, 1), 0);
    // A value of 0 is a real one-byte answer, unlike the -1 for 0.99 below, where no byte came
    // back.
    EXPECT_EQ(HostU8(4, 0, 23), 0);
    EXPECT_EQ(HostU8(4, 0, 14), 0);
    EXPECT_EQ(HostU8(4, 0, 99), -1);
    // 1.3 carries the low half of the time-out.
    {
        // The settings are changed in place, so the app's lock is held. The block ends before the
        // host writes below, which releases it.
        AppLockHold lock(Comm(4));
        Comm(4)->Settings().timeoutMs = 0x00030000u;
    }
    ASSERT_EQ(HostSetU16(4, 1, 3, 500), 2);
    // 500 is 0x01F4 and replaces only the low half; the 0x0003 set above stays in the high half.
    EXPECT_EQ(Comm(4)->CopySettings().timeoutMs, 0x000301F4u);
    EXPECT_EQ(HostU16(4, 1, 3), 500);
    EXPECT_EQ(HostSetU16(4, 1, 14, 1), 0);
    EXPECT_EQ(HostU16(4, 1, 7), 0);
    EXPECT_EQ(AppRegisterGetType(4, 1), RegTypeUINT);
    // The activity register reference.
    const Register act{4, 100, 0};
    ASSERT_EQ(AppRegisterSet(4, 4, 0, &act, sizeof act, RegOrigin::Host), 4);
    Register back{};
    ASSERT_EQ(AppRegisterGet(4, 4, 0, &back, sizeof back, RegOrigin::Host), 4);
    // The register reference is stored and returned as it was written, 4 bytes each way.
    EXPECT_EQ(back, act);
}

TEST_F(CommAppTest, TheProtocolTablesAnswerByRow)
{
    StartCommTable();
    CcommApp* app = Comm(1);
    char name[65];
    // The return value is the length of the name. Row 0 has code 17 and no better name than that
    // number, so the length is 2.
    EXPECT_EQ(app->GetProtocolName(0, name), 2);
    EXPECT_STREQ(name, "17");
    uint8_t code = 0;
    ASSERT_TRUE(app->GetProtocolCode(11, &code));
    EXPECT_EQ(code, 51);
    ASSERT_TRUE(app->GetProtocolCode(0, &code));
    EXPECT_EQ(code, 17);
    // Row 17 still has a name, row 18 is past the end. Both functions must refuse it, and so must
    // the host registers below.
    EXPECT_FALSE(app->GetProtocolCode(18, &code));
    EXPECT_EQ(app->GetProtocolName(18, name), 0);
    // Arrays 5 and 6 show the same tables to a host, with the register index as the row.
    EXPECT_EQ(HostU8(1, 5, 11), 51);
    EXPECT_EQ(HostText(1, 6, 17), "Ethernet-Serial Passthrough");
    EXPECT_EQ(HostText(1, 6, 0), "17");
    EXPECT_EQ(HostU8(1, 5, 18), -1);
    EXPECT_STREQ(app->GetDeviceId(), "QUORRALIX ");
}

TEST_F(CommAppTest, TheNameFallsBackToTheProtocolNameThenTheCatalogName)
{
    StartCommTable({{3, "Dir = \\Comm-4"}});
    char name[65];
    Comm(4)->GetName(name);
    EXPECT_STREQ(name, "Communications-3");  // protocol 255: the catalog name
    ASSERT_EQ(HostSetU8(4, 0, 6, 12), 1);
    Comm(4)->GetName(name);
    EXPECT_STREQ(name, "Modbus/TCP Server");
    ASSERT_EQ(HostSetU8(4, 0, 6, 99), 1);  // a code without a row
    Comm(4)->GetName(name);
    EXPECT_STREQ(name, "Communications-3");
    // The code is still 99 here; the app's own name wins before protocol or catalog is looked at.
    Comm(4)->SetName("Field radio");
    Comm(4)->GetName(name);
    EXPECT_STREQ(name, "Field radio");
}

TEST_F(CommAppTest, TheResponseDelayRisesToTheLeastOfTheBaudForModbusHostsOnly)
{
    StartCommTable({{3, "Dir = \\Comm-4"}});
    ASSERT_EQ(HostSetU8(4, 0, 6, 9), 1);
    // A delay of 0 is accepted as written; the baud write that follows raises it to 36.
    ASSERT_EQ(HostSetU16(4, 1, 10, 0), 2);
    ASSERT_EQ(HostSetU8(4, 0, 2, 0), 1);
    EXPECT_EQ(HostU16(4, 1, 10), 36);
    ASSERT_EQ(HostSetU8(4, 0, 2, 7), 1);
    // The delay is set back to 1 because a faster baud only lowers the least value, not a delay
    // already above it. At baud code 7, 1 is enough and stays.
    ASSERT_EQ(HostSetU16(4, 1, 10, 1), 2);
    EXPECT_EQ(HostU16(4, 1, 10), 1);
    ASSERT_EQ(HostSetU8(4, 0, 2, 9), 1);  // out of range: as 9600
    EXPECT_EQ(HostU16(4, 1, 10), 5);
    // 100 is above the least of 5, so it is kept: the rule raises a delay but does not cap it.
    ASSERT_EQ(HostSetU16(4, 1, 10, 100), 2);
    EXPECT_EQ(HostU16(4, 1, 10), 100);
    ASSERT_EQ(HostSetU8(4, 0, 6, 5), 1);
    ASSERT_EQ(HostSetU16(4, 1, 10, 0), 2);
    ASSERT_EQ(HostSetU8(4, 0, 2, 0), 1);
    // With protocol 5 the same baud code 0 that forced 36 above leaves the delay at 0.
    EXPECT_EQ(HostU16(4, 1, 10), 0);
}

TEST_F(CommAppTest, AProtocolCodeWriteReplacesTheProtocolAndItsThread)
{
    StartCommTable({{3, "Dir = \\Comm-4"}});
    ASSERT_EQ(HostSetU8(4, 0, 6, kProbeQuick), 1);
    ProbeProtocol* first = Probe(4);
    ASSERT_NE(first, nullptr);
    // Run is called on the protocol's own thread, so its counter may lag behind the register
    // write.
    EXPECT_TRUE(WaitFor([&] { return first->runs.load() >= 1; }, 3000));
    std::vector<std::string> threads = ProtocolThreads();
    // Run of this probe returns at once, yet its thread must still be listed as active: the thread
    // is not over when Run is.
    ASSERT_EQ(threads.size(), 1u);
    // The name is "P:" and the app's name, which falls back to the catalog name because code 200
    // has no name of its own.
    EXPECT_EQ(threads[0], "P:Communications-3");
    // The same code changes nothing.
    ASSERT_EQ(HostSetU8(4, 0, 6, kProbeQuick), 1);
    // The same pointer proves that the object was kept and not rebuilt.
    EXPECT_EQ(Probe(4), first);

    ASSERT_EQ(HostSetU8(4, 0, 6, kProbeServe), 1);
    ProbeProtocol* second = Probe(4);
    ASSERT_NE(second, nullptr);
    // Only the address of the first probe is compared. It may not be used after the code change,
    // as its object is deleted.
    EXPECT_NE(second, first);
    EXPECT_EQ(ProbeProtocol::Live().load(), 1);  // the old object is gone
    EXPECT_TRUE(WaitFor([&] { return second->runs.load() >= 1; }, 3000));
    EXPECT_EQ(ProtocolThreads().size(), 1u);
    // Registers of the protocol answer first.
    uint32_t runs = 0;
    // Array 7 is known to the probe, not to the app, so an answer shows that the dispatch reaches
    // the protocol.
    EXPECT_EQ(AppRegisterGet(4, 7, 0, &runs, sizeof runs, RegOrigin::Host), 4);
    EXPECT_EQ(AppRegisterGetType(4, 7), RegTypeULONG);

    // Codes without a class in this program leave the app without one.
    for (uint8_t code : {15, 18, 0, 10}) {
        ASSERT_EQ(HostSetU8(4, 0, 6, code), 1);
        // The last probe is dropped with the first of these codes, while the register still reads
        // back whatever code was written.
        EXPECT_EQ(Comm(4)->GetProtocol(), nullptr) << int(code);
        EXPECT_EQ(HostU8(4, 0, 6), code);
    }
    EXPECT_EQ(ProbeProtocol::Live().load(), 0);
    EXPECT_TRUE(WaitFor([] { return ProtocolThreads().empty(); }, 3000));
}

TEST_F(CommAppTest, HoldingArraysLiveBehindTheCommunicationRegisters)
{
    StartCommTable({{3, "Dir = \\Comm-4"}});
    // No "\Holding.cfg": no arrays.
    EXPECT_EQ(HostU16(4, 144, 255), 0);
    ASSERT_EQ(HostSetU16(4, 144, 255, 25), 2);
    // 25 is accepted but cut to 20, the size of the map, so the last array is number 19.
    EXPECT_EQ(HostU16(4, 144, 255), 20);
    EXPECT_EQ(HostU8(4, 140, 19), 1);
    // Gives array 2 three registers. Its values are then in register array 102 and its texts in
    // 122, that is 100 and 120 plus the array number.
    ASSERT_EQ(HostSetU16(4, 144, 2, 3), 2);
    ASSERT_EQ(HostSetU8(4, 142, 2, 1), 1);  // Int16
    const int16_t v = -7;
    ASSERT_EQ(AppRegisterSet(4, 102, 1, &v, sizeof v, RegOrigin::Host), 2);
    int16_t back = 0;
    ASSERT_EQ(AppRegisterGet(4, 102, 1, &back, sizeof back, RegOrigin::Host), 2);
    EXPECT_EQ(back, -7);
    EXPECT_EQ(AppRegisterGetType(4, 102), RegTypeSINT);
    // Until a text is written, the name is made from the kind and the index.
    EXPECT_EQ(HostText(4, 122, 1), " Int16-1");
    ASSERT_EQ(HostSetText(4, 122, 1, "Level"), 65);
    EXPECT_EQ(HostText(4, 122, 1), "Level");
    SaveNow(4);
    EXPECT_EQ(root.read("/qxData/Comm-4/Holding.cfg").size(), 3u + 76u);
    // A head of 72 bytes, then 2 value bytes and 65 text bytes for each of the 3 registers, then 7
    // closing bytes: 280 in all.
    EXPECT_EQ(root.read("/qxData/Comm-4/Hold02.hr").size(), 72u + 3 * (2 + 65) + 7);
    EXPECT_EQ(root.read("/qxData/Comm-4/Holding.cfg").substr(0, 3), std::string("\x03\x05\x00", 3));
}

}  // namespace

namespace {

using namespace qx::test;

TEST_F(CommAppTest, AStoredCountAboveTheTwentyArraysOfTheMapIsCutAndReported)
{
    HoldSettings s{};
    // Ten more than the map can hold; the app must cut this count when it loads the file.
    s.arrayCount = 30;
    root.write("/qxData/Comm-4/Holding.cfg",
               std::string("\x03\x05\x00", 3) + std::string(reinterpret_cast<const char*>(&s), sizeof s));
    HoldArrayHead head{};
    head.header = FileHeader3{3, 5};
    head.kind = 5;
    head.count = 2;
    const std::string array(reinterpret_cast<const char*>(&head), sizeof head);
    // The number in the file name is hexadecimal: 13 is array 19, the last one served. Two
    // registers of one byte and a 65-byte text follow the head, then the 7 closing bytes.
    root.write("/qxData/Comm-4/Hold13.hr", array + std::string(2 * (1 + 65), '\0') + std::string("\x0A\x03\x00\x07\x00\x00\x00", 7));
    // Arrays past the map are not the app's to serve, nor to delete.
    root.write("/qxData/Comm-4/Hold1A.hr", array);
    // Empties the log first, so the message found below can only come from this start.
    DrainSystemLog();
    StartCommTable({{3, "Dir = \\Comm-4"}});
    EXPECT_EQ(HostU16(4, 144, 255), 20);
    // Cutting the count must not lose the arrays within the map: array 19 still has its 2
    // registers.
    EXPECT_EQ(HostU16(4, 144, 19), 2);
    EXPECT_NE(DrainSystemLog().find("App# 4 ERROR - defaulted corrupt holding registers"), std::string::npos);
    SaveNow(4);
    // The count is at byte 65 of the settings, after the 3 header bytes. 0x14 is 20, so the cut
    // count is what gets saved.
    EXPECT_EQ(root.read("/qxData/Comm-4/Holding.cfg").substr(3 + 65, 1), std::string(1, '\x14'));
    EXPECT_EQ(root.read("/qxData/Comm-4/Hold1A.hr"), array);
}

}  // namespace
