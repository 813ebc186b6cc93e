// The Modbus host on a serial line (a pseudo-terminal) polling a libmodbus
// RTU slave from block files: values into holding registers, writes from
// them, status bytes, exceptions, silence with retries, triggers, the
// blocks larger than one request sent in parts, one-based starts, the folder register, the
// ASCII framing, the handed-over block and requests from pointer
// registers through area handles.
#include <atomic>
#include <mutex>
#include <thread>

#include "MbFixture.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "qxBaseApp/AppFactory.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

// The tests hold the master end of the pseudo-terminal, where they run a slave or read and write
// bytes themselves. The host opens the other end under the name COM4:.
class MbhSerialTest : public MbHostTest {
protected:
    void SetUp() override
    {
        MbHostTest::SetUp();
        ASSERT_TRUE(pty.ok());
        // The port name must be mapped before a protocol is selected, since the host opens the
        // line by that name.
        pty.mapAs("COM4:");
        StartApps();
    }
    // Null when the app runs no protocol or one of another kind, so the cast doubles as a check
    // that the selection took effect.
    static CmbhProtocol* Host() { return dynamic_cast<CmbhProtocol*>(Comm(kMb)->GetProtocol().get()); }
    // Polls the status register, as the host works on its own thread and gives no signal when a
    // block is done. The 8 seconds leave room for starting up and for several blocks in turn.
    static bool WaitStatus(uint16_t i, int32_t want, uint32_t ms = 8000)
    {
        return WaitFor([&] { return Status(i) == want; }, ms);
    }
    // The protocol is selected first because register 0.12, the format, is a setting of the
    // running host. The block files should be written before this call, so that the host finds
    // them when it starts. A failed ASSERT here leaves this function, not the test that called it.
    void StartHost(uint8_t format = kMbFormatMB16, uint16_t timeoutMs = 1000, uint8_t code = ProtocolModbusHostRtu)
    {
        SelectProtocol(code, "COM4:", timeoutMs);
        ASSERT_NE(Host(), nullptr);
        ASSERT_EQ(HostSetU8(kMb, 0, 12, format), 1);
        ASSERT_EQ(HostU8(kMb, 0, 12), format);
    }

    PtyPair pty;
};

