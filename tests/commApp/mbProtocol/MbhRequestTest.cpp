// The host's requests from byte buffers: the frames built for every
// function from the registers a block names, the answers stored back, the
// status codes and the triggers.
#include "MbFixture.h"

#include <algorithm>

#include "commApp/Protocol/mbProtocol/mbhProtocol/MbhRequest.h"

namespace {

using namespace qx::test;

// Everything not set here stays zero, flags included, so an area passed with this header holds
// register references. Tests that need raw values set the flag themselves.
MrbHeader Request(uint8_t fn, uint16_t start, uint16_t count, uint8_t type, uint8_t slave = 1)
{
    MrbHeader h{};
    h.kind = kMrbKind;
    h.version = kMrbVersion;
    h.trigger = MrbEveryCycle;
    h.slave = slave;
    h.function = fn;
    h.start = start;
    h.count = count;
    h.dataType = type;
    return h;
}

// Packs the references as they lie in a block file, 4 bytes for each and in order, so two
// references give an area of 8 bytes.
std::vector<uint8_t> Area(const std::vector<Register>& refs)
{
    std::vector<uint8_t> a(refs.size() * 4);
    std::memcpy(a.data(), refs.data(), a.size());
    return a;
}

// Prints just the first f.length bytes, since the buffer behind a frame is larger than what was
// built.
std::string Frame(const MbhFrame& f)
{
    return Hex(std::string(reinterpret_cast<const char*>(f.bytes), f.length));
}

// Builds the request before storing, because the answer to a write is checked against the frame
// that was sent. For writes the registers must therefore already hold the values the echo is to
// repeat.
uint8_t Store(const MrbHeader& req, std::vector<uint8_t>& area, uint8_t format, const std::string& answer)
{
    MbhFrame sent;
    MbhBuildRequest(req, area, format, &sent);
    return MbhStoreAnswer(req, &area, format, sent, reinterpret_cast<const uint8_t*>(answer.data()),
                          static_cast<uint32_t>(answer.size()));
}

class MbhRequestTest : public MbTest {
protected:
    void SetUp() override
    {
        MbTest::SetUp();
        StartApps();
    }
};

TEST_F(MbhRequestTest, ReadFramesAndTheirAnswerLengths)
{
    // Four float references serve all the read cases. A read does not need as many references as
    // values to be built, as the case with 10 coils shows.
    const auto floats = Area(Refs(kHold, kFloats, 0, 4));
    struct Case {
        MrbHeader req;
        uint8_t format;
        const char* frame;
        // The answer's length without its checksum: slave, function and byte count make 3, then
        // the data. Ten coils need 2 data bytes. It is 0 for function 17, where the slave decides
        // how much it sends.
        uint32_t expected;
    } cases[] = {
        {Request(3, 100, 2, MrbFloat), kMbFormatMB16, "010300640004", 3 + 8},
        {Request(3, 100, 2, MrbFloat), kMbFormatMB32, "010300640002", 3 + 8},
        {Request(4, 100, 1, MrbDouble), kMbFormatMB16, "010400640004", 3 + 8},
        {Request(3, 100, 3, MrbU16), kMbFormatMB16, "010300640003", 3 + 6},
        {Request(3, 100, 2, MrbU32), kMbFormatMB16 | kMbFormatOneBased, "010300630004", 3 + 8},
        {Request(1, 7, 10, MrbBit), kMbFormatMB16, "01010007000A", 3 + 2},
        {Request(2, 0, 1, MrbBit, 9), kMbFormatMB16, "090200000001", 3 + 1},
        {Request(17, 0, 1, MrbBit), kMbFormatMB16, "0111", 0},
    };
    // With 16-bit registers two floats are asked for as 4 registers, with 32-bit registers as 2,
    // and both answers carry 8 data bytes. The one-based case turns start 100 into 99, which is
    // 0x63.
    for (const Case& c : cases) {
        MbhFrame f;
        ASSERT_EQ(MbhBuildRequest(c.req, floats, c.format, &f), MbhBuild::Ok) << c.frame;
        EXPECT_EQ(Frame(f), c.frame);
        EXPECT_EQ(f.expected, c.expected) << c.frame;
    }
}

TEST_F(MbhRequestTest, WriteFramesCarryTheRegistersValues)
{
    // In the frames below 1.5 is 3FC00000 and -2.25 is C0100000. The swapped format sends the low
    // word first, so 1.5 becomes 0000 3FC0, and a double has its four words in reverse.
    SetFloat(kFloats, 0, 1.5f);
    SetFloat(kFloats, 1, -2.25f);
    SetU16(kUint16s, 0, 0x1234);
    SetU32(kUint32s, 0, 0x12345678);
    SetDouble(kDoubles, 0, 1.0);
    // Coils 0, 3, 6 and 9 are on. Packed with the lowest coil in the lowest bit, they give 0x49
    // for the first eight and 0x02 for the last two, the 4902 that ends the frame of function 15.
    for (uint16_t i = 0; i < 10; ++i)
        ASSERT_GT(AppRegisterSetU8(kHold, kBytes, i, static_cast<uint8_t>(i % 3 == 0)), 0);
    const auto floats = Area(Refs(kHold, kFloats, 0, 2));
    // Each case brings its own area, since a write takes its values from the registers named
    // there. Function 8 is the exception: its area holds the data words themselves, low byte
    // first, so 34 12 goes out as 1234.
    struct Case {
        MrbHeader req;
        std::vector<uint8_t> area;
        uint8_t format;
        const char* frame;
    } cases[] = {
        {Request(16, 10, 2, MrbFloat), floats, kMbFormatMB16, "0110000A0004083FC00000C0100000"},
        {Request(16, 10, 2, MrbFloat), floats, kMbFormatMB16Swap, "0110000A00040800003FC00000C010"},
        {Request(16, 10, 2, MrbFloat), floats, kMbFormatMB32, "0110000A0002083FC00000C0100000"},
        {Request(16, 10, 1, MrbDouble), Area(Refs(kHold, kDoubles, 0, 1)), kMbFormatMB16, "0110000A0004083FF0000000000000"},
        {Request(16, 10, 1, MrbDouble), Area(Refs(kHold, kDoubles, 0, 1)), kMbFormatMB16Swap, "0110000A0004080000000000003FF0"},
        {Request(6, 5, 1, MrbU16), Area(Refs(kHold, kUint16s, 0, 1)), kMbFormatMB16, "010600051234"},
        {Request(6, 5, 1, MrbU32), Area(Refs(kHold, kUint32s, 0, 1)), kMbFormatMB16, "01060005" "12345678"},
        {Request(5, 3, 1, MrbBit), Area(Refs(kHold, kBytes, 0, 1)), kMbFormatMB16, "01050003FF00"},
        {Request(5, 3, 1, MrbBit), Area(Refs(kHold, kBytes, 1, 1)), kMbFormatMB16, "010500030000"},
        {Request(15, 0, 10, MrbBit), Area(Refs(kHold, kBytes, 0, 10)), kMbFormatMB16, "010F0000000A024902"},
        {Request(8, 0, 2, MrbU16), std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}, kMbFormatMB16, "0108000012 34ABCD"},
    };
    for (Case& c : cases) {
        MbhFrame f;
        ASSERT_EQ(MbhBuildRequest(c.req, c.area, c.format, &f), MbhBuild::Ok) << c.frame;
        std::string want = c.frame;
        // One expected frame is written with a blank in it, which Hex does not print.
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(Frame(f), want);
    }
}

