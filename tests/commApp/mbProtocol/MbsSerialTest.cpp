// The Modbus slave on a serial line (a pseudo-terminal): libmodbus as the
// master against the RTU slave, hand-made frames against the ASCII slave,
// broadcasts, the answer lock, bad frames, silent windows, the settings
// file in both layouts and maps reloaded while the slave runs.
#include <thread>

#include "MbFixture.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "qxBaseApp/FileHeaders.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

std::string Rtu(const std::string& frame)
{
    std::string f = frame + "  ";
    MbRtuAppendCrc(reinterpret_cast<uint8_t*>(f.data()), static_cast<uint32_t>(frame.size()));
    return f;
}

std::string Ascii(const std::string& frame)
{
    char text[600];
    const uint32_t n = MbAsciiEncode(reinterpret_cast<const uint8_t*>(frame.data()),
                                     static_cast<uint32_t>(frame.size()), text, sizeof text);
    return std::string(text, n);
}

class MbsSerialTest : public MbTest {
protected:
    void SetUp() override
    {
        MbTest::SetUp();
        ASSERT_TRUE(pty.ok());
        pty.mapAs("COM4:");
    }
    void StartSlave(uint8_t code, uint16_t timeoutMs = 5000)
    {
        StartApps();
        WriteMap("floats.MRM", MapHeader(MrmFloat, 100, 4), Refs(kHold, kFloats, 0, 4));
        WriteMap("u16.MRM", MapHeader(MrmU16, 200, 10), Refs(kHold, kUint16s, 0, 10));
        WriteMap("bits.MRM", MapHeader(MrmBit, 0, 10), Refs(kHold, kBytes, 0, 10));
        SelectProtocol(code, "COM4:", timeoutMs);
        ASSERT_TRUE(WaitServing());
        ASSERT_NE(Slave(), nullptr);
    }
    // A settings write makes the slave reopen its line: wait for it.
    void SetAndReopen(uint8_t array, uint16_t index, uint16_t value)
    {
        const uint32_t before = Slave()->ReopenCount();
        if (array == 0)
            ASSERT_EQ(HostSetU8(kMb, array, index, static_cast<uint8_t>(value)), 1);
        else
            ASSERT_EQ(HostSetU16(kMb, array, index, value), 2);
        ASSERT_TRUE(WaitFor([&] { return Slave()->ReopenCount() > before && Slave()->IsServing(); }, 5000));
    }
    // One frame out, what came back within the time.
    std::string Exchange(const std::string& bytes, size_t want, int ms = 1500)
    {
        EXPECT_TRUE(pty.write(bytes));
        return pty.read(want, ms);
    }

    PtyPair pty;
};

TEST_F(MbsSerialTest, LibmodbusReadsAndWritesThroughTheMaps)
{
    StartSlave(ProtocolModbusSlaveRtu);
    SetAndReopen(0, 12, kMbFormatMB16);
    SetFloat(kFloats, 0, 1.5f);
    SetFloat(kFloats, 1, 123.25f);
    SetU16(kUint16s, 3, 4321);
    RtuPeer peer(pty.masterFd());
    ASSERT_NE(peer.ctx, nullptr);

    uint16_t regs[8] = {};
    ASSERT_EQ(modbus_read_registers(peer.ctx, 100, 4, regs), 4);
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(regs), 1.5f);
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(regs + 2), 123.25f);
    ASSERT_EQ(modbus_read_input_registers(peer.ctx, 203, 1, regs), 1);
    EXPECT_EQ(regs[0], 4321);

    FloatWords(-7.5f, regs);
    FloatWords(0.125f, regs + 2);
    ASSERT_EQ(modbus_write_registers(peer.ctx, 104, 4, regs), 4);
    EXPECT_FLOAT_EQ(Float(kFloats, 2), -7.5f);
    EXPECT_FLOAT_EQ(Float(kFloats, 3), 0.125f);
    ASSERT_EQ(modbus_write_register(peer.ctx, 209, 0xBEEF), 1);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 9), 0xBEEF);

    uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
    ASSERT_EQ(modbus_write_bits(peer.ctx, 0, 10, bits), 10);
    ASSERT_EQ(modbus_write_bit(peer.ctx, 1, 1), 1);
    uint8_t back[10] = {};
    ASSERT_EQ(modbus_read_bits(peer.ctx, 0, 10, back), 10);
    bits[1] = 1;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(back[i], bits[i]) << i;
        EXPECT_EQ(GetRegU8(kHold, kBytes, static_cast<uint16_t>(i)), bits[i]) << i;
    }

    // Exceptions: no map (2), past the map (3).
    EXPECT_EQ(modbus_read_registers(peer.ctx, 500, 1, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_registers(peer.ctx, 106, 4, regs), -1);
    EXPECT_EQ(errno, EMBXILVAL);
    EXPECT_GE(Slave()->FramesHandled(), 9u);
    EXPECT_EQ(HostU32(kMb, 2, 4), static_cast<long long>(Slave()->FramesHandled()));
}