TEST_F(MbhSerialTest, BlocksPollALibmodbusSlaveIntoHoldingRegisters)
{
    RtuSlave slave(pty.masterFd(), 1);
    {
        // The slave answers on a thread of its own, so its tables are touched under its lock, here
        // and in the checks below.
        std::lock_guard<std::mutex> g(slave.lock);
        // A float fills two registers, so the two values take 100 to 103.
        FloatWords(1.5f, slave.mapping->tab_registers + 100);
        FloatWords(123.456f, slave.mapping->tab_registers + 102);
        slave.mapping->tab_input_registers[10] = 0xBEEF;
        const uint8_t coils[8] = {1, 0, 1, 1, 0, 0, 0, 1};
        std::memcpy(slave.mapping->tab_bits, coils, 8);
        slave.mapping->tab_input_bits[5] = 1;
    }
    // These values travel the other way, from the holding registers to the slave.
    SetFloat(kFloats, 2, -7.5f);
    SetFloat(kFloats, 3, 0.25f);
    SetU16(kUint16s, 5, 0x4242);
    for (uint16_t i = 0; i < 4; ++i)
        ASSERT_GT(AppRegisterSetU8(kHold, kBytes, i, static_cast<uint8_t>(i & 1)), 0);
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 4, 1), 0);
    // A file's start is the register minus one: 99 polls 100.
    WriteBlock("a-read.MRB", Block(3, 99, 2, MrbFloat, 0), Refs(kHold, kFloats, 0, 2));
    WriteBlock("b-input.MRB", Block(4, 9, 1, MrbU16, 1), Refs(kHold, kUint16s, 0, 1));
    // The start is one less than the address in 16 bits, so 0xFFFF is the way to name address 0.
    // The eight coils go into 16-bit registers, one coil in each.
    WriteBlock("c-coils.MRB", Block(1, 0xFFFF, 8, MrbBit, 2), Refs(kHold, kInt16s, 0, 8));
    WriteBlock("d-write.MRB", Block(16, 199, 2, MrbFloat, 3), Refs(kHold, kFloats, 2, 2));
    WriteBlock("e-single.MRB", Block(6, 209, 1, MrbU16, 4), Refs(kHold, kUint16s, 5, 1));
    // Start 19 means coils 20 to 23, which take the alternating 0 and 1 set above.
    WriteBlock("f-bits.MRB", Block(15, 19, 4, MrbBit, 5), Refs(kHold, kBytes, 0, 4));
    WriteBlock("g-coil.MRB", Block(5, 29, 1, MrbBit, 6), Refs(kHold, kBytes, 4, 1));
    WriteBlock("h-inputs.MRB", Block(2, 4, 1, MrbBit, 7), Refs(kHold, kBytes, 9, 1));
    StartHost();
    // Each block has its own status register, so a block that fails is named by its number.
    for (uint16_t i = 0; i < 8; ++i)
        ASSERT_TRUE(WaitStatus(i, 0)) << "block " << i << " status " << Status(i);
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 1.5f);
    EXPECT_FLOAT_EQ(Float(kFloats, 1), 123.456f);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 0), 0xBEEF);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 9), 1);
    {
        std::lock_guard<std::mutex> g(slave.lock);
        // The host sends the high word first in this format, which is the order the abcd reader of
        // libmodbus expects.
        EXPECT_FLOAT_EQ(modbus_get_float_abcd(slave.mapping->tab_registers + 200), -7.5f);
        EXPECT_FLOAT_EQ(modbus_get_float_abcd(slave.mapping->tab_registers + 202), 0.25f);
        EXPECT_EQ(slave.mapping->tab_registers[210], 0x4242);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(slave.mapping->tab_bits[20 + i], i & 1) << i;
        EXPECT_EQ(slave.mapping->tab_bits[30], 1);
    }
    const int16_t coils[8] = {1, 0, 1, 1, 0, 0, 0, 1};
    for (uint16_t i = 0; i < 8; ++i)
        EXPECT_EQ(GetRegI16(kHold, kInt16s, i), coils[i]) << i;
    // Looks at the wire itself: byte 1 of a recorded request is the function, and bytes 2 and 3
    // are the start. The file says 99, the slave must be asked for 100.
    bool sawAddress100 = false;
    for (const std::string& r : slave.Requests())
        sawAddress100 |= r[1] == 3 && MbGet16(reinterpret_cast<const uint8_t*>(r.data()) + 2) == 100;
    EXPECT_TRUE(sawAddress100);
    // Eight blocks have each run at least once, so the count in 2.4 is above 7, while 2.5, which a
    // silent slave raises, stays 0.
    EXPECT_GT(HostU32(kMb, 2, 4), 7);
    EXPECT_EQ(HostU32(kMb, 2, 5), 0);
    EXPECT_GE(HostU32(kMb, 2, 7), 1);
    EXPECT_LT(HostU32(kMb, 2, 9), 1000);
}

TEST_F(MbhSerialTest, ExceptionsBecomeTheStatusAndSlaveIdsAreStored)
{
    RtuSlave slave(pty.masterFd(), 1);
    // Address 5000 lies outside the slave's table, and it answers with exception 2, illegal data
    // address, which becomes the status.
    WriteBlock("a.MRB", Block(3, 4999, 1, MrbU16, 0), Refs(kHold, kUint16s, 0, 1));
    MrbHeader diag = Block(8, 0xFFFF, 1, MrbU16, 1);
    // For function 8 the area is data and not a reference, so this register merely carries the
    // bytes 0x34 and 0x12, the word 0x1234.
    WriteBlock("b.MRB", diag, {Reg(0x34, 0x12, 0)});
    WriteBlock("c.MRB", Block(17, 0, 3, MrbBit, 2), Refs(kHold, kBytes, 0, 3));
    StartHost();
    EXPECT_TRUE(WaitStatus(0, 2)) << Status(0);
    // libmodbus cannot frame a diagnostics request: no answer at all.
    EXPECT_TRUE(WaitStatus(1, 255)) << Status(1);
    // The registers mean something only after the answer has been stored, so the test stops here
    // if it was not.
    ASSERT_TRUE(WaitStatus(2, 0)) << Status(2);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 1), 0xFF);  // run indicator
    EXPECT_EQ(GetRegU8(kHold, kBytes, 2), 'L');   // the slave's text
}