TEST_F(MbhRequestTest, RequestsThatCannotBeBuilt)
{
    // A single reference, so that a count above one has too few registers to take its values from.
    const auto one = Area(Refs(kHold, kFloats, 0, 1));
    MbhFrame f;
    // A function the builder does not know is refused, and so is a read that names no register at
    // all.
    EXPECT_EQ(MbhBuildRequest(Request(7, 0, 1, MrbU16), one, 1, &f), MbhBuild::CannotBuild);
    EXPECT_EQ(MbhBuildRequest(Request(3, 0, 1, MrbU16), {}, 1, &f), MbhBuild::CannotBuild);
    EXPECT_EQ(MbhBuildRequest(Request(15, 0, 5, MrbBit), one, 1, &f), MbhBuild::CannotBuild);  // 5 coils, 1 reference
    // 200 floats would be 800 data bytes, more than the single byte count of an answer can state.
    EXPECT_EQ(MbhBuildRequest(Request(3, 0, 200, MrbFloat), one, 1, &f), MbhBuild::CannotBuild);  // too long an answer
    // An unknown data type has a result of its own, so a caller can tell it from a request that
    // cannot be built.
    EXPECT_EQ(MbhBuildRequest(Request(3, 0, 1, 5), one, 1, &f), MbhBuild::InvalidType);
    // Three words of function 8 need 6 bytes of data, and the area has 2.
    EXPECT_EQ(MbhBuildRequest(Request(8, 0, 3, MrbU16), std::vector<uint8_t>{1, 2}, 1, &f), MbhBuild::CannotBuild);
    // A raw read whose first register cannot be read has no width.
    EXPECT_EQ(MbhBuildRequest(Request(3, 0, 1, MrbRawBytes), Area({Reg(99, 0, 0)}), 1, &f), MbhBuild::CannotBuild);
}

