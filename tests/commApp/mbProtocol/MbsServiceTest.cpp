// The slave's answers from byte buffers: requests resolved through map
// files of every type and format over the registers of a holding app, the
// exception codes, and the length checks made before a frame is read.
#include "MbFixture.h"

#include "commApp/Protocol/mbProtocol/mbsProtocol/MbsService.h"

namespace {

using namespace qx::test;

constexpr const char* kFolder = "\\Comm-5\\Modbus";

class MbsServiceTest : public MbTest {
protected:
    void SetUp() override
    {
        MbTest::SetUp();
        StartApps();
    }
    // Loads the folder and answers one frame; the reply bytes ("" for none).
    std::string Ask(const std::string& frame, uint8_t format, uint16_t* archive = nullptr)
    {
        maps.Load(kFolder, kMb);
        uint8_t reply[300] = {};
        uint16_t a = 0;
        const uint32_t n = maps.Handle(reinterpret_cast<const uint8_t*>(frame.data()),
                                       static_cast<uint32_t>(frame.size()), format, reply, &a);
        if (archive != nullptr)
            *archive = a;
        return std::string(reinterpret_cast<char*>(reply), n);
    }
    CMbsMapSet maps;
};

TEST_F(MbsServiceTest, FloatMapsReadInEveryFormat)
{
    WriteMap("floats.MRM", MapHeader(MrmFloat, 100, 2), Refs(kHold, kFloats, 0, 2));
    SetFloat(kFloats, 0, 1.5f);    // 3FC00000
    SetFloat(kFloats, 1, -2.25f);  // C0100000
    const std::string four = Bytes({1, 3, 0, 100, 0, 4});
    // MB16: high word first; MB16_SWAP: low word first.
    EXPECT_EQ(Hex(Ask(four, kMbFormatMB16)), "0103083FC00000C0100000");
    EXPECT_EQ(Hex(Ask(four, kMbFormatMB16Swap)), "01030800003FC00000C010");
    // MB32: one register per value, so 2 registers are the two floats.
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 100, 0, 2}), kMbFormatMB32)), "0103083FC00000C0100000");
    // The same map answers function 4 alike.
    EXPECT_EQ(Hex(Ask(Bytes({1, 4, 0, 100, 0, 2}), kMbFormatMB16)), "0104043FC00000");
}

TEST_F(MbsServiceTest, ModuloFloatsAreSentAsThousandthsInTwoWords)
{
    WriteMap("floats.MRM", MapHeader(MrmFloat, 0, 1), Refs(kHold, kFloats, 0, 1));
    SetFloat(kFloats, 0, 123.456f);
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 2}), kMbFormatMB16Mod)), "010304000C0D80");
    // Word swap and modulo together.
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 2}), kMbFormatMB16Mod | kMbFormatMB16Swap)), "0103040D80000C");
    // Written back: (3456 + 10000 x 12) / 1000.
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 0, 0, 2, 4, 0, 7, 0x1E, 0x61}), kMbFormatMB16Mod)), "011000000002");
    EXPECT_NEAR(Float(kFloats, 0), 77.777f, 1e-4);
}

TEST_F(MbsServiceTest, IntegerMapsAndOneBasedAddressing)
{
    WriteMap("u16.MRM", MapHeader(MrmU16, 1, 3), Refs(kHold, kUint16s, 0, 3));
    WriteMap("u32.MRM", MapHeader(MrmU32, 200, 1), Refs(kHold, kUint32s, 0, 1));
    SetU16(kUint16s, 0, 0x1234);
    SetU16(kUint16s, 1, 0xBEEF);
    SetU32(kUint32s, 0, 0x12345678);
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 1, 0, 2}), kMbFormatMB16)), "0103041234BEEF");
    // With bit 6 a map starting at 1 answers address 0.
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 2}), kMbFormatMB16 | kMbFormatOneBased)), "0103041234BEEF");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 2}), kMbFormatMB16)), "018302");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 200, 0, 2}), kMbFormatMB16)), "01030412345678");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 200, 0, 2}), kMbFormatMB16Swap)), "01030456781234");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 200, 0, 1}), kMbFormatMB32)), "01030412345678");
}