TEST_F(MbhSerialTest, SilenceWithTwoRetriesSendsThreeTimesAndLeaves255)
{
    // A trigger register lets the test choose the moment of the one request. With a block due
    // every cycle the bytes on the line could not be counted.
    MrbHeader h = Block(3, 99, 1, MrbU16, 0, MrbTriggerRegister);
    MrbSetTriggerRegister(&h, Reg(kHold, kBytes, 9));
    WriteBlock("a.MRB", h, Refs(kHold, kUint16s, 0, 1));
    StartHost(kMbFormatMB16, 300);
    // Register 0.13 holds the number of retries: two of them after the first sending make three
    // frames.
    ASSERT_EQ(HostSetU8(kMb, 0, 13, 2), 1);
    OSAL_sleep(1500);
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 9, 1), 0);
    ASSERT_TRUE(WaitStatus(0, 255));
    // The trigger is used up although the request failed, so silence does not make it run again.
    EXPECT_EQ(GetRegU8(kHold, kBytes, 9), 0);
    // Asks for more than the 24 bytes expected, so that a fourth sending would show up in the
    // size.
    const std::string sent = pty.read(100, 500);
    const std::string frame = Bytes({1, 3, 0, 100, 0, 1});
    // A frame is 6 bytes and a CRC of 2, and three of them are 24. The loop compares the 6 bytes
    // before each CRC.
    ASSERT_EQ(sent.size(), 24u) << Hex(sent);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sent.substr(8 * i, 6), frame);
    // Both counters go up once for the request as a whole and not for every sending.
    EXPECT_EQ(HostU32(kMb, 2, 5), 1);
    EXPECT_EQ(HostU32(kMb, 2, 4), 1);
}

TEST_F(MbhSerialTest, AnExceptionCodeTheStatusCannotCarryReads128)
{
    MrbHeader h = Block(3, 99, 1, MrbU16, 0, MrbTriggerRegister);
    MrbSetTriggerRegister(&h, Reg(kHold, kBytes, 9));
    WriteBlock("a.MRB", h, Refs(kHold, kUint16s, 0, 1));
    StartHost();
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 9, 1), 0);
    // The whole request, 6 bytes and its CRC, must have arrived before the test answers in the
    // slave's place.
    ASSERT_EQ(pty.read(8, 5000).size(), 8u);
    // Code 254 would read as "cannot be built".
    std::string answer = Bytes({1, 0x83, 0xFE, 0, 0});
    // The CRC covers the first 3 bytes and takes the place of the two zeros behind them. Without a
    // valid CRC the host would not take this as the slave's exception.
    MbRtuAppendCrc(reinterpret_cast<uint8_t*>(answer.data()), 3);
    ASSERT_TRUE(pty.write(answer));
    EXPECT_TRUE(WaitStatus(0, 128)) << Status(0);
}

TEST_F(MbhSerialTest, ATriggerRegisterRunsTheRequestOncePerWrite)
{
    RtuSlave slave(pty.masterFd(), 1);
    MrbHeader h = Block(6, 0, 1, MrbU16, 0, MrbTriggerRegister);
    MrbSetTriggerRegister(&h, Reg(kHold, kBytes, 9));
    WriteBlock("a.MRB", h, Refs(kHold, kUint16s, 1, 1));
    StartHost();
    SetU16(kUint16s, 1, 11);
    // Long enough for the host to start and go round, so a count of 0 shows that a trigger at zero
    // sends nothing.
    OSAL_sleep(1500);
    EXPECT_EQ(slave.Count(6), 0u);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 9, 1), 0);
        ASSERT_TRUE(WaitFor([&] { return slave.Count(6) == static_cast<size_t>(round); }, 5000));
        // The next round may write the trigger only after the host has reset it. Otherwise the
        // reset could wipe out the new write and the second request would never be sent.
        ASSERT_TRUE(WaitFor([] { return GetRegU8(kHold, kBytes, 9) == 0; }, 2000));
    }
    // Gives a repeated request time to appear before the final count.
    OSAL_sleep(1500);
    EXPECT_EQ(slave.Count(6), 2u);
    EXPECT_EQ(Status(0), 0);
}

