// The serial channel of a CIM module as a port: opened by name through the
// I/O Interface app's bus, fed by the interrupt dispatcher from the
// simulated module, sending through the module's two transmit buffers. A
// pty named by the image's tty knob is the far end of the line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KmioFixture.h"
#include "iosApp/kmioApp/IkmioPort.h"
#include "iosApp/kmioApp/kmio6417329.h"
#include "iosApp/kmioApp/kmioCIM.h"
#include "qxPort/CimPort.h"
#include "support/PtyPair.h"

namespace qx::kmiotest {
namespace {

// Address of the module behind CIM1:. The last test works out the next address, 0xA4, as 32 + 16 *
// 8 + 2 * 2, and that one is CIM2:.
constexpr uint8_t kCim1 = 0xA2;

class CimPortTest : public KmioTest {
protected:
    // The configuration file and the plugged module come before StartApp, so the app finds both
    // when it starts.
    void SetUp() override
    {
        KmioTest::SetUp();
        SetKmioLineWaitMs(10);
        root.write("/qxData/IOS/KMIO.cfg", ConfigBytes(DefaultConfig(1)));
        bus.Plug(kCim1);
        StartApp();
    }
    // The line wait goes back to 0 after the base class has taken the app down; it is set through
    // a free function and would otherwise carry over into the next test.
    void TearDown() override
    {
        KmioTest::TearDown();
        SetKmioLineWaitMs(0);
    }
    // Register numbers of the program's writes, in order.
    std::vector<int> WriteRegisters() const
    {
        std::vector<int> regs;
        const std::string w = bus.Writes(kCim1);
        size_t at = 0;
        while (at < w.size()) {
            // A last line without a newline runs to the end of the log; at then steps past the
            // size and the loop ends.
            size_t end = w.find('\n', at);
            if (end == std::string::npos)
                end = w.size();
            // "<date> <time> <register>: <bytes>"
            const std::string line = w.substr(at, end - at);
            // The inner find gives the first space, the outer one the second. With no space at all
            // npos + 1 wraps to 0, the outer search fails too and the line is skipped.
            const size_t space = line.find(' ', line.find(' ') + 1);
            if (space != std::string::npos)
                regs.push_back(std::atoi(line.c_str() + space + 1));
            // atoi has stopped at the colon after the register number, so the bytes behind it
            // never had to be cut off.
            at = end + 1;
        }
        return regs;
    }
    std::string State(int n) const { return root.read("/dev/serial/CIM" + std::to_string(n) + ".state"); }
};

TEST_F(CimPortTest, NamesOpenOnlyChannelsOfAnIoApp)
{
    struct Case {
        const char* name;
        bool opens;
    } cases[] = {{"CIM1:", true}, {"cim1:", true}, {"CIM16:", false}, {"COM1:", false}, {"CIM:", false},
                 {"CIM9:", false /* no second I/O Interface app */}};
    for (const Case& c : cases) {
        // A new port for each name, so that an earlier success cannot make a later name look
        // ready.
        CCimPort p;
        EXPECT_EQ(p.Open(c.name), c.opens) << c.name;
        EXPECT_EQ(p.IsReady(), c.opens) << c.name;
        EXPECT_EQ(KmioDispatcherRunning(), true);
    }
    // The ports have gone out of scope by now, and the state of CIM1 must show the channel closed
    // again.
    EXPECT_NE(State(1).find("closed=1"), std::string::npos) << State(1);
}

TEST_F(CimPortTest, ConfigureWritesTheLineCodeTheModuleAcknowledges)
{
    CCimPort p;
    ASSERT_TRUE(p.Open("CIM1:"));
    // Baud code 4 is 9600 on the module (code 6); seven bits, parity 1, RS-485.
    ASSERT_TRUE(p.Configure(4, 7, 1, 1, 1, 200));
    // The size is asserted first so that the two index reads below stay inside the string.
    const std::string line = bus.Peek(kCim1, 52, 2);
    ASSERT_EQ(line.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(line[0]), 0x66);
    EXPECT_EQ(static_cast<uint8_t>(line[1]), 0x01);  // apply bit cleared by the module
    EXPECT_NE(State(1).find("baud=19200"), std::string::npos) << State(1);
    EXPECT_NE(State(1).find("parity=1"), std::string::npos);
    EXPECT_NE(State(1).find("closed=0"), std::string::npos);
}

TEST_F(CimPortTest, HundredBytesGoOutAsFourChunksAlternatingBuffers)
{
    qx::test::PtyPair tty;
    ASSERT_TRUE(tty.ok());
    // The far end has to be named before the port opens the line.
    root.write(bus.File(kCim1, "tty"), tty.slavePath() + "\n");
    CCimPort p;
    ASSERT_TRUE(p.Open("CIM1:"));
    ASSERT_TRUE(p.Configure(7, 8, 0, 1, 0, 200));
    std::string data;
    // Chunks of 31 bytes start at different letters (offsets 0, 5, 10 and 15 in the alphabet), so
    // a swapped or repeated chunk changes the text.
    for (int i = 0; i < 100; ++i)
        data += static_cast<char>('A' + i % 26);
    // Empties the log, so that the writes made by Configure are not counted as chunks.
    root.write(bus.File(kCim1, "writes"), "");
    EXPECT_EQ(p.Write(reinterpret_cast<const uint8_t*>(data.data()), 100), 100);
    EXPECT_EQ(tty.read(100, 2000), data);
    std::vector<int> chunks;
    // Writes to register 51 are left out; what remains are the writes into the two transmit
    // buffers.
    for (int r : WriteRegisters())
        if (r != 51)
            chunks.push_back(r);
    // 100 bytes split into 31 + 31 + 31 + 7. Each chunk ends where its buffer ends, at 192 or 224,
    // so its start depends on its length: 161, 193, 161 and, for the last seven bytes, 217.
    EXPECT_EQ(chunks, (std::vector<int>{192 - 31, 224 - 31, 192 - 31, 224 - 7}));
}

TEST_F(CimPortTest, BytesFromTheLineReachTheReader)
{
    qx::test::PtyPair tty;
    ASSERT_TRUE(tty.ok());
    root.write(bus.File(kCim1, "tty"), tty.slavePath() + "\n");
    CCimPort p;
    ASSERT_TRUE(p.Open("cim1:"));
    ASSERT_TRUE(p.Configure(4, 8, 0, 1, 0, 2000));
    std::string sent;
    // 60 differing characters are more than the 23 bytes a receive block can hold, so the reader
    // has to join at least three blocks in order.
    for (int i = 0; i < 60; ++i)
        sent += static_cast<char>(0x30 + i);
    ASSERT_TRUE(tty.write(sent));
    uint8_t got[60] = {};
    ASSERT_EQ(p.ReadBlock(got, sizeof got), 60);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 60), sent);
    // The long timeout served the block above; a short one lets the read on the now empty line
    // give up soon with -1.
    p.SetReadTimeout(50);
    EXPECT_EQ(p.ReadByte(), -1);
}