TEST_F(MbsServiceTest, BitMapsPackBitsLsbFirst)
{
    WriteMap("bits.MRM", MapHeader(MrmBit, 50, 8), Refs(kHold, kBytes, 0, 8));
    const uint8_t values[8] = {1, 0, 1, 1, 0, 0, 0, 7};
    for (uint16_t i = 0; i < 8; ++i)
        ASSERT_GT(AppRegisterSetU8(kHold, kBytes, i, values[i]), 0);
    EXPECT_EQ(Hex(Ask(Bytes({1, 1, 0, 50, 0, 8}), kMbFormatMB16)), "0101018D");
    EXPECT_EQ(Hex(Ask(Bytes({1, 2, 0, 51, 0, 3}), kMbFormatMB16)), "01020106");
    // Function 3 on a bit map gives packed bits too; 16 is refused.
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 50, 0, 8}), kMbFormatMB16)), "0103018D");
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 50, 0, 1, 2, 0, 1}), kMbFormatMB16)), "019002");
    // Writes: a coil, then three coils.
    EXPECT_EQ(Hex(Ask(Bytes({1, 5, 0, 51, 0xFF, 0}), kMbFormatMB16)), "01050033FF00");
    EXPECT_EQ(GetRegU8(kHold, kBytes, 1), 1);
    EXPECT_EQ(Hex(Ask(Bytes({1, 15, 0, 52, 0, 3, 1, 0x02}), kMbFormatMB16)), "010F00340003");
    EXPECT_EQ(GetRegU8(kHold, kBytes, 2), 0);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 3), 1);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 4), 0);
}

TEST_F(MbsServiceTest, ExceptionCodes)
{
    WriteMap("floats.MRM", MapHeader(MrmFloat, 100, 2), Refs(kHold, kFloats, 0, 2));
    WriteMap("archive.MRM", MapHeader(MrmArchive, 300, 1), Refs(kHold, kDoubles, 0, 1));
    struct Case {
        std::string frame;
        const char* reply;
    } cases[] = {
        {Bytes({1, 3, 1, 244, 0, 1}), "018302"},        // in no map
        {Bytes({1, 3, 0, 100, 0, 6}), "018303"},        // past the last value
        {Bytes({1, 3, 0, 100, 0, 0}), "018303"},        // nothing asked for
        {Bytes({1, 3, 0, 100, 0, 4, 0}), "018302"},     // a read is 6 bytes
        {Bytes({1, 7, 0, 100}), "018701"},              // no such function
        {Bytes({1, 0x2B, 0, 100, 0, 1}), "01AB01"},     // not served
        {Bytes({1, 5, 0, 100, 0xFF, 0}), "018502"},     // coil on a register map
        {Bytes({1, 6, 0, 100, 0, 1}), "018602"},        // a float takes 4 bytes
        {Bytes({1, 16, 0, 100, 0, 2, 4, 1, 2, 3}), "019002"},     // short data
        {Bytes({1, 16, 0, 100, 0, 2, 3, 1, 2, 3, 4}), "019002"},  // count not the quantity's
        {Bytes({1, 16, 0, 100, 0, 6, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "019003"},  // past the map
        {Bytes({1, 16, 0, 100, 0, 0, 0}), "019003"},    // nothing to write
        {Bytes({1, 6, 1, 44, 0, 1}), "018602"},         // archives are read only
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(Ask(c.frame, kMbFormatMB16)), c.reply) << Hex(c.frame);
    // Frames of 3 bytes or fewer get no answer.
    EXPECT_EQ(Ask(Bytes({1, 3, 0}), kMbFormatMB16), "");
    // A broadcast read is not processed.
    EXPECT_EQ(Ask(Bytes({0, 3, 0, 100, 0, 2}), kMbFormatMB16), "");
}

TEST_F(MbsServiceTest, WriteCoilsChecksQuantityAndDataBeforeReadingThem)
{
    WriteMap("bits.MRM", MapHeader(MrmBit, 0, 8), Refs(kHold, kBytes, 0, 8));
    struct Case {
        std::string frame;
        const char* why;
    } cases[] = {
        {Bytes({1, 15, 0, 0, 0, 0, 0}), "quantity 0"},
        {Bytes({1, 15, 0, 0, 0x07, 0xB1, 0xF7}), "quantity 1969"},
        {Bytes({1, 15, 0, 0, 0, 8, 2, 0xFF, 0xFF}), "byte count not the quantity's"},
        {Bytes({1, 15, 0, 0, 0, 16, 2, 0xFF}), "data bytes missing"},
        {Bytes({1, 15, 0, 0, 0, 8}), "no byte count"},
        {Bytes({1, 15, 0, 0, 0xFF, 0xFF, 0xFF}), "quantity 65535 and no data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(Ask(c.frame, kMbFormatMB16)), "018F03") << c.why;
    for (uint16_t i = 0; i < 8; ++i)
        EXPECT_EQ(GetRegU8(kHold, kBytes, i), 0) << i;
    // A write past the map writes nothing.
    EXPECT_EQ(Hex(Ask(Bytes({1, 15, 0, 6, 0, 4, 1, 0x0F}), kMbFormatMB16)), "018F02");
    EXPECT_EQ(GetRegU8(kHold, kBytes, 6), 0);
    EXPECT_EQ(Hex(Ask(Bytes({1, 15, 0, 0, 0, 8, 1, 0xA5}), kMbFormatMB16)), "010F00000008");
    EXPECT_EQ(GetRegU8(kHold, kBytes, 0), 1);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 1), 0);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 7), 1);
}