// Two blocks naming one trigger register both run in the cycle in which it
// becomes non-zero (the first resets it), once per write.
TEST_F(MbhSerialTest, BlocksSharingATriggerRegisterAllRun)
{
    RtuSlave slave(pty.masterFd(), 1);
    // The two blocks differ in address, value and status register and share nothing but the
    // trigger.
    for (uint16_t i = 0; i < 2; ++i) {
        MrbHeader h = Block(6, static_cast<uint16_t>(i), 1, MrbU16, i, MrbTriggerRegister);
        MrbSetTriggerRegister(&h, Reg(kHold, kBytes, 9));
        WriteBlock(i == 0 ? "a.MRB" : "b.MRB", h, Refs(kHold, kUint16s, i, 1));
    }
    StartHost();
    OSAL_sleep(1500);
    EXPECT_EQ(slave.Count(6), 0u);
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 9, 1), 0);
    // Waits for both statuses as well as the count, since the slave records a request before the
    // host has dealt with its answer.
    ASSERT_TRUE(WaitFor([&] { return slave.Count(6) == 2 && Status(0) == 0 && Status(1) == 0; }, 5000))
        << slave.Count(6) << " " << Status(0) << " " << Status(1);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 9), 0);
    OSAL_sleep(1500);
    EXPECT_EQ(slave.Count(6), 2u);
}

// 100 floats are 200 registers, beyond the 125 of one read, and 40
// doubles 160, beyond the 123 of one write: the blocks go out as requests
// that fit, a standard slave (libmodbus, which answers anything larger with
// exception 3) takes each, and the files are left as they were.
TEST_F(MbhSerialTest, BlocksLargerThanOneRequestGoOutAsRequestsThatFit)
{
    // The table of 600 registers must hold both ranges: the read covers 0 to 199 and the write 300
    // to 459.
    RtuSlave slave(pty.masterFd(), 1, 600);
    {
        std::lock_guard<std::mutex> g(slave.lock);
        for (int i = 0; i < 100; ++i)
            FloatWords(0.5f + static_cast<float>(i), slave.mapping->tab_registers + 2 * i);
    }
    // The holding app needs 100 floats and 40 doubles here, so the sizes are set before any value
    // is written or any block names them.
    ASSERT_GT(HostSetU16(kHold, 255, kFloats, 100), 0);
    ASSERT_GT(HostSetU16(kHold, 255, kDoubles, 40), 0);
    for (uint16_t i = 0; i < 40; ++i)
        SetDouble(kDoubles, i, -1.25 - i);
    WriteBlock("read.MRB", Block(3, 0xFFFF, 100, MrbFloat, 0), Refs(kHold, kFloats, 0, 100));  // from 0
    // Triggered, so that the write goes out once and its parts can be counted exactly. The read is
    // polled every cycle and is checked by its first two requests.
    MrbHeader write = Block(16, 299, 40, MrbDouble, 1, MrbTriggerRegister);
    MrbSetTriggerRegister(&write, Reg(kHold, kBytes, 9));
    WriteBlock("write.MRB", write, Refs(kHold, kDoubles, 0, 40));
    // 130 words of a diagnostics request cannot be cut: refused, and said.
    WriteBlock("diag.MRB", Block(8, 0, 130, MrbU16, 2), Refs(kHold, kUint16s, 0, 65));
    // Kept from before the start, to compare once the host has split the blocks.
    const std::string readFile = root.read("/qxData/Comm-5/Modbus/read.MRB");
    const std::string writeFile = root.read("/qxData/Comm-5/Modbus/write.MRB");
    StartHost(kMbFormatMB16);
    ASSERT_TRUE(WaitStatus(0, 0)) << Status(0);
    for (uint16_t i = 0; i < 100; ++i)
        ASSERT_FLOAT_EQ(Float(kFloats, i), 0.5f + static_cast<float>(i)) << i;
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 9, 1), 0);
    ASSERT_TRUE(WaitStatus(1, 0)) << Status(1);
    {
        std::lock_guard<std::mutex> g(slave.lock);
        for (int i = 0; i < 40; ++i) {
            uint64_t bits = 0;
            // Puts the double together from its four registers, highest word first. Value i begins
            // at 300 + 4 * i.
            for (int w = 0; w < 4; ++w)
                bits = bits << 16 | slave.mapping->tab_registers[300 + 4 * i + w];
            double v = 0;
            std::memcpy(&v, &bits, 8);
            EXPECT_DOUBLE_EQ(v, -1.25 - i) << i;
        }
    }
    EXPECT_EQ(root.read("/qxData/Comm-5/Modbus/read.MRB"), readFile);
    EXPECT_EQ(root.read("/qxData/Comm-5/Modbus/write.MRB"), writeFile);
    std::vector<std::pair<uint32_t, uint32_t>> reads, writes;  // {start, registers}
    for (const std::string& r : slave.Requests()) {
        const auto* b = reinterpret_cast<const uint8_t*>(r.data());
        // The length is checked first, because the count is read from bytes 4 and 5.
        if (r.size() > 5 && b[1] == 3)
            reads.emplace_back(MbGet16(b + 2), MbGet16(b + 4));
        if (r.size() > 5 && b[1] == 16)
            writes.emplace_back(MbGet16(b + 2), MbGet16(b + 4));
    }
    ASSERT_GE(reads.size(), 2u);
    // A value is never cut in two: 125 registers would end in the middle of a float, so the first
    // request stops at 62 floats, 124 registers. The other 38 floats are 76 registers from 124 on.
    EXPECT_EQ(reads[0], std::make_pair(0u, 124u));   // 62 floats
    EXPECT_EQ(reads[1], std::make_pair(124u, 76u));  // the other 38
    ASSERT_EQ(writes.size(), 2u);
    // Of the 123 registers a write may carry, 30 whole doubles use 120. The remaining 10 doubles
    // are 40 registers and start at 300 + 120 = 420.
    EXPECT_EQ(writes[0], std::make_pair(300u, 120u));  // 30 doubles
    EXPECT_EQ(writes[1], std::make_pair(420u, 40u));
    for (const auto& r : reads)
        EXPECT_LE(r.second, 125u);
    // The refused diagnostics block never reaches the line and does not count here. Its status 254
    // is what reports it.
    EXPECT_EQ(HostU32(kMb, 2, 5), 0);
    EXPECT_EQ(Status(2), 254);
    const std::string log = root.read(kDebugLog);
    EXPECT_NE(log.find("Block read.MRB: 100 values go out as 2 requests"), std::string::npos);
    EXPECT_NE(log.find("Block write.MRB: 40 values go out as 2 requests"), std::string::npos);
    EXPECT_NE(log.find("Block diag.MRB does not fit a Modbus request; status 254"), std::string::npos);
}