TEST_F(MbhRequestTest, AnswersAreStoredInTheirTypesAndWordOrders)
{
    auto floats = Area(Refs(kHold, kFloats, 0, 2));
    // The bytes 3F C0 00 00 are 1.5 and C0 10 00 00 are -2.25, high word first.
    EXPECT_EQ(Store(Request(3, 0, 2, MrbFloat), floats, kMbFormatMB16, Bytes({1, 3, 8, 0x3F, 0xC0, 0, 0, 0xC0, 0x10, 0, 0})), 0);
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 1.5f);
    EXPECT_FLOAT_EQ(Float(kFloats, 1), -2.25f);
    // With swapped words 0000 4020 is put together as 0x40200000, which is 2.5. The count of 1
    // leaves the second reference alone.
    EXPECT_EQ(Store(Request(3, 0, 1, MrbFloat), floats, kMbFormatMB16Swap, Bytes({1, 3, 4, 0, 0, 0x40, 0x20})), 0);
    EXPECT_FLOAT_EQ(Float(kFloats, 0), 2.5f);
    auto u16 = Area(Refs(kHold, kUint16s, 0, 3));
    EXPECT_EQ(Store(Request(4, 0, 3, MrbU16), u16, kMbFormatMB16, Bytes({1, 4, 6, 0, 1, 0, 2, 0xFF, 0xFF})), 0);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 2), 0xFFFF);
    // Fewer bytes than asked for: what is there is stored.
    SetU16(kUint16s, 1, 0);
    // Three values were asked for but the byte count is 2, so register 0 is stored, register 1
    // keeps the zero just set, and the status is still 0.
    EXPECT_EQ(Store(Request(3, 0, 3, MrbU16), u16, kMbFormatMB16, Bytes({1, 3, 2, 0x77, 0x77})), 0);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 0), 0x7777);
    EXPECT_EQ(GetRegU16(kHold, kUint16s, 1), 0);
    auto doubles = Area(Refs(kHold, kDoubles, 0, 1));
    // The last word received is the highest: 4008 followed by zeros is 3.0.
    EXPECT_EQ(Store(Request(3, 0, 1, MrbDouble), doubles, kMbFormatMB16Swap, Bytes({1, 3, 8, 0, 0, 0, 0, 0, 0, 0x40, 0x08})), 0);
    EXPECT_DOUBLE_EQ(GetRegDouble(kHold, kDoubles, 0), 3.0);
    auto bits = Area(Refs(kHold, kBytes, 0, 10));
    EXPECT_EQ(Store(Request(1, 0, 10, MrbBit), bits, kMbFormatMB16, Bytes({1, 1, 2, 0x05, 0x02})), 0);
    // Bits are taken from the lowest upwards: 0x05 sets values 0 and 2, and bit 1 of the second
    // byte, 0x02, sets value 9.
    const uint8_t want[10] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    for (uint16_t i = 0; i < 10; ++i)
        EXPECT_EQ(GetRegU8(kHold, kBytes, i), want[i]) << i;
    // Writes must be echoed.
    SetU16(kUint16s, 0, 0x1234);
    // Function 6 must come back with the same address and value. The request carries 0x1234 from
    // the register, so an answer with 0x1235 gives 255.
    EXPECT_EQ(Store(Request(6, 5, 1, MrbU16), u16, kMbFormatMB16, Bytes({1, 6, 0, 5, 0x12, 0x34})), 0);
    EXPECT_EQ(Store(Request(6, 5, 1, MrbU16), u16, kMbFormatMB16, Bytes({1, 6, 0, 5, 0x12, 0x35})), 255);
    // For function 16 the echo is the start and the register count, so a count of 3 for 2
    // registers sent gives 255.
    EXPECT_EQ(Store(Request(16, 5, 2, MrbU16), u16, kMbFormatMB16, Bytes({1, 16, 0, 5, 0, 2})), 0);
    EXPECT_EQ(Store(Request(16, 5, 2, MrbU16), u16, kMbFormatMB16, Bytes({1, 16, 0, 5, 0, 3})), 255);
    // Raw reads go into the area, one value per 4-byte slot.
    MrbHeader raw = Request(3, 0, 2, MrbU16);
    raw.flags = kMrbRaw;
    // The filler shows which bytes are written: the low two of each slot, low byte first, while
    // the upper two keep 0xEE.
    std::vector<uint8_t> area(8, 0xEE);
    EXPECT_EQ(Store(raw, area, kMbFormatMB16, Bytes({1, 3, 4, 0x12, 0x34, 0x56, 0x78})), 0);
    EXPECT_EQ(Hex(std::string(area.begin(), area.end())), "3412EEEE7856EEEE");
}