TEST_F(CimPortTest, ReceiveCountFromTheModuleIsCappedAtTheBuffer)
{
    struct Case {
        uint8_t count;
        uint32_t stored;
    } cases[] = {{5, 5}, {23, 23}, {24, 23}, {200, 23}, {255, 23}};
    for (const Case& c : cases) {
        CCimPort p;
        ASSERT_TRUE(p.Open("CIM1:"));
        std::string block(1, static_cast<char>(c.count));
        // The count byte is followed by 23 bytes of x, the full buffer, and then by y. A count of
        // 200 taken as it stands would run on into the y bytes.
        block += std::string(23, 'x') + std::string(40, 'y');
        bus.Poke(kCim1, 64, block);
        // The block is in place before the status changes, so a reader that reacts to the status
        // finds its data.
        bus.SetStatus(kCim1, 0x0C | 0x01 | 0x40);
        p.SetReadTimeout(2000);
        ASSERT_EQ(p.ReadByte(), 'x');
        // ReadByte has already taken one byte, hence the + 1: for a count of 200, 22 bytes are
        // left and 23 were stored.
        EXPECT_EQ(p.Received().Count() + 1, c.stored) << int(c.count);
        p.Purge(kPurgeRxClear);
    }
}

TEST_F(CimPortTest, DispatcherStopsWithTheLastPortAndStartsWithTheNext)
{
    {
        // Constructing a port is enough to register it and start the dispatcher; neither of these
        // two is opened.
        auto a = std::make_unique<CCimPort>();
        auto b = std::make_unique<CCimPort>();
        EXPECT_TRUE(KmioDispatcherRunning());
        EXPECT_EQ(KmioInterruptPortCount(), 2u);
        a.reset();
        EXPECT_TRUE(KmioDispatcherRunning());
    }
    EXPECT_FALSE(KmioDispatcherRunning());
    EXPECT_EQ(KmioInterruptPortCount(), 0u);
    CCimPort again;
    EXPECT_TRUE(KmioDispatcherRunning());
    ASSERT_TRUE(again.Open("CIM1:"));
    // Both results start at 0, so a call that leaves the size alone fails the check of n.
    int32_t priority = 0;
    uint32_t n = 0;
    EXPECT_TRUE(again.Ioctl(60, nullptr, 0, &priority, 4, &n));
    EXPECT_EQ(n, 4u);
}

TEST_F(CimPortTest, ModuleObjectNamesItsChannel)
{
    bus.Plug(0xA4);
    // The module is plugged after the app has started, so cycles must run before its registers can
    // be read.
    Cycle(3);
    char text[65] = {};
    const uint8_t even = static_cast<uint8_t>(32 + 16 * 8 + 2 * 2);  // group CI, position 2
    ASSERT_GT(AppRegisterGet(kIoSlot, even, 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "CIM2:");
}

}  // namespace
}  // namespace qx::kmiotest