TEST_F(MbsServiceTest, RegisterWritesInEveryFormat)
{
    WriteMap("floats.MRM", MapHeader(MrmFloat, 100, 4), Refs(kHold, kFloats, 0, 4));
    WriteMap("u16.MRM", MapHeader(MrmU16, 200, 2), Refs(kHold, kUint16s, 0, 2));
    // 3.14f = 4048F5C3.
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 100, 0, 2, 4, 0x40, 0x48, 0xF5, 0xC3}), kMbFormatMB16)), "011000640002");
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 3.14f);
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 102, 0, 2, 4, 0xF5, 0xC3, 0x40, 0x48}), kMbFormatMB16Swap)), "011000660002");
    EXPECT_FLOAT_EQ(Float(kFloats, 1), 3.14f);
    // MB32: one register is the whole float; function 6 carries 4 bytes.
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 102, 0, 1, 4, 0x40, 0x48, 0xF5, 0xC3}), kMbFormatMB32)), "011000660001");
    EXPECT_FLOAT_EQ(Float(kFloats, 2), 3.14f);
    EXPECT_EQ(Hex(Ask(Bytes({1, 6, 0, 103, 0x3F, 0x80, 0, 0}), kMbFormatMB32)), "010600673F800000");
    EXPECT_FLOAT_EQ(Float(kFloats, 3), 1.0f);
    // A single-register write of a whole float in a 16-bit format.
    EXPECT_EQ(Hex(Ask(Bytes({1, 6, 0, 100, 0x40, 0, 0, 0}), kMbFormatMB16)), "0106006440000000");
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 2.0f);
    EXPECT_EQ(Hex(Ask(Bytes({1, 6, 0, 201, 0xAB, 0xCD}), kMbFormatMB16)), "010600C9ABCD");
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 1), 0xABCD);
}

TEST_F(MbsServiceTest, HalfAValueIsNeverWrittenNorAnsweredAsWritten)
{
    WriteMap("floats.MRM", MapHeader(MrmFloat, 100, 4), Refs(kHold, kFloats, 0, 4));
    WriteMap("u32.MRM", MapHeader(MrmU32, 300, 2), Refs(kHold, kUint32s, 0, 2));
    SetFloat(kFloats, 0, 1.0f);
    SetFloat(kFloats, 1, 2.0f);
    // In a 16-bit format a float is two registers: 1 or 3 of them are refused.
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 100, 0, 1, 2, 0x40, 0x48}), kMbFormatMB16)), "019003");
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 100, 0, 3, 6, 0x40, 0x48, 0xF5, 0xC3, 0x40, 0x48}), kMbFormatMB16)), "019003");
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 1, 44, 0, 1, 2, 0, 7}), kMbFormatMB16Swap)), "019003");
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 1.0f);
    EXPECT_FLOAT_EQ(Float(kFloats, 1), 2.0f);
    EXPECT_EQ(GetRegU32(kHold, kUint32s, 0), 0u);
    // MB32 counts values: one register is one whole float.
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 100, 0, 1, 4, 0x40, 0x48, 0xF5, 0xC3}), kMbFormatMB32)), "011000640001");
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 3.14f);
}