TEST_F(MbhRequestTest, ReportSlaveIdStoresItsBytesOrTheOtherAnswer)
{
    auto refs = Area(Refs(kHold, kBytes, 0, 3));
    // The three bytes after the byte count go to the three references in order.
    EXPECT_EQ(Store(Request(17, 0, 3, MrbBit), refs, 0, Bytes({1, 17, 3, 0x42, 0xFF, 0x07})), 0);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 0), 0x42);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 1), 0xFF);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 2), 0x07);
    // 0x91 is function 17 with the exception bit set. The status is the code, and the registers
    // receive the answer from its function byte on, so a reader can tell it from an id.
    EXPECT_EQ(Store(Request(17, 0, 3, MrbBit), refs, 0, Bytes({1, 0x91, 1})), 1);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 0), 0x91);
    EXPECT_EQ(GetRegU8(kHold, kBytes, 1), 1);
    // Codes 0 and 0xFE are reported as 128, because as a status 0 would mean success and 254 a
    // request that was never built.
    EXPECT_EQ(Store(Request(17, 0, 3, MrbBit), refs, 0, Bytes({1, 0x91, 0})), 128);
    EXPECT_EQ(Store(Request(17, 0, 3, MrbBit), refs, 0, Bytes({1, 0x91, 0xFE})), 128);
}

// A slave's exception code becomes the status only where the status can
// carry it: codes above 127 would read as 254 (cannot be built) or 255.
TEST_F(MbhRequestTest, ExceptionCodesTheStatusCannotCarryRead128)
{
    // 127 is the highest code passed on unchanged. An answer that ends before its code also reads
    // as 128.
    struct Case {
        std::string answer;
        uint8_t status;
    } cases[] = {
        {Bytes({1, 0x83, 2}), 2},      {Bytes({1, 0x83, 127}), 127}, {Bytes({1, 0x83, 0}), 128},
        {Bytes({1, 0x83, 128}), 128},  {Bytes({1, 0x83, 0x83}), 128}, {Bytes({1, 0x83, 254}), 128},
        {Bytes({1, 0x83, 255}), 128},  {Bytes({1, 0x83}), 128},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MbhExceptionStatus(reinterpret_cast<const uint8_t*>(c.answer.data()),
                                     static_cast<uint32_t>(c.answer.size())),
                  c.status)
            << Hex(c.answer);
}