TEST_F(MbsSerialTest, SwappedAndModuloFormatsOverTheLine)
{
    StartSlave(ProtocolModbusSlaveRtu);
    SetFloat(kFloats, 0, 123.456f);
    RtuPeer peer(pty.masterFd());
    uint16_t regs[2] = {};
    SetAndReopen(0, 12, kMbFormatMB16Swap);
    ASSERT_EQ(modbus_read_registers(peer.ctx, 100, 2, regs), 2);
    EXPECT_FLOAT_EQ(modbus_get_float_cdab(regs), 123.456f);
    SetAndReopen(0, 12, kMbFormatMB16Mod);
    ASSERT_EQ(modbus_read_registers(peer.ctx, 100, 2, regs), 2);
    EXPECT_EQ(regs[0], 12);
    EXPECT_EQ(regs[1], 3456);
    // One-based addressing: the map at 100 answers 99.
    SetAndReopen(0, 12, kMbFormatMB16 | kMbFormatOneBased);
    ASSERT_EQ(modbus_read_registers(peer.ctx, 99, 2, regs), 2);
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(regs), 123.456f);
    // MB32 over the line: one register is a whole float.
    SetAndReopen(0, 12, kMbFormatMB32);
    const std::string reply = Exchange(Rtu(Bytes({1, 3, 0, 100, 0, 1})), 9);
    ASSERT_EQ(reply.size(), 9u);
    EXPECT_EQ(Hex(reply.substr(0, 7)), "01030442F6E979");
}

TEST_F(MbsSerialTest, BroadcastWritesAreDoneAndNotAnsweredBroadcastReadsIgnored)
{
    StartSlave(ProtocolModbusSlaveRtu);
    EXPECT_EQ(Exchange(Rtu(Bytes({0, 6, 0, 201, 0x12, 0x34})), 1, 700), "");
    EXPECT_TRUE(WaitFor([] { return GetRegU16(kHold, kUint16s, 1) == 0x1234; }, 2000));
    EXPECT_EQ(Exchange(Rtu(Bytes({0, 3, 0, 200, 0, 1})), 1, 700), "");
    // Another slave's frame is no frame of ours.
    EXPECT_EQ(Exchange(Rtu(Bytes({7, 3, 0, 200, 0, 1})), 1, 700), "");
    EXPECT_EQ(Exchange(Rtu(Bytes({1, 3, 0, 201, 0, 1})), 7).substr(0, 5), Bytes({1, 3, 2, 0x12, 0x34}));
}

TEST_F(MbsSerialTest, TheAnswerLockKeepsTheSlaveSilentUntilTheKeyFits)
{
    StartSlave(ProtocolModbusSlaveRtu);
    SetAndReopen(1, 7, 5);
    SetAndReopen(1, 8, 4);
    EXPECT_EQ(HostU16(kMb, 1, 7), 5);
    EXPECT_EQ(HostU16(kMb, 1, 8), 4);
    const uint32_t frames = Slave()->FramesHandled();
    EXPECT_EQ(Exchange(Rtu(Bytes({1, 3, 0, 200, 0, 1})), 1, 700), "");
    EXPECT_EQ(Slave()->FramesHandled(), frames);
    // Broadcasts pass the lock.
    EXPECT_EQ(Exchange(Rtu(Bytes({0, 6, 0, 202, 0, 9})), 1, 700), "");
    EXPECT_TRUE(WaitFor([] { return GetRegU16(kHold, kUint16s, 2) == 9; }, 2000));
    // The key written (as another protocol would) opens the slave.
    SetAndReopen(1, 8, 5);
    EXPECT_EQ(Exchange(Rtu(Bytes({1, 3, 0, 202, 0, 1})), 7).substr(0, 5), Bytes({1, 3, 2, 0, 9}));
}