TEST_F(MbhSerialTest, OneBasedAddressingSendsTheStartOneLower)
{
    RtuSlave slave(pty.masterFd(), 1);
    WriteBlock("a.MRB", Block(3, 99, 1, MrbU16, 0), Refs(kHold, kUint16s, 0, 1));
    StartHost(kMbFormatMB16 | kMbFormatOneBased);
    ASSERT_TRUE(WaitStatus(0, 0));
    const auto reqs = slave.Requests();
    ASSERT_FALSE(reqs.empty());
    // The two shifts cancel out: 99 in the file means address 100, and one-based addressing lowers
    // it to 99 on the wire.
    EXPECT_EQ(MbGet16(reinterpret_cast<const uint8_t*>(reqs.back().data()) + 2), 99);
}

TEST_F(MbhSerialTest, TheFolderRegisterDeletesOnlyFoldersTheProtocolMadeInItsDirectory)
{
    StartHost();
    // Starting the protocol creates its default folder, which makes that folder one it may delete
    // later.
    EXPECT_EQ(HostText(kMb, 3, 0), "\\Comm-5\\Modbus");
    ASSERT_TRUE(root.exists("/qxData/Comm-5/Modbus"));
    // To a new folder: the default one (made by the protocol) goes.
    ASSERT_EQ(HostSetText(kMb, 3, 0, "\\Comm-5\\Blocks"), 65);
    EXPECT_TRUE(root.exists("/qxData/Comm-5/Blocks"));
    EXPECT_FALSE(root.exists("/qxData/Comm-5/Modbus"));
    // A folder of another app may be named, but is never deleted.
    root.write("/qxData/Holding/mine.txt", "x");
    // Moving away from Blocks deletes it, as the protocol made it. Moving away from Holding in the
    // next step must leave the file there.
    ASSERT_EQ(HostSetText(kMb, 3, 0, "\\Holding"), 65);
    EXPECT_FALSE(root.exists("/qxData/Comm-5/Blocks"));
    ASSERT_EQ(HostSetText(kMb, 3, 0, "\\Comm-5\\Again"), 65);
    EXPECT_TRUE(root.exists("/qxData/Holding/mine.txt"));
    // Nor is a folder that was there before the protocol named it.
    root.write("/qxData/Comm-5/Keep/x.txt", "x");
    // This folder lies in the protocol's own directory, so the place alone does not permit
    // deleting it: it must also have been made by the protocol.
    ASSERT_EQ(HostSetText(kMb, 3, 0, "\\Comm-5\\Keep"), 65);
    ASSERT_EQ(HostSetText(kMb, 3, 0, "\\Comm-5\\Last"), 65);
    EXPECT_TRUE(root.exists("/qxData/Comm-5/Keep/x.txt"));
    // Names that are no plain folder are refused.
    EXPECT_EQ(HostSetText(kMb, 3, 0, "\\Comm-5\\..\\.."), 0);
    EXPECT_EQ(HostSetText(kMb, 3, 0, "\\"), 0);
    // A refused name leaves the folder in use unchanged.
    EXPECT_EQ(HostText(kMb, 3, 0), "\\Comm-5\\Last");
}