TEST_F(MbhRequestTest, Triggers)
{
    MrbHeader h = Request(3, 0, 1, MrbU16);
    h.trigger = MrbInterval;
    MrbSetInterval(&h, 10);
    // The arguments after the header are the time of the last run and the present time.
    EXPECT_TRUE(MbhIsDue(h, 0, 1000));
    // What counts is whether a multiple of the interval lies between the two times, not how much
    // time has passed: 1000 to 1009 crosses none, while 1005 to 1010 reaches one after 5.
    EXPECT_FALSE(MbhIsDue(h, 1000, 1009));
    EXPECT_TRUE(MbhIsDue(h, 1000, 1010));
    EXPECT_TRUE(MbhIsDue(h, 1005, 1010));  // the next multiple of 10
    EXPECT_TRUE(MbhIsDue(h, 1000, 900));   // the clock went back
    // An interval of 0 is never due, rather than due every time.
    MrbSetInterval(&h, 0);
    EXPECT_FALSE(MbhIsDue(h, 0, 1000));

    h.trigger = MrbIntervalRegister;
    MrbSetTriggerRegister(&h, Reg(kHold, kUint32s, 0));
    // The interval is taken from the register, here 60: 120 and 179 lie in the same period, and
    // 180 begins the next.
    SetU32(kUint32s, 0, 60);
    EXPECT_FALSE(MbhIsDue(h, 120, 179));
    EXPECT_TRUE(MbhIsDue(h, 120, 180));

    h.trigger = MrbTriggerRegister;
    MrbSetTriggerRegister(&h, Reg(kHold, kBytes, 9));
    // The register is still 0, so nothing is due.
    EXPECT_FALSE(MbhIsDue(h, 0, 1));
    ASSERT_GT(AppRegisterSetU8(kHold, kBytes, 9, 3), 0);
    // Asking has an effect here: any non-zero value makes the request due, and the call sets the
    // register back to 0. A second call would therefore miss the trigger, as the last check of
    // this group shows.
    EXPECT_TRUE(MbhIsDue(h, 0, 1));
    EXPECT_EQ(GetRegU8(kHold, kBytes, 9), 0);
    EXPECT_FALSE(MbhIsDue(h, 0, 2));

    h.trigger = MrbEveryCycle;
    // Due even when no time has passed since the last run.
    EXPECT_TRUE(MbhIsDue(h, 5, 5));
    // A trigger value without a meaning leaves the block idle.
    h.trigger = 9;
    EXPECT_FALSE(MbhIsDue(h, 0, 5));
}

TEST_F(MbhRequestTest, BlockFilesAndAreasKeepTheirBytes)
{
    MrbHeader h = Request(3, 99, 2, MrbFloat);
    const auto refs = Refs(kHold, kFloats, 0, 2);
    ASSERT_TRUE(WriteMrbFile("\\Comm-5\\Modbus\\a.MRB", h, refs.data(), 2));
    MrbHeader back{};
    std::vector<uint8_t> area;
    ASSERT_TRUE(ReadMrbFile("\\Comm-5\\Modbus\\a.MRB", &back, &area));
    // Compares the header byte for byte, which works because both start out zeroed.
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    EXPECT_EQ(area, Area(refs));
    // The two references take 8 of the 28 bytes, which leaves 20 for the header.
    EXPECT_EQ(root.read("/qxData/Comm-5/Modbus/a.MRB").size(), 28u);

    const uint32_t handle = MbhAreaCreate(area.data(), 8);
    ASSERT_NE(handle, 0u);
    std::vector<uint8_t> got;
    ASSERT_TRUE(MbhAreaRead(handle, &got));
    EXPECT_EQ(got, area);
    // An area keeps the size it was created with: of the 12 bytes written, the first 8 are kept.
    ASSERT_TRUE(MbhAreaWrite(handle, std::vector<uint8_t>(12, 7)));
    ASSERT_TRUE(MbhAreaRead(handle, &got));
    EXPECT_EQ(got, std::vector<uint8_t>(8, 7));
    // After the release the handle names nothing, and neither reads nor writes through an unknown
    // handle succeed.
    MbhAreaRelease(handle);
    EXPECT_FALSE(MbhAreaRead(handle, &got));
    EXPECT_FALSE(MbhAreaWrite(handle + 12345, got));
    // Without bytes to copy no area is made, and the handle is 0, which is why the first creation
    // above is checked against 0.
    EXPECT_EQ(MbhAreaCreate(nullptr, 4), 0u);
}

}  // namespace