TEST_F(MbsSerialTest, BadFramesGetSilenceAndGoodOnesStillAnAnswer)
{
    StartSlave(ProtocolModbusSlaveRtu);
    std::string bad = Rtu(Bytes({1, 3, 0, 200, 0, 1}));
    bad[6] ^= 0x55;
    EXPECT_EQ(Exchange(bad, 1, 500), "");
    // Truncated, then a stray unknown function, then a write-coils whose
    // byte count does not fit the quantity: all silence (RTU drops them).
    EXPECT_EQ(Exchange(Rtu(Bytes({1, 3, 0, 200})).substr(0, 4), 1, 500), "");
    EXPECT_EQ(Exchange(Rtu(Bytes({1, 0x2B, 0x0E, 1, 0, 0})), 1, 500), "");
    EXPECT_EQ(Exchange(Rtu(Bytes({1, 15, 0, 0, 0, 10, 1, 0xFF})), 1, 500), "");
    // Line noise (none of it an address of ours).
    std::string noise;
    for (int i = 0; i < 300; ++i)
        noise.push_back(static_cast<char>(2 + (i * 37 + 11) % 254));
    EXPECT_TRUE(pty.write(noise));
    OSAL_sleep(200);
    pty.read(1000, 100);
    RtuPeer peer(pty.masterFd());
    uint16_t v = 0;
    int n = -1;
    for (int attempt = 0; attempt < 3 && n != 1; ++attempt)
        n = modbus_read_registers(peer.ctx, 200, 1, &v);
    EXPECT_EQ(n, 1);
    // An exception is still an answer: quantities past the limits.
    std::string r = Exchange(Rtu(Bytes({1, 3, 0, 200, 0, 0})), 5);
    EXPECT_EQ(Hex(r.substr(0, 3)), "018303");
    r = Exchange(Rtu(Bytes({1, 1, 0, 0, 0x07, 0xD1})), 5);
    EXPECT_EQ(Hex(r.substr(0, 3)), "018103");
}

TEST_F(MbsSerialTest, AsciiSlaveAnswersTextFramesWithTheirExceptions)
{
    StartSlave(ProtocolModbusSlaveAscii);
    SetU16(kUint16s, 0, 0x0102);
    std::string reply = Exchange(Ascii(Bytes({1, 3, 0, 200, 0, 1})), 15);
    EXPECT_EQ(reply, Ascii(Bytes({1, 3, 2, 1, 2})));
    // Unsupported function: exception 1 (ASCII and TCP answer it).
    reply = Exchange(Ascii(Bytes({1, 0x2B, 0, 200, 0, 1})), 11);
    EXPECT_EQ(reply, Ascii(Bytes({1, 0xAB, 1})));
    // Write coils with missing data bytes: exception 3, nothing written.
    reply = Exchange(Ascii(Bytes({1, 15, 0, 0, 0, 16, 2, 0xFF})), 11);
    EXPECT_EQ(reply, Ascii(Bytes({1, 0x8F, 3})));
    EXPECT_EQ(GetRegU8(kHold, kBytes, 0), 0);
    // Wrong LRC, no CR, another slave, garbage: silence.
    std::string bad = Ascii(Bytes({1, 3, 0, 200, 0, 1}));
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    EXPECT_EQ(Exchange(bad, 1, 500), "");
    EXPECT_EQ(Exchange(":010300C800013\n", 1, 500), "");
    EXPECT_EQ(Exchange(Ascii(Bytes({9, 3, 0, 200, 0, 1})), 1, 500), "");
    EXPECT_EQ(Exchange(":" + std::string(600, 'A') + "\r\n", 1, 500), "");
    reply = Exchange(Ascii(Bytes({1, 3, 0, 200, 0, 1})), 15);
    EXPECT_EQ(reply, Ascii(Bytes({1, 3, 2, 1, 2})));
}