TEST_F(MbhSerialTest, SettingsAreSavedToTheirFile)
{
    StartHost();
    ASSERT_EQ(HostSetU8(kMb, 0, 13, 3), 1);
    ASSERT_EQ(HostSetU8(kMb, 0, 17, 2), 1);
    ASSERT_EQ(HostSetU16(kMb, 1, 1, 5), 2);
    ASSERT_EQ(HostSetU16(kMb, 1, 14, 0), 2);
    // Any non-zero value written to this register reads back as 1 here: 7 is accepted and stored
    // as a plain switch.
    ASSERT_EQ(HostSetU8(kMb, 0, 25, 7), 1);
    EXPECT_EQ(HostU8(kMb, 0, 25), 1);
    // Forces the save, so that the file can be read at once.
    SaveNow(kMb);
    const std::string bytes = root.read("/qxData/Comm-5/Mbh.cfg");
    // The file is the settings structure as it lies in memory, and the sizes must agree before the
    // bytes are copied into one.
    ASSERT_EQ(bytes.size(), sizeof(MbhConfig));
    MbhConfig c{};
    std::memcpy(&c, bytes.data(), sizeof c);
    EXPECT_EQ(c.retries, 3);
    EXPECT_EQ(c.trailingFF, 2);
    EXPECT_EQ(c.rtsOnDelayMs, 5);
    EXPECT_EQ(c.pollDelayMs, 0);
    EXPECT_EQ(c.registerFormat, kMbFormatMB16);
    EXPECT_STREQ(c.folder, "\\Comm-5\\Modbus");
    // Counters hosts may reset.
    uint32_t zero = 0;
    EXPECT_EQ(AppRegisterSet(kMb, 2, 4, &zero, 4, RegOrigin::Host), 4);
    // A return of 0 means refused: 2.4 can be cleared by a host, 2.8 cannot.
    EXPECT_EQ(AppRegisterSet(kMb, 2, 8, &zero, 4, RegOrigin::Host), 0);
}

// A hand-made ASCII slave: answers function 3 with the register numbers.
TEST_F(MbhSerialTest, AsciiHostFramesItsRequestsAsText)
{
    // Shared between the test and the slave's thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread slave([&] {
        std::string line;
        while (!stop.load()) {
            // Reads one character at a time and waits at most 50 ms, so the loop keeps looking at
            // the stop flag while the line is quiet. The characters gather until a line feed ends
            // the frame.
            line += pty.read(1, 50);
            const size_t lf = line.find('\n');
            if (lf == std::string::npos)
                continue;
            const std::string one = line.substr(0, lf + 1);
            line.erase(0, lf + 1);
            // Whatever stands before the colon is noise and is skipped.
            const size_t colon = one.find(':');
            if (colon == std::string::npos)
                continue;
            uint8_t req[64];
            const int n = MbAsciiDecode(one.data() + colon + 1, static_cast<uint32_t>(one.size() - colon - 1), req,
                                        sizeof req);
            // Slave, function, start and count are 6 bytes, so the decoded length leaves out the
            // check byte. Anything else goes unanswered.
            if (n != 6 || req[1] != 3)
                continue;
            // The value has the low byte of the requested start on top. File start 0x20 is sent as
            // 0x21, so the register must end up as 0x215A.
            const std::string rsp = Bytes({req[0], 3, 2, req[3], 0x5A});
            char text[64];
            const uint32_t len = MbAsciiEncode(reinterpret_cast<const uint8_t*>(rsp.data()), 5, text, sizeof text);
            pty.write(std::string(text, len));
            answered.fetch_add(1);
        }
    });
    WriteBlock("a.MRB", Block(3, 0x20, 1, MrbU16, 0), Refs(kHold, kUint16s, 0, 1));
    StartHost(kMbFormatMB16, 1000, ProtocolModbusHostAscii);
    // An EXPECT and not an ASSERT: returning before the join would destroy a running std::thread,
    // which ends the whole program.
    EXPECT_TRUE(WaitStatus(0, 0));
    stop.store(true);
    slave.join();
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 0), 0x215A);
    EXPECT_GE(answered.load(), 1);
}