TEST_F(MbsServiceTest, AWriteWithAnAddressThatLeadsToNoRegisterWritesNone)
{
    // The second address of each map names an app that does not exist.
    const Register none{200, 0, 0};
    WriteMap("u16.MRM", MapHeader(MrmU16, 200, 2), {Register{kHold, kUint16s, 0}, none});
    WriteMap("bits.MRM", MapHeader(MrmBit, 0, 2), {Register{kHold, kBytes, 0}, none});
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 200, 0, 2, 4, 0, 55, 0, 44}), kMbFormatMB16)), "019002");
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 0), 0) << "the first value was written";
    EXPECT_EQ(Hex(Ask(Bytes({1, 15, 0, 0, 0, 2, 1, 0x03}), kMbFormatMB16)), "018F02");
    EXPECT_EQ(GetRegU8(kHold, kBytes, 0), 0) << "the first bit was written";
    // The address that leads to a register alone is written.
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 200, 0, 1, 2, 0, 55}), kMbFormatMB16)), "011000C80001");
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 0), 55);
}

TEST_F(MbsServiceTest, RawMapsReadThroughAScratchAreaWhateverTheWidths)
{
    // The first register is one byte wide, the second a 65-byte text: each
    // value is read with the first one's width into a zeroed area.
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 0, 0x5A), 0);
    ASSERT_EQ(SetRegString(kHold, kStrings, 0, "AB"), 65);
    std::vector<Register> refs = {Reg(kHold, kBytes, 0), Reg(kHold, kStrings, 0)};
    WriteMap("raw.MRM", MapHeader(MrmRaw, 0, 2), refs);
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 2}), kMbFormatMB32)), "010304005A0041");
    // The text first: 65 bytes a value, the byte padded to that.
    WriteMap("raw.MRM", MapHeader(MrmRaw, 0, 2), {Reg(kHold, kStrings, 0), Reg(kHold, kBytes, 0)});
    const std::string r = Ask(Bytes({1, 3, 0, 0, 0, 2}), kMbFormatMB32);
    ASSERT_EQ(r.size(), 3u + 130u);
    EXPECT_EQ(r.substr(66, 2), "BA");
    EXPECT_EQ(static_cast<uint8_t>(r[3 + 129]), 0x5A);
    EXPECT_EQ(r.substr(3 + 65, 64), std::string(64, '\0'));
    // Four texts do not fit 255 bytes.
    WriteMap("raw.MRM", MapHeader(MrmRaw, 0, 4), Refs(kHold, kStrings, 0, 4));
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 4}), kMbFormatMB32)), "018303");
    // A double: 8 bytes big-endian.
    SetDouble(kDoubles, 0, 1.0);
    WriteMap("raw.MRM", MapHeader(MrmRaw, 0, 1), Refs(kHold, kDoubles, 0, 1));
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 1}), kMbFormatMB32)), "0103083FF0000000000000");
    // Raw writes take the register's width.
    EXPECT_EQ(Hex(Ask(Bytes({1, 16, 0, 0, 0, 1, 8, 0x40, 0, 0, 0, 0, 0, 0, 0}), kMbFormatMB32)), "011000000001");
    EXPECT_DOUBLE_EQ(GetRegDouble(kHold, kDoubles, 0), 2.0);
}

TEST_F(MbsServiceTest, ArchiveAndRawBitMaps)
{
    SetDouble(kDoubles, 0, -1.0);
    WriteMap("archive.MRM", MapHeader(MrmArchive, 300, 1), Refs(kHold, kDoubles, 0, 1));
    WriteMap("rawbits.MRM", MapHeader(MrmRawBits, 400, 2), Refs(kHold, kBytes, 0, 2));
    uint16_t archive = 0;
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 1, 44, 0, 7}), kMbFormatMB16, &archive)), "010308BFF0000000000000");
    EXPECT_EQ(archive, 7);
    EXPECT_EQ(Hex(Ask(Bytes({1, 5, 1, 145, 0xFF, 0}), kMbFormatMB16)), "01050191FF00");
    EXPECT_EQ(GetRegU8(kHold, kBytes, 1), 1);
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 1, 145, 0, 1}), kMbFormatMB16)), "0103020001");
}