TEST_F(MbsSerialTest, ChangingTheFramingRestartsTheSlave)
{
    StartSlave(ProtocolModbusSlaveRtu);
    CProtocol* before = Slave();
    ASSERT_EQ(HostSetU8(kMb, 0, 6, ProtocolModbusSlaveAscii), 1);
    EXPECT_EQ(Slave(), before);  // the same object, other framing
    EXPECT_EQ(HostU8(kMb, 0, 6), ProtocolModbusSlaveAscii);
    SetU16(kUint16s, 0, 7);
    std::string reply;
    ASSERT_TRUE(WaitFor(
        [&] {
            reply = Exchange(Ascii(Bytes({1, 3, 0, 200, 0, 1})), 15, 300);
            return !reply.empty();
        },
        5000));
    EXPECT_EQ(reply, Ascii(Bytes({1, 3, 2, 0, 7})));
}

TEST_F(MbsSerialTest, SilentWindowsReopenTheLineAndGrowUntilAFrameComes)
{
    StartSlave(ProtocolModbusSlaveRtu, 100);
    EXPECT_EQ(HostU16(kMb, 1, 3), 100);
    ASSERT_TRUE(WaitFor([] { return HostU32(kMb, 2, 7) >= 3; }, 5000));
    // The windows grow: in the next second far fewer reopens than windows
    // of the base would make.
    const uint32_t a = Slave()->ReopenCount();
    OSAL_sleep(1000);
    EXPECT_LE(Slave()->ReopenCount() - a, 2u);
    RtuPeer peer(pty.masterFd());
    uint16_t v = 0;
    int n = -1;
    for (int attempt = 0; attempt < 5 && n != 1; ++attempt)
        n = modbus_read_registers(peer.ctx, 200, 1, &v);
    EXPECT_EQ(n, 1);
}

TEST_F(MbsSerialTest, SettingsAreSavedToTheirFileAndReadAtTheNextStart)
{
    StartSlave(ProtocolModbusSlaveRtu);
    EXPECT_EQ(HostText(kMb, 3, 0), "\\Comm-5\\Modbus");
    EXPECT_EQ(HostU8(kMb, 0, 11), 1);
    SetAndReopen(0, 11, 17);
    SetAndReopen(0, 12, 0x42);
    SetAndReopen(1, 1, 3);
    SetAndReopen(1, 2, 4);
    SetAndReopen(1, 3, 50);  // raised to 100
    EXPECT_EQ(HostU16(kMb, 1, 3), 100);
    EXPECT_EQ(HostSetText(kMb, 3, 0, "\\Comm-5\\Maps"), 65);
    EXPECT_TRUE(root.exists("/qxData/Comm-5/Maps"));
    // A folder outside the plain paths is refused.
    EXPECT_EQ(HostSetText(kMb, 3, 0, "\\Comm-5\\..\\..\\x"), 0);
    SaveNow(kMb);
    const std::string bytes = root.read("/qxData/Comm-5/Mbs.cfg");
    ASSERT_EQ(bytes.size(), sizeof(MbsConfig));
    MbsConfig c{};
    std::memcpy(&c, bytes.data(), sizeof c);
    EXPECT_EQ(c.rtsOnDelayMs, 3);
    EXPECT_EQ(c.rtsOffDelayMs, 4);
    EXPECT_EQ(c.timeoutMs, 100);
    EXPECT_EQ(c.slaveAddress, 17);
    EXPECT_EQ(c.registerFormat, 0x42);
    EXPECT_STREQ(c.folder, "\\Comm-5\\Maps");
    // The app's own file has no section of the protocol.
    EXPECT_EQ(root.read("/qxData/Comm-5/Comm.cfg").size(), 3u + sizeof(CommSettings));
}