// ---- Requests made by apps ------------------------------------------------------------

// An app whose register 20.0 (type Pointer) yields request records in turn.
class RequestApp : public CqxApp {
public:
    // The type must be the number the fixture registers this class under.
    RequestApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 19; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 20 ? RegTypePointer : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 20 ? static_cast<int>(sizeof(MbhBlockSpec)) : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array != 20)
            return CqxApp::RegisterGet(array, index, out, access);
        // The host calls this from its own thread while the test may be replacing the records.
        std::lock_guard<std::mutex> g(Lock());
        // With no records there is nothing to yield, and the remainder below would divide by zero.
        if (Specs().empty())
            return 0;
        // The counter only goes up and the remainder picks the record, so two records come out as
        // first, second, first and so on, one for each read.
        const MbhBlockSpec s = Specs()[Next() % Specs().size()];
        ++Next();
        return RegPutValue(out, access, s);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (array == 20) {
            // Counted before it is refused, so a test can tell whether a write got as far as the
            // app.
            Writes().fetch_add(1);
            return 0;
        }
        return CqxApp::RegisterSet(array, index, in, access);
    }
    void WriteConfig() override {}

    // The app is created by the factory, so the tests reach its state through statics. Specs and
    // Next may be used only while this lock is held.
    static std::mutex& Lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<MbhBlockSpec>& Specs()
    {
        static std::vector<MbhBlockSpec> s;
        return s;
    }
    static size_t& Next()
    {
        static size_t n = 0;
        return n;
    }
    static std::atomic<int>& Writes()
    {
        static std::atomic<int> n{0};
        return n;
    }
};

class MbhPointerTest : public MbHostTest {
protected:
    void SetUp() override
    {
        MbHostTest::SetUp();
        ASSERT_TRUE(pty.ok());
        pty.mapAs("COM4:");
        // Must come before StartApps, which each test calls itself because they need different
        // apps.
        RegisterAppClass(19, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new RequestApp(slot, row, options);
        });
        // The statics outlive a test, so records left by an earlier one are dropped.
        std::lock_guard<std::mutex> g(RequestApp::Lock());
        RequestApp::Specs().clear();
        RequestApp::Next() = 0;
    }
    void TearDown() override
    {
        // The base class goes first, so the areas are released after its clean-up and not while a
        // host may still use them.
        MbHostTest::TearDown();
        for (uint32_t h : handles)
            MbhAreaRelease(h);
    }
    // Remembers the handle, so TearDown can release the area even when the test stops early.
    uint32_t NewArea(const std::vector<uint8_t>& bytes)
    {
        const uint32_t h = MbhAreaCreate(bytes.data(), static_cast<uint32_t>(bytes.size()));
        handles.push_back(h);
        return h;
    }
    PtyPair pty;
    std::vector<uint32_t> handles;
};