TEST_F(MbsServiceTest, AutoIncrementAndTablesReadFromTheFile)
{
    for (uint16_t i = 0; i < 5; ++i)
        SetU16(kUint16s, i, static_cast<uint16_t>(0x100 + i));
    WriteMap("inc.MRM", MapHeader(MrmU16, 0, 5, 1), {Reg(kHold, kUint16s, 0)});
    WriteMap("same.MRM", MapHeader(MrmU16, 10, 5, 2), {Reg(kHold, kUint16s, 4)});
    WriteMap("file.MRM", MapHeader(MrmU16, 20, 2, 0, 0), {Reg(kHold, kUint16s, 1), Reg(kHold, kUint16s, 2)});
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 3, 0, 2}), kMbFormatMB16)), "01030401030104");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 11, 0, 2}), kMbFormatMB16)), "01030401040104");
    maps.Load(kFolder, kMb);
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 20, 0, 2}), kMbFormatMB16)), "01030401010102");
    // A table kept in the file is read per request.
    const Register r = Reg(kHold, kUint16s, 3);
    root.write("/qxData/Comm-5/Modbus/file.MRM",
               root.read("/qxData/Comm-5/Modbus/file.MRM").substr(0, 10) +
                   std::string(reinterpret_cast<const char*>(&r), 4) + std::string("\x04\x02\x02\x00", 4));
    uint8_t reply[300] = {};
    const std::string f = Bytes({1, 3, 0, 20, 0, 1});
    ASSERT_EQ(maps.Handle(reinterpret_cast<const uint8_t*>(f.data()), 6, kMbFormatMB16, reply, nullptr), 5u);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(reply), 5)), "0103020103");
}

TEST_F(MbsServiceTest, MapsOfAnotherKindOrVersionAndShortTablesAreHandled)
{
    MrmHeader newer = MapHeader(MrmU16, 0, 2);
    newer.version = 2;
    WriteMap("newer.MRM", newer, Refs(kHold, kUint16s, 0, 2));
    MrmHeader other = MapHeader(MrmU16, 10, 2);
    other.kind = 4;
    WriteMap("other.MRM", other, Refs(kHold, kUint16s, 0, 2));
    // The table says 3 references, the file holds one: the file is read per
    // request and the missing ones read as 0.
    SetU16(kUint16s, 0, 0x4242);
    WriteMap("short.MRM", MapHeader(MrmU16, 20, 3), {Reg(kHold, kUint16s, 0)});
    root.write("/qxData/Comm-5/Modbus/tiny.MRM", "abc");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 0, 0, 1}), kMbFormatMB16)), "018302");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 10, 0, 1}), kMbFormatMB16)), "018302");
    EXPECT_EQ(Hex(Ask(Bytes({1, 3, 0, 20, 0, 3}), kMbFormatMB16)), "010306424200000000");
    EXPECT_EQ(maps.Count(), 3u);  // the 3-byte file is no map
}