// A root prepared before the start: the app's configuration file and,
// when given, "\Mbs.cfg".
class MbsStartTest : public MbTest {
protected:
    void WriteCommCfg(uint16_t version, bool oldLayout, const MbsConfig* section)
    {
        CommSettings s{};
        std::strcpy(s.portName, "COM4:");
        s.protocol = ProtocolModbusSlaveRtu;
        s.baudCode = 3;
        s.dataBits = 8;
        s.stopBits = 1;
        s.timeoutMs = 5000;
        s.priority = 9;
        s.duplex = 1;
        const FileHeader3 h{3, version};
        std::string f(reinterpret_cast<const char*>(&h), sizeof h);
        f.append(reinterpret_cast<const char*>(&s), oldLayout ? sizeof s - 4 : sizeof s);
        if (section != nullptr)
            f.append(reinterpret_cast<const char*>(section), sizeof *section);
        root.write("/qxData/Comm-5/Comm.cfg", f);
    }
    static MbsConfig Section()
    {
        MbsConfig c{};
        c.timeoutMs = 700;
        c.slaveAddress = 33;
        c.registerFormat = kMbFormatMB16Swap;
        std::strcpy(c.folder, "\\Comm-5\\Old");
        return c;
    }
};

TEST_F(MbsStartTest, TheSettingsFileIsReadAtTheStart)
{
    MbsConfig c = Section();
    c.slaveAddress = 44;
    root.write("/qxData/Comm-5/Mbs.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
    WriteCommCfg(5, false, nullptr);
    StartApps();
    ASSERT_NE(Slave(), nullptr);
    EXPECT_EQ(HostU8(kMb, 0, 11), 44);
    EXPECT_EQ(HostU16(kMb, 1, 3), 700);
    EXPECT_EQ(HostText(kMb, 3, 0), "\\Comm-5\\Old");
    EXPECT_TRUE(root.exists("/qxData/Comm-5/Old"));
}

TEST_F(MbsStartTest, AnOldLayoutFileGivesItsSectionAndACurrentOneNeverDoes)
{
    MbsConfig c = Section();
    c.rtsOnDelayMs = 0x0505;  // the bytes the old layout's reader takes for priority and duplex
    WriteCommCfg(4, true, &c);
    StartApps();
    ASSERT_NE(Slave(), nullptr);
    EXPECT_EQ(HostU8(kMb, 0, 11), 33);
    EXPECT_EQ(HostU8(kMb, 0, 12), kMbFormatMB16Swap);
    EXPECT_EQ(HostU16(kMb, 1, 3), 700);
    // The 4 settings bytes that held the section's start are cleared.
    EXPECT_EQ(Comm(kMb)->CopySettings().duplex, 0);
}

TEST_F(MbsStartTest, ACurrentLayoutFileWithoutSettingsFileGivesTheDefaults)
{
    WriteCommCfg(5, false, nullptr);
    StartApps();
    ASSERT_NE(Slave(), nullptr);
    // Not the settings record's last bytes read as a section.
    EXPECT_EQ(HostU8(kMb, 0, 11), 1);
    EXPECT_EQ(HostU8(kMb, 0, 12), 0);
    EXPECT_EQ(HostU16(kMb, 1, 3), 5000);
    EXPECT_EQ(HostText(kMb, 3, 0), "\\Comm-5\\Modbus");
    EXPECT_EQ(Comm(kMb)->CopySettings().duplex, 1);
}

TEST_F(MbsSerialTest, MapsWrittenWhileTheSlaveRunsAreUsedForTheNextRequest)
{
    StartSlave(ProtocolModbusSlaveRtu);
    SetAndReopen(0, 12, kMbFormatMB16);
    RtuPeer peer(pty.masterFd());
    uint16_t v[2] = {};
    EXPECT_EQ(modbus_read_registers(peer.ctx, 700, 1, v), -1);
    EXPECT_EQ(errno, EMBXILADD);
    SetU32(kUint32s, 0, 0x00010002);
    WriteMap("late.MRM", MapHeader(MrmU32, 700, 1), Refs(kHold, kUint32s, 0, 1));
    ASSERT_EQ(modbus_read_registers(peer.ctx, 700, 2, v), 2);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    // Removed again: gone for the next request.
    ASSERT_TRUE(FileDelete("\\Comm-5\\Modbus\\late.MRM"));
    EXPECT_EQ(modbus_read_registers(peer.ctx, 700, 2, v), -1);
    EXPECT_EQ(errno, EMBXILADD);
    // The values behind addresses as floats (register array 7).
    SetFloat(kFloats, 1, 2.5f);
    float f = 0;
    ASSERT_EQ(AppRegisterGet(kMb, 7, 102, &f, sizeof f, RegOrigin::Host), 4);
    EXPECT_FLOAT_EQ(f, 2.5f);
}

}  // namespace