TEST_F(MbhPointerTest, PointerRegistersYieldRequestsWhoseAreasAreNamedByHandles)
{
    StartApps({{19, "Dir = \\Req"}});
    constexpr uint8_t kReqApp = 6;
    // Confirms that the added app really landed in this slot, as the register references below
    // depend on it.
    ASSERT_NE(dynamic_cast<RequestApp*>(GetApp(kReqApp)), nullptr);
    RtuSlave slave(pty.masterFd(), 1);
    {
        std::lock_guard<std::mutex> g(slave.lock);
        slave.mapping->tab_registers[40] = 0x1122;
        slave.mapping->tab_registers[41] = 0x3344;
    }
    // A raw read into the area, chained to a write of a holding value.
    MbhBlockSpec read{};
    // Requests handed over by an app use their start as it is: 40 reads register 40, without the
    // one that is added for files.
    read.request = Block(3, 40, 2, MrbU16, 0);
    // Raw puts the values into the area itself, and the chain flag ties this request to the next
    // record, the write.
    read.request.flags = kMrbRaw | kMrbChain;
    read.area = NewArea(std::vector<uint8_t>(8, 0));
    MbhBlockSpec write{};
    write.request = Block(6, 50, 1, MrbU16, 1);
    const auto ref = Refs(kHold, kUint16s, 3, 1);
    // The area of an ordinary request holds references, here the 4 bytes of one register.
    write.area = NewArea(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(ref.data()),
                                              reinterpret_cast<const uint8_t*>(ref.data()) + 4));
    SetU16(kUint16s, 3, 0xCAFE);
    {
        std::lock_guard<std::mutex> g(RequestApp::Lock());
        // Replaced in one step under the lock, so the host never sees the read without its write.
        RequestApp::Specs() = {read, write};
    }
    // Function 255 makes no request itself: the block names register 20.0 as the source of the
    // requests, so it needs neither a count nor references.
    MrbHeader file = Block(255, 0, 0, MrbU16, 9);
    MrbSetTriggerRegister(&file, Reg(kReqApp, 20, 0));
    const std::string path = "\\Comm-5\\Modbus\\p.MRB";
    ASSERT_TRUE(WriteMrbFile(path.c_str(), file, nullptr, 0));

    SelectProtocol(ProtocolModbusHostRtu, "COM4:", 1000);
    ASSERT_EQ(HostSetU8(kMb, 0, 12, kMbFormatMB16), 1);
    ASSERT_TRUE(WaitFor([] { return GetRegI32(kHold, kStatus, 0) == 0 && GetRegI32(kHold, kStatus, 1) == 0; }, 8000));
    std::vector<uint8_t> area;
    ASSERT_TRUE(MbhAreaRead(read.area, &area));
    // Each value takes a slot of 4 bytes, low byte first: 0x1122 becomes 2211, and the two zeros
    // are the area's first content.
    EXPECT_EQ(Hex(std::string(area.begin(), area.end())), "2211000044330000");
    {
        std::lock_guard<std::mutex> g(slave.lock);
        EXPECT_EQ(slave.mapping->tab_registers[50], 0xCAFE);
    }
    // Hosts can neither read nor write the pointer register.
    MbhBlockSpec s{};
    EXPECT_EQ(AppRegisterGet(kReqApp, 20, 0, &s, sizeof s, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterSet(kReqApp, 20, 0, &s, sizeof s, RegOrigin::Host), 0);
    // Still zero, so the host's write was turned away before it reached the app.
    EXPECT_EQ(RequestApp::Writes().load(), 0);
    // A request whose handle names no area cannot be built.
    MbhBlockSpec stale = read;
    // Without the raw and chain flags this is an ordinary single request, and its own status
    // register keeps it apart from the earlier ones.
    stale.request.flags = 0;
    stale.request.status = Reg(kHold, kStatus, 2);
    stale.area = 0x7FFFFFF0u;
    {
        std::lock_guard<std::mutex> g(RequestApp::Lock());
        RequestApp::Specs() = {stale};
        // Starts the count anew along with the new list.
        RequestApp::Next() = 0;
    }
    EXPECT_TRUE(WaitFor([] { return GetRegI32(kHold, kStatus, 2) == 254; }, 5000));
}

TEST_F(MbhPointerTest, TheHandedOverBlockIsPolledFirst)
{
    StartApps();
    RtuSlave slave(pty.masterFd(), 1);
    {
        std::lock_guard<std::mutex> g(slave.lock);
        slave.mapping->tab_registers[7] = 0x0707;
    }
    const auto ref = Refs(kHold, kUint16s, 6, 1);
    MbhBlockSpec spec{};
    spec.request = Block(3, 7, 1, MrbU16, 4);
    spec.area = NewArea(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(ref.data()),
                                             reinterpret_cast<const uint8_t*>(ref.data()) + 4));
    CcommApp* app = Comm(kMb);
    {
        // The app's line settings, as an instrument app sets them.
        AppLockHold lock(app);
        app->Settings().protocol = ProtocolModbusHostRtu;
        app->Settings().timeoutMs = 1000;
        std::strcpy(app->Settings().portName, "COM4:");
    }
    // Built directly and not by selecting the protocol, because this is how a block can be handed
    // over.
    auto host = std::make_unique<CmbhProtocol>(app, &spec);
    // The block is there before Start, ahead of any block from a file.
    ASSERT_EQ(host->Blocks().size(), 1u);
    EXPECT_EQ(host->Blocks()[0].name, kMbhInheritName);
    // The header's 20 bytes and one reference of 4, in line with the 28 bytes of a block file with
    // two references.
    EXPECT_EQ(host->Blocks()[0].areaSize, 24);
    host->Start();
    EXPECT_TRUE(WaitFor([] { return GetRegU16(kHold, kUint16s, 6) == 0x0707; }, 8000));
    EXPECT_EQ(GetRegI32(kHold, kStatus, 4), 0);
    // Ends the host's work before the object goes out of scope.
    host->Retire();
}

}  // namespace