// A range read takes a holding array's values at once: each answer must be
// what the register-by-register conversion gives, also across kinds, past
// the array's end, over a linked array (values fetched from elsewhere) and
// when the references jump between arrays.
TEST_F(MbsServiceTest, RangeReadsAnswerTheValuesOfEachRegister)
{
    const float floats[] = {1.5f, -2.25f, 70000.75f, 3.99f, -1.0f, 0.0f, 65535.5f, 12.0f, 1e9f, -7.5f};
    for (uint16_t i = 0; i < 10; ++i) {
        SetFloat(kFloats, i, floats[i]);
        SetU16(kUint16s, i, static_cast<uint16_t>(0xF000 + i));
        SetU32(kUint32s, i, 0x12340000u + i);
        SetDouble(kDoubles, i, -3.5 * i);
    }
    // Int32 array 3 made linked: each element follows a float.
    ASSERT_GT(HostSetU8(kHold, kHoldFlagsArray, kInt32s, kHoldLinked), 0);
    for (uint16_t i = 0; i < 10; ++i) {
        const Register r = Reg(kHold, kFloats, static_cast<uint16_t>(9 - i));
        ASSERT_GT(AppRegisterSet(kHold, kHoldRefArrays + kInt32s, i, &r, sizeof r), 0);
    }
    std::vector<Register> mixed = Refs(kHold, kUint16s, 8, 3);  // 10 is past the end
    for (const Register& r : Refs(kHold, kFloats, 2, 3))
        mixed.push_back(r);
    mixed.push_back(Reg(kHold, kUint16s, 0));
    // Runs of plain values cut by a gap, a step back, another array and an
    // app that is not there.
    std::vector<Register> cut = Refs(kHold, kUint16s, 0, 4);
    for (const Register& r : Refs(kHold, kUint16s, 6, 3))
        cut.push_back(r);
    for (const Register& r : Refs(kHold, kUint16s, 2, 2))
        cut.push_back(r);
    cut.push_back(Reg(kHold, kFloats, 3));
    for (const Register& r : Refs(kHold, kUint16s, 4, 2))
        cut.push_back(r);
    cut.push_back(Reg(kHold + 40, kUint16s, 5));
    cut.push_back(Reg(kHold, kUint16s, 9));
    std::vector<Register> cut32 = Refs(kHold, kUint32s, 5, 5);
    for (const Register& r : Refs(kHold, kUint32s, 0, 3))
        cut32.push_back(r);
    struct Case {
        const char* name;
        uint8_t type;
        std::vector<Register> refs;
    } cases[] = {
        {"u16 plain", MrmU16, Refs(kHold, kUint16s, 0, 10)},
        {"u16 plain runs cut", MrmU16, cut},
        {"u32 plain", MrmU32, Refs(kHold, kUint32s, 0, 10)},
        {"u32 plain runs cut", MrmU32, cut32},
        {"u16 over floats", MrmU16, Refs(kHold, kFloats, 0, 10)},
        {"float over u16", MrmFloat, Refs(kHold, kUint16s, 5, 5)},
        {"u32 over doubles", MrmU32, Refs(kHold, kDoubles, 0, 10)},
        {"float over u32 past the end", MrmFloat, Refs(kHold, kUint32s, 7, 6)},
        {"u16 over a linked array", MrmU16, Refs(kHold, kInt32s, 0, 10)},
        {"jumps between arrays", MrmU16, mixed},
    };
    for (const Case& c : cases) {
        for (const uint8_t format : {kMbFormatMB16, kMbFormatMB16Swap}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(static_cast<int>(format));
            const uint16_t n = static_cast<uint16_t>(c.refs.size());
            WriteMap("range.MRM", MapHeader(c.type, 0, n), c.refs);
            const uint16_t quantity = c.type == MrmU16 ? n : static_cast<uint16_t>(n * 2);
            // Answered first: a linked element is fetched by its read, not before.
            const std::string answer = Hex(Ask(Bytes({1, 3, 0, 0, 0, quantity}), format));
            std::string expected = Bytes({1, 3, c.type == MrmU16 ? n * 2 : n * 4});
            for (const Register& r : c.refs) {
                uint32_t v = 0;
                uint32_t bytes = 4;
                if (c.type == MrmU16) {
                    v = GetRegU16(&r);
                    bytes = 2;
                } else if (c.type == MrmU32) {
                    v = GetRegU32(&r);
                } else {
                    const float f = GetRegFloat(&r);
                    std::memcpy(&v, &f, 4);
                }
                if (bytes == 4 && format == kMbFormatMB16Swap)
                    v = (v << 16) | (v >> 16);
                for (uint32_t k = bytes; k-- > 0;)
                    expected.push_back(static_cast<char>(v >> (8 * k)));
            }
            EXPECT_EQ(answer, Hex(expected));
        }
    }
}

TEST_F(MbsServiceTest, ValuesBehindAddressesAsFloats)
{
    WriteMap("floats.MRM", MapHeader(MrmFloat, 100, 2), Refs(kHold, kFloats, 0, 2));
    WriteMap("bits.MRM", MapHeader(MrmBit, 0, 2), Refs(kHold, kBytes, 0, 2));
    SetFloat(kFloats, 1, 6.5f);
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 1, 9), 0);
    maps.Load(kFolder, kMb);
    float v = 0;
    EXPECT_TRUE(maps.ValueAsFloat(102, kMbFormatMB16, &v));
    EXPECT_FLOAT_EQ(v, 6.5f);
    EXPECT_TRUE(maps.ValueAsFloat(101, kMbFormatMB32, &v));
    EXPECT_FLOAT_EQ(v, 6.5f);
    EXPECT_TRUE(maps.ValueAsFloat(1, kMbFormatMB16, &v));
    EXPECT_FLOAT_EQ(v, 1.0f);
    EXPECT_FALSE(maps.ValueAsFloat(50, kMbFormatMB16, &v));
    EXPECT_EQ(v, 0.0f);
}

}  // namespace
